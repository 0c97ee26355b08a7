// Per-thread scratch records of the blob and lathe/surface of revolution
// intersections (the isosurface's is in isosurface.h). Their fields are
// completed by those shapes.
#ifndef QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H
#define QEL_BACKEND_SHAPE_COMPLEXSCRATCH_H

#include "backend/math/vector.h"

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

// One crossing record of the bounding cylinders of the lathe and the surface
// of revolution. A ring or plane record: number holds the crossings found (0
// to 2), depths their ray depths and values the height (ring) or squared
// distance from the axis (plane) there. An interval record: number is the
// segment's index, depths[0] its entry depth, the rest 0.
struct BCyl_Intersection_Struct
{
    int number;
    double depths[2];
    double values[2];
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
