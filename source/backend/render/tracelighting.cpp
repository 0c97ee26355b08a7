// Lighting of a plain layer list at a hit: every layer lit by its ambient
// term, its emission and the plain diffuse light of the scene's lights, the
// light of lower layers shining through the filter and transmit of the
// layers above.
//
// This is the first stage of surface lighting: shadows, area-light
// sampling, phong, specular, iridescence, radiosity, photons, subsurface
// transport, reflection and refraction are added by the surface-lighting
// code. Until then lights reach every point unshadowed, area lights shine
// from their centre, and the result's filter and transmit stay 0.
#include <algorithm>
#include <cmath>

#include "backend/lighting/lightsource.h"
#include "backend/pattern/warp.h"
#include "backend/render/trace.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/randomsequences.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Quality bits read here.
constexpr unsigned int kQualityPigmentOnly = 0x1;

// The finish of a layer that was built without one: every default.
const Finish_Struct& DefaultFinish()
{
    static const Finish_Struct finish = []
    {
        Finish_Struct* created = Create_Finish();
        const Finish_Struct copy = *created;
        QEL_FREE(created);
        return copy;
    }();
    return finish;
}

// The ray from point towards the light's centre and the distance to the
// light: for a cylinder light the distance to the plane through its centre
// across its axis; a parallel light shines along its own direction. False
// when the light has no direction from the point (the point at the light's
// centre, a cylinder without an axis): such a light brings nothing there.
bool LightRayTowards(const LightSource& light, const Vector3d& point, Ray& lightRay, double& distance)
{
    const Vector3d& centre = light.center;
    lightRay.Origin() = point;
    if (light.light_type == CylinderSource)
    {
        Vector3d axis = centre - light.points_at;
        const double length = axis.length();
        if (!(length > 0.0))
            return false;
        distance = dot(centre - point, axis) / length;
        lightRay.Direction() = axis / length;
    }
    else
    {
        const Vector3d towards = centre - point;
        distance = towards.length();
        if (!(distance > 0.0))
            return false;
        lightRay.Direction() = towards / distance;
    }

    if (light.parallel)
    {
        if (light.area_light)
        {
            Vector3d axis = centre - light.points_at;
            if (axis.length() != 0.0)
                axis.normalize();
            distance *= dot(lightRay.Direction(), axis);
            lightRay.Direction() = axis;
        }
        else
        {
            distance = -(distance * dot(lightRay.Direction(), light.direction));
            lightRay.Direction() = -light.direction;
        }
    }
    return std::isfinite(distance) && std::isfinite(lightRay.Direction().x()) &&
           std::isfinite(lightRay.Direction().y()) && std::isfinite(lightRay.Direction().z());
}

bool IsBlack(const RGBColour& c)
{
    return std::fabs(c.red()) < 1e-10f && std::fabs(c.green()) < 1e-10f && std::fabs(c.blue()) < 1e-10f;
}

} // namespace

