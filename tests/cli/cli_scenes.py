"""End-to-end tests of the program: the parse runs the scene language, and
the scenes that come with the program (the demo, the example scenes under
scenes/, the built-in benchmark scene and the test scenes) parse cleanly and
render what they show."""

import colorsys
import glob
import os
import re

from cli_test import CliCase, RENDERING as RENDERING_HEADER, SCENE, ppm_parse

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEMO = os.path.join(ROOT, "demo", "demo.qel")
EXAMPLES = os.path.join(ROOT, "scenes")
TEST_SCENES = os.path.join(ROOT, "tests", "scenes")
BENCH_SCENES = os.path.join(ROOT, "bench", "scenes")
BENCHMARK_SOURCE = os.path.join(ROOT, "source", "backend", "control", "benchmarkscene.cpp")


# Scenes of version 3.7 without assumed_gamma are told so.
GAMMA = "Possible Parse Error: assumed_gamma not specified"

# What a scene that uses a part of the language the program lacks is told.
UNBUILT = ("is not supported yet", "not yet implemented")

# Hues of the colour names that the pixel checks use, in degrees.
HUES = {"red": 0, "orange": 35, "yellow": 55, "green": 120, "teal": 170, "cyan": 190,
        "blue": 220, "purple": 280, "pink": 320}


def colour_name(rgb):
    """The name of a pixel's colour: "dark", "white" or "grey" when it is
    dark or nearly colourless, else the name of the nearest hue."""
    h, s, v = colorsys.rgb_to_hsv(*(c / 255 for c in rgb))
    if v < 0.25:
        return "dark"
    if s < 0.12:
        return "white" if v > 0.85 else "grey"
    h *= 360
    return min(HUES, key=lambda n: min(abs(h - HUES[n]), 360 - abs(h - HUES[n])))


def benchmark_scene():
    """The built-in benchmark scene's text, as the program writes it."""
    with open(BENCHMARK_SOURCE) as f:
        m = re.search(r'R"QELSCENE\((.*?)\)QELSCENE"', f.read(), re.S)
    assert m, "no benchmark scene text in " + BENCHMARK_SOURCE
    return m.group(1)


