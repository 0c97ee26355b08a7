// The TIFF reader: committed files of Pillow, tiffcp, ImageMagick and a
// small hand-made writer against the pictures they were made from, the
// options that choose layout, gamma and premultiplication, and damaged files.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/tiff.h"
#include "base/unicode.h"
#include "testsupport/imageformattest.h"
#include "testsupport/tempdir.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

// The picture a fixture was made from, from tiff_expected.txt: 8-bit RGBA,
// colour premultiplied by alpha.
using Expected = ExpectedPixels<int>;

Expected ExpectedFor(const std::string& name)
{
    return ExpectedPixelsFor<int>("tiff_expected.txt", name);
}

std::unique_ptr<Image> Read(const Bytes& bytes, const Image::ReadOptions& options = {})
{
    return ReadBytes(&Tiff::Read, bytes, options);
}

Image::ReadOptions WithGamma(float decodingGamma)
{
    Image::ReadOptions o;
    o.gammaCorrect = true;
    o.workingGamma = NeutralGammaCurve::Get();
    o.defaultGamma = PowerLawGammaCurve::GetByDecodingGamma(decodingGamma);
    return o;
}

// Every pixel of the image against the picture, each channel v taken
// through decode(v / 255) (alpha linear).
void ExpectPixels(const Image* image, const Expected& e, const std::function<float(float)>& decode,
                  const std::string& what)
{
    ASSERT_EQ(image->GetWidth(), e.width) << what;
    ASSERT_EQ(image->GetHeight(), e.height) << what;
    ASSERT_EQ(e.samples.size(), std::size_t(e.width) * e.height * 4) << what;
    const int* p = e.samples.data();
    for (unsigned int y = 0; y < e.height; ++y)
        for (unsigned int x = 0; x < e.width; ++x, p += 4)
        {
            float r, g, b, a;
            image->GetRGBAValue(x, y, r, g, b, a);
            const float got[4] = {r, g, b, a};
            for (int c = 0; c < 4; ++c)
            {
                const float want = c == 3 ? p[c] / 255.0f : decode(p[c] / 255.0f);
                ASSERT_NEAR(got[c], want, 1e-4f) << what << " at " << x << "," << y << " channel " << c;
            }
        }
}

TEST(TiffRead, FixturesGiveTheirLayoutAndEveryPixel)
{
    const auto linear = [](float v) { return v; };
    const auto gamma22 = [](float v) { return std::pow(v, 2.2f); };
    struct Case
    {
        const char* file;
        Image::ReadOptions options;
        Image::ImageDataType type;
        std::function<float(float)> decode;
    };
    const Case cases[] = {
        // Everything that is not a palette in strips comes through the
        // library's RGBA reader.
        {"tiff_pillow_rgb.tif", {}, Image::RGBALinear8, linear},
        {"tiff_tiffcp_rgb_lzw_tiled.tif", {}, Image::RGBALinear8, linear},
        {"tiff_tiffcp_grey_packbits.tif", {}, Image::RGBALinear8, linear},
        {"tiff_pillow_rgba_deflate.tif", {}, Image::RGBALinear8, linear},
        {"tiff_tiffcp_bilevel_g4.tif", {}, Image::RGBALinear8, linear},
        {"tiff_magick_rgb16.tif", {}, Image::RGBALinear8, linear},
        {"tiff_tiffcp_pal8_tiled.tif", {}, Image::RGBALinear8, linear},
        {"tiff_hand_pal4.tif", {}, Image::RGBALinear8, linear},
        // 8-bit palettes in strips: a colour-map image, the map of 16-bit
        // values scaled by 1/65535, of values up to 255 by 1/255.
        {"tiff_tiffcp_pal8_lzw.tif", {}, Image::PalettePixels, linear},
        {"tiff_hand_pal8_map255.tif", {}, Image::PalettePixels, linear},
        // A gamma-encoded container keeps the file's values under its curve;
        // palette entries are decoded into the map.
        {"tiff_pillow_rgb.tif", WithGamma(2.2f), Image::RGBAEncoded8, gamma22},
        {"tiff_tiffcp_pal8_lzw.tif", WithGamma(2.2f), Image::PalettePixels, gamma22},
        // Without gamma correction a default gamma is not applied.
        {"tiff_tiffcp_grey_packbits.tif",
         []
         {
             Image::ReadOptions o = WithGamma(2.2f);
             o.gammaCorrect = false;
             return o;
         }(),
         Image::RGBALinear8, linear},
        // A layout asked for is the one made.
        {"tiff_pillow_rgba_deflate.tif",
         []
         {
             Image::ReadOptions o;
             o.dataType = Image::RGBFTFloat;
             return o;
         }(),
         Image::RGBFTFloat, linear},
        {"tiff_tiffcp_pal8_lzw.tif",
         []
         {
             Image::ReadOptions o;
             o.dataType = Image::RGBLinear16;
             return o;
         }(),
         Image::RGBLinear16, linear},
    };
    for (const Case& c : cases)
    {
        const std::string what = std::string(c.file) + " as type " + std::to_string(int(c.type));
        const std::unique_ptr<Image> image = Read(Fixture(c.file), c.options);
        ASSERT_NE(image, nullptr) << what;
        EXPECT_EQ(image->GetImageDataType(), c.type) << what;
        EXPECT_TRUE(image->IsPremultiplied()) << what;
        ExpectPixels(image.get(), ExpectedFor(c.file), c.decode, what);
    }
}

