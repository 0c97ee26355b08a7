#include "backend/shape/triangle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::SmoothTriangle;
using qel::Triangle;
using qel::Vector3d;
using qel_test::ExpectedHit;
using qel_test::RayCase;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Triangle> TrianglePtr;
typedef qel_test::ObjectPtr<SmoothTriangle> SmoothPtr;

const Vector3d kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);
const Vector3d kDown(0, 0, -1);

// A triangle as the parser leaves it: three vertices, then Compute_Triangle.
TrianglePtr MakeTriangle(const Vector3d& a, const Vector3d& b, const Vector3d& c, bool* result = nullptr)
{
    TrianglePtr t(new Triangle());
    t->vertex1 = a;
    t->vertex2 = b;
    t->vertex3 = c;
    const bool ok = t->Compute_Triangle();
    if (result != nullptr)
        *result = ok;
    return t;
}

// The same with a unit normal per vertex.
SmoothPtr MakeSmooth(const Vector3d& a, const Vector3d& na, const Vector3d& b, const Vector3d& nb,
                     const Vector3d& c, const Vector3d& nc, bool* result = nullptr)
{
    SmoothPtr t(new SmoothTriangle());
    t->vertex1 = a;
    t->vertex2 = b;
    t->vertex3 = c;
    t->normal1 = na.normalized();
    t->normal2 = nb.normalized();
    t->normal3 = nc.normalized();
    const bool ok = t->Compute_Triangle();
    if (result != nullptr)
        *result = ok;
    return t;
}

// A ray straight down onto the point (x, y) of the plane z = 0.
RayCase Down(const std::string& name, double x, double y, std::vector<ExpectedHit> hits)
{
    return {name, Vector3d(x, y, 5), kDown, std::move(hits)};
}

Vector3d NormalAt(const qel::ObjectBase& shape, const Vector3d& point, qel::SceneThreadData* thread)
{
    qel::Intersection hit(1.0, point, const_cast<qel::ObjectBase*>(&shape));
    double n[3];
    shape.Normal(n, &hit, thread);
    return Vector3d(n[0], n[1], n[2]);
}

void ExpectNear(const Vector3d& actual, const Vector3d& expected, double tolerance = 1e-12)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

// ---------------------------------------------------------------------------
// Flat triangles.

TEST_F(ShapeTest, TriangleConstructedHasTheDefaults)
{
    TrianglePtr t(new Triangle());
    EXPECT_EQ(t->Type, qel::OBJ_PATCH);
    EXPECT_EQ(t->Flags, 0u);
    EXPECT_EQ(t->normal, kY);
    EXPECT_EQ(t->distance, 0.0);
    EXPECT_EQ(t->axes, 0);
    EXPECT_EQ(t->vertex1, Vector3d(0, 0, 0));
    EXPECT_EQ(t->vertex2, kX);
    EXPECT_EQ(t->vertex3, kY);
    EXPECT_EQ(t->objectTransform, nullptr);
    EXPECT_TRUE(t->bbox.IsUnbounded());

    TrianglePtr typed(new Triangle(qel::OBJ_PATCH | qel::OBJ_CHILD));
    EXPECT_EQ(typed->Type, qel::OBJ_PATCH | qel::OBJ_CHILD);

    SmoothPtr s(new SmoothTriangle());
    EXPECT_EQ(s->Type, qel::OBJ_PATCH);
    EXPECT_EQ(s->normal1, kY);
    EXPECT_EQ(s->normal2, kY);
    EXPECT_EQ(s->normal3, kY);
    EXPECT_EQ(s->edge_perp, Vector3d(0, 0, 0));
    EXPECT_TRUE(s->bbox.IsUnbounded());
}

