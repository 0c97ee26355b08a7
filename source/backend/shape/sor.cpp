/*
 * Builds a turned profile into cubic segments once, then answers ray, containment, normal and
 * mapping queries from them. Compute_Sor must run first: until it attaches segment_data, rays miss
 * and Inside reports only the inversion flag. Queries move the ray or point into object space,
 * where the segments, bounds and discs are kept unchanged by Transform. Intersect tries the end
 * discs, then the segments whose bounding cylinders the ray crosses, and test_hit stores the kind,
 * the segment and the object-space depth with each hit. Normal and UVCoord rely on that stored
 * kind and segment. Copies share the segment data but own their transform.
 */
#include "backend/shape/sor.h"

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
// Stands for "nothing found yet": it starts the minimum searches and, negated, the maximum
// searches.
constexpr double kBig = 2e10;
// Discs of a squared radius up to this are left out.
constexpr double kSmallDisc = 1e-4;

// Horner form of the cubic. The result can be negative where the cubic dips below the axis, so
// callers clamp it before taking a root.
double RadiusSquared(const Sor_Segment& s, double y)
{
    return ((s.a * y + s.b) * y + s.c) * y + s.d;
}

} // namespace

Sor::Sor()
    : ObjectBase(OBJ_STURM_CAPABLE), count(0), segment_data(nullptr), height_min(0.0), height_max(0.0),
      radius_min(0.0), radius_max(0.0), base_radius_sq(0.0), cap_radius_sq(0.0)
{
    Flags |= FLAG_CLOSED;
    // A lower corner and edge lengths, so the box spans -1e10 to 1e10 on each axis until
    // Compute_BBox replaces it.
    Make_BBox(bbox, -1e10, -1e10, -1e10, 2e10, 2e10, 2e10);
    objectTransform = Create_Transform();
}

// The transform belongs to this object alone, while the segment data may be shared with copies and
// is therefore released, not destroyed outright.
Sor::~Sor()
{
    Destroy_Transform(objectTransform);
    Release_Profile_Data(segment_data);
}

// The cylinders keep heights in one list and each entry holds indices into it, hence the double
// lookup. Needs segment_data to be set and segment to be in 0 .. count - 1.
double Sor::Bottom(int segment) const
{
    const BCyl_Struct* bcyl = segment_data->bounding_cylinders;
    return bcyl->heights[bcyl->entries[segment].bottom];
}

double Sor::Top(int segment) const
{
    const BCyl_Struct* bcyl = segment_data->bounding_cylinders;
    return bcyl->heights[bcyl->entries[segment].top];
}

