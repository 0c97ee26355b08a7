#include "frontend/display.h"

#include <cstdint>
#include <utility>

namespace qel_frontend
{

Display::Display(unsigned int w, unsigned int h, qel_base::GammaCurvePtr g, float gd)
    : width(w), height(h), gamma(std::move(g)), glareDesaturation(gd)
{
}

Display::~Display() {}

// Loop counters are 64-bit so that a corner at the largest coordinate ends
// the loop instead of wrapping around.

void Display::DrawRectangleFrame(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                                 const RGBA8& colour)
{
    for (std::uint64_t x = x1; x <= x2; ++x)
    {
        DrawPixel(unsigned(x), y1, colour);
        DrawPixel(unsigned(x), y2, colour);
    }
    for (std::uint64_t y = y1; y <= y2; ++y)
    {
        DrawPixel(x1, unsigned(y), colour);
        DrawPixel(x2, unsigned(y), colour);
    }
}

void Display::DrawFilledRectangle(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                                  const RGBA8& colour)
{
    if (y2 < y1 || x2 < x1)
        return;
    for (std::uint64_t y = y1; y <= y2; ++y)
        for (std::uint64_t x = x1; x <= x2; ++x)
            DrawPixel(unsigned(x), unsigned(y), colour);
}

void Display::DrawPixelBlock(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                             const RGBA8* colours)
{
    if (y2 < y1 || x2 < x1 || colours == nullptr)
        return;
    for (std::uint64_t y = y1; y <= y2; ++y)
        for (std::uint64_t x = x1; x <= x2; ++x)
            DrawPixel(unsigned(x), unsigned(y), *colours++);
}

void Display::Clear()
{
    const RGBA8 none = {0, 0, 0, 0};
    for (unsigned int y = 0; y < height; ++y)
        for (unsigned int x = 0; x < width; ++x)
            DrawPixel(x, y, none);
}

} // namespace qel_frontend
