#include "backend/shape/mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/parser/parser.h"
#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "qelmem.h"
#include "testsupport/parsertext.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Mesh;
using qel::Mesh_Triangle_Struct;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;

class MeshTest : public qel_test::ShapeTest
{
protected:
    // The one object of the text, parsed by the real statement parser.
    Mesh* Parse(const std::string& text)
    {
        object.reset();
        qel::Parser& p = pt.Open(text);
        object.reset(p.Parse_Object());
        auto* mesh = dynamic_cast<Mesh*>(object.get());
        EXPECT_NE(mesh, nullptr) << text;
        return mesh;
    }

    qel_test::ParserText::Failure ErrorOf(const std::string& text)
    {
        qel::Parser& p = pt.Open(text);
        return pt.ErrorOf([&] { object.reset(p.Parse_Object()); });
    }

    qel_test::ParserText pt{u"mesh.qel"};
    qel_test::ObjectPtr<qel::ObjectBase> object;
};

// The unit square in z = 0 as two triangles sharing the diagonal, with uv
// equal to (x, y) at the corners. The face normal (p3 - p1) x (p2 - p1) of
// these counter-clockwise triangles is (0, 0, -1).
const char* const kSquare =
    "mesh { triangle { <0,0,0>, <1,0,0>, <1,1,0> uv_vectors <0,0>, <1,0>, <1,1> }\n"
    "       triangle { <0,0,0>, <1,1,0>, <0,1,0> uv_vectors <0,0>, <1,1>, <0,1> } %s }";

std::string With(const char* format, const char* extra)
{
    char text[1024];
    std::snprintf(text, sizeof text, format, extra);
    return text;
}

TEST_F(MeshTest, FlatSquareHitsNormalsUvAndTheSharedEdge)
{
    for (const char* extra : {"", "hierarchy off"})
    {
        SCOPED_TRACE(extra);
        Mesh* mesh = Parse(With(kSquare, extra));
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->data->vertex_count, 4) << "shared corners are stored once";
        EXPECT_EQ(mesh->data->tree == nullptr, std::string(extra) == "hierarchy off");
        ExpectCases(*mesh, {
                               {"first triangle",
                                {0.75, 0.25, -1},
                                {0, 0, 1},
                                {{1, Vector3d(0, 0, -1), Vector2d(0.75, 0.25)}}},
                               {"second triangle, slanted, direction of length 2",
                                {0.25, 0.75, 2},
                                {0, 0, -2},
                                {{1, Vector3d(0, 0, -1), Vector2d(0.25, 0.75)}}},
                               // The diagonal belongs to both triangles: never a
                               // crack, both hits at the same depth.
                               {"shared edge", {0.5, 0.5, -1}, {0, 0, 1}, {{1}, {1}}},
                               {"shared corner", {1, 1, -3}, {0, 0, 1}, {{3}, {3}}},
                               {"outside", {1.01, 0.5, -1}, {0, 0, 1}, {}},
                               {"in the plane", {-1, 0.5, 0}, {1, 0, 0}, {}},
                               {"behind the origin", {0.5, 0.25, 1}, {0, 0, 1}, {}},
                               {"too near", {0.5, 0.25, -1e-7}, {0, 0, 1}, {}},
                               {"too far", {0.5, 0.25, -2e7}, {0, 0, 1}, {}},
                           });
        ExpectInside(*mesh, {{"no inside vector", {0.5, 0.5, 0.5}, false}});
        mesh->Invert();
        ExpectInside(*mesh, {{"inverted, still no inside", {0.5, 0.5, 0.5}, false}});
    }
}

TEST_F(MeshTest, TransformedMeshHitsInWorldUnits)
{
    Mesh* mesh = Parse(With(kSquare, "scale 2 rotate <0, 0, 90> translate <0, 0, 5>"));
    ASSERT_NE(mesh, nullptr);
    // (x, y) -> (-2y, 2x, 5): the point (0.25, 0.75) of the second triangle
    // lies at (-1.5, 0.5, 5).
    ExpectCases(*mesh, {{"moved", {-1.5, 0.5, 0}, {0, 0, 1}, {{5, Vector3d(0, 0, -1), Vector2d(0.25, 0.75)}}},
                        {"moved away", {0.5, 0.5, 0}, {0, 0, 1}, {}}});
}

