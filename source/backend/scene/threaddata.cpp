/*
 * Sets up, trims and tears down the scratch storage of one task thread. The constructor sizes the
 * buffers from the maxima the scene holds, copies the scene's lights and makes empty photon maps.
 * Teardown sits in one routine, shared by the destructor and a constructor that fails half way.
 * Between blocks, AfterTile advances a counter whose values serve as ages for the crackle cache,
 * and drops old generations when the cache is large. The view variant takes its scene from the
 * view and asks the view for sizes when called.
 */
#include "backend/scene/threaddata.h"

#include <algorithm>
#include <limits>

#include "backend/lighting/lightsource.h"
#include "backend/lighting/photons.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/objects.h"
#include "backend/scene/viewdata.h"
#include "backend/shape/complexscratch.h"
#include "backend/shape/fractal.h"
#include "backend/shape/isosurface.h"
#include "backend/vm/fnpcode.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Runs while the base class is being initialised, so a null view raises here before anything is
// read through it.
const std::shared_ptr<SceneData>& SceneOfView(ViewData* vd)
{
    if (vd == nullptr)
        throw qel_base::Exception("ViewThreadData", __FILE__, __LINE__, qel_base::NullPointer);
    return vd->GetSceneData();
}

// Checked within the initialiser list, so the constructor body and ReleaseAll's caller there can
// rely on a scene being present.
const std::shared_ptr<SceneData>& CheckedScene(const std::shared_ptr<SceneData>& sd)
{
    if (!sd)
        throw qel_base::Exception("SceneThreadData", __FILE__, __LINE__, qel_base::NullPointer);
    return sd;
}

// A scene maximum as an element count: negative values (never set by a sound
// parse) count as none.
std::size_t Count(int n)
{
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Tracked storage for count records; at least one record, so that the
// pointer is always valid.
template <class T> T* TrackedArray(std::size_t count, const char* what)
{
    if (count == 0)
        count = 1;
    // Without this test the product below could wrap round and give a buffer far smaller than
    // asked for. The storage is raw: no constructor of T runs on it.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        throw qel_base::Exception("SceneThreadData", __FILE__, __LINE__, qel_base::OutOfMemory);
    return static_cast<T*>(QEL_MALLOC(count * sizeof(T), what));
}

// Counts of the scene's maxima above this are refused rather than allocated:
// no parse gathers more, and a bigger value is a corrupt scene.
constexpr int kLargestScratchCount = 1 << 24;

// The bound also keeps the later int products in range: five times 16777216 is 83886080. Negative
// values pass through here and become zero in Count.
int CheckedMaximum(int n)
{
    if (n > kLargestScratchCount)
        throw qel_base::Exception("SceneThreadData", __FILE__, __LINE__, qel_base::OutOfMemory);
    return n;
}

} // namespace

