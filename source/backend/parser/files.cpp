// The search for the files a scene names, and user data files.
#include "backend/parser/parser.h"

#include "backend/math/vector.h"
#include "backend/parser/reservedwords.h"

namespace qel
{

} // namespace qel
