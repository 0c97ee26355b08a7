"""End-to-end tests of the program: blobs of a few components render as
the shapes their fields give by hand, with component textures blended by
field strength, and a blob's errors name the file and line.

The scene tests/scenes/blob_shapes.qel puts its shapes about (0, 0, 3)
before the default camera (at the origin, looking along +z, direction 1
long, up y and right 1.33 x), white with a flat finish on a blue
background. Pixel (i, j) of a W x H image looks along d = (x, y, 1) with
x = ((i + 0.5) / W - 0.5) * 1.33 and y = 0.5 - (j + 0.5) / H. A single
component of strength 1 and radius 1 at threshold 0.5 has the field
(1 - r^2)^2, which is 0.5 at r = sqrt(1 - sqrt(0.5)).
"""

import math
import os

from cli_test import CliCase, srgb

SCENE = "blob_shapes.qel"
WIDTH, HEIGHT = 33, 25
WHITE = (255, 255, 255)
BLUE = (0, 0, 255)
R = math.sqrt(1 - math.sqrt(0.5))
# Pixels whose ray passes the surface this close to tangent are its rim.
RIM = 0.03


def ray(i, j):
    x = ((i + 0.5) / WIDTH - 0.5) * 1.33
    y = 0.5 - (j + 0.5) / HEIGHT
    n = math.sqrt(x * x + y * y + 1)
    return (x / n, y / n, 1 / n)


def distance_to_segment(d, a, b):
    """The least distance between the line through the origin along the unit
    vector d and the segment from a to b: with both taken across d, the
    nearest point of the segment's shadow to the line."""
    across = lambda v: [v[c] - sum(v[k] * d[k] for k in range(3)) * d[c] for c in range(3)]
    a0 = across(a)
    u = across([b[c] - a[c] for c in range(3)])
    uu = sum(x * x for x in u)
    s = 0.0 if uu == 0 else min(max(-sum(a0[c] * u[c] for c in range(3)) / uu, 0.0), 1.0)
    return math.sqrt(sum((a0[c] + s * u[c]) ** 2 for c in range(3)))


def field(p, centre):
    r2 = sum((p[c] - centre[c]) ** 2 for c in range(3))
    return (1 - r2) ** 2 if r2 < 1 else 0.0


class Blob(CliCase):
    def render(self, shape, *options):
        self.copy_scenes(SCENE)
        out = "shape%s.ppm" % "_".join((shape,) + options).replace("=", "")
        pixel, _ = self.render_ppm(SCENE, WIDTH, HEIGHT, "-A", "-D", "Declare=Shape=" + shape,
                                   *("Declare=" + o for o in options), out=out)
        return [[pixel(i, j) for i in range(WIDTH)] for j in range(HEIGHT)]

    def expect_silhouette(self, image, distance, radius, name):
        """White where the ray passes the core closer than radius, blue
        where farther, rims left out; returns the number of white pixels."""
        inside = 0
        for j in range(HEIGHT):
            for i in range(WIDTH):
                d = distance(ray(i, j))
                if abs(d - radius) < RIM:
                    continue
                inside += d < radius
                self.assertEqual(image[j][i], WHITE if d < radius else BLUE, "%s pixel %d, %d at %.3f" % (name, i, j, d))
        return inside

    def test_a_single_component_is_the_sphere_of_the_hand_computed_radius(self):
        centre = (0, 0, 3)
        to_centre = lambda d: distance_to_segment(d, centre, centre)
        for shape in ("0", "1", "2"):
            with self.subTest(shape=shape):
                self.assertGreater(self.expect_silhouette(self.render(shape), to_centre, R, shape), 20)

    def test_a_cylindrical_component_is_the_capsule_around_its_segment(self):
        to_axis = lambda d: distance_to_segment(d, (-0.6, 0, 3), (0.6, 0, 3))
        for shape in ("3", "4"):
            with self.subTest(shape=shape):
                self.assertGreater(self.expect_silhouette(self.render(shape), to_axis, R, shape), 50)

    def test_a_negative_component_bores_a_hole(self):
        image = self.render("6")
        to_centre = lambda d: distance_to_segment(d, (0, 0, 3), (0, 0, 3))
        seen = {"hole": 0, "ring": 0}
        for j in range(HEIGHT):
            for i in range(WIDTH):
                d = to_centre(ray(i, j))
                # The ray stays within 0.12 of the axis across the sphere, where
                # the cylinder's field is below -7: no surface.
                if d < 0.1:
                    seen["hole"] += 1
                    self.assertEqual(image[j][i], BLUE, (i, j))
                # Farther than 0.3 from the axis throughout: the sphere alone.
                elif 0.4 < d < R - RIM:
                    seen["ring"] += 1
                    self.assertEqual(image[j][i], WHITE, (i, j))
        self.assertGreater(seen["hole"], 0)
        self.assertGreater(seen["ring"], 10)

    def test_component_textures_blend_by_field_and_the_hierarchy_changes_no_pixel(self):
        image = self.render("5")
        centres = ((-0.5, 0, 3), (0.5, 0, 3))
        checked = 0
        for j in range(HEIGHT):
            for i in range(WIDTH):
                d = ray(i, j)
                at = lambda t: [t * d[c] for c in range(3)]
                total = lambda t: field(at(t), centres[0]) + field(at(t), centres[1])
                # The first crossing of the summed field, stepped and bisected;
                # rays that only graze it are left out.
                steps = [1.5 + k * 0.01 for k in range(300)]
                peak = max(total(t) for t in steps)
                if peak < 0.45:
                    self.assertEqual(image[j][i], BLUE, (i, j))
                    continue
                if peak < 0.6:
                    continue
                hi = next(t for t in steps if total(t) >= 0.5)
                lo = hi - 0.01
                for _ in range(50):
                    mid = (lo + hi) / 2
                    lo, hi = (lo, mid) if total(mid) >= 0.5 else (mid, hi)
                p = at(hi)
                red, green = field(p, centres[0]), field(p, centres[1])
                expected = (srgb(red / (red + green)), srgb(green / (red + green)), 0)
                for c in range(3):
                    self.assertLessEqual(abs(image[j][i][c] - expected[c]), 2, (i, j, image[j][i], expected))
                checked += 1
        self.assertGreater(checked, 50)
        # The neck's middle pixel sees both fields alike.
        self.assertEqual(image[HEIGHT // 2][WIDTH // 2], (srgb(0.5), srgb(0.5), 0))
        self.assertEqual(self.render("5", "Hierarchy=0"), image)

    def test_errors_name_the_file_and_line(self):
        cases = {
            "blob {\n  threshold 0.5\n}": (3, "Need at least one component in a blob."),
            "blob {\n  cylinder { <1, 1, 1>, <1, 1, 1>, 1, 1 }\n}": (2, "Degenerate cylindrical component in blob."),
            "blob {\n  sphere { 0, 1, 1 }\n  sphere { 0, 0, 1 }\n}": (3, "Blob component radius must be greater than zero."),
        }
        for body, (line, text) in cases.items():
            with self.subTest(text=text):
                self.write("e.qel", "#version 3.7;\n" + body + "\n")
                r = self.run_qeltrace("+Ie.qel", "+W8", "+H8", "+Oe.png")
                self.assertIn("\nFile 'e.qel' line %d: Parse Error: %s\n" % (line + 1, text),
                              r.err.replace("\n ", " "), r)
                self.assertNotIn("Fatal error in renderer", r.err, r)
                self.assertFalse(os.path.exists(self.path("e.png")))
