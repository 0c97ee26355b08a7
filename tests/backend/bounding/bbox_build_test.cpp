// The tree build against a plain rendering of its rules: one std::sort of
// each range on the axis of greatest extent, the surface-area cost, a group
// per part appended after the pass's items, passes over the new groups until
// one node is left, and the unbounded leaves in a group first under the root.
// The build under test keeps sorted orders between splits and works on
// several threads; the trees must agree node for node, boxes bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/lighting/lightsource.h"
#include "backend/scene/objectops.h"
#include "backend/scene/objects.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "qelmem.h"

namespace
{

using qel::BBox_Tree_Struct;
using qel::Bounding_Box_Struct;

// A node of the reference tree; children index the reference's nodes.
struct RefNode
{
    Bounding_Box_Struct box;
    bool infinite = false;
    // Stays 0 in a group; Difference reads it just for nodes without children.
    std::size_t payload = 0;
    std::vector<std::size_t> children;
};

// Works out the whole tree in its constructor; afterwards the tests read nodes and root. Nodes
// refer to each other by index because the vector grows while groups are added, which would
// invalidate pointers into it.
class ReferenceTree
{
public:
    // Leaves 0 .. finite.size() - 1 are the bounded ones, in order, then
    // the unbounded ones; a leaf's payload is its index.
    ReferenceTree(const std::vector<Bounding_Box_Struct>& finite,
                  const std::vector<Bounding_Box_Struct>& infinite)
    {
        // Leaves go in before any group, so that a leaf's node index, its payload and its place in
        // the caller's payload list are the same number.
        for (const Bounding_Box_Struct& box : finite)
            AddLeaf(box, false);
        for (const Bounding_Box_Struct& box : infinite)
            AddLeaf(box, true);
        // Holds node indexes. SortAndSplit reorders the range it is given and appends the groups
        // it makes at the end.
        std::vector<std::size_t> array(finite.size());
        for (std::size_t i = 0; i < finite.size(); ++i)
            array[i] = i;

        if (!finite.empty())
        {
            std::size_t first = 0;
            std::size_t last = array.size();
            // A pass that split has appended its groups from the old end on, and these are the
            // items of the next pass. A pass that put its whole range into one group returns
            // false, and that group is the root, so a single box still ends up under a group of
            // its own.
            while (SortAndSplit(array, first, last))
            {
                first = last;
                last = array.size();
            }
        }
        if (!infinite.empty())
        {
            std::vector<std::size_t> level;
            for (std::size_t i = 0; i < infinite.size(); ++i)
                level.push_back(finite.size() + i);
            // The body runs at least once, so even a single unbounded leaf is wrapped in a group.
            // Each round replaces the level by groups of consecutive nodes, at most
            // kMaxBBoxEntries in each.
            do
            {
                std::vector<std::size_t> next;
                for (std::size_t i = 0; i < level.size(); i += qel::kMaxBBoxEntries)
                {
                    const std::size_t end = std::min<std::size_t>(level.size(), i + qel::kMaxBBoxEntries);
                    const std::size_t group =
                        Group(std::vector<std::size_t>(level.begin() + static_cast<std::ptrdiff_t>(i),
                                                       level.begin() + static_cast<std::ptrdiff_t>(end)));
                    nodes[group].infinite = true;
                    next.push_back(group);
                }
                level.swap(next);
            } while (level.size() > 1);
            if (haveRoot)
            {
                RefNode& top = nodes[root];
                // The unbounded group goes in front of the root's children, which can give the
                // root one child more than kMaxBBoxEntries. Its box and flag are then renewed to
                // take in the newcomer.
                top.children.insert(top.children.begin(), level.front());
                top.box = Enclose(top.children);
                top.infinite = true;
            }
            else
            {
                // Without bounded leaves, the last group made above is itself the root.
                root = level.front();
                haveRoot = true;
            }
        }
    }

