#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "backend/pattern/pattern.h"

namespace
{

TEST(PatternTablesTest, NoiseTablesAreAPermutationAndCanBeFreedAndRebuilt)
{
    qel::Initialize_Noise();
    qel::InitializePatternGenerators();
    ASSERT_TRUE(qel::Noise_Tables_Ready());
    std::vector<unsigned short> table(qel::Noise_Hash_Table(), qel::Noise_Hash_Table() + 4096);
    std::vector<unsigned short> sorted(table);
    std::sort(sorted.begin(), sorted.end());
    for (unsigned i = 0; i < sorted.size(); ++i)
        ASSERT_EQ(sorted[i], i);
    EXPECT_FALSE(std::is_sorted(table.begin(), table.end()));

    qel::Free_Noise_Tables();
    EXPECT_FALSE(qel::Noise_Tables_Ready());
    EXPECT_EQ(qel::Noise_Hash_Table(), nullptr);

    qel::Initialize_Noise();
    EXPECT_TRUE(std::equal(table.begin(), table.end(), qel::Noise_Hash_Table()))
        << "the same table every time";
    qel::Free_Noise_Tables();
}

TEST(PatternTablesTest, WavesAreUnitDirectionsTheSameOnEveryCall)
{
    std::vector<double> f1, f2;
    std::vector<qel::Vector3d> s1, s2;
    qel::Initialize_Waves(f1, s1, 10);
    qel::Initialize_Waves(f2, s2, 10);
    ASSERT_EQ(f1.size(), 10u);
    ASSERT_EQ(s1.size(), 10u);
    for (unsigned i = 0; i < 10; ++i)
    {
        const double len = std::sqrt(s1[i][0] * s1[i][0] + s1[i][1] * s1[i][1] + s1[i][2] * s1[i][2]);
        EXPECT_NEAR(len, 1.0, 1e-12);
        EXPECT_GT(f1[i], 0.0);
        EXPECT_EQ(f1[i], f2[i]);
        EXPECT_EQ(s1[i][0], s2[i][0]);
        EXPECT_EQ(s1[i][2], s2[i][2]);
    }
    EXPECT_NE(s1[0][0], s1[1][0]);

    qel::Initialize_Waves(f1, s1, 0);
    EXPECT_TRUE(f1.empty());
    EXPECT_TRUE(s1.empty());
}

} // namespace
