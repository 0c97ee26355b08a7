// Palette searches, indices beyond the map and the bit map.
#include "base/image/image_palette.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "base/colour.h"

namespace
{

using qel_base::BitMapImage;
using qel_base::ColourMapImage;
using qel_base::Image;

typedef std::vector<Image::RGBMapEntry> RGBMap;
typedef std::vector<Image::RGBAMapEntry> RGBAMap;
typedef std::vector<Image::RGBFTMapEntry> RGBFTMap;

TEST(PaletteImage, NearestEntryWins)
{
    // The noted distances are sums of absolute channel differences weighted 0.297, 0.589 and
    // 0.114. For (0.9, 0.1, 0.1) against black that is 0.2673 + 0.0589 + 0.0114 = 0.3376. Against
    // red each channel is off by 0.1, which gives 0.1, so index 2 wins.
    struct Case
    {
        RGBMap map;
        float r, g, b;
        unsigned int index;
    };
    const Case cases[] = {
        // distances 0.3376, 0.6624, 0.1
        {{{0, 0, 0}, {1, 1, 1}, {1, 0, 0}}, 0.9f, 0.1f, 0.1f, 2},
        // distance 0 against 0.886
        {{{1, 1, 1}, {0, 0, 1}}, 0.0f, 0.0f, 1.0f, 1},
        // equally near: the first
        {{{0, 0, 0},
          {0, 0, 0},
          {0, 0, 0},
          {0.2f, 0.3f, 0.4f},
          {1, 1, 1},
          {1, 1, 1},
          {1, 1, 1},
          {0.2f, 0.3f, 0.4f}},
         0.2f,
         0.3f,
         0.4f,
         3},
        // nothing below the bound of 3.0: index 0
        {{{1, 1, 1}, {0.5f, 0.5f, 0.5f}}, 100.0f, 100.0f, 100.0f, 0},
        // an empty map: index 0
        {{}, 0.5f, 0.5f, 0.5f, 0},
    };
    for (const Case& c : cases)
    {
        // Setting and filling must give the same index, so both are checked. The fill is read at
        // (0, 0), which the single write at (1, 0) did not touch.
        ColourMapImage im(2, 1, c.map);
        im.SetRGBValue(1, 0, c.r, c.g, c.b);
        EXPECT_EQ(im.GetIndexedValue(1, 0), c.index);
        im.FillRGBValue(c.r, c.g, c.b);
        EXPECT_EQ(im.GetIndexedValue(0, 0), c.index);
    }
}

TEST(PaletteImage, AlphaTakesPartInTheSearch)
{
    ColourMapImage im(1, 1, RGBAMap{{1, 1, 1, 0.5f}, {1, 1, 1, 1.0f}});
    im.SetRGBValue(0, 0, 1.0f, 1.0f, 1.0f); // 0.125 against 0
    // A write without alpha counts as opaque, so it matches the entry with alpha 1.0 although the
    // other one has the same colour and comes first.
    EXPECT_EQ(im.GetIndexedValue(0, 0), 1);
    im.SetRGBAValue(0, 0, 1.0f, 1.0f, 1.0f, 0.5f);
    EXPECT_EQ(im.GetIndexedValue(0, 0), 0);
    im.SetRGBFTValue(0, 0, 1.0f, 1.0f, 1.0f, 0.9f, 0.5f); // alpha 1 - transmit, filter unused
    EXPECT_EQ(im.GetIndexedValue(0, 0), 0);

    ColourMapImage ft(1, 1, RGBFTMap{{1, 1, 1, 0, 0}, {1, 1, 1, 0.5f, 0.5f}});
    ft.SetRGBFTValue(0, 0, qel_base::GenericColour<float>(1, 1, 1, 0.5f, 0.5f));
    EXPECT_EQ(ft.GetIndexedValue(0, 0), 1);
    // Alpha 1.0 is looked up as transmit 0, which is entry 0; entry 1 has the same colour but
    // transmits 0.5.
    ft.SetGrayAValue(0, 0, 1.0f, 1.0f);
    EXPECT_EQ(ft.GetIndexedValue(0, 0), 0);
}

TEST(PaletteImage, NewImageHoldsTheEntryNearestToBlack)
{
    // Black is the second entry, so indices merely set to zero would point at white. An answer of
    // 1 shows that a new image gets its index by colour.
    ColourMapImage im(3, 2, RGBMap{{1, 1, 1}, {0, 0, 0}});
    for (unsigned int y = 0; y < 2; ++y)
        for (unsigned int x = 0; x < 3; ++x)
            EXPECT_EQ(im.GetIndexedValue(x, y), 1);
}

TEST(PaletteImage, ReadsFollowTheMapKind)
{
    ColourMapImage ft(1, 1, RGBFTMap{{0.2f, 0.4f, 0.6f, 0.5f, 0.25f}});
    float r, g, b, a, f, t;
    ft.GetRGBAValue(0, 0, r, g, b, a);
    EXPECT_EQ(r, 0.2f);
    EXPECT_EQ(b, 0.6f);
    // Alpha is 1 - transmit = 1 - 0.25; the filter of 0.5 does not lower it.
    EXPECT_EQ(a, 0.75f);
    ft.GetRGBFTValue(0, 0, r, g, b, f, t);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(t, 0.25f);
    EXPECT_FALSE(ft.GetBitValue(0, 0));
    EXPECT_TRUE(ft.HasFilterTransmit());
    EXPECT_FALSE(ft.HasAlphaChannel());

    struct BitCase
    {
        Image::RGBAMapEntry entry;
        bool bit;
    };
    // Half alpha clears the bit of a white entry, and a single zero channel clears that of an
    // opaque one.
    const BitCase bits[] = {{{1, 1, 1, 0.5f}, false}, {{1, 1, 1, 1.0f}, true}, {{1, 0, 1, 1.0f}, false}};
    for (const BitCase& c : bits)
    {
        ColourMapImage im(1, 1, RGBAMap{c.entry});
        EXPECT_EQ(im.GetBitValue(0, 0), c.bit);
    }
}

TEST(PaletteImage, IndexBeyondTheMapReadsOpaqueBlack)
{
    ColourMapImage im(2, 1, RGBFTMap{{1, 1, 1, 0, 0}, {0.5f, 0.5f, 0.5f, 0.2f, 0.8f}});
    im.SetIndexedValue(0, 0, 2);
    im.SetIndexedValue(1, 0, 255);
    EXPECT_EQ(im.GetIndexedValue(1, 0), 255); // kept as given
    for (unsigned int x = 0; x < 2; ++x)
    {
        float r, g, b, a, f, t, grey;
        im.GetRGBFTValue(x, 0, r, g, b, f, t);
        EXPECT_EQ(r + g + b + f + t, 0.0f);
        im.GetRGBAValue(x, 0, r, g, b, a);
        EXPECT_EQ(a, 1.0f);
        im.GetGrayAValue(x, 0, grey, a);
        EXPECT_EQ(grey, 0.0f);
        EXPECT_EQ(a, 1.0f);
        EXPECT_FALSE(im.GetBitValue(x, 0));
    }
    // Entry 1 transmits 0.8, but no pixel points at it, and indices beyond the map count as
    // opaque.
    EXPECT_TRUE(im.IsOpaque());

    // Shrinking the map leaves stored indices beyond it.
    ColourMapImage shrunk(1, 1, RGBMap{{0, 0, 0}, {1, 1, 1}});
    shrunk.SetRGBValue(0, 0, 1.0f, 1.0f, 1.0f);
    ASSERT_EQ(shrunk.GetIndexedValue(0, 0), 1);
    // The pixel still holds index 1 while the new map ends at 0, so it reads black and not the 0.5
    // grey of the one entry left.
    shrunk.SetColourMap(RGBMap{{0.5f, 0.5f, 0.5f}});
    EXPECT_EQ(shrunk.GetGrayValue(0, 0), 0.0f);
}

TEST(PaletteImage, OpaqueLooksOnlyAtUsedEntries)
{
    // All entries filter 0.7 and still the image is opaque, since only transmit counts. Entry 5
    // alone transmits, which matters once a pixel uses it.
    RGBFTMap map(8, Image::RGBFTMapEntry(0.5f, 0.5f, 0.5f, 0.7f, 0.0f));
    map[5].transmit = 0.3f;
    ColourMapImage im(4, 4, map);
    EXPECT_TRUE(im.IsOpaque());
    im.SetIndexedValue(2, 3, 5);
    EXPECT_FALSE(im.IsOpaque());

    ColourMapImage rgba(2, 2, RGBAMap{{0, 0, 0, 1}, {1, 1, 1, 0.99f}});
    EXPECT_TRUE(rgba.IsOpaque());
    rgba.FillIndexedValue(1);
    EXPECT_FALSE(rgba.IsOpaque());
}

TEST(PaletteImage, IntegerArgumentsAreScaledBy255)
{
    // The u suffix selects the integer setters: 128u becomes 128 / 255 and hits the middle entry,
    // 255u becomes 1.0.
    ColourMapImage im(1, 1, RGBMap{{0, 0, 0}, {128 / 255.0f, 128 / 255.0f, 128 / 255.0f}, {1, 1, 1}});
    im.SetRGBValue(0, 0, 128u, 128u, 128u);
    EXPECT_EQ(im.GetIndexedValue(0, 0), 1);
    im.SetGrayValue(0, 0, 255u);
    EXPECT_EQ(im.GetIndexedValue(0, 0), 2);
    im.SetBitValue(0, 0, false);
    EXPECT_EQ(im.GetIndexedValue(0, 0), 0);
}

TEST(BitMap, WritesAndReads)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BitMapImage im(70, 3); // more than one word per row
    EXPECT_EQ(im.GetMaxIntValue(), 1u);

