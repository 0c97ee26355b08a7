// The bounding-box tree: the queue, the shapes the cost rule gives, the slab
// test, the best-first walk and the point walk, over objects with hand-set
// boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/bounding/priorityqueue.h"
#include "backend/lighting/lightsource.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/csg.h"
#include "backend/shape/disc.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "qelmem.h"
#include "testsupport/scriptedobject.h"

namespace
{

using qel::BBox_Tree_Struct;
using qel::Bounding_Box_Struct;
using qel::ObjectBase;
using qel::PriorityQueue;
using qel::Vector3d;
using qel_test::ScriptedObject;

TEST(PriorityQueueTest, StartsWith256SlotsDoublesAtThe256thEntryAndPopsInDepthOrder)
{
    PriorityQueue queue;
    EXPECT_EQ(queue.capacity, 256u);
    EXPECT_TRUE(queue.IsEmpty());

    std::mt19937 random(7);
    std::uniform_real_distribution<double> depth(-100.0, 100.0);
    std::multiset<double> expected;
    for (int i = 0; i < 255; ++i)
    {
        const double d = depth(random);
        qel::Priority_Queue_Insert(queue, d, nullptr);
        expected.insert(d);
    }
    EXPECT_EQ(queue.capacity, 256u);
    qel::Priority_Queue_Insert(queue, 0.0, nullptr);
    expected.insert(0.0);
    EXPECT_EQ(queue.capacity, 512u);

    // Removals and insertions interleaved keep the least depth on top.
    for (int round = 0; round < 1000 || !expected.empty(); ++round)
    {
        if (round < 1000 && round % 4 != 0)
        {
            const double d = depth(random);
            qel::Priority_Queue_Insert(queue, d, nullptr);
            expected.insert(d);
        }
        double d;
        const BBox_Tree_Struct* node;
        qel::Priority_Queue_Delete(queue, &d, &node);
        ASSERT_EQ(d, *expected.begin());
        expected.erase(expected.begin());
        ASSERT_EQ(queue.count, expected.size());
    }
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
}

// Objects with hand-set boxes over a real per-thread data; each test's
// objects and tree are freed with the fixture.
class BBoxTreeTest : public ::testing::Test
{
protected:
    BBoxTreeTest() : scene(std::make_shared<qel::SceneData>()), thread(scene) {}
    ~BBoxTreeTest() override
    {
        qel::Destroy_BBox_Tree(root);
        qel::Destroy_Object(objects);
    }

    // count random spheres within 20 of the origin, then 70 equal spheres
    // apart from the rest, which stay one group larger than the walk takes at
    // a time, then an infinite plane.
    void AddSpheresAndAPlane(std::mt19937& random, int count)
    {
        std::uniform_real_distribution<double> position(-20.0, 20.0);
        std::uniform_real_distribution<double> size(0.2, 2.0);
        for (int i = 0; i < count; ++i)
        {
            const Vector3d centre(position(random), position(random), position(random));
            AddSphere(centre, size(random));
        }
        for (int i = 0; i < 70; ++i)
            AddSphere(Vector3d(60, 60, 60), 0.5);
        objects.push_back(new qel::Plane());
    }
    void AddSphere(const Vector3d& centre, double radius)
    {
        auto* sphere = new qel::Sphere();
        sphere->center = centre;
        sphere->radius = radius;
        sphere->Compute_BBox();
        objects.push_back(sphere);
    }
    // An object over the box from low to high, named for the tree pictures.
    ScriptedObject* Add(const std::string& name, const Vector3d& low, const Vector3d& high,
                        std::vector<double> depths = {})
    {
        auto* object = new ScriptedObject(&counters[name], std::move(depths));
        qel::Make_BBox(object->bbox, low.x(), low.y(), low.z(), high.x() - low.x(), high.y() - low.y(),
                       high.z() - low.z());
        for (int i = 0; i < 3; ++i)
        {
            object->insideLow[i] = low[i];
            object->insideHigh[i] = high[i];
        }
        objects.push_back(object);
        names[object] = name;
        return object;
    }
    // A unit cube at x along the x axis.
    ScriptedObject* Cube(const std::string& name, double x) { return Add(name, {x, 0, 0}, {x + 1, 1, 1}); }
    ScriptedObject* Unbounded(const std::string& name, std::vector<double> depths = {})
    {
        auto* object = new ScriptedObject(&counters[name], std::move(depths));
        object->Flags |= qel::FLAG_UNBOUNDED;
        objects.push_back(object);
        names[object] = name;
        return object;
    }

    void Build()
    {
        qel::Destroy_BBox_Tree(root);
        root = nullptr;
        qel::Build_Bounding_Slabs(&root, objects, finite, infinite, lights);
    }

    // The tree as text: a leaf by its object's name ("!" for an infinite
    // leaf), an inner node as its children in brackets ("*" for an infinite
    // one). Children are listed sorted, since boxes of equal sort keys may
    // come in either order.
    std::string Picture(const BBox_Tree_Struct* node) const
    {
        if (node == nullptr)
            return "null";
        if (node->entry_count == 0)
        {
            const auto found = names.find(node->Object());
            const std::string name = found != names.end() ? found->second : "?";
            return name + (node->infinite ? "!" : "");
        }
        std::vector<std::string> children;
        for (short i = 0; i < node->entry_count; ++i)
            children.push_back(Picture(node->Children()[i]));
        std::sort(children.begin(), children.end());
        std::string text = node->infinite ? "*(" : "(";
        for (std::size_t i = 0; i < children.size(); ++i)
            text += (i > 0 ? " " : "") + children[i];
        return text + ")";
    }

