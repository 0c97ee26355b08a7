// JPEG files through libjpeg: the reader of file type JPEG and its writer of
// baseline JFIF files.
#ifndef QEL_BASE_IMAGE_JPEG_H
#define QEL_BASE_IMAGE_JPEG_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;

namespace Jpeg
{

// Largest number of pixels (width x height) a JPEG file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// Reads one JPEG image (gray, or colour that the library delivers as RGB)
// from the stream's current position; the caller owns the result. Every
// failure raises an Exception (code -17): a damaged file, a file that ends
// before its end-of-image marker ("Premature end of JPEG file"), a colour
// space other than gray or RGB, or a size above the pixel limit. No partial
// image is ever returned.
Image* Read(IStream* stream, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels);

// Writes the image as one JPEG file (gray images as one-component files,
// all others in colour without chroma subsampling; quality = compression,
// 0 and 1 meaning 85) at the stream's current position. The stream stays
// open; a failed write may leave a partial file.
void Write(OStream* stream, const Image* image, const Image::WriteOptions& options);

} // namespace Jpeg

} // namespace qel_base

#endif
