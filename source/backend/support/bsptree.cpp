// Building and querying the BSP tree. The build chooses each split by a
// surface-area cost over the objects' padded boxes; the ray query walks the
// cells front to back with a fixed stack, the point query visits every cell
// that holds the point.
#include "backend/support/bsptree.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "backend/bounding/bbox.h"
#include "base/errors.h"

namespace qel
{

namespace
{

constexpr std::uint32_t kLeafFlag = 1;
constexpr std::uint32_t kLeafEmpty = 0;
constexpr std::uint32_t kLeafOne = 1;
constexpr std::uint32_t kLeafTwo = 2;
constexpr std::uint32_t kLeafList = 3;

// Padding of the objects' boxes when splits are placed.
constexpr float kSplitPadding = 0.00001f;

// Progress is reported after this many new nodes, not sooner.
constexpr std::uint32_t kProgressNodeStep = 1000;

// A point query pushes both children of an inner node: with inner nodes at
// depths below kMaxDepth it holds one pending sibling per level plus two.
constexpr std::size_t kPointStackSize = BSPTree::kMaxDepth + 1;

// Packs a leaf's kind and value around the leaf flag. Kind 2 with first object 5 gives 1 | 4 | 40
// = 45; reading back, (45 >> 1) & 3 is 2 and 45 >> 3 is 5. The value must not exceed kMaxIndex, or
// its top bits are shifted out.
inline std::uint32_t LeafHeader(std::uint32_t kind, std::uint32_t value)
{
    return kLeafFlag | (kind << 1) | (value << 3);
}

// Calls visit(index) for each object of a leaf, in order; stops early when
// visit returns true and reports whether it did.
template <typename Visit>
inline bool ForEachLeafObject(const BSPTree::Node& node, const std::vector<std::uint32_t>& lists,
                              Visit&& visit)
{
    const std::uint32_t kind = (node.header >> 1) & 3;
    // The value is an object index for kinds 1 and 2 but a count for a list, whose entries start
    // at lists[node.data].
    const std::uint32_t value = node.header >> 3;
    switch (kind)
    {
    case kLeafOne:
        return visit(value);
    case kLeafTwo:
        return visit(value) || visit(node.data);
    case kLeafList:
        for (std::uint32_t i = 0; i < value; ++i)
        {
            if (visit(lists[node.data + i]))
                return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace

// A default replaces only a value of exactly zero. A given miss chance of 0.2 is stored as 1.2,
// the same as the default.
BSPTree::BSPTree(std::uint32_t maxDepth, float objectIsectCost, float baseAccessCost, float childAccessCost,
                 float missChance)
    : bounds_min{0.0, 0.0, 0.0}, bounds_max{0.0, 0.0, 0.0},
      max_depth((maxDepth >= 1 && maxDepth <= kMaxDepth) ? maxDepth : kMaxDepth),
      object_isect_cost(objectIsectCost == 0.0f ? 150.0f : objectIsectCost),
      base_access_cost(baseAccessCost == 0.0f ? 1.0f : baseAccessCost),
      child_access_cost(childAccessCost == 0.0f ? 5.0f : childAccessCost),
      miss_chance(missChance == 0.0f ? 1.2f : missChance + 1.0f), last_progress_nodes(0), max_objects(0),
      reached_depth(0), aborts(0), empty_nodes(0), object_nodes(0), sum_objects(0), sum_abort_objects(0),
      sum_depths(0), object_count(0)
{
}

BSPTree::~BSPTree() = default;

// Clears the results of an earlier build, takes the union of the object boxes as the root cell,
// splits it recursively, then derives the statistics from the counters. With no objects the root
// becomes one empty leaf and the bounds stay inverted.
void BSPTree::build(const Progress& progress, const Objects& objects, std::uint32_t& nodeCount,
                    std::uint32_t& splitNodes, std::uint32_t& objectNodes, std::uint32_t& emptyNodes,
                    std::uint32_t& maxObjects, float& averageObjects, std::uint32_t& maxDepth,
                    float& averageDepth, std::uint32_t& abortCount, float& averageAborts,
                    float& averageAbortObjects, const qel_base::UCS2String&)
{
    last_progress_nodes = 0;
    max_objects = 0;
    reached_depth = 0;
    aborts = 0;
    empty_nodes = 0;
    object_nodes = 0;
    sum_objects = 0;
    sum_abort_objects = 0;
    sum_depths = 0;
    nodes.clear();
    lists.clear();
    indices.clear();
    object_count = 0;
    // Until the build finishes the tree holds nothing a query could reach.
    for (unsigned int a = 0; a < 3; ++a)
    {
        bounds_min[a] = 2e10;
        bounds_max[a] = -2e10;
    }
    progress(0);

    const std::uint32_t n = objects.size();
    if (n > kMaxIndex)
        throw qel_base::Exception("build", __FILE__, __LINE__, "Too many objects for the BSP tree.");

    // This array serves as a stack of index ranges during the recursion: the root's range 0 .. n -
    // 1 lies at the bottom and each split puts its children's ranges on top. The reserve is only a
    // head start, since the array may still grow.
    indices.reserve(4 * static_cast<std::size_t>(n));
    for (std::uint32_t i = 0; i < n; ++i)
        indices.push_back(i);
    for (std::vector<Split>& s : splits)
        s.reserve(2 * static_cast<std::size_t>(n));

    float cellMin[3] = {2e10f, 2e10f, 2e10f};
    float cellMax[3] = {-2e10f, -2e10f, -2e10f};
    for (std::uint32_t i = 0; i < n; ++i)
    {
        for (unsigned int a = 0; a < 3; ++a)
        {
            cellMin[a] = std::min(cellMin[a], objects.GetMin(a, i));
            cellMax[a] = std::max(cellMax[a], objects.GetMax(a, i));
        }
    }
    const double boundsMin[3] = {cellMin[0], cellMin[1], cellMin[2]};
    const double boundsMax[3] = {cellMax[0], cellMax[1], cellMax[2]};

    // The recursion fills in nodes that already exist, so the root needs its slot at index 0
    // first.
    nodes.push_back(Node{0, 0});
    BuildRecursive(progress, objects, 0, 0, n, cellMin, cellMax, max_depth);
    // Stored only now: a build that a progress report stops leaves a tree
    // whose queries find nothing.
    for (unsigned int a = 0; a < 3; ++a)
    {
        bounds_min[a] = boundsMin[a];
        bounds_max[a] = boundsMax[a];
    }
    object_count = n;

    for (std::vector<Split>& s : splits)
        std::vector<Split>().swap(s);
    progress(static_cast<std::uint32_t>(nodes.size()));

    // At least 1, because even an empty tree has a leaf at its root, so the averages below never
    // divide by zero. With 7 nodes and 4 leaves, 3 nodes are splits.
    const std::uint32_t leaves = object_nodes + empty_nodes;
    nodeCount = static_cast<std::uint32_t>(nodes.size());
    splitNodes = nodeCount - leaves;
    objectNodes = object_nodes;
    emptyNodes = empty_nodes;
    maxObjects = max_objects;
    averageObjects = static_cast<float>(static_cast<double>(sum_objects) / static_cast<double>(leaves));
    maxDepth = reached_depth;
    averageDepth = static_cast<float>(static_cast<double>(sum_depths) / static_cast<double>(leaves));
    abortCount = aborts;
    // A share of all leaves, while the next average is taken over the aborted leaves alone.
    averageAborts =
        aborts == 0 ? 0.0f : static_cast<float>(static_cast<double>(aborts) / static_cast<double>(leaves));
    averageAbortObjects =
        aborts == 0
            ? 0.0f
            : static_cast<float>(static_cast<double>(sum_abort_objects) / static_cast<double>(aborts));

    // Copying and swapping drops the spare capacity left from growing; the index stack is no
    // longer needed at all.
    std::vector<Node>(nodes).swap(nodes);
    std::vector<std::uint32_t>(lists).swap(lists);
    std::vector<std::uint32_t>().swap(indices);
}

// Turns the objects in indices[begin, end) into a leaf or a split at the given node slot. The cell
// arrays are narrowed in place for each child and restored afterwards, so the caller finds them
// unchanged, and so is the length of the index stack.
void BSPTree::BuildRecursive(const Progress& progress, const Objects& objects, std::uint32_t node,
                             std::size_t begin, std::size_t end, float cellMin[3], float cellMax[3],
                             std::uint32_t remaining)
{
    // The root is called with remaining equal to max_depth and so has depth 0.
    const std::uint32_t depth = max_depth - remaining;
    reached_depth = std::max(reached_depth, depth);
    const std::uint32_t built = static_cast<std::uint32_t>(nodes.size());
    // Nodes are added in pairs to a single root, so the count seen here is odd: the first report
    // comes at 1001 nodes and the next no sooner than 2003.
    if (built - last_progress_nodes > kProgressNodeStep)
    {
        last_progress_nodes = built;
        progress(built);
    }

    const std::size_t c = end - begin;
    unsigned int axis = 0;
    std::size_t event = 0;
    if (c == 0)
    {
        nodes[node] = Node{LeafHeader(kLeafEmpty, 0), 0};
        ++empty_nodes;
    }
    else if (remaining == 0 || c == 1)
    {
        // An abort is a leaf with objects at the depth limit, even one with a single object. Empty
        // leaves at the limit are not counted.
        if (remaining == 0)
        {
            ++aborts;
            sum_abort_objects += c;
        }
        SetObjectNode(node, begin, end);
    }
    else if (!FindSplit(objects, begin, end, cellMin, cellMax, axis, event))
        SetObjectNode(node, begin, end);
    else
    {
        std::vector<Split>& events = splits[axis];
        // Copied out before the events are sorted again below and before the children reuse the
        // same event arrays.
        const float position = events[event].position;
        const std::uint32_t first = static_cast<std::uint32_t>(nodes.size());
        // Both first and first + 1 must fit in the 29 bits of a child number.
        if (first > kMaxIndex - 1)
            throw qel_base::Exception("build", __FILE__, __LINE__, "Too many nodes in the BSP tree.");
        nodes.push_back(Node{0, 0});
        nodes.push_back(Node{0, 0});
        // Written by index after the two push_back calls, which may have moved the array. The
        // children are neighbours, so storing the first is enough: axis 2 with first child 7 gives
        // 4 | 56 = 60, whose clear bit 0 marks an inner node.
        nodes[node] = Node{(axis << 1) | (first << 3), std::bit_cast<std::uint32_t>(position)};

        // Events before the split go to the first child, the rest to the
        // second; an object with events on both sides goes to both.
        const std::size_t cut = event + ((events[event].tag & 1) != 0 ? 1 : 0);
        const std::size_t before = indices.size();
        // Sorting by object index brings the two events of an object together, so comparing with
        // the previous event removes duplicates. The test for i == from keeps the comparison
        // inside the range; otherwise an object that the first child already took could be missed
        // by the second.
        const auto collect = [&](std::size_t from, std::size_t to)
        {
            std::sort(events.begin() + static_cast<std::ptrdiff_t>(from),
                      events.begin() + static_cast<std::ptrdiff_t>(to), Split::CompareIndex());
            for (std::size_t i = from; i < to; ++i)
            {
                const std::uint32_t index = events[i].tag >> 1;
                if (i == from || index != (events[i - 1].tag >> 1))
                    indices.push_back(index);
            }
        };
        collect(0, cut);
        const std::size_t middle = indices.size();
        collect(cut, events.size());
        const std::size_t last = indices.size();

        const float savedMax = cellMax[axis];
        cellMax[axis] = position;
        BuildRecursive(progress, objects, first, before, middle, cellMin, cellMax, remaining - 1);
        cellMax[axis] = savedMax;
        const float savedMin = cellMin[axis];
        cellMin[axis] = position;
        BuildRecursive(progress, objects, first + 1, middle, last, cellMin, cellMax, remaining - 1);
        cellMin[axis] = savedMin;
        // Pops both children's ranges. The node's own range lies below them and is still needed by
        // callers further up.
        indices.resize(before);
        // Leaves without adding to sum_depths, which counts leaves only.
        return;
    }
    sum_depths += depth;
}

// Stores a leaf of at least one object. One or two indices fit in the node itself; from three on
// they are copied to lists, because the range in indices is discarded when the recursion returns.
void BSPTree::SetObjectNode(std::uint32_t node, std::size_t begin, std::size_t end)
{
    const std::size_t m = end - begin;
    ++object_nodes;
    max_objects = std::max(max_objects, static_cast<std::uint32_t>(m));
    sum_objects += m;
    if (m == 1)
        nodes[node] = Node{LeafHeader(kLeafOne, indices[begin]), 0};
    else if (m == 2)
        nodes[node] = Node{LeafHeader(kLeafTwo, indices[begin]), indices[begin + 1]};
    else
    {
        // The count has 29 bits in the header, while the start of the list has the full 32 bits of
        // data.
        if (m > kMaxIndex || lists.size() > UINT32_MAX - m)
            throw qel_base::Exception("build", __FILE__, __LINE__,
                                      "Too many objects in the BSP tree's leaves.");
        nodes[node] = Node{LeafHeader(kLeafList, static_cast<std::uint32_t>(m)),
                           static_cast<std::uint32_t>(lists.size())};
        lists.insert(lists.end(), indices.begin() + static_cast<std::ptrdiff_t>(begin),
                     indices.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

// Sweeps the sorted box ends along each axis and prices a plane at every end inside the cell. The
// chosen event is an index into splits[bestAxis], which must stay untouched until the caller has
// read it.
bool BSPTree::FindSplit(const Objects& objects, std::size_t begin, std::size_t end, const float cellMin[3],
                        const float cellMax[3], unsigned int& bestAxis, std::size_t& bestEvent)
{
    const std::uint32_t c = static_cast<std::uint32_t>(end - begin);
    // The cost of leaving the node a leaf, which a split must beat: two objects at the default
    // costs give 2 * 150 + 1 = 301.
    float bestCost = static_cast<float>(c) * object_isect_cost + base_access_cost;
    bool found = false;

    const float extent[3] = {cellMax[0] - cellMin[0], cellMax[1] - cellMin[1], cellMax[2] - cellMin[2]};
    // The sum of three different faces, half the surface area. The factor 2 cancels because only
    // ratios of areas are used.
    const float inverseArea = 1.0f / (extent[2] * extent[1] + (extent[2] + extent[1]) * extent[0]);

    for (unsigned int a = 0; a < 3; ++a)
    {
        const float e = extent[a];
        const float o1 = extent[(a + 1) % 3];
        const float o2 = extent[(a + 2) % 3];
        // The share of the area in the faces parallel to the plane; side is the share of the
        // remaining faces, so the two add up to 1. In a cube they are 1/3 and 2/3.
        const float face = o1 * o2 * inverseArea;
        const float side = (o1 + o2) * e * inverseArea;
        const float fixed = base_access_cost + (face + 1.0f) * child_access_cost;
        const float half = 0.5f * face;

        std::vector<Split>& events = splits[a];
        events.clear();
        // Objects right of the plane, straddling it, left of it. R wraps
        // below zero for objects counted twice; such planes then cost much.
        std::uint32_t right = c;
        std::uint32_t straddle = 0;
        std::uint32_t left = 0;
        for (std::size_t k = begin; k < end; ++k)
        {
            const std::uint32_t i = indices[k];
            const float lo = objects.GetMin(a, i) - kSplitPadding;
            const float hi = objects.GetMax(a, i) + kSplitPadding;
            if (!(lo < cellMax[a]) || !(hi > cellMin[a]))
                continue;
            if (lo < cellMin[a])
            {
                ++straddle;
                --right;
            }
            events.push_back(Split{2 * i, lo});
            events.push_back(Split{2 * i + 1, hi});
        }
        if (events.empty())
            continue;

        std::sort(events.begin(), events.end());
        // Infinite for a cell with no extent on this axis, but then no position lies strictly
        // between its bounds and the value goes unused.
        const float inverseExtent = 1.0f / e;
        for (std::size_t j = 0; j < events.size(); ++j)
        {
            const bool isEnd = (events[j].tag & 1) != 0;
            // An upper end is counted before its plane is priced and a lower end after it,
            // matching the cut made in BuildRecursive: an object that ends at the plane is left of
            // it, one that starts there is right of it.
            if (isEnd)
            {
                ++left;
                --straddle;
            }
            const float p = events[j].position;
            // Planes on the cell's border are left out, so both children are thinner than their
            // parent.
            if (p > cellMin[a] && p < cellMax[a])
            {
                const float t = (p - cellMin[a]) * inverseExtent;
                const float r = static_cast<float>(right);
                const float l = static_cast<float>(left);
                // In a cube with default costs, a middle plane with one object on each side costs
                // 150 * (1/3 + 1/3 + 2 * 1.2 / 6) + 1 + 4/3 * 5, about 167.7, and beats the leaf
                // cost of 301.
                const float cost =
                    object_isect_cost * ((1.0f - t) * side * r + t * side * l + (r + l) * miss_chance * half +
                                         static_cast<float>(straddle)) +
                    fixed;
                // On equal costs the leaf wins over a split, and an earlier plane or axis over a
                // later one.
                if (cost < bestCost)
                {
                    bestCost = cost;
                    bestAxis = a;
                    bestEvent = j;
                    found = true;
                }
            }
            if (!isEnd)
            {
                ++straddle;
                --right;
            }
        }
    }
    return found;
}

// Marking an object indexes the mailbox words directly, so this check is what keeps the index in
// range. Capacity counts whole words: a mailbox made for 40 objects has two and passes for up to
// 64.
void BSPTree::CheckMailbox(const Mailbox& mailbox) const
{
    if (mailbox.capacity() < object_count)
        throw qel_base::Exception("operator()", __FILE__, __LINE__,
                                  "BSP tree mailbox too small for its objects.");
}

// Follows the ray down to the nearest leaf and keeps the far children on the stack, each with the
// ray span inside it. The mailbox must be clear on entry, or marked objects are skipped.
bool BSPTree::operator()(const Vector3d& rayOrigin, const Vector3d& rayDirection, Intersect& intersect,
                         Mailbox& mailbox, double maxDistance) const
{
    if (nodes.empty())
        return false;
    const double origin[3] = {rayOrigin.x(), rayOrigin.y(), rayOrigin.z()};
    const double direction[3] = {rayDirection.x(), rayDirection.y(), rayDirection.z()};
    // A zero component gives an infinite inverse.
    const double inverse[3] = {1.0 / direction[0], 1.0 / direction[1], 1.0 / direction[2]};

    double tmin = 0.0;
    double tmax = 0.0;
    int side1 = 0;
    int side2 = 0;
    if (!Intersect_Box_Slabs(origin, direction, bounds_min, bounds_max, &tmin, &tmax, &side1, &side2))
        return false;
    // The ray enters the tree's box no nearer than the limit, so no object is tested; the callback
    // may already hold a hit from earlier.
    if (!(maxDistance > tmin))
        return intersect();
    CheckMailbox(mailbox);

    struct Entry
    {
        std::uint32_t node;
        double tmin;
        double tmax;
    };
    // At most one pending far child per level of inner nodes.
    Entry stack[kMaxDepth];
    std::size_t size = 0;

    // Marks the object before testing it, so a miss is not repeated in another cell. A hit lowers
    // maxDistance, which ends the walk sooner. Returning false makes the leaf loop go through all
    // its objects.
    const auto visit = [&](std::uint32_t index)
    {
        if (!mailbox.isSet(index))
        {
            mailbox.set(index);
            intersect(index, maxDistance);
        }
        return false;
    };

    std::uint32_t current = 0;
    for (;;)
    {
        const Node& node = nodes[current];
        if ((node.header & kLeafFlag) == 0)
        {
            const unsigned int a = (node.header >> 1) & 3;
            const float s = std::bit_cast<float>(node.data);
            // In double, like the cell's span: a depth rounded to float
            // could send a ray that meets the plane within the cell past
            // one of its children.
            const double t = (static_cast<double>(s) - origin[a]) * inverse[a];
            const std::uint32_t first = node.header >> 3;
            std::uint32_t nearChild = first;
            // The near child is the side holding the origin. For a plane at 3, origin 1 and
            // direction 2, t is 1 and the first child is near; with a span of 0 to 4 it is walked
            // over 0 to 1, and the second child waits with 1 to 4. An origin on the plane with a
            // negative direction starts in the upper child.
            if (s < origin[a] || (t == 0.0 && direction[a] < 0.0))
                nearChild = first + 1;
            const std::uint32_t farChild = nearChild == first ? first + 1 : first;

            // A ray parallel to the plane and starting on it (t is NaN)
            // lies in the near cell: an object it can meet there straddles
            // the plane and is in both children.
            if (std::isnan(t) || t < 0.0 || t > tmax)
                current = nearChild;
            else if (t < tmin)
                current = farChild;
            else
            {
                stack[size++] = Entry{farChild, t, tmax};
                current = nearChild;
                tmax = t;
            }
            continue;
        }

        ForEachLeafObject(node, lists, visit);

        if (size == 0)
            break;
        const Entry& entry = stack[--size];
        // Pending spans start no nearer the deeper they lie in the stack, so once the top one
        // starts at or beyond the nearest hit, the rest can be dropped too.
        if (!(entry.tmin < maxDistance))
            break;
        current = entry.node;
        tmin = entry.tmin;
        tmax = entry.tmax;
    }
    return intersect();
}

// Visits every cell holding the point, in no order of distance. As with the ray query, the mailbox
// must be clear on entry.
bool BSPTree::operator()(const Vector3d& point, Inside& inside, Mailbox& mailbox, bool stopAtFirst) const
{
    if (nodes.empty())
        return false;
    const double p[3] = {point.x(), point.y(), point.z()};
    for (unsigned int a = 0; a < 3; ++a)
    {
        if (p[a] < bounds_min[a] || p[a] > bounds_max[a])
            return false;
    }
    CheckMailbox(mailbox);

    std::uint32_t stack[kPointStackSize];
    std::size_t size = 0;
    stack[size++] = 0;

    // Returning true ends the whole query, which happens only with stopAtFirst and once the
    // callback reports a find.
    const auto visit = [&](std::uint32_t index)
    {
        if (mailbox.isSet(index))
            return false;
        mailbox.set(index);
        inside(index);
        return stopAtFirst && inside();
    };

    while (size > 0)
    {
        const Node& node = nodes[stack[--size]];
        if ((node.header & kLeafFlag) == 0)
        {
            const unsigned int a = (node.header >> 1) & 3;
            const double s = std::bit_cast<float>(node.data);
            const std::uint32_t first = node.header >> 3;
            // A point exactly on the plane goes to both children, since an object may touch the
            // plane from either side: with a plane at 2, a coordinate of 2 pushes both and 1.5
            // only the first.
            if (s >= p[a])
                stack[size++] = first;
            if (p[a] >= s)
                stack[size++] = first + 1;
            continue;
        }
        if (ForEachLeafObject(node, lists, visit))
            return true;
    }
    // Without stopAtFirst, finds are reported here, after all cells have been visited.
    return inside();
}

} // namespace qel
