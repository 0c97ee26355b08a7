// The pixel path: display colours, the output image, the render-state
// records, and the refusal of pixel messages that do not fit the view.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/image.h"
#include "base/platformbase.h"
#include "base/protocolkeys.h"
#include "base/qelmscpp.h"
#include "base/unicode.h"
#include "frontend/display.h"
#include "frontend/imagemessagehandler.h"
#include "frontend/renderfrontend.h"
#include "testsupport/tempdir.h"

namespace
{

using qel_base::FourCC;
using qel_frontend::Display;
using qel_frontend::SceneData;
using qel_frontend::ViewData;
using namespace qel_base::Protocol;

// A display that keeps every pixel drawn on it; drawing outside it is a
// fault of the caller here.
class TestDisplay : public Display
{
public:
    // The casts to std::size_t keep the product of width and height from being taken in unsigned
    // int. Counts start at 0, so an untouched pixel is told by its count and not by its colour.
    TestDisplay(unsigned int w, unsigned int h, qel_base::GammaCurvePtr g = qel_base::GammaCurvePtr(),
                float gd = 0.0f)
        : Display(w, h, g, gd), pixels(std::size_t(w) * h), drawn(std::size_t(w) * h, 0)
    {
    }
    void Initialise() override {}
    void DrawPixel(unsigned int x, unsigned int y, const RGBA8& colour) override
    {
        // In a void method a failed ASSERT_LT marks the test as failed and returns at once, so a
        // bad coordinate never reaches the vectors below.
        ASSERT_LT(x, GetWidth());
        ASSERT_LT(y, GetHeight());
        pixels[std::size_t(y) * GetWidth() + x] = colour;
        // A count rather than a flag, so that a pixel drawn twice shows as 2 and also raises
        // TotalDrawn.
        drawn[std::size_t(y) * GetWidth() + x]++;
    }
    int Drawn(unsigned int x, unsigned int y) const { return drawn[std::size_t(y) * GetWidth() + x]; }
    int TotalDrawn() const
    {
        int n = 0;
        for (int d : drawn)
            n += d;
        return n;
    }
    const RGBA8& At(unsigned int x, unsigned int y) const { return pixels[std::size_t(y) * GetWidth() + x]; }

    std::vector<RGBA8> pixels;
    std::vector<int> drawn;
};

// Width and height differ, so swapped axes show up. Eight columns take exactly two 4x4 squares
// side by side, and six rows are fewer than a square of size 8 needs; the preview test relies on
// both.
constexpr unsigned int kWidth = 8;
constexpr unsigned int kHeight = 6;

// One view whose display and image have the same size, with the scene and handler that
// HandleMessage needs. Each View brings its own handler and draw counts, so cases do not affect
// one another.
struct View
{
    View()
    {
        display = std::make_shared<TestDisplay>(kWidth, kHeight, qel_base::NeutralGammaCurve::Get());
        // The display is shared with the view data, so a test can still read the drawn pixels
        // after the handler has reached them through data.
        data.display = display;
        data.image.reset(qel_base::Image::Create(kWidth, kHeight, qel_base::Image::RGBFTFloat));
    }

    // The fifth stored value is the transmittance, so opacity is its complement: a stored 1.0
    // gives alpha 0.
    float Alpha(unsigned int x, unsigned int y) const { return 1.0f - Value(x, y)[4]; }
    float Red(unsigned int x, unsigned int y) const { return Value(x, y)[0]; }
    // Returns the channels held by the image in the order red, green, blue, filter, transmit, so
    // stored colours can be checked apart from the rounded codes on the display.
    std::vector<float> Value(unsigned int x, unsigned int y) const
    {
        std::vector<float> c(5);
        data.image->GetRGBFTValue(x, y, c[0], c[1], c[2], c[3], c[4]);
        return c;
    }

