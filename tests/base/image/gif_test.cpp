// The GIF and POT reader: committed Pillow and ImageMagick files against
// Pillow's reading, code streams made here, and damaged files.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"
#include "base/image/gif.h"
#include "base/image/image.h"
#include "testsupport/imageformattest.h"

using namespace qel_base;
using namespace qel_test;

namespace
{

// Fixes the file type and leaves the two parameters that ReadBytes and ReadError are given a
// reader for, so the address of this function can be passed to them. Reading goes through
// Image::Read, not straight to Gif::Read as in the pixel limit test.
Image* ReadGif(IStream* file, const Image::ReadOptions& options)
{
    return Image::Read(Image::GIF, file, options);
}

// Has the same signature as ReadGif, so a test can put one fixture through both readers and
// compare how the same bytes are taken.
Image* ReadPot(IStream* file, const Image::ReadOptions& options)
{
    return Image::Read(Image::POT, file, options);
}

// Width, height and samples of a fixture, from gif_iff_expected.txt.
using Expected = ExpectedPixels<int>;

Expected ExpectedFor(const std::string& name)
{
    return ExpectedPixelsFor<int>("gif_iff_expected.txt", name);
}

// The index pattern and palette of the fixture script.
std::vector<int> Pattern(unsigned int w, unsigned int h, unsigned int colours, std::uint32_t seed)
{
    // The generator state advances once per pixel, row by row, so the loop order is part of the
    // pattern: swapping the loops would give other indices. The multiplication wraps at 32 bits
    // and the mask keeps 31. With seed 4 the first state is 119106029, whose upper part (>> 16) is
    // 1817, so with 256 colours the first index is 1817 % 256 = 25.
    std::vector<int> out;
    std::uint32_t s = seed;
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x)
        {
            s = (s * 1103515245u + 12345u) & 0x7FFFFFFFu;
            out.push_back(int((x + 2 * y + (s >> 16)) % colours));
        }
    return out;
}

std::array<int, 4> PaletteColour(unsigned int i)
{
    // Adding 256 * 13 keeps the third difference above zero for i up to 255 and drops out in the
    // modulo. Entry 17 gives 640 % 256 = 128, 1550 % 256 = 14 and 3362 % 256 = 34.
    return {int((i * 37 + 11) % 256), int((i * 91 + 3) % 256), int((255 + 256 * 13 - i * 13) % 256), 255};
}

// LZW codes, each with its width, packed least significant bit first into
// data sub-blocks after the code size byte, with the terminator.
Bytes CodeStream(unsigned int codeSize, const std::vector<std::pair<unsigned int, unsigned int>>& codes)
{
    Bytes packed;
    std::uint32_t acc = 0;
    unsigned int bits = 0;
    for (const auto& [code, width] : codes)
    {
        // At most 7 bits are left over from the code before, so even a 12-bit code fits the 32-bit
        // accumulator. The codes of TwoByTwo show the packing: 4, 0 and 1 at 3 bits make 0x44 with
        // one bit left over, 2 and 3 complete 0x34, and the end code 5 is left for the last byte,
        // 0x05.
        acc |= code << bits;
        bits += width;
        for (; bits >= 8; bits -= 8, acc >>= 8)
            packed.push_back(std::uint8_t(acc));
    }
    // A last partial byte is filled up with zero bits. Codes that end exactly on a byte boundary
    // add nothing here, so no padding follows that a reader could take for another code.
    if (bits > 0)
        packed.push_back(std::uint8_t(acc));
    // The code size byte stands before the first sub-block and is not counted in any length.
    Bytes out = {std::uint8_t(codeSize)};
    // A sub-block's length is a single byte, so longer data are split every 255 bytes. The zero
    // length that ends the chain is written after the loop, also when there are no codes at all.
    for (std::size_t i = 0; i < packed.size(); i += 255)
    {
        const std::size_t n = std::min<std::size_t>(255, packed.size() - i);
        out.push_back(std::uint8_t(n));
        out.insert(out.end(), packed.begin() + std::ptrdiff_t(i), packed.begin() + std::ptrdiff_t(i + n));
    }
    out.push_back(0);
    return out;
}

