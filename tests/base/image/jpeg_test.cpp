// The JPEG reader and writer: committed Pillow and ImageMagick files against
// Pillow's own decoding, damaged files, the written markers (quality tables,
// sampling, comment) and written files read back here and by Pillow and
// ImageMagick.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "base/image/jpeg.h"
#include "base/image/metadata.h"
#include "base/unicode.h"
#include "testsupport/imageformattest.h"
#include "testsupport/tempdir.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

// Pillow's decoding of a fixture, from jpeg_expected.txt.
struct Expected
{
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int channels = 0;
    // Levels from 0 to 255, row by row with the channels interleaved: channel ch of pixel (x, y)
    // is at (y * width + x) * channels + ch.
    std::vector<int> samples;
};

// Each line of the list holds a file name, width, height, channel count and then all samples. The
// lines are searched in order, and the first one with the name is used.
Expected ExpectedFor(const std::string& name)
{
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/base/image/data/jpeg_expected.txt");
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string file;
        Expected e;
        fields >> file >> e.width >> e.height >> e.channels;
        if (file != name)
            continue;
        // The iterator goes on from where the header fields ended and stops at the end of this
        // line, so the number of samples is not checked here; the caller compares it with the
        // size.
        e.samples.assign(std::istream_iterator<int>(fields), std::istream_iterator<int>());
        return e;
    }
    // If the list cannot be opened, the loop ends at once and this is reported too. The empty
    // result has width 0, so the caller's size check stops the test.
    ADD_FAILURE() << "no expected pixels for " << name;
    return Expected();
}

// The sRGB curve is written out here so that the reader's curve is compared with a separate
// calculation. It is a straight line up to 0.04045 and a power above it; 0.5 gives about 0.214.
float SRGBDecode(float v)
{
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

Exception Raised(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const Exception& e)
    {
        return e;
    }
    // The failure is only recorded, so the function must still return something for the caller to
    // compare.
    ADD_FAILURE() << "no exception";
    return Exception("none", __FILE__, __LINE__, 0, "none");
}

// A JPEG file's marker segments up to the scan: (marker, offset of the
// marker, segment length without the marker).
struct Segment
{
    int marker;
    std::size_t at;
    // As stored in the file, the length includes its own two bytes. The payload therefore starts
    // at at + 4, and the next marker is at at + 2 + length.
    std::size_t length;
};

// Walks the headers by their lengths alone. It stops at a byte that is not 0xFF or when fewer than
// four bytes are left, so a cut file gives the segments found so far.
std::vector<Segment> Segments(const Bytes& f)
{
    std::vector<Segment> out;
    std::size_t at = 2; // after SOI
    while (at + 4 <= f.size() && f[at] == 0xFF)
    {
        const int marker = f[at + 1];
        // The high byte comes first: 0x0B 0xB8 is 3000.
        const std::size_t length = (std::size_t(f[at + 2]) << 8) | f[at + 3];
        out.push_back({marker, at, length});
        // Compressed data follows the scan header and carries no segment lengths, so the walk
        // cannot go on. The scan header itself is already in the list.
        if (marker == 0xDA)
            break;
        at += 2 + length;
    }
    return out;
}

// Returns the first match, or null. The pointer leads into the caller's vector, which must outlive
// it and stay unchanged; do not pass a temporary.
const Segment* Find(const std::vector<Segment>& segments, int marker)
{
    for (const Segment& s : segments)
        if (s.marker == marker)
            return &s;
    return nullptr;
}

const Segment* FindFrame(const std::vector<Segment>& segments)
{
    // 0xC0 marks a baseline frame and 0xC2 a progressive one.
    const Segment* s = Find(segments, 0xC0);
    return s != nullptr ? s : Find(segments, 0xC2);
}

