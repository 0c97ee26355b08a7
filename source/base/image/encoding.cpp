// Dithering strategies and channel encoders.
#include "base/image/encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "base/errors.h"
#include "base/image/image.h"

namespace qel_base
{

// Converts pixels between an image's colour values and the encoded integer or float samples of
// image files, in both directions. The setters used on reading decode samples through a gamma
// curve, reconcile the file's alpha form with the image's, and store the result. The getters used
// on writing do the reverse; the integer ones also ask a dither handler for offsets before
// rounding and hand the rounding error back to it afterwards. Handlers may carry that error from
// pixel to pixel, so an image must be walked with x rising from 0, row after row. The row getters
// share the per-pixel routines but encode through a prebuilt ChannelEncoder.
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
    // The first comparison is false for NaN, which is why NaN lands on 0; swapping the tests to
    // check the upper bound first would let it through as 1.
    return (v > 0.0f) ? ((v < 1.0f) ? v : 1.0f) : 0.0f;
}

inline bool UsesCurve(const GammaCurvePtr& g)
{
    // An empty pointer and a neutral curve both mean that samples are already linear, so callers
    // must test this before they dereference the curve.
    return g && !g->IsNeutral();
}

inline float EncodeChannel(const GammaCurvePtr& g, bool useCurve, float v)
{
    // useCurve must come from UsesCurve on the same curve; it is passed in so that a pixel with
    // several channels tests the curve once.
    return useCurve ? g->Encode(v) : v;
}

// A file sample of range 0..max as a value 0..1 (samples above max count as
// max; a range of 0 gives 0).
inline float Normalise(unsigned int v, unsigned int max)
{
    if (max == 0)
        return 0.0f;
    // With max 255, sample 51 gives 0.2, and 300 counts as 255 and gives 1.
    return float(std::min(v, max)) / float(max);
}

// Decodes a file sample of range 0..max into a linear value. For the two
// table sizes the curve's lookup table holds exactly Decode(v / max).
inline float DecodeSample(const GammaCurvePtr& g, bool useCurve, const float* table, unsigned int v,
                          unsigned int max)
{
    if (!useCurve)
        return Normalise(v, max);
    // The index is bounded here because a sample above max would read past the end of the table.
    if (table != nullptr)
        return table[std::min(v, max)];
    return g->Decode(Normalise(v, max));
}

inline const float* TableFor(const GammaCurvePtr& g, bool useCurve, unsigned int max)
{
    // Lookup tables are requested for just these two ranges; for the others the null result makes
    // DecodeSample evaluate the curve directly.
    if (useCurve && (max == 255 || max == 65535))
        return g->GetLookupTable(max);
    return nullptr;
}

// Alpha conversion of one pixel: the factor by which the colour is to be
// divided (1 when nothing changes) or, with multiplyByAlpha set, a request to
// multiply it by alpha.
struct AlphaConversion
{
    // At most one of the two fields departs from its default, so callers either multiply by alpha
    // or divide by divisor, and dividing by the default 1 is harmless.
    bool multiplyByAlpha = false;
    float divisor = 1.0f;
};

// Alpha conversion of the float getters: un-premultiplying only divides.
AlphaConversion FloatGetterAlpha(const Image* img, bool filePremul, float alpha)
{
    AlphaConversion conv;
    // An image without transparency has no alpha to fold in or take out, so both conversions
    // depend on this flag.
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
    // The two flags are never set together. With both clear the colour can be stored as it was
    // read.
    bool premultiply = false;
    bool unpremultiply = false;
};

SetterAlpha SetterAlphaConversion(const Image* img, bool filePremul, bool alphaIsMax)
{
    SetterAlpha conv;
    // Full alpha is a factor of 1, so neither conversion would change the colour. Leaving early
    // also keeps integer samples eligible for direct storage.
    if (alphaIsMax)
        return conv;
    // An image without transparency cannot keep alpha, so a straight colour is multiplied by it
    // here, or its coverage would be lost. A premultiplied file colour already contains that
    // factor and needs nothing for such an image.
    if (!filePremul && (img->IsPremultiplied() || !img->HasTransparency()))
        conv.premultiply = true;
    else if (filePremul && !img->IsPremultiplied() && img->HasTransparency())
        conv.unpremultiply = true;
    return conv;
}

