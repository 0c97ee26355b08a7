// The built-in float functions.
#include "backend/parser/parser.h"

#include "backend/math/vector.h"
#include "backend/parser/reservedwords.h"

namespace qel
{

double Parser::Parse_Float_Function(int Function_Id)
{
    switch (Function_Id)
    {
    case FLOAT_TOKEN:
        return Token.Token_Float;
    case FLOAT_ID_TOKEN:
        if (Token.Data == nullptr)
            Error("Float identifier has no value.");
        return *static_cast<const double*>(Token.Data);
    default:
        Error("Built-in float function '%s' is not yet implemented.", Get_Token_String(Function_Id));
    }
}

} // namespace qel
