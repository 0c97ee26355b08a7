#include "backend/shape/cone.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// Lengths, radii and radius differences below this are taken as zero.
constexpr double kConeEpsilon = 1e-10;
// The accepted object-space depths (both ends excluded).
constexpr double kConeMinDepth = 1e-9;
constexpr double kConeMaxDepth = 1e7;
// How far outside (open shapes) or inside (closed shapes) of the surface a
// point still counts as inside.
constexpr double kInsideTolerance = 1e-10;

const char* const kDegenerateCone = "Degenerate cone/cylinder.";
const char* const kDegenerateCylinder = "Degenerate cylinder, base point = apex point.";

bool IsFinite(const MATRIX m)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m[i][j]))
                return false;
    return true;
}

// The frame that maps the unit shape onto one of the given radius whose z
// axis runs length units along the unit axis from origin. Throws the message
// (as from the function) when the radius is about zero or the frame would
// not be finite.
TRANSFORM CoordinateFrame(const Vector3d& origin, Vector3d axis, double radius, double length,
                          const char* function)
{
    if (!(std::fabs(radius) >= kConeEpsilon))
        throw qel_base::Exception(function, __FILE__, __LINE__, kDegenerateCone);
    TRANSFORM frame;
    Compute_Coordinate_Transform(&frame, origin, axis, radius, length);
    if (!IsFinite(frame.matrix) || !IsFinite(frame.inverse))
        throw qel_base::Exception(function, __FILE__, __LINE__, kDegenerateCone);
    return frame;
}

// The frame of the cylinder of the radius from base to top.
TRANSFORM CylinderFrame(const Vector3d& top, const Vector3d& base, double radius, const char* function)
{
    Vector3d axis = top - base;
    const double length = axis.length();
    if (!(length >= kConeEpsilon))
        throw qel_base::Exception("Compute_Cylinder_Data", __FILE__, __LINE__, kDegenerateCylinder);
    axis /= length;
    return CoordinateFrame(base, axis, radius, length, function);
}

inline bool InRange(double t)
{
    return t > kConeMinDepth && t < kConeMaxDepth;
}

} // namespace

Cone::Cone()
    : ObjectBase(0), end1(0.0, 0.0, 1.0), end2(0.0, 0.0, 0.0), radius1(1.0), radius2(0.0), startZ(0.0)
{
    Flags |= FLAG_CLOSED;
    objectTransform = Create_Transform();
    Make_BBox(bbox, -1.0, -1.0, 0.0, 2.0, 2.0, 1.0);
}

Cone::~Cone()
{
    Destroy_Transform(objectTransform);
}

void Cone::Cylinder()
{
    radius1 = 1.0;
    radius2 = 1.0;
    Flags |= FLAG_CYLINDER;
}

void Cone::Compute_Cone_Data()
{
    Vector3d top = end1, base = end2;
    double r1 = radius1, r2 = radius2;

    Vector3d axis = top - base;
    const double length = axis.length();
    if (!(length >= kConeEpsilon))
        throw qel_base::Exception("Compute_Cone_Data", __FILE__, __LINE__, kDegenerateCone);
    axis /= length;

    TRANSFORM frame;
    double z0 = 0.0;
    bool cylinder = std::fabs(r1 - r2) < kConeEpsilon;
    if (!cylinder)
    {
        // Make end1 the wider end.
        if (r1 < r2)
        {
            std::swap(top, base);
            std::swap(r1, r2);
            axis = -axis;
        }

        // The distance from the narrow end back to the apex.
        const double tip = length * r2 / (r1 - r2);
        const Vector3d origin = base - axis * tip;

        // A cone too thin to tell from a cylinder is made one.
        if ((r1 - r2) * length / (length + tip) >= kConeEpsilon)
        {
            z0 = tip / (length + tip);
            frame = CoordinateFrame(origin, axis, r1, length + tip, "Compute_Cone_Data");
            if (!std::isfinite(z0))
                throw qel_base::Exception("Compute_Cone_Data", __FILE__, __LINE__, kDegenerateCone);
        }
        else
            cylinder = true;
    }
    if (cylinder)
        frame = CylinderFrame(top, base, r1, "Compute_Cone_Data");

    end1 = top;
    end2 = base;
    radius1 = r1;
    radius2 = r2;
    startZ = z0;
    if (cylinder)
        Flags |= FLAG_CYLINDER;
    else
        Flags &= ~FLAG_CYLINDER;
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    *objectTransform = frame;
    Compute_BBox();
}

void Cone::Compute_Cylinder_Data()
{
    const TRANSFORM frame = CylinderFrame(end1, end2, radius1, "Compute_Cylinder_Data");
    startZ = 0.0;
    Flags |= FLAG_CYLINDER;
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    *objectTransform = frame;
    Compute_BBox();
}

