/*
 * Checks a torus shape against hand-computed answers: ray hits, normals, surface coordinates,
 * inside answers, bounding boxes, counters and copies. MakeTorus builds the objects, the tests
 * then move, clip or invert them, and the shared fixture traces rays and compares the results with
 * tables. Ray tests run both with the closed-form root solver and with Sturm sequences where the
 * two could differ, chosen by one flag on the object. TubeValue gives an independent implicit
 * function, so that random rays can be judged without a table. Most tables use the ring with R =
 * 2, r = 0.5, centred on the origin with y as its axis, so its tube spans 1.5 to 2.5 from the axis
 * and -0.5 to 0.5 in height.
 */
#include "backend/shape/torus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Torus;
using qel::Transform_Struct;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Torus> TorusPtr;

const double kPi = 3.141592653589793;
const Vector3d kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);

// A torus as the parser leaves it: radii set, then its box.
TorusPtr MakeTorus(double major, double minor, bool sturm = false)
{
    // The radii must be set before Compute_BBox, since a fresh torus has both at zero and an
    // unbounded box. Moves made by the tests come after this, so the box has to follow them.
    TorusPtr t(new Torus());
    t->major_radius = major;
    t->minor_radius = minor;
    if (sturm)
        t->Flags |= qel::FLAG_STURM;
    t->Compute_BBox();
    return t;
}

// A clipping object that is inside exactly within low .. high.
ScriptedObject* BoxClip(const Vector3d& low, const Vector3d& high)
{
    // Returned as a raw pointer for the caller to put into an object's clippedBy list; nothing
    // here deletes it.
    ScriptedObject* clip = new ScriptedObject();
    for (int k = 0; k < 3; ++k)
    {
        clip->insideLow[k] = low[k];
        clip->insideHigh[k] = high[k];
    }
    // Make_BBox takes a corner and lengths, not two corners, hence the differences: 0.1 .. 10 in z
    // gives corner 0.1 and length 9.9. The box has to agree with the inside limits set above.
    qel::Make_BBox(clip->bbox, low[0], low[1], low[2], high[0] - low[0], high[1] - low[1], high[2] - low[2]);
    return clip;
}

// The torus's implicit function at a world point: negative inside the tube.
double TubeValue(const Torus& t, const Vector3d& world)
{
    // The point goes back through the inverse transform first, so the radii apply unscaled however
    // the torus is placed. With R = 2, r = 0.5, the point (2.5, 0, 0) gives 0.25 + 0 - 0.25 = 0,
    // and the tube centre (2, 0, 0) gives -0.25. For R < r this form does not vanish on the inner
    // sheet, which the quartic does report, so it can only predict hits for ring tori.
    Vector3d q;
    qel::MInvTransPoint(q, world, t.objectTransform);
    const double rho = std::sqrt(q[0] * q[0] + q[2] * q[2]) - t.major_radius;
    return rho * rho + q[1] * q[1] - t.minor_radius * t.minor_radius;
}

// The second vector holds lengths, not the opposite corner. The tolerance is absolute, so the 1e10
// limits in the box table have to come out practically exact; they can, as 1e10 = 9765625 * 2^10
// fits even a single precision mantissa.
void ExpectBox(const qel::Bounding_Box_Struct& box, const Vector3d& corner, const Vector3d& lengths)
{
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_NEAR(box.corner[k], corner[k], 1e-5) << "corner " << k;
        EXPECT_NEAR(box.lengths[k], lengths[k], 1e-5) << "length " << k;
    }
}

// The cases with their normals and surface coordinates left out.
std::vector<RayCase> DepthsOnly(std::vector<RayCase> cases)
{
    // The list is taken by value, so the caller's table keeps its normals and can serve for both
    // solvers. Assigning from the depth alone puts the other members of the hit back to their
    // defaults.
    for (RayCase& c : cases)
        for (ExpectedHit& h : c.hits)
            h = {h.depth};
    return cases;
}

// Goes into the failure trace, since the same tables run once for each solver.
const char* ModeName(bool sturm)
{
    return sturm ? "with Sturm" : "closed form";
}

// ---------------------------------------------------------------------------
// Rays against the ring torus R = 2, r = 0.5.

