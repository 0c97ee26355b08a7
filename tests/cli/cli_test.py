#!/usr/bin/python3
"""End-to-end tests of the qeltrace console program.

Each case runs the built program in a private folder, with HOME and TMPDIR
pointing into it, and checks the exit code, the console texts and the files
written. Usage: cli_test.py --qeltrace PATH [Group ...]
"""

import argparse
import os
import platform
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

QELTRACE = None

TITLE = "Vantor Command line Mac"
VERSION = "3.7.0.unofficial"

USAGE = ("Platform specific command line options:\n"
         "\tgeneral options:\n"
         "\t\t-version|version\t\tdisplay program version\n"
         "\t\t-help|help\t\t\tdisplay this (usage information)\n"
         "\t\t-benchmark|benchmark\trun the standard QelTrace benchmark\n")

PARSING = "==== [Parsing...] ==========================================================\n"
RENDERING = "==== [Rendering...] ========================================================\n"
DONE = "==== [Done] ==============================================================\n"

SCENE = """// A small scene of the end-to-end tests.
#version 3.7;
background { color rgb <0.2, 0.4, 0.6> }
camera { location <0, 1, -3> look_at <0, 0, 0> }
light_source { <2, 4, -3> color rgb 1 }
sphere { <0, 0, 0>, 1 pigment { color rgb <1, 0, 0> } }
"""

# The scene files and include files of the tests.
SCENES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes")

NO_SOURCE = ("\nFailed to start render: "
             "No source file specified, either directly or via an INI file.\n")


# ---------------------------------------------------------------------------
# Image headers


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def tga_size(data):
    assert data[2] in (2, 10), "not a true-colour TGA file"
    return struct.unpack("<HH", data[12:16])


def bmp_size(data):
    assert data[:2] == b"BM", "not a BMP file"
    w, h = struct.unpack("<ii", data[18:26])
    return w, abs(h)


def ppm_parse(data):
    """(width, height, maxval, pixel bytes) of a binary PPM or PGM file."""
    assert data[:2] in (b"P6", b"P5"), "not a binary PPM/PGM file"
    fields = []
    pos = 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(int(data[start:pos]))
    return fields[0], fields[1], fields[2], data[pos + 1:]


def srgb(v):
    """A linear channel value, clamped to [0, 1], as its sRGB-encoded byte."""
    v = min(max(v, 0.0), 1.0)
    e = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return round(255 * e)


# ---------------------------------------------------------------------------
# Running the program


class Result:
    def __init__(self, code, out, err):
        self.code = code
        self.out = out
        self.err = err

    def __repr__(self):
        return "exit %r\n--- stdout:\n%s\n--- stderr:\n%s" % (self.code, self.out, self.err)


