// The quadric: the surface f(x, y, z) = 0 of a general second-degree
// polynomial, f = A x^2 + E y^2 + H z^2 + B xy + C xz + F yz + D x + G y + I z + J,
// with the points where f <= 0 inside. It keeps no transform of its own: a
// transformation rewrites the ten coefficients. Besides the usual box it
// offers an analytic box computed from the coefficients within given limits
// and the boxes of its clipping objects; the parser and the bounding of CSG
// intersections use it.
#ifndef QEL_BACKEND_SHAPE_QUADRIC_H
#define QEL_BACKEND_SHAPE_QUADRIC_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Plane;

class Quadric : public ObjectBase
{
public:
    // x^2 + y^2 + z^2 + 1: no real surface until the parser fills it in.
    Quadric();
    ~Quadric() override;

    Quadric& operator=(const Quadric&) = delete;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // f(point) <= 0; inversion negates the coefficients instead of using
    // FLAG_INVERTED here.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The normalised gradient; (1, 0, 0) where the gradient vanishes.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Rewrites the coefficients (M' = N M N^T with N the inverse matrix) and
    // carries the box through the transform.
    void Transform(const Transform_Struct* transform) override;
    // Negates the coefficients and toggles FLAG_INVERTED.
    void Invert() override;
    // The analytic box within the parser's limits of -2e10 .. 2e10.
    void Compute_BBox() override;

    // The analytic box within the limits min .. max, which also serve as
    // working storage and are changed. The box is replaced only by a smaller
    // one; it bounds the quadric's inside (and so its surface) within the
    // limits and the boxes of the clipping objects.
    void Compute_BBox(double min[3], double max[3]);
    void Compute_BBox(Vector3d& min, Vector3d& max) { Compute_BBox(min.data(), max.data()); }

    // The two parameters at which the ray's line meets the surface, in units
    // of the ray's direction as it is. A ray along which f is linear gives its
    // one crossing and 1e7, which callers always reject.
    bool Intersect(const Ray& ray, double* depth1, double* depth2) const;

    // The upper-triangular matrix form, rows and columns x, y, z, 1, so that
    // f(p) = (p, 1) M (p, 1)^T; and back from any matrix of that quadratic
    // form.
    void Quadric_To_Matrix(MATRIX matrix) const;
    void Matrix_To_Quadric(const MATRIX matrix);

    // A box holding the inside of the plane: unbounded except on the axis
    // the plane is perpendicular to, if any.
    static void Compute_Plane_Min_Max(const Plane* plane, double min[3], double max[3]);
    static void Compute_Plane_Min_Max(const Plane* plane, Vector3d& min, Vector3d& max)
    {
        Compute_Plane_Min_Max(plane, min.data(), max.data());
    }

    // A (x^2), E (y^2), H (z^2).
    Vector3d square_terms;
    // B (xy), C (xz), F (yz).
    Vector3d mixed_terms;
    // D (x), G (y), I (z).
    Vector3d linear_terms;
    // J.
    double constant;
    // Set once Compute_BBox(min, max) has replaced the box by its analytic
    // result; the parser then drops bounding objects it finds unnecessary.
    bool analytic_box;

protected:
    Quadric(const Quadric&) = default;
};

} // namespace qel

#endif
