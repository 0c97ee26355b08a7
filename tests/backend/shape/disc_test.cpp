/*
 * Checks a flat disc with an optional hole: its constructed state, ray hits, inside answers,
 * bounding box, counters and copies. Place writes a disc's fields and has it derive the rest, and
 * tables of cases then go to the shared helpers that compare hits and inside answers with
 * hand-worked values. The transformation tests do the same after moving the disc, and the box test
 * rebuilds rim points with its own axes so that the disc's frame isn't checked against itself.
 * Depths are measured in lengths of the ray's direction, so an unnormalised ray gives a smaller or
 * larger number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/box.h"
#include "backend/shape/disc.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Vector3d;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ShapeTest;

const double kPi = 3.14159265358979323846;
const Vector3d kDown(0, 0, -1);
const Vector3d kUp(0, 0, 1);

// Sets the disc up as the parser does: centre, unit normal, radii, frame.
void Place(qel::Disc& disc, const Vector3d& center, const Vector3d& normal, double radius, double hole = 0.0)
{
    disc.center = center;
    disc.normal = normal.normalized();
    // With a unit normal n the plane is dot(n, p) + planeConstant = 0, so centre (1, 2, 3) facing
    // +y gives -2. It must be taken from the normalised normal, not from the argument.
    disc.planeConstant = -dot(disc.center, disc.normal);
    disc.outerRadiusSquared = radius * radius;
    disc.innerRadiusSquared = hole * hole;
    // Comes last because it works from the fields above; the frame and box would otherwise still
    // describe the constructed disc.
    disc.Compute_Disc();
}

// Two unit vectors across the unit normal n.
void Across(const Vector3d& n, Vector3d& u, Vector3d& v)
{
    // The helper axis must not lie near n, or the cross product shrinks towards zero and
    // normalising it loses accuracy. Below 0.9 the x axis is at least about 25 degrees away; from
    // 0.9 on, n.y is at most about 0.44 and the y axis serves.
    u = cross(n, std::fabs(n.x()) < 0.9 ? Vector3d(1, 0, 0) : Vector3d(0, 1, 0)).normalized();
    // Already of unit length, since n and u are perpendicular unit vectors. For n = (0, 0, 1) the
    // pair is u = (0, 1, 0) and v = (-1, 0, 0).
    v = cross(n, u);
}

TEST_F(ShapeTest, DiscConstructedIsTheUnitDisc)
{
    qel::Disc disc;
    ASSERT_NE(disc.objectTransform, nullptr);
    EXPECT_EQ(disc.normal, kUp);
    EXPECT_EQ(disc.outerRadiusSquared, 1.0);
    EXPECT_EQ(disc.innerRadiusSquared, 0.0);
    EXPECT_FLOAT_EQ(disc.bbox.corner[0], -1.0f);
    // A flat disc still gets a box with some thickness, 0.001 to each side of its plane.
    EXPECT_FLOAT_EQ(disc.bbox.corner[2], -0.001f);
    EXPECT_FLOAT_EQ(disc.bbox.lengths[1], 2.0f);
    EXPECT_FLOAT_EQ(disc.bbox.lengths[2], 0.002f);
    ExpectCases(disc, {{"through the centre", {0, 0, 3}, kDown, {{3.0, kUp}}}});
}

TEST_F(ShapeTest, DiscWithHoleRays)
{
    qel::Disc disc;
    Place(disc, {0, 0, 0}, kUp, 2.0, 1.0);
    // Each row is a name, an origin, a direction and the expected hits, an empty list being a
    // miss. In the oblique row the unit direction is (0, 0.6, -0.8), so 5 units lead from (0,
    // -4.5, 4) to (0, -1.5, 0), between the radii 1 and 2. The nearly parallel ray would reach the
    // plane at x = 1.5, inside the ring, so it's the tiny slope that rules it out and not the
    // radius.
    ExpectCases(disc, {
                          {"through the ring", {1.5, 0, 5}, kDown, {{5.0, kUp}}},
                          {"through the hole", {0.5, 0, 5}, kDown, {}},
                          {"beyond the rim", {2.5, 0, 5}, kDown, {}},
                          {"on the inner rim", {1, 0, 5}, kDown, {{5.0, kUp}}},
                          {"on the outer rim", {0, -2, 5}, kDown, {{5.0, kUp}}},
                          // The stored normal, whichever side the ray comes from.
                          {"from below", {0, -1.5, -3}, kUp, {{3.0, kUp}}},
                          {"oblique", {0, -4.5, 4}, Vector3d(0, 3, -4).normalized(), {{5.0, kUp}}},
                          {"unnormalised direction", {1.5, 0, 5}, {0, 0, -2}, {{2.5}}},
                          {"parallel in the plane", {-5, 1.5, 0}, {1, 0, 0}, {}},
                          {"parallel above", {-5, 1.5, 1}, {1, 0, 0}, {}},
                          {"nearly parallel", {0.5, 0, 1e-11}, Vector3d(1, 0, -1e-11).normalized(), {}},
                          {"moving away", {1.5, 0, 5}, kUp, {}},
                          {"starting on the disc, leaving", {1.5, 0, 0}, kUp, {}},
                          {"starting on the disc, crossing", {1.5, 0, 0}, kDown, {}},
                          // Strict at both ends, unlike the plane.
                          {"depth exactly 1e-6", {1.5, 0, 1e-6}, kDown, {}},
                          {"depth just above 1e-6", {1.5, 0, 2e-6}, kDown, {{2e-6}}},
                          {"depth exactly 1e7", {1.5, 0, 1e7}, kDown, {}},
                      });
    // Inside means strictly behind the plane; neither the rim nor the hole matters, so a point at
    // x = 5 counts although the radius is 2.
    ExpectInside(disc, {
                           {"behind", {0, 0, -1}, true},
                           {"behind, beyond the rim", {5, 0, -1}, true},
                           {"on the disc", {1.5, 0, 0}, false},
                           {"in front", {0, 0, 1}, false},
                       });

    // Inversion swaps the inside answers, so points on the plane now count as inside. Hits and the
    // reported normal stay as they were.
    disc.Invert();
    EXPECT_NE(disc.Flags & qel::FLAG_INVERTED, 0u);
    ExpectCases(disc, {{"through the ring", {1.5, 0, 5}, kDown, {{5.0, kUp}}}});
    ExpectInside(disc, {
                           {"behind", {0, 0, -1}, false},
                           {"on the disc", {1.5, 0, 0}, true},
                           {"in front", {0, 0, 1}, true},
                       });
}

// The disc only reads its frame: each case sets it up, transforms it and
// checks rays, normals and inside answers in the world.
struct TransformedDiscCase
{
    std::string name;
    // Receives a newly constructed disc, so it must place it before applying any transformation.
    std::function<void(qel::Disc&)> setUp;
    std::vector<RayCase> rays;
    std::vector<InsideCase> inside;
};

// Taking a reference lets callers pass a temporary such as Scaling(1, 1, 4), which lives until the
// full call has ended.
void TransformDisc(qel::Disc& disc, const qel::Transform_Struct& t)
{
    disc.Transform(&t);
}

TEST_F(ShapeTest, DiscTransformedRays)
{
    const Vector3d n = Vector3d(1, 1, 1).normalized();
    Vector3d u, v;
    Across(n, u, v);
    // The set-up functions capture n by reference and the fixture by pointer, so they may run only
    // while this test is active.
    const std::vector<TransformedDiscCase> cases = {
        {"placed by centre and normal",
         [](qel::Disc& d) {
             Place(d, {1, 2, 3}, {0, 1, 0}, 1.0);
         },
         {{"through the centre", {1, 10, 3}, {0, -1, 0}, {{8.0, Vector3d(0, 1, 0)}}},
          {"near the rim", {1.9, 10, 3}, {0, -1, 0}, {{8.0}}},
          {"near the rim across", {1, 10, 3.95}, {0, -1, 0}, {{8.0}}},
          {"beyond the rim", {2.1, 10, 3}, {0, -1, 0}, {}}},
         {{"behind", {1, 1, 3}, true}, {"in front", {1, 3, 3}, false}}},
        {"tilted normal",
         [&](qel::Disc& d) {
             // The offsets 0.9 u and 1.1 v lie across the normal, so they are true distances from
             // the centre, on either side of radius 1.
             Place(d, {0, 0, 0}, n, 1.0);
         },
         {{"along the normal", n * 3.0, -n, {{3.0, n}}},
          {"near the rim", u * 0.9 + n * 3.0, -n, {{3.0, n}}},
          {"beyond the rim", v * 1.1 + n * 3.0, -n, {}},
          {"in the plane", u * -3.0, u, {}}},
         {{"behind", -n, true}, {"in front", n, false}}},
        {"scaled unevenly",
         [this](qel::Disc& d)
         {
             Place(d, {0, 0, 0}, kUp, 1.0);
             // Scale takes the factors and the matrix separately, and the two must describe the
             // same scaling.
             const double s[3] = {2, 1, 1};
             const qel::Transform_Struct t = Scaling(2, 1, 1);
             d.Scale(s, &t);
         },
         {{"along the long axis", {1.5, 0, 5}, kDown, {{5.0, kUp}}},
          {"along the short axis", {0, 0.9, 5}, kDown, {{5.0, kUp}}},
          {"beyond the short axis", {0, 1.5, 5}, kDown, {}}},
         {}},
        {"scaled along its normal",
         [this](qel::Disc& d)
         {
             // Starting off the origin makes the scaling move the plane as well, from z = 1 to z =
             // 4. From z = 10 that is 6 units, or 2 steps of a direction of length 3.
             Place(d, {0, 0, 1}, kUp, 1.0);
             TransformDisc(d, Scaling(1, 1, 4));
         },
         // The local direction shrinks to a quarter: depths stay world depths.
         {{"down", {0, 0, 10}, kDown, {{6.0, kUp}}},
          {"down, unnormalised", {0.5, 0, 10}, {0, 0, -3}, {{2.0}}}},
         {{"behind", {0, 0, 3.9}, true}, {"in front", {0, 0, 4.1}, false}}},
        {"rotated",
         [this](qel::Disc& d)
         {
             Place(d, {0, 0, 0}, kUp, 1.0);
             // A quarter turn about x carries +z to -y, so the disc lands in the plane y = 0. A
             // ray down y then runs along the normal and a ray down z runs within the plane.
             const double a[3] = {90, 0, 0};
             const qel::Transform_Struct t = Rotation(90, 0, 0);
             d.Rotate(a, &t);
         },
         {{"down y", {0, 5, 0.5}, {0, -1, 0}, {{5.0, Vector3d(0, -1, 0)}}},
          {"down y beyond the rim", {0, 5, 1.5}, {0, -1, 0}, {}},
          {"down z", {0, 0.5, 5}, kDown, {}}},
         {{"+y side", {0, 1, 0}, true}, {"-y side", {0, -1, 0}, false}}},
        {"tilted, then scaled and translated",
         [this](qel::Disc& d)
         {
             Place(d, {0, 0, 0}, {1, 0, 1}, 1.0);
             TransformDisc(d, Scaling(1, 1, 2));
             const double m[3] = {0, 3, 0};
             // Centre moves to y = 3, so the ray at y = 0 crosses the plane 3 away from it, beyond
             // radius 1.
             const qel::Transform_Struct t = Translation(0, 3, 0);
             d.Translate(m, &t);
         },
         // The plane x + z = 0 becomes x + z/2 = 0, lifted by 3 in y.
         {{"along -x", {2, 3, 0}, {-1, 0, 0}, {{2.0, Vector3d(1, 0, 0.5)}}},
          {"along -x, below", {2, 0, 0}, {-1, 0, 0}, {}}},
         {{"behind", {-1, 3, 0}, true}, {"in front", {1, 3, 0}, false}}},
    };
    for (const TransformedDiscCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Disc disc;
        c.setUp(disc);
        ExpectCases(disc, c.rays);
        ExpectInside(disc, c.inside);
        // center and planeConstant are left as given by the transformations.
        EXPECT_NEAR(disc.normal.length(), 1.0, 1e-12);
    }
}

// The box of a transformed disc holds every point of its rim, and the
// default box test lets through every ray that meets the disc.
TEST_F(ShapeTest, DiscBoxHoldsItsRim)
{
    struct BoxCase
    {
        std::string name;
        Vector3d center, normal;
        double radius;
        // Applied after placing; identity when not given.
        qel::Transform_Struct transform;
    };
    const std::vector<BoxCase> cases = {
        {"placed along y", {1, 2, 3}, {0, 1, 0}, 2.0, Translation(0, 0, 0)},
        {"tilted", {-1, 0.5, 2}, {1, 2, 3}, 1.5, Translation(0, 0, 0)},
        {"facing -z", {0, 0, -4}, {0, 0, -1}, 3.0, Translation(0, 0, 0)},
        {"rotated", {0, 0, 0}, {0, 0, 1}, 1.0, Rotation(30, -45, 60)},
        {"scaled unevenly", {1, 0, 0}, {0, 1, 1}, 1.0, Scaling(3, 0.5, 2)},
        {"translated", {0, 0, 0}, {1, 0, 0}, 2.0, Translation(-7, 8, 9)},
    };
    for (const BoxCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Disc disc;
        Place(disc, c.center, c.normal, c.radius);
        TransformDisc(disc, c.transform);

        // Place normalises only its own copy, and rows such as (1, 2, 3) aren't of unit length.
        const Vector3d n = c.normal.normalized();
        Vector3d u, v;
        Across(n, u, v);
        for (int i = 0; i < 64; ++i)
        {
            const double a = 2.0 * kPi * i / 64;
            // Rim points placed independently of the disc's own frame.
            Vector3d rim = c.center + c.radius * (std::cos(a) * u + std::sin(a) * v);
            qel::MTransPoint(rim, rim, &c.transform);
            for (int axis = 0; axis < 3; ++axis)
            {
                const double low = disc.bbox.corner[axis];
                const double high = low + disc.bbox.lengths[axis];
                // The allowance grows with the coordinate because the box is compared in single
                // precision while the rim is computed in double: 1e-5 near 0, 1e-4 near 9.
                const double slack = 1e-5 * (1.0 + std::fabs(rim[axis]));
                EXPECT_GE(rim[axis], low - slack) << "point " << i << " axis " << axis;
                EXPECT_LE(rim[axis], high + slack) << "point " << i << " axis " << axis;
            }

            // A ray onto a point just inside the rim, through the generic
            // nearest-hit query with its box pre-test.
            Vector3d inner = c.center + 0.99 * c.radius * (std::cos(a) * u + std::sin(a) * v);
            // Both ends are transformed as points and the direction is taken afterwards, so the
            // ray still meets the target under uneven scaling, where a transformed normal would
            // point elsewhere.
            Vector3d off = c.center + 0.99 * c.radius * (std::cos(a) * u + std::sin(a) * v) + n;
            qel::MTransPoint(inner, inner, &c.transform);
            qel::MTransPoint(off, off, &c.transform);
            // Unit length makes the hit depth comparable with the plain distance between the two
            // points.
            const Vector3d direction = (inner - off).normalized();
            qel::Intersection hit;
            ASSERT_TRUE(qel::Find_Intersection(&hit, &disc, qel::Ray(off, direction), Thread()))
                << "point " << i;
            EXPECT_NEAR(hit.depth, (inner - off).length(), 1e-9);
        }
    }

    // The box of the disc in y = 2 of radius 2 around (1, 2, 3), 0.002 thick.
    qel::Disc disc;
    Place(disc, {1, 2, 3}, {0, 1, 0}, 2.0);
    EXPECT_FLOAT_EQ(disc.bbox.corner[0], -1.0f);
    EXPECT_FLOAT_EQ(disc.bbox.corner[1], 1.999f);
    EXPECT_FLOAT_EQ(disc.bbox.corner[2], 1.0f);
    EXPECT_FLOAT_EQ(disc.bbox.lengths[0], 4.0f);
    EXPECT_NEAR(disc.bbox.lengths[1], 0.002f, 1e-6);
    EXPECT_FLOAT_EQ(disc.bbox.lengths[2], 4.0f);
}

TEST_F(ShapeTest, DiscCountsTestsAndSuccesses)
{
    qel::Disc disc;
    Place(disc, {0, 0, 0}, kUp, 2.0, 1.0);
    // The clip covers x from -3 to 0, so it keeps the hit at x = -1.5 and rejects the one at x =
    // 1.5, though both lie in the ring. The unique_ptr keeps ownership; the disc is given a plain
    // pointer, so the box must outlive the calls below.
    auto clip = std::make_unique<qel::Box>();
    clip->corner1 = Vector3d(-3, -3, -1);
    clip->corner2 = Vector3d(0, 3, 1);
    clip->Compute_BBox();
    disc.clippedBy.push_back(clip.get());

    ExpectCounts(disc, qel::Disc_Tests, qel::Disc_Tests_Succeeded,
                 {
                     {"parallel", {-5, 1.5, 1}, {1, 0, 0}, 0, 0, 0, 0},
                     {"moving away", {-1.5, 0, 5}, kUp, 0, 0, 0, 0},
                     {"through the hole", {-0.5, 0, 5}, kDown, 0, 0, 0, 0},
                     {"depth exactly 1e-6", {-1.5, 0, 1e-6}, kDown, 0, 0, 0, 0},
                     {"inside the clip", {-1.5, 0, 5}, kDown, 1, 1, 1, 1},
                     // The disc counts its success before the clipping test rejects it.
                     {"outside the clip", {1.5, 0, 5}, kDown, 0, 1, 1, 0},
                 });
    // Disc rays must not be counted as plane tests, although a disc is cut from a plane.
    EXPECT_EQ(Counter(qel::Plane_Tests), 0u);
}

TEST_F(ShapeTest, DiscCopyOwnsItsTransform)
{
    qel::Disc disc;
    Place(disc, {1, 2, 3}, {0, 1, 0}, 2.0, 0.5);
    disc.Invert();
    std::unique_ptr<qel::ObjectBase> copy(disc.Copy());
    auto* discCopy = dynamic_cast<qel::Disc*>(copy.get());
    ASSERT_NE(discCopy, nullptr);
    ASSERT_NE(discCopy->objectTransform, nullptr);
    // A shared transform would let a move of the copy shift the original too.
    EXPECT_NE(discCopy->objectTransform, disc.objectTransform);
    EXPECT_EQ(discCopy->center, disc.center);
    EXPECT_EQ(discCopy->normal, disc.normal);
    EXPECT_EQ(discCopy->planeConstant, disc.planeConstant);
    EXPECT_EQ(discCopy->innerRadiusSquared, 0.25);
    EXPECT_EQ(discCopy->outerRadiusSquared, 4.0);
    EXPECT_EQ(discCopy->Flags, disc.Flags);

    // Moving the copy leaves the original where it was.
    TransformDisc(*discCopy, Translation(0, 5, 0));
    ExpectCases(disc, {{"down", {1, 10, 4}, {0, -1, 0}, {{8.0}}}});
    ExpectCases(*discCopy, {{"down", {1, 10, 4}, {0, -1, 0}, {{3.0}}}});
    EXPECT_FLOAT_EQ(disc.bbox.corner[1], 1.999f);
    EXPECT_FLOAT_EQ(discCopy->bbox.corner[1], 6.999f);
}

} // namespace
