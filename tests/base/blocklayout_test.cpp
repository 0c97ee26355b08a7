// The shared block layout: the order of the first blocks for each pattern
// and step, the step normalisation, the render area read from the options,
// the block size and the rectangle of a block cut at the area's edges.
#include "base/blocklayout.h"
#include "base/protocolkeys.h"
#include "base/renderoptionkeys.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{

namespace Layout = qel_base::BlockLayout;
using namespace qel_base::OptionKeys;
using Cell = std::pair<unsigned, unsigned>;

// An options object without entries. A test sets only what it is about, so the other values come
// from the defaults of the functions under test.
QELMS_Object Options()
{
    return QELMS_Object(qel_base::Protocol::kIdentRenderOptions);
}

TEST(BlockLayout, FirstBlocksOfEachPatternAndStep)
{
    // A grid of 5 by 4 blocks.
    struct Case
    {
        unsigned pattern, step;
        std::vector<Cell> first;
    };
    // Cells are column, then row, and each list gives only the beginning of the order. Step 3
    // takes every third block of the row order: block 2 is number 6, which is column 1 of row 1.
    // Patterns 2 and 4 alternate between the outer edges and move inwards, 3 and 5 start in the
    // middle. The unknown pattern 7 begins like pattern 0.
    const std::vector<Case> cases = {
        {0, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}}},
        {1, 0, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}},
        {2, 0, {{0, 0}, {4, 0}, {1, 0}, {3, 0}, {2, 0}, {0, 3}}},
        {3, 0, {{2, 2}, {3, 2}, {1, 2}}},
        {4, 0, {{0, 0}, {0, 3}, {0, 1}, {0, 2}, {4, 0}}},
        {5, 0, {{2, 2}, {2, 1}, {2, 3}}},
        {0, 3, {{0, 0}, {3, 0}, {1, 1}, {4, 1}}},
        {7, 0, {{0, 0}, {1, 0}}},
    };
    for (const Case& c : cases)
        for (unsigned i = 0; i < c.first.size(); ++i)
        {
            Cell cell;
            Layout::BlockXY(i, 5, 4, c.pattern, c.step, cell.first, cell.second);
            EXPECT_EQ(cell, c.first[i]) << "pattern " << c.pattern << " step " << c.step << " block " << i;
        }
}

TEST(BlockLayout, StepSharesNoFactorWithTheBlockCount)
{
    // With 20 blocks a step of 5 would reach only 4 of them before repeating, so it is lowered
    // past 4, which shares a factor too, to 3. A step of 20 becomes 19, while 21 wraps to 1. Zero
    // stays zero, and -1 gives 13, which has no factor in common with 20.
    const std::vector<std::pair<int, unsigned>> cases = {{0, 0}, {3, 3}, {5, 3}, {20, 19}, {21, 1}, {-1, 13}};
    for (const auto& [requested, expected] : cases)
    {
        QELMS_Object o = Options();
        o.SetInt(kOpt_RenderBlockStep, requested);
        EXPECT_EQ(Layout::ReadBlockStep(o, 20), expected) << "step " << requested;
    }
}

TEST(BlockLayout, AreaFromNumbersAndFractions)
{
    QELMS_Object o = Options();
    qel_base::QELRect area;
    ASSERT_EQ(Layout::ReadRenderArea(o, 64, 48, area), Layout::AreaCheck::kValid);
    // The edges are zero-based and inclusive, so the full 64 by 48 image ends at row 47 and column
    // 63.
    EXPECT_EQ(std::vector<unsigned>({area.top, area.left, area.bottom, area.right}),
              std::vector<unsigned>({0, 0, 47, 63}));

    // Whole numbers count columns and rows from 1, so 4 becomes index 3 and 30 becomes 29. A value
    // below 1 is a fraction of the image: 0.25 of 48 rows is row 12.
    o.SetFloat(kOpt_StartColumn, 4.0f);
    o.SetFloat(kOpt_StartRow, 0.25f);
    o.SetFloat(kOpt_EndColumn, 30.0f);
    o.SetFloat(kOpt_EndRow, 21.0f);
    ASSERT_EQ(Layout::ReadRenderArea(o, 64, 48, area), Layout::AreaCheck::kValid);
    EXPECT_EQ(std::vector<unsigned>({area.top, area.left, area.bottom, area.right}),
              std::vector<unsigned>({12, 3, 20, 29}));
    // The default block size, cut to the longer side of the area.
    EXPECT_EQ(Layout::ReadBlockSize(o, area), 27u);
    // A requested size of 2 is raised to 4. The default above was cut to 27, the number of columns
    // from 3 to 29.
    o.SetInt(kOpt_RenderBlockSize, 2);
    EXPECT_EQ(Layout::ReadBlockSize(o, area), 4u);

    // The entries set earlier stay in force. Column 65 lies outside the 64 columns, which is an
    // error of the end; an end of 2 lies before the start of 4 and is reported as an error of the
    // start.
    o.SetFloat(kOpt_EndColumn, 65.0f);
    EXPECT_EQ(Layout::ReadRenderArea(o, 64, 48, area), Layout::AreaCheck::kInvalidEnd);
    o.SetFloat(kOpt_EndColumn, 2.0f);
    EXPECT_EQ(Layout::ReadRenderArea(o, 64, 48, area), Layout::AreaCheck::kInvalidStart);
}

TEST(BlockLayout, LastBlockIsCutAtTheAreaEdges)
{
    // The arguments are top, left, bottom and right, all inclusive, which makes 146 columns and 91
    // rows. Divided by 32 and rounded up, that is 5 blocks across and 3 down.
    const qel_base::QELRect area(10, 5, 100, 150);
    EXPECT_EQ(Layout::BlocksAlong(area.GetWidth(), 32), 5u);
    EXPECT_EQ(Layout::BlocksAlong(area.GetHeight(), 32), 3u);
    const qel_base::QELRect first = Layout::BlockRect(area, 32, 0, 0);
    EXPECT_EQ(std::vector<unsigned>({first.top, first.left, first.bottom, first.right}),
              std::vector<unsigned>({10, 5, 41, 36}));
    // Block (4, 2) starts at column 5 + 4 * 32 = 133 and row 10 + 2 * 32 = 74. A full block would
    // end at column 164 and row 105, so both edges are cut to those of the area.
    const qel_base::QELRect last = Layout::BlockRect(area, 32, 4, 2);
    EXPECT_EQ(std::vector<unsigned>({last.top, last.left, last.bottom, last.right}),
              std::vector<unsigned>({74, 133, 100, 150}));
}

} // namespace
