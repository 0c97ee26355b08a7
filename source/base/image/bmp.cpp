// BMP reader and writer.
#include "base/image/bmp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/formatsupport.h"
#include "base/image/gamma.h"

namespace qel_base
{

namespace Bmp
{

namespace
{

// Together 54 bytes, which is also where Write puts the first pixel row. An info size of 12 marks
// the short header instead, and other sizes below 40 are refused.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::uint32_t kCoreHeaderSize = 12;

const char* const kReadError = "Error reading data from BMP image.";
const char* const kInvalid = "Invalid or unsupported BMP file";

[[noreturn]] void Fail(unsigned int line, const char* text)
{
    throw Exception("Bmp::Read", __FILE__, line, CannotAccessFileData, text);
}

#define BMP_READ_FAIL(text) Fail(__LINE__, text)

unsigned int ReadByte(IStream* file)
{
    // The value is tested, not the stream's flag: a memory stream sets its flag together with its
    // last byte, which is still good data.
    const int c = file->Read_Byte();
    if (c < 0)
        BMP_READ_FAIL(kReadError);
    return unsigned(c);
}

unsigned int Read_Short(IStream* file)
{
    unsigned char b[2];
    if (!file->read(b, sizeof(b)))
        BMP_READ_FAIL(kReadError);
    // Low byte first, whatever the host's order: the bytes 28 00 give 40.
    return unsigned(b[0]) | (unsigned(b[1]) << 8);
}

std::uint32_t Read_Long(IStream* file)
{
    unsigned char b[4];
    if (!file->read(b, sizeof(b)))
        BMP_READ_FAIL(kReadError);
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
           (std::uint32_t(b[3]) << 24);
}

// Reads past count bytes; the data must be there.
void Skip(IStream* file, std::uint64_t count)
{
    unsigned char buffer[4096];
    while (count > 0)
    {
        // Reading instead of seeking makes missing data show at once, since a file seek may go
        // past the end without an error. A count of 10000 takes blocks of 4096, 4096 and 1808.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, sizeof(buffer)));
        if (!file->read(buffer, n))
            BMP_READ_FAIL(kReadError);
        count -= n;
    }
}

// Stores colour-map indices into a palette image, checking each against the
// palette and leaving out positions outside the image.
class IndexSink
{
public:
    IndexSink(Image* img, unsigned int paletteSize) : image(img), entries(paletteSize) {}

    void Put(std::int64_t x, std::int64_t y, unsigned int index)
    {
        // The position is tested first, so runs may spill over an edge; the index of a pixel that
        // is dropped is not checked against the palette.
        if (x < 0 || y < 0 || x >= std::int64_t(image->GetWidth()) || y >= std::int64_t(image->GetHeight()))
            return;
        if (index >= entries)
            BMP_READ_FAIL(kInvalid);
        image->SetIndexedValue(unsigned(x), unsigned(y), static_cast<unsigned char>(index));
    }

private:
    Image* image;
    unsigned int entries;
};

// RLE8 (nibbles false) or RLE4 (nibbles true) data, bottom row first, up to
// the end-of-bitmap escape.
void ReadRunLength(IStream* file, IndexSink& sink, std::int64_t height, bool nibbles)
{
    // x and y are signed 64-bit because the data can move them beyond the image, even below row 0.
    // Put drops such pixels, and the loop goes on until the end escape or until a read fails and
    // throws.
    std::int64_t x = 0;
    std::int64_t y = height - 1;
    for (;;)
    {
        const unsigned int count = ReadByte(file);
        const unsigned int value = ReadByte(file);
        if (count > 0)
        {
            // A pair such as 03 12 hex gives three pixels: index 18 in RLE8, or 1, 2, 1 in RLE4,
            // where the two nibbles alternate from the high one.
            for (unsigned int k = 0; k < count; ++k)
                sink.Put(x + k, y, nibbles ? ((k & 1) == 0 ? value >> 4 : value & 0x0F) : value);
            x += count;
            continue;
        }
        switch (value)
        {
        case 0: // end of line
            x = 0;
            --y;
            break;
        case 1: // end of bitmap
            return;
        case 2: // delta
            x += ReadByte(file);
            y -= ReadByte(file);
            break;
        default: // absolute run of value pixels, padded to 16 bits
        {
            unsigned int b = 0;
            for (unsigned int k = 0; k < value; ++k)
            {
                if (!nibbles)
                    sink.Put(x + k, y, ReadByte(file));
                else
                {
                    if ((k & 1) == 0)
                        b = ReadByte(file);
                    sink.Put(x + k, y, (k & 1) == 0 ? b >> 4 : b & 0x0F);
                }
            }
            // Five RLE4 pixels take 3 bytes and one of padding; four RLE8 pixels take 4 and none.
            // Without reading the padding, the next pair would start one byte off.
            const unsigned int bytesRead = nibbles ? (value + 1) / 2 : value;
            if ((bytesRead & 1) != 0)
                ReadByte(file);
            x += value;
            break;
        }
        }
    }
}

// What the file and info headers say about the pixel data.
struct Header
{
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int bits = 0;
    std::uint32_t compression = 0;
    // 0 means as many entries as the depth can index; the short header leaves it so.
    std::uint32_t coloursUsed = 0;
    bool coreHeader = false; // the short header, with 3-byte palette entries
    bool topDown = false;    // rows stored top row first
    std::uint64_t rowBytes = 0;