class CliCase(unittest.TestCase):
    """A private folder with home and temporary folders for every case."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qelcli")
        self.dir = self._dir.name
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.home)
        os.mkdir(self.tmp)
        self.env = dict(os.environ)
        self.env["HOME"] = self.home
        self.env["TMPDIR"] = self.tmp
        self.env.pop("XDG_CONFIG_HOME", None)
        self.write("scene.qel", SCENE)

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        return full

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_qeltrace(self, *args, stdin=b"", timeout=60, limits=None):
        """Runs the program; limits maps resource limits (resource.RLIMIT_AS,
        resource.RLIMIT_FSIZE, ...) to the value the program runs under."""
        def set_limits():
            for which, value in limits.items():
                resource.setrlimit(which, (value, value))

        proc = subprocess.run([QELTRACE] + list(args), cwd=self.dir, env=self.env, input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              preexec_fn=set_limits if limits else None)
        return Result(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                      proc.stderr.decode("utf-8", "replace"))

    def start_qeltrace(self, *args):
        return subprocess.Popen([QELTRACE] + list(args), cwd=self.dir, env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_for_text(self, proc, text, timeout=30):
        """Reads standard error until text appears; returns what was read."""
        seen = b""
        deadline = time.monotonic() + timeout
        fd = proc.stderr.fileno()
        os.set_blocking(fd, False)
        while text.encode() not in seen:
            if time.monotonic() > deadline:
                proc.kill()
                self.fail("timed out waiting for %r; stderr so far:\n%s" % (text, seen.decode()))
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                self.fail("program ended before %r; stderr:\n%s" % (text, seen.decode()))
            if chunk:
                seen += chunk
            else:
                time.sleep(0.01)
        os.set_blocking(fd, True)
        return seen

    def finish(self, proc, seen, timeout=60):
        out, err = proc.communicate(timeout=timeout)
        return Result(proc.returncode, out.decode("utf-8", "replace"),
                      (seen + err).decode("utf-8", "replace"))

    def cancelled_benchmark(self, *args, answer=b"\n", until="Running standard QelTrace benchmark version 2.01\n"):
        """Runs the benchmark with the arguments, answers its prompt (closing
        the input when answer is None), waits for the text until and then
        cancels the run, so that no case waits for the whole render."""
        proc = self.start_qeltrace("benchmark", *args)
        seen = self.wait_for_text(proc, "Press <Enter> to continue or <Ctrl-C> to abort.\n\t\t")
        if answer is None:
            proc.stdin.close()
            proc.stdin = None  # so that finish does not flush it
        else:
            proc.stdin.write(answer)
            proc.stdin.flush()
        seen += self.wait_for_text(proc, until)
        proc.send_signal(signal.SIGINT)
        r = self.finish(proc, seen)
        self.assertEqual(r.code, 2, r)
        self.assertIn("Render cancelled by user\n", r.err, r)
        return r

    def removed_scratch_files(self, r, created):
        """The files the run says it removed, less the placeholder file that
        reserved the created names: a cancel that ends the program at once
        names it too, a cancelled render removes it without a word."""
        placeholder = os.path.splitext(created[0])[0] if created else None
        return [name for name in re.findall(r"%s: removing (.*)\n" % TITLE, r.err) if name != placeholder]

    def assertSuccess(self, r):
        self.assertEqual(r.code, 0, r)
        self.assertIn(PARSING, r.err, r)
        self.assertIn(RENDERING, r.err, r)
        self.assertIn("Vantor finished\n", r.err, r)

    def copy_scenes(self, *names):
        """Copies the files of tests/scenes into the case's folder."""
        for name in names:
            with open(os.path.join(SCENES, name)) as f:
                self.write(name, f.read())

    def ppm_pixels(self, name, width, height):
        """The pixels of the case's 8-bit PPM image, checked to be width x
        height, as a function of (i, j) giving (r, g, b)."""
        w, h, maxval, data = ppm_parse(self.read(name))
        self.assertEqual((w, h, maxval), (width, height, 255))

        def pixel(i, j):
            k = 3 * (j * w + i)
            return tuple(data[k:k + 3])
        return pixel

    def render_ppm(self, scene, width, height, *options, out=None, clean=True, forbid=()):
        """Renders the scene file at width x height to a PPM image (by
        default of the scene's name), the options following the others.
        The run must succeed, show no parse error when clean and none of the
        forbidden texts. The image's pixels as from ppm_pixels, and the run."""
        if out is None:
            out = os.path.splitext(os.path.basename(scene))[0] + ".ppm"
        r = self.run_qeltrace("+I" + scene, "+W%d" % width, "+H%d" % height, "+FP", "+O" + out, *options)
        self.assertSuccess(r)
        if clean:
            self.assertNotIn("Parse Error:", r.err.replace("Possible Parse Error:", ""), r)
        for text in forbid:
            self.assertNotIn(text, r.err, r)
        return self.ppm_pixels(out, width, height), r


# ---------------------------------------------------------------------------
# Cases


class Usage(CliCase):
    def test_help_in_any_case_anywhere_prints_usage_and_wins(self):
        for args in (["help"], ["-HELP"], ["+Iscene.qel", "HeLp"], ["version", "benchmark", "help"]):
            r = self.run_qeltrace(*args)
            self.assertEqual(r.code, 0, r)
            self.assertTrue(r.err.endswith(USAGE), r)
            self.assertNotIn("Built-in features", r.err, r)
            self.assertNotIn("benchmark version", r.err, r)
            self.assertEqual(r.out, "", r)
            self.assertEqual(os.listdir(self.tmp), [])

    def test_a_word_containing_help_is_not_help(self):
        r = self.run_qeltrace("+Ihelpme.qel")
        self.assertNotIn(USAGE, r.err, r)
        self.assertEqual(r.code, 1, r)


