"""End-to-end tests of the program: prisms render like the analytic solids
they describe, alone and in CSG.

tests/scenes/prism_box.qel and prism_pyramid.qel hold a solid written as a
prism (Declare=Kind=0) or as its analytic twin (Kind=1): a box, or the
intersection of the pyramid's six planes. Form 0 shows it alone, Form 1 in
an intersection with a sphere, Form 2 in a difference with it. The solid is
red, the sphere green, on a blue background, lit by one light, in front of
the default camera: at the origin looking along +z, pixel (i, j) of a W x H
image looking along ((i + 0.5) / W - 0.5) * 1.33, 0.5 - (j + 0.5) / H, 1.

Each pixel's ray is followed through the solids here, as intervals of the
ray parameter in which it lies within each convex solid: the colour it must
show follows from those, and rays whose outcome turns on a difference of
less than EDGE (edges, silhouettes, the seam of the sphere) are left out.
On the other pixels the prism's render must match that colour and the
twin's render within one step of shading, which also holds the normals.
"""

import math
import os

from cli_test import CliCase

WIDTH, HEIGHT = 48, 36
EDGE = 0.02
BACKGROUND, SOLID, BALL = "background", "solid", "ball"


def ray_direction(i, j):
    return (((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0)


def halfspace_interval(planes, origin, d):
    """The ray parameters within every half-space n . p <= c, as (entry,
    exit), entry > exit when there are none."""
    entry, exit_ = -math.inf, math.inf
    for n, c in planes:
        nd = sum(a * b for a, b in zip(n, d))
        no = sum(a * b for a, b in zip(n, origin))
        if nd == 0.0:
            if no > c:
                return (math.inf, -math.inf)
            continue
        t = (c - no) / nd
        if nd > 0.0:
            exit_ = min(exit_, t)
        else:
            entry = max(entry, t)
    return (entry, exit_)


def sphere_interval(centre, radius, origin, d):
    oc = [o - c for o, c in zip(origin, centre)]
    a = sum(x * x for x in d)
    b = sum(x * y for x, y in zip(oc, d))
    c = sum(x * x for x in oc) - radius * radius
    disc = b * b - a * c
    if disc < 0.0:
        return (math.inf, -math.inf)
    root = math.sqrt(disc)
    return ((-b - root) / a, (-b + root) / a)


def least(margins):
    """The least margin; a difference of two missing intervals counts as
    none."""
    return min((m for m in margins if not math.isnan(m)), default=math.inf)


def visible(form, solid, ball):
    """What the ray shows first, and the least margin its outcome turns on."""
    (e1, x1), (e2, x2) = solid, ball
    margins = [abs(x1 - e1)]
    if form == 0:
        return (SOLID if e1 < x1 else BACKGROUND), least(margins)
    margins.append(abs(x2 - e2))
    if form == 1:
        entry, exit_ = max(e1, e2), min(x1, x2)
        margins += [abs(exit_ - entry), abs(e1 - e2)]
        if e1 >= x1 or e2 >= x2 or entry >= exit_:
            return BACKGROUND, least(margins)
        return (SOLID if e1 > e2 else BALL), least(margins)
    # The solid less the ball: the solid's entry unless the ball holds it,
    # else the ball's far side while the solid goes on beyond it.
    if e1 >= x1:
        return BACKGROUND, least(margins)
    if e2 >= x2:
        return SOLID, least(margins)
    margins += [abs(e1 - e2), abs(e1 - x2), abs(x1 - x2)]
    if e1 < e2 or e1 > x2:
        return SOLID, least(margins)
    return (BALL if x2 < x1 else BACKGROUND), least(margins)


BOX = {
    "scene": "prism_box.qel",
    "offset": (1.1, -0.6, 4.5),
    "planes": [((1, 0, 0), 1), ((-1, 0, 0), 1), ((0, 1, 0), 0.5), ((0, -1, 0), 0.5), ((0, 0, 1), 1),
               ((0, 0, -1), 1)],
    "ball": ((0.6, 0.5, -0.6), 0.8),
}
# |x| <= -y, |z| <= -y, -1.5 <= y <= -0.5.
PYRAMID = {
    "scene": "prism_pyramid.qel",
    "offset": (0.6, 0.4, 5.0),
    "planes": [((1, 1, 0), 0), ((-1, 1, 0), 0), ((0, 1, 1), 0), ((0, 1, -1), 0), ((0, 1, 0), -0.5),
               ((0, -1, 0), 1.5)],
    "ball": ((0.3, -0.6, -0.5), 0.6),
}


class Prism(CliCase):
    def render(self, solid, kind, form):
        self.copy_scenes(solid["scene"])
        out = "%s_%d_%d.ppm" % (solid["scene"][:-4], kind, form)
        return self.render_ppm(solid["scene"], WIDTH, HEIGHT, "-A", "Declare=Kind=%d" % kind,
                               "Declare=Form=%d" % form, out=out)[0]

    @staticmethod
    def shown(pixel):
        r, g, b = pixel
        if b > 200 and r < 50 and g < 50:
            return BACKGROUND
        if b < 20 and r > g + 40:
            return SOLID
        if b < 20 and g > r + 40:
            return BALL
        return "unclear %r" % (pixel,)

    def assertLikeTheTwin(self, solid):
        # The whole scene is moved by the offset: the rays start at minus it.
        origin = tuple(-c for c in solid["offset"])
        centre, radius = solid["ball"]
        for form in (0, 1, 2):
            with self.subTest(scene=solid["scene"], form=form):
                prism = self.render(solid, 0, form)
                twin = self.render(solid, 1, form)
                seen = {BACKGROUND: 0, SOLID: 0, BALL: 0}
                for j in range(HEIGHT):
                    for i in range(WIDTH):
                        d = ray_direction(i, j)
                        expected, margin = visible(form, halfspace_interval(solid["planes"], origin, d),
                                                   sphere_interval(centre, radius, origin, d))
                        if margin < EDGE:
                            continue
                        seen[expected] += 1
                        where = "pixel %d, %d" % (i, j)
                        self.assertEqual(self.shown(twin(i, j)), expected, "twin " + where)
                        self.assertEqual(self.shown(prism(i, j)), expected, "prism " + where)
                        for a, b in zip(prism(i, j), twin(i, j)):
                            self.assertLessEqual(abs(a - b), 1, "shading at " + where)
                # Enough of each outcome for the comparison to mean something.
                self.assertGreater(seen[SOLID], 20, seen)
                self.assertGreater(seen[BACKGROUND], 200, seen)
                if form:
                    self.assertGreater(seen[BALL], 5, seen)

    def test_a_linear_prism_of_a_square_renders_like_the_box(self):
        self.assertLikeTheTwin(BOX)

    def test_a_conic_prism_renders_like_the_pyramid_of_its_planes(self):
        self.assertLikeTheTwin(PYRAMID)

    def test_bad_prisms_fail_the_parse_at_their_line(self):
        cases = (
            ("bezier_spline 0, 1, 0", "Prism with Bezier splines must have four points per segment."),
            ("bezier_spline 0, 1, -8, <0, 0>", "Prism with Bezier splines must have four points per segment."),
            ("0, 1, 1e12, <0, 0>", "Prism point count is out of range."),
            ("cubic_spline 0, 1, 6, <0, 0>, <1, 0>, <0, 1>, <-1, 0>, <0, -1>, <2, 2>", "Too few points in prism."),
        )
        for body, message in cases:
            with self.subTest(body):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n\nprism { %s }\n"
                           % body)
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: Parse Error: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))

    def test_an_open_bezier_curve_warns_and_renders_nothing(self):
        self.write("open.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\nbackground { rgb <0, 0, 1> }\n"
                   "prism { bezier_spline -1, 1, 4, <-1, -1>, <1, -1>, <1, 1>, <-1, 1>\n"
                   "  pigment { rgb <1, 0, 0> } finish { ambient 1 diffuse 0 } translate z * 5 }\n")
        pixel, r = self.render_ppm("open.qel", 8, 8, "-A")
        self.assertIn("Prism not closed. Ignoring it.", r.err.replace("\n ", " "), r)
        self.assertEqual({pixel(i, j) for i in range(8) for j in range(8)}, {(0, 0, 255)})
