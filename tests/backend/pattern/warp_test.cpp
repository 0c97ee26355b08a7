// Warps: records and their defaults, copy and destruction of lists, every
// warp on points that show its structure, the order of a list, normals
// through transform warps, and defined results for degenerate, huge and
// not-a-number points.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "base/errors.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Pattern_Struct;
using qel::Vector3d;
using qel::Warps_Struct;

// NaN and infinity probe the clamp at the end of the warp chain. NaN fails ordered comparisons, so
// its result depends on how the clamp is written; the tests pin that result down.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

// Each test builds a list on the inherited `pattern`, mostly with AddWarp, which appends at the
// tail, and then sends points through it with Warp. Pointers returned by AddWarp stay usable for
// changing a record between checks, until the list is destroyed.
class WarpTest : public qel_test::PatternTest
{
protected:
    void SetUp() override
    {
        PatternTest::SetUp();
        // The kind matters to the classic turbulence warp, which skips marble, wood and patterns
        // of no kind. Bozo is a kind it does move, so a test has to choose another one on purpose
        // to see the exception.
        pattern.type = qel::BozoPattern;
    }

    // Runs one point through the whole list and returns the clamped result. Input and output are
    // separate arrays here; the in-place call is covered in EmptyListClampsThePoint.
    Vector3d Warp(double x, double y, double z)
    {
        const double p[3] = {x, y, z};
        Vector3d r;
        qel::Warp_EPoint(r.data(), p, &pattern);
        return r;
    }

    // The tolerance is absolute. Near 1e17 neighbouring doubles are 16 apart, so an expected clamp
    // value is met by exactly 1e17 and by no near miss.
    static void ExpectNear(const Vector3d& got, const Vector3d& expected, const std::string& what)
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(got[i], expected[i], 1e-12) << what << " component " << i;
    }
};

TEST_F(WarpTest, CreateWarpSetsTheDefaultsOfEachRecord)
{
    // Create_Warp returns a pointer to the base record, and static_cast does not check the real
    // kind. The struct named in the cast therefore has to match the type passed in.
    auto* turb = static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::TurbulenceWarp));
    EXPECT_EQ(turb->type, qel::TurbulenceWarp);
    EXPECT_EQ(turb->prev, nullptr);
    EXPECT_EQ(turb->next, nullptr);
    EXPECT_EQ(turb->turbulence[0], 0.0);
    EXPECT_EQ(turb->octaves, 6);
    EXPECT_EQ(turb->lambda, 2.0f);
    EXPECT_EQ(turb->omega, 0.5f);
    auto* repeat = static_cast<qel::Repeat_Warp*>(qel::Create_Warp(qel::RepeatWarp));
    // No axis is chosen by default, so tests of the repeat warp set `axis` and `width` before
    // sending points through it.
    EXPECT_EQ(repeat->axis, -1);
    EXPECT_EQ(repeat->width, 0.0f);
    EXPECT_EQ(repeat->flip[2], 1.0);
    auto* bh = static_cast<qel::Black_Hole_Warp*>(qel::Create_Warp(qel::BlackHoleWarp));
    EXPECT_EQ(bh->strength, 1.0);
    EXPECT_EQ(bh->radius, 1.0);
    EXPECT_EQ(bh->falloff, 2.0);
    // One sum covers the four flags: a single flag set to 1 makes it nonzero.
    EXPECT_EQ(bh->inverse + bh->bh_type + bh->repeat + bh->uncertain, 0);
    auto* transform = static_cast<qel::Transform_Warp*>(qel::Create_Warp(qel::TransformWarp));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(transform->transform.matrix[i][j], i == j ? 1.0 : 0.0);
            EXPECT_EQ(transform->transform.inverse[i][j], i == j ? 1.0 : 0.0);
        }
    // The default orientation is +z, the direction for which the mapping tests expect their output
    // without any turn.
    auto* torus = static_cast<qel::Toroidal_Warp*>(qel::Create_Warp(qel::ToroidalWarp));
    EXPECT_EQ(torus->orientation[2], 1.0);
    EXPECT_EQ(torus->dist_exp, 0.0);
    EXPECT_EQ(torus->major_radius, 1.0);
    // Destroy_Warps frees a list. These records were never linked together, so each one is a list
    // of length one and needs its own call.
    for (Warps_Struct* w : std::vector<Warps_Struct*>{turb, repeat, bh, transform, torus})
        qel::Destroy_Warps(w);

    // These numbers name no warp that can be created. If the call returns instead of throwing,
    // ADD_FAILURE reports which number got through.
    for (int type : {0, 11, -1})
    {
        try
        {
            qel::Create_Warp(type);
            ADD_FAILURE() << type;
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Unknown Warp type.");
            EXPECT_STREQ(e.function_name(), "Create_Warp");
        }
    }
}

