/*
 * Checks reading, writing and row-by-row writing of PNG images through the Png class, down to
 * single bytes, exceptions and warnings. For reads, a file is either a fixture or is put together
 * by PngBuilder, sometimes damaged by hand, and goes through ReadPng or ReadFailure. For writes,
 * the output lands in a TempFile or a memory stream and is taken apart by Chunks, Header and
 * Scanlines, so that it is judged without the reader under test. A RowWriter takes WriteRows calls
 * first and then either Finish or Complete followed by WriteFile. Dither handlers may carry state
 * between rows, so runs that are compared with each other get a handler each.
 */
#include "base/image/png.h"

#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/image_linear.h"
#include "base/image/metadata.h"
#include "base/unicode.h"
#include "testsupport/imageformattest.h"
#include "testsupport/memostream.h"
#include "testsupport/tempdir.h"

using namespace qel_base;

namespace
{

using qel_test::Bytes;

// Appends v with its most significant byte first, the order PNG uses for its integers: 0x01020304
// becomes 01 02 03 04.
void Put32(Bytes& out, std::uint32_t v)
{
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

// Inverse of Put32; p must have four readable bytes. Each shifted byte is widened to an unsigned
// 32-bit value first, because a byte of 0x80 or more shifted by 24 as a plain int would reach the
// sign bit.
std::uint32_t Get32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Builds PNG files chunk by chunk, for cases no tool writes.
class PngBuilder
{
public:
    // Starts with the eight-byte PNG signature, the same eight bytes Chunks skips.
    PngBuilder() { bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }

    // Appends one chunk as length, type, data and CRC, and returns the builder so that calls can
    // be chained. The order of calls is the order in the file, and nothing is checked, which is
    // what lets a caller build invalid files. The type must have at least four characters; exactly
    // four are copied.
    PngBuilder& Chunk(const char* type, const Bytes& data)
    {
        // The length counts the data only, not the type or the CRC.
        Put32(bytes, std::uint32_t(data.size()));
        // Taken after the length is written, since a PNG chunk's CRC covers its type and data but
        // not its length.
        const std::size_t start = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // The CRC is computed as an argument, before Put32 grows the vector, so the data pointer
        // is still valid while it is used.
        Put32(bytes, std::uint32_t(crc32(0, bytes.data() + start, uInt(bytes.size() - start))));
        return *this;
    }

    // Colour types are those of the PNG standard: 0 gray, 2 RGB, 3 palette, 4 gray with alpha, 6
    // RGBA. The depth is in bits per sample, not per pixel.
    PngBuilder& IHDR(std::uint32_t w, std::uint32_t h, int depth, int colourType)
    {
        Bytes d;
        Put32(d, w);
        Put32(d, h);
        // The three zeros are the compression, filter and interlace methods, so a header made here
        // is never interlaced; an interlaced one has to be passed to Chunk by hand.
        d.insert(d.end(), {std::uint8_t(depth), std::uint8_t(colourType), 0, 0, 0});
        return Chunk("IHDR", d);
    }

    // One IDAT of the given scanlines, each prefixed with filter type 0.
    PngBuilder& Rows(const std::vector<Bytes>& rows)
    {
        // The number and length of the rows are not compared with the IHDR, so a file with too
        // little image data can be made on purpose.
        Bytes raw;
        for (const Bytes& r : rows)
        {
            raw.push_back(0);
            raw.insert(raw.end(), r.begin(), r.end());
        }
        // Holds the worst-case size on the way into compress and the real size on the way out; the
        // buffer is cut to the latter, or stray bytes would follow the zlib stream.
        uLongf size = compressBound(uLong(raw.size()));
        Bytes packed(size);
        compress(packed.data(), &size, raw.data(), uLong(raw.size()));
        packed.resize(size);
        return Chunk("IDAT", packed);
    }

    // Each entry is 0xRRGGBB and its top byte is ignored: 0xFF0000 becomes the bytes FF 00 00,
    // pure red.
    PngBuilder& Palette(const std::vector<std::uint32_t>& rgb)
    {
        Bytes d;
        for (std::uint32_t c : rgb)
            d.insert(d.end(), {std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c)});
        return Chunk("PLTE", d);
    }

    // The gAMA chunk stores the encoding exponent times 100000, so 45455 stands for 1/2.2 and
    // 100000 for linear samples.
    PngBuilder& Gamma(std::uint32_t g100000)
    {
        Bytes d;
        Put32(d, g100000);
        return Chunk("gAMA", d);
    }

    // The single data byte is the rendering intent, where 0 means perceptual.
    PngBuilder& SRGB() { return Chunk("sRGB", {0}); }
    PngBuilder& End() { return Chunk("IEND", {}); }

    // The file built so far. It is public so that a test can flip bytes between two calls, for
    // instance in the CRC of the chunk just added.
    Bytes bytes;
};

// One chunk without its length and CRC. Both members are copies, so they do not depend on the
// file's bytes staying alive.
struct ChunkInfo
{
    std::string type;
    Bytes data;
};

// The chunks of a PNG file, in order (the file is assumed well formed).
std::vector<ChunkInfo> Chunks(const Bytes& file)
{
    std::vector<ChunkInfo> out;
    std::size_t p = 8;
    // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
    // An IHDR at offset 8 has 13 data bytes, so the walk goes on at 8 + 12 + 13 = 33.
    while (p + 12 <= file.size())
    {
        const std::uint32_t len = Get32(&file[p]);
        // A length that runs past the end stops the walk, and the chunks found so far are
        // returned. CRCs are not compared.
        if (p + 12 + len > file.size())
            break;
        out.push_back({std::string(file.begin() + p + 4, file.begin() + p + 8),
                       Bytes(file.begin() + p + 8, file.begin() + p + 8 + len)});
        p += 12 + len;
    }
    return out;
}

// Returns the first chunk of the type, or null if there is none. The pointer leads into the given
// vector and is valid only while that vector lives unchanged, so callers keep the result of Chunks
// in a variable.
const ChunkInfo* Find(const std::vector<ChunkInfo>& chunks, const std::string& type)
{
    for (const ChunkInfo& c : chunks)
        if (c.type == type)
            return &c;
    return nullptr;
}

// The options come in by const reference, yet the read replaces their warnings list, which callers
// look at afterwards. A read without options of its own uses a default set.
std::unique_ptr<Image> ReadPng(const Bytes& data, const Image::ReadOptions& options = Image::ReadOptions())
{
    return qel_test::ReadBytes(&Png::Read, data, options);
}

// The exception a read raises, or a failure when it raises none.
Exception ReadFailure(const Bytes& data)
{
    // Only Exception is caught and handed back by value; an exception of another type passes
    // through and fails the calling test.
    try
    {
        ReadPng(data);
    }
    catch (const Exception& e)
    {
        return e;
    }
    // ADD_FAILURE records the failure but does not leave the function, so something still has to
    // be returned for the caller's comparisons.
    ADD_FAILURE() << "read succeeded";
    return Exception("none", __FILE__, __LINE__, 0, "none");
}

// A file in a private folder that an OStream writes and the test reads back.
class TempFile
{
public:
    // Reads the whole file as raw bytes. The writing stream must be closed first, or bytes still
    // in its buffer would be absent here. A file that cannot be opened gives an empty result.
    Bytes Contents() const
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Must stay ahead of path: members are initialised in the order of declaration, and path is
    // made from dir.
    qel_test::TempDir dir{"qelpng"};
    const std::string path = dir.At("written.png");
};

// Treats the image as linear and the file as sRGB, with a dither handler that adds nothing, so
// samples can be predicted from the pixels. Tests start from these options and change single
// fields.
Image::WriteOptions LinearToSRGB()
{
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.encodingGamma = SRGBGammaCurve::Get();
    w.dither = GetNoOpDitherHandler();
    return w;
}

// Writes the image and returns the file's bytes.
Bytes WritePng(const Image* image, const Image::WriteOptions& options)
{
    // Uses EXPECT rather than ASSERT because the fatal macros return without a value, which a
    // function returning Bytes does not allow.
    TempFile file;
    {
        // The stream has a scope of its own and is closed in it, so the file is complete before
        // Contents reads it.
        OStream out(0);
        EXPECT_TRUE(out.open(UTF8toUCS2Lenient(file.path)));
        Png::Write(&out, image, options);
        EXPECT_TRUE(out.close());
    }
    return file.Contents();
}

struct IHDRInfo
{
    std::uint32_t width, height;
    int depth, colourType;
};

// Decodes the 13 bytes of IHDR: width at 0, height at 4, depth at 8 and colour type at 9. The last
// three bytes are not looked at. Without a proper IHDR a failure is recorded and zeros are
// returned, so later size computations stay small.
IHDRInfo Header(const std::vector<ChunkInfo>& chunks)
{
    const ChunkInfo* h = Find(chunks, "IHDR");
    if (h == nullptr || h->data.size() != 13)
    {
        ADD_FAILURE() << "no IHDR";
        return {0, 0, 0, 0};
    }
    return {Get32(&h->data[0]), Get32(&h->data[4]), h->data[8], h->data[9]};
}

// The decompressed scanlines (filter bytes included) of a written file.
Bytes ImageData(const std::vector<ChunkInfo>& chunks, std::size_t expected)
{
    // All IDAT chunks together carry a single zlib stream that may be cut at any byte, so their
    // data is joined before it is decompressed.
    Bytes packed;
    for (const ChunkInfo& c : chunks)
        if (c.type == "IDAT")
            packed.insert(packed.end(), c.data.begin(), c.data.end());
    Bytes raw(expected);
    // Goes in as the room in raw and comes out as the number of bytes produced. A stream with more
    // data than expected does not return Z_OK, and one with less fails the size comparison.
    uLongf size = uLongf(expected);
    EXPECT_EQ(uncompress(raw.data(), &size, packed.data(), uLong(packed.size())), Z_OK);
    EXPECT_EQ(size, expected);
    return raw;
}

// Undoes the five PNG filters of one scanline in place, given the previous
// (already unfiltered) scanline.
void Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
              std::size_t bpp)
{
    // Runs from left to right because the left neighbour must already be restored when it is used;
    // going backwards would add filtered bytes. The distance bpp is a whole pixel in bytes, so red
    // is predicted from red, three bytes back in 8-bit RGB.
    for (std::size_t i = 0; i < n; ++i)
    {
        // Here a is the byte to the left, b the one above and c the one above left. Neighbours
        // outside the image count as 0, and prev is null for the first row.
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prev ? prev[i] : 0;
        const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
        int add = 0;
        switch (filter)
        {
        case 1:
            add = a;
            break;
        case 2:
            add = b;
            break;
        case 3:
            // The sum is formed as int and not wrapped to a byte: 200 and 100 average to 150, not
            // to 22.
            add = (a + b) / 2;
            break;
        case 4:
        {
            // The Paeth predictor takes the neighbour closest to a + b - c, with ties going to a,
            // then b. With a = 10, b = 20 and c = 12, p is 18 and the distances are 8, 2 and 6, so
            // b is added.
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            add = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            break;
        }
        default:
            break;
        }
        // Filter arithmetic is modulo 256, so the cast is meant to wrap: 250 + 10 gives 4.
        row[i] = std::uint8_t(row[i] + add);
    }
}

