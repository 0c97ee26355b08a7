"""End-to-end tests of the program: light sources of the scene files under
tests/scenes lighting white walls and spheres, rendered small, at chosen
pixels.

Most scenes are a wall at z = 5.5 in front of the default camera (at the
origin looking along +z, direction 1 long, up y, right 1.33 x), so that
pixel (i, j) of a 32 x 24 image shows the wall point
X = 5.5 * ((i + 0.5) / 32 - 0.5) * 1.33, Y = 5.5 * (0.5 - (j + 0.5) / 24).
Its finish (ambient 0, diffuse 1) shows only the light that reaches it:
black where none does. The light-group scene holds two spheres of that
finish instead.
"""

import math

from cli_test import CliCase

WIDTH, HEIGHT = 32, 24
DEPTH = 5.5
BLACK = (0, 0, 0)


def wall_point(i, j):
    x = DEPTH * ((i + 0.5) / WIDTH - 0.5) * 1.33
    y = DEPTH * (0.5 - (j + 0.5) / HEIGHT)
    return x, y


class Lights(CliCase):
    def render(self, name):
        """The pixels of the scene rendered to PPM, as a function of (i, j)."""
        self.copy_scenes(name)
        return self.render_ppm(name, WIDTH, HEIGHT, "-A", forbid=("is skipped",))[0]

    def assertGrey(self, p, where):
        self.assertEqual(p[0], p[1], where)
        self.assertEqual(p[1], p[2], where)

    def test_a_spotlight_lights_only_its_cone(self):
        pixel = self.render("light_spot.qel")
        lit = dark = 0
        for j in range(HEIGHT):
            for i in range(WIDTH):
                x, y = wall_point(i, j)
                # Angle between the spot's axis and the wall point.
                angle = math.degrees(math.atan2(math.hypot(x, y), DEPTH))
                p = pixel(i, j)
                where = "pixel %d, %d" % (i, j)
                if angle < 9.5:
                    # Inside the hotspot the light arrives almost head on.
                    self.assertGrey(p, where)
                    self.assertGreater(p[0], 200, where)
                    lit += 1
                elif angle > 12.5:
                    self.assertEqual(p, BLACK, where)
                    dark += 1
        self.assertGreater(lit, 10)
        self.assertGreater(dark, 600)

    def test_a_point_light_is_brightest_at_its_foot(self):
        pixel = self.render("light_point.qel")
        # Along the middle row and the middle column, away from the foot.
        row = [pixel(i, 12)[0] for i in (16, 19, 22, 25, 28, 31)]
        column = [pixel(16, j)[0] for j in (12, 15, 18, 21, 23)]
        for values in (row, column):
            for nearer, farther in zip(values, values[1:]):
                self.assertGreater(nearer, farther, values)
        self.assertGreater(row[0], 240)
        self.assertGreater(row[-1], 0)
        self.assertGrey(pixel(16, 12), "foot")

    def test_fading_darkens_the_light_with_distance(self):
        plain = self.render("light_point.qel")
        faded = self.render("light_fade.qel")
        for i, j in ((16, 12), (22, 12), (28, 12), (16, 20), (4, 3)):
            where = "pixel %d, %d" % (i, j)
            self.assertLess(faded(i, j)[0], plain(i, j)[0], where)
            self.assertGreater(faded(i, j)[0], 0, where)
        # A fifth of the light at the foot, well below the unfaded wall.
        self.assertLess(faded(16, 12)[0], plain(16, 12)[0] - 60)
        # Still brightest at the foot.
        self.assertGreater(faded(16, 12)[0], faded(22, 12)[0])
        self.assertGreater(faded(22, 12)[0], faded(28, 12)[0])

    def test_a_light_group_lights_only_its_members(self):
        pixel = self.render("light_group.qel")
        background = pixel(0, 0)
        self.assertNotEqual(background, BLACK)
        # The left sphere spans columns 4 to 12 of the middle row, the right
        # one columns 18 to 28.
        for i in (7, 8, 9):
            self.assertGrey(pixel(i, 12), "column %d" % i)
            self.assertGreater(pixel(i, 12)[0], 200, "column %d" % i)
        for i in (20, 23, 26):
            self.assertEqual(pixel(i, 12), BLACK, "column %d" % i)
        self.assertEqual(pixel(16, 12), background)
