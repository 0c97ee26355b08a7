// One harness over all nineteen pixel layouts: every setter writes one
// colour into a fresh image, and every getter reads it back, compared with
// the samples the layout must store and the values it must return.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/colour.h"
#include "base/image/image.h"

namespace
{

using qel_base::GenericColour;
using qel_base::Image;

// Groups layouts by the samples they store, which decides how expected values are computed. Bit
// depth and encoding are kept apart, in Layout.
enum class Family
{
    Gray,
    GrayA,
    RGB,
    RGBA,
    Float,
    Palette,
    Bit
};

struct Layout
{
    Image::ImageDataType type;
    Family family;
    // True when colour samples are gamma encoded. This changes both the rounding of float
    // arguments and the way samples are decoded; alpha is decoded the same way in both cases.
    bool encoded;
    // The largest integer argument for the layout. It scales the integer setters, picks the 8 or
    // 16 bit column of kStored, and must equal GetMaxIntValue(). The float layout uses 255
    // although it stores no integers.
    unsigned int max;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// failure messages, instead of dumping the raw bytes of the struct.
void PrintTo(const Layout& l, std::ostream* os)
{
    *os << "layout " << int(l.type);
}

// Each row becomes one instance of every LayoutHarness test. A new integer layout whose family and
// encoding are not yet covered also needs ten rows in kStored.
const Layout kLayouts[] = {
    {Image::BitMapPixels, Family::Bit, false, 1},
    {Image::PalettePixels, Family::Palette, false, 255},
    {Image::GrayLinear8, Family::Gray, false, 255},
    {Image::GrayLinear16, Family::Gray, false, 65535},
    {Image::GrayAlphaLinear8, Family::GrayA, false, 255},
    {Image::GrayAlphaLinear16, Family::GrayA, false, 65535},
    {Image::RGBLinear8, Family::RGB, false, 255},
    {Image::RGBLinear16, Family::RGB, false, 65535},
    {Image::RGBALinear8, Family::RGBA, false, 255},
    {Image::RGBALinear16, Family::RGBA, false, 65535},
    {Image::RGBFTFloat, Family::Float, false, 255},
    {Image::RGBEncoded8, Family::RGB, true, 255},
    {Image::RGBEncoded16, Family::RGB, true, 65535},
    {Image::RGBAEncoded8, Family::RGBA, true, 255},
    {Image::RGBAEncoded16, Family::RGBA, true, 65535},
    {Image::GrayEncoded8, Family::Gray, true, 255},
    {Image::GrayEncoded16, Family::Gray, true, 65535},
    {Image::GrayAlphaEncoded8, Family::GrayA, true, 255},
    {Image::GrayAlphaEncoded16, Family::GrayA, true, 65535},
};

// The setters, each with fixed arguments: floats (1, 0.5, 0), grey 0.5,
// alpha 0.75, filter 0.3, transmit 0.25; integers (max, half, 0), grey half,
// alpha quarter, where half = (max + 1) / 2 and quarter = (max + 1) / 4.
enum Op
{
    // The values run from 0 and serve as indices into kOpNames, kFloatStored, kPaletteStored and
    // kBitStored. A new setter needs an entry at the same position in each of them, a case in
    // ApplySet and ApplyFill, and rows in kStored.
    kBit,
    kGrayF,
    kGrayI,
    kGrayAF,
    kGrayAI,
    kRGBF,
    kRGBI,
    kRGBAF,
    kRGBAI,
    kRGBFT,
    // Must stay last: it sizes the tables and ends the loop over the setters.
    kOpCount
};

// Labels for failure messages, in the order of Op; (f) and (i) mark the float and integer
// overloads.
const char* const kOpNames[kOpCount] = {
    "SetBitValue",    "SetGrayValue(f)", "SetGrayValue(i)", "SetGrayAValue(f)", "SetGrayAValue(i)",
    "SetRGBValue(f)", "SetRGBValue(i)",  "SetRGBAValue(f)", "SetRGBAValue(i)",  "SetRGBFTValue"};

// Calls one setter on one pixel. The argument types select the overload: float literals reach the
// float form, unsigned values the integer form.
void ApplySet(Image& im, Op op, unsigned int x, unsigned int y, unsigned int max)
{
    // For max 255 these are 128 and 64, for 65535 they are 32768 and 16384. For the bit map, with
    // max 1, half is 1 and quarter is 0.
    const unsigned int half = (max + 1) / 2, quarter = (max + 1) / 4;
    switch (op)
    {
    case kBit:
        im.SetBitValue(x, y, true);
        break;
    case kGrayF:
        im.SetGrayValue(x, y, 0.5f);
        break;
    case kGrayI:
        im.SetGrayValue(x, y, half);
        break;
    case kGrayAF:
        im.SetGrayAValue(x, y, 0.5f, 0.75f);
        break;
    case kGrayAI:
        im.SetGrayAValue(x, y, half, quarter);
        break;
    case kRGBF:
        im.SetRGBValue(x, y, 1.0f, 0.5f, 0.0f);
        break;
    case kRGBI:
        im.SetRGBValue(x, y, max, half, 0u);
        break;
    case kRGBAF:
        im.SetRGBAValue(x, y, 1.0f, 0.5f, 0.0f, 0.75f);
        break;
    case kRGBAI:
        im.SetRGBAValue(x, y, max, half, 0u, quarter);
        break;
    case kRGBFT:
        // The last argument is transmit, not alpha: 0.25 here corresponds to the alpha of 0.75
        // used above, so layouts with alpha store the same sample for both.
        im.SetRGBFTValue(x, y, 1.0f, 0.5f, 0.0f, 0.3f, 0.25f);
        break;
    default:
        break;
    }
}

// Fills the whole image with the colours ApplySet uses. The two must keep identical arguments,
// because both results are compared with the same expected pixel.
void ApplyFill(Image& im, Op op, unsigned int max)
{
    const unsigned int half = (max + 1) / 2, quarter = (max + 1) / 4;
    switch (op)
    {
    case kBit:
        im.FillBitValue(true);
        break;
    case kGrayF:
        im.FillGrayValue(0.5f);
        break;
    case kGrayI:
        im.FillGrayValue(half);
        break;
    case kGrayAF:
        im.FillGrayAValue(0.5f, 0.75f);
        break;
    case kGrayAI:
        im.FillGrayAValue(half, quarter);
        break;
    case kRGBF:
        im.FillRGBValue(1.0f, 0.5f, 0.0f);
        break;
    case kRGBI:
        im.FillRGBValue(max, half, 0u);
        break;
    case kRGBAF:
        im.FillRGBAValue(1.0f, 0.5f, 0.0f, 0.75f);
        break;
    case kRGBAI:
        im.FillRGBAValue(max, half, 0u, quarter);
        break;
    case kRGBFT:
        im.FillRGBFTValue(1.0f, 0.5f, 0.0f, 0.3f, 0.25f);
        break;
    default:
        break;
    }
}

// Room for the widest integer layout. Shorter initialisers leave the rest zero, so {255} means
// 255, 0, 0, 0, and FromSamples reads only the entries its family uses.
typedef std::array<unsigned int, 4> Samples;

// Samples that the integer layouts must store, per family and setter, for
// 8 and 16 bits: grey; grey, alpha; red, green, blue; red, green, blue,
// alpha. Linear layouts truncate float arguments, encoded ones round.
struct StoredRow
{
    // Family, encoding and setter together form the key ExpectedFor searches for; the two sample
    // sets are the answers for the two bit depths.
    Family family;
    bool encoded;
    Op op;
    Samples s8;
    Samples s16;
};

const StoredRow kStored[] = {
    {Family::Gray, false, kBit, {255}, {65535}},
    {Family::Gray, false, kGrayF, {127}, {32767}},
    {Family::Gray, false, kGrayI, {128}, {32768}},
    {Family::Gray, false, kGrayAF, {127}, {32767}},
    {Family::Gray, false, kGrayAI, {128}, {32768}},
    {Family::Gray, false, kRGBF, {150}, {38763}},
    {Family::Gray, false, kRGBI, {151}, {38764}},
    {Family::Gray, false, kRGBAF, {150}, {38763}},
    {Family::Gray, false, kRGBAI, {151}, {38764}},
    {Family::Gray, false, kRGBFT, {150}, {38763}},

    {Family::GrayA, false, kBit, {255, 255}, {65535, 65535}},
    {Family::GrayA, false, kGrayF, {127, 255}, {32767, 65535}},
    {Family::GrayA, false, kGrayI, {128, 255}, {32768, 65535}},
    {Family::GrayA, false, kGrayAF, {127, 191}, {32767, 49151}},
    {Family::GrayA, false, kGrayAI, {128, 64}, {32768, 16384}},
    {Family::GrayA, false, kRGBF, {150, 255}, {38763, 65535}},
    {Family::GrayA, false, kRGBI, {151, 255}, {38764, 65535}},
    {Family::GrayA, false, kRGBAF, {150, 191}, {38763, 49151}},
    {Family::GrayA, false, kRGBAI, {151, 64}, {38764, 16384}},
    {Family::GrayA, false, kRGBFT, {150, 191}, {38763, 49151}},

    {Family::RGB, false, kBit, {255, 255, 255}, {65535, 65535, 65535}},
    {Family::RGB, false, kGrayF, {127, 127, 127}, {32767, 32767, 32767}},
    {Family::RGB, false, kGrayI, {128, 128, 128}, {32768, 32768, 32768}},
    {Family::RGB, false, kGrayAF, {127, 127, 127}, {32767, 32767, 32767}},
    {Family::RGB, false, kGrayAI, {128, 128, 128}, {32768, 32768, 32768}},
    {Family::RGB, false, kRGBF, {255, 127, 0}, {65535, 32767, 0}},
    {Family::RGB, false, kRGBI, {255, 128, 0}, {65535, 32768, 0}},
    {Family::RGB, false, kRGBAF, {255, 127, 0}, {65535, 32767, 0}},
    {Family::RGB, false, kRGBAI, {255, 128, 0}, {65535, 32768, 0}},
    {Family::RGB, false, kRGBFT, {255, 127, 0}, {65535, 32767, 0}},

    {Family::RGBA, false, kBit, {255, 255, 255, 255}, {65535, 65535, 65535, 65535}},
    {Family::RGBA, false, kGrayF, {127, 127, 127, 255}, {32767, 32767, 32767, 65535}},
    {Family::RGBA, false, kGrayI, {128, 128, 128, 255}, {32768, 32768, 32768, 65535}},
    {Family::RGBA, false, kGrayAF, {127, 127, 127, 191}, {32767, 32767, 32767, 49151}},
    {Family::RGBA, false, kGrayAI, {128, 128, 128, 64}, {32768, 32768, 32768, 16384}},
    {Family::RGBA, false, kRGBF, {255, 127, 0, 255}, {65535, 32767, 0, 65535}},
    {Family::RGBA, false, kRGBI, {255, 128, 0, 255}, {65535, 32768, 0, 65535}},
    {Family::RGBA, false, kRGBAF, {255, 127, 0, 191}, {65535, 32767, 0, 49151}},
    {Family::RGBA, false, kRGBAI, {255, 128, 0, 64}, {65535, 32768, 0, 16384}},
    {Family::RGBA, false, kRGBFT, {255, 127, 0, 191}, {65535, 32767, 0, 49151}},

    {Family::RGB, true, kBit, {255, 255, 255}, {65535, 65535, 65535}},
    {Family::RGB, true, kGrayF, {128, 128, 128}, {32768, 32768, 32768}},
    {Family::RGB, true, kGrayI, {128, 128, 128}, {32768, 32768, 32768}},
    {Family::RGB, true, kGrayAF, {128, 128, 128}, {32768, 32768, 32768}},
    {Family::RGB, true, kGrayAI, {128, 128, 128}, {32768, 32768, 32768}},
    {Family::RGB, true, kRGBF, {255, 128, 0}, {65535, 32768, 0}},
    {Family::RGB, true, kRGBI, {255, 128, 0}, {65535, 32768, 0}},
    {Family::RGB, true, kRGBAF, {255, 128, 0}, {65535, 32768, 0}},
    {Family::RGB, true, kRGBAI, {255, 128, 0}, {65535, 32768, 0}},
    {Family::RGB, true, kRGBFT, {255, 128, 0}, {65535, 32768, 0}},

    {Family::RGBA, true, kBit, {255, 255, 255, 255}, {65535, 65535, 65535, 65535}},
    {Family::RGBA, true, kGrayF, {128, 128, 128, 255}, {32768, 32768, 32768, 65535}},
    {Family::RGBA, true, kGrayI, {128, 128, 128, 255}, {32768, 32768, 32768, 65535}},
    {Family::RGBA, true, kGrayAF, {128, 128, 128, 191}, {32768, 32768, 32768, 49151}},
    {Family::RGBA, true, kGrayAI, {128, 128, 128, 64}, {32768, 32768, 32768, 16384}},
    {Family::RGBA, true, kRGBF, {255, 128, 0, 255}, {65535, 32768, 0, 65535}},
    {Family::RGBA, true, kRGBI, {255, 128, 0, 255}, {65535, 32768, 0, 65535}},
    {Family::RGBA, true, kRGBAF, {255, 128, 0, 191}, {65535, 32768, 0, 49151}},
    {Family::RGBA, true, kRGBAI, {255, 128, 0, 64}, {65535, 32768, 0, 16384}},
    {Family::RGBA, true, kRGBFT, {255, 128, 0, 191}, {65535, 32768, 0, 49151}},

    {Family::Gray, true, kBit, {255}, {65535}},
    {Family::Gray, true, kGrayF, {128}, {32768}},
    {Family::Gray, true, kGrayI, {128}, {32768}},
    {Family::Gray, true, kGrayAF, {128}, {32768}},
    {Family::Gray, true, kGrayAI, {128}, {32768}},
    {Family::Gray, true, kRGBF, {151}, {38764}},
    {Family::Gray, true, kRGBI, {151}, {38764}},
    {Family::Gray, true, kRGBAF, {151}, {38764}},
    {Family::Gray, true, kRGBAI, {151}, {38764}},
    {Family::Gray, true, kRGBFT, {151}, {38764}},

    {Family::GrayA, true, kBit, {255, 255}, {65535, 65535}},
    {Family::GrayA, true, kGrayF, {128, 255}, {32768, 65535}},
    {Family::GrayA, true, kGrayI, {128, 255}, {32768, 65535}},
    {Family::GrayA, true, kGrayAF, {128, 191}, {32768, 49151}},
    {Family::GrayA, true, kGrayAI, {128, 64}, {32768, 16384}},
    {Family::GrayA, true, kRGBF, {151, 255}, {38764, 65535}},
    {Family::GrayA, true, kRGBI, {151, 255}, {38764, 65535}},
    {Family::GrayA, true, kRGBAF, {151, 191}, {38764, 49151}},
    {Family::GrayA, true, kRGBAI, {151, 64}, {38764, 16384}},
    {Family::GrayA, true, kRGBFT, {151, 191}, {38764, 49151}},
};

// The float layout stores red, green, blue, filter, transmit; integer
// arguments are scaled by the single-precision 1/255.
const float kR255 = float(1.0 / 255.0);
// One row per setter, in the order of Op. Alpha is kept as its complement: 0.75 becomes transmit
// 0.25, and the integer 64 becomes 1 - 64/255, about 0.749. Setters without alpha leave transmit
// at 0, and only SetRGBFTValue stores a filter.
const std::array<float, 5> kFloatStored[kOpCount] = {
    {1.0f, 1.0f, 1.0f, 0.0f, 0.0f},
    {0.5f, 0.5f, 0.5f, 0.0f, 0.0f},
    {128 * kR255, 128 * kR255, 128 * kR255, 0.0f, 0.0f},
    {0.5f, 0.5f, 0.5f, 0.0f, 0.25f},
    {128 * kR255, 128 * kR255, 128 * kR255, 0.0f, 1.0f - 64 * kR255},
    {1.0f, 0.5f, 0.0f, 0.0f, 0.0f},
    {1.0f, 128 * kR255, 0.0f, 0.0f, 0.0f},
    {1.0f, 0.5f, 0.0f, 0.0f, 0.25f},
    {1.0f, 128 * kR255, 0.0f, 0.0f, 1.0f - 64 * kR255},
    {1.0f, 0.5f, 0.0f, 0.3f, 0.25f},
};

// The palette layout with this RGBA map stores the nearest entry's index.
const std::vector<Image::RGBAMapEntry> kPaletteMap = {
    {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f},  {0.5f, 0.5f, 0.5f, 1.0f},
    {1.0f, 0.5f, 0.0f, 1.0f}, {1.0f, 0.5f, 0.0f, 0.75f}, {0.5f, 0.5f, 0.5f, 0.75f},
};
// Indices into kPaletteMap, in the order of Op. Alpha takes part in the match: grey 0.5 finds
// entry 2, but with alpha 0.75 it finds entry 5. The integer alpha of 64/255, about 0.25, has no
// close entry, and 0.75 is still nearer to it than 1.
const unsigned int kPaletteStored[kOpCount] = {1, 2, 2, 5, 5, 3, 3, 4, 4, 4};

// The bit map stores whether the colour is non-zero ((1, 0.5, 0) is not).
const bool kBitStored[kOpCount] = {true, true, true, true, true, false, false, false, false, false};

// What every getter must answer for a pixel: red, green, blue, filter,
// transmit, alpha, grey and bit, each read through its own getter.
struct Expected
{
    // The tests compare these floats exactly, so they must be computed with the same precision and
    // the same order of operations as the getters use.
    float r, g, b, f, t, alpha, grey;
    bool bit;
};

// The sum is formed in double, in this order, and rounded to float once at the end. Working in
// float or regrouping the terms could change the last bit and break the exact comparison.
float Grey(float r, float g, float b)
{
    return float((double(r) * 0.297 + double(g) * 0.589) + double(b) * 0.114);
}

Expected FromColour(float r, float g, float b, float alpha, float f, float t, bool bitFromColour)
{
    Expected e = {r, g, b, f, t, alpha, Grey(r, g, b), false};
    // The product is zero as soon as one component is zero, so (1, 0.5, 0) reads as bit false
    // although two of its components are not zero.
    const float p = r * g * b;
    e.bit = bitFromColour && p != 0.0f;
    return e;
}

// Reads of the stored samples of an integer layout: colour samples decode
// as s x (1/max) (linear) or s / max (the neutral curve's table); alpha as
// a x (1/max) everywhere.
Expected FromSamples(const Layout& l, const Samples& s)
{
    // The reciprocal is rounded to float before it is used, so v x recip can differ in the last
    // bit from v / max. That is why linear and encoded samples are decoded by two separate
    // expressions.
    const float recip = float(1.0 / double(l.max));
    auto colour = [&](unsigned int v) { return l.encoded ? float(v) / float(l.max) : float(v) * recip; };
    switch (l.family)
    {
    case Family::Gray:
    {
        const float v = colour(s[0]);
        // Grey is the decoded sample itself, not a weighted sum of three equal values, which could
        // round differently. The bit depends on the stored integer being non-zero.
        return {v, v, v, 0.0f, 0.0f, 1.0f, v, s[0] != 0};
    }
    case Family::GrayA:
    {
        // Alpha goes through the reciprocal even in encoded layouts. A stored 191 reads as about
        // 0.749, and transmit is the remainder, about 0.251.
        const float v = colour(s[0]), a = float(s[1]) * recip;
        return {v, v, v, 0.0f, 1.0f - a, a, v, s[0] != 0};
    }
    case Family::RGB:
        return FromColour(colour(s[0]), colour(s[1]), colour(s[2]), 1.0f, 0.0f, 0.0f, true);
    case Family::RGBA:
    {
        const float a = float(s[3]) * recip;
        return FromColour(colour(s[0]), colour(s[1]), colour(s[2]), a, 0.0f, 1.0f - a, true);
    }
    default:
        return {};
    }
}

// Works out what the getters must return after the given setter. The float, palette and bit map
// layouts have tables of their own, indexed by setter; the integer layouts are looked up in
// kStored and decoded by FromSamples.
Expected ExpectedFor(const Layout& l, int op)
{
    switch (l.family)
    {
    case Family::Float:
    {
        const std::array<float, 5>& p = kFloatStored[op];
        // This layout stores transmit, so alpha is derived from it: a transmit of 0.25 reads as
        // alpha 0.75.
        return FromColour(p[0], p[1], p[2], 1.0f - p[4], p[3], p[4], true);
    }
    case Family::Palette:
    {
        // Two lookups: the setter gives the index that must be stored, and the index gives the map
        // entry the getters must return.
        const Image::RGBAMapEntry& m = kPaletteMap[kPaletteStored[op]];
        Expected e = FromColour(m.red, m.green, m.blue, m.alpha, 0.0f, 1.0f - m.alpha, true);
        // For a palette the bit also requires full opacity. Entry 5, grey 0.5 with alpha 0.75,
        // reads as false, while entry 2, the same grey with alpha 1, reads as true.
        e.bit = e.bit && m.alpha == 1.0f;
        return e;
    }
    case Family::Bit:
    {
        // A single bit can only come back as black or white, so a grey of 0.5 reads as 1 here.
        const float v = kBitStored[op] ? 1.0f : 0.0f;
        return {v, v, v, 0.0f, 0.0f, 1.0f, v, kBitStored[op]};
    }
    default:
        for (const StoredRow& row : kStored)
            if (row.family == l.family && row.encoded == l.encoded && row.op == op)
                return FromSamples(l, l.max == 255 ? row.s8 : row.s16);
        // Reports a gap in kStored without stopping the test. The zeroed result, with alpha 0, is
        // returned only so that the caller can go on.
        ADD_FAILURE() << "no stored samples for this layout and setter";
        return {};
    }
}

// Takes ownership of the image that Create returns. The palette layout gets the RGBA map that
// kPaletteStored refers to; the other layouts need no map.
std::unique_ptr<Image> Make(const Layout& l, unsigned int w, unsigned int h)
{
    if (l.family == Family::Palette)
        return std::unique_ptr<Image>(Image::Create(w, h, l.type, kPaletteMap));
    return std::unique_ptr<Image>(Image::Create(w, h, l.type));
}

// Reads one pixel through each getter and compares exactly. Different getters return the same
// components, so a mistake in one of them shows up even when the others agree.
void ExpectPixel(const Image& im, unsigned int x, unsigned int y, const Expected& e, const std::string& what)
{
    // Adds the label and the position to each failure below, which would otherwise name only this
    // function.
    SCOPED_TRACE(what + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
    float r, g, b, f, t, a, gr;
    im.GetRGBFTValue(x, y, r, g, b, f, t);
    EXPECT_EQ(r, e.r);
    EXPECT_EQ(g, e.g);
    EXPECT_EQ(b, e.b);
    EXPECT_EQ(f, e.f);
    EXPECT_EQ(t, e.t);
    // The variables are reused, so each group of checks has to follow its own getter call
    // directly.
    im.GetRGBAValue(x, y, r, g, b, a);
    EXPECT_EQ(r, e.r);
    EXPECT_EQ(g, e.g);
    EXPECT_EQ(b, e.b);
    EXPECT_EQ(a, e.alpha);
    im.GetRGBValue(x, y, r, g, b);
    EXPECT_EQ(r, e.r);
    EXPECT_EQ(g, e.g);
    EXPECT_EQ(b, e.b);
    EXPECT_EQ(im.GetGrayValue(x, y), e.grey);
    im.GetGrayAValue(x, y, gr, a);
    EXPECT_EQ(gr, e.grey);
    EXPECT_EQ(a, e.alpha);
    EXPECT_EQ(im.GetBitValue(x, y), e.bit);
}

// Each test below runs once per row of kLayouts, with the row available through GetParam(): 4
// tests and 19 layouts make 76 runs.
class LayoutHarness : public ::testing::TestWithParam<Layout>
{
};

TEST_P(LayoutHarness, NewImageIsOpaqueBlack)
{
    const Layout& l = GetParam();
    std::unique_ptr<Image> im = Make(l, 3, 2);
    EXPECT_EQ(im->GetImageDataType(), l.type);
    EXPECT_EQ(im->GetMaxIntValue(), l.max);
    EXPECT_FALSE(im->IsPremultiplied());
    EXPECT_TRUE(im->IsOpaque());
    // Colour, filter, transmit and grey are 0, alpha is 1 and the bit is false. For the palette
    // this is entry 0 of kPaletteMap, the map's only black, so the map has to keep such an entry.
    const Expected black = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, false};
    for (unsigned int y = 0; y < 2; ++y)
        for (unsigned int x = 0; x < 3; ++x)
            ExpectPixel(*im, x, y, black, "new image");
}

TEST_P(LayoutHarness, EverySetterThroughEveryGetter)
{
    const Layout& l = GetParam();
    const Expected black = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, false};
    for (int op = 0; op < kOpCount; ++op)
    {
        // Computed once per setter and used for both the single pixel and the fill.
        const Expected e = ExpectedFor(l, op);
        // A fresh image for each setter, so nothing left by the previous one can hide a sample
        // that was not written.
        std::unique_ptr<Image> im = Make(l, 3, 2);
        // The middle of the lower row has a neighbour on the left, on the right and above, so a
        // write that spills over in either direction is caught.
        ApplySet(*im, Op(op), 1, 1, l.max);
        ExpectPixel(*im, 1, 1, e, kOpNames[op]);
        // Only that pixel changed.
        ExpectPixel(*im, 0, 1, black, std::string(kOpNames[op]) + " neighbour");
        ExpectPixel(*im, 2, 1, black, std::string(kOpNames[op]) + " neighbour");
        ExpectPixel(*im, 1, 0, black, std::string(kOpNames[op]) + " neighbour");

        // The matching fill leaves every pixel as the setter left one.
        std::unique_ptr<Image> filled = Make(l, 3, 2);
        // The fill runs on an image of its own; on the first one, pixel (1, 1) would already be
        // right without it.
        ApplyFill(*filled, Op(op), l.max);
        for (unsigned int y = 0; y < 2; ++y)
            for (unsigned int x = 0; x < 3; ++x)
                ExpectPixel(*filled, x, y, e, std::string("fill of ") + kOpNames[op]);
    }
}

TEST_P(LayoutHarness, ColourFormOfRGBFTSetterEqualsFiveFloatForm)
{
    const Layout& l = GetParam();
    std::unique_ptr<Image> im = Make(l, 2, 1);
    // The components are given in the order red, green, blue, filter, transmit, with the values
    // ApplySet uses for kRGBFT, so the expected pixel of that setter applies here too.
    im->SetRGBFTValue(0, 0, GenericColour<float>(1.0f, 0.5f, 0.0f, 0.3f, 0.25f));
    ExpectPixel(*im, 0, 0, ExpectedFor(l, kRGBFT), "SetRGBFTValue(colour)");
}

TEST_P(LayoutHarness, ClassificationMatchesLayout)
{
    const Layout& l = GetParam();
    std::unique_ptr<Image> im = Make(l, 1, 1);
    // The bit map counts as grey. The palette counts as colour, although two of its entries here
    // are plain mid-greys.
    const bool grey = l.family == Family::Gray || l.family == Family::GrayA || l.family == Family::Bit;
    // The float layout is left out because it has no alpha channel: it expresses transparency
    // through filter and transmit, and so still counts for HasTransparency below.
    const bool alpha = l.family == Family::GrayA || l.family == Family::RGBA || l.family == Family::Palette;
    EXPECT_EQ(im->IsGrayscale(), grey);
    EXPECT_EQ(im->IsColour(), !grey);
    EXPECT_EQ(im->IsFloat(), l.family == Family::Float);
    EXPECT_EQ(im->IsInt(), l.family != Family::Float);
    EXPECT_EQ(im->IsIndexed(), l.family == Family::Palette);
    EXPECT_EQ(im->IsGammaEncoded(), l.encoded);
    EXPECT_EQ(im->HasAlphaChannel(), alpha); // the palette by its RGBA map
    EXPECT_EQ(im->HasFilterTransmit(), l.family == Family::Float);
    EXPECT_EQ(im->HasTransparency(), alpha || l.family == Family::Float);
    qel_base::GammaCurvePtr curve = qel_base::SRGBGammaCurve::Get();
    // Only gamma encoded layouts may accept the request to decode later; linear, float, palette
    // and bit map images must refuse it.
    EXPECT_EQ(im->TryDeferDecoding(curve, l.max), l.encoded);
}

// GoogleTest requires unique names made of letters, digits and underscores. The numeric image type
// meets that, and it is the same number PrintTo shows.
std::string LayoutName(const ::testing::TestParamInfo<Layout>& info)
{
    return "Type" + std::to_string(int(info.param.type));
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, LayoutHarness, ::testing::ValuesIn(kLayouts), LayoutName);

} // namespace
