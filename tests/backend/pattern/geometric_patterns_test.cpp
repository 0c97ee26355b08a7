// The geometric, list and surface pattern kinds: raw values (frequency 0, ramp wave) at points that show each
// kind's cells, borders, repeats and fall-backs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/render/ray.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Vector3d;

// Samples pattern kinds at hand-picked points and compares the raw result with a value worked out
// beforehand. The fixture prepares a shared pattern, a test fills in the parameters its kind
// needs, and ExpectCases sends a table of points through Raw for that kind. Parameters must
// therefore be set before the sampling call, and a later block in the same test starts from what
// the earlier one left behind. The slope and angle-of-incidence tests go through small lambdas
// instead, because those kinds also read an intersection, and in the second case a ray.
constexpr double kPi = 3.14159265358979323846;

// The tables fill this by position as {point, value}, so the order of the two members must stay as
// it is.
struct PointCase
{
    Vector3d p;
    double expected;
};

// GoogleTest builds a new fixture object for each test, so parameters written into the pattern by
// one test do not reach the next.
class GeometricPatternTest : public qel_test::PatternTest
{
protected:
    void SetUp() override
    {
        // The base set-up has to come first; run afterwards, it could overwrite the frequency set
        // here.
        PatternTest::SetUp();
        pattern.frequency = 0.0f;
    }

    // EXPECT_NEAR does not stop at a mismatch, so one run reports all wrong points of a table, and
    // the message names the kind and the point because the table row itself is not visible in the
    // output. A result that is not a number fails as well, since its difference is never within
    // the tolerance.
    void ExpectCases(unsigned short type, std::initializer_list<PointCase> cases, double tolerance = 1e-12)
    {
        for (const PointCase& c : cases)
            EXPECT_NEAR(Raw(type, c.p), c.expected, tolerance)
                << "kind " << type << " at (" << c.p[0] << ", " << c.p[1] << ", " << c.p[2] << ")";
    }
};

TEST_F(GeometricPatternTest, CheckerAlternatesAcrossUnitCells)
{
    // The value is the parity of the sum of the three cell numbers, each rounded down. For (-7.5,
    // 2.5, 3.5) the cells are -8, 2 and 3, their sum -3 is odd, and the value is 1. Just below a
    // cell border the small offset already counts the point into the next cell, so -1e-11 belongs
    // to cell 0.
    ExpectCases(qel::CheckerPattern, {
                                         {Vector3d(0.5, 0.5, 0.5), 0.0},
                                         {Vector3d(1.5, 0.5, 0.5), 1.0},
                                         {Vector3d(-0.5, 0.5, 0.5), 1.0},
                                         {Vector3d(1.5, 1.5, 0.5), 0.0},
                                         {Vector3d(1.5, 1.5, 1.5), 1.0},
                                         {Vector3d(-1e-11, 0.5, 0.5), 0.0}, // the 1e-10 offset
                                         {Vector3d(1.0 - 1e-11, 0.5, 0.5), 1.0},
                                         {Vector3d(2.0, 0.5, 0.5), 0.0},
                                         {Vector3d(-7.5, 2.5, 3.5), 1.0},
                                     });
}

TEST_F(GeometricPatternTest, BrickHasMortarRowsAndStaggeredJoints)
{
    // The brick sizes are the repeat distances with the mortar included: rows follow each other
    // every 3 units, of which 0.5 is mortar.
    pattern.vals.brick.mortar = 0.5f;
    pattern.vals.brick.brick_size[0] = 8.0;
    pattern.vals.brick.brick_size[1] = 3.0;
    pattern.vals.brick.brick_size[2] = 4.5;
    // Taken modulo 3, the heights -0.25 and 2.6 become 2.75 and 2.6, both in mortar, while 1.5 and
    // 4.5 both become 1.5, inside a row. The repeat cases move y by 6 and not by 3, because
    // neighbouring rows are staggered and the layout returns after two of them.
    ExpectCases(qel::BrickPattern, {
                                       {Vector3d(4.0, -0.25, 1.0), 0.0}, // horizontal mortar
                                       {Vector3d(4.0, 2.6, 1.0), 0.0},   // the next mortar row
                                       {Vector3d(4.0, 1.5, 1.0), 1.0},   // brick of an even row
                                       {Vector3d(4.0, 1.5, 2.0), 0.0},   // z joint of an even row
                                       {Vector3d(3.6, 1.5, 1.0), 1.0},   // no x joint there in an even row
                                       {Vector3d(3.6, 4.5, 1.0), 0.0},   // x joint of an odd row
                                       {Vector3d(4.3, 4.5, 1.0), 1.0},   // brick of an odd row
                                       {Vector3d(4.3, 4.5, 4.2), 0.0},   // z joint of an odd row
                                       {Vector3d(4.0 + 8.0, 1.5 + 6.0, 1.0 - 4.5), 1.0}, // repeats
                                       {Vector3d(4.0 - 16.0, 1.5 - 6.0, 2.0 + 9.0), 0.0},
                                   });
}

