// Pattern evaluation: Evaluate_TPat for a few kinds, and Warp_EPoint with
// Evaluate_TPat as a pigment runs them, in evaluations per second. Every
// pattern, point and per-thread data is built before the timed loop; the
// loops allocate nothing and take no lock.

#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchpoints.h"

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace
{

using qel_bench::kPoints;

// Measures pattern evaluation one kind at a time. Each benchmark names a kind and whether to warp,
// and EvaluateKind does the rest: it builds a Header for the kind, takes the shared points and
// thread data from Fixture, and evaluates one point per iteration. Header sets the pattern up in
// its constructor and passes it to Destroy_TPat_Fields in its destructor, after the loop has
// ended.
qel_bench::PointFixture& Fixture()
{
    return qel_bench::Points();
}

// A header of the kind with the parser's defaults for the kinds used here.
struct Header
{
    explicit Header(unsigned short type)
    {
        // Zeroing comes first, so that it cannot wipe what Init_TPat_Fields and the lines below
        // set.
        std::memset(&pattern, 0, sizeof(pattern));
        qel::Init_TPat_Fields(&pattern);
        pattern.type = type;
        pattern.vals.gradient[1] = 1.0;
        if (type == qel::MarblePattern || type == qel::WoodPattern)
        {
            pattern.wave_type = qel::TriangleWave;
            auto* turb = static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::ClassicTurbulenceWarp));
            turb->turbulence = qel::Vector3d(0.5, 0.5, 0.5);
            pattern.warps = turb;
        }
        // This is a range test on the kind's number, so a kind numbered between these two also
        // gets frequency zero.
        if (type >= qel::CheckerPattern && type <= qel::HexagonPattern)
            pattern.frequency = 0.0f;
        const double scale[3] = {0.5, 0.5, 0.5};
        qel::Scale_Tpattern(&pattern, scale);
    }
    ~Header() { qel::Destroy_TPat_Fields(&pattern); }

    qel::Pattern_Struct pattern;
};

void EvaluateKind(benchmark::State& state, unsigned short type, bool warp)
{
    qel_bench::PointFixture& f = Fixture();
    Header header(type);
    std::size_t i = 0;
    for (auto _ : state)
    {
        // The mask replaces a modulo and is right only while kPoints is a power of two: with 1024,
        // index 1024 becomes 0.
        const qel::Vector3d& p = f.points[i++ & (kPoints - 1)];
        // Warp_EPoint writes its result over its input, so it works on a copy; the shared points
        // must stay unchanged for later passes and benchmarks.
        double q[3] = {p[0], p[1], p[2]};
        if (warp)
            qel::Warp_EPoint(q, q, &header.pattern);
        benchmark::DoNotOptimize(qel::Evaluate_TPat(&header.pattern, q, nullptr, nullptr, f.thread.get()));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Checker(benchmark::State& s)
{
    EvaluateKind(s, qel::CheckerPattern, false);
}
void BM_Hexagon(benchmark::State& s)
{
    EvaluateKind(s, qel::HexagonPattern, false);
}
void BM_Gradient(benchmark::State& s)
{
    EvaluateKind(s, qel::GradientPattern, false);
}
void BM_Cells(benchmark::State& s)
{
    EvaluateKind(s, qel::CellsPattern, false);
}
void BM_Bozo(benchmark::State& s)
{
    EvaluateKind(s, qel::BozoPattern, false);
}
void BM_Granite(benchmark::State& s)
{
    EvaluateKind(s, qel::GranitePattern, false);
}
void BM_Wrinkles(benchmark::State& s)
{
    EvaluateKind(s, qel::WrinklesPattern, false);
}
void BM_Waves(benchmark::State& s)
{
    EvaluateKind(s, qel::WavesPattern, false);
}
// Header attaches the turbulence warp, but Warp_EPoint is not called here; Evaluate_TPat sees the
// warp only through the pattern.
void BM_MarbleWithTurbulence(benchmark::State& s)
{
    EvaluateKind(s, qel::MarblePattern, false);
}
// Differs from BM_Checker only in the added Warp_EPoint call, since Header gives a checker no
// turbulence.
void BM_WarpedChecker(benchmark::State& s)
{
    EvaluateKind(s, qel::CheckerPattern, true);
}
void BM_WarpedWood(benchmark::State& s)
{
    EvaluateKind(s, qel::WoodPattern, true);
}

BENCHMARK(BM_Checker);
BENCHMARK(BM_Hexagon);
BENCHMARK(BM_Gradient);
BENCHMARK(BM_Cells);
BENCHMARK(BM_Bozo);
BENCHMARK(BM_Granite);
BENCHMARK(BM_Wrinkles);
BENCHMARK(BM_Waves);
BENCHMARK(BM_MarbleWithTurbulence);
BENCHMARK(BM_WarpedChecker);
BENCHMARK(BM_WarpedWood);

} // namespace
