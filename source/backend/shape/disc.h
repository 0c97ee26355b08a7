// A flat disc, optionally with a circular hole, whose inside is the half-space
// behind it. It works in a local frame in which it lies in z = 0 around the
// origin with normal +z; objectTransform maps that frame to the world.
#ifndef QEL_BACKEND_SHAPE_DISC_H
#define QEL_BACKEND_SHAPE_DISC_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Disc : public ObjectBase
{
public:
    // The unit disc in z = 0 with an identity objectTransform.
    Disc();
    ~Disc() override;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED.
    void Invert() override;
    void Compute_BBox() override;

    // Places the local frame at center with z along normal (normal must be of
    // unit length; a nearly axial one is snapped to +-z) and recomputes the box.
    void Compute_Disc();

    // Centre as given; not moved by transformations.
    Vector3d center;
    // Unit normal in world space.
    Vector3d normal;
    // -(center . normal) as given; not read by the disc itself.
    double planeConstant;
    // Squares of the hole radius (0: no hole) and of the outer radius.
    double innerRadiusSquared;
    double outerRadiusSquared;

protected:
    Disc(const Disc&) = default;
};

} // namespace qel

#endif
