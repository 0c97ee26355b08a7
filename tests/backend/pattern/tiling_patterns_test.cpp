// The tiling pattern through Evaluate_TPat (frequency 0, ramp wave): values
// at hand-placed points of each tiling (tile middles, borders, floors), the
// bands, continuity inside a band and the jumps only at the tops of bands
// along sampled lines, periods, and the Penrose tilings' kites and darts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "backend/math/vector.h"
#include "backend/pattern/pattern.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Vector3d;

constexpr double r3 = 1.7320508075688772;
constexpr double sqrt2 = 1.4142135623730951;
constexpr double kPi = 3.14159265358979323846;

class TilingPatternTest : public qel_test::PatternTest
{
protected:
    void SetUp() override
    {
        PatternTest::SetUp();
        pattern.frequency = 0.0f;
    }

    double Value(int number, double x, double z, double y = 0.0)
    {
        pattern.vals.tiling.tiling_number = static_cast<unsigned char>(number);
        return Raw(qel::TilingPattern, Vector3d(x, y, z));
    }
};

// The number of value bands of each tiling, 1 to 27.
constexpr int kBands[28] = {0, 1, 1, 2, 1, 3, 2, 2, 3, 3, 1, 3, 3, 3,
                            5, 2, 3, 6, 2, 3, 3, 6, 3, 3, 5, 6, 2, 2};

struct PointCase
{
    int number;
    double x, z;
    double expected;
};

