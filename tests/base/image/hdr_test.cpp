/*
 * Checks how pictures with a shared exponent are read and written, from the four bytes of one
 * pixel up to whole files in memory. The writing tests build a float image, write it without gamma
 * conversion and compare the scanline bytes behind the header, while the reading tests start from
 * fixtures or from a header and rows put together by hand and compare float pixels. Damaged input
 * is judged by error text and code, and failed writes by limiting the room at chosen offsets. The
 * tests share only a constant reader pointer, so their order does not matter.
 */
#include "base/image/hdr.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/metadata.h"
#include "testsupport/imageformattest.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

// The cast picks the form of HDR::Read that has the ImageReader signature. The pixel limit check
// in DamagedFilesGiveTheirErrors calls it with a third argument instead.
const ImageReader kRead = static_cast<ImageReader>(&HDR::Read);

// Bytes after the resolution line of a written file.
Bytes Scanlines(const Bytes& file)
{
    const std::string text(file.begin(), file.end());
    // The header comes before the binary data, so the first match is the resolution line, and the
    // leading newline ties the match to the start of a line. EXPECT is used because a fatal
    // assertion cannot stand in a function that returns a value.
    const std::size_t at = text.find("\n-Y ");
    EXPECT_NE(at, std::string::npos);
    const std::size_t end = text.find('\n', at + 1);
    return Bytes(file.begin() + std::ptrdiff_t(end + 1), file.end());
}

// A float image one row high whose green is 1 everywhere, so that every
// pixel has exponent 129 and red mantissa 128 x red.
std::unique_ptr<Image> RedMantissas(const std::vector<unsigned int>& mantissas)
{
    // Green at 1 is 0.5 x 2^1, which gives the exponent byte 128 + 1 and the mantissa 128. A red
    // of 10 / 128 then becomes mantissa 10, and the pixel is 10, 128, 0, 129. Mantissas must stay
    // below 256: at 256 red would be 2 and raise the shared exponent.
    std::unique_ptr<Image> img(Image::Create(unsigned(mantissas.size()), 1, Image::RGBFTFloat, false));
    for (unsigned int x = 0; x < mantissas.size(); ++x)
        img->SetRGBFTValue(x, 0, float(mantissas[x]) / 128.0f, 1.0f, 0.0f, 0.0f, 0.0f);
    return img;
}

Image::WriteOptions LinearWrite()
{
    // With a neutral working curve the samples reach the file unchanged, which the exact byte
    // comparisons depend on.
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    return w;
}

void ExpectRGB(const Image* img, unsigned int x, unsigned int y, float r, float g, float b)
{
    float ar, ag, ab;
    img->GetRGBValue(x, y, ar, ag, ab);
    EXPECT_FLOAT_EQ(ar, r) << x << "," << y;
    EXPECT_FLOAT_EQ(ag, g) << x << "," << y;
    EXPECT_FLOAT_EQ(ab, b) << x << "," << y;
}

Bytes Header(const std::string& resolution)
{
    // The empty line ends the header, and the resolution line must follow it directly.
    return Text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + resolution + "\n");
}

} // namespace

TEST(HdrPixels, SharedExponentEncoding)
{
    // Pixel 1 is left as created and pixel 2 is too faint to be stored, so both must encode as
    // four zero bytes.
    std::unique_ptr<Image> img(Image::Create(3, 1, Image::RGBFTFloat, false));
    img->SetRGBFTValue(0, 0, 1.0f, 0.5f, 0.25f, 0.0f, 0.0f);
    img->SetRGBFTValue(2, 0, 1e-33f, 0.0f, 0.0f, 0.0f, 0.0f);
    NoDither none;
    const GammaCurvePtr neutral = NeutralGammaCurve::Get();
    HDR::RGBE p;
    // The largest component, 1, sets the exponent 129 for all three, and the mantissas are 128
    // times the values: 128, 64 and 32.
    HDR::GetRGBE(p, img.get(), 0, 0, neutral, none);
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{128, 64, 32, 129}));
    for (unsigned int x : {1u, 2u})
    {
        HDR::GetRGBE(p, img.get(), x, 0, neutral, none);
        EXPECT_EQ(Bytes(p, p + 4), (Bytes{0, 0, 0, 0}));
    }

    // Decoding: (mantissa + 0.5) x 2^(E - 136), exponent 0 black.
    const unsigned char row[] = {128, 64, 32, 129, 200, 200, 200, 0, 255, 0, 1, 136};
    // A null curve stores the decoded values as they are. The second pixel is black although its
    // mantissas are 200, because its exponent is 0. The third has exponent 136, a scale of 1, so
    // 255, 0 and 1 become 255.5, 0.5 and 1.5.
    HDR::SetRGBE(row, img.get(), 0, 3, GammaCurvePtr());
    ExpectRGB(img.get(), 0, 0, 128.5f / 128, 64.5f / 128, 32.5f / 128);
    ExpectRGB(img.get(), 1, 0, 0, 0, 0);
    ExpectRGB(img.get(), 2, 0, 255.5f, 0.5f, 1.5f);
}

