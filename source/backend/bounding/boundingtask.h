// The bounding task of one scene: runs after the parse, chooses from the
// scene's bounding method and object count between no bounding structure,
// the bounding-box tree (bounding slabs) and the BSP tree, builds it into the
// scene data and records the object counts and BSP statistics the scene
// reports.
#ifndef QEL_BACKEND_BOUNDING_BOUNDINGTASK_H
#define QEL_BACKEND_BOUNDING_BOUNDINGTASK_H

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/scene/scenedata.h"
#include "backend/support/bsptree.h"
#include "backend/support/task.h"
#include "base/errors.h"
#include "base/platform.h"
#include "base/qelms.h"

namespace qel
{

class ObjectBase;

// The scene's objects as the BSP tree sees them: the bounded objects by
// index, each with its box widened (Widened_BBox) so that the tree's cells
// never cut what the object's exact test accepts. Objects flagged
// unbounded, and objects whose inside reaches beyond their box, are kept
// apart: the tracer tests them one by one.
class SceneObjects : public BSPTree::Objects
{
public:
    explicit SceneObjects(const std::vector<ObjectBase*>& objects);
    ~SceneObjects() override = default;

    std::uint32_t size() const override;
    float GetMin(std::uint32_t axis, std::uint32_t index) const override;
    float GetMax(std::uint32_t axis, std::uint32_t index) const override;

    // In scene order.
    std::vector<ObjectBase*> unbounded_objects;
    std::vector<ObjectBase*> bounded_objects;
    // How many of the unbounded objects are light sources.
    std::uint32_t unbounded_light_count;

private:
    // The widened boxes of the bounded objects, in their order.
    std::vector<Bounding_Box_Struct> boxes;
};

// Keeps the front end informed of a long BSP build, at most once a second,
// and lets the task stop or pause it at every call.
class BSPProgress : public BSPTree::Progress
{
public:
    static constexpr std::int64_t kReportInterval = 1000;

    BSPProgress(int sceneId, QELMSAddress frontendAddress, Task& task,
                std::int64_t reportInterval = kReportInterval);
    ~BSPProgress() override = default;

    void operator()(std::uint32_t nodes) const override;

private:
    int scene_id;
    QELMSAddress frontend_address;
    qel_base::vovTimer timer;
    mutable std::int64_t last_report_time;
    Task& task;
    std::int64_t report_interval;
};

class BoundingTask : public Task
{
public:
    BoundingTask(const std::shared_ptr<SceneData>& sd, unsigned int bt);
    ~BoundingTask() override;

    // The fatal-error handler: an exception not yet reported reaches the
    // front end once, as an error message of the scene.
    void SendFatalError(qel_base::Exception& e);

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }
    unsigned int GetThreshold() const { return boundingThreshold; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    std::shared_ptr<SceneData> sceneData;
    unsigned int boundingThreshold;

    void BuildBSPTree(SceneData& scene);
    void BuildSlabs(SceneData& scene);
    // No structure: the tracer tests every object.
    static void UseNoBounding(SceneData& scene);
};

} // namespace qel

#endif
