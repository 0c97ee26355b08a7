// The segment records of a shape of a profile turned about the object's y
// axis (the lathe and the surface of revolution), with their bounding
// cylinders.
#ifndef QEL_BACKEND_SHAPE_PROFILESHAPE_H
#define QEL_BACKEND_SHAPE_PROFILESHAPE_H

#include "backend/shape/bcyl.h"

namespace qel
{

// Shared by a shape and its copies.
template <class Segment> struct Profile_Segment_Data
{
    int references;
    Segment* segments;
    BCyl_Struct* bounding_cylinders;
};

} // namespace qel

#endif
