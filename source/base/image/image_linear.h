// In-memory containers of integer samples in four layout families (grey,
// grey with alpha, RGB and RGBA, at 8 or 16 bits), each written once over a
// sample codec, and the five-float RGBFT image. This header instantiates
// the families with the linear codec; image_encoded.h does so with the
// gamma-encoded one.
//
// Linear samples s stand for s / max. Float arguments are quantised by
// truncation after clamping to 0..1 (a NaN gives 0); integer arguments are
// stored as given, kept to the sample width. Every new container reads as
// opaque black.
#ifndef QEL_BASE_IMAGE_IMAGE_LINEAR_H
#define QEL_BASE_IMAGE_IMAGE_LINEAR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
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
template <unsigned int TMAX> struct LinearRange
{
    // The single-precision value nearest to 1 / TMAX.
    static constexpr float kRecip = float(1.0 / double(TMAX));

    // There is no clamp: with TMAX 255, a sample of 51 gives about 0.2, but an argument of 510
    // gives about 2.
    static float ToFloat(unsigned int s) { return float(s) * kRecip; }

    // Truncation of v x TMAX toward zero, after clamping to 0..TMAX (so
    // values just above 1 give TMAX, and NaN gives 0).
    static unsigned int FromFloat(float v)
    {
        // With TMAX 255, 0.5 becomes 127.5 and is stored as 127, 1.2 becomes 306 and is stored as
        // 255, and -0.1 is stored as 0.
        const float p = v * float(TMAX);
        // Written as a negated comparison because every comparison with a NaN is false; testing p
        // <= 0 would let a NaN through to the cast.
        if (!(p > 0.0f))
            return 0;
        // Has to precede the cast, since converting a float that the integer type cannot hold is
        // undefined. Positive infinity also ends here.
        if (p >= float(TMAX))
            return TMAX;
        return static_cast<unsigned int>(static_cast<std::int32_t>(p));
    }
};

// A sample codec turns the colour and grey samples of a layout family into
// floats and back; alpha samples are always linear. The families call it
// directly (no virtual dispatch), through:
//   kGammaEncoded                    what IsGammaEncoded answers
//   float Decode(s)                  a stored sample (0..TMAX)
//   float DecodeArgument(s)          a caller's integer, any value
//   unsigned int Encode(v)           a float colour or grey value
//   unsigned int QuantiseAlpha(a)    a float alpha, where the family does
//                                    not truncate it
//   bool TryDeferDecoding(g, max)    the Image operation of that name
// The linear codec is stateless.
template <unsigned int TMAX> struct LinearCodec
{
    typedef LinearRange<TMAX> R;

    static constexpr bool kGammaEncoded = false;

    static float Decode(unsigned int s) { return R::ToFloat(s); }
    // Unlike the gamma codec, which clamps into its table, this lets an argument above TMAX decode
    // to more than 1: 300 at 8 bits gives about 1.18. Encoding the result clamps it again.
    static float DecodeArgument(unsigned int s) { return R::ToFloat(s); }
    static unsigned int Encode(float v) { return R::FromFloat(v); }
    // Truncates like Encode, so 0.5 at 8 bits gives 127; the gamma codec rounds and gives 128.
    static unsigned int QuantiseAlpha(float a) { return R::FromFloat(a); }
    // The refusal leaves the caller's curve handle untouched, so decoding remains the caller's
    // work.
    static bool TryDeferDecoding(GammaCurvePtr&, unsigned int) { return false; }
};

// What every family shares: the interleaved samples, the codec, the
// classification queries, the operations answered alike by every family
// and the constructors, which leave the image opaque black (colour samples
// 0, alpha max). Channel c of pixel (x, y) is sample (y x width + x) x CH
// + c; with 2 or 4 channels the last one is alpha. D is the family, whose
// overriders the shared operations call by name (bound statically).
template <class D, typename T, unsigned int TMAX, Image::ImageDataType IDT, unsigned int CH, class C>
class IntSampleImage : public Image
{
public:
    // Decides at compile time whether Init sets alpha samples and whether IsOpaque has anything to
    // scan.
    static constexpr bool kHasAlpha = (CH == 2 || CH == 4);

