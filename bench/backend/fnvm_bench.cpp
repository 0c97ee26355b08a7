// The function register machine: runs per second of a hand-built body of
// the kind the compiler makes for an isosurface, on one context. The
// functions and the context are made before the timed loop, which allocates
// nothing.

#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/vm/fnpcode.h"
#include "backend/vm/fpu.h"

namespace
{

using namespace qel;

FPUInstruction Two(unsigned int base, unsigned int s, unsigned int d)
{
    return MakeInstruction(base + s * 8 + d, 0);
}
FPUInstruction One(unsigned int base, unsigned int r, unsigned int k)
{
    return MakeInstruction(base + r, k);
}
FPUInstruction Frame(unsigned int base, unsigned int r, unsigned int slot)
{
    return MakeInstruction(base + 8 + r, slot);
}
FPUInstruction Op(unsigned int code, unsigned int k = 0)
{
    return MakeInstruction(code, k);
}

FUNCTION Add(FunctionVM& vm, std::vector<FPUInstruction> words)
{
    FunctionCode f;
    f.code = std::move(words);
    f.param_count = 3;
    return vm.AddFunction(&f);
}

// g(x, y, z) = 0.5 x + y z.
FUNCTION AddHelper(FunctionVM& vm)
{
    return Add(vm,
               {Op(OPCODE_GROW, 3), Frame(OPCODE_LOAD, 2, 0), Frame(OPCODE_LOAD, 3, 1),
                Frame(OPCODE_LOAD, 4, 2), Two(OPCODE_MOVE, 2, 0), One(OPCODE_MULI, 0, vm.AddConstant(0.5)),
                Two(OPCODE_MOVE, 3, 1), Two(OPCODE_MUL, 4, 1), Two(OPCODE_ADD, 1, 0), Op(OPCODE_RTS)});
}

// f(x, y, z) = sqrt(x x + y y + z z) - 1 + 0.1 sin(4 x) + g(x, y, z).
FUNCTION AddTypicalBody(FunctionVM& vm)
{
    const FUNCTION g = AddHelper(vm);
    return Add(vm, {
                       Op(OPCODE_GROW, 6),
                       Frame(OPCODE_LOAD, 2, 0),
                       Frame(OPCODE_LOAD, 3, 1),
                       Frame(OPCODE_LOAD, 4, 2),
                       // x x + y y + z z
                       Two(OPCODE_MOVE, 2, 0),
                       Two(OPCODE_MUL, 2, 0),
                       Two(OPCODE_MOVE, 3, 5),
                       Two(OPCODE_MUL, 3, 5),
                       Two(OPCODE_ADD, 5, 0),
                       Two(OPCODE_MOVE, 4, 5),
                       Two(OPCODE_MUL, 4, 5),
                       Two(OPCODE_ADD, 5, 0),
                       Op(OPCODE_SYS1, 14),
                       One(OPCODE_SUBI, 0, 1),
                       Two(OPCODE_MOVE, 0, 6),
                       // 0.1 sin(4 x)
                       Two(OPCODE_MOVE, 2, 0),
                       One(OPCODE_MULI, 0, vm.AddConstant(4.0)),
                       Op(OPCODE_SYS1, 0),
                       One(OPCODE_MULI, 0, vm.AddConstant(0.1)),
                       Two(OPCODE_ADD, 0, 6),
                       // g(x, y, z) through a frame at offset 3
                       Frame(OPCODE_STORE, 2, 3),
                       Frame(OPCODE_STORE, 3, 4),
                       Frame(OPCODE_STORE, 4, 5),
                       Op(OPCODE_PUSH, 3),
                       Op(OPCODE_CALL, g),
                       Op(OPCODE_POP, 3),
                       Two(OPCODE_ADD, 6, 0),
                       Op(OPCODE_RTS),
                   });
}

void BM_FunctionVM_TypicalBody(benchmark::State& state)
{
    FunctionVM vm;
    const FUNCTION f = AddTypicalBody(vm);
    FPUContext* ctx = vm.NewContext(nullptr);
    double x = 0.25;
    for (auto _ : state)
    {
        ctx->SetLocal(0, x);
        ctx->SetLocal(1, 0.5);
        ctx->SetLocal(2, -0.75);
        benchmark::DoNotOptimize(QELFPU_RunDefault(ctx, f));
        x = x < 2.0 ? x + 0.001 : 0.25;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_FunctionVM_TypicalBody);

// The fixed cost of one run: a function of one variable that returns it.
void BM_FunctionVM_Variable(benchmark::State& state)
{
    FunctionVM vm;
    const FUNCTION f = Add(vm, {Op(OPCODE_GROW, 3), Frame(OPCODE_LOAD, 2, 0), Frame(OPCODE_LOAD, 3, 1),
                                Frame(OPCODE_LOAD, 4, 2), Two(OPCODE_MOVE, 2, 0), Op(OPCODE_RTS)});
    FPUContext* ctx = vm.NewContext(nullptr);
    double x = 0.25;
    for (auto _ : state)
    {
        ctx->SetLocal(0, x);
        benchmark::DoNotOptimize(QELFPU_RunDefault(ctx, f));
        x += 0.001;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_FunctionVM_Variable);

} // namespace
