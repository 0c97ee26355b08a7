/*
 * Checks the output side of a render: how an option object becomes a file name, an image and a set
 * of write options, and how WriteImage turns them into a file or a stream. Failures are caught by
 * ErrorOf, which gives back text and code for comparison. The writing tests share a fixture with a
 * small known image and a temporary folder; they read the written file back and list the folder,
 * so that both wrong pixels and leftover scratch files show. Hooks installed by a test are reset
 * after it.
 */
#include "frontend/imageprocessing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/image_diskbacked.h"
#include "base/platformbase.h"
#include "base/qelmscpp.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;
using qel_base::Image;
using qel_base::UCS2String;
using qel_frontend::ImageProcessing;

constexpr QELMSType kWidth = FourCC("Widt");
constexpr QELMSType kHeight = FourCC("Heig");
constexpr QELMSType kBlockSize = FourCC("RBSi");
// Counted in megabytes: the test for large images sets 1 and expects 7.2 MB of pixels to move to
// disk.
constexpr QELMSType kMaxMemory = FourCC("MIBM");
// Output to a file is on when this option is absent; tests set it to false to turn writing off.
constexpr QELMSType kOutputToFile = FourCC("OToF");
constexpr QELMSType kOutputName = FourCC("OFNa");
constexpr QELMSType kInputName = FourCC("IFNa");
// File types by number, as the cases below show: 1 and 2 are TGA, plain and run-length coded, 3
// PNG, 4 JPEG, 5 PPM, 6 BMP, 7 OpenEXR, 8 Radiance HDR and 9 the platform's own. Without this
// option the output is PNG.
constexpr QELMSType kOutputType = FourCC("OFTy");
constexpr QELMSType kBits = FourCC("BPCo");
constexpr QELMSType kAlpha = FourCC("OAlp");
constexpr QELMSType kCompression = FourCC("OFCo");
constexpr QELMSType kGlare = FourCC("GDes");
constexpr QELMSType kFileGammaType = FourCC("FGaT");

UCS2String Wide(const std::string& s)
{
    return qel_base::UTF8toUCS2Lenient(s);
}

std::string Narrow(const UCS2String& s)
{
    return qel_base::UCS2toUTF8(s);
}

// Runs f, which must raise qel_base::Exception; returns its text and code.
template <class F> std::string ErrorOf(F f, int* code = nullptr)
{
    try
    {
        f();
    }
    catch (const qel_base::Exception& e)
    {
        // The code is stored only when something was thrown. Callers therefore set their variable
        // to 0 beforehand, or they would read the value of an earlier call.
        if (code != nullptr)
            *code = e.error_code(0);
        return e.what();
    }
    // A marker instead of a test failure, so that one comparison can cover both the cases that
    // must throw and those that must not.
    return "<no exception>";
}

QELMS_Object Options()
{
    return QELMS_Object(kQELMSType_WildCard);
}

// ---------------------------------------------------------------------------
// Output file names

struct NameCase
{
    const char* outputName; // null: no "OFNa"
    const char* inputName;  // null: no "IFNa"
    int type;
    int frame;
    // Width of the frame number in the name, filled up with zeros. With 0 no number is added:
    // frame 7 of "f" is then "f.png".
    int digits;
    const char* expected;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of NameCase. Without it a parameter would be printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.expected;
}

class OutputNameTest : public ::testing::TestWithParam<NameCase>
{
};

// Runs once for each NameCase listed below.
TEST_P(OutputNameTest, NamesTheFrame)
{
    const NameCase& c = GetParam();
    QELMS_Object opts = Options();
    // A null name leaves the option out, while "" sets it to an empty string. Both are tested, as
    // both have to fall back to the input name.
    if (c.outputName != nullptr)
        opts.SetUCS2String(kOutputName, Wide(c.outputName));
    if (c.inputName != nullptr)
        opts.SetUCS2String(kInputName, Wide(c.inputName));
    opts.SetInt(kOutputType, c.type);
    ImageProcessing ip(4, 4);
    EXPECT_EQ(Narrow(ip.GetOutputFilename(opts, c.frame, c.digits)), c.expected);
}