TEST(HdrWrite, HeaderAndScanlineForms)
{
    // Supplies the two comment lines that the writer is expected to put in the header.
    const Metadata meta;
    std::unique_ptr<Image> img = RedMantissas({10, 10, 10, 20, 20, 20, 20, 30});
    const Bytes file = WriteBytes(&HDR::Write, img.get(), LinearWrite());
    const std::string text(file.begin(), file.end());
    // The software line is compared in full, so a change of the version string has to be made here
    // too.
    const std::string expectedStart = "#?RADIANCE\nSOFTWARE=Vantor 1.37.0.0-beta.4\nCREATION_TIME=";
    EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
    const std::string expectedEnd = "Z\nCOMMENT=" + meta.getComment1() + "\nCOMMENT=" + meta.getComment2() +
                                    "\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 8\n";
    // The 19 characters skipped are the date and time up to the seconds, which differ from run to
    // run. The "Z" after them is compared again.
    EXPECT_EQ(text.substr(expectedStart.size() + 19, expectedEnd.size()), expectedEnd);

    // Width 8: the run-length form. A A A B B B B C is a short run, a run and
    // a literal; the other channels are runs of 8.
    EXPECT_EQ(Scanlines(file), (Bytes{2, 2, 0, 8, 131, 10, 132, 20, 1, 30, 136, 128, 136, 0, 136, 129}));

    // Ten equal bytes are one run.
    EXPECT_EQ(Scanlines(WriteBytes(&HDR::Write, RedMantissas(std::vector<unsigned int>(10, 128)).get(),
                                   LinearWrite())),
              (Bytes{2, 2, 0, 10, 138, 128, 138, 128, 138, 0, 138, 129}));

    // 200 bytes without two equal neighbours: literals of 128 and 72; runs
    // stop at 127.
    std::vector<unsigned int> alternating(200);
    for (unsigned int x = 0; x < 200; ++x)
        alternating[x] = 10 + x % 2;
    const Bytes lines = Scanlines(WriteBytes(&HDR::Write, RedMantissas(alternating).get(), LinearWrite()));
    // Four start bytes, then red as two literals with a count byte each, then three channels of
    // two runs, each run two bytes long.
    ASSERT_EQ(lines.size(), 4u + 1 + 128 + 1 + 72 + 3 * 4);
    // 128 is the largest literal count and not a run of length 0.
    EXPECT_EQ(lines[4], 128);
    EXPECT_EQ(lines[5 + 128], 72);
    // Red takes 1 + 128 + 1 + 72 = 202 bytes after the start bytes. The constant channels need two
    // runs, since 200 is 127 + 73: counts 255 and 201.
    EXPECT_EQ(Bytes(lines.begin() + 4 + 202, lines.end()),
              (Bytes{255, 128, 201, 128, 255, 0, 201, 0, 255, 129, 201, 129}));

    // Widths 7 and 40000 are written flat.
    EXPECT_EQ(Scanlines(WriteBytes(&HDR::Write, RedMantissas(std::vector<unsigned int>(7, 64)).get(),
                                   LinearWrite())),
              Concat(Bytes{64, 128, 0, 129, 64, 128, 0, 129, 64, 128, 0, 129, 64, 128, 0, 129},
                     Bytes{64, 128, 0, 129, 64, 128, 0, 129, 64, 128, 0, 129}));
    const Bytes wide = Scanlines(
        WriteBytes(&HDR::Write, RedMantissas(std::vector<unsigned int>(40000, 64)).get(), LinearWrite()));
    // 40000 does not fit in the 15 bits that the start bytes leave for the width, so the row is
    // exactly 4 bytes per pixel.
    ASSERT_EQ(wide.size(), 160000u);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 4), (Bytes{64, 128, 0, 129}));
}

