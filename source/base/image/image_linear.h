// In-memory containers of linear (not gamma-encoded) samples: grey, grey
// with alpha, RGB and RGBA at 8 or 16 bits, and five-float RGBFT.
//
// Integer samples s stand for s / max. Float arguments are quantised by
// truncation after clamping to 0..1 (a NaN gives 0); integer arguments are
// stored as given, kept to the sample width. Every new container reads as
// opaque black.
#ifndef QEL_BASE_IMAGE_IMAGE_LINEAR_H
#define QEL_BASE_IMAGE_IMAGE_LINEAR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image/image.h"

namespace qel_base
{

namespace image_detail
{

// Number of samples of a w x h image of the given channel count, checked
// for 64-bit overflow (code -32) and against the memory the process could
// ever hold (std::bad_alloc); 0 when either dimension is 0.
std::size_t CheckedSampleCount(unsigned int w, unsigned int h, unsigned int channels, std::size_t sampleSize);
// Raises std::bad_alloc when count elements of the given size exceed what
// the process could ever hold.
void CheckAllocation(std::uint64_t count, std::size_t elementSize);

// Conversions between linear integer samples of range 0..TMAX and floats.
template<unsigned int TMAX>
struct LinearRange
{
    // The single-precision value nearest to 1 / TMAX.
    static constexpr float kRecip = float(1.0 / double(TMAX));

    static float ToFloat(unsigned int s) { return float(s) * kRecip; }

    // Truncation of v x TMAX toward zero, after clamping to 0..TMAX (so
    // values just above 1 give TMAX, and NaN gives 0).
    static unsigned int FromFloat(float v)
    {
        const float p = v * float(TMAX);
        if (!(p > 0.0f))
            return 0;
        if (p >= float(TMAX))
            return TMAX;
        return static_cast<unsigned int>(static_cast<std::int32_t>(p));
    }
};

} // namespace image_detail

template<typename T, unsigned int TMAX, Image::ImageDataType IDT>
class GrayImage final : public Image
{
    typedef image_detail::LinearRange<TMAX> R;

public:
    GrayImage(unsigned int w, unsigned int h) : Image(w, h, IDT) { Init(); }
    GrayImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    GrayImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    GrayImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    ~GrayImage() override {}

    using Image::GetRGBValue;
    using Image::GetRGBFTValue;

    bool IsOpaque() const override { return true; }
    bool IsGrayscale() const override { return true; }
    bool IsColour() const override { return false; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return false; }
    bool HasAlphaChannel() const override { return false; }
    bool HasFilterTransmit() const override { return false; }
    unsigned int GetMaxIntValue() const override { return TMAX; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return pixels[Index(x, y)] != 0;
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return R::ToFloat(pixels[Index(x, y)]);
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        gray = GetGrayValue(x, y);
        alpha = 1.0f;
    }
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override
    {
        red = green = blue = GetGrayValue(x, y);
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override
    {
        red = green = blue = GetGrayValue(x, y);
        alpha = 1.0f;
    }
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override
    {
        red = green = blue = GetGrayValue(x, y);
        filter = transm = 0.0f;
    }
    unsigned char GetIndexedValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        if (TMAX == 255)
            return static_cast<unsigned char>(pixels[Index(x, y)]);
        return static_cast<unsigned char>(pixels[Index(x, y)] >> 8);
    }

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override { Store(x, y, bit ? TMAX : 0u); }
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override { Store(x, y, R::FromFloat(gray)); }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override { Store(x, y, gray); }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float) override
    {
        Store(x, y, R::FromFloat(gray));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int) override
    {
        Store(x, y, gray);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        Store(x, y, R::FromFloat(image_detail::GreyOf(red, green, blue)));
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        Store(x, y, GreyOfInts(red, green, blue));
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float) override
    {
        SetRGBValue(x, y, red, green, blue);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int) override
    {
        SetRGBValue(x, y, red, green, blue);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float,
                       float) override
    {
        SetRGBValue(x, y, red, green, blue);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override
    {
        SetRGBValue(x, y, col.red(), col.green(), col.blue());
    }

    void FillBitValue(bool bit) override { Fill(bit ? TMAX : 0u); }
    void FillGrayValue(float gray) override { Fill(R::FromFloat(gray)); }
    void FillGrayValue(unsigned int gray) override { Fill(gray); }
    void FillGrayAValue(float gray, float) override { Fill(R::FromFloat(gray)); }
    void FillGrayAValue(unsigned int gray, unsigned int) override { Fill(gray); }
    void FillRGBValue(float red, float green, float blue) override
    {
        Fill(R::FromFloat(image_detail::GreyOf(red, green, blue)));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        Fill(GreyOfInts(red, green, blue));
    }
    void FillRGBAValue(float red, float green, float blue, float) override { FillRGBValue(red, green, blue); }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int) override
    {
        FillRGBValue(red, green, blue);
    }
    void FillRGBFTValue(float red, float green, float blue, float, float) override
    {
        FillRGBValue(red, green, blue);
    }

private:
    std::vector<T> pixels;

