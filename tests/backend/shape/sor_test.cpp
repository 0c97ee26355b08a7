#include "backend/shape/sor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Sor;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Sor> SorPtr;

// A surface as the parser leaves it: count set, segments computed, box
// made; open clears the closed flag, child marks a part of a compound.
SorPtr Make(const std::vector<Vector2d>& points, bool open = false, bool child = false)
{
    SorPtr s(new Sor());
    s->count = static_cast<int>(points.size()) - 3;
    if (open)
        s->Flags &= ~qel::FLAG_CLOSED;
    s->Compute_Sor(points.data(), nullptr);
    s->Compute_BBox();
    if (child)
        s->Type |= qel::OBJ_CHILD;
    return s;
}

// The cylinder of radius 1 from height -1 to 1.
const std::vector<Vector2d> kCylinder = {{1, -2}, {1, -1}, {1, 1}, {1, 2}};

TEST_F(ShapeTest, SorOfConstantRadiusIsTheCylinder)
{
    const std::vector<RayCase> side = {
        {"level through the wall",
         {0, 0, -5},
         {0, 0, 1},
         {{4, Vector3d(0, 0, -1), Vector2d(0.75, 0.5)}, {6, Vector3d(0, 0, 1), Vector2d(0.25, 0.5)}}},
        {"level at the cap's height meets no disc",
         {-5, 1, 0},
         {1, 0, 0},
         {{4, std::nullopt, Vector2d(0.5, 1)}, {6}}},
        {"over the top", {-5, 1.5, 0}, {1, 0, 0}, {}},
    };
    SorPtr closed = Make(kCylinder);
    EXPECT_DOUBLE_EQ(closed->base_radius_sq, 1);
    EXPECT_DOUBLE_EQ(closed->cap_radius_sq, 1);
    ExpectCases(*closed, side);
    ExpectCases(*closed,
                {
                    {"down the axis through both discs",
                     {0, 5, 0},
                     {0, -1, 0},
                     {{4, Vector3d(0, 1, 0), Vector2d(0, 2)}, {6, Vector3d(0, -1, 0), Vector2d(0, -1)}}},
                    {"down at radius 1/2",
                     {0.5, 5, 0},
                     {0, -2, 0},
                     {{2, std::nullopt, Vector2d(0, 1.5)}, {3, std::nullopt, Vector2d(0, -0.5)}}},
                    // The cap's hit comes before the wall's ring:
                    // a standalone surface stops there.
                    {"through the cap, then the wall", {0, 2, 0}, {0.6, -0.8, 0}, {{1.25}}},
                });
    SorPtr child = Make(kCylinder, false, true);
    ExpectCase(*child, {"both", {0, 2, 0}, {0.6, -0.8, 0}, {{1.25}, {1 / 0.6, Vector3d(1, 0, 0)}}});

    SorPtr open = Make(kCylinder, true);
    ExpectCases(*open, side);
    ExpectCases(*open, {
                           {"down the axis", {0, 5, 0}, {0, -1, 0}, {}},
                           {"through the open top, then the wall", {0, 2, 0}, {0.6, -0.8, 0}, {{1 / 0.6}}},
                       });

    // Open or closed, the same solid; its heights include their ends.
    for (Sor* s : {closed.get(), open.get()})
        ExpectInside(*s, {
                             {"centre", {0, 0, 0}, true},
                             {"near the wall", {0, 0.5, 0.99}, true},
                             {"outside", {0, 0.5, 1.01}, false},
                             {"at the lowest height", {0.5, -1, 0}, true},
                             {"at the highest height", {0.5, 1, 0}, true},
                             {"above", {0, 1.01, 0}, false},
                         });
    closed->Invert();
    ExpectInside(*closed, {{"inverted centre", {0, 0, 0}, false}, {"inverted outside", {2, 0, 0}, true}});

    // The discs alone, with no ring met, still count as a bound success.
    ExpectCounts(*Make(kCylinder), qel::Sor_Bound_Tests, qel::Sor_Bound_Tests_Succeeded,
                 {{"discs only", {0, 5, 0}, {0, -1, 0}, 2, 1},
                  {"wall", {0, 0, -5}, {0, 0, 1}, 2, 1},
                  {"nothing", {0, 5, 0}, {0, 1, 0}, 0, 0}});
    ExpectCounts(
        *Make(kCylinder, true), qel::Sor_Tests, qel::Sor_Tests_Succeeded,
        {{"open, down the axis", {0, 5, 0}, {0, -1, 0}, 0, 0}, {"wall", {0, 0, -5}, {0, 0, 1}, 2, 1}});
}