TEST_F(ShapeTest, TriangleRaysOnTheFaceEdgesAndCorners)
{
    // The right triangle (0, 0), (2, 0), (0, 2) in z = 0, in both windings:
    // the normal is the cross product's, whichever side the ray comes from.
    struct Winding
    {
        std::string name;
        Vector3d a, b, c;
        Vector3d normal;
    };
    const std::vector<Winding> windings = {
        {"clockwise seen from +z", Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(0, 2, 0), -kZ},
        {"counter-clockwise seen from +z", Vector3d(0, 0, 0), Vector3d(0, 2, 0), Vector3d(2, 0, 0), kZ},
    };
    for (const Winding& w : windings)
    {
        SCOPED_TRACE(w.name);
        bool ok = false;
        TrianglePtr t = MakeTriangle(w.a, w.b, w.c, &ok);
        ASSERT_TRUE(ok);
        const Vector3d n = w.normal;
        ExpectCases(
            *t,
            {Down("inside", 0.5, 0.5, {{5, n, qel::Vector2d(0.5, 0.5)}}),
             {"from below", Vector3d(0.25, 0.5, -3), kZ, {{3, n}}},
             {"longer direction: depth in its units", Vector3d(0.5, 0.5, 5), Vector3d(0, 0, -2), {{2.5, n}}},
             {"oblique", Vector3d(-1, 0.5, 2), Vector3d(0.75, 0, -1), {{2, n}}},
             Down("on the lower leg", 1, 0, {{5, n}}),
             Down("on the left leg", 0, 1.5, {{5, n}}),
             Down("on the slope", 1, 1, {{5, n}}),
             Down("at the right angle", 0, 0, {{5, n}}),
             Down("at the corner on x", 2, 0, {{5, n}}),
             Down("at the corner on y", 0, 2, {{5, n}}),
             Down("just past the slope", 1.001, 1, {}),
             Down("just below the lower leg", 1, -0.001, {}),
             Down("just left of the left leg", -0.001, 1, {}),
             Down("far away", 5, 5, {}),
             {"away from the plane", Vector3d(0.5, 0.5, 5), kZ, {}}});
    }
}

TEST_F(ShapeTest, TriangleDepthLimitsAndParallelRays)
{
    TrianglePtr t = MakeTriangle(Vector3d(-1, -1, 0), Vector3d(2, -1, 0), Vector3d(-1, 2, 0));
    ExpectCases(*t,
                {{"at 1e-6", Vector3d(0, 0, 1e-6), kDown, {{1e-6}}},
                 {"at 0.9e-6", Vector3d(0, 0, 0.9e-6), kDown, {}},
                 {"at 1e7", Vector3d(0, 0, 1e7), kDown, {{1e7}}},
                 {"beyond 1e7", Vector3d(0, 0, 1e7 + 2), kDown, {}},
                 // The limits hold in units of the direction as given.
                 {"short direction at 1e7", Vector3d(0, 0, 9765.625), Vector3d(0, 0, -1.0 / 1024), {{1e7}}},
                 {"short direction beyond 1e7", Vector3d(0, 0, 1e4), Vector3d(0, 0, -1.0 / 1024), {}},
                 {"in the plane", Vector3d(-5, 0, 0), kX, {}},
                 {"nearly in the plane", Vector3d(-0.5, 0, 1e-12), Vector3d(1, 0, -1e-11), {}},
                 {"zero direction", Vector3d(0, 0, 1), Vector3d(0, 0, 0), {}}});
}

