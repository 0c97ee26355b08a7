// GIF and POT reader.
#include "base/image/gif.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/gamma.h"

namespace qel_base
{

namespace Gif
{

const unsigned int code_mask[13] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F,
                                    0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF, 0x0FFF};

namespace
{

constexpr int kMaxCodes = 4096;
constexpr int kMaxCodeSize = 12;

const char* const kEofAtBlock = "Unexpected EOF reading GIF file";
const char* const kStreamError = "Error while reading GIF file";

[[noreturn]] void Fail(unsigned int line, const char* text)
{
    throw Exception("Gif::Read", __FILE__, line, CannotAccessFileData, text);
}

#define GIF_READ_FAIL(text) Fail(__LINE__, text)

constexpr int kNoData = -1;     // the stream failed or ended
constexpr int kTerminator = -2; // the zero-length sub-block that ends the data

// The next byte of the code stream, reading the next sub-block (its count
// byte, then that many bytes) when the current one is used up.
int NextByte(IStream* file, Param_Block* p)
{
    if (p->navail_bytes <= 0)
    {
        const int count = file->Read_Byte();
        if (count < 0)
            return kNoData;
        if (count == 0)
            return kTerminator;
        if (!file->read(p->byte_buff, std::size_t(count)))
            return kNoData;
        p->navail_bytes = count;
        p->pbytes = 0;
    }
    --p->navail_bytes;
    return p->byte_buff[p->pbytes++];
}

// The next code, packed least significant bit first; negative when the
// stream failed. The block terminator reads as the end code, so that data
// whose encoder left out the end code still end.
short get_next_code(IStream* file, Param_Block* p)
{
    if (p->nbits_left == 0)
    {
        const int b = NextByte(file, p);
        if (b < 0)
            return short(b == kTerminator ? p->ending : -1);
        p->b1 = unsigned(b);
        p->nbits_left = 8;
    }
    unsigned int ret = p->b1 >> (8 - p->nbits_left);
    while (p->curr_size > p->nbits_left)
    {
        const int b = NextByte(file, p);
        if (b < 0)
            return short(b == kTerminator ? p->ending : -1);
        p->b1 = unsigned(b);
        ret |= p->b1 << p->nbits_left;
        p->nbits_left += 8;
    }
    p->nbits_left -= p->curr_size;
    return short(ret & code_mask[p->curr_size]);
}

// The decoder's work tables.
struct Tables
{
    unsigned char suffix[kMaxCodes];
    unsigned short prefix[kMaxCodes];
    unsigned char stack[kMaxCodes];
};

// Places decoded indices left to right, rows top to bottom.
class PixelSink
{
public:
    explicit PixelSink(Image* img) : image(img), width(img->GetWidth()), height(img->GetHeight()) {}