TEST_F(WarpTest, CopyWarpsDuplicatesEveryRecordInOrderAndFreesAPartialCopy)
{
    // Each record with fields of its own gets a value that differs from its default, such as 3
    // octaves instead of 6. A copy that merely created fresh records of the right type would fail
    // the checks below.
    AddWarp<qel::Turb_Struct>(qel::ClassicTurbulenceWarp)->octaves = 3;
    AddWarp<qel::Repeat_Warp>(qel::RepeatWarp)->offset = Vector3d(1.0, 2.0, 3.0);
    AddWarp<qel::Black_Hole_Warp>(qel::BlackHoleWarp)->falloff = 7.0;
    AddWarp<qel::Transform_Warp>(qel::TransformWarp)->transform.matrix[3][1] = 4.0;
    AddWarp<qel::Mapping_Warp>(qel::SphericalWarp)->dist_exp = 0.5;
    AddWarp<qel::Toroidal_Warp>(qel::ToroidalWarp)->major_radius = 3.0;
    AddWarp(qel::CubicWarp);

    Warps_Struct* copy = qel::Copy_Warps(pattern.warps);
    const Warps_Struct* prev = nullptr;
    const Warps_Struct* o = pattern.warps;
    // The loop runs while either list still has a record, so a copy that is too short or too long
    // fails an ASSERT instead of ending early. In the step, `prev = c` must come before `c` moves
    // on, since it is what the next record's back link is compared with.
    for (Warps_Struct* c = copy; c != nullptr || o != nullptr; prev = c, c = c->next, o = o->next)
    {
        ASSERT_NE(c, nullptr);
        ASSERT_NE(o, nullptr);
        EXPECT_NE(c, o);
        EXPECT_EQ(c->type, o->type);
        EXPECT_EQ(c->prev, prev);
    }
    // The casts follow the order in which the records were added: the head is the turbulence, its
    // successor the repeat, then black hole, transform, mapping and toroidal.
    EXPECT_EQ(static_cast<qel::Turb_Struct*>(copy)->octaves, 3);
    EXPECT_EQ(static_cast<qel::Repeat_Warp*>(copy->next)->offset[2], 3.0);
    EXPECT_EQ(static_cast<qel::Black_Hole_Warp*>(copy->next->next)->falloff, 7.0);
    EXPECT_EQ(static_cast<qel::Transform_Warp*>(copy->next->next->next)->transform.matrix[3][1], 4.0);
    EXPECT_EQ(static_cast<qel::Mapping_Warp*>(copy->next->next->next->next)->dist_exp, 0.5);
    EXPECT_EQ(static_cast<qel::Toroidal_Warp*>(copy->next->next->next->next->next)->major_radius, 3.0);
    qel::Destroy_Warps(copy);
    // A null list is a valid empty list for both functions: it copies to null, and destroying it
    // does nothing harmful.
    EXPECT_EQ(qel::Copy_Warps(nullptr), nullptr);
    qel::Destroy_Warps(nullptr);

    // A record of no known type in the middle: the copy made so far is freed
    // (the leak check of the sanitizer build would see it otherwise).
    pattern.warps->next->next->type = 42;
    EXPECT_THROW(qel::Copy_Warps(pattern.warps), qel_base::Exception);
    // The record was allocated as a Black_Hole_Warp, so its type is put back before anything else
    // handles the list by type.
    pattern.warps->next->next->type = qel::BlackHoleWarp;
}

