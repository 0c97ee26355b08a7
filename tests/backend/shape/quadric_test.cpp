/*
 * Checks the quadric shape, the surface where a second-degree polynomial f(x, y, z) is zero and
 * whose inside is f <= 0, against values worked out by hand and against random samples. The cases
 * sit in tables; loops build a quadric from ten coefficients, run it through the fixture's ray,
 * inside and counter helpers, and compare. Further tests cover transforms, the matrix form,
 * inversion, copying and the boxes derived from coefficients and clipping objects. Order matters
 * in the box tests: clipping objects have to be attached before Compute_BBox reads them, and a box
 * has to exist before a transform can carry it along.
 */
#include "backend/shape/quadric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/disc.h"
#include "backend/shape/plane.h"
#include "backend/support/statistics.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Quadric;
using qel::Transform_Struct;
using qel::Vector3d;
using qel_test::BoxClip;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

const double kPi = 3.141592653589793;

typedef qel_test::ObjectPtr<Quadric> QuadricPtr;

// The ten coefficients: square terms (A, E, H), mixed terms (B, C, F),
// linear terms (D, G, I) and the constant J.
struct Coefficients
{
    Vector3d square;
    // In the order xy, xz, yz, which is how Evaluate pairs them with coordinates. A cylinder along
    // x therefore has square terms (0, 1, 1), while a lone xy term is (k, 0, 0) here.
    Vector3d mixed;
    Vector3d linear;
    double constant;
};

// Sets only the ten coefficients. Everything else keeps its default: no clipping objects, an
// unbounded box, and analytic_box false until a test calls Compute_BBox.
QuadricPtr MakeQuadric(const Coefficients& c)
{
    QuadricPtr q(new Quadric());
    q->square_terms = c.square;
    q->mixed_terms = c.mixed;
    q->linear_terms = c.linear;
    q->constant = c.constant;
    return q;
}

// Works out f directly from the polynomial, without any method of Quadric, so that tests have an
// independent reference. Negative or zero means inside: for the unit sphere the centre gives -1, a
// surface point 0, and (1.01, 0, 0) gives 0.0201, which is outside.
double Evaluate(const Quadric& q, const Vector3d& p)
{
    const double x = p[0], y = p[1], z = p[2];
    return q.square_terms[0] * x * x + q.square_terms[1] * y * y + q.square_terms[2] * z * z +
           q.mixed_terms[0] * x * y + q.mixed_terms[1] * x * z + q.mixed_terms[2] * y * z +
           q.linear_terms[0] * x + q.linear_terms[1] * y + q.linear_terms[2] * z + q.constant;
}

// The inside is the half-space normal . p + distance <= 0, so z <= 2 is written (kZ, -2) and z >=
// -1 is (-kZ, -1). The plane is a raw pointer that the caller must hand on: tests put it in a
// quadric's clippedBy or wrap it in an ObjectPtr.
qel::Plane* PlaneClip(const Vector3d& normal, double distance)
{
    qel::Plane* plane = new qel::Plane();
    plane->normal = normal;
    plane->distance = distance;
    return plane;
}

// These serve as ray directions, as expected normals and also as linear terms: kX as the linear
// part makes f = x + constant, a plane perpendicular to x.
const Vector3d kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);
const Vector3d kZero(0, 0, 0);

// ---------------------------------------------------------------------------
// Rays and inside answers for every family.

struct FamilyCase
{
    std::string name;
    Coefficients q;
    // Origin, direction, then the expected hits as depth and normal. An empty list of hits means
    // that the ray must report nothing, which is itself checked.
    std::vector<RayCase> rays;
    std::vector<InsideCase> inside;
};