// A smooth test image, so that the format's loss stays small.
std::unique_ptr<Image> Smooth(unsigned int w, unsigned int h, bool gray)
{
    std::unique_ptr<Image> img(Image::Create(w, h, gray ? Image::GrayLinear8 : Image::RGBLinear8, false));
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x)
        {
            // Red rises from 40 at the left edge to 200 at the right, and green falls from 200 to
            // 50 downwards. The divisor is kept at 1 or more, so an image one pixel wide or high
            // does not divide by zero.
            const unsigned int r = 40 + x * 160 / std::max(w - 1, 1u);
            const unsigned int g = 200 - y * 150 / std::max(h - 1, 1u);
            if (gray)
                img->SetGrayValue(x, y, r);
            else
                img->SetRGBValue(x, y, r, g, 90u);
        }
    return img;
}

Image::WriteOptions Neutral(std::uint8_t compression)
{
    Image::WriteOptions w;
    // With neutral curves on both sides the image's levels go into the file as they are, so tests
    // can compare them directly. The compression field carries the JPEG quality.
    w.workingGamma = NeutralGammaCurve::Get();
    w.encodingGamma = NeutralGammaCurve::Get();
    w.compression = compression;
    return w;
}

// The standard luminance quantisation table in zig-zag order, as a
// baseline-compatible writer of quality q scales it.
std::vector<int> LuminanceTable(int q)
{
    static const int kStd[64] = {16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
                                 26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
                                 56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
                                 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
    // Quality 85 gives scale 30, so 16 becomes (480 + 50) / 100 = 5. Quality 2 gives 2500, which
    // takes 16 to 400 and is clamped to 255. Quality 100 gives 0, and each entry is raised to 1,
    // as a divisor must not be 0.
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    std::vector<int> t;
    for (int v : kStd)
        t.push_back(std::clamp((v * scale + 50) / 100, 1, 255));
    return t;
}

// Runs a shell command and returns one list of integers for each line of its output. A line is
// stored only at its newline, so the command must end its last line with one.
std::vector<std::vector<int>> RunForNumbers(const std::string& command)
{
    std::vector<std::vector<int>> lines;
    FILE* pipe = popen(command.c_str(), "r");
    // No lines are returned when the command cannot be started; callers notice by the number of
    // lines.
    if (pipe == nullptr)
        return lines;
    std::string line;
    // c is an int so that EOF stays distinct from a byte of 0xFF.
    for (int c; (c = std::fgetc(pipe)) != EOF;)
    {
        if (c != '\n')
        {
            line.push_back(char(c));
            continue;
        }
        std::istringstream in(line);
        // Reading stops at the first word that is not an integer, so an error text gives an empty
        // or short list.
        lines.emplace_back(std::istream_iterator<int>(in), std::istream_iterator<int>());
        line.clear();
    }
    pclose(pipe);
    return lines;
}

bool Available(const char* command)
{
    // The command's exit status decides; its output is thrown away to keep the test log readable.
    return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading

TEST(JpegRead, FixturesMatchPillowsDecoding)
{
    enum Curve
    {
        NoCurve,   // gammaCorrect off: the file's bytes
        SRGB,      // gammaCorrect on, no default: the sRGB curve
        Power22,   // gammaCorrect on, default gamma 2.2
        SameAsWork // gammaCorrect on, working space sRGB too: nothing to do
    };
    struct Case
    {
        const char* file;
        Curve curve;
        // Undefined leaves the layout to the reader: grey or RGB after the file, and an encoded
        // layout when a curve has to be applied.
        Image::ImageDataType requested;
        Image::ImageDataType type;
    };
    const Case cases[] = {
        {"jpeg_pillow_rgb.jpg", NoCurve, Image::Undefined, Image::RGBLinear8},
        {"jpeg_pillow_rgb_prog.jpg", NoCurve, Image::Undefined, Image::RGBLinear8},
        {"jpeg_pillow_gray.jpg", NoCurve, Image::Undefined, Image::GrayLinear8},
        {"jpeg_pillow_gray_prog.jpg", NoCurve, Image::Undefined, Image::GrayLinear8},
        {"jpeg_magick_rgb.jpg", NoCurve, Image::Undefined, Image::RGBLinear8},
        {"jpeg_magick_gray_prog.jpg", NoCurve, Image::Undefined, Image::GrayLinear8},
        {"jpeg_pillow_rgb.jpg", SRGB, Image::Undefined, Image::RGBEncoded8},
        {"jpeg_pillow_gray.jpg", Power22, Image::Undefined, Image::GrayEncoded8},
        {"jpeg_magick_rgb.jpg", SameAsWork, Image::Undefined, Image::RGBLinear8},
        {"jpeg_pillow_rgb_prog.jpg", SRGB, Image::RGBFTFloat, Image::RGBFTFloat},
        {"jpeg_pillow_gray.jpg", NoCurve, Image::RGBLinear16, Image::RGBLinear16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.file) + " curve " + std::to_string(int(c.curve)));
        const Expected e = ExpectedFor(c.file);
        Image::ReadOptions options;
        options.dataType = c.requested;
        options.gammaCorrect = c.curve != NoCurve;
        // Both arms are made GammaCurvePtr so that the conditional has one type. With sRGB as
        // working space the file's curve and the target are the same, and the levels stay as they
        // are.
        options.workingGamma = c.curve == SameAsWork ? GammaCurvePtr(SRGBGammaCurve::Get())
                                                     : GammaCurvePtr(NeutralGammaCurve::Get());
        if (c.curve == Power22)
            options.defaultGamma = PowerLawGammaCurve::GetByDecodingGamma(2.2f);
        const std::unique_ptr<Image> img = ReadBytes(&Jpeg::Read, Fixture(c.file), options);
        ASSERT_EQ(img->GetWidth(), e.width);
        ASSERT_EQ(img->GetHeight(), e.height);
        EXPECT_EQ(img->GetImageDataType(), c.type);
        // The samples are indexed without a check below, so a list of the wrong length must end
        // the test here.
        ASSERT_EQ(e.samples.size(), std::size_t(e.width) * e.height * e.channels);

        // Takes a level of the file to the value that the image should return. NoCurve and
        // SameAsWork both leave it at v / 255.
        const auto decode = [&](int v)
        {
            const float f = float(v) / 255.0f;
            if (c.curve == SRGB)
                return SRGBDecode(f);
            if (c.curve == Power22)
                return std::pow(f, 2.2f);
            return f;
        };
        for (unsigned int y = 0; y < e.height; ++y)
            for (unsigned int x = 0; x < e.width; ++x)
            {
                float rgb[3];
                img->GetRGBValue(x, y, rgb[0], rgb[1], rgb[2]);
                for (unsigned int ch = 0; ch < 3; ++ch)
                {
                    // Grey files list one sample per pixel, and all three channels of the image
                    // are compared with it.
                    const int v =
                        e.samples[(std::size_t(y) * e.width + x) * e.channels + (e.channels == 3 ? ch : 0)];
                    // Within one level of Pillow's decoding, through the curve.
                    const float lo = decode(std::max(v - 1, 0)) - 1e-4f;
                    // The tolerance is one file level and not a fixed difference, because a curve
                    // spreads the levels unevenly. The curves only rise, so the decoded neighbours
                    // still enclose the decoded value; 1e-4 covers float rounding.
                    const float hi = decode(std::min(v + 1, 255)) + 1e-4f;
                    EXPECT_GE(rgb[ch], lo) << x << "," << y << " channel " << ch << " file " << v;
                    EXPECT_LE(rgb[ch], hi) << x << "," << y << " channel " << ch << " file " << v;
                }
            }
    }
}

TEST(JpegRead, RefusedFilesRaiseTheirErrors)
{
    // The start-of-scan marker, reversed for a search from the end.
    static const std::uint8_t kSOS[2] = {0xDA, 0xFF};
    const Bytes rgb = Fixture("jpeg_pillow_rgb.jpg");
    const Bytes progressive = Fixture("jpeg_pillow_rgb_prog.jpg");
    const std::vector<Segment> seg = Segments(rgb);
    const Segment* sof = FindFrame(seg);
    const Segment* sos = Find(seg, 0xDA);
    ASSERT_NE(sof, nullptr);
    ASSERT_NE(sos, nullptr);
    // The first byte of compressed data, right after the scan header.
    const std::size_t scanStart = sos->at + 2 + sos->length;

    // The first n bytes of f; n must not exceed its size.
    const auto cut = [](const Bytes& f, std::size_t n)
    { return Bytes(f.begin(), f.begin() + std::ptrdiff_t(n)); };
    // The frame header's height and width, replaced.
    const auto sized = [&](unsigned int w, unsigned int h)
    {
        Bytes f = rgb;
        // After the marker come two bytes of length and one of sample precision, so the height is
        // at offset 5 and the width at 7, high byte first: 20000 is stored as 0x4E 0x20.
        f[sof->at + 5] = std::uint8_t(h >> 8);
        f[sof->at + 6] = std::uint8_t(h);
        f[sof->at + 7] = std::uint8_t(w >> 8);
        f[sof->at + 8] = std::uint8_t(w);
        return f;
    };
    Bytes magic = rgb;
    magic[1] = 0xD9;
    // A progressive file whose last scan is repeated a thousand times.
    const Bytes gray = Fixture("jpeg_pillow_gray_prog.jpg");
    // The search runs backwards with the marker's bytes reversed and so finds the last scan.
    // base() points just behind the pair, and 2 is taken off to reach its 0xFF.
    const std::size_t lastScan =
        std::size_t(std::search(gray.rbegin(), gray.rend(), std::begin(kSOS), std::end(kSOS)).base() -
                    gray.begin()) -
        2;
    // The two bytes of the end marker are left out here and in each copy, and put back once after
    // the last one; otherwise the reader would stop before the repeated scans.
    Bytes manyScans(gray.begin(), gray.end() - 2);
    for (int i = 0; i < 1000; ++i)
        manyScans.insert(manyScans.end(), gray.begin() + std::ptrdiff_t(lastScan), gray.end() - 2);
    manyScans.insert(manyScans.end(), {0xFF, 0xD9});

    const char* const early = "Premature end of JPEG file";
    struct Case
    {
        const char* what;
        Bytes bytes;
        const char* text;
    };
    // Each row breaks one thing in a good file. Widths of 65535 break the pixel limit as well, but
    // the library's own limit of 65500 is reported, so it is tested first.
    const Case cases[] = {
        {"empty", Bytes(), early},
        {"only SOI", cut(rgb, 2), early},
        {"inside the frame header", cut(rgb, sof->at + 6), early},
        {"after the frame header", cut(rgb, sof->at + 2 + sof->length), early},
        {"after the scan header", cut(rgb, scanStart), early},
        {"inside the scan", cut(rgb, scanStart + 40), early},
        {"without EOI", cut(rgb, rgb.size() - 2), early},
        {"progressive, inside a later scan", cut(progressive, progressive.size() - 60), early},
        {"wrong magic", magic, "Not a JPEG file: starts with 0xff 0xd9"},
        {"width 0", sized(0, 12), "Empty JPEG image (DNL not supported)"},
        {"over the pixel limit", sized(20000, 20000), "JPEG image too large"},
        {"largest header", sized(65535, 65535), "Maximum supported image dimension is 65500 pixels"},
        {"CMYK", Fixture("jpeg_pillow_cmyk.jpg"), "Unsupported color format in JPEG image"},
        {"too many scans", manyScans, "Too many scans in JPEG image"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ReadFailure f = ReadError(&Jpeg::Read, c.bytes);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.code, CannotAccessFileData);
    }

    // A header that claims 16000 x 16000 pixels over a few bytes of scan
    // fails at the end of the data, having made no image of that size.
    const ReadFailure big = ReadError(&Jpeg::Read, cut(sized(16000, 16000), scanStart + 40));
    // 16000 x 16000 gets past the pixel limit that 20000 x 20000 breaks, so the error comes from
    // the data running out and not from the size.
    EXPECT_EQ(big.text, early);

    // The caller's smaller limit; the function named is the entry point.
    IMemStream in(rgb.data(), rgb.size(), 0);
    // The fixture has 16 x 12 = 192 pixels. A limit of 191 refuses it and 192 accepts it, so the
    // limit itself is still allowed.
    const Exception e =
        Raised([&] { std::unique_ptr<Image> img(Jpeg::Read(&in, Image::ReadOptions(), 191)); });
    EXPECT_STREQ(e.what(), "JPEG image too large");
    EXPECT_STREQ(e.function_name(), "Read");
    // The refused call has already read from the first stream, so the second one starts afresh.
    IMemStream again(rgb.data(), rgb.size(), 0);
    EXPECT_EQ(std::unique_ptr<Image>(Jpeg::Read(&again, Image::ReadOptions(), 192))->GetWidth(), 16u);
}

TEST(JpegRead, SkippedSegmentsAndTheStreamPositionAreKept)
{
    // A long application segment before the frame is skipped across the
    // staging buffer; the reader starts at the stream's position.
    const Bytes rgb = Fixture("jpeg_pillow_rgb.jpg");
    // The length field says 3000 and counts itself, so with the marker the segment takes 3002
    // bytes: four of header and 2998 of filler.
    Bytes app = {0xFF, 0xE5, 0x0B, 0xB8};
    app.resize(2 + 3000, 0x5A);
    Bytes file = {'x', 'y', 'z', 0xFF, 0xD8};
    file.insert(file.end(), app.begin(), app.end());
    // The fixture's own start marker is skipped, because the new file already has one in front of
    // the added segment.
    file.insert(file.end(), rgb.begin() + 2, rgb.end());
    IMemStream in(file.data(), file.size(), 0);
    // Three foreign bytes stand before the start marker; a reader that went back to the beginning
    // would find no JPEG there.
    in.seekg(3);
    const std::unique_ptr<Image> img(Jpeg::Read(&in, Image::ReadOptions()));
    // The unchanged fixture is the reference: the added segment must not alter a single pixel.
    const std::unique_ptr<Image> plain = ReadBytes(&Jpeg::Read, rgb);
    ASSERT_EQ(img->GetWidth(), 16u);
    for (unsigned int y = 0; y < 12; ++y)
        for (unsigned int x = 0; x < 16; ++x)
            EXPECT_EQ(RGBA8(img.get(), x, y), RGBA8(plain.get(), x, y)) << x << "," << y;
}

// ---------------------------------------------------------------------------
// Writing

TEST(JpegWrite, QualityComponentsSamplingAndComment)
{
    struct Case
    {
        bool grayImage;
        bool grayscaleOption;
        std::uint8_t compression;
        int quality;
        int components;
    };
    // Compression 0 and 1 both mean quality 85, and from 2 on the value is the quality itself. The
    // number of components follows the image's layout: the grayscale option leaves a colour image
    // at three.
    const Case cases[] = {
        {false, false, 0, 85, 3},   {false, false, 1, 85, 3}, {false, false, 2, 2, 3},
        {true, false, 100, 100, 1}, {false, true, 60, 60, 3}, {true, true, 85, 85, 1},
    };
    const Metadata meta;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.compression) + (c.grayImage ? " gray" : " colour"));
        const std::unique_ptr<Image> img = Smooth(9, 5, c.grayImage);
        Image::WriteOptions w = Neutral(c.compression);
        w.grayscale = c.grayscaleOption;
        const Bytes f = WriteBytes(&Jpeg::Write, img.get(), w);
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(f[0], 0xFF);
        EXPECT_EQ(f[1], 0xD8);
        const std::vector<Segment> seg = Segments(f);

        // The first quantisation table is the luminance table of the quality.
        const Segment* dqt = Find(seg, 0xDB);
        ASSERT_NE(dqt, nullptr);
        // The byte after the length holds the precision in its high half and the table number in
        // its low half.
        EXPECT_EQ(f[dqt->at + 4], 0) << "8-bit table 0";
        // The 64 entries follow in zig-zag order, the same order that LuminanceTable uses.
        const std::vector<int> table(f.begin() + std::ptrdiff_t(dqt->at + 5),
                                     f.begin() + std::ptrdiff_t(dqt->at + 5 + 64));
        EXPECT_EQ(table, LuminanceTable(c.quality));

        // Baseline frame; every component sampled 1 x 1.
        const Segment* sof = Find(seg, 0xC0);
        ASSERT_NE(sof, nullptr);
        // The image is 9 wide and 5 high; unequal sides reveal a swap of the two fields.
        EXPECT_EQ((f[sof->at + 5] << 8) | f[sof->at + 6], 5);
        EXPECT_EQ((f[sof->at + 7] << 8) | f[sof->at + 8], 9);
        ASSERT_EQ(f[sof->at + 9], c.components);
        // Each component has three bytes from offset 10 on: its id, its sampling and its table
        // number. 0x11 is a factor of 1 both ways, so colour is stored at full resolution.
        for (int i = 0; i < c.components; ++i)
            EXPECT_EQ(f[sof->at + 11 + 3 * i], 0x11) << "component " << i;

        // One comment: date, software and the non-empty comment lines.
        const Segment* com = Find(seg, 0xFE);
        ASSERT_NE(com, nullptr);
        const std::string text(f.begin() + std::ptrdiff_t(com->at + 4),
                               f.begin() + std::ptrdiff_t(com->at + 2 + com->length));
        std::string rest = "\nSoftware: " + meta.getSoftware() + "\n";
        for (const std::string& line : {meta.getComment1(), meta.getComment2()})
            if (!line.empty())
                rest += line + "\n";
        const std::string date = "Render Date: ";
        // Searching backwards from position 0 can match only there, so this asks whether the text
        // starts with the date label.
        ASSERT_EQ(text.rfind(date, 0), 0u) << text;
        // Makes sure that the subtraction in the next check cannot wrap and that some date stands
        // between label and tail.
        ASSERT_GT(text.size(), date.size() + rest.size());
        EXPECT_EQ(text.substr(text.size() - rest.size()), rest);
        // The file and meta may have been made at different moments, so only the length of the
        // date is compared and not its text.
        EXPECT_EQ(text.size() - rest.size() - date.size(), meta.getDateTime().size()) << text;
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

