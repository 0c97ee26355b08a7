/*
 * Holds the shared part of all images: the colour map, default pixel operations built on it, the
 * factory, and the entry points for image files. Every map is kept as five-component entries, and
 * colourMapType says how to read them, so the indexed getters and setters convert between the RGB,
 * RGBA and RGBFT views. The factory picks a container class by pixel layout and turns failed
 * allocations into one error. Read and Write check their arguments, then pass control to a
 * format's functions through a table indexed by file type.
 */
#include "base/image/image.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/bmp.h"
#include "base/image/gif.h"
#include "base/image/hdr.h"
#include "base/image/iff.h"
#include "base/image/image_diskbacked.h"
#include "base/image/image_encoded.h"
#include "base/image/image_linear.h"
#include "base/image/image_palette.h"
#include "base/image/jpeg.h"
#include "base/image/openexr.h"
#include "base/image/png.h"
#include "base/image/ppm.h"
#include "base/image/targa.h"
#include "base/image/tiff.h"

namespace qel_base
{

// ---------------------------------------------------------------------------
// Sizes and assertions

std::uint64_t SafeUnsignedProduct(std::uint64_t a, std::uint64_t b)
{
    // Dividing first finds an overflow without causing one; the test for 0 protects the division.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        throw Exception("SafeUnsignedProduct", __FILE__, __LINE__, NumericalLimit);
    return a * b;
}

// Ends the process instead of throwing, so no caller can catch it or carry on after it.
void ImageCoordinateAssertion(const char* condition, const char* function, const char* file, int line)
{
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", condition, function,
                 file, line);
    std::fflush(stderr);
    std::abort();
}

namespace image_detail
{

namespace
{

// The physical memory of the machine: no image larger than this can ever be
// held, so asking for one fails as an allocation failure up front instead of
// exhausting the system while the samples are zero-filled.
std::uint64_t AllocationLimit()
{
    // Worked out on the first call and kept, as later calls only need the number.
    static const std::uint64_t limit = []
    {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGE_SIZE);
        // sysconf answers -1 when a value is not known. The limit then falls back to the largest
        // object size, which leaves the decision to the allocator.
        if (pages <= 0 || pageSize <= 0)
            return std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max());
        const std::uint64_t p = std::uint64_t(pages), s = std::uint64_t(pageSize);
        if (p > std::numeric_limits<std::uint64_t>::max() / s)
            return std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max());
        return p * s;
    }();
    return limit;
}

} // namespace

void CheckAllocation(std::uint64_t count, std::size_t elementSize)
{
    // Divides the limit instead of multiplying the count, so a huge count cannot wrap to a small
    // one. With 2^33 bytes of memory and 4-byte samples the largest count is 2^31. The bad_alloc
    // is what Guarded turns into the factory's error.
    if (elementSize != 0 && count > AllocationLimit() / elementSize)
        throw std::bad_alloc();
}

std::size_t CheckedSampleCount(unsigned int w, unsigned int h, unsigned int channels, std::size_t sampleSize)
{
    if (w == 0 || h == 0)
        return 0;
    // Counts samples, not bytes: 4000 x 3000 with 3 channels is 36000000. An overflow raises
    // NumericalLimit before memory is considered.
    const std::uint64_t count = SafeUnsignedProduct(SafeUnsignedProduct(w, h), channels);
    CheckAllocation(count, sampleSize);
    return static_cast<std::size_t>(count);
}

} // namespace image_detail

// ---------------------------------------------------------------------------
// Base image and colour map

namespace
{

void CheckColourMapSize(std::size_t n)
{
    // Indices are unsigned char, so entries past 256 could not be reached. The SetColourMap
    // overloads call this before clearing, so a rejected map leaves the old one in place.
    if (n > Image::kMaxColourMapEntries)
        throw Exception("SetColourMap", __FILE__, __LINE__, InvalidParameter,
                        "A colour map holds at most 256 entries.");
}

} // namespace

Image::Image(unsigned int w, unsigned int h, ImageDataType t)
    : colourMapType(NoColourMap), width(w), height(h), type(t), premultiplied(false)
{
}

