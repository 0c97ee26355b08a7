// Bounding structures over random spheres, on one thread: the time to build
// the bounding slabs (and to lay out their child groups) and the BSP tree,
// and the nearest hits of rays per
// second through each method (method 0, which tests every object, only for
// the smallest scene). Scenes, structures and rays are built before the
// timed loops; the ray loops allocate nothing once the pools are warm.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/bounding/bbox.h"
#include "backend/bounding/boundingtask.h"
#include "backend/bounding/priorityqueue.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/sphere.h"
#include "backend/support/bsptree.h"

namespace
{

using qel::Vector3d;

constexpr int kRays = 1024;

// Spheres of radius 0.2 to 1 spread over a cube whose side grows with the
// count, so that a ray meets about as many of them in every scene.
struct Scene
{
    explicit Scene(int count) : data(std::make_shared<qel::SceneData>()), thread(data)
    {
        std::mt19937 random(5);
        const double side = 20.0 * std::cbrt(count / 1000.0);
        std::uniform_real_distribution<double> place(-side, side);
        std::uniform_real_distribution<double> size(0.2, 1.0);
        for (int i = 0; i < count; ++i)
        {
            auto* s = new qel::Sphere();
            s->center = Vector3d(place(random), place(random), place(random));
            s->radius = size(random);
            s->Compute_BBox();
            data->objects.push_back(s);
        }
        std::normal_distribution<double> normal;
        for (int i = 0; i < kRays; ++i)
        {
            const Vector3d origin(place(random), place(random), place(random));
            const Vector3d direction(normal(random), normal(random), normal(random));
            rays.emplace_back(origin, direction.normalized());
        }
    }

    std::shared_ptr<qel::SceneData> data;
    qel::SceneThreadData thread;
    std::vector<qel::Ray> rays;
};

// One scene per size, made once for all benchmarks.
Scene& SceneOf(int count)
{
    static std::map<int, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& scene = scenes[count];
    if (!scene)
        scene = std::make_unique<Scene>(count);
    return *scene;
}

// The slab tree of a scene, built once outside the timing.
qel::BBox_Tree_Struct* BuiltSlabs(Scene& scene)
{
    qel::BBox_Tree_Struct* root = nullptr;
    std::uint32_t finite, infinite, lights;
    qel::Build_Bounding_Slabs(&root, scene.data->objects, finite, infinite, lights);
    return root;
}

class NoProgress : public qel::BSPTree::Progress
{
public:
    void operator()(std::uint32_t) const override {}
};

// The tracer's callback of the BSP ray query.
class NearestHit : public qel::BSPTree::Intersect
{
public:
    NearestHit(const std::vector<qel::ObjectBase*>& l, qel::SceneThreadData* t) : list(l), thread(t) {}
    void Reset(const qel::Ray& r)
    {
        ray = &r;
        best = qel::Intersection();
        found = false;
    }
    bool operator()(std::uint32_t index, double& maxDistance) override
    {
        qel::Intersection local;
        if (qel::Find_Intersection(&local, list[index], *ray, thread) && local.depth <= maxDistance &&
            local.depth < best.depth)
        {
            best = local;
            found = true;
            maxDistance = local.depth;
        }
        return found;
    }
    bool operator()() const override { return found; }

private:
    const std::vector<qel::ObjectBase*>& list;
    qel::SceneThreadData* thread;
    const qel::Ray* ray = nullptr;
    qel::Intersection best;
    bool found = false;
};

void BuildSlabs(benchmark::State& state)
{
    Scene& scene = SceneOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        qel::BBox_Tree_Struct* root = nullptr;
        std::uint32_t finite, infinite, lights;
        qel::Build_Bounding_Slabs(&root, scene.data->objects, finite, infinite, lights);
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        qel::Destroy_BBox_Tree(root);
        state.ResumeTiming();
    }
}

// The finishing pass that lays out the child groups of a built tree.
void PackSlabs(benchmark::State& state)
{
    Scene& scene = SceneOf(static_cast<int>(state.range(0)));
    qel::BBox_Tree_Struct* root = BuiltSlabs(scene);
    qel::PackedBBoxTree groups;
    for (auto _ : state)
    {
        qel::Pack_BBox_Tree(root, groups);
        benchmark::DoNotOptimize(groups.groups.data());
    }
    qel::Destroy_BBox_Tree(root);
}

void BuildBSP(benchmark::State& state)
{
    Scene& scene = SceneOf(static_cast<int>(state.range(0)));
    const qel::SceneObjects objects(scene.data->objects);
    const NoProgress progress;
    for (auto _ : state)
    {
        qel::BSPTree tree;
        std::uint32_t n[7];
        float f[4];
        tree.build(progress, objects, n[0], n[1], n[2], n[3], n[4], f[0], n[5], f[1], n[6], f[2], f[3],
                   scene.data->inputFile);
        benchmark::DoNotOptimize(n[0]);
    }
}

void RaysNoBounding(benchmark::State& state)
{
    Scene& scene = SceneOf(static_cast<int>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state)
    {
        const qel::Ray& ray = scene.rays[next++ % kRays];
        qel::Intersection best;
        for (qel::ObjectBase* object : scene.data->objects)
        {
            qel::Intersection local;
            if (qel::Find_Intersection(&local, object, ray, &scene.thread) && local.depth < best.depth)
                best = local;
        }
        benchmark::DoNotOptimize(best.depth);
    }
    state.SetItemsProcessed(state.iterations());
}

// The walk by rays, with the child groups that the bounding task adds to the
// tree (second argument 1) or without them (0).
void RaysSlabs(benchmark::State& state)
{
    Scene& scene = SceneOf(static_cast<int>(state.range(0)));
    qel::BBox_Tree_Struct* root = BuiltSlabs(scene);
    qel::PackedBBoxTree groups;
    if (state.range(1) != 0)
        qel::Pack_BBox_Tree(root, groups);
    qel::PriorityQueue queue;
    std::size_t next = 0;
    for (auto _ : state)
    {
        qel::Intersection best;
        benchmark::DoNotOptimize(
            qel::Intersect_BBox_Tree(queue, root, scene.rays[next++ % kRays], &best, &scene.thread));
    }
    state.SetItemsProcessed(state.iterations());
    qel::Destroy_BBox_Tree(root);
}

void RaysBSP(benchmark::State& state)
{
    Scene& scene = SceneOf(static_cast<int>(state.range(0)));
    const qel::SceneObjects objects(scene.data->objects);
    qel::BSPTree tree;
    std::uint32_t n[7];
    float f[4];
    tree.build(NoProgress(), objects, n[0], n[1], n[2], n[3], n[4], f[0], n[5], f[1], n[6], f[2], f[3],
               scene.data->inputFile);
    qel::BSPTree::Mailbox mailbox(objects.size());
    NearestHit hit(objects.bounded_objects, &scene.thread);
    std::size_t next = 0;
    for (auto _ : state)
    {
        const qel::Ray& ray = scene.rays[next++ % kRays];
        hit.Reset(ray);
        mailbox.clear();
        benchmark::DoNotOptimize(tree(ray.origin, ray.direction, hit, mailbox, 2e10));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BuildSlabs)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(PackSlabs)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildBSP)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(RaysNoBounding)->Arg(1000);
BENCHMARK(RaysSlabs)->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}});
BENCHMARK(RaysBSP)->Arg(1000)->Arg(10000)->Arg(100000);

} // namespace