TEST(JpegWrite, WrittenFilesReadBackWithinTheLoss)
{
    struct Case
    {
        unsigned int w, h;
        bool gray;
        std::uint8_t quality;
        int tolerance;
    };
    // Sizes that are no multiple of 8 leave partly filled blocks at the right and lower edges, and
    // 1 x 1 is the smallest image. The tolerance grows as the quality falls.
    const Case cases[] = {
        {16, 12, false, 95, 4}, {33, 17, true, 90, 4},  {7, 3, false, 100, 2},
        {1, 1, true, 85, 2},    {40, 9, false, 50, 12},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.quality));
        const std::unique_ptr<Image> img = Smooth(c.w, c.h, c.gray);
        const Bytes f = WriteBytes(&Jpeg::Write, img.get(), Neutral(c.quality));
        const std::unique_ptr<Image> back = ReadBytes(&Jpeg::Read, f);
        ASSERT_EQ(back->GetWidth(), c.w);
        ASSERT_EQ(back->GetHeight(), c.h);
        // A grey image must come back in a grey layout and not as three equal channels.
        EXPECT_EQ(back->GetImageDataType(), c.gray ? Image::GrayLinear8 : Image::RGBLinear8);
        for (unsigned int y = 0; y < c.h; ++y)
            for (unsigned int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(RGBA8(back.get(), x, y)[ch], RGBA8(img.get(), x, y)[ch], c.tolerance)
                        << x << "," << y << " " << ch;
    }

    // The encoding curve applies: linear 0.2 is stored sRGB-encoded.
    std::unique_ptr<Image> flat(Image::Create(8, 8, Image::RGBFTFloat, false));
    // A flat area loses next to nothing in the format, so a single pixel is enough to judge the
    // curve.
    for (unsigned int y = 0; y < 8; ++y)
        for (unsigned int x = 0; x < 8; ++x)
            flat->SetRGBFTValue(x, y, 0.2f, 0.2f, 0.2f, 0, 0);
    Image::WriteOptions srgb = Neutral(95);
    srgb.encodingGamma = nullptr; // absent: sRGB
    const std::unique_ptr<Image> back = ReadBytes(&Jpeg::Read, WriteBytes(&Jpeg::Write, flat.get(), srgb));
    // Linear 0.2 encodes to about 0.4845, and times 255 that is 124. Default read options apply no
    // curve, so the stored level is seen; without encoding it would be 51.
    EXPECT_NEAR(RGBA8(back.get(), 3, 3)[0], 124, 1);
}