TEST_F(WarpTest, EmptyListClampsThePoint)
{
    ExpectNear(Warp(1.5, -2.5, 3.5), Vector3d(1.5, -2.5, 3.5), "inside");
    // Coordinates are clamped to the range -1e17 to 1e17 even when no warp is present; 1e18 and
    // infinity both end at the limit.
    ExpectNear(Warp(1e18, -1e18, kInf), Vector3d(1e17, -1e17, 1e17), "beyond");
    // Not a number leaves as -1e17 in x, 1e17 in y and z.
    ExpectNear(Warp(kNaN, kNaN, kNaN), Vector3d(-1e17, 1e17, 1e17), "not a number");
    // The same array serves as input and output, and the pattern pointer is null. Both must be
    // accepted, and the point comes back unchanged.
    double p[3] = {4.0, 5.0, 6.0};
    qel::Warp_EPoint(p, p, nullptr);
    ExpectNear(Vector3d(p[0], p[1], p[2]), Vector3d(4.0, 5.0, 6.0), "in place, no pattern");
}

TEST_F(WarpTest, RepeatWarpShiftsFlipsAndOffsetsCells)
{
    auto* repeat = AddWarp<qel::Repeat_Warp>(qel::RepeatWarp);
    repeat->axis = 0;
    repeat->width = 2.0f;
    // The cell is the floor of x / width, and the cell's start is subtracted: 3 / 2 gives cell 1,
    // so x becomes 3 - 2 = 1.
    ExpectNear(Warp(3.0, 1.0, 1.0), Vector3d(1.0, 1.0, 1.0), "cell 1");
    ExpectNear(Warp(5.5, 1.0, 1.0), Vector3d(1.5, 1.0, 1.0), "cell 2");
    // Floor, not truncation, is needed below zero: -0.5 / 2 lies in cell -1, so x becomes -0.5 + 2
    // = 1.5. Truncation would pick cell 0 and leave -0.5.
    ExpectNear(Warp(-0.5, 1.0, 1.0), Vector3d(1.5, 1.0, 1.0), "cell -1");
    // Flip factors act on all three coordinates in odd cells. Along the repeat axis the width is
    // added back after a negative factor so that x stays inside the cell; y is simply negated.
    repeat->flip = Vector3d(-1.0, -1.0, 1.0);
    // Odd cells are mirrored: x = -1 * (3 - 2) + 2.
    ExpectNear(Warp(3.0, 1.0, 1.0), Vector3d(1.0, -1.0, 1.0), "flipped odd cell");
    ExpectNear(Warp(3.5, 1.0, 1.0), Vector3d(0.5, -1.0, 1.0), "flipped odd cell");
    ExpectNear(Warp(4.5, 1.0, 1.0), Vector3d(0.5, 1.0, 1.0), "even cell not flipped");
    repeat->flip = Vector3d(1.0, 1.0, 1.0);
    // The offset is multiplied by the cell number. At 6.5 the cell is 3, so y becomes 1 + 3 * 10 =
    // 31 and z becomes 1 - 3 = -2.
    repeat->offset = Vector3d(0.0, 10.0, -1.0);
    ExpectNear(Warp(6.5, 1.0, 1.0), Vector3d(0.5, 31.0, -2.0), "offset per cell");
    repeat->offset = Vector3d(0.0, 0.0, 0.0);
    // A negative width counts cells the other way.
    repeat->width = -2.0f;
    // 3 / -2 is -1.5, whose floor is cell -2. Subtracting -2 * -2 = 4 leaves x at -1, so a
    // negative width gives results at or below zero.
    ExpectNear(Warp(3.0, 1.0, 1.0), Vector3d(-1.0, 1.0, 1.0), "negative width");
    repeat->axis = 2;
    repeat->width = 0.5f;
    ExpectNear(Warp(3.0, 1.0, 1.25), Vector3d(3.0, 1.0, 0.25), "along z");
}

