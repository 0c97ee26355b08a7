// In-memory palette images (one 8-bit colour-map index per pixel) and bit
// maps (one bit per pixel).
#ifndef QEL_BASE_IMAGE_IMAGE_PALETTE_H
#define QEL_BASE_IMAGE_IMAGE_PALETTE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image/image.h"

namespace qel_base
{

// Every colour comes from the image's colour map; every colour write stores
// the index of the nearest map entry. A stored index at or beyond the map's
// size reads as opaque black.
class ColourMapImage final : public Image
{
public:
    // The three overloads differ in the kind of map entry alone, so the entry type of the vector
    // selects the constructor at compile time. An image of this class can't be built without
    // passing a map vector, though that vector may be empty.
    ColourMapImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m);
    ColourMapImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m);
    ColourMapImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m);
    ~ColourMapImage() override;

    using Image::GetRGBFTValue;
    using Image::GetRGBValue;

    bool IsOpaque() const override;
    // False whatever the map holds. The JPEG writer uses this answer to choose between one and
    // three components, so a palette image goes out as RGB even if all its map entries are grays.
    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return true; }
    bool IsGammaEncoded() const override { return false; }
    // Alpha and filter/transmit exclude each other, since both tests compare the same map type
    // with a different kind. With a plain RGB map both are false.
    bool HasAlphaChannel() const override { return colourMapType == RGBAColourMap; }
    bool HasFilterTransmit() const override { return colourMapType == RGBFTColourMap; }
    unsigned int GetMaxIntValue() const override { return 255; }
    // Refuses and leaves the caller's curve untouched. The JPEG reader ignores the result and goes
    // on passing its curve with each sample, so decoding happens as the pixels are stored.
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override;
    float GetGrayValue(unsigned int x, unsigned int y) const override;
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override;
    // The using-declarations above keep the base's other overloads of this name callable through
    // this type; without them, the override would hide them.
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override;
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override;
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override;
    unsigned char GetIndexedValue(unsigned int x, unsigned int y) const override;

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override;
    // The float and unsigned int overloads need an argument of exactly the right type. A plain int
    // such as 1 or a double such as 0.5 converts equally well to both, so the call is ambiguous
    // and doesn't compile; write 1u or 0.5f.
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override;
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override;
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override;
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override;
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override;
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override;
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue,
                      float alpha) override;
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override;
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float filter,
                       float transm) override;
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override;
    // The index narrows to eight bits at the call, before the body runs: 256 arrives as 0 and 257
    // as 1.
    void SetIndexedValue(unsigned int x, unsigned int y, unsigned char index) override;

    void FillBitValue(bool bit) override;
    void FillGrayValue(float gray) override;
    void FillGrayValue(unsigned int gray) override;
    void FillGrayAValue(float gray, float alpha) override;
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override;
    void FillRGBValue(float red, float green, float blue) override;
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override;
    void FillRGBAValue(float red, float green, float blue, float alpha) override;
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override;
    void FillRGBFTValue(float red, float green, float blue, float filter, float transm) override;
    void FillIndexedValue(unsigned char index) override;

private:
    // One byte per pixel, row after row, at the position Index gives. A byte ends at 255, so map
    // entries from 256 on can't be referred to by a pixel.
    std::vector<std::uint8_t> pixels;

    void Init();
    // y is widened before the multiplication, so with a 64-bit size_t large images don't wrap:
    // width 65536 and y 65536 give 4294967296, not 0. x must stay below width, because with width
    // 100 the pair (100, 2) gives 300, which is the slot of (0, 3).
    std::size_t Index(unsigned int x, unsigned int y) const { return std::size_t(y) * width + x; }
    // Takes a finished index, so a colour has to pass through one of the searches below first.
    void Store(unsigned int x, unsigned int y, unsigned char index);
    // The map entry of pixel (x, y), or null for an index beyond the map.
    const MapEntry* PixelEntry(unsigned int x, unsigned int y) const;

    // Nearest-entry searches; index 0 without a map.
    unsigned char Gray2Map(float gray) const;
    // A result of 0 has two meanings, the first entry being nearest or there being no map, so it
    // can't serve as a failure test.
    unsigned char GrayA2Map(float gray, float alpha) const;
    // Channels are floats here. An unsigned int argument would convert silently and without
    // scaling, 255 becoming 255.0f, so integer colours must be scaled before the call.
    unsigned char RGB2Map(float red, float green, float blue) const;
    unsigned char RGBA2Map(float red, float green, float blue, float alpha) const;
    unsigned char RGBFT2Map(float red, float green, float blue, float filter, float transm) const;
    // Carries alpha as well as filter and transmit, although a map has at most one of the two
    // sets.
    unsigned char Search(float r, float g, float b, float a, float f, float t) const;
};

// One bit per pixel: set is white, clear is black. A colour map, if given,
// only serves the base's indexed operations.
class BitMapImage final : public Image
{
public:
    BitMapImage(unsigned int w, unsigned int h);
    BitMapImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m);
    // An RGBA or RGBFT map doesn't change the traits below: the image still reports itself as
    // opaque, without alpha and without filter or transmit.
    BitMapImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m);
    BitMapImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m);
    ~BitMapImage() override;

    using Image::GetRGBFTValue;
    using Image::GetRGBValue;

    bool IsOpaque() const override { return true; }
    // Makes the JPEG writer choose a single gray component for this image.
    bool IsGrayscale() const override { return true; }
    bool IsColour() const override { return false; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    // Stays false even when a map was given, so code that tests this before using indices treats
    // the image as gray.
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return false; }
    bool HasAlphaChannel() const override { return false; }
    bool HasFilterTransmit() const override { return false; }
    // A pixel has just the two values 0 and 1, against 255 for the 8-bit palette image.
    unsigned int GetMaxIntValue() const override { return 1; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override;
    float GetGrayValue(unsigned int x, unsigned int y) const override;
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override;
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override;
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override;
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override;

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override;
    // One bit is all that remains of the value written, so an intermediate gray such as 0.3 can't
    // be read back.
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override;
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override;
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override;
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override;
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override;
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override;
    // The bit storage has no room for alpha, nor for the filter and transmit values of the RGBFT
    // setters.
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue,
                      float alpha) override;
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override;
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float filter,
                       float transm) override;
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override;

    void FillBitValue(bool bit) override;
    void FillGrayValue(float gray) override;
    void FillGrayValue(unsigned int gray) override;
    void FillGrayAValue(float gray, float alpha) override;
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override;
    void FillRGBValue(float red, float green, float blue) override;
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override;
    void FillRGBAValue(float red, float green, float blue, float alpha) override;
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override;
    void FillRGBFTValue(float red, float green, float blue, float filter, float transm) override;

private:
    // Bit n = y x width + x lives in word n / 64 at bit n % 64.
    std::vector<std::uint64_t> bits;

    // The layout needs width x height bits rounded up to whole words: 10 x 10 pixels are 100 bits
    // and take two words.
    void Init();
    // Rows aren't padded to word boundaries. With width 10, pixel (3, 7) is bit 73, found in word
    // 1 at bit 9.
    bool Bit(unsigned int x, unsigned int y) const;
    // Up to 64 pixels share a word, even across rows, so a write must preserve the other bits.
    // Threads writing different pixels, or different rows, can meet in the same word and need
    // synchronising.
    void Store(unsigned int x, unsigned int y, bool bit);
    // Bits after the last pixel belong to no pixel: for 10 x 10, bits 36 to 63 of the second word.
    // Code that counts or compares whole words has to mask them.
    void Fill(bool bit);
};

} // namespace qel_base

#endif
