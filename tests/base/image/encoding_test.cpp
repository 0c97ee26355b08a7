/*
 * Checks the conversion between linear float channels and integer or float samples, together with
 * the dither strategies and the overexposure handling that take part in it. An in-memory raster
 * with selectable capabilities serves as the image, while a recording dither handler feeds in
 * chosen offsets and collects the quantisation errors that come back. The scalar encode and decode
 * functions are pinned down with edge values, and the table-driven encoder and row getters are
 * then compared with their plain counterparts bit for bit. Other tests follow alpha folding,
 * premultiplication and clamping through the per-pixel getters and setters. Each test builds its
 * own images and handlers.
 */
#include "base/image/encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/image/gamma.h"
#include "base/image/image.h"

using namespace qel_base;

namespace
{

// A NaN compares unequal even to itself, so results that may be NaN have to be compared through
// SameBits and not with EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A float RGBA raster whose capabilities the test chooses; it records
// whether the last store came through an integer or a float setter.
class TestImage : public Image
{
public:
    // Holds the float value that the getters read and, apart from it, the arguments of the last
    // integer store. A float store clears viaInt but leaves ir to ia as they were, so those four
    // mean something only while viaInt is true.
    struct Pixel
    {
        float r = 0, g = 0, b = 0, a = 1;
        bool viaInt = false;
        unsigned int ir = 0, ig = 0, ib = 0, ia = 0;
    };

    // The base class gets a fixed pixel type; what the code under test sees comes from the
    // overrides below. The integer setters divide by maxValue, so it must not be 0 when they are
    // used. In indexed(indexed) the outer name is the member and the inner one the parameter.
    TestImage(unsigned int w, unsigned int h, bool alpha, unsigned int maxValue = 255, bool indexed = false)
        : Image(w, h, RGBALinear8), hasAlpha(alpha), maxInt(maxValue), indexed(indexed), pixels(size_t(w) * h)
    {
    }

    // Row-major index without a bounds check. The cast to size_t comes before the multiplication,
    // so the product is not formed in unsigned int.
    Pixel& At(unsigned int x, unsigned int y) { return pixels[size_t(y) * width + x]; }
    const Pixel& At(unsigned int x, unsigned int y) const { return pixels[size_t(y) * width + x]; }

    // Writes the floats directly and leaves viaInt alone, which makes it the way to prepare source
    // pixels. Without an alpha channel the given alpha is dropped and 1 is stored, so the getters
    // report such an image as opaque whatever a test passes in.
    void Put(unsigned int x, unsigned int y, float r, float g, float b, float a)
    {
        Pixel& p = At(x, y);
        p.r = r;
        p.g = g;
        p.b = b;
        p.a = hasAlpha ? a : 1.0f;
    }

    // Only opacity, the alpha channel, indexing and the integer maximum follow the constructor;
    // the other answers are fixed and describe a linear, non-float colour raster.
    bool IsOpaque() const override { return !hasAlpha; }
    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return indexed; }
    bool IsGammaEncoded() const override { return false; }
    bool HasAlphaChannel() const override { return hasAlpha; }
    bool HasFilterTransmit() const override { return false; }
    unsigned int GetMaxIntValue() const override { return maxInt; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override { return At(x, y).r != 0.0f; }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        const Pixel& p = At(x, y);
        return GreyscaleOf(p.r, p.g, p.b);
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        gray = GetGrayValue(x, y);
        alpha = At(x, y).a;
    }
    void GetRGBValue(unsigned int x, unsigned int y, float& r, float& g, float& b) const override
    {
        const Pixel& p = At(x, y);
        r = p.r;
        g = p.g;
        b = p.b;
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& r, float& g, float& b, float& a) const override
    {
        GetRGBValue(x, y, r, g, b);
        a = At(x, y).a;
    }
    // Alpha is expressed purely as transmit: alpha 0.25 reads as filter 0 and transmit 0.75. The
    // matching setter ignores filter and turns transmit back into alpha.
    void GetRGBFTValue(unsigned int x, unsigned int y, float& r, float& g, float& b, float& f,
                       float& t) const override
    {
        GetRGBValue(x, y, r, g, b);
        f = 0.0f;
        t = 1.0f - At(x, y).a;
    }

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override
    {
        SetGrayValue(x, y, bit ? 1.0f : 0.0f);
    }
    // The grey, bit and RGB setters all end in one of the two SetRGBAValue overloads, which alone
    // decide viaInt. The argument types pick the overload, so the float forms must pass 1.0f for
    // full alpha and the integer forms maxInt; a mixture would blur which path was taken.
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        SetRGBAValue(x, y, gray, gray, gray, 1.0f);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        SetRGBAValue(x, y, gray, gray, gray, maxInt);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        SetRGBAValue(x, y, gray, gray, gray, alpha);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        SetRGBAValue(x, y, gray, gray, gray, alpha);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float r, float g, float b) override
    {
        SetRGBAValue(x, y, r, g, b, 1.0f);
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int r, unsigned int g, unsigned int b) override
    {
        SetRGBAValue(x, y, r, g, b, maxInt);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float r, float g, float b, float a) override
    {
        Put(x, y, r, g, b, a);
        At(x, y).viaInt = false;
    }
    // Keeps the raw integers for exact checks and also stores them scaled to floats, so the
    // getters work after either kind of store. With maxInt 255, a red of 51 is stored as 0.2 and
    // ir as 51.
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int r, unsigned int g, unsigned int b,
                      unsigned int a) override
    {
        const float m = float(maxInt);
        Put(x, y, float(r) / m, float(g) / m, float(b) / m, float(a) / m);
        Pixel& p = At(x, y);
        p.viaInt = true;
        p.ir = r;
        p.ig = g;
        p.ib = b;
        p.ia = a;
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, float r, float g, float b, float, float t) override
    {
        SetRGBAValue(x, y, r, g, b, 1.0f - t);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& c) override
    {
        SetRGBFTValue(x, y, c.red(), c.green(), c.blue(), c.filter(), c.transmit());
    }

    // The fills do nothing, so a test has to set its pixels one by one; a new image starts as
    // opaque black from the defaults in Pixel.
    void FillBitValue(bool) override {}
    void FillGrayValue(float) override {}
    void FillGrayValue(unsigned int) override {}
    void FillGrayAValue(float, float) override {}
    void FillGrayAValue(unsigned int, unsigned int) override {}
    void FillRGBValue(float, float, float) override {}
    void FillRGBValue(unsigned int, unsigned int, unsigned int) override {}
    void FillRGBAValue(float, float, float, float) override {}
    void FillRGBAValue(unsigned int, unsigned int, unsigned int, unsigned int) override {}
    void FillRGBFTValue(float, float, float, float, float) override {}

private:
    bool hasAlpha;
    unsigned int maxInt;
    bool indexed;
    std::vector<Pixel> pixels;
};

// Hands out fixed offsets and records the errors it is given.
class RecordingDither : public DitherHandler
{
public:
    // Both offsets are handed out unchanged for every pixel, and tests may change them between
    // calls. The errors are kept in call order without coordinates, so entry i belongs to the i-th
    // setError call.
    OffsetInfo linear, quantised;
    std::vector<OffsetInfo> errors;

    void getOffset(unsigned int, unsigned int, OffsetInfo& lin, OffsetInfo& q) override
    {
        lin = linear;
        q = quantised;
    }
    void setError(unsigned int, unsigned int, const OffsetInfo& e) override { errors.push_back(e); }
};

} // namespace

//******************************************************************************
// IntEncode and IntDecode

