#include "backend/shape/polygon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Polygon;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::CountCase;
using qel_test::ExpectedHit;
using qel_test::RayCase;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Polygon> PolygonPtr;

const Vector3d kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);
const Vector3d kDown(0, 0, -1);

// A polygon as the parser leaves it: the points handed to Compute_Polygon.
PolygonPtr MakePolygon(const std::vector<Vector3d>& points, bool* result = nullptr)
{
    PolygonPtr p(new Polygon());
    const bool ok = p->Compute_Polygon(static_cast<int>(points.size()), points.data());
    if (result != nullptr)
        *result = ok;
    return p;
}

// The outline of an axis-aligned rectangle in the plane z, counter-clockwise
// seen from +z, closed by its first point.
std::vector<Vector3d> Rectangle(double x0, double y0, double x1, double y1, double z = 0.0)
{
    return {Vector3d(x0, y0, z), Vector3d(x1, y0, z), Vector3d(x1, y1, z), Vector3d(x0, y1, z),
            Vector3d(x0, y0, z)};
}

std::vector<Vector3d> Reversed(std::vector<Vector3d> points)
{
    return std::vector<Vector3d>(points.rbegin(), points.rend());
}

std::vector<Vector3d> Joined(std::vector<std::vector<Vector3d>> outlines)
{
    std::vector<Vector3d> all;
    for (const std::vector<Vector3d>& o : outlines)
        all.insert(all.end(), o.begin(), o.end());
    return all;
}

// A ray straight down onto the point (x, y) of the plane z = 0.
RayCase Down(const std::string& name, double x, double y, std::vector<ExpectedHit> hits)
{
    return {name, Vector3d(x, y, 5), kDown, std::move(hits)};
}

ExpectedHit At(double depth, const Vector3d& normal, double x, double y)
{
    return {depth, normal, Vector2d(x, y)};
}

bool AllFinite(const qel::MATRIX m)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m[i][j]))
                return false;
    return true;
}

// ---------------------------------------------------------------------------
// Outlines, holes and several outlines.

struct OutlineCase
{
    std::string name;
    std::vector<Vector3d> points;
    std::vector<RayCase> rays;
};

