#include "backend/bounding/bsphere.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "qelmem.h"

namespace qel
{

namespace
{

// The axis whose centres spread widest: z when its extent exceeds the
// larger of the others, else y when it exceeds that of x, else x.
int Split_Axis(BSphere_Tree_Struct* const* items, int first, int last)
{
    double low[3], high[3];
    for (int axis = 0; axis < 3; ++axis)
        low[axis] = high[axis] = items[first]->centre[axis];
    for (int i = first + 1; i < last; ++i)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            low[axis] = std::min(low[axis], items[i]->centre[axis]);
            high[axis] = std::max(high[axis], items[i]->centre[axis]);
        }
    }
    const double x = high[0] - low[0], y = high[1] - low[1], z = high[2] - low[2];
    if (z > std::max(x, y))
        return 2;
    return y > x ? 1 : 0;
}

// Appends a node to the array, growing it to 1.5 times its room when full.
void Append_Node(BSphere_Tree_Struct**& elements, int& count, int& room, BSphere_Tree_Struct* node)
{
    if (count >= room)
    {
        const int grown = std::max(room + 1, static_cast<int>(1.5 * room));
        elements = static_cast<BSphere_Tree_Struct**>(QEL_REALLOC(
            elements, static_cast<std::size_t>(grown) * sizeof(BSphere_Tree_Struct*), "bounding slabs"));
        room = grown;
    }
    elements[count++] = node;
}

// A group node over items first .. last - 1, in their order, appended to the
// array and stored in *root.
void Make_Group(BSphere_Tree_Struct** root, BSphere_Tree_Struct**& elements, int& count, int& room, int first,
                int last)
{
    const int n = last - first;
    auto** children = static_cast<BSphere_Tree_Struct**>(
        QEL_MALLOC(static_cast<std::size_t>(n) * sizeof(BSphere_Tree_Struct*), kBSphereTag));
    BSphere_Tree_Struct* node;
    try
    {
        node = static_cast<BSphere_Tree_Struct*>(QEL_MALLOC(sizeof(BSphere_Tree_Struct), kBSphereTag));
    }
    catch (...)
    {
        QEL_FREE(children);
        throw;
    }
    node->entry_count = static_cast<short>(n);
    node->link = children;
    for (int axis = 0; axis < 3; ++axis)
        node->centre[axis] = elements[first]->centre[axis];
    node->radius2 = elements[first]->radius2;
    for (int i = 0; i < n; ++i)
    {
        BSphere_Tree_Struct* child = elements[first + i];
        children[i] = child;
        if (i > 0)
            Merge_Spheres(node->centre, &node->radius2, child->centre, child->radius2);
    }
    try
    {
        Append_Node(elements, count, room, node);
    }
    catch (...)
    {
        // Not yet reachable from the array: freed here, its children stay
        // in the array for the caller.
        QEL_FREE(children);
        QEL_FREE(node);
        throw;
    }
    *root = node;
}

// One pass over items first .. last - 1: sorts them along the axis of widest
// spread and either groups them in one node or splits them where the
// summed squared radii of the two sides are least, grouping each side the
// same way (left side first). True when the range was split.
bool Sort_And_Split(BSphere_Tree_Struct** root, BSphere_Tree_Struct**& elements, int& count, int first,
                    int last, int& room)
{
    if (last - first <= 0)
        return false;

    std::vector<std::pair<int, int>> pending{{first, last}};
    std::vector<double> left, right;
    bool split = false;
    while (!pending.empty())
    {
        const auto [begin, end] = pending.back();
        pending.pop_back();
        const int n = end - begin;

        const int axis = Split_Axis(elements, begin, end);
        // A strict weak ordering, as std::sort requires.
        std::sort(elements + begin, elements + end,
                  [axis](const BSphere_Tree_Struct* a, const BSphere_Tree_Struct* b)
                  { return a->centre[axis] < b->centre[axis]; });

        int best = -1;
        if (n > 4)
        {
            left.resize(static_cast<std::size_t>(n));
            right.resize(static_cast<std::size_t>(n));
            double centre[3];
            double radius2 = elements[begin]->radius2;
            std::copy(elements[begin]->centre, elements[begin]->centre + 3, centre);
            for (int i = 0; i < n; ++i)
            {
                const BSphere_Tree_Struct* item = elements[begin + i];
                if (i > 0)
                    Merge_Spheres(centre, &radius2, item->centre, item->radius2);
                left[i] = radius2;
            }
            radius2 = elements[end - 1]->radius2;
            std::copy(elements[end - 1]->centre, elements[end - 1]->centre + 3, centre);
            for (int i = n - 1; i >= 0; --i)
            {
                const BSphere_Tree_Struct* item = elements[begin + i];
                if (i < n - 1)
                    Merge_Spheres(centre, &radius2, item->centre, item->radius2);
                right[i] = radius2;
            }

            double bestCost = (n - 3.0) * right[0];
            for (int i = 0; i < n - 1; ++i)
            {
                const double cost = (i + 1) * left[i] + (n - 1 - i) * right[i + 1];
                if (cost < bestCost)
                {
                    bestCost = cost;
                    best = i;
                }
            }
            // A node counts its children in 16 bits: a larger group that no
            // split improves is halved.
            if (best < 0 && n > SHRT_MAX)
                best = n / 2 - 1;
        }

        if (best < 0)
        {
            Make_Group(root, elements, count, room, begin, end);
            continue;
        }
        split = true;
        // The left side is grouped first: pushed last.
        pending.emplace_back(begin + best + 1, end);
        pending.emplace_back(begin, begin + best + 1);
    }
    return split;
}

} // namespace

void Merge_Spheres(double centre[3], double* radius2, const double centre2[3], double radius2Second)
{
    const double dx = centre2[0] - centre[0], dy = centre2[1] - centre[1], dz = centre2[2] - centre[2];
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double r = std::sqrt(*radius2);
    const double r2 = std::sqrt(radius2Second);
    if (d + r <= r2)
    {
        centre[0] = centre2[0];
        centre[1] = centre2[1];
        centre[2] = centre2[2];
        *radius2 = radius2Second;
        return;
    }
    if (d + r2 <= r)
        return;
    const double a = ((r - r2) / d + 1.0) / 2.0;
    const double b = ((r2 - r) / d + 1.0) / 2.0;
    for (int axis = 0; axis < 3; ++axis)
        centre[axis] = centre[axis] * a + centre2[axis] * b;
    const double radius = (d + r + r2) / 2.0;
    *radius2 = radius * radius;
}

void Build_Bounding_Sphere_Hierarchy(BSphere_Tree_Struct** root, int numOfElements,
                                     BSphere_Tree_Struct**& elements)
{
    if (numOfElements <= 0)
        return;
    int count = numOfElements;
    int room = 2 * numOfElements;
    int first = 0, last = numOfElements;
    while (Sort_And_Split(root, elements, count, first, last, room))
    {
        first = last;
        last = count;
    }
}

void Destroy_Bounding_Sphere_Hierarchy(BSphere_Tree_Struct* node)
{
    if (node == nullptr)
        return;
    // Iterative, so that no tree depth can exhaust the stack.
    std::vector<BSphere_Tree_Struct*> pending{node};
    while (!pending.empty())
    {
        BSphere_Tree_Struct* current = pending.back();
        pending.pop_back();
        if (current->entry_count > 0)
        {
            BSphere_Tree_Struct** children = current->Children();
            for (int i = current->entry_count - 1; i >= 0; --i)
                pending.push_back(children[i]);
            QEL_FREE(children);
            current->link = nullptr;
        }
        QEL_FREE(current);
    }
}

} // namespace qel