TEST(ChannelEncoding, IntEncodeEdgeValues)
{
    // One case: the inputs curve, value, max and quantised offset q, then the expected code and
    // the expected error in linear values.
    struct Row
    {
        const char* name;
        GammaCurvePtr curve;
        float value;
        unsigned int max;
        float q;
        unsigned int code;
        float error;
    };
    const GammaCurvePtr none;
    const GammaCurvePtr neutral = NeutralGammaCurve::Get();
    // The code is floor(encoded * max + 0.5 + q), clamped to 0..max. For 0.5 and 255 that is
    // floor(127.5 + 0.5) = 128, and with q = -0.5 it is floor(127.5) = 127. The value is clamped
    // before the error is taken, so 1.2 gives error 0 and not 0.2. A NaN offset gives code 0,
    // which leaves the whole 0.5 as the error.
    const Row rows[] = {
        {"half", neutral, 0.5f, 255, 0.0f, 128, 0.5f - 128.0f / 255.0f},
        {"half, no curve", none, 0.5f, 255, 0.0f, 128, 0.5f - 128.0f / 255.0f},
        {"overbright clamps before the error", none, 1.2f, 255, 0.0f, 255, 0.0f},
        {"negative", none, -0.1f, 255, 0.0f, 0, 0.0f},
        {"quantised offset -1/2", none, 0.5f, 255, -0.5f, 127, 0.5f - 127.0f / 255.0f},
        {"quantised offset pushes past the top", none, 1.0f, 255, 0.75f, 255, 0.0f},
        {"zero", none, 0.0f, 255, 0.0f, 0, 0.0f},
        {"one, 16 bits", none, 1.0f, 65535, 0.0f, 65535, 0.0f},
        {"not a number", none, kNaN, 255, 0.0f, 0, 0.0f},
        {"infinity", none, kInf, 255, 0.0f, 255, 0.0f},
        {"minus infinity", none, -kInf, 255, 0.0f, 0, 0.0f},
        {"offset not a number", none, 0.5f, 255, kNaN, 0, 0.5f},
        {"widest range", none, 1.0f, 0xFFFFFFFFu, 0.0f, 0xFFFFFFFFu, 0.0f},
        {"empty range", none, 0.7f, 0, 0.0f, 0, 0.7f},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        // Starts at a value that no row expects, so an IntEncode that failed to write the error
        // would be noticed.
        float error = -99.0f;
        EXPECT_EQ(IntEncode(r.curve, r.value, r.max, r.q, error), r.code);
        EXPECT_FLOAT_EQ(error, r.error);
    }

    // Through a curve: the code quantises the encoded value; the error is
    // measured in linear values.
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    float error = 0.0f;
    // sRGB encodes 0.5 as about 0.7354; times 255 and plus 0.5 this is about 188.03, hence code
    // 188.
    const unsigned int code = IntEncode(srgb, 0.5f, 255, 0.0f, error);
    EXPECT_EQ(code, unsigned(std::floor(srgb->Encode(0.5f) * 255.0f + 0.5f)));
    EXPECT_EQ(code, 188u);
    // The code goes back through Decode before the subtraction. Taking the difference of the
    // encoded values instead would hand the dithering an error on the wrong scale.
    EXPECT_FLOAT_EQ(error, 0.5f - srgb->Decode(188.0f / 255.0f));
}

TEST(ChannelEncoding, IntDecodeEdgeValues)
{
    const GammaCurvePtr none;
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    const GammaCurvePtr p = PowerLawGammaCurve::GetByDecodingGamma(1.8f);
    // Exact equality is intended: the decoder has to give the very float that dividing by the
    // maximum and applying the curve gives, for 8 bits, 16 bits and the odd range 1023 alike.
    EXPECT_EQ(IntDecode(none, 128, 255), 128.0f / 255.0f);
    EXPECT_EQ(IntDecode(NeutralGammaCurve::Get(), 0, 65535), 0.0f);
    EXPECT_EQ(IntDecode(srgb, 255, 255), 1.0f);
    EXPECT_EQ(IntDecode(srgb, 100, 255), srgb->Decode(100.0f / 255.0f));
    EXPECT_EQ(IntDecode(srgb, 40000, 65535), srgb->Decode(40000.0f / 65535.0f));
    EXPECT_EQ(IntDecode(p, 700, 1023), p->Decode(700.0f / 1023.0f));
    // Samples above the range count as the maximum; an empty range gives 0.
    EXPECT_EQ(IntDecode(srgb, 300, 255), 1.0f);
    EXPECT_EQ(IntDecode(none, 70000, 65535), 1.0f);
    EXPECT_EQ(IntDecode(p, 5000, 1023), 1.0f);
    EXPECT_EQ(IntDecode(none, 5, 0), 0.0f);

    // Encoding then decoding every 8-bit code gives the code back.
    for (unsigned int i = 0; i <= 255; ++i)
    {
        float error;
        // With offset 0 the encoder rounds to the nearest code, so the float rounding of Decode
        // followed by Encode must stay below half a code for i to return.
        EXPECT_EQ(IntEncode(srgb, IntDecode(srgb, i, 255), 255, 0.0f, error), i);
    }
}

//******************************************************************************
// ChannelEncoder: the table-driven IntEncode of the writers

