"""End-to-end tests of photon caustics: tests/scenes/photon_caustic.qel
puts a glass ball under a spotlight over a matte floor at the ball's focus
and looks at the focus past the ball (see the scene for the geometry). The
floor four units to the side is lit directly: 0.5 x 0.947; the floor under
the ball, without photons, gets the light straight through the clear ball:
0.5.
"""

from cli_test import CliCase, srgb

SCENE = "photon_caustic.qel"
N = 9
MIDDLE = 4
SIDE = N - 1
DIRECT = 0.5 * 11.765 / (4.0 ** 2 + 11.765 ** 2) ** 0.5


class PhotonCaustics(CliCase):
    def render(self, *declares):
        self.copy_scenes(SCENE)
        args = ["Declare=" + d for d in declares]
        pixel, run = self.render_ppm(SCENE, N, N, "-A", *args)
        return pixel, run

    def test_the_focus_is_brighter_than_direct_light_only_with_photons(self):
        cases = [
            # (declares, what the focus shows)
            (("Photons=1",), "caustic"),
            (("Photons=0",), "through"),
            (("Mode=2",), "through"),  # the floor collects no photons
            (("Mode=1",), "shadow"),  # a mirror without refraction
        ]
        for declares, focus in cases:
            with self.subTest(declares=declares):
                pixel, run = self.render(*declares)
                side = pixel(SIDE, MIDDLE)[0]
                self.assertLessEqual(abs(side - srgb(DIRECT)), 1, run)
                middle = pixel(MIDDLE, MIDDLE)[0]
                if focus == "caustic":
                    self.assertGreater(middle, srgb(1.5 * DIRECT), run)
                elif focus == "through":
                    self.assertLessEqual(abs(middle - srgb(0.5)), 1, run)
                else:
                    self.assertLess(middle, srgb(0.05), run)
