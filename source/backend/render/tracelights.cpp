// Light arriving at a point: light rays, shadow rays through filtering
// objects, media and fog, and area lights sampled on their grids; and the
// diffuse, phong, specular and iridescence terms of one light at one layer.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/render/trace.h"
#include "backend/scene/quality.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/randomsequences.h"
#include "backend/support/statistics.h"
#include "backend/texture/texture.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// Hits nearer than this, and distances left shorter than this, are ignored.
constexpr double kShadowTolerance = 0.001;
// The most shadow rays one stochastic area-light test traces.
constexpr std::uint32_t kMaxStochasticAreaSamples = 4096;

bool IsBlack(const RGBColour& c)
{
    // Uses absolute values, so light from a negative source counts as light and is not dropped.
    return std::fabs(c.red()) < 1e-10f && std::fabs(c.green()) < 1e-10f && std::fabs(c.blue()) < 1e-10f;
}

// A light ray that points somewhere and a distance that can be measured; a
// light seen from its own centre (or a cylinder without an axis) has none,
// and brings nothing there.
[[gnu::always_inline]] inline bool IsUsableLightRay(const Ray& ray, double distance)
{
    const Vector3d& d = ray.Direction();
    // Dividing by a zero length leaves NaN components, which the finite tests catch; an axis left
    // at zero length is caught by the last test.
    return !std::isnan(distance) && std::isfinite(d.x()) && std::isfinite(d.y()) && std::isfinite(d.z()) &&
           d.lengthSqr() > 0.0;
}

// An area light's sample counts; the parser keeps both at 1 or more.
int AreaSize(int size)
{
    // With at least 1 per axis the number of grid points is never 0, so code that subtracts 1 from
    // it or divides by it needs no test of its own.
    return std::max(size, 1);
}

// The light-colour cache level in use while a shadowing object's textures
// are evaluated, left again on every way out.
class CacheLevelScope
{
public:
    explicit CacheLevelScope(int& i) : index(i) { ++index; }
    ~CacheLevelScope() { --index; }
    // A copy would lower the shared index a second time when destroyed.
    CacheLevelScope(const CacheLevelScope&) = delete;
    CacheLevelScope& operator=(const CacheLevelScope&) = delete;

private:
    int& index;
};

// The ticket's trace level raised for one shadow ray.
class ShadowLevelScope
{
public:
    explicit ShadowLevelScope(Trace::TraceTicket& t) : ticket(t)
    {
        // Records the level of the ray that asks for the shadow, before the step up, so a plain
        // shadow ray does not count as a deeper level itself.
        ticket.maxFoundTraceLevel = std::max(ticket.maxFoundTraceLevel, ticket.traceLevel);
        ++ticket.traceLevel;
    }
    ~ShadowLevelScope() { --ticket.traceLevel; }
    ShadowLevelScope(const ShadowLevelScope&) = delete;
    ShadowLevelScope& operator=(const ShadowLevelScope&) = delete;

private:
    Trace::TraceTicket& ticket;
};

} // namespace

