// The tracer core: construction, the two TraceRay forms with the trace level,
// ADC bailout, cooperate and radiosity importance rules, the nearest-hit
// searches (answered by the scene query) and the ray-object conditions.
#include "backend/render/trace.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "backend/scene/quality.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/precomputedsequences.h"
#include "backend/support/statistics.h"
#include "base/errors.h"

namespace qel
{

namespace
{

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Depth of an intersection that has no hit yet.
constexpr double kNoHitDepth = 2e10;
// A maximum depth below this means no limit.
constexpr double kMinMaxDepth = 1e-10;
// The light-colour cache keeps at least this many levels.
constexpr int kMinLightColourLevels = 20;
// The deepest trace level a scene can ask for.
constexpr int kMaxSceneTraceLevel = 256;
// Rays between two cooperate calls for rays that are not primary.
constexpr std::uint64_t kCooperateInterval = 16;
// The depth below which the small-tolerance condition refuses hits.
constexpr double kSmallTolerance = 0.001;

} // namespace

void Trace::RadiosityFunctor::ComputeAmbient(const Vector3d&, const Vector3d&, const Vector3d&, RGBColour&,
                                             double, TraceTicket&)
{
}

bool Trace::RadiosityFunctor::CheckRadiosityTraceLevel(const TraceTicket&)
{
    return false;
}

Trace::Trace(const std::shared_ptr<SceneData>& sd, SceneThreadData* td, unsigned int qf, CooperateFunctor& cf,
             MediaFunctor& mf, RadiosityFunctor& rf)
    : lightColorCacheIndex(-1), sceneData(sd), highestTraceLevel(0), qualityFlags(qf), sceneQuery(*sd, td),
      crandSeed(0), randomNumbers(0.0, 1.0, 32768), randomNumberGenerator(&randomNumbers),
      ssltUniformDirectionGenerator(GetSubRandomDirectionGenerator(0, 0)),
      stochasticRandomGenerator(GetRandomDoubleGenerator(0.0, 1.0)), threadData(td), cooperate(cf), media(mf),
      radiosity(rf)
{
    const std::size_t lights = threadData->lightSources.size();
    level1ShadowCache.assign(lights, nullptr);
    otherShadowCache.assign(lights, nullptr);

    // The parser keeps the trace level within 1 to 256; a scene built
    // otherwise still gets a cache of sensible size.
    const int maxLevel = std::clamp(sceneData->parsedMaxTraceLevel, 0, kMaxSceneTraceLevel);
    const std::size_t levels = std::size_t(std::max(maxLevel + 1, kMinLightColourLevels));
    lightColorCache.assign(levels, std::vector<LightColorCache>(lights));
}

Trace::~Trace() = default;

namespace
{

// A well-spread 32-bit value of a seed and a stream number, so that
// neighbouring blocks and the several streams of one block start far apart.
std::uint32_t StreamSeed(std::uint32_t seed, std::uint32_t stream)
{
    return SpreadSeedBits(seed * 0x9E3779B9u + stream * 0x85EBCA6Bu + 0x68E31DA4u);
}

} // namespace

void Trace::StartBlock(std::uint32_t serial)
{
    randomNumberGenerator.SetSeed(StreamSeed(serial, 0));
    stochasticRandomGenerator->Seed(StreamSeed(serial, 1));
    ssltUniformDirectionGenerator->Seed(StreamSeed(serial, 2));
    crandSeed = StreamSeed(serial, 3);
    threadData->randomNumberGenerator->Seed(StreamSeed(serial, 4));
    std::fill(level1ShadowCache.begin(), level1ShadowCache.end(), nullptr);
    std::fill(otherShadowCache.begin(), otherShadowCache.end(), nullptr);
}

double Trace::TraceRay(const Ray& ray, RGBFTColour& colour, float weight, TraceTicket& ticket,
                       bool continuedRay, double maxDepth)
{
    RenderStatistics& stats = threadData->Stats();
    const std::uint64_t counted = stats[Number_Of_Rays]++;
    if (ray.IsPrimaryRay() || counted % kCooperateInterval == 0)
        cooperate();

    const double rayWeight = weight;
    if (ticket.traceLevel >= ticket.maxAllowedTraceLevel || !(rayWeight >= ticket.adcBailout))
    {
        if (rayWeight < ticket.adcBailout)
            ++stats[ADC_Saves];
        colour.Clear();
        return kInfinity;
    }

    Intersection isect;
    isect.depth = maxDepth >= kMinMaxDepth ? maxDepth : kNoHitDepth;

    const NoSomethingFlagRayObjectCondition precondition;
    const TrueRayObjectCondition postcondition;
    const bool found = FindIntersection(isect, ray, precondition, postcondition);
    const double depth = found ? isect.depth : kInfinity;

    if (ticket.radiosityImportanceQueried >= 0.0f)
    {
        const ObjectBase* object = found ? isect.object : nullptr;
        ticket.radiosityImportanceFound = (object != nullptr && object->hasRadiosityImportance)
                                              ? float(object->radiosityImportance)
                                              : sceneData->radiositySettings.defaultImportance;
        if (ticket.radiosityImportanceFound < ticket.radiosityImportanceQueried)
            return depth;
    }

    // Puts the ticket back as it came, also when an exception passes.
    struct TicketScope
    {
        TicketScope(TraceTicket& t, bool c) : ticket(t), continued(c), queried(t.radiosityImportanceQueried)
        {
            ticket.radiosityImportanceQueried = -1.0f;
            if (!continued)
            {
                ++ticket.traceLevel;
                ticket.maxFoundTraceLevel = std::max(ticket.maxFoundTraceLevel, ticket.traceLevel);
            }
        }
        ~TicketScope()
        {
            if (!continued)
                --ticket.traceLevel;
            ticket.radiosityImportanceQueried = queried;
        }
        TicketScope(const TicketScope&) = delete;
        TicketScope& operator=(const TicketScope&) = delete;

        TraceTicket& ticket;
        bool continued;
        float queried;
    } scope(ticket, continuedRay);

    // The atmosphere's media and fog between the ray's origin and the hit.
    const auto atmosphere = [&]()
    {
        RGBColour rgb = colour.rgb();
        float transmit = colour.transmit();
        media.ComputeMedia(sceneData->atmosphere, ray, isect, rgb, transmit, ticket);
        if (sceneData->fog != nullptr)
            ComputeFog(ray, isect, rgb, transmit);
        colour.SetRGB(rgb);
    };

    const bool withAtmosphere = (qualityFlags & kQualityMedia) != 0 && ray.IsHollowRay();

    if (withAtmosphere && ray.IsPhotonRay())
        atmosphere();

    if (found)
        ComputeTextureColour(isect, colour, ray, weight, false, ticket);
    else
        ComputeSky(ray, colour, ticket);

    if (withAtmosphere && !ray.IsPhotonRay())
    {
        if (sceneData->rainbow != nullptr && !ray.IsShadowTestRay())
            ComputeRainbow(ray, isect, colour);
        atmosphere();
    }

    highestTraceLevel = std::max(highestTraceLevel, ticket.maxFoundTraceLevel);
    return depth;
}

double Trace::TraceRay(const Ray& ray, RGBColour& colour, float weight, TraceTicket& ticket,
                       bool continuedRay, double maxDepth)
{
    RGBFTColour full(colour);
    const double depth = TraceRay(ray, full, weight, ticket, continuedRay, maxDepth);
    colour = full.rgb();
    return depth;
}

bool Trace::FindIntersection(Intersection& best, const Ray& ray, const RayObjectCondition& precondition,
                             const RayObjectCondition& postcondition)
{
    return sceneQuery.NearestHit(best, ray, precondition, postcondition);
}

bool Trace::FindIntersection(Intersection& best, const Ray& ray)
{
    return sceneQuery.NearestHit(best, ray);
}

bool Trace::FindIntersection(ObjectBase* object, Intersection& isect, const Ray& ray, double maxDepth)
{
    return sceneQuery.NearestHit(object, isect, ray, maxDepth);
}

bool Trace::FindIntersection(ObjectBase* object, Intersection& isect, const Ray& ray,
                             const RayObjectCondition& postcondition, double maxDepth)
{
    return sceneQuery.NearestHit(object, isect, ray, postcondition, maxDepth);
}

bool TrueRayObjectCondition::operator()(const Ray&, const ObjectBase*, double) const
{
    return true;
}

bool NoShadowFlagRayObjectCondition::operator()(const Ray&, const ObjectBase* object, double) const
{
    return (object->Flags & FLAG_NO_SHADOW) == 0;
}

bool SmallToleranceRayObjectCondition::operator()(const Ray&, const ObjectBase*, double depth) const
{
    return depth > kSmallTolerance;
}

bool NoSomethingFlagRayObjectCondition::operator()(const Ray& ray, const ObjectBase* object, double) const
{
    const unsigned int flags = object->Flags;
    if (ray.IsImageRay() && (flags & FLAG_NO_IMAGE) != 0)
        return false;
    if (ray.IsReflectionRay() && (flags & FLAG_NO_REFLECTION) != 0)
        return false;
    if (ray.IsRadiosityRay() && (flags & FLAG_NO_RADIOSITY) != 0)
        return false;
    if (ray.IsPhotonRay() && (flags & FLAG_NO_SHADOW) != 0)
        return false;
    return true;
}

} // namespace qel
