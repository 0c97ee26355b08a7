/*
 * Checks the Targa reader and writer byte by byte. Reading tests use fixture files or build small
 * ones from Header plus hand-written pixel data, and expect either exact pixels or an exact error
 * text and code. Writing tests capture the output and look at fixed offsets: an 18-byte header,
 * the pixels, a 495-byte extension area and a 26-byte footer. Those sizes recur throughout, so a
 * change of layout in the writer affects PixelData and the offset sums alike. Round trips and
 * size-limited streams then cover both directions together and the reporting of failed writes.
 */
#include "base/image/targa.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/metadata.h"
#include "testsupport/imageformattest.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

const ImageReader kRead = static_cast<ImageReader>(&Targa::Read);

// An 18-byte header followed by whatever the test appends.
Bytes Header(unsigned int type, unsigned int w, unsigned int h, unsigned int bits,
             unsigned int descriptor = 0x20, unsigned int mapLength = 0, unsigned int mapBits = 0,
             unsigned int idLength = 0)
{
    // The colour map flag is derived from mapLength, so a test asks for a map simply by giving its
    // length. The two zeros at the end are the index of the first map entry. Multi-byte fields are
    // little-endian.
    Bytes b = {std::uint8_t(idLength), std::uint8_t(mapLength != 0), std::uint8_t(type), 0, 0};
    Put16LE(b, mapLength);
    b.push_back(std::uint8_t(mapBits));
    // These two fields are the image origin, left at zero.
    Put16LE(b, 0);
    Put16LE(b, 0);
    Put16LE(b, w);
    Put16LE(b, h);
    b.push_back(std::uint8_t(bits));
    b.push_back(std::uint8_t(descriptor));
    return b;
}

// With the same neutral curve on both sides, sample values reach the file unchanged, which lets
// the tests write expected bytes as plain numbers. Alpha and compression are left for each test to
// set.
Image::WriteOptions PlainWrite()
{
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.encodingGamma = NeutralGammaCurve::Get();
    return w;
}

// An 8-bit image whose pixels carry the given red values (green and blue 0).
std::unique_ptr<Image> RedRow(const std::vector<unsigned int>& reds)
{
    std::unique_ptr<Image> img(Image::Create(unsigned(reds.size()), 1, Image::RGBLinear8, false));
    for (unsigned int x = 0; x < reds.size(); ++x)
        img->SetRGBValue(x, 0, reds[x], 0u, 0u);
    return img;
}

// The pixel-data bytes of a written file with no alpha: between the header
// and the extension area.
Bytes PixelData(const Bytes& file)
{
    // The lengths of header, extension area and footer are fixed, so the pixel bytes are whatever
    // lies between them, compressed or not.
    return Bytes(file.begin() + 18, file.end() - 495 - 26);
}

// Counts the pixels that reach the encoder.
class CountingDither : public DitherHandler
{
public:
    void getOffset(unsigned int, unsigned int, OffsetInfo& lin, OffsetInfo& quant) override
    {
        ++offsets;
        // Both offsets are zeroed so that counting does not alter the encoded values.
        lin.clear();
        quant.clear();
    }
    int offsets = 0;
};

} // namespace

