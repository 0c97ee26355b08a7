#include "backend/render/rendertask.h"

#include "backend/control/renderbackend.h"
#include "backend/scene/threaddata.h"
#include "base/qelmscpp.h"

namespace qel
{

namespace
{

ViewThreadData* NewThreadData(ViewData* vd)
{
    if (vd == nullptr)
        throw qel_base::Exception("RenderTask", __FILE__, __LINE__, qel_base::NullPointer);
    return new ViewThreadData(vd);
}

} // namespace

RenderTask::RenderTask(ViewData* vd)
    : Task(NewThreadData(vd), [this](qel_base::Exception& e) { SendFatalError(e); }), viewData(vd)
{
}

RenderTask::~RenderTask()
{
}

void RenderTask::SendFatalError(qel_base::Exception& e)
{
    if (e.front_end_notified())
        return;
    e.set_front_end_notified(true);

    const std::shared_ptr<SceneData>& sceneData = viewData->GetSceneData();
    if (!sceneData)
        return;

    QELMS_Message msg(kQelObjectClass_ControlData, kQelMsgClass_ViewOutput, kQelMsgIdent_PossibleError);
    msg.SetString(kQelAttrib_EnglishText, e.what());
    msg.SetInt(kQelAttrib_Error, 0);
    msg.SetInt(kQelAttrib_ViewId, viewData->GetViewId());
    msg.SetSourceAddress(sceneData->backendAddress);
    msg.SetDestinationAddress(sceneData->frontendAddress);
    QELMS_SendMessage(msg);
}

} // namespace qel
