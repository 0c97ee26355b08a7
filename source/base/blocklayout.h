// The division of a render into blocks, shared by the back end, which
// renders the blocks, and the front end, which must recognise them when a
// render continues: the render area from the options over the image size,
// the block size and step, the order in which blocks are numbered, and the
// rectangle of each block.
#ifndef QEL_BASE_BLOCKLAYOUT_H
#define QEL_BASE_BLOCKLAYOUT_H

#include <cstdint>

#include "base/qelmscpp.h"

namespace qel_base
{

// A rectangle of pixels, all four edges inclusive.
struct QELRect
{
    unsigned int top = 0;
    unsigned int left = 0;
    unsigned int bottom = 0;
    unsigned int right = 0;

    QELRect() = default;
    QELRect(unsigned int t, unsigned int l, unsigned int b, unsigned int r)
        : top(t), left(l), bottom(b), right(r)
    {
    }

    unsigned int GetWidth() const { return right - left + 1; }
    unsigned int GetHeight() const { return bottom - top + 1; }
    // In 64 bits: a 32-bit product wraps for large images.
    std::uint64_t GetArea() const
    {
        return std::uint64_t(bottom - top + 1) * std::uint64_t(right - left + 1);
    }
};

namespace BlockLayout
{

// Why a render area was refused, or kValid.
enum class AreaCheck
{
    kValid,
    // The first column or row lies outside the image, or the area ends
    // before it starts.
    kInvalidStart,
    // The last column or row lies outside the image.
    kInvalidEnd
};

// The render area from "Left", "Top ", "Righ" and "Bott" over an image of
// width by height pixels, each a fraction of the size or a 1-based number.
// Sets area only when the result is kValid. Raises for options of the
// wrong type.
AreaCheck ReadRenderArea(const QELMS_Object& options, unsigned int width, unsigned int height, QELRect& area);

// The side of the square blocks: "RBSi", at least 4 and at most the longer
// side of the area.
unsigned int ReadBlockSize(const QELMS_Object& options, const QELRect& area);

// Blocks needed to cover extent pixels with blocks of size pixels (size at
// least 1).
inline std::uint64_t BlocksAlong(std::uint64_t extent, std::uint64_t size)
{
    return (extent + size - 1) / size;
}

// The block pattern, "RPat".
unsigned int ReadRenderPattern(const QELMS_Object& options);

// The block step of "RBSt" over blocks blocks (at least 1): 0 for none,
// otherwise a step that shares no factor with the block count, so that it
// visits every block.
unsigned int ReadBlockStep(const QELMS_Object& options, unsigned int blocks);

// Block column x and row y of the index-th block of a grid of across by
// down blocks in the given pattern and step.
void BlockXY(unsigned int index, unsigned int across, unsigned int down, unsigned int pattern,
             unsigned int step, unsigned int& x, unsigned int& y);

// The pixels of block column x and row y of the area in blocks of size
// pixels, cut at the area's right and bottom edges.
QELRect BlockRect(const QELRect& area, unsigned int size, unsigned int x, unsigned int y);

} // namespace BlockLayout

} // namespace qel_base

#endif
