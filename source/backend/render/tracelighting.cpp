// Lighting of a plain layer list at a hit: each layer lit by ambient or
// radiosity, emission, the direct light of every light source and the photon
// map, the light of lower layers shining through the filter and transmit of
// the layers above, then what is seen through the surface and in it. Also the
// diffuse, phong, specular and iridescence terms of one light.
#include <algorithm>
#include <cmath>
#include <memory>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/lighting/photons.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/warp.h"
#include "backend/render/trace.h"
#include "backend/scene/quality.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/randomsequences.h"
#include "backend/support/statistics.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// 2/pi, as the metallic falloff uses it.
constexpr double kTwoOverPi = 0.6366197723675814;

// The luminance used throughout surface lighting.
double Luminance(const RGBColour& c)
{
    // The three weights sum to 1, so an unfiltered white has luminance 1, the value `remaining`
    // starts from. Colours with negative channels can give a negative result, which is why the
    // layer loop takes its absolute value.
    return 0.297 * c.red() + 0.589 * c.green() + 0.114 * c.blue();
}

// The turbulence record of iridescence thickness.
const Turb_Struct& IridTurbulence()
{
    // Built once on first use and constant afterwards, so the calls of ComputeIridColour share one
    // record instead of filling in a new one for each light.
    static const Turb_Struct turb = []
    {
        Turb_Struct t;
        t.turbulence = Vector3d(1.0, 1.0, 1.0);
        t.octaves = 5;
        t.lambda = 2.0f;
        t.omega = 0.5f;
        return t;
    }();
    return turb;
}

} // namespace

// Defined beside the lit-texture loop below, its hot caller.
double Trace::MetallicAmount(double cosAngle, double metallic)
{
    // The angle is measured in right angles and shifted by 1.12, which puts the pole of the curve
    // beyond grazing. Head-on, x is -1.12 and f comes out at about 0, so the full `metallic` is
    // returned; at grazing, x is -0.12 and f is about 1, so almost nothing is. The clamp keeps a
    // cosine such as 1.0000001 from turning acos into NaN.
    const double x = std::fabs(std::acos(std::clamp(cosAngle, -1.0, 1.0))) * kTwoOverPi - 1.12;
    const double f = std::max(0.0, 0.014567225 / (x * x) - 0.011612903);
    // Near the pole f grows far beyond 1; the test turns that into 0 instead of a negative amount.
    return (f < 1.0 ? 1.0 - f : 0.0) * metallic;
}

// Fills in the reflectivity of one layer's entry, which ComputeLightedTexture has just appended.
// That must happen before the layer's filter is updated, because energy conservation reads the
// reflectivity there, and the reflection loop reads it again at the end.
void Trace::ComputeLayerReflectivity(WNRX& entry, const Finish_Struct& finish, const RGBFTColour& layerColour,
                                     const Vector3d& layerNormal, const Ray& ray, const Interior* interior)
{
    // The ray runs towards the surface, so the sign is turned: a normal that faces the ray gives a
    // positive cosine.
    const double cosAngle = -dot(ray.Direction(), layerNormal);
    if (finish.reflection_type == 1 && interior == nullptr)
        throw qel_base::Exception("Trace", __FILE__, __LINE__, "Reflection_Type 1 used with no interior.");
    ComputeReflectivity(
        entry.weight, entry.reflectivity,
        RGBColour(finish.reflection_max[0], finish.reflection_max[1], finish.reflection_max[2]),
        RGBColour(finish.reflection_min[0], finish.reflection_min[1], finish.reflection_min[2]),
        finish.reflection_type, finish.reflection_falloff, cosAngle, ray, interior);

    if (finish.reflect_metallic != 0.0f)
    {
        // An amount of 0 leaves the reflectivity as it is, and 1 multiplies it by the layer
        // colour. With a red of 0.2 and m of 0.75 the factor is 1 + (0.2 - 1) * 0.75 = 0.4.
        const double m = MetallicAmount(cosAngle, finish.reflect_metallic);
        for (int i = 0; i < 3; ++i)
            entry.reflectivity[i] *= float(1.0 + (layerColour[i] - 1.0) * m);
    }
}

