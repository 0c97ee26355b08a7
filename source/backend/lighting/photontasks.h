// The photon phase of a render: the shared queue of shooting units and the
// four render tasks that estimate, plan, shoot and sort the photons of a
// scene, or load its photon maps from a file. The tasks do the bookkeeping of
// the phase; tracing photons joins them with the photon code.
#ifndef QEL_BACKEND_LIGHTING_PHOTONTASKS_H
#define QEL_BACKEND_LIGHTING_PHOTONTASKS_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/render/rendertask.h"

namespace qel
{

class LightSource;
class ObjectBase;
class PhotonMap;

// One light and the object its photons are aimed at.
struct PhotonShootingUnit
{
    LightSource* light = nullptr;
    ObjectBase* target = nullptr;
};

// The units of a render, filled by the strategy task before any shooting
// task runs and then handed out to the shooting tasks one at a time.
class PhotonShootingStrategy
{
public:
    PhotonShootingStrategy();
    // Deletes every unit.
    virtual ~PhotonShootingStrategy();

    PhotonShootingStrategy(const PhotonShootingStrategy&) = delete;
    PhotonShootingStrategy& operator=(const PhotonShootingStrategy&) = delete;

    // Appends one unit. Only the strategy task fills the list, before the
    // shooting starts.
    void createUnitsForCombo(ObjectBase* object, LightSource* light);
    // Puts the hand-out on the first unit.
    void start();
    // The next unit, or null when every unit has been handed out; each unit
    // goes to exactly one caller.
    PhotonShootingUnit* getNextUnit();

    std::size_t size() const;

private:
    std::vector<std::unique_ptr<PhotonShootingUnit>> units;
    std::size_t cursor;
    mutable std::mutex mutex;
};

// Estimates the number of photons that the scene's photon lights would
// store.
class PhotonEstimationTask : public RenderTask
{
public:
    explicit PhotonEstimationTask(ViewData* vd);
    ~PhotonEstimationTask() override;

    double GetEstimate() const { return photonCountEstimate; }

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    double photonCountEstimate;
};

// Fills the strategy with one unit per photon light of the scene.
class PhotonStrategyTask : public RenderTask
{
public:
    // The strategy is not owned.
    PhotonStrategyTask(ViewData* vd, PhotonShootingStrategy* strategy);
    ~PhotonStrategyTask() override;

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    PhotonShootingStrategy* strategy;
};

// Shoots the photons of the units it takes from the strategy into the two
// photon maps of its own thread data.
class PhotonShootingTask : public RenderTask
{
public:
    // The strategy is not owned.
    PhotonShootingTask(ViewData* vd, PhotonShootingStrategy* strategy);
    ~PhotonShootingTask() override;

    // The maps of the task's thread data (owned by it); null once the data
    // are gone.
    PhotonMap* getSurfacePhotonMap();
    PhotonMap* getMediaPhotonMap();

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    PhotonShootingStrategy* strategy;
};

// Merges the shooting tasks' maps into the scene's photon maps and deletes
// the strategy; given no maps and no strategy, loads the scene's maps from
// the photon file named in the scene's photon settings instead.
class PhotonSortingTask : public RenderTask
{
public:
    // Takes the strategy over (null for a load); the maps are not owned and
    // must outlive the task's run.
    PhotonSortingTask(ViewData* vd, const std::vector<PhotonMap*>& surfaceMaps,
                      const std::vector<PhotonMap*>& mediaMaps, PhotonShootingStrategy* strategy);
    // Deletes a strategy that the run did not get to.
    ~PhotonSortingTask() override;

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    std::vector<PhotonMap*> surfaceMaps;
    std::vector<PhotonMap*> mediaMaps;
    std::unique_ptr<PhotonShootingStrategy> strategy;

    void sortPhotonMap();
    void load();
};

} // namespace qel

#endif