TEST_F(MeshTest, SmoothTriangleInterpolatesItsVertexNormals)
{
    // Normals (0,0,1) at the origin, tilted along x at the two others: the
    // normal along the edge x = 1 is their blend, (0,0,1) at vertex 1.
    Mesh* mesh = Parse("mesh { smooth_triangle { <0,0,0>, <0,0,1>, <1,0,0>, <1,0,1>, <1,1,0>, <1,0,1> } }");
    ASSERT_NE(mesh, nullptr);
    const Mesh_Triangle_Struct& t = mesh->data->triangles[0];
    ASSERT_TRUE(t.Smooth());
    Vector3d n;
    Vector3d p1(mesh->data->vertices[t.vertex[0]][0], mesh->data->vertices[t.vertex[0]][1],
                mesh->data->vertices[t.vertex[0]][2]);
    mesh->Smooth_Mesh_Normal(n, &t, p1);
    const float* n1 = mesh->data->normals[t.vertex_normal[0]];
    EXPECT_EQ(n, Vector3d(n1[0], n1[1], n1[2])) << "exactly vertex normal 1 at vertex 1";

    // Normals are stored in single precision: compared within 1e-6.
    const double h = 1.0 / std::sqrt(2.0);
    const struct
    {
        const char* name;
        Vector3d origin, normal;
    } smooth[] = {// On the edge x = 1 both far normals are (1,0,1)/sqrt 2.
                  {"far edge", {1, 0.5, -1}, {h, 0, h}},
                  // Half way from the origin to that edge: t = 0.5.
                  {"half way", {0.5, 0.25, -1}, {0.5 * h, 0, 0.5 + 0.5 * h}}};
    for (const auto& c : smooth)
    {
        SCOPED_TRACE(c.name);
        std::vector<qel::Intersection> hits = HitsOf(*mesh, qel::Ray(c.origin, Vector3d(0, 0, 1)));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_NEAR(hits[0].depth, 1.0, 1e-12);
        double r[3];
        mesh->Normal(r, &hits[0], Thread());
        const Vector3d expected = c.normal.normalized();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(r[k], expected[k], 1e-6) << k;
    }

    // Normals that agree within the threshold give a flat triangle.
    mesh = Parse("mesh { smooth_triangle { <0,0,0>, <0,0,1>, <1,0,0>, <0,0,2>, <1,1,0>, <0,0,1> } }");
    ASSERT_NE(mesh, nullptr);
    EXPECT_FALSE(mesh->data->triangles[0].Smooth());
    EXPECT_EQ(mesh->data->triangles[0].vertex_normal[0], -1);
}

TEST_F(MeshTest, InsideVectorCountsCrossingsByParity)
{
    // An octahedron; the inside vector avoids its edges and vertices from
    // the points tested.
    const std::string gem =
        "mesh { triangle { <0,1,0>, <1,0,0>, <0,0,1> } triangle { <0,1,0>, <0,0,1>, <-1,0,0> }\n"
        "triangle { <0,1,0>, <-1,0,0>, <0,0,-1> } triangle { <0,1,0>, <0,0,-1>, <1,0,0> }\n"
        "triangle { <0,-1,0>, <1,0,0>, <0,0,1> } triangle { <0,-1,0>, <0,0,1>, <-1,0,0> }\n"
        "triangle { <0,-1,0>, <-1,0,0>, <0,0,-1> } triangle { <0,-1,0>, <0,0,-1>, <1,0,0> }\n"
        "inside_vector <0.2, 0.3, 1> %s }";
    for (const char* extra : {"", "hierarchy off"})
    {
        SCOPED_TRACE(extra);
        Mesh* mesh = Parse(With(gem.c_str(), extra));
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->Type & qel::OBJ_PATCH, 0) << "a solid";
        const std::vector<InsideCase> cases = {
            {"centre", {0, 0, 0}, true},
            {"off centre", {0.2, -0.1, 0.1}, true},
            {"beyond a face", {0.5, 0.5, 0.5}, false},
            {"below", {0, -1.5, 0}, false},
            {"far", {3, 0, 0}, false},
        };
        ExpectInside(*mesh, cases);
        mesh->Invert();
        for (const InsideCase& c : cases)
            EXPECT_EQ(mesh->Inside(c.point.data(), Thread()), !c.inside) << c.name;
        // Every crossing is reported by a solid: two through the middle.
        EXPECT_EQ(HitsOf(*mesh, qel::Ray(Vector3d(0.1, 0.05, -5), Vector3d(0, 0, 1))).size(), 2u);
    }
    Mesh* patch = Parse(With(gem.c_str(), "inside_vector 0"));
    ASSERT_NE(patch, nullptr);
    EXPECT_NE(patch->Type & qel::OBJ_PATCH, 0) << "a zero inside vector is none";
    EXPECT_FALSE(patch->Inside(Vector3d(0, 0, 0).data(), Thread()));
}