TEST(TargaRead, FilesWrittenByPillow)
{
    // True colour, bottom-left origin: stored rows come bottom first.
    std::unique_ptr<Image> rgb = ReadBytes(kRead, Fixture("tga_pillow_rgb_bottomup.tga"));
    // Asserted rather than expected, since the loops below would otherwise read outside a smaller
    // image.
    ASSERT_EQ(rgb->GetWidth(), 5u);
    ASSERT_EQ(rgb->GetHeight(), 3u);
    EXPECT_EQ(rgb->GetImageDataType(), Image::RGBLinear8);
    // Green grows with y from the top, so a reader that ignored the stored row order would return
    // 200 instead of 0 in the first row.
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 5; ++x)
            EXPECT_EQ(RGBA8(rgb.get(), x, y), (std::array<int, 4>{int(x * 50), int(y * 100), 7, 255}));

    std::unique_ptr<Image> rgba = ReadBytes(kRead, Fixture("tga_pillow_rgba_rle.tga"));
    EXPECT_EQ(rgba->GetImageDataType(), Image::RGBALinear8);
    for (unsigned int y = 0; y < 2; ++y)
        for (unsigned int x = 0; x < 4; ++x)
            EXPECT_EQ(RGBA8(rgba.get(), x, y),
                      (std::array<int, 4>{int(x * 60), int(y * 200), 30, int(255 - x * 80)}));

    std::unique_ptr<Image> pal = ReadBytes(kRead, Fixture("tga_pillow_pal_rle.tga"));
    // The picture stays indexed instead of being expanded to colours, so the indices can be
    // checked apart from the map.
    EXPECT_EQ(pal->GetImageDataType(), Image::PalettePixels);
    EXPECT_EQ(pal->GetColourMapSize(), 4u);
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 5; ++x)
            EXPECT_EQ(pal->GetIndexedValue(x, y), (x + y) % 4);
    // Index (1 + 0) % 4 = 1 is the green entry.
    EXPECT_EQ(RGBA8(pal.get(), 1, 0), (std::array<int, 4>{0, 255, 0, 255}));

    // Grey is read as colour.
    std::unique_ptr<Image> grey = ReadBytes(kRead, Fixture("tga_pillow_grey.tga"));
    EXPECT_EQ(grey->GetImageDataType(), Image::RGBLinear8);
    EXPECT_EQ(RGBA8(grey.get(), 1, 0), (std::array<int, 4>{40, 40, 40, 255}));
    EXPECT_EQ(RGBA8(grey.get(), 2, 1), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(TargaRead, PixelEncodingsAndRunPackets)
{
    // 16 bits: five bits per channel shifted unscaled, bit 15 the alpha.
    {
        // Pixels are little-endian words. 0xFFFF has all three channels at 31, and 31 << 3 = 248,
        // not 255. 0x001F sets just the low five bits, which are blue, and its clear bit 15 gives
        // alpha 0.
        Bytes f = Concat(Header(2, 2, 1, 16), {0xFF, 0xFF, 0x1F, 0x00});
        std::unique_ptr<Image> img = ReadBytes(kRead, f);
        EXPECT_EQ(img->GetImageDataType(), Image::RGBALinear8);
        EXPECT_EQ(RGBA8(img.get(), 0, 0), (std::array<int, 4>{248, 248, 248, 255}));
        EXPECT_EQ(RGBA8(img.get(), 1, 0), (std::array<int, 4>{0, 0, 248, 0}));
    }
    // 15 bits have no alpha.
    {
        // The word 0x7C00 has its red bits set and bit 15 clear, yet alpha is 255 because a depth
        // of 15 does not use that bit.
        Bytes f = Concat(Header(2, 1, 1, 15), {0x00, 0x7C});
        EXPECT_EQ(RGBA8(ReadBytes(kRead, f).get(), 0, 0), (std::array<int, 4>{248, 0, 0, 255}));
    }
    // A run crossing the end of a row goes on in the next row; the last
    // packet is cut at the last pixel.
    {
        // 0x82 is a run of (0x82 & 0x7F) + 1 = 3 pixels in blue, green, red order, filling the
        // first row and the start of the second. 0x01 announces two literal pixels, but one place
        // is left, so the 8, 8, 8 is dropped.
        Bytes f = Concat(Header(10, 2, 2, 24), {0x82, 1, 2, 3, 0x01, 9, 9, 9, 8, 8, 8});
        std::unique_ptr<Image> img = ReadBytes(kRead, f);
        EXPECT_EQ(RGBA8(img.get(), 0, 0), (std::array<int, 4>{3, 2, 1, 255}));
        EXPECT_EQ(RGBA8(img.get(), 1, 0), (std::array<int, 4>{3, 2, 1, 255}));
        EXPECT_EQ(RGBA8(img.get(), 0, 1), (std::array<int, 4>{3, 2, 1, 255}));
        EXPECT_EQ(RGBA8(img.get(), 1, 1), (std::array<int, 4>{9, 9, 9, 255}));
    }
    // Descriptor 0x00: the first stored row is the bottom row.
    {
        Bytes f = Concat(Header(3, 1, 2, 8, 0x00), {10, 20});
        std::unique_ptr<Image> img = ReadBytes(kRead, f);
        EXPECT_EQ(RGBA8(img.get(), 0, 0)[0], 20);
        EXPECT_EQ(RGBA8(img.get(), 0, 1)[0], 10);
    }
    // A colour map with 16-bit entries and an image ID to skip.
    {
        // After the three ID bytes come the map entries 0x7C00 (red, bit 15 clear, alpha 0) and
        // 0x801F (blue, bit 15 set, alpha 255). The pixels are the indices 1 and 0, so blue comes
        // first.
        Bytes f = Concat(Header(1, 2, 1, 8, 0x20, 2, 16, 3), {'a', 'b', 'c', 0x00, 0x7C, 0x1F, 0x80, 1, 0});
        std::unique_ptr<Image> img = ReadBytes(kRead, f);
        EXPECT_EQ(img->GetImageDataType(), Image::PalettePixels);
        EXPECT_EQ(RGBA8(img.get(), 0, 0), (std::array<int, 4>{0, 0, 248, 255}));
        EXPECT_EQ(RGBA8(img.get(), 1, 0), (std::array<int, 4>{248, 0, 0, 0}));
    }
}

TEST(TargaRead, GammaDecodingIsDeferredToEncodedImages)
{
    Image::ReadOptions o;
    o.gammaCorrect = true;
    o.workingGamma = NeutralGammaCurve::Get();
    // No default gamma is set here, and the expected value is still the sRGB decode. The 128 is
    // the red sample, as it comes third.
    std::unique_ptr<Image> img = ReadBytes(kRead, Concat(Header(2, 1, 1, 24), {0, 0, 128}), o);
    EXPECT_EQ(img->GetImageDataType(), Image::RGBEncoded8);
    float r, g, b;
    img->GetRGBValue(0, 0, r, g, b);
    EXPECT_NEAR(r, SRGBGammaCurve::Get()->Decode(128.0f / 255.0f), 1e-4);
}

TEST(TargaRead, DamagedFilesGiveTheirErrors)
{
    struct Case
    {
        const char* what;
        Bytes file;
        const char* text;
        // Tells apart two kinds of failure that the text alone would not: the unsupported map
        // entry size carries -1, the other rows -17.
        int code;
    };
    const Bytes h24 = Header(2, 2, 2, 24);
    // Each file goes wrong in one place. An index of 1 is already beyond a map with one entry. The
    // short pixel data has 11 bytes where 2 * 2 * 3 = 12 are needed, and in the short run data
    // 0x81 fills two of four pixels before a packet without a colour. The last row declares 16384
    // * 16384 pixels of four bytes, 1 GiB, but supplies a single pixel.
    const Case cases[] = {
        {"short header", Bytes(h24.begin(), h24.begin() + 17), "Cannot read targa file header", -17},
        {"image type 4", Header(4, 1, 1, 24), "Unsupported file type in targa image", -17},
        {"pixel size 12", Header(2, 1, 1, 12), "Unsupported pixel size in targa image", -17},
        {"map of 257", Header(1, 1, 1, 8, 0x20, 257, 24), "Unsupported color map length in targa image", -17},
        {"missing image ID", Header(2, 1, 1, 24, 0x20, 0, 0, 5), "Cannot read from targa image", -17},
        {"zero width", Concat(Header(2, 0, 4, 24), {1, 2, 3}), "Unsupported image size in targa image", -17},
        {"mapped 24-bit pixels", Header(1, 1, 1, 24, 0x20, 2, 24),
         "Unsupported color map bit depth in targa image", -17},
        {"short map", Concat(Header(1, 1, 1, 8, 0x20, 2, 24), {1, 2, 3, 4}),
         "Cannot read color map from targa image", -17},
        {"map entry size 12", Concat(Header(1, 1, 1, 8, 0x20, 1, 12), {1, 2, 0}),
         "Bad pixelsize in targa color", -1},
        {"index beyond map", Concat(Header(1, 1, 1, 8, 0x20, 1, 24), {1, 2, 3, 1}),
         "Invalid color map index in targa image", -17},
        {"run index beyond map", Concat(Header(9, 2, 1, 8, 0x20, 1, 24), {1, 2, 3, 0x81, 7}),
         "Invalid color map index in targa image", -17},
        {"short pixel data", Concat(h24, Bytes(11, 0)), "Cannot read data from targa image", -17},
        {"short run data", Concat(Header(10, 2, 2, 24), {0x81, 1, 2, 3, 0x80}),
         "Cannot read data from targa image", -17},
        {"raw packet cut short", Concat(Header(10, 2, 1, 24), {0x01, 1, 2, 3, 4}),
         "Cannot read data from targa image", -17},
        {"no pixels for a large image", Concat(Header(2, 16384, 16384, 32), {1, 2, 3, 4}),
         "Cannot read data from targa image", -17},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ReadFailure f = ReadError(kRead, c.file);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.code, c.code);
    }

    // The pixel limit is checked before anything is allocated.
    IMemStream in(h24.data(), h24.size(), 0);
    // The stream holds the header alone, for 2 * 2 = 4 pixels against a limit of 3. The size
    // message therefore shows that the limit is tested before pixel data is read, which would fail
    // with a different text.
    try
    {
        std::unique_ptr<Image> img(Targa::Read(&in, Image::ReadOptions(), 3));
        ADD_FAILURE() << "read succeeded";
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "Unsupported image size in targa image");
    }
}

