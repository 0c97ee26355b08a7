"""End-to-end tests of the program: global settings and #default, rendered
small, at chosen pixels.

Each scene is a wall at z = 5.5 filling the default camera's view. Without
lights the wall shows its finish's ambient term: the pigment times the
ambient factor times the scene's ambient light, in the working gamma, which
the PPM file stores sRGB-encoded.
"""

from cli_test import CliCase

WIDTH, HEIGHT = 32, 24


def srgb_byte(linear):
    """The 8-bit sRGB encoding of a linear value in [0, 1]."""
    if linear <= 0.0031308:
        encoded = 12.92 * linear
    else:
        encoded = 1.055 * linear ** (1 / 2.4) - 0.055
    return round(255 * encoded)


def wall(settings, texture, prefix=""):
    return ("#version 3.7;\n"
            "%s\n"
            "global_settings { %s }\n"
            "plane { z, 5.5 %s }\n" % (prefix, settings, texture))


class Settings(CliCase):
    def render(self, text):
        """The middle pixel of the scene rendered to PPM, and the run."""
        self.write("s.qel", text)
        pixel, r = self.render_ppm("s.qel", WIDTH, HEIGHT, "-A")
        return pixel(WIDTH // 2, HEIGHT // 2), r

    def assertNearColour(self, got, want):
        for g, e in zip(got, want):
            self.assertLessEqual(abs(g - e), 1, "%s, expected %s" % (got, want))

    def test_ambient_light_tints_an_ambient_lit_wall(self):
        flat = "pigment { rgb 0.5 } finish { ambient 1 diffuse 0 }"
        cases = [
            ("", (0.5, 0.5, 0.5)),
            ("ambient_light rgb <0.5, 0.25, 1>", (0.25, 0.125, 0.5)),
            ("ambient_light 0", (0, 0, 0)),
        ]
        for light, linear in cases:
            with self.subTest(light=light):
                pixel, _ = self.render(wall("assumed_gamma 1.0 " + light, flat))
                self.assertNearColour(pixel, [srgb_byte(v) for v in linear])

    def test_assumed_gamma_decides_how_mid_grey_is_stored(self):
        flat = "pigment { rgb 0.5 } finish { ambient 1 diffuse 0 }"
        cases = [
            # A linear working space: 0.5 is half the light.
            ("assumed_gamma 1.0", srgb_byte(0.5)),
            # A 2.2 working space: 0.5 is 0.5^2.2 of the light, close to
            # sRGB's own mid-grey.
            ("assumed_gamma 2.2", srgb_byte(0.5 ** 2.2)),
            ("assumed_gamma srgb", 128),
        ]
        for gamma, byte in cases:
            with self.subTest(gamma=gamma):
                pixel, r = self.render(wall(gamma, flat))
                self.assertNearColour(pixel, (byte, byte, byte))
                self.assertNotIn("assumed_gamma not specified", r.err, r)

    def test_default_texture_reaches_untextured_objects(self):
        cases = [
            # The default finish alone: the object's own pigment as it is.
            ("#default { finish { ambient 1 diffuse 0 } }", "pigment { rgb <1, 0, 0> }", (255, 0, 0)),
            # The default pigment as well, for an object without texture.
            ("#default { pigment { rgb <0, 0, 1> } finish { ambient 1 diffuse 0 } }", "", (0, 0, 255)),
            ("default { texture { pigment { rgb <0, 1, 0> } finish { ambient 1 diffuse 0 } } }", "",
             (0, 255, 0)),
            # Without it the default ambient of 0.1 darkens the wall.
            ("", "pigment { rgb <1, 0, 0> }", (srgb_byte(0.1), 0, 0)),
        ]
        for default, texture, colour in cases:
            with self.subTest(default=default):
                pixel, _ = self.render(wall("assumed_gamma 1.0", texture, default))
                self.assertNearColour(pixel, colour)

    def test_refused_settings_end_the_parse_with_their_message(self):
        cases = [
            ("mm_per_unit 0", "Parse Error: mm_per_unit must be a positive number."),
            ("photons { spacing 0 }", "Parse Error: Photon spacing must be a positive number."),
            ("photons { count 10 save_file \"/qel-refused/p.ph\" }",
             "Parse Error: IO Restrictions prohibit write access to '/qel-refused/p.ph'"),
            ("radiosity { count 100, 50 }",
             "Parse Error: Radiosity count can not be more than direction pool size (count 2nd value)."),
        ]
        for setting, message in cases:
            with self.subTest(setting=setting):
                self.write("bad.qel", wall("assumed_gamma 1.0 " + setting, "pigment { rgb 1 }"))
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H6", "+FP", "-A", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                # The console wraps long messages onto indented lines.
                self.assertIn("File 'bad.qel' line 3: " + message, r.err.replace("\n ", " "), r)
                self.assertIn("Render failed", r.err, r)
                with self.assertRaises(FileNotFoundError):
                    self.read("bad.ppm")

    def test_photon_files_inside_the_working_folder_are_allowed(self):
        pixel, r = self.render(wall("assumed_gamma 1.0 photons { count 10 save_file \"sub/p.ph\" }",
                                    "pigment { rgb 1 } finish { ambient 1 diffuse 0 }"))
        self.assertNotIn("IO Restrictions", r.err, r)
        self.assertEqual(pixel, (255, 255, 255))
