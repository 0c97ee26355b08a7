// The frame sequence of an animation: frame numbers with step and subset,
// the clock of each frame, the digit count of frame numbers in file names,
// and the render options of each frame.
#ifndef QEL_FRONTEND_ANIMATIONPROCESSING_H
#define QEL_FRONTEND_ANIMATIONPROCESSING_H

#include "base/qelmscpp.h"

namespace qel_frontend
{

class AnimationProcessing
{
public:
    // Reads "IFrm", "FFrm", "IClk", "FClk", "FStp", "CylA", "SStF" and
    // "SEnF". A subset that starts beyond the last frame of the animation
    // leaves nothing to render and is refused with code -1.
    explicit AnimationProcessing(const QELMS_Object& opts);
    ~AnimationProcessing();

    // The stored options with the current frame's "Clck", "ACFi" from the
    // second rendered frame on, and the six animation declarations appended
    // to "Decl".
    QELMS_Object GetFrameRenderOptions();

    void ComputeNextFrame();
    bool MoreFrames();

    int GetFrameNumber() const { return frameNumber; }
    int GetStartFrame() const { return subsetStartFrame; }
    int GetEndFrame() const { return subsetEndFrame; }
    // Frames from the subset start to its end; the frame step is not taken
    // into account.
    int GetTotalFrames() const;
    float GetClockValue() const { return clockValue; }
    int GetFrameNumberDigits() const { return frameNumberDigits; }

protected:
    QELMS_Object options;
    int initialFrame;
    float initialClock;
    int finalFrame;
    float finalClock;
    int subsetStartFrame;
    int subsetEndFrame;
    float clockValue;
    int frameNumber;
    int frameStep;
    double clockDelta;
    int frameNumberDigits;

private:
    float ClockOf(int frame) const;
};

} // namespace qel_frontend

#endif
