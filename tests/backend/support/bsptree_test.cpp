#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/render/ray.h"
#include "backend/support/bsptree.h"
#include "backend/support/task.h"
#include "base/errors.h"

namespace
{

using qel::BSPTree;
using qel::Vector3d;

// The depth a tracer's query starts with: nothing found yet.
constexpr double kFar = 2e10;
// Hits nearer than this are ignored, as the tracer ignores them.
constexpr double kMinDepth = 1e-6;

struct Sphere
{
    Vector3d centre;
    double radius;
    // Added to the radius for the box the tree sees: loose boxes.
    double slack = 0.0;
    // The inside reaches everywhere (an inverted object).
    bool unboundedInside = false;
};

// The nearest depth above kMinDepth at which the ray meets the sphere.
bool HitDepth(const Sphere& s, const qel::Ray& ray, double& depth)
{
    const Vector3d oc = ray.origin - s.centre;
    const Vector3d& d = ray.direction;
    const double a = d.x() * d.x() + d.y() * d.y() + d.z() * d.z();
    const double b = oc.x() * d.x() + oc.y() * d.y() + oc.z() * d.z();
    const double c = oc.x() * oc.x() + oc.y() * oc.y() + oc.z() * oc.z() - s.radius * s.radius;
    const double disc = b * b - a * c;
    if (a == 0.0 || disc < 0.0)
        return false;
    const double root = std::sqrt(disc);
    const double t1 = (-b - root) / a;
    const double t2 = (-b + root) / a;
    if (t1 > kMinDepth)
        depth = t1;
    else if (t2 > kMinDepth)
        depth = t2;
    else
        return false;
    return true;
}

bool IsInside(const Sphere& s, const Vector3d& p)
{
    if (s.unboundedInside)
        return true;
    const Vector3d d = p - s.centre;
    return d.x() * d.x() + d.y() * d.y() + d.z() * d.z() <= s.radius * s.radius;
}

// The spheres' boxes as the tree sees them; an object whose inside is
// unbounded gets the unbounded box.
class SphereObjects : public BSPTree::Objects
{
public:
    explicit SphereObjects(const std::vector<Sphere>& s) : spheres(s) {}
    std::uint32_t size() const override { return static_cast<std::uint32_t>(spheres.size()); }
    float GetMin(std::uint32_t axis, std::uint32_t index) const override
    {
        const Sphere& s = spheres[index];
        if (s.unboundedInside)
            return -1e10f;
        return static_cast<float>(s.centre[axis] - s.radius - s.slack);
    }
    float GetMax(std::uint32_t axis, std::uint32_t index) const override
    {
        const Sphere& s = spheres[index];
        if (s.unboundedInside)
            return -1e10f + 2e10f;
        return static_cast<float>(s.centre[axis] + s.radius + s.slack);
    }

private:
    const std::vector<Sphere>& spheres;
};

// Boxes given directly, for configurations worked out by hand.
class BoxObjects : public BSPTree::Objects
{
public:
    struct Box
    {
        float lo[3];
        float hi[3];
    };
    explicit BoxObjects(std::vector<Box> b) : boxes(std::move(b)) {}
    std::uint32_t size() const override { return static_cast<std::uint32_t>(boxes.size()); }
    float GetMin(std::uint32_t axis, std::uint32_t index) const override { return boxes[index].lo[axis]; }
    float GetMax(std::uint32_t axis, std::uint32_t index) const override { return boxes[index].hi[axis]; }

    std::vector<Box> boxes;
};

// Records every report; throws the task's stop exception from the first
// report of at least stopAt nodes.
class RecordingProgress : public BSPTree::Progress
{
public:
    explicit RecordingProgress(std::uint32_t stop = std::numeric_limits<std::uint32_t>::max()) : stopAt(stop)
    {
    }
    void operator()(std::uint32_t nodes) const override
    {
        calls.push_back(nodes);
        if (nodes >= stopAt)
            throw qel::Task::StopThreadException();
    }

