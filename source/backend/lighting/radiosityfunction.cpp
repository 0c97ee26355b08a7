// Radiosity adds nothing yet: no indirect light, no samples, no statistics.
#include "backend/lighting/radiosityfunction.h"

#include "backend/lighting/radiosity.h"
#include "backend/scene/scenedata.h"

namespace qel
{

RadiosityFunction::RadiosityFunction(const std::shared_ptr<SceneData>& sd, SceneThreadData* td,
                                     const SceneRadiositySettings& rs, RadiosityCache& rc,
                                     Trace::CooperateFunctor& cf, bool ft, const Vector3d& camera)
    : sceneData(sd), threadData(td), settings(rs), cache(rc), cooperate(cf), isFinalTrace(ft),
      cameraPosition(camera)
{
}

void RadiosityFunction::ComputeAmbient(const Vector3d&, const Vector3d&, const Vector3d&, RGBColour&, double,
                                       Trace::TraceTicket&)
{
}

bool RadiosityFunction::CheckRadiosityTraceLevel(const Trace::TraceTicket&)
{
    return false;
}

void RadiosityFunction::GetTopLevelStats(long& queryCount, float& reuseSum) const
{
    queryCount = 0;
    reuseSum = 0.0f;
}

void RadiosityFunction::ResetTopLevelStats() {}

void RadiosityFunction::BeforeTile(int, unsigned int) {}

void RadiosityFunction::AfterTile() {}

} // namespace qel
