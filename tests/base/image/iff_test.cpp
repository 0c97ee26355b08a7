// The IFF ILBM reader: files of netpbm's ppmtoilbm against ilbmtoppm's
// decoding, pictures made here for what no tool writes, and damaged files.
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/iff.h"
#include "base/image/image.h"
#include "testsupport/imageformattest.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

Image* ReadIff(IStream* file, const Image::ReadOptions& options)
{
    return Image::Read(Image::IFF, file, options);
}

using Expected = ExpectedPixels<int>;

Expected ExpectedFor(const std::string& name)
{
    return ExpectedPixelsFor<int>("gif_iff_expected.txt", name);
}

void Put32BE(Bytes& b, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(std::uint8_t(v >> shift));
}

// A chunk with its pad byte.
Bytes Chunk(const char* id, const Bytes& data)
{
    Bytes b = Text(id);
    Put32BE(b, std::uint32_t(data.size()));
    b = Concat(b, data);
    if (data.size() % 2 != 0)
        b.push_back(0xAA);
    return b;
}

Bytes BitmapHeader(unsigned int w, unsigned int h, unsigned int planes, bool compressed)
{
    // Width, height, x, y, planes, masking, compression, pad, transparent
    // colour, aspect, page size.
    return Bytes{std::uint8_t(w >> 8),
                 std::uint8_t(w),
                 std::uint8_t(h >> 8),
                 std::uint8_t(h),
                 0,
                 0,
                 0,
                 0,
                 std::uint8_t(planes),
                 0,
                 std::uint8_t(compressed ? 1 : 0),
                 0,
                 0,
                 0,
                 10,
                 11,
                 0,
                 0,
                 0,
                 0};
}

// Colour map entries of grey levels 0, 8, 16, ...
Bytes GreyMap(unsigned int entries)
{
    Bytes b;
    for (unsigned int i = 0; i < entries; ++i)
        b.insert(b.end(), 3, std::uint8_t(i * 8));
    return b;
}

// Uncompressed plane rows for pixel values d: one row per plane, per image
// row, each ((w + 15) / 16) * 2 bytes.
Bytes Planes(const std::vector<std::vector<std::uint32_t>>& d, unsigned int planes)
{
    Bytes b;
    for (const std::vector<std::uint32_t>& row : d)
    {
        const std::size_t rowBytes = (row.size() + 15) / 16 * 2;
        for (unsigned int p = 0; p < planes; ++p)
        {
            Bytes plane(rowBytes, 0);
            for (std::size_t x = 0; x < row.size(); ++x)
                if ((row[x] >> p) & 1)
                    plane[x / 8] |= std::uint8_t(0x80 >> (x % 8));
            b = Concat(b, plane);
        }
    }
    return b;
}

Bytes Ilbm(const Bytes& chunks)
{
    Bytes b = Text("FORM");
    Put32BE(b, std::uint32_t(chunks.size() + 4));
    return Concat(Concat(b, Text("ILBM")), chunks);
}

std::vector<int> Indices(const Image& img)
{
    std::vector<int> out;
    for (unsigned int y = 0; y < img.GetHeight(); ++y)
        for (unsigned int x = 0; x < img.GetWidth(); ++x)
            out.push_back(img.GetIndexedValue(x, y));
    return out;
}

std::array<int, 4> Rgb(int r, int g, int b)
{
    return {r, g, b, 255};
}

} // namespace

TEST(IffRead, NetpbmFilesMatchIlbmtoppm)
{
    // 31 colours in 5 planes (a CMAP of odd length, with its pad byte),
    // plain and ByteRun1; HAM6; 24 planes, ByteRun1.
    struct Case
    {
        const char* file;
        Image::ImageDataType type;
    };
    for (const Case& c :
         {Case{"iff_netpbm_pal_plain.iff", Image::PalettePixels},
          Case{"iff_netpbm_pal_byterun1.iff", Image::PalettePixels},
          Case{"iff_netpbm_ham6.iff", Image::RGBLinear8}, Case{"iff_netpbm_24.iff", Image::RGBLinear8}})
    {
        SCOPED_TRACE(c.file);
        const Expected e = ExpectedFor(c.file);
        const std::unique_ptr<Image> img = ReadBytes(&ReadIff, Fixture(c.file));
        EXPECT_EQ(img->GetImageDataType(), c.type);
        ASSERT_EQ(img->GetWidth(), e.width);
        ASSERT_EQ(img->GetHeight(), e.height);
        ASSERT_EQ(e.samples.size(), std::size_t(e.width) * e.height * 4);
        for (unsigned int y = 0; y < e.height; ++y)
            for (unsigned int x = 0; x < e.width; ++x)
            {
                const int* s = &e.samples[(std::size_t(y) * e.width + x) * 4];
                std::array<int, 4> want = {s[0], s[1], s[2], s[3]};
                // ilbmtoppm keeps the low four bits of a component that a
                // HAM code changes; here the new four bits are scaled to 8
                // bits. The file's palette entries are all multiples of 17.
                if (c.file == std::string("iff_netpbm_ham6.iff"))
                    for (int k = 0; k < 3; ++k)
                        want[k] = (want[k] >> 4) * 17;
                ASSERT_EQ(RGBA8(img.get(), x, y), want) << x << "," << y;
            }
    }
}

