/*
 * Tests the function table, constant pool, globals and evaluation contexts of FunctionVM. Each
 * test builds its own vm, so numbers and counts start afresh and exact values can be expected.
 * Functions enter through AddFunction or AddProgram with a count of one, gain references through
 * GetFunctionAndReference and lose them through RemoveFunction. At zero the slot becomes free for
 * a later function, and the calls in the freed body give back their references. The programs are
 * only stored and released here, not run.
 */
#include "backend/vm/fnpcode.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/vm/fpu.h"
#include "base/errors.h"
#include "testsupport/vmprograms.h"

namespace
{

using qel::FunctionCode;
using qel::FunctionVM;
using qel::MakeInstruction;
using qel_test::AddProgram;
using qel_test::ErrorText;

// The counts are narrowed to eight bits, so a value above 255 would wrap: 256 would be stored as
// 0.
FunctionCode Code(const char* name, unsigned int params, unsigned int results)
{
    FunctionCode f;
    f.name = name;
    f.param_count = static_cast<std::uint8_t>(params);
    f.result_count = static_cast<std::uint8_t>(results);
    return f;
}

const qel::FPUInstruction kRts = MakeInstruction(qel::OPCODE_RTS, 0);

// A function whose only call is of callee.
qel::FUNCTION AddCaller(FunctionVM& vm, qel::FUNCTION callee)
{
    // Adding the call does not raise the callee's count. The caller must already hold a reference,
    // which the new function takes over and gives back when it is freed.
    return AddProgram(vm, {MakeInstruction(qel::OPCODE_CALL, callee), kRts});
}

TEST(FunctionVMTest, ConstantsStartWithZeroAndOneAndAreShared)
{
    FunctionVM vm;
    EXPECT_EQ(vm.AddConstant(0.0), 0u);
    EXPECT_EQ(vm.AddConstant(1.0), 1u);
    const unsigned int a = vm.AddConstant(2.5);
    EXPECT_EQ(a, 2u);
    // A value already in the pool returns its old index, so -3.0 gets index 3 and the size ends at
    // 4 after five additions.
    EXPECT_EQ(vm.AddConstant(2.5), a);
    EXPECT_EQ(vm.AddConstant(-3.0), 3u);
    EXPECT_EQ(vm.GetConstants().size(), 4u);
    EXPECT_EQ(vm.Constants()[a], 2.5);

    // A reset empties the pool; 0 and 1 are not put back.
    vm.Reset();
    EXPECT_TRUE(vm.GetConstants().empty());
    EXPECT_EQ(vm.AddConstant(7.0), 0u);
}

TEST(FunctionVMTest, GlobalsGrowOnWriteAndReadZeroPastTheEnd)
{
    FunctionVM vm;
    EXPECT_EQ(vm.GetGlobal(0), 0.0);
    // Writing index 4 creates the slots below it too: 3 lies inside the array but was not written,
    // 5 lies past its end, and both read as zero.
    vm.SetGlobal(4, 1.5);
    EXPECT_EQ(vm.GetGlobal(4), 1.5);
    EXPECT_EQ(vm.GetGlobal(3), 0.0);
    EXPECT_EQ(vm.GetGlobal(5), 0.0);
}

TEST(FunctionVMTest, LocalsGrowAndReadZeroPastTheEnd)
{
    FunctionVM vm;
    qel::FPUContext* ctx = vm.NewContext(nullptr);
    EXPECT_EQ(ctx->vm, &vm);
    EXPECT_EQ(ctx->value_stack_size, 256u);
    EXPECT_EQ(ctx->GetLocal(0), 0.0);
    EXPECT_EQ(ctx->GetLocal(1000000), 0.0);
    ctx->SetLocal(3, 2.5);
    EXPECT_EQ(ctx->GetLocal(3), 2.5);
    EXPECT_EQ(ctx->GetLocal(2), 0.0);
    // Index 300 is beyond the initial 256 slots, so the stack grows to just hold it, 300 + 1 =
    // 301. The earlier value in slot 3 must survive the move.
    ctx->SetLocal(300, 1.5);
    EXPECT_EQ(ctx->value_stack_size, 301u);
    EXPECT_EQ(ctx->GetLocal(300), 1.5);
    EXPECT_EQ(ctx->GetLocal(301), 0.0);
    EXPECT_EQ(ctx->GetLocal(3), 2.5);
    // An index no frame can address is refused, not allocated.
    EXPECT_THROW(ctx->SetLocal(0xffffffffu, 1.0), qel_base::Exception);
    vm.DeleteContext(ctx);
}

TEST(FunctionVMTest, ReferencesKeepAFunctionAndTheLastOneFreesIt)
{
    FunctionVM vm;
    FunctionCode a = Code("f", 3, 0);
    const qel::FUNCTION f = vm.AddFunction(&a);
    FunctionCode b = Code("g", 2, 5);
    const qel::FUNCTION g = vm.AddFunction(&b);
    EXPECT_NE(f, g);
    EXPECT_EQ(vm.ReferenceCount(f), 1);

    // This adds a second reference to the one from AddFunction, so it takes two removals to free
    // g.
    FunctionCode* code = vm.GetFunctionAndReference(g);
    EXPECT_EQ(code->name, "g");
    EXPECT_EQ(code->param_count, 2u);
    EXPECT_EQ(code->result_count, 5u);
    EXPECT_EQ(vm.ReferenceCount(g), 2);

    vm.RemoveFunction(g);
    EXPECT_EQ(vm.ReferenceCount(g), 1);
    vm.RemoveFunction(g);
    EXPECT_EQ(vm.ReferenceCount(g), 0);
    EXPECT_THROW(vm.GetFunction(g), qel_base::Exception);
    EXPECT_THROW(vm.GetFunctionAndReference(g), qel_base::Exception);
    // Removing a freed number or one that was not handed out does nothing; the count must not go
    // below zero, nor may f be touched.
    vm.RemoveFunction(g);
    vm.RemoveFunction(12345);
    EXPECT_EQ(vm.ReferenceCount(f), 1);

    FunctionCode h = Code("h", 1, 0);
    // The freed slot is handed out again, so a number kept after its last reference is gone can
    // come to name another function.
    EXPECT_EQ(vm.AddFunction(&h), g);
    EXPECT_EQ(vm.GetFunction(g)->name, "h");
}

TEST(FunctionVMTest, TheMostRecentlyFreedSlotIsReusedFirst)
{
    FunctionVM vm;
    for (unsigned int i = 0; i < 7; ++i)
        EXPECT_EQ(AddProgram(vm, {kRts}), i);
    // The free list is last in, first out: 3 then 5 are freed, so 5 comes back first, then 3. With
    // the list empty the next function extends the table at 7.
    vm.RemoveFunction(3);
    vm.RemoveFunction(5);
    EXPECT_EQ(AddProgram(vm, {kRts}), 5u);
    EXPECT_EQ(AddProgram(vm, {kRts}), 3u);
    EXPECT_EQ(AddProgram(vm, {kRts}), 7u);
    EXPECT_EQ(vm.TableSize(), 8u);
}

TEST(FunctionVMTest, ARecordStaysInPlaceWhileTheTableGrows)
{
    FunctionVM vm;
    const qel::FUNCTION f = AddProgram(vm, {kRts}, "kept");
    const FunctionCode* record = vm.GetFunction(f);
    for (int i = 0; i < 1000; ++i)
        AddProgram(vm, {kRts});
    EXPECT_EQ(vm.GetFunction(f), record);
    EXPECT_EQ(record->name, "kept");
}

TEST(FunctionVMTest, UnknownNumbersThrowAndAreIgnoredByRemove)
{
    FunctionVM vm;
    AddProgram(vm, {kRts});
    const qel::FUNCTION freed = AddProgram(vm, {kRts});
    vm.RemoveFunction(freed);
    // The two numbers cover both ways to be unknown: freed is inside the table without a function,
    // length is the first number past its end.
    const unsigned int length = static_cast<unsigned int>(vm.TableSize());
    for (unsigned int n : {freed, length})
    {
        EXPECT_EQ(ErrorText([&] { vm.GetFunction(n); }), "Unknown user defined function.") << n;
        EXPECT_EQ(ErrorText([&] { vm.GetFunctionAndReference(n); }), "Unknown user defined function.") << n;
        vm.RemoveFunction(n);
    }
    EXPECT_EQ(vm.TableSize(), length);
    EXPECT_EQ(vm.ReferenceCount(0), 1);
}

TEST(FunctionVMTest, FreeingACallerReleasesOneReferenceOfItsCallee)
{
    FunctionVM vm;
    const qel::FUNCTION callee = AddProgram(vm, {kRts});
    // Each compiled call holds one reference: one in the caller, two in the
    // function that calls it twice.
    for (int i = 0; i < 3; ++i)
        vm.GetFunctionAndReference(callee);
    const qel::FUNCTION caller = AddCaller(vm, callee);
    const qel::FUNCTION twice = AddProgram(
        vm, {MakeInstruction(qel::OPCODE_CALL, callee), MakeInstruction(qel::OPCODE_CALL, callee), kRts});
    // One reference from AddProgram and three from the loop make 4; adding the two callers changed
    // nothing.
    EXPECT_EQ(vm.ReferenceCount(callee), 4);

    vm.RemoveFunction(caller);
    EXPECT_EQ(vm.ReferenceCount(caller), 0);
    EXPECT_EQ(vm.ReferenceCount(callee), 3);
    // This body contains two calls, so it gives back two references, 3 to 1, leaving the one from
    // AddProgram.
    vm.RemoveFunction(twice);
    EXPECT_EQ(vm.ReferenceCount(callee), 1);
    vm.RemoveFunction(callee);
    EXPECT_EQ(vm.ReferenceCount(callee), 0);
}

TEST(FunctionVMTest, ALongChainOfCallersIsReleasedWithoutRecursion)
{
    FunctionVM vm;
    constexpr unsigned int kChain = 100000;
    qel::FUNCTION last = AddProgram(vm, {kRts});
    for (unsigned int i = 1; i < kChain; ++i)
        last = AddCaller(vm, last); // the caller takes over the reference
    ASSERT_EQ(vm.TableSize(), kChain);
    // Function n calls n - 1 and holds its only reference, so this single removal frees all
    // 100000. One nested native call per link could exhaust the stack.
    vm.RemoveFunction(last);
    for (unsigned int n = 0; n < kChain; ++n)
        ASSERT_EQ(vm.ReferenceCount(n), 0) << n;
    // Every slot is on the free list, the first one freed (the newest
    // function) deepest.
    EXPECT_EQ(AddProgram(vm, {kRts}), 0u);
    EXPECT_EQ(vm.TableSize(), kChain);
}

TEST(FunctionVMTest, ResetFreesFunctionsAndContexts)
{
    FunctionVM vm;
    const qel::FUNCTION f = AddProgram(vm, {kRts});
    qel::FPUContext* a = vm.NewContext(nullptr);
    qel::FPUContext* b = vm.NewContext(nullptr);
    EXPECT_TRUE(vm.HasContext(a));
    EXPECT_TRUE(vm.HasContext(b));
    vm.Reset();
    EXPECT_FALSE(vm.HasContext(a));
    EXPECT_FALSE(vm.HasContext(b));
    EXPECT_EQ(vm.TableSize(), 0u);
    EXPECT_EQ(vm.ReferenceCount(f), 0);
    // An evaluator that still holds a pointer cannot free it twice.
    vm.DeleteContext(a);
    vm.DeleteContext(nullptr);
    // The table starts again from number 0.
    EXPECT_EQ(AddProgram(vm, {kRts}), 0u);
    // Created only after the late DeleteContext(a): a new context could receive the address a had,
    // and deleting by that old pointer would then hit it.
    qel::FPUContext* c = vm.NewContext(nullptr);
    EXPECT_TRUE(vm.HasContext(c));
}

} // namespace
