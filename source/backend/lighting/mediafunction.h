// The tracer's media functor. It adds nothing yet: every form leaves the
// colour and the transmittance behind the segment as they are, so rays pass
// through participating media unchanged until media sampling joins it.
#ifndef QEL_BACKEND_LIGHTING_MEDIAFUNCTION_H
#define QEL_BACKEND_LIGHTING_MEDIAFUNCTION_H

#include <vector>

#include "backend/render/trace.h"

namespace qel
{

class PhotonGatherer;
class SceneThreadData;

class MediaFunction : public Trace::MediaFunctor
{
public:
    // The thread data and the tracer must outlive the function; the
    // gatherer of media photons may be null.
    MediaFunction(SceneThreadData* threadData, Trace* trace, PhotonGatherer* gatherer);
    ~MediaFunction() override = default;

    void ComputeMedia(std::vector<Media>& mediasource, const Ray& ray, Intersection& isect, RGBColour& colour,
                      float& transmit, Trace::TraceTicket& ticket) override;
    void ComputeMedia(const RayInteriorVector& mediasource, const Ray& ray, Intersection& isect,
                      RGBColour& colour, float& transmit, Trace::TraceTicket& ticket) override;
    void ComputeMedia(MediaVector& mediasource, const Ray& ray, Intersection& isect, RGBColour& colour,
                      float& transmit, Trace::TraceTicket& ticket) override;

private:
    // What media sampling will use; nothing reads them yet.
    [[maybe_unused]] SceneThreadData* threadData;
    [[maybe_unused]] Trace* trace;
    [[maybe_unused]] PhotonGatherer* photonGatherer;
};

} // namespace qel

#endif