    void Put(unsigned char index)
    {
        if (y >= height)
            GIF_READ_FAIL("Extra data in GIF file");
        image->SetIndexedValue(x, y, index);
        if (++x == width)
        {
            x = 0;
            ++y;
        }
    }

private:
    Image* image;
    unsigned int width, height;
    unsigned int x = 0, y = 0;
};

} // namespace

void Decode(IStream* file, Image* image)
{
    const int size = file->Read_Byte();
    if (size < 0)
        GIF_READ_FAIL("Unexpected EOF while reading GIF file");
    if (size < 2 || size > 9)
        GIF_READ_FAIL("Bad code size in GIF file");

    Param_Block p;
    p.curr_size = size + 1;
    p.top_slot = 1 << p.curr_size;
    p.clear = 1 << size;
    p.ending = p.clear + 1;
    p.slot = p.newcodes = p.ending + 1;

    std::unique_ptr<Tables> t(new Tables());
    PixelSink sink(image);
    int oc = 0, fc = 0;
    for (;;)
    {
        int c = get_next_code(file, &p);
        if (c == p.ending)
            return;
        if (c < 0)
            GIF_READ_FAIL(kStreamError);

        if (c == p.clear)
        {
            p.curr_size = size + 1;
            p.slot = p.newcodes;
            p.top_slot = 1 << p.curr_size;
            while ((c = get_next_code(file, &p)) == p.clear)
                ;
            if (c == p.ending)
                return;
            if (c < 0)
                GIF_READ_FAIL(kStreamError);
            if (c >= p.slot)
                c = 0;
            oc = fc = c;
            sink.Put(static_cast<unsigned char>(c));
            continue;
        }

        // A code may name at most the slot about to be filled.
        if (c > p.slot)
            GIF_READ_FAIL(kStreamError);
        int sp = 0;
        int code = c;
        if (code == p.slot)
        {
            t->stack[sp++] = static_cast<unsigned char>(fc);
            code = oc;
        }
        while (code >= p.newcodes)
        {
            if (sp >= kMaxCodes - 1)
                GIF_READ_FAIL(kStreamError);
            t->stack[sp++] = t->suffix[code];
            code = t->prefix[code];
        }
        t->stack[sp++] = static_cast<unsigned char>(code);
        if (p.slot < p.top_slot)
        {
            t->suffix[p.slot] = static_cast<unsigned char>(code);
            t->prefix[p.slot] = static_cast<unsigned short>(oc);
            ++p.slot;
            fc = code;
            oc = c;
        }
        if (p.slot >= p.top_slot && p.curr_size < kMaxCodeSize)
        {
            p.top_slot <<= 1;
            ++p.curr_size;
        }
        while (sp > 0)
            sink.Put(t->stack[--sp]);
    }
}

namespace
{

// Skips data sub-blocks up to the terminator or the end of the file.
void SkipSubBlocks(IStream* file)
{
    unsigned char buffer[255];
    for (;;)
    {
        const int count = file->Read_Byte();
        if (count <= 0 || !file->read(buffer, std::size_t(count)))
            return;
    }
}

std::vector<Image::RGBAMapEntry> ReadColourMap(IStream* file, unsigned int entries,
                                               const GammaCurvePtr& gamma)
{
    unsigned char bytes[256 * 3];
    if (!file->read(bytes, entries * 3))
        GIF_READ_FAIL("Cannot read GIF colormap");
    const bool decodes = gamma && !gamma->IsNeutral();
    std::vector<Image::RGBAMapEntry> map;
    map.reserve(entries);
    for (unsigned int i = 0; i < entries; ++i)
    {
        float c[3];
        for (int k = 0; k < 3; ++k)
        {
            c[k] = float(bytes[i * 3 + k]) / 255.0f;
            if (decodes)
                c[k] = gamma->Decode(c[k]);
        }
        map.emplace_back(c[0], c[1], c[2], 1.0f);
    }
    return map;
}

// A graphic control extension: its transparent colour, when it names one
// inside the table, gets alpha 0.
void ReadGraphicControl(IStream* file, std::vector<Image::RGBAMapEntry>& map)
{
    const int n = file->Read_Byte();
    if (n < 0)
        GIF_READ_FAIL(kEofAtBlock);
    if (n == 0)
        return;
    unsigned char block[255];
    if (!file->read(block, std::size_t(n)))
        GIF_READ_FAIL(kEofAtBlock);
    // Flags, two bytes of delay, then the index: only a block that holds
    // the index can name one.
    if (n >= 4 && (block[0] & 1) != 0 && block[3] < map.size())
        map[block[3]].alpha = 0.0f;
    SkipSubBlocks(file);
}

// The image with the descriptor after ",": a palette image decoded from the
// data that follow.
Image* ReadImageBlock(IStream* file, const std::vector<Image::RGBAMapEntry>& map, std::uint64_t maxPixels)
{
    unsigned char d[9];
    if (!file->read(d, sizeof(d)))
        GIF_READ_FAIL(kEofAtBlock);
    const unsigned int width = unsigned(d[4]) | (unsigned(d[5]) << 8);
    const unsigned int height = unsigned(d[6]) | (unsigned(d[7]) << 8);
    if ((d[8] & 0x40) != 0)
        GIF_READ_FAIL("Interlacing in GIF image unsupported");
    if ((d[8] & 0x80) != 0)
        GIF_READ_FAIL("Image block with local palette in GIF image unsupported");
    if (width == 0 || height == 0 || std::uint64_t(width) * height > maxPixels)
        GIF_READ_FAIL("Invalid GIF image size");
    std::unique_ptr<Image> image(Image::Create(width, height, Image::PalettePixels, map));
    Decode(file, image.get());
    return image.release();
}

// The 16-bit heights of a POT file: high bytes in the left half, low bytes
// in the right half of the palette image.
Image* PotHeights(const Image& indices)
{
    const unsigned int width = indices.GetWidth();
    if (width % 2 != 0)
        GIF_READ_FAIL("Invalid width for POT file");
    const unsigned int half = width / 2;
    std::unique_ptr<Image> gray(Image::Create(half, indices.GetHeight(), Image::GrayLinear16));
    for (unsigned int y = 0; y < indices.GetHeight(); ++y)
        for (unsigned int x = 0; x < half; ++x)
            gray->SetGrayValue(x, y,
                               (unsigned(indices.GetIndexedValue(x, y)) << 8) |
                                   unsigned(indices.GetIndexedValue(x + half, y)));
    return gray.release();
}

} // namespace

Image* Read(IStream* file, const Image::ReadOptions& options, bool pot)
{
    return Read(file, options, pot, kMaxPixels);
}

Image* Read(IStream* file, const Image::ReadOptions& options, bool pot, std::uint64_t maxPixels)
{
    GammaCurvePtr gamma;
    if (options.gammaCorrect)
        gamma = TranscodingGammaCurve::Get(options.workingGamma, options.defaultGamma
                                                                     ? options.defaultGamma
                                                                     : GammaCurvePtr(SRGBGammaCurve::Get()));

    unsigned char header[13];
    if (!file->read(header, sizeof(header)))
        GIF_READ_FAIL("Cannot read GIF file header");
    if (std::memcmp(header, "GIF", 3) != 0)
        GIF_READ_FAIL("File is not in GIF format");
    if (header[3] != '8' || (header[4] != '7' && header[4] != '9') || header[5] < 'A' || header[5] > 'z')
        GIF_READ_FAIL("Unsupported GIF version");
    if ((header[10] & 0x80) == 0)
        GIF_READ_FAIL("Error in GIF color map");
    std::vector<Image::RGBAMapEntry> map = ReadColourMap(file, 2u << (header[10] & 0x07), gamma);

    std::unique_ptr<Image> image;
    for (;;)
    {
        const int c = file->Read_Byte();
        if (c < 0)
            GIF_READ_FAIL(kEofAtBlock);
        if (c == '!')
        {
            const int label = file->Read_Byte();
            if (label < 0)
                GIF_READ_FAIL(kEofAtBlock);
            if (label == 0xF9)
                ReadGraphicControl(file, map);
            else
                SkipSubBlocks(file);
        }
        else if (c == ',')
        {
            image.reset(ReadImageBlock(file, map, maxPixels));
            break; // only the first image is read
        }
        else
            GIF_READ_FAIL("Cannot find GIF image data block");
    }

    if (pot)
        return PotHeights(*image);
    return image.release();
}

} // namespace Gif

} // namespace qel_base
