/*
 * Checks how printed text is cut into output lines: at a line end, at the console's width, or on a
 * flush. TestConsole collects the finished lines in order, so the tests print first and then
 * inspect that list.
 */
#include "frontend/console.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testconsole.h"

namespace
{

using qel_test::TestConsole;

TEST(Console, CompleteLinesGoToOutputWithoutLineEnds)
{
    TestConsole console(80);
    console.printf("Parsing %d tokens\n", 12);
    console.printf("second ");
    EXPECT_EQ(console.lines, (std::vector<std::string>{"Parsing 12 tokens"}));
    // The first line end completes "second part" across two calls; the second yields an empty
    // line, which must not be dropped.
    console.printf("part\n\n");
    EXPECT_EQ(console.lines, (std::vector<std::string>{"Parsing 12 tokens", "second part", ""}));

    // An unfinished line waits for the flush.
    console.printf("pending");
    EXPECT_EQ(console.lines.size(), 3u);
    console.flush();
    EXPECT_EQ(console.lines.back(), "pending");
}

TEST(Console, WrapsAtTheGivenWidth)
{
    TestConsole console(20);
    console.printf("alpha bravo charlie delta echo foxtrot\n");
    ASSERT_GE(console.lines.size(), 2u);
    std::string joined;
    for (const std::string& line : console.lines)
    {
        EXPECT_LE(line.size(), 20u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
        joined += line;
    }
    EXPECT_EQ(joined.find("alpha bravo"), 0u);
    EXPECT_NE(joined.find("foxtrot"), std::string::npos);
}

} // namespace
