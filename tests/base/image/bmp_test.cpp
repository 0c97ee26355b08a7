/*
 * Checks BMP reading and writing byte by byte, on stored fixture pictures and on small files
 * assembled in memory. Read tests fill in a BmpFile, turn it into bytes with File() and pass those
 * to the shared helpers, which give back either an image or the error that was raised. Pixels are
 * compared as four 8-bit values, so palette, RGB and RGBA images share one form of expectation.
 * Write tests go the other way: they look at the bytes produced, read them back, or cut the output
 * off at a chosen size.
 */
#include "base/image/bmp.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/image/gamma.h"
#include "testsupport/imageformattest.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

// The cast fixes the function type the helpers take, which also selects the matching function
// should Bmp::Read be overloaded.
const ImageReader kRead = static_cast<ImageReader>(&Bmp::Read);

typedef std::array<std::uint8_t, 3> RGB;

const RGB kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255}, kWhite = {255, 255, 255},
          kBlack = {0, 0, 0};

// Marks coloursUsed as not set. Zero could not serve for this, since a test may want to store a
// real zero in the header.
constexpr std::uint32_t kPaletteSize = 0xFFFFFFFF;

// A bitmap file with the given info header and data.
struct BmpFile
{
    // The defaults describe a single uncompressed 8-bit pixel, so a test sets only the fields it
    // is about. Palette and data start empty and have to be supplied to suit the depth.
    unsigned int bits = 8;
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::uint32_t compression = 0;
    // The palette's size unless set.
    std::uint32_t coloursUsed = kPaletteSize;
    // Chooses the header layout as well as the stored size: 12 gives the short form with 16-bit
    // dimensions, any other value the 40-byte fields. Sizes above 40 add filler, while 20 still
    // writes all 40 bytes under a false size.
    std::uint32_t infoSize = 40;
    unsigned int planes = 1;
    std::vector<RGB> palette;
    // Appended exactly as given. The test itself must supply the row order, the blue-green-red
    // byte order and the padding of each row to a multiple of four bytes.
    Bytes data;

    Bytes File() const
    {
        Bytes b = {'B', 'M'};
        Put32LE(b, 0); // file size: not read
        Put32LE(b, 0);
        Put32LE(b, 0); // data offset: not read
        Put32LE(b, infoSize);
        // The short header has no room for compression or a colour count, so those two fields are
        // ignored here. The palette must then hold as many entries as the depth implies, two for 1
        // bit.
        if (infoSize == 12)
        {
            Put16LE(b, unsigned(width));
            Put16LE(b, unsigned(height));
            Put16LE(b, planes);
            Put16LE(b, bits);
        }
        else
        {
            Put32LE(b, std::uint32_t(width));
            Put32LE(b, std::uint32_t(height));
            Put16LE(b, planes);
            Put16LE(b, bits);
            Put32LE(b, compression);
            Put32LE(b, std::uint32_t(data.size()));
            Put32LE(b, 2835);
            Put32LE(b, 2835);
            // The count can be made to disagree with the entries that follow, which is how the
            // damaged palettes are built.
            Put32LE(b, coloursUsed == kPaletteSize ? std::uint32_t(palette.size()) : coloursUsed);
            Put32LE(b, 0);
            // The filler is non-zero so that a reader which fails to skip it sees wrong colours
            // instead of harmless zeros. A 108-byte header gets 68 such bytes.
            for (std::uint32_t i = 40; i < infoSize; ++i)
                b.push_back(0xEE);
        }
        for (const RGB& c : palette)
        {
            // Palette entries are stored blue first, with a fourth unused byte in all but the
            // 12-byte header form.
            b.insert(b.end(), {c[2], c[1], c[0]});
            if (infoSize != 12)
                b.push_back(0);
        }
        return Concat(b, data);
    }
};

std::array<int, 4> Opaque(const RGB& c)
{
    return {c[0], c[1], c[2], 255};
}

// Neutral curves on both sides leave sample values unchanged, so the tests can expect exact bytes
// in the output.
Image::WriteOptions PlainWrite()
{
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.encodingGamma = NeutralGammaCurve::Get();
    return w;
}

} // namespace

