// The per-render data of a view, shared by its render tasks. Holds for now
// only the scene and the view's identifier; image size, blocks and their
// hand-out join it with the view's own code.
#ifndef QEL_BACKEND_SCENE_VIEWDATA_H
#define QEL_BACKEND_SCENE_VIEWDATA_H

#include <memory>

#include "backend/scene/scenedata.h"

namespace qel
{

class ViewData
{
public:
    explicit ViewData(const std::shared_ptr<SceneData>& sd) : sceneData(sd), viewId(0) {}
    ~ViewData() {}

    ViewData(const ViewData&) = delete;
    ViewData& operator=(const ViewData&) = delete;

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }
    int GetViewId() const { return viewId; }
    // Set by the view that owns the data, before any task starts.
    void SetViewId(int id) { viewId = id; }

private:
    std::shared_ptr<SceneData> sceneData;
    int viewId;
};

} // namespace qel

#endif
