// Netpbm readers and writer.
#include "base/image/ppm.h"

#include <algorithm>
#include <cstdint>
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

namespace
{

// Reads binary and ASCII portable pixmaps and graymaps into an Image, and writes an Image as a
// binary pixmap or graymap. Both readers share ReadNetpbm and differ in the Flavour table they
// pass: it consumes the magic, then header lines, checks the numbers, asks whether the stream can
// hold the samples, and then stores pixels row by row. ASCII samples come through
// Pgm::Read_ASCII_File_Number, so the colour reader depends on it too. The writer picks grey or
// colour and the sample width first, emits the text header, then encodes and writes one row at a
// time. Failures leave as exceptions raised by Fail.
constexpr std::size_t kHeaderLineLength = 1024;
// Leading zeros count towards this limit, since digits are counted and not the size of the value.
constexpr unsigned int kMaxDigits = 49;

// The texts and magic numbers that tell the pixmap reader from the graymap
// reader.
struct Flavour
{
    // Reported as the origin of the exceptions that the shared reader raises.
    const char* function;
    bool colour;
    // Compared with the second byte of the file; the first must be 'P' in both flavours.
    char asciiMagic;
    char binaryMagic;
    const char* cannotReadHeader;
    const char* notThisFormat;
    const char* cannotReadSize;
    const char* invalidSize;
    const char* cannotReadDepth;
    const char* unsupportedDepth;
    const char* unexpectedEOF;
};

const Flavour kPpm = {"Ppm::Read",
                      true,
                      '3',
                      '6',
                      "Cannot read header of PPM image",
                      "File is not in PPM format",
                      "Cannot read width and height from PPM image",
                      "Invalid width or height read from PPM image",
                      "Cannot read color depth from PPM image",
                      "Unsupported number of colors in PPM image",
                      "Unexpected EOF in PPM file"};

const Flavour kPgm = {"Pgm::Read",
                      false,
                      '2',
                      '5',
                      "Cannot read header of PGM image",
                      "File is not in PGM format",
                      "Cannot read width and height from PGM image",
                      "Invalid width or height read from PGM image",
                      "Cannot read color depth from PGM image",
                      "Unsupported number of colors in PGM image",
                      "Unexpected EOF in PGM file"};

// The caller passes its own __LINE__, so the exception names the check that failed and not this
// helper.
[[noreturn]] void Fail(const char* function, unsigned int line, const char* text)
{
    throw Exception(function, __FILE__, line, CannotAccessFileData, text);
}

// Takes the int of Read_Byte, whose negative end-of-data value matches no case here.
bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A negative end-of-data value is no digit either, so one test can reject both a bad character and
// the end of the data.
bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// The next header line that is not empty once its comment (from '#' to the
// end of the line) is removed; false at the end of the data.
bool NextHeaderLine(IStream* file, std::string& line)
{
    while (formatsupport::ReadLine(file, line, kHeaderLineLength))
    {
        // "12 7 # size" becomes "12 7 ", while a line that starts with '#' becomes empty and is
        // skipped.
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        if (!line.empty())
            return true;
    }
    return false;
}

// A decimal integer after optional white space and an optional sign, as a
// scanf conversion reads it, from text[pos] on. Values beyond +-2^40 are
// kept there, far outside every range the readers accept.
bool ParseNumber(const std::string& text, std::size_t& pos, long long& value)
{
    // pos is left behind the last digit, so that calls can be chained on one line: for "12 7" the
    // first call gives 12 and stops at the space, and the second skips it and gives 7.
    while (pos < text.size() && IsSpace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    // On failure value keeps its old content, but pos may have moved past white space and a sign.
    if (pos >= text.size() || !IsDigit(static_cast<unsigned char>(text[pos])))
        return false;
    constexpr long long kCap = 1ll << 40;
    long long v = 0;
    while (pos < text.size() && IsDigit(static_cast<unsigned char>(text[pos])))
    {
        // Capping at each digit keeps the sum in range: v is at most 2^40 before the step, so v *
        // 10 + 9 is far below the limit of long long.
        v = std::min(kCap, v * 10 + (text[pos] - '0'));
        ++pos;
    }
    value = negative ? -v : v;
    return true;
}

Image* ReadNetpbm(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels, const Flavour& f)
{
    // Stays null unless correction is asked for and a default gamma is given; the scaling further
    // down accepts that null curve.
    GammaCurvePtr gamma;
    if (options.gammaCorrect && options.defaultGamma)
        gamma = TranscodingGammaCurve::Get(options.workingGamma, options.defaultGamma);

    unsigned char magic[2];
    if (!file->read(magic, sizeof(magic)))
        Fail(f.function, __LINE__, f.cannotReadHeader);
    if (magic[0] != 'P' || (magic[1] != f.asciiMagic && magic[1] != f.binaryMagic))
        Fail(f.function, __LINE__, f.notThisFormat);
    const bool ascii = magic[1] == f.asciiMagic;

    std::string line;
    long long width = 0, height = 0, maxValue = 0;
    std::size_t pos = 0;
    // Width and height must come from the same header line. What is left of the line with the
    // magic is the first candidate; it is skipped when empty.
    if (!NextHeaderLine(file, line) || !ParseNumber(line, pos, width) || !ParseNumber(line, pos, height))
        Fail(f.function, __LINE__, f.cannotReadSize);
    if (width < 1 || height < 1 || std::uint64_t(width) * std::uint64_t(height) > maxPixels)
        Fail(f.function, __LINE__, f.invalidSize);
    // The maximum is parsed from the start of a new line; text left over on the size line is
    // ignored.
    pos = 0;
    if (!NextHeaderLine(file, line) || !ParseNumber(line, pos, maxValue))
        Fail(f.function, __LINE__, f.cannotReadDepth);
    // Zero must be refused because the scale factor below divides by the maximum, and 65535 is the
    // most that a two-byte sample can hold.
    if (maxValue < 1 || maxValue > 65535)
        Fail(f.function, __LINE__, f.unsupportedDepth);

    const unsigned int w = unsigned(width);
    const unsigned int h = unsigned(height);
    const unsigned int maximum = unsigned(maxValue);
    // The sample size follows the maximum: 255 still takes one byte, 256 takes two.
    const bool wide = maximum > 255;
    // Samples are not rescaled themselves. They are passed on relative to range, and the curve
    // carries the factor range / maximum: with a maximum of 15 the factor is 17, so sample 15
    // gives 15 / 255 * 17 = 1.
    const unsigned int range = wide ? 65535 : 255;
    const unsigned int channels = f.colour ? 3 : 1;
    const std::size_t sampleBytes = wide ? 2 : 1;

    // File values 0..maximum decode as 0..1.
    gamma = ScaledGammaCurve::GetByDecoding(float(range) / float(maximum), gamma);
    // Tested after scaling, so the choice of type below sees the curve that the pixels are really
    // decoded with.
    const bool linear = !gamma || gamma->IsNeutral();
    // A type asked for by the caller wins; otherwise colour, sample width and linearity choose it.
    Image::ImageDataType type = options.dataType;
    if (type == Image::Undefined)
    {
        if (f.colour)
            type = wide ? (linear ? Image::RGBLinear16 : Image::RGBEncoded16)
                        : (linear ? Image::RGBLinear8 : Image::RGBEncoded8);
        else
            type = wide ? (linear ? Image::GrayLinear16 : Image::GrayEncoded16)
                        : (linear ? Image::GrayLinear8 : Image::GrayEncoded8);
    }

    // Binary samples take their bytes; ASCII ones at least a digit each and
    // a separator between two.
    const std::uint64_t samples = std::uint64_t(w) * h * channels;
    // Checked before the image is created, so a file found too short here costs no pixel memory.
    // Two ASCII samples need at least 3 bytes ("0 0"); a 2 x 2 colour image with two-byte samples
    // needs 2 * 2 * 3 * 2 = 24.
    if (!formatsupport::MayHold(file, ascii ? 2 * samples - 1 : samples * sampleBytes))
        Fail(f.function, __LINE__, ascii ? "Invalid data in PGM/PPM file" : f.unexpectedEOF);

    // Owned here until the release at the end, so that an exception in the pixel loop frees the
    // half-filled image.
    std::unique_ptr<Image> image(Image::Create(w, h, type, false));
    // Called before the first pixel is stored, with the same curve and range that the setters in
    // the loop receive.
    image->TryDeferDecoding(gamma, range);

    // Stays empty for ASCII files, whose samples are read one by one from the stream.
    std::vector<unsigned char> row;
    if (!ascii)
        row.resize(std::size_t(w) * channels * sampleBytes);
    unsigned int v[3] = {0, 0, 0};
    for (unsigned int y = 0; y < h; ++y)
    {
        if (!ascii && !file->read(row.data(), row.size()))
            Fail(f.function, __LINE__, f.unexpectedEOF);
        const unsigned char* p = row.data();
        for (unsigned int x = 0; x < w; ++x)
        {
            for (unsigned int c = 0; c < channels; ++c)
            {
                unsigned int s;
                if (ascii)
                    s = Pgm::Read_ASCII_File_Number(file);
                else if (wide)
                {
                    // High byte first: the bytes 0x03 0xE8 give 1000.
                    s = (unsigned(p[0]) << 8) | p[1];
                    p += 2;
                }
                else
                    s = *p++;
                // A sample above the stated maximum counts as the maximum.
                v[c] = std::min(s, maximum);
            }
            if (f.colour)
                SetEncodedRGBValue(image.get(), x, y, gamma, range, v[0], v[1], v[2]);
            else
                SetEncodedGrayValue(image.get(), x, y, gamma, range, v[0]);
        }
    }
    return image.release();
}

} // namespace

namespace Ppm
{

// Accepts colour magics alone: a "P5" file ends in "File is not in PPM format".
Image* Read(IStream* file, const Image::ReadOptions& options)
{
    return ReadNetpbm(file, options, kMaxPixels, kPpm);
}

Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    return ReadNetpbm(file, options, maxPixels, kPpm);
}

void Write(OStream* file, const Image* image, const Image::WriteOptions& options)
{
    const unsigned int width = image->GetWidth();
    const unsigned int height = image->GetHeight();
    const Image::ImageDataType dataType = image->GetImageDataType();
    // Of the image types, just the two 16-bit linear grey ones lead to grey output by themselves;
    // for others the caller must set options.grayscale.
    const bool grey =
        options.grayscale || dataType == Image::GrayLinear16 || dataType == Image::GrayAlphaLinear16;
    const char* const failText = grey ? "Cannot write PGM output data" : "Cannot write PPM output data";

    // Grey output ignores bitsPerChannel. For colour, 0 follows the image's own depth, and other
    // values are forced into 5 to 16, so 3 becomes 5 and 32 becomes 16.
    unsigned int bits;
    if (grey)
        bits = 16;
    else if (options.bitsPerChannel == 0)
        bits = image->GetMaxIntValue() == 65535 ? 16 : 8;
    else
        bits = std::clamp<unsigned int>(options.bitsPerChannel, 5, 16);
    // 10 bits give a maximum of 1023 and two bytes per sample. The split at 8 bits agrees with the
    // reader's split at 255.
    const unsigned int maxValue = (1u << bits) - 1;
    const std::size_t sampleBytes = bits > 8 ? 2 : 1;

    // Left null for grey output, so the encoder gets no curve there.
    GammaCurvePtr gamma;
    if (!grey)
        gamma = options.encodingGamma
                    ? TranscodingGammaCurve::Get(options.workingGamma, options.encodingGamma)
                    : GammaCurvePtr(NeutralGammaCurve::Get());
    formatsupport::DitherChoice ditherChoice(options.dither);
    DitherHandler& dither = ditherChoice.get();

    const Metadata meta;
    file->printf("%s\n", grey ? "P5" : "P6");
    file->printf("# Software: %s\n", meta.getSoftware().c_str());
    file->printf("# Render Date: %s\n", meta.getDateTime().c_str());
    const std::string comments[4] = {meta.getComment1(), meta.getComment2(), meta.getComment3(),
                                     meta.getComment4()};
    for (const std::string& comment : comments)
        if (!comment.empty())
            file->printf("# %s\n", comment.c_str());
    // The maximum goes on a line of its own, as ReadNetpbm expects, and the pixel bytes start
    // right after its line end.
    file->printf("%u %u\n%u\n", width, height, maxValue);
    // One test of the stream's state stands for the header's printf calls, whose results are not
    // looked at.
    if (!*file)
        Fail("Ppm::Write", __LINE__, failText);

    std::vector<unsigned char> row(std::size_t(width) * (grey ? 1 : 3) * sampleBytes);
    std::vector<unsigned int> codes(std::size_t(width) * (grey ? 1 : 3));
    // Told the number of samples in the whole image, not in one row, since it serves every row.
    const ChannelEncoder encoder(gamma, maxValue, std::uint64_t(codes.size()) * height);
    for (unsigned int y = 0; y < height; ++y)
    {
        if (grey)
            GetEncodedGrayRow(image, y, encoder, dither, codes.data());
        else
            GetEncodedRGBRow(image, y, encoder, dither, options.glareDesaturation, codes.data());
        unsigned char* p = row.data();
        for (unsigned int s : codes)
        {
            // High byte first, the order in which the reader puts the two bytes together.
            if (sampleBytes == 2)
                *p++ = static_cast<unsigned char>(s >> 8);
            *p++ = static_cast<unsigned char>(s & 0xFF);
        }
        if (!file->write(row.data(), row.size()))
            Fail("Ppm::Write", __LINE__, failText);
    }
    // Flushed here so that an error in writing buffered data still raises an exception from this
    // call.
    if (!file->flush())
        Fail("Ppm::Write", __LINE__, failText);
}

} // namespace Ppm