    std::shared_ptr<TestDisplay> display;
    ViewData data;
    SceneData scene;
    qel_frontend::ImageMessageHandler handler;
};

// Builds a message of squares: positions holds x, y pairs and colours holds five floats for each
// pair. The two lengths are not compared here, so a test can build a message whose lists disagree.
QELMS_Object PixelSet(const std::vector<QELMSInt>& positions, const std::vector<QELMSFloat>& colours,
                      int size, int block = -1)
{
    QELMS_Object msg(kObjectControl);
    msg.SetIntVector(FourCC("PPos"), positions);
    msg.SetFloatVector(FourCC("PCol"), colours);
    msg.SetInt(FourCC("PiSi"), size);
    // The presence of this number separates final pixels, which go to the image and the state
    // file, from preview pixels, which are only drawn. Block 0 is a real block; a negative
    // argument leaves the number out.
    if (block >= 0)
        msg.SetInt(FourCC("PiId"), block);
    return msg;
}

// Builds a rectangle message whose four edges are inclusive: left 2 and right 4 mean three
// columns. The number of floats is passed apart from the edges so that a test can send too few or
// too many.
QELMS_Object PixelBlock(int left, int top, int right, int bottom, std::size_t values, int block = -1,
                        float red = 0.5f)
{
    QELMS_Object msg(kObjectControl);
    msg.SetInt(FourCC("Left"), left);
    msg.SetInt(FourCC("Top "), top);
    msg.SetInt(FourCC("Righ"), right);
    msg.SetInt(FourCC("Bott"), bottom);
    msg.SetInt(FourCC("PiSi"), 1);
    std::vector<QELMSFloat> colours(values, 0.0f);
    // Sets the red of each five-float pixel and leaves the other channels 0, which makes the
    // pixels opaque. With no values the loop does not run and the list stays empty.
    for (std::size_t i = 0; i < values; i += 5)
        colours[i] = red;
    msg.SetFloatVector(FourCC("PBlo"), colours);
    if (block >= 0)
        msg.SetInt(FourCC("PiId"), block);
    return msg;
}

// Floats needed for a block of w by h pixels, five to a pixel: 3 by 2 gives 30.
std::size_t Values(int w, int h)
{
    return std::size_t(w) * std::size_t(h) * 5;
}

// (3, 1) is where the ordered dither offset is 0.
Display::RGBA8 Plain(float r, float g, float b, float t, float glare = 0.0f)
{
    const float c[5] = {r, g, b, 0.0f, t};
    return qel_frontend::ImageMessageHandler::DisplayColour(3, 1, c, qel_base::NeutralGammaCurve::Get(),
                                                            glare);
}

TEST(DisplayColour, QuantisesAtZeroDither)
{
    // The expected codes below hold only without dither at this pixel, so the test stops here if
    // the dither pattern is a different one.
    ASSERT_EQ(qel_base::GetDitherOffset(3, 1), 0.0f);
    struct Case
    {
        float value;
        int expected;
    };
    // Without dither the code is floor(value * 255 + 0.5), held between 0 and 255. So 0.0019 gives
    // floor(0.98) = 0, 0.002 gives floor(1.01) = 1 and 0.5 gives floor(128.0) = 128. NaN has to
    // come out as 0.
    const Case cases[] = {{0.999f, 255}, {0.0019f, 0}, {0.002f, 1}, {-0.1f, 0},
                          {0.5f, 128},   {7.0f, 255},  {NAN, 0}};
    for (const Case& c : cases)
    {
        const Display::RGBA8 p = Plain(c.value, 0.0f, 0.0f, 0.0f);
        EXPECT_EQ(int(p.red), c.expected) << c.value;
        // Transmit is 0 in each case, so alpha stays at 255 even when red is out of range or NaN.
        EXPECT_EQ(int(p.alpha), 255);
    }
}

TEST(DisplayColour, OverexposureTransparencyAndGamma)
{
    // Without glare desaturation an overexposed colour is only clipped.
    Display::RGBA8 p = Plain(2.0f, 0.5f, 0.5f, 0.0f);
    EXPECT_EQ(int(p.red), 255);
    EXPECT_EQ(int(p.green), 128);
    EXPECT_EQ(int(p.blue), 128);
    // With it, the lost light pulls the colour towards white.
    p = Plain(2.0f, 0.5f, 0.5f, 0.0f, 1.0f);
    EXPECT_EQ(int(p.red), 255);
    // This works out as floor(235.24 + 0.5) = 235, so green and blue rise from 128 while red
    // already sits at the top code.
    EXPECT_EQ(int(p.green), int(std::floor(0.9225f * 255.0f + 0.5f)));
    EXPECT_EQ(int(p.blue), int(p.green));

    // Fully transparent: alpha is the dither offset alone.
    p = Plain(0.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(int(p.alpha), 0);
    const float c[5] = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const float d = qel_base::GetDitherOffset(3, 0) / 255.0f;
    const Display::RGBA8 q =
        qel_frontend::ImageMessageHandler::DisplayColour(3, 0, c, qel_base::NeutralGammaCurve::Get(), 0.0f);
    // The offset is counted in code steps, so the division and multiplication by 255 cancel out. A
    // positive offset is rounded to the nearest code; a zero or negative one leaves alpha at 0,
    // the lowest code.
    EXPECT_EQ(int(q.alpha), d > 0 ? int(std::floor(d * 255.0f + 0.5f)) : 0);

    // Half transparent colours are un-premultiplied first.
    p = Plain(0.25f, 0.0f, 0.0f, 0.5f);
    // Red 0.25 at opacity 1 - 0.5 becomes 0.25 / 0.5 = 0.5, hence 128. Without the division the
    // code would be 64.
    EXPECT_EQ(int(p.red), 128);
    EXPECT_EQ(int(p.alpha), 128);

    // The display's curve encodes the colour.
    const float grey[5] = {0.5f, 0.5f, 0.5f, 0.0f, 0.0f};
    const qel_base::GammaCurvePtr srgb = qel_base::SRGBGammaCurve::Get();
    p = qel_frontend::ImageMessageHandler::DisplayColour(3, 1, grey, srgb, 0.0f);
    EXPECT_EQ(int(p.red), int(std::floor(srgb->Encode(0.5f) * 255.0f + 0.5f)));
    // No curve means linear.
    p = qel_frontend::ImageMessageHandler::DisplayColour(3, 1, grey, qel_base::GammaCurvePtr(), 0.0f);
    EXPECT_EQ(int(p.red), 128);
}

// The float k ordered steps (ulps) from v, across zero.
float StepsAway(float v, int k)
{
    // A float keeps sign and magnitude, so among negative values a larger integer means a smaller
    // float. Flipping the low 31 bits of negative keys puts them in order, with -0.0 at -1 and 0.0
    // at 0. One step down from 0.0 is therefore -0.0, and two steps down is the smallest negative
    // subnormal. The same flip turns a key back into bits.
    std::int32_t key = std::bit_cast<std::int32_t>(v);
    key = (key < 0) ? (key ^ 0x7FFFFFFF) : key;
    key += k;
    return std::bit_cast<float>((key < 0) ? (key ^ 0x7FFFFFFF) : key);
}

TEST(ImageMessageHandler, DrawnBlocksHaveTheColoursOfDisplayColour)
{
    // The handler draws blocks through tables made per display curve; every
    // drawn colour must be DisplayColour's. The colours sit around the steps
    // between codes of each pixel's dither cell, with edge values mixed in,
    // and the display's curve changes between rounds.
    constexpr unsigned int kSize = 64;
    // Both zeros, values outside 0 to 1, NaN, the infinities, a subnormal, and the linear value
    // where the sRGB curve passes from its straight part to its power part.
    const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, NAN, INFINITY, -INFINITY, 1e-40f, 0.0031308f};
    // sRGB comes first and last, so the handler has to return to a curve it has already used. The
    // neutral and the null curve both stand for linear output.
    const qel_base::GammaCurvePtr curves[] = {
        qel_base::SRGBGammaCurve::Get(), qel_base::PowerLawGammaCurve::GetByDecodingGamma(2.2f),
        qel_base::NeutralGammaCurve::Get(), qel_base::GammaCurvePtr(), qel_base::SRGBGammaCurve::Get()};
    SceneData scene;
    ViewData data;
    // One handler serves all the rounds, so a table wrongly kept from an earlier curve would show
    // as wrong colours in a later round.
    qel_frontend::ImageMessageHandler handler;
    int round = 0;
    for (const qel_base::GammaCurvePtr& gamma : curves)
        for (float glare : {0.0f, 0.5f})
            for (int pass = 0; pass < 4; ++pass, ++round)
            {
                auto display = std::make_shared<TestDisplay>(kSize, kSize, gamma, glare);
                data.display = display;
                const bool useCurve = gamma && !gamma->IsNeutral();
                std::vector<QELMSFloat> colours(std::size_t(kSize) * kSize * 5, 0.0f);
                for (unsigned int i = 0; i < kSize * kSize; ++i)
                {
                    const unsigned int x = i % kSize, y = i / kSize;
                    const float d = qel_base::GetDitherOffset(x, y) * (1.0f / 255.0f);
                    for (unsigned int ch = 0; ch < 3; ++ch)
                    {
                        // Numbers the channels of the block; the shift by round gives a channel
                        // another code, edge value and step each time. In round 1 the first
                        // channel has n = 7919, so it aims at code 7919 % 256 = 239 and moves 7919
                        // % 7 - 3 = -1 step.
                        const unsigned int n = i * 3 + ch + unsigned(round) * 7919u;
                        float v;
                        if (n % 61 == 0)
                            v = edges[(n / 61) % std::size(edges)];
                        else
                        {
                            // The encoded value at which code n % 256 begins once the dither d is
                            // added. For code 1 and d = 0 it is 0.5 / 255, about 0.00196. Decode
                            // turns it into the linear colour a message carries, and the move of
                            // -3 to 3 steps places it on or right beside the boundary, where a
                            // table and the direct formula are most likely to disagree.
                            const float target = (float(n % 256) - 0.5f) / 255.0f - d;
                            v = StepsAway(useCurve ? gamma->Decode(target) : target, int(n % 7) - 3);
                        }
                        colours[std::size_t(i) * 5 + ch] = v;
                    }
                    // Mostly opaque; some partly transparent pixels.
                    colours[std::size_t(i) * 5 + 4] = (i % 13 == 0) ? 0.25f : 0.0f;
                }
                QELMS_Object msg(kObjectControl);
                msg.SetInt(FourCC("Left"), 0);
                msg.SetInt(FourCC("Top "), 0);
                // The edges are inclusive, hence kSize - 1. No block number is set and the view
                // has no image, so only the display receives the pixels.
                msg.SetInt(FourCC("Righ"), kSize - 1);
                msg.SetInt(FourCC("Bott"), kSize - 1);
                msg.SetInt(FourCC("PiSi"), 1);
                msg.SetFloatVector(FourCC("PBlo"), colours);
                handler.HandleMessage(scene, data, kIdentPixelBlockSet, msg);

                int mismatches = 0;
                // Stops after five mismatches, so that a wholly wrong table does not flood the log
                // with 4096 failures.
                for (unsigned int i = 0; i < kSize * kSize && mismatches < 5; ++i)
                {
                    const unsigned int x = i % kSize, y = i / kSize;
                    const Display::RGBA8 want = qel_frontend::ImageMessageHandler::DisplayColour(
                        x, y, &colours[std::size_t(i) * 5], gamma, glare);
                    const Display::RGBA8& got = display->At(x, y);
                    if (got.red != want.red || got.green != want.green || got.blue != want.blue ||
                        got.alpha != want.alpha)
                    {
                        ++mismatches;
                        ADD_FAILURE()
                            << "round " << round << " pixel (" << x << ", " << y << ") colour "
                            << colours[i * 5] << " " << colours[i * 5 + 1] << " " << colours[i * 5 + 2];
                    }
                }
                // Mismatched colours are only recorded and let later rounds run, but a wrong
                // number of drawn pixels ends the test here.
                ASSERT_EQ(display->TotalDrawn(), int(kSize * kSize));
            }
}

TEST(ImageMessageHandler, FinalPixelBlockFillsImageDisplayAndStateFile)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    const qel_base::UCS2String stateName = qel_base::UTF8toUCS2Lenient(dir.At("state"));
    View v;
    v.data.stateStream.reset(new qel_base::OStream(22));
    ASSERT_TRUE(v.data.stateStream->open(stateName));

