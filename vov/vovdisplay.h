// The session layer's displays. vovDisplay keeps the displayed image as an
// in-memory buffer of RGBA8 pixels; MacDisplay, the display of the console
// program, discards everything drawn on it. MacDisplayCreator is the display
// factory the console program installs in its session.
#ifndef VOV_VOVDISPLAY_H
#define VOV_VOVDISPLAY_H

#include <cstdint>
#include <vector>

#include "base/image/gamma.h"
#include "frontend/display.h"

namespace vov
{

class vovSession;

class vovDisplay : public qel_frontend::Display
{
public:
    // Largest buffer a display keeps, in pixels (16384 x 16384). A larger
    // display keeps no buffer: Initialise leaves it empty and drawing is
    // ignored, since nothing of this program shows the buffer anyway.
    static constexpr std::uint64_t kMaxBufferPixels = std::uint64_t(1) << 28;

    // The session is not owned. The visible flag is only stored.
    vovDisplay(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
               float glareDesaturation, vovSession* session, bool visible);
    ~vovDisplay() override;

    // Refills the buffer with width x height transparent black pixels.
    void Initialise() override;
    // Stores the colour at y * width + x; positions outside the display, or
    // beyond the buffer, are ignored.
    void DrawPixel(unsigned int x, unsigned int y, const RGBA8& colour) override;
    // Do nothing, so preview squares leave no trace.
    void DrawRectangleFrame(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                            const RGBA8& colour) override;
    void DrawFilledRectangle(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                             const RGBA8& colour) override;
    // Row by row through DrawPixel, one colour per pixel.
    void DrawPixelBlock(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                        const RGBA8* colours) override;
    // Empties the buffer; drawing has no effect until the next Initialise.
    void Clear() override;

    // Do nothing: no display of this program shows its buffer.
    virtual void Close();
    virtual void Show();
    virtual void Hide();

    vovSession* GetSession() const { return m_Session; }
    // Row-major: row y starts at index y * width.
    const std::vector<RGBA8>& GetBuffer() const { return m_Buffer; }
    bool IsVisible() const { return m_Visible; }

private:
    vovSession* m_Session;
    std::vector<RGBA8> m_Buffer;
    bool m_Visible;
};

// The console program's display: Initialise still allocates the buffer, but
// nothing is ever drawn into it.
class MacDisplay : public vovDisplay
{
public:
    MacDisplay(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
               float glareDesaturation, vovSession* session, bool visible);
    ~MacDisplay() override;

    void DrawPixel(unsigned int x, unsigned int y, const RGBA8& colour) override;
    void DrawRectangleFrame(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                            const RGBA8& colour) override;
    void DrawFilledRectangle(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                             const RGBA8& colour) override;
    void DrawPixelBlock(unsigned int x1, unsigned int y1, unsigned int x2, unsigned int y2,
                        const RGBA8* colours) override;
    void Clear() override;
    void Close() override;
};

// The console program's display factory: a new MacDisplay (owned by the
// caller) with the given size, curve, factor and session, never visible
// whatever was asked.
vovDisplay* MacDisplayCreator(unsigned int width, unsigned int height, qel_base::GammaCurvePtr gamma,
                              float glareDesaturation, vovSession* session, bool visible);

// The platform's parse-error hook; does nothing.
void Mac_Parse_Error(const char* text, int number);

} // namespace vov

#endif
