// Per-thread data of the back end's task threads: the scratch storage that
// shapes, patterns, lighting and the function machine must not share between
// threads, the thread's copies of the lights and photon maps, its render
// statistics and the times its task's Finish records.
#ifndef QEL_BACKEND_SCENE_THREADDATA_H
#define QEL_BACKEND_SCENE_THREADDATA_H

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backend/bounding/priorityqueue.h"
#include "backend/math/polynomialsolver.h"
#include "backend/math/vector.h"
#include "backend/pattern/pattern.h"
#include "backend/render/ray.h"
#include "backend/support/randomsequences.h"
#include "backend/support/statistics.h"
#include "backend/support/task.h"
#include "base/types.h"

namespace qel_base
{
struct QELRect;
} // namespace qel_base

namespace qel
{

class SceneData;
class ViewData;
class LightSource;
class PhotonMap;
struct WaveTable;
struct FPUContext;
struct Blob_Interval_Struct;
struct BSphere_Tree_Struct;
struct ISO_ThreadData;
struct BCyl_Intersection_Struct;
struct Sphere_Sweep_Intersection_Structure;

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

    typedef std::unordered_map<Crackle_Cell_Coord, Crackle_Cache_Entry, Crackle_Cell_Hasher> CrackleCacheMap;

    // Estimated bytes of one crackle cache entry, and the sizes at which
    // AfterTile starts trimming the cache and down to which it trims.
    static constexpr std::size_t kCrackleEntryBytes = 1968;
    static constexpr std::size_t kCrackleTrimTrigger = 15728640;
    static constexpr std::size_t kCrackleTrimTarget = 10485760;

    explicit SceneThreadData(const std::shared_ptr<SceneData>& sd);
    ~SceneThreadData() override;

    SceneThreadData(const SceneThreadData&) = delete;
    SceneThreadData& operator=(const SceneThreadData&) = delete;

    const std::shared_ptr<SceneData>& GetSceneData() const { return sceneData; }

    // Counts a finished block and trims the crackle cache when it has grown
    // past its limit, oldest generation first, never below the entries of
    // the block just finished.
    void AfterTile();

    // Intersection stacks lent to the shapes' queries of this thread; kept
    // until the thread data ends, so that a warm pool never allocates.
    IStackPool stackPool;

    double* Fractal_IStack[4];
    PriorityQueue Mesh_Queue;
    // The mesh inside test's own queue: it may run within a mesh's walk.
    PriorityQueue Mesh_Inside_Queue;
    // The blob's node stack (grown on demand), its per-element quartics (5
    // per element) and its interval records (2 per element); the two counts
    // are the last two buffers' capacities.
    BSphere_Tree_Struct** Blob_Queue;
    int Max_Blob_Queue_Size;
    double* Blob_Coefficients;
    Blob_Interval_Struct* Blob_Intervals;
    int Blob_Coefficient_Count;
    int Blob_Interval_Count;
    ISO_ThreadData* isosurfaceData;
    BCyl_Intersection_Struct* Lathe_Intervals;
    BCyl_Intersection_Struct* Lathe_Intervals_2;
    BCyl_Intersection_Struct* Sor_Intervals;
    // Each element and its buffer are owned.
    std::list<std::vector<double>*> scratchVectors;
    // The thread's function contexts, made by the scene's function VM and
    // owned by this thread data, which deletes them through the VM:
    // functionContext for the thread's own evaluations, and one slot per
    // function pattern, null until the pattern first runs on this thread.
    FPUContext* functionContext;
    std::vector<FPUContext*> functionPatternContext;
    // The sphere sweep's lists, owned: every candidate hit of one ray (room
    // for Sphere_Sweep_Hit_Capacity records), the pair of one joint sphere
    // and the records of one segment (kSphereSweepSegmentRecords).
    Sphere_Sweep_Intersection_Structure* Sphere_Sweep_Hits = nullptr;
    int Sphere_Sweep_Hit_Capacity = 0;
    Sphere_Sweep_Intersection_Structure* Sphere_Sweep_Sphere_Hits = nullptr;
    Sphere_Sweep_Intersection_Structure* Sphere_Sweep_Segment_Hits = nullptr;
    // Room in the hit list for a sweep of that many segments: built for the
    // scene's largest sweep, grown only for a sweep made after this thread
    // data (the parse thread's, when the parser raises the largest count).
    static int Sphere_Sweep_Hits_For(int segments);
    void Reserve_Sphere_Sweep_Hits(int segments);
    int facetsLastSeed;
    Vector3d facetsCube[81];
    SeedableDoubleGeneratorPtr randomNumberGenerator;
    // Owned copies of the scene's lights outside light groups.
    std::vector<LightSource*> lightSources;

    // Set by photon shooting; not initialised here.
    LightSource* photonSourceLight;
    ObjectBase* photonTargetObject;
    bool litObjectIgnoresPhotons;
    float GFilCol[3];
    int hitObject;
    double photonSpread;
    double photonDepth;
    int passThruThis;
    int passThruPrev;
    bool photonPass;

    // Owned.
    PhotonMap* surfacePhotonMap;
    PhotonMap* mediaPhotonMap;
    CrackleCacheMap mCrackleCache;

    // The scene's wave table (null when no pattern needs one), shared with
    // every other thread and only read.
    std::shared_ptr<const WaveTable> waves;

    int timeType;
    std::int64_t cpuTime;
    std::int64_t realTime;
    std::uint32_t qualityFlags;

    RenderStatistics& Stats() { return renderStats; }
    const RenderStatistics& Stats() const { return renderStats; }

    std::uint64_t TileCount() const { return tileCount; }

    // The polynomial solver's counters of this thread.
    PolynomialStatistics PolynomialCounters()
    {
        PolynomialStatistics counters;
        counters.polynomialsTested = &renderStats[Polynomials_Tested];
        counters.rootsEliminated = &renderStats[Roots_Eliminated];
        return counters;
    }

protected:
    std::shared_ptr<SceneData> sceneData;

private:
    RenderStatistics renderStats;
    std::uint64_t tileCount;

    void ReleaseAll() noexcept;
};

class ViewThreadData : public SceneThreadData
{
public:
    // The view data must outlive the thread data.
    explicit ViewThreadData(ViewData* vd);
    ~ViewThreadData() override = default;

    ViewData* GetViewData() const { return viewData; }

    unsigned int GetWidth() const;
    unsigned int GetHeight() const;
    const qel_base::QELRect& GetRenderArea() const;

private:
    ViewData* viewData;
};

inline IntersectionStack::IntersectionStack(SceneThreadData* thread) : ref(thread->stackPool) {}

} // namespace qel

#endif