TEST_F(MeshTest, VertexTexturesWeighTheirCornersAndListsReplaceTextures)
{
    Mesh* mesh =
        Parse("#declare A = texture { pigment { rgb 1 } } #declare B = texture { pigment { rgb 0 } }\n"
              "#declare C = texture { pigment { rgb <1,0,0> } }\n"
              "mesh { triangle { <0,0,0>, <1,0,0>, <0,1,0> texture { B } texture_list { A, B, C } }\n"
              "       triangle { <2,0,0>, <3,0,0>, <2,1,0> texture { A } texture { C } } }");
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->texture_count, 3);
    EXPECT_NE(mesh->Flags & qel::FLAG_COMPONENT_TEXTURES, 0u);
    const Mesh_Triangle_Struct& blended = mesh->data->triangles[0];
    ASSERT_TRUE(blended.Vertex_Textures());
    EXPECT_FALSE(mesh->data->triangles[1].Vertex_Textures());
    EXPECT_EQ(mesh->data->triangles[1].texture[0], 2) << "the second texture clause counts";

    // At each corner the corner's own texture has weight 1. The corners as
    // stored (the set-up may have swapped vertices 1 and 2).
    for (int corner = 0; corner < 3; ++corner)
    {
        SCOPED_TRACE(corner);
        const float* v = mesh->data->vertices[blended.vertex[corner]];
        const Vector3d at(v[0], v[1], v[2]);
        qel::Intersection hit(1.0, at, mesh, static_cast<const void*>(&blended));
        qel::WeightedTextureVector list;
        mesh->Determine_Textures(&hit, false, list, Thread());
        ASSERT_EQ(list.size(), 3u);
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(list[k].texture, mesh->textures[blended.texture[k]]);
            EXPECT_NEAR(list[k].weight, k == corner ? 1.0f : 0.0f, 1e-6f);
        }
    }
}

TEST_F(MeshTest, AMesh2FaceOfTwoTexturesGivesItsThirdCornerTheFirst)
{
    Mesh* mesh = Parse("mesh2 { vertex_vectors { 3, <0,0,0>, <1,0,0>, <0,1,0> }\n"
                       "texture_list { 2, texture { pigment { rgb 1 } } texture { pigment { rgb 0 } } }\n"
                       "face_indices { 1, <0, 1, 2>, 1, 0 } }");
    ASSERT_NE(mesh, nullptr);
    const Mesh_Triangle_Struct& t = mesh->data->triangles[0];
    ASSERT_TRUE(t.Vertex_Textures());
    EXPECT_EQ(t.texture[2], -1);
    qel::Intersection hit(1.0, Vector3d(1.0 / 3, 1.0 / 3, 0), mesh, static_cast<const void*>(&t));
    qel::WeightedTextureVector list;
    mesh->Determine_Textures(&hit, false, list, Thread());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].texture, mesh->textures[t.texture[0]]);
    EXPECT_EQ(list[1].texture, mesh->textures[t.texture[1]]);
    EXPECT_EQ(list[2].texture, mesh->textures[t.texture[0]]);
    EXPECT_NEAR(list[0].weight + list[1].weight + list[2].weight, 1.0f, 1e-6f);
}

