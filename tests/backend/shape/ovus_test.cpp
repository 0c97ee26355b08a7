/*
 * Checks a rounded solid of revolution about the y axis: a bottom sphere at the origin, a top
 * sphere centred bottom_radius above it, and a band between them swept by a circular arc tangent
 * to both. Compute_Ovus_Data derives the arc and the two limit heights from the radii, and
 * Compute_BBox must follow it. The helpers rebuild surface, normal and profile from those derived
 * values, independently of the intersection code. Rays are then traced and compared with them for
 * three radius forms, with and without transforms, FLAG_STURM, clipping and inversion.
 */
#include "backend/shape/ovus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Ovus;
using qel::OvusRadii;
using qel::Vector2d;
using qel::Vector3d;
using qel_test::ExpectedHit;
using qel_test::InBox;
using qel_test::RayCase;
using qel_test::ShapeTest;

const double kPi = 3.141592653589793;
// The band's offset for equal radii: sqrt(0.75).
const double kH1 = std::sqrt(0.75);

typedef qel_test::ObjectPtr<Ovus> OvusPtr;

// An ovus as the parser leaves it: radii and derived values set, then its box.
OvusPtr MakeOvus(double bottom, double top)
{
    OvusPtr o(new Ovus());
    EXPECT_EQ(o->Compute_Ovus_Data(bottom, top), OvusRadii::Valid) << bottom << ", " << top;
    // The box depends on the radii and derived values, so it has to come second; before this call
    // the new object's box is unbounded.
    o->Compute_BBox();
    return o;
}

// The three forms: top radius equal to, smaller than and larger than the
// bottom one.
struct Form
{
    const char* name;
    double bottom, top;
};
// The top radius has to stay below twice the bottom one, otherwise Compute_Ovus_Data answers
// Sphere; 1.5 against 1 keeps within that.
const Form kForms[] = {{"equal radii", 1.0, 1.0}, {"small top", 2.0, 1.0}, {"large top", 1.0, 1.5}};

// Which zone of the surface an object-space height belongs to.
enum class Zone
{
    Bottom,
    Band,
    Top
};

// The limit heights themselves count as sphere, not band. With a zero top radius both limits
// coincide, and a point at that height is Bottom because that comparison comes first.
Zone ZoneAt(const Ovus& o, double y)
{
    return y <= o.bottom_limit ? Zone::Bottom : (y >= o.top_limit ? Zone::Top : Zone::Band);
}

// How far an object-space point is off the surface zone at its height,
// measured along the normal of that zone, and that zone's outward normal.
double OffSurface(const Ovus& o, const Vector3d& p, Vector3d* normal = nullptr)
{
    // Distance from the y axis, which together with the height describes the point within its
    // meridian plane.
    const double rho = std::hypot(p.x(), p.z());
    Vector3d centre(0, 0, 0);
    double radius = o.bottom_radius;
    switch (ZoneAt(o, p.y()))
    {
    case Zone::Bottom:
        break;
    case Zone::Top:
        centre = Vector3d(0, o.bottom_radius, 0);
        radius = o.top_radius;
        break;
    case Zone::Band:
        // The generating circle's centre, on the far side of the axis in the
        // point's meridian plane.
        const double s = rho > 0 ? o.spindle_offset / rho : 0;
        // Scaling x and z by -s moves to the opposite side of the axis at distance spindle_offset.
        // For equal radii of 1, the point (1.134, 0.5, 0) gets the centre (-0.866, 0.5, 0), which
        // is 2 away, exactly the spindle radius. On the axis there is no direction to follow, so s
        // is 0 and the division is avoided.
        centre = Vector3d(-p.x() * s, o.spindle_height, -p.z() * s);
        radius = o.spindle_radius;
        break;
    }
    const Vector3d r = p - centre;
    if (normal != nullptr)
        *normal = r.normalized();
    // Negative towards the inside, positive outside, zero on the surface.
    return r.length() - radius;
}

// World points and normals into the object's space.
Vector3d ToObject(const Ovus& o, const Vector3d& p)
{
    Vector3d r;
    qel::MInvTransPoint(r, p, o.objectTransform);
    return r;
}

// The normal of a world hit of the object, from the surface zone itself.
Vector3d ZoneNormal(const Ovus& o, const Vector3d& world)
{
    Vector3d n;
    OffSurface(o, ToObject(o, world), &n);
    // Transforming a normal can change its length when the object is scaled, so the result is
    // normalised again afterwards. OffSurface is called for the normal alone; its distance is not
    // used.
    qel::MTransNormal(n, n, o.objectTransform);
    return n.normalized();
}

TEST(OvusSetUp, ConstructorDefaults)
{
    OvusPtr o(new Ovus());
    EXPECT_EQ(o->Type, qel::OBJ_STURM_CAPABLE);
    EXPECT_EQ(o->Flags, 0u);
    EXPECT_TRUE(o->bbox.IsUnbounded());
    // Unlike a plain ObjectBase, which starts with a null transform, an ovus begins with an
    // identity of its own. The check is fatal because the loops below read through the pointer.
    ASSERT_NE(o->objectTransform, nullptr);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(o->objectTransform->matrix[i][j], i == j ? 1.0 : 0.0);
            EXPECT_EQ(o->objectTransform->inverse[i][j], i == j ? 1.0 : 0.0);
        }
    const double values[] = {o->bottom_radius, o->top_radius,     o->spindle_offset, o->spindle_height,
                             o->bottom_limit,  o->spindle_radius, o->top_limit};
    for (double v : values)
        EXPECT_EQ(v, 0.0);
}

