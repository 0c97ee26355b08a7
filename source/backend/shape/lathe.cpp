/*
 * Traces and measures a surface of revolution, made by turning a profile of cubic segments about
 * the y axis. Compute_Lathe turns the control points into segments x(t), y(t) with t from 0 to 1
 * and must run once before the shape can be hit; bounding cylinders then pick the segments a ray
 * may meet. Intersect solves one polynomial in t for each of these and passes the roots to
 * test_hit, which stores segment number and t with the hit. Normal and UVCoord read them back from
 * there. Copies share the segment data and own their transform.
 */
#include "backend/shape/lathe.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/math/polynomialsolver.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

constexpr double kEpsilon = 1e-10;
constexpr double kMinDepth = 1e-4;
constexpr double kMaxDepth = 1e7;
constexpr double kBig = 2e10;

// Compute_Lathe and Inside may be called without a thread; the solver then gets default counters.
PolynomialStatistics CountersOf(SceneThreadData* thread)
{
    return thread != nullptr ? thread->PolynomialCounters() : PolynomialStatistics();
}

// The component (0 x, 1 y) of the segment at t.
double Evaluate(const Lathe_Segment& s, int k, double t)
{
    return ((s.a[k] * t + s.b[k]) * t + s.c[k]) * t + s.d[k];
}

double Derivative(const Lathe_Segment& s, int k, double t)
{
    return (3.0 * s.a[k] * t + 2.0 * s.b[k]) * t + s.c[k];
}

// The product of two cubics, coefficients lowest power first.
void Multiply(const double* p, const double* q, double* result)
{
    // result is cleared before p and q are read, so it must not overlap either of them. Two cubics
    // give degree 6, hence seven coefficients.
    for (int i = 0; i < 7; ++i)
        result[i] = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            result[i + j] += p[i] * q[j];
}

} // namespace

Lathe::Lathe()
    : ObjectBase(OBJ_STURM_CAPABLE), spline_type(LINEAR_SPLINE), count(0), segment_data(nullptr),
      height_min(0.0), height_max(0.0), radius_min(0.0), radius_max(0.0)
{
    // Until Compute_BBox runs, the box is made so large that it rules nothing out.
    Make_BBox(bbox, -1e10, -1e10, -1e10, 2e10, 2e10, 2e10);
    objectTransform = Create_Transform();
}

Lathe::~Lathe()
{
    Destroy_Transform(objectTransform);
    Release_Profile_Data(segment_data);
}