TEST_F(MeshTest, HashKeysStayInRangeAndArraysGrowFromZero)
{
    // Equal floats meet in one bucket; huge, infinite and NaN products are
    // wrapped or cleared, never converted out of range.
    EXPECT_EQ(Mesh::Hash_Key(1.0f, 0.0f, 0.0f), 326u);
    EXPECT_EQ(Mesh::Hash_Key(0.0f, 1.0f, 0.0f), 694u);
    EXPECT_EQ(Mesh::Hash_Key(-1.0f, 0.0f, 0.0f), static_cast<std::uint32_t>(-326));
    const float big = 3e38f;
    EXPECT_EQ(Mesh::Hash_Key(big, -big, 1e20f), Mesh::Hash_Key(big, -big, 1e20f));
    EXPECT_EQ(Mesh::Hash_Key(std::numeric_limits<float>::infinity(), std::nanf(""), 0.0f), 0u);
    EXPECT_EQ(Mesh::Hash_Key(1e300, -1e300), Mesh::Hash_Key(1e300, -1e300));
    EXPECT_EQ(Mesh::Hash_Key(4294967296.0 / 326.0, 0.0), 0u) << "2^32 wraps to 0";

    qel::Mesh_Hash_Tables tables;
    int count = 0, capacity = 0;
    qel::Mesh_Vector* array = nullptr;
    const double a[3] = {1e30, -1e30, 0.5}, b[3] = {1e30, -1e30, 0.5000001}, tiny[3] = {1e-12, 0, 0};
    const double zero[3] = {0, 0, 0};
    EXPECT_EQ(Mesh::Mesh_Hash_Vertex(tables, &count, &capacity, array, a), 0);
    EXPECT_EQ(capacity, 1) << "capacity 0 grows";
    EXPECT_EQ(Mesh::Mesh_Hash_Vertex(tables, &count, &capacity, array, a), 0);
    EXPECT_EQ(Mesh::Mesh_Hash_Vertex(tables, &count, &capacity, array, b), 1);
    EXPECT_EQ(Mesh::Mesh_Hash_Vertex(tables, &count, &capacity, array, zero), 2);
    EXPECT_EQ(Mesh::Mesh_Hash_Vertex(tables, &count, &capacity, array, tiny), 2) << "within 1e-10";
    EXPECT_EQ(count, 3);
    EXPECT_EQ(capacity, 4);
    QEL_FREE(array);

    int uvCount = 0, uvCapacity = 0;
    qel::Mesh_UV* uvs = nullptr;
    const double uv[2] = {std::nan(""), 1e300};
    EXPECT_EQ(Mesh::Mesh_Hash_UV(tables, &uvCount, &uvCapacity, uvs, uv), 0);
    EXPECT_EQ(uvCapacity, 1);
    QEL_FREE(uvs);

    int textureCount = 0, textureCapacity = 0;
    qel::Texture_Struct** textures = nullptr;
    EXPECT_EQ(Mesh::Mesh_Hash_Texture(&textureCount, &textureCapacity, textures, nullptr), -1);
    EXPECT_EQ(textureCount, 0);
}