TEST(TargaWrite, HeaderExtensionAreaAndFooter)
{
    std::unique_ptr<Image> img(Image::Create(3, 2, Image::RGBALinear8, false));
    img->SetRGBAValue(0, 0, 10u, 20u, 30u, 40u);
    img->SetRGBAValue(2, 1, 200u, 100u, 50u, 255u);
    Image::WriteOptions w = PlainWrite();
    w.alphaChannel = true;
    const Bytes f = WriteBytes(&Targa::Write, img.get(), w);
    // Asserted because the checks below index the file at fixed offsets.
    ASSERT_EQ(f.size(), 18u + 3 * 2 * 4 + 495 + 26);

    EXPECT_EQ(f[2], 2);
    EXPECT_EQ(Get16LE(f, 12), 3u);
    EXPECT_EQ(Get16LE(f, 14), 2u);
    EXPECT_EQ(f[16], 32);
    // 0x20 marks the top row as stored first, and the low bits give the 8 alpha bits per pixel.
    EXPECT_EQ(f[17], 0x28);
    // Top row first, blue, green, red, alpha.
    EXPECT_EQ(Bytes(f.begin() + 18, f.begin() + 22), (Bytes{30, 20, 10, 40}));
    // Pixel (2, 1) is number 1 * 3 + 2 = 5, so it starts at 18 + 5 * 4 = 38.
    EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 42), (Bytes{50, 100, 200, 255}));

    // The extension area begins right after the header and 3 * 2 * 4 = 24 pixel bytes.
    const std::size_t ext = 18 + 24;
    EXPECT_EQ(Get16LE(f, ext), 495u);
    const Metadata meta;
    // A comment line takes 81 bytes: at most 80 characters and a closing zero, which is why longer
    // metadata is compared cut to 80. Lines three and four stay empty, as their first bytes at 162
    // and 243 show.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[ext + 43])), meta.getComment1().substr(0, 80));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[ext + 43 + 81])),
              meta.getComment2().substr(0, 80));
    EXPECT_EQ(f[ext + 43 + 162], 0);
    EXPECT_EQ(f[ext + 43 + 243], 0);
    EXPECT_EQ(int(Get16LE(f, ext + 371)), meta.getYear());
    EXPECT_GE(int(Get16LE(f, ext + 367)), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[ext + 426])), "Vantor 1.37.0.0-beta.4");
    EXPECT_EQ(f[ext + 469], ' ');
    // Gamma is stored as a numerator and a denominator, so equal values mean 1.
    EXPECT_EQ(Get16LE(f, ext + 478), 6553u); // neutral: gamma 1
    EXPECT_EQ(Get16LE(f, ext + 480), 6553u);
    EXPECT_EQ(f[ext + 494], 3);

    const std::size_t foot = ext + 495;
    // The footer points back to the extension area by its offset from the start of the file; the
    // second offset is zero.
    EXPECT_EQ(Get32LE(f, foot), ext);
    EXPECT_EQ(Get32LE(f, foot + 4), 0u);
    // The length is given explicitly so that the closing zero byte is part of the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[foot + 8]), 18),
              std::string("TRUEVISION-XFILE.\0", 18));

    // Without alpha: 24 bits, descriptor 0x20, attributes 0; sRGB output
    // records gamma 2.2 as 14416 / 6553; premultiplied alpha gives type 4.
    Image::WriteOptions s;
    // The encoding gamma is left unset, which gives sRGB output. With 24 bits per pixel the data
    // takes 3 * 2 * 3 = 18 bytes, hence the 18 + 18 in the offsets below.
    s.workingGamma = NeutralGammaCurve::Get();
    const Bytes g = WriteBytes(&Targa::Write, img.get(), s);
    EXPECT_EQ(g[16], 24);
    EXPECT_EQ(g[17], 0x20);
    EXPECT_EQ(Get16LE(g, 18 + 18 + 478), 14416u);
    EXPECT_EQ(g[18 + 18 + 494], 0);
    w.premultiplyOverride = true;
    w.premultiply = true;
    // Alpha output is still switched on in w, so the file has the same layout as f and ext remains
    // valid.
    const Bytes p = WriteBytes(&Targa::Write, img.get(), w);
    EXPECT_EQ(p[ext + 494], 4);
}