// Runs the same two checks over the quadric families, axis by axis, because the coefficients that
// vanish differ with the axis and change which form the ray equation takes: quadratic, linear or
// constant.
TEST_F(ShapeTest, QuadricFamiliesGiveDepthsNormalsAndInside)
{
    // These are half-chords. On the ellipsoid at y = 0.5, 0.25 x^2 + 0.25 = 1 gives x = -r3 and
    // r3, so a ray from x = -10 meets it at 10 - r3 and 10 + r3. The one-sheet hyperboloid at z =
    // 1 gives x^2 = 2, and the two-sheet one at z = 2 gives x^2 = 3.
    const double r2 = std::sqrt(2.0), r3 = std::sqrt(3.0);
    // Depths count in lengths of the direction vector: from x = -5 with direction (2, 0, 0), the
    // sphere's x = -1 and x = 1 lie at 2 and 3. Normals follow the gradient and need not have unit
    // length here: on the cone along z at (-2, 0, 2) the gradient is (-4, 0, -4), written (-1, 0,
    // -1). A ray that only touches the surface counts as a miss.
    const std::vector<FamilyCase> families = {
        {"unit sphere",
         {Vector3d(1, 1, 1), kZero, kZero, -1},
         {{"through the centre", Vector3d(-5, 0, 0), kX, {{4, -kX}, {6, kX}}},
          {"longer direction: depths in its units",
           Vector3d(-5, 0, 0),
           Vector3d(2, 0, 0),
           {{2, -kX}, {3, kX}}},
          {"from inside: one hit", kZero, kY, {{1, kY}}},
          {"tangent: no hit", Vector3d(-5, 1, 0), kX, {}},
          {"behind the origin", Vector3d(5, 0, 0), kX, {}},
          {"miss", Vector3d(-5, 2, 0), kX, {}}},
         {{"centre", kZero, true},
          {"on the surface", kX, true},
          {"just outside", Vector3d(1.01, 0, 0), false}}},
        {"ellipsoid with semi-axes 2, 1, 3",
         {Vector3d(0.25, 1, 1.0 / 9.0), kZero, kZero, -1},
         {{"along z", Vector3d(0, 0, -10), kZ, {{7, -kZ}, {13, kZ}}},
          {"along x", Vector3d(-10, 0, 0), kX, {{8, -kX}, {12, kX}}},
          {"oblique",
           Vector3d(-10, 0.5, 0),
           kX,
           {{10 - r3, Vector3d(-r3 / 2, 1, 0)}, {10 + r3, Vector3d(r3 / 2, 1, 0)}}}},
         {{"near the x end", Vector3d(1.9, 0, 0), true},
          {"past the y end", Vector3d(0, 1.1, 0), false},
          {"near the z end", Vector3d(0, 0, 2.9), true}}},
        {"cylinder along x",
         {Vector3d(0, 1, 1), kZero, kZero, -1},
         {{"across", Vector3d(3, -5, 0), kY, {{4, -kY}, {6, kY}}},
          {"along the axis: f is constant", Vector3d(-5, 0, 0.5), kX, {}},
          {"along, outside", Vector3d(-5, 0, 2), kX, {}}},
         {{"far along the axis", Vector3d(100, 0.5, 0.5), true}, {"outside", Vector3d(0, 1, 1), false}}},
        {"cylinder along y",
         {Vector3d(1, 0, 1), kZero, kZero, -1},
         {{"across", Vector3d(-5, 3, 0), kX, {{4, -kX}, {6, kX}}},
          {"along the axis", Vector3d(0, -5, 0), kY, {}}},
         {{"far along the axis", Vector3d(0.5, -100, 0.5), true}, {"outside", Vector3d(1, 0, 1), false}}},
        {"cylinder along z",
         {Vector3d(1, 1, 0), kZero, kZero, -1},
         {{"across", Vector3d(0, -5, 7), kY, {{4, -kY}, {6, kY}}},
          {"along the axis", Vector3d(0, 0, -5), kZ, {}}},
         {{"far along the axis", Vector3d(0.5, 0.5, 100), true}, {"outside", Vector3d(1, 1, 0), false}}},
        {"cone along z",
         {Vector3d(1, 1, -1), kZero, kZero, 0},
         {{"across at z = 2", Vector3d(-5, 0, 2), kX, {{3, Vector3d(-1, 0, -1)}, {7, Vector3d(1, 0, -1)}}},
          {"parallel to the axis",
           Vector3d(1, 0, -5),
           kZ,
           {{4, Vector3d(1, 0, 1)}, {6, Vector3d(1, 0, -1)}}}},
         {{"on the axis", Vector3d(0, 0, 1), true},
          {"apex", kZero, true},
          {"outside", Vector3d(2, 0, 1), false}}},
        {"cone along x",
         {Vector3d(-1, 1, 1), kZero, kZero, 0},
         {{"across at x = 2", Vector3d(2, -5, 0), kY, {{3, Vector3d(-1, -1, 0)}, {7, Vector3d(-1, 1, 0)}}}},
         {{"on the axis", Vector3d(-3, 0, 0), true}, {"outside", Vector3d(1, 2, 0), false}}},
        {"cone along y",
         {Vector3d(1, -1, 1), kZero, kZero, 0},
         {{"across at y = 2", Vector3d(-5, 2, 0), kX, {{3, Vector3d(-1, -1, 0)}, {7, Vector3d(1, -1, 0)}}}},
         {{"on the axis", Vector3d(0, 3, 0), true}, {"outside", Vector3d(2, 1, 0), false}}},
        {"paraboloid z = x^2 + y^2",
         {Vector3d(1, 1, 0), kZero, Vector3d(0, 0, -1), 0},
         {{"down the axis: f is linear", Vector3d(0, 0, 5), -kZ, {{5, -kZ}}},
          {"up the axis from below", Vector3d(0, 0, -5), kZ, {{5, -kZ}}},
          {"across at z = 1", Vector3d(-5, 0, 1), kX, {{4, Vector3d(-2, 0, -1)}, {6, Vector3d(2, 0, -1)}}}},
         {{"in the bowl", Vector3d(0, 0, 1), true},
          {"below the vertex", Vector3d(0, 0, -1), false},
          {"beside the bowl", Vector3d(2, 0, 1), false}}},
        {"paraboloid x = y^2 + z^2",
         {Vector3d(0, 1, 1), kZero, Vector3d(-1, 0, 0), 0},
         {{"along the axis", Vector3d(-5, 0, 0), kX, {{5, -kX}}},
          {"across at x = 4", Vector3d(4, -5, 0), kY, {{3, Vector3d(-1, -4, 0)}, {7, Vector3d(-1, 4, 0)}}}},
         {{"in the bowl", Vector3d(1, 0, 0), true}, {"behind the vertex", Vector3d(-1, 0, 0), false}}},
        {"paraboloid y = -(x^2 + z^2)",
         {Vector3d(1, 0, 1), kZero, Vector3d(0, 1, 0), 0},
         {{"down the axis", Vector3d(0, 5, 0), -kY, {{5, kY}}},
          {"across at y = -4", Vector3d(-5, -4, 0), kX, {{3, Vector3d(-4, 1, 0)}, {7, Vector3d(4, 1, 0)}}}},
         {{"in the bowl", Vector3d(0, -1, 0), true}, {"above the vertex", Vector3d(0, 1, 0), false}}},
        {"hyperboloid of one sheet along z",
         {Vector3d(1, 1, -1), kZero, kZero, -1},
         {{"across the waist", Vector3d(-5, 0, 0), kX, {{4, -kX}, {6, kX}}},
          {"across at z = 1",
           Vector3d(-5, 0, 1),
           kX,
           {{5 - r2, Vector3d(-r2, 0, -1)}, {5 + r2, Vector3d(r2, 0, -1)}}},
          {"up the axis", Vector3d(0, 0, -5), kZ, {}}},
         {{"on the axis far up", Vector3d(0, 0, 5), true}, {"beside the waist", Vector3d(1.2, 0, 0), false}}},
        {"hyperboloid of one sheet along x",
         {Vector3d(-1, 1, 1), kZero, kZero, -1},
         {{"across the waist", Vector3d(0, -5, 0), kY, {{4, -kY}, {6, kY}}}},
         {{"on the axis", Vector3d(7, 0, 0), true}, {"beside the waist", Vector3d(0, 0, 1.2), false}}},
        {"hyperboloid of two sheets along z",
         {Vector3d(1, 1, -1), kZero, kZero, 1},
         {{"up the axis", Vector3d(0, 0, -5), kZ, {{4, kZ}, {6, -kZ}}},
          {"between the sheets", Vector3d(-5, 0, 0), kX, {}},
          {"across at z = 2",
           Vector3d(-5, 0, 2),
           kX,
           {{5 - r3, Vector3d(-r3, 0, -2)}, {5 + r3, Vector3d(r3, 0, -2)}}}},
         {{"in a sheet", Vector3d(0, 0, 3), true}, {"between the sheets", kZero, false}}},
        {"plane x = 0",
         {kZero, kZero, kX, 0},
         {{"towards it: f is linear, the second depth never counts", Vector3d(-5, 0, 0), kX, {{5, kX}}},
          {"away from it", Vector3d(5, 0, 0), kX, {}},
          {"parallel", Vector3d(-5, 0, 0), kY, {}},
          {"oblique", Vector3d(-5, 0, 0), Vector3d(1, 1, 0), {{5, kX}}}},
         {{"behind", Vector3d(-1, 0, 0), true}, {"on it", Vector3d(0, 3, 3), true}, {"in front", kX, false}}},
        {"plane x + y = 2",
         {kZero, kZero, Vector3d(1, 1, 0), -2},
         {{"from the origin", kZero, Vector3d(1, 1, 0), {{1, Vector3d(1, 1, 0)}}}},
         {{"origin", kZero, true}, {"beyond", Vector3d(2, 2, 0), false}}},
        {"only a constant",
         {kZero, kZero, kZero, 1},
         {{"any ray", Vector3d(-5, 0, 0), kX, {}}},
         {{"nowhere inside", kZero, false}}},
        {"the default quadric x^2 + y^2 + z^2 + 1",
         {Vector3d(1, 1, 1), kZero, kZero, 1},
         {{"through the origin", Vector3d(-5, 0, 0), kX, {}}},
         {{"nowhere inside", kZero, false}}},
    };

    for (const FamilyCase& family : families)
    {
        // Adds the family's name to a failure message; without it the loop would not show which
        // entry failed.
        SCOPED_TRACE(family.name);
        QuadricPtr q = MakeQuadric(family.q);
        ExpectCases(*q, family.rays);
        ExpectInside(*q, family.inside);
    }
}

// Pins down the state of a fresh quadric and the range of depths a ray may report. The default
// constant is +1, so f is at least 1 everywhere: a quadric whose coefficients are never set has no
// surface and no inside.
TEST_F(ShapeTest, QuadricDefaultsAndDepthLimits)
{
    Quadric q;
    EXPECT_EQ(q.square_terms, Vector3d(1, 1, 1));
    EXPECT_EQ(q.mixed_terms, kZero);
    EXPECT_EQ(q.linear_terms, kZero);
    EXPECT_EQ(q.constant, 1.0);
    EXPECT_FALSE(q.analytic_box);
    EXPECT_EQ(q.Type, 0);
    EXPECT_EQ(q.Flags, 0u);
    EXPECT_EQ(q.objectTransform, nullptr);
    EXPECT_TRUE(q.bbox.IsUnbounded());

    // Planes x = k met from the origin along +x: the depth is exactly k.
    const std::vector<std::pair<double, bool>> planes = {
        {1e-6, false}, {2e-6, true}, {1e7 - 1, true}, {1e7, false}, {2e7, false}};
    // Both ends of the range are exclusive: a crossing at exactly 1e-6 or exactly 1e7 is dropped,
    // while 2e-6 and 1e7 - 1 are kept. The lower limit stops a ray from hitting the surface it
    // starts on.
    for (const auto& [k, hit] : planes)
    {
        // With linear term x and constant -k, f = x - k. Starting at the origin with direction (1,
        // 0, 0) makes the single root equal to k, so the limits are tested without any rounding
        // from a square root.
        QuadricPtr plane = MakeQuadric({kZero, kZero, kX, -k});
        ExpectCase(*plane, {"plane at " + std::to_string(k), kZero, kX,
                            hit ? std::vector<ExpectedHit>{{k, kX}} : std::vector<ExpectedHit>{}});
    }

    // A ray starting on the surface keeps only the far crossing.
    QuadricPtr sphere = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -1});
    // The roots are 0 and 2. The first lies under the lower depth limit, so only the crossing at x
    // = 1 remains.
    ExpectCase(*sphere, {"from the surface", Vector3d(-1, 0, 0), kX, {{2, kX}}});

    // A gradient of zero length gives (1, 0, 0): the apex of a cone.
    QuadricPtr cone = MakeQuadric({Vector3d(1, 1, -1), kZero, kZero, 0});
    // The hit is built by hand at the origin, where the gradient (2x, 2y, -2z) is zero.
    // Normalising it would divide zero by zero, hence the fixed fallback direction.
    qel::Intersection apex(1.0, kZero, cone.get());
    double n[3];
    cone->Normal(n, &apex, Thread());
    EXPECT_EQ(Vector3d(n[0], n[1], n[2]), kX);
}

