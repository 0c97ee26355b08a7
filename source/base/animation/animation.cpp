// Movies of rendered frames.
#include "base/animation/animation.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>

#include "base/animation/moov.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/image/bmp.h"
#include "base/image/encoding.h"
#include "base/image/gamma.h"
#include "base/image/jpeg.h"
#include "base/image/png.h"

namespace qel_base
{

namespace
{

// Runs a movie from opening to closing, leaving the container layout to Moov and the picture
// encoding to the Bmp, Jpeg and Png writers. Open builds the object and obtains the container
// state, AppendFrame optionally blurs a frame and passes it to WriteFrame, and the destructor
// completes the container. WriteFrame brackets each encoder call with Moov's pre and post steps,
// which share m_State, and measures the frame by stream position. The reading half mirrors this
// with ReadNextFrame and ReadFrame. Frames have to be appended between opening and deletion, since
// deletion is what writes the index.
unsigned int Clamped(long long v, unsigned int size)
{
    if (v < 0)
        return 0;
    // Needs a size of at least 1; with 0 the subtraction below would wrap. For size 640, -3 gives
    // 0 and 642 gives 639.
    if (v >= static_cast<long long>(size))
        return size - 1;
    return static_cast<unsigned int>(v);
}

} // namespace

Animation::Animation(FileType type, CodecType codec, OStream* file, unsigned int width, unsigned int height,
                     const WriteOptions& options)
    : m_FileType(type), m_OutFile(file), m_Width(width), m_Height(height), m_WriteOptions(options),
      m_Codec(codec), m_FrameDuration(1.0f / options.frameRate)
{
    // Starts from the identity kernel: weight 1 in the centre and 0 elsewhere, so GetBlurredPixel
    // returns the pixel's own colour for as long as the kernel stays like this.
    for (auto& row : m_BlurKernel)
        std::fill(std::begin(row), std::end(row), 0.0f);
    m_BlurKernel[kBlurRadius][kBlurRadius] = 1.0f;
}

Animation::Animation(FileType type, IStream* file, const ReadOptions& options)
    : m_FileType(type), m_InFile(file), m_ReadGamma(options.gamma), m_ReadPremultiplied(options.premultiplied)
{
    for (auto& row : m_BlurKernel)
        std::fill(std::begin(row), std::end(row), 0.0f);
    m_BlurKernel[kBlurRadius][kBlurRadius] = 1.0f;
}

Animation* Animation::Open(FileType type, CodecType codec, OStream* file, unsigned int width,
                           unsigned int height, const WriteOptions& options)
{
    if (file == nullptr)
        QEL_THROW_CODE("Animation::Open", NullPointer);
    // Held by a unique_ptr so that a throw below frees it. The destructor then finds m_State null
    // and leaves the stream alone.
    std::unique_ptr<Animation> animation(new Animation(type, codec, file, width, height, options));
    // The codec goes in by reference: the container replaces the generic lossless and lossy
    // choices with PNG and JPEG, and WriteFrame relies on that resolved value.
    if (type == QuickTimeFile)
        animation->m_State =
            Moov::WriteFileHeader(file, animation->m_Codec, width, height, options, animation->m_Warnings);
    // A null state covers both refusals: a file type that never reached the container, and a codec
    // the container does not map.
    if (animation->m_State == nullptr)
        throw Exception("Animation::Open", __FILE__, __LINE__, UnhandledDataType,
                        "Cannot write animation file with the specified format and codec!");
    return animation.release();
}

Animation* Animation::Open(FileType type, IStream* file, const ReadOptions& options)
{
    std::unique_ptr<Animation> animation(new Animation(type, file, options));
    if (type == QuickTimeFile)
        animation->m_State = Moov::ReadFileHeader(file, animation->m_Codec, animation->m_Width,
                                                  animation->m_Height, options, animation->m_Warnings);
    // Reached for other file types; for a QuickTime movie ReadFileHeader has already thrown.
    if (animation->m_State == nullptr)
        throw Exception("Animation::Open", __FILE__, __LINE__, UnhandledDataType,
                        "Cannot read animation file header in the specified format!");
    return animation.release();
}

Animation::~Animation()
{
    if (m_FileType == QuickTimeFile && m_State != nullptr)
    {
        // The member is cleared before the calls below, so the state is reachable through one
        // pointer only while ownership moves.
        Moov::State* state = m_State;
        m_State = nullptr;
        try
        {
            // The two closing calls differ in ownership: FinishWriteFile deletes the state itself,
            // even when it throws, while FinishReadFile leaves it to be deleted here.
            if (m_OutFile != nullptr)
                Moov::FinishWriteFile(m_OutFile, m_WriteOptions, m_Warnings, state);
            else
            {
                Moov::FinishReadFile(m_InFile, ReadOptions{m_ReadGamma, m_ReadPremultiplied}, m_Warnings,
                                     state);
                delete state;
            }
        }
        catch (...)
        {
            // A destructor cannot report: a failed index shows in the
            // stream's failure flag, which the caller checks.
        }
    }
    m_Warnings.clear();
}

std::uint64_t Animation::AppendFrame(Image* image)
{
    if (image == nullptr)
        QEL_THROW_CODE("Animation::AppendFrame", NullPointer);
    // The container records one width and height for the whole movie, so a frame of another size
    // would contradict its headers.
    if (image->GetWidth() != m_Width || image->GetHeight() != m_Height)
        throw Exception("Animation::AppendFrame", __FILE__, __LINE__, InvalidDataSize,
                        "Frame size differs from the animation size");
    if (m_WriteOptions.blurAmount > 0.0f)
    {
        const std::unique_ptr<Image> mask(Image::Create(m_Width, m_Height, Image::BitMapPixels, false));
        mask->FillBitValue(false);
        // ComputeBlurMask can only set bits, so the mask is cleared first. With a threshold of 1
        // or more it stays empty and the loop below changes no pixel.
        if (m_WriteOptions.blurThreshold < 1.0f)
            ComputeBlurMask(*image, *mask);
        for (unsigned int y = 0; y < m_Height; ++y)
            for (unsigned int x = 0; x < m_Width; ++x)
            {
                if (!mask->GetBitValue(x, y))
                    continue;
                // Filter and transmittance are read along with the colour and written back
                // unchanged; the blur replaces red, green and blue only.
                float red, green, blue, filter, transm;
                image->GetRGBFTValue(x, y, red, green, blue, filter, transm);
                GetBlurredPixel(*image, x, y, red, green, blue);
                image->SetRGBFTValue(x, y, red, green, blue, filter, transm);
            }
    }
    const std::uint64_t bytes = WriteFrame(m_OutFile, image);
    // Both counters move after the write has returned, so a frame whose encoding throws is not
    // counted in the movie's length.
    ++m_FramesWritten;
    ++m_CurrentFrame;
    return bytes;
}

void Animation::ComputeBlurMask(const Image& frame, Image& mask) const
{
    const unsigned int width = frame.GetWidth();
    const unsigned int height = frame.GetHeight();
    const float threshold = m_WriteOptions.blurThreshold;
    for (unsigned int y = 0; y < height; ++y)
        for (unsigned int x = 0; x < width; ++x)
        {
            const float gray = frame.GetGrayValue(x, y);
            bool flagged = false;
            // Both loops stop at the first neighbour that differs enough. The difference is
            // symmetric, so the pixels on both sides of an edge are flagged.
            for (int dy = -1; dy <= 1 && !flagged; ++dy)
                for (int dx = -1; dx <= 1 && !flagged; ++dx)
                {
                    const float other = frame.GetGrayValue(Clamped(static_cast<long long>(x) + dx, width),
                                                           Clamped(static_cast<long long>(y) + dy, height));
                    // With a threshold of 0.1, grays 0.5 and 0.7 differ by 0.2 and flag the pixel.
                    // The block includes the pixel itself, with difference 0, so a threshold of 0
                    // flags ordinary flat areas too.
                    flagged = std::fabs(gray - other) >= threshold;
                }
            if (flagged)
                mask.SetBitValue(x, y, true);
        }
}

void Animation::GetBlurredPixel(const Image& frame, unsigned int x, unsigned int y, float& red, float& green,
                                float& blue) const
{
    const unsigned int width = frame.GetWidth();
    const unsigned int height = frame.GetHeight();
    // The outputs are running sums, so whatever the caller passed in is discarded. The sums are
    // not divided by the total weight: the kernel must add up to 1 to keep brightness.
    red = green = blue = 0.0f;
    for (int dx = -kBlurRadius; dx <= kBlurRadius; ++dx)
        for (int dy = -kBlurRadius; dy <= kBlurRadius; ++dy)
        {
            const float weight = m_BlurKernel[kBlurRadius + dx][kBlurRadius + dy];
            // Skips the pixel fetch for empty weights; with the identity kernel one of the 225
            // positions is read.
            if (weight == 0.0f)
                continue;
            float r, g, b;
            // The cast to a signed 64-bit value comes before the addition: x = 0 with dx = -7 must
            // give -7, which clamps to 0, and not a huge unsigned number that would clamp to the
            // far edge. Clamping repeats border pixels, so the full kernel weight applies there as
            // well.
            frame.GetRGBValue(Clamped(static_cast<long long>(x) + dx, width),
                              Clamped(static_cast<long long>(y) + dy, height), r, g, b);
            red += weight * r;
            green += weight * g;
            blue += weight * b;
        }
}

std::uint64_t Animation::WriteFrame(OStream* file, const Image* image)
{
    Image::WriteOptions options;
    options.bitsPerChannel = m_WriteOptions.bitsPerChannel;
    // Agrees with the container's own alpha flag, which is likewise kept for PNG alone; the two
    // must match because the sample description derives its depth from that flag.
    options.alphaChannel = m_Codec == PNGCodec && m_WriteOptions.alphaChannel;
    options.grayscale = false;
    options.compression = m_WriteOptions.compression;
    options.encodingGamma = PowerLawGammaCurve::GetByEncodingGamma(m_WriteOptions.gamma);
    // The writers take colours as linear values and need a dither strategy.
    options.workingGamma = NeutralGammaCurve::Get();
    options.premultiplyOverride = false;
    options.glareDesaturation = 0.0f;
    options.dither = GetNoOpDitherHandler();
    options.offsetX = 0;
    options.offsetY = 0;

    if (m_FileType == QuickTimeFile)
        Moov::PreWriteFrame(file, m_WriteOptions, m_Warnings, m_State);

    // Taken after the container's pre step, so that the difference to the end position counts the
    // encoded picture alone.
    const std::int64_t start = file->tellg();
    switch (m_Codec)
    {
    case BMPCodec:
        Bmp::Write(file, image, options);
        break;
    case JPEGCodec:
        Jpeg::Write(file, image, options);
        break;
    // PNG is the default because Open has already turned the generic codecs into concrete ones and
    // refused unknown numbers.
    default:
        Png::Write(file, image, options);
        break;
    }
    const std::int64_t end = file->tellg();
    // From 16 to 5016 gives 5000 bytes. An end that is not past the start, as when the position
    // cannot be told, counts as 0 instead of wrapping.
    const std::uint64_t bytes = end > start ? std::uint64_t(end - start) : 0;

    // The byte count becomes this frame's entry in the sample size table, from which players
    // locate the frames after it.
    if (m_FileType == QuickTimeFile)
        Moov::PostWriteFrame(file, bytes, m_WriteOptions, m_Warnings, m_State);
    return bytes;
}

Image* Animation::ReadNextFrame()
{
    // The caller owns the returned image. The position advances only if decoding did not throw.
    Image* frame = ReadFrame(m_InFile);
    ++m_CurrentFrame;
    return frame;
}

Image* Animation::ReadFrame(IStream* file)
{
    // Stays 0 unless the container supplies a size; 0 turns off the length check and the seek
    // further down.
    std::uint64_t frameBytes = 0;
    if (m_FileType == QuickTimeFile)
        Moov::PreReadFrame(file, frameBytes, ReadOptions{m_ReadGamma, m_ReadPremultiplied}, m_Warnings,
                           m_State);

    Image::ReadOptions options;
    options.dataType = Image::RGBFTFloat;
    options.defaultGamma = PowerLawGammaCurve::GetByDecodingGamma(m_ReadGamma);
    options.gammaOverride = true;
    options.gammaCorrect = true;

    const std::int64_t start = file->tellg();
    std::unique_ptr<Image> frame;
    switch (m_Codec)
    {
    case BMPCodec:
        frame.reset(Bmp::Read(file, options));
        break;
    case JPEGCodec:
        frame.reset(Jpeg::Read(file, options));
        break;
    default:
        frame.reset(Png::Read(file, options));
        break;
    }
    const std::int64_t end = file->tellg();
    const std::uint64_t used = end > start ? std::uint64_t(end - start) : 0;
    if (frameBytes > 0)
    {
        // Reading short is tolerated, because the seek below skips the rest: with 1000 bytes
        // expected and 990 used, it moves to start + 1000. Reading past the frame means that bytes
        // of something else were decoded, so that is an error.
        if (used < frameBytes)
            m_Warnings.push_back("Frame decompressor read fewer bytes than expected.");
        else if (used > frameBytes)
            throw Exception(
                "Animation::ReadFrame", __FILE__, __LINE__, InvalidDataSize,
                "Frame decompressor read more bytes than expected. The input file may be corrupted!");
        file->seekg(start + std::int64_t(frameBytes), IOBase::seek_set);
    }

    if (m_FileType == QuickTimeFile)
        Moov::PostReadFrame(file, frameBytes, ReadOptions{m_ReadGamma, m_ReadPremultiplied}, m_Warnings,
                            m_State);
    return frame.release();
}

} // namespace qel_base
