/*
 * Checks superellipsoids against results worked out on their own: closed forms, the unit sphere,
 * and a direct evaluation of the surface equation. The static tests cover the helpers for powers,
 * exponents, the ray's interval in a cube and the symmetry planes that cut this interval into
 * pieces. The fixture tests then send whole rays through finished objects and compare depths,
 * normals, inside tests, counters, clipping, transforms and copies. Most of those objects come
 * from Make, which sets the exponents before the box. Many cases run twice, because a standalone
 * object reports one hit while a part of a compound object may report several.
 */
#include "backend/shape/superellipsoid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/sphere.h"
#include "backend/support/statistics.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Superellipsoid;
using qel::Vector3d;
using qel_test::CountCase;
using qel_test::ExpectedHit;
using qel_test::RayCase;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Superellipsoid> SuperPtr;
typedef qel_test::ObjectPtr<qel::Sphere> SpherePtr;

const double kRoot2 = std::sqrt(2.0);

// A superellipsoid as the parser leaves it: exponents set, then its box;
// child marks it as part of a compound object.
SuperPtr Make(double e, double n, bool child = false)
{
    SuperPtr s(new Superellipsoid());
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so does not
    // compile in a function that returns a pointer. Refused exponents therefore fail the test but
    // still hand back an object.
    EXPECT_TRUE(s->Set_Exponents(e, n));
    s->Compute_BBox();
    if (child)
        s->Type |= qel::OBJ_CHILD;
    return s;
}

// The surface written directly from its definition, as an independent check
// of depths and normals: H = (|x|^(2/e) + |y|^(2/e))^(e/n) + |z|^(2/n) - 1.
struct Implicit
{
    // e shapes the outline in x and y, n the profile along z. With e = n = 1 the equation is x^2 +
    // y^2 + z^2 - 1, the unit sphere; with e = n = 2 it is |x| + |y| + |z| - 1, the octahedron.
    double e, n;

    // Negative inside, zero on the surface and positive outside; Crossings relies on this change
    // of sign.
    double operator()(const Vector3d& p) const
    {
        const double s = std::pow(std::fabs(p[0]), 2 / e) + std::pow(std::fabs(p[1]), 2 / e);
        return std::pow(s, e / n) + std::pow(std::fabs(p[2]), 2 / n) - 1;
    }

    // The gradient of H at a point off the z axis.
    Vector3d Gradient(const Vector3d& p) const
    {
        // The factor 2/n, common to all three partial derivatives, is left out, so the result has
        // the right direction but not the length of the true gradient. On the z axis s is 0, and
        // with e < n the power e/n - 1 is negative, which would give infinity times zero.
        const double s = std::pow(std::fabs(p[0]), 2 / e) + std::pow(std::fabs(p[1]), 2 / e);
        // A zero component is answered separately because exponent - 1 is negative once e or n
        // exceeds 2. For the star with e = n = 3 it is -1/3, and a ray in the plane z = 0 would
        // otherwise get an infinite z component.
        auto part = [&](double c, double exponent)
        { return c == 0 ? 0.0 : std::copysign(std::pow(std::fabs(c), exponent - 1), c); };
        const double xy = std::pow(s, e / n - 1);
        return Vector3d(xy * part(p[0], 2 / e), xy * part(p[1], 2 / e), part(p[2], 2 / n));
    }

    // Every crossing of the surface along origin + t direction for t in
    // (0, limit), by sampling and bisection, with the gradient as normal.
    std::vector<ExpectedHit> Crossings(const Vector3d& origin, const Vector3d& direction, double limit) const
    {
        std::vector<ExpectedHit> hits;
        // The step is limit / 40000, which is 1e-4 for a limit of 4. Two crossings inside one step
        // leave the sign unchanged and go unseen, and so does a sample that lies exactly on the
        // surface. The callers therefore assert the number of crossings they expect before using
        // them.
        const int steps = 40000;
        double t0 = 0, v0 = (*this)(origin);
        for (int i = 1; i <= steps; ++i)
        {
            const double t1 = limit * i / steps, v1 = (*this)(origin + direction * t1);
            if (v0 * v1 < 0)
            {
                double a = t0, b = t1, va = v0;
                // A bracket of 1e-4 needs 37 halvings to shrink below 1e-15. The bound of 200 ends
                // the loop at large t, where neighbouring doubles lie further apart than 1e-15 and
                // b - a cannot get that small.
                for (int k = 0; k < 200 && b - a > 1e-15; ++k)
                {
                    const double m = (a + b) / 2, vm = (*this)(origin + direction * m);
                    // The half that holds the sign change is kept. When b moves, va still belongs
                    // to a and stays; when a moves, va has to move with it, or the next comparison
                    // would use the sign of a point no longer in the bracket.
                    if (va * vm <= 0)
                        b = m;
                    else
                    {
                        a = m;
                        va = vm;
                    }
                }
                const double t = (a + b) / 2;
                hits.push_back({t, Gradient(origin + direction * t)});
            }
            t0 = t1;
            v0 = v1;
        }
        return hits;
    }
};

// A clipping object inside exactly within low .. high.
ScriptedObject* BoxClip(const Vector3d& low, const Vector3d& high)
{
    ScriptedObject* clip = new ScriptedObject();
    for (int k = 0; k < 3; ++k)
    {
        clip->insideLow[k] = low[k];
        clip->insideHigh[k] = high[k];
    }
    return clip;
}