// A name that ends in a slash is a folder and takes the input's base name without its folder and
// last extension: "out/" with "elsewhere/box.qel", frame 12 and 3 digits gives "out/box" + "012" +
// ".tga". An extension is dropped only if it matches the type exactly, including case, or is a
// bare dot; so "shot.png" becomes "shot05.png", but "shot.PNG" keeps its ending inside the new
// name.
INSTANTIATE_TEST_SUITE_P(
    OutputFileNames, OutputNameTest,
    ::testing::Values(
        NameCase{nullptr, "scenes/box.qel", 3, 0, 0, "scenes/box.png"},
        NameCase{"", "scenes/box.qel", 3, 0, 0, "scenes/box.png"},
        NameCase{nullptr, nullptr, 3, 0, 0, "object.png"},
        NameCase{"out/", "box.qel", 1, 12, 3, "out/box012.tga"},
        NameCase{"out/", "elsewhere/box.qel", 2, 12, 3, "out/box012.tga"},
        NameCase{"/abs/dir/", "x/scene.v2.qel", 5, 0, 0, "/abs/dir/scene.v2.ppm"},
        NameCase{".png", "box.qel", 3, 0, 0, "box.png"},
        NameCase{"shot.png", "box.qel", 3, 5, 2, "shot05.png"},
        NameCase{"shot.PNG", "box.qel", 3, 5, 2, "shot.PNG05.png"},
        NameCase{"shot.", "box.qel", 3, 5, 2, "shot05.png"},
        NameCase{"shot.old", "box.qel", 3, 0, 0, "shot.old.png"},
        NameCase{"shot", "box.qel", 8, 0, 0, "shot.hdr"}, NameCase{"shot", "box.qel", 6, 0, 0, "shot.bmp"},
        NameCase{"shot", "box.qel", 4, 0, 0, "shot.jpg"}, NameCase{"shot", "box.qel", 7, 0, 0, "shot.exr"},
        // Frame 0 leaves the zeros; a number longer than its
        // field is written whole rather than cut.
        NameCase{"f", "box.qel", 3, 0, 3, "f000.png"}, NameCase{"f", "box.qel", 3, 123, 2, "f123.png"},
        NameCase{"f", "box.qel", 3, 7, 0, "f.png"},
        // Only the exact names address the standard streams.
        NameCase{"-", "box.qel", 3, 4, 2, "stdout"}, NameCase{"stdout", "box.qel", 8, 0, 0, "stdout"},
        NameCase{"stderr", "box.qel", 1, 0, 0, "stderr"},
        NameCase{"STDOUT", "box.qel", 3, 0, 0, "STDOUT.png"},
        NameCase{"Stderr", "box.qel", 3, 0, 0, "Stderr.png"}));

TEST(OutputName, RefusesUnknownTypesAndStandardStreamsForSomeFormats)
{
    ImageProcessing ip(4, 4);
    // Type 9 has no file name here and is refused like the numbers outside the range, although
    // MakeOutputWriteOptions accepts it.
    for (int type : {0, 9, 10, -3})
    {
        QELMS_Object opts = Options();
        opts.SetInt(kOutputType, type);
        EXPECT_EQ(ErrorOf([&] { ip.GetOutputFilename(opts, 0, 0); }), "Invalid file type for output") << type;
    }
    for (const char* name : {"-", "stdout", "stderr"})
        for (int type : {4, 7})
        {
            QELMS_Object opts = Options();
            opts.SetUCS2String(kOutputName, Wide(name));
            opts.SetInt(kOutputType, type);
            EXPECT_EQ(ErrorOf([&] { ip.GetOutputFilename(opts, 0, 0); }),
                      "Output to STDOUT/STDERR not supported for selected file format")
                << name << " " << type;
        }
}

TEST(OutputName, StandardStreamFlagsFollowEachCall)
{
    // One object answers for three names in turn, so an answer remembered from an earlier call
    // would fail the test.
    ImageProcessing ip(4, 4);
    QELMS_Object opts = Options();
    opts.SetUCS2String(kOutputName, Wide("stderr"));
    EXPECT_FALSE(ip.OutputIsStdout(opts));
    EXPECT_TRUE(ip.OutputIsStderr(opts));
    opts.SetUCS2String(kOutputName, Wide("-"));
    EXPECT_TRUE(ip.OutputIsStdout(opts));
    EXPECT_FALSE(ip.OutputIsStderr(opts));
    opts.SetUCS2String(kOutputName, Wide("image.png"));
    EXPECT_FALSE(ip.OutputIsStdout(opts));
    EXPECT_FALSE(ip.OutputIsStderr(opts));
}

