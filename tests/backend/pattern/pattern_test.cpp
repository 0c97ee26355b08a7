/*
 * Pins down the contents and the life cycle of the noise tables, and the wave sources derived from
 * them. The fixture builds the tables before each test; single known entries fix the random
 * sequence, while whole-table properties such as permutation, unit length and wrap-around guard
 * the rest. One test frees, overwrites and rebuilds the tables, then compares them with a
 * snapshot. The last test covers how large a wave table may get and checks its contents against
 * Initialize_Waves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/pattern/pattern.h"

namespace
{

// A copy of every noise table, to compare a rebuild with.
struct TableCopy
{
    std::vector<unsigned short> hash;
    std::vector<double> rtable;
    std::vector<double> gradients;
    std::vector<int> permutation;

    static TableCopy Take()
    {
        TableCopy c;
        // The lengths repeat the layout of the tables: twice 4096 hashes, 267 coefficients with
        // their halves, 4098 gradients of three components. A table that grows needs its length
        // changed here, or the snapshot misses the new part.
        c.hash.assign(qel::hashTable, qel::hashTable + 8192);
        c.rtable.assign(qel::RTable, qel::RTable + 534);
        c.gradients.assign(&qel::NoiseGradients[0][0], &qel::NoiseGradients[0][0] + 3 * 4098);
        c.permutation.assign(qel::NoisePermutation, qel::NoisePermutation + 4100);
        return c;
    }
    bool operator==(const TableCopy&) const = default;
};

class PatternTablesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        qel::Initialize_Noise();
        qel::InitializePatternGenerators();
    }
};

TEST_F(PatternTablesTest, HashTableIsTheShuffleOfZeroTo4095Repeated)
{
    ASSERT_TRUE(qel::Noise_Tables_Ready());
    ASSERT_EQ(qel::Noise_Hash_Table(), qel::hashTable);
    const unsigned short* h = qel::hashTable;
    EXPECT_EQ(h[0], 2291);
    EXPECT_EQ(h[1], 2574);
    EXPECT_EQ(h[2], 3654);
    EXPECT_EQ(h[3], 1557);
    // Sorted in a copy, since the table itself has to keep its order. If entry i is then i, each
    // value from 0 to 4095 occurs exactly once.
    std::vector<unsigned short> sorted(h, h + 4096);
    std::sort(sorted.begin(), sorted.end());
    for (unsigned i = 0; i < 4096; ++i)
        ASSERT_EQ(sorted[i], i);
    EXPECT_TRUE(std::equal(h, h + 4096, h + 4096)) << "entries 4096-8191 repeat 0-4095";
}

TEST_F(PatternTablesTest, PermutationHoldsZeroTwiceAndWrapsAround)
{
    const int* p = qel::NoisePermutation;
    const int head[] = {0, 1, 386, 3, 649};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p[i], head[i]) << "entry " << i;

    // Position 2048 takes part in the swaps while it holds 0: 0 occurs twice
    // in 0-2047 and exactly one value of 0-2047 is missing.
    std::vector<int> seen(2048, 0);
    for (int i = 0; i < 2048; ++i)
    {
        ASSERT_GE(p[i], 0);
        ASSERT_LT(p[i], 2048);
        ++seen[p[i]];
    }
    EXPECT_EQ(seen[0], 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 1);

    // Copies 2050 entries, two more than a period, so indices up to 4097 stay in the table without
    // masking.
    for (int i = 0; i < 2050; ++i)
        ASSERT_EQ(p[2048 + i], p[i]) << "wrap-around copy " << i;
    EXPECT_EQ(p[4096], p[0]);
    EXPECT_EQ(p[4097], p[1]);
}

TEST_F(PatternTablesTest, GradientsAreUnitVectorsThatWrapAround)
{
    const double(*g)[3] = qel::NoiseGradients;
    EXPECT_NEAR(g[0][0], 0.604425, 1e-6);
    EXPECT_NEAR(g[0][1], 0.705260, 1e-6);
    EXPECT_NEAR(g[0][2], 0.370511, 1e-6);
    for (int i = 0; i < 2048; ++i)
    {
        ASSERT_NEAR(std::sqrt(g[i][0] * g[i][0] + g[i][1] * g[i][1] + g[i][2] * g[i][2]), 1.0, 1e-12);
        for (int j = 0; j < 3; ++j)
            ASSERT_EQ(g[i][j], g[2048 + i][j]);
    }
    for (int j = 0; j < 3; ++j)
    {
        EXPECT_EQ(g[4096][j], g[0][j]);
        EXPECT_EQ(g[4097][j], g[1][j]);
    }
}

TEST_F(PatternTablesTest, RTableHoldsTheFixedCoefficientsAndTheirHalves)
{
    const double head[] = {-1.0, 0.604974, -0.937102, 0.414115, 0.576226, -0.0161593, 0.432334, 0.103685};
    const double tail[] = {0.500481, -0.420127, -0.427878, 0.566186};
    // Coefficient k sits at index 2k and its half at 2k + 1, so the last one, 266, is found at
    // 532.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(qel::RTable[2 * k], head[k]) << "coefficient " << k;
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(qel::RTable[2 * (263 + k)], tail[k]) << "coefficient " << 263 + k;
    for (int k = 0; k < 267; ++k)
    {
        ASSERT_GE(qel::RTable[2 * k], -1.0);
        ASSERT_LE(qel::RTable[2 * k], 1.0);
        ASSERT_EQ(qel::RTable[2 * k + 1], qel::RTable[2 * k] / 2) << "odd entry " << 2 * k + 1;
    }
}

TEST_F(PatternTablesTest, FreedTablesAreRebuiltIdentically)
{
    const TableCopy built = TableCopy::Take();

    // Freeing marks the tables as not ready and hides the hash pointer. The arrays themselves can
    // still be written, which the overwriting below relies on.
    qel::Free_Noise_Tables();
    EXPECT_FALSE(qel::Noise_Tables_Ready());
    EXPECT_EQ(qel::Noise_Hash_Table(), nullptr);
    qel::Free_Noise_Tables(); // a second call does nothing
    EXPECT_FALSE(qel::Noise_Tables_Ready());

    // Scribble over every table: the rebuild must restore all of it.
    std::memset(qel::hashTable, 0, sizeof qel::hashTable);
    std::memset(qel::NoiseGradients, 0, sizeof qel::NoiseGradients);
    std::memset(qel::NoisePermutation, 0xff, sizeof qel::NoisePermutation);
    // Just the halves are overwritten here; the fixed coefficients at the even places stay. 7.0
    // cannot pass for a half, since those are at most 0.5 in size.
    for (int k = 0; k < 267; ++k)
        qel::RTable[2 * k + 1] = 7.0;

    qel::Initialize_Noise();
    EXPECT_TRUE(qel::Noise_Tables_Ready());
    EXPECT_EQ(qel::Noise_Hash_Table(), qel::hashTable);
    EXPECT_TRUE(TableCopy::Take() == built);

    // A call while the tables stand built leaves them alone.
    qel::Initialize_Noise();
    EXPECT_TRUE(TableCopy::Take() == built);
}

TEST_F(PatternTablesTest, WaveSourcesComeFromTheVectorNoiseAndAFixedGenerator)
{
    std::vector<double> f1, f2;
    std::vector<qel::Vector3d> s1, s2;
    // Two runs with the same count have to agree, so the generator starts afresh in each call and
    // keeps no state between them.
    qel::Initialize_Waves(f1, s1, 10);
    qel::Initialize_Waves(f2, s2, 10);
    ASSERT_EQ(f1.size(), 10u);
    ASSERT_EQ(s1.size(), 10u);
    EXPECT_NEAR(f1[0], 0.919116, 1e-6);
    EXPECT_NEAR(f1[1], 0.960041, 1e-6);
    EXPECT_NEAR(f1[2], 0.433170, 1e-6);

    for (unsigned i = 0; i < 10; ++i)
    {
        SCOPED_TRACE(i);
        // Source i is the normalised vector noise at (i, 0, 0).
        const double point[3] = {double(i), 0.0, 0.0};
        double d[3];
        qel::DNoise(d, point);
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Guards the division below. At i = 0 the noise is about (-0.064, -0.005, 0.466), of
        // length 0.471, which gives a source close to the z axis.
        ASSERT_GT(len, 0.0);
        for (int j = 0; j < 3; ++j)
            EXPECT_DOUBLE_EQ(s1[i][j], d[j] / len);
        // The lower bound of 0.01 keeps a frequency from being zero.
        EXPECT_GE(f1[i], 0.01);
        EXPECT_LE(f1[i], 1.01);
        EXPECT_EQ(f1[i], f2[i]);
        EXPECT_EQ(s1[i], s2[i]);
    }

    // A new count replaces the old sources; 0 leaves both empty.
    qel::Initialize_Waves(f1, s1, 3);
    // The first three frequencies do not depend on how many are asked for, so a shorter list is a
    // prefix of a longer one.
    EXPECT_EQ(f1, std::vector<double>(f2.begin(), f2.begin() + 3));
    EXPECT_EQ(s1.size(), 3u);
    qel::Initialize_Waves(f1, s1, 0);
    EXPECT_TRUE(f1.empty());
    EXPECT_TRUE(s1.empty());
}

// A wave table takes a frequency and a source point per wave, and fits
// under the rule of the image size: what the memory holds, unknown memory
// (0) holding anything, with no product overflowing.
TEST(WaveTableTest, SizeAndFit)
{
    // Each wave takes 8 bytes for the frequency and 24 for the point, so ten take 320. The next
    // line's product would exceed 64 bits, and the size stops at UINT64_MAX instead of wrapping to
    // a small number.
    EXPECT_EQ(qel::Wave_Table_Bytes(10), 320u);
    EXPECT_EQ(qel::Wave_Table_Bytes(UINT64_MAX / 8), UINT64_MAX);
    const struct
    {
        // 319 bytes is one short for ten waves. 2147483647 waves need almost 64 GiB against 24
        // GiB. In the last case the size saturates at UINT64_MAX, one more than the memory given,
        // so it is still refused.
        std::uint64_t count, memory;
        bool fits;
    } cases[] = {
        {0, 0, true},     {5000000000ull, 0, true},         {10, 320, true},
        {10, 319, false}, {2147483647, 24ull << 30, false}, {UINT64_MAX, UINT64_MAX - 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qel::Wave_Table_Fits(c.count, c.memory), c.fits) << c.count << " in " << c.memory;

    // The table holds what Initialize_Waves gives.
    std::vector<double> f;
    std::vector<qel::Vector3d> s;
    qel::Initialize_Waves(f, s, 4);
    const std::shared_ptr<const qel::WaveTable> table = qel::Make_Wave_Table(4);
    EXPECT_EQ(table->frequencies, f);
    EXPECT_EQ(table->sources, s);
    EXPECT_EQ(table->size(), 4u);
}

} // namespace
