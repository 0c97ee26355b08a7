// Kernels of the numerics: polynomial roots and transform application. Every
// input is built before the timed loop; the loops allocate nothing.

#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "backend/math/matrices.h"
#include "backend/math/polynomialsolver.h"

namespace
{

using qel::TRANSFORM;
using qel::Vector3d;

// Both the solver and the transform loops step their index modulo this count, so every table of
// inputs must hold exactly this many entries.
constexpr int kCases = 64;

// Coefficients, highest power first, of prod (x - r) for the given roots.
template <std::size_t N> std::array<double, N + 1> FromRoots(const std::array<double, N>& roots)
{
    std::array<double, N + 1> c{};
    c[0] = 1.0;
    // Multiplies by (x - r) in place for each root. The index i runs downwards so that c[i - 1]
    // still holds its value from before this root. Roots 2 and 3 take c from 1, 0, 0 to 1, -2, 0
    // and then to 1, -5, 6.
    for (std::size_t k = 0; k < N; k++)
        for (std::size_t i = k + 1; i > 0; i--)
            c[i] -= c[i - 1] * roots[k];
    return c;
}

// Ray-torus-like quartics: a mix of four, two and no real roots.
std::array<std::array<double, 5>, kCases> Quartics()
{
    std::array<std::array<double, 5>, kCases> q;
    for (int i = 0; i < kCases; i++)
    {
        // The second form has a negative constant term, which ensures a real root on each side of
        // zero; the third factors as (x^2 + 1)(x^2 + 4 + s) and has none.
        const double s = 0.1 * i;
        if (i % 3 == 0)
            q[i] = FromRoots<4>({{0.5 + s, 1.5 + s, 2.25 + s, 4.0 + s}});
        else if (i % 3 == 1)
            q[i] = {1.0, -2.0 * s, s * s + 1.0, -0.5, -(1.0 + s)};
        else
            q[i] = {1.0, 0.0, 5.0 + s, 0.0, 4.0 + s};
    }
    return q;
}

std::array<std::array<double, 7>, kCases> Sextics()
{
    std::array<std::array<double, 7>, kCases> q;
    for (int i = 0; i < kCases; i++)
    {
        // The roots 0.75 and 3 stay fixed while others move past them, so some cases have nearly
        // double roots: at i = 10, 0.25 + s reaches 0.75.
        const double s = 0.05 * i;
        q[i] = FromRoots<6>({{0.25 + s, 0.75, 1.5 + s, 3.0, -1.0 - s, 6.0 + s}});
    }
    return q;
}

// N counts coefficients, one more than the degree, hence the N - 1 passed to the solver.
template <std::size_t N>
void RunSolver(benchmark::State& state, const std::array<std::array<double, N>, kCases>& cases, int sturm)
{
    std::uint64_t tested = 0, eliminated = 0;
    const qel::PolynomialStatistics stats{&tested, &eliminated};
    double roots[N];
    int i = 0;
    for (auto _ : state)
    {
        const int n = qel::Solve_Polynomial(int(N) - 1, cases[i].data(), roots, sturm, 1e-11, stats);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(roots);
        i = (i + 1) % kCases;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void BM_SolvePolynomial_Order4_ClosedForm(benchmark::State& state)
{
    RunSolver(state, Quartics(), 0);
}
BENCHMARK(BM_SolvePolynomial_Order4_ClosedForm);

void BM_SolvePolynomial_Order4_Sturm(benchmark::State& state)
{
    // Same inputs as the closed-form run, so the two timings differ only through the sturm
    // argument.
    RunSolver(state, Quartics(), 1);
}
BENCHMARK(BM_SolvePolynomial_Order4_Sturm);

void BM_SolvePolynomial_Order6(benchmark::State& state)
{
    RunSolver(state, Sextics(), 0);
}
BENCHMARK(BM_SolvePolynomial_Order6);

// Accumulates in t, with u reused for each step. The order matters, as composition does not
// commute.
TRANSFORM MakeTransform()
{
    TRANSFORM t, u;
    qel::Compute_Rotation_Transform(&t, Vector3d(10, 20, 30));
    qel::Compute_Scaling_Transform(&u, Vector3d(1, 2, 3));
    qel::Compose_Transforms(&t, &u);
    qel::Compute_Translation_Transform(&u, Vector3d(-1, 0, 5));
    qel::Compose_Transforms(&t, &u);
    return t;
}

std::array<Vector3d, kCases> Points()
{
    std::array<Vector3d, kCases> p;
    for (int i = 0; i < kCases; i++)
        p[i] = Vector3d(0.1 * i, 1.0 - 0.03 * i, 0.5 + 0.01 * i);
    return p;
}

// Taking the function as a template argument gives each one its own loop with a direct call.
template <void (*Apply)(Vector3d&, const Vector3d&, const TRANSFORM*)> void RunApply(benchmark::State& state)
{
    const TRANSFORM t = MakeTransform();
    const std::array<Vector3d, kCases> points = Points();
    Vector3d r;
    int i = 0;
    for (auto _ : state)
    {
        Apply(r, points[i], &t);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % kCases;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

BENCHMARK(RunApply<qel::MTransPoint>)->Name("BM_MTransPoint");
BENCHMARK(RunApply<qel::MInvTransPoint>)->Name("BM_MInvTransPoint");
BENCHMARK(RunApply<qel::MTransDirection>)->Name("BM_MTransDirection");
BENCHMARK(RunApply<qel::MInvTransDirection>)->Name("BM_MInvTransDirection");
BENCHMARK(RunApply<qel::MTransNormal>)->Name("BM_MTransNormal");
BENCHMARK(RunApply<qel::MInvTransNormal>)->Name("BM_MInvTransNormal");

void BM_ComposeTransforms(benchmark::State& state)
{
    const TRANSFORM u = MakeTransform();
    TRANSFORM t;
    for (auto _ : state)
    {
        // Starting again from u keeps the product from compounding over iterations; the copy is
        // part of the measured time.
        t = u;
        qel::Compose_Transforms(&t, &u);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ComposeTransforms);

} // namespace
