"""End-to-end tests of the program: lathes and surfaces of revolution render
like the analytic shapes they describe.

tests/scenes/lathe_twins.qel holds, for each odd Kind, a lathe or sor, and
for the next even Kind its analytic twin, alone or in CSG, tilted towards
the default camera: at the origin looking along +z, with pixel (i, j) of a
W x H image looking along ((i + 0.5) / W - 0.5) * 1.33, 0.5 - (j + 0.5) / H,
1. The pigment's colour rises with the hit's height in the shape's space, so
equal pixels mean equal hits.
"""

import math
import os

from cli_test import CliCase, srgb

WIDTH, HEIGHT = 40, 30
BLUE = (0, 0, 255)
SCENE = "lathe_twins.qel"

# Kind of the lathe or sor, what it is, and the Kind of its twin.
PAIRS = (
    (1, "a linear lathe of two points: the open cylinder", 2),
    (3, "a linear lathe of two points: the open cone", 4),
    (5, "a sor of constant radius: the closed cylinder", 6),
    (7, "an open sor of constant radius: the open cylinder", 8),
    (21, "a closed linear lathe: the closed cylinder", 22),
    (9, "the closed lathe in an intersection", 10),
    (11, "the closed lathe in a difference", 12),
    (13, "the sor in an intersection", 14),
    (15, "the sor in a difference", 16),
    (17, "the cone lathe in a difference", 18),
    (19, "the cone lathe in an intersection", 20),
    (23, "the two-point tube, which holds no volume, in an intersection", 24),
)


