/*
 * Tests views end to end by running real renders against a front-end stub that records the
 * messages they send. A fixture supplies the stub and a shared scene, makes views, starts renders
 * and waits for the message that ends them. The assertions then look at two things: the settings a
 * view holds once its start call returns, and the recorded messages with their order and counts.
 * Because renders run in the background, state that changes later is polled with a wait, while
 * state read without a wait must be settled when the call before it returns.
 */
#include "backend/scene/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/platform.h"
#include "base/platformbase.h"
#include "base/sessionhooks.h"
#include "base/unicode.h"
#include "testsupport/probetask.h"
#include "testsupport/renderfrontendstub.h"
#include "testsupport/tempdir.h"

namespace
{

using qel::View;
using qel_base::FourCC;
using qel_base::QELRect;

// A render ends with one of these two identifiers. RenderToEnd counts both, so a failing render
// ends its wait as promptly as a successful one.
constexpr QELMSType kDone = FourCC("Done");
constexpr QELMSType kFail = FourCC("Fail");

// The object starts out without any option set, so whatever a test leaves out takes the view's
// default.
QELMS_Object NewOptions()
{
    return QELMS_Object(FourCC("ROpt"));
}

// The stub and the scene are members, while the tests keep their views in locals or in a derived
// class. Views are therefore destroyed first, and the stub is still there for whatever they send
// while stopping.
class ViewTest : public ::testing::Test
{
protected:
    ViewTest()
    {
        scene->sceneId = 2;
        // Both addresses are the stub's, so messages sent to either side land in one record.
        scene->backendAddress = frontend.Address();
        scene->frontendAddress = frontend.Address();
        // The five components have exact binary values. Background() must list the same numbers in
        // the same order, or the coverage checks count wrong colours.
        scene->backgroundColour = qel::RGBFTColour(0.5f, 0.25f, 1.0f, 0.0f, 0.125f);
    }

    std::unique_ptr<View> NewView(unsigned width, unsigned height)
    {
        // The 7 is the view's id; tests expect it back as "ViId" in the messages.
        return std::make_unique<View>(scene, width, height, 7);
    }

    // Starts the render and waits for its result; true when it was "Done".
    bool RenderToEnd(View& view, QELMS_Object& options)
    {
        // The counts are taken before the start because a view may render several times into the
        // same record. Waiting for a count to rise keeps an older result from passing for the new
        // one, and a very short render cannot finish unnoticed.
        const std::size_t done = frontend.Count(kDone);
        const std::size_t failed = frontend.Count(kFail);
        view.StartRender(options);
        const bool ended = qel_test::WaitUntil(
            [&] { return frontend.Count(kDone) > done || frontend.Count(kFail) > failed; });
        // A timeout is recorded as a test failure here. The function then returns false, just as
        // it does for a render that ended with "Fail".
        EXPECT_TRUE(ended);
        return frontend.Count(kDone) > done;
    }

    // The view's own output, without the pixels.
    std::vector<QELMS_Message> ViewOutput()
    {
        std::vector<QELMS_Message> out;
        for (QELMS_Message& m : frontend.All())
            if (m.GetClass() == FourCC("VOut"))
                out.push_back(m);
        return out;
    }

    // Must match the colour set in the constructor; the order is the one the pixel messages are
    // compared in.
    std::vector<QELMSFloat> Background() const { return {0.5f, 0.25f, 1.0f, 0.0f, 0.125f}; }

