// The walks of the bounding-box tree: the slab test, the best-first ray walk
// for the nearest hit and the point walk for the objects that contain a
// point.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/bounding/bbox.h"
#include "backend/bounding/priorityqueue.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/csg.h"
#include "backend/shape/disc.h"
#include "backend/shape/objectbase.h"

namespace qel
{

namespace
{

// The entry depth at which infinite nodes are queued: before every box.
constexpr double kInfiniteDepth = -1e7;
// A box that lies behind the ray origin ends before this depth.
constexpr double kBehindOrigin = 1e-10;

} // namespace

namespace
{

// The depth slack of a ray: the span that the rounding of its float origin,
// taken through each finite inverse, can shift a face's depth by.
double OriginSlack(const float origin[3], const float inverse[3], const int nonzero[3])
{
    double slack = 0.0;
    for (int axis = 0; axis < 3; ++axis)
    {
        const double shift =
            std::fabs(static_cast<double>(origin[axis])) * std::fabs(static_cast<double>(inverse[axis]));
        // An overflowing inverse sets no limit of its own (its depths are
        // infinite or not a number); an origin beyond the float range
        // leaves nothing to compare.
        if (nonzero[axis] && std::isfinite(shift))
            slack = std::max(slack, kBoxOriginShare * shift);
    }
    return slack;
}

} // namespace

Rayinfo::Rayinfo(const Ray& ray)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        const double d = ray.direction[axis];
        origin[axis] = static_cast<float>(ray.origin[axis]);
        nonzero[axis] = d != 0.0 ? 1 : 0;
        positive[axis] = d > 0.0 ? 1 : 0;
        inv_direction[axis] = nonzero[axis] ? static_cast<float>(1.0 / d) : 0.0f;
    }
    slack = OriginSlack(origin, inv_direction, nonzero);
}

Rayinfo::Rayinfo(const Ray& ray, const float rayOrigin[3], const float inverseDirection[3])
{
    for (int axis = 0; axis < 3; ++axis)
    {
        const double d = ray.direction[axis];
        origin[axis] = rayOrigin[axis];
        nonzero[axis] = d != 0.0 ? 1 : 0;
        positive[axis] = d > 0.0 ? 1 : 0;
        inv_direction[axis] = nonzero[axis] ? inverseDirection[axis] : 0.0f;
    }
    slack = OriginSlack(origin, inv_direction, nonzero);
}

namespace
{

// The walk entry of a child in its parent's group (see kBBoxLeafTag).
std::uintptr_t WalkEntryOf(const BBox_Tree_Struct* child)
{
    const auto payload = reinterpret_cast<std::uintptr_t>(child->link);
    // A payload whose lowest bit is taken (none an object has) is reached
    // through its leaf.
    if (child->entry_count == 0)
        return (payload & kBBoxLeafTag) == 0 ? payload | kBBoxLeafTag
                                             : reinterpret_cast<std::uintptr_t>(child);
    if (child->groups != nullptr && child->entry_count <= kBBoxMaxEntryChildren)
        return reinterpret_cast<std::uintptr_t>(child->groups) | kBBoxGroupTag |
               static_cast<std::uintptr_t>(child->entry_count - 1) << kBBoxCountShift;
    return reinterpret_cast<std::uintptr_t>(child);
}

} // namespace

