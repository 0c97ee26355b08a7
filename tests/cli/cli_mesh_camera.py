"""End-to-end tests of the mesh camera: each ray starts on a face of the
camera's meshes and leaves along its normal.

The scenes are written by the cases, with their meshes, into the room of
tests/scenes/camera_room.inc: six walls 10 units from the origin whose
colours tell a ray's main direction (+x red, -x cyan, +y green, -y magenta,
+z blue, -z yellow) and a white ball of radius 1 at <0, 0, 5>. A face at
the origin facing +z sees the ball, one at <5, 0, 0> the blue wall, and any
other axis the wall it faces, so a pixel's colour names the face that
served it. A pixel no face serves is black.

Positions are shifted as for every camera, x by +0.5 and y by -0.5, then
clamped into the image: pixel (i, j) of a W x H image reads column
int(min(i + 0.5, W - 1)) and row int(max(j - 0.5, 0)), so rows 0 and 1 both
read row 0 of the faces.
"""

import os

from cli_test import CliCase, srgb

COLOURS = {
    "red": (255, 0, 0), "cyan": (0, 255, 255), "green": (0, 255, 0), "magenta": (255, 0, 255),
    "blue": (0, 0, 255), "yellow": (255, 255, 0), "white": (255, 255, 255), "black": (0, 0, 0),
}
# Where a face lies and which way it faces, to show each colour.
FACES = {
    "red": ((0, 0, 0), (1, 0, 0)), "cyan": ((0, 0, 0), (-1, 0, 0)), "green": ((0, 0, 0), (0, 1, 0)),
    "magenta": ((0, 0, 0), (0, -1, 0)), "yellow": ((0, 0, 0), (0, 0, -1)),
    "blue": ((5, 0, 0), (0, 0, 1)), "white": ((0, 0, 0), (0, 0, 1)),
}
HEADER = "#version 3.7;\nglobal_settings { assumed_gamma 1.0 }\n#include \"camera_room.inc\"\n"
EXPERIMENTAL = "Parse Warning: This rendering uses the following experimental feature(s): mesh camera."


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def corners(colour):
    """The three corners of a face whose centroid and normal show the
    colour: with t across the normal n and s = n x t, the corners p, p + s,
    p + t have the normal (p3 - p1) x (p2 - p1) = t x s = n."""
    centre, n = FACES[colour]
    t = (0, 1, 0) if n[1] == 0 else (1, 0, 0)
    s = cross(n, t)
    p = tuple(c - (a + b) / 3.0 for c, a, b in zip(centre, s, t))
    return [p, tuple(a + b for a, b in zip(p, s)), tuple(a + b for a, b in zip(p, t))]


def vec(v):
    return "<%s>" % ", ".join("%.17g" % c for c in v)


def mesh(colours, modifiers=""):
    return "mesh { %s %s }" % (" ".join("triangle { %s }" % ", ".join(vec(p) for p in corners(c))
                                        for c in colours), modifiers)


def mix(*names):
    """The 8-bit colour of the average of the named colours."""
    return tuple(srgb(sum(COLOURS[n][k] / 255.0 for n in names) / len(names)) for k in range(3))


