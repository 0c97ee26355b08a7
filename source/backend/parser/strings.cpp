// String expressions.
#include "backend/parser/parser.h"

#include "backend/math/vector.h"
#include "backend/parser/reservedwords.h"

namespace qel
{

qel_base::UCS2* Parser::Parse_String_Operand(bool required)
{
    // String expressions are read by the string functions, which this build
    // does not have yet: no string expression stands anywhere. A string
    // literal where a number is expected then meets the factor's
    // expectation error.
    if (!required)
        return nullptr;
    Error("String expressions are not yet implemented.");
}

} // namespace qel