TEST_F(TilingPatternTest, HandPlacedPoints)
{
    const double s21 = (1.0 + r3) / 4.0, c22 = (2.0 + r3) / 2.0;
    const PointCase cases[] = {
        // Squares: middle 0, border 1; out-of-range numbers fall back to them.
        {1, 0.5, 0.5, 0.0},
        {1, 0.0, 0.3, 1.0},
        {1, -0.25, 0.5, 0.5},
        {0, 0.5, 0.5, 0.0},
        {28, 0.0, 0.3, 1.0},
        {255, -0.25, 0.5, 0.5},
        // Hexagons centred at (-1, 0) (the origin a vertex), top edge at
        // z = r3/2.
        {2, -1.0, 0.0, 0.0},
        {2, 0.0, 0.0, 1.0},
        {2, -1.0, r3 / 4.0, 0.5},
        {2, -0.9, r3 / 2.0 - 1e-12, 1.0},
        // Triangles: the centroid of an apex +z triangle, of an apex -z one.
        {3, 0.5, r3 / 6.0, 0.0},
        {3, 0.0, r3 / 3.0, 0.5},                      // on x = 0, the middle of an apex -z triangle
        {3, 1.0, -0.2, (1.0 - 2.0 * r3 * 0.1) / 2.0}, // 0.2 below an apex +z triangle's apex
        {3, 0.5, 5.0 * r3 / 6.0, 0.5},
        {3, 0.5, 1e-12, 0.5},
        // Herringbone: horizontal domino over cells (1,0),(2,0), vertical
        // over (0,0),(0,1).
        {6, 2.0, 0.5, 0.0},
        {6, 0.5, 1.0, 0.5},
        {6, 2.0, 0.9999, 0.4999},
        // Octagon middle (floored) and square middle.
        {7, 0.0, 0.0, 0.500000000001},
        {7, (1.0 + sqrt2) / 2.0, (1.0 + sqrt2) / 2.0, 0.0},
        // Rows of squares and triangles: square middles take the floor.
        {8, 0.5, 0.5, 2.0000001 / 3.0},
        {8, 0.0, 1.5 + r3 / 2.0, 2.0000001 / 3.0},
        {8, 0.5, 1.0 + r3 / 6.0, 0.0},
        {8, 0.0, 1.0 + r3 / 3.0, 1.0 / 3.0},
        {8, 0.0, 2.0 + 2.0 * r3 / 3.0, 0.0},
        // Hexagons and triangles: the origin is a hexagon vertex.
        {9, 0.0, 0.0, 1.0},
        {9, 0.5, r3 / 2.0, (2.0 + 0.0000001) / 3.0},
        {9, 1.5, 5.0 * r3 / 6.0, 1.0 / 3.0},
        {9, 0.5, 7.0 * r3 / 6.0, 0.0},
        // Shifted rows.
        {10, 0.5, 0.5, 0.0},
        {10, 0.0, 1.5, 0.0},
        {10, 0.5, 1.5, 1.0},
        // A square ringed by dominoes, and its mirrored block.
        {11, 1.5, 1.5, 0.0},
        {11, 2.0, 0.5, 1.0 / 3.0},
        {11, 2.5, 2.0, 2.0 / 3.0},
        {12, 1.5, 1.5, 0.0},
        {12, 4.5, 10.5, 0.0},
        {12, 2.0, 0.5, 1.0 / 3.0},
        {12, 4.0, 0.5, 1.0 / 3.0},
        // Squares of side sqrt(2) and trapezoids.
        {13, sqrt2, sqrt2, 0.0},
        {13, sqrt2 + 1.5 / sqrt2, sqrt2, 2.0 / 3.0},
        {13, sqrt2, sqrt2 + 1.5 / sqrt2, 1.0 / 3.0},
        {14, sqrt2, sqrt2, 4.000001 / 5.0},
        {14, sqrt2 + 1.5 / sqrt2, sqrt2, 0.0},
        {14, sqrt2 - 1.5 / sqrt2, sqrt2, 1.0 / 5.0},
        {14, sqrt2, sqrt2 - 1.5 / sqrt2, 2.0 / 5.0},
        {14, sqrt2, sqrt2 + 1.5 / sqrt2, 3.0 / 5.0},
        // Unit and 2 x 2 squares.
        {15, 0.5, 0.5, 0.0},
        {15, 2.5, 1.5, 0.0},
        {15, 2.0, 0.0, 0.50000001},
        {15, 4.0, 1.0, 0.50000001},
        // Squares, triangles, hexagons.
        {16, -1.0, 0.0, 0.6666667},
        {16, 0.0, 0.0, 1.0 / 3.0},
        {16, -1.0, (1.0 + r3) / 2.0, 0.0},
        {16, r3 / 3.0, 0.0, 1.0 / 3.0},
        {17, -1.0, (1.0 + r3) / 2.0, 0.0},
        {17, -1.0 + (1.0 + r3) * r3 / 4.0, (1.0 + r3) / 4.0, 1.000001 / 6.0},
        {17, -1.0 - (1.0 + r3) * r3 / 4.0, (1.0 + r3) / 4.0, 2.000001 / 6.0},
        {17, r3 / 3.0, 0.0, 4.0 / 6.0},
        {17, -1.0 + (1.0 + r3 / 3.0) / 2.0, (1.0 + r3 / 3.0) * r3 / 2.0, 3.0 / 6.0},
        {17, -1.0, 0.0, 0.8333335},
        // Basketweave.
        {18, 0.5, 1.0, 0.5},
        {18, 3.0, 0.5, 0.0},
        // Hexagons ringed by triangles, and the mirror image.
        {19, 1.0, r3, (2.0 + 0.000001) / 3.0},
        {19, 0.5, r3 / 6.0, 0.0},
        {19, 1.0, r3 / 3.0, 1.0 / 3.0},
        {20, 1.0, r3, (2.0 + 0.000001) / 3.0},
        {20, 1.0 + 2.5, r3 + r3 / 2.0, (2.0 + 0.000001) / 3.0},
        // Squares and triangles: triangles of all four orientations at
        // their centroids, and the two square classes held in their bands.
        {21, r3 / 6.0, 0.0, 0.0},
        {21, -r3 / 6.0, 0.0, 2.0 / 6.0},
        {21, s21, s21, 0.6666668333333333},
        {21, 3.0 * s21, s21, 0.8333335},
        // Dodecagons and triangles.
        {22, c22, c22, 2.0000001 / 3.0},
        {22, 2.0 * c22, c22 + (3.0 + 2.0 * r3) / 6.0, 1.0 / 3.0},
        {22, c22, c22 + (3.0 + 2.0 * r3) / 3.0, 0.0},
        // Dodecagons, hexagons and squares: a dodecagon, its square to +x
        // and the hexagon above it.
        {23, (3.0 + r3) / 2.0, 1.0 + r3, 2.000001 / 3.0},
        {23, 3.0 + r3, 1.0 + r3, 1.0 / 3.0},
        {23, (3.0 + r3) / 2.0, 2.0 + 2.0 * r3, 0.0},
        {24, (3.0 + r3) / 2.0, 1.0 + r3, 4.000001 / 5.0},
        {24, 3.0 + r3, 1.0 + r3, 1.0 / 5.0},
        {24, (3.0 + r3) / 2.0 + (2.0 + r3 + 1.0) / 4.0, 1.0 + r3 + (3.0 + r3) * r3 / 4.0, 2.0 / 5.0},
        {24, (3.0 + r3) / 2.0 - (2.0 + r3 + 1.0) / 4.0, 1.0 + r3 + (3.0 + r3) * r3 / 4.0, 3.0 / 5.0},
        // The Penrose tilings at the origin.
        {25, 0.0, 0.0, 1.0},
        {26, 0.0, 0.0, 1.0},
        {27, 0.0, 0.0, 1.0},
    };
    for (const PointCase& c : cases)
        EXPECT_NEAR(Value(c.number, c.x, c.z), c.expected, 1e-9)
            << "tiling " << c.number << " at (" << c.x << ", " << c.z << ")";
}

