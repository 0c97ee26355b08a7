/*
 * Checks how a qel::Plane behaves under rays, inside tests, transformations, copying, counting and
 * clipping. The helpers build transforms and clip shapes, and Apply feeds one Step to a shape in
 * the way the generic operations would. The tests then set up a plane and pass rows of rays or
 * points to the Expect functions of the ShapeTest fixture, which compare hits, normals and sides
 * with hand-computed values. A plane keeps its position either in its normal and distance or, once
 * it has an objectTransform, in that matrix, and many tests run over both forms. Clips have to be
 * attached before Compute_BBox is called, because the plane's box is derived from them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/box.h"
#include "backend/shape/disc.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Vector3d;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ShapeTest;

// Both have length 1, so a depth along them is a plain distance: from y = 5 down to y = 0 is 5.
const Vector3d kDown(0, -1, 0);
const Vector3d kUp(0, 1, 0);

// One transformation step as the generic operations hand it to a shape.
struct Step
{
    enum Kind
    {
        kTranslate,
        kRotate,
        kScale,
        kInvert
    } kind;
    // Defaulted so that a kInvert step, which has no vector, can be written as {Step::kInvert}.
    Vector3d v = Vector3d();
};

// Translate, Rotate and Scale receive the raw vector and the matrix built from that same vector.
// The two have to agree, since a shape may use either one: the vector to move its own values, or
// the matrix to extend an objectTransform. Invert takes neither, so t stays untouched in that
// case.
void Apply(qel::ObjectBase& shape, const Step& step)
{
    qel::Transform_Struct t;
    switch (step.kind)
    {
    case Step::kTranslate:
        qel::Compute_Translation_Transform(&t, step.v);
        shape.Translate(step.v.data(), &t);
        break;
    case Step::kRotate:
        qel::Compute_Rotation_Transform(&t, step.v);
        shape.Rotate(step.v.data(), &t);
        break;
    case Step::kScale:
        qel::Compute_Scaling_Transform(&t, step.v);
        shape.Scale(step.v.data(), &t);
        break;
    case Step::kInvert:
        shape.Invert();
        break;
    }
}

// x' = x, y' = y + x, z' = z: takes the plane y = 0 to the plane y = x.
qel::Transform_Struct Shear()
{
    qel::MATRIX m;
    qel::MIdentity(m);
    // Points multiply the matrix as row vectors, so row 0, column 1 is the share of x that goes
    // into y: (2, 0, 0) becomes (2, 2, 0).
    m[0][1] = 1.0;
    qel::Transform_Struct t;
    qel::Compute_Matrix_Transform(&t, m);
    return t;
}

std::unique_ptr<qel::Box> MakeBox(const Vector3d& low, const Vector3d& high)
{
    auto box = std::make_unique<qel::Box>();
    box->corner1 = low;
    box->corner2 = high;
    // Has to follow the corners, because the bounding box is worked out from them.
    box->Compute_BBox();
    return box;
}

// A sphere turned inside out: as a clip it keeps what lies outside it.
std::unique_ptr<qel::Sphere> MakeHole(const Vector3d& center, double radius)
{
    auto hole = std::make_unique<qel::Sphere>();
    hole->center = center;
    hole->radius = radius;
    hole->Compute_BBox();
    qel::Invert_Object(hole.get());
    return hole;
}

// A bounding box stores a corner and lengths, not two corners, so the high side is the sum: corner
// -2 with length 3 ends at 1. The stored values are floats, hence the cast and a comparison that
// allows a few units of rounding.
void ExpectBox(const qel::Bounding_Box_Struct& box, const Vector3d& low, const Vector3d& high)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        EXPECT_FLOAT_EQ(box.corner[axis], static_cast<float>(low[axis])) << "axis " << axis;
        EXPECT_FLOAT_EQ(box.corner[axis] + box.lengths[axis], static_cast<float>(high[axis]))
            << "axis " << axis;
    }
}

TEST_F(ShapeTest, PlaneDefaultRays)
{
    qel::Plane plane;
    EXPECT_EQ(plane.objectTransform, nullptr);
    EXPECT_TRUE(plane.bbox.IsUnbounded());
    // The depth is the height above the plane divided by how fast the ray descends. The oblique
    // ray starts at 4 and drops 0.8 per unit, giving 5; the unnormalised one drops 2 per unit,
    // giving 2.5. Depths from 1e-6 to 1e7 count, both ends included. The slope 2e-10 is still a
    // hit, at 1e-4 / 2e-10 = 5e5.
    ExpectCases(plane, {
                           {"down from 5", {0, 5, 0}, kDown, {{5.0, kUp}}},
                           {"up from 5", {0, 5, 0}, kUp, {}},
                           {"up from below", {1, -3, 2}, kUp, {{3.0, kUp}}},
                           {"oblique", {0, 4, 0}, Vector3d(3, -4, 0).normalized(), {{5.0, kUp}}},
                           {"unnormalised direction", {0, 5, 0}, {0, -2, 0}, {{2.5}}},
                           {"parallel in the plane", {0, 0, 0}, {1, 0, 0}, {}},
                           {"parallel above", {0, 1, 0}, {0, 0, 1}, {}},
                           // |n| = 1e-11 would hit at 1e6 but counts as parallel.
                           {"nearly parallel", {0, -1e-5, 0}, {1, 1e-11, 0}, {}},
                           {"just not parallel", {0, -1e-4, 0}, {1, 2e-10, 0}, {{5e5}}},
                           {"depth exactly 1e-6", {0, 1e-6, 0}, kDown, {{1e-6}}},
                           {"depth below 1e-6", {0, 0.9e-6, 0}, kDown, {}},
                           {"starting on the plane", {0, 0, 0}, kDown, {}},
                           {"depth exactly 1e7", {0, 1e7, 0}, kDown, {{1e7}}},
                           {"depth beyond 1e7", {0, 2e7, 0}, kDown, {}},
                       });
    // The plane is a solid half-space: the side its normal points away from is inside, and so is
    // the surface itself. The last row shows that the tolerance is smaller than 2e-10.
    ExpectInside(plane, {
                            {"on the plane", {3, 0, -2}, true},
                            {"below", {0, -1, 0}, true},
                            {"above", {0, 1, 0}, false},
                            {"just above the tolerance", {0, 2e-10, 0}, false},
                        });
}

TEST_F(ShapeTest, PlaneInvertTurnsTheEquationRound)
{
    qel::Plane plane;
    plane.Invert();
    // The negated normal already carries the inversion. Setting the flag as well would record it
    // twice.
    EXPECT_EQ(plane.Flags & qel::FLAG_INVERTED, 0u);
    EXPECT_EQ(plane.normal, Vector3d(0, -1, 0));
    ExpectCases(plane, {{"down from 5", {0, 5, 0}, kDown, {{5.0, kDown}}}});
    // Points on the surface stay inside after the inversion, so a plane and its inverse share
    // their boundary.
    ExpectInside(plane, {
                            {"on the plane", {0, 0, 0}, true},
                            {"above", {0, 1, 0}, true},
                            {"below", {0, -1, 0}, false},
                        });
}

// Each transformed plane is checked twice: with its equation moved in place
// and after it has taken an objectTransform, which every later step then
// goes through. Both must give the same surface.
struct TransformedPlaneCase
{
    std::string name;
    Vector3d normal;
    // The surface is where normal · p + distance = 0, so the plane y = 2 with an upward normal has
    // distance -2.
    double distance;
    // Applied in list order, which matters: moving y = 0 up by 1 and then scaling y by 3 gives y =
    // 3, while the reverse order gives y = 1.
    std::vector<Step> steps;
    std::vector<RayCase> rays;
    std::vector<InsideCase> inside;
};

TEST_F(ShapeTest, PlaneTransformedWithAndWithoutObjectTransform)
{
    const double s = std::sqrt(0.5);
    // In the tilted case the equation is x + y = 1. Scaling x by 2 makes it x / 2 + y = 1, which
    // meets the y axis at 1 and the x axis at 2. Its normal is (0.5, 1, 0), not the scaled (2, 1,
    // 0), because normals go through the inverse transpose. In the rotated cases a quarter turn
    // about z takes the normal from +y to -x, and the later shift by 7 in y only slides the plane
    // along itself.
    const std::vector<TransformedPlaneCase> cases = {
        {"translated",
         kUp,
         0.0,
         {{Step::kTranslate, {0, 2, 0}}},
         {{"down from 5", {0, 5, 0}, kDown, {{3.0, kUp}}},
          {"down from 1", {0, 1, 0}, kDown, {}},
          {"up from 1", {0, 1, 0}, kUp, {{1.0, kUp}}}},
         {{"on", {0, 2, 0}, true}, {"above", {0, 2.5, 0}, false}, {"below", {0, 1, 0}, true}}},
        {"translated and scaled",
         kUp,
         0.0,
         {{Step::kTranslate, {0, 1, 0}}, {Step::kScale, {1, 3, 1}}},
         {{"down from 5", {0, 5, 0}, kDown, {{2.0, kUp}}}},
         {{"below", {0, 2.9, 0}, true}, {"above", {0, 3.1, 0}, false}}},
        {"tilted, scaled unevenly",
         {s, s, 0},
         -s,
         {{Step::kScale, {2, 1, 1}}},
         {{"along y", {0, 0, 0}, kUp, {{1.0, Vector3d(0.5, 1, 0)}}},
          {"along x", {0, 0, 0}, {1, 0, 0}, {{2.0, Vector3d(0.5, 1, 0)}}}},
         {{"origin", {0, 0, 0}, true}, {"beyond", {2, 1, 0}, false}}},
        {"rotated",
         kUp,
         0.0,
         {{Step::kRotate, {0, 0, 90}}},
         {{"along +x", {-5, 0, 0}, {1, 0, 0}, {{5.0, Vector3d(-1, 0, 0)}}},
          {"along +y", {0, -5, 0}, kUp, {}}},
         {{"+x side", {1, 0, 0}, true}, {"-x side", {-1, 0, 0}, false}}},
        {"rotated and translated",
         kUp,
         0.0,
         {{Step::kRotate, {0, 0, 90}}, {Step::kTranslate, {3, 7, 0}}},
         {{"along +x", {-5, 0, 0}, {1, 0, 0}, {{8.0, Vector3d(-1, 0, 0)}}}},
         {{"+x side", {4, 0, 0}, true}, {"-x side", {2, 0, 0}, false}}},
        {"inverted and translated",
         kUp,
         0.0,
         {{Step::kInvert}, {Step::kTranslate, {0, -1, 0}}},
         {{"down from 5", {0, 5, 0}, kDown, {{6.0, kDown}}}},
         {{"on", {0, -1, 0}, true}, {"above", {0, 0, 0}, true}, {"below", {0, -2, 0}, false}}},
    };

    for (const TransformedPlaneCase& c : cases)
    {
        for (const bool withTransform : {false, true})
        {
            SCOPED_TRACE(c.name + (withTransform ? " (objectTransform)" : " (equation)"));
            qel::Plane plane;
            plane.normal = c.normal;
            plane.distance = c.distance;
            if (withTransform)
            {
                // An identity matrix gives the plane an objectTransform without moving it, so the
                // expected values hold for both runs. It has to come before the steps, or they
                // would already have changed the equation.
                const qel::Transform_Struct identity = Translation(0, 0, 0);
                plane.Transform(&identity);
            }
            for (const Step& step : c.steps)
                Apply(plane, step);
            // The steps themselves must neither create an objectTransform nor drop one, otherwise
            // both runs would exercise the same path.
            EXPECT_EQ(plane.objectTransform != nullptr, withTransform);
            ExpectCases(plane, c.rays);
            ExpectInside(plane, c.inside);
        }
    }
}

TEST_F(ShapeTest, PlaneEquationMovesInPlaceOnlyWithoutObjectTransform)
{
    qel::Plane plane;
    Apply(plane, {Step::kTranslate, {0, 2, 0}});
    // The raised plane is y = 2, and 1 * 2 + distance = 0 gives -2. The normal does not change
    // under a translation.
    EXPECT_DOUBLE_EQ(plane.distance, -2.0);
    EXPECT_EQ(plane.normal, kUp);

    qel::Plane transformed;
    const qel::Transform_Struct shear = Shear();
    transformed.Transform(&shear);
    ASSERT_NE(transformed.objectTransform, nullptr);
    Apply(transformed, {Step::kTranslate, {0, 2, 0}});
    // The equation still describes y = 0 in the plane's own space. Changing it here as well as the
    // matrix would apply the translation twice.
    EXPECT_EQ(transformed.distance, 0.0);
    EXPECT_EQ(transformed.normal, kUp);
    // The shear makes y = 0 the plane y = x; the translation lifts it by 2.
    ExpectCases(transformed, {{"down at x = 2", {2, 10, 0}, kDown, {{6.0, Vector3d(-1, 1, 0)}}},
                              {"down at x = 0", {0, 10, 0}, kDown, {{8.0, Vector3d(-1, 1, 0)}}}});
    // At x = 0 the surface is at y = 2, so (0, 3, 0) lies above it and outside. At x = 2 it is at
    // y = 4, so the same height is inside.
    ExpectInside(transformed, {{"left of it", {0, 3, 0}, false}, {"right of it", {2, 3, 0}, true}});

    // A rotation after the shear goes into the transform too: y = x + 2
    // turned by 90 degrees about z is x + y + 2 = 0.
    Apply(transformed, {Step::kRotate, {0, 0, 90}});
    EXPECT_EQ(transformed.normal, kUp);
    // With y = 0 the turned plane is at x = -2, and with y = 5 it is at x = -7, which gives the
    // depths 2 and 7.
    ExpectCases(transformed,
                {{"along -x from the origin", {0, 0, 0}, {-1, 0, 0}, {{2.0, Vector3d(-1, -1, 0)}}},
                 {"along -x from y = 5", {0, 5, 0}, {-1, 0, 0}, {{7.0, Vector3d(-1, -1, 0)}}}});
    ExpectInside(transformed,
                 {{"turned right side", {-3, 2, 0}, true}, {"turned left side", {-3, 0, 0}, false}});
}

TEST_F(ShapeTest, PlaneCopyOwnsItsTransform)
{
    qel::Plane plane;
    plane.normal = Vector3d(1, 0, 0);
    plane.distance = -1.0;
    std::unique_ptr<qel::ObjectBase> plain(plane.Copy());
    // Copy returns the base type, so the cast both proves that the copy is still a Plane and gives
    // access to its equation.
    auto* plainCopy = dynamic_cast<qel::Plane*>(plain.get());
    ASSERT_NE(plainCopy, nullptr);
    EXPECT_EQ(plainCopy->objectTransform, nullptr);
    EXPECT_EQ(plainCopy->normal, plane.normal);
    EXPECT_EQ(plainCopy->distance, plane.distance);

    const qel::Transform_Struct shear = Shear();
    plane.Transform(&shear);
    std::unique_ptr<qel::ObjectBase> copy(plane.Copy());
    ASSERT_NE(copy->objectTransform, nullptr);
    // Equal matrices at different addresses: a shared pointer would let a later move of one plane
    // shift the other, and both would try to release it.
    EXPECT_NE(copy->objectTransform, plane.objectTransform);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(copy->objectTransform->matrix[i][j], plane.objectTransform->matrix[i][j]);

    // Moving the copy leaves the original where it was.
    Apply(*copy, {Step::kTranslate, {5, 0, 0}});
    // The shear leaves x alone, so the original stays at x = 1, which is 6 away from -5. The copy
    // has moved to x = 6, which is 11 away.
    ExpectCases(plane, {{"along +x", {-5, 0, 0}, {1, 0, 0}, {{6.0}}}});
    ExpectCases(*copy, {{"along +x", {-5, 0, 0}, {1, 0, 0}, {{11.0}}}});
}

TEST_F(ShapeTest, PlaneCountsTestsAndSuccesses)
{
    qel::Plane plane;
    const std::unique_ptr<qel::Box> clip = MakeBox({-1, -1, -1}, {1, 1, 1});
    // The plane only borrows the clip here; the unique_ptr frees it, so destroying the plane must
    // not.
    plane.clippedBy.push_back(clip.get());

    // A ray that is parallel, points away or goes beyond 1e7 adds nothing to the counters, not
    // even a test. The last row meets the plane at x = 3, outside the clip that ends at 1, so it
    // counts as a test and a success yet yields no hit.
    ExpectCounts(plane, qel::Plane_Tests, qel::Plane_Tests_Succeeded,
                 {
                     {"parallel", {0, 1, 0}, {1, 0, 0}, 0, 0, 0, 0},
                     {"behind the ray", {0, 1, 0}, kUp, 0, 0, 0, 0},
                     {"beyond 1e7", {0, 2e7, 0}, kDown, 0, 0, 0, 0},
                     {"inside the clip", {0, 5, 0}, kDown, 1, 1, 1, 1},
                     // The plane counts its success before the clipping test rejects it.
                     {"outside the clip", {3, 5, 0}, kDown, 0, 1, 1, 0},
                 });

    // Intersect alone counts the same way.
    const std::uint64_t tests0 = Counter(qel::Plane_Tests);
    double depth = 0.0;
    // Intersect looks at the surface alone: x = 7 lies outside the clip and is still reported.
    EXPECT_TRUE(plane.Intersect(qel::Ray(Vector3d(7, 2, 0), kDown), &depth, Thread()));
    EXPECT_DOUBLE_EQ(depth, 2.0);
    EXPECT_EQ(Counter(qel::Plane_Tests) - tests0, 1u);
}

TEST_F(ShapeTest, PlaneNearestHitWithAndWithoutTheStack)
{
    // The nearest-hit search over an unclipped plane takes its one depth
    // straight; clipped by a box holding every point, the plane goes through
    // the stack of hits. Both keep the hit worked out here, made alike.
    const double inf = std::numeric_limits<double>::infinity();
    // An expected depth of 0.0 marks a row without a hit. The hit at 5 is lost once the limit
    // drops from infinity to 4, and again when the condition's value rises from -infinity to 6.
    // The last two rows differ only in the subsurface flag, which lets the depth 5e-5 through.
    const qel_test::NearestHitCase cases[] = {
        {"from above", {1, 5, 2}, kDown, false, inf, -inf, 5.0},
        {"from below", {1, -2, 2}, kUp, false, inf, -inf, 2.0},
        {"parallel", {0, 1, 0}, {1, 0, 0}, false, inf, -inf, 0.0},
        {"beyond the limit", {1, 5, 2}, kDown, false, 4.0, -inf, 0.0},
        {"refused by the condition", {1, 5, 2}, kDown, false, inf, 6.0, 0.0},
        {"too close for an ordinary ray", {1, 5e-5, 2}, kDown, false, inf, -inf, 0.0},
        {"a subsurface ray takes it", {1, 5e-5, 2}, kDown, true, inf, -inf, 5e-5},
    };
    qel::Plane plain, clipped;
    // The hits fall at (1, 0, 2), well inside this box, so clipping changes the path taken but not
    // the result.
    const std::unique_ptr<qel::Box> everywhere = MakeBox({-10, -10, -10}, {10, 10, 10});
    clipped.clippedBy.push_back(everywhere.get());

    for (const qel_test::NearestHitCase& c : cases)
        for (qel::Plane* plane : {&plain, &clipped})
        {
            SCOPED_TRACE(plane == &plain ? "plain" : "clipped");
            ExpectNearestHit(*plane, c, qel::Plane_Tests, 1e-12);
        }
}

TEST_F(ShapeTest, PlaneBoxIsTheOverlapOfItsBoundingClips)
{
    const std::unique_ptr<qel::Box> a = MakeBox({-2, -1, -1}, {1, 1, 1});
    const std::unique_ptr<qel::Box> b = MakeBox({0, -3, -1}, {3, 0.5, 2});
    const std::unique_ptr<qel::Box> far = MakeBox({5, 5, 5}, {6, 6, 6});
    const std::unique_ptr<qel::Sphere> hole = MakeHole({0, 0, 0}, 1.0);
    qel::Disc disc;
    disc.Compute_Disc();

    struct BoxCase
    {
        std::string name;
        std::vector<qel::ObjectBase*> clips;
        // When set, low and high are left at their defaults and not compared.
        bool unbounded;
        Vector3d low, high;
    };
    // The overlap takes the greater low and the smaller high on each axis: in x, -2 to 1 and 0 to
    // 3 give 0 to 1. An inverted sphere keeps everything outside it and so cannot limit the box.
    // For the disjoint boxes the low is 5 and the high 1, and the length becomes 0 rather than -4.
    const std::vector<BoxCase> cases = {
        {"no clips", {}, true, {}, {}},
        {"one box", {a.get()}, false, {-2, -1, -1}, {1, 1, 1}},
        {"two overlapping boxes", {a.get(), b.get()}, false, {0, -1, -1}, {1, 0.5, 1}},
        {"the same, other order", {b.get(), a.get()}, false, {0, -1, -1}, {1, 0.5, 1}},
        {"inverted sphere", {hole.get()}, true, {}, {}},
        {"inverted sphere first, then a box", {hole.get(), b.get()}, false, {0, -3, -1}, {3, 0.5, 2}},
        {"disc", {&disc}, true, {}, {}},
        {"disjoint boxes", {a.get(), far.get()}, false, {5, 5, 5}, {5, 5, 5}},
    };
    for (const BoxCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Plane plane;
        plane.clippedBy = c.clips;
        // Assigning clippedBy does not touch the box, so it has to be recomputed here.
        plane.Compute_BBox();
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_GE(plane.bbox.lengths[axis], 0.0f) << "axis " << axis;
        if (c.unbounded)
            EXPECT_TRUE(plane.bbox.IsUnbounded());
        else
            ExpectBox(plane.bbox, c.low, c.high);
    }
}

// What the box is for: no part of a clipped plane that can be seen lies
// outside it, so the bounding hierarchy never culls a visible hit.
TEST_F(ShapeTest, PlaneVisibleClippedHitsLieWithinItsBox)
{
    const std::unique_ptr<qel::Box> a = MakeBox({-2, -1, -1.5}, {1, 1, 1});
    const std::unique_ptr<qel::Box> b = MakeBox({-0.5, -3, -1}, {3, 0.5, 2});
    const std::unique_ptr<qel::Sphere> hole = MakeHole({0.2, 0, 0.1}, 0.3);

    qel::Plane plane;
    plane.normal = Vector3d(0.3, 1, 0.2).normalized();
    plane.distance = 0.1;
    plane.clippedBy = {hole.get(), a.get(), b.get()};
    plane.Compute_BBox();
    // The hole comes first in the list and adds no limit; the box is the overlap of a and b alone.
    ExpectBox(plane.bbox, {-0.5, -1, -1}, {1, 0.5, 1});

    int visible = 0;
    // The grid reaches past the clips on all sides, so rays that should be clipped away are tried
    // too. A step of 0.125 is exact in binary, so both ends at 4 are reached.
    for (double x = -4.0; x <= 4.0; x += 0.125)
        for (double z = -4.0; z <= 4.0; z += 0.125)
            for (const qel::Intersection& hit : HitsOf(plane, qel::Ray(Vector3d(x, 10, z), kDown)))
            {
                ++visible;
                for (int axis = 0; axis < 3; ++axis)
                {
                    // The box is held in floats and the hit in doubles, so a hit on the very edge
                    // needs a little slack.
                    EXPECT_GE(hit.point[axis], plane.bbox.corner[axis] - 1e-6) << "axis " << axis;
                    EXPECT_LE(hit.point[axis], plane.bbox.corner[axis] + plane.bbox.lengths[axis] + 1e-6)
                        << "axis " << axis;
                }
            }
    // Guards against a pass with nothing checked. Over the box lie 13 by 17 grid points, 221 in
    // all, less those that fall in the hole.
    EXPECT_GT(visible, 100);

    // Behind a disc clip (its inside is the half-space behind it) the plane
    // still shows far outside the disc's thin box, so the box stays unbounded.
    qel::Disc disc;
    disc.Compute_Disc();
    qel::Plane behindDisc;
    behindDisc.clippedBy = {&disc};
    behindDisc.Compute_BBox();
    EXPECT_TRUE(behindDisc.bbox.IsUnbounded());
    ExpectCases(behindDisc, {{"behind the disc", {0, 5, -5}, kDown, {{5.0}}},
                             {"in front of the disc", {0, 5, 5}, kDown, {}}});

    // The plane's own box test lets every ray through.
    const float origin[3] = {0.0f, 100.0f, 0.0f};
    const float inverse[3] = {INFINITY, 1.0f, INFINITY};
    // The ray starts at y = 100 and goes up, away from a box that ends at y = 0.5, so a real box
    // test would reject it. The infinite entries are the inverses of the zero x and z directions.
    EXPECT_TRUE(plane.Intersect_BBox(qel::BBoxDirectionOf(inverse), origin, inverse, INFINITY));
}

TEST_F(ShapeTest, PlaneBoxFollowsItsMovedClips)
{
    // Translate_Object moves the clips before the plane, whose box follows.
    auto* plane = new qel::Plane;
    // release() gives up the unique_ptr's hold on the clip, so this plane and its clip live until
    // Destroy_Object, unlike the borrowed clips in the other tests.
    plane->clippedBy.push_back(MakeBox({-1, -1, -1}, {1, 1, 1}).release());
    plane->Compute_BBox();
    const double v[3] = {10, 0, 0};
    const qel::Transform_Struct t = Translation(10, 0, 0);
    // v and t have to describe the same move, as in Apply. Compute_BBox is not called again
    // afterwards: the operation itself has to refresh the plane's box.
    qel::Translate_Object(plane, v, &t);
    ExpectBox(plane->bbox, {9, -1, -1}, {11, 1, 1});
    ExpectCases(*plane,
                {{"at the clip", {10, 5, 0}, kDown, {{5.0}}}, {"at the old clip", {0, 5, 0}, kDown, {}}});

    // A general transformation as well: the sheared clip spans y = x - 1 to
    // y = x + 1 over x = 9 to 11.
    const qel::Transform_Struct shear = Shear();
    qel::Transform_Object(plane, &shear);
    ASSERT_NE(plane->objectTransform, nullptr);
    // The sheared y is y + x, lowest at -1 + 9 = 8 and highest at 1 + 11 = 12, while x and z keep
    // their ranges.
    ExpectBox(plane->bbox, {9, 8, -1}, {11, 12, 1});
    qel::Destroy_Object(plane);
}

} // namespace