// Walks the layers from the top down, adding the light of each through `layerFilter`, then adds
// refraction once for the whole list and reflection once per layer. Reflection comes last because
// it needs to know whether refraction ended in total reflection. The result is overwritten, not
// added to.
void Trace::ComputeLightedTexture(RGBFTColour& resultColour, const Texture_Struct* texture,
                                  TextureVector& warps, const Vector3d& ipoint, const Vector3d& rawnormal,
                                  const Ray& ray, float weight, Intersection& isect, TraceTicket& ticket)
{
    // The list returns to the pool, emptied, however the call ends.
    Ref<WNRXVector> listWNRX(wnrxListPool);
    // Entries are matched to layers by position in the reflection loop, so one left over from an
    // earlier use would pair the following entries with the wrong finish.
    QEL_INTERNAL_ASSERT(listWNRX->empty(), "listWNRX->empty()");
    struct ClearOnExit
    {
        // Declared after `listWNRX` and so destroyed before it: the list is emptied while this
        // call still holds it, on an exception as well.
        WNRXVector& list;
        ~ClearOnExit() { list.clear(); }
    } clearOnExit{*listWNRX};

    resultColour.Clear();

    ObjectBase* object = isect.object;
    Interior* interior = object != nullptr ? object->interior : nullptr;
    const bool version370 = sceneData->languageVersionSet && sceneData->languageVersion >= 370;

    bool radiosityInUse = sceneData->radiositySettingsEnabled && radiosity.CheckRadiosityTraceLevel(ticket);

    // The gatherer of this nesting depth, created on first use; it starts
    // each call without a gather.
    PhotonGatherer* gatherer = nullptr;
    // A texture lit while this call is still running, through a reflected or refracted ray for
    // example, uses the next slot, so it cannot overwrite the photons gathered here.
    const std::size_t depth = photonGathererDepth;
    if (sceneData->photonSettings.photonsEnabled && sceneData->surfacePhotonMap.numPhotons > 0)
    {
        // Growing the vector moves the shared pointers but not the gatherers they own, so the raw
        // pointers held by outer calls stay valid.
        if (photonGatherers.size() <= depth)
            photonGatherers.resize(depth + 1);
        if (!photonGatherers[depth])
            photonGatherers[depth] =
                std::make_shared<PhotonGatherer>(&sceneData->surfacePhotonMap, sceneData->photonSettings);
        gatherer = photonGatherers[depth].get();
        // The gatherer is kept from one call to the next, so its photons belong to an older point
        // until this flag is reset. The first layer then gathers, and layers below can reuse the
        // result.
        gatherer->has_gathered = false;
    }
    struct DepthOnExit
    {
        // The initialiser below increments the counter and binds to it; the destructor takes the
        // step back, also when a layer throws.
        std::size_t& depth;
        ~DepthOnExit() { --depth; }
    } depthOnExit{++photonGathererDepth};

    // Holds what the layers above the current one let through, per channel. `remaining` is its
    // luminance limited to 0 to 1, which decides whether a deeper layer is still worth computing.
    RGBColour layerFilter(1.0f);
    double remaining = 1.0;
    int layerCount = 0;
    bool anyColourFound = false;
    Vector3d topNormal = rawnormal;
    RGBColour frontAmbient, backAmbient;
    bool frontAmbientDone = false, backAmbientDone = false;

    for (const Texture_Struct* layer = texture; layer != nullptr && remaining > ticket.adcBailout;
         layer = Next_Layer(layer))
    {
        const Vector3d layerNormal = LayerNormal(layer, warps, ipoint, rawnormal, ray, isect);
        // Refraction uses the normal of the top layer, and the reflection loop compares against it
        // after total reflection.
        if (layerCount == 0)
            topNormal = layerNormal;

        // A layer without pigment is black and opaque, as a pigment without
        // type is.
        RGBFTColour layerColour;
        const bool colourFound =
            layer->pigment == nullptr ||
            Compute_Pigment(layerColour, layer->pigment, ipoint.data(), &isect, &ray, threadData);
        anyColourFound = anyColourFound || colourFound;

        const Finish_Struct& finish = layer->finish != nullptr ? *layer->finish : DefaultFinish();

        if ((qualityFlags & kQualityPigmentOnly) != 0)
        {
            // Overwrites instead of adding, so the last layer visited decides the colour. No
            // reflection entry is made in this mode, which is why later code has to cope with an
            // empty list.
            resultColour = RGBFTColour(layerColour.rgb(), 0.0f, 0.0f);
        }
        else
        {
            // The weight counts only what the layers above leave over: with half the light
            // remaining and a ray weight of 0.4, this layer's reflection is traced with 0.2.
            listWNRX->emplace_back(double(remaining) * weight, layerNormal, RGBColour(0.0f),
                                   finish.reflect_exponent, finish.reflect_blur, finish.reflect_blur_count);
            // The reference holds until the next append, which comes in the next pass of the loop.
            WNRX& entry = listWNRX->back();

            ComputeLayerReflectivity(entry, finish, layerColour, layerNormal, ray, interior);

            float attenuation;
            // The share of light that stays in the layer. From 3.70 on the pigment colour plays no
            // part. For colour (0.5, 0.2, 0.1), filter 0.4 and transmit 0.1 the new rule gives
            // 0.5, the old one 1 - (0.5 * 0.4 + 0.1) = 0.7.
            if (version370)
                attenuation = float(1.0f - layerColour.filter() - layerColour.transmit());
            else
                attenuation =
                    1.0f - (layerColour.rgb().Max() * layerColour.filter() + layerColour.transmit());

            const RGBColour pigment = layerColour.rgb();
            RGBColour layerLight;

            if (sceneData->useSubsurface && finish.use_subsurface)
            {
                // Subsurface light transport gives the layer its diffuse
                // light; the direct diffuse term leaves the layer to it.
                if ((qualityFlags & kQualitySubsurface) != 0)
                    ComputeSubsurfaceScattering(&finish, pigment, isect, ray, layerNormal, layerLight,
                                                attenuation, ticket);
                // The flag is declared outside the loop, so it stays off for the layers below too.
                if (sceneData->subsurfaceUseRadiosity)
                    radiosityInUse = false;
            }

            if (radiosityInUse)
            {
                if (!frontAmbientDone)
                {
                    // Estimates how much the gather could add to the pixel before paying for it.
                    // If it is too little, the done flag stays unset and a stronger layer further
                    // down can still gather.
                    const double q = finish.raw_diffuse * Luminance(pigment * layerFilter) * attenuation;
                    if (q > ticket.adcBailout)
                    {
                        // Gathered at most once per hit on this side and without pigment, so
                        // layers below reuse it, each scaling it by its own pigment and diffuse
                        // amount.
                        radiosity.ComputeAmbient(isect.point, rawnormal, layerNormal, frontAmbient,
                                                 q * weight, ticket);
                        frontAmbientDone = true;
                    }
                }
                layerLight += pigment * frontAmbient * float(finish.raw_diffuse * attenuation);

                if (finish.diffuse_back != 0.0f)
                {
                    if (!backAmbientDone)
                    {
                        const double q =
                            finish.raw_diffuse_back * Luminance(pigment * layerFilter) * attenuation;
                        if (q > ticket.adcBailout)
                        {
                            // Both normals are turned round to collect the light that falls on the
                            // far side of the surface.
                            radiosity.ComputeAmbient(isect.point, -rawnormal, -layerNormal, backAmbient,
                                                     q * weight, ticket);
                            backAmbientDone = true;
                        }
                    }
                    layerLight += pigment * backAmbient * float(finish.raw_diffuse_back * attenuation);
                }
            }

            // From 3.70 on, radiosity takes the place of the ambient term.
            if (!(sceneData->radiositySettingsEnabled && version370))
                layerLight += RGBColour(finish.ambient[0], finish.ambient[1], finish.ambient[2]) * pigment *
                              sceneData->ambientLight * attenuation;
            // Emission does not depend on the scene's ambient light or on the language version.
            layerLight +=
                RGBColour(finish.emission[0], finish.emission[1], finish.emission[2]) * pigment * attenuation;

            const bool ignoresPhotons = object != nullptr && (object->Flags & FLAG_PHOTON_NO_COLLECT) != 0;
            // ComputeShadowColour reads this flag: a photon target throws a full shadow only on
            // objects that collect photons. It is set again for each layer, right before the light
            // loop, because light traced for subsurface or radiosity may have lit another object
            // in between.
            threadData->litObjectIgnoresPhotons = ignoresPhotons;

            // Iridescence is not in the test because it only scales the other terms; with all four
            // at zero there is nothing to scale.
            const bool lit = finish.diffuse != 0.0f || finish.diffuse_back != 0.0f ||
                             finish.specular != 0.0f || finish.phong != 0.0f;
            if (!ray.IsPretraceRay() && lit)
                ComputeDiffuseLight(&finish, isect.point, ray, layerNormal, pigment, layerLight, attenuation,
                                    object, ticket);

            if (gatherer != nullptr && object != nullptr && !ignoresPhotons)
                ComputePhotonDiffuseLight(&finish, isect.point, ray, layerNormal, rawnormal, pigment,
                                          layerLight, attenuation, object, *gatherer);

            // The filter here still excludes this layer. Updating it first would make the layer
            // shine through itself.
            resultColour.SetRGB(resultColour.rgb() + layerLight * layerFilter);
        }

        if (colourFound)
        {
            // The filtered part takes on the layer's colour and the transmitted part does not. A
            // red (1, 0, 0) with filter 0.8 and transmit 0.1 passes (0.9, 0.1, 0.1).
            layerFilter *= layerColour.rgb() * layerColour.filter() + layerColour.transmit();
            if (finish.conserve_energy != 0 && !listWNRX->empty())
            {
                // What is reflected does not pass on: a negative reflectivity
                // adds no light to what passes, one above 1 leaves none
                // (never a negative filter).
                const RGBColour& reflectivity = listWNRX->back().reflectivity;
                for (int i = 0; i < 3; ++i)
                    layerFilter[i] *= std::clamp(1.0f - reflectivity[i], 0.0f, 1.0f);
            }
        }

        // For a filter of (0.9, 0.1, 0.1) this gives 0.3376. A black filter gives 0 and ends the
        // loop, so layers under an opaque one are not evaluated.
        remaining = std::min(1.0, std::fabs(Luminance(layerFilter)));
        ++layerCount;
    }

    bool totalReflection = false;
    if (interior != nullptr && remaining > ticket.adcBailout && (qualityFlags & kQualityRefraction) != 0)
    {
        const Finish_Struct& topFinish = texture->finish != nullptr ? *texture->finish : DefaultFinish();
        RGBFTColour refracted;
        // Takes the strongest channel, not the luminance: a pure blue filter of 0.5 has a
        // luminance of just 0.057, yet its refracted ray still matters.
        const float refractionWeight =
            float(std::max({std::fabs(layerFilter.red()), std::fabs(layerFilter.green()),
                            std::fabs(layerFilter.blue())}) *
                  weight);
        totalReflection = ComputeRefraction(&topFinish, interior, isect.point, ray, topNormal, rawnormal,
                                            refracted, refractionWeight, ticket);

        RGBColour fade(interior->refraction);
        // The fade covers the distance to this hit, so it applies only if the ray travelled that
        // distance inside this interior.
        if (ray.IsInterior(interior) && InteriorFades(*interior))
            fade = fade * InteriorFade(*interior, isect.depth);

        if (totalReflection)
        {
            // Totally reflected light has not passed through the layers, so their filter is left
            // out.
            resultColour.SetRGB(resultColour.rgb() + refracted.rgb() * fade);
        }
        else if (anyColourFound)
        {
            resultColour.SetRGB(resultColour.rgb() + layerFilter * refracted.rgb() * fade);
            // What is still visible behind the surface: 0.5 remaining, 0.8 transmitted by the
            // refracted ray and no fade give 0.4.
            resultColour.transmit() = float(remaining * refracted.transmit() * Luminance(fade));
        }
        else
        {
            resultColour.SetRGB(resultColour.rgb() + refracted.rgb() * fade);
            resultColour.transmit() = float(refracted.transmit() * Luminance(fade));
        }
    }

    if ((qualityFlags & kQualityReflection) != 0)
    {
        const Texture_Struct* layer = texture;
        for (const WNRX& entry : *listWNRX)
        {
            // The layer pointer moves on before the tests below can skip an entry, which keeps
            // layers and entries in step.
            const Texture_Struct* entryLayer = layer;
            layer = layer != nullptr ? Next_Layer(layer) : nullptr;

            // After total reflection the refraction step has already added the mirrored light for
            // the top normal. Entries with practically the same normal would add it a second time.
            if (totalReflection && std::fabs(entry.normal.x() - topNormal.x()) < 1e-10 &&
                std::fabs(entry.normal.y() - topNormal.y()) < 1e-10 &&
                std::fabs(entry.normal.z() - topNormal.z()) < 1e-10)
                continue;
            if (entry.reflectivity.red() == 0.0f && entry.reflectivity.green() == 0.0f &&
                entry.reflectivity.blue() == 0.0f)
                continue;

            const Finish_Struct* finish = entryLayer != nullptr && entryLayer->finish != nullptr
                                              ? entryLayer->finish
                                              : &DefaultFinish();

            RGBFTColour reflected;
            // A blur exponent of 0 means one sharp ray; otherwise several rays are traced and
            // averaged.
            if (entry.blurExponent != 0.0f)
            {
                const unsigned int n = unsigned(std::max(entry.blurCount, 1));
                const unsigned int savedCount = ticket.stochasticCount;
                unsigned int samples;
                if (savedCount != 0)
                {
                    // Enclosing samplings already repeat this code, so n is divided by their count
                    // and rounded up. For n = 10 inside 4 samples, 3 rays are traced here and the
                    // count becomes 12; for n = 3 it is 1 ray and 4.
                    samples = (n - 1) / savedCount + 1;
                    ticket.stochasticCount = samples * savedCount;
                }
                else
                {
                    samples = n;
                    ticket.stochasticCount = n;
                }
                ++ticket.stochasticDepth;
                // The ticket is shared with the caller, so count and depth must be put back even
                // if a reflected ray throws.
                struct RestoreTicket
                {
                    TraceTicket& t;
                    unsigned int count;
                    ~RestoreTicket()
                    {
                        --t.stochasticDepth;
                        t.stochasticCount = count;
                    }
                } restore{ticket, savedCount};

                for (unsigned int s = 0; s < samples; ++s)
                {
                    RGBFTColour sample;
                    ComputeReflection(finish, isect.point, ray, entry.normal, rawnormal, sample,
                                      float(entry.weight), ticket, entry.blurExponent);
                    reflected += sample;
                }
                reflected /= float(samples);
            }
            else
            {
                ComputeReflection(finish, isect.point, ray, entry.normal, rawnormal, reflected,
                                  float(entry.weight), ticket);
            }

            // Negative light (from negative light sources) has no power:
            // it is clamped at 0 first, so that it gives no NaN.
            for (int i = 0; i < 3; ++i)
            {
                // An exponent of 1 skips the power and keeps negative light as it is. With
                // exponent 0.5, a reflected 0.25 counts as 0.5 before the reflectivity is applied.
                if (entry.reflectionExponent != 1.0f)
                    resultColour[i] +=
                        entry.reflectivity[i] * float(std::pow(std::max(0.0, double(reflected[i])),
                                                               double(entry.reflectionExponent)));
                else
                    resultColour[i] += entry.reflectivity[i] * reflected[i];
            }
        }
    }
}

