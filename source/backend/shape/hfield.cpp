/*
 * Builds a triangulated grid from an image of heights, finds where a ray meets it, and answers
 * inside and normal queries. Compute_HField must run first: it fills the heights, then the
 * optional vertex normals, then the blocks, and All_Intersections reports no hit until blocks
 * exist. A ray is carried into field space and handed from the box test to block_traversal,
 * dda_traversal and intersect_pixel, while hit points are computed on the world ray. Flat hits
 * carry their normal on the stack; smoothed hits leave it for Normal to interpolate. Copies share
 * one HField_Data but each owns its transform.
 */
#include "backend/shape/hfield.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Direction components below this count as zero.
constexpr double kZero = 1e-10;
// A ray starting inside the box is tested from this depth on.
constexpr double kMinDepth = 1e-6;
// Triangle edges accept hits this far outside them.
constexpr double kEdge = 1e-4;
// The bounds grow by this much beyond the heights they hold.
constexpr double kHeightMargin = 0.001;
// Start values of running minima and maxima, and the "never" parameter.
constexpr double kBig = 2e10;
// The top of the height range.
constexpr double kTop = 65536.0;

// Allocates count zeroed elements of T from the tracked allocator.
template <typename T> T* AllocZeroed(std::size_t count, const char* tag)
{
    // At least one element is requested, so a count of zero never asks the allocator for zero
    // bytes.
    const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(T);
    void* p = QEL_MALLOC(bytes, tag);
    // Zeroing matters for cleanup: the destructor tells rows that were made from rows that were
    // not by their null pointers.
    std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}

inline void ToResult(double result[3], const Vector3d& v)
{
    result[0] = v[0];
    result[1] = v[1];
    result[2] = v[2];
}

} // namespace

HField::HField() : ObjectBase(OBJ_HIERARCHY_CAPABLE), corner1{-1.0, -1.0, -1.0}, corner2{1.0, 1.0, 1.0}
{
    Flags |= FLAG_HIERARCHY;
    // Each object owns its transform and destroys it itself, unlike the counted grid data created
    // next.
    objectTransform = Create_Transform();
    data = AllocZeroed<HField_Data>(1, "height field");
    data->refcount = 1;
}

HField::~HField()
{
    Destroy_Transform(objectTransform);
    // The grid goes only with its last holder. The count is a plain integer, so copies should be
    // made and destroyed by one thread at a time.
    if (data != nullptr && --data->refcount == 0)
    {
        if (data->heights != nullptr)
        {
            // max_z is height - 2, so max_z + 2 gives back the number of rows. The null test
            // covers a build that stopped partway.
            for (int z = 0; z < data->max_z + 2; ++z)
                if (data->heights[z] != nullptr)
                    QEL_FREE(data->heights[z]);
            QEL_FREE(data->heights);
        }
        if (data->normals != nullptr)
        {
            // normal_rows is stored separately because normals may be absent or only partly built.
            for (int z = 0; z < data->normal_rows; ++z)
                if (data->normals[z] != nullptr)
                    QEL_FREE(data->normals[z]);
            QEL_FREE(data->normals);
        }
        if (data->blocks != nullptr)
        {
            for (int z = 0; z < data->block_count_z; ++z)
                if (data->blocks[z] != nullptr)
                    QEL_FREE(data->blocks[z]);
            QEL_FREE(data->blocks);
        }
        QEL_FREE(data);
    }
}

