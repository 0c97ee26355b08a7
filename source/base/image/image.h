// The abstract raster image: nineteen pixel layouts behind one set of typed
// pixel operations, an optional colour map, the premultiplication helpers,
// and the factory and file dispatch that make, read and write images.
#ifndef QEL_BASE_IMAGE_IMAGE_H
#define QEL_BASE_IMAGE_IMAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/colour.h"
#include "base/image/gamma.h"

namespace qel_base
{

class IStream;
class OStream;
class DitherHandler;

typedef std::shared_ptr<DitherHandler> DitherHandlerPtr;

// Product of two unsigned 64-bit values; an overflow raises code -32
// (NumericalLimit) before anything is allocated.
std::uint64_t SafeUnsignedProduct(std::uint64_t a, std::uint64_t b);

// Stops the program for a pixel coordinate outside the image: a caller's
// programming error that must never reach memory.
[[noreturn]] void ImageCoordinateAssertion(const char* condition, const char* function, const char* file,
                                           int line);

#define QEL_IMAGE_CHECK_XY(x, y)                                                                             \
    do                                                                                                       \
    {                                                                                                        \
        if (__builtin_expect(!(((x) < width) && ((y) < height)), 0))                                         \
            ::qel_base::ImageCoordinateAssertion("((x) < width) && ((y) < height)", __func__, __FILE__,      \
                                                 __LINE__);                                                  \
    } while (0)

class Image
{
public:
    // Plain records in which colour-map entries cross the interface.
    struct RGBMapEntry
    {
        float red, green, blue;
        RGBMapEntry() : red(0.0f), green(0.0f), blue(0.0f) {}
        RGBMapEntry(float r, float g, float b) : red(r), green(g), blue(b) {}
    };

    struct RGBAMapEntry
    {
        float red, green, blue, alpha;
        RGBAMapEntry() : red(0.0f), green(0.0f), blue(0.0f), alpha(0.0f) {}
        RGBAMapEntry(float r, float g, float b, float a) : red(r), green(g), blue(b), alpha(a) {}
    };

    struct RGBFTMapEntry
    {
        float red, green, blue, filter, transmit;
        RGBFTMapEntry() : red(0.0f), green(0.0f), blue(0.0f), filter(0.0f), transmit(0.0f) {}
        RGBFTMapEntry(float r, float g, float b, float f, float t)
            : red(r), green(g), blue(b), filter(f), transmit(t)
        {
        }
    };

    enum ColourMapType : std::int32_t
    {
        NoColourMap = 0,
        RGBColourMap = 1,
        RGBAColourMap = 2,
        RGBFTColourMap = 3
    };

    enum ImageDataType : std::int32_t
    {
        // No layout requested (read options only); never valid for Create.
        Undefined = 0,
        BitMapPixels = 1,
        PalettePixels = 2,
        GrayLinear8 = 3,
        GrayLinear16 = 4,
        GrayAlphaLinear8 = 5,
        GrayAlphaLinear16 = 6,
        RGBLinear8 = 7,
        RGBLinear16 = 8,
        RGBALinear8 = 9,
        RGBALinear16 = 10,
        RGBFTFloat = 11,
        RGBEncoded8 = 12,
        RGBEncoded16 = 13,
        RGBAEncoded8 = 14,
        RGBAEncoded16 = 15,
        GrayEncoded8 = 16,
        GrayEncoded16 = 17,
        GrayAlphaEncoded8 = 18,
        GrayAlphaEncoded16 = 19
    };

    enum ImageFileType : std::int32_t
    {
        GIF = 0,
        POT = 1,
        SYS = 2,
        IFF = 3,
        TGA = 4,
        PGM = 5,
        PPM = 6,
        PNG = 7,
        JPEG = 8,
        TIFF = 9,
        BMP = 10,
        EXR = 11,
        HDR = 12
    };

    // The most entries a colour map may hold (indices are 8-bit).
    static constexpr unsigned int kMaxColourMapEntries = 256;

    struct ReadOptions
    {
        ImageDataType dataType = Undefined;
        GammaCurvePtr defaultGamma;
        GammaCurvePtr workingGamma;
        bool gammaOverride = false;
        bool gammaCorrect = false;
        bool premultiplyOverride = false;
        bool premultiply = false;
        // Readers append texts here for the caller to report, although the
        // record reaches them read-only.
        mutable std::vector<std::string> warnings;
    };

    struct WriteOptions
    {
        std::uint8_t bitsPerChannel = 8;
        bool alphaChannel = false;
        bool grayscale = false;
        std::uint8_t compression = 0;
        SimpleGammaCurvePtr encodingGamma;
        GammaCurvePtr workingGamma;
        bool premultiplyOverride = false;
        bool premultiply = false;
        float glareDesaturation = 0.0f;
        DitherHandlerPtr dither;
        std::int32_t offsetX = 0;
        std::int32_t offsetY = 0;
    };

