// The sphere, and through a transform every ellipsoid: a sphere that is
// scaled non-uniformly or given a general transformation keeps that transform
// and is intersected in its own space. The static ray-sphere test serves the
// containers and bounds of other shapes as well.
#ifndef QEL_BACKEND_SHAPE_SPHERE_H
#define QEL_BACKEND_SHAPE_SPHERE_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Sphere : public ObjectBase
{
public:
    Sphere();
    // Destroys objectTransform.
    ~Sphere() override;

    Sphere& operator=(const Sphere&) = delete;

    // The two parameters at which the ray's line meets the sphere, in units of
    // the ray's direction as it is (a unit direction gives distances). Both
    // are reported whatever their signs; false when the origin is outside and
    // the centre behind, or when the line misses or only grazes.
    static bool Intersect(const Ray& ray, const double center[3], double radiusSquared, double* depth1,
                          double* depth2);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Whether the hits are those of WorldHits, unclipped: no transform and
    // no clipping object.
    bool PlainHits() const { return !isEllipsoid && clippedBy.empty(); }
    // The depths of a sphere without transform that All_Intersections
    // reports, near one first, with its counters and depth limits but no
    // clipping; their number.
    int WorldHits(const Ray& ray, SceneThreadData* thread, double depths[2]) const;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Spherical mapping: u around the y axis from +x, v from the bottom pole
    // (0) to the top (1).
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;
    // The box pre-test would cost about as much as the sphere test.
    bool Intersect_BBox(BBoxDirection, const float[3], const float[3], float) const override { return true; }

    // Set the first time the sphere gets objectTransform. First, so that it
    // lies in the tail of the base record.
    bool isEllipsoid;
    // Object space while there is a transform, world space otherwise.
    Vector3d center;
    double radius;

protected:
    Sphere(const Sphere&) = default;
};

} // namespace qel

#endif
