/*
 * Checks the three-channel and five-channel colour types against plain arithmetic on their channel
 * type, mostly bit for bit. The operator tests run from tables that pair a colour operation with
 * the same operation on one channel; Make builds the operands and ExpectChannels compares the
 * results. The other tests cover memory layout, sums and grey values, zero tests, clipping,
 * equality and conversions. Special values such as signed zero, infinity and not-a-number are used
 * throughout, because a rewritten formula can change them while ordinary numbers still agree.
 */
#include "base/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace
{

using qel_base::GenericColour;
using qel_base::GenericRGBColour;

// The colour types are stored in images and copied as plain memory: no
// padding, no hidden members.
static_assert(sizeof(GenericRGBColour<float>) == 3 * sizeof(float));
static_assert(sizeof(GenericRGBColour<double>) == 3 * sizeof(double));
// Filter and transmit add two channels to the three colours.
static_assert(sizeof(GenericColour<float>) == 5 * sizeof(float));
static_assert(std::is_trivially_copyable_v<GenericRGBColour<float>>);
static_assert(std::is_trivially_copyable_v<GenericColour<float>>);
static_assert(std::is_standard_layout_v<GenericColour<float>>);

// Same bits, so that 0 and -0 differ and a not-a-number equals itself.
template <typename T> bool SameBits(T a, T b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Fills the colour through its index operator and takes as many values as the type has channels.
// The array may be longer: a three-channel colour uses the first three of five.
template <typename C> C Make(const typename C::channel_type* v)
{
    C c;
    for (std::size_t i = 0; i < C::CHANNELS; ++i)
        c[i] = v[i];
    return c;
}

// Compares the bits of each channel and reports every one that differs, since EXPECT does not stop
// at the first.
template <typename C>
void ExpectChannels(const C& got, const typename C::channel_type* want, const char* what)
{
    for (std::size_t i = 0; i < C::CHANNELS; ++i)
        EXPECT_TRUE(SameBits(got[i], want[i]))
            << what << " channel " << i << ": got " << got[i] << ", want " << want[i];
}

// Every component-wise operator gives, channel by channel, exactly what the
// same operation on the channel type gives.
template <typename C> void CheckComponentWise()
{
    using T = typename C::channel_type;
    constexpr std::size_t N = C::CHANNELS;
    const T inf = std::numeric_limits<T>::infinity();
    // Channels chosen so that rounding, signed zero, infinity and division by
    // zero all show.
    const T av[5] = {T(0.1), T(-3.75), T(1e8), T(0), T(-0.0)};
    // Together with av this gives -3.75 / 0 in channel 1, a sum of exactly zero in channel 2, and
    // 0 * infinity in channel 3. Channels 3 and 4 take part only in the five-channel types.
    const T bv[5] = {T(0.7), T(0), T(-1e8), inf, T(2.5)};
    const C a = Make<C>(av);
    const C b = Make<C>(bv);

    // A colour operation beside the operation on single channels that it must equal.
    struct ColourCase
    {
        const char* name;
        std::function<C(C, C)> op;
        std::function<T(T, T)> channel;
    };
    // The lambdas take their arguments by value, so a compound assignment changes only a copy and
    // its returned value is what gets compared. The negation ignores its second argument.
    const ColourCase colourCases[] = {
        {"a + b", [](C x, C y) { return x + y; }, [](T x, T y) { return x + y; }},
        {"a - b", [](C x, C y) { return x - y; }, [](T x, T y) { return x - y; }},
        {"a * b", [](C x, C y) { return x * y; }, [](T x, T y) { return x * y; }},
        {"a / b", [](C x, C y) { return x / y; }, [](T x, T y) { return x / y; }},
        {"a += b", [](C x, C y) { return x += y; }, [](T x, T y) { return x + y; }},
        {"a -= b", [](C x, C y) { return x -= y; }, [](T x, T y) { return x - y; }},
        {"a *= b", [](C x, C y) { return x *= y; }, [](T x, T y) { return x * y; }},
        {"a /= b", [](C x, C y) { return x /= y; }, [](T x, T y) { return x / y; }},
        {"-a", [](C x, C) { return -x; }, [](T x, T) { return -x; }},
    };
    // Both orders are tried because subtraction and division are not symmetric; with b first, the
    // zeros of a become divisors.
    for (const ColourCase& k : colourCases)
        for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}})
        {
            T want[N];
            for (std::size_t i = 0; i < N; ++i)
                want[i] = k.channel(x[i], y[i]);
            ExpectChannels(k.op(x, y), want, k.name);
        }

    struct ScalarCase
    {
        const char* name;
        std::function<C(C, T)> op;
        std::function<T(T, T)> channel;
    };
    // The scalar minus a colour is not in this table; it has its own test, for the three-channel
    // type.
    const ScalarCase scalarCases[] = {
        {"c + s", [](C x, T s) { return x + s; }, [](T x, T s) { return x + s; }},
        {"c - s", [](C x, T s) { return x - s; }, [](T x, T s) { return x - s; }},
        {"c * s", [](C x, T s) { return x * s; }, [](T x, T s) { return x * s; }},
        {"c / s", [](C x, T s) { return x / s; }, [](T x, T s) { return x / s; }},
        {"s + c", [](C x, T s) { return s + x; }, [](T x, T s) { return s + x; }},
        {"s * c", [](C x, T s) { return s * x; }, [](T x, T s) { return s * x; }},
        {"c += s", [](C x, T s) { return x += s; }, [](T x, T s) { return x + s; }},
        {"c -= s", [](C x, T s) { return x -= s; }, [](T x, T s) { return x - s; }},
        {"c *= s", [](C x, T s) { return x *= s; }, [](T x, T s) { return x * s; }},
        {"c /= s", [](C x, T s) { return x /= s; }, [](T x, T s) { return x / s; }},
    };
    for (const ScalarCase& k : scalarCases)
        for (const T s : {T(0.3), T(-2), T(0), inf})
            for (const C& x : {a, b})
            {
                T want[N];
                for (std::size_t i = 0; i < N; ++i)
                    want[i] = k.channel(x[i], s);
                ExpectChannels(k.op(x, s), want, k.name);
            }
}