    void Init()
    {
        pixels.resize(image_detail::CheckedSampleCount(width, height, 1, sizeof(T)));
        FillBitValue(false);
    }
    std::size_t Index(unsigned int x, unsigned int y) const { return std::size_t(y) * width + x; }
    void Store(unsigned int x, unsigned int y, unsigned int v)
    {
        QEL_IMAGE_CHECK_XY(x, y);
        pixels[Index(x, y)] = static_cast<T>(v);
    }
    void Fill(unsigned int v) { std::fill(pixels.begin(), pixels.end(), static_cast<T>(v)); }
    static unsigned int GreyOfInts(unsigned int r, unsigned int g, unsigned int b)
    {
        return R::FromFloat(image_detail::GreyOf(R::ToFloat(r), R::ToFloat(g), R::ToFloat(b)));
    }
};

template<typename T, unsigned int TMAX, Image::ImageDataType IDT>
class GrayAImage final : public Image
{
    typedef image_detail::LinearRange<TMAX> R;

public:
    GrayAImage(unsigned int w, unsigned int h) : Image(w, h, IDT) { Init(); }
    GrayAImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    GrayAImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    GrayAImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    ~GrayAImage() override {}

    using Image::GetRGBValue;
    using Image::GetRGBFTValue;

    bool IsOpaque() const override
    {
        for (std::size_t i = 1; i < pixels.size(); i += 2)
            if (pixels[i] != TMAX)
                return false;
        return true;
    }
    bool IsGrayscale() const override { return true; }
    bool IsColour() const override { return false; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return false; }
    bool HasAlphaChannel() const override { return true; }
    bool HasFilterTransmit() const override { return false; }
    unsigned int GetMaxIntValue() const override { return TMAX; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return pixels[Index(x, y)] != 0;
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return R::ToFloat(pixels[Index(x, y)]);
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const std::size_t i = Index(x, y);
        gray = R::ToFloat(pixels[i]);
        alpha = R::ToFloat(pixels[i + 1]);
    }
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override
    {
        red = green = blue = GetGrayValue(x, y);
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override
    {
        float g;
        GetGrayAValue(x, y, g, alpha);
        red = green = blue = g;
    }
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override
    {
        float g, a;
        GetGrayAValue(x, y, g, a);
        red = green = blue = g;
        filter = 0.0f;
        transm = 1.0f - a;
    }

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override { Store(x, y, bit ? TMAX : 0u, TMAX); }
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        Store(x, y, R::FromFloat(gray), TMAX);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override { Store(x, y, gray, TMAX); }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        Store(x, y, R::FromFloat(gray), R::FromFloat(alpha));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        Store(x, y, gray, alpha);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        SetGrayValue(x, y, image_detail::GreyOf(red, green, blue));
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        SetGrayValue(x, y, image_detail::GreyOf(R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue)));
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float alpha) override
    {
        SetGrayAValue(x, y, image_detail::GreyOf(red, green, blue), alpha);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override
    {
        SetGrayAValue(x, y, image_detail::GreyOf(R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue)),
                      R::ToFloat(alpha));
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float,
                       float transm) override
    {
        SetGrayAValue(x, y, image_detail::GreyOf(red, green, blue), 1.0f - transm);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override
    {
        SetRGBFTValue(x, y, col.red(), col.green(), col.blue(), col.filter(), col.transmit());
    }

    void FillBitValue(bool bit) override { Fill(bit ? TMAX : 0u, TMAX); }
    void FillGrayValue(float gray) override { Fill(R::FromFloat(gray), TMAX); }
    void FillGrayValue(unsigned int gray) override { Fill(gray, TMAX); }
    void FillGrayAValue(float gray, float alpha) override { Fill(R::FromFloat(gray), R::FromFloat(alpha)); }
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override { Fill(gray, alpha); }
    void FillRGBValue(float red, float green, float blue) override
    {
        FillGrayValue(image_detail::GreyOf(red, green, blue));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        FillGrayValue(image_detail::GreyOf(R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue)));
    }
    void FillRGBAValue(float red, float green, float blue, float alpha) override
    {
        FillGrayAValue(image_detail::GreyOf(red, green, blue), alpha);
    }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override
    {
        FillGrayAValue(image_detail::GreyOf(R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue)),
                       R::ToFloat(alpha));
    }
    void FillRGBFTValue(float red, float green, float blue, float, float transm) override
    {
        FillGrayAValue(image_detail::GreyOf(red, green, blue), 1.0f - transm);
    }

