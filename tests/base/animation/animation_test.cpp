// The movie writer: the container's atoms read back byte by byte, the frame
// codecs, the refusals, the blur mask, and ffmpeg's reading of the movies.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/animation/animation.h"
#include "base/animation/moov.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/image.h"
#include "base/unicode.h"
#include "testsupport/tempdir.h"

using namespace qel_base;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Reads the whole file at once through stream iterators. A file that cannot be opened gives an
// empty vector, because an iterator on a failed stream equals the end iterator at once.
Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads count bytes, at most eight, as one big-endian number, the byte order of the container: the
// bytes 00 00 01 02 give 258. Bytes past the end of the file count as zero, so a truncated movie
// shows up as a wrong value in an expectation and not as a read outside the vector.
std::uint64_t BE(const Bytes& b, std::uint64_t at, int count)
{
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | (at + i < b.size() ? b[at + i] : 0);
    return v;
}

// Stops at the end of the data, so a truncated file gives a shorter string that fails the
// comparison.
std::string Chars(const Bytes& b, std::uint64_t at, int count = 4)
{
    std::string s;
    for (int i = 0; i < count && at + i < b.size(); ++i)
        s.push_back(char(b[at + i]));
    return s;
}

// The place of one atom within the file. All offsets count from the start of the file, so they can
// be passed to BE and Chars unchanged.
struct Atom
{
    std::uint64_t offset; // of the header
    std::uint64_t size;   // header included
    std::uint64_t body;   // offset of the contents
};

// Every atom of the file by path ("moov/trak/tkhd"); the children of each
// container must fill it exactly.
class AtomTree
{
public:
    // Keeps a reference to the bytes, so they must outlive the tree. An ASSERT that fails in Parse
    // returns only from that call and not from the test, so a test that needs a sound tree checks
    // HasFailure afterwards.
    explicit AtomTree(const Bytes& bytes) : b(bytes) { Parse("", 0, b.size()); }

    // A missing path is recorded as a failure and answered with an all-zero atom. The test then
    // goes on and reads from the start of the file instead of ending with an exception.
    const Atom& operator[](const std::string& path) const
    {
        // Static, because the function returns a reference that has to stay valid after the call.
        static const Atom none{0, 0, 0};
        const auto it = atoms.find(path);
        if (it == atoms.end())
        {
            ADD_FAILURE() << "no atom " << path;
            return none;
        }
        return it->second;
    }
    // Each atom met is listed here, even when a path occurs twice; the map keeps only the last
    // atom of a repeated path.
    std::vector<std::string> order; // top-level and nested, in file order

private:
    // Walks the sibling atoms between from and to and calls itself for the contents of containers,
    // with the path so far as the prefix. It returns void because the ASSERT macros need that.
    void Parse(const std::string& prefix, std::uint64_t from, std::uint64_t to)
    {
        // Atoms whose contents are atoms again, with the number of bytes to skip between the
        // header and the first child. In dref, four bytes of version and flags and a four-byte
        // entry count come first. A type that is not listed, such as stsd, is treated as a leaf.
        static const std::map<std::string, std::uint64_t> kContainers = {
            {"moov", 0}, {"trak", 0}, {"mdia", 0}, {"minf", 0}, {"dinf", 0}, {"stbl", 0}, {"dref", 8}};
        std::uint64_t at = from;
        while (at < to)
        {
            // A header takes at least eight bytes, so fewer remaining bytes mean that the parent
            // is not filled exactly.
            ASSERT_LE(at + 8, to) << prefix;
            std::uint64_t size = BE(b, at, 4);
            std::uint64_t header = 8;
            // A 32-bit size of 1 announces that the real size follows the type as a 64-bit number,
            // which makes the header 16 bytes long.
            if (size == 1)
            {
                size = BE(b, at + 8, 8);
                header = 16;
            }
            const std::string type = Chars(b, at + 4);
            // This check also keeps the loop moving: with a size of 0 the position would never
            // advance.
            ASSERT_GE(size, header) << prefix << type;
            ASSERT_LE(at + size, to) << prefix << type;
            const std::string path = prefix + type;
            atoms[path] = Atom{at, size, at + header};
            order.push_back(path);
            // Containers are recognised by the bare type, at whatever depth they appear.
            const auto container = kContainers.find(type);
            if (container != kContainers.end())
                Parse(path + "/", at + header + container->second, at + size);
            at += size;
        }
        // The checks in the loop stop an atom from running past the end, so what can still fail
        // here is a container too small for its own skip. A dref of only 8 bytes, for example,
        // would put from 8 bytes beyond to.
        ASSERT_EQ(at, to) << prefix;
    }

