// Dithering strategies and the channel encoders that turn linear pixel
// values into file values (gamma encoding, quantisation, dithering) and file
// values into linear pixel values.
#ifndef QEL_BASE_IMAGE_ENCODING_H
#define QEL_BASE_IMAGE_ENCODING_H

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/colour.h"
#include "base/image/gamma.h"

namespace qel_base
{

class Image;
class DitherHandler;

// Ordered-dither matrices, in units of one quantisation step, indexed
// [size][x mod size][y mod size]; sizes 0 and 1 are all zero and cells
// outside a size's square are zero.
extern const float BayerMatrices[5][4][4];

typedef std::shared_ptr<DitherHandler> DitherHandlerPtr;

// Dither strategy. Callers process each row left to right, calling
// getOffset and then setError for every pixel, rows top to bottom.
class DitherHandler
{
public:
    // Dither offsets or quantisation errors; grey values use the red slot.
    struct OffsetInfo
    {
        float red, green, blue, alpha;

        OffsetInfo() : red(0.0f), green(0.0f), blue(0.0f), alpha(0.0f) {}
        OffsetInfo(float r, float g, float b, float a) : red(r), green(g), blue(b), alpha(a) {}

        void clear() { red = green = blue = alpha = 0.0f; }
        void setAll(float v) { red = green = blue = alpha = v; }

        OffsetInfo operator*(float k) const { return OffsetInfo(red * k, green * k, blue * k, alpha * k); }
        OffsetInfo& operator+=(const OffsetInfo& o)
        {
            red += o.red;
            green += o.green;
            blue += o.blue;
            alpha += o.alpha;
            return *this;
        }
    };

    virtual ~DitherHandler();
    // linearOffset is added to the linear channel value before encoding;
    // quantisedOffset after encoding, in units of one quantisation step.
    virtual void getOffset(unsigned int x, unsigned int y, OffsetInfo& linearOffset,
                           OffsetInfo& quantisedOffset) = 0;
    // The quantisation error of pixel (x, y), in linear values.
    virtual void setError(unsigned int x, unsigned int y, const OffsetInfo& error);
};

// No dithering: both offsets 0.
class NoDither : public DitherHandler
{
public:
    ~NoDither() override;
    void getOffset(unsigned int x, unsigned int y, OffsetInfo& linearOffset,
                   OffsetInfo& quantisedOffset) override;
};

// Ordered dithering with a Bayer matrix of size 2, 3 or 4 (larger sizes
// become 4).
class BayerDither : public DitherHandler
{
public:
    explicit BayerDither(unsigned int matrixSize);
    ~BayerDither() override;
    void getOffset(unsigned int x, unsigned int y, OffsetInfo& linearOffset,
                   OffsetInfo& quantisedOffset) override;

private:
    unsigned int matrixSize;
};

// Error diffusion to the next pixel only (the last pixel of a row feeds the
// first pixel of the next row).
class DiffusionDither1D : public DitherHandler
{
public:
    ~DiffusionDither1D() override;
    void getOffset(unsigned int x, unsigned int y, OffsetInfo& linearOffset,
                   OffsetInfo& quantisedOffset) override;
    void setError(unsigned int x, unsigned int y, const OffsetInfo& error) override;

private:
    OffsetInfo lastError;
};

// Error diffusion to the right (1/2), lower (1/4) and lower-right (1/4)
// neighbours. Entry x of a row buffer belongs to pixel x.
class DiffusionDither2D : public DitherHandler
{
public:
    explicit DiffusionDither2D(unsigned int width);
    ~DiffusionDither2D() override;
    void getOffset(unsigned int x, unsigned int y, OffsetInfo& linearOffset,
                   OffsetInfo& quantisedOffset) override;
    void setError(unsigned int x, unsigned int y, const OffsetInfo& error) override;

private:
    unsigned int imageWidth;
    std::vector<OffsetInfo> currentRow; // imageWidth + 1 entries
    std::vector<OffsetInfo> nextRow;    // imageWidth + 1 entries
};

// Floyd-Steinberg error diffusion (7/16 right, 3/16 lower-left, 5/16 lower,
// 1/16 lower-right). Entry x + 1 of a row buffer belongs to pixel x.
class FloydSteinbergDither : public DitherHandler
{
public:
    explicit FloydSteinbergDither(unsigned int width);
    ~FloydSteinbergDither() override;
    void getOffset(unsigned int x, unsigned int y, OffsetInfo& linearOffset,
                   OffsetInfo& quantisedOffset) override;
    void setError(unsigned int x, unsigned int y, const OffsetInfo& error) override;

private:
    unsigned int imageWidth;
    std::vector<OffsetInfo> currentRow; // imageWidth + 2 entries
    std::vector<OffsetInfo> nextRow;    // imageWidth + 2 entries
};

// A new strategy for an output image of the given width: 0 none, 1 1-D
// diffusion, 2 2-D diffusion, 3 Floyd-Steinberg, 4 to 6 Bayer matrices of
// size 2 to 4. Any other method raises "Invalid dither method for output".
DitherHandlerPtr GetDitherHandler(int method, unsigned int width);
// A new strategy that never dithers.
DitherHandlerPtr GetNoOpDitherHandler();

// The size-4 ordered-dither offset of (x mod 4, y mod 4).
inline float GetDitherOffset(unsigned int x, unsigned int y)
{
    return BayerMatrices[4][x & 3][y & 3];
}

// Changes colour in place before encoding: factor 0 leaves it unchanged;
// otherwise the channels are clamped to 0..1 and the given fraction of the
// brightness lost (or gained) by clamping is restored, by blending toward
// white or by scaling the colour down.
void fixOverexposure(GenericRGBColour<float>& colour, float factor);

// Integer code of one channel value of range 0..max, encoded through curve
// (unless empty or neutral) after adding quantisedOffset / max; error
// receives the quantisation error in linear values.
unsigned int IntEncode(const GammaCurvePtr& curve, float value, unsigned int max, float quantisedOffset,
                       float& error);
// Linear value of one channel code of range 0..max.
float IntDecode(const GammaCurvePtr& curve, unsigned int value, unsigned int max);

// A non-decreasing step function from floats (NaN excepted) to the codes
// 0..max (at most 65535), tabulated: the first value of every code is found
// once by bisection on the function itself, and a code is then looked up by
// comparing the value with those thresholds. The lookup gives the
// function's own code for every float that is not NaN as long as the
// function never decreases.
class MonotoneCodeTable
{
public:
    // The function, and a value near the first value of a code (or NaN when
    // there is no good guess); both are given the context.
    typedef unsigned int (*CodeFunction)(const void* context, float value);
    typedef float (*GuessFunction)(const void* context, unsigned int code);