// The unfiltered sample rows of a written, non-interlaced file.
std::vector<Bytes> Scanlines(const Bytes& file, std::size_t bytesPerPixel)
{
    // bytesPerPixel has to match the depth and colour type of the file, for example 6 for 16-bit
    // RGB; it is not checked directly, but a wrong value makes the size check in ImageData fail.
    const std::vector<ChunkInfo> chunks = Chunks(file);
    const IHDRInfo h = Header(chunks);
    const std::size_t rowBytes = h.width * bytesPerPixel;
    // Each row takes one byte more than its samples, for the filter type in front.
    Bytes raw = ImageData(chunks, (rowBytes + 1) * h.height);
    std::vector<Bytes> rows;
    for (std::uint32_t y = 0; y < h.height; ++y)
    {
        std::uint8_t* line = &raw[y * (rowBytes + 1)];
        // The previous row is already unfiltered and stored in rows. Its pointer is used before
        // emplace_back, which may move the vector's elements.
        Unfilter(line[0], line + 1, y > 0 ? rows.back().data() : nullptr, rowBytes, bytesPerPixel);
        rows.emplace_back(line + 1, line + 1 + rowBytes);
    }
    return rows;
}

// Half an 8-bit step: wide enough for float rounding, yet a sample off by one level fails.
const float kTol8 = 0.5f / 255.0f;

} // namespace

// ---------------------------------------------------------------------------
// Reading files written by another tool

TEST(PngRead, PillowTrueColourFilesKeepTheirSamples)
{
    // Without gamma handling the file's bytes are stored as they are.
    std::unique_ptr<Image> rgb = ReadPng(qel_test::Fixture("png_pillow_rgb8.png"));
    ASSERT_EQ(rgb->GetImageDataType(), Image::RGBLinear8);
    ASSERT_EQ(rgb->GetWidth(), 5u);
    ASSERT_EQ(rgb->GetHeight(), 3u);
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 5; ++x)
        {
            float r, g, b;
            rgb->GetRGBValue(x, y, r, g, b);
            // Colour encodes position, so swapped axes or channels would show. The largest samples
            // are 4 * 50 and 2 * 100, both 200, and fit a byte.
            EXPECT_NEAR(r, x * 50 / 255.0f, kTol8);
            EXPECT_NEAR(g, y * 100 / 255.0f, kTol8);
            EXPECT_NEAR(b, 7 / 255.0f, kTol8);
        }

    std::unique_ptr<Image> rgba = ReadPng(qel_test::Fixture("png_pillow_rgba8.png"));
    ASSERT_EQ(rgba->GetImageDataType(), Image::RGBALinear8);
    EXPECT_FALSE(rgba->IsPremultiplied());
    float r, g, b, a;
    rgba->GetRGBAValue(3, 1, r, g, b, a);
    EXPECT_NEAR(r, 180 / 255.0f, kTol8);
    EXPECT_NEAR(g, 200 / 255.0f, kTol8);
    EXPECT_NEAR(b, 30 / 255.0f, kTol8);
    EXPECT_NEAR(a, 15 / 255.0f, kTol8);

    std::unique_ptr<Image> gray16 = ReadPng(qel_test::Fixture("png_pillow_gray16.png"));
    ASSERT_EQ(gray16->GetImageDataType(), Image::GrayLinear16);
    // The value 256 is 0x0100 and would read as 1 if the two bytes of a sample were swapped. The
    // list runs row by row through an image three pixels wide.
    const unsigned int expected[] = {0, 1000, 65535, 256, 40000, 12345};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_NEAR(gray16->GetGrayValue(i % 3, i / 3), expected[i] / 65535.0f, 0.5f / 65535.0f) << i;
}

