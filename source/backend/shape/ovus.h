// The ovus: an egg shape about the y axis made of three smoothly joined
// surfaces of revolution: the lower cap of a bottom sphere of radius B
// centred at the origin, the upper cap of a top sphere of radius T centred at
// (0, B, 0), and between them a band of a spindle torus whose generating
// circle touches both spheres. Position, orientation and size come from the
// object's own transform. Every hit carries the normal computed when it is
// found.
#ifndef QEL_BACKEND_SHAPE_OVUS_H
#define QEL_BACKEND_SHAPE_OVUS_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

// The messages of a scene's ovus whose radii the set-up refuses.
constexpr const char* kOvusNegativeRadiusMessage = "Both Ovus radii must be positive";
constexpr const char* kOvusSphereMessage = "Ovus second radius should be less than twice first radius\n"
                                           "Substituing a sphere to ovus as it would be identical & simpler";
constexpr const char* kOvusNotFiniteMessage = "Ovus radii must be finite numbers";

// What Compute_Ovus_Data makes of two radii.
enum class OvusRadii
{
    // The ovus is set up.
    Valid,
    // A radius is negative or not a number.
    Negative,
    // The top radius is at least twice the bottom one: the shape would be the
    // sphere of radius top centred at (0, bottom, 0).
    Sphere,
    // A radius, or a value derived from them, is infinite.
    NotFinite
};

class Ovus : public ObjectBase
{
public:
    // All values 0, an identity transform, the unbounded box.
    Ovus();
    // Destroys objectTransform.
    ~Ovus() override;

    Ovus& operator=(const Ovus&) = delete;

    // Sets the two radii and the band derived from them, then the box. Only
    // 0 <= top < 2 * bottom makes an ovus; any other pair is reported and
    // leaves the object unchanged.
    OvusRadii Compute_Ovus_Data(double bottom, double top);

    // For an object-space ray with a unit direction: the near and far hit of
    // the bottom sphere, of the top sphere and up to two hits of the band;
    // -100 where there is none. The band is solved only when the two caps do
    // not already give two hits.
    void Intersect_Ovus_Spheres(const Vector3d& origin, const Vector3d& direction, double* bottom1,
                                double* bottom2, double* top1, double* top2, double* band1, double* band2,
                                SceneThreadData* thread) const;
    // Spherical surface coordinates of a world point about (0, T/2, 0) in
    // object space; the point at that centre leaves the result unchanged.
    void CalcUV(const Vector3d& point, double result[2]) const;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The normal stored in the hit.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    // Composes into objectTransform and recomputes the box.
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED, which reverses Inside.
    void Invert() override;
    void Compute_BBox() override;

    // B: the bottom sphere's radius (centre at the origin).
    double bottom_radius;
    // T: the top sphere's radius (centre at (0, B, 0)).
    double top_radius;
    // h: distance from the y axis of the centre of the band's generating
    // circle, on the far side of the axis.
    double spindle_offset;
    // k: height of that centre.
    double spindle_height;
    // Heights at which the band meets the bottom and the top sphere.
    double bottom_limit;
    double top_limit;
    // c: radius of the band's generating circle.
    double spindle_radius;

protected:
    Ovus(const Ovus&) = default;
};

} // namespace qel

#endif