    void Build(unsigned int max, CodeFunction code, GuessFunction guess, const void* context);
    bool Empty() const { return thresholds.empty(); }

    // The code of value, which must not be NaN.
    unsigned int Lookup(float value) const
    {
        const std::int32_t key = Key(value);
        const std::uint32_t bucket = std::uint32_t(key) >> bucketShift;
        if (bucket < bucketStart.size())
        {
            // Values from 0 to 2: start at the code of the bucket's first
            // key; a bucket holds few thresholds.
            unsigned int code = bucketStart[bucket];
            while (thresholds[code + 1] <= key)
                ++code;
            return code;
        }
        if (key < 0 ? negativesAreLow : largeAreHigh)
            return (key < 0) ? lowCode : highCode;
        unsigned int pos = 0;
        for (unsigned int step = firstStep; step != 0; step >>= 1)
            if (thresholds[pos + step] <= key)
                pos += step;
        return pos;
    }

private:
    // Keys order all floats but NaN as the floats themselves: the bit
    // pattern, with the magnitude bits of negative values reversed.
    static std::int32_t Key(float v)
    {
        const std::int32_t bits = std::bit_cast<std::int32_t>(v);
        return (bits < 0) ? (bits ^ 0x7FFFFFFF) : bits;
    }

    // thresholds[k]: the key of the smallest value whose code is at least k
    // (entry 0: the lowest key; padding to a power of two and one entry
    // beyond: the highest key).
    std::vector<std::int32_t> thresholds;
    unsigned int firstStep = 0;
    // The code of the first key of each bucket of keys (key >> bucketShift)
    // for the keys from 0 (+0.0) to those of 2.0.
    std::vector<std::uint16_t> bucketStart;
    unsigned int bucketShift = 31;
    // Whether every negative value (-0.0 included) has the code of -infinity,
    // and every value from 2 up that of +infinity.
    bool negativesAreLow = false;
    bool largeAreHigh = false;
    unsigned int lowCode = 0;
    unsigned int highCode = 0;
};

// IntEncode for one curve and range, for writers that encode many values.
// With a quantised offset of 0 the code comes from a MonotoneCodeTable of
// IntEncode, so the curve is not evaluated per value, and the error takes
// the decoded code from a table. Codes and errors are those of IntEncode bit
// for bit. The tables are built only when expectedValues makes them pay;
// otherwise, and for other offsets, Encode is IntEncode.
class ChannelEncoder
{
public:
    ChannelEncoder(const GammaCurvePtr& curve, unsigned int max, std::uint64_t expectedValues);
    ChannelEncoder(const ChannelEncoder&) = delete;
    ChannelEncoder& operator=(const ChannelEncoder&) = delete;

