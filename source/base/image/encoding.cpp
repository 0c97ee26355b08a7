// Dithering strategies and channel encoders.
#include "base/image/encoding.h"

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/image/image.h"

namespace qel_base
{

const float BayerMatrices[5][4][4] = {
    // size 0
    {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
    // size 1
    {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
    // size 2
    {{-1.0f / 4.0f, 1.0f / 4.0f, 0.0f, 0.0f},
     {1.0f / 2.0f, 0.0f, 0.0f, 0.0f},
     {0.0f, 0.0f, 0.0f, 0.0f},
     {0.0f, 0.0f, 0.0f, 0.0f}},
    // size 3
    {{-1.0f / 6.0f, 5.0f / 18.0f, -1.0f / 18.0f, 0.0f},
     {1.0f / 6.0f, -7.0f / 18.0f, 1.0f / 2.0f, 0.0f},
     {-5.0f / 18.0f, 7.0f / 18.0f, 1.0f / 18.0f, 0.0f},
     {0.0f, 0.0f, 0.0f, 0.0f}},
    // size 4
    {{-7.0f / 16.0f, 1.0f / 16.0f, -5.0f / 16.0f, 3.0f / 16.0f},
     {5.0f / 16.0f, -3.0f / 16.0f, 7.0f / 16.0f, -1.0f / 16.0f},
     {-1.0f / 4.0f, 1.0f / 4.0f, -3.0f / 8.0f, 1.0f / 8.0f},
     {1.0f / 2.0f, 0.0f, 3.0f / 8.0f, -1.0f / 8.0f}},
};

namespace
{

// Divisor used in place of a zero alpha.
constexpr float kMinAlpha = 0.000001f;

// Clamps to 0..1; a value that is not a number becomes 0.
inline float Clamp01(float v)
{
    return (v > 0.0f) ? ((v < 1.0f) ? v : 1.0f) : 0.0f;
}

inline bool UsesCurve(const GammaCurvePtr& g)
{
    return g && !g->IsNeutral();
}

inline float EncodeChannel(const GammaCurvePtr& g, bool useCurve, float v)
{
    return useCurve ? g->Encode(v) : v;
}

// A file sample of range 0..max as a value 0..1 (samples above max count as
// max; a range of 0 gives 0).
inline float Normalise(unsigned int v, unsigned int max)
{
    if (max == 0)
        return 0.0f;
    return float(std::min(v, max)) / float(max);
}

// Decodes a file sample of range 0..max into a linear value. For the two
// table sizes the curve's lookup table holds exactly Decode(v / max).
inline float DecodeSample(const GammaCurvePtr& g, bool useCurve, const float* table, unsigned int v,
                          unsigned int max)
{
    if (!useCurve)
        return Normalise(v, max);
    if (table != nullptr)
        return table[std::min(v, max)];
    return g->Decode(Normalise(v, max));
}

inline const float* TableFor(const GammaCurvePtr& g, bool useCurve, unsigned int max)
{
    if (useCurve && (max == 255 || max == 65535))
        return g->GetLookupTable(max);
    return nullptr;
}

// Alpha conversion of the integer getters for one pixel; m is the
// brightness of the colour (the grey value for grey pixels). Returns the
// factor by which the colour is to be divided (1 when nothing changes) or,
// with multiplyByAlpha set, asks the caller to multiply by alpha.
struct AlphaConversion
{
    bool multiplyByAlpha = false;
    float divisor = 1.0f;
};

AlphaConversion IntGetterAlpha(const Image* img, bool filePremul, float m, float& alpha)
{
    AlphaConversion conv;
    const bool transparent = img->HasTransparency();
    if (filePremul && !img->IsPremultiplied() && transparent)
    {
        conv.multiplyByAlpha = true;
    }
    else if (!filePremul && img->IsPremultiplied() && transparent)
    {
        if (m > alpha)
            alpha = std::min(m, 1.0f);
        conv.divisor = (alpha == 0.0f) ? kMinAlpha : alpha;
    }
    else if (!filePremul && m > 1.0f)
    {
        // Brightness above 1 moves into opacity.
        float k = m;
        if (m * alpha > 1.0f)
            k = 1.0f / alpha;
        alpha *= k;
        conv.divisor = k;
    }
    return conv;
}

// Alpha conversion of the float getters: un-premultiplying only divides.
AlphaConversion FloatGetterAlpha(const Image* img, bool filePremul, float alpha)
{
    AlphaConversion conv;
    const bool transparent = img->HasTransparency();
    if (filePremul && !img->IsPremultiplied() && transparent)
        conv.multiplyByAlpha = true;
    else if (!filePremul && img->IsPremultiplied() && transparent)
        conv.divisor = (alpha == 0.0f) ? kMinAlpha : alpha;
    return conv;
}

// Alpha conversion of the setters.
struct SetterAlpha
{
    bool premultiply = false;
    bool unpremultiply = false;
};

SetterAlpha SetterAlphaConversion(const Image* img, bool filePremul, bool alphaIsMax)
{
    SetterAlpha conv;
    if (alphaIsMax)
        return conv;
    if (!filePremul && (img->IsPremultiplied() || !img->HasTransparency()))
        conv.premultiply = true;
    else if (filePremul && !img->IsPremultiplied() && img->HasTransparency())
        conv.unpremultiply = true;
    return conv;
}

inline bool CanStoreDirectly(const Image* img, const GammaCurvePtr& g, unsigned int max)
{
    return !img->IsIndexed() && max == img->GetMaxIntValue() && !UsesCurve(g);
}

// The straight (non-premultiplied) or premultiplied colour of a pixel with
// alpha folded in, as the getters without alpha channel want it.
void ReadFoldedRGB(const Image* img, unsigned int x, unsigned int y, GenericRGBColour<float>& c)
{
    if (!img->IsPremultiplied() && img->HasTransparency())
    {
        float alpha;
        img->GetRGBAValue(x, y, c.red(), c.green(), c.blue(), alpha);
        c *= alpha;
    }
    else
        img->GetRGBValue(x, y, c.red(), c.green(), c.blue());
}

float ReadFoldedGray(const Image* img, unsigned int x, unsigned int y)
{
    if (!img->IsPremultiplied() && img->HasTransparency())
    {
        float gray, alpha;
        img->GetGrayAValue(x, y, gray, alpha);
        return gray * alpha;
    }
    return img->GetGrayValue(x, y);
}

} // namespace

//******************************************************************************
// Dither strategies

DitherHandler::~DitherHandler() = default;

void DitherHandler::setError(unsigned int, unsigned int, const OffsetInfo&) {}

NoDither::~NoDither() = default;

void NoDither::getOffset(unsigned int, unsigned int, OffsetInfo& linearOffset, OffsetInfo& quantisedOffset)
{
    linearOffset.clear();
    quantisedOffset.clear();
}

BayerDither::BayerDither(unsigned int size) : matrixSize(std::clamp(size, 1u, 4u))
{
    // Sizes above 4 use the 4 x 4 matrix; size 0 behaves as size 1 (no
    // offsets), so the modulo below never divides by zero.
}

BayerDither::~BayerDither() = default;

void BayerDither::getOffset(unsigned int x, unsigned int y, OffsetInfo& linearOffset,
                            OffsetInfo& quantisedOffset)
{
    linearOffset.clear();
    quantisedOffset.setAll(BayerMatrices[matrixSize][x % matrixSize][y % matrixSize]);
}

DiffusionDither1D::~DiffusionDither1D() = default;

void DiffusionDither1D::getOffset(unsigned int, unsigned int, OffsetInfo& linearOffset,
                                  OffsetInfo& quantisedOffset)
{
    linearOffset = lastError;
    lastError.clear();
    quantisedOffset.clear();
}

void DiffusionDither1D::setError(unsigned int, unsigned int, const OffsetInfo& error)
{
    lastError = error;
}

DiffusionDither2D::DiffusionDither2D(unsigned int width)
    : imageWidth(width), currentRow(std::size_t(width) + 1), nextRow(std::size_t(width) + 1)
{
}

DiffusionDither2D::~DiffusionDither2D() = default;

void DiffusionDither2D::getOffset(unsigned int x, unsigned int, OffsetInfo& linearOffset,
                                  OffsetInfo& quantisedOffset)
{
    // Pixels beyond the width the strategy was made for get no offset.
    if (x < imageWidth)
        linearOffset = currentRow[x];
    else
        linearOffset.clear();
    quantisedOffset.clear();
}

void DiffusionDither2D::setError(unsigned int x, unsigned int, const OffsetInfo& error)
{
    if (x == 0)
    {
        currentRow.swap(nextRow);
        for (OffsetInfo& o : nextRow)
            o.clear();
    }
    if (x >= imageWidth)
        return;
    currentRow[x + 1] += error * 0.5f;
    nextRow[x] += error * 0.25f;
    nextRow[x + 1] += error * 0.25f;
}

FloydSteinbergDither::FloydSteinbergDither(unsigned int width)
    : imageWidth(width), currentRow(std::size_t(width) + 2), nextRow(std::size_t(width) + 2)
{
}

FloydSteinbergDither::~FloydSteinbergDither() = default;

void FloydSteinbergDither::getOffset(unsigned int x, unsigned int, OffsetInfo& linearOffset,
                                     OffsetInfo& quantisedOffset)
{
    // Pixels beyond the width the strategy was made for get no offset.
    if (x < imageWidth)
        linearOffset = currentRow[std::size_t(x) + 1];
    else
        linearOffset.clear();
    quantisedOffset.clear();
}

void FloydSteinbergDither::setError(unsigned int x, unsigned int, const OffsetInfo& error)
{
    if (x == 0)
    {
        currentRow.swap(nextRow);
        for (OffsetInfo& o : nextRow)
            o.clear();
    }
    if (x >= imageWidth)
        return;
    const std::size_t i = x;
    currentRow[i + 2] += error * (7.0f / 16.0f);
    nextRow[i] += error * (3.0f / 16.0f);
    nextRow[i + 1] += error * (5.0f / 16.0f);
    nextRow[i + 2] += error * (1.0f / 16.0f);
}

DitherHandlerPtr GetDitherHandler(int method, unsigned int width)
{
    switch (method)
    {
    case 0:
        return DitherHandlerPtr(new NoDither());
    case 1:
        return DitherHandlerPtr(new DiffusionDither1D());
    case 2:
        return DitherHandlerPtr(new DiffusionDither2D(width));
    case 3:
        return DitherHandlerPtr(new FloydSteinbergDither(width));
    case 4:
        return DitherHandlerPtr(new BayerDither(2));
    case 5:
        return DitherHandlerPtr(new BayerDither(3));
    case 6:
        return DitherHandlerPtr(new BayerDither(4));
    default:
        QEL_THROW_TEXT("GetDitherHandler", "Invalid dither method for output");
    }
}

DitherHandlerPtr GetNoOpDitherHandler()
{
    return DitherHandlerPtr(new NoDither());
}

//******************************************************************************
// Overexposure

void fixOverexposure(GenericRGBColour<float>& colour, float factor)
{
    // The factor is a fraction; an undefined one counts as 0.
    if (!(factor > 0.0f))
        return;
    factor = std::min(factor, 1.0f);

    const float before = colour.Greyscale();
    colour.Clip(0.0f, 1.0f);
    if (!std::isfinite(before))
        return;
    const float after = colour.Greyscale();
    const float target = after + factor * (before - after);

    if (target > after)
    {
        // Brightness was lost by clamping: blend toward white until the
        // brightness reaches the target (at most white).
        if (after < 1.0f)
        {
            const float w = std::min((target - after) / (1.0f - after), 1.0f);
            colour += (GenericRGBColour<float>(1.0f) - colour) * w;
        }
    }
    else if (target < after)
    {
        // The clamped colour came out brighter (negative channels were
        // raised to 0): scale it down to the target brightness.
        if (target > 0.0f)
            colour *= target / after;
        else
            colour.Clear();
    }
}

//******************************************************************************
// Channel encoding

unsigned int IntEncode(const GammaCurvePtr& g, float value, unsigned int max, float quantisedOffset,
                       float& error)
{
    if (max == 0)
    {
        error = Clamp01(value) - (UsesCurve(g) ? g->Decode(0.0f) : 0.0f);
        return 0;
    }
    const bool useCurve = UsesCurve(g);
    const float fmax = float(max);
    const float e = EncodeChannel(g, useCurve, value);
    const float t = Clamp01(quantisedOffset / fmax + e);
    const float scaled = std::floor(t * fmax + 0.5f);
    // t is within 0..1, so scaled is within 0..max + 1 rounding; the bounds
    // keep the conversion defined for every max.
    unsigned int code;
    if (scaled >= fmax)
        code = max;
    else if (scaled > 0.0f)
        code = static_cast<unsigned int>(scaled);
    else
        code = 0;
    float d = float(code) / fmax;
    if (useCurve)
        d = g->Decode(d);
    error = Clamp01(value) - d;
    return code;
}

float IntDecode(const GammaCurvePtr& g, unsigned int value, unsigned int max)
{
    const bool useCurve = UsesCurve(g);
    return DecodeSample(g, useCurve, TableFor(g, useCurve, max), value, max);
}

//******************************************************************************
// Readers' setters

void SetEncodedGrayValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, unsigned int max,
                         unsigned int gray)
{
    gray = std::min(gray, max);
    if (CanStoreDirectly(img, g, max))
    {
        img->SetGrayValue(x, y, gray);
        return;
    }
    img->SetGrayValue(x, y, IntDecode(g, gray, max));
}

void SetEncodedGrayAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          unsigned int max, unsigned int gray, unsigned int alpha, bool premul)
{
    gray = std::min(gray, max);
    alpha = std::min(alpha, max);
    const SetterAlpha conv = SetterAlphaConversion(img, premul, alpha == max);
    if (!conv.premultiply && !conv.unpremultiply && CanStoreDirectly(img, g, max))
    {
        img->SetGrayAValue(x, y, gray, alpha);
        return;
    }
    float fgray = IntDecode(g, gray, max);
    const float falpha = Normalise(alpha, max);
    if (conv.premultiply)
        fgray *= falpha;
    else if (conv.unpremultiply)
        fgray /= (falpha == 0.0f) ? kMinAlpha : falpha;
    img->SetGrayAValue(x, y, fgray, falpha);
}

void SetEncodedRGBValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, unsigned int max,
                        unsigned int red, unsigned int green, unsigned int blue)
{
    red = std::min(red, max);
    green = std::min(green, max);
    blue = std::min(blue, max);
    if (CanStoreDirectly(img, g, max))
    {
        img->SetRGBValue(x, y, red, green, blue);
        return;
    }
    const bool useCurve = UsesCurve(g);
    const float* table = TableFor(g, useCurve, max);
    img->SetRGBValue(x, y, DecodeSample(g, useCurve, table, red, max),
                     DecodeSample(g, useCurve, table, green, max),
                     DecodeSample(g, useCurve, table, blue, max));
}

void SetEncodedRGBAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, unsigned int max,
                         unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha,
                         bool premul)
{
    red = std::min(red, max);
    green = std::min(green, max);
    blue = std::min(blue, max);
    alpha = std::min(alpha, max);
    const SetterAlpha conv = SetterAlphaConversion(img, premul, alpha == max);
    if (!conv.premultiply && !conv.unpremultiply && CanStoreDirectly(img, g, max))
    {
        img->SetRGBAValue(x, y, red, green, blue, alpha);
        return;
    }
    const bool useCurve = UsesCurve(g);
    const float* table = TableFor(g, useCurve, max);
    GenericRGBColour<float> c(DecodeSample(g, useCurve, table, red, max),
                              DecodeSample(g, useCurve, table, green, max),
                              DecodeSample(g, useCurve, table, blue, max));
    const float falpha = Normalise(alpha, max);
    if (conv.premultiply)
        c *= falpha;
    else if (conv.unpremultiply)
        c /= (falpha == 0.0f) ? kMinAlpha : falpha;
    img->SetRGBAValue(x, y, c.red(), c.green(), c.blue(), falpha);
}

void SetEncodedGrayValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float gray)
{
    img->SetGrayValue(x, y, UsesCurve(g) ? g->Decode(gray) : gray);
}

void SetEncodedGrayAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float gray,
                          float alpha, bool premul)
{
    const SetterAlpha conv = SetterAlphaConversion(img, premul, false);
    float fgray = UsesCurve(g) ? g->Decode(gray) : gray;
    if (conv.premultiply)
        fgray *= alpha;
    else if (conv.unpremultiply)
        fgray /= (alpha == 0.0f) ? kMinAlpha : alpha;
    img->SetGrayAValue(x, y, fgray, alpha);
}

void SetEncodedRGBValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float red,
                        float green, float blue)
{
    if (UsesCurve(g))
        img->SetRGBValue(x, y, g->Decode(red), g->Decode(green), g->Decode(blue));
    else
        img->SetRGBValue(x, y, red, green, blue);
}

void SetEncodedRGBAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float red,
                         float green, float blue, float alpha, bool premul)
{
    const bool useCurve = UsesCurve(g);
    const SetterAlpha conv = SetterAlphaConversion(img, premul, false);
    GenericRGBColour<float> c(red, green, blue);
    if (useCurve)
        c = GenericRGBColour<float>(g->Decode(red), g->Decode(green), g->Decode(blue));
    if (conv.premultiply)
        c *= alpha;
    else if (conv.unpremultiply)
        c /= (alpha == 0.0f) ? kMinAlpha : alpha;
    img->SetRGBAValue(x, y, c.red(), c.green(), c.blue(), alpha);
}

