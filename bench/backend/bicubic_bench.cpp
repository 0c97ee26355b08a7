// Bicubic patch kernels: nearest hits with a dome patch over the square
// -1..1, subdivided per ray (type 0) or through its prebuilt tree (type 1),
// at 3 and 5 steps along u and v, as Find_Intersection makes them, for
// mixes of rays that hit and rays that miss. Rays come from in front of the
// dome; hit rays aim inside the square, miss rays just beside it, within
// the patch's box and the root's bounding sphere. Patches and rays are
// built before the timed loop; the loop allocates nothing once the thread's
// stack pool is warm.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/render/ray.h"
#include "backend/shape/bicubicpatch.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::BicubicPatch>;
using qel_bench::Rays;
using qel_bench::RunRays;

const double kHeights[4][4] = {
    {0, 0.5, 0.5, 0}, {0.5, 1.5, 1.5, 0.5}, {0.5, 1.5, 1.5, 0.5}, {0, 0.5, 0.5, 0}};

Owned Dome(int type, int steps)
{
    Owned p(new qel::BicubicPatch());
    p->patch_type = type;
    p->u_steps = steps;
    p->v_steps = steps;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            p->control_points[i][j][0] = -1 + 2.0 * i / 3;
            p->control_points[i][j][1] = -1 + 2.0 * j / 3;
            p->control_points[i][j][2] = -kHeights[i][j];
        }
    p->Precompute_Patch_Values();
    p->Compute_BBox();
    return p;
}

// Arguments: the percentage of rays that hit, the patch type and the steps.
void BM_BicubicPatch(benchmark::State& state)
{
    Owned p = Dome(int(state.range(1)), int(state.range(2)));
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        const double a = 0.39269908169872414 * k + 0.1;
        hitTargets.emplace_back(0.7 * std::cos(a), 0.7 * std::sin(a), -0.3);
        // Beside one of the four edges, in turn.
        const double t = -0.9 + 0.12 * k, side = k % 2 == 0 ? 1.1 : -1.1;
        missTargets.emplace_back(k % 4 < 2 ? side : t, k % 4 < 2 ? t : side, 0.0);
    }
    const Vector3d from(0.05, 0.03, -5.0);
    const std::vector<qel::Ray> rays = Rays(int(state.range(0)), from, hitTargets, missTargets);
    RunRays(state, p.get(), rays);
}
BENCHMARK(BM_BicubicPatch)->ArgsProduct({{0, 50, 100}, {0, 1}, {3, 5}})->ArgNames({"hit", "type", "steps"});

} // namespace
