"""End-to-end tests of the program: text objects show their glyphs where the
font's metrics put them, in font files and in the built-in fonts, alone, in
CSG and under a texture; bad text statements and damaged fonts fail the
parse with a clear error.

tests/scenes/text_rects.qel lays "ABHA" out in tests/scenes/text_rects.ttf,
whose glyphs are rectangles, and views it with an orthographic camera along
+z, so that each pixel shows what lies on its line through the xy plane.
tests/scenes/text_fonts.qel shows one character of a built-in font the same
way.
"""

import os

from cli_test import CliCase, SCENES

FIXTURE_FONTS = os.path.join(SCENES, "..", "backend", "shape", "truetype")
RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)
# Pixels whose centre lies closer than this to an edge are left out.
EDGE = 0.012

# The glyph rectangles (x0, y0, x1, y1) of "ABHA" in text_rects.ttf, worked
# out by hand from fontTools' reading (tests/backend/shape/text/rects.inc):
# 1000 units per em; A: box 50..450 x 0..700, advance 500, bearing 50;
# B: box 100..300 x 200..500, advance 400, bearing 60; H: box 0..500 x
# 100..800, advance 600, bearing 0; A then B kerned by -80. The first glyph's
# left edge is at x = 0; each later one's origin at (bearing + kern - xMin)
# / 1000 past the pen, which advances by (advance + kern) / 1000, the first
# time by advance - bearing, and then by the offset.
PLAIN = [(0.0, 0.0, 0.4, 0.7), (0.43, 0.2, 0.63, 0.5), (0.77, 0.1, 1.27, 0.8), (1.42, 0.0, 1.82, 0.7)]
# With the offset <0.1, 0.05, 0>: each character one more step along it.
OFFSET = [(0.0, 0.0, 0.4, 0.7), (0.53, 0.25, 0.73, 0.55), (0.97, 0.2, 1.47, 0.9), (1.72, 0.15, 2.12, 0.85)]
# The box of Form 2, cut out of every glyph.
CUT = (0.2, 0.3, 1.6, 0.4)


def inside(rect, x, y):
    x0, y0, x1, y1 = rect
    return x0 < x < x1 and y0 < y < y1


def near_edge(rect, x, y):
    x0, y0, x1, y1 = rect
    return ((abs(x - x0) < EDGE or abs(x - x1) < EDGE) and y0 - EDGE < y < y1 + EDGE) or \
        ((abs(y - y0) < EDGE or abs(y - y1) < EDGE) and x0 - EDGE < x < x1 + EDGE)


