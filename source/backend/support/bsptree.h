// The BSP tree of a scene: a partition of space by axis-aligned planes over
// the scene's bounded objects, built once after parsing by the bounding task
// and then queried by every render thread. The tree knows objects only as
// indices 0 .. n - 1 with a float box each, and reports back through caller
// callbacks; each querying thread owns a mailbox that keeps an object that
// spans several cells to one test per query.
#ifndef QEL_BACKEND_SUPPORT_BSPTREE_H
#define QEL_BACKEND_SUPPORT_BSPTREE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "backend/math/vector.h"
#include "base/types.h"

namespace qel
{

class BSPTree
{
public:
    // One bit per object index (bit i % 32 of word i / 32) and the number of
    // objects marked. Cleared before every query.
    class Mailbox
    {
    public:
        // Room for objects 0 .. range - 1: range / 32 + 1 words, all clear.
        explicit Mailbox(std::uint32_t range = 0) : bits(range / 32 + 1, 0), count(0) {}

        void clear()
        {
            std::fill(bits.begin(), bits.end(), 0u);
            count = 0;
        }
        bool isSet(std::uint32_t index) const { return (bits[index >> 5] & (1u << (index & 31))) != 0; }
        void set(std::uint32_t index)
        {
            bits[index >> 5] |= 1u << (index & 31);
            ++count;
        }
        // The number of object indices the bits have room for.
        std::size_t capacity() const { return bits.size() * 32; }

        std::vector<std::uint32_t> bits;
        std::uint32_t count;
    };

    // The objects the tree is built over.
    class Objects
    {
    public:
        virtual ~Objects() = default;
        virtual std::uint32_t size() const = 0;
        // Lower and upper bound of object index along axis (0 x, 1 y, 2 z).
        virtual float GetMin(std::uint32_t axis, std::uint32_t index) const = 0;
        virtual float GetMax(std::uint32_t axis, std::uint32_t index) const = 0;
    };

    // Told the number of nodes built so far; may throw to abort the build.
    class Progress
    {
    public:
        virtual ~Progress() = default;
        virtual void operator()(std::uint32_t nodes) const = 0;
    };

    // Tests one object against the ray of a query, lowering maxDistance to
    // the depth of each nearer hit it accepts.
    class Intersect
    {
    public:
        virtual ~Intersect() = default;
        virtual bool operator()(std::uint32_t index, double& maxDistance) = 0;
        // Whether any hit was found.
        virtual bool operator()() const = 0;
    };

    // Tests whether the point of a query lies inside one object.
    class Inside
    {
    public:
        virtual ~Inside() = default;
        virtual bool operator()(std::uint32_t index) = 0;
        // Whether any object containing the point was found.
        virtual bool operator()() const = 0;
    };

    // Two words: bit 0 of header is the leaf flag; bits 1-2 the split axis of
    // an inner node or the kind of a leaf (0 empty, 1 one object, 2 two
    // objects, 3 an object list); bits 3-31 the first child of an inner node,
    // the first object of a leaf of kind 1 or 2, or the object count of a
    // list. data holds the split position (float bits), the second object,
    // or the start of the list in lists.
    struct Node
    {
        std::uint32_t header;
        std::uint32_t data;
    };

    // One build event: tag = object index * 2, plus 1 for the upper end.
    struct Split
    {
        struct CompareIndex
        {
            bool operator()(const Split& a, const Split& b) const { return (a.tag >> 1) < (b.tag >> 1); }
        };

        bool operator<(const Split& other) const { return position < other.position; }

        std::uint32_t tag;
        float position;
    };

    // The deepest a tree is built; also its default depth limit.
    static constexpr std::uint32_t kMaxDepth = 128;
    // Indices, counts and child numbers are kept in 29 bits.
    static constexpr std::uint32_t kMaxIndex = (1u << 29) - 1;

    // Zero tuning values select the defaults: depth 128 (also for depths
    // above 128), costs 150, 1 and 5, miss chance 1.2 (a given miss chance
    // is stored plus 1).
    BSPTree(std::uint32_t maxDepth = 0, float objectIsectCost = 0.0f, float baseAccessCost = 0.0f,
            float childAccessCost = 0.0f, float missChance = 0.0f);
    virtual ~BSPTree();

    BSPTree(const BSPTree&) = delete;
    BSPTree& operator=(const BSPTree&) = delete;

    // The tuning values in use.
    std::uint32_t MaxDepth() const { return max_depth; }
    float ObjectIsectCost() const { return object_isect_cost; }
    float BaseAccessCost() const { return base_access_cost; }
    float ChildAccessCost() const { return child_access_cost; }
    float MissChance() const { return miss_chance; }

    // Builds the tree over the objects and returns its statistics. The
    // input file name is not used.
    void build(const Progress& progress, const Objects& objects, std::uint32_t& nodes,
               std::uint32_t& splitNodes, std::uint32_t& objectNodes, std::uint32_t& emptyNodes,
               std::uint32_t& maxObjects, float& averageObjects, std::uint32_t& maxDepth, float& averageDepth,
               std::uint32_t& aborts, float& averageAborts, float& averageAbortObjects,
               const qel_base::UCS2String& inputFile);

    // Hands every object whose cells the ray of the origin and direction
    // crosses within maxDistance to intersect, once each, nearest cells
    // first; returns intersect().
    bool operator()(const Vector3d& rayOrigin, const Vector3d& rayDirection, Intersect& intersect,
                    Mailbox& mailbox, double maxDistance) const;
    // Hands every object whose cells contain the point to inside, once each;
    // returns inside(), or true at the first find with stopAtFirst. Purely
    // box based: an object whose inside reaches beyond its box (an inverted
    // one) must stay out of the tree, or be given the unbounded box.
    bool operator()(const Vector3d& point, Inside& inside, Mailbox& mailbox, bool stopAtFirst) const;

private:
    std::vector<Node> nodes;
    std::vector<std::uint32_t> lists;
    std::vector<Split> splits[3];
    double bounds_min[3];
    double bounds_max[3];
    std::uint32_t max_depth;
    float object_isect_cost;
    float base_access_cost;
    float child_access_cost;
    float miss_chance;
    std::uint32_t last_progress_nodes;
    std::uint32_t max_objects;
    std::uint32_t reached_depth;
    std::uint32_t aborts;
    std::uint32_t empty_nodes;
    std::uint32_t object_nodes;
    std::uint64_t sum_objects;
    std::uint64_t sum_abort_objects;
    std::uint64_t sum_depths;
    std::vector<std::uint32_t> indices;
    // The number of objects the tree was built over; a query's mailbox must
    // have room for all of them.
    std::uint32_t object_count;

    void BuildRecursive(const Progress& progress, const Objects& objects, std::uint32_t node,
                        std::size_t begin, std::size_t end, float cellMin[3], float cellMax[3],
                        std::uint32_t remaining);
    void SetObjectNode(std::uint32_t node, std::size_t begin, std::size_t end);
    // The cheapest split of the node, or false when leaving it a leaf costs
    // least; axis and event index of the chosen event.
    bool FindSplit(const Objects& objects, std::size_t begin, std::size_t end, const float cellMin[3],
                   const float cellMax[3], unsigned int& axis, std::size_t& event);
    void CheckMailbox(const Mailbox& mailbox) const;
};

} // namespace qel

#endif