void Pack_BBox_Tree(BBox_Tree_Struct* root, PackedBBoxTree& packed)
{
    packed.groups.clear();
    if (root == nullptr)
        return;

    // The nodes that take groups, in breadth-first order as the tree's
    // block holds them (so that a walk reads neighbouring groups), found
    // without recursion (trees may be deep), and the number of groups they
    // need, so that the storage is had at once and never moves.
    const auto packable = [](const BBox_Tree_Struct* node)
    {
        if (node->entry_count <= 0 || node->infinite != 0)
            return false;
        BBox_Tree_Struct* const* children = node->Children();
        for (short i = 0; i < node->entry_count; ++i)
            if (children[i] == nullptr || children[i]->infinite != 0)
                return false;
        return true;
    };
    std::vector<BBox_Tree_Struct*> nodes;
    std::vector<BBox_Tree_Struct*> pending{root};
    std::size_t count = 0;
    for (std::size_t next = 0; next < pending.size(); ++next)
    {
        BBox_Tree_Struct* node = pending[next];
        node->groups = nullptr;
        if (node->entry_count <= 0)
            continue;
        BBox_Tree_Struct* const* children = node->Children();
        for (short i = 0; i < node->entry_count; ++i)
            if (children[i] != nullptr)
                pending.push_back(children[i]);
        if (packable(node))
        {
            nodes.push_back(node);
            count += (static_cast<std::size_t>(node->entry_count) + 3) / 4;
        }
    }

    packed.groups.assign(count, BBoxChildGroup{});
    // Every node's groups first, since a group names its children's.
    BBoxChildGroup* next = packed.groups.data();
    for (BBox_Tree_Struct* node : nodes)
    {
        node->groups = next;
        next += (node->entry_count + 3) / 4;
    }
    for (BBox_Tree_Struct* node : nodes)
    {
        BBox_Tree_Struct* const* children = node->Children();
        BBoxChildGroup* groups = const_cast<BBoxChildGroup*>(node->groups);
        for (short i = 0; i < node->entry_count; ++i)
        {
            const BBox_Tree_Struct* child = children[i];
            const Bounding_Box_Struct& box = child->box;
            BBoxChildGroup& group = groups[i / 4];
            group.child[i % 4] = WalkEntryOf(child);
            for (int axis = 0; axis < 3; ++axis)
            {
                group.low[axis][i % 4] = box.corner[axis];
                group.high[axis][i % 4] = box.corner[axis] + box.lengths[axis];
            }
        }
    }
}