// On entry count is the number of control points, on success it becomes the number of segments. P
// must hold count points, and spline_type must be set before.
void Lathe::Compute_Lathe(const Vector2d* P, SceneThreadData* thread)
{
    if (segment_data != nullptr)
        throw qel_base::Exception("Compute_Lathe", __FILE__, __LINE__, "Lathe segments are already defined.");

    // Interpolating splines use up extra points at their ends: five points give four linear, three
    // quadratic or two cubic segments. Bezier segments share no points, so eight points give two.
    int n;
    switch (spline_type)
    {
    case LINEAR_SPLINE:
        n = count - 1;
        break;
    case QUADRATIC_SPLINE:
        n = count - 2;
        break;
    case CUBIC_SPLINE:
        n = count - 3;
        break;
    case BEZIER_SPLINE:
        n = count / 4;
        break;
    default:
        throw qel_base::Exception("Compute_Lathe", __FILE__, __LINE__,
                                  "Unknown lathe type in Compute_Lathe().");
    }
    if (n < 1)
        throw qel_base::Exception("Compute_Lathe", __FILE__, __LINE__, "Lathe has too few points.");

    const std::size_t size = static_cast<std::size_t>(n);
    const PolynomialStatistics counters = CountersOf(thread);

    // Everything is built aside and attached only when complete, so that a
    // failed allocation leaves the lathe as it was.
    Lathe_Segment* segments = Allocate_Profile_List<Lathe_Segment>(size, "Compute_Lathe", "lathe segments");
    Profile_Build_Lists temporary;
    BCyl_Struct* bcyl = nullptr;
    try
    {
        temporary.Allocate(size, "Compute_Lathe");
        double* inner = temporary.inner();
        double* outer = temporary.outer();
        double* bottom = temporary.bottom();
        double* top = temporary.top();

        double rMin = kBig, rMax = -kBig, hMin = kBig, hMax = -kBig;
        for (int i = 0; i < n; ++i)
        {
            // Bezier segments start at every fourth point, while the others slide along by one.
            const int k = spline_type == BEZIER_SPLINE ? 4 * i : i;
            const Vector2d* p = P + k;
            Lathe_Segment& s = segments[i];
            Vector2d ends[4];
            switch (spline_type)
            {
            case LINEAR_SPLINE:
                s.a = Vector2d(0.0, 0.0);
                s.b = Vector2d(0.0, 0.0);
                s.c = p[1] - p[0];
                s.d = p[0];
                ends[0] = ends[2] = p[0];
                ends[1] = ends[3] = p[1];
                break;
            // The parabola passes p[0] at t = -1, p[1] at t = 0 and p[2] at t = 1; only the
            // stretch from p[1] to p[2] is used.
            case QUADRATIC_SPLINE:
                s.a = Vector2d(0.0, 0.0);
                s.b = 0.5 * p[0] - p[1] + 0.5 * p[2];
                s.c = 0.5 * (p[2] - p[0]);
                s.d = p[1];
                ends[0] = ends[2] = p[1];
                ends[1] = ends[3] = p[2];
                break;
            // The curve runs from p[1] to p[2], with slopes (p[2] - p[0]) / 2 and (p[3] - p[1]) /
            // 2 there. Neighbouring segments therefore meet with equal slope.
            case CUBIC_SPLINE:
                s.a = -0.5 * p[0] + 1.5 * p[1] - 1.5 * p[2] + 0.5 * p[3];
                s.b = p[0] - 2.5 * p[1] + 2.0 * p[2] - 0.5 * p[3];
                s.c = 0.5 * (p[2] - p[0]);
                s.d = p[1];
                ends[0] = ends[2] = p[1];
                ends[1] = ends[3] = p[2];
                break;
            default:
                s.a = -1.0 * p[0] + 3.0 * p[1] - 3.0 * p[2] + p[3];
                s.b = 3.0 * p[0] - 6.0 * p[1] + 3.0 * p[2];
                s.c = 3.0 * (p[1] - p[0]);
                s.d = p[0];
                // A Bezier curve stays within the hull of its control points, so these four bound
                // it without looking for extremes, if not always tightly.
                for (int j = 0; j < 4; ++j)
                    ends[j] = p[j];
                break;
            }

            double x[4], y[4];
            for (int j = 0; j < 4; ++j)
            {
                x[j] = ends[j][0];
                y[j] = ends[j][1];
            }
            // Quadratic and cubic segments are bounded by their ends and
            // their stationary values inside 0..1.
            if (spline_type == QUADRATIC_SPLINE || spline_type == CUBIC_SPLINE)
            {
                double* values[2] = {x, y};
                for (int axis = 0; axis < 2; ++axis)
                {
                    // These are the coefficients of the derivative, highest power first, as the
                    // solver takes them.
                    const double c[3] = {3.0 * s.a[axis], 2.0 * s.b[axis], s.c[axis]};
                    double roots[2];
                    const int found = Solve_Polynomial(2, c, roots, 0, 0.0, counters);
                    // The extremes overwrite slots 0 and 1. Both end points were stored twice, so
                    // slots 2 and 3 still hold them and the end values are not lost.
                    for (int j = 0; j < found && j < 2; ++j)
                        if (roots[j] >= 0.0 && roots[j] <= 1.0)
                            values[axis][j] = Evaluate(s, axis, roots[j]);
                }
            }
            inner[i] = *std::min_element(x, x + 4);
            outer[i] = *std::max_element(x, x + 4);
            bottom[i] = *std::min_element(y, y + 4);
            top[i] = *std::max_element(y, y + 4);
            rMin = std::min(rMin, inner[i]);
            rMax = std::max(rMax, outer[i]);
            hMin = std::min(hMin, bottom[i]);
            hMax = std::max(hMax, top[i]);
        }

        bcyl = Create_BCyl(n, inner, outer, bottom, top);
        // From here on nothing may throw: the data is attached, and the handler below frees
        // segments and bcyl as if they were still unattached.
        segment_data = New_Profile_Data(segments, bcyl, "lathe segment data");
        count = n;
        radius_min = rMin;
        radius_max = rMax;
        height_min = hMin;
        height_max = hMax;
    }
    catch (...)
    {
        Destroy_BCyl(bcyl);
        QEL_FREE(segments);
        throw;
    }
}

