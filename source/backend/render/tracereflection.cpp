// Reflection, refraction through the interior stack, and dispersion.
#include <algorithm>
#include <cmath>

#include "backend/colour/spectral.h"
#include "backend/interior/interior.h"
#include "backend/render/refractionmedia.h"
#include "backend/render/trace.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/statistics.h"
#include "backend/texture/texture.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// Follows the mirrored and the bent ray from a surface hit and works out how strongly the hit
// reflects. ComputeRefraction gets the relative index across the boundary, then sends the ray
// straight on, bends it once, or splits it into spectral bands. Bending goes through
// TraceRefractionRay, which turns to ComputeReflection beyond the critical angle. Secondary rays
// start as copies of the incoming ray and go to TraceRay with the same ticket, whose transparent
// background is off while a reflection is traced.
constexpr double kPi = 3.14159265358979323846;
constexpr double kEpsilon = 1e-10;

// A unit vector perpendicular to the unit vector n: n crossed with the axis
// it is least aligned with.
Vector3d Perpendicular(const Vector3d& n)
{
    const double ax = std::fabs(n.x());
    const double ay = std::fabs(n.y());
    const double az = std::fabs(n.z());
    Vector3d axis;
    // The smallest component of a unit vector is at most about 0.577, so the cross product is at
    // least about 0.816 long and can be normalized. For n = (0, 0, 1) the x axis is picked and the
    // result is (0, 1, 0).
    if (ax <= ay && ax <= az)
        axis = Vector3d(1.0, 0.0, 0.0);
    else if (ay <= az)
        axis = Vector3d(0.0, 1.0, 0.0);
    else
        axis = Vector3d(0.0, 0.0, 1.0);
    return cross(n, axis).normalized();
}

// Clears the ticket's transparent background for a reflected ray and puts
// it back afterwards, also when an exception passes.
class OpaqueBackgroundScope
{
public:
    // The old value is saved before the body clears it. The ticket is held by reference and must
    // outlive the scope.
    explicit OpaqueBackgroundScope(Trace::TraceTicket& t) : ticket(t), saved(t.transparentBackground)
    {
        ticket.transparentBackground = false;
    }
    ~OpaqueBackgroundScope() { ticket.transparentBackground = saved; }
    OpaqueBackgroundScope(const OpaqueBackgroundScope&) = delete;
    OpaqueBackgroundScope& operator=(const OpaqueBackgroundScope&) = delete;

private:
    Trace::TraceTicket& ticket;
    bool saved;
};

// The relative index of a spectral band: the dispersion ratio spreads the
// index over the visible band around its centre.
double BandIndex(double ior, double dispersionRatio, double bandCenter)
{
    // At the centre the exponent is 0 and the index is ior itself; at the two ends it is ior times
    // and ior divided by the root of the ratio. With ior 1.5 and ratio 1.02 that runs from about
    // 1.515 down to 1.485.
    return ior * std::pow(dispersionRatio,
                          -(bandCenter - SpectralBand::kVisibleCenter) / double(SpectralBand::kVisibleWidth));
}

} // namespace

void Trace::ComputeReflection(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& ray,
                              const Vector3d& normal, const Vector3d& rawnormal, RGBFTColour& colour,
                              float weight, TraceTicket& ticket, double blurExponent)
{
    Ray newRay(ray);
    newRay.SetFlags(Ray::ReflectionRay, ray);

    const Vector3d& incoming = ray.Direction();
    Vector3d n = normal;
    // Declared out here because the fold-back below reuses the same random tilt.
    double sinTheta = 0.0, phi = 0.0;
    if (blurExponent != 0.0)
    {
        // A normal drawn around the layer normal, the more concentrated the
        // larger the exponent.
        const Vector3d t = Perpendicular(n);
        const double u = (*stochasticRandomGenerator)();
        const double v = (*stochasticRandomGenerator)();
        // An exponent of 99 and u = 0.5 give a cosine of about 0.993, a tilt of under 7 degrees.
        const double cosTheta = std::pow(u, 1.0 / (blurExponent + 1.0));
        sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
        phi = 2.0 * kPi * v;
        // n, t and their cross product are perpendicular unit vectors, so the tilted normal keeps
        // unit length.
        n = n * cosTheta + (t * std::sin(phi) + cross(n, t) * std::cos(phi)) * sinTheta;
    }

    Vector3d d = incoming - n * (2.0 * dot(incoming, n));

    // A reflection pointing into the surface is folded back above it.
    if (dot(d, rawnormal) < 0.0)
    {
        // The direction is above the shading normal but below the true surface, so flipping its
        // part along rawnormal is enough: a dot product of -0.2 becomes 0.2.
        if (dot(d, n) >= 0.0)
            d = d - rawnormal * (2.0 * dot(d, rawnormal));
        else
        {
            // Below both normals, the shading normal is given up and the ray is mirrored at the
            // true surface instead.
            d = incoming - rawnormal * (2.0 * dot(incoming, rawnormal));
            if (blurExponent != 0.0)
            {
                const Vector3d t = Perpendicular(rawnormal);
                // The blur is put back as an offset perpendicular to rawnormal, so it cannot push
                // the ray under the surface again. It is doubled because tilting a normal by an
                // angle turns the reflection by twice that angle.
                d = d / d.length() +
                    (cross(rawnormal, t) * std::cos(phi) + t * std::sin(phi)) * (2.0 * sinTheta);
            }
        }
    }

    d.normalize();
    newRay.Origin() = ipoint;
    newRay.Direction() = d;
    ++threadData->Stats()[Reflected_Rays_Traced];

    OpaqueBackgroundScope opaque(ticket);

    if (ray.IsPhotonRay() || finish == nullptr || finish->irid <= 0.0f)
    {
        TraceRay(newRay, colour, weight, ticket, false, 0.0);
    }
    else
    {
        // A separate colour keeps the iridescence off the light that colour already holds.
        RGBFTColour seen;
        TraceRay(newRay, seen, weight, ticket, false, 0.0);
        RGBColour rgb = seen.rgb();
        ComputeIridColour(finish, d, incoming, normal, ipoint, rgb);
        colour.SetRGB(colour.rgb() + rgb);
    }
}