private:
    std::vector<T> pixels;

    void Init()
    {
        pixels.resize(image_detail::CheckedSampleCount(width, height, 2, sizeof(T)));
        FillBitValue(false);
    }
    std::size_t Index(unsigned int x, unsigned int y) const { return (std::size_t(y) * width + x) * 2; }
    void Store(unsigned int x, unsigned int y, unsigned int g, unsigned int a)
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const std::size_t i = Index(x, y);
        pixels[i] = static_cast<T>(g);
        pixels[i + 1] = static_cast<T>(a);
    }
    void Fill(unsigned int g, unsigned int a)
    {
        const T gv = static_cast<T>(g), av = static_cast<T>(a);
        for (std::size_t i = 0; i < pixels.size(); i += 2)
        {
            pixels[i] = gv;
            pixels[i + 1] = av;
        }
    }
};

template<typename T, unsigned int TMAX, Image::ImageDataType IDT>
class RGBImage final : public Image
{
    typedef image_detail::LinearRange<TMAX> R;

public:
    RGBImage(unsigned int w, unsigned int h) : Image(w, h, IDT) { Init(); }
    RGBImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    RGBImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    RGBImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    ~RGBImage() override {}

    using Image::GetRGBValue;
    using Image::GetRGBFTValue;

    bool IsOpaque() const override { return true; }
    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return false; }
    bool HasAlphaChannel() const override { return false; }
    bool HasFilterTransmit() const override { return false; }
    unsigned int GetMaxIntValue() const override { return TMAX; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        float r, g, b;
        GetRGBValue(x, y, r, g, b);
        return image_detail::BitOf(r, g, b);
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        float r, g, b;
        GetRGBValue(x, y, r, g, b);
        return image_detail::GreyOf(r, g, b);
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        gray = GetGrayValue(x, y);
        alpha = 1.0f;
    }
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const std::size_t i = Index(x, y);
        red = R::ToFloat(pixels[i]);
        green = R::ToFloat(pixels[i + 1]);
        blue = R::ToFloat(pixels[i + 2]);
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override
    {
        GetRGBValue(x, y, red, green, blue);
        alpha = 1.0f;
    }
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override
    {
        GetRGBValue(x, y, red, green, blue);
        filter = transm = 0.0f;
    }

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override
    {
        const unsigned int v = bit ? TMAX : 0u;
        Store(x, y, v, v, v);
    }
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        const unsigned int v = R::FromFloat(gray);
        Store(x, y, v, v, v);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override { Store(x, y, gray, gray, gray); }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float) override { SetGrayValue(x, y, gray); }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int) override
    {
        Store(x, y, gray, gray, gray);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        Store(x, y, R::FromFloat(red), R::FromFloat(green), R::FromFloat(blue));
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        Store(x, y, red, green, blue);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float) override
    {
        SetRGBValue(x, y, red, green, blue);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int) override
    {
        Store(x, y, red, green, blue);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float,
                       float) override
    {
        SetRGBValue(x, y, red, green, blue);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override
    {
        SetRGBValue(x, y, col.red(), col.green(), col.blue());
    }

    void FillBitValue(bool bit) override
    {
        const unsigned int v = bit ? TMAX : 0u;
        Fill(v, v, v);
    }
    void FillGrayValue(float gray) override
    {
        const unsigned int v = R::FromFloat(gray);
        Fill(v, v, v);
    }
    void FillGrayValue(unsigned int gray) override { Fill(gray, gray, gray); }
    void FillGrayAValue(float gray, float) override { FillGrayValue(gray); }
    void FillGrayAValue(unsigned int gray, unsigned int) override { Fill(gray, gray, gray); }
    void FillRGBValue(float red, float green, float blue) override
    {
        Fill(R::FromFloat(red), R::FromFloat(green), R::FromFloat(blue));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override { Fill(red, green, blue); }
    void FillRGBAValue(float red, float green, float blue, float) override { FillRGBValue(red, green, blue); }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int) override
    {
        Fill(red, green, blue);
    }
    void FillRGBFTValue(float red, float green, float blue, float, float) override
    {
        FillRGBValue(red, green, blue);
    }

private:
    std::vector<T> pixels;

    void Init()
    {
        pixels.resize(image_detail::CheckedSampleCount(width, height, 3, sizeof(T)));
        FillBitValue(false);
    }
    std::size_t Index(unsigned int x, unsigned int y) const { return (std::size_t(y) * width + x) * 3; }
    void Store(unsigned int x, unsigned int y, unsigned int r, unsigned int g, unsigned int b)
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const std::size_t i = Index(x, y);
        pixels[i] = static_cast<T>(r);
        pixels[i + 1] = static_cast<T>(g);
        pixels[i + 2] = static_cast<T>(b);
    }
    void Fill(unsigned int r, unsigned int g, unsigned int b)
    {
        const T rv = static_cast<T>(r), gv = static_cast<T>(g), bv = static_cast<T>(b);
        if (rv == gv && gv == bv)
        {
            std::fill(pixels.begin(), pixels.end(), rv);
            return;
        }
        for (std::size_t i = 0; i < pixels.size(); i += 3)
        {
            pixels[i] = rv;
            pixels[i + 1] = gv;
            pixels[i + 2] = bv;
        }
    }
};