TEST_F(MeshTest, Mesh2IndicesDefaultsAndDroppedFaces)
{
    // Face indices truncate; uv indices default to the vertex indices when
    // there are as many uv pairs as vertices.
    Mesh* mesh = Parse("mesh2 { vertex_vectors { 4, <0,0,0>, <1,0,0>, <1,1,0>, <0,1,0> }\n"
                       "uv_vectors { 4, <0,0>, <1,0>, <1,1>, <0,1> }\n"
                       "face_indices { 3, <-0.5, 1.9, 2.9>, <0, 2, 3>, <0, 1, 0> } }");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->data->triangle_count, 2) << "the zero-area face is dropped";
    for (std::int64_t i = 0; i < mesh->data->triangle_count; ++i)
    {
        const Mesh_Triangle_Struct& t = mesh->data->triangles[i];
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(t.uv[k], t.vertex[k]);
        const float* n = mesh->data->normals[t.face_normal];
        EXPECT_EQ(std::fabs(n[2]), 1.0f) << "a unit normal";
    }
    ExpectCases(*mesh, {{"uv", {0.75, 0.25, -1}, {0, 0, 1}, {{1, std::nullopt, Vector2d(0.75, 0.25)}}}});

    // A single uv pair, or none, is every face's; fewer normal indices than
    // faces leave the rest flat.
    mesh = Parse("mesh2 { normal_vectors { 2, <0,0,1>, <1,0,1> }\n"
                 "vertex_vectors { 4, <0,0,0>, <1,0,0>, <1,1,0>, <0,1,0> }\n"
                 "face_indices { 2, <0, 1, 2>, <0, 2, 3> } normal_indices { 1, <0, 1, 1> } }");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->data->uv_count, 1);
    EXPECT_TRUE(mesh->data->triangles[0].Smooth());
    EXPECT_FALSE(mesh->data->triangles[1].Smooth());
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(mesh->data->triangles[1].uv[k], 0);
}