namespace
{

// Bit-for-bit equality of floats (NaN and signed zeros included).
::testing::AssertionResult SameBits(float a, float b)
{
    // The operator == would call two NaNs different and would miss a difference between 0.0 and
    // -0.0, so the bit patterns are compared instead.
    if (std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " differs from " << b;
}

// The float k ordered steps (ulps) away from v, across zero; k keeps the
// result within the finite floats and infinities.
float StepsAway(float v, std::int64_t k)
{
    // Positive floats already sort like their bit patterns read as integers. Negative ones sort
    // backwards, so flipping their lower 31 bits puts them in order below zero: -0.0 gets key -1
    // and 0.0 gets key 0. One step down from 0.0 is therefore -0.0. The same flip turns a negative
    // key back into a float.
    std::int32_t key = std::bit_cast<std::int32_t>(v);
    key = (key < 0) ? (key ^ 0x7FFFFFFF) : key;
    key = std::int32_t(key + k);
    return std::bit_cast<float>((key < 0) ? (key ^ 0x7FFFFFFF) : key);
}

// Pairs a curve with a label for SCOPED_TRACE; the pointer may be null, which means no curve.
struct NamedCurve
{
    const char* name;
    GammaCurvePtr curve;
};

// Gives one or more examples of each kind of curve, with the null pointer as its own case. Users
// of the list have to test the pointer before calling a method through it.
std::vector<NamedCurve> EveryCurveKind()
{
    return {
        {"none", GammaCurvePtr()},
        {"neutral", NeutralGammaCurve::Get()},
        {"sRGB", SRGBGammaCurve::Get()},
        {"power 2.2", PowerLawGammaCurve::GetByDecodingGamma(2.2f)},
        {"power 0.6", PowerLawGammaCurve::GetByDecodingGamma(0.6f)},
        {"BT.709", ITURBT709GammaCurve::Get()},
        {"BT.1361", Rec1361GammaCurve::Get()},
        {"scaled sRGB", ScaledGammaCurve::GetByEncoding(SRGBGammaCurve::Get(), 0.8f)},
        {"scaled linear", ScaledGammaCurve::GetByEncoding(GammaCurvePtr(), 1.25f)},
        {"sRGB working, power file",
         TranscodingGammaCurve::Get(SRGBGammaCurve::Get(), PowerLawGammaCurve::GetByDecodingGamma(1.8f))},
        {"power working, sRGB file",
         TranscodingGammaCurve::Get(PowerLawGammaCurve::GetByDecodingGamma(2.2f), SRGBGammaCurve::Get())},
    };
}

} // namespace

TEST(ChannelEncoding, EncoderTablesMatchIntEncodeBitForBit)
{
    // Besides zeros, infinities, NaNs of both signs and denormals, the list holds the direct
    // neighbours of 1 and 2, where a table index derived from the value could fall one entry too
    // far or too short.
    const float edges[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           0.5f,
                           std::nextafter(1.0f, 2.0f),
                           std::nextafter(1.0f, 0.0f),
                           2.0f,
                           std::nextafter(2.0f, 0.0f),
                           3.0f,
                           1e30f,
                           std::numeric_limits<float>::max(),
                           kInf,
                           -kInf,
                           kNaN,
                           -kNaN,
                           std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(),
                           1e-40f,
                           std::numeric_limits<float>::min(),
                           -std::numeric_limits<float>::min(),
                           0.0031308f,
                           0.04045f,
                           0.018f,
                           0.081f,
                           -0.0045f,
                           -0.02025f,
                           -2.0f};

    // Values spread evenly over the ordered floats from -4 to 4 (tiny and
    // denormal values included) and evenly over 0..1.2.
    std::vector<float> spread;
    // These are the same ordered keys that StepsAway uses, with the flip applied to the negative
    // end only. The span between them is about 2.16 billion, more than an int32 can hold, so it is
    // computed in 64 bits.
    const std::int32_t lowKey = std::bit_cast<std::int32_t>(-4.0f) ^ 0x7FFFFFFF;
    const std::int32_t highKey = std::bit_cast<std::int32_t>(4.0f);
    const std::int64_t span = std::int64_t(highKey) - lowKey;
    // Equal steps in key space give each power of two the same share of samples, so tiny values
    // are covered as densely as large ones. At i = 20000 the result is exactly 4.0.
    for (int i = 0; i <= 20000; ++i)
        spread.push_back(StepsAway(-4.0f, span * i / 20000));
    // Equal steps in value cover the range that ordinary pixels use, and go past 1 so that
    // clamping is met too.
    for (int i = 0; i <= 20000; ++i)
        spread.push_back(1.2f * float(i) / 20000.0f);

    for (const NamedCurve& c : EveryCurveKind())
    {
        // A null or neutral curve leaves the value unchanged, so the threshold search below skips
        // Decode; for the null curve there would be no object to call.
        const bool useCurve = c.curve && !c.curve->IsNeutral();
        for (unsigned int bits = 5; bits <= 16; ++bits)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits");
            const unsigned int max = (1u << bits) - 1u;
            // The third argument is the number of values expected. It is set very high so that the
            // encoder finds tables worthwhile at every depth; the assertion below guards against
            // comparing the plain formula with itself.
            const ChannelEncoder encoder(c.curve, max, std::uint64_t(1) << 32);
            ASSERT_TRUE(encoder.UsesTables());

            int mismatches = 0;
            // Encodes one value both ways and compares the code first, then the error by its bits.
            // Because the counter is raised inside the conditions, only the first five mismatches
            // print a message, while the final check still sees that there were more.
            auto check = [&](float v, float q)
            {
                // The two start values differ, so an encoder that leaves its error unset cannot
                // pass by accident.
                float plainError = -99.0f, fastError = 99.0f;
                const unsigned int plain = IntEncode(c.curve, v, max, q, plainError);
                const unsigned int fast = encoder.Encode(v, q, fastError);
                if (plain != fast && ++mismatches <= 5)
                    ADD_FAILURE() << "value " << v << " (q " << q << "): code " << fast << ", want " << plain;
                else if (!SameBits(fastError, plainError) && ++mismatches <= 5)
                    ADD_FAILURE() << "value " << v << ": error " << fastError << ", want " << plainError;
            };
            for (float v : edges)
                check(v, 0.0f);
            for (float v : spread)
                check(v, 0.0f);
            // Every step between codes: the values around the one that
            // decodes to the midpoint, where the true threshold lies.
            const int radius = bits <= 12 ? 12 : 3;
            // Code k begins where encoded * max + 0.5 reaches k, that is at (k - 0.5) / max. For k
            // = 128 and max = 255 this is 127.5 / 255 = 0.5. Float rounding may move the real step
            // by a few ulps, so the neighbours on both sides are tried as well. Above 12 bits the
            // radius is smaller to limit the work: 65535 steps with 7 values each are already
            // 458745 checks.
            for (unsigned int k = 1; k <= max; ++k)
            {
                const float mid = (float(k) - 0.5f) / float(max);
                const float v = useCurve ? c.curve->Decode(mid) : mid;
                for (int d = -radius; d <= radius; ++d)
                    check(StepsAway(v, d), 0.0f);
            }
            // Quantised offsets take the plain formula.
            for (float v : {0.0f, 0.3f, 0.5f, 1.0f, kNaN})
                for (float q : {-0.5f, 0.25f, kNaN})
                    check(v, q);
            // Checked once per curve and depth, after all values, so that one bad value does not
            // hide the others.
            EXPECT_EQ(mismatches, 0);
        }
    }
}

TEST(ChannelEncoding, EncoderWithoutTablesIsIntEncode)
{
    // Few values for the range, or a range the tables do not cover: the plain
    // formula, with the same results.
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    // Each encoder lacks tables for its own reason: 1000 values are few against 65536 codes, a
    // maximum of 0 leaves only one code, and the 32-bit range is too wide however many values are
    // expected.
    const ChannelEncoder small(srgb, 65535, 1000);
    const ChannelEncoder empty(srgb, 0, std::uint64_t(1) << 32);
    const ChannelEncoder wide(srgb, 0xFFFFFFFFu, std::uint64_t(1) << 40);
    EXPECT_FALSE(small.UsesTables());
    EXPECT_FALSE(empty.UsesTables());
    EXPECT_FALSE(wide.UsesTables());
    for (float v : {0.0f, 0.2f, 0.7f, 1.5f, -1.0f, kNaN})
        for (const ChannelEncoder* e : {&small, &empty, &wide})
        {
            float plainError = -99.0f, error = 99.0f;
            // The range comes from the encoder itself, so each of the three is compared with
            // IntEncode at its own maximum.
            EXPECT_EQ(e->Encode(v, 0.0f, error), IntEncode(srgb, v, e->GetMax(), 0.0f, plainError));
            EXPECT_TRUE(SameBits(error, plainError));
        }
}

