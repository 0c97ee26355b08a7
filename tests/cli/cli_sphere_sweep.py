"""End-to-end tests of the program: sphere sweeps of each interpolation.

tests/scenes/sphere_sweep.qel holds a linear sweep of equal spheres (red), a
Catmull-Rom sweep (green) and a B-spline sweep (yellow) at z = 6, flat
colours (ambient 1, diffuse 0) on a blue background, in front of the default
camera: at the origin looking along +z, with pixel (i, j) of a W x H image
looking along ((i + 0.5) / W - 0.5) * 1.33, 0.5 - (j + 0.5) / H, 1. The
sweeps' curves are evaluated here in their textbook forms and sampled
densely: a ray that passes deeper than EDGE inside one of the spheres must
show that sweep's colour, one that stays further than EDGE outside all of
them the background; the few rays between form the rim.
"""

import math
import os

from cli_test import CliCase

WIDTH, HEIGHT = 48, 36
BLUE = (0, 0, 255)
EDGE = 0.01
STEPS = 200


def ray_direction(i, j):
    return (((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0)


def linear(p, t):
    return tuple(p[0][k] + (p[1][k] - p[0][k]) * t for k in range(4))


def catmull_rom(p, t):
    return tuple(0.5 * (2 * p[1][k] + (p[2][k] - p[0][k]) * t
                        + (2 * p[0][k] - 5 * p[1][k] + 4 * p[2][k] - p[3][k]) * t * t
                        + (3 * p[1][k] - p[0][k] - 3 * p[2][k] + p[3][k]) * t ** 3) for k in range(4))


def b_spline(p, t):
    u = 1 - t
    return tuple((p[0][k] * u ** 3 + p[1][k] * (3 * t ** 3 - 6 * t * t + 4)
                  + p[2][k] * (-3 * t ** 3 + 3 * t * t + 3 * t + 1) + p[3][k] * t ** 3) / 6 for k in range(4))


def chain(points, curve, width):
    """Spheres (x, y, z, r) every 1/STEPS of t along each segment."""
    spheres = []
    for i in range(len(points) - width + 1):
        spheres += [curve(points[i:i + width], s / STEPS) for s in range(STEPS + 1)]
    return spheres


SWEEPS = (
    ((255, 0, 0), chain([(-1.8, 1.3, 6, 0.3), (0, 1.9, 6, 0.3), (1.8, 1.3, 6, 0.3)], linear, 2)),
    ((0, 255, 0), chain([(-3, 0.4, 6, 0.2), (-2, -0.2, 6, 0.2), (-0.8, 0.4, 6, 0.35), (0.6, -0.3, 6, 0.25),
                         (2, 0.3, 6, 0.2), (3, -0.2, 6, 0.2)], catmull_rom, 4)),
    ((255, 255, 0), chain([(-3, -2.2, 6, 0.2), (-2, -1.2, 6, 0.3), (-0.6, -2.0, 6, 0.4), (0.8, -1.1, 6, 0.25),
                           (2, -2.0, 6, 0.3), (3, -1.4, 6, 0.2)], b_spline, 4)),
)


def depth(spheres, d):
    """How far the ray's line stays outside the nearest sphere (negative
    when it passes inside one)."""
    length = math.sqrt(sum(c * c for c in d))
    u = [c / length for c in d]
    least = float("inf")
    for x, y, z, r in spheres:
        t = x * u[0] + y * u[1] + z * u[2]
        closest = math.sqrt(max(0.0, x * x + y * y + z * z - t * t))
        least = min(least, closest - r)
    return least


class SphereSweep(CliCase):
    def render(self, kind):
        self.copy_scenes("sphere_sweep.qel")
        return self.render_ppm("sphere_sweep.qel", WIDTH, HEIGHT, "-A", "Declare=Kind=%d" % kind,
                               out="sweep%d.ppm" % kind)[0]

    def test_each_interpolation_covers_the_pixels_of_its_spheres(self):
        pixel = self.render(0)
        twin = self.render(1)
        shown = {colour: 0 for colour, _ in SWEEPS}
        rim = 0
        for j in range(HEIGHT):
            for i in range(WIDTH):
                d = ray_direction(i, j)
                depths = [(depth(spheres, d), colour) for colour, spheres in SWEEPS]
                if any(abs(value) <= EDGE for value, _ in depths):
                    rim += 1
                    continue
                inside = [colour for value, colour in depths if value < 0]
                self.assertLessEqual(len(inside), 1, (i, j))
                expected = inside[0] if inside else BLUE
                self.assertEqual(pixel(i, j), expected, "pixel %d, %d" % (i, j))
                if expected != BLUE:
                    shown[expected] += 1
                # The linear sweep renders as its spheres and cylinders.
                self.assertEqual(twin(i, j), expected, "twin pixel %d, %d" % (i, j))
        for colour, count in shown.items():
            self.assertGreater(count, 25, colour)
        self.assertLess(rim, 120)

    def test_bad_statements_fail_the_parse_at_their_line(self):
        cases = (
            ("sphere_sweep { 2, 0, 1, x, 1 }", "Parse Error: Invalid type of interpolation."),
            ("sphere_sweep { cubic_spline 3, 0, 1, x, 1, 2 * x, 1 }",
             "Parse Error: Too few modeling spheres for interpolation type."),
            ("sphere_sweep { linear_spline 1e12, 0, 1 }", "Parse Error: Too many modeling spheres in sphere sweep."),
            ("sphere_sweep { linear_spline 2, 0, 1, x, 1 / 0 }",
             "Parse Error: Illegal value in sphere sweep: not a finite number."),
        )
        for statement, message in cases:
            with self.subTest(statement):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n\n" + statement + "\n")
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))
