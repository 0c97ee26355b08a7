// TGA reader and writer. All numbers in the file are little-endian.
#include "base/image/targa.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/formatsupport.h"
#include "base/image/gamma.h"
#include "base/image/metadata.h"

namespace qel_base
{

namespace Targa
{

namespace
{

// Reads plain and run-length packed TGA files into an Image, and writes an Image as 24- or 32-bit
// true colour with an extension area and a footer. Read checks the header, decodes a colour map if
// there is one, tests the data size, creates the image and passes the bytes of each pixel to a
// PixelSink, which tracks the position and so lets packets cross row ends. Write encodes each row
// once, reorders it to blue, green, red, alpha, and stores it plainly or through PackRow. The
// extension area and the footer follow the pixels, because the footer holds the position of the
// extension area.
constexpr std::size_t kHeaderSize = 18;
constexpr std::size_t kExtensionSize = 495;
constexpr std::size_t kFooterSize = 26;
// A packet's first byte keeps the count less one in seven bits, hence 128.
constexpr unsigned int kMaxPacketPixels = 128;
// Indices are single bytes, so longer maps could not be addressed.
constexpr unsigned int kMaxColourMapLength = 256;

[[noreturn]] void Fail(const char* function, unsigned int line, const char* text)
{
    throw Exception(function, __FILE__, line, CannotAccessFileData, text);
}

// Macros and not functions, so that __LINE__ is that of the failing check. PixelSink uses the read
// form too and so reports under "Targa::Read".
#define TARGA_READ_FAIL(text) Fail("Targa::Read", __LINE__, text)
#define TARGA_WRITE_FAIL(text) Fail("Targa::Write", __LINE__, text)

// Low byte first: 0x40 0x01 gives 320.
unsigned int Get16(const unsigned char* p)
{
    return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

// Bits above the lowest 16 are dropped, so callers must limit v themselves where that matters.
void Put16(unsigned char* p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

// 0x12345678 is stored as 78 56 34 12.
void Put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// Must list the same sizes as ConvertPixel: PixelSink::Put ignores ConvertPixel's result, relying
// on Read having applied this test.
bool ValidPixelSize(unsigned int bits)
{
    return bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// Red, green, blue and alpha (0-255) of one pixel or colour-map entry of the
// given size in bits; false for a size the format does not have.
bool ConvertPixel(const unsigned char* b, unsigned int bits, unsigned int& r, unsigned int& g,
                  unsigned int& bl, unsigned int& a)
{
    switch (bits)
    {
    // One grey byte is copied to the three colours, so grey files are handled as colour from here
    // on.
    case 8:
        r = g = bl = b[0];
        a = 255;
        return true;
    case 15:
    case 16:
        // Five bits per channel, shifted into the top of a byte unscaled.
        r = (unsigned(b[1]) << 1) & 0xF8;
        // Green is split over both bytes: its low three bits are the top of b[0], its high two the
        // bottom of b[1]. The bytes 0xE0 0x03 give 7 | 24 = 31, shifted to 248, with red and blue
        // 0. A full channel thus reads as 248, not 255.
        g = (((unsigned(b[0]) >> 5) | (unsigned(b[1]) << 3)) << 3) & 0xFF;
        bl = (unsigned(b[0]) << 3) & 0xFF;
        // In 16-bit pixels the top bit set means opaque and clear means transparent; 15-bit pixels
        // are opaque whatever that bit holds.
        a = (bits == 16 && (b[1] & 0x80) == 0) ? 0 : 255;
        return true;
    case 24:
        r = b[2];
        g = b[1];
        bl = b[0];
        a = 255;
        return true;
    case 32:
        r = b[2];
        g = b[1];
        bl = b[0];
        a = b[3];
        return true;
    // The outputs stay unset here, so a caller must not use them after false.
    default:
        return false;
    }
}

// Where the pixels of a file go: left to right, stored rows to image rows
// top-down or bottom-up.
class PixelSink
{
public:
    PixelSink(Image* img, bool topDown, unsigned int mapLength, const GammaCurvePtr& curve,
              unsigned int pixelBits, bool premul)
        : image(img), width(img->GetWidth()), height(img->GetHeight()), topFirst(topDown), mapSize(mapLength),
          gamma(curve), bits(pixelBits), premultiplied(premul)
    {
        // RowOf needs height and topFirst, which the initialiser list has set by now. In a
        // bottom-up file of height 4 the first stored row goes to image row 3.
        y = RowOf(0);
    }

    // Stores the pixel (or colour-map index) of the file bytes p at the
    // next position.
    void Put(const unsigned char* p)
    {
        // A nonzero map length marks p[0] as an index; otherwise p holds a whole pixel of bits
        // size.
        if (mapSize != 0)
        {
            // The index comes straight from the file, and a map may have fewer than 256 entries:
            // with 16 entries, index 16 is refused.
            if (p[0] >= mapSize)
                TARGA_READ_FAIL("Invalid color map index in targa image");
            image->SetIndexedValue(x, y, p[0]);
        }
        else
        {
            unsigned int r, g, b, a;
            ConvertPixel(p, bits, r, g, b, a);
            SetEncodedRGBAValue(image, x, y, gamma, 255, r, g, b, a, premultiplied);
        }
        // After the last pixel row equals height and y is left alone, since RowOf(height) would
        // wrap below zero in a bottom-up file. Callers must not put more than width * height
        // pixels; Read's loops keep to that.
        if (++x == width)
        {
            x = 0;
            if (++row < height)
                y = RowOf(row);
        }
    }

private:
    unsigned int RowOf(unsigned int stored) const { return topFirst ? stored : height - 1 - stored; }

    // Not owned; Read keeps the image in its unique_ptr.
    Image* image;
    unsigned int width;
    unsigned int height;
    bool topFirst;
    unsigned int mapSize;
    // A reference, so the curve passed to the constructor must outlive the sink.
    const GammaCurvePtr& gamma;
    unsigned int bits;
    bool premultiplied;
    unsigned int x = 0;
    unsigned int y = 0;
    // Counts rows in file order, while y is the image row that RowOf makes of it.
    unsigned int row = 0;
};

} // namespace

Image* Read(IStream* file, const Image::ReadOptions& options)
{
    return Read(file, options, kMaxPixels);
}

Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    // With correction on, a missing default gamma means sRGB; with it off the curve stays null and
    // values are taken as linear.
    GammaCurvePtr gamma;
    if (options.gammaCorrect)
        gamma = TranscodingGammaCurve::Get(options.workingGamma, options.defaultGamma
                                                                     ? options.defaultGamma
                                                                     : GammaCurvePtr(SRGBGammaCurve::Get()));
    // Takes effect just when the override is on as well; premultiply alone changes nothing.
    const bool premul = options.premultiplyOverride && options.premultiply;

    unsigned char header[kHeaderSize];
    if (!file->read(header, sizeof(header)))
        TARGA_READ_FAIL("Cannot read targa file header");
    const unsigned int idLength = header[0];
    const unsigned int fileType = header[2];
    const unsigned int mapLength = Get16(header + 5);
    const unsigned int mapBits = header[7];
    const unsigned int width = Get16(header + 12);
    const unsigned int height = Get16(header + 14);
    const unsigned int pixelBits = header[16];
    // Bit 0x20 set means that the top row is stored first; clear means bottom row first.
    const bool topDown = (header[17] & 0x20) != 0;

    // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3. Past this check the type is used
    // just to tell packed data from plain.
    if (fileType != 1 && fileType != 2 && fileType != 3 && fileType != 9 && fileType != 10 && fileType != 11)
        TARGA_READ_FAIL("Unsupported file type in targa image");
    if (!ValidPixelSize(pixelBits))
        TARGA_READ_FAIL("Unsupported pixel size in targa image");
    if (mapLength > kMaxColourMapLength)
        TARGA_READ_FAIL("Unsupported color map length in targa image");
    // The identification text is read to get past it and then dropped. Its length is a single
    // byte, so 255 bytes of buffer are enough.
    if (idLength != 0)
    {
        unsigned char id[255];
        if (!file->read(id, idLength))
            TARGA_READ_FAIL("Cannot read from targa image");
    }
    // Each side is at most 65535, so the 64-bit product is exact. Refusing zero also keeps the
    // sink's height - 1 from wrapping.
    const std::uint64_t pixels = std::uint64_t(width) * height;
    if (pixels == 0 || pixels > maxPixels)
        TARGA_READ_FAIL("Unsupported image size in targa image");

    // The map's length, not the file type, decides whether pixels are read as indices.
    const bool mapped = mapLength != 0;
    std::vector<Image::RGBAMapEntry> colourMap;
    if (mapped)
    {
        if (pixelBits != 8)
            TARGA_READ_FAIL("Unsupported color map bit depth in targa image");
        // Map colours are decoded once here, not per pixel.
        const bool decode = gamma && !gamma->IsNeutral();
        // The size in the file is checked by ConvertPixel after the read, so the buffer must take
        // whatever a one-byte size can ask for: (255 + 7) / 8 = 32.
        const std::size_t entryBytes = (mapBits + 7) / 8; // at most 32
        unsigned char entry[32];
        colourMap.reserve(mapLength);
        for (unsigned int i = 0; i < mapLength; ++i)
        {
            if (!file->read(entry, entryBytes))
                TARGA_READ_FAIL("Cannot read color map from targa image");
            unsigned int r, g, b, a;
            if (!ConvertPixel(entry, mapBits, r, g, b, a))
                throw Exception("Targa::Read", __FILE__, __LINE__, InvalidParameter,
                                "Bad pixelsize in targa color");
            float fr = float(r) / 255.0f, fg = float(g) / 255.0f, fb = float(b) / 255.0f;
            if (decode)
            {
                fr = gamma->Decode(fr);
                fg = gamma->Decode(fg);
                fb = gamma->Decode(fb);
            }
            // Alpha is scaled to 0..1 but does not pass through the curve.
            colourMap.emplace_back(fr, fg, fb, float(a) / 255.0f);
        }
    }

    // Every packet stands for at most 128 pixels, so the pixel data cannot
    // be shorter than this.
    const bool rle = fileType >= 9;
    // Rounded up to whole bytes, so 15-bit pixels take 2.
    const std::uint64_t pixelBytes = mapped ? 1 : (pixelBits + 7) / 8;
    // 300 packed pixels of 24 bits need at least 3 packets of 1 + 3 bytes, so 12 bytes; stored
    // plainly they need 900.
    const std::uint64_t minBytes =
        rle ? (pixels + kMaxPacketPixels - 1) / kMaxPacketPixels * (1 + pixelBytes) : pixels * pixelBytes;
    // Comes before Image::Create, so a file found too short here costs no pixel memory.
    if (!formatsupport::MayHold(file, minBytes))
        TARGA_READ_FAIL("Cannot read data from targa image");

    std::unique_ptr<Image> image;
    if (mapped)
    {
        // The image keeps indices and map unless the caller asks for another type.
        const Image::ImageDataType type =
            options.dataType != Image::Undefined ? options.dataType : Image::PalettePixels;
        image.reset(Image::Create(width, height, type, colourMap, false));
        gamma.reset(); // the map is decoded already
    }
    else
    {
        Image::ImageDataType type = options.dataType;
        if (type == Image::Undefined)
        {
            // These are the two sizes for which ConvertPixel can give an alpha other than 255.
            const bool hasAlpha = pixelBits == 16 || pixelBits == 32;
            const bool linear = !gamma || gamma->IsNeutral();
            if (hasAlpha)
                type = linear ? Image::RGBALinear8 : Image::RGBAEncoded8;
            else
                type = linear ? Image::RGBLinear8 : Image::RGBEncoded8;
        }
        image.reset(Image::Create(width, height, type, false));
        image->TryDeferDecoding(gamma, 255);
    }
    // Set before the first pixel is stored; the sink passes the same flag with each colour.
    if (premul)
        image->SetPremultiplied(true);

    PixelSink sink(image.get(), topDown, mapLength, gamma, pixelBits, premul);
    if (!rle)
    {
        std::vector<unsigned char> row(std::size_t(width * pixelBytes));
        for (unsigned int i = 0; i < height; ++i)
        {
            if (!file->read(row.data(), row.size()))
                TARGA_READ_FAIL("Cannot read data from targa image");
            for (unsigned int x = 0; x < width; ++x)
                sink.Put(row.data() + x * pixelBytes);
        }
    }
    else
    {
        // Holds the largest raw packet: 128 pixels of 4 bytes.
        unsigned char packet[kMaxPacketPixels * 4];
        // Counted over the whole image and not per row, since a packet may run on into the next
        // row.
        std::uint64_t left = pixels;
        while (left > 0)
        {
            const int c = file->Read_Byte();
            if (c < 0)
                TARGA_READ_FAIL("Cannot read data from targa image");
            // A packet that reaches past the last pixel is cut there.
            const unsigned int count = unsigned(std::min<std::uint64_t>((c & 0x7F) + 1, left));
            // The top bit tells a run from raw pixels: 0x82 is one stored pixel used three times,
            // 0x02 is three stored pixels.
            if ((c & 0x80) != 0)
            {
                if (!file->read(packet, pixelBytes))
                    TARGA_READ_FAIL("Cannot read data from targa image");
                for (unsigned int k = 0; k < count; ++k)
                    sink.Put(packet);
            }
            else
            {
                // For a packet cut at the last pixel, just the pixels still needed are read.
                if (!file->read(packet, count * pixelBytes))
                    TARGA_READ_FAIL("Cannot read data from targa image");
                for (unsigned int k = 0; k < count; ++k)
                    sink.Put(packet + k * pixelBytes);
            }
            // count lies between 1 and left, so the loop moves on with each packet and left cannot
            // wrap.
            left -= count;
        }
    }
    return image.release();
}

namespace
{

// Appends the run-length packets of one row of encoded pixels (four bytes
// each: blue, green, red, alpha) to out, each pixel stored in bytes bytes.
// Pixels are equal when all four bytes are.
void PackRow(const std::vector<unsigned char>& encoded, unsigned int width, unsigned int bytes,
             std::vector<unsigned char>& out)
{
    // Compares the alpha byte even when bytes is 3 and that byte is not stored.
    auto same = [&encoded](unsigned int a, unsigned int b)
    { return std::memcmp(&encoded[std::size_t(a) * 4], &encoded[std::size_t(b) * 4], 4) == 0; };
    auto put = [&](unsigned int first, unsigned int count)
    {
        for (unsigned int k = 0; k < count; ++k)
            out.insert(out.end(), &encoded[std::size_t(first + k) * 4],
                       &encoded[std::size_t(first + k) * 4] + bytes);
    };

    unsigned int pos = 0;
    // Handles one row alone, so no packet written here crosses a row end. The row A A A B C C
    // becomes 0x82 A, 0x00 B, 0x81 C.
    while (pos < width)
    {
        unsigned int count = 1;
        if (pos + 1 == width || same(pos, pos + 1))
        {
            // A run (a lone last pixel is a run of one).
            while (count < kMaxPacketPixels && pos + count < width && same(pos, pos + count))
                ++count;
            // A full run of 128 gives 0xFF; the limit on count keeps the count from spilling into
            // the flag bit.
            out.push_back(static_cast<unsigned char>(0x80 | (count - 1)));
            put(pos, 1);
        }
        else
        {
            // Raw pixels while each differs from its predecessor; a pixel
            // equal to its predecessor ends the packet before that
            // predecessor, which starts the next run.
            while (count < kMaxPacketPixels && pos + count < width)
            {
                if (same(pos + count, pos + count - 1))
                {
                    // Gives the predecessor back to the next run. count cannot drop to 0: this
                    // branch is entered when the first two pixels differ, so a match is first
                    // possible at count 2.
                    --count;
                    break;
                }
                ++count;
            }
            // The top bit is clear as count - 1 is at most 127, which marks the packet as raw.
            out.push_back(static_cast<unsigned char>(count - 1));
            put(pos, count);
        }
        pos += count;
    }
}

} // namespace

void Write(OStream* file, const Image* image, const Image::WriteOptions& options)
{
    const unsigned int width = image->GetWidth();
    const unsigned int height = image->GetHeight();
    // The header has 16 bits for each side, and Put16 would silently cut larger values.
    if (width > 0xFFFF || height > 0xFFFF)
        throw Exception("Targa::Write", __FILE__, __LINE__, InvalidParameter,
                        "Invalid image size for targa file");

    const Metadata meta;
    const GammaCurvePtr gamma = TranscodingGammaCurve::Get(
        options.workingGamma,
        options.encodingGamma ? GammaCurvePtr(options.encodingGamma) : GammaCurvePtr(SRGBGammaCurve::Get()));
    const bool premul = options.premultiplyOverride && options.premultiply;
    const bool alpha = options.alphaChannel;
    const bool compress = options.compression != 0;
    formatsupport::DitherChoice ditherChoice(options.dither);
    DitherHandler& dither = ditherChoice.get();

    // Zeroed, so the fields not set below say that there is no identification text and no colour
    // map.
    unsigned char header[kHeaderSize] = {};
    header[2] = compress ? 10 : 2;
    Put16(header + 12, width);
    Put16(header + 14, height);
    header[16] = alpha ? 32 : 24;
    // 0x20 marks top-down rows, the bit Read tests; the added 8 is the number of alpha bits.
    header[17] = alpha ? 0x28 : 0x20;
    if (!file->write(header, sizeof(header)))
        TARGA_WRITE_FAIL("header write failed for targa file");

    // Each pixel is encoded exactly once, into this row; packets are built
    // from the encodings that were compared.
    const unsigned int bytes = alpha ? 4 : 3;
    std::vector<unsigned char> encoded(std::size_t(width) * 4);
    std::vector<unsigned char> out;
    // Enough for the worst case, in which each pixel has a packet byte of its own, so out need not
    // grow in the loop.
    out.reserve(std::size_t(width) * (bytes + 1));
    std::vector<unsigned int> codes(std::size_t(width) * 4);
    // Told the sample count of the whole image, with four channels even when alpha is not stored.
    const ChannelEncoder encoder(gamma, 255, std::uint64_t(width) * height * 4);
    for (unsigned int y = 0; y < height; ++y)
    {
        GetEncodedRGBARow(image, y, encoder, dither, options.glareDesaturation, premul, codes.data());
        for (std::size_t i = 0; i < codes.size(); i += 4)
        {
            // codes holds red, green, blue, alpha; the file wants blue first, so red and blue
            // trade places.
            unsigned char* p = &encoded[i];
            p[0] = static_cast<unsigned char>(codes[i + 2]);
            p[1] = static_cast<unsigned char>(codes[i + 1]);
            p[2] = static_cast<unsigned char>(codes[i]);
            p[3] = static_cast<unsigned char>(codes[i + 3]);
        }
        out.clear();
        if (!compress)
        {
            // With 24-bit output the fourth byte of each encoded pixel is left out.
            for (unsigned int x = 0; x < width; ++x)
                out.insert(out.end(), &encoded[std::size_t(x) * 4], &encoded[std::size_t(x) * 4] + bytes);
            if (!file->write(out.data(), out.size()))
                TARGA_WRITE_FAIL("row write failed for targa file");
        }
        else
        {
            PackRow(encoded, width, bytes, out);
            if (!file->write(out.data(), out.size()))
                TARGA_WRITE_FAIL("write failed for targa file");
        }
    }

    unsigned char ext[kExtensionSize] = {};
    Put16(ext + 0, kExtensionSize);
    const std::string comments[4] = {meta.getComment1(), meta.getComment2(), meta.getComment3(),
                                     meta.getComment4()};
    // Each comment has a field of 81 bytes, starting at 43, 124, 205 and 286. Text is cut at 80 so
    // that the zero from the initialisation ends it; the last field stops right before the date at
    // 367.
    for (int k = 0; k < 4; ++k)
        std::memcpy(ext + 43 + 81 * k, comments[k].data(), std::min<std::size_t>(comments[k].size(), 80));
    Put16(ext + 367, unsigned(meta.getMonth()));
    Put16(ext + 369, unsigned(meta.getDay()));
    Put16(ext + 371, unsigned(meta.getYear()));
    Put16(ext + 373, unsigned(meta.getHour()));
    Put16(ext + 375, unsigned(meta.getMin()));
    Put16(ext + 377, unsigned(meta.getSec()));
    const std::string& software = meta.getSoftware();
    // Cut at 40 bytes for the same reason: byte 466 stays zero and ends the text.
    std::memcpy(ext + 426, software.data(), std::min<std::size_t>(software.size(), 40));
    ext[469] = ' ';
    // The gamma as a fraction over 6553, kept to 16 bits.
    const double g = gamma ? double(gamma->ApproximateDecodingGamma()) : 1.0;
    // A gamma of 2.2 gives 14416.6, cut to 14416; over 6553 that reads back as about 2.2.
    const double numerator = std::trunc(g * 6553.0);
    // Limited before the cast, since Put16 would keep just the low bits of a larger number. Values
    // that are not positive are stored as 0.
    Put16(ext + 478, numerator > 0.0 ? unsigned(std::min(numerator, 65535.0)) : 0u);
    Put16(ext + 480, 6553);
    // Tells readers how to take the alpha channel: 3 for plain alpha, 4 for premultiplied, 0 for
    // none.
    ext[494] = alpha ? (premul ? 4 : 3) : 0;

    // Must be taken after the last pixel data and before the extension area is written, as it is
    // the area's start.
    const std::int64_t extensionOffset = file->tellg();
    unsigned char footer[kFooterSize] = {};
    // An unknown position or one beyond 32 bits is stored as 0, which in this format means that
    // there is no extension area.
    Put32(footer,
          (extensionOffset >= 0 && extensionOffset <= 0xFFFFFFFFll) ? std::uint32_t(extensionOffset) : 0);
    std::memcpy(footer + 8, "TRUEVISION-XFILE", 16);
    // The last byte, footer[25], stays zero and ends the signature; bytes 4 to 7 stay zero as
    // there is no developer directory.
    footer[24] = '.';
    // The footer has to be the last thing written, because readers look for it at the end of the
    // file. The flush brings out errors of buffered data while they can still be raised.
    if (!file->write(ext, sizeof(ext)) || !file->write(footer, sizeof(footer)) || !file->flush())
        TARGA_WRITE_FAIL("write failed for targa file");
}

} // namespace Targa

} // namespace qel_base
