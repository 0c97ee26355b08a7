/*
 * Exercises the in-memory display that keeps one RGBA pixel per position, and the Mac display
 * derived from it that allocates but draws nothing. A display starts with no buffer; Initialise
 * creates a transparent black one, drawing changes it, and Clear drops it until the next
 * Initialise. Drawing without a buffer or outside the bounds is ignored. The tests draw and then
 * compare the flat indices of the changed pixels, which checks position and clipping together.
 */
#include "vov/vovdisplay.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using RGBA8 = qel_frontend::Display::RGBA8;

// Alpha counts as well, so opaque black is treated as drawn.
bool IsZero(const RGBA8& p)
{
    return p.red == 0 && p.green == 0 && p.blue == 0 && p.alpha == 0;
}

bool Equal(const RGBA8& a, const RGBA8& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

// Index of every pixel that is not transparent black.
std::vector<std::size_t> Drawn(const vov::vovDisplay& d)
{
    // Indices come out in ascending order whatever the order of drawing, so they compare directly
    // with a sorted list.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < d.GetBuffer().size(); ++i)
        if (!IsZero(d.GetBuffer()[i]))
            out.push_back(i);
    return out;
}

// The four channels differ and none is zero, so a swapped or lost channel shows up in Equal.
const RGBA8 kColour{10, 20, 30, 40};

TEST(VovDisplay, InitialiseFillsTransparentBlackAndDrawPixelIsRowMajor)
{
    vov::vovDisplay d(4, 3, nullptr, 0.5f, nullptr, true);
    // The constructor allocates nothing; 4 x 3 = 12 pixels appear with Initialise.
    EXPECT_TRUE(d.GetBuffer().empty());
    EXPECT_TRUE(d.IsVisible());
    EXPECT_FLOAT_EQ(d.GetGlareDesaturation(), 0.5f);

    d.Initialise();
    ASSERT_EQ(d.GetBuffer().size(), 12u);
    EXPECT_TRUE(Drawn(d).empty());

    d.DrawPixel(3, 2, kColour);
    d.DrawPixel(1, 0, kColour);
    // The index is y * width + x: (3, 2) gives 2 * 4 + 3 = 11 and (1, 0) gives 1.
    EXPECT_EQ(Drawn(d), (std::vector<std::size_t>{1, 11}));
    EXPECT_TRUE(Equal(d.GetBuffer()[11], kColour));

    // Initialise again clears what was drawn.
    d.Initialise();
    EXPECT_EQ(d.GetBuffer().size(), 12u);
    EXPECT_TRUE(Drawn(d).empty());
}

TEST(VovDisplay, PositionsOutsideAreIgnored)
{
    vov::vovDisplay d(4, 3, nullptr, 0.0f, nullptr, false);
    d.Initialise();
    // (4, 0) would alias index 4, the start of row 1.
    const unsigned int outside[][2] = {{4, 0}, {0, 3}, {4, 2}, {0xFFFFFFFFu, 0}, {0, 0xFFFFFFFFu}};
    // (0, 3) and (4, 2) both work out to index 12, one past the end, while the largest unsigned
    // value tests that the bounds are compared before any index is computed.
    for (const auto& p : outside)
        d.DrawPixel(p[0], p[1], kColour);
    EXPECT_TRUE(Drawn(d).empty());
}

TEST(VovDisplay, ClearEmptiesUntilNextInitialise)
{
    vov::vovDisplay d(4, 3, nullptr, 0.0f, nullptr, false);
    d.Initialise();
    d.DrawPixel(0, 0, kColour);
    d.Clear();
    EXPECT_TRUE(d.GetBuffer().empty());
    // With the buffer gone this must be dropped, neither writing to freed memory nor allocating
    // again.
    d.DrawPixel(0, 0, kColour);
    EXPECT_TRUE(d.GetBuffer().empty());
    d.Initialise();
    EXPECT_EQ(d.GetBuffer().size(), 12u);
    EXPECT_TRUE(Drawn(d).empty());
}

TEST(VovDisplay, DrawingBeforeInitialiseIsIgnored)
{
    vov::vovDisplay d(4, 3, nullptr, 0.0f, nullptr, false);
    d.DrawPixel(1, 1, kColour);
    EXPECT_TRUE(d.GetBuffer().empty());
}

TEST(VovDisplay, RectanglesLeaveNoTraceAndBlocksDrawRowByRow)
{
    vov::vovDisplay d(4, 3, nullptr, 0.0f, nullptr, false);
    d.Initialise();
    d.DrawRectangleFrame(0, 0, 3, 2, kColour);
    d.DrawFilledRectangle(0, 0, 3, 2, kColour);
    EXPECT_TRUE(Drawn(d).empty());

    // A 2 x 2 block at (2, 1): the right half of rows 1 and 2, one colour
    // each, left to right.
    const RGBA8 block[4] = {{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}, {4, 0, 0, 1}};
    // Both corners are inclusive, so (2, 1) to (3, 2) is four pixels: 1 * 4 + 2 = 6, then 7, 10
    // and 11.
    d.DrawPixelBlock(2, 1, 3, 2, block);
    EXPECT_EQ(Drawn(d), (std::vector<std::size_t>{6, 7, 10, 11}));
    EXPECT_EQ(d.GetBuffer()[6].red, 1);
    EXPECT_EQ(d.GetBuffer()[7].red, 2);
    EXPECT_EQ(d.GetBuffer()[10].red, 3);
    EXPECT_EQ(d.GetBuffer()[11].red, 4);

    // A block reaching past the right edge keeps the inside pixels only.
    d.Initialise();
    // Columns 3 and 4 of row 0 are asked for; column 4 would land on index 4, in the next row, so
    // index 3 alone may change.
    d.DrawPixelBlock(3, 0, 4, 0, block);
    EXPECT_EQ(Drawn(d), (std::vector<std::size_t>{3}));
}

TEST(VovDisplay, OversizedDisplayKeepsNoBuffer)
{
    // 2^32 - 1 squared pixels: neither the product nor the allocation may
    // overflow or be attempted.
    vov::vovDisplay d(0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, 0.0f, nullptr, false);
    d.Initialise();
    EXPECT_TRUE(d.GetBuffer().empty());
    d.DrawPixel(5, 5, kColour);
    EXPECT_TRUE(d.GetBuffer().empty());

    // A zero side gives 0 * 7 = 0 pixels, so Initialise leaves the buffer empty here too.
    vov::vovDisplay empty(0, 7, nullptr, 0.0f, nullptr, false);
    empty.Initialise();
    EXPECT_TRUE(empty.GetBuffer().empty());
}

TEST(MacDisplay, AllocatesOnInitialiseButDrawsNothing)
{
    vov::MacDisplay d(4, 3, nullptr, 0.0f, nullptr, false);
    d.Initialise();
    ASSERT_EQ(d.GetBuffer().size(), 12u);
    const RGBA8 block[12] = {};
    d.DrawPixel(3, 2, kColour);
    // The address of a single colour serves as a block of one pixel, as both corners are (0, 0).
    d.DrawPixelBlock(0, 0, 0, 0, &kColour);
    d.DrawPixelBlock(0, 0, 3, 2, block);
    d.DrawRectangleFrame(0, 0, 3, 2, kColour);
    d.DrawFilledRectangle(0, 0, 3, 2, kColour);
    EXPECT_TRUE(Drawn(d).empty());
    // Clear does nothing either: the buffer stays allocated.
    d.Clear();
    d.Close();
    // The base class empties its buffer on Clear; here the 12 pixels must outlast both Clear and
    // Close.
    EXPECT_EQ(d.GetBuffer().size(), 12u);
}

TEST(MacDisplayCreator, MakesAnInvisibleMacDisplayWithTheGivenValues)
{
    // No object lives at this address. The pointer is only stored and handed back, so a
    // constructor that used the session would break this test.
    vov::vovSession* const session = reinterpret_cast<vov::vovSession*>(0x1000);
    auto gamma = qel_base::PowerLawGammaCurve::GetByDecodingGamma(2.2f);
    // The creator returns a raw pointer whose ownership passes to the caller.
    std::unique_ptr<vov::vovDisplay> d(vov::MacDisplayCreator(640, 480, gamma, 0.25f, session, true));
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<vov::MacDisplay*>(d.get()), nullptr);
    // True is passed as the last argument, yet the display made here still reports itself
    // invisible.
    EXPECT_FALSE(d->IsVisible());
    EXPECT_EQ(d->GetWidth(), 640u);
    EXPECT_EQ(d->GetHeight(), 480u);
    EXPECT_EQ(d->GetGamma(), gamma);
    EXPECT_FLOAT_EQ(d->GetGlareDesaturation(), 0.25f);
    EXPECT_EQ(d->GetSession(), session);
}

} // namespace