// Adds the direct light of the scene's lights and then of the lights that belong to the object; an
// object flagged for its light group only gets just the latter.
void Trace::ComputeDiffuseLight(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                                const Vector3d& layerNormal, const RGBColour& layerPigmentColour,
                                RGBColour& colour, double attenuation, ObjectBase* object,
                                TraceTicket& ticket)
{
    Vector3d reye;
    // Set only when the finish has a specular term, the one term that uses the reversed direction.
    if (finish->specular != 0.0f)
        reye = -eye.Direction();

    if (object == nullptr || (object->Flags & FLAG_LIGHT_GROUP_ONLY) == 0)
    {
        const std::vector<LightSource*>& lights = threadData->lightSources;
        // The index doubles as the light's slot in the colour cache. Local lights get -1 below, as
        // they have no slot there.
        for (std::size_t i = 0; i < lights.size(); ++i)
            ComputeOneDiffuseLight(*lights[i], reye, finish, ipoint, eye, layerNormal, layerPigmentColour,
                                   colour, attenuation, object, ticket, int(i));
    }
    if (object != nullptr)
        for (const LightSource* light : object->localLights)
            ComputeOneDiffuseLight(*light, reye, finish, ipoint, eye, layerNormal, layerPigmentColour, colour,
                                   attenuation, object, ticket, -1);
}