TEST_F(ShapeTest, TorusRaysGiveDepthsNormalsAndUv)
{
    // The v coordinate of the last hit of the ray at y = 0.3. That hit is at x = 2.4, which is 0.4
    // outward and 0.3 up from the tube centre, so the angle is about 0.6435 and v about 0.602. The
    // same formula gives 0.5 on the outer equator, 0.75 at the top and 0.25 at the bottom.
    const double v03 = (std::atan2(0.3, 0.4) + kPi) / (2 * kPi);
    // Depths count in units of the direction's length, so doubling the direction turns 7.5 into
    // 3.75. The u coordinate is 0.5 at +x, 0.25 at +z and 0.75 at -z. For the ray at x = 2, the
    // outer circle gives z = +-sqrt(6.25 - 4) = +-1.5 and the normal (2, 0, -1.5) / 2.5 = (0.8, 0,
    // -0.6); the inner circle of radius 1.5 is not reached, so two hits remain. The last ray stays
    // 0.4 outward and 0.49 up at its closest: 0.16 + 0.2401 exceeds 0.25, so it misses.
    const std::vector<RayCase> cases = {
        {"along z: both sides of the ring",
         Vector3d(0, 0, -10),
         kZ,
         {{7.5, -kZ, Vector2d(0.75, 0.5)}, {8.5, kZ}, {11.5, -kZ}, {12.5, kZ, Vector2d(0.25, 0.5)}}},
        {"along x", Vector3d(-10, 0, 0), kX, {{7.5, -kX}, {8.5, kX}, {11.5, -kX}, {12.5, kX}}},
        {"longer direction: depths in its units",
         Vector3d(0, 0, -10),
         Vector3d(0, 0, 2),
         {{3.75, -kZ}, {4.25, kZ}, {5.75, -kZ}, {6.25, kZ}}},
        {"above the centre line",
         Vector3d(-10, 0.3, 0),
         kX,
         {{7.6, Vector3d(-0.8, 0.6, 0)},
          {8.4, Vector3d(0.8, 0.6, 0)},
          {11.6, Vector3d(-0.8, 0.6, 0)},
          {12.4, Vector3d(0.8, 0.6, 0), Vector2d(0.5, v03)}}},
        {"through the tube only",
         Vector3d(2, 0, -10),
         kZ,
         {{8.5, Vector3d(0.8, 0, -0.6)}, {11.5, Vector3d(0.8, 0, 0.6)}}},
        {"down onto the tube at +x",
         Vector3d(2, 10, 0),
         -kY,
         {{9.5, kY, Vector2d(0.5, 0.75)}, {10.5, -kY, Vector2d(0.5, 0.25)}}},
        {"down onto the tube at -z",
         Vector3d(0, 10, -2),
         -kY,
         {{9.5, kY, Vector2d(0.75, 0.75)}, {10.5, -kY, Vector2d(0.75, 0.25)}}},
        {"down onto the tube at +z",
         Vector3d(0, 10, 2),
         -kY,
         {{9.5, kY, Vector2d(0.25, 0.75)}, {10.5, -kY, Vector2d(0.25, 0.25)}}},
        {"from inside the tube", Vector3d(2, 0, 0), kZ, {{1.5, Vector3d(0.8, 0, 0.6)}}},
        {"from inside the tube, straight down", Vector3d(2, 0, 0), -kY, {{0.5, -kY, Vector2d(0.5, 0.25)}}},
        {"from the hole", Vector3d(0, 0, 0), kZ, {{1.5, -kZ}, {2.5, kZ}}},
        {"down the axis through the hole", Vector3d(0, 10, 0), -kY, {}},
        {"up the axis from the centre", Vector3d(0, 0, 0), kY, {}},
        {"above the torus", Vector3d(-10, 0.6, 0), kX, {}},
        {"beside the torus", Vector3d(-10, 0, 3), kX, {}},
        {"behind the origin", Vector3d(0, 0, 10), kZ, {}},
        {"past the tube within the bound", Vector3d(-10, 0.49, 2.4), kX, {}},
    };
    TorusPtr t = MakeTorus(2, 0.5);
    ExpectCases(*t, cases, 1e-7);
    // Sturm sequences refine roots less tightly: depths only.
    TorusPtr sturm = MakeTorus(2, 0.5, true);
    ExpectCases(*sturm, DepthsOnly(cases), 1e-7);

    // The quartic holds the inner sheet of a spindle torus (R < r) as well:
    // x = +-0.5 here, inside the tube.
    for (bool useSturm : {false, true})
    {
        // With R = 0.5 and r = 1 the tube equation on the x axis gives |x| - 0.5 = +-1, taken with
        // both signs of the root: x = +-1.5 for the outer sheet and +-0.5 for the inner one. From
        // x = -10 that makes the four depths.
        TorusPtr spindle = MakeTorus(0.5, 1, useSturm);
        ExpectCase(*spindle, {"spindle torus", Vector3d(-10, 0, 0), kX, {{8.5}, {9.5}, {10.5}, {11.5}}},
                   1e-7);
    }
}

