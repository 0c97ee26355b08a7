// Lathe and surface-of-revolution kernels: nearest hits with a vase profile
// of 50 points (48 for the Bezier lathe, four per segment), x = 1 + 0.3 sin
// of the height, as Find_Intersection makes them, for mixes of rays that hit
// and rays that pass beside the vase. Objects and rays are built before the
// timed loop; the loop allocates nothing.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/shape/lathe.h"
#include "backend/shape/sor.h"
#include "benchrays.h"

namespace
{

using qel::Vector2d;
using qel::Vector3d;
using qel_bench::Rays;
using qel_bench::RunRays;

double Radius(double y)
{
    return 1.0 + 0.3 * std::sin(2.0 * y);
}

std::vector<Vector2d> Profile(int n)
{
    std::vector<Vector2d> points;
    for (int i = 0; i < n; ++i)
    {
        const double y = 3.0 * i / (n - 1);
        points.emplace_back(Radius(y), y);
    }
    return points;
}

// Argument 0 the percentage of rays that hit; argument 1 the shape: 0 the
// sor, 1 to 4 a lathe of that spline kind.
void BM_Lathe(benchmark::State& state)
{
    const int kind = int(state.range(1));
    qel_bench::ObjectPtr<qel::ObjectBase> shape;
    if (kind == 0)
    {
        auto* s = new qel::Sor();
        shape.reset(s);
        const std::vector<Vector2d> points = Profile(50);
        s->count = 47;
        s->Compute_Sor(points.data(), nullptr);
        s->Compute_BBox();
    }
    else
    {
        auto* l = new qel::Lathe();
        shape.reset(l);
        const std::vector<Vector2d> points = Profile(kind == qel::Lathe::BEZIER_SPLINE ? 48 : 50);
        l->spline_type = kind;
        l->count = int(points.size());
        l->Compute_Lathe(points.data(), nullptr);
        l->Compute_BBox();
    }

    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        const double y = 0.6 + 0.12 * k;
        const double a = 0.3 * (k % 5) - 0.6;
        hitTargets.emplace_back(0.5 * Radius(y) * std::sin(a), y, 0.0);
        missTargets.emplace_back(1.6 * (k % 2 == 0 ? 1 : -1), y, 0.5);
    }
    const std::vector<qel::Ray> rays =
        Rays(int(state.range(0)), Vector3d(0.4, 1.9, -8.0), hitTargets, missTargets);
    RunRays(state, shape.get(), rays);
}
BENCHMARK(BM_Lathe)->ArgsProduct({{0, 50, 100}, {0, 1, 2, 3, 4}})->ArgNames({"hit", "shape"});

} // namespace