TEST(Colour, ComponentWiseOperatorsMatchChannelArithmetic)
{
    CheckComponentWise<GenericRGBColour<float>>();
    CheckComponentWise<GenericRGBColour<double>>();
    CheckComponentWise<GenericColour<float>>();
    CheckComponentWise<GenericColour<double>>();
}

TEST(Colour, ScalarMinusRGBColourSubtractsEveryChannelFromTheScalar)
{
    // The channels differ in sign, so an operator with its operands swapped would show: green must
    // be 1 - (-1) = 2.
    const GenericRGBColour<float> c(0.25f, -1.0f, 0.1f);
    const GenericRGBColour<float> d = 1.0f - c;
    EXPECT_TRUE(SameBits(d.red(), 1.0f - 0.25f));
    EXPECT_TRUE(SameBits(d.green(), 2.0f));
    EXPECT_TRUE(SameBits(d.blue(), 1.0f - 0.1f));
}

// Sums run red, green, blue from the left: 1e8 + -1e8 + 1 is 1, where adding
// the last two first would lose the 1 in float. Filter and transmit never count.
TEST(Colour, ReductionsUseTheColourChannelsInOrder)
{
    struct Case
    {
        float r, g, b;
        float sum, sumAbs, max, min;
    };
    // In the first row the absolute sum is 2e8, not 200000001, because floats of that size are 16
    // apart. The third row gives -2 + 5 - 7.5 = -4.5 against 2 + 5 + 7.5 = 14.5, and its maximum
    // and minimum go by signed value.
    const Case cases[] = {
        {1e8f, -1e8f, 1.0f, 1.0f, 2e8f, 1e8f, -1e8f},
        {0.1f, 0.2f, 0.3f, (0.1f + 0.2f) + 0.3f, (0.1f + 0.2f) + 0.3f, 0.3f, 0.1f},
        {-2.0f, 5.0f, -7.5f, -4.5f, 14.5f, 5.0f, -7.5f},
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& k : cases)
    {
        const GenericRGBColour<float> rgb(k.r, k.g, k.b);
        // The filter and transmit values are large so that they stand out: counted in, they would
        // make the maximum of the second row 100 and its minimum -100.
        const GenericColour<float> rgbft(k.r, k.g, k.b, 100.0f, -100.0f);
        // The weighted sum is formed in double and rounded to float once, at the comparison.
        // Summing in float could differ in the last bit, which SameBits would catch.
        const double greyD = 0.297 * double(k.r) + 0.589 * double(k.g) + 0.114 * double(k.b);
        for (const auto& [sum, sumAbs, avg, max, min, grey] :
             {std::tuple{rgb.Sum(), rgb.SumAbs(), rgb.Average(), rgb.Max(), rgb.Min(), rgb.Greyscale()},
              std::tuple{rgbft.Sum(), rgbft.SumAbs(), rgbft.Average(), rgbft.Max(), rgbft.Min(),
                         rgbft.Greyscale()}})
        {
            EXPECT_TRUE(SameBits(sum, k.sum)) << k.r << " " << k.g << " " << k.b << ": " << sum;
            EXPECT_TRUE(SameBits(sumAbs, k.sumAbs)) << sumAbs;
            EXPECT_TRUE(SameBits(avg, k.sum / 3.0f)) << avg;
            EXPECT_EQ(max, k.max);
            EXPECT_EQ(min, k.min);
            EXPECT_TRUE(SameBits(grey, float(greyD))) << grey;
        }
    }
    const GenericRGBColour<double> d(0.5, 0.25, 1.0);
    EXPECT_TRUE(SameBits(d.Greyscale(), 0.297 * 0.5 + 0.589 * 0.25 + 0.114 * 1.0));
}