// The spindle radius is twice the larger radius, here 2. Its centre is 2 - 1 = 1 away from both
// sphere centres at heights 0 and 1, so its height is 0.5 and its offset is sqrt(1 - 0.25). The
// limits follow as 0.5 - 0.5 * 2 / 1 = -0.5 and 0.5 + 0.5 * 2 / 1 = 1.5.
TEST(OvusSetUp, DerivedValuesForEqualRadii)
{
    OvusPtr o = MakeOvus(1, 1);
    EXPECT_EQ(o->bottom_radius, 1.0);
    EXPECT_EQ(o->top_radius, 1.0);
    EXPECT_DOUBLE_EQ(o->spindle_radius, 2.0);
    EXPECT_DOUBLE_EQ(o->spindle_height, 0.5);
    EXPECT_DOUBLE_EQ(o->spindle_offset, kH1);
    EXPECT_DOUBLE_EQ(o->bottom_limit, -0.5);
    EXPECT_DOUBLE_EQ(o->top_limit, 1.5);
    // The box: half-width c - h, from -B to B + T.
    const float w = static_cast<float>(2.0 - kH1);
    // The half-width is about 1.134, more than either sphere's radius of 1, so it is the band that
    // sets the sides of the box. The comparison is in float because the box stores floats.
    EXPECT_FLOAT_EQ(o->bbox.corner[0], -w);
    EXPECT_FLOAT_EQ(o->bbox.corner[1], -1.0f);
    EXPECT_FLOAT_EQ(o->bbox.corner[2], -w);
    EXPECT_FLOAT_EQ(o->bbox.lengths[0], 2 * w);
    EXPECT_FLOAT_EQ(o->bbox.lengths[1], 3.0f);
    EXPECT_FLOAT_EQ(o->bbox.lengths[2], 2 * w);
}

TEST(OvusSetUp, GeneratingCircleTouchesBothSpheresAtTheLimits)
{
    struct Case
    {
        double bottom, top;
    };
    // Includes a top just below the limit of twice the bottom, a nearly vanishing top and one of
    // exactly zero, along with small absolute sizes.
    const Case cases[] = {{1, 1}, {2, 1}, {1, 1.5}, {1, 0.5}, {1, 1.999}, {1, 0.001}, {3, 0}, {0.01, 0.015}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bottom) + ", " + std::to_string(c.top));
        OvusPtr o = MakeOvus(c.bottom, c.top);
        const double B = c.bottom, T = c.top;
        const double h = o->spindle_offset, k = o->spindle_height, r = o->spindle_radius;
        // The tolerance grows with the shape, since rounding errors are relative to the radii.
        const double tol = 1e-12 * (B + T);
        // Zero is allowed. For radii 3 and 0 the spindle radius is 6 and its centre lies at height
        // -3 on the axis: 3 from the bottom centre and 6 from the top one.
        EXPECT_GE(h, 0.0);
        // The circle's centre (-h, k) in the meridian plane lies c - B from
        // the bottom sphere's centre and c - T from the top one's: internal
        // tangency.
        EXPECT_NEAR(std::hypot(h, k), r - B, tol);
        EXPECT_NEAR(std::hypot(h, k - B), r - T, tol);
        EXPECT_NEAR(r, 2 * std::max(B, T), tol);
        // The tangent points lie on the line from the circle's centre through
        // each sphere's centre, at the heights of the two limits.
        EXPECT_NEAR(o->bottom_limit, k + (0 - k) * r / (r - B), tol);
        EXPECT_NEAR(o->top_limit, k + (B - k) * r / (r - T), tol);
        // The limits are equal when the top radius is zero, which leaves a band of no height.
        EXPECT_LE(o->bottom_limit, o->top_limit);
    }
}

TEST(OvusSetUp, RefusedRadiiLeaveTheObjectUnchanged)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        double bottom, top;
        OvusRadii result;
    };
    // Several rows meet more than one condition and so pin the order of the answers. Radii -1 and
    // 1 also satisfy the sphere condition but give Negative, and a top of infinity gives NotFinite
    // rather than Sphere. NaN is reported with the negative radii. Finite radii can be refused
    // too: the square of 1e160 would be 1e320, beyond the largest double.
    const Case cases[] = {
        {"negative bottom", -1, 1, OvusRadii::Negative},
        {"negative top", 1, -0.5, OvusRadii::Negative},
        {"both negative", -1, -1, OvusRadii::Negative},
        {"not a number", nan, 1, OvusRadii::Negative},
        {"top at twice the bottom", 1, 2, OvusRadii::Sphere},
        {"top beyond twice the bottom", 1, 3, OvusRadii::Sphere},
        {"no bottom", 0, 1, OvusRadii::Sphere},
        {"both zero", 0, 0, OvusRadii::Sphere},
        {"infinite bottom", inf, 1, OvusRadii::NotFinite},
        {"infinite top", 1, inf, OvusRadii::NotFinite},
        {"squares overflow", 1e200, 1e200, OvusRadii::NotFinite},
        {"square of the bottom overflows", 1e160, 1, OvusRadii::NotFinite},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        OvusPtr o(new Ovus());
        EXPECT_EQ(o->Compute_Ovus_Data(c.bottom, c.top), c.result);
        EXPECT_EQ(o->bottom_radius, 0.0);
        EXPECT_EQ(o->top_radius, 0.0);
        EXPECT_EQ(o->spindle_radius, 0.0);
        EXPECT_TRUE(o->bbox.IsUnbounded());
    }
    // The messages are compared in full, line break included, so a change of wording has to be
    // made here as well.
    EXPECT_STREQ(qel::kOvusNegativeRadiusMessage, "Both Ovus radii must be positive");
    EXPECT_STREQ(qel::kOvusSphereMessage, "Ovus second radius should be less than twice first radius\n"
                                          "Substituing a sphere to ovus as it would be identical & simpler");
}

