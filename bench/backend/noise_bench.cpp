// Kernels of the noise: solid noise with each generator, vector noise and
// turbulence over precomputed points. The tables are built before the timed
// loops; the loops allocate nothing and take no lock.

#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "backend/pattern/noise.h"
#include "backend/pattern/warp.h"

namespace
{

// Times scalar noise, vector noise and both forms of turbulence, calling one function per
// iteration on the next of 1024 fixed points, so items per second are evaluations per second. Each
// benchmark calls Initialize_Noise and fetches the shared points before its loop, then steps an
// index that wraps at the end of the array. The points are built on the first call to Points and
// only read afterwards, so every benchmark sees the same input.
constexpr int kPoints = 1024;

// Points spread over a few hundred cells of both signs.
const std::array<std::array<double, 3>, kPoints>& Points()
{
    static const std::array<std::array<double, 3>, kPoints> points = []
    {
        std::array<std::array<double, 3>, kPoints> p;
        std::uint32_t x = 12345u;
        auto next = [&x]
        {
            // The state is unsigned, so the product wraps modulo 2^32 by definition; a signed type
            // would overflow.
            x = x * 1664525u + 1013904223u;
            // The shift leaves 24 bits, so the quotient stays below 1 and the result lies in
            // [-100, 100): a shifted value of 12582912 gives 0.75, then 50.
            return double(x >> 8) / 16777216.0 * 200.0 - 100.0;
        };
        for (auto& q : p)
            for (double& c : q)
                c = next();
        return p;
    }();
    return points;
}

void BM_Noise(benchmark::State& state)
{
    qel::Initialize_Noise();
    const int generator = int(state.range(0));
    const auto& points = Points();
    int i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(qel::Noise(points[i].data(), generator));
        i = (i + 1) % kPoints;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
// Each Arg is a separate run, its value read back through state.range(0) as the generator.
BENCHMARK(BM_Noise)->Arg(1)->Arg(2)->Arg(3);

void BM_DNoise(benchmark::State& state)
{
    qel::Initialize_Noise();
    const auto& points = Points();
    double result[3];
    int i = 0;
    for (auto _ : state)
    {
        qel::DNoise(result, points[i].data());
        benchmark::DoNotOptimize(result);
        i = (i + 1) % kPoints;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_DNoise);

// Six octaves, the default turbulence.
qel::Turb_Struct DefaultTurbulence()
{
    // The braces zero every field not set below.
    qel::Turb_Struct t{};
    t.octaves = 6;
    t.lambda = 2.0f;
    t.omega = 0.5f;
    return t;
}

void BM_Turbulence(benchmark::State& state)
{
    qel::Initialize_Noise();
    const int generator = int(state.range(0));
    const qel::Turb_Struct turb = DefaultTurbulence();
    const auto& points = Points();
    int i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(qel::Turbulence(points[i].data(), &turb, generator));
        i = (i + 1) % kPoints;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Turbulence)->Arg(1)->Arg(3);

void BM_DTurbulence(benchmark::State& state)
{
    qel::Initialize_Noise();
    const qel::Turb_Struct turb = DefaultTurbulence();
    const auto& points = Points();
    double result[3];
    int i = 0;
    for (auto _ : state)
    {
        qel::DTurbulence(result, points[i].data(), &turb);
        benchmark::DoNotOptimize(result);
        i = (i + 1) % kPoints;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_DTurbulence);

} // namespace