TEST_F(WarpTest, BlackHolePullsPointsInsideItsRadius)
{
    auto* bh = AddWarp<qel::Black_Hole_Warp>(qel::BlackHoleWarp);
    bh->radius = 2.0;
    // The point moves by the pull times its offset from the centre. With strength 1 and falloff 2
    // the pull is 0.25, and 1 + 0.25 * 1 = 1.25. Inverse subtracts the same amount and gives 0.75.
    ExpectNear(Warp(1.0, 0.0, 0.0), Vector3d(1.25, 0.0, 0.0), "pull ((2 - 1) / 2)^2");
    ExpectNear(Warp(0.0, 0.0, 0.0), Vector3d(0.0, 0.0, 0.0), "centre");
    // The pull falls to zero at the radius, so the displacement has no jump between the points
    // inside and those outside.
    ExpectNear(Warp(0.0, 2.0, 0.0), Vector3d(0.0, 2.0, 0.0), "on the radius");
    ExpectNear(Warp(0.0, 3.0, 0.0), Vector3d(0.0, 3.0, 0.0), "outside");
    bh->inverse = 1;
    ExpectNear(Warp(1.0, 0.0, 0.0), Vector3d(0.75, 0.0, 0.0), "inverse");
    bh->inverse = 0;
    bh->strength = 10.0;
    // Without the cap a strength of 10 would give a factor above 1. Capped, the shift equals the
    // offset from the centre, so 1 becomes 2.
    ExpectNear(Warp(1.0, 0.0, 0.0), Vector3d(2.0, 0.0, 0.0), "pull capped at 1");
    bh->strength = 1.0;
    bh->bh_type = 1;
    // With bh_type 1 the point is left where it is, although it lies inside the radius.
    ExpectNear(Warp(1.0, 0.0, 0.0), Vector3d(1.0, 0.0, 0.0), "type 1");
    bh->bh_type = 0;

    // Repeated along x every 10 units, centre 2 in cell 0.
    bh->center = Vector3d(2.0, 0.0, 0.0);
    bh->repeat = 1;
    bh->repeat_vector = Vector3d(10.0, 0.0, 0.0);
    // 23 falls in cell 2, whose centre is 2 + 2 * 10 = 22. The point is 1 away from it and moves
    // by 0.25. For -7 the cell is -1 and the centre -8, again at distance 1. Zero components of
    // the repeat vector mean no repetition along those axes.
    ExpectNear(Warp(23.0, 0.0, 0.0), Vector3d(23.25, 0.0, 0.0), "cell 2");
    ExpectNear(Warp(-7.0, 0.0, 0.0), Vector3d(-6.75, 0.0, 0.0), "cell -1");
    // With uncertainty the centre of each cell moves by the cell's random offset.
    bh->uncertain = 1;
    bh->uncertainty = Vector3d(0.5, 0.0, 0.0);
    // Rebuilds the index of the random offset for cell (2, 0, 0) by chaining the cell numbers
    // through the hash table. The chain has to match the one in the warp, or the expected centre
    // is wrong.
    const int k = qel::hashTable[0 ^ qel::hashTable[0 ^ qel::hashTable[2]]];
    const double centre = 22.0 + 0.5 * qel::WarpRands(k);
    // `d` is a signed difference used as a distance, so the expected value holds while the moved
    // centre lies below 23 and within the radius of 2.
    const double d = 23.0 - centre;
    const double s = std::pow((2.0 - d) / 2.0, 2.0);
    ExpectNear(Warp(23.0, 0.0, 0.0), Vector3d(23.0 + s * d, 0.0, 0.0), "uncertain cell 2");
}

TEST_F(WarpTest, TurbulenceWarpsDisplaceByTheVectorTurbulence)
{
    auto* turb = AddWarp<qel::Turb_Struct>(qel::TurbulenceWarp);
    turb->turbulence = Vector3d(0.5, 0.25, 2.0);
    turb->octaves = 3;
    const double p[3] = {0.3, -1.7, 2.9};
    double d[3];
    // The expected point comes from calling DTurbulence directly with the same record, so the
    // octaves must be set first. The test thus checks the scaling per axis and the choice of
    // kinds, not the noise itself.
    qel::DTurbulence(d, p, turb);
    const Vector3d expected(p[0] + 0.5 * d[0], p[1] + 0.25 * d[1], p[2] + 2.0 * d[2]);
    const Vector3d unmoved(p[0], p[1], p[2]);

    // A turbulence block moves every kind; turbulence written in the pattern
    // (the classic warp) leaves marble and wood to apply it themselves.
    for (unsigned short kind : {qel::MarblePattern, qel::WoodPattern, qel::AgatePattern, qel::Spiral1Pattern,
                                qel::Spiral2Pattern, qel::BozoPattern})
    {
        pattern.type = kind;
        // One record serves both cases; switching its type is enough, because the two turbulence
        // warps share the same struct.
        turb->type = qel::TurbulenceWarp;
        ExpectNear(Warp(p[0], p[1], p[2]), expected, "turbulence block, kind " + std::to_string(kind));
        turb->type = qel::ClassicTurbulenceWarp;
        const bool own = kind == qel::MarblePattern || kind == qel::WoodPattern;
        ExpectNear(Warp(p[0], p[1], p[2]), own ? unmoved : expected, "classic, kind " + std::to_string(kind));
    }
    pattern.type = qel::NoPattern;
    ExpectNear(Warp(p[0], p[1], p[2]), unmoved, "classic, no pattern");
}

