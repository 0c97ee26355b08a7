#include "backend/shape/lathe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/scene/objects.h"
#include "backend/shape/bcyl.h"
#include "backend/shape/sor.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Lathe;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::CountCase;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Lathe> LathePtr;

// A lathe as the parser leaves it: kind and points set, segments computed,
// box made; child marks it as part of a compound.
LathePtr Make(int kind, const std::vector<Vector2d>& points, bool child = false)
{
    LathePtr l(new Lathe());
    l->spline_type = kind;
    l->count = static_cast<int>(points.size());
    l->Compute_Lathe(points.data(), nullptr);
    l->Compute_BBox();
    if (child)
        l->Type |= qel::OBJ_CHILD;
    return l;
}

// The paraboloid y = r^2 for r from 1 to 2 written with each curved spline
// kind: the quadratic through (0, 0), (1, 1), (2, 4); the cubic through
// points of y = x^2 at unit steps, whose central-difference tangents are
// exact; and the Bezier form of the arc, its quadratic control point raised
// to cubic. On each, x(t) = 1 + t.
const std::vector<std::pair<const char*, LathePtr (*)()>> kParaboloids = {
    {"quadratic",
     [] {
         return Make(Lathe::QUADRATIC_SPLINE, {{0, 0}, {1, 1}, {2, 4}});
     }},
    {"cubic",
     [] {
         return Make(Lathe::CUBIC_SPLINE, {{0, 0}, {1, 1}, {2, 4}, {3, 9}});
     }},
    {"bezier",
     [] {
         return Make(Lathe::BEZIER_SPLINE, {{1, 1}, {4.0 / 3, 5.0 / 3}, {5.0 / 3, 8.0 / 3}, {2, 4}});
     }},
};

TEST_F(ShapeTest, LatheCurvedSplinesTraceTheParaboloid)
{
    // Hits where |P + sD| in x and z squared equals the height; the normal
    // is the gradient (2x, -1, 2z); u the angle about y, v = t = r - 1.
    const double s = (7 - std::sqrt(17.0)) / 2; // (s - 3)^2 = 1 + s
    const double x = s - 3;
    const std::vector<RayCase> cases = {
        {"level, across the axis",
         {5, 2.25, 0},
         {-1, 0, 0},
         {{3.5, Vector3d(3, -1, 0), Vector2d(0, 0.5)}, {6.5, Vector3d(-3, -1, 0), Vector2d(0.5, 0.5)}}},
        {"level along z",
         {0, 2.25, -5},
         {0, 0, 1},
         {{3.5, Vector3d(0, -1, -3), Vector2d(0.75, 0.5)}, {6.5, Vector3d(0, -1, 3), Vector2d(0.25, 0.5)}}},
        {"parallel to the axis", {1.5, 10, 0}, {0, -1, 0}, {{7.75, Vector3d(3, -1, 0), Vector2d(0, 0.5)}}},
        {"oblique, direction of length sqrt 2, leaving past the rim",
         {-3, 1, 0},
         {1, 1, 0},
         {{s, Vector3d(2 * x, -1, 0), Vector2d(0.5, -x - 1)}}},
        {"from the hole", {0, 2.25, 0}, {1, 0, 0}, {{1.5, Vector3d(3, -1, 0)}}},
        {"above the top", {5, 4.5, 0}, {-1, 0, 0}, {}},
        {"through the hole, parallel", {0.5, 10, 0}, {0, -1, 0}, {}},
        {"pointing away", {5, 2.25, 0}, {1, 0, 0}, {}},
    };
    for (const auto& [name, make] : kParaboloids)
    {
        SCOPED_TRACE(name);
        LathePtr l = make();
        EXPECT_EQ(l->count, 1);
        EXPECT_DOUBLE_EQ(l->radius_min, 1);
        EXPECT_DOUBLE_EQ(l->radius_max, 2);
        EXPECT_DOUBLE_EQ(l->height_min, 1);
        EXPECT_DOUBLE_EQ(l->height_max, 4);
        ExpectCases(*l, cases, 1e-7);
        // Sturm sequences find the same roots.
        l->Flags |= qel::FLAG_STURM;
        ExpectCases(*l, cases, 1e-7);
    }
}