    // Public so that the families can inherit them; the class is abstract.
    IntSampleImage(unsigned int w, unsigned int h) : Image(w, h, IDT) { Init(); }
    // The map goes to the Image constructor only. No entry is turned into samples here, so the
    // pixels start out the same as without a map.
    IntSampleImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m) : Image(w, h, IDT, m)
    {
        Init();
    }
    IntSampleImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m) : Image(w, h, IDT, m)
    {
        Init();
    }
    IntSampleImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m) : Image(w, h, IDT, m)
    {
        // Init reads width and height from the Image base and fills the pixels member, so it can
        // run only in the constructor body, after both exist.
        Init();
    }
    ~IntSampleImage() override {}

    using Image::GetRGBFTValue;
    using Image::GetRGBValue;

    // Without an alpha channel the answer is true at no cost. Otherwise the alpha samples are
    // visited, at indices 3, 7, 11 and so on for four channels, until one differs from TMAX. An
    // opaque image is thus scanned to its end on every call, as nothing is remembered between
    // calls.
    bool IsOpaque() const override
    {
        if constexpr (kHasAlpha)
        {
            for (std::size_t i = CH - 1; i < pixels.size(); i += CH)
                if (pixels[i] != TMAX)
                    return false;
        }
        return true;
    }
    // One or two channels mean grey, three or four mean colour, so exactly one of this and
    // IsColour is true.
    bool IsGrayscale() const override { return CH <= 2; }
    bool IsColour() const override { return CH >= 3; }
    bool IsFloat() const override { return false; }
    bool IsInt() const override { return true; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return C::kGammaEncoded; }
    bool HasAlphaChannel() const override { return kHasAlpha; }
    bool HasFilterTransmit() const override { return false; }
    unsigned int GetMaxIntValue() const override { return TMAX; }
    // The codec alone decides. When it accepts, no stored sample is rewritten; the samples already
    // present are simply read through the new curve from then on.
    bool TryDeferDecoding(GammaCurvePtr& g, unsigned int max) override
    {
        return codec.TryDeferDecoding(g, max);
    }

    // Filter is 0 and transmit 1 - alpha (0 for the opaque families).
    void GetRGBFTValue(unsigned int x, unsigned int y, float& red, float& green, float& blue, float& filter,
                       float& transm) const override
    {
        float a;
        // The coordinates are checked by the family's method, not here. At 8 bits a stored alpha
        // of 51 reads as about 0.2 and so gives a transmit of about 0.8.
        Self().D::GetRGBAValue(x, y, red, green, blue, a);
        filter = 0.0f;
        transm = 1.0f - a;
    }
    void SetBitValue(unsigned int x, unsigned int y, bool bit) override
    {
        // Both values are unsigned, which selects the integer overload: the sample becomes TMAX or
        // 0 directly, without passing through the codec. In the families with alpha, that overload
        // also makes the pixel opaque.
        Self().D::SetGrayValue(x, y, bit ? TMAX : 0u);
    }
    // Filter is dropped; alpha is 1 - transmit.
    void SetRGBFTValue(unsigned int x, unsigned int y, float red, float green, float blue, float,
                       float transm) override
    {
        Self().D::SetRGBAValue(x, y, red, green, blue, 1.0f - transm);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override
    {
        // The filter of col is not read, so a colour with filter 0.5 and transmit 0.25 is stored
        // with alpha 0.75 and reads back with filter 0 and a transmit near 0.25.
        Self().D::SetRGBAValue(x, y, col.red(), col.green(), col.blue(), 1.0f - col.transmit());
    }
    void FillBitValue(bool bit) override { Self().D::FillGrayValue(bit ? TMAX : 0u); }
    void FillRGBFTValue(float red, float green, float blue, float, float transm) override
    {
        Self().D::FillRGBAValue(red, green, blue, 1.0f - transm);
    }

protected:
    // The attribute lets a codec without data members, such as the linear one, take no room in the
    // image. The gamma codec holds its curve here, so each image decodes with its own.
    [[no_unique_address]] C codec;
    // Sized once by Init to a multiple of CH. The loops that step by CH rely on that when they
    // reach the last pixel.
    std::vector<T> pixels;

    // Valid because D is the class that derives from this one. It must not be used from the
    // constructors here, since the D part does not exist yet at that point.
    D& Self() { return static_cast<D&>(*this); }
    const D& Self() const { return static_cast<const D&>(*this); }

    // The first sample of a pixel whose coordinates the caller has checked.
    const T* PixelAt(unsigned int x, unsigned int y) const
    {
        // Widening y first makes the whole sum std::size_t arithmetic. With a width of 70000, row
        // 65000 starts at pixel 4550000000, which does not fit in 32 bits. For width 10 and four
        // channels, pixel (3, 2) starts at sample (20 + 3) x 4 = 92.
        return &pixels[(std::size_t(y) * width + x) * CH];
    }

    // These forwarders let the families use a codec in one way, whether its functions are static,
    // as in the linear codec, or need the state of an object.
    float Decode(unsigned int s) const { return codec.Decode(s); }
    float DecodeArgument(unsigned int s) const { return codec.DecodeArgument(s); }
    unsigned int Encode(float v) const { return codec.Encode(v); }
    unsigned int QuantiseAlpha(float a) const { return codec.QuantiseAlpha(a); }
    // The integer part of a x max, clamped to 0..max (a NaN gives 0).
    static unsigned int TruncateAlpha(float a) { return LinearRange<TMAX>::FromFloat(a); }
    // Does not clamp, so an integer alpha above TMAX gives more than 1; the quantising that
    // follows in the callers brings it back to TMAX.
    static float AlphaOf(unsigned int a) { return LinearRange<TMAX>::ToFloat(a); }
    // Grey of a caller's integer colour, decoded as the codec does.
    float GreyOfArguments(unsigned int r, unsigned int g, unsigned int b) const
    {
        // The weighting is applied to decoded values, not to the encoded samples. The result is a
        // float, so callers must pass it to a float overload, which encodes it again.
        return GreyOf(DecodeArgument(r), DecodeArgument(g), DecodeArgument(b));
    }

    // One sample a channel, kept to the sample width.
    template <typename... V> void Store(unsigned int x, unsigned int y, V... v)
    {
        // The pointer below advances once per value, so a wrong number of values would leave a
        // channel stale or run into the next pixel.
        static_assert(sizeof...(V) == CH, "one value a channel");
        QEL_IMAGE_CHECK_XY(x, y);
        // The comma fold runs from left to right, which puts the values in channel order. The cast
        // keeps the low bits and does not clamp: 300 in an 8-bit image is stored as 44. Float
        // callers have already been brought into range by the codec.
        T* p = &pixels[(std::size_t(y) * width + x) * CH];
        ((*p++ = static_cast<T>(v)), ...);
    }
    template <typename... V> void Fill(V... v)
    {
        static_assert(sizeof...(V) == CH, "one value a channel");
        // The values are narrowed before they are compared, so the choice below depends on what is
        // really stored.
        const T s[CH] = {static_cast<T>(v)...};
        // When all channels are equal, the pixel layout no longer matters and the array is filled
        // as one run. With one channel the range is empty and the test is true, so grey images
        // take this path every time. Opaque white in RGBA takes it too, but opaque mid-grey does
        // not, because its alpha differs.
        if (std::all_of(s + 1, s + CH, [&s](T c) { return c == s[0]; }))
        {
            std::fill(pixels.begin(), pixels.end(), s[0]);
            return;
        }
        // Because the size is a multiple of CH, i + c stays inside the array. An image with no
        // pixels skips the loop.
        for (std::size_t i = 0; i < pixels.size(); i += CH)
            for (unsigned int c = 0; c < CH; ++c)
                pixels[i + c] = s[c];
    }

private:
    void Init()
    {
        // The count is checked before any memory is requested. Growing the empty vector sets its
        // new samples to 0, which is already black, and a zero dimension leaves it empty.
        pixels.resize(CheckedSampleCount(width, height, CH, sizeof(T)));
        // Alpha needs a second pass, because the zeros from resize would mean fully transparent.
        // The other families compile without this loop.
        if constexpr (kHasAlpha)
            for (std::size_t i = CH - 1; i < pixels.size(); i += CH)
                pixels[i] = static_cast<T>(TMAX);
    }
};