TEST(TiffRead, PaletteMapHoldsTheFileEntries)
{
    // Entry i of the committed palettes is (47 i, 101 i + 13, 255 - 3 i),
    // each mod 256, as 16-bit values 257 v or as 8-bit values.
    for (const char* file : {"tiff_tiffcp_pal8_lzw.tif", "tiff_hand_pal8_map255.tif"})
    {
        const std::unique_ptr<Image> image = Read(Fixture(file));
        ASSERT_NE(image, nullptr) << file;
        std::vector<Image::RGBMapEntry> map;
        image->GetColourMap(map);
        ASSERT_EQ(map.size(), 256u) << file;
        for (int i : {0, 1, 77, 255})
        {
            EXPECT_NEAR(map[i].red, (i * 47 % 256) / 255.0f, 1e-6f) << file << " " << i;
            EXPECT_NEAR(map[i].green, ((i * 101 + 13) % 256) / 255.0f, 1e-6f) << file << " " << i;
            EXPECT_NEAR(map[i].blue, ((255 - 3 * i) % 256 + 256) % 256 / 255.0f, 1e-6f) << file << " " << i;
        }
    }
}

TEST(TiffRead, PremultipliedUnlessTheOptionsSayOtherwise)
{
    // The override says what the file's values are: they are stored as the
    // library delivers them, under that flag.
    for (const char* file : {"tiff_pillow_rgba_deflate.tif", "tiff_tiffcp_pal8_lzw.tif"})
        for (bool premultiply : {false, true})
        {
            Image::ReadOptions o;
            o.premultiplyOverride = true;
            o.premultiply = premultiply;
            const std::unique_ptr<Image> image = Read(Fixture(file), o);
            ASSERT_NE(image, nullptr) << file;
            EXPECT_EQ(image->IsPremultiplied(), premultiply) << file;
            ExpectPixels(
                image.get(), ExpectedFor(file), [](float v) { return v; }, file);
        }
}

TEST(TiffRead, SixteenBitSamplesAddOneWarning)
{
    Image::ReadOptions o;
    o.warnings.push_back("earlier");
    const std::unique_ptr<Image> image = Read(Fixture("tiff_magick_rgb16.tif"), o);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(o.warnings.size(), 2u);
    EXPECT_EQ(o.warnings[0], "earlier");
    EXPECT_EQ(o.warnings[1], "Warning: reading 16 bits/sample TIFF file; components crunched to 8");

    Image::ReadOptions plain;
    ASSERT_NE(Read(Fixture("tiff_pillow_rgb.tif"), plain), nullptr);
    EXPECT_TRUE(plain.warnings.empty());
}

TEST(TiffRead, DataTheLibraryCannotOpenOrDecodeGivesNoImage)
{
    const Bytes rgb = Fixture("tiff_pillow_rgb.tif");
    struct Case
    {
        std::string what;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"PNG magic", Text("\x89PNG\r\n\x1a\n\0\0\0\0")},
        {"wrong byte order mark", Concat(Text("MM"), Bytes(rgb.begin() + 2, rgb.end()))},
        {"width 0", Fixture("tiff_hand_width0.tif")},
        {"strip that is no LZW stream", Fixture("tiff_hand_bad_lzw.tif")},
        {"palette strip that is no LZW stream", Fixture("tiff_hand_pal8_bad_lzw.tif")},
    };
    // Cut short inside the header, the first directory and the strip data.
    for (std::size_t n : {std::size_t(4), std::size_t(7), std::size_t(8), std::size_t(9), std::size_t(200),
                          std::size_t(1087), rgb.size() - 1})
        cases.push_back(
            {"tiff_pillow_rgb.tif cut to " + std::to_string(n), Bytes(rgb.begin(), rgb.begin() + n)});
    for (const Case& c : cases)
    {
        Image::ReadOptions o;
        EXPECT_EQ(Read(c.bytes, o), nullptr) << c.what;
        EXPECT_TRUE(o.warnings.empty()) << c.what;
    }

    // The dispatcher passes the missing image on.
    const Bytes text = Text("not a TIFF at all");
    IMemStream in(text.data(), text.size(), 0);
    EXPECT_EQ(std::unique_ptr<Image>(Image::Read(Image::TIFF, &in, Image::ReadOptions())), nullptr);
}