TEST_F(WarpTest, ListIsAppliedFromHeadToTail)
{
    const double shift[3] = {1.0, 0.0, 0.0};
    // Points pass through the inverse of the transform, so moving the pattern by +1 subtracts 1
    // from x.
    qel::Translate_Tpattern(&pattern, shift);
    auto* repeat = AddWarp<qel::Repeat_Warp>(qel::RepeatWarp);
    repeat->axis = 0;
    repeat->width = 2.0f;
    // The flip makes the order visible. Repeating first would put 4 in even cell 2, giving 0, and
    // the translation would then give -1 instead of 1.
    repeat->flip = Vector3d(-1.0, 1.0, 1.0);
    // The translation (head) first: 4 - 1 = 3, then the repeat: cell 1, flipped.
    ExpectNear(Warp(4.0, 0.0, 0.0), Vector3d(1.0, 0.0, 0.0), "translate, then repeat");
}

TEST_F(WarpTest, MappingWarpsGiveAngleHeightAndDistance)
{
    // One mapping warp, given each case's kind, distance exponent and
    // orientation; for the planar warp the exponent is the third output.
    struct Case
    {
        // The outputs are the angle as a fraction of a full turn, a height and a distance. The
        // spherical height runs from 0 at the bottom pole through 0.5 at the equator to 1 at the
        // top.
        int type;
        // Angles are multiplied by distance to this power: a quarter turn at distance 2 gives
        // 0.25, 0.5 and 1 for exponents 0, 1 and 2. The cylindrical height is not scaled, whereas
        // the spherical one is.
        double exponent;
        // The orientation turns the finished output, not the input point: (0.25, 2, 1) for z
        // becomes (0.25, -1, 2) for y and (1, 2, -0.25) for x.
        Vector3d orientation, in, out;
        const char* what;
    };
    const Vector3d kX(1.0, 0.0, 0.0), kY(0.0, 1.0, 0.0), kZ(0.0, 0.0, 1.0);
    const double kRoot2 = std::sqrt(2.0);
    const Case cases[] = {
        {qel::CylindricalWarp, 0.0, kZ, {0.0, 5.0, 0.0}, {0.0, 5.0, 0.0}, "cylindrical on the axis"},
        {qel::CylindricalWarp, 0.0, kZ, {1.0, 2.0, 0.0}, {0.0, 2.0, 1.0}, "cylindrical +x"},
        {qel::CylindricalWarp, 0.0, kZ, {0.0, 2.0, 1.0}, {0.25, 2.0, 1.0}, "cylindrical +z"},
        {qel::CylindricalWarp, 0.0, kZ, {-3.0, 2.0, 0.0}, {0.5, 2.0, 3.0}, "cylindrical -x"},
        {qel::CylindricalWarp, 0.0, kZ, {0.0, 2.0, -1.0}, {0.75, 2.0, 1.0}, "cylindrical -z"},
        {qel::CylindricalWarp, 1.0, kZ, {0.0, 2.0, 2.0}, {0.5, 2.0, 2.0}, "cylindrical exponent 1"},
        {qel::CylindricalWarp, 2.0, kZ, {0.0, 2.0, 2.0}, {1.0, 2.0, 2.0}, "cylindrical exponent 2"},
        {qel::CylindricalWarp, 0.0, kY, {0.0, 2.0, 1.0}, {0.25, -1.0, 2.0}, "cylindrical oriented along y"},
        {qel::CylindricalWarp, 0.0, kX, {0.0, 2.0, 1.0}, {1.0, 2.0, -0.25}, "cylindrical oriented along x"},
        {qel::SphericalWarp, 0.0, kZ, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, "spherical at the centre"},
        {qel::SphericalWarp, 0.0, kZ, {0.0, 0.0, 2.0}, {0.25, 0.5, 2.0}, "spherical equator +z"},
        {qel::SphericalWarp, 0.0, kZ, {0.0, 3.0, 0.0}, {0.0, 1.0, 3.0}, "spherical top pole"},
        {qel::SphericalWarp, 0.0, kZ, {0.0, -3.0, 0.0}, {0.0, 0.0, 3.0}, "spherical bottom pole"},
        {qel::SphericalWarp, 0.0, kZ, {-1.0, 1.0, 0.0}, {0.5, 0.75, kRoot2}, "spherical 45 degrees up"},
        {qel::SphericalWarp, 1.0, kZ, {0.0, 0.0, 2.0}, {0.5, 1.0, 2.0}, "spherical exponent 1"},
        {qel::PlanarWarp, 7.0, kZ, {3.0, 4.0, 5.0}, {3.0, 4.0, 7.0}, "planar"},
    };
    auto* warp = AddWarp<qel::Mapping_Warp>(qel::CylindricalWarp);
    for (const Case& c : cases)
    {
        // The three mapping kinds share one struct, so the type can change in place; all three
        // fields are set each time so that nothing carries over from the case before.
        warp->type = c.type;
        warp->dist_exp = c.exponent;
        warp->orientation = c.orientation;
        ExpectNear(Warp(c.in[0], c.in[1], c.in[2]), c.out, c.what);
    }
}

