// Pigments: the colour of a surface, a medium density or a sky at a point. A
// pigment is a pattern header followed by a plain colour and a quick colour;
// the header's type makes it a plain colour, an average of other pigments, an
// image map, a uv-mapped pigment or a pattern whose value indexes a blend map.
// Layers chain through the header's next link; callers combine them.
//
// Pigments are built by the parse thread and only read while rendering;
// Compute_Pigment keeps no state, so any number of threads evaluate the same
// pigment at once without locks.
#ifndef QEL_BACKEND_TEXTURE_PIGMENT_H
#define QEL_BACKEND_TEXTURE_PIGMENT_H

#include <cstdint>

#include "backend/colour/colour.h"
#include "backend/math/vector.h"
#include "backend/pattern/pattern.h"

namespace qel
{

class Ray;
class SceneThreadData;
struct Intersection;

// The thread quality bit that selects quick colours.
constexpr std::uint32_t kQualityQuickColour = 0x2;

struct Pigment_Struct
{
    // Pattern kind, flags, warps, next layer, blend map, the kind's data.
    Pattern_Struct pattern;
    // The plain colour; read only for plain pigments.
    RGBFTColour colour;
    // Used instead of the full evaluation at low quality; unset while any of
    // red, green and blue is -1.
    RGBFTColour quick_colour;
};

typedef Pigment_Struct PIGMENT;

// The record of a declared colour identifier: red, green, blue, filter,
// transmit.
typedef RGBFTColour Heap_Colour;

// A new heap colour ("color"), all channels 0.
Heap_Colour* Create_Colour();
// A copy of the colour; null gives null.
Heap_Colour* Copy_Colour(const Heap_Colour* colour);
// Frees a heap colour; null is ignored.
void Destroy_Colour(Heap_Colour* colour);

// A new pigment ("pigment"): header defaults, colour 0, quick colour unset,
// no blend map.
Pigment_Struct* Create_Pigment();
// A deep copy of the chain: warps copied, blend map shared, colour copied for
// plain pigments only, quick colour always; null gives null.
Pigment_Struct* Copy_Pigment(const Pigment_Struct* pigment);
// Frees the chain; null is ignored.
void Destroy_Pigment(Pigment_Struct* pigment);
// Completes a parsed chain once: a pigment without type becomes plain black,
// plain pigments drop their warps, patterned ones without a map get their
// kind's default map, and the pigment is flagged when it may be transparent.
// Returns that flag for this layer; a second call only returns it again.
// Raises "Missing pigment" for null.
bool Post_Pigment(Pigment_Struct* pigment);
// The colour of one layer at point. isect and ray may be null. Returns false
// only where no colour was found (image maps outside their image). Raises
// "The 'uv_mapping' pattern cannot be used as part of a pigment function!"
// for a uv-mapped pigment without intersection.
bool Compute_Pigment(RGBFTColour& colour, const Pigment_Struct* pigment, const double point[3],
                     const Intersection* isect, const Ray* ray, SceneThreadData* thread);
// The product of the red, green and blue of every layer of the chain at
// point, starting from white.
void Evaluate_Density_Pigment(const Pigment_Struct* chain, const Vector3d& point, RGBColour& colour,
                              SceneThreadData* thread);

} // namespace qel

#endif
