// Low-discrepancy sample generators and the direction table.

#include "backend/support/lowdiscrepancy.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "backend/support/radsamples.h"

namespace qel
{
namespace
{

constexpr double kTwoPi = 6.283185307179586;
// Adding 1 to this index overflows to 0 in 64-bit unsigned arithmetic, which makes it the edge
// case for generators that work from index + 1.
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

// The expected value at index i is the radical inverse of n = i + 1, stretched over [min, max).
// Base 3 at index 3 has n = 4, which is 11 in base 3, so its digits mirror to 1/3 + 1/9 = 4/9.
TEST(HaltonTest, FirstPointsForSmallIndices)
{
    struct Case
    {
        std::uint32_t base;
        double min, max;
        // Entry i is the value expected at index i, so the lists may differ in length.
        std::vector<double> values;
    };
    // The last two rows check the scaling. Base 5 at index 4 has n = 5, written 10, which mirrors
    // to 0.04 and lands on 10 + 0.04 * 10 = 10.4. Base 2 over [-1, 1) at index 3 gives 0.125 * 2 -
    // 1 = -0.75.
    const Case cases[] = {
        {2, 0.0, 1.0, {0.5, 0.25, 0.75, 0.125, 0.625, 0.375, 0.875}},
        {3, 0.0, 1.0, {1.0 / 3, 2.0 / 3, 1.0 / 9, 4.0 / 9, 7.0 / 9, 2.0 / 9, 5.0 / 9}},
        {2, -1.0, 1.0, {0.0, -0.5, 0.5, -0.75}},
        {5, 10.0, 20.0, {12.0, 14.0, 16.0, 18.0, 10.4, 12.4}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "base " << c.base << " over [" << c.min << ", " << c.max << ")");
        HaltonGenerator<double> g(HaltonGenerator<double>::ParameterStruct(c.base, c.min, c.max));
        for (std::size_t i = 0; i < c.values.size(); i++)
        {
            // Neighbouring doubles from 8 upwards lie more than 1e-15 apart, so for the row over
            // [10, 20) this tolerance amounts to exact equality.
            EXPECT_NEAR(g[i], c.values[i], 1e-15) << "index " << i;
            EXPECT_EQ(g(), g[i]); // the cursor hands them out in order
        }
    }

    // The largest index wraps to n = 0, the lower end of the range.
    HaltonGenerator<double> g(HaltonGenerator<double>::ParameterStruct(7, 3.0, 4.0));
    EXPECT_EQ(g[kMaxIndex], 3.0);
    EXPECT_EQ(HaltonRadicalInverse(0, 2), 0.0);
    // The free function takes n itself, not an index: 6 is 110 in binary and mirrors to 0.011, or
    // 0.375, the value found at index 5 of the base 2 row.
    EXPECT_EQ(HaltonRadicalInverse(6, 2), 0.375);
}

TEST(HaltonTest, TwoDimensionalMappings)
{
    // The first base drives x and the second y. Index 0 gives (1/2, 1/3) and index 1 gives (1/4,
    // 2/3), each then shifted by -0.5.
    Halton2dGenerator square(Halton2dGenerator::ParameterStruct(2, 3, -0.5, 0.5, -0.5, 0.5));
    EXPECT_NEAR(square[0].x(), 0.0, 1e-15);
    EXPECT_NEAR(square[0].y(), -1.0 / 6, 1e-15);
    EXPECT_NEAR(square[1].x(), -0.25, 1e-15);
    EXPECT_NEAR(square[1].y(), 1.0 / 6, 1e-15);

    // The first number sets the radius through a square root, which keeps the density even over
    // the area: 0.5 * sqrt(1/2) = sqrt(0.125). The second is the fraction of a full turn, here
    // 1/3.
    HaltonOnDiscGenerator disc(HaltonOnDiscGenerator::ParameterStruct(2, 3, 0.5));
    EXPECT_NEAR(disc[0].length(), std::sqrt(0.125), 1e-15);
    EXPECT_NEAR(std::atan2(disc[0].y(), disc[0].x()), kTwoPi / 3, 1e-14);
    for (std::uint64_t i = 0; i < 2000; i++)
        ASSERT_LE(disc[i].length(), 0.5 + 1e-15);

    // Index 0 maps 1/2 to x = 2 * 1/2 - 1 = 0, leaving a circle of radius 1 in the y-z plane. A
    // third of a turn on it gives y = -0.5 and z = sqrt(0.75).
    HaltonUniformDirectionGenerator sphere(HaltonUniformDirectionGenerator::ParameterStruct(2, 3));
    EXPECT_NEAR(sphere[0].x(), 0.0, 1e-15);
    EXPECT_NEAR(sphere[0].y(), -0.5, 1e-15);
    EXPECT_NEAR(sphere[0].z(), std::sqrt(0.75), 1e-15);

    // Here y is the pole. The first number u = 1/2 gives y = sqrt(1 - u) and a horizontal radius
    // sqrt(u), both about 0.7071; a third of a turn then splits the radius into x and z.
    HaltonCosWeightedDirectionGenerator hemi(HaltonCosWeightedDirectionGenerator::ParameterStruct(2, 3));
    EXPECT_NEAR(hemi[0].x(), -0.35355339059327373, 1e-15);
    EXPECT_NEAR(hemi[0].y(), 0.7071067811865476, 1e-15);
    EXPECT_NEAR(hemi[0].z(), 0.6123724356957945, 1e-15);

    double height = 0.0;
    for (std::uint64_t i = 0; i < 4000; i++)
    {
        ASSERT_NEAR(sphere[i].length(), 1.0, 1e-12);
        const Vector3d h = hemi[i];
        ASSERT_NEAR(h.length(), 1.0, 1e-12);
        ASSERT_GE(h.y(), 0.0);
        height += h.y();
    }
    // Cosine weighting gives a mean height of 2/3, whereas directions spread evenly over the
    // hemisphere would average 1/2.
    EXPECT_NEAR(height / 4000, 2.0 / 3.0, 0.002);
}

TEST(HaltonTest, CursorsAndCycleLengths)
{
    HaltonGenerator<double> one(HaltonGenerator<double>::ParameterStruct(3, 0.0, 1.0));
    Halton2dGenerator two(Halton2dGenerator::ParameterStruct(2, 3, 0, 1, 0, 1));
    HaltonOnDiscGenerator disc(HaltonOnDiscGenerator::ParameterStruct(5, 7, 1.0));
    HaltonUniformDirectionGenerator dir(HaltonUniformDirectionGenerator::ParameterStruct(2, 3));
    HaltonCosWeightedDirectionGenerator cos(HaltonCosWeightedDirectionGenerator::ParameterStruct(2, 3));
    LegacyCosWeightedDirectionGenerator legacy;

    const std::uint64_t cycles[] = {one.CycleLength(), two.CycleLength(), disc.CycleLength(),
                                    dir.CycleLength(), cos.CycleLength(), legacy.CycleLength()};
    const std::uint64_t maxima[] = {one.MaxIndex(), two.MaxIndex(), disc.MaxIndex(),
                                    dir.MaxIndex(), cos.MaxIndex(), legacy.MaxIndex()};
    // A cycle length of 0 stands for an unbounded index range. The table-backed generator reports
    // it too, although its values repeat every 1600 indices.
    for (int i = 0; i < 6; i++)
    {
        EXPECT_EQ(cycles[i], 0u);
        EXPECT_EQ(maxima[i], kMaxIndex);
    }

    one.Seed(1000);
    EXPECT_EQ(one(), one[1000]);
    EXPECT_EQ(one(), one[1001]);
    // 1599 is the last table entry, so the second draw has to come round to entry 0.
    legacy.Seed(1599);
    EXPECT_EQ(legacy(), legacy[1599]);
    EXPECT_EQ(legacy(), legacy[0]);

    // Taking a sequence without a start index draws from the cursor, so the next single draw
    // continues at index 3.
    std::shared_ptr<std::vector<Vector3d>> seq = cos.GetSequence(3);
    ASSERT_EQ(seq->size(), 3u);
    EXPECT_EQ((*seq)[2], cos[2]);
    EXPECT_EQ(cos(), cos[3]);
}

// The expected numbers are the first table entry (250, 71, 127) decoded and normalized. For x, 250
// * 2 / 255 - 1 = 0.9608, and dividing by the length 1.0003 gives 0.9605.
TEST(LegacyDirectionTest, DecodesTheTable)
{
    LegacyCosWeightedDirectionGenerator legacy;
    const Vector3d first = legacy[0];
    EXPECT_NEAR(first.x(), 0.9605, 1e-4);
    EXPECT_NEAR(first.y(), 0.2783, 1e-4);
    EXPECT_NEAR(first.z(), -0.0039, 1e-4);
    EXPECT_EQ(legacy[1600], first);
    EXPECT_EQ(legacy[1600 * 7 + 5], legacy[5]);
    // The index is reduced directly, without the step to index + 1 that the Halton generators
    // take: the largest index selects entry 1215, not the entry after a wrap to 0.
    EXPECT_EQ(legacy[kMaxIndex], legacy[kMaxIndex % 1600]);
    for (std::uint64_t i = 0; i < 1600; i++)
        ASSERT_NEAR(legacy[i].length(), 1.0, 1e-12);
}

TEST(RadSamplesTest, TableHasTheDescribedDistribution)
{
    const BYTE_XYZ first[] = {{250, 71, 127}, {116, 251, 109}, {146, 191, 45}};
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(rad_samples[i].x, first[i].x);
        EXPECT_EQ(rad_samples[i].y, first[i].y);
        EXPECT_EQ(rad_samples[i].z, first[i].z);
    }
    EXPECT_EQ(rad_samples[1599].x, 221);
    EXPECT_EQ(rad_samples[1599].y, 172);
    EXPECT_EQ(rad_samples[1599].z, 117);

