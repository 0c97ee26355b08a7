#include "frontend/imagemessagehandler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/colour.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/image.h"
#include "base/protocolkeys.h"
#include "base/types.h"
#include "frontend/imageprocessing.h"

namespace qel_frontend
{

namespace
{

using namespace qel_base::Protocol;

constexpr int kColourValues = 5;

[[noreturn]] void BadData(const char* fn, const char* file, unsigned int line)
{
    throw qel_base::Exception(fn, file, line, int(qel_base::InvalidDataSize));
}

#define QEL_BAD_PIXELS(fn) BadData(fn, __FILE__, __LINE__)

std::uint8_t Quantise(float v)
{
    if (!(v >= 0.0f))
        return 0;
    if (v > 1.0f)
        return 255;
    return std::uint8_t(std::floor(v * 255.0f + 0.5f));
}

// The display quantisation of one encoded channel value.
struct DisplayChannel
{
    const qel_base::GammaCurve* curve; // null for none
    float dither;
};

float EncodeForDisplay(const DisplayChannel& d, float v)
{
    return d.curve != nullptr ? d.curve->Encode(v) : v;
}

unsigned int DisplayChannelCode(const void* context, float v)
{
    const DisplayChannel& d = *static_cast<const DisplayChannel*>(context);
    return Quantise(EncodeForDisplay(d, v) + d.dither);
}

// The value whose encoding plus the dither lies midway between code k - 1
// and code k.
float DisplayChannelGuess(const void* context, unsigned int k)
{
    const DisplayChannel& d = *static_cast<const DisplayChannel*>(context);
    const float target = (float(k) - 0.5f) / 255.0f - d.dither;
    return d.curve != nullptr ? d.curve->Decode(target) : target;
}

// The area that pixels must lie in: the output image's, else the
// display's. False when the view has neither, so that nothing is drawn.
bool ViewArea(const ViewData& vd, std::int64_t& width, std::int64_t& height)
{
    if (vd.image)
    {
        width = vd.image->GetWidth();
        height = vd.image->GetHeight();
        return true;
    }
    if (vd.display)
    {
        width = vd.display->GetWidth();
        height = vd.display->GetHeight();
        return true;
    }
    width = height = 0;
    return false;
}

// The image colour of a final pixel: the colour as the message carries it,
// with opacity 1 - transmit; the filter value is not kept.
void StoreImageColour(qel_base::Image& image, unsigned int x, unsigned int y, const float* c)
{
    image.SetRGBAValue(x, y, c[0], c[1], c[2], 1.0f - c[4]);
}

// A failure names the file and the cause (a full disk, a file-size limit),
// taken from errno right after the write or flush that failed.
[[noreturn]] void StateFileFailed(ViewData& vd, int error)
{
    const std::string text =
        RenderFrontendDetail::NamedFailure("Cannot write to render state file", vd.stateFilePath(), error);
    // The file keeps what was written; later blocks are not appended to
    // a failed stream, so the failure is reported once.
    vd.stateStream.reset();
    throw qel_base::Exception("AppendToStateFile", __FILE__, __LINE__, int(qel_base::CannotAccessFileData),
                              text.c_str());
}

// The record goes to the file's buffer; FlushStateFile makes it reach the
// file.
void AppendToStateFile(ViewData& vd, QELMS_Object& obj)
{
    QELMS_Object::OutputStreamT<qel_base::OStream> out(*vd.stateStream);
    bool written = false;
    errno = 0;
    try
    {
        obj.Write(out, false, false);
        written = !vd.stateStream->fail();
    }
    catch (qel_base::Exception&)
    {
        // A message that cannot be serialised is no failure of the file.
        if (!vd.stateStream->fail())
            throw;
    }
    if (!written)
        StateFileFailed(vd, errno);
}

} // namespace

void FlushStateFile(ViewData& vd)
{
    if (!vd.stateStream)
        return;
    errno = 0;
    if (vd.stateStream->flush().fail())
        StateFileFailed(vd, errno);
}

ImageMessageHandler::ImageMessageHandler() {}

ImageMessageHandler::~ImageMessageHandler() {}

void ImageMessageHandler::HandleMessage(const SceneData& sd, ViewData& vd, QELMSType ident, QELMS_Object& obj)
{
    const bool final = obj.Exist(kAttrPixelId);

    switch (ident)
    {
    case kIdentPixelSet:
        DrawPixelSet(sd, vd, obj, final);
        break;
    case kIdentPixelBlockSet:
        DrawPixelBlockSet(sd, vd, obj, final);
        break;
    case kIdentPixelRowSet:
        DrawPixelRowSet(sd, vd, obj, final);
        break;
    case kIdentRectangleFrameSet:
        DrawRectangleFrameSet(sd, vd, obj, final);
        break;
    case kIdentFilledRectangleSet:
        DrawFilledRectangleSet(sd, vd, obj, final);
        break;
    default:
        break;
    }
}

Display::RGBA8 ImageMessageHandler::DisplayColour(unsigned int x, unsigned int y, const float* colour,
                                                  const qel_base::GammaCurvePtr& gamma,
                                                  float glareDesaturation)
{
    const float dither = qel_base::GetDitherOffset(x, y) * (1.0f / 255.0f);

    qel_base::GenericColour<float> c(colour[0], colour[1], colour[2], colour[3], colour[4]);
    qel_base::AlphaUnPremultiply(c);
    qel_base::GenericRGBColour<float> rgb = c.rgb();
    qel_base::fixOverexposure(rgb, glareDesaturation);

    if (gamma && !gamma->IsNeutral())
    {
        rgb.red() = gamma->Encode(rgb.red());
        rgb.green() = gamma->Encode(rgb.green());
        rgb.blue() = gamma->Encode(rgb.blue());
    }

    Display::RGBA8 out;
    out.red = Quantise(rgb.red() + dither);
    out.green = Quantise(rgb.green() + dither);
    out.blue = Quantise(rgb.blue() + dither);
    out.alpha = Quantise(1.0f - colour[4] + dither);
    return out;
}

Display::RGBA8 ImageMessageHandler::TabulatedDisplayColour(unsigned int x, unsigned int y,
                                                           const float* colour,
                                                           const qel_base::GammaCurvePtr& gamma,
                                                           float glareDesaturation)
{
    const bool useCurve = gamma && !gamma->IsNeutral();
    if (!displayTablesBuilt || displayTablesGamma != gamma)
    {
        for (unsigned int cell = 0; cell < 16; ++cell)
        {
            const DisplayChannel d{useCurve ? gamma.get() : nullptr,
                                   qel_base::GetDitherOffset(cell & 3, cell >> 2) * (1.0f / 255.0f)};
            displayTables[cell].Build(255, DisplayChannelCode, DisplayChannelGuess, &d);
        }
        displayTablesGamma = gamma;
        displayTablesBuilt = true;
    }

    // DisplayColour's steps, the curve and quantisation of the colour
    // channels excepted.
    const float dither = qel_base::GetDitherOffset(x, y) * (1.0f / 255.0f);
    qel_base::GenericColour<float> c(colour[0], colour[1], colour[2], colour[3], colour[4]);
    qel_base::AlphaUnPremultiply(c);
    qel_base::GenericRGBColour<float> rgb = c.rgb();
    qel_base::fixOverexposure(rgb, glareDesaturation);

    const qel_base::MonotoneCodeTable& table = displayTables[(x & 3) | ((y & 3) << 2)];
    const DisplayChannel plain{useCurve ? gamma.get() : nullptr, dither};
    const auto channel = [&](float v) -> std::uint8_t
    { return std::uint8_t(v == v ? table.Lookup(v) : DisplayChannelCode(&plain, v)); };

    Display::RGBA8 out;
    out.red = channel(rgb.red());
    out.green = channel(rgb.green());
    out.blue = channel(rgb.blue());
    out.alpha = Quantise(1.0f - colour[4] + dither);
    return out;
}

void ImageMessageHandler::DrawPixelSet(const SceneData&, ViewData& vd, QELMS_Object& obj, bool final)
{
    const std::int64_t size = obj.GetInt(kAttrPixelSize);
    const std::vector<QELMSInt> positions = obj.GetIntVector(kAttrPixelPositions);
    const std::vector<QELMSFloat> colours = obj.GetFloatVector(kAttrPixelColors);

    const std::size_t count = positions.size() / 2;
    if (count != colours.size() / kColourValues)
        throw qel_base::Exception("DrawPixelSet", __FILE__, __LINE__, int(qel_base::InvalidDataSize),
                                  "Number of pixel colors and pixel positions does not match!");
    if (size < 0)
        QEL_BAD_PIXELS("DrawPixelSet");

    // Messages may come from a render-state file: every position must lie
    // in the view before any of them is drawn.
    std::int64_t width = 0, height = 0;
    const bool hasArea = ViewArea(vd, width, height);
    if (hasArea)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::int64_t x = positions[2 * i], y = positions[2 * i + 1];
            if (x < 0 || y < 0 || x >= width || y >= height)
                QEL_BAD_PIXELS("DrawPixelSet");
        }
    }

    Display* display = vd.display.get();
    qel_base::Image* image = final ? vd.image.get() : nullptr;
    const qel_base::GammaCurvePtr gamma =
        display != nullptr ? display->GetGamma() : qel_base::GammaCurvePtr();
    const float glare = display != nullptr ? display->GetGlareDesaturation() : 0.0f;
    BandEncoder* band = image != nullptr && size > 0 ? vd.bandEncoder.get() : nullptr;

    if (hasArea && band != nullptr && count > 0)
    {
        std::int64_t top = height;
        for (std::size_t i = 0; i < count; ++i)
            top = std::min<std::int64_t>(top, positions[2 * i + 1]);
        band->BeforeStore(unsigned(top), unsigned(height - 1));
    }

    if (hasArea)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            const unsigned int x = unsigned(positions[2 * i]);
            const unsigned int y = unsigned(positions[2 * i + 1]);
            const float* c = &colours[kColourValues * i];

            if (size == 1)
            {
                if (display != nullptr)
                    display->DrawPixel(x, y, TabulatedDisplayColour(x, y, c, gamma, glare));
                if (image != nullptr)
                    StoreImageColour(*image, x, y, c);
                if (band != nullptr)
                    band->Stored(x, y, x, y);
                continue;
            }
            if (size == 0)
                continue;

            // A square reaching past the edge is cut at the edge.
            if (display != nullptr)
            {
                const std::int64_t x2 =
                    std::min<std::int64_t>(x + size - 1, std::int64_t(display->GetWidth()) - 1);
                const std::int64_t y2 =
                    std::min<std::int64_t>(y + size - 1, std::int64_t(display->GetHeight()) - 1);
                if (x2 >= x && y2 >= y)
                    display->DrawFilledRectangle(x, y, unsigned(x2), unsigned(y2),
                                                 TabulatedDisplayColour(x, y, c, gamma, glare));
            }
            if (image != nullptr)
            {
                const std::int64_t rows = std::min<std::int64_t>(size, std::int64_t(image->GetHeight()) - y);
                const std::int64_t columns =
                    std::min<std::int64_t>(size, std::int64_t(image->GetWidth()) - x);
                for (std::int64_t row = 0; row < rows; ++row)
                    for (std::int64_t column = 0; column < columns; ++column)
                        StoreImageColour(*image, unsigned(x + column), unsigned(y + row), c);
                if (band != nullptr && rows > 0 && columns > 0)
                    band->Stored(x, y, unsigned(x + columns - 1), unsigned(y + rows - 1));
            }
        }
    }

    if (final && vd.stateStream)
        AppendToStateFile(vd, obj);
}

