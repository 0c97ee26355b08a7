// The image interface: colour maps, premultiplication, the factory and the
// file dispatch.
#include "base/image/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/colour.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/image_diskbacked.h"
#include "base/image/image_linear.h"

namespace
{

using qel_base::Exception;
using qel_base::GenericColour;
using qel_base::GenericRGBColour;
using qel_base::Image;

// Image::Create and Image::Read hand out raw pointers that the caller must delete. Holding them
// here frees the image even when an ASSERT leaves the test early.
typedef std::unique_ptr<Image> ImagePtr;

// Runs f, which must raise an Exception; returns it for inspection.
template <typename F> Exception Raised(F f)
{
    // Only qel_base::Exception is caught. Anything else that f throws, such as std::bad_alloc,
    // passes through and fails the test by itself. The exception is returned by value because the
    // caught object ends with its handler.
    try
    {
        f();
    }
    catch (const Exception& e)
    {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a dummy exception must
    // still be returned; callers go on and compare its code and text.
    ADD_FAILURE() << "no exception raised";
    return Exception("none", "none", 0, 0, "none");
}

// Entry i has red i / 16, blue 1 - i / 16 and alpha i / 15, so entry 3 is (0.1875, 0.5, 0.8125)
// with alpha 0.2. Red and blue are equal in entry 8 alone, which lets swapped channels show.
std::vector<Image::RGBAMapEntry> SixteenRGBAEntries()
{
    std::vector<Image::RGBAMapEntry> m;
    for (int i = 0; i < 16; ++i)
        m.push_back(Image::RGBAMapEntry(i / 16.0f, 0.5f, 1.0f - i / 16.0f, i / 15.0f));
    return m;
}

TEST(ImageColourMap, EntriesTranslateBetweenKinds)
{
    ImagePtr im(Image::Create(2, 2, Image::RGBLinear8));
    im->SetColourMap(SixteenRGBAEntries());
    EXPECT_EQ(im->GetColourMapSize(), 16u);
    EXPECT_EQ(im->GetColourMapType(), Image::RGBAColourMap);

    float r, g, b, f, t, a;
    // The alpha of entry 3, 3 / 15 = 0.2, comes back as transmit 0.8, with filter 0 because an
    // RGBA map has none to give.
    im->GetRGBFTIndexedValue(3, r, g, b, f, t);
    EXPECT_EQ(r, 3 / 16.0f);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(t, 1.0f - 3 / 15.0f);

    // Writing RGBFT into an RGBA map stores alpha = 1 - transmit, drops filter.
    im->SetRGBFTIndexedValue(4, 0.1f, 0.2f, 0.3f, 0.9f, 0.25f);
    im->GetRGBAIndexedValue(4, r, g, b, a);
    EXPECT_EQ(a, 0.75f);
    // An RGB write carries no alpha and makes the entry opaque; entry 5 held 5 / 15 before.
    im->SetRGBIndexedValue(5, 0.1f, 0.2f, 0.3f);
    im->GetRGBAIndexedValue(5, r, g, b, a);
    EXPECT_EQ(a, 1.0f);

    // An RGBFT map keeps both values; read as RGBA it gives 1 - transmit.
    im->SetColourMap(std::vector<Image::RGBFTMapEntry>{{0.2f, 0.4f, 0.6f, 0.5f, 0.25f}});
    EXPECT_EQ(im->GetColourMapType(), Image::RGBFTColourMap);
    im->GetRGBAIndexedValue(0, r, g, b, a);
    EXPECT_EQ(a, 0.75f);
    // Alpha 0.5 becomes transmit 0.5 and the filter is reset to 0, so the 0.5 that the entry held
    // as filter does not survive.
    im->SetRGBAIndexedValue(0, 0.2f, 0.4f, 0.6f, 0.5f);
    im->GetRGBFTIndexedValue(0, r, g, b, f, t);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(t, 0.5f);

    std::vector<Image::RGBMapEntry> rgb;
    im->GetColourMap(rgb);
    ASSERT_EQ(rgb.size(), 1u);
    EXPECT_EQ(rgb[0].green, 0.4f);
}

TEST(ImageColourMap, ListConversions)
{
    const std::vector<Image::RGBAMapEntry> rgba = {{0.1f, 0.2f, 0.3f, 0.25f}};
    std::vector<Image::RGBFTMapEntry> ft(3); // replaced, not appended to
    qel_base::RGBAMap2RGBFTMap(rgba, ft);
    ASSERT_EQ(ft.size(), 1u);
    EXPECT_EQ(ft[0].filter, 0.0f);
    EXPECT_EQ(ft[0].transmit, 0.75f);

    std::vector<Image::RGBAMapEntry> back;
    qel_base::RGBFTMap2RGBAMap({{0.1f, 0.2f, 0.3f, 0.6f, 0.25f}}, back);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].alpha, 0.75f); // filter dropped, never folded into alpha

