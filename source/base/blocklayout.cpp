#include "base/blocklayout.h"

#include <algorithm>
#include <numeric>

#include "base/renderoptionkeys.h"

namespace qel_base
{

namespace BlockLayout
{

using namespace OptionKeys;

namespace
{

// Truncation toward zero that never leaves the 64-bit range; not-a-number
// gives -1, which every area check refuses.
std::int64_t Truncate(double v)
{
    constexpr double kLimit = 1e15;
    if (v != v)
        return -1;
    if (v <= -kLimit)
        return std::int64_t(-kLimit);
    if (v >= kLimit)
        return std::int64_t(kLimit);
    return std::int64_t(v);
}

// A first column or row from a fraction of the size or a 1-based number.
std::int64_t StartEdge(float v, unsigned int size)
{
    if (v >= 0.0f && v < 1.0f)
        return Truncate(double(size) * double(v));
    return Truncate(double(v)) - 1;
}

// A last column or row from a fraction of the size or a 1-based number.
std::int64_t EndEdge(float v, unsigned int size)
{
    if (v >= 0.0f && v <= 1.0f)
        return Truncate(double(size) * double(v)) - 1;
    return Truncate(double(v) - 1.0);
}

} // namespace

AreaCheck ReadRenderArea(const QELMS_Object& options, unsigned int width, unsigned int height, QELRect& area)
{
    const std::int64_t left = StartEdge(options.TryGetFloat(kOpt_StartColumn, 1.0f), width);
    const std::int64_t top = StartEdge(options.TryGetFloat(kOpt_StartRow, 1.0f), height);
    const std::int64_t right = EndEdge(options.TryGetFloat(kOpt_EndColumn, float(width)), width);
    const std::int64_t bottom = EndEdge(options.TryGetFloat(kOpt_EndRow, float(height)), height);
    if (left < 0 || left >= std::int64_t(width) || top < 0 || top >= std::int64_t(height))
        return AreaCheck::kInvalidStart;
    if (right < 0 || right >= std::int64_t(width) || bottom < 0 || bottom >= std::int64_t(height))
        return AreaCheck::kInvalidEnd;
    // An area that ends before it starts has no pixels to render.
    if (left > right || top > bottom)
        return AreaCheck::kInvalidStart;
    area = QELRect{unsigned(top), unsigned(left), unsigned(bottom), unsigned(right)};
    return AreaCheck::kValid;
}

unsigned int ReadBlockSize(const QELMS_Object& options, const QELRect& area)
{
    // As unsigned: a negative size is a huge one, cut to the area.
    unsigned int size = unsigned(options.TryGetInt(kOpt_RenderBlockSize, kDefaultRenderBlockSize));
    if (size < 4)
        size = 4;
    return std::min(size, std::max(area.GetWidth(), area.GetHeight()));
}

unsigned int ReadRenderPattern(const QELMS_Object& options)
{
    return unsigned(options.TryGetInt(kOpt_RenderPattern, 0));
}

unsigned int ReadBlockStep(const QELMS_Object& options, unsigned int blocks)
{
    const QELMSInt requested = options.TryGetInt(kOpt_RenderBlockStep, 0);
    if (requested == 0)
        return 0;
    // A step that shares a factor with the block count would visit only
    // some of the blocks.
    unsigned int step = unsigned(requested) % blocks;
    if (step == 0)
        step = blocks;
    while (std::gcd(step, blocks) >= 2)
        --step;
    return step;
}

void BlockXY(unsigned int index, unsigned int across, unsigned int down, unsigned int pattern,
             unsigned int step, unsigned int& x, unsigned int& y)
{
    const unsigned int n = across * down;
    unsigned int d = index;
    if (step >= 2 && n > 0)
        d = unsigned((std::uint64_t(index) * std::uint64_t(step)) % std::uint64_t(n));
    const unsigned int e = (n > d) ? n - 1 - d : 0;

    // Patterns 2 to 5 fold the order: even positions from the first edge,
    // odd ones from the last, meeting in the middle.
    bool fold = true;
    switch (pattern)
    {
    case 1:
        x = d / down;
        y = d % down;
        fold = false;
        break;
    case 2:
        x = d % across;
        y = d / across;
        break;
    case 3:
        x = e % across;
        y = e / across;
        break;
    case 4:
        x = d / down;
        y = d % down;
        break;
    case 5:
        x = e / down;
        y = e % down;
        break;
    default:
        x = d % across;
        y = d / across;
        fold = false;
        break;
    }

    if (fold)
    {
        x = (x % 2 == 0) ? x / 2 : across - 1 - x / 2;
        y = (y % 2 == 0) ? y / 2 : down - 1 - y / 2;
    }
}

QELRect BlockRect(const QELRect& area, unsigned int size, unsigned int x, unsigned int y)
{
    // 64-bit edges: the last block's nominal edge may pass the 32-bit range.
    const std::uint64_t left = std::uint64_t(area.left) + std::uint64_t(x) * size;
    const std::uint64_t top = std::uint64_t(area.top) + std::uint64_t(y) * size;
    const std::uint64_t right = std::min<std::uint64_t>(area.right, left + size - 1);
    const std::uint64_t bottom = std::min<std::uint64_t>(area.bottom, top + size - 1);
    return QELRect(unsigned(top), unsigned(left), unsigned(bottom), unsigned(right));
}

} // namespace BlockLayout

} // namespace qel_base
