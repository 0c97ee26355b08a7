// Finishing a parsed object before it joins the scene.
#include "backend/parser/parser.h"

namespace qel
{

void Parser::Post_Process(ObjectBase*, ObjectBase*) {}

} // namespace qel
