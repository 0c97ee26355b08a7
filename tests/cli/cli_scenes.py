"""End-to-end tests of the program: the parse runs the scene language, and
the scenes that come with the program (the demo, the example scenes under
scenes/, the built-in benchmark scene and the test scenes) parse cleanly and
render what they show."""

import colorsys
import glob
import math
import os
import re

from cli_test import CliCase, RENDERING as RENDERING_HEADER, SCENE, ppm_parse, srgb

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEMO = os.path.join(ROOT, "demo", "demo.qel")
EXAMPLES = os.path.join(ROOT, "scenes")
TEST_SCENES = os.path.join(ROOT, "tests", "scenes")
BENCH_SCENES = os.path.join(ROOT, "bench", "scenes")
BENCHMARK_SOURCE = os.path.join(ROOT, "source", "backend", "control", "benchmarkscene.cpp")
# The include folder: scenes that include functions.inc are run with +L.
INCLUDE = os.path.join(ROOT, "include")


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


# The experimental features a scene may use; the parse names them in one
# notice, which is not a warning about the scene.
EXPERIMENTAL = {"spline", "subsurface light transport", "mesh camera"}
NOTICE = re.compile(r"Parse Warning: This rendering uses the following experimental feature\(s\): (.*?)\. "
                    r"The design and implementation of these features is likely to change in future versions "
                    r"of QelTrace\. Backward compatibility with the current implementation is not guaranteed\.")


def warnings_of(err):
    """The warnings of a run's console text (parse, render or shutdown), but
    the notice of the experimental features above. The console wraps long
    lines before a space."""
    text = err.replace("\n ", " ")

    def known(m):
        return "" if {f.strip() for f in m.group(1).split(",")} <= EXPERIMENTAL else m.group(0)
    return re.findall(r"\w* ?Warning: .*", NOTICE.sub(known, text))


class View:
    """A perspective camera of the 3.7 syntax: location, look_at and angle,
    with the default right (1.33 x), up (y) and sky (y). Pixel (i, j) of a
    W x H image looks along D + ((i + 0.5) / W - 0.5) R + (0.5 - (j + 0.5) / H) U,
    D being 0.665 / tan(angle / 2) long towards look_at, R 1.33 long along
    sky x D and U 1 long along D x R."""

    def __init__(self, location, look_at, angle):
        self.location = location
        d = _unit(_sub(look_at, location))
        self.right = _unit(_cross((0, 1, 0), d))
        self.up = _cross(d, self.right)
        self.direction = d
        self.length = 0.665 / math.tan(math.radians(angle) / 2)

    def pixel(self, point, width=64, height=48):
        """The pixel of a width x height image whose ray passes nearest the
        point."""
        v = _sub(point, self.location)
        z = _dot(v, self.direction)
        x = _dot(v, self.right) / z * self.length / 1.33
        y = _dot(v, self.up) / z * self.length
        return round((x + 0.5) * width - 0.5), round((0.5 - y) * height - 0.5)


def _sub(a, b):
    return tuple(p - q for p, q in zip(a, b))


def _dot(a, b):
    return sum(p * q for p, q in zip(a, b))


def _cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def _unit(a):
    n = math.sqrt(_dot(a, a))
    return tuple(p / n for p in a)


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

# Example scenes whose images depend on the thread count: the radiosity
# cache fills in the order the threads reach its samples.
THREAD_DEPENDENT = {"radiosity.qel"}

# The cameras of the later example scenes, as their files set them.
ISOSURFACES = View((0, 3.2, -7), (0, 0.9, 0), 50)
IMAGES = View((0, 3.0, -6.5), (0, 0.8, 1), 55)
TILINGS = View((0, 3.5, -7), (0, 1.2, 0.5), 55)
HAZE = View((0, 2.0, -7.5), (0, 1.4, 0), 55)
SUBSURFACE = View((0, 1.8, -6), (0, 0.9, 0), 50)
PHOTONS = View((0, 4.2, -6.5), (0, 0.5, 0), 48)
RADIOSITY = View((0, 1.5, -4.2), (0, 1.4, 0), 58)
MESHES = View((0, 2.6, -6.5), (0, 1.0, 0), 50)
PROFILES = View((0, 3.0, -7), (0, 1.1, 0), 50)
BLOBS = View((0, 3.0, -7), (0, 1.0, 0), 56)
FRACTALS = View((0, 2.8, -7), (0, 1.1, 0), 52)
TEXT = View((0, 2.2, -7), (0, 1.2, 0), 50)