// Adds one light's share at one layer. The cheap tests come first (usable ray, attenuation, side
// of the surface) and the shadow ray is traced only for light that passes them.
void Trace::ComputeOneDiffuseLight(const LightSource& light, const Vector3d& reye,
                                   const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                                   const Vector3d& layerNormal, const RGBColour& layerPigmentColour,
                                   RGBColour& colour, double attenuation, ObjectBase* object,
                                   TraceTicket& ticket, int lightIndex)
{
    // The light ray keeps the eye ray's interiors and kind.
    Ray lightSourceRay(eye);
    double lightSourceDepth = 0.0;
    ComputeOneWhiteLightRay(light, lightSourceDepth, lightSourceRay, ipoint);
    if (!IsUsableLightRay(lightSourceRay, lightSourceDepth))
        return;

    // In this mode each point of the area light is attenuated and shaded on its own, so the
    // centre's attenuation must not be applied as well.
    const bool areaIllumination =
        light.area_light && light.area_illumination && (qualityFlags & kQualityAreaLights) != 0;

    // Outside a spotlight's cone or beyond a cylinder nothing arrives.
    RGBColour lightColour = light.colour;
    if (!areaIllumination)
        lightColour *= float(Attenuate_Light(&light, lightSourceRay, lightSourceDepth));
    if (IsBlack(lightColour))
        return;

    const bool doubleIlluminate = object != nullptr && (object->Flags & FLAG_DOUBLE_ILLUMINATE) != 0;
    bool backside = false;
    // With full area illumination the samples make this test themselves, since parts of the light
    // can stand on different sides of the surface.
    if (!doubleIlluminate && !light.area_illumination)
    {
        if (dot(layerNormal, lightSourceRay.Direction()) < 1e-10)
        {
            if (finish->diffuse_back == 0.0f)
                return;
            backside = true;
        }
    }

    // A shadowless light still needs the test when it is projected through an object, because it
    // brings light only where the ray meets that object.
    if ((qualityFlags & kQualityShadows) != 0 &&
        (light.projected_through != nullptr || light.light_type != ShadowlessSource))
    {
        // Layers of one hit ask for the same lights, and the cache saves them from tracing the
        // shadow rays again. Local lights come with index -1 and are traced anew.
        const bool cached =
            lightIndex >= 0 && lightColorCacheIndex >= 0 &&
            std::size_t(lightColorCacheIndex) < lightColorCache.size() &&
            std::size_t(lightIndex) < lightColorCache[std::size_t(lightColorCacheIndex)].size();
        if (cached)
        {
            const LightColorCache& entry =
                lightColorCache[std::size_t(lightColorCacheIndex)][std::size_t(lightIndex)];
            // The stored colour already includes attenuation and shadows, so it replaces
            // `lightColour` instead of multiplying it.
            if (entry.tested)
                lightColour = entry.colour;
            else
            {
                TraceShadowRay(light, lightSourceDepth, lightSourceRay, ipoint, lightColour, ticket);
                // Looked up again: the shadow ray may have grown the cache.
                LightColorCache& filled =
                    lightColorCache[std::size_t(lightColorCacheIndex)][std::size_t(lightIndex)];
                filled.tested = true;
                filled.colour = lightColour;
            }
        }
        else
            TraceShadowRay(light, lightSourceDepth, lightSourceRay, ipoint, lightColour, ticket);
    }

    if (IsBlack(lightColour))
        return;

    if (areaIllumination)
    {
        // The colour handed on is already shadowed, as an average over the light; the called
        // method spreads it over the samples without tracing shadows again.
        ComputeFullAreaDiffuseLight(light, reye, finish, ipoint, eye, layerNormal, layerPigmentColour, colour,
                                    attenuation, lightSourceDepth, lightSourceRay, lightColour,
                                    doubleIlluminate, ticket);
        return;
    }

    // Collected apart from `colour`, because iridescence scales whatever it is given and must not
    // touch the light of earlier sources.
    RGBColour lit;
    // Subsurface light transport computes the diffuse term itself.
    if (!(sceneData->useSubsurface && finish->use_subsurface))
        ComputeDiffuseColour(finish, lightSourceRay, layerNormal, lit, lightColour, layerPigmentColour,
                             attenuation, backside);
    // Highlights are left out for light from behind, for shadowless lights and for radiosity rays;
    // the diffuse part still counts.
    if (light.light_type != ShadowlessSource && !eye.IsRadiosityRay() && !backside)
    {
        if (finish->phong > 0.0f)
            ComputePhongColour(finish, lightSourceRay, eye.Direction(), layerNormal, lit, lightColour,
                               layerPigmentColour);
        if (finish->specular > 0.0f)
            ComputeSpecularColour(finish, lightSourceRay, reye, layerNormal, lit, lightColour,
                                  layerPigmentColour);
    }
    if (finish->irid > 0.0f)
        ComputeIridColour(finish, lightSourceRay.Direction(), eye.Direction(), layerNormal, ipoint, lit);

    colour += lit;
}

// Shades the layer from many points of an area light, each with an equal share of the shadowed
// light colour. The depth is passed by value, so the samples can overwrite it without disturbing
// the caller.
void Trace::ComputeFullAreaDiffuseLight(const LightSource& light, const Vector3d& reye,
                                        const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                                        const Vector3d& layerNormal, const RGBColour& layerPigmentColour,
                                        RGBColour& colour, double attenuation, double lightSourceDepth,
                                        Ray& lightSourceRay, const RGBColour& lightColour,
                                        bool doubleIlluminate, TraceTicket& ticket)
{
    static_cast<void>(ticket);
    const int size1 = AreaSize(light.area_size1);
    const int size2 = AreaSize(light.area_size2);

    Vector3d axis1 = light.axis1;
    Vector3d axis2 = light.axis2;
    if (light.orient)
    {
        // Turns the axes towards the lit point, which takes the direction to the light's centre,
        // so the ray is computed without an offset first.
        ComputeOneWhiteLightRay(light, lightSourceDepth, lightSourceRay, ipoint);
        OrientAreaAxes(light, lightSourceRay.Direction(), axis1, axis2);
    }

    // One sample: its own direction, attenuation and backside test.
    const auto sample = [&](const Vector3d& offset, const RGBColour& base)
    {
        // Works on a copy, so the central ray stays the starting point for the samples that
        // follow.
        Ray sampleRay(lightSourceRay);
        ComputeOneWhiteLightRay(light, lightSourceDepth, sampleRay, ipoint, offset);
        if (!IsUsableLightRay(sampleRay, lightSourceDepth))
            return;
        const RGBColour sampleColour = base * float(Attenuate_Light(&light, sampleRay, lightSourceDepth));
        bool backside = false;
        if (!doubleIlluminate && dot(sampleRay.Direction(), layerNormal) < 1e-10)
        {
            if (finish->diffuse_back == 0.0f)
                return;
            backside = true;
        }

        RGBColour lit;
        if (!(sceneData->useSubsurface && finish->use_subsurface))
            ComputeDiffuseColour(finish, sampleRay, layerNormal, lit, sampleColour, layerPigmentColour,
                                 attenuation, backside);
        if (light.light_type != ShadowlessSource && !eye.IsRadiosityRay() && !backside)
        {
            if (finish->phong > 0.0f)
                ComputePhongColour(finish, sampleRay, eye.Direction(), layerNormal, lit, sampleColour,
                                   layerPigmentColour);
            if (finish->specular > 0.0f)
                ComputeSpecularColour(finish, sampleRay, reye, layerNormal, lit, sampleColour,
                                      layerPigmentColour);
        }
        if (finish->irid > 0.0f)
            ComputeIridColour(finish, sampleRay.Direction(), eye.Direction(), layerNormal, ipoint, lit);
        colour += lit;
    };

    const std::uint64_t gridSamples = std::uint64_t(size1) * std::uint64_t(size2);
    if (ticket.stochasticCount != 0)
    {
        // Enclosing samplings share the work, rounded up: a 5 by 5 grid inside 10 samples takes
        // (25 - 1) / 10 + 1 = 3 points here.
        const std::uint64_t n = (gridSamples - 1) / ticket.stochasticCount + 1;
        // Divided by the points taken, so the brightness does not depend on how many there are.
        const RGBColour base = lightColour / float(n);
        for (std::uint64_t i = 0; i < n; ++i)
        {
            Vector2d xy;
            if (light.circular)
                xy = Uniform2dOnDisc(*stochasticRandomGenerator) * 0.5;
            else
                xy = Uniform2dOnSquare(*stochasticRandomGenerator) - Vector2d(0.5, 0.5);
            sample(axis1 * xy.x() + axis2 * xy.y(), base);
        }
        return;
    }

    const RGBColour base = lightColour / float(gridSamples);
    for (int v = 0; v < size2; ++v)
    {
        for (int u = 0; u < size1; ++u)
        {
            double a = u;
            double b = v;
            // Shifts the sample around its grid point; subtracting 0.5 lets it move either way.
            // AreaGridOffset accepts such fractional positions.
            if (light.jitter)
            {
                a += randomNumberGenerator() - 0.5;
                b += randomNumberGenerator() - 0.5;
            }
            sample(AreaGridOffset(light, a, b, axis1, axis2), base);
        }
    }
}