// The pointers are null before the body allocates anything, because ReleaseAll may run after a
// failure at any step and tells by null what was never made.
SceneThreadData::SceneThreadData(const std::shared_ptr<SceneData>& sd)
    : Fractal_IStack{nullptr, nullptr, nullptr, nullptr}, Blob_Queue(nullptr), Max_Blob_Queue_Size(1),
      Blob_Coefficients(nullptr), Blob_Intervals(nullptr), Blob_Coefficient_Count(0), Blob_Interval_Count(0),
      isosurfaceData(nullptr), Lathe_Intervals(nullptr), Lathe_Intervals_2(nullptr), Sor_Intervals(nullptr),
      functionContext(nullptr), facetsLastSeed(std::numeric_limits<int>::min()),
      randomNumberGenerator(GetRandomDoubleGenerator(0.0, 1.0)), photonSourceLight(nullptr),
      photonTargetObject(nullptr), litObjectIgnoresPhotons(false), GFilCol{0.0f, 0.0f, 0.0f}, hitObject(0),
      photonSpread(0.0), photonDepth(0.0), passThruThis(0), passThruPrev(0), photonPass(false),
      surfacePhotonMap(nullptr), mediaPhotonMap(nullptr), timeType(kNoTime), cpuTime(0), realTime(0),
      qualityFlags(1020), sceneData(CheckedScene(sd)), tileCount(0)
{
    try
    {
        const SceneData& scene = *sceneData;
        const int blobs = CheckedMaximum(scene.Max_Blob_Components);
        const int lathes = CheckedMaximum(scene.Max_Bounding_Cylinders);
        const int fractal = CheckedMaximum(scene.Fractal_Iteration_Stack_Length);

        Fractal::Allocate_Iteration_Stack(Fractal_IStack, fractal);

        Blob_Queue = TrackedArray<BSphere_Tree_Struct*>(1, "Blob Queue");
        // Three components give 15 coefficients and 6 intervals. With none, both counts are 0
        // although TrackedArray still hands out one record each.
        Blob_Coefficient_Count = 5 * static_cast<int>(Count(blobs));
        Blob_Coefficients = TrackedArray<double>(Count(Blob_Coefficient_Count), "Blob Coefficients");
        Blob_Interval_Count = 2 * static_cast<int>(Count(blobs));
        Blob_Intervals = TrackedArray<Blob_Interval_Struct>(Count(Blob_Interval_Count), "Blob Intervals");

        isosurfaceData = TrackedArray<ISO_ThreadData>(1, "Isosurface Data");
        // The record comes from raw storage, so its fields are set by hand; it starts with no
        // cached object and an invalid cache.
        isosurfaceData->cached_object = nullptr;
        isosurfaceData->context = nullptr;
        isosurfaceData->segment_origin = Vector3d(0.0, 0.0, 0.0);
        isosurfaceData->segment_direction = Vector3d(0.0, 0.0, 0.0);
        isosurfaceData->direction_length = 0.0;
        isosurfaceData->root_depth = 0.0;
        isosurfaceData->least_value = 0.0;
        isosurfaceData->cache_valid = false;
        isosurfaceData->sign = 1;

        if (scene.functionVM != nullptr)
            functionContext = scene.functionVM->NewContext(this);
        functionPatternContext.resize(Count(CheckedMaximum(scene.functionPatternCount)), nullptr);

        // For 10 bounding cylinders the three lists hold 40, 20 and 20 records.
        Lathe_Intervals =
            TrackedArray<BCyl_Intersection_Struct>(4 * Count(lathes), "lathe intersection list");
        Lathe_Intervals_2 =
            TrackedArray<BCyl_Intersection_Struct>(2 * Count(lathes), "lathe intersection list");
        Sor_Intervals = TrackedArray<BCyl_Intersection_Struct>(2 * Count(lathes), "lathe intersection list");

        Sphere_Sweep_Sphere_Hits = new Sphere_Sweep_Intersection_Structure[2];
        Sphere_Sweep_Segment_Hits = new Sphere_Sweep_Intersection_Structure[kSphereSweepSegmentRecords];
        Reserve_Sphere_Sweep_Hits(CheckedMaximum(scene.Max_Sphere_Sweep_Segments));

        // With room reserved for every light, push_back below never reallocates, so it cannot
        // throw and lose a copy just made.
        lightSources.reserve(scene.lightSources.size());
        for (LightSource* light : scene.lightSources)
        {
            ObjectBase* copy = Copy_Object(light);
            LightSource* lightCopy = dynamic_cast<LightSource*>(copy);
            if (lightCopy == nullptr)
            {
                // A copy that is not a LightSource belongs to nobody yet, so it is destroyed here;
                // the thread's list is then shorter than the scene's.
                Destroy_Object(copy);
                continue;
            }
            lightSources.push_back(lightCopy);
        }

        surfacePhotonMap = new PhotonMap();
        mediaPhotonMap = new PhotonMap();

        // Lets buckets average up to 50 entries before a rehash, trading longer chains for a
        // smaller table.
        mCrackleCache.max_load_factor(50.0f);

        waves = scene.waveTable;
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the raw pointers
        // are released here.
        ReleaseAll();
        throw;
    }
}

SceneThreadData::~SceneThreadData()
{
    ReleaseAll();
}

// Works on a fully or partly built object. Pointers are nulled and lists emptied as they are
// released, so a second call finds nothing left to free.
void SceneThreadData::ReleaseAll() noexcept
{
    // The scene data outlives this thread data (it is held through
    // sceneData) and deletes its VM last, so the VM is still there. A context
    // that the VM no longer holds (after a Reset) was freed by the VM, and
    // DeleteContext leaves it alone.
    FunctionVM* vm = sceneData ? sceneData->functionVM : nullptr;
    if (vm != nullptr)
    {
        for (FPUContext* context : functionPatternContext)
        {
            if (context != nullptr)
                vm->DeleteContext(context);
        }
        if (functionContext != nullptr)
            vm->DeleteContext(functionContext);
    }
    std::fill(functionPatternContext.begin(), functionPatternContext.end(), nullptr);
    functionContext = nullptr;

    BCyl_Intersection_Struct** lists[] = {&Lathe_Intervals, &Lathe_Intervals_2, &Sor_Intervals};
    for (BCyl_Intersection_Struct** list : lists)
    {
        if (*list != nullptr)
            QEL_FREE(*list);
        *list = nullptr;
    }
    // These arrays come from new[] and need delete[], which accepts null; the buffers from
    // TrackedArray go back through QEL_FREE.
    delete[] Sphere_Sweep_Hits;
    Sphere_Sweep_Hits = nullptr;
    Sphere_Sweep_Hit_Capacity = 0;
    delete[] Sphere_Sweep_Sphere_Hits;
    Sphere_Sweep_Sphere_Hits = nullptr;
    delete[] Sphere_Sweep_Segment_Hits;
    Sphere_Sweep_Segment_Hits = nullptr;
    if (Blob_Coefficients != nullptr)
        QEL_FREE(Blob_Coefficients);
    Blob_Coefficients = nullptr;
    if (Blob_Queue != nullptr)
        QEL_FREE(Blob_Queue);
    Blob_Queue = nullptr;
    if (Blob_Intervals != nullptr)
        QEL_FREE(Blob_Intervals);
    Blob_Intervals = nullptr;
    if (isosurfaceData != nullptr)
        QEL_FREE(isosurfaceData);
    isosurfaceData = nullptr;

    Fractal::Free_Iteration_Stack(Fractal_IStack);

    delete surfacePhotonMap;
    surfacePhotonMap = nullptr;
    delete mediaPhotonMap;
    mediaPhotonMap = nullptr;

    for (LightSource* light : lightSources)
        Destroy_Object(light);
    lightSources.clear();

    mCrackleCache.clear();

    for (std::vector<double>* v : scratchVectors)
        delete v;
    scratchVectors.clear();
}

