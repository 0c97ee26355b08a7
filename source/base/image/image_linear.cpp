/*
 * Builds the in-memory float image, passing a 0 that its store ignores, and decides opacity by
 * scanning the stored samples directly.
 */
#include "base/image/image_linear.h"

namespace qel_base
{

RGBFTImage::RGBFTImage(unsigned int w, unsigned int h) : BasicRGBFTImage(w, h, 0) {}

RGBFTImage::RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m)
    : BasicRGBFTImage(w, h, m, 0)
{
}

RGBFTImage::RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m)
    : BasicRGBFTImage(w, h, m, 0)
{
}

RGBFTImage::RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m)
    : BasicRGBFTImage(w, h, m, 0)
{
}

RGBFTImage::~RGBFTImage() {}

bool RGBFTImage::IsOpaque() const
{
    const float* samples = store.Samples();
    // Sample 4 is the first pixel's transmit and each step of 5 reaches the next; an empty image
    // is opaque.
    for (std::size_t i = 4; i < store.SampleCount(); i += 5)
        if (!(samples[i] <= 0.0f))
            return false;
    return true;
}

} // namespace qel_base