TEST_F(ShapeTest, PolygonOutlinesHitInsideAndMissOutside)
{
    // An L: the square 0..2 without its upper right quarter.
    const std::vector<Vector3d> ell = {Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(2, 1, 0),
                                       Vector3d(1, 1, 0), Vector3d(1, 2, 0), Vector3d(0, 2, 0),
                                       Vector3d(0, 0, 0)};
    const std::vector<OutlineCase> cases = {
        {"unit square",
         Rectangle(0, 0, 1, 1),
         {Down("centre from above", 0.5, 0.5, {At(5, kZ, 0.5, 0.5)}),
          {"centre from below: the normal does not flip",
           Vector3d(0.25, 0.75, -3),
           kZ,
           {At(3, kZ, 0.25, 0.75)}},
          {"longer direction: depth in its units", Vector3d(0.5, 0.5, 4), Vector3d(0, 0, -2), {{2, kZ}}},
          {"oblique", Vector3d(-1, 0.5, 2), Vector3d(0.75, 0, -1), {At(2, kZ, 0.5, 0.5)}},
          Down("beside", 1.5, 0.5, {}),
          Down("beyond a corner", -0.1, -0.1, {}),
          {"plane behind the origin", Vector3d(0.5, 0.5, 5), kZ, {}}}},
        {"unit square wound the other way: the normal turns",
         Reversed(Rectangle(0, 0, 1, 1)),
         {Down("centre", 0.5, 0.5, {At(5, -kZ, 0.5, 0.5)}), Down("beside", 0.5, 1.5, {})}},
        {"a corner given twice",
         {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 1, 0), Vector3d(0, 1, 0),
          Vector3d(0, 0, 0)},
         {Down("centre", 0.5, 0.5, {At(5, kZ, 0.5, 0.5)}), Down("beside", 0.5, -0.5, {})}},
        {"concave L",
         ell,
         {Down("lower arm", 1.5, 0.5, {At(5, kZ, 1.5, 0.5)}),
          Down("left arm", 0.5, 1.5, {At(5, kZ, 0.5, 1.5)}), Down("the notch", 1.5, 1.5, {})}},
        {"square with a square hole",
         Joined({Rectangle(0, 0, 4, 4), Rectangle(1, 1, 3, 3)}),
         {Down("the ring", 0.5, 2, {At(5, kZ, 0.5, 2)}), Down("the hole", 2, 2, {}),
          Down("outside", 5, 2, {})}},
        {"hole wound the other way: still a hole",
         Joined({Rectangle(0, 0, 4, 4), Reversed(Rectangle(1, 1, 3, 3))}),
         {Down("the ring", 3.5, 2, {{5, kZ}}), Down("the hole", 2, 2.5, {})}},
        {"an island in the hole",
         Joined({Rectangle(0, 0, 6, 6), Rectangle(1, 1, 5, 5), Rectangle(2, 2, 4, 4)}),
         {Down("the ring", 0.5, 3, {{5, kZ}}), Down("the hole", 1.5, 3, {}),
          Down("the island", 3, 3, {{5, kZ}})}},
        // Between two outlines no edge is tested: points off the line from the
        // first outline's end to the second's start are not flipped by it.
        {"two separate squares",
         Joined({Rectangle(0, 0, 4, 4), Rectangle(10, 10, 11, 11)}),
         {Down("first", 1, 2, {{5, kZ}}), Down("second", 10.5, 10.5, {{5, kZ}}), Down("between", 7, 8, {}),
          Down("above the first", 1, 5, {}), Down("beside the joining line", 3, 6, {})}},
        {"square in the plane x = 2",
         {Vector3d(2, 0, 0), Vector3d(2, 1, 0), Vector3d(2, 1, 1), Vector3d(2, 0, 1), Vector3d(2, 0, 0)},
         {{"across", Vector3d(-3, 0.5, 0.5), kX, {At(5, kX, 2, 0.5)}},
          {"from the other side", Vector3d(7, 0.25, 0.5), -kX, {At(5, kX, 2, 0.25)}},
          {"beside", Vector3d(-3, 1.5, 0.5), kX, {}}}},
    };
    for (const OutlineCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool ok = false;
        PolygonPtr p = MakePolygon(c.points, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(p->Flags & qel::FLAG_DEGENERATE, 0u);
        ExpectCases(*p, c.rays);
    }
}

// ---------------------------------------------------------------------------
// Points on edges and corners, and the closing of outlines.

TEST(PolygonCrossing, EdgesAndCornersFollowTheComparisonRules)
{
    // The unit square in its own plane, counter-clockwise and clockwise. On
    // a vertical edge the answer depends on the winding; the lower edge and
    // the lower corners are outside, the upper edge inside.
    const std::vector<Vector2d> ccw = {Vector2d(0, 0), Vector2d(1, 0), Vector2d(1, 1), Vector2d(0, 1),
                                       Vector2d(0, 0)};
    const std::vector<Vector2d> cw(ccw.rbegin(), ccw.rend());
    struct Case
    {
        const char* name;
        double u, v;
        bool ccw, cw;
    };
    const std::vector<Case> cases = {
        {"centre", 0.5, 0.5, true, true},           {"left edge", 0, 0.5, true, false},
        {"right edge", 1, 0.5, true, false},        {"lower edge", 0.5, 0, false, false},
        {"upper edge", 0.5, 1, true, true},         {"lower left corner", 0, 0, false, false},
        {"lower right corner", 1, 0, false, false}, {"upper right corner", 1, 1, true, false},
        {"upper left corner", 0, 1, true, false},   {"right of it", 1.5, 0.5, false, false},
        {"left of it", -0.5, 0.5, false, false},    {"above it", 0.5, 1.5, false, false},
        {"below it", 0.5, -0.5, false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Polygon::in_polygon(5, ccw.data(), c.u, c.v), c.ccw) << c.name;
        EXPECT_EQ(Polygon::in_polygon(5, cw.data(), c.u, c.v), c.cw) << c.name << " (clockwise)";
    }

    // Fewer than two points: nothing is inside.
    EXPECT_FALSE(Polygon::in_polygon(1, ccw.data(), 0.5, 0.5));
    EXPECT_FALSE(Polygon::in_polygon(0, ccw.data(), 0.5, 0.5));

    // A point equal to the start closes the outline only when at least two
    // points follow it: then the edge from it to the next point is left out.
    // With one point after it, that edge is tested and here flips the answer.
    const std::vector<Vector2d> triangle = {Vector2d(0, 0), Vector2d(1, 0), Vector2d(1, 1), Vector2d(0, 0)};
    std::vector<Vector2d> onePointAfter = triangle, twoPointsAfter = triangle;
    onePointAfter.push_back(Vector2d(-1, 2));
    twoPointsAfter.push_back(Vector2d(-1, 2));
    twoPointsAfter.push_back(Vector2d(-1, 2.5));
    EXPECT_FALSE(Polygon::in_polygon(4, triangle.data(), -0.1, 0.1));
    EXPECT_TRUE(Polygon::in_polygon(5, onePointAfter.data(), -0.1, 0.1));
    EXPECT_FALSE(Polygon::in_polygon(6, twoPointsAfter.data(), -0.1, 0.1));
}