TEST(HdrRead, FilesMadeElsewhere)
{
    // ImageMagick: a vertical gradient from red to blue, run-length encoded
    // (a zero mantissa still carries half a step).
    std::unique_ptr<Image> img = ReadBytes(kRead, Fixture("hdr_magick_rle.hdr"));
    EXPECT_EQ(img->GetImageDataType(), Image::RGBFTFloat);
    ASSERT_EQ(img->GetWidth(), 10u);
    ASSERT_EQ(img->GetHeight(), 3u);
    for (unsigned int x = 0; x < 10; ++x)
    {
        // The divisor is 2^(136 - E): 128 for exponent 129 in the outer rows and 256 for exponent
        // 128 in the middle one.
        ExpectRGB(img.get(), x, 0, 128.5f / 128, 0.5f / 128, 0.5f / 128);
        ExpectRGB(img.get(), x, 1, 128.5f / 256, 0.5f / 256, 128.5f / 256);
        ExpectRGB(img.get(), x, 2, 0.5f / 128, 0.5f / 128, 128.5f / 128);
    }

    // Flat rows, "+Y" taken as top-down, a repeat pixel of the old form.
    img = ReadBytes(kRead, Fixture("hdr_handmade_oldform.hdr"));
    ASSERT_EQ(img->GetWidth(), 5u);
    ASSERT_EQ(img->GetHeight(), 2u);
    ExpectRGB(img.get(), 0, 0, 128.5f / 128, 64.5f / 128, 32.5f / 128);
    ExpectRGB(img.get(), 1, 0, 0, 0, 0);
    // Full mantissas with a scale of 1, exponent 136. The factor 16 of the last pixel stands for
    // exponent 140.
    ExpectRGB(img.get(), 2, 0, 255.5f, 255.5f, 255.5f);
    ExpectRGB(img.get(), 4, 0, 10.5f * 16, 20.5f * 16, 30.5f * 16);
    for (unsigned int x = 0; x < 5; ++x)
        ExpectRGB(img.get(), x, 1, 128.5f / 64, 0.5f / 64, 0.5f / 64);
}

TEST(HdrRead, RowOrderAndOldFormRepeats)
{
    // +Y 10 +X 20: ten rows of twenty, image row 0 first.
    Bytes file = Header("+Y 10 +X 20");
    // The red mantissa is the row number, so rows stored in the wrong order would show. 148 is a
    // run of 20, the full width.
    for (unsigned int y = 0; y < 10; ++y)
        file = Concat(file, {2, 2, 0, 20, 148, std::uint8_t(y), 148, 0, 148, 0, 148, 129});
    std::unique_ptr<Image> img = ReadBytes(kRead, file);
    ASSERT_EQ(img->GetWidth(), 20u);
    ASSERT_EQ(img->GetHeight(), 10u);
    // The last column is checked, which shows that the runs reached the end of the row.
    for (unsigned int y = 0; y < 10; ++y)
        ExpectRGB(img.get(), 19, y, (float(y) + 0.5f) / 128, 0.5f / 128, 0.5f / 128);

    // After a pixel P, the repeat pixels 1,1,1,2 and 1,1,1,1 repeat P
    // 2 + 256 times; a row whose first byte is not 2 is flat.
    img = ReadBytes(kRead, Concat(Header("-Y 1 +X 259"), {100, 50, 25, 129, 1, 1, 1, 2, 1, 1, 1, 1}));
    // Pixel 0 is P itself, the first repeat fills 1 and 2, and the second fills 3 to 258. Its
    // count of 1 stands for 256 because a repeat directly after another is shifted up by 8 bits.
    for (unsigned int x : {0u, 1u, 2u, 3u, 258u})
        ExpectRGB(img.get(), x, 0, 100.5f / 128, 50.5f / 128, 25.5f / 128);
    // A row starting 2, 2 with a length byte whose top bit is set is flat.
    img = ReadBytes(kRead, Concat(Header("-Y 1 +X 8"), {2, 2, 200, 129, 1, 1, 1, 7}));
    // The first four bytes are an ordinary pixel with blue mantissa 200, and the repeat of 7 fills
    // the other seven places.
    ExpectRGB(img.get(), 7, 0, 2.5f / 128, 2.5f / 128, 200.5f / 128);
}