TEST(BmpRead, FilesWrittenByOtherTools)
{
    // 24 bits, width 5: one padding byte per row, bottom row first.
    std::unique_ptr<Image> rgb = ReadBytes(kRead, Fixture("bmp_pillow_rgb24.bmp"));
    EXPECT_EQ(rgb->GetImageDataType(), Image::RGBLinear8);
    // Red follows x, green follows y and blue is constant, so mirrored rows, swapped channels or a
    // missed padding byte all show up as a wrong pixel.
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 5; ++x)
            EXPECT_EQ(RGBA8(rgb.get(), x, y), (std::array<int, 4>{int(x * 50), int(y * 100), 7, 255}));

    // Alpha falls from 255 to 15 across the row, which shows that the fourth byte is kept as alpha
    // and not dropped.
    std::unique_ptr<Image> rgba = ReadBytes(kRead, Fixture("bmp_pillow_rgba32.bmp"));
    EXPECT_EQ(rgba->GetImageDataType(), Image::RGBALinear8);
    for (unsigned int y = 0; y < 2; ++y)
        for (unsigned int x = 0; x < 4; ++x)
            EXPECT_EQ(RGBA8(rgba.get(), x, y),
                      (std::array<int, 4>{int(x * 60), int(y * 200), 30, int(255 - x * 80)}));

    // The palette picture: red, green, blue and white by (x + y) mod 4, in
    // 8 bits, in RLE8 and in 4 bits with a 124-byte info header.
    const std::array<RGB, 4> colours = {kRed, kGreen, kBlue, kWhite};
    for (const char* name : {"bmp_pillow_pal8.bmp", "bmp_magick_rle8.bmp", "bmp_magick_v5_pal4.bmp"})
    {
        SCOPED_TRACE(name);
        std::unique_ptr<Image> pal = ReadBytes(kRead, Fixture(name));
        EXPECT_EQ(pal->GetImageDataType(), Image::PalettePixels);
        ASSERT_EQ(pal->GetWidth(), 5u);
        ASSERT_EQ(pal->GetHeight(), 3u);
        for (unsigned int y = 0; y < 3; ++y)
            for (unsigned int x = 0; x < 5; ++x)
                EXPECT_EQ(RGBA8(pal.get(), x, y), Opaque(colours[(x + y) % 4])) << x << "," << y;
    }

    // Ten pixels need two bytes per row, so the bits are followed across a byte boundary.
    std::unique_ptr<Image> bits = ReadBytes(kRead, Fixture("bmp_pillow_bit1.bmp"));
    for (unsigned int y = 0; y < 2; ++y)
        for (unsigned int x = 0; x < 10; ++x)
            EXPECT_EQ(RGBA8(bits.get(), x, y), Opaque((x + y) % 2 ? kWhite : kBlack));
}

TEST(BmpRead, LayoutsMadeByHand)
{
    // Rows stored top-down (negative height).
    {
        BmpFile b;
        b.bits = 24;
        b.width = 1;
        // The first four data bytes are now the top row. Bytes 1, 2, 3 are blue, green, red and
        // come back as (3, 2, 1), and the fourth is padding.
        b.height = -2;
        b.data = {1, 2, 3, 0, 4, 5, 6, 0};
        std::unique_ptr<Image> img = ReadBytes(kRead, b.File());
        ASSERT_EQ(img->GetHeight(), 2u);
        EXPECT_EQ(RGBA8(img.get(), 0, 0), (std::array<int, 4>{3, 2, 1, 255}));
        EXPECT_EQ(RGBA8(img.get(), 0, 1), (std::array<int, 4>{6, 5, 4, 255}));
    }
    // 32 bits with zero fourth bytes are transparent; a 108-byte header
    // reads like the 40-byte one.
    {
        BmpFile b;
        b.bits = 32;
        b.infoSize = 108;
        b.data = {10, 20, 30, 0};
        EXPECT_EQ(RGBA8(ReadBytes(kRead, b.File()).get(), 0, 0), (std::array<int, 4>{30, 20, 10, 0}));
    }
    // The short (12-byte) header has 3-byte palette entries.
    {
        BmpFile b;
        b.infoSize = 12;
        b.bits = 1;
        b.width = 3;
        b.palette = {kWhite, kBlack};
        // A palette whose first entry is white: bit 1 is black.
        b.data = {0xA0, 0, 0, 0};
        // 0xA0 is 1010 0000 in binary and the highest bit is the leftmost pixel, so the three
        // indices are 1, 0, 1.
        std::unique_ptr<Image> img = ReadBytes(kRead, b.File());
        EXPECT_EQ(RGBA8(img.get(), 0, 0), Opaque(kBlack));
        EXPECT_EQ(RGBA8(img.get(), 1, 0), Opaque(kWhite));
        EXPECT_EQ(RGBA8(img.get(), 2, 0), Opaque(kBlack));
    }
    // RLE8: a run, end of line, a delta past the top (read on, stored
    // nowhere), and an absolute run crossing the right edge that still
    // consumes its bytes and its pad byte.
    {
        BmpFile b;
        b.bits = 8;
        b.width = 2;
        b.height = 2;
        b.compression = 1;
        b.palette = {kBlack, kRed, kGreen, kBlue};
        // In stream order: 2,1 fills the bottom row with index 1; 0,0 moves up a row; 0,3
        // announces three literal indices 3, 2, 1 plus a pad byte, the third falling outside the
        // width of 2; 0,2,0,5 moves five rows up, out of the picture; 1,1 is a pixel with nowhere
        // to go; 0,1 ends the bitmap.
        b.data = {2, 1, 0, 0, 0, 3, 3, 2, 1, 0, 0, 2, 0, 5, 1, 1, 0, 1};
        std::unique_ptr<Image> img = ReadBytes(kRead, b.File());
        EXPECT_EQ(RGBA8(img.get(), 0, 1), Opaque(kRed));
        EXPECT_EQ(RGBA8(img.get(), 1, 1), Opaque(kRed));
        EXPECT_EQ(RGBA8(img.get(), 0, 0), Opaque(kBlue));
        EXPECT_EQ(RGBA8(img.get(), 1, 0), Opaque(kGreen));
    }
    // RLE4: an encoded run alternates the nibbles, an absolute run of three
    // nibbles reads two bytes and pads to an even count.
    {
        BmpFile b;
        b.bits = 4;
        b.width = 6;
        b.height = 1;
        b.compression = 2;
        b.palette = {kBlack, kRed, kGreen, kBlue};
        // The pair 3,0x12 gives indices 1, 2, 1. Then 0,3 takes three nibbles from 0x31 0x20,
        // giving 3, 1, 2 and leaving the last nibble unused. Two bytes are already an even count,
        // so the end marker 0,1 follows directly.
        b.data = {3, 0x12, 0, 3, 0x31, 0x20, 0, 1};
        std::unique_ptr<Image> img = ReadBytes(kRead, b.File());
        const std::array<RGB, 6> expected = {kRed, kGreen, kRed, kBlue, kRed, kGreen};
        for (unsigned int x = 0; x < 6; ++x)
            EXPECT_EQ(RGBA8(img.get(), x, 0), Opaque(expected[x])) << x;
    }
}