TEST_F(ShapeTest, OvusEqualRadiiRays)
{
    OvusPtr o = MakeOvus(1, 1);
    // Radius of the band's widest circle, about 1.134, reached at the spindle height 0.5.
    const double ring = 2 - kH1;
    // A vertical line at x = 0.95 meets the band twice, at 0.5 -+ q.
    const double q = std::sqrt(4 - (0.95 + kH1) * (0.95 + kH1));
    // An expected hit holds a depth and, where wanted, a normal. Normals are directions and need
    // not have unit length: those of the x = 0.95 ray have length 2. That ray has q of about 0.838
    // and meets the band at heights -0.338 and 1.338, between the limits -0.5 and 1.5. Touching a
    // pole without entering counts as no hit. Depths are multiples of the direction vector, so a
    // direction of length 4 turns 4 and 7 into 1 and 1.75.
    ExpectCases(*o, {
                        {"up the axis: bottom then top",
                         Vector3d(0, -5, 0),
                         Vector3d(0, 1, 0),
                         {{4, Vector3d(0, -1, 0)}, {7, Vector3d(0, 1, 0)}}},
                        {"down the axis",
                         Vector3d(0, 5, 0),
                         Vector3d(0, -1, 0),
                         {{3, Vector3d(0, 1, 0)}, {6, Vector3d(0, -1, 0)}}},
                        {"across the band at its widest",
                         Vector3d(-5, 0.5, 0),
                         Vector3d(1, 0, 0),
                         {{5 - ring, Vector3d(-1, 0, 0)}, {5 + ring, Vector3d(1, 0, 0)}}},
                        {"across the bottom sphere only",
                         Vector3d(0, -0.8, -5),
                         Vector3d(0, 0, 1),
                         {{4.4, Vector3d(0, -0.8, -0.6)}, {5.6, Vector3d(0, -0.8, 0.6)}}},
                        {"across the top sphere only",
                         Vector3d(5, 1.8, 0),
                         Vector3d(-1, 0, 0),
                         {{4.4, Vector3d(0.6, 0.8, 0)}, {5.6, Vector3d(-0.6, 0.8, 0)}}},
                        {"bottom sphere in, top sphere out",
                         Vector3d(0.6, -5, 0),
                         Vector3d(0, 1, 0),
                         {{4.2, Vector3d(0.6, -0.8, 0)}, {6.8, Vector3d(0.6, 0.8, 0)}}},
                        {"up through the band twice",
                         Vector3d(0.95, -5, 0),
                         Vector3d(0, 1, 0),
                         {{5.5 - q, Vector3d(0.95 + kH1, -q, 0)}, {5.5 + q, Vector3d(0.95 + kH1, q, 0)}}},
                        {"from inside to the band",
                         Vector3d(0, 0.5, 0),
                         Vector3d(0, 0, -1),
                         {{ring, Vector3d(0, 0, -1)}}},
                        {"from inside to the bottom", Vector3d(0, 0, 0), Vector3d(0, -1, 0), {{1}}},
                        {"from inside to the top", Vector3d(0, 0, 0), Vector3d(0, 1, 0), {{2}}},
                        {"from the bottom pole inwards", Vector3d(0, -1, 0), Vector3d(0, 1, 0), {{3}}},
                        {"non-unit direction: parameters of the ray",
                         Vector3d(0, -5, 0),
                         Vector3d(0, 4, 0),
                         {{1, Vector3d(0, -1, 0)}, {1.75, Vector3d(0, 1, 0)}}},
                        {"pointing away", Vector3d(0, -5, 0), Vector3d(0, -1, 0), {}},
                        {"passing beside the band", Vector3d(-5, 0.5, ring + 1e-3), Vector3d(1, 0, 0), {}},
                        {"tangent at the bottom pole", Vector3d(-5, -1, 0), Vector3d(1, 0, 0), {}},
                        {"tangent at the top pole", Vector3d(0, 2, -5), Vector3d(0, 0, 1), {}},
                        {"no direction", Vector3d(0, -5, 0), Vector3d(0, 0, 0), {}},
                    });
}