    std::vector<Image::RGBAMapEntry> fromRGB;
    qel_base::RGBMap2RGBAMap({{0.1f, 0.2f, 0.3f}}, fromRGB);
    EXPECT_EQ(fromRGB.at(0).alpha, 1.0f);
    std::vector<Image::RGBFTMapEntry> ftFromRGB;
    qel_base::RGBMap2RGBFTMap({{0.1f, 0.2f, 0.3f}}, ftFromRGB);
    EXPECT_EQ(ftFromRGB.at(0).transmit, 0.0f);
}

TEST(ImageColourMap, IndexBeyondTheMapReadsBlackAndWritesNothing)
{
    ImagePtr im(Image::Create(2, 2, Image::RGBALinear8));
    // The outputs start at 9, a value none of the reads below may give, so a getter that left them
    // alone would be noticed.
    float r = 9, g = 9, b = 9, a = 9, f = 9, t = 9;

    // No map at all.
    im->GetRGBAIndexedValue(7, r, g, b, a);
    EXPECT_EQ(r + g + b, 0.0f);
    EXPECT_EQ(a, 1.0f);
    // A write beyond the map is dropped; it neither creates a map nor extends one, as the size of
    // 0 shows.
    im->SetRGBIndexedValue(0, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(im->GetColourMapSize(), 0u);

    // A map of three entries: index 3 and above are beyond it.
    im->SetColourMap(
        std::vector<Image::RGBFTMapEntry>(3, Image::RGBFTMapEntry(1.0f, 1.0f, 1.0f, 0.5f, 0.5f)));
    // Index 3 is the first one past three entries. Filter and transmit read 0 along with the
    // colour, so the result is black that lets nothing through.
    im->GetRGBFTIndexedValue(3, r, g, b, f, t);
    EXPECT_EQ(r + g + b + f + t, 0.0f);
    im->GetRGBFTIndexedValue(255, r, g, b, f, t);
    EXPECT_EQ(r + g + b + f + t, 0.0f);
    im->SetRGBFTIndexedValue(200, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(im->GetColourMapSize(), 3u);

    // A pixel written from such an index is cleared, as without a map.
    im->SetRGBValue(0, 0, 1.0f, 1.0f, 1.0f);
    // The pixel was made white first, so the black read below must come from this call and not
    // from the image's starting state.
    im->SetIndexedValue(0, 0, 3);
    im->GetRGBAValue(0, 0, r, g, b, a);
    EXPECT_EQ(r + g + b, 0.0f);
    EXPECT_EQ(a, 1.0f);
}

TEST(ImageColourMap, MoreThan256EntriesAreRefused)
{
    // 257 is one more than the indices 0 to 255 can reach; a map of exactly 256 is accepted below.
    const std::vector<Image::RGBMapEntry> big(257);
    ImagePtr im(Image::Create(1, 1, Image::RGBLinear8));
    EXPECT_EQ(Raised([&] { im->SetColourMap(big); }).error_code(), qel_base::InvalidParameter);
    EXPECT_EQ(im->GetColourMapSize(), 0u); // the old map stays

    EXPECT_EQ(Raised([&] { delete Image::Create(1, 1, Image::PalettePixels, big); }).error_code(),
              qel_base::InvalidParameter);
    ImagePtr ok(Image::Create(1, 1, Image::PalettePixels, std::vector<Image::RGBMapEntry>(256)));
    EXPECT_EQ(ok->GetColourMapSize(), 256u);
}

TEST(ImageIndexedAccess, BaseWritesTheEntryColourThroughTheSetters)
{
    // This layout stores colours and no indices, so SetIndexedValue looks the entry up at once and
    // writes its colour, and GetIndexedValue has nothing to report but 0.
    ImagePtr im(Image::Create(2, 1, Image::RGBALinear8));
    im->SetRGBValue(0, 0, 1.0f, 1.0f, 1.0f);
    im->SetIndexedValue(0, 0, 5); // no map: the pixel is cleared
    float r, g, b, a;
    im->GetRGBAValue(0, 0, r, g, b, a);
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(im->GetIndexedValue(0, 0), 0); // the base answer

    im->SetColourMap(std::vector<Image::RGBAMapEntry>{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f, 0.0f}});
    im->SetIndexedValue(1, 0, 1);
    im->GetRGBAValue(1, 0, r, g, b, a);
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(b, 1.0f);
    EXPECT_EQ(a, 0.0f);
    im->FillIndexedValue(1);
    im->GetRGBAValue(0, 0, r, g, b, a);
    EXPECT_EQ(b, 1.0f);
    EXPECT_EQ(a, 0.0f);
}

TEST(ImagePremultiplication, AwareReadsConvertOnlyWhenFormsDiffer)
{
    ImagePtr im(Image::Create(1, 1, Image::RGBFTFloat));
    // The alpha and the greys in this part are powers of two, so products and quotients are exact
    // and can be compared with EXPECT_EQ: 0.25 * 0.5 = 0.125 and 0.25 / 0.5 = 0.5.
    im->SetRGBAValue(0, 0, 0.25f, 0.25f, 0.25f, 0.5f);
    GenericRGBColour<float> c;

    im->GetRGBValue(0, 0, c, true); // straight image, premultiplied wanted
    EXPECT_EQ(c, GenericRGBColour<float>(0.125f, 0.125f, 0.125f));
    im->GetRGBValue(0, 0, c, false);
    EXPECT_EQ(c, GenericRGBColour<float>(0.25f, 0.25f, 0.25f));

    // The flag only says how the stored numbers are to be read; they stay at 0.25. Asking for
    // premultiplied now returns them as they are, and asking for straight colour divides them by
    // alpha.
    im->SetPremultiplied(true);
    im->GetRGBValue(0, 0, c, false); // premultiplied image, straight wanted
    EXPECT_EQ(c, GenericRGBColour<float>(0.5f, 0.5f, 0.5f));
    im->GetRGBValue(0, 0, c, true);
    EXPECT_EQ(c, GenericRGBColour<float>(0.25f, 0.25f, 0.25f));

    GenericColour<float> c5;
    // The colour is divided by 1 - transmit = 0.5, while filter and transmit come back unchanged.
    im->GetRGBFTValue(0, 0, c5, false);
    EXPECT_EQ(c5, GenericColour<float>(0.5f, 0.5f, 0.5f, 0.0f, 0.5f));

    // Without transparency nothing is converted, whatever the flag says.
    ImagePtr rgb(Image::Create(1, 1, Image::RGBLinear8));
    rgb->SetPremultiplied(true);
    rgb->SetRGBValue(0, 0, 51u, 51u, 51u);
    rgb->GetRGBValue(0, 0, c, false);
    // The expected value repeats a multiplication by the rounded reciprocal, since 51 / 255.0f may
    // differ in the last bit.
    EXPECT_EQ(c.red(), 51 * float(1.0 / 255.0));
}

TEST(ImagePremultiplication, Helpers)
{
    GenericRGBColour<float> c(0.5f, 0.25f, 1.0f);
    // An alpha of 0 is replaced by 0.000001 as divisor, so 0.5 becomes about 500000 and not
    // infinity, and black stays black instead of turning into 0 / 0.
    qel_base::AlphaUnPremultiply(c, 0.0f);
    EXPECT_EQ(c.red(), 0.5f / 0.000001f);
    GenericRGBColour<float> black(0.0f, 0.0f, 0.0f);
    qel_base::AlphaUnPremultiply(black, 0.0f);
    EXPECT_EQ(black, GenericRGBColour<float>(0.0f, 0.0f, 0.0f));

    GenericColour<float> c5(1.0f, 0.5f, 0.25f, 0.3f, 0.75f);
    // Alpha is 1 - 0.75 = 0.25, and the filter of 0.3 plays no part. The colours and alpha are
    // powers of two, so the round trip is exact.
    qel_base::AlphaPremultiply(c5);
    EXPECT_EQ(c5, GenericColour<float>(0.25f, 0.125f, 0.0625f, 0.3f, 0.75f));
    qel_base::AlphaUnPremultiply(c5);
    EXPECT_EQ(c5, GenericColour<float>(1.0f, 0.5f, 0.25f, 0.3f, 0.75f));
}

TEST(ImageFactory, MemoryLimitSwitchesLayout11ToDisk)
{
    // isDisk takes over the image and deletes it, so it must be handed a fresh one. Disk and
    // memory images both report RGBFTFloat, which is why only the dynamic_cast tells them apart.
    auto isDisk = [](Image* im)
    {
        const bool disk = dynamic_cast<qel_base::FileRGBFTImage*>(im) != nullptr;
        EXPECT_EQ(im->GetImageDataType(), Image::RGBFTFloat);
        delete im;
        return disk;
    };
    // A pixel takes five 4-byte floats. The size is rounded down to whole MiB before it is
    // compared: 1024 * 102 * 20 bytes is just under 2 MiB, counts as 1 and does not exceed the
    // limit of 1, while one more row counts as 2 and goes to disk.
    EXPECT_FALSE(isDisk(Image::Create(1024, 102, Image::RGBFTFloat, 1, 64))); // 2,088,960 bytes: 1 MiB
    EXPECT_TRUE(isDisk(Image::Create(1024, 103, Image::RGBFTFloat, 1, 64)));  // 2,109,440 bytes: 2 MiB
    EXPECT_FALSE(isDisk(Image::Create(1024, 103, Image::RGBFTFloat, 2, 64))); // exactly at the limit
    EXPECT_FALSE(isDisk(Image::Create(1024, 103, Image::RGBFTFloat, 0, 64))); // no limit
    // Without width there are no bytes to store, whatever the height, so the limit is not passed.
    EXPECT_FALSE(isDisk(Image::Create(0, 100000, Image::RGBFTFloat, 1, 64)));

    // Other layouts never go to disk.
    ImagePtr rgba(Image::Create(1024, 1024, Image::RGBALinear8, 1, 64));
    EXPECT_EQ(dynamic_cast<qel_base::FileRGBFTImage*>(rgba.get()), nullptr);

    // The disk-backed image refuses a block of no pixels.
    EXPECT_EQ(Raised([] { delete Image::Create(1024, 103, Image::RGBFTFloat, 1, 0); }).error_code(),
              qel_base::InvalidParameter);
}

TEST(ImageFactory, LayoutErrorsCarryACode)
{
    struct Case
    {
        Image::ImageDataType type;
        bool withMap;
        const char* text;
    };
    // The text depends on the overload: values that are no layout fail with and without a map,
    // each with its own message. PalettePixels fails only without a map.
    const Case cases[] = {
        {Image::PalettePixels, false, "Undefined image format in Image::Create"},
        {Image::Undefined, false, "Undefined image format in Image::Create"},
        {Image::ImageDataType(20), false, "Undefined image format in Image::Create"},
        {Image::ImageDataType(-3), false, "Undefined image format in Image::Create"},
        {Image::Undefined, true, "Image::Create Exception TODO"},
        {Image::ImageDataType(20), true, "Image::Create Exception TODO"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.type));
        const Exception e = Raised(
            [&]
            {
                if (c.withMap)
                    delete Image::Create(2, 2, c.type, std::vector<Image::RGBMapEntry>(2));
                else
                    delete Image::Create(2, 2, c.type, 10u, 16u);
            });
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_TRUE(e.error_code_set());
        EXPECT_EQ(e.error_code(), qel_base::InvalidParameter);
        EXPECT_STREQ(e.function_name(), "Create");
    }

    // Through a map overload the palette layout is fine.
    ImagePtr pal(Image::Create(2, 2, Image::PalettePixels, std::vector<Image::RGBMapEntry>(2)));
    EXPECT_TRUE(pal->IsIndexed());
    EXPECT_EQ(pal->GetColourMapType(), Image::RGBColourMap);
    // A map overload of any layout carries the map.
    ImagePtr rgb(Image::Create(2, 2, Image::RGBEncoded16, std::vector<Image::RGBFTMapEntry>(4)));
    EXPECT_EQ(rgb->GetColourMapSize(), 4u);
    EXPECT_EQ(rgb->GetColourMapType(), Image::RGBFTColourMap);
}