    mutable std::vector<std::uint32_t> calls;
    std::uint32_t stopAt;
};

// The nearest sphere hit, counting the calls per object.
class NearestHit : public BSPTree::Intersect
{
public:
    NearestHit(const std::vector<Sphere>& s, const qel::Ray& r) : spheres(s), ray(r), calls(s.size(), 0) {}
    bool operator()(std::uint32_t index, double& maxDistance) override
    {
        ++calls[index];
        double depth;
        if (!HitDepth(spheres[index], ray, depth) || !(depth < maxDistance))
            return false;
        maxDistance = depth;
        best = static_cast<int>(index);
        bestDepth = depth;
        return true;
    }
    bool operator()() const override { return found || best >= 0; }

    const std::vector<Sphere>& spheres;
    const qel::Ray& ray;
    std::vector<int> calls;
    int best = -1;
    double bestDepth = kFar;
    // Set by a caller that found a hit before the tree was asked.
    bool found = false;
};

class Containing : public BSPTree::Inside
{
public:
    Containing(const std::vector<Sphere>& s, const Vector3d& p) : spheres(s), point(p), calls(s.size(), 0) {}
    bool operator()(std::uint32_t index) override
    {
        ++calls[index];
        if (!IsInside(spheres[index], point))
            return false;
        containing.insert(index);
        return true;
    }
    bool operator()() const override { return !containing.empty(); }

