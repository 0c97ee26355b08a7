/*
 * Stores images in two compact forms: one byte per pixel that indexes a colour map, and one bit
 * per pixel packed into 64-bit words. In the first, setters and fills turn the given colour into
 * the index of the nearest map entry, and getters turn the stored index back into a colour through
 * the map. In the second, a colour is reduced to a single bit on the way in and reads back as 0.0
 * or 1.0. Constructors pass the size and any map to the Image base and then call Init, which must
 * size the storage before a pixel is touched. Single-pixel writes in both classes end in Store,
 * and whole-image writes end in one std::fill.
 */
#include "base/image/image_palette.h"

#include <algorithm>
#include <cmath>

#include "base/image/image_linear.h"

namespace qel_base
{

namespace
{

// An integer argument of a palette image as a float: float(v) x 1/255 with
// the product formed in double precision and rounded once.
inline float IntArgument(unsigned int v)
{
    // 255 gives 1.0 and 128 gives about 0.502. There is no clamp, so arguments above 255 give
    // values above 1.0.
    return static_cast<float>(double(static_cast<float>(v)) * (1.0 / 255.0));
}

// The bit of a float grey: not zero, and a NaN gives false.
inline bool FloatBit(float v)
{
    // A NaN passes the first test, since it compares unequal to zero; only v == v turns it away.
    // Negative values count as set, and -0.0 does not.
    return v != 0.0f && v == v;
}

} // namespace

// ---------------------------------------------------------------------------
// ColourMapImage

ColourMapImage::ColourMapImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m)
    : Image(w, h, PalettePixels, m)
{
    Init();
}

ColourMapImage::ColourMapImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m)
    : Image(w, h, PalettePixels, m)
{
    Init();
}

ColourMapImage::ColourMapImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m)
    : Image(w, h, PalettePixels, m)
{
    Init();
}

ColourMapImage::~ColourMapImage() {}

// Runs in the constructor body, after the Image base has been built with the map, because the fill
// searches that map.
void ColourMapImage::Init()
{
    pixels.resize(image_detail::CheckedSampleCount(width, height, 1, 1));
    // A new image shows the entry nearest to opaque black, which need not be entry 0. Sizing comes
    // first because the fill touches only elements that already exist.
    FillBitValue(false);
}

// The index is stored as given, with no comparison against the size of the map.
void ColourMapImage::Store(unsigned int x, unsigned int y, unsigned char index)
{
    QEL_IMAGE_CHECK_XY(x, y);
    pixels[Index(x, y)] = index;
}

// The result can be null, so callers test it before reading a channel.
const Image::MapEntry* ColourMapImage::PixelEntry(unsigned int x, unsigned int y) const
{
    QEL_IMAGE_CHECK_XY(x, y);
    return ColourMapEntry(pixels[Index(x, y)]);
}

// Works in two passes: it first marks the transparent map entries, then looks for a pixel that
// uses one. A transparent entry that no pixel refers to therefore leaves the image opaque.
bool ColourMapImage::IsOpaque() const
{
    if (colourMapType != RGBAColourMap && colourMapType != RGBFTColourMap)
        return true;

    // Which entries are transparent; indices beyond the map read opaque black.
    bool transparent[kMaxColourMapEntries] = {};
    bool any = false;
    // The table is addressed by map position here and by pixel byte below, so kMaxColourMapEntries
    // has to cover both the map size and the byte range.
    for (std::size_t i = 0; i < colourMap.size(); ++i)
    {
        const MapEntry& e = colourMap[i];
        // An RGBA map keeps its alpha in the filter field, so there a filter of 1.0 means opaque.
        // In an RGBFT map, transmit alone decides.
        transparent[i] = (colourMapType == RGBAColourMap) ? (e.filter < 1.0f) : (e.transmit > 0.0f);
        any = any || transparent[i];
    }
    // Without a transparent entry the answer is known, and the scan over the pixels is skipped.
    if (!any)
        return true;
    for (std::uint8_t index : pixels)
        if (transparent[index])
            return false;
    return true;
}