    QELMS_Object msg = PixelBlock(2, 1, 4, 2, Values(3, 2), 7, 0.25f);
    std::vector<QELMSFloat> colours = msg.GetFloatVector(FourCC("PBlo"));
    // Pixels run row by row, so (3, 2) is number (3 - 2) + (2 - 1) * 3 = 4 in this block, and the
    // last + 4 picks its transmit value.
    colours[5 * 4 + 4] = 1.0f; // (3, 2) fully transparent
    // The list is a copy, so the change has to be put back into the message. The same list is
    // compared with the state file at the end.
    msg.SetFloatVector(FourCC("PBlo"), colours);
    v.handler.HandleMessage(v.scene, v.data, kIdentPixelBlockSet, msg);

    EXPECT_EQ(v.display->TotalDrawn(), 6);
    for (unsigned int y = 0; y < kHeight; ++y)
        for (unsigned int x = 0; x < kWidth; ++x)
        {
            const bool inside = x >= 2 && x <= 4 && y >= 1 && y <= 2;
            EXPECT_EQ(v.display->Drawn(x, y), inside ? 1 : 0);
            // The transparent pixel is expected to keep its red of 0.25 as well: the image holds
            // the values as they were sent.
            EXPECT_FLOAT_EQ(v.Red(x, y), inside ? 0.25f : 0.0f);
            if (inside)
            {
                EXPECT_FLOAT_EQ(v.Alpha(x, y), x == 3 && y == 2 ? 0.0f : 1.0f);
            }
        }
    // There is no dither at (3, 1), so the code is floor(0.25 * 255 + 0.5) = floor(64.25) = 64.
    EXPECT_EQ(int(v.display->At(3, 1).red), 64);

