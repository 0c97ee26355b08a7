/*
 * Answers each request for indirect light from samples cached near the point, or else by tracing a
 * hemisphere of rays whose result is blended in and stored for later requests. ComputeAmbient
 * makes that choice and GatherLight does the tracing, through a tracer that holds this same object
 * as its radiosity functor, so a hit can come back into ComputeAmbient one bounce deeper. The
 * ticket carries depth, quality and trace limits through that loop, and the depth picks the
 * settings and the direction generator. BeforeTile must come first, as it takes the block pool and
 * creates the direction sequences; StartBlock then reseeds them, and AfterTile gives the pool
 * back.
 */
#include "backend/lighting/radiosityfunction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/render/ray.h"
#include "backend/scene/quality.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/precomputedsequences.h"
#include "base/types.h"

namespace qel
{

namespace
{

// Quality features of the sample rays' tracer, before media and subsurface.
constexpr unsigned int kSampleRayQuality = 0x174;

// Nearest hit depth before any sample ray is traced.
constexpr double kNoNearestHit = 2e10;

unsigned int SampleRayQuality(const SceneRadiositySettings& rs)
{
    return kSampleRayQuality | (rs.media ? kQualityMedia : 0u) | (rs.subsurface ? kQualitySubsurface : 0u);
}

Vector3d NormalisedOrZero(const Vector3d& v)
{
    // A zero vector is returned as it is, since dividing by its length would fill the frame axes
    // with NaN.
    const double length = v.length();
    return length > 0.0 ? v / length : v;
}

// The share of the sample rays, k of n, that a hit surface must grant for
// the k-th ray to count: evenly spread over [0, 1], and 0 for a lone ray.
float ImportanceQueried(unsigned int k, unsigned int n)
{
    // With n = 5 the rays ask for 0, 0.25, 0.5, 0.75 and 1, so a surface that grants 0.5 has the
    // first three counted. The test on n also avoids a division by zero.
    return n > 1 ? float(double(k) / double(n - 1)) : 0.0f;
}

// A well-spread 32-bit value of a block serial and a second number.
std::uint32_t BlockStreamSeed(std::uint32_t serial, unsigned int n)
{
    return SpreadSeedBits(serial * 0x85EBCA6Bu + std::uint32_t(n) * 0xC2B2AE35u + 0x27D4EB2Fu);
}

} // namespace

// Members are built in the order of their declaration, so trace is handed mediaFunction and this
// object before either is complete; their constructors may keep such references but not call
// through them. For the same reason recursionSettings must stay declared before
// directionGenerators, which takes its size. Passes other than the final trace scale the error
// bound by lowErrorFactor.
RadiosityFunction::RadiosityFunction(const std::shared_ptr<SceneData>& sd, SceneThreadData* td,
                                     const SceneRadiositySettings& rs, RadiosityCache& rc,
                                     Trace::CooperateFunctor& cf, bool ft, const Vector3d& camera)
    : trace(sd, td, SampleRayQuality(rs), cf, mediaFunction, *this),
      mediaFunction(td, &trace, &photonGatherer), photonGatherer(&sd->mediaPhotonMap, sd->photonSettings),
      threadData(td), cache(rc), errorBound(ft ? rs.errorBound : rs.errorBound * rs.lowErrorFactor),
      isFinalTrace(ft), cameraPosition(camera), settings(rs), recursionSettings(rs.GetRecursionSettings(ft)),
      directionGenerators(recursionSettings.size())
{
}

RadiosityFunction::~RadiosityFunction()
{
    // Still set only if no AfterTile followed the last BeforeTile, as when an exception cuts a
    // tile short.
    if (blockPool != nullptr)
        cache.ReleaseBlockPool(blockPool);
    blockPool = nullptr;
}

bool RadiosityFunction::CheckRadiosityTraceLevel(const Trace::TraceTicket& ticket)
{
    // With a limit of 2, queries at depths 0 and 1 pass, while the hits of rays shot from depth 1
    // arrive with depth 2 and are refused.
    return ticket.radiosityRecursionDepth < settings.recursionLimit;
}

void RadiosityFunction::GetTopLevelStats(long& queryCount, float& reuseSum) const
{
    // ComputeAmbient adds to both at depth 0 and they run on across tiles, so their quotient is a
    // mean per query; the count is zero just after a reset.
    queryCount = topLevelQueryCount;
    reuseSum = topLevelReuseSum;
}

void RadiosityFunction::ResetTopLevelStats()
{
    topLevelQueryCount = 0;
    topLevelReuseSum = 0.0f;
}

void RadiosityFunction::BeforeTile(int id, unsigned int step)
{
    if (step != pretraceStep)
    {
        int base;
        // A pass has five counters in a row, one for each bounce: step 1 starts at PTS1_R0, step 2
        // at + 5, step 4 at + 15, and the steps past 4 share the row at + 20.
        if (isFinalTrace)
            base = Radiosity_SamplesTaken_Final_R0;
        else if (step >= 1 && step <= 4)
            base = Radiosity_SamplesTaken_PTS1_R0 - 5 + 5 * int(step);
        else
            base = Radiosity_SamplesTaken_PTS1_R0 + 20;
        for (std::size_t i = 0; i < directionGenerators.size(); ++i)
        {
            // Bounce indices from 4 up share the last counter of the row; without the cap they
            // would run into the next pass's row.
            const int bounce = int(std::min<std::size_t>(i, 4));
            directionGenerators[i].sampleCounter = base + bounce;
            directionGenerators[i].queryCounter = Radiosity_Query_Count_R0 + bounce;
            directionGenerators[i].weightCounter = Radiosity_Weight_R0 + bounce;
        }
    }
    pretraceStep = step;
    tileId = id;

    // Clamped before narrowing, so a setting of -3 becomes 1 instead of a huge unsigned value. The
    // size matters at a generator's first Reset alone, as later ones keep the sequence they have.
    const auto poolSize = unsigned(std::clamp<std::int64_t>(settings.directionPoolSize, 1, 0x7fffffff));
    for (SampleDirectionGenerator& generator : directionGenerators)
        generator.Reset(poolSize);

    // A pool still held means that AfterTile was left out; acquiring another would overwrite the
    // sole pointer to it here.
    if (blockPool != nullptr)
        throw qel_base::Exception("RadiosityFunction", __FILE__, __LINE__, "cacheBlockPool == NULL");
    blockPool = cache.AcquireBlockPool();
}

void RadiosityFunction::AfterTile()
{
    // A repeated call finds null and does nothing. The null also makes ComputeAmbient return a
    // cleared colour until the next BeforeTile.
    if (blockPool != nullptr)
        cache.ReleaseBlockPool(blockPool);
    blockPool = nullptr;
}

void RadiosityFunction::StartBlock(std::uint32_t serial, unsigned int step)
{
    // Apart from the seeds the block's pixel tracer uses for the same
    // serial, so that the two tracers draw different values.
    const std::uint32_t seed = BlockStreamSeed(serial, step);
    trace.StartBlock(seed);
    mediaFunction.StartBlock(seed);
    // Each bounce gets its own seed from the block's seed and its index, so that the bounces do
    // not walk through the same directions in step. Before the first BeforeTile there are no
    // sequences to seed.
    for (std::size_t i = 0; i < directionGenerators.size(); ++i)
        if (directionGenerators[i].directions)
            directionGenerators[i].directions->Seed(BlockStreamSeed(seed, unsigned(i)));
}

void RadiosityFunction::ComputeAmbient(const Vector3d& point, const Vector3d& rawNormal,
                                       const Vector3d& layerNormal, RGBColour& ambient, double weight,
                                       Trace::TraceTicket& ticket)
{
    const int depth = ticket.radiosityRecursionDepth;
    // A caller that skipped the depth check gets no indirect light.
    if (depth < 0 || std::size_t(depth) >= recursionSettings.size() || blockPool == nullptr)
    {
        ambient.Clear();
        return;
    }
    const RadiosityRecursionSettings& rs = recursionSettings[std::size_t(depth)];
    SampleDirectionGenerator& generator = directionGenerators[std::size_t(depth)];
    RenderStatistics& stats = threadData->Stats();

    // The chosen normal orients the hemisphere and the cache lookup; rawNormal is still passed on,
    // to reject directions that point below the real surface.
    const Vector3d& normal = settings.normal ? layerNormal : rawNormal;

    ++stats[IntCounterIndex(generator.queryCounter)];
    stats[FloatCounterIndex(generator.weightCounter)] += weight;

    // Queries that count for little tolerate more error: a weight of 0.25 or more keeps the bound,
    // while a weight of 0.05 adds 0.2 to it, before the depth's own factor.
    double err = errorBound;
    if (weight < 0.25)
        err += 0.25 - weight;

    // The code below relies on ambient only when the returned weight is positive.
    double reuse = cache.FindReusableBlock(stats, err * rs.errorBoundFactor, point, normal, ambient, depth,
                                           int(pretraceStep), tileId);
    if (depth == 0)
    {
        ++topLevelQueryCount;
        topLevelReuseSum += float(4.0 * reuse);
    }

    // With a reuseCount of 4, a reuse weight of 1 suffices in any pass, and the final trace takes
    // any positive weight unless alwaysSample is set. The floor of 1 keeps a count of 0 from
    // accepting an empty lookup and from becoming a divisor below.
    const double reuseCount = double(std::max(rs.reuseCount, 1));
    if (4.0 * reuse >= reuseCount || (isFinalTrace && !settings.alwaysSample && reuse > 0.0))
    {
        ++stats[Radiosity_ReuseCount];
        if (depth == 0)
            ++stats[Radiosity_TopLevel_ReuseCount];
        if (isFinalTrace)
            ++stats[Radiosity_Final_ReuseCount];
    }
    else
    {
        RGBColour gathered;
        const double quality = GatherLight(point, rawNormal, normal, gathered, ticket);
        if (reuse <= 0.0)
            ambient = gathered;
        else if (reuse + quality > 0.0)
        {
            // A mean weighted by quality: 0.8 gathered at quality 1 and 0.4 cached at weight 0.25
            // give 0.9 / 1.25 = 0.72. The cache already holds the gathered colour by itself, not
            // this blend.
            for (int c = 0; c < 3; ++c)
                ambient[c] =
                    float((double(gathered[c]) * quality + double(ambient[c]) * reuse) / (reuse + quality));
        }
        reuse += quality;

        ++stats[Radiosity_GatherCount];
        ++stats[IntCounterIndex(generator.sampleCounter)];
        if (depth == 0)
            ++stats[Radiosity_TopLevel_GatherCount];
        if (isFinalTrace)
            ++stats[Radiosity_Final_GatherCount];
    }

    // A total weight of 0.5 against a reuseCount of 4 caps the quality at 0.5. If a sample ray led
    // here, GatherLight one bounce up reads this value as that ray's weight.
    ticket.radiosityQuality = std::min(ticket.radiosityQuality, float(4.0 * reuse / reuseCount));

    // Grey and brightness come after GatherLight has stored its sample, so the cached colour lacks
    // this bounce's adjustment. A threshold of 0.5 turns (1, 0, 0), whose grey is 0.297, into
    // (0.6485, 0.1485, 0.1485).
    const double g = settings.grayThreshold;
    if (g != 0.0)
    {
        const double grey = 0.297 * ambient.red() + 0.589 * ambient.green() + 0.114 * ambient.blue();
        for (int c = 0; c < 3; ++c)
            ambient[c] = float((1.0 - g) * ambient[c] + g * grey);
    }
    ambient *= float(settings.brightness);
}

// The colour is the weighted mean of the accepted rays, and the quality is the total weight
// divided by the number of rays traced, rejected ones included.
double RadiosityFunction::GatherLight(const Vector3d& point, const Vector3d& rawNormal,
                                      const Vector3d& normal, RGBColour& colour, Trace::TraceTicket& ticket)
{
    const int depth = ticket.radiosityRecursionDepth;
    const RadiosityRecursionSettings& rs = recursionSettings[std::size_t(depth)];
    SampleDirectionGenerator& generator = directionGenerators[std::size_t(depth)];
    RenderStatistics& stats = threadData->Stats();

    // The caller goes on using this ticket, so the fields changed for the sample rays are saved
    // here and put back at the end; a return added in between would have to restore them too.
    const unsigned int savedTraceLevel = ticket.traceLevel;
    const unsigned int savedMaxAllowed = ticket.maxAllowedTraceLevel;
    const double savedBailout = ticket.adcBailout;
    const int savedStochasticDepth = ticket.stochasticDepth;
    const unsigned int savedStochasticCount = ticket.stochasticCount;
    const float savedBlink = ticket.blinkValue;
    const float savedQuality = ticket.radiosityQuality;
    const float savedImportanceQueried = ticket.radiosityImportanceQueried;
    const float savedImportanceFound = ticket.radiosityImportanceFound;
    const bool savedTransparentBackground = ticket.transparentBackground;

    unsigned int n = unsigned(std::max(rs.sampleCount, 1));
    ticket.traceLevel = unsigned(rs.traceLevel);
    // Leaves room above the start level even if the caller's limit is lower: a start level of 5
    // with a limit of 3 gives 6.
    ticket.maxAllowedTraceLevel = std::max(unsigned(rs.traceLevel) + 1, savedMaxAllowed);
    ticket.adcBailout = settings.adcBailout;
    ticket.stochasticDepth = 1;
    ticket.stochasticCount = n;

    const double distance = (cameraPosition - point).length();
    // The reuse radii grow with the distance from the camera, so far samples serve wider areas. An
    // infinite factor is handled apart because infinity times a distance of zero is NaN.
    const double minRadius = rs.minReuseFactor * distance;
    const double maxRadius = std::isinf(rs.maxReuseFactor) ? std::numeric_limits<double>::infinity()
                                                           : rs.maxReuseFactor * distance;
    const double rayWeight = std::max(rs.rayWeight, settings.adcBailout + 1e-10);

    // Where both normals agree, no direction of the hemisphere needs testing against the raw
    // surface.
    const Vector3d diff = rawNormal - normal;
    const bool same = std::fabs(diff.x()) + std::fabs(diff.y()) + std::fabs(diff.z()) < 1e-10;
    // May lower n to the length of the sequence; the loop and the importance shares must use the
    // lowered value.
    generator.InitSequence(n, rawNormal, normal, same);

    RGBColour colourSum;
    double weightSum = 0.0;
    double nearest = kNoNearestHit;
    Vector3d nearestDirection = normal;
    double harmonicSum = 0.0;
    unsigned int taken = 0;
    unsigned int takenRawOnly = 0;

    for (unsigned int k = 0; k < n; ++k)
    {
        Vector3d direction;
        // A switch to the raw normal can come in the middle of the round: rays already traced stay
        // in the sums and k keeps its place.
        if (!generator.GetDirection(direction))
        {
            if (generator.RawNormalOnly())
                break;
            // The layer normal leans too far from the surface: go on around
            // the raw normal alone.
            generator.InitSequence(n, rawNormal, normal, true);
            if (!generator.GetDirection(direction))
                break;
        }

        // Reset for each ray, since a query at its hit can lower the value, and what is left
        // becomes the ray's weight.
        ticket.radiosityQuality = 1.0f;
        ++ticket.radiosityRecursionDepth;
        ticket.blinkValue = 0.5f;
        ticket.radiosityImportanceQueried = ImportanceQueried(k, n);
        // A ray that is not traced finds what a miss finds.
        ticket.radiosityImportanceFound = settings.defaultImportance;
        ticket.transparentBackground = false;

        Ray ray(point, direction, Ray::OtherRay, false, false, true);
        ray.blinkValue = 0.5f;
        RGBColour sample;
        const double hitDepth = trace.TraceRay(ray, sample, float(rayWeight), ticket, false);
        --ticket.radiosityRecursionDepth;
        ticket.transparentBackground = savedTransparentBackground;

        const float found = ticket.radiosityImportanceFound;
        if (ticket.radiosityImportanceQueried <= found)
        {
            double s = ticket.radiosityQuality;
            // Accepted rays make up for the rejected ones: with n = 5 and 0.5 granted, floor(0.5 x
            // 4) + 1 = 3 rays pass and weigh 5/3 each, again 5 in total.
            if (found < 1.0f)
                s *= double(n) / (std::floor(double(found) * double(n - 1)) + 1.0);
            if (settings.maxSample > 0.0)
            {
                // Scales the whole colour, which keeps its hue: with maxSample 2, (4, 2, 0)
                // becomes (2, 1, 0).
                const double m = std::max({sample.red(), sample.green(), sample.blue()});
                if (m > settings.maxSample)
                    sample *= float(settings.maxSample / m);
            }
            weightSum += s;
            colourSum += sample * float(s);
        }

        // Rays rejected for their importance still count here, because the distances describe the
        // surroundings and not the light.
        if (hitDepth < nearest)
        {
            nearest = hitDepth;
            nearestDirection = direction;
        }
        harmonicSum += 1.0 / hitDepth;
        ++taken;
        if (generator.RawNormalOnly())
            ++takenRawOnly;
    }

    stats[Radiosity_RayCount] += taken;
    if (depth == 0)
        stats[Radiosity_TopLevel_RayCount] += taken;
    if (isFinalTrace)
        stats[Radiosity_Final_RayCount] += taken;

    // If no ray was accepted, the sum is passed on undivided, since the weight is zero.
    colour = weightSum > 0.0 ? colourSum / float(weightSum) : colourSum;
    // Without a single direction above the surface there is nothing to store.
    const double quality = taken > 0 ? weightSum / double(taken) : 0.0;

    if (taken == 0 || nearest <= maxRadius * 0.0001)
        ++stats[Radiosity_UnsavedCount];
    else
    {
        // Near hits dominate a harmonic mean: depths 1 and 9 give 2 / (1 + 1/9) = 1.8, not 5. The
        // upper limit is applied last and wins if the two cross.
        double harmonicMean = harmonicSum > 0.0 ? double(taken) / harmonicSum : maxRadius;
        harmonicMean = std::min(std::max(harmonicMean, minRadius), maxRadius);
        // The stored normal is the one that most of the rays were spread around.
        const Vector3d& storedNormal = 2 * takenRawOnly > taken ? rawNormal : normal;
        cache.AddBlock(blockPool, &stats, point, storedNormal, nearestDirection, colour, harmonicMean,
                       nearest, quality, depth, int(pretraceStep), tileId);
    }

    ticket.traceLevel = savedTraceLevel;
    ticket.maxAllowedTraceLevel = savedMaxAllowed;
    ticket.adcBailout = savedBailout;
    ticket.stochasticDepth = savedStochasticDepth;
    ticket.stochasticCount = savedStochasticCount;
    ticket.blinkValue = savedBlink;
    ticket.radiosityImportanceQueried = savedImportanceQueried;
    ticket.radiosityImportanceFound = savedImportanceFound;
    // Not a plain restore: the better of the two qualities goes back, and ComputeAmbient then
    // lowers it to its own cap.
    ticket.radiosityQuality = std::max(savedQuality, float(quality));
    return quality;
}

void RadiosityFunction::SampleDirectionGenerator::Reset(unsigned int poolSize)
{
    if (!directions)
        directions = GetSubRandomCosWeightedDirectionGenerator(0, poolSize);
}

unsigned int RadiosityFunction::SampleDirectionGenerator::InitSequence(unsigned int& count,
                                                                       const Vector3d& raw,
                                                                       const Vector3d& normal, bool rawOnly)
{
    const std::uint64_t cycle = directions ? directions->CycleLength() : 0;
    const std::size_t length = cycle == 0 || cycle > 0x7fffffffu ? 0x7fffffffu : std::size_t(cycle);
    count = unsigned(std::min<std::size_t>(count, length));
    // Around a leaning normal some directions fall below the surface and are dropped, so a count
    // of 35 gets up to 175 tries. Around the raw normal none are dropped, and the sequence's
    // length is the limit.
    remainingDirections = rawOnly ? length : std::min<std::size_t>(5 * std::size_t(count), length);
    if (!directions)
        remainingDirections = 0;
    rawNormalOnly = rawOnly;
    rawNormal = raw;

    frameY = rawOnly ? raw : normal;
    // The helper axis must not be parallel to frameY, or the cross product would vanish; y
    // replaces z once the normal comes within about 26 degrees of the z axis.
    const Vector3d axis = std::fabs(frameY.z()) > 0.9 ? Vector3d(0.0, 1.0, 0.0) : Vector3d(0.0, 0.0, 1.0);
    frameX = NormalisedOrZero(cross(frameY, axis));
    frameZ = NormalisedOrZero(cross(frameX, frameY));
    return unsigned(length);
}

bool RadiosityFunction::SampleDirectionGenerator::GetDirection(Vector3d& out)
{
    while (remainingDirections > 0)
    {
        const Vector3d s = (*directions)();
        // The sequence has y as its pole, so normals within about 2.6 degrees of +y or -y take the
        // direction as it is or negated, without the frame.
        if (frameY.y() > 0.999)
            out = s;
        else if (frameY.y() < -0.999)
            out = -s;
        else
            out = s.x() * frameX + s.y() * frameY + s.z() * frameZ;
        // Rejected directions use up tries too, which bounds the loop. After a false return, out
        // may hold a rejected direction.
        --remainingDirections;
        if (rawNormalOnly || dot(out, rawNormal) > 0.0)
            return true;
    }
    return false;
}

} // namespace qel