TEST(ChannelEncoding, RowGettersMatchPixelGetters)
{
    // A small image of ordinary, edge and overbright values, with and without
    // alpha, straight and premultiplied; every layout, dither strategy and
    // form of alpha the writers ask for gives the codes of the per-pixel
    // getters, and the strategies see the same errors.
    constexpr unsigned int kW = 23, kH = 4;
    // The lists have 12 and 7 entries, which share no factor. Over the 92 pixels of the image each
    // red entry therefore meets each alpha entry, since 84 consecutive pixels are enough for that.
    const float values[] = {0.0f,  -0.0f, 0.25f, 0.5f,   1.0f,       1.7f,
                            -0.3f, kNaN,  kInf,  1e-40f, 0.0031308f, 0.9f};
    const float alphas[] = {1.0f, 0.0f, 0.5f, 0.25f, 1.0f, 0.75f, kNaN};
    const std::size_t nv = std::size(values), na = std::size(alphas);

    for (const NamedCurve& c : {NamedCurve{"sRGB", SRGBGammaCurve::Get()},
                                NamedCurve{"power 2.2", PowerLawGammaCurve::GetByDecodingGamma(2.2f)},
                                NamedCurve{"none", GammaCurvePtr()}})
        for (unsigned int max : {255u, 1023u, 65535u})
        {
            // Built from the same curve and maximum that the per-pixel getters receive below, so
            // any difference comes from the row path.
            const ChannelEncoder encoder(c.curve, max, std::uint64_t(1) << 32);
            ASSERT_TRUE(encoder.UsesTables());
            for (bool alpha : {false, true})
                for (bool premultiplied : {false, true})
                {
                    TestImage img(kW, kH, alpha);
                    img.SetPremultiplied(premultiplied);
                    for (unsigned int y = 0; y < kH; ++y)
                        for (unsigned int x = 0; x < kW; ++x)
                        {
                            // The factors 5 and 7 share no factor with 12, so green and blue also
                            // run through the whole value list, but in another order than red.
                            // Pixel 0 gets 0.0, -0.0 and 0.5 with alpha 1.
                            const std::size_t i = std::size_t(y) * kW + x;
                            img.Put(x, y, values[i % nv], values[(i * 5 + 1) % nv], values[(i * 7 + 3) % nv],
                                    alphas[i % na]);
                        }
                    // Layouts 0 to 3 are grey, grey with alpha, RGB and RGBA. Glare matters only
                    // to the two colour layouts and the file's premultiplication only to the two
                    // with alpha; the other layouts simply run again with the same result.
                    for (int layout = 0; layout < 4; ++layout)
                        for (int method = -1; method <= 6; ++method)
                            for (float glare : {0.0f, 0.6f})
                                for (bool filePremul : {false, true})
                                {
                                    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(max) +
                                                 (alpha ? " alpha" : "") + (premultiplied ? " premul" : "") +
                                                 " layout " + std::to_string(layout) + " method " +
                                                 std::to_string(method) + " glare " + std::to_string(glare) +
                                                 (filePremul ? " file premul" : ""));
                                    // Method -1: fixed linear offsets, errors recorded.
                                    RecordingDither recPixel, recRow;
                                    recPixel.linear = recRow.linear =
                                        DitherHandler::OffsetInfo(0.01f, -0.02f, 0.003f, -0.5f);
                                    // Diffusion strategies carry errors from pixel to pixel and
                                    // row to row, so the two paths need separate handlers. Sharing
                                    // one would feed the errors of the row getter into the pixel
                                    // getter. Both live across all rows so that errors carried
                                    // downward are compared too.
                                    DitherHandlerPtr ownPixel, ownRow;
                                    if (method >= 0)
                                    {
                                        ownPixel = GetDitherHandler(method, kW);
                                        ownRow = GetDitherHandler(method, kW);
                                    }
                                    // Without a strategy of its own, as for method -1, each path
                                    // uses its recorder; otherwise the recorders stay empty.
                                    DitherHandler& dhPixel = ownPixel ? *ownPixel : recPixel;
                                    DitherHandler& dhRow = ownRow ? *ownRow : recRow;

                                    // Gives 1, 2, 3 and 4 channels for layouts 0 to 3, which is
                                    // also the distance between pixels in both buffers.
                                    const unsigned int channels = (layout < 2 ? 1 : 3) + (layout % 2);
                                    std::vector<unsigned int> row(std::size_t(kW) * channels),
                                        pixel(row.size());
                                    for (unsigned int y = 0; y < kH; ++y)
                                    {
                                        switch (layout)
                                        {
                                        case 0:
                                            GetEncodedGrayRow(&img, y, encoder, dhRow, row.data());
                                            break;
                                        case 1:
                                            GetEncodedGrayARow(&img, y, encoder, dhRow, filePremul,
                                                               row.data());
                                            break;
                                        case 2:
                                            GetEncodedRGBRow(&img, y, encoder, dhRow, glare, row.data());
                                            break;
                                        default:
                                            GetEncodedRGBARow(&img, y, encoder, dhRow, glare, filePremul,
                                                              row.data());
                                        }
                                        // Pixels are visited from left to right, because a
                                        // diffusion strategy passes error on to the pixel after
                                        // the current one.
                                        for (unsigned int x = 0; x < kW; ++x)
                                        {
                                            unsigned int* p = &pixel[std::size_t(x) * channels];
                                            switch (layout)
                                            {
                                            case 0:
                                                p[0] = GetEncodedGrayValue(&img, x, y, c.curve, max, dhPixel);
                                                break;
                                            case 1:
                                                GetEncodedGrayAValue(&img, x, y, c.curve, max, p[0], p[1],
                                                                     dhPixel, filePremul);
                                                break;
                                            case 2:
                                                GetEncodedRGBValue(&img, x, y, c.curve, max, p[0], p[1], p[2],
                                                                   dhPixel, glare);
                                                break;
                                            default:
                                                GetEncodedRGBAValue(&img, x, y, c.curve, max, p[0], p[1],
                                                                    p[2], p[3], dhPixel, glare, filePremul);
                                            }
                                        }
                                        // Compared row by row, so that the first differing row is
                                        // named before carried errors spread the difference
                                        // further down.
                                        ASSERT_EQ(row, pixel) << "row " << y;
                                    }
                                    // The sizes must agree before the entries are paired by index.
                                    // For methods 0 to 6 both lists are empty, and the comparison
                                    // of the codes alone decides.
                                    ASSERT_EQ(recRow.errors.size(), recPixel.errors.size());
                                    for (std::size_t i = 0; i < recRow.errors.size(); ++i)
                                    {
                                        const DitherHandler::OffsetInfo& a = recRow.errors[i];
                                        const DitherHandler::OffsetInfo& b = recPixel.errors[i];
                                        // Compared by bits because the NaN inputs and the signed
                                        // zeros may reach the errors.
                                        ASSERT_TRUE(SameBits(a.red, b.red) && SameBits(a.green, b.green) &&
                                                    SameBits(a.blue, b.blue) && SameBits(a.alpha, b.alpha))
                                            << "error of pixel " << i;
                                    }
                                }
                }
        }
}

//******************************************************************************
// Dither strategies

TEST(Dithering, FactoryMapsMethods)
{
    EXPECT_TRUE(std::dynamic_pointer_cast<NoDither>(GetDitherHandler(0, 10)));
    EXPECT_TRUE(std::dynamic_pointer_cast<DiffusionDither1D>(GetDitherHandler(1, 10)));
    EXPECT_TRUE(std::dynamic_pointer_cast<DiffusionDither2D>(GetDitherHandler(2, 10)));
    EXPECT_TRUE(std::dynamic_pointer_cast<FloydSteinbergDither>(GetDitherHandler(3, 10)));
    // These three are the ordered strategies with squares of 2, 3 and 4 cells a side;
    // EachMethodOnAFlatField tells them apart by their output.
    for (int m : {4, 5, 6})
        EXPECT_TRUE(std::dynamic_pointer_cast<BayerDither>(GetDitherHandler(m, 10))) << m;
    EXPECT_TRUE(std::dynamic_pointer_cast<NoDither>(GetNoOpDitherHandler()));

    for (int bad : {-1, 7, 100})
    {
        // Written out instead of using EXPECT_THROW so that the message, the function name and the
        // absence of an error code can be checked. ADD_FAILURE is reached only when the call
        // returns normally.
        try
        {
            GetDitherHandler(bad, 10);
            ADD_FAILURE() << bad << " accepted";
        }
        catch (const Exception& e)
        {
            EXPECT_STREQ(e.what(), "Invalid dither method for output");
            EXPECT_STREQ(e.function_name(), "GetDitherHandler");
            EXPECT_FALSE(e.error_code_set());
        }
    }
}