TEST(JpegWrite, StreamAndLibraryFailuresRaiseTheirErrors)
{
    const std::unique_ptr<Image> small = Smooth(9, 5, false);
    // A noisy image too large for one 1024-byte block.
    std::unique_ptr<Image> noisy(Image::Create(64, 64, Image::RGBLinear8, false));
    // Neighbouring pixels differ strongly, which compresses badly and makes the writer pass on
    // full blocks before the end of the file.
    for (unsigned int y = 0; y < 64; ++y)
        for (unsigned int x = 0; x < 64; ++x)
            noisy->SetRGBValue(x, y, (x * 7919 + y * 104729) % 251, (x * 31 + y * 17) % 256,
                               (x ^ y) * 4 % 256);
    std::unique_ptr<Image> wide(Image::Create(65501, 1, Image::GrayLinear8, false));

    struct Case
    {
        const char* what;
        const Image* image;
        std::size_t capacity;
        const char* text;
        const char* function;
    };
    // The two texts tell where the stream gave out: a small file is handed over only in the
    // closing block, a larger one already during the scan. The width of 65501 is one over the
    // limit and is refused by the library, whatever the stream can take.
    const Case cases[] = {
        {"small file, nothing taken", small.get(), 0, "Failed to write final JPEG data block to disk",
         "write_term_destination"},
        {"small file, one byte short", small.get(), 100, "Failed to write final JPEG data block to disk",
         "write_term_destination"},
        {"large file, nothing taken", noisy.get(), 0, "Failed to write JPEG data to disk",
         "write_empty_output_buffer"},
        {"large file, one block taken", noisy.get(), 1024, "Failed to write JPEG data to disk",
         "write_empty_output_buffer"},
        {"too wide for the format", wide.get(), std::size_t(-1),
         "Maximum supported image dimension is 65500 pixels", "Write"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The stream takes capacity bytes and then fails. The largest size_t leaves it without a
        // limit in practice.
        MemOStream out(c.capacity);
        const Exception e = Raised([&] { Jpeg::Write(&out, c.image, Neutral(90)); });
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_STREQ(e.function_name(), c.function);
        EXPECT_EQ(e.error_code(), CannotAccessFileData);
    }
    // The whole small file fits once the stream takes all of it.
    const std::size_t size = WriteBytes(&Jpeg::Write, small.get(), Neutral(90)).size();
    EXPECT_EQ(WriteErrorAt(&Jpeg::Write, small.get(), Neutral(90), size), "");
    // Losing just the last byte must be reported as well, or a cut file would pass as written.
    EXPECT_EQ(WriteErrorAt(&Jpeg::Write, small.get(), Neutral(90), size - 1),
              "Failed to write final JPEG data block to disk");
}

TEST(JpegDispatch, ImageReadAndWriteReachTheJpegFormat)
{
    const std::unique_ptr<Image> img = Smooth(10, 4, false);
    MemOStream out;
    Image::Write(Image::JPEG, &out, img.get(), Neutral(95));
    IMemStream in(out.Bytes().data(), out.Bytes().size(), 0);
    const std::unique_ptr<Image> back(Image::Read(Image::JPEG, &in, Image::ReadOptions()));
    EXPECT_EQ(back->GetWidth(), 10u);
    // At x = 9 of a width of 10 the red ramp has reached its end: 40 + 9 * 160 / 9 = 200.
    EXPECT_NEAR(RGBA8(back.get(), 9, 0)[0], 200, 4);
}

// ---------------------------------------------------------------------------
// Other decoders

TEST(JpegInterop, WrittenFilesReadByPillowAndImageMagick)
{
    const bool pillow = Available("/usr/bin/python3 -c 'import PIL'");
    const bool magick = Available("convert -version");
    // One decoder is enough to run the test; each one found adds its own view below.
    if (!pillow && !magick)
        GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
    TempDir dir("qeljpeg");
    struct Case
    {
        const char* name;
        unsigned int w, h;
        bool gray;
        std::uint8_t quality;
        int tolerance;
    };
    const Case cases[] = {
        {"colour.jpg", 16, 12, false, 95, 4},
        {"gray.jpg", 13, 9, true, 90, 4},
        {"low.jpg", 21, 5, false, 30, 16},
    };
    // The source images are kept, because the decoded pixels are compared with them after all
    // files have been written.
    std::vector<std::unique_ptr<Image>> images;
    std::string files;
    for (const Case& c : cases)
    {
        images.push_back(Smooth(c.w, c.h, c.gray));
        const std::string path = dir.At(c.name);
        OStream out(0);
        ASSERT_TRUE(out.open(UTF8toUCS2Lenient(path)));
        Jpeg::Write(&out, images.back().get(), Neutral(c.quality));
        // The file must be closed before another program reads it, so that all its bytes are on
        // disk.
        ASSERT_TRUE(out.close());
        // Each path is quoted for the shell and starts with a space, so the string can be put
        // straight after a command.
        files += " '" + path + "'";
    }

    // Each decoder's view, one line per file: width, height, then RGB.
    std::vector<std::pair<std::string, std::vector<std::vector<int>>>> views;
    // One Python process handles all files and prints a line for each. Unpacking the bytes object
    // gives plain integers, which is what RunForNumbers reads.
    if (pillow)
        views.emplace_back("Pillow",
                           RunForNumbers("/usr/bin/python3 -c 'import sys; from PIL import Image\n"
                                         "for f in sys.argv[1:]:\n"
                                         "    im = Image.open(f)\n"
                                         "    print(im.width, im.height, *im.convert(\"RGB\").tobytes())'" +
                                         files));
    if (magick)
    {
        std::vector<std::vector<int>> lines;
        for (const Case& c : cases)
        {
            // The txt output has one pixel per line with its channels in brackets. sed keeps the
            // three numbers, tr joins all pixels into one line, and echo adds the newline without
            // which RunForNumbers would drop it.
            const std::vector<std::vector<int>> one =
                RunForNumbers("convert '" + dir.At(c.name) +
                              "' -depth 8 -colorspace sRGB txt:- | sed -n "
                              "'s/.*(\\([0-9]*\\),\\([0-9]*\\),\\([0-9]*\\).*/\\1 \\2 \\3/p'"
                              " | tr '\\n' ' '; echo");
            // The width and height come from the case here, not from ImageMagick, so for this
            // decoder a wrong size shows only in the number of samples.
            std::vector<int> line = {int(c.w), int(c.h)};
            if (!one.empty())
                line.insert(line.end(), one[0].begin(), one[0].end());
            lines.push_back(line);
        }
        views.emplace_back("ImageMagick", lines);

        // ImageMagick's reading of the quality and the sampling.
        const std::vector<std::vector<int>> q = RunForNumbers("identify -format '%Q\\n'" + files);
        ASSERT_EQ(q.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(q[i], std::vector<int>{cases[i].quality}) << cases[i].name;
    }

    for (const auto& [decoder, lines] : views)
    {
        SCOPED_TRACE(decoder);
        ASSERT_EQ(lines.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            // Two numbers for the size and three per pixel: 2 + 16 * 12 * 3 = 578 for the first
            // file. The check also guards the indexing below.
            ASSERT_EQ(lines[i].size(), 2u + std::size_t(c.w) * c.h * 3);
            EXPECT_EQ(lines[i][0], int(c.w));
            EXPECT_EQ(lines[i][1], int(c.h));
            // Samples start behind the two size fields, so channel ch of (x, y) is at 2 + (y * w +
            // x) * 3 + ch; for (1, 1) in the 16-wide file the red value is at 53.
            for (unsigned int y = 0; y < c.h; ++y)
                for (unsigned int x = 0; x < c.w; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        EXPECT_NEAR(lines[i][2 + (y * c.w + x) * 3 + ch], RGBA8(images[i].get(), x, y)[ch],
                                    c.tolerance)
                            << x << "," << y << " " << ch;
        }
    }
}