TEST(PngRead, PillowPaletteWithPartialTransparency)
{
    std::unique_ptr<Image> img = ReadPng(qel_test::Fixture("png_pillow_pal.png"));
    ASSERT_EQ(img->GetImageDataType(), Image::PalettePixels);
    ASSERT_EQ(img->GetColourMapType(), Image::RGBAColourMap);
    std::vector<Image::RGBAMapEntry> map;
    img->GetColourMap(map);
    ASSERT_EQ(map.size(), 4u); // exactly the PLTE entries
    // Transparency belongs to the palette entries, not to the pixels. PNG allows a tRNS chunk
    // shorter than the palette, and the entries it leaves out are opaque.
    EXPECT_FLOAT_EQ(map[0].alpha, 0.0f);
    EXPECT_FLOAT_EQ(map[1].alpha, 128 / 255.0f);
    EXPECT_FLOAT_EQ(map[2].alpha, 1.0f);
    EXPECT_FLOAT_EQ(map[3].alpha, 1.0f);
    EXPECT_FLOAT_EQ(map[0].red, 1.0f);
    EXPECT_FLOAT_EQ(map[2].blue, 1.0f);
    const unsigned char indexes[] = {0, 1, 2, 3, 2, 1};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(img->GetIndexedValue(i % 3, i / 3), indexes[i]) << i;
}

TEST(PngRead, SubByteGrayBecomesAMapOfEveryLevel)
{
    std::unique_ptr<Image> one = ReadPng(qel_test::Fixture("png_pillow_gray1.png"));
    // Gray of less than eight bits is reported with the 8-bit gray type but carries a map of two
    // entries, one for each level.
    ASSERT_EQ(one->GetImageDataType(), Image::GrayLinear8);
    ASSERT_EQ(one->GetColourMapSize(), 2u);
    // Ten one-bit pixels need two bytes per row, so this also covers a row that ends inside a
    // byte.
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 10; ++x)
            EXPECT_FLOAT_EQ(one->GetGrayValue(x, y), float((x + y) % 2)) << x << "," << y;

    // Sixteen levels of four bits, i / 15 each.
    Bytes row;
    // Two pixels share a byte, with the left one in the high four bits: i = 2 gives 0x23. The row
    // thus holds the levels 0 to 15 in order.
    for (int i = 0; i < 16; i += 2)
        row.push_back(std::uint8_t((i << 4) | (i + 1)));
    std::unique_ptr<Image> four = ReadPng(PngBuilder().IHDR(16, 1, 4, 0).Rows({row}).End().bytes);
    std::vector<Image::RGBAMapEntry> map;
    four->GetColourMap(map);
    ASSERT_EQ(map.size(), 16u);
    for (unsigned i = 0; i < 16; ++i)
    {
        EXPECT_FLOAT_EQ(map[i].red, i / 15.0f);
        EXPECT_FLOAT_EQ(map[i].alpha, 1.0f);
        EXPECT_NEAR(four->GetGrayValue(i, 0), i / 15.0f, 1e-6f);
    }
}

TEST(PngRead, InterlacedFilesAreDeinterlaced)
{
    // Adam7 spreads pixels over 8 x 8 tiles; 9 x 7 is no multiple of that, so tiles are cut at the
    // edges. Each pixel's colour encodes its position, so a pixel put in the wrong place gives a
    // wrong value.
    std::unique_ptr<Image> rgb = ReadPng(qel_test::Fixture("png_adam7_rgb8.png"));
    ASSERT_EQ(rgb->GetWidth(), 9u);
    ASSERT_EQ(rgb->GetHeight(), 7u);
    for (unsigned y = 0; y < 7; ++y)
        for (unsigned x = 0; x < 9; ++x)
        {
            float r, g, b;
            rgb->GetRGBValue(x, y, r, g, b);
            EXPECT_NEAR(r, x * 20 / 255.0f, kTol8) << x << "," << y;
            EXPECT_NEAR(g, y * 30 / 255.0f, kTol8) << x << "," << y;
            EXPECT_NEAR(b, (x + y) * 5 / 255.0f, kTol8) << x << "," << y;
        }

    // Two-bit gray has four levels of i / 3, and eleven pixels take 22 bits, so rows end inside a
    // byte here too.
    std::unique_ptr<Image> gray = ReadPng(qel_test::Fixture("png_adam7_gray2.png"));
    ASSERT_EQ(gray->GetWidth(), 11u);
    ASSERT_EQ(gray->GetHeight(), 6u);
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 11; ++x)
            EXPECT_NEAR(gray->GetGrayValue(x, y), ((x + 2 * y) % 4) / 3.0f, 1e-6f) << x << "," << y;
}

// ---------------------------------------------------------------------------
// Gamma, alpha and data types

TEST(PngRead, FileCurveChoice)
{
    // One RGB pixel of 128 read into a linear working space.
    const Bytes pixel = {128, 128, 128};
    // The three candidates for a sample of 128 are about 0.216 for sRGB, 0.220 for the power law
    // and 0.502 for linear.
    const float srgb = SRGBGammaCurve::Get()->Decode(128 / 255.0f);
    const float power22 = std::pow(128 / 255.0f, 2.2f);
    const float linear = 128 / 255.0f;
    struct Case
    {
        const char* name;
        bool sRGB;
        std::uint32_t gAMA; // 0: none
        bool override_;
        bool withDefault; // defaultGamma power law 2.2, else none
        float expected;
    };
    // Together the cases fix the order of precedence: an override with a default curve beats the
    // file's chunks, then sRGB beats gAMA, gAMA beats the default, and sRGB is assumed when
    // nothing else is given.
    const Case cases[] = {
        {"sRGB wins over gAMA", true, 100000, false, true, srgb},
        {"gAMA 1.0 is linear", false, 100000, false, true, linear},
        {"gAMA 1/2.2", false, 45455, false, false, power22},
        {"neither: default", false, 0, false, true, power22},
        {"neither, no default: sRGB", false, 0, false, false, srgb},
        {"override takes the default", true, 0, true, true, power22},
    };
    for (const Case& c : cases)
    {
        PngBuilder b;
        b.IHDR(1, 1, 8, 2);
        if (c.sRGB)
            b.SRGB();
        if (c.gAMA != 0)
            b.Gamma(c.gAMA);
        b.Rows({pixel}).End();
        Image::ReadOptions o;
        // Without this flag the samples are stored as they are and no curve is chosen at all.
        o.gammaCorrect = true;
        o.gammaOverride = c.override_;
        o.workingGamma = NeutralGammaCurve::Get();
        if (c.withDefault)
            o.defaultGamma = PowerLawGammaCurve::GetByDecodingGamma(2.2f);
        std::unique_ptr<Image> img = ReadPng(b.bytes, o);
        float r, g, bl;
        img->GetRGBValue(0, 0, r, g, bl);
        // The tolerance has to stay below the gap of about 0.0037 between the sRGB and power law
        // results, or a mix-up of the two would pass.
        EXPECT_NEAR(r, c.expected, 2e-3f) << c.name;
        // A linear file needs no curve in a linear working space, so its pixels get the linear
        // type; otherwise the samples stay encoded. The exact float comparison holds because
        // expected is a copy of the same constant.
        EXPECT_EQ(img->GetImageDataType(), c.expected == linear ? Image::RGBLinear8 : Image::RGBEncoded8)
            << c.name;
    }
}