// Grey: one sample a pixel.
template <typename T, unsigned int TMAX, Image::ImageDataType IDT, class C>
class GrayLayoutImage final : public IntSampleImage<GrayLayoutImage<T, TMAX, IDT, C>, T, TMAX, IDT, 1, C>
{
    // Base depends on the template parameters, so a bare name is not looked up in it. Inherited
    // members have to be reached through this->, Base:: or a using declaration.
    typedef IntSampleImage<GrayLayoutImage, T, TMAX, IDT, 1, C> Base;
    using Base::height;
    using Base::width;

public:
    using Base::Base;
    using Base::GetRGBValue;

    // Looks at the stored sample without decoding it, so even a sample of 1 counts as set. The RGB
    // families put the question to BitOf with decoded values instead.
    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return *this->PixelAt(x, y) != 0;
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return this->Decode(*this->PixelAt(x, y));
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        // GetGrayValue checks the coordinates before either output is written.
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
    // The 8-bit sample itself, or the high byte of a 16-bit one.
    unsigned char GetIndexedValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        const unsigned int s = *this->PixelAt(x, y);
        // Works on the stored sample, so in a gamma-encoded image the result is the encoded value.
        // A 16-bit sample of 65535 gives 255, and one of 300 gives 1.
        return static_cast<unsigned char>(TMAX == 255 ? s : s >> 8);
    }

    // The argument's type decides its meaning: 1.0f is full white and goes through the codec,
    // while 1u is the raw sample 1. A plain int matches neither overload better and does not
    // compile.
    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        this->Store(x, y, this->Encode(gray));
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override { this->Store(x, y, gray); }
    // Alpha is dropped, not multiplied into the grey, so a transparent grey is stored at full
    // strength.
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float) override
    {
        SetGrayValue(x, y, gray);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int) override
    {
        this->Store(x, y, gray);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        // The colour is reduced to grey while still in floats, and the codec then quantises the
        // single result once.
        SetGrayValue(x, y, image_detail::GreyOf(red, green, blue));
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        // The grey comes back as a float, so this picks the float overload. Even three equal
        // integers are decoded and encoded again, whereas the integer SetGrayValue stores its
        // argument directly.
        SetGrayValue(x, y, this->GreyOfArguments(red, green, blue));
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

    void FillGrayValue(float gray) override { this->Fill(this->Encode(gray)); }
    void FillGrayValue(unsigned int gray) override { this->Fill(gray); }
    void FillGrayAValue(float gray, float) override { FillGrayValue(gray); }
    // Stores the integer directly; the float overload above it reaches Fill through the codec.
    void FillGrayAValue(unsigned int gray, unsigned int) override { this->Fill(gray); }
    void FillRGBValue(float red, float green, float blue) override
    {
        FillGrayValue(image_detail::GreyOf(red, green, blue));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        // Decoding and encoding happen once for the whole image, and Fill then copies the finished
        // sample.
        FillGrayValue(this->GreyOfArguments(red, green, blue));
    }
    void FillRGBAValue(float red, float green, float blue, float) override { FillRGBValue(red, green, blue); }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int) override
    {
        FillRGBValue(red, green, blue);
    }
};

