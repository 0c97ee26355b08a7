#include "backend/shape/prism.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/math/polynomialsolver.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Direction components, heights and divisors below this count as zero.
constexpr double kZero = 1e-10;
// Points closer than this on both axes are the same point.
constexpr double kSamePoint = 1e-10;
// Accepted depths lie strictly between these.
constexpr double kDepthTolerance = 1e-4;
constexpr double kMaxDistance = 1e7;
// In-curve roots this close to a segment's end are at that end; the side
// of the line the segment lies on is taken this far inside it.
constexpr double kEndRoot = 1e-9;
constexpr double kEndStep = 1e-6;
// Start values of the running minima and maxima, and the interval of a slab
// the ray runs parallel to.
constexpr double kBig = 2e10;

bool SamePoint(const Vector2d& a, const Vector2d& b)
{
    return std::fabs(a[0] - b[0]) < kSamePoint && std::fabs(a[1] - b[1]) < kSamePoint;
}

// The two ends of [lo, hi] scaled by both heights, in order.
void ScaleByHeights(double& lo, double& hi, double h1, double h2)
{
    const double v[4] = {lo * h1, lo * h2, hi * h1, hi * h2};
    lo = std::min(std::min(v[0], v[1]), std::min(v[2], v[3]));
    hi = std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
}

// The point of the segment at t, and its derivative.
inline Vector2d At(const Prism_Segment& s, double t)
{
    return ((s.a * t + s.b) * t + s.c) * t + s.d;
}

inline Vector2d Slope(const Prism_Segment& s, double t)
{
    return (s.a * (3.0 * t) + s.b * 2.0) * t + s.c;
}

} // namespace

Prism::Prism()
    : ObjectBase(OBJ_STURM_CAPABLE), count(0), spline_type(kLinearSpline), sweep_type(kLinearSweep),
      height_min(0.0), height_max(0.0), box_min_x(0.0), box_min_z(0.0), box_max_x(0.0), box_max_z(0.0),
      segment_data(nullptr), curve_min_u(0.0), curve_min_v(0.0), curve_max_u(0.0), curve_max_v(0.0)
{
    Flags |= FLAG_CLOSED;
    Make_Unbounded_BBox(bbox);
    objectTransform = Create_Transform();
}

Prism::~Prism()
{
    if (segment_data != nullptr && --segment_data->references == 0)
    {
        if (segment_data->segments != nullptr)
            QEL_FREE(segment_data->segments);
        QEL_FREE(segment_data);
    }
    Destroy_Transform(objectTransform);
}