TEST_F(MeshTest, ParseErrorsCarryLineAndColumn)
{
    struct Case
    {
        const char* text;
        const char* message;
        int line, column;
    };
    const Case cases[] = {
        {"mesh {\n triangle { 0, 1, 2 } }", "No triangles in triangle mesh.", 2, 22},
        // Mid-statement: the hash tables and arrays are freed on the way out.
        {"mesh { triangle { 0, x, y }\n triangle { 0, x, z texture { 1 } } }",
         "Expected 'texture identifier', float function 'float constant' found instead", 2, 30},
        {"mesh2 { vertex_vectors { 3, 0, x, y } texture_list { 1, pigment { rgb 1 } } }",
         "Expected 'texture', pigment found instead", 1, 56},
        {"mesh2 {\n vertex_vectors { 1, 0 }\n face_indices { 1, <0, 0, 1> } }",
         "Mesh face index out of range.", 3, 29},
        {"mesh2 { vertex_vectors { 3, 0, x, y }\n face_indices { 1e10 } }",
         "Too many triangles in triangle mesh.", 2, 21},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const qel_test::ParserText::Failure f = ErrorOf(c.text);
        EXPECT_EQ(qel_test::ParserText::WithoutErrorPrefix(f.text), c.message);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
    // Warnings: a zero normal once per statement, duplicate blocks.
    Parse("mesh { smooth_triangle { 0, 0, x, 0, y, 0 } smooth_triangle { 0, 0, x, y, y, 0 } }");
    EXPECT_EQ(pt.Texts(qel_test::parser_messages::kWarning),
              std::vector<std::string>{
                  "Parse Warning: Normal vector in mesh cannot be zero - changing it to <1,0,0>."});
    Parse("mesh2 { vertex_vectors { 1, 0 } vertex_vectors { 3, 0, x, y } face_indices { 1, <0, 1, 2> } }");
    EXPECT_EQ(
        pt.Texts(qel_test::parser_messages::kWarning),
        std::vector<std::string>{"Parse Warning: Duplicate vertex_vectors block; ignoring previous block."});
}

TEST_F(MeshTest, AMeshClippedByAMeshSolidWalksItsTreeToTheEnd)
{
    // Two 12 x 12 grids of unit squares, in z = 0 and z = 1, clipped by the
    // octahedron solid |x - 6| + |y - 6| + |z - 1| < 3: each clip test walks
    // the solid's tree from within the grids' walk, which must go on
    // undisturbed to the hit on the far grid. With the grids' tree and
    // without it, every hit inside the solid is kept.
    std::string grid = "mesh {";
    auto corner = [](int i, int j, int z)
    { return "<" + std::to_string(i) + "," + std::to_string(j) + "," + std::to_string(z) + ">"; };
    for (int z = 0; z < 2; ++z)
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j)
            {
                const std::string a = corner(i, j, z), b = corner(i + 1, j, z), c = corner(i + 1, j + 1, z),
                                  d = corner(i, j + 1, z);
                grid += " triangle { " + a + ", " + b + ", " + c + " } triangle { " + a + ", " + c + ", " +
                        d + " }";
            }
    const std::string gem =
        "mesh { triangle { <0,1,0>, <1,0,0>, <0,0,1> } triangle { <0,1,0>, <0,0,1>, <-1,0,0> }\n"
        "triangle { <0,1,0>, <-1,0,0>, <0,0,-1> } triangle { <0,1,0>, <0,0,-1>, <1,0,0> }\n"
        "triangle { <0,-1,0>, <1,0,0>, <0,0,1> } triangle { <0,-1,0>, <0,0,1>, <-1,0,0> }\n"
        "triangle { <0,-1,0>, <-1,0,0>, <0,0,-1> } triangle { <0,-1,0>, <0,0,-1>, <1,0,0> }\n"
        "inside_vector <0.2, 0.3, 1> scale 3 translate <6, 6, 1> }";
    auto l1 = [](double x, double y) { return std::fabs(x - 6) + std::fabs(y - 6); };
    for (const char* extra : {"", "hierarchy off"})
    {
        SCOPED_TRACE(extra);
        Mesh* mesh = Parse(grid + " clipped_by { " + gem + " } " + extra + " }");
        ASSERT_NE(mesh, nullptr);
        int far = 0;
        for (double x = 1.3; x < 10; x += 0.37)
            for (double y = 1.2; y < 10; y += 0.41)
            {
                // Slanted rays, so that they pass through several boxes;
                // the far grid is met at (x + 0.75, y + 0.5, 1).
                const Vector3d near(x, y, 0), away(x + 0.75, y + 0.5, 1);
                const double n = l1(near.x(), near.y()), f = l1(away.x(), away.y());
                if (std::fabs(n - 2) < 1e-3 || std::fabs(f - 3) < 1e-3)
                    continue;
                // The nearest kept hit: the near grid's at t = 1, else the
                // far grid's at t = 1.25 (farther hits may be cut off).
                const double expected = n < 2 ? 1.0 : f < 3 ? 1.25 : -1.0;
                far += n >= 2 && f < 3 ? 1 : 0;
                const std::vector<qel::Intersection> hits =
                    HitsOf(*mesh, qel::Ray(near - Vector3d(3, 2, 4), Vector3d(3, 2, 4)));
                const double nearest = hits.empty() ? -1.0 : hits[0].depth;
                EXPECT_NEAR(nearest, expected, 1e-9) << x << ", " << y;
            }
        EXPECT_GT(far, 10) << "rays whose near hit is clipped away";
    }
}

TEST(MeshParseTest, TwoScenesParseMeshesAtOnce)
{
    // Each parse hashes into its own tables: meshes read side by side on
    // two threads keep their own vertices.
    auto parse = [](double offset, int* vertices)
    {
        qel_test::ParserText pt{u"mesh.qel"};
        std::string text = "mesh {";
        for (int i = 0; i < 400; ++i)
            text += " triangle { <" + std::to_string(offset + i % 20) + ",0,0>, <" + std::to_string(offset) +
                    ",1,0>, <" + std::to_string(offset) + ",0,1> }";
        text += " }";
        for (int round = 0; round < 5; ++round)
        {
            qel::Parser& p = pt.Open(text);
            qel_test::ObjectPtr<qel::ObjectBase> object(p.Parse_Object());
            vertices[round] = static_cast<int>(static_cast<Mesh*>(object.get())->data->vertex_count);
        }
    };
    int a[5], b[5];
    std::thread first(parse, 0.0, a);
    std::thread second(parse, 1000.0, b);
    first.join();
    second.join();
    for (int i = 0; i < 5; ++i)
    {
        // 20 x positions on the axis plus the two other corners.
        EXPECT_EQ(a[i], 22);
        EXPECT_EQ(b[i], 22);
    }
}

} // namespace
