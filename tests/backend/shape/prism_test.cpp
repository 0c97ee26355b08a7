#include "backend/shape/prism.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/scene/objectops.h"
#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Prism;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::CountCase;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Prism> PrismPtr;

const double kRoot2 = std::sqrt(2.0);

// The square -1..1 in (u, v), counter-clockwise, closed.
const std::vector<Vector2d> kSquare = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};

class PrismTest : public ShapeTest
{
protected:
    // A prism as the parser leaves it: types, heights and point count set,
    // then its segments and its box.
    PrismPtr Make(int spline, int sweep, double hmin, double hmax, const std::vector<Vector2d>& points,
                  bool closed = true)
    {
        PrismPtr prism(new Prism());
        prism->spline_type = spline;
        prism->sweep_type = sweep;
        prism->height_min = hmin;
        prism->height_max = hmax;
        if (!closed)
            prism->Flags &= ~qel::FLAG_CLOSED;
        prism->count = static_cast<int>(points.size());
        prism->Compute_Prism(points.data(), Thread());
        prism->Compute_BBox();
        return prism;
    }
};

TEST_F(PrismTest, LinearSquareWallsCapsAndRaysAlongTheAxis)
{
    // The box -1..1 x 0..2 x -1..1; the counter-clockwise curve gives
    // outward wall normals.
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 2, kSquare);
    EXPECT_EQ(p->count, 4);
    ExpectCases(
        *p,
        {
            {"through two walls", {0, 1, -5}, {0, 0, 1}, {{4, Vector3d(0, 0, -1)}, {6, Vector3d(0, 0, 1)}}},
            {"along the axis: the caps only",
             {0.5, 5, 0.25},
             {0, -1, 0},
             {{3, Vector3d(0, 1, 0)}, {5, Vector3d(0, 1, 0)}}},
            {"up the axis from inside", {0, 1, 0}, {0, 1, 0}, {{1, Vector3d(0, 1, 0)}}},
            {"level: the walls only",
             {-5, 1, 0},
             {1, 0, 0},
             {{4, Vector3d(-1, 0, 0)}, {6, Vector3d(1, 0, 0)}}},
            {"level at the upper height", {-5, 2, 0.5}, {1, 0, 0}, {{4}, {6}}},
            {"level above the prism", {-5, 2.01, 0}, {1, 0, 0}, {}},
            {"from inside", {0, 1, 0}, {1, 0, 0}, {{1, Vector3d(1, 0, 0)}}},
            // A direction of length sqrt 2: depths are in its units.
            // The upper cap is met outside the curve, at z = -2.
            {"wall then lower cap",
             {0, 3, -3},
             {0, -1, 1},
             {{2, Vector3d(0, 0, -1)}, {3, Vector3d(0, 1, 0)}}},
            // In the plane of the wall z = -1: its own equation has
            // no root, the side walls are met at the corners.
            {"grazing the wall", {-5, 1, -1}, {1, 0, 0}, {{4}, {6}}},
            {"passing beside", {-5, 1, 1.5}, {1, 0, 0}, {}},
            {"pointing away", {0, 1, -5}, {0, 0, -1}, {}},
            // The upper cap lies within 1e-4 of the origin along the
            // world ray, though 0.5 away along the unit direction.
            {"cap near the origin in world units", {0, 2.5, 0}, {0, -1e4, 0}, {{2.5e-4}}},
        });
    ExpectInside(*p, {
                         {"centre", {0, 1, 0}, true},
                         {"on the lower height", {0.5, 0, 0.5}, true},
                         {"on the upper height", {0.5, 2, 0.5}, false},
                         {"below", {0, -0.01, 0}, false},
                         {"beside", {1.01, 1, 0}, false},
                     });
    p->Invert();
    ExpectInside(*p, {{"inverted centre", {0, 1, 0}, false}, {"inverted beside", {1.01, 1, 0}, true}});
}

