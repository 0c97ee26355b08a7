// Per-thread scratch records of the blob, isosurface and lathe/surface of
// revolution intersections. Their fields are completed by those shapes.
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

struct ISO_ThreadData
{
    const void* current;
    const void* cache;
    double Vlength;
    double tl;
    double fmax;
    bool cache_valid;
    int Inv3;
};

struct LATHE_INT
{
    double d;
    int n;
    double k;
};

} // namespace qel

#endif
