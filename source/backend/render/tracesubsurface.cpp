// Subsurface light transport: light that enters a translucent object at one
// place and leaves it at another. Diffuse multiple scattering is gathered
// from sample points on the surface around the shaded point through the
// dipole diffusion profile, single scattering from random points along the
// refracted eye ray inside the object, and the light passing straight
// through the object along that ray is traced on beyond its far side.
//
// Distances meet the optical coefficients (per millimetre) in millimetres:
// scene distances are multiplied by the scene's mm_per_unit first.
//
// A colour channel whose coefficients leave nothing to scatter (a
// translucency of 0, a reduced albedo of 0) takes the limit of its formulas:
// no subsurface light. Nothing here allocates.
#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/render/trace.h"
#include "backend/scene/quality.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/randomsequences.h"
#include "backend/texture/texture.h"

namespace qel
{

namespace
{

constexpr double kFourPi = 12.566370614359172;
constexpr double kInvFourPi = 0.07957747154594767;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();

double Luminance(double r, double g, double b)
{
    return 0.297 * r + 0.589 * g + 0.114 * b;
}

bool IsBlack(const RGBColour& c)
{
    return std::fabs(c.red()) < 1e-10f && std::fabs(c.green()) < 1e-10f && std::fabs(c.blue()) < 1e-10f;
}

// A light ray that points somewhere over a measurable distance; a light
// seen from its own centre brings nothing.
bool IsUsableLightRay(const Ray& ray, double distance)
{
    const Vector3d& d = ray.Direction();
    return !std::isnan(distance) && std::isfinite(d.x()) && std::isfinite(d.y()) && std::isfinite(d.z()) &&
           d.lengthSqr() > 0.0;
}

// A value that is to be a non-negative finite amount of light: anything
// else (not a number from degenerate input) counts as none, and overflow is
// held at the largest double.
double NonNegative(double value)
{
    if (!(value >= 0.0))
        return 0.0;
    return std::min(value, kLargest);
}

// Fresnel transmittance for the cosine of the angle of incidence.
double FresnelTransmittance(double c, double eta)
{
    const double g2 = c * c + eta * eta - 1.0;
    if (!(g2 >= 0.0))
        return 0.0; // total internal reflection
    const double g = std::sqrt(g2);
    const double a = c * (g + c) - 1.0;
    const double b = c * (g - c) + 1.0;
    double f = 0.5 * (g - c) * (g - c) / ((g + c) * (g + c)) * (1.0 + a * a / (b * b));
    if (!(f > 0.0))
        f = 0.0; // 0/0 at grazing incidence with eta 1: nothing reflected
    return f < 1.0 ? 1.0 - f : 0.0;
}

// The ticket's subsurface and stochastic depths raised for one call and
// lowered again on every way out, and its stochastic count restored.
class SubsurfaceScope
{
public:
    explicit SubsurfaceScope(Trace::TraceTicket& t) : ticket(t), count(t.stochasticCount)
    {
        ++ticket.subsurfaceRecursionDepth;
        ++ticket.stochasticDepth;
    }
    ~SubsurfaceScope()
    {
        --ticket.subsurfaceRecursionDepth;
        --ticket.stochasticDepth;
        ticket.stochasticCount = count;
    }
    SubsurfaceScope(const SubsurfaceScope&) = delete;
    SubsurfaceScope& operator=(const SubsurfaceScope&) = delete;

private:
    Trace::TraceTicket& ticket;
    unsigned int count;
};

} // namespace

double Trace::ComputeFt(double phi, double eta)
{
    return FresnelTransmittance(std::cos(phi), eta);
}

bool Trace::SSLTComputeRefractedDirection(const Vector3d& v, const Vector3d& n, double eta, Vector3d& t)
{
    Vector3d vn = v.lengthSqr() > 0.0 ? v.normalized() : v;
    Vector3d nn = n.lengthSqr() > 0.0 ? n.normalized() : n;
    double c = dot(vn, nn);
    if (c > 0.0)
    {
        nn = -nn;
        c = -c;
    }
    const double cPrime = -c;
    const double k = 1.0 + eta * eta * (cPrime * cPrime - 1.0);
    if (k < 0.0)
        return false;
    const Vector3d d = vn * eta + nn * (eta * cPrime - std::sqrt(k));
    t = d.lengthSqr() > 0.0 ? d.normalized() : d;
    return true;
}

void Trace::ComputeSurfaceTangents(const Vector3d& n, Vector3d& u, Vector3d& w)
{
    u = n.orthogonal();
    w = cross(n, u);
}

bool Trace::IsSameSSLTObject(const ObjectBase* a, const ObjectBase* b)
{
    return a != nullptr && b != nullptr && a->interior == b->interior;
}

bool Trace::IsObjectInCSG(const ObjectBase* object, const ObjectBase* parent)
{
    if (parent == nullptr)
        return false;
    bool found = object == parent;
    if (parent->IsCompound())
        for (const ObjectBase* child : static_cast<const CompoundObject*>(parent)->children)
            found = IsObjectInCSG(object, child) || found;
    return found;
}

int Trace::SubsurfaceSampleCount(int sceneCount, unsigned int stochasticCount)
{
    if (sceneCount <= 0)
        return 0;
    if (stochasticCount == 0)
        return sceneCount;
    return int((long long)(sceneCount - 1) / (long long)stochasticCount + 1);
}

void Trace::ComputeSSLTNormal(Intersection& isect) const
{
    Vector3d normal;
    isect.object->Normal(normal.data(), &isect, threadData);
    isect.normal = normal;
    isect.perturbedNormal = normal;
    isect.hasNormal = true;
}

void Trace::ComputeSubsurfaceScattering(const Finish_Struct* finish, const RGBColour& layerColour,
                                        const Intersection& isect, const Ray& ray, const Vector3d&,
                                        RGBColour& colour, double, TraceTicket& ticket)
{
    // Without subsurface data there is no albedo table to scatter by.
    ObjectBase* object = isect.object;
    if (object == nullptr || object->interior == nullptr || object->interior->subsurface == nullptr)
        return;
    const Interior* interior = object->interior;
    const double mm = sceneData->mmPerUnit;

    int diffuseSamples = 1;
    int singleSamples = 1;
    if (!ray.IsPretraceRay())
    {
        diffuseSamples = SubsurfaceSampleCount(sceneData->subsurfaceSamplesDiffuse, ticket.stochasticCount);
        singleSamples = SubsurfaceSampleCount(sceneData->subsurfaceSamplesRotations, ticket.stochasticCount);
    }

    const SubsurfaceScope scope(ticket);
    const unsigned int outerCount = ticket.stochasticCount;

    const Vector3d eye = -ray.Direction();
    double eta = 1.0;
    ComputeRelativeIOR(ray, interior, eta);

    // The coefficients per channel. Translucency 0 gives an infinite
    // reduced scattering, albedo 0 an infinite extinction and absorption:
    // kept infinite (never 0/0), they make every term below vanish.
    const SubsurfaceCoefficients albedo =
        interior->subsurface->GetReducedAlbedo(layerColour * finish->raw_diffuse);
    SubsurfaceCoefficients sigmaPrimeS, sigmaPrimeT, sigmaA;
    for (int k = 0; k < 3; ++k)
    {
        const double translucency = finish->subsurface_translucency[k];
        sigmaPrimeS[k] = translucency > 0.0 ? 1.0 / translucency : kInfinity;
        sigmaPrimeT[k] = albedo[k] > 0.0 ? sigmaPrimeS[k] / albedo[k] : kInfinity;
        sigmaA[k] =
            std::isfinite(sigmaPrimeT[k]) ? std::max(0.0, sigmaPrimeT[k] - sigmaPrimeS[k]) : kInfinity;
    }

    const bool useRadiosity = sceneData->radiositySettingsEnabled && sceneData->subsurfaceUseRadiosity &&
                              radiosity.CheckRadiosityTraceLevel(ticket);

    RGBColour sum;

    // Diffuse multiple scattering. The sampling radius is the mean free
    // path of the channels that scatter (the others count as 0); with none
    // there is nothing to gather.
    const auto scattering = [&sigmaPrimeT](int k)
    { return std::isfinite(sigmaPrimeT[k]) ? sigmaPrimeT[k] : 0.0; };
    const double extinction = Luminance(scattering(0), scattering(1), scattering(2));
    if (extinction > 0.0 && diffuseSamples > 0)
    {
        Vector3d base;
        ComputeDiffuseSampleBase(base, isect, eye, 1.0 / (extinction * mm), ticket);
        ticket.stochasticCount = outerCount * unsigned(diffuseSamples);
        const bool globalLights = (object->Flags & FLAG_LIGHT_GROUP_ONLY) == 0;
        int counted = 0;
        for (int i = 0; i < diffuseSamples; ++i)
        {
            Intersection sample;
            double weight = 0.0;
            ComputeDiffuseSamplePoint(base, sample, weight, ticket);
            if (!(weight > 0.0))
                continue;
            ++counted;
            // Light entering through another object's surface does not
            // diffuse through this one.
            if (sample.object == nullptr || sample.object->interior != interior)
                continue;
            if (useRadiosity)
                ComputeDiffuseAmbientContribution1(isect, eye, sample, sum, sigmaPrimeS, sigmaA, eta, weight,
                                                   ticket);
            if (globalLights)
                for (const LightSource* light : threadData->lightSources)
                    ComputeDiffuseContribution1(*light, isect, eye, sample, sum, sigmaPrimeS, sigmaA, eta,
                                                weight, ticket);
            for (const LightSource* light : object->localLights)
                ComputeDiffuseContribution1(*light, isect, eye, sample, sum, sigmaPrimeS, sigmaA, eta, weight,
                                            ticket);
        }
        if (counted > 0)
            sum /= float(counted);
        ticket.stochasticCount = outerCount;
    }

    // The refracted direction into the object.
    Vector3d d = ray.Direction().normalized();
    Vector3d n = isect.normal.normalized();
    if (dot(d, n) > 0.0)
        n = -n;
    const double c = std::fabs(dot(d, n));
    const double r = 1.0 / eta;
    const double g = r * r * (c * c - 1.0) + 1.0;
    if (g >= 0.0)
    {
        const Vector3d refracted = (n * (r * c - std::sqrt(g)) + d * r).normalized();

        // Single scattering along the refracted ray, up to where it leaves.
        Ray inner(isect.point, refracted, Ray::PrimaryRay);
        inner.blinkValue = ticket.blinkValue;
        Intersection exit;
        const bool exitFound = FindIntersection(exit, inner);
        const double pathLength = exitFound ? (isect.point - exit.point).length() * mm : kInfinity;
        const double thetaOut = std::acos(std::clamp(dot(eye, isect.normal), -1.0, 1.0));
        const double eyeCos = dot(eye, n);
        const double cosOut = std::sqrt(std::max(0.0, r * r * (eyeCos * eyeCos - 1.0) + 1.0));

        if (singleSamples > 0)
        {
            ticket.stochasticCount = outerCount * unsigned(singleSamples);
            for (int i = 0; i < singleSamples; ++i)
                for (int k = 0; k < 3; ++k)
                {
                    // Bend points lie along the refracted ray, inside.
                    RGBColour single;
                    ComputeSingleScatteringContribution(isect, pathLength, thetaOut, cosOut, refracted,
                                                        sigmaPrimeT[k], sigmaPrimeS[k], single, eta, ticket);
                    sum[k] += single[k] / float(singleSamples);
                }
            ticket.stochasticCount = outerCount;
        }

        // Straight transmission out through the far side.
        if (exitFound && exit.object != nullptr && exit.object->interior == interior)
        {
            double attenuation[3];
            for (int k = 0; k < 3; ++k)
                attenuation[k] = std::isfinite(sigmaPrimeT[k]) ? std::exp(-sigmaPrimeT[k] * pathLength) : 0.0;
            const double strongest = std::max(attenuation[0], std::max(attenuation[1], attenuation[2]));
            if (strongest > ticket.adcBailout)
            {
                Vector3d exitNormal;
                exit.object->Normal(exitNormal.data(), &exit, threadData);
                if (dot(exitNormal, refracted) > 0.0)
                    exitNormal = -exitNormal;
                const double ce = std::fabs(dot(refracted, exitNormal));
                const double ge = eta * eta * (ce * ce - 1.0) + 1.0;
                if (ge >= 0.0)
                {
                    const Vector3d outward =
                        (exitNormal * (eta * ce - std::sqrt(ge)) + refracted * eta).normalized();
                    // Back in the medium the eye ray came through.
                    Ray outRay(ray);
                    outRay.Origin() = exit.point;
                    outRay.Direction() = outward;
                    outRay.SetFlags(Ray::RefractionRay, inner);
                    outRay.blinkValue = ticket.blinkValue;
                    RGBColour through;
                    TraceRay(outRay, through, float(strongest), ticket, false);
                    for (int k = 0; k < 3; ++k)
                        sum[k] += float(attenuation[k] * through[k]);
                }
            }
        }
    }

    colour += sum;
}

void Trace::ComputeDiffuseSampleBase(Vector3d& base, const Intersection& out, const Vector3d& vOut,
                                     double radius, const TraceTicket& ticket)
{
    const Vector3d& p = out.point;
    Vector3d n = out.normal;
    if (dot(n, vOut) > 0.0)
        n = -n; // into the surface

    Ray probe(p, n, Ray::PrimaryRay);
    probe.blinkValue = ticket.blinkValue;
    Intersection hit;
    hit.depth = 2.0 * radius;
    if (!FindIntersection(hit, probe))
        base = p + n * radius;
    else if (IsSameSSLTObject(hit.object, out.object))
        base = p + n * (hit.depth / 2.0); // halfway to the far side
    else
        base = p + n * std::min(hit.depth - 1e-10, radius);
}

void Trace::ComputeDiffuseSamplePoint(const Vector3d& base, Intersection& in, double& weight,
                                      const TraceTicket& ticket)
{
    const Vector3d direction = ticket.stochasticDepth == 1 ? (*ssltUniformDirectionGenerator)()
                                                           : Uniform3dOnSphere(*stochasticRandomGenerator);
    weight = 0.0;
    Ray sampleRay(base, direction, Ray::SubsurfaceRay);
    sampleRay.blinkValue = ticket.blinkValue;
    if (!FindIntersection(in, sampleRay))
        return;
    ComputeSSLTNormal(in);

    const Vector3d toSample = in.point - base;
    const double distance = toSample.length();
    if (!(distance > 0.0))
        return;
    const double c = std::fabs(dot(toSample / distance, in.normal));
    const double scaled = distance * sceneData->mmPerUnit;
    // A grazing sample stands for the area it would cover at a cosine of 0.01.
    weight = kFourPi * scaled * scaled / std::fmax(c, 0.01);
}

void Trace::ComputeDiffuseContribution(const Intersection& out, const Vector3d& vOut, const Vector3d& pIn,
                                       const Vector3d& nIn, const Vector3d& vIn, double& sd,
                                       double sigmaPrimeS, double sigmaA, double eta) const
{
    sd = 0.0;
    const double sigmaPrimeT = sigmaPrimeS + sigmaA;
    // A channel that does not scatter, or one whose scattering or
    // absorption is infinite, passes no diffuse light (the limit of the
    // profile).
    if (!(sigmaPrimeS > 0.0) || !std::isfinite(sigmaPrimeT))
        return;
    const double alphaPrime = sigmaPrimeS / sigmaPrimeT;

    double fdr;
    if (eta >= 1.0)
    {
        const double x = 1.0 - 1.0 / eta;
        fdr = (3.0 * std::pow(x, 4.5) + x) / 4.0;
    }
    else
        fdr = eta * eta - std::pow(eta, 2.25);
    const double a = (1.0 + fdr) / (1.0 - fdr);

    const double cosIn = std::clamp(dot(vIn, nIn), -1.0, 1.0);
    const double cosOut = std::clamp(dot(out.normal, vOut), -1.0, 1.0);
    const double ftIn = FresnelTransmittance(cosIn, eta);
    const double ftOut = FresnelTransmittance(cosOut, eta);

    const double mm = sceneData->mmPerUnit;
    const double r2 = (pIn - out.point).lengthSqr() * mm * mm;

    const double sigmaTr = std::sqrt(3.0 * sigmaA * sigmaPrimeT);
    const double zr = 1.0 / sigmaPrimeT;
    const double zv = zr * (1.0 + 4.0 * a / 3.0);
    const double dr = std::sqrt(zr * zr + r2);
    const double dv = std::sqrt(zv * zv + r2);

    const double real = (1.0 / dr + sigmaTr) * zr * std::exp(-sigmaTr * dr) / (dr * dr);
    const double virt = (1.0 / dv + sigmaTr) * zv * std::exp(-sigmaTr * dv) / (dv * dv);
    sd = NonNegative(alphaPrime * kInvFourPi * (real + virt) * ftIn * ftOut);
}

void Trace::ComputeDiffuseContribution1(const LightSource& light, const Intersection& out,
                                        const Vector3d& vOut, const Intersection& in, RGBColour& colour,
                                        const SubsurfaceCoefficients& sigmaPrimeS,
                                        const SubsurfaceCoefficients& sigmaA, double eta, double weight,
                                        TraceTicket& ticket)
{
    Ray lightRay(Ray::PrimaryRay);
    lightRay.blinkValue = ticket.blinkValue;
    double lightDepth = 0.0;
    ComputeOneWhiteLightRay(light, lightDepth, lightRay, in.point);
    if (!IsUsableLightRay(lightRay, lightDepth))
        return;
    RGBColour lightColour = light.colour * float(Attenuate_Light(&light, lightRay, lightDepth));
    if (IsBlack(lightColour))
        return;

    Vector3d n = in.normal;
    double c = dot(lightRay.Direction(), n);
    if (c < 0.0)
    {
        n = -n;
        c = -c;
    }
    if (!(c >= 1e-10))
        return;

    if ((qualityFlags & kQualityShadows) != 0 &&
        (light.projected_through != nullptr || light.light_type != ShadowlessSource))
    {
        TraceShadowRay(light, lightDepth, lightRay, in.point, lightColour, ticket);
        if (IsBlack(lightColour))
            return;
    }

    for (int j = 0; j < 3; ++j)
        lightColour[j] = float(lightColour[j] * c);

    for (int j = 0; j < 3; ++j)
    {
        double sd = 0.0;
        ComputeDiffuseContribution(out, vOut, in.point, n, lightRay.Direction(), sd, sigmaPrimeS[j],
                                   sigmaA[j], eta);
        sd = NonNegative(sd * weight);
        lightColour[j] = float(NonNegative(lightColour[j] * sd));
        colour[j] += lightColour[j];
    }
}

void Trace::ComputeDiffuseAmbientContribution1(const Intersection& out, const Vector3d& vOut,
                                               const Intersection& in, RGBColour& colour,
                                               const SubsurfaceCoefficients& sigmaPrimeS,
                                               const SubsurfaceCoefficients& sigmaA, double eta,
                                               double weight, TraceTicket& ticket)
{
    RGBColour ambient;
    radiosity.ComputeAmbient(in.point, in.normal, in.normal, ambient, weight, ticket);
    for (int j = 0; j < 3; ++j)
    {
        // Indirect light enters along the normal.
        double sd = 0.0;
        ComputeDiffuseContribution(out, vOut, in.point, in.normal, in.normal, sd, sigmaPrimeS[j], sigmaA[j],
                                   eta);
        sd = NonNegative(sd * weight);
        ambient[j] = float(NonNegative(ambient[j] * sd));
        colour[j] += ambient[j];
    }
}

void Trace::ComputeSingleScatteringContribution(const Intersection& out, double dist, double thetaOut,
                                                double cosOutPrime, const Vector3d& refractedDirection,
                                                double sigmaT, double sigmaS, RGBColour& lo, double eta,
                                                TraceTicket& ticket)
{
    lo.Clear();
    const double u = (*stochasticRandomGenerator)();
    // No extinction: the path never bends (and 1/sigmaT is infinite); an
    // infinite extinction or scattering: nothing survives the way in.
    if (!(sigmaT > 0.0) || !std::isfinite(sigmaT) || !std::isfinite(sigmaS))
        return;
    const double sPrimeOut = std::fabs(std::log(1.0 - u)) / sigmaT;
    if (!(sPrimeOut < dist))
        return;

    const Vector3d bendPoint = out.point + refractedDirection * (sPrimeOut / sceneData->mmPerUnit);
    const ObjectBase* object = out.object;
    if (object == nullptr || (object->Flags & FLAG_LIGHT_GROUP_ONLY) == 0)
        for (const LightSource* light : threadData->lightSources)
            ComputeOneSingleScatteringContribution(*light, out, sigmaT, sigmaS, sPrimeOut, lo, eta, bendPoint,
                                                   thetaOut, cosOutPrime, ticket);
    if (object != nullptr)
        for (const LightSource* light : object->localLights)
            ComputeOneSingleScatteringContribution(*light, out, sigmaT, sigmaS, sPrimeOut, lo, eta, bendPoint,
                                                   thetaOut, cosOutPrime, ticket);
    for (int j = 0; j < 3; ++j)
        lo[j] = float(NonNegative(lo[j]));
}

void Trace::ComputeOneSingleScatteringContribution(const LightSource& light, const Intersection& out,
                                                   double sigmaT, double sigmaS, double sPrimeOut,
                                                   RGBColour& lo, double eta, const Vector3d& bendPoint,
                                                   double phiOut, double cosOutPrime, TraceTicket& ticket)
{
    // Where the light enters the object on its way to the bend point.
    Ray lightRay(Ray::SubsurfaceRay);
    lightRay.blinkValue = ticket.blinkValue;
    double lightDepth = 0.0;
    ComputeOneWhiteLightRay(light, lightDepth, lightRay, bendPoint);
    if (!IsUsableLightRay(lightRay, lightDepth))
        return;
    Intersection entry;
    if (!FindIntersection(entry, lightRay) || !IsSameSSLTObject(entry.object, out.object))
        return;
    ComputeSSLTNormal(entry);

    ComputeOneWhiteLightRay(light, lightDepth, lightRay, entry.point);
    if (!IsUsableLightRay(lightRay, lightDepth))
        return;
    RGBColour lightColour = light.colour * float(Attenuate_Light(&light, lightRay, lightDepth));
    if (IsBlack(lightColour))
        return;

    const double cosIn = std::fabs(dot(lightRay.Direction(), entry.normal));
    if (!(cosIn >= 1e-10))
        return;

    if ((qualityFlags & kQualityShadows) != 0 &&
        (light.projected_through != nullptr || light.light_type != ShadowlessSource))
    {
        TraceShadowRay(light, lightDepth, lightRay, entry.point, lightColour, ticket);
        if (IsBlack(lightColour))
            return;
    }

    const double radicand = 1.0 + (cosIn * cosIn - 1.0) / (eta * eta);
    if (!(radicand >= 0.0))
        return;
    const double cosInPrime = std::sqrt(radicand);
    if (!(cosInPrime > 1e-10))
        return;

    for (int j = 0; j < 3; ++j)
        lightColour[j] = float(lightColour[j] * cosIn);

    const double mm = sceneData->mmPerUnit;
    const double sPrimeIn = (bendPoint - entry.point).length() * mm * cosIn / cosInPrime;
    const double ftIn = FresnelTransmittance(cosIn, eta);
    const double ftOut = ComputeFt(phiOut, eta);
    const double sigmaTc = sigmaT + sigmaT * std::fabs(cosOutPrime / cosInPrime);
    // The phase function is the constant 0.25.
    const double factor = NonNegative(ftIn * ftOut * sigmaS * 0.25 / sigmaTc * std::exp(-sPrimeOut * sigmaT) *
                                      std::exp(-sPrimeIn * sigmaT));
    for (int j = 0; j < 3; ++j)
        lightColour[j] = float(NonNegative(lightColour[j] * factor));
    lo += lightColour;
}

} // namespace qel
