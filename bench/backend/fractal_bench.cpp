// The fractal kinds and crackle through Evaluate_TPat, in evaluations per
// second. Crackle runs over the fixture's spread of points, over a scan of a
// small image-like grid and through cells never seen before, and reports the share of its cache queries
// that hit. The scene language has no default iteration count; the fractals
// run at 25 and 100 iterations over the region of the complex plane that
// holds the sets.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchpoints.h"

#include "backend/math/vector.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/threaddata.h"
#include "backend/support/statistics.h"

namespace
{

using qel_bench::kPoints;

struct Header
{
    explicit Header(unsigned short type)
    {
        std::memset(&pattern, 0, sizeof(pattern));
        qel::Init_TPat_Fields(&pattern);
        pattern.type = type;
        pattern.vals.crackle.form[0] = -1.0;
        pattern.vals.crackle.form[1] = 1.0;
        pattern.vals.crackle.metric = 2.0;
    }
    ~Header() { qel::Destroy_TPat_Fields(&pattern); }

    qel::Pattern_Struct pattern;
};

// Points of a 64 x 64 grid over a 4 x 4 square, row by row, as a tile of an
// image asks for them.
std::vector<qel::Vector3d> ScanPoints()
{
    std::vector<qel::Vector3d> points;
    for (int j = 0; j < 64; ++j)
        for (int i = 0; i < 64; ++i)
            points.emplace_back(4.0 * i / 64.0, 4.0 * j / 64.0, 0.25);
    return points;
}

enum class Walk
{
    Spread,
    Scan,
    NewCells
};

void Crackle(benchmark::State& state, Walk walk)
{
    qel_bench::PointFixture& f = qel_bench::Points();
    Header header(qel::CracklePattern);
    const std::vector<qel::Vector3d> grid = ScanPoints();
    qel::SceneThreadData& thread = *f.thread;
    thread.mCrackleCache.clear();
    const std::uint64_t queries0 = thread.Stats()[qel::CrackleCache_Tests];
    const std::uint64_t hits0 = thread.Stats()[qel::CrackleCache_Tests_Succeeded];
    std::size_t i = 0;
    for (auto _ : state)
    {
        const qel::Vector3d p = walk == Walk::Scan     ? grid[i % grid.size()]
                                : walk == Walk::Spread ? f.points[i & (kPoints - 1)]
                                                       : qel::Vector3d(0.5 + double(i), 0.5, 0.5);
        ++i;
        benchmark::DoNotOptimize(qel::Evaluate_TPat(&header.pattern, p.data(), nullptr, nullptr, &thread));
    }
    const double queries = double(thread.Stats()[qel::CrackleCache_Tests] - queries0);
    const double hits = double(thread.Stats()[qel::CrackleCache_Tests_Succeeded] - hits0);
    state.counters["hit_rate"] = queries > 0.0 ? hits / queries : 0.0;
    state.SetItemsProcessed(state.iterations());
}

void Fractal(benchmark::State& state, unsigned short type)
{
    qel_bench::PointFixture& f = qel_bench::Points();
    Header header(type);
    auto& fractal = header.pattern.vals.fractal;
    fractal.iterations = static_cast<int>(state.range(0));
    fractal.exponent = 2;
    fractal.fractal_parameter[0] = -0.4;
    fractal.fractal_parameter[1] = 0.6;
    fractal.interior_type = 0;
    fractal.exterior_type = 1;
    fractal.interior_factor = 1.0;
    fractal.exterior_factor = 1.0;
    // The fixture's points mapped onto -2 <= x <= 1, -1.5 <= y <= 1.5.
    std::vector<qel::Vector3d> points;
    for (int k = 0; k < kPoints; ++k)
        points.emplace_back(-2.0 + 3.0 * ((k * 37) % 64) / 64.0, -1.5 + 3.0 * ((k * 11) % 61) / 61.0, 0.0);
    std::size_t i = 0;
    for (auto _ : state)
    {
        const qel::Vector3d& p = points[i++ & (kPoints - 1)];
        benchmark::DoNotOptimize(
            qel::Evaluate_TPat(&header.pattern, p.data(), nullptr, nullptr, f.thread.get()));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CrackleSpread(benchmark::State& s)
{
    Crackle(s, Walk::Spread);
}
void BM_CrackleScan(benchmark::State& s)
{
    Crackle(s, Walk::Scan);
}
// Every evaluation in a cell not seen before: the cache fills to its limit,
// then the points are computed without keeping them.
void BM_CrackleNewCells(benchmark::State& s)
{
    Crackle(s, Walk::NewCells);
}
void BM_Julia(benchmark::State& s)
{
    Fractal(s, qel::JuliaPattern);
}
void BM_Mandel(benchmark::State& s)
{
    Fractal(s, qel::MandelPattern);
}

BENCHMARK(BM_CrackleSpread);
BENCHMARK(BM_CrackleScan);
BENCHMARK(BM_CrackleNewCells);
BENCHMARK(BM_Julia)->Arg(25)->Arg(100);
BENCHMARK(BM_Mandel)->Arg(25)->Arg(100);

} // namespace