TEST(HdrRead, GammaHandling)
{
    // Mantissa 128 with exponent 128 decodes to 128.5 / 256, about 0.502, which is also 128 on the
    // 8-bit scale if no curve is applied.
    const Bytes file = Concat(Header("-Y 1 +X 1"), {128, 128, 128, 128});
    Image::ReadOptions o;
    o.gammaCorrect = true;
    o.workingGamma = SRGBGammaCurve::Get();
    std::unique_ptr<Image> img = ReadBytes(kRead, file, o);
    const float linear = 128.5f / 256;
    ExpectRGB(img.get(), 0, 0, SRGBGammaCurve::Get()->Encode(linear), SRGBGammaCurve::Get()->Encode(linear),
              SRGBGammaCurve::Get()->Encode(linear));
    // The file is taken as linear unless overridden.
    o.defaultGamma = SRGBGammaCurve::Get();
    // A default gamma alone has no effect here: the linear value is still encoded for the working
    // space and comes out near 188. Had the default been used, the two equal curves would cancel
    // and give 128.
    EXPECT_NE(RGBA8(ReadBytes(kRead, file, o).get(), 0, 0)[0], 128);
    // Now the file's curve is the given one. Decoding and encoding with the same curve cancel, so
    // the stored value comes back.
    o.gammaOverride = true;
    img = ReadBytes(kRead, file, o);
    ExpectRGB(img.get(), 0, 0, linear, linear, linear);
}

