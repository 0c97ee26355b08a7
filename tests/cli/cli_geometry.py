"""End-to-end tests of the program: objects of the scene files under
tests/scenes, rendered small, show as silhouettes where the default camera
sees them.

The default camera sits at the origin and looks along +z, direction 1 long,
up y and right 1.33 x; at a 32 x 24 image pixel (i, j) looks along
x = ((i + 0.5) / 32 - 0.5) * 1.33 z and y = (0.5 - (j + 0.5) / 24) z.
Objects keep the default texture, black, so every pixel of an object is
black and every other pixel has the background colour.
"""

from cli_test import CliCase

WIDTH, HEIGHT = 32, 24
BLACK = (0, 0, 0)


class Geometry(CliCase):
    def render(self, name):
        """The pixels of the scene rendered to PPM, as a function of (i, j)."""
        self.copy_scenes(name)
        return self.render_ppm(name, WIDTH, HEIGHT, "-A")[0]

    def assertSilhouette(self, pixel, solid, clear):
        background = pixel(0, 0)
        self.assertNotEqual(background, BLACK)
        # The background is blue above all: red < green < blue.
        self.assertLess(background[0], background[1])
        self.assertLess(background[1], background[2])
        for i, j in solid:
            self.assertEqual(pixel(i, j), BLACK, "pixel %d, %d" % (i, j))
        for i, j in clear:
            self.assertEqual(pixel(i, j), background, "pixel %d, %d" % (i, j))

    def test_spheres_show_where_the_camera_sees_them(self):
        pixel = self.render("spheres.qel")
        # The middle sphere spans columns 11 to 20 on row 12; the left one,
        # centred on x = -3, reaches the left edge around column 1.
        self.assertSilhouette(pixel, solid=[(16, 12), (15, 11), (20, 12), (2, 12)],
                              clear=[(26, 12), (16, 3), (9, 12), (31, 23)])

    def test_a_difference_shows_its_hole(self):
        pixel = self.render("difference.qel")
        # Through the hole in the middle; the rim at x, y = +-1.08 on the
        # front face; outside the slab at x = +-2.1.
        self.assertSilhouette(pixel, solid=[(22, 12), (9, 12), (16, 5), (16, 18)],
                              clear=[(16, 12), (15, 11), (28, 12), (2, 12)])

    def test_a_polygon_shows_its_outline(self):
        pixel = self.render("polygon.qel")
        # Inside near the base and in the middle; outside beside the apex,
        # where the polygon's box still reaches, above it and below the base.
        self.assertSilhouette(pixel, solid=[(16, 12), (11, 16), (20, 16), (16, 8)],
                              clear=[(11, 7), (21, 7), (16, 1), (2, 20), (16, 22)])
