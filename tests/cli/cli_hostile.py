"""End-to-end tests of the program on hostile scenes: structures nested past
any stack, loops without end, cameras that span no picture. Each scene is
made here, mostly by #for loops that open and close thousands of blocks, so
that the files stay tiny. A refused scene ends with exit 1, the parse error
at its place and no image; an accepted deep scene renders.

Blocks nest at most 1000 deep; objects, arrays and texture maps at most 1000
levels.
"""

import os

from cli_test import CliCase

FLAT = "finish{ambient 1 diffuse 0}"
VIEW = ("camera{location -3*z look_at 0}\n"
        "background{rgb <0,0,1>}\n")


def nested(depth, opening, closing, inner, before="", after=""):
    """A scene that opens depth blocks, writes inner and closes them again."""
    return ("#version 3.7;\n%s#for(I,1,%d)%s #end\n%s\n#for(I,1,%d)%s #end\n%s%s"
            % (before, depth, opening, inner, depth, closing, after, VIEW))


def nested_cases(depth, texture_depth):
    """(name, scene) of every kind of nesting: objects depth levels deep,
    textures texture_depth. The scenes show a red sphere of radius 1 at the
    origin, flat, on blue."""
    ball = "sphere{0,1 pigment{rgb <1,0,0>} %s}" % FLAT
    csg = [(kind, nested(depth, kind + "{", "}", ball))
           for kind in ("union", "merge", "intersection", "light_group")]
    return csg + [
        # The second sphere is subtracted at every level but the deepest.
        ("difference", nested(depth, "difference{", "sphere{0,0.1}}",
                              "sphere{0,1 pigment{rgb <1,0,0>} %s}" % FLAT)),
        # The nested union is copied twice.
        ("object copy", nested(depth, "union{", "}", ball, before="#declare U=",
                               after="object{U}\nobject{U}\n")),
        ("pigment_map", nested(texture_depth, "gradient x pigment_map{[0 ", "]}", "rgb <1,0,0>",
                               before="sphere{0,1 %s pigment{" % FLAT, after="}}\n")),
        ("checker", nested(texture_depth, "checker pigment{", "} pigment{rgb <1,0,0>}", "rgb <1,0,0>",
                           before="sphere{0,1 %s pigment{" % FLAT, after="}}\n")),
        ("normal_map", nested(texture_depth, "bumps normal_map{[0 ", "]}", "bumps",
                              before="sphere{0,1 pigment{rgb <1,0,0>} %s normal{" % FLAT,
                              after="}}\n")),
        ("texture_map", nested(texture_depth, "gradient x texture_map{[0 ", "]}",
                               "pigment{rgb <1,0,0>} " + FLAT,
                               before="sphere{0,1 texture{", after="}}\n")),
        # Directives do not run inside an array's initialiser: written out.
        ("array", "#version 3.7;\n#declare A=" + "array[1]{" * depth + "1" + "}" * depth
         + "\n" + ball + "\n" + VIEW),
    ]