    const Bytes& b;
    std::map<std::string, Atom> atoms;
};

// The colour of pixel (x, y) of frame n as 8-bit values.
std::array<unsigned int, 3> FrameColour(unsigned int x, unsigned int y, unsigned int n)
{
    // The sums wrap at 256 to stay within eight bits. Pixel (7, 5) of frame 2 has red (210 + 140)
    // % 256 = 94, green 200 + 40 = 240 and blue 215. Blue depends on the frame alone, so it tells
    // frames apart at every pixel.
    return {(x * 30 + n * 70) % 256, (y * 40 + n * 20) % 256, (n * 100 + 15) % 256};
}

// A frame whose colours differ per pixel and per frame; with alpha, the
// opacity falls along x.
std::unique_ptr<Image> Frame(unsigned int w, unsigned int h, unsigned int n, bool alpha = false)
{
    // The pixel format follows the alpha flag, and so does the setter used below. The opacity 255
    // - x * 10 is unsigned and would wrap from x = 26 on, so frames with alpha must be at most 26
    // pixels wide; at the default width of 8 it ends at 185.
    std::unique_ptr<Image> img(Image::Create(w, h, alpha ? Image::RGBALinear8 : Image::RGBLinear8, false));
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x)
        {
            const auto c = FrameColour(x, y, n);
            if (alpha)
                img->SetRGBAValue(x, y, c[0], c[1], c[2], 255 - x * 10);
            else
                img->SetRGBValue(x, y, c[0], c[1], c[2]);
        }
    return img;
}

// Settings shared by the tests. A gamma of 1 leaves the linear values as they are, and the blur
// fields keep the defaults of WriteOptions unless a test sets them.
Animation::WriteOptions Options(float frameRate = 25.0f, bool alpha = false)
{
    Animation::WriteOptions o;
    o.bitsPerChannel = 8;
    o.compression = 90;
    o.alphaChannel = alpha;
    o.gamma = 1.0f;
    o.frameRate = frameRate;
    return o;
}

// What WriteMovie collects: the values reported by the animation while it was open, and the bytes
// of the finished file to hold against them.
struct Movie
{
    std::vector<std::uint64_t> frameBytes;
    Animation::WarningList warnings;
    Animation::CodecType codec = Animation::LosslessCodec;
    float seconds = 0;
    Bytes bytes;
};

// Writes the frames into a movie at path and returns what came out.
Movie WriteMovie(const std::string& path, Animation::CodecType codec, const Animation::WriteOptions& options,
                 unsigned int frames, unsigned int w = 8, unsigned int h = 6)
{
    // The animation lives in an inner block because the movie has no separate finishing call: it
    // ends when the object is destroyed. That has to happen before the stream is closed, and the
    // file is read back only after the close has flushed it.
    Movie movie;
    OStream out(0);
    EXPECT_TRUE(out.open(UTF8toUCS2Lenient(path)));
    {
        std::unique_ptr<Animation> a(Animation::Open(Animation::QuickTimeFile, codec, &out, w, h, options));
        for (unsigned int n = 0; n < frames; ++n)
        {
            std::unique_ptr<Image> frame = Frame(w, h, n, options.alphaChannel);
            // The return value is the number of bytes the frame takes in the file. The tests add
            // these up to find the frame offsets and compare them with the sample size table.
            movie.frameBytes.push_back(a->AppendFrame(frame.get()));
        }
        // The current frame is the one to be written next, so after the loop it equals the number
        // of frames.
        EXPECT_EQ(a->GetLengthInFrames(), frames);
        EXPECT_EQ(a->GetCurrentFrame(), frames);
        movie.seconds = a->GetLengthInSeconds();
        movie.warnings = a->GetWarnings();
        movie.codec = a->GetCodec();
    }
    EXPECT_TRUE(out.close());
    movie.bytes = FileBytes(path);
    return movie;
}

// Runs the command through the shell and returns its standard output. If the pipe cannot be opened
// the result is empty. The exit status is not looked at, so callers judge the output itself.
std::string Output(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    // The character is kept as an int so that a byte of 0xFF, which occurs in raw pixel data, is
    // not taken for the end of the output.
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        out.push_back(char(c));
    pclose(pipe);
    return out;
}