template<typename T, unsigned int TMAX, Image::ImageDataType IDT>
class RGBAImage final : public Image
{
    typedef image_detail::LinearRange<TMAX> R;

public:
    RGBAImage(unsigned int w, unsigned int h) : Image(w, h, IDT) { Init(); }
    RGBAImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    RGBAImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    RGBAImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Image(w, h, IDT, m) { Init(); }
    ~RGBAImage() override {}

    using Image::GetRGBValue;
    using Image::GetRGBFTValue;

    bool IsOpaque() const override
    {
        for (std::size_t i = 3; i < pixels.size(); i += 4)
            if (pixels[i] != TMAX)
                return false;
        return true;
    }
    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return false; }
    bool HasAlphaChannel() const override { return true; }
    bool HasFilterTransmit() const override { return false; }
    unsigned int GetMaxIntValue() const override { return TMAX; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        float r, g, b, a;
        GetRGBAValue(x, y, r, g, b, a);
        return image_detail::BitOf(r, g, b);
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        float r, g, b, a;
        GetRGBAValue(x, y, r, g, b, a);
        return image_detail::GreyOf(r, g, b);
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        float r, g, b;
        GetRGBAValue(x, y, r, g, b, alpha);
        gray = image_detail::GreyOf(r, g, b);
    }
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override
    {
        float a;
        GetRGBAValue(x, y, red, green, blue, a);
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const std::size_t i = Index(x, y);
        red = R::ToFloat(pixels[i]);
        green = R::ToFloat(pixels[i + 1]);
        blue = R::ToFloat(pixels[i + 2]);
        alpha = R::ToFloat(pixels[i + 3]);
    }
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override
    {
        float a;
        GetRGBAValue(x, y, red, green, blue, a);
        filter = 0.0f;
        transm = 1.0f - a;
    }

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override
    {
        const unsigned int v = bit ? TMAX : 0u;
        Store(x, y, v, v, v, TMAX);
    }
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        const unsigned int v = R::FromFloat(gray);
        Store(x, y, v, v, v, TMAX);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        Store(x, y, gray, gray, gray, TMAX);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        const unsigned int v = R::FromFloat(gray);
        Store(x, y, v, v, v, R::FromFloat(alpha));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        Store(x, y, gray, gray, gray, alpha);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        Store(x, y, R::FromFloat(red), R::FromFloat(green), R::FromFloat(blue), TMAX);
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        Store(x, y, red, green, blue, TMAX);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float alpha) override
    {
        Store(x, y, R::FromFloat(red), R::FromFloat(green), R::FromFloat(blue), R::FromFloat(alpha));
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override
    {
        Store(x, y, red, green, blue, alpha);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float,
                       float transm) override
    {
        SetRGBAValue(x, y, red, green, blue, 1.0f - transm);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override
    {
        SetRGBAValue(x, y, col.red(), col.green(), col.blue(), 1.0f - col.transmit());
    }

    void FillBitValue(bool bit) override
    {
        const unsigned int v = bit ? TMAX : 0u;
        Fill(v, v, v, TMAX);
    }
    void FillGrayValue(float gray) override
    {
        const unsigned int v = R::FromFloat(gray);
        Fill(v, v, v, TMAX);
    }
    void FillGrayValue(unsigned int gray) override { Fill(gray, gray, gray, TMAX); }
    void FillGrayAValue(float gray, float alpha) override
    {
        const unsigned int v = R::FromFloat(gray);
        Fill(v, v, v, R::FromFloat(alpha));
    }
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override { Fill(gray, gray, gray, alpha); }
    void FillRGBValue(float red, float green, float blue) override
    {
        Fill(R::FromFloat(red), R::FromFloat(green), R::FromFloat(blue), TMAX);
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        Fill(red, green, blue, TMAX);
    }
    void FillRGBAValue(float red, float green, float blue, float alpha) override
    {
        Fill(R::FromFloat(red), R::FromFloat(green), R::FromFloat(blue), R::FromFloat(alpha));
    }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override
    {
        Fill(red, green, blue, alpha);
    }
    void FillRGBFTValue(float red, float green, float blue, float, float transm) override
    {
        FillRGBAValue(red, green, blue, 1.0f - transm);
    }

private:
    std::vector<T> pixels;

    void Init()
    {
        pixels.resize(image_detail::CheckedSampleCount(width, height, 4, sizeof(T)));
        FillBitValue(false);
    }
    std::size_t Index(unsigned int x, unsigned int y) const { return (std::size_t(y) * width + x) * 4; }
    void Store(unsigned int x, unsigned int y, unsigned int r, unsigned int g, unsigned int b, unsigned int a)
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const std::size_t i = Index(x, y);
        pixels[i] = static_cast<T>(r);
        pixels[i + 1] = static_cast<T>(g);
        pixels[i + 2] = static_cast<T>(b);
        pixels[i + 3] = static_cast<T>(a);
    }
    void Fill(unsigned int r, unsigned int g, unsigned int b, unsigned int a)
    {
        const T rv = static_cast<T>(r), gv = static_cast<T>(g), bv = static_cast<T>(b), av = static_cast<T>(a);
        for (std::size_t i = 0; i < pixels.size(); i += 4)
        {
            pixels[i] = rv;
            pixels[i + 1] = gv;
            pixels[i + 2] = bv;
            pixels[i + 3] = av;
        }
    }
};

