"""End-to-end tests of radiosity through tests/scenes/radiosity_room.qel,
which has no light source: every value comes from emitting surfaces or
media, gathered by radiosity.

In the furnace (Kind 1) every pixel sees the emission e p of the sphere plus
the indirect light of each bounce below the recursion limit N: e p sum of
p^k for k = 0 .. N, uniform over the image.
"""

from cli_test import CliCase, srgb

SCENE = "radiosity_room.qel"
W, H = 8, 6


class Radiosity(CliCase):
    def render(self, *declares, quality=9):
        self.copy_scenes(SCENE)
        pixel, _ = self.render_ppm(SCENE, W, H, "-A", "+Q%d" % quality,
                                   *("Declare=%s" % d for d in declares))
        return [pixel(i, j) for j in range(H) for i in range(W)]

    def test_furnace_follows_the_geometric_series(self):
        for albedo, limit in ((0.5, 1), (0.5, 2), (0.3, 3)):
            with self.subTest(albedo=albedo, limit=limit):
                value = sum(albedo ** (k + 1) for k in range(limit + 1))
                want = srgb(value)
                for p in self.render("Kind=1", "Albedo=%s" % albedo, "Limit=%d" % limit):
                    for c in p:
                        self.assertLessEqual(abs(c - want), 1, (p, want))

    def test_normal_flag_makes_the_bump_normal_count(self):
        # Without the flag radiosity gathers around the raw normal, so a
        # bump normal changes nothing in a scene lit only by radiosity.
        flat = self.render("Kind=2")
        self.assertGreater(max(max(p) for p in flat), 20)
        self.assertEqual(self.render("Kind=2", "Bumps=1"), flat)
        self.assertNotEqual(self.render("Kind=2", "Bumps=1", "Normal=1"), flat)

    def test_media_flag_lets_sample_rays_see_media(self):
        dark = self.render("Kind=3")
        self.assertEqual(max(max(p) for p in dark), 0)
        lit = self.render("Kind=3", "Media=1")
        self.assertGreater(max(max(p) for p in lit), 0)
        # The floor's end nearer the medium gets more than the far one.
        row = lit[(H // 2) * W:(H // 2 + 1) * W]
        self.assertNotEqual(sum(row[0]), sum(row[-1]))
