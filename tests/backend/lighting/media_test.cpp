// Media records: defaults, copies and assignment with their owned lists,
// density transforms, and the values PostProcess derives (extinction, use
// flags, sample thresholds), with the settings it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "backend/lighting/media.h"
#include "backend/math/matrices.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"
#include "qelmem.h"

namespace
{

using qel::Media;
using qel::Pigment_Struct;
using qel::RGBColour;

// A density list of count bozo layers.
Pigment_Struct* DensityList(int count)
{
    // Layers are pushed on the front, so the last one created becomes the head; a count of 0 gives
    // a null list. The tests store the result in Media::density, and the medium then releases it.
    Pigment_Struct* head = nullptr;
    for (int i = 0; i < count; ++i)
    {
        Pigment_Struct* layer = qel::Create_Pigment();
        layer->pattern.type = qel::BozoPattern;
        // The links join the embedded pattern members rather than the pigments. The null test
        // keeps the first layer from taking a member address through a null head, so the tail's
        // link is a true null.
        layer->pattern.next = head != nullptr ? &head->pattern : nullptr;
        head = layer;
    }
    return head;
}

Pigment_Struct* Next(const Pigment_Struct* layer)
{
    // The cast undoes the link made in DensityList and is valid only while pattern sits at the
    // very start of Pigment_Struct. A null link stays null, which is what ends the walks over a
    // list.
    return reinterpret_cast<Pigment_Struct*>(layer->pattern.next);
}

std::string PostProcessError(Media& medium)
{
    // Only qel_base::Exception is turned into text; another exception type passes through and
    // fails the test in gtest. The medium is taken by reference, so the caller can inspect what a
    // refused call left behind.
    try
    {
        medium.PostProcess();
    }
    catch (const qel_base::Exception& e)
    {
        return e.what();
    }
    return "";
}

TEST(MediaTest, NewMediumHasTheDocumentedDefaults)
{
    const Media m;
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(m.intervals, 10);
    EXPECT_EQ(m.min_samples, 1);
    EXPECT_EQ(m.max_samples, 1);
    EXPECT_EQ(m.sample_method, 1);
    EXPECT_TRUE(m.is_constant);
    EXPECT_FALSE(m.use_absorption || m.use_emission || m.use_extinction || m.use_scattering);
    EXPECT_FALSE(m.ignore_photons);
    EXPECT_EQ(m.jitter, 0.0);
    EXPECT_EQ(m.eccentricity, 0.0);
    EXPECT_EQ(m.extinction_factor, 1.0);
    EXPECT_TRUE(m.absorption.IsZero() && m.emission.IsZero() && m.extinction.IsZero() &&
                m.scattering.IsZero());
    // Exact comparison with 0.9 works only for a member stored as double; a float would round 0.9
    // to a different value.
    EXPECT_EQ(m.ratio, 0.9);
    EXPECT_EQ(m.confidence, 0.9);
    EXPECT_EQ(m.variance, 1.0 / 128.0);
    EXPECT_EQ(m.sample_thresholds, nullptr);
    EXPECT_EQ(m.SampleThresholdCount(), 0);
    EXPECT_EQ(m.aa_threshold, 0.1);
    EXPECT_EQ(m.aa_level, 3);
    EXPECT_EQ(m.density, nullptr);
}

TEST(MediaTest, PostProcessDerivesExtinctionAndUseFlags)
{
    // Each row expects extinction = absorption + factor * scattering per channel: in the first, 0
    // + 0.5 * 2 = 1. Emission adds nothing to extinction, so the row with emission alone leaves
    // use_extinction false.
    struct Case
    {
        RGBColour absorption, emission, scattering;
        double factor;
        RGBColour extinction;
        bool absorb, emit, scatter, extinct;
    } cases[] = {
        {RGBColour(0, 0, 0), RGBColour(0, 0, 0), RGBColour(2, 2, 2), 0.5, RGBColour(1, 1, 1), false, false,
         true, true},
        {RGBColour(0, 0.25f, 0), RGBColour(0, 0, 0), RGBColour(0, 0, 0), 1.0, RGBColour(0, 0.25f, 0), true,
         false, false, true},
        {RGBColour(0, 0, 0), RGBColour(0, 0, 3), RGBColour(0, 0, 0), 1.0, RGBColour(0, 0, 0), false, true,
         false, false},
        {RGBColour(0.5f, 0, 0), RGBColour(1, 1, 1), RGBColour(0.1f, 0.2f, 0.3f), 3.0,
         RGBColour(0.5f + float(0.1f * 3.0), float(0.2f * 3.0), float(0.3f * 3.0)), true, true, true, true},
        {RGBColour(0, 0, 0), RGBColour(0, 0, 0), RGBColour(0, 0, 0), 1.0, RGBColour(0, 0, 0), false, false,
         false, false},
    };
    // The channels are compared exactly, so the expected sums in the table must round as
    // PostProcess does: the product is formed in double, cut to float, then added to the
    // absorption.
    for (const Case& c : cases)
    {
        Media m;
        m.absorption = c.absorption;
        m.emission = c.emission;
        m.scattering = c.scattering;
        m.extinction_factor = c.factor;
        m.PostProcess();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(m.extinction[i], c.extinction[i]) << "channel " << i;
        // The conversion to bool lets any nonzero flag value count as true.
        EXPECT_EQ(bool(m.use_absorption), c.absorb);
        EXPECT_EQ(bool(m.use_emission), c.emit);
        EXPECT_EQ(bool(m.use_scattering), c.scatter);
        EXPECT_EQ(bool(m.use_extinction), c.extinct);
        EXPECT_TRUE(m.is_constant);
    }
}

TEST(MediaTest, ThresholdListHasOneEntryPerSampleCount)
{
    // Counts below 1 are accepted, not refused, and still yield a single entry of 0.
    for (int samples : {-3, 0, 1})
    {
        Media m;
        m.max_samples = samples;
        m.PostProcess();
        ASSERT_EQ(m.SampleThresholdCount(), 1) << samples;
        EXPECT_EQ(m.sample_thresholds[0], 0.0) << samples;
    }

    Media m;
    m.max_samples = 10;
    m.PostProcess();
    // Entry i is variance * chdtri(i + 1, confidence) / chdtri(max_samples - 1, confidence). With
    // 10 samples the divisor has 9 degrees of freedom, so entry 0 is about 0.003788 / 128 =
    // 2.96e-5 and entry 9 lies above the variance.
    ASSERT_EQ(m.SampleThresholdCount(), 10);
    // The entry with max_samples - 1 degrees of freedom is the variance.
    EXPECT_DOUBLE_EQ(m.sample_thresholds[8], 1.0 / 128.0);
    // chdtri(1, 0.9) = 0.0157908, chdtri(9, 0.9) = 4.168159.
    EXPECT_NEAR(m.sample_thresholds[0], 0.0157908 / 4.168159 / 128.0, 1e-9);
    // The quantile grows with the degrees of freedom, so the list must rise strictly.
    for (int i = 1; i < 10; ++i)
        EXPECT_GT(m.sample_thresholds[i], m.sample_thresholds[i - 1]) << i;

    // A second PostProcess replaces the list.
    m.max_samples = 4;
    m.variance = 0.5;
    m.PostProcess();
    ASSERT_EQ(m.SampleThresholdCount(), 4);
    // With max_samples = 4 the divisor has 3 degrees of freedom, which is entry 2, so that entry
    // equals the new variance.
    EXPECT_DOUBLE_EQ(m.sample_thresholds[2], 0.5);
}

TEST(MediaTest, PostProcessRefusesAConfidenceOutsideTheOpenUnitInterval)
{
    // NaN makes every ordered comparison false. A check written as "<= 0 or >= 1" would let it
    // through; the range test has to ask whether the value lies inside.
    for (double confidence : {0.0, 1.0, -0.25, 1.5, std::numeric_limits<double>::quiet_NaN()})
    {
        Media m;
        m.max_samples = 10;
        // Nonzero scattering would change extinction and use_scattering if PostProcess derived
        // them before it refused, so the checks below can detect a wrong order.
        m.scattering = RGBColour(1, 1, 1);
        m.confidence = confidence;
        EXPECT_EQ(PostProcessError(m), "Illegal confidence value in media.") << confidence;
        // Refused before anything is derived.
        EXPECT_EQ(m.sample_thresholds, nullptr);
        EXPECT_TRUE(m.extinction.IsZero());
        EXPECT_FALSE(m.use_scattering);
    }
    // Close to the ends every threshold is still a finite number.
    for (double confidence : {1e-12, 0.999999})
    {
        Media m;
        m.max_samples = 20;
        m.confidence = confidence;
        m.PostProcess();
        // Each entry is a quotient of two quantiles, so one that collapsed to zero or overflowed
        // would show up here as an infinity or NaN.
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(std::isfinite(m.sample_thresholds[i])) << confidence << " " << i;
    }
}

TEST(MediaTest, PostProcessRefusesAnAbsurdSampleCount)
{
    Media m;
    m.max_samples = std::numeric_limits<int>::max();
    EXPECT_EQ(PostProcessError(m), "Too many media samples.");
    // The refusal must come before the list is allocated.
    EXPECT_EQ(m.sample_thresholds, nullptr);
    // One above the limit is the smallest count that must be refused.
    m.max_samples = qel::kMaxMediaSamples + 1;
    EXPECT_EQ(PostProcessError(m), "Too many media samples.");
}

TEST(MediaTest, PostProcessCompletesEveryDensityLayer)
{
    Media m;
    m.density = DensityList(2);
    m.PostProcess();
    EXPECT_FALSE(m.is_constant);
    for (const Pigment_Struct* layer = m.density; layer != nullptr; layer = Next(layer))
    {
        // DensityList sets neither the finished flag nor a blend map, and both are checked on each
        // layer, so work done on the head alone would fail at the second.
        EXPECT_TRUE(layer->pattern.flags & qel::PATFLAG_FINISHED);
        EXPECT_NE(layer->pattern.blend_map, nullptr);
    }
}

TEST(MediaTest, CopiesOwnTheirThresholdsAndDensityPatterns)
{
    // The inner scope destroys all the media before usage is read again, so a list leaked by
    // copying, assigning or destroying shows as a difference.
    const std::int64_t before = qel::mem_stats_current_mem_usage();
    {
        Media source;
        source.intervals = 2;
        source.max_samples = 10;
        source.sample_method = 3;
        source.ignore_photons = 1;
        source.type = 5;
        source.eccentricity = 0.3;
        source.emission = RGBColour(0.5f, 0.25f, 0.125f);
        source.aa_level = 5;
        source.density = DensityList(2);
        // This has to run before the copy, because the thresholds and use flags exist only
        // afterwards; the copy never calls PostProcess itself.
        source.PostProcess();

        const Media copy(source);
        EXPECT_EQ(copy.intervals, 2);
        EXPECT_EQ(copy.max_samples, 10);
        EXPECT_EQ(copy.sample_method, 3);
        EXPECT_TRUE(copy.ignore_photons);
        EXPECT_FALSE(copy.is_constant);
        EXPECT_TRUE(copy.use_emission);
        EXPECT_EQ(copy.type, 5);
        EXPECT_EQ(copy.eccentricity, 0.3);
        EXPECT_EQ(copy.emission.blue(), 0.125f);
        EXPECT_EQ(copy.aa_level, 5);
        // All max_samples thresholds, not only as many as there are intervals.
        ASSERT_NE(copy.sample_thresholds, source.sample_thresholds);
        // This must hold before the loop below reads ten entries.
        ASSERT_EQ(copy.SampleThresholdCount(), 10);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(copy.sample_thresholds[i], source.sample_thresholds[i]) << i;
        ASSERT_NE(copy.density, nullptr);
        EXPECT_NE(copy.density, source.density);
        ASSERT_NE(Next(copy.density), nullptr);
        EXPECT_EQ(Next(copy.density)->pattern.type, qel::BozoPattern);
        EXPECT_EQ(Next(Next(copy.density)), nullptr);

        // Assignment over a medium with lists of its own replaces them.
        Media target;
        // The target starts with 3 thresholds and one layer, so entry 9 and a second layer can
        // only come from the source.
        target.max_samples = 3;
        target.density = DensityList(1);
        target.PostProcess();
        target = source;
        EXPECT_EQ(target.SampleThresholdCount(), 10);
        EXPECT_EQ(target.sample_thresholds[9], source.sample_thresholds[9]);
        EXPECT_NE(Next(target.density), nullptr);

        // Self-assignment keeps everything.
        const double* thresholds = target.sample_thresholds;
        const Pigment_Struct* density = target.density;
        Media& alias = target;
        // Both sides are the same object here. An assignment that released its lists before
        // copying them would lose the data, and one that rebuilt them would change the pointers.
        target = alias;
        EXPECT_EQ(target.sample_thresholds, thresholds);
        EXPECT_EQ(target.density, density);

        // A medium without lists copies none.
        Media plain;
        // The thresholds and layers the target held must be released here, which the final memory
        // comparison confirms.
        target = plain;
        EXPECT_EQ(target.sample_thresholds, nullptr);
        EXPECT_EQ(target.SampleThresholdCount(), 0);
        EXPECT_EQ(target.density, nullptr);
    }
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), before);
}