class Version(CliCase):
    def expected_machine(self):
        machine = platform.machine()
        return {"amd64": "x86_64", "arm64": "aarch64"}.get(machine.lower(), machine)

    def test_version_text(self):
        for arg in ("version", "-Version"):
            r = self.run_qeltrace(arg)
            self.assertEqual(r.code, 0, r)
            self.assertEqual(r.out, "", r)
            self.assertTrue(r.err.startswith("%s %s\n\n" % (TITLE, VERSION)), r)
            lines = r.err.split("\n")
            # Title line, blank, six attribution lines, blank.
            self.assertEqual(lines[1], "")
            self.assertTrue(all(lines[2:8]), r)
            self.assertEqual(lines[8], "")
            features = ("Built-in features:\n"
                        "  I/O restrictions:          enabled\n"
                        "  X Window display:          disabled\n"
                        "  Supported image formats:   tga ppm pgm hdr png jpeg bmp\n"
                        "  Unsupported image formats: gif iff tiff exr\n\n")
            self.assertIn(features, r.err, r)
            m = re.search(r"Compilation settings:\n"
                          r"  Build architecture:  (.+)\n"
                          r"  Built/Optimized for: (.+)\n"
                          r"  Compiler version:    (.+)\n\Z", r.err)
            self.assertIsNotNone(m, r)
            self.assertEqual(m.group(1), self.expected_machine())
            self.assertEqual(m.group(2), "Linux %s 64bit" % self.expected_machine())
            self.assertRegex(m.group(3), r"^(g\+\+|clang) \d+\.\d+\.\d+$")
            self.assertNotIn("Apple", r.err)
            self.assertNotIn("Macintosh", r.err)


class Errors(CliCase):
    def test_no_arguments_and_no_default_ini(self):
        r = self.run_qeltrace()
        self.assertEqual(r.code, 1, r)
        self.assertIn("\nNo arguments on the command line\n", r.err, r)
        self.assertIn(NO_SOURCE, r.err, r)
        self.assertLess(r.err.index("No arguments"), r.err.index("Failed to start render"))
        self.assertEqual(r.out, "", r)

    def test_missing_scene_fails(self):
        r = self.run_qeltrace("+Imissing.qel", "+W16", "+H8", "+Omissing.png")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Parse Error: Cannot open input file.\n", r.err, r)
        self.assertIn("Render failed\n", r.err, r)
        self.assertNotIn("Vantor finished", r.err, r)
        self.assertFalse(os.path.exists(self.path("missing.png")))

    def test_bad_ini_line(self):
        self.write("bad.ini", "Input_File_Name=scene.qel\nBogus_Key=3\n")
        r = self.run_qeltrace("bad.ini", "+W16", "+H8")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Unknown key 'Bogus_Key' in INI file.\n", r.err, r)
        self.assertIn("Cannot continue to process INI file 'bad.ini' due to a parse error in line 2.\n",
                      r.err, r)
        # An INI file named on the command line is one of its words.
        self.assertIn("\nFailed to start render: Failed to parse command-line option\n", r.err, r)
        self.assertFalse(os.path.exists(self.path("scene.png")))

    def test_missing_ini_file(self):
        r = self.run_qeltrace("nothere.ini", "+Iscene.qel")
        self.assertEqual(r.code, 1, r)
        self.assertIn("nothere.ini", r.err, r)
        self.assertIn("\nFailed to start render: ", r.err, r)

    def test_unknown_switch(self):
        r = self.run_qeltrace("+Iscene.qel", "+QQQ")
        self.assertEqual(r.code, 1, r)
        self.assertIn("\nFailed to start render: Failed to parse command-line option\n", r.err, r)


