// Files written by the TGA, BMP and PPM writers, read back from disk by our
// readers and by Pillow.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileinputoutput.h"
#include "base/image/bmp.h"
#include "base/image/gamma.h"
#include "base/image/hdr.h"
#include "base/image/ppm.h"
#include "base/image/targa.h"
#include "base/unicode.h"
#include "testsupport/imageformattest.h"
#include "testsupport/tempdir.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

// The probe and the decoding run use the same interpreter, so a probe that passes speaks for the
// later run as well.
const char* const kPython = "/usr/bin/python3";

// The shell reports a missing interpreter and a failed import alike as a non-zero status, so both
// count as no Pillow. The output is discarded because only the status matters.
bool PillowAvailable()
{
    const std::string command = std::string(kPython) + " -c 'import PIL' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Pillow's view of each file, one line per file: width, height and every
// pixel as RGBA.
std::vector<std::vector<int>> PillowPixels(const std::vector<std::string>& paths)
{
    // The script sits inside shell single quotes, so its Python may use double quotes only.
    // Converting to RGBA gives four values per pixel whatever the file stores, so a 9 by 4 image
    // prints 2 + 9 * 4 * 4 = 146 numbers.
    std::string command =
        std::string(kPython) +
        " -c 'import sys; from PIL import Image\n"
        "for f in sys.argv[1:]:\n"
        "    im = Image.open(f).convert(\"RGBA\"); print(*im.size, *[v for p in im.getdata() for v in p])'";
    // Each path is wrapped in single quotes, which copes with spaces but requires paths that
    // contain no single quote themselves.
    for (const std::string& p : paths)
        command += " '" + p + "'";
    // Failures show up as missing entries: a pipe that cannot be opened gives an empty list, and a
    // script that stops at an unreadable file gives fewer lines than paths. The caller must
    // compare the counts before indexing.
    std::vector<std::vector<int>> files;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return files;
    std::string line;
    // c is an int so that EOF stays distinct from a byte of 0xFF. A line is stored only once its
    // newline arrives.
    for (int c; (c = std::fgetc(pipe)) != EOF;)
    {
        if (c != '\n')
        {
            line.push_back(char(c));
            continue;
        }
        std::istringstream in(line);
        files.emplace_back(std::istream_iterator<int>(in), std::istream_iterator<int>());
        line.clear();
    }
    pclose(pipe);
    return files;
}

// Columns 0 to 4 of a row are identical and opaque, which gives run-length coding something to
// pack. Columns 5 to 8 change with x and are partly transparent: red goes from 140 to 224 while
// alpha falls from 155 to 95.
std::unique_ptr<Image> TestImage()
{
    std::unique_ptr<Image> img(Image::Create(9, 4, Image::RGBALinear8, false));
    for (unsigned int y = 0; y < 4; ++y)
        for (unsigned int x = 0; x < 9; ++x)
            img->SetRGBAValue(x, y, x < 5 ? 200u : x * 28, y * 80, 17u, x < 5 ? 255u : 255 - x * 20);
    return img;
}

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not the
// calling test. Closing is asserted too, so the file is finished before it is read back.
void WriteFile(const std::string& path, ImageWriter writer, const Image* image,
               const Image::WriteOptions& options)
{
    OStream out(0);
    ASSERT_TRUE(out.open(UTF8toUCS2Lenient(path)));
    writer(&out, image, options);
    ASSERT_TRUE(out.close());
}

// This uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. The
// raw pointer from the reader is owned by the result from here on.
std::unique_ptr<Image> ReadFile(const std::string& path, ImageReader reader)
{
    IStream in(0);
    EXPECT_TRUE(in.open(UTF8toUCS2Lenient(path)));
    return std::unique_ptr<Image>(reader(&in, Image::ReadOptions()));
}

// What a file holds of a transparent pixel.
enum Colours
{
    Straight,       // colour and alpha
    StraightOpaque, // the colour without its alpha
    OverBlack       // the colour shown over black
};

// One row of the write and read-back table. The two expectations are separate because our reader
// and Pillow may see the same file differently, as with the alpha of rgba.bmp.
struct Output
{
    const char* name;
    ImageWriter writer;
    ImageReader reader;
    bool alpha;
    std::uint8_t compression;
    std::uint8_t bits;
    Colours here;   // read back by our reader
    Colours pillow; // read by Pillow (which takes 32-bit BMP data as colour only)
};

// Computes what a reader should report for a source pixel. For (5, 1), which is 140, 80, 17 with
// alpha 155, OverBlack gives 85, 49, 10 with alpha 255.
std::array<int, 4> Expected(const Image* img, unsigned int x, unsigned int y, Colours colours)
{
    std::array<int, 4> e = RGBA8(img, x, y);
    if (colours == OverBlack)
        for (int c = 0; c < 3; ++c)
            e[c] = int(std::lround(e[c] * e[3] / 255.0));
    // Alpha may be replaced only after the loop above has scaled the colours by it.
    if (colours != Straight)
        e[3] = 255;
    return e;
}

} // namespace

