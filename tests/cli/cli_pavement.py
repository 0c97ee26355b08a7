"""End-to-end tests of the pavement pattern: a wall with a pavement pigment
through a grey colour map under a flat finish, each pixel against the value
the pavement's geometry gives there.

The scene tests/scenes/pavement.qel shows the unit square of the wall
through an orthographic camera: pixel (i, j) of a W x W image is the point
x = (i + 0.5) / W, y = 1 - (j + 0.5) / W, and the pavement's (x, z) is that
point divided by Scale. assumed_gamma 1.0 leaves the sRGB encoding of the
value in the PPM.
"""

import math
import os

from cli_test import CliCase, srgb

SCENE = "pavement.qel"
W = 16
R3 = math.sqrt(3)


def point(i, j, scale):
    return (i + 0.5) / W / scale, (1 - (j + 0.5) / W) / scale


def triangle_edge_distance(x, z):
    """Distance to the nearest edge of the triangle lattice with corners at
    (i + j/2, j r3/2)."""
    b = z / (R3 / 2)
    a = x - b / 2
    fa, fb = a - math.floor(a), b - math.floor(b)
    if fa + fb < 1:
        d = min(fa, fb, 1 - fa - fb)
    else:
        d = min(1 - fa, 1 - fb, fa + fb - 1)
    return d * R3 / 2


class Pavement(CliCase):
    def render(self, sides, tiles, number, scale):
        self.copy_scenes(SCENE)
        pixel, _ = self.render_ppm(SCENE, W, W, "-A", "Declare=Sides=%d" % sides, "Declare=Tiles=%d" % tiles,
                                   "Declare=Number=%d" % number, "Declare=Scale=%s" % scale)
        return pixel

    def assertGreys(self, pixel, expected):
        for j in range(W):
            for i in range(W):
                v = srgb(expected(i, j))
                for c in pixel(i, j):
                    self.assertLessEqual(abs(c - v), 1, "pixel %d, %d: %r, not %d" % (i, j, pixel(i, j), v))

    def test_single_squares_rise_to_their_sides(self):
        def expected(i, j):
            x, z = point(i, j, 0.25)
            return max(abs(2 * (x - math.floor(x)) - 1), abs(2 * (z - math.floor(z)) - 1))

        self.assertGreys(self.render(4, 1, 1, 0.25), expected)

    def test_two_squares_join_across_every_other_row(self):
        # Rows of even z have no border on their upper side, odd rows none on
        # their lower side: the two squares of a tile meet there.
        def expected(i, j):
            x, z = point(i, j, 0.5)
            fx, fz = x - math.floor(x), z - math.floor(z)
            rz = 1 - 2 * fz if math.floor(z) % 2 == 0 else 2 * fz - 1
            return max(abs(2 * fx - 1), rz, 0)

        self.assertGreys(self.render(4, 2, 1, 0.5), expected)

    def test_single_triangles_fall_to_zero_at_their_centres(self):
        def expected(i, j):
            return 1 - 2 * R3 * triangle_edge_distance(*point(i, j, 0.4))

        self.assertGreys(self.render(3, 1, 1, 0.4), expected)

    def test_every_five_hexagon_arrangement_keeps_its_hexagon_centres_clear(self):
        # Hexagon centres are the triangle corners (X/2, v r3/2) with
        # X = 2 + 3v (mod 6). Within 0.4 of one no border ramp or corner fill
        # of the default treatments reaches, whatever the arrangement; every
        # arrangement has borders somewhere in the window.
        def near_centre(x, z):
            v0 = math.floor(z / (R3 / 2))
            for v in range(v0 - 1, v0 + 3):
                k = round((2 * x - 2 - 3 * v) / 6)
                for X in (2 + 3 * v + 6 * (k - 1), 2 + 3 * v + 6 * k, 2 + 3 * v + 6 * (k + 1)):
                    if math.hypot(x - X / 2, z - v * R3 / 2) < 0.4:
                        return True
            return False

        for number in range(1, 23):
            with self.subTest(number=number):
                pixel = self.render(6, 5, number, 0.2)
                clear = [(i, j) for j in range(W) for i in range(W) if near_centre(*point(i, j, 0.2))]
                self.assertGreater(len(clear), 10)
                for i, j in clear:
                    self.assertEqual(pixel(i, j), (0, 0, 0), "pixel %d, %d" % (i, j))
                self.assertTrue(any(max(pixel(i, j)) > 200 for j in range(W) for i in range(W)))

    def test_a_number_out_of_range_is_a_parse_error(self):
        self.copy_scenes(SCENE)
        r = self.run_qeltrace("+I" + SCENE, "+W4", "+H4", "+FP", "+Oout.ppm", "Declare=Sides=6",
                              "Declare=Tiles=5", "Declare=Number=23")
        self.assertNotEqual(r.code, 0, r)
        # The console wraps long lines.
        text = " ".join(r.err.split())
        self.assertIn("File '%s' line 21: Parse Error: pattern value for pavement is out of range. "
                      "max per tile:(1,1,3,7,22)" % SCENE, text, r)
        self.assertFalse(os.path.exists(self.path("out.ppm")))
