// Media sampling along one ray segment: light intervals, sampling intervals,
// the three sampling methods, scattering towards the lights and from media
// photons, and the front-to-back combination of the intervals.
#include "backend/lighting/mediafunction.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/lighting/media.h"
#include "backend/lighting/photons.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "backend/support/precomputedsequences.h"
#include "backend/support/statistics.h"
#include "backend/texture/pigment.h"

namespace qel
{

namespace
{

// Where a cone or cylinder sends light without end.
constexpr double kFarEnd = 1e7;
// The adaptive subdivision stops here whatever aa_level asks: below 2^-64
// of an interval the fractions no longer differ in double precision, and a
// deeper recursion could only exhaust the stack.
constexpr int kMaxAdaptiveDepth = 64;

// A well-spread 32-bit value of a block's serial number, so that
// neighbouring blocks start far apart in the random table.
std::uint32_t BlockSeed(std::uint32_t serial)
{
    // The unsigned product wraps modulo 2^32, and since the multiplier is odd, different serial
    // numbers stay different before their bits are spread.
    return SpreadSeedBits(serial * 0x9E3779B9u + 0x2545F491u);
}

// Turns an optical depth into the share of light that gets through, channel by channel: depth 0
// gives 1, and depths add where the shares would multiply.
RGBColour ExpNeg(const RGBColour& c)
{
    return RGBColour(std::exp(-c[0]), std::exp(-c[1]), std::exp(-c[2]));
}

RGBColour Mul(const RGBColour& a, const RGBColour& b)
{
    return RGBColour(a[0] * b[0], a[1] * b[1], a[2] * b[2]);
}

RGBColour Scaled(const RGBColour& a, double s)
{
    return RGBColour(float(a[0] * s), float(a[1] * s), float(a[2] * s));
}

void Add(RGBColour& to, const RGBColour& c)
{
    for (int i = 0; i < 3; ++i)
        to[i] += c[i];
}

// Appends count equal parts of the interval.
void CutInterval(const LitInterval& source, long long count, MediaIntervalVector& intervals)
{
    // An interval from 0 to 10 cut into 4 gives a step of 2.5 and parts starting at 0, 2.5, 5 and
    // 7.5. The last part takes its end from the source, so that rounding leaves no gap before the
    // next interval.
    const double step = source.length / double(count);
    for (long long k = 0; k < count; ++k)
    {
        MediaInterval part;
        part.lit = source.lit;
        part.samples = 0;
        part.start = source.start + double(k) * step;
        part.end = k + 1 == count ? source.end : source.start + double(k + 1) * step;
        part.length = step;
        part.first_light = source.first_light;
        part.last_light = source.last_light;
        part.optical_depth = RGBColour();
        part.emission_sum = RGBColour();
        part.emission_square_sum = RGBColour();
        intervals.push_back(part);
    }
}

// The light range 0 to 0 is only a filler: sampling reads it for lit intervals alone.
MediaInterval UnlitInterval(double start, double end)
{
    MediaInterval interval;
    interval.lit = false;
    interval.samples = 0;
    interval.start = start;
    interval.end = end;
    interval.length = end - start;
    interval.first_light = 0;
    interval.last_light = 0;
    interval.optical_depth = RGBColour();
    interval.emission_sum = RGBColour();
    interval.emission_square_sum = RGBColour();
    return interval;
}

} // namespace

MediaFunction::MediaFunction(SceneThreadData* td, Trace* t, PhotonGatherer* pg)
    : randomNumbers(0.0, 1.0, 32768), randomNumberGenerator(&randomNumbers), threadData(td), trace(t),
      photonGatherer(pg)
{
}

// Seeds from the serial number alone, so the random positions in a block do not depend on the
// blocks this thread worked on before.
void MediaFunction::StartBlock(std::uint32_t serial)
{
    randomNumberGenerator.SetSeed(BlockSeed(serial));
}

void MediaFunction::ComputeMedia(std::vector<Media>& mediasource, const Ray& ray, Intersection& isect,
                                 RGBColour& colour, float& transmit, Trace::TraceTicket& ticket)
{
    if (mediasource.empty())
        return;
    // The list holds pointers into mediasource, so that vector must not grow or shrink until the
    // call returns.
    MediaVector medias;
    for (Media& medium : mediasource)
        medias.push_back(&medium);
    ComputeMedia(medias, ray, isect, colour, transmit, ticket);
}

void MediaFunction::ComputeMedia(const RayInteriorVector& mediasource, const Ray& ray, Intersection& isect,
                                 RGBColour& colour, float& transmit, Trace::TraceTicket& ticket)
{
    // The media of all interiors around the ray go into one list and are sampled together, because
    // their extinction, emission and scattering add up at each point. Every interior pointer must
    // be valid; it is used without a test.
    MediaVector medias;
    for (Interior* interior : mediasource)
        for (Media& medium : interior->media)
            medias.push_back(&medium);
    if (!medias.empty())
        ComputeMedia(medias, ray, isect, colour, transmit, ticket);
}

void MediaFunction::ComputeMedia(MediaVector& medias, const Ray& ray, Intersection& isect, RGBColour& colour,
                                 float& transmit, Trace::TraceTicket& ticket)
{
    if (medias.empty())
        return;

    // One medium controls how the whole list is sampled: the one with the most intervals, the
    // first of them on a tie. With 10, 30 and 30 intervals the second one also supplies the
    // method, sample counts and jitter. The subdivision threshold is the smallest of all, so the
    // most demanding medium decides it.
    MediaEvaluation eval;
    eval.controlling = medias[0];
    eval.aaThreshold = medias[0]->aa_threshold;
    eval.singleSample = ray.IsShadowTestRay();
    for (const Media* medium : medias)
    {
        if (medium->intervals > eval.controlling->intervals)
            eval.controlling = medium;
        eval.aaThreshold = std::min(eval.aaThreshold, medium->aa_threshold);
        eval.useExtinction = eval.useExtinction || medium->use_extinction;
        eval.useScattering = eval.useScattering || medium->use_scattering;
        // One medium that accepts photons is enough to clear this, since the flag holds for the
        // combined sample and not for each medium.
        eval.ignorePhotons = eval.ignorePhotons && medium->ignore_photons;
        // A pattern other than the plain one can vary along the ray, so one sample per interval
        // would not represent it, even for a shadow test.
        if (medium->density != nullptr && medium->density->pattern.type != PlainPattern)
            eval.singleSample = false;
    }

    // Nothing on the way to a light can dim it.
    if (ray.IsShadowTestRay() && !eval.useExtinction)
        return;

    LightSourceEntryVector lights;
    MediaIntervalVector intervals;
    // A shadow-test ray needs extinction only, so no lights are looked up for it and all its
    // intervals stay unlit.
    ComputeMediaIntervals(lights, intervals, ray, isect, eval.controlling, !ray.IsShadowTestRay());

    if (eval.controlling->sample_method == 3 && !eval.singleSample)
        ComputeMediaAdaptiveSampling(medias, lights, intervals, ray, eval, ticket);
    else
        ComputeMediaRegularSampling(medias, lights, intervals, ray, eval, ticket);

    ComputeMediaColour(intervals, colour, transmit);
}

// Cuts the ray from 0 to isect.depth into consecutive intervals in rising order.
// ComputeMediaColour relies on that order, since each interval is dimmed by those before it, and a
// hole would lose the extinction of that stretch.
void MediaFunction::ComputeMediaIntervals(LightSourceEntryVector& lights, MediaIntervalVector& intervals,
                                          const Ray& ray, const Intersection& isect, const Media* controlling,
                                          bool findLights)
{
    const double depth = isect.depth;
    LitIntervalVector litIntervals;
    if (findLights)
        ComputeMediaLightInterval(lights, litIntervals, ray, isect);
    // Reached when lights were not asked for or none reaches the ray: the whole ray then counts as
    // one unlit stretch, so that emission and extinction are still sampled.
    if (litIntervals.empty())
    {
        LitInterval whole;
        whole.lit = false;
        whole.start = 0.0;
        whole.end = depth;
        whole.length = depth;
        whole.first_light = 0;
        whole.last_light = 0;
        litIntervals.push_back(whole);
    }

    ComputeMediaSampleInterval(litIntervals, intervals, controlling);
    if (!intervals.empty() && intervals[0].start > 0.0)
    {
        // Shift every interval up by one to make room in front.
        intervals.push_back(intervals.back());
        // Runs from the back, so that each interval is read before it is overwritten; the copy
        // appended above only makes the list one longer.
        for (std::size_t i = intervals.size() - 1; i > 0; --i)
            intervals[i] = intervals[i - 1];
        intervals[0] = UnlitInterval(0.0, intervals[1].start);
    }
    if (!intervals.empty() && intervals.back().end < depth)
        intervals.push_back(UnlitInterval(intervals.back().end, depth));
}

void MediaFunction::ComputeMediaLightInterval(LightSourceEntryVector& lights, LitIntervalVector& litIntervals,
                                              const Ray& ray, const Intersection& isect)
{
    const ObjectBase* object = isect.object;
    // An object restricted to its light group skips the scene's lights and takes just its own
    // local ones. Without an object at the end of the ray, the scene's lights apply.
    if (object == nullptr || (object->Flags & FLAG_LIGHT_GROUP_ONLY) == 0)
        for (LightSource* light : threadData->lightSources)
            if (light->media_interaction)
                ComputeOneMediaLightInterval(light, lights, ray, isect);
    if (object != nullptr)
        for (LightSource* light : object->localLights)
            if (light->media_interaction)
                ComputeOneMediaLightInterval(light, lights, ray, isect);

    if (lights.empty())
        return;

    // Starts and ends sorted each on its own: overlapping reaches merge.
    const std::size_t count = lights.size();
    // With reaches 0 to 10, 2 to 4 and 12 to 15 on a ray of depth 20, the starts are 0, 2, 12 and
    // the ends 4, 10, 15. The first stretch opens as 0 to 4, grows to 10 because 2 lies inside it,
    // and 12 opens a new one. The result is lit 0 to 10, unlit 10 to 12, lit 12 to 15 and unlit 15
    // to 20.
    std::array<double, LightSourceEntryVector::capacity()> starts;
    std::array<double, LightSourceEntryVector::capacity()> ends;
    for (std::size_t i = 0; i < count; ++i)
    {
        starts[i] = lights[i].start;
        ends[i] = lights[i].end;
    }
    std::sort(starts.begin(), starts.begin() + std::ptrdiff_t(count));
    std::sort(ends.begin(), ends.begin() + std::ptrdiff_t(count));

    const auto append = [&litIntervals](bool lit, double start, double end)
    {
        LitInterval interval;
        interval.lit = lit;
        interval.start = start;
        interval.end = end;
        interval.length = 0.0;
        interval.first_light = 0;
        interval.last_light = 0;
        litIntervals.push_back(interval);
    };

    if (starts[0] > 0.0)
        append(false, 0.0, starts[0]);
    append(true, starts[0], ends[0]);
    for (std::size_t i = 1; i < count; ++i)
    {
        if (starts[i] > litIntervals.back().end)
        {
            append(false, litIntervals.back().end, starts[i]);
            append(true, starts[i], ends[i]);
        }
        else if (ends[i] > litIntervals.back().end)
            litIntervals.back().end = ends[i];
    }
    if (litIntervals.back().end < isect.depth)
        append(false, litIntervals.back().end, isect.depth);

    for (LitInterval& interval : litIntervals)
    {
        // Merging loses track of which light reaches which stretch, so every interval gets the
        // full range of lights. ComputeOneMediaSample compares each sample's distance with the
        // light's own reach instead. last_light is inclusive; count is at least 1 here.
        interval.first_light = 0;
        interval.last_light = count - 1;
        interval.length = interval.end - interval.start;
    }
}

void MediaFunction::ComputeOneMediaLightInterval(LightSource* light, LightSourceEntryVector& lights,
                                                 const Ray& ray, const Intersection& isect)
{
    const double depth = isect.depth;
    double t0 = 0.0;
    double t1 = 0.0;
    switch (light->light_type)
    {
    case PointSource:
        // A point light shines in all directions, so its reach is the whole ray and needs no
        // geometry.
        lights.push_back(LightSourceEntry{0.0, depth, light});
        return;
    case SpotlightSource:
        if (!ComputeSpotLightInterval(ray, light, t0, t1))
            return;
        break;
    case CylinderSource:
        if (!ComputeCylinderLightInterval(ray, light, t0, t1))
            return;
        break;
    default:
        // Shadowless lights light no media.
        return;
    }
    // Written so that a stretch that is not a number takes no part.
    if (!(t0 < depth) || !(t1 > 0.001))
        return;
    // The reach is clipped to the ray: -2 to 50 on a ray of depth 8 becomes 0 to 8. The cone and
    // cylinder functions may therefore return negative starts and ends far beyond the hit.
    lights.push_back(LightSourceEntry{std::max(t0, 0.0), std::min(t1, depth), light});
}

// Finds where the ray runs inside the outer cone of a spotlight. A point at distance t has the
// axial coordinate pa + t * dd, and it lies on the cone where its squared distance from the light
// equals k times that coordinate squared. Both the axis and the ray direction must have unit
// length for the coefficients below to hold.
bool MediaFunction::ComputeSpotLightInterval(const Ray& ray, const LightSource* light, double& t0, double& t1)
{
    const Vector3d& axis = light->direction;
    const Vector3d& d = ray.Direction();
    const Vector3d p = ray.Origin() - light->center;
    const double c = light->falloff;
    const double plen = p.length();
    const double pa = dot(p, axis);
    const double dd = dot(axis, d);
    // The cosine of the angle between p and the axis is pa / plen. An origin at the light itself
    // has no such angle and counts as outside, which also avoids a division by zero.
    const bool outside = plen <= 1e-10 || pa / plen < c;

    // The origin is behind the light and the axial coordinate does not grow along the ray, so the
    // lit side is never reached.
    if (dd <= 0.0 && pa < 0.0)
        return false;

    // These are the coefficients of a*t*t + 2*b*t + q = 0. With the light at the origin, axis +z
    // and c*c = 0.5, a ray from (-5, 0, 3) along +x has a = 1, b = -5 and q = 34 - 18 = 16. The
    // discriminant is 9 and the hits are t = 2 and t = 8, where x is -3 and 3.
    const double k = 1.0 / (c * c);
    const double a = 1.0 - k * dd * dd;
    const double b = dot(p, d) - k * dd * pa;
    const double q = p.lengthSqr() - k * pa * pa;

    if (a == 0.0)
    {
        if (outside)
            return false;
        t0 = 0.0;
        t1 = -q / b;
        return true;
    }

    const double disc = b * b - q * a;
    if (disc <= -1e-10)
        return false;
    if (std::fabs(disc) < 1e-10)
    {
        if (!outside)
        {
            t0 = 0.0;
            t1 = -b / a;
        }
        else
        {
            t0 = -b / a;
            t1 = kFarEnd;
        }
        return true;
    }

    const double root = std::sqrt(disc);
    // When the ray runs closer to the axis direction than the cone's side does, a is negative and
    // the division reverses the order of the roots; hence the swap.
    double tmin = (-b - root) / a;
    double tmax = (-b + root) / a;
    if (tmin > tmax)
        std::swap(tmin, tmax);
    // Squaring the cone equation also admits the mirrored cone behind the light. The axial
    // coordinate tells them apart: a hit with a positive one is on the lit cone, the others are on
    // the mirror image or at the tip.
    const double h1 = dd * tmin + pa;
    const double h2 = dd * tmax + pa;

    if (h1 <= 0.0 && h2 <= 0.0)
        return false;
    if (h1 > 0.0 && h2 > 0.0)
    {
        // Both hits are on the lit cone, so the ray crosses it and is lit between them.
        t0 = tmin;
        t1 = tmax;
    }
    else if (h1 > 0.0)
    {
        if (outside)
        {
            t0 = tmin;
            t1 = kFarEnd;
        }
        else
        {
            t0 = 0.0;
            t1 = tmin;
        }
    }
    else
    {
        if (outside)
        {
            // The ray comes from behind and enters the lit cone at the later hit, never to leave
            // it. For the same 45 degree cone, a ray from (1, 0, -3) along +z has roots 2 and 4;
            // at 2 it is on the mirrored cone at z = -1, at 4 it enters the lit one at z = 1.
            t0 = tmax;
            t1 = kFarEnd;
        }
        else
        {
            t0 = 0.0;
            t1 = tmax > 0.0 ? tmax : kFarEnd;
        }
    }
    return true;
}

// Works like the cone test, but with the squared distance from the axis compared to falloff
// squared, which is a plain radius here. Only the half in front of the plane through the light's
// centre counts as lit.
bool MediaFunction::ComputeCylinderLightInterval(const Ray& ray, const LightSource* light, double& t0,
                                                 double& t1)
{
    const Vector3d& axis = light->direction;
    const Vector3d& d = ray.Direction();
    const Vector3d p = ray.Origin() - light->center;
    const double dd = dot(d, axis);
    const double pa = dot(p, axis);

    if (dd <= 0.0 && pa < 0.0)
        return false;

    const double a = 1.0 - dd * dd;
    if (a == 0.0)
        return false;
    const double b = dot(d, p) - dd * pa;
    // With radius 2, axis +z and a ray from (-5, 0, 1) relative to the light along +x, a is 1, b
    // is -5 and the discriminant is (4 + 1 - 26) + 25 = 4. The hits are t = 3 and t = 7. A ray
    // that misses or barely touches the cylinder is dropped by the test below.
    const double disc = (light->falloff * light->falloff + pa * pa - p.lengthSqr()) * a + b * b;
    if (disc <= 1e-10)
        return false;

    const double root = std::sqrt(disc);
    double tmin = (-b - root) / a;
    double tmax = (-b + root) / a;
    if (tmin > tmax)
        std::swap(tmin, tmax);
    const double h1 = dd * tmin + pa;
    const double h2 = dd * tmax + pa;

    if (h1 <= 0.0 && h2 <= 0.0)
        return false;
    if (h1 > 0.0 && h2 > 0.0)
    {
        t0 = tmin;
        t1 = tmax;
    }
    else if (h2 > 0.0)
    {
        t0 = 0.0;
        t1 = tmax;
    }
    else
    {
        // The ray enters the cylinder in front of the base plane and leaves
        // the lit half where it crosses that plane (dd < 0 here, since the
        // axial coordinate falls from h1 > 0 to h2 <= 0).
        t0 = tmin;
        t1 = -pa / dd;
    }
    return true;
}

void MediaFunction::ComputeMediaSampleInterval(const LitIntervalVector& litIntervals,
                                               MediaIntervalVector& intervals, const Media* medium)
{
    const std::size_t litCount = litIntervals.size();
    // Each stretch must get at least one interval, so the number of stretches overrides a smaller
    // intervals setting.
    const long long n = std::max<long long>(medium->intervals, (long long)litCount);

    if (litCount == 1)
    {
        const LitInterval& only = litIntervals[0];
        // Without a light to resolve and without a density pattern in the controlling medium, one
        // interval is enough for the whole stretch.
        if (!only.lit && medium->is_constant)
        {
            CutInterval(only, 1, intervals);
            return;
        }
        // Anything beyond the capacity raises the list's limit error on the
        // first part too many.
        CutInterval(only, std::min<long long>(n, (long long)MediaIntervalVector::capacity() + 1), intervals);
        return;
    }

    // Stretches are weighted by kind and not by length: ratio for a lit one, 1 - ratio for an
    // unlit one.
    double total = 0.0;
    for (const LitInterval& interval : litIntervals)
        total += interval.lit ? medium->ratio : 1.0 - medium->ratio;

    long long remaining = n;
    for (std::size_t i = 0; i < litCount; ++i)
    {
        const LitInterval& interval = litIntervals[i];
        const long long following = (long long)(litCount - 1 - i);
        const double weight = interval.lit ? medium->ratio : 1.0 - medium->ratio;
        // A ratio outside [0, 1] can give weights that do not share out:
        // keep the share a number within [0, n].
        double share = total > 0.0 ? weight / total * double(n) : 0.0;
        if (!(share >= 0.0))
            share = 0.0;
        share = std::min(share, double(n));
        // With ratio 0.75, n = 10 and an unlit stretch followed by a lit one, the shares are 2.5
        // and 7.5. The first gets 2 + 1 = 3 intervals and the second min(8, 7) = 7, which makes 10
        // again. Subtracting following reserves one interval for each stretch still to come.
        long long count = std::min((long long)share + 1, remaining - following);
        count = std::max<long long>(count, 1);
        CutInterval(interval, std::min<long long>(count, (long long)MediaIntervalVector::capacity() + 1),
                    intervals);
        remaining -= count;
    }
}

// Takes the fixed number of samples in every interval first, then adds samples where the emission
// still varies too much. The samples accumulate in the interval itself, and ComputeMediaColour
// divides by their number, so intervals may end with different counts.
void MediaFunction::ComputeMediaRegularSampling(MediaVector& medias, const LightSourceEntryVector& lights,
                                                MediaIntervalVector& intervals, const Ray& ray,
                                                const MediaEvaluation& eval, Trace::TraceTicket& ticket)
{
    const Media& control = *eval.controlling;
    const int method = control.sample_method;
    // An interval without a sample would be skipped by ComputeMediaColour, so at least one is
    // taken whatever the setting.
    const int minSamples = std::max(control.min_samples, 1);
    const int maxSamples = control.max_samples;
    const double jitter = control.jitter;

    threadData->Stats()[Media_Intervals] += intervals.size();

    RGBColour value;
    RGBColour opticalDepth;
    for (MediaInterval& interval : intervals)
    {
        if (eval.singleSample)
        {
            const double u = randomNumberGenerator();
            const double f = method == 2 ? (0.5 + u * jitter) / double(minSamples) : u;
            ComputeOneMediaSample(medias, lights, interval, ray, f, value, opticalDepth, method, eval,
                                  ticket);
            continue;
        }
        for (int k = 0; k < minSamples; ++k)
        {
            const double u = randomNumberGenerator();
            // Method 2 gives each sample its own slice of the interval: with 4 samples and no
            // jitter the fractions are 0.125, 0.375, 0.625 and 0.875. Otherwise the position is
            // purely random and samples may cluster.
            const double f = method == 2 ? (double(k) + 0.5 + u * jitter) / double(minSamples) : u;
            ComputeOneMediaSample(medias, lights, interval, ray, f, value, opticalDepth, method, eval,
                                  ticket);
        }
    }

    if (ray.IsShadowTestRay() || minSamples >= maxSamples || control.sample_thresholds == nullptr)
        return;

    // More samples until the variance of the mean falls below the
    // threshold of the sample count. The table holds one entry per count up
    // to max_samples, so an interval stops at max_samples samples.
    const int tableSize = control.SampleThresholdCount();
    const int limit = std::min(maxSamples, tableSize);
    for (MediaInterval& interval : intervals)
    {
        while (interval.samples >= 1 && interval.samples <= limit)
        {
            const int n = interval.samples;
            const double threshold = control.sample_thresholds[n - 1];
            bool settled = true;
            for (int c = 0; c < 3; ++c)
            {
                const float mean = interval.emission_sum[c] / float(n);
                // This is the variance of the mean, mean square minus squared mean, divided by n.
                // Samples 1 and 3 have sum 4 and square sum 10, so the mean is 2 and the result (5
                // - 4) / 2 = 0.5.
                const float variance = (interval.emission_square_sum[c] / float(n) - mean * mean) / float(n);
                // Every channel has to pass. The negated test makes a value that is not a number
                // count as unsettled, and the limit below then ends the loop.
                if (!(variance < float(threshold)))
                    settled = false;
            }
            if (settled || n >= limit)
                break;
            // Extra samples use random positions even under method 2, whose slices are laid out
            // for a fixed count.
            ComputeOneMediaSample(medias, lights, interval, ray, randomNumberGenerator(), value, opticalDepth,
                                  1, eval, ticket);
        }
    }
}

// Walks each interval in equal steps and lets the recursive function refine each step where
// neighbouring samples differ. Method 3 samples do not add to the interval's sums; the results are
// integrated here, with each step dimmed by the steps before it.
void MediaFunction::ComputeMediaAdaptiveSampling(MediaVector& medias, const LightSourceEntryVector& lights,
                                                 MediaIntervalVector& intervals, const Ray& ray,
                                                 const MediaEvaluation& eval, Trace::TraceTicket& ticket)
{
    const Media& control = *eval.controlling;
    const double jitter = control.jitter;
    // An aa_level of 3 gives depth 2. Each recursive call takes one middle sample, so a step then
    // costs at most 1 + 2 + 4 = 7 samples besides its two ends.
    const int depth = std::min(control.aa_level - 1, kMaxAdaptiveDepth);
    // Each step has a sample at both ends, and adjoining steps share one: min_samples = 5 gives 3
    // steps with end samples near 0, 1/3, 2/3 and 1. A setting of 1 or less still gives one step.
    const int steps = std::max(1, (control.min_samples + 1) / 2);
    const double s = 1.0 / double(steps);

    for (MediaInterval& interval : intervals)
    {
        ++threadData->Stats()[Media_Intervals];

        RGBColour value0;
        RGBColour depth0;
        ComputeOneMediaSample(medias, lights, interval, ray, (randomNumberGenerator() - 0.5) * jitter * s,
                              value0, depth0, 3, eval, ticket);
        interval.optical_depth = RGBColour();
        interval.emission_sum = RGBColour();

        for (int i = 0; i < steps; ++i)
        {
            RGBColour value1;
            RGBColour depth1;
            ComputeOneMediaSample(medias, lights, interval, ray,
                                  (double(i + 1) + (randomNumberGenerator() - 0.5) * jitter) * s, value1,
                                  depth1, 3, eval, ticket);
            RGBColour value;
            RGBColour opticalDepth;
            ComputeOneMediaSampleRecursive(medias, lights, interval, ray, double(i) * s, double(i + 1) * s,
                                           value, opticalDepth, value0, value1, depth0, depth1, depth, eval,
                                           ticket);
            for (int c = 0; c < 3; ++c)
            {
                // Both depths are expressed for the full interval length, so s scales them to the
                // step. With two steps of depth 0.4 each, the first is dimmed by exp(-0.1), half
                // its own depth, and the second by exp(-(0.2 + 0.4) * 0.5) = exp(-0.3).
                interval.emission_sum[c] +=
                    std::exp(-(opticalDepth[c] * 0.5f + interval.optical_depth[c]) * float(s)) * value[c];
                interval.optical_depth[c] += opticalDepth[c];
            }
            // The end sample becomes the start of the next step, which saves a sample and keeps
            // neighbouring steps consistent.
            value0 = value1;
            depth0 = depth1;
        }
        // Replaces the count of samples taken. The sums hold one full-interval figure per step, so
        // dividing by steps gives the mean: depths of 0.4 and 0.4 yield 0.4, not 0.8.
        interval.samples = steps;
    }
}

// Returns the average value and optical depth between the fractions d1 and d3, whose end samples
// the caller supplies. The averages stay in units of the full interval at any depth, so results of
// different levels can be combined directly.
void MediaFunction::ComputeOneMediaSampleRecursive(MediaVector& medias, const LightSourceEntryVector& lights,
                                                   MediaInterval& interval, const Ray& ray, double d1,
                                                   double d3, RGBColour& value, RGBColour& opticalDepth,
                                                   const RGBColour& value1, const RGBColour& value3,
                                                   const RGBColour& depth1, const RGBColour& depth3,
                                                   int depth, const MediaEvaluation& eval,
                                                   Trace::TraceTicket& ticket)
{
    const double jitter = eval.controlling->jitter;
    const double d2 = 0.5 * (d1 + d3);
    RGBColour value2;
    RGBColour depth2;
    ComputeOneMediaSample(medias, lights, interval, ray,
                          d2 + (randomNumberGenerator() - 0.5) * (d3 - d1) * jitter, value2, depth2, 3, eval,
                          ticket);

    // At the depth limit the three samples are averaged with equal weight, however much they
    // differ.
    if (depth < 1)
    {
        for (int c = 0; c < 3; ++c)
        {
            value[c] = (value1[c] + value2[c] + value3[c]) / 3.0f;
            opticalDepth[c] = (depth1[c] + depth2[c] + depth3[c]) / 3.0f;
        }
        return;
    }

    value = RGBColour();
    opticalDepth = RGBColour();
    RGBColour half;
    RGBColour halfDepth;

    RGBColour difference(value1[0] - value2[0], value1[1] - value2[1], value1[2] - value2[2]);
    if (difference.SumAbs() <= eval.aaThreshold)
    {
        for (int c = 0; c < 3; ++c)
        {
            // Each half contributes a third of its outer sample and a sixth of the middle one.
            // When neither half is subdivided the two sixths join, and the result equals the
            // equal-weight average used at the depth limit.
            value[c] += value1[c] / 3.0f + value2[c] / 6.0f;
            opticalDepth[c] += depth1[c] / 3.0f + depth2[c] / 6.0f;
        }
    }
    else
    {
        ComputeOneMediaSampleRecursive(medias, lights, interval, ray, d1, d2, half, halfDepth, value1, value2,
                                       depth1, depth2, depth - 1, eval, ticket);
        // The recursive result is the average over half the range, so it counts half. The call
        // overwrites both outputs before returning, which lets the second half reuse half and
        // halfDepth.
        Add(value, Scaled(half, 0.5));
        Add(opticalDepth, Scaled(halfDepth, 0.5));
    }

    // The halves are judged separately, so a sharp change in one of them does not cost samples in
    // the other.
    difference = RGBColour(value2[0] - value3[0], value2[1] - value3[1], value2[2] - value3[2]);
    if (difference.SumAbs() <= eval.aaThreshold)
    {
        for (int c = 0; c < 3; ++c)
        {
            value[c] += value2[c] / 6.0f + value3[c] / 3.0f;
            opticalDepth[c] += depth2[c] / 6.0f + depth3[c] / 3.0f;
        }
    }
    else
    {
        ComputeOneMediaSampleRecursive(medias, lights, interval, ray, d2, d3, half, halfDepth, value2, value3,
                                       depth2, depth3, depth - 1, eval, ticket);
        Add(value, Scaled(half, 0.5));
        Add(opticalDepth, Scaled(halfDepth, 0.5));
    }
}

// Evaluates all media at the fraction f of the interval and returns the light emitted or scattered
// there and the optical depth, both as if the sample stood for the full interval. Methods other
// than 3 also add the results to the interval's sums; for method 3 the caller integrates them.
void MediaFunction::ComputeOneMediaSample(MediaVector& medias, const LightSourceEntryVector& lights,
                                          MediaInterval& interval, const Ray& ray, double f, RGBColour& value,
                                          RGBColour& opticalDepth, int method, const MediaEvaluation& eval,
                                          Trace::TraceTicket& ticket)
{
    ++threadData->Stats()[Media_Samples];

    const double d = interval.start + f * interval.length;
    const Vector3d point = ray.Origin() + d * ray.Direction();
    const bool shadow = ray.IsShadowTestRay();

    RGBColour extinction;
    RGBColour emission;
    RGBColour scattering;
    for (const Media* medium : medias)
    {
        // Starts at full density, so a medium without a pattern uses its coefficients unchanged. A
        // shadow test skips the two colours it has no use for.
        RGBColour density(1.0f);
        if (medium->density != nullptr)
            Evaluate_Density_Pigment(medium->density, point, density, threadData);
        Add(extinction, Mul(density, medium->extinction));
        if (!shadow)
        {
            Add(emission, Mul(density, medium->emission));
            Add(scattering, Mul(density, medium->scattering));
        }
    }

    opticalDepth = Scaled(extinction, interval.length);
    if (method != 3)
        Add(interval.optical_depth, opticalDepth);

    if (!shadow && !ray.IsPhotonRay() && eval.useScattering)
    {
        if (interval.lit)
        {
            // The flag belongs to the thread and is set only while the lights are tested; the old
            // value is put back for whatever the caller is shading.
            const bool savedIgnore = threadData->litObjectIgnoresPhotons;
            threadData->litObjectIgnoresPhotons = eval.ignorePhotons;
            for (std::size_t j = interval.first_light; j <= interval.last_light && j < lights.size(); ++j)
            {
                const LightSourceEntry& entry = lights[j];
                // Lights of merged stretches share one range, so a light whose own reach does not
                // contain this distance is passed over here.
                if (d < entry.start || d > entry.end)
                    continue;
                Ray lightRay(ray);
                double lightDepth = 0.0;
                RGBColour lightColour;
                // A false result means that light arrives; lightColour and lightRay then describe
                // it, and the scattered part is added to emission, so both are treated alike from
                // here on.
                if (!trace->TestShadow(*entry.light, lightDepth, lightRay, point, lightColour, ticket))
                    ComputeMediaScatteringAttenuation(medias, emission, scattering, lightColour, ray,
                                                      lightRay);
            }
            threadData->litObjectIgnoresPhotons = savedIgnore;
        }
        // Photons are gathered in unlit intervals too, since they can arrive where no light shines
        // directly.
        if (photonGatherer != nullptr && photonGatherer->map != nullptr &&
            photonGatherer->map->numPhotons > 0)
            ComputeMediaPhotons(medias, emission, scattering, ray, point);
    }

    value = Scaled(emission, interval.length);
    if (method != 3)
    {
        // The light of a sample is dimmed by the medium between the start of the interval and the
        // sample. With extinction 0.5, length 2 and f = 0.5 the factor is exp(-0.5). The dimming
        // by earlier intervals follows in ComputeMediaColour.
        value = Mul(value, ExpNeg(Scaled(extinction, f * interval.length)));
        Add(interval.emission_sum, value);
        // The squares serve the variance test in ComputeMediaRegularSampling.
        Add(interval.emission_square_sum, Mul(value, value));
    }
    ++interval.samples;
}

// Weights the scattered light by direction. The cosine is 1 when the ray looks straight towards
// the light, so the light continues forward, and -1 when the light is behind the viewer.
double MediaFunction::PhaseValue(const Media& medium, double cosine)
{
    switch (medium.type)
    {
    case MIE_HAZY_SCATTERING:
        // Strongly forward: about 5.77 at cosine 1, but only 0.577 at cosine -1. The murky type
        // below has the same form with a narrower peak.
        return 0.576655375 + 5.189898374999999 * std::pow((1.0 + cosine) / 2.0, 8.0);
    case MIE_MURKY_SCATTERING:
        return 0.495714547 + 24.785727350000002 * std::pow((1.0 + cosine) / 2.0, 32.0);
    case RAYLEIGH_SCATTERING:
        return 0.799372013 * (1.0 + cosine * cosine);
    case HENYEY_GREENSTEIN_SCATTERING:
    {
        const double g = medium.eccentricity;
        // An eccentricity of 0 gives 1 in every direction, like isotropic scattering. With 0.5 the
        // weight is 0.75 / 0.125 = 6 at cosine 1 and 0.75 / 3.375, about 0.22, at cosine -1.
        return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * cosine, 1.5);
    }
    default:
        return 1.0;
    }
}

