// The lathe: a profile curve (x = distance from the y axis, y = height),
// a chain of linear, quadratic, cubic or Bezier spline segments, turned
// about the object's y axis. Every segment lies in a ring of the bounding
// cylinders; a ray is tested only against the segments whose ring it meets,
// nearest first, each by one polynomial in the segment's spline parameter.
#ifndef QEL_BACKEND_SHAPE_LATHE_H
#define QEL_BACKEND_SHAPE_LATHE_H

#include "backend/math/vector.h"
#include "backend/shape/bcyl.h"
#include "backend/shape/objectbase.h"
#include "backend/shape/profileshape.h"

namespace qel
{

// One profile segment: (x(t), y(t)) = a t^3 + b t^2 + c t + d for t in 0..1.
struct Lathe_Segment
{
    Vector2d a, b, c, d;
};

using Lathe_Segment_Data = Profile_Segment_Data<Lathe_Segment>;

class Lathe : public ObjectBase
{
public:
    enum SplineType
    {
        LINEAR_SPLINE = 1,
        QUADRATIC_SPLINE = 2,
        CUBIC_SPLINE = 3,
        BEZIER_SPLINE = 4
    };

    Lathe();
    ~Lathe() override;

    Lathe& operator=(const Lathe&) = delete;

    // Builds the segments of the count points, the bounds and the bounding
    // cylinders, and sets count to the number of segments. Once only.
    void Compute_Lathe(const Vector2d* points, SceneThreadData* thread);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // An odd number of profile crossings beyond the point's distance from
    // the axis, at its height.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // u: the angle about the axis over 2 pi; v: the position along the
    // profile, 0 to 1.
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;

    // The ray test; a standalone lathe may stop once no nearer hit can
    // follow, one inside a compound reports every hit.
    bool Intersect(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread);

    int spline_type;
    // The number of points until Compute_Lathe, then of segments.
    int count;
    Lathe_Segment_Data* segment_data;
    double height_min;
    double height_max;
    double radius_min;
    double radius_max;

protected:
    Lathe(const Lathe&) = default;

private:
    bool test_hit(const Ray& ray, IntersectionStack& stack, double depth, double t, int segment,
                  SceneThreadData* thread);
};

} // namespace qel

#endif