class Formats(CliCase):
    def test_render_writes_each_format_at_the_requested_size(self):
        cases = [("+FN", "out.png", png_size), ("+FT", "out.tga", tga_size),
                 ("+FP", "out.ppm", lambda d: ppm_parse(d)[:2]), ("+FB", "out.bmp", bmp_size)]
        for switch, name, size in cases:
            with self.subTest(switch=switch):
                r = self.run_qeltrace("+Iscene.qel", "+W37", "+H23", switch, "+O" + name)
                self.assertSuccess(r)
                self.assertEqual(size(self.read(name)), (37, 23))
                # Nothing of the render state or of temporary names remains.
                leftovers = [f for f in os.listdir(self.dir) if f.endswith(".qel-state")]
                self.assertEqual(leftovers, [])
                self.assertEqual(os.listdir(self.tmp), [])

    def test_jpeg_output_has_the_requested_size_quality_and_colours(self):
        # The corner shows the background: its colour, sRGB-encoded, within
        # the loss of a flat block.
        def srgb(c):
            return round(255 * (12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055))
        for extra, quality in (([], 85), (["Compression=60"], 60)):
            with self.subTest(quality=quality):
                r = self.run_qeltrace("+Iscene.qel", "+W37", "+H23", "+FJ", *extra, "+Oout.jpg")
                self.assertSuccess(r)
                info = subprocess.run(["identify", "-format", "%m %w %h %Q", self.path("out.jpg")],
                                      capture_output=True, text=True)
                self.assertEqual(info.stdout, "JPEG 37 23 %d" % quality, info)
                corner = subprocess.run(["convert", self.path("out.jpg"), "-crop", "1x1+0+0", "-depth", "8",
                                         "rgb:-"], capture_output=True).stdout
                for got, want in zip(corner, (0.2, 0.4, 0.6)):
                    self.assertLessEqual(abs(got - srgb(want)), 3, list(corner))
                self.assertEqual(os.listdir(self.tmp), [])
        # JPEG cannot go to standard output.
        r = self.run_qeltrace("+Iscene.qel", "+W8", "+H8", "+FJ", "+O-")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Output to STDOUT/STDERR not supported for selected file format\n", r.err, r)
        self.assertEqual(r.out, "", r)

    def test_exr_output_is_linear_half_rgb_at_the_requested_size(self):
        r = self.run_qeltrace("+Iscene.qel", "+W37", "+H23", "+FE", "+Oout.exr")
        self.assertSuccess(r)
        header = subprocess.run(["exrheader", self.path("out.exr")], capture_output=True, text=True)
        self.assertEqual(header.returncode, 0, header)
        self.assertIn("dataWindow (type box2i): (0 0) - (36 22)\n", header.stdout, header.stdout)
        self.assertIn("compression (type compression): zip", header.stdout, header.stdout)
        channels = header.stdout.split("channels (type chlist):\n")[1].split("\n")[:4]
        self.assertEqual([c.split(",")[0].strip() for c in channels[:3]], ["B", "G", "R"], channels)
        self.assertNotIn("A, ", channels[3])
        # The corner shows the background, linear (planes in G, B, R order).
        planes = subprocess.run(["ffmpeg", "-v", "error", "-i", self.path("out.exr"), "-f", "rawvideo",
                                 "-pix_fmt", "gbrpf32le", "-"], capture_output=True).stdout
        plane = 37 * 23 * 4
        self.assertEqual(len(planes), 3 * plane)
        g, b, r_ = (struct.unpack_from("<f", planes, i * plane)[0] for i in range(3))
        for got, want in zip((r_, g, b), (0.2, 0.4, 0.6)):
            self.assertAlmostEqual(got, want, delta=0.001)
        self.assertEqual(os.listdir(self.tmp), [])
        # OpenEXR cannot go to standard output.
        r = self.run_qeltrace("+Iscene.qel", "+W8", "+H8", "+FE", "+O-")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Output to STDOUT/STDERR not supported for selected file format\n", r.err, r)
        self.assertEqual(r.out, "", r)

    def test_scene_name_gives_the_default_output_name(self):
        r = self.run_qeltrace("scene.qel", "+W20", "+H10")
        self.assertSuccess(r)
        self.assertEqual(png_size(self.read("scene.png")), (20, 10))

    def test_banners_come_in_order(self):
        r = self.run_qeltrace("+Iscene.qel", "+W8", "+H8", "+Oorder.png")
        self.assertSuccess(r)
        self.assertLess(r.err.index(PARSING), r.err.index(RENDERING), r)
        self.assertLess(r.err.index(RENDERING), r.err.index("Vantor finished"), r)
        # Status lines end in a carriage return; the next ordinary message
        # starts on a new line.
        self.assertRegex(r.err, r"Rendered 64 of 64 pixels \(100%\)\r\n-{20}")