TEST(ImageFactory, SizesAreCheckedBeforeAllocating)
{
    // huge * huge = 2^64 - 2^33 + 1 just fits 64 bits. Two or more samples per pixel overflow it
    // and raise NumericalLimit; with one sample the product passes and the allocation fails
    // instead, reported as OutOfMemory.
    const unsigned int huge = 0xFFFFFFFFu;
    // Five floats per pixel: the byte size overflows 64 bits.
    Exception e = Raised([&] { delete Image::Create(huge, huge, Image::RGBFTFloat, 100u, 64u); });
    EXPECT_EQ(e.error_code(), qel_base::NumericalLimit);
    EXPECT_STREQ(e.function_name(), "SafeUnsignedProduct");
    // The sample count itself overflows.
    for (Image::ImageDataType t :
         {Image::RGBFTFloat, Image::RGBALinear16, Image::RGBLinear8, Image::GrayAlphaEncoded8})
        EXPECT_EQ(Raised([&] { delete Image::Create(huge, huge, t); }).error_code(),
                  qel_base::NumericalLimit);

    // One sample per pixel fits 64 bits, but no machine holds it.
    for (Image::ImageDataType t : {Image::GrayLinear8, Image::BitMapPixels, Image::GrayEncoded16})
    {
        e = Raised([&] { delete Image::Create(huge, huge, t); });
        EXPECT_EQ(e.error_code(), qel_base::OutOfMemory);
        EXPECT_STREQ(e.what(), "Insufficient memory to allocate intermediate image storage.");
    }
    e = Raised(
        [&] { delete Image::Create(huge, huge, Image::PalettePixels, std::vector<Image::RGBMapEntry>(2)); });
    EXPECT_EQ(e.error_code(), qel_base::OutOfMemory);

    // A container built directly reports the allocation failure itself.
    EXPECT_THROW(qel_base::Gray8Image(huge, huge), std::bad_alloc);
}

