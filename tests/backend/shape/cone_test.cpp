/*
 * Exercises the qel Cone shape, which serves as cone, truncated cone, hourglass and cylinder, from
 * its derivation through ray hits, inside tests, transforms, copying, clipping and counters.
 * Shapes come mostly from MakeCone and MakeCylinder, which fill in ends, radii and the closed flag
 * before calling the derivation, since that turns those fields into the transform, startZ and box.
 * The ConeTest helpers then shoot rays through ShapeTest and compare depths, normals and side
 * codes with values worked out by hand or with those of an equivalent shape. Tests share only
 * constants, so each builds its own shapes. Most tests are tables whose row name appears in the
 * failure message.
 */
#include "backend/shape/cone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Cone;
using qel::Transform_Struct;
using qel::Vector3d;
using qel_test::CountCase;
using qel_test::ExpectedHit;
using qel_test::InBox;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Cone> ConePtr;

const double kRoot2 = std::sqrt(2.0);
const Vector3d kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);
const Vector3d kZero(0, 0, 0);

// A cone as the parser leaves it: ends and radii read, open or not, the cone
// derived, then its box once more.
ConePtr MakeCone(const Vector3d& end1, double radius1, const Vector3d& end2, double radius2,
                 bool open = false)
{
    // A new Cone already has FLAG_CLOSED set, so only the open case has to touch the flag.
    ConePtr c(new Cone());
    c->end1 = end1;
    c->radius1 = radius1;
    c->end2 = end2;
    c->radius2 = radius2;
    if (open)
        c->Flags &= ~qel::FLAG_CLOSED;
    // Reads the ends and radii just set, so it has to follow them. It may swap the ends or set
    // FLAG_CYLINDER, so the fields of the returned shape can differ from the arguments.
    c->Compute_Cone_Data();
    c->Compute_BBox();
    return c;
}

// A cylinder as the parser leaves it.
ConePtr MakeCylinder(const Vector3d& end1, const Vector3d& end2, double radius, bool open = false)
{
    ConePtr c(new Cone());
    // Has to come before the radii are stored, because it sets radius2 to 1 itself as well as
    // marking the shape FLAG_CYLINDER. Called later, it would overwrite the requested radius.
    c->Cylinder();
    c->end1 = end1;
    c->end2 = end2;
    c->radius1 = radius;
    c->radius2 = radius;
    if (open)
        c->Flags &= ~qel::FLAG_CLOSED;
    c->Compute_Cylinder_Data();
    c->Compute_BBox();
    return c;
}

// Whether the box reaches from low to high, up to the rounding to float.
void ExpectBox(const qel::Bounding_Box_Struct& box, const Vector3d& low, const Vector3d& high)
{
    for (int k = 0; k < 3; ++k)
    {
        // The allowance grows with the coordinates, as float rounding does: a box from -2 to 2
        // gets 5e-5, one from -1e6 to 1e6 gets about 20.
        const double slack = 1e-5 * (1 + std::fabs(low[k]) + std::fabs(high[k]));
        EXPECT_NEAR(box.corner[k], low[k], slack) << "axis " << k;
        // The box stores a corner and lengths, not a far corner. Both are widened to double before
        // adding, so the sum brings no further float rounding.
        EXPECT_NEAR(double(box.corner[k]) + double(box.lengths[k]), high[k], slack) << "axis " << k;
    }
}

// Compares exactly, without a tolerance, so it accepts a matrix that was left at or set to the
// identity but not one that merely comes out close to it.
bool IsIdentity(const qel::MATRIX m)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (m[i][j] != (i == j ? 1.0 : 0.0))
                return false;
    return true;
}

// A ray case with the side code (auxInt1) of each hit, in order of depth.
struct SideCase
{
    RayCase ray;
    // Compared as a whole vector, so the number and order of the hits must match as well as their
    // codes. An empty list stands for a miss.
    std::vector<int> sides;
};

// The helpers take ObjectBase references and reach the shape only through its hits and normals, so
// they work alike for cones and cylinders, derived or transformed.
class ConeTest : public ShapeTest
{
protected:
    // Shoots the ray again with the direction as given, not normalised, so a case with a longer
    // direction is tested in the same units here as in ExpectCase.
    std::vector<int> SidesOf(qel::ObjectBase& shape, const RayCase& c)
    {
        std::vector<int> sides;
        for (const qel::Intersection& hit : HitsOf(shape, qel::Ray(c.origin, c.direction)))
            sides.push_back(hit.auxInt1);
        return sides;
    }

    void ExpectSideCases(qel::ObjectBase& shape, const std::vector<SideCase>& cases)
    {
        for (const SideCase& c : cases)
        {
            // Checks the depths and normals of the row; the side codes need the separate
            // comparison below.
            ExpectCase(shape, c.ray);
            EXPECT_EQ(SidesOf(shape, c.ray), c.sides) << c.ray.name;
        }
    }

