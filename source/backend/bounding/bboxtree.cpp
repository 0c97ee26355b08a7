// The bounding-box tree: building by grouping passes under a surface-area
// cost, the slab test, the best-first ray walk and the point walk.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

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
    Bounding_Box_Struct result;
    for (int axis = 0; axis < 3; ++axis)
    {
        result.corner[axis] = static_cast<float>(lower[axis]);
        result.lengths[axis] = static_cast<float>(upper[axis] - lower[axis]);
    }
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
float SortKey(const BBox_Tree_Struct* node, int axis)
{
    const float key =
        static_cast<float>(2.0 * node->box.corner[axis] + static_cast<double>(node->box.lengths[axis]));
    return std::isnan(key) ? HUGE_VALF : key;
}

// The axis of greatest extent over the range; ties go to the lower axis.
int SplitAxis(BBox_Tree_Struct* const* nodes, std::size_t first, std::size_t last)
{
    double lower[3] = {2e10, 2e10, 2e10};
    double upper[3] = {-2e10, -2e10, -2e10};
    for (std::size_t i = first; i < last; ++i)
    {
        const Bounding_Box_Struct& box = nodes[i]->box;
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

// Tracked scratch of doubles, freed on every exit.
class AreaTable
{
public:
    explicit AreaTable(std::size_t n) : data(static_cast<double*>(QEL_MALLOC(n * sizeof(double), kArrayTag)))
    {
    }
    ~AreaTable() { QEL_FREE(data); }
    AreaTable(const AreaTable&) = delete;
    AreaTable& operator=(const AreaTable&) = delete;
    double& operator[](std::size_t i) { return data[i]; }

private:
    double* data;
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
    AreaTable left(total);
    AreaTable right(total);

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
        const int axis = SplitAxis(nodes, lo, hi);
        std::sort(nodes + lo, nodes + hi,
                  [axis](const BBox_Tree_Struct* a, const BBox_Tree_Struct* b)
                  { return SortKey(a, axis) < SortKey(b, axis); });

        std::size_t best = n; // no split
        if (n >= 5)
        {
            BoxAccumulator prefix;
            for (std::size_t i = 0; i < n; ++i)
            {
                prefix.Add(nodes[lo + i]->box);
                left[i] = prefix.HalfArea();
            }
            BoxAccumulator suffix;
            for (std::size_t i = n; i-- > 0;)
            {
                suffix.Add(nodes[lo + i]->box);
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
    if (node == nullptr)
        return;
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
                if (children[i] == nullptr)
                    continue;
                SetNextToFree(children[i], pending);
                pending = children[i];
            }
        }
        FreeNode(current);
    }
}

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

    *root = top;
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
            arrays.finite[arrays.finiteLeaves++] = Create_BBox_Leaf(object->bbox, object, false);
        else
            arrays.infinite[arrays.infiniteLeaves++] =
                Create_BBox_Leaf(kind[i] == 3 ? unbounded : object->bbox, object, true);
    }

    std::uint64_t maxFiniteCount = 0;
    // The builder frees every node itself when it fails.
    arrays.leavesOwned = false;
    Build_BBox_Tree(root, finiteCount, arrays.finite, infiniteCount, arrays.infinite, maxFiniteCount);
}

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
}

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

    double tmin = -2e10;
    double tmax = 2e10;
    for (int axis = 0; axis < 3; ++axis)
    {
        double entry, exit;
        if (rayinfo->nonzero[axis])
        {
            const float inv = rayinfo->inv_direction[axis];
            const double low = static_cast<double>((box->corner[axis] - rayinfo->origin[axis]) * inv);
            const double high = low + static_cast<double>(inv * box->lengths[axis]);
            if (rayinfo->positive[axis])
            {
                entry = low;
                exit = high;
            }
            else
            {
                entry = high;
                exit = low;
            }
            // Not a number (an inverse that overflowed meeting a zero) sets
            // no limit: a box is never lost to it.
            if (entry != entry)
                entry = -2e10;
            if (exit != exit)
                exit = 2e10;
        }
        else
        {
            const float o = rayinfo->origin[axis];
            if (o < box->corner[axis] || o > box->corner[axis] + box->lengths[axis])
                return;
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
            tmin = std::max(tmin, entry);
            tmax = std::min(tmax, exit);
        }
        if (tmax < kBehindOrigin || tmin > tmax)
            return;
    }

    ++stats[BBox_Tests_Succeeded];
    Priority_Queue_Insert(queue, tmin, node);
}

namespace
{

struct NoCondition
{
};

template <class Conditions>
bool WalkForHits(PriorityQueue& queue, const BBox_Tree_Struct* root, const Ray& ray, Intersection* best,
                 const Conditions& conditions, SceneThreadData* thread)
{
    if (root == nullptr)
        return false;

    const Rayinfo rayinfo(ray);
    ObjectBase::BBoxDirection direction;
    float origin[3], inverse[3];
    BBoxTestInputs(ray, direction, origin, inverse);

    Intersection local;
    bool found = false;
    queue.Clear();
    Check_And_Enqueue(queue, root, &root->box, &rayinfo, thread);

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
            for (short i = 0; i < node->entry_count; ++i)
                Check_And_Enqueue(queue, children[i], &children[i]->box, &rayinfo, thread);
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
