/*
 * Gives a view's task its own thread data and an error callback that turns an exception into a
 * message to the front end.
 */
#include "backend/render/rendertask.h"

#include "backend/control/renderbackend.h"
#include "backend/scene/threaddata.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"

namespace qel
{

using namespace qel_base::Protocol;

namespace
{

ViewThreadData* NewThreadData(ViewData* vd)
{
    // Runs before the Task base is built, so a null view throws before viewData is ever used.
    if (vd == nullptr)
        throw qel_base::Exception("RenderTask", __FILE__, __LINE__, qel_base::NullPointer);
    return new ViewThreadData(vd);
}

} // namespace

// viewData is set after the Task base, so the callback must not run during base construction.
RenderTask::RenderTask(ViewData* vd)
    : Task(NewThreadData(vd), [this](qel_base::Exception& e) { SendFatalError(e); }), viewData(vd)
{
}

RenderTask::~RenderTask() {}

void RenderTask::SendFatalError(qel_base::Exception& e)
{
    if (e.front_end_notified())
        return;
    // Marked even when no scene exists and nothing is sent.
    e.set_front_end_notified(true);

    const std::shared_ptr<SceneData>& sceneData = viewData->GetSceneData();
    if (!sceneData)
        return;

    QELMS_Message msg(kObjectControl, kClassViewOutput, kIdentPossibleError);
    msg.SetString(kAttrEnglishText, e.what());
    msg.SetInt(kAttrError, 0);
    msg.SetInt(kAttrViewId, viewData->GetViewId());
    msg.SetSourceAddress(sceneData->backendAddress);
    msg.SetDestinationAddress(sceneData->frontendAddress);
    QELMS_SendMessage(msg);
}

} // namespace qel