TEST(TargaWrite, RunLengthPackets)
{
    Image::WriteOptions w = PlainWrite();
    w.compression = 1;

    const Bytes one = WriteBytes(&Targa::Write, RedRow({9}).get(), w);
    EXPECT_EQ(one[2], 10);
    // A lone pixel at the end is written as a run of length one, 0x80, not as a literal packet.
    EXPECT_EQ(PixelData(one), (Bytes{0x80, 0, 0, 9}));

    // A B C C D: raw A B, run of two C, run of one D.
    const Bytes mixed = WriteBytes(&Targa::Write, RedRow({1, 2, 3, 3, 4}).get(), w);
    EXPECT_EQ(PixelData(mixed), (Bytes{0x01, 0, 0, 1, 0, 0, 2, 0x81, 0, 0, 3, 0x80, 0, 0, 4}));

    // 300 equal pixels: runs of 128, 128 and 44.
    std::vector<unsigned int> reds(300, 5);
    const Bytes runs = WriteBytes(&Targa::Write, RedRow(reds).get(), w);
    // A packet holds at most 128 pixels: 0xFF is 0x80 + 127, a run of 128, and 0xAB is 0x80 + 43,
    // a run of 44.
    EXPECT_EQ(PixelData(runs), (Bytes{0xFF, 0, 0, 5, 0xFF, 0, 0, 5, 0xAB, 0, 0, 5}));
    // The pixel after a full run starts its own packet with its own value.
    reds[256] = 6;
    const Bytes other = WriteBytes(&Targa::Write, RedRow(reds).get(), w);
    // Pixels 0 to 255 fill two runs, pixel 256 becomes a literal packet of one (0x00), and the
    // remaining 43 form the run 0xAA.
    EXPECT_EQ(PixelData(other), (Bytes{0xFF, 0, 0, 5, 0xFF, 0, 0, 5, 0x00, 0, 0, 6, 0xAA, 0, 0, 5}));

    // Each pixel passes through the encoder (and its dither strategy) once.
    std::unique_ptr<Image> row = RedRow({1, 2, 3, 4, 5, 5, 6, 7});
    auto counter = std::make_shared<CountingDither>();
    w.dither = counter;
    WriteBytes(&Targa::Write, row.get(), w);
    EXPECT_EQ(counter->offsets, 8);
}

