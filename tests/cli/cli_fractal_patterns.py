"""End-to-end tests of the crackle and mandel patterns on a flat wall
(tests/scenes/fractal_patterns.qel), each pixel against a reimplementation
here: crackle from the lattice hash table and the pattern random table,
rebuilt from their generators (a shuffle by a 32-bit linear congruential
step, and the doubles of a 32-bit Mersenne twister at its default seed), and
mandel from its iteration. The scene sets assumed_gamma 1.0, so the PPM
holds the sRGB encoding of the pattern value.
"""

import math

from cli_test import CliCase, srgb

SCENE = "fractal_patterns.qel"
W = 16


def hash_table():
    h = list(range(4096))
    x = 0
    for n in range(4095, -1, -1):
        x = (x * 1812433253 + 12345) & 0xFFFFFFFF
        k = (x >> 16) & 4095
        h[n], h[k] = h[k], h[n]
    return h + h


def mersenne_doubles(count):
    mt = [0] * 624
    mt[0] = 5489
    for i in range(1, 624):
        mt[i] = (1812433253 * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i) & 0xFFFFFFFF
    index = 624
    out = []
    while len(out) < count:
        if index == 624:
            for i in range(624):
                y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
                mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            index = 0
        y = mt[index]
        index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        out.append(y / 4294967296.0)
    return out


H = hash_table()
R = mersenne_doubles(4100)


def feature_point(x, y, z):
    s = H[(z & 4095) ^ H[(y & 4095) ^ H[x & 4095]]]
    return (x + R[s], y + R[s + 1], z + R[s + 2])


def crackle(px, py, pz):
    """The default crackle: second minus first nearest distance, in [0, 1]."""
    c = [math.floor(v - 1e-10) for v in (px, py, pz)]
    d = []
    for ox in range(-2, 3):
        for oy in range(-2, 3):
            for oz in range(-2, 3):
                if (abs(ox) == 2) + (abs(oy) == 2) + (abs(oz) == 2) > 1:
                    continue
                q = feature_point(c[0] + ox, c[1] + oy, c[2] + oz)
                d.append((px - q[0]) ** 2 + (py - q[1]) ** 2 + (pz - q[2]) ** 2)
    d.sort()
    return min(max(math.sqrt(d[1]) - math.sqrt(d[0]), 0.0), 1.0)


def mandel(x, y, n=25):
    """i / n at the escaping step i, 1 inside."""
    re, im = x, y
    for i in range(n):
        re, im = re * re - im * im + x, 2.0 * re * im + y
        if re * re + im * im > 4.0:
            return i / n
    return 1.0


class FractalPatterns(CliCase):
    def render(self, kind):
        self.copy_scenes(SCENE)
        pixel, _ = self.render_ppm(SCENE, W, W, "-A", "Declare=Kind=%d" % kind)
        return pixel

    def assertGrey(self, pixel, i, j, value):
        v = srgb(value)
        for c in pixel(i, j):
            self.assertLessEqual(abs(c - v), 1, "pixel %d, %d: %r, not %d" % (i, j, pixel(i, j), v))

    def test_crackle_is_the_gap_between_the_two_nearest_feature_points(self):
        pixel = self.render(0)
        for j in range(W):
            for i in range(W):
                # Continuous in the point, so every pixel is checked.
                self.assertGrey(pixel, i, j, crackle(4 * (i + 0.5) / W, 4 - 4 * (j + 0.5) / W, 0.25))

    def test_mandel_is_the_escape_step_over_the_iterations(self):
        pixel = self.render(1)
        checked = 0
        for j in range(W):
            for i in range(W):
                x, y = -2.25 + 3 * (i + 0.5) / W, 1.5 - 3 * (j + 0.5) / W
                value = mandel(x, y)
                # Only where the value holds round the point: a ray's rounding
                # must not move it across an escape boundary.
                if any(mandel(x + dx, y + dy) != value for dx in (-1e-7, 1e-7) for dy in (-1e-7, 1e-7)):
                    continue
                self.assertGrey(pixel, i, j, value)
                checked += 1
        # Pixel (10, 7) shows (-0.28125, 0.09375), inside the set: white.
        self.assertEqual(pixel(10, 7), (255, 255, 255))
        self.assertGreater(checked, W * W // 2)

    def test_a_cyclic_exterior_needs_a_whole_divisor(self):
        self.write("e.qel", "plane { z, 0 pigment { mandel 10 exterior 7, 0.5 } }\n")
        r = self.run_qeltrace("+Ie.qel", "+W8", "+H8", "+Oe.png")
        self.assertEqual(r.code, 1, r)
        self.assertIn("File 'e.qel' line 1: Parse Error: Fractal exterior factor must be at least 1 for exterior type 7.",
                      r.err.replace("\n ", " "), r)
