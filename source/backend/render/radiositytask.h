// The render task of a radiosity pretrace pass: takes blocks from the view
// data and gives each back once per pretrace step, keeping how far the
// block has come in a block info. Until the radiosity code joins it, the
// steps gather no samples.
#ifndef QEL_BACKEND_RENDER_RADIOSITYTASK_H
#define QEL_BACKEND_RENDER_RADIOSITYTASK_H

#include "backend/render/rendertask.h"

namespace qel
{

class RadiosityTask : public RenderTask
{
public:
    // How far a block has come in the pretrace.
    class RadiosityBlockInfo : public ViewData::BlockInfo
    {
    public:
        RadiosityBlockInfo(unsigned int pass, unsigned int completedSteps)
            : pass(pass), completedSteps(completedSteps)
        {
        }
        ~RadiosityBlockInfo() override = default;

        // The first pass of the task that made the info.
        unsigned int pass;
        unsigned int completedSteps;
    };

    // Pretrace from startSize down to endSize pixels in steps, the first of
    // them numbered pass. Stride 0 hands each block out once per step and
    // runs all steps in one pass over the blocks; any other stride runs one
    // step on blocks that far apart at a time.
    RadiosityTask(ViewData* vd, double startSize, double endSize, unsigned int pass, unsigned int steps,
                  unsigned int stride);
    ~RadiosityTask() override;

    double GetStartSize() const { return startSize; }
    double GetEndSize() const { return endSize; }
    unsigned int GetPass() const { return pass; }
    unsigned int GetSteps() const { return steps; }
    unsigned int GetStride() const { return stride; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    double startSize;
    double endSize;
    unsigned int pass;
    unsigned int steps;
    unsigned int stride;
};

} // namespace qel

#endif