// ---------------------------------------------------------------------------
// The image

TEST(OutputImage, CreatedFromTheOptions)
{
    // Without any options the image is 160 by 120, with five float channels and premultiplied
    // colours.
    ImageProcessing defaults(Options());
    ASSERT_TRUE(defaults.GetImage());
    EXPECT_EQ(defaults.GetImage()->GetWidth(), 160u);
    EXPECT_EQ(defaults.GetImage()->GetHeight(), 120u);
    EXPECT_EQ(defaults.GetImage()->GetImageDataType(), Image::RGBFTFloat);
    EXPECT_TRUE(defaults.GetImage()->IsPremultiplied());

    QELMS_Object opts = Options();
    opts.SetInt(kWidth, 33);
    opts.SetInt(kHeight, 7);
    ImageProcessing sized(opts);
    EXPECT_EQ(sized.GetImage()->GetWidth(), 33u);
    EXPECT_EQ(sized.GetImage()->GetHeight(), 7u);

    const qel_frontend::ImagePtr shared(Image::Create(2, 2, Image::RGBFTFloat));
    ImageProcessing wrapping(shared);
    // The same pointer comes back, so the object works on the caller's image and not on a copy.
    EXPECT_EQ(wrapping.GetImage(), shared);
    EXPECT_TRUE(shared->IsPremultiplied());
}

TEST(OutputImage, LargeImagesMoveToDiskWithAtLeastOnePixelPerBlock)
{
    qel_base::DefaultPlatformBase platform;
    QELMS_Object opts = Options();
    opts.SetInt(kWidth, 600);
    opts.SetInt(kHeight, 600); // 7.2 MB of pixels
    // 600 * 600 pixels of five 4-byte floats are 7,200,000 bytes, well over this limit.
    opts.SetInt(kMaxMemory, 1);
    // A block of 0 pixels could hold nothing, so the value has to be raised to at least 1 for the
    // pixel access below to work.
    opts.SetInt(kBlockSize, 0);
    ImageProcessing ip(opts);
    Image& image = *ip.GetImage();
    // The type of the image is the only outward sign that the pixels are kept in a file.
    EXPECT_NE(dynamic_cast<qel_base::FileRGBFTImage*>(&image), nullptr);
    // Uses the last pixel, which has the highest position in the backing file.
    image.SetRGBFTValue(599, 599, 0.25f, 0.5f, 0.75f, 0.0f, 0.125f);
    float r, g, b, f, t;
    image.GetRGBFTValue(599, 599, r, g, b, f, t);
    EXPECT_FLOAT_EQ(g, 0.5f);
    EXPECT_FLOAT_EQ(t, 0.125f);
}

TEST(OutputImage, RefusesSizesOutsideTheLimits)
{
    struct
    {
        // Besides zero and negative sizes, two cases aim at overflow: 65536 * 65536 is 2^32, which
        // wraps to 0 in 32 bits, and 2147483647 * 2 does not fit a signed int.
        int width, height;
    } cases[] = {{0, 10}, {10, 0}, {-5, 10}, {10, -1}, {65536, 65536}, {2147483647, 2}};
    for (const auto& c : cases)
    {
        QELMS_Object opts = Options();
        opts.SetInt(kWidth, c.width);
        opts.SetInt(kHeight, c.height);
        int code = 0;
        const std::string text = ErrorOf([&] { ImageProcessing ip(opts); }, &code);
        EXPECT_EQ(code, qel_base::InvalidParameter) << c.width << " x " << c.height << ": " << text;
    }
    int code = 0;
    // The constructor that takes plain numbers keeps the upper limit too. Unlike the one that
    // takes options, it does accept 0 by 0, which a later test uses.
    ErrorOf([] { ImageProcessing ip(100000u, 100000u); }, &code);
    EXPECT_EQ(code, qel_base::InvalidParameter);
}