inline bool CanStoreDirectly(const Image* img, const GammaCurvePtr& g, unsigned int max)
{
    // Integers may bypass the float path only if the image counts in the same range and no curve
    // has to be undone. Indexed images are excluded because their stored numbers are not channel
    // values.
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
        // Multiplying straight colour by alpha gives the colour over black. Premultiplied images
        // already hold that product, and a second multiplication would darken them.
        c *= alpha;
    }
    else
        img->GetRGBValue(x, y, c.red(), c.green(), c.blue());
}

float ReadFoldedGray(const Image* img, unsigned int x, unsigned int y)
{
    // The same rule as for RGB: only a straight, transparent image still needs the multiplication.
    // Grey 0.8 with alpha 0.5 is returned as 0.4.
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

// The default ignores the error, which suits strategies whose offsets depend on position alone or
// are zero.
void DitherHandler::setError(unsigned int, unsigned int, const OffsetInfo&) {}

NoDither::~NoDither() = default;

void NoDither::getOffset(unsigned int, unsigned int, OffsetInfo& linearOffset, OffsetInfo& quantisedOffset)
{
    // Both offsets are cleared because callers use every result of this call, whatever the
    // strategy.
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
    // The offset is a fraction of one code step and is applied after gamma encoding. Size 2 uses
    // -1/4, 1/4, 1/2 and 0, so a level of 10.3 codes rounds to 10 at two positions of each 2 x 2
    // tile and to 11 at the other two. The same offset goes to all channels.
    quantisedOffset.setAll(BayerMatrices[matrixSize][x % matrixSize][y % matrixSize]);
}

DiffusionDither1D::~DiffusionDither1D() = default;

void DiffusionDither1D::getOffset(unsigned int, unsigned int, OffsetInfo& linearOffset,
                                  OffsetInfo& quantisedOffset)
{
    // The stored error is handed out once and then cleared, so it cannot be applied twice if no
    // setError follows. Since x is ignored, the last error of one row carries over to the first
    // pixel of the next.
    linearOffset = lastError;
    lastError.clear();
    quantisedOffset.clear();
}

void DiffusionDither1D::setError(unsigned int, unsigned int, const OffsetInfo& error)
{
    // The whole error replaces the stored one; nothing is accumulated, as a single neighbour
    // receives all of it.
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
    // Pixels past the width own no slot. This check keeps the writes to x + 1 below within the
    // rows.
    if (x >= imageWidth)
        return;
    // Half the error goes to the right neighbour and a quarter each to the pixels below and below
    // right. The shares add up to 1, so an error of 0.2 is spread as 0.1, 0.05 and 0.05 without
    // gain or loss. They are added, not assigned, because a slot collects shares from several
    // pixels.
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
    // Without this check, i + 2 could run beyond the width + 2 elements.
    if (x >= imageWidth)
        return;
    const std::size_t i = x;
    // With the shift by one, i + 2 is the right neighbour, and in the next row i, i + 1 and i + 2
    // are below left, below and below right. The weights 7, 3, 5 and 1 sixteenths add up to 1, so
    // the full error is passed on.
    currentRow[i + 2] += error * (7.0f / 16.0f);
    nextRow[i] += error * (3.0f / 16.0f);
    nextRow[i + 1] += error * (5.0f / 16.0f);
    nextRow[i + 2] += error * (1.0f / 16.0f);
}

DitherHandlerPtr GetDitherHandler(int method, unsigned int width)
{
    // Methods 0 to 3 are no dithering and the three error diffusions, and 4 to 6 are the ordered
    // matrices of size 2 to 4. Only the two-dimensional diffusions need the width, because they
    // keep one error slot per column.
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
    // For callers that must supply a handler but want plain rounding.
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

    // The brightness has to be taken before clipping, since the difference between the two
    // measurements is what is to be restored.
    const float before = colour.Greyscale();
    colour.Clip(0.0f, 1.0f);
    // An infinite or undefined brightness gives no usable target, so the clipped colour is kept as
    // it is.
    if (!std::isfinite(before))
        return;
    const float after = colour.Greyscale();
    // The factor picks a point between the clipped brightness and the original one: 0 would keep
    // the clipped colour, 1 aims for the full original brightness.
    const float target = after + factor * (before - after);

    if (target > after)
    {
        // Brightness was lost by clamping: blend toward white until the
        // brightness reaches the target (at most white).
        if (after < 1.0f)
        {
            // The weight moves all channels the same fraction of the way to white. Before 0.9,
            // after 0.5 and factor 0.5 give a target of 0.7 and a weight of 0.2 / 0.5 = 0.4, and
            // 0.5 + 0.5 * 0.4 is 0.7. The limit of 1 stops at white when the original brightness
            // was above 1. The test above avoids dividing by zero for a colour that is already
            // white.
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
    // With a range of 0 there is only code 0, and the division by max further down would fail. The
    // error is still reported, so diffusion stays consistent.
    if (max == 0)
    {
        error = Clamp01(value) - (UsesCurve(g) ? g->Decode(0.0f) : 0.0f);
        return 0;
    }
    const bool useCurve = UsesCurve(g);
    const float fmax = float(max);
    const float e = EncodeChannel(g, useCurve, value);
    // The quantised offset is given in code steps, so dividing by fmax brings it to the scale of
    // the encoded value. It is added after the curve, whereas linear offsets are added to value by
    // the caller beforehand.
    const float t = Clamp01(quantisedOffset / fmax + e);
    // Adding a half before floor rounds to the nearest code, ties upward. Value 0.5 with max 255
    // and no curve gives 127.5 + 0.5 and so code 128; an offset of -0.25 turns that into 127.
    const float scaled = std::floor(t * fmax + 0.5f);
    // t is within 0..1, so scaled is within 0..max + 1 rounding; the bounds
    // keep the conversion defined for every max.
    unsigned int code;
    // For large max, float(max) can round up to a number outside the integer range, for example
    // 4294967296. Returning max directly avoids an undefined conversion.
    if (scaled >= fmax)
        code = max;
    else if (scaled > 0.0f)
        code = static_cast<unsigned int>(scaled);
    else
        code = 0;
    float d = float(code) / fmax;
    if (useCurve)
        d = g->Decode(d);
    // The error is measured in linear light, where diffusion adds it to later pixels. The value is
    // clamped first, so brightness that no code can express is not pushed onto neighbours. In the
    // 0.5 example it is 0.5 - 128/255, about -0.002.
    error = Clamp01(value) - d;
    return code;
}

float IntDecode(const GammaCurvePtr& g, unsigned int value, unsigned int max)
{
    const bool useCurve = UsesCurve(g);
    return DecodeSample(g, useCurve, TableFor(g, useCurve, max), value, max);
}

//******************************************************************************
// ChannelEncoder

namespace
{

// The float of a key (the inverse of MonotoneCodeTable's key).
inline float FromKey(std::int32_t key)
{
    // Keys are float bits rearranged so that integer order equals numeric order. Non-negative
    // floats keep their bits; for negative ones all bits but the sign are flipped, because their
    // raw bits grow as the value falls. Key 0 is +0 and key -1 is -0.
    return std::bit_cast<float>((key < 0) ? (key ^ 0x7FFFFFFF) : key);
}

} // namespace

// Turns a non-decreasing code function into thresholds: entry k becomes the smallest key whose
// code is at least k. Each threshold is bracketed from a guess and then bisected, so the guess
// affects only the speed, not the result. The code function must be monotone, or the bisection has
// no single step to find.
void MonotoneCodeTable::Build(unsigned int max, CodeFunction code, GuessFunction guess, const void* context)
{
    QELMS_ASSERT(max <= 65535, "max <= 65535");
    auto codeAt = [&](std::int64_t key) { return code(context, FromKey(std::int32_t(key))); };

    // The size is the smallest power of two above max, for example 256 for 255. The array has one
    // element more, so that index max + 1 always exists for the lookups below.
    unsigned int size = 1;
    while (size <= max)
        size <<= 1;
    // Unreached entries keep the largest key, which lies above the key of infinity, and entry 0
    // the smallest, below that of negative infinity. Searches therefore stop at both ends without
    // bounds checks.
    thresholds.assign(std::size_t(size) + 1, std::numeric_limits<std::int32_t>::max());
    thresholds[0] = std::numeric_limits<std::int32_t>::min();
    firstStep = size >> 1;

    // Keys are handled in 64 bits because the span between the two infinities exceeds a signed
    // 32-bit number, so differences and midpoints would overflow.
    const std::int64_t lowest = Key(-std::numeric_limits<float>::infinity());
    const std::int64_t highest = Key(std::numeric_limits<float>::infinity());
    lowCode = std::min(codeAt(lowest), max);
    highCode = std::min(codeAt(highest), max);
    // below: a key whose code is known to be below k.
    std::int64_t below = lowest;
    for (unsigned int k = 1; k <= max; ++k)
    {
        // Even negative infinity yields this code, so no threshold exists and every value must
        // count as having passed it.
        if (k <= lowCode)
        {
            thresholds[k] = std::numeric_limits<std::int32_t>::min();
            continue;
        }
        if (k > highCode)
            break; // never reached: the padding value stays
        // From here on, the code at lo is below k and the code at hi is at least k. Every step
        // below preserves this, and it guarantees lo < hi.
        std::int64_t lo = below, hi = highest;
        // Start at the guess, then widen the bracket by doubling steps.
        const float g = guess(context, k);
        // A guess that is not a number is skipped; the bisection then works on the full bracket,
        // which takes more steps but ends at the same key.
        if (!std::isnan(g))
        {
            // The guess is pulled into the bracket, above lo, as lo is already known to lie below
            // the threshold.
            const std::int64_t start = std::clamp<std::int64_t>(Key(g), lo + 1, hi);
            std::int64_t step = 1;
            if (codeAt(start) >= k)
            {
                hi = start;
                // Probes move down by 1, 2, 4 and so on. If the threshold is 10 keys below the
                // guess, the probes at 1, 3 and 7 keys below lower hi, the one at 15 sets lo, and
                // the remaining bracket of 8 keys needs just three bisections.
                while (hi - step > lo)
                {
                    const std::int64_t p = hi - step;
                    if (codeAt(p) < k)
                    {
                        lo = p;
                        break;
                    }
                    hi = p;
                    step *= 2;
                }
            }
            else
            {
                lo = start;
                // The mirrored search for a guess that was too low: lo climbs by doubling steps
                // until a probe reaches code k or the known upper end is met.
                while (lo + step < hi)
                {
                    const std::int64_t p = lo + step;
                    if (codeAt(p) >= k)
                    {
                        hi = p;
                        break;
                    }
                    lo = p;
                    step *= 2;
                }
            }
        }
        // Once the two are adjacent, hi is the first key with code k or more.
        while (hi - lo > 1)
        {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (codeAt(mid) >= k)
                hi = mid;
            else
                lo = mid;
        }
        thresholds[k] = std::int32_t(hi);
        // The key just before this threshold has a code below k, and hence below k + 1, so it is a
        // valid lower end for the next search. Several codes may share a threshold if the function
        // skips some.
        below = hi - 1;
    }

    // Buckets of the keys of 0 to 2, about 16 per code, at least 2^14.
    std::uint32_t buckets = 1u << 14;
    while (buckets < 16u * (max + 1u))
        buckets <<= 1;
    // The key of 2.0 is 2^30, so shifting it yields exactly the number of buckets. For max 255
    // there are 16384 buckets of 65536 keys each; for max 65535 there are 2^20 buckets of 1024
    // keys.
    const std::uint32_t keyLimit = std::uint32_t(Key(2.0f));
    bucketShift = 0;
    while ((keyLimit >> bucketShift) > buckets)
        ++bucketShift;
    bucketStart.resize(keyLimit >> bucketShift);
    unsigned int c = 0;
    for (std::uint32_t b = 0; b < bucketStart.size(); ++b)
    {
        const std::int32_t first = std::int32_t(b << bucketShift);
        // c only rises, as both thresholds and bucket starts are ascending, so one pass serves all
        // buckets. The padding entry ends the loop at the highest code at the latest.
        while (thresholds[c + 1] <= first)
            ++c;
        // Holds the code of the bucket's first key; later keys in the bucket may have a higher
        // one. The limit of 65535 on max makes it fit in 16 bits.
        bucketStart[b] = std::uint16_t(c);
    }
    // Key -1 is negative zero, the highest negative key. If the first step above lowCode lies
    // beyond it, all negative values share lowCode and need no bucket.
    negativesAreLow = thresholds[lowCode + 1] > -1;
    // If the last step is reached by the value 2, everything from there up has highCode, so the
    // buckets need not extend further.
    largeAreHigh = thresholds[highCode] <= std::int32_t(keyLimit);
}

namespace
{

// Carries the arguments of IntEncode through the untyped context pointer. It refers to the
// caller's curve and must not outlive the Build call.
struct IntEncodeContext
{
    const GammaCurvePtr& curve;
    unsigned int max;
    bool useCurve;
};

unsigned int IntEncodeCode(const void* context, float value)
{
    const IntEncodeContext& c = *static_cast<const IntEncodeContext*>(context);
    float unusedError;
    // The table is built from IntEncode itself with no quantised offset, so its thresholds
    // reproduce that function's rounding exactly.
    return IntEncode(c.curve, value, c.max, 0.0f, unusedError);
}

// The value that decodes to the midpoint between code k - 1 and code k.
float IntEncodeGuess(const void* context, unsigned int k)
{
    const IntEncodeContext& c = *static_cast<const IntEncodeContext*>(context);
    // Rounding is to the nearest code, so code k begins at k - 0.5 on the encoded scale; for k = 1
    // and max 255 that is about 0.00196. Decode takes this midpoint back to the linear value.
    // Float rounding can shift the true step by a few keys, hence only a guess.
    const float mid = (float(k) - 0.5f) / float(c.max);
    return c.useCurve ? c.curve->Decode(mid) : mid;
}

} // namespace

ChannelEncoder::ChannelEncoder(const GammaCurvePtr& g, unsigned int m, std::uint64_t expectedValues)
    : curve(g), max(m)
{
    // Each threshold costs a handful of curve evaluations; below a few
    // values per code the plain formula is cheaper.
    if (max == 0 || max > 65535 || expectedValues < 8 * std::uint64_t(max))
        return;
    const bool useCurve = UsesCurve(curve);
    const IntEncodeContext context{curve, max, useCurve};
    table.Build(max, IntEncodeCode, IntEncodeGuess, &context);

    const float fmax = float(max);
    // For these ranges the curve already has the decoded value of each code, so its table is used
    // instead of computing a second one.
    if (useCurve && (max == 255 || max == 65535))
        decoded = curve->GetLookupTable(max);
    else
    {
        ownDecoded.resize(std::size_t(max) + 1);
        // The same expression as in IntEncode, so that errors derived from this array match those
        // of the plain formula.
        for (unsigned int i = 0; i <= max; ++i)
            ownDecoded[i] = useCurve ? curve->Decode(float(i) / fmax) : float(i) / fmax;
        // This points into the member vector, which must not be resized afterwards.
        decoded = ownDecoded.data();
    }
}

//******************************************************************************
// Readers' setters

void SetEncodedGrayValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, unsigned int max,
                         unsigned int gray)
{
    // Clamping comes first because the direct path below passes the number on without any further
    // limit.
    gray = std::min(gray, max);
    if (CanStoreDirectly(img, g, max))
    {
        // An integer argument selects the image's integer setter, the call at the end its float
        // setter; the argument type decides how the number is interpreted.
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
    // Compared after clamping, so an alpha above the range also counts as opaque.
    const SetterAlpha conv = SetterAlphaConversion(img, premul, alpha == max);
    if (!conv.premultiply && !conv.unpremultiply && CanStoreDirectly(img, g, max))
    {
        img->SetGrayAValue(x, y, gray, alpha);
        return;
    }
    // Decoding precedes the alpha step because alpha scales linear light; alpha itself never goes
    // through the curve. With max 255, no curve, grey 128 and alpha 128, a straight file stored in
    // a premultiplied image gives 0.502 * 0.502, about 0.252.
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
    // Fetched once for the three channels instead of calling IntDecode for each.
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
    // A pending alpha conversion rules out direct storage, since the product or quotient is
    // generally not a whole code.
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
    // Float samples are neither clamped nor scaled, so values above 1 reach the image.
    img->SetGrayValue(x, y, UsesCurve(g) ? g->Decode(gray) : gray);
}

void SetEncodedGrayAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float gray,
                          float alpha, bool premul)
{
    // Float alpha has no integer maximum to compare with, so the opaque shortcut is not used;
    // converting with an alpha of 1 leaves the colour unchanged anyway.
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
    // Applied after the curve has been undone, as in the integer version.
    if (conv.premultiply)
        c *= alpha;
    else if (conv.unpremultiply)
        c /= (alpha == 0.0f) ? kMinAlpha : alpha;
    img->SetRGBAValue(x, y, c.red(), c.green(), c.blue(), alpha);
}

//******************************************************************************
// Writers' getters

namespace
{

// The image's alpha form, read once per pixel by the per-pixel getters and
// once per row by the row getters.
struct ImageForm
{
    // A snapshot that has to be taken again if the image's alpha form changes.
    bool premultiplied;
    bool transparent;
};

inline ImageForm FormOf(const Image* img)
{
    return ImageForm{img->IsPremultiplied(), img->HasTransparency()};
}

// Alpha conversion of the integer getters; m is the brightness of the colour
// (the grey value for grey pixels).
AlphaConversion IntGetterAlpha(const ImageForm& form, bool filePremul, float m, float& alpha)
{
    // alpha is passed by reference and may be raised here, so callers must encode the value they
    // get back and not the one they read.
    AlphaConversion conv;
    if (filePremul && !form.premultiplied && form.transparent)
    {
        conv.multiplyByAlpha = true;
    }
    else if (!filePremul && form.premultiplied && form.transparent)
    {
        // Dividing by an alpha smaller than the brightness would give more than 1 and be clipped.
        // Alpha is raised instead: brightness 0.8 with alpha 0.5 becomes alpha 0.8 and divisor
        // 0.8, a brightness of 1 whose product with alpha is still 0.8.
        if (m > alpha)
            alpha = std::min(m, 1.0f);
        conv.divisor = (alpha == 0.0f) ? kMinAlpha : alpha;
    }
    else if (!filePremul && m > 1.0f)
    {
        // Brightness above 1 moves into opacity.
        float k = m;
        // The brightness is divided by as much as alpha is multiplied, which keeps their product.
        // Brightness 2 with alpha 0.25 becomes 1 with 0.5. For brightness 4 with alpha 0.5 the
        // factor is held to 2, so alpha stops at 1 and brightness 2 remains. The division cannot
        // meet a zero alpha, because then the product would not exceed 1.
        if (m * alpha > 1.0f)
            k = 1.0f / alpha;
        alpha *= k;
        conv.divisor = k;
    }
    return conv;
}

// The plain channel encoder of the per-pixel getters.
struct PlainEncode
{
    // A reference to the caller's curve, so the object is meant to live no longer than the getter
    // call that creates it.
    const GammaCurvePtr& curve;
    unsigned int max;

    unsigned int operator()(float v, float q, float& error) const
    {
        return IntEncode(curve, v, max, q, error);
    }
    unsigned int Max() const { return max; }
};

// The table-driven encoder of the row getters.
struct TableEncode
{
    const ChannelEncoder& encoder;

    unsigned int operator()(float v, float q, float& error) const { return encoder.Encode(v, q, error); }
    unsigned int Max() const { return encoder.GetMax(); }
};

// NoDither without the virtual calls.
struct ZeroDither
{
    void getOffset(unsigned int, unsigned int, DitherHandler::OffsetInfo& linearOffset,
                   DitherHandler::OffsetInfo& quantisedOffset)
    {
        linearOffset.clear();
        quantisedOffset.clear();
    }
    void setError(unsigned int, unsigned int, const DitherHandler::OffsetInfo&) {}
};

inline bool IsNoDither(const DitherHandler& dh)
{
    // Matches the exact dynamic type only. A class derived from NoDither with methods of its own
    // is still called through the virtual interface.
    return typeid(dh) == typeid(NoDither);
}

template <class Enc, class Dither>
unsigned int EncodeGrayPixel(const Image* img, const ImageForm& form, unsigned int x, unsigned int y,
                             const Enc& enc, Dither& dh)
{
    float gray;
    if (!form.premultiplied && form.transparent)
    {
        float alpha;
        img->GetGrayAValue(x, y, gray, alpha);
        gray *= alpha;
    }
    else
        gray = img->GetGrayValue(x, y);
    DitherHandler::OffsetInfo linOff, quantOff;
    // Each pixel makes one getOffset call followed by one setError call with the same position;
    // diffusing handlers depend on this pairing and order.
    dh.getOffset(x, y, linOff, quantOff);
    // Starting from the incoming offset matters for the channels that are not encoded: the encoder
    // overwrites only err.red, and the others pass their offset on unchanged.
    DitherHandler::OffsetInfo err = linOff;
    const unsigned int code = enc(gray + linOff.red, quantOff.red, err.red);
    dh.setError(x, y, err);
    return code;
}

template <class Enc, class Dither>
void EncodeGrayAPixel(const Image* img, const ImageForm& form, unsigned int x, unsigned int y, const Enc& enc,
                      unsigned int& gray, unsigned int& alpha, Dither& dh, bool premul)
{
    float fgray, falpha;
    img->GetGrayAValue(x, y, fgray, falpha);
    // For grey pixels the grey value serves as the brightness. The call may change falpha, so it
    // must come before alpha is encoded.
    const AlphaConversion conv = IntGetterAlpha(form, premul, fgray, falpha);
    if (conv.multiplyByAlpha)
        fgray *= falpha;
    else
        fgray /= conv.divisor;

    DitherHandler::OffsetInfo linOff, quantOff;
    dh.getOffset(x, y, linOff, quantOff);
    DitherHandler::OffsetInfo err = linOff;
    gray = enc(fgray + linOff.red, quantOff.red, err.red);
    // An empty curve pointer makes alpha linear, in the same range as the colour. This holds for
    // the row getters too, whose table includes the colour curve and so cannot be used for alpha.
    alpha = IntEncode(GammaCurvePtr(), falpha + linOff.alpha, enc.Max(), quantOff.alpha, err.alpha);
    dh.setError(x, y, err);
}

template <class Enc, class Dither>
void EncodeRGBPixel(const Image* img, const ImageForm& form, unsigned int x, unsigned int y, const Enc& enc,
                    unsigned int& red, unsigned int& green, unsigned int& blue, Dither& dh,
                    float overexposureFactor)
{
    GenericRGBColour<float> c;
    if (!form.premultiplied && form.transparent)
    {
        float alpha;
        img->GetRGBAValue(x, y, c.red(), c.green(), c.blue(), alpha);
        c *= alpha;
    }
    else
        img->GetRGBValue(x, y, c.red(), c.green(), c.blue());
    // Applied once alpha is folded in, since that decides whether a channel is really above 1, and
    // before dithering, so that offsets do not influence the brightness correction.
    fixOverexposure(c, overexposureFactor);

    DitherHandler::OffsetInfo linOff, quantOff;
    dh.getOffset(x, y, linOff, quantOff);
    DitherHandler::OffsetInfo err = linOff;
    red = enc(c.red() + linOff.red, quantOff.red, err.red);
    green = enc(c.green() + linOff.green, quantOff.green, err.green);
    blue = enc(c.blue() + linOff.blue, quantOff.blue, err.blue);
    dh.setError(x, y, err);
}

template <class Enc, class Dither>
void EncodeRGBAPixel(const Image* img, const ImageForm& form, unsigned int x, unsigned int y, const Enc& enc,
                     unsigned int& red, unsigned int& green, unsigned int& blue, unsigned int& alpha,
                     Dither& dh, float overexposureFactor, bool premul)
{
    GenericRGBColour<float> c;
    float falpha;
    img->GetRGBAValue(x, y, c.red(), c.green(), c.blue(), falpha);
    // The conversion looks at the combined brightness, so a single channel can still exceed 1
    // after it; fixOverexposure and the encoder's clamping deal with the rest.
    const AlphaConversion conv = IntGetterAlpha(form, premul, c.Greyscale(), falpha);
    if (conv.multiplyByAlpha)
        c *= falpha;
    else
        c /= conv.divisor;
    fixOverexposure(c, overexposureFactor);

    DitherHandler::OffsetInfo linOff, quantOff;
    dh.getOffset(x, y, linOff, quantOff);
    DitherHandler::OffsetInfo err = linOff;
    red = enc(c.red() + linOff.red, quantOff.red, err.red);
    green = enc(c.green() + linOff.green, quantOff.green, err.green);
    blue = enc(c.blue() + linOff.blue, quantOff.blue, err.blue);
    alpha = IntEncode(GammaCurvePtr(), falpha + linOff.alpha, enc.Max(), quantOff.alpha, err.alpha);
    dh.setError(x, y, err);
}

} // namespace

unsigned int GetEncodedGrayValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                                 unsigned int max, DitherHandler& dh)
{
    // The alpha form is queried anew for each pixel here; the row getters do so once per row.
    return EncodeGrayPixel(img, FormOf(img), x, y, PlainEncode{g, max}, dh);
}

void GetEncodedGrayAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          unsigned int max, unsigned int& gray, unsigned int& alpha, DitherHandler& dh,
                          bool premul)
{
    EncodeGrayAPixel(img, FormOf(img), x, y, PlainEncode{g, max}, gray, alpha, dh, premul);
}

void GetEncodedRGBValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                        unsigned int max, unsigned int& red, unsigned int& green, unsigned int& blue,
                        DitherHandler& dh, float overexposureFactor)
{
    EncodeRGBPixel(img, FormOf(img), x, y, PlainEncode{g, max}, red, green, blue, dh, overexposureFactor);
}

void GetEncodedRGBAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                         unsigned int max, unsigned int& red, unsigned int& green, unsigned int& blue,
                         unsigned int& alpha, DitherHandler& dh, float overexposureFactor, bool premul)
{
    EncodeRGBAPixel(img, FormOf(img), x, y, PlainEncode{g, max}, red, green, blue, alpha, dh,
                    overexposureFactor, premul);
}

void GetEncodedGrayRow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                       unsigned int* out)
{
    const ImageForm form = FormOf(img);
    const unsigned int width = img->GetWidth();
    const TableEncode te{enc};
    ZeroDither zero;
    // The handler's type is tested outside the loop, so undithered rows run without virtual calls.
    // out must have room for one number per pixel.
    if (IsNoDither(dh))
        for (unsigned int x = 0; x < width; ++x)
            out[x] = EncodeGrayPixel(img, form, x, y, te, zero);
    else
        for (unsigned int x = 0; x < width; ++x)
            out[x] = EncodeGrayPixel(img, form, x, y, te, dh);
}