    const std::vector<Sphere>& spheres;
    Vector3d point;
    std::vector<int> calls;
    std::set<std::uint32_t> containing;
};

struct BuildResult
{
    std::uint32_t nodes = 0, splitNodes = 0, objectNodes = 0, emptyNodes = 0, maxObjects = 0, maxDepth = 0,
                  aborts = 0;
    float averageObjects = -1, averageDepth = -1, averageAborts = -1, averageAbortObjects = -1;
};

BuildResult Build(BSPTree& tree, const BSPTree::Objects& objects, const BSPTree::Progress& progress)
{
    BuildResult r;
    tree.build(progress, objects, r.nodes, r.splitNodes, r.objectNodes, r.emptyNodes, r.maxObjects,
               r.averageObjects, r.maxDepth, r.averageDepth, r.aborts, r.averageAborts, r.averageAbortObjects,
               u"scene.qel");
    return r;
}

BuildResult Build(BSPTree& tree, const BSPTree::Objects& objects)
{
    return Build(tree, objects, RecordingProgress());
}

// Every object tested one by one, as with no bounding.
int BruteNearest(const std::vector<Sphere>& spheres, const qel::Ray& ray, double maxDistance, double& depth)
{
    int best = -1;
    for (std::size_t i = 0; i < spheres.size(); ++i)
    {
        double d;
        if (HitDepth(spheres[i], ray, d) && d < maxDistance)
        {
            maxDistance = d;
            best = static_cast<int>(i);
            depth = d;
        }
    }
    return best;
}

std::set<std::uint32_t> BruteContaining(const std::vector<Sphere>& spheres, const Vector3d& p)
{
    std::set<std::uint32_t> result;
    for (std::size_t i = 0; i < spheres.size(); ++i)
    {
        if (IsInside(spheres[i], p))
            result.insert(static_cast<std::uint32_t>(i));
    }
    return result;
}

// The tree's answer for one ray equals testing every object, and no object
// is tested twice in one query.
void ExpectRayAgrees(const BSPTree& tree, const std::vector<Sphere>& spheres, const qel::Ray& ray,
                     BSPTree::Mailbox& mailbox, double maxDistance = kFar)
{
    double expectedDepth = kFar;
    const int expected = BruteNearest(spheres, ray, maxDistance, expectedDepth);
    NearestHit hit(spheres, ray);
    mailbox.clear();
    const bool found = tree(ray.origin, ray.direction, hit, mailbox, maxDistance);
    ASSERT_EQ(found, expected >= 0) << "origin " << ray.origin.x() << " " << ray.origin.y() << " "
                                    << ray.origin.z() << " direction " << ray.direction.x() << " "
                                    << ray.direction.y() << " " << ray.direction.z();
    if (expected >= 0)
    {
        EXPECT_EQ(hit.best, expected);
        EXPECT_DOUBLE_EQ(hit.bestDepth, expectedDepth);
    }
    int tested = 0;
    for (int c : hit.calls)
    {
        ASSERT_LE(c, 1) << "an object is tested once per query";
        tested += c;
    }
    EXPECT_EQ(mailbox.count, static_cast<std::uint32_t>(tested));
}

void ExpectPointAgrees(const BSPTree& tree, const std::vector<Sphere>& spheres, const Vector3d& p,
                       BSPTree::Mailbox& mailbox)
{
    const std::set<std::uint32_t> expected = BruteContaining(spheres, p);
    Containing all(spheres, p);
    mailbox.clear();
    EXPECT_EQ(tree(p, all, mailbox, false), !expected.empty());
    EXPECT_EQ(all.containing, expected) << "point " << p.x() << " " << p.y() << " " << p.z();
    for (int c : all.calls)
        ASSERT_LE(c, 1) << "an object is tested once per query";

    Containing first(spheres, p);
    mailbox.clear();
    EXPECT_EQ(tree(p, first, mailbox, true), !expected.empty());
    EXPECT_LE(first.containing.size(), 1u) << "the query stops at the first find";
}

std::vector<Sphere> RandomSpheres(std::mt19937& rng, std::size_t count, double spread, double minRadius,
                                  double maxRadius)
{
    std::uniform_real_distribution<double> pos(-spread, spread);
    std::uniform_real_distribution<double> rad(minRadius, maxRadius);
    std::uniform_real_distribution<double> slack(0.0, 1.0);
    std::vector<Sphere> spheres;
    for (std::size_t i = 0; i < count; ++i)
    {
        Sphere s{Vector3d(pos(rng), pos(rng), pos(rng)), rad(rng)};
        // Every fourth box is looser than its sphere.
        if (i % 4 == 3)
            s.slack = slack(rng);
        spheres.push_back(s);
    }
    return spheres;
}

// Random rays, a third of them parallel to one or two axes.
qel::Ray RandomRay(std::mt19937& rng, double spread)
{
    std::uniform_real_distribution<double> pos(-spread, spread);
    std::uniform_real_distribution<double> dir(-1.0, 1.0);
    Vector3d d(dir(rng), dir(rng), dir(rng));
    const unsigned int kind = rng() % 9;
    if (kind < 3)
        d[kind] = 0.0;
    else if (kind < 6)
    {
        d = Vector3d(0.0, 0.0, 0.0);
        d[kind - 3] = dir(rng) < 0.0 ? -1.0 : 1.0;
    }
    if (d.x() == 0.0 && d.y() == 0.0 && d.z() == 0.0)
        d = Vector3d(1.0, 0.0, 0.0);
    return qel::Ray(Vector3d(pos(rng), pos(rng), pos(rng)), d);
}

TEST(BSPTreeTest, ZeroTuningValuesSelectTheDefaults)
{
    const BSPTree defaults;
    EXPECT_EQ(defaults.MaxDepth(), 128u);
    EXPECT_EQ(defaults.ObjectIsectCost(), 150.0f);
    EXPECT_EQ(defaults.BaseAccessCost(), 1.0f);
    EXPECT_EQ(defaults.ChildAccessCost(), 5.0f);
    EXPECT_EQ(defaults.MissChance(), 1.2f);

    const BSPTree given(20, 3.0f, 2.0f, 7.0f, 0.5f);
    EXPECT_EQ(given.MaxDepth(), 20u);
    EXPECT_EQ(given.ObjectIsectCost(), 3.0f);
    EXPECT_EQ(given.BaseAccessCost(), 2.0f);
    EXPECT_EQ(given.ChildAccessCost(), 7.0f);
    EXPECT_EQ(given.MissChance(), 1.5f) << "the miss chance is stored plus 1";

    EXPECT_EQ(BSPTree(200).MaxDepth(), 128u);
    EXPECT_EQ(BSPTree(128).MaxDepth(), 128u);
    EXPECT_EQ(BSPTree(1).MaxDepth(), 1u);
}

TEST(BSPTreeTest, MailboxHasOneBitPerObject)
{
    EXPECT_EQ(BSPTree::Mailbox().bits.size(), 1u);
    EXPECT_EQ(BSPTree::Mailbox(31).bits.size(), 1u);
    EXPECT_EQ(BSPTree::Mailbox(32).bits.size(), 2u);
    BSPTree::Mailbox box(100);
    EXPECT_EQ(box.bits.size(), 4u);
    box.set(0);
    box.set(33);
    box.set(99);
    EXPECT_TRUE(box.isSet(33));
    EXPECT_FALSE(box.isSet(32));
    EXPECT_EQ(box.bits[1], 2u);
    EXPECT_EQ(box.count, 3u);
    box.clear();
    EXPECT_EQ(box.count, 0u);
    for (std::uint32_t w : box.bits)
        EXPECT_EQ(w, 0u);
}

// Two unit boxes along x, at 0..1 and 3..4. Worked by hand with the
// default costs: the only planes strictly inside the cell are 1.00001
// (cost about 200) and 2.99999 (about 267), both cheaper than the leaf's
// 2 * 150 + 1; y and z offer no plane inside the cell.
BoxObjects TwoApart()
{
    return BoxObjects({{{0, 0, 0}, {1, 1, 1}}, {{3, 0, 0}, {4, 1, 1}}});
}

// Builds a tree of the given depth limit and child access cost (0 for the
// defaults) over the objects and checks every figure of the build and its
// progress reports: the start and the node count.
void ExpectBuildStatistics(const char* name, std::uint32_t maxDepth, float childAccessCost,
                           const BoxObjects& objects, const BuildResult& expected)
{
    SCOPED_TRACE(name);
    BSPTree tree(maxDepth, 0.0f, 0.0f, childAccessCost, 0.0f);
    RecordingProgress progress;
    const BuildResult r = Build(tree, objects, progress);
    EXPECT_EQ(r.nodes, expected.nodes);
    EXPECT_EQ(r.splitNodes, expected.splitNodes);
    EXPECT_EQ(r.objectNodes, expected.objectNodes);
    EXPECT_EQ(r.emptyNodes, expected.emptyNodes);
    EXPECT_EQ(r.maxObjects, expected.maxObjects);
    EXPECT_EQ(r.averageObjects, expected.averageObjects);
    EXPECT_EQ(r.maxDepth, expected.maxDepth);
    EXPECT_EQ(r.averageDepth, expected.averageDepth);
    EXPECT_EQ(r.aborts, expected.aborts);
    EXPECT_EQ(r.averageAborts, expected.averageAborts);
    EXPECT_EQ(r.averageAbortObjects, expected.averageAbortObjects);
    EXPECT_EQ(progress.calls, (std::vector<std::uint32_t>{0, expected.nodes}));
}

// Expected figures: nodes, split nodes, object nodes, empty nodes, most
// objects, depth and aborts; then the averages of objects, depth, aborts and
// aborted objects.
TEST(BSPTreeTest, BuildStatisticsOfSmallConfigurations)
{
    ExpectBuildStatistics("two boxes apart: one split, two one-object leaves", 0, 0.0f, TwoApart(),
                          {3, 1, 2, 0, 1, 1, 0, 1.0f, 1.0f, 0.0f, 0.0f});
    ExpectBuildStatistics("a child access cost of 1000 makes every split dearer than the leaf", 0, 1000.0f,
                          TwoApart(), {1, 0, 1, 0, 2, 0, 0, 2.0f, 0.0f, 0.0f, 0.0f});
    ExpectBuildStatistics(
        "depth limit 1 over three boxes: both children abort", 1, 0.0f,
        BoxObjects({{{0, 0, 0}, {1, 1, 1}}, {{3, 0, 0}, {4, 1, 1}}, {{6, 0, 0}, {7, 1, 1}}}),
        {3, 1, 2, 0, 2, 1, 2, 1.5f, 1.0f, 1.0f, 1.5f});
    ExpectBuildStatistics("no objects: one empty leaf", 0, 0.0f, BoxObjects({}),
                          {1, 0, 0, 1, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f});
    ExpectBuildStatistics("one object: a root leaf", 0, 0.0f,
                          BoxObjects(std::vector<BoxObjects::Box>{{{0, 0, 0}, {1, 1, 1}}}),
                          {1, 0, 1, 0, 1, 0, 0, 1.0f, 0.0f, 0.0f, 0.0f});
}

TEST(BSPTreeTest, EmptyOrUnbuiltTreeFindsNothing)
{
    const std::vector<Sphere> none;
    BSPTree::Mailbox mailbox;
    const qel::Ray ray(Vector3d(0, 0, -5), Vector3d(0, 0, 1));
    {
        BSPTree unbuilt;
        NearestHit hit(none, ray);
        hit.found = true;
        EXPECT_FALSE(unbuilt(ray.origin, ray.direction, hit, mailbox, kFar))
            << "a miss of the bounds does not ask the callback";
        Containing in(none, Vector3d(0, 0, 0));
        EXPECT_FALSE(unbuilt(Vector3d(0, 0, 0), in, mailbox, false));
    }
    BSPTree tree;
    SphereObjects objects(none);
    Build(tree, objects);
    for (const Vector3d& p : {Vector3d(0, 0, 0), Vector3d(1e9, -1e9, 5)})
    {
        Containing in(none, p);
        EXPECT_FALSE(tree(p, in, mailbox, false));
    }
    NearestHit hit(none, ray);
    hit.found = true;
    EXPECT_FALSE(tree(ray.origin, ray.direction, hit, mailbox, kFar));
}

TEST(BSPTreeTest, RayNotReachingTheBoundsAsksNoObject)
{
    const std::vector<Sphere> spheres{{Vector3d(0, 0, 0), 1.0}, {Vector3d(3, 0, 0), 1.0}};
    SphereObjects objects(spheres);
    BSPTree tree;
    Build(tree, objects);
    BSPTree::Mailbox mailbox(2);
    const qel::Ray ray(Vector3d(-10, 0, 0), Vector3d(1, 0, 0));
    for (const bool foundBefore : {false, true})
    {
        NearestHit hit(spheres, ray);
        hit.found = foundBefore;
        mailbox.clear();
        // The bounds start at x = -1, depth 9.
        EXPECT_EQ(tree(ray.origin, ray.direction, hit, mailbox, 8.5), foundBefore)
            << "the callback's own answer";
        EXPECT_EQ(mailbox.count, 0u);
    }
    ExpectRayAgrees(tree, spheres, ray, mailbox, 9.5);
    ExpectRayAgrees(tree, spheres, ray, mailbox);
}

// A table of tuning values over scenes of random spheres: every query
// answers as testing every object does.
struct Tuning
{
    const char* name;
    std::uint32_t maxDepth;
    float isect, base, child, miss;
};

const Tuning kTunings[] = {
    {"defaults", 0, 0, 0, 0, 0},
    {"depth limit 1", 1, 0, 0, 0, 0},
    {"depth limit 6", 6, 0, 0, 0, 0},
    {"dear objects, cheap nodes", 0, 5000.0f, 0.1f, 0.1f, 0.9f},
    {"cheap objects", 0, 1.0f, 1.0f, 1.0f, 0.1f},
};

TEST(BSPTreeTest, QueriesAgreeWithTestingEveryObject)
{
    std::mt19937 rng(1234);
    for (const Tuning& tuning : kTunings)
    {
        for (const std::size_t count : {1u, 2u, 3u, 40u, 300u})
        {
            SCOPED_TRACE(std::string(tuning.name) + ", " + std::to_string(count) + " spheres");
            const std::vector<Sphere> spheres = RandomSpheres(rng, count, 10.0, 0.2, 2.0);
            SphereObjects objects(spheres);
            BSPTree tree(tuning.maxDepth, tuning.isect, tuning.base, tuning.child, tuning.miss);
            const BuildResult r = Build(tree, objects);
            EXPECT_LE(r.maxDepth, tree.MaxDepth());
            BSPTree::Mailbox mailbox(static_cast<std::uint32_t>(count));
            std::uniform_real_distribution<double> limit(0.0, 30.0);
            for (int i = 0; i < 300; ++i)
            {
                const qel::Ray ray = RandomRay(rng, 14.0);
                ExpectRayAgrees(tree, spheres, ray, mailbox);
                ExpectRayAgrees(tree, spheres, ray, mailbox, limit(rng));
                if (HasFatalFailure())
                    return;
            }
            std::uniform_real_distribution<double> pos(-12.0, 12.0);
            for (int i = 0; i < 300; ++i)
                ExpectPointAgrees(tree, spheres, Vector3d(pos(rng), pos(rng), pos(rng)), mailbox);
        }
    }
}

// A ray parallel to a split plane and starting on it: the plane's distance
// is 0 / 0. Such a ray lies in the near cell and the walk goes on to the
// cells beyond, as for any other ray. Split planes lie at the padded box
// bounds, so every ray of the sweep starts on each of them in turn.
TEST(BSPTreeTest, RayInsideASplitPlaneWalksOn)
{
    std::mt19937 rng(99);
    const std::vector<Sphere> spheres = RandomSpheres(rng, 60, 6.0, 0.3, 1.5);
    SphereObjects objects(spheres);
    BSPTree tree;
    const BuildResult r = Build(tree, objects);
    ASSERT_GT(r.splitNodes, 10u);
    BSPTree::Mailbox mailbox(60);
    std::uniform_real_distribution<double> pos(-8.0, 8.0);
    for (std::uint32_t i = 0; i < objects.size(); ++i)
    {
        for (unsigned int a = 0; a < 3; ++a)
        {
            for (const float bound : {objects.GetMin(a, i) - 0.00001f, objects.GetMax(a, i) + 0.00001f})
            {
                // Along each of the other two axes, both ways, from a
                // random point of the plane.
                for (unsigned int along = 0; along < 3; ++along)
                {
                    if (along == a)
                        continue;
                    for (const double sign : {1.0, -1.0})
                    {
                        Vector3d origin(pos(rng), pos(rng), pos(rng));
                        origin[a] = bound;
                        origin[along] = -sign * 9.0;
                        Vector3d direction(0.0, 0.0, 0.0);
                        direction[along] = sign;
                        ExpectRayAgrees(tree, spheres, qel::Ray(origin, direction), mailbox);
                        if (HasFatalFailure())
                            return;
                    }
                }
            }
        }
    }
}

// Boxes nested around one point reach the depth limit of 128; the point
// query then walks the deepest cells.
TEST(BSPTreeTest, DeepestTreeAnswersPointsAndRays)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> centre(-0.2, 0.2);
    std::uniform_real_distribution<double> radius(0.5, 5.0);
    std::vector<Sphere> spheres;
    for (int i = 0; i < 400; ++i)
        spheres.push_back(Sphere{Vector3d(centre(rng), centre(rng), centre(rng)), radius(rng)});
    SphereObjects objects(spheres);
    BSPTree tree;
    const BuildResult r = Build(tree, objects);
    ASSERT_EQ(r.maxDepth, 128u);
    EXPECT_GT(r.aborts, 0u) << "leaves at the depth limit count as aborts";