TEST_F(GeometricPatternTest, CubicSquareTriangularAndHexagonPickTheirEntries)
{
    // The component of largest magnitude picks the face, numbered +x, +y, +z, -x, -y, -z from 0 to
    // 5. At (-1, -1, 0) faces 3 and 4 tie and 3 wins; at the origin all tie and 0 wins.
    ExpectCases(qel::CubicPattern, {
                                       {Vector3d(1.0, 1.0, 0.0), 0.0}, // ties go to the earlier face
                                       {Vector3d(0.0, 1.0, 0.0), 1.0},
                                       {Vector3d(0.3, 0.1, 1.0), 2.0},
                                       {Vector3d(-1.0, -1.0, 0.0), 3.0},
                                       {Vector3d(0.0, -1.0, 0.5), 4.0},
                                       {Vector3d(0.0, 0.0, -1.0), 5.0},
                                       {Vector3d(0.0, 0.0, 0.0), 0.0},
                                   });
    // The parities of the x and z cells pick the entry, going round the block: even/even 0,
    // even/odd 1, odd/odd 2, odd/even 3. Cells round down, so (-2.5, 4.5) has cells -3 and 4 and
    // gives 3. The height y plays no part.
    ExpectCases(qel::SquarePattern, {
                                        {Vector3d(0.5, 7.0, 0.5), 0.0},
                                        {Vector3d(0.5, -3.0, 1.5), 1.0},
                                        {Vector3d(1.5, 0.0, 1.5), 2.0},
                                        {Vector3d(1.5, 0.0, 0.5), 3.0},
                                        {Vector3d(-0.5, 0.0, -0.5), 2.0}, // -1 is odd
                                        {Vector3d(-0.5, 0.0, 0.5), 3.0},
                                        {Vector3d(-1.5, 0.0, 4.5), 0.0},
                                        {Vector3d(-2.5, 0.0, 4.5), 3.0},
                                    });
    // Six triangles of one strip of width 3 and height sqrt(3); neighbours
    // across a joint on the same triangle agree.
    const double s3 = std::sqrt(3.0);
    // Entry 1 appears at both x = 0.05 and x = 2.95 because its triangle straddles the strip's
    // edge, where x = 3 meets x = 0 of the next strip. The last two cases shift x by multiples of
    // 3 and z by multiples of sqrt(3) and must find the same triangles again.
    ExpectCases(qel::TriangularPattern, {
                                            {Vector3d(0.5, 0.0, 0.1), 0.0},
                                            {Vector3d(0.05, 0.0, 0.5), 1.0},
                                            {Vector3d(2.95, 0.0, 0.5), 1.0},
                                            {Vector3d(2.5, 0.0, 0.1), 2.0},
                                            {Vector3d(0.95, 0.0, 0.5), 3.0},
                                            {Vector3d(1.05, 0.0, 0.5), 3.0},
                                            {Vector3d(1.5, 0.0, 0.1), 4.0},
                                            {Vector3d(1.95, 0.0, 0.5), 5.0},
                                            {Vector3d(2.05, 0.0, 0.5), 5.0},
                                            {Vector3d(0.5, 0.0, 1.6), 5.0}, // the mirrored upper half
                                            {Vector3d(0.5 + 3.0, 9.0, 0.1 - s3), 0.0},
                                            {Vector3d(1.5 - 6.0, 0.0, 0.1 + 2.0 * s3), 4.0},
                                        });
    // The x shift of 3 and the z shift of 5.196152424, which is 3 sqrt(3) rounded, are the repeats
    // of the layout. The points 0.75 and -0.75 agree because the two sides of x = 0 mirror each
    // other.
    ExpectCases(qel::HexagonPattern, {
                                         {Vector3d(0.1, 0.0, 0.1), 0.0},
                                         {Vector3d(0.1, 0.0, 1.0), 1.0},
                                         {Vector3d(0.1, 0.0, 2.7), 2.0},
                                         {Vector3d(1.1, 0.0, 0.1), 2.0},
                                         {Vector3d(1.5, 0.0, 2.0), 0.0},
                                         {Vector3d(0.75, 0.0, 0.1), 0.0}, // below the diagonal
                                         {Vector3d(0.75, 0.0, 0.8), 2.0}, // above it
                                         {Vector3d(-0.75, 0.0, 0.8), 2.0},
                                         {Vector3d(0.75 + 3.0, 0.0, 0.8), 2.0},
                                         {Vector3d(0.1, 0.0, 2.7 - 5.196152424), 2.0},
                                     });
}

