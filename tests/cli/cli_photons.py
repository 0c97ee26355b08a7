"""End-to-end tests of the program: photon map files.

A photon map file holds a 32-bit count of surface photons and their 20-byte
records, then the same for media photons. A file that cannot be read whole
fails the render; one that cannot be saved only warns.
"""

import struct

from cli_test import CliCase

WIDTH, HEIGHT = 8, 6
RECORD = b"\0" * 12 + bytes([128, 128, 128, 129, 0, 0, 0, 0])


def counted(n, records):
    return struct.pack("<i", n) + RECORD * records


class Photons(CliCase):
    def run_scene(self, name):
        return self.run_qeltrace("+I" + name, "+W%d" % WIDTH, "+H%d" % HEIGHT, "+FP", "-A",
                                 "+O" + name.replace(".qel", ".ppm"))

    def test_a_file_that_cannot_be_read_whole_fails_the_render(self):
        self.copy_scenes("broken_photon_file.qel")
        cases = [
            ("missing", None),
            ("empty", b""),
            ("three bytes", b"\1\0\0"),
            ("negative count", counted(-1, 1)),
            ("surface count beyond the data", counted(2, 1) + counted(0, 0)),
            ("media count beyond the data", counted(1, 1) + counted(3, 2)),
        ]
        for name, data in cases:
            with self.subTest(file=name):
                if data is not None:
                    with open(self.path("photons.ph"), "wb") as f:
                        f.write(data)
                r = self.run_scene("broken_photon_file.qel")
                self.assertEqual(r.code, 1, r)
                self.assertIn("Photon Error: Could not load photon map (photons.ph)", r.err, r)
                self.assertIn("Render failed", r.err, r)
                with self.assertRaises(FileNotFoundError):
                    self.read("broken_photon_file.ppm")

    def test_a_sound_file_loads_and_the_render_goes_on(self):
        self.copy_scenes("broken_photon_file.qel")
        cases = [
            ("surface photons only", counted(2, 2)),
            ("both maps", counted(1, 1) + counted(1, 1)),
        ]
        for name, data in cases:
            with self.subTest(file=name):
                with open(self.path("photons.ph"), "wb") as f:
                    f.write(data)
                pixel, r = self.render_ppm("broken_photon_file.qel", WIDTH, HEIGHT, "-A")
                self.assertIn("Starting the load of photon file photons.ph", r.err, r)
                self.assertNotIn("Could not load photon map", r.err, r)
                # The flat white wall, whatever the photons.
                self.assertEqual(pixel(WIDTH // 2, HEIGHT // 2), (255, 255, 255))

    def test_saving_no_photons_warns_and_the_render_goes_on(self):
        # A scene without photon targets stores no photon.
        self.copy_scenes("photons_save.qel")
        pixel, r = self.render_ppm("photons_save.qel", WIDTH, HEIGHT, "-A")
        self.assertIn("Photon Warning: Could not save photon map - no photons!", r.err, r)
        self.assertEqual(pixel(0, 0), (255, 255, 255))
        with self.assertRaises(FileNotFoundError):
            self.read("photons.ph")
