#include "backend/bounding/bbox.h"

#include <algorithm>

#include "backend/math/matrices.h"

namespace qel
{

void Recompute_BBox(Bounding_Box_Struct* box, const Transform_Struct* transform)
{
    if (box == nullptr || transform == nullptr)
        return;

    double lower[3] = {2e10, 2e10, 2e10};
    double upper[3] = {-2e10, -2e10, -2e10};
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
            lower[axis] = std::min(lower[axis], p[axis]);
            upper[axis] = std::max(upper[axis], p[axis]);
        }
    }

    for (int axis = 0; axis < 3; ++axis)
    {
        // Both ends are cut to the limit, so that a box lying wholly beyond
        // it gets a length of zero, never a negative one; a corner that is
        // not a number opens the axis to the whole range.
        double low = lower[axis];
        if (!(low >= -kBoxLimit))
            low = -kBoxLimit;
        if (low > kBoxLimit)
            low = kBoxLimit;
        double high = upper[axis];
        if (!(high <= kBoxLimit))
            high = kBoxLimit;
        if (high < low)
            high = low;
        box->corner[axis] = static_cast<float>(low);
        box->lengths[axis] = static_cast<float>(high - low);
    }
}

} // namespace qel