int Cone::Intersect(const Ray& ray, CONE_INT* hits, SceneThreadData* thread) const
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Cone_Cylinder_Tests];

    Vector3d p, d;
    MInvTransPoint(p, ray.origin, objectTransform);
    MInvTransDirection(d, ray.direction, objectTransform);
    const double length = d.length();
    // A ray without a direction meets nothing.
    if (!(length > 0.0))
        return 0;
    d /= length;

    const double px = p[0], py = p[1], pz = p[2];
    const double dx = d[0], dy = d[1], dz = d[2];
    int count = 0;
    auto store = [&](double t, int side)
    {
        hits[count].depth = t / length;
        hits[count].side = side;
        ++count;
    };
    // A lateral hit counts between the two cap planes.
    auto lateral = [&](double t, double low)
    {
        if (!InRange(t))
            return;
        const double z = pz + t * dz;
        if (z >= low && z <= 1.0)
            store(t, SIDE_HIT);
    };

    const bool cylinder = (Flags & FLAG_CYLINDER) != 0;
    if (cylinder)
    {
        const double a = dx * dx + dy * dy;
        if (a > kConeEpsilon)
        {
            const double b = dx * px + dy * py;
            const double q = (1.0 - (px * px + py * py)) * a + b * b;
            if (q >= 0.0)
            {
                const double s = std::sqrt(q);
                lateral((s - b) / a, 0.0);
                lateral((-b - s) / a, 0.0);
            }
        }
    }
    else
    {
        const double a = dx * dx + dy * dy - dz * dz;
        const double b = dx * px + dy * py - dz * pz;
        const double c = px * px + py * py - pz * pz;
        if (std::fabs(a) >= kConeEpsilon)
        {
            const double q = b * b - a * c;
            if (q >= 0.0)
            {
                const double s = std::sqrt(q);
                lateral((-b - s) / a, startZ);
                lateral((s - b) / a, startZ);
            }
        }
        else if (std::fabs(b) > kConeEpsilon)
            lateral(-0.5 * c / b, startZ);
    }

    if ((Flags & FLAG_CLOSED) != 0 && std::fabs(dz) > kConeEpsilon)
    {
        auto cap = [&](double z, double radiusSquared, int side)
        {
            const double t = (z - pz) / dz;
            if (!InRange(t))
                return;
            const double x = px + t * dx;
            const double y = py + t * dy;
            if (x * x + y * y <= radiusSquared)
                store(t, side);
        };
        cap(1.0, 1.0, CAP_HIT);
        cap(startZ, cylinder ? 1.0 : startZ * startZ, BASE_HIT);
    }

    if (count > 0)
        ++stats[Cone_Cylinder_Tests_Succeeded];
    return count;
}

ObjectBase* Cone::Copy()
{
    Cone* copy = new Cone(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

bool Cone::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    CONE_INT hits[kMaxHits];
    const int count = Intersect(ray, hits, thread);
    bool found = false;
    for (int i = 0; i < count; ++i)
        if (PushUnclipped(this, stack, thread, hits[i].depth, ray.Evaluate(hits[i].depth), hits[i].side))
            found = true;
    return found;
}

bool Cone::Inside(const double point[3], SceneThreadData*) const
{
    double p[3];
    MInvTransPoint(p, point, objectTransform);
    const double x = p[0], y = p[1], z = p[2];
    const double e = (Flags & FLAG_CLOSED) != 0 ? -kInsideTolerance : kInsideTolerance;
    const double r2 = x * x + y * y;

    bool outside;
    if ((Flags & FLAG_CYLINDER) != 0)
        outside = r2 > 1.0 + e || z < -e || z > 1.0 + e;
    else
        outside = r2 > z * z + e || z < startZ - e || z > 1.0 + e;

    // Inside unless outside, turned over for an inverted shape.
    return outside == ((Flags & FLAG_INVERTED) != 0);
}

void Cone::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    Vector3d p;
    MInvTransPoint(p, hit->point, objectTransform);

    Vector3d n;
    switch (hit->auxInt1)
    {
    case BASE_HIT:
        n = Vector3d(0.0, 0.0, -1.0);
        break;
    case CAP_HIT:
        n = Vector3d(0.0, 0.0, 1.0);
        break;
    default:
        if ((Flags & FLAG_CYLINDER) != 0)
            n = Vector3d(p[0], p[1], 0.0);
        else
            n = Vector3d(p[0], p[1], -p[2]);
        // The apex itself has no normal of its own: take the axis away from
        // the cone.
        if (n.lengthSqr() == 0.0)
            n = Vector3d(0.0, 0.0, -1.0);
        break;
    }

    MTransNormal(n, n, objectTransform);
    n.normalize();
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Cone::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Cone::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Cone::Compute_BBox()
{
    // The unit shape's radius at z is |z| for a cone, so a lower cap below
    // z = -1 (a cone given a negative radius) is wider than the upper one.
    const double half = std::max(1.0, -startZ);
    Make_BBox(bbox, -half, -half, startZ, 2.0 * half, 2.0 * half, 1.0 - startZ);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
