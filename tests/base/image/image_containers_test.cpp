// Quantisation, decoding and scanning rules of the linear and gamma-encoded
// containers that the layout harness does not reach.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "base/colour.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/image_encoded.h"
#include "base/image/image_linear.h"

namespace
{

using qel_base::Image;

typedef std::unique_ptr<Image> ImagePtr;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The stored 8-bit sample of a linear grey image, recovered exactly.
unsigned int Stored8(const Image& im, unsigned int x = 0, unsigned int y = 0)
{
    // This comes back as an integer, so no float scaling blurs the result. A 16-bit grey image
    // returns just its high byte here, so use this helper on 8-bit images.
    return im.GetIndexedValue(x, y);
}

TEST(LinearContainers, FloatStoresTruncateAfterClamping)
{
    struct Case
    {
        float v;
        unsigned int stored;
    };
    // The product with 255 is cut, not rounded: 0.999 gives 254.745 and stores 254, 0.5 gives
    // 127.5 and stores 127. Clamping has to come first, since 1.004 * 255 is about 256.02, which
    // does not fit in eight bits. NaN must end up as 0.
    const Case cases[] = {
        {1.0f, 255},  {0.999f, 254}, {0.5f, 127}, {0.0f, 0},   {1.004f, 255}, {1.5f, 255},
        {1e30f, 255}, {kInf, 255},   {-0.1f, 0},  {-1e30f, 0}, {-kInf, 0},    {kNaN, 0},
    };
    qel_base::Gray8Image im(1, 1);
    for (const Case& c : cases)
    {
        im.SetGrayValue(0, 0, c.v);
        EXPECT_EQ(Stored8(im), c.stored) << c.v;
    }
    // The same rule for alpha and for every channel of the wider layouts.
    qel_base::RGBA16Image rgba(1, 1);
    // One call covers NaN, far above, below and just above the range, one in each channel.
    rgba.SetRGBAValue(0, 0, kNaN, 2.0f, -3.0f, 1.004f);
    float r, g, b, a;
    rgba.GetRGBAValue(0, 0, r, g, b, a);
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(g, 1.0f);
    EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(a, 1.0f);
}

TEST(LinearContainers, IntegerStoresKeepTheLowBits)
{
    qel_base::Gray8Image im(1, 1);
    im.SetGrayValue(0, 0, 300u);
    // 300 is 256 + 44, and the low eight bits hold 44. Integer stores are masked, where float
    // stores are clamped.
    EXPECT_EQ(Stored8(im), 44u);
    // The comparison is exact, so the expected value repeats the decoding product. Writing 44 /
    // 255.0f could differ in the last bit.
    EXPECT_EQ(im.GetGrayValue(0, 0), 44 * float(1.0 / 255.0));
    im.SetGrayValue(0, 0, 255u);
    EXPECT_EQ(im.GetGrayValue(0, 0), 1.0f);
}

TEST(LinearContainers, SixteenBitRoundTripsTruncate)
{
    qel_base::Gray16Image im(1, 1);
    int changed = 0;
    for (unsigned int s = 0; s <= 65535; ++s)
    {
        im.SetGrayValue(0, 0, s);
        const float v = im.GetGrayValue(0, 0);
        // The unsigned argument above stores the code as it is; this float argument goes through
        // the truncating path. If the scaled value lands just under s, the stored code becomes s -
        // 1.
        im.SetGrayValue(0, 0, v);
        float back;
        im.GetRGBValue(0, 0, back, back, back);
        // The decoded value lies very close to a whole code, so rounding recovers what was stored
        // without adding a loss of its own.
        const unsigned int again = static_cast<unsigned int>(std::lround(back * 65535.0f));
        if (again != s)
        {
            ++changed;
            EXPECT_EQ(again, s - 1) << s;
        }
        if (s == 257)
        {
            EXPECT_EQ(again, 256u);
        }
    }
    // The exact count pins the float arithmetic: another scale factor, or rounding in place of
    // truncation, would change it. The 8-bit loop below loses nothing.
    EXPECT_EQ(changed, 512);

    qel_base::Gray8Image im8(1, 1);
    for (unsigned int s = 0; s <= 255; ++s)
    {
        im8.SetGrayValue(0, 0, s);
        im8.SetGrayValue(0, 0, im8.GetGrayValue(0, 0));
        EXPECT_EQ(Stored8(im8), s);
    }
}

TEST(LinearContainers, GreyWeightsAndBits)
{
    qel_base::Gray8Image grey(1, 1);
    grey.SetRGBValue(0, 0, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(Stored8(grey), 255u); // the weights sum to exactly 1
    grey.SetGrayValue(0, 0, 1u);
    EXPECT_TRUE(grey.GetBitValue(0, 0));

    qel_base::RGB8Image rgb(1, 1);
    rgb.SetRGBValue(0, 0, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(rgb.GetGrayValue(0, 0), 0.297f);
    // The grey value is 0.297 here, yet the bit is clear: for colour pixels a nonzero grey is not
    // enough. Red and green together do not set it either while blue is 0.
    EXPECT_FALSE(rgb.GetBitValue(0, 0));
    rgb.SetRGBValue(0, 0, 1.0f, 1.0f, 0.0f);
    EXPECT_FALSE(rgb.GetBitValue(0, 0));

    qel_base::RGBFTImage ft(1, 1);
    // NaN compares unequal to 0, so a plain test for nonzero would report a set bit here.
    ft.SetRGBFTValue(0, 0, kNaN, 1.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_FALSE(ft.GetBitValue(0, 0)); // a NaN product is no bit
}

TEST(LinearContainers, IndexedValueOfGreyIsTheHighByte)
{
    qel_base::Gray16Image g16(1, 1);
    g16.SetGrayValue(0, 0, 0x1234u);
    EXPECT_EQ(g16.GetIndexedValue(0, 0), 0x12);
    qel_base::NonlinearGray16Image e16(1, 1);
    e16.SetGrayValue(0, 0, 0x1234u);
    EXPECT_EQ(e16.GetIndexedValue(0, 0), 0x12);
    qel_base::RGB16Image rgb(1, 1);
    rgb.SetGrayValue(0, 0, 0x1234u);
    // Colour layouts have no index to give, so the result is 0 even though a grey of 0x1234 was
    // just stored.
    EXPECT_EQ(rgb.GetIndexedValue(0, 0), 0);
}

TEST(LinearContainers, OpaqueScansEveryPixel)
{
    qel_base::RGBA8Image rgba(4, 4);
    EXPECT_TRUE(rgba.IsOpaque());
    // The last pixel is changed, by the smallest possible step, so a scan that stops early or
    // tolerates near-opaque alpha fails.
    rgba.SetRGBAValue(3, 3, 0u, 0u, 0u, 254u);
    EXPECT_FALSE(rgba.IsOpaque());

    qel_base::GrayA16Image ga(3, 1);
    // 0.9999 * 65535 is about 65528.4, which truncates to 65528, still below the opaque 65535.
    ga.SetGrayAValue(2, 0, 0.5f, 0.9999f);
    EXPECT_FALSE(ga.IsOpaque());

    qel_base::RGBFTImage ft(5, 5);
    ft.FillRGBFTValue(0.5f, 0.5f, 0.5f, 1.0f, 0.0f);
    EXPECT_TRUE(ft.IsOpaque()); // filter is not looked at
    ft.SetRGBFTValue(4, 4, 0.5f, 0.5f, 0.5f, 0.0f, 0.001f);
    EXPECT_FALSE(ft.IsOpaque());
    // A comparison such as transmit > 0 is false for NaN and would let this pixel pass as opaque.
    ft.SetRGBFTValue(4, 4, 0.5f, 0.5f, 0.5f, 0.0f, kNaN);
    EXPECT_FALSE(ft.IsOpaque());
}

TEST(LinearContainers, FilterIsDroppedNeverFoldedIntoAlpha)
{
    qel_base::RGBA8Image rgba(1, 1);
    // The last two arguments are filter 0.7 and transmit 0.25. Alpha comes from transmit alone: (1
    // - 0.25) * 255 = 191.25, stored as 191. Counting the filter as well would lower it.
    rgba.SetRGBFTValue(0, 0, qel_base::GenericColour<float>(0.5f, 0.5f, 0.5f, 0.7f, 0.25f));
    float r, g, b, a;
    rgba.GetRGBAValue(0, 0, r, g, b, a);
    EXPECT_EQ(r, 127 * float(1.0 / 255.0));
    EXPECT_EQ(a, 191 * float(1.0 / 255.0));
}

TEST(EncodedContainers, NewImagesAreOpaqueBlack)
{
    qel_base::NonlinearRGBA8Image rgba(2, 2);
    float r, g, b, a;
    rgba.GetRGBAValue(1, 1, r, g, b, a);
    EXPECT_EQ(r + g + b, 0.0f);
    EXPECT_EQ(a, 1.0f);
    EXPECT_TRUE(rgba.IsOpaque());

    qel_base::NonlinearGrayA16Image ga(2, 2);
    float grey;
    ga.GetGrayAValue(1, 0, grey, a);
    EXPECT_EQ(a, 65535 * float(1.0 / 65535.0));
    EXPECT_TRUE(ga.IsOpaque());
}

TEST(EncodedContainers, FloatStoresRoundAndClamp)
{
    struct Case
    {
        float v;
        unsigned int stored;
    };
    // Here 0.5 is added before the cut, unlike the linear containers: 0.5 gives 128 instead of
    // 127, and 0.999 gives 255 instead of 254. 0.997 * 255 is about 254.2, so it stays at 254.
    const Case cases[] = {{0.5f, 128}, {1.2f, 255}, {-0.1f, 0}, {kNaN, 0}, {0.999f, 255}, {0.997f, 254}};
    qel_base::NonlinearGray8Image im(1, 1);
    for (const Case& c : cases)
    {
        im.SetGrayValue(0, 0, c.v);
        EXPECT_EQ(im.GetIndexedValue(0, 0), c.stored) << c.v;
    }
    qel_base::NonlinearRGB8Image rgb(1, 1);
    rgb.SetRGBValue(0, 0, 0.5f, 0.5f, 0.5f);
    float r, g, b;
    rgb.GetRGBValue(0, 0, r, g, b);
    EXPECT_EQ(r, 128.0f / 255.0f);
}

TEST(EncodedContainers, GreyAlphaSetTruncatesWhileFillRounds)
{
    qel_base::NonlinearGrayA8Image im(2, 1);
    float g, a;
    im.SetGrayAValue(0, 0, 0.5f, 0.999f);
    im.GetGrayAValue(0, 0, g, a);
    // 0.999 * 255 = 254.745 is cut to 254 by the single-pixel setter, while the fill below rounds
    // the same alpha to 255. Sharing one conversion between them would change stored values.
    EXPECT_EQ(a, 254 * float(1.0 / 255.0));
    im.FillGrayAValue(0.5f, 0.999f);
    im.GetGrayAValue(0, 0, g, a);
    EXPECT_EQ(a, 1.0f);

    // Out-of-range float alpha is clamped (a NaN gives 0).
    im.SetGrayAValue(1, 0, 0.5f, 7.0f);
    im.GetGrayAValue(1, 0, g, a);
    EXPECT_EQ(a, 1.0f);
    im.SetGrayAValue(1, 0, 0.5f, kNaN);
    im.GetGrayAValue(1, 0, g, a);
    EXPECT_EQ(a, 0.0f);
    im.SetGrayAValue(1, 0, 0.5f, -2.0f);
    im.GetGrayAValue(1, 0, g, a);
    EXPECT_EQ(a, 0.0f);
}

TEST(EncodedContainers, IntegerColourIntoGreyIsClampedIntoTheTable)
{
    // Integers beyond max would index past the decoding table; they read
    // as max instead.
    qel_base::NonlinearGray8Image grey(1, 1);
    grey.SetRGBValue(0, 0, 1000u, 70000u, 0xFFFFFFFFu);
    EXPECT_EQ(grey.GetIndexedValue(0, 0), 255);
    // 256 is the first value past the table. Its low byte is 0, so a result of 255 shows clamping
    // rather than the masking used by linear integer stores.
    grey.FillRGBAValue(256u, 256u, 256u, 0u);
    EXPECT_EQ(grey.GetIndexedValue(0, 0), 255);

    qel_base::NonlinearGrayA8Image ga(1, 1);
    ga.SetRGBAValue(0, 0, 300u, 300u, 300u, 1000u);
    float g, a;
    ga.GetGrayAValue(0, 0, g, a);
    EXPECT_EQ(g, 1.0f);
    EXPECT_EQ(a, 1.0f);

    qel_base::NonlinearGrayA16Image ga16(1, 1);
    // The last valid index, the first invalid one and a value with only the top bit set must all
    // decode as 1.
    ga16.SetRGBValue(0, 0, 65535u, 65536u, 1u << 31);
    ga16.GetGrayAValue(0, 0, g, a);
    EXPECT_EQ(g, 1.0f);
}

TEST(EncodedContainers, IntegerGreyIntoRGBSetsOnlyThatPixel)
{
    qel_base::NonlinearRGB8Image rgb(3, 1);
    // The middle pixel of three is written so that a spill to either neighbour shows up below.
    rgb.SetGrayValue(1, 0, 100u);
    float r, g, b;
    rgb.GetRGBValue(1, 0, r, g, b);
    EXPECT_EQ(r, 100.0f / 255.0f);
    EXPECT_EQ(g, r);
    EXPECT_EQ(b, r);
    rgb.GetRGBValue(0, 0, r, g, b);
    EXPECT_EQ(r + g + b, 0.0f);
    rgb.GetRGBValue(2, 0, r, g, b);
    EXPECT_EQ(r + g + b, 0.0f);

    rgb.SetRGBValue(0, 0, 1.0f, 1.0f, 0.0f);
    EXPECT_FALSE(rgb.GetBitValue(0, 0));
}

TEST(EncodedContainers, RGBFTColourStoresAlphaFromTransmit)
{
    qel_base::NonlinearRGBA8Image im(1, 1);
    im.SetRGBFTValue(0, 0, qel_base::GenericColour<float>(1.0f, 0.0f, 0.0f, 0.3f, 0.25f));
    float r, g, b, a;
    im.GetRGBAValue(0, 0, r, g, b, a);
    EXPECT_EQ(r, 1.0f);
    // 0.75 * 255 = 191.25 gives 191 whether it is rounded or truncated, so this pins the use of
    // transmit but not the rounding rule.
    EXPECT_EQ(a, 191 * float(1.0 / 255.0));
}

TEST(EncodedContainers, DeferredDecoding)
{
    const qel_base::GammaCurvePtr srgb = qel_base::SRGBGammaCurve::Get();
    const float* table8 = srgb->GetLookupTable(255);

    qel_base::NonlinearRGB8Image im(1, 1);
    qel_base::GammaCurvePtr offered = srgb;
    // The second argument must match the container's largest code, 255 here. On refusal the
    // caller's pointer is left untouched.
    EXPECT_FALSE(im.TryDeferDecoding(offered, 65535)); // other range: nothing changes
    EXPECT_EQ(offered, srgb);

    EXPECT_TRUE(im.TryDeferDecoding(offered, 255));
    ASSERT_TRUE(offered);
    EXPECT_TRUE(offered->IsNeutral()); // the caller now holds the former curve
    // Integers are stored as codes without encoding; the curve acts on reading, so code 128 comes
    // back as entry 128 of the sRGB table.
    im.SetRGBValue(0, 0, 128u, 0u, 255u);
    float r, g, b;
    im.GetRGBValue(0, 0, r, g, b);
    EXPECT_EQ(r, table8[128]);
    EXPECT_EQ(b, 1.0f);

    // A float write now encodes through the curve before rounding.
    im.SetGrayValue(0, 0, 0.5f);
    im.GetRGBValue(0, 0, r, g, b);
    // sRGB encodes 0.5 to about 0.7354, which gives code 188, where a neutral image would store
    // 128.
    const unsigned int code = static_cast<unsigned int>(std::floor(255.0f * srgb->Encode(0.5f) + 0.5f));
    EXPECT_EQ(r, table8[code]);

    // The curve is kept: a second offer is refused, an empty one accepted.
    qel_base::GammaCurvePtr again = srgb;
    EXPECT_FALSE(im.TryDeferDecoding(again, 255));
    qel_base::GammaCurvePtr none;
    EXPECT_TRUE(im.TryDeferDecoding(none, 255));
    EXPECT_FALSE(none);

    // An empty offer to a neutral image keeps the neutral curve.
    qel_base::NonlinearGray16Image g16(1, 1);
    qel_base::GammaCurvePtr empty;
    EXPECT_TRUE(g16.TryDeferDecoding(empty, 65535));
    g16.SetGrayValue(0, 0, 0.5f);
    // 0.5 * 65535 + 0.5 = 32768, or 0x8000, whose high byte is 0x80.
    EXPECT_EQ(g16.GetIndexedValue(0, 0), 0x80); // 32768, unencoded
}

} // namespace