namespace
{

// The larger and the smaller of two depths as the vector instructions take
// them (the second when they compare equal), so that the scalar and the
// vector test give the same bits.
template <class T> inline T Greater(T a, T b)
{
    return a > b ? a : b;
}
template <class T> inline T Lesser(T a, T b)
{
    return a < b ? a : b;
}

// The one decision of the slab tests, from the entry and exit depths: the
// span widened by the ray's slack must reach past the origin and not be
// empty. depth is the widened entry depth.
inline bool SpanMet(double tmin, double tmax, double slack, double& depth)
{
    const double entry = tmin - slack;
    const double exit = tmax + slack;
    depth = entry;
    return static_cast<int>(exit >= kBehindOrigin) & static_cast<int>(entry <= exit);
}

// The slab test of a box: whether the ray can meet it, with the depth at
// which it enters. Each face's depth is the float difference of the face and
// the origin times the float inverse; with the boxes of the tree widened
// (Widened_BBox) and the ray's slack, rounding never loses a box that the
// ray meets. AllNonzero is set when the ray's direction has no zero
// component, which spares the test for rays parallel to a face. All three
// axes are worked out before the one decision. The box comes by its faces:
// low the corner, high the corner plus the lengths in single precision.
template <bool AllNonzero>
inline bool SlabTestFaces(const float low[3], const float high[3], const Rayinfo& ray, double& depth)
{
    double tmin = 0.0;
    double tmax = 0.0;
    bool outside = false;
    for (int axis = 0; axis < 3; ++axis)
    {
        double entry, exit;
        if (AllNonzero || ray.nonzero[axis])
        {
            const float inv = ray.inv_direction[axis];
            const float o = ray.origin[axis];
            const double near = static_cast<double>((low[axis] - o) * inv);
            const double far = static_cast<double>((high[axis] - o) * inv);
            entry = ray.positive[axis] ? near : far;
            exit = ray.positive[axis] ? far : near;
            // Not a number (an inverse that overflowed meeting a zero) sets
            // no limit: a box is never lost to it.
            entry = entry != entry ? -2e10 : entry;
            exit = exit != exit ? 2e10 : exit;
        }
        else
        {
            const float o = ray.origin[axis];
            outside |= o < low[axis] || o > high[axis];
            entry = -2e10;
            exit = 2e10;
        }

        if (axis == 0)
        {
            tmin = entry;
            tmax = exit;
        }
        else
        {
            tmin = Greater(tmin, entry);
            tmax = Lesser(tmax, exit);
        }
    }
    return !outside && SpanMet(tmin, tmax, ray.slack, depth);
}

template <bool AllNonzero>
inline bool SlabTest(const Bounding_Box_Struct& box, const Rayinfo& ray, double& depth)
{
    const float high[3] = {box.corner[0] + box.lengths[0], box.corner[1] + box.lengths[1],
                           box.corner[2] + box.lengths[2]};
    return SlabTestFaces<AllNonzero>(box.corner, high, ray, depth);
}

// SlabTestFaces of one lane of a child group.
inline bool SlabTestLane(const BBoxChildGroup& group, int lane, const Rayinfo& ray, double& depth)
{
    const float low[3] = {group.low[0][lane], group.low[1][lane], group.low[2][lane]};
    const float high[3] = {group.high[0][lane], group.high[1][lane], group.high[2][lane]};
    return SlabTestFaces<true>(low, high, ray, depth);
}

#if defined(__SSE2__)

// The slab test of rays whose direction has no zero component, three axes
// at once: the same float differences and products as SlabTest, in the
// lanes of vector registers. Lane 3 carries nothing of use and is left out
// of every result.
class VectorSlabRay
{
public:
    explicit VectorSlabRay(const Rayinfo& ray)
        : info(ray), origin(_mm_setr_ps(ray.origin[0], ray.origin[1], ray.origin[2], 0.0f)),
          inverse(_mm_setr_ps(ray.inv_direction[0], ray.inv_direction[1], ray.inv_direction[2], 0.0f)),
          negative(_mm_castsi128_ps(_mm_setr_epi32(ray.positive[0] ? 0 : -1, ray.positive[1] ? 0 : -1,
                                                   ray.positive[2] ? 0 : -1, 0))),
          slack(_mm_set1_pd(ray.slack)), behind(_mm_set1_pd(kBehindOrigin))
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            axisOrigin[axis] = _mm_set1_ps(ray.origin[axis]);
            axisInverse[axis] = _mm_set1_ps(ray.inv_direction[axis]);
            const int low = 4 * axis;
            const int high = 12 + 4 * axis;
            nearFace[axis] = ray.positive[axis] ? low : high;
            farFace[axis] = ray.positive[axis] ? high : low;
        }
    }

    [[gnu::always_inline]] bool Test(const Bounding_Box_Struct& box, double& depth) const
    {
        // (c0 c1 c2 l0) and (c2 l0 l1 l2) turned to (l0 l1 l2 c2): both
        // loads stay within the box.
        const __m128 corner = _mm_loadu_ps(box.corner);
        const __m128 tail = _mm_loadu_ps(box.corner + 2);
        const __m128 lengths = _mm_shuffle_ps(tail, tail, _MM_SHUFFLE(0, 3, 2, 1));

        const __m128 low = _mm_mul_ps(_mm_sub_ps(corner, origin), inverse);
        const __m128 high = _mm_mul_ps(_mm_sub_ps(_mm_add_ps(corner, lengths), origin), inverse);

        // A depth that is not a number sets no limit; the scalar test
        // handles such a box.
        if ((_mm_movemask_ps(_mm_cmpunord_ps(low, high)) & 7) != 0)
            return SlabTest<false>(box, info, depth);

        // Where the direction is negative the ray enters at the high face:
        // the two depths trade places there.
        const __m128 swap = _mm_and_ps(_mm_xor_ps(low, high), negative);
        const __m128 entry = _mm_xor_ps(low, swap);
        const __m128 exit = _mm_xor_ps(high, swap);
        const __m128 entry1 = _mm_shuffle_ps(entry, entry, _MM_SHUFFLE(1, 1, 1, 1));
        const __m128 entry2 = _mm_shuffle_ps(entry, entry, _MM_SHUFFLE(2, 2, 2, 2));
        const __m128 exit1 = _mm_shuffle_ps(exit, exit, _MM_SHUFFLE(1, 1, 1, 1));
        const __m128 exit2 = _mm_shuffle_ps(exit, exit, _MM_SHUFFLE(2, 2, 2, 2));
        const float tmin = _mm_cvtss_f32(_mm_max_ss(_mm_max_ss(entry, entry1), entry2));
        const float tmax = _mm_cvtss_f32(_mm_min_ss(_mm_min_ss(exit, exit1), exit2));
        return SpanMet(tmin, tmax, info.slack, depth);
    }

    // The slab tests of the children of a group in the lanes set in lanes
    // (the first one to four), each as Test would make it of the child's
    // own box: the bit of each child the ray can meet, with its depth. The
    // same float differences and products in the lanes, the same order of
    // the larger and smaller depths, and the same decision in double
    // precision.
    [[gnu::always_inline]] unsigned TestGroup(const BBoxChildGroup& group, unsigned lanes,
                                              double depths[4]) const
    {
        const float* base = &group.low[0][0];
        const __m128 entry0 =
            _mm_mul_ps(_mm_sub_ps(_mm_load_ps(base + nearFace[0]), axisOrigin[0]), axisInverse[0]);
        const __m128 exit0 =
            _mm_mul_ps(_mm_sub_ps(_mm_load_ps(base + farFace[0]), axisOrigin[0]), axisInverse[0]);
        const __m128 entry1 =
            _mm_mul_ps(_mm_sub_ps(_mm_load_ps(base + nearFace[1]), axisOrigin[1]), axisInverse[1]);
        const __m128 exit1 =
            _mm_mul_ps(_mm_sub_ps(_mm_load_ps(base + farFace[1]), axisOrigin[1]), axisInverse[1]);
        const __m128 entry2 =
            _mm_mul_ps(_mm_sub_ps(_mm_load_ps(base + nearFace[2]), axisOrigin[2]), axisInverse[2]);
        const __m128 exit2 =
            _mm_mul_ps(_mm_sub_ps(_mm_load_ps(base + farFace[2]), axisOrigin[2]), axisInverse[2]);
        const __m128 unordered =
            _mm_or_ps(_mm_or_ps(_mm_cmpunord_ps(entry0, exit0), _mm_cmpunord_ps(entry1, exit1)),
                      _mm_cmpunord_ps(entry2, exit2));
        const __m128 tmin = _mm_max_ps(_mm_max_ps(entry0, entry1), entry2);
        const __m128 tmax = _mm_min_ps(_mm_min_ps(exit0, exit1), exit2);

        const __m128d entryLow = _mm_sub_pd(_mm_cvtps_pd(tmin), slack);
        const __m128d entryHigh = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(tmin, tmin)), slack);
        const __m128d exitLow = _mm_add_pd(_mm_cvtps_pd(tmax), slack);
        const __m128d exitHigh = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(tmax, tmax)), slack);
        const __m128d metLow = _mm_and_pd(_mm_cmpge_pd(exitLow, behind), _mm_cmple_pd(entryLow, exitLow));
        const __m128d metHigh = _mm_and_pd(_mm_cmpge_pd(exitHigh, behind), _mm_cmple_pd(entryHigh, exitHigh));
        _mm_storeu_pd(depths, entryLow);
        _mm_storeu_pd(depths + 2, entryHigh);

        unsigned met =
            static_cast<unsigned>(_mm_movemask_pd(metLow) | (_mm_movemask_pd(metHigh) << 2)) & lanes;
        // A depth that is not a number sets no limit: the scalar test
        // handles such a child.
        unsigned redo = static_cast<unsigned>(_mm_movemask_ps(unordered)) & lanes;
        while (redo != 0)
        {
            const int i = std::countr_zero(redo);
            redo &= redo - 1;
            const unsigned bit = 1u << i;
            met = SlabTestLane(group, i, info, depths[i]) ? met | bit : met & ~bit;
        }
        return met;
    }