class Animation(CliCase):
    def test_animation_writes_numbered_frames(self):
        r = self.run_qeltrace("+Iscene.qel", "+W16", "+H12", "+KFI1", "+KFF3", "+Oanim.png")
        self.assertEqual(r.code, 0, r)
        for frame in (1, 2, 3):
            self.assertIn("\nRendering frame %d of 3\n" % frame, r.err, r)
        frames = sorted(f for f in os.listdir(self.dir) if f.startswith("anim") and f.endswith(".png"))
        self.assertEqual(frames, ["anim1.png", "anim2.png", "anim3.png"], r)
        for name in frames:
            self.assertEqual(png_size(self.read(name)), (16, 12))


class Interrupt(CliCase):
    # A cancel acts at once, whatever the image's size: the render needs only
    # to be still running when its first progress line appears.
    SIZE = 1500

    def interrupted_render(self, sig, name):
        args = ["+Iscene.qel", "+W%d" % self.SIZE, "+H%d" % self.SIZE, "+FP", "+O" + name, "+WT2"]
        proc = self.start_qeltrace(*args)
        seen = self.wait_for_text(proc, RENDERING + "Rendered ")
        proc.send_signal(sig)
        return args, self.finish(proc, seen)

    def assertCancelled(self, r, name, signal_text):
        self.assertEqual(r.code, 2, r)
        self.assertIn("\n%s: received signal %s; requested render cancel\n" % (TITLE, signal_text), r.err, r)
        self.assertIn("Render cancelled by user\n", r.err, r)
        self.assertNotIn("Vantor finished", r.err, r)
        self.assertFalse(os.path.exists(self.path(name + ".ppm")), r)
        with open(self.path(name + ".qel-state"), "rb") as f:
            self.assertEqual(f.read(28), b"QelTrace Render State File\0\0")

    def test_interrupt_then_continue_completes_the_image(self):
        args, r = self.interrupted_render(signal.SIGINT, "big.ppm")
        self.assertCancelled(r, "big", "SIGINT: Interrupt")

        r = self.run_qeltrace(*args, "+C")
        self.assertSuccess(r)
        self.assertFalse(os.path.exists(self.path("big.qel-state")), r)
        continued = ppm_parse(self.read("big.ppm"))
        os.remove(self.path("big.ppm"))

        r = self.run_qeltrace(*(args[:-2] + ["+Owhole.ppm", "+WT2"]))
        self.assertSuccess(r)
        whole = ppm_parse(self.read("whole.ppm"))
        self.assertEqual(continued[:3], (self.SIZE, self.SIZE, 255))
        self.assertTrue(continued == whole, "continued image differs from an uninterrupted one")

    def test_the_other_termination_signals_cancel_alike(self):
        cases = [(signal.SIGTERM, "SIGTERM: Termination"), (signal.SIGQUIT, "SIGQUIT: Quit")]
        for sig, text in cases:
            with self.subTest(signal=text):
                _, r = self.interrupted_render(sig, "cut.ppm")
                self.assertCancelled(r, "cut", text)
                os.remove(self.path("cut.qel-state"))


