"""End-to-end tests of the program: bounding objects, the three bounding
methods (none, the bounding-box tree and the BSP tree) on rays that graze
box edges, and the memory that a scene's wave sources take.

The scenes use a camera at the origin looking along +z with right 1 x and
up 1 y: pixel (i, j) of an n x n image looks along
((i + 0.5) / n - 0.5, 0.5 - (j + 0.5) / n, 1). Objects are flat red
(ambient 1, diffuse 0) before a blue background, with assumed_gamma 1.0,
so a pixel is (255, 0, 0) where the ray meets an object and (0, 0, 255)
elsewhere.
"""

import math
import resource

import cli_test
from cli_test import CliCase

RED = (255, 0, 0)
BLUE = (0, 0, 255)

HEADER = """#version 3.7;
global_settings { assumed_gamma 1.0 }
background { color rgb <0, 0, 1> }
camera { location <0, 0, 0> right x up y direction z }
#declare Flat = texture { pigment { color rgb <1, 0, 0> } finish { ambient 1 diffuse 0 } }
"""

# Rays this much (relative) clear of a surface are hit or missed whatever
# the rounding; closer ones graze it.
CLEAR = 1e-6


def direction(i, j, n):
    return ((i + 0.5) / n - 0.5, 0.5 - (j + 0.5) / n, 1.0)


def sanitized():
    """Whether the program carries a sanitizer runtime, which cannot start
    under an address-space limit."""
    with open(cli_test.QELTRACE, "rb") as f:
        return b"__asan_" in f.read()


def box_span(d, low, high):
    """The span of depths (tmin, tmax) along the ray from the origin with
    direction d inside the box, in double precision; tmax < tmin when the
    ray misses."""
    tmin, tmax = 0.0, math.inf
    for a in range(3):
        if d[a] == 0.0:
            if not low[a] <= 0.0 <= high[a]:
                return 1.0, 0.0
            continue
        t1, t2 = low[a] / d[a], high[a] / d[a]
        tmin, tmax = max(tmin, min(t1, t2)), min(tmax, max(t1, t2))
    return tmin, tmax


class Bounds(CliCase):
    def render(self, scene, n, *switches):
        """The pixels of the scene as a function of (i, j), and the run."""
        self.write("b.qel", HEADER + scene)
        return self.render_ppm("b.qel", n, n, "-A", "-D", *switches, clean=False)

    def run_limited(self, address_space, *args):
        return self.run_qeltrace(*args, limits={resource.RLIMIT_AS: address_space})

    def test_a_removed_bound_leaves_the_whole_object(self):
        # The bound is smaller than the object; once it is removed as
        # unnecessary the object is whole with every bounding method: the
        # sphere above y = 0.5 and the plane beyond the box.
        n = 16
        sphere = ("sphere { 0, 1 bounded_by { box { <-1, -1, -1>, <1, 0.5, 1> } }\n"
                  "  texture { Flat } translate <0, 0, 3> }\n")
        plane = ("plane { y, -0.5 bounded_by { box { <-1, -1, 2>, <1, 0, 4> } }\n"
                 "  texture { Flat } }\n")

        def meets_sphere(d):
            # Distance of the centre (0, 0, 3) from the ray's line, against
            # the radius; the y of the first hit.
            dd = sum(c * c for c in d)
            along = 3 * d[2] / dd
            gap = 9 - along * along * dd
            if abs(gap - 1) < CLEAR:
                return None, 0.0
            if gap > 1:
                return False, 0.0
            t = along - math.sqrt((1 - gap) / dd)
            return True, t * d[1]

        for name, scene in (("sphere", sphere), ("plane", plane)):
            for switches in ((), ("-MB",), ("+BM2",)):
                with self.subTest(scene=name, switches=switches):
                    pixel, r = self.render(scene, n, *switches)
                    self.assertIn("Parse Warning: Unnecessary bounding object removed.", r.err, r)
                    above = 0
                    for j in range(n):
                        for i in range(n):
                            d = direction(i, j, n)
                            if name == "sphere":
                                hit, y = meets_sphere(d)
                                above += bool(hit) and y > 0.5
                            else:
                                hit = d[1] < 0
                            if hit is not None:
                                self.assertEqual(pixel(i, j), RED if hit else BLUE, "pixel %d, %d" % (i, j))
                    if name == "sphere":
                        self.assertGreater(above, 5)

    def test_rays_grazing_box_edges_are_answered_alike(self):
        # Each box's upper front edge lies on the rays of one pixel row, at
        # a depth that no float holds exactly. Where a ray clearly meets or
        # misses a box, geometry says the colour; where it grazes an edge
        # the exact box test decides, and every bounding method must give
        # what testing every object gives.
        n = 32
        boxes = []
        for j in range(1, n, 3):
            dy = 0.5 - (j + 0.5) / n
            z0 = 3 + (j % 5) * 0.37
            low = (-0.3 * z0, dy * z0 - 0.02, z0)
            high = (0.3 * z0, dy * z0, z0 + 0.5)
            boxes.append((low, high))
        scene = "".join("box { <%r, %r, %r>, <%r, %r, %r> texture { Flat } }\n" % (low + high)
                        for low, high in boxes)

        renders = {s: self.render(scene, n, s)[0] for s in ("-MB", "+BM1", "+BM2")}
        grazing = 0
        for j in range(n):
            for i in range(n):
                d = direction(i, j, n)
                state = "miss"
                for low, high in boxes:
                    tmin, tmax = box_span(d, low, high)
                    margin = CLEAR * max(abs(tmin), abs(tmax), 1.0)
                    if tmax - tmin > margin:
                        state = "hit"
                        break
                    if tmax - tmin >= -margin:
                        state = "graze"
                colours = {s: p(i, j) for s, p in renders.items()}
                where = "pixel %d, %d: %r" % (i, j, colours)
                if state == "graze":
                    grazing += 1
                    self.assertEqual(len(set(colours.values())), 1, where)
                else:
                    self.assertEqual(set(colours.values()), {RED if state == "hit" else BLUE}, where)
        self.assertGreater(grazing, 50)

    def test_a_huge_wave_count_costs_nothing_without_waves(self):
        # 16 million waves would take 512 MB per render thread if every
        # thread built them; without a waves or ripples pattern none does,
        # and the render fits into a 1 GiB address space.
        if sanitized():
            self.skipTest("a sanitized program does not start under an address-space limit")
        self.write("w.qel", HEADER + "global_settings { number_of_waves 16000000 }\n"
                   "sphere { <0, 0, 3>, 1 texture { Flat } }\n")
        r = self.run_limited(1 << 30, "+Iw.qel", "+W16", "+H16", "-F", "-D", "+WT4")
        self.assertSuccess(r)
        self.assertIn("Rendered 256 of 256 pixels (100%)", r.err, r)

    def test_a_wave_table_too_large_for_memory_is_a_parse_error(self):
        # 100 million waves take 3.2 GB, more than a 1 GiB address space.
        if sanitized():
            self.skipTest("a sanitized program does not start under an address-space limit")
        self.write("w.qel", HEADER + "global_settings { number_of_waves 100000000 }\n"
                   "sphere { <0, 0, 3>, 1\n  pigment { waves } }\n")
        r = self.run_limited(1 << 30, "+Iw.qel", "+W16", "+H16", "-F", "-D")
        self.assertEqual(r.code, 1, r)
        # At the waves keyword; the console wraps the line.
        self.assertIn("File 'w.qel' line 8: Parse Error: number_of_waves 100000000 is too large for "
                      "this machine's memory.", " ".join(r.err.split()), r)
        self.assertNotIn("Rendered ", r.err, r)
