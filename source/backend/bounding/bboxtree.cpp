// The bounding-box tree: building by grouping passes under a surface-area
// cost, the layout of the finished tree in one block, the slab test, the
// best-first ray walk and the point walk.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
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
#include "qelmem.h"

namespace qel
{

namespace
{

// The entry depth at which infinite nodes are queued: before every box.
constexpr double kInfiniteDepth = -1e7;
// A box that lies behind the ray origin ends before this depth.
constexpr double kBehindOrigin = 1e-10;

const char* const kNodeTag = "bounding box node";
const char* const kArrayTag = "bounding boxes";

BBox_Tree_Struct* NewNode()
{
    void* memory = QEL_MALLOC(sizeof(BBox_Tree_Struct), kNodeTag);
    return new (memory) BBox_Tree_Struct();
}

// Frees one node and its child array, not the children.
void FreeNode(BBox_Tree_Struct* node)
{
    if (node->entry_count > 0 && node->link != nullptr)
        QEL_FREE(node->link);
    QEL_FREE(node);
}

// The enclosing box of nodes: least corner and greatest corner + lengths,
// each sum in double.
template <class Nodes>
Bounding_Box_Struct EnclosingBox(const Nodes& nodes, std::size_t first, std::size_t last)
{
    double lower[3] = {2e10, 2e10, 2e10};
    double upper[3] = {-2e10, -2e10, -2e10};
    for (std::size_t i = first; i < last; ++i)
    {
        const Bounding_Box_Struct& box = nodes[i]->box;
        for (int axis = 0; axis < 3; ++axis)
        {
            const double low = box.corner[axis];
            const double high = low + static_cast<double>(box.lengths[axis]);
            lower[axis] = std::min(lower[axis], low);
            upper[axis] = std::max(upper[axis], high);
        }
    }
    // Stored outwards, so that a group never cuts a box it holds.
    Bounding_Box_Struct result;
    Store_BBox_Outward(result, lower, upper, std::numeric_limits<float>::max());
    return result;
}

// A group node over nodes[first, last), which it does not own yet.
BBox_Tree_Struct* CreateGroup(BBox_Tree_Struct* const* nodes, std::size_t first, std::size_t last)
{
    const std::size_t n = last - first;
    auto** children = static_cast<BBox_Tree_Struct**>(QEL_MALLOC(n * sizeof(BBox_Tree_Struct*), kNodeTag));
    BBox_Tree_Struct* node;
    try
    {
        node = NewNode();
    }
    catch (...)
    {
        QEL_FREE(children);
        throw;
    }
    std::copy(nodes + first, nodes + last, children);
    node->entry_count = static_cast<short>(n);
    node->link = children;
    node->box = EnclosingBox(children, 0, n);
    return node;
}

// Half the surface area of a box.
double BoxHalfArea(const Bounding_Box_Struct& box)
{
    const double dx = box.lengths[0];
    const double dy = box.lengths[1];
    const double dz = box.lengths[2];
    return dx * (dy + dz) + dy * dz;
}

// Twice the box centre on the axis, as the float the sort compares. A box
// that is not a number sorts last, so that the order stays strict.
float SortKey(const Bounding_Box_Struct& box, int axis)
{
    const float key = static_cast<float>(2.0 * box.corner[axis] + static_cast<double>(box.lengths[axis]));
    return std::isnan(key) ? HUGE_VALF : key;
}

// A node with a copy of its box, so that the passes over a range read
// neighbouring memory, and its sort key.
struct KeyedNode
{
    Bounding_Box_Struct box;
    float key;
    BBox_Tree_Struct* node;
};

// The axis of greatest extent over the range; ties go to the lower axis.
int SplitAxis(const KeyedNode* nodes, std::size_t n)
{
    double lower[3] = {2e10, 2e10, 2e10};
    double upper[3] = {-2e10, -2e10, -2e10};
    for (std::size_t i = 0; i < n; ++i)
    {
        const Bounding_Box_Struct& box = nodes[i].box;
        for (int axis = 0; axis < 3; ++axis)
        {
            lower[axis] = std::min(lower[axis], static_cast<double>(box.corner[axis]));
            upper[axis] = std::max(upper[axis], static_cast<double>(box.corner[axis] + box.lengths[axis]));
        }
    }
    const double ex = upper[0] - lower[0];
    const double ey = upper[1] - lower[1];
    const double ez = upper[2] - lower[2];
    if (ez > std::max(ex, ey))
        return 2;
    if (ey > ex)
        return 1;
    return 0;
}

// The working state of one tree build: the array of finite leaves and
// group nodes, its entry count and room.
struct FiniteArray
{
    BBox_Tree_Struct**& nodes;
    std::uint64_t count;
    std::uint64_t& room;