TEST(PngRead, SixteenBitRgbaKeepsFileValuesWithTheCurve)
{
    // One pixel of big-endian samples: 0x1234, 0x8000, 0xFFFF and alpha 0x4001.
    Bytes row = {0x12, 0x34, 0x80, 0x00, 0xFF, 0xFF, 0x40, 0x01};
    Image::ReadOptions o;
    o.gammaCorrect = true;
    o.workingGamma = NeutralGammaCurve::Get();
    std::unique_ptr<Image> img = ReadPng(PngBuilder().IHDR(1, 1, 16, 6).SRGB().Rows({row}).End().bytes, o);
    // The samples are kept in the file's encoding, and the getter's values are compared with what
    // Decode gives for them.
    ASSERT_EQ(img->GetImageDataType(), Image::RGBAEncoded16);
    EXPECT_TRUE(img->IsGammaEncoded());
    float r, g, b, a;
    img->GetRGBAValue(0, 0, r, g, b, a);
    const GammaCurvePtr srgb = SRGBGammaCurve::Get();
    EXPECT_NEAR(r, srgb->Decode(0x1234 / 65535.0f), 1e-4f);
    EXPECT_NEAR(g, srgb->Decode(0x8000 / 65535.0f), 1e-4f);
    EXPECT_NEAR(b, 1.0f, 1e-6f);
    // Losing the low byte of 0x4001 would change the value by 1.5e-5, well above this tolerance.
    EXPECT_NEAR(a, 0x4001 / 65535.0f, 1e-6f); // alpha is never gamma-decoded
}

TEST(PngRead, OptionsChooseTypeAndPremultiplication)
{
    Image::ReadOptions o;
    // The requested type takes the place of the one derived from the file. The same fixture comes
    // out non-premultiplied by default, so the flag checked below is the effect of the two
    // premultiply options.
    o.dataType = Image::RGBFTFloat;
    o.premultiplyOverride = true;
    o.premultiply = true;
    std::unique_ptr<Image> img = ReadPng(qel_test::Fixture("png_pillow_rgba8.png"), o);
    EXPECT_EQ(img->GetImageDataType(), Image::RGBFTFloat);
    EXPECT_TRUE(img->IsPremultiplied());

    // A type the factory refuses ends the read with the factory's error.
    Image::ReadOptions bad;
    bad.dataType = Image::PalettePixels;
    EXPECT_THROW(ReadPng(qel_test::Fixture("png_pillow_rgb8.png"), bad), Exception);
}

// ---------------------------------------------------------------------------
// Bounded transparency and palette indexes

TEST(PngRead, GrayTransparencyMarksOneLevel)
{
    Bytes row = {0, 7, 255};
    // For gray files tRNS holds one 16-bit big-endian sample, so these two bytes name level 7, the
    // level of the middle pixel.
    Bytes trns = {0, 7};
    std::unique_ptr<Image> img =
        ReadPng(PngBuilder().IHDR(3, 1, 8, 0).Chunk("tRNS", trns).Rows({row}).End().bytes);
    EXPECT_EQ(img->GetImageDataType(), Image::GrayAlphaLinear8);
    std::vector<Image::RGBAMapEntry> map;
    img->GetColourMap(map);
    // The map has an entry for each of the 256 levels, and transparency is a matter of the single
    // entry 7.
    ASSERT_EQ(map.size(), 256u);
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_FLOAT_EQ(map[i].alpha, i == 7 ? 0.0f : 1.0f) << i;
    float g, a;
    img->GetGrayAValue(1, 0, g, a);
    EXPECT_FLOAT_EQ(a, 0.0f);
    img->GetGrayAValue(2, 0, g, a);
    EXPECT_FLOAT_EQ(a, 1.0f);

    // A transparent level beyond the file's range marks no entry.
    Bytes row4 = {0x0F};
    // This is level 256 in a file whose levels end at 15. Cutting it down to its low byte would
    // give 0 and wrongly make the first pixel transparent.
    Bytes trnsHigh = {0x01, 0x00};
    std::unique_ptr<Image> img4 =
        ReadPng(PngBuilder().IHDR(2, 1, 4, 0).Chunk("tRNS", trnsHigh).Rows({row4}).End().bytes);
    img4->GetColourMap(map);
    ASSERT_EQ(map.size(), 16u);
    for (const Image::RGBAMapEntry& e : map)
        EXPECT_FLOAT_EQ(e.alpha, 1.0f);
}

TEST(PngRead, PaletteIndexesBeyondThePaletteAreBounded)
{
    // Two PLTE entries, pixels using indexes 0, 1, 5 and 255.
    Image::ReadOptions o;
    std::unique_ptr<Image> img = ReadPng(
        PngBuilder().IHDR(4, 1, 8, 3).Palette({0xFF0000, 0x00FF00}).Rows({{0, 1, 5, 255}}).End().bytes, o);
    std::vector<Image::RGBAMapEntry> map;
    img->GetColourMap(map);
    ASSERT_EQ(map.size(), 3u); // one opaque black entry added
    EXPECT_FLOAT_EQ(map[2].red + map[2].green + map[2].blue, 0.0f);
    EXPECT_FLOAT_EQ(map[2].alpha, 1.0f);
    // Each stored index must be a valid position in the map, including those of the two pixels
    // that had none in the file.
    for (unsigned x = 0; x < 4; ++x)
        EXPECT_LT(img->GetIndexedValue(x, 0), map.size()) << x;
    EXPECT_EQ(img->GetIndexedValue(1, 0), 1);
    // The file says 5 here; the pixel now points to entry 2, the added black one.
    EXPECT_EQ(img->GetIndexedValue(2, 0), 2);
    ASSERT_FALSE(o.warnings.empty());
    EXPECT_NE(o.warnings.back().find("Palette index"), std::string::npos);

    // A valid file keeps its map exactly.
    std::unique_ptr<Image> ok =
        ReadPng(PngBuilder().IHDR(2, 1, 8, 3).Palette({0xFF0000, 0x00FF00}).Rows({{0, 1}}).End().bytes);
    EXPECT_EQ(ok->GetColourMapSize(), 2u);
}

TEST(PngRead, WarningsAreReplacedByThoseOfTheRead)
{
    Image::ReadOptions o;
    // The old entry shows that a read clears the list instead of appending to it, even when it has
    // nothing to warn about.
    o.warnings = {"stale"};
    ReadPng(qel_test::Fixture("png_pillow_rgb8.png"), o);
    EXPECT_TRUE(o.warnings.empty());

    // An ancillary chunk with a bad CRC is dropped with a library warning.
    PngBuilder b;
    b.IHDR(1, 1, 8, 0).Chunk("tEXt", {'k', 0, 'v'});
    // At this moment the last byte of the file is the last byte of the tEXt chunk's CRC. The flip
    // must come before Rows and End append more bytes.
    b.bytes[b.bytes.size() - 1] ^= 0xFF;
    b.Rows({{9}}).End();
    o.warnings = {"stale"};
    std::unique_ptr<Image> img = ReadPng(b.bytes, o);
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_NE(o.warnings[0].find("CRC"), std::string::npos) << o.warnings[0];
}

// ---------------------------------------------------------------------------
// Damaged files