// A GIF file of one image with a table of 2^(exponent + 1) grey entries
// (entry i = i * 16), the blocks before the image and its data.
struct GifFile
{
    // Three characters, giving a signature of 6 bytes. The offsets used for damaged files count on
    // that length.
    std::string version = "89a";
    // The top bit says that a global table follows and the low three bits hold the exponent: 0x81
    // & 7 is 1, and 2 << 1 is 4 entries.
    std::uint8_t flags = 0x81; // global table of 4 entries
    unsigned int width = 2;
    unsigned int height = 2;
    // Zero means neither interlaced (0x40) nor with a local palette (0x80), both of which the
    // reader refuses.
    std::uint8_t imageFlags = 0;
    // Copied as it stands between the colour table and the image descriptor, so a test can put in
    // extensions of any shape.
    Bytes blocks;
    // Holds the code size byte, the sub-blocks and the terminator, as CodeStream returns them.
    // Left empty, the file has no image data.
    Bytes data;

    // Lays the file out at fixed offsets: with a table of 4 entries the header takes bytes 0 to
    // 12, the table 13 to 24, and the image descriptor starts at 25 if there are no extra blocks.
    // The damaged-file cases edit and cut at these positions, so a change of order or size here
    // moves them all.
    Bytes File() const
    {
        Bytes b = Text("GIF" + version);
        Put16LE(b, width);
        Put16LE(b, height);
        // The flags land at offset 10. The two zeros are the background index and the aspect
        // ratio.
        b.insert(b.end(), {flags, 0, 0});
        for (unsigned int i = 0; i < (2u << (flags & 7)); ++i)
            b.insert(b.end(), 3, std::uint8_t(i * 16));
        b = Concat(b, blocks);
        b.push_back(',');
        // Left and top position of the image, two bytes each, both 0.
        b.insert(b.end(), 4, 0);
        Put16LE(b, width);
        Put16LE(b, height);
        b.push_back(imageFlags);
        b = Concat(b, data);
        b.push_back(';');
        return b;
    }
};

