#include "backend/shape/polygon.h"

#include <cmath>
#include <new>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Squared lengths at or below this count as zero when the plane is found.
constexpr double kPolygonZeroSquared = 1e-10;
// A point farther than this from the plane makes the polygon non-planar.
constexpr double kPolygonPlanarity = 1e-10;
// Parallel rays and the accepted plane-space distances (both ends included).
constexpr double kPolygonParallel = 1e-10;
constexpr double kPolygonMinDepth = 1e-8;
constexpr double kPolygonMaxDepth = 1e7;
// A box thinner than this on an axis is widened by twice it.
constexpr float kPolygonMinThickness = 0.001f;

bool IsFinite(const Vector3d& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool IsFinite(const MATRIX m)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m[i][j]))
                return false;
    return true;
}

// Writes the frame with origin o and orthonormal axes u, v, z into the
// transform: world to plane is the translation by -o followed by the matrix
// whose columns are the axes; plane to world is its inverse. False, with the
// transform undefined, when the inverse cannot be formed in finite numbers.
bool SetPlaneFrame(Transform_Struct* transform, const Vector3d& o, const Vector3d& u, const Vector3d& v,
                   const Vector3d& z)
{
    MATRIX& w = transform->inverse;
    for (int r = 0; r < 3; ++r)
    {
        w[r][0] = u[r];
        w[r][1] = v[r];
        w[r][2] = z[r];
        w[r][3] = 0.0;
    }
    w[3][0] = -dot(o, u);
    w[3][1] = -dot(o, v);
    w[3][2] = -dot(o, z);
    w[3][3] = 1.0;
    if (!IsFinite(w))
        return false;
    try
    {
        MInvers(transform->matrix, w);
    }
    catch (const qel_base::Exception&)
    {
        return false;
    }
    return IsFinite(transform->matrix);
}

// The world-space normal of the plane z = 0 of the transform's plane space.
Vector3d PlaneNormal(const Transform_Struct* transform)
{
    Vector3d n;
    MTransNormal(n, Vector3d(0.0, 0.0, 1.0), transform);
    n.normalize();
    return n;
}

} // namespace

Polygon::Polygon() : ObjectBase(0), normal(0.0, 0.0, 1.0), shared_data(nullptr)
{
    objectTransform = Create_Transform();
}

Polygon::~Polygon()
{
    if (shared_data != nullptr && --shared_data->references == 0)
    {
        if (shared_data->points != nullptr)
            QEL_FREE(shared_data->points);
        QEL_FREE(shared_data);
    }
    Destroy_Transform(objectTransform);
}

