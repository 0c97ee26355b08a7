// Object statements: the dispatch to each object's parser, CSG, and the
// modifiers that end every object statement.
#include "backend/parser/parser.h"

namespace qel
{

ObjectBase* Parser::Parse_Object()
{
    Get_Token();
    Unget_Token();
    return nullptr;
}

ObjectBase* Parser::Parse_Object_Id()
{
    return nullptr;
}

ObjectBase* Parser::Parse_CSG(int)
{
    Error("CSG is not yet implemented.");
}

ObjectBase* Parser::Parse_Object_Mods(ObjectBase*)
{
    Error("Object modifiers are not yet implemented.");
}

void Parser::Parse_Bound_Clip(std::vector<ObjectBase*>&, bool)
{
    Error("Bounds and clips are not yet implemented.");
}

void Parser::Link_Textures(Texture_Struct**, Texture_Struct*) {}

void Parser::Set_CSG_Children_Flag(ObjectBase*, unsigned int, unsigned int, unsigned int) {}

void Parser::Set_CSG_Tree_Flag(ObjectBase*, unsigned int, int) {}

void Parser::CheckPassThru(ObjectBase*, int) {}

void Parser::Link(ObjectBase* object, std::vector<ObjectBase*>& list)
{
    list.push_back(object);
}

} // namespace qel
