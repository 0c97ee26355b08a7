/*
 * Tests the gamma curves: their encode and decode values, the factories that hand them out, and
 * their lookup tables. The factories share one object between equal or nearly equal settings
 * through a cache that does not keep curves alive, so many checks compare pointers instead of
 * numbers. Such a comparison means something only while the test holds the first curve; once its
 * last owner is gone, a new request builds another. The cache outlives a single test, so the count
 * of its entries is compared before and after a step, not with a fixed number.
 */
#include "base/image/gamma.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"

using namespace qel_base;

namespace
{

// Gives the curve that decodes as x^d and encodes as x^(1/d); with d = 2.2, 0.5 encodes to about
// 0.7297.
SimpleGammaCurvePtr PowerLawByDecoding(float d)
{
    return PowerLawGammaCurve::GetByDecodingGamma(d);
}

} // namespace

TEST(GammaCurves, KnownEncodeDecodePairs)
{
    struct Row
    {
        const char* name;
        GammaCurvePtr curve;
        float linear;
        float encoded;
    };
    // Rows are checked in both directions and touch both the linear and the power segments. On the
    // linear part of BT.709, 0.01 * 4.5 = 0.045. The negative BT.1361 row uses the power segment
    // at four times the input and a quarter of the output: -(1.099 * 0.04^0.45 - 0.099) / 4 is
    // about -0.0398.
    const Row rows[] = {
        {"neutral", NeutralGammaCurve::Get(), 0.37f, 0.37f},
        {"sRGB linear segment end", SRGBGammaCurve::Get(), 0.0031308f, 0.04044994f},
        {"sRGB mid grey", SRGBGammaCurve::Get(), 0.21404114f, 0.5f},
        {"sRGB 0.5", SRGBGammaCurve::Get(), 0.5f, 0.73535698f},
        {"sRGB white", SRGBGammaCurve::Get(), 1.0f, 1.0f},
        {"sRGB black", SRGBGammaCurve::Get(), 0.0f, 0.0f},
        {"BT.709 linear segment", ITURBT709GammaCurve::Get(), 0.01f, 0.045f},
        {"BT.709 0.5", ITURBT709GammaCurve::Get(), 0.5f, 0.70551509f},
        {"BT.709 mid", ITURBT709GammaCurve::Get(), 0.2595894f, 0.5f},
        {"BT.709 white", ITURBT709GammaCurve::Get(), 1.0f, 1.0f},
        {"BT.1361 positive as BT.709", Rec1361GammaCurve::Get(), 0.5f, 0.70551509f},
        {"BT.1361 negative", Rec1361GammaCurve::Get(), -0.01f, -0.03979531f},
        {"power 2.2", PowerLawByDecoding(2.2f), 0.5f, 0.72974005f},
        {"power 2.2 quarter", PowerLawByDecoding(2.2f), 0.25f, 0.53252054f},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(r.curve->Encode(r.linear), r.encoded, 2e-6f);
        EXPECT_NEAR(r.curve->Decode(r.encoded), r.linear, 2e-6f);
    }

    // The exact threshold values of the sRGB branches.
    EXPECT_FLOAT_EQ(SRGBGammaCurve::Get()->Encode(0.0031308f), 0.0031308f * 12.92f);
    // The encoded threshold belongs to the power segment when decoding, while the linear threshold
    // above belongs to the linear segment when encoding. The factor 0.947867334 is 1 / 1.055.
    EXPECT_FLOAT_EQ(SRGBGammaCurve::Get()->Decode(0.04045f),
                    std::pow((0.04045f + 0.055f) * 0.947867334f, 2.4f));
}

