// Quadric kernels: nearest hits with a sphere-like quadric (bounded by its
// analytic box) and a cylinder-like one (unbounded box, moved off the axes so
// that every coefficient is in play), as Find_Intersection makes them, for
// mixes of rays that hit and rays that miss. Objects and rays are built
// before the timed loop; the loop allocates nothing once the thread's stack
// pool is warm.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/quadric.h"

namespace
{

using qel::Vector3d;

constexpr int kRays = 256;

struct Destroyer
{
    void operator()(qel::ObjectBase* o) const { qel::Destroy_Object(o); }
};
using Owned = std::unique_ptr<qel::Quadric, Destroyer>;

// The unit sphere x^2 + y^2 + z^2 - 1 with its analytic box.
Owned SphereLike()
{
    Owned q(new qel::Quadric());
    q->constant = -1.0;
    q->Compute_BBox();
    return q;
}

// The placement of the cylinder-like quadric: tilted and moved off the axes.
qel::Transform_Struct CylinderPlacement()
{
    qel::Transform_Struct t, u;
    qel::Compute_Rotation_Transform(&t, Vector3d(20, 35, 0));
    qel::Compute_Translation_Transform(&u, Vector3d(0.25, -0.5, 0.0));
    qel::Compose_Transforms(&t, &u);
    return t;
}

// The unit cylinder along z, placed so that all ten coefficients are set.
Owned CylinderLike()
{
    Owned q(new qel::Quadric());
    q->square_terms = Vector3d(1, 1, 0);
    q->constant = -1.0;
    q->Compute_BBox();
    const qel::Transform_Struct t = CylinderPlacement();
    qel::Transform_Object(q.get(), &t);
    return q;
}

// Rays from one point of which the given percentage hits: hit rays are aimed
// at the hit targets, the others at the miss targets.
std::vector<qel::Ray> Rays(int hitPercent, const Vector3d& from, const std::vector<Vector3d>& hitTargets,
                           const std::vector<Vector3d>& missTargets)
{
    std::vector<qel::Ray> rays;
    rays.reserve(kRays);
    for (int n = 0; n < kRays; ++n)
    {
        const bool hit = (n * 100) / kRays < hitPercent;
        const Vector3d target = hit ? hitTargets[n % hitTargets.size()] : missTargets[n % missTargets.size()];
        rays.emplace_back(from, (target - from).normalized(), qel::Ray::PrimaryRay);
    }
    return rays;
}

void RunRays(benchmark::State& state, qel::ObjectBase* object, const std::vector<qel::Ray>& rays)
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

void BM_Quadric_SphereLike(benchmark::State& state)
{
    Owned q = SphereLike();
    // Hits across the sphere; half the misses pass beside the box, half
    // inside it near the corners, where the quadric itself must say no.
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        hitTargets.emplace_back(0.0, 0.1 * k - 0.75, 0.05 * k - 0.4);
        missTargets.emplace_back(0.0, k % 2 == 0 ? 3.0 + 0.1 * k : 0.9, k % 2 == 0 ? 0.05 * k : 0.9);
    }
    const std::vector<qel::Ray> rays =
        Rays(int(state.range(0)), Vector3d(-5, 0.1, 0.05), hitTargets, missTargets);
    RunRays(state, q.get(), rays);
}
BENCHMARK(BM_Quadric_SphereLike)->Arg(0)->Arg(50)->Arg(100);

void BM_Quadric_CylinderLike(benchmark::State& state)
{
    Owned q = CylinderLike();
    // The cylinder's box is unbounded: every ray reaches the quadric test.
    // All rays cross the axis direction at right angles from 5 units away;
    // hit rays pass through the axis, miss rays 3 units beside it.
    const qel::Transform_Struct t = CylinderPlacement();
    Vector3d axis, across, beside, centre;
    qel::MTransDirection(axis, Vector3d(0, 0, 1), &t);
    qel::MTransDirection(across, Vector3d(1, 0, 0), &t);
    qel::MTransDirection(beside, Vector3d(0, 1, 0), &t);
    qel::MTransPoint(centre, Vector3d(0, 0, 0), &t);
    std::vector<qel::Ray> rays;
    rays.reserve(kRays);
    for (int n = 0; n < kRays; ++n)
    {
        const bool hit = (n * 100) / kRays < int(state.range(0));
        const Vector3d along = centre + axis * (0.1 * (n % 16) - 0.8);
        const Vector3d origin = along + across * 5.0 + (hit ? beside * (0.05 * (n % 8)) : beside * 3.0);
        rays.emplace_back(origin, -across, qel::Ray::PrimaryRay);
    }
    RunRays(state, q.get(), rays);
}
BENCHMARK(BM_Quadric_CylinderLike)->Arg(0)->Arg(50)->Arg(100);

} // namespace