// Asks the shell whether it can find the command, without running it.
bool Available(const char* command)
{
    return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

TEST(AnimationMovie, ThreeFramesGiveTheDataAtomAndTheIndex)
{
    qel_test::TempDir dir("qelmovie");
    const Movie movie = WriteMovie(dir.At("three.mov"), Animation::PNGCodec, Options(12.5f), 3);
    const Bytes& b = movie.bytes;
    ASSERT_EQ(movie.frameBytes.size(), 3u);
    // The total gives both the size of the data atom and the offset at which the index must begin.
    const std::uint64_t frames = movie.frameBytes[0] + movie.frameBytes[1] + movie.frameBytes[2];
    EXPECT_TRUE(movie.warnings.empty());
    // Three frames at 12.5 per second last 3 / 12.5 = 0.24 seconds.
    EXPECT_FLOAT_EQ(movie.seconds, 0.24f);

    AtomTree atoms(b);
    // Everything below reads at offsets taken from the tree, so a malformed file ends the test
    // here.
    ASSERT_FALSE(testing::Test::HasFailure());
    // Data atom in its 64-bit form, then the frames back to back.
    EXPECT_EQ(BE(b, 0, 4), 1u);
    EXPECT_EQ(Chars(b, 4), "mdat");
    // The size of the atom includes its own 16-byte header.
    EXPECT_EQ(BE(b, 8, 8), 16 + frames);
    std::uint64_t at = 16;
    for (std::uint64_t size : movie.frameBytes)
    {
        // A PNG signature starts with one non-ASCII byte, hence the offset of 1.
        EXPECT_EQ(Chars(b, at + 1, 3), "PNG");
        // The last PNG chunk is a length, the type IEND and a checksum, four bytes each, so its
        // type starts eight bytes before the end of the frame. Finding it there shows that the
        // reported size is exact.
        EXPECT_EQ(Chars(b, at + size - 8), "IEND");
        at += size;
    }

    // The index: one chunk of three samples at offset 16 in the file itself.
    const std::vector<std::string> expectedOrder = {
        "mdat",
        "moov",
        "moov/mvhd",
        "moov/trak",
        "moov/trak/tkhd",
        "moov/trak/mdia",
        "moov/trak/mdia/mdhd",
        "moov/trak/mdia/hdlr",
        "moov/trak/mdia/minf",
        "moov/trak/mdia/minf/vmhd",
        "moov/trak/mdia/minf/dinf",
        "moov/trak/mdia/minf/dinf/dref",
        "moov/trak/mdia/minf/dinf/dref/alis",
        "moov/trak/mdia/minf/stbl",
        "moov/trak/mdia/minf/stbl/stsd",
        "moov/trak/mdia/minf/stbl/stts",
        "moov/trak/mdia/minf/stbl/stsc",
        "moov/trak/mdia/minf/stbl/stsz",
        "moov/trak/mdia/minf/stbl/stco",
    };
    EXPECT_EQ(atoms.order, expectedOrder);
    // The sizes add up from the inside: stbl is 8 + 102 + 24 + 28 + 32 + 20 = 214, and moov is 8 +
    // 108 + 450 = 566. With the number of frames only stsz grows, by 4 bytes for each, and its
    // parents grow with it: here 8 + 12 + 3 * 4 = 32.
    const std::map<std::string, std::uint64_t> sizes = {
        {"moov", 566},
        {"moov/mvhd", 108},
        {"moov/trak", 450},
        {"moov/trak/tkhd", 92},
        {"moov/trak/mdia", 350},
        {"moov/trak/mdia/mdhd", 32},
        {"moov/trak/mdia/hdlr", 32},
        {"moov/trak/mdia/minf", 278},
        {"moov/trak/mdia/minf/vmhd", 20},
        {"moov/trak/mdia/minf/dinf", 36},
        {"moov/trak/mdia/minf/stbl", 214},
        {"moov/trak/mdia/minf/stbl/stsd", 102},
        {"moov/trak/mdia/minf/stbl/stts", 24},
        {"moov/trak/mdia/minf/stbl/stsc", 28},
        {"moov/trak/mdia/minf/stbl/stsz", 32},
        {"moov/trak/mdia/minf/stbl/stco", 20},
    };
    for (const auto& [path, size] : sizes)
        EXPECT_EQ(atoms[path].size, size) << path;
    EXPECT_EQ(atoms["moov"].offset, 16 + frames);

    // The offsets below count from the end of the atom header. The first 12 bytes hold version and
    // flags and two times. At 12.5 frames per second the time scale is 125 with 10 units per
    // frame, so three frames last 30 units.
    const std::uint64_t mvhd = atoms["moov/mvhd"].body;
    EXPECT_EQ(BE(b, mvhd + 12, 4), 125u); // time scale
    EXPECT_EQ(BE(b, mvhd + 16, 4), 30u);  // duration
    // The playback rate as a 16.16 fixed-point number, here 1.0.
    EXPECT_EQ(BE(b, mvhd + 20, 4), 0x00010000u);
    EXPECT_EQ(BE(b, mvhd + 96, 4), 2u); // next track id
    const std::uint64_t tkhd = atoms["moov/trak/tkhd"].body;
    EXPECT_EQ(BE(b, tkhd + 12, 4), 1u);  // track id
    EXPECT_EQ(BE(b, tkhd + 20, 4), 30u); // duration
    // Width and height are 16.16 fixed-point numbers too, so the 8 by 6 pixels appear shifted left
    // by 16.
    EXPECT_EQ(BE(b, tkhd + 76, 4), 8u << 16);
    EXPECT_EQ(BE(b, tkhd + 80, 4), 6u << 16);
    const std::uint64_t hdlr = atoms["moov/trak/mdia/hdlr"].body;
    // Two four-character codes in a row: the codec's type with its trailing space, then the code
    // for video.
    EXPECT_EQ(Chars(b, hdlr + 4, 8), "png vide");
    const std::uint64_t alis = atoms["moov/trak/mdia/minf/dinf/dref/alis"].body;
    EXPECT_EQ(BE(b, atoms["moov/trak/mdia/minf/dinf/dref"].body + 4, 4), 1u);
    EXPECT_EQ(BE(b, alis, 4), 1u); // the data is in this file

    // The single entry begins 8 bytes into the body, after version, flags and count. Its own size
    // of 86 together with these 8 bytes and the atom header gives the 102 checked above.
    const std::uint64_t stsd = atoms["moov/trak/mdia/minf/stbl/stsd"].body;
    EXPECT_EQ(BE(b, stsd + 4, 4), 1u);
    EXPECT_EQ(BE(b, stsd + 8, 4), 86u);
    EXPECT_EQ(Chars(b, stsd + 12), "png ");
    EXPECT_EQ(BE(b, stsd + 22, 2), 1u); // data reference index
    EXPECT_EQ(Chars(b, stsd + 28), "appl");
    EXPECT_EQ(BE(b, stsd + 36, 4), 0x200u);
    EXPECT_EQ(BE(b, stsd + 40, 2), 8u);
    EXPECT_EQ(BE(b, stsd + 42, 2), 6u);
    EXPECT_EQ(BE(b, stsd + 56, 2), 1u); // one frame per sample
    // The compressor name is a Pascal string in a fixed field of 32 bytes: a length byte of 4,
    // then the characters. The field runs from 58 to 89, which puts the depth at 90.
    EXPECT_EQ(BE(b, stsd + 58, 1), 4u);
    EXPECT_EQ(Chars(b, stsd + 59), "png ");
    EXPECT_EQ(BE(b, stsd + 90, 2), 24u); // depth
    // This is -1 in 16 bits, so no colour table is stored in the entry.
    EXPECT_EQ(BE(b, stsd + 92, 2), 0xFFFFu);

    // One run covers the whole movie: 3 samples of 10 units each.
    const std::uint64_t stts = atoms["moov/trak/mdia/minf/stbl/stts"].body;
    EXPECT_EQ(BE(b, stts + 4, 4), 1u);
    EXPECT_EQ(BE(b, stts + 8, 4), 3u);
    EXPECT_EQ(BE(b, stts + 12, 4), 10u);
    // Chunks and descriptions are counted from 1: from chunk 1 on there are 3 samples per chunk,
    // described by entry 1.
    const std::uint64_t stsc = atoms["moov/trak/mdia/minf/stbl/stsc"].body;
    EXPECT_EQ(BE(b, stsc + 8, 4), 1u);
    EXPECT_EQ(BE(b, stsc + 12, 4), 3u);
    EXPECT_EQ(BE(b, stsc + 16, 4), 1u);
    const std::uint64_t stsz = atoms["moov/trak/mdia/minf/stbl/stsz"].body;
    // A common sample size of 0 means that the frames differ in size and a table with one size per
    // sample follows.
    EXPECT_EQ(BE(b, stsz + 4, 4), 0u);
    EXPECT_EQ(BE(b, stsz + 8, 4), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(BE(b, stsz + 12 + 4 * i, 4), movie.frameBytes[i]);
    const std::uint64_t stco = atoms["moov/trak/mdia/minf/stbl/stco"].body;
    EXPECT_EQ(BE(b, stco + 4, 4), 1u);
    EXPECT_EQ(BE(b, stco + 8, 4), 16u);
}

TEST(AnimationMovie, TimeScaleMakesTheFrameRateWhole)
{
    struct Case
    {
        float frameRate;
        std::uint32_t timeScale;
        std::uint32_t frameDuration;
    };
    // A rate with decimals is scaled by powers of ten, up to 10000, and the frame duration takes
    // the same factor: 12.5 becomes 125 / 10. For 29.97 even that does not give a whole number,
    // and the fraction of 299699.99 is cut off. Zero and not-a-number give the scale 1 with 10000
    // units per frame, so the time scale is never zero.
    const Case cases[] = {
        {25.0f, 25, 1},          {12.5f, 125, 10}, {0.5f, 5, 10},
        {29.97f, 299699, 10000}, // the float lies just below 29.97
        {0.25f, 25, 100},        {0.0f, 1, 10000}, {NAN, 1, 10000},
    };
    qel_test::TempDir dir("qelmovie");
    for (const Case& c : cases)
    {
        const Movie movie = WriteMovie(dir.At("rate.mov"), Animation::PNGCodec, Options(c.frameRate), 2);
        AtomTree atoms(movie.bytes);
        const std::uint64_t mdhd = atoms["moov/trak/mdia/mdhd"].body;
        const std::uint64_t stts = atoms["moov/trak/mdia/minf/stbl/stts"].body;
        EXPECT_EQ(BE(movie.bytes, mdhd + 12, 4), c.timeScale) << c.frameRate;
        // The media duration covers both frames, so it is twice the duration of one.
        EXPECT_EQ(BE(movie.bytes, mdhd + 16, 4), 2 * c.frameDuration) << c.frameRate;
        EXPECT_EQ(BE(movie.bytes, stts + 12, 4), c.frameDuration) << c.frameRate;
    }
}

TEST(AnimationMovie, CodecsWriteTheirFramesAndRefuseAlphaWhereTheyCannot)
{
    const std::string kAlphaWarning =
        "Alpha channel output not supported for this animation codec. Alpha channel output will be disabled.";
    // Pairs the codec asked for with the one that GetCodec reports after opening, and with the
    // type and depth expected in the file.
    struct Case
    {
        Animation::CodecType asked;
        bool alpha;
        Animation::CodecType used;
        const char* type;
        unsigned int depth;
        bool warned;
    };
    // The two general choices resolve to a concrete codec, lossless to PNG and lossy to JPEG.
    // Alpha raises the depth to 32 only for PNG; the other two codecs stay at 24 bits and leave
    // one warning.
    const Case cases[] = {
        {Animation::LosslessCodec, false, Animation::PNGCodec, "png ", 24, false},
        {Animation::LossyCodec, false, Animation::JPEGCodec, "jpeg", 24, false},
        {Animation::PNGCodec, true, Animation::PNGCodec, "png ", 32, false},
        {Animation::BMPCodec, false, Animation::BMPCodec, "WRLE", 24, false},
        {Animation::BMPCodec, true, Animation::BMPCodec, "WRLE", 24, true},
        {Animation::JPEGCodec, true, Animation::JPEGCodec, "jpeg", 24, true},
    };
    qel_test::TempDir dir("qelmovie");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "codec " << c.asked << " alpha " << c.alpha);
        const Movie movie = WriteMovie(dir.At("codec.mov"), c.asked, Options(25.0f, c.alpha), 2);
        const Bytes& b = movie.bytes;
        EXPECT_EQ(movie.codec, c.used);
        EXPECT_EQ(movie.warnings,
                  c.warned ? Animation::WarningList{kAlphaWarning} : Animation::WarningList{});
        AtomTree atoms(b);
        const std::uint64_t stsd = atoms["moov/trak/mdia/minf/stbl/stsd"].body;
        // The type must agree in three places: the format of the sample description, its
        // compressor name and the media handler. A reader may pick its decoder by any of them.
        EXPECT_EQ(Chars(b, stsd + 12), c.type);
        EXPECT_EQ(Chars(b, stsd + 59), c.type);
        EXPECT_EQ(Chars(b, atoms["moov/trak/mdia/hdlr"].body + 4), c.type);
        EXPECT_EQ(BE(b, stsd + 90, 2), c.depth);
        // The first frame as its writer makes it, with the channels asked.
        switch (c.used)
        {
        case Animation::BMPCodec:
            EXPECT_EQ(Chars(b, 16, 2), "BM");
            // The field is little-endian in a bitmap file, so only its low byte is read; BE would
            // swap a two-byte value.
            EXPECT_EQ(BE(b, 16 + 28, 1), 24u); // bits per pixel
            break;
        case Animation::JPEGCodec:
            // The start-of-image marker FF D8, then the first byte of the next marker.
            EXPECT_EQ(BE(b, 16, 3), 0xFFD8FFu);
            break;
        default:
            EXPECT_EQ(Chars(b, 17, 3), "PNG");
            // Byte 25 of a PNG follows the signature (8), the chunk's length and type (8), width
            // and height (8) and the bit depth (1). Type 6 is colour with alpha, type 2 is colour
            // alone.
            EXPECT_EQ(BE(b, 16 + 25, 1), c.alpha ? 6u : 2u); // colour type
            break;
        }
    }
}