ObjectBase* HField::Copy()
{
    // The defaulted copy constructor copies the pointers, so for a moment both objects hold the
    // same transform and grid. The transform is then duplicated and the grid's count raised;
    // without either step the destructors would free the same memory twice.
    HField* copy = new HField(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    ++data->refcount;
    return copy;
}

// Expects data that holds no grid yet, because the array pointers are overwritten rather than
// freed. Only the y parts of the corners are set here; x and z keep the values they had.
void HField::Compute_HField(int width, int height, Image_Height_Fn heightAt, const void* image)
{
    if (width < 1 || height < 1)
        throw qel_base::Exception("Compute_HField", __FILE__, __LINE__,
                                  "Height field image must be at least 2 pixels wide and 2 pixels high.");

    // The row counts are set before the rows are asked for, so that a failed
    // allocation or smoothing leaves every row it made owned by the data.
    data->max_x = width - 2;
    // For a 100 x 100 image both limits are 98: cells run from 0 to 98 and vertices from 0 to 99,
    // so a cell may always read its vertex at index + 1.
    data->max_z = height - 2;
    data->heights = AllocZeroed<std::uint16_t*>(static_cast<std::size_t>(height), "height field");
    unsigned int lowest = 65535, highest = 0;
    for (int z = 0; z < height; ++z)
    {
        std::uint16_t* row = AllocZeroed<std::uint16_t>(static_cast<std::size_t>(width), "height field");
        data->heights[z] = row;
        for (int x = 0; x < width; ++x)
        {
            // The image counts rows from the top and the grid from the bottom. With height 4, grid
            // row 0 reads image row 3 and grid row 3 reads image row 0.
            const unsigned int h = heightAt(image, x, height - 1 - z);
            row[x] = static_cast<std::uint16_t>(h);
            lowest = std::min(lowest, h);
            highest = std::max(highest, h);
        }
    }
    data->min_y = static_cast<std::uint16_t>(lowest);
    data->max_y = static_cast<std::uint16_t>(highest);

    // On entry corner1[1] is the cut-off level. With a lowest height of 100 and a level of 250 the
    // bottom becomes 249.999; with the constructor's -1 it becomes 99.999. The margin keeps a
    // perfectly flat field from giving a box without thickness.
    corner1[1] = std::max(static_cast<double>(lowest), corner1[1]) - kHeightMargin;
    corner2[1] = highest + kHeightMargin;

    // Smoothing needs the finished heights and takes the last vertex indices, not counts. An image
    // one pixel wide or high has no triangles, so with smoothing on the exception comes from there
    // instead of the check below.
    if ((Flags & FLAG_SMOOTHED) != 0)
        smooth_height_field(width - 1, height - 1);

    // No cell exists without two pixels each way.
    if (width < 2 || height < 2)
        throw qel_base::Exception("Compute_HField", __FILE__, __LINE__,
                                  "Height field image must be at least 2 pixels wide and 2 pixels high.");

    // Comes last because the block height ranges are read from the heights and from the corner
    // values set above.
    build_hfield_blocks();
}

void HField::normalize(double result[3], const double v[3])
{
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A length next to zero would make the division blow up, so such a vector becomes straight up
    // instead.
    if (len > kZero)
    {
        result[0] = v[0] / len;
        result[1] = v[1] / len;
        result[2] = v[2] / len;
    }
    else
    {
        result[0] = 0.0;
        result[1] = 1.0;
        result[2] = 0.0;
    }
}

int HField::add_single_normal(std::uint16_t** heights, int xsize, int zsize, int x0, int z0, int x1, int z1,
                              int x2, int z2, double sum[3])
{
    // xsize and zsize are the last valid indices, hence the test with > rather than >=. Callers
    // can therefore ask for neighbours beyond the border and simply get 0 back.
    if (x0 < 0 || z0 < 0 || x1 < 0 || z1 < 0 || x2 < 0 || z2 < 0 || x0 > xsize || x1 > xsize || x2 > xsize ||
        z0 > zsize || z1 > zsize || z2 > zsize)
        return 0;
    const double y0 = heights[z0][x0];
    const double v1[3] = {double(x1 - x0), heights[z1][x1] - y0, double(z1 - z0)};
    const double v2[3] = {double(x2 - x0), heights[z2][x2] - y0, double(z2 - z0)};
    // This is the cross product v2 x v1. On flat ground with v1 = (1, 0, 0) and v2 = (0, 0, 1) it
    // gives (0, 1, 0), pointing up.
    const double n[3] = {v2[1] * v1[2] - v2[2] * v1[1], v2[2] * v1[0] - v2[0] * v1[2],
                         v2[0] * v1[1] - v2[1] * v1[0]};
    double u[3];
    normalize(u, n);
    // The sign of the cross product depends on the order of the vertices; flipping makes the
    // result independent of it, so normals in a sum cannot cancel through winding.
    if (u[1] < 0.0)
    {
        u[0] = -u[0];
        u[1] = -u[1];
        u[2] = -u[2];
    }
    // Unit vectors are summed, so each triangle weighs the same whatever its area.
    sum[0] += u[0];
    sum[1] += u[1];
    sum[2] += u[2];
    return 1;
}

void HField::smooth_height_field(int xsize, int zsize)
{
    data->normals =
        AllocZeroed<std::int16_t(*)[3]>(static_cast<std::size_t>(zsize) + 1, "height field normals");
    // Set before the rows are made, so that the destructor finds the rows already allocated if a
    // later step throws.
    data->normal_rows = zsize + 1;
    for (int z = 0; z <= zsize; ++z)
    {
        auto* row = AllocZeroed<std::int16_t[3]>(static_cast<std::size_t>(xsize) + 1, "height field normals");
        data->normals[z] = row;
        for (int x = 0; x <= xsize; ++x)
        {
            double sum[3] = {0.0, 0.0, 0.0};
            std::uint16_t** h = data->heights;
            // The four calls take one triangle from each quadrant around the vertex. An inner
            // vertex finds 4, one on an edge 2 and a grid corner 1, so a count of 0 means the grid
            // has no cells.
            int found = add_single_normal(h, xsize, zsize, x, z, x + 1, z, x, z + 1, sum);
            found += add_single_normal(h, xsize, zsize, x, z, x, z + 1, x - 1, z, sum);
            found += add_single_normal(h, xsize, zsize, x, z, x - 1, z, x, z - 1, sum);
            found += add_single_normal(h, xsize, zsize, x, z, x, z - 1, x + 1, z, sum);
            if (found == 0)
                throw qel_base::Exception("smooth_height_field", __FILE__, __LINE__,
                                          "Failed to find any normals at.");
            double n[3];
            // Normalising the sum makes it an average direction, so there is no need to divide by
            // the number found.
            normalize(n, sum);
            for (int k = 0; k < 3; ++k)
                row[x][k] = static_cast<std::int16_t>(n[k] * 32767.0);
        }
    }
}

void HField::build_hfield_blocks()
{
    const int maxX = data->max_x;
    const int maxZ = data->max_z;
    // For a 100-pixel width maxX is 98, so bx is 9 and wx is ceil(100 / 9) = 12. Nine blocks of 12
    // reach past the 100 columns, and the last one is cut to cells 96 to 98.
    int bx = static_cast<int>(std::sqrt(static_cast<double>(maxX)));
    int bz = static_cast<int>(std::sqrt(static_cast<double>(maxZ)));
    // A two-pixel side has maxX 0 and a root of 0, which would divide by zero below.
    if (bx <= 0)
        bx = 1;
    if (bz <= 0)
        bz = 1;
    const int wx = static_cast<int>(std::ceil(static_cast<double>(maxX + 2) / bx));
    const int wz = static_cast<int>(std::ceil(static_cast<double>(maxZ + 2) / bz));
    const int countX = bx + (static_cast<long long>(wx) * bx < maxX + 2 ? 1 : 0);
    const int countZ = bz + (static_cast<long long>(wz) * bz < maxZ + 2 ? 1 : 0);

    // A grid with a single block in each direction gains nothing from block stepping, so it takes
    // the same path as a field with the hierarchy switched off.
    if ((Flags & FLAG_HIERARCHY) == 0 || (countX == 1 && countZ == 1))
    {
        data->blocks = AllocZeroed<HField_Block_Struct*>(1, "height field blocks");
        data->block_count_z = 1;
        HField_Block_Struct* block = AllocZeroed<HField_Block_Struct>(1, "height field blocks");
        data->blocks[0] = block;
        block->min_x = 0;
        block->max_x = maxX;
        block->min_z = 0;
        block->max_z = maxZ;
        // The corners already include the margin, so they serve as the block's height range
        // unchanged.
        block->min_y = corner1[1];
        block->max_y = corner2[1];
        data->block_count_x = 1;
        data->block_width_x = maxX + 2;
        data->block_width_z = maxZ + 2;
        return;
    }

    data->blocks = AllocZeroed<HField_Block_Struct*>(static_cast<std::size_t>(countZ), "height field blocks");
    data->block_count_z = countZ;
    data->block_count_x = countX;
    data->block_width_x = wx;
    data->block_width_z = wz;
    for (int j = 0; j < countZ; ++j)
    {
        HField_Block_Struct* row =
            AllocZeroed<HField_Block_Struct>(static_cast<std::size_t>(countX), "height field blocks");
        data->blocks[j] = row;
        for (int i = 0; i < countX; ++i)
        {
            HField_Block_Struct& b = row[i];
            b.min_x = i * wx;
            // The range is inclusive, and the last block ends at the last cell, however far its
            // nominal width reaches.
            b.max_x = std::min((i + 1) * wx - 1, maxX);
            b.min_z = j * wz;
            b.max_z = std::min((j + 1) * wz - 1, maxZ);
            double lo = kBig, hi = -kBig;
            // Cells have vertices on their far edges too: cells 0 to 11 use vertices 0 to 12.
            // Leaving out the + 1 would miss a peak on the border between blocks, and rays could
            // then skip the block.
            for (int z = b.min_z; z <= b.max_z + 1; ++z)
                for (int x = b.min_x; x <= b.max_x + 1; ++x)
                {
                    const double h = Height(x, z);
                    lo = std::min(lo, h);
                    hi = std::max(hi, h);
                }
            b.min_y = std::max(lo, corner1[1]) - kHeightMargin;
            b.max_y = hi + kHeightMargin;
        }
    }
}

bool HField::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[HField_Tests];
    // Without a built grid there is nothing to hit, and the traversal would follow null pointers.
    if (data == nullptr || data->blocks == nullptr)
        return false;

    Vector3d O, D;
    ToObjectPoint(O, ray.origin, objectTransform);
    // The direction keeps its transformed length, so one depth value names the same point on the
    // local and the world ray.
    ToObjectDirection(D, ray.direction, objectTransform);

    ++stats[HField_Box_Tests];
    double depth1, depth2;
    int side1, side2;
    if (!Box::Intersect(ray, objectTransform, corner1, corner2, &depth1, &depth2, &side1, &side2))
        return false;
    ++stats[HField_Box_Tests_Succeeded];

    // The box entry lies behind or at the origin when the ray starts inside. The walk then begins
    // just ahead of the origin, and a box left before that point is a miss.
    if (depth1 < kMinDepth)
    {
        depth1 = kMinDepth;
        if (depth2 < kMinDepth)
            return false;
    }

    const Vector3d start = O + D * depth1;
    if (block_traversal(O, D, start, stack, ray, depth1, depth2, thread))
    {
        ++stats[HField_Tests_Succeeded];
        return true;
    }
    return false;
}

