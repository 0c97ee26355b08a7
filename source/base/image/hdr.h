// HDR pictures of shared-exponent RGBE pixels ("32-bit_rle_rgbe"): the
// reader of run-length and flat files (with the old form's repeat pixels)
// into a float image, and the writer of linear high-dynamic-range colour,
// run-length encoded per channel.
#ifndef QEL_BASE_IMAGE_HDR_H
#define QEL_BASE_IMAGE_HDR_H

#include <cstdint>

#include "base/image/gamma.h"
#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;
class DitherHandler;

namespace HDR
{

// Largest number of pixels (width x height) a file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// One pixel: red, green and blue mantissas and a shared exponent.
typedef unsigned char RGBE[4];

// Reads one picture from the stream's current position; the caller owns the
// result. Every failure raises an Exception (code -17) and no partial image
// is ever returned.
Image* Read(IStream* file, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels);

// Writes the image at the stream's current position; a failed write raises
// "Failed to write data to HDR file".
void Write(OStream* file, const Image* image, const Image::WriteOptions& options);

// Encodes pixel (x, y) of the image, read through the curve, with the
// dither strategy's offsets; black (all below 1e-32) is 0, 0, 0, 0.
void GetRGBE(RGBE& pixel, const Image* image, unsigned int x, unsigned int y, const GammaCurvePtr& curve,
             DitherHandler& dither);

// Decodes count pixels of four bytes each into row y of the image, from
// column 0, through the curve.
void SetRGBE(const unsigned char* row, Image* image, unsigned int y, unsigned int count,
             const GammaCurvePtr& curve);

// Reads one flat row of length pixels (four bytes each) into row, expanding
// the old form's repeat pixels. A repeat with no pixel before it, or one
// that passes the end of the row, is an error.
void ReadOldLine(unsigned char* row, unsigned int length, IStream* file);

} // namespace HDR

} // namespace qel_base

#endif