void Sor::Compute_Sor(const Vector2d* P, SceneThreadData* thread)
{
    // A second build would overwrite the pointer to data that copies may share, so it is refused.
    if (segment_data != nullptr)
        throw qel_base::Exception("Compute_Sor", __FILE__, __LINE__,
                                  "Surface of revolution segments are already defined.");
    if (count < 1)
        throw qel_base::Exception("Compute_Sor", __FILE__, __LINE__,
                                  "Incorrect point in surface of revolution.");

    const int n = count;
    const std::size_t size = static_cast<std::size_t>(n);
    const PolynomialStatistics counters =
        thread != nullptr ? thread->PolynomialCounters() : PolynomialStatistics();

    // Built aside and attached only when complete: a bad point or a failed
    // allocation leaves the surface without segments.
    Sor_Segment* segments =
        Allocate_Profile_List<Sor_Segment>(size, "Compute_Sor", "surface of revolution segments");
    Profile_Build_Lists temporary;
    BCyl_Struct* bcyl = nullptr;
    try
    {
        temporary.Allocate(size, "Compute_Sor");
        double* inner = temporary.inner();
        double* outer = temporary.outer();
        double* bottom = temporary.bottom();
        double* top = temporary.top();

        double rMin = kBig, rMax = -kBig, hMin = kBig, hMax = -kBig;
        for (int i = 0; i < n; ++i)
        {
            // Segment i runs from p[1] to p[2]; p[0] and p[3] only supply slopes. That is why
            // count segments read count + 3 points.
            const Vector2d* p = P + i;
            // Both height differences are divisors of the slopes below.
            if (std::fabs(p[2][1] - p[0][1]) < kEpsilon || std::fabs(p[3][1] - p[1][1]) < kEpsilon)
                throw qel_base::Exception("Compute_Sor", __FILE__, __LINE__,
                                          "Incorrect point in surface of revolution.");
            const double x1 = p[1][0], y1 = p[1][1], x2 = p[2][0], y2 = p[2][1];
            const double k1 = (p[2][0] - p[0][0]) / (p[2][1] - p[0][1]);
            const double k2 = (p[3][0] - p[1][0]) / (p[3][1] - p[1][1]);

            // The rows state r^2 at y1, r^2 at y2, and the derivative of r^2 at each, as linear
            // equations in a, b, c, d.
            MATRIX m = {{y1 * y1 * y1, y1 * y1, y1, 1.0},
                        {y2 * y2 * y2, y2 * y2, y2, 1.0},
                        {3.0 * y1 * y1, 2.0 * y1, 1.0, 0.0},
                        {3.0 * y2 * y2, 2.0 * y2, 1.0, 0.0}};
            MATRIX inverse;
            MInvers(inverse, m);
            // The derivative of r^2 is 2 r r', hence the factors 2 x k. Points (1,0), (1,1),
            // (2,2), (2,3) give k1 = k2 = 0.5 and v = {1, 4, 1, 2}, solved by a = -3, b = 14, c =
            // -18, d = 8; at y = 2 that yields -24 + 56 - 36 + 8 = 4, the square of radius 2.
            const double v[4] = {x1 * x1, x2 * x2, 2.0 * x1 * k1, 2.0 * x2 * k2};
            double coefficient[4];
            for (int r = 0; r < 4; ++r)
            {
                double sum = 0.0;
                for (int col = 0; col < 4; ++col)
                    sum += inverse[r][col] * v[col];
                // Rounding residue becomes an exact zero, so a segment of constant radius 2
                // reduces to d = 4 with the other terms 0.
                coefficient[r] = std::isnan(sum) || std::fabs(sum) < kEpsilon ? 0.0 : sum;
            }
            Sor_Segment& s = segments[i];
            s.a = coefficient[0];
            s.b = coefficient[1];
            s.c = coefficient[2];
            s.d = coefficient[3];

            // The radius bounds: the end radii and the radius at each
            // stationary point of r^2 between the ends. A cubic that dips
            // below zero there bounds at radius 0, never at NaN.
            double x[4] = {x1, x2, x1, x2};
            const double c[3] = {3.0 * s.a, 2.0 * s.b, s.c};
            double roots[2];
            const int found = Solve_Polynomial(2, c, roots, 0, 0.0, counters);
            for (int j = 0; j < found && j < 2; ++j)
                if (roots[j] >= y1 && roots[j] <= y2)
                    x[j] = std::sqrt(std::max(0.0, RadiusSquared(s, roots[j])));
            // The array holds the end radii twice, so stationary radii written over the first two
            // slots never displace the ends from the search.
            inner[i] = *std::min_element(x, x + 4);
            outer[i] = *std::max_element(x, x + 4);
            bottom[i] = y1;
            top[i] = y2;
            rMin = std::min(rMin, inner[i]);
            rMax = std::max(rMax, outer[i]);
            hMin = std::min(hMin, y1);
            hMax = std::max(hMax, y2);
        }

        // The discs take their size from the first segment's bottom and the last segment's top,
        // which are the lowest and highest heights only because the heights increase.
        const double capSq = std::max(0.0, RadiusSquared(segments[n - 1], top[n - 1]));
        const double baseSq = std::max(0.0, RadiusSquared(segments[0], bottom[0]));
        bcyl = Create_BCyl(n, inner, outer, bottom, top);
        segment_data = New_Profile_Data(segments, bcyl, "sor segment data");
        radius_min = rMin;
        radius_max = rMax;
        height_min = hMin;
        height_max = hMax;
        cap_radius_sq = capSq;
        base_radius_sq = baseSq;
    }
    catch (...)
    {
        // Here bcyl is still null unless Create_BCyl had returned. Nothing after the assignment of
        // segment_data can throw, so attached data is never freed here.
        Destroy_BCyl(bcyl);
        QEL_FREE(segments);
        throw;
    }
}

