// The density_file and function patterns.
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/densityfile.h"

namespace qel
{

void Parser::Parse_Density_File_Pattern(Pattern_Struct*)
{
    Get_Token();
    if (Token.Token_Id != DF3_TOKEN)
        Parse_Error(DF3_TOKEN);
    char* name = Parse_C_String(true);
    delete[] name;
    Error("Density files are not yet implemented.");
}

void Parser::Parse_Function_Pattern(Pattern_Struct*)
{
    Error("Function patterns are not yet implemented.");
}

} // namespace qel
