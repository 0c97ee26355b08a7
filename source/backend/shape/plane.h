// The infinite plane: a solid half-space whose inside lies behind its normal.
// It keeps its equation normal . P + distance = 0 directly and takes an
// objectTransform only when a general transformation asks for one.
#ifndef QEL_BACKEND_SHAPE_PLANE_H
#define QEL_BACKEND_SHAPE_PLANE_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Plane : public ObjectBase
{
public:
    // The plane y = 0, unbounded, without objectTransform.
    Plane();
    ~Plane() override;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // A point on the plane is inside.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    // Turns the equation round; FLAG_INVERTED is not used.
    void Invert() override;
    // Unbounded, or the overlap of the boxes of the clipping objects that
    // bound their inside.
    void Compute_BBox() override;
    // The box is unbounded or cheap to miss anyway: every ray goes on.
    bool Intersect_BBox(BBoxDirection, const float[3], const float[3], float) const override { return true; }

    // The ray parameter of the hit, accepted within [1e-6, 1e7]; counts the
    // "Plane" statistics row.
    bool Intersect(const Ray& ray, double* depth, SceneThreadData* thread) const;

    // Unit normal and D of the equation normal . P + D = 0.
    Vector3d normal;
    double distance;

protected:
    Plane(const Plane&) = default;
};

} // namespace qel

#endif