// Grey and alpha. A float alpha written to one pixel keeps the integer part
// of alpha x max; the fills quantise it through the codec.
template <typename T, unsigned int TMAX, Image::ImageDataType IDT, class C>
class GrayALayoutImage final : public IntSampleImage<GrayALayoutImage<T, TMAX, IDT, C>, T, TMAX, IDT, 2, C>
{
    typedef IntSampleImage<GrayALayoutImage, T, TMAX, IDT, 2, C> Base;
    using Base::height;
    using Base::width;

public:
    using Base::Base;
    using Base::GetRGBValue;

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        // The pointer is at the grey sample and alpha is not consulted, so a fully transparent
        // pixel with a non-zero grey still counts as set.
        return *this->PixelAt(x, y) != 0;
    }
    float GetGrayValue(unsigned int x, unsigned int y) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        return this->Decode(*this->PixelAt(x, y));
    }
    void GetGrayAValue(unsigned int x, unsigned int y, float& gray, float& alpha) const override
    {
        QEL_IMAGE_CHECK_XY(x, y);
        // One check and one address serve both channels. Only p[0] goes through the codec; p[1] is
        // scaled linearly even when the image is gamma-encoded.
        const T* p = this->PixelAt(x, y);
        gray = this->Decode(p[0]);
        alpha = Base::AlphaOf(p[1]);
    }
    void GetRGBValue(unsigned int x, unsigned int y, float& red, float& green, float& blue) const override
    {
        // Alpha is left out, so a caller that needs coverage must use GetRGBAValue.
        red = green = blue = GetGrayValue(x, y);
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override
    {
        float g;
        GetGrayAValue(x, y, g, alpha);
        red = green = blue = g;
    }

    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        // Writing grey alone also resets alpha to TMAX, so it replaces any transparency the pixel
        // had.
        this->Store(x, y, this->Encode(gray), TMAX);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        this->Store(x, y, gray, TMAX);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        // Truncation is used whatever the codec: at 8 bits an alpha of 0.5 is stored as 127 even
        // in a gamma-encoded image.
        this->Store(x, y, this->Encode(gray), Base::TruncateAlpha(alpha));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        // Both integers are stored without clamping, so an alpha of 256 at 8 bits becomes 0, fully
        // transparent.
        this->Store(x, y, gray, alpha);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        SetGrayValue(x, y, image_detail::GreyOf(red, green, blue));
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        SetGrayValue(x, y, this->GreyOfArguments(red, green, blue));
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue,
                      float alpha) override
    {
        SetGrayAValue(x, y, image_detail::GreyOf(red, green, blue), alpha);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override
    {
        // Alpha is turned into a float to match the float grey, and this clamps it: 300 at 8 bits
        // becomes about 1.18 and is stored as 255. The integer SetGrayAValue would store 44 for
        // the same argument.
        SetGrayAValue(x, y, this->GreyOfArguments(red, green, blue), Base::AlphaOf(alpha));
    }

    void FillGrayValue(float gray) override { this->Fill(this->Encode(gray), TMAX); }
    void FillGrayValue(unsigned int gray) override { this->Fill(gray, TMAX); }
    void FillGrayAValue(float gray, float alpha) override
    {
        // Alpha is rounded here when the codec is the gamma one, so 0.5 at 8 bits fills with 128,
        // while SetGrayAValue stores 127. With the linear codec the two agree.
        this->Fill(this->Encode(gray), this->QuantiseAlpha(alpha));
    }
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override { this->Fill(gray, alpha); }
    void FillRGBValue(float red, float green, float blue) override
    {
        // Ends in the float FillGrayValue, which writes TMAX as alpha over the whole image.
        FillGrayValue(image_detail::GreyOf(red, green, blue));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        FillGrayValue(this->GreyOfArguments(red, green, blue));
    }
    void FillRGBAValue(float red, float green, float blue, float alpha) override
    {
        FillGrayAValue(image_detail::GreyOf(red, green, blue), alpha);
    }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override
    {
        // As with a single pixel, an integer alpha above TMAX is clamped on its way through float,
        // but the codec's own quantising is then applied.
        FillGrayAValue(this->GreyOfArguments(red, green, blue), Base::AlphaOf(alpha));
    }
};