// The scattering colour is already summed over the media, so their phase values are averaged into
// one: 1 and 3 give 2. The list must not be empty because of the division; ComputeMedia returns
// early in that case.
void MediaFunction::ComputeMediaScatteringAttenuation(const MediaVector& medias, RGBColour& output,
                                                      const RGBColour& scattering,
                                                      const RGBColour& lightColour, const Ray& ray,
                                                      const Ray& lightRay)
{
    const double cosine = dot(ray.Direction(), lightRay.Direction());
    double phase = 0.0;
    for (const Media* medium : medias)
        phase += PhaseValue(*medium, cosine);
    phase /= double(medias.size());
    for (int c = 0; c < 3; ++c)
        output[c] += float(double(scattering[c]) * phase * double(lightColour[c]));
}

void MediaFunction::ComputeMediaPhotons(const MediaVector& medias, RGBColour& output,
                                        const RGBColour& scattering, const Ray& ray, const Vector3d& point)
{
    ++threadData->Stats()[Gather_Performed_Count];
    const double radius = photonGatherer->gatherPhotonsAdaptive(point, Vector3d(), false);
    // Nothing is added for a radius of zero or one that is not a number, since the density below
    // divides by its cube.
    if (!(radius > 0.0))
        return;

    RGBColour sum;
    for (int j = 0; j < photonGatherer->gathered.count; ++j)
    {
        const Photon& photon = *photonGatherer->gathered.photons[j];
        RGBColour photonColour;
        photonRgbe2colour(photonColour, photon.colour);
        const Vector3d direction = DecodePhotonDirection(photon.theta, photon.phi);
        Ray lightRay;
        lightRay.Origin() = Vector3d(photon.position[0], photon.position[1], photon.position[2]) - direction;
        lightRay.Direction() = direction;
        // Each photon is treated like a small light of its own and goes through the same phase
        // weighting as direct light, collected apart in sum because the density applies to the
        // photons only.
        ComputeMediaScatteringAttenuation(medias, sum, scattering, photonColour, ray, lightRay);
    }
    // One over the volume of the gathering sphere, 3 / (4 * pi * r^3). Doubling the radius divides
    // the result by 8, so widely spread photons count for less.
    const double density = 0.75 / (M_PI * radius * radius * radius);
    Add(output, Scaled(sum, density));
}

