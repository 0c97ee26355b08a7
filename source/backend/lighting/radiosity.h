// The scene's radiosity settings and a view's radiosity sample cache: the
// samples that the radiosity functions compute, filed in a sparse octree of
// power-of-two cells, the reuse query over them and the cache file.
#ifndef QEL_BACKEND_LIGHTING_RADIOSITY_H
#define QEL_BACKEND_LIGHTING_RADIOSITY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"

namespace qel_base
{
class IStream;
class OStream;
class Path;
} // namespace qel_base

namespace qel
{

class RenderStatistics;

// Per-bounce values derived from the scene's settings; bounce i starts at 0.
struct RadiosityRecursionSettings
{
    int sampleCount;
    int reuseCount;
    double errorBoundFactor;
    double minReuseFactor;
    double maxReuseFactor;
    double octreeSizeDivisor;
    int traceLevel;
    double rayWeight;
    double errorBound;
    double octreeSizeFactor;
};

struct SceneRadiositySettings
{
    double brightness = 1.0;
    std::int64_t count = 35;
    std::int64_t directionPoolSize = 1600;
    double errorBound = 1.8;
    double grayThreshold = 0.0;
    double lowErrorFactor = 0.5;
    double minimumReuse = 0.015;
    bool minimumReuseSet = false;
    double maximumReuse = 0.2;
    bool maximumReuseSet = false;
    std::int64_t nearestCount = 5;
    std::int64_t nearestCountAPT = 0;
    int recursionLimit = 2;
    double maxSample = -1.0;
    double adcBailout = 0.01;
    bool normal = false;
    bool media = false;
    double pretraceStart = 0.08;
    double pretraceEnd = 0.04;
    bool alwaysSample = false;
    bool vainPretrace = false;
    float defaultImportance = 1.0f;
    bool subsurface = false;

    // One record per bounce, recursionLimit of them (none when it is not
    // positive). The argument is not read.
    std::vector<RadiosityRecursionSettings> GetRecursionSettings(bool) const;
};

// Largest bounce depth a sample can carry.
constexpr int OT_DEPTH_MAX = 255;
// Pretrace steps are numbered OT_PASS_FIRST to OT_PASS_MAX; the final trace
// is OT_PASS_FINAL and samples read from a cache file carry OT_PASS_LOADED.
constexpr int OT_PASS_FIRST = 1;
constexpr int OT_PASS_MAX = 253;
constexpr int OT_PASS_FINAL = 255;
constexpr int OT_PASS_LOADED = 127;
// Added to every coordinate before cells are computed, so that cell
// coordinates are non-negative for points above -OT_OFFSET.
constexpr double OT_OFFSET = 10000000.0;
// Samples and boxes are filed only while every coordinate lies strictly
// within this distance of the origin; it keeps every cell edge and centre
// finite.
constexpr double OT_COORDINATE_LIMIT = 1e30;
// Largest allowed quotient of (largest coordinate + offset) by a cell edge:
// it keeps cell coordinates within 32 bits.
constexpr double OT_CELL_INDEX_LIMIT = 1e9;
// Samples per block pool node.
constexpr std::uint32_t OT_POOL_NODE_BLOCKS = 32;

// One octree cell: its edge is A = 2^(sizeExponent - 127), and on each axis
// it covers [c A - OT_OFFSET, (c + 1) A - OT_OFFSET). A point is within the
// cell's reach when it lies less than A from the cell's centre on every axis.
struct ot_id_struct
{
    std::int32_t cellX;
    std::int32_t cellY;
    std::int32_t cellZ;
    std::int32_t sizeExponent;

    bool operator==(const ot_id_struct& o) const = default;
};

// One radiosity sample. It is filled completely before it is linked into a
// node, and never changed afterwards.
struct ot_block_struct
{
    ot_block_struct* next;
    Vector3d point;
    Vector3d normal;
    Vector3d toNearestSurface;
    RGBColour illuminance;
    float harmonicMeanDistance;
    float nearestDistance;
    float quality;
    // The whole block id of the radiosity function that made the sample.
    std::int32_t tileId;
    std::uint8_t pretraceStep;
    std::uint8_t bounceDepth;
};

// One octree node. Readers take no lock: the sample list head and the child
// slots are published with release stores and read with acquire loads, and
// the id is set before the node is published.
struct ot_node_struct
{
    ot_id_struct id;
    std::atomic<ot_block_struct*> blocks;
    std::atomic<ot_node_struct*> children[8];
};

// The octree's root, replaced (never removed) while the tree grows upwards.
typedef std::atomic<ot_node_struct*> ot_root_ptr;

// The cell in which a sphere or a box is filed: the smallest cell on the
// grid of the box's size whose reach holds the whole box. Every input value
// must lie within OT_COORDINATE_LIMIT, and the centre above -OT_OFFSET.
void ot_index_sphere(const Vector3d& centre, double radius, ot_id_struct* out);
void ot_index_box(const Vector3d& lo, const Vector3d& hi, ot_id_struct* out);
// The parent cell; parent and child may be the same record.
void ot_parent(ot_id_struct* parent, const ot_id_struct* child);
// Child number of a cell within its parent.
int ot_child_number(const ot_id_struct& id);
// True when the point lies within the cell's reach.
bool ot_point_in_reach(const ot_id_struct& id, const Vector3d& point);
// Puts a new root one level above the current one; the caller holds the
// tree lock.
void ot_newroot(ot_root_ptr* root);
// Visits the node's children whose reach holds the point (in child order,
// the node itself untested), then calls back for each sample of the node of
// the given bounce depth, newest first. False when a callback stopped it.
bool ot_dist_traverse(ot_node_struct* node, const Vector3d& point, int bounceDepth,
                      bool (*callback)(ot_block_struct*, void*), void* data);
// Writes one cache-file line to an qel_base::OStream; always true.
bool ot_write_block(ot_block_struct* block, void* stream);
// Frees every node (not the samples) and clears the root.
void ot_free_tree(ot_root_ptr* root);
void ot_free_subtree(ot_node_struct* node);

class RadiosityCache
{
public:
    // The samples of one thread's image block: taken 32 at a time from pool
    // nodes that live until the cache goes.
    class BlockPool
    {
    public:
        BlockPool() = default;
        ~BlockPool();
        BlockPool(const BlockPool&) = delete;
        BlockPool& operator=(const BlockPool&) = delete;