    std::shared_ptr<qel::SceneData> scene;
    qel::SceneThreadData thread;
    PriorityQueue queue;
    std::vector<ObjectBase*> objects;
    std::map<const ObjectBase*, std::string> names;
    std::map<std::string, ScriptedObject::Counters> counters;
    BBox_Tree_Struct* root = nullptr;
    std::uint32_t finite = 0, infinite = 0, lights = 0;
};

TEST_F(BBoxTreeTest, CostRuleShapesSmallTrees)
{
    struct Case
    {
        const char* name;
        std::vector<double> cubes;
        std::string picture;
    };
    const Case cases[] = {
        {"one object is a group of one", {0}, "(a)"},
        {"four objects are never split", {0, 100, 200, 300}, "(a b c d)"},
        {"five equal boxes stay whole", {0, 0, 0, 0, 0}, "(a b c d e)"},
        // Every split costs 47 or more against (5 - 3) x 19 = 38 whole.
        {"five boxes in an even row stay whole", {0, 2, 4, 6, 8}, "(a b c d e)"},
        {"two clusters of three and two", {0, 1.5, 3, 100, 101.5}, "((a b c) (d e))"},
        {"two clusters of three", {0, 1.5, 3, 100, 101.5, 103}, "((a b c) (d e f))"},
        // The first split of equal cost wins, and the rest is split again.
        {"three clusters of four",
         {0, 1.5, 3, 4.5, 100, 101.5, 103, 104.5, 200, 201.5, 203, 204.5},
         "((a b c d) (e f g h) (i j k l))"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Destroy_Object(objects);
        names.clear();
        for (std::size_t i = 0; i < c.cubes.size(); ++i)
            Cube(std::string(1, char('a' + i)), c.cubes[i]);
        Build();
        EXPECT_EQ(Picture(root), c.picture);
        EXPECT_EQ(finite, c.cubes.size());
        EXPECT_EQ(infinite, 0u);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->infinite, 0);
    }
}

TEST_F(BBoxTreeTest, UnboundedObjectsFormTheGroupThatEveryRayEnters)
{
    Unbounded("P");
    Build();
    EXPECT_EQ(Picture(root), "*(P!)");
    EXPECT_EQ(finite, 0u);
    EXPECT_EQ(infinite, 1u);

    Cube("a", 0);
    Cube("b", 5);
    Unbounded("Q");
    Build();
    EXPECT_EQ(Picture(root), "*(*(P! Q!) a b)");
    EXPECT_EQ(finite, 2u);
    EXPECT_EQ(infinite, 2u);
    // The unbounded group comes first, and the root's box holds it.
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->Children()[0]->infinite, 0);
    EXPECT_TRUE(root->box.IsUnbounded());
}

TEST_F(BBoxTreeTest, LightSourcesStandInByTheirShape)
{
    objects.push_back(new qel::LightSource());
    Build();
    // Nothing to hold: no root is made.
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(finite + infinite + lights, 0u);

    auto* lit = new qel::LightSource();
    ScriptedObject* shape = Cube("s", 0);
    objects.pop_back();
    lit->children.push_back(shape);
    objects.push_back(lit);
    Cube("a", 10);
    Build();
    EXPECT_EQ(Picture(root), "(a s)");
    EXPECT_EQ(finite, 2u);
    EXPECT_EQ(infinite, 0u);
    EXPECT_EQ(lights, 1u);
}

TEST_F(BBoxTreeTest, WalksOfANullRootFindNothing)
{
    const qel::Ray ray(Vector3d(0, 0, 0), Vector3d(1, 0, 0));
    qel::Intersection best;
    EXPECT_FALSE(qel::Intersect_BBox_Tree(queue, nullptr, ray, &best, &thread));
    EXPECT_EQ(best.depth, 2e10);
    EXPECT_FALSE(qel::Inside_BBox_Tree(queue, nullptr, Vector3d(0, 0, 0), &thread));
}

// A group too large for entry_count is halved; the unbounded group nests.
TEST_F(BBoxTreeTest, NoNodeHoldsMoreChildrenThanItsCountCanSay)
{
    const int kObjects = 40000;
    for (int i = 0; i < kObjects; ++i)
    {
        Cube("same", 0);
        Unbounded("free");
    }
    Build();
    EXPECT_EQ(finite, std::uint32_t(kObjects));
    EXPECT_EQ(infinite, std::uint32_t(kObjects));

    std::set<const ObjectBase*> reached;
    std::vector<const BBox_Tree_Struct*> pending{root};
    while (!pending.empty())
    {
        const BBox_Tree_Struct* node = pending.back();
        pending.pop_back();
        ASSERT_GE(node->entry_count, 0);
        if (node->entry_count == 0)
        {
            EXPECT_TRUE(reached.insert(node->Object()).second);
            continue;
        }
        for (short i = 0; i < node->entry_count; ++i)
            pending.push_back(node->Children()[i]);
    }
    EXPECT_EQ(reached.size(), std::size_t(2 * kObjects));

    // A ray through them all tries every one.
    const qel::Ray ray(Vector3d(-1, 0.5, 0.5), Vector3d(1, 0, 0));
    qel::Intersection best;
    EXPECT_FALSE(qel::Intersect_BBox_Tree(queue, root, ray, &best, &thread));
    EXPECT_EQ(counters["same"].intersections, kObjects);
    EXPECT_EQ(counters["free"].intersections, kObjects);
}

