// Media add nothing yet: the segment's colour and transmittance stay as the
// tracer hands them in.
#include "backend/lighting/mediafunction.h"

namespace qel
{

MediaFunction::MediaFunction(SceneThreadData* td, Trace* t, PhotonGatherer* pg)
    : threadData(td), trace(t), photonGatherer(pg)
{
}

void MediaFunction::ComputeMedia(std::vector<Media>&, const Ray&, Intersection&, RGBColour&, float&,
                                 Trace::TraceTicket&)
{
}

void MediaFunction::ComputeMedia(const RayInteriorVector&, const Ray&, Intersection&, RGBColour&, float&,
                                 Trace::TraceTicket&)
{
}

void MediaFunction::ComputeMedia(MediaVector&, const Ray&, Intersection&, RGBColour&, float&,
                                 Trace::TraceTicket&)
{
}

} // namespace qel
