/*
 * Tests of the platform layer's path splitting, delay and timer. Paths are split from a table and
 * then into outputs that already hold values, which shows what a call overwrites, appends to or
 * leaves alone. The timing tests rely mostly on lower bounds and comparisons between clocks, since
 * a loaded machine can stretch any wait.
 */
#include "base/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <string>
#include <vector>

namespace
{

using qel_base::UCS2String;

struct SplitCase
{
    const char16_t* path;
    const char16_t* volume;
    std::vector<UCS2String> folders;
    const char16_t* file;
};

TEST(PathSplitTest, Splits)
{
    // In "a//b/" the doubled slash yields no empty folder, and the trailing slash makes b a folder
    // and leaves the file empty.
    const SplitCase cases[] = {
        {u"/a/b/c.txt", u"/", {u"a", u"b"}, u"c.txt"},
        {u"a//b/", u"", {u"a", u"b"}, u""},
        {u"/", u"/", {}, u""},
        {u"c.txt", u"", {}, u"c.txt"},
        {u"//x", u"/", {}, u"x"},
        // Backslash, colon and dot are ordinary units.
        {u"C:\\dir\\f.qel", u"", {}, u"C:\\dir\\f.qel"},
        {u"./../x", u"", {u".", u".."}, u"x"},
    };
    for (const SplitCase& c : cases)
    {
        // Fresh outputs for each case: folders are appended to and a relative path leaves the
        // volume alone, so reused ones would carry over earlier results.
        UCS2String volume, file;
        std::list<UCS2String> folders;
        EXPECT_TRUE(qel_base::vovParsePathString(c.path, volume, folders, file));
        EXPECT_EQ(volume, c.volume);
        EXPECT_EQ(std::vector<UCS2String>(folders.begin(), folders.end()), c.folders);
        EXPECT_EQ(file, c.file);
    }
}

TEST(PathSplitTest, EmptyPathLeavesOutputsAndFoldersAreAppended)
{
    UCS2String volume = u"v", file = u"f";
    std::list<UCS2String> folders{u"keep"};
    EXPECT_TRUE(qel_base::vovParsePathString(u"", volume, folders, file));
    EXPECT_EQ(volume, u"v");
    EXPECT_EQ(file, u"f");
    ASSERT_EQ(folders.size(), 1u);

    // A relative path leaves the volume as it was and appends to the folders.
    EXPECT_TRUE(qel_base::vovParsePathString(u"a/b", volume, folders, file));
    EXPECT_EQ(volume, u"v");
    EXPECT_EQ(std::vector<UCS2String>(folders.begin(), folders.end()),
              (std::vector<UCS2String>{u"keep", u"a"}));
    EXPECT_EQ(file, u"b");
}

TEST(DelayTest, SleepsAtLeastTheTimeAsked)
{
    const auto start = std::chrono::steady_clock::now();
    // A zero delay adds nothing to the bound below, which rests on the 25 alone.
    qel_base::Delay(0);
    qel_base::Delay(25);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

TEST(TimerTest, RealAndThreadCPUTime)
{
    qel_base::vovTimer timer;
    EXPECT_TRUE(timer.HasValidCPUTime());
    EXPECT_GE(timer.ElapsedRealTime(), 0);
    EXPECT_GE(timer.ElapsedCPUTime(), 0);

    // Sleeping advances real time but hardly this thread's CPU time.
    qel_base::Delay(40);
    EXPECT_GE(timer.GetWallTime(), 40);
    EXPECT_LT(timer.ElapsedCPUTime(), 40);

    // Busy work advances the CPU time; real time is never behind it.
    timer.Reset();
    // Volatile keeps the compiler from dropping the loop, whose result is otherwise unused.
    volatile unsigned long sink = 0;
    // Should the CPU time not advance, the loop ends after ten seconds and the check below fails
    // instead of the test hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (timer.GetCPUTime() < 15 && std::chrono::steady_clock::now() < giveUp)
        for (int i = 0; i < 10000; ++i)
            sink = sink + i;
    EXPECT_GE(timer.GetCPUTime(), 15);
    // The extra 1 leaves room for the two clocks being read separately.
    EXPECT_GE(timer.GetWallTime() + 1, timer.GetCPUTime());

    // Reset starts again from about zero.
    timer.Reset();
    // The loop above ran the CPU time up to at least 15, so a smaller value shows that the reset
    // took effect.
    EXPECT_LT(timer.ElapsedCPUTime(), 15);
    EXPECT_LT(timer.ElapsedRealTime(), timer.GetWallTime() + 1);
}

} // namespace
