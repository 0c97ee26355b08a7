"""End-to-end tests of the program: user functions declared in a scene are
compiled and called while it is parsed, and a body the compiler refuses
fails the scene at its place with no image.
"""

import os

from cli_test import CliCase


class Functions(CliCase):
    def test_declared_functions_print_their_values(self):
        self.copy_scenes("functions.qel")
        r = self.run_qeltrace("+Ifunctions.qel", "+W8", "+H8", "+Of.png")
        self.assertSuccess(r)
        self.assertNotIn("Parse Error", r.err, r)
        # The values worked out by hand in the scene's comments.
        self.assertIn("\nPoly -1.000\nRadius 13.000\nFrozen 7.000\nNested 22.000\nPick -0.750\n"
                      "Power 73.000\n", r.err, r)
        self.assertTrue(os.path.exists(self.path("f.png")))

    def test_internal_and_block_functions_print_their_values(self):
        self.copy_scenes("internal_functions.qel")
        r = self.run_qeltrace("+Iinternal_functions.qel", "+W8", "+H8", "+Oi.png")
        self.assertSuccess(r)
        self.assertNotIn("Parse Error", r.err, r)
        # The values worked out by hand in the scene's comments.
        self.assertIn("\nSphere 8.000\nTorus 0.000\nMix 7.250\nPath 2.000,20.000\n"
                      "Tint 0.250,0.500,1.000,0.000,0.000\n", r.err, r)
        self.assertTrue(os.path.exists(self.path("i.png")))

    def test_a_body_the_compiler_refuses_fails_at_its_line_with_no_image(self):
        self.copy_scenes("broken_function.qel")
        r = self.run_qeltrace("+Ibroken_function.qel", "+W8", "+H8", "+Ob.png")
        self.assertEqual(r.code, 1, r)
        self.assertIn("\nFile 'broken_function.qel' line 6: Parse Error: Division by zero.\n", r.err, r)
        self.assertIn("Render failed\n", r.err, r)
        self.assertNotIn("Vantor finished", r.err, r)
        self.assertFalse(os.path.exists(self.path("b.png")))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_malformed_bodies_fail_with_their_text(self):
        cases = (
            ("#declare F = function { x ^ 2 }", "Expected 'operator', ^ found instead"),
            ("#declare F = function(a) { a + -  -a }", "Expected 'operand', - found instead"),
            ("#declare F = function { internal(79) }", "Function 'internal(79)' does not exist."),
            ("#declare F = function { 1 }\n\n#declare F = function { 2 }",
             "Redeclaring functions is not allowed - #undef the function first!"),
        )
        for body, text in cases:
            with self.subTest(body):
                self.write("e.qel", "#version 3.7;\n" + body + "\n")
                r = self.run_qeltrace("+Ie.qel", "+W8", "+H8", "+Oe.png")
                self.assertEqual(r.code, 1, r)
                line = 2 + body.count("\n")
                self.assertIn("\nFile 'e.qel' line %d: Parse Error: %s\n" % (line, text),
                              r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("e.png")))
