"""End-to-end tests of the mesh statements.

tests/scenes/mesh_octahedron.qel holds an octahedron of flat and smooth
faces written as a mesh (Kind 0), as separate triangle and smooth_triangle
objects (Kind 1) and as the equivalent mesh2 (Kind 2). The separate objects
store double vertices and move them, the mesh keeps float vertices and a
transform: their renders agree within one 8-bit step. mesh and mesh2 hold
the same arrays and render alike to the bit, with or without their trees,
and a scene of many meshes among spheres renders alike by every bounding
method.
"""

import os

from cli_test import CliCase

SIZE = 32
SCENE = "mesh_octahedron.qel"


class Mesh(CliCase):
    def render(self, *declares, options=()):
        self.copy_scenes(SCENE)
        args = ["-A"] + ["Declare=%s" % d for d in declares] + list(options)
        pixel, _ = self.render_ppm(SCENE, SIZE, SIZE, *args, out="out.ppm")
        return [pixel(i, j) for j in range(SIZE) for i in range(SIZE)]

    def test_a_mesh_renders_like_its_triangles_and_like_its_mesh2(self):
        mesh = self.render("Kind=0")
        twins = self.render("Kind=1")
        mesh2 = self.render("Kind=2")
        red = sum(1 for p in mesh if p[0] > 100 and p[1] < 50)
        green = sum(1 for p in mesh if p[1] > 100 and p[0] < 50)
        self.assertGreater(red, 20)
        self.assertGreater(green, 40)
        for k, (a, b) in enumerate(zip(mesh, twins)):
            self.assertLessEqual(max(abs(x - y) for x, y in zip(a, b)), 1, "pixel %d" % k)
        self.assertEqual(mesh, mesh2)

    def test_the_tree_and_the_bounding_method_change_no_pixel(self):
        for kind in (0, 2):
            with self.subTest(kind=kind):
                self.assertEqual(self.render("Kind=%d" % kind, "Hier=0"), self.render("Kind=%d" % kind))
        scenes = [self.render("Form=1", "Kind=%d" % kind, options=(switch,))
                  for kind in (0, 2) for switch in ("-MB", "+BM1", "+BM2")]
        meshes = sum(1 for p in scenes[0] if p[1] > 100 or (p[0] > 100 and p[2] < 100))
        self.assertGreater(meshes, 100)
        for other in scenes[1:]:
            self.assertEqual(other, scenes[0])

    def test_bad_meshes_fail_the_parse_at_their_line(self):
        tri = "triangle { <0,0,0>, <1,0,0>, <0,1,0> }"
        faces = "face_indices { 1, <0, 1, 2> }"
        verts = "vertex_vectors { 3, <0,0,0>, <1,0,0>, <0,1,0> }"
        cases = [
            ("mesh", "triangle { <0,0,0>, <1,1,1>, <2,2,2> }", "No triangles in triangle mesh."),
            ("mesh", "", "No triangles in triangle mesh."),
            ("mesh", "triangle { <0,0,0>, <1,0,0>, <0,1,0> texture { 1 } }",
             "Expected 'texture identifier', float function 'float constant' found instead"),
            ("mesh2", faces, "Vertex vectors not found in mesh2"),
            ("mesh2", "vertex_vectors { 0 } " + faces, "No vertices in triangle mesh."),
            ("mesh2", "vertex_vectors { 1e300, <0,0,0> } " + faces, "Too many normals/vertices in mesh."),
            ("mesh2", verts + " face_indices { 0 }", "No triangles in triangle mesh."),
            ("mesh2", verts + " face_indices { 1, <0, 1, 3> }", "Mesh face index out of range."),
            ("mesh2", verts + " face_indices { 1, <0, 1, -1> }", "Mesh face index out of range."),
            ("mesh2", verts + " face_indices { 1, <0, 1, 2>, 0 }", "Texture index out of range in mesh2."),
            ("mesh2", verts + " texture_list { 0 } vertex_vectors { 1, <0,0,0> } " + faces,
             "Expected 'face_indices', vertex_vectors found instead"),
            ("mesh2", verts + " normal_vectors { 1, <0,0,1> } " + faces + " normal_indices { 2, <0,0,0>, <0,0,0> }",
             "Number of normal indices cannot be more than the number of faces."),
            ("mesh2", verts + " normal_vectors { 1, <0,0,1> } " + faces + " normal_indices { 1, <0,0,1> }",
             "Mesh normal index out of range."),
            ("mesh2", verts + " normal_vectors { 1, <0,0,1> } " + faces
             + " normal_indices { 1, <0,0,0> } normal_indices { 1, <0,0,0> }",
             "Only one normal_indices section is allowed in mesh2"),
            ("mesh2", verts + " normal_vectors { 2, <0,0,1>, <0,1,0> } " + faces,
             "Missing normal_indicies section in mesh2."),
            ("mesh2", verts + " uv_vectors { 2, <0,0>, <1,1> } " + faces, "Missing uv_indicies section in mesh2."),
            ("mesh2", verts + " uv_vectors { -1 } uv_indices { 1, <0,0,0> } " + faces,
             "Expected 'face_indices', uv_indices found instead"),
            ("mesh2", verts + " " + faces + " uv_indices { 1.5, <0,0,0> }",
             "Number of uv indices must equal number of faces."),
            ("mesh2", verts + " uv_vectors { 2, <0,0>, <1,1> } " + faces + " uv_indices { 1, <0,0,2> }",
             "Mesh UV index out of range."),
            ("mesh2", verts + " " + faces + " uv_indices { 1, <0,0,0> } uv_indices { 1, <0,0,0> }",
             "Only one uv_indices section is allowed in mesh2"),
            ("mesh2", verts + " face_indices { 1, <1,1,1> }", "No triangles in triangle mesh."),
        ]
        del tri
        for word, body, message in cases:
            with self.subTest(word=word, body=body):
                self.write("bad.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n\n%s {\n%s }\n"
                           % (word, body))
                r = self.run_qeltrace("+Ibad.qel", "+W8", "+H8", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                err = r.err.replace("\n ", " ")
                self.assertRegex(err, r"File 'bad.qel' line [45]: Parse Error: ", r)
                self.assertIn("Parse Error: " + message, err, r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))

    def test_mesh2_blocks_in_any_order_and_default_indices_render_alike(self):
        # One red square of two faces, with uv pairs per vertex and no uv
        # indices, its vertex normals all the same (so both faces flat).
        blocks = ["vertex_vectors { 4, <-1,-1,3>, <1,-1,3>, <1,1,3>, <-1,1,3> }",
                  "normal_vectors { 4, <0,0,-1>, <0,0,-1>, <0,0,-1>, <0,0,-1> }",
                  "uv_vectors { 4, <0,0>, <1,0>, <1,1>, <0,1> }"]
        orders = [(0, 1, 2), (2, 1, 0), (1, 2, 0)]
        images = []
        for order in orders:
            with self.subTest(order=order):
                self.write("sq.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n"
                           "background { rgb <0, 0, 1> }\n"
                           "mesh2 { %s face_indices { 2, <0,1,2>, <0,2,3> }\n"
                           "  pigment { uv_mapping gradient x color_map { [0 rgb 0] [1 rgb <1, 0, 0>] } }\n"
                           "  finish { ambient 1 diffuse 0 } }\n" % " ".join(blocks[k] for k in order))
                pixel, _ = self.render_ppm("sq.qel", 16, 16, "-A")
                images.append([pixel(i, j) for j in range(16) for i in range(16)])
        self.assertEqual(images[1], images[0])
        self.assertEqual(images[2], images[0])
        # The square spans the middle of the view: x = -1..1 at z = 3 covers
        # |x| < 1/3 of the default 1.33-wide view, so columns 5..10; the red
        # channel rises with u from left to right.
        row = [images[0][8 * 16 + i] for i in range(16)]
        self.assertEqual(row[0], (0, 0, 255))
        self.assertEqual(row[15], (0, 0, 255))
        reds = [p[0] for p in row[5:11]]
        self.assertEqual(reds, sorted(reds))
        self.assertGreater(reds[-1] - reds[0], 100)