TEST_F(ShapeTest, SorConeFromItsProfile)
{
    // Points on r = y: the segment from height 2 to 3 is the cone itself,
    // its r^2 = y^2 matched exactly by the cubic; normal (x, -y, z).
    SorPtr cone = Make({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    EXPECT_DOUBLE_EQ(cone->radius_min, 2);
    EXPECT_DOUBLE_EQ(cone->radius_max, 3);
    EXPECT_DOUBLE_EQ(cone->height_min, 2);
    EXPECT_DOUBLE_EQ(cone->height_max, 3);
    ExpectCases(
        *cone,
        {
            {"level",
             {-5, 2.5, 0},
             {1, 0, 0},
             {{2.5, Vector3d(-1, -1, 0), Vector2d(0.5, 0.5)}, {7.5, Vector3d(1, -1, 0), Vector2d(0, 0.5)}}},
            {"down through the cap onto the wall",
             {2.5, 5, 0},
             {0, -1, 0},
             {{2, Vector3d(0, 1, 0), Vector2d(0, 2 - 2.5 / 3)}, {2.5, Vector3d(1, -1, 0)}}},
            {"up through the base", {0, 0, 0}, {0, 1, 0}, {{2, Vector3d(0, -1, 0), Vector2d(0, -1)}, {3}}},
        },
        1e-9);
    // A disc of squared radius up to 1e-4 is left out.
    SorPtr small = Make({{0.009, 1}, {0.009, 2}, {3, 3}, {4, 4}});
    EXPECT_NEAR(small->base_radius_sq, 8.1e-5, 1e-12);
    ExpectCase(*small, {"no base", {0, 5, 0}, {0, -1, 0}, {{2, Vector3d(0, 1, 0)}}});
    SorPtr larger = Make({{0.011, 1}, {0.011, 2}, {3, 3}, {4, 4}});
    ExpectCase(*larger, {"base", {0, 5, 0}, {0, -1, 0}, {{2}, {3, Vector3d(0, -1, 0)}}});
}

TEST_F(ShapeTest, SorWhoseCubicDipsBelowZeroHasFiniteBoundsThatHoldIt)
{
    // Radius 0.1 at heights 1 and 2, the slopes from the outer points
    // pointing inwards: r^2 falls below 0 between them. The bounds are
    // finite, the inner radius 0, and they hold the surface.
    SorPtr s = Make({{1, 0}, {0.1, 1}, {0.1, 2}, {1, 3}});
    EXPECT_EQ(s->radius_min, 0.0);
    EXPECT_DOUBLE_EQ(s->radius_max, 0.1);
    const qel::BCyl_Struct& bcyl = *s->segment_data->bounding_cylinders;
    EXPECT_EQ(bcyl.radii[bcyl.entries[0].inner], 0.0);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_TRUE(std::isfinite(s->bbox.corner[k]));
        EXPECT_TRUE(std::isfinite(s->bbox.lengths[k]));
    }
    // r^2 by the Hermite form: end values 0.01, end slopes -+0.09.
    auto r2 = [](double y)
    {
        const double t = y - 1;
        return (2 * t * t * t - 3 * t * t + 1) * 0.01 + (t * t * t - 2 * t * t + t) * -0.09 +
               (-2 * t * t * t + 3 * t * t) * 0.01 + (t * t * t - t * t) * 0.09;
    };
    EXPECT_LT(r2(1.5), 0.0);
    const double r = std::sqrt(r2(1.02));
    ExpectCase(*s, {"near the lower end", {-5, 1.02, 0}, {1, 0, 0}, {{5 - r}, {5 + r}}}, 1e-9);
    ExpectCase(*s, {"through the dip", {-5, 1.5, 0}, {1, 0, 0}, {}});
    ExpectInside(*s, {{"in the dip", {0, 1.5, 0}, false}, {"near the end", {0, 1.02, 0}, true}});
}

TEST_F(ShapeTest, SorSegmentsAreComputedOnceFromPointsThatSetSlopes)
{
    SorPtr s = Make(kCylinder);
    try
    {
        s->Compute_Sor(kCylinder.data(), Thread());
        FAIL() << "computed twice";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Surface of revolution segments are already defined.");
    }
    // The first and third points at one height give the first slope no run.
    SorPtr bad(new Sor());
    bad->count = 1;
    const Vector2d flat[4] = {{1, 1}, {1, 0}, {1, 1}, {1, 2}};
    try
    {
        bad->Compute_Sor(flat, Thread());
        FAIL() << "a slope without a run";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Incorrect point in surface of revolution.");
    }
    EXPECT_EQ(bad->segment_data, nullptr);

    SorPtr copy(static_cast<Sor*>(qel::Copy_Object(s.get())));
    EXPECT_EQ(copy->segment_data, s->segment_data);
    TranslateBy(copy.get(), 0, 0, 10);
    s.reset();
    ExpectCase(*copy, {"the moved copy", {0, 0, 0}, {0, 0, 1}, {{9}, {11}}});
}

} // namespace