Image::Image(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBMapEntry>& m)
    : colourMapType(NoColourMap), width(w), height(h), type(t), premultiplied(false)
{
    // Room for the largest map is taken once. clear() keeps the capacity, so later SetColourMap
    // calls need no new allocation.
    colourMap.reserve(kMaxColourMapEntries);
    SetColourMap(m);
}

Image::Image(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBAMapEntry>& m)
    : colourMapType(NoColourMap), width(w), height(h), type(t), premultiplied(false)
{
    colourMap.reserve(kMaxColourMapEntries);
    SetColourMap(m);
}

Image::Image(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBFTMapEntry>& m)
    : colourMapType(NoColourMap), width(w), height(h), type(t), premultiplied(false)
{
    colourMap.reserve(kMaxColourMapEntries);
    SetColourMap(m);
}

Image::~Image() {}

unsigned char Image::GetIndexedValue(unsigned int, unsigned int) const
{
    // The answer for layouts that keep no indices; a layout that does must override it.
    return 0;
}

void Image::SetIndexedValue(unsigned int x, unsigned int y, unsigned char index)
{
    QEL_IMAGE_CHECK_XY(x, y);
    // For containers that store colours, the index is looked up now and the colour is written.
    // Changing the map later does not alter pixels set this way.
    const MapEntry* e = ColourMapEntry(index);
    if (e == nullptr)
    {
        SetBitValue(x, y, false);
        return;
    }
    switch (colourMapType)
    {
    case RGBColourMap:
        SetRGBValue(x, y, e->red, e->green, e->blue);
        break;
    case RGBAColourMap:
        // An RGBA map keeps its alpha in the filter field, as SetColourMap stores it, so filter is
        // passed as alpha here.
        SetRGBAValue(x, y, e->red, e->green, e->blue, e->filter);
        break;
    case RGBFTColourMap:
        SetRGBFTValue(x, y, e->red, e->green, e->blue, e->filter, e->transmit);
        break;
    default:
        SetBitValue(x, y, false);
        break;
    }
}

void Image::FillIndexedValue(unsigned char index)
{
    // Same rules as SetIndexedValue, with the entry looked up once for the whole image.
    const MapEntry* e = ColourMapEntry(index);
    if (e == nullptr)
    {
        FillBitValue(false);
        return;
    }
    switch (colourMapType)
    {
    case RGBColourMap:
        FillRGBValue(e->red, e->green, e->blue);
        break;
    case RGBAColourMap:
        FillRGBAValue(e->red, e->green, e->blue, e->filter);
        break;
    case RGBFTColourMap:
        FillRGBFTValue(e->red, e->green, e->blue, e->filter, e->transmit);
        break;
    default:
        FillBitValue(false);
        break;
    }
}

void Image::GetRGBValue(unsigned int x, unsigned int y, GenericRGBColour<float>& colour, bool premul) const
{
    // Converts only when the wanted form differs from the stored one and there is transparency to
    // apply. Alpha is needed for that, so the RGBA getter is used instead of the plain RGB one.
    if (premul != premultiplied && HasTransparency())
    {
        float alpha;
        GetRGBAValue(x, y, colour.red(), colour.green(), colour.blue(), alpha);
        if (premul)
            AlphaPremultiply(colour, alpha);
        else
            AlphaUnPremultiply(colour, alpha);
        return;
    }
    GetRGBValue(x, y, colour.red(), colour.green(), colour.blue());
}

void Image::GetRGBFTValue(unsigned int x, unsigned int y, GenericColour<float>& colour, bool premul) const
{
    // Transmit already carries the transparency, so one read serves both cases and the colour is
    // adjusted in place afterwards.
    GetRGBFTValue(x, y, colour.red(), colour.green(), colour.blue(), colour.filter(), colour.transmit());
    if (premul != premultiplied && HasTransparency())
    {
        if (premul)
            AlphaPremultiply(colour);
        else
            AlphaUnPremultiply(colour);
    }
}

void Image::GetColourMap(std::vector<RGBMapEntry>& m) const
{
    m.resize(colourMap.size());
    // Going through the indexed getter lets a map of any kind be read as RGB. The cast loses
    // nothing, since a map has at most 256 entries.
    for (std::size_t i = 0; i < colourMap.size(); ++i)
        GetRGBIndexedValue(static_cast<unsigned char>(i), m[i].red, m[i].green, m[i].blue);
}