// Fixes what the two statistics mean. A test is counted for each ray given to the quadric; a
// success is counted when the ray equation has usable roots, before the depth limits discard any
// of them.
TEST_F(ShapeTest, QuadricCountsTestsAndSuccesses)
{
    QuadricPtr sphere = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -1});
    QuadricPtr cylinder = MakeQuadric({Vector3d(0, 1, 1), kZero, kZero, -1});
    struct CountCase
    {
        Quadric* q;
        Vector3d origin, direction;
        // Kept apart from success because the two can disagree: the ray starting at x = 5 has
        // roots -6 and -4, which count as a success yet yield no hits.
        std::size_t hits;
        bool success;
    };
    // The ray at y = 1 touches the unit sphere in one point, so its discriminant is zero, and that
    // counts as a failure. The cylinder ray runs along the axis, where f stays at -1 and there is
    // no equation to solve.
    const std::vector<CountCase> cases = {
        {sphere.get(), Vector3d(-5, 0, 0), kX, 2, true},
        {sphere.get(), Vector3d(-5, 2, 0), kX, 0, false},
        // Both crossings lie behind the origin: a success all the same.
        {sphere.get(), Vector3d(5, 0, 0), kX, 0, true},
        {sphere.get(), Vector3d(-5, 1, 0), kX, 0, false},
        // a and b both zero.
        {cylinder.get(), Vector3d(-5, 0, 0), kX, 0, false},
    };
    // Running totals, since the counters are not reset between cases. The comparison also needs
    // them to be zero when the test starts.
    std::uint64_t tests = 0, successes = 0;
    for (const CountCase& c : cases)
    {
        // One ray per case, so the test counter must rise by exactly one here. An extra
        // intersection call inside the loop would put the totals out of step.
        EXPECT_EQ(HitsOf(*c.q, qel::Ray(c.origin, c.direction)).size(), c.hits);
        ++tests;
        successes += c.success ? 1 : 0;
        EXPECT_EQ(Counter(qel::Quadric_Tests), tests);
        EXPECT_EQ(Counter(qel::Quadric_Tests_Succeeded), successes);
    }
}

// Clipping is applied to crossings one at a time, so one ray can lose its near hit and keep its
// far one.
TEST_F(ShapeTest, QuadricClippingDropsHitsOutsideTheClip)
{
    QuadricPtr sphere = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -1});
    // The clip covers x from 0 to 10. The ray from x = -5 crosses the sphere at x = -1, which is
    // cut away, and at x = 1, which stays at depth 6.
    sphere->clippedBy.push_back(BoxClip(Vector3d(0, -10, -10), Vector3d(10, 10, 10)));
    ExpectCases(*sphere, {{"the near side is clipped", Vector3d(-5, 0, 0), kX, {{6, kX}}},
                          {"behind: nothing to clip", Vector3d(-5, 0, 0), -kX, {}}});
    // Both come from the first ray, one for each crossing. The second ray has its roots behind the
    // origin, and those are rejected by depth before any clip is asked.
    EXPECT_EQ(Counter(qel::Clipping_Region_Tests), 2u);
    // Clipping does not enter the shape's own inside test.
    EXPECT_TRUE(sphere->Inside(Vector3d(-0.5, 0, 0).data(), Thread()));
}

// ---------------------------------------------------------------------------
// Transformations, inversion, copies.

TEST_F(ShapeTest, QuadricTransformsRewriteTheCoefficients)
{
    // Scaling by 2 about the origin.
    QuadricPtr sphere = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -1});
    // Needed before scaling: a new quadric has the unbounded box, and the check below wants the
    // finite box -1 .. 1 to become -2 .. 2, that is corner -2 and length 4.
    sphere->Compute_BBox();
    const Transform_Struct scale = Scaling(2, 2, 2);
    // A transform replaces x by its inverse image in f. Scaling by 2 puts x / 2 for x, so x^2
    // becomes 0.25 x^2, while the constant stays -1: the radius is now 2.
    qel::Scale_Object(sphere.get(), Vector3d(2, 2, 2).data(), &scale);
    EXPECT_EQ(sphere->square_terms, Vector3d(0.25, 0.25, 0.25));
    EXPECT_EQ(sphere->mixed_terms, kZero);
    EXPECT_EQ(sphere->linear_terms, kZero);
    EXPECT_EQ(sphere->constant, -1.0);
    // The box is carried along.
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_FLOAT_EQ(sphere->bbox.corner[k], -2.0f);
        EXPECT_FLOAT_EQ(sphere->bbox.lengths[k], 4.0f);
    }

    // Translation by (1, 2, 3): (x-1)^2 + (y-2)^2 + (z-3)^2 - 1.
    QuadricPtr moved = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -1});
    const Transform_Struct translate = Translation(1, 2, 3);
    // Expanding the shifted squares gives linear terms -2, -4, -6 and the constant 1 + 4 + 9 - 1 =
    // 13. The values are small integers, so exact comparison is possible.
    qel::Translate_Object(moved.get(), Vector3d(1, 2, 3).data(), &translate);
    EXPECT_EQ(moved->square_terms, Vector3d(1, 1, 1));
    EXPECT_EQ(moved->mixed_terms, kZero);
    EXPECT_EQ(moved->linear_terms, Vector3d(-2, -4, -6));
    EXPECT_EQ(moved->constant, 13.0);
    // The sphere now spans x = 0 to 2 on the line y = 2, z = 3, which a ray from x = -5 meets at
    // depths 5 and 7.
    ExpectCase(*moved, {"moved sphere", Vector3d(-5, 2, 3), kX, {{5, -kX}, {7, kX}}});

    // Rotating the cylinder along z by 90 degrees about x lays it along y.
    QuadricPtr cylinder = MakeQuadric({Vector3d(1, 1, 0), kZero, kZero, -1});
    const Transform_Struct rotate = Rotation(90, 0, 0);
    qel::Rotate_Object(cylinder.get(), Vector3d(90, 0, 0).data(), &rotate);
    // Compared with a tolerance, unlike the scaling and translation above, because the cosine of
    // 90 degrees does not come out as an exact zero in floating point.
    EXPECT_NEAR(cylinder->square_terms[0], 1, 1e-12);
    EXPECT_NEAR(cylinder->square_terms[1], 0, 1e-12);
    EXPECT_NEAR(cylinder->square_terms[2], 1, 1e-12);
    ExpectCase(*cylinder, {"across the rotated cylinder", Vector3d(-5, 7, 0), kX, {{4, -kX}, {6, kX}}});

    // Under any transform, the transformed quadric at T(p) has the value the
    // original has at p.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // All ten coefficients are nonzero and the square terms have mixed signs, so an error in any
    // one entry of the matrix product shows up in the value of f.
    const Coefficients general = {Vector3d(1, -2, 0.5), Vector3d(0.3, -0.7, 1.1), Vector3d(-1, 2, 0.25), -3};
    for (int i = 0; i < 20; ++i)
    {
        Transform_Struct t = Rotation(180 * u(rng), 180 * u(rng), 180 * u(rng));
        // The first two factors lie between 0.5 and 2.5 and the third between -2.5 and -0.5. None
        // can be zero, which keeps the transform invertible, and the negative one adds a mirroring
        // to the rotation.
        const Transform_Struct s = Scaling(1.5 + u(rng), 1.5 + u(rng), -1.5 - u(rng));
        const Transform_Struct m = Translation(5 * u(rng), 5 * u(rng), 5 * u(rng));
        // Composing appends: the second transform takes effect after what the first already holds.
        // Here points are rotated, then scaled, then moved.
        qel::Compose_Transforms(&t, &s);
        qel::Compose_Transforms(&t, &m);
        QuadricPtr original = MakeQuadric(general);
        QuadricPtr transformed = MakeQuadric(general);
        transformed->Transform(&t);
        for (int j = 0; j < 10; ++j)
        {
            const Vector3d p(3 * u(rng), 3 * u(rng), 3 * u(rng));
            Vector3d world;
            // The point goes forward through the transform while the quadric is rewritten through
            // the inverse, so agreement between the two values checks both directions against each
            // other.
            qel::MTransPoint(world, p, &t);
            const double expected = Evaluate(*original, p);
            // The tolerance grows with the size of the value, as the rounding error of ten summed
            // products does. The added 1 keeps it usable where f is near zero.
            EXPECT_NEAR(Evaluate(*transformed, world), expected, 1e-9 * (1 + std::fabs(expected)));
        }
    }
}

