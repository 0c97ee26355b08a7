"""End-to-end tests of the program: height fields render like the same
heights written as separate triangles.

The heights are a grid made here and written as an image (by Pillow, by
netpbm, or as a function image). The twin is a union of two triangles per
grid cell, with the cell's diagonal from (x + 1, z) to (x, z + 1), at the
world positions the height field's own transform gives its vertices:
vertex (x, z) of a W x H image lies at (x / (W - 1), h / 65536 * YSCALE,
z / (H - 1)), row z being image row H - 1 - z. A smoothed field is twinned
by smooth triangles with the vertex normals the field derives (the mean of
the four triangles around each vertex, carried through the transform); the
field blends them bilinearly and the triangles barycentrically, so smooth
shading is held to a wider tolerance. Both share tests/scenes/hfield_view.inc.
"""

import math
import os
import subprocess

from PIL import Image

from cli_test import CliCase

WIDTH, HEIGHT = 48, 36
GW, GH = 12, 10
YSCALE = 0.4


def grid(levels, wave=1.0):
    """Heights at vertex (x, z), hills and ridges spread over `levels`
    steps: heights[z][x]. A smaller wave gives a gentler surface, whose
    normals vary little across a cell."""
    return [[int((0.15 + 0.35 * (1 + math.sin(0.9 * wave * x) * math.cos(0.7 * wave * z)) + 0.02 * x) *
                 (levels - 1) * 0.8)
             for x in range(GW)] for z in range(GH)]


def image_rows(heights):
    """Image rows from the top: row y holds grid row H - 1 - y."""
    return [heights[GH - 1 - y] for y in range(GH)]


def vertex(heights, x, z):
    return (x / (GW - 1), heights[z][x] / 65536.0 * YSCALE, z / (GH - 1))


def vec(p):
    return "<%.10f, %.10f, %.10f>" % p


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(v):
    n = math.sqrt(sum(c * c for c in v))
    return tuple(c / n for c in v) if n > 1e-10 else (0.0, 1.0, 0.0)


def vertex_normal(heights, x, z):
    """The field's stored normal of vertex (x, z), taken into the world."""
    total = [0.0, 0.0, 0.0]
    for (x1, z1), (x2, z2) in (((x + 1, z), (x, z + 1)), ((x, z + 1), (x - 1, z)),
                               ((x - 1, z), (x, z - 1)), ((x, z - 1), (x + 1, z))):
        if min(x1, x2, z1, z2) < 0 or max(x1, x2) > GW - 1 or max(z1, z2) > GH - 1:
            continue
        p0 = (x, heights[z][x], z)
        v1 = (x1 - x, heights[z1][x1] - p0[1], z1 - z)
        v2 = (x2 - x, heights[z2][x2] - p0[1], z2 - z)
        n = unit(cross(v2, v1))
        if n[1] < 0:
            n = tuple(-c for c in n)
        total = [a + b for a, b in zip(total, n)]
    stored = [int(c * 32767) for c in unit(total)]
    scale = (1.0 / (GW - 1), YSCALE / 65536.0, 1.0 / (GH - 1))
    return unit(tuple(c / s for c, s in zip(stored, scale)))


def twin(heights, smooth=False, level=None):
    """The triangles of every cell, cut at the water level when given."""
    out = ["union {"]
    for z in range(GH - 1):
        for x in range(GW - 1):
            for tri in (((x, z), (x + 1, z), (x, z + 1)), ((x + 1, z + 1), (x, z + 1), (x + 1, z))):
                if smooth:
                    out.append("  smooth_triangle { %s }" % ", ".join(
                        "%s, %s" % (vec(vertex(heights, *v)), vec(vertex_normal(heights, *v))) for v in tri))
                else:
                    out.append("  triangle { %s }" % ", ".join(vec(vertex(heights, *v)) for v in tri))
    if level is not None:
        out.append("  clipped_by { plane { -y, %.10f } }" % (-level * YSCALE))
    out.append("  texture { Paint }\n}")
    return "\n".join(out)


# The view of hfield_view.inc: pixel (i, j) looks along D + u R + v U.
LOCATION, LOOK_AT = (0.5, 0.95, -0.45), (0.5, 0.1, 0.45)
# Rays this close (in cell units) to a cell's edge or diagonal may take the
# neighbouring triangle's plane: the field accepts hits that far outside a
# triangle.
EDGE = 3e-4


def ray_direction(i, j):
    d = unit(tuple(b - a for a, b in zip(LOCATION, LOOK_AT)))
    r = tuple(1.33 * c for c in unit(cross((0.0, 1.0, 0.0), d)))
    u = unit(cross(d, r))
    a, b = (i + 0.5) / WIDTH - 0.5, 0.5 - (j + 0.5) / HEIGHT
    return tuple(dc + a * rc + b * uc for dc, rc, uc in zip(d, r, u))


