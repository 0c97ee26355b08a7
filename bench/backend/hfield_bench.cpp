// Height-field kernels: nearest hits with a 2048 x 2048 grid of rolling
// hills mapped into the unit cube as the parser maps it, with and without
// the block hierarchy, flat and smoothed, for mixes of rays that hit and
// rays that miss. Rays start above one corner and slant across the field:
// hit rays aim at points on or under the surface, miss rays skim over the
// hills to beyond the far corner, so that the walk crosses many blocks. The
// field and rays are built before the timed loop; the loop allocates
// nothing once the thread's stack pool is warm.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/shape/hfield.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::HField>;
using qel_bench::Rays;
using qel_bench::RunRays;

constexpr int kSide = 2048;

// Heights between about 0.2 and 0.7 of the range.
unsigned short Hill(const void*, int x, int y)
{
    const double u = double(x) / (kSide - 1), v = double(y) / (kSide - 1);
    const double h = 0.45 + 0.15 * std::sin(19.0 * u) * std::cos(23.0 * v) + 0.1 * std::sin(97.0 * u * v);
    return static_cast<unsigned short>(h * 65535.0);
}

Owned Field(bool hierarchy, bool smooth)
{
    Owned f(new qel::HField());
    f->corner1[0] = f->corner1[1] = f->corner1[2] = 0.0;
    f->corner2[0] = f->corner2[2] = kSide - 1;
    f->corner2[1] = 65536.0;
    if (!hierarchy)
        f->Flags &= ~qel::FLAG_HIERARCHY;
    if (smooth)
        f->Flags |= qel::FLAG_SMOOTHED;
    qel::Transform_Struct scaling;
    qel::Compute_Scaling_Transform(&scaling, Vector3d(1.0 / (kSide - 1), 1.0 / 65536.0, 1.0 / (kSide - 1)));
    f->Transform(&scaling);
    f->Compute_HField(kSide, kSide, Hill, nullptr);
    f->Compute_BBox();
    return f;
}

// Arguments: the percentage of rays that hit, the hierarchy (0 off, 1 on)
// and smoothing (0 off, 1 on).
void BM_HField(benchmark::State& state)
{
    Owned f = Field(state.range(1) != 0, state.range(2) != 0);
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        const double a = 0.1 + 0.05 * k;
        const double b = 0.9 - 0.045 * k;
        // On or under the surface (which lies above 0.2 everywhere).
        hitTargets.emplace_back(a, 0.15, b);
        // Beyond the far side, over the highest hills on the way.
        missTargets.emplace_back(1.3 + 0.02 * k, 0.66, 1.1 + 0.03 * (k % 5));
    }
    const Vector3d from(-0.05, 0.8, -0.05);
    const std::vector<qel::Ray> rays = Rays(int(state.range(0)), from, hitTargets, missTargets);
    RunRays(state, f.get(), rays);
}
BENCHMARK(BM_HField)
    ->ArgsProduct({{0, 50, 100}, {0, 1}, {0, 1}})
    ->ArgNames({"hit", "hierarchy", "smooth"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