void Trace::ComputeDiffuseColour(const Finish_Struct* finish, const Ray& lightsource_ray,
                                 const Vector3d& layer_normal, RGBColour& colour,
                                 const RGBColour& light_colour, const RGBColour& layer_pigment_colour,
                                 double attenuation, bool backside)
{
    const double diffuse = backside ? finish->diffuse_back : finish->diffuse;
    if (diffuse <= 0.0)
        return;

    // The absolute value lets the same formula serve light from behind. With diffuse 0.6,
    // attenuation 0.5, cosine 0.5 and brilliance 2 the intensity is 0.6 * 0.5 * 0.25 = 0.075.
    double intensity = std::fabs(dot(lightsource_ray.Direction(), layer_normal));
    if (finish->brilliance != 1.0f)
        intensity = std::pow(intensity, double(finish->brilliance));
    intensity = diffuse * attenuation * intensity;
    // Subtracted after the attenuation, so the grain is not scaled by it. One draw serves the
    // three channels and changes brightness rather than hue.
    if (finish->crand > 0.0f)
        intensity -= finish->crand * QEL_rand(crandSeed);

    for (int i = 0; i < 3; ++i)
        colour[i] += float((layer_pigment_colour[i] * intensity) * light_colour[i]);
}

// Expects the eye direction as the ray travels, towards the surface, unlike ComputeSpecularColour,
// which wants it reversed.
void Trace::ComputePhongColour(const Finish_Struct* finish, const Ray& lightsource_ray, const Vector3d& eye,
                               const Vector3d& layer_normal, RGBColour& colour, const RGBColour& light_colour,
                               const RGBColour& layer_pigment_colour)
{
    // Mirrors the eye ray at the surface. Looking straight down (0, -1, 0) on a normal (0, 1, 0)
    // gives (0, 1, 0), so a light directly overhead has a cosine of 1.
    const Vector3d mirrored = eye - 2.0 * dot(eye, layer_normal) * layer_normal;
    const double cosAngle = dot(mirrored, lightsource_ray.Direction());
    if (!(cosAngle > 0.0))
        return;

    double intensity = 0.0;
    // For exponents of 60 and more, a cosine this small gives a power below 1e-185, so the call is
    // skipped.
    if (finish->phong_size < 60.0f || cosAngle > 0.0008)
        intensity = finish->phong * std::pow(cosAngle, double(finish->phong_size));

    if (finish->metallic > 0.0f)
    {
        // Tints the highlight: an amount of 0 keeps the light's own colour and 1 multiplies it by
        // the pigment. The amount follows the angle of the light to the normal, not that of the
        // highlight.
        const double m = MetallicAmount(dot(lightsource_ray.Direction(), layer_normal), finish->metallic);
        for (int i = 0; i < 3; ++i)
            colour[i] += float(((layer_pigment_colour[i] - 1.0) * m + 1.0) * light_colour[i] * intensity);
    }
    else
    {
        for (int i = 0; i < 3; ++i)
            colour[i] += float(light_colour[i] * intensity);
    }
}

