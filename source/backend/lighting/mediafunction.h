// The tracer's media functor: integrates the participating media along one
// ray segment. It attenuates the light arriving from the segment's far end
// and adds what the media emit and scatter towards the viewer.
//
// The segment is split into intervals, refined by where spotlights, cylinder
// lights and point lights reach the ray; each interval is sampled at random,
// stratified with jitter, or by adaptive subdivision; scattering samples test
// shadows towards the lights and may gather media photons; the intervals are
// then combined front to back.
//
// One function belongs to one render thread. Every working list lives on the
// stack of one evaluation with a fixed capacity, so an evaluation allocates
// nothing; a list that overflows raises the internal-limit error.
#ifndef QEL_BACKEND_LIGHTING_MEDIAFUNCTION_H
#define QEL_BACKEND_LIGHTING_MEDIAFUNCTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/render/trace.h"
#include "backend/support/randomsequences.h"
#include "backend/support/simplevector.h"

namespace qel
{

class LightSource;
class PhotonGatherer;
class SceneThreadData;

// The stretch of the ray, in distance from its origin, that one light can
// reach.
struct LightSourceEntry
{
    double start;
    double end;
    LightSource* light;
};

// A stretch of the ray that some light reaches (lit) or none does.
struct LitInterval
{
    bool lit;
    double start;
    double end;
    double length;
    // Indexes into the light entries, inclusive.
    std::size_t first_light;
    std::size_t last_light;
};

// One sampling interval with its running sums.
struct MediaInterval
{
    bool lit;
    std::int32_t samples;
    double start;
    double end;
    double length;
    std::size_t first_light;
    std::size_t last_light;
    // Sum over the samples of extinction x length.
    RGBColour optical_depth;
    // Sum over the samples of the light leaving each sample towards the
    // viewer, times length, and the sum of its squares.
    RGBColour emission_sum;
    RGBColour emission_square_sum;
};

typedef FixedSimpleVector<LightSourceEntry, 1024> LightSourceEntryVector;
typedef FixedSimpleVector<LitInterval, 512> LitIntervalVector;
typedef FixedSimpleVector<MediaInterval, 256> MediaIntervalVector;

// What one evaluation takes from its media: the controlling medium (the one
// with the most intervals) and what is derived over all of them. Passed down
// the steps rather than kept in the function, because a shadow test inside a
// sample evaluates the media of the shadow ray with the same function.
struct MediaEvaluation
{
    const Media* controlling = nullptr;
    // The smallest aa_threshold of all media.
    double aaThreshold = 0.0;
    bool useExtinction = false;
    bool useScattering = false;
    // A shadow ray through media whose densities are all plain: one sample
    // per interval is enough.
    bool singleSample = false;
    // Every medium ignores photons.
    bool ignorePhotons = true;
};

class MediaFunction : public Trace::MediaFunctor
{
public:
    // The thread data and the tracer must outlive the function; the
    // gatherer of media photons may be null.
    MediaFunction(SceneThreadData* threadData, Trace* trace, PhotonGatherer* gatherer);
    ~MediaFunction() override = default;

    MediaFunction(const MediaFunction&) = delete;
    MediaFunction& operator=(const MediaFunction&) = delete;

    // The atmosphere's media.
    void ComputeMedia(std::vector<Media>& mediasource, const Ray& ray, Intersection& isect, RGBColour& colour,
                      float& transmit, Trace::TraceTicket& ticket) override;
    // Every medium of every interior, in order.
    void ComputeMedia(const RayInteriorVector& mediasource, const Ray& ray, Intersection& isect,
                      RGBColour& colour, float& transmit, Trace::TraceTicket& ticket) override;
    // The segment from the ray's origin to the hit's depth: colour is the
    // light arriving from the far end and becomes the light reaching the
    // origin; transmit is scaled by the segment's luminance-weighted
    // transmittance.
    void ComputeMedia(MediaVector& medias, const Ray& ray, Intersection& isect, RGBColour& colour,
                      float& transmit, Trace::TraceTicket& ticket) override;

    // Restarts the random stream at a point derived from the block's serial
    // number, so that a block's media do not depend on the blocks its thread
    // traced before.
    void StartBlock(std::uint32_t serial);