// Red, green, blue.
template <typename T, unsigned int TMAX, Image::ImageDataType IDT, class C>
class RGBLayoutImage final : public IntSampleImage<RGBLayoutImage<T, TMAX, IDT, C>, T, TMAX, IDT, 3, C>
{
    typedef IntSampleImage<RGBLayoutImage, T, TMAX, IDT, 3, C> Base;
    using Base::height;
    using Base::width;

public:
    using Base::Base;
    using Base::GetRGBValue;

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        float r, g, b;
        // The bit is judged on decoded values, so changing the curve of a gamma-encoded image can
        // change the answer for the same samples.
        GetRGBValue(x, y, r, g, b);
        return image_detail::BitOf(r, g, b);
    }
    // Grey is not stored in this layout. Each call decodes three samples and combines them, so a
    // loop that also needs the colour does better to call GetRGBValue once.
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
        // The other readers of this family come through here, so this one check covers them as
        // well.
        QEL_IMAGE_CHECK_XY(x, y);
        const T* p = this->PixelAt(x, y);
        red = this->Decode(p[0]);
        green = this->Decode(p[1]);
        blue = this->Decode(p[2]);
    }
    void GetRGBAValue(unsigned int x, unsigned int y, float& red, float& green, float& blue,
                      float& alpha) const override
    {
        GetRGBValue(x, y, red, green, blue);
        alpha = 1.0f;
    }

    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        // Encoded once and stored three times, which keeps the channels exactly equal and spares
        // two curve evaluations.
        const unsigned int v = this->Encode(gray);
        this->Store(x, y, v, v, v);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        // The raw sample goes to all three channels and an excess value is cut to the sample width
        // in each.
        this->Store(x, y, gray, gray, gray);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float) override
    {
        SetGrayValue(x, y, gray);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int) override
    {
        SetGrayValue(x, y, gray);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        // Each channel is quantised by itself, so one that is out of range is clamped without
        // altering the other two.
        this->Store(x, y, this->Encode(red), this->Encode(green), this->Encode(blue));
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        // Integers bypass the codec. They must already be samples in this image's range and
        // encoding; the grey families, in contrast, decode integer colours to weight them.
        this->Store(x, y, red, green, blue);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue, float) override
    {
        // Alpha has nowhere to go, and the colour is stored as given, without being blended
        // against a background.
        SetRGBValue(x, y, red, green, blue);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int) override
    {
        SetRGBValue(x, y, red, green, blue);
    }

    void FillGrayValue(float gray) override
    {
        const unsigned int v = this->Encode(gray);
        // The three values are equal, so Fill writes the array as a single run.
        this->Fill(v, v, v);
    }
    void FillGrayValue(unsigned int gray) override { this->Fill(gray, gray, gray); }
    void FillGrayAValue(float gray, float) override { FillGrayValue(gray); }
    void FillGrayAValue(unsigned int gray, unsigned int) override { FillGrayValue(gray); }
    void FillRGBValue(float red, float green, float blue) override
    {
        this->Fill(this->Encode(red), this->Encode(green), this->Encode(blue));
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        this->Fill(red, green, blue);
    }
    void FillRGBAValue(float red, float green, float blue, float) override { FillRGBValue(red, green, blue); }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int) override
    {
        // The integer overload is chosen, so the samples are copied as given, without encoding.
        FillRGBValue(red, green, blue);
    }
};

