// In-memory containers of gamma-encoded samples: RGB, RGBA, grey and grey
// with alpha at 8 or 16 bits. Colour and grey samples are kept exactly as a
// file holds them, encoded through the image's curve, and decoded on every
// read through the curve's lookup table; alpha samples are always linear.
// The layouts are the families of image_linear.h over the gamma codec.
//
// Float arguments are encoded (unless the curve is neutral) and then
// quantised with rounding, clamped to 0..max (a NaN gives 0). Integer
// arguments are samples of the image's own range, stored as given (kept to
// the sample width); where an integer is looked up in the decoding table it
// is first clamped to 0..max.
#ifndef QEL_BASE_IMAGE_IMAGE_ENCODED_H
#define QEL_BASE_IMAGE_IMAGE_ENCODED_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/image/image.h"
#include "base/image/image_linear.h"

namespace qel_base
{

namespace image_detail
{

// The sample codec of the encoded layouts: the image's curve with its
// decoding table for 0..TMAX. A new image holds the neutral curve.
template <unsigned int TMAX> class GammaCodec
{
public:
    static constexpr bool kGammaEncoded = true;

    GammaCodec() : gamma(NeutralGammaCurve::Get()), gammaLUT(gamma->GetLookupTable(TMAX)), encodes(false) {}

    float Decode(unsigned int s) const { return gammaLUT[s]; }
    // Decoding of a caller's integer, clamped into the table.
    float DecodeArgument(unsigned int s) const { return gammaLUT[std::min(s, TMAX)]; }
    // e(v): the curve's encoding (unless neutral), then q().
    unsigned int Encode(float v) const { return Quantise(encodes ? gamma->Encode(v) : v); }
    static unsigned int QuantiseAlpha(float a) { return Quantise(a); }

    // Offers the image the curve the caller would otherwise decode with.
    // On acceptance the image decodes with it and the caller's handle holds
    // the image's former (neutral) curve.
    bool TryDeferDecoding(GammaCurvePtr& g, unsigned int max)
    {
        if (max != TMAX)
            return false;
        if (gamma && !gamma->IsNeutral())
            return !g;
        if (!g)
            return true; // nothing to decode with: keep the neutral curve
        const float* lut = g->GetLookupTable(TMAX);
        std::swap(gamma, g);
        gammaLUT = lut;
        encodes = !gamma->IsNeutral();
        return true;
    }

private:
    GammaCurvePtr gamma;
    const float* gammaLUT;
    bool encodes; // the curve is not neutral

    // q(v): floor(max x v + 0.5) for 0 <= v <= 1, max above 1, 0 below 0 or
    // for a NaN.
    static unsigned int Quantise(float v)
    {
        if (!(v >= 0.0f))
            return 0;
        if (v > 1.0f)
            return TMAX;
        return static_cast<unsigned int>(std::floor(float(TMAX) * v + 0.5f));
    }
};

} // namespace image_detail

// The gamma-encoded instances of the four families.
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using NonlinearRGBImage = image_detail::RGBLayoutImage<T, TMAX, IDT, image_detail::GammaCodec<TMAX>>;
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using NonlinearRGBAImage = image_detail::RGBALayoutImage<T, TMAX, IDT, image_detail::GammaCodec<TMAX>>;
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using NonlinearGrayImage = image_detail::GrayLayoutImage<T, TMAX, IDT, image_detail::GammaCodec<TMAX>>;
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using NonlinearGrayAImage = image_detail::GrayALayoutImage<T, TMAX, IDT, image_detail::GammaCodec<TMAX>>;

typedef NonlinearRGBImage<std::uint8_t, 255, Image::RGBEncoded8> NonlinearRGB8Image;
typedef NonlinearRGBImage<std::uint16_t, 65535, Image::RGBEncoded16> NonlinearRGB16Image;
typedef NonlinearRGBAImage<std::uint8_t, 255, Image::RGBAEncoded8> NonlinearRGBA8Image;
typedef NonlinearRGBAImage<std::uint16_t, 65535, Image::RGBAEncoded16> NonlinearRGBA16Image;
typedef NonlinearGrayImage<std::uint8_t, 255, Image::GrayEncoded8> NonlinearGray8Image;
typedef NonlinearGrayImage<std::uint16_t, 65535, Image::GrayEncoded16> NonlinearGray16Image;
typedef NonlinearGrayAImage<std::uint8_t, 255, Image::GrayAlphaEncoded8> NonlinearGrayA8Image;
typedef NonlinearGrayAImage<std::uint16_t, 65535, Image::GrayAlphaEncoded16> NonlinearGrayA16Image;

} // namespace qel_base

#endif