TEST(SuperellipsoidStatic, PowersAndTheCombiningNorm)
{
    struct PowerCase
    {
        double base, exponent, expected;
    };
    // Whole exponents keep the sign rule of repeated multiplication: -2 cubed is -8, -2 squared is
    // 4. Exponent 0 gives 1 even for base 0, and negative and fractional exponents are covered by
    // 4^-1 = 0.25 and 9^1.5 = 27.
    const PowerCase powers[] = {
        {2, 3, 8},        {-2, 3, -8}, {0.5, 0, 1}, {0, 0, 1},     {3, 6, 729},  {2, 7, 128},
        {2, 0.5, kRoot2}, {-2, 2, 4},  {0, 2, 0},   {4, -1, 0.25}, {9, 1.5, 27},
    };
    for (const PowerCase& c : powers)
        EXPECT_DOUBLE_EQ(Superellipsoid::power_of(c.base, c.exponent), c.expected)
            << c.base << "^" << c.exponent;

    struct NormCase
    {
        double a, b, p, expected;
    };
    // The norm is (a^p + b^p)^(1/p), symmetric in a and b. For p = 0.5 two ones give (1 + 1)^2 =
    // 4, for p = 20 they give 2^(1/20). Zero in one or both arguments must still give a finite
    // result.
    const NormCase norms[] = {
        {3, 4, 2, 5},
        {4, 3, 2, 5},
        {0, 0, 2, 0},
        {0, 2, 2, 2},
        {2, 0, 2, 2},
        {1, 1, 1, 2},
        {1, 1, 0.5, 4},
        {1, 1, 20, std::pow(2.0, 0.05)},
        // The smaller part vanishes against the larger: exactly the larger.
        {1e-200, 1, 2, 1},
        {1, 1e-200, 2, 1},
    };
    for (const NormCase& c : norms)
        EXPECT_DOUBLE_EQ(Superellipsoid::evaluate_g(c.a, c.b, c.p), c.expected)
            << "g(" << c.a << ", " << c.b << ", " << c.p << ")";

    // The order is that of a sort comparator: -1, 1 or 0 for less, greater and equal. Negative and
    // positive zero count as equal.
    EXPECT_EQ(Superellipsoid::compdists(1, 2), -1);
    EXPECT_EQ(Superellipsoid::compdists(2, 1), 1);
    EXPECT_EQ(Superellipsoid::compdists(1, 1), 0);
    EXPECT_EQ(Superellipsoid::compdists(-0.0, 0.0), 0);
}

TEST(SuperellipsoidStatic, DefaultsAndExponents)
{
    SuperPtr s(new Superellipsoid());
    // This is the state before Set_Exponents has run. The middle value is 2 here, while exponents
    // 1 and 1 give 1, so a new object does not yet hold the powers of the sphere.
    EXPECT_EQ(s->power, Vector3d(2, 2, 2));
    EXPECT_EQ(s->Type, 0);
    EXPECT_EQ(s->Flags, 0u);
    EXPECT_TRUE(s->bbox.IsUnbounded());
    // ASSERT, since the loop below dereferences the pointer.
    ASSERT_NE(s->objectTransform, nullptr);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(s->objectTransform->matrix[i][j], i == j ? 1.0 : 0.0);
            EXPECT_EQ(s->objectTransform->inverse[i][j], i == j ? 1.0 : 0.0);
        }

    struct Case
    {
        double e, n;
        bool ok;
        Vector3d power;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows share one object and their order matters: each refused row expects the powers left
    // by the last accepted one, {0.5, 2}. The powers are 2/e, e/n and 2/n, so that row gives 4,
    // 0.25 and 1. The exponent 1e-320 is positive but still refused: 2 / 1e-320 exceeds the
    // largest double.
    const Case cases[] = {
        {1, 1, true, Vector3d(2, 1, 2)},
        {0.1, 0.1, true, Vector3d(20, 1, 20)},
        {2, 2, true, Vector3d(1, 1, 1)},
        {1, 0.1, true, Vector3d(2, 10, 20)},
        {0.5, 2, true, Vector3d(4, 0.25, 1)},
        // Refused: the previous exponents stay.
        {0, 1, false, Vector3d(4, 0.25, 1)},
        {1, 0, false, Vector3d(4, 0.25, 1)},
        {-1, 1, false, Vector3d(4, 0.25, 1)},
        {1, -0.5, false, Vector3d(4, 0.25, 1)},
        {nan, 1, false, Vector3d(4, 0.25, 1)},
        {1, inf, false, Vector3d(4, 0.25, 1)},
        {1e-320, 1, false, Vector3d(4, 0.25, 1)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "e " << c.e << ", n " << c.n);
        EXPECT_EQ(s->Set_Exponents(c.e, c.n), c.ok);
        EXPECT_DOUBLE_EQ(s->power[0], c.power[0]);
        EXPECT_DOUBLE_EQ(s->power[1], c.power[1]);
        EXPECT_DOUBLE_EQ(s->power[2], c.power[2]);
    }
}

