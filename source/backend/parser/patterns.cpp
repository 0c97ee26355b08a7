// Pigment, normal and pattern statements: the pattern keywords with their
// parameters, blend maps, wave shapes, turbulence, warps and transformations.
#include "backend/parser/parser.h"

namespace qel
{

void Parser::Parse_Pigment(Pigment_Struct**)
{
    Error("Pigments are not yet implemented.");
}

void Parser::Parse_Tnormal(Tnormal_Struct**)
{
    Error("Normals are not yet implemented.");
}

void Parser::Parse_Pattern(Pattern_Struct*, int)
{
    Error("Patterns are not yet implemented.");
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

void Parser::Parse_PatternFunction(Pattern_Struct*)
{
    Error("Function patterns are not yet implemented.");
}

} // namespace qel
