// PNG reader and writer over libpng.
//
// libpng reports fatal errors by calling our error callback, which must not
// return. C++ exceptions must not cross libpng's C frames, so the callbacks
// record what went wrong in the call's PngMessages record and leave through
// png_longjmp. Every libpng call that can fail runs inside a small helper
// that arms the long-jump target and only reports success or failure; the
// entry points then raise our exception from their own frames, while RAII
// handles free the library structures on the way out.
#include "base/image/png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/metadata.h"

namespace qel_base
{

namespace Png
{

namespace
{

// What libpng reported during one read or write.
struct PngMessages
{
    std::vector<std::string> warnings;
    std::string error;
    // Where the recorded error came from (a literal), null when none.
    const char* errorFunction = nullptr;
    unsigned int errorLine = 0;
};

// Records an error text without letting an exception escape into libpng.
void RecordError(PngMessages* messages, const char* function, unsigned int line, const char* text) noexcept
{
    if (messages == nullptr || messages->errorFunction != nullptr)
        return; // the first error is the cause; later ones follow from it
    try
    {
        messages->error = (text != nullptr) ? text : "";
    }
    catch (...)
    {
        messages->error.clear();
    }
    messages->errorFunction = function;
    messages->errorLine = line;
}

// Raises the recorded error, or the fallback when nothing was recorded.
[[noreturn]] void ThrowRecorded(const PngMessages& messages, const char* fallbackFunction, unsigned int line,
                                const char* fallbackText)
{
    if (messages.errorFunction != nullptr && !messages.error.empty())
        throw Exception(messages.errorFunction, __FILE__, messages.errorLine, CannotAccessFileData,
                        messages.error.c_str());
    throw Exception(fallbackFunction, __FILE__, line, CannotAccessFileData, fallbackText);
}

// RAII over libpng's read structures.
class ReadHandle
{
public:
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
    ReadHandle() = default;
    ~ReadHandle()
    {
        if (png != nullptr)
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
    png_structp png = nullptr;
    png_infop info = nullptr;
};

// RAII over libpng's write structures.
class WriteHandle
{
public:
    WriteHandle(const WriteHandle&) = delete;
    WriteHandle& operator=(const WriteHandle&) = delete;
    WriteHandle() = default;
    ~WriteHandle()
    {
        if (png != nullptr)
            png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
    png_structp png = nullptr;
    png_infop info = nullptr;
};

// The rows of a read image. A row's buffer is made (zero-filled) only when
// the library is about to deliver data for it, so memory grows with the data
// actually present in the file rather than with the size its header claims.
class RowStore
{
public:
    RowStore(png_uint_32 w, png_uint_32 h, std::size_t bytes, int passes)
        : width(w), height(h), rowBytes(bytes), numPasses(passes), rows(h)
    {
    }

    // The buffer libpng is to fill for row y in the given pass, or null when
    // that pass holds no pixels of the row.
    png_bytep ForPass(png_uint_32 y, int pass)
    {
        if (numPasses > 1 && (!PNG_ROW_IN_INTERLACE_PASS(y, pass) || PNG_PASS_COLS(width, pass) == 0))
            return rows[y].get();
        if (!rows[y])
            rows[y].reset(new png_byte[rowBytes]());
        return rows[y].get();
    }

    // Row y after a complete read; rows the library never filled stay zero.
    const png_byte* Row(png_uint_32 y)
    {
        if (!rows[y])
            rows[y].reset(new png_byte[rowBytes]());
        return rows[y].get();
    }