    std::vector<RefNode> nodes;
    std::size_t root = 0;
    bool haveRoot = false;

private:
    void AddLeaf(const Bounding_Box_Struct& box, bool infinite)
    {
        RefNode leaf;
        leaf.box = box;
        leaf.infinite = infinite;
        // Taken before the push, so it equals the index the leaf is about to get.
        leaf.payload = nodes.size();
        nodes.push_back(leaf);
    }

    static float Key(const Bounding_Box_Struct& box, int axis)
    {
        // Twice the box's centre: corner 1 and length 3 give 5. The sum is made in double and
        // rounded once to float, and that rounding decides which keys count as equal.
        const float key = static_cast<float>(2.0 * box.corner[axis] + static_cast<double>(box.lengths[axis]));
        // A NaN would break the strict weak ordering that std::sort requires.
        return std::isnan(key) ? HUGE_VALF : key;
    }

    static double HalfArea(const double lower[3], const double upper[3])
    {
        double d[3];
        // Narrowing each side to float belongs to the cost rule: it can change which of two nearly
        // equal splits is cheaper.
        for (int axis = 0; axis < 3; ++axis)
            d[axis] = static_cast<float>(upper[axis] - lower[axis]);
        // Half the surface of the box: sides 1, 2 and 3 give 1 * 5 + 2 * 3 = 11, out of 22.
        return d[0] * (d[1] + d[2]) + d[1] * d[2];
    }

    Bounding_Box_Struct Enclose(const std::vector<std::size_t>& members) const
    {
        // The bounds start inverted, so the first member with coordinates within 2e10 replaces
        // both.
        double lower[3] = {2e10, 2e10, 2e10};
        double upper[3] = {-2e10, -2e10, -2e10};
        for (std::size_t member : members)
            for (int axis = 0; axis < 3; ++axis)
            {
                const Bounding_Box_Struct& box = nodes[member].box;
                lower[axis] = std::min(lower[axis], static_cast<double>(box.corner[axis]));
                // Corner and length are widened before the addition, so the upper edge brings no
                // float rounding into Store_BBox_Outward.
                upper[axis] = std::max(upper[axis], static_cast<double>(box.corner[axis]) +
                                                        static_cast<double>(box.lengths[axis]));
            }
        Bounding_Box_Struct box;
        qel::Store_BBox_Outward(box, lower, upper, std::numeric_limits<float>::max());
        return box;
    }

    std::size_t Group(std::vector<std::size_t> members)
    {
        RefNode group;
        // The box has to be computed before the member list is moved away.
        group.box = Enclose(members);
        group.children = std::move(members);
        nodes.push_back(std::move(group));
        return nodes.size() - 1;
    }

