// Normals: records that perturb a surface normal so that a smooth surface
// shades as if it were bumpy. A normal is a pattern header with a bump size
// and a sampling distance; Perturb_Normal bends a normal at a point through
// normal maps, slope maps, the pattern kinds with their own perturbation
// (waves, ripples, wrinkles, bumps, quilted, facets, dents) or the numeric
// gradient of any other pattern.
//
// Records are built by the parse thread and only read while rendering; the
// only state written during perturbation is the thread's facets cache, so any
// number of threads perturb with the same record at once without locks.
#ifndef QEL_BACKEND_TEXTURE_NORMAL_H
#define QEL_BACKEND_TEXTURE_NORMAL_H

#include "backend/pattern/pattern.h"

namespace qel
{

class Ray;
class SceneThreadData;
struct Intersection;

struct Tnormal_Struct
{
    // Pattern kind, flags, warps, normal or slope map, the kind's parameters.
    Pattern_Struct pattern;
    // Bump size: the scale of the perturbation.
    float amount;
    // Sampling distance of the numeric gradient.
    float delta;
};

typedef Tnormal_Struct TNORMAL;

// The four unit vectors of a regular tetrahedron, the sampling directions of
// the numeric gradient; they sum to zero.
extern const double Pyramid_Vect[4][3];

// A new normal from the tracked allocator ("normal"): header defaults,
// amount 0.5, delta 0.02.
Tnormal_Struct* Create_Tnormal();
// A deep copy: warps copied, blend map shared, the kind's data copied; null
// gives null.
Tnormal_Struct* Copy_Tnormal(const Tnormal_Struct* normal);
// Frees the header's fields and the record; null is ignored.
void Destroy_Tnormal(Tnormal_Struct* normal);
// Completes a parsed normal once: marks it finished and post-processes the
// records of its blend map, passing no_bump_scale on to the normals of a
// normal map. Null and finished normals are ignored. Raises "No normal type
// given." for type 0 and "Unknown pattern type in Post_Tnormal." for a blend
// map type that a normal cannot hold.
void Post_Tnormal(Tnormal_Struct* normal);
// Perturbs normal (in and out) at point by the record; writes the result
// into hit->perturbedNormal when a hit is given. hit and ray may be null.
// A null record leaves the normal and the hit alone. The normal also stays
// as it came when there is nothing to perturb it with (an average without a
// normal map or whose weights sum to zero, a uv-mapped normal map without a
// hit, a map without entries) and when the result would not be finite.
// Raises "Normal pattern not yet implemented." for types 0, 1 and
// uv_mapping without a normal map; the normal is then left alone. A bump
// map off its image leaves the normal as it came.
void Perturb_Normal(double normal[3], const Tnormal_Struct* tnormal, const double point[3], Intersection* hit,
                    const Ray* ray, SceneThreadData* thread);

} // namespace qel

#endif