bool HField::block_traversal(const Vector3d& O, const Vector3d& D, const Vector3d& start,
                             IntersectionStack& stack, const Ray& worldRay, double mindist, double maxdist,
                             SceneThreadData* thread)
{
    // A ray going straight up or down stays in one cell, and the walks below would have no
    // horizontal direction to divide by. The height window runs from the start to the end of the
    // height range in the direction of travel.
    if (std::fabs(D[0]) < kZero && std::fabs(D[2]) < kZero)
    {
        const int x = static_cast<int>(start[0]);
        const int z = static_cast<int>(start[2]);
        if (D[1] >= 0.0)
            return intersect_pixel(x, z, O, D, start[1], kTop, stack, worldRay, mindist, maxdist, thread);
        return intersect_pixel(x, z, O, D, 0.0, start[1], stack, worldRay, mindist, maxdist, thread);
    }

    const int countX = data->block_count_x;
    const int countZ = data->block_count_z;
    if (countX <= 1 && countZ <= 1)
        return dda_traversal(O, D, start, &data->blocks[0][0], stack, worldRay, mindist, maxdist, thread);

    RenderStatistics& stats = thread->Stats();
    const double larger = std::max(D[0], D[2]);
    const double eps = larger != 0.0 ? kZero / larger : 0.0;
    const double ylo = data->min_y - kZero;
    const double yhi = data->max_y + kZero;
    const int stepX = D[0] >= 0.0 ? 1 : -1;
    const int stepZ = D[2] >= 0.0 ? 1 : -1;
    // Rounding can leave the start slightly outside the grid, so the block indices are clamped
    // before they are used.
    int i = std::clamp(static_cast<int>(start[0] / data->block_width_x), 0, countX - 1);
    int j = std::clamp(static_cast<int>(start[2] / data->block_width_z), 0, countZ - 1);
    const bool child = (Type & OBJ_CHILD) != 0;
    Vector3d current = start;
    bool found = false;

    for (;;)
    {
        ++stats[HField_Block_Tests];
        const HField_Block_Struct& block = data->blocks[j][i];

        // An axis along which the ray does not move keeps the huge value. Otherwise the parameter
        // is that of the block wall ahead: with cells 0 to 11, origin x 2 and direction x 2, tx is
        // (12 - 2) / 2 = 5.
        double tx = kBig, tz = kBig;
        if (std::fabs(D[0]) >= kZero)
            tx = D[0] >= 0.0 ? (block.max_x + 1 - O[0]) / D[0] : (block.min_x - O[0]) / D[0];
        if (std::fabs(D[2]) >= kZero)
            tz = D[2] >= 0.0 ? (block.max_z + 1 - O[2]) / D[2] : (block.min_z - O[2]) / D[2];

        int nextI = i, nextJ = j;
        double t;
        if (std::fabs(D[2]) < kZero)
        {
            nextI += stepX;
            t = tx;
        }
        else if (std::fabs(D[0]) < kZero)
        {
            nextJ += stepZ;
            t = tz;
        }
        else if (tx < tz - eps && tx > 0.0)
        {
            // The nearer wall decides which neighbour comes next. A wall with a parameter of zero
            // or less is not ahead, so x is taken here only when tx is positive.
            nextI += stepX;
            t = tx;
        }
        else if (tx >= tz + eps || tx <= 0.0)
        {
            nextJ += stepZ;
            t = tz;
        }
        else
        {
            // Both walls are met at practically the same depth, so the ray leaves through a block
            // corner and moves on diagonally.
            nextI += stepX;
            nextJ += stepZ;
            t = tx;
        }

        const Vector3d exit = O + D * t;
        const double low = std::min(current[1], exit[1]);
        const double high = std::max(current[1], exit[1]);
        // The ray's height between entry and exit is compared with the block's range. No overlap
        // means that no triangle in the block can be met, and the cell walk is spared.
        if (!(low > block.max_y + kZero) && !(high < block.min_y - kZero))
        {
            ++stats[HField_Block_Tests_Succeeded];
            if (dda_traversal(O, D, current, &block, stack, worldRay, mindist, maxdist, thread))
            {
                // Blocks are visited in order along the ray, so a standalone object can stop at
                // the first block with a hit. A child object needs the hits further on as well, so
                // the walk continues.
                if (!child)
                    return true;
                found = true;
            }
        }

        current = exit;
        i = nextI;
        j = nextJ;
        // The walk ends once the next block is off the grid or the ray has left the height range
        // of the whole field.
        if (i < 0 || i >= countX || j < 0 || j >= countZ || exit[1] < ylo || exit[1] > yhi)
            return found;
    }
}

