// The flat triangle and the smooth triangle, which interpolates one normal
// per vertex across its face. Both are patches: no inside, at most one hit
// per ray. They keep no transform: every transformation moves the vertices
// and recomputes the plane. The ray test works in the 2-D projection that
// drops the axis along which the normal is largest.
#ifndef QEL_BACKEND_SHAPE_TRIANGLE_H
#define QEL_BACKEND_SHAPE_TRIANGLE_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

class Triangle : public ObjectBase
{
public:
    // OBJ_PATCH, the default vertices and normal, the unbounded box.
    Triangle();
    // The same with the given object-kind word.
    explicit Triangle(int type);
    ~Triangle() override = default;

    Triangle& operator=(const Triangle&) = delete;

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Always false.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The plane's normal, whatever side the ray came from.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // These (and Rotate, through Transform) move the vertices and recompute
    // the triangle; a degenerate triangle ignores them.
    void Translate(const double vector[3], const Transform_Struct* transform) override;
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    void Transform(const Transform_Struct* transform) override;
    // Nothing to turn inside out.
    void Invert() override;
    // The vertices' box, widened by 1e-10 on every side.
    void Compute_BBox() override;
    // The triangle test is as cheap as the box test.
    bool Intersect_BBox(BBoxDirection, const float[3], const float[3], float) const override { return true; }

    // Derives normal, distance and the dominant axis, orders the vertices for
    // the edge tests and recomputes the box. False, with FLAG_DEGENERATE set
    // and the box left as it was, for a triangle of zero area (or with
    // coordinates whose cross product is not finite).
    virtual bool Compute_Triangle();

    // Sets the dominant axis from normal: the axis of its largest absolute
    // component, ties going to the later axis.
    void find_triangle_dominant_axis();

    // The ray test: whether the ray hits, with the depth in units of the
    // ray's own direction.
    bool Intersect(const Ray& ray, double* depth) const;

    // The two fields packed in axes: bits 0-1 and 2-3.
    int dominant_axis() const { return axes & 0x3; }
    int smooth_axis() const { return (axes >> 2) & 0x3; }
    void set_dominant_axis(int axis) { axes = static_cast<unsigned char>((axes & ~0x3) | (axis & 0x3)); }
    void set_smooth_axis(int axis) { axes = static_cast<unsigned char>((axes & ~0xC) | ((axis & 0x3) << 2)); }

    // Unit normal of the plane: normal . p + distance = 0 on it.
    Vector3d normal;
    double distance;
    // dominant_axis in bits 0-1, smooth_axis (smooth triangles) in bits 2-3.
    unsigned char axes;
    Vector3d vertex1;
    Vector3d vertex2;
    Vector3d vertex3;

protected:
    Triangle(const Triangle&) = default;

    // Steps of Compute_Triangle shared with the smooth triangle: the plane,
    // the dominant axis and the vertex order. False for a zero area; swapped
    // tells whether vertex1 and vertex2 were exchanged.
    bool ComputePlane(bool* swapped);
};

class SmoothTriangle : public Triangle
{
public:
    SmoothTriangle();
    ~SmoothTriangle() override = default;

    SmoothTriangle& operator=(const SmoothTriangle&) = delete;

    ObjectBase* Copy() override;
    // The vertex normals blended across the face, normalised; normal1 as it
    // is at vertex1.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    // Also carries the vertex normals (divided by the factors, normalised).
    void Scale(const double factors[3], const Transform_Struct* transform) override;
    // Also carries the vertex normals (as normals, not normalised).
    void Transform(const Transform_Struct* transform) override;
    void Invert() override;

    // The flat triangle's set-up (the vertex swap exchanging normal1 and
    // normal2 as well), then the interpolation data; the box is recomputed
    // unless the area is zero. False when the area is zero or the vertex
    // normals do not all lie on one side of the face.
    bool Compute_Triangle() override;

    // Sets smooth_axis and edge_perp; false, with FLAG_DEGENERATE set, when
    // the vertex normals do not all lie strictly on one side of the face.
    bool Compute_Smooth_Triangle();

    // The fraction of the way from p1 to the edge p2-p3 at which the point
    // lies, along the line from p1 through it: 0 at p1, 1 on the edge; 0 when
    // the lines cannot be intersected.
    static double Calculate_Smooth_T(const Vector3d& point, const Vector3d& p1, const Vector3d& p2,
                                     const Vector3d& p3);
    static double Calculate_Smooth_T(const double point[3], const double p1[3], const double p2[3],
                                     const double p3[3]);

    Vector3d normal1;
    Vector3d normal2;
    Vector3d normal3;
    // (p - vertex1) . edge_perp is 0 on the line through vertex1 parallel to
    // the edge vertex2-vertex3 and 1 on that edge.
    Vector3d edge_perp;

protected:
    SmoothTriangle(const SmoothTriangle&) = default;
};

} // namespace qel

#endif