void Image::GetColourMap(std::vector<RGBAMapEntry>& m) const
{
    m.resize(colourMap.size());
    for (std::size_t i = 0; i < colourMap.size(); ++i)
        GetRGBAIndexedValue(static_cast<unsigned char>(i), m[i].red, m[i].green, m[i].blue, m[i].alpha);
}

void Image::GetColourMap(std::vector<RGBFTMapEntry>& m) const
{
    m.resize(colourMap.size());
    for (std::size_t i = 0; i < colourMap.size(); ++i)
        GetRGBFTIndexedValue(static_cast<unsigned char>(i), m[i].red, m[i].green, m[i].blue, m[i].filter,
                             m[i].transmit);
}

// The three overloads fix what the spare fields mean: an RGB map has 0 in both, an RGBA map has
// alpha in filter and 0 in transmit, and an RGBFT map uses both as named. Every reader of an entry
// must look at colourMapType first.
void Image::SetColourMap(const std::vector<RGBMapEntry>& m)
{
    CheckColourMapSize(m.size());
    colourMap.clear();
    for (const RGBMapEntry& e : m)
        colourMap.push_back(MapEntry(e.red, e.green, e.blue, 0.0f, 0.0f));
    colourMapType = RGBColourMap;
}

void Image::SetColourMap(const std::vector<RGBAMapEntry>& m)
{
    CheckColourMapSize(m.size());
    colourMap.clear();
    for (const RGBAMapEntry& e : m)
        colourMap.push_back(MapEntry(e.red, e.green, e.blue, e.alpha, 0.0f));
    colourMapType = RGBAColourMap;
}

void Image::SetColourMap(const std::vector<RGBFTMapEntry>& m)
{
    CheckColourMapSize(m.size());
    colourMap.clear();
    for (const RGBFTMapEntry& e : m)
        colourMap.push_back(MapEntry(e.red, e.green, e.blue, e.filter, e.transmit));
    colourMapType = RGBFTColourMap;
}

void Image::GetRGBIndexedValue(unsigned char index, float& red, float& green, float& blue) const
{
    const MapEntry* e = ColourMapEntry(index);
    if (e == nullptr)
    {
        // An index without an entry reads as black; the two getters below add full opacity to
        // that.
        red = green = blue = 0.0f;
        return;
    }
    red = e->red;
    green = e->green;
    blue = e->blue;
}

void Image::GetRGBAIndexedValue(unsigned char index, float& red, float& green, float& blue,
                                float& alpha) const
{
    const MapEntry* e = ColourMapEntry(index);
    if (e == nullptr)
    {
        red = green = blue = 0.0f;
        alpha = 1.0f;
        return;
    }
    red = e->red;
    green = e->green;
    blue = e->blue;
    // An RGBFT entry has no alpha, so it is taken from transmit alone: a transmit of 0.25 gives
    // 0.75, whatever the filter. RGB maps are opaque.
    if (colourMapType == RGBAColourMap)
        alpha = e->filter;
    else if (colourMapType == RGBFTColourMap)
        alpha = 1.0f - e->transmit;
    else
        alpha = 1.0f;
}

void Image::GetRGBFTIndexedValue(unsigned char index, float& red, float& green, float& blue, float& filter,
                                 float& transm) const
{
    const MapEntry* e = ColourMapEntry(index);
    if (e == nullptr)
    {
        red = green = blue = filter = transm = 0.0f;
        return;
    }
    red = e->red;
    green = e->green;
    blue = e->blue;
    // The reverse conversion: an alpha of 0.75 reads as transmit 0.25 with no filter, which
    // matches RGBAMap2RGBFTMap.
    if (colourMapType == RGBAColourMap)
    {
        filter = 0.0f;
        transm = 1.0f - e->filter;
    }
    else if (colourMapType == RGBFTColourMap)
    {
        filter = e->filter;
        transm = e->transmit;
    }
    else
        filter = transm = 0.0f;
}