ObjectBase* Prism::Copy()
{
    Prism* copy = new Prism(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    if (segment_data != nullptr)
        ++segment_data->references;
    return copy;
}

void Prism::Compute_Prism(const Vector2d* P, SceneThreadData* thread)
{
    constexpr const char* kFunction = "Compute_Prism";
    if (segment_data != nullptr)
        throw qel_base::Exception(kFunction, __FILE__, __LINE__, "Prism segments are already defined.");

    const int points = std::max(count, 0);
    // The record is attached before its array is asked for, so that a failed
    // allocation leaves nothing unowned.
    Prism_Segment_Data* data =
        static_cast<Prism_Segment_Data*>(QEL_MALLOC(sizeof(Prism_Segment_Data), "prism segments"));
    data->references = 1;
    data->segments = nullptr;
    segment_data = data;
    data->segments = static_cast<Prism_Segment*>(
        QEL_MALLOC(static_cast<std::size_t>(std::max(points, 1)) * sizeof(Prism_Segment), "prism segments"));
    for (int k = 0; k < std::max(points, 1); ++k)
        new (data->segments + k) Prism_Segment();

    const PolynomialStatistics counters =
        thread != nullptr ? thread->PolynomialCounters() : PolynomialStatistics();

    double xmin = kBig, zmin = kBig, xmax = -kBig, zmax = -kBig;
    // The first on-curve point of the current sub-curve, which closes it.
    const bool leadingControl = spline_type == kQuadraticSpline || spline_type == kCubicSpline;
    Vector2d first;
    if (points > (leadingControl ? 1 : 0))
        first = P[leadingControl ? 1 : 0];
    int i = 0;
    int n = 0;
    while (i < points - 1)
    {
        if (spline_type < kLinearSpline || spline_type > kBezierSpline)
            throw qel_base::Exception(kFunction, __FILE__, __LINE__,
                                      "Unknown spline type in Compute_Prism().");
        if ((spline_type == kQuadraticSpline && i + 2 >= points) ||
            (spline_type == kCubicSpline && i + 3 >= points))
            throw qel_base::Exception(kFunction, __FILE__, __LINE__, "Too few points in prism.");
        if (spline_type == kBezierSpline && i + 3 >= points)
            throw qel_base::Exception(kFunction, __FILE__, __LINE__,
                                      "Too few points in prism. Prism not closed? Control points missing?");

        const Vector2d* p = P + i;
        Prism_Segment& s = data->segments[n];
        double u[4], v[4];
        switch (spline_type)
        {
        case kLinearSpline:
            s.a = Vector2d();
            s.b = Vector2d();
            s.c = p[1] - p[0];
            s.d = p[0];
            u[0] = u[2] = p[0][0];
            u[1] = u[3] = p[1][0];
            v[0] = v[2] = p[0][1];
            v[1] = v[3] = p[1][1];
            break;
        case kQuadraticSpline:
            s.a = Vector2d();
            s.b = p[0] * 0.5 - p[1] + p[2] * 0.5;
            s.c = (p[2] - p[0]) * 0.5;
            s.d = p[1];
            u[0] = u[2] = p[1][0];
            u[1] = u[3] = p[2][0];
            v[0] = v[2] = p[1][1];
            v[1] = v[3] = p[2][1];
            break;
        case kCubicSpline:
            s.a = p[0] * -0.5 + p[1] * 1.5 - p[2] * 1.5 + p[3] * 0.5;
            s.b = p[0] - p[1] * 2.5 + p[2] * 2.0 - p[3] * 0.5;
            s.c = (p[2] - p[0]) * 0.5;
            s.d = p[1];
            u[0] = u[2] = p[1][0];
            u[1] = u[3] = p[2][0];
            v[0] = v[2] = p[1][1];
            v[1] = v[3] = p[2][1];
            break;
        default: // Bezier: runs from its fourth control point to its first.
            s.a = p[0] - p[1] * 3.0 + p[2] * 3.0 - p[3];
            s.b = p[1] * 3.0 - p[2] * 6.0 + p[3] * 3.0;
            s.c = (p[2] - p[3]) * 3.0;
            s.d = p[3];
            for (int k = 0; k < 4; ++k)
            {
                u[k] = p[k][0];
                v[k] = p[k][1];
            }
            break;
        }

        // Quadratic and cubic segments may bulge past their end points:
        // their extremes in u and v join the end values.
        if (spline_type == kQuadraticSpline || spline_type == kCubicSpline)
        {
            for (int axis = 0; axis < 2; ++axis)
            {
                double* values = axis == 0 ? u : v;
                const double c[3] = {3.0 * s.a[axis], 2.0 * s.b[axis], s.c[axis]};
                double roots[2];
                const int found = Solve_Polynomial(2, c, roots, 0, 0.0, counters);
                for (int j = 0; j < found && j < 2; ++j)
                    if (roots[j] >= 0.0 && roots[j] <= 1.0)
                        values[j] = At(s, roots[j])[axis];
            }
        }

        s.box_min_x = std::min(std::min(u[0], u[1]), std::min(u[2], u[3]));
        s.box_max_x = s.curve_max_u = std::max(std::max(u[0], u[1]), std::max(u[2], u[3]));
        s.box_min_z = s.curve_min_v = std::min(std::min(v[0], v[1]), std::min(v[2], v[3]));
        s.box_max_z = s.curve_max_v = std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));

        switch (spline_type)
        {
        case kLinearSpline:
            if (SamePoint(p[1], first))
            {
                i += 2;
                if (i < points)
                    first = P[i];
            }
            else
                ++i;
            break;
        case kQuadraticSpline:
        case kCubicSpline:
            if (SamePoint(p[2], first))
            {
                i += spline_type == kQuadraticSpline ? 3 : 4;
                if (i + 1 < points)
                    first = P[i + 1];
            }
            else
                ++i;
            break;
        default:
            i += 4;
            break;
        }

        ++n;
        xmin = std::min(xmin, s.box_min_x);
        zmin = std::min(zmin, s.box_min_z);
        xmax = std::max(xmax, s.box_max_x);
        zmax = std::max(zmax, s.box_max_z);
    }

    count = n;
    curve_min_u = box_min_x = xmin;
    curve_max_u = box_max_x = xmax;
    curve_min_v = box_min_z = zmin;
    curve_max_v = box_max_z = zmax;

    if (sweep_type == kConicSweep)
    {
        for (int k = 0; k < n; ++k)
        {
            Prism_Segment& s = data->segments[k];
            ScaleByHeights(s.box_min_x, s.box_max_x, height_min, height_max);
            ScaleByHeights(s.box_min_z, s.box_max_z, height_min, height_max);
        }
        ScaleByHeights(box_min_x, box_max_x, height_min, height_max);
        ScaleByHeights(box_min_z, box_max_z, height_min, height_max);
    }
}

