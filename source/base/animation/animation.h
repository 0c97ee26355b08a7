// Movies of rendered frames: each appended frame is encoded as a complete
// PNG, BMP or JPEG file and stored in a QuickTime movie. Reading movies is
// declared but refused.
#ifndef QEL_BASE_ANIMATION_ANIMATION_H
#define QEL_BASE_ANIMATION_ANIMATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;

namespace Moov
{
struct State;
}

class Animation
{
public:
    enum FileType : int
    {
        QuickTimeFile = 1
    };

    // The codecs asked for; the container maps 0 to PNG and 1 to JPEG. Both
    // kinds hold any int, so that a caller's unknown number reaches the
    // refusal at open.
    enum CodecType : int
    {
        LosslessCodec = 0,
        LossyCodec = 1,
        PNGCodec = 2,
        BMPCodec = 3,
        JPEGCodec = 4
    };

    struct WriteOptions
    {
        std::int32_t reserved = 0; // not read by the writer
        std::uint8_t compression = 0;
        std::uint8_t bitsPerChannel = 8;
        bool alphaChannel = false;
        float gamma = 1.0f; // encoding exponent of a power-law curve
        float blurAmount = 0.0f;
        float blurThreshold = 1.0f; // gray difference from which a pixel is blurred
        float frameRate = 25.0f;    // frames per second
    };
    static_assert(sizeof(WriteOptions) == 24, "the write options are copied as one 24-byte record");

    struct ReadOptions
    {
        float gamma = 1.0f;
        bool premultiplied = false;
    };

    typedef std::vector<std::string> WarningList;

    // Starts a movie at the stream's current position (which should be the
    // start of the file: the data atom's size is written at offset 8). The
    // stream stays the caller's and must outlive the animation, which
    // writes the movie's index when it is deleted. A codec above 4 or a file
    // type other than a QuickTime movie fails with code -4.
    static Animation* Open(FileType type, CodecType codec, OStream* file, unsigned int width,
                           unsigned int height, const WriteOptions& options);
    // Always fails with code -4: no kind of movie is read.
    static Animation* Open(FileType type, IStream* file, const ReadOptions& options);

    virtual ~Animation();

    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    // Blurs the frame in place when asked, writes it and counts it; returns
    // the bytes written. The frame must have the animation's size.
    std::uint64_t AppendFrame(Image* image);

    // Flags in the bit-map mask each pixel whose gray value differs by at
    // least the blur threshold from that of a pixel of the 3 x 3 block
    // around it (coordinates clamped into the frame).
    void ComputeBlurMask(const Image& frame, Image& mask) const;
    // The weighted sums of the colours around (x, y) under the blur kernel.
    void GetBlurredPixel(const Image& frame, unsigned int x, unsigned int y, float& red, float& green,
                         float& blue) const;

    // Frame reading; unreachable while no movie opens for reading.
    Image* ReadNextFrame();

    float GetLengthInSeconds() const { return float(m_FramesWritten) * m_FrameDuration; }
    unsigned int GetLengthInFrames() const { return m_FramesWritten; }
    unsigned int GetCurrentFrame() const { return m_CurrentFrame; }
    void SetCurrentFrame(unsigned int frame) { m_CurrentFrame = frame; }

    const WarningList& GetWarnings() const { return m_Warnings; }
    void ClearWarnings() { m_Warnings.clear(); }

    CodecType GetCodec() const { return m_Codec; }

protected:
    static constexpr int kBlurRadius = 7;
    static constexpr int kBlurSize = 2 * kBlurRadius + 1;

    Animation(FileType type, CodecType codec, OStream* file, unsigned int width, unsigned int height,
              const WriteOptions& options);
    Animation(FileType type, IStream* file, const ReadOptions& options);

    std::uint64_t WriteFrame(OStream* file, const Image* image);
    Image* ReadFrame(IStream* file);

    FileType m_FileType;
    IStream* m_InFile = nullptr;
    OStream* m_OutFile = nullptr;
    unsigned int m_Width = 0;
    unsigned int m_Height = 0;
    float m_ReadGamma = 1.0f;
    bool m_ReadPremultiplied = false;
    WriteOptions m_WriteOptions;
    WarningList m_Warnings;
    CodecType m_Codec = LosslessCodec;
    unsigned int m_CurrentFrame = 0;
    unsigned int m_FramesWritten = 0;
    float m_FrameDuration = 0.0f; // seconds
    Moov::State* m_State = nullptr;
    float m_BlurKernel[kBlurSize][kBlurSize];
};

} // namespace qel_base

#endif