// Sets origin, direction and distance from the lit point to the light, or to a point of it given
// by `offset`. Colour is not involved and the ray's interiors are left alone.
void Trace::ComputeOneWhiteLightRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                                    const Vector3d& ipoint, const Vector3d& offset)
{
    const Vector3d centre = light.center + offset;
    lightSourceRay.Origin() = ipoint;

    if (light.light_type == CylinderSource)
    {
        // The distance to the plane through the centre across the axis.
        const Vector3d axis = centre - light.points_at;
        const double length = axis.length();
        // For a centre at (0, 10, 0) pointing at the origin and a point at (3, 4, 0), the distance
        // is 60 / 10 = 6 and the direction (0, 1, 0). Behind the light's plane the distance turns
        // negative.
        lightSourceDepth = dot(centre - ipoint, axis) / length;
        lightSourceRay.Direction() = axis / length;
    }
    else
    {
        const Vector3d towards = centre - ipoint;
        lightSourceDepth = towards.length();
        // At the light's centre this divides zero by zero; callers test the ray with
        // IsUsableLightRay before relying on it.
        lightSourceRay.Direction() = towards / lightSourceDepth;
    }

    if (light.parallel)
    {
        if (light.area_light)
        {
            Vector3d axis = centre - light.points_at;
            // If the centre coincides with the target, the axis stays zero and the direction set
            // from it is one IsUsableLightRay rejects.
            if (axis.length() != 0.0)
                axis.normalize();
            // Projects the distance onto the axis. This needs the direction towards the centre, so
            // it must come before the direction is replaced.
            lightSourceDepth *= dot(lightSourceRay.Direction(), axis);
            lightSourceRay.Direction() = axis;
        }
        else
        {
            // `direction` runs from the light into the scene and is negated both here and below,
            // so the ray points back at the light and a point in front of it has a positive
            // distance.
            lightSourceDepth = -(lightSourceDepth * dot(lightSourceRay.Direction(), light.direction));
            lightSourceRay.Direction() = -light.direction;
        }
    }
}

// The same ray with the light's colour. For a light with full area illumination the attenuation is
// left to its samples, unless the caller forces it.
void Trace::ComputeOneLightRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                               const Vector3d& ipoint, RGBColour& lightColour, bool forceAttenuate)
{
    ComputeOneWhiteLightRay(light, lightSourceDepth, lightSourceRay, ipoint);
    lightColour = light.colour;
    const bool areaIllumination =
        light.area_light && light.area_illumination && (qualityFlags & kQualityAreaLights) != 0;
    if (forceAttenuate || !areaIllumination)
        lightColour *= float(Attenuate_Light(&light, lightSourceRay, lightSourceDepth));
}

