#include "backend/vm/fnpcode.h"

#include <string>

#include "base/errors.h"

namespace qel
{

void FPUContext::SetLocal(unsigned int k, double value)
{
    if (k >= kMaxLocals)
        throw qel_base::Exception("FPUContext::SetLocal", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "Function local index out of range.");
    if (k >= valueStack.size())
        valueStack.resize(std::size_t(k) + 1, 0.0);
    valueStack[k] = value;
}

FUNCTION FunctionVM::AddFunction(const FunctionCode& f)
{
    for (std::size_t i = 0; i < functions.size(); ++i)
    {
        if (functions[i].references == 0)
        {
            functions[i].code = f;
            functions[i].references = 1;
            return FUNCTION(i);
        }
    }
    functions.push_back(FunctionEntry{f, 1});
    return FUNCTION(functions.size() - 1);
}

FunctionCode* FunctionVM::GetFunction(FUNCTION fn)
{
    if (fn >= functions.size() || functions[fn].references == 0)
        return nullptr;
    return &functions[fn].code;
}

const FunctionCode* FunctionVM::GetFunction(FUNCTION fn) const
{
    if (fn >= functions.size() || functions[fn].references == 0)
        return nullptr;
    return &functions[fn].code;
}

FunctionCode* FunctionVM::GetFunctionAndReference(FUNCTION fn)
{
    FunctionCode* f = GetFunction(fn);
    if (f == nullptr)
        throw qel_base::Exception("FunctionVM::GetFunctionAndReference", __FILE__, __LINE__,
                                  qel_base::InvalidIdentifier, "Unknown user-defined function.");
    if (functions[fn].references == ~0u)
        throw qel_base::Exception("FunctionVM::GetFunctionAndReference", __FILE__, __LINE__,
                                  qel_base::NumericalLimit,
                                  "Too many references to a user-defined function.");
    ++functions[fn].references;
    return f;
}

void FunctionVM::RemoveFunction(FUNCTION fn)
{
    if (fn >= functions.size() || functions[fn].references == 0)
        return;
    if (--functions[fn].references == 0)
        functions[fn].code = FunctionCode();
}

unsigned int FunctionVM::ReferenceCount(FUNCTION fn) const
{
    return fn < functions.size() ? functions[fn].references : 0;
}

double QELFPU_RunDefault(FPUContext* ctx, FUNCTION fn)
{
    const FunctionCode* f =
        (ctx != nullptr && ctx->functionvm != nullptr) ? ctx->functionvm->GetFunction(fn) : nullptr;
    if (f == nullptr)
        throw qel_base::Exception("QELFPU_RunDefault", __FILE__, __LINE__, qel_base::InvalidIdentifier,
                                  "Unknown user-defined function.");
    // The compiler that makes the code, and the machine that runs it, are
    // not part of this build yet: no function can be run.
    const std::string text = "User-defined function '" + f->name + "' has not been compiled.";
    throw qel_base::Exception("QELFPU_RunDefault", __FILE__, __LINE__, qel_base::CannotHandleRequest,
                              text.c_str());
}

} // namespace qel