TEST(GammaCurves, DecodeInvertsEncodeOverTheRange)
{
    const GammaCurvePtr curves[] = {SRGBGammaCurve::Get(), ITURBT709GammaCurve::Get(),
                                    Rec1361GammaCurve::Get(), PowerLawByDecoding(1.8f),
                                    NeutralGammaCurve::Get()};
    for (const GammaCurvePtr& c : curves)
    {
        // The steps include both ends of the range. At 0.01, BT.709 is still on its linear segment
        // while sRGB is already on its power segment.
        for (int i = 0; i <= 100; ++i)
        {
            const float x = float(i) / 100.0f;
            EXPECT_NEAR(c->Decode(c->Encode(x)), x, 2e-6f) << "x = " << x;
        }
    }
    // BT.1361 reaches below zero.
    const GammaCurvePtr rec = Rec1361GammaCurve::Get();
    // The first three values lie on the negative power segment. The last, -0.004, lies on the
    // linear one and encodes to -0.018.
    for (float x : {-0.25f, -0.1f, -0.01f, -0.004f})
    {
        EXPECT_LT(rec->Encode(x), 0.0f);
        EXPECT_NEAR(rec->Decode(rec->Encode(x)), x, 2e-6f) << "x = " << x;
    }
}

// Raising a negative number to a fractional power gives NaN, so the power law has to return zero
// for negative input in both directions.
TEST(GammaCurves, PowerLawClampsNegativeInputs)
{
    const GammaCurvePtr p = PowerLawByDecoding(2.2f);
    EXPECT_EQ(p->Encode(-0.5f), 0.0f);
    EXPECT_EQ(p->Decode(-0.5f), 0.0f);
}

TEST(GammaCurves, QueriesOfTheFamily)
{
    const SimpleGammaCurvePtr neutral = NeutralGammaCurve::Get();
    const SimpleGammaCurvePtr srgb = SRGBGammaCurve::Get();
    EXPECT_TRUE(neutral->IsNeutral());
    EXPECT_FALSE(srgb->IsNeutral());
    // The type ids and parameters are the same pair that GetGammaCurve takes: 1 for neutral, 2 for
    // a power law, 3 for sRGB. Only type 2 has a meaningful parameter; the other two report 0.
    EXPECT_EQ(neutral->GetTypeId(), 1);
    EXPECT_EQ(neutral->GetParam(), 0.0f);
    EXPECT_EQ(srgb->GetTypeId(), 3);
    EXPECT_EQ(srgb->GetParam(), 0.0f);
    EXPECT_EQ(neutral->ApproximateDecodingGamma(), 1.0f);
    // The approximation is one exponent for the whole curve, so sRGB reports 2.2 and not the 2.4
    // of its power segment.
    EXPECT_EQ(srgb->ApproximateDecodingGamma(), 2.2f);
    EXPECT_EQ(ITURBT709GammaCurve::Get()->ApproximateDecodingGamma(), 1.9f);
    EXPECT_EQ(Rec1361GammaCurve::Get()->ApproximateDecodingGamma(), 1.9f);

    // GetParam reports the decoding gamma even for a curve made from an encoding gamma, so 1 / 2.2
    // comes back as 2.2, give or take rounding.
    const SimpleGammaCurvePtr p = PowerLawGammaCurve::GetByEncodingGamma(1.0f / 2.2f);
    EXPECT_EQ(p->GetTypeId(), 2);
    EXPECT_NEAR(p->GetParam(), 2.2f, 1e-6f);
    EXPECT_NEAR(p->ApproximateDecodingGamma(), 2.2f, 1e-6f);
    EXPECT_FALSE(p->IsNeutral());

    // The two tolerances differ widely. A power law counts as neutral up to and including 1 % from
    // 1, whereas a scale factor may be off only by about float rounding, and 1.00001 is already a
    // real scale.
    EXPECT_TRUE(PowerLawGammaCurve::IsNeutral(1.01f));
    EXPECT_FALSE(PowerLawGammaCurve::IsNeutral(1.0101f));
    EXPECT_TRUE(ScaledGammaCurve::IsNeutral(1.0f + 1e-7f));
    EXPECT_FALSE(ScaledGammaCurve::IsNeutral(1.00001f));

    // Singletons are single.
    EXPECT_EQ(NeutralGammaCurve::Get(), neutral);
    EXPECT_EQ(SRGBGammaCurve::Get(), srgb);
    EXPECT_EQ(ITURBT709GammaCurve::Get(), ITURBT709GammaCurve::Get());
}