void Image::SetRGBIndexedValue(unsigned char index, float red, float green, float blue)
{
    // The setters change existing entries only; an index past the end is ignored and does not grow
    // the map.
    if (index >= colourMap.size())
        return;
    MapEntry& e = colourMap[index];
    e.red = red;
    e.green = green;
    e.blue = blue;
    if (colourMapType == RGBAColourMap)
    {
        // In an RGBA map filter is the alpha, so a plain colour has to store 1 to be opaque; in
        // the other kinds opaque is 0 in both fields.
        e.filter = 1.0f;
        e.transmit = 0.0f;
    }
    else
        e.filter = e.transmit = 0.0f;
}

void Image::SetRGBAIndexedValue(unsigned char index, float red, float green, float blue, float alpha)
{
    if (index >= colourMap.size())
        return;
    MapEntry& e = colourMap[index];
    e.red = red;
    e.green = green;
    e.blue = blue;
    // The alpha is stored in the form the map uses, so GetRGBAIndexedValue returns it again from
    // RGBA and RGBFT maps. An RGB map has no place for it and drops it.
    if (colourMapType == RGBAColourMap)
    {
        e.filter = alpha;
        e.transmit = 0.0f;
    }
    else if (colourMapType == RGBFTColourMap)
    {
        e.filter = 0.0f;
        e.transmit = 1.0f - alpha;
    }
    else
        e.filter = e.transmit = 0.0f;
}

void Image::SetRGBFTIndexedValue(unsigned char index, float red, float green, float blue, float filter,
                                 float transm)
{
    if (index >= colourMap.size())
        return;
    MapEntry& e = colourMap[index];
    e.red = red;
    e.green = green;
    e.blue = blue;
    if (colourMapType == RGBAColourMap)
    {
        // An RGBA map cannot hold filter: setting filter 0.3 and transmit 0.2 stores alpha 0.8,
        // and the 0.3 is lost.
        e.filter = 1.0f - transm;
        e.transmit = 0.0f;
    }
    else if (colourMapType == RGBFTColourMap)
    {
        e.filter = filter;
        e.transmit = transm;
    }
    else
        e.filter = e.transmit = 0.0f;
}

void Image::SetRGBFTIndexedValue(unsigned char index, const GenericColour<float>& col)
{
    SetRGBFTIndexedValue(index, col.red(), col.green(), col.blue(), col.filter(), col.transmit());
}

// ---------------------------------------------------------------------------
// Free colour-map conversions and premultiplication

void RGBMap2RGBAMap(const std::vector<Image::RGBMapEntry>& m, std::vector<Image::RGBAMapEntry>& n)
{
    n.clear();
    n.reserve(m.size());
    for (const Image::RGBMapEntry& e : m)
        n.push_back(Image::RGBAMapEntry(e.red, e.green, e.blue, 1.0f));
}

void RGBMap2RGBFTMap(const std::vector<Image::RGBMapEntry>& m, std::vector<Image::RGBFTMapEntry>& n)
{
    n.clear();
    n.reserve(m.size());
    for (const Image::RGBMapEntry& e : m)
        n.push_back(Image::RGBFTMapEntry(e.red, e.green, e.blue, 0.0f, 0.0f));
}

void RGBAMap2RGBMap(const std::vector<Image::RGBAMapEntry>& m, std::vector<Image::RGBMapEntry>& n)
{
    n.clear();
    n.reserve(m.size());
    for (const Image::RGBAMapEntry& e : m)
        n.push_back(Image::RGBMapEntry(e.red, e.green, e.blue));
}

void RGBAMap2RGBFTMap(const std::vector<Image::RGBAMapEntry>& m, std::vector<Image::RGBFTMapEntry>& n)
{
    n.clear();
    n.reserve(m.size());
    // Alpha becomes unfiltered transmission: 0.25 gives filter 0 and transmit 0.75.
    for (const Image::RGBAMapEntry& e : m)
        n.push_back(Image::RGBFTMapEntry(e.red, e.green, e.blue, 0.0f, 1.0f - e.alpha));
}