TEST(SuperellipsoidStatic, RayIntervalInTheCube)
{
    struct Case
    {
        const char* name;
        Vector3d origin, direction;
        bool hit;
        double tmin, tmax;
    };
    // The cube reaches to 1.01 on each side, a little beyond the shape itself. From z = -5 along
    // +z the ray is inside from 5 - 1.01 = 3.99 to 5 + 1.01 = 6.01. A start inside the cube gives
    // a negative tmin and still counts as a hit, but an interval that ends at or before 0 does
    // not, which is why a ray starting on the wall and pointing outwards misses.
    const Case cases[] = {
        {"along +z", Vector3d(0, 0, -5), Vector3d(0, 0, 1), true, 3.99, 6.01},
        {"along -x", Vector3d(5, 0, 0), Vector3d(-1, 0, 0), true, 3.99, 6.01},
        {"from the centre", Vector3d(0, 0, 0), Vector3d(1, 0, 0), true, -1.01, 1.01},
        {"diagonal", Vector3d(-2, -2, -2), Vector3d(1, 1, 1), true, 0.99, 3.01},
        {"parallel inside the other slabs", Vector3d(1, -1, -5), Vector3d(0, 0, 1), true, 3.99, 6.01},
        {"a component below 1e-10 counts as parallel", Vector3d(0.5, 0, -5), Vector3d(1e-11, 0, 1), true,
         3.99, 6.01},
        {"parallel outside a slab", Vector3d(1.02, 0, -5), Vector3d(0, 0, 1), false, 0, 0},
        {"slabs that do not overlap", Vector3d(-5, -5, 0), Vector3d(1, 0.2, 0), false, 0, 0},
        {"behind", Vector3d(0, 0, 5), Vector3d(0, 0, 1), false, 0, 0},
        {"leaving at the wall", Vector3d(0, 0, 1.01), Vector3d(0, 0, 1), false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        double tmin = -99, tmax = -99;
        ASSERT_EQ(Superellipsoid::intersect_box(c.origin, c.direction, &tmin, &tmax), c.hit);
        // After a miss the two outputs are not looked at, so their contents are left open.
        if (c.hit)
        {
            EXPECT_NEAR(tmin, c.tmin, 1e-12);
            EXPECT_NEAR(tmax, c.tmax, 1e-12);
        }
    }
}

TEST(SuperellipsoidStatic, SymmetryPlaneCrossingsAreSortedIntoTheList)
{
    Superellipsoid s;
    struct Case
    {
        const char* name;
        Vector3d origin;
        double tmin, tmax;
        std::vector<double> expected;
    };
    // Rays along +x, or along +z for the first.
    const Case cases[] = {
        // Five planes cross the z axis at the centre; x = y, x = -y, x = 0
        // and y = 0 contain it.
        {"along the z axis", Vector3d(0, 0, -5), 3.99, 6.01, {3.99, 5, 5, 5, 5, 5, 6.01}},
        // Crossings at 2 (x = -y), 4.5 (x = -z), 5 (x = 0), 5.5 (x = z) and 8
        // (x = y): only those within the interval count.
        {"crossings outside the interval", Vector3d(-5, 3, 0.5), 4, 4.6, {4, 4.5, 4.6}},
        // Within (tmax - tmin) 1e-10 of the ends still counts.
        {"just outside the ends",
         Vector3d(-5, 3, 0.5),
         4.5 + 1e-12,
         5.5 - 1e-12,
         {4.5, 4.5 + 1e-12, 5, 5.5 - 1e-12, 5.5}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only the first case starts with x = 0, so the origin alone selects the direction.
        const Vector3d direction = c.origin[0] == 0 ? Vector3d(0, 0, 1) : Vector3d(1, 0, 0);
        // Eleven entries hold the two ends and one crossing for each of the nine planes: x = 0, y
        // = 0, z = 0, x = y, x = -y, x = z, x = -z, y = z and y = -z. The ends are passed in
        // descending order although the result is expected ascending, so the function has to sort
        // them too. Equal crossings are kept, as the five entries of 5 show.
        double distances[11] = {c.tmax, c.tmin};
        const int count = s.find_ray_plane_points(c.origin, direction, 2, distances, c.tmin, c.tmax);
        ASSERT_EQ(count, static_cast<int>(c.expected.size()));
        // The tolerance of 1e-14 is fine enough to tell 4.5 from 4.5 + 1e-12, so the third case
        // also checks the order of these two entries.
        for (int i = 0; i < count; ++i)
            EXPECT_NEAR(distances[i], c.expected[i], 1e-14) << "entry " << i;
    }
}

// With e = n = 1 the shape is the unit sphere: the same first hit and
// normal as the sphere's for rays from every side, and both hits for a part
// of a compound object when the chord is long.
TEST_F(ShapeTest, SuperellipsoidOfExponentsOneIsTheSphere)
{
    SpherePtr sphere(new qel::Sphere());
    sphere->Compute_BBox();
    SuperPtr alone = Make(1, 1);
    SuperPtr child = Make(1, 1, true);

    // A fixed start value repeats the same sequence on each run. The multiplication is meant to
    // wrap, which is well defined for unsigned integers.
    std::uint32_t seed = 12345;
    auto next = [&seed]()
    {
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, and 2^24 is 16777216, so the quotient lies in 0 up to
        // but not including 1, and the result in -1 up to but not including 1.
        return (seed >> 8) / 16777216.0 * 2 - 1;
    };
    int compared = 0;
    for (int i = 0; i < 300; ++i)
    {
        // From a point at distance 5 toward a point within 0.3 of the centre.
        Vector3d from(next(), next(), next()), to(next(), next(), next());
        // Very short vectors are dropped because they are about to be normalized. Dropping targets
        // longer than 1 makes the scaling by 0.3 below a true bound on the distance from the
        // centre, so each chord is at least 2 sqrt(1 - 0.09), about 1.9, long.
        if (from.length() < 0.1 || to.length() > 1)
            continue;
        from = from.normalized() * 5;
        to = to * 0.3;
        const Vector3d direction = (to - from).normalized();
        SCOPED_TRACE(::testing::Message() << "ray " << i);

        const qel::Ray ray(from, direction);
        const std::vector<qel::Intersection> expected = HitsOf(*sphere, ray);
        ASSERT_EQ(expected.size(), 2u);
        std::vector<ExpectedHit> hits;
        for (qel::Intersection hit : expected)
        {
            double n[3];
            sphere->Normal(n, &hit, Thread());
            hits.push_back({hit.depth, Vector3d(n[0], n[1], n[2])});
        }
        // Taking hits[0] as the first hit relies on the sphere's hits being ordered from near to
        // far.
        ExpectCase(*alone, {"alone", from, direction, {hits[0]}}, 1e-9);
        ExpectCase(*child, {"child", from, direction, hits}, 1e-9);
        ++compared;
    }
    // Guards against a filter that skips nearly everything. A ball fills about 52 percent of its
    // cube, so roughly 157 of the 300 rays should remain.
    EXPECT_GT(compared, 100);
}

// Shapes of the family with closed-form crossings: a standalone object
// reports the first, a part of a compound object every one.
TEST_F(ShapeTest, SuperellipsoidFamilyDepthsAndNormals)
{
    struct Case
    {
        const char* name;
        double e, n;
        RayCase ray;
    };
    // On the diagonal x = y = z = c the equation is 3 c^20 = 1, so c = 3^(-1/20), about 0.947. A
    // ray from (-2, -2, -2) along (1, 1, 1) thus enters at 2 - c and leaves at 2 + c.
    const double box = std::pow(3.0, -0.05); // diagonal of e = n = 0.1
    const double boxY = std::pow(1 - std::pow(0.3, 20) - std::pow(0.7, 20), 0.05);
    const double p19 = 2 / 1.9; // e = n = 1.9
    const double nearOctX = std::pow(1 - std::pow(0.2, p19) - std::pow(0.1, p19), 1 / p19);
    // With e = 1 and n = 0.1 the equation becomes r^20 + z^20 = 1, where r is the distance from
    // the z axis. Solving for r at a given z, or for z at a given r, is the same formula.
    const double cyl = std::pow(1 - std::pow(0.5, 20), 0.05); // e = 1, n = 0.1 at 0.5
    const double cap = std::pow(1 - std::pow(0.9, 20), 0.05); // the same at 0.9
    // The radius at z = 0.2, divided by the length of the direction (1, 1, 0), because depths are
    // measured in units of the direction as given.
    const double cylR = std::pow(1 - std::pow(0.2, 20), 0.05) / kRoot2;
    // Parallel to the diagonal x = -y, through two arms of the star: in,
    // out, in and out again.
    const Vector3d armsOrigin(-1, 1.9, 0), armsDirection(1, -1, 0);
    // These crossings are found numerically. At t = 1 the ray is at (0, 0.9, 0) within one arm and
    // at t = 1.9 at (0.9, 0, 0) within the other. Halfway, at (0.45, 0.45, 0), the equation gives
    // about 0.17, so the ray is outside between them.
    const std::vector<ExpectedHit> arms = Implicit{3, 3}.Crossings(armsOrigin, armsDirection, 4);
    ASSERT_EQ(arms.size(), 4u);
    // The expected normals give directions and are mostly not of unit length. For n = 0.1 their
    // components are powers of 19, that is 2/n - 1. For the octahedron the depths follow from |x|
    // + |y| + |z| = 1: at y = 0.2 and z = 0.1, |x| is 0.7, hence 4.3 and 5.7.
    const Case cases[] = {
        {"box-like along x",
         0.1,
         0.1,
         {"", Vector3d(-5, 0, 0), Vector3d(1, 0, 0), {{4, Vector3d(-1, 0, 0)}, {6, Vector3d(1, 0, 0)}}}},
        {"box-like diagonal",
         0.1,
         0.1,
         {"",
          Vector3d(-2, -2, -2),
          Vector3d(1, 1, 1),
          {{2 - box, Vector3d(-1, -1, -1)}, {2 + box, Vector3d(1, 1, 1)}}}},
        {"box-like off-centre along -y",
         0.1,
         0.1,
         {"",
          Vector3d(0.3, 5, 0.7),
          Vector3d(0, -1, 0),
          {{5 - boxY, Vector3d(std::pow(0.3, 19), std::pow(boxY, 19), std::pow(0.7, 19))},
           {5 + boxY, Vector3d(std::pow(0.3, 19), -std::pow(boxY, 19), std::pow(0.7, 19))}}}},
        {"octahedron diagonal",
         2,
         2,
         {"",
          Vector3d(-2, -2, -2),
          Vector3d(1, 1, 1),
          {{5.0 / 3, Vector3d(-1, -1, -1)}, {7.0 / 3, Vector3d(1, 1, 1)}}}},
        {"octahedron along x",
         2,
         2,
         {"",
          Vector3d(-5, 0.2, 0.1),
          Vector3d(1, 0, 0),
          {{4.3, Vector3d(-1, 1, 1)}, {5.7, Vector3d(1, 1, 1)}}}},
        {"octahedron vertex",
         2,
         2,
         {"", Vector3d(0, 0, 5), Vector3d(0, 0, -1), {{4, Vector3d(0, 0, 1)}, {6, Vector3d(0, 0, -1)}}}},
        {"near the octahedron along x",
         1.9,
         1.9,
         {"",
          Vector3d(-5, 0.2, 0.1),
          Vector3d(1, 0, 0),
          {{5 - nearOctX,
            Vector3d(-std::pow(nearOctX, p19 - 1), std::pow(0.2, p19 - 1), std::pow(0.1, p19 - 1))},
           {5 + nearOctX,
            Vector3d(std::pow(nearOctX, p19 - 1), std::pow(0.2, p19 - 1), std::pow(0.1, p19 - 1))}}}},
        {"cylinder-like side",
         1,
         0.1,
         {"",
          Vector3d(-5, 0, 0.5),
          Vector3d(1, 0, 0),
          {{5 - cyl, Vector3d(-std::pow(cyl, 19), 0, std::pow(0.5, 19))},
           {5 + cyl, Vector3d(std::pow(cyl, 19), 0, std::pow(0.5, 19))}}}},
        {"cylinder-like caps",
         1,
         0.1,
         {"",
          Vector3d(0.9, 0, -5),
          Vector3d(0, 0, 1),
          {{5 - cap, Vector3d(std::pow(0.9, 19), 0, -std::pow(cap, 19))},
           {5 + cap, Vector3d(std::pow(0.9, 19), 0, std::pow(cap, 19))}}}},
        {"cylinder-like across the axis, non-unit direction",
         1,
         0.1,
         {"",
          Vector3d(-5, -5, 0.2),
          Vector3d(1, 1, 0),
          {{5 - cylR, Vector3d(-1, -1, 0)}, {5 + cylR, Vector3d(1, 1, 0)}}}},
        {"star along x",
         3,
         3,
         {"", Vector3d(-5, 0, 0), Vector3d(1, 0, 0), {{4, Vector3d(-1, 0, 0)}, {6, Vector3d(1, 0, 0)}}}},
        {"star across two arms", 3, 3, {"", armsOrigin, armsDirection, arms}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With an empty list the check below would test nothing, and resize(1) would add a hit
        // that nobody specified.
        ASSERT_FALSE(c.ray.hits.empty());
        // The closed forms agree with the definition of the surface.
        for (const ExpectedHit& h : c.ray.hits)
            EXPECT_NEAR((Implicit{c.e, c.n})(c.ray.origin + c.ray.direction * h.depth), 0, 1e-12);

        RayCase first = c.ray;
        first.name = "standalone";
        first.hits.resize(1);
        ExpectCase(*Make(c.e, c.n), first, 1e-9);
        RayCase every = c.ray;
        every.name = "child";
        ExpectCase(*Make(c.e, c.n, true), every, 1e-9);
    }
}

TEST_F(ShapeTest, SuperellipsoidRaysFromInsideTangentAndMissing)
{
    SuperPtr alone = Make(1, 1);
    SuperPtr child = Make(1, 1, true);
    struct Case
    {
        RayCase ray;
        // The hits of a part of a compound object, when they differ.
        std::optional<std::vector<ExpectedHit>> childHits = std::nullopt;
    };
    // A chord that stays between the symmetry planes: both of its crossings
    // lie in one piece, and the walk stops at the first.
    const Vector3d chordDirection = Vector3d(0, 0.371, -0.928).normalized();
    // The point subtracted from lies about 0.99 from the centre, just inside the sphere, and the
    // ray reaches it at t = 3. Along the whole chord 0 < z < y < x holds, so no symmetry plane
    // separates entry from exit.
    const Vector3d chordOrigin = Vector3d(0.8216, 0.5135, 0.2054) - chordDirection * 3;
    const double center[3] = {0, 0, 0};
    double chordEntry = 0, chordExit = 0;
    ASSERT_TRUE(
        qel::Sphere::Intersect(qel::Ray(chordOrigin, chordDirection), center, 1, &chordEntry, &chordExit));
    // The chord is about 0.28 long, so the missing second hit comes from the search and not from
    // two crossings that nearly coincide.
    ASSERT_GT(chordExit - chordEntry, 0.1);
    // On a unit sphere around the origin a surface point is its own normal.
    const Vector3d entryNormal = chordOrigin + chordDirection * chordEntry;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The near misses approach from both sides of the cube wall at 1.01: 1.001 and 1.005 enter the
    // cube without touching the sphere, 1.02 misses the cube as well. A start on the surface must
    // not report itself at depth 0, only the far side at 2. Zero or undefined rays must end
    // without a hit.
    const Case cases[] = {
        {{"from the centre", Vector3d(0, 0, 0), Vector3d(1, 0, 0), {{1, Vector3d(1, 0, 0)}}}},
        {{"from the surface inwards", Vector3d(-1, 0, 0), Vector3d(1, 0, 0), {{2, Vector3d(1, 0, 0)}}}},
        {{"from just inside the surface",
          Vector3d(0, -0.99995, 0),
          Vector3d(0, 1, 0),
          {{1.99995, Vector3d(0, 1, 0)}}}},
        {{"outside pointing away", Vector3d(5, 0, 0), Vector3d(1, 0, 0), {}}},
        {{"passing by", Vector3d(-5, 1.001, 0), Vector3d(1, 0, 0), {}}},
        {{"missing the cube", Vector3d(-5, 0, 1.02), Vector3d(1, 0, 0), {}}},
        {{"within the cube only", Vector3d(-5, 1.005, 1.005), Vector3d(1, 0, 0), {}}},
        {{"no direction", Vector3d(-5, 0, 0), Vector3d(0, 0, 0), {}}},
        {{"undefined origin", Vector3d(nan, 0, 0), Vector3d(1, 0, 0), {}}},
        {{"undefined direction", Vector3d(-5, 0, 0), Vector3d(1, nan, 0), {}}},
        {{"chord between the planes", chordOrigin, chordDirection, {{chordEntry, entryNormal}}},
         std::vector<ExpectedHit>{{chordEntry, entryNormal}}},
    };
    for (const Case& c : cases)
    {
        ExpectCase(*alone, c.ray, 1e-8);
        RayCase every = c.ray;
        if (c.childHits)
            every.hits = *c.childHits;
        ExpectCase(*child, every, 1e-8);
    }

    // Tangent where the symmetry planes cross the surface: F is exactly 0
    // there, so the touching point is a hit. A part of a compound object
    // reports it once for each list entry on it.
    ExpectCase(*alone, {"tangent", Vector3d(-5, 1, 0), Vector3d(1, 0, 0), {{5, Vector3d(0, 1, 0)}}});
    // The planes x = 0, x = z and x = -z all meet this ray at t = 5, so the touching point can be
    // listed several times. The number of reports is left open; what matters is that there is one
    // and that none lies elsewhere.
    const std::vector<qel::Intersection> touching =
        HitsOf(*child, qel::Ray(Vector3d(-5, 1, 0), Vector3d(1, 0, 0)));
    EXPECT_FALSE(touching.empty());
    for (const qel::Intersection& hit : touching)
        EXPECT_NEAR(hit.depth, 5, 1e-9);
}

TEST_F(ShapeTest, SuperellipsoidInside)
{
    SuperPtr sphere = Make(1, 1);
    ExpectInside(*sphere, {
                              {"centre", Vector3d(0, 0, 0), true},
                              {"just inside", Vector3d(0, 0.999, 0), true},
                              {"on the surface counts as inside", Vector3d(1, 0, 0), true},
                              {"corner of the cube", Vector3d(1, 1, 1), false},
                              {"just outside", Vector3d(0.6, 0.6, 0.6), false},
                          });
    // At (0.9, 0.9, 0.9) the sum 3 * 0.9^20 is about 0.36, inside; at 0.95 it is about 1.08,
    // outside. The rounded corner lies between them, near 0.947.
    SuperPtr box = Make(0.1, 0.1);
    ExpectInside(*box, {
                           {"box-like near a corner", Vector3d(0.9, 0.9, 0.9), true},
                           {"box-like beyond its rounded corner", Vector3d(0.95, 0.95, 0.95), false},
                           {"box-like beyond a face", Vector3d(1.001, 0, 0), false},
                       });
    SuperPtr octahedron = Make(2, 2);
    ExpectInside(*octahedron, {
                                  {"octahedron within a face", Vector3d(0.3, -0.3, 0.3), true},
                                  {"octahedron beyond a face", Vector3d(-0.34, 0.34, 0.34), false},
                                  {"octahedron on an axis", Vector3d(0, 0, -0.99), true},
                              });
    // Near the rim, r^2 = 2 * 0.69^2 = 0.952 and its tenth power is about 0.61; with 0.95^20,
    // about 0.36, the sum stays just below 1. At 0.72, r^2 is already 1.037, beyond the side.
    SuperPtr cylinder = Make(1, 0.1);
    ExpectInside(*cylinder, {
                                {"cylinder-like near the rim", Vector3d(0.69, 0.69, 0.95), true},
                                {"cylinder-like outside the side", Vector3d(0.72, 0.72, 0), false},
                            });

    qel::Invert_Object(sphere.get());
    EXPECT_EQ(sphere->Flags & qel::FLAG_INVERTED, qel::FLAG_INVERTED);
    ExpectInside(*sphere, {
                              {"inverse: centre", Vector3d(0, 0, 0), false},
                              {"inverse: corner", Vector3d(1, 1, 1), true},
                          });
    // Inversion changes neither the hits nor the normals.
    ExpectCase(*sphere, {"inverse", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {{4, Vector3d(0, 0, -1)}}});
    // Inverting toggles the flag, so a second call brings back the original state.
    qel::Invert_Object(sphere.get());
    EXPECT_EQ(sphere->Flags & qel::FLAG_INVERTED, 0u);
}

TEST_F(ShapeTest, SuperellipsoidCountsTestsAndSuccesses)
{
    struct Case
    {
        bool child;
        Vector3d move;
        CountCase ray;
    };
    const Vector3d plusX(1, 0, 0), still(0, 0, 0);
    // The two numbers are the hits reported and the successes counted: a ray with two hits still
    // adds one success. With the centre at 1e7 - 0.5 the crossings are at 1e7 - 1.5 and 1e7 + 0.5,
    // and only the first is within the limit.
    const Case cases[] = {
        {false, still, {"first hit", Vector3d(-5, 0, 0), plusX, 1, 1}},
        {true, still, {"both hits, one success", Vector3d(-5, 0, 0), plusX, 2, 1}},
        {false, still, {"from inside", Vector3d(0, 0, 0), plusX, 1, 1}},
        {false, still, {"passing by", Vector3d(-5, 1.001, 0), plusX, 0, 0}},
        {false, still, {"missing the cube", Vector3d(-5, 2, 0), plusX, 0, 0}},
        {true,
         Vector3d(1e7 - 0.5, 0, 0),
         {"near hit within 1e7, far one beyond", Vector3d(0, 0, 0), plusX, 1, 1}},
        {true, Vector3d(2e7, 0, 0), {"beyond 1e7", Vector3d(0, 0, 0), plusX, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SuperPtr s = Make(1, 1, c.child);
        TranslateBy(s.get(), c.move[0], c.move[1], c.move[2]);
        ExpectCount(*s, qel::Superellipsoid_Tests, qel::Superellipsoid_Tests_Succeeded, c.ray);
    }
}

TEST_F(ShapeTest, SuperellipsoidDepthLimitsApplyToWorldDepths)
{
    struct Case
    {
        const char* name;
        double scale, move;
        RayCase ray;
    };
    // Rays along +z toward the unit sphere scaled by scale and moved along z.
    const Vector3d plusZ(0, 0, 1);
    // The limits 1e-4 and 1e7 apply to depths along the world ray, not in the object's own space,
    // where these spheres all have radius 1. In the third case the crossings are at 0.5e-4 and
    // 2.5e-4, and only the second remains. In the last, radius 2 around 1e7 - 1 gives 1e7 - 3 and
    // 1e7 + 1, the latter too far.
    const Case cases[] = {
        {"small, hits beyond 1e-4", 1e-4, 0, {"", Vector3d(0, 0, -3e-4), plusZ, {{2e-4}, {4e-4}}}},
        {"tiny, hits within 1e-4", 1e-5, 0, {"", Vector3d(0, 0, -5e-5), plusZ, {}}},
        {"tiny, near hit within 1e-4", 1e-4, 0, {"", Vector3d(0, 0, -1.5e-4), plusZ, {{2.5e-4}}}},
        {"far, near hit before 1e7", 2, 1e7 - 1, {"", Vector3d(0, 0, 0), plusZ, {{1e7 - 3}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SuperPtr s = Make(1, 1, true);
        // Scaling comes first, since it works about the world origin and would otherwise multiply
        // the move as well.
        ScaleBy(s.get(), c.scale, c.scale, c.scale);
        TranslateBy(s.get(), 0, 0, c.move);
        // The tolerance grows with the distance, to about 0.01 at 1e7, where neighbouring doubles
        // are already some 2e-9 apart.
        ExpectCase(*s, c.ray, 1e-9 * std::max(1.0, c.move));
    }
}

TEST_F(ShapeTest, SuperellipsoidClipping)
{
    {
        // A refused sign-change hit lets the search go on to the far one.
        SuperPtr s = Make(1, 1);
        s->clippedBy.push_back(BoxClip(Vector3d(-2, -2, 0), Vector3d(2, 2, 2)));
        // The last two numbers count the clipping object's inside tests and those that passed. The
        // hit at z = -1 is refused and the one at z = 1 accepted: two tests, one pass. Even a
        // standalone object therefore goes on until a hit survives clipping.
        ExpectCount(*s, qel::Superellipsoid_Tests, qel::Superellipsoid_Tests_Succeeded,
                    {"near half clipped", Vector3d(0, 0, -5), Vector3d(0, 0, 1), 1, 1, 2, 1});
        ExpectCase(*s,
                   {"near half clipped", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {{6, Vector3d(0, 0, 1)}}});
        ExpectCount(*s, qel::Superellipsoid_Tests, qel::Superellipsoid_Tests_Succeeded,
                    {"both clipped", Vector3d(0, -5, -0.5), Vector3d(0, 1, 0), 0, 0, 2, 0});
    }

    // A ray from inside the star: it leaves, comes back and leaves again
    // early on. The first two crossings lie in one piece whose ends are both
    // inside; the secant walk finds the first and the piece's second is
    // lost. The third follows in the next piece by a sign change.
    const Vector3d origin(-0.07, -0.53, 0.07), direction(-0.84, 0.48, -0.25);
    // The start is barely inside: the equation gives about -0.005 there. That is why the ray can
    // leave and return within such a short distance.
    const std::vector<ExpectedHit> crossings = Implicit{3, 3}.Crossings(origin, direction, 0.5);
    ASSERT_EQ(crossings.size(), 3u);
    {
        SuperPtr star = Make(3, 3, true);
        ExpectCase(*star, {"star unclipped", origin, direction, {crossings[0], crossings[2]}}, 1e-8);
    }
    {
        // Keeping only the last crossing: the refused walk hit ends the
        // search.
        SuperPtr star = Make(3, 3, true);
        // x falls to -0.2 at t = 0.13 / 0.84, about 0.155, and this wall separates the first
        // crossing from the last. Only one clip test is counted, which shows that the third
        // crossing was never tried.
        star->clippedBy.push_back(BoxClip(Vector3d(-2, -2, -2), Vector3d(-0.2, 2, 2)));
        ExpectCount(*star, qel::Superellipsoid_Tests, qel::Superellipsoid_Tests_Succeeded,
                    {"star, walk hit clipped", origin, direction, 0, 0, 1, 0});
    }
    {
        // Keeping only the first crossing: the refused sign-change hit lets
        // the search go on.
        SuperPtr star = Make(3, 3, true);
        star->clippedBy.push_back(BoxClip(Vector3d(-0.2, -2, -2), Vector3d(2, 2, 2)));
        ExpectCount(*star, qel::Superellipsoid_Tests, qel::Superellipsoid_Tests_Succeeded,
                    {"star, last crossing clipped", origin, direction, 1, 1, 2, 1});
    }
}

TEST_F(ShapeTest, SuperellipsoidTransformsAndBox)
{
    {
        // The box of the cube, a little larger, moved with the object.
        SuperPtr s = Make(0.5, 0.5);
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_FLOAT_EQ(s->bbox.corner[k], -1.0001f);
            EXPECT_FLOAT_EQ(s->bbox.lengths[k], 2.0002f);
        }
        RotateBy(s.get(), 0, 0, 45);
        // The box after a rotation encloses the turned box, not the turned shape: a square of side
        // 2.0002 turned by 45 degrees spans its diagonal.
        EXPECT_NEAR(s->bbox.lengths[0], 2.0002 * kRoot2, 1e-5);
        EXPECT_NEAR(s->bbox.lengths[1], 2.0002 * kRoot2, 1e-5);
        EXPECT_NEAR(s->bbox.lengths[2], 2.0002, 1e-5);
        TranslateBy(s.get(), 1, 2, 3);
        EXPECT_NEAR(s->bbox.corner[0], 1 - 1.0001 * kRoot2, 1e-5);
        EXPECT_NEAR(s->bbox.corner[2], 3 - 1.0001, 1e-5);
        // Scaling also stretches the earlier move: the centre goes from z = 3 to 6 and the half
        // height from 1.0001 to 2.0002.
        ScaleBy(s.get(), 1, 1, 2);
        EXPECT_NEAR(s->bbox.corner[2], 6 - 2.0002, 1e-5);
        EXPECT_NEAR(s->bbox.lengths[2], 4.0004, 1e-5);
    }
    {
        // Stretched along x it is the ellipsoid the sphere makes; depths are
        // parameters of the world ray as it is.
        SuperPtr s = Make(1, 1, true);
        SpherePtr sphere(new qel::Sphere());
        // Both objects get the same transforms in the same order, so the sphere's hits can serve
        // as the expected values for the superellipsoid.
        for (qel::ObjectBase* o :
             {static_cast<qel::ObjectBase*>(s.get()), static_cast<qel::ObjectBase*>(sphere.get())})
        {
            ScaleBy(o, 2, 1, 1);
            RotateBy(o, 0, 0, 30);
            TranslateBy(o, 0, 0, 1);
        }
        const Vector3d origins[] = {Vector3d(-10, 0, 1), Vector3d(0.5, -10, 1.2), Vector3d(0.3, 0.2, -10)};
        const Vector3d directions[] = {Vector3d(1, 0, 0), Vector3d(0, 2, 0), Vector3d(0.05, 0, 1)};
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            const qel::Ray ray(origins[i], directions[i]);
            std::vector<ExpectedHit> hits;
            for (qel::Intersection hit : HitsOf(*sphere, ray))
            {
                double n[3];
                sphere->Normal(n, &hit, Thread());
                hits.push_back({hit.depth, Vector3d(n[0], n[1], n[2])});
            }
            ASSERT_EQ(hits.size(), 2u);
            ExpectCase(*s, {"ellipsoid", origins[i], directions[i], hits}, 1e-9);
        }
        // The long axis points along (0.866, 0.5) in the plane z = 1. The first point lies about
        // 1.84 along it, within the half length 2; the second lies about 1.10 across it, beyond
        // the half width 1.
        ExpectInside(*s, {
                             {"along the stretched axis", Vector3d(1.6, 0.9, 1), true},
                             {"beyond the short axis", Vector3d(-0.55, 0.95, 1), false},
                         });
    }
    {
        // The cylinder-like shape turned so that its axis runs along y and
        // moved along z: the caps face the ray along y.
        SuperPtr s = Make(1, 0.1);
        // The turn must precede the move, or it would swing the centre around the x axis.
        // Afterwards the side, of radius 1 around z = 3, faces a ray along z at z = 2, hence depth
        // 7 from z = -5.
        RotateBy(s.get(), 90, 0, 0);
        TranslateBy(s.get(), 0, 0, 3);
        ExpectCases(
            *s, {
                    {"caps", Vector3d(0, -5, 3), Vector3d(0, 1, 0), {{4, Vector3d(0, -1, 0)}}},
                    {"side", Vector3d(-5, 0, 3), Vector3d(1, 0, 0), {{4, Vector3d(-1, 0, 0)}}},
                    {"where the axis was", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {{7, Vector3d(0, 0, -1)}}},
                });
    }
}

TEST_F(ShapeTest, SuperellipsoidCopyOwnsItsTransform)
{
    SuperPtr s = Make(0.5, 0.25);
    ScaleBy(s.get(), 2, 2, 2);
    qel::Invert_Object(s.get());
    SuperPtr copy(dynamic_cast<Superellipsoid*>(qel::Copy_Object(s.get())));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->power, s->power);
    // e/n = 0.5 / 0.25 = 2, a value that differs from the outer powers 4 and 8.
    EXPECT_DOUBLE_EQ(copy->power[1], 2);
    EXPECT_EQ(copy->Flags & qel::FLAG_INVERTED, qel::FLAG_INVERTED);
    ASSERT_NE(copy->objectTransform, nullptr);
    // The copy needs a transform of its own, because the source is destroyed next and the copy is
    // then traced and moved.
    EXPECT_NE(copy->objectTransform, s->objectTransform);
    s.reset();

    ExpectCase(
        *copy,
        {"copy after the source is gone", Vector3d(-10, 0, 0), Vector3d(1, 0, 0), {{8, Vector3d(-1, 0, 0)}}});
    // Transforming the copy leaves nothing shared behind.
    TranslateBy(copy.get(), 0, 0, 10);
    ExpectCase(*copy, {"moved copy", Vector3d(-10, 0, 10), Vector3d(1, 0, 0), {{8}}});
}

} // namespace
