"""End-to-end tests of the program: fog, sky spheres and rainbows of the
scene files under tests/scenes, rendered small, at chosen pixels.

The default camera sits at the origin looking along +z (direction 1 long,
up y, right 1.33 x), so pixel (i, j) of a 32 x 24 image looks along
d = (((i + 0.5) / 32 - 0.5) * 1.33, 0.5 - (j + 0.5) / 24, 1). Colours are
computed in linear light and compared after the output's sRGB encoding.
"""

import math

from cli_test import CliCase, srgb

WIDTH, HEIGHT = 32, 24
RED, BLACK = (255, 0, 0), (0, 0, 0)


def direction(i, j):
    return ((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0


class Atmosphere(CliCase):
    def render(self, name):
        """The pixels of the scene rendered to PPM, as a function of (i, j)."""
        self.copy_scenes(name)
        return self.render_ppm(name, WIDTH, HEIGHT, "-A", forbid=("is skipped",))[0]

    def assertNearPixel(self, got, expected, where):
        for g, e in zip(got, expected):
            self.assertLessEqual(abs(g - e), 2, "%s: %s, expected %s" % (where, got, expected))

    def test_a_red_fog_thickens_with_distance_and_fills_the_sky(self):
        pixel = self.render("atmosphere_fog.qel")
        for i in range(WIDTH):
            previous = None
            for j in range(HEIGHT):
                x, y, z = direction(i, j)
                where = "pixel %d, %d" % (i, j)
                if y >= 0.0:
                    # Nothing is hit: the fog's colour hides the blue background.
                    self.assertEqual(pixel(i, j), RED, where)
                    continue
                # The white floor at y = -1, seen through the fog.
                depth = math.sqrt(x * x + y * y + z * z) / -y
                clear = math.exp(-depth / 5.0)
                self.assertNearPixel(pixel(i, j), (255, srgb(clear), srgb(clear)), where)
                # Farther rows (nearer the horizon) are redder.
                if previous is not None:
                    self.assertGreaterEqual(pixel(i, j)[1], previous, where)
                previous = pixel(i, j)[1]
        self.assertLess(pixel(16, 13)[1], 70)
        self.assertGreater(pixel(16, 23)[1], 200)

    def test_a_sky_sphere_is_seen_in_every_direction_where_nothing_is(self):
        pixel = self.render("atmosphere_sky.qel")
        for j in range(HEIGHT):
            for i in range(WIDTH):
                x, y, z = direction(i, j)
                v = y / math.sqrt(x * x + y * y + z * z)
                # The gradient repeats every unit: just below the horizon it
                # is near its end again.
                if v < 0.0:
                    v += 1.0
                self.assertNearPixel(pixel(i, j), (srgb(v), 0, srgb(1.0 - v)), "pixel %d, %d" % (i, j))

    def test_a_rainbow_draws_its_default_half_arc(self):
        pixel = self.render("atmosphere_rainbow.qel")
        lit = 0
        for j in range(HEIGHT):
            for i in range(WIDTH):
                x, y, z = direction(i, j)
                theta = math.degrees(math.acos(z / math.sqrt(x * x + y * y + z * z)))
                if abs(theta - 15.0) < 0.5 or abs(theta - 25.0) < 0.5:
                    continue
                # Without arc_angle the bow spans 180 degrees: the half above
                # its centre.
                inside = 15.0 < theta < 25.0 and y > 0.0
                self.assertEqual(pixel(i, j), RED if inside else BLACK, "pixel %d, %d" % (i, j))
                lit += inside
        self.assertGreater(lit, 40)
