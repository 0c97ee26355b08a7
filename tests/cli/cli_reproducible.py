"""End-to-end tests of images that must not depend on how they were made:
the thread count and repeated runs (random streams are seeded per block),
the bounding method and the order of the objects in the file (the interiors
the camera starts in), the photon maps, which every light and target pair
fills alike whatever thread shoots it, radiosity in high-reproducibility
mode, and the fade of light inside glass, which follows one rule wherever
the power is 0 or below. The scenes are tests/scenes/refraction_inside.qel,
fade_glass.qel, repro_area.qel, repro_photons.qel and repro_radiosity.qel;
they set assumed_gamma 1.0, so the PPM files hold sRGB-encoded values.
"""

import math
import struct

from cli_test import CliCase, srgb


# Without a threshold of 0 a scene of two objects is never bounded.
BOUNDING = {
    "none": ("-MB",),
    "bounding boxes": ("+MB0", "+BM1"),
    "BSP tree": ("+MB0", "+BM2"),
}


class Reproducible(CliCase):
    def render(self, name, width, height, *options):
        """The pixels of the scene rendered to PPM, as a list of rows of
        (r, g, b)."""
        self.copy_scenes(name)
        pixel, _ = self.render_ppm(name, width, height, "-D", *options)
        return [[pixel(i, j) for i in range(width)] for j in range(height)]

    def assertSameImage(self, a, b, what):
        differing = [(i, j) for j, row in enumerate(a) for i, p in enumerate(row) if p != b[j][i]]
        self.assertEqual(differing, [], "%s: %d pixels differ" % (what, len(differing)))

    # -----------------------------------------------------------------------
    # The interiors the camera starts in

    def test_leaving_glass_around_the_camera_bends_by_snells_law_for_every_bounding_and_order(self):
        # Row 1 of a 32 x 3 image looks along (x0, 0, 1), x0 = (i + 0.5) / 32
        # - 0.5. At z = 10 the ray has reached x = 10 x0 and leaves the glass:
        # sin t = 1.5 sin a, and it meets the wall at 10 x0 + 10 tan t. A
        # straight ray would meet it at 20 x0.
        width = 32

        def wall_x(i, bent):
            x0 = (i + 0.5) / width - 0.5
            if not bent:
                return 20 * x0
            a = math.atan(abs(x0))
            t = math.asin(1.5 * math.sin(a))
            return 10 * x0 + math.copysign(10 * math.tan(t), x0)

        # Columns whose straight and bent points lie well inside a unit, so
        # that the two greys tell them apart.
        columns = [i for i in range(width)
                   if 0.03 < wall_x(i, True) % 1 < 0.97 and abs(wall_x(i, True) - wall_x(i, False)) > 0.3]
        self.assertGreater(len(columns), 20)
        # The ray, 20 degrees off the axis: bent it meets the wall at
        # 9.617, straight at 7.279.
        t = math.asin(1.5 * math.sin(math.radians(20)))
        self.assertAlmostEqual(10 * math.tan(math.radians(20)) + 10 * math.tan(t), 9.617, places=2)

        for bounding, switches in BOUNDING.items():
            for first in (0, 1):
                with self.subTest(bounding=bounding, plane_first=first):
                    row = self.render("refraction_inside.qel", width, 3, "-A", "+WT1",
                                      "Declare=PlaneFirst=%d" % first, *switches)[1]
                    for i in columns:
                        v = srgb(wall_x(i, True) % 1)
                        self.assertLessEqual(max(abs(c - v) for c in row[i]), 1,
                                             "column %d: %s, expected %d (x = %.3f, straight %.3f)"
                                             % (i, row[i], v, wall_x(i, True), wall_x(i, False)))

    # -----------------------------------------------------------------------
    # Thread count and repeated runs

    def test_a_jittered_area_light_gives_the_same_image_on_any_thread_count(self):
        options = ("-A", "+BS8")
        one = self.render("repro_area.qel", 48, 36, "+WT1", *options)
        eight = self.render("repro_area.qel", 48, 36, "+WT8", *options)
        again = self.render("repro_area.qel", 48, 36, "+WT8", *options)
        self.assertSameImage(one, eight, "1 and 8 threads")
        self.assertSameImage(eight, again, "two runs on 8 threads")
        # The jitter is there: the penumbra is not a plain step. Some pixel
        # of the floor lies strictly between its darkest and brightest.
        floor = [p[0] for p in one[-1]]
        self.assertGreater(len(set(floor)), 3, floor)

    def test_stochastic_antialiasing_gives_the_same_image_on_any_thread_count(self):
        options = ("+AM3", "+A0.05", "+R2", "+BS8")
        one = self.render("repro_area.qel", 48, 36, "+WT1", *options)
        eight = self.render("repro_area.qel", 48, 36, "+WT8", *options)
        again = self.render("repro_area.qel", 48, 36, "+WT8", *options)
        self.assertSameImage(one, eight, "1 and 8 threads")
        self.assertSameImage(eight, again, "two runs on 8 threads")

    def test_photons_give_the_same_maps_and_image_on_any_thread_count(self):
        # Two lights and three targets make six shooting units, which the
        # threads share out as they come; the glass box holds a medium, so
        # media photons are stored too. Jitter is on.
        runs = [("1 thread", "+WT1"), ("2 threads", "+WT2"), ("8 threads", "+WT8"),
                ("8 threads again", "+WT8")]
        images, files = [], []
        for _, threads in runs:
            images.append(self.render("repro_photons.qel", 32, 24, "-A", threads))
            files.append(self.read("photons.ph"))
        surface, = struct.unpack_from("<i", files[0], 0)
        media, = struct.unpack_from("<i", files[0], 4 + 20 * surface)
        self.assertGreater(surface, 1000)
        self.assertGreater(media, 1000)
        self.assertEqual(len(files[0]), 8 + 20 * (surface + media))
        for (what, _), image, data in zip(runs[1:], images[1:], files[1:]):
            self.assertSameImage(images[0], image, what)
            self.assertTrue(data == files[0], "%s: the photon files differ" % what)

    def test_radiosity_in_high_reproducibility_mode_gives_the_same_image_on_any_thread_count(self):
        # Blocks of 8 pixels make 30 blocks per pass; the hemisphere
        # directions and the sample rays' streams restart with each block.
        options = ("-A", "+HR", "+BS8")
        runs = [("2 threads", "+WT2"), ("8 threads", "+WT8"), ("8 threads again", "+WT8")]
        one = self.render("repro_radiosity.qel", 48, 36, "+WT1", *options)
        for what, threads in runs:
            self.assertSameImage(one, self.render("repro_radiosity.qel", 48, 36, threads, *options), what)

    # -----------------------------------------------------------------------
    # Fading inside glass

    def test_glass_fades_only_for_a_positive_fade_power(self):
        # Columns 2 and 5 of an 8 x 4 image look through the slab of
        # thickness 1 and 3; the fade towards black leaves 1 / (1 + t^P).
        cases = [("2", 1 / (1 + 1 ** 2), 1 / (1 + 3 ** 2)),
                 ("1000", math.exp(-1), math.exp(-3)),
                 ("0", 1.0, 1.0),
                 ("-2", 1.0, 1.0),
                 ("-0.5", 1.0, 1.0)]
        for power, thin, thick in cases:
            with self.subTest(power=power):
                image = self.render("fade_glass.qel", 8, 4, "-A", "+WT1", "Declare=FadePower=%s" % power)
                for i, linear in ((2, thin), (5, thick)):
                    v = srgb(linear)
                    for j in range(4):
                        self.assertLessEqual(max(abs(c - v) for c in image[j][i]), 1,
                                             "column %d row %d: %s, expected %d"
                                             % (i, j, image[j][i], v))
