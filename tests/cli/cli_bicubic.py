"""End-to-end tests of the program: a bicubic patch renders where its
surface lies, alone, clipped and in CSG.

tests/scenes/bicubic_dome.qel holds one patch over the square -1..1 in x and
y whose heights bulge towards the default camera, moved to z = 4: at the
origin looking along +z, pixel (i, j) of a W x H image looking along
((i + 0.5) / W - 0.5) * 1.33, 0.5 - (j + 0.5) / H, 1. Its pigment runs from
red to green with the hit's z, so each pixel tells how deep its ray met the
patch. The hit is found here by solving the bicubic surface itself along
the ray; rays near the patch's border, or near the cut of the clipping box,
are left out.
"""

import os

from cli_test import CliCase, srgb

WIDTH, HEIGHT = 40, 30
BLUE = (0, 0, 255)
SCENE = "bicubic_dome.qel"
HEIGHTS = ((0, 0.5, 0.5, 0), (0.5, 1.5, 1.5, 0.5), (0.5, 1.5, 1.5, 0.5), (0, 0.5, 0.5, 0))
CUT = 0.25
MARGIN = 0.03


def ray_direction(i, j):
    return (((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0)


def bernstein(k, t):
    return (1, 3, 3, 1)[k] * t ** k * (1 - t) ** (3 - k)


def bulge(u, v):
    return sum(bernstein(i, u) * bernstein(j, v) * HEIGHTS[i][j] for i in range(4) for j in range(4))


def dome_hit(d):
    """The nearest hit of the camera ray with the patch, as (u, v, point),
    or None. Along the ray z = t, x = t dx and y = t dy, and the surface is
    x = 2u - 1, y = 2v - 1, z = 4 - bulge(u, v): a root of
    t - 4 + bulge((t dx + 1) / 2, (t dy + 1) / 2), searched from the near
    side and bisected."""
    dx, dy, _ = d

    def f(t):
        return t - 4 + bulge((t * dx + 1) / 2, (t * dy + 1) / 2)

    steps = 60
    lo = 2.5
    for k in range(1, steps + 1):
        hi = 2.5 + 1.5 * k / steps
        if f(lo) <= 0 < f(hi) or f(hi) == 0:
            break
        lo = hi
    else:
        return None
    for _ in range(60):
        mid = (lo + hi) / 2
        if f(mid) > 0:
            hi = mid
        else:
            lo = mid
    t = (lo + hi) / 2
    u, v = (t * dx + 1) / 2, (t * dy + 1) / 2
    return u, v, (t * dx, t * dy, t)


def depth_colour(z):
    v = (z - 2.5) / 2
    return (srgb(1 - v), srgb(v), 0)


class Bicubic(CliCase):
    def render(self, patch_type, steps, form):
        self.copy_scenes(SCENE)
        out = "dome_%d_%d_%d.ppm" % (patch_type, steps, form)
        return self.render_ppm(SCENE, WIDTH, HEIGHT, "-A", "Declare=Type=%d" % patch_type,
                               "Declare=Steps=%d" % steps, "Declare=Form=%d" % form, out=out)[0]

    def test_the_patch_shows_the_solved_surface_alone_clipped_and_in_csg(self):
        hits = {(i, j): dome_hit(ray_direction(i, j)) for j in range(HEIGHT) for i in range(WIDTH)}
        for patch_type in (0, 1):
            for form in (0, 1, 2):
                with self.subTest(type=patch_type, form=form):
                    pixel = self.render(patch_type, 5, form)
                    shown = {"patch": 0, "background": 0, "cut": 0}
                    for j in range(HEIGHT):
                        for i in range(WIDTH):
                            hit = hits[i, j]
                            if hit is not None:
                                u, v, point = hit
                                if min(u, v, 1 - u, 1 - v) < MARGIN:
                                    continue
                                if u < 0 or v < 0 or u > 1 or v > 1:
                                    hit = None
                            where = "pixel %d, %d" % (i, j)
                            if hit is None:
                                shown["background"] += 1
                                self.assertEqual(pixel(i, j), BLUE, where)
                                continue
                            # Clipped or cut, the part above the box shows
                            # the background: the patch has no inside, so
                            # nothing of it lies behind.
                            if form and abs(point[1] - CUT) < MARGIN:
                                continue
                            if form and point[1] > CUT:
                                shown["cut"] += 1
                                self.assertEqual(pixel(i, j), BLUE, where)
                                continue
                            shown["patch"] += 1
                            expected = depth_colour(point[2])
                            self.assertTrue(all(abs(g - e) <= 3 for g, e in zip(pixel(i, j), expected)),
                                            "%s is %s, expected %s" % (where, pixel(i, j), expected))
                    self.assertGreater(shown["patch"], 60, shown)
                    self.assertGreater(shown["background"], 200, shown)
                    if form:
                        self.assertGreater(shown["cut"], 30, shown)

    def test_bad_patches_fail_the_parse_at_their_line(self):
        points = ", ".join("<%d, %d, 0>" % (i, j) for i in range(4) for j in range(4))
        cases = (
            ("bicubic_patch {\n u_steps 2 %s }" % points, "Undefined bicubic patch type."),
            ("bicubic_patch { type 1\n u_steps -3 %s }" % points, "Bicubic patch u_steps must be between 0 and 8."),
            ("bicubic_patch { type 0\n <0, 0, 1e400> }", "Illegal value in bicubic patch: not a finite number."),
        )
        for text, message in cases:
            with self.subTest(text):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n" + text + "\n")
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: Parse Error: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))

    def test_steps_above_the_limit_warn_and_render(self):
        self.copy_scenes(SCENE)
        pixel, r = self.render_ppm(SCENE, 8, 8, "-A", "Declare=Type=1", "Declare=Steps=30", out="capped.ppm")
        self.assertIn("Bicubic patch u_steps 30 is above the limit; using 8.", r.err.replace("\n ", " "), r)
        self.assertNotEqual(pixel(4, 4), BLUE)
