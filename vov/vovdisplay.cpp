/*
 * Backs one display with a plain pixel vector whose length decides whether drawing has an effect:
 * Initialise fills it, DrawPixel writes where the index lies inside it, and Clear empties it.
 * Initialise must therefore run before the first pixel and again after Clear. The derived display
 * overrides the drawing calls and Clear with empty bodies, so its buffer stays as Initialise left
 * it, and the creator function builds that kind.
 */
#include "vov/vovdisplay.h"

#include <new>
#include <utility>

namespace vov
{

vovDisplay::vovDisplay(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                       float glareDesaturation, vovSession* session, bool visible)
    : qel_frontend::Display(width, height, std::move(gamma), glareDesaturation), m_Session(session),
      m_Visible(visible)
{
}

vovDisplay::~vovDisplay() {}

void vovDisplay::Initialise()
{
    m_Buffer.clear();
    // The product is formed in 64 bits so that the limit below sees the true size: 65536 x 65536
    // would wrap to 0 in 32 bits.
    const std::uint64_t pixels = std::uint64_t(GetWidth()) * GetHeight();
    if (pixels == 0 || pixels > kMaxBufferPixels)
    {
        // clear() alone keeps the capacity, so a display initialised before would go on holding
        // its old memory.
        m_Buffer.shrink_to_fit();
        return;
    }
    try
    {
        m_Buffer.assign(std::size_t(pixels), RGBA8{0, 0, 0, 0});
    }
    catch (const std::bad_alloc&)
    {
        // Without memory for the buffer the display keeps none; drawing is
        // then ignored like any position outside it.
        m_Buffer.clear();
        m_Buffer.shrink_to_fit();
    }
}

void vovDisplay::DrawPixel(unsigned int x, unsigned int y, const RGBA8& colour)
{
    // The column needs its own test: at width 100, position (100, 0) would give index 100, which
    // is the pixel (0, 1).
    if (x >= GetWidth() || y >= GetHeight())
        return;
    const std::uint64_t index = std::uint64_t(y) * GetWidth() + x;
    // The buffer is empty after Clear, or when Initialise kept none, even though the position lies
    // inside the display.
    if (index >= m_Buffer.size())
        return;
    m_Buffer[std::size_t(index)] = colour;
}

void vovDisplay::DrawRectangleFrame(unsigned int, unsigned int, unsigned int, unsigned int, const RGBA8&) {}

void vovDisplay::DrawFilledRectangle(unsigned int, unsigned int, unsigned int, unsigned int, const RGBA8&) {}

void vovDisplay::DrawPixelBlock(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                                const RGBA8* colours)
{
    qel_frontend::Display::DrawPixelBlock(x1, y1, x2, y2, colours);
}

void vovDisplay::Clear()
{
    m_Buffer.clear();
    m_Buffer.shrink_to_fit();
}

void vovDisplay::Close() {}

void vovDisplay::Show() {}

void vovDisplay::Hide() {}

MacDisplay::MacDisplay(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                       float glareDesaturation, vovSession* session, bool visible)
    : vovDisplay(width, height, std::move(gamma), glareDesaturation, session, visible)
{
}

MacDisplay::~MacDisplay() {}

void MacDisplay::DrawPixel(unsigned int, unsigned int, const RGBA8&) {}

void MacDisplay::DrawRectangleFrame(unsigned int, unsigned int, unsigned int, unsigned int, const RGBA8&) {}

void MacDisplay::DrawFilledRectangle(unsigned int, unsigned int, unsigned int, unsigned int, const RGBA8&) {}

void MacDisplay::DrawPixelBlock(unsigned int, unsigned int, unsigned int, unsigned int, const RGBA8*) {}

void MacDisplay::Clear() {}

void MacDisplay::Close() {}

vovDisplay* MacDisplayCreator(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                              float glareDesaturation, vovSession* session, bool)
{
    return new MacDisplay(width, height, std::move(gamma), glareDesaturation, session, false);
}

void Mac_Parse_Error(const char*, int) {}

} // namespace vov
