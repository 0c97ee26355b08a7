// Prism kernels: nearest hits with a 25-pointed star of 50 curve points,
// swept from y = 0 to 1, as linear segments and as cubic segments through
// the same points, as Find_Intersection makes them, for mixes of rays that
// hit and rays that miss. Rays come from above; hit rays aim inside the
// star, miss rays between its tips, where the box and the segment
// rectangles let them through and the curve and the walls must say no. Objects and rays are built before the
// timed loop; the loop allocates nothing once the thread's stack pool is warm.

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/prism.h"
#include "benchrays.h"

namespace
{

using qel::Vector2d;
using qel::Vector3d;

using Owned = qel_bench::ObjectPtr<qel::Prism>;
using qel_bench::Rays;
using qel_bench::RunRays;

constexpr int kCurvePoints = 50;
constexpr double kStep = 6.283185307179586 / kCurvePoints;

// Tips at radius 1, notches at radius 0.6.
Vector2d StarPoint(int k)
{
    const double r = k % 2 == 0 ? 1.0 : 0.6;
    return Vector2d(r * std::cos(kStep * k), r * std::sin(kStep * k));
}

Owned Star(int spline)
{
    std::vector<Vector2d> points;
    if (spline == qel::Prism::kCubicSpline)
    {
        // A control point before the first on-curve point and after the
        // closing one.
        points.push_back(StarPoint(kCurvePoints - 1));
        for (int k = 0; k <= kCurvePoints; ++k)
            points.push_back(StarPoint(k % kCurvePoints));
        points.push_back(StarPoint(1));
    }
    else
    {
        for (int k = 0; k <= kCurvePoints; ++k)
            points.push_back(StarPoint(k % kCurvePoints));
    }
    Owned p(new qel::Prism());
    p->spline_type = spline;
    p->height_min = 0.0;
    p->height_max = 1.0;
    p->count = static_cast<int>(points.size());
    qel::SceneThreadData thread(std::make_shared<qel::SceneData>());
    p->Compute_Prism(points.data(), &thread);
    p->Compute_BBox();
    return p;
}

// Arguments: the percentage of rays that hit, and the spline type (1
// linear, 3 cubic).
void BM_Prism(benchmark::State& state)
{
    Owned p = Star(int(state.range(1)));
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        const double a = 0.39269908169872414 * k;
        hitTargets.emplace_back(0.4 * std::cos(a), 0.1 + 0.05 * k, 0.4 * std::sin(a));
        // Between two tips, outside the notch between them.
        const double b = kStep * (2 * k + 1);
        missTargets.emplace_back(0.85 * std::cos(b), 0.1 + 0.05 * k, 0.85 * std::sin(b));
    }
    // Above the star: hit rays enter through the upper cap, miss rays slant
    // down through the notches' gaps, within the box and the rectangles of
    // the walls beside them.
    const Vector3d from(0.05, 4.0, 0.03);
    const std::vector<qel::Ray> rays = Rays(int(state.range(0)), from, hitTargets, missTargets);
    RunRays(state, p.get(), rays);
}
BENCHMARK(BM_Prism)->ArgsProduct({{0, 50, 100}, {1, 3}})->ArgNames({"hit", "spline"});

} // namespace