    BSPTree::Mailbox mailbox(400);
    std::uniform_real_distribution<double> near(-0.5, 0.5);
    for (int i = 0; i < 400; ++i)
        ExpectPointAgrees(tree, spheres, Vector3d(near(rng), near(rng), near(rng)), mailbox);
    for (int i = 0; i < 200; ++i)
        ExpectRayAgrees(tree, spheres, RandomRay(rng, 6.0), mailbox);

    SCOPED_TRACE("the same scene with depth limit 10");
    BSPTree shallow(10);
    const BuildResult s = Build(shallow, objects);
    EXPECT_EQ(s.maxDepth, 10u);
    EXPECT_GT(s.aborts, 0u);
    EXPECT_GT(s.averageAbortObjects, 1.0f);
    for (int i = 0; i < 200; ++i)
        ExpectPointAgrees(shallow, spheres, Vector3d(near(rng), near(rng), near(rng)), mailbox);
}

// A point on a split plane is tested against both children.
TEST(BSPTreeTest, PointOnASplitPlaneReachesBothSides)
{
    BoxObjects boxes = TwoApart();
    // Spheres whose insides the test decides: both reach the plane x = 1.00001.
    const float plane = 1.0f + 0.00001f;
    const std::vector<Sphere> spheres{{Vector3d(0.5, 0.5, 0.5), 5.0}, {Vector3d(3.5, 0.5, 0.5), 5.0}};
    BSPTree tree;
    ASSERT_EQ(Build(tree, boxes).splitNodes, 1u);
    BSPTree::Mailbox mailbox(2);
    Containing onPlane(spheres, Vector3d(plane, 0.5, 0.5));
    EXPECT_TRUE(tree(Vector3d(plane, 0.5, 0.5), onPlane, mailbox, false));
    EXPECT_EQ(onPlane.calls, (std::vector<int>{1, 1}));

    Containing left(spheres, Vector3d(0.5, 0.5, 0.5));
    mailbox.clear();
    EXPECT_TRUE(tree(Vector3d(0.5, 0.5, 0.5), left, mailbox, false));
    EXPECT_EQ(left.calls, (std::vector<int>{1, 0}));

    Containing outside(spheres, Vector3d(2.0, 1.5, 0.5));
    mailbox.clear();
    EXPECT_FALSE(tree(Vector3d(2.0, 1.5, 0.5), outside, mailbox, false)) << "beyond the bounds";
    EXPECT_EQ(mailbox.count, 0u);
}