TEST_F(ShapeTest, TriangleSetUpInEveryProjection)
{
    // Triangles in planes whose normals have every kind of largest
    // component; ties go to the later axis.
    struct Case
    {
        std::string name;
        Vector3d a, b, c;
        int dominant;
    };
    const std::vector<Case> cases = {
        {"plane x = 1", Vector3d(1, 0, 0), Vector3d(1, 1, 0), Vector3d(1, 0, 1), 0},
        {"plane y = -2", Vector3d(0, -2, 0), Vector3d(1, -2, 0), Vector3d(0, -2, 1), 1},
        {"plane z = 3", Vector3d(0, 0, 3), Vector3d(1, 0, 3), Vector3d(0, 1, 3), 2},
        {"normal (2, 1, 0)", Vector3d(0, 0, 0), Vector3d(1, -2, 0), Vector3d(0, 0, 1), 0},
        {"normal (1, 1, 0): y", Vector3d(0, 0, 0), Vector3d(1, -1, 0), Vector3d(0, 0, 1), 1},
        {"normal (1, 0, 1): z", Vector3d(0, 0, 0), Vector3d(1, 0, -1), Vector3d(0, 1, 0), 2},
        {"normal (0, 1, 1): z", Vector3d(0, 0, 0), Vector3d(0, 1, -1), Vector3d(1, 0, 0), 2},
        {"normal (1, 1, 1): z", Vector3d(1, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 0, 1), 2},
        {"a sliver", Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(2, 1e-9, 0), 2},
    };
    for (const Case& c : cases)
    {
        for (const bool reversed : {false, true})
        {
            SCOPED_TRACE(c.name + (reversed ? " reversed" : ""));
            bool ok = false;
            TrianglePtr t = reversed ? MakeTriangle(c.a, c.c, c.b, &ok) : MakeTriangle(c.a, c.b, c.c, &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(t->Flags & qel::FLAG_DEGENERATE, 0u);
            EXPECT_EQ(t->dominant_axis(), c.dominant);
            EXPECT_NEAR(t->normal.length(), 1.0, 1e-15);
            // The same three vertices, vertex1 and vertex2 perhaps exchanged.
            EXPECT_EQ(t->vertex3, reversed ? c.b : c.c);
            const Vector3d second = reversed ? c.c : c.b;
            EXPECT_TRUE((t->vertex1 == c.a && t->vertex2 == second) ||
                        (t->vertex1 == second && t->vertex2 == c.a));
            for (const Vector3d* v : {&t->vertex1, &t->vertex2, &t->vertex3})
                EXPECT_NEAR(dot(t->normal, *v) + t->distance, 0.0, 1e-12);

            // Rays along the normal: the inner points hit, points beyond the
            // corners and the edges miss, from either side.
            const Vector3d centre = (c.a + c.b + c.c) / 3.0;
            std::vector<RayCase> rays;
            for (const double side : {1.0, -1.0})
            {
                const Vector3d n = t->normal * side;
                rays.push_back({"centre", centre + n * 3, -n, {{3, t->normal}}});
                for (const Vector3d& v : {c.a, c.b, c.c})
                {
                    rays.push_back({"towards a corner", centre + (v - centre) * 0.9 + n * 3, -n, {{3}}});
                    rays.push_back({"beyond a corner", centre + (v - centre) * 1.1 + n * 3, -n, {}});
                }
                for (const Vector3d& m : {(c.a + c.b) / 2.0, (c.b + c.c) / 2.0, (c.c + c.a) / 2.0})
                    rays.push_back({"beyond an edge", centre + (m - centre) * 1.1 + n * 3, -n, {}});
            }
            ExpectCases(*t, rays, 1e-9);
        }
    }

    // The vertex swap: with (u, v) = (x, y), this order is exchanged.
    TrianglePtr swapped = MakeTriangle(Vector3d(0, 0, 0), Vector3d(0, 1, 0), Vector3d(1, 0, 0));
    EXPECT_EQ(swapped->vertex1, kY);
    EXPECT_EQ(swapped->vertex2, Vector3d(0, 0, 0));
    EXPECT_EQ(swapped->normal, kZ);
}

TEST_F(ShapeTest, TriangleBoxHoldsTheVertices)
{
    TrianglePtr t = MakeTriangle(Vector3d(-1, 2, 5), Vector3d(3, 4, 5), Vector3d(0, -2, 5));
    const double low[3] = {-1, -2, 5}, high[3] = {3, 4, 5};
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_FLOAT_EQ(t->bbox.corner[k], static_cast<float>(low[k] - 1e-10)) << k;
        EXPECT_FLOAT_EQ(t->bbox.lengths[k], static_cast<float>((high[k] + 1e-10) - (low[k] - 1e-10))) << k;
    }
    // The box pre-test is skipped: true even for rays far from the box.
    const float origin[3] = {100, 100, 100}, inverse[3] = {1, 1, 1};
    EXPECT_TRUE(t->Intersect_BBox(0, origin, inverse, 1.0f));
}

