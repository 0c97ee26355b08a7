// The built-in vector functions and the calls of user functions and splines.
#include "backend/parser/parser.h"

#include "backend/math/vector.h"
#include "backend/parser/reservedwords.h"

namespace qel
{

void Parser::Parse_Vector_Function(int Function_Id, double Vector[3])
{
    if (Function_Id != VECTOR_ID_TOKEN)
        Error("Built-in vector function '%s' is not yet implemented.", Get_Token_String(Function_Id));
    if (Token.Data == nullptr)
        Error("Vector identifier has no value.");
    const Vector3d& v = *static_cast<const Vector3d*>(Token.Data);
    Vector[0] = v[0];
    Vector[1] = v[1];
    Vector[2] = v[2];
}

void Parser::Parse_Call_Factor(EXPRESS Express, int* Terms)
{
    static_cast<void>(Express);
    static_cast<void>(Terms);
    if (Token.Function_Id == SPLINE_ID_TOKEN)
        Error("Calls of splines are not yet implemented.");
    Error("Calls of user-defined functions are not yet implemented.");
}

} // namespace qel
