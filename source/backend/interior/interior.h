// What lies inside an object: how light bends and fades there, the media
// that fill it and, for subsurface light transport, the table that turns a
// diffuse reflectance into a reduced scattering albedo. Interiors are shared
// between objects by reference count, built on the parse thread and
// read-only while rendering.
#ifndef QEL_BACKEND_INTERIOR_INTERIOR_H
#define QEL_BACKEND_INTERIOR_INTERIOR_H

#include <memory>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/lighting/media.h"

namespace qel
{

struct Transform_Struct;

// The reduced-albedo table of one relative index of refraction, shared by
// every interior of that index.
class SubsurfaceInterior
{
public:
    // table[i] is the reduced albedo whose total diffuse reflectance under
    // the dipole diffusion model is i / 100.
    struct PrecomputedReducedAlbedo
    {
        static constexpr int kEntries = 101;
        // Computes the table for the relative index eta.
        explicit PrecomputedReducedAlbedo(float eta);
        float table[kEntries];
    };

    // Shares the process-wide table of the index (as a float), computing it
    // on first use. Safe to call from several threads at once.
    explicit SubsurfaceInterior(double relativeIor);

    // The reduced albedo of each channel, interpolated linearly in the table.
    // A reflectance outside [0, 1] is clamped into it, one that is not a
    // number counts as 0.
    qel_base::GenericRGBColour<double> GetReducedAlbedo(const RGBColour& reflectance) const;

    const std::shared_ptr<const PrecomputedReducedAlbedo>& ReducedAlbedo() const { return reducedAlbedo; }

private:
    std::shared_ptr<const PrecomputedReducedAlbedo> reducedAlbedo;
};

class Interior
{
public:
    Interior() = default;
    // The copy starts with a reference count of its own, copies every setting
    // and every medium, and shares the albedo table.
    Interior(const Interior& source);
    Interior& operator=(const Interior&) = delete;
    ~Interior() = default;

    // Moves the interior's media with its object.
    void Transform(const Transform_Struct* transform);
    // Completes every medium (Media::PostProcess).
    void PostProcess();

    int references = 1;
    // Copied from the owning object's hollow flag.
    int hollow = 0;
    // Wavelengths traced for dispersion.
    int dispersion_samples = 7;
    // 0 is unset: the scene's default index replaces it.
    float ior = 0.0f;
    // 1 is none.
    float dispersion = 1.0f;
    // Fake-caustics strength.
    float caustics = 0.0f;
    // The old-style refraction value.
    float refraction = 1.0f;
    float fade_distance = 0.0f;
    float fade_power = 0.0f;
    // The colour light fades towards.
    float fade_colour[3] = {0.0f, 0.0f, 0.0f};
    // In parse order.
    std::vector<Media> media;
    // Only when the scene enables subsurface light transport.
    std::shared_ptr<SubsurfaceInterior> subsurface;
};

// One more sharer; null gives null.
Interior* Copy_Interior_Pointer(Interior* interior);
// Drops one sharer and frees the interior with the last; null is ignored.
void Destroy_Interior(Interior* interior);

} // namespace qel

#endif