TEST_F(GeometricPatternTest, DistanceAndAnglePatterns)
{
    // With a gradient along y alone, the x and z of 5 in the first case must add nothing.
    pattern.vals.gradient[0] = 0.0;
    pattern.vals.gradient[1] = 1.0;
    pattern.vals.gradient[2] = 0.0;
    ExpectCases(qel::GradientPattern, {
                                          {Vector3d(5.0, 2.5, 5.0), 0.5},
                                          {Vector3d(0.0, 1.0, 0.0), 1.0}, // 1 stays 1
                                          {Vector3d(0.0, 0.25, 0.0), 0.25},
                                          {Vector3d(0.0, -0.25, 0.0), 0.75}, // wrapped by the tail
                                      });
    // The value is the fractional part of the distance from the origin: (3, 4, 0) lies at 5 and
    // gives 0, (0.3, 0.4, 1.2) lies at 1.3 and gives 0.3.
    ExpectCases(qel::OnionPattern, {
                                       {Vector3d(0.0, 0.25, 0.0), 0.25},
                                       {Vector3d(3.0, 4.0, 0.0), 0.0},
                                       {Vector3d(0.3, 0.4, 1.2), 0.3},
                                   });
    // The value is the square of the mean of the three sines, so a single sine of 1 gives (1/3)
    // squared, or 1/9, and opposite sines cancel to 0.
    ExpectCases(qel::LeopardPattern, {
                                         {Vector3d(kPi / 2, kPi / 2, kPi / 2), 1.0},
                                         {Vector3d(0.0, 0.0, 0.0), 0.0},
                                         {Vector3d(kPi / 2, -kPi / 2, 0.0), 0.0},
                                         {Vector3d(kPi / 2, 0.0, 0.0), 1.0 / 9.0},
                                     });
    // The fall-back value 0.25 holds near the y axis; the z axis has an angle.
    ExpectCases(qel::RadialPattern, {
                                        {Vector3d(0.0, 0.0, 1.0), 0.75},
                                        {Vector3d(0.0, -4.0, 0.5), 0.75},
                                        {Vector3d(1.0, 0.0, 0.0), 1.0},
                                        {Vector3d(-1.0, 0.0, 0.0), 0.5},
                                        {Vector3d(0.0, 0.0, -1.0), 1.25},
                                        {Vector3d(0.0, 5.0, 0.0), 0.25},
                                        {Vector3d(0.0005, 3.0, -0.0005), 0.25},
                                    });
    // One minus the distance from the plane y = 0, held at 0 from a distance of 1 onwards.
    ExpectCases(qel::PlanarPattern, {
                                        {Vector3d(9.0, 0.0, 9.0), 1.0},
                                        {Vector3d(9.0, -0.5, -9.0), 0.5},
                                        {Vector3d(0.0, 1.0, 0.0), 0.0},
                                        {Vector3d(0.0, 2.0, 0.0), 0.0},
                                    });
    ExpectCases(qel::SphericalPattern, {
                                           {Vector3d(0.0, 0.0, 0.0), 1.0},
                                           {Vector3d(0.3, 0.0, -0.4), 0.5},
                                           {Vector3d(0.0, 1.0, 0.0), 0.0},
                                           {Vector3d(3.0, 0.0, 0.0), 0.0},
                                       });
    // Distance here is the largest absolute component, so (0.5, -0.25, 0.1) gives 1 - 0.5.
    ExpectCases(qel::BoxedPattern, {
                                       {Vector3d(0.0, 0.0, 0.0), 1.0},
                                       {Vector3d(0.5, -0.25, 0.1), 0.5},
                                       {Vector3d(0.1, 0.2, -0.75), 0.25},
                                       {Vector3d(0.0, 0.0, -1.0), 0.0},
                                       {Vector3d(1.2, 0.0, 0.0), 0.0},
                                   });
    // The distance is measured from the y axis, so the height of 100 leaves the value at 1.
    ExpectCases(qel::CylindricalPattern, {
                                             {Vector3d(0.0, 100.0, 0.0), 1.0},
                                             {Vector3d(0.3, 7.0, 0.4), 0.5},
                                             {Vector3d(1.0, 0.0, 0.0), 0.0},
                                             {Vector3d(0.0, 0.0, -2.0), 0.0},
                                         });
}