// A pixel reads as set when its colour passes BitOf and its entry is fully opaque. The comparison
// is exact: in an RGBA map an alpha of 0.99 already gives false.
bool ColourMapImage::GetBitValue(unsigned int x, unsigned int y) const
{
    const MapEntry* e = PixelEntry(x, y);
    if (e == nullptr)
        return false;
    const bool lit = image_detail::BitOf(e->red, e->green, e->blue);
    switch (colourMapType)
    {
    case RGBColourMap:
        return lit;
    case RGBAColourMap:
        // Here filter holds alpha, so the opaque value is 1.0, whereas an RGBFT entry needs filter
        // and transmit both at 0.0.
        return lit && e->filter == 1.0f;
    case RGBFTColourMap:
        return lit && e->filter == 0.0f && e->transmit == 0.0f;
    default:
        return false;
    }
}

float ColourMapImage::GetGrayValue(unsigned int x, unsigned int y) const
{
    const MapEntry* e = PixelEntry(x, y);
    if (e == nullptr || colourMapType == NoColourMap)
        return 0.0f;
    return image_detail::GreyOf(e->red, e->green, e->blue);
}

// GetRGBAValue does the lookup and writes alpha directly into the caller's variable; only the grey
// is worked out here.
void ColourMapImage::GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const
{
    float r, g, b;
    GetRGBAValue(x, y, r, g, b, alpha);
    gray = (colourMapType == NoColourMap) ? 0.0f : image_detail::GreyOf(r, g, b);
}

void ColourMapImage::GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const
{
    QEL_IMAGE_CHECK_XY(x, y);
    GetRGBIndexedValue(pixels[Index(x, y)], red, green, blue);
}

void ColourMapImage::GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                                  float& alpha) const
{
    QEL_IMAGE_CHECK_XY(x, y);
    GetRGBAIndexedValue(pixels[Index(x, y)], red, green, blue, alpha);
}

void ColourMapImage::GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                                   float& filter, float& transm) const
{
    QEL_IMAGE_CHECK_XY(x, y);
    GetRGBFTIndexedValue(pixels[Index(x, y)], red, green, blue, filter, transm);
}

unsigned char ColourMapImage::GetIndexedValue(unsigned int x, unsigned int y) const
{
    QEL_IMAGE_CHECK_XY(x, y);
    return pixels[Index(x, y)];
}

void ColourMapImage::SetBitValue(unsigned int x, unsigned int y, bool bit)
{
    Store(x, y, Gray2Map(bit ? 1.0f : 0.0f));
}

void ColourMapImage::SetGrayValue(unsigned int x, unsigned int y, float gray)
{
    Store(x, y, Gray2Map(gray));
}

// Integers are scaled first so that they go through the same search as floats: 255 looks for the
// same entry as 1.0.
void ColourMapImage::SetGrayValue(unsigned int x, unsigned int y, unsigned int gray)
{
    Store(x, y, Gray2Map(IntArgument(gray)));
}

void ColourMapImage::SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha)
{
    Store(x, y, GrayA2Map(gray, alpha));
}

void ColourMapImage::SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha)
{
    Store(x, y, GrayA2Map(IntArgument(gray), IntArgument(alpha)));
}

// Each call scans the whole map, so setting many pixels costs pixels times entries. A caller that
// repeats one colour can find the index once and use SetIndexedValue.
void ColourMapImage::SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue)
{
    Store(x, y, RGB2Map(red, green, blue));
}

void ColourMapImage::SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                                 unsigned int blue)
{
    Store(x, y, RGB2Map(IntArgument(red), IntArgument(green), IntArgument(blue)));
}

void ColourMapImage::SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue,
                                  float alpha)
{
    Store(x, y, RGBA2Map(red, green, blue, alpha));
}

void ColourMapImage::SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                                  unsigned int blue, unsigned int alpha)
{
    Store(x, y, RGBA2Map(IntArgument(red), IntArgument(green), IntArgument(blue), IntArgument(alpha)));
}

void ColourMapImage::SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue,
                                   float filter, float transm)
{
    Store(x, y, RGBFT2Map(red, green, blue, filter, transm));
}

