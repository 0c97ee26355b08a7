// The modifiers of a pattern, turbulence and warps.
#include "backend/parser/parser.h"

namespace qel
{

bool Parser::Parse_Pattern_Modifier(Pattern_Struct*, int)
{
    return false;
}

Turb_Struct* Parser::Check_Turb(Warps_Struct**)
{
    Error("Turbulence is not yet implemented.");
}

void Parser::Parse_Warp(Warps_Struct**)
{
    Error("Warps are not yet implemented.");
}

void Parser::Check_BH_Parameters(Black_Hole_Warp*) {}

} // namespace qel