void ImageMessageHandler::DrawPixelBlockSet(const SceneData&, ViewData& vd, QELMS_Object& obj, bool final)
{
    const std::int64_t left = obj.GetInt(kAttrLeft);
    const std::int64_t top = obj.GetInt(kAttrTop);
    const std::int64_t right = obj.GetInt(kAttrRight);
    const std::int64_t bottom = obj.GetInt(kAttrBottom);
    const std::int64_t size = obj.GetInt(kAttrPixelSize);
    const std::vector<QELMSFloat> colours = obj.GetFloatVector(kAttrPixelBlock);

    // One colour of five values per pixel of the rectangle, which must lie
    // in the view.
    if (right < left || bottom < top)
        QEL_BAD_PIXELS("DrawPixelBlockSet");
    const std::int64_t w = right - left + 1;
    const std::int64_t n = w * (bottom - top + 1);
    if (std::uint64_t(colours.size()) != std::uint64_t(n) * kColourValues)
        QEL_BAD_PIXELS("DrawPixelBlockSet");

    std::int64_t width = 0, height = 0;
    if (!ViewArea(vd, width, height))
    {
        if (final && vd.stateStream)
            AppendToStateFile(vd, obj);
        return;
    }
    if (left < 0 || top < 0 || right >= width || bottom >= height)
        QEL_BAD_PIXELS("DrawPixelBlockSet");

    Display* display = vd.display.get();
    if (display != nullptr && size == 1)
    {
        const qel_base::GammaCurvePtr gamma = display->GetGamma();
        const float glare = display->GetGlareDesaturation();
        blockColours.resize(std::size_t(n));
        for (std::int64_t k = 0; k < n; ++k)
            blockColours[std::size_t(k)] =
                TabulatedDisplayColour(unsigned(left + k % w), unsigned(top + k / w),
                                       &colours[std::size_t(k) * kColourValues], gamma, glare);
        display->DrawPixelBlock(unsigned(left), unsigned(top), unsigned(right), unsigned(bottom),
                                blockColours.data());
    }

    qel_base::Image* image = vd.image.get();
    if (final && image != nullptr)
    {
        const std::int64_t imageWidth = image->GetWidth(), imageHeight = image->GetHeight();
        BandEncoder* band = vd.bandEncoder.get();
        if (band != nullptr)
            band->BeforeStore(unsigned(top), unsigned(bottom));
        const float* c = colours.data();
        for (std::int64_t y = top; y <= bottom; ++y)
            for (std::int64_t x = left; x <= right; ++x, c += kColourValues)
                if (x < imageWidth && y < imageHeight)
                    StoreImageColour(*image, unsigned(x), unsigned(y), c);
        if (band != nullptr && left < imageWidth && top < imageHeight)
            band->Stored(unsigned(left), unsigned(top), unsigned(std::min(right, imageWidth - 1)),
                         unsigned(std::min(bottom, imageHeight - 1)));
    }

    if (final && vd.stateStream)
        AppendToStateFile(vd, obj);
}

void ImageMessageHandler::DrawPixelRowSet(const SceneData&, ViewData&, QELMS_Object&, bool) {}

void ImageMessageHandler::DrawRectangleFrameSet(const SceneData&, ViewData&, QELMS_Object&, bool) {}

void ImageMessageHandler::DrawFilledRectangleSet(const SceneData&, ViewData&, QELMS_Object&, bool) {}

} // namespace qel_frontend