// A line meets this convex solid at most twice, so two accepted sphere hits make the band's
// polynomial unnecessary. A complete miss still has to solve it, because the spheres alone cannot
// rule out the band.
TEST_F(ShapeTest, OvusBandSolvedOnlyWhenTheSpheresGiveFewerThanTwoHits)
{
    OvusPtr o = MakeOvus(1, 1);
    struct Case
    {
        const char* name;
        Vector3d origin, direction;
        bool solved;
    };
    const Case cases[] = {
        {"bottom sphere twice", Vector3d(-5, -0.8, 0), Vector3d(1, 0, 0), false},
        {"bottom and top", Vector3d(0, -5, 0), Vector3d(0, 1, 0), false},
        {"top sphere twice", Vector3d(-5, 1.8, 0), Vector3d(1, 0, 0), false},
        {"band", Vector3d(-5, 0.5, 0), Vector3d(1, 0, 0), true},
        {"a miss", Vector3d(-5, 5, 0), Vector3d(1, 0, 0), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The counter keeps running through the test, so each case looks at the difference. The
        // hits themselves are not examined here.
        const std::uint64_t before = Counter(qel::Polynomials_Tested);
        HitsOf(*o, qel::Ray(c.origin, c.direction));
        EXPECT_EQ(Counter(qel::Polynomials_Tested) - before, c.solved ? 1u : 0u);
    }

    // The six candidates straight from the helper: -100 where none.
    double d[6];
    // The results come in pairs: bottom sphere, top sphere, band. Up the axis from -5, the bottom
    // sphere spans depths 4 to 6 and the top one 5 to 7. The values 6 and 5 lie inside the solid
    // and are still written, so the helper's output is not yet a list of valid hits.
    o->Intersect_Ovus_Spheres(Vector3d(0, -5, 0), Vector3d(0, 1, 0), &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                              Thread());
    EXPECT_DOUBLE_EQ(d[0], 4);
    EXPECT_DOUBLE_EQ(d[1], 6);
    EXPECT_DOUBLE_EQ(d[2], 5);
    EXPECT_DOUBLE_EQ(d[3], 7);
    EXPECT_EQ(d[4], -100);
    EXPECT_EQ(d[5], -100);
    o->Intersect_Ovus_Spheres(Vector3d(-5, 0.5, 0), Vector3d(1, 0, 0), &d[0], &d[1], &d[2], &d[3], &d[4],
                              &d[5], Thread());
    // The bottom sphere's chord at that height is written though it lies on
    // the band's zone of the sphere.
    EXPECT_NEAR(d[0], 5 - kH1, 1e-12);
    // At height 0.5 both spheres have a half-chord of sqrt(1 - 0.25), since their centres lie 0.5
    // below and 0.5 above it. That is why the two pairs agree.
    EXPECT_NEAR(d[1], 5 + kH1, 1e-12);
    EXPECT_NEAR(d[2], 5 - kH1, 1e-12);
    EXPECT_NEAR(d[3], 5 + kH1, 1e-12);
    // min and max keep the check independent of the order of the band's two roots. 3 + sqrt(0.75)
    // is about 3.866, the same as 5 minus the ring radius 1.134.
    EXPECT_NEAR(std::min(d[4], d[5]), 3 + kH1, 1e-9);
    EXPECT_NEAR(std::max(d[4], d[5]), 7 - kH1, 1e-9);
}

// Rays of both forms against exact depths: along the axis (the two poles)
// and straight across at several heights, where each zone's meridian
// circle gives the crossing.
TEST_F(ShapeTest, OvusFormsAlongTheAxisAndAcross)
{
    for (const Form& f : kForms)
    {
        SCOPED_TRACE(f.name);
        OvusPtr o = MakeOvus(f.bottom, f.top);
        const double B = f.bottom, T = f.top;
        // The poles lie at -B and B + T, which for radii 2 and 1 gives depths 8 and 13 from y =
        // -10.
        std::vector<RayCase> cases = {
            {"up the axis",
             Vector3d(0, -10, 0),
             Vector3d(0, 1, 0),
             {{10 - B, Vector3d(0, -1, 0)}, {10 + B + T}}},
            {"down the axis",
             Vector3d(0, 10, 0),
             Vector3d(0, -1, 0),
             {{10 - B - T}, {10 + B, Vector3d(0, -1, 0)}}},
        };
        // Heights in each zone and at both joins.
        const double lo = o->bottom_limit, hi = o->top_limit;
        // The first height is not in the bottom zone for every form. With radii 1 and 1.5 the
        // lower limit is -0.6875, so -0.5 falls in the band, and lo - 1e-3 is the height that
        // reaches the bottom sphere there. With radii 2 and 1 the lower limit is 0.25, above the
        // bottom sphere's centre.
        const double heights[] = {-0.5 * B,  lo - 1e-3, lo,        lo + 1e-3,  0.5 * (lo + hi),
                                  hi - 1e-3, hi,        hi + 1e-3, B + 0.5 * T};
        for (double y : heights)
        {
            // Distance of the surface from the axis at this height. The ray runs through the axis,
            // so the two crossings lie at 10 - rho and 10 + rho.
            double rho;
            Vector3d n;
            if (y < lo)
                rho = std::sqrt(B * B - y * y);
            else if (y > hi)
                rho = std::sqrt(T * T - (y - B) * (y - B));
            else
                rho = std::sqrt(o->spindle_radius * o->spindle_radius -
                                (y - o->spindle_height) * (y - o->spindle_height)) -
                      o->spindle_offset;
            OffSurface(*o, Vector3d(rho, y, 0), &n);
            // The solid is symmetric about its axis, so the near hit's normal is the far one's
            // with x reversed.
            cases.push_back({"across at " + std::to_string(y),
                             Vector3d(-10, y, 0),
                             Vector3d(1, 0, 0),
                             {{10 - rho, Vector3d(-n.x(), n.y(), 0)}, {10 + rho, n}}});
        }
        ExpectCases(*o, cases, 1e-8);
    }
}

// Random rays through random inside points: every line through the inside of
// the convex shape crosses its surface twice, in the surface zones, with
// their normals, and with the inside on the inner side of each crossing.
TEST_F(ShapeTest, OvusRandomRaysCrossTheSurfaceTwice)
{
    std::mt19937 random(27);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    struct Setting
    {
        const char* name;
        bool sturm;
        bool transformed;
    };
    // The sturm setting sets FLAG_STURM, which selects the other way of solving the band's
    // polynomial; both must give the same surface.
    const Setting settings[] = {
        {"plain", false, false}, {"sturm", true, false}, {"transformed", false, true}};
    for (const Form& f : kForms)
        for (const Setting& s : settings)
        {
            SCOPED_TRACE(std::string(f.name) + ", " + s.name);
            OvusPtr o = MakeOvus(f.bottom, f.top);
            if (s.sturm)
                o->Flags |= qel::FLAG_STURM;
            if (s.transformed)
            {
                // Unequal scale factors come first, then the rotation, so the stretched axes end
                // up oblique to the world axes and a normal transformed like a plain vector would
                // not match.
                ScaleBy(o.get(), 1.5, 0.7, 1.2);
                RotateBy(o.get(), 20, 35, -50);
                TranslateBy(o.get(), 1, -2, 0.5);
            }
            // The height of the whole solid, used as a length to scale targets and ray origins to
            // each form.
            const double size = 2 * f.bottom + f.top;
            int zones[3] = {0, 0, 0};
            for (int n = 0; n < 300; ++n)
            {
                Vector3d target;
                do
                {
                    // Draws from a cube around the solid until a point falls inside. Inside takes
                    // world points, so for a transformed ovus the candidate is mapped to world
                    // space before it is asked.
                    target = Vector3d(unit(random), unit(random), unit(random)) * size;
                    if (s.transformed)
                        qel::MTransPoint(target, target, o->objectTransform);
                } while (!o->Inside(target.data(), Thread()));
                Vector3d direction(unit(random), unit(random), unit(random));
                // A very short vector is skipped rather than normalised. The ray is left out, not
                // drawn again, so slightly fewer than 300 rays are traced.
                if (direction.length() < 0.1)
                    continue;
                direction.normalize();
                // Starts eight sizes behind the target, well outside the solid, so both crossings
                // lie ahead of the origin. For radii 1 and 1 that is 24 units.
                const qel::Ray ray(target - direction * 8 * size, direction);
                const std::vector<qel::Intersection> hits = HitsOf(*o, ray);
                // Stops the test on a wrong count, since the loop below reads two hits.
                ASSERT_EQ(hits.size(), 2u) << "ray " << n;
                for (std::size_t i = 0; i < 2; ++i)
                {
                    qel::Intersection hit = hits[i];
                    const Vector3d local = ToObject(*o, hit.point);
                    ++zones[static_cast<int>(ZoneAt(*o, local.y()))];
                    // Measured in object space, where the zones are defined, even when the ovus is
                    // transformed.
                    EXPECT_NEAR(OffSurface(*o, local), 0.0, 2e-5) << "ray " << n;
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(hit.point[k], ray.Evaluate(hit.depth)[k], 1e-9);
                    double normal[3];
                    o->Normal(normal, &hit, Thread());
                    // The expected normal is rebuilt from the zone at the hit point and does not
                    // come from the object's own Normal method.
                    const Vector3d expected = ZoneNormal(*o, hit.point);
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(normal[k], expected[k], 1e-7) << "ray " << n;
                    const Vector3d nv(normal[0], normal[1], normal[2]);
                    EXPECT_NEAR(nv.length(), 1.0, 1e-12);
                    // Steps a little to both sides along the normal. The step of 1e-4 is larger
                    // than the 2e-5 allowed above, so the small error of a hit point does not
                    // decide the answer, while a normal pointing inwards would fail both checks.
                    const Vector3d in = hit.point - nv * 1e-4, out = hit.point + nv * 1e-4;
                    EXPECT_TRUE(o->Inside(in.data(), Thread())) << "ray " << n;
                    EXPECT_FALSE(o->Inside(out.data(), Thread())) << "ray " << n;
                }
            }
            // The rays reached every zone.
            for (int count : zones)
                EXPECT_GT(count, 0);
        }
}

// The meridian profile: the distance from the axis of the surface at an
// object-space height.
double ProfileAt(const Ovus& o, double y)
{
    // Valid for heights from -B to B + T; beyond the poles the square root would get a negative
    // argument and give NaN. At a join both formulas agree: for equal radii at -0.5 the sphere
    // gives sqrt(0.75), and the band gives sqrt(4 - 1) - sqrt(0.75), the same value.
    const double B = o.bottom_radius, T = o.top_radius;
    switch (ZoneAt(o, y))
    {
    case Zone::Bottom:
        return std::sqrt(B * B - y * y);
    case Zone::Top:
        return std::sqrt(T * T - (y - B) * (y - B));
    case Zone::Band:
        break;
    }
    const double dy = y - o.spindle_height;
    return std::sqrt(o.spindle_radius * o.spindle_radius - dy * dy) - o.spindle_offset;
}

TEST_F(ShapeTest, OvusZeroTopRadiusIsTheWholeBottomSphere)
{
    // With a zero top radius the top sphere shrinks to the point (0, 3, 0) on the bottom sphere,
    // and both limits move up to it. The crossing at height 1.8 is then that of a plain sphere:
    // sqrt(9 - 3.24) = 2.4 on either side of the axis.
    OvusPtr o = MakeOvus(3, 0);
    EXPECT_EQ(o->bottom_limit, 3.0);
    EXPECT_EQ(o->top_limit, 3.0);
    ExpectCases(*o, {
                        {"up the axis: both poles",
                         Vector3d(0, -10, 0),
                         Vector3d(0, 1, 0),
                         {{7, Vector3d(0, -1, 0)}, {13, Vector3d(0, 1, 0)}}},
                        {"across", Vector3d(-10, 1.8, 0), Vector3d(1, 0, 0), {{7.6}, {12.4}}},
                        {"tangent at the top pole", Vector3d(-10, 3, 0), Vector3d(1, 0, 0), {}},
                    });
}

TEST_F(ShapeTest, OvusTransformedRays)
{
    const double ring = 2 - kH1;
    {
        // Stretched along x: depths in world units, normals through the
        // transposed inverse.
        OvusPtr o = MakeOvus(1, 1);
        // At height -0.8 the half-chord of 0.6 becomes 1.2, giving depths 3.8 and 6.2. The
        // normal's x component is halved instead of doubled, from 0.6 to 0.3. Halving the
        // direction's length doubles the depths, hence 10 and 4 * ring in the last case.
        ScaleBy(o.get(), 2, 1, 1);
        ExpectCases(*o, {
                            {"up the axis keeps its depths",
                             Vector3d(0, -5, 0),
                             Vector3d(0, 1, 0),
                             {{4, Vector3d(0, -1, 0)}, {7, Vector3d(0, 1, 0)}}},
                            {"across the bottom sphere",
                             Vector3d(-5, -0.8, 0),
                             Vector3d(1, 0, 0),
                             {{3.8, Vector3d(-0.3, -0.8, 0)}, {6.2, Vector3d(0.3, -0.8, 0)}}},
                            {"across the band",
                             Vector3d(-5, 0.5, 0),
                             Vector3d(1, 0, 0),
                             {{5 - 2 * ring, Vector3d(-1, 0, 0)}, {5 + 2 * ring, Vector3d(1, 0, 0)}}},
                            {"a non-unit direction",
                             Vector3d(-5, 0.5, 0),
                             Vector3d(0.5, 0, 0),
                             {{10 - 4 * ring, Vector3d(-1, 0, 0)}, {10 + 4 * ring, Vector3d(1, 0, 0)}}},
                        });
    }
    {
        // Turned about z and moved: the axis runs along -x from the bottom
        // pole at (4, 0, 0) to the top pole at (1, 0, 0).
        OvusPtr o = MakeOvus(1, 1);
        // Rotation before translation: turning the axis about the origin and then moving by 3 puts
        // object height y at world x = 3 - y. The band's widest ring at height 0.5 is therefore
        // met at x = 2.5.
        RotateBy(o.get(), 0, 0, 90);
        TranslateBy(o.get(), 3, 0, 0);
        ExpectCases(*o, {
                            {"along the axis",
                             Vector3d(10, 0, 0),
                             Vector3d(-1, 0, 0),
                             {{6, Vector3d(1, 0, 0)}, {9, Vector3d(-1, 0, 0)}}},
                            {"across the band",
                             Vector3d(2.5, -5, 0),
                             Vector3d(0, 1, 0),
                             {{5 - ring, Vector3d(0, -1, 0)}, {5 + ring, Vector3d(0, 1, 0)}}},
                        });
        // The points are given in world space. The origin, which was inside before the move, now
        // lies one unit beyond the top pole.
        ExpectInside(*o, {
                             {"the bottom sphere's centre", Vector3d(3, 0, 0), true},
                             {"the untransformed centre", Vector3d(0, 0, 0), false},
                             {"just inside the top pole", Vector3d(1.001, 0, 0), true},
                         });
    }
    {
        // Far away: no upper depth limit, and the band still found.
        OvusPtr o = MakeOvus(1, 1);
        // Doubles near 5e7 are about 7.5e-9 apart, so these depths are compared with a wider
        // tolerance of 1e-6.
        TranslateBy(o.get(), 0, 0, 5e7);
        ExpectCases(*o,
                    {
                        {"far band", Vector3d(0, 0.5, 0), Vector3d(0, 0, 1), {{5e7 - ring}, {5e7 + ring}}},
                        {"far spheres", Vector3d(0, -0.8, 0), Vector3d(0, 0, 1), {{5e7 - 0.6}, {5e7 + 0.6}}},
                    },
                    1e-6);
    }
}

TEST_F(ShapeTest, OvusHitsAtTheSurfaceTheRayStartsFromAreNotReported)
{
    // The start itself is a crossing at depth zero and has to be left out, while the opposite side
    // must still be found: from the ring at -1.134 that is 2 * ring further on.
    OvusPtr o = MakeOvus(1, 1);
    const double ring = 2 - kH1;
    for (bool sturm : {false, true})
    {
        SCOPED_TRACE(sturm ? "sturm" : "closed form");
        // Assigns the flags instead of adding to them, so nothing from the previous round remains.
        o->Flags = sturm ? qel::FLAG_STURM : 0u;
        ExpectCases(*o,
                    {
                        {"band, inwards", Vector3d(-ring, 0.5, 0), Vector3d(1, 0, 0), {{2 * ring}}},
                        {"band, outwards", Vector3d(-ring, 0.5, 0), Vector3d(-1, 0, 0), {}},
                        {"bottom pole, outwards", Vector3d(0, -1, 0), Vector3d(0, -1, 0), {}},
                        {"top pole, inwards", Vector3d(0, 2, 0), Vector3d(0, -1, 0), {{3}}},
                    },
                    1e-8);
    }
}

TEST_F(ShapeTest, OvusInside)
{
    for (const Form& f : kForms)
    {
        SCOPED_TRACE(f.name);
        OvusPtr o = MakeOvus(f.bottom, f.top);
        const double B = f.bottom, T = f.top;
        const double lo = o->bottom_limit, hi = o->top_limit, mid = 0.5 * (lo + hi);
        // Below the band, between the bottom sphere and the generating
        // circle: inside the torus, not the ovus.
        const double yb = lo - 0.1 * B;
        // Here the swept circle lies slightly outside the sphere. For equal radii of 1 the height
        // is -0.6, the sphere's radius 0.8 and the circle's about 0.804, and a point between the
        // two belongs to the torus alone.
        const double sphere = std::sqrt(B * B - yb * yb);
        const double circle = std::sqrt(o->spindle_radius * o->spindle_radius -
                                        (yb - o->spindle_height) * (yb - o->spindle_height)) -
                              o->spindle_offset;
        // Makes sure the gap is wide enough for its midpoint to lie clearly outside the sphere;
        // otherwise the torus case below would prove nothing.
        ASSERT_GT(circle, sphere + 1e-3);
        // Just within the band's surface. Splitting it as 0.6 and 0.8 keeps the distance from the
        // axis, since 0.36 + 0.64 = 1, with both x and z different from zero.
        const double inBand = ProfileAt(*o, mid) - 1e-6;
        const std::vector<qel_test::InsideCase> cases = {
            {"bottom sphere's centre", Vector3d(0, 0, 0), true},
            {"top sphere's centre", Vector3d(0, B, 0), true},
            {"just above the bottom pole", Vector3d(0, -B + 1e-6, 0), true},
            {"just below the bottom pole", Vector3d(0, -B - 1e-6, 0), false},
            {"just below the top pole", Vector3d(0, B + T - 1e-6, 0), true},
            {"just above the top pole", Vector3d(0, B + T + 1e-6, 0), false},
            {"within the band", Vector3d(0, mid, ProfileAt(*o, mid) - 1e-6), true},
            {"beyond the band", Vector3d(0, mid, ProfileAt(*o, mid) + 1e-6), false},
            {"within the band, off the axes", Vector3d(0.6 * inBand, mid, 0.8 * inBand), true},
            {"within the lower join", Vector3d(ProfileAt(*o, lo) - 1e-6, lo, 0), true},
            {"beyond the lower join", Vector3d(ProfileAt(*o, lo) + 1e-6, lo, 0), false},
            {"within the upper join", Vector3d(-(ProfileAt(*o, hi) - 1e-6), hi, 0), true},
            {"beyond the upper join", Vector3d(-(ProfileAt(*o, hi) + 1e-6), hi, 0), false},
            {"in the torus below the band", Vector3d(0.5 * (sphere + circle), yb, 0), false},
            {"far away", Vector3d(10, 0, 10), false},
        };
        ExpectInside(*o, cases);

        // Inversion flips the answer of Inside through a flag, and a second inversion clears that
        // flag again.
        qel::Invert_Object(o.get());
        EXPECT_NE(o->Flags & qel::FLAG_INVERTED, 0u);
        for (const qel_test::InsideCase& c : cases)
            EXPECT_EQ(o->Inside(c.point.data(), Thread()), !c.inside) << "inverted: " << c.name;
        // Inversion keeps the hits and their normals.
        ExpectCase(*o, {"inverted, up the axis",
                        Vector3d(0, -10, 0),
                        Vector3d(0, 1, 0),
                        {{10 - B, Vector3d(0, -1, 0)}, {10 + B + T, Vector3d(0, 1, 0)}}});
        qel::Invert_Object(o.get());
        EXPECT_EQ(o->Flags & qel::FLAG_INVERTED, 0u);
    }
}

// Across each join, the hit point and its normal move on smoothly from one
// zone to the next.
TEST_F(ShapeTest, OvusNormalsAreContinuousAcrossTheJoins)
{
    // Half the height difference between the two rays at a join. It is small against the 1e-4
    // tolerances, so what the curvature changes between the rays is not mistaken for a jump.
    const double delta = 1e-6;
    for (const Form& f : kForms)
        for (bool sturm : {false, true})
        {
            SCOPED_TRACE(std::string(f.name) + (sturm ? ", sturm" : ""));
            OvusPtr o = MakeOvus(f.bottom, f.top);
            if (sturm)
                o->Flags |= qel::FLAG_STURM;
            // Describes a join by the zones on either side and the sphere that ends there, whose
            // normal must also be the band's normal at that height.
            struct Join
            {
                const char* name;
                double height;
                Zone below, above;
                Vector3d centre;
                double radius;
            };
            const Join joins[] = {
                {"lower", o->bottom_limit, Zone::Bottom, Zone::Band, Vector3d(0, 0, 0), f.bottom},
                {"upper", o->top_limit, Zone::Band, Zone::Top, Vector3d(0, f.bottom, 0), f.top},
            };
            for (const Join& j : joins)
            {
                SCOPED_TRACE(j.name);
                // The sphere's normal where the band touches it.
                const Vector3d touch(ProfileAt(*o, j.height), j.height, 0);
                // Dividing by the sphere's radius gives a unit vector, because the touching point
                // lies on that sphere.
                const Vector3d expected = (touch - j.centre) / j.radius;
                Vector3d normals[2];
                double depths[2];
                for (int side = 0; side < 2; ++side)
                {
                    const double y = j.height + (side == 0 ? -delta : delta);
                    const qel::Ray ray(Vector3d(-10, y, 0), Vector3d(1, 0, 0));
                    std::vector<qel::Intersection> hits = HitsOf(*o, ray);
                    ASSERT_EQ(hits.size(), 2u);
                    // The far hit is the one on the +x side, matching the touching point built
                    // above.
                    qel::Intersection& far = hits[1];
                    // Confirms that the two rays really fall in different zones; two hits in the
                    // same zone would be continuous without testing the join.
                    EXPECT_EQ(ZoneAt(*o, far.point[1]), side == 0 ? j.below : j.above);
                    double n[3];
                    o->Normal(n, &far, Thread());
                    normals[side] = Vector3d(n[0], n[1], n[2]);
                    depths[side] = far.depth;
                }
                EXPECT_NEAR(depths[0], depths[1], 1e-4);
                for (int k = 0; k < 3; ++k)
                {
                    EXPECT_NEAR(normals[0][k], normals[1][k], 1e-4) << "component " << k;
                    EXPECT_NEAR(normals[0][k], expected[k], 1e-4) << "component " << k;
                }
            }
        }
}

TEST_F(ShapeTest, OvusCountsTestsAndSuccesses)
{
    OvusPtr o = MakeOvus(1, 1);
    // A ray that finds something counts as one success however many hits it reports, so two hits
    // still raise the success counter by one. Starting inside leaves one hit ahead.
    ExpectCounts(*o, qel::Ovus_Tests, qel::Ovus_Tests_Succeeded,
                 {
                     {"spheres", Vector3d(0, -5, 0), Vector3d(0, 1, 0), 2, 1},
                     {"band", Vector3d(-5, 0.5, 0), Vector3d(1, 0, 0), 2, 1},
                     {"from inside", Vector3d(0, 0.5, 0), Vector3d(1, 0, 0), 1, 1},
                     {"pointing away", Vector3d(0, -5, 0), Vector3d(0, -1, 0), 0, 0},
                     {"a miss", Vector3d(-5, 5, 0), Vector3d(1, 0, 0), 0, 0},
                     {"no direction", Vector3d(-5, 0, 0), Vector3d(0, 0, 0), 0, 0},
                 });
    // The numeric values themselves are checked, so renumbering the statistics shows up here.
    EXPECT_EQ(qel::Ovus_Tests, 54);
    EXPECT_EQ(qel::Ovus_Tests_Succeeded, 55);
}

TEST_F(ShapeTest, OvusClippedHitsAreDropped)
{
    // Clipped by the half space x >= 0 (a scripted region); a child of a
    // CSG object reports the same crossings.
    for (bool child : {false, true})
    {
        SCOPED_TRACE(child ? "child" : "top level");
        OvusPtr o = MakeOvus(1, 1);
        if (child)
            o->Type |= qel::OBJ_CHILD;
        // The region is handed to the ovus through clippedBy and is not deleted by this test. Its
        // bounds are finite, but 10 exceeds the extent of the ovus, so within the solid it acts as
        // the half space.
        qel_test::ScriptedObject* clip = new qel_test::ScriptedObject();
        clip->insideLow[0] = 0;
        clip->insideLow[1] = clip->insideLow[2] = -10;
        clip->insideHigh[0] = clip->insideHigh[1] = clip->insideHigh[2] = 10;
        o->clippedBy.push_back(clip);

        const double ring = 2 - kH1;
        // The band ray crosses at x = -1.134 and 1.134 and keeps the second hit. The line x = -0.5
        // loses both of its hits and does not count as a success, and x = 0.5 keeps both.
        ExpectCounts(*o, qel::Ovus_Tests, qel::Ovus_Tests_Succeeded,
                     {
                         {"band, near half clipped", Vector3d(-5, 0.5, 0), Vector3d(1, 0, 0), 1, 1, 2, 1},
                         {"spheres, both clipped", Vector3d(-0.5, -5, 0), Vector3d(0, 1, 0), 0, 0, 2, 0},
                         {"spheres, both kept", Vector3d(0.5, -5, 0), Vector3d(0, 1, 0), 2, 1, 2, 2},
                     });
        ExpectCase(
            *o,
            {"the far band hit", Vector3d(-5, 0.5, 0), Vector3d(1, 0, 0), {{5 + ring, Vector3d(1, 0, 0)}}});
    }
}

TEST_F(ShapeTest, OvusSurfaceCoordinates)
{
    OvusPtr o = MakeOvus(1, 1);
    // u follows the angle about the axis as a fraction of a full turn: +x is 0, +z 0.25, -x 0.5
    // and -z 0.75. v is the elevation seen from the mapping centre, from 0 at the bottom pole to 1
    // at the top. The bottom sphere case lies 1.3 below that centre and 0.6 from the axis, which
    // gives v of about 0.138.
    const double ring = 2 - kH1;
    // The mapping centre is (0, 0.5, 0), on the band's widest ring.
    const std::vector<RayCase> cases = {
        {"ring from -x to +x",
         Vector3d(-5, 0.5, 0),
         Vector3d(1, 0, 0),
         {{5 - ring, std::nullopt, Vector2d(0.5, 0.5)}, {5 + ring, std::nullopt, Vector2d(0, 0.5)}}},
        {"ring from -z to +z",
         Vector3d(0, 0.5, -5),
         Vector3d(0, 0, 1),
         {{5 - ring, std::nullopt, Vector2d(0.75, 0.5)}, {5 + ring, std::nullopt, Vector2d(0.25, 0.5)}}},
        {"the poles lie on the axis: u is 0",
         Vector3d(0, -5, 0),
         Vector3d(0, 1, 0),
         {{4, std::nullopt, Vector2d(0, 0)}, {7, std::nullopt, Vector2d(0, 1)}}},
        {"bottom sphere, below the centre",
         Vector3d(-5, -0.8, 0),
         Vector3d(1, 0, 0),
         {{4.4, std::nullopt, Vector2d(0.5, std::atan2(-1.3, 0.6) / kPi + 0.5)},
          {5.6, std::nullopt, Vector2d(0, std::atan2(-1.3, 0.6) / kPi + 0.5)}}},
    };
    ExpectCases(*o, cases, 1e-8);

    // The mapping moves with the object.
    TranslateBy(o.get(), 5, -1, 2);
    // The mapping centre has moved to (5, -0.5, 2), so the same crossing keeps its coordinates
    // although its world position changed.
    ExpectCase(*o,
               {"moved ring",
                Vector3d(0, -0.5, 2),
                Vector3d(1, 0, 0),
                {{5 - ring, std::nullopt, Vector2d(0.5, 0.5)}, {5 + ring}}},
               1e-8);

    // The mapping centre itself leaves the result as it was.
    double uv[2] = {-7, -8};
    o->CalcUV(Vector3d(5, -0.5, 2), uv);
    // The preset values lie outside the 0 to 1 range, so a write would show. A caller has to set
    // uv beforehand if the point can be the mapping centre, where no direction exists.
    EXPECT_EQ(uv[0], -7);
    EXPECT_EQ(uv[1], -8);
    // The same holds when the point arrives through UVCoord and a hit record.
    const qel::Intersection hit(0.0, Vector3d(5, -0.5, 2), o.get());
    o->UVCoord(uv, &hit, Thread());
    EXPECT_EQ(uv[0], -7);
    EXPECT_EQ(uv[1], -8);
}

TEST_F(ShapeTest, OvusBoxContainsTheTransformedSurface)
{
    for (const Form& f : kForms)
        for (bool transformed : {false, true})
        {
            SCOPED_TRACE(std::string(f.name) + (transformed ? ", transformed" : ""));
            OvusPtr o = MakeOvus(f.bottom, f.top);
            if (transformed)
            {
                // The box is compared as these calls leave it, with no explicit Compute_BBox in
                // between, so transforming the ovus has to keep its box up to date.
                ScaleBy(o.get(), 2, 0.5, 1);
                RotateBy(o.get(), 30, 45, 60);
                TranslateBy(o.get(), 3, -2, 1);
            }
            const double B = f.bottom, T = f.top;
            for (int i = 0; i <= 40; ++i)
            {
                // Runs from the bottom pole at i = 0 to the top pole at i = 40, where the ring
                // shrinks to a point. The check is one-sided: a box larger than needed passes as
                // well.
                const double y = -B + (2 * B + T) * i / 40.0;
                const double rho = ProfileAt(*o, y);
                for (int j = 0; j < 24; ++j)
                {
                    const double a = 2 * kPi * j / 24.0;
                    Vector3d p(rho * std::cos(a), y, rho * std::sin(a));
                    qel::MTransPoint(p, p, o->objectTransform);
                    EXPECT_TRUE(InBox(o->bbox, p));
                }
            }
        }
}

TEST_F(ShapeTest, OvusCopyOwnsItsTransform)
{
    OvusPtr o = MakeOvus(1, 1.5);
    ScaleBy(o.get(), 2, 2, 2);
    TranslateBy(o.get(), 0, 1, 0);
    o->Flags |= qel::FLAG_STURM;
    // The cast gives null if the copy is not an Ovus, which the next line turns into a clean stop.
    OvusPtr copy(dynamic_cast<Ovus*>(qel::Copy_Object(o.get())));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->objectTransform, nullptr);
    EXPECT_NE(copy->objectTransform, o->objectTransform);
    EXPECT_EQ(copy->Type, qel::OBJ_STURM_CAPABLE);
    EXPECT_EQ(copy->Flags, qel::FLAG_STURM);
    EXPECT_EQ(copy->bottom_radius, o->bottom_radius);
    EXPECT_EQ(copy->top_radius, o->top_radius);
    EXPECT_EQ(copy->spindle_offset, o->spindle_offset);
    EXPECT_EQ(copy->spindle_height, o->spindle_height);
    EXPECT_EQ(copy->bottom_limit, o->bottom_limit);
    EXPECT_EQ(copy->top_limit, o->top_limit);
    EXPECT_EQ(copy->spindle_radius, o->spindle_radius);
    // Destroys the source before the copy is traced, so the copy has to work without anything the
    // source owned, above all its transform.
    o.reset();

    // World poles at y = 1 - 2 and 1 + 2 * 2.5.
    ExpectCase(*copy, {"copy after the source is gone",
                       Vector3d(0, -10, 0),
                       Vector3d(0, 1, 0),
                       {{9, Vector3d(0, -1, 0)}, {16, Vector3d(0, 1, 0)}}});
}