    void Append(BBox_Tree_Struct* node)
    {
        if (count >= room)
        {
            std::uint64_t grown = static_cast<std::uint64_t>(1.5 * static_cast<double>(room));
            grown = std::max(grown, count + 1);
            nodes = static_cast<BBox_Tree_Struct**>(
                QEL_REALLOC(nodes, grown * sizeof(BBox_Tree_Struct*), kArrayTag));
            room = grown;
        }
        nodes[count++] = node;
    }
};

// The enclosing box of a growing group, as EnclosingBox computes it.
class BoxAccumulator
{
public:
    void Add(const Bounding_Box_Struct& box)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            const double low = box.corner[axis];
            lower[axis] = std::min(lower[axis], low);
            upper[axis] = std::max(upper[axis], low + static_cast<double>(box.lengths[axis]));
        }
    }
    double HalfArea() const
    {
        Bounding_Box_Struct box;
        for (int axis = 0; axis < 3; ++axis)
            box.lengths[axis] = static_cast<float>(upper[axis] - lower[axis]);
        return BoxHalfArea(box);
    }

private:
    double lower[3] = {2e10, 2e10, 2e10};
    double upper[3] = {-2e10, -2e10, -2e10};
};

// Tracked scratch of n items of a trivial type, freed on every exit.
template <class T> class Scratch
{
public:
    explicit Scratch(std::size_t n) : data(static_cast<T*>(QEL_MALLOC(n * sizeof(T), kArrayTag))) {}
    ~Scratch() { QEL_FREE(data); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T& operator[](std::size_t i) { return data[i]; }
    T* begin() { return data; }

private:
    T* data;
};

// One grouping pass over the items [first, last) of the array: sorts and
// splits the range by the cost rule, appending one group node per part, and
// reports whether it split (false when one node covers the whole range).
// The parts are taken in the order a recursion on the lower part would take
// them, from an explicit list, so that no input deepens the call stack.
bool SortAndSplit(BBox_Tree_Struct** root, FiniteArray& array, std::uint64_t first, std::uint64_t last)
{
    if (last <= first)
        return false;

    const std::size_t total = static_cast<std::size_t>(last - first);
    Scratch<double> left(total);
    Scratch<double> right(total);
    // The items of the range in the order of the array, which the passes
    // keep in step with it.
    Scratch<KeyedNode> keyed(total);
    for (std::size_t i = 0; i < total; ++i)
    {
        BBox_Tree_Struct* node = array.nodes[first + i];
        keyed[i].box = node->box;
        keyed[i].node = node;
    }

    struct Range
    {
        std::uint64_t first, last;
    };
    std::vector<Range> pending{{first, last}};
    bool split = false;

    while (!pending.empty())
    {
        const std::uint64_t lo = pending.back().first;
        const std::uint64_t hi = pending.back().last;
        pending.pop_back();

        BBox_Tree_Struct** nodes = array.nodes;
        const std::size_t n = static_cast<std::size_t>(hi - lo);
        KeyedNode* items = keyed.begin() + (lo - first);
        const int axis = SplitAxis(items, n);
        // The sort takes the same steps on the copies with their keys as on
        // the nodes with the keys worked out at each comparison, so the
        // order is the same, equal keys included.
        for (std::size_t i = 0; i < n; ++i)
            items[i].key = SortKey(items[i].box, axis);
        std::sort(items, items + n, [](const KeyedNode& a, const KeyedNode& b) { return a.key < b.key; });
        for (std::size_t i = 0; i < n; ++i)
            nodes[lo + i] = items[i].node;

        std::size_t best = n; // no split
        if (n >= 5)
        {
            BoxAccumulator prefix;
            for (std::size_t i = 0; i < n; ++i)
            {
                prefix.Add(items[i].box);
                left[i] = prefix.HalfArea();
            }
            BoxAccumulator suffix;
            for (std::size_t i = n; i-- > 0;)
            {
                suffix.Add(items[i].box);
                right[i] = suffix.HalfArea();
            }
            double lowest = right[0] * (static_cast<double>(n) - 3.0);
            for (std::size_t i = 0; i + 1 < n; ++i)
            {
                const double cost =
                    static_cast<double>(i + 1) * left[i] + static_cast<double>(n - 1 - i) * right[i + 1];
                if (cost < lowest)
                {
                    lowest = cost;
                    best = i;
                }
            }
        }
        if (best == n && n > kMaxBBoxEntries)
            best = n / 2 - 1;

        if (best == n)
        {
            BBox_Tree_Struct* node = CreateGroup(nodes, lo, hi);
            try
            {
                array.Append(node);
            }
            catch (...)
            {
                FreeNode(node);
                throw;
            }
            *root = node;
            continue;
        }

        // The lower part first, as a recursion would take it, then the rest.
        split = true;
        pending.push_back({lo + best + 1, hi});
        pending.push_back({lo, lo + best + 1});
    }
    return split;
}

} // namespace