// The end of the last strip or tile of a file's first image.
std::uint64_t PixelDataEnd(const std::string& file)
{
    const std::string path = std::string(QEL_TEST_SOURCE_DIR) + "/base/image/data/" + file;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr) << path;
    std::uint64_t end = 0;
    for (std::uint32_t i = 0; tif != nullptr && i < TIFFNumberOfStrips(tif); ++i)
        end = std::max(end, TIFFGetStrileOffset(tif, i) + TIFFGetStrileByteCount(tif, i));
    if (tif != nullptr)
        TIFFClose(tif);
    return end;
}

TEST(TiffRead, EveryTruncationEndsInOrder)
{
    // A prefix that cuts into the pixel data gives no image. A longer one
    // loses only tags after the data, which the library may do without
    // (a palette file without its colour map reads as grey): it gives no
    // image or one of the full size.
    for (const char* file :
         {"tiff_tiffcp_pal8_lzw.tif", "tiff_pillow_rgba_deflate.tif", "tiff_tiffcp_bilevel_g4.tif",
          "tiff_tiffcp_rgb_lzw_tiled.tif", "tiff_tiffcp_grey_packbits.tif"})
    {
        const Bytes whole = Fixture(file);
        const Expected e = ExpectedFor(file);
        const std::uint64_t dataEnd = PixelDataEnd(file);
        ASSERT_GT(dataEnd, 8u) << file;
        for (std::size_t n = 0; n < whole.size(); ++n)
        {
            const std::unique_ptr<Image> image = Read(Bytes(whole.begin(), whole.begin() + n));
            if (n < dataEnd)
                EXPECT_EQ(image, nullptr) << file << " cut to " << n;
            else if (image != nullptr)
            {
                EXPECT_EQ(image->GetWidth(), e.width) << file << " cut to " << n;
                EXPECT_EQ(image->GetHeight(), e.height) << file << " cut to " << n;
            }
        }
    }
}

TEST(TiffRead, SizesAboveTheLimitAreRefused)
{
    // 65535 x 65535 pixels claimed by a file of a few bytes.
    ReadFailure f = ReadError(&Tiff::Read, Fixture("tiff_hand_huge.tif"));
    EXPECT_EQ(f.code, CannotAccessFileData);
    EXPECT_EQ(f.text, "TIFF image too large");

    // A caller's smaller limit; one pixel more than the file's 20 x 18 fails.
    const Bytes rgb = Fixture("tiff_pillow_rgb.tif");
    IMemStream in(rgb.data(), rgb.size(), 0);
    EXPECT_NE(std::unique_ptr<Image>(Tiff::Read(&in, Image::ReadOptions(), 360)), nullptr);
    IMemStream again(rgb.data(), rgb.size(), 0);
    try
    {
        std::unique_ptr<Image> image(Tiff::Read(&again, Image::ReadOptions(), 359));
        ADD_FAILURE() << "read succeeded";
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "TIFF image too large");
    }
}

// libtiff writes what no program here offers: a 16-bit palette, whose
// colour map has 3 x 65536 entries.
TEST(TiffRead, SixteenBitPaletteIsRefused)
{
    TempDir dir;
    const std::string path = dir.At("pal16.tif");
    {
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
        std::vector<std::uint16_t> map(65536 * 3, 1000);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + 65536, map.data() + 2 * 65536);
        std::uint16_t row[2] = {300, 40000};
        for (std::uint32_t y = 0; y < 2; ++y)
            ASSERT_EQ(TIFFWriteScanline(tif, row, y, 0), 1);
        TIFFClose(tif);
    }
    IStream in(0);
    ASSERT_TRUE(in.open(UTF8toUCS2Lenient(path)));
    Image::ReadOptions o;
    try
    {
        std::unique_ptr<Image> image(Tiff::Read(&in, o));
        ADD_FAILURE() << "read succeeded";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.error_code(), CannotAccessFileData);
        EXPECT_STREQ(e.what(), "Unsupported 16-bit palette in TIFF image");
    }
}

TEST(TiffRead, ReadsFromAFileStream)
{
    IStream in(0);
    ASSERT_TRUE(in.open(UTF8toUCS2Lenient(std::string(QEL_TEST_SOURCE_DIR) +
                                          "/base/image/data/tiff_tiffcp_rgb_lzw_tiled.tif")));
    const std::unique_ptr<Image> image(Image::Read(Image::TIFF, &in, Image::ReadOptions()));
    ASSERT_NE(image, nullptr);
    ExpectPixels(
        image.get(), ExpectedFor("tiff_tiffcp_rgb_lzw_tiled.tif"), [](float v) { return v; }, "file");
}

} // namespace
