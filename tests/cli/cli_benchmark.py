"""End-to-end tests of the built-in benchmark scene: rendered small with the
benchmark's own options, it builds and traces every part of the landscape;
and the whole 512 x 512 run of `qeltrace benchmark` (the group
WholeBenchmark, which runs a full render and so is not among the quick
tests)."""

import os
import re

from cli_test import CliCase, TITLE, VERSION, ppm_parse
from cli_scenes import ROOT, benchmark_scene, colour_name

BENCHMARK_OPTIONS_SOURCE = os.path.join(ROOT, "source", "backend", "control", "benchmark.cpp")

# The shapes of the landscape, as the intersection table of the render
# statistics names them.
SHAPES = ["Blob", "Box", "Cone/Cylinder", "CSG Intersection", "CSG Merge", "Fractal", "Height Field", "Isosurface",
          "Lathe", "Mesh", "Plane", "Prism", "Sphere", "Sphere Sweep", "Superellipsoid", "Torus", "True Type Font",
          "Clipping Object"]

# What the scene's #debug lines report, in order, between the first and the
# last line.
PROGRESS = ["Benchmark: reading the settings", "Benchmark: raising the hills", "Benchmark: building the terraces",
            "Benchmark: raising the columns", "Benchmark: scattering the stones", "Benchmark: placing the ornaments",
            "Benchmark: shaping the rocks", "Benchmark: placing the glass sphere", "Benchmark: casting the logo",
            "Benchmark: writing the title", "Benchmark: raising the beacon", "Benchmark: weaving the canopy",
            "Benchmark: laying the path", "Benchmark: furnishing the pavilion", "Benchmark: scene complete"]


def benchmark_options():
    """The benchmark's INI text, as the program writes it."""
    with open(BENCHMARK_OPTIONS_SOURCE) as f:
        m = re.search(r"Benchmark_Options\[\] = (.*?);", f.read(), re.S)
    assert m, "no benchmark options in " + BENCHMARK_OPTIONS_SOURCE
    return "".join(re.findall(r'"(.*?)"', m.group(1))).replace("\\n", "\n")


def statistic(err, label):
    """The first number after label at the start of a line, or None."""
    m = re.search(r"^%s\s+(\d+)" % re.escape(label), err, re.M)
    return int(m.group(1)) if m else None


class BenchmarkScene(CliCase):
    def render(self, size, scene_text):
        """Renders the scene with the benchmark's options at size x size into
        a PPM file; the run, checked to end cleanly, and the image."""
        self.write("benchmark.ini", benchmark_options())
        self.write("benchmark.qel", scene_text)
        r = self.run_qeltrace("benchmark.ini", "+W%d" % size, "+H%d" % size, "+FP", "+Obench.ppm", timeout=120)
        self.assertSuccess(r)
        for text in ("Parse Error", "Warning:", "not yet implemented", "is not supported yet"):
            self.assertNotIn(text, r.err, r)
        self.assertIn("Image Resolution %d x %d\n" % (size, size), r.err, r)
        return r, ppm_parse(self.read("bench.ppm"))

    def test_small_render_traces_every_part_of_the_landscape(self):
        r, (w, h, maxval, data) = self.render(64, benchmark_scene())
        self.assertEqual((w, h, maxval), (64, 64, 255))

        # Everything is bounded (the lake floor is clipped to a box); both
        # lights are there with the radiosity switch off.
        self.assertIn("Infinite Objects:          0\nLight Sources:             2\n", r.err, r)
        self.assertGreater(statistic(r.err, "Finite Objects:"), 150, r)

        debug = [line for line in r.err.split("\n") if line.startswith("Benchmark: ")]
        self.assertEqual(debug, PROGRESS, r)
        for text in ("  terrace 4 of 4\n", "  stones 60 of 60\n", "  julia fractal 4 of 4\n",
                     "  canopy ring 1 of 6\n", "  canopy ring 6 of 6\n"):
            self.assertIn(text, r.err, r)

        for shape in SHAPES:
            with self.subTest(shape=shape):
                m = re.search(r"^%s\s+(\d+)\s+(\d+)" % re.escape(shape), r.err, re.M)
                self.assertIsNotNone(m, r)
                self.assertGreater(int(m.group(2)), 0, "%s is never hit" % shape)
        # The isosurfaces and the water's normal run functions, the lake
        # floor is crackle, the cloud shell holds media, photons are shot.
        for label in ("Isosurface roots:", "Function VM calls:", "Crackle Cache Queries:", "Media Intervals:",
                      "Number of photons shot:", "Surface photons stored:", "Reflected Rays:", "Refracted Rays:"):
            with self.subTest(label=label):
                self.assertGreater(statistic(r.err, label) or 0, 0, r)
        self.assertIn("  Radiosity Time:   No radiosity\n", r.err, r)

        # The top corners look at the sky: its blue lies above the horizon
        # haze, the clouds are thin and the fog is a ground fog.
        for i in (0, 63):
            rgb = tuple(data[3 * i:3 * i + 3])
            self.assertEqual(colour_name(rgb), "blue", rgb)
            self.assertTrue(rgb[0] < rgb[1] < rgb[2], rgb)

    def test_renders_with_its_radiosity_switch_on(self):
        text = benchmark_scene()
        self.assertEqual(text.count("#declare Use_Radiosity = off;\n"), 1)
        r, _ = self.render(24, text.replace("#declare Use_Radiosity = off;\n", "#declare Use_Radiosity = on;\n"))
        # The fill light that stands in for radiosity is left out.
        self.assertIn("Light Sources:             1\n", r.err, r)
        self.assertGreater(statistic(r.err, "Radiosity samples calculated:") or 0, 0, r)
        self.assertNotIn("No radiosity", r.err, r)


class WholeBenchmark(CliCase):
    def test_benchmark_runs_after_enter_and_cleans_up(self):
        r = self.run_qeltrace("benchmark", "+wt2", stdin=b"\n", timeout=300)
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.err.startswith("%s %s." % (TITLE, VERSION)), r)
        self.assertIn("\n\nEntering the standard QelTrace 3.7 benchmark version 2.01.\n\n", r.err, r)
        self.assertIn("Press <Enter> to continue or <Ctrl-C> to abort.\n\t\t", r.err, r)
        self.assertIn("The benchmark will run using 2 render thread(s).\n", r.err, r)
        created = re.findall(r"%s: creating (.*)\n" % TITLE, r.err)
        removed = re.findall(r"%s: removing (.*)\n" % TITLE, r.err)
        self.assertEqual(len(created), 2, r)
        self.assertEqual(created, removed)
        ini, scene = created
        self.assertTrue(ini.startswith(self.tmp + "/qeltempfile") and ini.endswith(".ini"), ini)
        self.assertEqual(scene, ini[:-4] + ".qel")
        self.assertIn("Running standard QelTrace benchmark version 2.01\n", r.err, r)
        self.assertIn("Vantor finished\n", r.err, r)
        # The whole image is traced, with no warning on the way.
        self.assertIn("Render Statistics\nImage Resolution 512 x 512\n", r.err, r)
        self.assertNotIn("Warning:", r.err, r)
        # Every temporary file is gone, and neither an image nor a stream
        # file was written (the benchmark's "All_File=" names none).
        self.assertEqual(os.listdir(self.tmp), [])
        written = set(os.listdir(self.dir)) - {"home", "scene.qel", "tmp"}
        self.assertEqual(written, set())
