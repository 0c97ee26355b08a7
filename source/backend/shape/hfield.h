// The height field: a grid of unsigned 16-bit heights, one per image pixel,
// turned into two triangles per grid cell. Vertex (x, z) lies at (x, h, z) in
// the field's own space; the parser's transform maps the grid into the unit
// cube. The surface may be smoothed with interpolated vertex normals and cut
// off below a water level; below the surface counts as solid. A ray is tested
// against the bounding box, then a coarse grid of blocks that each know their
// height range, then, inside a block, a digital differential analyser that
// walks the cells on the ray's path. The grid is shared, with a reference
// count, by every copy.
#ifndef QEL_BACKEND_SHAPE_HFIELD_H
#define QEL_BACKEND_SHAPE_HFIELD_H

#include <cstdint>

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

// One block of cells: inclusive cell ranges and its height range.
struct HField_Block_Struct
{
    std::int32_t min_x, max_x, min_z, max_z;
    double min_y, max_y;
};

struct HField_Data
{
    std::int32_t refcount;
    // Rows of normals; 0 when the field is not smoothed.
    std::int32_t normal_rows;
    // Last cell column and row: width - 2 and height - 2.
    std::int32_t max_x, max_z;
    std::uint16_t min_y, max_y;
    std::int32_t block_count_x, block_count_z;
    std::int32_t block_width_x, block_width_z;
    // heights[z][x]: the height of vertex (x, z); height rows of width.
    std::uint16_t** heights;
    // normals[z][x]: the vertex normal, components scaled by 32767.
    std::int16_t (**normals)[3];
    // blocks[j][i]: block column i of block row j.
    HField_Block_Struct** blocks;
};

class HField : public ObjectBase
{
public:
    // Hierarchy-capable with the hierarchy on, an identity transform, the
    // corners (-1, -1, -1) and (1, 1, 1) and empty grid data of its own.
    HField();
    ~HField() override;

    HField& operator=(const HField&) = delete;

    // The 16-bit height of pixel (x, y) of an image, y counted from the top
    // row, read from the image the caller hands on.
    using Image_Height_Fn = unsigned short (*)(const void* image, int x, int y);

    // Fills the grid from the width x height image (its bottom row becomes
    // row 0), raises corner1.y to the lowest height, smooths the field when
    // FLAG_SMOOTHED is set and builds the block grid. Throws when smoothing
    // finds no triangle around a vertex, or when the image is less than two
    // pixels wide or high. Whatever was allocated stays owned by the data.
    void Compute_HField(int width, int height, Image_Height_Fn heightAt, const void* image);
    // The vertex normals of the (xsize + 1) x (zsize + 1) vertices.
    void smooth_height_field(int xsize, int zsize);
    // Adds the upward unit normal of the triangle (x0, z0), (x1, z1),
    // (x2, z2) to sum; 0 (nothing added) when a vertex lies off the grid.
    static int add_single_normal(std::uint16_t** heights, int xsize, int zsize, int x0, int z0, int x1,
                                 int z1, int x2, int z2, double sum[3]);
    // v divided by its length, or (0, 1, 0) when it has next to none.
    static void normalize(double result[3], const double v[3]);
    // About sqrt(max_x) x sqrt(max_z) blocks with their height ranges, or
    // one block without FLAG_HIERARCHY.
    void build_hfield_blocks();

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Composes the transform into objectTransform and recomputes the box.
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED.
    void Invert() override;
    // The box of the two corners, carried through the transform.
    void Compute_BBox() override;

    // The three stages of the ray test, in height-field space: O and D are
    // the local ray (D not normalised), start the point where it enters
    // the region, worldRay the same ray in world space, and the depths
    // bound its parameter. Each tells whether it pushed a hit.
    bool block_traversal(const Vector3d& O, const Vector3d& D, const Vector3d& start,
                         IntersectionStack& stack, const Ray& worldRay, double mindist, double maxdist,
                         SceneThreadData* thread);
    bool dda_traversal(const Vector3d& O, const Vector3d& D, const Vector3d& start,
                       const HField_Block_Struct* block, IntersectionStack& stack, const Ray& worldRay,
                       double mindist, double maxdist, SceneThreadData* thread);
    bool intersect_pixel(int x, int z, const Vector3d& O, const Vector3d& D, double height1, double height2,
                         IntersectionStack& stack, const Ray& worldRay, double mindist, double maxdist,
                         SceneThreadData* thread);

    double corner1[3];
    double corner2[3];
    HField_Data* data;

protected:
    HField(const HField&) = default;

private:
    // The height of vertex (x, z).
    double Height(int x, int z) const { return data->heights[z][x]; }
};

} // namespace qel

#endif