class Hostile(CliCase):
    def run_scene(self, text):
        self.write("h.qel", text)
        return self.run_qeltrace("+Ih.qel", "+W8", "+H8", "-D", "-A", "+FP", "+Oh.ppm", timeout=120)

    def assertRefused(self, r, line, message):
        self.assertEqual(r.code, 1, r)
        self.assertIn("File 'h.qel' line %d: Parse Error: %s\n" % (line, message), r.err, r)
        self.assertFalse(os.path.exists(self.path("h.ppm")), r)

    def test_blocks_nested_past_the_limit_are_refused_at_their_line(self):
        # The 1001st block stands on line 2, inside the opening loop; for the
        # array, on the line of its declaration. Most of these overflowed a
        # stack at some depth, in the parse, the copy, the preparation, the
        # trace or the destruction of what was read.
        for name, text in nested_cases(1001, 1001):
            with self.subTest(name):
                self.assertRefused(self.run_scene(text), 2, "Blocks are nested too deeply.")
        for depth in (5000, 200000):
            with self.subTest(depth=depth):
                self.assertRefused(self.run_scene(nested(depth, "union{", "}", "sphere{0,1}")), 2,
                                   "Blocks are nested too deeply.")

    def test_deep_scenes_within_the_limit_render(self):
        # A texture level is two blocks, an object level one, and the ball
        # takes three: near the deepest allowed. Grown by loops, values nest
        # deeper than blocks; the union's extra balls lie behind the camera.
        red = "pigment{rgb <1,0,0>} " + FLAT
        grown = [
            ("grown union", "#declare U=sphere{0,1 %s}\n"
             "#for(I,1,990)#declare U=union{object{U} sphere{-100*z,0.1}}#end\nobject{U}\n" % red),
            ("grown checker", "#declare P=pigment{rgb <1,0,0>}\n"
             "#for(I,1,990)#declare P=pigment{checker pigment{P} pigment{P}}#end\n"
             "sphere{0,1 pigment{P} %s}\n" % FLAT),
        ]
        for name, text in nested_cases(990, 490) + [(n, "#version 3.7;\n" + t + VIEW) for n, t in grown]:
            with self.subTest(name):
                r = self.run_scene(text)
                self.assertSuccess(r)
                pixel = self.ppm_pixels("h.ppm", 8, 8)
                # The middle looks at the ball, the corner past it.
                self.assertEqual(pixel(4, 4), (255, 0, 0), name)
                self.assertEqual(pixel(0, 0), (0, 0, 255), name)

    def test_structures_grown_by_loops_are_bounded(self):
        # Each pass nests the previous value one level deeper, with no
        # nested block in the text: the depth of the value itself is bounded.
        cases = [
            ("union", "#declare U=sphere{0,1}\n"
             "#for(I,1,1001)#declare U=union{object{U}sphere{0,1}}#end\nobject{U}\n",
             "Objects are nested too deeply."),
            ("clip", "#declare U=sphere{0,1}\n"
             "#for(I,1,1001)#declare U=sphere{0,1 clipped_by{object{U}}}#end\nobject{U}\n",
             "Objects are nested too deeply."),
            ("looks_like", "#declare U=sphere{0,1}\n"
             "#for(I,1,1001)#declare U=union{light_source{0,1 looks_like{object{U}}}}#end\nobject{U}\n",
             "Objects are nested too deeply."),
            ("array", "#declare A=1;\n#for(I,1,1002)#declare A=array[1]{A}#end\n",
             "Arrays are nested too deeply."),
            # Maps are shared, not copied: these grow in linear time, and
            # both entries of a level name the same map below.
            ("checker", "#declare P=pigment{rgb 1}\n"
             "#for(I,1,200000)#declare P=pigment{checker pigment{P} pigment{P}}#end\n",
             "Textures are nested too deeply."),
            ("normal_map", "#declare N=normal{bumps}\n"
             "#for(I,1,200000)#declare N=normal{gradient x normal_map{[0 N][1 N]}}#end\n",
             "Textures are nested too deeply."),
            ("texture_map", "#declare T=texture{pigment{rgb 1}}\n"
             "#for(I,1,200000)#declare T=texture{gradient x texture_map{[0 T][1 T]}}#end\n",
             "Textures are nested too deeply."),
            ("tiles", "#declare T=texture{pigment{rgb 1}}\n"
             "#for(I,1,200000)#declare T=texture{tiles{texture{T} tile2 texture{T}}}#end\n",
             "Textures are nested too deeply."),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                self.assertRefused(self.run_scene("#version 3.7;\n" + text), 3, message)

    def test_loop_bounds_must_be_finite(self):
        # A zero divisor gives +inf, and inf - inf a NaN.
        cases = [
            ("#for (I, 0, 0/0) #end", "#for loop end must be finite."),
            ("#for (I, -1/0, 0) #end", "#for loop start must be finite."),
            ("#for (I, 0, 10, 1/0) #end", "#for loop increment must be finite."),
            ("#for (I, 0, 1/0 - 1/0) #end", "#for loop end must be finite."),
        ]
        for loop, message in cases:
            with self.subTest(loop):
                self.assertRefused(self.run_scene("#version 3.7;\n" + loop + "\n"), 2, message)
        # Finite, but 1 is lost in 1e20: the variable would stay where it is.
        # Found where the loop comes round, at its #end.
        self.assertRefused(self.run_scene("#version 3.7;\n#for (I, 1e20, 2e20)\n#end\n"), 3,
                           "#for loop increment is too small.")

    def test_camera_vectors_must_span_a_picture(self):
        cases = [
            ("camera{direction 0}", "direction", "must not be zero"),
            ("camera{right 0}", "right", "must not be zero"),
            ("camera{up <0,0,0> look_at z}", "up", "must not be zero"),
            # look_at keeps the lengths of the vectors it turns.
            ("camera{direction 0 look_at <1,0,1>}", "direction", "must not be zero"),
            ("camera{orthographic right 0}", "right", "must not be zero"),
            ("#version 3.1;\ncamera{up 0}", "up", "must not be zero"),
            ("camera{direction <0,0,1/0>}", "direction", "must be finite"),
        ]
        r = self.run_scene("#version 3.7;\ncamera{location <0,0,-1/0>}\nsphere{0,1}\n")
        self.assertRefused(r, 2, "Camera location must be finite.")
        for camera, vector, fault in cases:
            with self.subTest(camera):
                line = 2 + camera.count("\n")
                self.assertRefused(self.run_scene("#version 3.7;\n" + camera + "\nsphere{0,1}\n"), line,
                                   "Camera %s vector %s." % (vector, fault))