void Trace::ComputeSpecularColour(const Finish_Struct* finish, const Ray& lightsource_ray,
                                  const Vector3d& eye, const Vector3d& layer_normal, RGBColour& colour,
                                  const RGBColour& light_colour, const RGBColour& layer_pigment_colour)
{
    const Vector3d halfway = (eye + lightsource_ray.Direction()) / 2.0;
    const double length = halfway.length();
    // The length is zero when the light lies exactly opposite the viewer; leaving here avoids
    // dividing by it.
    if (!(length > 0.0))
        return;
    const double cosAngle = dot(halfway, layer_normal) / length;
    if (!(cosAngle > 0.0))
        return;

    const double intensity = finish->specular * std::pow(cosAngle, double(finish->inverse_roughness));

    if (finish->metallic > 0.0f)
    {
        const double m = MetallicAmount(dot(lightsource_ray.Direction(), layer_normal), finish->metallic);
        for (int i = 0; i < 3; ++i)
            colour[i] += float(((layer_pigment_colour[i] - 1.0) * m + 1.0) * light_colour[i] * intensity);
    }
    else
    {
        for (int i = 0; i < 3; ++i)
            colour[i] += float(light_colour[i] * intensity);
    }
}

// Scales the colour it is given, so it must run after the diffuse and highlight terms of a light,
// and on that light's share alone.
void Trace::ComputeIridColour(const Finish_Struct* finish, const Vector3d& lightsource, const Vector3d& eye,
                              const Vector3d& layer_normal, const Vector3d& ipoint, RGBColour& colour)
{
    double thickness = finish->irid_thickness;
    // A turbulence value of 0.5 leaves the thickness unchanged; a value of 1 with an
    // `irid_turbulence` of 0.2 makes it 1.2 times as thick.
    if (finish->irid_turbulence != 0.0f)
        thickness *=
            1.0 + finish->irid_turbulence *
                      (2.0 * Turbulence(ipoint.data(), &IridTurbulence(), sceneData->noiseGenerator) - 1.0);

    const double phase = 2.0 * M_PI * thickness *
                         (std::fabs(dot(layer_normal, eye)) + std::fabs(dot(layer_normal, lightsource)));
    // The factor swings between 1 - irid and 1 + irid. As each channel has its own wavelength, the
    // same phase brightens one and darkens another.
    for (int i = 0; i < 3; ++i)
        colour[i] *= float(1.0 + finish->irid * std::cos(phase / sceneData->iridWavelengths[i]));
}