TEST_F(ShapeTest, PolygonEdgesAndCornersThroughRays)
{
    // Given from the origin along x, then y, the right triangle keeps the
    // world axes as its own, so points on its edges are exact.
    PolygonPtr p = MakePolygon({Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0), Vector3d(0, 0, 0)});
    ExpectCases(*p, {Down("inside", 0.25, 0.25, {{5, kZ}}), Down("on the lower leg", 0.5, 0, {}),
                     Down("on the left leg", 0, 0.5, {{5, kZ}}), Down("on the slope", 0.5, 0.5, {{5, kZ}}),
                     Down("at the right angle", 0, 0, {}), Down("at the lower corner", 1, 0, {}),
                     Down("at the upper corner", 0, 1, {{5, kZ}}), Down("past the slope", 0.6, 0.6, {})});
}

// ---------------------------------------------------------------------------
// Depths and parallel rays.

TEST_F(ShapeTest, PolygonDepthLimitsAndParallelRays)
{
    PolygonPtr p = MakePolygon(Rectangle(-1, -1, 1, 1));
    ExpectCases(*p, {
                        {"at 1e-8", Vector3d(0, 0, 1e-8), kDown, {{1e-8}}},
                        {"below 1e-8", Vector3d(0, 0, 0.5e-8), kDown, {}},
                        {"at 1e7", Vector3d(0, 0, 1e7), kDown, {{1e7}}},
                        {"beyond 1e7", Vector3d(0, 0, 1e7 + 2), kDown, {}},
                        // The limits hold in the plane's units: a direction of
                        // length 1/1024 takes the depth beyond 1e7.
                        {"short direction", Vector3d(0, 0, 2e6), Vector3d(0, 0, -1.0 / 1024), {{2.048e9}}},
                        {"in the plane", Vector3d(-5, 0, 0), kX, {}},
                        {"nearly in the plane", Vector3d(-0.5, 0, 1e-12), Vector3d(1, 0, -1e-11), {}},
                        {"zero direction", Vector3d(0, 0, 1), Vector3d(0, 0, 0), {}},
                    });
}

// ---------------------------------------------------------------------------
// Degenerate point lists.