// The matrix form is what transforms work on, so a coefficient put in the wrong cell would distort
// a quadric on its first transform. Ten distinct numbers make a swapped pair visible.
TEST_F(ShapeTest, QuadricMatrixFormRoundTrips)
{
    QuadricPtr q = MakeQuadric({Vector3d(1, 2, 3), Vector3d(4, 5, 6), Vector3d(7, 8, 9), 10});
    qel::MATRIX m;
    q->Quadric_To_Matrix(m);
    // Coefficients go whole into the upper triangle and zeros below it: the xy term 4 sits at
    // [0][1] and is not split into 2 and 2. The last column holds the linear terms and the
    // constant.
    const double expected[4][4] = {{1, 4, 5, 7}, {0, 2, 6, 8}, {0, 0, 3, 9}, {0, 0, 0, 10}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(m[i][j], expected[i][j]) << i << ", " << j;

    // A symmetric matrix of the same form gives the same quadric back.
    qel::MATRIX symmetric;
    // Spreads each off-diagonal coefficient evenly over its mirrored cells: 4 at [0][1] becomes 2
    // there and 2 at [1][0]. Matrix_To_Quadric therefore has to combine both cells to return 4.
    // The halves are exact in binary, so the comparisons can be exact too.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            symmetric[i][j] = i == j ? m[i][j] : 0.5 * (i < j ? m[i][j] : m[j][i]);
    Quadric back;
    back.Matrix_To_Quadric(symmetric);
    EXPECT_EQ(back.square_terms, q->square_terms);
    EXPECT_EQ(back.mixed_terms, q->mixed_terms);
    EXPECT_EQ(back.linear_terms, q->linear_terms);
    EXPECT_EQ(back.constant, q->constant);
}

// Inversion is expected to negate f: the surface and the depths stay, while the inside and the
// direction of the normal change over.
TEST_F(ShapeTest, QuadricInvertSwapsInsideAndNormal)
{
    const std::vector<Coefficients> shapes = {{Vector3d(1, 1, 1), kZero, kZero, -1},
                                              {Vector3d(1, 1, -1), kZero, kZero, -1},
                                              {Vector3d(1, 0, 1), Vector3d(0.5, 0, 0), Vector3d(0, 1, 0), 0}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (const Coefficients& c : shapes)
    {
        QuadricPtr plain = MakeQuadric(c);
        QuadricPtr inverted = MakeQuadric(c);
        qel::Invert_Object(inverted.get());
        EXPECT_EQ(inverted->Flags & qel::FLAG_INVERTED, qel::FLAG_INVERTED);
        for (int i = 0; i < 50; ++i)
        {
            const Vector3d p(u(rng), u(rng), u(rng));
            // On the surface f and -f are both zero, and zero counts as inside, so both quadrics
            // would answer true. The swap only holds away from it.
            if (Evaluate(*plain, p) == 0.0)
                continue;
            EXPECT_NE(plain->Inside(p.data(), Thread()), inverted->Inside(p.data(), Thread()));
        }
        const qel::Ray ray(Vector3d(-5, 0.25, 0.5), kX);
        const std::vector<qel::Intersection> a = HitsOf(*plain, ray);
        std::vector<qel::Intersection> b = HitsOf(*inverted, ray);
        // Has to stop the test on a mismatch, because the loop below indexes b with positions
        // taken from a.
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            EXPECT_NEAR(a[i].depth, b[i].depth, 1e-12);
            // Normal takes a pointer to a hit it may modify, and a is const, so it gets a copy.
            // The hits in b can be passed directly.
            qel::Intersection ha = a[i];
            double na[3], nb[3];
            plain->Normal(na, &ha, Thread());
            inverted->Normal(nb, &b[i], Thread());
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(na[k], -nb[k], 1e-12);
        }
        // A second inversion must undo the first completely: the flag is toggled, not just set,
        // and the coefficients are negated back to their original values.
        qel::Invert_Object(inverted.get());
        EXPECT_EQ(inverted->Flags & qel::FLAG_INVERTED, 0u);
        EXPECT_EQ(inverted->square_terms, plain->square_terms);
        EXPECT_EQ(inverted->constant, plain->constant);
    }
}

// Changing a copy must leave the source alone, including the clipping objects that hang off it.
TEST_F(ShapeTest, QuadricCopyIsIndependent)
{
    QuadricPtr q = MakeQuadric({Vector3d(1, 2, 3), Vector3d(0, 0, 0), Vector3d(1, 0, 0), -4});
    // Computed before the clip is attached, so that the box comes from the coefficients alone.
    // This sets analytic_box, which the copy is then expected to carry over.
    q->Compute_BBox();
    q->clippedBy.push_back(BoxClip(Vector3d(-1, -1, -1), Vector3d(1, 1, 1)));
    // Copy_Object returns the base type. The copy gets an owner of its own, separate from the
    // source's.
    QuadricPtr copy(static_cast<Quadric*>(qel::Copy_Object(q.get())));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->square_terms, q->square_terms);
    EXPECT_EQ(copy->linear_terms, q->linear_terms);
    EXPECT_EQ(copy->constant, q->constant);
    EXPECT_TRUE(copy->analytic_box);
    EXPECT_EQ(copy->objectTransform, nullptr);
    ASSERT_EQ(copy->clippedBy.size(), 1u);
    // The clipping objects are copied as well, not shared. The pointers must differ, or a
    // transform of one quadric's clip would move the other's.
    EXPECT_NE(copy->clippedBy[0], q->clippedBy[0]);
    copy->constant = 7;
    copy->square_terms[0] = 9;
    EXPECT_EQ(q->constant, -4.0);
    EXPECT_EQ(q->square_terms[0], 1.0);
}

// ---------------------------------------------------------------------------
// Analytic boxes.

// Whether the box holds low .. high (rounded outwards by at most a little)
// and is no larger than that by more than the rounding.
void ExpectBox(const qel::Bounding_Box_Struct& box, const Vector3d& low, const Vector3d& high)
{
    for (int k = 0; k < 3; ++k)
    {
        const double corner = box.corner[k];
        // Added in the box's own precision and only then widened. This is the upper edge that a
        // user of corner plus length gets, including the rounding of that sum.
        const double upper = static_cast<double>(box.corner[k] + box.lengths[k]);
        const double slack = 1e-6 * (1 + std::fabs(low[k]) + std::fabs(high[k]));
        // No tolerance in this direction: a box smaller than the shape by even one rounding step
        // could lose hits. An edge such as the square root of 5 must therefore be rounded
        // outwards. The two checks below then limit how much larger the box may be.
        EXPECT_LE(corner, low[k]) << "axis " << k;
        EXPECT_GE(upper, high[k]) << "axis " << k;
        EXPECT_NEAR(corner, low[k], slack) << "axis " << k;
        EXPECT_NEAR(upper, high[k], slack) << "axis " << k;
    }
}

struct BoxCase
{
    std::string name;
    Coefficients q;
    // Clipping objects given to the quadric before the box is computed.
    std::function<std::vector<qel::ObjectBase*>()> clips;
    // Empty optional: the unbounded box.
    std::optional<std::pair<Vector3d, Vector3d>> box;
    // Expected value of analytic_box. It is independent of the box itself: an unclipped cylinder
    // is true with an unbounded box, because the form is recognised but too long to be worth
    // bounding.
    bool analytic;
};