ObjectBase* Polygon::Copy()
{
    Polygon* copy = new Polygon(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    if (shared_data != nullptr)
        ++shared_data->references;
    return copy;
}

bool Polygon::Compute_Polygon(int number, const Vector3d* points)
{
    if (shared_data != nullptr)
        throw qel_base::Exception("Compute_Polygon", __FILE__, __LINE__, "Polygon data already computed.");

    const int count = (number > 0 && points != nullptr) ? number : 0;

    // The record is in place (and owned) before its array is asked for, so
    // that a failed allocation leaves nothing behind.
    Polygon_Data* data = static_cast<Polygon_Data*>(QEL_MALLOC(sizeof(Polygon_Data), "polygon points"));
    data->references = 1;
    data->point_count = 0;
    data->points = nullptr;
    shared_data = data;
    if (count > 0)
    {
        data->points = static_cast<Vector2d*>(
            QEL_MALLOC(static_cast<std::size_t>(count) * sizeof(Vector2d), "polygon points"));
        for (int k = 0; k < count; ++k)
            new (data->points + k) Vector2d(0.0, 0.0);
        data->point_count = count;
    }

    if (objectTransform == nullptr)
        objectTransform = Create_Transform();

    bool degenerate = false;
    bool finite = true;
    for (int k = 0; k < count; ++k)
        finite = finite && IsFinite(points[k]);

    // The plane: x towards the first point away from o, y towards the first
    // point after it off the line o-x, z their normal.
    Vector3d o, x, y, z;
    bool spanned = false;
    int i = 1;
    if (finite && count > 0)
    {
        o = points[0];
        for (; i < count; ++i)
        {
            x = points[i] - o;
            if (x.lengthSqr() > kPolygonZeroSquared)
                break;
        }
        for (int j = i + 1; j < count; ++j)
        {
            y = points[j] - o;
            z = cross(x, y);
            if (y.lengthSqr() > kPolygonZeroSquared && z.lengthSqr() > kPolygonZeroSquared)
            {
                spanned = true;
                break;
            }
        }
    }

    if (!spanned)
    {
        // No plane: a finite frame all the same, through the points' line
        // when there is one, so that the box still holds them.
        degenerate = true;
        if (finite && i < count)
        {
            y = x;
            const double ax = std::fabs(x[0]), ay = std::fabs(x[1]), az = std::fabs(x[2]);
            const Vector3d helper = (ax <= ay && ax <= az) ? Vector3d(1.0, 0.0, 0.0)
                                    : (ay <= az)           ? Vector3d(0.0, 1.0, 0.0)
                                                           : Vector3d(0.0, 0.0, 1.0);
            z = cross(x, helper);
        }
        else
        {
            y = Vector3d(0.0, 1.0, 0.0);
            z = Vector3d(0.0, 0.0, 1.0);
        }
    }

    // Right-handed axes: v along y, u in the plane at right angles to it.
    Vector3d u = cross(y, z);
    Vector3d v = cross(z, u);
    u.normalize();
    v.normalize();
    z.normalize();

    if (!IsFinite(u) || !IsFinite(v) || !IsFinite(z) || !SetPlaneFrame(objectTransform, o, u, v, z))
    {
        // Coordinates too large for the frame: keep the identity.
        degenerate = true;
        o = Vector3d(0.0, 0.0, 0.0);
        u = Vector3d(1.0, 0.0, 0.0);
        v = Vector3d(0.0, 1.0, 0.0);
        z = Vector3d(0.0, 0.0, 1.0);
        SetPlaneFrame(objectTransform, o, u, v, z);
    }

    for (int k = 0; k < count; ++k)
    {
        const Vector3d d = points[k] - o;
        const Vector2d p(dot(d, u), dot(d, v));
        if (std::isfinite(p[0]) && std::isfinite(p[1]))
            data->points[k] = p;
        else
            degenerate = true;
        if (!(std::fabs(dot(d, z)) <= kPolygonPlanarity))
            degenerate = true;
    }

    if (degenerate)
        Flags |= FLAG_DEGENERATE;

    normal = PlaneNormal(objectTransform);
    Compute_BBox();
    return !degenerate;
}

bool Polygon::in_polygon(int number, const Vector2d* points, double u, double v)
{
    if (number < 2)
        return false;

    bool inside = false;
    Vector2d start = points[0];
    Vector2d a = start;
    bool flagA = v <= a.y();
    int i = 1;
    while (i < number)
    {
        const Vector2d& b = points[i];
        const bool flagB = v <= b.y();
        if (flagA != flagB)
        {
            const bool side = (a.x() - b.x()) * (b.y() - v) >= (a.y() - b.y()) * (b.x() - u);
            if (side == (b.y() >= v))
                inside = !inside;
        }
        if (i < number - 2 && b.x() == start.x() && b.y() == start.y())
        {
            // b closes this outline; the next starts at the following point,
            // and the edge from b to it is not part of the polygon.
            start = points[i + 1];
            a = start;
            flagA = v <= a.y();
            i += 2;
        }
        else
        {
            a = b;
            flagA = flagB;
            ++i;
        }
    }
    return inside;
}

bool Polygon::Intersect(const Ray& ray, double* depth, SceneThreadData* thread) const
{
    if ((Flags & FLAG_DEGENERATE) != 0)
        return false;

    RenderStatistics& stats = thread->Stats();
    ++stats[Polygon_Tests];

    Vector3d p, d;
    MInvTransPoint(p, ray.origin, objectTransform);
    MInvTransDirection(d, ray.direction, objectTransform);
    const double length = d.length();
    if (!(length > 0.0))
        return false;
    d /= length;

    if (std::fabs(d.z()) < kPolygonParallel)
        return false;

    const double t = -p.z() / d.z();
    if (!(t >= kPolygonMinDepth && t <= kPolygonMaxDepth))
        return false;

    const int count = shared_data != nullptr ? shared_data->point_count : 0;
    if (count < 2)
        return false;

    if (!in_polygon(count, shared_data->points, p.x() + t * d.x(), p.y() + t * d.y()))
        return false;

    ++stats[Polygon_Tests_Succeeded];
    *depth = t / length;
    return true;
}

bool Polygon::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    double depth;
    if (!Intersect(ray, &depth, thread))
        return false;
    return PushUnclipped(this, stack, thread, depth, ray.Evaluate(depth));
}

bool Polygon::Inside(const double[3], SceneThreadData*) const
{
    return false;
}

void Polygon::Normal(double result[3], Intersection*, SceneThreadData*) const
{
    result[0] = normal[0];
    result[1] = normal[1];
    result[2] = normal[2];
}

void Polygon::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    normal = PlaneNormal(objectTransform);
    Compute_BBox();
}

void Polygon::Invert() {}

void Polygon::Compute_BBox()
{
    if (shared_data == nullptr || shared_data->point_count == 0)
        return;

    Vector3d low(2e10), high(-2e10);
    for (int k = 0; k < shared_data->point_count; ++k)
    {
        const Vector2d& p = shared_data->points[k];
        Vector3d w;
        MTransPoint(w, Vector3d(p.x(), p.y(), 0.0), objectTransform);
        for (int a = 0; a < 3; ++a)
        {
            if (w[a] < low[a])
                low[a] = w[a];
            if (w[a] > high[a])
                high[a] = w[a];
        }
    }
    // Kept within the range of every box, which single precision holds.
    for (int a = 0; a < 3; ++a)
    {
        if (low[a] < -kBoxLimit)
            low[a] = -kBoxLimit;
        if (high[a] > kBoxLimit)
            high[a] = kBoxLimit;
    }
    Make_BBox(bbox, low[0], low[1], low[2], high[0] - low[0], high[1] - low[1], high[2] - low[2]);
    for (int a = 0; a < 3; ++a)
    {
        if (std::fabs(bbox.lengths[a]) < kPolygonMinThickness)
        {
            bbox.corner[a] -= kPolygonMinThickness;
            bbox.lengths[a] += 2.0f * kPolygonMinThickness;
        }
    }
}

} // namespace qel