// Filters `colour` by what lies between the point and the light. Depth and ray are worked on as
// copies, because the search moves the origin and shortens the distance as it goes.
void Trace::TraceShadowRay(const LightSource& light, double depth, const Ray& lightSourceRay,
                           const Vector3d& p, RGBColour& colour, TraceTicket& ticket)
{
    // Beyond the deepest level the light counts as blocked.
    if (ticket.traceLevel > ticket.maxAllowedTraceLevel)
    {
        colour.Clear();
        return;
    }

    {
        const ShadowLevelScope level(ticket);

        Ray shadowRay(lightSourceRay);
        shadowRay.SetFlags(Ray::OtherRay, true, false, false, false, false);

        if (light.area_light && (qualityFlags & kQualityAreaLights) != 0)
        {
            // Each sample takes the media of its own last stretch.
            TraceAreaLightShadowRay(light, depth, shadowRay, p, colour, ticket);
        }
        else
        {
            // Order matters: the search leaves `depth` and the ray at the last surface crossed,
            // and the media step then covers just the rest of the way to the light. Earlier
            // stretches were handled hit by hit in ComputeShadowColour.
            TracePointLightShadowRay(light, depth, shadowRay, colour, ticket);
            ComputeShadowMediaToLight(light, depth, shadowRay, colour, ticket);
        }
    }

    // Read after the scope has ended; the deepest level stays in the ticket, while the current
    // level is back at its old value.
    highestTraceLevel = std::max(highestTraceLevel, ticket.maxFoundTraceLevel);
}

void Trace::ComputeShadowMediaToLight(const LightSource& light, double lightSourceDepth, Ray& lightSourceRay,
                                      RGBColour& colour, TraceTicket& ticket)
{
    if (!(lightSourceDepth > kShadowTolerance) || !light.media_interaction || !light.media_attenuation)
        return;
    // The end point has no object, so ComputeShadowMedia applies the media but does not change the
    // ray's interiors.
    Intersection end(lightSourceDepth, lightSourceRay.Evaluate(lightSourceDepth), nullptr);
    ComputeShadowMedia(lightSourceRay, end, colour, true, ticket);
}

// Goes from surface to surface towards the light, filtering the colour at each, until nothing is
// left in the way or an opaque object stops it. On return the ray starts at the last surface
// crossed and the depth is what remains from there.
void Trace::TracePointLightShadowRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                                     RGBColour& lightColour, TraceTicket& ticket)
{
    // A sample at the lit point itself has nothing in between.
    if (!IsUsableLightRay(lightSourceRay, lightSourceDepth))
        return;

    RenderStatistics& stats = threadData->Stats();

    // Shadows are searched only between the point and the projected-through
    // object, which the light must shine through.
    double projectedDepth = 0.0;
    if (light.projected_through != nullptr)
    {
        Intersection through;
        // If the ray misses the object, or meets it at or beyond the light, no light comes through
        // it to this point.
        if (!FindIntersection(light.projected_through, through, lightSourceRay,
                              std::numeric_limits<double>::infinity()) ||
            through.depth - lightSourceDepth >= 0.0)
        {
            lightColour.Clear();
            return;
        }
        if (light.light_type == ShadowlessSource)
            return;
        // The stretch next to the light in which hits are ignored. With the light at 10 and the
        // object at 7 it is 3.001, so the search stops at 6.999, just short of the object.
        projectedDepth = lightSourceDepth - std::fabs(through.depth) + kShadowTolerance;
    }

    // Where a hit blocks the light, as the search below decides it: clear of
    // the lit point and of the light, and before the projected-through
    // object.
    const auto blocksAt = [&](double t)
    {
        // With the light at 10 and no projection, hits between 0.001 and 9.999 count.
        return t < lightSourceDepth - kShadowTolerance && lightSourceDepth - t > projectedDepth &&
               t > kShadowTolerance;
    };

    // The last opaque blocker of this light is tried first. Its test works on
    // copies: a candidate that does not block leaves no trace, and the
    // search below then finds whatever lies on the ray, beyond it as well.
    // It blocks only where the search would let it.
    const bool useCache = !light.light_group_light && light.index < level1ShadowCache.size() &&
                          light.index < otherShadowCache.size();
    if (useCache)
    {
        ObjectBase* candidate = otherShadowCache[light.index];
        // TraceShadowRay has already raised the level, so 2 here stands for a ray asked for at
        // level 1. Those have a cache of their own, which deeper rays do not overwrite.
        if (ticket.traceLevel == 2 && level1ShadowCache[light.index] != nullptr)
            candidate = level1ShadowCache[light.index];
        if (candidate != nullptr)
        {
            Intersection cachedHit;
            if (FindIntersection(candidate, cachedHit, lightSourceRay, lightSourceDepth - projectedDepth) &&
                blocksAt(cachedHit.depth) && (candidate->Flags & FLAG_NO_SHADOW) == 0)
            {
                Ray triedRay(lightSourceRay);
                RGBColour tried(lightColour);
                ComputeShadowColour(light, cachedHit, triedRay, tried, ticket);
                // Both tests are needed: an object without the opaque flag may block here through
                // its texture and let light through at another point.
                if (IsBlack(tried) && (candidate->Flags & FLAG_OPAQUE) != 0)
                {
                    ++stats[Shadow_Ray_Tests];
                    ++stats[Shadow_Rays_Succeeded];
                    ++stats[Shadow_Cache_Hits];
                    lightColour = tried;
                    return;
                }
            }
        }
    }

    const NoShadowFlagRayObjectCondition precondition;
    const SmallToleranceRayObjectCondition postcondition;
    bool advanced = false;
    for (;;)
    {
        Intersection hit;
        // Limits the search to the stretch that can matter; it shrinks with the remaining distance
        // on each pass.
        hit.depth = lightSourceDepth - projectedDepth;
        const bool found = FindIntersection(hit, lightSourceRay, precondition, postcondition);
        ++stats[Shadow_Ray_Tests];
        if (!found)
            return;

        const double t = hit.depth;
        if (!(t < lightSourceDepth - kShadowTolerance && lightSourceDepth - t > projectedDepth &&
              t > kShadowTolerance))
            return;

        ++stats[Shadow_Rays_Succeeded];
        // Besides filtering the colour, this switches the ray's interiors, so the next stretch is
        // treated as inside or outside the object just crossed.
        ComputeShadowColour(light, hit, lightSourceRay, lightColour, ticket);

        // For a part of a CSG object the whole object is taken: its flag decides, and it is what
        // the cache later tries as a candidate.
        ObjectBase* blocker = hit.csgParent != nullptr ? hit.csgParent : hit.object;
        if (IsBlack(lightColour) && blocker != nullptr && (blocker->Flags & FLAG_OPAQUE) != 0)
        {
            // Only a blocker seen straight from the point is remembered.
            if (useCache && !advanced)
            {
                if (ticket.traceLevel == 2)
                    level1ShadowCache[light.index] = blocker;
                else
                    otherShadowCache[light.index] = blocker;
            }
            return;
        }

        // Distance and origin move together and the direction stays: with the light at 10 and a
        // hit at 4, the next pass searches 6 from the new origin. `projectedDepth` is measured
        // from the light and therefore remains valid.
        lightSourceDepth -= t;
        lightSourceRay.Origin() = hit.point;
        advanced = true;
    }
}