TEST_F(WarpTest, ToroidalWarpGivesTheAnglesAroundAndAcrossTheTube)
{
    auto* torus = AddWarp<qel::Toroidal_Warp>(qel::ToroidalWarp);
    struct Case
    {
        // The outputs are the turn around the y axis, the turn across the tube and the distance
        // from the major circle. Across the tube, 0 faces the axis, 0.25 is below, 0.5 outside and
        // 0.75 above. For (0, -0.5, 3) the offset from the circle is 2 outwards and 0.5 down,
        // hence the distance sqrt(4.25).
        Vector3d in, out;
        const char* what;
    } cases[] = {
        {{0.0, 1.0, 0.0}, {0.0, 1.0, 0.0}, "on the axis"},
        {{2.0, 0.0, 0.0}, {0.0, 0.5, 1.0}, "outer equator"},
        {{0.5, 0.0, 0.0}, {0.0, 0.0, 0.5}, "inner equator"},
        {{1.0, 0.5, 0.0}, {0.0, 0.75, 0.5}, "above the circle"},
        {{1.0, -0.5, 0.0}, {0.0, 0.25, 0.5}, "below the circle"},
        {{0.0, -0.5, 3.0}, {0.25, 0.5 - std::atan(0.25) / (2.0 * kPi), std::sqrt(4.25)}, "around +z"},
    };
    for (const Case& c : cases)
        ExpectNear(Warp(c.in[0], c.in[1], c.in[2]), c.out, c.what);
    // On the major circle the angle across the tube is taken as 0: a defined
    // point for every distance exponent (a negative one sends the angle
    // around to the clamp).
    struct Circle
    {
        // The distance here is 0. Exponent 0 keeps the angle because 0^0 counts as 1, positive
        // exponents erase it, and -1 makes the factor infinite. At +z that reaches the clamp; at
        // +x the angle is 0 and must stay 0 rather than become the NaN of 0 times infinity.
        double exponent;
        Vector3d atX, atZ;
    } circles[] = {
        {0.0, Vector3d(0.0, 0.0, 0.0), Vector3d(0.25, 0.0, 0.0)},
        {1.0, Vector3d(0.0, 0.0, 0.0), Vector3d(0.0, 0.0, 0.0)},
        {2.0, Vector3d(0.0, 0.0, 0.0), Vector3d(0.0, 0.0, 0.0)},
        {-1.0, Vector3d(0.0, 0.0, 0.0), Vector3d(1e17, 0.0, 0.0)},
    };
    for (const Circle& c : circles)
    {
        torus->dist_exp = c.exponent;
        ExpectNear(Warp(1.0, 0.0, 0.0), c.atX, "major circle at +x, exponent " + std::to_string(c.exponent));
        ExpectNear(Warp(0.0, 0.0, 1.0), c.atZ, "major circle at +z, exponent " + std::to_string(c.exponent));
    }
    torus->dist_exp = 0.0;
    torus->major_radius = 3.0;
    // The radius 3 puts the point exactly on the circle again, so the distance is 0 and only the
    // half turn around the axis remains.
    ExpectNear(Warp(-3.0, 0.0, 0.0), Vector3d(0.5, 0.0, 0.0), "major circle of radius 3 at -x");
}