TEST_F(PrismTest, NestedCurvesLeaveAHole)
{
    // The ring between the squares of half sides 2 and 1; the inner one runs
    // clockwise, so its normals too point out of the solid, into the hole.
    const std::vector<Vector2d> ring = {{-2, -2}, {2, -2}, {2, 2}, {-2, 2}, {-2, -2},
                                        {-1, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 1, ring);
    EXPECT_EQ(p->count, 8);
    ExpectCases(*p, {
                        {"caps on the ring", {1.5, 5, 0.2}, {0, -1, 0}, {{4}, {5}}},
                        {"no caps over the hole", {0, 5, 0.2}, {0, -1, 0}, {}},
                        {"across ring, hole, ring",
                         {-5, 0.5, 0.2},
                         {1, 0, 0},
                         {{3, Vector3d(-1, 0, 0)},
                          {4, Vector3d(1, 0, 0)},
                          {6, Vector3d(-1, 0, 0)},
                          {7, Vector3d(1, 0, 0)}}},
                    });
    ExpectInside(*p, {
                         {"in the ring", {1.5, 0.5, 0}, true},
                         {"in the hole", {0, 0.5, 0}, false},
                         {"outside", {3, 0.5, 0}, false},
                     });
}

TEST_F(PrismTest, PointsLevelWithAVertexCountItOnce)
{
    // The diamond through (1, 0), (0, 1), (-1, 0), (0, -1): the line v = 0
    // passes through two vertices, each shared by two segments; the lines
    // v = 1 and v = -1 only touch the curve at a tip.
    const std::vector<Vector2d> diamond = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 0}};
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 1, diamond);
    ExpectInside(*p, {
                         {"centre", {0, 0.5, 0}, true},
                         {"right of centre", {0.5, 0.5, 0}, true},
                         {"left of centre", {-0.5, 0.5, 0}, true},
                         {"beside the upper tip", {-0.5, 0.5, 1}, false},
                         {"beside the lower tip", {-0.5, 0.5, -1}, false},
                     });
    ExpectCases(*p, {{"down through the caps", {0.3, 5, 0}, {0, -1, 0}, {{4}, {5}}}});

    // A cubic curve through the same points passes them the same way.
    const std::vector<Vector2d> cubic = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    PrismPtr c = Make(Prism::kCubicSpline, Prism::kLinearSweep, 0, 1, cubic);
    ExpectInside(*c, {{"cubic centre", {0, 0.5, 0}, true}, {"beside the cubic tip", {-0.5, 0.5, 1}, false}});
}

TEST_F(PrismTest, OpenPrismHasNoCaps)
{
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 2, kSquare, false);
    ExpectCases(*p, {
                        {"along the axis", {0.5, 5, 0.25}, {0, -1, 0}, {}},
                        {"wall only", {0, 3, -3}, {0, -1, 1}, {{2, Vector3d(0, 0, -1)}}},
                    });
    // Inside still answers from the curve and the heights.
    ExpectInside(*p, {{"centre", {0, 1, 0}, true}, {"above", {0, 2.5, 0}, false}});
}

TEST_F(PrismTest, ConicSweepIsAPyramidWithItsApexAtTheOrigin)
{
    // The square scaled by the height: |x| <= y and |z| <= y, here for
    // 0.5 <= y <= 1. Face z = -y has the outward normal (0, -1, -1) / sqrt 2.
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kConicSweep, 0.5, 1, kSquare);
    ExpectCases(*p, {
                        {"through two faces",
                         {0, 0.75, -5},
                         {0, 0, 1},
                         {{4.25, Vector3d(0, -1, -1)}, {5.75, Vector3d(0, -1, 1)}}},
                        {"down through both caps",
                         {0.25, 5, 0.1},
                         {0, -1, 0},
                         {{4, Vector3d(0, 1, 0)}, {4.5, Vector3d(0, 1, 0)}}},
                        // A vertical ray crosses a slanted face: the top cap at
                        // y = 1, then the face x = y at y = 0.75.
                        {"down through cap and face",
                         {0.75, 5, 0},
                         {0, -1, 0},
                         {{4, Vector3d(0, 1, 0)}, {4.25, Vector3d(1, -1, 0)}}},
                        {"level beside the lower cap", {-5, 0.6, 0.65}, {1, 0, 0}, {}},
                    });
    ExpectInside(*p, {
                         {"on the axis", {0, 0.75, 0}, true},
                         {"near a face", {0.7, 0.75, 0}, true},
                         {"past a face", {0.8, 0.75, 0}, false},
                         {"below", {0, 0.4, 0}, false},
                         {"on the upper height", {0, 1, 0}, false},
                     });

    // From the apex up: no lower cap, and the apex plane is outside.
    PrismPtr apex = Make(Prism::kLinearSpline, Prism::kConicSweep, 0, 1, kSquare);
    ExpectCases(*apex, {{"down to the apex",
                         {0.25, 5, 0},
                         {0, -1, 0},
                         {{4, Vector3d(0, 1, 0)}, {4.75, Vector3d(1, -1, 0)}}}});
    ExpectInside(*apex, {{"at the apex height", {0, 0, 0}, false}, {"just above it", {0, 0.01, 0}, true}});
}