    // The same hits (depths, sides, normals) of two shapes along the ray.
    void ExpectSameHits(qel::ObjectBase& a, qel::ObjectBase& b, const qel::Ray& ray, double tolerance)
    {
        std::vector<qel::Intersection> ha = HitsOf(a, ray);
        std::vector<qel::Intersection> hb = HitsOf(b, ray);
        // Stops this helper before hb is indexed beyond its end when the counts differ. It returns
        // only from the helper, so a caller's loop goes on with its next ray.
        ASSERT_EQ(ha.size(), hb.size());
        for (std::size_t i = 0; i < ha.size(); ++i)
        {
            EXPECT_NEAR(ha[i].depth, hb[i].depth, tolerance);
            EXPECT_EQ(ha[i].auxInt1, hb[i].auxInt1);
            double na[3], nb[3];
            a.Normal(na, &ha[i], Thread());
            b.Normal(nb, &hb[i], Thread());
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(na[k], nb[k], tolerance);
        }
    }
};

// ---------------------------------------------------------------------------
// Construction and derivation.

TEST_F(ConeTest, NewConeIsTheClosedUnitCone)
{
    Cone c;
    EXPECT_EQ(c.Type, 0);
    EXPECT_EQ(c.Flags, unsigned(qel::FLAG_CLOSED));
    // An assertion rather than an expectation, because the next two lines dereference the pointer.
    ASSERT_NE(c.objectTransform, nullptr);
    EXPECT_TRUE(IsIdentity(c.objectTransform->matrix));
    EXPECT_TRUE(IsIdentity(c.objectTransform->inverse));
    EXPECT_EQ(c.end1, kZ);
    EXPECT_EQ(c.end2, kZero);
    EXPECT_EQ(c.radius1, 1.0);
    EXPECT_EQ(c.radius2, 0.0);
    EXPECT_EQ(c.startZ, 0.0);
    // The default shape has radius 1 at z = 1 and its apex at the origin, which gives -1 to 1 in x
    // and y and 0 to 1 in z.
    ExpectBox(c.bbox, Vector3d(-1, -1, 0), Vector3d(1, 1, 1));

    // Turning the new cone into a cylinder changes radius2 from 0 to 1 and adds a flag; the closed
    // flag must survive.
    c.Cylinder();
    EXPECT_EQ(c.radius1, 1.0);
    EXPECT_EQ(c.radius2, 1.0);
    EXPECT_EQ(c.Flags, unsigned(qel::FLAG_CLOSED | qel::FLAG_CYLINDER));
}

