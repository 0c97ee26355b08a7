"""End-to-end tests of subsurface light transport: the translucent slab of
tests/scenes/subsurface_slab.qel rendered at 3 x 3, its centre pixel looking
straight at the slab.

Lit from behind, the slab shows only light that crossed it below its
surface: more the more translucent or the thinner it is, and none at a
quality that leaves subsurface transport out. Lit from the camera with only
single scattering gathered on a slab of index 1 too thick to see through,
the centre pixel is alpha' / 24 per channel: each bend point at depth s
takes the light that entered straight above it, alpha' / 8 exp(-2 sigma_t s)
with s exponential of rate sigma_t. alpha' is the reduced albedo whose
dipole reflectance is the pigment's colour (diffuse 1), found here by
bisection.
"""

import math

from cli_test import CliCase, srgb

SCENE = "subsurface_slab.qel"
PIGMENT = (0.5, 0.8, 0.3)


def reflectance(albedo):
    # The dipole's total diffuse reflectance at index 1 (A = 1).
    s = math.sqrt(3 * (1 - albedo))
    return 0.5 * albedo * (1 + math.exp(-4 / 3 * s)) * math.exp(-s)


def reduced_albedo(target):
    lo, hi = 0.0, 1.0
    for _ in range(100):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if reflectance(mid) < target else (lo, mid)
    return (lo + hi) / 2


class Subsurface(CliCase):
    def centre(self, *declares, quality=9):
        self.copy_scenes(SCENE)
        pixel, _ = self.render_ppm(SCENE, 3, 3, "-A", "+Q%d" % quality,
                                   *("Declare=%s" % d for d in declares))
        return pixel(1, 1)

    def test_light_from_behind_grows_with_translucency_and_thinness(self):
        seen = [self.centre("Translucency=%s" % t)[1] for t in (0.1, 0.25, 0.5, 1)]
        self.assertEqual(seen, sorted(set(seen)), seen)
        self.assertGreater(seen[-1], 100)
        seen = [self.centre("Thickness=%s" % d)[1] for d in (0.8, 0.4, 0.2)]
        self.assertEqual(seen, sorted(set(seen)), seen)
        # Quality 8 leaves subsurface transport out, and the face turned
        # away from the light has no direct light of its own.
        self.assertEqual(self.centre("Translucency=1", quality=8), (0, 0, 0))

    def test_single_scattering_matches_its_mean(self):
        got = self.centre("Front=1", "Thickness=45")
        for channel, colour in enumerate(PIGMENT):
            value = reduced_albedo(colour) / 24
            low, high = srgb(value * 0.93), srgb(value * 1.07)
            self.assertTrue(low <= got[channel] <= high, (channel, got, low, high))
