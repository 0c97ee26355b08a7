// The tracer core: construction, the two TraceRay forms with the trace level,
// ADC bailout, cooperate and radiosity importance rules, the nearest-hit
// search by bounding method, the per-object search, the BSP callbacks and the
// ray-object conditions.
#include "backend/render/trace.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "backend/bounding/bbox.h"
#include "backend/scene/objects.h"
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
// The quality feature bit of media and atmosphere (media, fog, rainbow).
constexpr unsigned int kQualityMedia = 0x80;
// The depth below which the small-tolerance condition refuses hits.
constexpr double kSmallTolerance = 0.001;

// The box test's limit in single precision; depths beyond the float range
// (and NaN) leave the box test unlimited.
float BoxTestDepth(double depth)
{
    return depth < double(FLT_MAX) ? static_cast<float>(depth) : std::numeric_limits<float>::infinity();
}

struct AnyObject
{
    bool operator()(const Ray&, const ObjectBase*, double) const { return true; }
};

struct ByCondition
{
    const RayObjectCondition& condition;
    bool operator()(const Ray& ray, const ObjectBase* object, double depth) const
    {
        return condition(ray, object, depth);
    }
};

// The per-object search: the nearest hit of the ray with the object nearer
// than maxDepth that post accepts, not nearer than the minimum depth unless
// the ray is a subsurface ray.
template <class Post>
bool ObjectNearestHit(ObjectBase* object, Intersection& isect, const Ray& ray, double maxDepth,
                      SceneThreadData* thread, const Post& post)
{
    // An object blinks in the per-object search as it does in the trees'
    // searches, so that every bounding method sees the same scene.
    if (object == nullptr || Blinks_Out(object, ray))
        return false;

    ObjectBase::BBoxDirection direction;
    float origin[3], inverse[3];
    BBoxTestInputs(ray, direction, origin, inverse);
    if (!object->Intersect_BBox(direction, origin, inverse, BoxTestDepth(maxDepth)))
        return false;
    if (!object->boundedBy.empty() && !Ray_In_Bound(ray, object->boundedBy, thread))
        return false;

    return Nearest_Shape_Hit(isect, object, ray, maxDepth, thread,
                             [&](double depth) { return post(ray, object, depth); });
}

// Searches objects [begin, end) of the list one by one, keeping in best the
// nearest hit nearer than its depth.
template <class Pre, class Post>
bool SearchObjects(const std::vector<ObjectBase*>& objects, std::size_t begin, Intersection& best,
                   const Ray& ray, SceneThreadData* thread, const Pre& pre, const Post& post)
{
    bool found = false;
    for (std::size_t i = begin; i < objects.size(); ++i)
    {
        ObjectBase* object = objects[i];
        if (object == nullptr || !pre(ray, object, 0.0))
            continue;
        Intersection local;
        if (ObjectNearestHit(object, local, ray, kInfinity, thread, post) && local.depth < best.depth)
        {
            best = local;
            found = true;
        }
    }
    return found;
}

// The first object of the list that is not in the BSP tree.
std::size_t FirstUnbounded(const SceneData& scene)
{
    return std::min(std::size_t(std::max(scene.numberOfFiniteObjects, 0)), scene.objects.size());
}

} // namespace

// The BSP callback without conditions: the nearest hit of the ray with each
// object the tree hands over.
class BSPIntersectFunctor : public BSPTree::Intersect
{
public:
    BSPIntersectFunctor(Intersection& best, const Ray& ray, const std::vector<ObjectBase*>& objects,
                        SceneThreadData* thread)
        : found(false), objects(&objects), bestisect(&best), ray(ray), thread(thread)
    {
        BBoxTestInputs(ray, direction, origin, invdir);
    }

    bool operator()(std::uint32_t index, double& maxDistance) override
    {
        if (index >= objects->size())
            return found;
        Intersection isect;
        if (Find_Intersection(&isect, (*objects)[index], ray, direction, origin, invdir, thread))
            Offer(isect, maxDistance);
        return found;
    }

    bool operator()() const override { return found; }

protected:
    // Keeps a hit within the tree's distance that is nearer than the best so
    // far, and lowers the distance to it.
    void Offer(const Intersection& isect, double& maxDistance)
    {
        if (isect.depth <= maxDistance && isect.depth < bestisect->depth)
        {
            *bestisect = isect;
            found = true;
            maxDistance = isect.depth;
        }
    }

    bool found;
    const std::vector<ObjectBase*>* objects;
    Intersection* bestisect;
    const Ray& ray;
    float origin[3];
    float invdir[3];
    ObjectBase::BBoxDirection direction;
    SceneThreadData* thread;
};

