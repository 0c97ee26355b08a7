// TIFF files through libtiff: the reader of file type TIFF. There is no
// writer.
#ifndef QEL_BASE_IMAGE_TIFF_H
#define QEL_BASE_IMAGE_TIFF_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;

namespace Tiff
{

// Largest number of pixels (width x height) a TIFF file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// Reads the first image of a TIFF file from the stream; the caller owns the
// result. 8-bit palette images in strips become colour-map images, all
// others 8-bit RGBA through the library's RGBA reader. Returns null (no
// image) when the library cannot open the data as a TIFF or cannot decode
// its pixels; a size above the pixel limit and a 16-bit palette raise an
// Exception (code -17). 16-bit samples are read at 8 bits with a warning
// appended to the options' warnings.
Image* Read(IStream* stream, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels);

} // namespace Tiff

} // namespace qel_base

#endif