TEST_F(ShapeTest, TriangleDegenerateNeverHitsAndIgnoresTransformations)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        std::string name;
        Vector3d a, b, c;
    };
    const std::vector<Case> cases = {
        {"two vertices coincide", Vector3d(0, 0, 0), Vector3d(0, 0, 0), Vector3d(1, 0, 0)},
        {"all coincide", Vector3d(1, 2, 3), Vector3d(1, 2, 3), Vector3d(1, 2, 3)},
        {"collinear on a diagonal", Vector3d(0, 0, 0), Vector3d(1, 1, 1), Vector3d(2, 2, 2)},
        {"collinear on an axis", Vector3d(0, 0, 0), Vector3d(0, 0, 1), Vector3d(0, 0, 3)},
        {"a coordinate not a number", Vector3d(0, 0, 0), Vector3d(1, nan, 0), Vector3d(0, 1, 0)},
        {"too large for a plane", Vector3d(0, 0, 0), Vector3d(1e200, 0, 0), Vector3d(0, 1e200, 0)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool ok = true;
        TrianglePtr t = MakeTriangle(c.a, c.b, c.c, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(t->Flags & qel::FLAG_DEGENERATE, qel::FLAG_DEGENERATE);
        // The box was not computed.
        EXPECT_TRUE(t->bbox.IsUnbounded());

        // Never hit; each call still counts a test.
        ExpectCounts(*t, qel::Triangle_Tests, qel::Triangle_Tests_Succeeded,
                     {{"down", Vector3d(0.2, 0.2, 5), kDown, 0, 0},
                      {"across", Vector3d(0.5, -5, 0.5), kY, 0, 0},
                      {"at a vertex", Vector3d(0, 0, 5), kDown, 0, 0}});

        // Transformations leave the vertices alone.
        const Vector3d v1 = t->vertex1;
        TranslateBy(t.get(), 1, 2, 3);
        ScaleBy(t.get(), 2, 2, 2);
        RotateBy(t.get(), 0, 0, 90);
        const qel::Transform_Struct m = Translation(5, 0, 0);
        qel::Transform_Object(t.get(), &m);
        EXPECT_EQ(t->vertex1, v1);
        EXPECT_EQ(t->Flags & qel::FLAG_DEGENERATE, qel::FLAG_DEGENERATE);
        EXPECT_TRUE(t->bbox.IsUnbounded());
    }

    // A transformation that collapses a good triangle leaves it degenerate.
    TrianglePtr flattened = MakeTriangle(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0));
    ScaleBy(flattened.get(), 1, 0, 1);
    EXPECT_EQ(flattened->Flags & qel::FLAG_DEGENERATE, qel::FLAG_DEGENERATE);
    EXPECT_TRUE(HitsOf(*flattened, qel::Ray(Vector3d(0.2, 5, 0), -kY)).empty());
}

