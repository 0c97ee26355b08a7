// The tracer of photons: a photon leaves its light like a ray, is filtered by
// the layered texture of every surface it meets, stored in the thread's
// surface photon map when it arrives after at least one bounce, and sent on
// as a reflected and a refracted photon. Media along its way store media
// photons and dim it.
//
// One tracer belongs to one photon-shooting task; it writes only the maps of
// its own thread data and reads the scene.
#ifndef QEL_BACKEND_LIGHTING_PHOTONTRACE_H
#define QEL_BACKEND_LIGHTING_PHOTONTRACE_H

#include <cstdint>
#include <memory>

#include "backend/lighting/mediafunction.h"
#include "backend/lighting/photons.h"
#include "backend/render/trace.h"

namespace qel
{

class SceneData;
class SceneThreadData;

// The media function of photon rays: besides dimming a photon it leaves
// media photons along the ray where some medium scatters.
class PhotonMediaFunction : public MediaFunction
{
public:
    PhotonMediaFunction(const std::shared_ptr<SceneData>& sceneData, SceneThreadData* threadData,
                        Trace* trace, PhotonGatherer* gatherer);

    // Splits the ray up to the hit into media intervals, stores media
    // photons along it and dims colour by the media's extinction.
    void ComputeMediaAndDepositPhotons(MediaVector& medias, const Ray& ray, Intersection& isect,
                                       RGBColour& colour, Trace::TraceTicket& ticket);
    // Samples every interval, stores a photon per sample when some medium
    // scatters and not every medium ignores photons, and dims colour by the
    // mean optical depth of the sampled intervals.
    void DepositMediaPhotons(RGBColour& colour, MediaVector& medias, const LightSourceEntryVector& lights,
                             MediaIntervalVector& intervals, const Ray& ray, bool ignorePhotons,
                             bool useScattering, Trace::TraceTicket& ticket);
    // Stores one media photon at distance s along the ray from origin.
    void addMediaPhoton(const Vector3d& point, const Vector3d& origin, const RGBColour& colour, double s);

private:
    std::shared_ptr<SceneData> sceneData;
};

class PhotonTrace : public Trace
{
public:
    // The maximum trace level and ADC bailout are those the shooting task
    // puts into each photon's ticket; the tracer keeps them for it.
    PhotonTrace(const std::shared_ptr<SceneData>& sceneData, SceneThreadData* threadData,
                unsigned int maxTraceLevel, double adcBailout, unsigned int qualityFlags,
                CooperateFunctor& cooperate);
    ~PhotonTrace() override;

    // Traces one photon ray: the depth of the hit, +infinity when nothing is
    // hit, 2e10 when the photon is not followed (or is too weak or too deep).
    double TraceRay(const Ray& ray, RGBFTColour& colour, float weight, TraceTicket& ticket, bool continuedRay,
                    double maxDepth = 0.0) override;
    using Trace::TraceRay;

    // Restarts every random stream of the tracer, its thread and its media
    // function at a point derived from the serial of a shooting unit, so
    // that a unit's photons do not depend on the units its thread shot
    // before.
    void StartUnit(std::uint32_t serial);

    unsigned int MaxTraceLevel() const { return maxTraceLevel; }
    double AdcBailout() const { return adcBailout; }

    // Stores one surface photon arriving at point from origin.
    void addSurfacePhoton(const Vector3d& point, const Vector3d& origin, const RGBColour& colour);

protected:
    // Filters, stores and re-emits the photon (resultColour) at the hit.
    void ComputeLightedTexture(RGBFTColour& resultColour, const Texture_Struct* texture, TextureVector& warps,
                               const Vector3d& ipoint, const Vector3d& rawnormal, const Ray& ray,
                               float weight, Intersection& isect, TraceTicket& ticket) override;

    // Sends the refracted photon(s), split into spectral bands with
    // dispersion; true when the photon was totally internally reflected.
    bool ComputeRefractionForPhotons(const Finish_Struct* finish, Interior* interior, const Vector3d& ipoint,
                                     const Ray& ray, const Vector3d& normal, const Vector3d& rawnormal,
                                     const RGBFTColour& colour, float weight, TraceTicket& ticket);
    // Bends and traces one refracted photon, or reflects it beyond the
    // critical angle (true).
    bool TraceRefractionRayForPhotons(const Finish_Struct* finish, const Vector3d& ipoint, const Ray& ray,
                                      Ray& newRay, double ior, double cosAngle, const Vector3d& normal,
                                      const Vector3d& rawnormal, const Vector3d& localnormal,
                                      const RGBFTColour& colour, float weight, TraceTicket& ticket);

private:
    unsigned int maxTraceLevel;
    double adcBailout;
    // Declared before the media function, which is given it.
    PhotonGatherer mediaGatherer;
    PhotonMediaFunction mediaFunction;
    RadiosityFunctor noRadiosity;
};

} // namespace qel

#endif
