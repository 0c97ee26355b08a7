// The base of every task that works for a view: it knows the view's data,
// makes the per-thread data its thread writes, and reports its own fatal
// errors to the front end as error messages of the view.
#ifndef QEL_BACKEND_RENDER_RENDERTASK_H
#define QEL_BACKEND_RENDER_RENDERTASK_H

#include <memory>

#include "backend/scene/scenedata.h"
#include "backend/scene/viewdata.h"
#include "backend/support/task.h"

namespace qel
{

class RenderTask : public Task
{
public:
    // The view data must outlive the task.
    explicit RenderTask(ViewData* vd);
    ~RenderTask() override;

    ViewData* GetViewData() const { return viewData; }
    const std::shared_ptr<SceneData>& GetSceneData() const { return viewData->GetSceneData(); }

    // Reports a fatal error once per exception object: an exception already
    // marked as reported sends nothing.
    void SendFatalError(qel_base::Exception& e);

protected:
    ViewData* viewData;
};

} // namespace qel

#endif
