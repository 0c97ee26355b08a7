// The photon phase of a render: the shared queue of shooting units and the
// four render tasks that estimate, plan, shoot and sort the photons of a
// scene, or load its photon maps from a file. The tasks do the bookkeeping of
// the phase; tracing photons joins them with the photon code.
#ifndef QEL_BACKEND_LIGHTING_PHOTONTASKS_H
#define QEL_BACKEND_LIGHTING_PHOTONTASKS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/lighting/photons.h"
#include "backend/math/vector.h"
#include "backend/render/rendertask.h"
#include "backend/render/trace.h"
#include "backend/support/randomsequences.h"
#include "base/platform.h"

namespace qel_base
{
class IStream;
class OStream;
} // namespace qel_base

namespace qel
{

class LightSource;
class MessageFactory;
class ObjectBase;
class PhotonMap;
class PhotonTrace;
class Ray;

// The file type the photon map file is opened with, for reading and
// writing alike: user data, whose lookup adds no extension.
constexpr unsigned int kPhotonMapFileType = 18;

// The cooperate point of a photon task for the tracer: the task's stop and
// pause check.
class PhotonCooperateFunction : public Trace::CooperateFunctor
{
public:
    explicit PhotonCooperateFunction(Task& t) : task(t) {}
    void operator()() override { task.Cooperate(); }

private:
    Task& task;
};

// The frame from a light to a photon target: the centre and size of the
// target's bounding box, the unit vector and distance from the light to that
// centre, and two vectors perpendicular to it that the rings of photons turn
// about.
class ShootingDirection
{
public:
    ShootingDirection(LightSource* light, ObjectBase* target);

    // The frame from the light's centre; does nothing without a light or a
    // target.
    void compute();
    // Moves the ray's origin to grid point (i, j) of the area light and
    // recomputes the frame from there.
    void recomputeForAreaLight(Ray& ray, int i, int j);

    LightSource* light;
    ObjectBase* target;
    Vector3d up;
    Vector3d left;
    Vector3d centre;
    Vector3d to_centre;
    Vector3d half_size;
    double distance;
    // Radius of the sphere round the target's bounding box.
    double radius;

private:
    void computeFrom(const Vector3d& origin, bool useLightDirection);
};

// One light and the object its photons are aimed at, with the rings that
// cover the target: from min_theta in steps of delta_theta up to (not
// reaching) max_theta; angles for a light with a centre, lengths for a
// parallel light.
class LightTargetCombo
{
public:
    LightTargetCombo(LightSource* light, ObjectBase* target);

    // The target's Flags or'ed with the light's.
    unsigned int computeMergedFlags() const;
    // The frame and the rings for the photon spacing; a spacing that gives
    // no positive spread leaves the rings empty, so nothing is shot.
    void computeAnglesAndDeltas(double spacing);

    LightSource* light;
    ObjectBase* target;
    double min_theta;
    double max_theta;
    double delta_theta;
    double spread;
    ShootingDirection direction;
};

// A unit of shooting work: one light and one target. The unit, not the
// thread that shoots it, fixes its random streams (through its serial) and
// keeps the photons it stored, so the photon maps come out the same
// whatever thread shot which unit.
class PhotonShootingUnit : public LightTargetCombo
{
public:
    PhotonShootingUnit(LightSource* light, ObjectBase* target, std::uint32_t serial_)
        : LightTargetCombo(light, target), serial(serial_)
    {
    }

    // Position in the strategy's list, which is ordered by light and target.
    std::uint32_t serial;
    // The photons stored while shooting the unit, in the order stored.
    std::vector<Photon> surfacePhotons;
    std::vector<Photon> mediaPhotons;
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

    // Appends one unit with its rings for the spacing. Only the strategy
    // task fills the list, before the shooting starts.
    void createUnitsForCombo(ObjectBase* object, LightSource* light, double spacing);
    // Puts the hand-out on the first unit.
    void start();
    // The next unit, or null when every unit has been handed out; each unit
    // goes to exactly one caller.
    PhotonShootingUnit* getNextUnit();

    std::size_t size() const;
    // Unit i in creation order, for inspection once the list is complete.
    const PhotonShootingUnit& unit(std::size_t i) const { return *units[i]; }
    PhotonShootingUnit& unit(std::size_t i) { return *units[i]; }