TEST_F(ShapeTest, PolygonDegeneratePointsAreReportedAndNeverHit)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        std::string name;
        std::vector<Vector3d> points;
    };
    const std::vector<Case> cases = {
        {"three collinear points", {Vector3d(0, 0, 0), Vector3d(1, 1, 0), Vector3d(2, 2, 0)}},
        {"collinear and closed",
         {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(3, 0, 0), Vector3d(0, 0, 0)}},
        {"all points equal", {Vector3d(1, 2, 3), Vector3d(1, 2, 3), Vector3d(1, 2, 3), Vector3d(1, 2, 3)}},
        {"two distinct points", {Vector3d(0, 0, 0), Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 0, 0)}},
        {"nearly collinear", {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(2, 1e-6, 0), Vector3d(0, 0, 0)}},
        {"within 1e-5 of each other", {Vector3d(0, 0, 0), Vector3d(1e-5, 0, 0), Vector3d(0, 1e-5, 0)}},
        {"a fourth point 0.001 off the plane",
         {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 1, 0), Vector3d(0, 1, 0.001), Vector3d(0, 0, 0)}},
        {"two points", {Vector3d(0, 0, 0), Vector3d(1, 0, 0)}},
        {"one point", {Vector3d(0, 0, 0)}},
        {"no points", {}},
        {"a coordinate not a number",
         {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, nan, 0), Vector3d(0, 1, 0), Vector3d(0, 0, 0)}},
        {"an infinite coordinate",
         {Vector3d(0, 0, 0), Vector3d(inf, 0, 0), Vector3d(1, 1, 0), Vector3d(0, 1, 0), Vector3d(0, 0, 0)}},
        {"coordinates too large for a frame",
         {Vector3d(0, 0, 0), Vector3d(1e300, 0, 0), Vector3d(1e300, 1e300, 0), Vector3d(0, 0, 0)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool ok = true;
        PolygonPtr p = MakePolygon(c.points, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(p->Flags & qel::FLAG_DEGENERATE, qel::FLAG_DEGENERATE);
        ASSERT_NE(p->shared_data, nullptr);
        EXPECT_EQ(p->shared_data->point_count, static_cast<int>(c.points.size()));

        // A finite frame, normal and box, even now.
        ASSERT_NE(p->objectTransform, nullptr);
        EXPECT_TRUE(AllFinite(p->objectTransform->matrix));
        EXPECT_TRUE(AllFinite(p->objectTransform->inverse));
        EXPECT_NEAR(p->normal.length(), 1.0, 1e-12);
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_TRUE(std::isfinite(p->bbox.corner[k])) << "axis " << k;
            EXPECT_TRUE(std::isfinite(p->bbox.lengths[k])) << "axis " << k;
        }
        for (int k = 0; k < p->shared_data->point_count; ++k)
            EXPECT_TRUE(std::isfinite(p->shared_data->points[k].x()) &&
                        std::isfinite(p->shared_data->points[k].y()));

        // No hit, and no test counted, wherever the ray goes.
        const std::uint64_t tests = Counter(qel::Polygon_Tests);
        for (const Vector3d& from : {Vector3d(0.5, 0.5, 5), Vector3d(1, 1, 5), Vector3d(0.2, 0.1, 5)})
            EXPECT_TRUE(HitsOf(*p, qel::Ray(from, kDown)).empty());
        EXPECT_EQ(Counter(qel::Polygon_Tests), tests);

        // Moving it keeps it finite and never hit.
        TranslateBy(p.get(), 1, 2, 3);
        RotateBy(p.get(), 10, 20, 30);
        EXPECT_TRUE(AllFinite(p->objectTransform->matrix));
        EXPECT_TRUE(HitsOf(*p, qel::Ray(Vector3d(1.5, 2.5, 8), kDown)).empty());
    }

    // A box around the points of a degenerate line.
    PolygonPtr line =
        MakePolygon({Vector3d(0, 0, 2), Vector3d(3, 0, 2), Vector3d(1, 0, 2), Vector3d(0, 0, 2)});
    EXPECT_NEAR(line->bbox.corner[0], 0, 1e-6);
    EXPECT_NEAR(line->bbox.lengths[0], 3, 1e-6);
    EXPECT_NEAR(line->bbox.corner[2], 2 - 0.001, 1e-6);
    EXPECT_NEAR(line->bbox.lengths[2], 0.002, 1e-6);
}

TEST_F(ShapeTest, PolygonDataIsComputedOnce)
{
    for (const std::vector<Vector3d>& points :
         {Rectangle(0, 0, 1, 1), std::vector<Vector3d>{Vector3d(0, 0, 0)}})
    {
        PolygonPtr p = MakePolygon(points);
        try
        {
            p->Compute_Polygon(static_cast<int>(points.size()), points.data());
            ADD_FAILURE() << "a second Compute_Polygon must throw";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Polygon data already computed.");
        }
        EXPECT_EQ(p->shared_data->references, 1);
    }
}

// ---------------------------------------------------------------------------
// Construction, box, transformations.