TEST(AnimationMovie, RefusedKindsFailAtOpen)
{
    qel_test::TempDir dir("qelmovie");
    // Takes plain integers so that numbers without a usable format can be passed too. An ASSERT
    // that fails in here leaves only the lambda, so the remaining calls still run.
    const auto openFails = [&](int type, int codec, const char* text)
    {
        const std::string path = dir.At("refused.mov");
        OStream out(0);
        ASSERT_TRUE(out.open(UTF8toUCS2Lenient(path)));
        try
        {
            // Should the call succeed against expectation, delete frees the object before the
            // failure is recorded.
            delete Animation::Open(Animation::FileType(type), Animation::CodecType(codec), &out, 4, 4,
                                   Options());
            ADD_FAILURE() << "opened type " << type << " codec " << codec;
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), UnhandledDataType);
            EXPECT_STREQ(e.what(), text);
        }
        out.close();
        // Looked at after the close, when buffered bytes would have reached the file: a refusal
        // must come before anything is written.
        EXPECT_TRUE(FileBytes(path).empty());
    };
    openFails(Animation::QuickTimeFile, 5,
              "Cannot write animation file with the specified format and codec!");
    openFails(2, Animation::PNGCodec, "Cannot write animation file with the specified format and codec!");

    // Reading is refused for both types, with a text of its own for type 1. The stream is null, so
    // the refusal has to come before the stream is used.
    for (int type : {1, 2})
    {
        try
        {
            delete Animation::Open(Animation::FileType(type), nullptr, Animation::ReadOptions());
            ADD_FAILURE() << "opened for reading";
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), UnhandledDataType);
            EXPECT_STREQ(e.what(), type == 1 ? "Reading QuickTime movie files is not supported (yet)!"
                                             : "Cannot read animation file header in the specified format!");
        }
    }
}