// The expected startZ of a true cone is radius2 / radius1 after any swap, the place of the end2
// cap when the apex is at 0 and end1 at 1. Radii 2 and 1 give 0.5, a radius2 of 0 gives 0, and
// radii 1 and -3 give -3, which puts the lower cap on the other side of the apex. Cylinders have
// startZ 0.
TEST_F(ConeTest, DerivationSwapsEndsMakesCylindersAndBoxes)
{
    struct Case
    {
        std::string name;
        bool cylinderCall;
        Vector3d end1;
        double radius1;
        Vector3d end2;
        double radius2;
        // What the shape holds afterwards.
        Vector3d wantEnd1;
        double wantRadius1;
        Vector3d wantEnd2;
        double wantRadius2;
        bool cylinder;
        double startZ;
        Vector3d boxLow, boxHigh;
    };
    // These radii are 1e-3 apart, far more than the 1e-10 that makes radii count as equal, yet
    // that is only 1e-9 of their size. They reach the cylinder case by another way than the rows
    // with nearly equal radii.
    const double big = 1e6, thin = 1e6 - 1e-3;
    const std::vector<Case> cases = {
        {"cone", false, kZero, 2, Vector3d(0, 0, 4), 1, kZero, 2, Vector3d(0, 0, 4), 1, false, 0.5,
         Vector3d(-2, -2, 0), Vector3d(2, 2, 4)},
        {"the wider end second is swapped first", false, Vector3d(0, 0, 4), 1, kZero, 2, kZero, 2,
         Vector3d(0, 0, 4), 1, false, 0.5, Vector3d(-2, -2, 0), Vector3d(2, 2, 4)},
        {"radius 0 at end2: the lower cap is the apex", false, Vector3d(0, 0, 2), 1, kZero, 0,
         Vector3d(0, 0, 2), 1, kZero, 0, false, 0, Vector3d(-1, -1, 0), Vector3d(1, 1, 2)},
        {"equal radii make a cylinder", false, Vector3d(4, 0, 0), 1, kZero, 1, Vector3d(4, 0, 0), 1, kZero, 1,
         true, 0, Vector3d(0, -1, -1), Vector3d(4, 1, 1)},
        {"radii within 1e-10 make a cylinder", false, Vector3d(4, 0, 0), 1, kZero, 1 + 5e-11,
         Vector3d(4, 0, 0), 1, kZero, 1 + 5e-11, true, 0, Vector3d(0, -1, -1), Vector3d(4, 1, 1)},
        {"a cone too thin to tell from a cylinder", false, kZ, big, kZero, thin, kZ, big, kZero, thin, true,
         0, Vector3d(-big, -big, 0), Vector3d(big, big, 1)},
        {"a thin cone with the wider end second: swapped, then a cylinder", false, kZero, thin, kZ, big, kZ,
         big, kZero, thin, true, 0, Vector3d(-big, -big, 0), Vector3d(big, big, 1)},
        {"cylinder", true, Vector3d(0, 3, 0), 0.5, Vector3d(0, 1, 0), 0.5, Vector3d(0, 3, 0), 0.5,
         Vector3d(0, 1, 0), 0.5, true, 0, Vector3d(-0.5, 1, -0.5), Vector3d(0.5, 3, 0.5)},
        {"a negative radius: an hourglass whose lower cap is the wider", false, kZ, 1, kZero, -3, kZ, 1,
         kZero, -3, false, -3, Vector3d(-3, -3, 0), Vector3d(3, 3, 1)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // MakeCylinder takes a single radius, so for cylinder rows radius2 in the table only
        // states what the shape should hold afterwards.
        ConePtr cone = c.cylinderCall ? MakeCylinder(c.end1, c.end2, c.radius1)
                                      : MakeCone(c.end1, c.radius1, c.end2, c.radius2);
        // Ends and radii are compared exactly: the derivation may exchange them but must not
        // recompute or round them.
        EXPECT_EQ(cone->end1, c.wantEnd1);
        EXPECT_EQ(cone->end2, c.wantEnd2);
        EXPECT_EQ(cone->radius1, c.wantRadius1);
        EXPECT_EQ(cone->radius2, c.wantRadius2);
        EXPECT_EQ((cone->Flags & qel::FLAG_CYLINDER) != 0, c.cylinder);
        EXPECT_NEAR(cone->startZ, c.startZ, 1e-12);
        // Deriving must leave the closed flag alone even where it changes the cylinder flag.
        EXPECT_EQ(cone->Flags & qel::FLAG_CLOSED, unsigned(qel::FLAG_CLOSED));
        ExpectBox(cone->bbox, c.boxLow, c.boxHigh);
    }

    // Deriving a cone again after a cylinder makes it a cone again.
    ConePtr cone = MakeCone(kZ, 1, kZero, 1);
    // The shape now holds a cylinder's flag and transform. The second derivation has to clear the
    // flag and replace the transform, or the old cylinder would show through.
    cone->radius2 = 0;
    cone->Compute_Cone_Data();
    EXPECT_EQ(cone->Flags & qel::FLAG_CYLINDER, 0u);
    // At x = 0.25 the side of the cone lies at z = 0.25, so a ray from z = -1 meets it at depth
    // 1.25 and the cap at z = 1 at depth 2. A leftover cylinder would give depths 1 and 2.
    ExpectCase(*cone, {"up the axis", Vector3d(0.25, 0, -1), kZ, {{1.25, Vector3d(1, 0, -1)}, {2, kZ}}});
}

TEST_F(ConeTest, DegenerateShapesThrowAndLeaveTheShapeUnchanged)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const char* const cone = "Degenerate cone/cylinder.";
    const char* const cylinder = "Degenerate cylinder, base point = apex point.";
    struct Case
    {
        std::string name;
        bool cylinderCall;
        Vector3d end1;
        double radius1;
        Vector3d end2;
        double radius2;
        const char* function;
        const char* message;
    };
    // The row with radii -1 and 0 is caught only because the wider end goes first: 0 is greater
    // than -1, so the swapped radius at end1 would be 0. The cylinder rows expect the cylinder
    // message for coincident ends, but the general one for a bad radius.
    const std::vector<Case> cases = {
        {"coincident ends of a cone", false, Vector3d(1, 2, 3), 1, Vector3d(1, 2, 3), 0.5,
         "Compute_Cone_Data", cone},
        {"coincident ends and equal radii", false, Vector3d(1, 2, 3), 1, Vector3d(1, 2, 3), 1,
         "Compute_Cone_Data", cone},
        {"ends closer than 1e-10", false, kZero, 1, Vector3d(0, 0, 5e-11), 0, "Compute_Cone_Data", cone},
        {"coincident ends of a cylinder", true, Vector3d(1, 2, 3), 1, Vector3d(1, 2, 3), 1,
         "Compute_Cylinder_Data", cylinder},
        {"both radii zero", false, kZ, 0, kZero, 0, "Compute_Cone_Data", cone},
        {"both radii about zero", false, kZ, 1e-11, kZero, 0, "Compute_Cone_Data", cone},
        {"a cylinder of radius zero", true, kZ, 0, kZero, 0, "Compute_Cylinder_Data", cone},
        {"radius zero at the wider end once swapped", false, kZ, -1, kZero, 0, "Compute_Cone_Data", cone},
        {"an end that is not a number", false, Vector3d(nan, 0, 0), 1, kZero, 0, "Compute_Cone_Data", cone},
        {"an infinite end", false, Vector3d(0, 0, inf), 1, kZero, 0, "Compute_Cone_Data", cone},
        {"an infinite radius", false, kZ, inf, kZero, 0, "Compute_Cone_Data", cone},
        {"a cylinder radius that is not a number", true, kZ, nan, kZero, nan, "Compute_Cylinder_Data", cone},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Cone shape;
        if (c.cylinderCall)
            shape.Cylinder();
        shape.end1 = c.end1;
        shape.radius1 = c.radius1;
        shape.end2 = c.end2;
        shape.radius2 = c.radius2;
        // Taken after Cylinder(), so for cylinder rows the unchanged flags include FLAG_CYLINDER.
        const unsigned flags = shape.Flags;
        try
        {
            if (c.cylinderCall)
                shape.Compute_Cylinder_Data();
            else
                shape.Compute_Cone_Data();
            // Reached only when the derivation returned normally, so a degenerate shape that is
            // accepted fails the test.
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_STREQ(e.function_name(), c.function);
        }
        EXPECT_EQ(shape.Flags, flags);
        EXPECT_EQ(shape.startZ, 0.0);
        EXPECT_TRUE(IsIdentity(shape.objectTransform->matrix));
        EXPECT_TRUE(IsIdentity(shape.objectTransform->inverse));
        // Still the box of a newly built shape, not one computed from the ends and radii stored
        // above.
        ExpectBox(shape.bbox, Vector3d(-1, -1, 0), Vector3d(1, 1, 1));
        // NaN compares unequal to itself, so the check would fail on an untouched NaN radius. The
        // infinite radius is passed over with it.
        if (std::isfinite(c.radius1))
        {
            // The row with radii -1 and 0 shows the point: the swap is decided before the failure
            // is found, but must not have been written to the shape.
            EXPECT_EQ(shape.radius1, c.radius1) << "nothing swapped";
        }
    }
}

