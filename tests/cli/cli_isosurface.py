"""End-to-end tests of the program: an isosurface of the unit sphere's
distance function, written out or as the internal sphere function, renders
as the sphere does, reports a max_gradient that is
too low, and gives the same image on any thread count.

The scene tests/scenes/isosurface_sphere.qel puts the unit sphere at
(0, 0, 3) before the default camera (at the origin, looking along +z,
direction 1 long, up y and right 1.33 x), white with a flat finish on a blue
background. Pixel (i, j) of a W x H image looks along d = (x, y, 1) with
x = ((i + 0.5) / W - 0.5) * 1.33 and y = 0.5 - (j + 0.5) / H; that ray passes
the centre at the distance 3 |(x, y)| / |d|, and meets the sphere when that
is below 1.
"""

import math

from cli_test import CliCase

SCENE = "isosurface_sphere.qel"
WIDTH, HEIGHT = 48, 36
WHITE = (255, 255, 255)
# Pixels whose ray passes the sphere this close to tangent are its rim.
RIM = 0.03


def distance_to_centre(i, j):
    x = ((i + 0.5) / WIDTH - 0.5) * 1.33
    y = 0.5 - (j + 0.5) / HEIGHT
    return 3 * math.hypot(x, y) / math.sqrt(x * x + y * y + 1)


class Isosurface(CliCase):
    def render(self, *options, out=None):
        self.copy_scenes(SCENE)
        pixel, r = self.render_ppm(SCENE, WIDTH, HEIGHT, "-A", "-D", *options, out=out)
        return [[pixel(i, j) for i in range(WIDTH)] for j in range(HEIGHT)], r

    def test_the_isosurface_of_the_distance_function_renders_as_the_sphere(self):
        sphere, _ = self.render("Declare=Shape=0", out="sphere.ppm")
        for shape in ("1", "2"):
            with self.subTest(shape=shape):
                iso, r = self.render("Declare=Shape=" + shape, out="iso%s.ppm" % shape)
                self.assertNotIn("Shutdown Warning", r.err, r)
                background = iso[0][0]
                self.assertNotEqual(background, WHITE)
                inside = 0
                for j in range(HEIGHT):
                    for i in range(WIDTH):
                        d = distance_to_centre(i, j)
                        if abs(d - 1) < RIM:
                            continue
                        expected = WHITE if d < 1 else background
                        inside += d < 1
                        self.assertEqual(iso[j][i], expected, "isosurface pixel %d, %d at %.3f" % (i, j, d))
                        self.assertEqual(sphere[j][i], expected, "sphere pixel %d, %d at %.3f" % (i, j, d))
                self.assertGreater(inside, 100)
                # The renders differ, if at all, only on the rim.
                differing = [(i, j) for j in range(HEIGHT) for i in range(WIDTH) if iso[j][i] != sphere[j][i]]
                for i, j in differing:
                    self.assertLess(abs(distance_to_centre(i, j) - 1), RIM, (i, j))

    def test_a_max_gradient_below_the_functions_warns_of_holes(self):
        _, r = self.render("Declare=MaxGradient=0.9")
        text = r.err.replace("\n ", " ")
        self.assertIn("File: %s  Line: 18\n" % SCENE, text, r)
        # Gradients of about 1 are met on the way to the surface.
        self.assertRegex(text, r"Shutdown Warning: The maximum gradient found was (0\.99\d|1\.00\d), but "
                         r"max_gradient of the isosurface was set to 0\.900\. The isosurface may contain holes! "
                         r"Adjust max_gradient to get a proper rendering of the isosurface\.")

    def test_one_thread_and_all_threads_give_the_same_image(self):
        one, _ = self.render("+WT1", out="one.ppm")
        all_threads, _ = self.render(out="all.ppm")
        differing = [(i, j) for j in range(HEIGHT) for i in range(WIDTH) if one[j][i] != all_threads[j][i]]
        self.assertEqual(differing, [])