TEST(GammaCurves, MatchingRules)
{
    const GammaCurvePtr neutral = NeutralGammaCurve::Get();
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    const GammaCurvePtr bt709 = ITURBT709GammaCurve::Get();
    const GammaCurvePtr rec1361 = Rec1361GammaCurve::Get();
    const GammaCurvePtr p22 = PowerLawByDecoding(2.2f);
    const GammaCurvePtr empty;

    // An empty pointer counts as neutral here, so it matches the neutral curve and none of the
    // others tried.
    EXPECT_TRUE(neutral->Matches(empty));
    EXPECT_TRUE(neutral->Matches(neutral));
    EXPECT_FALSE(neutral->Matches(srgb));
    EXPECT_TRUE(srgb->Matches(srgb));
    EXPECT_FALSE(srgb->Matches(empty));
    EXPECT_FALSE(srgb->Matches(neutral));
    // Matching compares the curves themselves, not their approximate gamma, which is 2.2 for both
    // of these.
    EXPECT_FALSE(srgb->Matches(p22));
    EXPECT_TRUE(bt709->Matches(bt709));
    // These two agree on positive input but differ below zero, so they must not be exchanged for
    // each other.
    EXPECT_FALSE(bt709->Matches(rec1361));
    EXPECT_FALSE(bt709->Matches(empty));
    EXPECT_FALSE(p22->Matches(empty));
    EXPECT_FALSE(p22->Matches(srgb));
}

TEST(GammaCurves, GammaSettingsShareEqualCurves)
{
    // Holding this pointer for the whole test keeps the cached curve alive; the pointer
    // comparisons below depend on that.
    const SimpleGammaCurvePtr a = GetGammaCurve(2, 2.2f);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetTypeId(), 2);
    EXPECT_NEAR(a->GetParam(), 2.2f, 1e-5f);
    // Equal and nearly equal (within 1 %) settings give the same object
    // while it is held.
    EXPECT_EQ(GetGammaCurve(2, 2.2f), a);
    // 2.21 / 2.2 is about 1.0045 and falls within the tolerance, while 2.4 / 2.2 is about 1.09 and
    // does not.
    EXPECT_EQ(GetGammaCurve(2, 2.21f), a);
    EXPECT_NE(GetGammaCurve(2, 2.4f), a);

    // 1.005 is within 1 % of 1, so a power law request ends in the neutral singleton.
    EXPECT_EQ(GetGammaCurve(2, 1.005f), NeutralGammaCurve::Get());
    EXPECT_EQ(GetGammaCurve(1, 0.0f), NeutralGammaCurve::Get());
    EXPECT_EQ(GetGammaCurve(3, 0.0f), SRGBGammaCurve::Get());
    EXPECT_EQ(GetGammaCurve(3, -5.0f), SRGBGammaCurve::Get());

    // Unknown types give the power law of decoding gamma 2.2.
    EXPECT_EQ(GetGammaCurve(0, 0.0f), a);
    EXPECT_EQ(GetGammaCurve(7, 5.0f), a);
}

TEST(GammaCurves, UnusableGammaValuesAreRefused)
{
    // Each value defeats a different simple check: -0.0 is not less than zero, NaN fails ordered
    // comparisons, infinity has the reciprocal 0, and the smallest denormal has a reciprocal too
    // large for a float.
    const float bad[] = {0.0f,
                         -1.0f,
                         -0.0f,
                         std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::denorm_min()};
    for (float g : bad)
    {
        SCOPED_TRACE(g);
        // The explicit try block is there to look at the error code, which EXPECT_THROW cannot do.
        try
        {
            GetGammaCurve(2, g);
            ADD_FAILURE() << "accepted";
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), InvalidParameter);
        }
        EXPECT_THROW(PowerLawGammaCurve::GetByEncodingGamma(g), Exception);
        EXPECT_THROW(PowerLawGammaCurve::GetByDecodingGamma(g), Exception);
        EXPECT_THROW(ScaledGammaCurve::GetByEncoding(SRGBGammaCurve::Get(), g), Exception);
        EXPECT_THROW(ScaledGammaCurve::GetByDecoding(g, SRGBGammaCurve::Get()), Exception);
    }
    // Nesting that would take the combined factor out of range.
    const GammaCurvePtr huge = ScaledGammaCurve::GetByEncoding(SRGBGammaCurve::Get(), 1e30f);
    // Each factor is acceptable by itself, but nested scales are multiplied into one, and 1e60
    // exceeds the float maximum of about 3.4e38. The product has to be checked as well as the
    // argument.
    EXPECT_THROW(ScaledGammaCurve::GetByEncoding(huge, 1e30f), Exception);

    // The parameter of the other types is not used, so it is not checked.
    EXPECT_EQ(GetGammaCurve(1, -3.0f), NeutralGammaCurve::Get());
    // An unknown type falls back to decoding gamma 2.2, so the zero that type 2 would refuse does
    // no harm.
    EXPECT_NO_THROW(GetGammaCurve(9, 0.0f));
}