    // The message went to the state file as one record.
    v.data.stateStream.reset();
    qel_base::IStream in(22);
    ASSERT_TRUE(in.open(stateName));
    QELMS_Object::InputStreamT<qel_base::IStream> source(in);
    QELMS_Object back;
    back.Read(source);
    EXPECT_EQ(back.GetInt(FourCC("PiId")), 7);
    EXPECT_EQ(back.GetFloatVector(FourCC("PBlo")), colours);
}

TEST(ImageMessageHandler, PreviewSquaresReachOnlyTheDisplay)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    View v;
    v.data.stateStream.reset(new qel_base::OStream(22));
    ASSERT_TRUE(v.data.stateStream->open(qel_base::UTF8toUCS2Lenient(dir.At("state"))));

    // Two white and grey squares of size 4 with their corners at (0, 0) and (4, 0). No block
    // number is given, which makes them a preview.
    QELMS_Object msg = PixelSet({0, 0, 4, 0}, {1, 1, 1, 0, 0, 0.5f, 0.5f, 0.5f, 0, 0}, 4);
    v.handler.HandleMessage(v.scene, v.data, kIdentPixelSet, msg);
    // Two 4x4 squares; nothing in the image or the state file.
    EXPECT_EQ(v.display->TotalDrawn(), 32);
    EXPECT_EQ(int(v.display->At(3, 3).red), 255);
    // A count of 1 shows that the second square starts where the first one ends, without overlap.
    EXPECT_EQ(v.display->Drawn(4, 0), 1);
    EXPECT_EQ(v.display->Drawn(0, 4), 0);
    for (unsigned int y = 0; y < kHeight; ++y)
        for (unsigned int x = 0; x < kWidth; ++x)
            EXPECT_FLOAT_EQ(v.Red(x, y), 0.0f);
    // Flushed first, so that a record written by mistake would be seen in the file.
    v.data.stateStream->flush();
    EXPECT_EQ(dir.Read("state"), "");

    // Size 8 squares are cut at the edges of the display.
    QELMS_Object big = PixelSet({0, 0}, {1, 1, 1, 0, 0}, 8);
    v.handler.HandleMessage(v.scene, v.data, kIdentPixelSet, big);
    EXPECT_EQ(v.display->TotalDrawn(), 32 + int(kWidth * kHeight));
}