TEST_F(ShapeTest, TriangleTransformationsMoveTheVertices)
{
    TrianglePtr t = MakeTriangle(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0));
    TranslateBy(t.get(), 1, 2, 3);
    EXPECT_EQ(t->vertex3, Vector3d(1, 3, 3));
    ExpectCases(*t, {{"moved", Vector3d(1.25, 2.25, 10), kDown, {{7, -kZ}}},
                     {"old place", Vector3d(0.25, 0.25, 10), kDown, {}}});

    ScaleBy(t.get(), 2, 1, -1);
    // (1, 2, 3), (2, 2, 3), (1, 3, 3) scaled: z is mirrored to -3.
    ExpectCases(*t, {{"scaled", Vector3d(2.5, 2.25, 10), kDown, {{13}}},
                     {"outside the scaled face", Vector3d(3.8, 2.25, 10), kDown, {}}});

    // A rotation of 90 degrees about x turns the face towards y.
    TrianglePtr r = MakeTriangle(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0));
    RotateBy(r.get(), 90, 0, 0);
    EXPECT_NEAR(std::fabs(r->normal[1]), 1.0, 1e-12);
    EXPECT_EQ(r->dominant_axis(), 1);
    Vector3d corner;
    const qel::Transform_Struct rotation = Rotation(90, 0, 0);
    qel::MTransPoint(corner, Vector3d(0.25, 0.25, 0), &rotation);
    ExpectCases(
        *r, {{"rotated", corner + kY * 4, -kY, {{4}}}, {"old place", Vector3d(0.25, 0.25, 5), kDown, {}}});

    // A general transformation goes through the vertices as points.
    TrianglePtr g = MakeTriangle(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0));
    qel::Transform_Struct m = Rotation(0, 0, 45);
    const qel::Transform_Struct move = Translation(0, 0, -2);
    qel::Compose_Transforms(&m, &move);
    qel::Transform_Object(g.get(), &m);
    Vector3d inner;
    qel::MTransPoint(inner, Vector3d(0.25, 0.25, 0), &m);
    EXPECT_NEAR(inner[2], -2, 1e-12);
    ExpectCases(*g, {{"transformed", inner + kZ * 5, kDown, {{5}}}});
}

TEST_F(ShapeTest, TriangleCountsTestsAndSuccessesBeforeClipping)
{
    TrianglePtr t = MakeTriangle(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0));
    ExpectCounts(*t, qel::Triangle_Tests, qel::Triangle_Tests_Succeeded,
                 {{"hit", Vector3d(0.25, 0.25, 5), kDown, 1, 1},
                  {"the plane outside the face", Vector3d(2, 2, 5), kDown, 0, 0},
                  {"parallel", Vector3d(-1, 0.25, 0), kX, 0, 0},
                  {"behind", Vector3d(0.25, 0.25, 5), kZ, 0, 0}});

    ScriptedObject* clip = new ScriptedObject();
    clip->insideHigh[0] = 0.5;
    t->clippedBy.push_back(clip);
    ExpectCounts(*t, qel::Triangle_Tests, qel::Triangle_Tests_Succeeded,
                 {{"kept by the clip", Vector3d(0.25, 0.25, 5), kDown, 1, 1, 1, 1},
                  {"cut by the clip: a success all the same", Vector3d(0.75, 0.1, 5), kDown, 0, 1, 1, 0},
                  {"a miss never reaches the clip", Vector3d(2, 2, 5), kDown, 0, 0, 0, 0}});
}

TEST_F(ShapeTest, TriangleHasNoInsideAndCopiesEveryField)
{
    TrianglePtr t = MakeTriangle(Vector3d(0, 0, 0), Vector3d(2, 0, 1), Vector3d(0, 3, 0));
    EXPECT_FALSE(t->Inside(Vector3d(0.1, 0.1, 0).data(), Thread()));
    qel::Invert_Object(t.get());
    EXPECT_EQ(t->Flags & qel::FLAG_INVERTED, 0u);
    EXPECT_FALSE(t->Inside(Vector3d(0.1, 0.1, -1).data(), Thread()));

    TrianglePtr copy(static_cast<Triangle*>(qel::Copy_Object(t.get())));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(dynamic_cast<SmoothTriangle*>(copy.get()), nullptr);
    EXPECT_EQ(copy->normal, t->normal);
    EXPECT_EQ(copy->distance, t->distance);
    EXPECT_EQ(copy->axes, t->axes);
    EXPECT_EQ(copy->vertex1, t->vertex1);
    EXPECT_EQ(copy->vertex2, t->vertex2);
    EXPECT_EQ(copy->vertex3, t->vertex3);
    EXPECT_EQ(copy->Type, t->Type);
    TranslateBy(copy.get(), 10, 0, 0);
    EXPECT_EQ(t->vertex3, Vector3d(0, 3, 0));
    EXPECT_EQ(copy->vertex3, Vector3d(10, 3, 0));
}