void RGBFTMap2RGBMap(const std::vector<Image::RGBFTMapEntry>& m, std::vector<Image::RGBMapEntry>& n)
{
    n.clear();
    n.reserve(m.size());
    for (const Image::RGBFTMapEntry& e : m)
        n.push_back(Image::RGBMapEntry(e.red, e.green, e.blue));
}

void RGBFTMap2RGBAMap(const std::vector<Image::RGBFTMapEntry>& m, std::vector<Image::RGBAMapEntry>& n)
{
    n.clear();
    n.reserve(m.size());
    // Filter has no counterpart in RGBA and is dropped, so converting there and back does not
    // restore it.
    for (const Image::RGBFTMapEntry& e : m)
        n.push_back(Image::RGBAMapEntry(e.red, e.green, e.blue, 1.0f - e.transmit));
}

void AlphaPremultiply(GenericRGBColour<float>& colour, float alpha)
{
    colour.red() *= alpha;
    colour.green() *= alpha;
    colour.blue() *= alpha;
}

void AlphaUnPremultiply(GenericRGBColour<float>& colour, float alpha)
{
    // A premultiplied colour with zero alpha is normally black, and stays so.
    const float divisor = (alpha == 0.0f) ? 0.000001f : alpha;
    // The small divisor avoids 0 / 0, which would be NaN. A colour that is not black at zero alpha
    // comes out a million times larger.
    colour.red() /= divisor;
    colour.green() /= divisor;
    colour.blue() /= divisor;
}

void AlphaPremultiply(GenericColour<float>& colour)
{
    // Only transmit lowers the alpha. Filter takes no part and keeps its value, as does transmit.
    const float alpha = 1.0f - colour.transmit();
    colour.red() *= alpha;
    colour.green() *= alpha;
    colour.blue() *= alpha;
}

void AlphaUnPremultiply(GenericColour<float>& colour)
{
    const float alpha = 1.0f - colour.transmit();
    const float divisor = (alpha == 0.0f) ? 0.000001f : alpha;
    colour.red() /= divisor;
    colour.green() /= divisor;
    colour.blue() /= divisor;
}

// ---------------------------------------------------------------------------
// Factory

namespace
{

// The container of layout t, with the colour map m when one is given; null
// for an unknown layout, and for the palette layout without a map.
template <typename... M>
Image* NewContainer(unsigned int w, unsigned int h, Image::ImageDataType t, const M&... m)
{
    // The pack is empty or holds one map, so a single switch serves both kinds of factory call. A
    // new layout has to be added here to become creatable.
    switch (t)
    {
    case Image::BitMapPixels:
        return new BitMapImage(w, h, m...);
    case Image::PalettePixels:
        // Decided at compile time: without a map the other branch is not instantiated, so
        // ColourMapImage needs no constructor for that case.
        if constexpr (sizeof...(M) == 0)
            return nullptr;
        else
            return new ColourMapImage(w, h, m...);
    case Image::GrayLinear8:
        return new Gray8Image(w, h, m...);
    case Image::GrayLinear16:
        return new Gray16Image(w, h, m...);
    case Image::GrayAlphaLinear8:
        return new GrayA8Image(w, h, m...);
    case Image::GrayAlphaLinear16:
        return new GrayA16Image(w, h, m...);
    case Image::RGBLinear8:
        return new RGB8Image(w, h, m...);
    case Image::RGBLinear16:
        return new RGB16Image(w, h, m...);
    case Image::RGBALinear8:
        return new RGBA8Image(w, h, m...);
    case Image::RGBALinear16:
        return new RGBA16Image(w, h, m...);
    case Image::RGBFTFloat:
        return new RGBFTImage(w, h, m...);
    case Image::RGBEncoded8:
        return new NonlinearRGB8Image(w, h, m...);
    case Image::RGBEncoded16:
        return new NonlinearRGB16Image(w, h, m...);
    case Image::RGBAEncoded8:
        return new NonlinearRGBA8Image(w, h, m...);
    case Image::RGBAEncoded16:
        return new NonlinearRGBA16Image(w, h, m...);
    case Image::GrayEncoded8:
        return new NonlinearGray8Image(w, h, m...);
    case Image::GrayEncoded16:
        return new NonlinearGray16Image(w, h, m...);
    case Image::GrayAlphaEncoded8:
        return new NonlinearGrayA8Image(w, h, m...);
    case Image::GrayAlphaEncoded16:
        return new NonlinearGrayA16Image(w, h, m...);
    default:
        // Null means a layout that cannot be made, and the callers turn it into InvalidParameter.
        // Lack of memory is thrown instead, so the two stay distinct.
        return nullptr;
    }
}

// Runs a construction, turning a failed allocation into the factory's
// out-of-memory error. Whatever was allocated has been released by then.
template <typename F> Image* Guarded(F make)
{
    // Standard containers report a size beyond their maximum as length_error, so it counts as lack
    // of memory too. Other exceptions pass through to the caller.
    try
    {
        return make();
    }
    catch (const std::bad_alloc&)
    {
    }
    catch (const std::length_error&)
    {
    }
    throw Exception("Create", __FILE__, __LINE__, OutOfMemory,
                    "Insufficient memory to allocate intermediate image storage.");
}

template <typename M>
Image* CreateWithMap(unsigned int w, unsigned int h, Image::ImageDataType t, const std::vector<M>& m)
{
    // With a map present, null can only mean an unknown layout.
    Image* image = Guarded([&] { return NewContainer(w, h, t, m); });
    if (image == nullptr)
        throw Exception("Create", __FILE__, __LINE__, InvalidParameter, "Image::Create Exception TODO");
    return image;
}

} // namespace

