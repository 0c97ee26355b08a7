/*
 * Follows photons through the scene by recursion. TraceRay limits level and weight, finds the hit
 * and applies the target test; ComputeLightedTexture dims the photon by media and interior, stores
 * it, filters it through the texture layers and sends copies on, which return to TraceRay. The
 * steps share state in the thread data: photonDepth holds the path length before the current ray,
 * GFilCol hands the layer filter to the refraction code, and the pass-through flags tell one level
 * what the surface before it was. StartUnit comes before the photons of a unit, as it restarts the
 * random streams they draw from.
 */
#include "backend/lighting/photontrace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "backend/colour/spectral.h"
#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/lighting/media.h"
#include "backend/render/refractionmedia.h"
#include "backend/scene/quality.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/statistics.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "lightgroup.h"
#include "qelmem.h"

namespace qel
{

namespace
{

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The depth returned for a photon that is not followed.
constexpr double kNotFollowed = 2e10;
// A depth limit below this, such as the default 0.0, means no limit to TraceRay.
constexpr double kMinMaxDepth = 1e-10;
constexpr double kEpsilon = 1e-10;
// Rays between two calls of cooperate().
constexpr std::uint64_t kCooperateInterval = 16;
// The weights add up to 1, so white (1, 1, 1) has luminance 1 and an unfiltered photon keeps its
// full remaining weight.
double Luminance(const RGBColour& c)
{
    return 0.297 * c.red() + 0.589 * c.green() + 0.114 * c.blue();
}

// The 0.0 in the list keeps ray weights from going negative: a colour of (-0.2, -0.1, -0.3) gives
// 0.
double MaxChannel(const RGBColour& c)
{
    return std::max({double(c.red()), double(c.green()), double(c.blue()), 0.0});
}

// Whether the photon option is on for the pair: on at the object and not off
// at the light, or not off at the object and on at the light.
bool OptionOn(unsigned int objectFlags, unsigned int lightFlags, unsigned int on, unsigned int off)
{
    // An off on one side beats an on at the other, and with no flag on either side the option
    // stays off.
    return ((objectFlags & on) != 0 && (lightFlags & off) == 0) ||
           ((objectFlags & off) == 0 && (lightFlags & on) != 0);
}

// The fading of the light over the path length: 1 for a light that does not
// fade.
double LightFade(const LightSource& light, double depth)
{
    // At the fade distance itself the result is 2 / (1 + 1) = 1; with power 2 and twice that
    // distance it is 2 / (4 + 1) = 0.4. Closer than the fade distance the light gets brighter, up
    // to 2 at depth 0. A distance near 0 would divide by zero and counts as no fading.
    if (light.fade_power > 0.0 && std::fabs(light.fade_distance) > 1e-10)
        return 2.0 / (std::pow(depth / light.fade_distance, light.fade_power) + 1.0);
    return 1.0;
}

// Appends a photon of the colour, scaled for the spread of the unit and the
// path length, to the map.
void StorePhoton(PhotonMap* map, const SceneThreadData& td, const Vector3d& point, const Vector3d& origin,
                 const RGBColour& colour, double depth)
{
    const LightSource* light = td.photonSourceLight;
    const double s = td.photonSpread;
    // The spread squared is the area one photon stands for. For a light that is not parallel the
    // spread is per unit of path, so the area also grows with depth squared: spread 0.01 at depth
    // 10 gives 0.0001 * 100 = 0.01.
    double scale = s * s;
    if (light != nullptr)
    {
        scale *= LightFade(*light, depth);
        if (!light->parallel)
            scale *= depth * depth;
    }
    Photon* photon = map->AllocatePhoton();
    photon->position[0] = float(point.x());
    photon->position[1] = float(point.y());
    photon->position[2] = float(point.z());
    colour2photonRgbe(photon->colour, colour * float(scale));
    // The stored direction points back to where the photon came from, against its travel.
    Vector3d toOrigin = origin - point;
    const double length = toOrigin.length();
    // A photon stored at its own origin keeps the zero vector instead of becoming 0/0.
    if (length > 0.0)
        toOrigin /= length;
    EncodePhotonDirection(toOrigin, photon->theta, photon->phi);
    photon->pad = 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Media photons

PhotonMediaFunction::PhotonMediaFunction(const std::shared_ptr<SceneData>& sd, SceneThreadData* td, Trace* t,
                                         PhotonGatherer* pg)
    : MediaFunction(td, t, pg), sceneData(sd)
{
}

void PhotonMediaFunction::ComputeMediaAndDepositPhotons(MediaVector& medias, const Ray& ray,
                                                        Intersection& isect, RGBColour& colour,
                                                        Trace::TraceTicket& ticket)
{
    if (medias.empty())
        return;
    // The medium with the most intervals decides how the ray is split; among equals the first one
    // stays.
    const Media* controlling = medias[0];
    // This one starts true because it is joined with "and": a single medium that takes photons
    // turns it false. The other two are joined with "or" and start false.
    bool ignorePhotons = true;
    bool useScattering = false;
    bool useExtinction = false;
    for (const Media* medium : medias)
    {
        if (medium->intervals > controlling->intervals)
            controlling = medium;
        ignorePhotons = ignorePhotons && medium->ignore_photons;
        useScattering = useScattering || medium->use_scattering;
        useExtinction = useExtinction || medium->use_extinction;
    }
    // Without extinction the colour stays as it is and no photon is stored, even when a medium
    // scatters.
    if (!useExtinction)
        return;

    LightSourceEntryVector lights;
    MediaIntervalVector intervals;
    ComputeMediaIntervals(lights, intervals, ray, isect, controlling, true);

    DepositMediaPhotons(colour, medias, lights, intervals, ray, ignorePhotons, useScattering, ticket);
}

void PhotonMediaFunction::DepositMediaPhotons(RGBColour& colour, MediaVector& medias,
                                              const LightSourceEntryVector& lights,
                                              MediaIntervalVector& intervals, const Ray& ray,
                                              bool ignorePhotons, bool useScattering,
                                              Trace::TraceTicket& ticket)
{
    const ScenePhotonSettings& settings = sceneData->photonSettings;
    const LightSource* light = threadData->photonSourceLight;
    const bool parallel = light != nullptr && light->parallel;
    const double jitter = settings.jitter;
    // A limit of 0 or less takes no samples, which leaves the colour undimmed.
    const int maxSteps = std::max(settings.maxMediaSteps, 0);
    const bool store = useScattering && !ignorePhotons;
    // Each photon of this ray is stored with the colour on entry, not with one dimmed up to its
    // step; colour itself changes only after the last interval.
    const RGBColour entering = colour;

    MediaEvaluation eval;
    eval.controlling = medias.empty() ? nullptr : medias[0];
    eval.useScattering = useScattering;
    eval.ignorePhotons = ignorePhotons;
    eval.useExtinction = true;

    for (MediaInterval& interval : intervals)
    {
        const double start = interval.start;
        const double length = interval.length;
        // The distance between steps matches the distance between neighbouring photons at the
        // ray's origin. With spread 0.01, photonDepth 50 and a spacing factor of 1 it is 0.5, so
        // an interval of length 10 gets 20 steps.
        double spacing = threadData->photonSpread;
        if (!parallel)
            spacing *= threadData->photonDepth;
        double spacingFactor = settings.mediaSpacingFactor;
        // A spacing of 0, a length that is not a number or a count beyond
        // the limit: as many steps as the limit allows, never a count that
        // overflows.
        const double raw = length / (spacing * spacingFactor);
        int steps = 0;
        // The count is cut down, so an interval shorter than one spacing (raw 0.6) gets no step.
        // The upper test comes before the conversion because a double too large for an int has no
        // defined result. A raw that is not a number, as from 0/0, fails both branches and leaves
        // 0 steps.
        if (raw >= 0.0 && raw < double(maxSteps))
            steps = int(raw);
        else if (raw >= 0.0 || std::isinf(raw))
        {
            steps = maxSteps;
            // Stretches the spacing so that the allowed steps cover the whole interval, and with
            // it the weight of each photon below. Length 10, spacing 0.01 and 100 steps give a
            // factor of 10 / (100 * 0.01) = 10.
            spacingFactor = length / (double(maxSteps) * spacing);
        }
        ++threadData->Stats()[Media_Intervals];

        for (int i = 0; i < steps; ++i)
        {
            const double r = randomNumberGenerator();
            // Sample i lies in the middle of its step, moved by at most half the jitter either
            // way. With 4 steps, jitter 0.4, i = 1 and r = 0.25 this is (0.1 + 1 + 0.5 - 0.2) / 4
            // = 0.35.
            const double u = (r * jitter + double(i) + 0.5 - jitter / 2.0) / double(steps);
            RGBColour value, opticalDepth;
            // Taken even when no photon is to be stored, because the optical depth it gathers in
            // the interval dims the colour at the end.
            ComputeOneMediaSample(medias, lights, interval, ray, u, value, opticalDepth, 2, eval, ticket);
            if (!store)
                continue;
            const double s = u * length + start;
            // The spacing along the ray at the sample. StorePhoton multiplies by the two spacings
            // across it, so a media photon stands for a volume: spread 0.01 at path length 20 and
            // factor 1 give 0.2 here and 0.2 * 0.04 = 0.008 in all.
            double scale = threadData->photonSpread * spacingFactor;
            if (!parallel)
                scale *= u * length + threadData->photonDepth + start;
            const Vector3d point = ray.Origin() + ray.Direction() * s;
            addMediaPhoton(point, ray.Origin(), entering * float(scale), s);
        }
    }

    // Intervals that took no sample add no optical depth (and no 0/0).
    RGBColour total;
    for (const MediaInterval& interval : intervals)
        if (interval.samples > 0)
            total += interval.optical_depth / float(interval.samples);
    // Optical depths of successive intervals add, so their dimming multiplies: a total of 0.7
    // leaves about 0.5 of that channel.
    for (int i = 0; i < 3; ++i)
        colour[i] *= float(std::exp(-double(total[i])));
}

// The path length needs s added, because photonDepth still ends at the ray's origin while media
// are computed.
void PhotonMediaFunction::addMediaPhoton(const Vector3d& point, const Vector3d& origin,
                                         const RGBColour& colour, double s)
{
    ++threadData->Stats()[Number_Of_Media_Photons_Stored];
    StorePhoton(threadData->mediaPhotonMap, *threadData, point, origin, colour, threadData->photonDepth + s);
}

// ---------------------------------------------------------------------------
// Photon tracing

PhotonTrace::PhotonTrace(const std::shared_ptr<SceneData>& sd, SceneThreadData* td, unsigned int mtl,
                         double adc, unsigned int qf, CooperateFunctor& cf)
    : Trace(sd, td, qf, cf, mediaFunction, noRadiosity), maxTraceLevel(mtl), adcBailout(adc),
      mediaGatherer(&sd->mediaPhotonMap, sd->photonSettings), mediaFunction(sd, td, this, &mediaGatherer)
{
}

void PhotonTrace::StartUnit(std::uint32_t serial)
{
    StartBlock(serial);
    // The media function draws its jitter from its own stream; restarting the tracer alone would
    // leave media photons dependent on earlier units.
    mediaFunction.StartBlock(serial);
}

PhotonTrace::~PhotonTrace() = default;

double PhotonTrace::TraceRay(const Ray& ray, RGBFTColour& colour, float weight, TraceTicket& ticket, bool,
                             double maxDepth)
{
    RenderStatistics& stats = threadData->Stats();
    // The value before the increment is tested, so the counts 0, 16, 32 and so on call
    // cooperate().
    const std::uint64_t counted = stats[Number_Of_Rays]++;
    if (counted % kCooperateInterval == 0)
        cooperate();

    // The level is tested before Scope raises it: with a maximum of 5, levels 0 to 4 enter and run
    // as 1 to 5. A weight equal to the bailout is still followed.
    if (!(ticket.traceLevel < ticket.maxAllowedTraceLevel && !(ticket.adcBailout > weight)))
    {
        // Both limits end up here, but only a photon that was too weak counts as an ADC save.
        if (weight < ticket.adcBailout)
            ++stats[ADC_Saves];
        colour.Clear();
        return kNotFollowed;
    }

    // The trace level and pass-through flags as they came, also when an
    // exception passes.
    struct Scope
    {
        Scope(TraceTicket& t, SceneThreadData& d)
            : ticket(t), td(d), passThis(d.passThruThis), passPrev(d.passThruPrev)
        {
            // Level 1 is therefore the photon straight from its light, and every later segment has
            // a higher level; the tests for storing rely on this.
            ++ticket.traceLevel;
            ticket.maxFoundTraceLevel = std::max(ticket.maxFoundTraceLevel, ticket.traceLevel);
        }
        ~Scope()
        {
            --ticket.traceLevel;
            td.passThruThis = passThis;
            td.passThruPrev = passPrev;
        }
        // A copy would lower the trace level a second time when destroyed.
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        TraceTicket& ticket;
        SceneThreadData& td;
        int passThis;
        int passPrev;
    } scope(ticket, *threadData);

    Intersection isect;
    isect.depth = maxDepth >= kMinMaxDepth ? maxDepth : kNotFollowed;
    const NoSomethingFlagRayObjectCondition precondition;
    const TrueRayObjectCondition postcondition;
    // A photon that leaves the scene keeps its colour; only the returned infinity tells the
    // caller.
    if (!FindIntersection(isect, ray, precondition, postcondition))
        return kInfinity;

    // On entry passThruThis still describes the surface that sent this ray. It moves to
    // passThruPrev, and this hit starts at 0. Scope has saved both values, so the caller finds its
    // own again.
    const int oldPassThis = threadData->passThruThis;
    threadData->passThruPrev = oldPassThis;
    threadData->passThruThis = 0;

    // The target test holds for photons straight from the light and for those that have only
    // crossed pass-through objects since. After a real bounce a photon may hit anything.
    if (ticket.traceLevel == 1 || oldPassThis != 0)
    {
        ObjectBase* object = isect.object;
        const unsigned int flags = object->Flags;
        const bool passThrough = (flags & FLAG_PHOTON_PASS_THROUGH) != 0;
        // The flag alone is not enough: the hit object must belong to the target now being shot
        // at, which may be a CSG with the object as a part. A target counts as hit even if it is
        // also marked pass-through, since this test comes first.
        if ((flags & FLAG_PHOTON_TARGET) != 0 && IsObjectInCSG(object, threadData->photonTargetObject))
            threadData->hitObject = 1;
        else if (passThrough)
            threadData->passThruThis = 1;
        else
        {
            // Another object stands between the light and the target, so the photon ends here.
            colour.Clear();
            return kNotFollowed;
        }
    }

    ComputeTextureColour(isect, colour, ray, weight, true, ticket);
    highestTraceLevel = std::max(highestTraceLevel, ticket.maxFoundTraceLevel);
    return isect.depth;
}

// Expects photonDepth to include the distance to the hit already, unlike addMediaPhoton, which
// adds its distance itself.
void PhotonTrace::addSurfacePhoton(const Vector3d& point, const Vector3d& origin, const RGBColour& colour)
{
    ++threadData->Stats()[Number_Of_Photons_Stored];
    StorePhoton(threadData->surfacePhotonMap, *threadData, point, origin, colour, threadData->photonDepth);
}

// The order of the steps matters. Media and interior dim the photon before it is stored, while the
// layers filter it only afterwards, so the map holds the light arriving at the surface and not
// what the texture lets through.
void PhotonTrace::ComputeLightedTexture(RGBFTColour& resultColour, const Texture_Struct* texture,
                                        TextureVector& warps, const Vector3d& ipoint,
                                        const Vector3d& rawnormal, const Ray& ray, float weight,
                                        Intersection& isect, TraceTicket& ticket)
{
    Ref<WNRXVector> listWNRX(wnrxListPool);
    QEL_INTERNAL_ASSERT(listWNRX->empty(), "listWNRX->empty()");
    struct ClearOnExit
    {
        WNRXVector& list;
        // Declared after listWNRX and so destroyed before it: the pooled list is empty again, also
        // after an exception, when its next user asserts that.
        ~ClearOnExit() { list.clear(); }
    } clearOnExit{*listWNRX};

    ObjectBase* object = isect.object;
    Interior* interior = object->interior;
    RGBFTColour& c = resultColour;

    // Media of the interiors the photon travelled in up to the hit.
    if ((qualityFlags & kQualityMedia) != 0 && !ray.GetInteriors().empty() && ray.IsHollowRay())
    {
        MediaVector medias;
        for (const Interior* inside : ray.GetInteriors())
            for (Media& medium : const_cast<Interior*>(inside)->media)
                medias.push_back(&medium);
        if (!medias.empty())
        {
            RGBColour rgb = c.rgb();
            // With a step limit of 0, on the segment straight from the light and on the one just
            // after a pass-through surface, the media only dim the photon and leave nothing in the
            // map.
            if (ticket.traceLevel >= 2 && threadData->passThruPrev == 0 &&
                sceneData->photonSettings.maxMediaSteps >= 1)
                mediaFunction.ComputeMediaAndDepositPhotons(medias, ray, isect, rgb, ticket);
            else
            {
                float transmit = c.transmit();
                mediaFunction.ComputeMedia(medias, ray, isect, rgb, transmit, ticket);
                c.transmit() = transmit;
            }
            c.SetRGB(rgb);
        }
    }

    if (interior != nullptr)
    {
        // The refraction value scales the photon at every hit on an object with an interior.
        // Fading by distance is added only if the ray ran inside this interior, where isect.depth
        // is the distance travelled in it.
        RGBColour fade(interior->refraction);
        if (ray.IsInterior(interior) && InteriorFades(*interior))
            fade = fade * InteriorFade(*interior, isect.depth);
        c.SetRGB(c.rgb() * fade);
    }

    // Keeps the path length right however the call ends.
    struct DepthScope
    {
        // Opened after the media step, which needs the length up to the ray's origin, and before
        // the surface photon and the recursive calls, which need it up to the hit.
        DepthScope(double& d, double t) : depth(d), step(t) { depth += step; }
        ~DepthScope() { depth -= step; }
        DepthScope(const DepthScope&) = delete;
        DepthScope& operator=(const DepthScope&) = delete;
        double& depth;
        double step;
    } depthScope(threadData->photonDepth, isect.depth);

    // Only indirect light is stored. Light, pass-through object, glass target, floor: the target
    // at level 2 has passThruPrev set and stores nothing, the floor at level 3 does.
    if (ticket.traceLevel > 1 && threadData->passThruPrev == 0 &&
        (object->Flags & FLAG_PHOTON_NO_COLLECT) == 0 && Check_Photon_Light_Group(object))
        addSurfacePhoton(isect.point, ray.Origin(), c.rgb());

    RGBColour filter(1.0f);
    double remaining = 1.0;
    int layerCount = 0;
    Vector3d topNormal = rawnormal;
    // Goes from the top layer down and stops once the layers above let too little through for the
    // rest to matter.
    for (const Texture_Struct* layer = texture; layer != nullptr && remaining > ticket.adcBailout;
         layer = Next_Layer(layer))
    {
        const Vector3d layerNormal = LayerNormal(layer, warps, ipoint, rawnormal, ray, isect);
        // The top layer's normal serves the refraction, while each reflection uses the normal of
        // its own layer.
        if (layerCount == 0)
            topNormal = layerNormal;

        RGBFTColour pigment;
        const bool colourFound =
            layer->pigment == nullptr ||
            Compute_Pigment(pigment, layer->pigment, ipoint.data(), &isect, &ray, threadData);
        pigment.SetRGB(pigment.rgb() * filter);

        const Finish_Struct& finish = layer->finish != nullptr ? *layer->finish : DefaultFinish();
        // One entry is added per layer visited, with or without a colour, as the reflection loop
        // walks list and layers in step. Its weight uses remaining before this layer filters it.
        listWNRX->emplace_back(remaining * weight, layerNormal, RGBColour(0.0f), finish.reflect_exponent,
                               0.0f, 0);
        WNRX& entry = listWNRX->back();
        ComputeLayerReflectivity(entry, finish, pigment, layerNormal, ray, interior);

        if (colourFound)
        {
            // A first layer of colour (1, 0.5, 0) with filter 0.6 and transmit 0.2 lets (0.8, 0.5,
            // 0.2) through. A layer with neither makes the filter black, and nothing below it
            // counts.
            filter *= pigment.rgb() * pigment.filter() + pigment.transmit();
            if (finish.conserve_energy != 0)
                for (int i = 0; i < 3; ++i)
                    filter[i] *= std::clamp(1.0f - entry.reflectivity[i], 0.0f, 1.0f);
        }
        remaining = std::min(1.0, std::fabs(Luminance(filter)));
        ++layerCount;
    }

    const unsigned int objectFlags = object->Flags;
    const unsigned int lightFlags =
        threadData->photonSourceLight != nullptr ? threadData->photonSourceLight->Flags : 0;

    // Set by TraceRay for this hit: 0 lets the surface bend and mirror the photon, 1 lets it go
    // straight on.
    if (threadData->passThruThis == 0)
    {
        bool totalReflection = false;
        if (OptionOn(objectFlags, lightFlags, FLAG_PHOTON_REFRACTION_ON, FLAG_PHOTON_REFRACTION_OFF) &&
            interior != nullptr && remaining > ticket.adcBailout && (qualityFlags & kQualityRefraction) != 0)
        {
            // ComputeRefractionForPhotons reads the filter from here, so it must be set before the
            // call. The colour is passed unfiltered, since a totally reflected photon does not go
            // through the layers.
            threadData->GFilCol[0] = filter.red();
            threadData->GFilCol[1] = filter.green();
            threadData->GFilCol[2] = filter.blue();
            const Finish_Struct* topFinish = texture->finish != nullptr ? texture->finish : &DefaultFinish();
            totalReflection =
                ComputeRefractionForPhotons(topFinish, interior, isect.point, ray, topNormal, rawnormal, c,
                                            float(weight * MaxChannel(filter)), ticket);
        }

        if (OptionOn(objectFlags, lightFlags, FLAG_PHOTON_REFLECTION_ON, FLAG_PHOTON_REFLECTION_OFF) &&
            (qualityFlags & kQualityReflection) != 0 && layerCount > 0)
        {
            const Texture_Struct* layer = texture;
            for (const WNRX& entry : *listWNRX)
            {
                // The layer moves on before the tests below can skip an entry; otherwise later
                // entries would get the finish of the wrong layer.
                const Texture_Struct* entryLayer = layer;
                layer = layer != nullptr ? Next_Layer(layer) : nullptr;
                const RGBColour& r = entry.reflectivity;
                if (r.red() == 0.0f && r.green() == 0.0f && r.blue() == 0.0f)
                    continue;
                // Total reflection has already sent the photon off this normal, so a layer with
                // the same one must not send it again.
                if (totalReflection && std::fabs(entry.normal.x() - topNormal.x()) <= kEpsilon &&
                    std::fabs(entry.normal.y() - topNormal.y()) <= kEpsilon &&
                    std::fabs(entry.normal.z() - topNormal.z()) <= kEpsilon)
                    continue;
                RGBFTColour reflected;
                if (entry.reflectionExponent == 1.0f)
                    reflected.SetRGB(c.rgb() * r);
                else
                    for (int i = 0; i < 3; ++i)
                        reflected[i] = float(std::pow(double(c[i]), double(entry.reflectionExponent)) * r[i]);
                // entry.weight holds the photon's weight and the share the upper layers let
                // through, so a weak reflection ends early in TraceRay.
                const double w = MaxChannel(r) * entry.weight;
                const Finish_Struct* finish = entryLayer != nullptr && entryLayer->finish != nullptr
                                                  ? entryLayer->finish
                                                  : &DefaultFinish();
                ComputeReflection(finish, isect.point, ray, entry.normal, rawnormal, reflected, float(w),
                                  ticket, 0.0);
            }
        }
    }
    else
    {
        threadData->GFilCol[0] = filter.red();
        threadData->GFilCol[1] = filter.green();
        threadData->GFilCol[2] = filter.blue();
        Ray newRay(ray);
        newRay.Origin() = isect.point;
        // If the ray was inside this interior it now leaves it; if there was nothing to remove, it
        // enters.
        if (interior != nullptr && !newRay.RemoveInterior(interior))
            newRay.AppendInterior(interior);
        RGBFTColour passed(c.rgb() * filter, 0.0f, 0.0f);
        // passThruThis is still 1 here, so the next level applies the target test again. The
        // colour that comes back is not used: photons are stored during the recursion.
        TraceRay(newRay, passed, float(weight * MaxChannel(filter)), ticket, true, 0.0);
    }
}

// Chooses between three ways: straight on, one bent photon, or one per spectral band. True comes
// only from a single photon that was totally reflected; the split into bands returns false.
bool PhotonTrace::ComputeRefractionForPhotons(const Finish_Struct* finish, Interior* interior,
                                              const Vector3d& ipoint, const Ray& ray, const Vector3d& normal,
                                              const Vector3d& rawnormal, const RGBFTColour& colour,
                                              float weight, TraceTicket& ticket)
{
    Ray newRay(ray);
    newRay.SetFlags(Ray::RefractionRay, ray);
    newRay.Origin() = ipoint;

    const double atmosphereIor = sceneData->atmosphereIOR;
    const double atmosphereDispersion = sceneData->atmosphereDispersion;
    const RefractionMedia media = CrossInterior(ray, newRay, interior, atmosphereIor, atmosphereDispersion);
    const double ior = media.ior;
    const double dispersionRatio = media.dispersionRatio;
    int samples = media.samples;

    const RGBColour filter(threadData->GFilCol[0], threadData->GFilCol[1], threadData->GFilCol[2]);
    // Equal indices and no dispersion leave the direction unchanged, so neither normal nor
    // critical angle is needed.
    if (std::fabs(ior - 1.0) < kEpsilon && std::fabs(dispersionRatio - 1.0) < kEpsilon)
    {
        newRay.Direction() = ray.Direction();
        RGBFTColour passed(colour.rgb() * filter, 0.0f, 0.0f);
        ++threadData->Stats()[Transmitted_Rays_Traced];
        TraceRay(newRay, passed, weight, ticket, true, 0.0);
        return false;
    }

    const double d = dot(ray.Direction(), normal);
    // Turned to the side the ray comes from, so that cosAngle is not negative whether the photon
    // enters or leaves.
    const Vector3d localNormal = d > 0.0 ? -normal : normal;
    const double cosAngle = d > 0.0 ? d : -d;

    if (std::fabs(dispersionRatio - 1.0) < kEpsilon)
        return TraceRefractionRayForPhotons(finish, ipoint, ray, newRay, ior, cosAngle, normal, rawnormal,
                                            localNormal, colour, weight, ticket);

    const double visibleWidth = SpectralBand::kVisibleWidth;
    const double visibleCenter = SpectralBand::kVisibleCenter;
    // The index is ior at the centre of the visible range and changes by the full ratio across it.
    // For ior 1.5 and ratio 1.02 it goes from about 1.485 at one end to 1.515 at the other.
    const auto bandIor = [&](double centre)
    { return ior * std::pow(dispersionRatio, (visibleCenter - centre) / visibleWidth); };

    // A photon that already is one band is not split again; it bends by the index at its own
    // centre.
    if (ray.IsMonochromaticRay())
        return TraceRefractionRayForPhotons(finish, ipoint, ray, newRay,
                                            bandIor(ray.GetSpectralBand().GetCenter()), cosAngle, normal,
                                            rawnormal, localNormal, colour, weight, ticket);

    // A photon of white light splits into one photon per spectral band.
    samples = std::max(samples, 1);
    const double width = visibleWidth / samples;
    for (int i = 0; i < samples; ++i)
    {
        // Centres of equal bands: 4 samples lie at 1/8, 3/8, 5/8 and 7/8 of the visible range.
        const double centre =
            (double(i) + 0.5) / samples * visibleWidth + (visibleCenter - visibleWidth / 2.0);
        // Neighbouring bands share an edge of the integral, so the hues add up to the integral
        // over the whole range, whatever the number of samples.
        const RGBColour hue = SpectralBand::GetHueIntegral(centre + width / 2.0) -
                              SpectralBand::GetHueIntegral(centre - width / 2.0);
        RGBFTColour band(colour.rgb() * hue * float(visibleWidth / width / samples), 0.0f, 0.0f);
        newRay.SetSpectralBand(SpectralBand(float(centre), float(width)));
        TraceRefractionRayForPhotons(finish, ipoint, ray, newRay, bandIor(centre), cosAngle, normal,
                                     rawnormal, localNormal, band, weight, ticket);
    }
    return false;
}

bool PhotonTrace::TraceRefractionRayForPhotons(const Finish_Struct* finish, const Vector3d& ipoint,
                                               const Ray& ray, Ray& newRay, double ior, double cosAngle,
                                               const Vector3d& normal, const Vector3d& rawnormal,
                                               const Vector3d& localnormal, const RGBFTColour& colour,
                                               float weight, TraceTicket& ticket)
{
    // The squared cosine of the refracted angle by Snell's law. With ior 1.5 a cosine of 0.8 gives
    // -0.36 * 2.25 + 1 = 0.19 and the photon passes; 0.6 gives -0.44, beyond the critical angle.
    const double t = (cosAngle * cosAngle - 1.0) * ior * ior + 1.0;
    if (t < 0.0)
    {
        ++threadData->Stats()[Internal_Reflected_Rays_Traced];
        RGBFTColour reflected(colour);
        ComputeReflection(finish, ipoint, ray, normal, rawnormal, reflected, weight, ticket, 0.0);
        return true;
    }
    // For a ray along the normal t is 1, and the normal's share cancels what ior adds to the
    // direction, so the photon goes straight on.
    newRay.Direction() = localnormal * (ior * cosAngle - std::sqrt(t)) + ray.Direction() * ior;
    ++threadData->Stats()[Refracted_Rays_Traced];
    const RGBColour filter(threadData->GFilCol[0], threadData->GFilCol[1], threadData->GFilCol[2]);
    RGBFTColour refracted(colour.rgb() * filter, 0.0f, 0.0f);
    TraceRay(newRay, refracted, weight, ticket, false, 0.0);
    return false;
}

} // namespace qel