TEST(ImageMessageHandler, FinalSquaresAreStoredInsideTheImageOnly)
{
    View v;
    // The square starts at (6, 1) and would reach column 9. Only columns 6 and 7 exist, so 2
    // columns by 4 rows leave the 8 pixels expected below.
    QELMS_Object msg = PixelSet({int(kWidth) - 2, 1}, {0.75f, 0, 0, 0, 0}, 4, 3);
    v.handler.HandleMessage(v.scene, v.data, kIdentPixelSet, msg);
    int stored = 0;
    for (unsigned int y = 0; y < kHeight; ++y)
        for (unsigned int x = 0; x < kWidth; ++x)
            if (v.Red(x, y) == 0.75f)
            {
                ++stored;
                EXPECT_TRUE(x >= kWidth - 2 && y >= 1 && y <= 4) << x << "," << y;
            }
    EXPECT_EQ(stored, 8);
    EXPECT_EQ(v.display->TotalDrawn(), 8);

    // Single final pixels; the counts are compared by whole pixels.
    View w;
    QELMS_Object two = PixelSet({1, 1, 2, 2}, {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0}, 1, 0);
    w.handler.HandleMessage(w.scene, w.data, kIdentPixelSet, two);
    EXPECT_FLOAT_EQ(w.Red(1, 1), 0.5f);
    EXPECT_FLOAT_EQ(w.Red(2, 2), 0.5f);
    EXPECT_EQ(w.display->TotalDrawn(), 2);
}