TEST(BmpRead, GammaAndDataTypes)
{
    BmpFile b;
    b.bits = 24;
    // One pixel with red at 128, as blue comes first, and a padding byte.
    b.data = {0, 0, 128, 0};
    Image::ReadOptions o;
    o.gammaCorrect = true;
    o.workingGamma = NeutralGammaCurve::Get();
    std::unique_ptr<Image> img = ReadBytes(kRead, b.File(), o);
    EXPECT_EQ(img->GetImageDataType(), Image::RGBEncoded8);
    float r, g, bl;
    img->GetRGBValue(0, 0, r, g, bl);
    // The samples stay encoded in the image and are linear when fetched: 128/255 is about 0.502
    // and decodes to about 0.216.
    EXPECT_NEAR(r, SRGBGammaCurve::Get()->Decode(128.0f / 255.0f), 1e-4);

    // Palette entries are decoded; the data type option does not apply.
    BmpFile p;
    p.palette = {{128, 0, 0}};
    p.data = {0, 0, 0, 0};
    // The same options are used again, so gamma correction is still on while a float type is
    // requested.
    o.dataType = Image::RGBFTFloat;
    img = ReadBytes(kRead, p.File(), o);
    EXPECT_EQ(img->GetImageDataType(), Image::PalettePixels);
    img->GetRGBValue(0, 0, r, g, bl);
    EXPECT_NEAR(r, SRGBGammaCurve::Get()->Decode(128.0f / 255.0f), 1e-4);
}