Image* Image::Create(unsigned int w, unsigned int h, ImageDataType t, unsigned int maxRAMmbHint,
                     unsigned int pixelsPerBlockHint)
{
    // Only the float layout has a disk-backed form, and a hint of 0 turns that choice off.
    if (t == RGBFTFloat && maxRAMmbHint != 0 && w != 0 && h != 0)
    {
        // A pixel is five 4-byte floats, 20 bytes. The comparison is in whole megabytes: 4000 x
        // 3000 needs 240000000 bytes, which counts as 228, so a hint of 228 keeps it in memory and
        // 227 sends it to disk.
        const std::uint64_t bytes = SafeUnsignedProduct(SafeUnsignedProduct(w, h), 20);
        if ((bytes >> 20) > maxRAMmbHint)
            return Guarded([&] { return new FileRGBFTImage(w, h, pixelsPerBlockHint); });
    }
    // The bool argument selects the overload below, which always builds in memory and ignores the
    // value.
    return Create(w, h, t, false);
}

Image* Image::Create(unsigned int w, unsigned int h, ImageDataType t, bool)
{
    Image* image = Guarded([&] { return NewContainer(w, h, t); });
    if (image == nullptr)
        throw Exception("Create", __FILE__, __LINE__, InvalidParameter,
                        "Undefined image format in Image::Create");
    return image;
}

Image* Image::Create(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBMapEntry>& m, bool)
{
    // The element type of the map picks the container's constructor, and through it how the
    // entries are stored.
    return CreateWithMap(w, h, t, m);
}

Image* Image::Create(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBAMapEntry>& m,
                     bool)
{
    return CreateWithMap(w, h, t, m);
}

Image* Image::Create(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBFTMapEntry>& m,
                     bool)
{
    return CreateWithMap(w, h, t, m);
}

// ---------------------------------------------------------------------------
// Image file formats
//
// The reader and writer of every file type. A format plugs in by naming its
// entry points in this table (their declarations come from the format's own
// header), for example
//     /* TGA */ {&Targa::Read, &Targa::Write},
// and GIF and POT by two small wrappers that call the GIF reader without and
// with height mode. A null entry answers with the unsupported-type error of
// its direction.