TEST_F(ShapeTest, LatheLinearTubeAndCone)
{
    LathePtr tube = Make(Lathe::LINEAR_SPLINE, {{1, -1}, {1, 1}});
    ExpectCases(*tube, {
                           {"through the wall twice",
                            {0, 0, -5},
                            {0, 0, 1},
                            {{4, Vector3d(0, 0, -1), Vector2d(0.75, 0.5)},
                             {6, Vector3d(0, 0, 1), Vector2d(0.25, 0.5)}}},
                           {"starting on the wall keeps only the far side", {1, 0.5, 0}, {-1, 0, 0}, {{2}}},
                           {"inside, parallel to the wall", {0.5, 5, 0}, {0, -1, 0}, {}},
                           {"oblique from inside", {0, 0, 0}, {0.8, 0.6, 0}, {{1.25, Vector3d(1, 0, 0)}}},
                           {"over the top", {0, 1.5, -5}, {0, 0, 1}, {}},
                       });
    // The cone from radius 1 at -1 to its apex at 1: the ray down the axis
    // meets the apex, where the normal is +y, u is 0 and v is at most 1.
    LathePtr cone = Make(Lathe::LINEAR_SPLINE, {{1, -1}, {0, 1}});
    const double r = 0.5, w = std::sqrt(5.0);
    ExpectCases(*cone, {
                           {"down the axis", {0, 5, 0}, {0, -1, 0}, {{4, Vector3d(0, 1, 0), Vector2d(0, 1)}}},
                           {"level at radius 1/2",
                            {-5, 0, 0},
                            {1, 0, 0},
                            {{5 - r, Vector3d(-2 / w, 1 / w, 0)}, {5 + r, Vector3d(2 / w, 1 / w, 0)}}},
                       });
}

TEST_F(ShapeTest, LatheStandaloneStopsAtTheNearestRingAndChildReportsAll)
{
    // The square profile (1, 0) (2, 0) (2, 1) (1, 1) (1, 0): a thick tube.
    // The level ray meets the outer wall's ring first; once its hits are
    // in, the inner wall's ring lies beyond them.
    const std::vector<Vector2d> square = {{1, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 0}};
    LathePtr alone = Make(Lathe::LINEAR_SPLINE, square);
    LathePtr child = Make(Lathe::LINEAR_SPLINE, square, true);
    const Vector3d origin(5, 0.5, 0), direction(-1, 0, 0);
    ExpectCase(*alone, {"standalone", origin, direction, {{3, Vector3d(1, 0, 0)}, {7, Vector3d(-1, 0, 0)}}});
    ExpectCase(*child, {"child", origin, direction, {{3}, {4, Vector3d(-1, 0, 0)}, {6}, {7}}});
    ExpectCase(*child, {"down through the ring", {1.5, 5, 0}, {0, -1, 0}, {{4, Vector3d(0, 1, 0)}, {5}}});

    ExpectInside(*alone, {
                             {"in the wall", {1.5, 0.5, 0}, true},
                             {"in the wall, turned", {0, 0.5, -1.5}, true},
                             {"in the hole", {0.5, 0.5, 0}, false},
                             {"outside", {2.5, 0.5, 0}, false},
                             {"on the lowest height", {1.5, 0, 0}, true},
                             {"below", {1.5, -0.01, 0}, false},
                             {"above", {1.5, 1.01, 0}, false},
                         });
    alone->Invert();
    ExpectInside(*alone, {{"inverted wall", {1.5, 0.5, 0}, false}, {"inverted hole", {0.5, 0.5, 0}, true}});

    ExpectCounts(*alone, qel::Lathe_Tests, qel::Lathe_Tests_Succeeded,
                 {{"hit", origin, direction, 2, 1}, {"miss", {5, 2, 0}, direction, 0, 0}});
    ExpectCounts(
        *alone, qel::Lathe_Bound_Tests, qel::Lathe_Bound_Tests_Succeeded,
        {{"rings met", origin, direction, 2, 1}, {"through the hole", {0.5, 5, 0}, {0, -1, 0}, 0, 0}});
}