    // Sorts and divides array[first, last), recursing into the left part of a split and looping on
    // the right part, until each part has become one group. Returns whether it split at all; false
    // means that the whole range became a single group. New groups are appended to the array in
    // left-to-right order, so the positions of the range stay good even when the storage moves.
    bool SortAndSplit(std::vector<std::size_t>& array, std::size_t first, std::size_t last)
    {
        bool split = false;
        while (last > first)
        {
            const std::size_t n = last - first;
            double lower[3] = {2e10, 2e10, 2e10};
            double upper[3] = {-2e10, -2e10, -2e10};
            for (std::size_t i = first; i < last; ++i)
                for (int axis = 0; axis < 3; ++axis)
                {
                    const Bounding_Box_Struct& box = nodes[array[i]].box;
                    lower[axis] = std::min(lower[axis], static_cast<double>(box.corner[axis]));
                    // This edge is added in float, unlike the double sums of the cost sweeps
                    // below. On nearly equal extents the rounding can decide the axis, so the two
                    // forms are not interchangeable.
                    upper[axis] =
                        std::max(upper[axis], static_cast<double>(box.corner[axis] + box.lengths[axis]));
                }
            const double ex = upper[0] - lower[0], ey = upper[1] - lower[1], ez = upper[2] - lower[2];
            // Ties go to the lower axis: extents 4, 4, 4 choose x, and 2, 5, 5 choose y because z
            // is not strictly greater.
            const int axis = ez > std::max(ex, ey) ? 2 : ey > ex ? 1 : 0;
            // std::sort is not stable, so where keys tie the result depends on the library's
            // algorithm and on the order in which the range arrived. The expected tree includes
            // that outcome; a stable sort here could give another tree.
            std::sort(array.begin() + static_cast<std::ptrdiff_t>(first),
                      array.begin() + static_cast<std::ptrdiff_t>(last),
                      [this, axis](std::size_t a, std::size_t b)
                      { return Key(nodes[a].box, axis) < Key(nodes[b].box, axis); });

            // The offset of the last item of the left part; n stands for no split.
            std::size_t best = n;
            // Ranges of one to four items are not costed; they are split just when they exceed
            // kMaxBBoxEntries.
            if (n >= 5)
            {
                // left[i] is the half area around items 0 to i of the range, right[i] the one
                // around items i to n - 1. One sweep fills each, so that all splits are costed in
                // linear time.
                std::vector<double> left(n), right(n);
                double lo[3] = {2e10, 2e10, 2e10}, hi[3] = {-2e10, -2e10, -2e10};
                for (std::size_t i = 0; i < n; ++i)
                {
                    const Bounding_Box_Struct& box = nodes[array[first + i]].box;
                    for (int a = 0; a < 3; ++a)
                    {
                        lo[a] = std::min(lo[a], static_cast<double>(box.corner[a]));
                        hi[a] = std::max(hi[a], static_cast<double>(box.corner[a]) +
                                                    static_cast<double>(box.lengths[a]));
                    }
                    left[i] = HalfArea(lo, hi);
                }
                double rlo[3] = {2e10, 2e10, 2e10}, rhi[3] = {-2e10, -2e10, -2e10};
                // The test sees the unsigned index before its decrement, so the body runs for n -
                // 1 down to 0.
                for (std::size_t i = n; i-- > 0;)
                {
                    const Bounding_Box_Struct& box = nodes[array[first + i]].box;
                    for (int a = 0; a < 3; ++a)
                    {
                        rlo[a] = std::min(rlo[a], static_cast<double>(box.corner[a]));
                        rhi[a] = std::max(rhi[a], static_cast<double>(box.corner[a]) +
                                                      static_cast<double>(box.lengths[a]));
                    }
                    right[i] = HalfArea(rlo, rhi);
                }
                // A split has to beat keeping the range whole, which costs its half area times n -
                // 3. With n = 5 and half area 10 that is 20; a split after two items with half
                // areas 3 and 4 costs 2 * 3 + 3 * 4 = 18 and wins.
                double lowest = right[0] * (static_cast<double>(n) - 3.0);
                for (std::size_t i = 0; i + 1 < n; ++i)
                {
                    const double cost =
                        static_cast<double>(i + 1) * left[i] + static_cast<double>(n - 1 - i) * right[i + 1];
                    // Strictly less, so the leftmost of equally cheap splits is kept.
                    if (cost < lowest)
                    {
                        lowest = cost;
                        best = i;
                    }
                }
            }
            // A range too large for one group has to be split even when no split pays. It is cut
            // in the middle: n = 100 gives best = 49 and two parts of 50.
            if (best == n && n > qel::kMaxBBoxEntries)
                best = n / 2 - 1;

            if (best == n)
            {
                // Each new group overwrites root; the value that remains is the group of the pass
                // that returned false.
                root = Group(std::vector<std::size_t>(array.begin() + static_cast<std::ptrdiff_t>(first),
                                                      array.begin() + static_cast<std::ptrdiff_t>(last)));
                haveRoot = true;
                array.push_back(root);
                return split;
            }
            split = true;
            // The left part goes first so that its groups come before those of the right part in
            // the next pass.
            SortAndSplit(array, first, first + best + 1);
            first += best + 1;
        }
        return split;
    }
};

// Whether the built tree is the reference tree: counts, flags, boxes (bit
// for bit), payloads and the order of children. Empty on success, else
// where they part.
std::string Difference(const BBox_Tree_Struct* built, const ReferenceTree& reference,
                       const std::vector<void*>& payloads)
{
    // Depth-first walk with an explicit stack; each pair is a built node and the index of the
    // reference node it must equal.
    std::vector<std::pair<const BBox_Tree_Struct*, std::size_t>> pending{{built, reference.root}};
    std::size_t visited = 0;
    while (!pending.empty())
    {
        const auto [node, index] = pending.back();
        pending.pop_back();
        const RefNode& expected = reference.nodes[index];
        // The number counts visits and is no reference index; the last child is visited first,
        // since pairs are taken from the back.
        const std::string where = "node " + std::to_string(visited++) + ": ";
        // Counts are compared first because the loop at the end reads as many built children as
        // the reference has.
        if (static_cast<std::size_t>(node->entry_count) != expected.children.size())
            return where + "entry_count " + std::to_string(node->entry_count) + ", expected " +
                   std::to_string(expected.children.size());
        if ((node->infinite != 0) != expected.infinite)
            return where + "infinite flag";
        // Comparing bytes tells -0 from +0, which == on the floats would let pass.
        if (std::memcmp(&node->box, &expected.box, sizeof expected.box) != 0)
            return where + "box";
        if (expected.children.empty())
        {
            // The counts agreed, so the built node is a leaf as well, and its link must be the
            // very pointer the leaf was made for.
            if (node->link != payloads[expected.payload])
                return where + "payload";
            continue;
        }
        for (std::size_t i = 0; i < expected.children.size(); ++i)
            pending.push_back({node->Children()[i], expected.children[i]});
    }
    return "";
}

// A random box of `kind`: 0 anywhere, 1 flat on one axis, 2 a point, 3 as
// large as the unbounded box, 4 on a coarse grid (keys equal often), 5 a
// copy of an earlier box, 6 an earlier box's centre with another size, 7 in
// one of a few layers on z.
Bounding_Box_Struct RandomBox(std::mt19937& random, int kind, const std::vector<Bounding_Box_Struct>& earlier)
{
    std::uniform_real_distribution<double> place(-50.0, 50.0);
    std::uniform_real_distribution<double> size(0.0, 4.0);
    std::uniform_int_distribution<int> grid(-6, 6);
    Bounding_Box_Struct box;
    // Kinds 5 and 6 need an earlier box, so the first box of a case falls back to kind 0.
    if ((kind == 5 || kind == 6) && earlier.empty())
        kind = 0;
    switch (kind)
    {
    case 1:
    case 2:
    case 0:
        // Kinds 1 and 2 start as ordinary boxes and are flattened afterwards. The compiler chooses
        // the order in which the arguments draw their numbers, so one seed can give different
        // boxes under different compilers; both trees still get the same ones.
        qel::Make_BBox(box, place(random), place(random), place(random), size(random), size(random),
                       size(random));
        if (kind == 1)
            box.lengths[random() % 3] = 0.0f;
        if (kind == 2)
            box.lengths[0] = box.lengths[1] = box.lengths[2] = 0.0f;
        break;
    case 3:
        qel::Make_Unbounded_BBox(box);
        break;
    case 4:
    {
        // Corners from -6 to 6 with a side of 1 or 2 leave at most 26 different keys (2 * corner +
        // side) on an axis, so a thousand boxes tie often.
        const double side = random() % 2 == 0 ? 1.0 : 2.0;
        qel::Make_BBox(box, grid(random), grid(random), grid(random), side, side, side);
        break;
    }
    case 5:
        box = earlier[random() % earlier.size()];
        break;
    case 7:
    {
        // Random across, in layers: keys on z are often equal, on x and y
        // hardly ever.
        std::uniform_int_distribution<int> layer(0, 40);
        // The fixed depth of 30 keeps the z extent of a range at 30 or more. Once splits have
        // narrowed x and y below that, the sort moves to z, where 41 layers give at most 41 keys.
        qel::Make_BBox(box, place(random), place(random), 0.5 * layer(random), size(random), size(random),
                       30.0);
        break;
    }
    default:
    {
        const Bounding_Box_Struct& other = earlier[random() % earlier.size()];
        const double grow = size(random);
        // Moving the corner by -grow and adding 2 * grow to the length keeps the centre, and so
        // the key, up to rounding: corner 1, length 3 and grow 2 become -1 and 7, and both give 5.
        qel::Make_BBox(box, other.corner[0] - grow, other.corner[1] - grow, other.corner[2] - grow,
                       other.lengths[0] + 2 * grow, other.lengths[1] + 2 * grow, other.lengths[2] + 2 * grow);
        break;
    }
    }
    return box;
}

struct BuildCase
{
    const char* name;
    std::size_t count;
    // Weights of the kinds of RandomBox.
    std::vector<int> weights;
    // Leaves flagged as unbounded, which come on top of count.
    std::size_t unbounded;
};

TEST(BBoxBuildTest, TreeIsTheCostRulesTreeNodeForNodeOnAnyThreadCount)
{
    // The position in the list is the kind passed to RandomBox. These weights sum to 105, so about
    // four boxes in seven are of kind 0.
    const std::vector<int> mixed = {60, 6, 4, 2, 10, 10, 8, 5};
    const std::vector<int> gridOnly = {0, 0, 0, 0, 1, 0, 0, 0};
    // About one box in 21 is new and the rest repeat earlier ones, so the 3000 boxes of this case
    // hold some 140 different ones.
    const std::vector<int> copies = {1, 0, 0, 0, 0, 20, 0, 0};
    const std::vector<int> layers = {0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<BuildCase> cases = {
        {"one box", 1, mixed, 0},
        {"four boxes", 4, mixed, 0},
        {"five boxes", 5, mixed, 2},
        {"only unbounded leaves", 0, mixed, 3},
        {"a hundred", 100, mixed, 1},
        {"grid of a thousand", 1000, gridOnly, 0},
        {"copies of a few boxes", 3000, copies, 0},
        {"twenty thousand mixed", 20000, mixed, 2},
        {"a hundred thousand mixed", 100000, mixed, 1},
        {"a hundred thousand on a grid", 100000, gridOnly, 0},
        {"layers of twenty thousand", 20000, layers, 0},
        {"layers of a hundred thousand", 100000, layers, 0},
    };
    // One generator with a fixed seed runs through all the cases, so a change to one case gives
    // the later ones other boxes.
    std::mt19937 random(11);
    for (const BuildCase& c : cases)
    {
        std::discrete_distribution<int> kind(c.weights.begin(), c.weights.end());
        // The unbounded leaves keep value-initialised boxes; the flag passed to Create_BBox_Leaf
        // marks them, not their size.
        std::vector<Bounding_Box_Struct> finite, infinite(c.unbounded);
        for (std::size_t i = 0; i < c.count; ++i)
            finite.push_back(RandomBox(random, kind(random), finite));
        const ReferenceTree reference(finite, infinite);
        ASSERT_TRUE(reference.haveRoot) << c.name;

        // Payloads stand for objects; the builder never reads them.
        std::vector<int> objects(finite.size() + infinite.size());
        // These are addresses of elements of objects, which therefore must not be resized from
        // here on.
        std::vector<void*> payloads;
        for (int& object : objects)
            payloads.push_back(&object);

        for (unsigned threads : {1u, 6u})
        {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " thread(s)");
            auto** leaves = static_cast<BBox_Tree_Struct**>(
                QEL_MALLOC(std::max<std::size_t>(2 * finite.size(), 1) * sizeof(BBox_Tree_Struct*), "test"));
            std::vector<BBox_Tree_Struct*> unbounded;
            // Each round makes its own leaves from the same boxes. Payloads are numbered as in the
            // reference, with the unbounded ones starting at finite.size().
            for (std::size_t i = 0; i < finite.size(); ++i)
                leaves[i] = qel::Create_BBox_Leaf(finite[i], payloads[i], false);
            for (std::size_t i = 0; i < infinite.size(); ++i)
                unbounded.push_back(qel::Create_BBox_Leaf(infinite[i], payloads[finite.size() + i], true));

            BBox_Tree_Struct* root = nullptr;
            std::uint64_t room = 0;
            qel::Build_BBox_Tree(&root, finite.size(), leaves, infinite.size(), unbounded.data(), room,
                                 threads);
            // Freed before the comparison, so the finished tree must not depend on this array.
            QEL_FREE(leaves);
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(Difference(root, reference, payloads), "");
            qel::Destroy_BBox_Tree(root);
        }
    }
}

// The scene's tree is the same on any number of threads: equal spheres on a
// lattice, many of them with equal keys on every axis, and a plane.
TEST(BBoxBuildTest, SceneTreeIsTheSameOnOneAndOnSeveralThreads)
{
    std::vector<qel::ObjectBase*> objects;
    for (int i = 0; i < 30000; ++i)
    {
        auto* sphere = new qel::Sphere();
        // Rows of 40, 30 rows to a layer, 25 layers, with z shifted by 0, 0.5 or 1. For i = 1241
        // the centre is (1, 1, 1 + 0.5 * 2) = (1, 1, 2). The radii alternate between 0.25 and 0.5.
        sphere->center = qel::Vector3d(i % 40, (i / 40) % 30, i / 1200 + 0.5 * (i % 3));
        sphere->radius = 0.25 + 0.25 * (i % 2);
        sphere->Compute_BBox();
        objects.push_back(sphere);
    }
    auto* plane = new qel::Plane();
    plane->Flags |= qel::FLAG_UNBOUNDED;
    objects.push_back(plane);

    BBox_Tree_Struct* trees[2] = {nullptr, nullptr};
    const unsigned threads[2] = {1, 6};
    for (int t = 0; t < 2; ++t)
    {
        std::uint32_t finite, infinite, lights;
        qel::Build_Bounding_Slabs(&trees[t], objects, finite, infinite, lights, threads[t]);
        EXPECT_EQ(finite, 30000u);
        EXPECT_EQ(infinite, 1u);
    }
    std::vector<std::pair<const BBox_Tree_Struct*, const BBox_Tree_Struct*>> pending{{trees[0], trees[1]}};
    std::size_t nodes = 0;
    while (!pending.empty())
    {
        const auto [a, b] = pending.back();
        pending.pop_back();
        ++nodes;
        // With equal counts, the loop below can walk both child lists by one index.
        ASSERT_EQ(a->entry_count, b->entry_count);
        ASSERT_EQ(a->infinite, b->infinite);
        ASSERT_EQ(std::memcmp(&a->box, &b->box, sizeof a->box), 0);
        if (a->entry_count == 0)
        {
            // Both trees were built from the same objects, so matching leaves must hold the same
            // address.
            ASSERT_EQ(a->link, b->link);
        }
        for (short i = 0; i < a->entry_count; ++i)
            pending.push_back({a->Children()[i], b->Children()[i]});
    }
    // The 30001 objects each have a leaf, so a higher count shows that the walk also passed
    // through groups.
    EXPECT_GT(nodes, 30001u);
    for (BBox_Tree_Struct* tree : trees)
        qel::Destroy_BBox_Tree(tree);
    qel::Destroy_Object(objects);
}

// The scene's leaves are made in blocks on the build's threads: with
// unbounded objects, light sources with and without a shape, and bounded
// objects spread over the blocks, the counts and the tree (leaves in the
// order of the objects) are those of the rules on one thread and on six.
TEST(BBoxBuildTest, SceneLeavesAcrossBlocksKeepTheObjectsOrder)
{
    std::vector<qel::ObjectBase*> objects;
    std::vector<Bounding_Box_Struct> finite, infinite;
    std::vector<void*> finitePayloads, infinitePayloads;
    std::uint32_t lights = 0;
    std::mt19937 random(3);
    std::uniform_int_distribution<int> place(0, 300);
    // Centres lie on whole numbers in x and y and on half steps in z, so among this many spheres
    // keys tie often.
    const auto newSphere = [&place, &random]()
    {
        auto* sphere = new qel::Sphere();
        sphere->center = qel::Vector3d(place(random), place(random), 0.5 * place(random));
        sphere->radius = 0.5 + 0.25 * (place(random) % 3);
        sphere->Compute_BBox();
        return sphere;
    };
    for (int i = 0; i < 70000; ++i)
    {
        // The order of the tests matters where remainders coincide: i = 3301 leaves 7 by 61 and 3
        // by 97, and becomes a plane.
        if (i % 61 == 7)
        {
            auto* plane = new qel::Plane();
            plane->Flags |= qel::FLAG_UNBOUNDED;
            objects.push_back(plane);
            // The plane's box is expected unchanged, while the bounded boxes below go through
            // Widened_BBox first.
            infinite.push_back(plane->bbox);
            infinitePayloads.push_back(plane);
        }
        else if (i % 97 == 3)
            objects.push_back(new qel::LightSource());
        else if (i % 89 == 5)
        {
            auto* light = new qel::LightSource();
            qel::Sphere* shape = newSphere();
            light->children.push_back(shape);
            objects.push_back(light);
            // The expected leaf carries the shape's box and address, not the light's; the light
            // itself shows up just in the count. A light without a shape, as made above, adds to
            // none of the expectations.
            finite.push_back(qel::Widened_BBox(shape->bbox));
            finitePayloads.push_back(shape);
            ++lights;
        }
        else
        {
            qel::Sphere* sphere = newSphere();
            objects.push_back(sphere);
            finite.push_back(qel::Widened_BBox(sphere->bbox));
            finitePayloads.push_back(sphere);
        }
    }
    const ReferenceTree reference(finite, infinite);
    // Bounded payloads first, then the unbounded ones, to match the leaf numbering of
    // ReferenceTree.
    std::vector<void*> payloads(finitePayloads);
    payloads.insert(payloads.end(), infinitePayloads.begin(), infinitePayloads.end());

    for (unsigned threads : {1u, 6u})
    {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        BBox_Tree_Struct* root = nullptr;
        std::uint32_t finiteCount = 0, infiniteCount = 0, lightCount = 0;
        qel::Build_Bounding_Slabs(&root, objects, finiteCount, infiniteCount, lightCount, threads);
        EXPECT_EQ(finiteCount, finite.size());
        EXPECT_EQ(infiniteCount, infinite.size());
        EXPECT_EQ(lightCount, lights);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Difference(root, reference, payloads), "");
        qel::Destroy_BBox_Tree(root);
    }
    qel::Destroy_Object(objects);
}

} // namespace