// The BSP callback with a pre-condition on the objects and a post-condition
// on the hits.
class BSPIntersectCondFunctor : public BSPIntersectFunctor
{
public:
    BSPIntersectCondFunctor(Intersection& best, const Ray& ray, const std::vector<ObjectBase*>& objects,
                            SceneThreadData* thread, const RayObjectCondition& precondition,
                            const RayObjectCondition& postcondition)
        : BSPIntersectFunctor(best, ray, objects, thread), precondition(&precondition),
          postcondition(&postcondition)
    {
    }

    bool operator()(std::uint32_t index, double& maxDistance) override
    {
        if (index >= objects->size())
            return found;
        ObjectBase* object = (*objects)[index];
        if (!(*precondition)(ray, object, 0.0))
            return found;
        Intersection isect;
        if (Find_Intersection(&isect, object, ray, direction, origin, invdir, *postcondition, thread))
            Offer(isect, maxDistance);
        return found;
    }
    using BSPIntersectFunctor::operator();

private:
    const RayObjectCondition* precondition;
    const RayObjectCondition* postcondition;
};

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
    : lightColorCacheIndex(-1), sceneData(sd), highestTraceLevel(0), qualityFlags(qf), crandSeed(0),
      randomNumbers(0.0, 1.0, 32768), randomNumberGenerator(&randomNumbers),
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

    if (sceneData->boundingMethod == BOUNDING_BSP_TREE)
        mailbox = BSPTree::Mailbox(std::uint32_t(std::max(sceneData->numberOfFiniteObjects, 0)));
}

Trace::~Trace() = default;

namespace
{

// A well-spread 32-bit value of a seed and a stream number, so that
// neighbouring blocks and the several streams of one block start far apart.
std::uint32_t StreamSeed(std::uint32_t seed, std::uint32_t stream)
{
    std::uint32_t h = seed * 0x9E3779B9u + stream * 0x85EBCA6Bu + 0x68E31DA4u;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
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
    const SceneData& scene = *sceneData;
    const ByCondition pre{precondition};
    const ByCondition post{postcondition};
    switch (scene.boundingMethod)
    {
    case BOUNDING_NONE:
        return SearchObjects(scene.objects, 0, best, ray, threadData, pre, post);
    case BOUNDING_SLABS:
        if (scene.boundingSlabs != nullptr)
            return Intersect_BBox_Tree(priorityQueue, scene.boundingSlabs, ray, &best, precondition,
                                       postcondition, threadData);
        return SearchObjects(scene.objects, 0, best, ray, threadData, pre, post);
    case BOUNDING_BSP_TREE:
    {
        if (scene.tree == nullptr)
            return SearchObjects(scene.objects, 0, best, ray, threadData, pre, post);
        BSPIntersectCondFunctor intersect(best, ray, scene.objects, threadData, precondition, postcondition);
        mailbox.clear();
        (*scene.tree)(ray.origin, ray.direction, intersect, mailbox, best.depth);
        const bool unbounded =
            SearchObjects(scene.objects, FirstUnbounded(scene), best, ray, threadData, pre, post);
        return intersect() || unbounded;
    }
    default:
        return false;
    }
}

bool Trace::FindIntersection(Intersection& best, const Ray& ray)
{
    const SceneData& scene = *sceneData;
    const AnyObject any;
    switch (scene.boundingMethod)
    {
    case BOUNDING_NONE:
        return SearchObjects(scene.objects, 0, best, ray, threadData, any, any);
    case BOUNDING_SLABS:
        if (scene.boundingSlabs != nullptr)
            return Intersect_BBox_Tree(priorityQueue, scene.boundingSlabs, ray, &best, threadData);
        return SearchObjects(scene.objects, 0, best, ray, threadData, any, any);
    case BOUNDING_BSP_TREE:
    {
        if (scene.tree == nullptr)
            return SearchObjects(scene.objects, 0, best, ray, threadData, any, any);
        BSPIntersectFunctor intersect(best, ray, scene.objects, threadData);
        mailbox.clear();
        (*scene.tree)(ray.origin, ray.direction, intersect, mailbox, best.depth);
        const bool unbounded =
            SearchObjects(scene.objects, FirstUnbounded(scene), best, ray, threadData, any, any);
        return intersect() || unbounded;
    }
    default:
        return false;
    }
}

bool Trace::FindIntersection(ObjectBase* object, Intersection& isect, const Ray& ray, double maxDepth)
{
    return ObjectNearestHit(object, isect, ray, maxDepth, threadData, AnyObject());
}

bool Trace::FindIntersection(ObjectBase* object, Intersection& isect, const Ray& ray,
                             const RayObjectCondition& postcondition, double maxDepth)
{
    return ObjectNearestHit(object, isect, ray, maxDepth, threadData, ByCondition{postcondition});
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
