#include "frontend/animationprocessing.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/renderoptionkeys.h"
#include "base/types.h"

namespace qel_frontend
{

using namespace qel_base::OptionKeys;

namespace
{

int SaturatedFrame(std::int64_t frame)
{
    return int(std::clamp<std::int64_t>(frame, INT_MIN, INT_MAX));
}

// A subset bound: a frame number, or in (0, 1) a fraction of the frame
// count. Negative values and NaN count as 0; the result is truncated and kept
// within 0 to INT_MAX, so no value converts out of range.
int SubsetFrame(float value, std::int64_t frameCount)
{
    if (!(value > 0.0f))
        value = 0.0f;
    if (value > 0.0f && value < 1.0f)
        value *= float(frameCount);
    if (!(value < 2147483648.0f))
        return INT_MAX;
    return int(value);
}

int DecimalDigits(int value)
{
    int digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

void AppendDeclaration(QELMS_List& list, const char* name, float value)
{
    QELMS_Object item(kQELMSType_WildCard);
    item.SetString(kDecl_Identifier, name);
    item.SetFloat(kDecl_Value, value);
    list.Append(item);
}

} // namespace

AnimationProcessing::AnimationProcessing(const QELMS_Object& opts) : options(opts)
{
    initialFrame = std::max(options.TryGetInt(kOpt_InitialFrame, 1), 0);
    initialClock = options.TryGetFloat(kOpt_InitialClock, 0.0f);
    finalFrame = std::max(options.TryGetInt(kOpt_FinalFrame, 1), initialFrame);
    finalClock = options.TryGetFloat(kOpt_FinalClock, 1.0f);
    frameStep = options.TryGetInt(kOpt_FrameStep, 1);
    if (frameStep <= 0)
        frameStep = 1;

    // The last frame the user named; a cyclic animation counts one frame
    // further, so that its last frame does not repeat the clock of the first.
    const int lastFrame = finalFrame;
    if (options.TryGetBool(kOpt_CyclicAnimation, false))
        finalFrame = SaturatedFrame(std::int64_t(finalFrame) + 1);

    const std::int64_t frameCount = std::int64_t(finalFrame) - initialFrame + 1;

    subsetStartFrame = initialFrame;
    if (options.Exist(kOpt_SubsetStartFrame))
        subsetStartFrame =
            std::max(SubsetFrame(options.GetFloat(kOpt_SubsetStartFrame), frameCount), initialFrame);
    if (subsetStartFrame > lastFrame)
        throw qel_base::Exception("AnimationProcessing", __FILE__, __LINE__, qel_base::InvalidParameter,
                                  ("Subset start frame " + std::to_string(subsetStartFrame) +
                                   " is beyond the final frame " + std::to_string(lastFrame) +
                                   "; no frames to render")
                                      .c_str());

    subsetEndFrame = lastFrame;
    if (options.Exist(kOpt_SubsetEndFrame))
        subsetEndFrame =
            std::max(SubsetFrame(options.GetFloat(kOpt_SubsetEndFrame), frameCount), subsetStartFrame);

    // Equal initial and final frames leave no frame difference to divide by:
    // the clock then stays at its initial value.
    const float clockSpan = finalClock - initialClock;
    const std::int64_t frameSpan = std::int64_t(finalFrame) - initialFrame;
    clockDelta = frameSpan != 0 ? double(clockSpan) / double(frameSpan) : 0.0;

    frameNumber = subsetStartFrame;
    clockValue = ClockOf(frameNumber);
    frameNumberDigits = DecimalDigits(finalFrame);
}

AnimationProcessing::~AnimationProcessing() {}

float AnimationProcessing::ClockOf(int frame) const
{
    return float(double(initialClock) + double(std::int64_t(frame) - initialFrame) * clockDelta);
}

QELMS_Object AnimationProcessing::GetFrameRenderOptions()
{
    QELMS_Object opts(options);
    opts.SetFloat(kOpt_Clock, clockValue);
    if (frameNumber > subsetStartFrame)
        opts.SetBool(kOpt_AppendConsoleFiles, true);

    QELMS_List declarations;
    if (opts.Exist(kOpt_Declare))
        opts.Get(kOpt_Declare, declarations);
    AppendDeclaration(declarations, "clock_delta", float(clockDelta));
    AppendDeclaration(declarations, "final_clock", finalClock);
    AppendDeclaration(declarations, "final_frame", float(finalFrame));
    AppendDeclaration(declarations, "frame_number", float(frameNumber));
    AppendDeclaration(declarations, "initial_clock", initialClock);
    AppendDeclaration(declarations, "initial_frame", float(initialFrame));
    opts.Set(kOpt_Declare, declarations);
    return opts;
}

void AnimationProcessing::ComputeNextFrame()
{
    frameNumber = SaturatedFrame(std::int64_t(frameNumber) + frameStep);
    clockValue = ClockOf(frameNumber);
}

bool AnimationProcessing::MoreFrames()
{
    return std::int64_t(frameNumber) + frameStep <= subsetEndFrame;
}

int AnimationProcessing::GetTotalFrames() const
{
    return SaturatedFrame(std::int64_t(subsetEndFrame) - subsetStartFrame + 1);
}

} // namespace qel_frontend