    // The image row of the stored row at the given position.
    unsigned int RowOf(unsigned int stored) const { return topDown ? stored : height - 1 - stored; }
};

// Bytes of one stored row, padding included.
std::uint64_t StoredRowBytes(unsigned int bits, unsigned int w)
{
    // Rows are padded to 4 bytes. A width of 5 gives 20 bytes at 32 bits, 15 + 1 = 16 at 24, 8 at
    // 8, 4 at 4 and 4 at 1.
    switch (bits)
    {
    case 32:
        return std::uint64_t(w) * 4;
    case 24:
        // The remainder is exactly the padding needed: 3w + w is divisible by 4, and so is 3w + w
        // % 4.
        return std::uint64_t(w) * 3 + (w % 4);
    case 8:
        return (std::uint64_t(w) + 3) & ~std::uint64_t(3);
    case 4:
        return (std::uint64_t(w) + 7) / 8 * 4;
    default:
        return (std::uint64_t(w) + 31) / 32 * 4;
    }
}

// Reads and checks both headers, leaving the stream at the palette (or the
// pixel data when there is none).
Header ReadHeader(IStream* file, std::uint64_t maxPixels)
{
    unsigned char magic[2];
    if (!file->read(magic, sizeof(magic)))
        BMP_READ_FAIL(kReadError);
    if (magic[0] != 'B' || magic[1] != 'M')
        BMP_READ_FAIL("Error reading magic number of BMP image");
    Skip(file, 8);
    Read_Long(file); // offset of the pixel data: they follow the palette
    const std::uint32_t infoSize = Read_Long(file);

    Header header;
    std::int64_t width, height;
    unsigned int planes;
    // The short header has 16-bit unsigned sizes and no compression or colour count, so those
    // fields keep their zero defaults.
    header.coreHeader = infoSize == kCoreHeaderSize;
    if (header.coreHeader)
    {
        width = Read_Short(file);
        height = Read_Short(file);
        planes = Read_Short(file);
        header.bits = Read_Short(file);
    }
    else
    {
        if (infoSize < kInfoHeaderSize)
            BMP_READ_FAIL(kInvalid);
        // The size fields are signed here: a height of FFFFFFFE hex becomes -2, two rows stored
        // from the top.
        width = std::int32_t(Read_Long(file));
        height = std::int32_t(Read_Long(file));
        planes = Read_Short(file);
        header.bits = Read_Short(file);
        header.compression = Read_Long(file);
        Skip(file, 12); // data size and resolution
        header.coloursUsed = Read_Long(file);
        Skip(file, 4); // important colours
    }

    const unsigned int bits = header.bits;
    const std::uint32_t compression = header.compression;
    const bool bitsOk = bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32;
    // Run-length codes 1 and 2 are accepted only with the depth they are defined for, so Read can
    // later pick nibbles from the code alone.
    const bool compressionOk =
        compression == 0 || (compression == 1 && bits == 8) || (compression == 2 && bits == 4);
    if (!bitsOk || planes != 1 || !compressionOk)
        BMP_READ_FAIL(kInvalid);
    // A negative height stores rows top-down, which run-length data cannot.
    header.topDown = height < 0;
    if (header.topDown && compression != 0)
        BMP_READ_FAIL(kInvalid);
    // Negated in 64 bits, where the smallest 32-bit height still has a positive counterpart. The
    // product below cannot overflow either, as both factors stay at or below 2^31.
    const std::int64_t rows = header.topDown ? -height : height;
    if (width < 1 || rows < 1 || std::uint64_t(width) * std::uint64_t(rows) > maxPixels)
        BMP_READ_FAIL(kInvalid);
    // Whatever a longer header adds is passed over: with a size of 124, that is 84 bytes. The
    // earlier test against 40 keeps the subtraction from wrapping.
    if (!header.coreHeader)
        Skip(file, infoSize - kInfoHeaderSize);

    header.width = unsigned(width);
    header.height = unsigned(rows);
    header.rowBytes = StoredRowBytes(bits, header.width);
    return header;
}

// The pixels of a 24- or 32-bit file.
Image* ReadTrueColour(IStream* file, const Header& header, const Image::ReadOptions& options,
                      GammaCurvePtr gamma, bool premul)
{
    const unsigned int w = header.width;
    const unsigned int h = header.height;
    const unsigned int bits = header.bits;
    // Comes before the image and the row buffer are allocated, so a refusal costs no memory.
    if (!formatsupport::MayHold(file, header.rowBytes * h))
        BMP_READ_FAIL(kReadError);
    const bool decodes = gamma && !gamma->IsNeutral();
    Image::ImageDataType type = options.dataType;
    if (type == Image::Undefined)
    {
        if (bits == 24)
            type = decodes ? Image::RGBEncoded8 : Image::RGBLinear8;
        else
            type = decodes ? Image::RGBAEncoded8 : Image::RGBALinear8;
    }
    std::unique_ptr<Image> image(Image::Create(w, h, type, false));
    image->SetPremultiplied(premul);
    image->TryDeferDecoding(gamma, 255);
    const std::size_t pixelBytes = bits / 8;
    std::vector<unsigned char> row(static_cast<std::size_t>(header.rowBytes));
    for (unsigned int i = 0; i < h; ++i)
    {
        if (!file->read(row.data(), row.size()))
            BMP_READ_FAIL(kReadError);
        const unsigned int y = header.RowOf(i);
        for (unsigned int x = 0; x < w; ++x)
        {
            // Stored as blue, green, red and, in 32-bit files, alpha; 24-bit pixels are passed on
            // as opaque.
            const unsigned char* p = row.data() + std::size_t(x) * pixelBytes;
            SetEncodedRGBAValue(image.get(), x, y, gamma, 255, p[2], p[1], p[0], bits == 32 ? p[3] : 255u,
                                premul);
        }
    }
    return image.release();
}

// The palette: colours used, or all that the depth can index; more entries
// than that would be indexed by nothing.
std::vector<Image::RGBMapEntry> ReadPalette(IStream* file, const Header& header, const GammaCurvePtr& gamma)
{
    const bool decodes = gamma && !gamma->IsNeutral();
    const unsigned int maxEntries = 1u << header.bits;
    // With a count of 0, a 4-bit file has 16 entries, 64 bytes with the long header. The limit of
    // 2^bits, at most 256, also keeps the read within the palette array.
    const std::uint32_t entries = header.coloursUsed != 0 ? header.coloursUsed : maxEntries;
    if (entries > maxEntries)
        BMP_READ_FAIL(kInvalid);
    const std::size_t entryBytes = header.coreHeader ? 3 : 4;
    unsigned char palette[256 * 4];
    if (!file->read(palette, entries * entryBytes))
        BMP_READ_FAIL(kReadError);
    std::vector<Image::RGBMapEntry> colourMap;
    colourMap.reserve(entries);
    for (unsigned int i = 0; i < entries; ++i)
    {
        const unsigned char* p = palette + i * entryBytes;
        float c[3] = {float(p[2]) / 255.0f, float(p[1]) / 255.0f, float(p[0]) / 255.0f};
        if (decodes)
            for (float& v : c)
                v = gamma->Decode(v);
        colourMap.emplace_back(c[0], c[1], c[2]);
    }
    return colourMap;
}

// Uncompressed rows of 1-, 4- or 8-bit indices.
void ReadIndexRows(IStream* file, const Header& header, IndexSink& sink)
{
    std::vector<unsigned char> row(static_cast<std::size_t>(header.rowBytes));
    for (unsigned int i = 0; i < header.height; ++i)
    {
        if (!file->read(row.data(), row.size()))
            BMP_READ_FAIL(kReadError);
        const unsigned int y = header.RowOf(i);
        for (unsigned int x = 0; x < header.width; ++x)
        {
            // The leftmost pixel sits in the highest bits. At x = 10 a 1-bit row uses byte 1 and a
            // shift of 5; at x = 5 a 4-bit row uses the low half of byte 2.
            unsigned int index;
            if (header.bits == 8)
                index = row[x];
            else if (header.bits == 4)
                index = (x & 1) == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
            else
                index = (row[x / 8] >> (7 - (x & 7))) & 1;
            sink.Put(x, y, index);
        }
    }
}

} // namespace

Image* Read(IStream* file, const Image::ReadOptions& options)
{
    return Read(file, options, kMaxPixels);
}

Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    // Stays null when no correction is asked for, and the palette values are then kept undecoded.
    // A default gamma given by the caller replaces sRGB.
    GammaCurvePtr gamma;
    if (options.gammaCorrect)
        gamma = TranscodingGammaCurve::Get(options.workingGamma, options.defaultGamma
                                                                     ? options.defaultGamma
                                                                     : GammaCurvePtr(SRGBGammaCurve::Get()));
    const bool premul = options.premultiplyOverride ? options.premultiply : false;