TEST(ImageMessageHandler, MessagesThatDoNotFitAreRefused)
{
    struct Case
    {
        const char* name;
        QELMSType ident;
        QELMS_Object msg;
    };
    std::vector<Case> cases;
    cases.push_back({"three positions, two colours", kIdentPixelSet,
                     PixelSet({0, 0, 1, 1, 2, 2}, std::vector<QELMSFloat>(10, 0.5f), 1, 0)});
    // The first pixel fits and only the second lies outside. As nothing may be drawn in the end,
    // the positions have to be checked before the first pixel is drawn.
    cases.push_back({"pixel beyond the right edge", kIdentPixelSet,
                     PixelSet({1, 1, int(kWidth), 0}, std::vector<QELMSFloat>(10, 0.5f), 1, 0)});
    cases.push_back(
        {"negative position", kIdentPixelSet, PixelSet({0, -1}, std::vector<QELMSFloat>(5, 0.5f), 1, 0)});
    cases.push_back(
        {"negative pixel size", kIdentPixelSet, PixelSet({0, 0}, std::vector<QELMSFloat>(5, 0.5f), -4)});
    // The width works out as 2 - 3 + 1 = 0, which agrees with the empty colour list, so only a
    // check of the edges themselves can refuse this block.
    cases.push_back({"right edge left of the left edge", kIdentPixelBlockSet, PixelBlock(3, 0, 2, 0, 0, 0)});
    cases.push_back({"bottom above the top", kIdentPixelBlockSet, PixelBlock(0, 3, 1, 2, 0, 0)});
    cases.push_back({"too few colours", kIdentPixelBlockSet, PixelBlock(0, 0, 1, 1, Values(2, 2) - 5, 0)});
    cases.push_back({"too many colours", kIdentPixelBlockSet, PixelBlock(0, 0, 1, 1, Values(2, 2) + 5, 0)});
    cases.push_back({"block beyond the bottom", kIdentPixelBlockSet,
                     PixelBlock(0, int(kHeight) - 1, 1, int(kHeight), Values(2, 2), 0)});
    cases.push_back(
        {"block left of the image", kIdentPixelBlockSet, PixelBlock(-1, 0, 0, 0, Values(2, 1), 0)});
    // The width is 0x7FFFFFFF + 1, which does not fit a 32-bit int, so the size must not be worked
    // out in int before the edges are checked.
    cases.push_back({"huge block", kIdentPixelBlockSet, PixelBlock(0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 5, 0)});

    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        View v;
        v.data.stateStream.reset(new qel_base::OStream(22));
        ASSERT_TRUE(v.data.stateStream->open(qel_base::UTF8toUCS2Lenient(dir.At("state"))));
        try
        {
            v.handler.HandleMessage(v.scene, v.data, c.ident, c.msg);
            ADD_FAILURE() << "accepted";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(), -3);
        }
        // A refused message leaves no trace: nothing drawn, nothing stored and no record in the
        // state file.
        EXPECT_EQ(v.display->TotalDrawn(), 0);
        for (unsigned int y = 0; y < kHeight; ++y)
            for (unsigned int x = 0; x < kWidth; ++x)
                EXPECT_FLOAT_EQ(v.Red(x, y), 0.0f);
        v.data.stateStream->flush();
        EXPECT_EQ(dir.Read("state"), "");
    }

    try
    {
        View v;
        QELMS_Object msg = PixelSet({0, 0, 1, 1, 2, 2}, std::vector<QELMSFloat>(10, 0.5f), 1);
        v.handler.HandleMessage(v.scene, v.data, kIdentPixelSet, msg);
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Number of pixel colors and pixel positions does not match!");
    }
}