//******************************************************************************
// Writers' getters

unsigned int GetEncodedGrayValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                                 unsigned int max, DitherHandler& dh)
{
    const float gray = ReadFoldedGray(img, x, y);
    DitherHandler::OffsetInfo linOff, quantOff;
    dh.getOffset(x, y, linOff, quantOff);
    DitherHandler::OffsetInfo err = linOff;
    const unsigned int code = IntEncode(g, gray + linOff.red, max, quantOff.red, err.red);
    dh.setError(x, y, err);
    return code;
}

void GetEncodedGrayAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          unsigned int max, unsigned int& gray, unsigned int& alpha, DitherHandler& dh,
                          bool premul)
{
    float fgray, falpha;
    img->GetGrayAValue(x, y, fgray, falpha);
    const AlphaConversion conv = IntGetterAlpha(img, premul, fgray, falpha);
    if (conv.multiplyByAlpha)
        fgray *= falpha;
    else
        fgray /= conv.divisor;

    DitherHandler::OffsetInfo linOff, quantOff;
    dh.getOffset(x, y, linOff, quantOff);
    DitherHandler::OffsetInfo err = linOff;
    gray = IntEncode(g, fgray + linOff.red, max, quantOff.red, err.red);
    alpha = IntEncode(GammaCurvePtr(), falpha + linOff.alpha, max, quantOff.alpha, err.alpha);
    dh.setError(x, y, err);
}

void GetEncodedRGBValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                        unsigned int max, unsigned int& red, unsigned int& green, unsigned int& blue,
                        DitherHandler& dh, float overexposureFactor)
{
    GenericRGBColour<float> c;
    ReadFoldedRGB(img, x, y, c);
    fixOverexposure(c, overexposureFactor);

    DitherHandler::OffsetInfo linOff, quantOff;
    dh.getOffset(x, y, linOff, quantOff);
    DitherHandler::OffsetInfo err = linOff;
    red = IntEncode(g, c.red() + linOff.red, max, quantOff.red, err.red);
    green = IntEncode(g, c.green() + linOff.green, max, quantOff.green, err.green);
    blue = IntEncode(g, c.blue() + linOff.blue, max, quantOff.blue, err.blue);
    dh.setError(x, y, err);
}

void GetEncodedRGBAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                         unsigned int max, unsigned int& red, unsigned int& green, unsigned int& blue,
                         unsigned int& alpha, DitherHandler& dh, float overexposureFactor, bool premul)
{
    GenericRGBColour<float> c;
    float falpha;
    img->GetRGBAValue(x, y, c.red(), c.green(), c.blue(), falpha);
    const AlphaConversion conv = IntGetterAlpha(img, premul, c.Greyscale(), falpha);
    if (conv.multiplyByAlpha)
        c *= falpha;
    else
        c /= conv.divisor;
    fixOverexposure(c, overexposureFactor);

    DitherHandler::OffsetInfo linOff, quantOff;
    dh.getOffset(x, y, linOff, quantOff);
    DitherHandler::OffsetInfo err = linOff;
    red = IntEncode(g, c.red() + linOff.red, max, quantOff.red, err.red);
    green = IntEncode(g, c.green() + linOff.green, max, quantOff.green, err.green);
    blue = IntEncode(g, c.blue() + linOff.blue, max, quantOff.blue, err.blue);
    alpha = IntEncode(GammaCurvePtr(), falpha + linOff.alpha, max, quantOff.alpha, err.alpha);
    dh.setError(x, y, err);
}

float GetEncodedGrayValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g)
{
    const float gray = ReadFoldedGray(img, x, y);
    return UsesCurve(g) ? g->Encode(gray) : gray;
}

void GetEncodedGrayAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          float& gray, float& alpha, bool premul)
{
    img->GetGrayAValue(x, y, gray, alpha);
    const AlphaConversion conv = FloatGetterAlpha(img, premul, alpha);
    if (conv.multiplyByAlpha)
        gray *= alpha;
    else
        gray /= conv.divisor;
    if (UsesCurve(g))
        gray = g->Encode(gray);
}

void GetEncodedRGBValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float& red,
                        float& green, float& blue)
{
    GenericRGBColour<float> c;
    ReadFoldedRGB(img, x, y, c);
    const bool useCurve = UsesCurve(g);
    red = EncodeChannel(g, useCurve, c.red());
    green = EncodeChannel(g, useCurve, c.green());
    blue = EncodeChannel(g, useCurve, c.blue());
}

void GetEncodedRGBAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float& red,
                         float& green, float& blue, float& alpha, bool premul)
{
    GenericRGBColour<float> c;
    img->GetRGBAValue(x, y, c.red(), c.green(), c.blue(), alpha);
    const AlphaConversion conv = FloatGetterAlpha(img, premul, alpha);
    if (conv.multiplyByAlpha)
        c *= alpha;
    else
        c /= conv.divisor;
    const bool useCurve = UsesCurve(g);
    red = EncodeChannel(g, useCurve, c.red());
    green = EncodeChannel(g, useCurve, c.green());
    blue = EncodeChannel(g, useCurve, c.blue());
}

} // namespace qel_base
