#include "backend/bounding/boundingtask.h"

#include <limits>

#include "backend/control/renderbackend.h"
#include "backend/scene/threaddata.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"

namespace qel
{

using namespace qel_base::Protocol;

namespace
{

SceneThreadData* NewThreadData(const std::shared_ptr<SceneData>& sd)
{
    if (!sd)
        throw qel_base::Exception("BoundingTask", __FILE__, __LINE__, qel_base::NullPointer);
    return new SceneThreadData(sd);
}

} // namespace

BoundingTask::BoundingTask(const std::shared_ptr<SceneData>& sd, unsigned int bt)
    : Task(NewThreadData(sd), [this](qel_base::Exception& e) { SendFatalError(e); }), sceneData(sd),
      boundingThreshold(bt)
{
}

BoundingTask::~BoundingTask()
{
    // The phases use the members below: end the thread before they go.
    Stop();
}

void BoundingTask::SendFatalError(qel_base::Exception& e)
{
    if (e.front_end_notified())
        return;
    e.set_front_end_notified(true);

    QELMS_Message msg(kObjectControl, kClassSceneOutput, kIdentPossibleError);
    msg.SetString(kAttrEnglishText, e.what());
    msg.SetInt(kAttrError, 0);
    msg.SetInt(kAttrSceneId, sceneData->sceneId);
    msg.SetSourceAddress(sceneData->backendAddress);
    msg.SetDestinationAddress(sceneData->frontendAddress);
    QELMS_SendMessage(msg);
}

void BoundingTask::Run()
{
    SceneData& scene = *sceneData;

    // Objects do not tell yet whether they are bounded: every one counts as
    // finite.
    const std::size_t objects = scene.objects.size();
    const int count = objects > std::size_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                             : static_cast<int>(objects);
    scene.numberOfFiniteObjects = count;
    scene.numberOfInfiniteObjects = 0;

    Cooperate();

    // Without a structure the tracer must test every object: a scene left
    // with slabs or a BSP tree as its method but none built would send it
    // into a structure that does not exist.
    if ((scene.boundingMethod == 1 && scene.boundingSlabs == nullptr) ||
        (scene.boundingMethod == 2 && scene.tree == nullptr))
        scene.boundingMethod = 0;
}

void BoundingTask::Stopped() {}

void BoundingTask::Finish()
{
    auto* td = static_cast<SceneThreadData*>(GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = SceneThreadData::kBoundingTime;
    td->cpuTime = ConsumedCPUTime();
    td->realTime = ConsumedRealTime();
}

} // namespace qel
