// Per-thread scratch records of the blob and lathe/surface of revolution
// intersections (the isosurface's is in isosurface.h). Their fields are
// completed by those shapes.
#ifndef QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H
#define QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H

namespace qel
{

struct Blob_Interval_Struct
{
    int type = 0;
    double bound = 0.0;
    const void* Element = nullptr;
};

struct Blob_Queue_Entry
{
    double Depth;
    const void* Object;
};

struct LATHE_INT
{
    double d;
    int n;
    double k;
};

} // namespace qel

#endif