TEST_F(GeometricPatternTest, QuiltedRisesFromTheCellCentreAndRepeats)
{
    pattern.vals.quilted.control0 = 1.0f;
    pattern.vals.quilted.control1 = 1.0f;
    // The value is the mean absolute offset from the cell centre times the cubic of the offset's
    // length. A corner is off by 0.5 on all three axes, hence the factor 0.5 and the length
    // sqrt(0.75). At (0.25, 0.5, 0.5) the offsets are 0.25, 0 and 0, which gives the factor 0.25 /
    // 3 and the length 0.25.
    const double corner = 0.5 * qel::quilt_cubic(std::sqrt(0.75), 1.0, 1.0);
    ExpectCases(qel::QuiltedPattern,
                {
                    {Vector3d(0.5, 0.5, 0.5), 0.0},
                    {Vector3d(0.0, 0.0, 0.0), corner},
                    {Vector3d(-1.0, -1.0, -1.0), corner}, // negative integers: +0.5
                    {Vector3d(0.25, 0.5, 0.5), 0.25 * qel::quilt_cubic(0.25, 1.0, 1.0) / 3.0},
                    {Vector3d(2.25, -2.5, 1.5), 0.25 * qel::quilt_cubic(0.25, 1.0, 1.0) / 3.0},
                });
    // The controls and the last two arguments of quilt_cubic in the expectation have to change
    // together.
    pattern.vals.quilted.control0 = 0.0f;
    pattern.vals.quilted.control1 = 0.0f;
    ExpectCases(qel::QuiltedPattern,
                {{Vector3d(0.25, 0.5, 0.5), 0.25 * qel::quilt_cubic(0.25, 0.0, 0.0) / 3.0}});
}

TEST_F(GeometricPatternTest, CellsIsOneRandomValuePerUnitCell)
{
    const double first = Raw(qel::CellsPattern, Vector3d(0.5, 0.5, 0.5));
    // In cell (0, 0, 0) the hash comes down to three nested lookups starting at index 0. The
    // comparison is exact, since the value depends on the cell and not on the place within it.
    EXPECT_EQ(first, qel::PatternRands(qel::hashTable[qel::hashTable[qel::hashTable[0]]]));
    EXPECT_EQ(Raw(qel::CellsPattern, Vector3d(0.01, 0.99, 0.7)), first);
    EXPECT_EQ(Raw(qel::CellsPattern, Vector3d(-1e-11, 0.5, 0.5)), first); // the 1e-10 offset
    std::set<double> values;
    for (int i = -3; i <= 3; ++i)
        for (int k = -3; k <= 3; ++k)
        {
            const double v = Raw(qel::CellsPattern, Vector3d(i + 0.5, 0.5, k + 0.5));
            EXPECT_GE(v, 0.0);
            EXPECT_LT(v, 1.0);
            values.insert(v);
        }
    // The loops visit 49 cells; asking for more than 40 distinct values leaves room for a few hash
    // collisions.
    EXPECT_GT(values.size(), 40u);
}

