// IFF ILBM reader.
#include "base/image/iff.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/formatsupport.h"

namespace qel_base
{

namespace Iff
{

namespace
{

const char* const kEof = "Unexpected EOF while reading IFF file";
const char* const kInvalidData = "Invalid data in IFF file";
const char* const kColourRange = "IFF color out of range in image";

// More planes than a true-colour picture has are not read.
constexpr unsigned int kMaxPlanes = 24;

[[noreturn]] void Fail(unsigned int line, const char* text)
{
    throw Exception("Iff::Read", __FILE__, line, CannotAccessFileData, text);
}

#define IFF_READ_FAIL(text) Fail(__LINE__, text)

void ReadBytes(IStream* file, void* buffer, std::size_t count)
{
    // A count of 0 does not touch the stream, so an empty read cannot be mistaken for the end of
    // the file.
    if (count > 0 && !file->read(buffer, count))
        IFF_READ_FAIL(kEof);
}

unsigned int ReadByte(IStream* file)
{
    const int c = file->Read_Byte();
    if (c < 0)
        IFF_READ_FAIL(kEof);
    return unsigned(c);
}

std::uint32_t Get32BE(const unsigned char* b)
{
    // The bytes are widened to 32 unsigned bits first; a byte of 128 or more shifted by 24 as an
    // int would not fit.
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

unsigned int Get16BE(const unsigned char* b)
{
    return (unsigned(b[0]) << 8) | unsigned(b[1]);
}

// Reads past count bytes; the data must be there.
void Skip(IStream* file, std::uint64_t count)
{
    // Reads through a small fixed buffer, so a huge chunk length costs no memory and a length past
    // the end of the file raises the EOF error.
    unsigned char buffer[4096];
    while (count > 0)
    {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, sizeof(buffer)));
        ReadBytes(file, buffer, n);
        count -= n;
    }
}

// The rest of a chunk of which used bytes were read, and its pad byte: a
// chunk of odd length is followed by one byte that keeps the next chunk on
// an even offset.
void SkipRest(IStream* file, std::uint32_t length, std::uint32_t used)
{
    // The pad byte depends on the full chunk length, not on what was used. A colour map of 7 bytes
    // has 6 used, 1 skipped here and 1 pad byte after it.
    if (length > used)
        Skip(file, length - used);
    if ((length & 1) != 0)
        Skip(file, 1);
}

// What the chunks before the body say.
struct Header
{
    bool haveBitmapHeader = false;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int planes = 0;
    bool compressed = false;
    bool ham = false;
    std::vector<Image::RGBMapEntry> colours;
    unsigned int previous[3] = {0, 0, 0}; // the HAM colour before the first pixel
};

void ReadBitmapHeader(IStream* file, std::uint32_t length, Header& h)
{
    unsigned char b[20];
    ReadBytes(file, b, sizeof(b));
    h.haveBitmapHeader = true;
    h.width = Get16BE(b);
    h.height = Get16BE(b + 2);
    h.planes = b[8];
    // Any non-zero compression byte makes ReadBody unpack the rows as ByteRun1.
    h.compressed = b[10] != 0;
    SkipRest(file, length, sizeof(b));
}

void ReadColourMap(IStream* file, std::uint32_t length, Header& h)
{
    // One or two bytes left over after the last whole triple are passed by SkipRest.
    const std::uint32_t entries = length / 3;
    // A later map replaces an earlier one instead of adding to it.
    h.colours.clear();
    unsigned char rgb[3];
    for (std::uint32_t i = 0; i < entries; ++i)
    {
        ReadBytes(file, rgb, sizeof(rgb));
        // No plane count indexes more than the 256 entries a map holds.
        if (i < Image::kMaxColourMapEntries)
            h.colours.emplace_back(float(rgb[0]) / 255.0f, float(rgb[1]) / 255.0f, float(rgb[2]) / 255.0f);
        if (i == 0)
            std::copy(rgb, rgb + 3, h.previous);
    }
    SkipRest(file, length, entries * 3);
}

void ReadAmigaMode(IStream* file, std::uint32_t length, Header& h)
{
    unsigned char b[4];
    ReadBytes(file, b, sizeof(b));
    // The HAM flag lies in the low half of the big-endian 32-bit mode word, hence the offset of 2.
    h.ham = (Get16BE(b + 2) & 0x800) != 0;
    SkipRest(file, length, sizeof(b));
}

// One plane row, ByteRun1-coded: a run never leaves its row.
void ReadPackedRow(IStream* file, unsigned char* row, std::size_t count)
{
    std::size_t filled = 0;
    while (filled < count)
    {
        const unsigned int n = ReadByte(file);
        // Codes 0 to 127 copy the next n + 1 bytes, and codes 129 to 255 repeat one byte 257 - n
        // times: 2 copies three bytes, 254 repeats one three times. 128 does nothing. Both lengths
        // are checked before row is written.
        if (n < 128)
        {
            if (n + 1 > count - filled)
                IFF_READ_FAIL(kInvalidData);
            ReadBytes(file, row + filled, n + 1);
            filled += n + 1;
        }
        else if (n > 128)
        {
            const std::size_t repeat = 257 - n;
            if (repeat > count - filled)
                IFF_READ_FAIL(kInvalidData);
            std::memset(row + filled, int(ReadByte(file)), repeat);
            filled += repeat;
        }
    }
}

// The picture in the body that follows.
Image* ReadBody(IStream* file, const Image::ReadOptions& options, const Header& h, std::uint64_t maxPixels)
{
    // The header fields come straight from the file, so this must precede every size computed from
    // them. It also catches a body that arrives before any bitmap header.
    if (!h.haveBitmapHeader || h.width < 1 || h.height < 1 || h.planes < 1 || h.planes > kMaxPlanes ||
        std::uint64_t(h.width) * h.height > maxPixels)
        IFF_READ_FAIL("Invalid IFF file");
    const bool trueColour = h.planes == 24;
    const bool direct = h.ham || trueColour;
    // Plane rows are padded to whole 16-bit words: a width of 17 takes 4 bytes.
    const std::size_t rowBytes = (std::size_t(h.width) + 15) / 16 * 2;
    const std::uint64_t bodyBytes = std::uint64_t(rowBytes) * h.planes * h.height;
    // ByteRun1 turns two bytes into at most 128.
    if (!formatsupport::MayHold(file, h.compressed ? bodyBytes / 64 : bodyBytes))
        IFF_READ_FAIL(kEof);

    Image::ImageDataType type = options.dataType;
    if (type == Image::Undefined)
        type = direct ? Image::RGBLinear8 : Image::PalettePixels;
    // Direct colour needs no map. Palette pictures pass theirs on, and if the caller asked for
    // another layout the map still serves to turn indices into colours.
    std::unique_ptr<Image> image(direct ? Image::Create(h.width, h.height, type)
                                        : Image::Create(h.width, h.height, type, h.colours));

    // Holds one picture row of all planes, as the body stores them: every plane of row 0, then
    // every plane of row 1.
    std::vector<unsigned char> rows(rowBytes * h.planes);
    unsigned int previous[3] = {h.previous[0], h.previous[1], h.previous[2]};
    for (unsigned int y = 0; y < h.height; ++y)
    {
        for (unsigned int plane = 0; plane < h.planes; ++plane)
        {
            unsigned char* row = rows.data() + plane * rowBytes;
            if (h.compressed)
                ReadPackedRow(file, row, rowBytes);
            else
                ReadBytes(file, row, rowBytes);
        }
        for (unsigned int x = 0; x < h.width; ++x)
        {
            // The leftmost pixel is the highest bit of its byte: x = 10 is bit 5 of byte 1. Plane
            // p supplies bit p of d, so a pixel set in planes 0 and 2 only has d = 5.
            const unsigned int bit = 7 - (x % 8);
            std::uint32_t d = 0;
            for (unsigned int plane = 0; plane < h.planes; ++plane)
                d |= std::uint32_t((rows[plane * rowBytes + x / 8] >> bit) & 1) << plane;
            if (h.ham)
            {
                // The low four bits are a palette index or a new component value, with 17
                // stretching 0..15 to 0..255. The bits above choose which: d = 0x2A has control 2
                // and value 10 * 17 = 170, so red becomes 170 while green and blue stay.
                const unsigned int value = (d & 0x0F) * 17;
                switch (d / 16)
                {
                case 0:
                    if (d >= h.colours.size())
                        IFF_READ_FAIL(kColourRange);
                    previous[0] = unsigned(h.colours[d].red * 255.0f);
                    previous[1] = unsigned(h.colours[d].green * 255.0f);
                    previous[2] = unsigned(h.colours[d].blue * 255.0f);
                    break;
                case 1:
                    previous[2] = value;
                    break;
                case 2:
                    previous[0] = value;
                    break;
                case 3:
                    previous[1] = value;
                    break;
                default:
                    // Reached only with more than six planes, where d can be 64 or more.
                    IFF_READ_FAIL(kInvalidData);
                }
                image->SetRGBValue(x, y, previous[0], previous[1], previous[2]);
            }
            else if (trueColour)
                // Planes 0-7 hold red, 8-15 green and 16-23 blue, each
                // least significant bit first, as deep ILBM writers store them.
                image->SetRGBValue(x, y, unsigned(d & 0xFF), unsigned((d >> 8) & 0xFF),
                                   unsigned((d >> 16) & 0xFF));
            else
            {
                // Also fails a picture without a colour map at its first pixel. The map holds at
                // most 256 entries, so an index that passes fits the byte below.
                if (d >= h.colours.size())
                    IFF_READ_FAIL(kColourRange);
                image->SetIndexedValue(x, y, static_cast<unsigned char>(d));
            }
        }
    }
    return image.release();
}

} // namespace

Image* Read(IStream* file, const Image::ReadOptions& options)
{
    return Read(file, options, kMaxPixels);
}

Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    Header h;
    // Chunks are taken in file order and fill h until the body ends the loop, so the header, map
    // and mode chunks count only if they come before it. A file without a body ends in the EOF
    // error.
    for (;;)
    {
        unsigned char chunk[8];
        ReadBytes(file, chunk, sizeof(chunk));
        const std::uint32_t length = Get32BE(chunk + 4);
        if (std::memcmp(chunk, "FORM", 4) == 0)
        {
            // Only the form type is read and the FORM length is not used; the chunks inside are
            // then handled by this same loop.
            unsigned char form[4];
            ReadBytes(file, form, sizeof(form));
            if (std::memcmp(form, "ILBM", 4) != 0)
                IFF_READ_FAIL("Expected ILBM while reading IFF file");
        }
        else if (std::memcmp(chunk, "BMHD", 4) == 0)
            ReadBitmapHeader(file, length, h);
        else if (std::memcmp(chunk, "CMAP", 4) == 0)
            ReadColourMap(file, length, h);
        else if (std::memcmp(chunk, "CAMG", 4) == 0)
            ReadAmigaMode(file, length, h);
        else if (std::memcmp(chunk, "BODY", 4) == 0)
            return ReadBody(file, options, h, maxPixels);
        else
            SkipRest(file, length, 0);
    }
}

} // namespace Iff

} // namespace qel_base