TEST(Dithering, BayerMatricesAndOffsets)
{
    // Each square holds every step of its size once, with zero cells outside.
    const std::vector<float> steps[5] = {{},
                                         {},
                                         {-1.0f / 4, 0.0f, 1.0f / 4, 2.0f / 4},
                                         {-7.0f / 18, -5.0f / 18, -3.0f / 18, -1.0f / 18, 1.0f / 18,
                                          3.0f / 18, 5.0f / 18, 7.0f / 18, 9.0f / 18},
                                         {-7.0f / 16, -6.0f / 16, -5.0f / 16, -4.0f / 16, -3.0f / 16,
                                          -2.0f / 16, -1.0f / 16, 0.0f, 1.0f / 16, 2.0f / 16, 3.0f / 16,
                                          4.0f / 16, 5.0f / 16, 6.0f / 16, 7.0f / 16, 8.0f / 16}};
    for (int s = 2; s <= 4; ++s)
    {
        std::vector<float> cells;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                if (i < s && j < s)
                    cells.push_back(BayerMatrices[s][i][j]);
                else
                    EXPECT_EQ(BayerMatrices[s][i][j], 0.0f);
            }
        // Sorting removes the arrangement, so the test fixes which steps occur and how often but
        // not their places. In each size the largest step is one half: 2/4, 9/18 and 8/16.
        std::sort(cells.begin(), cells.end());
        EXPECT_EQ(cells, steps[s]) << "size " << s;
    }
    for (int s = 0; s <= 1; ++s)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(BayerMatrices[s][i][j], 0.0f);

    // The linear offsets start at 9 to show that the handler really overwrites them with zero.
    DitherHandler::OffsetInfo lin(9, 9, 9, 9), q;
    BayerDither b3(3);
    // Coordinates wrap at the size of the square: for size 3, 4 becomes 1 and 5 becomes 2. The
    // same offset goes to all four channels.
    b3.getOffset(4, 5, lin, q);
    EXPECT_EQ(q.red, 0.5f);
    EXPECT_EQ(q.green, 0.5f);
    EXPECT_EQ(q.blue, 0.5f);
    EXPECT_EQ(q.alpha, 0.5f);
    EXPECT_EQ(lin.red, 0.0f);
    EXPECT_EQ(lin.alpha, 0.0f);

    // A size above 4 behaves as 4, so 5 and 6 wrap to 1 and 2 and the result agrees with
    // GetDitherOffset, which uses the 4 by 4 square.
    BayerDither b9(9);
    b9.getOffset(5, 6, lin, q);
    EXPECT_EQ(q.red, 7.0f / 16.0f);
    EXPECT_EQ(GetDitherOffset(5, 6), 7.0f / 16.0f);
    EXPECT_EQ(GetDitherOffset(0, 0), -7.0f / 16.0f);
    // The largest unsigned value leaves remainder 3 when divided by 4, so the last cell is
    // expected; a signed conversion on the way could give a negative index.
    EXPECT_EQ(GetDitherOffset(0xFFFFFFFFu, 0xFFFFFFFFu), BayerMatrices[4][3][3]);

    BayerDither b0(0);
    b0.getOffset(123, 456, lin, q);
    EXPECT_EQ(q.red, 0.0f);
}

TEST(Dithering, DiffusionStrategiesCarryErrors)
{
    using OI = DitherHandler::OffsetInfo;
    OI lin, q;

    DiffusionDither1D d1;
    d1.getOffset(0, 0, lin, q);
    EXPECT_EQ(lin.red, 0.0f);
    // The column plays no part here: the strategy holds a single pending error, so what pixel 7
    // leaves behind goes to whichever pixel asks next.
    d1.setError(7, 0, OI(0.1f, 0.2f, 0.3f, 0.4f));
    d1.getOffset(0, 1, lin, q); // carried on to the next row
    EXPECT_EQ(lin.red, 0.1f);
    EXPECT_EQ(lin.alpha, 0.4f);
    EXPECT_EQ(q.red, 0.0f);
    d1.getOffset(1, 1, lin, q); // given out once only
    EXPECT_EQ(lin.red, 0.0f);

    // One row of errors in distinct channels (green at pixel 0, red at 1,
    // blue at 2), then the offsets of the next row show where each went.
    const OI rowErrors[3] = {OI(0, 1, 0, 0), OI(1, 0, 0, 0), OI(0, 0, 1, 0)};
    // Follows the order the strategies rely on: for each pixel from left to right, first
    // getOffset, then setError. A null errors pointer sends zero errors, so the second row shows
    // only what the first one left.
    auto runRow = [&](DitherHandler& d, unsigned int y, OI* offsets, const OI* errors)
    {
        for (unsigned int x = 0; x < 3; ++x)
        {
            d.getOffset(x, y, offsets[x], q);
            EXPECT_EQ(q.red, 0.0f);
            d.setError(x, y, errors ? errors[x] : OI());
        }
    };

    // Floyd-Steinberg: 7/16 right, 3/16 lower-left, 5/16 lower, 1/16
    // lower-right.
    {
        FloydSteinbergDither fs(3);
        OI row0[3], row1[3];
        // Row 0 has to be finished before row 1 starts, since the offsets read in row 1 come from
        // the errors stored during row 0.
        runRow(fs, 0, row0, rowErrors);
        runRow(fs, 1, row1, nullptr);
        EXPECT_EQ(row0[0].green, 0.0f);
        EXPECT_EQ(row0[1].green, 7.0f / 16.0f);
        EXPECT_EQ(row0[2].red, 7.0f / 16.0f);
        // Pixel 0 of a row reads the buffer that served the previous row.
        EXPECT_EQ(row1[0].green, 0.0f);
        EXPECT_EQ(row1[0].red, 0.0f);
        // Each channel marks its source. Green came from pixel 0, so at pixel 1 of the next row it
        // is the lower-right share; red came from pixel 1 directly above, and blue from pixel 2,
        // the lower-left share.
        EXPECT_EQ(row1[1].green, 1.0f / 16.0f);
        EXPECT_EQ(row1[1].red, 5.0f / 16.0f);
        EXPECT_EQ(row1[1].blue, 3.0f / 16.0f);
        EXPECT_EQ(row1[2].red, 1.0f / 16.0f);
        EXPECT_EQ(row1[2].blue, 5.0f / 16.0f);
        EXPECT_EQ(row1[2].green, 0.0f);
    }

    // 2-D diffusion: 1/2 right, 1/4 lower, 1/4 lower-right.
    {
        // No share goes to the lower left here: the error of pixel 1 reaches pixel 2 in its own
        // row with 1/2, and pixels 1 and 2 of the next row with 1/4 each.
        DiffusionDither2D d2(3);
        OI row0[3], row1[3];
        runRow(d2, 0, row0, rowErrors);
        runRow(d2, 1, row1, nullptr);
        EXPECT_EQ(row0[1].green, 0.5f);
        EXPECT_EQ(row0[2].red, 0.5f);
        EXPECT_EQ(row0[2].green, 0.0f);
        EXPECT_EQ(row1[0].green, 0.0f);
        EXPECT_EQ(row1[1].green, 0.25f);
        EXPECT_EQ(row1[1].red, 0.25f);
        EXPECT_EQ(row1[2].red, 0.25f);
        EXPECT_EQ(row1[2].blue, 0.25f);
        EXPECT_EQ(row1[2].green, 0.0f);
    }

    FloydSteinbergDither fs(3);
    DiffusionDither2D d2(2);
    // Pixels beyond the width the strategy was made for are ignored safely.
    for (DitherHandler* d : {static_cast<DitherHandler*>(&fs), static_cast<DitherHandler*>(&d2)})
    {
        d->getOffset(5, 2, lin, q);
        EXPECT_EQ(lin.red, 0.0f);
        d->setError(5, 2, OI(1, 1, 1, 1));
        // For this column x + 1 wraps round to 0, so a check made on the neighbour's column alone
        // would take it for a valid one.
        d->setError(0xFFFFFFFFu, 2, OI(1, 1, 1, 1));
    }
    // With width 0 even pixel 0 lies outside, and both calls still have to return normally.
    DiffusionDither2D empty(0);
    empty.getOffset(0, 0, lin, q);
    empty.setError(0, 0, OI(1, 1, 1, 1));
    EXPECT_EQ(lin.red, 0.0f);
}

