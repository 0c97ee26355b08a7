#include "backend/lighting/photontasks.h"

#include <cstdio>
#include <string>

#include "backend/control/messagefactory.h"
#include "backend/lighting/lightsource.h"
#include "backend/lighting/photons.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "base/errors.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"

namespace qel
{

namespace
{

// Whether a light sends photons into the scene. Light sources carry no
// photon settings yet, so none does.
bool CastsPhotons(const LightSource*)
{
    return false;
}

// Records the kind of work and the task's times in its thread data.
void RecordTimes(Task& task, SceneThreadData::TimeType type)
{
    auto* td = dynamic_cast<SceneThreadData*>(task.GetDataPtr());
    if (td == nullptr)
        return;
    td->timeType = type;
    td->cpuTime = task.ConsumedCPUTime();
    td->realTime = task.ConsumedRealTime();
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

// ---------------------------------------------------------------------------
// Strategy

PhotonShootingStrategy::PhotonShootingStrategy() : cursor(0) {}

PhotonShootingStrategy::~PhotonShootingStrategy() {}

void PhotonShootingStrategy::createUnitsForCombo(ObjectBase* object, LightSource* light)
{
    auto unit = std::make_unique<PhotonShootingUnit>();
    unit->light = light;
    unit->target = object;
    std::lock_guard<std::mutex> lock(mutex);
    units.push_back(std::move(unit));
}

void PhotonShootingStrategy::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    cursor = 0;
}

PhotonShootingUnit* PhotonShootingStrategy::getNextUnit()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (cursor >= units.size())
        return nullptr;
    return units[cursor++].get();
}

std::size_t PhotonShootingStrategy::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return units.size();
}

// ---------------------------------------------------------------------------
// Estimation

PhotonEstimationTask::PhotonEstimationTask(ViewData* vd) : RenderTask(vd), photonCountEstimate(0.0) {}

PhotonEstimationTask::~PhotonEstimationTask()
{
    Stop();
}

void PhotonEstimationTask::Run()
{
    if (!viewData->GetSceneSettings().photonsEnabled)
        return;
    Cooperate();
    // Only photon lights add to the estimate, and no light casts photons yet.
    photonCountEstimate = 0.0;
    Cooperate();
}

void PhotonEstimationTask::Stopped() {}

void PhotonEstimationTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

// ---------------------------------------------------------------------------
// Strategy task

PhotonStrategyTask::PhotonStrategyTask(ViewData* vd, PhotonShootingStrategy* s) : RenderTask(vd), strategy(s)
{
    if (strategy == nullptr)
        throw qel_base::Exception("PhotonStrategyTask", __FILE__, __LINE__, qel_base::NullPointer);
}

PhotonStrategyTask::~PhotonStrategyTask()
{
    Stop();
}

void PhotonStrategyTask::Run()
{
    const SceneData& scene = *GetSceneData();
    if (!viewData->GetSceneSettings().photonsEnabled)
        return;
    Cooperate();
    for (LightSource* light : scene.lightSources)
    {
        if (CastsPhotons(light))
            strategy->createUnitsForCombo(nullptr, light);
        Cooperate();
    }
    strategy->start();
}

void PhotonStrategyTask::Stopped() {}

void PhotonStrategyTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

// ---------------------------------------------------------------------------
// Shooting

PhotonShootingTask::PhotonShootingTask(ViewData* vd, PhotonShootingStrategy* s) : RenderTask(vd), strategy(s)
{
    if (strategy == nullptr)
        throw qel_base::Exception("PhotonShootingTask", __FILE__, __LINE__, qel_base::NullPointer);
}

PhotonShootingTask::~PhotonShootingTask()
{
    Stop();
}

PhotonMap* PhotonShootingTask::getSurfacePhotonMap()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    return td != nullptr ? td->surfacePhotonMap : nullptr;
}

PhotonMap* PhotonShootingTask::getMediaPhotonMap()
{
    auto* td = dynamic_cast<SceneThreadData*>(GetDataPtr());
    return td != nullptr ? td->mediaPhotonMap : nullptr;
}

void PhotonShootingTask::Run()
{
    if (!viewData->GetSceneSettings().photonsEnabled)
        return;
    Cooperate();
    // Tracing the photons of a unit joins this task with the photon code;
    // until then every unit is taken and stores nothing.
    while (strategy->getNextUnit() != nullptr)
        Cooperate();
    Cooperate();
}

void PhotonShootingTask::Stopped() {}

void PhotonShootingTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

// ---------------------------------------------------------------------------
// Sorting

PhotonSortingTask::PhotonSortingTask(ViewData* vd, const std::vector<PhotonMap*>& surface,
                                     const std::vector<PhotonMap*>& media, PhotonShootingStrategy* s)
    : RenderTask(vd), surfaceMaps(surface), mediaMaps(media), strategy(s)
{
}

PhotonSortingTask::~PhotonSortingTask()
{
    // The run must be over before the strategy goes.
    Stop();
}

void PhotonSortingTask::Run()
{
    if (!viewData->GetSceneSettings().photonsEnabled)
        return;
    Cooperate();
    if (strategy || !surfaceMaps.empty() || !mediaMaps.empty())
    {
        strategy.reset();
        sortPhotonMap();
    }
    else
        load();
    Cooperate();
}

void PhotonSortingTask::sortPhotonMap()
{
    SceneData& scene = *GetSceneData();
    for (PhotonMap* map : surfaceMaps)
        if (map != nullptr)
            scene.surfacePhotonMap.mergeMap(*map);
    for (PhotonMap* map : mediaMaps)
        if (map != nullptr)
            scene.mediaPhotonMap.mergeMap(*map);
    if (scene.surfacePhotonMap.numPhotons > 0)
    {
        scene.surfacePhotonMap.buildTree();
        scene.surfacePhotonMap.setGatherOptions(scene.photonSettings, 0);
    }
    if (scene.mediaPhotonMap.numPhotons > 0)
    {
        scene.mediaPhotonMap.buildTree();
        scene.mediaPhotonMap.setGatherOptions(scene.photonSettings, 1);
    }
}

void PhotonSortingTask::load()
{
    const SceneData& scene = *GetSceneData();
    const std::string& name = scene.photonSettings.fileName;
    // The name comes from the scene: one that is not valid UTF-8 is refused,
    // never opened under a mangled name.
    qel_base::UCS2String wide;
    const bool valid = qel_base::UTF8toUCS2(name, wide);
    std::unique_ptr<std::FILE, FileCloser> file(valid ? vov::vovFOpen(wide, "rb") : nullptr);
    if (!file)
    {
        MessageFactory messageFactory(10, 370, "Photon", scene.backendAddress, scene.frontendAddress,
                                      scene.sceneId, viewData->GetViewId());
        const std::string shown = qel_base::UTF8ForMessage(name);
        const qel_base::Exception failure("PhotonSortingTask", __FILE__, __LINE__, qel_base::CannotOpenFile,
                                          "Failed to load photon map from disk");
        if (!valid)
            messageFactory.Error(failure, "Could not load photon map (%s): the file name is not valid UTF-8",
                                 shown.c_str());
        messageFactory.Error(failure, "Could not load photon map (%s)", shown.c_str());
    }
    // Reading the photons joins this task with the photon file code.
}

void PhotonSortingTask::Stopped() {}

void PhotonSortingTask::Finish()
{
    RecordTimes(*this, SceneThreadData::kPhotonTime);
}

} // namespace qel
