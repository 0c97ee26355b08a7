// Cone and cylinder kernels: nearest hits with a tilted, closed truncated cone
// and a tilted, closed cylinder, as Find_Intersection makes them, for mixes
// of rays that hit and rays that miss. Half the misses pass beside the box;
// the others cross the box beside the shape, where the shape test itself
// must say no. Objects and rays are built before the timed loop; the loop
// allocates nothing once the thread's stack pool is warm.

#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/shape/cone.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::Cone>;
using qel_bench::Rays;
using qel_bench::RunRays;

const Vector3d kFrom(-5.0, 0.3, 0.2);

Owned MakeCone(const Vector3d& end1, double radius1, const Vector3d& end2, double radius2)
{
    Owned c(new qel::Cone());
    c->end1 = end1;
    c->radius1 = radius1;
    c->end2 = end2;
    c->radius2 = radius2;
    c->Compute_Cone_Data();
    c->Compute_BBox();
    return c;
}

Owned MakeCylinder(const Vector3d& end1, const Vector3d& end2, double radius)
{
    Owned c(new qel::Cone());
    c->Cylinder();
    c->end1 = end1;
    c->end2 = end2;
    c->radius1 = radius;
    c->radius2 = radius;
    c->Compute_Cylinder_Data();
    c->Compute_BBox();
    return c;
}

// Hit targets along the axis between the ends; miss targets beside the box
// (even) and inside the box near the narrow end, beside the shape (odd).
void Targets(const Vector3d& end1, const Vector3d& end2, std::vector<Vector3d>& hits,
             std::vector<Vector3d>& misses)
{
    const Vector3d axis = end1 - end2;
    for (int k = 0; k < 16; ++k)
    {
        hits.push_back(end2 + axis * (0.1 + 0.05 * k) + Vector3d(0.0, 0.02 * (k % 4), -0.02 * (k % 3)));
        if (k % 2 == 0)
            misses.push_back(end2 + axis * (0.06 * k) + Vector3d(0.0, 4.0 + 0.1 * k, 0.5));
        else
            misses.push_back(end2 + axis * (0.02 * k) + Vector3d(0.0, 0.0, k % 4 == 1 ? 0.8 : -0.8));
    }
}

void BM_Cone_TruncatedCone(benchmark::State& state)
{
    const Vector3d end1(0.1, -1.0, 0.2), end2(-0.2, 1.0, -0.1);
    Owned cone = MakeCone(end1, 1.0, end2, 0.3);
    std::vector<Vector3d> hits, misses;
    Targets(end1, end2, hits, misses);
    RunRays(state, cone.get(), Rays(int(state.range(0)), kFrom, hits, misses));
}
BENCHMARK(BM_Cone_TruncatedCone)->Arg(0)->Arg(50)->Arg(100);

void BM_Cone_Cylinder(benchmark::State& state)
{
    const Vector3d end1(0.3, 1.0, -0.2), end2(-0.2, -1.0, 0.1);
    Owned cylinder = MakeCylinder(end1, end2, 0.6);
    std::vector<Vector3d> hits, misses;
    Targets(end1, end2, hits, misses);
    RunRays(state, cylinder.get(), Rays(int(state.range(0)), kFrom, hits, misses));
}
BENCHMARK(BM_Cone_Cylinder)->Arg(0)->Arg(50)->Arg(100);

} // namespace