TEST(ImageFormatFiles, WrittenFilesReadBackHereAndInPillow)
{
    const bool pillow = PillowAvailable();
    TempDir dir("qelformats");
    const std::unique_ptr<Image> img = TestImage();
    // Without an alpha channel the formats differ: the TGA row expects the colour unchanged, while
    // the BMP and PPM rows expect it blended over black.
    const Output outputs[] = {
        {"plain.tga", &Targa::Write, static_cast<ImageReader>(&Targa::Read), false, 0, 8, StraightOpaque,
         StraightOpaque},
        {"rle.tga", &Targa::Write, static_cast<ImageReader>(&Targa::Read), true, 1, 8, Straight, Straight},
        {"rgb.bmp", &Bmp::Write, static_cast<ImageReader>(&Bmp::Read), false, 0, 8, OverBlack, OverBlack},
        {"rgba.bmp", &Bmp::Write, static_cast<ImageReader>(&Bmp::Read), true, 0, 8, Straight, StraightOpaque},
        {"rgb8.ppm", &Ppm::Write, static_cast<ImageReader>(&Ppm::Read), false, 0, 8, OverBlack, OverBlack},
        {"rgb16.ppm", &Ppm::Write, static_cast<ImageReader>(&Ppm::Read), false, 0, 16, OverBlack, OverBlack},
    };
    std::vector<std::string> paths;
    for (const Output& o : outputs)
    {
        SCOPED_TRACE(o.name);
        Image::WriteOptions w;
        // With neutral curves on both sides, stored samples can be compared with the source values
        // without any gamma conversion.
        w.workingGamma = NeutralGammaCurve::Get();
        w.encodingGamma = NeutralGammaCurve::Get();
        w.alphaChannel = o.alpha;
        w.compression = o.compression;
        w.bitsPerChannel = o.bits;
        const std::string path = dir.At(o.name);
        WriteFile(path, o.writer, img.get(), w);

        std::unique_ptr<Image> back = ReadFile(path, o.reader);
        ASSERT_EQ(back->GetWidth(), 9u);
        ASSERT_EQ(back->GetHeight(), 4u);
        for (unsigned int y = 0; y < 4; ++y)
            for (unsigned int x = 0; x < 9; ++x)
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR(RGBA8(back.get(), x, y)[c], Expected(img.get(), x, y, o.here)[c], 1)
                        << x << "," << y;

        // Paths are gathered in table order, so index i later names the same file in paths,
        // outputs and seen.
        paths.push_back(path);
    }

    // The skip comes after the loop so that our own readers are tested even without Pillow.
    if (!pillow)
        GTEST_SKIP() << "Pillow is missing: written files were only read back here";
    const std::vector<std::vector<int>> seen = PillowPixels(paths);
    ASSERT_EQ(seen.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        SCOPED_TRACE(outputs[i].name);
        // This must be an ASSERT because the loops below index up to the last value. Pixel (5, 1),
        // for example, starts at 2 + (1 * 9 + 5) * 4 = 58.
        ASSERT_EQ(seen[i].size(), 2u + 9 * 4 * 4);
        EXPECT_EQ(seen[i][0], 9);
        EXPECT_EQ(seen[i][1], 4);
        for (unsigned int y = 0; y < 4; ++y)
            for (unsigned int x = 0; x < 9; ++x)
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR(seen[i][2 + (y * 9 + x) * 4 + c],
                                Expected(img.get(), x, y, outputs[i].pillow)[c], 1)
                        << x << "," << y << " " << c;
    }
}