void Trace::ComputeLightedTexture(RGBFTColour& resultColour, const Texture_Struct* texture,
                                  TextureVector& warps, const Vector3d& ipoint, const Vector3d& rawnormal,
                                  const Ray& ray, float weight, Intersection& isect, TraceTicket& ticket)
{
    // The reflection data of each layer is collected here by the
    // surface-lighting code; weight, too, only matters to it.
    Ref<WNRXVector> listWNRX(wnrxListPool);
    QEL_INTERNAL_ASSERT(listWNRX->empty(), "listWNRX->empty()");
    static_cast<void>(weight);

    resultColour.Clear();

    ObjectBase* object = isect.object;
    const bool version370 = sceneData->languageVersionSet && sceneData->languageVersion >= 370;

    RGBColour layerFilter(1.0f);
    double remaining = 1.0;

    for (const Texture_Struct* layer = texture; layer != nullptr && remaining > ticket.adcBailout;
         layer = Next_Layer(layer))
    {
        const Vector3d layerNormal = LayerNormal(layer, warps, ipoint, rawnormal, ray, isect);

        // A layer without pigment is black and opaque, as a pigment without
        // type is.
        RGBFTColour layerColour;
        const bool colourFound =
            layer->pigment == nullptr ||
            Compute_Pigment(layerColour, layer->pigment, ipoint.data(), &isect, &ray, threadData);

        if ((qualityFlags & kQualityPigmentOnly) != 0)
        {
            resultColour = RGBFTColour(layerColour.rgb(), 0.0f, 0.0f);
        }
        else
        {
            const Finish_Struct& finish = layer->finish != nullptr ? *layer->finish : DefaultFinish();
            const RGBColour pigment = layerColour.rgb();

            float attenuation;
            if (version370)
                attenuation = float(1.0f - layerColour.filter() - layerColour.transmit());
            else
                attenuation = 1.0f - (pigment.Max() * layerColour.filter() + layerColour.transmit());

            // From 3.70 on, radiosity takes the place of the ambient term.
            RGBColour layerLight;
            if (!(sceneData->radiositySettingsEnabled && version370))
                layerLight += RGBColour(finish.ambient[0], finish.ambient[1], finish.ambient[2]) * pigment *
                              sceneData->ambientLight * attenuation;
            layerLight +=
                RGBColour(finish.emission[0], finish.emission[1], finish.emission[2]) * pigment * attenuation;

            threadData->litObjectIgnoresPhotons = (object->Flags & FLAG_PHOTON_NO_COLLECT) != 0;

            if (!ray.IsPretraceRay() && (finish.diffuse != 0.0f || finish.diffuse_back != 0.0f ||
                                         finish.specular != 0.0f || finish.phong != 0.0f))
            {
                ComputeDiffuseLight(&finish, isect.point, ray, layerNormal, pigment, layerLight, attenuation,
                                    object, ticket);
            }

            resultColour.SetRGB(resultColour.rgb() + layerLight * layerFilter);
        }

        if (colourFound)
            layerFilter *= layerColour.rgb() * layerColour.filter() + layerColour.transmit();

        remaining = std::min(1.0, std::fabs(double(layerFilter.Greyscale())));
    }
}

void Trace::ComputeDiffuseLight(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& eye,
                                const Vector3d& layerNormal, const RGBColour& layerPigmentColour,
                                RGBColour& colour, double attenuation, ObjectBase* object,
                                TraceTicket& ticket)
{
    static_cast<void>(eye);
    static_cast<void>(ticket);

    // One light's plain diffuse term; the light ray points from the point
    // towards the light.
    auto oneLight = [&](const LightSource& light)
    {
        Ray lightRay;
        double distance = 0.0;
        if (!LightRayTowards(light, ipoint, lightRay, distance))
            return;

        // Attenuate_Light applies the spotlight cone, the cylinder and
        // distance fading; outside a cone the light brings nothing.
        const RGBColour lightColour = light.colour * float(Attenuate_Light(&light, lightRay, distance));
        if (IsBlack(lightColour))
            return;

        bool backside = false;
        if ((object->Flags & FLAG_DOUBLE_ILLUMINATE) == 0 && !light.area_illumination &&
            dot(layerNormal, lightRay.Direction()) < 1e-10)
        {
            if (finish->diffuse_back == 0.0f)
                return;
            backside = true;
        }

        // Subsurface light transport computes the diffuse term itself.
        if (sceneData->useSubsurface && finish->use_subsurface)
            return;

        RGBColour lit;
        ComputeDiffuseColour(finish, lightRay, layerNormal, lit, lightColour, layerPigmentColour, attenuation,
                             backside);
        colour += lit;
    };

    if ((object->Flags & FLAG_LIGHT_GROUP_ONLY) == 0)
        for (const LightSource* light : threadData->lightSources)
            oneLight(*light);
    for (const LightSource* light : object->localLights)
        oneLight(*light);
}

void Trace::ComputeDiffuseColour(const Finish_Struct* finish, const Ray& lightsource_ray,
                                 const Vector3d& layer_normal, RGBColour& colour,
                                 const RGBColour& light_colour, const RGBColour& layer_pigment_colour,
                                 double attenuation, bool backside)
{
    const double diffuse = backside ? finish->diffuse_back : finish->diffuse;
    if (diffuse <= 0.0)
        return;

    double intensity = std::fabs(dot(lightsource_ray.Direction(), layer_normal));
    if (finish->brilliance != 1.0f)
        intensity = std::pow(intensity, double(finish->brilliance));
    intensity = diffuse * attenuation * intensity;
    if (finish->crand > 0.0f)
        intensity -= finish->crand * QEL_rand(crandSeed);

    for (int i = 0; i < 3; ++i)
        colour[i] += float((layer_pigment_colour[i] * intensity) * light_colour[i]);
}

} // namespace qel
