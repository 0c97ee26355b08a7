"""End-to-end tests of the program: julia fractals show the set where an
independent march along each camera ray finds it.

tests/scenes/julia_fractals.qel holds, for each Kind, a julia fractal of one
algebra and map, turned by 30 degrees about y and moved to z = 3 in front of
the default camera: at the origin looking along +z, with pixel (i, j) of a
W x H image looking along ((i + 0.5) / W - 0.5) * 1.33, 0.5 - (j + 0.5) / H,
1. The set is flat red, the background blue.
"""

import math
import os

from cli_test import CliCase

WIDTH, HEIGHT = 24, 18
RED, BLUE = (255, 0, 0), (0, 0, 255)
SCENE = "julia_fractals.qel"


def hamilton(a, b):
    s, t = a[0], b[0]
    u, w = a[1:], b[1:]
    return (s * t - (u[0] * w[0] + u[1] * w[1] + u[2] * w[2]),
            s * w[0] + t * u[0] + u[1] * w[2] - u[2] * w[1],
            s * w[1] + t * u[1] + u[2] * w[0] - u[0] * w[2],
            s * w[2] + t * u[2] + u[0] * w[1] - u[1] * w[0])


def pair_power(q, n):
    """The hypercomplex power: both complex halves raised to n."""
    c1 = complex(q[0] - q[3], q[1] + q[2]) ** n
    c2 = complex(q[0] + q[3], q[1] - q[2]) ** n
    return ((c1.real + c2.real) / 2, (c1.imag + c2.imag) / 2, (c1.imag - c2.imag) / 2, (c2.real - c1.real) / 2)


# Kind: the julia parameter, the map, and the squared escape radius (the
# quaternion one from the parameter's length, capped at radius 2).
KINDS = {
    1: ("quaternion sqr", (-0.083, 0, -0.83, -0.025), lambda q: hamilton(q, q)),
    2: ("quaternion cube", (-0.3, 0.2, 0.1, 0), lambda q: hamilton(q, hamilton(q, q))),
    3: ("hypercomplex sqr", (-0.3, 0.1, 0.2, 0.1), lambda q: pair_power(q, 2)),
    4: ("hypercomplex cube", (-0.1, 0.2, 0, 0.1), lambda q: pair_power(q, 3)),
}


def radius(kind):
    c = KINDS[kind][1]
    return min(math.sqrt(sum(x * x for x in c)) + 1.0000001, 2.0) if kind <= 2 else 4.0


def inside(kind, p):
    _, c, f = KINDS[kind]
    r = radius(kind)
    exit_value = r * r + 1e-7 if kind <= 2 else 16.0
    q = (p[0], p[1], p[2], 0.0)
    for _ in range(6):
        if sum(x * x for x in q) > exit_value:
            return False
        m = f(q)
        q = tuple(m[k] + c[k] for k in range(4))
    return True


def to_object(v, point):
    """Undoes rotate y * 30 and (for a point) translate z * 3."""
    x, y, z = v
    if point:
        z -= 3
    b = math.radians(-30)
    return x * math.cos(b) + z * math.sin(b), y, -x * math.sin(b) + z * math.cos(b)


def meets(kind, i, j, step=4e-3):
    """Whether the camera ray through (i, j) meets the set, marching in
    small steps across the bounding sphere."""
    d = to_object((((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0), False)
    n = math.sqrt(sum(x * x for x in d))
    d = tuple(x / n for x in d)
    o = to_object((0.0, 0.0, 0.0), True)
    b = -sum(o[k] * d[k] for k in range(3))
    h = radius(kind) ** 2 - (sum(x * x for x in o) - b * b)
    if h <= 0:
        return False
    t, end = b - math.sqrt(h), b + math.sqrt(h)
    while t < end:
        if inside(kind, tuple(o[k] + t * d[k] for k in range(3))):
            return True
        t += step
    return False


class Julia(CliCase):
    def test_each_algebra_shows_the_set_where_a_march_finds_it(self):
        self.copy_scenes(SCENE)
        for kind, (name, _, _) in KINDS.items():
            with self.subTest(name):
                pixel = self.render_ppm(SCENE, WIDTH, HEIGHT, "-A", "Declare=Kind=%d" % kind,
                                        out="k%d.ppm" % kind)[0]
                counts = {True: 0, False: 0}
                for j in range(1, HEIGHT, 2):
                    for i in range(0, WIDTH, 2):
                        hit = meets(kind, i, j)
                        # Only pixels well inside or outside the silhouette:
                        # the rays a quarter pixel around agree.
                        if any(meets(kind, i + di, j + dj) != hit for di in (-0.25, 0.25) for dj in (-0.25, 0.25)):
                            continue
                        counts[hit] += 1
                        self.assertEqual(pixel(i, j), RED if hit else BLUE,
                                         "%s: pixel %d, %d" % (name, i, j))
                self.assertGreater(counts[True], 5, name)
                self.assertGreater(counts[False], 5, name)

    def test_bad_statements_fail_the_parse_at_their_line(self):
        cases = (
            ("julia_fractal { <0, 0, 0, 0>\nslice <0, 0, 0, 0>, 1 }", "Slice vector is zero."),
            ("julia_fractal { <0, 0, 0, 0>\nslice <1, 0, 0, 0>, 1 }", "Slice t component is zero."),
            ("julia_fractal { <0, 0, 0, 0> quaternion\nreciprocal }",
             "Illegal function: quaternion only supports sqr and cube"),
            ("julia_fractal { <0, 0, 0, 0>\nmax_iteration 1e10 }", "Julia fractal max_iteration is out of range."),
            ("julia_fractal { <0, 0, 0, 0>\nsqrt }", "Expected 'fractal keyword'"),
        )
        for text, message in cases:
            with self.subTest(text):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n" + text + "\n")
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: Parse Error: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))