class Text(CliCase):
    WIDTH, HEIGHT = 96, 48

    def view_point(self, i, j):
        """The point of the xy plane that pixel (i, j) of text_rects.qel
        shows: the view spans x -0.1 to 2.3 and y -0.2 to 1.0."""
        return -0.1 + (i + 0.5) * 2.4 / self.WIDTH, 1.0 - (j + 0.5) * 1.2 / self.HEIGHT

    def render_rects(self, form):
        pixel, r = self.render_ppm(os.path.join(SCENES, "text_rects.qel"), self.WIDTH, self.HEIGHT, "-A",
                                   "+L" + SCENES, "Declare=Form=%d" % form, out="rects%d.ppm" % form)
        return pixel

    def assertShows(self, pixel, rects, colour_at, cut=None):
        counts = {}
        for j in range(self.HEIGHT):
            for i in range(self.WIDTH):
                x, y = self.view_point(i, j)
                edges = rects + ([cut] if cut else [])
                if any(near_edge(rect, x, y) for rect in edges):
                    continue
                solid = any(inside(rect, x, y) for rect in rects) and not (cut and inside(cut, x, y))
                expected = colour_at(x) if solid else BLUE
                counts[expected] = counts.get(expected, 0) + 1
                self.assertEqual(pixel(i, j), expected, "pixel %d, %d at (%.3f, %.3f)" % (i, j, x, y))
        return counts

    def test_glyphs_sit_where_advances_bearings_kerning_and_the_offset_put_them(self):
        for form, rects in ((0, PLAIN), (1, OFFSET)):
            with self.subTest(form=form):
                counts = self.assertShows(self.render_rects(form), rects, lambda x: RED)
                self.assertGreater(counts[RED], 500, counts)

    def test_text_in_a_difference_and_under_a_texture(self):
        with self.subTest("difference"):
            counts = self.assertShows(self.render_rects(2), PLAIN, lambda x: RED, cut=CUT)
            self.assertGreater(counts[RED], 500, counts)
        with self.subTest("texture"):
            # The gradient steps at every half unit of x: those pixels are
            # left out too.
            pixel = self.render_rects(3)
            colour = lambda x: RED if (x % 1.0) < 0.5 else GREEN
            steps = [(s, -1.0, s, 2.0) for s in (0.5, 1.0, 1.5)]
            counts = {}
            for j in range(self.HEIGHT):
                for i in range(self.WIDTH):
                    x, y = self.view_point(i, j)
                    if any(near_edge(rect, x, y) for rect in PLAIN + steps):
                        continue
                    expected = colour(x) if any(inside(rect, x, y) for rect in PLAIN) else BLUE
                    counts[expected] = counts.get(expected, 0) + 1
                    self.assertEqual(pixel(i, j), expected, "pixel %d, %d" % (i, j))
            self.assertGreater(counts[RED], 200, counts)
            self.assertGreater(counts[GREEN], 200, counts)

    def test_each_built_in_font_renders_its_glyph_in_its_box(self):
        # fontTools' reading of the built-in fonts: units per em and the
        # glyph's box. The logo font maps "C" (a square); the text fonts'
        # "H" has a gap between its stems above the crossbar.
        cases = (
            (0, "C", 512, (96, 32, 416, 352), True),
            (1, "H", 1000, (55, 0, 817, 729), False),
            (2, "H", 1000, (98, 0, 654, 729), False),
            (3, "H", 2048, (137, 0, 1096, 1493), False),
        )
        width, height = 48, 36
        for font, char, units, (x0, y0, x1, y1), square in cases:
            with self.subTest(font=font):
                pixel, r = self.render_ppm(os.path.join(SCENES, "text_fonts.qel"), width, height, "-A",
                                           "Declare=Font=%d" % font, 'Declare=Char="%s"' % char,
                                           out="font%d.ppm" % font)
                # The glyph's left edge is at x = 0.
                box = (0.0, y0 / units, (x1 - x0) / units, y1 / units)
                red = 0
                for j in range(height):
                    for i in range(width):
                        x, y = -0.1 + (i + 0.5) * 1.2 / width, 0.85 - (j + 0.5) * 0.9 / height
                        if near_edge(box, x, y):
                            continue
                        if not inside(box, x, y):
                            self.assertEqual(pixel(i, j), BLUE, "pixel %d, %d" % (i, j))
                        elif square:
                            self.assertEqual(pixel(i, j), RED, "pixel %d, %d" % (i, j))
                        red += pixel(i, j) == RED
                self.assertGreater(red, 60)
                if not square:
                    # Midway between the stems, near the top.
                    i = int((box[2] / 2 + 0.1) * width / 1.2)
                    j = int((0.85 - 0.9 * box[3]) * height / 0.9)
                    self.assertEqual(pixel(i, j), BLUE)

    def test_bad_text_statements_and_damaged_fonts_fail_the_parse(self):
        cases = (
            ('text { }', "Expected 'ttf or internal', } found instead"),
            ('text { internal 4 "A" 1, 0 }', "Built-in font number must be 0 (logo font), 1, 2 or 3."),
            ('text { internal -1 "A" 1, 0 }', "Built-in font number must be 0 (logo font), 1, 2 or 3."),
            ('text { ttf "missing.ttf" "A" 1, 0 }', "Cannot open font file."),
            ('text { ttf "bad-magic.ttf" "A" 1, 0 }', "Cannot read TrueType font."),
            ('text { ttf "truncated-directory.ttf" "A" 1, 0 }', "Cannot read TrueType font file table tag"),
            ('text { ttf "bad-cmap-index.ttf" "Z" 1, 0 }', "Cannot read TrueType font."),
            ('text { ttf "hmetrics-above-glyphs.ttf" "A" 1, 0 }', "Cannot read TrueType font."),
        )
        for body, message in cases:
            with self.subTest(body):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n\n%s\n" % body)
                r = self.run_qeltrace("+Ibad.qel", "+L" + FIXTURE_FONTS, "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: Parse Error:", r.err, r)
                self.assertIn(message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))
