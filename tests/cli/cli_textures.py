"""End-to-end tests of the program: pigments, patterns and layered textures
of the scene files under tests/scenes, rendered small, at chosen pixels.

Each scene is a wall at z = 5.5 in front of the default camera (at the
origin looking along +z, direction 1 long, up y, right 1.33 x), so that
pixel (i, j) of a 32 x 24 image shows the wall point
X = 5.5 * ((i + 0.5) / 32 - 0.5) * 1.33, Y = 5.5 * (0.5 - (j + 0.5) / 24).
Its finish (ambient 1, diffuse 0) shows the pigment's colour as it is.
"""

import math

from cli_test import CliCase

WIDTH, HEIGHT = 32, 24
DEPTH = 5.5
WHITE, RED, BLUE = (255, 255, 255), (255, 0, 0), (0, 0, 255)


def wall_point(i, j):
    x = DEPTH * ((i + 0.5) / WIDTH - 0.5) * 1.33
    y = DEPTH * (0.5 - (j + 0.5) / HEIGHT)
    return x, y


def near_edge(v):
    return abs(v - round(v)) < 0.08


def checker_parity(i, j):
    """0 for the checker's first colour, 1 for its second."""
    x, y = wall_point(i, j)
    return (math.floor(x) + math.floor(y) + math.floor(DEPTH)) % 2


class Textures(CliCase):
    def render(self, name):
        """The pixels of the scene rendered to PPM, as a function of (i, j)."""
        self.copy_scenes(name)
        return self.render_ppm(name, WIDTH, HEIGHT, "-A", forbid=("is skipped",))[0]

    def clear_pixels(self):
        """The pixels whose wall point lies well inside a unit square."""
        for j in range(HEIGHT):
            for i in range(WIDTH):
                x, y = wall_point(i, j)
                if not near_edge(x) and not near_edge(y):
                    yield i, j

    def test_a_checker_wall_shows_its_squares(self):
        pixel = self.render("checker.qel")
        colours = (WHITE, RED)
        count = 0
        for i, j in self.clear_pixels():
            self.assertEqual(pixel(i, j), colours[checker_parity(i, j)], "pixel %d, %d" % (i, j))
            count += 1
        self.assertGreater(count, 400)

    def test_a_gradient_rises_across_each_unit(self):
        pixel = self.render("gradient.qel")
        row = HEIGHT // 2
        previous = None
        for i in range(WIDTH):
            x, _ = wall_point(i, row)
            r, g, b = pixel(i, row)
            self.assertEqual((r, g), (0, 0), "pixel %d" % i)
            if previous is not None and math.floor(x) == math.floor(previous[0]):
                self.assertGreater(b, previous[1], "pixel %d" % i)
            previous = (x, b)
        # Just after a whole unit the blue is low, just before one it is high.
        low = [pixel(i, row)[2] for i in range(WIDTH) if 0.02 < wall_point(i, row)[0] % 1 < 0.15]
        high = [pixel(i, row)[2] for i in range(WIDTH) if 0.85 < wall_point(i, row)[0] % 1 < 0.98]
        self.assertTrue(low and high)
        self.assertLess(max(low), 120)
        self.assertGreater(min(high), 220)

    def test_a_clear_layer_shows_the_one_below(self):
        pixel = self.render("layered.qel")
        colours = (BLUE, RED)
        for i, j in self.clear_pixels():
            self.assertEqual(pixel(i, j), colours[checker_parity(i, j)], "pixel %d, %d" % (i, j))

    def test_untextured_shapes_show_the_default_where_they_stand(self):
        pixel = self.render("default_texture_changes.qel")
        colours = (RED, RED, BLUE, (0, 0, 0), (0, 255, 0), (0, 255, 0))
        seen = set()
        for j in range(HEIGHT):
            for i in range(WIDTH):
                x, y = wall_point(i, j)
                column = (x + 3.6) / 1.2
                if abs(y) > 1.9 or not 0 <= column < 6 or not 0.1 < column % 1 < 0.9:
                    continue
                self.assertEqual(pixel(i, j), colours[int(column)], "pixel %d, %d" % (i, j))
                seen.add(int(column))
        self.assertEqual(seen, set(range(6)))