TEST_F(BBoxTreeTest, SlabTestQueuesNodesAtTheirEntryDepth)
{
    struct Case
    {
        const char* name;
        Vector3d origin, direction;
        bool queued;
        double depth;
    };
    const Case cases[] = {
        {"ray entering", {-1, 0.5, 0.5}, {1, 0, 0}, true, 1.0},
        {"ray from inside", {0.5, 0.5, 0.5}, {1, 0, 0}, true, -0.5},
        {"box behind the origin", {2, 0.5, 0.5}, {1, 0, 0}, false, 0},
        {"parallel ray on a face", {-1, 1, 0.5}, {1, 0, 0}, true, 1.0},
        {"parallel ray beside the box", {-1, 1.5, 0.5}, {1, 0, 0}, false, 0},
        {"ray passing a corner", {-1, 3, 0.5}, {1, -0.5, 0}, false, 0},
        {"ray touching an edge", {0, 2, 0.5}, {1, -1, 0}, true, 1.0},
        {"negative direction", {3, 0.5, 0.5}, {-2, 0, 0}, true, 1.0},
    };
    BBox_Tree_Struct node;
    qel::Make_BBox(node.box, 0, 0, 0, 1, 1, 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        queue.Clear();
        const std::uint64_t tests = thread.Stats()[qel::BBox_Tests];
        const std::uint64_t passes = thread.Stats()[qel::BBox_Tests_Succeeded];
        const qel::Rayinfo info(qel::Ray(c.origin, c.direction));
        qel::Check_And_Enqueue(queue, &node, &node.box, &info, &thread);
        EXPECT_EQ(thread.Stats()[qel::BBox_Tests], tests + 1);
        EXPECT_EQ(thread.Stats()[qel::BBox_Tests_Succeeded], passes + (c.queued ? 1 : 0));
        ASSERT_EQ(queue.count, c.queued ? 1u : 0u);
        if (c.queued)
        {
            // Within the slack that the float origin's rounding asks for.
            EXPECT_NEAR(queue.heap[1].depth, c.depth, 1e-5);
        }
    }

    // An infinite node goes first, untested.
    node.infinite = 1;
    queue.Clear();
    const std::uint64_t tests = thread.Stats()[qel::BBox_Tests];
    const qel::Rayinfo info(qel::Ray(Vector3d(5, 5, 5), Vector3d(1, 0, 0)));
    qel::Check_And_Enqueue(queue, &node, &node.box, &info, &thread);
    ASSERT_EQ(queue.count, 1u);
    EXPECT_EQ(queue.heap[1].depth, -1e7);
    EXPECT_EQ(thread.Stats()[qel::BBox_Tests], tests);
}

// The slab test written plainly, axis by axis with an early way out: the
// reference that the working test (scalar or vector) must match bit for
// bit. Each face's depth is the float difference of face and origin times
// the float inverse; the span is widened by the ray's slack.
bool ReferenceSlabTest(const Bounding_Box_Struct& box, const qel::Rayinfo& ray, double& depth)
{
    double tmin = -2e10;
    double tmax = 2e10;
    for (int axis = 0; axis < 3; ++axis)
    {
        double entry, exit;
        if (ray.nonzero[axis])
        {
            const float inv = ray.inv_direction[axis];
            const float o = ray.origin[axis];
            const double low = static_cast<double>((box.corner[axis] - o) * inv);
            const double high = static_cast<double>((box.corner[axis] + box.lengths[axis] - o) * inv);
            entry = ray.positive[axis] ? low : high;
            exit = ray.positive[axis] ? high : low;
            if (entry != entry)
                entry = -2e10;
            if (exit != exit)
                exit = 2e10;
        }
        else
        {
            const float o = ray.origin[axis];
            if (o < box.corner[axis] || o > box.corner[axis] + box.lengths[axis])
                return false;
            entry = -2e10;
            exit = 2e10;
        }
        // Of two equal depths the later one counts, as in the vector
        // instructions.
        tmin = axis == 0 ? entry : (tmin > entry ? tmin : entry);
        tmax = axis == 0 ? exit : (tmax < exit ? tmax : exit);
        if (tmax + ray.slack < 1e-10 || tmin - ray.slack > tmax + ray.slack)
            return false;
    }
    depth = tmin - ray.slack;
    return true;
}