bool HField::dda_traversal(const Vector3d& O, const Vector3d& D, const Vector3d& start,
                           const HField_Block_Struct* block, IntersectionStack& stack, const Ray& worldRay,
                           double mindist, double maxdist, SceneThreadData* thread)
{
    // Cell limits per axis (0: x, 2: z); the walk may run one cell past the
    // block, since the ray leaves it somewhere inside that cell.
    int lo[3], hi[3];
    lo[0] = block->min_x;
    hi[0] = std::min(block->max_x + 1, data->max_x);
    lo[2] = block->min_z;
    hi[2] = std::min(block->max_z + 1, data->max_z);
    // Widened to include the start, so that a ray entering above or below the block's heights is
    // not dropped at its first step.
    const double yLow = std::min(start[1], block->min_y);
    const double yHigh = std::max(start[1], block->max_y);

    Vector3d s = start;
    for (int axis = 0; axis <= 2; axis += 2)
    {
        if (s[axis] < lo[axis])
        {
            // The start was computed from a depth and may fall just short of the block. A small
            // shortfall is moved onto the edge; a larger one means the ray does not start in this
            // block.
            if (s[axis] >= lo[axis] - 0.001)
                s[axis] = lo[axis];
            else
                return false;
        }
        if (s[axis] > hi[axis] + 0.9999999999)
        {
            // The start is pulled just inside the far edge so that truncation yields the last
            // cell: with hi = 98, 98.9999999999 gives cell 98 where 99.0 would give 99.
            if (s[axis] <= hi[axis] + 1.0000000001)
                s[axis] = hi[axis] + 0.9999999999;
            else
                return false;
        }
    }

    // M is the horizontal axis along which the ray moves faster and m the other one. The slope is
    // therefore at most 1, and the minor index changes at most once per major step. Vertical rays
    // were handled earlier, so D[M] is not zero.
    const int M = std::fabs(D[0]) >= std::fabs(D[2]) ? 0 : 2;
    const int m = 2 - M;
    const double slope = std::fabs(D[m] / D[M]);
    const double dy = D[1] / std::fabs(D[M]);
    const int stepM = D[M] >= 0.0 ? 1 : -1;
    const int stepm = D[m] >= 0.0 ? 1 : -1;

    int cM = static_cast<int>(s[M]);
    int cm = static_cast<int>(s[m]);
    const double fM = s[M] - std::floor(s[M]);
    const double fm = s[m] - std::floor(s[m]);
    const double toExit = D[M] >= 0.0 ? 1.0 - fM : fM;
    const double toEntry = D[M] >= 0.0 ? fM : 1.0 - fM;
    // e tells how far past the next minor cell border the ray is when it leaves the current major
    // column. Starting at major 3.25 and minor 5.8 with slope 0.5, both directions positive, e =
    // 0.8 + 0.75 * 0.5 - 1 = 0.175, so the border is crossed within this column.
    double e = D[m] >= 0.0 ? fm + toExit * slope - 1.0 : toExit * slope - fm;
    // The height is taken back to the near wall of the first cell, so that each step, the first
    // included, spans exactly one dy.
    double y0 = s[1] - toEntry * dy;
    const double delta = M == 0 ? 1e-10 : 2e-10;
    const bool child = (Type & OBJ_CHILD) != 0;
    bool found = false;

    // Tests the cell at the current major and minor indices.
    auto test = [&](double ylow, double yhigh)
    {
        const int x = M == 0 ? cM : cm;
        const int z = M == 0 ? cm : cM;
        return intersect_pixel(x, z, O, D, ylow, yhigh, stack, worldRay, mindist, maxdist, thread);
    };

    for (;;)
    {
        const double y1 = y0 + dy;
        const double ylow = std::min(y0, y1);
        const double yhigh = std::max(y0, y1);

        if (test(ylow, yhigh))
        {
            if (!child)
                return true;
            found = true;
        }

        // The ray enters the minor neighbour before leaving this column, so that cell is tested
        // with the same height span. Taking 1 from e then measures it against the following
        // border.
        if (e > kZero)
        {
            cm += stepm;
            if (cm < lo[m] || cm > hi[m])
                return found;
            if (test(ylow, yhigh))
            {
                if (!child)
                    return true;
                found = true;
            }
            e -= 1.0;
        }
        else if (e > -kZero)
        {
            // Through the corner: the diagonal neighbour comes next.
            cm += stepm;
            e -= 1.0;
        }

        // Heights change in one direction along a ray, so once it is out of the range, which
        // includes the start, it cannot come back.
        if (y1 < yLow - delta || y1 > yHigh + delta)
            return found;

        cM += stepM;
        if (cM < lo[M] || cM > hi[M] || cm < lo[m] || cm > hi[m])
            return found;

        // One more column adds one slope. In the example above e goes from 0.175 to -0.825 and
        // then to -0.325, so the next column has no minor crossing.
        e += slope;
        y0 = y1;
    }
}