TEST_F(ShapeTest, TorusTangentRayTouchesOnlyAtTheTop)
{
    // y = r grazes the top of the tube at x = -2 and x = 2; whatever the
    // solver makes of the double roots, nothing else may come out.
    for (bool sturm : {false, true})
    {
        SCOPED_TRACE(ModeName(sturm));
        TorusPtr t = MakeTorus(2, 0.5, sturm);
        // A double root is ill-conditioned: a small error in the coefficients moves it by about
        // the square root of that error, hence 1e-3 here instead of 1e-7. An empty list passes as
        // well, because rounding may turn the touching roots complex.
        for (const qel::Intersection& hit : HitsOf(*t, qel::Ray(Vector3d(-10, 0.5, 0), kX)))
            EXPECT_TRUE(std::fabs(hit.depth - 8) < 1e-3 || std::fabs(hit.depth - 12) < 1e-3) << hit.depth;
        // A level ray this little above the highest point of the tube must already miss.
        EXPECT_TRUE(HitsOf(*t, qel::Ray(Vector3d(-10, 0.5 + 1e-6, 0), kX)).empty());
    }
}

TEST_F(ShapeTest, TorusDepthLimitsAndDistantOrigins)
{
    struct Case
    {
        std::string name;
        // Where the torus R = 2, r = 0.5 is moved to; the ray runs from the
        // origin along +z.
        double offset;
        std::vector<double> depths;
        // Left out in the table below except where the solver's deflation costs accuracy.
        double tolerance = 1e-6;
    };
    const double far = 1e6;
    // The four crossings lie at the offset -2.5, -1.5, +1.5 and +2.5, and the expected lists leave
    // out those outside the accepted depths. With the offset 1e7 - 1 the last two would be 1e7 +
    // 0.5 and 1e7 + 1.5, past the upper limit. At the near end a crossing at 0 or 5e-5 is dropped
    // and one at 2e-4 is kept, so these rows hold the lower limit between the two values.
    const std::vector<Case> cases = {
        {"far away: the origin shift keeps the depths", far, {far - 2.5, far - 1.5, far + 1.5, far + 2.5}},
        {"all within 1e7", 1e7 - 10, {1e7 - 12.5, 1e7 - 11.5, 1e7 - 8.5, 1e7 - 7.5}},
        {"the far side beyond 1e7", 1e7 - 1, {1e7 - 3.5, 1e7 - 2.5}},
        {"starting on the surface", 2.5, {1, 4, 5}},
        // The solver may take so small a root for zero and deflate the
        // quartic, which moves the other roots a little.
        {"5e-5 before the surface", 2.5 + 5e-5, {1 + 5e-5, 4 + 5e-5, 5 + 5e-5}, 1e-3},
        {"2e-4 before the surface", 2.5 + 2e-4, {2e-4, 1 + 2e-4, 4 + 2e-4, 5 + 2e-4}},
    };
    for (bool sturm : {false, true})
    {
        SCOPED_TRACE(ModeName(sturm));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            TorusPtr t = MakeTorus(2, 0.5, sturm);
            TranslateBy(t.get(), 0, 0, c.offset);
            std::vector<ExpectedHit> hits;
            // Depths alone are given, as the placement along the ray is what is under test.
            for (double d : c.depths)
                hits.push_back({d});
            ExpectCase(*t, {c.name, Vector3d(0, 0, 0), kZ, hits}, c.tolerance);
        }
    }
}