TEST(BmpRead, DamagedFilesGiveTheirErrors)
{
    const char* const invalid = "Invalid or unsupported BMP file";
    const char* const data = "Error reading data from BMP image.";
    // Starts from a valid 8-bit file of one pixel with two colours and applies one change, so the
    // expected error can be traced to that change. The parameter is generic so that each case can
    // pass its own lambda.
    auto make = [](auto change)
    {
        BmpFile b;
        b.palette = {kBlack, kWhite};
        b.data = {1, 0, 0, 0};
        change(b);
        return b.File();
    };
    const Bytes whole = make([](BmpFile&) {});
    struct Case
    {
        const char* what;
        Bytes file;
        const char* text;
    };
    // Unsupported or contradictory headers and bad palette indices give the invalid-file text,
    // while files that end too soon mostly give the data text. The short header stops after 30
    // bytes, just before the compression field.
    const Case cases[] = {
        {"empty", {}, data},
        {"magic", Text("MB" + std::string(60, '\0')), "Error reading magic number of BMP image"},
        {"short header", Bytes(whole.begin(), whole.begin() + 30), data},
        {"16 bits", make([](BmpFile& b) { b.bits = 16; }), invalid},
        {"bitfields",
         make(
             [](BmpFile& b)
             {
                 b.bits = 32;
                 b.compression = 3;
             }),
         invalid},
        {"1 bit with RLE",
         make(
             [](BmpFile& b)
             {
                 b.bits = 1;
                 b.compression = 1;
             }),
         invalid},
        {"8 bits with RLE4", make([](BmpFile& b) { b.compression = 2; }), invalid},
        {"4 bits with RLE8",
         make(
             [](BmpFile& b)
             {
                 b.bits = 4;
                 b.compression = 1;
             }),
         invalid},
        {"two planes", make([](BmpFile& b) { b.planes = 2; }), invalid},
        {"info header of 20", make([](BmpFile& b) { b.infoSize = 20; }), invalid},
        {"zero width", make([](BmpFile& b) { b.width = 0; }), invalid},
        {"negative width", make([](BmpFile& b) { b.width = -4; }), invalid},
        {"top-down RLE",
         make(
             [](BmpFile& b)
             {
                 b.height = -1;
                 b.compression = 1;
             }),
         invalid},
        {"most negative height", make([](BmpFile& b) { b.height = INT32_MIN; }), invalid},
        {"huge image",
         make(
             [](BmpFile& b)
             {
                 b.width = 100000;
                 b.height = 100000;
             }),
         invalid},
        {"colours used beyond the depth",
         make(
             [](BmpFile& b)
             {
                 // One bit allows two colours. The third entry is really present, so the count
                 // itself is at fault and not a lack of bytes.
                 b.bits = 1;
                 b.coloursUsed = 3;
                 b.palette.push_back(kRed);
             }),
         invalid},
        {"index beyond the palette",
         make(
             [](BmpFile& b)
             {
                 b.coloursUsed = 2;
                 b.data = {7, 0, 0, 0};
             }),
         invalid},
        {"RLE index beyond the palette",
         make(
             [](BmpFile& b)
             {
                 b.coloursUsed = 2;
                 b.compression = 1;
                 // A run of one pixel with index 9, then the end marker: the stream is well formed
                 // and only the index is out of range.
                 b.data = {1, 9, 0, 1};
             }),
         invalid},
        {"short palette",
         make(
             [](BmpFile& b)
             {
                 b.coloursUsed = 2;
                 b.palette.pop_back();
                 // Without this the four pixel bytes would be taken for the missing second entry,
                 // and the palette would no longer be short.
                 b.data.clear();
             }),
         data},
        {"nothing after the palette",
         make(
             [](BmpFile& b)
             {
                 b.coloursUsed = 2;
                 // The palette is complete here and the file ends right after it, a case with a
                 // message of its own.
                 b.data.clear();
             }),
         "Unexpected EOF while reading BMP file"},
        {"short rows", make([](BmpFile& b) { b.height = 2; }), data},
        {"short 24-bit rows",
         make(
             [](BmpFile& b)
             {
                 b.bits = 24;
                 b.width = 2;
                 b.palette.clear();
                 // A row of two pixels takes 6 bytes and 2 of padding. Only the last padding byte
                 // is missing, and that already counts as an error.
                 b.data = {1, 2, 3, 4, 5, 6, 0};
             }),
         data},
        {"RLE without its end",
         make(
             [](BmpFile& b)
             {
                 b.coloursUsed = 2;
                 b.compression = 1;
                 // One pixel and an end of line fill the picture, but the end marker 0,1 is still
                 // required.
                 b.data = {1, 1, 0, 0};
             }),
         data},
        {"long rows, little data",
         make(
             [](BmpFile& b)
             {
                 b.bits = 24;
                 // These dimensions must pass the size check that refuses 100000 by 100000. Each
                 // row would need 49152 bytes and none are there, so the failure comes from
                 // reading.
                 b.width = 16384;
                 b.height = 16384;
                 b.palette.clear();
             }),
         data},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ReadFailure f = ReadError(kRead, c.file);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.code, CannotAccessFileData);
    }

    const Bytes small = make(
        [](BmpFile& b)
        {
            b.width = 3;
            b.height = 3;
        });
    IMemStream in(small.data(), small.size(), 0);
    EXPECT_THROW(std::unique_ptr<Image>(Bmp::Read(&in, Image::ReadOptions(), 8)), Exception);
}

