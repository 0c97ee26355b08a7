// The bounding-box tree build over random boxes, on one thread and on every
// thread of the machine: boxes of random size at random places in a cube
// that grows with the count, made before the timed loop. The leaves and
// their array are made afresh (untimed) for every build, which frees them.

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/bounding/bbox.h"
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

} // namespace
