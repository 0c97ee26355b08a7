/*
 * Checks the counting allocator's bookkeeping through its macros: current usage, peak usage, and
 * the smallest and largest block. These counters are shared state, so the fixture initialises them
 * before a test and releases everything after it. Expected figures are the requested size plus an
 * 8-byte header, and a resize counts as a block of the new size. The remaining tests cover failed
 * requests, string duplication, an overlapping move compared with the standard one, and several
 * threads allocating at once.
 */
#include "qelmem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace
{

class QelMemTest : public ::testing::Test
{
protected:
    void SetUp() override { qel::mem_init(); }
    void TearDown() override { qel::mem_release_all(); }
};

TEST_F(QelMemTest, StartingValues)
{
    // The smallest size starts high and the largest at zero, so the first block below 65535 bytes
    // replaces both.
    EXPECT_EQ(qel::mem_stats_smallest_alloc(), 65535);
    EXPECT_EQ(qel::mem_stats_largest_alloc(), 0);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);
    EXPECT_EQ(qel::mem_stats_largest_mem_usage(), 0);
}

TEST_F(QelMemTest, ZeroSizeBlockIsHeaderOnly)
{
    // A zero-byte request still yields a real pointer that has to be freed; it counts as 0 + 8 = 8
    // bytes.
    void* p = QEL_MALLOC(0, "test");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 8);
    EXPECT_EQ(qel::mem_stats_smallest_alloc(), 8);
    QEL_FREE(p);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);
    // Freeing lowers current usage only; the recorded extremes stay.
    EXPECT_EQ(qel::mem_stats_smallest_alloc(), 8);
}

TEST_F(QelMemTest, LargeBlockLeavesSmallestAlone)
{
    // The block counts as 100008 bytes, above the starting 65535, so only the largest size
    // changes.
    void* p = QEL_MALLOC(100000, "test");
    EXPECT_EQ(qel::mem_stats_smallest_alloc(), 65535);
    EXPECT_EQ(qel::mem_stats_largest_alloc(), 100008);
    QEL_FREE(p);
}

TEST_F(QelMemTest, UsageAndPeak)
{
    // The blocks count as 108 and 58 bytes, giving a peak of 166; freeing the first leaves 58.
    void* a = QEL_MALLOC(100, "a");
    void* b = QEL_MALLOC(50, "b");
    QEL_FREE(a);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 58);
    EXPECT_EQ(qel::mem_stats_largest_mem_usage(), 166);
    EXPECT_EQ(qel::mem_stats_smallest_alloc(), 58);
    EXPECT_EQ(qel::mem_stats_largest_alloc(), 108);
    QEL_FREE(b);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);
    EXPECT_EQ(qel::mem_stats_largest_mem_usage(), 166);
}

TEST_F(QelMemTest, ReallocForms)
{
    // Null with size zero allocates nothing, unlike a plain zero-byte allocation, which returns a
    // header-only block.
    EXPECT_EQ(QEL_REALLOC(nullptr, 0, "x"), nullptr);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);

    void* p = QEL_REALLOC(nullptr, 16, "x"); // as qel_malloc(16)
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 24);

    std::memcpy(p, "0123456789abcdef", 16);
    p = QEL_REALLOC(p, 4000, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 4008);
    EXPECT_EQ(qel::mem_stats_largest_alloc(), 4008);

    p = QEL_REALLOC(p, 10, "x"); // shrinking counts as a new size too
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 18);
    EXPECT_EQ(qel::mem_stats_smallest_alloc(), 18);

    // Size zero frees the block and returns null, so p must not be used afterwards.
    EXPECT_EQ(QEL_REALLOC(p, 0, "x"), nullptr);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);
    // The peak is 4008, not 24 + 4008, so growing replaces the old size in the count and never
    // adds both.
    EXPECT_EQ(qel::mem_stats_largest_mem_usage(), 4008);
}

TEST_F(QelMemTest, CallocZeroFills)
{
    auto* p = static_cast<unsigned char*>(QEL_CALLOC(7, 9, "x"));
    // 7 * 9 = 63 bytes of data plus the header make 71.
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 71);
    EXPECT_TRUE(std::all_of(p, p + 63, [](unsigned char c) { return c == 0; }));
    QEL_FREE(p);
}