namespace Pgm
{

Image* Read(IStream* file, const Image::ReadOptions& options)
{
    return ReadNetpbm(file, options, kMaxPixels, kPgm);
}

Image* Read(IStream* file, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    return ReadNetpbm(file, options, maxPixels, kPgm);
}

// Skips white space, then gathers digits until a terminator. The white space after the number is
// consumed, so the next call starts right behind it.
unsigned int Read_ASCII_File_Number(IStream* file)
{
    int c = file->Read_Byte();
    while (c >= 0 && IsSpace(c))
        c = file->Read_Byte();
    // The end of the data, a sign or a '#' in place of a digit all end here.
    if (!IsDigit(c))
        Fail("Pgm::Read_ASCII_File_Number", __LINE__, "Invalid data in PGM/PPM file");

    unsigned long long value = 0;
    unsigned int digits = 0;
    for (;;)
    {
        if (IsDigit(c))
        {
            // A run of 60 digits reads as one number of 49 digits and a second one of 11.
            if (digits == kMaxDigits)
            {
                file->UnRead_Byte(c); // the next number's first digit
                break;
            }
            // Capped at each digit: value stays below 2^32, so the next step cannot overflow 64
            // bits and the final cast loses nothing.
            value = std::min<unsigned long long>(value * 10 + unsigned(c - '0'), 0xFFFFFFFFull);
            ++digits;
        }
        else if (c < 0 || IsSpace(c))
            break;
        else
            Fail("Pgm::Read_ASCII_File_Number", __LINE__, "Invalid data in PGM/PPM file");
        c = file->Read_Byte();
    }
    return unsigned(value);
}

} // namespace Pgm

} // namespace qel_base
