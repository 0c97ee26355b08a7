// The sphere sweep: the union of the spheres whose centre C(t) and radius
// r(t) move along a spline through a list of modeling spheres. Each segment
// of the spline is linear, Catmull-Rom or a uniform cubic B-spline in
// t in [0, 1]. A ray is tested against the spheres at the segment joints,
// the flat end discs of every segment and every segment's envelope, on which
// the ray point meets both the sphere equation and its t-derivative; the
// candidates are sorted and those inside the union are filtered out by an
// entry/exit level count.
#ifndef QEL_BACKEND_SHAPE_SPHERESWEEP_H
#define QEL_BACKEND_SHAPE_SPHERESWEEP_H

#include "backend/math/vector.h"
#include "backend/shape/complexscratch.h"
#include "backend/shape/objectbase.h"

namespace qel
{

struct Sphere_Sweep_Sphere_Struct
{
    Vector3d center;
    double radius = 0.0;
};

struct Sphere_Sweep_Segment_Struct
{
    // The spheres at t = 0 and t = 1.
    Sphere_Sweep_Sphere_Struct end_spheres[2];
    // C'(0) and C'(1), r'(0) and r'(1).
    Vector3d end_center_slopes[2];
    double end_radius_slopes[2] = {0.0, 0.0};
    // 2 for linear segments, 4 for cubic ones.
    int coefficient_count = 0;
    // C(t) = c0 + c1 t + c2 t^2 + c3 t^3, r(t) likewise.
    Vector3d center_coefficients[4];
    double radius_coefficients[4] = {0.0, 0.0, 0.0, 0.0};
};

// Weights of a segment's four modeling spheres in each power of t (row j is
// the coefficient of t^j).
extern const double Catmull_Rom_Matrix[4][4];
extern const double B_Matrix[4][4];
// 60 / C(6, i) and 2520 / C(10, i): the factors that turn power coefficients
// on [0, 1] into scaled Bernstein coefficients.
extern const int lcm_bezier_01[2][11];

class SphereSweep : public ObjectBase
{
public:
    enum Interpolation : int
    {
        kUnset = -1,
        kLinear = 0,
        kCatmullRom = 1,
        kBSpline = 2
    };

    // Records the envelope of one segment can give: two discs and a sphere
    // pair for each of at most ten roots.
    static constexpr int kSegmentRecords = kSphereSweepSegmentRecords;

    // No spheres, no transform, the unbounded box.
    SphereSweep();
    ~SphereSweep() override;

    SphereSweep& operator=(const SphereSweep&) = delete;

    // (Re)builds the segments and joint spheres from the modeling spheres;
    // the arrays are allocated on the first call and reused afterwards.
    void Compute();

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Whether some segment's sphere S(t), 0 <= t <= 1, holds the point;
    // FLAG_INVERTED reverses the answer.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The normal stored with the hit.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Without a transform the modeling spheres move and Compute runs again;
    // with one (or for a non-uniform scale) the step is composed into it.
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Rotate(const double angles[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;
    // The box over the modeling spheres (twice the radius for Catmull-Rom),
    // widened to hold every segment's swept spheres.
    void Compute_BBox() override;

    // The ray origin + depth direction (direction of unit length) against a
    // sphere: both crossings into out[0] and out[1]. False when it misses,
    // or when the origin is outside and the sphere lies behind it.
    static bool Intersect_Sphere(const Vector3d& origin, const Vector3d& direction,
                                 const Sphere_Sweep_Sphere_Struct& sphere,
                                 Sphere_Sweep_Intersection_Structure* out);
    // The end discs and the envelope of one segment; writes at most capacity
    // records (surplus ones are dropped) and returns how many it wrote.
    static int Intersect_Segment(const Vector3d& origin, const Vector3d& direction,
                                 const Sphere_Sweep_Segment_Struct& segment,
                                 Sphere_Sweep_Intersection_Structure* out, int capacity,
                                 SceneThreadData* thread);
    // Ascending depth: -1, 0 or 1.
    static int Comp_Isects(const Sphere_Sweep_Intersection_Structure& a,
                           const Sphere_Sweep_Intersection_Structure& b);
    // Removes the records of a sorted list that lie inside the union;
    // returns the new count.
    static int Find_Valid_Points(Sphere_Sweep_Intersection_Structure* records, int count,
                                 const Vector3d& direction);
    // The roots of a polynomial of degree 6 or 10 (coefficients highest power
    // first) when its Bernstein coefficients on [0, 1] change sign; none
    // otherwise.
    static int bezier_01(int degree, const double* coefficients, double* roots, bool sturm, double epsilon,
                         SceneThreadData* thread);
    // Whether the Bernstein coefficients on [0, 1] of the polynomial
    // (degree 6 or 10, highest power first) take both signs.
    static bool Bernstein_Sign_Change(int degree, const double* coefficients);

    // The centre and radius of a segment at t.
    static Vector3d Center_At(const Sphere_Sweep_Segment_Struct& segment, double t);
    static double Radius_At(const Sphere_Sweep_Segment_Struct& segment, double t);

    int interpolation;
    int modeling_sphere_count;
    Sphere_Sweep_Sphere_Struct* modeling_spheres;
    int sphere_count;
    Sphere_Sweep_Sphere_Struct* spheres;
    int segment_count;
    Sphere_Sweep_Segment_Struct* segments;
    // Hits at depths up to this are not reported.
    double tolerance;

protected:
    SphereSweep(const SphereSweep&) = default;

private:
    // Frees the arrays derived by Compute.
    void Release_Derived();
};

} // namespace qel

#endif