// The copy constructor duplicates both pointers. The transform is then replaced by a separate
// copy, and the segment data gains another user to balance the release in the destructor.
ObjectBase* Sor::Copy()
{
    Sor* copy = new Sor(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    Share_Profile_Data(segment_data);
    return copy;
}

bool Sor::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    return Counted_Intersect(*this, ray, stack, thread, Sor_Tests, Sor_Tests_Succeeded);
}

bool Sor::Intersect(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    if (segment_data == nullptr)
        return false;

    // P and D are the ray in object space and len links the two scales: a depth sigma along D is
    // sigma / len along the world ray.
    Vector3d P, D;
    double len;
    if (!Profile_Object_Ray(ray, objectTransform, P, D, len))
        return false;

    RenderStatistics& stats = thread->Stats();
    ++stats[Sor_Bound_Tests];

    double a;
    if (!Profile_Bounds_Reached(P, D, height_min, height_max, radius_max, a))
        return false;

    // The nearest accepted hit, in object-space units like the interval depths it is compared
    // with.
    double best = kBig;
    bool found = false;

    // A ray almost perpendicular to the axis runs parallel to the discs, and the division by D[1]
    // below would blow up.
    if ((Flags & FLAG_CLOSED) != 0 && std::fabs(D[1]) > kEpsilon)
    {
        const struct
        {
            double radiusSq, height;
            int kind;
        } discs[2] = {{base_radius_sq, height_min, BASE_HIT}, {cap_radius_sq, height_max, CAP_HIT}};
        for (const auto& disc : discs)
        {
            if (!(disc.radiusSq > kSmallDisc))
                continue;
            // Depth at which the ray reaches the disc's plane: height 2 with P[1] = 5 and D[1] =
            // -0.5 gives sigma = 6.
            const double sigma = (disc.height - P[1]) / D[1];
            const double x = P[0] + sigma * D[0], z = P[2] + sigma * D[2];
            if (x * x + z * z <= disc.radiusSq &&
                test_hit(ray, stack, sigma / len, sigma, disc.kind, 0, thread))
            {
                found = true;
                best = std::min(best, sigma);
            }
        }
    }

    const int k = Intersect_BCyl(segment_data->bounding_cylinders, thread->Lathe_Intervals,
                                 thread->Lathe_Intervals_2, thread->Sor_Intervals, P, D);
    if (k == 0)
    {
        // A disc hit still counts as a reached bound, so the counter rises at most once per ray.
        if (found)
            ++stats[Sor_Bound_Tests_Succeeded];
        return found;
    }
    ++stats[Sor_Bound_Tests_Succeeded];

    // An object flagged as a child must deliver all its hits; otherwise the search may end once
    // the remaining intervals start beyond the nearest hit. Stopping there, not skipping, relies
    // on the intervals being ordered by entry depth.
    const bool every = (Type & OBJ_CHILD) != 0;
    const int sturm = (Flags & FLAG_STURM) != 0 ? 1 : 0;
    const PolynomialStatistics counters = thread->PolynomialCounters();
    const BCyl_Intersection_Struct* intervals = thread->Lathe_Intervals;
    for (int j = 0; j < k; ++j)
    {
        if (!every && best < intervals[j].depths[0])
            break;
        const int s = intervals[j].number;
        const Sor_Segment& seg = segment_data->segments[s];
        const double py = P[1], dy = D[1];
        // Coefficients, highest power first, of r^2(py + sigma dy) minus the squared distance from
        // the axis at sigma. The value a supplies the D[0]^2 + D[2]^2 part of the quadratic term.
        const double c[4] = {seg.a * dy * dy * dy, dy * dy * (3.0 * seg.a * py + seg.b) - a,
                             ((2.0 * seg.b + 3.0 * seg.a * py) * py + seg.c) * dy -
                                 2.0 * (P[0] * D[0] + P[2] * D[2]),
                             ((seg.a * py + seg.b) * py + seg.c) * py + seg.d - P[0] * P[0] - P[2] * P[2]};
        double roots[3];
        const int n = Solve_Polynomial(3, c, roots, sturm, 0.0, counters);
        const double bottom = Bottom(s), top = Top(s);
        for (int r = n - 1; r >= 0; --r)
        {
            const double sigma = roots[r];
            const double y = py + sigma * dy;
            // The cubic continues past its segment, so roots at heights outside it are not on the
            // surface.
            if (y >= bottom && y <= top && test_hit(ray, stack, sigma / len, sigma, SIDE_HIT, s, thread))
            {
                found = true;
                best = std::min(best, sigma);
            }
        }
    }
    return found;
}