void ColourMapImage::SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col)
{
    Store(x, y, RGBFT2Map(col.red(), col.green(), col.blue(), col.filter(), col.transmit()));
}

// Bypasses the colour search, so the caller chooses the entry. An index past the end of the map is
// kept as it is, and IsOpaque counts it as opaque.
void ColourMapImage::SetIndexedValue(unsigned int x, unsigned int y, unsigned char index)
{
    Store(x, y, index);
}

// The map is searched once and the resulting index is copied to the whole image; the other colour
// fills work the same way.
void ColourMapImage::FillBitValue(bool bit)
{
    FillIndexedValue(Gray2Map(bit ? 1.0f : 0.0f));
}

void ColourMapImage::FillGrayValue(float gray)
{
    FillIndexedValue(Gray2Map(gray));
}

void ColourMapImage::FillGrayValue(unsigned int gray)
{
    FillIndexedValue(Gray2Map(IntArgument(gray)));
}

void ColourMapImage::FillGrayAValue(float gray, float alpha)
{
    FillIndexedValue(GrayA2Map(gray, alpha));
}

void ColourMapImage::FillGrayAValue(unsigned int gray, unsigned int alpha)
{
    FillIndexedValue(GrayA2Map(IntArgument(gray), IntArgument(alpha)));
}

void ColourMapImage::FillRGBValue(float red, float green, float blue)
{
    FillIndexedValue(RGB2Map(red, green, blue));
}

void ColourMapImage::FillRGBValue(unsigned int red, unsigned int green, unsigned int blue)
{
    FillIndexedValue(RGB2Map(IntArgument(red), IntArgument(green), IntArgument(blue)));
}

void ColourMapImage::FillRGBAValue(float red, float green, float blue, float alpha)
{
    FillIndexedValue(RGBA2Map(red, green, blue, alpha));
}

void ColourMapImage::FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue,
                                   unsigned int alpha)
{
    FillIndexedValue(RGBA2Map(IntArgument(red), IntArgument(green), IntArgument(blue), IntArgument(alpha)));
}

void ColourMapImage::FillRGBFTValue(float red, float green, float blue, float filter, float transm)
{
    FillIndexedValue(RGBFT2Map(red, green, blue, filter, transm));
}

void ColourMapImage::FillIndexedValue(unsigned char index)
{
    std::fill(pixels.begin(), pixels.end(), index);
}

// Supplies opaque values for both kinds of transparency, alpha 1.0 as well as filter and transmit
// 0.0, since Search picks the ones that suit the map.
unsigned char ColourMapImage::Gray2Map(float gray) const
{
    return Search(gray, gray, gray, 1.0f, 0.0f, 0.0f);
}

// Alpha is also expressed as transmit, so the request works on an RGBFT map: alpha 0.25 becomes
// filter 0.0 and transmit 0.75.
unsigned char ColourMapImage::GrayA2Map(float gray, float alpha) const
{
    return Search(gray, gray, gray, alpha, 0.0f, 1.0f - alpha);
}

unsigned char ColourMapImage::RGB2Map(float red, float green, float blue) const
{
    return Search(red, green, blue, 1.0f, 0.0f, 0.0f);
}

unsigned char ColourMapImage::RGBA2Map(float red, float green, float blue, float alpha) const
{
    return Search(red, green, blue, alpha, 0.0f, 1.0f - alpha);
}

// For an RGBA map the alpha is taken as 1 - transm, and the filter has no influence there.
unsigned char ColourMapImage::RGBFT2Map(float red, float green, float blue, float filter, float transm) const
{
    return Search(red, green, blue, 1.0f - transm, filter, transm);
}

