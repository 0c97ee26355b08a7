"""End-to-end tests of the program: scenes whose values the parser must
refuse fail with the place and text of their error, never with a catch-all
failure, and write no image.
"""

import os

from cli_test import CliCase

HEADER = "#version 3.7;\n#declare Inf = 1e300 * 1e300;\n"

# A matrix whose first two columns are equal: it has no inverse.
SINGULAR = "matrix <1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0>"


class ParseErrors(CliCase):
    def assertParseError(self, body, line, text):
        """Renders HEADER + body, which must fail with text at line."""
        self.write("e.qel", HEADER + body + "\n")
        r = self.run_qeltrace("+Ie.qel", "+W8", "+H8", "+Oe.png")
        self.assertEqual(r.code, 1, r)
        # The console wraps long lines, going on after a newline and a space.
        self.assertIn("\nFile 'e.qel' line %d: Parse Error: %s\n" % (line, text), r.err.replace("\n ", " "),
                      r)
        self.assertNotIn("Uncategorized error", r.err, r)
        self.assertNotIn("Fatal error in renderer", r.err, r)
        self.assertIn("Render failed\n", r.err, r)
        self.assertFalse(os.path.exists(self.path("e.png")))

    def test_a_singular_matrix_is_a_parse_error_wherever_it_stands(self):
        # The matrix stands on line 4, after the header and the statement's
        # first line.
        heads = {
            "object": ("sphere { 0, 1", "}"),
            "pigment": ("sphere { 0, 1 pigment { bozo", "} }"),
            "normal": ("sphere { 0, 1 normal { bumps 0.5", "} }"),
            "texture": ("sphere { 0, 1 texture { pigment { rgb 1 }", "} }"),
            "light": ("light_source { 0, 1", "}"),
            "light group": ("light_group { light_source { 0, 1 }", "}"),
            "fog": ("fog { distance 1 rgb 1", "}"),
            "sky sphere": ("sky_sphere { pigment { rgb 1 }", "}"),
            "media density": ("media { density { bozo", "} }"),
            "camera": ("camera {", "}"),
            "transform": ("#declare T = transform {", "}"),
        }
        for name, (head, tail) in heads.items():
            with self.subTest(name):
                self.assertParseError("%s\n  %s %s" % (head, SINGULAR, tail), 4,
                                      "Singular matrix in MInvers.")

    def test_values_that_are_not_finite_are_refused(self):
        cases = [
            ("sphere { <Inf - Inf, 0, 0>, 1 }", "sphere"),
            ("sphere { 0, Inf }", "sphere"),
            ("box { <-1, -1, -1>, <Inf, 1, 1> }", "box"),
            ("cylinder { 0, y, Inf - Inf }", "cylinder"),
            ("cone { 0, 1, <0, Inf, 0>, 0.5 }", "cone"),
            ("plane { y, Inf }", "plane"),
            ("disc { <0, Inf, 0>, y, 1 }", "disc"),
            ("disc { 0, y, 2, Inf }", "disc"),
            ("torus { Inf, 1 }", "torus"),
            ("polygon { 3, <0, 0, 0>, <1, 0, 0>, <Inf, 1, 0> }", "polygon"),
            ("triangle { <0, 0, 0>, <1, 0, 0>, <0, Inf - Inf, 0> }", "triangle"),
            ("smooth_triangle { 0, z, x, <0, 0, Inf>, y, z }", "smooth_triangle"),
            ("quadric { <1, 1, 1>, 0, 0, -Inf }", "quadric"),
            ("cubic { <1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Inf> }", "poly"),
            ("polynomial { 2, xyz(2, 0, 0): Inf }", "polynom"),
            ("light_source { <0, Inf, 0>, 1 }", "light_source"),
            ("sphere { 0, 1 translate <Inf, 0, 0> }", "translate"),
            ("sphere { 0, 1 rotate <0, Inf, 0> }", "rotate"),
            ("sphere { 0, 1 scale Inf }", "scale"),
            ("sphere { 0, 1 scale 1e-320 }", "scale"),
            ("sphere { 0, 1 matrix <1, 0, 0, 0, 1, 0, 0, 0, 1, Inf, 0, 0> }", "matrix"),
            # Items finite on their own whose product is not.
            ("sphere { 0, 1 transform { scale 1e200 scale 1e200 } }", "transform"),
            ("sphere { 0, 1 pigment { bozo translate <0, 0, Inf> } }", "translate"),
            ("camera { location -z look_at 0 rotate <Inf, 0, 0> }", "rotate"),
            ("light_source { 0, 1 scale <1, Inf, 1> }", "scale"),
        ]
        for scene, what in cases:
            with self.subTest(scene):
                self.assertParseError(scene, 3, "Illegal value in %s: not a finite number." % what)