TEST(ImageFactory, EmptyImagesAreValid)
{
    ImagePtr im(Image::Create(0, 5, Image::RGBALinear16));
    // The fill is fully transparent, yet no pixel receives it, so the image still counts as
    // opaque.
    im->FillRGBAValue(1.0f, 1.0f, 1.0f, 0.0f);
    EXPECT_TRUE(im->IsOpaque());
    EXPECT_EQ(im->GetWidth(), 0u);
    EXPECT_EQ(im->GetHeight(), 5u);
}

TEST(ImageFileDispatch, ReadErrors)
{
    Image::ReadOptions options;
    qel_base::IStream stream(0);

    Exception e = Raised([&] { Image::Read(Image::SYS, &stream, options); });
    EXPECT_EQ(e.error_code(), qel_base::CannotOpenFile);
    EXPECT_STREQ(e.what(), "This platform has not defined a SYS file type");
    EXPECT_STREQ(e.function_name(), "Read");

    for (int t : {13, 100, -1})
    {
        e = Raised([&] { Image::Read(Image::ImageFileType(t), &stream, options); });
        EXPECT_EQ(e.error_code(), qel_base::InvalidParameter);
        EXPECT_STREQ(e.what(), "Invalid file type");
    }

    // Every other type has a reader: an empty file reaches it, which fails
    // there (or, as TIFF's, gives no image), never as an unsupported type.
    const unsigned char none = 0;
    for (int t = 0; t <= int(Image::HDR); ++t)
    {
        if (t == int(Image::SYS))
            continue;
        qel_base::IMemStream empty(&none, 0, 0);
        // Both outcomes pass: a reader may return, where deleting a null pointer does nothing, or
        // it may throw with any text but the one for an unsupported type.
        try
        {
            delete Image::Read(Image::ImageFileType(t), &empty, options);
        }
        catch (const Exception& failure)
        {
            EXPECT_STRNE(failure.what(), "Unsupported file type for input") << t;
        }
    }
}