// The first entry of least distance below 3.0; index 0 when none is (or
// without a map). The colour distance W weighs the channels like grey; alpha,
// filter and transmit join it by the map's kind.
unsigned char ColourMapImage::Search(float r, float g, float b, float a, float f, float t) const
{
    if (colourMapType != RGBColourMap && colourMapType != RGBAColourMap && colourMapType != RGBFTColourMap)
        return 0;

    // With channels between 0 and 1 a distance cannot exceed 1, so the first entry already beats
    // this bound. It matters for values outside that range: grey 5.0 against an RGB map of black
    // and white lies 5 and 4 away, so index 0 is returned whichever colour it holds. NaN distances
    // fail the comparison too.
    float bound = 3.0f;
    std::size_t best = 0;
    for (std::size_t i = 0; i < colourMap.size(); ++i)
    {
        const MapEntry& e = colourMap[i];
        // The weights add up to 1, so black and white are a distance of 1.0 apart.
        const float w = static_cast<float>(
            (double(std::fabs(e.red - r)) * 0.297 + double(std::fabs(e.green - g)) * 0.589) +
            double(std::fabs(e.blue - b)) * 0.114);
        float d;
        // Colour counts three parts against one part for each transparency value, and the factor
        // scales the sum back to the range of w. For opaque white on an RGBA map, an opaque black
        // entry scores (0 + 3) * 0.25 = 0.75 and a fully transparent white one (1 + 0) * 0.25 =
        // 0.25, so the transparent white wins.
        if (colourMapType == RGBColourMap)
            d = w;
        else if (colourMapType == RGBAColourMap)
            d = (std::fabs(e.filter - a) + 3.0f * w) * 0.25f;
        else
            d = ((3.0f * w + std::fabs(e.filter - f)) + std::fabs(e.transmit - t)) * 0.2f;
        // The strict comparison keeps the earlier entry on a tie, so duplicate map entries resolve
        // to the lowest index.
        if (d < bound)
        {
            bound = d;
            best = i;
        }
    }
    return static_cast<unsigned char>(best & 0xFF);
}

// ---------------------------------------------------------------------------
// BitMapImage

BitMapImage::BitMapImage(unsigned int w, unsigned int h) : Image(w, h, BitMapPixels)
{
    Init();
}

// The map is handed to the base, but the pixel methods below do not consult it; colours are still
// reduced to black or white.
BitMapImage::BitMapImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m)
    : Image(w, h, BitMapPixels, m)
{
    Init();
}

BitMapImage::BitMapImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m)
    : Image(w, h, BitMapPixels, m)
{
    Init();
}

BitMapImage::BitMapImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m)
    : Image(w, h, BitMapPixels, m)
{
    Init();
}

BitMapImage::~BitMapImage() {}

void BitMapImage::Init()
{
    const std::size_t n = image_detail::CheckedSampleCount(width, height, 1, 1);
    // Rounds up to whole words: 100 pixels need 1 + 1 = 2 words, 128 need exactly 2. The words
    // start at zero, so a new image is all false.
    bits.resize(n / 64 + ((n % 64) != 0 ? 1 : 0), 0);
}

// Rows follow each other without padding, so a word can span two rows. In an image 10 wide, pixel
// (3, 7) is bit number 73, which is bit 9 of word 1. Store must use the same layout.
bool BitMapImage::Bit(unsigned int x, unsigned int y) const
{
    QEL_IMAGE_CHECK_XY(x, y);
    // Widening y before the multiplication keeps the product from wrapping at the width of
    // unsigned int where size_t is larger.
    const std::size_t n = std::size_t(y) * width + x;
    return ((bits[n / 64] >> (n % 64)) & 1u) != 0;
}

void BitMapImage::Store(unsigned int x, unsigned int y, bool bit)
{
    QEL_IMAGE_CHECK_XY(x, y);
    const std::size_t n = std::size_t(y) * width + x;
    // The one has to be 64 bits wide, because the shift goes up to 63.
    const std::uint64_t mask = std::uint64_t(1) << (n % 64);
    // Changes one bit and writes the whole word back, so threads setting different pixels of the
    // same word need synchronisation.
    if (bit)
        bits[n / 64] |= mask;
    else
        bits[n / 64] &= ~mask;
}

void BitMapImage::Fill(bool bit)
{
    // Unused bits at the end of the last word are filled as well, which is harmless because pixel
    // positions stop before them.
    std::fill(bits.begin(), bits.end(), bit ? ~std::uint64_t(0) : std::uint64_t(0));
}