// ---------------------------------------------------------------------------
// Smooth triangles.

TEST_F(ShapeTest, SmoothTriangleBlendsTheVertexNormals)
{
    // In the right triangle (0, 0), (1, 0), (0, 1) the blend at (x, y) is
    // (1 - x - y) n1 + x n2 + y n3: the vertices' own normals at the
    // corners, the mean of two on an edge's midpoint.
    const Vector3d n1 = kZ, n2 = Vector3d(1, 0, 1).normalized(), n3 = Vector3d(0, 1, 1).normalized();
    auto blend = [&](double x, double y) { return ((1 - x - y) * n1 + x * n2 + y * n3).normalized(); };
    struct Point
    {
        std::string name;
        double x, y;
    };
    const std::vector<Point> points = {
        {"vertex1", 0, 0},
        {"vertex2", 1, 0},
        {"vertex3", 0, 1},
        {"midpoint 1-2", 0.5, 0},
        {"midpoint 2-3", 0.5, 0.5},
        {"midpoint 3-1", 0, 0.5},
        {"centre", 1.0 / 3, 1.0 / 3},
        {"near vertex1", 0.01, 0.02},
        {"inside", 0.6, 0.3},
    };
    // Given in either winding: after the vertex swap the normals still
    // belong to their own vertices.
    struct Winding
    {
        std::string name;
        Vector3d a, na, b, nb, c, nc;
    };
    const std::vector<Winding> windings = {
        {"as given", Vector3d(0, 0, 0), n1, kX, n2, kY, n3},
        {"swapped by the set-up", Vector3d(0, 0, 0), n1, kY, n3, kX, n2},
    };
    for (const Winding& w : windings)
    {
        SCOPED_TRACE(w.name);
        bool ok = false;
        SmoothPtr t = MakeSmooth(w.a, w.na, w.b, w.nb, w.c, w.nc, &ok);
        ASSERT_TRUE(ok);
        for (const Point& p : points)
            ExpectCase(*t, Down(p.name, p.x, p.y, {{5, blend(p.x, p.y)}}));
    }

    // At vertex1 the normal is normal1 as stored, not normalised.
    SmoothPtr t = MakeSmooth(Vector3d(0, 0, 0), n1, kX, n2, kY, n3);
    EXPECT_EQ(t->vertex1, Vector3d(0, 0, 0));
    ExpectNear(t->edge_perp, Vector3d(1, 1, 0), 1e-15);
    EXPECT_EQ(t->smooth_axis(), 1);
    t->normal1 = Vector3d(0, 0, 2);
    EXPECT_EQ(NormalAt(*t, Vector3d(0, 0, 0), Thread()), Vector3d(0, 0, 2));
    EXPECT_NEAR(NormalAt(*t, Vector3d(0.5, 0.5, 0), Thread()).length(), 1.0, 1e-15);

    // A tilted triangle whose edge vertex2-vertex3 runs mostly along z.
    const Vector3d a(1, 1, 1), b(2, 1, 0), c(1, 2, 4);
    const Vector3d na(0.1, 0.2, 1), nb(-0.3, 0.1, 1), nc(0.2, -0.4, 1);
    SmoothPtr tilted = MakeSmooth(a, na, b, nb, c, nc);
    ASSERT_EQ(tilted->Flags & qel::FLAG_DEGENERATE, 0u);
    EXPECT_EQ(tilted->smooth_axis(), 2);
    for (const auto& [s, r] : {std::pair{0.5, 0.5}, std::pair{1.0, 0.25}, std::pair{0.3, 0.8}})
    {
        const Vector3d edge = tilted->vertex2 + (tilted->vertex3 - tilted->vertex2) * r;
        const Vector3d point = tilted->vertex1 + (edge - tilted->vertex1) * s;
        const Vector3d expected =
            ((1 - s) * tilted->normal1 + s * ((1 - r) * tilted->normal2 + r * tilted->normal3)).normalized();
        ExpectNear(NormalAt(*tilted, point, Thread()), expected, 1e-12);
    }
}

