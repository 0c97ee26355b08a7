"""End-to-end tests of the tiling pattern: a wall with a tiling pigment
through a grey colour map under a flat finish, each pixel against the value
the tiling's geometry gives there.

The scene tests/scenes/tiling.qel shows the unit square of the wall through
an orthographic camera: pixel (i, j) of a W x W image is the point
x = (i + 0.5) / W, y = 1 - (j + 0.5) / W, and the tiling's (x, z) is that
point divided by Scale. It sets assumed_gamma 1.0, so the PPM holds the sRGB
encoding of the pattern value.
"""

import math

from cli_test import CliCase, srgb

SCENE = "tiling.qel"
W = 16
R3 = math.sqrt(3)


def point(i, j, scale):
    return (i + 0.5) / W / scale, (1 - (j + 0.5) / W) / scale


def squares(x, z):
    # Unit squares with corners on integer points: 0 in the middle, 1 on
    # the border.
    return max(2 * abs(x - math.floor(x) - 0.5), 2 * abs(z - math.floor(z) - 0.5))


def triangle(x, z):
    """Equilateral triangles of unit edge with corners at (i + j/2, j r3/2):
    the value (class + f) / 2, f = 1 - 2 r3 d, class 0 for the triangles
    with the apex towards +z; and d, the distance to the nearest edge."""
    b = z / (R3 / 2)
    a = x - b / 2
    fa, fb = a - math.floor(a), b - math.floor(b)
    up = fa + fb < 1
    # Distances to the three edges in lattice units of height r3/2.
    if up:
        d = min(fa, fb, 1 - fa - fb) * R3 / 2
    else:
        d = min(1 - fa, 1 - fb, fa + fb - 1) * R3 / 2
    return ((0 if up else 1) + 1 - 2 * R3 * d) / 2, d


def hexagon(x, z, cx, cz):
    """Tiling 9 inside its hexagon centred at (cx, cz), vertices towards +x
    and -x: the top band from its floor, (2 + max(f, 1e-7)) / 3."""
    m = max((x - cx) * math.cos(math.radians(a)) + (z - cz) * math.sin(math.radians(a))
            for a in (30, 90, 150, 210, 270, 330))
    f = 1 - 2 * R3 * (R3 / 2 - m)
    return (2 + max(f, 1e-7)) / 3


class Tiling(CliCase):
    def render(self, number, scale):
        self.copy_scenes(SCENE)
        pixel, _ = self.render_ppm(SCENE, W, W, "-A", "Declare=Number=%d" % number,
                                   "Declare=Scale=%s" % scale)
        return pixel

    def assertGreys(self, pixel, expected):
        """Each pixel is the grey of expected(i, j) (None: not checked),
        within one step."""
        checked = 0
        for j in range(W):
            for i in range(W):
                value = expected(i, j)
                if value is None:
                    continue
                checked += 1
                v = srgb(value)
                r, g, b = pixel(i, j)
                for c in (r, g, b):
                    self.assertLessEqual(abs(c - v), 1, "pixel %d, %d: %r, not %d" % (i, j, (r, g, b), v))
        self.assertGreater(checked, W * W // 2)

    def test_squares_draw_their_joints_on_integer_lines(self):
        pixel = self.render(1, 0.25)
        self.assertGreys(pixel, lambda i, j: squares(*point(i, j, 0.25)))

    def test_triangles_take_their_orientations_band(self):
        # Pixels within 0.01 of an edge may fall on either side: skipped.
        def expected(i, j):
            value, d = triangle(*point(i, j, 0.4))
            return value if d > 0.01 else None

        pixel = self.render(3, 0.4)
        self.assertGreys(pixel, expected)

    def test_a_hexagon_rises_from_its_floor_to_its_border(self):
        # The unit square lies inside the hexagon centred at (1/2, r3/2),
        # whose lower edge is the line z = 0.
        pixel = self.render(9, 1)
        self.assertGreys(pixel, lambda i, j: hexagon(*point(i, j, 1), 0.5, R3 / 2))
        # The flat middle and the bottom row, 1/32 above the edge.
        self.assertEqual(pixel(8, 4)[0], srgb(2 / 3))
        self.assertEqual(pixel(8, 15)[0], srgb((3 - 2 * R3 / 32) / 3))
