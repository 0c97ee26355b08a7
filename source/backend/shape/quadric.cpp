#include "backend/shape/quadric.h"

#include <algorithm>
#include <cmath>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/disc.h"
#include "backend/shape/plane.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"

namespace qel
{

namespace
{

// Hits closer than this are the surface the ray starts from.
constexpr double kDepthTolerance = 1e-6;
// Hits at or beyond this are dropped; also the second depth of a ray along
// which f is linear.
constexpr double kMaxDistance = 1e7;
// Coefficients and normal components below this count as zero in the box
// analysis.
constexpr double kCoefficientZero = 1e-10;
// The analysis starts from this box, and the parser's limits.
constexpr double kAnalyticLimit = 1e10;
constexpr double kParserLimit = 2e10;
// An analytic box longer than this on any axis is no better than none.
constexpr float kMaxAnalyticLength = 1e6f;
// Bounds are kept within this before they are stored in single precision.
constexpr double kStorableLimit = 1e30;

inline double ZeroSmall(double x)
{
    return std::fabs(x) < kCoefficientZero ? 0.0 : x;
}

inline double Volume(const double low[3], const double high[3])
{
    return (high[0] - low[0]) * (high[1] - low[1]) * (high[2] - low[2]);
}

// The larger magnitude of two values.
inline double LargerMagnitude(double p, double q)
{
    return std::max(std::fabs(p), std::fabs(q));
}

} // namespace

Quadric::Quadric()
    : ObjectBase(0), square_terms(1.0, 1.0, 1.0), mixed_terms(0.0, 0.0, 0.0), linear_terms(0.0, 0.0, 0.0),
      constant(1.0), analytic_box(false)
{
    Flags = 0;
    Make_Unbounded_BBox(bbox);
}

Quadric::~Quadric()
{
    // The quadric never makes a transform of its own; this releases one that
    // was handed to it all the same.
    Destroy_Transform(objectTransform);
}

ObjectBase* Quadric::Copy()
{
    Quadric* copy = new Quadric(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

bool Quadric::Intersect(const Ray& ray, double* depth1, double* depth2) const
{
    const double ox = ray.origin[0], oy = ray.origin[1], oz = ray.origin[2];
    const double vx = ray.direction[0], vy = ray.direction[1], vz = ray.direction[2];
    const double A = square_terms[0], E = square_terms[1], H = square_terms[2];
    const double B = mixed_terms[0], C = mixed_terms[1], F = mixed_terms[2];
    const double D = linear_terms[0], G = linear_terms[1], I = linear_terms[2];

    // f(o + t v) = a t^2 + 2 b t + c.
    const double a = A * vx * vx + E * vy * vy + H * vz * vz + B * vx * vy + C * vx * vz + F * vy * vz;
    const double b = A * ox * vx + E * oy * vy + H * oz * vz +
                     0.5 * (B * (ox * vy + oy * vx) + C * (ox * vz + oz * vx) + F * (oy * vz + oz * vy) +
                            D * vx + G * vy + I * vz);
    const double c = A * ox * ox + E * oy * oy + H * oz * oz + B * ox * oy + C * ox * oz + F * oy * oz +
                     D * ox + G * oy + I * oz + constant;

    if (a == 0.0)
    {
        if (b == 0.0)
            return false;
        *depth1 = -c / (2.0 * b);
        *depth2 = kMaxDistance;
        return true;
    }

    const double disc = b * b - a * c;
    if (disc <= 0.0)
        return false;

    const double root = std::sqrt(disc);
    *depth1 = (-b + root) / a;
    *depth2 = (-b - root) / a;
    return true;
}

bool Quadric::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Quadric_Tests];

    double depths[2];
    if (!Intersect(ray, &depths[0], &depths[1]))
        return false;

    ++stats[Quadric_Tests_Succeeded];

    bool found = false;
    for (double depth : depths)
        if (PushRayHit(this, ray, depth, kDepthTolerance, kMaxDistance, stack, thread))
            found = true;
    return found;
}

bool Quadric::Inside(const double point[3], SceneThreadData*) const
{
    const double x = point[0], y = point[1], z = point[2];
    const double value = square_terms[0] * x * x + square_terms[1] * y * y + square_terms[2] * z * z +
                         mixed_terms[0] * x * y + mixed_terms[1] * x * z + mixed_terms[2] * y * z +
                         linear_terms[0] * x + linear_terms[1] * y + linear_terms[2] * z + constant;
    return value <= 0.0;
}

void Quadric::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    const double x = hit->point[0], y = hit->point[1], z = hit->point[2];
    const double A = square_terms[0], E = square_terms[1], H = square_terms[2];
    const double B = mixed_terms[0], C = mixed_terms[1], F = mixed_terms[2];