// ---------------------------------------------------------------------------
// Rays.

TEST_F(ConeTest, CylinderHitsSidesAndCaps)
{
    // Along x from end2 at the origin (the cap with side 1) to end1 at
    // x = 4 (side 2), radius 1.
    const Vector3d d45 = Vector3d(1, 1, 0).normalized();
    // At x = 2 the side is crossed at y = -1 and y = 1, so a ray from y = -5 has depths 4 and 6.
    // Doubling the direction in the next case halves them to 2 and 3.
    const SideCase across = {{"across the side", Vector3d(2, -5, 0), kY, {{4, -kY}, {6, kY}}}, {3, 3}};
    const SideCase scaled = {
        {"direction of length 2: depths in its units", Vector3d(2, -5, 0), Vector3d(0, 2, 0), {{2}, {3}}},
        {3, 3}};
    // The crossing at y = -1 lies behind the start and is not reported, leaving the way out at
    // depth 1.
    const SideCase fromInside = {{"from inside", Vector3d(2, 0, 0), kY, {{1, kY}}}, {3}};
    // The crossing at depth 0 counts as too near, so only the far side at depth 2 remains.
    const SideCase onSurface = {{"starting on the side", Vector3d(2, -1, 0), kY, {{2, kY}}}, {3}};
    // Used for the closed and the open cylinder alike, since these rays touch neither the side nor
    // a cap ahead of their start.
    const std::vector<SideCase> misses = {
        {{"beyond the length", Vector3d(5, -5, 0), kY, {}}, {}},
        {{"beside it", Vector3d(2, -5, 1.5), kY, {}}, {}},
        {{"away from it", Vector3d(2, 5, 0), kY, {}}, {}},
        {{"parallel to the axis outside", Vector3d(-5, 1.5, 0), kX, {}}, {}},
    };

    ConePtr closed = MakeCylinder(Vector3d(4, 0, 0), kZero, 1);
    // The slanted ray starts at (-1, -0.5). After root 2 it is at (0, 0.5), within the cap's
    // radius of 1; after 1.5 root 2 it is at (0.5, 1), on the side. The codes 1 and 3 therefore
    // come in that order.
    std::vector<SideCase> closedCases = {
        across,
        scaled,
        fromInside,
        onSurface,
        {{"along the axis: only the caps", Vector3d(-5, 0.5, 0), kX, {{5, -kX}, {9, kX}}}, {1, 2}},
        {{"back along the axis", Vector3d(9, 0, 0.5), -kX, {{5, kX}, {9, -kX}}}, {2, 1}},
        {{"in through a cap, out through the side",
          Vector3d(-1, -0.5, 0),
          d45,
          {{kRoot2, -kX}, {1.5 * kRoot2, kY}}},
         {1, 3}},
        {{"from inside along the axis", Vector3d(2, 0, 0), kX, {{2, kX}}}, {2}},
    };
    closedCases.insert(closedCases.end(), misses.begin(), misses.end());
    ExpectSideCases(*closed, closedCases);

    ConePtr open = MakeCylinder(Vector3d(4, 0, 0), kZero, 1, true);
    // The same rays with the caps gone: crossings of the side keep their depths, and the slanted
    // ray loses only the hit at root 2.
    std::vector<SideCase> openCases = {
        across,
        scaled,
        fromInside,
        onSurface,
        {{"along the axis: nothing", Vector3d(-5, 0.5, 0), kX, {}}, {}},
        {{"in through the open end, out through the side", Vector3d(-1, -0.5, 0), d45, {{1.5 * kRoot2, kY}}},
         {3}},
        {{"from inside along the axis", Vector3d(2, 0, 0), kX, {}}, {}},
    };
    openCases.insert(openCases.end(), misses.begin(), misses.end());
    ExpectSideCases(*open, openCases);
}

