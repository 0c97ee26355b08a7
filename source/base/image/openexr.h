// OpenEXR high-dynamic-range files through the OpenEXR library's RGBA
// interface: the reader of file type EXR (any channel set the library turns
// into RGBA, scanline or tiled, half or float) and the writer of ZIP-
// compressed half-float RGB(A) or luminance files. Values cross linearly.
#ifndef QEL_BASE_IMAGE_OPENEXR_H
#define QEL_BASE_IMAGE_OPENEXR_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;

namespace OpenEXR
{

// Largest number of pixels (data window, and one tile) a file may have to
// be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// Reads one image from the stream (from its start); the caller owns the
// result. Every failure raises an Exception (code -17), the library's own
// errors with the library's message; no partial image is ever returned.
Image* Read(IStream* stream, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels);

// Writes the image as one OpenEXR file at the stream's current position; the
// stream stays open. Failures raise an Exception (code -17).
void Write(OStream* stream, const Image* image, const Image::WriteOptions& options);

} // namespace OpenEXR

} // namespace qel_base

#endif
