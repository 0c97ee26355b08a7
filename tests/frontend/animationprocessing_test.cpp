/*
 * Checks the frame numbers, clock values and per-frame options that an animation derives from its
 * settings. Settings holds plain values, OptionsOf turns them into an options object, and an
 * AnimationProcessing is built from that. The tests then step through the frames and compare
 * numbers and clocks, or read the render options of the current frame. Reading a frame does not
 * advance the sequence, so ComputeNextFrame has to be called between frames. Other tests cover
 * subset starts that are refused and frame numbers near INT_MAX.
 */
#include "frontend/animationprocessing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/qelmscpp.h"

namespace
{

using qel_base::FourCC;
using qel_frontend::AnimationProcessing;

constexpr QELMSType kInitialFrame = FourCC("IFrm");
constexpr QELMSType kFinalFrame = FourCC("FFrm");
constexpr QELMSType kInitialClock = FourCC("IClk");
constexpr QELMSType kFinalClock = FourCC("FClk");
constexpr QELMSType kFrameStep = FourCC("FStp");
constexpr QELMSType kCyclic = FourCC("CylA");
constexpr QELMSType kSubsetStart = FourCC("SStF");
constexpr QELMSType kSubsetEnd = FourCC("SEnF");
constexpr QELMSType kFieldRender = FourCC("FldR");
constexpr QELMSType kOddField = FourCC("OddF");
constexpr QELMSType kClock = FourCC("Clck");
constexpr QELMSType kAppendFiles = FourCC("ACFi");
constexpr QELMSType kDeclare = FourCC("Decl");

// The defaults give frames 1 to 10 with the clock going from 0 to 1 in nine steps of 1/9, so a
// case sets only what differs. An empty optional leaves its key out of the options altogether,
// which is a different input from a key set to 0.
struct Settings
{
    int initialFrame = 1;
    int finalFrame = 10;
    float initialClock = 0.0f;
    float finalClock = 1.0f;
    std::optional<int> step;
    bool cyclic = false;
    std::optional<float> subsetStart;
    std::optional<float> subsetEnd;
    bool fieldRender = false;
};

QELMS_Object OptionsOf(const Settings& s)
{
    QELMS_Object o(kQELMSType_WildCard);
    o.SetInt(kInitialFrame, s.initialFrame);
    o.SetInt(kFinalFrame, s.finalFrame);
    o.SetFloat(kInitialClock, s.initialClock);
    o.SetFloat(kFinalClock, s.finalClock);
    if (s.step)
        o.SetInt(kFrameStep, *s.step);
    if (s.cyclic)
        o.SetBool(kCyclic, true);
    if (s.subsetStart)
        o.SetFloat(kSubsetStart, *s.subsetStart);
    if (s.subsetEnd)
        o.SetFloat(kSubsetEnd, *s.subsetEnd);
    if (s.fieldRender)
    {
        o.SetBool(kFieldRender, true);
        o.SetBool(kOddField, true);
    }
    return o;
}

struct SequenceCase
{
    const char* what;
    Settings settings;
    std::vector<int> frames;
    std::vector<double> clocks;
    // Last frame less first frame plus one, whatever the step: step 3 visits only 1, 4, 7 and 10
    // but still totals 10.
    int total;
    // Follows the animation's final frame, not the subset's end: ending at frame 3 of 10 still
    // gives 2. A cyclic animation counts its extra frame, so 1 to 9 reaches 10 and also gives 2.
    int digits;
};

// Every frame the sequence visits, with its clock.
void Walk(AnimationProcessing& a, std::vector<int>& frames, std::vector<double>& clocks)
{
    for (;;)
    {
        frames.push_back(a.GetFrameNumber());
        clocks.push_back(a.GetClockValue());
        // The frame is recorded before this check, so a sequence of one frame gives one entry. The
        // size limit ends the loop after 101 entries should MoreFrames never turn false.
        if (!a.MoreFrames() || frames.size() > 100)
            break;
        a.ComputeNextFrame();
    }
}

std::vector<double> Ramp(double first, double step, int n)
{
    std::vector<double> v;
    for (int i = 0; i < n; ++i)
        v.push_back(first + step * i);
    return v;
}

std::vector<int> Count(int first, int last, int step = 1)
{
    std::vector<int> v;
    for (int f = first; f <= last; f += step)
        v.push_back(f);
    return v;
}

TEST(AnimationSequence, FramesAndClocks)
{
    const Settings base;
    auto with = [&](auto change)
    {
        Settings s = base;
        change(s);
        return s;
    };
    // Subset bounds of 0.5 and 0.3 are fractions of the animation and select frames 5 and 3, while
    // 3.0 is a frame number. Clocks still belong to the whole animation, so frame 5 has 4/9 even
    // when it is the first one rendered. A cyclic animation spreads the clock over one frame more:
    // 1 to 10 moves by 1/10 and stops at 0.9, so the final clock is never reached.
    const SequenceCase cases[] = {
        {"frames 1-10, clock 0-1", base, Count(1, 10), Ramp(0.0, 1.0 / 9, 10), 10, 2},
        {"cyclic", with([](Settings& s) { s.cyclic = true; }), Count(1, 10), Ramp(0.0, 0.1, 10), 10, 2},
        {"cyclic 1-9 counts to 10",
         with(
             [](Settings& s)
             {
                 s.cyclic = true;
                 s.finalFrame = 9;
             }),
         Count(1, 9), Ramp(0.0, 1.0 / 9, 9), 9, 2},
        {"start at half", with([](Settings& s) { s.subsetStart = 0.5f; }), Count(5, 10),
         Ramp(4.0 / 9, 1.0 / 9, 6), 6, 2},
        {"start at frame 3", with([](Settings& s) { s.subsetStart = 3.0f; }), Count(3, 10),
         Ramp(2.0 / 9, 1.0 / 9, 8), 8, 2},
        {"start 0 is the initial frame", with([](Settings& s) { s.subsetStart = 0.0f; }), Count(1, 10),
         Ramp(0.0, 1.0 / 9, 10), 10, 2},
        {"start NaN is the initial frame", with([](Settings& s) { s.subsetStart = std::nanf(""); }),
         Count(1, 10), Ramp(0.0, 1.0 / 9, 10), 10, 2},
        {"end at 0.3", with([](Settings& s) { s.subsetEnd = 0.3f; }), Count(1, 3), Ramp(0.0, 1.0 / 9, 3), 3,
         2},
        {"end below start is raised",
         with(
             [](Settings& s)
             {
                 // The end is lifted to frame 6 instead of being refused, which leaves one frame
                 // with the clock (6 - 1) / 9.
                 s.subsetStart = 6.0f;
                 s.subsetEnd = 2.0f;
             }),
         {6},
         {5.0 / 9},
         1,
         2},
        {"step 3",
         with([](Settings& s) { s.step = 3; }),
         Count(1, 10, 3),
         {0.0, 3.0 / 9, 6.0 / 9, 1.0},
         10,
         2},
        {"step 0 is 1", with([](Settings& s) { s.step = 0; }), Count(1, 10), Ramp(0.0, 1.0 / 9, 10), 10, 2},
        {"negative initial frame is 0",
         with(
             [](Settings& s)
             {
                 s.initialFrame = -5;
                 s.finalFrame = 3;
             }),
         Count(0, 3), Ramp(0.0, 1.0 / 3, 4), 4, 1},
        {"final below initial is the initial",
         with(
             [](Settings& s)
             {
                 s.initialFrame = 12;
                 s.finalFrame = 3;
                 s.initialClock = 2.0f;
             }),
         {12},
         {2.0},
         1,
         2},
        {"equal frames keep the initial clock",
         with(
             [](Settings& s)
             {
                 s.initialFrame = 5;
                 s.finalFrame = 5;
             }),
         {5},
         {0.0},
         1,
         1},
        {"clock runs down",
         with(
             [](Settings& s)
             {
                 // Four frames make three steps from 2 to -2.5, so each one moves the clock by
                 // -4.5 / 3 = -1.5.
                 s.initialClock = 2.0f;
                 s.finalClock = -2.5f;
                 s.finalFrame = 4;
             }),
         Count(1, 4), Ramp(2.0, -1.5, 4), 4, 1},
        {"field render changes no frame", with([](Settings& s) { s.fieldRender = true; }), Count(1, 10),
         Ramp(0.0, 1.0 / 9, 10), 10, 2},
        {"three-digit numbers",
         with(
             [](Settings& s)
             {
                 s.initialFrame = 98;
                 s.finalFrame = 101;
             }),
         Count(98, 101), Ramp(0.0, 1.0 / 3, 4), 4, 3},
    };
    for (const SequenceCase& c : cases)
    {
        AnimationProcessing a(OptionsOf(c.settings));
        std::vector<int> frames;
        std::vector<double> clocks;
        Walk(a, frames, clocks);
        EXPECT_EQ(frames, c.frames) << c.what;
        // Has to stop the test on a mismatch, because the loop below reads both vectors with one
        // index.
        ASSERT_EQ(clocks.size(), c.clocks.size()) << c.what;
        for (std::size_t i = 0; i < clocks.size(); ++i)
            EXPECT_NEAR(clocks[i], c.clocks[i], 1e-6) << c.what << " frame " << frames[i];
        EXPECT_EQ(a.GetTotalFrames(), c.total) << c.what;
        EXPECT_EQ(a.GetFrameNumberDigits(), c.digits) << c.what;
    }
}

TEST(AnimationSequence, SubsetStartBeyondTheLastFrameRendersNothing)
{
    Settings s;
    s.subsetStart = 11.0f;
    try
    {
        AnimationProcessing a(OptionsOf(s));
        FAIL() << "a frame beyond the animation was accepted";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_EQ(e.error_code(0), qel_base::InvalidParameter);
        EXPECT_STREQ(e.what(), "Subset start frame 11 is beyond the final frame 10; no frames to render");
    }
    // A cyclic animation's extra frame is not one the user named.
    s.cyclic = true;
    EXPECT_THROW(AnimationProcessing a(OptionsOf(s)), qel_base::Exception);
    // The final frame itself is still a valid start and leaves a sequence of one frame.
    s.subsetStart = 10.0f;
    AnimationProcessing last(OptionsOf(s));
    EXPECT_EQ(last.GetFrameNumber(), 10);
    EXPECT_FALSE(last.MoreFrames());
    // Far beyond: no float-to-int conversion out of range.
    s.subsetStart = 1e30f;
    EXPECT_THROW(AnimationProcessing a(OptionsOf(s)), qel_base::Exception);
}

TEST(AnimationSequence, ExtremeFrameNumbersStayInRange)
{
    Settings s;
    s.initialFrame = INT_MAX - 1;
    s.finalFrame = INT_MAX;
    s.cyclic = true;
    // Added to the current frame, this step would go past INT_MAX. The sequence has to report no
    // more frames, and ComputeNextFrame has to stop at INT_MAX instead of overflowing.
    s.step = INT_MAX;
    s.subsetEnd = 1e30f;
    AnimationProcessing a(OptionsOf(s));
    EXPECT_EQ(a.GetEndFrame(), INT_MAX);
    EXPECT_EQ(a.GetFrameNumberDigits(), 10);
    EXPECT_FALSE(a.MoreFrames());
    a.ComputeNextFrame();
    EXPECT_EQ(a.GetFrameNumber(), INT_MAX);
    EXPECT_TRUE(std::isfinite(a.GetClockValue()));

    Settings wide;
    wide.initialFrame = 0;
    wide.finalFrame = INT_MAX;
    // Frames 0 to INT_MAX are one more than an int can count, so the total stays at INT_MAX.
    EXPECT_EQ(AnimationProcessing(OptionsOf(wide)).GetTotalFrames(), INT_MAX);
}

// The declarations of one frame's options, by name.
std::vector<std::pair<std::string, float>> Declarations(const QELMS_Object& o)
{
    std::vector<std::pair<std::string, float>> out;
    QELMS_List list;
    o.Get(kDeclare, list);
    for (int i = 1; i <= list.GetListSize(); ++i)
    {
        QELMS_Object item;
        list.GetNth(i, item);
        QELMS_Attribute value;
        item.Get(FourCC("Valu"), value);
        // A value of another type becomes NaN, which compares unequal even to itself, so a
        // comparison with the wanted list fails.
        out.emplace_back(item.GetString(FourCC("Iden")),
                         value.Type() == kQELMSType_Float ? value.GetFloat() : std::nanf(""));
    }
    return out;
}

TEST(AnimationFrameOptions, ClockAppendFlagAndDeclarations)
{
    Settings s;
    // The extra frame makes 11 the declared final frame and the delta 1 / (11 - 1) = 0.1, so the
    // start at frame 2 has the clock 0.1.
    s.cyclic = true;
    s.subsetStart = 2.0f;
    QELMS_Object opts = OptionsOf(s);
    // Declarations the caller made before stay first.
    QELMS_List earlier;
    QELMS_Object width(kQELMSType_WildCard);
    width.SetString(FourCC("Iden"), "image_width");
    width.SetFloat(FourCC("Valu"), 320.0f);
    earlier.Append(width);
    opts.Set(kDeclare, earlier);

    AnimationProcessing a(opts);
    const QELMS_Object first = a.GetFrameRenderOptions();
    // The flag is missing although the frame number is 2: it depends on being the first frame
    // rendered, not on the number.
    EXPECT_FALSE(first.Exist(kAppendFiles));
    EXPECT_FLOAT_EQ(first.GetFloat(kClock), 0.1f);
    const std::vector<std::pair<std::string, float>> want = {
        {"image_width", 320.0f}, {"clock_delta", 0.1f},   {"final_clock", 1.0f},   {"final_frame", 11.0f},
        {"frame_number", 2.0f},  {"initial_clock", 0.0f}, {"initial_frame", 1.0f},
    };
    EXPECT_EQ(Declarations(first), want);

    a.ComputeNextFrame();
    // An additional call with its result dropped: if declarations piled up from call to call,
    // third would hold too many and fail the size check.
    a.GetFrameRenderOptions();
    const QELMS_Object third = a.GetFrameRenderOptions();
    EXPECT_TRUE(third.GetBool(kAppendFiles));
    EXPECT_FLOAT_EQ(third.GetFloat(kClock), 0.2f);
    const std::vector<std::pair<std::string, float>> got = Declarations(third);
    ASSERT_EQ(got.size(), want.size()); // nothing accumulates between calls
    EXPECT_EQ(got[4], (std::pair<std::string, float>("frame_number", 3.0f)));
}

TEST(AnimationFrameOptions, EqualFramesDeclareAZeroClockDelta)
{
    Settings s;
    // Equal frames leave no steps to divide the clock range of 0.5 to 1 by, so the declared delta
    // has to be 0 and the clock stays at the initial 0.5.
    s.initialFrame = 4;
    s.finalFrame = 4;
    s.initialClock = 0.5f;
    AnimationProcessing a(OptionsOf(s));
    const QELMS_Object o = a.GetFrameRenderOptions();
    EXPECT_FLOAT_EQ(o.GetFloat(kClock), 0.5f);
    const std::vector<std::pair<std::string, float>> d = Declarations(o);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0], (std::pair<std::string, float>("clock_delta", 0.0f)));
}

} // namespace