TEST(BmpWrite, HeaderRowsAndAlpha)
{
    std::unique_ptr<Image> img(Image::Create(1, 2, Image::RGBALinear8, false));
    img->SetRGBAValue(0, 0, 10u, 20u, 30u, 128u);
    img->SetRGBAValue(0, 1, 40u, 50u, 60u, 255u);
    Image::WriteOptions w = PlainWrite();
    // The alpha option is still off, so the half transparent pixel is blended over black: 30, 20,
    // 10 times 128/255 rounds to 15, 10, 5. The pixel at y = 1 comes first in the file.
    Bytes f = WriteBytes(&Bmp::Write, img.get(), w);
    // Width 1, 24 bits: rows of 3 pixel bytes and 1 padding byte, bottom up;
    // without alpha, colours are shown over black.
    ASSERT_EQ(f.size(), 54u + 8u);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(Get32LE(f, 2), 62u);
    EXPECT_EQ(Get32LE(f, 10), 54u);
    EXPECT_EQ(Get32LE(f, 14), 40u);
    EXPECT_EQ(Get32LE(f, 18), 1u);
    EXPECT_EQ(Get32LE(f, 22), 2u);
    EXPECT_EQ(Get16LE(f, 26), 1u);
    EXPECT_EQ(Get16LE(f, 28), 24u);
    EXPECT_EQ(Get32LE(f, 30), 0u);
    EXPECT_EQ(Get32LE(f, 34), 8u);
    EXPECT_EQ(Bytes(f.begin() + 54, f.end()), (Bytes{60, 50, 40, 0, 15, 10, 5, 0}));

    // Alpha needs both the option and transparency in the image.
    w.alphaChannel = true;
    // With alpha stored the colours are no longer scaled, and four bytes per pixel make padding
    // unnecessary.
    f = WriteBytes(&Bmp::Write, img.get(), w);
    EXPECT_EQ(Get16LE(f, 28), 32u);
    EXPECT_EQ(Bytes(f.begin() + 54, f.end()), (Bytes{60, 50, 40, 255, 30, 20, 10, 128}));
    std::unique_ptr<Image> opaque(Image::Create(4, 1, Image::RGBLinear8, false));
    f = WriteBytes(&Bmp::Write, opaque.get(), w);
    EXPECT_EQ(Get16LE(f, 28), 24u);
    EXPECT_EQ(f.size(), 54u + 12u); // width 4: no padding
}

TEST(BmpWrite, RoundTripAndFailures)
{
    // The alpha option is on in both passes, so the type read back depends on the image alone: 32
    // bits for the one with alpha, 24 for the other.
    for (bool alpha : {false, true})
    {
        std::unique_ptr<Image> img(
            Image::Create(5, 3, alpha ? Image::RGBALinear8 : Image::RGBLinear8, false));
        for (unsigned int y = 0; y < 3; ++y)
            for (unsigned int x = 0; x < 5; ++x)
                img->SetRGBAValue(x, y, x * 50, y * 100, 7u, 255 - x * 40);
        Image::WriteOptions w = PlainWrite();
        w.alphaChannel = true;
        std::unique_ptr<Image> back = ReadBytes(kRead, WriteBytes(&Bmp::Write, img.get(), w));
        EXPECT_EQ(back->GetImageDataType(), alpha ? Image::RGBALinear8 : Image::RGBLinear8);
        for (unsigned int y = 0; y < 3; ++y)
            for (unsigned int x = 0; x < 5; ++x)
                EXPECT_EQ(RGBA8(back.get(), x, y), RGBA8(img.get(), x, y));
    }

    std::unique_ptr<Image> img(Image::Create(5, 3, Image::RGBLinear8, false));

    const Image::WriteOptions w = PlainWrite();
    EXPECT_EQ(WriteErrorAt(&Bmp::Write, img.get(), w, 30), "Error writing to BMP file");
    // Each row is 15 pixel bytes and one of padding, so the file takes 54 + 48 = 102 bytes. A
    // limit of 101 loses only the final padding byte and must still be reported, while 102 is just
    // enough.
    EXPECT_EQ(WriteErrorAt(&Bmp::Write, img.get(), w, 54 + 16 * 3 - 1), "Error writing to BMP file");
    EXPECT_EQ(WriteErrorAt(&Bmp::Write, img.get(), w, 54 + 16 * 3), "");
    // Full at a write boundary: after the file header, after the info
    // header, after a row.
    for (std::size_t boundary : {std::size_t(14), std::size_t(54), std::size_t(54 + 16)})
        EXPECT_EQ(WriteErrorAt(&Bmp::Write, img.get(), w, boundary), "Error writing to BMP file") << boundary;
}