# Chosen pixels of the example scenes rendered at 64 x 48 without
# anti-aliasing: (scene, options, [(x, y, colour names, what the pixel shows)]).
# Each scene under scenes/ has a row.
EXAMPLE_PIXELS = [
    ("shapes.qel", (), [
        (16, 18, "red", "the box"),
        (26, 17, "orange", "the cylinder"),
        (37, 16, "yellow", "the cone"),
        (47, 17, "green", "the torus"),
        (12, 24, "cyan", "the superellipsoid"),
        (25, 24, "blue", "the ovus"),
        (38, 25, "purple", "the quadric"),
        (51, 24, "pink", "the quartic"),
        (4, 30, "white", "the disc"),
        (7, 30, "grey", "the floor through the disc's hole"),
        (24, 30, "yellow", "the star polygon"),
        (40, 31, "teal", "the triangle"),
        (55, 32, "orange", "the smooth triangles"),
    ]),
    ("csg.qel", (), [
        (9, 24, "red", "the union"),
        (21, 24, "green", "the merge"),
        (31, 24, "yellow", "the intersection"),
        (43, 24, "blue", "the difference"),
        (52, 22, "orange", "the wall through the opening of the clipped sphere"),
        (55, 20, "dark", "the inside of the clipped sphere"),
        (20, 12, "orange", "the wall"),
        (12, 16, "grey", "the floor through a window cut out in the loop"),
    ]),
    ("patterns.qel", (), [
        (16, 7, "blue", "a dark square of the checker"),
        (18, 7, "white", "a light square of the checker"),
        (42, 10, "orange", "the gradient's warm end"),
        (47, 10, "blue", "the gradient's cool end"),
        (27, 18, "orange", "the wood"),
        (32, 40, "blue", "the paint of the layered ball"),
        (28, 41, "orange", "the rust layer over the paint"),
        (50, 37, "white", "the rippled ball"),
    ]),
    ("lights.qel", (), [
        (5, 30, "red", "the point light's colour on the floor"),
        (30, 20, "yellow", "the spot light's pool"),
        (26, 19, "grey", "the post's shadow in the spot light's pool"),
        (39, 23, "green", "the cylinder light's beam"),
        (55, 21, "blue", "the area light's pool"),
        (49, 22, "grey", "the post's shadow in the area light's pool"),
        (32, 2, "dark", "the floor beyond the lights"),
    ]),
    ("glass.qel", (), [
        (8, 20, "orange", "the floor, upside down in the top of the glass ball"),
        (8, 28, "white|grey|dark", "the wall, upside down in the bottom of the glass ball"),
        (30, 24, "green", "the green glass"),
        (8, 31, "orange", "the floor"),
    ]),
    ("cameras.qel", (), [
        (32, 0, "blue", "the sky"),
        (32, 8, "red", "the column behind the ball"),
        (32, 20, "white", "the ball"),
        (2, 20, "pink", "the column to the left"),
        (61, 20, "orange", "the column to the right"),
    ]),
    ("cameras.qel", ("Declare=Lens=2",), [
        (0, 0, "dark", "a corner outside the fisheye's circle"),
        (63, 47, "dark", "the opposite corner"),
        (32, 8, "blue", "the sky"),
        (32, 19, "red", "the column behind the ball"),
        (40, 20, "orange", "the next column to the right"),
    ]),
    ("cameras.qel", ("Declare=Lens=7",), [
        (0, 25, "teal|cyan", "the column behind the camera at the left edge"),
        (63, 25, "teal|cyan", "the same column at the right edge"),
        (32, 19, "red", "the column ahead"),
    ]),
    ("language.qel", (), [
        (14, 27, "yellow", "the macro's tree"),
        (32, 24, "blue", "a step of the staircase"),
        (32, 23, "red", "the next step, in the next colour"),
        (47, 28, "pink", "a big pearl of the spline"),
    ]),
]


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

    def assertNothingUnbuilt(self, r):
        for text in UNBUILT:
            self.assertNotIn(text, r.err, r)

    def render_pixels(self, path, *options):
        """Renders a scene file at 64 x 48 into a PPM file; the console text
        and the pixels as a function of (x, y)."""
        pixel, r = self.render_ppm(path, 64, 48, "-A", *options, out="out.ppm", clean=False)
        return r, pixel

    def test_shipped_scenes_parse_without_errors(self):
        with open(DEMO) as f:
            self.write("demo.qel", f.read())
        for name, text in (("scene.qel", SCENE), ("demo.qel", None)):
            with self.subTest(name):
                r = self.run_qeltrace("+I" + name, "+W8", "+H8", "+Oout.png")
                self.assertParsedCleanly(r)
                self.assertNotIn("is not supported yet", r.err, r)
        # The demo's seven shapes, floor and two lights are built.
        self.assertIn("\nFinite Objects:            7\nInfinite Objects:          1\nLight Sources:             2\n",
                      r.err, r)

    def test_the_demo_and_example_scenes_parse_without_any_warning(self):
        for path in [DEMO] + sorted(glob.glob(os.path.join(EXAMPLES, "*.qel"))):
            with self.subTest(os.path.basename(path)):
                r = self.run_qeltrace("+I" + path, "+W8", "+H8", "-F")
                self.assertSuccess(r)
                self.assertNotIn("Parse Error", r.err, r)
                # Splines are an experimental feature, which the parse reports.
                warnings = r.err.replace("Parse Warning: This rendering uses the following experimental feature(s):\n"
                                         " spline.", "")
                self.assertNotIn("Parse Warning", warnings, r)
                self.assertNothingUnbuilt(r)

    def test_the_benchmark_and_test_scenes_parse_without_errors_or_skips(self):
        self.write("benchmark.qel", benchmark_scene())
        scenes = [self.path("benchmark.qel")] + sorted(
            p for p in glob.glob(os.path.join(TEST_SCENES, "*.qel")) + glob.glob(os.path.join(BENCH_SCENES, "*.qel"))
            if not os.path.basename(p).startswith("broken_"))
        for path in scenes:
            with self.subTest(os.path.basename(path)):
                r = self.run_qeltrace("+I" + path, "+L" + TEST_SCENES, "+W8", "+H8", "-F")
                self.assertParsedCleanly(r)
                self.assertNothingUnbuilt(r)

    def test_each_example_scene_renders_what_it_shows(self):
        self.assertEqual(sorted(os.path.basename(p) for p in glob.glob(os.path.join(EXAMPLES, "*.qel"))),
                         sorted({name for name, _, _ in EXAMPLE_PIXELS}))
        for name, options, pixels in EXAMPLE_PIXELS:
            r, pixel = self.render_pixels(os.path.join(EXAMPLES, name), *options)
            self.assertNothingUnbuilt(r)
            for x, y, names, what in pixels:
                with self.subTest(name, options=options, pixel=(x, y)):
                    self.assertIn(colour_name(pixel(x, y)), names.split("|"), "%s: %s" % (what, pixel(x, y)))

    def test_the_demo_shows_its_sky_die_and_refraction(self):
        _, pixel = self.render_pixels(DEMO)
        for x, y, name, what in ((30, 1, "blue", "the sky"), (25, 25, "red", "the die"),
                                 (52, 16, "yellow", "the superellipsoid on its pedestal"),
                                 (6, 26, "orange", "the wooden cone behind the glass, refracted")):
            with self.subTest(what):
                self.assertEqual(colour_name(pixel(x, y)), name, "%s: %s" % (what, pixel(x, y)))

    def test_the_demo_and_example_scenes_render_alike_on_one_and_eight_threads(self):
        # Anti-aliased, with blocks small enough that eight threads share
        # the image: every random stream is seeded per block, so the thread
        # that renders a block does not change it. Every scene with adaptive
        # supersampling, the demo with the other two methods as well.
        width, height = 48, 36
        scenes = [DEMO] + sorted(glob.glob(os.path.join(EXAMPLES, "*.qel")))
        runs = [(DEMO, "1"), (DEMO, "3")] + [(path, "2") for path in scenes]
        for path, method in runs:
            with self.subTest(os.path.basename(path), method=method):
                images = []
                for threads in ("+WT1", "+WT8"):
                    pixel, _ = self.render_ppm(path, width, height, "+A0.3", "+AM" + method, "+BS8", threads,
                                               out="threads.ppm", clean=False)
                    images.append([pixel(i, j) for j in range(height) for i in range(width)])
                differing = sum(1 for a, b in zip(*images) if a != b)
                self.assertEqual(differing, 0, "%d pixels differ" % differing)

    def test_a_parse_error_fails_with_its_file_and_line_and_writes_no_image(self):
        cases = (
            ("broken_finish.qel", "File 'broken_finish.qel' line 8: Parse Error: No matching } in 'finish', "
             "undeclared identifier 'shine' found instead"),
            ("broken_include.qel", "File 'broken_part.inc' line 3: Parse Error: Expected 'numeric expression', "
             "; found instead"),
            ("broken_macro.qel", "File 'broken_macro.qel' line 6: Parse Error: Expected '>', } found instead"),
        )
        for name in os.listdir(TEST_SCENES):
            if name.startswith("broken_"):
                with open(os.path.join(TEST_SCENES, name)) as f:
                    self.write(name, f.read())
        for name, message in cases:
            with self.subTest(name):
                r = self.run_qeltrace("+I" + name, "+W8", "+H8", "+Obroken.png")
                self.assertEqual(r.code, 1, r)
                # The console wraps long lines before a space.
                self.assertIn("\n" + message + "\n", r.err.replace("\n ", " "), r)
                self.assertIn("Render failed\n", r.err, r)
                self.assertNotIn(RENDERING_HEADER, r.err, r)
                self.assertFalse(os.path.exists(self.path("broken.png")))
                self.assertEqual(os.listdir(self.tmp), [])

    def test_the_clock_moves_an_object_between_frames(self):
        with open(os.path.join(TEST_SCENES, "animation_clock.qel")) as f:
            self.write("clock.qel", f.read())
        r = self.run_qeltrace("+Iclock.qel", "+W32", "+H24", "+FP", "-A", "+KFI1", "+KFF2", "+Oclock.ppm")
        self.assertSuccess(r)
        # Default camera: pixel (i, 11) looks along x = ((i + 0.5) / 32 - 0.5) * 1.33, so at
        # depth 5 pixel 11 sees x = -0.93 and pixel 20 sees x = 0.93, each within 0.1 of a
        # centre of the ball (radius 0.5) in one frame, and pixel 16 sees neither.
        for frame, lit, unlit in (("clock1.ppm", 11, 20), ("clock2.ppm", 20, 11)):
            with self.subTest(frame):
                _, _, _, data = ppm_parse(self.read(frame))
                def pixel(x, y=11):
                    return tuple(data[3 * (y * 32 + x):3 * (y * 32 + x) + 3])
                self.assertEqual(pixel(lit), (255, 255, 255))
                self.assertEqual(pixel(unlit), (0, 0, 0))
                self.assertEqual(pixel(16), (0, 0, 0))

    def test_a_scene_without_objects_is_told_so(self):
        self.write("empty.qel", "#version 3.6;\nbackground { color rgb 1 }\n")
        r = self.run_qeltrace("+Iempty.qel", "+W8", "+H8", "+Oempty.png")
        self.assertSuccess(r)
        self.assertIn("File 'empty.qel' line 2: Parse Warning: No objects in scene.\n", r.err, r)
        # After the scene was read: no position.
        self.assertIn("\nParse Warning: assumed_gamma not specified, so gamma_correction is turned off", r.err, r)