TEST(GammaCurves, LookupTables)
{
    const SimpleGammaCurvePtr neutral = NeutralGammaCurve::Get();
    // The argument is the largest sample value, so this table has 256 entries, and entry i is the
    // decoded value of i / 255. Asking again returns the same table, and the test does not free
    // it.
    const float* t8 = neutral->GetLookupTable(255);
    ASSERT_NE(t8, nullptr);
    for (unsigned int i = 0; i <= 255; ++i)
        EXPECT_EQ(t8[i], float(i) / 255.0f) << i;
    EXPECT_EQ(t8[255], 1.0f);
    EXPECT_EQ(neutral->GetLookupTable(255), t8);

    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    const float* t16 = srgb->GetLookupTable(65535);
    ASSERT_NE(t16, nullptr);
    // Samples 2650 and 2651 lie on either side of the sRGB decoding threshold: 2650 / 65535 is
    // about 0.040436 and 2651 / 65535 about 0.040452, with 0.04045 between them.
    for (unsigned int i : {0u, 1u, 2650u, 2651u, 32768u, 65534u, 65535u})
        EXPECT_EQ(t16[i], srgb->Decode(float(i) / 65535.0f)) << i;
    EXPECT_NE(srgb->GetLookupTable(255), t16);

    // Only 255 and 65535 are accepted as the maximum; close neighbours are refused, not rounded to
    // a supported size.
    for (unsigned int bad : {0u, 1u, 254u, 256u, 65536u})
        EXPECT_THROW(srgb->GetLookupTable(bad), vov::vovCriticalError) << bad;
}

TEST(GammaCurves, LookupTableBuiltOnceUnderConcurrentRequests)
{
    // A fresh curve that nobody else holds.
    const GammaCurvePtr curve = ScaledGammaCurve::GetByEncoding(PowerLawByDecoding(1.37f), 0.731f);
    constexpr int kThreads = 8;
    std::vector<const float*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    // Odd threads ask for the 8-bit table and even ones for the 16-bit table, so four compete for
    // each. Every thread writes its own preallocated element of seen, which therefore needs no
    // lock.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { seen[i] = curve->GetLookupTable(i % 2 ? 255 : 65535); });
    for (std::thread& t : threads)
        t.join();
    // A later request must return the pointer each thread got; a second table built in the race
    // would show up as a different address.
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(seen[i], curve->GetLookupTable(i % 2 ? 255 : 65535));
    EXPECT_NE(seen[0], seen[1]);
}

TEST(GammaCurves, ConcurrentFactoriesHandOutOneCurve)
{
    constexpr int kThreads = 8;
    // These vectors hold the curves until the comparison. Without them a curve could expire
    // between two threads, and a later thread would rightly receive a new object.
    std::vector<SimpleGammaCurvePtr> got(kThreads);
    std::vector<GammaCurvePtr> srgb(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i]
            {
                got[i] = GetGammaCurve(2, 1.61f);
                // The power law passed in is requested anew by each thread, so sharing must work
                // for the part and for the curve built from it.
                srgb[i] = TranscodingGammaCurve::Get(SRGBGammaCurve::Get(), PowerLawByDecoding(1.61f));
            });
    for (std::thread& t : threads)
        t.join();
    for (int i = 1; i < kThreads; ++i)
    {
        EXPECT_EQ(got[i], got[0]);
        EXPECT_EQ(srgb[i], srgb[0]);
    }
}

