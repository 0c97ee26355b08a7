/*
 * Keeps a five-float image in a file and works on it through one block held in memory. Pixel reads
 * and writes both pass through Select, which saves the cached block if it changed, loads the block
 * wanted and returns the pixel's index in the buffer. The buffer, currentBlock and dirty describe
 * one state and must change together. Access in row order loads each block once, while jumping
 * between blocks can cost a write and a read per pixel.
 */
#include "base/image/image_diskbacked.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "base/tempfolder.h"

namespace qel_base
{

namespace
{

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kPixelRecordSize = sizeof(FileBackedPixelContainer::pixel_type);

// Reads or writes exactly count bytes at offset; false on any failure or a
// short transfer.
bool ReadFully(int fd, void* data, std::size_t count, std::int64_t offset)
{
    char* p = static_cast<char*>(data);
    while (count > 0)
    {
        // The offset is passed explicitly, so no transfer depends on where an earlier one left the
        // file position.
        const ssize_t got = ::pread(fd, p, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // A result of 0 means end of file, so a block the file does not fully hold is a failure,
        // not a partly filled buffer.
        if (got <= 0)
            return false;
        p += got;
        count -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

bool WriteFully(int fd, const void* data, std::size_t count, std::int64_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0)
    {
        const ssize_t put = ::pwrite(fd, p, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        count -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

[[noreturn]] void ThrowNumericalLimit()
{
    throw Exception("SafeUnsignedProduct", __FILE__, __LINE__, NumericalLimit);
}

} // namespace

FileBackedPixelContainer::FileBackedPixelContainer(unsigned int w, unsigned int h, std::int64_t ppb)
    : fd(-1), dirty(false), pixelsPerBlock(ppb), currentBlock(-1), width(w), height(h), blockReads(0),
      blockWrites(0)
{
    // Must come first: the rounding below divides by ppb.
    if (ppb < 1)
        throw Exception("FileBackedPixelContainer", __FILE__, __LINE__, InvalidParameter,
                        "Intermediate image storage needs at least one pixel per block.");

    // Pixel count rounded up to whole blocks, and the trailer's offset.
    const std::uint64_t pixels = SafeUnsignedProduct(w, h);
    if (pixels > std::uint64_t(kInt64Max))
        ThrowNumericalLimit();
    std::int64_t n = static_cast<std::int64_t>(pixels);
    if (n % ppb != 0)
    {
        // For 5 x 3 pixels in blocks of 4, n is 15 and leaves a remainder of 3, so it becomes (3 +
        // 1) x 4 = 16 and the trailer starts at byte 320.
        const std::uint64_t rounded = SafeUnsignedProduct(std::uint64_t(n / ppb) + 1, std::uint64_t(ppb));
        if (rounded > std::uint64_t(kInt64Max))
            ThrowNumericalLimit();
        n = static_cast<std::int64_t>(rounded);
    }
    // Dividing the limit avoids forming a product that could itself overflow.
    if (n > kInt64Max / kPixelRecordSize)
        ThrowNumericalLimit();
    const std::int64_t trailerOffset = n * kPixelRecordSize;

    // The buffer is obtained before the file exists, so running out of memory here leaves no file
    // to clean up.
    image_detail::CheckAllocation(std::uint64_t(ppb), sizeof(pixel_type));
    buffer.resize(static_cast<std::size_t>(ppb));

    // A fresh private file, created exclusively, so no existing file is ever
    // opened or truncated.
    std::string name;
    fd = MakeTemporaryFile("qelimage", name);
    if (fd < 0)
        throw Exception("FileBackedPixelContainer", __FILE__, __LINE__, CannotOpenFile,
                        "Cannot open backing file for intermediate image storage.");
    if (!UTF8toUCS2(name, filename))
        filename.clear();
    // The file is used only through its descriptor: without a name it is gone
    // however the process ends, a kill included. Should the name stay, it is
    // removed at close.
    if (::unlink(name.c_str()) != 0)
        filenameBytes = name;

    const std::int64_t trailer[3] = {kPixelRecordSize, width, height};
    // Writing beyond the end extends the file, and the gap reads as zeros. Select can therefore
    // load a whole block that was never written and finds pixels of 0.0 in it.
    if (!WriteFully(fd, trailer, sizeof(trailer), trailerOffset))
    {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // released here.
        CloseAndRemove();
        throw Exception("FileBackedPixelContainer", __FILE__, __LINE__, CannotAccessFileData,
                        "Intermediate image storage backing file write failed at creation.");
    }
}

FileBackedPixelContainer::~FileBackedPixelContainer()
{
    if (fd >= 0)
    {
        try
        {
            WriteCurrentBlock();
        }
        catch (...)
        {
            // The file is about to be removed; nothing can report this.
        }
    }
    CloseAndRemove();
}

void FileBackedPixelContainer::CloseAndRemove()
{
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
    if (filenameBytes.empty())
        return;
    (void)::unlink(filenameBytes.c_str());
    filenameBytes.clear();
}

std::size_t FileBackedPixelContainer::Select(unsigned int x, unsigned int y)
{
    // x < width and y < height, so n < width x height, which fits.
    const std::int64_t n = std::int64_t(x) + std::int64_t(y) * width;
    // With width 5 and 4 pixels per block, pixel (2, 1) is number 7: block 1, read from byte 80,
    // index 3.
    const std::int64_t block = n / pixelsPerBlock;
    if (block != currentBlock)
    {
        // Comes before currentBlock changes, since the write takes its file position from it. If
        // it throws, the old block stays cached with its changes.
        WriteCurrentBlock();
        // A failed read may leave the buffer half overwritten; with no block marked as cached, the
        // next access loads again.
        currentBlock = -1;
        const std::size_t bytes = buffer.size() * sizeof(pixel_type);
        if (!ReadFully(fd, buffer.data(), bytes, block * pixelsPerBlock * kPixelRecordSize))
            throw Exception("ReadPixel", __FILE__, __LINE__, CannotAccessFileData,
                            "Intermediate image storage backing file read failed.");
        currentBlock = block;
        ++blockReads;
    }
    return static_cast<std::size_t>(n % pixelsPerBlock);
}

void FileBackedPixelContainer::ReadPixel(unsigned int x, unsigned int y, pixel_type& pixel)
{
    pixel = buffer[Select(x, y)];
}

void FileBackedPixelContainer::WritePixel(unsigned int x, unsigned int y, const pixel_type& pixel)
{
    buffer[Select(x, y)] = pixel;
    // Set only after Select, which may save the previous block and clear the flag.
    dirty = true;
}

void FileBackedPixelContainer::WriteCurrentBlock()
{
    if (!dirty)
        return;
    const std::size_t bytes = buffer.size() * sizeof(pixel_type);
    if (!WriteFully(fd, buffer.data(), bytes, currentBlock * pixelsPerBlock * kPixelRecordSize))
        throw Exception("WriteCurrentBlock", __FILE__, __LINE__, CannotAccessFileData,
                        "Intermediate image storage backing file write failed.");
    dirty = false;
    ++blockWrites;
}

FileRGBFTImage::FileRGBFTImage(unsigned int w, unsigned int h, unsigned int pixelsPerBlock)
    : BasicRGBFTImage<image_detail::FileRGBFTStore>(w, h, std::int64_t(pixelsPerBlock))
{
}

FileRGBFTImage::~FileRGBFTImage() {}

bool FileRGBFTImage::IsOpaque() const
{
    throw Exception("IsOpaque", __FILE__, __LINE__, Uncategorized,
                    "Internal error: IsOpaque() not supported in FileRGBFTImage");
}

} // namespace qel_base