TEST_F(ShapeTest, LatheSegmentsOfEachKind)
{
    struct Case
    {
        const char* name;
        int kind;
        std::vector<Vector2d> points;
        int segments;
        double rMin, rMax, hMin, hMax;
    };
    const std::vector<Case> cases = {
        {"linear, two points", Lathe::LINEAR_SPLINE, {{1, 0}, {2, 3}}, 1, 1, 2, 0, 3},
        // P1 to P2 and P2 to P3; the far first and last points pull them in
        // to x = 11/27 at t = 1/3 and t = 2/3.
        {"cubic, five points",
         Lathe::CUBIC_SPLINE,
         {{9, -9}, {1, 0}, {1, 1}, {1, 2}, {9, 9}},
         2,
         11.0 / 27,
         1,
         0,
         2},
        // P0 to P3 and P4 to P7, bounded by their control points.
        {"bezier, eight points",
         Lathe::BEZIER_SPLINE,
         {{1, 0}, {3, 0}, {3, 1}, {1, 1}, {1, 1}, {0.5, 1}, {0.5, 2}, {1, 2}},
         2,
         0.5,
         3,
         0,
         2},
        // The first segment, x = t^2 - t + 1, dips to 3/4 between its ends.
        {"quadratic, dipping", Lathe::QUADRATIC_SPLINE, {{3, -1}, {1, 0}, {1, 1}, {3, 2}}, 2, 0.75, 3, 0, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LathePtr l = Make(c.kind, c.points);
        EXPECT_EQ(l->count, c.segments);
        EXPECT_DOUBLE_EQ(l->radius_min, c.rMin);
        EXPECT_DOUBLE_EQ(l->radius_max, c.rMax);
        EXPECT_DOUBLE_EQ(l->height_min, c.hMin);
        EXPECT_DOUBLE_EQ(l->height_max, c.hMax);
        EXPECT_EQ(l->segment_data->bounding_cylinders->segment_count, c.segments);
    }
    // The eight-point Bezier: the ray at height 1.5 meets the second
    // segment only, at the radius its curve has there: x = 0.625 at t = 1/2.
    LathePtr b = Make(Lathe::BEZIER_SPLINE, cases[2].points);
    ExpectCase(*b,
               {"second segment",
                {-5, 1.5, 0},
                {1, 0, 0},
                {{5 - 0.625, std::nullopt, Vector2d(0.5, 0.75)}, {5.625}}},
               1e-7);
}

TEST_F(ShapeTest, LatheSegmentsAreComputedOnceAndSharedByCopies)
{
    LathePtr l = Make(Lathe::LINEAR_SPLINE, {{1, -1}, {1, 1}});
    const Vector2d points[2] = {{1, -1}, {1, 1}};
    try
    {
        l->Compute_Lathe(points, Thread());
        FAIL() << "computed twice";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Lathe segments are already defined.");
    }
    LathePtr bad(new Lathe());
    bad->spline_type = 5;
    bad->count = 2;
    try
    {
        bad->Compute_Lathe(points, Thread());
        FAIL() << "unknown kind";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Unknown lathe type in Compute_Lathe().");
    }
    EXPECT_EQ(bad->segment_data, nullptr);

    LathePtr copy(static_cast<Lathe*>(qel::Copy_Object(l.get())));
    EXPECT_EQ(copy->segment_data, l->segment_data);
    EXPECT_EQ(l->segment_data->references, 2);
    ScaleBy(copy.get(), 2, 2, 2);
    l.reset();
    EXPECT_EQ(copy->segment_data->references, 1);
    ExpectCase(*copy, {"the scaled copy", {0, 0, -10}, {0, 0, 1}, {{8, Vector3d(0, 0, -1)}, {12}}});
    EXPECT_TRUE(qel_test::InBox(copy->bbox, Vector3d(2, 2, 2)));
    EXPECT_TRUE(qel_test::InBox(copy->bbox, Vector3d(-2, -2, -2)));
    EXPECT_FALSE(qel_test::InBox(copy->bbox, Vector3d(0, 2.1, 0)));
}

TEST_F(ShapeTest, LatheWithMoreThanSixteenBitsOfRadii)
{
    // The cone x = 2 - y over 40000 segments: 40001 distinct radii and
    // heights. A level ray hits it where the cone's radius is.
    const int n = 40000;
    std::vector<Vector2d> points;
    for (int i = 0; i <= n; ++i)
        points.emplace_back(2.0 - static_cast<double>(i) / n, static_cast<double>(i) / n);
    qel::Allocate_BCyl_Lists(Thread(), n);
    LathePtr l = Make(Lathe::LINEAR_SPLINE, points, true);
    EXPECT_EQ(l->segment_data->bounding_cylinders->radius_count, n + 1);
    const double y = 0.123456;
    ExpectCase(*l, {"level", {-5, y, 0}, {1, 0, 0}, {{3 + y}, {7 - y}}}, 1e-9);
}

TEST_F(ShapeTest, LatheAndSorHitsOutsideTheirClipAreDropped)
{
    // Clipped to z >= 0: the near side of the wall is dropped, and a
    // standalone shape goes on to the far side, which is kept.
    auto clip = []
    {
        auto* box = new qel_test::ScriptedObject();
        for (int k = 0; k < 3; ++k)
        {
            box->insideLow[k] = k == 2 ? 0.0 : -5.0;
            box->insideHigh[k] = 5.0;
        }
        return box;
    };
    LathePtr tube = Make(Lathe::LINEAR_SPLINE, {{1, -1}, {1, 1}});
    tube->clippedBy.push_back(clip());
    qel_test::ObjectPtr<qel::Sor> drum(new qel::Sor());
    const Vector2d points[4] = {{1, -2}, {1, -1}, {1, 1}, {1, 2}};
    drum->count = 1;
    drum->Compute_Sor(points, nullptr);
    drum->Compute_BBox();
    drum->clippedBy.push_back(clip());
    for (qel::ObjectBase* shape :
         {static_cast<qel::ObjectBase*>(tube.get()), static_cast<qel::ObjectBase*>(drum.get())})
    {
        ExpectCase(*shape, {"through the wall", {0, 0, -5}, {0, 0, 1}, {{6, Vector3d(0, 0, 1)}}});
        ExpectCase(*shape, {"both hits clipped", {-5, 0.5, -0.5}, {1, 0, 0}, {}});
    }
}

} // namespace
