// Per-thread data of the back end's task threads. Holds for now what every
// task needs: the scene, the view of render threads, and the times that each
// task's Finish records; the scratch storage and statistics counters join it
// with the render code.
#ifndef QEL_BACKEND_SCENE_THREADDATA_H
#define QEL_BACKEND_SCENE_THREADDATA_H

#include <cstdint>
#include <memory>

#include "backend/scene/scenedata.h"
#include "backend/support/task.h"

namespace qel
{

class ViewData;

class SceneThreadData : public Task::TaskData
{
public:
    // Kinds of work a thread did, recorded by its task's Finish.
    enum TimeType
    {
        kNoTime = 0,
        kParseTime = 1,
        kBoundingTime = 2,
        kPhotonTime = 3,
        kRadiosityTime = 4,
        kTraceTime = 5
    };

    explicit SceneThreadData(const std::shared_ptr<SceneData>& sd);
    ~SceneThreadData() override;

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }

    int timeType;
    std::int64_t cpuTime;
    std::int64_t realTime;

protected:
    std::shared_ptr<SceneData> sceneData;
};

class ViewThreadData : public SceneThreadData
{
public:
    // The view data must outlive the thread data.
    explicit ViewThreadData(ViewData* vd);
    ~ViewThreadData() override;

    ViewData* GetViewData() const { return viewData; }

private:
    ViewData* viewData;
};

} // namespace qel

#endif