TEST(ImageMessageHandler, ViewsWithoutImageOrDisplay)
{
    // A view without an image draws on its display only.
    View v;
    v.data.image.reset();
    QELMS_Object block = PixelBlock(0, 0, 1, 1, Values(2, 2), 1);
    v.handler.HandleMessage(v.scene, v.data, kIdentPixelBlockSet, block);
    EXPECT_EQ(v.display->TotalDrawn(), 4);
    // Its display's size is then the limit.
    QELMS_Object outside = PixelBlock(int(kWidth), 0, int(kWidth), 0, Values(1, 1), 1);
    EXPECT_THROW(v.handler.HandleMessage(v.scene, v.data, kIdentPixelBlockSet, outside), qel_base::Exception);

    // Without either only the state file gets final messages.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir;
    ViewData bare;
    bare.stateStream.reset(new qel_base::OStream(22));
    ASSERT_TRUE(bare.stateStream->open(qel_base::UTF8toUCS2Lenient(dir.At("state"))));
    qel_frontend::ImageMessageHandler handler;
    SceneData scene;
    // The block that was drawn above is sent again, now to a view that holds nothing but a state
    // stream.
    handler.HandleMessage(scene, bare, kIdentPixelBlockSet, block);
    bare.stateStream->flush();
    EXPECT_FALSE(dir.Read("state").empty());

    // The drawing identifiers without an operation of their own, and
    // unknown ones, change nothing.
    View idle;
    // This view has both a display and an image, and the message would draw four pixels under the
    // block identifier, so the identifier alone decides that nothing happens.
    for (QELMSType ident :
         {kIdentPixelRowSet, kIdentRectangleFrameSet, kIdentFilledRectangleSet, FourCC("Xyzw")})
        idle.handler.HandleMessage(idle.scene, idle.data, ident, block);
    EXPECT_EQ(idle.display->TotalDrawn(), 0);
}

} // namespace
