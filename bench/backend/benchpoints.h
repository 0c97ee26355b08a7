// Shared piece of the pattern, pigment and texture kernels: the noise and
// pattern tables, a per-thread data over an empty scene and a fixed spread of
// sample points, built once before any timed loop.
#ifndef QEL_BENCH_BACKEND_BENCHPOINTS_H
#define QEL_BENCH_BACKEND_BENCHPOINTS_H

#include <memory>
#include <vector>

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace qel_bench
{

// A power of two, so that a loop can pick points with a mask.
constexpr int kPoints = 1024;

struct PointFixture
{
    PointFixture()
    {
        qel::Initialize_Noise();
        qel::InitializePatternGenerators();
        scene = std::make_shared<qel::SceneData>();
        thread = std::make_unique<qel::SceneThreadData>(scene);
        points.reserve(kPoints);
        for (int i = 0; i < kPoints; ++i)
            points.emplace_back(0.173 * i - 40.0, 0.071 * (i % 97) - 3.0, 0.029 * (i % 311) + 1.5);
    }

    const qel::Vector3d& Point(std::size_t i) const { return points[i & (kPoints - 1)]; }

    std::shared_ptr<qel::SceneData> scene;
    std::unique_ptr<qel::SceneThreadData> thread;
    std::vector<qel::Vector3d> points;
};

// The one fixture of the program, built on first use.
inline PointFixture& Points()
{
    static PointFixture fixture;
    return fixture;
}

} // namespace qel_bench

#endif