TEST(OutputImage, RefusesFormatsWithoutAWriterBeforeAnyWork)
{
    // Type 9 (the platform's own format) is the one without a writer.
    for (int type = 1; type <= 9; ++type)
    {
        QELMS_Object opts = Options();
        opts.SetInt(kOutputType, type);
        // The constructor and this function have to agree for each type, so that a render is not
        // started for a file that could not be written.
        const bool writable = qel_frontend::OutputFileTypeHasWriter(type);
        int code = 0;
        EXPECT_EQ(ErrorOf([&] { ImageProcessing ip(opts); }, &code),
                  writable ? "<no exception>" : "Unsupported file type for output")
            << type;
        EXPECT_EQ(code, writable ? 0 : int(qel_base::InvalidParameter)) << type;
        // Without output to a file nothing is written, so nothing is refused.
        opts.SetBool(kOutputToFile, false);
        EXPECT_EQ(ErrorOf([&] { ImageProcessing ip(opts); }), "<no exception>") << type;
    }
    // The loop above only compares two answers with each other; these lines fix some of them
    // outright, including the numbers on both sides of the valid range.
    EXPECT_TRUE(qel_frontend::OutputFileTypeHasWriter(4));
    EXPECT_TRUE(qel_frontend::OutputFileTypeHasWriter(7));
    EXPECT_FALSE(qel_frontend::OutputFileTypeHasWriter(9));
    EXPECT_FALSE(qel_frontend::OutputFileTypeHasWriter(0));
    EXPECT_FALSE(qel_frontend::OutputFileTypeHasWriter(10));
}

// ---------------------------------------------------------------------------
// Write options

TEST(OutputWriteOptions, ClampsAndAppliesTheFileType)
{
    // Bits are held between 5 and 16. 260 has to give 16; cut to 8 bits first, it would be 4 and
    // end up as 5. Compression is held between 0 and 255, but to 100 for type 4, while types 1 and
    // 2 show 0 and 1 whatever was asked. Types 7 and 8 drop the glare value.
    struct Case
    {
        int type, bits, compression;
        float glare;
        int wantBits, wantCompression;
        float wantGlare;
    } cases[] = {
        {3, 3, 0, 0.0f, 5, 0, 0.0f},   {3, 40, 0, 0.0f, 16, 0, 0.0f},   {3, 260, 0, 0.0f, 16, 0, 0.0f},
        {3, 8, -5, 0.0f, 8, 0, 0.0f},  {3, 8, 300, 0.5f, 8, 255, 0.5f}, {4, 8, 300, 0.5f, 8, 100, 0.5f},
        {4, 8, 60, 0.0f, 8, 60, 0.0f}, {1, 8, 9, 0.0f, 8, 0, 0.0f},     {2, 8, 0, 0.0f, 8, 1, 0.0f},
        {7, 8, 0, 0.5f, 8, 0, 0.0f},   {8, 8, 0, 0.5f, 8, 0, 0.0f},     {9, 8, 7, 0.5f, 8, 7, 0.5f},
    };
    for (const Case& c : cases)
    {
        QELMS_Object opts = Options();
        opts.SetInt(kOutputType, c.type);
        opts.SetInt(kBits, c.bits);
        opts.SetInt(kCompression, c.compression);
        opts.SetFloat(kGlare, c.glare);
        const Image::WriteOptions wo = qel_frontend::MakeOutputWriteOptions(opts, 16);
        EXPECT_EQ(int(wo.bitsPerChannel), c.wantBits) << c.type << "/" << c.bits;
        EXPECT_EQ(int(wo.compression), c.wantCompression) << c.type << "/" << c.compression;
        EXPECT_FLOAT_EQ(wo.glareDesaturation, c.wantGlare) << c.type;
        // Both gamma curves and the dither handler have to be set for each type, also when the
        // options name none.
        EXPECT_TRUE(wo.encodingGamma && wo.workingGamma && wo.dither);
    }
    QELMS_Object bad = Options();
    bad.SetInt(kOutputType, 12);
    EXPECT_EQ(ErrorOf([&] { qel_frontend::MakeOutputWriteOptions(bad, 16); }),
              "Invalid file type for output");
}