TEST_F(PrismTest, CurvedSplines)
{
    // Quadratic: through (1, 0), (0, 1), (-1, 0) and back to (1, 0). Its
    // first segment is u = 1 - t^2, v = t; its last u = 1.5 t^2 + 0.5 t - 1,
    // v = t^2 / 2 - t / 2. At x = 0.75 the first gives t = 0.5 (z = 0.5,
    // normal along (v', -u') = (1, 1)); the last 6 t^2 + 2 t - 7 = 0.
    const std::vector<Vector2d> quadratic = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {1, 0}};
    PrismPtr q = Make(Prism::kQuadraticSpline, Prism::kLinearSweep, 0, 1, quadratic);
    const double tq = (-2.0 + std::sqrt(172.0)) / 12.0;
    const double zq = 0.5 * tq * tq - 0.5 * tq;
    const double uq = 3.0 * tq + 0.5, vq = tq - 0.5;
    ExpectCases(*q, {{"quadratic",
                      {0.75, 0.5, -5},
                      {0, 0, 1},
                      {{5 + zq, Vector3d(vq, 0, -uq)}, {5.5, Vector3d(1, 0, 1)}}}});

    // Cubic: the closed curve through the diamond (1, 0), (0, 1), (-1, 0),
    // (0, -1). Its first segment u = t^3 - 2 t^2 + 1, v = -t^3 + t^2 + t
    // bulges to (0.625, 0.625) at t = 0.5, where u + v = 1.25 is greatest.
    const std::vector<Vector2d> cubic = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    for (const bool sturm : {false, true})
    {
        SCOPED_TRACE(sturm ? "sturm" : "closed form");
        PrismPtr c = Make(Prism::kCubicSpline, Prism::kLinearSweep, 0, 1, cubic);
        if (sturm)
            c->Flags |= qel::FLAG_STURM;
        EXPECT_EQ(c->count, 4);
        ExpectCases(*c, {{"cubic",
                          {0.625, 0.5, -5},
                          {0, 0, 1},
                          {{4.375, Vector3d(1, 0, -1)}, {5.625, Vector3d(1, 0, 1)}}}});
        ExpectInside(*c, {
                             {"inside the bulge", {0.62, 0.5, 0.62}, true},
                             {"beyond it", {0.63, 0.5, 0.63}, false},
                         });
    }

    // Bezier: an arch from (1, 0) over (1, 2), (-1, 2) to (-1, 0), closed by
    // a straight segment with control points at the thirds. The arch's top
    // is at x = 0, z = (6 + 6) / 8. Bezier segments run from their fourth
    // point to their first, so the normals of this counter-clockwise curve
    // point inwards, the opposite of a linear curve's.
    const std::vector<Vector2d> bezier = {{1, 0},  {1, 2},          {-1, 2},        {-1, 0},
                                          {-1, 0}, {-1.0 / 3.0, 0}, {1.0 / 3.0, 0}, {1, 0}};
    PrismPtr b = Make(Prism::kBezierSpline, Prism::kLinearSweep, 0, 1, bezier);
    EXPECT_EQ(b->count, 2);
    ExpectCases(*b,
                {{"bezier", {0, 0.5, -5}, {0, 0, 1}, {{5, Vector3d(0, 0, 1)}, {6.5, Vector3d(0, 0, -1)}}}});
    ExpectInside(*b, {{"under the arch", {0, 0.5, 1.4}, true}, {"over it", {0, 0.5, 1.6}, false}});

    // Collinear Bezier control points at the thirds make the square again:
    // the same hits as the linear square, the normals reversed.
    std::vector<Vector2d> square;
    for (int k = 0; k < 4; ++k)
    {
        const Vector2d a = kSquare[k], e = kSquare[k + 1];
        for (int j = 0; j < 4; ++j)
            square.push_back(a + (e - a) * (j / 3.0));
    }
    PrismPtr s = Make(Prism::kBezierSpline, Prism::kLinearSweep, 0, 2, square);
    ExpectCases(
        *s, {{"bezier square", {0, 1, -5}, {0, 0, 1}, {{4, Vector3d(0, 0, 1)}, {6, Vector3d(0, 0, -1)}}}});
}