    // The lit and unlit stretches of the ray from the lights that interact
    // with media.
    void ComputeMediaLightInterval(LightSourceEntryVector& lights, LitIntervalVector& litIntervals,
                                   const Ray& ray, const Intersection& isect);
    void ComputeOneMediaLightInterval(LightSource* light, LightSourceEntryVector& lights, const Ray& ray,
                                      const Intersection& isect);
    // The stretch (t0, t1) of the ray inside the light's cone or cylinder;
    // false when the ray misses it.
    static bool ComputeSpotLightInterval(const Ray& ray, const LightSource* light, double& t0, double& t1);
    static bool ComputeCylinderLightInterval(const Ray& ray, const LightSource* light, double& t0,
                                             double& t1);
    // Cuts the lit intervals into sampling intervals, lit ones getting the
    // medium's ratio of them.
    void ComputeMediaSampleInterval(const LitIntervalVector& litIntervals, MediaIntervalVector& intervals,
                                    const Media* medium);
    // The sampling intervals of the ray up to the hit: the lights' lit
    // stretches (none when findLights is false) cut by the controlling
    // medium, with unlit intervals filling the ray before the first and after
    // the last so that they cover 0 to the hit's depth.
    void ComputeMediaIntervals(LightSourceEntryVector& lights, MediaIntervalVector& intervals, const Ray& ray,
                               const Intersection& isect, const Media* controlling, bool findLights);
    // Methods 1 and 2, and method 3.
    void ComputeMediaRegularSampling(MediaVector& medias, const LightSourceEntryVector& lights,
                                     MediaIntervalVector& intervals, const Ray& ray,
                                     const MediaEvaluation& eval, Trace::TraceTicket& ticket);
    void ComputeMediaAdaptiveSampling(MediaVector& medias, const LightSourceEntryVector& lights,
                                      MediaIntervalVector& intervals, const Ray& ray,
                                      const MediaEvaluation& eval, Trace::TraceTicket& ticket);
    // One sample at fraction f of the interval: the light leaving it towards
    // the viewer (value) and the interval's optical depth at it.
    void ComputeOneMediaSample(MediaVector& medias, const LightSourceEntryVector& lights,
                               MediaInterval& interval, const Ray& ray, double f, RGBColour& value,
                               RGBColour& opticalDepth, int method, const MediaEvaluation& eval,
                               Trace::TraceTicket& ticket);
    // Adaptive subdivision of the fractions [d1, d3] with known end values.
    void ComputeOneMediaSampleRecursive(MediaVector& medias, const LightSourceEntryVector& lights,
                                        MediaInterval& interval, const Ray& ray, double d1, double d3,
                                        RGBColour& value, RGBColour& opticalDepth, const RGBColour& value1,
                                        const RGBColour& value3, const RGBColour& depth1,
                                        const RGBColour& depth3, int depth, const MediaEvaluation& eval,
                                        Trace::TraceTicket& ticket);
    // Adds the light of colour arriving along lightRay and scattered
    // towards the viewer: scattering x average phase value x colour.
    static void ComputeMediaScatteringAttenuation(const MediaVector& medias, RGBColour& output,
                                                  const RGBColour& scattering, const RGBColour& lightColour,
                                                  const Ray& ray, const Ray& lightRay);
    // Adds the light of the media photons gathered around the point.
    void ComputeMediaPhotons(const MediaVector& medias, RGBColour& output, const RGBColour& scattering,
                             const Ray& ray, const Vector3d& point);
    // Combines the intervals front to back into colour and transmit.
    static void ComputeMediaColour(const MediaIntervalVector& intervals, RGBColour& colour, float& transmit);

    // The phase value of one medium for the cosine between the ray and the
    // light ray.
    static double PhaseValue(const Media& medium, double cosine);

protected:
    // Shared with the photon-depositing variant, which draws its sample
    // positions from the same stream.
    RandomDoubleSequence randomNumbers;
    RandomDoubleSequence::Generator randomNumberGenerator;
    SceneThreadData* threadData;
    Trace* trace;
    PhotonGatherer* photonGatherer;
};

} // namespace qel

#endif