// Returns true only when a single bent ray met total internal reflection; the straight and the
// dispersed paths return false.
bool Trace::ComputeRefraction(const Finish_Struct* finish, Interior* interior, const Vector3d& ipoint,
                              const Ray& ray, const Vector3d& normal, const Vector3d& rawnormal,
                              RGBFTColour& colour, float weight, TraceTicket& ticket)
{
    Ray newRay(ray);
    newRay.SetFlags(Ray::RefractionRay, ray);
    newRay.Origin() = ipoint;

    const double atmosphereIor = sceneData->atmosphereIOR;
    const double atmosphereDispersion = sceneData->atmosphereDispersion;
    const RefractionMedia media = CrossInterior(ray, newRay, interior, atmosphereIor, atmosphereDispersion);
    const double ior = media.ior;
    const double dispersionRatio = media.dispersionRatio;
    // A single band would sit at the centre, where BandIndex gives plain ior and nothing spreads.
    int samples = std::max(media.samples, 2);

    const Vector3d& incoming = ray.Direction();

    // Both tests are needed: with an index of 1 but a dispersion ratio other than 1, bands off the
    // centre still bend.
    if (std::fabs(ior - 1.0) < kEpsilon && std::fabs(dispersionRatio - 1.0) < kEpsilon)
    {
        // Nothing bends: the ray goes straight on as the same ray.
        newRay.Direction() = incoming;
        ++threadData->Stats()[Transmitted_Rays_Traced];
        colour.Clear();
        TraceRay(newRay, colour, weight, ticket, true, 0.0);
        return false;
    }

    const double c = dot(incoming, normal);
    Vector3d localNormal;
    double cosAngle;
    // Makes localNormal face the incoming ray and cosAngle non-negative, as the refraction formula
    // requires.
    if (c > 0.0)
    {
        localNormal = -normal;
        cosAngle = c;
    }
    else
    {
        localNormal = normal;
        cosAngle = -c;
    }

    if (std::fabs(dispersionRatio - 1.0) < kEpsilon)
        return TraceRefractionRay(finish, ipoint, ray, newRay, ior, cosAngle, normal, rawnormal, localNormal,
                                  colour, weight, ticket);

    // A ray already confined to one band bends by that band's index and is not split again, so ray
    // counts do not multiply at each dispersive surface.
    if (ray.IsMonochromaticRay())
        return TraceRefractionRay(finish, ipoint, ray, newRay,
                                  BandIndex(ior, dispersionRatio, ray.GetSpectralBand().GetCenter()),
                                  cosAngle, normal, rawnormal, localNormal, colour, weight, ticket);

    // Dispersion: one ray per band across the visible spectrum, each weighed
    // by its band's share of every channel.
    const double visibleWidth = SpectralBand::kVisibleWidth;
    const double start = SpectralBand::kVisibleCenter - visibleWidth / 2.0;
    const double bandWidth = visibleWidth / samples;
    RGBColour sum;
    for (int i = 0; i < samples; ++i)
    {
        // With 4 samples the centres lie at 1/8, 3/8, 5/8 and 7/8 of the visible width.
        const double center = start + visibleWidth * (i + 0.5) / samples;
        newRay.SetSpectralBand(SpectralBand(float(center), float(bandWidth)));
        RGBFTColour seen;
        TraceRefractionRay(finish, ipoint, ray, newRay, BandIndex(ior, dispersionRatio, center), cosAngle,
                           normal, rawnormal, localNormal, seen, weight, ticket);
        // Neighbouring bands share an edge, so the differences add up to the integral over the
        // whole visible range.
        const RGBColour hue = SpectralBand::GetHueIntegral(center + bandWidth / 2.0) -
                              SpectralBand::GetHueIntegral(center - bandWidth / 2.0);
        // The width ratio equals samples and cancels the division after the loop.
        sum += seen.rgb() * hue * float(visibleWidth / bandWidth);
    }
    colour = RGBFTColour(sum / float(samples), 0.0f, 0.0f);
    return false;
}