    unsigned int GetMax() const { return max; }

    unsigned int Encode(float value, float quantisedOffset, float& error) const
    {
        if (quantisedOffset == 0.0f && !table.Empty() && value == value)
        {
            const unsigned int code = table.Lookup(value);
            const float clamped = (value > 0.0f) ? ((value < 1.0f) ? value : 1.0f) : 0.0f;
            error = clamped - decoded[code];
            return code;
        }
        return IntEncode(curve, value, max, quantisedOffset, error);
    }

    // Whether the tables were built.
    bool UsesTables() const { return !table.Empty(); }

private:
    GammaCurvePtr curve;
    unsigned int max;
    MonotoneCodeTable table;
    // decoded[code]: the linear value of each code, as IntEncode decodes it.
    const float* decoded = nullptr;
    std::vector<float> ownDecoded;
};

// Readers' setters: file values into linear pixel values. An empty curve
// means no curve. premul tells whether the file data are premultiplied.
void SetEncodedGrayValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, unsigned int max,
                         unsigned int gray);
void SetEncodedGrayAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          unsigned int max, unsigned int gray, unsigned int alpha, bool premul);
void SetEncodedRGBValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, unsigned int max,
                        unsigned int red, unsigned int green, unsigned int blue);
void SetEncodedRGBAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, unsigned int max,
                         unsigned int red, unsigned int green, unsigned int blue, unsigned int alpha,
                         bool premul);
void SetEncodedGrayValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float gray);
void SetEncodedGrayAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float gray,
                          float alpha, bool premul);
void SetEncodedRGBValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float red,
                        float green, float blue);
void SetEncodedRGBAValue(Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float red,
                         float green, float blue, float alpha, bool premul);

// Writers' getters: linear pixel values into file values. premul states the
// form the file wants.
unsigned int GetEncodedGrayValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                                 unsigned int max, DitherHandler& dh);
void GetEncodedGrayAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          unsigned int max, unsigned int& gray, unsigned int& alpha, DitherHandler& dh,
                          bool premul);
void GetEncodedRGBValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                        unsigned int max, unsigned int& red, unsigned int& green, unsigned int& blue,
                        DitherHandler& dh, float overexposureFactor);
void GetEncodedRGBAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                         unsigned int max, unsigned int& red, unsigned int& green, unsigned int& blue,
                         unsigned int& alpha, DitherHandler& dh, float overexposureFactor, bool premul);
// Row forms of the integer getters: every pixel of row y, left to right,
// through the encoder's curve and range; out receives width x channels codes
// in file channel order (gray[, alpha] or red, green, blue[, alpha]). The
// codes and the dither strategy's calls are those of the per-pixel getters.
void GetEncodedGrayRow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                       unsigned int* out);
void GetEncodedGrayARow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                        bool premul, unsigned int* out);
void GetEncodedRGBRow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                      float overexposureFactor, unsigned int* out);
void GetEncodedRGBARow(const Image* img, unsigned int y, const ChannelEncoder& enc, DitherHandler& dh,
                       float overexposureFactor, bool premul, unsigned int* out);
float GetEncodedGrayValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g);
void GetEncodedGrayAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          float& gray, float& alpha, bool premul);
void GetEncodedRGBValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float& red,
                        float& green, float& blue);
void GetEncodedRGBAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float& red,
                         float& green, float& blue, float& alpha, bool premul);

} // namespace qel_base

#endif
