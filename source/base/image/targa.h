// Truevision TGA files: the reader of colour-mapped, true-colour and grey
// images, plain or run-length encoded, and the writer of 24-bit or 32-bit
// true colour with the version-2 extension area and footer.
#ifndef QEL_BASE_IMAGE_TARGA_H
#define QEL_BASE_IMAGE_TARGA_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;

namespace Targa
{

// Largest number of pixels (width x height) a file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// Reads one image from the stream's current position; the caller owns the
// result. Every failure raises an Exception (code -17, "Bad pixelsize in
// targa color" code -1) and no partial image is ever returned.
Image* Read(IStream* file, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels);

// Writes the image (at most 65535 pixels wide and high) at the stream's
// current position; every failed write raises an Exception.
void Write(OStream* file, const Image* image, const Image::WriteOptions& options);

} // namespace Targa

} // namespace qel_base

#endif
