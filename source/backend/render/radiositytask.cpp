#include "backend/render/radiositytask.h"

#include "backend/scene/threaddata.h"

namespace qel
{

RadiosityTask::RadiosityTask(ViewData* vd, double ss, double es, unsigned int p, unsigned int n,
                             unsigned int s)
    : RenderTask(vd), startSize(ss), endSize(es), pass(p), steps(n < 1 ? 1 : n), stride(s)
{
}

RadiosityTask::~RadiosityTask()
{
    Stop();
}

void RadiosityTask::Run()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    const float stepShare = float(1.0 / double(steps));
    qel_base::QELRect rect;
    unsigned int serial = 0;
    ViewData::BlockInfo* info = nullptr;

    while (viewData->GetNextRectangle(rect, serial, info, stride))
    {
        Cooperate();

        // The info is the view data's: it is read here, never deleted, and
        // replaced by the one given back. An info of another kind or of
        // another pass starts the block anew.
        unsigned int done = 0;
        const auto* previous = dynamic_cast<const RadiosityBlockInfo*>(info);
        if (previous != nullptr && previous->pass == pass && previous->completedSteps < steps)
            done = previous->completedSteps;

        const unsigned int reached = done + 1;
        // With stride 0 a block that keeps an info is handed out again for
        // its next step, so the last step gives none back.
        RadiosityBlockInfo* next = nullptr;
        if (reached < steps || stride != 0)
            next = new RadiosityBlockInfo(pass, reached);
        viewData->CompletedRectangle(rect, serial, stepShare, next);

        if (td != nullptr)
            td->AfterTile();
    }
}

void RadiosityTask::Stopped() {}

void RadiosityTask::Finish()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = SceneThreadData::kRadiosityTime;
    td->cpuTime = ConsumedCPUTime();
    td->realTime = ConsumedRealTime();
}

} // namespace qel
