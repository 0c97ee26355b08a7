// Dithering strategies and the channel encoders that turn linear pixel
// values into file values (gamma encoding, quantisation, dithering) and file
// values into linear pixel values.
#ifndef QEL_BASE_IMAGE_ENCODING_H
#define QEL_BASE_IMAGE_ENCODING_H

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
float GetEncodedGrayValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g);
void GetEncodedGrayAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g,
                          float& gray, float& alpha, bool premul);
void GetEncodedRGBValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float& red,
                        float& green, float& blue);
void GetEncodedRGBAValue(const Image* img, unsigned int x, unsigned int y, const GammaCurvePtr& g, float& red,
                         float& green, float& blue, float& alpha, bool premul);

} // namespace qel_base

#endif
