// Bounding cylinders of the lathe and the surface of revolution: every
// profile segment lies in a ring about the y axis, between an inner and an
// outer radius and between a lower and an upper height. Equal radii and
// heights are stored once, so a ray meets each cylinder and each plane once
// however many segments share it. A query returns, nearest first, the depth
// at which the ray reaches the ring of each segment it meets.
#ifndef QEL_BACKEND_SHAPE_BCYL_H
#define QEL_BACKEND_SHAPE_BCYL_H

#include "backend/math/vector.h"
#include "backend/shape/complexscratch.h"

namespace qel
{

class SceneThreadData;

// Indices of a segment's radii (into radii) and heights (into heights).
// 32-bit, so that a profile may have any number of distinct values.
struct BCyl_Entry
{
    int inner;
    int outer;
    int bottom;
    int top;
};

struct BCyl_Struct
{
    int segment_count;
    int radius_count;
    int height_count;
    // The distinct radii squared and the distinct heights, in order of first
    // appearance.
    double* radii;
    double* heights;
    BCyl_Entry* entries;
};

// The rings of number segments, from per-segment inner and outer radius and
// lower and upper height. Values are shared only when exactly equal.
BCyl_Struct* Create_BCyl(int number, const double* r1, const double* r2, const double* h1, const double* h2);

// The segments whose ring the ray origin + t direction meets, as interval
// records sorted by entry depth (0 when the origin lies inside the ring).
// intervals, ring_hits and plane_hits hold at least segment_count,
// radius_count and height_count records. Returns the number of intervals.
int Intersect_BCyl(const BCyl_Struct* bcyl, BCyl_Intersection_Struct* intervals,
                   BCyl_Intersection_Struct* ring_hits, BCyl_Intersection_Struct* plane_hits,
                   const Vector3d& origin, const Vector3d& direction);

void Destroy_BCyl(BCyl_Struct* bcyl);

// Gives the thread's three bounding-cylinder lists room for 4n, 2n and 2n
// records. The old lists are freed only once the new ones are allocated.
void Allocate_BCyl_Lists(SceneThreadData* thread, int n);

} // namespace qel

#endif