TEST(Colour, ZeroTests)
{
    EXPECT_TRUE(GenericRGBColour<float>().IsZero());
    EXPECT_TRUE(GenericRGBColour<float>(-0.0f).IsZero());
    // IsZero has no tolerance: even 1e-30 in one channel is enough to fail it.
    EXPECT_FALSE(GenericRGBColour<float>(0.0f, 0.0f, 1e-30f).IsZero());
    EXPECT_TRUE(GenericColour<float>(0.0f, -0.0f, 0.0f).IsZero());
    // Filter and transmit count for the five-channel colour.
    EXPECT_FALSE(GenericColour<float>(0, 0, 0, 0, 0.5f).IsZero());
    EXPECT_FALSE(GenericColour<float>(0, 0, 0, 0.5f, 0).IsZero());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(GenericRGBColour<float>(nan, 0, 0).IsZero());

    // The limit applies to the absolute value and is exclusive, so a channel of -0.02 is not near
    // zero for a limit of 0.02. Not-a-number fails for any limit.
    EXPECT_TRUE(GenericRGBColour<float>(0.01f, -0.01f, 0.0f).IsNearZero(0.02f));
    EXPECT_FALSE(GenericRGBColour<float>(0.01f, -0.02f, 0.0f).IsNearZero(0.02f));
    EXPECT_FALSE(GenericRGBColour<float>(nan, 0, 0).IsNearZero(1.0f));
}