TEST(IffRead, PicturesMadeByHand)
{
    // 5 planes and 32 entries map indices 0 to 31; an unknown chunk of odd
    // length and its pad byte, and a CAMG without HAM, are passed over.
    {
        std::vector<std::uint32_t> row;
        for (std::uint32_t i = 0; i < 32; ++i)
            row.push_back(31 - i);
        const Bytes file =
            Ilbm(Concat(Concat(Chunk("BMHD", BitmapHeader(32, 2, 5, false)), Chunk("ANNO", Text("odd"))),
                        Concat(Concat(Chunk("CAMG", {0, 0, 0x10, 0}), Chunk("CMAP", GreyMap(32))),
                               Chunk("BODY", Planes({row, row}, 5)))));
        const std::unique_ptr<Image> img = ReadBytes(&ReadIff, file);
        ASSERT_EQ(img->GetImageDataType(), Image::PalettePixels);
        ASSERT_EQ(img->GetColourMapSize(), 32u);
        std::vector<int> want;
        for (int k = 0; k < 2; ++k)
            for (int i = 31; i >= 0; --i)
                want.push_back(i);
        EXPECT_EQ(Indices(*img), want);
        EXPECT_EQ(RGBA8(img.get(), 0, 0), Rgb(248, 248, 248));

        // A requested layout takes the colours.
        Image::ReadOptions o;
        o.dataType = Image::RGBLinear8;
        const std::unique_ptr<Image> rgb = ReadBytes(&ReadIff, file, o);
        EXPECT_EQ(rgb->GetImageDataType(), Image::RGBLinear8);
        EXPECT_EQ(RGBA8(rgb.get(), 1, 1), Rgb(240, 240, 240));
    }

    // HAM6: hold codes start from the first CMAP entry and carry on across
    // rows; code 0 takes a palette colour.
    {
        const Bytes cmap = {10, 20, 30, 0, 0, 0, 200, 100, 50};
        const std::vector<std::vector<std::uint32_t>> d = {
            {0x20 | 5, 0x00 | 2, 0x10 | 15}, // red 5, entry 2, blue 15
            {0x30 | 1, 0x00 | 1, 0x20 | 0},  // green 1, entry 1, red 0
        };
        const Bytes file =
            Ilbm(Concat(Concat(Chunk("BMHD", BitmapHeader(3, 2, 6, false)), Chunk("CAMG", {0, 0, 0x08, 0})),
                        Concat(Chunk("CMAP", cmap), Chunk("BODY", Planes(d, 6)))));
        const std::unique_ptr<Image> img = ReadBytes(&ReadIff, file);
        EXPECT_EQ(img->GetImageDataType(), Image::RGBLinear8);
        EXPECT_EQ(RGBA8(img.get(), 0, 0), Rgb(85, 20, 30));
        EXPECT_EQ(RGBA8(img.get(), 1, 0), Rgb(200, 100, 50));
        EXPECT_EQ(RGBA8(img.get(), 2, 0), Rgb(200, 100, 255));
        EXPECT_EQ(RGBA8(img.get(), 0, 1), Rgb(200, 17, 255));
        EXPECT_EQ(RGBA8(img.get(), 1, 1), Rgb(0, 0, 0));
        EXPECT_EQ(RGBA8(img.get(), 2, 1), Rgb(0, 0, 0));
    }

    // ByteRun1: 128 reads nothing, 0-127 copy, 129-255 repeat.
    {
        const Bytes body = {128, 1, 0xF0, 0x0F, 255, 0xAA, 128};
        const Bytes file =
            Ilbm(Concat(Concat(Chunk("BMHD", BitmapHeader(16, 2, 1, true)), Chunk("CMAP", GreyMap(2))),
                        Chunk("BODY", body)));
        const std::unique_ptr<Image> img = ReadBytes(&ReadIff, file);
        EXPECT_EQ(Indices(*img), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                                   1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
    }
}

TEST(IffRead, DamagedFilesRaiseTheirErrors)
{
    const auto palette = [](unsigned int planes, unsigned int entries, std::uint32_t value)
    {
        return Ilbm(
            Concat(Concat(Chunk("BMHD", BitmapHeader(2, 1, planes, false)), Chunk("CMAP", GreyMap(entries))),
                   Chunk("BODY", Planes({{0, value}}, planes))));
    };
    const auto ham = [](unsigned int planes, std::uint32_t value)
    {
        return Ilbm(
            Concat(Concat(Chunk("BMHD", BitmapHeader(1, 1, planes, false)), Chunk("CAMG", {0, 0, 0x08, 0})),
                   Concat(Chunk("CMAP", GreyMap(4)), Chunk("BODY", Planes({{value}}, planes)))));
    };
    const auto packed = [](const Bytes& body)
    {
        return Ilbm(Concat(Concat(Chunk("BMHD", BitmapHeader(16, 1, 1, true)), Chunk("CMAP", GreyMap(2))),
                           Chunk("BODY", body)));
    };
    const auto sized = [](unsigned int w, unsigned int h, unsigned int planes)
    { return Ilbm(Concat(Chunk("BMHD", BitmapHeader(w, h, planes, false)), Chunk("BODY", Bytes(4, 0)))); };
    // ByteRun1 whose fourth run leaves the first row: refused as too short
    // before the image (64 MB) is made, so the run is never reached.
    const Bytes packedBig =
        Ilbm(Concat(Concat(Chunk("BMHD", BitmapHeader(4000, 16000, 8, true)), Chunk("CMAP", GreyMap(256))),
                    Chunk("BODY", {129, 0, 129, 0, 129, 0, 129, 0})));
    Bytes bodyCut = palette(4, 16, 3);
    bodyCut.pop_back();
    Bytes pbm = Ilbm(Chunk("BMHD", BitmapHeader(1, 1, 1, false)));
    pbm[8] = 'P';
    const struct
    {
        const char* what;
        Bytes file;
        const char* text;
    } cases[] = {
        {"index 32 of 32 entries", palette(6, 32, 32), "IFF color out of range in image"},
        {"no colour map", palette(1, 0, 0), "IFF color out of range in image"},
        {"HAM palette colour beyond the map", ham(6, 5), "IFF color out of range in image"},
        {"HAM code beyond the four", ham(8, 0x40), "Invalid data in IFF file"},
        {"literal run past the row", packed({2, 1, 2, 3}), "Invalid data in IFF file"},
        {"repeated run past the row", packed({254, 7}), "Invalid data in IFF file"},
        {"another FORM type", pbm, "Expected ILBM while reading IFF file"},
        {"body before the bitmap header", Ilbm(Chunk("BODY", {0, 0})), "Invalid IFF file"},
        {"zero width", sized(0, 1, 1), "Invalid IFF file"},
        {"zero height", sized(1, 0, 1), "Invalid IFF file"},
        {"no planes", sized(1, 1, 0), "Invalid IFF file"},
        {"25 planes", sized(1, 1, 25), "Invalid IFF file"},
        {"65535 x 65535 pixels", sized(65535, 65535, 1), "Invalid IFF file"},
        // Within the pixel limit, but the body cannot hold the rows: refused
        // before the image is made.
        {"16000 x 16000 pixels in 4 bytes", sized(16000, 16000, 8), "Unexpected EOF while reading IFF file"},
        {"4000 x 16000 pixels in 8 bytes of ByteRun1", packedBig, "Unexpected EOF while reading IFF file"},
        {"no chunks", Bytes(), "Unexpected EOF while reading IFF file"},
        {"chunk header cut", Bytes{'F', 'O', 'R', 'M', 0, 0}, "Unexpected EOF while reading IFF file"},
        {"bitmap header cut", Concat(Text("BMHD"), {0, 0, 0, 20, 0, 1}),
         "Unexpected EOF while reading IFF file"},
        {"body cut", bodyCut, "Unexpected EOF while reading IFF file"},
        {"unknown chunk longer than the file", Concat(Text("ANNO"), {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}),
         "Unexpected EOF while reading IFF file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ReadFailure f = ReadError(&ReadIff, c.file);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.code, CannotAccessFileData);
    }

    // A file cut anywhere fails cleanly, or, once its last row is in, reads
    // in full.
    const Bytes ham6 = Fixture("iff_netpbm_ham6.iff");
    const std::unique_ptr<Image> whole = ReadBytes(&ReadIff, ham6);
    for (std::size_t n = 0; n < ham6.size(); ++n)
    {
        IMemStream in(ham6.data(), n, 0);
        try
        {
            const std::unique_ptr<Image> img(ReadIff(&in, Image::ReadOptions()));
            ASSERT_EQ(RGBA8(img.get(), 20, 4), RGBA8(whole.get(), 20, 4)) << n;
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), CannotAccessFileData) << n;
        }
    }

    // The caller's pixel limit.
    const Bytes pal = Fixture("iff_netpbm_pal_plain.iff"); // 21 x 5
    IMemStream in(pal.data(), pal.size(), 0);
    EXPECT_EQ(std::unique_ptr<Image>(Iff::Read(&in, Image::ReadOptions(), 105))->GetWidth(), 21u);
    IMemStream again(pal.data(), pal.size(), 0);
    EXPECT_THROW(std::unique_ptr<Image>(Iff::Read(&again, Image::ReadOptions(), 104)), Exception);
}