// Cells are counted in 32-bit integers: beyond that range a cell number wraps
// modulo 2^32 as the integer would, instead of an out-of-range conversion.
TEST_F(GeometricPatternTest, CellNumbersBeyondThe32BitRangeWrap)
{
    // This is 2^32. Adding small multiples of it to coordinates ending in .5 is exact in a double,
    // so the place within the cell survives and exact comparison is possible.
    const double wrap = 4294967296.0;
    for (const Vector3d& p : {Vector3d(0.5, 0.5, 0.5), Vector3d(1.5, -0.5, 0.5), Vector3d(-2.5, 3.5, 7.5)})
    {
        for (const Vector3d& q : {p + Vector3d(wrap, 0.0, 0.0), p + Vector3d(0.0, -wrap, 3.0 * wrap)})
        {
            EXPECT_EQ(Raw(qel::CellsPattern, q), Raw(qel::CellsPattern, p)) << q[0] << " " << q[1];
            EXPECT_EQ(Raw(qel::CheckerPattern, q), Raw(qel::CheckerPattern, p)) << q[0] << " " << q[1];
            EXPECT_EQ(Raw(qel::SquarePattern, q), Raw(qel::SquarePattern, p)) << q[0] << " " << q[1];
            // These receive the second output of PickInCube; the check compares the return values
            // and leaves the arrays alone.
            double a[3], b[3];
            EXPECT_EQ(qel::PickInCube(q.data(), a), qel::PickInCube(p.data(), b));
        }
    }
    // Past 2^53 every double is an even integer.
    EXPECT_EQ(Raw(qel::CheckerPattern, Vector3d(1e17, 0.5, 0.5)), 0.0);
    EXPECT_EQ(Raw(qel::SquarePattern, Vector3d(1e17, 0.0, -1e17)), 0.0);
}

TEST_F(GeometricPatternTest, SlopeFollowsTheNormalAndTheAltitude)
{
    // A reference, so that changes made between checks are seen by the next call of slopeAt.
    qel::Slope_Struct& sl = pattern.vals.slope;
    std::memset(&sl, 0, sizeof(sl));
    sl.slope_direction[1] = 1.0;
    sl.slope_axis = 2;
    sl.slope_share = 1.0;
    // Both normals of the hit get the same vector, so the result does not depend on which of them
    // the pattern reads.
    auto slopeAt = [&](const Vector3d& normal, const Vector3d& point = Vector3d(0.0, 0.0, 0.0))
    {
        qel::Intersection hit(1.0, point, normal, nullptr);
        hit.perturbedNormal = normal;
        return Raw(qel::SlopePattern, point, &hit);
    };
    // Without a range the value is 1 - angle / pi, with the angle between normal and slope
    // direction: 1 along it, 0.5 across it, 0 against it and 0.75 at 45 degrees. The top is held
    // at 1 - 1e-10, just under 1.
    EXPECT_EQ(slopeAt(Vector3d(0.0, 1.0, 0.0)), 1.0 - 1e-10);
    EXPECT_NEAR(slopeAt(Vector3d(1.0, 0.0, 0.0)), 0.5, 1e-15);
    EXPECT_NEAR(slopeAt(Vector3d(0.0, -1.0, 0.0)), 0.0, 1e-15);
    EXPECT_NEAR(slopeAt(Vector3d(0.0, std::sqrt(0.5), std::sqrt(0.5))), 0.75, 1e-12);
    // Without an intersection there is no normal to measure, and the value is 0.
    EXPECT_EQ(Raw(qel::SlopePattern, Vector3d(0.0, 0.0, 0.0), nullptr), 0.0);
    // The same direction by its components, and the negative axis code.
    sl.slope_axis = 0;
    EXPECT_EQ(slopeAt(Vector3d(0.0, 1.0, 0.0)), 1.0 - 1e-10);
    sl.slope_axis = -2;
    EXPECT_NEAR(slopeAt(Vector3d(0.0, 1.0, 0.0)), 0.0, 1e-15);
    // A range maps low..high onto 0..1.
    sl.slope_axis = 2;
    // The second field is the width of the range, not its upper end, so 0.5..0.75 is stretched
    // onto 0..1. A normal 60 degrees from y has slope 2/3 and maps to about 0.667; at 45 degrees
    // the slope 0.75 reaches the top and is held just under 1.
    sl.slope_low = 0.5;
    sl.slope_range = 0.25;
    EXPECT_NEAR(slopeAt(Vector3d(1.0, 0.0, 0.0)), 0.0, 1e-12);
    EXPECT_NEAR(slopeAt(Vector3d(std::sqrt(0.75), 0.5, 0.0)), (2.0 / 3.0 - 0.5) / 0.25, 1e-12);
    EXPECT_NEAR(slopeAt(Vector3d(0.0, std::sqrt(0.5), std::sqrt(0.5))), 1.0 - 1e-10, 1e-15);
    // A range of 0 switches the mapping off again, which the altitude cases below rely on.
    sl.slope_low = 0.0;
    sl.slope_range = 0.0;

    // Half slope, half altitude along y over 0..10.
    sl.slope_share = 0.5;
    // The two parts are added by their shares: a level normal at y = 5 gives 0.5 x 0.5 + 0.5 x 0.5
    // = 0.5. Below the range the altitude goes negative: at y = -4 with a downward normal the sum
    // is 0 - 0.2, which wraps to 0.8.
    sl.altitude_share = 0.5;
    sl.altitude_axis = 2;
    sl.altitude_range = 10.0;
    EXPECT_NEAR(slopeAt(Vector3d(1.0, 0.0, 0.0), Vector3d(3.0, 5.0, -2.0)), 0.5, 1e-12);
    EXPECT_NEAR(slopeAt(Vector3d(0.0, 1.0, 0.0), Vector3d(3.0, 10.0, -2.0)), 1.0 - 1e-10, 1e-15);
    EXPECT_NEAR(slopeAt(Vector3d(0.0, -1.0, 0.0), Vector3d(3.0, -4.0, -2.0)), 0.8, 1e-12);

    // point_at: the slope towards a target point.
    std::memset(&sl, 0, sizeof(sl));
    // The direction field now holds a target position, here (5, 1, 0). From (0, 1, 0) the way to
    // it is +x, so a normal along +x gives the top value and one along +y gives 0.5.
    sl.point_at = 1;
    sl.slope_share = 1.0;
    sl.slope_direction[0] = 5.0;
    sl.slope_direction[1] = 1.0;
    EXPECT_EQ(slopeAt(Vector3d(1.0, 0.0, 0.0), Vector3d(0.0, 1.0, 0.0)), 1.0 - 1e-10);
    EXPECT_NEAR(slopeAt(Vector3d(0.0, 1.0, 0.0), Vector3d(0.0, 1.0, 0.0)), 0.5, 1e-15);
}