TEST_F(WarpTest, CubicWarpMapsEachFaceIntoItsSquare)
{
    AddWarp(qel::CubicWarp);
    // The six faces lie in a grid four squares wide and three high. The side faces fill the middle
    // row in the order -x, +z, +x, -z, and +y and -y sit above and below +z. The third output is
    // the largest absolute coordinate, so 2 for (2, -2, 2).
    const double third = 1.0 / 3.0;
    struct Case
    {
        Vector3d in, out;
    } cases[] = {
        {Vector3d(1.0, 0.0, 0.0), Vector3d(0.625, 0.5, 1.0)},
        {Vector3d(0.0, 2.0, 0.0), Vector3d(0.375, 1.0 - 1.0 / 6.0, 2.0)},
        {Vector3d(0.0, 0.0, 1.0), Vector3d(0.375, 0.5, 1.0)},
        {Vector3d(-1.0, 0.0, 0.0), Vector3d(0.125, 0.5, 1.0)},
        {Vector3d(0.0, -1.0, 0.0), Vector3d(0.375, 1.0 / 6.0, 1.0)},
        {Vector3d(0.0, 0.0, -1.0), Vector3d(0.875, 0.5, 1.0)},
        {Vector3d(1.0, 1.0, 0.0), Vector3d(0.625, third + third, 1.0)}, // ties go to the earlier face
        {Vector3d(2.0, -2.0, 2.0), Vector3d(0.5, third, 2.0)},          // a corner of the +x face
        // The origin takes the centre of the first face instead of 0 / 0.
        {Vector3d(0.0, 0.0, 0.0), Vector3d(0.625, 0.5, 0.0)},
    };
    for (const Case& c : cases)
        ExpectNear(Warp(c.in[0], c.in[1], c.in[2]), c.out, "cubic");
}

TEST_F(WarpTest, NormalsPassTheTransformWarpsBothWays)
{
    const double scale[3] = {1.0, 2.0, 1.0};
    qel::Scale_Tpattern(&pattern, scale);
    const double n[3] = {1.0, 1.0, 0.0};
    double w[3], u[3];
    // The last argument true keeps the length, false normalises. Points are halved in y by this
    // scale, so normals must be doubled in y to stay perpendicular to the surface: (1, 1, 0)
    // becomes (1, 2, 0).
    qel::Warp_Normal(w, n, &pattern, true);
    ExpectNear(Vector3d(w[0], w[1], w[2]), Vector3d(1.0, 2.0, 0.0), "into pattern space");
    qel::UnWarp_Normal(u, n, &pattern, true);
    ExpectNear(Vector3d(u[0], u[1], u[2]), Vector3d(1.0, 0.5, 0.0), "out of pattern space");
    qel::Warp_Normal(w, n, &pattern, false);
    ExpectNear(Vector3d(w[0], w[1], w[2]), Vector3d(1.0, 2.0, 0.0) / std::sqrt(5.0), "normalised");

    // Transforms that do not commute, with another warp between them: the
    // way out undoes the way in, tail to head.
    AddWarp(qel::CubicWarp);
    auto* rot = AddWarp<qel::Transform_Warp>(qel::TransformWarp);
    // The list is now scale, cubic, rotation. Normals pass through the transforms and skip the
    // cubic warp, so the round trip can still be exact.
    qel::Compute_Rotation_Transform(&rot->transform, Vector3d(30.0, 0.0, 45.0));
    const double m[3] = {0.2, -0.7, 0.4};
    qel::Warp_Normal(w, m, &pattern, false);
    qel::UnWarp_Normal(u, w, &pattern, false);
    const double len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    // Both calls normalise, so the original length is lost; the result is compared with the unit
    // vector along `m`.
    ExpectNear(Vector3d(u[0], u[1], u[2]), Vector3d(m[0], m[1], m[2]) / len, "round trip");

    // A point on a surface of the world and its normal stay perpendicular in
    // pattern space: n . t stays 0 for a tangent t.
    const double a[3] = {0.1, 0.2, 0.3};
    const double t[3] = {0.4, 0.2, 0.0}; // perpendicular to (0.2, -0.4, 0.7)
    // `a` and `b` differ by the tangent, and transforms are affine, so the difference of the two
    // warped points is the tangent in pattern space.
    const double b[3] = {a[0] + t[0], a[1] + t[1], a[2] + t[2]};
    pattern.warps->next->type = qel::NoWarp; // the cubic warp is not linear
    double pa[3], pb[3], pn[3];
    qel::Warp_EPoint(pa, a, &pattern);
    qel::Warp_EPoint(pb, b, &pattern);
    const double normal[3] = {0.2, -0.4, 0.7};
    qel::Warp_Normal(pn, normal, &pattern, true);
    EXPECT_NEAR((pb[0] - pa[0]) * pn[0] + (pb[1] - pa[1]) * pn[1] + (pb[2] - pa[2]) * pn[2], 0.0, 1e-12);
    pattern.warps->next->type = qel::CubicWarp;

    const double zero[3] = {0.0, 0.0, 0.0};
    // Normalising must leave a zero vector alone; dividing by its length would give NaN.
    qel::Warp_Normal(w, zero, &pattern, false);
    ExpectNear(Vector3d(w[0], w[1], w[2]), Vector3d(0.0, 0.0, 0.0), "zero normal stays zero");
}

