// HDR (RGBE) reader and writer.
#include "base/image/hdr.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/formatsupport.h"
#include "base/image/metadata.h"

namespace qel_base
{

namespace HDR
{

namespace
{

constexpr std::size_t kHeaderLineLength = 2048;
// Rows of 8 to 32767 pixels may be run-length coded; ReadRow and Write both go by these limits.
// The upper one keeps the top bit of the width's high byte clear, and ReadRow tests that bit to
// tell a run-length start from a flat pixel.
constexpr unsigned int kMinRunLengthWidth = 8;
constexpr unsigned int kMaxRunLengthWidth = 0x7FFF;
// A run costs two bytes and usually splits a literal chunk, which costs another count byte, so
// EncodeChannel leaves shorter repeats inside the literals unless they are all that stands before
// a run or the row's end.
constexpr unsigned int kMinRun = 4;

const char* const kUnexpectedEOF = "Invalid HDR file (unexpected EOF)";
const char* const kBadRun = "Invalid HDR file (bad run length)";

[[noreturn]] void Fail(const char* function, unsigned int line, const char* text)
{
    throw Exception(function, __FILE__, line, CannotAccessFileData, text);
}

// A macro, so that __LINE__ is the line of the failing check and not one inside Fail.
#define HDR_READ_FAIL(text) Fail("HDR::Read", __LINE__, text)

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One to two of the characters '+', '-', 'X' and 'Y'.
bool ParseAxis(const std::string& s, std::size_t& pos)
{
    std::size_t n = 0;
    while (n < 2 && pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == 'X' || s[pos] == 'Y'))
    {
        ++pos;
        ++n;
    }
    return n > 0;
}

// An unsigned decimal number after optional white space; values are kept
// at 2^40, far beyond every accepted size.
bool ParseCount(const std::string& s, std::size_t& pos, std::uint64_t& value)
{
    while (pos < s.size() && IsSpace(s[pos]))
        ++pos;
    if (pos < s.size() && s[pos] == '+')
        ++pos;
    // At least one digit is required; on failure value is left as the caller had it.
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9')
        return false;
    value = 0;
    // Each step starts from at most 2^40, so ten times that plus a digit fits easily in 64 bits
    // however many digits follow.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
        value = std::min<std::uint64_t>(std::uint64_t(1) << 40, value * 10 + unsigned(s[pos++] - '0'));
    return true;
}

// The resolution line: axis, height, axis, width. The signs and axis
// letters are not interpreted; rows are taken from the top.
bool ParseResolution(const std::string& s, std::uint64_t& height, std::uint64_t& width)
{
    // One cursor runs through the whole line: for "-Y 600 +X 800" ParseAxis takes "-Y", ParseCount
    // gives height 600, and the second pair gives width 800. Text after the width is ignored.
    std::size_t pos = 0;
    if (!ParseAxis(s, pos) || !ParseCount(s, pos, height))
        return false;
    while (pos < s.size() && IsSpace(s[pos]))
        ++pos;
    return ParseAxis(s, pos) && ParseCount(s, pos, width);
}

// Flat pixels from column start on, with the old form's repeat pixels
// (1, 1, 1, n: the previous pixel n << s times, s growing by 8 with each
// repeat pixel that directly follows another).
void ReadFlat(unsigned char* row, unsigned int start, unsigned int length, IStream* file)
{
    // The shift belongs to a chain of repeat pixels: (1, 1, 1, 4) followed by (1, 1, 1, 1) adds 4
    // and then 1 << 8 = 256 copies. An ordinary pixel sets it back to 0.
    unsigned int shift = 0;
    unsigned int i = start;
    while (i < length)
    {
        unsigned char p[4];
        if (!file->read(p, sizeof(p)))
            HDR_READ_FAIL(kUnexpectedEOF);
        if (p[0] == 1 && p[1] == 1 && p[2] == 1)
        {
            // A repeat copies the pixel to its left, so it cannot open a row. When ReadRow starts
            // at column 1 it has already filled column 0, and a repeat is then allowed at once.
            if (i == 0)
                HDR_READ_FAIL(kBadRun);
            if (p[3] != 0)
            {
                // Rows are far shorter than 2^32 pixels, so a shift of 32
                // always passes the end.
                if (shift >= 32)
                    HDR_READ_FAIL(kBadRun);
                const std::uint64_t count = std::uint64_t(p[3]) << shift;
                // The loop keeps i below length, so the subtraction cannot wrap, and the copy
                // below stays inside the row buffer.
                if (count > length - i)
                    HDR_READ_FAIL(kBadRun);
                const unsigned char* previous = row + std::size_t(i - 1) * 4;
                for (std::uint64_t k = 0; k < count; ++k)
                    std::memcpy(row + (std::size_t(i) + k) * 4, previous, 4);
                i += unsigned(count);
            }
            // The shift grows even when the count was 0, since such a pixel still takes a place in
            // the chain. Stopping at 32 keeps it from growing without end.
            shift = std::min(shift + 8, 32u);
        }
        else
        {
            std::memcpy(row + std::size_t(i) * 4, p, 4);
            ++i;
            shift = 0;
        }
    }
}

// One scanline of width pixels in whichever form it is stored.
void ReadRow(unsigned char* row, unsigned int width, IStream* file)
{
    if (width < kMinRunLengthWidth || width > kMaxRunLengthWidth)
    {
        ReadFlat(row, 0, width, file);
        return;
    }
    const int c = file->Read_Byte();
    if (c < 0)
        HDR_READ_FAIL("Incomplete HDR file");
    // A run-length row opens with the byte 2. Any other byte is the red mantissa of a flat pixel
    // and goes back to the stream, so that ReadFlat sees whole four-byte pixels.
    if (c != 2)
    {
        file->UnRead_Byte(c);
        ReadFlat(row, 0, width, file);
        return;
    }
    unsigned char b[3];
    if (!file->read(b, sizeof(b)))
        HDR_READ_FAIL("Incomplete or invalid HDR file");
    if (b[0] != 2 || (b[1] & 0x80) != 0)
    {
        // Not the run-length start: the row's first flat pixel.
        row[0] = 2;
        std::memcpy(row + 1, b, 3);
        // Four bytes are already consumed here, too many for the single push-back used above, so
        // they are stored as pixel 0 and reading goes on from column 1.
        ReadFlat(row, 1, width, file);
        return;
    }
    // The row repeats its width, high byte first: 1000 is stored as 3, 232. A different value
    // means the stream is out of step with the header.
    if ((unsigned(b[1]) << 8 | b[2]) != width)
        HDR_READ_FAIL("Invalid HDR file (length mismatch)");

    unsigned char literal[128];
    // The four channels follow one another, each complete for the whole row, and are spread into
    // every fourth byte of row. A run or literal therefore never crosses from one channel into the
    // next.
    for (unsigned int channel = 0; channel < 4; ++channel)
    {
        unsigned int i = 0;
        while (i < width)
        {
            const int code = file->Read_Byte();
            if (code < 0)
                HDR_READ_FAIL(kUnexpectedEOF);
            // Codes 129 to 255 repeat one byte 1 to 127 times, and codes 1 to 128 announce that
            // many literal bytes, which is why literal holds 128. A code of 0 fills nothing and
            // the loop reads the next code.
            if (code > 128)
            {
                const unsigned int n = unsigned(code) - 128;
                if (n > width - i)
                    HDR_READ_FAIL(kBadRun);
                const int value = file->Read_Byte();
                if (value < 0)
                    HDR_READ_FAIL(kUnexpectedEOF);
                for (unsigned int k = 0; k < n; ++k)
                    row[std::size_t(i + k) * 4 + channel] = static_cast<unsigned char>(value);
                i += n;
            }
            else if (code > 0)
            {
                const unsigned int n = unsigned(code);
                if (n > width - i)
                    HDR_READ_FAIL(kBadRun);
                if (!file->read(literal, n))
                    HDR_READ_FAIL(kUnexpectedEOF);
                for (unsigned int k = 0; k < n; ++k)
                    row[std::size_t(i + k) * 4 + channel] = literal[k];
                i += n;
            }
        }
    }
}

// Appends the run-length code of one channel of an encoded row: runs of 4
// or more bytes, short runs of 2 or 3 equal bytes before a run, and literal
// chunks of at most 128 bytes.
void EncodeChannel(const std::vector<unsigned char>& row, unsigned int channel, unsigned int width,
                   std::vector<unsigned char>& out)
{
    auto at = [&row, channel](unsigned int i) { return row[std::size_t(i) * 4 + channel]; };
    // Length of the run at i, capped at 127 because the code 128 + n must fit a byte. It is 0 at
    // the end of the row, which lets the search below stop there.
    auto runAt = [&](unsigned int i)
    {
        unsigned int n = 0;
        if (i < width)
            for (n = 1; n < 127 && i + n < width && at(i + n) == at(i); ++n)
            {
            }
        return n;
    };

    unsigned int cur = 0;
    while (cur < width)
    {
        unsigned int beg = cur;
        unsigned int count = runAt(beg);
        // Steps over short runs until a long one or the row's end is found. For 5 5 7 7 7 7 9 it
        // stops at beg = 2 with count = 4, and the whole row becomes 130 5, 132 7, 1 9.
        while (count < kMinRun && beg < width)
        {
            beg += count;
            count = runAt(beg);
        }
        const unsigned int before = beg - cur;
        if (before == 2 || before == 3)
        {
            bool equal = true;
            for (unsigned int i = cur + 1; i < beg; ++i)
                equal = equal && at(i) == at(cur);
            if (equal)
            {
                out.push_back(static_cast<unsigned char>(128 + before));
                out.push_back(at(cur));
                cur = beg;
            }
        }
        // Whatever the short-run case did not take goes out as literals; after a short run cur
        // equals beg and this loop does nothing.
        while (cur < beg)
        {
            const unsigned int n = std::min(beg - cur, 128u);
            out.push_back(static_cast<unsigned char>(n));
            for (unsigned int i = 0; i < n; ++i)
                out.push_back(at(cur + i));
            cur += n;
        }
        // If the search ended at the row's end count is 0, and there is no run to write.
        if (count >= kMinRun)
        {
            out.push_back(static_cast<unsigned char>(128 + count));
            out.push_back(at(beg));
            cur = beg + count;
        }
    }
}

// A channel value that the mantissa arithmetic can take: NaN as 0, an
// infinity as the largest float.
float Sane(float v)
{
    // NaN needs its own test, because every comparison with it is false and clamp would hand it
    // back unchanged.
    if (std::isnan(v))
        return 0.0f;
    return std::clamp(v, -FLT_MAX, FLT_MAX);
}

} // namespace

void GetRGBE(RGBE& pixel, const Image* image, unsigned int x, unsigned int y, const GammaCurvePtr& curve,
             DitherHandler& dither)
{
    DitherHandler::OffsetInfo linear, quantised;
    dither.getOffset(x, y, linear, quantised);
    float c[3];
    GetEncodedRGBValue(image, x, y, curve, c[0], c[1], c[2]);
    c[0] = Sane(c[0] + linear.red);
    c[1] = Sane(c[1] + linear.green);
    c[2] = Sane(c[2] + linear.blue);

    const float v = std::max(c[0], std::max(c[1], c[2]));
    // Covers negative colours too, as v is the largest channel. The zero exponent byte written
    // here is what SetRGBE reads as black.
    if (!(v > 1e-32f))
    {
        std::memset(pixel, 0, sizeof(RGBE));
        return;
    }
    int e;
    // The scale is 256 / 2^e, which puts the largest channel between 128 and 256 before the
    // quantised offset. For (1, 0.5, 0.25) frexp gives m = 0.5 and e = 1, so the scale is 128, the
    // mantissas are 128, 64 and 32, and the exponent byte is 129.
    const double m = std::frexp(double(v), &e);
    const float scale = float(m * 256.0 / double(v));
    const float offsets[3] = {quantised.red, quantised.green, quantised.blue};
    float errors[3];
    for (int i = 0; i < 3; ++i)
    {
        const float t = c[i] * scale + offsets[i];
        // The range is tested before the conversion because casting a negative or too large float
        // to unsigned is undefined. Negative channels end as 0.
        const unsigned int mantissa = t >= 255.0f ? 255u : (t > 0.0f ? unsigned(t) : 0u);
        pixel[i] = static_cast<unsigned char>(mantissa);
        // The error is measured against the value SetRGBE will decode, half a step above the
        // mantissa, so both must keep the same 0.5.
        errors[i] = c[i] - (float(mantissa) + 0.5f) / scale;
    }
    // Only the upper limit can be reached: values just over 1e-32 give e = -106 and the byte 22,
    // while the largest floats give e = 128 and 256, which is cut to 255.
    pixel[3] = static_cast<unsigned char>(std::clamp(e + 128, 0, 255));
    dither.setError(x, y, DitherHandler::OffsetInfo(errors[0], errors[1], errors[2], 0.0f));
}

void SetRGBE(const unsigned char* row, Image* image, unsigned int y, unsigned int count,
             const GammaCurvePtr& curve)
{
    for (unsigned int x = 0; x < count; ++x)
    {
        const unsigned char* p = row + std::size_t(x) * 4;
        float r = 0.0f, g = 0.0f, b = 0.0f;
        if (p[3] != 0)
        {
            // 136 is the exponent bias of 128 plus 8 for the mantissa's eight bits. The bytes 128
            // and 129 give 128.5 / 2^7 = 1.00390625, the middle of the step that 1.0 was written
            // into.
            const int e = int(p[3]) - 136;
            r = std::ldexp(float(p[0]) + 0.5f, e);
            g = std::ldexp(float(p[1]) + 0.5f, e);
            b = std::ldexp(float(p[2]) + 0.5f, e);
        }
        SetEncodedRGBValue(image, x, y, curve, r, g, b);
    }
}

void ReadOldLine(unsigned char* row, unsigned int length, IStream* file)
{
    ReadFlat(row, 0, length, file);
}

Image* Read(IStream* file, const Image::ReadOptions& options)
{
    return Read(file, options, kMaxPixels);
}

Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    GammaCurvePtr gamma;
    if (options.gammaCorrect)
    {
        // Files are taken as linear unless the caller overrides that.
        const GammaCurvePtr fileGamma = (options.gammaOverride && options.defaultGamma)
                                            ? options.defaultGamma
                                            : GammaCurvePtr(NeutralGammaCurve::Get());
        gamma = TranscodingGammaCurve::Get(options.workingGamma, fileGamma);
    }