class Benchmark(CliCase):
    def banner_threads(self, r):
        m = re.search(r"The benchmark will run using (\d+) render thread\(s\)\.\n", r.err)
        self.assertIsNotNone(m, r)
        return int(m.group(1))

    # The whole run is the case of cli_benchmark.WholeBenchmark; these cancel
    # the run once the part they check has passed.
    def test_benchmark_runs_after_enter_and_cleans_up_when_cancelled(self):
        r = self.cancelled_benchmark("+wt2")
        self.assertTrue(r.err.startswith("%s %s." % (TITLE, VERSION)), r)
        self.assertIn("\n\nEntering the standard QelTrace 3.7 benchmark version 2.01.\n\n", r.err, r)
        self.assertIn("Press <Enter> to continue or <Ctrl-C> to abort.\n\t\t", r.err, r)
        self.assertEqual(self.banner_threads(r), 2)
        created = re.findall(r"%s: creating (.*)\n" % TITLE, r.err)
        self.assertEqual(len(created), 2, r)
        self.assertEqual(created, self.removed_scratch_files(r, created), r)
        ini, scene = created
        self.assertTrue(ini.startswith(self.tmp + "/qeltempfile") and ini.endswith(".ini"), ini)
        self.assertEqual(scene, ini[:-4] + ".qel")
        self.assertIn("Running standard QelTrace benchmark version 2.01\n", r.err, r)
        # Every temporary file is gone, and neither an image nor a stream
        # file was written (the benchmark's "All_File=" names none).
        self.assertEqual(os.listdir(self.tmp), [])
        written = set(os.listdir(self.dir)) - {"home", "scene.qel", "tmp"}
        self.assertEqual(written, set())

    def test_library_paths_keep_their_case(self):
        # Standard input at its end also ends the wait at the prompt.
        r = self.cancelled_benchmark("+L/Some/MixedCase", "-lRel/Dir", "+Iignored.qel", answer=None,
                                     until="Image Output Options\n")
        self.assertIn("  Library paths:\n    /Some/MixedCase\n    Rel/Dir\n", r.err, r)
        self.assertNotIn("ignored.qel", r.err, r)

    def test_thread_switches(self):
        cases = [("+wt9999", 512), ("-wt-3", 1), ("+WT3", 3), ("+wt99999999999999999999", 512),
                 ("-wt-99999999999999999999", 1)]
        for arg, threads in cases:
            with self.subTest(arg=arg):
                proc = self.start_qeltrace("-benchmark", arg)
                seen = self.wait_for_text(proc, "Press <Enter>")
                proc.send_signal(signal.SIGINT)
                r = self.finish(proc, seen)
                self.assertEqual(r.code, 2, r)
                self.assertEqual(self.banner_threads(r), threads)

    def test_malformed_thread_switch_is_reported(self):
        proc = self.start_qeltrace("benchmark", "+WT0")
        seen = self.wait_for_text(proc, "Press <Enter>")
        proc.send_signal(signal.SIGINT)
        r = self.finish(proc, seen)
        self.assertIn("%s: ignoring malformed '+WT0' command-line option\n" % TITLE, r.err, r)

    def test_signal_at_the_prompt_cancels_without_files(self):
        cases = [(signal.SIGINT, "SIGINT: Interrupt"), (signal.SIGQUIT, "SIGQUIT: Quit"),
                 (signal.SIGTERM, "SIGTERM: Termination"), (signal.SIGPIPE, "SIGPIPE: Broken pipe")]
        for sig, name in cases:
            with self.subTest(signal=name):
                proc = self.start_qeltrace("benchmark")
                seen = self.wait_for_text(proc, "Press <Enter> to continue or <Ctrl-C> to abort.\n\t\t")
                proc.send_signal(sig)
                # The program's input stays open until it has ended: closing
                # it would answer the prompt in a race with the signal.
                proc.wait(timeout=30)
                r = self.finish(proc, seen)
                self.assertEqual(r.code, 2, r)
                self.assertIn("\n%s: received signal %s; requested render cancel\n"
                              "Render cancelled by user\n" % (TITLE, name), r.err, r)
                self.assertNotIn("creating", r.err, r)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_child_status_signal_is_dropped(self):
        proc = self.start_qeltrace("benchmark")
        seen = self.wait_for_text(proc, "Press <Enter>")
        proc.send_signal(signal.SIGCHLD)
        time.sleep(0.2)
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGINT)
        r = self.finish(proc, seen)
        self.assertEqual(r.code, 2, r)
        self.assertNotIn("SIGCHLD", r.err, r)
        self.assertEqual(r.err.count("received signal"), 1, r)

    def test_non_ascii_temporary_folder(self):
        self.tmp = os.path.join(self.dir, "t\u00e9mp")
        os.mkdir(self.tmp)
        self.env["TMPDIR"] = self.tmp
        r = self.cancelled_benchmark()
        created = re.findall(r"%s: creating (.*)\n" % TITLE, r.err)
        self.assertEqual(len(created), 2, r)
        self.assertTrue(all(c.startswith(self.tmp + "/qeltempfile") for c in created), r)
        self.assertEqual(created, self.removed_scratch_files(r, created), r)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_unwritable_temporary_folder(self):
        self.env["TMPDIR"] = os.path.join(self.dir, "no-such-folder")
        r = self.run_qeltrace("benchmark", stdin=b"\n")
        self.assertEqual(r.code, 1, r)
        self.assertIn("%s: failed to write temporary files for benchmark\n" % TITLE, r.err, r)