// Treats each gathered photon as a small light and sums the terms, then divides by the area they
// were gathered from.
void Trace::ComputePhotonDiffuseLight(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                                      const Vector3d& layerNormal, const Vector3d& rawNormal,
                                      const RGBColour& layerPigmentColour, RGBColour& colour,
                                      double attenuation, const ObjectBase* object, PhotonGatherer& gatherer)
{
    if (!sceneData->photonSettings.photonsEnabled || sceneData->surfacePhotonMap.numPhotons == 0)
        return;
    if (finish->diffuse == 0.0f && finish->diffuse_back == 0.0f && finish->specular == 0.0f &&
        finish->phong == 0.0f)
        return;

    ++threadData->Stats()[Gather_Performed_Count];

    Vector3d reye;
    if (finish->specular != 0.0f)
        reye = -eye.Direction();

    // Layers after the first can reuse the photons and radius of the earlier gather, even though
    // their own normal may differ.
    const double radius = gatherer.has_gathered ? gatherer.gathered_radius
                                                : gatherer.gatherPhotonsAdaptive(ipoint, layerNormal, true);

    const bool subsurface = sceneData->useSubsurface && finish->use_subsurface;
    const bool doubleIlluminate = object != nullptr && (object->Flags & FLAG_DOUBLE_ILLUMINATE) != 0;

    RGBColour sum;
    for (int j = 0; j < gatherer.gathered.count; ++j)
    {
        const Photon& photon = *gatherer.gathered.photons[j];
        RGBColour photonColour;
        photonRgbe2colour(photonColour, photon.colour);
        const Vector3d direction = DecodePhotonDirection(photon.theta, photon.phi);

        Ray lightRay;
        // The highlight and iridescence terms read only the direction of a light ray; the origin
        // merely makes the ray complete.
        lightRay.Origin() = Vector3d(photon.position[0], photon.position[1], photon.position[2]) - direction;
        lightRay.Direction() = direction;

        // The diffuse term multiplies by a cosine again, so the one of the raw normal is divided
        // out. A cosine of 0.5 doubles the photon; at grazing angles or from behind, the limit of
        // 0.1 caps the gain at 10.
        photonColour *= float(1.0 / std::max(std::min(dot(direction, rawNormal), 1.0), 0.1));

        const double facing = dot(direction, layerNormal);
        const bool backside = !(doubleIlluminate || facing >= 1e-10);
        if (backside && finish->diffuse_back == 0.0f)
            continue;

        RGBColour photonLight;
        if (!subsurface)
        {
            const double d = backside ? finish->diffuse_back : finish->diffuse;
            if (d > 0.0)
            {
                // The same steps as ComputeDiffuseColour, written out for the inner loop; a change
                // to one has to be made in the other.
                double k = std::fabs(facing);
                if (finish->brilliance != 1.0f)
                    k = std::pow(k, double(finish->brilliance));
                k = d * attenuation * k;
                if (finish->crand > 0.0f)
                    k -= finish->crand * QEL_rand(crandSeed);
                for (int i = 0; i < 3; ++i)
                    photonLight[i] = float((layerPigmentColour[i] * k) * photonColour[i]);
            }
        }

        if (!backside && !eye.IsRadiosityRay())
        {
            if (finish->phong > 0.0f)
                ComputePhongColour(finish, lightRay, eye.Direction(), layerNormal, photonLight, photonColour,
                                   layerPigmentColour);
            if (finish->specular > 0.0f)
                ComputeSpecularColour(finish, lightRay, reye, layerNormal, photonLight, photonColour,
                                      layerPigmentColour);
        }

        if (finish->irid > 0.0f)
            ComputeIridColour(finish, direction, eye.Direction(), layerNormal, ipoint, photonLight);

        sum += photonLight;
    }

    // Turns the summed power into power per area of the gathering disc; a radius of 2 divides by
    // about 12.57.
    colour += sum / float(M_PI * radius * radius);
}

} // namespace qel
