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
    f.parameter_cnt = params;
    f.return_size = results;
    return f;
}

TEST(FunctionVMTest, LocalsGrowAndReadZeroPastTheEnd)
{
    FunctionVM vm;
    qel::FPUContext* ctx = vm.NewContext(nullptr);
    EXPECT_EQ(ctx->functionvm, &vm);
    EXPECT_EQ(ctx->GetLocal(0), 0.0);
    EXPECT_EQ(ctx->GetLocal(1000000), 0.0);
    ctx->SetLocal(3, 2.5);
    EXPECT_EQ(ctx->GetLocal(3), 2.5);
    EXPECT_EQ(ctx->GetLocal(2), 0.0);
    EXPECT_EQ(ctx->GetLocal(4), 0.0);
    ctx->SetLocal(0, -1.0);
    EXPECT_EQ(ctx->GetLocal(0), -1.0);
    EXPECT_EQ(ctx->GetLocal(3), 2.5);
    // An index no function can have is refused, not allocated.
    EXPECT_THROW(ctx->SetLocal(0xffffffffu, 1.0), qel_base::Exception);
    vm.DeleteContext(ctx);
}

TEST(FunctionVMTest, ReferencesKeepAFunctionAndTheLastOneFreesIt)
{
    FunctionVM vm;
    const qel::FUNCTION f = vm.AddFunction(Code("f", 3, 0));
    const qel::FUNCTION g = vm.AddFunction(Code("g", 2, 5));
    EXPECT_NE(f, g);
    EXPECT_EQ(vm.ReferenceCount(f), 1u);

    FunctionCode* code = vm.GetFunctionAndReference(g);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->name, "g");
    EXPECT_EQ(code->parameter_cnt, 2u);
    EXPECT_EQ(code->return_size, 5u);
    EXPECT_EQ(vm.ReferenceCount(g), 2u);

    vm.RemoveFunction(g);
    EXPECT_EQ(vm.ReferenceCount(g), 1u);
    vm.RemoveFunction(g);
    EXPECT_EQ(vm.ReferenceCount(g), 0u);
    EXPECT_EQ(vm.GetFunction(g), nullptr);
    EXPECT_THROW(vm.GetFunctionAndReference(g), qel_base::Exception);
    // Dropping a reference that is not there changes nothing.
    vm.RemoveFunction(g);
    vm.RemoveFunction(12345);
    EXPECT_EQ(vm.ReferenceCount(f), 1u);

    // The free number is used again.
    EXPECT_EQ(vm.AddFunction(Code("h", 1, 0)), g);
    EXPECT_EQ(vm.GetFunction(g)->name, "h");
}

TEST(FunctionVMTest, RunningAFunctionWithoutCodeIsAnError)
{
    FunctionVM vm;
    qel::FPUContext* ctx = vm.NewContext(nullptr);
    const qel::FUNCTION f = vm.AddFunction(Code("myfn", 1, 0));
    ctx->SetLocal(0, 1.0);
    try
    {
        qel::QELFPU_RunDefault(ctx, f);
        ADD_FAILURE() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(std::string(e.what()), "User-defined function 'myfn' has not been compiled.");
    }
    EXPECT_THROW(qel::QELFPU_RunDefault(ctx, f + 1), qel_base::Exception);
    EXPECT_THROW(qel::QELFPU_RunDefault(nullptr, f), qel_base::Exception);
}

} // namespace