def first_hit(heights, d):
    """The twin's nearest triangle hit along the pixel's ray, or None."""
    best = None
    for z in range(GH - 1):
        for x in range(GW - 1):
            for tri in (((x, z), (x + 1, z), (x, z + 1)), ((x + 1, z + 1), (x, z + 1), (x + 1, z))):
                p0, p1, p2 = (vertex(heights, *v) for v in tri)
                e1 = tuple(b - a for a, b in zip(p0, p1))
                e2 = tuple(b - a for a, b in zip(p0, p2))
                q = cross(d, e2)
                det = sum(a * b for a, b in zip(e1, q))
                if abs(det) < 1e-14:
                    continue
                s = tuple(a - b for a, b in zip(LOCATION, p0))
                u = sum(a * b for a, b in zip(s, q)) / det
                r = cross(s, e1)
                v = sum(a * b for a, b in zip(d, r)) / det
                t = sum(a * b for a, b in zip(e2, r)) / det
                if u >= 0 and v >= 0 and u + v <= 1 and t > 0 and (best is None or t < best):
                    best = t
    return best


def near_cell_edge(heights, i, j):
    d = ray_direction(i, j)
    t = first_hit(heights, d)
    if t is None:
        return False
    fx, fz = (LOCATION[0] + t * d[0]) * (GW - 1), (LOCATION[2] + t * d[2]) * (GH - 1)
    fx, fz = fx - math.floor(fx), fz - math.floor(fz)
    return min(fx, 1 - fx, fz, 1 - fz, abs(fx + fz - 1)) < EDGE


def scene(body):
    return '#version 3.7;\n#include "hfield_view.inc"\n%s\n' % body


def field(spec, mods=""):
    return "height_field { %s %s texture { Paint } scale <1, %g, 1> }" % (spec, mods, YSCALE)


def gray16(heights):
    img = Image.new("I;16", (GW, GH))
    img.putdata([h for row in image_rows(heights) for h in row])
    return img


def gray8(values):
    img = Image.new("L", (GW, GH))
    img.putdata([v for row in image_rows(values) for v in row])
    return img


def rgb(heights):
    """An 8-bit colour image holding each height as red * 256 + green."""
    img = Image.new("RGB", (GW, GH))
    img.putdata([(h >> 8, h & 255, 77) for row in image_rows(heights) for h in row])
    return img