    Vector3d n(2.0 * A * x + B * y + C * z + linear_terms[0], B * x + 2.0 * E * y + F * z + linear_terms[1],
               C * x + F * y + 2.0 * H * z + linear_terms[2]);
    const double length = n.length();
    if (length == 0.0)
    {
        result[0] = 1.0;
        result[1] = 0.0;
        result[2] = 0.0;
        return;
    }
    n /= length;
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Quadric::Transform(const Transform_Struct* transform)
{
    if (transform == nullptr)
        return;

    // A world point p is the object point p N; f(p N) = (p, 1) N M N^T (p, 1)^T.
    MATRIX matrix, inverseTransposed;
    Quadric_To_Matrix(matrix);
    MTimesB(transform->inverse, matrix);
    MTranspose(inverseTransposed, transform->inverse);
    MTimesA(matrix, inverseTransposed);
    Matrix_To_Quadric(matrix);

    Recompute_BBox(&bbox, transform);
}

void Quadric::Invert()
{
    square_terms = -square_terms;
    mixed_terms = -mixed_terms;
    linear_terms = -linear_terms;
    constant = -constant;
    Flags ^= FLAG_INVERTED;
}

void Quadric::Quadric_To_Matrix(MATRIX matrix) const
{
    MZero(matrix);
    matrix[0][0] = square_terms[0];
    matrix[1][1] = square_terms[1];
    matrix[2][2] = square_terms[2];
    matrix[0][1] = mixed_terms[0];
    matrix[0][2] = mixed_terms[1];
    matrix[1][2] = mixed_terms[2];
    matrix[0][3] = linear_terms[0];
    matrix[1][3] = linear_terms[1];
    matrix[2][3] = linear_terms[2];
    matrix[3][3] = constant;
}

void Quadric::Matrix_To_Quadric(const MATRIX matrix)
{
    square_terms[0] = matrix[0][0];
    square_terms[1] = matrix[1][1];
    square_terms[2] = matrix[2][2];
    mixed_terms[0] = matrix[0][1] + matrix[1][0];
    mixed_terms[1] = matrix[0][2] + matrix[2][0];
    mixed_terms[2] = matrix[1][2] + matrix[2][1];
    linear_terms[0] = matrix[0][3] + matrix[3][0];
    linear_terms[1] = matrix[1][3] + matrix[3][1];
    linear_terms[2] = matrix[2][3] + matrix[3][2];
    constant = matrix[3][3];
}

void Quadric::Compute_Plane_Min_Max(const Plane* plane, double min[3], double max[3])
{
    for (int axis = 0; axis < 3; ++axis)
    {
        min[axis] = -kAnalyticLimit;
        max[axis] = kAnalyticLimit;
    }
    if (plane == nullptr)
        return;

    // The world equation m . p < k of the inside: with a transform the
    // object point is p N + n0 (N the inverse's linear part, n0 its
    // translation), so m = N n and k = -(distance + n . n0).
    Vector3d m = plane->normal;
    double k = -plane->distance;
    if (plane->objectTransform != nullptr)
    {
        MTransNormal(m, plane->normal, plane->objectTransform);
        Vector3d origin;
        MInvTransPoint(origin, Vector3d(0.0, 0.0, 0.0), plane->objectTransform);
        k = -(plane->distance + dot(plane->normal, origin));
    }

    // In units of the normal's length the bound is the plane's distance
    // along the axis.
    const double length = m.length();
    if (!(length > 0.0) || !std::isfinite(length))
        return;
    m /= length;
    k /= length;

    if (std::fabs(m[1]) < kCoefficientZero && std::fabs(m[2]) < kCoefficientZero)
    {
        if (m[0] > 0.0)
            max[0] = k;
        else
            min[0] = -k;
    }
    if (std::fabs(m[0]) < kCoefficientZero)
    {
        if (std::fabs(m[2]) < kCoefficientZero)
        {
            if (m[1] > 0.0)
                max[1] = k;
            else
                min[1] = -k;
        }
        if (std::fabs(m[1]) < kCoefficientZero)
        {
            if (m[2] > 0.0)
                max[2] = k;
            else
                min[2] = -k;
        }
    }
}

void Quadric::Compute_BBox()
{
    double min[3] = {-kParserLimit, -kParserLimit, -kParserLimit};
    double max[3] = {kParserLimit, kParserLimit, kParserLimit};
    Compute_BBox(min, max);
}

void Quadric::Compute_BBox(double min[3], double max[3])
{
    const float oldVolume = bbox.lengths[0] * bbox.lengths[1] * bbox.lengths[2];

    // Every visible point passes all clipping objects, so it lies in the box
    // of each one whose box holds its inside. Inverted objects are inside
    // outside their box, and a disc in the half-space behind it.
    for (const ObjectBase* clip : clippedBy)
    {
        if ((clip->Flags & FLAG_INVERTED) != 0 || dynamic_cast<const Disc*>(clip) != nullptr)
            continue;
        double low[3], high[3];
        if (const Plane* plane = dynamic_cast<const Plane*>(clip))
            Compute_Plane_Min_Max(plane, low, high);
        else
            for (int axis = 0; axis < 3; ++axis)
            {
                low[axis] = clip->bbox.corner[axis];
                high[axis] = low[axis] + static_cast<double>(clip->bbox.lengths[axis]);
            }
        for (int axis = 0; axis < 3; ++axis)
        {
            min[axis] = std::max(min[axis], low[axis]);
            max[axis] = std::min(max[axis], high[axis]);
        }
    }

    // Limits that do not overlap leave nothing to see: an empty box at the
    // lower corner.
    for (int axis = 0; axis < 3; ++axis)
        if (max[axis] < min[axis])
            max[axis] = min[axis];

    // A rotated quadric is not analysed: the limits are all there is.
    if (std::fabs(mixed_terms[0] / 2.0) >= kCoefficientZero ||
        std::fabs(mixed_terms[1] / 2.0) >= kCoefficientZero ||
        std::fabs(mixed_terms[2] / 2.0) >= kCoefficientZero)
    {
        if (Volume(min, max) < oldVolume)
            Store_BBox_Outward(bbox, min, max, kStorableLimit);
        return;
    }

    // f = sq . (x^2, y^2, z^2) + 2 lin . (x, y, z) + g.
    double sq[3] = {ZeroSmall(square_terms[0]), ZeroSmall(square_terms[1]), ZeroSmall(square_terms[2])};
    double lin[3] = {ZeroSmall(linear_terms[0] / 2.0), ZeroSmall(linear_terms[1] / 2.0),
                     ZeroSmall(linear_terms[2] / 2.0)};
    double g = ZeroSmall(constant);

    // Move the origin to the centre: a squared axis takes its linear term
    // away; then an axis with a linear term only (a paraboloid's) takes the
    // constant that is left, so that its vertex comes to the origin.
    double t[3] = {0.0, 0.0, 0.0};
    for (int axis = 0; axis < 3; ++axis)
        if (sq[axis] != 0.0 && lin[axis] != 0.0)
        {
            t[axis] = -lin[axis] / sq[axis];
            lin[axis] += sq[axis] * t[axis];
            g -= (2.0 * lin[axis] + sq[axis] * t[axis]) * t[axis];
        }
    for (int axis = 0; axis < 3; ++axis)
        if (sq[axis] == 0.0 && lin[axis] != 0.0)
        {
            t[axis] = -g / (2.0 * lin[axis]);
            g = 0.0;
        }
    for (int axis = 0; axis < 3; ++axis)
    {
        min[axis] -= t[axis];
        max[axis] -= t[axis];
    }

    // The same surface with a >= 0. Its inside is then where the negated
    // function is <= 0: the rows below bound the region where the original
    // one is.
    const bool negated = sq[0] < 0.0;
    if (negated)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            sq[axis] = -sq[axis];
            lin[axis] = -lin[axis];
        }
        g = -g;
    }

    const double a = sq[0], b = sq[1], c = sq[2];
    const double d = lin[0], e = lin[1], f = lin[2];
    const double* mn = min;
    const double* mx = max;
    double lo[3] = {-kAnalyticLimit, -kAnalyticLimit, -kAnalyticLimit};
    double hi[3] = {kAnalyticLimit, kAnalyticLimit, kAnalyticLimit};

    // Sets hi = h and lo = -h on one axis.
    auto bound = [&](int axis, double h)
    {
        hi[axis] = h;
        lo[axis] = -h;
    };
    // The paraboloid along the axis with the given linear half-coefficient:
    // it opens towards -axis for s > 0 and towards +axis for s < 0; p and q
    // are the square coefficients of the other two axes.
    auto paraboloid = [&](int axis, double linear, double s, int axis1, double p, int axis2, double q)
    {
        const double low = (s < 0.0 && mn[axis] <= 0.0) ? 0.0 : mn[axis];
        const double high = s > 0.0 ? (mx[axis] < 0.0 ? mx[axis] : 0.0) : mx[axis];
        bound(axis1, std::max(std::sqrt(std::fabs(2.0 * linear * low / p)),
                              std::sqrt(std::fabs(2.0 * linear * high / p))));
        bound(axis2, std::max(std::sqrt(std::fabs(2.0 * linear * low / q)),
                              std::sqrt(std::fabs(2.0 * linear * high / q))));
        if (s < 0.0)
            lo[axis] = std::max(0.0, mn[axis]);
        if (s > 0.0)
            hi[axis] = std::min(0.0, mx[axis]);
    };

    // Each row bounds a region that holds both the surface and the inside;
    // a row whose inside is the unbounded side of its surface sets nothing.
    // A two-sheet hyperboloid lies within its asymptotic cone and counts as
    // one. An axis with a linear term only has taken the constant, so the
    // cylinder rows (g < 0) never see a paraboloid.
    const double gm = std::fabs(g);
    if (a > 0.0 && b > 0.0 && c > 0.0 && g < 0.0)
    {
        // Ellipsoid.
        if (!negated)
        {
            bound(0, std::sqrt(-g / a));
            bound(1, std::sqrt(-g / b));
            bound(2, std::sqrt(-g / c));
        }
    }
    else if (a == 0.0 && b > 0.0 && c > 0.0 && g < 0.0)
    {
        // Cylinder along x.
        bound(1, std::sqrt(-g / b));
        bound(2, std::sqrt(-g / c));
    }
    else if (a > 0.0 && b == 0.0 && c > 0.0 && g < 0.0)
    {
        // Cylinder along y.
        if (!negated)
        {
            bound(0, std::sqrt(-g / a));
            bound(2, std::sqrt(-g / c));
        }
    }
    else if (a > 0.0 && b > 0.0 && c == 0.0 && g < 0.0)
    {
        // Cylinder along z.
        if (!negated)
        {
            bound(0, std::sqrt(-g / a));
            bound(1, std::sqrt(-g / b));
        }
    }
    else if (a > 0.0 && b < 0.0 && c < 0.0 && g <= 0.0)
    {
        // Cone along x; its solid is where the normalised function is >= 0.
        if (negated)
        {
            bound(1, LargerMagnitude(std::sqrt(-1.0 / b) * mn[0] / std::sqrt(1.0 / a),
                                     std::sqrt(-1.0 / b) * mx[0] / std::sqrt(1.0 / a)));
            bound(2, LargerMagnitude(std::sqrt(-1.0 / c) * mn[0] / std::sqrt(1.0 / a),
                                     std::sqrt(-1.0 / c) * mx[0] / std::sqrt(1.0 / a)));
        }
    }
    else if (a > 0.0 && b < 0.0 && c > 0.0 && g >= 0.0)
    {
        // Cone along y.
        if (!negated)
        {
            bound(0, LargerMagnitude(std::sqrt(1.0 / a) * mn[1] / std::sqrt(-1.0 / b),
                                     std::sqrt(1.0 / a) * mx[1] / std::sqrt(-1.0 / b)));
            bound(2, LargerMagnitude(std::sqrt(1.0 / c) * mn[1] / std::sqrt(-1.0 / b),
                                     std::sqrt(1.0 / c) * mx[1] / std::sqrt(-1.0 / b)));
        }
    }
    else if (a > 0.0 && b > 0.0 && c < 0.0 && g >= 0.0)
    {
        // Cone along z.
        if (!negated)
        {
            bound(0, LargerMagnitude(std::sqrt(1.0 / a) * mn[2] / std::sqrt(-1.0 / c),
                                     std::sqrt(1.0 / a) * mx[2] / std::sqrt(-1.0 / c)));
            bound(1, LargerMagnitude(std::sqrt(1.0 / b) * mn[2] / std::sqrt(-1.0 / c),
                                     std::sqrt(1.0 / b) * mx[2] / std::sqrt(-1.0 / c)));
        }
    }
    else if (a > 0.0 && b < 0.0 && c < 0.0 && g > 0.0)
    {
        // Hyperboloid of one sheet along x; its solid is where the
        // normalised function is >= 0.
        if (negated)
        {
            bound(1, std::max(std::sqrt(-(a * mn[0] * mn[0] + gm) / b),
                              std::sqrt(-(a * mx[0] * mx[0] + gm) / b)));
            bound(2, std::max(std::sqrt(-(a * mn[0] * mn[0] + gm) / c),
                              std::sqrt(-(a * mx[0] * mx[0] + gm) / c)));
        }
    }
    else if (a > 0.0 && b < 0.0 && c > 0.0 && g < 0.0)
    {
        // Hyperboloid of one sheet along y.
        if (!negated)
        {
            bound(0,
                  std::max(std::sqrt((gm - b * mn[1] * mn[1]) / a), std::sqrt((gm - b * mx[1] * mx[1]) / a)));
            bound(2,
                  std::max(std::sqrt((gm - b * mn[1] * mn[1]) / c), std::sqrt((gm - b * mx[1] * mx[1]) / c)));
        }
    }
    else if (a > 0.0 && b > 0.0 && c < 0.0 && g < 0.0)
    {
        // Hyperboloid of one sheet along z.
        if (!negated)
        {
            bound(0,
                  std::max(std::sqrt((gm - c * mn[2] * mn[2]) / a), std::sqrt((gm - c * mx[2] * mx[2]) / a)));
            bound(1,
                  std::max(std::sqrt((gm - c * mn[2] * mn[2]) / b), std::sqrt((gm - c * mx[2] * mx[2]) / b)));
        }
    }
    else if (a == 0.0 && d != 0.0 && b * c > 0.0 && g == 0.0)
    {
        // Paraboloid along x; with negative cross-section coefficients its
        // inside is the outside of the bowl.
        if (b > 0.0)
            paraboloid(0, d, d * b, 1, b, 2, c);
    }
    else if (b == 0.0 && e != 0.0 && a * c > 0.0 && g == 0.0)
    {
        // Paraboloid along y.
        if (!negated)
            paraboloid(1, e, e, 0, a, 2, c);
    }
    else if (c == 0.0 && f != 0.0 && a * b > 0.0 && g == 0.0)
    {
        // Paraboloid along z.
        if (!negated)
            paraboloid(2, f, f, 0, a, 1, b);
    }

    double low[3], high[3];
    for (int axis = 0; axis < 3; ++axis)
    {
        low[axis] = std::max(lo[axis], mn[axis]);
        high[axis] = std::min(hi[axis], mx[axis]);
        // Nothing of the surface lies within the limits on this axis.
        if (high[axis] < low[axis])
            high[axis] = low[axis];
    }

    if (!(Volume(low, high) < oldVolume))
        return;

    analytic_box = true;
    for (int axis = 0; axis < 3; ++axis)
    {
        low[axis] += t[axis];
        high[axis] += t[axis];
    }
    Store_BBox_Outward(bbox, low, high, kStorableLimit);
    if (bbox.lengths[0] > kMaxAnalyticLength || bbox.lengths[1] > kMaxAnalyticLength ||
        bbox.lengths[2] > kMaxAnalyticLength)
        Make_Unbounded_BBox(bbox);
}

} // namespace qel