// The build's tracked memory at its peak, beyond the tree it leaves, on one
// thread (where the arena's blocks fill in a fixed order): the pass's arrays
// share one work area and go, as the array of leaves does, before the tree's
// block is made. Held together to the end they come to about 135 bytes per
// object over this scene.
TEST(BBoxBuildTest, SceneBuildWorkingMemoryDoesNotPileUp)
{
    std::vector<qel::ObjectBase*> objects;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> position(-100.0, 100.0);
    for (int i = 0; i < 40000; ++i)
    {
        auto* sphere = new qel::Sphere();
        sphere->center = qel::Vector3d(position(random), position(random), position(random));
        sphere->radius = 0.5;
        sphere->Compute_BBox();
        objects.push_back(sphere);
    }
    // Reset after the spheres are made, so that current usage and peak both start at 0 and measure
    // the build alone.
    qel::mem_init();
    BBox_Tree_Struct* tree = nullptr;
    std::uint32_t finite, infinite, lights;
    qel::Build_Bounding_Slabs(&tree, objects, finite, infinite, lights, 1);
    const std::int64_t kept = qel::mem_stats_current_mem_usage();
    // The peak less what the finished tree still holds is the memory the build needed for a while
    // and gave back.
    const std::int64_t transient = qel::mem_stats_largest_mem_usage() - kept;
    // For 40000 spheres the limit is 4,800,000 bytes; 135 bytes per object would come to 5,400,000
    // and fail.
    EXPECT_LT(transient, 120 * static_cast<std::int64_t>(objects.size()));
    qel::Destroy_BBox_Tree(tree);
    // Back at 0, so what the build allocated through the tracked functions has been returned,
    // working arrays and tree alike.
    EXPECT_EQ(qel::mem_stats_current_mem_usage(), 0);
    qel::Destroy_Object(objects);
}