    qel_test::RenderFrontend frontend;
    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
};

// One row of the option table: "set" fills the options before the start, and "check" reads the
// view straight after it, while the render may still be running.
struct OptionCase
{
    const char* name;
    unsigned width;
    unsigned height;
    std::function<void(QELMS_Object&)> set;
    std::function<void(const View&)> check;
};

TEST_F(ViewTest, RenderOptions)
{
    // Values out of range are pulled into range here, not refused. The rows pin the limits: depth
    // 1 to 9, threads 1 to 512, a block size of at least 4 but no more than the longer image side
    // (64 on 10 by 6 gives 10), and preview sizes rounded down to a power of two up to 64, so 48
    // gives 32 and 200 gives 64.
    const OptionCase cases[] = {
        {"defaults", 160, 120, [](QELMS_Object&) {},
         [](const View& v)
         {
             const qel::ViewData& vd = v.GetViewData();
             EXPECT_EQ(vd.GetQuality(), 9);
             // 1020 has bits 2 to 9 set. The flags follow from the quality: quality 5 gives 14
             // (bits 1 to 3) and quality 0 gives 3 (bits 0 and 1).
             EXPECT_EQ(vd.GetQualityFeatureFlags(), 1020u);
             EXPECT_EQ(v.GetTraceSettings().tracingMethod, 0u);
             EXPECT_EQ(v.GetTraceSettings().depth, 3u);
             // 0.3 and 0.9 have no exact binary form, so these two are compared as floats. The
             // jitter of 1.0 is exact and can be compared directly.
             EXPECT_FLOAT_EQ(float(v.GetTraceSettings().threshold), 0.3f);
             EXPECT_FLOAT_EQ(float(v.GetTraceSettings().confidence), 0.9f);
             EXPECT_EQ(v.GetTraceSettings().jitter, 1.0);
             EXPECT_EQ(v.GetTraceSettings().threads, 1);
             EXPECT_EQ(v.GetTraceSettings().previewStartSize, 1u);
             EXPECT_EQ(v.GetTraceSettings().previewEndSize, 1u);
             EXPECT_FALSE(v.GetTraceSettings().highReproducibility);
             EXPECT_EQ(vd.GetRenderArea().left, 0u);
             EXPECT_EQ(vd.GetRenderArea().top, 0u);
             // The area's edges are zero-based and inclusive, so 160 columns end at 159 and 120
             // rows at 119.
             EXPECT_EQ(vd.GetRenderArea().right, 159u);
             EXPECT_EQ(vd.GetRenderArea().bottom, 119u);
             EXPECT_EQ(vd.GetBlockSize(), 32u);
             EXPECT_EQ(vd.GetRenderPattern(), 0u);
             EXPECT_EQ(vd.GetBlockStep(), 0u);
             EXPECT_FALSE(vd.GetRealTimeRaytracing());
         }},
        {"quality 12", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("Qual"), 12); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetQuality(), 9); }},
        {"quality -1", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("Qual"), -1); },
         [](const View& v)
         {
             // Quality is held between 0 and 9: -1 becomes 0, and 12 in the row above becomes 9.
             EXPECT_EQ(v.GetViewData().GetQuality(), 0);
             EXPECT_EQ(v.GetViewData().GetQualityFeatureFlags(), 3u);
         }},
        {"quality 5", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("Qual"), 5); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetQualityFeatureFlags(), 14u); }},
        {"depth 0", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("AADe"), 0); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().depth, 1u); }},
        {"depth 15", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("AADe"), 15); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().depth, 9u); }},
        {"depth -1", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("AADe"), -1); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().depth, 9u); }},
        {"method without anti-aliasing", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("AASM"), 2); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().tracingMethod, 0u); }},
        {"method default", 16, 16, [](QELMS_Object& o) { o.SetBool(FourCC("Anti"), true); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().tracingMethod, 1u); }},
        {"method 7", 16, 16,
         [](QELMS_Object& o)
         {
             // "Anti" has to be on for the method to count: without it a method of 2 still gives
             // 0. With it the default is 1 and the range is 0 to 3, so 7 becomes 3.
             o.SetBool(FourCC("Anti"), true);
             o.SetInt(FourCC("AASM"), 7);
         },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().tracingMethod, 3u); }},
        {"method -2", 16, 16,
         [](QELMS_Object& o)
         {
             o.SetBool(FourCC("Anti"), true);
             // A negative method ends at the lower bound 0, unlike the depth, where -1 ends at the
             // upper bound 9.
             o.SetInt(FourCC("AASM"), -2);
         },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().tracingMethod, 0u); }},
        {"threshold and confidence clamped", 16, 16,
         [](QELMS_Object& o)
         {
             // Threshold and confidence are limited to 0 to 1, so 1.5 becomes 1 and -0.25 becomes
             // 0. The jitter amount lies inside its range and comes through unchanged.
             o.SetFloat(FourCC("AATh"), 1.5f);
             o.SetFloat(FourCC("AACo"), -0.25f);
             o.SetFloat(FourCC("AAJA"), 0.5f);
         },
         [](const View& v)
         {
             EXPECT_EQ(v.GetTraceSettings().threshold, 1.0);
             EXPECT_EQ(v.GetTraceSettings().confidence, 0.0);
             EXPECT_EQ(v.GetTraceSettings().jitter, 0.5);
         }},
        {"jitter off", 16, 16,
         [](QELMS_Object& o)
         {
             // The switch wins over the amount: with jitter off, the 0.5 given next is dropped and
             // the result is 0.
             o.SetBool(FourCC("AAJi"), false);
             o.SetFloat(FourCC("AAJA"), 0.5f);
         },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().jitter, 0.0); }},
        {"preview 48", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("PStS"), 48); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().previewStartSize, 32u); }},
        {"preview 200", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("PStS"), 200); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().previewStartSize, 64u); }},
        {"preview 8 to 3", 16, 16,
         [](QELMS_Object& o)
         {
             o.SetInt(FourCC("PStS"), 8);
             // 3 is no power of two. Without anti-aliasing an end of 3 comes out as 1; the next
             // case, with anti-aliasing, keeps the power of two below it, 2.
             o.SetInt(FourCC("PEnS"), 3);
         },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().previewEndSize, 1u); }},
        {"preview 8 to 3 anti-aliased", 16, 16,
         [](QELMS_Object& o)
         {
             o.SetInt(FourCC("PStS"), 8);
             o.SetInt(FourCC("PEnS"), 3);
             o.SetBool(FourCC("Anti"), true);
         },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().previewEndSize, 2u); }},
        {"preview end above start", 16, 16,
         [](QELMS_Object& o)
         {
             o.SetInt(FourCC("PStS"), 4);
             // The end size cannot exceed the start size, so 16 is cut to 4.
             o.SetInt(FourCC("PEnS"), 16);
         },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().previewEndSize, 4u); }},
        {"left 0.5", 640, 8, [](QELMS_Object& o) { o.SetFloat(FourCC("Left"), 0.5f); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetRenderArea().left, 320u); }},
        {"left 1", 640, 8, [](QELMS_Object& o) { o.SetFloat(FourCC("Left"), 1.0f); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetRenderArea().left, 0u); }},
        {"right 1", 640, 8, [](QELMS_Object& o) { o.SetFloat(FourCC("Righ"), 1.0f); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetRenderArea().right, 639u); }},
        {"right 640", 640, 8, [](QELMS_Object& o) { o.SetFloat(FourCC("Righ"), 640.0f); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetRenderArea().right, 639u); }},
        {"rows as numbers", 16, 100,
         [](QELMS_Object& o)
         {
             // An edge above 1 is a one-based column or row: row 11 becomes index 10 and row 50
             // becomes 49. Smaller values are fractions, so "Left" 0.5 of 640 gives 320. Exactly 1
             // depends on the edge: for "Left" it is the first column, index 0, and for "Righ" the
             // full width, index 639. "Bott" is set as an integer to show that this type is
             // accepted too.
             o.SetFloat(FourCC("Top "), 11.0f);
             o.SetInt(FourCC("Bott"), 50);
         },
         [](const View& v)
         {
             EXPECT_EQ(v.GetViewData().GetRenderArea().top, 10u);
             EXPECT_EQ(v.GetViewData().GetRenderArea().bottom, 49u);
         }},
        {"block size 2", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("RBSi"), 2); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetBlockSize(), 4u); }},
        {"block size 64 on 10 by 6", 10, 6, [](QELMS_Object& o) { o.SetInt(FourCC("RBSi"), 64); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetBlockSize(), 10u); }},
        {"step 5 of 20", 160, 120, [](QELMS_Object& o) { o.SetInt(FourCC("RBSt"), 5); },
         [](const View& v)
         {
             // With the default block size of 32, 160 by 120 gives 5 columns and 4 rows, the last
             // row being partial: 20 blocks.
             EXPECT_EQ(v.GetViewData().GetBlockCount(), 20u);
             // A step of 5 modulo 20 would return to its start after 4 blocks. The step is lowered
             // to 3, which shares no factor with 20 and so reaches all 20. The 19 and 13 expected
             // in the next two cases have the same property.
             EXPECT_EQ(v.GetViewData().GetBlockStep(), 3u);
         }},
        {"step 20 of 20", 160, 120, [](QELMS_Object& o) { o.SetInt(FourCC("RBSt"), 20); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetBlockStep(), 19u); }},
        {"step -1 of 20", 160, 120, [](QELMS_Object& o) { o.SetInt(FourCC("RBSt"), -1); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetBlockStep(), 13u); }},
        {"step of one block", 10, 6, [](QELMS_Object& o) { o.SetInt(FourCC("RBSt"), 7); },
         [](const View& v)
         {
             // The whole 10 by 6 image fits in one block, so the requested step of 7 comes down to
             // 1.
             EXPECT_EQ(v.GetViewData().GetBlockCount(), 1u);
             EXPECT_EQ(v.GetViewData().GetBlockStep(), 1u);
         }},
        {"pattern", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("RPat"), 4); },
         [](const View& v) { EXPECT_EQ(v.GetViewData().GetRenderPattern(), 4u); }},
        {"threads 0", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("MRTh"), 0); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().threads, 1); }},
        {"threads -3", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("MRTh"), -3); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().threads, 1); }},
        {"threads 100000", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("MRTh"), 100000); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().threads, 512); }},
        {"threads 3", 16, 16, [](QELMS_Object& o) { o.SetInt(FourCC("MRTh"), 3); },
         [](const View& v) { EXPECT_EQ(v.GetTraceSettings().threads, 3); }},
        {"real time", 16, 16, [](QELMS_Object& o) { o.SetBool(FourCC("RTRa"), true); },
         [](const View& v)
         {
             EXPECT_TRUE(v.GetViewData().GetRealTimeRaytracing());
             // The real-time data must exist by the time StartRender returns, not only once a
             // render thread needs it.
             EXPECT_NE(v.GetViewData().GetRTRData(), nullptr);
         }},
    };

    for (const OptionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh view for each case keeps the options of one row from showing up in the next.
        std::unique_ptr<View> view = NewView(c.width, c.height);
        QELMS_Object options = NewOptions();
        c.set(options);
        // The options are turned into settings inside this call, so the check needs no wait.
        view->StartRender(options);
        c.check(*view);
        // The view is dropped while it renders: its destructor stops it.
    }
}