bool HField::intersect_pixel(int x, int z, const Vector3d& O, const Vector3d& D, double height1,
                             double height2, IntersectionStack& stack, const Ray& worldRay, double mindist,
                             double maxdist, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[HField_Cell_Tests];
    // Keeps x + 1 and z + 1 within the vertex grid even when a caller passes a cell just off the
    // edge.
    x = std::clamp(x, 0, data->max_x);
    z = std::clamp(z, 0, data->max_z);
    const double h00 = Height(x, z);
    const double h10 = Height(x + 1, z);
    const double h01 = Height(x, z + 1);
    const double h11 = Height(x + 1, z + 1);

    auto allBelow = [&](double a, double b, double c) { return a < height1 && b < height1 && c < height1; };
    auto allAbove = [&](double a, double b, double c) { return a > height2 && b > height2 && c > height2; };

    // height1 and height2 bound the ray's height over this cell. When all four vertices lie on one
    // side of that span, neither triangle can be met.
    if ((allBelow(h00, h10, h01) && h11 < height1) || (allAbove(h00, h10, h01) && h11 > height2))
        return false;
    ++stats[HField_Cell_Tests_Succeeded];

    const bool smooth = (Flags & FLAG_SMOOTHED) != 0;
    bool found = false;

    auto push = [&](double depth, const Vector3d& n)
    {
        ++stats[HField_Triangle_Tests_Succeeded];
        const Vector3d point = worldRay.origin + worldRay.direction * depth;
        // A clipped hit is not recorded and does not set found, so the walk goes on to later
        // cells.
        if (!clippedBy.empty() && !Point_In_Clip(point.data(), clippedBy, thread))
            return;
        // A smoothed hit is pushed without a normal, which makes Normal interpolate one from the
        // vertices later.
        if (smooth)
            stack.push(Intersection(depth, point, this));
        else
        {
            Vector3d world;
            ToWorldNormal(world, n, objectTransform);
            world.normalize();
            stack.push(Intersection(depth, point, world, this));
        }
        found = true;
    };

    if (!allBelow(h00, h10, h01) && !allAbove(h00, h10, h01))
    {
        ++stats[HField_Triangle_Tests];
        // Perpendicular to both edges leaving vertex (x, z). With h00 = 10, h10 = 12 and h01 = 9
        // it is (-2, 1, 1), whose dot products with the edges (1, 2, 0) and (0, -1, 1) are both 0.
        const Vector3d n(h00 - h10, 1.0, h00 - h01);
        const double nd = dot(n, D);
        if (nd < -kZero || nd > kZero)
        {
            const double depth = ((x - O[0]) * (h00 - h10) + (h00 - O[1]) + (z - O[2]) * (h00 - h01)) / nd;
            // The limits come from the bounding box, whose bottom is corner1[1], so parts of a
            // triangle below the cut-off level give no hit.
            if (depth >= mindist && depth <= maxdist)
            {
                const double zl = O[2] + depth * D[2] - z;
                const double xl = O[0] + depth * D[0] - x;
                // This triangle covers the half of the cell where xl + zl is at most 1. The
                // tolerance lets neighbouring triangles overlap slightly, so a ray cannot slip
                // through along a shared edge.
                if (!(zl < -kEdge || xl < -kEdge || xl + zl > 1.0 + kEdge))
                    push(depth, n);
            }
        }
    }

    if (!allBelow(h11, h01, h10) && !allAbove(h11, h01, h10))
    {
        ++stats[HField_Triangle_Tests];
        // The same construction from the opposite vertex (x + 1, z + 1), for the half of the cell
        // where xl + zl is at least 1.
        const Vector3d n(h01 - h11, 1.0, h10 - h11);
        const double nd = dot(n, D);
        if (nd < -kZero || nd > kZero)
        {
            const double depth =
                ((x + 1 - O[0]) * (h01 - h11) + (h11 - O[1]) + (z + 1 - O[2]) * (h10 - h11)) / nd;
            if (depth >= mindist && depth <= maxdist)
            {
                const double zl = O[2] + depth * D[2] - z;
                const double xl = O[0] + depth * D[0] - x;
                if (zl <= 1.0 + kEdge && xl <= 1.0 + kEdge && xl + zl >= 1.0 - kEdge)
                    push(depth, n);
            }
        }
    }

    return found;
}

