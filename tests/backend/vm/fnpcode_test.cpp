#include "backend/vm/fnpcode.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace
{

using qel::FunctionCode;
using qel::FunctionVM;

FunctionCode Code(const char* name, unsigned int params, unsigned int results)
{
    FunctionCode f;
    f.name = name;
    f.param_count = static_cast<std::uint8_t>(params);
    f.result_count = static_cast<std::uint8_t>(results);
    return f;
}

TEST(FunctionVMTest, LocalsGrowAndReadZeroPastTheEnd)
{
    FunctionVM vm;
    qel::FPUContext* ctx = vm.NewContext(nullptr);
    EXPECT_EQ(ctx->vm, &vm);
    EXPECT_EQ(ctx->GetLocal(0), 0.0);
    EXPECT_EQ(ctx->GetLocal(1000000), 0.0);
    ctx->SetLocal(3, 2.5);
    EXPECT_EQ(ctx->GetLocal(3), 2.5);
    EXPECT_EQ(ctx->GetLocal(2), 0.0);
    ctx->SetLocal(300, 1.5);
    EXPECT_EQ(ctx->value_stack_size, 301u);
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
    vm.RemoveFunction(g);
    vm.RemoveFunction(12345);
    EXPECT_EQ(vm.ReferenceCount(f), 1);

    FunctionCode h = Code("h", 1, 0);
    EXPECT_EQ(vm.AddFunction(&h), g);
    EXPECT_EQ(vm.GetFunction(g)->name, "h");
}

} // namespace