TEST(PngRead, DamagedFilesRaiseTheirErrors)
{
    // A file of 4 x 4 RGB pixels, 12 bytes per row. The cut and flipped copies below rely on its
    // layout: signature up to byte 8, IHDR up to byte 33, then the IDAT.
    const Bytes good = PngBuilder().IHDR(4, 4, 8, 2).Rows(std::vector<Bytes>(4, Bytes(12, 0x55))).End().bytes;
    Bytes badSignature = good;
    badSignature[1] = 'Q';
    Bytes badHeaderCrc = good;
    // Offset 29 is the first CRC byte of IHDR: 8 for the signature, 4 for the length, 4 for the
    // type and 13 for the data.
    badHeaderCrc[8 + 4 + 4 + 13] ^= 1;
    // Twenty bytes reach just past the width field, so the input ends inside IHDR.
    const Bytes truncatedHeader(good.begin(), good.begin() + 20);
    // Cut inside the image data.
    const std::vector<ChunkInfo> chunks = Chunks(good);
    // Keeps the signature, the 25 bytes of IHDR, the 8 bytes of the IDAT's length and type, and 3
    // bytes of compressed data.
    const Bytes truncatedData(good.begin(), good.begin() + 8 + 25 + 8 + 3);
    const Bytes zeroWidth = PngBuilder().IHDR(0, 4, 8, 2).Rows({}).End().bytes;
    const Bytes badType = PngBuilder().IHDR(1, 1, 8, 5).Rows({{0}}).End().bytes;
    const Bytes noPalette = PngBuilder().IHDR(1, 1, 8, 3).Rows({{0}}).End().bytes;
    const Bytes noData = PngBuilder().IHDR(4, 4, 8, 2).End().bytes;
    const Bytes shortData = PngBuilder().IHDR(4, 4, 8, 2).Rows({Bytes(12, 1)}).End().bytes;
    // Each side is within libpng's default limit of a million, so the refusal has to come from the
    // reader's check of the pixel count, 10^12 here.
    const Bytes huge = PngBuilder().IHDR(1000000, 1000000, 8, 0).Rows({}).End().bytes;

    struct Case
    {
        const char* name;
        // A reference, to avoid copies. The temporary of the empty case lives as long as the array
        // because brace initialisation of an aggregate extends its life; a constructor in Case
        // would end that.
        const Bytes& data;
        const char* text; // null: libpng's own text
        const char* function;
    };
    const Case cases[] = {
        {"empty", Bytes(), "Cannot read PNG data", "png_qel_read_data"},
        {"signature", badSignature, nullptr, "png_qel_err"},
        {"header CRC", badHeaderCrc, nullptr, "png_qel_err"},
        {"truncated header", truncatedHeader, "Cannot read PNG data", "png_qel_read_data"},
        {"truncated data", truncatedData, "Cannot read PNG data", "png_qel_read_data"},
        {"zero width", zeroWidth, nullptr, "png_qel_err"},
        {"colour type 5", badType, nullptr, "png_qel_err"},
        {"palette file without PLTE", noPalette, nullptr, "png_qel_err"},
        {"no IDAT", noData, nullptr, "png_qel_err"},
        {"too few rows", shortData, nullptr, "png_qel_err"},
        {"too many pixels", huge, "PNG image too large", "Read"},
    };
    // Confirms the layout of IHDR, IDAT and IEND on which the cut positions above are based.
    ASSERT_EQ(chunks.size(), 3u);
    for (const Case& c : cases)
    {
        const Exception e = ReadFailure(c.data);
        EXPECT_EQ(e.error_code(), CannotAccessFileData) << c.name;
        if (c.text != nullptr)
            EXPECT_STREQ(e.what(), c.text) << c.name;
        else
            EXPECT_GT(std::strlen(e.what()), 0u) << c.name;
        // The function name tells where the error arose: png_qel_read_data when the input ran out,
        // png_qel_err for an error of libpng, Read for the reader's own limit.
        EXPECT_STREQ(e.function_name(), c.function) << c.name << ": " << e.what();
    }
}

TEST(PngRead, HugeHeaderWithLittleDataAllocatesOnlyWhatArrives)
{
    // 30000 x 30000 RGBA of 16 bits would need 7.2 GB; the file holds two
    // rows. The read fails quickly instead of allocating the claimed size.
    for (bool interlaced : {false, true})
    {
        PngBuilder b;
        // The header is made by hand because IHDR cannot set the interlace byte.
        Bytes ihdr;
        Put32(ihdr, 30000);
        Put32(ihdr, 30000);
        ihdr.insert(ihdr.end(), {16, 6, 0, 0, std::uint8_t(interlaced ? 1 : 0)});
        // Two rows of 240000 bytes follow. In the interlaced file the same data is taken as rows
        // of the first pass, 3750 pixels or 30001 bytes with the filter byte, so 15 whole rows
        // arrive.
        b.Chunk("IHDR", ihdr).Rows(std::vector<Bytes>(2, Bytes(30000 * 8, 0))).End();
        const Exception e = ReadFailure(b.bytes);
        EXPECT_EQ(e.error_code(), CannotAccessFileData) << interlaced;
    }
}

// ---------------------------------------------------------------------------
// Writing

TEST(PngWrite, RoundTripWithChunksInOrder)
{
    std::unique_ptr<Image> img(Image::Create(6, 3, Image::RGBFTFloat, false));
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 6; ++x)
            img->SetRGBFTValue(x, y, x / 5.0f, y / 2.0f, 0.25f, 0.0f, 0.0f);
    Image::WriteOptions w = LinearToSRGB();
    // A negative offset shows that the value is written as a signed number.
    w.offsetX = -12;
    w.offsetY = 34;
    const Bytes file = WritePng(img.get(), w);

    const std::vector<ChunkInfo> chunks = Chunks(file);
    const IHDRInfo h = Header(chunks);
    EXPECT_EQ(h.width, 6u);
    EXPECT_EQ(h.height, 3u);
    EXPECT_EQ(h.depth, 8);
    EXPECT_EQ(h.colourType, 2);

    ASSERT_NE(Find(chunks, "sRGB"), nullptr);
    ASSERT_NE(Find(chunks, "gAMA"), nullptr);
    // 45455 is the gAMA value that goes with sRGB, for readers that do not know the sRGB chunk.
    EXPECT_EQ(Get32(Find(chunks, "gAMA")->data.data()), 45455u);
    ASSERT_NE(Find(chunks, "sBIT"), nullptr);
    EXPECT_EQ(Find(chunks, "sBIT")->data, (Bytes{8, 8, 8}));
    ASSERT_NE(Find(chunks, "oFFs"), nullptr);
    const Bytes& offs = Find(chunks, "oFFs")->data;
    ASSERT_EQ(offs.size(), 9u);
    // oFFs holds two signed 32-bit numbers and a unit byte, where 0 means pixels. -12 is stored as
    // FF FF FF F4, so the unsigned result of Get32 is cast back.
    EXPECT_EQ(std::int32_t(Get32(&offs[0])), -12);
    EXPECT_EQ(std::int32_t(Get32(&offs[4])), 34);
    EXPECT_EQ(offs[8], 0);

    // Software, then Comment; the comment's date agrees with tIME.
    std::vector<std::string> texts;
    for (const ChunkInfo& c : chunks)
        if (c.type == "tEXt")
            texts.emplace_back(c.data.begin(), c.data.end());
    ASSERT_EQ(texts.size(), 2u);
    // A tEXt chunk is a keyword, a null byte and the text. The null is added as a single character
    // since a string literal would end at it. The whole text is compared, so this line has to
    // change along with the name or version written.
    EXPECT_EQ(texts[0], std::string("Software") + '\0' + "Vantor 1.37.0.0-beta.4");
    const std::string commentKey = std::string("Comment") + '\0' + "Render Date: ";
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(texts[1].rfind(commentKey, 0), 0u) << texts[1];
    EXPECT_EQ(texts[1].back(), '\n');
    EXPECT_NE(texts[1].find("\nPlatform: Unknown Platform\nCompiler: "), std::string::npos);
    ASSERT_NE(Find(chunks, "tIME"), nullptr);
    const Bytes& t = Find(chunks, "tIME")->data;
    ASSERT_EQ(t.size(), 7u);
    char date[32];
    // tIME holds the year in two bytes, then month, day, hour, minute and second in one byte each.
    std::snprintf(date, sizeof(date), "%04d-%02d-%02d %02d:%02d:%02dZ", (t[0] << 8) | t[1], t[2], t[3], t[4],
                  t[5], t[6]);
    // The formatted date has 20 characters: ten for the day, a space, eight for the time and the
    // Z.
    EXPECT_EQ(texts[1].substr(commentKey.size(), 20), date);

    Image::ReadOptions r;
    r.gammaCorrect = true;
    r.workingGamma = NeutralGammaCurve::Get();
    std::unique_ptr<Image> back = ReadPng(file, r);
    EXPECT_EQ(back->GetImageDataType(), Image::RGBEncoded8);
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 6; ++x)
        {
            float red, green, blue;
            back->GetRGBValue(x, y, red, green, blue);
            // An 8-bit sRGB step is widest near white, about 0.009 in linear terms, so rounding
            // costs at most half of that.
            EXPECT_NEAR(red, x / 5.0f, 0.01f);
            EXPECT_NEAR(green, y / 2.0f, 0.01f);
            EXPECT_NEAR(blue, 0.25f, 0.01f);
        }
}

