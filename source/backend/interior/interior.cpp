#include "backend/interior/interior.h"

namespace qel
{

Interior::Interior(const Interior& source)
    : references(1), hollow(source.hollow), dispersion_samples(source.dispersion_samples), ior(source.ior),
      dispersion(source.dispersion), caustics(source.caustics), refraction(source.refraction),
      fade_distance(source.fade_distance),
      fade_power(source.fade_power), fade_colour{source.fade_colour[0], source.fade_colour[1],
                                                 source.fade_colour[2]},
      media(source.media)
{
}

void Interior::Transform(const Transform_Struct*)
{
    // The media carry no placement of their own yet: nothing moves.
}

Interior* Copy_Interior_Pointer(Interior* interior)
{
    if (interior != nullptr)
        ++interior->references;
    return interior;
}

void Destroy_Interior(Interior* interior)
{
    if (interior != nullptr && --interior->references <= 0)
        delete interior;
}

} // namespace qel
