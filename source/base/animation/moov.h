// The QuickTime side of the movie writer: the data atom that holds the
// frames back to back, and the index atoms written when the movie closes.
// All integers are big-endian; a four-character type is written first
// character first. Bytes go through the stream's sticky failure flag.
#ifndef QEL_BASE_ANIMATION_MOOV_H
#define QEL_BASE_ANIMATION_MOOV_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/animation/animation.h"

namespace qel_base
{

namespace Moov
{

// The container's state between the header and the index; made by
// WriteFileHeader, freed by FinishWriteFile.
struct State
{
    unsigned int width = 0;
    unsigned int height = 0;
    std::uint32_t codecType = 0;     // the four characters of the sample description
    bool alphaChannel = false;       // the codec's decision
    std::uint32_t timeScale = 1;     // time units per second
    std::uint32_t frameDuration = 1; // in time units
    std::uint64_t dataSize = 16;     // the data atom, header included
    std::vector<std::uint32_t> frameSizes;
};

// Size in bytes of the movie atom of a movie of n frames.
std::uint64_t MovieAtomSize(std::uint64_t frames);

// Maps the codec (0 to PNG, 1 to JPEG), warns when its alpha decision
// differs from the options, chooses the time scale and writes the data
// atom's header. Null for a codec above 4.
State* WriteFileHeader(OStream* file, Animation::CodecType& codec, unsigned int width, unsigned int height,
                       const Animation::WriteOptions& options, Animation::WarningList& warnings);
// Raises code -5 without a state.
void PreWriteFrame(OStream* file, const Animation::WriteOptions& options, Animation::WarningList& warnings,
                   const State* state);
// Brings the data atom's size up to the end of the file and lists the
// frame; a frame of 2^31 bytes or more raises code -3.
void PostWriteFrame(OStream* file, std::uint64_t frameBytes, const Animation::WriteOptions& options,
                    Animation::WarningList& warnings, State* state);
// Writes the movie atom at the end of the file and frees the state; raises
// code -5 without one.
void FinishWriteFile(OStream* file, const Animation::WriteOptions& options, Animation::WarningList& warnings,
                     State* state);

// Always raises code -4: QuickTime movies are not read.
State* ReadFileHeader(IStream* file, Animation::CodecType& codec, unsigned int& width, unsigned int& height,
                      const Animation::ReadOptions& options, Animation::WarningList& warnings);
void PreReadFrame(IStream* file, std::uint64_t& frameBytes, const Animation::ReadOptions& options,
                  Animation::WarningList& warnings, State* state);
void PostReadFrame(IStream* file, std::uint64_t frameBytes, const Animation::ReadOptions& options,
                   Animation::WarningList& warnings, State* state);
// Does nothing.
void FinishReadFile(IStream* file, const Animation::ReadOptions& options, Animation::WarningList& warnings,
                    State* state);

// Atom header: 32-bit size and type, or, for a size of 2^32 or more, size
// field 1, the type and the 64-bit size; a negative size writes the 64-bit
// form with size 0.
void WriteAtomHeader(OStream* file, std::uint32_t type, std::int64_t size);
void WriteType(OStream* file, std::uint32_t type);
void WriteInt8(OStream* file, std::uint64_t value);
void WriteInt4(OStream* file, std::uint32_t value);
void WriteInt2(OStream* file, std::uint16_t value);
void WriteN(OStream* file, std::size_t count, std::uint8_t value);

// The four characters as a type, first character in the high byte.
constexpr std::uint32_t Type(const char (&name)[5])
{
    return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
           (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

} // namespace Moov

} // namespace qel_base

#endif