    std::string line;
    bool found = false;
    // Lines before the resolution line are read and dropped. The test for an empty line must come
    // first, since line[0] is looked at next.
    while (formatsupport::ReadLine(file, line, kHeaderLineLength))
    {
        if (!line.empty() && (line[0] == '+' || line[0] == '-'))
        {
            found = true;
            break;
        }
    }
    std::uint64_t height = 0, width = 0;
    if (!found || !ParseResolution(line, height, width) || width == 0 || height == 0 ||
        width * height > maxPixels)
        HDR_READ_FAIL("Bad HDR file header");

    const unsigned int w = unsigned(width);
    // Every row takes at least one four-byte pixel or run-length start; the
    // text is the one the first missing row would give.
    if (!formatsupport::MayHold(file, 4 * height))
        HDR_READ_FAIL((w >= kMinRunLengthWidth && w <= kMaxRunLengthWidth) ? "Incomplete HDR file"
                                                                           : kUnexpectedEOF);

    const unsigned int h = unsigned(height);
    const Image::ImageDataType type =
        options.dataType != Image::Undefined ? options.dataType : Image::RGBFTFloat;
    // Held by a unique_ptr because ReadRow throws on bad data; the image is then freed and the
    // caller gets nothing.
    std::unique_ptr<Image> image(Image::Create(w, h, type, false));
    std::vector<unsigned char> row(std::size_t(w) * 4);
    for (unsigned int y = 0; y < h; ++y)
    {
        ReadRow(row.data(), w, file);
        SetRGBE(row.data(), image.get(), y, w, gamma);
    }
    return image.release();
}

