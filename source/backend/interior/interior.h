// What lies inside an object, shared between objects by reference count.
// Holds for now the reference count, the hollow flag and the refraction and
// fading settings with their defaults; media and subsurface data join it with
// the lighting code.
#ifndef QEL_BACKEND_INTERIOR_INTERIOR_H
#define QEL_BACKEND_INTERIOR_INTERIOR_H

#include <vector>

#include "backend/lighting/media.h"

namespace qel
{

struct Transform_Struct;

class Interior
{
public:
    Interior() = default;
    // The copy starts with a reference count of its own.
    Interior(const Interior& source);
    Interior& operator=(const Interior&) = delete;
    ~Interior() = default;

    // Moves the interior's media with its object.
    void Transform(const Transform_Struct* transform);

    int references = 1;
    int hollow = 0;
    int dispersion_samples = 7;
    float ior = 0.0f;
    float dispersion = 1.0f;
    float caustics = 0.0f;
    float refraction = 1.0f;
    float fade_distance = 0.0f;
    float fade_power = 0.0f;
    float fade_colour[3] = {0.0f, 0.0f, 0.0f};
    std::vector<Media> media;
};

// One more sharer; null gives null.
Interior* Copy_Interior_Pointer(Interior* interior);
// Drops one sharer and frees the interior with the last; null is ignored.
void Destroy_Interior(Interior* interior);

} // namespace qel

#endif
