// The frame of a scene and the small parse helpers every statement parser
// uses: transforms, matrices, keyword-misuse errors.
#include "backend/parser/parser.h"

namespace qel
{

void Parser::Frame_Init() {}

void Parser::Destroy_Frame() {}

void Parser::Link_To_Frame(ObjectBase*)
{
    Error("Objects are not yet implemented.");
}

Transform_Struct* Parser::Parse_Transform(Transform_Struct*)
{
    Error("Transforms are not yet implemented.");
}

Transform_Struct* Parser::Parse_Transform_Block(Transform_Struct*)
{
    Error("Transforms are not yet implemented.");
}

void Parser::Parse_Matrix(double[4][4])
{
    Error("Matrices are not yet implemented.");
}

void Parser::Not_With(const char* keyword, const char* what)
{
    Error("Keyword '%s' cannot be used with %s.", keyword, what);
}

void Parser::Only_In(const char* keyword, const char* what)
{
    Error("Keyword '%s' can only be used in a %s statement.", keyword, what);
}

void Parser::Warn_State(int, int) {}

void Parser::Convert_Filter_To_Transmit(Pigment_Struct*) {}

void Parser::MAError(const char*, long)
{
    Error("Out of memory.");
}

void Parser::Cleanup() {}

} // namespace qel