// The copy constructor leaves both pointers equal to the source's. The transform is replaced, as
// each destructor destroys its own; the segment data stays common, and the share taken here is
// matched by the release in the destructor. The segments are not changed once attached.
ObjectBase* Lathe::Copy()
{
    Lathe* copy = new Lathe(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    Share_Profile_Data(segment_data);
    return copy;
}

bool Lathe::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    return Counted_Intersect(*this, ray, stack, thread, Lathe_Tests, Lathe_Tests_Succeeded);
}

// A point at distance s along the object ray has squared axis distance a s^2 + 2 b s + c0, and s =
// Y(t) / D.y at the height of the curve. Setting this equal to X(t)^2 and multiplying by w = D.y^2
// gives a Y^2 + 2 b D.y Y + w c0 - w X^2 = 0, a polynomial in t alone. For P = (1, 5, 0), D = (0,
// -1, 0) it is 1 - X^2: the hit lies where the profile's radius is 1.
bool Lathe::Intersect(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    if (segment_data == nullptr)
        return false;

    Vector3d P, D;
    double len;
    if (!Profile_Object_Ray(ray, objectTransform, P, D, len))
        return false;

    RenderStatistics& stats = thread->Stats();
    ++stats[Lathe_Bound_Tests];

    double a;
    if (!Profile_Bounds_Reached(P, D, height_min, height_max, radius_max, a))
        return false;

    // The interval lists belong to the thread and are reused by the next lathe it tests, so the
    // result is valid only during this call.
    const int k = Intersect_BCyl(segment_data->bounding_cylinders, thread->Lathe_Intervals,
                                 thread->Lathe_Intervals_2, thread->Sor_Intervals, P, D);
    if (k == 0)
        return false;
    ++stats[Lathe_Bound_Tests_Succeeded];

    // A lathe that is part of another object has to deliver every hit, not just the near ones, so
    // the early exit below is not open to it.
    const bool every = (Type & OBJ_CHILD) != 0;
    const int sturm = (Flags & FLAG_STURM) != 0 ? 1 : 0;
    const PolynomialStatistics counters = thread->PolynomialCounters();
    const double b = P[0] * D[0] + P[2] * D[2];
    const double w = D[1] * D[1];
    const double c0 = P[0] * P[0] + P[2] * P[2];
    const bool level = std::fabs(D[1]) <= kEpsilon;
    // The degree is twice that of the spline, because X and Y are squared.
    const int order = spline_type == LINEAR_SPLINE ? 2 : spline_type == QUADRATIC_SPLINE ? 4 : 6;

    double best = kBig;
    bool found = false;
    const BCyl_Intersection_Struct* intervals = thread->Lathe_Intervals;
    for (int j = 0; j < k; ++j)
    {
        // Once a hit lies before an interval begins, that interval and the later ones cannot hold
        // a nearer one. This depends on the list being ordered by near depth, and on best being in
        // the same object-space units, which is why it keeps sigma and not sigma / len.
        if (!every && best < intervals[j].depths[0])
            break;
        const int s = intervals[j].number;
        const Lathe_Segment& seg = segment_data->segments[s];

        // Y(t) = y(t) - P.y and x(t), lowest power first.
        const double Y[4] = {seg.d[1] - P[1], seg.c[1], seg.b[1], seg.a[1]};
        const double X[4] = {seg.d[0], seg.c[0], seg.b[0], seg.a[0]};
        double YY[7], XX[7];
        Multiply(Y, Y, YY);
        Multiply(X, X, XX);
        double q[7];
        for (int i = 0; i < 7; ++i)
            q[i] = a * YY[i] + (i < 4 ? 2.0 * b * D[1] * Y[i] : 0.0) - w * XX[i];
        q[0] += w * c0;

        double roots[6];
        int n;
        if (level)
        {
            // Q is then a Y(t)^2: its roots are double, which a solver
            // returns twice or slightly apart, or misses. Y(t) = 0 has the
            // same roots, each once and exact.
            const double cubic[4] = {Y[3], Y[2], Y[1], Y[0]};
            n = Solve_Polynomial(3, cubic, roots, spline_type == LINEAR_SPLINE ? 0 : sturm, 0.0, counters);
        }
        else
        {
            double coefficients[7];
            // q is stored lowest power first and the solver takes the highest first, so the order
            // is reversed. Powers above order are zero for this spline and are left out.
            for (int i = 0; i <= order; ++i)
                coefficients[i] = q[order - i];
            n = Solve_Polynomial(order, coefficients, roots, spline_type == LINEAR_SPLINE ? 0 : sturm, 0.0,
                                 counters);
        }

        for (int r = n - 1; r >= 0; --r)
        {
            const double t = roots[r];
            if (t < 0.0 || t > 1.0)
                continue;
            if (!level)
            {
                // sigma is a distance in object space; dividing it by len gives the depth on the
                // world ray.
                const double sigma = (Evaluate(seg, 1, t) - P[1]) / D[1];
                // best is lowered only by hits that were really pushed. A clipped or out-of-range
                // one must not end the loop over the intervals.
                if (test_hit(ray, stack, sigma / len, t, s, thread))
                {
                    found = true;
                    best = std::min(best, sigma);
                }
            }
            else
            {
                const double radius = Evaluate(seg, 0, t);
                // A level ray stays at one height, so each t gives a circle that it may cross
                // twice. With P = (-5, 1, 0), D = (1, 0, 0) and radius 3 the equation is s^2 - 10
                // s + 16 = 0, with hits at 2 and 8.
                const double circle[3] = {a, 2.0 * b, c0 - radius * radius};
                double sigmas[2];
                const int m = Solve_Polynomial(2, circle, sigmas, 0, 0.0, counters);
                for (int i = m - 1; i >= 0; --i)
                {
                    if (test_hit(ray, stack, sigmas[i] / len, t, s, thread))
                    {
                        found = true;
                        best = std::min(best, sigmas[i]);
                    }
                }
            }
        }
    }
    return found;
}

