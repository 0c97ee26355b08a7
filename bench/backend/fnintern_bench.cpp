// Internal functions: calls per second of a few algebraic surfaces, each
// called directly (as the trap instruction does) over a fixed set of points
// around the surface. The arguments are copied into a frame before each call
// since a function may overwrite them; nothing is allocated in the loop.

#include <array>
#include <cstddef>

#include <benchmark/benchmark.h>

#include "backend/vm/fnintern.h"
#include "backend/vm/fpu.h"

namespace
{

using namespace qel;

constexpr std::size_t kPoints = 64;

// Points of a 4 x 4 x 4 grid over [-1.5, 1.5]^3.
std::array<std::array<double, 3>, kPoints> Grid()
{
    std::array<std::array<double, 3>, kPoints> g{};
    for (std::size_t i = 0; i < kPoints; ++i)
        g[i] = {-1.5 + (i % 4) * 1.0, -1.5 + (i / 4 % 4) * 1.0, -1.5 + (i / 16) * 1.0};
    return g;
}

void Run(benchmark::State& state, Trap f, std::initializer_list<double> params)
{
    const auto grid = Grid();
    double frame[16] = {};
    double sum = 0.0;
    std::size_t i = 0;
    for (auto _ : state)
    {
        frame[0] = grid[i][0];
        frame[1] = grid[i][1];
        frame[2] = grid[i][2];
        std::size_t k = 3;
        for (double p : params)
            frame[k++] = p;
        sum += f(nullptr, frame, 0);
        i = (i + 1) % kPoints;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_FTorus2(benchmark::State& state)
{
    Run(state, f_torus2, {1.0, 1.0, 0.25});
}
BENCHMARK(BM_FTorus2);

void BM_FDupinCyclid(benchmark::State& state)
{
    Run(state, f_dupin_cyclid, {1.0, 1.0, 0.9, 0.4, 0.2, 1.0});
}
BENCHMARK(BM_FDupinCyclid);

void BM_FBoySurface(benchmark::State& state)
{
    Run(state, f_boy_surface, {1.0, 0.01});
}
BENCHMARK(BM_FBoySurface);

// A curve revolved about y and rotated: the prelude's sqrt, cos and sin.
void BM_FLemniscateOfGerono2d(benchmark::State& state)
{
    Run(state, f_lemniscate_of_gerono_2d, {1.0, 1.0, 1.0, 1.0, 0.5, 30.0});
}
BENCHMARK(BM_FLemniscateOfGerono2d);

} // namespace
