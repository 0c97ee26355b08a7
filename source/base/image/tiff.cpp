// TIFF reader over libtiff.
//
// The library reads through client callbacks on our input stream and is
// told to keep quiet: its warning and error handlers do nothing. It reports
// failures by return values, so no exception ever needs to cross its frames;
// the callbacks catch everything. Every library result that decides what we
// store is examined: data the library cannot open or decode gives no image,
// never pixels taken from uninitialised memory.
#include "base/image/tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/image_linear.h"

namespace qel_base
{

namespace Tiff
{

namespace
{

// The library may allocate one block of at most this many bytes per pixel of
// the limit (a 16-bit RGBA strip of the whole image), and never less than
// this floor, so that a damaged tag cannot ask for gigabytes.
constexpr std::uint64_t kLibraryBytesPerPixel = 8;
constexpr std::uint64_t kLibraryAllocationFloor = std::uint64_t(1) << 24;

IStream* StreamOf(thandle_t handle)
{
    return static_cast<IStream*>(handle);
}

} // namespace

// ---------------------------------------------------------------------------
// libtiff callbacks. None of them lets an exception escape.

extern "C"
{

    static tmsize_t Tiff_Read(thandle_t handle, void* buffer, tmsize_t size)
    {
        if (size <= 0)
            return 0;
        try
        {
            IStream* stream = StreamOf(handle);
            stream->read(buffer, std::size_t(size));
            return stream->fail() ? 0 : size;
        }
        catch (...)
        {
            return 0;
        }
    }

    static tmsize_t Tiff_Write(thandle_t, void*, tmsize_t)
    {
        return 0;
    }

    static toff_t Tiff_Seek(thandle_t handle, toff_t offset, int whence)
    {
        try
        {
            IStream* stream = StreamOf(handle);
            stream->seekg(std::int64_t(offset), unsigned(whence));
            return toff_t(stream->tellg());
        }
        catch (...)
        {
            return toff_t(-1);
        }
    }

    static int Tiff_Close(thandle_t)
    {
        return 0; // the caller keeps the stream
    }

    static toff_t Tiff_Size(thandle_t handle)
    {
        try
        {
            IStream* stream = StreamOf(handle);
            const std::int64_t here = stream->tellg();
            stream->seekg(0, IOBase::seek_end);
            const std::int64_t size = stream->tellg();
            stream->seekg(here, IOBase::seek_set);
            return toff_t(size);
        }
        catch (...)
        {
            return 0;
        }
    }

    static int Tiff_Map(thandle_t, void**, toff_t*)
    {
        return 0; // no mapping: the library reads through Tiff_Read
    }

    static void Tiff_Unmap(thandle_t, void*, toff_t) {}

    static void SuppressTIFFWarnings(const char*, const char*, va_list) {}

} // extern "C"

namespace
{

// RAII over the library's objects.
struct TiffCloser
{
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
typedef std::unique_ptr<TIFF, TiffCloser> TiffHandle;

struct OpenOptionsFreer
{
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// Zero-filled blocks: pixels the library does not deliver read as zero, and
// a large block costs memory only where it is written.
struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <class T> std::unique_ptr<T[], FreeDeleter> ZeroedBlock(std::uint64_t count)
{
    void* p = std::calloc(std::size_t(count), sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

[[noreturn]] void ThrowRead(unsigned int line, const char* text)
{
    throw Exception("Read", __FILE__, line, CannotAccessFileData, text);
}

GammaCurvePtr ReaderCurve(const Image::ReadOptions& options)
{
    // No sRGB fallback: without a default gamma the samples are stored as
    // they are.
    if (options.gammaCorrect && options.defaultGamma)
        return TranscodingGammaCurve::Get(options.workingGamma, options.defaultGamma);
    return GammaCurvePtr();
}

TiffHandle Open(IStream* stream, std::uint64_t maxPixels)
{
    // The handlers are process-wide and stay in force: install them once, so
    // that reads on several threads never race on them.
    static std::once_flag silenced;
    std::call_once(silenced,
                   []
                   {
                       TIFFSetWarningHandler(SuppressTIFFWarnings);
                       TIFFSetErrorHandler(SuppressTIFFWarnings);
                   });
    const std::unique_ptr<TIFFOpenOptions, OpenOptionsFreer> openOptions(TIFFOpenOptionsAlloc());
    if (!openOptions)
        throw std::bad_alloc();
    const std::uint64_t most = std::max(maxPixels * kLibraryBytesPerPixel, kLibraryAllocationFloor);
    TIFFOpenOptionsSetMaxSingleMemAlloc(openOptions.get(), tmsize_t(most));
    return TiffHandle(TIFFClientOpenExt("Dummy File Name", "r", stream, Tiff_Read, Tiff_Write, Tiff_Seek,
                                        Tiff_Close, Tiff_Size, Tiff_Map, Tiff_Unmap, openOptions.get()));
}

// The fields that choose the road and size the buffers.
struct Fields
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bitsPerSample = 1;
    std::uint16_t samplesPerPixel = 1;
    std::uint16_t photometric = 0xFFFF; // none: the RGBA road
    std::uint32_t rowsPerStrip = 0;
    std::uint64_t scanlineSize = 0;
};

Fields ReadFields(TIFF* tif)
{
    Fields f;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &f.bitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &f.rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samplesPerPixel);
    const tmsize_t scanline = TIFFScanlineSize(tif);
    f.scanlineSize = scanline > 0 ? std::uint64_t(scanline) : 0;
    return f;
}

// Palette images of 8-bit indices in strips: index by index into a
// colour-map image. Null when the map is missing or a strip fails to decode.
Image* ReadPalette(TIFF* tif, const Fields& f, const GammaCurvePtr& curve, bool premultiplied,
                   const Image::ReadOptions& options)
{
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr || green == nullptr ||
        blue == nullptr)
        return nullptr;

