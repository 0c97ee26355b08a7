// Netpbm portable pixmaps and graymaps: the readers of "P3"/"P6" (Ppm) and
// "P2"/"P5" (Pgm) files and the writer of binary "P6" or, for grey output,
// "P5" files. Multi-byte samples are big-endian.
#ifndef QEL_BASE_IMAGE_PPM_H
#define QEL_BASE_IMAGE_PPM_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;

namespace Ppm
{

// Largest number of pixels (width x height) a file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// Reads one "P3" or "P6" image from the stream's current position; the
// caller owns the result. Samples above the header's maximum count as the
// maximum. Every failure raises an Exception (code -17) and no partial image
// is ever returned.
Image* Read(IStream* file, const Image::ReadOptions& options);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels);

// Writes the image as "P6", or as 16-bit "P5" for grey output.
void Write(OStream* file, const Image* image, const Image::WriteOptions& options);

} // namespace Ppm

namespace Pgm
{

constexpr std::uint64_t kMaxPixels = Ppm::kMaxPixels;

// Reads one "P2" or "P5" image, as Ppm::Read does for colour.
Image* Read(IStream* file, const Image::ReadOptions& options);
Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels);

// One ASCII decimal number after optional white space: at most 49 digits
// (a longer run of digits continues as the next number), ended by white
// space (consumed) or the end of the data. Values beyond the unsigned range
// read as its largest value. Anything else raises "Invalid data in PGM/PPM
// file" (code -17).
unsigned int Read_ASCII_File_Number(IStream* file);

} // namespace Pgm

} // namespace qel_base

#endif