    const Header header = ReadHeader(file, maxPixels);
    if (header.bits >= 24)
        return ReadTrueColour(file, header, options, gamma, premul);

    const std::vector<Image::RGBMapEntry> colourMap = ReadPalette(file, header, gamma);
    if (formatsupport::PeekByte(file) < 0)
        BMP_READ_FAIL("Unexpected EOF while reading BMP file");
    // Only uncompressed data has a size known from the header; run-length data is checked as it is
    // read.
    if (header.compression == 0 && !formatsupport::MayHold(file, header.rowBytes * header.height))
        BMP_READ_FAIL(kReadError);

    std::unique_ptr<Image> image(
        Image::Create(header.width, header.height, Image::PalettePixels, colourMap, false));
    image->SetPremultiplied(premul);
    // The limit is the number of entries actually read, which may be smaller than the depth
    // allows: with 10 entries in a 4-bit file, index 10 is refused.
    IndexSink sink(image.get(), unsigned(colourMap.size()));
    if (header.compression != 0)
        ReadRunLength(file, sink, header.height, header.compression == 2);
    else
        ReadIndexRows(file, header, sink);
    return image.release();
}

void Write(OStream* file, const Image* image, const Image::WriteOptions& options)
{
    const unsigned int width = image->GetWidth();
    const unsigned int height = image->GetHeight();
    const bool alpha = image->HasTransparency() && options.alphaChannel;
    const unsigned int bits = alpha ? 32 : 24;
    // Rounded up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, 4 words, 16 bytes.
    const std::uint64_t rowBytes = (std::uint64_t(width) * bits + 31) / 32 * 4;
    const std::uint64_t dataSize = rowBytes * height;
    // Width and height have to fit the signed header fields, and the total file size its 32-bit
    // field. With both sides below 2^31 the product above fits in 64 bits, so the sum tested here
    // has not wrapped.
    if (width > std::uint64_t(std::numeric_limits<std::int32_t>::max()) ||
        height > std::uint64_t(std::numeric_limits<std::int32_t>::max()) ||
        kFileHeaderSize + kInfoHeaderSize + dataSize > 0xFFFFFFFFull)
        throw Exception("Bmp::Write", __FILE__, __LINE__, InvalidParameter,
                        "Invalid image size for BMP file");

    const GammaCurvePtr gamma = TranscodingGammaCurve::Get(
        options.workingGamma,
        options.encodingGamma ? GammaCurvePtr(options.encodingGamma) : GammaCurvePtr(SRGBGammaCurve::Get()));
    const bool premul = options.premultiplyOverride ? options.premultiply : false;
    formatsupport::DitherChoice ditherChoice(options.dither);
    DitherHandler& dither = ditherChoice.get();

    // Zeroed first, so the fields not set below, compression among them, read as 0, which means
    // plain rows.
    unsigned char header[kFileHeaderSize + kInfoHeaderSize] = {};
    auto put16 = [&header](std::size_t at, unsigned int v)
    {
        header[at] = static_cast<unsigned char>(v & 0xFF);
        header[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    };
    auto put32 = [&header](std::size_t at, std::uint64_t v)
    {
        for (int i = 0; i < 4; ++i)
            header[at + i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
    };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, sizeof(header) + dataSize);
    put32(10, sizeof(header));
    put32(14, kInfoHeaderSize);
    put32(18, width);
    put32(22, height);
    put16(26, 1);
    put16(28, bits);
    put32(34, dataSize);
    file->write(header, sizeof(header));

    std::vector<unsigned char> row(static_cast<std::size_t>(rowBytes), 0);
    const unsigned int channels = alpha ? 4 : 3;
    std::vector<unsigned int> codes(std::size_t(width) * channels);
    const ChannelEncoder encoder(gamma, 255, std::uint64_t(width) * height * channels);
    // A failed write ends the loop early; the error is raised once, after the flush.
    for (unsigned int i = 0; i < height && *file; ++i)
    {
        const unsigned int y = height - 1 - i;
        if (alpha)
            GetEncodedRGBARow(image, y, encoder, dither, options.glareDesaturation, premul, codes.data());
        else
            GetEncodedRGBRow(image, y, encoder, dither, options.glareDesaturation, codes.data());
        unsigned char* p = row.data();
        // Codes come as red, green, blue and optional alpha; the file wants blue first. Each pass
        // writes as many bytes as there are channels, so only the padding after the pixels is left
        // untouched.
        for (const unsigned int* c = codes.data(); c != codes.data() + codes.size(); c += channels)
        {
            *p++ = static_cast<unsigned char>(c[2]);
            *p++ = static_cast<unsigned char>(c[1]);
            *p++ = static_cast<unsigned char>(c[0]);
            if (alpha)
                *p++ = static_cast<unsigned char>(c[3]);
        }
        file->write(row.data(), row.size()); // the padding stays zero
    }
    // Buffered bytes may fail only when they reach the file, so the flush has to come before the
    // final test. The stream stays open for the caller.
    file->flush();
    if (!*file)
        throw Exception("Bmp::Write", __FILE__, __LINE__, CannotAccessFileData, "Error writing to BMP file");
}

} // namespace Bmp

} // namespace qel_base