    int low = 0;
    for (int i = 0; i < RAD_SAMPLE_COUNT; i++)
    {
        // The x and z bytes span [-1, 1] but y spans only [0, 1], since the directions stay in the
        // upper hemisphere.
        const double x = rad_samples[i].x * 2.0 / 255 - 1, y = rad_samples[i].y / 255.0,
                     z = rad_samples[i].z * 2.0 / 255 - 1;
        const double len = std::sqrt(x * x + y * y + z * z);
        // Coordinates rounded to bytes miss unit length slightly, which is why the heights below
        // are divided by len first.
        ASSERT_GE(len, 0.995) << "entry " << i;
        ASSERT_LE(len, 1.006) << "entry " << i;
        ASSERT_GE(y / len, 0.117) << "entry " << i;
        // Under cosine weighting the share of directions with height at most h is h * h, so h =
        // 0.7071 splits them in half. The tolerance of 0.04 allows 736 to 864 of the 1600 entries.
        if (y / len <= 0.7071)
            low++;
    }
    EXPECT_NEAR(low / 1600.0, 0.5, 0.04);

    // Every prefix is itself cosine-weighted: the mean height stays near 2/3.
    LegacyCosWeightedDirectionGenerator legacy;
    for (int prefix : {25, 50, 200, 800, 1599})
    {
        double sum = 0.0;
        for (int i = 0; i < prefix; i++)
            sum += legacy[i].y();
        EXPECT_NEAR(sum / prefix, 0.675, 0.015) << "first " << prefix;
    }
}

TEST(PrimeTableTest, FirstTwentyFivePrimes)
{
    EXPECT_EQ(primeTable[0], 2u);
    EXPECT_EQ(primeTable[1], 3u);
    EXPECT_EQ(primeTable[24], 97u);
    for (unsigned i = 0; i < PRIME_TABLE_COUNT; i++)
    {
        // Trial division up to the square root suffices, as a composite number has a divisor no
        // larger than that. For 97 the loop tries 2 to 9; for 2 and 3 it doesn't run.
        for (std::uint32_t d = 2; d * d <= primeTable[i]; d++)
            EXPECT_NE(primeTable[i] % d, 0u);
        if (i > 0)
        {
            // Strict growth together with the fixed ends rules out gaps: 97 is the 25th prime, so
            // 25 increasing primes from 2 to 97 must be all of them.
            EXPECT_GT(primeTable[i], primeTable[i - 1]);
        }
    }
}

} // namespace
} // namespace qel