void HField::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    if (hit->hasNormal)
    {
        ToResult(result, hit->normal);
        return;
    }

    Vector3d P;
    ToObjectPoint(P, hit->point, objectTransform);
    // A hit on the far border would truncate to a cell beyond the last one, so the cell is clamped
    // as in the ray test.
    const int px = std::clamp(static_cast<int>(P[0]), 0, data->max_x);
    const int pz = std::clamp(static_cast<int>(P[2]), 0, data->max_z);
    const double fx = P[0] - px;
    const double fz = P[2] - pz;

    Vector3d n;
    if ((Flags & FLAG_SMOOTHED) != 0 && data->normals != nullptr)
    {
        Vector3d N[4];
        const int xs[4] = {px, px + 1, px, px + 1};
        const int zs[4] = {pz, pz, pz + 1, pz + 1};
        for (int k = 0; k < 4; ++k)
        {
            const std::int16_t* v = data->normals[zs[k]][xs[k]];
            // The stored scale of 32767 drops out when the vector is normalised, so it needs no
            // division here.
            ToWorldNormal(N[k], Vector3d(v[0], v[1], v[2]), objectTransform);
            N[k].normalize();
        }
        // Bilinear blend of the four corners: with fx = 0.25 and fz = 0.5 the weights are 0.375,
        // 0.125, 0.375 and 0.125. The blend is shorter than a unit vector where the corners
        // differ, hence the normalisation at the end.
        n = (N[0] * (1.0 - fx) + N[1] * fx) * (1.0 - fz) + (N[2] * (1.0 - fx) + N[3] * fx) * fz;
    }
    else
    {
        const double h00 = Height(px, pz);
        const double h10 = Height(px + 1, pz);
        const double h01 = Height(px, pz + 1);
        const double h11 = Height(px + 1, pz + 1);
        const Vector3d local =
            fx + fz > 1.0 ? Vector3d(h01 - h11, 1.0, h10 - h11) : Vector3d(h00 - h10, 1.0, h00 - h01);
        ToWorldNormal(n, local, objectTransform);
    }
    n.normalize();
    ToResult(result, n);
}