TEST(GammaCurves, TranscodingFactoryRules)
{
    const GammaCurvePtr neutral = NeutralGammaCurve::Get();
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    const GammaCurvePtr p22 = PowerLawByDecoding(2.2f);
    const GammaCurvePtr p18 = PowerLawByDecoding(1.8f);
    const GammaCurvePtr empty;

    // The working curve comes first and the encoding curve second. If the working curve is neutral
    // or empty, the encoding curve is returned as it is, so two empty pointers give an empty
    // result and callers must allow for null.
    EXPECT_EQ(TranscodingGammaCurve::Get(neutral, srgb), srgb);
    EXPECT_EQ(TranscodingGammaCurve::Get(empty, srgb), srgb);
    EXPECT_EQ(TranscodingGammaCurve::Get(empty, empty), empty);
    // Equal curves cancel out to the neutral singleton, and so do nearly equal ones such as 2.2
    // and 2.21 below.
    EXPECT_EQ(TranscodingGammaCurve::Get(srgb, srgb), neutral);
    EXPECT_EQ(TranscodingGammaCurve::Get(p22, PowerLawByDecoding(2.21f)), neutral);

    // A power-law working space and no encoding: the decoding of the working
    // values, x^2.2.
    const GammaCurvePtr toLinear = TranscodingGammaCurve::Get(p22, empty);
    // The cast checks that the result is a plain power law and not a transcoding wrapper. Its
    // Encode turns a working value of 0.5 into about 0.2176.
    ASSERT_TRUE(std::dynamic_pointer_cast<PowerLawGammaCurve>(toLinear));
    EXPECT_NEAR(toLinear->Encode(0.5f), std::pow(0.5f, 2.2f), 1e-6f);
    EXPECT_EQ(TranscodingGammaCurve::Get(p22, neutral), toLinear);

    // Two power laws merge into one with the exponent 2.2 / 1.8, about 1.222, which takes 0.5 to
    // about 0.4286.
    const GammaCurvePtr pp = TranscodingGammaCurve::Get(p22, p18);
    ASSERT_TRUE(std::dynamic_pointer_cast<PowerLawGammaCurve>(pp));
    EXPECT_NEAR(pp->Encode(0.5f), std::pow(0.5f, 2.2f / 1.8f), 1e-6f);

    // sRGB is not a pure power law, so nothing can be merged. Encode decodes with the working
    // curve and then encodes with the other; Decode runs the same path backwards.
    const GammaCurvePtr t = TranscodingGammaCurve::Get(srgb, p22);
    ASSERT_TRUE(std::dynamic_pointer_cast<TranscodingGammaCurve>(t));
    for (float x : {0.0f, 0.02f, 0.3f, 0.8f, 1.0f})
    {
        EXPECT_EQ(t->Encode(x), p22->Encode(srgb->Decode(x))) << x;
        EXPECT_EQ(t->Decode(x), srgb->Encode(p22->Decode(x))) << x;
    }
    EXPECT_NEAR(t->ApproximateDecodingGamma(), 1.0f, 1e-6f); // 2.2 / 2.2
    EXPECT_EQ(TranscodingGammaCurve::Get(srgb, p22), t);
    // The cache compares the parts by matching, so the 1 % tolerance of power laws carries over to
    // curves built from them.
    EXPECT_EQ(TranscodingGammaCurve::Get(srgb, PowerLawByDecoding(2.21f)), t);
    EXPECT_NE(TranscodingGammaCurve::Get(srgb, p18), t);

    // An empty encoding becomes the neutral curve inside.
    const GammaCurvePtr srgbToLinear = TranscodingGammaCurve::Get(srgb, empty);
    ASSERT_TRUE(srgbToLinear);
    EXPECT_EQ(srgbToLinear->Encode(0.5f), srgb->Decode(0.5f));
    EXPECT_EQ(TranscodingGammaCurve::Get(srgb, neutral), srgbToLinear);
}