    const png_uint_32 width;
    const png_uint_32 height;
    const std::size_t rowBytes;
    const int numPasses;

private:
    std::vector<std::unique_ptr<png_byte[]>> rows;
};

// Sample x of a row of samples of the given depth (1, 2, 4, 8 or 16 bits;
// 16-bit samples are big-endian).
inline unsigned int Sample(const png_byte* row, std::size_t x, int depth)
{
    switch (depth)
    {
    case 16:
        return (unsigned(row[2 * x]) << 8) | row[2 * x + 1];
    case 8:
        return row[x];
    default:
    {
        const std::size_t bit = x * unsigned(depth);
        const unsigned int shift = 8u - unsigned(depth) - unsigned(bit & 7);
        return (unsigned(row[bit >> 3]) >> shift) & ((1u << depth) - 1u);
    }
    }
}

// A map channel value: value / maxValue, decoded through the curve when it
// is set and not neutral.
inline float MapChannel(const GammaCurvePtr& curve, unsigned int value, unsigned int maxValue)
{
    const float v = float(value) / float(maxValue);
    return (curve && !curve->IsNeutral()) ? curve->Decode(v) : v;
}

bool IsUsableGamma(double g)
{
    return std::isfinite(g) && g > 0.0 && std::isfinite(1.0 / g);
}

// The data type of a non-map image read without a requested type.
Image::ImageDataType DefaultDataType(int colourType, int depth, bool encoded)
{
    const bool wide = depth == 16;
    switch (colourType)
    {
    case PNG_COLOR_TYPE_GRAY:
        return encoded ? Image::GrayEncoded16 : Image::GrayLinear16;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return wide ? (encoded ? Image::GrayAlphaEncoded16 : Image::GrayAlphaLinear16)
                    : (encoded ? Image::GrayAlphaEncoded8 : Image::GrayAlphaLinear8);
    case PNG_COLOR_TYPE_RGB:
        return wide ? (encoded ? Image::RGBEncoded16 : Image::RGBLinear16)
                    : (encoded ? Image::RGBEncoded8 : Image::RGBLinear8);
    default: // PNG_COLOR_TYPE_RGB_ALPHA
        return wide ? (encoded ? Image::RGBAEncoded16 : Image::RGBALinear16)
                    : (encoded ? Image::RGBAEncoded8 : Image::RGBALinear8);
    }
}

// One written sample of b bits (5 to 16) into the row, replicating the top
// bits into the free low bits so that the largest value fills the byte or
// word.
inline png_bytep PutSample(png_bytep out, unsigned int v, unsigned int bits)
{
    if (bits == 8)
        *out++ = png_byte(v);
    else if (bits == 16)
    {
        *out++ = png_byte(v >> 8);
        *out++ = png_byte(v);
    }
    else if (bits < 8)
        *out++ = png_byte((v << (8 - bits)) | (v >> (2 * bits - 8)));
    else
    {
        const unsigned int w = ((v << (16 - bits)) | (v >> (2 * bits - 16))) & 0xFFFFu;
        *out++ = png_byte(w >> 8);
        *out++ = png_byte(w);
    }
    return out;
}

// Everything the write helper hands to libpng before the rows.
struct WriteSetup
{
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colourType;
    png_color_8 sbit;
    bool writeGamma;
    double gamma;
    bool writeSRGB;
    png_int_32 offsetX;
    png_int_32 offsetY;
    png_time time;
    png_textp texts;
    int numTexts;
};

} // namespace

// ---------------------------------------------------------------------------
// libpng callbacks. None of them lets an exception escape; failures leave
// through the library's long jump.

extern "C"
{

    static void png_qel_warn(png_structp png, png_const_charp text)
    {
        PngMessages* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
        if (messages == nullptr)
            return;
        try
        {
            messages->warnings.push_back(text != nullptr ? text : "");
        }
        catch (...)
        {
            // A warning lost for want of memory is no reason to fail.
        }
    }

    static void png_qel_err(png_structp png, png_const_charp text)
    {
        RecordError(static_cast<PngMessages*>(png_get_error_ptr(png)), "png_qel_err", __LINE__, text);
        png_longjmp(png, 1);
    }

    static void png_qel_read_data(png_structp png, png_bytep buffer, png_size_t length)
    {
        IStream* stream = static_cast<IStream*>(png_get_io_ptr(png));
        bool failed = true;
        if (stream != nullptr)
        {
            try
            {
                stream->read(buffer, length);
                failed = stream->fail();
            }
            catch (...)
            {
                failed = true;
            }
        }
        if (failed)
        {
            RecordError(static_cast<PngMessages*>(png_get_error_ptr(png)), "png_qel_read_data", __LINE__,
                        "Cannot read PNG data");
            png_longjmp(png, 1);
        }
    }

    static void png_qel_write_data(png_structp png, png_bytep buffer, png_size_t length)
    {
        OStream* stream = static_cast<OStream*>(png_get_io_ptr(png));
        bool failed = true;
        if (stream != nullptr)
        {
            try
            {
                stream->write(buffer, length);
                failed = stream->fail();
            }
            catch (...)
            {
                failed = true;
            }
        }
        if (failed)
        {
            RecordError(static_cast<PngMessages*>(png_get_error_ptr(png)), "png_qel_write_data", __LINE__,
                        "Cannot write PNG data");
            png_longjmp(png, 1);
        }
    }

    // The sink of a write to memory: a byte vector.
    static void png_qel_write_memory(png_structp png, png_bytep buffer, png_size_t length)
    {
        std::vector<png_byte>* sink = static_cast<std::vector<png_byte>*>(png_get_io_ptr(png));
        bool failed = true;
        if (sink != nullptr)
        {
            try
            {
                sink->insert(sink->end(), buffer, buffer + length);
                failed = false;
            }
            catch (...)
            {
                failed = true;
            }
        }
        if (failed)
        {
            RecordError(static_cast<PngMessages*>(png_get_error_ptr(png)), "png_qel_write_memory", __LINE__,
                        "Cannot write PNG data");
            png_longjmp(png, 1);
        }
    }

    static void png_qel_flush_memory(png_structp) {}

    static void png_qel_flush_data(png_structp png)
    {
        OStream* stream = static_cast<OStream*>(png_get_io_ptr(png));
        bool failed = true;
        if (stream != nullptr)
        {
            try
            {
                stream->flush();
                failed = stream->fail();
            }
            catch (...)
            {
                failed = true;
            }
        }
        if (failed)
        {
            RecordError(static_cast<PngMessages*>(png_get_error_ptr(png)), "png_qel_flush_data", __LINE__,
                        "Cannot write PNG data");
            png_longjmp(png, 1);
        }
    }

} // extern "C"

// ---------------------------------------------------------------------------
// Long-jump shields. Each arms the library's jump target and runs libpng
// calls; false means the library jumped back. They hold no objects with
// destructors, so the jump skips nothing that needs cleaning up.

namespace
{

bool ReadPNGInfo(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    return true;
}

bool ReadPNGUpdateInfo(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_update_info(png, info);
    return true;
}

// Reads every row of every pass (the library de-interlaces).
bool ReadPNGImage(png_structp png, RowStore& rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    for (int pass = 0; pass < rows.numPasses; ++pass)
        for (png_uint_32 y = 0; y < rows.height; ++y)
            png_read_row(png, rows.ForPass(y, pass), nullptr);
    return true;
}

bool WritePNGInfo(png_structp png, png_infop info, const WriteSetup& s)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color_8 sbit = s.sbit;
    png_set_sBIT(png, info, &sbit);
    if (s.writeGamma)
        png_set_gAMA(png, info, s.gamma);
    if (s.writeSRGB)
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_set_oFFs(png, info, s.offsetX, s.offsetY, PNG_OFFSET_PIXEL);
    png_time time = s.time;
    png_set_tIME(png, info, &time);
    png_set_text(png, info, s.texts, s.numTexts);
    png_write_info(png, info);
    return true;
}

bool WritePNGRow(png_structp png, png_bytep row)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_row(png, row);
    return true;
}

bool WritePNGEnd(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_end(png, info);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading: the file's header, its colour layout, its rows, then the image.

namespace
{

// The reader's curve: from the file's encoding into the working space; null
// when the read does no gamma correction.
GammaCurvePtr ReaderCurve(png_structp png, png_infop info, const Image::ReadOptions& options)
{
    if (!options.gammaCorrect)
        return GammaCurvePtr();
    GammaCurvePtr fileCurve;
    double fileGamma = 1.0 / 2.2;
    if (options.gammaOverride)
        fileCurve = options.defaultGamma;
    else if (png_get_valid(png, info, PNG_INFO_sRGB))
        fileCurve = SRGBGammaCurve::Get();
    else if (png_get_gAMA(png, info, &fileGamma) != 0 && IsUsableGamma(fileGamma))
        fileCurve = PowerLawGammaCurve::GetByEncodingGamma(float(fileGamma));
    else if (options.defaultGamma)
        fileCurve = options.defaultGamma;
    else
        fileCurve = SRGBGammaCurve::Get();
    return TranscodingGammaCurve::Get(options.workingGamma, fileCurve);
}

// How the file's samples become pixels: as indexes into a colour map
// (palette files and gray files of 8 bits or fewer) or as channel values.
struct PixelLayout
{
    bool mapped = false;
    std::vector<Image::RGBAMapEntry> colourMap;
    Image::ImageDataType type = Image::Undefined;
    unsigned int channels = 0;
    unsigned int paletteSize = 0;
};

// The colour map of a palette file, with its transparency entries.
void ReadPaletteMap(png_structp png, png_infop info, const GammaCurvePtr& curve, PixelLayout& layout)
{
    png_colorp palette = nullptr;
    int numPalette = 0;
    if (png_get_PLTE(png, info, &palette, &numPalette) == 0 || palette == nullptr || numPalette <= 0)
        throw Exception("Read", __FILE__, __LINE__, CannotAccessFileData, "Missing palette in PNG image");
    numPalette = std::min(numPalette, int(Image::kMaxColourMapEntries));

    png_bytep transAlpha = nullptr;
    int numTrans = 0;
    png_color_16p transColour = nullptr;
    if (png_get_valid(png, info, PNG_INFO_tRNS) &&
        png_get_tRNS(png, info, &transAlpha, &numTrans, &transColour) != 0 && transAlpha != nullptr)
        numTrans = std::clamp(numTrans, 0, numPalette);
    else
        numTrans = 0;

    layout.colourMap.reserve(std::size_t(numPalette) + 1);
    for (int i = 0; i < numPalette; ++i)
    {
        const float alpha = (i < numTrans) ? float(transAlpha[i]) / 255.0f : 1.0f;
        layout.colourMap.emplace_back(MapChannel(curve, palette[i].red, 255),
                                      MapChannel(curve, palette[i].green, 255),
                                      MapChannel(curve, palette[i].blue, 255), alpha);
    }
    layout.paletteSize = unsigned(numPalette);
    if (layout.type == Image::Undefined)
        layout.type = Image::PalettePixels;
    layout.mapped = true;
    layout.channels = 1;
}

// The colour map of a gray file of 8 bits or fewer: one entry per sample
// value, the transparent value (if any) with alpha 0.
void MakeGrayMap(png_structp png, png_infop info, int depth, const GammaCurvePtr& curve, PixelLayout& layout)
{
    const unsigned int maxValue = (1u << depth) - 1u;
    // The library states gray transparency as one sample value. A value
    // beyond the file's sample range marks no entry.
    bool hasTrans = false;
    unsigned int transGray = maxValue + 1;
    png_bytep transAlpha = nullptr;
    int numTrans = 0;
    png_color_16p transColour = nullptr;
    if (png_get_valid(png, info, PNG_INFO_tRNS) &&
        png_get_tRNS(png, info, &transAlpha, &numTrans, &transColour) != 0)
    {
        hasTrans = true;
        if (transColour != nullptr)
            transGray = transColour->gray;
    }

    layout.colourMap.reserve(std::size_t(maxValue) + 1);
    for (unsigned int i = 0; i <= maxValue; ++i)
    {
        const float v = MapChannel(curve, i, maxValue);
        layout.colourMap.emplace_back(v, v, v, (hasTrans && i == transGray) ? 0.0f : 1.0f);
    }
    layout.paletteSize = maxValue + 1;
    if (layout.type == Image::Undefined)
        layout.type = hasTrans ? Image::GrayAlphaLinear8 : Image::GrayLinear8;
    layout.mapped = true;
    layout.channels = 1;
}

// The layout of a file of the given colour type and depth; the requested
// data type (Undefined for none) stays unless the layout decides it.
PixelLayout ReadPixelLayout(png_structp png, png_infop info, int colourType, int depth,
                            const GammaCurvePtr& curve, Image::ImageDataType requested)
{
    PixelLayout layout;
    layout.type = requested;
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        ReadPaletteMap(png, info, curve, layout);
    else if (colourType == PNG_COLOR_TYPE_GRAY && depth <= 8)
        MakeGrayMap(png, info, depth, curve, layout);
    else if (colourType == PNG_COLOR_TYPE_GRAY)
        layout.channels = 1;
    else if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        layout.channels = 2;
    else if (colourType == PNG_COLOR_TYPE_RGB)
        layout.channels = 3;
    else if (colourType == PNG_COLOR_TYPE_RGB_ALPHA)
        layout.channels = 4;
    else
        throw Exception("Read", __FILE__, __LINE__, CannotAccessFileData,
                        "Unsupported color type in PNG image");
    return layout;
}

// The image of a mapped file: each sample an index into the layout's map.
Image* StoreMappedImage(RowStore& rows, PixelLayout& layout, int colourType, int depth, bool premultiplied,
                        std::vector<std::string>& warnings)
{
    const png_uint_32 width = rows.width;
    const png_uint_32 height = rows.height;
    // Indexes beyond the palette (invalid files) get one added opaque black
    // entry, so that every stored index lies inside the map.
    unsigned int substitute = 0;
    bool outOfRange = false;
    if (colourType == PNG_COLOR_TYPE_PALETTE)
    {
        for (png_uint_32 y = 0; y < height && !outOfRange; ++y)
        {
            const png_byte* row = rows.Row(y);
            for (png_uint_32 x = 0; x < width; ++x)
                if (Sample(row, x, depth) >= layout.paletteSize)
                {
                    outOfRange = true;
                    break;
                }
        }
        if (outOfRange)
        {
            substitute = layout.paletteSize; // below 256: some index lies beyond it
            layout.colourMap.emplace_back(0.0f, 0.0f, 0.0f, 1.0f);
            warnings.emplace_back("Palette index beyond the palette in PNG image; such pixels are black");
        }
    }

    std::unique_ptr<Image> image(Image::Create(width, height, layout.type, layout.colourMap, false));
    image->SetPremultiplied(premultiplied);
    for (png_uint_32 y = 0; y < height; ++y)
    {
        const png_byte* row = rows.Row(y);
        for (png_uint_32 x = 0; x < width; ++x)
        {
            unsigned int index = Sample(row, x, depth);
            if (index >= layout.paletteSize)
                index = substitute;
            image->SetIndexedValue(x, y, static_cast<unsigned char>(index));
        }
    }
    return image.release();
}

// The image of an unmapped file: channel values decoded through the curve.
Image* StoreDirectImage(RowStore& rows, const PixelLayout& layout, int colourType, int depth,
                        GammaCurvePtr curve, bool premultiplied)
{
    const png_uint_32 width = rows.width;
    const png_uint_32 height = rows.height;
    const unsigned int channels = layout.channels;
    const unsigned int maxValue = (depth == 16) ? 65535u : 255u;
    Image::ImageDataType type = layout.type;
    if (type == Image::Undefined)
        type = DefaultDataType(colourType, depth, curve && !curve->IsNeutral());
    std::unique_ptr<Image> image(Image::Create(width, height, type, false));
    image->SetPremultiplied(premultiplied);
    image->TryDeferDecoding(curve, maxValue);

    for (png_uint_32 y = 0; y < height; ++y)
    {
        const png_byte* row = rows.Row(y);
        std::size_t s = 0;
        for (png_uint_32 x = 0; x < width; ++x, s += channels)
        {
            switch (channels)
            {
            case 1:
                SetEncodedGrayValue(image.get(), x, y, curve, maxValue, Sample(row, s, depth));
                break;
            case 2:
                SetEncodedGrayAValue(image.get(), x, y, curve, maxValue, Sample(row, s, depth),
                                     Sample(row, s + 1, depth), premultiplied);
                break;
            case 3:
                SetEncodedRGBValue(image.get(), x, y, curve, maxValue, Sample(row, s, depth),
                                   Sample(row, s + 1, depth), Sample(row, s + 2, depth));
                break;
            default:
                SetEncodedRGBAValue(image.get(), x, y, curve, maxValue, Sample(row, s, depth),
                                    Sample(row, s + 1, depth), Sample(row, s + 2, depth),
                                    Sample(row, s + 3, depth), premultiplied);
                break;
            }
        }
    }
    return image.release();
}

Image* ReadImage(IStream* stream, const Image::ReadOptions& options)
{
    if (stream == nullptr)
        throw Exception("Read", __FILE__, __LINE__, NullPointer);

    PngMessages messages;
    ReadHandle h;
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, png_qel_err, png_qel_warn);
    if (h.png != nullptr)
        h.info = png_create_info_struct(h.png);
    if (h.png == nullptr || h.info == nullptr)
        throw Exception("Read", __FILE__, __LINE__, OutOfMemory, "Cannot allocate PNG data structures");

    png_set_read_fn(h.png, stream, png_qel_read_data);
    png_set_user_limits(h.png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
    if (!ReadPNGInfo(h.png, h.info))
        ThrowRecorded(messages, "Read", __LINE__, "Cannot read PNG image.");

    GammaCurvePtr curve = ReaderCurve(h.png, h.info, options);
    const bool premultiplied = options.premultiplyOverride ? options.premultiply : false;

    const png_uint_32 width = png_get_image_width(h.png, h.info);
    const png_uint_32 height = png_get_image_height(h.png, h.info);
    const int colourType = png_get_color_type(h.png, h.info);
    const int depth = png_get_bit_depth(h.png, h.info);
    if (width == 0 || height == 0)
        throw Exception("Read", __FILE__, __LINE__, CannotAccessFileData, "Invalid image size in PNG image");
    if (std::uint64_t(width) * height > kMaxPixels)
        throw Exception("Read", __FILE__, __LINE__, CannotAccessFileData, "PNG image too large");

    PixelLayout layout = ReadPixelLayout(h.png, h.info, colourType, depth, curve, options.dataType);
    if (layout.mapped)
        curve.reset(); // the map already holds linear values

    const int passes = png_set_interlace_handling(h.png);
    if (!ReadPNGUpdateInfo(h.png, h.info))
        ThrowRecorded(messages, "Read", __LINE__, "Cannot read PNG image.");

    // Rows are kept as the file packs them; sub-byte samples are unpacked
    // when stored.
    const std::uint64_t expectedRowBytes = (std::uint64_t(width) * layout.channels * unsigned(depth) + 7) / 8;
    const png_size_t rowBytes = png_get_rowbytes(h.png, h.info);
    if (rowBytes != expectedRowBytes || passes < 1 || passes > 7)
        throw Exception("Read", __FILE__, __LINE__, CannotAccessFileData, "Cannot read PNG image.");

    RowStore rows(width, height, rowBytes, passes);
    if (!ReadPNGImage(h.png, rows))
        ThrowRecorded(messages, "Read", __LINE__, "Cannot read PNG image.");

    std::unique_ptr<Image> image(
        layout.mapped ? StoreMappedImage(rows, layout, colourType, depth, premultiplied, messages.warnings)
                      : StoreDirectImage(rows, layout, colourType, depth, curve, premultiplied));

    // The warnings of this read replace whatever the list held.
    options.warnings = std::move(messages.warnings);
    return image.release();
}

// ---------------------------------------------------------------------------
// Writing: the header chunks, then the rows.

// The Software and Comment text chunks. The chunks point into the strings,
// so the record is filled in place and never copied.
struct TextChunks
{
    TextChunks() = default;
    TextChunks(const TextChunks&) = delete;
    TextChunks& operator=(const TextChunks&) = delete;

    std::string software;
    std::string comment;
    std::string softwareKey = "Software";
    std::string commentKey = "Comment";
    png_text texts[2]{};
};

void FillTextChunks(const Metadata& meta, TextChunks& t)
{
    t.software = meta.getSoftware();
    t.comment = "Render Date: " + meta.getDateTime() + "\n";
    for (const std::string& c : {meta.getComment1(), meta.getComment2()})
        if (!c.empty())
            t.comment += c + "\n";
    t.texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
    t.texts[0].key = t.softwareKey.data();
    t.texts[0].text = t.software.data();
    t.texts[0].text_length = t.software.size();
    t.texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
    t.texts[1].key = t.commentKey.data();
    t.texts[1].text = t.comment.data();
    t.texts[1].text_length = t.comment.size();
}

// What one write stores per pixel.
struct SampleFormat
{
    unsigned int bits;     // bits per written sample, 5 to 16
    unsigned int maxValue; // the largest sample value
    bool gray;
    bool alpha;
};

SampleFormat ChooseSampleFormat(const Image* image, const Image::WriteOptions& options)
{
    SampleFormat f{};
    f.alpha = image->HasTransparency() && options.alphaChannel;
    if (options.bitsPerChannel == 0)
        f.bits = (image->GetMaxIntValue() == 65535) ? 16 : 8;
    else
        f.bits = std::clamp(unsigned(options.bitsPerChannel), 5u, 16u);
    if (options.grayscale)
        f.bits = 16;
    f.maxValue = (1u << f.bits) - 1u;
    f.gray = options.grayscale || image->IsGrayscale();
    return f;
}

void SetWriteTime(const Metadata& meta, WriteSetup& setup);

// The header of the file: size, sample format, gamma, offset and time.
void FillWriteSetup(const Image* image, const Image::WriteOptions& options, const SampleFormat& f,
                    const GammaCurvePtr& curve, const Metadata& meta, WriteSetup& setup)
{
    setup.width = image->GetWidth();
    setup.height = image->GetHeight();
    setup.bitDepth = (f.bits <= 8) ? 8 : 16;
    setup.colourType = (f.alpha ? PNG_COLOR_MASK_ALPHA : 0) | (f.gray ? 0 : PNG_COLOR_MASK_COLOR);
    if (f.gray)
        setup.sbit.gray = png_byte(f.bits);
    else
        setup.sbit.red = setup.sbit.green = setup.sbit.blue = png_byte(f.bits);
    if (f.alpha)
        setup.sbit.alpha = png_byte(f.bits);

    const float workingDecoding =
        options.workingGamma ? options.workingGamma->ApproximateDecodingGamma() : 1.0f;
    const float encodingDecoding = curve ? curve->ApproximateDecodingGamma() : 1.0f;
    const float fileGamma = 1.0f / (workingDecoding * encodingDecoding);
    setup.writeGamma = IsUsableGamma(fileGamma);
    setup.gamma = fileGamma;
    setup.writeSRGB = options.encodingGamma && options.encodingGamma->GetTypeId() == kGammaTypeSRGB;
    // PNG's signed integers exclude -2^31.
    setup.offsetX = std::max(options.offsetX, -std::numeric_limits<png_int_32>::max());
    setup.offsetY = std::max(options.offsetY, -std::numeric_limits<png_int_32>::max());
    SetWriteTime(meta, setup);
}

// The time stamp of the header.
void SetWriteTime(const Metadata& meta, WriteSetup& setup)
{
    setup.time.year = png_uint_16(std::clamp(meta.getYear(), 0, 65535));
    setup.time.month = png_byte(meta.getMonth());
    setup.time.day = png_byte(meta.getDay());
    setup.time.hour = png_byte(meta.getHour());
    setup.time.minute = png_byte(meta.getMin());
    setup.time.second = png_byte(meta.getSec());
}

// Encodes image row y into out, which holds a whole row of the format;
// codes holds width x channels codes.
void EncodeRow(const Image* image, unsigned int y, const SampleFormat& f, const ChannelEncoder& encoder,
               DitherHandler& dither, const Image::WriteOptions& options, bool premultiplied,
               std::vector<unsigned int>& codes, png_bytep out)
{
    if (f.gray && !f.alpha)
        GetEncodedGrayRow(image, y, encoder, dither, codes.data());
    else if (f.gray)
        GetEncodedGrayARow(image, y, encoder, dither, premultiplied, codes.data());
    else if (!f.alpha)
        GetEncodedRGBRow(image, y, encoder, dither, options.glareDesaturation, codes.data());
    else
        GetEncodedRGBARow(image, y, encoder, dither, options.glareDesaturation, premultiplied, codes.data());

    const unsigned int bits = f.bits;
    if (bits == 8)
    {
        for (unsigned int v : codes)
            *out++ = png_byte(v);
    }
    else if (bits == 16)
    {
        for (unsigned int v : codes)
        {
            *out++ = png_byte(v >> 8);
            *out++ = png_byte(v);
        }
    }
    else
    {
        for (unsigned int v : codes)
            out = PutSample(out, v, bits);
    }
}

// Encodes rows of an image, in order, on a helper thread that runs at
// most kDepth rows ahead of the row libpng takes, so that encoding overlaps
// compression. A helper that has filled the ring waits until half of it is
// free again, and each side wakes the other only when it waits, so the
// threads meet a few times per image rather than twice per row. Without a
// helper thread (one could not be started) each row is encoded when it is
// asked for. An exception of the encoder reaches the caller when it asks
// for the row that failed.
class RowEncoder
{
public:
    typedef std::function<void(unsigned int y, png_bytep out)> EncodeFunction;

    // Rows first to last - 1.
    RowEncoder(unsigned int first, unsigned int last, std::size_t rowBytes, EncodeFunction encode)
        : firstRow(first), rows(last), bytes(rowBytes), encodeRow(std::move(encode)), ring(kDepth * rowBytes),
          released(first), produced(first)
    {
        try
        {
            worker = std::thread([this] { Run(); });
        }
        catch (const std::system_error&)
        {
            // Encode on the caller's thread.
        }
    }

    RowEncoder(const RowEncoder&) = delete;
    RowEncoder& operator=(const RowEncoder&) = delete;

    ~RowEncoder()
    {
        if (!worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        roomMade.notify_one();
        worker.join();
    }

    // Row y; rows are asked for in order, and the row stays valid until the
    // next one is asked for.
    png_bytep Row(unsigned int y)
    {
        png_bytep row = &ring[std::size_t(y % kDepth) * bytes];
        if (!worker.joinable())
        {
            encodeRow(y, row);
            return row;
        }
        std::unique_lock<std::mutex> lock(mutex);
        released = y; // the rows before y are written
        if (workerWaits && released >= resumeAt)
        {
            workerWaits = false;
            roomMade.notify_one();
        }
        if (produced <= y && !failure)
        {
            callerWaits = true;
            rowMade.wait(lock, [&] { return produced > y || failure; });
            callerWaits = false;
        }
        if (produced <= y)
            std::rethrow_exception(failure);
        return row;
    }

private:
    static constexpr unsigned int kDepth = 32;

    void Run()
    {
        try
        {
            for (unsigned int y = firstRow; y < rows; ++y)
            {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // The slot of row y is free once row y - kDepth is
                    // written; a full ring waits for half of it.
                    if (y >= released + kDepth)
                    {
                        resumeAt = y - kDepth / 2;
                        workerWaits = true;
                        roomMade.wait(lock, [&] { return stop || released >= resumeAt; });
                        workerWaits = false;
                    }
                    if (stop)
                        return;
                }
                encodeRow(y, &ring[std::size_t(y % kDepth) * bytes]);
                std::lock_guard<std::mutex> lock(mutex);
                produced = y + 1;
                if (callerWaits)
                    rowMade.notify_one();
            }
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(mutex);
            failure = std::current_exception();
            rowMade.notify_one();
        }
    }

    const unsigned int firstRow;
    const unsigned int rows; // the row after the last
    const std::size_t bytes;
    const EncodeFunction encodeRow;
    std::vector<png_byte> ring;

    std::mutex mutex;
    std::condition_variable rowMade;  // the caller waits for a row
    std::condition_variable roomMade; // the helper waits for free slots
    unsigned int released;            // rows before this one are written
    unsigned int produced;            // rows before this one are encoded
    unsigned int resumeAt = 0;        // the helper waits for released >= resumeAt
    bool workerWaits = false;
    bool callerWaits = false;
    bool stop = false;
    std::exception_ptr failure;
    std::thread worker; // started last, joined first
};

} // namespace

Image* Read(IStream* stream, const Image::ReadOptions& options)
{
    try
    {
        return ReadImage(stream, options);
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("Read", __FILE__, __LINE__, OutOfMemory);
    }
}

void Write(OStream* stream, const Image* image, const Image::WriteOptions& options)
{
    if (stream == nullptr || image == nullptr)
        throw Exception("Write", __FILE__, __LINE__, NullPointer);
    Write(stream, image, options, Metadata());
}

void Write(OStream* stream, const Image* image, const Image::WriteOptions& options, const Metadata& meta)
{
    if (stream == nullptr || image == nullptr)
        throw Exception("Write", __FILE__, __LINE__, NullPointer);

    const GammaCurvePtr encodingGamma =
        options.encodingGamma ? GammaCurvePtr(options.encodingGamma) : GammaCurvePtr(SRGBGammaCurve::Get());
    const GammaCurvePtr curve = TranscodingGammaCurve::Get(options.workingGamma, encodingGamma);
    const bool premultiplied = options.premultiplyOverride ? options.premultiply : false;
    const SampleFormat format = ChooseSampleFormat(image, options);

    // A missing dither strategy means no dithering.
    NoDither noDither;
    DitherHandler& dither = options.dither ? *options.dither : static_cast<DitherHandler&>(noDither);

    PngMessages messages;
    WriteHandle h;
    h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, png_qel_err, png_qel_warn);
    if (h.png != nullptr)
        h.info = png_create_info_struct(h.png);
    if (h.png == nullptr || h.info == nullptr)
        throw Exception("Write", __FILE__, __LINE__, OutOfMemory, "Cannot allocate PNG data structures");
    png_set_write_fn(h.png, stream, png_qel_write_data, png_qel_flush_data);

    WriteSetup setup{};
    FillWriteSetup(image, options, format, curve, meta, setup);
    TextChunks texts;
    FillTextChunks(meta, texts);
    setup.texts = texts.texts;
    setup.numTexts = 2;

    if (!WritePNGInfo(h.png, h.info, setup))
        ThrowRecorded(messages, "Write", __LINE__, "Error writing PNG file");

    const unsigned int channels = (format.gray ? 1u : 3u) + (format.alpha ? 1u : 0u);
    const std::size_t rowValues = std::size_t(setup.width) * channels;
    std::vector<unsigned int> codes(rowValues);
    const ChannelEncoder encoder(curve, format.maxValue, std::uint64_t(rowValues) * setup.height);
    RowEncoder rows(0, setup.height, rowValues * (format.bits <= 8 ? 1u : 2u),
                    [&](unsigned int y, png_bytep out)
                    { EncodeRow(image, y, format, encoder, dither, options, premultiplied, codes, out); });
    for (unsigned int y = 0; y < setup.height; ++y)
    {
        if (!WritePNGRow(h.png, rows.Row(y)))
            ThrowRecorded(messages, "Write", __LINE__, "Cannot write PNG output data");
    }

    if (!WritePNGEnd(h.png, h.info))
        ThrowRecorded(messages, "Write", __LINE__, "Cannot write PNG output data");
    if (stream->fail())
        throw Exception("Write", __FILE__, __LINE__, CannotAccessFileData, "Cannot write PNG data");
    // Warnings of a write are dropped.
}

// ---------------------------------------------------------------------------
// Writing ahead: the rows go to libpng as they are handed over, the file's
// bytes after the header chunks to memory. The header chunks are written
// once more at the end, by a second write structure, with the real time
// stamp and texts: libpng writes them before any image data and nothing of
// them reaches the compressed stream, so the bytes that follow are those of
// a write made in one go.

struct RowWriter::State
{
    State(const Image* img, const Image::WriteOptions& opts)
        : image(img), options(opts),
          curve(TranscodingGammaCurve::Get(options.workingGamma, options.encodingGamma
                                                                     ? GammaCurvePtr(options.encodingGamma)
                                                                     : GammaCurvePtr(SRGBGammaCurve::Get()))),
          premultiplied(options.premultiplyOverride ? options.premultiply : false),
          format(ChooseSampleFormat(image, options)),
          dither(options.dither ? options.dither.get() : static_cast<DitherHandler*>(&noDither))
    {
    }

