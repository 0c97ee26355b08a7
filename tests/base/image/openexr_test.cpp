// The OpenEXR reader and writer: hand-made scanline files and the library's
// own tiled copies against the pixels they hold, damaged and oversized
// files, and written files inspected with the library itself.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompressionAttribute.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfStringAttribute.h>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/image/metadata.h"
#include "base/image/openexr.h"
#include "base/unicode.h"
#include "testsupport/imageformattest.h"
#include "testsupport/tempdir.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

using Expected = ExpectedPixels<float>;

// Every fixture's pixels sit in one text table, keyed by the fixture's file name. A new fixture
// needs an entry there with four samples per pixel, row by row, since the read test walks the
// samples in that order.
Expected ExpectedFor(const std::string& name)
{
    return ExpectedPixelsFor<float>("exr_expected.txt", name);
}

// Hands back a copy of the exception, because the caught object ends with its handler. If f
// returns normally, a non-fatal failure is recorded and a placeholder goes back, so the caller's
// own checks still run. Exceptions of other types pass through.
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
    ADD_FAILURE() << "nothing raised";
    return Exception("none", __FILE__, __LINE__, 0, "none");
}

Image::ReadOptions Plain()
{
    return Image::ReadOptions();
}

TEST(OpenExrRead, FixturesGiveTheirSizeAndEveryPixel)
{
    // The same fixture is read once with default options and once with these. Both reads must give
    // the same numbers, so the override changes only how the image is marked, not its samples.
    Image::ReadOptions straight;
    straight.premultiplyOverride = true;
    straight.premultiply = false;
    const struct
    {
        const char* file;
        Image::ReadOptions options;
        bool premultiplied;
    } cases[] = {
        {"exr_handmade_rgba_half.exr", Plain(), true}, {"exr_handmade_rgba_half.exr", straight, false},
        {"exr_handmade_rgb_float.exr", Plain(), true}, {"exr_handmade_y_half.exr", Plain(), true},
        {"exr_handmade_window.exr", Plain(), true},    {"exr_tiled_rgba_zip.exr", Plain(), true},
        {"exr_tiled_y_piz.exr", Plain(), true},        {"exr_tiled_rgb_float_mip.exr", Plain(), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const Expected e = ExpectedFor(c.file);
        const std::unique_ptr<Image> img = ReadBytes(&OpenEXR::Read, Fixture(c.file), c.options);
        ASSERT_EQ(img->GetWidth(), e.width);
        ASSERT_EQ(img->GetHeight(), e.height);
        // Guards the pointer walk below, which moves four floats per pixel and has no bounds check
        // of its own. The cast comes first so that the product is computed in size_t.
        ASSERT_EQ(e.samples.size(), std::size_t(e.width) * e.height * 4);
        EXPECT_EQ(img->GetImageDataType(), Image::RGBFTFloat);
        EXPECT_EQ(img->IsPremultiplied(), c.premultiplied);
        const float* p = e.samples.data();
        for (unsigned int y = 0; y < e.height; ++y)
            for (unsigned int x = 0; x < e.width; ++x, p += 4)
            {
                float r, g, b, a;
                img->GetRGBAValue(x, y, r, g, b, a);
                ASSERT_FLOAT_EQ(r, p[0]) << x << "," << y;
                ASSERT_FLOAT_EQ(g, p[1]) << x << "," << y;
                ASSERT_FLOAT_EQ(b, p[2]) << x << "," << y;
                ASSERT_FLOAT_EQ(a, p[3]) << x << "," << y;
            }
    }
}

TEST(OpenExrRead, CurveAndLayoutOptionsApply)
{
    // The window file's pixel (2, 1): red 2/8, green 1/4 + 1/8.
    Image::ReadOptions gamma;
    // With a decoding gamma of 2 and a neutral working gamma, each sample is simply squared: red
    // 0.25 becomes 0.0625 and green 0.375 becomes 0.140625.
    gamma.gammaCorrect = true;
    gamma.gammaOverride = true;
    gamma.defaultGamma = PowerLawGammaCurve::GetByDecodingGamma(2.0f);
    gamma.workingGamma = NeutralGammaCurve::Get();
    std::unique_ptr<Image> img = ReadBytes(&OpenEXR::Read, Fixture("exr_handmade_window.exr"), gamma);
    float r, g, b, a;
    img->GetRGBAValue(2, 1, r, g, b, a);
    EXPECT_NEAR(r, 0.25f * 0.25f, 1e-5f);
    EXPECT_NEAR(g, 0.375f * 0.375f, 1e-5f);

    // Without the override the file is linear: no change.
    gamma.gammaOverride = false;
    // The default curve is still set to gamma 2, so red would again be 0.0625 if the reader used
    // it without the override.
    img = ReadBytes(&OpenEXR::Read, Fixture("exr_handmade_window.exr"), gamma);
    img->GetRGBAValue(2, 1, r, g, b, a);
    EXPECT_FLOAT_EQ(r, 0.25f);

    Image::ReadOptions layout;
    layout.dataType = Image::RGBALinear16;
    img = ReadBytes(&OpenEXR::Read, Fixture("exr_handmade_rgba_half.exr"), layout);
    EXPECT_EQ(img->GetImageDataType(), Image::RGBALinear16);
    img->GetRGBAValue(4, 0, r, g, b, a); // red 0.5, alpha 1
    EXPECT_NEAR(r, 0.5f, 1e-4f);
    EXPECT_NEAR(a, 1.0f, 1e-4f);
}

// Replaces the four bytes at offset with v (little-endian).
Bytes Patched(Bytes b, std::size_t at, std::uint32_t v)
{
    // The lowest byte goes first: 0x7FFFFFF0 is stored as F0 FF FF 7F. The array was taken by
    // value, so calls can be nested and the caller's fixture stays intact; at() throws if the
    // offset runs past the end.
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = std::uint8_t(v >> (8 * i));
    return b;
}

// Gives the offset of the first match. A missing text is a non-fatal failure and yields the
// array's size, so offsets derived from it are then meaningless. The text may contain zero bytes.
std::size_t Find(const Bytes& b, const std::string& text)
{
    const auto it = std::search(b.begin(), b.end(), text.begin(), text.end());
    EXPECT_NE(it, b.end()) << text;
    return std::size_t(it - b.begin());
}

TEST(OpenExrRead, DamagedFilesRaiseCannotAccessData)
{
    // The offsets below are derived from these two files' layouts, so changing either fixture
    // means checking the sums again.
    const Bytes scan = Fixture("exr_handmade_rgba_half.exr");
    const Bytes tiled = Fixture("exr_tiled_rgba_zip.exr");
    // The data window's values follow "dataWindow\0box2i\0" and the size.
    const std::size_t window = Find(scan, std::string("dataWindow\0box2i", 16)) + 17 + 4;
    // The explicit length keeps the zero inside the literal, where a plain C string would end. The
    // 14 characters and their closing zero make 15, then 4 bytes of size; the tile's width and
    // height follow.
    const std::size_t tiles = Find(tiled, std::string("tiles\0tiledesc", 14)) + 15 + 4;
    // Counts on this attribute being the header's last: 24 bytes of name and type, 4 of size, 4
    // for the float, and the single zero byte that ends the header.
    const std::size_t headerEnd = Find(scan, std::string("screenWindowWidth\0float", 23)) + 24 + 4 + 4 + 1;
    // The offset table has 12 entries of 8 bytes, 96 in all.
    const std::size_t tableEnd = headerEnd + 8 * 12;
    // A block is an 8-byte prefix, then 4 channels of 2-byte halves for 16 pixels: 136 bytes.
    // Cutting that many from the end removes exactly the last block.
    const std::size_t blockBytes = 8 + 4 * 2 * 16;

    Bytes badMagic = scan;
    badMagic[0] = 'x';
    // The window's four values are signed and inclusive: left, top, right, bottom, at offsets 0,
    // 4, 8 and 12. The full 32-bit range is therefore 2^32 pixels wide, which would wrap to 0 in
    // 32-bit arithmetic, and a right edge of 0xFFFFFFF0 is -16, left of the left edge.
    const struct
    {
        const char* name;
        Bytes bytes;
        const char* text; // null: any text
    } cases[] = {
        {"empty", Bytes(), nullptr},
        {"wrong magic", badMagic, nullptr},
        {"magic only", Bytes(scan.begin(), scan.begin() + 4), nullptr},
        {"cut in the header", Bytes(scan.begin(), scan.begin() + std::ptrdiff_t(window)), nullptr},
        {"header only", Bytes(scan.begin(), scan.begin() + std::ptrdiff_t(headerEnd)), nullptr},
        {"header and table", Bytes(scan.begin(), scan.begin() + std::ptrdiff_t(tableEnd)), nullptr},
        {"one block missing", Bytes(scan.begin(), scan.end() - std::ptrdiff_t(blockBytes)), nullptr},
        {"last byte missing", Bytes(scan.begin(), scan.end() - 1), nullptr},
        {"tiled, last tile cut", Bytes(tiled.begin(), tiled.end() - 10), nullptr},
        // 2^16 x 2^16 pixels: above the limit before anything is allocated.
        {"huge window", Patched(Patched(scan, window + 8, 65535), window + 12, 65535), "EXR image too large"},
        {"window of the full 32-bit range",
         Patched(Patched(scan, window, 0x80000000u), window + 8, 0x7FFFFFFFu), "EXR image too large"},
        // An attribute that claims more bytes than the file has.
        {"long attribute", Patched(scan, window - 4, 0x7FFFFFF0u), "Error while reading EXR file"},
        {"inverted window", Patched(scan, window + 8, 0xFFFFFFF0u), nullptr},
        {"huge tile", Patched(Patched(tiled, tiles, 1u << 20), tiles + 4, 1u << 20), "EXR image too large"},
        // Within the pixel limit, but more offset entries than bytes.
        {"tall window", Patched(scan, window + 12, 1u << 23), "Error while reading EXR file"},
        // One row within the pixel limit, more pixels than the file can hold.
        {"wide window", Patched(Patched(scan, window + 8, 1u << 26), window + 12, 0),
         "Error while reading EXR file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Whatever the damage, the code must be the same and some text must be present. The exact
        // wording is compared only for cases that name one.
        const ReadFailure f = ReadError(&OpenEXR::Read, c.bytes);
        EXPECT_EQ(f.code, CannotAccessFileData);
        EXPECT_FALSE(f.text.empty());
        if (c.text != nullptr)
        {
            EXPECT_EQ(f.text, c.text);
        }
    }
}

TEST(OpenExrRead, AFailingStreamRaisesTheReadError)
{
    // A file stream whose position is past the end of a short file: every
    // read fails.
    const TempDir dir;
    const Bytes bytes = Fixture("exr_handmade_y_half.exr");
    ASSERT_TRUE(dir.Write("cut.exr", std::string(bytes.begin(), bytes.begin() + 40)));
    IStream in(0);
    ASSERT_TRUE(in.open(UTF8toUCS2Lenient(dir.At("cut.exr"))));
    // The delete frees the image should the read succeed after all; Raised then reports that
    // nothing was raised.
    const Exception e = Raised([&] { delete OpenEXR::Read(&in, Plain()); });
    EXPECT_EQ(e.error_code(), CannotAccessFileData);
    EXPECT_STREQ(e.what(), "Error while reading EXR file");
}

// A written file, opened with the library itself.
struct Written
{
    // Declared before the file on purpose: members are destroyed in reverse order, so the library
    // closes out.exr before the directory object goes.
    TempDir dir;
    std::unique_ptr<Imf::InputFile> file;

    Written(const Image* img, const Image::WriteOptions& options)
    {
        // The image is written to memory first, then saved to disk, because the library opens it
        // by path. A failed save is only an EXPECT, as a constructor cannot use ASSERT; opening
        // the file then throws.
        const Bytes b = WriteBytes(&OpenEXR::Write, img, options);
        EXPECT_TRUE(dir.Write("out.exr", std::string(b.begin(), b.end())));
        file = std::make_unique<Imf::InputFile>(dir.At("out.exr").c_str());
    }
    std::string Channels() const
    {
        std::string names;
        for (auto it = file->header().channels().begin(); it != file->header().channels().end(); ++it)
            names += it.name();
        return names;
    }
};

// A float image with alpha, or an opaque one without an alpha channel (its
// over-range green then clips to 1).
std::unique_ptr<Image> Sample(bool alpha)
{
    // Alpha rises by row: 0.25, 0.5, 0.75. Green runs from 1.5 to 2.5, so every pixel is over
    // range in the float image. All values but blue's 0.1 are exact in binary, which lets the
    // write tests compare without a tolerance.
    std::unique_ptr<Image> img(Image::Create(5, 3, alpha ? Image::RGBFTFloat : Image::RGBLinear16, false));
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 5; ++x)
            img->SetRGBAValue(x, y, 0.25f * x, 0.5f * y + 1.5f, 0.1f, alpha ? 0.25f * (y + 1) : 1.0f);
    return img;
}

// Baseline for the write tests, which copy it and change single fields. Asking for alpha here has
// an effect only when the image has an alpha channel.
Image::WriteOptions Linear()
{
    Image::WriteOptions w;
    w.workingGamma = NeutralGammaCurve::Get();
    w.alphaChannel = true;
    return w;
}

TEST(OpenExrWrite, HeaderHasTheFixedSettingsAndTexts)
{
    const std::unique_ptr<Image> img = Sample(true);
    const Written w(img.get(), Linear());
    const Imf::Header& h = w.file->header();
    EXPECT_EQ(h.compression(), Imf::ZIP_COMPRESSION);
    EXPECT_EQ(h.lineOrder(), Imf::INCREASING_Y);
    EXPECT_EQ(h.pixelAspectRatio(), 1.0f);
    EXPECT_EQ(h.screenWindowWidth(), 1.0f);
    // Window corners are inclusive, so a 5 by 3 image ends at (4, 2).
    EXPECT_EQ(h.dataWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(4, 2)));
    EXPECT_EQ(h.displayWindow(), h.dataWindow());
    const Metadata meta;
    const auto* software = h.findTypedAttribute<Imf::StringAttribute>("software");
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(software->value(), meta.getSoftware());
    ASSERT_NE(h.findTypedAttribute<Imf::StringAttribute>("creation"), nullptr);
    // Only the length is compared: the file's time was taken earlier than this one and may differ
    // by a second, while the text has a fixed width.
    EXPECT_EQ(h.findTypedAttribute<Imf::StringAttribute>("creation")->value().size(),
              meta.getDateTime().size());
    const auto* comments = h.findTypedAttribute<Imf::StringAttribute>("comments");
    ASSERT_NE(comments, nullptr);
    // The third and fourth comments are empty and must not leave blank lines behind.
    EXPECT_EQ(comments->value(), meta.getComment1() + "\n" + meta.getComment2() + "\n");
}