// ---------------------------------------------------------------------------
// Writing

class WriteImageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform = std::make_unique<qel_base::DefaultPlatformBase>();
        ip = std::make_unique<ImageProcessing>(5u, 3u);
        Image& image = *ip->GetImage();
        // Red grows with x and blue with y while green stays level, so a mirrored or transposed
        // file is noticed. Pixel (4, 2) holds 0.8, 0.5, 0.6, which the format test reads back.
        for (unsigned int y = 0; y < 3; ++y)
            for (unsigned int x = 0; x < 5; ++x)
                image.SetRGBFTValue(x, y, 0.2f * float(x), 0.5f, 0.3f * float(y), 0.0f, 0.0f);
    }

    // Hooks are installed for the whole process, so one left in place would refuse writes in later
    // tests. TearDown also runs when a test has stopped at a failed assertion.
    void TearDown() override { qel_base::ResetSessionHooks(); }

    // Options that write file type t to name, without gamma encoding.
    QELMS_Object WriteOptions(int type, const std::string& name) const
    {
        QELMS_Object opts = Options();
        opts.SetInt(kOutputType, type);
        opts.SetUCS2String(kOutputName, Wide(name));
        // Values are written linearly, so those read back can be compared directly with the ones
        // from SetUp.
        opts.SetInt(kFileGammaType, 1);
        return opts;
    }

    // Names of all entries directly in the folder, including folders and FIFOs. Comparing the
    // whole set reveals a scratch file whatever its name is.
    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<Image> ReadBack(const std::string& path, Image::ImageFileType type) const
    {
        qel_base::IStream in(0);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns one.
        EXPECT_TRUE(in.open(Wide(path)));
        Image::ReadOptions ro;
        return std::unique_ptr<Image>(Image::Read(type, &in, ro));
    }

    // Members are destroyed in reverse order: first the image, then the platform, and the folder
    // last, when nothing uses its files any more.
    qel_test::TempDir dir;
    std::unique_ptr<qel_base::PlatformBase> platform;
    std::unique_ptr<ImageProcessing> ip;
};

TEST_F(WriteImageTest, WritesEachAvailableFormat)
{
    struct
    {
        int type;
        Image::ImageFileType fileType;
        const char* name;
        // One code at 8 bits is 1 / 255, about 0.004, so 0.01 leaves room for rounding and dither.
        // HDR shares one exponent among its channels and is given more.
        float tolerance;
    } cases[] = {
        {1, Image::TGA, "plain.tga", 0.01f}, {2, Image::TGA, "rle.tga", 0.01f},
        {3, Image::PNG, "a.png", 0.01f},     {5, Image::PPM, "a.ppm", 0.01f},
        {6, Image::BMP, "a.bmp", 0.01f},     {8, Image::HDR, "a.hdr", 0.02f},
    };
    for (const auto& c : cases)
    {
        const std::string path = dir.At(c.name);
        EXPECT_EQ(Narrow(ip->WriteImage(WriteOptions(c.type, path), 0, 0)), path);
        std::unique_ptr<Image> back = ReadBack(path, c.fileType);
        ASSERT_TRUE(back) << c.name;
        ASSERT_EQ(back->GetWidth(), 5u) << c.name;
        ASSERT_EQ(back->GetHeight(), 3u) << c.name;
        float r, g, b;
        back->GetRGBValue(4, 2, r, g, b);
        EXPECT_NEAR(r, 0.8f, c.tolerance) << c.name;
        EXPECT_NEAR(g, 0.5f, c.tolerance) << c.name;
        EXPECT_NEAR(b, 0.6f, c.tolerance) << c.name;
    }
    // Nothing but the images is left in the folder.
    EXPECT_EQ(Files(), (std::set<std::string>{"plain.tga", "rle.tga", "a.png", "a.ppm", "a.bmp", "a.hdr"}));
}