TEST_F(ConeTest, ConeHitsSidesAndCaps)
{
    // Radius 2 at end1 (the origin, side 2) narrowing to radius 1 at end2
    // (z = 4, side 1); the lateral normal leans up by 1/4.
    const Vector3d inward(0.5, 0, -1);
    // The radius at height z is 2 - z / 4, so it is 1.5 at z = 2 and a ray from x = -5 crosses at
    // depths 3.5 and 6.5.
    const SideCase across = {{"across at z = 2",
                              Vector3d(-5, 0, 2),
                              kX,
                              {{3.5, Vector3d(-1, 0, 0.25)}, {6.5, Vector3d(1, 0, 0.25)}}},
                             {3, 3}};
    // The second ray passes through z = 8, where the radius 2 - 8 / 4 is 0. The infinite cone has
    // its apex there, so the hit must be rejected for lying beyond the narrow cap at z = 4.
    const std::vector<SideCase> misses = {
        {{"beside it at z = 2", Vector3d(-5, 1.6, 2), kX, {}}, {}},
        {{"beyond the narrow end, across the apex", Vector3d(-5, 0, 8), kX, {}}, {}},
        {{"below the wide end", Vector3d(-5, 0, -0.5), kX, {}}, {}},
    };

    ConePtr closed = MakeCone(kZero, 2, Vector3d(0, 0, 4), 1);
    // The inward direction is not of unit length; its z is -1, so depth equals the height lost.
    // From z = 5 it passes the narrow cap at depth 1 with x = 0.5, and at depth 3 it has x = 1.5
    // at z = 2, which is on the side.
    std::vector<SideCase> closedCases = {
        across,
        {{"down the axis through both caps", Vector3d(0, 0.5, 10), -kZ, {{6, kZ}, {10, -kZ}}}, {1, 2}},
        {{"from inside up the axis", Vector3d(0, 0, 1), kZ, {{3, kZ}}}, {1}},
        {{"in through the narrow cap, out through the side",
          Vector3d(0, 0, 5),
          inward,
          {{1, kZ}, {3, Vector3d(1, 0, 0.25)}}},
         {1, 3}},
        {{"up through the wide cap, out through the side",
          Vector3d(1.5, 0, -1),
          kZ,
          {{1, -kZ}, {3, Vector3d(1, 0, 0.25)}}},
         {2, 3}},
    };
    closedCases.insert(closedCases.end(), misses.begin(), misses.end());
    ExpectSideCases(*closed, closedCases);

    ConePtr open = MakeCone(kZero, 2, Vector3d(0, 0, 4), 1, true);
    std::vector<SideCase> openCases = {
        across,
        {{"down the axis: nothing", Vector3d(0, 0.5, 10), -kZ, {}}, {}},
        {{"in through the narrow end, out through the side",
          Vector3d(0, 0, 5),
          inward,
          {{3, Vector3d(1, 0, 0.25)}}},
         {3}},
    };
    openCases.insert(openCases.end(), misses.begin(), misses.end());
    ExpectSideCases(*open, openCases);

    // The same cone given with its wider end second is the same shape.
    ConePtr swapped = MakeCone(Vector3d(0, 0, 4), 1, kZero, 2);
    // The fixed seed makes a run repeat the same rays, so a failure can be reproduced.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 40; ++i)
    {
        // Starts are spread widely around the cone and targets closely about it, so the rays tend
        // towards the shape from many directions.
        const Vector3d from(6 * u(rng), 6 * u(rng), 2 + 6 * u(rng));
        const Vector3d to(1.5 * u(rng), 1.5 * u(rng), 2 + 2.5 * u(rng));
        ExpectSameHits(*closed, *swapped, qel::Ray(from, (to - from).normalized()), 1e-9);
    }
}

TEST_F(ConeTest, RaysAlongTheSideAndThroughTheApex)
{
    // The unit cone of a new shape: apex at the origin, radius 1 at z = 1.
    Cone unit;
    // Parallel to the generator x = -z: the quadratic term vanishes and the
    // one crossing is the root of the linear equation.
    const Vector3d along = Vector3d(1, 0, 1).normalized();
    // The direction runs along x = z. After a step s in x and z, (s - 0.5)^2 = (s + 0.2)^2 gives s
    // = 0.15, the point (-0.35, 0, 0.35) and depth 0.15 root 2. The cap follows at s = 0.8 with x
    // = 0.3. For the next ray the equation also gives s = 0.15, but at z = -0.35, below the apex,
    // and it passes z = 1 at x = 1.7, outside the cap.
    ExpectCase(unit, {"parallel to a generator",
                      Vector3d(-0.5, 0, 0.2),
                      along,
                      {{0.15 * kRoot2, Vector3d(-1, 0, -1)}, {0.8 * kRoot2, kZ}}});
    // Parallel to a generator and on the lower nappe: nothing.
    ExpectCase(unit, {"on the lower nappe", Vector3d(0.2, 0, -0.5), along, {}});

    // At the apex the lateral normal is the axis pointing away from the cone.
    qel::Intersection apex(1.0, kZero, &unit, int(Cone::SIDE_HIT));
    double n[3];
    // The gradient of the cone's equation is zero at its apex, so normalising it would divide by
    // zero; Normal has to supply a direction of its own there.
    unit.Normal(n, &apex, Thread());
    EXPECT_EQ(Vector3d(n[0], n[1], n[2]), -kZ);

    // A ray up the axis meets the apex and the cap; every normal is finite.
    for (const qel::Intersection& hit : HitsOf(unit, qel::Ray(Vector3d(0, 0, -1), kZ)))
    {
        // From z = -1 the apex is at depth 1 and the cap at depth 2. The test fixes where hits may
        // lie but not how many are reported, because rounding can decide whether the apex counts.
        EXPECT_TRUE(std::fabs(hit.depth - 1) < 1e-12 || std::fabs(hit.depth - 2) < 1e-12) << hit.depth;
        qel::Intersection h = hit;
        unit.Normal(n, &h, Thread());
        EXPECT_NEAR(Vector3d(n[0], n[1], n[2]).length(), 1.0, 1e-12);
    }
}