TEST(TargaWrite, RoundTripsThroughTheReader)
{
    std::unique_ptr<Image> img(Image::Create(130, 3, Image::RGBALinear8, false));
    // Within a row the first 70 pixels are equal and suit a run, while from column 70 on red
    // changes with every pixel and calls for literal packets. Alpha there cycles through 0, 100
    // and 200.
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 130; ++x)
            img->SetRGBAValue(x, y, x < 70 ? 7u : x, y * 50, 3u, x < 70 ? 255u : (x % 3) * 100);
    for (int compression : {0, 1})
    {
        Image::WriteOptions w = PlainWrite();
        w.alphaChannel = true;
        w.compression = std::uint8_t(compression);
        std::unique_ptr<Image> back = ReadBytes(kRead, WriteBytes(&Targa::Write, img.get(), w));
        ASSERT_EQ(back->GetWidth(), 130u);
        for (unsigned int y = 0; y < 3; ++y)
            for (unsigned int x = 0; x < 130; ++x)
                ASSERT_EQ(RGBA8(back.get(), x, y), RGBA8(img.get(), x, y))
                    << compression << " " << x << "," << y;
    }
}

TEST(TargaWrite, EveryFailedWriteIsReported)
{
    std::unique_ptr<Image> img(Image::Create(4, 2, Image::RGBLinear8, false));
    const Image::WriteOptions plain = PlainWrite();
    Image::WriteOptions rle = plain;
    rle.compression = 1;
    const std::size_t pixels = 4 * 2 * 3;
    // Ten bytes are not enough for the 18-byte header. The three messages below tell which stage
    // failed: header, uncompressed row or any other write.
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 10), "header write failed for targa file");
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 18 + 5), "row write failed for targa file");
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), rle, 18 + 2), "write failed for targa file");
    // The extension area and the footer.
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 18 + pixels + 100),
              "write failed for targa file");
    // One byte short of a complete file. With that byte available, the next check expects no
    // error.
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 18 + pixels + 495 + 25),
              "write failed for targa file");
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 18 + pixels + 495 + 26), "");
    // Full at a write boundary: after the header, after a row, after the
    // pixels.
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 18), "row write failed for targa file");
    // A row takes 4 * 3 = 12 bytes, so the first one fits exactly and the failure belongs to the
    // second.
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 18 + 12), "row write failed for targa file");
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), rle, 18), "write failed for targa file");
    EXPECT_EQ(WriteErrorAt(&Targa::Write, img.get(), plain, 18 + pixels), "write failed for targa file");

    // Sizes the 16-bit header cannot hold are refused before writing.
    std::unique_ptr<Image> wide(Image::Create(65536, 1, Image::BitMapPixels, false));
    qel_test::MemOStream out;
    try
    {
        Targa::Write(&out, wide.get(), plain);
        ADD_FAILURE() << "write succeeded";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.error_code(), InvalidParameter);
        // Nothing may have been written, not even the header, when the exception arrives.
        EXPECT_TRUE(out.Bytes().empty());
    }
}