TEST(MediaTest, TransformMovesEveryDensityPattern)
{
    Media m;
    m.density = DensityList(2);
    qel::Transform_Struct move;
    qel::Compute_Translation_Transform(&move, qel::Vector3d(1.0, 2.0, 3.0));
    m.Transform(&move);
    // A null transform must change nothing, and on the next line a null density list must be
    // accepted; neither may add to the warps checked below.
    m.Transform(nullptr);
    qel::Transform_Density(nullptr, &move);
    for (const Pigment_Struct* layer = m.density; layer != nullptr; layer = Next(layer))
    {
        ASSERT_NE(layer->pattern.warps, nullptr);
        ASSERT_EQ(layer->pattern.warps->type, qel::TransformWarp);
        EXPECT_EQ(layer->pattern.warps->next, nullptr) << "one transform, merged";
        // The downcast is valid only because the type was asserted to be TransformWarp above.
        const auto* warp = static_cast<const qel::Transform_Warp*>(layer->pattern.warps);
        // The translation sits in row 3 of the matrix. A layer moved twice would show 2, 4, 6
        // instead of 1, 2, 3.
        EXPECT_EQ(warp->transform.matrix[3][0], 1.0);
        EXPECT_EQ(warp->transform.matrix[3][1], 2.0);
        EXPECT_EQ(warp->transform.matrix[3][2], 3.0);
    }
}

} // namespace