    // Factory. Images are plain owning pointers, deleted by the caller.
    // Layout 11 becomes disk-backed when width x height x 20 bytes, in whole
    // MiB, exceed a non-zero memory limit.
    static Image* Create(unsigned int w, unsigned int h, ImageDataType t, unsigned int maxRAMmbHint,
                         unsigned int pixelsPerBlockHint);
    static Image* Create(unsigned int w, unsigned int h, ImageDataType t, bool allowFileBacking = false);
    static Image* Create(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBMapEntry>& m,
                         bool allowFileBacking = false);
    static Image* Create(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBAMapEntry>& m,
                         bool allowFileBacking = false);
    static Image* Create(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBFTMapEntry>& m,
                         bool allowFileBacking = false);

    // File dispatch by file type. Read returns what the reader returns:
    // null only from the TIFF reader, for data its library cannot open.
    static Image* Read(ImageFileType type, IStream* file, const ReadOptions& options);
    static void Write(ImageFileType type, OStream* file, const Image* image, const WriteOptions& options);

    virtual ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    virtual bool IsOpaque() const = 0;
    virtual bool IsGrayscale() const = 0;
    virtual bool IsColour() const = 0;
    virtual bool IsFloat() const = 0;
    virtual bool IsInt() const = 0;
    virtual bool IsIndexed() const = 0;
    virtual bool IsGammaEncoded() const = 0;
    virtual bool HasAlphaChannel() const = 0;
    virtual bool HasFilterTransmit() const = 0;
    // Speaks of channels, not of pixel values.
    virtual bool HasTransparency() const { return HasAlphaChannel() || HasFilterTransmit(); }
    virtual unsigned int GetMaxIntValue() const = 0;
    virtual bool TryDeferDecoding(GammaCurvePtr& gamma, unsigned int max) = 0;

    virtual bool GetBitValue(unsigned int x, unsigned int y) const = 0;
    virtual float GetGrayValue(unsigned int x, unsigned int y) const = 0;
    virtual void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const = 0;
    virtual void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const = 0;
    virtual void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                              float& alpha) const = 0;
    virtual void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                               float& filter, float& transm) const = 0;
    virtual unsigned char GetIndexedValue(unsigned int x, unsigned int y) const;

    virtual void SetBitValue(unsigned int x, unsigned int y, bool bit) = 0;
    virtual void SetGrayValue(unsigned int x, unsigned int y, float gray) = 0;
    virtual void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) = 0;
    virtual void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) = 0;
    virtual void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) = 0;
    virtual void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) = 0;
    virtual void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                             unsigned int blue) = 0;
    virtual void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue,
                              float alpha) = 0;
    virtual void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                              unsigned int blue, unsigned int alpha) = 0;
    virtual void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue,
                               float filter, float transm) = 0;
    virtual void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) = 0;
    virtual void SetIndexedValue(unsigned int x, unsigned int y, unsigned char index);

    virtual void FillBitValue(bool bit) = 0;
    virtual void FillGrayValue(float gray) = 0;
    virtual void FillGrayValue(unsigned int gray) = 0;
    virtual void FillGrayAValue(float gray, float alpha) = 0;
    virtual void FillGrayAValue(unsigned int gray, unsigned int alpha) = 0;
    virtual void FillRGBValue(float red, float green, float blue) = 0;
    virtual void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) = 0;
    virtual void FillRGBAValue(float red, float green, float blue, float alpha) = 0;
    virtual void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue,
                               unsigned int alpha) = 0;
    virtual void FillRGBFTValue(float red, float green, float blue, float filter, float transm) = 0;
    virtual void FillIndexedValue(unsigned char index);

    // The pixel in the premultiplication form the caller wants, converted
    // when it differs from the image's own and the image has transparency.
    void GetRGBValue(unsigned int x, unsigned int y, GenericRGBColour<float>& colour, bool premul) const;
    void GetRGBFTValue(unsigned int x, unsigned int y, GenericColour<float>& colour, bool premul) const;

    // Colour map. A map holds at most 256 entries; a longer one is refused
    // with code -1. An index at or beyond the map's size reads as black.
    unsigned int GetColourMapSize() const { return static_cast<unsigned int>(colourMap.size()); }
    ColourMapType GetColourMapType() const { return colourMapType; }

    void GetColourMap(std::vector<RGBMapEntry>& m) const;
    void GetColourMap(std::vector<RGBAMapEntry>& m) const;
    void GetColourMap(std::vector<RGBFTMapEntry>& m) const;
    void SetColourMap(const std::vector<RGBMapEntry>& m);
    void SetColourMap(const std::vector<RGBAMapEntry>& m);
    void SetColourMap(const std::vector<RGBFTMapEntry>& m);

    void GetRGBIndexedValue(unsigned char index, float& red, float& green, float& blue) const;
    void GetRGBAIndexedValue(unsigned char index, float& red, float& green, float& blue, float& alpha) const;
    void GetRGBFTIndexedValue(unsigned char index, float& red, float& green, float& blue, float& filter,
                              float& transm) const;
    // An index beyond the map's size changes nothing.
    void SetRGBIndexedValue(unsigned char index, float red, float green, float blue);
    void SetRGBAIndexedValue(unsigned char index, float red, float green, float blue, float alpha);
    void SetRGBFTIndexedValue(unsigned char index, float red, float green, float blue, float filter,
                              float transm);
    void SetRGBFTIndexedValue(unsigned char index, const GenericColour<float>& col);

    unsigned int GetWidth() const { return width; }
    unsigned int GetHeight() const { return height; }
    ImageDataType GetImageDataType() const { return type; }
    bool IsPremultiplied() const { return premultiplied; }
    void SetPremultiplied(bool b) { premultiplied = b; }