TEST(ImageFileDispatch, WriteChecksRunInOrder)
{
    Image::WriteOptions options;
    // A stream that was never opened is enough, because the failures tested here are raised by the
    // checks before any output.
    qel_base::OStream stream(0);
    ImagePtr empty(Image::Create(0, 10, Image::RGBLinear8));
    ImagePtr im(Image::Create(2, 2, Image::RGBLinear8));

    struct Case
    {
        const Image* image;
        qel_base::OStream* stream;
        int type;
        int code;
        const char* text;
    };
    // The faults are stacked to show the order. The first row has an empty image, no stream and a
    // bad type, and reports the size; the second has the last two faults and reports the stream.
    // So size comes before stream, and stream before type.
    const Case cases[] = {
        {empty.get(), nullptr, 99, qel_base::InvalidParameter, "Invalid image size for output"},
        {im.get(), nullptr, 99, qel_base::CannotOpenFile, "Invalid image file"},
        {im.get(), &stream, 13, qel_base::InvalidParameter, "Invalid file type"},
        {im.get(), &stream, -2, qel_base::InvalidParameter, "Invalid file type"},
        {im.get(), &stream, 2, qel_base::CannotOpenFile, "This platform has not defined a SYS file type"},
    };
    for (const Case& c : cases)
    {
        const Exception e =
            Raised([&] { Image::Write(Image::ImageFileType(c.type), c.stream, c.image, options); });
        EXPECT_EQ(e.error_code(), c.code) << c.text;
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_STREQ(e.function_name(), "Write");
    }
    // Read-only types.
    for (int t : {0, 1, 3, 5, 9})
    {
        const Exception e =
            Raised([&] { Image::Write(Image::ImageFileType(t), &stream, im.get(), options); });
        EXPECT_EQ(e.error_code(), qel_base::InvalidParameter) << t;
        EXPECT_STREQ(e.what(), "Unsupported file type for output") << t;
    }
    EXPECT_EQ(Raised([&] { Image::Write(Image::PNG, &stream, nullptr, options); }).error_code(),
              qel_base::NullPointer);
}

