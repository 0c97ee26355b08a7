// Shared pieces of the object kernels: ownership of a benchmark's objects,
// mixes of rays that hit and rays that miss, and the timed nearest-hit loop
// as Find_Intersection runs it. Rays are built before the loop; the loop
// allocates nothing once the thread's stack pool is warm.
#ifndef QEL_BENCH_BACKEND_BENCHRAYS_H
#define QEL_BENCH_BACKEND_BENCHRAYS_H

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace qel_bench
{

// The number of rays in a mix.
constexpr int kRays = 256;

struct DestroyObject
{
    void operator()(qel::ObjectBase* o) const { qel::Destroy_Object(o); }
};
template <class T> using ObjectPtr = std::unique_ptr<T, DestroyObject>;

// Rays from one point of which the given percentage hits: hit rays are aimed
// at the hit targets, the others at the miss targets.
inline std::vector<qel::Ray> Rays(int hitPercent, const qel::Vector3d& from,
                                  const std::vector<qel::Vector3d>& hitTargets,
                                  const std::vector<qel::Vector3d>& missTargets)
{
    std::vector<qel::Ray> rays;
    rays.reserve(kRays);
    for (int n = 0; n < kRays; ++n)
    {
        const bool hit = (n * 100) / kRays < hitPercent;
        const qel::Vector3d target =
            hit ? hitTargets[n % hitTargets.size()] : missTargets[n % missTargets.size()];
        rays.emplace_back(from, (target - from).normalized(), qel::Ray::PrimaryRay);
    }
    return rays;
}

// The nearest hit of the object along each ray in turn, with the fraction
// of rays that found one.
inline void RunRays(benchmark::State& state, qel::ObjectBase* object, const std::vector<qel::Ray>& rays)
{
    qel::SceneThreadData thread(std::make_shared<qel::SceneData>());
    qel::Intersection hit;
    std::size_t i = 0;
    std::int64_t hits = 0;
    for (auto _ : state)
    {
        const bool found = qel::Find_Intersection(&hit, object, rays[i], &thread);
        hits += found ? 1 : 0;
        benchmark::DoNotOptimize(hit);
        i = (i + 1) % rays.size();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["hit_fraction"] =
        benchmark::Counter(double(hits) / double(state.iterations() > 0 ? state.iterations() : 1));
}

} // namespace qel_bench

#endif