// Check_And_Enqueue against the reference over edge cases (zero and
// negative-zero components, inverses that overflow, faces met exactly,
// boxes behind the origin, unbounded and empty boxes, origins beyond the
// float range) and over random rays and boxes built from such values.
TEST_F(BBoxTreeTest, SlabTestMatchesTheAxisByAxisReference)
{
    struct Case
    {
        const char* name;
        Vector3d origin, direction;
        float corner[3], lengths[3];
    };
    const double tiny = 1e-40; // its inverse overflows the float range
    const Case cases[] = {
        {"oblique ray entering", {-1, -1, -1}, {1, 1.1, 0.9}, {0, 0, 0}, {1, 1, 1}},
        {"oblique ray from inside", {0.5, 0.5, 0.5}, {-1, 2, -3}, {0, 0, 0}, {1, 1, 1}},
        {"box behind the origin", {2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}},
        {"exit just at the origin", {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}},
        {"ray touching an edge", {0, 2, 0.5}, {1, -1, 1e-3}, {0, 0, 0}, {1, 1, 1}},
        {"ray touching a corner", {-1, -1, -1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
        {"negative zero component", {0.5, -1, 0.5}, {-0.0, 1, 0.0}, {0, 0, 0}, {1, 1, 1}},
        {"zero component outside", {1.5, -1, 0.5}, {0, 1, 1}, {0, 0, 0}, {1, 1, 1}},
        {"zero component on the upper face", {1, -1, 1}, {0, 1, 0}, {0, 0, 0}, {1, 1, 1}},
        {"overflowing inverse on a face", {0, -1, 0.5}, {tiny, 1, 1}, {0, 0, 0}, {1, 1, 1}},
        {"overflowing inverse, flat box", {0.5, -1, 0.5}, {-tiny, 1, 1}, {0.5, 0, 0}, {0, 1, 1}},
        {"overflowing inverse beside the box", {2, -1, 0.5}, {tiny, 1, 1}, {0, 0, 0}, {1, 1, 1}},
        {"unbounded box", {3, 4, 5}, {0.3, -0.2, 0.9}, {-1e10f, -1e10f, -1e10f}, {2e10f, 2e10f, 2e10f}},
        {"huge box far out", {0, 0, 0}, {1e-8, 1e-8, -1e-8}, {-1e10f, 1e9f, -1e10f}, {2e10f, 1e9f, 2e10f}},
        {"negative lengths", {-1, -1, -1}, {1, 1, 1}, {1, 1, 1}, {-1, -1, -1}},
        {"origin beyond the float range", {1e39, 0.5, 0.5}, {-1, 1e-3, 1e-3}, {0, 0, 0}, {1, 1, 1}},
        {"origin not a number", {std::nan(""), 0.5, 0.5}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}},
    };
    const auto compare = [this](const qel::Ray& ray, const Bounding_Box_Struct& box)
    {
        const qel::Rayinfo info(ray);
        double expectedDepth = 0.0;
        const bool expected = ReferenceSlabTest(box, info, expectedDepth);
        BBox_Tree_Struct node;
        node.box = box;
        queue.Clear();
        const std::uint64_t tests = thread.Stats()[qel::BBox_Tests];
        const std::uint64_t passes = thread.Stats()[qel::BBox_Tests_Succeeded];
        qel::Check_And_Enqueue(queue, &node, &box, &info, &thread);
        ASSERT_EQ(thread.Stats()[qel::BBox_Tests], tests + 1);
        ASSERT_EQ(thread.Stats()[qel::BBox_Tests_Succeeded], passes + (expected ? 1 : 0));
        ASSERT_EQ(queue.count, expected ? 1u : 0u);
        if (expected)
        {
            // Bit for bit, the sign of a zero included.
            const double depth = queue.heap[1].depth;
            ASSERT_EQ(std::memcmp(&depth, &expectedDepth, sizeof depth), 0) << depth << " " << expectedDepth;
        }
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bounding_Box_Struct box;
        for (int i = 0; i < 3; ++i)
        {
            box.corner[i] = c.corner[i];
            box.lengths[i] = c.lengths[i];
        }
        compare(qel::Ray(c.origin, c.direction), box);
        // The mirror image takes the other sign on every axis.
        compare(qel::Ray(-c.origin, -c.direction), box);
    }

    std::mt19937 random(11);
    const double components[] = {0.0, -0.0, tiny, -tiny, 1e-30, 1.0, -1.0, 0.5, -3.0, 1e20};
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<double> coordinate(-4.0, 4.0);
    std::uniform_real_distribution<float> corner(-3.0f, 3.0f);
    std::uniform_real_distribution<float> length(0.0f, 3.0f);
    for (int i = 0; i < 20000; ++i)
    {
        Vector3d origin, direction;
        Bounding_Box_Struct box;
        for (int axis = 0; axis < 3; ++axis)
        {
            // Often a face coordinate, so that products meet zeros.
            origin[axis] = i % 3 == 0 ? 1.0 : coordinate(random);
            direction[axis] = i % 2 == 0 ? components[pick(random)] : coordinate(random);
            box.corner[axis] = i % 3 == 0 ? 1.0f : corner(random);
            box.lengths[axis] = i % 5 == 0 ? 0.0f : length(random);
        }
        compare(qel::Ray(origin, direction), box);
        if (HasFatalFailure())
        {
            ADD_FAILURE() << "ray " << i;
            return;
        }
    }
}

// Rays aimed at points on the edges and corners of boxes, from near and far
// origins (some sharing a coordinate with the point, so that the direction
// has a zero component): however the float arithmetic rounds, the leaf box
// that the tree keeps for such a box (Widened_BBox) is met no later than the
// point itself. Without the widening about one ray in four through an edge
// was lost.
TEST_F(BBoxTreeTest, RaysThroughAnEdgeOrCornerAlwaysMeetTheLeafBox)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 20000; ++i)
    {
        Bounding_Box_Struct box;
        for (int axis = 0; axis < 3; ++axis)
        {
            box.corner[axis] = static_cast<float>(20.0 * unit(random) - 10.0);
            box.lengths[axis] = i % 7 == 0 && axis == 1 ? 0.0f : static_cast<float>(5.0 * unit(random));
        }
        // Two coordinates on faces, the third along the edge; every third
        // point is a corner.
        Vector3d target;
        const int along = i % 3 == 0 ? -1 : i % 3;
        for (int axis = 0; axis < 3; ++axis)
        {
            const double low = box.corner[axis];
            const double high = low + static_cast<double>(box.lengths[axis]);
            target[axis] = axis == along        ? low + unit(random) * (high - low)
                           : unit(random) < 0.5 ? low
                                                : high;
        }
        const double reach = i % 2 == 0 ? 30.0 : 3000.0;
        Vector3d origin(reach * (2.0 * unit(random) - 1.0) + 0.1, reach * (2.0 * unit(random) - 1.0),
                        reach * (2.0 * unit(random) - 1.0));
        if (i % 5 == 0)
            origin[i % 3] = target[i % 3];
        const Vector3d offset = target - origin;
        const double distance = offset.length();
        if (distance == 0.0)
            continue;
        const qel::Ray ray(origin, offset / distance);

        const Bounding_Box_Struct leaf = qel::Widened_BBox(box);
        BBox_Tree_Struct node;
        node.box = leaf;
        queue.Clear();
        const qel::Rayinfo info(ray);
        qel::Check_And_Enqueue(queue, &node, &leaf, &info, &thread);
        ASSERT_EQ(queue.count, 1u) << "ray " << i;
        ASSERT_LE(queue.heap[1].depth, distance) << "ray " << i;
    }
}

// A copy of a tree in separate nodes, as trees were stored before they were
// laid out in one block.
BBox_Tree_Struct* SeparateCopy(const BBox_Tree_Struct* node)
{
    BBox_Tree_Struct* copy = qel::Create_BBox_Leaf(node->box, node->link, node->infinite != 0);
    if (node->entry_count > 0)
    {
        auto** children = static_cast<BBox_Tree_Struct**>(
            QEL_MALLOC(std::size_t(node->entry_count) * sizeof(BBox_Tree_Struct*), "test node"));
        for (short i = 0; i < node->entry_count; ++i)
            children[i] = SeparateCopy(node->Children()[i]);
        copy->entry_count = node->entry_count;
        copy->link = children;
    }
    return copy;
}