TEST_F(TilingPatternTest, YNeverChangesTheValue)
{
    for (int number = 1; number <= 27; ++number)
        for (double x : {-2.3, 0.37, 5.1})
            for (double z : {-1.7, 0.61, 3.3})
                EXPECT_EQ(Value(number, x, z, 0.0), Value(number, x, z, -7.25)) << number;
}

// Along sampled lines every value lies in [0, 1]; inside a band the value
// moves no faster than the ramps allow, and where it jumps between bands both
// sides stand at the top of their band (a tile border). A gap, overlap or
// misplaced tile breaks one of these.
TEST_F(TilingPatternTest, ValuesJumpOnlyAtTheTopsOfBands)
{
    const double h = 1e-3;
    const double slope = 3.0; // above every ramp factor over its bands
    const struct
    {
        double x0, z0, dx, dz;
    } lines[] = {
        {-3.1234567, 0.3141592, 1.0, 0.0}, {-3.1234567, 2.7182818, 1.0, 0.0}, {0.4142135, -3.3, 0.0, 1.0},
        {2.2360679, -3.3, 0.0, 1.0},       {-3.0071, -2.9033, 0.6, 0.8},      {-2.0123, 3.1017, 0.8, -0.6},
    };
    for (int number = 1; number <= 27; ++number)
    {
        const double n = kBands[number];
        const auto band = [n](double v) { return std::max(0.0, std::ceil(v * n) - 1.0); };
        int jumps = 0;
        for (const auto& line : lines)
        {
            double prev = Value(number, line.x0, line.z0);
            for (int k = 1; k <= 8000; ++k)
            {
                const double t = k * h;
                const double v = Value(number, line.x0 + t * line.dx, line.z0 + t * line.dz);
                ASSERT_GE(v, 0.0) << number;
                ASSERT_LE(v, 1.0) << number;
                if (std::fabs(v - prev) > slope * h + 1e-9)
                {
                    ++jumps;
                    const double allowed = slope * h + 2e-6;
                    ASSERT_NE(band(v), band(prev))
                        << "tiling " << number << " jumps inside a band at t " << t;
                    EXPECT_GE(prev, (band(prev) + 1.0) / n - allowed) << "tiling " << number << " at t " << t;
                    EXPECT_GE(v, (band(v) + 1.0) / n - allowed) << "tiling " << number << " at t " << t;
                }
                prev = v;
            }
        }
        if (n > 1)
        {
            EXPECT_GT(jumps, 0) << "tiling " << number << " never changes band";
        }
    }
}

TEST_F(TilingPatternTest, EveryBandIsReached)
{
    for (int number = 1; number <= 27; ++number)
    {
        const int n = kBands[number];
        bool seen[6] = {};
        for (int i = 0; i < 300; ++i)
            for (int j = 0; j < 300; ++j)
            {
                const double v = Value(number, -7.0 + i * 0.0471, -7.0 + j * 0.0473);
                seen[std::min(n - 1, static_cast<int>(v * n))] = true;
            }
        for (int k = 0; k < n; ++k)
            EXPECT_TRUE(seen[k]) << "tiling " << number << " band " << k;
    }
}