TEST_F(ShapeTest, PolygonConstructedIsEmpty)
{
    PolygonPtr p(new Polygon());
    EXPECT_EQ(p->Type, 0);
    EXPECT_EQ(p->Flags, 0u);
    EXPECT_EQ(p->normal, kZ);
    EXPECT_EQ(p->shared_data, nullptr);
    ASSERT_NE(p->objectTransform, nullptr);
    EXPECT_TRUE(p->bbox.IsUnbounded());
    // Without points: no hit, no crash, and the box stays unbounded when moved.
    EXPECT_TRUE(HitsOf(*p, qel::Ray(Vector3d(0, 0, 5), kDown)).empty());
    TranslateBy(p.get(), 1, 0, 0);
    EXPECT_TRUE(p->bbox.IsUnbounded());
    EXPECT_FALSE(p->Inside(Vector3d(0, 0, 0).data(), Thread()));
}

TEST_F(ShapeTest, PolygonBoxHoldsThePointsAndIsNeverFlat)
{
    PolygonPtr flat = MakePolygon(Rectangle(-1, 2, 3, 4, 5));
    EXPECT_FLOAT_EQ(flat->bbox.corner[0], -1.0f);
    EXPECT_FLOAT_EQ(flat->bbox.lengths[0], 4.0f);
    EXPECT_FLOAT_EQ(flat->bbox.corner[1], 2.0f);
    EXPECT_FLOAT_EQ(flat->bbox.lengths[1], 2.0f);
    EXPECT_FLOAT_EQ(flat->bbox.corner[2], 5.0f - 0.001f);
    EXPECT_FLOAT_EQ(flat->bbox.lengths[2], 0.002f);

    // A tilted square is not widened, and the box follows a rotation.
    PolygonPtr tilted = MakePolygon(
        {Vector3d(0, 0, 0), Vector3d(1, 0, 1), Vector3d(1, 1, 1), Vector3d(0, 1, 0), Vector3d(0, 0, 0)});
    EXPECT_NEAR(tilted->bbox.corner[2], 0.0, 1e-6);
    EXPECT_NEAR(tilted->bbox.lengths[2], 1.0, 1e-6);
    RotateBy(flat.get(), 90, 0, 0);
    // (x, y, 5) turns to (x, -5, y).
    EXPECT_NEAR(flat->bbox.corner[1], -5.001, 1e-5);
    EXPECT_NEAR(flat->bbox.lengths[1], 0.002, 1e-5);
    EXPECT_NEAR(flat->bbox.corner[2], 2.0, 1e-5);
    EXPECT_NEAR(flat->bbox.lengths[2], 2.0, 1e-5);
}

TEST_F(ShapeTest, PolygonTransformationsMoveHitsAndNormal)
{
    // Translation and rotation: the unit square moved to z = 3 and turned
    // to face +y.
    PolygonPtr p = MakePolygon(Rectangle(0, 0, 1, 1));
    TranslateBy(p.get(), 0, 0, 3);
    ExpectCases(*p,
                {Down("moved up", 0.5, 0.5, {At(2, kZ, 0.5, 0.5)}), Down("old place below", 1.5, 0.5, {})});
    RotateBy(p.get(), -90, 0, 0);
    // (x, y, 3) turns to (x, 3, -y).
    ExpectCases(*p, {{"facing +y", Vector3d(0.5, 10, -0.5), -kY, {At(7, kY, 0.5, 3)}},
                     {"beside", Vector3d(0.5, 10, 0.5), -kY, {}}});

    // Uniform scaling: depths stay in world units.
    PolygonPtr s = MakePolygon(Rectangle(0, 0, 1, 1, 1));
    ScaleBy(s.get(), 2, 2, 2);
    ExpectCases(*s, {{"scaled", Vector3d(1.5, 1.5, 10), kDown, {At(8, kZ, 1.5, 1.5)}},
                     {"outside the scaled square", Vector3d(2.5, 1, 10), kDown, {}}});

    // Non-uniform scaling turns the normal of a tilted plane as a normal:
    // the plane x + z = 0 scaled by (2, 1, 1) is x / 2 + z = 0.
    PolygonPtr t = MakePolygon({Vector3d(-1, -1, 1), Vector3d(1, -1, -1), Vector3d(1, 1, -1),
                                Vector3d(-1, 1, 1), Vector3d(-1, -1, 1)});
    ScaleBy(t.get(), 2, 1, 1);
    const Vector3d n = Vector3d(0.5, 0, 1).normalized();
    ExpectCases(*t, {{"down onto x/2 + z = 0", Vector3d(1, 0, 5), kDown, {{5.5, n}}},
                     {"past the scaled edge", Vector3d(2.5, 0, 5), kDown, {}}});
}

