// Small pieces shared by the TGA, PPM/PGM, BMP and HDR readers and
// writers: the bytes left in an input stream, a byte peek, bounded header
// lines and the dither strategy a writer uses.
#ifndef QEL_BASE_IMAGE_FORMATSUPPORT_H
#define QEL_BASE_IMAGE_FORMATSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/image/encoding.h"

namespace qel_base
{

class IStream;

namespace formatsupport
{

// The bytes between the stream's position and its end (none for a failed
// stream), or -1 when the stream cannot tell (a pipe). The position is kept.
std::int64_t BytesLeft(IStream* file);

// False only when the stream is known to end before count more bytes.
// Readers ask this before they allocate an image whose pixel data needs at
// least count bytes, so that a short file never costs a large allocation.
bool MayHold(IStream* file, std::uint64_t count);

// The next byte (0-255) without consuming it; -1 at the end of the data.
int PeekByte(IStream* file);

// Reads one header line of at most maxLength - 1 bytes into line, without
// its line end. A line ends at LF, at CR, or at CR LF; an LF is never paired
// with a CR that follows it, since binary data may begin right after a
// header's last LF. A longer line is cut and continues in the next call.
// False only at the end of the data, with nothing read.
bool ReadLine(IStream* file, std::string& line, std::size_t maxLength);

// The writer's dither strategy: the options' own, or no dithering.
class DitherChoice
{
public:
    explicit DitherChoice(const DitherHandlerPtr& chosen) : handler(chosen) {}
    DitherHandler& get() { return handler ? *handler : static_cast<DitherHandler&>(none); }

private:
    DitherHandlerPtr handler;
    NoDither none;
};

} // namespace formatsupport

} // namespace qel_base

#endif