TEST(HdrRead, DamagedFilesGiveTheirErrors)
{
    const char* const badHeader = "Bad HDR file header";
    const char* const eof = "Invalid HDR file (unexpected EOF)";
    const char* const badRun = "Invalid HDR file (bad run length)";
    // A complete row of width 8: start bytes, then one run of 8 (136) for each of the four
    // channels.
    const Bytes goodRow8 = {2, 2, 0, 8, 136, 1, 136, 1, 136, 1, 136, 129};
    struct Case
    {
        const char* what;
        Bytes file;
        const char* text;
    };
    // Width 8 is read in the run-length form and width 3 flat, so a file without rows gives
    // different texts for the two. Run count 137 means 9 bytes in a row of 8. A repeat pixel needs
    // a pixel before it and must not go beyond the width. In the last case the four repeats with
    // count 0 add no pixels but each moves the next count up by 8 bits, so the final 1 would be
    // shifted by 32.
    const Case cases[] = {
        {"empty", {}, badHeader},
        {"no resolution line", Text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n"), badHeader},
        {"one number", Header("-Y 2 +X"), badHeader},
        {"no axis", Header("-Y 2 3"), badHeader},
        {"zero width", Header("-Y 2 +X 0"), badHeader},
        {"negative height", Header("-Y -2 +X 3"), badHeader},
        {"too many pixels", Header("-Y 100000 +X 100000"), badHeader},
        {"no rows", Header("-Y 2 +X 8"), "Incomplete HDR file"},
        {"no flat rows", Header("-Y 2 +X 3"), eof},
        {"missing row", Concat(Concat(Header("-Y 3 +X 8"), goodRow8), goodRow8), "Incomplete HDR file"},
        {"cut start", Concat(Concat(Header("-Y 2 +X 8"), goodRow8), {2}), "Incomplete or invalid HDR file"},
        {"length mismatch", Concat(Header("-Y 1 +X 8"), {2, 2, 0, 9, 0, 0, 0, 0}),
         "Invalid HDR file (length mismatch)"},
        {"run past the row", Concat(Header("-Y 1 +X 8"), {2, 2, 0, 8, 137, 5, 0, 0}), badRun},
        {"literal past the row", Concat(Header("-Y 1 +X 8"), {2, 2, 0, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         badRun},
        {"cut channel", Concat(Header("-Y 1 +X 8"), {2, 2, 0, 8, 136, 5, 136}), eof},
        {"cut literal", Concat(Header("-Y 1 +X 8"), {2, 2, 0, 8, 8, 1, 2, 3}), eof},
        {"cut flat row", Concat(Header("-Y 1 +X 3"), {1, 2, 3, 4, 5, 6}), eof},
        {"repeat first", Concat(Header("-Y 1 +X 3"), {1, 1, 1, 1, 9, 9, 9, 9}), badRun},
        {"repeat past the row", Concat(Header("-Y 1 +X 3"), {9, 9, 9, 9, 1, 1, 1, 5}), badRun},
        {"repeats past 32 bits", Concat(Header("-Y 1 +X 5"), {9, 9, 9, 9, 1, 1, 1, 0, 1, 1, 1, 0,
                                                              1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1}),
         badRun},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ReadFailure f = ReadError(kRead, c.file);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.code, CannotAccessFileData);
    }

    // Sixteen bytes are four complete flat pixels, and 9 starts neither a run-length row nor a
    // repeat. The limit of 3 pixels is thus what makes the read fail.
    const Bytes small = Concat(Header("-Y 2 +X 2"), Bytes(16, 9));
    IMemStream in(small.data(), small.size(), 0);
    EXPECT_THROW(std::unique_ptr<Image>(HDR::Read(&in, Image::ReadOptions(), 3)), Exception);
}

TEST(HdrWrite, RoundTripAndFailures)
{
    // Width 5 is written flat and width 9 in the run-length form, so both ways out and back are
    // covered.
    for (unsigned int width : {5u, 9u})
    {
        std::unique_ptr<Image> img(Image::Create(width, 3, Image::RGBFTFloat, false));
        for (unsigned int y = 0; y < 3; ++y)
            for (unsigned int x = 0; x < width; ++x)
                img->SetRGBFTValue(x, y, float(x) * 0.37f, float(y) * 3.1f + 0.01f, 1000.0f / float(x + 1), 0,
                                   0);
        // For a black pixel the tolerance below is 0, so it must come back as exactly 0.
        img->SetRGBFTValue(1, 1, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        const Bytes file = WriteBytes(&HDR::Write, img.get(), LinearWrite());
        std::unique_ptr<Image> back = ReadBytes(kRead, file);
        for (unsigned int y = 0; y < 3; ++y)
            for (unsigned int x = 0; x < width; ++x)
            {
                float a[3], b[3];
                img->GetRGBValue(x, y, a[0], a[1], a[2]);
                back->GetRGBValue(x, y, b[0], b[1], b[2]);
                // The three channels share the exponent of the largest, whose mantissa is at least
                // 128, so one mantissa step is at most top / 128. A small channel beside a large
                // one can be far off in relative terms: at 0,0 blue is 1000 and the step is 4, so
                // a green of 0.01 comes back as 2.
                const float top = std::max(a[0], std::max(a[1], a[2]));
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(b[c], a[c], top / 128.0f) << width << " " << x << "," << y << " " << c;
            }

        // The last argument is the number of bytes there is room for. 30 runs out inside the
        // header and size - 1 at the very last byte, while the exact size must succeed with an
        // empty error text.
        EXPECT_EQ(WriteErrorAt(&HDR::Write, img.get(), LinearWrite(), 30),
                  "Failed to write data to HDR file");
        EXPECT_EQ(WriteErrorAt(&HDR::Write, img.get(), LinearWrite(), file.size() - 1),
                  "Failed to write data to HDR file");
        EXPECT_EQ(WriteErrorAt(&HDR::Write, img.get(), LinearWrite(), file.size()), "");
        // Full at a write boundary: after the first line, after the header.
        const std::string text(file.begin(), file.end());
        // The offset just behind the newline that ends the resolution line, where the first
        // scanline begins.
        const std::size_t header = text.find('\n', text.find("\n-Y ") + 1) + 1;
        // 11 is the length of the first header line with its newline. At both offsets what came
        // before fits completely, so the failure has to be noticed on the write that follows.
        for (std::size_t boundary : {std::size_t(11), header})
            EXPECT_EQ(WriteErrorAt(&HDR::Write, img.get(), LinearWrite(), boundary),
                      "Failed to write data to HDR file")
                << boundary;
    }
}