    // Appends the photons of every unit to the two maps, unit after unit in
    // creation order, and frees them from the units. Called once every
    // shooting task is done.
    void movePhotonsTo(PhotonMap& surface, PhotonMap& media);

private:
    std::vector<std::unique_ptr<PhotonShootingUnit>> units;
    std::size_t cursor;
    mutable std::mutex mutex;
};

// Calls f(object, light) for every photon target of the objects that the
// light lights, depth first; compounds that are no target are entered, the
// children of a target are not. cooperate runs after each pair.
void ForEachPhotonTarget(const std::vector<ObjectBase*>& objects, LightSource* light,
                         const std::function<void(ObjectBase*, LightSource*)>& f,
                         const std::function<void()>& cooperate);

// The photon map file: the surface count and photons, then the media count
// and photons (20-byte records in host order). available is the number of
// bytes the stream holds from its position, or -1 when unknown; no count
// read from the stream allocates anything ahead of the photons it reads.
// Reading fills the two maps only when the whole file is sound and leaves
// them as they were otherwise. A file that ends right after its surface
// photons has no media photons.
bool ReadPhotonMaps(qel_base::IStream& in, std::int64_t available, PhotonMap& surface, PhotonMap& media);
// Photons of a map of no photons or without blocks are not written, only
// their count 0; false when a write failed.
bool WritePhotonMaps(qel_base::OStream& out, const PhotonMap& surface, const PhotonMap& media);

// Estimates the number of photons that the scene's lights would store on
// its targets and, when the scene asks for a photon count, adjusts this
// view's photon spacing to it. The scene's own spacing is never changed:
// every render starts again from it.
class PhotonEstimationTask : public RenderTask
{
public:
    explicit PhotonEstimationTask(ViewData* vd);
    ~PhotonEstimationTask() override;

    double GetEstimate() const { return photonCountEstimate; }

    // The number of photons that one light and target pair adds to the
    // estimate at the spacing: 0 unless the pair reflects or refracts
    // photons.
    static double EstimatePhotonsForObjectAndLight(ObjectBase* target, LightSource* light, double spacing);
    // The spacing that makes the estimate total at spacing come to count
    // photons; the spacing itself when no pair contributes (a total that is
    // not positive and finite) or no count is asked for.
    static double AdjustedSpacing(double spacing, double total, int count);

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    double photonCountEstimate;
    PhotonCooperateFunction cooperate;
};

// Fills the strategy with one unit per light and photon target of the scene.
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
    std::unique_ptr<MessageFactory> messageFactory;
    qel_base::vovTimer timer;
    PhotonShootingStrategy* strategy;
    PhotonCooperateFunction cooperate;

    void SendProgress();
};

// Shoots the photons of the units it takes from the strategy. A unit's
// photons are stored in the two photon maps of the task's thread data and
// move into the unit once it is shot.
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

    // The factor by which the light's cone or cylinder scales a photon
    // leaving along the ray; distance is the photon's distance from the
    // light's axis (see PhotonAxisDistance). Distance fading is applied when
    // a photon is stored, not here.
    static double computeAttenuation(const LightSource* light, const Ray& ray, double distance);
    // The distance from the light's axis that a cylinder light's photon
    // attenuates by: for a parallel light that of the ray's origin, for any
    // other light that of the point where the ray passes nearest the
    // target's centre, so that a photon is dimmed as the light dims a point
    // there. 0 for lights other than cylinders.
    static double PhotonAxisDistance(const LightSource* light, const Ray& ray,
                                     const ShootingDirection& frame);

protected:
    void Run() override;
    void Stopped() override;
    void Finish() override;

private:
    PhotonShootingStrategy* strategy;
    std::unique_ptr<MessageFactory> messageFactory;
    qel_base::vovTimer timer;
    PhotonCooperateFunction cooperate;
    // Made when the task first runs, on its own thread data.
    std::unique_ptr<PhotonTrace> tracer;
    // The jitter and ring offsets of the task's photons, restarted for each
    // unit from the unit's serial.
    RandomDoubleSequence randomNumbers;
    RandomDoubleSequence::Generator randomNumberGenerator;
    // Photons this task has handed to its units, for the progress count.
    std::size_t photonsKept;

    void SendProgress();
    // Restarts every random stream of the task and its tracer for the unit
    // and shoots it, then moves the photons it stored in the thread's maps
    // into the unit.
    void ShootUnit(PhotonShootingUnit& unit);
    // Shoots the rings of photons of one unit, ending early by autostop.
    void ShootPhotonsAtObject(const PhotonShootingUnit& unit);
};

// Merges the photons of the strategy's units, in unit order, and then the
// shooting tasks' maps into the scene's photon maps and deletes the
// strategy; given no maps and no strategy, loads the scene's maps from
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
    std::unique_ptr<MessageFactory> messageFactory;
    PhotonCooperateFunction cooperate;

    void sortPhotonMap();
    bool load();
    bool save();
};

} // namespace qel

#endif