TEST_F(WriteImageTest, WriterFlagsFollowTheImageLibrary)
{
    // A type counts as writable exactly when the image library writes it.
    for (int type = 1; type <= 8; ++type)
    {
        const std::string path = dir.At("probe" + std::to_string(type));
        const std::string error = ErrorOf([&] { ip->WriteImage(WriteOptions(type, path), 0, 0); });
        // Fails in both directions: when a type is announced as writable but throws, and when it
        // is announced as missing but gets written.
        EXPECT_EQ(error == "<no exception>", qel_frontend::OutputFileTypeHasWriter(type))
            << type << ": " << error;
    }
}

TEST_F(WriteImageTest, AlphaAndBitDepthReachTheFile)
{
    QELMS_Object opts = WriteOptions(3, dir.At("deep.png"));
    opts.SetBool(kAlpha, true);
    opts.SetInt(kBits, 16);
    ip->WriteImage(opts, 0, 0);
    std::unique_ptr<Image> deep = ReadBack(dir.At("deep.png"), Image::PNG);
    EXPECT_TRUE(deep->HasAlphaChannel());
    EXPECT_EQ(deep->GetMaxIntValue(), 65535u);

    // Without the two options the file has 8 bits per channel and no alpha, so the results above
    // do come from the options.
    ip->WriteImage(WriteOptions(3, dir.At("flat.png")), 0, 0);
    std::unique_ptr<Image> flat = ReadBack(dir.At("flat.png"), Image::PNG);
    EXPECT_FALSE(flat->HasAlphaChannel());
    EXPECT_EQ(flat->GetMaxIntValue(), 255u);

    // Bits above 255 are clamped, not wrapped to a small depth.
    QELMS_Object wide = WriteOptions(5, dir.At("wide.ppm"));
    wide.SetInt(kBits, 260);
    ip->WriteImage(wide, 0, 0);
    // A PPM header states its largest value on a line of its own, and 65535 stands for 16 bits.
    // Wrapped to 8 bits, 260 would be 4.
    EXPECT_NE(dir.Read("wide.ppm").find("\n65535\n"), std::string::npos);
}

TEST_F(WriteImageTest, NamesTheFrameWhenNoNameIsGiven)
{
    QELMS_Object opts = Options();
    opts.SetInt(kFileGammaType, 1);
    // Only the input name is given. Folder and base name come from it, the type falls back to PNG,
    // and frame 3 with 2 digits adds "03".
    opts.SetUCS2String(kInputName, Wide(dir.At("scene.qel")));
    EXPECT_EQ(Narrow(ip->WriteImage(opts, 3, 2)), dir.At("scene03.png"));
    EXPECT_EQ(Files(), (std::set<std::string>{"scene03.png"}));
}

TEST_F(WriteImageTest, ReplacesAnOlderImage)
{
    ASSERT_TRUE(dir.Write("frame.png", "older"));
    ip->WriteImage(WriteOptions(3, dir.At("frame.png")), 0, 0);
    // A PNG file starts with one non-ASCII byte followed by the letters PNG, so the check skips
    // the first byte.
    EXPECT_EQ(dir.Read("frame.png").substr(1, 3), "PNG");
    EXPECT_EQ(Files(), (std::set<std::string>{"frame.png"}));
}

TEST_F(WriteImageTest, OutputToFileOffWritesNothing)
{
    QELMS_Object opts = WriteOptions(3, dir.At("none.png"));
    opts.SetBool(kOutputToFile, false);
    // An empty name tells the caller that no file was written.
    EXPECT_TRUE(ip->WriteImage(opts, 1, 1).empty());
    EXPECT_TRUE(Files().empty());
}

