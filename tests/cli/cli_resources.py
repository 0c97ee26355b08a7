"""End-to-end tests of the program: resources."""

import os
import resource

import cli_test
from cli_test import CliCase


def too_large(width, height):
    return "Image size %d x %d is too large for this machine's memory\n" % (width, height)


def sanitized():
    """Whether the program under test carries a sanitizer runtime, which
    cannot start under an address-space limit."""
    with open(cli_test.QELTRACE, "rb") as f:
        return b"__asan_" in f.read()


class Resources(CliCase):
    def run_limited(self, address_space, *args):
        """Runs the program with its address space limited to address_space
        bytes."""
        return self.run_qeltrace(*args, limits={resource.RLIMIT_AS: address_space})

    def assertRefusedSize(self, r, width, height):
        self.assertEqual(r.code, 1, r)
        self.assertIn(too_large(width, height), r.err, r)
        self.assertIn("Render failed\n", r.err, r)
        # Refused before the render started: not one block was traced.
        self.assertNotIn("Rendered ", r.err, r)
        self.assertNotIn("Vantor finished", r.err, r)

    def test_an_image_past_the_pixel_limit_fails_at_once(self):
        # Neither a file nor a display: nothing but the size check stands in
        # the way. The time-out only guards against the render running on.
        cases = [(100000, 100000, ["-F", "-D"]), (46341, 46341, ["-F", "-D"]), (100000, 100000, ["-F"])]
        for width, height, switches in cases:
            with self.subTest(width=width, height=height, switches=switches):
                r = self.run_qeltrace("+Iscene.qel", "+W%d" % width, "+H%d" % height, *switches, timeout=30)
                self.assertRefusedSize(r, width, height)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_an_image_whose_display_exceeds_the_memory_fails(self):
        # 30000 x 30000 pixels stay below the pixel limit, but their display
        # buffer (3.6 GB) does not fit into a 2 GiB address space.
        if sanitized():
            self.skipTest("a sanitized program does not start under an address-space limit")
        r = self.run_limited(2 << 30, "+Iscene.qel", "+W30000", "+H30000", "-F")
        self.assertRefusedSize(r, 30000, 30000)

    def test_a_small_render_still_works(self):
        r = self.run_qeltrace("+Iscene.qel", "+W16", "+H8", "-F", "-D")
        self.assertSuccess(r)
        self.assertIn("Rendered 128 of 128 pixels (100%)", r.err, r)
        r = self.run_qeltrace("+Iscene.qel", "+W16", "+H8", "+Osmall.png")
        self.assertSuccess(r)
        self.assertEqual(cli_test.png_size(self.read("small.png")), (16, 8))