private:
    const Rayinfo& info;
    __m128 origin;
    __m128 inverse;
    __m128 negative;
    // For the child groups: each axis's origin and inverse in every lane,
    // the offsets in a group of the faces the ray enters and leaves by on
    // each axis, the slack and the depth a box must reach.
    __m128 axisOrigin[3];
    __m128 axisInverse[3];
    int nearFace[3];
    int farFace[3];
    __m128d slack;
    __m128d behind;
};

#endif

// The "Bounding Box" counts of one walk, added to the thread's statistics
// when the walk ends, however it ends.
struct BoxTestCounts
{
    explicit BoxTestCounts(SceneThreadData* t) : thread(t) {}
    ~BoxTestCounts()
    {
        RenderStatistics& stats = thread->Stats();
        stats[BBox_Tests] += tests;
        stats[BBox_Tests_Succeeded] += passes;
    }
    BoxTestCounts(const BoxTestCounts&) = delete;
    BoxTestCounts& operator=(const BoxTestCounts&) = delete;

    SceneThreadData* thread;
    std::uint64_t tests = 0;
    std::uint64_t passes = 0;
};

// The scalar slab test over a prepared ray.
template <bool AllNonzero> struct ScalarSlabRay
{
    bool Test(const Bounding_Box_Struct& box, double& depth) const
    {
        return SlabTest<AllNonzero>(box, info, depth);
    }
    const Rayinfo& info;
};

