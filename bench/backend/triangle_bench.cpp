// Triangle kernels: nearest hits with a flat and a smooth triangle, tilted so
// that no coordinate is trivial, as Find_Intersection makes them, for mixes of
// rays that hit and rays that miss, and the smooth triangle's interpolated
// normal at points across its face. Objects and rays are built before the
// timed loop; the loop allocates nothing once the thread's stack pool is warm.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/triangle.h"
#include "benchrays.h"

namespace
{

using qel::Vector3d;

using qel_bench::Rays;
using qel_bench::RunRays;

const Vector3d kVertex1(-1.0, -0.8, 0.3), kVertex2(1.2, -0.6, -0.2), kVertex3(-0.1, 1.1, 0.1);

template <class T> void SetVertices(T* t)
{
    t->vertex1 = kVertex1;
    t->vertex2 = kVertex2;
    t->vertex3 = kVertex3;
}

qel_bench::ObjectPtr<qel::Triangle> Flat()
{
    qel_bench::ObjectPtr<qel::Triangle> t(new qel::Triangle());
    SetVertices(t.get());
    t->Compute_Triangle();
    return t;
}

qel_bench::ObjectPtr<qel::SmoothTriangle> Smooth()
{
    qel_bench::ObjectPtr<qel::SmoothTriangle> t(new qel::SmoothTriangle());
    SetVertices(t.get());
    t->normal1 = Vector3d(0.2, -0.1, 1.0).normalized();
    t->normal2 = Vector3d(-0.3, 0.2, 1.0).normalized();
    t->normal3 = Vector3d(0.1, 0.3, 1.0).normalized();
    t->Compute_Triangle();
    return t;
}

// Rays from above the face: hit rays aim at points inside it, miss rays at
// points of its plane beside it (half of them within its box), so that the
// edge tests decide.
std::vector<qel::Ray> FaceRays(int hitPercent)
{
    std::vector<Vector3d> hitTargets, missTargets;
    const Vector3d centre = (kVertex1 + kVertex2 + kVertex3) / 3.0;
    for (int k = 0; k < 16; ++k)
    {
        const double a = 0.05 * k;
        const Vector3d& v = k % 3 == 0 ? kVertex1 : (k % 3 == 1 ? kVertex2 : kVertex3);
        hitTargets.push_back(centre + (v - centre) * (0.1 + a));
        missTargets.push_back(centre + (v - centre) * (k % 2 == 0 ? 1.2 + a : 3.0 + a));
    }
    return Rays(hitPercent, Vector3d(0.1, 0.2, 5.0), hitTargets, missTargets);
}

void BM_Triangle_Flat(benchmark::State& state)
{
    auto t = Flat();
    RunRays(state, t.get(), FaceRays(int(state.range(0))));
}
BENCHMARK(BM_Triangle_Flat)->Arg(0)->Arg(50)->Arg(100);

void BM_Triangle_Smooth(benchmark::State& state)
{
    auto t = Smooth();
    RunRays(state, t.get(), FaceRays(int(state.range(0))));
}
BENCHMARK(BM_Triangle_Smooth)->Arg(0)->Arg(50)->Arg(100);

// The interpolated normal at hits spread over the face.
void BM_Triangle_SmoothNormal(benchmark::State& state)
{
    auto t = Smooth();
    qel::SceneThreadData thread(std::make_shared<qel::SceneData>());
    std::vector<qel::Intersection> hits;
    for (int i = 0; i <= 8; ++i)
        for (int j = 0; i + j <= 8; ++j)
        {
            const Vector3d p =
                kVertex1 + (kVertex2 - kVertex1) * (i / 8.0) + (kVertex3 - kVertex1) * (j / 8.0);
            hits.emplace_back(1.0, p, t.get());
        }
    std::size_t n = 0;
    double result[3];
    for (auto _ : state)
    {
        t->Normal(result, &hits[n], &thread);
        benchmark::DoNotOptimize(result);
        n = (n + 1) % hits.size();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Triangle_SmoothNormal);

} // namespace
