// CSG kernels: nearest hits through a difference of two spheres and through a
// union of 100 spheres, as Find_Intersection makes them, for mixes of rays
// that hit and rays that miss. Objects and rays are built before the timed
// loop; the loop allocates nothing once the thread's stack pool is warm.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/shape/sphere.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::ObjectBase>;
using qel_bench::Rays;
using qel_bench::RunRays;

qel::Sphere* NewSphere(const Vector3d& center, double radius)
{
    qel::Sphere* s = new qel::Sphere();
    s->center = center;
    s->radius = radius;
    s->Type |= qel::OBJ_CHILD;
    s->Compute_BBox();
    return s;
}

// A unit sphere with a bite of radius 0.7 taken out at x = 0.8.
Owned Difference()
{
    qel::CSGIntersection* d = new qel::CSGIntersection(true);
    d->Type |= qel::OBJ_DIFFERENCE;
    d->children.push_back(NewSphere(Vector3d(0, 0, 0), 1.0));
    qel::Sphere* bite = NewSphere(Vector3d(0.8, 0, 0), 0.7);
    qel::Invert_Object(bite);
    d->children.push_back(bite);
    d->Compute_BBox();
    return Owned(d);
}

// Spheres of radius 0.4 on a 10 x 10 grid of spacing 1 in the plane z = 0.
Owned Union100()
{
    qel::CSGUnion* u = new qel::CSGUnion();
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            u->children.push_back(NewSphere(Vector3d(i, j, 0), 0.4));
    u->Compute_BBox();
    return Owned(u);
}

void BM_CSG_DifferenceOfTwoSpheres(benchmark::State& state)
{
    Owned d = Difference();
    // Hits on the whole sphere and through the bite; misses beside the box.
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        hitTargets.emplace_back(0.0, 0.05 * k - 0.4, 0.03 * k - 0.2);
        missTargets.emplace_back(0.0, 2.0 + 0.05 * k, 0.03 * k);
    }
    const std::vector<qel::Ray> rays =
        Rays(int(state.range(0)), Vector3d(-5, 0.1, 0.05), hitTargets, missTargets);
    RunRays(state, d.get(), rays);
}
BENCHMARK(BM_CSG_DifferenceOfTwoSpheres)->Arg(0)->Arg(50)->Arg(100);

void BM_CSG_UnionOf100Spheres(benchmark::State& state)
{
    Owned u = Union100();
    // Hits near the sphere centres; misses through the gaps between them,
    // inside the union's box, so that every child is tested.
    std::vector<Vector3d> hitTargets, missTargets;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
        {
            hitTargets.emplace_back(i + 0.1, j - 0.1, 0.0);
            if (i < 9 && j < 9)
                missTargets.emplace_back(i + 0.5, j + 0.5, 0.0);
        }
    const std::vector<qel::Ray> rays =
        Rays(int(state.range(0)), Vector3d(4.5, 4.5, -20), hitTargets, missTargets);
    RunRays(state, u.get(), rays);
}
BENCHMARK(BM_CSG_UnionOf100Spheres)->Arg(0)->Arg(50)->Arg(100);

} // namespace
