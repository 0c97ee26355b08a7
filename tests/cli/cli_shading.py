"""End-to-end tests of the program: surface shading of the scenes under
tests/scenes (diffuse and Phong light, shadows, area lights, mirrors,
glass, dispersion) rendered small, at chosen pixels against values worked
out here.

Every scene uses the default camera (at the origin looking along +z,
direction 1 long, up y, right 1.33 x): pixel (i, j) of a 32 x 24 image
looks along ((i + 0.5) / 32 - 0.5) * 1.33, 0.5 - (j + 0.5) / 24, 1. The
scenes set assumed_gamma 1.0 and the PPM file holds sRGB-encoded values, so
a linear value v is expected as round(255 * srgb(v)), to within 2.
"""

import math
import re

from cli_test import CliCase

WIDTH, HEIGHT = 32, 24
WALL = 5.5
TOLERANCE = 2


def srgb(v):
    v = min(max(v, 0.0), 1.0)
    e = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return round(255 * e)


def direction(i, j):
    return (((i + 0.5) / WIDTH - 0.5) * 1.33, 0.5 - (j + 0.5) / HEIGHT, 1.0)


def wall_point(i, j):
    d = direction(i, j)
    return tuple(WALL * c for c in d)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def norm(a):
    n = math.sqrt(dot(a, a))
    return tuple(x / n for x in a)


def lambert(point, light):
    """Cosine between the wall's normal (-z) and the way to the light, and
    the light's distance."""
    to_light = sub(light, point)
    d = math.sqrt(dot(to_light, to_light))
    return -to_light[2] / d, d


def wall_edge_x(x_light):
    """Wall X beyond which the box x >= 0.5, 0.5 <= z <= 1 hides a light at
    (x_light, 0, -5.5): the ray to the wall point X is inside the box's x
    range at z = 0.5 or z = 1 (it is straight, so at one of the ends)."""
    # x(z) = x_light + (X - x_light) * (z + 5.5) / 11 >= 0.5 at z = 0.5 or
    # z = 1: the lower of the two bounds on X.
    return min(x_light + (0.5 - x_light) * 11 / (z + 5.5) for z in (0.5, 1.0))