TEST_F(ShapeTest, SmoothTriangleNormalsOnBothSidesAreDegenerate)
{
    const Vector3d a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    struct Case
    {
        std::string name;
        Vector3d na, nb, nc;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"all towards +z", kZ, Vector3d(1, 0, 1), Vector3d(0, 1, 1), true},
        {"all towards -z", -kZ, Vector3d(1, 0, -1), Vector3d(0, 1, -1), true},
        {"one on the other side", kZ, kZ, -kZ, false},
        {"one in the plane", kZ, kZ, kX, false},
        {"the first on the other side", -kZ, kZ, kZ, false},
    };
    for (const Case& c0 : cases)
    {
        SCOPED_TRACE(c0.name);
        bool ok = !c0.ok;
        SmoothPtr t = MakeSmooth(a, c0.na, b, c0.nb, c, c0.nc, &ok);
        EXPECT_EQ(ok, c0.ok);
        EXPECT_EQ((t->Flags & qel::FLAG_DEGENERATE) != 0, !c0.ok);
        // The box is computed either way.
        EXPECT_NEAR(t->bbox.lengths[0], 1.0, 1e-6);
        EXPECT_EQ(HitsOf(*t, qel::Ray(Vector3d(0.25, 0.25, 5), kDown)).size(), c0.ok ? 1u : 0u);
    }

    // A zero area fails before the normals are looked at: no box.
    bool ok = true;
    SmoothPtr flat = MakeSmooth(a, kZ, Vector3d(2, 0, 0), kZ, Vector3d(4, 0, 0), kZ, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(flat->bbox.IsUnbounded());
}

TEST_F(ShapeTest, SmoothTriangleTransformationsCarryTheNormals)
{
    const Vector3d n1 = kZ, n2 = Vector3d(1, 0, 1), n3 = Vector3d(0, 1, 1);

    // Scaling by (2, 1, 1) divides the normals by the factors: at the moved
    // vertex2 the normal is (1/2, 0, 1) normalised, whichever way the
    // scaling reaches the triangle.
    SmoothPtr scaled = MakeSmooth(Vector3d(0, 0, 0), n1, kX, n2, kY, n3);
    ScaleBy(scaled.get(), 2, 1, 1);
    SmoothPtr transformed = MakeSmooth(Vector3d(0, 0, 0), n1, kX, n2, kY, n3);
    const qel::Transform_Struct s = Scaling(2, 1, 1);
    qel::Transform_Object(transformed.get(), &s);
    const Vector3d expected = Vector3d(0.5, 0, 1).normalized();
    for (SmoothTriangle* t : {scaled.get(), transformed.get()})
    {
        ExpectNear(NormalAt(*t, Vector3d(2, 0, 0), Thread()).normalized(), expected);
        ExpectNear(NormalAt(*t, Vector3d(0, 1, 0), Thread()).normalized(), n3.normalized());
        ExpectCase(*t, Down("inside the scaled face", 1.5, 0.2, {{5}}));
    }
    // Scaling normalises the stored normals; a general transformation does not.
    EXPECT_NEAR(scaled->normal2.length(), 1.0, 1e-15);

    // A rotation turns normals and vertices together; a translation moves
    // the vertices only.
    SmoothPtr turned = MakeSmooth(Vector3d(0, 0, 0), n1, kX, n2, kY, n3);
    RotateBy(turned.get(), 0, 0, 90);
    TranslateBy(turned.get(), 0, 0, 2);
    const qel::Transform_Struct rotation = Rotation(0, 0, 90);
    Vector3d v2, rotatedN2, inner;
    qel::MTransPoint(v2, kX, &rotation);
    qel::MTransDirection(rotatedN2, n2.normalized(), &rotation);
    qel::MTransPoint(inner, Vector3d(0.25, 0.25, 0), &rotation);
    ExpectNear(NormalAt(*turned, v2 + kZ * 2, Thread()), rotatedN2, 1e-12);
    ExpectCase(*turned, {"rotated and raised", inner + kZ * 7, kDown, {{5}}});

    // A degenerate smooth triangle keeps its normals too.
    SmoothPtr bad = MakeSmooth(Vector3d(0, 0, 0), kZ, kX, kZ, kY, -kZ);
    ScaleBy(bad.get(), 2, 3, 4);
    EXPECT_EQ(bad->normal3, -kZ);
    EXPECT_EQ(bad->vertex2, kX);
}

