/*
 * Keeps a ray's flag bits in step with its parent and its interior stack. RAY_HOLLOW stands for a
 * stack without null or non-hollow interiors, the empty stack included, so changes to the stack go
 * through these methods, while SetFlags carries the bit over.
 */
#include "backend/render/ray.h"

#include "backend/interior/interior.h"

namespace qel
{

namespace
{

constexpr std::uint16_t kTypeMask = RAY_PRIMARY | RAY_REFLECTION | RAY_REFRACTION | RAY_SUBSURFACE;
constexpr std::uint16_t kKindMask =
    RAY_SHADOW_TEST | RAY_PHOTON | RAY_RADIOSITY | RAY_MONOCHROMATIC | RAY_PRETRACE;

} // namespace

void Ray::SetFlags(int type, const Ray& parent)
{
    std::uint16_t typeBits = 0;
    if (type == PrimaryRay)
        typeBits |= RAY_PRIMARY;
    // A ray both reflected and refracted along its path carries both bits, which is how IsImageRay
    // tells it from one only refracted.
    if (type == ReflectionRay || (type == RefractionRay && parent.IsReflectionRay()))
        typeBits |= RAY_REFLECTION;
    if (type == RefractionRay || (type == ReflectionRay && parent.IsRefractionRay()))
        typeBits |= RAY_REFRACTION;
    if (type == SubsurfaceRay)
        typeBits |= RAY_SUBSURFACE;
    flags = static_cast<std::uint16_t>((flags & RAY_HOLLOW) | typeBits | (parent.flags & kKindMask));
    static_assert((kTypeMask & kKindMask) == 0, "type and kind bits overlap");
}

void Ray::AppendInterior(Interior* interior)
{
    interiors.push_back(interior);
    if (interior == nullptr || interior->hollow == 0)
        flags = static_cast<std::uint16_t>(flags & ~RAY_HOLLOW);
}

// Appends one by one so that each interior is checked for the hollow bit.
void Ray::AppendInteriors(const RayInteriorVector& list)
{
    for (Interior* interior : list)
        AppendInterior(interior);
}

bool Ray::RemoveInterior(const Interior* interior)
{
    for (auto it = interiors.begin(); it != interiors.end(); ++it)
    {
        if (*it != interior)
            continue;
        const bool wasHollow = interior != nullptr && interior->hollow != 0;
        interiors.erase(it);
        // Removing a hollow interior cannot change the bit; removing another may have taken the
        // last one that kept it clear, so the rest are checked.
        if (!wasHollow)
        {
            bool allHollow = true;
            for (const Interior* remaining : interiors)
                if (remaining == nullptr || remaining->hollow == 0)
                    allHollow = false;
            flags = static_cast<std::uint16_t>(allHollow ? (flags | RAY_HOLLOW) : (flags & ~RAY_HOLLOW));
        }
        return true;
    }
    return false;
}

bool Ray::IsInterior(const Interior* interior) const
{
    for (const Interior* i : interiors)
        if (i == interior)
            return true;
    return false;
}

// A later SetFlags rewrites the monochromatic bit but leaves the band as it is.
void Ray::SetSpectralBand(const SpectralBand& band)
{
    spectralBand = band;
    flags |= RAY_MONOCHROMATIC;
}

} // namespace qel