// Replaces the colour by its average over the light's surface. Without enclosing samplings the
// grid is refined only where the shadow changes; otherwise random points are taken.
void Trace::TraceAreaLightShadowRay(const LightSource& light, double& lightSourceDepth, Ray& lightSourceRay,
                                    const Vector3d& ipoint, RGBColour& lightColour, TraceTicket& ticket)
{
    const int size1 = AreaSize(light.area_size1);
    const int size2 = AreaSize(light.area_size2);

    // Grid entries not computed yet have a negative red.
    areaLightColours.resize(std::size_t(size1) * std::size_t(size2));
    for (RGBColour& entry : areaLightColours)
        entry.red() = -1.0f;

    Vector3d axis1 = light.axis1;
    Vector3d axis2 = light.axis2;
    if (light.orient)
    {
        ComputeOneWhiteLightRay(light, lightSourceDepth, lightSourceRay, ipoint);
        OrientAreaAxes(light, lightSourceRay.Direction(), axis1, axis2);
    }

    if (ticket.stochasticCount == 0)
    {
        // Starts with the four corners of the whole grid at level 0; the recursion visits inner
        // points as needed.
        TraceAreaLightSubsetShadowRay(light, lightSourceDepth, lightSourceRay, ipoint, lightColour, 0, 0,
                                      size1 - 1, size2 - 1, 0, axis1, axis2, ticket);
        return;
    }

    // Fewer samples the more the enclosing samplings take, and never more
    // than a bounded number, whatever the adaptive level asks for.
    const std::uint32_t shift = (2u * static_cast<std::uint32_t>(light.adaptive_level)) % 32u;
    // Divides by the enclosing samples, rounding up: 64 samples inside 10 make 63 / 10 + 1 = 7.
    // Level 0 still gives 1.
    const std::uint32_t asked = ((std::uint32_t(1) << shift) - 1u) / ticket.stochasticCount + 1u;
    const std::uint32_t samples = std::min(asked, kMaxStochasticAreaSamples);

    double sum[3] = {0.0, 0.0, 0.0};
    for (std::uint32_t i = 0; i < samples; ++i)
    {
        Vector2d xy;
        if (light.circular)
            xy = Uniform2dOnDisc(*stochasticRandomGenerator) * 0.5;
        else
            xy = Uniform2dOnSquare(*stochasticRandomGenerator) - Vector2d(0.5, 0.5);

        Ray sampleRay(lightSourceRay);
        // Sets the full distance again for each sample, since the trace of the one before has
        // shortened it.
        ComputeOneWhiteLightRay(light, lightSourceDepth, sampleRay, ipoint, axis1 * xy.x() + axis2 * xy.y());
        // Each sample starts from the unshadowed colour; filtering one shared colour would
        // multiply the shadows of all samples together.
        RGBColour sampleColour(lightColour);
        TracePointLightShadowRay(light, lightSourceDepth, sampleRay, sampleColour, ticket);
        ComputeShadowMediaToLight(light, lightSourceDepth, sampleRay, sampleColour, ticket);
        for (int c = 0; c < 3; ++c)
            sum[c] += sampleColour[c];
    }
    for (int c = 0; c < 3; ++c)
        lightColour[c] = float(sum[c] / double(samples));
}

