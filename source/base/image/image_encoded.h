// In-memory containers of gamma-encoded samples: RGB, RGBA, grey and grey
// with alpha at 8 or 16 bits. Colour and grey samples are kept exactly as a
// file holds them, encoded through the image's curve, and decoded on every
// read through the curve's lookup table; alpha samples are always linear.
//
// Float arguments are encoded (unless the curve is neutral) and then
// quantised with rounding, clamped to 0..max (a NaN gives 0). Integer
// arguments are samples of the image's own range, stored as given (kept to
// the sample width); where an integer is looked up in the decoding table it
// is first clamped to 0..max.
#ifndef QEL_BASE_IMAGE_IMAGE_ENCODED_H
#define QEL_BASE_IMAGE_IMAGE_ENCODED_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/image/image.h"
#include "base/image/image_linear.h"

namespace qel_base
{

// What the four encoded templates share: the samples, the curve with its
// decoding table, and the conversions.
template<typename T, unsigned int TMAX, Image::ImageDataType IDT, unsigned int CH>
class NonlinearImageBase : public Image
{
public:
    using Image::GetRGBValue;
    using Image::GetRGBFTValue;

    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return true; }
    bool HasFilterTransmit() const override { return false; }
    unsigned int GetMaxIntValue() const override { return TMAX; }

    // Offers the image the curve the caller would otherwise decode with.
    // On acceptance the image decodes with it and the caller's handle holds
    // the image's former (neutral) curve.
    bool TryDeferDecoding(GammaCurvePtr& g, unsigned int max) override
    {
        if (max != TMAX)
            return false;
        if (gamma && !gamma->IsNeutral())
            return !g;
        if (!g)
            return true; // nothing to decode with: keep the neutral curve
        const float* lut = g->GetLookupTable(TMAX);
        std::swap(gamma, g);
        gammaLUT = lut;
        encodes = !gamma->IsNeutral();
        return true;
    }

protected:
    template<typename... M>
    NonlinearImageBase(unsigned int w, unsigned int h, const M&... m)
        : Image(w, h, IDT, m...), gamma(NeutralGammaCurve::Get()), gammaLUT(nullptr), encodes(false)
    {
        gammaLUT = gamma->GetLookupTable(TMAX);
        pixels.resize(image_detail::CheckedSampleCount(w, h, CH, sizeof(T)));
    }
    ~NonlinearImageBase() override {}

    std::vector<T> pixels;
    GammaCurvePtr gamma;
    const float* gammaLUT;
    bool encodes; // the curve is not neutral

    // The single-precision reciprocal of max, for alpha samples.
    static constexpr float kRecip = image_detail::LinearRange<TMAX>::kRecip;

    std::size_t Index(unsigned int x, unsigned int y) const { return (std::size_t(y) * width + x) * CH; }

    // q(v): floor(max x v + 0.5) for 0 <= v <= 1, max above 1, 0 below 0 or
    // for a NaN.
    static unsigned int Quantise(float v)
    {
        if (!(v >= 0.0f))
            return 0;
        if (v > 1.0f)
            return TMAX;
        return static_cast<unsigned int>(std::floor(float(TMAX) * v + 0.5f));
    }
    // e(v): the curve's encoding (unless neutral), then q().
    unsigned int EncodeQuantise(float v) const { return Quantise(encodes ? gamma->Encode(v) : v); }
    // The integer part of a x max, clamped to 0..max (a NaN gives 0).
    static unsigned int TruncateAlpha(float a) { return image_detail::LinearRange<TMAX>::FromFloat(a); }
    float Decode(unsigned int s) const { return gammaLUT[s]; }
    // Decoding of a caller's integer, clamped into the table.
    float DecodeArgument(unsigned int s) const { return gammaLUT[std::min(s, TMAX)]; }
    static float AlphaOf(unsigned int a) { return float(a) * kRecip; }
};

