#include "backend/vm/fpu.h"

#include <string>

#include "base/errors.h"

namespace qel
{

// The interpreter and the instruction tables are built with the function
// compiler; until then no compiled function exists to be run.
double QELFPU_RunDefault(FPUContext* context, FUNCTION function)
{
    if (context == nullptr || context->vm == nullptr)
        throw qel_base::Exception("QELFPU_RunDefault", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  "No function context.");
    const FunctionCode* f = context->vm->GetFunction(function);
    const std::string text = "User-defined function '" + f->name + "' has not been compiled.";
    throw qel_base::Exception("QELFPU_RunDefault", __FILE__, __LINE__, qel_base::CannotHandleRequest,
                              text.c_str());
}

} // namespace qel