// The five-float RGBFT conversions over a pixel store, shared by the
// in-memory float image and the disk-backed one. Store provides
//   void Get(unsigned int x, unsigned int y, float (&p)[5]) const;
//   void Set(unsigned int x, unsigned int y, const float (&p)[5]);
//   void Fill(const float (&p)[5]);
// Coordinates are checked here, before the store is touched. Integer
// arguments are scaled by 1/255, whatever their origin.
template<class Store>
class BasicRGBFTImage : public Image
{
    typedef image_detail::LinearRange<255> R;

public:
    using Image::GetRGBValue;
    using Image::GetRGBFTValue;

    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool IsFloat() const override { return true; }
    bool IsInt() const override { return false; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return false; }
    bool HasAlphaChannel() const override { return false; }
    bool HasFilterTransmit() const override { return true; }
    unsigned int GetMaxIntValue() const override { return 255; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        float p[5];
        Load(x, y, p);
        return image_detail::BitOf(p[0], p[1], p[2]);
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        float p[5];
        Load(x, y, p);
        return image_detail::GreyOf(p[0], p[1], p[2]);
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        float p[5];
        Load(x, y, p);
        gray = image_detail::GreyOf(p[0], p[1], p[2]);
        alpha = 1.0f - p[4];
    }
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override
    {
        float p[5];
        Load(x, y, p);
        red = p[0];
        green = p[1];
        blue = p[2];
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override
    {
        float p[5];
        Load(x, y, p);
        red = p[0];
        green = p[1];
        blue = p[2];
        alpha = 1.0f - p[4];
    }
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override
    {
        float p[5];
        Load(x, y, p);
        red = p[0];
        green = p[1];
        blue = p[2];
        filter = p[3];
        transm = p[4];
    }

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override
    {
        SetGrayValue(x, y, bit ? 1.0f : 0.0f);
    }
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        Put(x, y, gray, gray, gray, 0.0f, 0.0f);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        SetGrayValue(x, y, R::ToFloat(gray));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        Put(x, y, gray, gray, gray, 0.0f, 1.0f - alpha);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        const float g = R::ToFloat(gray);
        Put(x, y, g, g, g, 0.0f, 1.0f - R::ToFloat(alpha));
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        Put(x, y, red, green, blue, 0.0f, 0.0f);
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        Put(x, y, R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue), 0.0f, 0.0f);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float alpha) override
    {
        Put(x, y, red, green, blue, 0.0f, 1.0f - alpha);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override
    {
        Put(x, y, R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue), 0.0f, 1.0f - R::ToFloat(alpha));
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float filter,
                       float transm) override
    {
        Put(x, y, red, green, blue, filter, transm);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override
    {
        Put(x, y, col.red(), col.green(), col.blue(), col.filter(), col.transmit());
    }

    void FillBitValue(bool bit) override { FillGrayValue(bit ? 1.0f : 0.0f); }
    void FillGrayValue(float gray) override { FillAll(gray, gray, gray, 0.0f, 0.0f); }
    void FillGrayValue(unsigned int gray) override { FillGrayValue(R::ToFloat(gray)); }
    void FillGrayAValue(float gray, float alpha) override { FillAll(gray, gray, gray, 0.0f, 1.0f - alpha); }
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override
    {
        const float g = R::ToFloat(gray);
        FillAll(g, g, g, 0.0f, 1.0f - R::ToFloat(alpha));
    }
    void FillRGBValue(float red, float green, float blue) override { FillAll(red, green, blue, 0.0f, 0.0f); }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        FillAll(R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue), 0.0f, 0.0f);
    }
    void FillRGBAValue(float red, float green, float blue, float alpha) override
    {
        FillAll(red, green, blue, 0.0f, 1.0f - alpha);
    }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override
    {
        FillAll(R::ToFloat(red), R::ToFloat(green), R::ToFloat(blue), 0.0f, 1.0f - R::ToFloat(alpha));
    }
    void FillRGBFTValue(float red, float green, float blue, float filter, float transm) override
    {
        FillAll(red, green, blue, filter, transm);
    }