// The limits apply to the world depth, while sigma is only stored. A clipped hit returns false and
// so never shortens the caller's search.
bool Sor::test_hit(const Ray& ray, IntersectionStack& stack, double depth, double sigma, int kind,
                   int segment, SceneThreadData* thread)
{
    if (!InDepthRange(depth, kMinDepth, kMaxDepth))
        return false;
    return PushUnclipped(this, stack, thread, depth, ray.Evaluate(depth), kind, segment, sigma);
}

bool Sor::Inside(const double point[3], SceneThreadData*) const
{
    const bool inverted = (Flags & FLAG_INVERTED) != 0;
    if (segment_data == nullptr)
        return inverted;
    Vector3d Q;
    ToObjectPoint(Q, Vector3d(point[0], point[1], point[2]), objectTransform);
    const double q = Q[0] * Q[0] + Q[2] * Q[2];
    // Cheap rejection by the enclosing cylinder before any segment is searched.
    if (Q[1] < height_min || Q[1] > height_max || q > radius_max * radius_max)
        return inverted;
    for (int i = 0; i < count; ++i)
    {
        // Comparing with inverted flips the answer: q = 1 against a squared radius of 4 is inside
        // normally and outside when inverted.
        if (Q[1] >= Bottom(i) && Q[1] <= Top(i))
            return (q <= RadiusSquared(segment_data->segments[i], Q[1])) != inverted;
    }
    return inverted;
}

// The initial upward vector serves cap hits, and also side hits whose segment index is out of
// range.
void Sor::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    Vector3d n(0.0, 1.0, 0.0);
    if (hit->auxInt1 == BASE_HIT)
        n = Vector3d(0.0, -1.0, 0.0);
    else if (hit->auxInt1 == SIDE_HIT && segment_data != nullptr && hit->auxInt2 >= 0 && hit->auxInt2 < count)
    {
        Vector3d Q;
        ToObjectPoint(Q, hit->point, objectTransform);
        const Sor_Segment& s = segment_data->segments[hit->auxInt2];
        // Half the gradient of x^2 + z^2 - r^2(y). With a = -3, b = 14, c = -18 at the point (1,
        // 1, 0) the derivative is 1, giving (1, -0.5, 0).
        n = Vector3d(Q[0], -(3.0 * s.a * Q[1] * Q[1] + 2.0 * s.b * Q[1] + s.c) / 2.0, Q[2]);
    }
    Profile_World_Normal(result, n, objectTransform);
}

void Sor::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    Vector3d Q;
    ToObjectPoint(Q, hit->point, objectTransform);
    const double q = Q[0] * Q[0] + Q[2] * Q[2];
    const double u = Profile_Angle_U(Q, q, kEpsilon);
    double v = 0.0;
    // Runs from -1 at the centre to 0 at the rim, meeting the side's start; the cap below runs
    // from 1 at its rim to 2 at its centre.
    if (hit->auxInt1 == BASE_HIT)
        v = base_radius_sq > 0.0 ? std::sqrt(q) / std::sqrt(base_radius_sq) - 1.0 : 0.0;
    else if (hit->auxInt1 == CAP_HIT)
        v = cap_radius_sq > 0.0 ? 2.0 - std::sqrt(q) / std::sqrt(cap_radius_sq) : 2.0;
    else if (segment_data != nullptr && hit->auxInt2 >= 0 && hit->auxInt2 < count)
    {
        const int s = hit->auxInt2;
        const double bottom = Bottom(s), top = Top(s);
        // Each segment gets an equal share of v whatever its height: halfway up segment 2 of 4
        // gives 2.5 / 4 = 0.625.
        v = (s + (Q[1] - bottom) / (top - bottom)) / count;
    }
    result[0] = u;
    result[1] = v;
}

// Only the transform accumulates; the coefficients stay in object space, so data shared with
// copies is untouched.
void Sor::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Sor::Invert()
{
    Flags ^= FLAG_INVERTED;
}

// Uses the radius and height bounds, so it belongs after Compute_Sor, which does not refresh the
// box itself.
void Sor::Compute_BBox()
{
    Profile_BBox(bbox, radius_max, height_min, height_max, objectTransform);
}

} // namespace qel
