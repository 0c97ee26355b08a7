#include "backend/pattern/pattern.h"

namespace qel
{

void InitializePatternGenerators()
{
    // The pattern generators keep no tables of their own yet.
}

} // namespace qel