class HeightField(CliCase):
    def setUp(self):
        super().setUp()
        self.copy_scenes("hfield_view.inc")

    def render(self, name, body, *options):
        self.write(name + ".qel", scene(body))
        return self.render_ppm(name + ".qel", WIDTH, HEIGHT, "-A", *options)[0]

    def assertRendersLike(self, name, body, twin_body, heights, tolerance=1, shades=20):
        got = self.render(name, body)
        want = self.render(name + "_twin", twin_body)
        shown = 0
        seen_shades = set()
        for j in range(HEIGHT):
            for i in range(WIDTH):
                a, b = got(i, j), want(i, j)
                if max(abs(p - q) for p, q in zip(a, b)) > tolerance and near_cell_edge(heights, i, j):
                    continue
                self.assertLessEqual(max(abs(p - q) for p, q in zip(a, b)), tolerance,
                                     "%s pixel %d, %d: %r against %r" % (name, i, j, a, b))
                if b != (0, 0, 255):
                    shown += 1
                    seen_shades.add(b)
        # The surface fills much of the view with many shades.
        self.assertGreater(shown, WIDTH * HEIGHT // 5, name)
        self.assertGreater(len(seen_shades), shades, name)
        return got

    def test_flat_and_smoothed_fields_render_like_their_triangles(self):
        heights = grid(65536)
        gray16(heights).save(self.path("h16.png"))
        self.assertRendersLike("flat", field('png "h16.png"'), twin(heights), heights)
        # Bilinear and barycentric blends of the vertex normals part a little
        # inside each cell: a gentler surface keeps that within the tolerance.
        heights = grid(65536, wave=0.5)
        gray16(heights).save(self.path("h16.png"))
        self.assertRendersLike("smooth", field('png "h16.png"', "smooth"), twin(heights, smooth=True), heights,
                               tolerance=10)

    def test_hierarchy_off_changes_no_pixel(self):
        heights = grid(65536)
        gray16(heights).save(self.path("h16.png"))
        for mods in ("", "smooth"):
            with self.subTest(mods=mods):
                on = self.render("on", field('png "h16.png"', mods))
                off = self.render("off", field('png "h16.png"', mods + " hierarchy off"))
                for j in range(HEIGHT):
                    for i in range(WIDTH):
                        self.assertEqual(on(i, j), off(i, j), "pixel %d, %d" % (i, j))

    def test_water_level_cuts_the_field_like_a_clipping_plane(self):
        heights = grid(65536)
        gray16(heights).save(self.path("h16.png"))
        self.assertRendersLike("water", field('png "h16.png"', "water_level 0.45"), twin(heights, level=0.45), heights)

    def test_every_accepted_image_type_gives_its_heights(self):
        h16 = grid(65536)
        v8 = grid(256)
        h8 = [[v * 257 for v in row] for row in v8]
        hrgb = [[h & 0xFF00 | (h >> 5) & 0xFF for h in row] for row in h16]
        gray16(h16).save(self.path("h16.png"))
        gray8(v8).save(self.path("h8.png"))
        gray8(v8).save(self.path("h8.pgm"))
        gray8(v8).save(self.path("h8.tga"))
        gray8(v8).save(self.path("h8.tif"))
        rgb(hrgb).save(self.path("hrgb.tga"))
        rgb(hrgb).save(self.path("hrgb.ppm"))
        rgb(hrgb).save(self.path("hrgb.bmp"))
        # The 16-bit PGM comes from netpbm, converted from the 16-bit PNG.
        with open(self.path("h16.pgm"), "wb") as f:
            subprocess.run(["pngtopam", self.path("h16.png")], stdout=f, check=True)
        # A GIF holds palette indices: each index gives 256 times itself.
        gif = Image.new("P", (GW, GH))
        gif.putpalette([c for k in range(256) for c in (k, k, k)])
        gif.putdata([v for row in image_rows(v8) for v in row])
        gif.save(self.path("h.gif"), optimize=False)
        hgif = [[v * 256 for v in row] for row in v8]
        # JPEG is lossy but keeps a uniform grey: a flat field at 140 * 257.
        Image.new("L", (GW, GH), 140).save(self.path("h.jpg"), quality=95)
        hjpeg = [[140 * 257] * GW for _ in range(GH)]

        cases = (
            ("png16", 'png "h16.png"', h16),
            ("png8", 'png "h8.png"', h8),
            ("pgm16", 'pgm "h16.pgm"', h16),
            ("pgm8", '"h8.pgm"', h8),
            ("tga8", 'tga "h8.tga"', h8),
            ("tgargb", '"hrgb.tga"', hrgb),
            ("ppm", 'ppm "hrgb.ppm"', hrgb),
            ("bmp", 'bmp "hrgb.bmp"', hrgb),
            ("tiff", 'tiff "h8.tif"', h8),
            ("gif", 'gif "h.gif"', hgif),
            ("jpeg", 'jpeg "h.jpg"', hjpeg),
        )
        for name, spec, heights in cases:
            with self.subTest(name):
                # A flat field shows fewer shades than the hills.
                self.assertRendersLike(name, field(spec), twin(heights), heights,
                                       shades=10 if name == "jpeg" else 20)

    def test_a_function_image_gives_the_function_values_as_heights(self):
        # Pixel (x, y) takes the function at (x / (W - 1), y / (H - 1)),
        # y from the top row, times 65535.
        def f(u, v):
            return 0.3 + 0.25 * u * u + 0.3 * v * (1 - u)

        heights = [[round(f(x / (GW - 1), (GH - 1 - z) / (GH - 1)) * 65535) for x in range(GW)]
                   for z in range(GH)]
        spec = "function %d, %d { 0.3 + 0.25 * x * x + 0.3 * y * (1 - x) }" % (GW, GH)
        self.assertRendersLike("function", field(spec), twin(heights), heights)
        self.assertRendersLike("function_smooth", field(spec, "smooth"), twin(heights, smooth=True), heights,
                               tolerance=10)

    def test_bad_height_fields_fail_the_parse_at_their_line(self):
        Image.new("L", (1, 5), 40).save(self.path("thin.png"))
        Image.new("L", (5, 1), 40).save(self.path("flat.png"))
        cases = (
            ('png "thin.png"', "Height field image must be at least 2 pixels wide and 2 pixels high."),
            ('png "flat.png"', "Height field image must be at least 2 pixels wide and 2 pixels high."),
            ('png "flat.png" smooth', "Failed to find any normals at."),
            ('iff "any.iff"', "File type not supported here."),
            ('png "h16.png" water_level 1e300 * 1e300', "Illegal value in height_field: not a finite number."),
        )
        gray16(grid(65536)).save(self.path("h16.png"))
        for body, message in cases:
            with self.subTest(body):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n\n"
                           "height_field { %s }\n" % body)
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 4: Parse Error: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))
