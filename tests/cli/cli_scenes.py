"""End-to-end tests of the program: the parse runs the scene language."""

import os

from cli_test import CliCase, SCENE

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "demo.qel")


# Scenes of version 3.7 without assumed_gamma are told so; global_settings is
# still skipped, so every such scene hears it, the demo too.
GAMMA = "Possible Parse Error: assumed_gamma not specified"


class Scenes(CliCase):
    def assertParsedCleanly(self, r):
        self.assertSuccess(r)
        self.assertNotIn("Parse Error", r.err.replace(GAMMA, ""), r)

    def test_debug_of_a_declared_value_goes_to_the_console(self):
        self.write("debug.qel", '#version 3.7;\n#debug concat(str(W,0,1), "abc", "\\n")\n')
        r = self.run_qeltrace("+Idebug.qel", "+W8", "+H8", "Declare=W=2.5", "+Odebug.png")
        self.assertParsedCleanly(r)
        self.assertIn("\n2.5abc\n", r.err, r)

    def test_header_and_include_files_are_read(self):
        self.write("head.inc", "#declare H = 7;\n")
        self.write("part.inc", '#debug concat("included ", str(H, 0, 0), "\\n")\n')
        self.write("inc.qel", '#version 3.7;\n#include "part.inc"\n#debug "after\\n"\n')
        r = self.run_qeltrace("+Iinc.qel", "+W8", "+H8", "+HIhead.inc", "+Oinc.png")
        self.assertParsedCleanly(r)
        self.assertIn("\nincluded 7\nafter\n", r.err, r)

    def test_a_language_error_fails_with_its_place_and_writes_no_image(self):
        self.write("bad.qel", "#version 3.7;\n#declare X = 1;\n#declare Y = X +;\n")
        r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+Obad.png")
        self.assertEqual(r.code, 1, r)
        self.assertIn("File 'bad.qel' line 3: Parse Error: ", r.err, r)
        self.assertIn("Render failed\n", r.err, r)
        self.assertNotIn("Vantor finished", r.err, r)
        self.assertEqual(sorted(os.listdir(self.dir)), ["bad.qel", "home", "scene.qel", "tmp"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_an_error_directive_fails_the_parse(self):
        self.write("err.qel", '#version 3.7;\n\n#error "stop here"\n')
        r = self.run_qeltrace("+Ierr.qel", "+W8", "+H8", "+Oerr.png")
        self.assertEqual(r.code, 1, r)
        self.assertIn("File 'err.qel' line 3: Parse Error: Parse halted by #error directive: stop here", r.err, r)
        self.assertFalse(os.path.exists(self.path("err.png")))

    def test_shipped_scenes_parse_without_errors(self):
        with open(DEMO) as f:
            self.write("demo.qel", f.read())
        for name, text in (("scene.qel", SCENE), ("demo.qel", None)):
            with self.subTest(name):
                r = self.run_qeltrace("+I" + name, "+W8", "+H8", "+Oout.png")
                self.assertParsedCleanly(r)
                self.assertNotIn("is not supported yet", r.err, r)
        # The demo's plane, sphere and two lights are built.
        self.assertIn("\nFinite Objects:            1\nInfinite Objects:          1\nLight Sources:             2\n",
                      r.err, r)

    def test_a_scene_without_objects_is_told_so(self):
        self.write("empty.qel", "#version 3.6;\nbackground { color rgb 1 }\n")
        r = self.run_qeltrace("+Iempty.qel", "+W8", "+H8", "+Oempty.png")
        self.assertSuccess(r)
        self.assertIn("File 'empty.qel' line 2: Parse Warning: No objects in scene.\n", r.err, r)
        # After the scene was read: no position.
        self.assertIn("\nParse Warning: assumed_gamma not specified, so gamma_correction is turned off", r.err, r)