TEST(Colour, ClipClampsEveryChannelAndMapsNotANumberToTheLowBound)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Clip changes the colour in place, whereas Clipped further down returns a changed copy.
    // Infinity ends at the upper bound.
    GenericColour<float> c(-0.5f, 0.25f, 7.0f, nan, inf);
    c.Clip(0.0f, 1.0f);
    const float want[5] = {0.0f, 0.25f, 1.0f, 0.0f, 1.0f};
    ExpectChannels(c, want, "Clip");

    const GenericRGBColour<float> rgb(nan, -inf, 0.5f);
    const GenericRGBColour<float> clipped = rgb.Clipped(-1.0f, 0.25f);
    // Not-a-number and minus infinity both land on the low bound of -1, and 0.5 is cut to 0.25.
    const float wantRGB[3] = {-1.0f, -1.0f, 0.25f};
    ExpectChannels(clipped, wantRGB, "Clipped");
    EXPECT_TRUE(std::isnan(rgb.red())) << "Clipped leaves its source alone";
}

TEST(Colour, EqualityComparesEveryChannel)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Equality goes by value and not by bits: 0 equals -0, and not-a-number differs even from
    // itself, unlike in SameBits.
    EXPECT_TRUE(GenericRGBColour<float>(0.0f) == GenericRGBColour<float>(-0.0f));
    EXPECT_FALSE(GenericRGBColour<float>(nan) == GenericRGBColour<float>(nan));
    EXPECT_TRUE(GenericRGBColour<float>(nan) != GenericRGBColour<float>(nan));
    EXPECT_FALSE(GenericRGBColour<float>(1, 2, 3) == GenericRGBColour<float>(1, 2, 4));
    EXPECT_TRUE(GenericColour<float>(1, 2, 3, 4, 5) == GenericColour<float>(1, 2, 3, 4, 5));
    // Only transmit differs here and only filter in the next line, so leaving either out of the
    // comparison would fail.
    EXPECT_TRUE(GenericColour<float>(1, 2, 3, 4, 5) != GenericColour<float>(1, 2, 3, 4, 6));
    EXPECT_TRUE(GenericColour<float>(1, 2, 3, 4, 5) != GenericColour<float>(1, 2, 3, 0, 5));
}

TEST(Colour, ConversionsBetweenTheTwoKinds)
{
    const GenericColour<float> ft(0.1f, 0.2f, 0.3f, 0.4f, 0.6f);
    // Each float has an exact double, so the comparisons need no tolerance. Filter and transmit
    // are dropped.
    const GenericRGBColour<double> rgb(ft);
    EXPECT_EQ(rgb.red(), double(0.1f));
    EXPECT_EQ(rgb.blue(), double(0.3f));

    // Going back to float restores the same bits, while filter and transmit start again at zero.
    const GenericColour<float> back(rgb);
    const float want[5] = {0.1f, 0.2f, 0.3f, 0.0f, 0.0f};
    ExpectChannels(back, want, "from RGB");
    const GenericColour<float> withFT(rgb, 0.5f, 0.25f);
    EXPECT_EQ(withFT.filter(), 0.5f);
    EXPECT_EQ(withFT.transmit(), 0.25f);
    // The transmitted fraction is filter plus transmit, 0.5 + 0.25. The opacity of 0.75 matches
    // one minus transmit, so filter does not lower it.
    EXPECT_EQ(withFT.TransmittedColourFraction(), 0.75f);
    EXPECT_EQ(withFT.Opacity(), 0.75f);

    const float wantGrey[5] = {0.5f, 0.5f, 0.5f, 0.0f, 0.0f};
    ExpectChannels(GenericColour<float>(0.5f), wantGrey, "grey");

    GenericColour<float> set = ft;
    // Replaces the three colours and must leave filter and transmit as they were.
    set.SetRGB(GenericRGBColour<float>(1, 2, 3));
    const float wantSet[5] = {1, 2, 3, 0.4f, 0.6f};
    ExpectChannels(set, wantSet, "SetRGB");
    EXPECT_TRUE(ft.rgb() == GenericRGBColour<float>(0.1f, 0.2f, 0.3f));
}

} // namespace