TEST(AnimationMovie, FramesOfAnotherSizeAreRefused)
{
    qel_test::TempDir dir("qelmovie");
    OStream out(0);
    ASSERT_TRUE(out.open(UTF8toUCS2Lenient(dir.At("size.mov"))));
    std::unique_ptr<Animation> a(
        Animation::Open(Animation::QuickTimeFile, Animation::PNGCodec, &out, 8, 6, Options()));
    // The frame is 6 by 8 where the movie is 8 by 6. Both have 48 pixels, so a check of the pixel
    // count alone would let it through.
    std::unique_ptr<Image> frame = Frame(6, 8, 0);
    EXPECT_THROW(a->AppendFrame(frame.get()), Exception);
    // A refused frame must not be counted, or the index would list a sample that has no data.
    EXPECT_EQ(a->GetLengthInFrames(), 0u);
}

// A device that takes no bytes: the frame writer's failure reaches the
// caller, and closing the movie on the failed stream neither writes nor
// crashes.
TEST(AnimationMovie, AFullDeviceFailsTheFrameAndTheIndexQuietly)
{
    // The device exists on Linux: it opens normally, and each write to it fails as if the disk
    // were full.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    OStream full(0);
    ASSERT_TRUE(full.open(UTF8toUCS2Lenient("/dev/full")));
    {
        std::unique_ptr<Animation> a(
            Animation::Open(Animation::QuickTimeFile, Animation::PNGCodec, &full, 64, 64, Options()));
        std::unique_ptr<Image> frame(Image::Create(64, 64, Image::RGBFTFloat, false));
        // Red jumps from pixel to pixel, so the frame compresses badly and yields enough data to
        // get past the buffers. Green and blue are plain ramps from 0 to 1.
        for (unsigned y = 0; y < 64; ++y)
            for (unsigned x = 0; x < 64; ++x)
                frame->SetRGBFTValue(x, y, float((x * 7919 + y * 104729) % 251) / 251.0f, x / 63.0f,
                                     y / 63.0f, 0, 0);
        bool failed = false;
        // A buffered stream may notice the failure only when its buffer is flushed, so the frame
        // is appended until an error shows, at most 64 times. Both an exception and a failed
        // stream count.
        for (int i = 0; i < 64 && !failed; ++i)
        {
            try
            {
                a->AppendFrame(frame.get());
                failed = full.fail();
            }
            catch (const Exception&)
            {
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
    }
    // The animation has been destroyed by now, so reaching this line shows that its end on a
    // failed stream did no harm, and the error state is still set for the caller.
    EXPECT_TRUE(full.fail());
}

TEST(AnimationMovie, AtomHeadersTakeTheLongFormAbove32Bits)
{
    struct Case
    {
        // Signed, because -1 is one of the values tested.
        std::int64_t size;
        Bytes bytes;
    };
    // The size is written as given, without the header being added. The largest 32-bit value still
    // fits the short form; one more puts 1 in the size field and the size itself into eight bytes
    // after the type. A size of -1 gives the long form with a size of zero.
    const Case cases[] = {
        {20, {0, 0, 0, 20, 's', 't', 'c', 'o'}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 's', 't', 'c', 'o'}},
        {std::int64_t(1) << 32, {0, 0, 0, 1, 's', 't', 'c', 'o', 0, 0, 0, 1, 0, 0, 0, 0}},
        {-1, {0, 0, 0, 1, 's', 't', 'c', 'o', 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    qel_test::TempDir dir("qelmovie");
    for (const Case& c : cases)
    {
        const std::string path = dir.At("atom");
        OStream out(0);
        ASSERT_TRUE(out.open(UTF8toUCS2Lenient(path)));
        Moov::WriteAtomHeader(&out, Moov::Type("stco"), c.size);
        ASSERT_TRUE(out.close());
        EXPECT_EQ(FileBytes(path), c.bytes) << c.size;
    }
}

TEST(AnimationBlur, MaskFlagsPixelsBesideAGrayStep)
{
    // Dark 5 x 4 frame with bright pixels at a corner and inside.
    std::unique_ptr<Image> frame(Image::Create(5, 4, Image::RGBFTFloat, false));
    // The values 0.25 and 0.75 are exact in binary, so the step between dark and bright is exactly
    // 0.5. The thresholds 0.4 and 0.6 lie on either side of it.
    frame->FillRGBFTValue(0.25f, 0.25f, 0.25f, 0.0f, 0.0f);
    frame->SetRGBFTValue(0, 0, 0.75f, 0.75f, 0.75f, 0.0f, 0.0f);
    frame->SetRGBFTValue(3, 2, 0.75f, 0.75f, 0.75f, 0.0f, 0.0f);
    qel_test::TempDir dir("qelmovie");
    OStream out(0);
    ASSERT_TRUE(out.open(UTF8toUCS2Lenient(dir.At("blur.mov"))));
    for (float threshold : {0.4f, 0.6f})
    {
        Animation::WriteOptions o = Options();
        o.blurAmount = 1.0f;
        o.blurThreshold = threshold;
        std::unique_ptr<Animation> a(
            Animation::Open(Animation::QuickTimeFile, Animation::PNGCodec, &out, 5, 4, o));
        std::unique_ptr<Image> mask(Image::Create(5, 4, Image::BitMapPixels, false));
        // The mask starts out cleared, so each bit found set afterwards comes from
        // ComputeBlurMask.
        mask->FillBitValue(false);
        a->ComputeBlurMask(*frame, *mask);
        for (unsigned int y = 0; y < 4; ++y)
            for (unsigned int x = 0; x < 5; ++x)
            {
                // Both sides of a step are flagged, so each bright pixel marks itself and its
                // neighbours, diagonals included. The corner pixel has a 2 by 2 block within the
                // frame, the one at (3, 2) a full 3 by 3 block. At the threshold 0.6 no pixel is
                // flagged.
                const bool nearCorner = x <= 1 && y <= 1;
                const bool nearInside = x >= 2 && x <= 4 && y >= 1 && y <= 3;
                EXPECT_EQ(mask->GetBitValue(x, y), threshold < 0.5f && (nearCorner || nearInside))
                    << threshold << " at " << x << "," << y;
            }
        // The kernel weighs the centre only: a blurred pixel keeps its colour.
        for (auto [x, y] : {std::pair{0u, 0u}, {1u, 0u}, {3u, 2u}, {4u, 3u}})
        {
            float r, g, b, er, eg, eb;
            a->GetBlurredPixel(*frame, x, y, r, g, b);
            frame->GetRGBValue(x, y, er, eg, eb);
            EXPECT_EQ(r, er);
            EXPECT_EQ(g, eg);
            EXPECT_EQ(b, eb);
        }
    }
}

// ffmpeg lists each movie and decodes its frames; lossless frames come back
// exactly as written, JPEG frames within the format's loss.
TEST(AnimationMovie, FfmpegDecodesEveryFrame)
{
    if (!Available("ffprobe") || !Available("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is missing";
    struct Case
    {
        Animation::CodecType codec;
        const char* listedAs;
        const char* decoder; // where the sample type names another decoder
        float gamma;
        int tolerance;
    };
    // The tolerance is the largest difference allowed in an 8-bit channel. With a gamma of 0.5 the
    // values are rounded after the power function, so one step is allowed.
    const Case cases[] = {
        {Animation::PNGCodec, "png", "", 1.0f, 0},
        {Animation::PNGCodec, "png", "", 0.5f, 1},
        // ffmpeg takes the type WRLE for run-length data: it decodes the
        // frames when told that they are bitmap files.
        {Animation::BMPCodec, "msrle", "-c:v bmp ", 1.0f, 0},
        {Animation::JPEGCodec, "mjpeg", "", 1.0f, 12},
    };
    constexpr unsigned int w = 8, h = 6, n = 3;
    qel_test::TempDir dir("qelmovie");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.listedAs << " gamma " << c.gamma);
        const std::string path = dir.At("decoded.mov");
        Animation::WriteOptions options = Options(25.0f);
        options.gamma = c.gamma;
        WriteMovie(path, c.codec, options, n, w, h);
        // Counting makes ffprobe decode the stream instead of trusting the index. Its error
        // messages are merged into the output, so any message breaks the comparison below.
        const std::string listed = Output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                          path + "' 2>&1");
        EXPECT_EQ(listed, std::string(c.listedAs) + ",8,6,3\n");
        // Here the error messages are thrown away, since text would shift the pixel data. The
        // decoder option stands before -i because it applies to the input.
        const std::string raw = Output("ffmpeg -v error " + std::string(c.decoder) + "-i '" + path +
                                       "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
        // Three frames of 8 by 6 pixels with 3 bytes each make 432 bytes. The check must be fatal,
        // because the loops below index the string without looking at its length.
        ASSERT_EQ(raw.size(), std::size_t(n * w * h * 3));
        // The file holds the frame's linear values raised to the encoding
        // exponent.
        for (unsigned int f = 0; f < n; ++f)
        {
            int worst = 0;
            for (unsigned int y = 0; y < h; ++y)
                for (unsigned int x = 0; x < w; ++x)
                {
                    const auto rgb = FrameColour(x, y, f);
                    for (int k = 0; k < 3; ++k)
                    {
                        // Frames, rows and pixels follow each other without padding: green of
                        // pixel (3, 2) in frame 1 is at ((6 + 2) * 8 + 3) * 3 + 1 = 202. The cast
                        // is needed where char is signed, or values above 127 would turn negative.
                        const int got = static_cast<unsigned char>(raw[((f * h + y) * w + x) * 3 + k]);
                        // With a gamma of 0.5 a value of 30 becomes 255 * sqrt(30 / 255) = 87.46,
                        // rounded to 87.
                        const int expected = int(std::lround(255.0 * std::pow(rgb[k] / 255.0, c.gamma)));
                        worst = std::max(worst, std::abs(got - expected));
                    }
                }
            EXPECT_LE(worst, c.tolerance) << "frame " << f;
        }
    }
}