TEST_F(PrismTest, TransformCopyAndClipping)
{
    // Scaled by 2 along x and moved to z = 10: the walls x = +-2, z = 9, 11.
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 2, kSquare);
    ScaleBy(p.get(), 2, 1, 1);
    TranslateBy(p.get(), 0, 0, 10);
    ExpectCases(
        *p,
        {{"scaled and moved", {1.5, 1, 0}, {0, 0, 1}, {{9, Vector3d(0, 0, -1)}, {11, Vector3d(0, 0, 1)}}},
         {"past the old wall", {-5, 1, 10}, {1, 0, 0}, {{3, Vector3d(-1, 0, 0)}, {7, Vector3d(1, 0, 0)}}}});
    EXPECT_NEAR(p->bbox.corner[0], -2, 1e-6);
    EXPECT_NEAR(p->bbox.lengths[0], 4, 1e-6);
    EXPECT_NEAR(p->bbox.corner[2], 9, 1e-6);

    // A copy shares the segments and outlives the original.
    PrismPtr copy(static_cast<Prism*>(qel::Copy_Object(p.get())));
    EXPECT_EQ(copy->segment_data, p->segment_data);
    EXPECT_EQ(copy->segment_data->references, 2);
    p.reset();
    EXPECT_EQ(copy->segment_data->references, 1);
    ExpectCases(*copy, {{"copy", {1.5, 1, 0}, {0, 0, 1}, {{9}, {11}}}});

    // A clipping box over z >= 10 keeps the far wall only.
    copy->clippedBy.push_back(qel_test::BoxClip(Vector3d(-10, -10, 10), Vector3d(10, 10, 20)));
    ExpectCases(*copy, {{"clipped", {1.5, 1, 0}, {0, 0, 1}, {{11}}}});
}

TEST_F(PrismTest, CountsAndTheNeverHitDegeneratePrism)
{
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 2, kSquare);
    ExpectCounts(*p, qel::Prism_Tests, qel::Prism_Tests_Succeeded,
                 {{"hit", {0, 1, -5}, {0, 0, 1}, 2, 1}, {"miss", {0, 1, -5}, {0, 1, 0}, 0, 0}});

    // A curve that does not close: Inside answers, no ray hits, nothing is
    // counted.
    p->Flags |= qel::FLAG_DEGENERATE;
    const std::uint64_t tests = Counter(qel::Prism_Tests);
    EXPECT_TRUE(HitsOf(*p, qel::Ray(Vector3d(0, 1, -5), Vector3d(0, 0, 1))).empty());
    EXPECT_EQ(Counter(qel::Prism_Tests), tests);
    ExpectInside(*p, {{"degenerate centre", {0, 1, 0}, true}});
}

TEST_F(PrismTest, SegmentsAreComputedOnce)
{
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 1, kSquare);
    try
    {
        p->Compute_Prism(kSquare.data(), Thread());
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Prism segments are already defined.");
        EXPECT_STREQ(e.function_name(), "Compute_Prism");
    }
    // The first segments stay, and still answer.
    ExpectCases(*p, {{"after the refused attempt", {0, 0.5, -5}, {0, 0, 1}, {{4}, {6}}}});
}

TEST_F(PrismTest, ImpossibleSetUpsAreRefusedWithTheirMessages)
{
    struct Case
    {
        const char* name;
        int spline;
        std::vector<Vector2d> points;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unknown spline", 5, kSquare, "Unknown spline type in Compute_Prism()."},
        // The cubic curve never comes back to its first on-curve point.
        {"open cubic",
         Prism::kCubicSpline,
         {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}, {2, 2}},
         "Too few points in prism."},
        {"bezier short of a segment",
         Prism::kBezierSpline,
         {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 1}},
         "Too few points in prism. Prism not closed? Control points missing?"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PrismPtr p(new Prism());
        p->spline_type = c.spline;
        p->count = static_cast<int>(c.points.size());
        try
        {
            p->Compute_Prism(c.points.data(), Thread());
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_STREQ(e.function_name(), "Compute_Prism");
        }
    }

    // A sweep type the parser never sets.
    PrismPtr p = Make(Prism::kLinearSpline, Prism::kLinearSweep, 0, 1, kSquare);
    std::vector<qel::Intersection> hits = HitsOf(*p, qel::Ray(Vector3d(0, 0.5, -5), Vector3d(0, 0, 1)));
    ASSERT_FALSE(hits.empty());
    p->sweep_type = 3;
    qel::IntersectionStack stack(Thread());
    EXPECT_THROW(p->All_Intersections(qel::Ray(Vector3d(0, 0.5, -5), Vector3d(0, 0, 1)), stack, Thread()),
                 qel_base::Exception);
    double n[3];
    try
    {
        p->Normal(n, &hits[0], Thread());
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Unknown sweep type in Prism_Normal().");
        EXPECT_STREQ(e.function_name(), "Normal");
    }
}

} // namespace
