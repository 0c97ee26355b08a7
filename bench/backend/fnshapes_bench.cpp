// Internal functions run through the register machine, as a scene's
// function declared over internal(n) or a pigment block runs: calls per
// second of a noise, a fractal noise, a distance function and a pigment
// function. Functions, contexts and the pigment are made before the timed
// loops, which allocate nothing.

#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchpoints.h"

#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "backend/vm/fpu.h"

namespace
{

using namespace qel;

// A function whose body is the one trap word, as the compiler makes it.
FUNCTION AddTrap(FunctionVM& vm, unsigned int opcode, unsigned int index, unsigned int params,
                 unsigned int results = 0, void* data = nullptr, void (*destroy)(void*) = nullptr)
{
    FunctionCode f;
    f.code = {MakeInstruction(opcode, index), MakeInstruction(OPCODE_RTS, 0)};
    f.param_count = static_cast<std::uint8_t>(params);
    f.result_count = static_cast<std::uint8_t>(results);
    f.private_data = data;
    f.destroy_private = destroy;
    return vm.AddFunction(&f);
}

// Runs fn at the fixture's points with the extra arguments after x, y, z
// (results first for a multi-value function).
void RunCalls(benchmark::State& state, FunctionVM& vm, FUNCTION fn, const std::vector<double>& extra,
              unsigned int results)
{
    qel_bench::PointFixture fixture;
    FPUContext* ctx = vm.NewContext(fixture.thread.get());
    std::size_t i = 0;
    for (auto _ : state)
    {
        const Vector3d& p = fixture.Point(i++);
        ctx->SetLocal(results + 0, p.x());
        ctx->SetLocal(results + 1, p.y());
        ctx->SetLocal(results + 2, p.z());
        for (std::size_t k = 0; k < extra.size(); ++k)
            ctx->SetLocal(results + 3 + static_cast<unsigned int>(k), extra[k]);
        benchmark::DoNotOptimize(QELFPU_RunDefault(ctx, fn));
        benchmark::DoNotOptimize(ctx->GetLocal(0));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    vm.DeleteContext(ctx);
}

void BM_Internal_Noise3d(benchmark::State& state)
{
    FunctionVM vm;
    RunCalls(state, vm, AddTrap(vm, OPCODE_TRAP, 76, 3), {}, 0);
}
BENCHMARK(BM_Internal_Noise3d);

// Eight octaves.
void BM_Internal_RidgedMf(benchmark::State& state)
{
    FunctionVM vm;
    RunCalls(state, vm, AddTrap(vm, OPCODE_TRAP, 59, 9), {0.9, 2.0, 8, 1.0, 2.0, 2}, 0);
}
BENCHMARK(BM_Internal_RidgedMf);

void BM_Internal_Sphere(benchmark::State& state)
{
    FunctionVM vm;
    RunCalls(state, vm, AddTrap(vm, OPCODE_TRAP, 61, 4), {1.5}, 0);
}
BENCHMARK(BM_Internal_Sphere);

// A bozo pigment with its default colour map.
void BM_Internal_Pigment(benchmark::State& state)
{
    qel_bench::PointFixture tables;
    Pigment_Struct* pigment = Create_Pigment();
    pigment->pattern.type = BozoPattern;
    Post_Pigment(pigment);
    FunctionVM vm;
    const FUNCTION fn = AddTrap(vm, OPCODE_TRAPS, 0, 3, 5, pigment,
                                [](void* p) { Destroy_Pigment(static_cast<Pigment_Struct*>(p)); });
    RunCalls(state, vm, fn, {}, 5);
}
BENCHMARK(BM_Internal_Pigment);

} // namespace