bool Lathe::test_hit(const Ray& ray, IntersectionStack& stack, double depth, double t, int segment,
                     SceneThreadData* thread)
{
    // The lower limit drops hits at the ray's own starting point, such as the surface a secondary
    // ray has just left.
    if (!InDepthRange(depth, kMinDepth, kMaxDepth))
        return false;
    return PushUnclipped(this, stack, thread, depth, ray.Evaluate(depth), segment, t);
}

// Counts how often the profile at the point's height lies at the point's radius or farther out; an
// odd count means inside. With walls at radii 2 and 5, a point at radius 3 has one wall outside it
// and is inside, and one at radius 1 has two and is not. The height and radius limits settle most
// of the outer points first.
bool Lathe::Inside(const double point[3], SceneThreadData* thread) const
{
    const bool inverted = (Flags & FLAG_INVERTED) != 0;
    if (segment_data == nullptr)
        return inverted;
    Vector3d Q;
    ToObjectPoint(Q, Vector3d(point[0], point[1], point[2]), objectTransform);
    if (Q[1] < height_min || Q[1] > height_max)
        return inverted;
    const double r = std::sqrt(Q[0] * Q[0] + Q[2] * Q[2]);
    if (r < radius_min || r > radius_max)
        return inverted;

    const int sturm = (Flags & FLAG_STURM) != 0 ? 1 : 0;
    const PolynomialStatistics counters = CountersOf(thread);
    const BCyl_Struct* bcyl = segment_data->bounding_cylinders;
    int crossings = 0;
    for (int i = 0; i < count; ++i)
    {
        // entries holds indices into heights, not heights, and its order matches that of the
        // segments. The margin keeps rounding from skipping a segment whose end is just at this
        // height.
        const double bottom = bcyl->heights[bcyl->entries[i].bottom];
        const double top = bcyl->heights[bcyl->entries[i].top];
        if (!(Q[1] >= bottom - kEpsilon && Q[1] <= top + kEpsilon))
            continue;
        const Lathe_Segment& s = segment_data->segments[i];
        // The roots are the t at which the segment reaches the point's height.
        const double c[4] = {s.a[1], s.b[1], s.c[1], s.d[1] - Q[1]};
        double roots[3];
        const int n = Solve_Polynomial(3, c, roots, sturm, 0.0, counters);
        for (int j = 0; j < n; ++j)
            if (roots[j] >= 0.0 && roots[j] <= 1.0 && Evaluate(s, 0, roots[j]) >= r)
                ++crossings;
    }
    return ((crossings & 1) != 0) != inverted;
}

