#include "backend/shape/triangle.h"

#include <cmath>
#include <utility>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"

namespace qel
{

namespace
{

// Parallel rays and the accepted depth range (both ends included).
constexpr double kTriangleParallel = 1e-10;
constexpr double kTriangleMinDepth = 1e-6;
constexpr double kTriangleMaxDepth = 1e7;
// The box's margin around the vertices.
constexpr double kTriangleBoxMargin = 1e-10;
// Below this edge distance the smooth normal is that of vertex1.
constexpr double kSmoothMinFraction = 1e-10;
// Squared determinants and extents below this are no use for the smooth
// parameter.
constexpr double kSmoothTSquared = 1e-10;

bool IsFinite(const Vector3d& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The axis of the largest absolute component, ties going to the later axis.
int LargestAxis(const Vector3d& v)
{
    const double ax = std::fabs(v[0]), ay = std::fabs(v[1]), az = std::fabs(v[2]);
    if (ax > ay && ax > az)
        return 0;
    if (ax <= ay && ay > az)
        return 1;
    return 2;
}

// The two projection axes left when the dominant axis is dropped, in
// ascending order.
inline void ProjectionAxes(int dominant, int& u, int& v)
{
    u = dominant == 0 ? 1 : 0;
    v = dominant == 2 ? 1 : 2;
}

} // namespace

Triangle::Triangle() : Triangle(OBJ_PATCH) {}

Triangle::Triangle(int type)
    : ObjectBase(type), normal(0.0, 1.0, 0.0), distance(0.0), axes(0), vertex1(0.0, 0.0, 0.0),
      vertex2(1.0, 0.0, 0.0), vertex3(0.0, 1.0, 0.0)
{
}

ObjectBase* Triangle::Copy()
{
    return new Triangle(*this);
}

void Triangle::find_triangle_dominant_axis()
{
    set_dominant_axis(LargestAxis(normal));
}

bool Triangle::ComputePlane(bool* swapped)
{
    *swapped = false;
    normal = cross(vertex1 - vertex2, vertex3 - vertex2);
    const double length = normal.length();
    // A zero area, or vertices so far out that the plane cannot be formed.
    if (!(length > 0.0) || !std::isfinite(length))
    {
        Flags |= FLAG_DEGENERATE;
        return false;
    }
    normal /= length;
    distance = -dot(normal, vertex1);
    find_triangle_dominant_axis();

    int u, v;
    ProjectionAxes(dominant_axis(), u, v);
    if ((vertex2[u] - vertex1[u]) * (vertex2[v] - vertex3[v]) >
        (vertex2[v] - vertex1[v]) * (vertex2[u] - vertex3[u]))
    {
        std::swap(vertex1, vertex2);
        *swapped = true;
    }
    return true;
}

bool Triangle::Compute_Triangle()
{
    bool swapped;
    if (!ComputePlane(&swapped))
        return false;
    Compute_BBox();
    return true;
}

bool Triangle::Intersect(const Ray& ray, double* depth) const
{
    if ((Flags & FLAG_DEGENERATE) != 0)
        return false;

    const double nd = dot(normal, ray.direction);
    if (std::fabs(nd) < kTriangleParallel)
        return false;

    const double t = -(dot(normal, ray.origin) + distance) / nd;
    *depth = t;
    if (!(t >= kTriangleMinDepth && t <= kTriangleMaxDepth))
        return false;

    int u, v;
    ProjectionAxes(dominant_axis(), u, v);
    const double qu = ray.origin[u] + t * ray.direction[u];
    const double qv = ray.origin[v] + t * ray.direction[v];

    // Each directed edge keeps the inside on one side; points on an edge or
    // a vertex pass.
    const Vector3d* const corners[4] = {&vertex1, &vertex2, &vertex3, &vertex1};
    for (int k = 0; k < 3; ++k)
    {
        const Vector3d& a = *corners[k];
        const Vector3d& b = *corners[k + 1];
        if (!((b[v] - a[v]) * (b[u] - qu) >= (b[u] - a[u]) * (b[v] - qv)))
            return false;
    }
    return true;
}

bool Triangle::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Triangle_Tests];

    double depth;
    if (!Intersect(ray, &depth))
        return false;

    ++stats[Triangle_Tests_Succeeded];
    return PushUnclipped(this, stack, thread, depth, ray.Evaluate(depth));
}

bool Triangle::Inside(const double[3], SceneThreadData*) const
{
    return false;
}

void Triangle::Normal(double result[3], Intersection*, SceneThreadData*) const
{
    result[0] = normal[0];
    result[1] = normal[1];
    result[2] = normal[2];
}

void Triangle::Translate(const double vector[3], const Transform_Struct*)
{
    if ((Flags & FLAG_DEGENERATE) != 0)
        return;
    const Vector3d offset(vector[0], vector[1], vector[2]);
    vertex1 += offset;
    vertex2 += offset;
    vertex3 += offset;
    Compute_Triangle();
}

void Triangle::Scale(const double factors[3], const Transform_Struct*)
{
    if ((Flags & FLAG_DEGENERATE) != 0)
        return;
    for (int k = 0; k < 3; ++k)
    {
        vertex1[k] *= factors[k];
        vertex2[k] *= factors[k];
        vertex3[k] *= factors[k];
    }
    Compute_Triangle();
}

void Triangle::Transform(const Transform_Struct* transform)
{
    if ((Flags & FLAG_DEGENERATE) != 0)
        return;
    MTransPoint(vertex1, vertex1, transform);
    MTransPoint(vertex2, vertex2, transform);
    MTransPoint(vertex3, vertex3, transform);
    Compute_Triangle();
}

void Triangle::Invert() {}