// A built tree lies in one block, each child array followed by its
// children, and walks as its copy in separate nodes does: the same hits and
// the same box tests, for oblique rays and for rays along the axes.
TEST_F(BBoxTreeTest, TreeInOneBlockWalksAsTheSameTreeInSeparateNodes)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> position(-20.0, 20.0);
    AddSpheresAndAPlane(random, 300);
    Build();
    ASSERT_NE(root, nullptr);

    // The layout.
    std::size_t nodes = 0;
    short widest = 0;
    std::vector<const BBox_Tree_Struct*> pending{root};
    while (!pending.empty())
    {
        const BBox_Tree_Struct* node = pending.back();
        pending.pop_back();
        ++nodes;
        widest = std::max(widest, node->entry_count);
        EXPECT_EQ(node->block, node == root ? qel::kBBoxBlockRoot : qel::kBBoxBlockMember);
        const auto* first = reinterpret_cast<const BBox_Tree_Struct*>(node->Children() + node->entry_count);
        for (short i = 0; i < node->entry_count; ++i)
        {
            EXPECT_EQ(node->Children()[i], first + i);
            pending.push_back(node->Children()[i]);
        }
    }
    EXPECT_GT(nodes, 371u);
    EXPECT_GE(widest, 70);

    BBox_Tree_Struct* separate = SeparateCopy(root);
    PriorityQueue other;
    std::uniform_real_distribution<double> direction(-1.0, 1.0);
    std::uniform_int_distribution<int> axis(0, 2);
    for (int i = 0; i < 2000; ++i)
    {
        const Vector3d origin(position(random), position(random), position(random));
        Vector3d d(direction(random), direction(random), direction(random));
        if (i % 3 == 1)
            d = Vector3d(60.01, 60.02, 60.03) - origin; // through the group of equal spheres
        if (i % 4 == 0)
            d[axis(random)] = i % 8 == 0 ? 0.0 : -0.0;
        // Spheres take unit directions.
        d.normalize();
        const qel::Ray ray(origin, d);

        // The box tests and their successes of one walk.
        const auto walk =
            [this, &ray](PriorityQueue& q, const BBox_Tree_Struct* tree, qel::Intersection& best)
        {
            const std::uint64_t tests = thread.Stats()[qel::BBox_Tests];
            const std::uint64_t passes = thread.Stats()[qel::BBox_Tests_Succeeded];
            const bool hit = qel::Intersect_BBox_Tree(q, tree, ray, &best, &thread);
            return std::make_tuple(hit, thread.Stats()[qel::BBox_Tests] - tests,
                                   thread.Stats()[qel::BBox_Tests_Succeeded] - passes);
        };
        qel::Intersection inBlock, inNodes;
        ASSERT_EQ(walk(queue, root, inBlock), walk(other, separate, inNodes)) << "ray " << i;
        ASSERT_EQ(inBlock.object, inNodes.object) << "ray " << i;
        ASSERT_EQ(inBlock.depth, inNodes.depth) << "ray " << i;

        // And the nearest hit is that of every object tried one by one.
        double nearest = 2e10;
        for (ObjectBase* object : objects)
        {
            qel::Intersection local;
            if (qel::Find_Intersection(&local, object, ray, &thread) && local.depth < nearest)
                nearest = local.depth;
        }
        ASSERT_EQ(inBlock.depth, nearest) << "ray " << i;
    }

    // A node inside the block goes with the block.
    qel::Destroy_BBox_Tree(const_cast<BBox_Tree_Struct*>(root->Children()[0]));
    qel::Destroy_BBox_Tree(separate);
}

// Records the objects the walk reaches, in order, and lets none be tried:
// every leaf box the ray can meet is then reached.
class RecordObjects : public qel::RayObjectCondition
{
public:
    bool operator()(const qel::Ray&, const ObjectBase* o, double) const override
    {
        reached.push_back(o);
        return false;
    }
    mutable std::vector<const ObjectBase*> reached;
};

// One walk of the tree by the ray: the objects reached in order, the box
// tests and their successes.
struct WalkTrace
{
    std::vector<const ObjectBase*> reached;
    std::uint64_t tests, passes;
    bool operator==(const WalkTrace&) const = default;
};

WalkTrace TraceWalk(PriorityQueue& queue, const BBox_Tree_Struct* tree, const qel::Ray& ray,
                    qel::SceneThreadData& thread)
{
    const std::uint64_t tests = thread.Stats()[qel::BBox_Tests];
    const std::uint64_t passes = thread.Stats()[qel::BBox_Tests_Succeeded];
    const RecordObjects record;
    qel::Intersection best;
    qel::Intersect_BBox_Tree(queue, tree, ray, &best, record, record, &thread);
    return {record.reached, thread.Stats()[qel::BBox_Tests] - tests,
            thread.Stats()[qel::BBox_Tests_Succeeded] - passes};
}

// A direction component whose inverse overflows the float range.
const double kTiny = 1e-40;