TEST(PngWrite, PngcheckAcceptsWrittenFiles)
{
    if (std::system("command -v pngcheck >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pngcheck is not installed";
    std::unique_ptr<Image> img(Image::Create(5, 4, Image::RGBALinear8, false));
    img->FillRGBAValue(0.2f, 0.4f, 0.6f, 0.5f);
    Image::WriteOptions w = LinearToSRGB();
    w.alphaChannel = true;
    for (unsigned bits : {5u, 8u, 12u, 16u})
    {
        // 5 and 8 bits end up in 8-bit files, 12 and 16 bits in 16-bit ones, so both sample sizes
        // are checked.
        w.bitsPerChannel = std::uint8_t(bits);
        TempFile file;
        {
            OStream out(0);
            ASSERT_TRUE(out.open(UTF8toUCS2Lenient(file.path)));
            Png::Write(&out, img.get(), w);
            // Closed before the external program opens the file, so that it sees all of it.
            ASSERT_TRUE(out.close());
        }
        // The quotes keep the shell from splitting the path, and the tool's output is dropped
        // because only its exit status counts.
        const std::string command = "pngcheck -q -t '" + file.path + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << bits;
    }
}

TEST(PngWrite, BitDepthsReplicateTopBits)
{
    // A gray ramp written linear, so the encoded value is round(v * max).
    std::unique_ptr<Image> img(Image::Create(32, 1, Image::RGBFTFloat, false));
    for (unsigned x = 0; x < 32; ++x)
        img->SetRGBFTValue(x, 0, x / 31.0f, x / 31.0f, x / 31.0f, 0.0f, 0.0f);
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.encodingGamma = NeutralGammaCurve::Get();
    w.dither = GetNoOpDitherHandler();

    struct Case
    {
        unsigned requested, bits, depth;
    };
    // The significant bits are held between 5 and 16: a request for 1 is raised to 5, and one for
    // 40 is lowered to 16. Up to 8 bits go into 8-bit samples, more into 16-bit ones.
    for (const Case& c : {Case{1, 5, 8}, Case{5, 5, 8}, Case{7, 7, 8}, Case{12, 12, 16}, Case{40, 16, 16}})
    {
        w.bitsPerChannel = std::uint8_t(c.requested);
        const Bytes file = WritePng(img.get(), w);
        const std::vector<ChunkInfo> chunks = Chunks(file);
        EXPECT_EQ(Header(chunks).depth, int(c.depth)) << c.requested;
        EXPECT_EQ(Find(chunks, "sBIT")->data, (Bytes(3, std::uint8_t(c.bits)))) << c.requested;
        EXPECT_EQ(Find(chunks, "sRGB"), nullptr);
        // A linear encoding curve is declared by gAMA alone, without an sRGB chunk.
        EXPECT_EQ(Get32(Find(chunks, "gAMA")->data.data()), 100000u);
        const unsigned bytes = c.depth / 8;
        const Bytes row = Scanlines(file, 3 * bytes)[0];
        const unsigned max = (1u << c.bits) - 1;
        for (unsigned x = 0; x < 32; ++x)
        {
            // Reads the red sample of pixel x, which starts every 3 bytes in an 8-bit file and
            // every 6 bytes, high byte first, in a 16-bit one.
            const unsigned sample = bytes == 1 ? row[3 * x] : (unsigned(row[6 * x]) << 8) | row[6 * x + 1];
            const unsigned v = unsigned(std::lround(x / 31.0 * max));
            EXPECT_EQ(sample >> (c.depth - c.bits), v) << c.requested << " x " << x;
            // The free low bits repeat the value's top bits.
            const unsigned low = c.depth - c.bits;
            // With 5 bits in a sample of 8, v = 19 is 10011; shifted left by 3 it gives 152, and
            // its top three bits 100 add 4, so the sample is 156.
            const unsigned full = low == 0 ? v : ((v << low) | (v >> (c.bits - low))) & ((1u << c.depth) - 1);
            EXPECT_EQ(sample, full) << c.requested << " x " << x;
        }
        // Full intensity must fill all bits. A shift without the repeated bits would turn 31 into
        // 248, and white would come out gray.
        EXPECT_EQ(bytes == 1 ? row[3 * 31] : (unsigned(row[6 * 31]) << 8) | row[6 * 31 + 1],
                  bytes == 1 ? 255u : 65535u);
    }
}

TEST(PngWrite, RowsHaveThePixelGettersSamples)
{
    // Rows are encoded ahead of the library, many more rows than are held
    // at once: every sample of an 8- and a 16-bit file, with and without
    // error diffusion and alpha, is the per-pixel getter's, in order.
    constexpr unsigned int kW = 37, kH = 150;
    std::unique_ptr<Image> img(Image::Create(kW, kH, Image::RGBFTFloat, false));
    img->SetPremultiplied(true);
    // Red reaches 40 / 37, so values above 1 are covered, and every fifth pixel along a row is
    // partly transparent.
    for (unsigned int y = 0; y < kH; ++y)
        for (unsigned int x = 0; x < kW; ++x)
            img->SetRGBFTValue(x, y, float((x * 7 + y) % 41) / 37.0f, float((x + 3 * y) % 29) / 28.0f,
                               float((x * y) % 17) / 16.0f, 0.0f, (x + y) % 5 == 0 ? 0.3f : 0.0f);

    for (unsigned int bits : {8u, 16u})
        for (int method : {0, 3})
            for (bool alpha : {false, true})
            {
                SCOPED_TRACE(std::to_string(bits) + " bits, dither " + std::to_string(method) +
                             (alpha ? ", alpha" : ""));
                Image::WriteOptions w = LinearToSRGB();
                w.bitsPerChannel = std::uint8_t(bits);
                w.alphaChannel = alpha;
                w.dither = GetDitherHandler(method, kW);
                const unsigned int channels = alpha ? 4 : 3, bytes = bits / 8;
                const std::vector<Bytes> rows = Scanlines(WritePng(img.get(), w), channels * bytes);
                ASSERT_EQ(rows.size(), std::size_t(kH));

                // A fresh handler of the same kind: error diffusion keeps errors from earlier
                // pixels, so the one the write has used would no longer start from the same state.
                const DitherHandlerPtr dh = GetDitherHandler(method, kW);
                const GammaCurvePtr srgb = SRGBGammaCurve::Get();
                const unsigned int max = (1u << bits) - 1;
                // Pixels must be asked for once each, row by row and from left to right, since the
                // handler's state depends on that order.
                for (unsigned int y = 0; y < kH; ++y)
                    for (unsigned int x = 0; x < kW; ++x)
                    {
                        unsigned int want[4] = {0, 0, 0, 0};
                        if (alpha)
                            GetEncodedRGBAValue(img.get(), x, y, srgb, max, want[0], want[1], want[2],
                                                want[3], *dh, 0.0f, false);
                        else
                            GetEncodedRGBValue(img.get(), x, y, srgb, max, want[0], want[1], want[2], *dh,
                                               0.0f);
                        for (unsigned int c = 0; c < channels; ++c)
                        {
                            // Byte offset of the sample: for x = 2, channel 1 of a 16-bit RGBA row
                            // it is (2 * 4 + 1) * 2 = 18.
                            const std::size_t at = (std::size_t(x) * channels + c) * bytes;
                            const unsigned int got =
                                bytes == 1 ? rows[y][at] : (unsigned(rows[y][at]) << 8) | rows[y][at + 1];
                            ASSERT_EQ(got, want[c]) << "pixel (" << x << ", " << y << ") channel " << c;
                        }
                    }
            }
}

TEST(PngWrite, AFailingPixelReadEndsTheWriteWithItsException)
{
    // An image whose pixels of one row cannot be read, as a file-backed
    // image whose file fails: the write raises that failure, whether the
    // row is the first or one far below the rows encoded ahead.
    class FailingRowImage : public BasicRGBFTImage<image_detail::MemoryRGBFTStore>
    {
    public:
        FailingRowImage(unsigned int w, unsigned int h, unsigned int row)
            : BasicRGBFTImage(w, h, 0), failingRow(row)
        {
            SetPremultiplied(true);
        }
        bool IsOpaque() const override { return true; }
        // Hands other rows to the base class and throws for the chosen one. The test depends on
        // the write fetching its pixels through this getter.
        void GetRGBValue(unsigned int x, unsigned int y, float& r, float& g, float& b) const override
        {
            if (y == failingRow)
                throw Exception("GetRGBValue", __FILE__, __LINE__, CannotAccessFileData, "Row unreadable");
            BasicRGBFTImage::GetRGBValue(x, y, r, g, b);
        }

    private:
        unsigned int failingRow;
    };

    // The first row, one in the middle and the last of the 150.
    for (unsigned int row : {0u, 100u, 149u})
    {
        SCOPED_TRACE(row);
        const FailingRowImage img(16, 150, row);
        TempFile file;
        OStream out(0);
        ASSERT_TRUE(out.open(UTF8toUCS2Lenient(file.path)));
        try
        {
            Png::Write(&out, &img, LinearToSRGB());
            ADD_FAILURE() << "write succeeded";
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), CannotAccessFileData);
            // This is the getter's own text, so the exception has to reach the caller unchanged
            // and not as an error of the PNG library.
            EXPECT_STREQ(e.what(), "Row unreadable");
        }
    }
}