    // One zero channel is enough to store a clear bit.
    im.SetRGBValue(69, 2, 1.0f, 1.0f, 0.0f);
    EXPECT_FALSE(im.GetBitValue(69, 2));
    im.SetGrayValue(69, 2, 0.001f);
    EXPECT_TRUE(im.GetBitValue(69, 2));
    EXPECT_FALSE(im.GetBitValue(68, 2));
    EXPECT_FALSE(im.GetBitValue(0, 0));
    // NaN must store a clear bit. The bit was set just before, so a write that did nothing would
    // be noticed.
    im.SetGrayValue(69, 2, nan);
    EXPECT_FALSE(im.GetBitValue(69, 2));
    // 32768 is 0x8000 and its low byte is zero, so cutting the integer to eight bits before the
    // test would lose it.
    im.SetRGBValue(1, 1, 32768u, 32768u, 32768u);
    EXPECT_TRUE(im.GetBitValue(1, 1));
    im.SetRGBValue(1, 1, 32768u, 0u, 32768u);
    EXPECT_FALSE(im.GetBitValue(1, 1));
    im.SetGrayValue(5, 0, 200u); // any non-zero integer
    float r, g, b, f, t;
    im.GetRGBFTValue(5, 0, r, g, b, f, t);
    EXPECT_EQ(r + g + b, 3.0f);
    EXPECT_EQ(f + t, 0.0f);

    im.FillRGBAValue(1.0f, 1.0f, 1.0f, 0.0f); // alpha ignored
    EXPECT_TRUE(im.GetBitValue(69, 2));
    EXPECT_TRUE(im.GetBitValue(0, 0));
    im.FillGrayValue(0u);
    EXPECT_FALSE(im.GetBitValue(35, 1));
}

} // namespace