TEST_F(ConeTest, DepthLimitsApplyInObjectSpace)
{
    // Crossing a cylinder of radius r along x at its middle: object-space
    // depths are the world depths divided by r.
    struct Case
    {
        std::string name;
        double radius;
        double start;
        std::vector<ExpectedHit> hits;
    };
    // With radius 1 world and object depths agree: 1e-8 is kept, 1e-10 is dropped, and so is 1e7.
    // With radius 10 a start at -5e7 gives object depths near 5e6, within the limit, while 5e-9
    // ahead shrinks to 5e-10 and is dropped.
    const std::vector<Case> cases = {
        {"a hit 1e-8 ahead is kept", 1, -1 - 1e-8, {{1e-8, -kX}, {2 + 1e-8, kX}}},
        {"a hit 1e-10 ahead is dropped", 1, -1 - 1e-10, {{2 + 1e-10, kX}}},
        {"the near side just inside 1e7, the far one beyond", 1, -1e7 + 0.5, {{1e7 - 1.5}}},
        {"at 1e7 and beyond: dropped", 1, -1e7 - 1, {}},
        {"far in world space, near in object space", 10, -5e7, {{5e7 - 10}, {5e7 + 10}}},
        {"5e-9 ahead in world space, too near in object space", 10, -10 - 5e-9, {{20 + 5e-9, kX}}},
    };
    for (const Case& c : cases)
    {
        ConePtr cylinder = MakeCylinder(kZ, kZero, c.radius);
        // The tolerance follows the size of the start coordinate: about 2e-9 near the surface,
        // fine enough for the 1e-8 hit, and about 0.05 for the start at -5e7.
        ExpectCase(*cylinder, {c.name, Vector3d(c.start, 0, 0.5), kX, c.hits},
                   1e-9 * (1 + std::fabs(c.start)));
    }
}

// ---------------------------------------------------------------------------
// Inside.

TEST_F(ConeTest, InsideIsSolidForClosedAndOpenShapes)
{
    // Closed and open shapes alike hold the points between their caps; a
    // point on the surface belongs to an open shape but not to a closed one.
    struct Case
    {
        std::string name;
        Vector3d point;
        bool closedInside;
        bool openInside;
    };
    const std::vector<Case> cylinderCases = {
        {"on the axis", Vector3d(2, 0, 0), true, true},
        {"near the side", Vector3d(2, 0.999, 0), true, true},
        {"on the side", Vector3d(2, 1, 0), false, true},
        {"on a cap", Vector3d(0, 0.5, 0), false, true},
        {"on the other cap", Vector3d(4, 0, 0.5), false, true},
        {"beyond an end", Vector3d(4.5, 0, 0), false, false},
        {"before the other", Vector3d(-0.5, 0, 0), false, false},
        {"beside it", Vector3d(2, 1.5, 0), false, false},
    };
    // The points at z = 2 straddle the radius of 1.5 there: 1.49 is in, 1.5 is on the surface, 1.6
    // is out. The point at z = 6 lies within the infinite cone, so only the cap limit excludes it.
    const std::vector<Case> coneCases = {
        {"on the axis", Vector3d(0, 0, 2), true, true},
        {"near the side at z = 2", Vector3d(1.49, 0, 2), true, true},
        {"on the side at z = 2", Vector3d(1.5, 0, 2), false, true},
        {"on the narrow cap", Vector3d(0, 0.5, 4), false, true},
        {"past the narrow cap, inside the cone's extension", Vector3d(0, 0, 6), false, false},
        {"below the wide cap", Vector3d(0, 0, -0.5), false, false},
        {"beside it", Vector3d(1.6, 0, 2), false, false},
    };

    struct Shape
    {
        std::string name;
        ConePtr closed, open;
        // Points at one of the tables above, which outlive the shapes array.
        const std::vector<Case>* cases;
    };
    Shape shapes[] = {
        {"cylinder", MakeCylinder(Vector3d(4, 0, 0), kZero, 1),
         MakeCylinder(Vector3d(4, 0, 0), kZero, 1, true), &cylinderCases},
        {"cone", MakeCone(kZero, 2, Vector3d(0, 0, 4), 1), MakeCone(kZero, 2, Vector3d(0, 0, 4), 1, true),
         &coneCases},
    };
    for (Shape& s : shapes)
    {
        SCOPED_TRACE(s.name);
        // The first pass tests the shapes as built and inverts them at its end; the second tests
        // them inverted and inverts them back. Inverting at the top of the loop would mix up the
        // expectations.
        for (bool inverted : {false, true})
        {
            SCOPED_TRACE(inverted ? "inverted" : "plain");
            std::vector<InsideCase> closedCases, openCases;
            for (const Case& c : *s.cases)
            {
                // Comparing with != flips the expectation when inverted is true, so a point on a
                // closed shape's surface, outside before, counts as inside.
                closedCases.push_back({c.name, c.point, c.closedInside != inverted});
                openCases.push_back({c.name, c.point, c.openInside != inverted});
            }
            ExpectInside(*s.closed, closedCases);
            ExpectInside(*s.open, openCases);
            qel::Invert_Object(s.closed.get());
            qel::Invert_Object(s.open.get());
        }
        EXPECT_EQ(s.closed->Flags & qel::FLAG_INVERTED, 0u) << "inverting twice restores the shape";
    }
}

// ---------------------------------------------------------------------------
// Transformations, boxes, copies.

