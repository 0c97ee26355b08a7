/*
 * Checks the PPM (colour) and PGM (grey) readers and the shared PPM writer against byte sequences
 * held in memory and fixture files made by other programs. The reading tests feed header text plus
 * samples to a reader through the helpers ReadBytes and ReadError, then compare the pixels or the
 * error text. The writing tests go the other way: they fill an image, capture the written bytes
 * and take them apart with Split. A last test joins both directions and then limits the output
 * size to see that a failed write is reported.
 */
#include "base/image/ppm.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/image/gamma.h"
#include "base/image/metadata.h"
#include "testsupport/imageformattest.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

const ImageReader kReadPpm = static_cast<ImageReader>(&Ppm::Read);
const ImageReader kReadPgm = static_cast<ImageReader>(&Pgm::Read);

float Red(const Image* img, unsigned int x, unsigned int y)
{
    float r, g, b;
    img->GetRGBValue(x, y, r, g, b);
    return r;
}

// The header lines of a written file and the bytes after them.
struct Written
{
    std::vector<std::string> lines;
    Bytes samples;
};

// Cuts by counting newlines rather than by parsing, so a caller must know how many header lines
// the writer emits, and the file must hold at least that many. Sample bytes that happen to equal a
// newline are unaffected, since counting stops after the last header line.
Written Split(const Bytes& file, int headerLines)
{
    Written w;
    std::size_t pos = 0;
    for (int i = 0; i < headerLines; ++i)
    {
        std::string line;
        while (pos < file.size() && file[pos] != '\n')
            line.push_back(char(file[pos++]));
        // Steps over the newline itself, so that it ends up neither in the line nor at the front
        // of the samples.
        ++pos;
        w.lines.push_back(line);
    }
    w.samples.assign(file.begin() + std::ptrdiff_t(pos), file.end());
    return w;
}

} // namespace