// The point query is box based: an object whose inside reaches everywhere
// (an inverted one) is answered right once it has the unbounded box, which
// the query reaches wherever the point lies within the bounds.
TEST(BSPTreeTest, UnboundedInsideIsFoundEverywhere)
{
    std::mt19937 rng(7);
    std::vector<Sphere> spheres = RandomSpheres(rng, 50, 8.0, 0.2, 1.5);
    for (std::size_t i = 0; i < spheres.size(); i += 10)
        spheres[i].unboundedInside = true;
    SphereObjects objects(spheres);
    BSPTree tree;
    Build(tree, objects);
    BSPTree::Mailbox mailbox(50);
    std::uniform_real_distribution<double> pos(-1e3, 1e3);
    for (int i = 0; i < 300; ++i)
        ExpectPointAgrees(tree, spheres, Vector3d(pos(rng), pos(rng), pos(rng)) * (i % 2 == 0 ? 1.0 : 0.01),
                          mailbox);
}

TEST(BSPTreeTest, TooSmallMailboxIsRefused)
{
    std::mt19937 rng(3);
    const std::vector<Sphere> spheres = RandomSpheres(rng, 40, 5.0, 0.5, 1.0);
    SphereObjects objects(spheres);
    BSPTree tree;
    Build(tree, objects);
    BSPTree::Mailbox small(8);
    const qel::Ray ray(Vector3d(-20, 0, 0), Vector3d(1, 0, 0));
    NearestHit hit(spheres, ray);
    EXPECT_THROW(tree(ray.origin, ray.direction, hit, small, kFar), qel_base::Exception);
    Containing in(spheres, Vector3d(0, 0, 0));
    EXPECT_THROW(tree(Vector3d(0, 0, 0), in, small, false), qel_base::Exception);
}

