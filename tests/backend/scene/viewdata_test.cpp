/*
 * Checks how ViewData cuts a render area into blocks, hands them out, takes them back and reports
 * the results as messages. The fixture acts as both ends of the connection: the scene's two
 * addresses point at one collector, so what the view sends comes back to the test thread and is
 * picked out by its four-character identifier. A typical test sets the area first, since the block
 * grid depends on it, then takes blocks, completes them, and reads counters or messages. Pretrace
 * tests add per-block data and real-time tests a frame buffer shared by the blocks of a frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "backend/control/renderbackend.h"
#include "backend/scene/viewdata.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "testsupport/messagecollector.h"

namespace
{

using qel::RenderBackend;
using qel::RGBFTColour;
using qel::ViewData;
using qel_base::FourCC;
using qel_base::QELRect;

// A view data whose messages go to the test thread's own context.
class ViewDataTest : public ::testing::Test
{
protected:
    ViewDataTest()
        : frontend({qel_base::Protocol::kClassViewOutput, qel_base::Protocol::kClassViewImage}),
          scene(std::make_shared<qel::SceneData>())
    {
        // The context is a static member shared by the whole process, so it must be set before the
        // view sends anything, and only one such fixture can be live at a time.
        RenderBackend::context = frontend.Context();
        scene->frontendAddress = frontend.Address();
        scene->backendAddress = frontend.Address();
        view = std::make_unique<ViewData>(scene);
        // An arbitrary non-zero id; the message tests expect it back under the ViId key.
        view->SetViewId(6);
    }
    ~ViewDataTest() override
    {
        // The view goes first, while the context is still set, so that anything sent during its
        // destruction still finds one. Draining then empties the queue before the static pointer
        // is cleared, and no later test sees a pointer to this collector.
        view.reset();
        frontend.Drain();
        RenderBackend::context = nullptr;
    }

    // Every block of a trace pass, in hand-out order.
    std::vector<unsigned> HandOutAll(std::vector<QELRect>* rects = nullptr)
    {
        std::vector<unsigned> order;
        QELRect r;
        unsigned serial = 0;
        // The loop begins wherever the hand-out stands, not at block 0, and ends when the view
        // reports that nothing is left. A test that has already taken blocks must restart with
        // SetNextRectangle to get a full pass.
        while (view->GetNextRectangle(r, serial))
        {
            order.push_back(serial);
            if (rects != nullptr)
                rects->push_back(r);
        }
        return order;
    }

    // Filters copies out of the collector without removing anything, so a test can ask for one
    // identifier and then another. Asking twice for the same identifier returns the earlier
    // messages again.
    std::vector<QELMS_Message> Received(QELMSType ident)
    {
        frontend.Drain();
        std::vector<QELMS_Message> out;
        for (QELMS_Message& m : frontend.messages)
            if (m.GetIdentifier() == ident)
                out.push_back(m);
        return out;
    }

    // Declared before the view because members are built in this order: the constructor takes the
    // context and address from the collector.
    qel_test::MessageCollector frontend;
    std::shared_ptr<qel::SceneData> scene;
    std::unique_ptr<ViewData> view;
};

TEST_F(ViewDataTest, BlocksOf160By120)
{
    // QELRect takes top, left, bottom, right, all inclusive, so 119 and 159 are the last row and
    // column. With blocks of 32, 160 / 32 gives 5 columns and 120 / 32 = 3.75 rounds up to 4 rows.
    view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 32);
    EXPECT_EQ(view->GetBlocksAcross(), 5u);
    EXPECT_EQ(view->GetBlocksDown(), 4u);
    std::vector<QELRect> rects;
    const std::vector<unsigned> order = HandOutAll(&rects);
    ASSERT_EQ(order.size(), 20u);
    for (unsigned i = 0; i < 20; ++i)
    {
        EXPECT_EQ(order[i], i);
        // Serials run row by row: block 7 has column 7 % 5 = 2 and row 7 / 5 = 1, so its corner is
        // at (64, 32).
        EXPECT_EQ(rects[i].left, (i % 5) * 32);
        EXPECT_EQ(rects[i].top, (i / 5) * 32);
    }
    // The last row starts at 96 and is cut off at the area's edge, leaving 24 lines instead of 32.
    // The pixel counter must use these clipped sizes to arrive at exactly 160 * 120.
    EXPECT_EQ(rects[19].bottom, 119u);
    EXPECT_EQ(rects[19].GetHeight(), 24u);
    EXPECT_EQ(view->GetPixelsHandedOut(), 160u * 120u);
}

struct OrderCase
{
    unsigned pattern;
    unsigned step;
};

// Every order and step hands out each block exactly once, and the blocks
// cover the render area without overlap.
TEST_F(ViewDataTest, EveryOrderGivesEveryBlockOnce)
{
    // Patterns 0 to 5 run with step 0, then steps 5, 8 and 4 are combined with patterns 0, 2 and
    // 5. Pattern 9 lies outside that run and must still give a complete pass.
    const OrderCase cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0},
                               {5, 0}, {0, 5}, {2, 8}, {5, 4}, {9, 0}};
    // A render area with an odd offset and narrow last column and row; the
    // steps are coprime with its 63 blocks, as the view ensures.
    const QELRect area(3, 5, 3 + 99, 5 + 136);
    for (const OrderCase& c : cases)
    {
        view->SetRenderArea(160, 120, area, 16);
        view->SetRenderPattern(c.pattern);
        view->SetBlockStep(c.step);
        // Restarts at block 0 with nothing to skip; the previous case has used up the hand-out.
        view->SetNextRectangle({}, 0);
        std::vector<QELRect> rects;
        const std::vector<unsigned> order = HandOutAll(&rects);
        const unsigned n = view->GetBlockCount();
        // The area is 137 by 100 pixels: 137 / 16 rounds up to 9 columns, the last 9 pixels wide,
        // and 100 / 16 to 7 rows, the last 4 pixels high.
        ASSERT_EQ(n, 9u * 7u);
        ASSERT_EQ(order.size(), n) << "pattern " << c.pattern << " step " << c.step;
        // One counter per image pixel, not just per area pixel, so a block reaching outside the
        // area shows up as well as a gap or an overlap.
        std::vector<int> covered(160 * 120, 0);
        std::set<std::pair<unsigned, unsigned>> corners;
        for (const QELRect& r : rects)
        {
            corners.insert({r.left, r.top});
            for (unsigned y = r.top; y <= r.bottom; ++y)
                for (unsigned x = r.left; x <= r.right; ++x)
                    ++covered[y * 160 + x];
        }
        EXPECT_EQ(corners.size(), n) << "pattern " << c.pattern << " step " << c.step;
        for (unsigned y = 0; y < 120; ++y)
            for (unsigned x = 0; x < 160; ++x)
            {
                const bool inside = x >= area.left && x <= area.right && y >= area.top && y <= area.bottom;
                ASSERT_EQ(covered[y * 160 + x], inside ? 1 : 0)
                    << "pattern " << c.pattern << " step " << c.step << " at " << x << "," << y;
            }
    }
}

TEST_F(ViewDataTest, FoldedAndSteppedOrders)
{
    view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 32);
    view->SetRenderPattern(2);
    std::vector<unsigned> xs, ys;
    for (unsigned i = 0; i < 20; ++i)
    {
        unsigned x, y;
        view->getBlockXY(i, x, y);
        xs.push_back(x);
        ys.push_back(y);
    }
    // Pattern 2 takes columns alternately from both ends towards the middle. The column changes
    // fastest, so serials 0, 5, 10 and 15 each begin a new row, and the four rows fold in the same
    // way.
    EXPECT_EQ(std::vector<unsigned>(xs.begin(), xs.begin() + 5), (std::vector<unsigned>{0, 4, 1, 3, 2}));
    EXPECT_EQ((std::vector<unsigned>{ys[0], ys[5], ys[10], ys[15]}), (std::vector<unsigned>{0, 3, 1, 2}));

    // Pattern 3 is pattern 2 in reverse.
    view->SetRenderPattern(3);
    unsigned x, y;
    view->getBlockXY(0, x, y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(xs[19], ys[19]));

    view->SetRenderPattern(0);
    view->SetBlockStep(3);
    std::vector<unsigned> firstCells;
    for (unsigned i = 0; i < 9; ++i)
    {
        view->getBlockXY(i, x, y);
        firstCells.push_back(y * 5 + x);
    }
    // With step 3, serial i lands on cell 3i modulo the 20 blocks: serial 6 gives 18, serial 7
    // gives 21 - 20 = 1 and serial 8 gives 4. Since 3 and 20 share no factor, the walk reaches
    // each cell before repeating.
    EXPECT_EQ(firstCells, (std::vector<unsigned>{0, 3, 6, 9, 12, 15, 18, 1, 4}));
}

TEST_F(ViewDataTest, SkippedBlocksAreNeverHandedOut)
{
    view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 32);
    // Blocks 2 and 7 are marked as done already; the others keep their serials, so 18 remain of
    // the 20.
    view->SetNextRectangle({2, 7}, 0);
    const std::vector<unsigned> order = HandOutAll();
    EXPECT_EQ(order.size(), 18u);
    for (unsigned s : order)
        EXPECT_TRUE(s != 2 && s != 7);
    // The hand-out removed them as it passed: a restart at 0 with the view's
    // own (now empty) set gives all blocks.
    view->SetNextRectangle({}, 0);
    EXPECT_EQ(HandOutAll().size(), 20u);
}

TEST_F(ViewDataTest, InvalidRenderAreaIsRefused)
{
    // In turn: left beyond right, top beyond bottom, a right edge one past the last column of a
    // 160 pixel image, and a block size of zero, which could not divide the area.
    EXPECT_THROW(view->SetRenderArea(160, 120, QELRect(0, 10, 119, 9), 32), qel_base::Exception);
    EXPECT_THROW(view->SetRenderArea(160, 120, QELRect(10, 0, 9, 159), 32), qel_base::Exception);
    EXPECT_THROW(view->SetRenderArea(160, 120, QELRect(0, 0, 119, 160), 32), qel_base::Exception);
    EXPECT_THROW(view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 0), qel_base::Exception);
}

// Counts the destruction of infos to show who frees them.
struct CountedInfo : ViewData::BlockInfo
{
    // The counter belongs to the test and must outlive the info, because the destructor writes
    // through this pointer. BlockInfo's destructor is virtual, so deletion through the base
    // pointer is counted too.
    explicit CountedInfo(int* c) : count(c) {}
    ~CountedInfo() override { ++*count; }
    int* count;
};

TEST_F(ViewDataTest, StridedPretracePostponesConflictingBlocks)
{
    view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 32);
    QELRect r;
    unsigned serial = 0;
    ViewData::BlockInfo* info = nullptr;
    // Block 1 in progress; blocks 2 to 4 handed out and done: next block 5.
    view->SetNextRectangle({}, 1);
    // The last argument is the stride. Serials 1 and 5 differ by exactly 4, which is what makes
    // them conflict further down.
    ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 4));
    ASSERT_EQ(serial, 1u);
    for (unsigned expect : {2u, 3u, 4u})
    {
        ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 4));
        ASSERT_EQ(serial, expect);
        view->CompletedRectangle(r, serial, 1.0f, nullptr);
    }
    ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 4));
    EXPECT_EQ(serial, 6u); // 5 conflicts with 1 and is postponed
    // Block 7 is about to overwrite r, and block 6 still has to be completed with its own
    // rectangle, after block 7 and so out of order.
    QELRect r6 = r;
    ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 4));
    EXPECT_EQ(serial, 7u); // 5 still waits
    view->CompletedRectangle(r, serial, 1.0f, nullptr);
    view->CompletedRectangle(r6, 6, 1.0f, nullptr);
    // Block 1 done: 5 comes before any new block.
    view->CompletedRectangle(QELRect(0, 32, 31, 63), 1, 1.0f, nullptr);
    ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 4));
    EXPECT_EQ(serial, 5u);
    ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 4));
    EXPECT_EQ(serial, 8u);
}

TEST_F(ViewDataTest, StrideFreePretraceRevisitsOnlyBlocksWithInfo)
{
    int freed = 0;
    view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 32);
    view->SetNextRectangle({}, 0);
    QELRect r;
    unsigned serial = 0;
    ViewData::BlockInfo* info = nullptr;
    for (unsigned i = 0; i < 20; ++i)
    {
        ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 0));
        ASSERT_EQ(serial, i);
        EXPECT_EQ(info, nullptr);
        // Completing a block with an info stores it with that block and passes ownership to the
        // view; nullptr stores nothing, and the block is then left out of later passes.
        view->CompletedRectangle(r, serial, 0.5f, (i == 4 || i == 11) ? new CountedInfo(&freed) : nullptr);
    }
    // After wrapping only 4 and 11 carry data.
    std::vector<unsigned> again;
    for (int k = 0; k < 4; ++k)
    {
        ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 0));
        ASSERT_NE(info, nullptr);
        again.push_back(serial);
        // The pass keeps block 4's info and drops block 11's.
        view->CompletedRectangle(r, serial, 0.5f, serial == 4 ? info : nullptr);
    }
    // The hand-out goes round in a circle: 4, then 11, whose info is dropped, and from then on 4
    // alone. Dropping the info also freed it, which accounts for the one destruction counted next.
    EXPECT_EQ(again, (std::vector<unsigned>{4, 11, 4, 4}));
    EXPECT_EQ(freed, 1);
    // With block 4 in progress a full cycle finds nothing.
    ASSERT_TRUE(view->GetNextRectangle(r, serial, info, 0));
    EXPECT_FALSE(view->GetNextRectangle(r, serial, info, 0));
    // Block 4 is still out at this point, yet its info is freed here, so handing out an info only
    // lends it and the view stays the owner.
    view.reset();
    EXPECT_EQ(freed, 2); // the remaining info goes with the view data
}

TEST_F(ViewDataTest, PixelBlockMessagesAndProgress)
{
    view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 32);
    QELRect r;
    unsigned serial = 0;
    ASSERT_TRUE(view->GetNextRectangle(r, serial));
    // The second call overwrites the first, so r and serial now describe block 1 while block 0
    // stays out and uncompleted.
    ASSERT_TRUE(view->GetNextRectangle(r, serial));
    const std::vector<RGBFTColour> pixels(r.GetArea(), RGBFTColour(0.25f, 0.5f, 0.75f, 0.0f, 1.0f));
    view->CompletedRectangle(r, serial, pixels, 1, false, 1.0f, nullptr);
    view->CompletedRectangle(r, serial, pixels, 1, true, 1.0f, nullptr);

    const std::vector<QELMS_Message> blocks = Received(FourCC("PxBS"));
    ASSERT_EQ(blocks.size(), 2u);
    // Only the call with the final flag set carries PiId, which holds the block's serial; the
    // earlier, partial delivery leaves the key out.
    EXPECT_FALSE(blocks[0].Exist(FourCC("PiId")));
    EXPECT_EQ(blocks[1].GetInt(FourCC("PiId")), 1);
    EXPECT_EQ(blocks[0].GetInt(FourCC("Left")), 32);
    EXPECT_EQ(blocks[0].GetInt(FourCC("Top ")), 0);
    EXPECT_EQ(blocks[0].GetInt(FourCC("Righ")), 63);
    EXPECT_EQ(blocks[0].GetInt(FourCC("Bott")), 31);
    EXPECT_EQ(blocks[0].GetInt(FourCC("ViId")), 6);
    const std::vector<QELMSFloat> data = blocks[0].GetFloatVector(FourCC("PBlo"));
    // Each pixel takes five consecutive floats in the order of the colour's constructor arguments,
    // so index 2 is the third component and index 4 the fifth.
    ASSERT_EQ(data.size(), 32u * 32u * 5u);
    EXPECT_EQ(data[2], 0.75f);
    EXPECT_EQ(data[4], 1.0f);

    const std::vector<QELMS_Message> progress = Received(FourCC("Prog"));
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].GetLong(FourCC("Pixe")), 160 * 120);
    EXPECT_EQ(progress[0].GetLong(FourCC("PCom")), 1024);
    // Pending pixels are those handed out less those completed: 2 * 1024 - 1024 = 1024.
    EXPECT_EQ(progress[0].GetLong(FourCC("PPen")), 1024); // block 0 is still out
    EXPECT_EQ(progress[0].GetInt(FourCC("ViId")), 6);
}

TEST_F(ViewDataTest, PixelSets)
{
    view->SetRenderArea(160, 120, QELRect(0, 0, 119, 159), 32);
    QELRect r;
    unsigned serial = 0;
    ASSERT_TRUE(view->GetNextRectangle(r, serial));
    std::vector<qel::Vector2d> positions(10, qel::Vector2d(3.9, 7.2));
    std::vector<RGBFTColour> colours(9);
    try
    {
        // Ten positions against nine colours must throw before a message goes out, which the empty
        // PxSe list below confirms. The block stays usable for the correct call that follows.
        view->CompletedRectangle(r, serial, positions, colours, 4, false, 1.0f, nullptr);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(), -3);
        EXPECT_STREQ(e.what(), "Number of pixel colors and pixel positions does not match!");
    }
    EXPECT_TRUE(Received(FourCC("PxSe")).empty());

    colours.resize(10);
    positions[1] = qel::Vector2d(-1.0e30, 2.5);
    view->CompletedRectangle(r, serial, positions, colours, 4, true, 1.0f, nullptr);
    const std::vector<QELMS_Message> sets = Received(FourCC("PxSe"));
    ASSERT_EQ(sets.size(), 1u);
    const std::vector<QELMSInt> pos = sets[0].GetIntVector(FourCC("PPos"));
    ASSERT_EQ(pos.size(), 20u);
    // Positions are flattened to x, y pairs and cut to whole pixels, so (3.9, 7.2) becomes 3, 7.
    // Index 2 is the x of the second position, where -1e30 is far below the range of a 32-bit
    // integer.
    EXPECT_EQ(pos[0], 3);
    EXPECT_EQ(pos[1], 7);
    EXPECT_EQ(pos[2], INT32_MIN); // clamped, not undefined
    EXPECT_EQ(sets[0].GetFloatVector(FourCC("PCol")).size(), 50u);
    EXPECT_EQ(sets[0].GetInt(FourCC("PiId")), 0);
    EXPECT_EQ(sets[0].GetInt(FourCC("PiSi")), 4);
}

TEST_F(ViewDataTest, PixelCountersDoNotWrapAt32Bits)
{
    // 100000 by 100000 pixels in four blocks: 10^10 pixels handed out.
    view->SetRenderArea(100000, 100000, QELRect(0, 0, 99999, 99999), 50000);
    QELRect r;
    unsigned serial = 0;
    std::vector<QELRect> rects;
    while (view->GetNextRectangle(r, serial))
        rects.push_back(r);
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_EQ(view->GetPixelsHandedOut(), 10000000000ULL);
    for (unsigned i = 0; i < 4; ++i)
        view->CompletedRectangle(rects[i], i, 1.0f, nullptr);
    EXPECT_EQ(view->GetPixelsCompleted(), 10000000000ULL);
    // The progress keys carry the counts in full.
    const std::vector<QELMS_Message> progress = Received(FourCC("Prog"));
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress.front().GetLong(FourCC("Pixe")), 10000000000LL);
    // After the first of four blocks, 10^10 - 2.5 * 10^9 pixels are still pending.
    EXPECT_EQ(progress.front().GetLong(FourCC("PPen")), 7500000000LL);
    EXPECT_EQ(progress.back().GetLong(FourCC("PCom")), 10000000000LL);
    EXPECT_EQ(progress.back().GetLong(FourCC("PPen")), 0);
}

TEST(ViewData, NeedsSceneData)
{
    EXPECT_THROW(ViewData(nullptr), qel_base::Exception);
}

TEST_F(ViewDataTest, HighestTraceLevelOnlyRises)
{
    view->SetHighestTraceLevel(4);
    view->SetHighestTraceLevel(2);
    EXPECT_EQ(view->GetHighestTraceLevel(), 4u);
}

// In real-time mode blocks collect into the frame buffer, and the frame's
// last block sends the whole frame, so the front end gets every frame.
TEST_F(ViewDataTest, RealTimeFramesReachTheFrontEnd)
{
    view->SetRenderArea(4, 2, QELRect(0, 0, 1, 3), 2);
    // With a count of 1, CompletedFrame returns without waiting for a second thread, so this test
    // can call it directly.
    view->SetRealTimeRaytracing(true, 1);
    ASSERT_NE(view->GetRTRData(), nullptr);
    QELRect r;
    unsigned serial = 0;
    std::vector<QELRect> rects;
    while (view->GetNextRectangle(r, serial))
        rects.push_back(r);
    ASSERT_EQ(rects.size(), 2u);
    // Block i is filled with the value i + 1, so each half of the assembled frame shows which
    // block it came from.
    for (unsigned i = 0; i < 2; ++i)
        view->CompletedRectangle(rects[i], i, std::vector<RGBFTColour>(4, RGBFTColour(float(i + 1))), 1, true,
                                 1.0f, nullptr);
    std::vector<QELMS_Message> frames = Received(FourCC("PxBS"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].GetInt(FourCC("Righ")), 3);
    EXPECT_EQ(frames[0].GetInt(FourCC("Bott")), 1);
    const std::vector<QELMSFloat> data = frames[0].GetFloatVector(FourCC("PBlo"));
    ASSERT_EQ(data.size(), 40u);
    EXPECT_EQ(data[0], 1.0f);               // pixel (0,0) of block 0
    // The frame is stored by rows across its full width of 4, not block by block: pixel (3, 1) is
    // number 1 * 4 + 3 = 7 and starts at float 35.
    EXPECT_EQ(data[(1 * 4 + 3) * 5], 2.0f); // pixel (3,1) of block 1
    const std::vector<QELMS_Message> progress = Received(FourCC("Prog"));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].GetLong(FourCC("Pixe")), 8);
    EXPECT_EQ(progress[0].GetLong(FourCC("PCom")), 8);
    EXPECT_EQ(progress[0].GetLong(FourCC("PPen")), 0);
    EXPECT_EQ(view->GetRTRData()->GetFrameCount(), 1u);

    // The frame loop restarts the hand-out; without declared cameras the
    // clockless animation keeps the view's camera.
    scene->clocklessAnimation = true;
    EXPECT_EQ(view->GetRTRData()->CompletedFrame(), nullptr);
    EXPECT_TRUE(view->GetNextRectangle(r, serial));
    EXPECT_EQ(serial, 0u);

    scene->cameras.resize(3);
    // The result points into the scene's own camera list rather than at a copy, so resizing the
    // list afterwards could leave it dangling.
    EXPECT_EQ(view->GetRTRData()->CompletedFrame(), &scene->cameras[1]);
}

TEST_F(ViewDataTest, RealTimeThreadsMeetAtTheFrameEnd)
{
    view->SetRenderArea(4, 2, QELRect(0, 0, 1, 3), 2);
    view->SetRealTimeRaytracing(true, 2);
    QELRect r;
    unsigned serial = 0;
    // Uses up the hand-out, so that a block obtained after the threads have met proves the
    // restart.
    while (view->GetNextRectangle(r, serial))
    {
    }
    // Whichever thread comes second releases the first and restarts the
    // hand-out.
    std::thread other([this] { view->GetRTRData()->CompletedFrame(); });
    // CompletedFrame waits until both threads have called it, so the other call must run on its
    // own thread; two calls in a row from this one would block at the first.
    view->GetRTRData()->CompletedFrame();
    other.join();
    EXPECT_TRUE(view->GetNextRectangle(r, serial));
    EXPECT_EQ(serial, 0u);
}

TEST_F(ViewDataTest, RealTimeSizeMismatchFails)
{
    view->SetRenderArea(4, 2, QELRect(0, 0, 1, 3), 2);
    view->SetRealTimeRaytracing(true, 0);
    QELRect r;
    unsigned serial = 0;
    ASSERT_TRUE(view->GetNextRectangle(r, serial));
    // A 2 by 2 block needs four colours, and three must be rejected before the frame is sent, even
    // though this is marked as a final delivery.
    EXPECT_THROW(view->CompletedRectangle(r, serial, std::vector<RGBFTColour>(3), 1, true, 1.0f, nullptr),
                 qel_base::Exception);
    EXPECT_TRUE(Received(FourCC("PxBS")).empty());
}

} // namespace
