"""End-to-end tests of the program: PNG images compressed while the render
goes on. Their files must be byte for byte those of an image written in one
go at the end of the render, which is how the program writes an image kept
in a file ("+MI1" with an image of more than 1 MiB of pixels), apart from
the time stamp."""

import os
import re
import resource
import signal
import struct

from cli_test import CliCase, RENDERING

# Large enough for "+MI1" to keep the image on disk: 20 bytes a pixel.
WIDTH, HEIGHT = 330, 320

SCENE = """// Checks, a half-transparent moving ball and a sky, so that rows differ.
#version 3.7;
background { color rgbt <0.2, 0.4, 0.6, 0.3> }
camera { location <0, 1.5, -4> look_at <0, 0.5, 0> }
light_source { <3, 5, -4> color rgb 1.3 }
plane { y, 0 pigment { checker color rgb 1 color rgb <0.1, 0.3, 0.1> scale 0.5 } }
sphere { <clock - 0.5, 0.8, 0>, 0.8 pigment { color rgbt <1, 0.3, 0.2, 0.5> } finish { specular 0.6 } }
"""


def undated(data):
    """The chunks of a PNG file, with tIME's data and the comment's render
    date emptied."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    chunks, at = [], 8
    while at < len(data):
        length, = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"tIME":
            body = b""
        elif kind == b"tEXt" and body.startswith(b"Comment\0Render Date: "):
            body = re.sub(rb"Render Date: [^\n]*", b"Render Date:", body, count=1)
        chunks.append((kind, body))
        at += 12 + length
    return chunks


class PngOutput(CliCase):
    def setUp(self):
        super().setUp()
        self.write("scene.qel", SCENE)

    def args(self, name, *more):
        return ["+Iscene.qel", "+W%d" % WIDTH, "+H%d" % HEIGHT, "+O" + name, "+WT2"] + list(more)

    def render(self, name, *more):
        r = self.run_qeltrace(*self.args(name, *more))
        self.assertSuccess(r)
        return self.read(name)

    def assertSameImage(self, early, at_end, what):
        self.assertEqual(undated(early), undated(at_end), what)

    def leftovers(self):
        return sorted(n for n in os.listdir(self.dir) if n.endswith((".png", ".tmp", ".qel-state")))

    def test_every_setting_writes_the_file_of_a_write_at_the_end(self):
        cases = [
            ("plain", []),
            ("alpha", ["+UA"]),
            ("16-bit", ["+FN16"]),
            ("12-bit dithered", ["+FN12", "+THFS"]),
            ("window", ["+SR41", "+ER250", "+SC0.25", "+EC0.9"]),
            ("anti-aliased", ["+A0.05", "+AM2", "+R2"]),
            ("blocks from the last", ["+RP3", "+BS24"]),
            ("mosaic preview", ["+SP16", "+EP1"]),
        ]
        for what, more in cases:
            with self.subTest(what):
                early = self.render("early.png", *more)
                at_end = self.render("end.png", "+MI1", *more)
                self.assertSameImage(early, at_end, what)

    def test_a_continued_render_writes_the_file_of_an_uninterrupted_one(self):
        # A file-size limit stops the render-state file, and the render,
        # after some blocks; the image is not written.
        r = self.run_qeltrace(*self.args("img.png", "+BS16"), limits={resource.RLIMIT_FSIZE: 400000})
        self.assertEqual(r.code, 1, r)
        self.assertIn("Cannot write to render state file", r.err, r)
        self.assertEqual(self.leftovers(), ["img.qel-state"])

        # The recorded blocks arrive first, in the order they were done.
        r = self.run_qeltrace(*self.args("img.png", "+BS16", "+C"))
        self.assertSuccess(r)
        rendered = int(re.search(r"\nPixels:\s+(\d+)", r.err).group(1))
        self.assertLess(rendered, WIDTH * HEIGHT)
        self.assertEqual(self.leftovers(), ["img.png"])
        self.assertSameImage(self.read("img.png"), self.render("whole.png", "+BS16", "+MI1"), "continued")

    def test_each_frame_of_an_animation_is_its_own_file(self):
        for name, more in (("anim.png", []), ("end.png", ["+MI1"])):
            r = self.run_qeltrace(*self.args(name, "+KFI1", "+KFF3", *more))
            self.assertSuccess(r)
        frames = ["anim%d.png" % i for i in (1, 2, 3)]
        self.assertEqual(self.leftovers(), frames + ["end%d.png" % i for i in (1, 2, 3)])
        for i, frame in enumerate(frames, 1):
            self.assertSameImage(self.read(frame), self.read("end%d.png" % i), frame)
        self.assertNotEqual(undated(self.read(frames[0])), undated(self.read(frames[2])))

    def test_a_cancelled_render_leaves_no_image_and_a_failed_write_the_same_error(self):
        proc = self.start_qeltrace("+Iscene.qel", "+W1500", "+H1500", "+Obig.png", "+WT2")
        seen = self.wait_for_text(proc, RENDERING + "Rendered ")
        proc.send_signal(signal.SIGINT)
        r = self.finish(proc, seen)
        self.assertEqual(r.code, 2, r)
        self.assertIn("Render cancelled by user\n", r.err, r)
        self.assertEqual(self.leftovers(), ["big.qel-state"])
        os.remove(self.path("big.qel-state"))

        # A file that outgrows its limit: the writer's error, and neither
        # the image nor its scratch file is left.
        r = self.run_qeltrace(*self.args("cut.png", "-CC"), limits={resource.RLIMIT_FSIZE: 20000})
        self.assertEqual(r.code, 1, r)
        self.assertIn("\nCannot write PNG data\n", r.err, r)
        self.assertEqual(self.leftovers(), [])
