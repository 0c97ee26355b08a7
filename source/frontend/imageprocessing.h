// The render output image of a frame: created from the render options,
// filled by the view, named per frame and written through the image-format
// writers.
#ifndef QEL_FRONTEND_IMAGEPROCESSING_H
#define QEL_FRONTEND_IMAGEPROCESSING_H

#include <cstdint>
#include <memory>

#include "base/image/image.h"
#include "base/qelmscpp.h"
#include "base/types.h"

namespace qel_frontend
{

typedef std::shared_ptr<qel_base::Image> ImagePtr;

// The most pixels an output image may hold: every pixel count of the render
// protocol is a 32-bit signed integer.
constexpr std::uint64_t kMaxOutputImagePixels = 0x7FFFFFFFu;

// What one Output_File_Type number stands for.
struct OutputFileFormat
{
    int outputFileType;                       // the options' number, 1 to 9
    qel_base::Image::ImageFileType imageType; // the writer to use
    unsigned int streamType;                  // file type for the access check
    const char* extension;                    // appended to output names; null for 9
    bool stdoutAllowed;                       // may be written to standard output
    bool hasWriter;                           // the image library can write it
};

// The format of an Output_File_Type number; null outside 1 to 9.
const OutputFileFormat* FindOutputFileFormat(int outputFileType);

// Whether an image of this Output_File_Type number can be written: false for
// numbers outside 1 to 9 and for the formats without a writer (OpenEXR), which the options check refuses with
// "Unsupported file type for output" before any work is done.
bool OutputFileTypeHasWriter(int outputFileType);

// The write options that the render options ask for, for an image of the
// given width. Raises "Invalid file type for output" for a type outside 1 to
// 9, and whatever the gamma and dither factories raise.
qel_base::Image::WriteOptions MakeOutputWriteOptions(const QELMS_Object& options, unsigned int imageWidth);

class ImageProcessing
{
public:
    // The image for a render: "Widt" x "Heig" float RGBFT pixels, backed by a
    // temporary file in blocks of "RBSi" squared pixels when they need more
    // than "MIBM" MiB. A size below 1 x 1 or above kMaxOutputImagePixels is
    // refused with code -1, and so is an "OFTy" format that has no writer
    // ("Unsupported file type for output"), so that no render is done for
    // an image that cannot be written.
    explicit ImageProcessing(const QELMS_Object& options);
    // An in-memory image of that size.
    ImageProcessing(unsigned int width, unsigned int height);
    // Shares the given image.
    explicit ImageProcessing(const ImagePtr& img);
    virtual ~ImageProcessing();

    ImageProcessing(const ImageProcessing&) = delete;
    ImageProcessing& operator=(const ImageProcessing&) = delete;

    // Writes the image to the file that the options name (or, without
    // "OFNa", to the frame's name) and returns that name; the empty string,
    // with nothing written, when "OToF" is off. A file is written under a
    // temporary name in its own folder and renamed into place only once it
    // is complete, so a failed write leaves an older file of that name as it
    // was and no partial file behind. A name that exists as anything but a
    // regular file (a FIFO, a folder) is refused with code -8.
    qel_base::UCS2String WriteImage(const QELMS_Object& options, int frame = 0, int digits = 0);

    // The output file name of one frame; "stdout" or "stderr" when the image
    // goes to a standard stream.
    qel_base::UCS2String GetOutputFilename(const QELMS_Object& options, int frame, int digits);

    ImagePtr& GetImage() { return image; }
    const ImagePtr& GetImage() const { return image; }

    // Rewrite both flags from "OFNa" ("-" and "stdout" name the standard
    // output, "stderr" the standard error; exact, case-sensitive).
    virtual bool OutputIsStdout(const QELMS_Object& options);
    virtual bool OutputIsStderr(const QELMS_Object& options);

protected:
    ImagePtr image;
    bool toStdout;
    bool toStderr;
};

} // namespace qel_frontend

#endif
