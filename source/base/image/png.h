// PNG files through libpng: the reader and writer of file type PNG.
#ifndef QEL_BASE_IMAGE_PNG_H
#define QEL_BASE_IMAGE_PNG_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;

namespace Png
{

// Largest number of pixels (width x height) a PNG file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 30;

// Reads one PNG image from the stream's current position; the caller owns
// the result. The options' warnings are replaced by the library's warnings
// of this read. Every failure raises an Exception (code -17, or -2 when the
// library's structures cannot be made); no partial image is ever returned.
Image* Read(IStream* stream, const Image::ReadOptions& options);

// Writes the whole image as one PNG file at the stream's current position.
// The stream stays open.
void Write(OStream* stream, const Image* image, const Image::WriteOptions& options);

} // namespace Png

} // namespace qel_base

#endif