def ray_direction(i, j):
    return (((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0)


def to_object(v, point):
    """Undoes rotate x * -35, rotate y * 20 and (for a point) translate
    z * 3.5, the rotations of row vectors: about x, y' = y cos - z sin; about
    y, x' = x cos + z sin."""
    x, y, z = v
    if point:
        z -= 3.5
    b = math.radians(-20)
    x, z = x * math.cos(b) + z * math.sin(b), -x * math.sin(b) + z * math.cos(b)
    a = math.radians(35)
    y, z = y * math.cos(a) - z * math.sin(a), y * math.sin(a) + z * math.cos(a)
    return x, y, z


def drum_hit(d):
    """The nearest hit of the ray from the camera with the solid cylinder of
    radius 1 from height -1 to 1: (face, height) or None."""
    o = to_object((0.0, 0.0, 0.0), True)
    u = to_object(d, False)
    hits = []
    a = u[0] ** 2 + u[2] ** 2
    b = o[0] * u[0] + o[2] * u[2]
    c = o[0] ** 2 + o[2] ** 2 - 1
    disc = b * b - a * c
    if disc >= 0:
        for t in ((-b - math.sqrt(disc)) / a, (-b + math.sqrt(disc)) / a):
            if t > 0 and abs(o[1] + t * u[1]) <= 1:
                hits.append((t, "side"))
    for h in (-1.0, 1.0):
        t = (h - o[1]) / u[1]
        if t > 0 and (o[0] + t * u[0]) ** 2 + (o[2] + t * u[2]) ** 2 <= 1:
            hits.append((t, "cap %g" % h))
    if not hits:
        return None
    t, face = min(hits)
    return face, o[1] + t * u[1]


class Lathe(CliCase):
    def render(self, kind):
        self.copy_scenes(SCENE)
        return self.render_ppm(SCENE, WIDTH, HEIGHT, "-A", "Declare=Kind=%d" % kind, out="k%d.ppm" % kind)[0]

    def test_each_shape_renders_like_its_twin(self):
        for kind, name, twin in PAIRS:
            with self.subTest(name):
                shape, analytic = self.render(kind), self.render(twin)
                shown = 0
                for j in range(HEIGHT):
                    for i in range(WIDTH):
                        got, expected = shape(i, j), analytic(i, j)
                        shown += expected != BLUE
                        self.assertTrue(all(abs(g - e) <= 2 for g, e in zip(got, expected)),
                                        "%s: pixel %d, %d is %s, its twin %s" % (name, i, j, got, expected))
                self.assertGreater(shown, 100, name)

    def test_profiles_of_many_points_render_like_few(self):
        # 300 points: more distinct heights (and for the lathe, whose every
        # radius is its own, 1 + k * 1e-9, radii) than the render threads'
        # lists hold by default, so the lists must follow the scene's
        # largest profile.
        def points(heights, step):
            return ", ".join("<%.12f, %.12f>" % (1 + k * step, h) for k, h in enumerate(heights))

        tube = "lathe { 300, %s }" % points([-1 + 2 * k / 299 for k in range(300)], 1e-9)
        drum = "sor { 300, %s }" % points([-1 + 2 * (k - 1) / 297 for k in range(300)], 0)
        for many, few in ((tube, "cylinder { <0, -1, 0>, <0, 1, 0>, 1 open }"),
                          (drum, "cylinder { <0, -1, 0>, <0, 1, 0>, 1 }")):
            images = []
            for name, shape in (("many", many), ("few", few)):
                self.write(name + ".qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n"
                           "background { rgb <0, 0, 1> }\n"
                           "object { %s pigment { gradient y color_map { [0 rgb <1, 0, 0>] [1 rgb <0, 1, 0>] }\n"
                           "  scale 4 translate -2 * y } finish { ambient 1 diffuse 0 }\n"
                           "  rotate x * -35 rotate y * 20 translate z * 3.5 }\n" % shape)
                images.append(self.render_ppm(name + ".qel", WIDTH, HEIGHT, "-A")[0])
            got, expected = images
            shown = 0
            for j in range(HEIGHT):
                for i in range(WIDTH):
                    shown += expected(i, j) != BLUE
                    self.assertTrue(all(abs(g - e) <= 2 for g, e in zip(got(i, j), expected(i, j))),
                                    "pixel %d, %d is %s, its twin %s" % (i, j, got(i, j), expected(i, j)))
            self.assertGreater(shown, 100)

    def test_the_sor_shows_the_cylinder_where_the_geometry_says(self):
        # Pixels whose ray, and rays a quarter pixel around it, meet the same
        # face (or nothing): the background, or the colour of the height.
        pixel = self.render(5)
        checked = set()
        for j in range(HEIGHT):
            for i in range(WIDTH):
                hit = drum_hit(ray_direction(i, j))
                around = [drum_hit(ray_direction(i + di, j + dj)) for di in (-0.25, 0.25) for dj in (-0.25, 0.25)]
                if any((h is None) != (hit is None) or (h and h[0] != hit[0]) for h in around):
                    continue
                if hit is None:
                    expected = BLUE
                else:
                    v = (hit[1] + 2) / 4
                    expected = (srgb(1 - v), srgb(v), 0)
                checked.add(hit[0] if hit else "background")
                got = pixel(i, j)
                self.assertTrue(all(abs(g - e) <= 2 for g, e in zip(got, expected)),
                                "pixel %d, %d is %s, expected %s" % (i, j, got, expected))
        # The view shows the background, the wall and one cap.
        self.assertEqual(len(checked), 3, checked)

    def test_bad_profiles_fail_the_parse_at_their_line(self):
        cases = (
            ("lathe { bezier_spline\n0 }", "Lathe with Bezier splines must have four points per segment."),
            ("lathe { 3, <1, 0>,\n<-1, 1>, <1, 2> }", "Incorrect point in lathe."),
            ("lathe { 2, <1, 0>,\n<1, 1e400> }", "Illegal value in lathe: not a finite number."),
            ("sor { 4, <1, 0>, <1, 1>,\n<1, 1>, <1, 2> }", "Incorrect point in surface of revolution."),
        )
        for text, message in cases:
            with self.subTest(text):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n" + text + "\n")
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: Parse Error: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))

    def test_profiles_of_extreme_values_render_or_fail_cleanly(self):
        # Squares that overflow, heights a few units of the last place
        # apart, and a slope system too ill-conditioned to invert: every
        # render ends, and a singular system is a parse error at its line.
        body = ("global_settings { assumed_gamma 1.0 }\nbackground { rgb <0, 0, 1> }\n"
                "#declare T = texture { pigment { rgb <1, 0, 0> } finish { ambient 1 diffuse 0 } }\n"
                "lathe { 2, <1e200, 0>, <1e200, 1e-300> texture { T } translate z * 5 }\n"
                "lathe { cubic_spline 4, <1e300, -1e300>, <1e-300, 0>, <1e300, 1e300>, <0, 1>\n"
                "  texture { T } translate z * 5 }\n"
                "lathe { bezier_spline 4, <0, 0>, <1e150, 1e150>, <1e150, -1e150>, <0, 0> sturm\n"
                "  texture { T } translate z * 5 }\n"
                "sor { 4, <0, -1>, <1e-300, 0>, <1e300, 1>, <0, 2> sturm texture { T } translate z * 5 }\n")
        self.write("extreme.qel", "#version 3.7;\n" + body)
        self.render_ppm("extreme.qel", 16, 12, "-A")
        self.write("singular.qel", "#version 3.7;\n" + body +
                   "sor { 4, <1e300, -1e300>, <1e300, 0>, <1e300, 1e-300>, <1e300, 1e300> }\n")
        r = self.run_qeltrace("+Isingular.qel", "+W8", "+H8", "+FP", "+Osingular.ppm")
        self.assertEqual(r.code, 1, r)
        self.assertIn("File 'singular.qel' line 11: Parse Error: Singular matrix in MInvers.", r.err, r)
        self.assertFalse(os.path.exists(self.path("singular.ppm")))
