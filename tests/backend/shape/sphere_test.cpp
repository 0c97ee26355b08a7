/*
 * Checks spheres by tracing hand-worked rays and comparing depths, normals, surface coordinates,
 * inside results and statistics counters with known values. A sphere here has two forms: a plain
 * one, whose centre and radius are moved and scaled directly, and an ellipsoid, which keeps both
 * in object space and carries a transform. Much of the code checks which form an operation yields
 * and that either form gives depths along the world ray. The fixture's helpers trace the rays,
 * while one test calls the static intersection directly. Counters accumulate, so they are compared
 * as differences.
 */
#include "backend/shape/sphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Sphere;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::InBox;
using qel_test::ShapeTest;

const double kRoot2 = std::sqrt(2.0);
const double kPi = 3.141592653589793;

typedef qel_test::ObjectPtr<Sphere> SpherePtr;

// A sphere as the parser leaves it: centre and radius set, then its box.
SpherePtr MakeSphere(const Vector3d& center = Vector3d(0, 0, 0), double radius = 1.0)
{
    SpherePtr s(new Sphere());
    s->center = center;
    s->radius = radius;
    // The box is derived from the centre and radius, so it has to be computed after both are set;
    // the transform tests read it back.
    s->Compute_BBox();
    return s;
}

// The static routine works on a bare centre and radius and applies no minimum depth. A negative
// near parameter is still reported when the far one is positive, which callers starting inside the
// sphere must expect. A tangent ray counts as a miss.
TEST(SphereStatic, IntersectReportsBothParametersWhateverTheirSigns)
{
    struct Case
    {
        const char* name;
        Vector3d origin, direction;
        bool hit;
        double d1, d2;
    };
    const double center[3] = {3, 0, 0};
    // Inside at x = 3.5 with the centre at 3, the centre lies at -0.5 along the ray and the half
    // chord is 1, giving -1.5 and 0.5. Leaving from the surface at x = 4 the parameters would be
    // -2 and 0, and with neither positive the result is a miss.
    const Case cases[] = {
        {"ahead", Vector3d(0, 0, 0), Vector3d(1, 0, 0), true, 2, 4},
        {"from the centre", Vector3d(3, 0, 0), Vector3d(0, 1, 0), true, -1, 1},
        {"from inside, centre behind", Vector3d(3.5, 0, 0), Vector3d(1, 0, 0), true, -1.5, 0.5},
        {"outside, centre behind", Vector3d(5, 0, 0), Vector3d(1, 0, 0), false, 0, 0},
        {"on the surface, leaving", Vector3d(4, 0, 0), Vector3d(1, 0, 0), false, 0, 0},
        {"tangent", Vector3d(0, 1, 0), Vector3d(1, 0, 0), false, 0, 0},
        {"passing by", Vector3d(0, 1.5, 0), Vector3d(1, 0, 0), false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The starting values match no expected parameter, so a hit that leaves an output
        // unwritten fails the comparison below.
        double d1 = -99, d2 = -99;
        ASSERT_EQ(Sphere::Intersect(qel::Ray(c.origin, c.direction), center, 1.0, &d1, &d2), c.hit);
        if (c.hit)
        {
            EXPECT_NEAR(d1, c.d1, 1e-12);
            EXPECT_NEAR(d2, c.d2, 1e-12);
        }
    }
}

TEST_F(ShapeTest, SphereRays)
{
    SpherePtr s = MakeSphere();
    // Going round the equator, u is 0 at +x, 1/4 at +z, 1/2 at -x and 3/4 at -z. v runs from 0 at
    // the bottom pole to 1 at the top one, and u is expected to be 0 at both poles.
    const Vector2d plusX(0, 0.5), minusX(0.5, 0.5);
    // For the off-centre chord at height 0.6, the half chord is sqrt(1 - 0.36) = 0.8, so the
    // depths are 5 - 0.8 and 5 + 0.8. A ray starting on the surface has its first root at depth 0,
    // which is dropped, leaving only the exit at 2.
    ExpectCases(
        *s,
        {
            {"through the centre along +x",
             Vector3d(-5, 0, 0),
             Vector3d(1, 0, 0),
             {{4, Vector3d(-1, 0, 0), minusX}, {6, Vector3d(1, 0, 0), plusX}}},
            {"down through both poles",
             Vector3d(0, 5, 0),
             Vector3d(0, -1, 0),
             {{4, Vector3d(0, 1, 0), Vector2d(0, 1)}, {6, Vector3d(0, -1, 0), Vector2d(0, 0)}}},
            {"along +z: u is 3/4 at -z and 1/4 at +z",
             Vector3d(0, 0, -5),
             Vector3d(0, 0, 1),
             {{4, Vector3d(0, 0, -1), Vector2d(0.75, 0.5)}, {6, Vector3d(0, 0, 1), Vector2d(0.25, 0.5)}}},
            {"off-centre chord",
             Vector3d(-5, 0.6, 0),
             Vector3d(1, 0, 0),
             {{4.2, Vector3d(-0.8, 0.6, 0)}, {5.8, Vector3d(0.8, 0.6, 0)}}},
            {"from inside only the far hit", Vector3d(0, 0, 0), Vector3d(1, 0, 0), {{1, Vector3d(1, 0, 0)}}},
            {"from the surface inwards only the far hit",
             Vector3d(-1, 0, 0),
             Vector3d(1, 0, 0),
             {{2, Vector3d(1, 0, 0)}}},
            {"outside pointing away", Vector3d(5, 0, 0), Vector3d(1, 0, 0), {}},
            {"tangent", Vector3d(-5, 1, 0), Vector3d(1, 0, 0), {}},
            {"passing by", Vector3d(-5, 1.01, 0), Vector3d(1, 0, 0), {}},
        });
}

// The last two numbers of a case are the hits reported and the successes added to the counter. A
// success is counted once per ray that meets the sphere, not once per hit, and before hits beyond
// the depth limit are dropped.
TEST_F(ShapeTest, SphereCountsSuccessBeforeDepthFilter)
{
    struct Case
    {
        Vector3d center;
        qel_test::CountCase ray;
    };
    // Rays along +x, unit sphere at the given centre.
    const Vector3d kPlusX(1, 0, 0);
    // With the centre at 1e7 the roots are 1e7 - 1 and 1e7 + 1, on either side of the limit, so
    // one hit survives. With the centre at 2e7 both are dropped, yet the success is still counted:
    // 0 hits, 1 success.
    const Case cases[] = {
        {Vector3d(0, 0, 0), {"two hits", Vector3d(-5, 0, 0), kPlusX, 2, 1}},
        {Vector3d(0, 0, 0), {"from inside", Vector3d(0, 0, 0), kPlusX, 1, 1}},
        {Vector3d(0, 0, 0), {"pointing away", Vector3d(5, 0, 0), kPlusX, 0, 0}},
        {Vector3d(0, 0, 0), {"tangent", Vector3d(-5, 1, 0), kPlusX, 0, 0}},
        {Vector3d(1e7, 0, 0), {"near hit within 1e7, far one beyond", Vector3d(0, 0, 0), kPlusX, 1, 1}},
        {Vector3d(2e7, 0, 0), {"both beyond 1e7", Vector3d(0, 0, 0), kPlusX, 0, 1}},
    };
    for (const Case& c : cases)
        ExpectCount(*MakeSphere(c.center), qel::Sphere_Tests, qel::Sphere_Tests_Succeeded, c.ray);

    // The count above does not tell which of the two hits was kept; the depth here shows it is the
    // near one.
    SpherePtr far = MakeSphere(Vector3d(1e7, 0, 0));
    ExpectCase(*far, {"the near hit at 1e7 - 1", Vector3d(0, 0, 0), Vector3d(1, 0, 0), {{1e7 - 1}}});
}

TEST_F(ShapeTest, SphereInside)
{
    // Along x this sphere spans -1 to 3, so -1.5 is outside and 3 lies exactly on the surface.
    SpherePtr s = MakeSphere(Vector3d(1, 0, 0), 2.0);
    ExpectInside(*s, {
                         {"centre", Vector3d(1, 0, 0), true},
                         {"just inside", Vector3d(2.999, 0, 0), true},
                         {"on the surface", Vector3d(3, 0, 0), false},
                         {"outside", Vector3d(-1.5, 0, 0), false},
                     });
    // Inversion swaps the two sides but not the surface itself: a point at exactly the radius is
    // reported as not inside both before and after.
    qel::Invert_Object(s.get());
    ExpectInside(*s, {
                         {"inverse: centre", Vector3d(1, 0, 0), false},
                         {"inverse: on the surface", Vector3d(3, 0, 0), false},
                         {"inverse: outside", Vector3d(-1.5, 0, 0), true},
                     });
    // Inversion changes neither the hits nor the normals.
    ExpectCase(*s, {"inverse ray",
                    Vector3d(-5, 0, 0),
                    Vector3d(1, 0, 0),
                    {{4, Vector3d(-1, 0, 0)}, {8, Vector3d(1, 0, 0)}}});
}

// A uniform scale multiplies the centre by the factor and the radius by its absolute value, so no
// transform is needed. With -2 the centre (1, 0, 0) goes to (-2, 0, 0) while the radius stays
// positive at 2, and the box then starts at -2 - 2 = -4.
TEST_F(ShapeTest, SphereUniformScaleKeepsAPlainSphere)
{
    struct Case
    {
        const char* name;
        double factor;
        Vector3d center;
    };
    const Case cases[] = {{"by 2", 2.0, Vector3d(2, 0, 0)}, {"by -2", -2.0, Vector3d(-2, 0, 0)}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpherePtr s = MakeSphere(Vector3d(1, 0, 0));
        ScaleBy(s.get(), c.factor, c.factor, c.factor);
        EXPECT_FALSE(s->isEllipsoid);
        EXPECT_EQ(s->objectTransform, nullptr);
        EXPECT_EQ(s->center, c.center);
        EXPECT_EQ(s->radius, 2.0);
        EXPECT_FLOAT_EQ(s->bbox.corner[0], static_cast<float>(c.center[0] - 2));
        EXPECT_FLOAT_EQ(s->bbox.lengths[1], 4.0f);
    }
}

TEST_F(ShapeTest, SphereTranslateAndRotateMoveTheCentre)
{
    SpherePtr s = MakeSphere(Vector3d(1, 0, 0));
    // A quarter turn about z takes (1, 0, 0) to (0, 1, 0). The comparison has a tolerance because
    // the cosine of 90 degrees does not come out as exactly 0 in floating point.
    RotateBy(s.get(), 0, 0, 90);
    EXPECT_FALSE(s->isEllipsoid);
    EXPECT_NEAR(s->center[0], 0, 1e-12);
    EXPECT_NEAR(s->center[1], 1, 1e-12);
    TranslateBy(s.get(), 0, 0, 3);
    EXPECT_FALSE(s->isEllipsoid);
    EXPECT_EQ(s->objectTransform, nullptr);
    EXPECT_NEAR(s->center[2], 3, 1e-12);
    EXPECT_NEAR(s->bbox.corner[2], 2.0f, 1e-6);
    // The centre is now (0, 1, 3), so a ray from z = -5 meets the sphere at z = 2 and z = 4,
    // depths 7 and 9.
    ExpectCase(
        *s,
        {"moved", Vector3d(0, 1, -5), Vector3d(0, 0, 1), {{7, Vector3d(0, 0, -1)}, {9, Vector3d(0, 0, 1)}}});
}

TEST_F(ShapeTest, SphereEllipsoidRays)
{
    SpherePtr s = MakeSphere();
    ScaleBy(s.get(), 2, 1, 1);
    // An unequal scale cannot be expressed by a centre and one radius, so the sphere has to switch
    // to the transformed form. The checks below make sense only in that form, hence the assertions
    // that end the test.
    ASSERT_TRUE(s->isEllipsoid);
    ASSERT_NE(s->objectTransform, nullptr);
    // Centre and radius stay in object space.
    EXPECT_EQ(s->radius, 1.0);

    // At world x = sqrt(2) the object-space x is sqrt(2)/2, so y there is sqrt(1 - 1/2) = h and
    // the depths are 10 - h and 10 + h. The normal is along (x/4, y), that is (sqrt(2)/4, h) at
    // the far hit, which is proportional to (1, 2).
    const double h = 1.0 / kRoot2;
    ExpectCases(
        *s, {
                {"along the long axis, world depths",
                 Vector3d(-10, 0, 0),
                 Vector3d(1, 0, 0),
                 {{8, Vector3d(-1, 0, 0), Vector2d(0.5, 0.5)}, {12, Vector3d(1, 0, 0), Vector2d(0, 0.5)}}},
                {"non-unit direction: parameters of the world ray",
                 Vector3d(-10, 0, 0),
                 Vector3d(2, 0, 0),
                 {{4, Vector3d(-1, 0, 0)}, {6, Vector3d(1, 0, 0)}}},
                {"along a short axis",
                 Vector3d(0, -10, 0),
                 Vector3d(0, 1, 0),
                 {{9, Vector3d(0, -1, 0)}, {11, Vector3d(0, 1, 0)}}},
                {"slanted surface normal",
                 Vector3d(kRoot2, -10, 0),
                 Vector3d(0, 1, 0),
                 {{10 - h, Vector3d(1, -2, 0)}, {10 + h, Vector3d(1, 2, 0)}}},
                {"from inside", Vector3d(0, 0, 0), Vector3d(-1, 0, 0), {{2, Vector3d(-1, 0, 0)}}},
                {"passing by", Vector3d(-10, 1.01, 0), Vector3d(1, 0, 0), {}},
            });
    ExpectInside(*s, {
                         {"within the long axis", Vector3d(1.9, 0, 0), true},
                         {"outside the short axis", Vector3d(0, 1.1, 0), false},
                         {"on the surface", Vector3d(2, 0, 0), false},
                     });

    // A later uniform scale is composed into the transform.
    ScaleBy(s.get(), 3, 3, 3);
    // The radius and centre must stay as they were, since scaling them as well as the transform
    // would apply the factor twice. The long half-axis becomes 2 * 3 = 6, so a ray from x = -20
    // hits at 14 and 26.
    EXPECT_EQ(s->radius, 1.0);
    EXPECT_EQ(s->center, Vector3d(0, 0, 0));
    ExpectCase(*s, {"after a uniform scale", Vector3d(-20, 0, 0), Vector3d(1, 0, 0), {{14}, {26}}});
}

TEST_F(ShapeTest, SphereEllipsoidDepthLimitsApplyInObjectSpace)
{
    // Stretched four times along x and moved 3e7 away: the world depth is
    // beyond 1e7, the object-space parameter is not.
    SpherePtr s = MakeSphere();
    // The stretch comes first so that it does not multiply the offset. In object space the
    // distance to the centre is 3e7 / 4 = 7.5e6, below 1e7, and both hits are kept; a limit
    // applied to world depths would drop them.
    ScaleBy(s.get(), 4, 1, 1);
    TranslateBy(s.get(), 3e7, 0, 0);
    ExpectCase(*s, {"far ellipsoid", Vector3d(0, 0, 0), Vector3d(1, 0, 0), {{3e7 - 4}, {3e7 + 4}}}, 1e-6);
}

TEST_F(ShapeTest, SphereGeneralTransformMakesAnEllipsoid)
{
    SpherePtr s = MakeSphere();
    qel::Transform_Struct t = Translation(0, 0, 5);
    // Even a pure translation makes an ellipsoid when it arrives as a general transform, whereas
    // TranslateBy on a plain sphere only moves the centre.
    qel::Transform_Object(s.get(), &t);
    EXPECT_TRUE(s->isEllipsoid);
    ASSERT_NE(s->objectTransform, nullptr);
    EXPECT_EQ(s->center, Vector3d(0, 0, 0));
    // Translating a sphere that has a transform composes into it.
    TranslateBy(s.get(), 0, 2, 0);
    EXPECT_EQ(s->center, Vector3d(0, 0, 0));
    // Both moves must be in effect: the object's centre is at (0, 2, 5) in world space, so this
    // ray along z at height 2 hits at 4 and 6.
    ExpectCase(
        *s,
        {"moved", Vector3d(0, 2, 0), Vector3d(0, 0, 1), {{4, Vector3d(0, 0, -1)}, {6, Vector3d(0, 0, 1)}}});
}

TEST_F(ShapeTest, SphereSurfaceCoordinatesFollowTheObject)
{
    {
        // Translated: the mapping is taken about the moved centre.
        SpherePtr s = MakeSphere();
        TranslateBy(s.get(), 5, 0, 0);
        ExpectCase(*s, {"translated +x pole",
                        Vector3d(10, 0, 0),
                        Vector3d(-1, 0, 0),
                        {{4, std::nullopt, Vector2d(0, 0.5)}, {6}}});
    }
    {
        // Rotated by 90 degrees about y: the original +z point now faces +x
        // and keeps its coordinates.
        SpherePtr s = MakeSphere();
        RotateBy(s.get(), 0, 90, 0);
        ExpectCase(*s, {"rotated +z point",
                        Vector3d(5, 0, 0),
                        Vector3d(-1, 0, 0),
                        {{4, Vector3d(1, 0, 0), Vector2d(0.25, 0.5)}, {6}}});
    }
    {
        // Ellipsoid: the centre goes to world space and back through the
        // accumulated transformations.
        SpherePtr s = MakeSphere();
        ScaleBy(s.get(), 2, 1, 1);
        TranslateBy(s.get(), 0, 3, 0);
        ExpectCases(*s, {
                            {"ellipsoid +x pole",
                             Vector3d(5, 3, 0),
                             Vector3d(-1, 0, 0),
                             {{3, std::nullopt, Vector2d(0, 0.5)}, {7}}},
                            {"ellipsoid +z",
                             Vector3d(0, 3, 5),
                             Vector3d(0, 0, -1),
                             {{4, std::nullopt, Vector2d(0.25, 0.5)}, {6}}},
                        });
    }
}

TEST_F(ShapeTest, SphereSurfaceCoordinatesAtTheCentreLeaveTheResult)
{
    SpherePtr s = MakeSphere(Vector3d(1, 2, 3));
    const qel::Intersection hit(0.0, Vector3d(1, 2, 3), s.get());
    double uv[2] = {-7, -8};
    // The centre has no direction from itself, so no coordinates can be worked out. The call
    // leaves the array alone, and a caller sees whatever it held before; the values -7 and -8 make
    // that visible.
    s->UVCoord(uv, &hit, Thread());
    EXPECT_EQ(uv[0], -7);
    EXPECT_EQ(uv[1], -8);
}

TEST_F(ShapeTest, SphereClippedHitsAreDropped)
{
    // Clipped by the half space x >= 0 (a scripted region).
    SpherePtr s = MakeSphere();
    qel_test::ScriptedObject* clip = new qel_test::ScriptedObject();
    clip->insideLow[0] = 0;
    clip->insideLow[1] = clip->insideLow[2] = -10;
    clip->insideHigh[0] = clip->insideHigh[1] = clip->insideHigh[2] = 10;
    s->clippedBy.push_back(clip);

    // The differences taken below rely on one trace per ray. Two rays meet the sphere, giving 2
    // successes even though the second ray loses both hits, and each ray has two hits tested
    // against the region, giving 4 clipping tests.
    const std::uint64_t successes = Counter(qel::Sphere_Tests_Succeeded);
    const std::uint64_t clipTests = Counter(qel::Clipping_Region_Tests);
    ExpectCases(*s, {
                        {"near half clipped", Vector3d(-5, 0, 0), Vector3d(1, 0, 0), {{6}}},
                        {"both clipped", Vector3d(-0.5, -5, 0), Vector3d(0, 1, 0), {}},
                    });
    EXPECT_EQ(Counter(qel::Sphere_Tests_Succeeded) - successes, 2u);
    EXPECT_EQ(Counter(qel::Clipping_Region_Tests) - clipTests, 4u);
}

TEST_F(ShapeTest, SphereNearestHitWithAndWithoutTheStack)
{
    // The nearest-hit search over a plain sphere takes its depths straight;
    // clipped by a region holding every point, the same sphere goes through
    // the stack of hits. Both keep the hit worked out here, made alike.
    const double inf = std::numeric_limits<double>::infinity();
    const Vector3d kPlusX(1, 0, 0);
    // After the ray come the subsurface flag, the depth limit, the bound used by the condition,
    // and the expected depth, where 0 stands for no hit. From x = -1.00005 the roots are 5e-5 and
    // 2.00005: the ordinary ray skips the first and takes the second.
    const qel_test::NearestHitCase cases[] = {
        {"two hits: the near one", Vector3d(-5, 0, 0), kPlusX, false, inf, -inf, 4.0},
        {"from inside: the far one", Vector3d(0, 0, 0), kPlusX, false, inf, -inf, 1.0},
        {"a near hit too close for an ordinary ray", Vector3d(-1.00005, 0, 0), kPlusX, false, inf, -inf,
         2.00005},
        {"a subsurface ray takes it", Vector3d(-1.00005, 0, 0), kPlusX, true, inf, -inf, 5e-5},
        {"within the limit", Vector3d(-5, 0, 0), kPlusX, false, 4.5, -inf, 4.0},
        {"both beyond the limit", Vector3d(-5, 0, 0), kPlusX, false, 3.9, -inf, 0.0},
        {"the condition refuses the near hit", Vector3d(-5, 0, 0), kPlusX, false, inf, 5.0, 6.0},
        {"pointing away", Vector3d(5, 0, 0), kPlusX, false, inf, -inf, 0.0},
    };
    SpherePtr plain = MakeSphere();
    SpherePtr clipped = MakeSphere();
    qel_test::ScriptedObject* everywhere = new qel_test::ScriptedObject();
    for (int i = 0; i < 3; ++i)
    {
        everywhere->insideLow[i] = -10;
        everywhere->insideHigh[i] = 10;
    }
    clipped->clippedBy.push_back(everywhere);
    // These assertions guard the point of the test: if both spheres took the same route, the
    // comparison below would pass without exercising the other one.
    ASSERT_TRUE(plain->PlainHits());
    ASSERT_FALSE(clipped->PlainHits());

    for (const qel_test::NearestHitCase& c : cases)
        for (Sphere* sphere : {plain.get(), clipped.get()})
        {
            SCOPED_TRACE(sphere == plain.get() ? "plain" : "clipped");
            ExpectNearestHit(*sphere, c, qel::Sphere_Tests, 1e-9);
        }
    // The search must remove what it puts on the thread's stack, including after cases that find
    // no hit.
    EXPECT_TRUE(qel::IntersectionStack(Thread()).empty());
}

TEST_F(ShapeTest, SphereBoxContainsTheTransformedSurface)
{
    struct Case
    {
        const char* name;
        void (*apply)(qel::ObjectBase*);
    };
    const Case cases[] = {
        {"plain", [](qel::ObjectBase* o) { TranslateBy(o, 1, -2, 3); }},
        {"ellipsoid",
         [](qel::ObjectBase* o)
         {
             ScaleBy(o, 2, 0.5, 1);
             RotateBy(o, 30, 45, 60);
             TranslateBy(o, 3, -2, 1);
         }},
        {"sheared",
         [](qel::ObjectBase* o)
         {
             qel::MATRIX m;
             qel::MIdentity(m);
             // Off-diagonal entries in an otherwise identity matrix give a shear, so the box is
             // also tested with axes that do not stay perpendicular.
             m[1][0] = 0.7;
             m[2][1] = -0.4;
             qel::Transform_Struct t;
             qel::Compute_Matrix_Transform(&t, m);
             qel::Transform_Object(o, &t);
             RotateBy(o, 0, 0, 20);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpherePtr s = MakeSphere(Vector3d(0.5, 0, -0.5), 1.5);
        c.apply(s.get());
        // The grid steps by 15 degrees both ways. Latitude runs from -90 to 90 inclusive, so both
        // poles are sampled; longitude stops before 360, which would repeat 0.
        for (int i = 0; i <= 12; ++i)
            for (int j = 0; j < 24; ++j)
            {
                const double phi = kPi * i / 12.0 - kPi / 2, theta = 2 * kPi * j / 24.0;
                Vector3d p = s->center + Vector3d(std::cos(phi) * std::cos(theta), std::sin(phi),
                                                  std::cos(phi) * std::sin(theta)) *
                                             s->radius;
                // For a plain sphere the centre has already been moved, so the point is in world
                // space as it stands. An ellipsoid's centre and radius are in object space, and
                // the point must go through the transform before it is compared with the world
                // box.
                if (s->objectTransform != nullptr)
                    qel::MTransPoint(p, p, s->objectTransform);
                EXPECT_TRUE(InBox(s->bbox, p));
            }
    }
}

TEST_F(ShapeTest, SphereCopyOwnsItsTransform)
{
    SpherePtr s = MakeSphere(Vector3d(1, 0, 0));
    ScaleBy(s.get(), 2, 1, 1);
    SpherePtr copy(dynamic_cast<Sphere*>(qel::Copy_Object(s.get())));
    Sphere* c = copy.get();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isEllipsoid);
    EXPECT_EQ(c->center, Vector3d(1, 0, 0));
    EXPECT_EQ(c->radius, 1.0);
    ASSERT_NE(c->objectTransform, nullptr);
    // Equal pointers would mean a shared transform, and changing or destroying one sphere would
    // then affect the other.
    EXPECT_NE(c->objectTransform, s->objectTransform);
    // Destroying the source before tracing shows that the copy depends on nothing the source
    // owned.
    s.reset();

    // Centre (2, 0, 0) in world space, half-axes 2, 1, 1.
    ExpectCase(*c, {"copy after the source is gone",
                    Vector3d(-10, 0, 0),
                    Vector3d(1, 0, 0),
                    {{10, Vector3d(-1, 0, 0)}, {14}}});
}

} // namespace
