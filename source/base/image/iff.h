// IFF ILBM pictures: the reader of palette pictures of 1 to 8 bit planes,
// of HAM pictures and of 24-plane true-colour pictures, uncompressed or
// ByteRun1-compressed. There is no writer.
#ifndef QEL_BASE_IMAGE_IFF_H
#define QEL_BASE_IMAGE_IFF_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;

namespace Iff
{

// Largest number of pixels (width x height) a picture may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// Reads one ILBM picture from the stream's current position; the caller
// owns the result. Colours are stored as read, without gamma handling.
// Every failure raises an Exception (code -17); no partial image is ever
// returned.
Image* Read(IStream* file, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels);

} // namespace Iff

} // namespace qel_base

#endif