def vase_point(turn, h):
    """The point of the vase of meshes.qel at the fraction turn of a turn
    and height h: radius 0.45 + 0.25 sin(2.4 h + 0.6) about <1.6, h, 0.3>."""
    r = 0.45 + 0.25 * math.sin(2.4 * h + 0.6)
    a = 2 * math.pi * turn
    return (1.6 + r * math.cos(a), h, 0.3 + r * math.sin(a))


# The mesh camera of meshcamera.qel: pixel (i, j) of 64 x 48 takes the uv
# point <i / 64, 1 - (j + 1) / 48> of the ring, which looks inwards from the
# angle of i / 64 of a turn from +x towards +z and the height 3 v.
def ring_pixel(turn, height):
    return round(turn * 64), round((1 - height / 3) * 48 - 1)


# The rows of the later example scenes. A colour given as a triple is a
# linear colour worked out from the scene (its background, or an emitting
# surface: emission times pigment), expected sRGB-encoded within 2 steps.
LATER_PIXELS = [
    ("isosurfaces.qel", (), [
        (32, 0, (0.60, 0.72, 0.86), "the background above the horizon"),
        (*ISOSURFACES.pixel((-2.6, 1.0, 0.4)), "orange", "the middle of the stone"),
        (*ISOSURFACES.pixel((0, 0.5, 0.05)), "cyan|blue", "the front of the rounded box"),
        (*ISOSURFACES.pixel((0, 1.2, 0.6)), "cyan|blue", "the torus on the box"),
        # The strip at u = 0 is <0.9, 0, 0> from its centre <2.5, 0.75, 0.6>.
        (*ISOSURFACES.pixel((3.4, 0.75, 0.6)), "yellow", "the Moebius strip"),
        (*ISOSURFACES.pixel((2.5, 0.75, 0.6)), "grey", "the floor through the middle of the strip"),
    ]),
    ("images.qel", (), [
        (32, 0, (0.55, 0.70, 0.90), "the background above the horizon"),
        (*IMAGES.pixel((-2.1, 0.9, -0.6)), "red|orange|yellow", "the front of the checkered ball"),
        (*IMAGES.pixel((2.0, 0.7, 0.3)), "cyan|blue", "the bump-mapped box"),
        (*IMAGES.pixel((0, 0.6, 3.6)), "green", "the island's green slope"),
        (*IMAGES.pixel((0, 0, -2)), "yellow|orange", "the beach"),
    ]),
    ("tilings.qel", (), [
        (32, 0, (0.20, 0.22, 0.28), "the background above the horizon"),
        # Panel point p shows c = (p - <0.45, 1>) / 0.8 of the plane: c = -0.2
        # lies in the set, c = -1.6 + i escapes at once.
        (*TILINGS.pixel((-1.21, 1.3, 3)), "dark", "the Mandelbrot set"),
        (*TILINGS.pixel((-2.33, 2.1, 3)), "blue", "a point far outside the Mandelbrot set"),
        (*TILINGS.pixel((2.7, 2.2, 3)), "blue", "a point of the Julia panel that escapes at once"),
        (*TILINGS.pixel((-2.0, 0.8, -1.4)), "teal|green|yellow", "the Penrose ball"),
        (*TILINGS.pixel((1.8, 0.2, -0.8)), "blue", "the pavement slab"),
    ]),
    ("haze.qel", (), [
        (*HAZE.pixel((-2.6, 0.9, 0.2)), "orange", "the middle of the glowing ball"),
        (*HAZE.pixel((0, 2.5, 0.5)), "white|grey", "the beam in the mist"),
        (*HAZE.pixel((0.15, 1.2, 0.15)), "blue", "the ball in the beam"),
        (*HAZE.pixel((2.6, 2.2, 0.9)), "yellow", "the post above the smoke"),
    ]),
    ("subsurface.qel", (), [
        (32, 0, (0.06, 0.07, 0.10), "the background above the horizon"),
        (*SUBSURFACE.pixel((-1.9, 1.0, -0.15)), "orange|yellow", "the candle"),
        (*SUBSURFACE.pixel((0, 0.75, -0.75)), "green|teal", "the jade ball"),
        (*SUBSURFACE.pixel((0.95, 0.35, -1.35)), "green|teal", "the matte ball"),
        (*SUBSURFACE.pixel((2.0, 0.8, 0.3)), "white", "the slab"),
    ]),
    ("photons.qel", (), [
        (*PHOTONS.pixel((1.2, 0.3, -0.4)), "orange|yellow", "the metal ring"),
        (*PHOTONS.pixel((-0.1, 0.3, -1.4)), "blue", "the glass prism"),
        # A lens of index 1.5 and radius 0.8 focuses 1.2 past its centre;
        # the light, 8.99 from the centre along (-0.267, 0.912, 0.311),
        # is imaged 1.385 beyond it, below the floor: the floor crosses the
        # narrowing cone at (-1.366, 0, -0.073), its middle.
        (*PHOTONS.pixel((-1.366, 0, -0.073)), "white", "the caustic of the glass ball"),
        (*PHOTONS.pixel((-0.916, 0, -0.373)), "grey", "the ball's shadow beside the caustic"),
    ]),
    ("radiosity.qel", (), [
        (*RADIOSITY.pixel((0, 1.6, 2.98)), (1.2, 0.9, 0.54), "the glowing panel, 1.2 times its pigment"),
        (*RADIOSITY.pixel((-2, 1.5, 0)), "red", "the red wall"),
        (*RADIOSITY.pixel((2, 1.5, 0)), "green", "the green wall"),
    ]),
    ("meshes.qel", (), [
        (32, 0, (0.65, 0.72, 0.80), "the background above the horizon"),
        # The gem turned by 20 degrees shows its faces between -z and +x:
        # gold above, ruby below.
        (*MESHES.pixel((-1.9, 1.3, -0.4)), "yellow", "an upper face of the gem (gold)"),
        (*MESHES.pixel((-1.9, 0.6, -0.4)), "red", "a lower face of the gem (ruby)"),
        # The checker of uv_mapping at u = 0.78 (column 12 of 16) and v = h / 2
        # (row floor(4 h) of 8): blue where the sum is even, cream where odd.
        (*MESHES.pixel(vase_point(0.78125, 0.625)), "blue", "the vase's checker, cell (12, 2)"),
        (*MESHES.pixel(vase_point(0.78125, 0.875)), "white|grey", "the vase's checker, cell (12, 3)"),
        (*MESHES.pixel(vase_point(0.78125, 1.125)), "blue", "the vase's checker, cell (12, 4)"),
    ]),
    ("meshcamera.qel", (), [
        (*ring_pixel(0.125, 0.33), "red", "the pillar's lowest band"),
        (*ring_pixel(0.125, 1.0), "white|grey", "the pillar's middle band"),
        (*ring_pixel(0.125, 1.67), "blue", "the pillar's top band"),
        (*ring_pixel(0.25, 0.5), "green", "the ball at 90 degrees"),
        (*ring_pixel(0.5, 0.5), "purple", "the ball at 180 degrees"),
        (*ring_pixel(0.75, 0.5), "pink", "the ball at 270 degrees"),
        (*ring_pixel(0.375, 2.6), (0.45, 0.60, 0.85), "the background above the pillar"),
    ]),
    ("profiles.qel", (), [
        (32, 0, (0.30, 0.32, 0.38), "the background above the horizon"),
        (*PROFILES.pixel((-2.2, 1.6, -0.4)), "orange|yellow", "the goblet's bowl"),
        (*PROFILES.pixel((0, 0.6, 0.0)), "grey|dark", "the pawn"),
        (*PROFILES.pixel((2.0, 0.4, -1.1)), "red", "the star prism"),
        (*PROFILES.pixel((2.4, 0.8, 0.9)), "blue", "the spire"),
    ]),
    ("blobs.qel", (), [
        (32, 0, (0.85, 0.82, 0.75), "the background above the horizon"),
        (*BLOBS.pixel((-1.9, 0.8, -0.8)), "blue", "the blob's front component"),
        (*BLOBS.pixel((-0.4, 0.75, 2.6)), "green", "the dimpled blob"),
        (*BLOBS.pixel((3.0, 1.0, 0.8)), "orange", "the coil"),
        (*BLOBS.pixel((0.5, 1.0, -1.8)), "purple", "the handle"),
    ]),
    ("fractals.qel", (), [
        (32, 0, (0.10, 0.12, 0.20), "the background above the horizon"),
        (*FRACTALS.pixel((-2.3, 1.2, 0.0)), "red|orange", "the quaternion julia fractal"),
        (*FRACTALS.pixel((0, 1.3, 0.2)), "cyan|blue", "the hypercomplex julia fractal"),
        (*FRACTALS.pixel((2.2, 2.3, 0.4)), "yellow", "the top of the canopy"),
    ]),
    ("text.qel", (), [
        (32, 0, (0.12, 0.14, 0.22), "the background above the horizon"),
        # In the logo font (512 units to the em) the box, the first glyph,
        # spans x 0 to 0.625 em (its left edge moved to 0) and y 0.0625 to
        # 0.6875 em; the ring, third, has its centre 2.3125 em along and a
        # hole of radius 0.21 em. Scaled by 0.45 from <0.9, 0.05, -0.5>.
        (*TEXT.pixel((1.041, 0.219, -0.5)), "green", "the box of the logo font"),
        (*TEXT.pixel((1.941, 0.219, -0.5)), "grey", "the floor through the ring's hole"),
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
        pixel, r = self.render_ppm(path, 64, 48, "-A", "+L" + INCLUDE, *options, out="out.ppm", clean=False)
        return r, pixel

    def test_shipped_scenes_parse_without_errors(self):
        with open(DEMO) as f:
            self.write("demo.qel", f.read())
        for name, text in (("scene.qel", SCENE), ("demo.qel", None)):
            with self.subTest(name):
                r = self.run_qeltrace("+I" + name, "+W8", "+H8", "+Oout.png")
                self.assertParsedCleanly(r)
                self.assertNotIn("is not supported yet", r.err, r)
        # The demo's nine shapes, the eight glyphs of its text, the floor
        # and two lights are built.
        self.assertIn("\nFinite Objects:           17\nInfinite Objects:          1\nLight Sources:             2\n",
                      r.err, r)

    def test_the_demo_and_example_scenes_parse_without_any_warning(self):
        for path in [DEMO] + sorted(glob.glob(os.path.join(EXAMPLES, "*.qel"))):
            with self.subTest(os.path.basename(path)):
                r = self.run_qeltrace("+I" + path, "+L" + INCLUDE, "+W8", "+H8", "-F")
                self.assertSuccess(r)
                self.assertNotIn("Parse Error", r.err, r)
                self.assertEqual(warnings_of(r.err), [], r)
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
        rows = EXAMPLE_PIXELS + LATER_PIXELS
        self.assertEqual(sorted(os.path.basename(p) for p in glob.glob(os.path.join(EXAMPLES, "*.qel"))),
                         sorted({name for name, _, _ in rows}))
        for name, options, pixels in rows:
            r, pixel = self.render_pixels(os.path.join(EXAMPLES, name), *options)
            self.assertNothingUnbuilt(r)
            # No warning at this size either: an isosurface's gradient is
            # checked when the render ends.
            with self.subTest(name, options=options):
                self.assertEqual(warnings_of(r.err), [], r)
            for x, y, expected, what in pixels:
                with self.subTest(name, options=options, pixel=(x, y)):
                    got = pixel(x, y)
                    if isinstance(expected, tuple):
                        want = tuple(srgb(v) for v in expected)
                        self.assertLessEqual(max(abs(g - w) for g, w in zip(got, want)), 2,
                                             "%s: %s, expected %s" % (what, got, want))
                    else:
                        self.assertIn(colour_name(got), expected.split("|"), "%s: %s" % (what, got))

    def test_the_readme_gives_each_example_scene_the_command_of_its_header(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = f.read()
        for path in sorted(glob.glob(os.path.join(EXAMPLES, "*.qel"))):
            name = os.path.basename(path)
            with self.subTest(name), open(path) as f:
                commands = re.findall(r"^//\s+(build/qeltrace \+Iscenes/%s .*)$" % re.escape(name), f.read(), re.M)
                self.assertTrue(commands, "no command in the header of " + name)
                row = re.search(r"^\| `%s` \|.*\| `(.*)` \|$" % re.escape(name), readme, re.M)
                self.assertIsNotNone(row, "no row in the README for " + name)
                self.assertIn(row.group(1), commands)

    def test_the_demo_shows_its_sky_die_refraction_isosurface_and_caustic(self):
        _, pixel = self.render_pixels(DEMO)
        demo = View((0, 2.2, -7.5), (0, 1.1, 0), 52)
        for x, y, name, what in ((30, 1, "blue", "the sky"), (25, 25, "red", "the die"),
                                 (52, 16, "yellow", "the superellipsoid on its pedestal"),
                                 (6, 26, "orange", "the wooden cone behind the glass, refracted"),
                                 (*demo.pixel((1.75, 1.5, 2.2)), "teal", "the twisted column behind the ball"),
                                 (*demo.pixel((-3.1, 1.5, 8.8)), "grey", "the plinth left of the text")):
            with self.subTest(what):
                self.assertEqual(colour_name(pixel(x, y)), name, "%s: %s" % (what, pixel(x, y)))
        # The glass ball (radius 0.85 at <-2.5, 0.85, -0.3>, index 1.5)
        # focuses 1.275 past its centre; the sun, 11.43 away along (-0.219,
        # 0.538, 0.814), is imaged 1.435 beyond the centre, and the floor
        # meets the axis through the centre at (-2.154, 0, -1.586): there the
        # caustic is white, amid the ball's shadow half a unit to either side.
        # The word on the plinth (its top at y = 1.1, the text's front at
        # z = 9) starts at x = -2.85 and is 5.7 wide at 1.1 units to the em:
        # its red strokes cross the row at half its capitals' height.
        (left, row), (right, _) = demo.pixel((-2.85, 1.49, 9)), demo.pixel((2.85, 1.49, 9))
        strokes = [i for i in range(left, right + 1) if colour_name(pixel(i, row)) == "red"]
        self.assertGreaterEqual(len(strokes), 4, [pixel(i, row) for i in range(left, right + 1)])
        caustic = pixel(*demo.pixel((-2.154, 0, -1.586)))
        self.assertGreaterEqual(min(caustic), 250, caustic)
        for side in (-0.5, 0.5):
            shadow = pixel(*demo.pixel((-2.154 + side, 0, -1.586)))
            self.assertLess(sum(shadow) / 3, 180, shadow)

    def test_the_demo_and_example_scenes_render_alike_on_one_and_eight_threads(self):
        # Anti-aliased, with blocks small enough that eight threads share
        # the image: every random stream is seeded per block, so the thread
        # that renders a block does not change it. Every scene with adaptive
        # supersampling, the demo with the other two methods as well.
        # Left out: the radiosity scene (see THREAD_DEPENDENT).
        width, height = 48, 36
        scenes = [DEMO] + sorted(p for p in glob.glob(os.path.join(EXAMPLES, "*.qel"))
                                 if os.path.basename(p) not in THREAD_DEPENDENT)
        runs = [(DEMO, "1"), (DEMO, "3")] + [(path, "2") for path in scenes]
        for path, method in runs:
            with self.subTest(os.path.basename(path), method=method):
                images = []
                for threads in ("+WT1", "+WT8"):
                    pixel, _ = self.render_ppm(path, width, height, "+A0.3", "+AM" + method, "+BS8", threads,
                                               "+L" + INCLUDE, out="threads.ppm", clean=False)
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