// Compares boxes with limits worked out by hand. The coefficients decide the form, the clipping
// objects limit it along its open axis, and the radius across that axis follows from the limit
// farther from the centre.
TEST_F(ShapeTest, QuadricAnalyticBoxesPerFamily)
{
    // Radii where the clip is farthest from the centre. At z = 2, x^2 + y^2 = z^2 + 1 gives r5,
    // and with the constant -4 it gives r8. Along x, clipped at -3, 9 + 1 gives r10.
    const double r5 = std::sqrt(5.0), r8 = std::sqrt(8.0), r10 = std::sqrt(10.0);
    auto none = [] { return std::vector<qel::ObjectBase*>{}; };
    // Clipping planes z <= 2 and z >= -1.
    auto zSlab = [] { return std::vector<qel::ObjectBase*>{PlaneClip(kZ, -2), PlaneClip(-kZ, -1)}; };
    // The inner lambda outlives the call that makes it, so it must hold low and high by value;
    // references to the parameters would dangle by the time the case runs.
    auto box = [](Vector3d low, Vector3d high)
    { return [low, high] { return std::vector<qel::ObjectBase*>{BoxClip(low, high)}; }; };
    auto pair = [](Vector3d low, Vector3d high) { return std::make_optional(std::make_pair(low, high)); };
    const Vector3d big(10, 10, 10);

    // Two entries traced: the sphere at (1, 2, -3) has the constant 1 + 4 + 9 - 4 = 10 and reaches
    // 2 to either side of its centre. The paraboloid (y - 1)^2 + z^2 = -x, cut at x = -100, has
    // radius 10 there, so y runs from -9 to 11 and z from -10 to 10.
    const std::vector<BoxCase> cases =
        {
            {"unit sphere",
             {Vector3d(1, 1, 1), kZero, kZero, -1},
             none,
             pair(-Vector3d(1, 1, 1), Vector3d(1, 1, 1)),
             true},
            {"sphere of radius 2 at (1, 2, -3)",
             {Vector3d(1, 1, 1), kZero, Vector3d(-2, -4, 6), 10},
             none,
             pair(Vector3d(-1, 0, -5), Vector3d(3, 4, -1)),
             true},
            {"ellipsoid",
             {Vector3d(0.25, 1, 1.0 / 9.0), kZero, kZero, -1},
             none,
             pair(Vector3d(-2, -1, -3), Vector3d(2, 1, 3)),
             true},
            {"cylinder along x: longer than 1e6",
             {Vector3d(0, 1, 1), kZero, kZero, -1},
             none,
             std::nullopt,
             true},
            {"cylinder along x in a box",
             {Vector3d(0, 1, 1), kZero, kZero, -1},
             box(Vector3d(2, -10, -10), Vector3d(3, 10, 10)),
             pair(Vector3d(2, -1, -1), Vector3d(3, 1, 1)),
             true},
            {"cylinder along y in a box",
             {Vector3d(1, 0, 1), kZero, kZero, -1},
             box(Vector3d(-5, -3, -5), Vector3d(5, 4, 5)),
             pair(Vector3d(-1, -3, -1), Vector3d(1, 4, 1)),
             true},
            {"cylinder along z between planes",
             {Vector3d(1, 1, 0), kZero, kZero, -1},
             zSlab,
             pair(Vector3d(-1, -1, -1), Vector3d(1, 1, 2)),
             true},
            {"cone along z between planes",
             {Vector3d(1, 1, -1), kZero, kZero, 0},
             zSlab,
             pair(Vector3d(-2, -2, -1), Vector3d(2, 2, 2)),
             true},
            {"cone along x in a box",
             {Vector3d(-1, 1, 1), kZero, kZero, 0},
             box(Vector3d(-3, -10, -10), Vector3d(1, 10, 10)),
             pair(Vector3d(-3, -3, -3), Vector3d(1, 3, 3)),
             true},
            {"cone along y in a box",
             {Vector3d(1, -1, 1), kZero, kZero, 0},
             box(Vector3d(-10, -1, -10), Vector3d(10, 2, 10)),
             pair(Vector3d(-2, -1, -2), Vector3d(2, 2, 2)),
             true},
            {"hyperboloid along z with constant -4: |g| is used, not 1",
             {Vector3d(1, 1, -1), kZero, kZero, -4},
             zSlab,
             pair(Vector3d(-r8, -r8, -1), Vector3d(r8, r8, 2)),
             true},
            {"hyperboloid along z with constant -1",
             {Vector3d(1, 1, -1), kZero, kZero, -1},
             zSlab,
             pair(Vector3d(-r5, -r5, -1), Vector3d(r5, r5, 2)),
             true},
            {"hyperboloid along x",
             {Vector3d(-1, 1, 1), kZero, kZero, -1},
             box(Vector3d(-3, -10, -10), Vector3d(1, 10, 10)),
             pair(Vector3d(-3, -r10, -r10), Vector3d(1, r10, r10)),
             true},
            {"hyperboloid along y",
             {Vector3d(1, -1, 1), kZero, kZero, -1},
             box(Vector3d(-10, 0, -10), Vector3d(10, 2, 10)),
             pair(Vector3d(-r5, 0, -r5), Vector3d(r5, 2, r5)),
             true},
            {"two-sheet hyperboloid: within its cone",
             {Vector3d(1, 1, -1), kZero, kZero, 1},
             zSlab,
             pair(Vector3d(-2, -2, -1), Vector3d(2, 2, 2)),
             true},
            {"paraboloid along x with its vertex at x = 3",
             {Vector3d(0, 1, 1), kZero, Vector3d(-1, 0, 0), 3},
             [] { return std::vector<qel::ObjectBase*>{PlaneClip(kX, -7)}; },
             pair(Vector3d(3, -2, -2), Vector3d(7, 2, 2)),
             true},
            {"paraboloid along x with its vertex at (3, 1, 0)",
             {Vector3d(0, 1, 1), kZero, Vector3d(-1, -2, 0), 4},
             [] { return std::vector<qel::ObjectBase*>{PlaneClip(kX, -7)}; },
             pair(Vector3d(3, -1, -2), Vector3d(7, 3, 2)),
             true},
            {"paraboloid opening to -x with its vertex at (0, 1, 0)",
             {Vector3d(0, 1, 1), kZero, Vector3d(1, -2, 0), 1},
             box(Vector3d(-100, -100, -100), Vector3d(0, 100, 100)),
             pair(Vector3d(-100, -9, -10), Vector3d(0, 11, 10)),
             true},
            {"paraboloid along z",
             {Vector3d(1, 1, 0), kZero, Vector3d(0, 0, -1), 0},
             [] { return std::vector<qel::ObjectBase*>{PlaneClip(kZ, -4)}; },
             pair(Vector3d(-2, -2, 0), Vector3d(2, 2, 4)),
             true},
            {"paraboloid along y opening downwards",
             {Vector3d(1, 0, 1), kZero, Vector3d(0, 1, 0), 0},
             [] { return std::vector<qel::ObjectBase*>{PlaneClip(-kY, -9)}; },
             pair(Vector3d(-3, -9, -3), Vector3d(3, 0, 3)),
             true},
            // Where the inside is the unbounded side of the surface, only the
            // limits bound it: a CSG intersection relies on the box holding the
            // inside.
            {"outside of the unit sphere in a box",
             {-Vector3d(1, 1, 1), kZero, kZero, 1},
             box(-Vector3d(5, 5, 5), Vector3d(5, 5, 5)),
             pair(-Vector3d(5, 5, 5), Vector3d(5, 5, 5)),
             true},
            {"outside of a cone along z in a box",
             {Vector3d(-1, -1, 1), kZero, kZero, 0},
             box(Vector3d(-5, -5, -1), Vector3d(5, 5, 2)),
             pair(Vector3d(-5, -5, -1), Vector3d(5, 5, 2)),
             true},
            {"outside of a one-sheet hyperboloid along x in a box",
             {Vector3d(1, -1, -1), kZero, kZero, 1},
             box(Vector3d(-3, -5, -5), Vector3d(1, 5, 5)),
             pair(Vector3d(-3, -5, -5), Vector3d(1, 5, 5)),
             true},
            {"mixed term 2e-10: only the clipping box",
             {Vector3d(1, 1, 1), Vector3d(2e-10, 0, 0), kZero, -1},
             box(-Vector3d(0.5, 0.5, 5), Vector3d(0.5, 0.5, 5)),
             pair(-Vector3d(0.5, 0.5, 5), Vector3d(0.5, 0.5, 5)),
             false},
            {"mixed term 1.9e-10 is ignored",
             {Vector3d(1, 1, 1), Vector3d(0, 1.9e-10, 0), kZero, -1},
             none,
             pair(-Vector3d(1, 1, 1), Vector3d(1, 1, 1)),
             true},
            {"rotated without clipping",
             {Vector3d(1, 1, 1), Vector3d(0, 0, 0.5), kZero, -1},
             none,
             std::nullopt,
             false},
            {"sphere of radius 6e5: longer than 1e6",
             {Vector3d(1, 1, 1), kZero, kZero, -3.6e11},
             none,
             std::nullopt,
             true},
            {"inverted clipping objects and discs are passed over",
             {Vector3d(1, 1, 1), kZero, kZero, -1},
             [] {
                 // An inverted box keeps what lies outside it, so its own extent must not shrink
                 // the result. Taking it as a plain limit would give 0 .. 0.5 instead of the whole
                 // sphere.
                 return std::vector<qel::ObjectBase*>{BoxClip(kZero, Vector3d(0.5, 0.5, 0.5), true),
                                                      new qel::Disc()};
             },
             pair(-Vector3d(1, 1, 1), Vector3d(1, 1, 1)),
             true},
            {"a clipping box beside the sphere leaves an empty box",
             {Vector3d(1, 1, 1), kZero, kZero, -1},
             box(Vector3d(10, -10, -10), Vector3d(12, 10, 10)),
             pair(Vector3d(10, -1, -1), Vector3d(10, 1, 1)),
             true},
        };

    for (const BoxCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QuadricPtr q = MakeQuadric(c.q);
        // Must come before Compute_BBox, which reads the list once to find its limits. Objects
        // added later would have no effect on the box.
        q->clippedBy = c.clips();
        q->Compute_BBox();
        EXPECT_EQ(q->analytic_box, c.analytic);
        if (c.box)
            ExpectBox(q->bbox, c.box->first, c.box->second);
        else
            EXPECT_TRUE(q->bbox.IsUnbounded());
        // Holds even when the limits contradict each other. For the clip beside the sphere the
        // lower x limit is 10 and the upper one 1; the box collapses to length 0 at x = 10 instead
        // of getting length -9.
        for (int k = 0; k < 3; ++k)
            EXPECT_GE(q->bbox.lengths[k], 0.0f);
    }
}

