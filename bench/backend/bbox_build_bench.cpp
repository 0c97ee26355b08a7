// The bounding-box tree build over random boxes, on one thread and on every
// thread of the machine: boxes of random size at random places in a cube
// that grows with the count, made before the timed loop. The leaves and
// their array are made afresh (untimed) for every build, which frees them.
// The scene build over the spheres of a sphere flake (as the flake scenes
// of bench/scenes lay them out), whose symmetry gives many equal sort keys.

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/bounding/bbox.h"
#include "backend/scene/objectops.h"
#include "backend/shape/sphere.h"
#include "qelmem.h"

namespace
{

std::vector<qel::Bounding_Box_Struct> RandomBoxes(std::size_t count)
{
    std::mt19937 random(7);
    const double side = 20.0 * std::cbrt(static_cast<double>(count) / 1000.0);
    std::uniform_real_distribution<double> place(-side, side);
    std::uniform_real_distribution<double> size(0.2, 1.0);
    std::vector<qel::Bounding_Box_Struct> boxes(count);
    for (qel::Bounding_Box_Struct& box : boxes)
    {
        const double s = size(random);
        qel::Make_BBox(box, place(random), place(random), place(random), s, s, s);
    }
    return boxes;
}

void BuildTree(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const unsigned threads = state.range(1) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                                 : static_cast<unsigned>(state.range(1));
    const std::vector<qel::Bounding_Box_Struct> boxes = RandomBoxes(count);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto** leaves = static_cast<qel::BBox_Tree_Struct**>(
            QEL_MALLOC(2 * count * sizeof(qel::BBox_Tree_Struct*), "bench leaves"));
        for (std::size_t i = 0; i < count; ++i)
            leaves[i] = qel::Create_BBox_Leaf(boxes[i], nullptr, false);
        state.ResumeTiming();

        qel::BBox_Tree_Struct* root = nullptr;
        std::uint64_t room = 0;
        qel::Build_BBox_Tree(&root, count, leaves, 0, nullptr, room, threads);
        benchmark::DoNotOptimize(root);

        state.PauseTiming();
        qel::Destroy_BBox_Tree(root);
        QEL_FREE(leaves);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["threads"] = threads;
}

// Counts of 10^3 to 10^6 boxes; thread count 0 stands for every thread.
BENCHMARK(BuildTree)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {1, 4, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The spheres of a flake of `level` levels below the sphere at `centre`:
// each sphere carries nine of a third of its radius, touching it, six
// around its equator tilted 10 degrees down and three 50 degrees up, each
// ring turned towards the direction its sphere grew in.
void Flake(std::vector<qel::ObjectBase*>& spheres, const qel::Vector3d& centre, double radius,
           const qel::Vector3d& dir, int level)
{
    auto* sphere = new qel::Sphere();
    sphere->center = centre;
    sphere->radius = radius;
    sphere->Compute_BBox();
    spheres.push_back(sphere);
    if (level == 0)
        return;
    const qel::Vector3d other = std::fabs(dir[0]) < 0.9 ? qel::Vector3d(1, 0, 0) : qel::Vector3d(0, 1, 0);
    qel::Vector3d u =
        qel::Vector3d(dir[1] * other[2] - dir[2] * other[1], dir[2] * other[0] - dir[0] * other[2],
                      dir[0] * other[1] - dir[1] * other[0]);
    const double length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    u = qel::Vector3d(u[0] / length, u[1] / length, u[2] / length);
    const qel::Vector3d w(dir[1] * u[2] - dir[2] * u[1], dir[2] * u[0] - dir[0] * u[2],
                          dir[0] * u[1] - dir[1] * u[0]);
    const double degrees = M_PI / 180.0;
    for (int i = 0; i < 9; ++i)
    {
        const double elevation = (i < 6 ? -10.0 : 50.0) * degrees;
        const double azimuth = (i < 6 ? i * 60.0 : (i - 6) * 120.0 + 30.0) * degrees;
        qel::Vector3d d;
        for (int axis = 0; axis < 3; ++axis)
            d[axis] = std::cos(elevation) * (std::cos(azimuth) * u[axis] + std::sin(azimuth) * w[axis]) +
                      std::sin(elevation) * dir[axis];
        Flake(spheres,
              qel::Vector3d(centre[0] + d[0] * radius * 4 / 3, centre[1] + d[1] * radius * 4 / 3,
                            centre[2] + d[2] * radius * 4 / 3),
              radius / 3, d, level - 1);
    }
}

// The scene build (leaves and tree) over a flake of depth 5 (66,430
// spheres) or 6 (597,871), on one thread and on every thread.
void BuildFlakeSlabs(benchmark::State& state)
{
    const unsigned threads = state.range(1) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                                 : static_cast<unsigned>(state.range(1));
    std::vector<qel::ObjectBase*> spheres;
    Flake(spheres, qel::Vector3d(0, 1, 0), 1.0, qel::Vector3d(0, 1, 0), static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        qel::BBox_Tree_Struct* root = nullptr;
        std::uint32_t finite = 0, infinite = 0, lights = 0;
        qel::Build_Bounding_Slabs(&root, spheres, finite, infinite, lights, threads);
        benchmark::DoNotOptimize(root);

        state.PauseTiming();
        qel::Destroy_BBox_Tree(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * spheres.size()));
    qel::Destroy_Object(spheres);
    state.counters["threads"] = threads;
}

BENCHMARK(BuildFlakeSlabs)->ArgsProduct({{5, 6}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
