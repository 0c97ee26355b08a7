// The building of the bounding-box tree: the leaves of a scene's objects,
// grouping passes under a surface-area cost, the layout of the finished tree
// in one block, and its destruction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/shape/csg.h"
#include "backend/shape/objectbase.h"
#include "qelmem.h"

namespace qel
{

namespace
{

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

} // namespace qel