void GetEncodedGrayARow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                        bool premul, unsigned int* out)
{
    const ImageForm form = FormOf(img);
    const unsigned int width = img->GetWidth();
    const TableEncode te{enc};
    ZeroDither zero;
    // Grey and alpha are interleaved, so out needs twice the width. The pointer advances in step
    // with x.
    if (IsNoDither(dh))
        for (unsigned int x = 0; x < width; ++x, out += 2)
            EncodeGrayAPixel(img, form, x, y, te, out[0], out[1], zero, premul);
    else
        for (unsigned int x = 0; x < width; ++x, out += 2)
            EncodeGrayAPixel(img, form, x, y, te, out[0], out[1], dh, premul);
}

void GetEncodedRGBRow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                      float overexposureFactor, unsigned int* out)
{
    const ImageForm form = FormOf(img);
    const unsigned int width = img->GetWidth();
    const TableEncode te{enc};
    ZeroDither zero;
    // Three numbers per pixel in the order red, green, blue; a format with another byte order has
    // to rearrange them itself.
    if (IsNoDither(dh))
        for (unsigned int x = 0; x < width; ++x, out += 3)
            EncodeRGBPixel(img, form, x, y, te, out[0], out[1], out[2], zero, overexposureFactor);
    else
        for (unsigned int x = 0; x < width; ++x, out += 3)
            EncodeRGBPixel(img, form, x, y, te, out[0], out[1], out[2], dh, overexposureFactor);
}