TEST_F(ShapeTest, OvusWithoutATransformIsUntransformed)
{
    // A transform-less ovus (one that lost it) behaves as the identity and
    // gets a transform of its own when transformed.
    OvusPtr o = MakeOvus(1, 1);
    // The pointer has to be cleared after the transform is destroyed, since the ovus would
    // otherwise go on using freed memory.
    qel::Destroy_Transform(o->objectTransform);
    o->objectTransform = nullptr;
    // Without a transform the box must be that of the object space, with the height 2 * 1 + 1 = 3.
    o->Compute_BBox();
    EXPECT_FLOAT_EQ(o->bbox.lengths[1], 3.0f);
    ExpectCase(*o, {"up the axis", Vector3d(0, -5, 0), Vector3d(0, 1, 0), {{4, Vector3d(0, -1, 0)}, {7}}});
    EXPECT_TRUE(o->Inside(Vector3d(0, 1, 0).data(), Thread()));
    // Moving by 1 shifts the depths from 4 and 7 to 5 and 8, which shows that the newly made
    // transform started out as the identity.
    TranslateBy(o.get(), 0, 1, 0);
    ASSERT_NE(o->objectTransform, nullptr);
    ExpectCase(*o, {"moved up", Vector3d(0, -5, 0), Vector3d(0, 1, 0), {{5}, {8}}});
}

} // namespace
