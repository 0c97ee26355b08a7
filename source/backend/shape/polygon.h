// A flat polygon of any number of corners, possibly with holes. The points
// are kept as 2-D coordinates in the polygon's own plane, where it lies in
// z = 0; objectTransform maps that plane space to the world. The point list
// holds one or more closed outlines, each repeating its first point at its
// end; a point inside an odd number of outlines is inside the polygon. The
// points are shared, reference-counted, between copies. No inside.
#ifndef QEL_BACKEND_SHAPE_POLYGON_H
#define QEL_BACKEND_SHAPE_POLYGON_H

#include "backend/math/vector.h"
#include "backend/shape/objectbase.h"

namespace qel
{

// The plane-space points of a polygon, shared by its copies. Record and array
// come from the tracked allocator.
struct Polygon_Data
{
    // Polygons sharing the record (touched only on the parser's thread).
    int references;
    int point_count;
    Vector2d* points;
};

class Polygon : public ObjectBase
{
public:
    // No points yet, an identity objectTransform, normal +z.
    Polygon();
    // Releases this polygon's share of the points and its transform.
    ~Polygon() override;

    Polygon& operator=(const Polygon&) = delete;

    // Builds the plane frame, the shared points, the normal and the box from
    // number 3-D points. Returns false, and sets FLAG_DEGENERATE, when the
    // points do not span a plane (fewer than three distinct points, all in a
    // line, coordinates that are not finite) or do not lie in one; such a
    // polygon is never hit and keeps a finite frame. A second call throws
    // "Polygon data already computed.".
    bool Compute_Polygon(int number, const Vector3d* points);

    // The ray test: whether the ray hits, with the depth in units of the
    // ray's own direction.
    bool Intersect(const Ray& ray, double* depth, SceneThreadData* thread) const;

    // The crossing-parity test of (u, v) against the closed outlines of the
    // number points.
    static bool in_polygon(int number, const Vector2d* points, double u, double v);

    ObjectBase* Copy() override;
    bool All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread) override;
    // Always false.
    bool Inside(const double point[3], SceneThreadData* thread) const override;
    // The plane's normal, whatever the hit.
    void Normal(double result[3], Intersection* hit, SceneThreadData* thread) const override;
    void Transform(const Transform_Struct* transform) override;
    // Nothing to turn inside out.
    void Invert() override;
    // The box of the points, at least 0.002 thick on every axis. Unchanged
    // while there are no points.
    void Compute_BBox() override;

    // World-space unit normal of the plane.
    Vector3d normal;
    // Null until Compute_Polygon has run.
    Polygon_Data* shared_data;

protected:
    // Shares the base fields and shared_data; Copy takes its own transform
    // and reference.
    Polygon(const Polygon&) = default;
};

} // namespace qel

#endif