// A node's child groups give every child the decision and depth of its own
// box: children with boxes at the edges of the slab test (met at a face, an
// edge or a corner, flat, empty, unbounded, behind the origin), five to a
// node so that a group is full and one is not, walked by rays along the
// axes, with overflowing inverses (depths that are not a number), from
// origins on faces and corners, and oblique. The packed tree reaches the
// same objects in the same order with the same counts as its copy without
// groups, and passes exactly the boxes the reference test passes.
TEST_F(BBoxTreeTest, ChildGroupsDecideAsTheChildrensOwnBoxes)
{
    const Vector3d boxes[][2] = {
        {{0, 0, 0}, {1, 1, 1}},     {{1, 0, 0}, {2, 1, 1}},
        {{0, 1, 0}, {1, 2, 1}},     {{1, 1, 1}, {1, 1, 1}},
        {{0.5, 0, 0}, {0.5, 1, 1}}, {{-3, -3, -3}, {-2, -2, -2}},
        {{2, 2, 2}, {3, 3, 3}},     {{0, 0, 1}, {1, 1, 1}},
        {{-1, -1, -1}, {0, 0, 0}},  {{-1e10, -1e10, -1e10}, {1e10, 1e10, 1e10}},
        {{1, 1, 1}, {0, 0, 0}},     {{0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}},
        {{-2, 0, 0}, {-1, 1, 1}},   {{0, -2, 0}, {1, -1, 1}},
        {{0, 0, -2}, {1, 1, -1}},
    };
    // Leaves under groups of five, under a root: three finite inner nodes.
    std::vector<BBox_Tree_Struct*> leaves;
    for (const auto& b : boxes)
    {
        ScriptedObject* object = Add("box" + std::to_string(leaves.size()), b[0], b[1]);
        leaves.push_back(qel::Create_BBox_Leaf(object->bbox, object, false));
    }
    const auto group = [](BBox_Tree_Struct* const* children, short n)
    {
        Bounding_Box_Struct box;
        qel::Make_BBox(box, -1e10, -1e10, -1e10, 2e10, 2e10, 2e10);
        BBox_Tree_Struct* node = qel::Create_BBox_Leaf(box, nullptr, false);
        auto** array =
            static_cast<BBox_Tree_Struct**>(QEL_MALLOC(std::size_t(n) * sizeof(node), "test node"));
        std::copy(children, children + n, array);
        node->entry_count = n;
        node->link = array;
        return node;
    };
    BBox_Tree_Struct* inner[3];
    for (int i = 0; i < 3; ++i)
        inner[i] = group(leaves.data() + 5 * i, 5);
    root = group(inner, 3);
    BBox_Tree_Struct* unpacked = SeparateCopy(root);
    qel::PackedBBoxTree packed;
    qel::Pack_BBox_Tree(root, packed);
    ASSERT_EQ(packed.groups.size(), 1u + 3u * 2u);
    ASSERT_NE(root->groups, nullptr);
    EXPECT_EQ(unpacked->groups, nullptr);

    std::vector<qel::Ray> rays;
    const Vector3d origins[] = {{-1, -1, -1},  {0, 0, 0},  {1, 1, 1},      {0.5, 0.5, 0.5}, {0, 0.5, 0.5},
                                {2, 0.5, 0.5}, {1, -1, 1}, {0.5, -1, 0.5}, {1e3, 1e3, 1e3}};
    const Vector3d directions[] = {{1, 1, 1},      {1, 1.1, 0.9},  {1, 0, 0},     {0, 1, 0},
                                   {0, 0, 1},      {-0.0, 1, 0.0}, {kTiny, 1, 1}, {1, kTiny, 1},
                                   {1, 1, -kTiny}, {1, -1, 1e-3},  {-1, 2, -3}};
    for (const Vector3d& o : origins)
        for (const Vector3d& d : directions)
        {
            rays.emplace_back(o, d);
            rays.emplace_back(-o, -d);
        }
    std::mt19937 random(3);
    std::uniform_int_distribution<int> face(-2, 3);
    std::uniform_real_distribution<double> component(-1.0, 1.0);
    for (int i = 0; i < 3000; ++i)
    {
        // Origins on face coordinates, often with a tiny or zero component.
        Vector3d o, d;
        for (int axis = 0; axis < 3; ++axis)
        {
            o[axis] = i % 2 == 0 ? face(random) : face(random) + component(random);
            d[axis] = i % 3 == 0 && axis == i % 9 / 3 ? (i % 6 == 0 ? kTiny : 0.0) : component(random);
        }
        rays.emplace_back(o, d);
    }

    PriorityQueue other;
    std::size_t allGroupsUsed = 0;
    for (std::size_t r = 0; r < rays.size(); ++r)
    {
        const qel::Ray& ray = rays[r];
        const WalkTrace withGroups = TraceWalk(queue, root, ray, thread);
        ASSERT_EQ(withGroups, TraceWalk(other, unpacked, ray, thread)) << "ray " << r;

        // The root and the inner nodes have unbounded boxes: every box test
        // of a leaf is made, and it passes as the reference says.
        const qel::Rayinfo info(ray);
        std::uint64_t expected = 0;
        double depth;
        for (const BBox_Tree_Struct* leaf : leaves)
            expected += ReferenceSlabTest(leaf->box, info, depth) ? 1 : 0;
        ASSERT_EQ(withGroups.tests, 1u + 3u + leaves.size()) << "ray " << r;
        ASSERT_EQ(withGroups.passes, 1u + 3u + expected) << "ray " << r;
        ASSERT_EQ(withGroups.reached.size(), expected) << "ray " << r;
        allGroupsUsed += info.nonzero[0] && info.nonzero[1] && info.nonzero[2] ? 1 : 0;
    }
    // Most rays take the grouped test (the others have a zero component).
    EXPECT_GT(allGroupsUsed, rays.size() / 2);
    qel::Destroy_BBox_Tree(unpacked);
}

