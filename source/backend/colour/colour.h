// The colour types of the back end.
#ifndef QEL_BACKEND_COLOUR_COLOUR_H
#define QEL_BACKEND_COLOUR_COLOUR_H

#include "base/colour.h"

namespace qel
{

typedef qel_base::GenericRGBColour<float> RGBColour;
typedef qel_base::GenericColour<float> RGBFTColour;

} // namespace qel

#endif
