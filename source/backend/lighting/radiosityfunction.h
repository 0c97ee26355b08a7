// The tracer's radiosity functor. It adds nothing yet: surfaces keep their
// constant ambient light, no sample is gathered or stored, and the block
// hooks do nothing, until radiosity sampling joins it.
#ifndef QEL_BACKEND_LIGHTING_RADIOSITYFUNCTION_H
#define QEL_BACKEND_LIGHTING_RADIOSITYFUNCTION_H

#include <memory>

#include "backend/math/vector.h"
#include "backend/render/trace.h"

namespace qel
{

class RadiosityCache;
class SceneData;
class SceneThreadData;
struct SceneRadiositySettings;

class RadiosityFunction : public Trace::RadiosityFunctor
{
public:
    // The thread data, the settings, the cache and the cooperate functor
    // must outlive the function.
    RadiosityFunction(const std::shared_ptr<SceneData>& sceneData, SceneThreadData* threadData,
                      const SceneRadiositySettings& settings, RadiosityCache& cache,
                      Trace::CooperateFunctor& cooperate, bool isFinalTrace, const Vector3d& cameraPosition);
    ~RadiosityFunction() override = default;

    // Leaves the ambient colour as it is.
    void ComputeAmbient(const Vector3d& point, const Vector3d& rawNormal, const Vector3d& layerNormal,
                        RGBColour& ambientColour, double weight, Trace::TraceTicket& ticket) override;
    // No ray asks for indirect light.
    bool CheckRadiosityTraceLevel(const Trace::TraceTicket& ticket) override;

    // Statistics of the top-level queries; none are made.
    void GetTopLevelStats(long& queryCount, float& reuseSum) const;
    void ResetTopLevelStats();

    // Called before and after each block of a task; they do nothing.
    void BeforeTile(int tileId, unsigned int pretraceStep);
    void AfterTile();

    bool IsFinalTrace() const { return isFinalTrace; }

private:
    // What radiosity sampling will use; not all of it is read yet.
    std::shared_ptr<SceneData> sceneData;
    [[maybe_unused]] SceneThreadData* threadData;
    [[maybe_unused]] const SceneRadiositySettings& settings;
    [[maybe_unused]] RadiosityCache& cache;
    [[maybe_unused]] Trace::CooperateFunctor& cooperate;
    bool isFinalTrace;
    Vector3d cameraPosition;
};

} // namespace qel

#endif
