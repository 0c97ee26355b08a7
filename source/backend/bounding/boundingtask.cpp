#include "backend/bounding/boundingtask.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include "backend/bounding/bbox.h"
#include "backend/control/renderbackend.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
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

int CountOf(std::uint64_t n)
{
    return static_cast<int>(std::min<std::uint64_t>(n, std::numeric_limits<int>::max()));
}

// The counts of a scene without a tree, or with the BSP tree: the bounded
// objects, and the unbounded ones that are not light sources.
void SetCounts(SceneData& scene, const SceneObjects& objects)
{
    scene.numberOfFiniteObjects = CountOf(objects.bounded_objects.size());
    scene.numberOfInfiniteObjects = CountOf(objects.unbounded_objects.size() - objects.unbounded_light_count);
}

} // namespace

SceneObjects::SceneObjects(const std::vector<ObjectBase*>& objects) : unbounded_light_count(0)
{
    for (ObjectBase* object : objects)
    {
        if (object == nullptr)
            continue;
        if ((object->Flags & FLAG_UNBOUNDED) != 0 || Inside_Beyond_BBox(object))
        {
            unbounded_objects.push_back(object);
            if ((object->Type & OBJ_LIGHT_SOURCE) != 0)
                ++unbounded_light_count;
        }
        else
        {
            bounded_objects.push_back(object);
            boxes.push_back(Widened_BBox(object->bbox));
        }
    }
}

std::uint32_t SceneObjects::size() const
{
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(bounded_objects.size(), std::numeric_limits<std::uint32_t>::max()));
}

float SceneObjects::GetMin(std::uint32_t axis, std::uint32_t index) const
{
    return boxes[index].corner[axis];
}

float SceneObjects::GetMax(std::uint32_t axis, std::uint32_t index) const
{
    // The sum as the stored box promises it (Store_BBox_Outward).
    const Bounding_Box_Struct& box = boxes[index];
    return box.corner[axis] + box.lengths[axis];
}

BSPProgress::BSPProgress(int sceneId, QELMSAddress frontendAddress, Task& t, std::int64_t reportInterval)
    : scene_id(sceneId), frontend_address(frontendAddress), timer(), last_report_time(0), task(t),
      report_interval(reportInterval)
{
}

void BSPProgress::operator()(std::uint32_t nodes) const
{
    // A stop or pause is honoured at every call; only the report waits for
    // its interval.
    const std::int64_t elapsed = timer.ElapsedRealTime();
    if (elapsed - last_report_time <= report_interval)
    {
        task.Cooperate();
        return;
    }

    // The report is advisory: a front end that cannot take it does not end
    // the build.
    try
    {
        QELMS_Object obj(kProgress_Bounding);
        obj.SetLong(kAttrRealTime, elapsed);
        obj.SetLong(kAttrNodeCount, nodes);
        RenderBackend::SendSceneOutput(scene_id, frontend_address, kIdentProgress, obj);
    }
    catch (const qel_base::Exception&)
    {
    }

    task.Cooperate();
    last_report_time = timer.ElapsedRealTime();
}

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

void BoundingTask::UseNoBounding(SceneData& scene)
{
    const SceneObjects objects(scene.objects);
    scene.boundingMethod = BOUNDING_NONE;
    SetCounts(scene, objects);
}

void BoundingTask::BuildBSPTree(SceneData& scene)
{
    const SceneObjects objects(scene.objects);
    const BSPProgress progress(scene.sceneId, scene.frontendAddress, *this);

    // Index i of the tree is position i of the list; the unbounded objects
    // follow, where the tracer tests them one by one.
    std::vector<ObjectBase*> ordered;
    ordered.reserve(objects.bounded_objects.size() + objects.unbounded_objects.size());
    ordered.insert(ordered.end(), objects.bounded_objects.begin(), objects.bounded_objects.end());
    ordered.insert(ordered.end(), objects.unbounded_objects.begin(), objects.unbounded_objects.end());
    scene.objects.swap(ordered);
    SetCounts(scene, objects);

    delete scene.tree;
    scene.tree = nullptr;
    scene.tree = new BSPTree(static_cast<std::uint32_t>(scene.bspMaxDepth), scene.bspObjectIsectCost,
                             scene.bspBaseAccessCost, scene.bspChildAccessCost, scene.bspMissChance);

    std::uint32_t nodes = 0, splitNodes = 0, objectNodes = 0, emptyNodes = 0, maxObjects = 0, maxDepth = 0,
                  aborts = 0;
    float averageObjects = 0.0f, averageDepth = 0.0f, averageAborts = 0.0f, averageAbortObjects = 0.0f;
    try
    {
        scene.tree->build(progress, objects, nodes, splitNodes, objectNodes, emptyNodes, maxObjects,
                          averageObjects, maxDepth, averageDepth, aborts, averageAborts, averageAbortObjects,
                          scene.inputFile);
    }
    catch (...)
    {
        // A tree left half built is never walked; it goes with the scene.
        scene.boundingMethod = BOUNDING_NONE;
        throw;
    }

    scene.nodes = CountOf(nodes);
    scene.splitNodes = CountOf(splitNodes);
    scene.objectNodes = CountOf(objectNodes);
    scene.emptyNodes = CountOf(emptyNodes);
    scene.maxObjects = CountOf(maxObjects);
    scene.averageObjects = averageObjects;
    scene.maxDepth = CountOf(maxDepth);
    scene.averageDepth = averageDepth;
    scene.aborts = CountOf(aborts);
    scene.averageAborts = averageAborts;
    scene.averageAbortObjects = averageAbortObjects;
}

void BoundingTask::BuildSlabs(SceneData& scene)
{
    Destroy_BBox_Tree(scene.boundingSlabs);
    scene.boundingSlabs = nullptr;

    std::uint32_t finite = 0, infinite = 0, lights = 0;
    // The render's threads, but no more than the machine runs at once.
    const unsigned int threads =
        std::min(std::max(scene.boundingThreads, 1u), std::max(std::thread::hardware_concurrency(), 1u));
    Build_Bounding_Slabs(&scene.boundingSlabs, scene.objects, finite, infinite, lights, threads);

    // Without a root (no object, or only light sources without a shape)
    // there is nothing to walk: every object is tested one by one.
    if (scene.boundingSlabs == nullptr)
    {
        UseNoBounding(scene);
        return;
    }
    scene.numberOfFiniteObjects = CountOf(finite);
    scene.numberOfInfiniteObjects = CountOf(infinite);

    if (scene.boundingSlabsGroups == nullptr)
        scene.boundingSlabsGroups = std::make_unique<PackedBBoxTree>();
    Pack_BBox_Tree(scene.boundingSlabs, *scene.boundingSlabsGroups);
}

void BoundingTask::Run()
{
    SceneData& scene = *sceneData;

    Cooperate();

    if (scene.objects.size() < boundingThreshold)
    {
        UseNoBounding(scene);
        return;
    }

    switch (scene.boundingMethod)
    {
    case BOUNDING_BSP_TREE:
        BuildBSPTree(scene);
        break;
    case BOUNDING_SLABS:
        BuildSlabs(scene);
        break;
    case BOUNDING_NONE:
        UseNoBounding(scene);
        break;
    default:
        break;
    }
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