BBox_Tree_Struct* Create_BBox_Leaf(const Bounding_Box_Struct& box, void* payload, bool infinite)
{
    BBox_Tree_Struct* leaf = NewNode();
    leaf->infinite = infinite ? 1 : 0;
    leaf->box = box;
    leaf->link = payload;
    return leaf;
}

namespace
{

// The link of the chain Destroy_BBox_Tree threads through the box storage
// of the nodes it has still to free.
static_assert(sizeof(Bounding_Box_Struct::corner) >= sizeof(BBox_Tree_Struct*), "room for the chain");

void SetNextToFree(BBox_Tree_Struct* node, BBox_Tree_Struct* next)
{
    std::memcpy(static_cast<void*>(node->box.corner), &next, sizeof next);
}

BBox_Tree_Struct* NextToFree(const BBox_Tree_Struct* node)
{
    BBox_Tree_Struct* next;
    std::memcpy(&next, static_cast<const void*>(node->box.corner), sizeof next);
    return next;
}

} // namespace

void Destroy_BBox_Tree(BBox_Tree_Struct* node)
{
    // No recursion and no allocation, whatever the tree's depth: the boxes
    // are no longer needed, so they carry the chain of nodes to free.
    if (node == nullptr || node->block == kBBoxBlockMember)
        return;
    if (node->block == kBBoxBlockRoot)
    {
        QEL_FREE(node);
        return;
    }
    SetNextToFree(node, nullptr);
    BBox_Tree_Struct* pending = node;
    while (pending != nullptr)
    {
        BBox_Tree_Struct* current = pending;
        pending = NextToFree(current);
        if (current->entry_count > 0)
        {
            BBox_Tree_Struct* const* children = current->Children();
            for (short i = 0; i < current->entry_count; ++i)
            {
                BBox_Tree_Struct* child = children[i];
                if (child == nullptr || child->block == kBBoxBlockMember)
                    continue;
                if (child->block == kBBoxBlockRoot)
                {
                    QEL_FREE(child);
                    continue;
                }
                SetNextToFree(child, pending);
                pending = child;
            }
        }
        FreeNode(current);
    }
}

