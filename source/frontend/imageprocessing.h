// The render output image of a frame: created from the render options,
// filled by the view, named per frame and written through the image-format
// writers.
#ifndef QEL_FRONTEND_IMAGEPROCESSING_H
#define QEL_FRONTEND_IMAGEPROCESSING_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocklayout.h"
#include "base/image/image.h"
#include "base/qelmscpp.h"
#include "base/types.h"

namespace qel_base
{
class OStream;
namespace Png
{
class RowWriter;
}
} // namespace qel_base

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

// The option values that decide how an output image is written.
struct OutputWriteSettings
{
    QELMSInt fileType = 0;
    QELMSInt bitsPerColour = 0;
    bool alpha = false;
    QELMSInt compression = 0;
    bool grayscale = false;
    QELMSFloat glareDesaturation = 0.0f;
    QELMSInt fileGammaType = 0;
    QELMSFloat fileGamma = 0.0f;
    QELMSInt workingGammaType = 0;
    QELMSFloat workingGamma = 0.0f;
    bool dither = false;
    QELMSInt ditherMethod = 0;

    // Read as MakeOutputWriteOptions reads them; raises for options of the
    // wrong type.
    explicit OutputWriteSettings(const QELMS_Object& options);
    bool operator==(const OutputWriteSettings& other) const = default;
};

// Compresses the rows of a PNG output image on a thread of its own while
// the render goes on, so that the write at the end of the render has only
// the rows of the last blocks left. The thread that stores the final pixels
// in the image says which pixels it stores; rows are handed over in order,
// each once every pixel of the render area in it has been stored (rows
// outside the area at once: nothing is stored there). A pixel stored in a
// row already handed over spoils the early work, and the image is then
// written at the end in one go, as without it; so is an image whose early
// work failed. Either way the file's bytes are those of a write at the end.
class BandEncoder
{
public:
    // For the image, an in-memory RGBFT image, as the options write it and
    // with their render area. Raises when the image cannot be written so
    // (another format, a file-backed image, options the writer refuses) or
    // when no thread can be started.
    BandEncoder(const ImagePtr& image, const QELMS_Object& options);
    // Stops the thread; nothing is written.
    ~BandEncoder();

    BandEncoder(const BandEncoder&) = delete;
    BandEncoder& operator=(const BandEncoder&) = delete;

    // Before pixels of rows top to bottom are stored: a row among them that
    // is already handed over spoils the early work, and the thread stops
    // before the pixels change.
    void BeforeStore(unsigned int top, unsigned int bottom);
    // After the pixels of the rectangle (inside the image) are stored.
    void Stored(unsigned int left, unsigned int top, unsigned int right, unsigned int bottom);

    // Whether the early work is for this image written with these options.
    bool Serves(const qel_base::Image* img, const QELMS_Object& options) const;
    // Writes the whole PNG file to the stream, stamped now, and true; false,
    // with nothing written, when the early work is spoiled or failed. Once.
    // Raises what the write to the stream raises.
    bool Finish(qel_base::OStream* stream);

    // Rows handed over so far, from the first.
    unsigned int RowsHandedOver() const { return handedOver; }

private:
    // Rows the thread compresses before it looks at the flags again.
    static constexpr unsigned int kRowsPerTurn = 64;

    void Run();
    void HandOver();
    // Stops the thread once it has compressed its current rows.
    void Stop(bool spoil);

    const ImagePtr image;
    const OutputWriteSettings settings;
    qel_base::QELRect area;
    bool hasArea = false;
    std::unique_ptr<qel_base::Png::RowWriter> writer;

    // Kept by the storing thread alone.
    std::vector<std::uint64_t> storedInRow;
    unsigned int completeRows = 0; // rows before this one have all their pixels
    unsigned int handedOver = 0;   // rows before this one may be compressed
    bool spoiled = false;
    bool finished = false;

    std::mutex mutex;
    std::condition_variable wake; // the thread waits for rows or a stop
    unsigned int released = 0;    // handedOver, as the thread sees it
    bool stopping = false;
    bool failed = false; // read once the thread is joined
    std::thread worker;  // started last, joined first
};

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

    // Rows of the image compressed while a render fills it, for the next
    // WriteImage of these options: the view that receives the render's
    // pixels owns the result and feeds it, and WriteImage uses it while the
    // view lasts. Null, with nothing started, where the output is no PNG
    // file, is not written, or cannot be written that way.
    std::shared_ptr<BandEncoder> StartBandEncoding(const QELMS_Object& options);

protected:
    ImagePtr image;
    bool toStdout;
    bool toStderr;
    std::weak_ptr<BandEncoder> bandEncoder;
};

} // namespace qel_frontend

#endif