// One or two edges to set and the exact text expected. When key2 is the "none" marker, only the
// first edge is set and the others keep their defaults.
struct AreaCase
{
    const char* name;
    QELMSType key1;
    float value1;
    QELMSType key2;
    float value2;
    const char* text;
};

TEST_F(ViewTest, InvalidRenderAreasAreRefused)
{
    const QELMSType none = FourCC("none");
    // On 640 by 480, 641 is one past the last column, and 0 is no valid end. When the start lies
    // beyond the end, the start is the one reported: "Top " 0.75 is row 360, below "Bott" 0.5 at
    // row 240. 1e30 does not fit a 64-bit integer, and converting it would be undefined in C++, so
    // that row covers huge values.
    const AreaCase cases[] = {
        {"right 641", FourCC("Righ"), 641.0f, none, 0.0f, "Invalid end column or row"},
        {"right 0", FourCC("Righ"), 0.0f, none, 0.0f, "Invalid end column or row"},
        {"left past the width", FourCC("Left"), 700.0f, none, 0.0f, "Invalid start column or row"},
        {"top negative", FourCC("Top "), -3.0f, none, 0.0f, "Invalid start column or row"},
        {"left right of right", FourCC("Left"), 300.0f, FourCC("Righ"), 200.0f,
         "Invalid start column or row"},
        {"top below bottom", FourCC("Top "), 0.75f, FourCC("Bott"), 0.5f, "Invalid start column or row"},
        {"huge bottom", FourCC("Bott"), 1e30f, none, 0.0f, "Invalid end column or row"},
    };
    for (const AreaCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<View> view = NewView(640, 480);
        QELMS_Object options = NewOptions();
        options.SetFloat(c.key1, c.value1);
        if (c.key2 != none)
            options.SetFloat(c.key2, c.value2);
        try
        {
            // The refusal is an exception thrown to the caller, not a "Fail" message, so there is
            // nothing to wait for.
            view->StartRender(options);
            ADD_FAILURE() << "accepted";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.error_code(), qel_base::InvalidParameter);
            EXPECT_STREQ(e.function_name(), "StartRender");
        }
        // A refused start must leave the view idle.
        EXPECT_FALSE(view->IsRendering());
    }
    // "Left" 0 is the fraction 0: the first column.
    std::unique_ptr<View> view = NewView(640, 8);
    QELMS_Object options = NewOptions();
    options.SetFloat(FourCC("Left"), 0.0f);
    EXPECT_TRUE(RenderToEnd(*view, options));
}