bool BitMapImage::GetBitValue(unsigned int x, unsigned int y) const
{
    return Bit(x, y);
}

float BitMapImage::GetGrayValue(unsigned int x, unsigned int y) const
{
    return Bit(x, y) ? 1.0f : 0.0f;
}

void BitMapImage::GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const
{
    gray = GetGrayValue(x, y);
    alpha = 1.0f;
}

void BitMapImage::GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const
{
    red = green = blue = GetGrayValue(x, y);
}

void BitMapImage::GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                               float& alpha) const
{
    red = green = blue = GetGrayValue(x, y);
    alpha = 1.0f;
}

// Both set and clear pixels are reported as opaque, hence zero filter and transmit.
void BitMapImage::GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                                float& filter, float& transm) const
{
    red = green = blue = GetGrayValue(x, y);
    filter = transm = 0.0f;
}

void BitMapImage::SetBitValue(unsigned int x, unsigned int y, bool bit)
{
    Store(x, y, bit);
}

// There is no threshold at one half: a grey of 0.01 already sets the pixel.
void BitMapImage::SetGrayValue(unsigned int x, unsigned int y, float gray)
{
    Store(x, y, FloatBit(gray));
}

void BitMapImage::SetGrayValue(unsigned int x, unsigned int y, unsigned int gray)
{
    Store(x, y, gray != 0);
}

// Alpha is dropped, so a fully transparent white still sets the bit.
void BitMapImage::SetGrayAValue(unsigned int x, unsigned int y, float gray, float)
{
    Store(x, y, FloatBit(gray));
}

void BitMapImage::SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int)
{
    Store(x, y, gray != 0);
}

void BitMapImage::SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue)
{
    Store(x, y, image_detail::BitOf(red, green, blue));
}

void BitMapImage::SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                              unsigned int blue)
{
    // All three channels must be non-zero: (1, 1, 1) sets the pixel, while pure red (255, 0, 0)
    // clears it.
    Store(x, y, red != 0 && green != 0 && blue != 0);
}

void BitMapImage::SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float)
{
    SetRGBValue(x, y, red, green, blue);
}

void BitMapImage::SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                               unsigned int blue, unsigned int)
{
    SetRGBValue(x, y, red, green, blue);
}

// Filter and transmit have no place in a single bit, so the colour alone decides.
void BitMapImage::SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float,
                                float)
{
    SetRGBValue(x, y, red, green, blue);
}

void BitMapImage::SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col)
{
    SetRGBValue(x, y, col.red(), col.green(), col.blue());
}

// The fills below apply the same colour-to-bit rules as the matching setters, so a fill equals
// setting each pixel to that colour. A change to one side has to be made on the other.
void BitMapImage::FillBitValue(bool bit)
{
    Fill(bit);
}

void BitMapImage::FillGrayValue(float gray)
{
    Fill(FloatBit(gray));
}

void BitMapImage::FillGrayValue(unsigned int gray)
{
    Fill(gray != 0);
}

void BitMapImage::FillGrayAValue(float gray, float)
{
    Fill(FloatBit(gray));
}

void BitMapImage::FillGrayAValue(unsigned int gray, unsigned int)
{
    Fill(gray != 0);
}

void BitMapImage::FillRGBValue(float red, float green, float blue)
{
    Fill(image_detail::BitOf(red, green, blue));
}

void BitMapImage::FillRGBValue(unsigned int red, unsigned int green, unsigned int blue)
{
    // Same rule as the integer setter: one zero channel clears the whole image.
    Fill(red != 0 && green != 0 && blue != 0);
}

void BitMapImage::FillRGBAValue(float red, float green, float blue, float)
{
    FillRGBValue(red, green, blue);
}

void BitMapImage::FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int)
{
    FillRGBValue(red, green, blue);
}

// Delegates to the float RGB fill, so BitOf decides here as well.
void BitMapImage::FillRGBFTValue(float red, float green, float blue, float, float)
{
    FillRGBValue(red, green, blue);
}

} // namespace qel_base