    // The header chunks, with the time stamp and texts of meta, into out.
    void WriteHeader(const Metadata& meta, std::vector<png_byte>& out)
    {
        PngMessages headerMessages;
        WriteHandle header;
        header.png =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, &headerMessages, png_qel_err, png_qel_warn);
        if (header.png != nullptr)
            header.info = png_create_info_struct(header.png);
        if (header.png == nullptr || header.info == nullptr)
            throw Exception("Finish", __FILE__, __LINE__, OutOfMemory, "Cannot allocate PNG data structures");
        png_set_write_fn(header.png, &out, png_qel_write_memory, png_qel_flush_memory);
        WriteSetup stamped = setup;
        SetWriteTime(meta, stamped);
        TextChunks texts;
        FillTextChunks(meta, texts);
        stamped.texts = texts.texts;
        stamped.numTexts = 2;
        if (!WritePNGInfo(header.png, header.info, stamped))
            ThrowRecorded(headerMessages, "Finish", __LINE__, "Error writing PNG file");
    }

    void Encode(unsigned int y, png_bytep out)
    {
        EncodeRow(image, y, format, *encoder, *dither, options, premultiplied, codes, out);
    }

    const Image* const image;
    const Image::WriteOptions options; // keeps the dither strategy
    const GammaCurvePtr curve;
    const bool premultiplied;
    const SampleFormat format;
    NoDither noDither;
    DitherHandler* const dither;
    WriteSetup setup{};
    std::size_t rowBytes = 0;
    std::vector<unsigned int> codes;
    std::unique_ptr<ChannelEncoder> encoder;
    std::vector<png_byte> row;