// Red, green, blue and alpha. Float alpha is quantised through the codec.
template <typename T, unsigned int TMAX, Image::ImageDataType IDT, class C>
class RGBALayoutImage final : public IntSampleImage<RGBALayoutImage<T, TMAX, IDT, C>, T, TMAX, IDT, 4, C>
{
    typedef IntSampleImage<RGBALayoutImage, T, TMAX, IDT, 4, C> Base;
    using Base::height;
    using Base::width;

public:
    using Base::Base;
    using Base::GetRGBValue;

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        float r, g, b, a;
        // Alpha is fetched only because the shared reader delivers it; the colour of a transparent
        // pixel still decides the bit.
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
        // The caller's alpha is filled in directly by the reader, and only the grey needs a
        // further step.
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
        // The four samples of a pixel lie side by side, alpha last. The colour is returned as
        // stored and is not multiplied by alpha. The family's other readers all rely on this
        // method, including its coordinate check.
        const T* p = this->PixelAt(x, y);
        red = this->Decode(p[0]);
        green = this->Decode(p[1]);
        blue = this->Decode(p[2]);
        alpha = Base::AlphaOf(p[3]);
    }

    void SetGrayValue(unsigned int x, unsigned int y, float gray) override
    {
        const unsigned int v = this->Encode(gray);
        // A grey written without alpha makes the pixel opaque, whatever its alpha was before.
        this->Store(x, y, v, v, v, TMAX);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        this->Store(x, y, gray, gray, gray, TMAX);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        const unsigned int v = this->Encode(gray);
        // Alpha follows the codec here, unlike the truncating single-pixel setter of the grey and
        // alpha family. A gamma-encoded 8-bit image stores 0.5 as 128, a linear one as 127.
        this->Store(x, y, v, v, v, this->QuantiseAlpha(alpha));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        this->Store(x, y, gray, gray, gray, alpha);
    }
    void SetRGBValue(unsigned int x, unsigned int y, float red, float green, float blue) override
    {
        // TMAX is passed as the fourth value because Store replaces the whole pixel and cannot
        // leave alpha as it was.
        this->Store(x, y, this->Encode(red), this->Encode(green), this->Encode(blue), TMAX);
    }
    void SetRGBValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green,
                     unsigned int blue) override
    {
        this->Store(x, y, red, green, blue, TMAX);
    }
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue,
                      float alpha) override
    {
        // The curve applies to the three colours only; alpha is quantised without it.
        this->Store(x, y, this->Encode(red), this->Encode(green), this->Encode(blue),
                    this->QuantiseAlpha(alpha));
    }
    void SetRGBAValue(unsigned int x, unsigned int y, unsigned int red, unsigned int green, unsigned int blue,
                      unsigned int alpha) override
    {
        // Nothing is clamped, alpha included, so callers must keep the four integers within
        // 0..TMAX.
        this->Store(x, y, red, green, blue, alpha);
    }

    void FillGrayValue(float gray) override
    {
        const unsigned int v = this->Encode(gray);
        // The single-run path of Fill applies only if v equals TMAX, as for white; any other grey
        // is written channel by channel.
        this->Fill(v, v, v, TMAX);
    }
    void FillGrayValue(unsigned int gray) override { this->Fill(gray, gray, gray, TMAX); }
    void FillGrayAValue(float gray, float alpha) override
    {
        const unsigned int v = this->Encode(gray);
        this->Fill(v, v, v, this->QuantiseAlpha(alpha));
    }
    void FillGrayAValue(unsigned int gray, unsigned int alpha) override
    {
        this->Fill(gray, gray, gray, alpha);
    }
    void FillRGBValue(float red, float green, float blue) override
    {
        this->Fill(this->Encode(red), this->Encode(green), this->Encode(blue), TMAX);
    }
    void FillRGBValue(unsigned int red, unsigned int green, unsigned int blue) override
    {
        this->Fill(red, green, blue, TMAX);
    }
    void FillRGBAValue(float red, float green, float blue, float alpha) override
    {
        // The four samples are computed once and then copied, so the cost of the curve does not
        // grow with the image.
        this->Fill(this->Encode(red), this->Encode(green), this->Encode(blue), this->QuantiseAlpha(alpha));
    }
    void FillRGBAValue(unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha) override
    {
        this->Fill(red, green, blue, alpha);
    }
};

} // namespace image_detail

