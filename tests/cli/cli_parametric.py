"""End-to-end tests of the program: parametric surfaces render like the
analytic shapes they describe.

tests/scenes/parametric_sphere.qel and parametric_torus.qel hold a shape
written as a parametric surface (Declare=Kind=0) or as the analytic shape
(Kind=1), flat red (ambient 1, diffuse 0) on a blue background, in front of
the default camera: at the origin looking along +z, with pixel (i, j) of a
W x H image looking along ((i + 0.5) / W - 0.5) * 1.33, 0.5 - (j + 0.5) / H,
1. Each pixel's ray is classed by its distance from the true surface: a ray
that goes deeper than EDGE into the solid must show red, one that stays
further than EDGE away must show the background, and the few rays between
form the rim, where a surface found to within its accuracy may differ.
"""

import math
import os

from cli_test import CliCase

WIDTH, HEIGHT = 64, 48
RED, BLUE = (255, 0, 0), (0, 0, 255)
EDGE = 0.01


def ray_direction(i, j):
    return (((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0)


def sphere_depth(d):
    """The least distance of the ray from the sphere's surface, negative
    inside: sphere of radius 1 at <0, 0, 5>."""
    length = math.sqrt(sum(c * c for c in d))
    u = [c / length for c in d]
    # Distance of the centre from the ray's line.
    t = 5.0 * u[2]
    closest = math.sqrt(max(0.0, 25.0 - t * t))
    return closest - 1.0


def torus_depth(d, R=1.0, r=0.35):
    """The least signed distance from the torus's surface along the ray: the
    torus about y, turned by -60 degrees about x and moved to z = 5. The
    distance is 1-Lipschitz along a unit ray, so stepping by the distance
    less EDGE passes no point within EDGE of the surface."""
    length = math.sqrt(sum(c * c for c in d))
    u = [c / length for c in d]
    c60, s60 = 0.5, math.sqrt(3.0) / 2.0

    def distance(t):
        x, y, z = u[0] * t, u[1] * t, u[2] * t - 5.0
        # Back into the torus's own space: turned by +60 degrees about x.
        y, z = y * c60 - z * s60, y * s60 + z * c60
        return math.hypot(math.hypot(x, z) - R, y) - r

    least, t = float("inf"), 2.0
    while t < 8.0:
        dist = distance(t)
        least = min(least, dist)
        if dist < -EDGE:
            return dist
        t += max(dist - EDGE, 0.002)
    return least


class Parametric(CliCase):
    def render(self, name, kind):
        self.copy_scenes(name)
        return self.render_ppm(name, WIDTH, HEIGHT, "-A", "Declare=Kind=%d" % kind,
                               out="%s%d.ppm" % (name[:-4], kind))[0]

    def assertLikeTheShape(self, name, depth):
        parametric = self.render(name, 0)
        analytic = self.render(name, 1)
        rim, solid = set(), 0
        for j in range(HEIGHT):
            for i in range(WIDTH):
                d = depth(ray_direction(i, j))
                if abs(d) <= EDGE:
                    rim.add((i, j))
                    continue
                expected = RED if d < 0 else BLUE
                solid += d < 0
                self.assertEqual(analytic(i, j), expected, "%s analytic pixel %d, %d" % (name, i, j))
                self.assertEqual(parametric(i, j), expected, "%s parametric pixel %d, %d" % (name, i, j))
        differing = [(i, j) for j in range(HEIGHT) for i in range(WIDTH) if parametric(i, j) != analytic(i, j)]
        # All differences lie on the thin rim, which is a small part of the
        # silhouette.
        self.assertTrue(set(differing) <= rim, differing)
        self.assertGreater(solid, 100)
        self.assertLess(len(rim), solid // 5)
        return differing

    def test_a_parametric_sphere_renders_like_the_sphere(self):
        self.assertLikeTheShape("parametric_sphere.qel", sphere_depth)

    def test_a_parametric_torus_renders_like_the_torus(self):
        self.assertLikeTheShape("parametric_torus.qel", torus_depth)

    def test_surfaces_whose_bounds_bound_nothing_render_as_nothing(self):
        # Functions that give NaN, that overflow and that have a pole, an
        # accuracy far below any rectangle the search can reach and a
        # gradient that overflows the bounds: every search ends, and no
        # pixel shows a surface.
        body = ("global_settings { assumed_gamma 1.0 }\nbackground { rgb <0, 0, 1> }\n"
                "#declare T = texture { pigment { rgb <1, 0, 0> } %s }\n"
                "parametric { { sqrt(-1 - u) } { v } { 0 } <0, 0>, <1, 1> accuracy 1e-300 texture { T } }\n"
                "parametric { { 1e300 * u * u * u } { 1e300 * v } { 1 / (u - 0.5) } <0, 0>, <1, 1>\n"
                "  accuracy 1e-300 texture { T } translate z * 3 }\n"
                "parametric { { u } { v } { 0 } <0, 0>, <1e300, 1e300> contained_by { sphere { 0, 2 } }\n"
                "  max_gradient 1e300 precompute 20 x y z texture { T } translate z * 5 }\n"
                % "finish { ambient 1 diffuse 0 }")
        self.write("hostile.qel", "#version 3.7;\n" + body)
        pixel = self.render_ppm("hostile.qel", 16, 12, "-A")[0]
        self.assertEqual({pixel(i, j) for i in range(16) for j in range(12)}, {BLUE})

    def test_bad_values_fail_the_parse_at_their_line(self):
        square = "parametric { { u } { v } { 0 } <0, 0>, <1, 1>\n%s }\n"
        cases = (
            ("precompute 21 x", "Parse Error: Precompute: invalid depth"),
            ("precompute 0 y", "Parse Error: Precompute: invalid depth"),
            ("accuracy 1e308 * 10", "Parse Error: Illegal value in parametric: not a finite number."),
        )
        for option, message in cases:
            with self.subTest(option):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n" + square % option)
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))