TEST_F(ConeTest, TransformedShapesMatchShapesPlacedByTheirEnds)
{
    // Each unit shape, scaled, rotated and moved, against the same shape
    // derived from the transformed ends.
    Transform_Struct place = Rotation(30, -50, 70);
    const Transform_Struct move = Translation(1, -2, 3);
    // Adds the move after the rotation, the order in which RotateBy and TranslateBy are applied to
    // the unit shapes below.
    qel::Compose_Transforms(&place, &move);
    Vector3d end1, end2;
    // The point (0, 0, 3) is the unit end (0, 0, 1) after the scaling by 3 in z, so place needs
    // only the rotation and the move.
    qel::MTransPoint(end1, Vector3d(0, 0, 3), &place);
    qel::MTransPoint(end2, kZero, &place);

    struct Case
    {
        std::string name;
        ConePtr unit, placed;
    };
    // The placed radii are twice the unit ones because x and y are scaled by 2. The truncated
    // cone's end at z = 0.5 goes to 1.5, halfway between the placed ends, with radius 0.5 doubled
    // to 1.
    Case cases[] = {
        {"cylinder", MakeCylinder(kZ, kZero, 1), MakeCylinder(end1, end2, 2)},
        {"cone", MakeCone(kZ, 1, kZero, 0), MakeCone(end1, 2, end2, 0)},
        {"truncated cone", MakeCone(kZ, 1, Vector3d(0, 0, 0.5), 0.5),
         MakeCone(end1, 2, (end1 + end2) * 0.5, 1)},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Scaling has to come first, along the shape's own axis. Its x and y factors are equal,
        // which keeps the section round and so expressible by ends and radii.
        ScaleBy(c.unit.get(), 2, 2, 3);
        RotateBy(c.unit.get(), 30, -50, 70);
        TranslateBy(c.unit.get(), 1, -2, 3);
        const Vector3d centre = (end1 + end2) * 0.5;
        for (int i = 0; i < 40; ++i)
        {
            const Vector3d from = centre + Vector3d(8 * u(rng), 8 * u(rng), 8 * u(rng));
            const Vector3d to = centre + Vector3d(2 * u(rng), 2 * u(rng), 2 * u(rng));
            // A direction that is not of unit length: depths stay in its units.
            const qel::Ray ray(from, (to - from) * 0.5);
            ExpectSameHits(*c.unit, *c.placed, ray, 1e-8);
            // The box carried through the transforms still holds the shape.
            for (const qel::Intersection& hit : HitsOf(*c.unit, ray))
                EXPECT_TRUE(InBox(c.unit->bbox, hit.point));
            // The targets reach up to 2 from the centre along each axis, so they can fall inside
            // or outside the shapes; both versions must agree either way.
            EXPECT_EQ(c.unit->Inside(to.data(), Thread()), c.placed->Inside(to.data(), Thread()));
        }
    }
}

TEST_F(ConeTest, NonUniformScalingMakesAnEllipticCylinder)
{
    ConePtr c = MakeCylinder(kZ, kZero, 1);
    ScaleBy(c.get(), 1, 2, 1);
    // The section is x^2 + y^2 / 4 = 1. At y = root 2 this leaves x^2 = 1/2, hence depths of 5 -+
    // 1 / root 2. The normal follows (x, y / 4), which has the ratio -2 to 1; carrying the round
    // cylinder's normal (-1, 1) along like a point would give (-1, 2) instead.
    ExpectCases(*c, {{"across the long axis", Vector3d(0, -5, 0.5), kY, {{3, -kY}, {7, kY}}},
                     {"across the short axis", Vector3d(-5, 0, 0.5), kX, {{4, -kX}, {6, kX}}},
                     {"oblique point: the normal follows the ellipse",
                      Vector3d(-5, std::sqrt(2.0), 0.5),
                      kX,
                      {{5 - 1 / kRoot2, Vector3d(-kRoot2, kRoot2 / 2, 0)}, {5 + 1 / kRoot2}}}});
    ExpectBox(c->bbox, Vector3d(-1, -2, 0), Vector3d(1, 2, 1));
    ExpectInside(*c, {{"inside along y", Vector3d(0, 1.9, 0.5), true},
                      {"outside along x", Vector3d(1.1, 0, 0.5), false}});
}

TEST_F(ConeTest, NearestHitPassesTheBoxOfAWideLowerCap)
{
    // The hourglass of a negative radius: radius 3 at z = 0, apex at
    // z = 0.75, radius 1 at z = 1. A ray up at x = 2.5 enters the wide cap
    // outside the box of the upper cap.
    ConePtr hourglass = MakeCone(kZ, 1, kZero, -3);
    qel::Intersection hit;
    // The ray at x = 2.5 lies outside the -1 to 1 spanned by the radius at end1 but inside the -3
    // to 3 that the lower cap needs. A box built from end1 alone would lose this hit.
    ASSERT_TRUE(qel::Find_Intersection(&hit, hourglass.get(), qel::Ray(Vector3d(2.5, 0, -5), kZ), Thread()));
    EXPECT_NEAR(hit.depth, 5, 1e-9);
    EXPECT_EQ(hit.auxInt1, int(Cone::BASE_HIT));
    // The radius runs as 4z - 3, so its size is 2.5 at z = 0.125, which gives depth 5.125. The
    // other solution, z = 1.375, is beyond the upper cap.
    ExpectCase(*hourglass,
               {"up through the wide cap and the lower side", Vector3d(2.5, 0, -5), kZ, {{5, -kZ}, {5.125}}});
}