TEST(Dithering, EachMethodOnAFlatField)
{
    // A field of grey 0.3 quantised to one bit: ordered dithering sets
    // exactly the matrix cells whose offset is at least 0.2; diffusion keeps
    // the mean close to 0.3; no dithering gives black.
    constexpr unsigned int kSize = 12; // a multiple of 2, 3 and 4
    // A size divisible by 2, 3 and 4 makes each square repeat a whole number of times, which is
    // why the ordered methods can be held to an exact mean.
    TestImage img(kSize, kSize, false);
    for (unsigned int y = 0; y < kSize; ++y)
        for (unsigned int x = 0; x < kSize; ++x)
            img.Put(x, y, 0.3f, 0.3f, 0.3f, 1.0f);

    struct Row
    {
        int method;
        double mean;
        double tolerance;
    };
    // With one bit the code is floor(0.3 + 0.5 + offset), which is 1 from offset 0.2 upward. In
    // the 2 by 2 square 1/4 and 2/4 qualify, so 2 of 4; in the 3 by 3 square 5/18, 7/18 and 9/18,
    // so 3 of 9; in the 4 by 4 square 4/16 to 8/16, so 5 of 16.
    const Row rows[] = {
        {0, 0.0, 0.0},       {1, 0.3, 0.04},      {2, 0.3, 0.04},       {3, 0.3, 0.04},
        {4, 2.0 / 4.0, 0.0}, {5, 3.0 / 9.0, 0.0}, {6, 5.0 / 16.0, 0.0},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.method);
        const DitherHandlerPtr dh = GetDitherHandler(r.method, kSize);
        unsigned int ones = 0;
        for (unsigned int y = 0; y < kSize; ++y)
            for (unsigned int x = 0; x < kSize; ++x)
            {
                // The getter itself calls getOffset and setError on the handler, so the loops must
                // run row by row and left to right.
                const unsigned int code = GetEncodedGrayValue(&img, x, y, GammaCurvePtr(), 1, *dh);
                ASSERT_LE(code, 1u);
                ones += code;
            }
        // The extra 1e-9 absorbs rounding in the division for the rows with zero tolerance. For
        // diffusion, 0.04 allows about 5 of the 144 pixels, because error is still pending or lost
        // at the edges.
        EXPECT_NEAR(double(ones) / (kSize * kSize), r.mean, r.tolerance + 1e-9);
    }
}

//******************************************************************************
// Writers' getters