namespace
{

// Copies a tree of separate nodes into one block, root first, then for each
// inner node in breadth-first order its child array followed by its
// children, and frees the separate nodes. Returns the block's root; when the
// block cannot be had, the tree is returned as it was.
BBox_Tree_Struct* LayOutInOneBlock(BBox_Tree_Struct* root)
{
    BBox_Tree_Struct* block = nullptr;
    try
    {
        // The nodes in breadth-first order, and the number of child slots.
        std::vector<const BBox_Tree_Struct*> order{root};
        std::size_t slots = 0;
        for (std::size_t i = 0; i < order.size(); ++i)
        {
            const BBox_Tree_Struct* node = order[i];
            if (node->entry_count <= 0)
                continue;
            slots += static_cast<std::size_t>(node->entry_count);
            for (short j = 0; j < node->entry_count; ++j)
            {
                // The walk finds a block's children next to their array,
                // so a tree with a gap stays as it is.
                if (node->Children()[j] == nullptr)
                    return root;
                // Nor one whose finite node holds an infinite child: the walk
                // tests every child of a finite node in a block.
                if (node->infinite == 0 && node->Children()[j]->infinite != 0)
                    return root;
                order.push_back(node->Children()[j]);
            }
        }
        std::vector<BBox_Tree_Struct*> placed(order.size());

        static_assert(sizeof(BBox_Tree_Struct) % alignof(BBox_Tree_Struct*) == 0 &&
                          alignof(BBox_Tree_Struct) == alignof(BBox_Tree_Struct*),
                      "child arrays and nodes alternate in the block");
        const std::size_t bytes = order.size() * sizeof(BBox_Tree_Struct) + slots * sizeof(BBox_Tree_Struct*);
        unsigned char* cursor = static_cast<unsigned char*>(QEL_MALLOC(bytes, kNodeTag));
        block = new (cursor) BBox_Tree_Struct(*root);
        block->block = kBBoxBlockRoot;
        cursor += sizeof(BBox_Tree_Struct);
        placed[0] = block;

        std::size_t next = 1;
        for (std::size_t i = 0; i < order.size(); ++i)
        {
            const BBox_Tree_Struct* node = order[i];
            BBox_Tree_Struct* copy = placed[i];
            if (node->entry_count <= 0)
                continue;
            const std::size_t n = static_cast<std::size_t>(node->entry_count);
            auto** children = reinterpret_cast<BBox_Tree_Struct**>(cursor);
            cursor += n * sizeof(BBox_Tree_Struct*);
            copy->link = children;
            for (std::size_t j = 0; j < n; ++j)
            {
                BBox_Tree_Struct* child = new (cursor) BBox_Tree_Struct(*order[next]);
                child->block = kBBoxBlockMember;
                cursor += sizeof(BBox_Tree_Struct);
                children[j] = child;
                placed[next++] = child;
            }
        }
    }
    catch (const std::exception&)
    {
        if (block != nullptr)
            QEL_FREE(block);
        return root;
    }
    Destroy_BBox_Tree(root);
    return block;
}

} // namespace