bool Prism::in_curve(double u, double v, SceneThreadData* thread) const
{
    if (u < curve_min_u || u > curve_max_u || v < curve_min_v || v > curve_max_v)
        return false;
    if (segment_data == nullptr)
        return false;

    const int sturm = (Flags & FLAG_STURM) != 0 ? 1 : 0;
    const PolynomialStatistics counters = thread->PolynomialCounters();
    int crossings = 0;
    for (int k = 0; k < count; ++k)
    {
        const Prism_Segment& s = segment_data->segments[k];
        if (v < s.curve_min_v || v > s.curve_max_v || u > s.curve_max_u)
            continue;
        const double c[4] = {s.a[1], s.b[1], s.c[1], s.d[1] - v};
        double roots[3];
        const int found = Solve_Polynomial(3, c, roots, sturm, 0.0, counters);
        for (int j = 0; j < found; ++j)
        {
            const double t = roots[j];
            if (!(t >= -kEndRoot && t <= 1.0 + kEndRoot) || At(s, t)[0] < u)
                continue;
            // A root at a segment's end is a vertex that the next or the
            // previous segment shares: it counts only where this segment
            // lies above the line, so that a curve passing through the line
            // at a vertex crosses it once, and one touching it there twice
            // or not at all.
            if (t <= kEndRoot)
                crossings += At(s, kEndStep)[1] > v ? 1 : 0;
            else if (t >= 1.0 - kEndRoot)
                crossings += At(s, 1.0 - kEndStep)[1] > v ? 1 : 0;
            else
                ++crossings;
        }
    }
    return (crossings & 1) != 0;
}

bool Prism::test_rectangle(const Vector3d& P, const Vector3d& D, double x1, double z1, double x2, double z2)
{
    double xlo, xhi;
    if (std::fabs(D[0]) > kZero)
    {
        const double t1 = (x1 - P[0]) / D[0];
        const double t2 = (x2 - P[0]) / D[0];
        if (D[0] > 0.0)
        {
            if (t2 < kZero)
                return false;
            xlo = t1;
            xhi = t2;
        }
        else
        {
            if (t1 < kZero)
                return false;
            xlo = t2;
            xhi = t1;
        }
        if (xlo > xhi)
            return false;
    }
    else
    {
        if (P[0] < x1 || P[0] > x2)
            return false;
        xlo = -kBig;
        xhi = kBig;
    }

    if (std::fabs(D[2]) > kZero)
    {
        double zlo = (z1 - P[2]) / D[2];
        double zhi = (z2 - P[2]) / D[2];
        if (D[2] < 0.0)
            std::swap(zlo, zhi);
        const double lo = std::max(xlo, zlo);
        const double hi = std::min(xhi, zhi);
        return lo <= hi && hi >= kZero;
    }
    return z1 <= P[2] && P[2] <= z2;
}