TEST(PngWrite, ColourTypesFollowAlphaAndGrayscale)
{
    std::unique_ptr<Image> rgba(Image::Create(2, 2, Image::RGBALinear8, false));
    rgba->FillRGBAValue(1.0f, 0.0f, 0.0f, 0.5f);
    std::unique_ptr<Image> gray16(Image::Create(2, 2, Image::GrayLinear16, false));

    struct Case
    {
        const char* name;
        const Image* image;
        bool alpha, grayscale;
        unsigned bitsPerChannel;
        int colourType, depth;
    };
    // In the colour type 2 stands for colour and 4 for alpha, so 0 is plain gray and 6 is RGBA. An
    // alpha channel appears only when it is asked for and the image has one, and a bitsPerChannel
    // of 0 takes the depth from the image.
    const Case cases[] = {
        {"transparency without alphaChannel", rgba.get(), false, false, 8, 2, 8},
        {"transparency with alphaChannel", rgba.get(), true, false, 8, 6, 8},
        {"grayscale forces 16 bits", rgba.get(), false, true, 8, 0, 16},
        {"grayscale with alpha", rgba.get(), true, true, 8, 4, 16},
        {"gray image, bits from the image", gray16.get(), true, false, 0, 0, 16},
        {"colour image, bits from the image", rgba.get(), false, false, 0, 2, 8},
    };
    for (const Case& c : cases)
    {
        Image::WriteOptions w = LinearToSRGB();
        w.alphaChannel = c.alpha;
        w.grayscale = c.grayscale;
        w.bitsPerChannel = std::uint8_t(c.bitsPerChannel);
        const Bytes file = WritePng(c.image, w);
        const IHDRInfo h = Header(Chunks(file));
        EXPECT_EQ(h.colourType, c.colourType) << c.name;
        EXPECT_EQ(h.depth, c.depth) << c.name;
        std::unique_ptr<Image> back = ReadPng(file);
        EXPECT_EQ(back->HasAlphaChannel(), c.colourType == 4 || c.colourType == 6) << c.name;
    }
}

TEST(PngWrite, FailuresRaiseAndFreeTheLibrary)
{
    std::unique_ptr<Image> img(Image::Create(64, 64, Image::RGBFTFloat, false));
    const Image::WriteOptions w = LinearToSRGB();

    // A stream that is not open fails at the first byte.
    {
        OStream closed(0);
        try
        {
            Png::Write(&closed, img.get(), w);
            ADD_FAILURE() << "write succeeded";
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), CannotAccessFileData);
            EXPECT_STREQ(e.what(), "Cannot write PNG data");
            // The function name shows that the failure was raised while handing bytes to the
            // stream.
            EXPECT_STREQ(e.function_name(), "png_qel_write_data");
        }
    }

    // A full device fails once its buffer is pushed out.
    if (access("/dev/full", W_OK) == 0)
    {
        std::unique_ptr<Image> big(Image::Create(512, 512, Image::RGBFTFloat, false));
        // The scattered red values compress poorly, so the output is far larger than a usual
        // stream buffer and the device's refusal shows up during Write.
        for (unsigned y = 0; y < 512; ++y)
            for (unsigned x = 0; x < 512; ++x)
                big->SetRGBFTValue(x, y, float((x * 7919 + y * 104729) % 251) / 251.0f, x / 511.0f,
                                   y / 511.0f, 0, 0);
        OStream full(0);
        ASSERT_TRUE(full.open(UTF8toUCS2Lenient("/dev/full")));
        try
        {
            Png::Write(&full, big.get(), w);
            ADD_FAILURE() << "write succeeded";
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), CannotAccessFileData);
            EXPECT_STREQ(e.what(), "Cannot write PNG data");
        }
    }

    // libpng refuses an empty image while setting up.
    std::unique_ptr<Image> empty(Image::Create(0, 3, Image::RGBFTFloat, false));
    TempFile file;
    OStream out(0);
    ASSERT_TRUE(out.open(UTF8toUCS2Lenient(file.path)));
    try
    {
        Png::Write(&out, empty.get(), w);
        ADD_FAILURE() << "write succeeded";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.error_code(), CannotAccessFileData);
        // Here the error comes from libpng itself, not from the stream, which is open and
        // writable.
        EXPECT_STREQ(e.function_name(), "png_qel_err");
    }
}

// ---------------------------------------------------------------------------
// Writing ahead

