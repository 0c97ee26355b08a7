// The open atmosphere of the tracer: fog layers and rainbows along rays that
// travel through it, and the sky sphere and background seen by rays that hit
// nothing.
#include "backend/render/trace.h"

#include <algorithm>
#include <cmath>

#include "backend/math/matrices.h"
#include "backend/pattern/noise.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/scenedata.h"
#include "backend/texture/pigment.h"

namespace qel
{

namespace
{

inline double Luminance(double red, double green, double blue)
{
    return 0.297 * red + 0.589 * green + 0.114 * blue;
}

// acos of a value that rounding or a vector that is not of unit length may
// have carried just outside -1..1.
inline double ClampedAcos(double x)
{
    return std::acos(std::clamp(x, -1.0, 1.0));
}

// The turbulence of a fog at a point, each coordinate scaled by the matching
// component of the turbulence vector.
inline double FogTurbulence(const Vector3d& point, const Fog_Struct* fog, int noiseGenerator)
{
    const Vector3d& scale = fog->turbulence->turbulence;
    const double p[3] = {point.x() * scale.x(), point.y() * scale.y(), point.z() * scale.z()};
    return Turbulence(p, fog->turbulence, noiseGenerator);
}

// Turbulence thins or thickens the fog by shortening or lengthening the path.
inline double TurbulentLength(double length, double turbulence, const Fog_Struct* fog)
{
    return length *
           (1.0 - std::min(double(fog->turb_depth) * turbulence, 1.0) * std::exp(-length / fog->distance));
}

// A fog lets through at most what it receives. Only a negative distance gives
// a transmittance above 1, which on a long ray overflows and turns the colour
// into infinities and NaNs; with turbulence it can even make the path length
// NaN (a zero noise times an infinite exponential). Both count as clear air.
inline double FogTransmittance(double opticalDepth)
{
    const double t = std::exp(-opticalDepth);
    return t < 1.0 ? t : 1.0;
}

} // namespace

void Trace::ComputeFog(const Ray& ray, const Intersection& isect, RGBColour& colour, float& transmit)
{
    if (sceneData->fog == nullptr)
        return;

    RGBColour attenuation(1.0f, 1.0f, 1.0f);
    RGBColour fogLight(0.0f, 0.0f, 0.0f);

    for (const Fog_Struct* fog = sceneData->fog; fog != nullptr; fog = fog->next)
    {
        if (std::fabs(fog->distance) <= 1e-10)
            continue;

        double t;
        if (fog->fog_type == GROUND_FOG)
            t = ComputeGroundFogDepth(ray, 0.0, isect.depth, fog);
        else
            t = ComputeConstantFogDepth(ray, 0.0, isect.depth, fog);

        // The fog's own transmit is a floor: at least that share of what lies
        // behind always shows through.
        t = std::max(t, double(fog->colour.transmit()));

        const double filter = fog->colour.filter();
        for (std::size_t i = 0; i < RGBColour::CHANNELS; ++i)
        {
            attenuation[i] = float(attenuation[i] * ((fog->colour[i] * filter + (1.0 - filter)) * t));
            // Shadow rays are dimmed by the fog but do not pick up its colour.
            if (!ray.IsShadowTestRay())
                fogLight[i] = float(fogLight[i] + fog->colour[i] * (1.0 - t));
        }
    }

    for (std::size_t i = 0; i < RGBColour::CHANNELS; ++i)
        colour[i] = fogLight[i] + attenuation[i] * colour[i];
    transmit = float(transmit * Luminance(attenuation.red(), attenuation.green(), attenuation.blue()));
}

double Trace::ComputeConstantFogDepth(const Ray& ray, double depth, double width, const Fog_Struct* fog)
{
    double length = width;
    if (fog->turbulence != nullptr)
    {
        const double n = FogTurbulence(ray.Evaluate(depth + length / 2.0), fog, sceneData->noiseGenerator);
        length = TurbulentLength(length, n, fog);
    }
    return FogTransmittance(length / fog->distance);
}

double Trace::ComputeGroundFogDepth(const Ray& ray, double depth, double width, const Fog_Struct* fog)
{
    double length = width;
    const Vector3d p1 = ray.Evaluate(depth);
    const Vector3d p2 = ray.Evaluate(depth + length);
    const double y1 = dot(p1, fog->up);
    const double y2 = dot(p2, fog->up);
    const double u1 = (y1 - fog->fog_offset) / fog->fog_alt;
    const double u2 = (y2 - fog->fog_offset) / fog->fog_alt;

    // The mean density along the path.
    double k;
    if (!std::isfinite(u1) || !std::isfinite(u2))
    {
        // fog_alt 0 (or so small that the heights overflow): the density
        // 1 / (1 + ((h - offset) / alt)^2) tends to 1 below the offset and to
        // 0 above it, so the mean density is the share of the path that lies
        // at or below the offset.
        const double offset = fog->fog_offset;
        if (y1 <= offset && y2 <= offset)
            k = 1.0;
        else if (y1 <= offset)
            k = (offset - y1) / (y2 - y1);
        else if (y2 <= offset)
            k = (offset - y2) / (y1 - y2);
        else
            k = 0.0;
    }
    else if (u1 <= 0.0 && u2 <= 0.0)
        k = 1.0;
    else if (u1 <= 0.0)
        k = fog->fog_alt * (std::atan(u2) - u1) / (y2 - y1);
    else if (u2 <= 0.0)
        k = fog->fog_alt * (std::atan(u1) - u2) / (y1 - y2);
    else
    {
        const double du = (y1 - y2) / fog->fog_alt;
        if (std::fabs(du) > 1e-10)
            k = (std::atan(u1) - std::atan(u2)) / du;
        else
            k = 1.0 / (u1 * u1 + 1.0);
    }

    if (fog->turbulence != nullptr)
    {
        const Vector3d mid = (p1 + p2) * 0.5;
        length = TurbulentLength(length, FogTurbulence(mid, fog, sceneData->noiseGenerator), fog);
    }

    return FogTransmittance((k * length) / fog->distance);
}

void Trace::ComputeRainbow(const Ray& ray, const Intersection& isect, RGBFTColour& colour)
{
    if (sceneData->rainbow == nullptr)
        return;

    RGBColour sum(0.0f, 0.0f, 0.0f);
    double filterProduct = 1.0;
    double transmitProduct = 1.0;
    int count = 0;
    const Vector3d& d = ray.Direction();

    for (const Rainbow_Struct* bow = sceneData->rainbow; bow != nullptr; bow = bow->next)
    {
        if (bow->pigment == nullptr || bow->distance == 0.0 || bow->width == 0.0)
            continue;

        // Angle of the ray round the bow's centre, from its up vector.
        const double a = dot(d, bow->up);
        const double b = dot(d, bow->right);
        const double ab = a * a + b * b;
        const double arc = std::fabs(ab > 0.0 ? ClampedAcos(a / std::sqrt(ab)) : ClampedAcos(a));
        if (arc > bow->arc_angle)
            continue;

        const double cosTheta = dot(d, bow->direction);
        if (cosTheta < 0.0)
            continue;
        const double theta = ClampedAcos(cosTheta);
        double index = (theta - bow->angle) / bow->width;
        if (bow->jitter > 0.0)
            index += (2.0 * randomNumberGenerator() - 1.0) * bow->jitter;
        // Also drops a NaN index.
        if (!(index >= 0.0 && index <= 0.9999999999))
            continue;

        RGBFTColour c;
        const double point[3] = {index, 0.0, 0.0};
        Compute_Pigment(c, bow->pigment, point, &isect, &ray, threadData);

        double smooth = 0.0;
        if (bow->falloff_width > 0.0 && arc > bow->falloff_angle)
        {
            const double x = (arc - bow->falloff_angle) / bow->falloff_width;
            smooth = x * x * (3.0 - 2.0 * x);
        }

        // The bow fades with the distance of what lies behind it. A negative
        // fade distance would make this grow without bound and the colour
        // infinite: the fade never goes beyond 1, the fully faded bow.
        double fade = std::exp(-isect.depth / bow->distance);
        if (!(fade < 1.0))
            fade = 1.0;
        const double w = std::max((1.0 - c.transmit()) * smooth + c.transmit(), fade);
        const double q = 1.0 - w;
        const double g = c.filter() * q;

        for (std::size_t i = 0; i < RGBColour::CHANNELS; ++i)
            sum[i] = float(sum[i] + c[i] * q + (c[i] * g + (1.0 - g)) * colour[i] * w);
        filterProduct *= c.filter() * w;
        transmitProduct *= w * c.transmit();
        ++count;
    }

    if (count > 0)
    {
        colour.SetRGB(sum / float(count));
        colour.filter() = float(colour.filter() * filterProduct);
        colour.transmit() = float(colour.transmit() * transmitProduct);
    }
}

void Trace::ComputeSky(const Ray& ray, RGBFTColour& colour, TraceTicket& ticket)
{
    const Skysphere_Struct* sky = sceneData->skysphere;
    const bool hasLayers = sky != nullptr && sky->count > 0 && sky->pigments != nullptr;

    // The point where the sky sphere's layers are evaluated.
    Vector3d p = ray.Direction();
    if (hasLayers && sky->transform != nullptr)
        MInvTransPoint(p, p, sky->transform);

    if (sceneData->languageVersionSet && sceneData->languageVersion >= 370)
    {
        RGBColour skyColour(0.0f, 0.0f, 0.0f);
        RGBColour attenuation(1.0f, 1.0f, 1.0f);
        if (hasLayers)
        {
            for (int i = sky->count - 1; i >= 0; --i)
            {
                if (sky->pigments[i] == nullptr)
                    continue;
                RGBFTColour c;
                Compute_Pigment(c, sky->pigments[i], p.data(), nullptr, nullptr, threadData);
                const float opacity = 1.0f - c.filter() - c.transmit();
                for (std::size_t k = 0; k < RGBColour::CHANNELS; ++k)
                {
                    skyColour[k] += c[k] * opacity * attenuation[k] * sky->emission[k];
                    attenuation[k] *= c[k] * c.filter() + c.transmit();
                }
            }
        }

        RGBFTColour background = sceneData->backgroundColour;
        if (!ticket.transparentBackground)
        {
            background.filter() = 0.0f;
            background.transmit() = 0.0f;
        }
        const float opacity = 1.0f - background.filter() - background.transmit();
        RGBColour seenThrough;
        for (std::size_t k = 0; k < RGBColour::CHANNELS; ++k)
        {
            colour[k] = skyColour[k] + background[k] * opacity * attenuation[k];
            seenThrough[k] = (background.filter() * background[k] + background.transmit()) * attenuation[k];
        }
        colour.filter() = 0.0f;
        colour.transmit() = std::min(
            1.0f, float(std::fabs(Luminance(seenThrough.red(), seenThrough.green(), seenThrough.blue()))));
        return;
    }

    if (ticket.transparentBackground)
    {
        colour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
        return;
    }

    const RGBFTColour& background = sceneData->backgroundColour;
    colour = background;
    // A sky sphere without layers draws nothing: the layer products below
    // start at 1 and would give twice the background.
    if (!hasLayers)
        return;

    float filter = 1.0f;
    float transmit = 1.0f;
    float remaining = 1.0f;
    RGBColour skyColour(0.0f, 0.0f, 0.0f);
    RGBColour attenuation(1.0f, 1.0f, 1.0f);
    for (int i = sky->count - 1; i >= 0; --i)
    {
        if (sky->pigments[i] == nullptr)
            continue;
        RGBFTColour c;
        Compute_Pigment(c, sky->pigments[i], p.data(), nullptr, nullptr, threadData);
        transmit *= c.transmit();
        filter *= c.filter();
        for (std::size_t k = 0; k < RGBColour::CHANNELS; ++k)
        {
            // remaining is what the layers above this one let through.
            skyColour[k] += c[k] * remaining * (1.0f - c.filter() - c.transmit());
            attenuation[k] *= c[k];
        }
        remaining = std::fabs(transmit) + std::fabs(filter);
    }

    for (std::size_t k = 0; k < RGBColour::CHANNELS; ++k)
        colour[k] = (attenuation[k] * filter + transmit) * background[k] + skyColour[k] * sky->emission[k];
    colour.filter() = filter * background.filter();
    colour.transmit() = transmit * background.transmit();
}

} // namespace qel