// The size check of every view: a fixed pixel limit, and the buffers that
// the render's options ask for against the memory (1 GiB here).
TEST(ImageSizeCheck, RefusesImagesPastTheLimitOrTheMemory)
{
    constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;
    struct Case
    {
        const char* name;
        std::uint64_t width;
        std::uint64_t height;
        bool toFile;
        bool display;
        // In the table 0 and "not given" are different: 0 is passed on as an option, -1 leaves the
        // key out.
        int imageMemory; // "MIBM"; -1: not given
        bool realTime;
        // Bytes to compare with; 0 stands for unknown and turns off the memory comparison but not
        // the pixel limit.
        std::uint64_t memory;
        bool refused;
    };
    // The pixel limit lies between 65535 x 32768 = 2147450880, accepted, and 46341 x 46341 =
    // 2147488281, refused. The display takes 4 bytes a pixel: 16384 x 16384 is exactly 1 GiB and
    // passes, and one more row does not. An image of 8000 x 8000 needs more than 1 GiB in memory.
    // It passes with a buffer memory of 128, which sends it to disk, but not with 2048, which it
    // fits into.
    const Case cases[] = {
        {"small, default buffers", 160, 120, true, true, -1, false, kGiB, false},
        {"no buffers, just inside the pixel limit", 65535, 32768, false, false, -1, false, kGiB, false},
        {"no buffers, past the pixel limit", 46341, 46341, false, false, -1, false, kGiB, true},
        {"past the pixel limit, memory unknown", 100000, 100000, false, false, -1, false, 0, true},
        {"display just fits", 16384, 16384, false, true, -1, false, kGiB, false},
        {"display one row too many", 16384, 16385, false, true, -1, false, kGiB, true},
        {"display, memory unknown", 16384, 16385, false, true, -1, false, 0, false},
        {"image in memory", 8000, 8000, true, false, 0, false, kGiB, true},
        {"image on disk above its buffer memory", 8000, 8000, true, false, 128, false, kGiB, false},
        {"image kept in memory under a larger buffer memory", 8000, 8000, true, false, 2048, false, kGiB,
         true},
        {"real-time frame buffer", 8000, 8000, false, false, -1, true, kGiB, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QELMS_Object options = NewOptions();
        options.SetBool(FourCC("OToF"), c.toFile);
        options.SetBool(FourCC("Disp"), c.display);
        // Leaving the key out lets the default for the image memory apply.
        if (c.imageMemory >= 0)
            options.SetInt(FourCC("MIBM"), c.imageMemory);
        options.SetBool(FourCC("RTRa"), c.realTime);
        try
        {
            qel::CheckImageSize(c.width, c.height, options, c.memory);
            // Reached only when the call did not throw, so a case that should be refused fails
            // here.
            EXPECT_FALSE(c.refused);
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_TRUE(c.refused);
            // The text and the code are the same whether the pixel limit or the memory was
            // exceeded.
            EXPECT_EQ(e.what(), "Image size " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                    " is too large for this machine's memory");
            EXPECT_EQ(e.error_code(), qel_base::OutOfMemory);
        }
    }

    // Without a file, display or frame buffer a render keeps nothing of
    // its size; sizes past every product saturate instead of wrapping.
    QELMS_Object none = NewOptions();
    none.SetBool(FourCC("OToF"), false);
    none.SetBool(FourCC("Disp"), false);
    // This size needs no buffer bytes, yet CheckImageSize refuses it, because the pixel limit is a
    // separate test from the byte count.
    EXPECT_EQ(qel::RenderBufferBytes(100000, 100000, none), 0u);
    const QELMS_Object defaults = NewOptions();
    // 24 bytes a pixel by default. The display accounts for 4 of them, as the exact 1 GiB case
    // above shows, which leaves 20 for the image.
    EXPECT_EQ(qel::RenderBufferBytes(100, 100, defaults), 100u * 100u * 24u);
    EXPECT_EQ(qel::RenderBufferBytes(UINT64_MAX, 2, defaults), UINT64_MAX);
    // In 64 bits this product would wrap to 1 and look tiny. Memory is 0, so the exception has to
    // come from the pixel limit.
    EXPECT_THROW(qel::CheckImageSize(UINT64_MAX, UINT64_MAX, defaults, 0), qel_base::Exception);
    EXPECT_GT(qel::UsableMemory(), 0u);
}

// Every block of the image arrives once in the background colour, marked
// final; the last reports are the statistics and then the result.
TEST_F(ViewTest, FullRenderDeliversEveryBlockThenStatisticsThenDone)
{
    // With three threads the blocks may arrive in a different order than with one. The checks
    // below therefore look at coverage and counts, and at the order of the last two reports only.
    for (int threads : {1, 3})
    {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        frontend.Clear();
        std::unique_ptr<View> view = NewView(40, 24);
        QELMS_Object options = NewOptions();
        // 40 by 24 in blocks of 8 is 5 by 3, the 15 blocks expected below.
        options.SetInt(FourCC("RBSi"), 8);
        options.SetInt(FourCC("MRTh"), threads);
        ASSERT_TRUE(RenderToEnd(*view, options));

        qel_test::PixelCoverage coverage(40, 24);
        std::vector<QELMS_Message> blocks = frontend.With(FourCC("PxBS"));
        EXPECT_EQ(blocks.size(), 15u);
        for (QELMS_Message& m : blocks)
        {
            EXPECT_TRUE(m.Exist(FourCC("PiId")));
            EXPECT_EQ(m.GetInt(FourCC("ViId")), 7);
            // The fixture puts no object in the scene, so the background is the expected colour of
            // every pixel. The message's pixels are also marked as hit, for EachOnce below.
            coverage.Add(m, Background());
        }
        EXPECT_TRUE(coverage.EachOnce());
        EXPECT_EQ(coverage.wrongColours, 0);

        const std::vector<QELMS_Message> output = ViewOutput();
        // An ASSERT, because the index size() - 2 would wrap around on a shorter list.
        ASSERT_GE(output.size(), 2u);
        const QELMS_Message& stats = output[output.size() - 2];
        const QELMS_Message& done = output.back();
        EXPECT_EQ(stats.GetIdentifier(), FourCC("RSta"));
        EXPECT_EQ(stats.GetInt(FourCC("ViId")), 7);
        EXPECT_EQ(stats.GetInt(FourCC("Widt")), 40);
        EXPECT_EQ(stats.GetInt(FourCC("Heig")), 24);
        EXPECT_EQ(stats.GetInt(FourCC("TLev")), 1);
        EXPECT_EQ(done.GetIdentifier(), kDone);
        EXPECT_EQ(done.GetInt(FourCC("ViId")), 7);
        EXPECT_EQ(frontend.Count(kFail), 0u);
        // Read without a wait right after "Done" came in, so the view must have left its rendering
        // state before sending it.
        EXPECT_FALSE(view->IsRendering());
        EXPECT_FALSE(view->Failed());

        // A finished view renders again on the same control thread.
        frontend.Clear();
        ASSERT_TRUE(RenderToEnd(*view, options));
        EXPECT_EQ(frontend.Count(FourCC("PxBS")), 15u);
        EXPECT_EQ(frontend.Count(FourCC("RSta")), 1u);
    }
}

TEST_F(ViewTest, ContinuedRenderLeavesOutFinishedBlocks)
{
    std::unique_ptr<View> view = NewView(40, 24);
    QELMS_Object options = NewOptions();
    options.SetInt(FourCC("RBSi"), 8);
    // Serials of finished blocks, out of the 0 to 14 this image has.
    options.SetIntVector(FourCC("PSLi"), {0, 3, 14});
    // Here "PiId" is the serial to go on from: blocks 0 and 1 are left out as well, though 1 is
    // not in the list.
    options.SetInt(FourCC("PiId"), 2);
    ASSERT_TRUE(RenderToEnd(*view, options));
    std::set<int> serials;
    for (QELMS_Message& m : frontend.With(FourCC("PxBS")))
        serials.insert(m.GetInt(FourCC("PiId")));
    // 15 blocks less 0, 1, 3 and 14 leave 11. A set is used because the order of arrival does not
    // matter here.
    EXPECT_EQ(serials, (std::set<int>{2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

// The pixel sizes of the pixel messages in arrival order, with whether each
// was final, as "size" or "size*".
std::vector<std::string> PassSequence(std::vector<QELMS_Message>& all)
{
    std::vector<std::string> passes;
    for (QELMS_Message& m : all)
    {
        if (m.GetIdentifier() != FourCC("PxSe") && m.GetIdentifier() != FourCC("PxBS"))
            continue;
        // "PxSe" messages carry their pixel size in "PiSi"; "PxBS" blocks are written as "full".
        std::string pass =
            (m.GetIdentifier() == FourCC("PxBS") ? "full" : std::to_string(m.GetInt(FourCC("PiSi"))));
        if (m.Exist(FourCC("PiId")))
            pass += "*";
        // Only neighbours that are equal are merged. A block of an earlier pass arriving late
        // would show up as an extra entry, such as 8, 4, 8, and fail the comparison.
        if (passes.empty() || passes.back() != pass)
            passes.push_back(pass);
    }
    return passes;
}

TEST_F(ViewTest, PreviewPassesComeInOrder)
{
    struct Case
    {
        bool antialias;
        std::vector<std::string> passes;
    };
    // Without anti-aliasing the pass of size 1 is already the final image, so it carries the mark.
    // With it, size 1 is one more preview and a full pass follows.
    const Case cases[] = {{false, {"8", "4", "2", "1*"}}, {true, {"8", "4", "2", "1", "full*"}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.antialias ? "anti-aliased" : "plain");
        frontend.Clear();
        std::unique_ptr<View> view = NewView(40, 24);
        QELMS_Object options = NewOptions();
        options.SetInt(FourCC("RBSi"), 8);
        // With two threads the order holds only if neither starts a pass before the other has
        // finished the one before.
        options.SetInt(FourCC("MRTh"), 2);
        options.SetInt(FourCC("PStS"), 8);
        options.SetInt(FourCC("PEnS"), 1);
        options.SetBool(FourCC("Anti"), c.antialias);
        ASSERT_TRUE(RenderToEnd(*view, options));
        EXPECT_EQ(PassSequence(frontend.All()), c.passes);

        // The preview passes sample no pixel twice; the final pass, which
        // alone reaches the image, delivers every pixel once.
        qel_test::PixelCoverage preview(40, 24), final(40, 24);
        // The messages are sorted by their final mark, not by pass size, so the size 1 pass counts
        // as final in the plain case and as preview in the anti-aliased one.
        for (QELMS_Message& m : frontend.All())
            if (m.GetIdentifier() == FourCC("PxSe") || m.GetIdentifier() == FourCC("PxBS"))
                (m.Exist(FourCC("PiId")) ? final : preview).Add(m, Background());
        // At most once, not exactly once: in the plain case the previews stop at size 2 and leave
        // the remaining pixels to the final pass.
        for (int h : preview.hits)
            EXPECT_LE(h, 1);
        EXPECT_TRUE(final.EachOnce());
    }
}

TEST_F(ViewTest, PretraceStepCount)
{
    struct Case
    {
        const char* name;
        double start;
        double end;
        bool reproducible;
        // The number of passes over the blocks: the pretrace steps plus one trace pass. Equal
        // sizes still give one step, hence 2; a start below the end gives none, hence 1.
        std::size_t progressPerBlock;
    };
    // 640 wide, blocks of 64: 80 blocks. 0.08 to 0.04 of 640 pixels is 51.2
    // to 25.6: two steps, then the trace pass. Step counts past 251 are cut
    // to 251, and sizes that are not numbers give no pretrace.
    const Case cases[] = {
        {"two steps", 0.08, 0.04, false, 3},
        {"two reproducible passes", 0.08, 0.04, true, 3},
        {"equal sizes", 0.04, 0.04, false, 2},
        {"start below end", 0.01, 0.04, false, 1},
        {"not a number", std::nan(""), 0.04, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        frontend.Clear();
        // The scene is shared by all cases, so the settings are written again for each one, before
        // its view is made.
        scene->radiositySettingsEnabled = true;
        scene->radiositySettings.pretraceStart = c.start;
        scene->radiositySettings.pretraceEnd = c.end;
        std::unique_ptr<View> view = NewView(640, 480);
        QELMS_Object options = NewOptions();
        options.SetInt(FourCC("RBSi"), 64);
        options.SetInt(FourCC("MRTh"), 2);
        options.SetBool(FourCC("HRep"), c.reproducible);
        ASSERT_TRUE(RenderToEnd(*view, options));
        // Each block reports progress once per pass: 10 by 8 blocks, the last row partial, times 3
        // passes gives 240 in the first case.
        EXPECT_EQ(frontend.Count(FourCC("Prog")), 80u * c.progressPerBlock);
        // Pretrace steps send no pixel blocks, so this count stays at 80 however many steps ran.
        EXPECT_EQ(frontend.Count(FourCC("PxBS")), 80u);
    }

    {
        SCOPED_TRACE("251 steps");
        frontend.Clear();
        scene->radiositySettingsEnabled = true;
        // Each step halves the size, as 51.2 to 25.6 above shows. 1e80 is about 2 to the power
        // 266, so even reaching a size of one would take more than 251 steps, and an end of 0 sets
        // no earlier stop.
        scene->radiositySettings.pretraceStart = 1e80;
        scene->radiositySettings.pretraceEnd = 0.0;
        std::unique_ptr<View> view = NewView(4, 4);
        QELMS_Object options = NewOptions();
        ASSERT_TRUE(RenderToEnd(*view, options));
        // 4 by 4 pixels make a single block, so the progress count is the number of passes: 251
        // steps and the trace.
        EXPECT_EQ(frontend.Count(FourCC("Prog")), 251u + 1u);
    }

    // Quality below 9 turns radiosity off for the render of that view.
    frontend.Clear();
    // Radiosity is still enabled and the end size still 0 from the part above, so at full quality
    // this render would pretrace. The quality option alone accounts for the 80 reports, one trace
    // pass.
    scene->radiositySettings.pretraceStart = 0.08;
    std::unique_ptr<View> view = NewView(640, 480);
    QELMS_Object options = NewOptions();
    options.SetInt(FourCC("RBSi"), 64);
    options.SetInt(FourCC("Qual"), 8);
    ASSERT_TRUE(RenderToEnd(*view, options));
    EXPECT_FALSE(view->GetViewData().GetSceneSettings().radiosityEnabled);
    EXPECT_EQ(frontend.Count(FourCC("Prog")), 80u);
}

// Each view keeps its own copy of the scene settings that a render's options
// cut down: the scene data, which the tasks of every view read, stays as
// parsed, and a later view at full quality gets radiosity and photons back.
TEST_F(ViewTest, RenderOptionsLeaveTheSharedSceneSettingsAlone)
{
    scene->radiositySettingsEnabled = true;
    scene->photonSettings.photonsEnabled = true;
    scene->useSubsurface = true;
    // -1 marks these two as not given. A view fills in the parsed values, 7 and 0.125, in its own
    // copy only.
    scene->photonSettings.Max_Trace_Level = -1;
    scene->photonSettings.adcBailout = -1.0;
    scene->parsedMaxTraceLevel = 7;
    scene->parsedAdcBailout = 0.125;

    std::unique_ptr<View> low = NewView(16, 16);
    QELMS_Object lowOptions = NewOptions();
    // Quality 5 is low enough to turn off radiosity, photons and subsurface together.
    lowOptions.SetInt(FourCC("Qual"), 5);
    lowOptions.SetBool(FourCC("RaVP"), false);
    ASSERT_TRUE(RenderToEnd(*low, lowOptions));
    // A reference into the view's data, so "low" has to stay alive for as long as it is used.
    const qel::ViewData::SceneSettings& cut = low->GetViewData().GetSceneSettings();
    EXPECT_FALSE(cut.radiosityEnabled);
    EXPECT_FALSE(cut.photonsEnabled);
    EXPECT_FALSE(cut.useSubsurface);
    EXPECT_FALSE(cut.vainPretrace);
    EXPECT_EQ(cut.photonMaxTraceLevel, 7);
    EXPECT_EQ(cut.photonAdcBailout, 0.125);

    std::unique_ptr<View> full = NewView(16, 16);
    QELMS_Object fullOptions = NewOptions();
    ASSERT_TRUE(RenderToEnd(*full, fullOptions));
    const qel::ViewData::SceneSettings& kept = full->GetViewData().GetSceneSettings();
    EXPECT_TRUE(kept.radiosityEnabled);
    EXPECT_TRUE(kept.photonsEnabled);
    EXPECT_TRUE(kept.useSubsurface);
    // True although the scene's own field is false, as checked below: without "RaVP" the view's
    // default applies, not the scene's value.
    EXPECT_TRUE(kept.vainPretrace);
    // The first view's settings are its own still.
    EXPECT_FALSE(low->GetViewData().GetSceneSettings().photonsEnabled);
    EXPECT_FALSE(low->GetViewData().GetSceneSettings().vainPretrace);

    EXPECT_TRUE(scene->radiositySettingsEnabled);
    EXPECT_TRUE(scene->photonSettings.photonsEnabled);
    EXPECT_TRUE(scene->useSubsurface);
    EXPECT_FALSE(scene->radiositySettings.vainPretrace);
    // Still -1, so the value resolved for the first view was not written back.
    EXPECT_EQ(scene->photonSettings.Max_Trace_Level, -1);
    EXPECT_EQ(scene->photonSettings.adcBailout, -1.0);
}

TEST_F(ViewTest, CameraOverride)
{
    std::unique_ptr<View> view = NewView(16, 16);
    QELMS_Object options = NewOptions();
    QELMS_Object camera(FourCC("SCam"));
    // Two components instead of three, on purpose.
    camera.SetFloatVector(FourCC("cloc"), {1.0f, 2.0f});
    camera.SetFloatVector(FourCC("cup "), {0.0f, 2.0f, 0.0f});
    camera.SetFloatVector(FourCC("clat"), {10.0f, 0.0f, 0.0f});
    options.Set(FourCC("SCam"), camera);
    ASSERT_TRUE(RenderToEnd(*view, options));

    const qel::Camera& c = view->GetViewData().GetCamera();
    // The short location is ignored: the camera stays at the origin.
    EXPECT_EQ(c.location, qel::Vector3d(0.0, 0.0, 0.0));
    EXPECT_EQ(c.look_at, qel::Vector3d(10.0, 0.0, 0.0));
    // Look-at minus location is (10, 0, 0), scaled to length 1.
    EXPECT_EQ(c.direction, qel::Vector3d(1.0, 0.0, 0.0));
    EXPECT_NEAR(c.right.x(), 0.0, 1e-12);
    // Up (y) crossed with direction (x) points along -z, and the right vector keeps its length of
    // 1.33.
    EXPECT_NEAR(c.right.z(), -1.33, 1e-12);
    EXPECT_NEAR(c.up.y(), 2.0, 1e-12);
    // The up vector keeps the length it was given, 2; it is not brought down to 1.
    EXPECT_NEAR(c.up.length(), 2.0, 1e-12);

    // A look-at point on the location keeps the axes.
    QELMS_Object again = NewOptions();
    QELMS_Object onLocation(FourCC("SCam"));
    // The distance to the look-at point is zero, so there is no direction to derive from it.
    onLocation.SetFloatVector(FourCC("clat"), {0.0f, 0.0f, 0.0f});
    again.Set(FourCC("SCam"), onLocation);
    ASSERT_TRUE(RenderToEnd(*view, again));
    // These are the scene camera's axes, not the (1, 0, 0) of the render before: an override lasts
    // for one render, and the next starts from the scene again.
    EXPECT_EQ(view->GetViewData().GetCamera().direction, qel::Vector3d(0.0, 0.0, 1.0));
    EXPECT_EQ(view->GetViewData().GetCamera().right, qel::Vector3d(1.33, 0.0, 0.0));
}

// Pauses a render of many small blocks once its first block has arrived.
class RunningViewTest : public ViewTest
{
protected:
    // Returns void because gtest's ASSERT macros return from the function they stand in.
    void StartAndPause()
    {
        view = NewView(320, 240);
        QELMS_Object options = NewOptions();
        // 320 by 240 in blocks of 4 is 80 by 60, or 4800 blocks, enough work for the pause to come
        // well before the end.
        options.SetInt(FourCC("RBSi"), 4);
        view->StartRender(options);
        // Waiting for a block first makes sure the pause meets a render that is under way.
        ASSERT_TRUE(frontend.WaitFor(FourCC("PxBS")));
        view->PauseRender();
        // PauseRender only asks for the pause, so the paused state has to be waited for.
        ASSERT_TRUE(qel_test::WaitUntil([this] { return view->IsPaused(); }));
    }

    // A member of the derived class, so it is destroyed before the fixture's stub and scene.
    std::unique_ptr<View> view;
};

TEST_F(RunningViewTest, PauseHoldsTheRenderAndResumeFinishesIt)
{
    StartAndPause();
    // A paused render still counts as rendering.
    EXPECT_TRUE(view->IsRendering());
    // Blocks under way when the pause came may still arrive; once every
    // render thread waits in its pause, nothing more.
    ASSERT_TRUE(qel_test::WaitUntil([this] { return view->IsHeld(); }));
    const std::size_t held = frontend.Count(FourCC("PxBS"));
    qel_base::Delay(50);
    EXPECT_TRUE(view->IsHeld());
    EXPECT_EQ(frontend.Count(FourCC("PxBS")), held);
    // Fewer than all 4800 blocks, which shows that the pause caught the render and did not come
    // after its end.
    EXPECT_LT(held, 80u * 60u);

    view->ResumeRender();
    // Unlike pausing, resuming takes effect before the call returns, so there is no wait.
    EXPECT_FALSE(view->IsPaused());
    ASSERT_TRUE(frontend.WaitFor(kDone));
    // The total matches a render without a pause: no block was dropped or sent again around it.
    EXPECT_EQ(frontend.Count(FourCC("PxBS")), 80u * 60u);
}

TEST_F(RunningViewTest, StopRenderReportsHaltedByTheFrontEnd)
{
    StartAndPause();
    // The render is paused at this point, so stopping must also end threads that are waiting in
    // their pause.
    view->StopRender();
    // Read without a wait: when StopRender returns, the render is over. Only its report may still
    // be on the way.
    EXPECT_FALSE(view->IsRendering());
    EXPECT_FALSE(view->IsPaused());
    ASSERT_TRUE(frontend.WaitFor(kFail));
    const std::vector<QELMS_Message> failed = frontend.With(kFail);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].GetInt(FourCC("ErrN")), 4);
    EXPECT_EQ(failed[0].GetString(FourCC("ETxt")), "Frontend halted render.");
    EXPECT_EQ(failed[0].GetInt(FourCC("ViId")), 7);
    // The rest of the script is gone.
    EXPECT_EQ(frontend.Count(kDone), 0u);
    EXPECT_EQ(frontend.Count(FourCC("RSta")), 0u);

    // Whenever it is called.
    view->StopRender();
    // A stop on an idle view sends a report too, which makes two in all.
    ASSERT_TRUE(frontend.WaitFor(kFail, 2));
}

TEST_F(RunningViewTest, DestroyingAPausedViewStopsIt)
{
    StartAndPause();
    // The destructor has to end the paused threads itself, since nobody resumes them. No "Done"
    // may come from a view that was cut off.
    view.reset();
    EXPECT_EQ(frontend.Count(kDone), 0u);
}

// A task that fails ends the render with its code, reported once per
// render; nothing queued after it runs.
TEST_F(ViewTest, FailedRenderReportsOncePerRender)
{
    // Declared before the view, as is the directory, so both outlive it.
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir("qelview");
    scene->photonSettings.photonsEnabled = true;
    scene->photonSettings.loadFile = true;
    // The file does not exist yet, so loading photons fails before any pixel block is sent.
    scene->photonSettings.fileName = dir.At("missing.ph");
    std::unique_ptr<View> view = NewView(40, 24);
    QELMS_Object options = NewOptions();
    options.SetInt(FourCC("RBSi"), 8);

    for (std::size_t render = 1; render <= 2; ++render)
    {
        SCOPED_TRACE(testing::Message() << "render " << render);
        // Returns false because the "Fail" count rose, not because the wait ran out, which would
        // be a failure of its own.
        EXPECT_FALSE(RenderToEnd(*view, options));
        // A second report would follow the first at once.
        qel_base::Delay(200);
        const std::vector<QELMS_Message> failed = frontend.With(kFail);
        // The record is not cleared between the renders, so the number of reports equals the
        // render's number.
        ASSERT_EQ(failed.size(), render);
        EXPECT_EQ(failed.back().GetInt(FourCC("ErrN")), qel_base::CannotOpenFile);
        EXPECT_EQ(failed.back().GetInt(FourCC("ViId")), 7);
        // The failure stays readable after the render has ended.
        EXPECT_TRUE(view->Failed());
        EXPECT_FALSE(view->IsRendering());
    }
    EXPECT_EQ(frontend.Count(FourCC("ErrF")), 2u);
    EXPECT_EQ(frontend.Count(FourCC("PxBS")), 0u);
    EXPECT_EQ(frontend.Count(kDone), 0u);

    // With the file in place the same view renders to the end. It holds no
    // photon: a surface count and a media count of 0.
    ASSERT_TRUE(dir.Write("missing.ph", std::string(8, '\0')));
    // The two failures before leave no trace: a new start clears them and the full 40 by 24 image
    // arrives in 15 blocks.
    EXPECT_TRUE(RenderToEnd(*view, options));
    EXPECT_EQ(frontend.Count(FourCC("PxBS")), 15u);
}

TEST_F(ViewTest, RadiosityCacheFile)
{
    qel_base::DefaultPlatformBase platform;
    qel_test::TempDir dir("qelview");
    const std::string name = dir.At("scene.rca");
    std::unique_ptr<View> view = NewView(16, 16);

    // Loading a file that is not there is no failure.
    QELMS_Object load = NewOptions();
    // "RaFF" asks for loading and "RaTF" for saving; both use the name in "RaFN". Loading alone
    // must not open the file for writing, which the autosave check below shows.
    load.SetBool(FourCC("RaFF"), true);
    load.SetUCS2String(FourCC("RaFN"), qel_base::UTF8toUCS2Lenient(name));
    EXPECT_TRUE(RenderToEnd(*view, load));
    EXPECT_FALSE(view->GetViewData().GetRadiosityCache().IsAutosaving());

    QELMS_Object save = NewOptions();
    save.SetBool(FourCC("RaTF"), true);
    save.SetUCS2String(FourCC("RaFN"), qel_base::UTF8toUCS2Lenient(name));
    EXPECT_TRUE(RenderToEnd(*view, save));
    EXPECT_TRUE(view->GetViewData().GetRadiosityCache().IsAutosaving());
    // The file is created even though this empty scene yields no samples to write.
    EXPECT_EQ(dir.Read("scene.rca"), "");

    // A cache file that opens counts as loaded, even when empty.
    qel::RadiosityCache cache{qel::SceneRadiositySettings()};
    // Uses the empty file left by the render above, so this check depends on that render having
    // run.
    EXPECT_TRUE(cache.Load(qel_base::Path(qel_base::UTF8toUCS2Lenient(name))));

    // Loading and saving the same file: a file whose lines were all refused
    // is appended to, never truncated.
    const std::string refused = "C1\t0\t0\t0\nnot a sample\n";
    ASSERT_TRUE(dir.Write("scene.rca", refused));
    QELMS_Object both = NewOptions();
    both.SetBool(FourCC("RaFF"), true);
    both.SetBool(FourCC("RaTF"), true);
    both.SetUCS2String(FourCC("RaFN"), qel_base::UTF8toUCS2Lenient(name));
    EXPECT_TRUE(RenderToEnd(*view, both));
    // Saving goes on although no line of the file could be loaded.
    EXPECT_TRUE(view->GetViewData().GetRadiosityCache().IsAutosaving());
    // Nothing was added either, as the scene yields no samples, so the content must be byte for
    // byte what was written.
    EXPECT_EQ(dir.Read("scene.rca"), refused);
}

} // namespace