TEST(BSPTreeTest, ProgressIsReportedEveryThousandNodes)
{
    std::mt19937 rng(11);
    const std::vector<Sphere> spheres = RandomSpheres(rng, 3000, 50.0, 0.2, 1.0);
    SphereObjects objects(spheres);
    BSPTree tree;
    RecordingProgress progress;
    const BuildResult r = Build(tree, objects, progress);
    ASSERT_GT(r.nodes, 3000u);
    ASSERT_GE(progress.calls.size(), 4u);
    EXPECT_EQ(progress.calls.front(), 0u);
    EXPECT_EQ(progress.calls.back(), r.nodes);
    for (std::size_t i = 1; i + 1 < progress.calls.size(); ++i)
        EXPECT_GT(progress.calls[i] - progress.calls[i - 1], 1000u);
}

// The bounding task's progress throws its stop exception when a stop is
// asked for; the build ends there and the tree then finds nothing.
TEST(BSPTreeTest, StopDuringALargeBuildEndsIt)
{
    std::mt19937 rng(13);
    const std::vector<Sphere> spheres = RandomSpheres(rng, 20000, 100.0, 0.2, 1.0);
    SphereObjects objects(spheres);
    BSPTree tree;
    RecordingProgress progress(1);
    EXPECT_THROW(Build(tree, objects, progress), qel::Task::StopThreadException);
    ASSERT_EQ(progress.calls.size(), 2u);
    EXPECT_GT(progress.calls[1], 1000u);

    BSPTree::Mailbox mailbox(20000);
    const qel::Ray ray(Vector3d(-200, 0.1, 0.2), Vector3d(1, 0, 0));
    NearestHit hit(spheres, ray);
    EXPECT_FALSE(tree(ray.origin, ray.direction, hit, mailbox, kFar));
    Containing in(spheres, spheres[0].centre);
    EXPECT_FALSE(tree(spheres[0].centre, in, mailbox, false));
    EXPECT_EQ(mailbox.count, 0u);

    SCOPED_TRACE("a stop at the very start");
    BSPTree other;
    RecordingProgress atStart(0);
    EXPECT_THROW(Build(other, objects, atStart), qel::Task::StopThreadException);
    EXPECT_FALSE(other(ray.origin, ray.direction, hit, mailbox, kFar));
}

} // namespace
