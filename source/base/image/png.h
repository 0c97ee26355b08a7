// PNG files through libpng: the reader and writer of file type PNG.
#ifndef QEL_BASE_IMAGE_PNG_H
#define QEL_BASE_IMAGE_PNG_H

#include <cstdint>
#include <memory>

#include "base/image/image.h"

namespace qel_base
{

class IStream;
class OStream;
class Metadata;

namespace Png
{

// Largest number of pixels (width x height) a PNG file may have to be read.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 30;

// Reads one PNG image from the stream's current position; the caller owns
// the result. The options' warnings are replaced by the library's warnings
// of this read. Every failure raises an Exception (code -17, or -2 when the
// library's structures cannot be made); no partial image is ever returned.
Image* Read(IStream* stream, const Image::ReadOptions& options);

// Writes the whole image as one PNG file at the stream's current position.
// The stream stays open.
void Write(OStream* stream, const Image* image, const Image::WriteOptions& options);
// The same with the given time stamp and texts in place of the clock's.
void Write(OStream* stream, const Image* image, const Image::WriteOptions& options, const Metadata& meta);

// One PNG file of an image whose rows are compressed ahead of the write:
// rows are handed over in order, each once no pixel of it can change any
// more, and their compressed data are kept in memory; Finish compresses the
// rows still missing and writes the whole file. The file's bytes are those
// that Write gives for the image as it is at Finish with the same options
// and metadata: the chunks before the image data, which hold the time stamp
// and the texts, are made at Finish.
class RowWriter
{
public:
    // The image must outlive the writer and its rows must not change once
    // written. Raises code -2 when the library's structures cannot be made.
    RowWriter(const Image* image, const Image::WriteOptions& options);
    ~RowWriter();

    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // The rows compressed so far, from the first.
    unsigned int RowsWritten() const;
    // Compresses the rows up to, not including, end (cut at the height).
    // A failure (code -17, or -2 for want of memory) leaves the writer
    // unusable.
    void WriteRows(unsigned int end);
    // Compresses the remaining rows and ends the image data; the writer
    // takes no more rows. Fails as WriteRows does.
    void Complete();
    // Writes the file of a completed writer at the stream's current
    // position, stamped with meta; the stream stays open. Raises "Cannot
    // write PNG data" when the stream fails.
    void WriteFile(OStream* stream, const Metadata& meta);
    // Complete, then WriteFile.
    void Finish(OStream* stream, const Metadata& meta);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace Png

} // namespace qel_base

#endif
