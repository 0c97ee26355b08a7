// The torus: the surface swept by a circle of radius r (the minor radius)
// whose centre runs around a circle of radius R (the major radius) in the x-z
// plane about the origin, with y as its axis. Position, orientation and size
// come from the object's own transform. A ray is first tested against a thick
// cylinder that encloses the torus; only rays that meet it are solved as a
// quartic in the ray parameter.
#ifndef QEL_BACKEND_SHAPE_TORUS_H
#define QEL_BACKEND_SHAPE_TORUS_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Torus : public ObjectBase
{
public:
    // Zero radii and an identity transform of its own.
    Torus();
    // Destroys objectTransform.
    ~Torus() override;

    Torus& operator=(const Torus&) = delete;

    // The ray parameters (of the world ray as it is) at which the ray's line
    // meets the torus, 0 to 4 of them written to depths, whatever their
    // signs; counts the torus and the bound rows.
    int Intersect(const Ray& ray, double depths[4], SceneThreadData* thread) const;
    // Whether a ray with a unit direction meets the region h1 <= y <= h2,
    // r1 <= x^2 + z^2 <= r2 (r1 and r2 are squared radii) ahead of its origin.
    bool Test_Thick_Cylinder(const Vector3d& origin, const Vector3d& direction, double h1, double h2,
                             double r1, double r2) const;
    // The surface coordinates of a world point: u around the y axis, v
    // around the tube, both in [0, 1].
    void CalcUV(const Vector3d& point, double result[2]) const;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Within the tube (the surface included), reversed by FLAG_INVERTED.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // Away from the nearest point of the circle of tube centres.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    // Composes the transform into objectTransform and recomputes the box.
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;

    // R, the radius of the circle of tube centres.
    double major_radius;
    // r, the radius of the tube.
    double minor_radius;

protected:
    Torus(const Torus&) = default;
};

} // namespace qel

#endif