// A sweep of n segments has n + 1 joint spheres. For 3 segments that gives 2 * (3 + 4) + 64 = 78
// records; zero or a negative count gives 66. The largest accepted count gives 67108930, which
// still fits an int.
int SceneThreadData::Sphere_Sweep_Hits_For(int segments)
{
    // Two records for each joint sphere and each segment, and some room.
    const std::size_t n = Count(CheckedMaximum(segments));
    return static_cast<int>(2 * (n + n + 1) + 64);
}

// Never shrinks the list. Growing discards the recorded hits and moves the buffer, so no pointer
// into the old list may be kept across a call.
void SceneThreadData::Reserve_Sphere_Sweep_Hits(int segments)
{
    const int needed = Sphere_Sweep_Hits_For(segments);
    if (Sphere_Sweep_Hits != nullptr && needed <= Sphere_Sweep_Hit_Capacity)
        return;
    // Allocated before the old list is deleted: if this throws, the old list and its capacity
    // still match.
    auto* grown = new Sphere_Sweep_Intersection_Structure[static_cast<std::size_t>(needed)];
    delete[] Sphere_Sweep_Hits;
    Sphere_Sweep_Hits = grown;
    Sphere_Sweep_Hit_Capacity = needed;
}

void SceneThreadData::AfterTile()
{
    // Counted first, so that tileCount - 1 below is the value the counter had during the block
    // just finished.
    ++tileCount;

    // At 1968 bytes an entry, trimming starts at 7993 entries and goes on until at most 5328 are
    // left. The gap between the limits keeps a cache trimmed to the target from being trimmed
    // again after little growth.
    if (mCrackleCache.size() * kCrackleEntryBytes < kCrackleTrimTrigger)
        return;

    do
    {
        // The start value is the largest stamp, not a 32-bit one: with more
        // than 2^31 tiles every stamp would exceed it, nothing would be
        // erased and the loop would never end.
        std::size_t oldest = std::numeric_limits<std::size_t>::max();
        for (const auto& entry : mCrackleCache)
            if (entry.second.lastUsed < oldest)
                oldest = entry.second.lastUsed;

        // Once the oldest stamp is that of the finished block, the loop stops even above the
        // target. With tileCount at 8 and stamps 3, 5 and 7, generation 3 goes first, then 5 if
        // still needed, and 7 stays.
        if (mCrackleCache.empty() || oldest == tileCount - 1)
            break;

        // Removes one whole generation per pass. Erasing invalidates the erased iterator, so the
        // walk goes on from the one erase returns.
        for (auto it = mCrackleCache.begin(); it != mCrackleCache.end();)
        {
            if (it->second.lastUsed == oldest)
                it = mCrackleCache.erase(it);
            else
                ++it;
        }
    } while (mCrackleCache.size() * kCrackleEntryBytes > kCrackleTrimTarget);
}

// The base class is built completely from the view's scene before viewData is set; the view is
// only pointed to, not owned.
ViewThreadData::ViewThreadData(ViewData* vd) : SceneThreadData(SceneOfView(vd)), viewData(vd) {}

// No size is stored here, so a render area set on the view later shows up in the next call.
unsigned int ViewThreadData::GetWidth() const
{
    return viewData->GetWidth();
}

unsigned int ViewThreadData::GetHeight() const
{
    return viewData->GetHeight();
}

const qel_base::QELRect& ViewThreadData::GetRenderArea() const
{
    return viewData->GetRenderArea();
}

} // namespace qel
