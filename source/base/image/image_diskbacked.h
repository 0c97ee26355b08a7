// A five-float RGBFT image whose pixels live in a private temporary file,
// with one block of consecutive pixels cached in memory. For render output
// images larger than the memory the user allows.
//
// Reads move the cached block, so the image is used by one thread at a time.
#ifndef QEL_BASE_IMAGE_IMAGE_DISKBACKED_H
#define QEL_BASE_IMAGE_IMAGE_DISKBACKED_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/image/image_linear.h"
#include "base/types.h"

namespace qel_base
{

// The pixel file with its one cached block. Pixel (x, y) is pixel number
// n = y x width + x, in block n / pixels-per-block. The file holds the pixel
// records in pixel-number order, rounded up to whole blocks, then a 24-byte
// trailer of three 64-bit integers: 20 (bytes per record), width, height.
// The file is created with mkstemp (mode 0600) in the temporary folder and
// its name removed at once: it lives on through the descriptor and vanishes
// when that closes, so a killed process leaves no file behind.
class FileBackedPixelContainer
{
public:
    struct pixel_type
    {
        float red, green, blue, filter, transm;
    };
    static_assert(sizeof(pixel_type) == 20, "pixel records are 20 bytes");

    // Pixels per block must be at least 1 (code -1 otherwise); sizes that
    // overflow 64 bits raise code -32; a buffer that cannot be allocated
    // raises std::bad_alloc; file failures raise codes -8 and -17.
    FileBackedPixelContainer(unsigned int w, unsigned int h, std::int64_t pixelsPerBlock);
    // Writes the cached block back if it changed (a failure there is
    // swallowed: nothing may escape a destructor) and closes the file.
    virtual ~FileBackedPixelContainer();

    FileBackedPixelContainer(const FileBackedPixelContainer&) = delete;
    FileBackedPixelContainer& operator=(const FileBackedPixelContainer&) = delete;

    // Makes the block of pixel (x, y) the cached one and copies the pixel.
    void ReadPixel(unsigned int x, unsigned int y, pixel_type& pixel);
    // Makes the block of pixel (x, y) the cached one and changes the pixel.
    void WritePixel(unsigned int x, unsigned int y, const pixel_type& pixel);
    // Writes the cached block back when it holds unsaved changes. A failure
    // leaves the changes pending.
    void WriteCurrentBlock();

    // The name the file was created under; it no longer names the file.
    const UCS2String& GetFileName() const { return filename; }
    std::int64_t GetPixelsPerBlock() const { return pixelsPerBlock; }
    // File traffic so far, in blocks.
    std::uint64_t GetBlockReads() const { return blockReads; }
    std::uint64_t GetBlockWrites() const { return blockWrites; }

private:
    int fd;
    bool dirty;
    std::int64_t pixelsPerBlock;
    std::int64_t currentBlock; // -1 while no block is cached
    std::int64_t width;
    std::int64_t height;
    UCS2String filename;
    std::string filenameBytes;
    std::vector<pixel_type> buffer;
    std::uint64_t blockReads;
    std::uint64_t blockWrites;

    // Index of pixel (x, y) in the buffer after loading its block.
    std::size_t Select(unsigned int x, unsigned int y);
    void CloseAndRemove();
};

namespace image_detail
{

// Adapter of the file-backed container to the RGBFT conversions.
class FileRGBFTStore
{
public:
    FileRGBFTStore(unsigned int w, unsigned int h, std::int64_t pixelsPerBlock)
        : container(w, h, pixelsPerBlock), width(w), height(h)
    {
    }

    void Get(unsigned int x, unsigned int y, float (&p)[5])
    {
        FileBackedPixelContainer::pixel_type px;
        container.ReadPixel(x, y, px);
        p[0] = px.red;
        p[1] = px.green;
        p[2] = px.blue;
        p[3] = px.filter;
        p[4] = px.transm;
    }
    void Set(unsigned int x, unsigned int y, const float (&p)[5])
    {
        const FileBackedPixelContainer::pixel_type px = {p[0], p[1], p[2], p[3], p[4]};
        container.WritePixel(x, y, px);
    }
    // Every pixel in row order, as the one-pixel write does.
    void Fill(const float (&p)[5])
    {
        for (unsigned int y = 0; y < height; ++y)
            for (unsigned int x = 0; x < width; ++x)
                Set(x, y, p);
    }

    FileBackedPixelContainer container;

private:
    unsigned int width;
    unsigned int height;
};

} // namespace image_detail

// The disk-backed RGBFT image. It converts exactly as RGBFTImage does, but
// cannot tell whether it is opaque: IsOpaque raises code -31.
class FileRGBFTImage final : public BasicRGBFTImage<image_detail::FileRGBFTStore>
{
public:
    FileRGBFTImage(unsigned int w, unsigned int h, unsigned int pixelsPerBlock);
    ~FileRGBFTImage() override;

    bool IsOpaque() const override;

    const FileBackedPixelContainer& GetContainer() const { return store.container; }
};

} // namespace qel_base

#endif
