"""End-to-end tests of the program: state."""

import fcntl
import math
import os
import re
import resource
import shutil

from cli_test import CliCase, ppm_parse, PARSING

STATE_SIGNATURE = b"QelTrace Render State File\0\0"
SCENES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes")
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "demo.qel")


class State(CliCase):
    def run_limited(self, limit, *args):
        """Runs the program with files limited to limit bytes."""
        return self.run_qeltrace(*args, limits={resource.RLIMIT_FSIZE: limit})

    def rendered_pixels(self, r):
        m = re.search(r"\nPixels:\s+(\d+)", r.err)
        self.assertIsNotNone(m, r)
        return int(m.group(1))

    # -- the older image -------------------------------------------------

    def test_failed_renders_keep_the_older_image_and_leave_a_continue(self):
        base = ["+Iscene.qel", "+W64", "+H48", "+Oimg.png"]
        r = self.run_qeltrace(*base)
        self.assertSuccess(r)
        older = self.read("img.png")

        # An invalid render area fails once parsing is done.
        r = self.run_qeltrace(*base, "+SC50", "+EC10")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Invalid start column or row", r.err, r)
        self.assertEqual(self.read("img.png"), older)

        # A file-size limit stops the render-state file: the error names it
        # and its cause, and the image stays.
        r = self.run_limited(12000, *base)
        self.assertEqual(r.code, 1, r)
        self.assertIn("Cannot write to render state file 'img.qel-state': File too large", r.err, r)
        self.assertEqual(self.read("img.png"), older)

        # The render-state file, not the image's absence, decides a continue.
        r = self.run_qeltrace(*base, "+C")
        self.assertSuccess(r)
        self.assertNotIn("File already rendered", r.err, r)
        self.assertFalse(os.path.exists(self.path("img.qel-state")))

        # Without one the image counts as rendered.
        r = self.run_qeltrace(*base, "+C")
        self.assertIn("File already rendered and continue requested; skipping.", r.err, r)

    def test_continue_renders_again_what_another_block_size_recorded(self):
        # An interrupted render with blocks of 16 leaves a few records.
        args = ["+Iscene.qel", "+W64", "+H48", "+FP", "+WT2"]
        r = self.run_limited(30000, *args, "+BS16", "+Oimg.ppm")
        self.assertEqual(r.code, 1, r)
        with open(self.path("img.qel-state"), "rb") as f:
            self.assertEqual(f.read(28), STATE_SIGNATURE)
        interrupted = self.read("img.qel-state")

        r = self.run_qeltrace(*args, "+BS32", "+Owhole.ppm")
        self.assertSuccess(r)
        whole = ppm_parse(self.read("whole.ppm"))

        # Continued with blocks of 32: no record is one of its blocks, so
        # every pixel is rendered again and the image is whole.
        r = self.run_qeltrace(*args, "+BS32", "+Oimg.ppm", "+C")
        self.assertSuccess(r)
        self.assertEqual(self.rendered_pixels(r), 64 * 48)
        self.assertTrue(ppm_parse(self.read("img.ppm")) == whole, "continued image differs")

        # Continued with the same block size, the records are used.
        os.remove(self.path("img.ppm"))
        with open(self.path("img.qel-state"), "wb") as f:
            f.write(interrupted)
        r = self.run_qeltrace(*args, "+BS16", "+Oimg.ppm", "+C")
        self.assertSuccess(r)
        self.assertLess(self.rendered_pixels(r), 64 * 48)
        self.assertTrue(ppm_parse(self.read("img.ppm")) == whole, "continued image differs")

    def test_a_continued_render_equals_an_uninterrupted_one_pixel_for_pixel(self):
        # One thread takes the blocks in order: a block traced after other
        # blocks (uninterrupted) and the same block traced first (continued)
        # must come out alike. The floor beside the wall is where a shadow
        # blocker remembered from earlier pixels would darken it.
        shutil.copy(os.path.join(SCENES, "shading_shadow_near.qel"), self.path("near.qel"))
        args = ["+Inear.qel", "+W16", "+H16", "+FP", "File_Gamma=1.0", "+BS4", "+WT1"]
        r = self.run_qeltrace(*args, "+Owhole.ppm")
        self.assertSuccess(r)
        whole = ppm_parse(self.read("whole.ppm"))

        # A file-size limit stops the render-state file after six of the 16
        # blocks: the continued render starts with the second block row's
        # block beside the wall.
        r = self.run_limited(4000, *args, "+Oimg.ppm")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Cannot write to render state file", r.err, r)
        r = self.run_qeltrace(*args, "+Oimg.ppm", "+C")
        self.assertSuccess(r)
        self.assertEqual(self.rendered_pixels(r), 10 * 16)
        self.assertTrue(ppm_parse(self.read("img.ppm")) == whole, "continued image differs")

        # Both show the scene's geometry. Looking down with up along +z, +x
        # lies to the image's left: pixel column i shows x = 0.002 - (i + 0.5)
        # * 0.00025. Lit: 255 cos 45 = 180.
        self.assertEqual(whole[:3], (16, 16, 255))
        for j in range(16):
            for i in range(16):
                x = 0.002 - (i + 0.5) * 0.00025
                lit = x > 0 or -x * math.sqrt(2) < 0.001
                self.assertEqual(whole[3][3 * (16 * j + i)], 180 if lit else 0, "pixel %d, %d" % (i, j))

    def test_a_continued_anti_aliased_demo_equals_an_uninterrupted_one(self):
        # The demo's area light, glass and fog under adaptive and stochastic
        # anti-aliasing. The file-size limit stops the render-state file at
        # the same block each time on one thread; the continue runs on four.
        shutil.copy(DEMO, self.path("demo.qel"))
        for method in ("2", "3"):
            with self.subTest(method=method):
                args = ["+Idemo.qel", "+W48", "+H36", "+FP", "+BS8", "-D", "+A0.3", "+AM" + method]
                r = self.run_qeltrace(*args, "+WT1", "+Owhole.ppm")
                self.assertSuccess(r)
                whole = ppm_parse(self.read("whole.ppm"))
                all_pixels = self.rendered_pixels(r)

                r = self.run_limited(12000, *args, "+WT1", "+Oimg.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("Cannot write to render state file", r.err, r)
                self.assertFalse(os.path.exists(self.path("img.ppm")))
                r = self.run_qeltrace(*args, "+WT4", "+Oimg.ppm", "+C")
                self.assertSuccess(r)
                # The recorded blocks are taken, not rendered again.
                self.assertLess(self.rendered_pixels(r), all_pixels * 0.9)
                self.assertFalse(os.path.exists(self.path("img.qel-state")), r)
                continued = ppm_parse(self.read("img.ppm"))
                self.assertEqual(continued[:3], (48, 36, 255))
                self.assertTrue(continued == whole, "continued image differs")
                os.remove(self.path("img.ppm"))

    def test_damaged_state_file_is_reported_and_replaced(self):
        self.write("img.qel-state", "x" * 600)
        r = self.run_qeltrace("+Iscene.qel", "+W16", "+H8", "+Oimg.png", "+C")
        self.assertSuccess(r)
        warning = ("Warning: Cannot continue from render state file 'img.qel-state' (Render state file header "
                   "appears to be invalid.); it is replaced and the render starts from the beginning.")
        self.assertIn(warning, r.err, r)
        self.assertLess(r.err.index(warning), r.err.index("Vantor finished"), r)
        self.assertFalse(os.path.exists(self.path("img.qel-state")))

    # -- scratch images ----------------------------------------------------

    def hidden(self):
        return sorted(f for f in os.listdir(self.dir) if f.startswith(".") or f.startswith("qeltrace"))

    def test_scratch_images_left_by_killed_renders_go_with_the_next_render_of_the_image(self):
        mine = [".qeltrace-img.png-abcdefghij.tmp", ".qeltrace-img.png-z012345abc.tmp"]
        # Lookalikes that are no scratch file of img.png, and one a render
        # is still writing (it holds the lock), all stay.
        others = [".qeltrace-other.png-abcdefghij.tmp", ".qeltrace-img.png-abc.tmp",
                  ".qeltrace-abcdefghij.tmp", ".qeltrace-img.png-abcdefghij.tmp.x",
                  "qeltrace-img.png-abcdefghij.tmp", ".qeltrace-img.png-ABCDEFGHIJ.tmp",
                  ".qeltrace-img.png-abcdefghi9.tmp", ".qeltrace-img-abcdefghij.tmp"]
        busy = ".qeltrace-img.png-busybusybu.tmp"
        for name in mine + others + [busy]:
            self.write(name, "partial")
        os.mkdir(self.path(".qeltrace-img.png-folderfold.tmp"))
        others.append(".qeltrace-img.png-folderfold.tmp")
        with open(self.path(busy), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.run_qeltrace("+Iscene.qel", "+W8", "+H8", "+Oimg.png")
        self.assertSuccess(r)
        self.assertEqual(self.hidden(), sorted(others + [busy]))

        # A killed render's own leftover: the process is killed once its
        # scratch image appears (tried a few times, as the write is quick).
        args = ["+Iscene.qel", "+W1200", "+H1200", "+Obig.png", "+WT2"]
        for attempt in range(5):
            proc = self.start_qeltrace(*args)
            left = []
            while proc.poll() is None and not left:
                left = [f for f in os.listdir(self.dir) if f.startswith(".qeltrace-big.png-")]
            proc.kill()
            proc.communicate()
            left = [f for f in os.listdir(self.dir) if f.startswith(".qeltrace-big.png-")]
            if left:
                break
        if not left:
            self.skipTest("the render was never caught writing its image")
        r = self.run_qeltrace(*args)
        self.assertSuccess(r)
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith(".qeltrace-big")], [])

        # A name too long to repeat in the scratch name is written too.
        long_name = "l" * 236 + ".png"
        r = self.run_qeltrace("+Iscene.qel", "+W8", "+H8", "+O" + long_name)
        self.assertSuccess(r)
        self.assertTrue(os.path.exists(self.path(long_name)))

    # -- names that cannot be used -----------------------------------------

    def test_non_regular_output_and_state_files_are_refused(self):
        os.mkfifo(self.path("pipe.png"))
        os.mkfifo(self.path("piped.qel-state"))
        cases = [("pipe.png", [], "Output file 'pipe.png' is not a regular file."),
                 ("pipe.png", ["+C"], "Output file 'pipe.png' is not a regular file."),
                 ("piped.png", [], "Render state file 'piped.qel-state' is not a regular file."),
                 ("piped.png", ["+C"], "Render state file 'piped.qel-state' is not a regular file.")]
        for name, extra, text in cases:
            with self.subTest(name=name, extra=extra):
                r = self.run_qeltrace("+Iscene.qel", "+W16", "+H8", "+O" + name, *extra, timeout=30)
                self.assertEqual(r.code, 1, r)
                self.assertIn(text + "\n", r.err, r)
                self.assertIn("Render failed\n", r.err, r)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith("pipe")),
                         ["pipe.png", "piped.qel-state"])

    def test_state_file_creation_failures_name_the_path_and_the_cause(self):
        name = "a" * 246
        cases = [(name + ".png", "Cannot create render state output file '%s.qel-state': File name too long" % name)]
        for output, text in cases:
            with self.subTest(output=output[:20]):
                r = self.run_qeltrace("+Iscene.qel", "+W16", "+H8", "+O" + output)
                self.assertEqual(r.code, 1, r)
                self.assertIn(text + "\n", r.err, r)
                self.assertNotIn("Permission denied", r.err, r)

    def test_exr_output_leaves_only_the_image(self):
        r = self.run_qeltrace("+Iscene.qel", "+W16", "+H8", "+FE", "+Oimg.exr")
        self.assertSuccess(r)
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("img")], ["img.exr"])
        self.assertEqual(self.read("img.exr")[:4], b"\x76\x2f\x31\x01")

    # -- options -----------------------------------------------------------

    def test_many_declarations_are_read_quickly(self):
        # Quadratic reading took minutes for this many; the time-out only
        # guards against a hang.
        lines = ["Input_File_Name=scene.qel", "Width=8", "Height=8", "Output_File_Name=many.png"]
        lines += ["Declare=V%d=%d" % (i, i) for i in range(20000)]
        self.write("many.ini", "\n".join(lines) + "\n")
        r = self.run_qeltrace("many.ini", timeout=120)
        self.assertSuccess(r)
        self.assertTrue(os.path.exists(self.path("many.png")))

    def test_refused_create_ini_says_why(self):
        outside = os.path.join(os.path.dirname(self.dir), os.path.basename(self.dir) + "-outside.ini")
        try:
            r = self.run_qeltrace("+Iscene.qel", "+W8", "+H8", "Create_Ini=" + outside)
            self.assertEqual(r.code, 1, r)
            self.assertIn("IO Restrictions prohibit write access to '%s'" % outside, r.err, r)
            self.assertIn("Failed to write output INI file", r.err, r)
            self.assertFalse(os.path.exists(outside))
        finally:
            if os.path.exists(outside):
                os.remove(outside)

    # -- console -----------------------------------------------------------

    def test_progress_count_never_goes_backwards(self):
        r = self.run_qeltrace("+Iscene.qel", "+W256", "+H256", "+BS4", "+WT8", "+Oprog.png")
        self.assertSuccess(r)
        counts = [int(done) for done in re.findall(r"Rendered (\d+) of 65536 pixels", r.err)]
        self.assertTrue(counts, r)
        self.assertEqual(counts, sorted(counts), counts)
        self.assertEqual(counts[-1], 65536)