protected:
    // The store is built from (w, h, storeParam).
    BasicRGBFTImage(unsigned int w, unsigned int h, std::int64_t storeParam)
        : Image(w, h, RGBFTFloat), store(w, h, storeParam)
    {
    }
    template<typename M>
    BasicRGBFTImage(unsigned int w, unsigned int h, const std::vector<M>& m, std::int64_t storeParam)
        : Image(w, h, RGBFTFloat, m), store(w, h, storeParam)
    {
    }
    ~BasicRGBFTImage() override {}

    // Mutable: reading the disk-backed store moves its cached block.
    mutable Store store;

private:
    void Load(unsigned int x, unsigned int y, float (&p)[5]) const
    {
        QEL_IMAGE_CHECK_XY(x, y);
        store.Get(x, y, p);
    }
    void Put(unsigned int x, unsigned int y, float r, float g, float b, float f, float t)
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const float p[5] = {r, g, b, f, t};
        store.Set(x, y, p);
    }
    void FillAll(float r, float g, float b, float f, float t)
    {
        const float p[5] = {r, g, b, f, t};
        store.Fill(p);
    }
};

namespace image_detail
{

// Five floats per pixel in one contiguous array.
class MemoryRGBFTStore
{
public:
    MemoryRGBFTStore(unsigned int w, unsigned int h, std::int64_t)
        : width(w), pixels(CheckedSampleCount(w, h, 5, sizeof(float)), 0.0f)
    {
    }

