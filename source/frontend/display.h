// The display on which pixels appear while a view renders. A concrete
// display needs only Initialise and DrawPixel; the shape operations draw
// through DrawPixel and do no clipping of their own.
#ifndef QEL_FRONTEND_DISPLAY_H
#define QEL_FRONTEND_DISPLAY_H

#include <cstdint>

#include "base/image/gamma.h"

namespace qel_frontend
{

class Display
{
public:
    struct RGBA8
    {
        std::uint8_t red;
        std::uint8_t green;
        std::uint8_t blue;
        std::uint8_t alpha;
    };

    // The gamma curve may be empty; all four values are fixed for the
    // display's lifetime.
    Display(unsigned int w, unsigned int h, qel_base::GammaCurvePtr g, float gd);
    virtual ~Display();

    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    virtual void Initialise() = 0;
    // Positions outside the display are ignored by concrete displays.
    virtual void DrawPixel(unsigned int x, unsigned int y, const RGBA8& colour) = 0;

    // Corners are inclusive. The frame draws the top and bottom edges
    // column by column, then the left and right edges row by row (corner
    // pixels twice).
    virtual void DrawRectangleFrame(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                                    const RGBA8& colour);
    // Row by row; nothing when x2 < x1 or y2 < y1.
    virtual void DrawFilledRectangle(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                                     const RGBA8& colour);
    // Row by row, left to right, one colour of the array per pixel: the
    // array holds (x2 - x1 + 1) * (y2 - y1 + 1) colours. Nothing when
    // x2 < x1, y2 < y1 or colours is null.
    virtual void DrawPixelBlock(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                                const RGBA8* colours);
    // Every pixel of the display, row by row, set to transparent black.
    virtual void Clear();

    unsigned int GetWidth() const { return width; }
    unsigned int GetHeight() const { return height; }
    qel_base::GammaCurvePtr GetGamma() const { return gamma; }
    float GetGlareDesaturation() const { return glareDesaturation; }

private:
    unsigned int width;
    unsigned int height;
    qel_base::GammaCurvePtr gamma;
    float glareDesaturation;
};

} // namespace qel_frontend

#endif