TEST(ImageFormatFiles, ShortFilesOnDiskFailWithoutLargeAllocations)
{
    // Headers that promise far more pixel data than the file holds fail
    // with the text a missing byte gives.
    TempDir dir("qelformats");
    struct Case
    {
        const char* name;
        Bytes bytes;
        ImageReader reader;
        const char* text;
    };
    Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0x40, 32, 0x20, 1, 2, 3};
    Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0};
    Put32LE(bmp, 16384);
    Put32LE(bmp, 16384);
    Put16LE(bmp, 1);
    Put16LE(bmp, 24);
    // The header has 18 + 4 + 4 + 2 + 2 = 30 bytes so far. Zero padding to 54 completes it and
    // leaves no pixel data at all.
    bmp.resize(54, 0);
    // The PPM, for instance, promises 16384 * 16384 * 3 = 805306368 bytes and supplies three.
    const Case cases[] = {
        {"big.tga", tga, static_cast<ImageReader>(&Targa::Read), "Cannot read data from targa image"},
        {"big.bmp", bmp, static_cast<ImageReader>(&Bmp::Read), "Error reading data from BMP image."},
        {"big.ppm", Text("P6\n16384 16384\n255\nabc"), static_cast<ImageReader>(&Ppm::Read),
         "Unexpected EOF in PPM file"},
        {"big.hdr", Text("#?RADIANCE\n\n-Y 16384 +X 16384\n\x02\x02"), static_cast<ImageReader>(&HDR::Read),
         "Incomplete HDR file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.At(c.name);
        {
            // The inner scope closes the stream, so the bytes are on disk before the reader opens
            // the file.
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        }
        IStream in(0);
        ASSERT_TRUE(in.open(UTF8toUCS2Lenient(path)));
        try
        {
            std::unique_ptr<Image> img(c.reader(&in, Image::ReadOptions()));
            ADD_FAILURE() << "read succeeded";
        }
        catch (const Exception& e)
        {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(ImageFormatFiles, DispatchReachesEachFormat)
{
    // The pixel set below has three different channel values, so swapped red and blue would be
    // noticed.
    std::unique_ptr<Image> img(Image::Create(9, 2, Image::RGBLinear8, false));
    img->SetRGBValue(3, 1, 255u, 128u, 0u);
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.encodingGamma = NeutralGammaCurve::Get();
    for (Image::ImageFileType type : {Image::TGA, Image::PPM, Image::BMP, Image::HDR})
    {
        SCOPED_TRACE(int(type));
        MemOStream out;
        Image::Write(type, &out, img.get(), w);
        IMemStream in(out.Bytes().data(), out.Bytes().size(), 0);
        std::unique_ptr<Image> back(Image::Read(type, &in, Image::ReadOptions()));
        ASSERT_EQ(back->GetWidth(), 9u);
        float r, g, b;
        back->GetRGBValue(3, 1, r, g, b);
        // The tolerance leaves room for the shared exponent of HDR, which at a peak of 1.0 stores
        // channels in steps of 1/128. Green, 128/255 or about 0.502, may thus return as 0.5.
        EXPECT_NEAR(r, 1.0f, 0.01f);
        EXPECT_NEAR(g, 128.0f / 255.0f, 0.01f);
        EXPECT_NEAR(b, 0.0f, 0.01f);
    }
    // PGM is tested by reading alone: one 8-bit grey sample must give a grey image type, not an
    // RGB one.
    const Bytes pgm = Text("P5\n1 1\n255\n\x80");
    IMemStream in(pgm.data(), pgm.size(), 0);
    std::unique_ptr<Image> grey(Image::Read(Image::PGM, &in, Image::ReadOptions()));
    EXPECT_EQ(grey->GetImageDataType(), Image::GrayLinear8);
}