void Build_BBox_Tree(BBox_Tree_Struct** root, std::uint64_t numOfFiniteObjects, BBox_Tree_Struct**& finite,
                     std::uint64_t numOfInfiniteObjects, BBox_Tree_Struct** infinite,
                     std::uint64_t& maxFiniteCount)
{
    maxFiniteCount = 2 * numOfFiniteObjects;
    if (numOfFiniteObjects == 0 && numOfInfiniteObjects == 0)
        return;

    FiniteArray array{finite, numOfFiniteObjects, maxFiniteCount};
    // Group nodes made over the unbounded leaves.
    std::vector<BBox_Tree_Struct*> infiniteGroups;
    BBox_Tree_Struct* top = nullptr;

    try
    {
        if (numOfFiniteObjects > 0)
        {
            std::uint64_t first = 0;
            std::uint64_t last = numOfFiniteObjects;
            while (SortAndSplit(&top, array, first, last))
            {
                first = last;
                last = array.count;
            }
        }

        if (numOfInfiniteObjects > 0)
        {
            // One group of the unbounded leaves in their order, nested when
            // there are more than a node holds.
            std::vector<BBox_Tree_Struct*> level(infinite, infinite + numOfInfiniteObjects);
            infiniteGroups.reserve(level.size() / kMaxBBoxEntries + 2);
            do
            {
                std::vector<BBox_Tree_Struct*> next;
                for (std::size_t i = 0; i < level.size(); i += kMaxBBoxEntries)
                {
                    const std::size_t end = std::min<std::size_t>(level.size(), i + kMaxBBoxEntries);
                    infiniteGroups.reserve(infiniteGroups.size() + 1);
                    BBox_Tree_Struct* group = CreateGroup(level.data(), i, end);
                    group->infinite = 1;
                    infiniteGroups.push_back(group);
                    next.push_back(group);
                }
                level.swap(next);
            } while (level.size() > 1);
            BBox_Tree_Struct* group = level.front();

            if (top != nullptr)
            {
                const std::size_t n = static_cast<std::size_t>(top->entry_count);
                auto** children = static_cast<BBox_Tree_Struct**>(
                    QEL_REALLOC(top->link, (n + 1) * sizeof(BBox_Tree_Struct*), "composite"));
                top->link = children;
                std::memmove(children + 1, children, n * sizeof(BBox_Tree_Struct*));
                children[0] = group;
                top->entry_count = static_cast<short>(n + 1);
                top->box = EnclosingBox(children, 0, n + 1);
                top->infinite = 1;
            }
            else
                top = group;
        }
    }
    catch (...)
    {
        for (std::uint64_t i = 0; i < array.count; ++i)
            FreeNode(finite[i]);
        for (std::uint64_t i = 0; i < numOfInfiniteObjects; ++i)
            FreeNode(infinite[i]);
        for (BBox_Tree_Struct* group : infiniteGroups)
            FreeNode(group);
        throw;
    }

    *root = LayOutInOneBlock(top);
}

namespace
{

// The object that represents a scene object in the tree: a light source
// stands in by its first child, or by nothing when it has none.
ObjectBase* StandIn(ObjectBase* object, bool& isLight)
{
    isLight = false;
    if (object == nullptr)
        return nullptr;
    if ((object->Type & OBJ_LIGHT_SOURCE) == 0)
        return object;
    const CompoundObject* light = dynamic_cast<const CompoundObject*>(object);
    if (light == nullptr || light->children.empty())
        return nullptr;
    isLight = true;
    return light->children.front();
}

// Holds the leaves and arrays of a slab build until the tree takes them.
struct SlabArrays
{
    BBox_Tree_Struct** finite = nullptr;
    BBox_Tree_Struct** infinite = nullptr;
    std::uint64_t finiteLeaves = 0;
    std::uint64_t infiniteLeaves = 0;
    bool leavesOwned = true;

    ~SlabArrays()
    {
        if (leavesOwned)
        {
            for (std::uint64_t i = 0; i < finiteLeaves; ++i)
                FreeNode(finite[i]);
            for (std::uint64_t i = 0; i < infiniteLeaves; ++i)
                FreeNode(infinite[i]);
        }
        if (finite != nullptr)
            QEL_FREE(finite);
        if (infinite != nullptr)
            QEL_FREE(infinite);
    }
};

} // namespace

