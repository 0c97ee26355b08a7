/*
 * Pins down which pixels the drawing methods of Display touch, in which order and with which
 * colours. A recording subclass turns each DrawPixel call into a list entry, so whole shapes can
 * be compared as sequences, repeats included. Tests that draw more than one shape clear the list
 * in between, unless the earlier calls must have drawn nothing.
 */
#include "frontend/display.h"

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using qel_frontend::Display;

// Records every DrawPixel call in order.
class RecordingDisplay : public Display
{
public:
    RecordingDisplay(unsigned int w, unsigned int h) : Display(w, h, qel_base::GammaCurvePtr(), 0.5f) {}
    void Initialise() override {}
    void DrawPixel(unsigned int x, unsigned int y, const RGBA8& c) override
    {
        // Stored without a bounds check, so coordinates far outside the 10 by 10 display can be
        // tested too.
        calls.push_back(Call{x, y, c});
    }

    struct Call
    {
        unsigned int x, y;
        RGBA8 colour;
    };
    std::vector<Call> calls;

    std::vector<std::pair<unsigned int, unsigned int>> Positions() const
    {
        std::vector<std::pair<unsigned int, unsigned int>> out;
        for (const Call& c : calls)
            out.emplace_back(c.x, c.y);
        return out;
    }
};

typedef std::vector<std::pair<unsigned int, unsigned int>> Positions;

const Display::RGBA8 kRed = {200, 0, 0, 255};

TEST(Display, StoresItsSettings)
{
    RecordingDisplay d(640, 480);
    EXPECT_EQ(d.GetWidth(), 640u);
    EXPECT_EQ(d.GetHeight(), 480u);
    EXPECT_EQ(d.GetGamma(), nullptr);
    EXPECT_FLOAT_EQ(d.GetGlareDesaturation(), 0.5f);
    static_assert(sizeof(Display::RGBA8) == 4, "four 8-bit channels");
}

TEST(Display, RectangleFrameOrder)
{
    RecordingDisplay d(10, 10);
    // Both corners are inclusive. The top and bottom edges come first, as pairs for x = 2 to 4,
    // then the left and right edges for y = 3 to 5, so each corner is drawn twice: 6 + 6 = 12
    // calls.
    d.DrawRectangleFrame(2, 3, 4, 5, kRed);
    EXPECT_EQ(
        d.Positions(),
        (Positions{
            {2, 3}, {2, 5}, {3, 3}, {3, 5}, {4, 3}, {4, 5}, {2, 3}, {4, 3}, {2, 4}, {4, 4}, {2, 5}, {4, 5}}));
}

TEST(Display, FilledRectangleRowByRowAndEmptyWhenReversed)
{
    RecordingDisplay d(10, 10);
    // Left 5 exceeds right 4 here, and top 3 exceeds bottom 2 in the next call; either reversal
    // alone must draw nothing.
    d.DrawFilledRectangle(5, 0, 4, 3, kRed);
    d.DrawFilledRectangle(0, 3, 1, 2, kRed);
    EXPECT_TRUE(d.calls.empty());

    d.DrawFilledRectangle(1, 1, 2, 2, kRed);
    EXPECT_EQ(d.Positions(), (Positions{{1, 1}, {2, 1}, {1, 2}, {2, 2}}));

    // A corner at the largest coordinate ends the loop.
    d.calls.clear();
    // An unsigned counter that passes UINT_MAX wraps to 0, so a plain "x <= right" test would
    // never end the loop.
    d.DrawFilledRectangle(UINT_MAX, UINT_MAX - 1, UINT_MAX, UINT_MAX, kRed);
    EXPECT_EQ(d.Positions(), (Positions{{UINT_MAX, UINT_MAX - 1}, {UINT_MAX, UINT_MAX}}));
}

TEST(Display, PixelBlockTakesOneColourPerPixel)
{
    RecordingDisplay d(10, 10);
    std::vector<Display::RGBA8> colours;
    // Red carries the index, which shows later that colours are consumed row by row, one per
    // pixel.
    for (int i = 0; i < 6; ++i)
        colours.push_back(Display::RGBA8{std::uint8_t(i), 0, 0, 7});
    d.DrawPixelBlock(3, 4, 5, 5, colours.data());
    ASSERT_EQ(d.calls.size(), 6u);
    const Positions expected{{3, 4}, {4, 4}, {5, 4}, {3, 5}, {4, 5}, {5, 5}};
    EXPECT_EQ(d.Positions(), expected);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(d.calls[i].colour.red, i);
        EXPECT_EQ(d.calls[i].colour.alpha, 7);
    }

    d.calls.clear();
    d.DrawPixelBlock(5, 4, 3, 5, colours.data());
    // The rectangle is valid here, so only the null colour pointer can stop the drawing.
    d.DrawPixelBlock(0, 0, 1, 1, nullptr);
    EXPECT_TRUE(d.calls.empty());
}

TEST(Display, ClearDrawsEveryPixelTransparentBlack)
{
    RecordingDisplay d(3, 2);
    d.Clear();
    EXPECT_EQ(d.Positions(), (Positions{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    for (const RecordingDisplay::Call& c : d.calls)
    {
        EXPECT_EQ(c.colour.red, 0);
        EXPECT_EQ(c.colour.green, 0);
        EXPECT_EQ(c.colour.blue, 0);
        EXPECT_EQ(c.colour.alpha, 0);
    }
}

} // namespace