bool Prism::Push_Hit(const Ray& ray, double sigma, double len, int kind, int segment, double t,
                     IntersectionStack& stack, SceneThreadData* thread)
{
    const double depth = sigma / len;
    if (!InDepthRange(depth, kDepthTolerance, kMaxDistance))
        return false;
    const Vector3d point = ray.origin + ray.direction * depth;
    return PushUnclipped(this, stack, thread, depth, point, kind, segment, t);
}

bool Prism::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    if ((Flags & FLAG_DEGENERATE) != 0 || segment_data == nullptr)
        return false;

    RenderStatistics& stats = thread->Stats();
    ++stats[Prism_Tests];

    Vector3d P, D;
    ToObjectPoint(P, ray.origin, objectTransform);
    ToObjectDirection(D, ray.direction, objectTransform);
    const double len = D.length();
    // A ray without a usable direction meets nothing.
    if (!(len > 0.0) || !std::isfinite(len))
        return false;
    D /= len;

    ++stats[Prism_Bound_Tests];
    if ((D[0] >= 0.0 && P[0] > box_max_x) || (D[0] <= 0.0 && P[0] < box_min_x) ||
        (D[2] >= 0.0 && P[2] > box_max_z) || (D[2] <= 0.0 && P[2] < box_min_z))
        return false;
    ++stats[Prism_Bound_Tests_Succeeded];

    if (sweep_type != kLinearSweep && sweep_type != kConicSweep)
        throw qel_base::Exception("All_Intersections", __FILE__, __LINE__,
                                  "Unknown sweep type in intersect_prism().");
    const bool conic = sweep_type == kConicSweep;

    bool found = false;

    if (std::fabs(D[1]) < kZero)
    {
        if (P[1] < height_min || P[1] > height_max)
            return false;
    }
    else if ((Flags & FLAG_CLOSED) != 0)
    {
        const double heights[2] = {height_max, height_min};
        const int kinds[2] = {kUpperCap, kLowerCap};
        for (int c = 0; c < 2; ++c)
        {
            const double h = heights[c];
            const double sigma = (h - P[1]) / D[1];
            if (!InDepthRange(sigma, kDepthTolerance, kMaxDistance))
                continue;
            double u = P[0] + sigma * D[0];
            double v = P[2] + sigma * D[2];
            if (conic)
            {
                // The apex: a cap of no size.
                if (std::fabs(h) <= kZero)
                    continue;
                u /= h;
                v /= h;
            }
            if (!in_curve(u, v, thread))
                continue;
            if (Push_Hit(ray, sigma, len, kinds[c], 0, 0.0, stack, thread))
                found = true;
        }
    }

    // A vertical ray runs along the straight walls of a linear sweep and
    // never crosses them; the slanted walls of a conic sweep it does cross.
    if (conic || std::fabs(D[0]) > kZero || std::fabs(D[2]) > kZero)
    {
        const int sturm = (Flags & FLAG_STURM) != 0 ? 1 : 0;
        const PolynomialStatistics counters = thread->PolynomialCounters();
        // The wall equation k1 u(t) + k2 v(t) + k3 = 0: for the linear sweep
        // the curve point on the ray's projection, for the conic sweep on the
        // plane through the apex and the ray.
        double k1, k2, k3;
        if (conic)
        {
            k1 = P[2] * D[1] - P[1] * D[2];
            k2 = P[1] * D[0] - P[0] * D[1];
            k3 = P[0] * D[2] - P[2] * D[0];
        }
        else
        {
            k1 = D[2];
            k2 = -D[0];
            k3 = P[2] * D[0] - P[0] * D[2];
        }

        for (int k = 0; k < count; ++k)
        {
            const Prism_Segment& s = segment_data->segments[k];
            if (!conic)
                ++stats[Prism_Bound_Tests];
            if ((D[0] >= 0.0 && P[0] > s.box_max_x) || (D[0] <= 0.0 && P[0] < s.box_min_x) ||
                (D[2] >= 0.0 && P[2] > s.box_max_z) || (D[2] <= 0.0 && P[2] < s.box_min_z))
                continue;
            if (!conic)
            {
                if ((spline_type == kCubicSpline || spline_type == kBezierSpline) &&
                    !test_rectangle(P, D, s.box_min_x, s.box_min_z, s.box_max_x, s.box_max_z))
                    continue;
                ++stats[Prism_Bound_Tests_Succeeded];
            }

            const double c[4] = {k1 * s.a[0] + k2 * s.a[1], k1 * s.b[0] + k2 * s.b[1],
                                 k1 * s.c[0] + k2 * s.c[1], k1 * s.d[0] + k2 * s.d[1] + k3};
            double roots[3];
            int found_roots = 0;
            switch (spline_type)
            {
            case kLinearSpline:
                if (std::fabs(c[2]) > kZero)
                {
                    roots[0] = -c[3] / c[2];
                    found_roots = 1;
                }
                break;
            case kQuadraticSpline:
                found_roots = Solve_Polynomial(2, c + 1, roots, 0, 0.0, counters);
                break;
            default:
                found_roots = Solve_Polynomial(3, c, roots, sturm, 0.0, counters);
                break;
            }

            for (int j = found_roots - 1; j >= 0; --j)
            {
                const double t = roots[j];
                if (!(t >= 0.0 && t <= 1.0))
                    continue;
                const Vector2d q = At(s, t);
                double sigma;
                if (conic)
                {
                    const double du = D[0] - D[1] * q[0];
                    const double dv = D[2] - D[1] * q[1];
                    if (std::fabs(du) > kZero)
                        sigma = (q[0] * P[1] - P[0]) / du;
                    else if (std::fabs(dv) > kZero)
                        sigma = (q[1] * P[1] - P[2]) / dv;
                    else
                        continue;
                }
                else if (std::fabs(D[0]) > kZero)
                    sigma = (q[0] - P[0]) / D[0];
                else
                    sigma = (q[1] - P[2]) / D[2];

                const double y = P[1] + sigma * D[1];
                if (!(y >= height_min && y <= height_max))
                    continue;
                if (Push_Hit(ray, sigma, len, kWall, k, t, stack, thread))
                    found = true;
            }
        }
    }

    if (found)
        ++stats[Prism_Tests_Succeeded];
    return found;
}

