"""End-to-end tests of anti-aliasing and focal blur: the scenes under
tests/scenes/aa_*.qel and focal_*.qel rendered small by the program, with the
render statistics' sample counts and chosen pixels.

aa_edge.qel puts a white wall's edge three tenths into column 8 of a 16 x 16
image (columns 0 to 7 black, 9 to 15 white). With one block of 16 x 16 and no
jitter the counts follow from the geometry; a pixel's first trace counts as
a pixel, every further sample (a supersample) as a sample:
- method 1 traces the 256 pixels and the 32 of the ring above and left of
  the block (288 pixels), then supersamples columns 7, 8 and 9 of every row
  with depth^2 samples each (column 9 because it differs from the grey that
  column 8 turns into; at depth 1 column 8 stays white and 9 is left alone);
- method 2 traces the 17 x 17 pixel corners, and only column 8, whose
  corners straddle the edge, takes more: 5 at depth 2, 14 at depth 3;
- method 3 takes one sample per pixel where a pixel agrees with its
  neighbours and more along the edge.
"""

import os
import re

from PIL import Image

from cli_test import CliCase

SCENES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes")


class Antialias(CliCase):
    def render(self, name, width, height, *options):
        """The run and the RGBA pixels of the scene rendered to PNG."""
        with open(os.path.join(SCENES, name)) as f:
            self.write(name, f.read())
        out = name.replace(".qel", ".png")
        r = self.run_qeltrace("+I" + name, "+W%d" % width, "+H%d" % height, "-D", "+FN", "+UA", "+BS16",
                              "+O" + out, *options)
        self.assertSuccess(r)
        self.assertNotIn("Error", r.err, r)
        with Image.open(self.path(out)) as image:
            self.assertEqual(image.size, (width, height))
            pixels = image.convert("RGBA").load()
        return r, pixels

    def statistics(self, r):
        """Pixels, samples and samples per pixel of the render statistics."""
        m = re.search(r"Pixels:\s+(\d+)\s+Samples:\s+(\d+)\s+Smpls/Pxl: (\S+)", r.err)
        self.assertIsNotNone(m, r)
        return int(m.group(1)), int(m.group(2)), m.group(3)

    def assertEdge(self, pixels, grey):
        """Every row: black left of column 8, white right of it; column 8
        grey (strictly between) or as given."""
        for y in range(16):
            self.assertEqual(pixels[7, y], (0, 0, 0, 255), "row %d" % y)
            self.assertEqual(pixels[9, y], (255, 255, 255, 255), "row %d" % y)
            if grey:
                self.assertTrue(0 < pixels[8, y][0] < 255, "row %d: %r" % (y, pixels[8, y]))
            else:
                self.assertEqual(pixels[8, y], (255, 255, 255, 255), "row %d" % y)

    def test_without_antialiasing_no_pixel_takes_a_supersample(self):
        r, pixels = self.render("aa_edge.qel", 16, 16, "-A")
        self.assertEqual(self.statistics(r), (256, 0, "0.00"))
        self.assertEdge(pixels, grey=False)

    def test_each_method_and_depth_takes_its_sample_counts(self):
        cases = [
            (("+AM1", "+R1"), (288, 2 * 16, "0.11"), False),
            (("+AM1", "+R2"), (288, 3 * 16 * 4, "0.67"), True),
            (("+AM1", "+R3"), (288, 3 * 16 * 9, "1.50"), True),
            (("+AM2", "+R1"), (289, 0, "0.00"), True),
            (("+AM2", "+R2"), (289, 16 * 5, "0.28"), True),
            (("+AM2", "+R3"), (289, 16 * 14, "0.78"), True),
        ]
        for options, counts, grey in cases:
            with self.subTest(options=options):
                r, pixels = self.render("aa_edge.qel", 16, 16, "+A0.3", "-J", *options)
                self.assertIn("Antialiasing.........On  (Method %s, Threshold 0.300, Depth %s, Jitter Off"
                              % (options[0][3], options[1][2]), r.err)
                self.assertEqual(self.statistics(r), counts)
                self.assertEdge(pixels, grey)

    def test_threshold_zero_supersamples_every_pixel(self):
        r, _ = self.render("aa_edge.qel", 16, 16, "+A0.0", "+AM1", "+R3", "-J")
        self.assertEqual(self.statistics(r), (288, 256 * 9, "8.00"))

    def test_ini_options_reach_the_trace_as_the_switches_do(self):
        r, pixels = self.render("aa_edge.qel", 16, 16, "Antialias=on", "Antialias_Threshold=0.3",
                                "Sampling_Method=2", "Antialias_Depth=3", "Jitter=off")
        self.assertEqual(self.statistics(r), (289, 16 * 14, "0.78"))
        self.assertEdge(pixels, grey=True)

    def test_stochastic_sampling_adds_samples_only_where_pixels_disagree(self):
        r, pixels = self.render("aa_edge.qel", 16, 16, "+A0.1", "+AM3", "+R2", "+WT1")
        count, samples, _ = self.statistics(r)
        self.assertEqual(count, 256)
        # Supersamples along the edge, never more than 15 (4^depth less the
        # first) anywhere.
        self.assertGreater(samples, 0)
        self.assertLess(samples, 3 * 16 * 15)
        for y in range(16):
            self.assertEqual(pixels[2, y], (0, 0, 0, 255), "row %d" % y)
            self.assertEqual(pixels[13, y], (255, 255, 255, 255), "row %d" % y)

    def test_focal_blur_keeps_the_focal_plane_sharp_and_spreads_by_the_aperture(self):
        def grey_columns(pixels, row):
            return [x for x in range(32) if 0 < pixels[x, row][0] < 255]

        spreads = []
        for aperture in (4, 8):
            with self.subTest(aperture=aperture):
                _, pixels = self.render("focal_plane.qel", 32, 8, "-A", "Declare=Aperture=%d" % aperture)
                # The near edge: only the column it crosses is grey.
                self.assertEqual(grey_columns(pixels, 1), [16])
                self.assertEqual(pixels[15, 1], (0, 0, 0, 255))
                self.assertEqual(pixels[17, 1], (255, 255, 255, 255))
                # The far edge: a grey band around it, within 0.3 x aperture
                # pixels of the edge at 16.25.
                far = grey_columns(pixels, 6)
                reach = 0.3 * aperture + 0.6
                self.assertTrue(far and min(far) + 1 > 16.25 - reach and max(far) < 16.25 + reach, far)
                spreads.append(len(far))
        self.assertGreater(spreads[0], 1)
        self.assertGreater(spreads[1], spreads[0])

    def test_lens_rays_outside_a_fisheye_picture_are_transparent(self):
        def rim(pixels):
            return [(x, y) for y in range(16) for x in range(16) if 0 < pixels[x, y][3] < 255]

        _, sharp = self.render("focal_fisheye.qel", 16, 16, "-A", "Declare=Aperture=0")
        _, blurred = self.render("focal_fisheye.qel", 16, 16, "-A")
        for pixels in (sharp, blurred):
            self.assertEqual(pixels[0, 0], (0, 0, 0, 0))
            self.assertEqual(pixels[15, 15], (0, 0, 0, 0))
            self.assertEqual(pixels[8, 8], (255, 255, 255, 255))
        # One ray a pixel is either inside or outside; the lens rays of a
        # pixel the circle crosses are partly outside: that part is clear.
        self.assertEqual(rim(sharp), [])
        crossed = rim(blurred)
        self.assertTrue(crossed)
        for x, y in crossed:
            distance = (((x + 0.5) / 8 - 1) ** 2 + ((y + 0.5) / 8 - 1) ** 2) ** 0.5
            self.assertLess(abs(distance - 1), 0.2, (x, y))

    def test_a_lens_with_too_many_samples_is_refused_without_an_image(self):
        self.write("many.qel", "#version 3.7;\n"
                   "camera { direction z up y right x aperture 0.5 blur_samples 20000 focal_point <0, 0, 5> }\n"
                   "sphere { 0, 10 pigment { color rgb 1 } }\n")
        r = self.run_qeltrace("+Imany.qel", "+W8", "+H8", "-D", "+FN", "+Omany.png")
        self.assertNotEqual(r.code, 0, r)
        self.assertIn("Too many focal blur samples.", r.err)
        self.assertFalse(os.path.exists(self.path("many.png")))
