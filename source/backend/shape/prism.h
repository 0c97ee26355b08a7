// The prism: a closed 2-D curve in (u, v) swept between two heights, u along
// object x and v along object z. The curve is one or more closed sub-curves,
// each a chain of linear, quadratic, cubic or Bezier segments. A linear sweep
// gives straight walls (u, h, v); a conic sweep scales the curve by the
// height, (u h, h, v h), so the walls lie on a cone with its apex at the
// origin. A closed prism also has flat caps at both heights. Inside and
// outside in (u, v) follow the even-odd rule, so nested sub-curves make
// holes. The segments are shared, with a reference count, by every copy.
#ifndef QEL_BACKEND_SHAPE_PRISM_H
#define QEL_BACKEND_SHAPE_PRISM_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

// One spline segment: (u(t), v(t)) = a t^3 + b t^2 + c t + d for t in 0..1,
// with its rectangle in object x and z (scaled by both heights for the conic
// sweep) and its unscaled 2-D bounds for the in-curve test.
struct Prism_Segment
{
    double box_min_x, box_min_z, box_max_x, box_max_z;
    double curve_min_v, curve_max_u, curve_max_v;
    Vector2d a, b, c, d;
};

struct Prism_Segment_Data
{
    int references;
    Prism_Segment* segments;
};

class Prism : public ObjectBase
{
public:
    // Spline and sweep types as the parser sets them.
    static constexpr int kLinearSpline = 1;
    static constexpr int kQuadraticSpline = 2;
    static constexpr int kCubicSpline = 3;
    static constexpr int kBezierSpline = 4;
    static constexpr int kLinearSweep = 1;
    static constexpr int kConicSweep = 2;

    // Hit kinds, kept in a hit's auxInt1; a wall hit keeps its segment in
    // auxInt2 and its spline parameter in auxReal.
    static constexpr int kLowerCap = 1;
    static constexpr int kUpperCap = 2;
    static constexpr int kWall = 3;

    // A closed linear prism without segments, an identity transform of its
    // own and the unbounded box.
    Prism();
    // Destroys objectTransform and gives up the segment data.
    ~Prism() override;

    Prism& operator=(const Prism&) = delete;

    // Builds the segments and every rectangle from the count points in
    // points (count as the parser set it; replaced by the segment count).
    // Throws when the segments already exist, when a segment needs a point
    // beyond the last, or for an unknown spline type; the segment data made
    // so far stays attached and goes with the prism.
    void Compute_Prism(const Vector2d* points, SceneThreadData* thread);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Between the heights (the upper one excluded) and within the curve at
    // the point's (scaled) u and v; reversed by FLAG_INVERTED.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Composes the transform into objectTransform and recomputes the box.
    void Transform(const Transform_Struct* transform) override;
    // Toggles FLAG_INVERTED.
    void Invert() override;
    // The swept rectangle between the heights, carried through the transform.
    void Compute_BBox() override;

    // Even-odd test of the 2-D point against the curve.
    bool in_curve(double u, double v, SceneThreadData* thread) const;
    // Whether the ray's projection on x and z overlaps the rectangle
    // x1..x2, z1..z2 over a depth interval ending at or beyond 1e-10.
    static bool test_rectangle(const Vector3d& P, const Vector3d& D, double x1, double z1, double x2,
                               double z2);

    // Points as set by the parser; after Compute_Prism, segments.
    int count;
    int spline_type;
    int sweep_type;
    double height_min;
    double height_max;
    double box_min_x, box_min_z, box_max_x, box_max_z;
    Prism_Segment_Data* segment_data;
    double curve_min_u, curve_min_v, curve_max_u, curve_max_v;

protected:
    Prism(const Prism&) = default;

private:
    // Pushes a hit at the unit-direction parameter sigma when it passes the
    // depth window and clipping; true when pushed.
    bool Push_Hit(const Ray& ray, double sigma, double len, int kind, int segment, double t,
                  IntersectionStack& stack, SceneThreadData* thread);
};

} // namespace qel

#endif