void Build_Bounding_Slabs(BBox_Tree_Struct** root, const std::vector<ObjectBase*>& objects,
                          std::uint32_t& numberOfFiniteObjects, std::uint32_t& numberOfInfiniteObjects,
                          std::uint32_t& numberOfLightSources)
{
    numberOfFiniteObjects = 0;
    numberOfInfiniteObjects = 0;
    numberOfLightSources = 0;

    // Per object: 0 left out, 1 bounded, 2 unbounded, 3 inside beyond its
    // box (an unbounded leaf whose box is the unbounded box).
    std::vector<unsigned char> kind(objects.size(), 0);
    std::uint64_t finiteCount = 0;
    std::uint64_t infiniteCount = 0;
    for (std::size_t i = 0; i < objects.size(); ++i)
    {
        bool isLight;
        const ObjectBase* object = StandIn(objects[i], isLight);
        if (object == nullptr)
            continue;
        if (isLight)
            ++numberOfLightSources;
        if (Inside_Beyond_BBox(object))
            kind[i] = 3;
        else if ((object->Flags & FLAG_UNBOUNDED) != 0)
            kind[i] = 2;
        else
            kind[i] = 1;
        if (kind[i] == 1)
            ++finiteCount;
        else
            ++infiniteCount;
    }
    numberOfFiniteObjects = static_cast<std::uint32_t>(std::min<std::uint64_t>(finiteCount, UINT32_MAX));
    numberOfInfiniteObjects = static_cast<std::uint32_t>(std::min<std::uint64_t>(infiniteCount, UINT32_MAX));
    if (finiteCount == 0 && infiniteCount == 0)
        return;

    SlabArrays arrays;
    if (finiteCount > 0)
        arrays.finite = static_cast<BBox_Tree_Struct**>(
            QEL_MALLOC(2 * finiteCount * sizeof(BBox_Tree_Struct*), kArrayTag));
    if (infiniteCount > 0)
        arrays.infinite =
            static_cast<BBox_Tree_Struct**>(QEL_MALLOC(infiniteCount * sizeof(BBox_Tree_Struct*), kArrayTag));

    Bounding_Box_Struct unbounded;
    Make_Unbounded_BBox(unbounded);
    for (std::size_t i = 0; i < objects.size(); ++i)
    {
        if (kind[i] == 0)
            continue;
        bool isLight;
        ObjectBase* object = StandIn(objects[i], isLight);
        if (kind[i] == 1)
            arrays.finite[arrays.finiteLeaves++] =
                Create_BBox_Leaf(Widened_BBox(object->bbox), object, false);
        else
            arrays.infinite[arrays.infiniteLeaves++] =
                Create_BBox_Leaf(kind[i] == 3 ? unbounded : object->bbox, object, true);
    }

    std::uint64_t maxFiniteCount = 0;
    // The builder frees every node itself when it fails.
    arrays.leavesOwned = false;
    Build_BBox_Tree(root, finiteCount, arrays.finite, infiniteCount, arrays.infinite, maxFiniteCount);
}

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
// axes are worked out before the one decision.
template <bool AllNonzero>
inline bool SlabTest(const Bounding_Box_Struct& box, const Rayinfo& ray, double& depth)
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
            const double low = static_cast<double>((box.corner[axis] - o) * inv);
            const double high = static_cast<double>(((box.corner[axis] + box.lengths[axis]) - o) * inv);
            entry = ray.positive[axis] ? low : high;
            exit = ray.positive[axis] ? high : low;
            // Not a number (an inverse that overflowed meeting a zero) sets
            // no limit: a box is never lost to it.
            entry = entry != entry ? -2e10 : entry;
            exit = exit != exit ? 2e10 : exit;
        }
        else
        {
            const float o = ray.origin[axis];
            outside |= o < box.corner[axis] || o > box.corner[axis] + box.lengths[axis];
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
                                                   ray.positive[2] ? 0 : -1, 0)))
    {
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

private:
    const Rayinfo& info;
    __m128 origin;
    __m128 inverse;
    __m128 negative;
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

        if (node->entry_count != 0)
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

        ObjectBase* object = node->Object();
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
