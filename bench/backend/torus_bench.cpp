// Torus kernels: nearest hits with a placed ring torus (R = 2, r = 0.5,
// rotated and moved, so that every ray goes through the object's transform)
// as Find_Intersection makes them, with the closed-form quartic and with
// Sturm sequences, for mixes of rays that hit and rays that miss. Misses
// come in two kinds: rays through the hole, which pass the box but not the
// thick-cylinder bound, and rays that pass the bound beside the tube, where
// the quartic itself must say no. Objects and rays are built before the
// timed loop; the loop allocates nothing once the thread's stack pool is warm.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/shape/torus.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::Torus>;
using qel_bench::Rays;
using qel_bench::RunRays;

qel::Transform_Struct Placement()
{
    qel::Transform_Struct t, u;
    qel::Compute_Rotation_Transform(&t, Vector3d(25, 0, 40));
    qel::Compute_Translation_Transform(&u, Vector3d(0.5, -0.25, 1.0));
    qel::Compose_Transforms(&t, &u);
    return t;
}

Owned PlacedTorus(bool sturm)
{
    Owned t(new qel::Torus());
    t->major_radius = 2.0;
    t->minor_radius = 0.5;
    if (sturm)
        t->Flags |= qel::FLAG_STURM;
    t->Compute_BBox();
    const qel::Transform_Struct p = Placement();
    qel::Transform_Object(t.get(), &p);
    return t;
}

// Arguments: the percentage of rays that hit, and whether Sturm sequences
// are used.
void BM_Torus(benchmark::State& state)
{
    const bool sturm = state.range(1) != 0;
    Owned t = PlacedTorus(sturm);
    const qel::Transform_Struct p = Placement();

    // Targets in object space, placed into the world: hit targets on the
    // centre circle of the tube; miss targets alternately on the axis in the
    // hole and in the bound's corner beside the tube (y = 0.49, rho = 2.4).
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        const double a = 0.39269908169872414 * k;
        Vector3d hit(2.0 * std::cos(a), 0.05 * (k % 5) - 0.1, 2.0 * std::sin(a));
        Vector3d miss = k % 2 == 0 ? Vector3d(0.0, 0.1 * (k % 4) - 0.1, 0.0)
                                   : Vector3d(2.4 * std::cos(a), 0.49, 2.4 * std::sin(a));
        qel::MTransPoint(hit, hit, &p);
        qel::MTransPoint(miss, miss, &p);
        hitTargets.push_back(hit);
        missTargets.push_back(miss);
    }
    // From straight above the torus in object space, 8 units away, so that
    // misses through the hole stay inside the box.
    Vector3d from(0.3, 8.0, -0.2);
    qel::MTransPoint(from, from, &p);
    const std::vector<qel::Ray> rays = Rays(int(state.range(0)), from, hitTargets, missTargets);
    RunRays(state, t.get(), rays);
}
BENCHMARK(BM_Torus)->ArgsProduct({{0, 50, 100}, {0, 1}})->ArgNames({"hit", "sturm"});

} // namespace
