// Per-thread scratch records of the blob and lathe/surface of revolution
// intersections (the isosurface's is in isosurface.h). Their fields are
// completed by those shapes.
#ifndef QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H
#define QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H

namespace qel
{

struct Blob_Element;

// One bound of one blob element's interval along a ray: Code is the
// element's kind for its entry, kind | 1 for its exit.
struct Blob_Interval_Struct
{
    int Code;
    double Distance;
    const Blob_Element* Element;
};

struct LATHE_INT
{
    double d;
    int n;
    double k;
};

} // namespace qel

#endif