// Check_And_Enqueue with the counts kept by the walk.
template <class SlabRay>
[[gnu::always_inline]] inline void TestAndQueue(PriorityQueue& queue, const BBox_Tree_Struct* node,
                                                const SlabRay& ray, BoxTestCounts& counts)
{
    if (node->infinite)
    {
        Priority_Queue_Insert(queue, kInfiniteDepth, node);
        return;
    }
    ++counts.tests;
    double depth;
    if (!ray.Test(node->box, depth))
        return;
    ++counts.passes;
    Priority_Queue_Insert(queue, depth, node);
}

// TestAndQueue for the n children of a finite node laid out in a block,
// which follow each other from first and are all finite. The children are
// tested in groups of up to 32, their outcomes gathered in a mask without a
// branch on each, and those the ray can meet are then queued in child
// order: the queue receives what TestAndQueue would give it, in the same
// order.
template <class SlabRay>
inline void QueueBlockChildren(PriorityQueue& queue, const BBox_Tree_Struct* first, short n,
                               const SlabRay& ray, BoxTestCounts& counts)
{
    constexpr int kGroup = 32;
    double depths[kGroup];
    for (int start = 0; start < n; start += kGroup)
    {
        const int count = std::min<int>(n - start, kGroup);
        const BBox_Tree_Struct* group = first + start;
        std::uint32_t met = 0;
        for (int i = 0; i < count; ++i)
            met |= static_cast<std::uint32_t>(ray.Test(group[i].box, depths[i])) << i;
        counts.tests += static_cast<std::uint64_t>(count);
        // Counted while queueing: without a population-count instruction in
        // the target, std::popcount is a library call.
        while (met != 0)
        {
            const int i = std::countr_zero(met);
            met &= met - 1;
            ++counts.passes;
            Priority_Queue_Insert(queue, depths[i], group + i);
        }
    }
}

#if defined(__SSE2__)

// Fetches what the walk reads of an entry when it comes off the queue: a
// leaf's object, or a node's first child group (both its lines) or the node.
[[gnu::always_inline]] inline void PrefetchEntry(std::uintptr_t entry)
{
    const char* address = reinterpret_cast<const char*>(entry & ~kBBoxEntryBits);
    if ((entry & kBBoxGroupTag) != 0 && (entry & kBBoxLeafTag) == 0)
    {
        _mm_prefetch(address, _MM_HINT_T0);
        _mm_prefetch(address + 64, _MM_HINT_T0);
    }
    else
        _mm_prefetch(reinterpret_cast<const char*>(entry & ~kBBoxLeafTag), _MM_HINT_T0);
}

// QueueBlockChildren for the n children of a node laid out in child groups
// from group on: the children tested four at a time, up to 32 before any is
// queued (so that the tests of the groups overlap), and those the ray can
// meet queued in child order with their walk entries. Kept out of the
// walk's loop: inlined there it made the walk shorter but slower.
[[gnu::noinline]] void QueueChildGroups(PriorityQueue& queue, const BBoxChildGroup* group, int n,
                                        const VectorSlabRay& ray, BoxTestCounts& counts)
{
    constexpr int kChunk = 32;
    counts.tests += static_cast<std::uint64_t>(n);
    alignas(16) double depths[kChunk];
    for (int first = 0; first < n; first += kChunk)
    {
        const int count = std::min(n - first, kChunk);
        const BBoxChildGroup* chunk = group;
        // Every group but the last is full.
        std::uint32_t met = 0;
        int start = 0;
        for (; count - start > 4; start += 4, ++group)
            met |= ray.TestGroup(*group, 0xfu, depths + start) << start;
        met |= ray.TestGroup(*group, (1u << (count - start)) - 1u, depths + start) << start;
        ++group;
        while (met != 0)
        {
            const int i = std::countr_zero(met);
            met &= met - 1;
            ++counts.passes;
            const std::uintptr_t child = chunk[i / 4].child[i % 4];
            PrefetchEntry(child);
            Priority_Queue_Insert(queue, depths[i], reinterpret_cast<const BBox_Tree_Struct*>(child));
        }
    }
}

#endif

} // namespace