TEST_F(ShapeTest, SmoothTriangleCopiesEveryField)
{
    SmoothPtr t = MakeSmooth(Vector3d(0, 0, 0), kZ, Vector3d(2, 0, 0), Vector3d(1, 0, 1), Vector3d(0, 3, 0),
                             Vector3d(0, 1, 1));
    SmoothPtr copy(static_cast<SmoothTriangle*>(qel::Copy_Object(t.get())));
    ASSERT_NE(dynamic_cast<SmoothTriangle*>(static_cast<qel::ObjectBase*>(copy.get())), nullptr);
    EXPECT_EQ(copy->normal1, t->normal1);
    EXPECT_EQ(copy->normal2, t->normal2);
    EXPECT_EQ(copy->normal3, t->normal3);
    EXPECT_EQ(copy->edge_perp, t->edge_perp);
    EXPECT_EQ(copy->axes, t->axes);
    EXPECT_EQ(copy->vertex2, t->vertex2);
    RotateBy(copy.get(), 0, 0, 90);
    EXPECT_EQ(t->normal2, Vector3d(1, 0, 1).normalized());
    EXPECT_FALSE(t->Inside(Vector3d(0.1, 0.1, 0).data(), Thread()));
    const Vector3d point(0.5, 0.5, 0);
    for (qel::ObjectBase* o :
         {static_cast<qel::ObjectBase*>(t.get()), static_cast<qel::ObjectBase*>(copy.get())})
        EXPECT_EQ(HitsOf(*o, qel::Ray(point + kZ * 5, kDown)).size(), o == t.get() ? 1u : 0u);
}

TEST(SmoothTriangleStatic, CalculateSmoothTMeasuresTowardsTheOppositeEdge)
{
    struct Case
    {
        std::string name;
        Vector3d p1, p2, p3;
    };
    // Triangles in each kind of plane, so that each projection is used.
    const std::vector<Case> triangles = {
        {"in z = 0", Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)},
        {"in y = 0", Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 0, 1)},
        {"in x = 0", Vector3d(0, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 0, 1)},
        {"tilted", Vector3d(1, 1, 1), Vector3d(3, 1, 2), Vector3d(1, 4, 1)},
    };
    for (const Case& c : triangles)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SmoothTriangle::Calculate_Smooth_T(c.p1, c.p1, c.p2, c.p3), 0.0);
        for (const auto& [fraction, along] :
             {std::pair{1.0, 0.0}, std::pair{1.0, 1.0}, std::pair{1.0, 0.5}, std::pair{0.5, 0.5},
              std::pair{0.3, 0.2}, std::pair{0.75, 0.9}, std::pair{1.5, 0.5}})
        {
            const Vector3d edge = c.p2 + (c.p3 - c.p2) * along;
            const Vector3d point = c.p1 + (edge - c.p1) * fraction;
            EXPECT_NEAR(SmoothTriangle::Calculate_Smooth_T(point, c.p1, c.p2, c.p3), fraction, 1e-12)
                << fraction << " of the way to " << along << " along the edge";
        }
    }
    // The array form gives the same.
    const double point[3] = {0.2, 0.1, 0}, p1[3] = {0, 0, 0}, p2[3] = {1, 0, 0}, p3[3] = {0, 1, 0};
    EXPECT_NEAR(SmoothTriangle::Calculate_Smooth_T(point, p1, p2, p3), 0.3, 1e-15);
}

} // namespace