    void Get(unsigned int x, unsigned int y, float (&p)[5]) const
    {
        const float* s = &pixels[Index(x, y)];
        for (int c = 0; c < 5; ++c)
            p[c] = s[c];
    }
    void Set(unsigned int x, unsigned int y, const float (&p)[5])
    {
        float* s = &pixels[Index(x, y)];
        for (int c = 0; c < 5; ++c)
            s[c] = p[c];
    }
    void Fill(const float (&p)[5])
    {
        for (std::size_t i = 0; i < pixels.size(); i += 5)
            for (int c = 0; c < 5; ++c)
                pixels[i + c] = p[c];
    }
    const std::vector<float>& Samples() const { return pixels; }

private:
    unsigned int width;
    std::vector<float> pixels;

    std::size_t Index(unsigned int x, unsigned int y) const { return (std::size_t(y) * width + x) * 5; }
};

} // namespace image_detail

// In-memory red, green, blue, filter and transmit floats.
class RGBFTImage final : public BasicRGBFTImage<image_detail::MemoryRGBFTStore>
{
public:
    RGBFTImage(unsigned int w, unsigned int h);
    RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m);
    RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m);
    RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m);
    ~RGBFTImage() override;

    // No pixel has transmit above 0 (a NaN transmit counts as not opaque;
    // filter is not looked at).
    bool IsOpaque() const override;
};

typedef GrayImage<std::uint8_t, 255, Image::GrayLinear8> Gray8Image;
typedef GrayImage<std::uint16_t, 65535, Image::GrayLinear16> Gray16Image;
typedef GrayAImage<std::uint8_t, 255, Image::GrayAlphaLinear8> GrayA8Image;
typedef GrayAImage<std::uint16_t, 65535, Image::GrayAlphaLinear16> GrayA16Image;
typedef RGBImage<std::uint8_t, 255, Image::RGBLinear8> RGB8Image;
typedef RGBImage<std::uint16_t, 65535, Image::RGBLinear16> RGB16Image;
typedef RGBAImage<std::uint8_t, 255, Image::RGBALinear8> RGBA8Image;
typedef RGBAImage<std::uint16_t, 65535, Image::RGBALinear16> RGBA16Image;

} // namespace qel_base

#endif