void Lathe::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    Vector3d Q;
    ToObjectPoint(Q, hit->point, objectTransform);
    Vector3d n(0.0, 1.0, 0.0);
    const double q = Q[0] * Q[0] + Q[2] * Q[2];
    const int s = hit->auxInt1;
    // On the axis the radial direction is undefined, so the normal stays at the y axis there.
    if (q > kEpsilon && segment_data != nullptr && s >= 0 && s < count)
    {
        const Lathe_Segment& seg = segment_data->segments[s];
        const double t = hit->auxReal;
        const double dy = Derivative(seg, 1, t);
        // The profile's tangent (dx, dy) has the perpendicular (dy, -dx), turned to the hit's
        // angle. It is scaled by the radius to save a division, so it is not of unit length. A
        // wall rising with dx = 0 and dy = 3 gives (6, 0, 0) at Q = (2, 1, 0).
        n = Vector3d(Q[0] * dy, -Derivative(seg, 0, t) * std::sqrt(q), Q[2] * dy);
    }
    Profile_World_Normal(result, n, objectTransform);
}

void Lathe::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    Vector3d Q;
    ToObjectPoint(Q, hit->point, objectTransform);
    const double q = Q[0] * Q[0] + Q[2] * Q[2];
    const double u = Profile_Angle_U(Q, q, kEpsilon);
    result[0] = u;
    // v runs along the whole profile, with the same share for each segment whatever its length: t
    // = 0.5 on segment 2 of 4 gives 2.5 / 4 = 0.625.
    result[1] = count > 0 ? std::min(1.0, (hit->auxInt1 + hit->auxReal) / count) : 0.0;
}

void Lathe::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    // The new transform is applied on top of the existing one, and the box has to follow, since it
    // is kept in world space.
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Lathe::Invert()
{
    Flags ^= FLAG_INVERTED;
}

// Compute_Lathe sets the limits used here but leaves the box untouched, so this has to be called
// after it. Only the outer radius matters, because the turned profile reaches equally far on all
// sides of the axis.
void Lathe::Compute_BBox()
{
    Profile_BBox(bbox, radius_max, height_min, height_max, objectTransform);
}

} // namespace qel