bool HField::Inside(const double point[3], SceneThreadData*) const
{
    const bool inverted = (Flags & FLAG_INVERTED) != 0;
    Vector3d P;
    ToObjectPoint(P, Vector3d(point[0], point[1], point[2]), objectTransform);
    // A point outside the footprint or at or above the top is outside the solid, which for an
    // inverted field means inside. A field without heights answers the same way.
    if (!(P[0] >= 0.0 && P[0] < corner2[0] && P[2] >= 0.0 && P[2] < corner2[2] && P[1] < corner2[1]) ||
        data->heights == nullptr || data->max_x < 0 || data->max_z < 0)
        return inverted;
    // Within the footprint, anything under the bottom counts as solid at any depth.
    if (P[1] < corner1[1])
        return !inverted;

    const int px = std::min(static_cast<int>(P[0]), data->max_x);
    const int pz = std::min(static_cast<int>(P[2]), data->max_z);
    const double fx = P[0] - px;
    const double fz = P[2] - pz;
    // Raises each vertex to the bottom of the field, so ground below the cut-off level reads as
    // flat at that level.
    auto h = [&](int x, int z) { return std::max(Height(x, z), corner1[1]); };

    double surface;
    if (fx + fz < 1.0)
    {
        const double h00 = h(px, pz);
        surface = h00 + (h(px + 1, pz) - h00) * fx + (h(px, pz + 1) - h00) * fz;
    }
    else
    {
        // Within the cell's upper triangle, whose corner (px + 1, pz + 1)
        // is the point's ceiling on both axes.
        const int cx = std::min(static_cast<int>(std::ceil(P[0])), data->max_x + 1);
        const int cz = std::min(static_cast<int>(std::ceil(P[2])), data->max_z + 1);
        const double h11 = h(cx, cz);
        // Works back from the far vertex, so both offsets are zero or negative. With h11 = 20, h01
        // = 16, h10 = 18, fx = 0.75 and fz = 0.5 the surface is 20 + 4 * -0.25 + 2 * -0.5 = 18.
        surface = h11 + (h11 - h(cx - 1, cz)) * (P[0] - cx) + (h11 - h(cx, cz - 1)) * (P[2] - cz);
    }
    const bool inside = P[1] < surface;
    // Comparing the two flags reverses the answer exactly when the field is inverted.
    return inside != inverted;
}

void HField::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    // The grid and the corners stay in field space; only the transform changes, which is why
    // copies can share the grid and still be placed differently.
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void HField::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void HField::Compute_BBox()
{
    // Make_BBox is given the lower corner and the side lengths. Compute_HField does not call this
    // method, so after the corners change the box is out of date until this method or Transform
    // runs.
    Make_BBox(bbox, corner1[0], corner1[1], corner1[2], corner2[0] - corner1[0], corner2[1] - corner1[1],
              corner2[2] - corner1[2]);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