template<typename T, unsigned int TMAX, Image::ImageDataType IDT>
class NonlinearRGBImage final : public NonlinearImageBase<T, TMAX, IDT, 3>
{
    typedef NonlinearImageBase<T, TMAX, IDT, 3> Base;
    using Base::pixels;
    using Base::Index;
    using Base::width;
    using Base::height;

public:
    typedef Image::RGBMapEntry RGBMapEntry;
    typedef Image::RGBAMapEntry RGBAMapEntry;
    typedef Image::RGBFTMapEntry RGBFTMapEntry;

    NonlinearRGBImage(unsigned int w, unsigned int h) : Base(w, h) { this->FillBitValue(false); }
    NonlinearRGBImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearRGBImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearRGBImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    ~NonlinearRGBImage() override {}

    using Base::GetRGBValue;
    using Base::GetRGBFTValue;

    bool IsOpaque() const override { return true; }
    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool HasAlphaChannel() const override { return false; }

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
        red = this->Decode(pixels[i]);
        green = this->Decode(pixels[i + 1]);
        blue = this->Decode(pixels[i + 2]);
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

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override { SetGrayValue(x, y, bit ? TMAX : 0u); }
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        const unsigned int v = this->EncodeQuantise(gray);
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
        Store(x, y, this->EncodeQuantise(red), this->EncodeQuantise(green), this->EncodeQuantise(blue));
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

