// Colours, colour and blend maps, and splines.
#include "backend/parser/parser.h"

#include "backend/math/vector.h"
#include "backend/parser/reservedwords.h"

namespace qel
{

void Parser::Parse_Colour_Factor(EXPRESS Express, int* Terms)
{
    static_cast<void>(Express);
    static_cast<void>(Terms);
    Error("Colour expressions are not yet implemented.");
}

} // namespace qel
