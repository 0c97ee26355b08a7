// The tiling pattern: Evaluate_TPat of one periodic tiling laid out as a
// lattice of polygons (squares, triangles and hexagons, 16), one folded by a
// recipe (hexagons, 2) and one Penrose tiling of each kind (pentagons, 25;
// kites and darts, 26), and a pavement of four hexagons per tile (pattern 5,
// rounded inner corners, rounded special corners), in evaluations per second. The header and points are
// built before the timed loop; the loop allocates nothing and takes no lock.

#include <cstring>

#include <benchmark/benchmark.h>

#include "benchpoints.h"

#include "backend/math/vector.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/threaddata.h"

namespace
{

// Times Evaluate_TPat of a pattern set up by `setup` over the fixture's points.
template <typename Setup> void EvaluatePattern(benchmark::State& state, Setup setup)
{
    qel_bench::PointFixture& f = qel_bench::Points();
    qel::Pattern_Struct pattern;
    std::memset(&pattern, 0, sizeof(pattern));
    qel::Init_TPat_Fields(&pattern);
    setup(pattern);
    std::size_t i = 0;
    for (auto _ : state)
    {
        const qel::Vector3d& p = f.points[i++ & (qel_bench::kPoints - 1)];
        const double q[3] = {p[0], p[1], p[2]};
        benchmark::DoNotOptimize(qel::Evaluate_TPat(&pattern, q, nullptr, nullptr, f.thread.get()));
    }
    state.SetItemsProcessed(state.iterations());
    qel::Destroy_TPat_Fields(&pattern);
}

void EvaluateTiling(benchmark::State& state, int number)
{
    EvaluatePattern(state,
                    [number](qel::Pattern_Struct& pattern)
                    {
                        pattern.type = qel::TilingPattern;
                        pattern.vals.tiling.tiling_number = static_cast<unsigned char>(number);
                    });
}

// A hexagon pavement with rounded inner corners and rounded special corners.
void EvaluateHexagonPavement(benchmark::State& state, int tiles, int number)
{
    EvaluatePattern(state,
                    [tiles, number](qel::Pattern_Struct& pattern)
                    {
                        pattern.type = qel::PavementPattern;
                        pattern.vals.pavement.number_of_sides = 6;
                        pattern.vals.pavement.number_of_tiles = static_cast<unsigned char>(tiles);
                        pattern.vals.pavement.pavement_number = static_cast<unsigned char>(number);
                        pattern.vals.pavement.interior = 2;
                        pattern.vals.pavement.form = 2;
                    });
}

void BM_PavementFourHexagons(benchmark::State& s)
{
    EvaluateHexagonPavement(s, 4, 5);
}
void BM_PavementFiveHexagons(benchmark::State& s)
{
    EvaluateHexagonPavement(s, 5, 22);
}

void BM_TilingHexagons(benchmark::State& s)
{
    EvaluateTiling(s, 2);
}
void BM_TilingSquaresTrianglesHexagons(benchmark::State& s)
{
    EvaluateTiling(s, 16);
}
void BM_TilingPenrosePentagons(benchmark::State& s)
{
    EvaluateTiling(s, 25);
}
void BM_TilingPenroseKitesAndDarts(benchmark::State& s)
{
    EvaluateTiling(s, 26);
}

BENCHMARK(BM_TilingHexagons);
BENCHMARK(BM_TilingSquaresTrianglesHexagons);
BENCHMARK(BM_TilingPenrosePentagons);
BENCHMARK(BM_TilingPenroseKitesAndDarts);
BENCHMARK(BM_PavementFourHexagons);
BENCHMARK(BM_PavementFiveHexagons);

} // namespace
