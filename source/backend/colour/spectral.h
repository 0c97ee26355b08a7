// The band of wavelengths a ray stands for: the whole visible band, or one
// narrow band when light is split for dispersion.
#ifndef QEL_BACKEND_COLOUR_SPECTRAL_H
#define QEL_BACKEND_COLOUR_SPECTRAL_H

#include "backend/colour/colour.h"

namespace qel
{

class SpectralBand
{
public:
    // Centre wavelength and width of the whole visible band, in nanometres.
    static constexpr float kVisibleCenter = 555.0f;
    static constexpr float kVisibleWidth = 350.0f;

    SpectralBand() : center(kVisibleCenter), width(kVisibleWidth) {}
    SpectralBand(float c, float w) : center(c), width(w) {}

    float GetCenter() const { return center; }
    float GetWidth() const { return width; }

    // The share of each channel that wavelengths up to the given one (in
    // nanometres) carry: 0 at 375 nm and below, 1 at 740 nm and beyond,
    // interpolated linearly between the tabulated 5 nm steps.
    static RGBColour GetHueIntegral(double wavelength);

    float center;
    float width;
};

} // namespace qel

#endif
