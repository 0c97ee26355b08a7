// The axis-aligned box; rotated or sheared boxes keep a transform and are
// intersected in their own space. The static slab test, which also names the
// faces a ray enters and leaves by, runs Intersect_Box_Slabs (bounding/bbox.h,
// which the BSP tree uses directly) in the space of a transform; it serves
// the box containers of other shapes and the height field's bound.
#ifndef QEL_BACKEND_SHAPE_BOX_H
#define QEL_BACKEND_SHAPE_BOX_H

#include "backend/bounding/bbox.h"
#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Box : public ObjectBase
{
public:
    // Face codes of Intersect and of a hit's auxInt1.
    enum Side
    {
        kSideNone = kBoxSideNone,
        kSideX1 = kBoxSideX1,
        kSideX2 = kBoxSideX2,
        kSideY1 = kBoxSideY1,
        kSideY2 = kBoxSideY2,
        kSideZ1 = kBoxSideZ1,
        kSideZ2 = kBoxSideZ2
    };

    Box();
    // Destroys objectTransform.
    ~Box() override;

    Box& operator=(const Box&) = delete;

    // Entry and exit parameters of the ray with the box of the two corners,
    // in the space of the transform when one is given (null: world space),
    // with the faces of entry and exit. The parameters are those of the world
    // ray (its direction is not normalised).
    static bool Intersect(const Ray& ray, const Transform_Struct* transform, const double corner1[3],
                          const double corner2[3], double* depth1, double* depth2, int* side1, int* side2);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // Raises "Unknown box side in Box_Normal()." for a hit without a face.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Unfolded-cube mapping; the same error as Normal for a hit without a face.
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;
    // The slab test costs no more than the box pre-test.
    bool Intersect_BBox(BBoxDirection, const float[3], const float[3], float) const override { return true; }

    // Object space; corner1 <= corner2 on every axis.
    Vector3d corner1;
    Vector3d corner2;

protected:
    Box(const Box&) = default;
};

} // namespace qel

#endif