        ot_block_struct* NewBlock();
        // Writes the samples not yet written (when there is a stream) and
        // marks them as written.
        void Save(qel_base::OStream* stream);
        bool IsFullySaved() const;

    private:
        struct PoolNode
        {
            PoolNode* next;
            ot_block_struct blocks[OT_POOL_NODE_BLOCKS];
        };

        PoolNode* head = nullptr;
        PoolNode* savedHead = nullptr;
        std::uint32_t nextFreeBlock = 0;
        std::uint32_t nextUnsavedBlock = 0;
    };

    // The state of one reuse query while the octree is traversed.
    struct NearBlockQuery
    {
        float colourSum[3];
        double weightSum;
        Vector3d point;
        Vector3d normal;
        double errorBound;
        int pass;
        int tileId;
        // Samples examined, then those that passed tests 0 to 5.
        std::uint64_t examined;
        std::uint64_t passed[6];
    };

    explicit RadiosityCache(const SceneRadiositySettings& settings);
    // Closes the cache file and frees the octree and every pool.
    ~RadiosityCache();

    RadiosityCache(const RadiosityCache&) = delete;
    RadiosityCache& operator=(const RadiosityCache&) = delete;

    int GetRecursionLimit() const { return recursionLimit; }
    double GetErrorBound() const { return errorBound; }

    // Reads a cache file into the cache: true when the file could be opened,
    // whatever its lines held, so that the view then appends to it. A file
    // that does not open gives false, never an exception; a read that the
    // file-access policy refuses raises its error.
    bool Load(const qel_base::Path& file);
    // Reads cache-file lines from a stream up to its end; lines that are
    // not complete, valid sample lines are skipped. The number of samples
    // added.
    std::size_t Load(qel_base::IStream& stream);
    // Opens the cache file for writing, or for appending to it, and keeps it
    // open until the cache goes. A file that does not open leaves saving
    // off; a write that the file-access policy refuses raises its error.
    void InitAutosave(const qel_base::Path& file, bool append);
    bool IsAutosaving() const { return autosaveStream != nullptr; }

    // A pool for one thread's block: the most recently released idle one,
    // or a new one.
    BlockPool* AcquireBlockPool();
    // Appends the pool's new samples to the cache file when saving, then
    // puts the pool back on the idle list.
    void ReleaseBlockPool(BlockPool* pool);

    // Stores a sample taken from the pool. The bounce depth must lie in 0 to
    // the recursion limit - 1 (and OT_DEPTH_MAX), the pretrace step in
    // OT_PASS_FIRST to OT_PASS_MAX or be OT_PASS_FINAL: anything else is an
    // internal error that stops the program. False, and nothing stored, for
    // a negative or non-finite radius, a point with a coordinate at or below
    // -OT_OFFSET, or one whose sphere reaches OT_COORDINATE_LIMIT.
    bool AddBlock(BlockPool* pool, RenderStatistics* stats, const Vector3d& point, const Vector3d& normal,
                  const Vector3d& toNearestSurface, const RGBColour& illuminance, double harmonicMeanDistance,
                  double nearestDistance, double quality, int bounceDepth, int pretraceStep, int tileId);

    // Weighted average of the stored samples of the bounce depth that are
    // close enough to the point and normal under the error bound, into
    // colour (unchanged when nothing is found); the sum of their weights.
    // Takes no lock.
    double FindReusableBlock(RenderStatistics& stats, double errorBound, const Vector3d& point,
                             const Vector3d& normal, RGBColour& colour, int bounceDepth, int pretraceStep,
                             int tileId);

    // Calls back for every stored sample; the number of samples. Not for use
    // while other threads insert.
    std::size_t VisitBlocks(const std::function<void(const ot_block_struct&)>& visit) const;

private:
    struct Octree
    {
        ot_root_ptr root{nullptr};
        std::mutex treeMutex;
        std::mutex blockMutex;
    };

    // The node of a cell, made with any missing nodes on the way.
    ot_node_struct* GetNode(RenderStatistics* stats, const ot_id_struct& id);
    void InsertBlock(ot_node_struct* node, ot_block_struct* block);
    static bool AverageNearBlock(ot_block_struct* block, void* query);

    std::vector<BlockPool*> blockPools;
    std::mutex blockPoolsMutex;
    Octree octree;
    std::unique_ptr<qel_base::OStream> autosaveStream;
    std::mutex fileMutex;
    std::vector<RadiosityRecursionSettings> recursionSettings;
    int recursionLimit;
    double errorBound;
};

} // namespace qel

#endif