TEST_F(WarpTest, AWarpTypeBeyondTheKnownOnesIsRefused)
{
    // Create_Warp refuses type 11, so a valid record is made first and its type overwritten
    // afterwards.
    AddWarp(qel::CubicWarp)->type = 11;
    try
    {
        Warp(1.0, 2.0, 3.0);
        ADD_FAILURE();
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Warp type not yet implemented.");
        EXPECT_STREQ(e.function_name(), "Warp_EPoint");
    }
    // Restores the kind the record was allocated as, so that the list can again be handled by
    // type.
    pattern.warps->type = qel::CubicWarp;
}

// Every warp on points beyond any cell gives coordinates within the clamp and
// never an out-of-range conversion.
TEST_F(WarpTest, HugeAndNaNPointsGiveDefinedCoordinates)
{
    // Besides NaN, infinities and 1e300 there are values just past the 32-bit integer limits,
    // where a cell number computed from a coordinate would no longer fit in an int.
    const std::vector<Vector3d> points = {
        Vector3d(kNaN, 0.5, 0.5),   Vector3d(0.5, kNaN, kNaN),
        Vector3d(kInf, -kInf, 1.0), Vector3d(1e300, -1e300, 1e-300),
        Vector3d(1e17, 3e9, -1e17), Vector3d(-4294967296.5, 2147483648.5, 7.0),
    };
    // Both comparisons are false for NaN, so this range check also rejects a NaN result.
    auto check = [&](const char* what)
    {
        for (const Vector3d& p : points)
        {
            const Vector3d r = Warp(p[0], p[1], p[2]);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(r[i] >= -1e17 && r[i] <= 1e17)
                    << what << " " << p[0] << " " << p[1] << " " << p[2];
        }
    };
    auto* repeat = AddWarp<qel::Repeat_Warp>(qel::RepeatWarp);
    repeat->axis = 1;
    // Such a narrow cell makes even 0.5 land in a cell numbered about 5e29, far beyond any integer
    // type.
    repeat->width = 1e-30f;
    repeat->flip = Vector3d(-1.0, -1.0, -1.0);
    repeat->offset = Vector3d(1.0, 1.0, 1.0);
    check("repeat");
    // Empties the list so that the next warp is tested alone. The `repeat` pointer must not be
    // used after this.
    qel::Destroy_TPat_Fields(&pattern);
    auto* bh = AddWarp<qel::Black_Hole_Warp>(qel::BlackHoleWarp);
    bh->repeat = 1;
    bh->uncertain = 1;
    // Dividing 1e17 by 1e-9 gives a cell number near 1e26, which the uncertainty must still turn
    // into a hash index.
    bh->repeat_vector = Vector3d(1e-9, 2.0, 3.0);
    bh->uncertainty = Vector3d(0.5, 0.5, 0.5);
    check("black hole");
    for (int type : {qel::TurbulenceWarp, qel::CylindricalWarp, qel::SphericalWarp, qel::ToroidalWarp,
                     qel::PlanarWarp, qel::CubicWarp})
    {
        qel::Destroy_TPat_Fields(&pattern);
        AddWarp(type);
        // The temporary string lives until the call ends, so the pointer stays valid while `check`
        // uses it.
        check(std::to_string(type).c_str());
    }
}

} // namespace