void Triangle::Compute_BBox()
{
    double lower[3], upper[3];
    for (int k = 0; k < 3; ++k)
    {
        lower[k] = std::fmin(vertex1[k], std::fmin(vertex2[k], vertex3[k])) - kTriangleBoxMargin;
        upper[k] = std::fmax(vertex1[k], std::fmax(vertex2[k], vertex3[k])) + kTriangleBoxMargin;
        // Kept within the range of every box, which single precision holds.
        if (lower[k] < -kBoxLimit)
            lower[k] = -kBoxLimit;
        if (upper[k] > kBoxLimit)
            upper[k] = kBoxLimit;
    }
    Make_BBox(bbox, lower[0], lower[1], lower[2], upper[0] - lower[0], upper[1] - lower[1],
              upper[2] - lower[2]);
}

SmoothTriangle::SmoothTriangle()
    : Triangle(OBJ_PATCH), normal1(0.0, 1.0, 0.0), normal2(0.0, 1.0, 0.0), normal3(0.0, 1.0, 0.0),
      edge_perp(0.0, 0.0, 0.0)
{
}

ObjectBase* SmoothTriangle::Copy()
{
    return new SmoothTriangle(*this);
}

bool SmoothTriangle::Compute_Triangle()
{
    bool swapped;
    if (!ComputePlane(&swapped))
        return false;
    if (swapped)
        std::swap(normal1, normal2);
    const bool smooth = Compute_Smooth_Triangle();
    Compute_BBox();
    return smooth;
}

bool SmoothTriangle::Compute_Smooth_Triangle()
{
    set_smooth_axis(LargestAxis(vertex3 - vertex2));

    Vector3d e = vertex2 - vertex3;
    e /= e.length();
    const Vector3d f = vertex1 - vertex3;
    Vector3d w = e * dot(e, f) - f;
    w /= w.length();
    edge_perp = w / -dot(f, w);

    const double d1 = dot(normal1, normal);
    const double d2 = dot(normal2, normal);
    const double d3 = dot(normal3, normal);
    // A sliver so thin that no perpendicular can be formed counts as failing
    // too: its edge_perp would not be finite.
    if (IsFinite(edge_perp) && ((d1 < 0.0 && d2 < 0.0 && d3 < 0.0) || (d1 > 0.0 && d2 > 0.0 && d3 > 0.0)))
        return true;
    Flags |= FLAG_DEGENERATE;
    return false;
}

void SmoothTriangle::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    const Vector3d d = hit->point - vertex1;
    const double s = dot(d, edge_perp);
    if (s < kSmoothMinFraction)
    {
        result[0] = normal1[0];
        result[1] = normal1[1];
        result[2] = normal1[2];
        return;
    }

    // vertex1 + d / s lies on the line through vertex2 and vertex3; r is its
    // place from vertex2 (0) to vertex3 (1), measured on the smooth axis.
    const int a = smooth_axis();
    const double r = ((d[a] / s + vertex1[a]) - vertex2[a]) / (vertex3[a] - vertex2[a]);
    Vector3d n = ((normal3 - normal2) * r + (normal2 - normal1)) * s + normal1;
    const double length = n.length();
    // Normals that cancel (far outside the face) give the plane's.
    if (!(length > 0.0))
        n = normal;
    else
        n /= length;
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void SmoothTriangle::Scale(const double factors[3], const Transform_Struct* transform)
{
    if ((Flags & FLAG_DEGENERATE) != 0)
        return;
    Vector3d* const normals[3] = {&normal1, &normal2, &normal3};
    for (Vector3d* n : normals)
    {
        for (int k = 0; k < 3; ++k)
            (*n)[k] /= factors[k];
        n->normalize();
    }
    Triangle::Scale(factors, transform);
}

void SmoothTriangle::Transform(const Transform_Struct* transform)
{
    if ((Flags & FLAG_DEGENERATE) != 0)
        return;
    MTransNormal(normal1, normal1, transform);
    MTransNormal(normal2, normal2, transform);
    MTransNormal(normal3, normal3, transform);
    Triangle::Transform(transform);
}

void SmoothTriangle::Invert() {}

double SmoothTriangle::Calculate_Smooth_T(const Vector3d& point, const Vector3d& p1, const Vector3d& p2,
                                          const Vector3d& p3)
{
    const Vector3d a = point - p1;
    const Vector3d b = p2 - p3;
    const Vector3d c = p2 - p1;

    // Where the line p1 + lambda a meets the line p2 + k (p3 - p2), in the
    // first projection that can tell.
    double k;
    double det = a.x() * b.y() - b.x() * a.y();
    if (det * det >= kSmoothTSquared)
        k = (c.y() * a.x() - c.x() * a.y()) / det;
    else
    {
        det = a.x() * b.z() - b.x() * a.z();
        if (det * det >= kSmoothTSquared)
            k = (c.z() * a.x() - c.x() * a.z()) / det;
        else
        {
            det = a.y() * b.z() - b.y() * a.z();
            if (det * det >= kSmoothTSquared)
                k = (c.z() * a.y() - c.y() * a.z()) / det;
            else
                return 0.0;
        }
    }

    const Vector3d e = p2 + (p3 - p2) * k;
    for (int axis = 0; axis < 3; ++axis)
    {
        const double extent = e[axis] - p1[axis];
        if (extent * extent >= kSmoothTSquared)
            return a[axis] / extent;
    }
    return 0.0;
}

double SmoothTriangle::Calculate_Smooth_T(const double point[3], const double p1[3], const double p2[3],
                                          const double p3[3])
{
    return Calculate_Smooth_T(Vector3d(point[0], point[1], point[2]), Vector3d(p1[0], p1[1], p1[2]),
                              Vector3d(p2[0], p2[1], p2[2]), Vector3d(p3[0], p3[1], p3[2]));
}

} // namespace qel