// Covers the forms of Compute_BBox with and without explicit limits, and the rule that a new box
// replaces the current one only if its volume is smaller.
TEST_F(ShapeTest, QuadricAnalyticBoxLimitsAndVolumeRule)
{
    // The unit sphere within the parser's limits is exactly -1 .. 1.
    QuadricPtr sphere = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -1});
    // Limits far wider than the shape, so the result must come from the sphere itself. -1 and 2
    // can be represented exactly, and rounding outwards must leave such values alone, hence the
    // exact comparison.
    double min[3] = {-2e10, -2e10, -2e10}, max[3] = {2e10, 2e10, 2e10};
    sphere->Compute_BBox(min, max);
    EXPECT_TRUE(sphere->analytic_box);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(sphere->bbox.corner[k], -1.0f);
        EXPECT_EQ(sphere->bbox.lengths[k], 2.0f);
    }

    // The virtual form uses the same limits: a sphere of radius 3 is not cut
    // to -1 .. 1.
    QuadricPtr large = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -9});
    large->Compute_BBox();
    ExpectBox(large->bbox, -Vector3d(3, 3, 3), Vector3d(3, 3, 3));

    // Limits from a CSG intersection's other children tighten the box.
    Vector3d lower(-0.5, -5, -5), upper(5, 0.25, 5);
    // This is the second computation on the same sphere. It is accepted because the volume falls
    // from 8 to 1.5 * 1.25 * 2 = 3.75.
    sphere->Compute_BBox(lower, upper);
    ExpectBox(sphere->bbox, Vector3d(-0.5, -1, -1), Vector3d(1, 0.25, 1));

    // A result that is not smaller than the current box is ignored.
    QuadricPtr small = MakeQuadric({Vector3d(1, 1, 1), kZero, kZero, -1});
    // The preset box has volume 0.125 against 8 for the sphere's own. The smaller one wins, and
    // analytic_box stays false because no analytic box was adopted.
    qel::Make_BBox(small->bbox, 0, 0, 0, 0.5, 0.5, 0.5);
    small->Compute_BBox();
    EXPECT_FALSE(small->analytic_box);
    EXPECT_EQ(small->bbox.corner[0], 0.0f);
    EXPECT_EQ(small->bbox.lengths[0], 0.5f);
}