TEST_F(WriteImageTest, FailedWritesLeaveOlderFilesAndNoScratchFiles)
{
    ASSERT_TRUE(dir.Write("old.sys", "older"));
    struct
    {
        int type;
        const char* name;
        const char* text;
        int code;
    } cases[] = {
        {9, "old.sys", "This platform has not defined a SYS file type", qel_base::CannotOpenFile},
    };
    for (const auto& c : cases)
    {
        int code = 0;
        EXPECT_EQ(ErrorOf([&] { ip->WriteImage(WriteOptions(c.type, dir.At(c.name)), 0, 0); }, &code),
                  c.text);
        EXPECT_EQ(code, c.code) << c.name;
        // The older file has to survive a failed write unchanged, so it may be replaced only after
        // the new one is complete.
        EXPECT_EQ(dir.Read(c.name), "older") << c.name;
    }

    // An empty image fails in the writer, after the scratch file exists.
    ImageProcessing empty(0u, 0u);
    ASSERT_TRUE(dir.Write("empty.png", "older"));
    EXPECT_EQ(ErrorOf([&] { empty.WriteImage(WriteOptions(3, dir.At("empty.png")), 0, 0); }),
              "Invalid image size for output");
    EXPECT_EQ(dir.Read("empty.png"), "older");

    // A folder or a FIFO in place of the file is not replaced, and the FIFO
    // is never opened.
    std::filesystem::create_directory(dir.At("taken.png"));
    // Opening a FIFO for writing normally waits for a reader, and there is none here. An attempt
    // to open it would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo(dir.At("fifo.png").c_str(), 0600), 0);
    for (const char* name : {"taken.png", "fifo.png"})
    {
        int code = 0;
        EXPECT_EQ(ErrorOf([&] { ip->WriteImage(WriteOptions(3, dir.At(name)), 0, 0); }, &code),
                  "Output file '" + dir.At(name) + "' is not a regular file.");
        EXPECT_EQ(code, qel_base::CannotOpenFile);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir.At("fifo.png")));

    // Only the entries made by the test itself remain after all the failed writes, so each scratch
    // file was removed.
    EXPECT_EQ(Files(), (std::set<std::string>{"old.sys", "empty.png", "taken.png", "fifo.png"}));
}

TEST_F(WriteImageTest, MissingFolderAndRefusedWrites)
{
    int code = 0;
    EXPECT_EQ(ErrorOf([&] { ip->WriteImage(WriteOptions(3, dir.At("nosuch/x.png")), 0, 0); }, &code),
              "Cannot open file.");
    EXPECT_EQ(code, qel_base::CannotOpenFile);

    // The braces leave the other hooks empty, so only the question about writing is answered by
    // the test.
    qel_base::SessionHooks hooks = {};
    hooks.allowFileWrite = [](const qel_base::UCS2* name, unsigned int)
    { return Narrow(name).find("forbidden") == std::string::npos; };
    qel_base::InstallSessionHooks(hooks);
    const std::string path = dir.At("forbidden.png");
    // Set back to 0 because the check before left CannotOpenFile in it, the very value expected
    // next; ErrorOf does not touch it when nothing is thrown.
    code = 0;
    EXPECT_EQ(ErrorOf([&] { ip->WriteImage(WriteOptions(3, path), 0, 0); }, &code),
              "IO Restrictions prohibit write access to '" + path + "'");
    EXPECT_EQ(code, qel_base::CannotOpenFile);
    EXPECT_TRUE(Files().empty());
}

TEST_F(WriteImageTest, StandardOutput)
{
    // The standard output goes to a file for the length of the write.
    const std::string capture = dir.At("captured");
    std::FILE* sink = std::fopen(capture.c_str(), "wb");
    ASSERT_NE(sink, nullptr);
    // Text still waiting in the buffer belongs to the real output. Without this flush it would
    // land in the captured file, ahead of the image.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output, as dup2 below closes descriptor 1
    // before reusing it.
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(::fileno(sink), 1), 0);
    std::string name;
    std::string error;
    // The exception is held back here because descriptor 1 must be restored first. If it left the
    // test at this point, all later output would go to the captured file.
    try
    {
        name = Narrow(ip->WriteImage(WriteOptions(5, "-"), 0, 0));
    }
    catch (const qel_base::Exception& e)
    {
        error = e.what();
    }
    // Pushes out image bytes that are still buffered while descriptor 1 leads to the file; after
    // the restore they would go to the real output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(sink);
    EXPECT_EQ(error, "");
    EXPECT_EQ(name, "stdout");
    // P6 is the mark of a binary PPM. Having it at the very start shows that nothing else was
    // printed before the image.
    EXPECT_EQ(dir.Read("captured").substr(0, 3), "P6\n");

    // Formats that cannot go to a stream are refused before anything is
    // written.
    EXPECT_EQ(ErrorOf([&] { ip->WriteImage(WriteOptions(4, "stdout"), 0, 0); }),
              "Output to STDOUT/STDERR not supported for selected file format");
}

} // namespace