void Check_And_Enqueue(PriorityQueue& queue, const BBox_Tree_Struct* node, const Bounding_Box_Struct* box,
                       const Rayinfo* rayinfo, SceneThreadData* thread)
{
    if (node->infinite)
    {
        Priority_Queue_Insert(queue, kInfiniteDepth, node);
        return;
    }

    RenderStatistics& stats = thread->Stats();
    ++stats[BBox_Tests];
    double depth;
#if defined(__SSE2__)
    const bool met = rayinfo->nonzero[0] && rayinfo->nonzero[1] && rayinfo->nonzero[2]
                         ? VectorSlabRay(*rayinfo).Test(*box, depth)
                         : SlabTest<false>(*box, *rayinfo, depth);
#else
    const bool met = SlabTest<false>(*box, *rayinfo, depth);
#endif
    if (!met)
        return;
    ++stats[BBox_Tests_Succeeded];
    Priority_Queue_Insert(queue, depth, node);
}

namespace
{

struct NoCondition
{
};

template <class SlabRay, class Conditions>
bool WalkTree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Ray& ray, const SlabRay& slabRay,
              ObjectBase::BBoxDirection direction, const float origin[3], const float inverse[3],
              Intersection* best, const Conditions& conditions, SceneThreadData* thread)
{
    BoxTestCounts counts(thread);
    Intersection local;
    bool found = false;
    queue.Clear();
    TestAndQueue(queue, root, slabRay, counts);

    while (!queue.IsEmpty())
    {
        double depth;
        const BBox_Tree_Struct* node;
        Priority_Queue_Delete(queue, &depth, &node);
        if (depth > best->depth)
            break;

        const auto entry = reinterpret_cast<std::uintptr_t>(node);
#if defined(__SSE2__)
        // Only the grouped test queues group entries; a node with groups
        // and more children than an entry can say comes as the node.
        if constexpr (std::is_same_v<SlabRay, VectorSlabRay>)
        {
            const BBoxChildGroup* groups = nullptr;
            int n = 0;
            if ((entry & (kBBoxGroupTag | kBBoxLeafTag)) == kBBoxGroupTag)
            {
                groups = reinterpret_cast<const BBoxChildGroup*>(entry & ~kBBoxEntryBits);
                n = static_cast<int>((entry & kBBoxEntryBits) >> kBBoxCountShift) + 1;
            }
            else if ((entry & kBBoxLeafTag) == 0 && node->groups != nullptr)
            {
                groups = node->groups;
                n = node->entry_count;
            }
            if (groups != nullptr)
            {
                QueueChildGroups(queue, groups, n, slabRay, counts);
                continue;
            }
        }
#endif
        if ((entry & kBBoxLeafTag) == 0 && node->entry_count != 0)
        {
            BBox_Tree_Struct* const* children = node->Children();
            const short n = node->entry_count;
            if (node->block != kBBoxSeparateNode)
            {
                // In a block the children follow their array: no pointer
                // needs loading before a child's box.
                const auto* first = reinterpret_cast<const BBox_Tree_Struct*>(children + n);
                if (node->infinite == 0)
                    QueueBlockChildren(queue, first, n, slabRay, counts);
                else
                    for (short i = 0; i < n; ++i)
                        TestAndQueue(queue, first + i, slabRay, counts);
            }
            else
            {
                for (short i = 0; i < n; ++i)
                    TestAndQueue(queue, children[i], slabRay, counts);
            }
            continue;
        }

        ObjectBase* object = (entry & kBBoxLeafTag) != 0
                                 ? reinterpret_cast<ObjectBase*>(entry & ~kBBoxLeafTag)
                                 : node->Object();
        bool hit;
        if constexpr (std::is_same_v<Conditions, NoCondition>)
            hit = Find_Intersection(&local, object, ray, direction, origin, inverse, thread);
        else
        {
            if (!conditions.first(ray, object, 0.0))
                continue;
            hit =
                Find_Intersection(&local, object, ray, direction, origin, inverse, conditions.second, thread);
        }
        if (hit && local.depth < best->depth)
        {
            *best = local;
            found = true;
        }
    }
    return found;
}

template <class Conditions>
bool WalkForHits(PriorityQueue& queue, const BBox_Tree_Struct* root, const Ray& ray, Intersection* best,
                 const Conditions& conditions, SceneThreadData* thread)
{
    if (root == nullptr)
        return false;

    ObjectBase::BBoxDirection direction;
    float origin[3], inverse[3];
    BBoxTestInputs(ray, direction, origin, inverse);
    const Rayinfo rayinfo(ray, origin, inverse);

    if (rayinfo.nonzero[0] && rayinfo.nonzero[1] && rayinfo.nonzero[2])
    {
#if defined(__SSE2__)
        const VectorSlabRay slabRay(rayinfo);
#else
        const ScalarSlabRay<true> slabRay{rayinfo};
#endif
        return WalkTree(queue, root, ray, slabRay, direction, origin, inverse, best, conditions, thread);
    }
    const ScalarSlabRay<false> slabRay{rayinfo};
    return WalkTree(queue, root, ray, slabRay, direction, origin, inverse, best, conditions, thread);
}