// ---------------------------------------------------------------------------
// Counters, clipping, copies.

TEST_F(ShapeTest, PolygonCountsTestsAndSuccesses)
{
    PolygonPtr p = MakePolygon(Rectangle(0, 0, 1, 1));
    ExpectCounts(*p, qel::Polygon_Tests, qel::Polygon_Tests_Succeeded,
                 {{"hit", Vector3d(0.5, 0.5, 5), kDown, 1, 1},
                  {"the plane outside the outline", Vector3d(2, 0.5, 5), kDown, 0, 0},
                  {"parallel", Vector3d(-1, 0.5, 0), kX, 0, 0},
                  {"behind", Vector3d(0.5, 0.5, 5), kZ, 0, 0}});

    // Clipping comes after the success; a clipped hit is still a success.
    p->clippedBy.push_back(new ScriptedObject());
    static_cast<ScriptedObject*>(p->clippedBy[0])->insideHigh[0] = 0.5;
    ExpectCounts(*p, qel::Polygon_Tests, qel::Polygon_Tests_Succeeded,
                 {{"kept by the clip", Vector3d(0.25, 0.5, 5), kDown, 1, 1, 1, 1},
                  {"cut by the clip", Vector3d(0.75, 0.5, 5), kDown, 0, 1, 1, 0},
                  {"a miss never reaches the clip", Vector3d(2, 0.5, 5), kDown, 0, 0, 0, 0}});
}

TEST_F(ShapeTest, PolygonCopiesShareThePoints)
{
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    {
        PolygonPtr p = MakePolygon(Joined({Rectangle(0, 0, 4, 4), Rectangle(1, 1, 3, 3)}));
        PolygonPtr copy(static_cast<Polygon*>(qel::Copy_Object(p.get())));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->shared_data, p->shared_data);
        EXPECT_EQ(p->shared_data->references, 2);
        EXPECT_NE(copy->objectTransform, p->objectTransform);
        EXPECT_EQ(copy->normal, p->normal);

        // Each copy has its own placement.
        TranslateBy(copy.get(), 10, 0, 0);
        ExpectCases(*p, {Down("original ring", 0.5, 2, {{5, kZ}}), Down("original hole", 2, 2, {})});
        ExpectCases(*copy, {Down("moved ring", 10.5, 2, {{5, kZ}}), Down("moved hole", 12, 2, {}),
                            Down("old place", 0.5, 2, {})});

        // The first destroyed leaves the points to the other.
        p.reset();
        EXPECT_EQ(copy->shared_data->references, 1);
        ExpectCases(*copy, {Down("after the original is gone", 10.5, 2, {{5, kZ}})});

        // A polygon without points shares none.
        PolygonPtr empty(new Polygon());
        PolygonPtr emptyCopy(static_cast<Polygon*>(qel::Copy_Object(empty.get())));
        EXPECT_EQ(emptyCopy->shared_data, nullptr);
    }
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST_F(ShapeTest, PolygonHasNoInsideAndIgnoresInversion)
{
    PolygonPtr p = MakePolygon(Rectangle(0, 0, 1, 1));
    for (const Vector3d& point : {Vector3d(0.5, 0.5, 0), Vector3d(0.5, 0.5, -1), Vector3d(0.5, 0.5, 1)})
        EXPECT_FALSE(p->Inside(point.data(), Thread()));
    qel::Invert_Object(p.get());
    EXPECT_EQ(p->Flags & qel::FLAG_INVERTED, 0u);
    EXPECT_FALSE(p->Inside(Vector3d(0.5, 0.5, -1).data(), Thread()));
    ExpectCases(*p, {Down("still hit the same way", 0.5, 0.5, {At(5, kZ, 0.5, 0.5)})});
}

} // namespace