// Combines the intervals from the ray's origin outwards and applies the result to the colour
// behind the medium. total is the optical depth passed so far, and it must not include the current
// interval yet when that interval's light is dimmed.
void MediaFunction::ComputeMediaColour(const MediaIntervalVector& intervals, RGBColour& colour,
                                       float& transmit)
{
    RGBColour total;
    RGBColour emission;
    for (const MediaInterval& interval : intervals)
    {
        // An interval without samples has no mean and would divide by zero.
        if (interval.samples <= 0)
            continue;
        const float weight = 1.0f / float(interval.samples);
        const RGBColour attenuation = ExpNeg(total);
        for (int c = 0; c < 3; ++c)
        {
            // Two intervals with mean emission 1 and mean depth 0.5 each give 1 + exp(-0.5), about
            // 1.61, and leave exp(-1), about 0.37, of the light from behind.
            emission[c] += attenuation[c] * interval.emission_sum[c] * weight;
            total[c] += interval.optical_depth[c] * weight;
        }
    }
    const RGBColour through = ExpNeg(total);
    for (int c = 0; c < 3; ++c)
        colour[c] = colour[c] * through[c] + emission[c];
    // The three weights add up to 1, so a grey medium that lets half the light through halves
    // transmit. It is multiplied in, which keeps the effect of media passed earlier.
    transmit *= 0.297f * through[0] + 0.589f * through[1] + 0.114f * through[2];
}

} // namespace qel
