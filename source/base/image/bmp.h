// Windows bitmap files: the reader of uncompressed 1-, 4-, 8-, 24- and
// 32-bit files and of RLE8 and RLE4 files, and the writer of uncompressed
// 24-bit or 32-bit files. All numbers in the file are little-endian.
#ifndef QEL_BASE_IMAGE_BMP_H
#define QEL_BASE_IMAGE_BMP_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;

namespace Bmp
{

// Largest number of pixels (width x height) a file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// Reads one image from the stream's current position; the caller owns the
// result. Rows may be stored bottom-up (positive height) or, uncompressed,
// top-down (negative height). Every failure raises an Exception (code -17)
// and no partial image is ever returned.
Image* Read(IStream* file, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels);

// Writes the image bottom-up at the stream's current position.
void Write(OStream* file, const Image* image, const Image::WriteOptions& options);

} // namespace Bmp

} // namespace qel_base

#endif
