#include "backend/bounding/bbox.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/math/matrices.h"

namespace qel
{

void Recompute_BBox(Bounding_Box_Struct* box, const Transform_Struct* transform)
{
    if (box == nullptr || transform == nullptr)
        return;

    double lower[3] = {2e10, 2e10, 2e10};
    double upper[3] = {-2e10, -2e10, -2e10};
    // An axis on which a corner is not a number has no trustworthy extent.
    bool unknown[3] = {false, false, false};
    for (int i = 0; i < 8; ++i)
    {
        double corner[3];
        for (int axis = 0; axis < 3; ++axis)
        {
            const double c = box->corner[axis];
            corner[axis] = (i & (1 << axis)) ? c + static_cast<double>(box->lengths[axis]) : c;
        }
        double p[3];
        MTransPoint(p, corner, transform);
        for (int axis = 0; axis < 3; ++axis)
        {
            if (std::isnan(p[axis]))
                unknown[axis] = true;
            lower[axis] = std::min(lower[axis], p[axis]);
            upper[axis] = std::max(upper[axis], p[axis]);
        }
    }

    for (int axis = 0; axis < 3; ++axis)
    {
        // Both ends are cut to the limit, so that a box lying wholly beyond
        // it gets a length of zero, never a negative one. An axis without a
        // trustworthy extent is opened to the whole range: a box too large
        // costs time, one too small would lose hits.
        double low = std::clamp(lower[axis], -kBoxLimit, kBoxLimit);
        double high = std::clamp(upper[axis], low, kBoxLimit);
        if (unknown[axis])
        {
            low = -kBoxLimit;
            high = kBoxLimit;
        }
        // Stored in single precision rounded outwards, so that the stored
        // box never cuts the exact one.
        float corner = static_cast<float>(low);
        if (static_cast<double>(corner) > low)
            corner = std::nextafter(corner, -std::numeric_limits<float>::infinity());
        float length = static_cast<float>(high - static_cast<double>(corner));
        while (static_cast<double>(corner) + static_cast<double>(length) < high &&
               length < std::numeric_limits<float>::max())
            length = std::nextafter(length, std::numeric_limits<float>::infinity());
        box->corner[axis] = corner;
        box->lengths[axis] = length;
    }
}

void Store_BBox_Outward(Bounding_Box_Struct& box, const double low[3], const double high[3], double limit)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        const double lo = std::isnan(low[axis]) ? -limit : std::clamp(low[axis], -limit, limit);
        const double hi = std::isnan(high[axis]) ? limit : std::clamp(high[axis], lo, limit);

        float corner = static_cast<float>(lo);
        if (static_cast<double>(corner) > lo)
            corner = std::nextafter(corner, -std::numeric_limits<float>::infinity());
        float upper = static_cast<float>(hi);
        if (static_cast<double>(upper) < hi)
            upper = std::nextafter(upper, std::numeric_limits<float>::infinity());
        // The difference of two floats is exact in double; rounding the
        // length up makes corner + length reach upper whatever the rounding
        // of that float sum.
        const double length = static_cast<double>(upper) - static_cast<double>(corner);
        float stored = static_cast<float>(length);
        if (static_cast<double>(stored) < length)
            stored = std::nextafter(stored, std::numeric_limits<float>::infinity());

        box.corner[axis] = corner;
        box.lengths[axis] = stored;
    }
}

Bounding_Box_Struct Widened_BBox(const Bounding_Box_Struct& box)
{
    double low[3], high[3];
    bool widened[3];
    for (int axis = 0; axis < 3; ++axis)
    {
        const double corner = box.corner[axis];
        const double length = box.lengths[axis];
        widened[axis] = length >= 0.0 && !std::isnan(corner);
        const double upper = corner + length;
        const double margin = widened[axis] ? kBoxWidening * (std::fabs(corner) + std::fabs(upper)) : 0.0;
        low[axis] = corner - margin;
        high[axis] = upper + margin;
    }
    Bounding_Box_Struct result;
    Store_BBox_Outward(result, low, high, std::numeric_limits<float>::max());
    for (int axis = 0; axis < 3; ++axis)
        if (!widened[axis])
        {
            result.corner[axis] = box.corner[axis];
            result.lengths[axis] = box.lengths[axis];
        }
    return result;
}

} // namespace qel