void Write(OStream* file, const Image* image, const Image::WriteOptions& options)
{
    const unsigned int width = image->GetWidth();
    const unsigned int height = image->GetHeight();
    const GammaCurvePtr gamma = TranscodingGammaCurve::Get(options.workingGamma, NeutralGammaCurve::Get());
    formatsupport::DitherChoice ditherChoice(options.dither);
    DitherHandler& dither = ditherChoice.get();

    const Metadata meta;
    file->printf("#?RADIANCE\n");
    file->printf("SOFTWARE=%s\n", meta.getSoftware().c_str());
    file->printf("CREATION_TIME=%s\n", meta.getDateTime().c_str());
    const std::string comments[4] = {meta.getComment1(), meta.getComment2(), meta.getComment3(),
                                     meta.getComment4()};
    for (const std::string& comment : comments)
        if (!comment.empty())
            file->printf("COMMENT=%s\n", comment.c_str());
    file->printf("FORMAT=32-bit_rle_rgbe\n");
    file->printf("\n");
    // This is the line Read looks for: it opens with a sign and gives the height before the width,
    // as ParseResolution expects.
    file->printf("-Y %u +X %u\n", height, width);
    if (!*file)
        Fail("HDR::Write", __LINE__, "Failed to write data to HDR file");

    // Must stay the same test as in ReadRow, which expects only flat pixels outside these widths.
    const bool runLength = width >= kMinRunLengthWidth && width <= kMaxRunLengthWidth;
    std::vector<unsigned char> row(std::size_t(width) * 4);
    std::vector<unsigned char> out;
    // Literals add one count byte per 128 bytes, so this normally spares the row loop any
    // reallocation.
    out.reserve(runLength ? 4 + row.size() + row.size() / 64 + 8 : 0);
    for (unsigned int y = 0; y < height; ++y)
    {
        for (unsigned int x = 0; x < width; ++x)
        {
            RGBE pixel;
            GetRGBE(pixel, image, x, y, gamma, dither);
            std::memcpy(row.data() + std::size_t(x) * 4, pixel, 4);
        }
        const std::vector<unsigned char>* data = &row;
        if (runLength)
        {
            // assign drops the previous row and writes the start that ReadRow checks: 2, 2 and the
            // width, high byte first. The four channels are appended after it.
            out.assign(
                {2, 2, static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width & 0xFF)});
            for (unsigned int channel = 0; channel < 4; ++channel)
                EncodeChannel(row, channel, width, out);
            data = &out;
        }
        if (!file->write(data->data(), data->size()))
            Fail("HDR::Write", __LINE__, "Failed to write data to HDR file");
    }
    // Data may still be buffered after the last write, so a failure can first show up here.
    if (!file->flush())
        Fail("HDR::Write", __LINE__, "Failed to write data to HDR file");
}

} // namespace HDR

} // namespace qel_base