namespace
{

using image_detail::ImageReader;
using image_detail::ImageWriter;

Image* ReadGif(IStream* file, const Image::ReadOptions& options)
{
    // The GIF reader takes an extra height-mode argument, so it does not fit ImageReader; this
    // function and ReadPot supply it.
    return Gif::Read(file, options, false);
}

Image* ReadPot(IStream* file, const Image::ReadOptions& options)
{
    return Gif::Read(file, options, true);
}

struct FileFormat
{
    ImageReader read;
    ImageWriter write; // stays null for the read-only types GIF, POT, IFF, PGM and TIFF
};

// The position in the table is the numeric value of the file type, so the order must follow the
// enumeration. For overloaded readers such as Iff::Read and HDR::Read, the type of the read member
// selects the form without a pixel limit.
const FileFormat kFileFormats[] = {
    /* GIF  0 */ {&ReadGif, nullptr},
    /* POT  1 */ {&ReadPot, nullptr},
    /* SYS  2 */ {nullptr, nullptr}, // not defined on this platform
    /* IFF  3 */ {&Iff::Read, nullptr},
    /* TGA  4 */ {&Targa::Read, &Targa::Write},
    /* PGM  5 */ {&Pgm::Read, nullptr},
    /* PPM  6 */ {&Ppm::Read, &Ppm::Write},
    /* PNG  7 */ {&Png::Read, &Png::Write},
    /* JPEG 8 */ {&Jpeg::Read, &Jpeg::Write},
    /* TIFF 9 */ {&Tiff::Read, nullptr},
    /* BMP 10 */ {&Bmp::Read, &Bmp::Write},
    /* EXR 11 */ {&OpenEXR::Read, &OpenEXR::Write},
    /* HDR 12 */ {&HDR::Read, &HDR::Write},
};

// Catches a missing or extra entry, but not two entries in the wrong order.
static_assert(sizeof(kFileFormats) / sizeof(kFileFormats[0]) == std::size_t(Image::HDR) + 1,
              "one entry per file type");

// The caller passes its own name and line, so the error points at Read or Write and not at this
// helper.
[[noreturn]] void ThrowFileTypeError(const char* fn, std::uint32_t t, int line)
{
    if (t == std::uint32_t(Image::SYS))
        throw Exception(fn, __FILE__, unsigned(line), CannotOpenFile,
                        "This platform has not defined a SYS file type");
    throw Exception(fn, __FILE__, unsigned(line), InvalidParameter, "Invalid file type");
}

} // namespace

Image* Image::Read(ImageFileType type, IStream* file, const ReadOptions& options)
{
    // As an unsigned number a negative type becomes very large, so one upper bound rejects both
    // ends. That test must come before the table is indexed.
    const std::uint32_t t = static_cast<std::uint32_t>(type);
    if (t == std::uint32_t(SYS) || t > std::uint32_t(HDR))
        ThrowFileTypeError("Read", t, __LINE__);
    const ImageReader reader = kFileFormats[t].read;
    // SYS, the only entry without a reader, has been turned away above, so this answers for a
    // format added to the table without one.
    if (reader == nullptr)
        throw Exception("Read", __FILE__, __LINE__, InvalidParameter, "Unsupported file type for input");
    if (file == nullptr)
        throw Exception("Read", __FILE__, __LINE__, CannotOpenFile, "Invalid image file");

    // Null only from the TIFF reader, when its library cannot open the data:
    // the caller decides what a missing image means.
    return reader(file, options);
}

void Image::Write(ImageFileType type, OStream* file, const Image* image, const WriteOptions& options)
{
    if (image == nullptr)
        throw Exception("Write", __FILE__, __LINE__, NullPointer);
    // Tested here once for all formats, so a writer reached through this function has at least one
    // pixel to work with.
    if (image->GetWidth() == 0 || image->GetHeight() == 0)
        throw Exception("Write", __FILE__, __LINE__, InvalidParameter, "Invalid image size for output");
    if (file == nullptr)
        throw Exception("Write", __FILE__, __LINE__, CannotOpenFile, "Invalid image file");
    // The type is looked at last, so a missing image, an empty image or a missing stream is
    // reported first. Read does it the other way round, with the type before the stream.
    const std::uint32_t t = static_cast<std::uint32_t>(type);
    if (t == std::uint32_t(SYS) || t > std::uint32_t(HDR))
        ThrowFileTypeError("Write", t, __LINE__);
    const ImageWriter writer = kFileFormats[t].write;
    // This is where GIF, POT, IFF, PGM and TIFF end: valid types that can be read but not written.
    if (writer == nullptr)
        throw Exception("Write", __FILE__, __LINE__, InvalidParameter, "Unsupported file type for output");
    writer(file, image, options);
}

} // namespace qel_base
