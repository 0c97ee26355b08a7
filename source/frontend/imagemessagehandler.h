// Takes a view's pixel messages: converts their colours for the display and
// draws them there, stores final pixels in the output image, and appends
// final messages to the render-state file.
#ifndef QEL_FRONTEND_IMAGEMESSAGEHANDLER_H
#define QEL_FRONTEND_IMAGEMESSAGEHANDLER_H

#include <vector>

#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/qelmscpp.h"
#include "frontend/display.h"
#include "frontend/renderfrontend.h"

namespace qel_frontend
{

class ImageMessageHandler
{
public:
    ImageMessageHandler();
    virtual ~ImageMessageHandler();

    // A message is final when it holds "PiId". Pixel messages are checked
    // before anything is drawn: a message that does not fit the view's area
    // or whose arrays do not fit its counts raises code -3.
    void HandleMessage(const SceneData& sd, ViewData& vd, QELMSType ident, QELMS_Object& obj);

    // The display colour of one message colour (red, green, blue, filter,
    // transmit) at (x, y): un-premultiplied, overexposure-corrected, gamma
    // encoded, dithered and quantised.
    static Display::RGBA8 DisplayColour(unsigned int x, unsigned int y, const float* colour,
                                        const qel_base::GammaCurvePtr& gamma, float glareDesaturation);

protected:
    virtual void DrawPixelSet(const SceneData& sd, ViewData& vd, QELMS_Object& obj, bool final);
    virtual void DrawPixelBlockSet(const SceneData& sd, ViewData& vd, QELMS_Object& obj, bool final);
    virtual void DrawPixelRowSet(const SceneData& sd, ViewData& vd, QELMS_Object& obj, bool final);
    virtual void DrawRectangleFrameSet(const SceneData& sd, ViewData& vd, QELMS_Object& obj, bool final);
    virtual void DrawFilledRectangleSet(const SceneData& sd, ViewData& vd, QELMS_Object& obj, bool final);

private:
    // DisplayColour with the colour channels' encoding and quantisation
    // looked up in tables made for the gamma curve (one per ordered-dither
    // offset); the same colours, without evaluating the curve per pixel.
    Display::RGBA8 TabulatedDisplayColour(unsigned int x, unsigned int y, const float* colour,
                                          const qel_base::GammaCurvePtr& gamma, float glareDesaturation);

    // Display colours of one block, kept between messages.
    std::vector<Display::RGBA8> blockColours;
    // The tables of TabulatedDisplayColour, for the cells (x & 3, y & 3) of
    // the dither matrix, and the curve they were made for.
    qel_base::MonotoneCodeTable displayTables[16];
    qel_base::GammaCurvePtr displayTablesGamma;
    bool displayTablesBuilt = false;
};

} // namespace qel_frontend

#endif