    const std::size_t entries = std::size_t(1) << f.bitsPerSample;
    bool wide = false; // any entry above 255: 16-bit values
    for (std::size_t i = 0; i < entries; ++i)
        wide = wide || red[i] > 255 || green[i] > 255 || blue[i] > 255;
    const float scale = wide ? 1.0f / 65535.0f : 1.0f / 255.0f;
    const bool decode = curve && !curve->IsNeutral();
    std::vector<Image::RGBMapEntry> map(entries);
    for (std::size_t i = 0; i < entries; ++i)
    {
        float r = red[i] * scale, g = green[i] * scale, b = blue[i] * scale;
        if (decode)
        {
            r = curve->Decode(r);
            g = curve->Decode(g);
            b = curve->Decode(b);
        }
        map[i] = Image::RGBMapEntry(r, g, b);
    }

    const Image::ImageDataType type =
        options.dataType != Image::Undefined ? options.dataType : Image::PalettePixels;
    std::unique_ptr<Image> image(Image::Create(f.width, f.height, type, map, false));
    image->SetPremultiplied(premultiplied);

    // A missing or zero strip height means one strip for the whole image.
    const std::uint64_t stripRows =
        f.rowsPerStrip == 0 ? f.height : std::min<std::uint64_t>(f.rowsPerStrip, f.height);
    const tmsize_t stripSize = TIFFStripSize(tif);
    const std::uint64_t bufferSize =
        std::max<std::uint64_t>(stripRows * f.scanlineSize, stripSize > 0 ? std::uint64_t(stripSize) : 0);
    image_detail::CheckAllocation(bufferSize, 1);
    const auto buffer = ZeroedBlock<unsigned char>(bufferSize);
    for (std::uint64_t r = 0; r < f.height; r += stripRows)
    {
        const std::uint64_t rows = std::min<std::uint64_t>(stripRows, f.height - r);
        const tmsize_t want = tmsize_t(rows * f.scanlineSize);
        const tmsize_t got =
            TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, std::uint32_t(r), 0), buffer.get(), want);
        if (got != want)
            return nullptr;
        for (std::uint64_t k = 0; k < rows; ++k)
        {
            const unsigned char* row = buffer.get() + k * f.scanlineSize;
            for (std::uint32_t x = 0; x < f.width; ++x)
                image->SetIndexedValue(x, std::uint32_t(r + k), row[x]);
        }
    }
    return image.release();
}

// Every other image through the library's RGBA reader. Null when the
// library cannot convert the image or fails to decode any of it: the read
// stops at the first failure, since the library reports a failed strip or
// tile only then.
Image* ReadRGBA(TIFF* tif, const Fields& f, GammaCurvePtr& curve, bool premultiplied,
                const Image::ReadOptions& options)
{
    const std::uint64_t pixels = std::uint64_t(f.width) * f.height;
    image_detail::CheckAllocation(pixels, sizeof(std::uint32_t));
    const auto raster = ZeroedBlock<std::uint32_t>(pixels);
    if (TIFFReadRGBAImage(tif, f.width, f.height, raster.get(), 1) != 1)
        return nullptr;

    Image::ImageDataType type = options.dataType;
    if (type == Image::Undefined)
        type = curve && !curve->IsNeutral() ? Image::RGBAEncoded8 : Image::RGBALinear8;
    std::unique_ptr<Image> image(Image::Create(f.width, f.height, type, false));
    image->SetPremultiplied(premultiplied);
    image->TryDeferDecoding(curve, 255);
    // The raster's first row is the picture's bottom row.
    const std::uint32_t* p = raster.get();
    for (std::uint32_t k = 0; k < f.height; ++k)
    {
        const std::uint32_t y = f.height - 1 - k;
        for (std::uint32_t x = 0; x < f.width; ++x, ++p)
            SetEncodedRGBAValue(image.get(), x, y, curve, 255, TIFFGetR(*p), TIFFGetG(*p), TIFFGetB(*p),
                                TIFFGetA(*p), premultiplied);
    }
    return image.release();
}

Image* ReadImage(IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    if (stream == nullptr)
        throw Exception("Read", __FILE__, __LINE__, NullPointer);

    GammaCurvePtr curve = ReaderCurve(options);
    const bool premultiplied = options.premultiplyOverride ? options.premultiply : true;

    const TiffHandle tif = Open(stream, maxPixels);
    if (!tif)
        return nullptr;
    const Fields f = ReadFields(tif.get());
    if (f.width == 0 || f.height == 0)
        return nullptr;
    if (std::uint64_t(f.width) * f.height > maxPixels)
        ThrowRead(__LINE__, "TIFF image too large");

    if (f.bitsPerSample == 16)
        options.warnings.emplace_back("Warning: reading 16 bits/sample TIFF file; components crunched to 8");
    const std::uint64_t bytesPerSample = f.bitsPerSample == 16 ? 2 : 1;
    const bool whole = (f.scanlineSize / f.width) / bytesPerSample == f.samplesPerPixel;

    if (f.photometric == PHOTOMETRIC_PALETTE && !TIFFIsTiled(tif.get()))
    {
        // The colour-map image holds at most 256 entries.
        if (f.bitsPerSample == 16)
            ThrowRead(__LINE__, "Unsupported 16-bit palette in TIFF image");
        // Indices of 1, 2 or 4 bits share bytes; the RGBA reader unpacks them.
        if (f.bitsPerSample == 8 && f.samplesPerPixel == 1 && whole)
            return ReadPalette(tif.get(), f, curve, premultiplied, options);
    }
    return ReadRGBA(tif.get(), f, curve, premultiplied, options);
}

} // namespace

Image* Read(IStream* stream, const Image::ReadOptions& options, std::uint64_t maxPixels)
{
    try
    {
        return ReadImage(stream, options, std::min(maxPixels, kMaxPixels));
    }
    catch (const std::bad_alloc&)
    {
        throw Exception("Read", __FILE__, __LINE__, OutOfMemory);
    }
}

Image* Read(IStream* stream, const Image::ReadOptions& options)
{
    return Read(stream, options, kMaxPixels);
}

} // namespace Tiff

} // namespace qel_base