// Averages the rectangle of grid points from (u1, v1) to (u2, v2). It traces the corners and
// splits the rectangle into four where they differ or the light asks for more detail.
void Trace::TraceAreaLightSubsetShadowRay(const LightSource& light, double& lightSourceDepth,
                                          Ray& lightSourceRay, const Vector3d& ipoint, RGBColour& lightColour,
                                          int u1, int v1, int u2, int v2, int level, const Vector3d& axis1,
                                          const Vector3d& axis2, TraceTicket& ticket)
{
    const int size2 = AreaSize(light.area_size2);
    // The order is (u1, v1), (u2, v1), (u1, v2), (u2, v2), so the sides of the rectangle join
    // corners 0-1, 1-3, 3-2 and 2-0, the pairs compared below.
    const int cornerU[4] = {u1, u2, u1, u2};
    const int cornerV[4] = {v1, v1, v2, v2};
    RGBColour corner[4];

    for (int i = 0; i < 4; ++i)
    {
        RGBColour& entry =
            areaLightColours[std::size_t(cornerU[i]) * std::size_t(size2) + std::size_t(cornerV[i])];
        // Corners are shared by neighbouring rectangles, so a point traced before is read from the
        // grid. This also keeps a jittered point at one value within a test.
        if (entry.red() >= 0.0f)
        {
            corner[i] = entry;
            continue;
        }

        double a = cornerU[i];
        double b = cornerV[i];
        if (light.jitter)
        {
            a += randomNumberGenerator() - 0.5;
            b += randomNumberGenerator() - 0.5;
        }

        Ray sampleRay(lightSourceRay);
        ComputeOneWhiteLightRay(light, lightSourceDepth, sampleRay, ipoint,
                                AreaGridOffset(light, a, b, axis1, axis2));
        // `lightColour` still holds the unshadowed light; it is overwritten only at the end, after
        // the corners and the quadrants have started from it.
        corner[i] = lightColour;
        TracePointLightShadowRay(light, lightSourceDepth, sampleRay, corner[i], ticket);
        ComputeShadowMediaToLight(light, lightSourceDepth, sampleRay, corner[i], ticket);
        entry = corner[i];
    }

    // Without a grid point between the corners there is nothing left to refine, and this ends the
    // recursion.
    if (u2 - u1 > 1 || v2 - v1 > 1)
    {
        // Adds up the three channel differences: (1, 1, 1) against (0.95, 0.97, 0.96) makes 0.12,
        // enough to split.
        const auto differ = [&](int i, int j)
        {
            return std::fabs(corner[i].red() - corner[j].red()) +
                       std::fabs(corner[i].green() - corner[j].green()) +
                       std::fabs(corner[i].blue() - corner[j].blue()) >
                   0.1f;
        };
        // Levels below the adaptive level are split even if the corners agree, which catches small
        // shadows that fall between them.
        if (light.adaptive_level > level || differ(0, 1) || differ(1, 3) || differ(3, 2) || differ(2, 0))
        {
            const double mu = (u1 + u2) / 2.0;
            const double mv = (v1 + v2) / 2.0;
            // From 0 to 4 the middle is 2 and both halves share it; from 0 to 3 it is 1.5, giving
            // 0 to 1 and 2 to 3.
            const int lowU = int(std::floor(mu)), highU = int(std::ceil(mu));
            const int lowV = int(std::floor(mv)), highV = int(std::ceil(mv));
            const int quadrant[4][4] = {
                {u1, v1, lowU, lowV}, {highU, v1, u2, lowV}, {u1, highV, lowU, v2}, {highU, highV, u2, v2}};
            for (int i = 0; i < 4; ++i)
            {
                // Tracing the corners has changed the depth, so the central ray is set up again
                // for each quadrant.
                ComputeOneWhiteLightRay(light, lightSourceDepth, lightSourceRay, ipoint);
                // Replaces the corner by the quadrant's starting light; the recursive call then
                // turns it into that quadrant's average.
                corner[i] = lightColour;
                TraceAreaLightSubsetShadowRay(light, lightSourceDepth, lightSourceRay, ipoint, corner[i],
                                              quadrant[i][0], quadrant[i][1], quadrant[i][2], quadrant[i][3],
                                              level + 1, axis1, axis2, ticket);
            }
        }
    }

    // The four values weigh the same whether they are single points or averages, so a point in a
    // split quadrant counts for a sixteenth at this level.
    for (int c = 0; c < 3; ++c)
        lightColour[c] = (corner[0][c] + corner[1][c] + corner[2][c] + corner[3][c]) * 0.25f;
}

