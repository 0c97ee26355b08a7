// The QuickTime container of the movie writer.
//
// Layout: the data atom (64-bit form) at offset 0 holds the frames back to
// back; the movie atom follows at close. Its sample table lists one chunk
// of all frames, which starts right after the data atom's header, and its
// data information names the file itself, so that players locate every
// frame from the sample sizes.
#include "base/animation/moov.h"

#include <cmath>
#include <limits>
#include <memory>

#include "base/errors.h"
#include "base/fileinputoutput.h"

namespace qel_base
{

namespace Moov
{

namespace
{

// Writes a QuickTime file in one forward pass, except for the data atom's size, which is patched
// after each frame. WriteFileHeader settles the codec and time scale and opens the data atom,
// PostWriteFrame records each frame's size in the shared State, and FinishWriteFile turns that
// State into the movie atom. Atom sizes are computed beforehand by the constants and size
// functions, because a parent's header is written before its children. Any change to the fields a
// writer emits therefore needs the same change in its size. The reading functions are placeholders
// around a header reader that throws.
constexpr std::uint64_t kDataHeaderSize = 16;

// Fixed atom sizes, headers included.
constexpr std::uint64_t kMvhdSize = 108;
// Header 8, version and flags 4, five 4-byte fields 20, reserved 8, four 2-byte fields 8, matrix
// 36, width and height 8: 92 in all.
constexpr std::uint64_t kTkhdSize = 92;
constexpr std::uint64_t kMdhdSize = 32;
constexpr std::uint64_t kHdlrSize = 32;
constexpr std::uint64_t kVmhdSize = 20;
// A bare atom header of 8 bytes plus version and flags; the reference carries no path.
constexpr std::uint64_t kDrefEntrySize = 12;
// The 16 bytes are the atom header, version and flags, and the entry count. kStsdSize is built the
// same way.
constexpr std::uint64_t kDrefSize = 16 + kDrefEntrySize;
constexpr std::uint64_t kDinfSize = 8 + kDrefSize;
// 16 bytes up to the data reference index, 34 up to the frames per sample, 32 for the compressor
// name and 4 for depth and colour table.
constexpr std::uint64_t kStsdEntrySize = 86;
constexpr std::uint64_t kStsdSize = 16 + kStsdEntrySize;
constexpr std::uint64_t kSttsSize = 24;
constexpr std::uint64_t kStscSize = 28;
constexpr std::uint64_t kStcoSize = 20;

// The one size that depends on the number of frames, at 4 bytes each; the functions below carry it
// up through the enclosing atoms.
std::uint64_t StszSize(std::uint64_t n)
{
    return 20 + 4 * n;
}
std::uint64_t StblSize(std::uint64_t n)
{
    // Adds up to 202 + 4n; the leading 8 is the atom's own header, as in the functions that
    // follow.
    return 8 + kStsdSize + kSttsSize + kStscSize + StszSize(n) + kStcoSize;
}
std::uint64_t MinfSize(std::uint64_t n)
{
    return 8 + kVmhdSize + kDinfSize + StblSize(n);
}
std::uint64_t MdiaSize(std::uint64_t n)
{
    return 8 + kMdhdSize + kHdlrSize + MinfSize(n);
}
std::uint64_t TrakSize(std::uint64_t n)
{
    return 8 + kTkhdSize + MdiaSize(n);
}

void WriteMatrix(OStream* file)
{
    // The identity transform. The first two columns are 16.16 fixed point, where 0x00010000 is 1,
    // and the last column is 2.30, where 0x40000000 is 1.
    const std::uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (std::uint32_t m : matrix)
        WriteInt4(file, m);
}

void WriteVersionAndFlags(OStream* file, std::uint32_t flags = 0)
{
    // Version is the top byte and the flags the lower 24 bits, so a plain flags value leaves the
    // version at 0.
    WriteInt4(file, flags);
}

// Duration of the whole movie in time units; longer movies than 32 bits
// can count keep the largest count.
std::uint32_t MovieDuration(const State& state)
{
    // Widened before multiplying so that the product cannot wrap in 32 bits. 100 frames of 1 unit
    // at 25 units per second last 100 units, or 4 seconds.
    const std::uint64_t d = std::uint64_t(state.frameSizes.size()) * state.frameDuration;
    return d > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : std::uint32_t(d);
}

// The first of 1, 10, 100 and 1000 units per frame that makes the frame
// rate a whole number of at least one per second, else 10000.
void ChooseTimeScale(float frameRate, State& state)
{
    const double rate = frameRate;
    std::uint32_t units = 10000;
    for (std::uint32_t s : {1u, 10u, 100u, 1000u})
    {
        const double scaled = s * rate;
        // The tolerance absorbs rounding in the float rate. 25 passes with 1 unit; 12.5 fails
        // there and passes with 10, giving scale 125. For 0.5, one unit gives less than 1, so 10
        // units and scale 5 are used: 2 seconds a frame.
        if (scaled >= 1.0 && std::fabs(scaled - std::round(scaled)) < 1e-5)
        {
            units = s;
            break;
        }
    }
    const double scale = std::floor(units * rate);
    // A rate of 0 keeps 10000 units and gets scale 1 here, since a scale of 0 would leave the
    // durations without a unit.
    if (!(scale >= 1.0)) // also a rate that is not a number
        state.timeScale = 1;
    else if (scale > double(std::numeric_limits<std::uint32_t>::max()))
        state.timeScale = std::numeric_limits<std::uint32_t>::max();
    else
        state.timeScale = std::uint32_t(scale);
    state.frameDuration = units;
}

void WriteMovieHeader(OStream* file, const State& state)
{
    WriteAtomHeader(file, Type("mvhd"), kMvhdSize);
    WriteVersionAndFlags(file);
    WriteInt4(file, 0); // creation time
    WriteInt4(file, 0); // modification time
    WriteInt4(file, state.timeScale);
    WriteInt4(file, MovieDuration(state));
    // Rate is 16.16 and volume 8.8 fixed point, so both are 1.0.
    WriteInt4(file, 0x00010000); // rate
    WriteInt2(file, 0x0100);     // volume
    WriteN(file, 10, 0);
    WriteMatrix(file);
    WriteN(file, 6 * 4, 0); // preview, poster, selection and current times
    // The movie's single track has id 1, so 2 is the next free one.
    WriteInt4(file, 2);     // next track id
}

void WriteTrackHeader(OStream* file, const State& state)
{
    WriteAtomHeader(file, Type("tkhd"), kTkhdSize);
    WriteVersionAndFlags(file);
    WriteInt4(file, 0); // creation time
    WriteInt4(file, 0); // modification time
    WriteInt4(file, 1); // track id
    WriteInt4(file, 0);
    WriteInt4(file, MovieDuration(state));
    WriteN(file, 8, 0);
    WriteInt2(file, 1);      // layer
    WriteInt2(file, 0);      // alternate group
    WriteInt2(file, 0x0100); // volume
    WriteInt2(file, 0);
    WriteMatrix(file);
    // Width and height are 16.16 fixed point: 640 becomes 0x02800000. The whole part has 16 bits,
    // so sizes up to 65535 fit.
    WriteInt4(file, std::uint32_t(std::uint64_t(state.width) << 16));
    WriteInt4(file, std::uint32_t(std::uint64_t(state.height) << 16));
}

void WriteMediaHeader(OStream* file, const State& state)
{
    WriteAtomHeader(file, Type("mdhd"), kMdhdSize);
    WriteVersionAndFlags(file);
    WriteInt4(file, 0); // creation time
    WriteInt4(file, 0); // modification time
    // The media uses the movie's own time scale, which is why the same duration value serves here,
    // in the track header and in the movie header.
    WriteInt4(file, state.timeScale);
    WriteInt4(file, MovieDuration(state));
    WriteInt4(file, 0); // language and quality
}

void WriteHandler(OStream* file, const State& state)
{
    WriteAtomHeader(file, Type("hdlr"), kHdlrSize);
    WriteVersionAndFlags(file);
    WriteType(file, state.codecType);
    WriteType(file, Type("vide"));
    WriteN(file, 3 * 4, 0);
}

// One data reference: the file itself (flag 1).
void WriteDataInformation(OStream* file)
{
    // The outer atom holds nothing but the reference list, so the two headers follow each other
    // directly.
    WriteAtomHeader(file, Type("dinf"), kDinfSize);
    WriteAtomHeader(file, Type("dref"), kDrefSize);
    WriteVersionAndFlags(file);
    WriteInt4(file, 1); // entries
    WriteAtomHeader(file, Type("alis"), kDrefEntrySize);
    WriteVersionAndFlags(file, 1);
}

void WriteSampleDescription(OStream* file, const State& state, const Animation::WriteOptions& options)
{
    WriteAtomHeader(file, Type("stsd"), kStsdSize);
    WriteVersionAndFlags(file);
    WriteInt4(file, 1); // entries
    // The entry starts with its own size, which covers everything from here to the colour table
    // id.
    WriteInt4(file, std::uint32_t(kStsdEntrySize));
    WriteType(file, state.codecType);
    WriteN(file, 6, 0);
    WriteInt2(file, 1); // data reference index
    WriteInt2(file, 0); // version
    WriteInt2(file, 0); // revision level
    WriteType(file, Type("appl"));
    WriteInt4(file, 0);     // temporal quality
    WriteInt4(file, 0x200); // spatial quality
    WriteInt2(file, std::uint16_t(state.width));
    WriteInt2(file, std::uint16_t(state.height));
    WriteInt4(file, 0x00480000); // horizontal resolution
    WriteInt4(file, 0x00480000); // vertical resolution
    WriteInt4(file, 0);          // data size
    WriteInt2(file, 1);          // frames per sample
    // Compressor name: a counted string of 32 bytes.
    WriteN(file, 1, 4);
    // The count byte 4, these four characters and 27 zeros make up the fixed 32 bytes; a longer
    // name would need less padding.
    WriteType(file, state.codecType);
    WriteN(file, 27, 0);
    // Depth counts all channels: 8 bits per channel gives 24, or 32 with alpha.
    WriteInt2(file, std::uint16_t(options.bitsPerChannel * (state.alphaChannel ? 4 : 3)));
    WriteInt2(file, 0xFFFF); // colour table id -1
}

void WriteSampleTable(OStream* file, const State& state, const Animation::WriteOptions& options)
{
    const std::uint64_t n = state.frameSizes.size();
    WriteAtomHeader(file, Type("stbl"), std::int64_t(StblSize(n)));
    WriteSampleDescription(file, state, options);

    WriteAtomHeader(file, Type("stts"), kSttsSize);
    WriteVersionAndFlags(file);
    // A single run is enough because the frames all last equally long.
    WriteInt4(file, 1); // entries
    WriteInt4(file, std::uint32_t(n));
    WriteInt4(file, state.frameDuration);

    WriteAtomHeader(file, Type("stsc"), kStscSize);
    WriteVersionAndFlags(file);
    WriteInt4(file, 1); // entries
    WriteInt4(file, 1); // first chunk
    // The one chunk holds all n frames, which matches the single offset written at the end of this
    // table.
    WriteInt4(file, std::uint32_t(n));
    WriteInt4(file, 1); // sample description

    WriteAtomHeader(file, Type("stsz"), std::int64_t(StszSize(n)));
    WriteVersionAndFlags(file);
    // A nonzero value here would be a common size for all samples; 0 announces the list that
    // follows.
    WriteInt4(file, 0); // sizes differ
    WriteInt4(file, std::uint32_t(n));
    // Players add these up: with sizes 5000 and 4800 the third frame starts at 16 + 9800 = 9816.
    // The order must be that of the frames in the data atom, with no gaps between them.
    for (std::uint32_t size : state.frameSizes)
        WriteInt4(file, size);

    // The one chunk starts with the first frame.
    WriteAtomHeader(file, Type("stco"), kStcoSize);
    WriteVersionAndFlags(file);
    WriteInt4(file, 1); // entries
    // The offset counts from the start of the file, so it holds only if the data atom was begun at
    // position 0.
    WriteInt4(file, std::uint32_t(kDataHeaderSize));
}

} // namespace

// Comes to 554 + 4n, so 954 bytes for 100 frames.
std::uint64_t MovieAtomSize(std::uint64_t frames)
{
    return 8 + kMvhdSize + TrakSize(frames);
}

State* WriteFileHeader(OStream* file, Animation::CodecType& codec, unsigned int width, unsigned int height,
                       const Animation::WriteOptions& options, Animation::WarningList& warnings)
{
    // Owned locally so that the null return and a throwing write both free it.
    std::unique_ptr<State> state(new State);
    switch (codec)
    {
    case Animation::LossyCodec:
    case Animation::JPEGCodec:
        codec = Animation::JPEGCodec;
        state->codecType = Type("jpeg");
        state->alphaChannel = false;
        break;
    case Animation::BMPCodec:
        state->codecType = Type("WRLE");
        state->alphaChannel = false;
        break;
    case Animation::LosslessCodec:
    case Animation::PNGCodec:
        codec = Animation::PNGCodec;
        state->codecType = Type("png ");
        state->alphaChannel = options.alphaChannel;
        break;
    default:
        // Leaves before anything has been written, so a refused codec does not touch the stream.
        // The caller turns the null into an exception.
        return nullptr;
    }
    // The two can differ in one way: alpha was asked for and the codec is not PNG. The movie is
    // still written, without alpha.
    if (state->alphaChannel != options.alphaChannel)
        warnings.push_back(
            "Alpha channel output not supported for this animation codec. Alpha channel output "
            "will be disabled.");
    state->width = width;
    state->height = height;
    ChooseTimeScale(options.frameRate, *state);
    // A negative size selects the 64-bit header with 0 in its size field, which reserves the 8
    // bytes that PostWriteFrame fills in.
    WriteAtomHeader(file, Type("mdat"), -1);
    state->dataSize = kDataHeaderSize;
    // Ownership passes to the caller, until FinishWriteFile takes the state back.
    return state.release();
}

// Writes nothing, so each frame begins right where the one before it ended, as the single chunk
// requires.
void PreWriteFrame(OStream*, const Animation::WriteOptions&, Animation::WarningList&, const State* state)
{
    if (state == nullptr)
        QEL_THROW_CODE("Moov::PreWriteFrame", NullPointer);
}

void PostWriteFrame(OStream* file, std::uint64_t frameBytes, const Animation::WriteOptions&,
                    Animation::WarningList&, State* state)
{
    if (state == nullptr)
        QEL_THROW_CODE("Moov::PostWriteFrame", NullPointer);
    file->seekg(0, IOBase::seek_end);
    const std::int64_t end = file->tellg();
    // The data atom begins at offset 0, so the end position is its size, header included: one
    // frame of 5000 bytes gives 5016. If the position cannot be told, the last known size is kept.
    if (end > 0)
        state->dataSize = std::uint64_t(end);
    // Offset 8 lies behind the 32-bit marker and the type. Patching after each frame keeps the
    // size current instead of leaving it for the close.
    file->seekg(8, IOBase::seek_set);
    WriteInt8(file, state->dataSize);
    // Back to the end, or the next frame would overwrite the first one.
    file->seekg(0, IOBase::seek_end);
    // Bounds the value for the 32-bit size table, so the narrowing below loses nothing.
    if (frameBytes >= (std::uint64_t(1) << 31))
        throw Exception("Moov::PostWriteFrame", __FILE__, __LINE__, InvalidDataSize,
                        "Cannot handle frame data larger than 2^31 bytes!");
    state->frameSizes.push_back(std::uint32_t(frameBytes));
}

void FinishWriteFile(OStream* file, const Animation::WriteOptions& options, Animation::WarningList&,
                     State* state)
{
    if (state == nullptr)
        QEL_THROW_CODE("Moov::FinishWriteFile", NullPointer);
    // Takes ownership before the first write, so the state is deleted even if the stream throws;
    // the caller must not use or delete it afterwards.
    const std::unique_ptr<State> owned(state);
    const std::uint64_t n = state->frameSizes.size();
    file->seekg(0, IOBase::seek_end);
    // From here on the order of calls is the nesting: each container header comes straight before
    // its children, and its computed size tells readers where it ends.
    WriteAtomHeader(file, Type("moov"), std::int64_t(MovieAtomSize(n)));
    WriteMovieHeader(file, *state);
    WriteAtomHeader(file, Type("trak"), std::int64_t(TrakSize(n)));
    WriteTrackHeader(file, *state);
    WriteAtomHeader(file, Type("mdia"), std::int64_t(MdiaSize(n)));
    WriteMediaHeader(file, *state);
    WriteHandler(file, *state);
    WriteAtomHeader(file, Type("minf"), std::int64_t(MinfSize(n)));
    WriteAtomHeader(file, Type("vmhd"), kVmhdSize);
    // Fills the 20-byte atom: version and flags, then the graphics mode and its colour, all zero.
    WriteN(file, 12, 0);
    WriteDataInformation(file);
    WriteSampleTable(file, *state, options);
}

State* ReadFileHeader(IStream*, Animation::CodecType&, unsigned int&, unsigned int&,
                      const Animation::ReadOptions&, Animation::WarningList&)
{
    throw Exception("Moov::ReadFileHeader", __FILE__, __LINE__, UnhandledDataType,
                    "Reading QuickTime movie files is not supported (yet)!");
}

// Leaves the byte count as the caller set it, so a count of 0 stays 0.
void PreReadFrame(IStream*, std::uint64_t&, const Animation::ReadOptions&, Animation::WarningList&,
                  State* state)
{
    if (state == nullptr)
        QEL_THROW_CODE("Moov::PreReadFrame", NullPointer);
}

void PostReadFrame(IStream*, std::uint64_t, const Animation::ReadOptions&, Animation::WarningList&,
                   State* state)
{
    if (state == nullptr)
        QEL_THROW_CODE("Moov::PostReadFrame", NullPointer);
}

// Does not delete the state, unlike FinishWriteFile; that remains with the caller.
void FinishReadFile(IStream*, const Animation::ReadOptions&, Animation::WarningList&, State*) {}

void WriteAtomHeader(OStream* file, std::uint32_t type, std::int64_t size)
{
    // The size includes the header itself. The short form takes 8 bytes, which is what the size
    // functions above count for each atom.
    if (size >= 0 && size < (std::int64_t(1) << 32))
    {
        WriteInt4(file, std::uint32_t(size));
        WriteType(file, type);
        return;
    }
    // A size field of 1 tells readers that a 64-bit size follows the type, making the header 16
    // bytes long.
    WriteInt4(file, 1);
    WriteType(file, type);
    WriteInt8(file, size < 0 ? 0 : std::uint64_t(size));
}

void WriteType(OStream* file, std::uint32_t type)
{
    WriteInt4(file, type);
}

void WriteInt8(OStream* file, std::uint64_t value)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    file->write(bytes, sizeof(bytes));
}

void WriteInt4(OStream* file, std::uint32_t value)
{
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    file->write(bytes, sizeof(bytes));
}

void WriteInt2(OStream* file, std::uint16_t value)
{
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
    file->write(bytes, sizeof(bytes));
}

void WriteN(OStream* file, std::size_t count, std::uint8_t value)
{
    // Single-byte writes need no buffer for any count, and a count of 0 writes nothing.
    for (std::size_t i = 0; i < count; ++i)
        file->write(&value, 1);
}

} // namespace Moov

} // namespace qel_base