// Expects unit vectors, localnormal against the ray, and newRay's origin already set. Here ior is
// the index of the medium being left over that of the one entered.
bool Trace::TraceRefractionRay(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& ray,
                               Ray& newRay, double ior, double cosAngle, const Vector3d& normal,
                               const Vector3d& rawnormal, const Vector3d& localnormal, RGBFTColour& colour,
                               float weight, TraceTicket& ticket)
{
    const Vector3d& incoming = ray.Direction();
    // This is the squared cosine of the refracted angle. For ior 1.5, a cosAngle of 0.8 gives 0.19
    // and the ray passes; 0.5 gives -0.6875, total reflection.
    const double t = 1.0 + ior * ior * (cosAngle * cosAngle - 1.0);

    if (t >= 0.0)
    {
        const double k = ior * cosAngle - std::sqrt(t);
        newRay.Direction() = localnormal * k + incoming * ior;
        ++threadData->Stats()[Refracted_Rays_Traced];
        colour.Clear();
        TraceRay(newRay, colour, weight, ticket, false, 0.0);
        return false;
    }

    // Beyond the critical angle all light is reflected back inside.
    ++threadData->Stats()[Internal_Reflected_Rays_Traced];
    RGBFTColour reflected;
    ComputeReflection(finish, ipoint, ray, normal, rawnormal, reflected, weight, ticket, 0.0);
    colour += reflected;
    return true;
}

// Blends between the minimum and maximum reflection and scales weight by the strongest channel:
// type 0 takes the larger bound whatever the angle, type 1 the blended result.
void Trace::ComputeReflectivity(double& weight, RGBColour& reflectivity, const RGBColour& reflectionMax,
                                const RGBColour& reflectionMin, int reflectionType, double reflectionFalloff,
                                double cosAngle, const Ray& ray, const Interior* interior)
{
    switch (reflectionType)
    {
    case 0:
    {
        weight *= std::max(reflectionMax.Max(), reflectionMin.Max());
        // Rounding may put the cosine just past 1; a negative base would
        // give no number under a fractional falloff.
        double b = 1.0 - cosAngle;
        // For cosAngle 0.2 and falloff 2, b is 0.64; a channel with minimum 0.1 and maximum 0.9
        // then becomes 0.612.
        if (std::fabs(reflectionFalloff - 1.0) > kEpsilon)
            b = std::pow(std::max(b, 0.0), reflectionFalloff);
        if (std::fabs(b) < kEpsilon)
            reflectivity = reflectionMin;
        else if (std::fabs(b - 1.0) < kEpsilon)
            reflectivity = reflectionMax;
        else
            for (std::size_t i = 0; i < 3; ++i)
                reflectivity[i] = float(reflectionMin[i] * (1.0 - b) + reflectionMax[i] * b);
        break;
    }
    case 1:
    {
        double n;
        ComputeRelativeIOR(ray, interior, n);
        const double g2 = n * n + cosAngle * cosAngle - 1.0;
        if (g2 > 0.0)
        {
            const double g = std::sqrt(g2);
            const double gMinus = g - cosAngle;
            const double gPlus = g + cosAngle;
            const double a = cosAngle * gPlus - 1.0;
            const double b = cosAngle * gMinus + 1.0;
            // Unpolarized Fresnel reflectance. Head-on with n = 1.5, g is 1.5 and the result is
            // 0.04.
            double fresnel = 0.5 * ((gMinus * gMinus) / (gPlus * gPlus)) * (1.0 + (a * a) / (b * b));
            fresnel = std::clamp(fresnel, 0.0, 1.0);
            for (std::size_t i = 0; i < 3; ++i)
                reflectivity[i] = float(reflectionMin[i] * (1.0 - fresnel) + reflectionMax[i] * fresnel);
        }
        else
        {
            // Total internal reflection.
            reflectivity = reflectionMax;
        }
        weight *= reflectivity.Max();
        break;
    }
    default:
        throw qel_base::Exception("Trace", __FILE__, __LINE__, "Illegal reflection_type.");
    }
}

// Gives the index of the medium ahead over that of the current one, the inverse of the ratio
// TraceRefractionRay takes. Entering 1.5 from an atmosphere of 1 gives 1.5, leaving gives about
// 0.667; a null interior gives 1.
void Trace::ComputeRelativeIOR(const Ray& ray, const Interior* interior, double& ior)
{
    const RayInteriorVector& stack = ray.GetInteriors();
    if (interior == nullptr)
        ior = 1.0;
    else if (stack.empty())
        ior = interior->ior / sceneData->atmosphereIOR;
    else if (ray.IsInterior(interior))
    {
        // When leaving, the medium outside is the stack entry below the top, or the atmosphere if
        // there is none.
        if (stack.size() == 1)
            ior = sceneData->atmosphereIOR / interior->ior;
        else
            ior = stack[stack.size() - 2]->ior / interior->ior;
    }
    else
        ior = interior->ior / stack.back()->ior;
}

} // namespace qel