// Turns a grid position, fractional if jittered, into an offset from the light's centre.
Vector3d Trace::AreaGridOffset(const LightSource& light, double a, double b, const Vector3d& axis1,
                               const Vector3d& axis2)
{
    const int size1 = AreaSize(light.area_size1);
    const int size2 = AreaSize(light.area_size2);

    if (light.circular && size1 >= 2 && size2 >= 2)
    {
        // The square of sample positions mapped onto the disc of the same
        // half-width; its very centre stays the centre.
        const double x = a / double(size1 - 1) - 0.499;
        const double y = b / double(size2 - 1) - 0.499;
        const double radius = std::sqrt(x * x + y * y);
        // Pulls the square's corners in to the circle: (-0.499, -0.499) has radius 0.706 and scale
        // 0.707, which leaves it 0.499 from the centre.
        const double scale = radius > 0.0 ? std::max(std::fabs(x), std::fabs(y)) / radius : 1.0;
        return axis1 * (x * scale) + axis2 * (y * scale);
    }

    Vector3d offset;
    // An axis with a single sample stays at the centre, and the test avoids dividing by 0. For
    // size 5, positions 0 and 4 give -0.5 and 0.5.
    if (size1 >= 2)
        offset += axis1 * (a / double(size1 - 1) - 0.5);
    if (size2 >= 2)
        offset += axis2 * (b / double(size2 - 1) - 0.5);
    return offset;
}

// Builds two axes at right angles to each other and to the light's direction. They are written to
// the caller's vectors; the light's own axes are only read.
void Trace::OrientAreaAxes(const LightSource& light, const Vector3d& direction, Vector3d& axis1,
                           Vector3d& axis2)
{
    // Close to the z direction, a cross product with z would almost vanish and give an unstable
    // axis, so y takes its place there.
    const Vector3d helper =
        std::fabs(std::fabs(direction.z()) - 1.0) < 0.01 ? Vector3d(0.0, 1.0, 0.0) : Vector3d(0.0, 0.0, 1.0);
    axis1 = cross(direction, helper);
    if (axis1.length() != 0.0)
        axis1.normalize();
    axis2 = cross(direction, axis1);
    if (axis2.length() != 0.0)
        axis2.normalize();
    // An oriented area light is square, of the first axis's size.
    const double size = light.axis1.length();
    axis1 *= size;
    axis2 *= size;
}

// Multiplies the light by what one hit surface lets through and prepares the ray for the stretch
// beyond. It does not move the ray; that is left to TracePointLightShadowRay.
void Trace::ComputeShadowColour(const LightSource& light, Intersection& isect, Ray& lightSourceRay,
                                RGBColour& colour, TraceTicket& ticket)
{
    ObjectBase* object = isect.object;
    if (object == nullptr)
        return;

    // Refracting photon targets cast their light through the photon map,
    // so their shadow is full.
    if (sceneData->photonSettings.photonsEnabled && sceneData->surfacePhotonMap.numPhotons > 0 &&
        !threadData->litObjectIgnoresPhotons && (object->Flags & FLAG_PHOTON_TARGET) != 0 &&
        (object->Flags & FLAG_PHOTON_REFRACTION_OFF) == 0 &&
        (light.Flags & FLAG_PHOTON_REFRACTION_OFF) == 0 &&
        ((object->Flags | light.Flags) & FLAG_PHOTON_REFRACTION_ON) != 0)
    {
        colour.Clear();
        return;
    }

    if ((qualityFlags & kQualityShadows) == 0)
        return;
    // Saves evaluating the textures; with this flag the search ends at this hit as well.
    if ((object->Flags & FLAG_OPAQUE) != 0)
    {
        colour.Clear();
        return;
    }

    // The normal against the light ray; hitFromInside when the ray leaves
    // the object there.
    Vector3d rawNormal, ipoint;
    // Also supplies the normal and point at which the textures are evaluated below.
    const bool hitFromInside = PrepareHitSurface(isect, lightSourceRay.Direction(), rawNormal, ipoint);

    RGBFTColour sum;
    {
        // Moves to another cache row while textures are evaluated, so that light looked up in
        // there does not land in the row of the point being lit.
        const CacheLevelScope level(lightColorCacheIndex);
        if (std::size_t(lightColorCacheIndex) >= lightColorCache.size())
        {
            const std::size_t lights =
                lightColorCache.empty() ? threadData->lightSources.size() : lightColorCache.front().size();
            // Adds several rows at once. Growing moves the rows, so references into the cache do
            // not survive a shadow ray.
            lightColorCache.resize(std::size_t(lightColorCacheIndex) + 10,
                                   std::vector<LightColorCache>(lights));
        }

        WeightedTextureVector textures;
        // Either the object names its textures and their weights, or its one texture counts in
        // full, the interior one when hit from inside. With no texture at all the light passes
        // unchanged.
        if ((object->Flags & FLAG_COMPONENT_TEXTURES) != 0 ||
            (object->texture == nullptr && (object->Flags & FLAG_CUTAWAY_TEXTURES) != 0))
            object->Determine_Textures(&isect, hitFromInside, textures, threadData);
        else if (object->texture != nullptr)
        {
            if (hitFromInside && object->interiorTexture != nullptr)
                textures.push_back(WeightedTexture(1.0f, object->interiorTexture));
            else
                textures.push_back(WeightedTexture(1.0f, object->texture));
        }
        else
            return;

        for (const WeightedTexture& wt : textures)
        {
            // Written as a negated comparison, so a NaN weight is skipped like one that is too
            // small.
            if (!(wt.weight >= ticket.adcBailout) || wt.texture == nullptr)
                continue;

            Ref<TextureVector> warps(textureListPool);
            QEL_INTERNAL_ASSERT(warps->empty(), "warps->empty()");
            RGBFTColour filter;
            ComputeOneTextureColour(filter, wt.texture, *warps, ipoint, rawNormal, lightSourceRay, 0.0f,
                                    isect, true, false, ticket);
            // The list goes back to the pool at the end of this pass, and its next user asserts
            // that it is empty.
            warps->clear();
            // Sums the colour channels along with filter and transmit, each scaled by the
            // texture's weight.
            for (std::size_t c = 0; c < 5; ++c)
                sum[c] += float(wt.weight * filter[c]);
        }
    }

    // Colour alone lets nothing through; without filter and transmit the surface blocks the light
    // whatever its pigment.
    if (std::fabs(sum.filter()) + std::fabs(sum.transmit()) < ticket.adcBailout)
    {
        colour.Clear();
        return;
    }

    RGBColour sumColour = sum.rgb();
    float sumTransmit = sum.transmit();
    // Media of the interiors the ray is in weaken the filter values here; the atmosphere is
    // handled afterwards in ComputeShadowMedia.
    if ((qualityFlags & kQualityMedia) != 0 && !lightSourceRay.GetInteriors().empty() &&
        lightSourceRay.IsHollowRay())
        media.ComputeMedia(lightSourceRay.GetInteriors(), lightSourceRay, isect, sumColour, sumTransmit,
                           ticket);

    // With a surface colour of 0.5, filter 0.6 and transmit 0.2, a light of 0.8 becomes 0.8 * (0.5
    // * 0.6 + 0.2) = 0.4.
    for (int c = 0; c < 3; ++c)
        colour[c] *= sumColour[c] * sum.filter() + sumTransmit;

    ComputeShadowMedia(lightSourceRay, isect, colour, light.media_interaction && light.media_attenuation,
                       ticket);
}