// A render output image whose rows differ, so that libpng's filter choice
// varies from row to row, with partial transparency and values beyond 1.
std::unique_ptr<Image> NoisyOutputImage(unsigned int w, unsigned int h)
{
    std::unique_ptr<Image> img(Image::Create(w, h, Image::RGBFTFloat, false));
    // The fixed start value gives the same pixels on each call with the same size.
    std::uint32_t state = 12345;
    const auto next = [&]
    {
        // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32 by
        // definition.
        state = state * 1664525u + 1013904223u;
        // Keeps the upper 24 bits, as many as a float holds exactly, so the result is at least 0
        // and stays below 1.
        return float(state >> 8) / float(1u << 24);
    };
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            // Bands of nine rows take turns: rows 0 to 8 are a smooth ramp, rows 9 to 17 are
            // noise, and so on.
            const bool smooth = (y / 9) % 2 == 0;
            // Red is drawn in a statement of its own, ahead of green, so the order of the two
            // draws does not depend on how the compiler evaluates arguments.
            const float r = smooth ? x / float(w) : next() * 1.2f;
            img->SetRGBFTValue(x, y, r, smooth ? y / float(h) : next(), 0.5f, 0.0f,
                               (x + y) % 3 ? 0.0f : 0.4f);
        }
    img->SetPremultiplied(true);
    return img;
}

Bytes WriteAhead(const Image* image, const Image::WriteOptions& options, const std::vector<unsigned>& batches,
                 const Metadata& meta)
{
    // Encodes rows up to each given end and lets Finish encode the rest and write the file, so an
    // empty list leaves all the work to Finish.
    Png::RowWriter writer(image, options);
    unsigned written = 0;
    for (unsigned end : batches)
    {
        writer.WriteRows(end);
        // An end is a row limit, not a count. Going back changes nothing and going beyond the
        // height stops there: 0, 20, 20, 10, 149, 400 on 150 rows gives 0, 20, 20, 20, 149, 150.
        written = std::max(written, std::min(end, image->GetHeight()));
        EXPECT_EQ(writer.RowsWritten(), written);
    }
    qel_test::MemOStream out;
    writer.Finish(&out, meta);
    return out.Bytes();
}

TEST(PngWriteAhead, BytesEqualAWriteInOneGoForEveryFormatAndBatching)
{
    const std::unique_ptr<Image> img = NoisyOutputImage(41, 150);
    struct Case
    {
        const char* name;
        unsigned bits;
        bool alpha;
        bool grayscale;
        int dither;
    };
    const Case cases[] = {
        {"8-bit", 8, false, false, 0},           {"alpha", 8, true, false, 0},
        {"16-bit", 16, false, false, 0},         {"16-bit alpha", 16, true, false, 0},
        {"5-bit", 5, false, false, 0},           {"gray", 8, false, true, 0},
        {"Floyd-Steinberg", 8, false, false, 3}, {"2-D diffusion", 8, true, false, 2},
        {"Bayer", 6, false, false, 6},
    };
    // All at the end; a row at a time; bands of blocks; batches long enough
    // for the helper thread; rows asked for again or beyond the height.
    const std::vector<std::vector<unsigned>> batchings = {
        {}, {1, 2, 3, 4, 5, 6, 7, 8}, {32, 64, 96, 128}, {100, 150}, {0, 20, 20, 10, 149, 400}};
    // A fixed time for all writes; stamps taken from the clock could differ and break the byte
    // comparison.
    const Metadata meta(1798000000);
    for (const Case& c : cases)
    {
        Image::WriteOptions w = LinearToSRGB();
        // The working space is not linear here, so each sample passes from one curve to the other.
        w.workingGamma = PowerLawGammaCurve::GetByDecodingGamma(2.2f);
        w.bitsPerChannel = std::uint8_t(c.bits);
        w.alphaChannel = c.alpha;
        w.grayscale = c.grayscale;
        w.glareDesaturation = 0.5f;
        w.offsetX = 3;
        // Each write gets a dither strategy of its own: error diffusion
        // carries state from row to row.
        w.dither = GetDitherHandler(c.dither, img->GetWidth());
        qel_test::MemOStream whole;
        Png::Write(&whole, img.get(), w, meta);
        for (const std::vector<unsigned>& batches : batchings)
        {
            w.dither = GetDitherHandler(c.dither, img->GetWidth());
            // Compares whole files, so neither the filters chosen, nor the compressed stream, nor
            // its division into chunks may depend on the batches.
            EXPECT_EQ(WriteAhead(img.get(), w, batches, meta), whole.Bytes())
                << c.name << " after " << batches.size() << " batches";
        }
    }
}

TEST(PngWriteAhead, TheStampIsTheFinishersAndAFailingStreamRaises)
{
    const std::unique_ptr<Image> img = NoisyOutputImage(300, 80);
    const Image::WriteOptions w = LinearToSRGB();
    Png::RowWriter writer(img.get(), w);
    writer.WriteRows(80);
    // Ends the encoding without writing anything; the file is made by WriteFile, which this test
    // calls twice on the same writer.
    writer.Complete();

    // The header chunks are made when the file is written.
    const Metadata later(1798003661);
    qel_test::MemOStream out;
    writer.WriteFile(&out, later);
    const std::vector<ChunkInfo> chunks = Chunks(out.Bytes());
    ASSERT_NE(Find(chunks, "tIME"), nullptr);
    // The year in two bytes, then month, day, hour, minute and second in UTC. 1798003661 seconds
    // are 41 more than a whole number of minutes, which gives the last byte.
    EXPECT_EQ(Find(chunks, "tIME")->data, (Bytes{0x07, 0xEA, 12, 23, 5, 27, 41}));
    qel_test::MemOStream whole;
    Png::Write(&whole, img.get(), w, later);
    EXPECT_EQ(out.Bytes(), whole.Bytes());

    // A stream that takes only part of the file: the write's own error.
    qel_test::MemOStream full(whole.Bytes().size() / 2);
    try
    {
        writer.WriteFile(&full, later);
        ADD_FAILURE() << "write succeeded";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.error_code(), CannotAccessFileData);
        EXPECT_STREQ(e.what(), "Cannot write PNG data");
    }

    // A completed writer takes no more rows.
    EXPECT_THROW(writer.WriteRows(80), Exception);
}

TEST(PngDispatch, ImageReadAndWriteReachThePngFormat)
{
    std::unique_ptr<Image> img(Image::Create(3, 2, Image::RGBLinear8, false));
    img->FillRGBValue(1.0f, 0.0f, 1.0f);
    TempFile file;
    {
        OStream out(0);
        ASSERT_TRUE(out.open(UTF8toUCS2Lenient(file.path)));
        // Goes through the general entry points of Image with a format constant, not through Png
        // directly.
        Image::Write(Image::PNG, &out, img.get(), LinearToSRGB());
        ASSERT_TRUE(out.close());
    }
    const Bytes bytes = file.Contents();
    // The stream works on the memory of bytes, which is declared before it and so outlives it.
    IMemStream in(bytes.data(), bytes.size(), 0);
    std::unique_ptr<Image> back(Image::Read(Image::PNG, &in, Image::ReadOptions()));
    ASSERT_EQ(back->GetWidth(), 3u);
    float r, g, b;
    back->GetRGBValue(2, 1, r, g, b);
    // Exact values can be expected although the file is sRGB and the read does no gamma
    // correction, because 0 and 1 are the same in both encodings.
    EXPECT_FLOAT_EQ(r, 1.0f);
    EXPECT_FLOAT_EQ(g, 0.0f);
    EXPECT_FLOAT_EQ(b, 1.0f);
}