TEST_F(QelMemTest, SizesThatDoNotFitAreAllocationFailures)
{
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    EXPECT_THROW(QEL_MALLOC(max, "x"), std::bad_alloc);
    // Adding 8 to max - 7 wraps to exactly 0, so this is the smallest request whose total no
    // longer fits.
    EXPECT_THROW(QEL_MALLOC(max - 7, "x"), std::bad_alloc);
    EXPECT_THROW(QEL_CALLOC(max / 2, 3, "x"), std::bad_alloc);
    // The product is max - 5, which is representable, but adding 8 wraps.
    EXPECT_THROW(QEL_CALLOC(2, max / 2 - 2, "x"), std::bad_alloc); // fits the product, not the header

    void* p = QEL_MALLOC(32, "x");
    std::memset(p, 0x5A, 32);
    // The throw happens before any assignment, so p still points to the old 32-byte block, counted
    // as 40.
    EXPECT_THROW(QEL_REALLOC(p, max - 3, "x"), std::bad_alloc);
    // The old block is still valid and still counted.
    EXPECT_EQ(static_cast<unsigned char*>(p)[31], 0x5A);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 40);
    QEL_FREE(p);
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);
}

TEST_F(QelMemTest, FreeingNullRaises)
{
    // Caught by hand because the exception's contents are checked: the file and line are those the
    // caller passed in, and an unset error code reads as 0.
    try
    {
        qel::qel_free(nullptr, "here.cpp", 12);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Attempt to free NULL pointer.");
        EXPECT_STREQ(e.file_name(), "here.cpp");
        EXPECT_EQ(e.line_number(), 12u);
        EXPECT_FALSE(e.error_code_set());
        EXPECT_EQ(e.error_code(), 0);
    }
}

TEST_F(QelMemTest, Strdup)
{
    char* empty = qel::qel_strdup("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    // The terminator is counted: an empty string takes 1 + 8 = 9 bytes, and the 12-character one
    // below 12 + 1 + 8 = 21.
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 9);
    char* s = qel::qel_strdup("spline entry");
    EXPECT_STREQ(s, "spline entry");
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 9 + 21);
    QEL_FREE(empty);
    QEL_FREE(s);
}

TEST(QelMemMoveTest, MatchesStandardMoveForEveryOverlap)
{
    // Offsets in both directions, from one byte apart to disjoint, with counts
    // that leave a short last step.
    for (int count : {0, 1, 7, 10, 23})
        for (int from = 0; from < 12; ++from)
            for (int to = 0; to < 12; ++to)
            {
                // The furthest byte touched is at index 11 + 23 - 1 = 33, inside the 40-byte
                // buffers. Filling with the distinct values 1 to 40 makes a misplaced byte
                // visible, and comparing whole buffers also catches writes outside the target
                // range.
                std::vector<unsigned char> ours(40), theirs(40);
                std::iota(ours.begin(), ours.end(), 1);
                theirs = ours;
                void* r = qel::qel_memmove(ours.data() + to, ours.data() + from, count);
                std::memmove(theirs.data() + to, theirs.data() + from, count);
                EXPECT_EQ(r, ours.data() + to);
                EXPECT_EQ(ours, theirs) << "count " << count << " from " << from << " to " << to;
            }
}

TEST_F(QelMemTest, ConcurrentAllocationsKeepUsageExact)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    // Sizes differ by thread: t = 0 gives the smallest block, 16 + 8 = 24, and t =
                    // 3 the largest, 64 + 3 + 8 = 75.
                    void* p = QEL_MALLOC(16 + t, "t");
                    p = QEL_REALLOC(p, 64 + t, "t");
                    QEL_FREE(p);
                }
            });
    // Join before reading the counters, since usage returns to zero only once the last free is
    // done.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);
    EXPECT_EQ(qel::mem_stats_smallest_alloc(), 24);
    EXPECT_EQ(qel::mem_stats_largest_alloc(), 64 + 3 + 8);
    // The peak depends on how the threads interleave, so only a lower bound is certain: one
    // largest block of 75 bytes.
    EXPECT_GE(qel::mem_stats_largest_mem_usage(), 75);
}

} // namespace