// Applies atmosphere and fog to the stretch that ends at `isect`, then updates the list of
// interiors the ray is in. The order matters: the stretch is judged by the interiors it ran
// through, not by the one that starts at its end.
void Trace::ComputeShadowMedia(Ray& lightSourceRay, Intersection& isect, RGBColour& resultColour,
                               bool mediaAttenuationAndInteraction, TraceTicket& ticket)
{
    // With no channel left to weaken it returns at once, and the interiors stay as they are.
    if (!(resultColour.red() >= 1e-10f || resultColour.green() >= 1e-10f || resultColour.blue() >= 1e-10f))
        return;

    if (mediaAttenuationAndInteraction && (qualityFlags & kQualityMedia) != 0 &&
        (lightSourceRay.IsHollowRay() || (isect.object != nullptr && isect.object->interior != nullptr)))
    {
        // Only needed as an output for the calls; shadow light keeps its result in `resultColour`,
        // so the value is dropped.
        float transmit = 0.0f;
        media.ComputeMedia(sceneData->atmosphere, lightSourceRay, isect, resultColour, transmit, ticket);
        // The mask checks two flags at once: the ray must be hollow and must not be a photon ray.
        if (sceneData->fog != nullptr && (lightSourceRay.Flags() & (RAY_HOLLOW | RAY_PHOTON)) == RAY_HOLLOW)
            ComputeFog(lightSourceRay, isect, resultColour, transmit);
    }

    // The ray leaves the interior it was in, or enters the object's.
    if (isect.object != nullptr)
    {
        Interior* interior = isect.object->interior;
        // A failed removal means the ray was not inside yet, so it is entering. Crossing a glass
        // ball adds its interior at the first surface and removes it at the second.
        if (lightSourceRay.GetInteriors().empty() || !lightSourceRay.RemoveInterior(interior))
            lightSourceRay.AppendInterior(interior);
    }
}

// Returns true when no light reaches `p`, with `colour` cleared; otherwise false, with the light
// that arrives. `depth`, the ray and `colour` are outputs and are overwritten at the start.
bool Trace::TestShadow(const LightSource& light, double& depth, Ray& lightSourceRay, const Vector3d& p,
                       RGBColour& colour, TraceTicket& ticket)
{
    ComputeOneLightRay(light, depth, lightSourceRay, p, colour);
    if (!IsUsableLightRay(lightSourceRay, depth) || IsBlack(colour))
    {
        colour.Clear();
        return true;
    }
    // With shadows switched off, the attenuated light counts as arriving unhindered.
    if ((qualityFlags & kQualityShadows) == 0)
        return false;
    if (light.light_type == ShadowlessSource && light.projected_through == nullptr)
        return false;

    // The depth goes in by value and the ray is copied, so the caller keeps the full distance and
    // the original ray.
    TraceShadowRay(light, depth, lightSourceRay, p, colour, ticket);
    if (IsBlack(colour))
    {
        // Turns a nearly black remainder into exact black, so the colour agrees with the returned
        // value.
        colour.Clear();
        return true;
    }
    return false;
}

} // namespace qel
