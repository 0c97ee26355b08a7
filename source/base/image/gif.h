// GIF files (87a and 89a): the reader of the first image of a file, as a
// palette image, and of POT height files, GIF files whose left and right
// halves hold the high and low bytes of 16-bit heights. There is no writer.
#ifndef QEL_BASE_IMAGE_GIF_H
#define QEL_BASE_IMAGE_GIF_H

#include <cstdint>

#include "base/image/image.h"

namespace qel_base
{

class IStream;

namespace Gif
{

// Largest number of pixels (width x height) a GIF image may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// The state of one LZW code stream.
struct Param_Block
{
    int curr_size = 0;    // current code width in bits
    int clear = 0;        // clear code
    int ending = 0;       // end code
    int newcodes = 0;     // first free code
    int top_slot = 0;     // 2 to the power of the current width
    int slot = 0;         // next free slot
    int navail_bytes = 0; // bytes left in the current sub-block
    int nbits_left = 0;   // bits left in the current byte
    unsigned int b1 = 0;  // the current byte
    unsigned char byte_buff[256] = {};
    int pbytes = 0; // read position in byte_buff
};

// 2 to the power of n minus 1, for n = 0 to 12.
extern const unsigned int code_mask[13];

// Reads the first image of a GIF file from the stream's current position;
// the caller owns the result. A palette image with an RGBA colour map (the
// transparent entry of a graphic control extension at alpha 0), or in POT
// mode a 16-bit gray image of half the width. Every failure raises an
// Exception (code -17); no partial image is ever returned.
Image* Read(IStream* file, const Image::ReadOptions& options, bool pot);
// The same with a smaller pixel limit of the caller's choice.
Image* Read(IStream* file, const Image::ReadOptions& options, bool pot, std::uint64_t maxPixels);

// Decodes one LZW image data stream (its code size byte and data
// sub-blocks) into the indices of a palette image, row by row from the top.
void Decode(IStream* file, Image* image);

} // namespace Gif

} // namespace qel_base

#endif