// The linear instances of the four families.
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using GrayImage = image_detail::GrayLayoutImage<T, TMAX, IDT, image_detail::LinearCodec<TMAX>>;
// The codec is part of the type, so a linear image and a gamma-encoded one of the same layout are
// unrelated classes that share only the Image interface.
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using GrayAImage = image_detail::GrayALayoutImage<T, TMAX, IDT, image_detail::LinearCodec<TMAX>>;
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using RGBImage = image_detail::RGBLayoutImage<T, TMAX, IDT, image_detail::LinearCodec<TMAX>>;
template <typename T, unsigned int TMAX, Image::ImageDataType IDT>
using RGBAImage = image_detail::RGBALayoutImage<T, TMAX, IDT, image_detail::LinearCodec<TMAX>>;

// The five-float RGBFT conversions over a pixel store, shared by the
// in-memory float image and the disk-backed one. Store provides
//   void Get(unsigned int x, unsigned int y, float (&p)[5]) const;
//   void Set(unsigned int x, unsigned int y, const float (&p)[5]);
//   void Fill(const float (&p)[5]);
// Coordinates are checked here, before the store is touched. Integer
// arguments are scaled by 1/255, whatever their origin.
template <class Store> class BasicRGBFTImage : public Image
{
    // Turns an integer of 255 into 1 and 51 into about 0.2. Larger integers are not clamped, so a
    // 16-bit sample passed without scaling would be stored as a value far above 1.
    typedef image_detail::LinearRange<255> R;

public:
    using Image::GetRGBFTValue;
    using Image::GetRGBValue;

    bool IsGrayscale() const override { return false; }
    bool IsColour() const override { return true; }
    bool IsFloat() const override { return true; }
    bool IsInt() const override { return false; }
    bool IsIndexed() const override { return false; }
    bool IsGammaEncoded() const override { return false; }
    // Only transmit is stored. The alpha that the readers return is computed from it, and the
    // writers turn alpha back into transmit.
    bool HasAlphaChannel() const override { return false; }
    bool HasFilterTransmit() const override { return true; }
    // This is the range R scales integer arguments from. It does not bound the stored floats,
    // which may be negative or above 1.
    unsigned int GetMaxIntValue() const override { return 255; }
    bool TryDeferDecoding(GammaCurvePtr&, unsigned int) override { return false; }

    bool GetBitValue(unsigned int x, unsigned int y) const override
    {
        float p[5];
        // All five floats are fetched even though three are used; in the disk-backed image this
        // may load another block, although the method is const.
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
        // Filter plays no part: a pixel with filter 0.3 and transmit 0.2 has alpha 0.8.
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
        // The floats come back exactly as stored, with no decoding or clamping, so this reader and
        // SetRGBFTValue lose nothing between them.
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
        // Zero filter and transmit make the pixel opaque and overwrite whatever was there before.
        Put(x, y, gray, gray, gray, 0.0f, 0.0f);
    }
    void SetGrayValue(unsigned int x, unsigned int y, unsigned int gray) override
    {
        SetGrayValue(x, y, R::ToFloat(gray));
    }
    void SetGrayAValue(unsigned int x, unsigned int y, float gray, float alpha) override
    {
        // An alpha of 0.25 becomes a transmit of 0.75. Nothing is clamped, so an alpha of 1.5 is
        // stored as a transmit of -0.5.
        Put(x, y, gray, gray, gray, 0.0f, 1.0f - alpha);
    }
    void SetGrayAValue(unsigned int x, unsigned int y, unsigned int gray, unsigned int alpha) override
    {
        const float g = R::ToFloat(gray);
        // An alpha of 255 scales to 1 and gives a transmit of 0, so a fully opaque integer colour
        // remains opaque for IsOpaque.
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
    void SetRGBAValue(unsigned int x, unsigned int y, float red, float green, float blue,
                      float alpha) override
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
        // The one single-pixel setter with separate arguments that can store a filter other than
        // 0; the grey, RGB and RGBA setters write 0 there.
        Put(x, y, red, green, blue, filter, transm);
    }
    void SetRGBFTValue(unsigned int x, unsigned int y, const GenericColour<float>& col) override
    {
        Put(x, y, col.red(), col.green(), col.blue(), col.filter(), col.transmit());
    }

    void FillBitValue(bool bit) override { FillGrayValue(bit ? 1.0f : 0.0f); }
    void FillGrayValue(float gray) override { FillAll(gray, gray, gray, 0.0f, 0.0f); }
    // Scaling to float first selects the float overload, which then sets filter and transmit to 0.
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
        // The same conversion from alpha as for a single pixel, so a fill and a loop of
        // SetRGBAValue calls leave equal floats.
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
    // M is the entry type of the map, which goes to the Image constructor; the store is built
    // without it. One template thus serves the RGB, RGBA and RGBFT maps.
    template <typename M>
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
        // The stores do no checking of their own. With a width of 10, x = 10 in row 0 would
        // address pixel 10, which is really (0, 1), and a larger y would reach past the pixels.
        QEL_IMAGE_CHECK_XY(x, y);
        store.Get(x, y, p);
    }
    void Put(unsigned int x, unsigned int y, float r, float g, float b, float f, float t)
    {
        QEL_IMAGE_CHECK_XY(x, y);
        // The order red, green, blue, filter, transmit is a contract with both stores and with the
        // readers above, which use the same indices.
        const float p[5] = {r, g, b, f, t};
        store.Set(x, y, p);
    }
    void FillAll(float r, float g, float b, float f, float t)
    {
        // No coordinates are involved, so there is nothing to check. The store decides how to
        // repeat the pixel; the disk-backed one does it in row order, so each block is loaded only
        // once.
        const float p[5] = {r, g, b, f, t};
        store.Fill(p);
    }
};