void GetEncodedRGBARow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                       float overexposureFactor, bool premul, unsigned int* out)
{
    const ImageForm form = FormOf(img);
    const unsigned int width = img->GetWidth();
    const TableEncode te{enc};
    ZeroDither zero;
    // Four numbers per pixel with alpha last; out needs four times the width.
    if (IsNoDither(dh))
        for (unsigned int x = 0; x < width; ++x, out += 4)
            EncodeRGBAPixel(img, form, x, y, te, out[0], out[1], out[2], out[3], zero, overexposureFactor,
                            premul);
    else
        for (unsigned int x = 0; x < width; ++x, out += 4)
            EncodeRGBAPixel(img, form, x, y, te, out[0], out[1], out[2], out[3], dh, overexposureFactor,
                            premul);
}

float GetEncodedGrayValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g)
{
    const float gray = ReadFoldedGray(img, x, y);
    // Float output is neither clamped, dithered nor rounded, so values outside 0 to 1 go to the
    // curve or the caller as they are.
    return UsesCurve(g) ? g->Encode(gray) : gray;
}

void GetEncodedGrayAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          float& gray, float& alpha, bool premul)
{
    img->GetGrayAValue(x, y, gray, alpha);
    // alpha goes in by value, so the caller receives the stored one. Unlike the integer getters,
    // this path never raises alpha to absorb brightness, because a float sample can hold a
    // quotient above 1.
    const AlphaConversion conv = FloatGetterAlpha(img, premul, alpha);
    if (conv.multiplyByAlpha)
        gray *= alpha;
    else
        gray /= conv.divisor;
    // Encoding comes last, as the alpha step must work on linear values.
    if (UsesCurve(g))
        gray = g->Encode(gray);
}

void GetEncodedRGBValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float& red,
                        float& green, float& blue)
{
    GenericRGBColour<float> c;
    // There is no alpha output here, so its effect has to be contained in the colour already.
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
    // With alpha 0 the divisor is the small substitute, so the quotient is finite for ordinary
    // colours and black remains black.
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
