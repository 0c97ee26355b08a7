// Texture, finish and material statements.
#include "backend/parser/parser.h"

namespace qel
{

Texture_Struct* Parser::Parse_Texture()
{
    Error("Textures are not yet implemented.");
}

Texture_Struct* Parser::Parse_Vers1_Texture()
{
    Error("Textures are not yet implemented.");
}

void Parser::Parse_Finish(Finish_Struct**)
{
    Error("Finishes are not yet implemented.");
}

void Parser::Parse_Texture_Transform(Texture_Struct*) {}

Texture_Struct* Parser::Parse_Tiles()
{
    Error("Tiles are not yet implemented.");
}

Texture_Struct* Parser::Parse_Material_Map()
{
    Error("Material maps are not yet implemented.");
}

void Parser::Parse_Material(Material_Struct*)
{
    Error("Materials are not yet implemented.");
}

} // namespace qel
