// The change of medium where a refracted ray crosses a surface: which interior
// the ray enters or leaves, the ratio of indices of refraction and of
// dispersions across the surface, and the wavelengths to trace. Shared by the
// tracer and photon tracing; inline, as it runs on every refracted ray.
#ifndef QEL_BACKEND_RENDER_REFRACTIONMEDIA_H
#define QEL_BACKEND_RENDER_REFRACTIONMEDIA_H

#include <algorithm>

#include "backend/interior/interior.h"
#include "backend/render/ray.h"

namespace qel
{

struct RefractionMedia
{
    double ior;
    double dispersionRatio;
    int samples;
};

// Updates the interior stack of newRay (a copy of ray) for the crossing of
// interior's surface and returns the ratios across it.
inline RefractionMedia CrossInterior(const Ray& ray, Ray& newRay, Interior* interior, double atmosphereIor,
                                     double atmosphereDispersion)
{
    const RayInteriorVector& stack = ray.GetInteriors();
    RefractionMedia m{1.0, 1.0, interior->dispersion_samples};

    if (stack.empty())
    {
        // Entering from the atmosphere.
        newRay.AppendInterior(interior);
        m.ior = atmosphereIor / interior->ior;
        m.dispersionRatio = atmosphereDispersion / interior->dispersion;
    }
    else if (stack.back() == interior)
    {
        // Leaving the innermost interior, into the one around it.
        newRay.RemoveInterior(interior);
        const RayInteriorVector& remaining = newRay.GetInteriors();
        if (remaining.empty())
        {
            m.ior = interior->ior / atmosphereIor;
            m.dispersionRatio = interior->dispersion / atmosphereDispersion;
        }
        else
        {
            const Interior* outer = remaining.back();
            m.ior = interior->ior / outer->ior;
            m.dispersionRatio = interior->dispersion / outer->dispersion;
            m.samples = std::max(m.samples, outer->dispersion_samples);
        }
    }
    else if (ray.IsInterior(interior))
    {
        // Leaving an interior the ray is not innermost in: the medium around
        // the ray stays the same.
        newRay.RemoveInterior(interior);
    }
    else
    {
        // Entering while inside others.
        const Interior* outer = stack.back();
        m.ior = outer->ior / interior->ior;
        m.dispersionRatio = outer->dispersion / interior->dispersion;
        newRay.AppendInterior(interior);
    }
    return m;
}

} // namespace qel

#endif