TEST_F(TilingPatternTest, PeriodicTilingsRepeat)
{
    const double p7 = 1.0 + sqrt2, p13 = 2.0 * sqrt2;
    const struct
    {
        int number;
        double ux, uz, vx, vz;
    } periods[] = {
        {1, 1, 0, 0, 1},
        {2, 3, 0, 0, r3},
        {3, 1, 0, 0, r3},
        {4, 1, 0, 0, r3},
        {5, 3, 0, 0, r3},
        {6, 4, 0, 0, 4},
        {7, p7, 0, 0, p7},
        {8, 1, 0, 0, 2 + r3},
        {9, 2, 0, 0, 2 * r3},
        {10, 1, 0, 0, 2},
        {11, 3, 0, 0, 3},
        {12, 6, 0, 0, 6},
        {13, p13, 0, 0, p13},
        {14, p13, 0, 0, p13},
        {15, 5, 0, 0, 5},
        {16, 3 + r3, 0, 0, 2 + 2 * r3},
        {17, 3 + r3, 0, 0, 2 + 2 * r3},
        {18, 4, 0, 0, 4},
        {19, 7, 0, -0.5, 1.5 * r3},
        {20, 7, 0, 0.5, 1.5 * r3},
        {21, 1 + r3, 0, 0, 1 + r3},
        {22, 2 + r3, 0, 0, 3 + 2 * r3},
        {23, 3 + r3, 0, 0, 3 + 3 * r3},
        {24, 3 + r3, 0, 0, 3 + 3 * r3},
    };
    for (const auto& c : periods)
        for (int i = 0; i < 25; ++i)
            for (int j = 0; j < 25; ++j)
            {
                const double x = -3.01 + i * 0.2931, z = -2.97 + j * 0.3117;
                const double v = Value(c.number, x, z);
                EXPECT_NEAR(Value(c.number, x + c.ux, z + c.uz), v, 1e-7) << c.number;
                EXPECT_NEAR(Value(c.number, x - 2 * c.vx, z - 2 * c.vz), v, 1e-7) << c.number;
            }
}

TEST_F(TilingPatternTest, TwoSnubTilingsAreMirrorImagesInXEqualsOne)
{
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
        {
            const double x = -4.03 + i * 0.2113, z = -3.99 + j * 0.2017;
            EXPECT_NEAR(Value(19, x, z), Value(20, 2.0 - x, z), 1e-9);
        }
}

TEST_F(TilingPatternTest, KitesAndDartsCoverThePlaneInTheGoldenRatio)
{
    // Kites (below 0.5) and darts (above) of equal edges have areas in the
    // ratio phi, and a large patch holds phi kites per dart: kites cover
    // phi^2 / (phi^2 + 1) of the plane.
    const double phi = 1.618033988749895;
    int kites = 0, darts = 0;
    for (int i = 0; i < 400; ++i)
        for (int j = 0; j < 400; ++j)
        {
            const double v = Value(26, -40.0 + i * 0.2001, -40.0 + j * 0.1999);
            (v < 0.5 ? kites : darts)++;
            ASSERT_TRUE(v <= 0.499999 || v >= 0.500001) << v;
        }
    EXPECT_NEAR(static_cast<double>(kites) / (kites + darts), phi * phi / (phi * phi + 1.0), 0.01);
}

TEST_F(TilingPatternTest, FiveKitesMeetAtTheOrigin)
{
    // The kite along +x has its vertices at the origin, (cos 36, +-sin 36)
    // and (1, 0): long edges 1, short edges 1 / phi. Inside it the value is
    // 0.5 - 2.23 d (d the distance to its nearest edge), at least 0 and
    // below 0.5; the other four kites are its turns by 72 degrees.
    const double c36 = std::cos(kPi / 5.0), s36 = std::sin(kPi / 5.0);
    const auto distance = [](double px, double pz, double ax, double az, double bx, double bz)
    {
        const double ex = bx - ax, ez = bz - az;
        return std::fabs((px - ax) * ez - (pz - az) * ex) / std::hypot(ex, ez);
    };
    const double points[][2] = {{0.9, 0.05}, {0.85, -0.12}, {0.7, 0.3}, {0.95, 0.0}, {0.4, 0.1}};
    for (const auto& p : points)
    {
        const double b = std::fabs(p[1]);
        const double d =
            std::min(distance(p[0], b, 0.0, 0.0, c36, s36), distance(p[0], b, c36, s36, 1.0, 0.0));
        const double expected = std::min(std::max(0.5 - 2.23 * d, 0.0), 0.499999);
        for (int k = 0; k < 5; ++k)
        {
            const double t = k * 2.0 * kPi / 5.0;
            const double x = p[0] * std::cos(t) - p[1] * std::sin(t),
                         z = p[0] * std::sin(t) + p[1] * std::cos(t);
            EXPECT_NEAR(Value(26, x, z), expected, 1e-9) << p[0] << ", " << p[1] << " turned " << k;
        }
    }
}

TEST_F(TilingPatternTest, FarAndNonFinitePointsStayInRange)
{
    const double far[][2] = {{1e6, -3e5}, {-2e12, 7e11}, {1e300, 1e300}, {HUGE_VAL, 0.0}, {NAN, 1.0}};
    for (int number = 1; number <= 27; ++number)
        for (const auto& p : far)
        {
            const double v = Value(number, p[0], p[1]);
            EXPECT_TRUE(v >= 0.0 && v <= 1.0) << number << " at " << p[0] << ", " << p[1];
        }
}

} // namespace