    PngMessages messages;
    WriteHandle h;
    // The file as the write structure makes it; its first headerBytes bytes
    // are the header chunks with a stand-in time stamp.
    std::vector<png_byte> file;
    std::size_t headerBytes = 0;
    unsigned int next = 0; // the first row not yet written
    bool usable = true;    // takes rows: false after a failure or once complete
    bool complete = false; // the image data are ended
};

namespace
{

// Fewer rows than this are encoded on the caller's thread: a helper thread
// pays only over many rows.
constexpr unsigned int kRowsWorthAHelper = 8;

} // namespace

RowWriter::RowWriter(const Image* image, const Image::WriteOptions& options)
{
    if (image == nullptr)
        throw Exception("RowWriter", __FILE__, __LINE__, NullPointer);
    try
    {
        state = std::make_unique<State>(image, options);
        State& s = *state;
        s.h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.messages, png_qel_err, png_qel_warn);
        if (s.h.png != nullptr)
            s.h.info = png_create_info_struct(s.h.png);
        if (s.h.png == nullptr || s.h.info == nullptr)
            throw Exception("RowWriter", __FILE__, __LINE__, OutOfMemory,
                            "Cannot allocate PNG data structures");
        png_set_write_fn(s.h.png, &s.file, png_qel_write_memory, png_qel_flush_memory);

        // The stand-in stamp: these header bytes are replaced at the end.
        const Metadata standIn(0);
        FillWriteSetup(image, s.options, s.format, s.curve, standIn, s.setup);
        s.setup.texts = nullptr;
        s.setup.numTexts = 0;
        if (!WritePNGInfo(s.h.png, s.h.info, s.setup))
            ThrowRecorded(s.messages, "RowWriter", __LINE__, "Error writing PNG file");
        s.headerBytes = s.file.size();

        const unsigned int channels = (s.format.gray ? 1u : 3u) + (s.format.alpha ? 1u : 0u);
        const std::size_t rowValues = std::size_t(s.setup.width) * channels;
        s.rowBytes = rowValues * (s.format.bits <= 8 ? 1u : 2u);
        s.codes.resize(rowValues);
        s.row.resize(s.rowBytes);
        s.encoder = std::make_unique<ChannelEncoder>(s.curve, s.format.maxValue,
                                                     std::uint64_t(rowValues) * s.setup.height);
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("RowWriter", __FILE__, __LINE__, OutOfMemory);
    }
}

RowWriter::~RowWriter() {}

unsigned int RowWriter::RowsWritten() const
{
    return state->next;
}

void RowWriter::WriteRows(unsigned int end)
{
    State& s = *state;
    if (!s.usable)
        throw Exception("WriteRows", __FILE__, __LINE__, CannotAccessFileData,
                        "Cannot write PNG output data");
    end = std::min(end, s.setup.height);
    if (end <= s.next)
        return;
    s.usable = false; // until the rows are written
    try
    {
        if (end - s.next >= kRowsWorthAHelper)
        {
            RowEncoder rows(s.next, end, s.rowBytes,
                            [&s](unsigned int y, png_bytep out) { s.Encode(y, out); });
            for (; s.next < end; ++s.next)
                if (!WritePNGRow(s.h.png, rows.Row(s.next)))
                    ThrowRecorded(s.messages, "WriteRows", __LINE__, "Cannot write PNG output data");
        }
        else
        {
            for (; s.next < end; ++s.next)
            {
                s.Encode(s.next, s.row.data());
                if (!WritePNGRow(s.h.png, s.row.data()))
                    ThrowRecorded(s.messages, "WriteRows", __LINE__, "Cannot write PNG output data");
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("WriteRows", __FILE__, __LINE__, OutOfMemory);
    }
    s.usable = true;
}

void RowWriter::Complete()
{
    State& s = *state;
    WriteRows(s.setup.height);
    s.usable = false;
    if (!WritePNGEnd(s.h.png, s.h.info))
        ThrowRecorded(s.messages, "Complete", __LINE__, "Cannot write PNG output data");
    s.complete = true;
}

void RowWriter::WriteFile(OStream* stream, const Metadata& meta)
{
    State& s = *state;
    if (stream == nullptr)
        throw Exception("WriteFile", __FILE__, __LINE__, NullPointer);
    if (!s.complete)
        throw Exception("WriteFile", __FILE__, __LINE__, CannotAccessFileData,
                        "Cannot write PNG output data");
    try
    {
        std::vector<png_byte> header;
        s.WriteHeader(meta, header);
        stream->write(header.data(), header.size());
        stream->write(s.file.data() + s.headerBytes, s.file.size() - s.headerBytes);
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("WriteFile", __FILE__, __LINE__, OutOfMemory);
    }
    if (stream->fail())
        throw Exception("WriteFile", __FILE__, __LINE__, CannotAccessFileData, "Cannot write PNG data");
}

void RowWriter::Finish(OStream* stream, const Metadata& meta)
{
    if (stream == nullptr)
        throw Exception("Finish", __FILE__, __LINE__, NullPointer);
    Complete();
    WriteFile(stream, meta);
}

} // namespace Png

} // namespace qel_base
