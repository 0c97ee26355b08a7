"""End-to-end tests of the patterns whose values come from data: density
files written by the test, user functions (also as the function of a
pattern) and the brightness of a pigment, each through a grey colour map on
a flat wall, and the errors of damaged or missing density files.

The scene tests/scenes/data_patterns.qel shows the unit square of the plane
z = 0.25 through an orthographic camera: pixel (i, j) of a W x W image is the
point x = (i + 0.5) / W, y = 1 - (j + 0.5) / W. It sets assumed_gamma 1.0, so
the PPM holds the sRGB encoding of the pattern value. The density file
grid.df3 written here has 4 x 4 x 1 8-bit voxels of 8 + 16 i + 64 j.
"""

import math
import os
import struct

from cli_test import CliCase, srgb

SCENE = "data_patterns.qel"
W = 16
VOXELS = [[8 + 16 * i + 64 * j for j in range(4)] for i in range(4)]


def density_file(sx, sy, sz, width, voxels):
    code = {1: "B", 2: "H", 4: "I"}[width]
    return struct.pack(">HHH", sx, sy, sz) + b"".join(struct.pack(">" + code, v) for v in voxels)


def grid_file():
    return density_file(4, 4, 1, 1, [VOXELS[i][j] for j in range(4) for i in range(4)])


def point(i, j):
    return (i + 0.5) / W, 1 - (j + 0.5) / W


def trilinear(x, y):
    # Corners at whole multiples of 1/4; the upper neighbour of the last
    # voxel is the first. The grid has one layer, so z adds nothing.
    X, Y = 4 * x, 4 * y
    i0, j0 = math.floor(X), math.floor(Y)
    fx, fy = X - i0, Y - j0
    i1, j1 = (i0 + 1) % 4, (j0 + 1) % 4
    low = VOXELS[i0][j0] * (1 - fx) + VOXELS[i1][j0] * fx
    high = VOXELS[i0][j1] * (1 - fx) + VOXELS[i1][j1] * fx
    return (low * (1 - fy) + high * fy) / 255


class DataPatterns(CliCase):
    def write_bytes(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def render(self, *declares):
        self.copy_scenes(SCENE)
        pixel, _ = self.render_ppm(SCENE, W, W, "-A", *("Declare=" + d for d in declares))
        return pixel

    def assertGreys(self, pixel, expected, pixels=None):
        """Each chosen pixel is the grey of expected(x, y), within one step."""
        for j in range(W):
            for i in range(W):
                if pixels is not None and (i, j) not in pixels:
                    continue
                v = srgb(expected(*point(i, j)))
                r, g, b = pixel(i, j)
                for c in (r, g, b):
                    self.assertLessEqual(abs(c - v), 1, "pixel %d, %d: %r, not %d" % (i, j, (r, g, b), v))

    def test_a_density_file_colours_the_wall_by_its_voxels(self):
        self.write_bytes("grid.df3", grid_file())
        with self.subTest("nearest"):
            pixel = self.render("Kind=0", "Interp=0")
            self.assertGreys(pixel, lambda x, y: VOXELS[math.floor(4 * x)][math.floor(4 * y)] / 255)
        with self.subTest("trilinear"):
            pixel = self.render("Kind=0", "Interp=1")
            self.assertGreys(pixel, trilinear)
        with self.subTest("tricubic"):
            # Where the four neighbours of each axis need no wrap (X and Y
            # in [1, 2)) the cubic reproduces the linear voxels exactly.
            pixel = self.render("Kind=0", "Interp=2")
            inner = {(i, j) for i in range(4, 8) for j in range(8, 12)}
            self.assertGreys(pixel, lambda x, y: (8 + 16 * 4 * x + 64 * 4 * y) / 255, inner)

    def test_the_same_grid_in_16_and_32_bits_gives_the_same_wall(self):
        for width, scale in ((2, 257), (4, 16843009)):
            with self.subTest(width=width):
                self.write_bytes("grid.df3", density_file(
                    4, 4, 1, width, [VOXELS[i][j] * scale for j in range(4) for i in range(4)]))
                pixel = self.render("Kind=0")
                self.assertGreys(pixel, lambda x, y: VOXELS[math.floor(4 * x)][math.floor(4 * y)] / 255)

    def test_a_function_pattern_wraps_into_the_unit_interval(self):
        # 2x above 1 is reduced to its fraction; -x is wrapped to 1 - x.
        cases = {"1": lambda x, y: (2 * x) % 1, "2": lambda x, y: 1 - x, "5": lambda x, y: (2 * x) % 1}
        for kind, expected in cases.items():
            with self.subTest(kind=kind):
                self.assertGreys(self.render("Kind=" + kind), expected)

    def test_a_pigment_pattern_is_the_brightness_of_its_pigment(self):
        # A red gradient x: the weight of red is 0.297.
        self.assertGreys(self.render("Kind=3"), lambda x, y: 0.297 * x)

    def test_a_medium_reads_its_density_file(self):
        self.write_bytes("grid.df3", grid_file())
        self.render("Kind=4")

    def assertParseError(self, scene, line, text):
        self.write("e.qel", scene)
        r = self.run_qeltrace("+Ie.qel", "+W8", "+H8", "+Oe.png")
        self.assertEqual(r.code, 1, r)
        self.assertIn("\nFile 'e.qel' line %d: Parse Error: %s\n" % (line, text), r.err.replace("\n ", " "), r)
        self.assertNotIn("Uncategorized error", r.err, r)
        self.assertNotIn("Fatal error in renderer", r.err, r)
        self.assertFalse(os.path.exists(self.path("e.png")))

    def test_missing_and_damaged_density_files_are_parse_errors(self):
        files = {
            "short.df3": b"\x00\x02\x00",
            "odd.df3": density_file(2, 2, 2, 1, range(9)),
            "huge.df3": density_file(1024, 1024, 1025, 1, []),
            "empty.df3": b"",
        }
        for name, data in files.items():
            self.write_bytes(name, data)
        cases = [
            ("missing.df3", "Cannot read media density file."),
            ("short.df3", "Error reading density_file"),
            ("empty.df3", "Error reading density_file"),
            ("odd.df3", "Invalid density file size"),
            ("huge.df3", "Density file is too large"),
        ]
        for name, text in cases:
            for place in ("sphere { 0, 1 pigment {\n  density_file df3 \"%s\" } }",
                          "media { density {\n  density_file df3 \"%s\" } }"):
                with self.subTest(name=name, place=place):
                    self.assertParseError("#version 3.7;\n" + place % name + "\n", 3, text)

    def test_interpolate_belongs_to_density_files(self):
        self.assertParseError("#version 3.7;\nsphere { 0, 1 pigment { bozo\n  interpolate 1 } }\n", 3,
                              "Keyword 'interpolate' cannot be used with non-density_file.")