TEST_F(GeometricPatternTest, AoiIsTheAngleOfIncidenceAsAFractionOfPi)
{
    // The result is the angle between the normal and the ray's direction divided by pi, so a ray
    // running straight against the normal gives 1. The ray's origin does not matter: from (0, 5,
    // 0) the sideways ray never passes through the hit point, yet it must give 0.5.
    auto aoi = [&](const Vector3d& normal, const Vector3d& direction)
    {
        qel::Intersection hit(1.0, Vector3d(0.0, 0.0, 0.0), normal, nullptr);
        hit.perturbedNormal = normal;
        const qel::Ray ray(Vector3d(0.0, 5.0, 0.0), direction);
        return Raw(qel::AoiPattern, hit.point, &hit, &ray);
    };
    // Lengths of 3 and 2 show that neither vector has to be normalised beforehand.
    EXPECT_NEAR(aoi(Vector3d(0.0, 3.0, 0.0), Vector3d(0.0, -2.0, 0.0)), 1.0, 1e-12); // head-on
    EXPECT_NEAR(aoi(Vector3d(0.0, 1.0, 0.0), Vector3d(1.0, 0.0, 0.0)), 0.5, 1e-12);  // grazing
    EXPECT_NEAR(aoi(Vector3d(0.0, 1.0, 0.0), Vector3d(1.0, -1.0, 0.0)), 0.75, 1e-12);
    EXPECT_NEAR(aoi(Vector3d(0.0, 1.0, 0.0), Vector3d(0.0, 1.0, 0.0)), 0.0, 1e-12);
    qel::Intersection hit(1.0, Vector3d(0.0, 0.0, 0.0), Vector3d(0.0, 1.0, 0.0), nullptr);
    // The angle needs both a hit and a ray; if the ray or both are missing, the value falls back
    // to 0.
    EXPECT_EQ(Raw(qel::AoiPattern, hit.point, &hit, nullptr), 0.0);
    EXPECT_EQ(Raw(qel::AoiPattern, hit.point, nullptr, nullptr), 0.0);
}

} // namespace