TEST(ChannelEncoding, IntegerGettersFoldAndRecordErrors)
{
    TestImage img(1, 1, true);
    img.Put(0, 0, 1.0f, 0.5f, 0.0f, 0.5f);

    RecordingDither dh;
    dh.linear = DitherHandler::OffsetInfo(0, 0, 0, 0.125f);
    unsigned int r, g, b;
    // RGB output has no place for alpha, so the colour is multiplied by it: 1, 0.5 and 0 at alpha
    // 0.5 become 0.5, 0.25 and 0. These give floor(128) = 128, floor(64.25) = 64 and 0.
    GetEncodedRGBValue(&img, 0, 0, GammaCurvePtr(), 255, r, g, b, dh, 0.0f);
    EXPECT_EQ(r, 128u);
    EXPECT_EQ(g, 64u);
    EXPECT_EQ(b, 0u);
    ASSERT_EQ(dh.errors.size(), 1u);
    EXPECT_FLOAT_EQ(dh.errors[0].red, 0.5f - 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(dh.errors[0].green, 0.25f - 64.0f / 255.0f);
    EXPECT_EQ(dh.errors[0].alpha, 0.125f); // not encoded: keeps the linear offset

    // Grey without alpha: the grey is multiplied by alpha too.
    const unsigned int grey = GetEncodedGrayValue(&img, 0, 0, GammaCurvePtr(), 255, dh);
    const float expected = GreyscaleOf(1.0f, 0.5f, 0.0f) * 0.5f;
    EXPECT_EQ(grey, unsigned(std::floor(expected * 255.0f + 0.5f)));
    // The recorder appends, so this call's error is entry 1, after that of the RGB call.
    EXPECT_EQ(dh.errors[1].green, 0.0f);

    // A premultiplied image is already folded.
    img.SetPremultiplied(true);
    // The stored 1 and 0.5 are used as they are. Multiplying by alpha a second time would give 128
    // and 64 again.
    GetEncodedRGBValue(&img, 0, 0, GammaCurvePtr(), 255, r, g, b, dh, 0.0f);
    EXPECT_EQ(r, 255u);
    EXPECT_EQ(g, 128u);

    // Quantised offsets reach every channel, alpha included.
    img.SetPremultiplied(false);
    img.Put(0, 0, 0.5f, 0.5f, 0.5f, 0.5f);
    RecordingDither q;
    q.quantised = DitherHandler::OffsetInfo(-0.5f, -0.5f, -0.5f, -0.5f);
    unsigned int a;
    // Each channel is 0.5 with offset -0.5, so floor(127.5 + 0.5 - 0.5) = 127. Alpha is quantised
    // by the same rule as the colours and reports its own error.
    GetEncodedRGBAValue(&img, 0, 0, GammaCurvePtr(), 255, r, g, b, a, q, 0.0f, false);
    EXPECT_EQ(r, 127u);
    EXPECT_EQ(a, 127u);
    EXPECT_FLOAT_EQ(q.errors[0].alpha, 0.5f - 127.0f / 255.0f);
}

TEST(ChannelEncoding, RGBAGetterAlphaConversions)
{
    // One case: whether the image and the file are premultiplied, the stored pixel, and the four
    // expected 8-bit codes.
    struct Row
    {
        const char* name;
        bool imagePremul;
        bool filePremul;
        float r, g, b, a;
        unsigned int er, eg, eb, ea;
    };
    // Straight to premultiplied multiplies: 0.25 * 0.5 = 0.125 gives 32. Premultiplied to straight
    // divides: 0.25 / 0.5 = 0.5 gives 128. For 0.5 at alpha 0.25, alpha is first raised to 0.5, so
    // the colour becomes 1 and alpha 128. For straight 2.0 at alpha 0.25, the colour is divided by
    // 2 and alpha multiplied by 2, again 255 and 128; at alpha 1 the product is held at 1.
    const Row rows[] = {
        {"straight to straight", false, false, 0.5f, 0.25f, 1.0f, 0.5f, 128, 64, 255, 128},
        {"straight to premultiplied", false, true, 0.5f, 0.25f, 1.0f, 0.5f, 64, 32, 128, 128},
        {"premultiplied to premultiplied", true, true, 0.25f, 0.25f, 0.25f, 0.5f, 64, 64, 64, 128},
        {"premultiplied to straight", true, false, 0.25f, 0.25f, 0.25f, 0.5f, 128, 128, 128, 128},
        // Brightness above alpha raises alpha before dividing.
        {"premultiplied, brighter than alpha", true, false, 0.5f, 0.5f, 0.5f, 0.25f, 255, 255, 255, 128},
        {"premultiplied, zero alpha", true, false, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0, 0},
        // Straight data brighter than 1 moves brightness into opacity.
        {"overbright, translucent", false, false, 2.0f, 2.0f, 2.0f, 0.25f, 255, 255, 255, 128},
        {"overbright, opaque", false, false, 2.0f, 2.0f, 2.0f, 1.0f, 255, 255, 255, 255},
        // m = 1.411: green 1 / 1.411 = 0.709 gives 181.
        {"overbright, zero alpha", false, false, 2.0f, 1.0f, 2.0f, 0.0f, 255, 181, 255, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestImage img(1, 1, true);
        img.SetPremultiplied(row.imagePremul);
        img.Put(0, 0, row.r, row.g, row.b, row.a);
        NoDither dh;
        unsigned int r, g, b, a;
        GetEncodedRGBAValue(&img, 0, 0, GammaCurvePtr(), 255, r, g, b, a, dh, 0.0f, row.filePremul);
        EXPECT_EQ(r, row.er);
        EXPECT_EQ(g, row.eg);
        EXPECT_EQ(b, row.eb);
        EXPECT_EQ(a, row.ea);
    }

    // The grey-alpha getter follows the same rules on the grey value.
    TestImage img(1, 1, true);
    img.SetPremultiplied(true);
    // The grey twin of the row that is brighter than alpha: alpha goes up from 0.25 to 0.5 and the
    // grey becomes 0.5 / 0.5 = 1.
    img.Put(0, 0, 0.5f, 0.5f, 0.5f, 0.25f);
    NoDither dh;
    unsigned int gray, alpha;
    GetEncodedGrayAValue(&img, 0, 0, GammaCurvePtr(), 255, gray, alpha, dh, false);
    EXPECT_EQ(gray, 255u);
    EXPECT_EQ(alpha, 128u);
}

TEST(ChannelEncoding, GettersApplyCurveAndOverexposure)
{
    TestImage img(1, 1, false);
    img.Put(0, 0, 2.0f, 0.0f, 0.0f, 1.0f);
    NoDither dh;
    unsigned int r, g, b, a;
    GetEncodedRGBAValue(&img, 0, 0, GammaCurvePtr(), 255, r, g, b, a, dh, 0.0f, false);
    EXPECT_EQ(g, 0u);
    // Clamping red from 2 to 1 halves the brightness from 0.594 to 0.297. Blending toward white
    // makes up for it with a share of 0.297 / 0.703, about 0.42, so green and blue land near code
    // 108.
    GetEncodedRGBAValue(&img, 0, 0, GammaCurvePtr(), 255, r, g, b, a, dh, 1.0f, false);
    EXPECT_EQ(r, 255u);
    EXPECT_GT(g, 100u); // the lost brightness whitens the colour
    EXPECT_EQ(g, b);
    unsigned int r2, g2, b2;
    // The RGB getter has to treat overexposure like the RGBA getter, or the same picture would
    // change with the choice of an alpha channel.
    GetEncodedRGBValue(&img, 0, 0, GammaCurvePtr(), 255, r2, g2, b2, dh, 1.0f);
    EXPECT_EQ(g2, g);

    // Gamma encoding: a linear 0.5 is stored as sRGB code 188.
    img.Put(0, 0, 0.5f, 0.5f, 0.5f, 1.0f);
    GetEncodedRGBAValue(&img, 0, 0, SRGBGammaCurve::Get(), 255, r, g, b, a, dh, 0.0f, false);
    EXPECT_EQ(r, 188u);
    // Alpha is not passed through the curve; full opacity stays the top code.
    EXPECT_EQ(a, 255u);
}

TEST(ChannelEncoding, FloatGetters)
{
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    TestImage img(1, 1, true);
    img.Put(0, 0, 0.5f, 2.0f, 0.25f, 0.5f);

    float r, g, b, a;
    // No clamping, alpha stays linear.
    GetEncodedRGBAValue(&img, 0, 0, GammaCurvePtr(), r, g, b, a, false);
    EXPECT_EQ(r, 0.5f);
    EXPECT_EQ(g, 2.0f);
    EXPECT_EQ(a, 0.5f);
    // Premultiplication happens on the linear value and the curve comes after it: 0.5 * 0.5 = 0.25
    // is what gets encoded. The reverse order would give a different number.
    GetEncodedRGBAValue(&img, 0, 0, srgb, r, g, b, a, true);
    EXPECT_EQ(r, srgb->Encode(0.25f));
    EXPECT_EQ(a, 0.5f);
    // Without alpha the colour is folded.
    GetEncodedRGBValue(&img, 0, 0, srgb, r, g, b);
    EXPECT_EQ(b, srgb->Encode(0.125f));
    EXPECT_EQ(GetEncodedGrayValue(&img, 0, 0, GammaCurvePtr()), GreyscaleOf(0.5f, 2.0f, 0.25f) * 0.5f);

    // Un-premultiplying only divides: alpha is not raised.
    img.SetPremultiplied(true);
    img.Put(0, 0, 0.5f, 0.5f, 0.5f, 0.25f);
    // 0.5 / 0.25 gives 2.0 and is kept, since a float file can hold values above 1. The integer
    // getter has to raise alpha for the same pixel.
    GetEncodedRGBAValue(&img, 0, 0, GammaCurvePtr(), r, g, b, a, false);
    EXPECT_EQ(r, 2.0f);
    EXPECT_EQ(a, 0.25f);
    float gray;
    GetEncodedGrayAValue(&img, 0, 0, GammaCurvePtr(), gray, a, false);
    EXPECT_FLOAT_EQ(gray, 2.0f);
    img.Put(0, 0, 0.0f, 0.0f, 0.0f, 0.0f);
    // With zero alpha the division is skipped; 0 / 0 would otherwise put a NaN into the file.
    GetEncodedRGBAValue(&img, 0, 0, GammaCurvePtr(), r, g, b, a, false);
    EXPECT_EQ(r, 0.0f);
}

//******************************************************************************
// Readers' setters

TEST(ChannelEncoding, IntegerSetters)
{
    const GammaCurvePtr none;
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();

    // Same range, no curve, no conversion: stored as integers.
    TestImage straight(1, 1, true);
    // A neutral curve counts as no curve here, so the samples reach the image unchanged and keep
    // their full integer precision.
    SetEncodedRGBAValue(&straight, 0, 0, NeutralGammaCurve::Get(), 255, 10, 20, 30, 40, false);
    EXPECT_TRUE(straight.At(0, 0).viaInt);
    EXPECT_EQ(straight.At(0, 0).ia, 40u);

    // An opaque pixel of straight data goes into a premultiplied image
    // without conversion.
    TestImage premul(1, 1, true);
    premul.SetPremultiplied(true);
    // Alpha 255 is the maximum, so multiplying by it would change nothing and the integer path
    // remains open.
    SetEncodedRGBAValue(&premul, 0, 0, none, 255, 10, 20, 30, 255, false);
    EXPECT_TRUE(premul.At(0, 0).viaInt);
    EXPECT_EQ(premul.At(0, 0).ir, 10u);

    // A translucent one is premultiplied.
    SetEncodedRGBAValue(&premul, 0, 0, none, 255, 255, 102, 0, 51, false);
    EXPECT_FALSE(premul.At(0, 0).viaInt);
    EXPECT_FLOAT_EQ(premul.At(0, 0).r, 0.2f);
    EXPECT_FLOAT_EQ(premul.At(0, 0).g, 0.4f * 0.2f);
    EXPECT_FLOAT_EQ(premul.At(0, 0).a, 0.2f);

    // Premultiplied data into a straight image with alpha are divided.
    SetEncodedRGBAValue(&straight, 0, 0, none, 255, 51, 0, 0, 102, true);
    EXPECT_FLOAT_EQ(straight.At(0, 0).r, 0.5f);
    SetEncodedRGBAValue(&straight, 0, 0, none, 255, 0, 0, 0, 0, true);
    EXPECT_EQ(straight.At(0, 0).r, 0.0f);
    EXPECT_EQ(straight.At(0, 0).a, 0.0f);

    // An image without transparency gets the colour composited over black.
    TestImage opaque(1, 1, false);
    // White at alpha 51 / 255 over black is 0.2. Dropping alpha without this step would store full
    // white.
    SetEncodedGrayAValue(&opaque, 0, 0, none, 255, 255, 51, false);
    EXPECT_FLOAT_EQ(opaque.At(0, 0).r, 0.2f);

    // Through a curve, or into another range: decoded floats.
    SetEncodedRGBValue(&straight, 0, 0, srgb, 255, 188, 0, 255);
    EXPECT_FALSE(straight.At(0, 0).viaInt);
    EXPECT_EQ(straight.At(0, 0).r, srgb->Decode(188.0f / 255.0f));
    EXPECT_EQ(straight.At(0, 0).b, 1.0f);
    EXPECT_EQ(straight.At(0, 0).a, 1.0f);
    // The image's own maximum is 255 while the samples run to 65535, so they are scaled to floats
    // even though no curve is involved.
    SetEncodedGrayValue(&straight, 0, 0, none, 65535, 32768);
    EXPECT_FALSE(straight.At(0, 0).viaInt);
    EXPECT_EQ(straight.At(0, 0).g, 32768.0f / 65535.0f);
    SetEncodedGrayAValue(&straight, 0, 0, srgb, 65535, 65535, 65535, false);
    EXPECT_EQ(straight.At(0, 0).g, 1.0f);

    // Indexed images never take integers directly.
    TestImage indexed(1, 1, false, 255, true);
    SetEncodedRGBValue(&indexed, 0, 0, none, 255, 1, 2, 3);
    EXPECT_FALSE(indexed.At(0, 0).viaInt);

    // Samples beyond the stated range are taken as the maximum.
    SetEncodedRGBAValue(&straight, 0, 0, none, 255, 300, 70000, 5, 256, false);
    EXPECT_TRUE(straight.At(0, 0).viaInt);
    EXPECT_EQ(straight.At(0, 0).ir, 255u);
    EXPECT_EQ(straight.At(0, 0).ig, 255u);
    EXPECT_EQ(straight.At(0, 0).ia, 255u);
    SetEncodedGrayValue(&straight, 0, 0, srgb, 255, 1000);
    EXPECT_EQ(straight.At(0, 0).r, 1.0f);
}

TEST(ChannelEncoding, FloatSetters)
{
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    TestImage straight(1, 1, true);
    SetEncodedRGBAValue(&straight, 0, 0, srgb, 0.5f, 1.0f, 0.0f, 0.5f, false);
    EXPECT_EQ(straight.At(0, 0).r, srgb->Decode(0.5f));
    EXPECT_EQ(straight.At(0, 0).g, 1.0f);
    EXPECT_EQ(straight.At(0, 0).a, 0.5f);

    // Premultiplied input is divided by alpha for a straight image: 0.25 / 0.5 = 0.5. The calls on
    // the premultiplied image below go the other way, 0.5 * 0.5 = 0.25.
    SetEncodedRGBAValue(&straight, 0, 0, GammaCurvePtr(), 0.25f, 0.0f, 0.0f, 0.5f, true);
    EXPECT_EQ(straight.At(0, 0).r, 0.5f);

    TestImage premul(1, 1, true);
    premul.SetPremultiplied(true);
    // The numbers are powers of two, so the products are exact and can be compared with EXPECT_EQ.
    SetEncodedRGBAValue(&premul, 0, 0, GammaCurvePtr(), 0.5f, 0.5f, 0.5f, 0.5f, false);
    EXPECT_EQ(premul.At(0, 0).r, 0.25f);
    SetEncodedGrayAValue(&premul, 0, 0, GammaCurvePtr(), 0.5f, 0.5f, false);
    EXPECT_EQ(premul.At(0, 0).g, 0.25f);

    SetEncodedRGBValue(&straight, 0, 0, srgb, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(straight.At(0, 0).b, srgb->Decode(0.5f));
    SetEncodedGrayValue(&straight, 0, 0, GammaCurvePtr(), 0.7f);
    EXPECT_EQ(straight.At(0, 0).r, 0.7f);
}

//******************************************************************************
// Overexposure

TEST(Overexposure, FixOverexposureCases)
{
    using C = GenericRGBColour<float>;

    // Factor 0 changes nothing, not even out-of-range channels.
    C c(2.0f, -1.0f, 0.5f);
    fixOverexposure(c, 0.0f);
    EXPECT_EQ(c, C(2.0f, -1.0f, 0.5f));
    // A NaN factor must behave like 0; letting it into the blend would make all three channels
    // NaN.
    fixOverexposure(c, kNaN);
    EXPECT_EQ(c, C(2.0f, -1.0f, 0.5f));

    // A colour within range stays as it is.
    c = C(0.2f, 0.7f, 1.0f);
    fixOverexposure(c, 1.0f);
    EXPECT_EQ(c, C(0.2f, 0.7f, 1.0f));

    // Lost brightness is kept, by the factor, by blending toward white.
    c = C(2.0f, 0.0f, 0.0f);
    // Red is clamped to 1, which leaves a brightness of 0.297 out of 0.594. Green and blue then
    // rise by equal amounts until the original brightness is reached again.
    fixOverexposure(c, 1.0f);
    EXPECT_EQ(c.red(), 1.0f);
    EXPECT_EQ(c.green(), c.blue());
    EXPECT_NEAR(c.Greyscale(), 0.594f, 1e-5f);
    c = C(2.0f, 0.0f, 0.0f);
    // Factor 0.5 restores half of what clamping lost, so the target is 0.297 + 0.1485 = 0.4455.
    fixOverexposure(c, 0.5f);
    EXPECT_NEAR(c.Greyscale(), 0.297f + 0.5f * 0.297f, 1e-5f);

    // More brightness than white can hold gives white.
    c = C(10.0f, 10.0f, 3.0f);
    fixOverexposure(c, 1.0f);
    EXPECT_EQ(c, C(1.0f, 1.0f, 1.0f));

    // A clamped colour that came out brighter is scaled down.
    c = C(0.5f, 0.5f, -0.5f);
    const float before = c.Greyscale();
    // Raising blue from -0.5 to 0 adds brightness. Red and green are then reduced by one common
    // factor, which restores the original greyscale and keeps them equal.
    fixOverexposure(c, 1.0f);
    EXPECT_EQ(c.blue(), 0.0f);
    EXPECT_EQ(c.red(), c.green());
    EXPECT_NEAR(c.Greyscale(), before, 1e-6f);
    // The greyscale of this colour is negative, and no colour within range can match that, so
    // black is the nearest result.
    c = C(0.1f, -1.0f, 0.0f);
    fixOverexposure(c, 1.0f);
    EXPECT_EQ(c, C(0.0f, 0.0f, 0.0f));

    // Undefined channels end as defined values within range.
    for (C bad : {C(kNaN, 0.5f, 0.5f), C(kInf, 0.0f, 0.0f), C(-kInf, 1.0f, 1.0f)})
    {
        // The loop variable is a copy, so it can be changed in place. The two bounds also rule out
        // NaN, since any ordered comparison with a NaN is false and would fail.
        fixOverexposure(bad, 1.0f);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_GE(bad[i], 0.0f);
            EXPECT_LE(bad[i], 1.0f);
        }
    }
}