bool Prism::Inside(const double point[3], SceneThreadData* thread) const
{
    Vector3d Q;
    ToObjectPoint(Q, Vector3d(point[0], point[1], point[2]), objectTransform);
    bool inside = false;
    if (Q[1] >= height_min && Q[1] < height_max)
    {
        if (sweep_type == kConicSweep)
        {
            // The apex plane holds no point of the solid.
            if (std::fabs(Q[1]) > kZero)
                inside = in_curve(Q[0] / Q[1], Q[2] / Q[1], thread);
        }
        else
            inside = in_curve(Q[0], Q[2], thread);
    }
    return (Flags & FLAG_INVERTED) != 0 ? !inside : inside;
}

void Prism::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    Vector3d n(0.0, 1.0, 0.0);
    if (hit->auxInt1 == kWall && segment_data != nullptr && hit->auxInt2 >= 0 && hit->auxInt2 < count)
    {
        const Vector2d d = Slope(segment_data->segments[hit->auxInt2], hit->auxReal);
        if (sweep_type == kLinearSweep)
            n = Vector3d(d[1], 0.0, -d[0]);
        else if (sweep_type == kConicSweep)
        {
            Vector3d Q;
            ToObjectPoint(Q, hit->point, objectTransform);
            if (std::fabs(Q[1]) > kZero)
                n = Vector3d(d[1], (d[0] * Q[2] - d[1] * Q[0]) / Q[1], -d[0]);
        }
        else
            throw qel_base::Exception("Normal", __FILE__, __LINE__, "Unknown sweep type in Prism_Normal().");
    }
    ToWorldNormal(n, n, objectTransform);
    n.normalize();
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Prism::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Prism::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Prism::Compute_BBox()
{
    Make_BBox(bbox, box_min_x, height_min, box_min_z, box_max_x - box_min_x, height_max - height_min,
              box_max_z - box_min_z);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
