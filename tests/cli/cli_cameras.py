"""End-to-end tests of the program: each projection of the camera statement,
rendered small, at chosen pixels.

The scenes under tests/scenes/camera_*.qel put the camera in the room of
camera_room.inc: six walls 10 units from the origin, each of its own colour,
so that a pixel's colour tells the main direction of its ray (+x red, -x
cyan, +y green, -y magenta, +z blue, -z yellow), and a white ball of radius 1
at <0, 0, 5>. A pixel whose ray leaves the projection's picture is black.
The pixels checked lie well inside one wall or the ball.

Image pixel (i, j) of the 32 x 24 image is at x0 = (i + 0.5) / 32 - 0.5 and
y0 = 0.5 - (j + 0.5) / 24 across the image plane.
"""

from cli_test import CliCase

WIDTH, HEIGHT = 32, 24
COLOURS = {
    "red": (255, 0, 0), "cyan": (0, 255, 255), "green": (0, 255, 0), "magenta": (255, 0, 255),
    "blue": (0, 0, 255), "yellow": (255, 255, 0), "white": (255, 255, 255), "black": (0, 0, 0),
}


class Cameras(CliCase):
    def render(self, name, *options):
        """The pixels of the scene rendered to PPM, as a function of (i, j)."""
        self.copy_scenes(name, "camera_room.inc")
        return self.render_ppm(name, WIDTH, HEIGHT, "-A", *options,
                               forbid=("is skipped", "Parse Warning: Camera"))[0]

    def assertPixels(self, pixel, expected):
        for (i, j), name in expected.items():
            self.assertEqual(pixel(i, j), COLOURS[name], "pixel %d, %d should be %s" % (i, j, name))

    def test_perspective_aimed_by_look_at_and_widened_by_angle(self):
        # look_at +x turns right to -z; angle 120 shortens direction to
        # 0.384, so that the left edge (x0 = -0.45) looks mostly along +z.
        # Without the angle that pixel would still see the red wall.
        self.assertPixels(self.render("camera_perspective.qel"), {
            (16, 12): "red", (2, 12): "blue", (30, 12): "yellow", (16, 0): "green", (16, 23): "magenta"})

    def test_orthographic_sized_by_angle_at_the_look_at_distance(self):
        # 2.68 units wide, 2.01 high: the ball (radius 1) reaches from
        # column 4 to 27 and row 0 to 23; a perspective camera there would
        # show it 5 columns wide.
        self.assertPixels(self.render("camera_orthographic.qel"), {
            (16, 12): "white", (8, 12): "white", (16, 21): "white", (2, 12): "blue", (30, 12): "blue",
            (1, 1): "blue"})

    def test_fisheye_shows_half_the_room_in_a_disc(self):
        # At 180 degrees the rim of the disc looks sideways.
        self.assertPixels(self.render("camera_fisheye.qel"), {
            (16, 12): "white", (26, 12): "red", (5, 12): "cyan", (16, 2): "green", (16, 21): "magenta",
            (0, 0): "black", (31, 23): "black", (1, 12): "black"})

    def test_ultra_wide_angle_spans_180_degrees(self):
        self.assertPixels(self.render("camera_ultra_wide_angle.qel"), {
            (16, 12): "white", (29, 12): "red", (2, 12): "cyan", (16, 1): "green", (16, 22): "magenta",
            (12, 8): "blue"})

    def test_omnimax_fits_the_dome_to_the_width(self):
        # The dome's centre sits low in the picture: the ball shows below the
        # middle row, the top corners see nothing.
        self.assertPixels(self.render("camera_omnimax.qel"), {
            (16, 15): "white", (16, 10): "blue", (28, 12): "red", (3, 12): "cyan", (16, 1): "green",
            (0, 0): "black", (31, 0): "black"})

    def test_panoramic_goes_all_around(self):
        self.assertPixels(self.render("camera_panoramic.qel"), {
            (15, 11): "white", (12, 12): "blue", (0, 12): "cyan", (31, 12): "red", (16, 1): "green",
            (16, 22): "magenta"})

    def test_each_cylinder_type_has_its_own_picture(self):
        # The same camera vectors in all four: 1 turns around up and spreads
        # the rays up and down, 2 turns around right and spreads them
        # sideways; 3 and 4 keep the rays level (or straight ahead) and move
        # their origins instead, which stay inside the room.
        pixels = [(5, 3), (16, 3), (26, 12), (16, 20)]
        expected = {
            1: ["green", "green", "red", "magenta"],
            2: ["cyan", "green", "red", "magenta"],
            3: ["cyan", "blue", "red", "blue"],
            4: ["green", "green", "blue", "magenta"],
        }
        for kind, names in expected.items():
            with self.subTest(cylinder=kind):
                pixel = self.render("camera_cylinder.qel", "Declare=Type=%d" % kind)
                self.assertPixels(pixel, dict(zip(pixels, names)))

    def test_spherical_takes_half_the_horizontal_angle_up_and_down(self):
        # 240 across and 120 up and down: row 4 (y0 = 0.31) looks 37.5
        # degrees up, still at the far wall; with the default 180 it would
        # look 56 degrees up, at the ceiling.
        self.assertPixels(self.render("camera_spherical.qel"), {
            (16, 12): "white", (16, 4): "blue", (27, 12): "red", (4, 12): "cyan", (16, 0): "green",
            (16, 23): "magenta"})

    def test_a_declared_camera_is_turned_by_the_statement_that_uses_it(self):
        # Aimed along +x with right along -z, then turned by 90 degrees
        # about y: it looks along -z with right along -x.
        self.assertPixels(self.render("camera_declared.qel"), {
            (16, 12): "yellow", (2, 12): "red", (30, 12): "cyan", (16, 0): "green"})

    def test_the_order_of_the_items_matters_only_in_old_scenes(self):
        for version, centre in (("3.7", "yellow"), ("3.1", "red")):
            with self.subTest(version=version):
                pixel = self.render("camera_order.qel", "Declare=Version=" + version)
                self.assertPixels(pixel, {(16, 12): centre})