TEST(GammaCurves, ScaledFactoryRules)
{
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    const GammaCurvePtr empty;

    // A factor of 1 returns the base unchanged, even when it is an empty pointer.
    EXPECT_EQ(ScaledGammaCurve::GetByEncoding(srgb, 1.0f), srgb);
    EXPECT_EQ(ScaledGammaCurve::GetByEncoding(empty, 1.0f), empty);

    const GammaCurvePtr nested =
        ScaledGammaCurve::GetByEncoding(ScaledGammaCurve::GetByEncoding(srgb, 2.0f), 3.0f);
    const GammaCurvePtr six = ScaledGammaCurve::GetByEncoding(srgb, 6.0f);
    EXPECT_EQ(nested, six); // flattened to one curve over sRGB with factor 6
    // The factor applies to the encoded side: Encode multiplies its result, 0.7354 * 6 or about
    // 4.412, and Decode divides first, so 3.0 becomes 0.5 before sRGB decoding.
    EXPECT_EQ(six->Encode(0.5f), srgb->Encode(0.5f) * 6.0f);
    EXPECT_EQ(six->Decode(3.0f), srgb->Decode(3.0f / 6.0f));
    // Scaling leaves the exponent alone, so the base's approximation is passed on.
    EXPECT_EQ(six->ApproximateDecodingGamma(), 2.2f);
    EXPECT_FALSE(six->IsNeutral());

    // Over an empty or neutral base the neutral curve is scaled.
    const GammaCurvePtr overEmpty = ScaledGammaCurve::GetByEncoding(empty, 0.5f);
    ASSERT_TRUE(overEmpty);
    EXPECT_EQ(overEmpty->Encode(0.8f), 0.4f);
    EXPECT_EQ(ScaledGammaCurve::GetByEncoding(NeutralGammaCurve::Get(), 0.5f), overEmpty);

    // Decoding form: the factor folds a smaller sample range into decoding.
    const GammaCurvePtr ppm = ScaledGammaCurve::GetByDecoding(65535.0f / 1023.0f, srgb);
    // A 10-bit maximum held in a 16-bit range is 1023 / 65535, about 0.0156. The factor of about
    // 64.06 brings it back to 1.0 before decoding.
    EXPECT_NEAR(ppm->Decode(1023.0f / 65535.0f), 1.0f, 1e-6f);
    // The same factor over another base is a different curve, so the cache must compare the base
    // too.
    EXPECT_NE(ScaledGammaCurve::GetByEncoding(ITURBT709GammaCurve::Get(), 6.0f), six);
}

TEST(GammaCurves, ExpiredCacheEntriesAreReused)
{
    // A weak pointer watches the curve without owning it. When the inner scope ends, its expiry
    // shows that the cache holds no owning reference either.
    GammaCurveWeakPtr first;
    {
        const SimpleGammaCurvePtr p = PowerLawGammaCurve::GetByEncodingGamma(3.17f);
        first = p;
    }
    EXPECT_TRUE(first.expired());
    // The count is taken after the curve expired and still includes its dead entry, so an
    // unchanged count below means that a slot was reused.
    const std::size_t entries = GammaCurve::CacheEntryCount();

    const SimpleGammaCurvePtr again = PowerLawGammaCurve::GetByEncodingGamma(3.17f);
    ASSERT_TRUE(again);
    // The parameter is the decoding gamma, 1 / 3.17 or about 0.3155.
    EXPECT_NEAR(again->GetParam(), 1.0f / 3.17f, 1e-6f);
    // The new curve took an expired entry: the cache did not grow.
    EXPECT_EQ(GammaCurve::CacheEntryCount(), entries);

    // A curve alive in the cache is handed out again, not re-entered.
    const SimpleGammaCurvePtr same = PowerLawGammaCurve::GetByEncodingGamma(3.18f);
    EXPECT_EQ(same, again);
    EXPECT_EQ(GammaCurve::CacheEntryCount(), entries);
}