TEST(OpenExrWrite, ChannelsFollowAlphaAndGrayscale)
{
    const std::unique_ptr<Image> opaque = Sample(false);
    const std::unique_ptr<Image> clear = Sample(true);
    Image::WriteOptions noAlpha = Linear();
    noAlpha.alphaChannel = false;
    Image::WriteOptions gray = Linear();
    gray.grayscale = true;
    // Alpha is written only if the image has it and the options ask for it. Grayscale replaces the
    // three colours with Y and leaves that rule unchanged.
    const struct
    {
        const Image* image;
        Image::WriteOptions options;
        const char* channels; // in the library's (sorted) order
    } cases[] = {
        {clear.get(), Linear(), "ABGR"}, {opaque.get(), Linear(), "BGR"}, {clear.get(), noAlpha, "BGR"},
        {clear.get(), gray, "AY"},       {opaque.get(), gray, "Y"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.channels);
        const Written w(c.image, c.options);
        EXPECT_EQ(w.Channels(), c.channels);
    }
}

TEST(OpenExrWrite, ValuesAreLinearHalvesAndReadBack)
{
    const std::unique_ptr<Image> img = Sample(true);
    // The encoding gamma is never applied: the file holds working values.
    Image::WriteOptions w = Linear();
    // A curve that would visibly shift the values if the writer applied it, so the exact
    // comparisons below would fail.
    w.encodingGamma = SRGBGammaCurve::Get();
    const std::unique_ptr<Image> back = ReadBytes(&OpenEXR::Read, WriteBytes(&OpenEXR::Write, img.get(), w));
    ASSERT_EQ(back->GetWidth(), 5u);
    ASSERT_EQ(back->GetHeight(), 3u);
    EXPECT_TRUE(back->IsPremultiplied());
    for (unsigned int y = 0; y < 3; ++y)
        for (unsigned int x = 0; x < 5; ++x)
        {
            float r, g, b, a;
            back->GetRGBAValue(x, y, r, g, b, a);
            // The file holds colours premultiplied by alpha, and the image
            // read back keeps them so, marked premultiplied.
            const float alpha = 0.25f * (y + 1);
            EXPECT_EQ(r, 0.25f * x * alpha);
            EXPECT_EQ(g, (0.5f * y + 1.5f) * alpha); // over 1 survives
            // 0.1 has no exact half, so the expected value is rounded the same way: multiplied by
            // alpha first, then converted. The other products, such as 0.75 * 0.75 = 0.5625, fit a
            // half exactly.
            EXPECT_EQ(b, float(half(0.1f * alpha)));
            EXPECT_EQ(a, alpha);
        }

    // Without alpha the file's alpha is 1.
    Image::WriteOptions opaque = w;
    opaque.alphaChannel = false;
    const std::unique_ptr<Image> solid =
        ReadBytes(&OpenEXR::Read, WriteBytes(&OpenEXR::Write, img.get(), opaque));
    float r, g, b, a;
    solid->GetRGBAValue(1, 0, r, g, b, a);
    EXPECT_EQ(a, 1.0f);
    // Leaving out the alpha channel does not undo the multiplication: this pixel has red 0.25 and
    // alpha 0.25, and 0.0625 is stored.
    EXPECT_EQ(r, 0.25f * 0.25f);

    // Straight colours when the caller asks for them.
    Image::WriteOptions straight = w;
    straight.premultiplyOverride = true;
    straight.premultiply = false;
    const std::unique_ptr<Image> plain =
        ReadBytes(&OpenEXR::Read, WriteBytes(&OpenEXR::Write, img.get(), straight));
    // This pixel's alpha is 0.5, so premultiplied colours would read 0.25 and 1.0 instead of 0.5
    // and 2.0.
    plain->GetRGBAValue(2, 1, r, g, b, a);
    EXPECT_EQ(r, 0.5f);
    EXPECT_EQ(g, 2.0f);
}

TEST(OpenExrWrite, AFullOutputRaisesAWriteError)
{
    const std::unique_ptr<Image> img = Sample(true);
    // Zero capacity refuses the very first byte, while the larger limits let some output through
    // before failing. Each must stay below the size of the finished file, or no error would occur.
    for (const std::size_t capacity : {std::size_t(0), std::size_t(100), std::size_t(300)})
    {
        SCOPED_TRACE(capacity);
        const std::string text = WriteErrorAt(&OpenEXR::Write, img.get(), Linear(), capacity);
        EXPECT_NE(text.find("EXR output"), std::string::npos) << text;
    }
}

} // namespace