    void FillBitValue(bool bit) override { FillGrayValue(bit ? TMAX : 0u); }
    void FillGrayValue(float gray) override
    {
        const unsigned int v = this->EncodeQuantise(gray);
        Fill(v, v, v);
    }
    void FillGrayValue(unsigned int gray) override { Fill(gray, gray, gray); }
    void FillGrayAValue(float gray, float) override { FillGrayValue(gray); }
    void FillGrayAValue(unsigned int gray, unsigned int) override { Fill(gray, gray, gray); }
    void FillRGBValue(float red, float green, float blue) override
    {
        Fill(this->EncodeQuantise(red), this->EncodeQuantise(green), this->EncodeQuantise(blue));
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
class NonlinearRGBAImage final : public NonlinearImageBase<T, TMAX, IDT, 4>
{
    typedef NonlinearImageBase<T, TMAX, IDT, 4> Base;
    using Base::pixels;
    using Base::Index;
    using Base::width;
    using Base::height;

public:
    typedef Image::RGBMapEntry RGBMapEntry;
    typedef Image::RGBAMapEntry RGBAMapEntry;
    typedef Image::RGBFTMapEntry RGBFTMapEntry;

    NonlinearRGBAImage(unsigned int w, unsigned int h) : Base(w, h) { this->FillBitValue(false); }
    NonlinearRGBAImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearRGBAImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearRGBAImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    ~NonlinearRGBAImage() override {}

    using Base::GetRGBValue;
    using Base::GetRGBFTValue;

    bool IsOpaque() const override
    {
        for (std::size_t i = 3; i < pixels.size(); i += 4)
            if (pixels[i] != TMAX)
                return false;
        return true;
    }
    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool HasAlphaChannel() const override { return true; }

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
        red = this->Decode(pixels[i]);
        green = this->Decode(pixels[i + 1]);
        blue = this->Decode(pixels[i + 2]);
        alpha = Base::AlphaOf(pixels[i + 3]);
    }
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override
    {
        float a;
        GetRGBAValue(x, y, red, green, blue, a);
        filter = 0.0f;
        transm = 1.0f - a;
    }

    void SetBitValue(unsigned int x, unsigned int y, bool bit) override { SetGrayValue(x, y, bit ? TMAX : 0u); }
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override { SetGrayAValue(x, y, gray, 1.0f); }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        Store(x, y, gray, gray, gray, TMAX);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        const unsigned int v = this->EncodeQuantise(gray);
        Store(x, y, v, v, v, Base::Quantise(alpha));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        Store(x, y, gray, gray, gray, alpha);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        SetRGBAValue(x, y, red, green, blue, 1.0f);
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        Store(x, y, red, green, blue, TMAX);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float alpha) override
    {
        Store(x, y, this->EncodeQuantise(red), this->EncodeQuantise(green), this->EncodeQuantise(blue),
              Base::Quantise(alpha));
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

    void FillBitValue(bool bit) override { FillGrayValue(bit ? TMAX : 0u); }
    void FillGrayValue(float gray) override { FillGrayAValue(gray, 1.0f); }
    void FillGrayValue(unsigned int gray) override { Fill(gray, gray, gray, TMAX); }
    void FillGrayAValue(float gray, float alpha) override
    {
        const unsigned int v = this->EncodeQuantise(gray);
        Fill(v, v, v, Base::Quantise(alpha));
    }
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override { Fill(gray, gray, gray, alpha); }
    void FillRGBValue(float red, float green, float blue) override { FillRGBAValue(red, green, blue, 1.0f); }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        Fill(red, green, blue, TMAX);
    }
    void FillRGBAValue(float red, float green, float blue, float alpha) override
    {
        Fill(this->EncodeQuantise(red), this->EncodeQuantise(green), this->EncodeQuantise(blue),
             Base::Quantise(alpha));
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

template<typename T, unsigned int TMAX, Image::ImageDataType IDT>
class NonlinearGrayImage final : public NonlinearImageBase<T, TMAX, IDT, 1>
{
    typedef NonlinearImageBase<T, TMAX, IDT, 1> Base;
    using Base::pixels;
    using Base::Index;
    using Base::width;
    using Base::height;

public:
    typedef Image::RGBMapEntry RGBMapEntry;
    typedef Image::RGBAMapEntry RGBAMapEntry;
    typedef Image::RGBFTMapEntry RGBFTMapEntry;

    NonlinearGrayImage(unsigned int w, unsigned int h) : Base(w, h) { this->FillBitValue(false); }
    NonlinearGrayImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearGrayImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearGrayImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    ~NonlinearGrayImage() override {}

    using Base::GetRGBValue;
    using Base::GetRGBFTValue;

    bool IsOpaque() const override { return true; }
    bool IsGrayscale() const override { return true; }
    bool IsColour() const override { return false; }
    bool HasAlphaChannel() const override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return pixels[Index(x, y)] != 0;
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return this->Decode(pixels[Index(x, y)]);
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
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        Store(x, y, this->EncodeQuantise(gray));
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override { Store(x, y, gray); }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float) override
    {
        Store(x, y, this->EncodeQuantise(gray));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int) override
    {
        Store(x, y, gray);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        SetGrayValue(x, y, image_detail::GreyOf(red, green, blue));
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        SetGrayValue(x, y, GreyOfArguments(red, green, blue));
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
    void FillGrayValue(float gray) override { Fill(this->EncodeQuantise(gray)); }
    void FillGrayValue(unsigned int gray) override { Fill(gray); }
    void FillGrayAValue(float gray, float) override { FillGrayValue(gray); }
    void FillGrayAValue(unsigned int gray, unsigned int) override { Fill(gray); }
    void FillRGBValue(float red, float green, float blue) override
    {
        FillGrayValue(image_detail::GreyOf(red, green, blue));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        FillGrayValue(GreyOfArguments(red, green, blue));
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
    float GreyOfArguments(unsigned int r, unsigned int g, unsigned int b) const
    {
        return image_detail::GreyOf(this->DecodeArgument(r), this->DecodeArgument(g), this->DecodeArgument(b));
    }
    void Store(unsigned int x, unsigned int y, unsigned int v)
    {
        QEL_IMAGE_CHECK_XY(x, y);
        pixels[Index(x, y)] = static_cast<T>(v);
    }
    void Fill(unsigned int v) { std::fill(pixels.begin(), pixels.end(), static_cast<T>(v)); }
};

template<typename T, unsigned int TMAX, Image::ImageDataType IDT>
class NonlinearGrayAImage final : public NonlinearImageBase<T, TMAX, IDT, 2>
{
    typedef NonlinearImageBase<T, TMAX, IDT, 2> Base;
    using Base::pixels;
    using Base::Index;
    using Base::width;
    using Base::height;

public:
    typedef Image::RGBMapEntry RGBMapEntry;
    typedef Image::RGBAMapEntry RGBAMapEntry;
    typedef Image::RGBFTMapEntry RGBFTMapEntry;

    NonlinearGrayAImage(unsigned int w, unsigned int h) : Base(w, h) { this->FillBitValue(false); }
    NonlinearGrayAImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearGrayAImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    NonlinearGrayAImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Base(w, h, m)
    {
        this->FillBitValue(false);
    }
    ~NonlinearGrayAImage() override {}

    using Base::GetRGBValue;
    using Base::GetRGBFTValue;

    bool IsOpaque() const override
    {
        for (std::size_t i = 1; i < pixels.size(); i += 2)
            if (pixels[i] != TMAX)
                return false;
        return true;
    }
    bool IsGrayscale() const override { return true; }
    bool IsColour() const override { return false; }
    bool HasAlphaChannel() const override { return true; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return pixels[Index(x, y)] != 0;
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return this->Decode(pixels[Index(x, y)]);
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const std::size_t i = Index(x, y);
        gray = this->Decode(pixels[i]);
        alpha = Base::AlphaOf(pixels[i + 1]);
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
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override { SetGrayAValue(x, y, gray, 1.0f); }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override { Store(x, y, gray, TMAX); }
    // Alpha is the integer part of alpha x max, clamped to 0..max.
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        Store(x, y, this->EncodeQuantise(gray), Base::TruncateAlpha(alpha));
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
        SetGrayValue(x, y, GreyOfArguments(red, green, blue));
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float alpha) override
    {
        SetGrayAValue(x, y, image_detail::GreyOf(red, green, blue), alpha);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override
    {
        SetGrayAValue(x, y, GreyOfArguments(red, green, blue), Base::AlphaOf(alpha));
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

    // The fills quantise a float alpha with rounding.
    void FillBitValue(bool bit) override { Fill(bit ? TMAX : 0u, TMAX); }
    void FillGrayValue(float gray) override { FillGrayAValue(gray, 1.0f); }
    void FillGrayValue(unsigned int gray) override { Fill(gray, TMAX); }
    void FillGrayAValue(float gray, float alpha) override
    {
        Fill(this->EncodeQuantise(gray), Base::Quantise(alpha));
    }
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override { Fill(gray, alpha); }
    void FillRGBValue(float red, float green, float blue) override
    {
        FillGrayValue(image_detail::GreyOf(red, green, blue));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        FillGrayValue(GreyOfArguments(red, green, blue));
    }
    void FillRGBAValue(float red, float green, float blue, float alpha) override
    {
        FillGrayAValue(image_detail::GreyOf(red, green, blue), alpha);
    }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override
    {
        FillGrayAValue(GreyOfArguments(red, green, blue), Base::AlphaOf(alpha));
    }
    void FillRGBFTValue(float red, float green, float blue, float, float transm) override
    {
        FillGrayAValue(image_detail::GreyOf(red, green, blue), 1.0f - transm);
    }

private:
    float GreyOfArguments(unsigned int r, unsigned int g, unsigned int b) const
    {
        return image_detail::GreyOf(this->DecodeArgument(r), this->DecodeArgument(g), this->DecodeArgument(b));
    }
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

typedef NonlinearRGBImage<std::uint8_t, 255, Image::RGBEncoded8> NonlinearRGB8Image;
typedef NonlinearRGBImage<std::uint16_t, 65535, Image::RGBEncoded16> NonlinearRGB16Image;
typedef NonlinearRGBAImage<std::uint8_t, 255, Image::RGBAEncoded8> NonlinearRGBA8Image;
typedef NonlinearRGBAImage<std::uint16_t, 65535, Image::RGBAEncoded16> NonlinearRGBA16Image;
typedef NonlinearGrayImage<std::uint8_t, 255, Image::GrayEncoded8> NonlinearGray8Image;
typedef NonlinearGrayImage<std::uint16_t, 65535, Image::GrayEncoded16> NonlinearGray16Image;
typedef NonlinearGrayAImage<std::uint8_t, 255, Image::GrayAlphaEncoded8> NonlinearGrayA8Image;
typedef NonlinearGrayAImage<std::uint16_t, 65535, Image::GrayAlphaEncoded16> NonlinearGrayA16Image;

} // namespace qel_base

#endif
