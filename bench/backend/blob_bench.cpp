// Blob kernels: nearest hits of blobs of 10, 100 and 1,000 components
// (spheres, every fourth a cylinder, strength 1, radius 1, threshold 0.5)
// spread through a cube that grows with their number, so that a ray meets a
// similar share of them, with and without the bounding-sphere hierarchy.
// Rays come from outside the cube aimed at random points inside it. The
// blob and the rays are built before the timed loop; after one warm-up pass
// (which may grow the thread's node stack) the loop allocates nothing, which
// the benchmark checks through the tracked allocator's count.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/blob.h"
#include "benchrays.h"
#include "qelmem.h"

namespace
{

using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::Blob>;

Owned MakeBlob(int components, bool hierarchy, double half, std::mt19937& random,
               qel::SceneThreadData* thread)
{
    std::uniform_real_distribution<double> coordinate(-half, half), unit(-1.0, 1.0);
    Owned blob(new qel::Blob());
    if (!hierarchy)
        blob->Flags &= ~qel::FLAG_HIERARCHY;
    qel::Blob_List_Struct* list = nullptr;
    for (int i = 0; i < components; ++i)
    {
        qel::Blob_List_Struct* entry = qel::Blob::Create_Blob_List_Element();
        qel::Blob_Element& e = entry->elem;
        e.Radius_Squared = 1.0;
        e.Coeffs[2] = 1.0;
        const Vector3d at(coordinate(random), coordinate(random), coordinate(random));
        if (i % 4 == 3)
        {
            Vector3d axis = Vector3d(unit(random), unit(random), unit(random)).normalized();
            e.Kind = qel::BLOB_CYLINDER;
            e.Length = 1.5;
            e.Local_Transform = qel::Create_Transform();
            qel::Compute_Coordinate_Transform(e.Local_Transform, at, axis, 1.0, 1.0);
        }
        else
        {
            e.Kind = qel::BLOB_SPHERE;
            e.Centre = at;
        }
        entry->next = list;
        list = entry;
    }
    blob->Create_Blob_Element_Texture_List(list, components);
    blob->Make_Blob(0.5, list, components, thread);
    return blob;
}

// Arguments: the number of components, and whether the hierarchy is built.
void BM_Blob(benchmark::State& state)
{
    const int components = int(state.range(0));
    const bool hierarchy = state.range(1) != 0;
    std::mt19937 random(11);
    // About one component per 8 cubic units.
    const double half = std::cbrt(8.0 * components) / 2.0;

    auto scene = std::make_shared<qel::SceneData>();
    qel::SceneThreadData thread(scene);
    Owned blob = MakeBlob(components, hierarchy, half, random, &thread);

    std::uniform_real_distribution<double> coordinate(-half, half), unit(-1.0, 1.0);
    std::vector<qel::Ray> rays;
    for (int n = 0; n < qel_bench::kRays; ++n)
    {
        const Vector3d from =
            Vector3d(unit(random), unit(random), unit(random)).normalized() * (3.0 * half + 2.0);
        const Vector3d target(coordinate(random), coordinate(random), coordinate(random));
        rays.emplace_back(from, (target - from).normalized(), qel::Ray::PrimaryRay);
    }

    qel::Intersection hit;
    std::int64_t hits = 0;
    for (const qel::Ray& ray : rays)
        qel::Find_Intersection(&hit, blob.get(), ray, &thread);
    const auto before = qel::mem_stats_current_mem_usage();
    const int queue = thread.Max_Blob_Queue_Size;

    std::size_t i = 0;
    for (auto _ : state)
    {
        hits += qel::Find_Intersection(&hit, blob.get(), rays[i], &thread) ? 1 : 0;
        benchmark::DoNotOptimize(hit);
        i = (i + 1) % rays.size();
    }
    if (qel::mem_stats_current_mem_usage() != before || thread.Max_Blob_Queue_Size != queue)
        state.SkipWithError("the ray loop allocated");
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["hit_fraction"] =
        benchmark::Counter(double(hits) / double(state.iterations() > 0 ? state.iterations() : 1));
}

BENCHMARK(BM_Blob)->ArgNames({"components", "hierarchy"})->ArgsProduct({{10, 100, 1000}, {1, 0}});

} // namespace
