// Quadric kernels: nearest hits with a sphere-like quadric (bounded by its
// analytic box) and a cylinder-like one (unbounded box, moved off the axes so
// that every coefficient is in play), as Find_Intersection makes them, for
// mixes of rays that hit and rays that miss. Objects and rays are built
// before the timed loop; the loop allocates nothing once the thread's stack
// pool is warm.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/shape/quadric.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::Quadric>;
using qel_bench::kRays;
using qel_bench::Rays;
using qel_bench::RunRays;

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