TEST_F(ShapeTest, TorusCountsTestsBoundsAndSolverCalls)
{
    // The expected hits, the bound test and the solver's success are kept apart because they can
    // disagree: a torus test counts as succeeded when roots come out, even if every one of them is
    // then behind the origin or clipped away.
    struct Case
    {
        std::string name;
        Vector3d origin, direction;
        std::size_t hits;
        bool bound;
        // Whether roots come out, for the closed form and for Sturm
        // sequences, which look only ahead of the origin.
        bool closedSuccess, sturmSuccess;
        std::uint64_t clipTests = 0, clipSuccesses = 0;
    };
    // The ray with every root behind starts inside the bound, at rho = 2.4 and y = 0.45. Its roots
    // are x = +-2 +- 0.218, all below 2.4, so the closed form finds roots that give no hit, while
    // Sturm sequences find none. For the clipped ray along z, the hits at z = -2.5 and -1.5 fail
    // the clip and those at 1.5 and 2.5 pass: four clip tests, two successes.
    const std::vector<Case> cases = {
        {"four hits", Vector3d(0, 0, -10), kZ, 4, true, true, true},
        {"through the hole along the axis", Vector3d(0, 10, 0), -kY, 0, false, false, false},
        {"level above the bound", Vector3d(-10, 0.6, 0), kX, 0, false, false, false},
        {"the bound only behind", Vector3d(0, 0, 10), kZ, 0, false, false, false},
        {"through the bound, past the tube", Vector3d(-10, 0.49, 2.4), kX, 0, true, false, false},
        {"every root behind", Vector3d(2.4, 0.45, 0), kX, 0, true, true, false},
        {"every hit clipped", Vector3d(-10, 0, 0), kX, 0, true, true, true, 4, 0},
        {"half the hits clipped", Vector3d(0, 0, -10), kZ, 2, true, true, true, 4, 2},
    };
    for (bool sturm : {false, true})
    {
        SCOPED_TRACE(ModeName(sturm));
        TorusPtr plain = MakeTorus(2, 0.5, sturm);
        TorusPtr clipped = MakeTorus(2, 0.5, sturm);
        // Keeps z >= 0.1 only, which drops every hit of the ray along x.
        clipped->clippedBy.push_back(BoxClip(Vector3d(-10, -10, 0.1), Vector3d(10, 10, 10)));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // A row that expects clip tests runs on the clipped torus, the others on the plain
            // one, where no clip test may be counted.
            Torus& t = c.clipTests > 0 ? *clipped : *plain;
            // The counters keep running from case to case, so their values are read just before
            // the ray is traced and only the differences are compared.
            const std::uint64_t bound0 = Counter(qel::Torus_Bound_Tests);
            const std::uint64_t boundHits0 = Counter(qel::Torus_Bound_Tests_Succeeded);
            const std::uint64_t solved0 = Counter(qel::Polynomials_Tested);
            const bool success = sturm ? c.sturmSuccess : c.closedSuccess;
            ExpectCount(
                t, qel::Torus_Tests, qel::Torus_Tests_Succeeded,
                {c.name, c.origin, c.direction, c.hits, success ? 1u : 0u, c.clipTests, c.clipSuccesses});
            EXPECT_EQ(Counter(qel::Torus_Bound_Tests) - bound0, 1u);
            EXPECT_EQ(Counter(qel::Torus_Bound_Tests_Succeeded) - boundHits0, c.bound ? 1u : 0u);
            // The quartic is solved only for rays through the bound.
            EXPECT_EQ(Counter(qel::Polynomials_Tested) - solved0, c.bound ? 1u : 0u);
        }
    }
}

TEST_F(ShapeTest, TorusThickCylinderTest)
{
    struct Case
    {
        std::string name;
        Vector3d origin, direction;
        bool meets;
    };
    // The region of R = 2, r = 0.5: |y| <= 0.5, 1.5 <= rho <= 2.5.
    const std::vector<Case> cases = {
        {"down through the top cap", Vector3d(2, 5, 0), -kY, true},
        {"up through the bottom cap", Vector3d(0, -5, -2.4), kY, true},
        {"down through the hole", Vector3d(0, 5, 0), -kY, false},
        {"down beside the region", Vector3d(0, 5, 2.6), -kY, false},
        {"level, above", Vector3d(-10, 0.6, 0), kX, false},
        {"level, through the walls", Vector3d(-10, 0, 0), kX, true},
        {"level, the region behind", Vector3d(10, 0, 0), kX, false},
        {"from within the region", Vector3d(2, 0, 0), kX, true},
        {"from within the region, straight down", Vector3d(2, 0, 0), -kY, true},
        {"from the hole outwards", Vector3d(0, 0, 0), kZ, true},
        {"from the hole upwards", Vector3d(0, 0, 0), kY, false},
        {"oblique, through a wall only", Vector3d(-5, 1, 0), Vector3d(3, -0.6, 0).normalized(), true},
        {"the region 1e7 away", Vector3d(-2e7, 0, 0), kX, false},
    };
    TorusPtr t = MakeTorus(2, 0.5);
    // The last two arguments are squared radii: 1.5 * 1.5 = 2.25 and 2.5 * 2.5 = 6.25. The two
    // before them are the heights of the bottom and top caps.
    for (const Case& c : cases)
        EXPECT_EQ(t->Test_Thick_Cylinder(c.origin, c.direction, -0.5, 0.5, 2.25, 6.25), c.meets) << c.name;
}

// ---------------------------------------------------------------------------
// Random rays through placed ring tori: every hit lies on the surface with the
// gradient as its normal, and the hits are exactly the sign changes of the
// implicit function along the ray.

