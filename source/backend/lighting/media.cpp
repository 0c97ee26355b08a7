/*
 * Copies, completes, transforms and frees a medium's settings together with its two owned lists,
 * the sample thresholds and the linked density layers. PostProcess works from max_samples,
 * confidence, variance and the colours, so it has to run after these are set, and a later change
 * to them leaves the derived values stale until it runs again. Assignment carries the derived
 * values over as they are and does not recompute them. Both assignment and PostProcess build their
 * new threshold list first and free the old one only when nothing can fail any more.
 */
#include "backend/lighting/media.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "backend/math/chi2.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/pigment.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

Pigment_Struct* NextDensity(const Pigment_Struct* pigment)
{
    // Density layers are chained through the next pointer of their embedded pattern, so the link
    // has to be cast back to the enclosing pigment type.
    return reinterpret_cast<Pigment_Struct*>(pigment->pattern.next);
}

double* NewThresholds(int count)
{
    return static_cast<double*>(
        QEL_MALLOC(static_cast<std::size_t>(count) * sizeof(double), "sample threshold list"));
}

bool IsBlack(const RGBColour& colour)
{
    return colour.red() == 0.0f && colour.green() == 0.0f && colour.blue() == 0.0f;
}

} // namespace

Media::Media(const Media& source)
{
    *this = source;
}

Media& Media::operator=(const Media& source)
{
    if (this == &source)
        return *this;

    // Both owned lists are copied before anything changes, so that a failed
    // allocation leaves this medium as it was.
    double* thresholds = nullptr;
    // A null or empty source list leaves thresholds null, and the count is then set to 0 below, so
    // pointer and count agree.
    if (source.sample_thresholds != nullptr && source.sample_threshold_count > 0)
    {
        thresholds = NewThresholds(source.sample_threshold_count);
        std::memcpy(thresholds, source.sample_thresholds,
                    static_cast<std::size_t>(source.sample_threshold_count) * sizeof(double));
    }
    Pigment_Struct* densityCopy = nullptr;
    try
    {
        densityCopy = Copy_Pigment(source.density);
    }
    catch (...)
    {
        // No object owns the new list yet, so it would leak if it were not freed before the
        // exception goes on.
        if (thresholds != nullptr)
            QEL_FREE(thresholds);
        throw;
    }

    type = source.type;
    intervals = source.intervals;
    min_samples = source.min_samples;
    max_samples = source.max_samples;
    sample_method = source.sample_method;
    is_constant = source.is_constant;
    use_absorption = source.use_absorption;
    use_emission = source.use_emission;
    use_extinction = source.use_extinction;
    use_scattering = source.use_scattering;
    ignore_photons = source.ignore_photons;
    jitter = source.jitter;
    eccentricity = source.eccentricity;
    extinction_factor = source.extinction_factor;
    absorption = source.absorption;
    emission = source.emission;
    extinction = source.extinction;
    scattering = source.scattering;
    ratio = source.ratio;
    confidence = source.confidence;
    variance = source.variance;
    aa_threshold = source.aa_threshold;
    aa_level = source.aa_level;

    if (sample_thresholds != nullptr)
        QEL_FREE(sample_thresholds);
    sample_thresholds = thresholds;
    sample_threshold_count = thresholds != nullptr ? source.sample_threshold_count : 0;
    Destroy_Pigment(density);
    density = densityCopy;
    return *this;
}

Media::~Media()
{
    if (sample_thresholds != nullptr)
        QEL_FREE(sample_thresholds);
    Destroy_Pigment(density);
}

void Media::Transform(const Transform_Struct* transform)
{
    Transform_Density(density, transform);
}

void Media::PostProcess()
{
    // The parser keeps the confidence in [0, 1); 0 is refused here as well,
    // since chdtri gives no finite bound for it.
    if (!(confidence > 0.0 && confidence < 1.0))
        throw qel_base::Exception("Media::PostProcess", __FILE__, __LINE__,
                                  "Illegal confidence value in media.");
    if (max_samples > kMaxMediaSamples)
        throw qel_base::Exception("Media::PostProcess", __FILE__, __LINE__, "Too many media samples.");

    // The new list is complete before it replaces the old one.
    const int count = max_samples < 2 ? 1 : max_samples;
    double* thresholds = NewThresholds(count);
    try
    {
        if (max_samples < 2)
            thresholds[0] = 0.0;
        else
        {
            // The list is scaled so that the entry at index max_samples - 2 equals variance. With
            // max_samples = 5, r is chdtri(4, confidence), and entry 3 is that same value times
            // variance / r.
            const double r = chdtri(double(max_samples - 1), confidence);
            // An r of 0 would divide by zero, so a tiny multiple of the variance serves as the
            // scale instead.
            const double k = r > 0.0 ? variance / r : variance * 1e-10;
            for (int i = 0; i < count; ++i)
                thresholds[i] = chdtri(double(i + 1), confidence) * k;
        }
        for (Pigment_Struct* layer = density; layer != nullptr; layer = NextDensity(layer))
            Post_Pigment(layer);
    }
    catch (...)
    {
        QEL_FREE(thresholds);
        throw;
    }

    // Per channel, absorption 0.1 and scattering 0.2 with a factor of 0.5 give an extinction of
    // 0.2.
    for (int c = 0; c < 3; ++c)
        extinction[c] = absorption[c] + float(double(scattering[c]) * extinction_factor);
    is_constant = density == nullptr;
    use_absorption = !IsBlack(absorption);
    use_emission = !IsBlack(emission);
    use_scattering = !IsBlack(scattering);
    // Tested on the two source colours and not on the sum, so a scattering medium keeps the flag
    // even with an extinction_factor of 0.
    use_extinction = use_absorption || use_scattering;

    if (sample_thresholds != nullptr)
        QEL_FREE(sample_thresholds);
    sample_thresholds = thresholds;
    sample_threshold_count = count;
}

void Transform_Density(Pigment_Struct* density, const Transform_Struct* transform)
{
    if (transform == nullptr)
        return;
    for (Pigment_Struct* layer = density; layer != nullptr; layer = NextDensity(layer))
        Transform_Tpattern(&layer->pattern, transform);
}

} // namespace qel
