// Julia fractal rays per second, as Find_Intersection makes them: the
// quaternion set with sqr and with cube and the hypercomplex sqr set, 8
// iterations at precision 1/100 (the scene default of 20 iterations for the
// quaternion sqr set as well), for mixes of rays that meet the set and rays
// aimed 1.9 from its centre, which cross the bounding sphere beside the set
// (quaternion sqr, radius 2; hypercomplex, radius 4) or pass it (quaternion
// cube, radius 1.37). Objects, rays and the thread's
// iteration stack are built before the timed loop; the loop allocates
// nothing.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/fractal.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

// Argument 0 the percentage of rays that hit; argument 1 the set: 0
// quaternion sqr, 1 quaternion cube, 2 hypercomplex sqr; argument 2 the
// iteration count.
void BM_JuliaFractal(benchmark::State& state)
{
    const int kind = int(state.range(1));
    auto* f = new qel::Fractal();
    qel_bench::ObjectPtr<qel::ObjectBase> shape(f);
    const double c[3][4] = {{-0.083, 0, -0.83, -0.025}, {-0.3, 0.2, 0.1, 0}, {-0.3, 0.1, 0.2, 0.1}};
    for (int k = 0; k < 4; ++k)
        f->julia_parameter[k] = c[kind][k];
    f->function_type = kind == 1 ? qel::Fractal::CUBE_STYPE : qel::Fractal::SQR_STYPE;
    f->algebra = kind == 2 ? qel::Fractal::HYPERCOMPLEX_TYPE : qel::Fractal::QUATERNION_TYPE;
    f->max_iteration = int(state.range(2));
    f->precision = 0.01;
    f->SetUp_Fractal();

    // Hits aim at the middle of the set, misses beyond its silhouette.
    std::vector<Vector3d> hitTargets, missTargets;
    for (int k = 0; k < 16; ++k)
    {
        hitTargets.emplace_back(0.04 * (k % 4) - 0.06, 0.04 * (k / 4) - 0.06, 0.0);
        missTargets.emplace_back(k % 2 == 0 ? 1.9 : -1.9, 0.1 * (k / 2) - 0.4, 0.0);
    }
    const std::vector<qel::Ray> rays =
        qel_bench::Rays(int(state.range(0)), Vector3d(0, 0, -4), hitTargets, missTargets);

    auto scene = std::make_shared<qel::SceneData>();
    scene->Fractal_Iteration_Stack_Length = f->max_iteration;
    qel::SceneThreadData thread(scene);
    qel::Intersection hit;
    std::size_t i = 0;
    std::int64_t hits = 0;
    for (auto _ : state)
    {
        hits += qel::Find_Intersection(&hit, shape.get(), rays[i], &thread) ? 1 : 0;
        benchmark::DoNotOptimize(hit);
        i = (i + 1) % rays.size();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["hit_fraction"] =
        benchmark::Counter(double(hits) / double(state.iterations() > 0 ? state.iterations() : 1));
}
BENCHMARK(BM_JuliaFractal)
    ->ArgsProduct({{0, 100}, {0, 1, 2}, {8}})
    ->Args({50, 0, 20})
    ->ArgNames({"hit", "set", "iterations"});

} // namespace
