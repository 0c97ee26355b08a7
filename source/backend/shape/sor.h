// The surface of revolution: a profile of points (x = radius, y = height)
// turned about the object's y axis. Between consecutive points the squared
// radius is a cubic of the height matching the end radii and the slopes
// taken from the neighbouring points, so a ray meets a segment where a cubic
// in its depth vanishes. A closed surface adds a base disc at the lowest
// height and a cap disc at the highest.
#ifndef QEL_BACKEND_SHAPE_SOR_H
#define QEL_BACKEND_SHAPE_SOR_H

#include "backend/math/vector.h"
#include "backend/shape/bcyl.h"
#include "backend/shape/objectbase.h"
#include "backend/shape/profileshape.h"

namespace qel
{

// r^2(y) = a y^3 + b y^2 + c y + d over the segment's heights.
struct Sor_Segment
{
    double a, b, c, d;
};

using Sor_Segment_Data = Profile_Segment_Data<Sor_Segment>;

class Sor : public ObjectBase
{
public:
    // Hit kinds, in a hit's auxInt1.
    enum HitKind
    {
        BASE_HIT = 1,
        CAP_HIT = 2,
        SIDE_HIT = 3
    };

    // Closed, with no segments.
    Sor();
    ~Sor() override;

    Sor& operator=(const Sor&) = delete;

    // Builds the count segments from count + 3 points (heights strictly
    // increasing from the second to the second-to-last), the bounds, the disc
    // radii and the bounding cylinders. Once only.
    void Compute_Sor(const Vector2d* points, SceneThreadData* thread);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Within the radius of the first segment that spans the point's height;
    // open and closed surfaces answer alike.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // u: the angle about the axis over 2 pi; v: -1..0 on the base, 0..1 up
    // the side, 1..2 on the cap.
    void UVCoord(double result[2], const Intersection* hit, SceneThreadData* thread) const override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    void Compute_BBox() override;

    bool Intersect(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread);

    int count;
    Sor_Segment_Data* segment_data;
    double height_min;
    double height_max;
    double radius_min;
    double radius_max;
    double base_radius_sq;
    double cap_radius_sq;

protected:
    Sor(const Sor&) = default;

private:
    bool test_hit(const Ray& ray, IntersectionStack& stack, double depth, double sigma, int kind, int segment,
                  SceneThreadData* thread);
    double Bottom(int segment) const;
    double Top(int segment) const;
};

} // namespace qel

#endif