TEST_F(ShapeTest, TorusHitsAreTheSignChangesAlongTheRay)
{
    // A fixed seed gives the same generator sequence on each run. Both solvers and all placements
    // draw from this one generator, so adding a draw or a placement changes every ray after it.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);

    struct Placement
    {
        std::string name;
        double major, minor;
        Vector3d scale, rotate, translate;
    };
    // R > r in each row, since TubeValue has no inner sheet to match against the quartic. The
    // second row combines uneven scaling, rotation and a move, which shows up a normal carried to
    // world space by the wrong matrix.
    const std::vector<Placement> placements = {
        {"ring torus", 2, 0.5, Vector3d(1, 1, 1), Vector3d(0, 0, 0), Vector3d(0, 0, 0)},
        {"placed ring torus", 2, 0.5, Vector3d(1.5, 0.5, 2), Vector3d(30, -40, 70), Vector3d(1, -2, 3)},
        {"fat ring", 1, 0.9, Vector3d(1, 1, 1), Vector3d(10, 20, 30), Vector3d(0, 0.5, 0)},
        {"thin ring", 3, 0.1, Vector3d(1, 1, 1), Vector3d(80, 0, 0), Vector3d(0, 0, 0)},
    };

    for (bool sturm : {false, true})
    {
        SCOPED_TRACE(ModeName(sturm));
        for (const Placement& pl : placements)
        {
            SCOPED_TRACE(pl.name);
            TorusPtr t = MakeTorus(pl.major, pl.minor, sturm);
            // Scaling comes first so that it acts along the torus's own axes; after the rotation
            // it would shear the shape, and after the move it would shift the centre too.
            ScaleBy(t.get(), pl.scale[0], pl.scale[1], pl.scale[2]);
            RotateBy(t.get(), pl.rotate[0], pl.rotate[1], pl.rotate[2]);
            TranslateBy(t.get(), pl.translate[0], pl.translate[1], pl.translate[2]);
            Vector3d centre;
            qel::MTransPoint(centre, Vector3d(0, 0, 0), t->objectTransform);

            for (int i = 0; i < 40; ++i)
            {
                // From 12 units away towards a point near the torus, with a
                // direction of length 0.5 to 2.
                Vector3d dir = Vector3d(u(rng), u(rng), u(rng)).normalized();
                // Starting 12 units from the centre puts the origin outside every placement: the
                // widest reaches 2.5 * 2 = 5 units. The first sign change is therefore an entry
                // into the tube.
                const Vector3d origin = centre - dir * 12.0;
                const Vector3d target = centre + Vector3d(u(rng), u(rng), u(rng)) * 3.0;
                // The direction is rebuilt to aim at the target, and its length is varied so that
                // depths in units of the direction are covered.
                dir = (target - origin).normalized() * (1.25 + 0.75 * u(rng));
                const qel::Ray ray(origin, dir);
                const std::vector<qel::Intersection> hits = HitsOf(*t, ray);

                // Sign changes of the implicit function at steps of 1e-3
                // world units over the 24 units that hold the torus.
                const double step = 1e-3 / dir.length();
                const double span = 24.0 / dir.length();
                std::vector<double> changes;
                double previous = TubeValue(*t, ray.Evaluate(0));
                for (double s = step; s <= span; s += step)
                {
                    const double value = TubeValue(*t, ray.Evaluate(s));
                    // The sample recorded is the first one past the crossing, so the true root
                    // lies at most one step before it, and that step is the tolerance for the
                    // depth below. Two crossings within one step leave no sign change, so the
                    // comparison relies on rays that do not merely graze the tube.
                    if ((value < 0) != (previous < 0))
                        changes.push_back(s);
                    previous = value;
                }

                SCOPED_TRACE("ray " + std::to_string(i));
                // Has to be an ASSERT: the loop below indexes the changes by the number of hits
                // and would run past their end if there were fewer.
                ASSERT_EQ(hits.size(), changes.size());
                for (std::size_t k = 0; k < hits.size(); ++k)
                {
                    // A copy, because Normal takes a pointer to a hit it may modify and the list
                    // is const.
                    qel::Intersection hit = hits[k];
                    EXPECT_NEAR(hit.depth, changes[k], step);
                    EXPECT_NEAR(TubeValue(*t, hit.point), 0.0, 1e-7);

                    // The normal against the numerical gradient.
                    double n[3];
                    t->Normal(n, &hit, Thread());
                    Vector3d g;
                    // Central differences in world space. They are not divided by 2h, since only
                    // the direction is compared after normalizing. The implicit function grows
                    // outwards, so its gradient also fixes the sign of the normal.
                    const double h = 1e-6;
                    for (int a = 0; a < 3; ++a)
                    {
                        Vector3d plus = hit.point, minus = hit.point;
                        plus[a] += h;
                        minus[a] -= h;
                        g[a] = TubeValue(*t, plus) - TubeValue(*t, minus);
                    }
                    g.normalize();
                    EXPECT_NEAR(Vector3d(n[0], n[1], n[2]).length(), 1.0, 1e-12);
                    for (int a = 0; a < 3; ++a)
                        EXPECT_NEAR(n[a], g[a], 1e-5) << "normal component " << a;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Transformations, boxes, inside answers, inversion, copies.

TEST_F(ShapeTest, TorusTransformsMoveTheSurface)
{
    // Scaled by 2: R = 4, r = 1.
    TorusPtr scaled = MakeTorus(2, 0.5);
    ScaleBy(scaled.get(), 2, 2, 2);
    ExpectCase(*scaled, {"scaled", Vector3d(0, 0, -10), kZ, {{5, -kZ}, {7, kZ}, {13, -kZ}, {15, kZ}}}, 1e-7);

    // Rotated 90 degrees about x: the axis of symmetry is z.
    TorusPtr rotated = MakeTorus(2, 0.5);
    RotateBy(rotated.get(), 90, 0, 0);
    // The ring now lies in the xy plane. A ray along z at the centre goes through the hole, and
    // one at x = 2 meets the tube at z = -0.5 and 0.5.
    ExpectCases(*rotated,
                {{"along the new axis", Vector3d(0, 0, -10), kZ, {}},
                 {"across", Vector3d(0, -10, 0), kY, {{7.5, -kY}, {8.5, kY}, {11.5, -kY}, {12.5, kY}}},
                 {"onto the tube along z", Vector3d(2, 0, -10), kZ, {{9.5, -kZ}, {10.5, kZ}}}},
                1e-7);

    // Squashed along y and moved: the tube is 3 high and stands at y = 1.
    TorusPtr squashed = MakeTorus(2, 0.5);
    // The factor 3 takes the half height from 0.5 to 1.5, so after the move the tube reaches from
    // y = -0.5 to 2.5 and the ray from y = 10 hits at 7.5 and 10.5. The surface coordinates stay
    // those of the unscaled torus. Moving before scaling would put the centre at y = 3 instead.
    ScaleBy(squashed.get(), 1, 3, 1);
    TranslateBy(squashed.get(), 0, 1, 0);
    ExpectCase(*squashed,
               {"down onto the tube",
                Vector3d(2, 10, 0),
                -kY,
                {{7.5, kY, Vector2d(0.5, 0.75)}, {10.5, -kY, Vector2d(0.5, 0.25)}}},
               1e-7);

    // The nearest hit through the generic query, box pre-test included.
    TorusPtr moved = MakeTorus(2, 0.5);
    // The axis now lies along x and the ring stands in the plane x = 5. At y = 2 the ray meets the
    // tube at x = 4.5, which is depth 14.5. The other two queries must fail: one points away, the
    // other passes through the hole.
    RotateBy(moved.get(), 0, 0, 90);
    TranslateBy(moved.get(), 5, 0, 0);
    qel::Intersection nearest;
    ASSERT_TRUE(qel::Find_Intersection(&nearest, moved.get(), qel::Ray(Vector3d(-10, 2, 0), kX), Thread()));
    EXPECT_NEAR(nearest.depth, 14.5, 1e-7);
    EXPECT_FALSE(qel::Find_Intersection(&nearest, moved.get(), qel::Ray(Vector3d(-10, 2, 0), -kX), Thread()));
    EXPECT_FALSE(qel::Find_Intersection(&nearest, moved.get(), qel::Ray(Vector3d(-10, 0, 0), kX), Thread()));
}

TEST_F(ShapeTest, TorusBoxes)
{
    struct Case
    {
        std::string name;
        double major, minor;
        // Applied in order after the box has been computed, so each row also checks that the move
        // updates the box.
        std::vector<std::function<void(qel::ObjectBase*)>> moves;
        Vector3d corner, lengths;
    };
    // Untransformed, the box reaches R + r sideways and r in height, for the spindle too: 0.5 + 2
    // = 2.5 and 2. Scaling by (1, 2, 3) takes the half sizes (2.5, 0.5, 2.5) to (2.5, 1, 7.5).
    const std::vector<Case> cases = {
        {"ring torus", 2, 0.5, {}, Vector3d(-2.5, -0.5, -2.5), Vector3d(5, 1, 5)},
        {"spindle torus", 0.5, 2, {}, Vector3d(-2.5, -2, -2.5), Vector3d(5, 4, 5)},
        {"translated",
         2,
         0.5,
         {[](qel::ObjectBase* o) { TranslateBy(o, 1, 2, 3); }},
         Vector3d(-1.5, 1.5, 0.5),
         Vector3d(5, 1, 5)},
        {"rotated about x",
         2,
         0.5,
         {[](qel::ObjectBase* o) { RotateBy(o, 90, 0, 0); }},
         Vector3d(-2.5, -2.5, -0.5),
         Vector3d(5, 5, 1)},
        {"scaled",
         2,
         0.5,
         {[](qel::ObjectBase* o) { ScaleBy(o, 1, 2, 3); }},
         Vector3d(-2.5, -1, -7.5),
         Vector3d(5, 2, 15)},
        {"radii beyond single precision: cut to the limits",
         1e300,
         1e300,
         {},
         Vector3d(-1e10, -1e10, -1e10),
         Vector3d(2e10, 2e10, 2e10)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TorusPtr t = MakeTorus(c.major, c.minor);
        for (const auto& move : c.moves)
            move(t.get());
        ExpectBox(t->bbox, c.corner, c.lengths);
    }
}

TEST_F(ShapeTest, TorusInsideAndInvert)
{
    struct Case
    {
        std::string name;
        double major, minor;
        std::vector<InsideCase> points;
    };
    // Points on the surface count as inside: (2.5, 0, 0) gives 0.25 against 0.25. At 2.51 it is
    // 0.51 * 0.51 = 0.2601, already outside. The origin lies outside the ring but within the
    // spindle, where 0.5 * 0.5 is less than 4, and exactly on the surface of the horn torus.
    const std::vector<Case> cases = {
        {"ring torus",
         2,
         0.5,
         {{"tube centre", Vector3d(2, 0, 0), true},
          {"tube centre at -z", Vector3d(0, 0, -2), true},
          {"on the outer surface", Vector3d(2.5, 0, 0), true},
          {"just outside", Vector3d(2.51, 0, 0), false},
          {"near the top of the tube", Vector3d(0, 0.49, 2), true},
          {"above the tube", Vector3d(0, 0.51, 2), false},
          {"the origin, in the hole", Vector3d(0, 0, 0), false},
          {"far away", Vector3d(10, 10, 10), false}}},
        {"spindle torus",
         0.5,
         2,
         {{"the origin", Vector3d(0, 0, 0), true}, {"beyond", Vector3d(0, 2.1, 0), false}}},
        {"horn torus", 1, 1, {{"the origin", Vector3d(0, 0, 0), true}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TorusPtr t = MakeTorus(c.major, c.minor);
        ExpectInside(*t, c.points);
        // Done after the plain answers have been checked, as it changes the object itself. Every
        // answer must then flip, those on the surface included.
        qel::Invert_Object(t.get());
        EXPECT_EQ(t->Flags & qel::FLAG_INVERTED, qel::FLAG_INVERTED);
        for (const InsideCase& p : c.points)
            EXPECT_NE(t->Inside(p.point.data(), Thread()), p.inside) << p.name << ", inverted";
    }

    // Inside follows the transform.
    TorusPtr scaled = MakeTorus(2, 0.5);
    // The tube centre moves out to 4 and the tube radius grows to 1, so at y = 5 the solid ends at
    // x = 5, between the two test points 4.9 and 5.1.
    ScaleBy(scaled.get(), 2, 2, 2);
    TranslateBy(scaled.get(), 0, 5, 0);
    ExpectInside(*scaled, {{"tube centre", Vector3d(4, 5, 0), true},
                           {"within the scaled tube", Vector3d(4.9, 5, 0), true},
                           {"beyond it", Vector3d(5.1, 5, 0), false},
                           {"where the untransformed tube was", Vector3d(2, 0, 0), false}});

    // Inversion leaves the hits and their normals as they were.
    TorusPtr inverted = MakeTorus(2, 0.5);
    qel::Invert_Object(inverted.get());
    ExpectCase(*inverted,
               {"inverted", Vector3d(0, 0, -10), kZ, {{7.5, -kZ}, {8.5, kZ}, {11.5, -kZ}, {12.5, kZ}}}, 1e-7);
}

TEST_F(ShapeTest, TorusDefaultsCopiesAndChildren)
{
    // Made without MakeTorus, so that the constructor's own values are seen before any box is
    // computed.
    Torus fresh;
    EXPECT_EQ(fresh.Type, qel::OBJ_STURM_CAPABLE);
    EXPECT_EQ(fresh.Flags, 0u);
    EXPECT_EQ(fresh.major_radius, 0.0);
    EXPECT_EQ(fresh.minor_radius, 0.0);
    EXPECT_TRUE(fresh.bbox.IsUnbounded());
    // Stops the test before the loops dereference the pointer.
    ASSERT_NE(fresh.objectTransform, nullptr);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(fresh.objectTransform->matrix[i][j], i == j ? 1.0 : 0.0);
            EXPECT_EQ(fresh.objectTransform->inverse[i][j], i == j ? 1.0 : 0.0);
        }

    // A copy has its own transform: moving it leaves the original in place.
    TorusPtr t = MakeTorus(2, 0.5, true);
    // Moved before copying, so that the copy must take over a transform that is not the identity.
    TranslateBy(t.get(), 0, 0, 1);
    TorusPtr copy(static_cast<Torus*>(qel::Copy_Object(t.get())));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->objectTransform, t->objectTransform);
    EXPECT_EQ(copy->major_radius, 2.0);
    EXPECT_EQ(copy->minor_radius, 0.5);
    EXPECT_EQ(copy->Flags, t->Flags);
    TranslateBy(copy.get(), 0, 0, 1);
    // The original stays at z = 1, so its near side z = -1.5 is at depth 8.5. The copy stands at z
    // = 2 and starts at 9.5; with a shared transform both would report 9.5.
    const RayCase along = {"", Vector3d(0, 0, -10), kZ, {{8.5}, {9.5}, {12.5}, {13.5}}};
    ExpectCase(*t, along, 1e-7);
    ExpectCase(*copy, {"", along.origin, along.direction, {{9.5}, {10.5}, {13.5}, {14.5}}}, 1e-7);

    // A child of a CSG object reports the same crossings.
    TorusPtr child = MakeTorus(2, 0.5);
    // Or-ed in, so that the type bits set by the constructor stay.
    child->Type |= qel::OBJ_CHILD;
    ExpectCase(*child, {"child", Vector3d(0, 0, -10), kZ, {{7.5}, {8.5}, {11.5}, {12.5}}}, 1e-7);
}

TEST_F(ShapeTest, TorusDegenerateInputStaysFinite)
{
    // A ray without a direction meets nothing and reaches no bound test.
    TorusPtr t = MakeTorus(2, 0.5);
    const std::uint64_t bound0 = Counter(qel::Torus_Bound_Tests);
    EXPECT_TRUE(HitsOf(*t, qel::Ray(Vector3d(0, 0, -10), Vector3d(0, 0, 0))).empty());
    EXPECT_EQ(Counter(qel::Torus_Bound_Tests), bound0);

    // Radii are not checked: zero, equal and negative radii give finite
    // answers, and any hit has a finite unit normal.
    const std::vector<std::pair<double, double>> radii = {{0, 0}, {0, 1}, {1, 1}, {2, -0.5}, {-2, 0.5}};
    for (const auto& [major, minor] : radii)
    {
        SCOPED_TRACE(std::to_string(major) + ", " + std::to_string(minor));
        TorusPtr d = MakeTorus(major, minor);
        for (const Vector3d& origin : {Vector3d(0, 0, -10), Vector3d(0.3, -10, 0.2), Vector3d(-10, 0, 0)})
        {
            const Vector3d direction = (Vector3d(0, 0, 0) - origin).normalized();
            // Each hit is taken by value because Normal needs a pointer to one that is not const.
            for (qel::Intersection hit : HitsOf(*d, qel::Ray(origin, direction)))
            {
                EXPECT_TRUE(std::isfinite(hit.depth));
                double n[3];
                d->Normal(n, &hit, Thread());
                EXPECT_NEAR(Vector3d(n[0], n[1], n[2]).length(), 1.0, 1e-9);
            }
        }
        // A negative radius must not turn the box inside out.
        for (int k = 0; k < 3; ++k)
            EXPECT_GE(d->bbox.lengths[k], 0.0f);
    }

    // The point on the circle of tube centres of a tube of no width.
    TorusPtr thin = MakeTorus(2, 0);
    // The hit is built by hand, since the test needs a point exactly on the circle. There both rho
    // - R and y are 0, so the gradient vanishes and gives no direction; the normal is then
    // expected to be exactly the y axis.
    qel::Intersection onCircle(1.0, Vector3d(2, 0, 0), thin.get());
    double n[3];
    thin->Normal(n, &onCircle, Thread());
    EXPECT_EQ(Vector3d(n[0], n[1], n[2]), kY);
}

} // namespace
