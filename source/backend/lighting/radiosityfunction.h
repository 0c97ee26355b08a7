// The tracer's radiosity functor: indirect light at a surface point, taken
// from the view's radiosity cache where enough samples lie near, otherwise
// gathered by a hemisphere of sample rays traced with the function's own
// tracer and stored in the cache as a new sample. Sample rays may ask for
// radiosity themselves, one bounce deeper, up to the recursion limit.
#ifndef QEL_BACKEND_LIGHTING_RADIOSITYFUNCTION_H
#define QEL_BACKEND_LIGHTING_RADIOSITYFUNCTION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/lighting/mediafunction.h"
#include "backend/lighting/photons.h"
#include "backend/lighting/radiosity.h"
#include "backend/math/vector.h"
#include "backend/render/trace.h"
#include "backend/support/randomsequences.h"
#include "backend/support/statistics.h"

namespace qel
{

class SceneData;
class SceneThreadData;

class RadiosityFunction : public Trace::RadiosityFunctor
{
public:
    // The thread data, the settings, the cache and the cooperate functor
    // must outlive the function.
    RadiosityFunction(const std::shared_ptr<SceneData>& sceneData, SceneThreadData* threadData,
                      const SceneRadiositySettings& settings, RadiosityCache& cache,
                      Trace::CooperateFunctor& cooperate, bool isFinalTrace, const Vector3d& cameraPosition);
    // Gives a block pool still held back to the cache.
    ~RadiosityFunction() override;

    RadiosityFunction(const RadiosityFunction&) = delete;
    RadiosityFunction& operator=(const RadiosityFunction&) = delete;

    // The indirect light at the point, reused from the cache or gathered,
    // pulled towards grey and scaled by the brightness.
    void ComputeAmbient(const Vector3d& point, const Vector3d& rawNormal, const Vector3d& layerNormal,
                        RGBColour& ambientColour, double weight, Trace::TraceTicket& ticket) override;
    // True while the ticket's radiosity depth is below the recursion limit.
    bool CheckRadiosityTraceLevel(const Trace::TraceTicket& ticket) override;

    // The bounce-0 queries since the last reset and the sum of 4 x their
    // reuse weights.
    void GetTopLevelStats(long& queryCount, float& reuseSum) const;
    void ResetTopLevelStats();

    // Called before and after each block of a task: the block id and the
    // pretrace step (255 in the final trace) that new samples carry, and the
    // cache block pool that holds them meanwhile.
    void BeforeTile(int tileId, unsigned int pretraceStep);
    void AfterTile();
    // Called after BeforeTile: restarts every random stream of the function
    // (the hemisphere directions of each bounce, its tracer's and its media
    // function's streams) at a point derived from the block's serial and the
    // step, so that the samples a block gathers do not depend on the blocks
    // its thread traced before.
    void StartBlock(std::uint32_t serial, unsigned int pretraceStep);

    bool IsFinalTrace() const { return isFinalTrace; }

    // The hemisphere directions of one bounce: cosine-weighted directions
    // from a fixed sequence, turned into the frame of a normal, keeping
    // those above the raw surface.
    class SampleDirectionGenerator
    {
    public:
        // Takes the direction sequence the first time; it then continues.
        void Reset(unsigned int poolSize);
        // Starts a round of count directions around the normal (or the raw
        // normal alone); count is cut to the sequence's length, which is
        // returned.
        unsigned int InitSequence(unsigned int& count, const Vector3d& rawNormal, const Vector3d& normal,
                                  bool rawNormalOnly);
        // The next direction; false once the round's tries are used up.
        bool GetDirection(Vector3d& direction);

        bool RawNormalOnly() const { return rawNormalOnly; }

        std::size_t remainingDirections = 0;
        bool rawNormalOnly = false;
        Vector3d rawNormal{0.0, 1.0, 0.0};
        Vector3d frameX{1.0, 0.0, 0.0};
        Vector3d frameY{0.0, 1.0, 0.0};
        Vector3d frameZ{0.0, 0.0, 1.0};
        SeedableVectorGeneratorPtr directions;
        int queryCounter = 0;
        int sampleCounter = 0;
        int weightCounter = 0;
    };

private:
    Trace trace;
    MediaFunction mediaFunction;
    PhotonGatherer photonGatherer;
    SceneThreadData* threadData;
    RadiosityCache& cache;
    RadiosityCache::BlockPool* blockPool = nullptr;
    double errorBound;
    bool isFinalTrace;
    unsigned int pretraceStep = 0;
    Vector3d cameraPosition;
    const SceneRadiositySettings& settings;
    std::vector<RadiosityRecursionSettings> recursionSettings;
    std::vector<SampleDirectionGenerator> directionGenerators;
    long topLevelQueryCount = 0;
    float topLevelReuseSum = 0.0f;
    int tileId = 0;

    // Shoots the sample rays of a new sample at the ticket's depth, stores
    // the sample and returns its quality.
    double GatherLight(const Vector3d& point, const Vector3d& rawNormal, const Vector3d& normal,
                       RGBColour& colour, Trace::TraceTicket& ticket);
};

} // namespace qel

#endif
