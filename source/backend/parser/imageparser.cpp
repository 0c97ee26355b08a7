// Image specifications and the image_map, bump_map and image_pattern blocks.
#include "backend/parser/parser.h"
#include "backend/pattern/imagemap.h"

namespace qel
{

ImageData* Parser::Parse_Image(unsigned int, bool)
{
    Error("Image maps are not yet implemented.");
}

void Parser::Make_Pattern_Image(ImageData*, FunctionID*, int)
{
    Error("Function images are not yet implemented.");
}

void Parser::Parse_Image_Map(Pigment_Struct*)
{
    Error("Image maps are not yet implemented.");
}

void Parser::Parse_Bump_Map(Tnormal_Struct*)
{
    Error("Bump maps are not yet implemented.");
}

void Parser::Parse_Image_Pattern(Pattern_Struct*)
{
    Error("Image patterns are not yet implemented.");
}

} // namespace qel