// A plane bounds a box only if it is perpendicular to an axis, and then on one side of that axis.
// Each case gives the expected limits, with or without a transform on the plane.
TEST_F(ShapeTest, QuadricPlaneMinMax)
{
    struct PlaneCase
    {
        std::string name;
        Vector3d normal;
        double distance;
        // Applied with Transform when given.
        std::optional<Transform_Struct> transform;
        Vector3d low, high;
    };
    // The value that stands for no limit on a side. An oblique plane must leave it in place on all
    // six sides, since its half-space reaches arbitrarily far along x, y and z.
    const double L = 1e10;
    Transform_Struct scaledAndMoved = Scaling(1, 3, 1);
    const Transform_Struct up6 = Translation(0, 6, 0);
    // The move is applied after the scaling, so y < 0 stays at 0 when stretched by 3 and then ends
    // at 6. In the other order the limit would be 18.
    qel::Compose_Transforms(&scaledAndMoved, &up6);
    Transform_Struct turned = Rotation(0, 0, 90);
    const Transform_Struct right2 = Translation(2, 0, 0);
    // A quarter turn about z takes the normal from +y to -x, so y < 0 becomes x > 0, and the move
    // turns that into x > 2. The limit changes both its axis and its side.
    qel::Compose_Transforms(&turned, &right2);
    Transform_Struct tilted = Rotation(0, 0, 30);

    const std::vector<PlaneCase> cases = {
        {"x < 3", kX, -3, std::nullopt, Vector3d(-L, -L, -L), Vector3d(3, L, L)},
        {"x > -3", -kX, -3, std::nullopt, Vector3d(-3, -L, -L), Vector3d(L, L, L)},
        {"y < -2", kY, 2, std::nullopt, Vector3d(-L, -L, -L), Vector3d(L, -2, L)},
        {"z > 0", -kZ, 0, std::nullopt, Vector3d(-L, -L, 0), Vector3d(L, L, L)},
        {"a normal of length 2 is normalised", Vector3d(0, 2, 0), 4, std::nullopt, Vector3d(-L, -L, -L),
         Vector3d(L, -2, L)},
        {"oblique", Vector3d(1, 1, 0) / std::sqrt(2.0), 0, std::nullopt, Vector3d(-L, -L, -L),
         Vector3d(L, L, L)},
        {"y < 0 scaled by 3 along y and moved up 6", kY, 0, scaledAndMoved, Vector3d(-L, -L, -L),
         Vector3d(L, 6, L)},
        {"y < 0 turned about z and moved right 2", kY, 0, turned, Vector3d(2, -L, -L), Vector3d(L, L, L)},
        {"y < 0 tilted", kY, 0, tilted, Vector3d(-L, -L, -L), Vector3d(L, L, L)},
    };
    for (const PlaneCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Here the ObjectPtr owns the plane, as it is passed to Compute_Plane_Min_Max alone and
        // never attached to a quadric.
        qel_test::ObjectPtr<qel::Plane> plane(PlaneClip(c.normal, c.distance));
        if (c.transform)
            plane->Transform(&*c.transform);
        Vector3d low, high;
        Quadric::Compute_Plane_Min_Max(plane.get(), low, high);
        for (int k = 0; k < 3; ++k)
        {
            // At 1e10 adjacent doubles are about 2e-6 apart, so this tolerance demands the exact
            // value for an unlimited side and only allows rounding for the finite limits.
            EXPECT_NEAR(low[k], c.low[k], 1e-9) << "axis " << k;
            EXPECT_NEAR(high[k], c.high[k], 1e-9) << "axis " << k;
        }
        // Every point inside the plane lies in the box.
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> u(-20, 20);
        // Random points guard the property that matters to callers: a limit may be loose, but it
        // must not cut off part of the half-space. Points outside the plane say nothing about that
        // and are skipped.
        for (int i = 0; i < 200; ++i)
        {
            const Vector3d p(u(rng), u(rng), u(rng));
            if (!plane->Inside(p.data(), Thread()))
                continue;
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(p[k] >= low[k] - 1e-9 && p[k] <= high[k] + 1e-9) << "axis " << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Boxes hold the surface and the inside under random transformations.

struct SampledFamily
{
    std::string name;
    Coefficients q;
    // A surface point of the untransformed quadric for parameters in [0, 1].
    std::function<Vector3d(double, double)> surface;
};

// Pairs coefficients with a parametrisation of the same surface, so that points on it can be made
// without solving f = 0. The lambdas capture by value because tau and h are gone once this
// function returns.
std::vector<SampledFamily> SampledFamilies()
{
    const double tau = 2 * kPi;
    // Maps a parameter in [0, 1] to a position from -3 to 3 along the open axis, so unbounded
    // surfaces are sampled over a finite stretch on both sides of the origin.
    auto h = [](double s) { return 6 * s - 3; };
    return {
        {"sphere",
         {Vector3d(1, 1, 1), kZero, kZero, -2.25},
         [=](double s, double t)
         {
             // Latitude from -90 to 90 degrees. s = 0 and s = 1 give the poles, and s = 0.5 the
             // equator. The radius 1.5 matches the constant -2.25.
             const double phi = kPi * s - kPi / 2;
             return Vector3d(1.5 * std::cos(phi) * std::cos(tau * t), 1.5 * std::cos(phi) * std::sin(tau * t),
                             1.5 * std::sin(phi));
         }},
        {"ellipsoid",
         {Vector3d(1, 0.25, 4), kZero, kZero, -1},
         [=](double s, double t)
         {
             // Scaling the unit sphere by 1, 2 and 0.5 satisfies x^2 + 0.25 y^2 + 4 z^2 = 1: a
             // square term k corresponds to a semi-axis of 1 / sqrt(k).
             const double phi = kPi * s - kPi / 2;
             return Vector3d(std::cos(phi) * std::cos(tau * t), 2 * std::cos(phi) * std::sin(tau * t),
                             0.5 * std::sin(phi));
         }},
        {"cylinder x",
         {Vector3d(0, 1, 1), kZero, kZero, -1},
         [=](double s, double t) { return Vector3d(h(s), std::cos(tau * t), std::sin(tau * t)); }},
        {"cylinder y",
         {Vector3d(1, 0, 1), kZero, kZero, -1},
         [=](double s, double t) { return Vector3d(std::cos(tau * t), h(s), std::sin(tau * t)); }},
        {"elliptic cylinder z",
         {Vector3d(4, 1, 0), kZero, kZero, -4},
         [=](double s, double t) { return Vector3d(std::cos(tau * t), 2 * std::sin(tau * t), h(s)); }},
        {"cone x",
         {Vector3d(-1, 1, 1), kZero, kZero, 0},
         [=](double s, double t) {
             // The radius of a cone equals the distance from its apex along the axis. The absolute
             // value keeps it non-negative for the half with h(s) < 0.
             return Vector3d(h(s), std::fabs(h(s)) * std::cos(tau * t), std::fabs(h(s)) * std::sin(tau * t));
         }},
        {"cone y",
         {Vector3d(1, -1, 1), kZero, kZero, 0},
         [=](double s, double t) {
             return Vector3d(std::fabs(h(s)) * std::cos(tau * t), h(s), std::fabs(h(s)) * std::sin(tau * t));
         }},
        {"cone z",
         {Vector3d(1, 1, -1), kZero, kZero, 0},
         [=](double s, double t) {
             return Vector3d(std::fabs(h(s)) * std::cos(tau * t), std::fabs(h(s)) * std::sin(tau * t), h(s));
         }},
        {"paraboloid x",
         {Vector3d(0, 1, 1), kZero, Vector3d(-1, 0, 0), 0},
         [=](double s, double t)
         {
             // The radius goes from 0 to 2, so the position along the axis, its square, goes from
             // 0 at the vertex to 4.
             const double r = 2 * s;
             return Vector3d(r * r, r * std::cos(tau * t), r * std::sin(tau * t));
         }},
        {"paraboloid y",
         {Vector3d(1, 0, 1), kZero, Vector3d(0, -1, 0), 0},
         [=](double s, double t)
         {
             const double r = 2 * s;
             return Vector3d(r * std::cos(tau * t), r * r, r * std::sin(tau * t));
         }},
        {"paraboloid -z",
         {Vector3d(1, 1, 0), kZero, Vector3d(0, 0, 1), 0},
         [=](double s, double t)
         {
             const double r = 2 * s;
             return Vector3d(r * std::cos(tau * t), r * std::sin(tau * t), -r * r);
         }},
        {"one-sheet hyperboloid x",
         {Vector3d(-1, 1, 1), kZero, kZero, -1},
         [=](double s, double t)
         {
             const double r = std::sqrt(1 + h(s) * h(s));
             return Vector3d(h(s), r * std::cos(tau * t), r * std::sin(tau * t));
         }},
        {"one-sheet hyperboloid y",
         {Vector3d(1, -1, 1), kZero, kZero, -1},
         [=](double s, double t)
         {
             const double r = std::sqrt(1 + h(s) * h(s));
             return Vector3d(r * std::cos(tau * t), h(s), r * std::sin(tau * t));
         }},
        {"one-sheet hyperboloid z, constant -4",
         {Vector3d(1, 1, -1), kZero, kZero, -4},
         [=](double s, double t)
         {
             // From x^2 + y^2 = z^2 + 4. The waist has radius 2 instead of 1, so a box that
             // assumed a constant of -1 would be too small here.
             const double r = std::sqrt(4 + h(s) * h(s));
             return Vector3d(r * std::cos(tau * t), r * std::sin(tau * t), h(s));
         }},
        {"two-sheet hyperboloid z",
         {Vector3d(1, 1, -1), kZero, kZero, 1},
         [=](double s, double t)
         {
             // One parameter runs over both sheets: s = 0 is the rim of the lower one with r = 2,
             // s = 0.5 is the upper vertex at z = 1, and s = 1 is the upper rim. The sign chosen
             // below picks the sheet.
             const double r = 2 * std::fabs(2 * s - 1);
             return Vector3d(r * std::cos(tau * t), r * std::sin(tau * t),
                             (s < 0.5 ? -1 : 1) * std::sqrt(1 + r * r));
         }},
        {"two-sheet hyperboloid x",
         {Vector3d(-1, 1, 1), kZero, kZero, 1},
         [=](double s, double t)
         {
             const double r = 2 * std::fabs(2 * s - 1);
             return Vector3d((s < 0.5 ? -1 : 1) * std::sqrt(1 + r * r), r * std::cos(tau * t),
                             r * std::sin(tau * t));
         }},
        {"plane y", {kZero, kZero, kY, 0}, [=](double s, double t) { return Vector3d(h(s), 0, h(t)); }},
        {"plane x + z = 1",
         {kZero, kZero, Vector3d(1, 0, 1), -1},
         [=](double s, double t) { return Vector3d(h(s), h(t), 1 - h(s)); }},
    };
}

// Leaves the surface where it is but swaps inside and outside. A negated sphere is inside
// everywhere beyond its surface, so its box may be bounded by the clipping limits only.
Coefficients Negated(const Coefficients& c)
{
    return {-c.square, -c.mixed, -c.linear, -c.constant};
}

// A transformation that keeps the axes' directions (scales, quarter turns,
// a translation) or a general one.
Transform_Struct RandomTransform(std::mt19937& rng, bool axisAligned, const Vector3d& offset = kZero)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The size lies between 0.5 and 2, with a negative sign in about 30 percent of the draws. Zero
    // is excluded, as it would flatten the shape and leave the transform without an inverse.
    auto factor = [&] { return (u(rng) < 0.3 ? -1 : 1) * (0.5 + 1.5 * u(rng)); };
    Transform_Struct t, r, m;
    qel::Compute_Scaling_Transform(&t, Vector3d(factor(), factor(), factor()));
    // Truncation yields 0, 1, 2 or 3, so the angles are 0, 90, 180 or 270 degrees and an axis is
    // mapped onto an axis. The general branch uses arbitrary angles, which bring in mixed terms.
    if (axisAligned)
        qel::Compute_Rotation_Transform(
            &r, Vector3d(90 * int(4 * u(rng)), 90 * int(4 * u(rng)), 90 * int(4 * u(rng))));
    else
        qel::Compute_Rotation_Transform(&r, Vector3d(360 * u(rng), 360 * u(rng), 360 * u(rng)));
    qel::Compute_Translation_Transform(&m,
                                       offset + Vector3d(10 * u(rng) - 5, 10 * u(rng) - 5, 10 * u(rng) - 5));
    // Scaling comes first, then rotation, then the move. Scaling unequally after a general
    // rotation would shear the shape, and moving before the others would have them displace the
    // offset.
    qel::Compose_Transforms(&t, &r);
    qel::Compose_Transforms(&t, &m);
    return t;
}

// Whether p lies in the box; slack is relative to the coordinates.
bool InBox(const qel::Bounding_Box_Struct& box, const Vector3d& p, double slack)
{
    for (int k = 0; k < 3; ++k)
    {
        const double low = box.corner[k];
        const double high = static_cast<double>(box.corner[k] + box.lengths[k]);
        // Scaled by the size of the coordinate because rounding error in the box grows with it;
        // the 1 keeps some room near zero.
        const double room = slack * (1 + std::fabs(p[k]));
        if (p[k] < low - room || p[k] > high + room)
            return false;
    }
    return true;
}

// Compares exactly on purpose. The caller wants to know whether Compute_BBox replaced the box at
// all, not whether two boxes are close.
bool SameBox(const qel::Bounding_Box_Struct& a, const qel::Bounding_Box_Struct& b)
{
    for (int k = 0; k < 3; ++k)
        if (a.corner[k] != b.corner[k] || a.lengths[k] != b.lengths[k])
            return false;
    return true;
}

// A property test over the sampled families: no surface point, and no inside point within the
// clip, may fall outside the box. It is run after a transform has carried the box, and again after
// clipping has let it be recomputed.
TEST_F(ShapeTest, QuadricBoxesHoldSurfaceAndInsideUnderRandomTransforms)
{
    std::mt19937 rng(20240601);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The box carried through a transform is rounded to nearest; the analytic
    // box is rounded outwards and may only miss by double rounding.
    const double carriedSlack = 1e-6, analyticSlack = 1e-12;
    int failures = 0;
    // Counts all misses but prints only the first five, since one wrong box can miss hundreds of
    // points. The check of the total at the end reports how many there were.
    auto report = [&](const std::string& what, const Vector3d& p, const qel::Bounding_Box_Struct& box)
    {
        if (++failures <= 5)
            ADD_FAILURE() << what << ": (" << p[0] << ", " << p[1] << ", " << p[2] << ") outside corner ("
                          << box.corner[0] << ", " << box.corner[1] << ", " << box.corner[2] << ") lengths ("
                          << box.lengths[0] << ", " << box.lengths[1] << ", " << box.lengths[2] << ")";
    };

    for (const SampledFamily& family : SampledFamilies())
        for (bool negated : {false, true})
            for (bool axisAligned : {true, false})
                for (int trial = 0; trial < 8; ++trial)
                {
                    const std::string name = family.name + (negated ? " (negated)" : "") +
                                             (axisAligned ? ", axis-aligned" : ", general") + " #" +
                                             std::to_string(trial);
                    QuadricPtr q = MakeQuadric(negated ? Negated(family.q) : family.q);
                    // The box is computed before the transform, so that the checks that follow see
                    // a finite box carried along where the family has one.
                    q->Compute_BBox();
                    const Transform_Struct t = RandomTransform(rng, axisAligned);
                    qel::Transform_Object(q.get(), &t);

                    // Surface points: a grid that takes in the extremes, and
                    // random ones.
                    std::vector<Vector3d> surface;
                    // The steps of 1/8 hit s = 0, 0.5 and 1, where poles, vertices and end rims
                    // lie, and the angles of 0, 90, 180 and 270 degrees, where a round shape
                    // touches its box. Random points alone would seldom land there.
                    for (int i = 0; i <= 8; ++i)
                        for (int j = 0; j <= 8; ++j)
                            surface.push_back(family.surface(i / 8.0, j / 8.0));
                    for (int i = 0; i < 100; ++i)
                        surface.push_back(family.surface(u(rng), u(rng)));
                    // Transforms the points in place, with the same vector as source and result,
                    // so that they lie on the transformed quadric.
                    for (Vector3d& p : surface)
                        qel::MTransPoint(p, p, &t);

                    for (const Vector3d& p : surface)
                        if (!InBox(q->bbox, p, carriedSlack))
                            report(name + ", transformed", p, q->bbox);

                    // Clipped by a box around part of the surface and an
                    // axis-perpendicular plane through it (a plane y < 0
                    // carried by quarter turns), then bounded again as the
                    // parser does.
                    const Vector3d centre = surface[std::size_t(u(rng) * double(surface.size() - 1))];
                    Vector3d low, high;
                    for (int k = 0; k < 3; ++k)
                    {
                        // Snaps to the quarter grid and then goes out by 0.25 to 3. For a centre
                        // of 1.3 the base is 1.25, so low is at most 1 and high at least 1.5: the
                        // centre is strictly inside, and the limits tend to be exact binary
                        // fractions.
                        low[k] = std::floor(4 * centre[k]) / 4 - 0.25 * (1 + int(12 * u(rng)));
                        high[k] = std::floor(4 * centre[k]) / 4 + 0.25 * (1 + int(12 * u(rng)));
                    }
                    qel::Plane* plane = new qel::Plane();
                    // An axis-aligned transform keeps the plane perpendicular to an axis, so it
                    // can supply a limit. The offset puts it within 5 of the clip's centre, near
                    // enough to cut the clip box in some trials.
                    const Transform_Struct planeTransform = RandomTransform(rng, true, centre);
                    plane->Transform(&planeTransform);
                    q->clippedBy.push_back(BoxClip(low, high));
                    q->clippedBy.push_back(plane);
                    const qel::Bounding_Box_Struct before = q->bbox;
                    q->Compute_BBox();
                    // If the volume rule kept the old box, it still carries the rounding from the
                    // transform and gets the wider allowance. A replaced box was rounded outwards
                    // and is held to the strict one.
                    const double slack = SameBox(before, q->bbox) ? carriedSlack : analyticSlack;

                    auto visible = [&](const Vector3d& p)
                    { return qel::Point_In_Clip(p.data(), q->clippedBy, Thread()); };
                    for (const Vector3d& p : surface)
                        if (visible(p) && !InBox(q->bbox, p, slack))
                            report(name + ", clipped", p, q->bbox);
                    // The inside within the clip, as a CSG intersection sees it.
                    for (int i = 0; i < 300; ++i)
                    {
                        // Points are drawn uniformly from the clip box. They can still be cut off
                        // by the plane, which is why visible is asked again below.
                        Vector3d p;
                        for (int k = 0; k < 3; ++k)
                            p[k] = low[k] + (high[k] - low[k]) * u(rng);
                        // A CSG intersection relies on the box for interior points too, not only
                        // for the surface. This matters most for the negated families, whose
                        // inside can fill the clip far from any surface.
                        if (visible(p) && q->Inside(p.data(), Thread()) && !InBox(q->bbox, p, slack))
                            report(name + ", inside", p, q->bbox);
                    }
                }
    EXPECT_EQ(failures, 0);
}

// Asks only for well-formed results, not for particular ones: whatever the coefficients, a box
// must have no NaN in it and no negative length.
TEST_F(ShapeTest, QuadricExtremeCoefficientsStayDefined)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    // Each entry upsets a different step. With a linear term of 2.1e-10 and the constant 1e300,
    // for instance, the quotient that places the vertex is about 4.8e309, beyond the largest
    // double. Others start with NaN or infinity, which spreads through sums and makes comparisons
    // false.
    const std::vector<Coefficients> shapes = {
        {Vector3d(1, 1, 1), kZero, kZero, -1e300},
        {Vector3d(1e300, 1e300, 1e300), kZero, kZero, -1},
        {Vector3d(0, 1, 1), kZero, Vector3d(2.1e-10, 0, 0), 1e300},
        {Vector3d(nan, 1, 1), kZero, kZero, -1},
        {Vector3d(1, 1, 1), kZero, kZero, -inf},
        {Vector3d(1, 1, 1), Vector3d(nan, 0, 0), kZero, -1},
        {Vector3d(1, -1, -1), kZero, Vector3d(inf, 0, 0), 1},
    };
    for (const Coefficients& c : shapes)
    {
        QuadricPtr q = MakeQuadric(c);
        // Adds a plane whose normal is NaN, so the limits taken from clipping objects are put
        // under the same strain as the coefficients.
        q->clippedBy.push_back(PlaneClip(Vector3d(nan, 0, 0), 0));
        q->Compute_BBox();
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_FALSE(std::isnan(q->bbox.corner[k]));
            EXPECT_FALSE(std::isnan(q->bbox.lengths[k]));
            EXPECT_GE(q->bbox.lengths[k], 0.0f);
        }
        // Whatever they answer, the ray and inside tests run through.
        HitsOf(*q, qel::Ray(Vector3d(-5, 0.5, 0), kX));
        // The result is dropped because no answer is defined for such input; the call only has to
        // return.
        q->Inside(kZero.data(), Thread());
    }
}

} // namespace