// Over a built tree of spheres and a plane: the finishing pass leaves the
// infinite root without groups and gives every finite inner node its own;
// a group names a leaf by its object and an inner node by that node's
// groups, but a node too wide for an entry (here one of 70 equal spheres,
// wider than the walk tests at a time too) by the node itself. The walk
// reaches the same objects in the same order with the same counts as
// before the pass ran.
TEST_F(BBoxTreeTest, ChildGroupsKeepTheWalkOfABuiltTree)
{
    std::mt19937 random(9);
    std::uniform_real_distribution<double> position(-20.0, 20.0);
    AddSpheresAndAPlane(random, 400);
    Build();
    ASSERT_NE(root, nullptr);
    BBox_Tree_Struct* unpacked = SeparateCopy(root);
    qel::PackedBBoxTree packed;
    qel::Pack_BBox_Tree(root, packed);

    std::size_t inner = 0, withGroups = 0, groupEntries = 0, wideNodes = 0;
    std::vector<const BBox_Tree_Struct*> pending{root};
    while (!pending.empty())
    {
        const BBox_Tree_Struct* node = pending.back();
        pending.pop_back();
        if (node->entry_count == 0)
            continue;
        ++inner;
        withGroups += node->groups != nullptr ? 1 : 0;
        EXPECT_EQ(node->groups == nullptr, node->infinite != 0);
        for (short i = 0; i < node->entry_count; ++i)
        {
            const BBox_Tree_Struct* child = node->Children()[i];
            pending.push_back(child);
            if (node->groups == nullptr)
                continue;
            const std::uintptr_t entry = node->groups[i / 4].child[i % 4];
            if (child->entry_count == 0)
                EXPECT_EQ(entry, reinterpret_cast<std::uintptr_t>(child->link) | qel::kBBoxLeafTag);
            else if (child->entry_count <= qel::kBBoxMaxEntryChildren)
            {
                EXPECT_EQ(entry & ~qel::kBBoxEntryBits, reinterpret_cast<std::uintptr_t>(child->groups));
                EXPECT_EQ(entry & qel::kBBoxEntryBits,
                          qel::kBBoxGroupTag | std::uintptr_t(child->entry_count - 1)
                                                   << qel::kBBoxCountShift);
                ++groupEntries;
            }
            else
            {
                EXPECT_EQ(entry, reinterpret_cast<std::uintptr_t>(child));
                wideNodes += child->entry_count >= 70 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(withGroups, inner / 2);
    EXPECT_GT(groupEntries, inner / 2);
    EXPECT_EQ(wideNodes, 1u);

    PriorityQueue other;
    std::uniform_real_distribution<double> direction(-1.0, 1.0);
    for (int i = 0; i < 2000; ++i)
    {
        const Vector3d origin(position(random), position(random), position(random));
        Vector3d d(direction(random), direction(random), direction(random));
        if (i % 3 == 1)
            d = Vector3d(60.01, 60.02, 60.03) - origin; // through the equal spheres
        if (i % 5 == 0)
            d[i % 3] = 0.0;
        const qel::Ray ray(origin, d.normalized());
        ASSERT_EQ(TraceWalk(queue, root, ray, thread), TraceWalk(other, unpacked, ray, thread))
            << "ray " << i;
        qel::Intersection packedHit, plainHit;
        qel::Intersect_BBox_Tree(queue, root, ray, &packedHit, &thread);
        qel::Intersect_BBox_Tree(other, unpacked, ray, &plainHit, &thread);
        ASSERT_EQ(packedHit.object, plainHit.object) << "ray " << i;
        ASSERT_EQ(packedHit.depth, plainHit.depth) << "ray " << i;
    }

    // Packing again replaces the groups; an empty tree has none.
    qel::Pack_BBox_Tree(root, packed);
    EXPECT_EQ(packed.groups.size() > 0, true);
    qel::Pack_BBox_Tree(nullptr, packed);
    EXPECT_TRUE(packed.groups.empty());
    qel::Destroy_BBox_Tree(unpacked);
}

namespace
{

class RejectObject : public qel::RayObjectCondition
{
public:
    explicit RejectObject(const ObjectBase* o) : object(o) {}
    bool operator()(const qel::Ray&, const ObjectBase* o, double) const override { return o != object; }
    const ObjectBase* object;
};

class DepthAtLeast : public qel::RayObjectCondition
{
public:
    explicit DepthAtLeast(double d) : least(d) {}
    bool operator()(const qel::Ray&, const ObjectBase*, double depth) const override
    {
        return depth >= least;
    }
    double least;
};

} // namespace

TEST_F(BBoxTreeTest, WalkFindsTheNearestHitAndStopsAtTheDepthOfInterest)
{
    ScriptedObject* near = Add("near", {10, -1, -1}, {11, 1, 1}, {10.5});
    Add("far", {30, -1, -1}, {31, 1, 1}, {30.5});
    ScriptedObject* free = Unbounded("free", {20});
    Build();
    const qel::Ray ray(Vector3d(0, 0, 0), Vector3d(1, 0, 0));

    qel::Intersection best;
    ASSERT_TRUE(qel::Intersect_BBox_Tree(queue, root, ray, &best, &thread));
    EXPECT_EQ(best.object, near);
    EXPECT_EQ(best.depth, 10.5);
    // The far box starts beyond the hit: its object is never tried.
    EXPECT_EQ(counters["far"].intersections, 0);

    // A depth of interest short of every box tries only the unbounded object.
    for (auto& entry : counters)
        entry.second = ScriptedObject::Counters();
    qel::Intersection shortSearch;
    shortSearch.depth = 5;
    EXPECT_FALSE(qel::Intersect_BBox_Tree(queue, root, ray, &shortSearch, &thread));
    EXPECT_EQ(shortSearch.depth, 5);
    EXPECT_EQ(counters["near"].intersections, 0);
    EXPECT_EQ(counters["free"].intersections, 1);

    // The pre-condition keeps an object out; the post-condition a hit.
    qel::Intersection conditioned;
    ASSERT_TRUE(qel::Intersect_BBox_Tree(queue, root, ray, &conditioned, RejectObject(near), DepthAtLeast(0),
                                         &thread));
    EXPECT_EQ(conditioned.object, free);
    qel::Intersection deep;
    ASSERT_TRUE(
        qel::Intersect_BBox_Tree(queue, root, ray, &deep, RejectObject(nullptr), DepthAtLeast(25), &thread));
    EXPECT_EQ(deep.depth, 30.5);
}

TEST_F(BBoxTreeTest, PointWalkReachesInvertedObjectsOutsideTheirBoxes)
{
    Add("a", {0, 0, 0}, {1, 1, 1});
    ScriptedObject* hole = Add("hole", {10, 0, 0}, {11, 1, 1});
    qel::Invert_Object(hole);
    for (int i = 0; i < 10; ++i)
        Cube("filler" + std::to_string(i), 20 + 3 * i);
    Build();
    EXPECT_EQ(infinite, 1u);

    struct Collect : qel::PointObjectCondition
    {
        bool operator()(const Vector3d&, const ObjectBase* o) const override
        {
            found->push_back(o);
            return true;
        }
        std::vector<const ObjectBase*>* found;
    };
    struct Every : qel::PointObjectCondition
    {
        bool operator()(const Vector3d&, const ObjectBase*) const override { return true; }
    };
    std::vector<const ObjectBase*> found;
    Collect collect;
    collect.found = &found;

    // Far from every box, the point is inside the inverted object only.
    EXPECT_TRUE(qel::Inside_BBox_Tree(queue, root, Vector3d(-50, -50, -50), &thread));
    EXPECT_TRUE(
        qel::Inside_BBox_Tree(queue, root, Vector3d(-50, -50, -50), Every(), collect, &thread, false));
    EXPECT_EQ(found, std::vector<const ObjectBase*>{hole});

    // In the first box the point is in both; on its face too.
    found.clear();
    EXPECT_TRUE(qel::Inside_BBox_Tree(queue, root, Vector3d(1, 0.5, 0.5), Every(), collect, &thread, false));
    EXPECT_EQ(found.size(), 2u);
    // Inside the inverted object's own box it is in neither.
    EXPECT_FALSE(qel::Inside_BBox_Tree(queue, root, Vector3d(10.5, 0.5, 0.5), &thread));
}

// Deep trees (a chain of single-child groups) are walked and freed without
// recursion.
TEST_F(BBoxTreeTest, DeepTreesAreWalkedAndFreedWithoutRecursion)
{
    ScriptedObject* object = Add("deep", {0, 0, 0}, {1, 1, 1}, {0.5});
    BBox_Tree_Struct* node = qel::Create_BBox_Leaf(object->bbox, object, false);
    for (int depth = 0; depth < 200000; ++depth)
    {
        auto** children = static_cast<BBox_Tree_Struct**>(QEL_MALLOC(sizeof(BBox_Tree_Struct*), "test node"));
        children[0] = node;
        BBox_Tree_Struct* group = qel::Create_BBox_Leaf(object->bbox, nullptr, false);
        group->entry_count = 1;
        group->link = children;
        node = group;
    }
    root = node;
    EXPECT_TRUE(qel::Inside_BBox_Tree(queue, root, Vector3d(0.5, 0.5, 0.5), &thread));
    qel::Intersection best;
    EXPECT_TRUE(qel::Intersect_BBox_Tree(queue, root, qel::Ray(Vector3d(-1, 0.5, 0.5), Vector3d(1, 0, 0)),
                                         &best, &thread));
}

// Which objects a point query must test whatever their box.
TEST(InsideBeyondBBoxTest, InvertedObjectsDiscsAndWhatIsBuiltOnThem)
{
    struct Owner
    {
        ~Owner() { qel::Destroy_Object(objects); }
        std::vector<ObjectBase*> objects;
    } owner;
    const auto sphere = [](double x, bool inverted = false) -> ObjectBase*
    {
        auto* s = new qel::Sphere();
        s->center = Vector3d(x, 0, 0);
        s->Compute_BBox();
        if (inverted)
            qel::Invert_Object(s);
        return s;
    };
    const auto csg = [](qel::CSG* c, std::vector<ObjectBase*> children) -> ObjectBase*
    {
        for (ObjectBase* child : children)
        {
            child->Type |= qel::OBJ_CHILD;
            c->children.push_back(child);
        }
        c->Compute_BBox();
        return c;
    };
    const auto clipped = [](ObjectBase* object, ObjectBase* clip)
    {
        object->clippedBy.push_back(clip);
        return object;
    };
    const auto twin = [](ObjectBase* object) { return qel::Invert_CSG_Object(object); };
    auto* disc = new qel::Disc();
    disc->Compute_Disc();
    auto* light = new qel::LightSource();
    light->children.push_back(sphere(0, true));

    struct Case
    {
        const char* name;
        ObjectBase* object;
        bool beyond;
    };
    const Case cases[] = {
        {"sphere", sphere(0), false},
        {"inverted sphere", sphere(0, true), true},
        {"disc", disc, true},
        {"plane, with its unbounded box", new qel::Plane(), false},
        {"union of spheres", csg(new qel::CSGUnion(), {sphere(0), sphere(1)}), false},
        {"union with an inverted child", csg(new qel::CSGUnion(), {sphere(0), sphere(1, true)}), true},
        {"difference", csg(new qel::CSGIntersection(true), {sphere(0), sphere(0.5, true)}), false},
        {"inverted union", twin(csg(new qel::CSGUnion(), {sphere(0), sphere(1)})), true},
        {"inverted intersection", twin(csg(new qel::CSGIntersection(false), {sphere(0), sphere(1)})), true},
        {"intersection of a sphere and a union with a hole",
         csg(new qel::CSGIntersection(false),
             {sphere(0), csg(new qel::CSGUnion(), {sphere(1), sphere(1, true)})}),
         true},
        {"sphere clipped by an inverted sphere", clipped(sphere(0), sphere(0.5, true)), false},
        {"sphere clipped by a union with a hole",
         clipped(sphere(0), csg(new qel::CSGUnion(), {sphere(1), sphere(1, true)})), true},
        {"light source, whose own box is unbounded", light, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner.objects.push_back(c.object);
        EXPECT_EQ(qel::Inside_Beyond_BBox(c.object), c.beyond);
        // Far outside the box only such objects may hold the point.
        EXPECT_EQ(qel::Point_May_Be_Inside(c.object, Vector3d(0, 500, 0)),
                  c.beyond || c.object->bbox.IsUnbounded());
        EXPECT_TRUE(qel::Point_May_Be_Inside(c.object, Vector3d(0, 0, 0)));
    }
}

} // namespace