class Shading(CliCase):
    def render(self, name, *options):
        """The pixels of the scene rendered to PPM on one thread, as a
        function of (i, j), and the console text."""
        self.copy_scenes(name)
        pixel, r = self.render_ppm(name, WIDTH, HEIGHT, "-A", "+WT1", *options)
        return pixel, r.err

    def assertPixel(self, got, linear, where):
        expected = tuple(srgb(v) for v in linear)
        for g, e in zip(got, expected):
            self.assertLessEqual(abs(g - e), TOLERANCE, "%s: %s, expected %s (linear %s)"
                                 % (where, got, expected, linear))

    def counter(self, text, label):
        m = re.search(re.escape(label) + r"\s+(\d+)", text)
        self.assertIsNotNone(m, "no %r in:\n%s" % (label, text))
        return int(m.group(1))

    def test_diffuse_light_follows_the_cosine_law_and_fades(self):
        pixel, _ = self.render("shading_diffuse.qel")
        light = (0.0, 0.0, 4.0)
        for j in range(HEIGHT):
            for i in range(WIDTH):
                p = wall_point(i, j)
                # cos = 1.5 / d; fading 2 / (1 + (d / 1)^2).
                c, d = lambert(p, light)
                v = c * 2 / (1 + d * d)
                self.assertPixel(pixel(i, j), (v, v, v), "pixel %d, %d" % (i, j))
        # At the foot (d about 1.5) the fading leaves 2 / 3.25 = 0.615.
        self.assertPixel(pixel(16, 12), (0.61, 0.61, 0.61), "foot")

    def test_an_empty_finish_gives_a_tenth_of_ambient_and_six_tenths_of_diffuse_light(self):
        pixel, _ = self.render("shading_default_finish.qel")
        light = (0.0, 0.0, 1.5)
        for j in range(HEIGHT):
            for i in range(WIDTH):
                c, _ = lambert(wall_point(i, j), light)
                v = 0.1 + 0.6 * c
                self.assertPixel(pixel(i, j), (v, v, v), "pixel %d, %d" % (i, j))

    def test_a_phong_highlight_sits_at_the_mirror_point(self):
        pixel, _ = self.render("shading_phong.qel")
        light = (2.0, 0.0, 0.0)
        normal = (0.0, 0.0, -1.0)
        for j in range(HEIGHT):
            for i in range(WIDTH):
                p = wall_point(i, j)
                eye = norm(p)
                # The eye direction mirrored about the normal, against the
                # direction to the light: phong * c^phong_size.
                r = sub(eye, tuple(2 * dot(eye, normal) * n for n in normal))
                c = dot(r, norm(sub(light, p)))
                v = max(c, 0.0) ** 10
                self.assertPixel(pixel(i, j), (v, v, v), "pixel %d, %d" % (i, j))
        # The mirror point X = 1 lies in column 20 (X = 1.03); the middle
        # rows are the brightest there, close to the full light.
        row = [pixel(i, 11)[0] for i in range(WIDTH)]
        self.assertEqual(row.index(max(row)), 20, row)
        self.assertGreater(max(row), 250, row)
        self.assertLess(row[10], 200, row)

    def shadow_case(self, name, factor):
        """The wall under the light at <0, 0, -5.5>: lit by the cosine law
        left of the box's shadow edge, and by factor times that right of it."""
        pixel, err = self.render(name)
        light = (0.0, 0.0, -5.5)
        edge = wall_edge_x(0.0)
        self.assertAlmostEqual(edge, 0.5 * 11 / 6.5)
        for j in range(HEIGHT):
            for i in range(WIDTH):
                p = wall_point(i, j)
                c, _ = lambert(p, light)
                f = factor if p[0] > edge else (1, 1, 1)
                self.assertPixel(pixel(i, j), tuple(c * x for x in f), "pixel %d, %d" % (i, j))
        return err

    def test_an_opaque_box_casts_a_sharp_shadow_and_its_shadow_tests_are_counted(self):
        err = self.shadow_case("shading_shadow_opaque.qel", (0, 0, 0))
        # One shadow ray per pixel (768 on the wall). The 12 columns right of
        # the edge (X from 1.03) are shadowed: 288 successes. The first
        # shadowed point finds the box by a search and leaves it in the
        # thread's shadow cache; each of the other 287 is answered by it.
        # A lit point tests the cached box alone (a miss, not counted) and
        # then searches once: one test.
        self.assertEqual(self.counter(err, "Shadow Ray Tests:"), 768, err)
        self.assertEqual(self.counter(err, "Succeeded:"), 288, err)
        self.assertEqual(self.counter(err, "Shadow Cache Hits:"), 287, err)

    def test_a_transparent_box_filters_its_shadow(self):
        # Each of the box's two faces multiplies the light by
        # colour * filter + transmit = <1, 0.5, 0.25> * 0.6 + 0.2.
        once = (0.8, 0.5, 0.35)
        err = self.shadow_case("shading_shadow_filter.qel", tuple(x * x for x in once))
        self.assertNotIn("Shadow Cache Hits:", err)

    def area_case(self, size, samples=5):
        """Per pixel: the expected value under a size x size area light of
        samples x samples samples (each sample column at
        x = size * (u / (samples - 1) - 0.5) lights the point or not), and
        the number of penumbra columns in the middle row.

        The grid is halved down to neighbouring samples and each level
        averages its four parts, so along u the leaves (0, 1) .. (n - 2,
        n - 1) weigh 1 / (n - 1) each and share their ends: the end samples
        weigh half a leaf, the others a whole one (5 samples: 1/8, 1/4,
        1/4, 1/4, 1/8; 3 samples: 1/4, 1/2, 1/4)."""
        name = "shading_area_%d.qel" % size if samples == 5 else "shading_area_%d_grid%d.qel" % (size, samples)
        pixel, _ = self.render(name)
        light = (0.0, 0.0, -5.5)
        xs = [size * (u / (samples - 1) - 0.5) for u in range(samples)]
        edges = [wall_edge_x(x) for x in xs]
        leaf = 1 / (samples - 1)
        weights = [leaf / 2 if u in (0, samples - 1) else leaf for u in range(samples)]
        for j in range(HEIGHT):
            for i in range(WIDTH):
                p = wall_point(i, j)
                if min(abs(p[0] - e) for e in edges) < 0.02:
                    continue  # too close to a sample's shadow edge to tell
                lit = sum(w for w, e in zip(weights, edges) if p[0] <= e)
                # The diffuse light comes from the light's centre.
                c, _ = lambert(p, light)
                v = c * lit
                self.assertPixel(pixel(i, j), (v, v, v), "size %d, %d samples, pixel %d, %d"
                                 % (size, samples, i, j))
        full = srgb(lambert(wall_point(0, 12), light)[0] * 0.999)
        return sum(1 for i in range(WIDTH) if 0 < pixel(i, 12)[0] < full - 5 and
                   wall_point(i, 12)[0] > -1)

    def test_an_area_lights_penumbra_widens_with_its_size(self):
        # Penumbra width on the wall about size * (11 / 6.5 - 1): 0.69 for
        # size 1 (3 columns of 0.229), 2.2 for size 3 (about 9 columns).
        small = self.area_case(1)
        large = self.area_case(3)
        self.assertGreaterEqual(small, 2)
        self.assertLessEqual(small, 4)
        self.assertGreaterEqual(large, 8)
        self.assertLessEqual(large, 11)
        # 3 x 3 samples over the same light: the same width in three steps
        # (the light of 1/4, 3/4 and all of the sample columns).
        coarse = self.area_case(3, samples=3)
        self.assertGreaterEqual(coarse, 8)
        self.assertLessEqual(coarse, 11)

    def test_a_mirror_sphere_reflects_what_is_behind_and_ahead(self):
        pixel, err = self.render("shading_mirror.qel")
        centre = (0.0, 0.0, 5.0)
        turned = ahead = 0
        for j in range(HEIGHT):
            for i in range(WIDTH):
                where = "pixel %d, %d" % (i, j)
                d = norm(direction(i, j))
                # |t d - centre|^2 = 1: t^2 - 2 t (d . centre) + 24 = 0.
                b = dot(d, centre)
                disc = b * b - 24
                if disc < 0:
                    if disc < -0.05:
                        self.assertPixel(pixel(i, j), (0, 0, 1), where)
                    continue
                if disc < 0.05:
                    continue  # grazing the silhouette
                t = b - math.sqrt(disc)
                n = sub(tuple(t * x for x in d), centre)
                r = sub(d, tuple(2 * dot(d, n) * x for x in n))
                if abs(r[2]) < 0.05:
                    continue
                if r[2] < 0:
                    self.assertPixel(pixel(i, j), (0.5, 0, 0), where)
                    turned += 1
                else:
                    self.assertPixel(pixel(i, j), (0, 0, 0.5), where)
                    ahead += 1
        self.assertGreater(turned, 10)
        self.assertGreater(ahead, 4)
        self.assertIn("Reflected Rays:", err)

    def test_glass_reflects_by_fresnel_and_passes_the_rest(self):
        pixel, _ = self.render("shading_glass.qel")
        # Head on: 0.04 of the red plane reflected at the front; the ray
        # inside reaches the back, passes the blue background through and
        # reflects 0.04 back, which leaves through the front towards the
        # red plane: red 0.04 + 0.04, blue 1 (the next reflections, 0.0016,
        # are below a unit of the image).
        for i, j in ((15, 11), (16, 11), (15, 12), (16, 12)):
            self.assertPixel(pixel(i, j), (0.08, 0, 1), "pixel %d, %d" % (i, j))

    def test_a_prism_reflects_totally_inside(self):
        pixel, err = self.render("shading_prism.qel")
        # Near the view axis the ray is reflected entirely at the cut face
        # and leaves towards the green plane; through clear glass it arrives
        # unchanged.
        for i, j in ((15, 11), (16, 11), (15, 12), (16, 12)):
            self.assertPixel(pixel(i, j), (0, 1, 0), "pixel %d, %d" % (i, j))
        self.assertGreater(self.counter(err, "Total Internal:"), 0, err)

    def test_dispersion_splits_each_refracted_ray_into_its_samples(self):
        plain, plain_err = self.render("shading_refraction.qel")
        spread, spread_err = self.render("shading_dispersion.qel")
        # Without dispersion a ray through the sphere is refracted twice;
        # with 7 samples it splits into 7 entering and 7 leaving rays.
        plain_count = self.counter(plain_err, "Refracted Rays:")
        self.assertGreater(plain_count, 0)
        self.assertEqual(self.counter(spread_err, "Refracted Rays:"), 7 * plain_count)
        # Through the middle both show the white background: the 7 bands
        # from 380 to 730 nm weigh it by the hue integral's rise over that
        # range, (0.9947 - 0.0009, 1 - 0, 1 - 0.0038).
        self.assertPixel(plain(16, 12), (1, 1, 1), "plain")
        self.assertPixel(spread(16, 12), (0.9938, 1, 0.9962), "dispersion")
