// The render task of the radiosity pretrace: takes blocks from the view data
// and traces each on a jittered grid whose pixel size halves from step to
// step, so that the radiosity function gathers and caches samples before the
// final trace; the colours go to the view as a coarse preview. A block's
// progress between steps travels with it in a block info; with an adaptive
// nearest count, the parts of a block whose samples are already reused often
// enough are left out of later steps.
#ifndef QEL_BACKEND_RENDER_RADIOSITYTASK_H
#define QEL_BACKEND_RENDER_RADIOSITYTASK_H

#include <cstdint>
#include <queue>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/lighting/mediafunction.h"
#include "backend/lighting/photons.h"
#include "backend/lighting/radiosityfunction.h"
#include "backend/math/vector.h"
#include "backend/render/rendertask.h"
#include "backend/render/tracepixel.h"

namespace qel
{

class RadiosityTask : public RenderTask
{
public:
    // Column and row of a sub-block in its block's subdivision grid.
    struct RadiositySubBlockInfo
    {
        RadiositySubBlockInfo(std::uint16_t x, std::uint16_t y) : x(x), y(y) {}
        std::uint16_t x;
        std::uint16_t y;
    };

    // How far a block has come in the pretrace.
    class RadiosityBlockInfo : public ViewData::BlockInfo
    {
    public:
        RadiosityBlockInfo();
        ~RadiosityBlockInfo() override = default;

        // Steps the block has completed.
        std::uint16_t pass = 0;
        std::uint16_t subdivX = 1;
        std::uint16_t subdivY = 1;
        // Sub-blocks still to trace, first in first out.
        std::queue<RadiositySubBlockInfo> subBlocks;
        // Share of the block's work reported so far.
        float completion = 0.0f;
    };

    // Pretrace from startSize down to endSize pixels in steps, the first of
    // them numbered firstStep. Stride 0 hands each block out once per step
    // until all its steps are done; any other stride keeps blocks that
    // conflict modulo the stride apart and gives the radiosity function the
    // serial modulo the stride as block id.
    RadiosityTask(ViewData* vd, double startSize, double endSize, unsigned int firstStep, unsigned int steps,
                  unsigned int stride);
    ~RadiosityTask() override;

    double GetStartSize() const { return startSize; }
    double GetEndSize() const { return endSize; }
    unsigned int GetPass() const { return firstStep; }
    unsigned int GetSteps() const { return steps; }
    unsigned int GetStride() const { return stride; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    class CooperateFunction : public Trace::CooperateFunctor
    {
    public:
        explicit CooperateFunction(Task& t) : task(t) {}
        void operator()() override { task.Cooperate(); }

    private:
        Task& task;
    };

    // Declared so that they go in the reverse order: each refers only to
    // members built before it or takes their addresses.
    TracePixel tracePixel;
    double startSize;
    double endSize;
    float adaptiveNearestCount;
    CooperateFunction cooperate;
    MediaFunction media;
    RadiosityFunction radiosity;
    PhotonGatherer photonGatherer;
    unsigned int firstStep;
    unsigned int steps;
    unsigned int stride;

    // The current block's samples; kept across blocks.
    std::vector<Vector2d> positions;
    std::vector<RGBFTColour> colours;
};

} // namespace qel

#endif
