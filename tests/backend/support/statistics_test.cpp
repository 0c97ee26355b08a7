/*
 * Checks that counter sets start at zero, add index by index and return to zero on clear, first
 * with a small set of four counters and then with the render statistics, where the type of the
 * index picks the integer or the float set.
 */
#include <gtest/gtest.h>

#include "backend/support/statistics.h"

namespace
{

TEST(StatisticsTest, CountersStartAtZeroAndSumElementByElement)
{
    qel::StatisticsBase<std::uint64_t, 4> a, b;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ(a[i], 0u);
        a[i] = i + 1;
        b[i] = 10 * (i + 1);
    }
    const auto sum = a + b;
    for (std::size_t i = 0; i < sum.size(); ++i)
        EXPECT_EQ(sum[i], 11 * (i + 1));
    EXPECT_EQ(a[3], 4u) << "operator+ leaves its operands alone";

    // Index 2 holds 3 and gains 30 twice, which gives 63.
    a += b;
    a += b;
    EXPECT_EQ(a[2], 63u);
    a.clear();
    EXPECT_EQ(a[2], 0u);
}

TEST(StatisticsTest, RenderStatisticsSumBothCounterSets)
{
    EXPECT_EQ(qel::IntStatistics::size(), 183u);
    EXPECT_EQ(qel::FloatStatistics::size(), 5u);

    qel::RenderStatistics a, b;
    a[qel::Number_Of_Pixels] = 5;
    b[qel::Number_Of_Pixels] = 7;
    // This counter is set only in a and the next only in b, so a sum that took just one side would
    // fail.
    a[qel::Radiosity_Query_Count_R0] = 1;
    b[qel::Radiosity_Weight_R0] = 0.25;
    a[qel::FloatCounterIndex(4)] = 1.5;

    const qel::RenderStatistics sum = a + b;
    EXPECT_EQ(sum[qel::Number_Of_Pixels], 12u);
    EXPECT_EQ(sum[qel::Radiosity_Query_Count_R0], 1u);
    EXPECT_DOUBLE_EQ(sum[qel::Radiosity_Weight_R0], 0.25);
    EXPECT_DOUBLE_EQ(sum[qel::FloatCounterIndex(4)], 1.5);

    a += b;
    EXPECT_EQ(a[qel::Number_Of_Pixels], 12u);
    a.clear();
    EXPECT_EQ(a[qel::Number_Of_Pixels], 0u);
    EXPECT_EQ(a[qel::FloatCounterIndex(4)], 0.0);
}

} // namespace