// The 2 x 2 image 0 1 / 2 3 with code size 2: clear, four literals, end.
// The third code fills slot 7, so the width is 4 bits from the fourth on.
Bytes TwoByTwo()
{
    // With code size 2 the codes 0 to 3 are literals, 4 clears, 5 ends and 6 is the first free
    // slot. The first literal after a clear adds no entry, so literal 1 fills slot 6 and literal 2
    // fills slot 7; the next slot, 8, needs a fourth bit.
    return CodeStream(2, {{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {5, 4}});
}

Bytes GraphicControl(std::vector<std::uint8_t> body)
{
    // The length byte follows the body, so tests can make blocks shorter or longer than the usual
    // 4 bytes. An empty body would give two zero bytes, a size and a terminator, which differs
    // from the single zero in the size 0 case below.
    Bytes b = {'!', 0xF9, std::uint8_t(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(0);
    return b;
}

std::vector<int> Indices(const Image& img)
{
    // Goes row by row from row 0, the order in which Pattern produces its values, so the two
    // vectors compare directly. Raw indices tell two entries apart even if their colours are
    // equal.
    std::vector<int> out;
    for (unsigned int y = 0; y < img.GetHeight(); ++y)
        for (unsigned int x = 0; x < img.GetWidth(); ++x)
            out.push_back(img.GetIndexedValue(x, y));
    return out;
}

std::vector<float> Alphas(const Image& img)
{
    // Gives one value per colour map entry, not per pixel, so comparing the result also checks the
    // size of the map.
    std::vector<Image::RGBAMapEntry> map;
    img.GetColourMap(map);
    std::vector<float> out;
    for (const Image::RGBAMapEntry& e : map)
        out.push_back(e.alpha);
    return out;
}

} // namespace

TEST(GifRead, FilesOfOtherToolsMatchPillowsReading)
{
    for (const char* name : {"gif_pillow_87a_pal4.gif", "gif_pillow_87a_pal16.gif",
                             "gif_pillow_89a_transp3.gif", "gif_magick_pal32.gif", "gif_magick_transp.gif"})
    {
        SCOPED_TRACE(name);
        const Expected e = ExpectedFor(name);
        const std::unique_ptr<Image> img = ReadBytes(&ReadGif, Fixture(name));
        EXPECT_EQ(img->GetImageDataType(), Image::PalettePixels);
        ASSERT_EQ(img->GetWidth(), e.width);
        ASSERT_EQ(img->GetHeight(), e.height);
        // Four samples per pixel must be there before the loop below takes addresses into the
        // vector, hence an assertion that ends the test.
        ASSERT_EQ(e.samples.size(), std::size_t(e.width) * e.height * 4);
        for (unsigned int y = 0; y < e.height; ++y)
            for (unsigned int x = 0; x < e.width; ++x)
            {
                const int* s = &e.samples[(std::size_t(y) * e.width + x) * 4];
                const std::array<int, 4> want = {s[0], s[1], s[2], s[3]};
                ASSERT_EQ(RGBA8(img.get(), x, y), want) << x << "," << y;
            }
    }
    // Only the entry the graphic control extension names is transparent.
    const std::unique_ptr<Image> img = ReadBytes(&ReadGif, Fixture("gif_pillow_89a_transp3.gif"));
    const std::vector<float> alpha = Alphas(*img);
    for (std::size_t i = 0; i < alpha.size(); ++i)
        EXPECT_EQ(alpha[i], i == 3 ? 0.0f : 1.0f) << i;
}

TEST(GifRead, CodeWidthGrowsToTwelveBitsStaysAndResets)
{
    // 256 colours: widths 9 to 12 (Pillow's encoder clears a full table);
    // literal codes that fill the table and go on at 12 bits; the same with
    // a clear code at 9 bits and one after the table is full.
    struct Case
    {
        const char* file;
        unsigned int w, h;
        std::uint32_t seed;
    };
    // With one literal per pixel, 64 x 64 gives 4096 codes, while 8-bit data have only slots 258
    // to 4095, that is 3838, to fill. The table is therefore full before the image ends, and the
    // remaining codes must be read at 12 bits without adding entries.
    for (const Case& c :
         {Case{"gif_pillow_89a_pal256.gif", 80, 64, 4}, Case{"gif_handmade_full12.gif", 64, 64, 8},
          Case{"gif_handmade_clears.gif", 64, 64, 8}})
    {
        SCOPED_TRACE(c.file);
        const std::unique_ptr<Image> img = ReadBytes(&ReadGif, Fixture(c.file));
        ASSERT_EQ(img->GetWidth(), c.w);
        ASSERT_EQ(img->GetHeight(), c.h);
        // Entry 255 is looked up below, so a smaller map has to end the test here.
        ASSERT_EQ(img->GetColourMapSize(), 256u);
        // A width that changes one code too early or too late shifts the bits of what follows, so
        // comparing all indices catches it wherever it happens.
        EXPECT_EQ(Indices(*img), Pattern(c.w, c.h, 256, c.seed));
        for (unsigned int i : {0u, 17u, 255u})
        {
            float r, g, b, a;
            img->GetRGBAIndexedValue(std::uint8_t(i), r, g, b, a);
            // The outer parentheses keep the commas of the initialiser from being taken as macro
            // arguments. Rounding is needed because n / 255 * 255 in float can land just below n,
            // and a plain cast would then lose one.
            EXPECT_EQ((std::array<int, 4>{int(std::lround(r * 255)), int(std::lround(g * 255)),
                                          int(std::lround(b * 255)), int(std::lround(a * 255))}),
                      PaletteColour(i));
        }
    }
}

TEST(GifRead, PaletteIsDecodedThroughTheGammaCurve)
{
    GifFile f;
    f.data = TwoByTwo();
    // Gamma is applied while the palette is read, so the file is read again for each set of
    // options. Entry 3 is the grey 3 * 16 = 48.
    const auto entry3 = [&](const Image::ReadOptions& o)
    {
        const std::unique_ptr<Image> img = ReadBytes(&ReadGif, f.File(), o);
        float r, g, b;
        img->GetRGBIndexedValue(3, r, g, b);
        return r;
    };
    const float v = 48.0f / 255.0f;
    Image::ReadOptions o;
    EXPECT_FLOAT_EQ(entry3(o), v); // gamma handling off
    // The options build up from here, so the order of the steps matters. With no default given,
    // the palette is decoded with the sRGB curve. 48 / 255 is about 0.188, above the curve's
    // linear part, so the power formula alone gives the value, about 0.0296.
    o.gammaCorrect = true;
    o.workingGamma = NeutralGammaCurve::Get();
    EXPECT_NEAR(entry3(o), std::pow((v + 0.055f) / 1.055f, 2.4f), 1e-5f);
    // A default gamma replaces sRGB for the file. The result is about 0.0254, far enough from
    // 0.0296 for the tolerance of 1e-5 to tell the curves apart.
    o.defaultGamma = PowerLawGammaCurve::GetByDecodingGamma(2.2f);
    EXPECT_NEAR(entry3(o), std::pow(v, 2.2f), 1e-5f);
    o.workingGamma = PowerLawGammaCurve::GetByDecodingGamma(2.2f);
    EXPECT_FLOAT_EQ(entry3(o), v); // the file is in the working space
}

TEST(GifRead, CodeStreamsMadeByHand)
{
    struct Case
    {
        const char* what;
        Bytes data;
        std::vector<int> indices;
    };
    // Pixels that the codes do not reach stay index 0, as the fourth pixel of the second case and
    // the last three of the early end show. The stream without a clear code goes to 4 bits at its
    // third code, while after a clear three literals are still 3 bits wide. In the last case code
    // 7 comes directly after a clear and reads as 0; the same code after a literal is an error in
    // DamagedFilesRaiseTheirErrors.
    const Case cases[] = {
        {"clear, literals, end", TwoByTwo(), {0, 1, 2, 3}},
        // 1 then the string 1 1 that the next code (6) is about to name.
        {"code of the slot being filled", CodeStream(2, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}), {1, 1, 1, 0}},
        // 0, 1, then code 6 = "0 1", width grows to 4 bits at slot 8.
        {"table entries", CodeStream(2, {{4, 3}, {0, 3}, {1, 3}, {6, 3}, {5, 4}}), {0, 1, 0, 1}},
        {"end code early: the rest is index 0", CodeStream(2, {{4, 3}, {3, 3}, {5, 3}}), {3, 0, 0, 0}},
        {"no clear code first", CodeStream(2, {{2, 3}, {1, 3}, {3, 4}, {3, 4}, {5, 4}}), {2, 1, 3, 3}},
        {"repeated clears; first code past the table reads 0",
         CodeStream(2, {{4, 3}, {4, 3}, {7, 3}, {1, 3}, {2, 3}, {3, 4}, {5, 4}}),
         {0, 1, 2, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GifFile f;
        f.data = c.data;
        const std::unique_ptr<Image> img = ReadBytes(&ReadGif, f.File());
        EXPECT_EQ(Indices(*img), c.indices);
    }
    // Codes that end on a byte boundary, then the terminator: the data end
    // there as at an end code.
    GifFile f;
    f.width = 5;
    f.height = 1;
    // Four codes of 3 bits and one of 4 make 16 bits, exactly two bytes, so there are no padding
    // bits. They give four of the five pixels, and the last one stays 0.
    f.data = CodeStream(2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {1, 4}});
    EXPECT_EQ(Indices(*ReadBytes(&ReadGif, f.File())), (std::vector<int>{1, 2, 3, 1, 0}));
}

TEST(GifRead, HeaderVersionAndGraphicControlBlocks)
{
    // The version check: "8", "7" or "9", then "A" to "z".
    for (const auto& [version, accepted] : std::vector<std::pair<std::string, bool>>{{"87a", true},
                                                                                     {"89a", true},
                                                                                     {"89b", true},
                                                                                     {"87A", true},
                                                                                     {"89z", true},
                                                                                     {"88a", false},
                                                                                     {"97a", false},
                                                                                     {"89@", false},
                                                                                     {"89{", false}})
    {
        // "@" and "{" are the characters just before "A" and just after "z", so they pin both ends
        // of the accepted range. "88a" fails on the second digit and "97a" on the first.
        GifFile f;
        f.version = version;
        f.data = TwoByTwo();
        if (accepted)
            EXPECT_EQ(ReadBytes(&ReadGif, f.File())->GetWidth(), 2u) << version;
        else
            EXPECT_EQ(ReadError(&ReadGif, f.File()).text, "Unsupported GIF version") << version;
    }

    // The sort bit (3) and the colour resolution (4-6) leave the table size.
    {
        GifFile f;
        // 0xF9 & 7 is 1 as with 0x81, so File() writes the same 4 entries. A reader that used more
        // of the bits would expect a longer table and run into the image descriptor.
        f.flags = 0xF9; // 4 entries
        f.data = TwoByTwo();
        EXPECT_EQ(ReadBytes(&ReadGif, f.File())->GetColourMapSize(), 4u);
    }

    struct Case
    {
        const char* what;
        Bytes blocks;
        std::vector<float> alpha;
    };
    const std::vector<float> opaque = {1, 1, 1, 1};
    // The body is a flag byte whose lowest bit turns transparency on, two bytes of delay, then the
    // index. The transparent index takes effect only if the flag is set, the byte is present and
    // the table has that entry; bytes after it are ignored. In the last two cases a normal control
    // block comes at the end, so its alpha shows that the reader was still in step after what came
    // before.
    const Case cases[] = {
        {"index 3 transparent", GraphicControl({1, 0, 0, 3}), {1, 1, 1, 0}},
        {"flag clear", GraphicControl({0, 0, 0, 3}), opaque},
        {"index beyond the table", GraphicControl({1, 0, 0, 9}), opaque},
        {"block of 3 bytes holds no index", GraphicControl({1, 0, 0}), opaque},
        {"longer block", GraphicControl({1, 0, 0, 2, 7, 7}), {1, 1, 0, 1}},
        // A size of 0 goes back to the blocks at once: the next byte is
        // read as a block, here another extension.
        {"size 0", Concat({'!', 0xF9, 0}, GraphicControl({1, 0, 0, 1})), {1, 0, 1, 1}},
        {"other extensions are skipped",
         Concat({'!', 0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 0, '!', 0xFF, 0}, GraphicControl({1, 0, 0, 0})),
         {0, 1, 1, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GifFile f;
        f.blocks = c.blocks;
        f.data = TwoByTwo();
        EXPECT_EQ(Alphas(*ReadBytes(&ReadGif, f.File())), c.alpha);
    }
}

TEST(GifRead, DamagedFilesRaiseTheirErrors)
{
    // This file is 42 bytes long: 25 up to the descriptor, 10 for the descriptor, 6 of image data
    // and the trailer. The cases below change one byte of it or keep only its beginning.
    const Bytes good = []
    {
        GifFile f;
        f.data = TwoByTwo();
        return f.File();
    }();
    // Uses at(), so an offset outside the file throws instead of writing past the buffer.
    const auto edited = [&](std::size_t at, std::uint8_t value)
    {
        Bytes b = good;
        b.at(at) = value;
        return b;
    };
    const auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)); };
    const auto withData = [](Bytes data, unsigned int w = 2, unsigned int h = 2)
    {
        GifFile f;
        f.data = std::move(data);
        f.width = w;
        f.height = h;
        return f.File();
    };
    // Offset 25 holds the comma. From there, + 9 is the image flags, + 10 the code size and + 11
    // the length of the first sub-block, so a cut at + 12 leaves a length of 3 with no data behind
    // it.
    const std::size_t descriptor = 13 + 12; // header, 4-entry table
    // The text tells which check stopped the reader, since the error code is the same throughout.
    // Two texts differ only in the word "while": with it, the file ended at the code size; without
    // it, at a block or in the descriptor. 65535 x 65535 is 4294836225, which still fits in 32
    // bits, so that case is refused for its size and not because a product wrapped.
    const struct
    {
        const char* what;
        Bytes file;
        const char* text;
    } cases[] = {
        {"short header", cut(12), "Cannot read GIF file header"},
        {"signature", edited(2, 'G'), "File is not in GIF format"},
        {"no global table", edited(10, 0x01), "Error in GIF color map"},
        {"short table", cut(24), "Cannot read GIF colormap"},
        {"end of file at a block", cut(25), "Unexpected EOF reading GIF file"},
        {"end of file in a graphic control block", Concat(cut(25), {'!', 0xF9, 4, 1, 0}),
         "Unexpected EOF reading GIF file"},
        {"short descriptor", cut(descriptor + 5), "Unexpected EOF reading GIF file"},
        {"interlaced", edited(descriptor + 9, 0x40), "Interlacing in GIF image unsupported"},
        {"local palette", edited(descriptor + 9, 0x80),
         "Image block with local palette in GIF image unsupported"},
        {"trailer before any image", Concat(cut(25), {';'}), "Cannot find GIF image data block"},
        {"no code size", cut(descriptor + 10), "Unexpected EOF while reading GIF file"},
        {"code size 1", edited(descriptor + 10, 1), "Bad code size in GIF file"},
        {"code size 10", edited(descriptor + 10, 10), "Bad code size in GIF file"},
        {"data cut", cut(descriptor + 12), "Error while reading GIF file"},
        {"pixel after the last row",
         withData(CodeStream(2, {{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {0, 4}})), "Extra data in GIF file"},
        // After clear and one literal the next free slot is 6: 7 names
        // nothing yet.
        {"code above the next free slot", withData(CodeStream(2, {{4, 3}, {0, 3}, {7, 3}, {5, 3}})),
         "Error while reading GIF file"},
        {"zero width", withData(TwoByTwo(), 0, 2), "Invalid GIF image size"},
        {"zero height", withData(TwoByTwo(), 2, 0), "Invalid GIF image size"},
        {"65535 x 65535 pixels", withData(TwoByTwo(), 65535, 65535), "Invalid GIF image size"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ReadFailure f = ReadError(&ReadGif, c.file);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.code, CannotAccessFileData);
    }

    // A file cut anywhere fails cleanly, or, once the end code is in, reads
    // in full.
    const Bytes pal16 = Fixture("gif_pillow_87a_pal16.gif");
    const std::unique_ptr<Image> whole = ReadBytes(&ReadGif, pal16);
    for (std::size_t n = 0; n < pal16.size(); ++n)
    {
        // The stream is given only the first n bytes. n starts at 0, the empty file, and stops one
        // byte short of the whole.
        IMemStream in(pal16.data(), n, 0);
        try
        {
            // A read that succeeds on a shortened file must give the whole image, not one with its
            // missing rows left at 0. An exception of another type is not caught below and fails
            // the test.
            const std::unique_ptr<Image> img(ReadGif(&in, Image::ReadOptions()));
            ASSERT_EQ(Indices(*img), Indices(*whole)) << n;
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.error_code(), CannotAccessFileData) << n;
        }
    }
}

TEST(GifRead, PotFilesGiveSixteenBitHeights)
{
    {
        const Expected e = ExpectedFor("pot_pillow_4x3.pot");
        const std::unique_ptr<Image> img = ReadBytes(&ReadPot, Fixture("pot_pillow_4x3.pot"));
        EXPECT_EQ(img->GetImageDataType(), Image::GrayLinear16);
        ASSERT_EQ(img->GetWidth(), e.width);
        ASSERT_EQ(img->GetHeight(), e.height);
        // Heights come back as floats from 0 to 1, so scaling by 65535 and rounding restores the
        // 16-bit number. The expected list has one sample per pixel here, not four as for palette
        // images.
        for (unsigned int y = 0; y < e.height; ++y)
            for (unsigned int x = 0; x < e.width; ++x)
                EXPECT_EQ(std::lround(img->GetGrayValue(x, y) * 65535.0f), e.samples[y * e.width + x]);
    }
    {
        const std::unique_ptr<Image> img = ReadBytes(&ReadPot, Fixture("pot_pillow_512.pot"));
        ASSERT_EQ(img->GetWidth(), 256u);
        ASSERT_EQ(img->GetHeight(), 2u);
        // The pattern has the width of the stored file, 512, twice that of the image. The left
        // half of a row holds the high bytes and the right half the low bytes: the height at x is
        // index[x] * 256 + index[x + 256], so 1 and 2 would give 258.
        const std::vector<int> idx = Pattern(512, 2, 256, 5);
        for (unsigned int y = 0; y < 2; ++y)
            for (unsigned int x = 0; x < 256; ++x)
                ASSERT_EQ(std::lround(img->GetGrayValue(x, y) * 65535.0f),
                          idx[y * 512 + x] * 256 + idx[y * 512 + x + 256])
                    << x << "," << y;
    }
    // An odd width cannot be split into two halves of equal length.
    const ReadFailure odd = ReadError(&ReadPot, Fixture("pot_pillow_511.pot"));
    EXPECT_EQ(odd.text, "Invalid width for POT file");
    EXPECT_EQ(odd.code, CannotAccessFileData);
    // Read as GIF, the same files are palette images.
    EXPECT_EQ(ReadBytes(&ReadGif, Fixture("pot_pillow_511.pot"))->GetWidth(), 511u);
}

TEST(GifRead, PixelLimitOfTheCaller)
{
    const Bytes f = Fixture("gif_pillow_87a_pal16.gif"); // 16 x 12
    IMemStream in(f.data(), f.size(), 0);
    // 16 x 12 is 192 pixels, so a limit equal to the pixel count is still accepted and 191 is the
    // first to fail.
    EXPECT_EQ(std::unique_ptr<Image>(Gif::Read(&in, Image::ReadOptions(), false, 192))->GetWidth(), 16u);
    // A new stream is needed because the first read has moved the other one on.
    IMemStream again(f.data(), f.size(), 0);
    EXPECT_THROW(std::unique_ptr<Image>(Gif::Read(&again, Image::ReadOptions(), false, 191)), Exception);
}