namespace image_detail
{

// Five floats per pixel in one contiguous array. The array comes zeroed
// from calloc, which for a large image takes pages the system hands out
// zeroed: no pixel is written until it is stored, and creating a render's
// output image costs next to nothing.
class MemoryRGBFTStore
{
public:
    // The third argument is ignored. It is there so that BasicRGBFTImage can build either store
    // with the same call; the disk-backed one takes its pixels per block from it.
    MemoryRGBFTStore(unsigned int w, unsigned int h, std::int64_t)
        : width(w), count(CheckedSampleCount(w, h, 5, sizeof(float))), pixels(Allocate(count))
    {
    }

    void Get(unsigned int x, unsigned int y, float (&p)[5]) const
    {
        // Points at the pixel's red; the other four floats follow it directly.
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
        // The count is a multiple of 5, so the inner loop ends inside the array. Unlike creation,
        // a fill writes to all of the memory, even when the value is 0.
        for (std::size_t i = 0; i < count; i += 5)
            for (int c = 0; c < 5; ++c)
                pixels[i + c] = p[c];
    }
    // Gives RGBFTImage direct access for its opacity scan. The pointer belongs to the store and
    // must not be freed or used after the image is gone.
    const float* Samples() const { return pixels.get(); }
    std::size_t SampleCount() const { return count; }

private:
    struct Release
    {
        // Memory from calloc has to go back through free; the default deleter of unique_ptr would
        // use delete[], which is undefined for it.
        void operator()(float* p) const { std::free(p); }
    };

    static float* Allocate(std::size_t n)
    {
        // For an empty image calloc(0) may return null, which the test below would take for lack
        // of memory, so one element is requested instead.
        void* p = std::calloc(n != 0 ? n : 1, sizeof(float));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<float*>(p);
    }

    unsigned int width;
    // Must stay declared before pixels: members are initialised in the order of declaration, and
    // Allocate is called with this value.
    std::size_t count;
    std::unique_ptr<float[], Release> pixels;

    // For width 10, pixel (3, 2) starts at float (20 + 3) x 5 = 115. As y is widened first, large
    // images do not wrap at 32 bits.
    std::size_t Index(unsigned int x, unsigned int y) const { return (std::size_t(y) * width + x) * 5; }
};

} // namespace image_detail

// In-memory red, green, blue, filter and transmit floats.
class RGBFTImage final : public BasicRGBFTImage<image_detail::MemoryRGBFTStore>
{
public:
    // The zeroed store makes a new image black with filter and transmit 0, so it is opaque until
    // something else is written.
    RGBFTImage(unsigned int w, unsigned int h);
    RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBMapEntry>& m);
    RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBAMapEntry>& m);
    RGBFTImage(unsigned int w, unsigned int h, const std::vector<RGBFTMapEntry>& m);
    ~RGBFTImage() override;

    // No pixel has transmit above 0 (a NaN transmit counts as not opaque;
    // filter is not looked at).
    bool IsOpaque() const override;
};

// Each type pairs a sample width with its largest value, 255 or 65535. The two must match, because
// TMAX is cast to the sample type when it is stored and a larger one would be cut.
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