struct ConditionPair
{
    const RayObjectCondition& first;
    const RayObjectCondition& second;
};

class AcceptEveryPoint : public PointObjectCondition
{
public:
    bool operator()(const Vector3d&, const ObjectBase*) const override { return true; }
};

// Pushes a node on the queue used as a plain stack.
void PushNode(PriorityQueue& stack, const BBox_Tree_Struct* node)
{
    if (stack.count + 1 >= stack.capacity)
        stack.Grow();
    stack.heap[++stack.count].node = node;
}

} // namespace

bool Intersect_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Ray& ray,
                         Intersection* best, SceneThreadData* thread)
{
    return WalkForHits(queue, root, ray, best, NoCondition(), thread);
}

bool Intersect_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Ray& ray,
                         Intersection* best, const RayObjectCondition& precondition,
                         const RayObjectCondition& postcondition, SceneThreadData* thread)
{
    return WalkForHits(queue, root, ray, best, ConditionPair{precondition, postcondition}, thread);
}

bool Inside_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Vector3d& point,
                      const PointObjectCondition& precondition, const PointObjectCondition& postcondition,
                      SceneThreadData* thread, bool stopAtFirst)
{
    if (root == nullptr)
        return false;

    bool found = false;
    queue.Clear();
    PushNode(queue, root);
    while (!queue.IsEmpty())
    {
        const BBox_Tree_Struct* node = queue.heap[queue.count--].node;
        if (!Point_In_BBox(node->box, point))
            continue;
        if (node->entry_count != 0)
        {
            // Pushed last to first, so that they are visited in order.
            BBox_Tree_Struct* const* children = node->Children();
            for (short i = node->entry_count; i-- > 0;)
                PushNode(queue, children[i]);
            continue;
        }
        ObjectBase* object = node->Object();
        if (precondition(point, object) && Inside_Object(point.data(), object, thread) &&
            postcondition(point, object))
        {
            found = true;
            if (stopAtFirst)
                break;
        }
    }
    queue.Clear();
    return found;
}

bool Inside_BBox_Tree(PriorityQueue& queue, const BBox_Tree_Struct* root, const Vector3d& point,
                      SceneThreadData* thread)
{
    const AcceptEveryPoint every;
    return Inside_BBox_Tree(queue, root, point, every, every, thread, true);
}

bool Point_In_BBox(const Bounding_Box_Struct& box, const Vector3d& point)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        const double p = point[axis];
        if (p < box.corner[axis] || p > box.corner[axis] + box.lengths[axis])
            return false;
    }
    return true;
}

bool Inside_Beyond_BBox(const ObjectBase* object)
{
    if (object == nullptr || object->bbox.IsUnbounded())
        return false;

    // A clipping object that is not inverted may have given the object its
    // box; its own inside must then lie within its box.
    for (const ObjectBase* clip : object->clippedBy)
        if ((clip->Flags & FLAG_INVERTED) == 0 && Inside_Beyond_BBox(clip))
            return true;

    if ((object->Flags & FLAG_INVERTED) != 0)
        return true;
    // The inside of a disc is the half-space behind it.
    if (dynamic_cast<const Disc*>(object) != nullptr)
        return true;

    const CompoundObject* compound = dynamic_cast<const CompoundObject*>(object);
    if (compound == nullptr)
        return false;

    if (dynamic_cast<const CSGIntersection*>(object) != nullptr)
    {
        // The box is the overlap of the children that are not inverted.
        bool constrained = false;
        for (const ObjectBase* child : compound->children)
        {
            if ((child->Flags & FLAG_INVERTED) != 0)
                continue;
            constrained = true;
            if (Inside_Beyond_BBox(child))
                return true;
        }
        return !constrained;
    }

    // Unions, merges and light sources hold every child's inside.
    for (const ObjectBase* child : compound->children)
        if (Inside_Beyond_BBox(child))
            return true;
    return false;
}

bool Point_May_Be_Inside(const ObjectBase* object, const Vector3d& point)
{
    return Point_In_BBox(object->bbox, point) || Inside_Beyond_BBox(object);
}

} // namespace qel