TEST(PpmRead, FilesWrittenByOtherTools)
{
    std::unique_ptr<Image> p6 = ReadBytes(kReadPpm, Fixture("ppm_pillow_rgb.ppm"));
    EXPECT_EQ(p6->GetImageDataType(), Image::RGBLinear8);
    // The fixture holds a gradient whose colour gives away its position: pixel (4, 2) must read as
    // 200, 200, 7. Swapped axes or channels would therefore show up. Alpha is 255 because the
    // format stores none.
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 5; ++x)
            EXPECT_EQ(RGBA8(p6.get(), x, y), (std::array<int, 4>{int(x * 50), int(y * 100), 7, 255}));

    // ImageMagick's plain forms of the palette picture (red, green, blue,
    // white cycling).
    std::unique_ptr<Image> p3 = ReadBytes(kReadPpm, Fixture("ppm_magick_plain.ppm"));
    EXPECT_EQ(RGBA8(p3.get(), 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(RGBA8(p3.get(), 3, 0), (std::array<int, 4>{255, 255, 255, 255}));
    // The palette index here is (x + y) % 4, so (4, 2) gives 6 % 4 = 2, which is blue.
    EXPECT_EQ(RGBA8(p3.get(), 4, 2), (std::array<int, 4>{0, 0, 255, 255}));

    std::unique_ptr<Image> p2 = ReadBytes(kReadPgm, Fixture("pgm_magick_plain.pgm"));
    EXPECT_EQ(p2->GetImageDataType(), Image::GrayLinear8);
    EXPECT_EQ(p2->GetWidth(), 5u);
    EXPECT_EQ(RGBA8(p2.get(), 3, 0)[0], 255);
    // Pixel (0, 1) is the green entry. Its grey value matches the Rec. 709 weight of green: 0.7152
    // * 255 = 182.4, stored as 182.
    EXPECT_EQ(RGBA8(p2.get(), 0, 1)[0], 182);

    std::unique_ptr<Image> p5 = ReadBytes(kReadPgm, Fixture("pgm_pillow_grey16.pgm"));
    EXPECT_EQ(p5->GetImageDataType(), Image::GrayLinear16);
    // Compared as a float because an 8-bit view would hide the low byte: 1000 / 65535 is about
    // 0.015, and a reader that swapped the two bytes would give a very different value.
    EXPECT_FLOAT_EQ(p5->GetGrayValue(1, 0), 1000.0f / 65535.0f);
    EXPECT_FLOAT_EQ(p5->GetGrayValue(2, 0), 1.0f);
    EXPECT_FLOAT_EQ(p5->GetGrayValue(2, 1), 12345.0f / 65535.0f);
}

TEST(PpmRead, HeaderLinesAndSamples)
{
    // Comments, empty lines and a comment after the size.
    std::unique_ptr<Image> img =
        ReadBytes(kReadPgm, Concat(Text("P5\n# made by hand\n\n2 1 # two pixels\n#\n255\n"), {7, 200}));
    // With a maximum of 255 the stored bytes come back unscaled, so 7 and 200 also prove that the
    // data start was found right after the newline that ends the maximum.
    EXPECT_EQ(RGBA8(img.get(), 0, 0)[0], 7);
    EXPECT_EQ(RGBA8(img.get(), 1, 0)[0], 200);

    // A first sample byte that is a carriage return belongs to the data.
    img = ReadBytes(kReadPgm, Concat(Text("P5\n2 1\n255\n"), {13, 10}));
    EXPECT_EQ(RGBA8(img.get(), 0, 0)[0], 13);
    EXPECT_EQ(RGBA8(img.get(), 1, 0)[0], 10);
    // With CR LF line ends the pair after 255 closes the header, and the single byte 10 that
    // follows is the sample. Skipping further white space here would swallow the pixel.
    img = ReadBytes(kReadPgm, Concat(Text("P5\r\n1 1\r\n255\r\n"), {10}));
    EXPECT_EQ(RGBA8(img.get(), 0, 0)[0], 10);

    // Size and maximum on one line: the maximum is looked for on the next.
    EXPECT_EQ(ReadError(kReadPpm, Concat(Text("P6\n1 1 255\n"), {'a', 'b', 'c'})).text,
              "Cannot read color depth from PPM image");

    // A maximum above 255 takes two bytes per sample, high first, and maps
    // the maximum to full intensity; samples above it are clamped.
    img = ReadBytes(kReadPpm, Concat(Text("P6\n2 1\n1000\n"),
                                     {0x03, 0xE8, 0x01, 0xF4, 0x00, 0x00, 0x04, 0xB0, 0, 0, 0, 0}));
    // The first pixel is 0x03E8 = 1000, 0x01F4 = 500 and 0. Scaled by the maximum of 1000 this
    // gives 1.0, 0.5 (about 128 of 255) and 0. The second pixel starts with 0x04B0 = 1200, which
    // is clamped to 1000.
    EXPECT_NEAR(Red(img.get(), 0, 0), 1.0f, 1e-6);
    EXPECT_NEAR(RGBA8(img.get(), 0, 0)[1], 128, 1);
    EXPECT_NEAR(Red(img.get(), 1, 0), 1.0f, 1e-6);

    // Plain samples: any white space, clamped to the maximum, and a run of
    // more than 49 digits continues as the next number.
    img = ReadBytes(kReadPpm,
                    Text("P3\n3 1\n100\n100 50\n\t0   200\r\n0 0\n" + std::string(49, '0') + "7 0 0"));
    EXPECT_NEAR(Red(img.get(), 0, 0), 1.0f, 1e-6);
    EXPECT_NEAR(RGBA8(img.get(), 0, 0)[1], 128, 1);
    EXPECT_NEAR(Red(img.get(), 1, 0), 1.0f, 1e-6); // 200 counts as 100
    EXPECT_NEAR(Red(img.get(), 2, 0), 0.0f, 1e-6);
    // The 49 zeros form one number, the red 0, and the 7 becomes the green sample: 7 / 100 * 255 =
    // 17.85. Read as a single number, the digits would have put 7 into red instead. The last 0 of
    // the text is surplus.
    EXPECT_NEAR(RGBA8(img.get(), 2, 0)[1], 18, 1); // the 50th digit, 7
    // Twenty nines exceed even a 64-bit integer, so the value has to saturate at the maximum
    // instead of wrapping round. The size also shares a line with the magic number here.
    img = ReadBytes(kReadPgm, Text("P2 2 1\n255\n99999999999999999999 3"));
    EXPECT_EQ(RGBA8(img.get(), 0, 0)[0], 255);
}

TEST(PpmRead, GammaAndDataTypes)
{
    Image::ReadOptions o;
    o.gammaCorrect = true;
    o.workingGamma = NeutralGammaCurve::Get();
    o.defaultGamma = SRGBGammaCurve::Get();
    std::unique_ptr<Image> img = ReadBytes(kReadPpm, Concat(Text("P6\n1 1\n255\n"), {128, 0, 255}), o);
    // The bytes stay encoded in the image and the curve is applied on access, so the stored 128
    // reads back as about 0.216 rather than 0.502.
    EXPECT_EQ(img->GetImageDataType(), Image::RGBEncoded8);
    EXPECT_NEAR(Red(img.get(), 0, 0), SRGBGammaCurve::Get()->Decode(128.0f / 255.0f), 1e-5);

    // Without a default gamma there is no curve, as the files state none.
    o.defaultGamma.reset();
    EXPECT_EQ(ReadBytes(kReadPpm, Concat(Text("P6\n1 1\n255\n"), {1, 2, 3}), o)->GetImageDataType(),
              Image::RGBLinear8);
    EXPECT_EQ(ReadBytes(kReadPgm, Concat(Text("P5\n1 1\n65535\n"), {1, 2}), o)->GetImageDataType(),
              Image::GrayLinear16);

    // An explicitly requested type wins over the one derived from the file, even when a grey file
    // goes into a colour type.
    o.dataType = Image::RGBFTFloat;
    EXPECT_EQ(ReadBytes(kReadPgm, Concat(Text("P5\n1 1\n255\n"), {9}), o)->GetImageDataType(),
              Image::RGBFTFloat);
}

TEST(PpmRead, DamagedFilesGiveTheirErrors)
{
    // One damaged file and the message expected from each reader. A null text skips that reader,
    // because the same bytes are a complete file for it: "ab" is one 16-bit grey sample but falls
    // short of the six bytes a colour pixel needs.
    struct Case
    {
        const char* file;
        const char* ppmText;
        const char* pgmText;
    };
    // Rows follow the order in which a file is parsed: magic number, size, maximum, samples. The
    // plain rows at the end show that a '#' is not accepted as a comment among the samples, and
    // that a number must not run into a letter, as in "2a".
    const Case cases[] = {
        {"Q6\n1 1\n255\n", "File is not in PPM format", "File is not in PGM format"},
        {"P", "Cannot read header of PPM image", "Cannot read header of PGM image"},
        {"P%\n", "Cannot read width and height from PPM image",
         "Cannot read width and height from PGM image"},
        {"P%\n# nothing but comments\n", "Cannot read width and height from PPM image",
         "Cannot read width and height from PGM image"},
        {"P%\n7\n255\n", "Cannot read width and height from PPM image",
         "Cannot read width and height from PGM image"},
        {"P%\n0 4\n255\n", "Invalid width or height read from PPM image",
         "Invalid width or height read from PGM image"},
        {"P%\n-3 4\n255\n", "Invalid width or height read from PPM image",
         "Invalid width or height read from PGM image"},
        {"P%\n99999999999 1\n255\n", "Invalid width or height read from PPM image",
         "Invalid width or height read from PGM image"},
        {"P%\n3 4\n", "Cannot read color depth from PPM image", "Cannot read color depth from PGM image"},
        {"P%\n3 4\nxyz\n", "Cannot read color depth from PPM image",
         "Cannot read color depth from PGM image"},
        {"P%\n1 1\n0\n", "Unsupported number of colors in PPM image",
         "Unsupported number of colors in PGM image"},
        {"P%\n1 1\n70000\n", "Unsupported number of colors in PPM image",
         "Unsupported number of colors in PGM image"},
        {"P%\n1 1\n-1\n", "Unsupported number of colors in PPM image",
         "Unsupported number of colors in PGM image"},
        {"P%\n2 2\n255\nab", "Unexpected EOF in PPM file", "Unexpected EOF in PGM file"},
        {"P%\n1 1\n65535\nab", "Unexpected EOF in PPM file", nullptr},
        {"P&\n1 1\n255\n1 2", "Invalid data in PGM/PPM file", nullptr},
        {"P&\n3 1\n255\n1 2 x", "Invalid data in PGM/PPM file", "Invalid data in PGM/PPM file"},
        {"P&\n2 1\n255\n1 2a 3", "Invalid data in PGM/PPM file", "Invalid data in PGM/PPM file"},
        {"P&\n2 1\n255\n1 #2 3", "Invalid data in PGM/PPM file", "Invalid data in PGM/PPM file"},
    };
    for (const Case& c : cases)
    {
        for (int colour = 0; colour < 2; ++colour)
        {
            const char* expected = colour ? c.ppmText : c.pgmText;
            if (expected == nullptr)
                continue;
            // Works on a copy, so the template in the table can be filled in once for each reader.
            std::string text = c.file;
            // '%' stands for the binary magic digit, '&' for the plain one.
            for (char& ch : text)
                if (ch == '%')
                    ch = colour ? '6' : '5';
                else if (ch == '&')
                    ch = colour ? '3' : '2';
            // Names the filled-in file in a failure message, which tells apart the rows and the
            // two readers sharing one loop body.
            SCOPED_TRACE(text);
            const ReadFailure f = ReadError(colour ? kReadPpm : kReadPgm, Text(text));
            EXPECT_EQ(f.text, expected);
            EXPECT_EQ(f.code, CannotAccessFileData);
        }
    }

    // Each reader knows only its own magic numbers.
    EXPECT_EQ(ReadError(kReadPpm, Text("P5\n1 1\n255\n\x01")).text, "File is not in PPM format");
    EXPECT_EQ(ReadError(kReadPgm, Text("P6\n1 1\n255\n\x01\x02\x03")).text, "File is not in PGM format");

    // The pixel limit is checked before anything is allocated.
    const Bytes f = Text("P5\n4 4\n255\n");
    // The image has 4 * 4 = 16 pixels, one more than the limit of 15 passed as the last argument.
    IMemStream in(f.data(), f.size(), 0);
    EXPECT_THROW(std::unique_ptr<Image>(Pgm::Read(&in, Image::ReadOptions(), 15)), Exception);
}

TEST(PpmWrite, HeaderAndSampleWidths)
{
    std::unique_ptr<Image> img(Image::Create(2, 1, Image::RGBFTFloat, false));
    img->SetRGBFTValue(0, 0, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f);
    img->SetRGBFTValue(1, 0, 0.25f, 1.0f, 1.0f, 0.0f, 0.0f);
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();

    const Metadata meta;
    w.bitsPerChannel = 12;
    // Seven lines are the magic number, software, date, two comments, size and maximum. The count
    // holds while each metadata comment fits on one line.
    Written out = Split(WriteBytes(&Ppm::Write, img.get(), w), 7);
    EXPECT_EQ(out.lines[0], "P6");
    EXPECT_EQ(out.lines[1], "# Software: Vantor 1.37.0.0-beta.4");
    EXPECT_EQ(out.lines[2].substr(0, 15), "# Render Date: ");
    EXPECT_EQ(out.lines[2].size(), 15u + 20u); // e.g. 2026-12-20 14:41:25Z
    EXPECT_EQ(out.lines[3], "# " + meta.getComment1());
    EXPECT_EQ(out.lines[4], "# " + meta.getComment2());
    EXPECT_EQ(out.lines[5], "2 1");
    EXPECT_EQ(out.lines[6], "4095");
    // No encoding gamma: the neutral curve.
    EXPECT_EQ(out.samples, (Bytes{0x0F, 0xFF, 0x08, 0x00, 0, 0, 0x04, 0x00, 0x0F, 0xFF, 0x0F, 0xFF}));

    w.bitsPerChannel = 8;
    out = Split(WriteBytes(&Ppm::Write, img.get(), w), 7);
    EXPECT_EQ(out.lines[6], "255");
    // The same colours at one byte per sample: 0.5 * 255 = 127.5 becomes 128 and 0.25 * 255 =
    // 63.75 becomes 64.
    EXPECT_EQ(out.samples, (Bytes{255, 128, 0, 64, 255, 255}));

    // Widths outside 5..16 are clamped; 0 follows the image's own depth.
    w.bitsPerChannel = 2;
    EXPECT_EQ(Split(WriteBytes(&Ppm::Write, img.get(), w), 7).lines[6], "31");
    w.bitsPerChannel = 30;
    EXPECT_EQ(Split(WriteBytes(&Ppm::Write, img.get(), w), 7).lines[6], "65535");
    w.bitsPerChannel = 0;
    EXPECT_EQ(Split(WriteBytes(&Ppm::Write, img.get(), w), 7).lines[6], "255");
    // With the width still 0, the floating-point image above came out with 8 bits, whereas this
    // 16-bit image keeps its 16.
    std::unique_ptr<Image> deep(Image::Create(2, 1, Image::RGBLinear16, false));
    EXPECT_EQ(Split(WriteBytes(&Ppm::Write, deep.get(), w), 7).lines[6], "65535");

    // Grey output is 16-bit "P5" whatever the width asked for; a 16-bit grey
    // image is written grey without asking.
    w.bitsPerChannel = 8;
    w.grayscale = true;
    out = Split(WriteBytes(&Ppm::Write, img.get(), w), 7);
    EXPECT_EQ(out.lines[0], "P5");
    EXPECT_EQ(out.lines[6], "65535");
    // Two pixels with one two-byte sample each.
    EXPECT_EQ(out.samples.size(), 4u);
    // Must be off again, so that the image type alone brings about the grey output below.
    w.grayscale = false;
    std::unique_ptr<Image> grey(Image::Create(3, 1, Image::GrayLinear16, false));
    grey->SetGrayValue(1, 0, 65535u);
    out = Split(WriteBytes(&Ppm::Write, grey.get(), w), 7);
    EXPECT_EQ(out.lines[0], "P5");
    EXPECT_EQ(out.samples, (Bytes{0, 0, 0xFF, 0xFF, 0, 0}));
}

TEST(PpmWrite, RoundTripAndFailures)
{
    std::unique_ptr<Image> img(Image::Create(7, 3, Image::RGBLinear16, false));
    // The factors keep all samples within 16 bits: the largest are 6 * 9000 = 54000 and 2 * 30000
    // = 60000, and blue falls no lower than 65535 - 12000 = 53535.
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 7; ++x)
            img->SetRGBValue(x, y, x * 9000u, y * 30000u, 65535u - x * y * 1000u);
    Image::WriteOptions w;
    w.bitsPerChannel = 16;
    std::unique_ptr<Image> back = ReadBytes(kReadPpm, WriteBytes(&Ppm::Write, img.get(), w));
    EXPECT_EQ(back->GetImageDataType(), Image::RGBLinear16);
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 7; ++x)
        {
            float a[3], b[3];
            img->GetRGBValue(x, y, a[0], a[1], a[2]);
            back->GetRGBValue(x, y, b[0], b[1], b[2]);
            for (int c = 0; c < 3; ++c)
                EXPECT_FLOAT_EQ(a[c], b[c]);
        }

    // Twenty bytes are used up inside the second header line, after the three bytes of "P6" and
    // its newline.
    EXPECT_EQ(WriteErrorAt(&Ppm::Write, img.get(), w, 20), "Cannot write PPM output data");
    // A size measured on one write can be used for the later ones because the date line, the part
    // that changes with time, has a fixed length.
    const std::size_t all = WriteBytes(&Ppm::Write, img.get(), w).size();
    EXPECT_EQ(WriteErrorAt(&Ppm::Write, img.get(), w, all - 1), "Cannot write PPM output data");
    EXPECT_EQ(WriteErrorAt(&Ppm::Write, img.get(), w, all), "");
    // Full at a write boundary: after the first header line, after the
    // header, after a row of 7 pixels of 6 bytes.
    const std::size_t header = all - 7 * 3 * 6;
    for (std::size_t boundary : {std::size_t(3), header, header + 7 * 6})
        EXPECT_EQ(WriteErrorAt(&Ppm::Write, img.get(), w, boundary), "Cannot write PPM output data")
            << boundary;
    w.grayscale = true;
    // The message follows the format being written, not the class whose Write was called.
    EXPECT_EQ(WriteErrorAt(&Ppm::Write, img.get(), w, 100), "Cannot write PGM output data");
}