class DefaultIni(CliCase):
    INI = "Input_File_Name=scene.qel\nWidth=12\nHeight=10\nOutput_File_Name=fromini.png\n"

    def test_places_in_order(self):
        config = os.path.join(self.dir, "config")
        places = [
            (os.path.join(config, "Qeltrace 3.7 Unofficial"), config + "/Qeltrace 3.7 Unofficial/", True),
            (os.path.join(self.home, ".config", "Qeltrace 3.7 Unofficial"), "~/.config/Qeltrace 3.7 Unofficial/",
             False),
            (os.path.join(self.home, "Documents", "Qeltrace 3.7 Unofficial"),
             "~/Documents/Qeltrace 3.7 Unofficial/", False),
            (os.path.join(self.home, "Qeltrace 3.7 Unofficial"), "~/Qeltrace 3.7 Unofficial/", False),
        ]
        # The scene name is relative to the working folder, the program's.
        for folder, _, _ in places:
            os.makedirs(folder)
            with open(os.path.join(folder, "qeltrace.ini"), "w") as f:
                f.write(self.INI)
        # Removing the file of each place in turn reveals the next one.
        for folder, shown, needs_xdg in places:
            with self.subTest(place=shown):
                if needs_xdg:
                    self.env["XDG_CONFIG_HOME"] = config
                else:
                    self.env.pop("XDG_CONFIG_HOME", None)
                r = self.run_qeltrace()
                self.assertEqual(r.out, "using default qeltrace.ini file at %s\n" % shown, r)
                self.assertIn("\nNo arguments on the command line\n", r.err, r)
                self.assertSuccess(r)
                self.assertEqual(png_size(self.read("fromini.png")), (12, 10))
                os.remove(self.path("fromini.png"))
                os.remove(os.path.join(folder, "qeltrace.ini"))

    def test_bad_line_in_default_ini(self):
        folder = os.path.join(self.home, "Qeltrace 3.7 Unofficial")
        os.makedirs(folder)
        with open(os.path.join(folder, "qeltrace.ini"), "w") as f:
            f.write(self.INI + "Bogus_Key=1\n")
        r = self.run_qeltrace()
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out, "using default qeltrace.ini file at ~/Qeltrace 3.7 Unofficial/\n", r)
        self.assertIn("Unknown key 'Bogus_Key' in INI file.\n", r.err, r)
        self.assertIn("\nFailed to start render: Failed to parse INI file\n", r.err, r)
        self.assertFalse(os.path.exists(self.path("fromini.png")))

    def test_non_ascii_home(self):
        self.home = os.path.join(self.dir, "h\u00f6m\u00e9")
        self.env["HOME"] = self.home
        folder = os.path.join(self.home, "Documents", "Qeltrace 3.7 Unofficial")
        os.makedirs(folder)
        with open(os.path.join(folder, "qeltrace.ini"), "w") as f:
            f.write(self.INI)
        r = self.run_qeltrace()
        self.assertEqual(r.out, "using default qeltrace.ini file at ~/Documents/Qeltrace 3.7 Unofficial/\n", r)
        self.assertSuccess(r)
        self.assertEqual(png_size(self.read("fromini.png")), (12, 10))

    def test_relative_xdg_config_home_is_ignored(self):
        os.makedirs(self.path("rel/Qeltrace 3.7 Unofficial"))
        self.write("rel/Qeltrace 3.7 Unofficial/qeltrace.ini", self.INI)
        self.env["XDG_CONFIG_HOME"] = "rel"
        r = self.run_qeltrace()
        self.assertEqual(r.out, "", r)
        self.assertIn(NO_SOURCE, r.err, r)
        self.assertEqual(r.code, 1, r)


def main():
    global QELTRACE
    parser = argparse.ArgumentParser()
    parser.add_argument("--qeltrace", required=True)
    parser.add_argument("groups", nargs="*")
    args = parser.parse_args()
    QELTRACE = os.path.abspath(args.qeltrace)
    module = sys.modules[__name__]
    # Group files beside this one ("cli_state.py" holds "cli_state.State")
    # import the shared cases from here under its own name.
    sys.modules["cli_test"] = module
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    loader = unittest.TestLoader()
    if args.groups:
        suite = unittest.TestSuite(loader.loadTestsFromName(g, module) if "." not in g else
                                   loader.loadTestsFromName(g) for g in args.groups)
    else:
        suite = loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
