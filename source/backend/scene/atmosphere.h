// The fog, rainbow and sky-sphere records of a scene, with their creation,
// copying, destruction and transformation.
//
// The parse thread builds them; the scene data owns the fog list, the rainbow
// list (newest first, linked through next) and the sky sphere, and the tracer
// only reads them while rendering.
#ifndef QEL_BACKEND_SCENE_ATMOSPHERE_H
#define QEL_BACKEND_SCENE_ATMOSPHERE_H

#include <cstdint>

#include "backend/colour/colour.h"
#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/pattern/warp.h"
#include "backend/texture/pigment.h"

namespace qel
{

// The fog kinds (values of Fog_Struct::fog_type).
enum FogType : std::int32_t
{
    CONSTANT_FOG = 1,
    GROUND_FOG = 2
};

// One element of the scene's fog list.
struct Fog_Struct
{
    std::int32_t fog_type = CONSTANT_FOG;
    // Transmittance e^-1 after this length.
    double distance = 0.0;
    // Ground fog: height scale above fog_offset.
    double fog_alt = 0.0;
    // Ground fog: height below which the density is 1.
    double fog_offset = 0.0;
    RGBFTColour colour;
    // The direction in which ground-fog height is measured.
    Vector3d up = Vector3d(0.0, 1.0, 0.0);
    // Owned single classic turbulence warp from the tracked allocator, or
    // null.
    Turb_Struct* turbulence = nullptr;
    float turb_depth = 0.5f;
    Fog_Struct* next = nullptr;
};

// One element of the scene's rainbow list. The angles are stored by the
// parser in radians.
struct Rainbow_Struct
{
    // Fade distance.
    double distance = 1e7;
    // Random spread of the colour-map index.
    double jitter = 0.0;
    // Inner angle of the bow.
    double angle = 0.0;
    double width = 0.0;
    // Half the arc; the default exceeds every stored value and keeps the
    // whole arc.
    double arc_angle = 180.0;
    // Half-angle where the arc starts to fade.
    double falloff_angle = 180.0;
    // arc_angle - falloff_angle.
    double falloff_width = 0.0;
    // Towards the rainbow's centre.
    Vector3d direction = Vector3d(0.0, 0.0, 0.0);
    Vector3d up = Vector3d(0.0, 1.0, 0.0);
    Vector3d right = Vector3d(1.0, 0.0, 0.0);
    // Owned colour map as a gradient pigment, or null.
    Pigment_Struct* pigment = nullptr;
    Rainbow_Struct* next = nullptr;
};

struct Skysphere_Struct
{
    // Number of pigment layers.
    std::int32_t count = 0;
    // Multiplied into the sky's colour.
    RGBColour emission = RGBColour(1.0f, 1.0f, 1.0f);
    // Owned array of count owned layers from the tracked allocator, or null.
    Pigment_Struct** pigments = nullptr;
    // Owned, or null.
    Transform_Struct* transform = nullptr;
};

// A new fog with the defaults.
Fog_Struct* Create_Fog();
// A new fog with every value copied, next included (the copy points at the
// same next fog), and its own copy of the turbulence; null gives null.
Fog_Struct* Copy_Fog(const Fog_Struct* fog);
// Frees the turbulence and the fog, not the next fog; null is ignored.
void Destroy_Fog(Fog_Struct* fog);

// A new rainbow with the defaults.
Rainbow_Struct* Create_Rainbow();
// A new rainbow with every value copied, next included, and its own copy of
// the pigment; null gives null.
Rainbow_Struct* Copy_Rainbow(const Rainbow_Struct* rainbow);
// Frees the pigment and the rainbow, not the next rainbow; null is ignored.
void Destroy_Rainbow(Rainbow_Struct* rainbow);

// A new sky sphere with the defaults and an identity transform.
Skysphere_Struct* Create_Skysphere();
// A new sky sphere with count and emission copied, a copy of the transform
// and of every pigment; null gives null.
Skysphere_Struct* Copy_Skysphere(const Skysphere_Struct* sky);
// Frees every pigment, the array, the transform and the record; null is
// ignored.
void Destroy_Skysphere(Skysphere_Struct* sky);

// Each composes its transformation after the sky sphere's transform, giving
// a sky sphere without one an identity transform first; a null sky sphere
// is ignored. Angles in degrees.
void Rotate_Skysphere(Skysphere_Struct* sky, const Vector3d& angles);
void Scale_Skysphere(Skysphere_Struct* sky, const Vector3d& factors);
void Translate_Skysphere(Skysphere_Struct* sky, const Vector3d& vector);
void Transform_Skysphere(Skysphere_Struct* sky, const Transform_Struct* trans);

} // namespace qel

#endif