class MeshCamera(CliCase):
    def render(self, camera, width, height, tail=""):
        """The pixels, as a function of (i, j), and the run of a scene with
        the camera statement on line 4."""
        self.copy_scenes("camera_room.inc")
        self.write("m.qel", HEADER + camera + "\n" + tail)
        return self.render_ppm("m.qel", width, height, "-A")

    def test_distributions_0_to_2_choose_faces_by_position_ray_and_mesh(self):
        w, h = 4, 3
        p = ["red", "cyan", "green", "magenta", "yellow", "blue", "white", "red"]
        q = ["green", "yellow", "cyan", "blue", "magenta"]
        r = ["white", "blue"]

        def column(i):
            return int(min(i + 0.5, w - 1))

        def row(j):
            return int(max(j - 0.5, 0))

        def n(i, j):
            return column(i) + w * row(j)

        def one_mesh(i, j):
            return COLOURS[p[n(i, j)]]

        def two_rays(i, j):
            # One ray on P and one on Q; past Q's five faces only P's.
            return mix(p[n(i, j)], q[n(i, j)]) if n(i, j) < len(q) else COLOURS[p[n(i, j)]]

        def numbered_across(i, j):
            # Q's faces, then R's; face 7 is past both.
            faces = q + r
            return COLOURS[faces[n(i, j)]] if n(i, j) < len(faces) else COLOURS["black"]

        def side_by_side(i, j):
            # P on the left half, Q on the right, each numbered from the
            # pixel's column in rows of w / 2 faces.
            faces = [p, q][int(2 * column(i) / w)]
            k = column(i) + (w // 2) * row(j)
            return COLOURS[faces[k]] if k < len(faces) else COLOURS["black"]

        cases = [
            ("1 0", [p], one_mesh),
            ("2 0", [p, q], two_rays),
            # Only ray 0 of a pixel can find a face in distribution 1.
            ("3 1", [q, r], numbered_across),
            ("1 2", [p, q], side_by_side),
        ]
        for head, meshes, expected in cases:
            with self.subTest(head=head):
                pixel, run = self.render("camera { mesh_camera { %s %s } }" % (head, " ".join(map(mesh, meshes))),
                                         w, h)
                self.assertIn(EXPERIMENTAL, run.err.replace("\n ", " "), run)
                for j in range(h):
                    for i in range(w):
                        self.assertEqual(pixel(i, j), expected(i, j), "pixel %d, %d" % (i, j))

    def test_distribution_3_finds_the_face_whose_uv_triangle_holds_the_pixel(self):
        # Quarters of the uv square, two faces each: red lower left, cyan
        # lower right, green upper left, magenta upper right. Listed first,
        # a yellow sliver of uv area 1e-15 along v = 0.5 holds no position:
        # row 4 (v = 0.5) shows the lower quarters, listed before the upper.
        # A second mesh, all white, is ignored with a warning.
        size = 8
        sliver = ("yellow", [(0, 0.5), (1, 0.5), (0.5, 0.500000000000001)])
        quarters = []
        for colour, u0, v0 in (("red", 0, 0), ("cyan", 0.5, 0), ("green", 0, 0.5), ("magenta", 0.5, 0.5)):
            a, b, c, d = (u0, v0), (u0 + 0.5, v0), (u0 + 0.5, v0 + 0.5), (u0, v0 + 0.5)
            quarters += [(colour, [a, b, c]), (colour, [a, c, d])]
        faces = [sliver] + quarters
        vertices = [p for colour, _ in faces for p in corners(colour)]
        uvs = [uv for _, points in faces for uv in points]
        indices = ", ".join("<%d, %d, %d>" % (3 * k, 3 * k + 1, 3 * k + 2) for k in range(len(faces)))
        first = ("mesh2 { vertex_vectors { %d, %s } uv_vectors { %d, %s } face_indices { %d, %s }"
                 " uv_indices { %d, %s } }" % (len(vertices), ", ".join(map(vec, vertices)), len(uvs),
                                               ", ".join("<%r, %r>" % uv for uv in uvs), len(faces), indices,
                                               len(faces), indices))
        pixel, run = self.render("camera { mesh_camera { 1 3 %s %s } }" % (first, mesh(["white"])), size, size)
        self.assertIn("File 'm.qel' line 4: Parse Warning: Additional meshes after the first are ignored for "
                      "distribution method #3", run.err.replace("\n ", " "), run)

        def holds(points, u, v):
            (a1, b1), (a2, b2), (a3, b3) = points
            den = (a2 - a1) * (b3 - b1) - (a3 - a1) * (b2 - b1)
            w = [((a2 - u) * (b3 - v) - (a3 - u) * (b2 - v)) / den,
                 ((a3 - u) * (b1 - v) - (b3 - v) * (a1 - u)) / den,
                 ((a1 - u) * (b2 - v) - (a2 - u) * (b1 - v)) / den]
            return min(w) >= 0

        for j in range(size):
            for i in range(size):
                # u from the clamped column's left edge, v from the row's top.
                u = (min(i + 0.5, size - 1) - 0.5) / size
                v = 1 - (max(j - 0.5, 0) + 0.5) / size
                expected = next(colour for colour, points in quarters if holds(points, u, v))
                self.assertEqual(pixel(i, j), COLOURS[expected], "pixel %d, %d (u %g, v %g)" % (i, j, u, v))

    def test_smooth_aims_each_ray_along_the_blended_vertex_normals(self):
        # A square at y = -3 facing +y, its uv running along x: vertex
        # normals -x at u = 0 and +z at u = 1. With smooth a ray leaves
        # along (u - 1, 0, u): the cyan wall up to u = 3/8, the blue one from
        # u = 5/8. Without, every ray leaves along +y.
        size = 8
        square = ("mesh2 { vertex_vectors { 4, <-0.5, -3, -0.5>, <0.5, -3, -0.5>, <0.5, -3, 0.5>, <-0.5, -3, 0.5> }"
                  " normal_vectors { 2, <-1, 0, 0>, <0, 0, 1> } uv_vectors { 4, <0, 0>, <1, 0>, <1, 1>, <0, 1> }"
                  " face_indices { 2, <0, 1, 2>, <0, 2, 3> } normal_indices { 2, <0, 1, 1>, <0, 1, 0> } }")
        for smooth in ("smooth", ""):
            with self.subTest(smooth=smooth):
                pixel, _ = self.render("camera { mesh_camera { 1 3 %s %s } }" % (square, smooth), size, size)
                for j in range(size):
                    for i in range(size):
                        u = (min(i + 0.5, size - 1) - 0.5) / size
                        if not smooth:
                            expected = "green"
                        elif u <= 3 / 8:
                            expected = "cyan"
                        elif u >= 5 / 8:
                            expected = "blue"
                        else:
                            continue
                        self.assertEqual(pixel(i, j), COLOURS[expected], "pixel %d, %d" % (i, j))

    def test_distance_location_direction_and_mesh_transform_move_the_ray(self):
        # One face at the origin facing +z, 4 units before the ball.
        cases = [
            ("1 0", "", "", "white"),
            # The ball lies beyond a distance of 3, within 4.5.
            ("1 0 3", "", "", "black"),
            ("1 0 4.5", "", "", "white"),
            # The location's z moves the origin along the normal, past the
            # ball; a direction with negative z turns the ray round.
            ("1 0", "", "location <0, 0, 7>", "blue"),
            ("1 0", "", "direction <0, 0, -1>", "yellow"),
            # The mesh's transform moves the origin and turns the normal.
            ("1 0", "translate <5, 0, 0>", "", "blue"),
            ("1 0", "rotate 90 * y", "", "red"),
        ]
        for head, modifiers, tail, expected in cases:
            with self.subTest(head=head, modifiers=modifiers, tail=tail):
                pixel, _ = self.render("camera { mesh_camera { %s %s } %s }" % (head, mesh(["white"], modifiers),
                                                                               tail), 1, 1)
                self.assertEqual(pixel(0, 0), COLOURS[expected])

    def test_bad_mesh_cameras_fail_the_parse_at_their_line(self):
        one = mesh(["red"])
        cases = [
            ("0 0 " + one, "Rays per pixel may not be 0"),
            ("0.5 0 " + one, "Rays per pixel may not be 0"),
            ("-1 0 " + one, "Rays per pixel must be at least 1 and at most 2147483647"),
            ("3e9 1 " + one, "Rays per pixel must be at least 1 and at most 2147483647"),
            ("1 4 " + one, "Unrecognized distribution method"),
            ("1 (-1) " + one, "Unrecognized distribution method"),
            ("2 2 " + one + " " + one, "Rays per pixel must be 1 for distribution method #2 or #3"),
            ("2 3 " + one, "Rays per pixel must be 1 for distribution method #2 or #3"),
            ("1 0", "Expected 'mesh or mesh2', } found instead"),
            ("1 3 smooth", "Expected 'mesh or mesh2', } found instead"),
            ("1 3 smooth " + one, "No matching } in 'mesh_camera', mesh found instead"),
            ("2 0 " + one, "Rays per pixel must be <= number of meshes for distribution method #0"),
            ("1 1 " + one + " smooth", "Smooth can only be used with distribution method #3"),
            ("1 0 1e300 * 1e300 " + one, "Illegal value in mesh_camera: not a finite number."),
            ("1 0 mesh { Ball }", "Mesh camera object identifier must name a mesh."),
            ("1 0 mesh { }", "No triangles in triangle mesh."),
            # 65537 copies of a mesh of 65536 faces: the face numbers of
            # distribution 1 would pass 2^32.
            ("1 1 #declare M = mesh2 { vertex_vectors { 3, <0,0,0>, <1,0,0>, <0,1,0> } face_indices { 65536,"
             " #for (I, 1, 65536) <0, 1, 2>, #end } } #for (I, 0, 65536) mesh { M } #end",
             "Too many faces in the meshes of the mesh camera."),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                self.copy_scenes("camera_room.inc")
                self.write("bad.qel", HEADER.replace("#include", "#declare Ball = sphere { 0, 1 }\n#include")
                           + "camera { mesh_camera { %s } }\n" % body)
                r = self.run_qeltrace("+Ibad.qel", "+W4", "+H4", "+FP", "+Obad.ppm")
                self.assertEqual(r.code, 1, r)
                self.assertIn("File 'bad.qel' line 5: Parse Error: " + message, r.err.replace("\n ", " "), r)
                self.assertFalse(os.path.exists(self.path("bad.ppm")))
