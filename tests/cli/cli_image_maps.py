"""End-to-end tests of the program: images on a plane through image maps,
palette filter and transmit, bump maps, material maps, image patterns and
function images, and the parse errors of image statements.

The scene tests/scenes/image_maps.qel puts one image pixel on each rendered
pixel (an orthographic camera over the plane z = 0, image row 0 at the top)
under a flat finish (ambient 1, diffuse 0), so that a rendered pixel is the
image's pixel as Pillow reads it, or a value computed from it here. The
output is written with File_Gamma=1.0 and the images are read with gamma 1.0,
so no transfer curve stands between the two.
"""

import math
import unittest

from PIL import Image

from cli_test import CliCase

SCENE = "image_maps.qel"
W, H = 8, 6
BACKGROUND = (0.2, 0.4, 0.6)


def byte(v):
    return max(0, min(255, int(math.floor(v * 255 + 0.5))))


class ImageMaps(CliCase):
    def render(self, case, *options, width=W, height=H):
        self.copy_scenes(SCENE)
        pixel, r = self.render_ppm(SCENE, width, height, "-A", "-D", "File_Gamma=1.0",
                                   "Declare=Case=%d" % case, "Declare=W=%d" % width, "Declare=H=%d" % height,
                                   *options, out="case%d.ppm" % case)
        return [[pixel(i, j) for i in range(width)] for j in range(height)]

    def save(self, name, image, **options):
        image.save(self.path(name), **options)
        return Image.open(self.path(name))

    def assertPixels(self, got, expected, tolerance=0):
        for j, row in enumerate(expected):
            for i, want in enumerate(row):
                for k in range(3):
                    self.assertLessEqual(abs(got[j][i][k] - want[k]), tolerance,
                                         "pixel %d, %d: %r, expected %r" % (i, j, got[j][i], want))

    def palette_image(self, name):
        """A 4-colour palette GIF whose pixel (i, j) holds index (i + j) % 4;
        the image as Pillow reads it back."""
        im = Image.new("P", (W, H))
        im.putpalette([200, 40, 10, 20, 220, 60, 90, 30, 240, 250, 250, 120] + [0] * (3 * 252))
        for j in range(H):
            for i in range(W):
                im.putpixel((i, j), (i + j) % 4)
        return self.save(name, im, optimize=False)

    def test_an_image_map_shows_the_source_pixels(self):
        im = Image.new("RGB", (W, H))
        for j in range(H):
            for i in range(W):
                im.putpixel((i, j), (30 * i + 5, 40 * j + 3, (17 * i * j + 50) % 256))
        source = self.save("map.png", im).convert("RGB")
        got = self.render(0)
        self.assertPixels(got, [[source.getpixel((i, j)) for i in range(W)] for j in range(H)])

    def test_palette_transmit_for_one_entry_and_for_all(self):
        source = self.palette_image("pal.gif")
        palette = source.getpalette()

        def colour(i, j):
            n = source.getpixel((i, j))
            return [c / 255.0 for c in palette[3 * n:3 * n + 3]], n

        # Entry 1 transmits half of the background.
        got = self.render(1)
        expected = []
        for j in range(H):
            row = []
            for i in range(W):
                c, n = colour(i, j)
                t = 0.5 if n == 1 else 0.0
                row.append(tuple(byte((1 - t) * c[k] + t * BACKGROUND[k]) for k in range(3)))
            expected.append(row)
        self.assertPixels(got, expected, tolerance=1)

        # Every entry transmits 0.25; entry 3 also filters 0.5 of its colour.
        got = self.render(2)
        expected = []
        for j in range(H):
            row = []
            for i in range(W):
                c, n = colour(i, j)
                f, t = (0.5 if n == 3 else 0.0), 0.25
                row.append(tuple(byte((1 - f - t) * c[k] + (f * c[k] + t) * BACKGROUND[k]) for k in range(3)))
            expected.append(row)
        self.assertPixels(got, expected, tolerance=1)

    def bump_render(self, heights, bump):
        """Renders the bump map of a W x W grey image whose column i holds
        heights[i] (0 to 255) and returns the rendered rows with the
        expected brightness of each column.

        The lookup takes the heights h0 of the pixel, h1 of its left and h2
        of its right neighbour (wrapping around); with a = (h0 - h1) s and
        b = (h2 - h1) s the normal of the plane (facing -z, frame x and y)
        becomes (-b, 2a - b... ) as below, and a light straight from the
        camera's side gives the cosine to -z."""
        im = Image.new("L", (W, W))
        for j in range(W):
            for i in range(W):
                im.putpixel((i, j), heights[i])
        source = self.save("height.png", im)
        h = [source.getpixel((i, 0)) / 255.0 for i in range(W)]
        expected = []
        for i in range(W):
            h0, h1, h2 = h[i], h[(i - 1) % W], h[(i + 1) % W]
            a, b = (h0 - h1) * bump, (h2 - h1) * bump
            # (-b) along x, 2 along the normal, -(2a - b) along y.
            normal = (-b, -(2 * a - b), -2.0)
            expected.append(byte(2.0 / math.sqrt(sum(c * c for c in normal))))
        return self.render(3, "Declare=Bump=%r" % bump, width=W, height=W), expected

    def test_bump_maps_tilt_the_normal_by_the_slope(self):
        # A ramp: 10 levels per pixel at bump size 25.5 tilts by 45 degrees.
        ramp = [20 + 10 * i for i in range(W)]
        got, expected = self.bump_render(ramp, 25.5)
        self.assertEqual(expected[1:W - 1], [180] * (W - 2))
        self.assertPixels(got, [[(e, e, e) for e in expected]] * W)
        # A step: flat on either side, tilted on the columns beside it and
        # where the image wraps.
        step = [0] * (W // 2) + [255] * (W // 2)
        got, expected = self.bump_render(step, 1.0)
        self.assertEqual(expected[1], 255)
        self.assertEqual(expected[W // 2], byte(2 / math.sqrt(6)))
        self.assertPixels(got, [[(e, e, e) for e in expected]] * W)

    def test_material_maps_choose_by_index_and_by_red(self):
        textures = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
        # By palette index: 0, 1 and 2 choose their texture, 3 the last one.
        source = self.palette_image("mat.gif")
        got = self.render(4)
        self.assertPixels(got, [[textures[min(source.getpixel((i, j)), 2)] for i in range(W)] for j in range(H)])

        # By red: the material number is int(red x 255), 2 at most here.
        im = Image.new("RGB", (W, H))
        for j in range(H):
            for i in range(W):
                im.putpixel((i, j), ((i + j) % 3, 200, 100))
        source = self.save("mat.png", im).convert("RGB")
        got = self.render(5)
        self.assertPixels(got, [[textures[source.getpixel((i, j))[0]] for i in range(W)] for j in range(H)])

    def test_an_image_pattern_feeds_a_colour_map(self):
        im = Image.new("L", (W, H))
        for j in range(H):
            for i in range(W):
                im.putpixel((i, j), (37 * i + 23 * j) % 256)
        source = self.save("pat.png", im)
        got = self.render(6)
        expected = []
        for j in range(H):
            row = []
            for i in range(W):
                v = source.getpixel((i, j)) / 255.0
                row.append((byte(1 - v), 0, byte(v)))
            expected.append(row)
        self.assertPixels(got, expected, tolerance=1)

    def test_function_images_of_float_and_pigment_functions(self):
        # (x + y) / 2 with x = i / (W - 1) and y = j / (H - 1), image row 0 at
        # the top; the image holds 16-bit greys.
        got = self.render(7)
        grey = [[byte((i / (W - 1) + j / (H - 1)) / 2) for i in range(W)] for j in range(H)]
        self.assertPixels(got, [[(g, g, g) for g in row] for row in grey], tolerance=1)

        # A pigment function: gradient x from black to <1, 0.5, 0>.
        got = self.render(8)
        row = []
        for i in range(W):
            v = (i / (W - 1)) / 1.0001
            row.append((byte(v), byte(0.5 * v), 0))
        self.assertPixels(got, [row] * H, tolerance=1)

    def test_image_errors_name_the_file_and_line(self):
        cases = [
            ('image_map { png "missing.png" }', "Cannot find image file."),
            ('image_map { "notes.txt" }', "Could not determine valid image file type from extension."),
            ('image_map { function 1, 3 { x } }', "Function image width and height must be at least 2."),
            ('image_map { function 2, 2 { x } map_type 3 }', "Invalid map_type value."),
        ]
        for spec, text in cases:
            with self.subTest(spec=spec):
                self.write("e.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n"
                           "plane { -z, 0\n  pigment { %s } }\n" % spec)
                r = self.run_qeltrace("+Ie.qel", "+W8", "+H8", "+Oe.png")
                self.assertEqual(r.code, 1, r)
                self.assertIn("\nFile 'e.qel' line 4: Parse Error: %s\n" % text, r.err.replace("\n ", " "), r)
                self.assertIn("Render failed\n", r.err, r)
