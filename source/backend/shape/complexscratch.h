// Per-thread scratch records of the blob and lathe/surface of revolution
// intersections (the isosurface's is in isosurface.h). Their fields are
// completed by those shapes.
#ifndef QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H
#define QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H

#include "backend/math/vector.h"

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

// One candidate hit of a sphere sweep.
struct Sphere_Sweep_Intersection_Structure
{
    double depth;
    Vector3d point;
    Vector3d normal;
};

// The most records one sweep segment writes: two discs and a sphere pair for
// each of at most ten envelope roots.
constexpr int kSphereSweepSegmentRecords = 2 + 2 * 10;

} // namespace qel

#endif