TEST_F(ConeTest, CopyIsIndependent)
{
    ConePtr original = MakeCone(kZero, 2, Vector3d(0, 0, 4), 1, true);
    qel::Invert_Object(original.get());
    // The cast is valid because the object copied is a Cone.
    ConePtr copy(static_cast<Cone*>(qel::Copy_Object(original.get())));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->end1, original->end1);
    EXPECT_EQ(copy->end2, original->end2);
    EXPECT_EQ(copy->radius1, original->radius1);
    EXPECT_EQ(copy->radius2, original->radius2);
    EXPECT_EQ(copy->startZ, original->startZ);
    EXPECT_EQ(copy->Flags, original->Flags);
    ASSERT_NE(copy->objectTransform, nullptr);
    // The transforms must be separate objects, or moving the original below would move the copy
    // with it.
    EXPECT_NE(copy->objectTransform, original->objectTransform);

    const qel::Ray across(Vector3d(-5, 0, 2), kX);
    TranslateBy(original.get(), 0, 0, 10);
    // The original now spans z = 10 to 14, so a ray at z = 2 misses it, while the copy still gives
    // the depths of a radius of 1.5.
    EXPECT_TRUE(HitsOf(*original, across).empty());
    ExpectCase(*copy, {"the copy stays put", across.origin, kX, {{3.5}, {6.5}}});
    EXPECT_FALSE(copy->Inside(Vector3d(0, 0, 2).data(), Thread())) << "still inverted";
}

// ---------------------------------------------------------------------------
// Clipping, CSG children and statistics.

TEST_F(ConeTest, ClippingDropsHitsAndCountersCountTestsAndSuccesses)
{
    ConePtr cylinder = MakeCylinder(Vector3d(4, 0, 0), kZero, 1);
    // A success is counted once per ray with hits, not once per hit. A zero direction yields no
    // hit and no success.
    ExpectCounts(*cylinder, qel::Cone_Cylinder_Tests, qel::Cone_Cylinder_Tests_Succeeded,
                 {{"two hits, one success", Vector3d(2, -5, 0), kY, 2, 1},
                  {"through a cap and the side", Vector3d(-1, -0.5, 0), Vector3d(1, 1, 0), 2, 1},
                  {"miss", Vector3d(2, -5, 1.5), kY, 0, 0},
                  {"everything behind: no success", Vector3d(2, 5, 0), kY, 0, 0},
                  {"no direction", Vector3d(2, -5, 0), kZero, 0, 0}});

    // Keep y <= 0 only.
    ScriptedObject* clip = new ScriptedObject();
    // The clip object reports as inside the box from -10 to 10 in x and z and from -10 to 0 in y,
    // wide enough that only y decides here.
    clip->insideLow[0] = clip->insideLow[1] = clip->insideLow[2] = -10;
    clip->insideHigh[0] = clip->insideHigh[2] = 10;
    clip->insideHigh[1] = 0;
    cylinder->clippedBy.push_back(clip);
    // The last two numbers are the clip's own tests and successes. Across the side, the hits at y
    // = -1 and y = 1 are both tested and one passes. Along the axis both caps are hit at y = 0.5
    // and dropped, yet the shape counts a success, so it counts before clipping.
    ExpectCounts(*cylinder, qel::Cone_Cylinder_Tests, qel::Cone_Cylinder_Tests_Succeeded,
                 {{"the far side is clipped", Vector3d(2, -5, 0), kY, 1, 1, 2, 1},
                  {"both caps clipped: a success all the same", Vector3d(-5, 0.5, 0), kX, 0, 1, 2, 0},
                  {"a miss tests no clip", Vector3d(2, -5, 1.5), kY, 0, 0, 0, 0}});
    // The expected 2D value (2, -1) matches the x and y of the hit point.
    ExpectCase(*cylinder, {"kept hit", Vector3d(2, -5, 0), kY, {{4, -kY, qel::Vector2d(2, -1)}}});
    // Clipping does not enter the shape's own inside test.
    EXPECT_TRUE(cylinder->Inside(Vector3d(2, 0.5, 0).data(), Thread()));
}

TEST_F(ConeTest, ReportsEveryCrossingWithOrWithoutTheChildBit)
{
    for (bool child : {false, true})
    {
        SCOPED_TRACE(child ? "child" : "top level");
        ConePtr cone = MakeCone(kZero, 2, Vector3d(0, 0, 4), 1);
        // Set after the derivation, so both passes work on the same geometry and differ only in
        // this bit.
        if (child)
            cone->Type |= qel::OBJ_CHILD;
        ExpectCases(*cone, {{"down the axis", Vector3d(0, 0.5, 10), -kZ, {{6, kZ}, {10, -kZ}}},
                            {"across", Vector3d(-5, 0, 2), kX, {{3.5}, {6.5}}}});
        // The nearest hit of all.
        qel::Intersection hit;
        // Of the cap hits at depths 6 and 10 the nearer must be returned, whether or not the child
        // bit is set.
        ASSERT_TRUE(qel::Find_Intersection(&hit, cone.get(), qel::Ray(Vector3d(0, 0.5, 10), -kZ), Thread()));
        EXPECT_NEAR(hit.depth, 6, 1e-12);
    }
}

} // namespace
