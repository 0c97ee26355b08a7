"""End-to-end tests of participating media: media in a CSG difference and
in nested objects, a medium whose density comes from a density file written
by the test, and a render that needs more sampling intervals than a ray can
hold.

The scene tests/scenes/media.qel shows the unit square through an
orthographic camera along +z: pixel (i, j) of a W x W image is the ray at
x = (i + 0.5) / W, y = 1 - (j + 0.5) / W. It sets assumed_gamma 1.0, so the
PPM holds the sRGB encoding of each value.
"""

import math
import os
import struct

from cli_test import CliCase, srgb

SCENE = "media.qel"
W = 8
# Density cells of cells.df3: 2 x 2 x 1 bytes, x fastest.
CELLS = [[51, 204], [102, 255]]


class Media(CliCase):
    def render(self, kind):
        self.copy_scenes(SCENE)
        pixel, _ = self.render_ppm(SCENE, W, W, "-A", "Declare=Kind=%d" % kind)
        return pixel

    def assertEveryPixel(self, pixel, expected):
        """Every pixel is the sRGB encoding of expected(i, j) (an RGB
        triple) within one step."""
        for j in range(W):
            for i in range(W):
                want = [srgb(v) for v in expected(i, j)]
                got = pixel(i, j)
                for c in range(3):
                    self.assertLessEqual(abs(got[c] - want[c]), 1,
                                         "pixel %d, %d: %r, not %r" % (i, j, got, want))

    def test_a_csg_difference_holds_its_medium_only_in_its_solid_part(self):
        # Two stretches of length 1 each, not the four of the outer box.
        pixel = self.render(1)
        self.assertEveryPixel(pixel, lambda i, j: [math.exp(-2 * a) for a in (0.5, 1, 1.5)])

    def test_nested_media_add_up_where_the_objects_overlap(self):
        # 4 units of the outer medium, 1 of the inner one inside it.
        pixel = self.render(2)
        self.assertEveryPixel(pixel, lambda i, j: [math.exp(-(4 * a + 0.5)) for a in (0.1, 0.2, 0.3)])

    def test_a_density_file_sets_the_emission_of_each_cell(self):
        with open(self.path("cells.df3"), "wb") as f:
            f.write(struct.pack(">HHH", 2, 2, 1) + bytes([CELLS[0][0], CELLS[1][0], CELLS[0][1], CELLS[1][1]]))
        pixel = self.render(3)

        def emitted(i, j):
            # Cell (ix, iy) holds CELLS[ix][iy]; the ray crosses 0.5 of it.
            x, y = (i + 0.5) / W, 1 - (j + 0.5) / W
            v = 0.5 * CELLS[int(2 * x)][int(2 * y)] / 255 * 0.5
            return [v, v, v]
        self.assertEveryPixel(pixel, emitted)

    def test_too_many_sampling_intervals_fail_the_render_cleanly(self):
        self.copy_scenes(SCENE)
        r = self.run_qeltrace("+I" + SCENE, "+W8", "+H8", "+FP", "+Omany.ppm", "-A", "Declare=Kind=4")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Internal limit exceeded in FixedSimpleVector", r.err, r)
        self.assertIn("Render failed", r.err + r.out, r)
        self.assertFalse(os.path.exists(self.path("many.ppm")), r)
        # No image under a temporary name either; the render-state file stays
        # for a continued render.
        leftovers = [f for f in os.listdir(self.dir) if f.startswith("many") and f != "many.qel-state"]
        self.assertEqual(leftovers, [], r)