protected:
    // One palette entry: red, green, blue and two values whose meaning
    // depends on the map's kind (RGB: 0, 0; RGBA: alpha, 0; RGBFT: filter,
    // transmit).
    struct MapEntry
    {
        float red, green, blue, filter, transmit;
        MapEntry() : red(0.0f), green(0.0f), blue(0.0f), filter(0.0f), transmit(0.0f) {}
        MapEntry(float r, float g, float b, float f, float t)
            : red(r), green(g), blue(b), filter(f), transmit(t)
        {
        }
    };

    std::vector<MapEntry> colourMap;
    ColourMapType colourMapType;
    unsigned int width;
    unsigned int height;
    ImageDataType type;
    bool premultiplied;

    Image(unsigned int w, unsigned int h, ImageDataType t);
    Image(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBMapEntry>& m);
    Image(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBAMapEntry>& m);
    Image(unsigned int w, unsigned int h, ImageDataType t, const std::vector<RGBFTMapEntry>& m);

    // The map entry of index, or null when the index is beyond the map.
    const MapEntry* ColourMapEntry(unsigned int index) const
    {
        return index < colourMap.size() ? &colourMap[index] : nullptr;
    }
};

// Colour-map list conversions: the output list is cleared, then filled.
void RGBMap2RGBAMap(const std::vector<Image::RGBMapEntry>& m, std::vector<Image::RGBAMapEntry>& n);
void RGBMap2RGBFTMap(const std::vector<Image::RGBMapEntry>& m, std::vector<Image::RGBFTMapEntry>& n);
void RGBAMap2RGBMap(const std::vector<Image::RGBAMapEntry>& m, std::vector<Image::RGBMapEntry>& n);
void RGBAMap2RGBFTMap(const std::vector<Image::RGBAMapEntry>& m, std::vector<Image::RGBFTMapEntry>& n);
void RGBFTMap2RGBMap(const std::vector<Image::RGBFTMapEntry>& m, std::vector<Image::RGBMapEntry>& n);
void RGBFTMap2RGBAMap(const std::vector<Image::RGBFTMapEntry>& m, std::vector<Image::RGBAMapEntry>& n);

// Premultiplication by alpha (opacity). Un-premultiplying divides by
// 0.000001 when alpha is exactly 0. The five-channel forms take alpha as
// 1 - transmit and leave filter and transmit alone.
void AlphaPremultiply(GenericRGBColour<float>& colour, float alpha);
void AlphaUnPremultiply(GenericRGBColour<float>& colour, float alpha);
void AlphaPremultiply(GenericColour<float>& colour);
void AlphaUnPremultiply(GenericColour<float>& colour);

// Conversion primitives shared by the containers.
namespace image_detail
{

// Grey from colour with the system's weights, in double precision, rounded
// to single precision once.
inline float GreyOf(float r, float g, float b)
{
    return GreyscaleOf<float>(r, g, b);
}

// The bit of a colour: the single-precision product is not zero (a NaN
// product gives false).
inline bool BitOf(float r, float g, float b)
{
    const float p = r * g * b;
    return p != 0.0f && p == p;
}

typedef Image* (*ImageReader)(IStream* file, const Image::ReadOptions& options);
typedef void (*ImageWriter)(OStream* file, const Image* image, const Image::WriteOptions& options);

} // namespace image_detail

} // namespace qel_base

#endif
