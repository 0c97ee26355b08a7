#include "backend/vm/fncode.h"

namespace qel
{

// The compiler proper is built with the function syntax; until then every
// body is refused.
FNCode::FNCode(FunctionCompilerHost* parser, FunctionCode* target, bool is_local, const char* name)
    : target(target), parser(parser), vm(parser->GetFunctionVM())
{
    FNCode_Delete(target);
    target->name = name != nullptr ? name : "";
    target->flags = is_local ? 2 : 0;
}

void FNCode::Parameter() {}

void FNCode::SetFlag(unsigned int, char*) {}

void FNCode::Compile(ExprNode*)
{
    parser->Error("User-defined functions cannot be compiled yet.");
}

} // namespace qel