TEST(ImageFileDispatch, OptionRecordDefaults)
{
    const Image::ReadOptions r;
    EXPECT_EQ(r.dataType, Image::Undefined);
    EXPECT_FALSE(r.defaultGamma || r.workingGamma);
    EXPECT_FALSE(r.gammaOverride || r.gammaCorrect || r.premultiplyOverride || r.premultiply);
    r.warnings.push_back("appendable through a read-only record");
    EXPECT_EQ(r.warnings.size(), 1u);

    const Image::WriteOptions w;
    EXPECT_EQ(w.bitsPerChannel, 8);
    EXPECT_EQ(w.compression, 0);
    EXPECT_EQ(w.glareDesaturation, 0.0f);
    EXPECT_FALSE(w.alphaChannel || w.grayscale || w.premultiplyOverride || w.premultiply);
    EXPECT_FALSE(w.encodingGamma || w.workingGamma || w.dither);
    EXPECT_EQ(w.offsetX, 0);
    EXPECT_EQ(w.offsetY, 0);
}

TEST(ImageCoordinates, OutOfRangeStopsTheProgram)
{
    // The threadsafe style starts the test binary anew for the child process instead of only
    // forking it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ImagePtr im(Image::Create(4, 3, Image::RGBLinear8));
    // Column 4 is the first one outside a width of 4. The pattern is a regular expression matched
    // against the text of the failed check, so its parentheses are escaped, and rewording that
    // check breaks this test.
    EXPECT_DEATH(im->SetRGBValue(4, 0, 1.0f, 1.0f, 1.0f), "\\(\\(x\\) < width\\) && \\(\\(y\\) < height\\)");
    EXPECT_DEATH(im->GetGrayValue(0, 3), "SetRGBValue|GetRGBValue|GetGrayValue");
}

} // namespace
