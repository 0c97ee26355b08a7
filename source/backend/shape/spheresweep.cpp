/*
 * Builds a sweep of spheres along a spline and finds where rays enter and leave it. Compute turns
 * the modeling spheres into polynomials, end spheres and slopes for each segment; the ray test,
 * the inside test and the box read those, so it has to run after the modeling spheres change and
 * before Compute_BBox. A ray is taken into object space, and its crossings with joint spheres, end
 * discs and envelopes are gathered in lists held by the thread. They are sorted by depth, thinned
 * by a level count, and only then checked against the tolerance and the clip.
 */
#include "backend/shape/spheresweep.h"

#include <algorithm>
#include <cmath>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/math/polynomialsolver.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"

namespace qel
{

static_assert(Sphere_Sweep_Tests == 74 && Sphere_Sweep_Tests_Succeeded == 75,
              "the sphere sweep's statistics row counts into 74 and 75");

// Row 0 gives the weights at t = 0, which are 0, 1, 0, 0. Adding up each column gives those at t =
// 1, which are 0, 0, 1, 0. A segment therefore runs from the second of its four spheres to the
// third.
const double Catmull_Rom_Matrix[4][4] = {
    {0.0, 1.0, 0.0, 0.0}, {-0.5, 0.0, 0.5, 0.0}, {1.0, -2.5, 2.0, -0.5}, {-0.5, 1.5, -1.5, 0.5}};

const double B_Matrix[4][4] = {{1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0, 0.0},
                               {-0.5, 0.0, 0.5, 0.0},
                               {0.5, -1.0, 0.5, 0.0},
                               {-1.0 / 6.0, 0.5, -0.5, 1.0 / 6.0}};

// For example 60 / 15 = 4 at i = 2 of row 0, and 2520 / 120 = 21 at i = 3 of row 1. Degree 6 needs
// seven factors; the zeros after them fill up the row.
const int lcm_bezier_01[2][11] = {{60, 10, 4, 3, 4, 10, 60, 0, 0, 0, 0},
                                  {2520, 252, 56, 21, 12, 10, 12, 21, 56, 252, 2520}};

namespace
{

// Slopes, denominators and polynomial values below this count as zero.
constexpr double kZeroTolerance = 1e-10;
// Candidate depths must lie strictly within this of the ray origin.
constexpr double kMaxDistance = 1e7;
// A linear segment whose 2 D.c1 is at most this in magnitude runs nearly
// perpendicular to the ray: its envelope hits come from the spheres at the
// roots.
constexpr double kPerpendicularLimit = 1e-4;
// The box before any sphere widens it.
constexpr double kBoxStart = 2e10;

// The highest degree of the polynomials below: W of a cubic segment.
constexpr int kMaxDegree = 10;

// out[i + j] += scale a[i] b[j] for the na and nb coefficients (ascending
// powers) of two polynomials.
inline void MulAdd(double* out, const double* a, int na, const double* b, int nb, double scale)
{
    // Adds to what out already holds, so the caller clears it first and provides na + nb - 1
    // places. (1 + 2t)(3 + t) with scale 1 adds 3, 7, 2.
    for (int i = 0; i < na; ++i)
        for (int j = 0; j < nb; ++j)
            out[i + j] += scale * a[i] * b[j];
}

// The polynomials of one segment seen from a point P, ascending powers:
// A = C - P per axis, B = C' per axis, R = r and S = r'.
struct SegmentPolynomials
{
    int n; // coefficients of A and R
    double A[3][4];
    double B[3][3];
    double R[4];
    double S[3];

    SegmentPolynomials(const Sphere_Sweep_Segment_Struct& segment, const Vector3d& P)
        : n(segment.coefficient_count)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            for (int j = 0; j < n; ++j)
                A[axis][j] = segment.center_coefficients[j][axis];
            A[axis][0] -= P[axis];
            for (int j = 0; j + 1 < n; ++j)
                B[axis][j] = (j + 1) * segment.center_coefficients[j + 1][axis];
        }
        for (int j = 0; j < n; ++j)
            R[j] = segment.radius_coefficients[j];
        for (int j = 0; j + 1 < n; ++j)
            S[j] = (j + 1) * segment.radius_coefficients[j + 1];
    }

    // e = |C - P|^2 - r^2, degree 2 (n - 1): 2n - 1 coefficients.
    void E(double* e) const
    {
        // Clears its own output, so e may come in uninitialised; it needs seven places when n is
        // 4.
        std::fill(e, e + 2 * n - 1, 0.0);
        for (int axis = 0; axis < 3; ++axis)
            MulAdd(e, A[axis], n, A[axis], n, 1.0);
        MulAdd(e, R, n, R, n, -1.0);
    }
};

inline double Evaluate(const double* ascending, int count, double t)
{
    double value = 0.0;
    for (int i = count - 1; i >= 0; --i)
        value = value * t + ascending[i];
    return value;
}

// The extremes of c0 + c1 t + c2 t^2 + c3 t^3 over [0, 1] widen low .. high.
void WidenByCubic(const double c[4], double& low, double& high)
{
    // The extremes lie at the ends of the interval or where the derivative vanishes, so at most
    // four values of t need trying. For t - t^2 the derivative is linear with its root at 0.5, and
    // high is raised to 0.25 although both ends give 0.
    double ts[4] = {0.0, 1.0, 0.0, 0.0};
    int count = 2;
    // The derivative c1 + 2 c2 t + 3 c3 t^2.
    const double a = 3.0 * c[3], b = 2.0 * c[2], k = c[1];
    if (std::fabs(a) > kZeroTolerance)
    {
        const double disc = b * b - 4.0 * a * k;
        if (disc >= 0.0)
        {
            const double w = std::sqrt(disc);
            ts[count++] = (-b - w) / (2.0 * a);
            ts[count++] = (-b + w) / (2.0 * a);
        }
    }
    else if (std::fabs(b) > kZeroTolerance)
        ts[count++] = -k / b;
    for (int i = 0; i < count; ++i)
    {
        if (!(ts[i] >= 0.0 && ts[i] <= 1.0))
            continue;
        const double v = Evaluate(c, 4, ts[i]);
        low = std::min(low, v);
        high = std::max(high, v);
    }
}

} // namespace

SphereSweep::SphereSweep()
    : ObjectBase(0), interpolation(kUnset), modeling_sphere_count(0), modeling_spheres(nullptr),
      sphere_count(0), spheres(nullptr), segment_count(0), segments(nullptr), tolerance(1e-6)
{
    objectTransform = nullptr;
    Make_Unbounded_BBox(bbox);
}

SphereSweep::~SphereSweep()
{
    Destroy_Transform(objectTransform);
    delete[] modeling_spheres;
    Release_Derived();
}

void SphereSweep::Release_Derived()
{
    delete[] spheres;
    spheres = nullptr;
    delete[] segments;
    segments = nullptr;
}

// Can run again after the modeling spheres move, but the arrays keep the size of the first run:
// the number of modeling spheres and the interpolation have to stay as they were then.
void SphereSweep::Compute()
{
    const int m = modeling_sphere_count;
    if (segments == nullptr)
    {
        // A linear segment spans two neighbouring spheres, a cubic one a window of four: five
        // modeling spheres give four linear or two cubic segments. With too few spheres the arrays
        // stay null, which All_Intersections takes as a miss.
        const int count = interpolation == kLinear ? m - 1 : m - 3;
        if (count < 1 || modeling_spheres == nullptr)
            return;
        segments = new Sphere_Sweep_Segment_Struct[static_cast<std::size_t>(count)];
        segment_count = count;
    }

    for (int i = 0; i < segment_count; ++i)
    {
        Sphere_Sweep_Segment_Struct& s = segments[i];
        if (interpolation == kLinear)
        {
            s.coefficient_count = 2;
            s.center_coefficients[0] = modeling_spheres[i].center;
            s.center_coefficients[1] = modeling_spheres[i + 1].center - modeling_spheres[i].center;
            s.radius_coefficients[0] = modeling_spheres[i].radius;
            s.radius_coefficients[1] = modeling_spheres[i + 1].radius - modeling_spheres[i].radius;
        }
        else if (interpolation == kCatmullRom || interpolation == kBSpline)
        {
            const double(*M)[4] = interpolation == kCatmullRom ? Catmull_Rom_Matrix : B_Matrix;
            s.coefficient_count = 4;
            for (int j = 0; j < 4; ++j)
            {
                Vector3d c(0.0, 0.0, 0.0);
                double r = 0.0;
                for (int k = 0; k < 4; ++k)
                {
                    // Segment i weighs spheres i to i + 3 and the next segment starts one sphere
                    // later, so the end of one equals the start of the next.
                    c += modeling_spheres[i + k].center * M[j][k];
                    r += modeling_spheres[i + k].radius * M[j][k];
                }
                s.center_coefficients[j] = c;
                s.radius_coefficients[j] = r;
            }
        }

        s.end_spheres[0].center = s.center_coefficients[0];
        s.end_spheres[0].radius = s.radius_coefficients[0];
        Vector3d end(0.0, 0.0, 0.0), slope(0.0, 0.0, 0.0);
        double endRadius = 0.0, radiusSlope = 0.0;
        // At t = 1 each power of t is 1, so the plain sum of the coefficients is the end value and
        // the sum weighted by j is the slope there: 1, 2, 3 give 6 and 2 + 6 = 8.
        for (int j = 0; j < s.coefficient_count; ++j)
        {
            end += s.center_coefficients[j];
            endRadius += s.radius_coefficients[j];
            if (j >= 1)
            {
                slope += s.center_coefficients[j] * static_cast<double>(j);
                radiusSlope += s.radius_coefficients[j] * j;
            }
        }
        s.end_spheres[1].center = end;
        s.end_spheres[1].radius = endRadius;
        s.end_center_slopes[0] = s.center_coefficients[1];
        s.end_radius_slopes[0] = s.radius_coefficients[1];
        s.end_center_slopes[1] = slope;
        s.end_radius_slopes[1] = radiusSlope;
    }

    if (spheres == nullptr)
    {
        spheres = new Sphere_Sweep_Sphere_Struct[static_cast<std::size_t>(segment_count) + 1];
        sphere_count = segment_count + 1;
    }
    // Neighbouring segments share a joint, so the start of each segment plus the end of the last
    // one covers them all. segment_count is at least 1 here, because a smaller count returned
    // above.
    for (int i = 0; i < segment_count; ++i)
        spheres[i] = segments[i].end_spheres[0];
    spheres[segment_count] = segments[segment_count - 1].end_spheres[1];
}

ObjectBase* SphereSweep::Copy()
{
    SphereSweep* copy = new SphereSweep(*this);
    // Nothing of this sweep's own is shared: the copy starts with no arrays
    // of its own, so that a failure below leaves it safe to destroy.
    copy->modeling_spheres = nullptr;
    copy->spheres = nullptr;
    copy->segments = nullptr;
    copy->objectTransform = nullptr;
    copy->segment_count = copy->sphere_count = 0;
    try
    {
        if (modeling_spheres != nullptr && modeling_sphere_count > 0)
        {
            copy->modeling_spheres =
                new Sphere_Sweep_Sphere_Struct[static_cast<std::size_t>(modeling_sphere_count)];
            std::copy(modeling_spheres, modeling_spheres + modeling_sphere_count, copy->modeling_spheres);
        }
        // Needs the copied modeling spheres in place; segments and joints are derived from them
        // again, which also restores the two zeroed counts.
        copy->Compute();
        copy->objectTransform = Copy_Transform(objectTransform);
    }
    catch (...)
    {
        // The destructor frees whatever was allocated before the failure, and the caller gets the
        // same exception.
        delete copy;
        throw;
    }
    return copy;
}

bool SphereSweep::Intersect_Sphere(const Vector3d& P, const Vector3d& D,
                                   const Sphere_Sweep_Sphere_Struct& sphere,
                                   Sphere_Sweep_Intersection_Structure* out)
{
    // b is the depth of the ray point nearest the centre and q the squared half chord, so the
    // crossings lie at b - w and b + w. From the origin along x, a sphere of radius 5 at (5, 3, 0)
    // gives b = 5, e = 34, q = 25 - 34 + 25 = 16 and depths 1 and 9.
    const Vector3d V = sphere.center - P;
    const double b = dot(V, D);
    const double e = V.lengthSqr();
    const double r2 = sphere.radius * sphere.radius;
    // An origin inside the sphere passes this test whatever the sign of b. Its first depth is then
    // negative, and the level count still needs that crossing as an entry.
    if (e >= r2 && b < kZeroTolerance)
        return false;
    const double q = r2 - e + b * b;
    if (q <= kZeroTolerance)
        return false;
    const double w = std::sqrt(q);
    const double depths[2] = {b - w, b + w};
    // A spline's radius may swing below zero: the sphere is the same, and
    // its normals still point out.
    const double size = std::fabs(sphere.radius);
    for (int i = 0; i < 2; ++i)
    {
        out[i].depth = depths[i];
        out[i].point = P + D * depths[i];
        out[i].normal = (out[i].point - sphere.center) / size;
    }
    return true;
}

int SphereSweep::Intersect_Segment(const Vector3d& P, const Vector3d& D,
                                   const Sphere_Sweep_Segment_Struct& segment,
                                   Sphere_Sweep_Intersection_Structure* out, int capacity,
                                   SceneThreadData* thread)
{
    int count = 0;

    // The end discs: the plane of the circle where the envelope touches an
    // end sphere, inside that sphere.
    for (int end = 0; end < 2; ++end)
    {
        const Vector3d& slope = segment.end_center_slopes[end];
        const Sphere_Sweep_Sphere_Struct& sphere = segment.end_spheres[end];
        const double k = dot(D, slope);
        // Skips a ray parallel to the disc and an end where the centre stands still, since both
        // would divide by zero.
        if (!(std::fabs(k) > kZeroTolerance))
            continue;
        // The plane holds the points X with (X - C).C' = -r r', where the t-derivative of |X -
        // C|^2 - r^2 vanishes. With C' = (4, 0, 0), r = 1 and r' = 2 it lies 0.5 behind the
        // centre, because the circle of contact shifts as the radius grows.
        const double sigma =
            (dot(slope, sphere.center - P) - sphere.radius * segment.end_radius_slopes[end]) / k;
        if (!(sigma > -kMaxDistance && sigma < kMaxDistance))
            continue;
        const Vector3d X = P + D * sigma;
        if (!((X - sphere.center).lengthSqr() < sphere.radius * sphere.radius) || count >= capacity)
            continue;
        out[count].depth = sigma;
        out[count].point = X;
        const Vector3d n = slope / slope.length();
        // The slope points along the sweep, so outward is against it at the start and with it at
        // the end. It is not zero here, or k would be zero too.
        out[count].normal = end == 0 ? -n : n;
        ++count;
    }

    // The envelope: W(t) = 4 (g^2 - 2 g h k + e k^2) = 0, with
    // g = (C - P).C' - r r', h = D.(C - P), k = D.C', e = |C - P|^2 - r^2.
    const SegmentPolynomials poly(segment, P);
    const int n = poly.n;
    if (n != 2 && n != 4)
        return count;
    // MulAdd accumulates, hence the zeros; e goes without because E clears it.
    double g[6] = {0}, h[4] = {0}, k[3] = {0}, e[7];
    for (int axis = 0; axis < 3; ++axis)
    {
        MulAdd(g, poly.A[axis], n, poly.B[axis], n - 1, 1.0);
        for (int j = 0; j < n; ++j)
            h[j] += D[axis] * poly.A[axis][j];
        for (int j = 0; j + 1 < n; ++j)
            k[j] += D[axis] * poly.B[axis][j];
    }
    MulAdd(g, poly.R, n, poly.S, n - 1, -1.0);
    poly.E(e);

    const int ng = 2 * n - 2, nh = n, nk = n - 1, ne = 2 * n - 1;
    // A ray point at depth s lies on the sphere at t when s^2 - 2 s h + e = 0. On the envelope the
    // derivative by t vanishes as well, which gives s k = g. Putting s = g / k into the first
    // equation and multiplying by k^2 leaves g^2 - 2 g h k + e k^2, a polynomial in t alone.
    double W[kMaxDegree + 1] = {0};
    double hk[6] = {0};
    MulAdd(hk, h, nh, k, nk, 1.0);
    MulAdd(W, g, ng, g, ng, 4.0);
    MulAdd(W, g, ng, hk, nh + nk - 1, -8.0);
    double kk[5] = {0};
    MulAdd(kk, k, nk, k, nk, 1.0);
    MulAdd(W, e, ne, kk, 2 * nk - 1, 4.0);

    const int degree = n == 4 ? 10 : 2;
    double descending[kMaxDegree + 1];
    for (int i = 0; i <= degree; ++i)
        descending[i] = W[degree - i];

    double roots[kMaxDegree];
    int rootCount;
    if (degree == 10)
        rootCount = bezier_01(10, descending, roots, true, kZeroTolerance, thread);
    else
        rootCount = Solve_Polynomial(2, descending, roots, 1, kZeroTolerance, thread->PolynomialCounters());

    const double Dc1 = dot(D, segment.center_coefficients[1]);
    for (int i = 0; i < rootCount; ++i)
    {
        const double t = roots[i];
        if (!(t >= 0.0 && t <= 1.0))
            continue;
        if (n == 2 && std::fabs(2.0 * Dc1) > kPerpendicularLimit)
        {
            // On a linear segment k is the constant D.c1, so s = g / k is the depth itself, and
            // the limit above keeps the divisor away from zero. On a cubic segment k varies with
            // t, and its roots go through the sphere branch.
            const double sigma = Evaluate(g, ng, t) / Dc1;
            if (!(sigma > -kMaxDistance && sigma < kMaxDistance) || count >= capacity)
                continue;
            const Vector3d X = P + D * sigma;
            const Vector3d away = X - Center_At(segment, t);
            out[count].depth = sigma;
            out[count].point = X;
            out[count].normal = away / away.length();
            ++count;
        }
        else
        {
            // The sphere at the root touches the envelope where the ray
            // meets it; both of its crossings go in, a closed pair that the
            // level count accounts for.
            Sphere_Sweep_Sphere_Struct sphere;
            sphere.center = Center_At(segment, t);
            sphere.radius = Radius_At(segment, t);
            Sphere_Sweep_Intersection_Structure pair[2];
            // A pair goes in whole or not at all: a lone entry or exit would shift the level for
            // the records after it.
            if (count + 2 <= capacity && Intersect_Sphere(P, D, sphere, pair))
            {
                out[count++] = pair[0];
                out[count++] = pair[1];
            }
        }
    }
    return count;
}

int SphereSweep::Comp_Isects(const Sphere_Sweep_Intersection_Structure& a,
                             const Sphere_Sweep_Intersection_Structure& b)
{
    if (a.depth < b.depth)
        return -1;
    if (a.depth > b.depth)
        return 1;
    return 0;
}

int SphereSweep::Find_Valid_Points(Sphere_Sweep_Intersection_Structure* records, int count, const Vector3d& D)
{
    if (count <= 2)
        return count;
    // The first record is taken as an entry into the union; the last always
    // stays too.
    int level = 1;
    int kept = 1;
    // level counts how many overlapping pieces the ray is within. Only an entry from level 0 or an
    // exit from level 1 lies on the outside of the union. Entries at 1 and 3 with exits at 5 and 7
    // leave just 1 and 7; entry, exit, entry, exit at the same depths keeps all four.
    for (int i = 1; i < count - 1; ++i)
    {
        const bool exit = dot(records[i].normal, D) >= 0.0;
        bool stays;
        if (exit)
        {
            stays = level == 1;
            --level;
        }
        else
        {
            stays = level == 0;
            ++level;
        }
        if (stays)
            records[kept++] = records[i];
    }
    records[kept++] = records[count - 1];
    return kept;
}

bool SphereSweep::Bernstein_Sign_Change(int degree, const double* coefficients)
{
    // Each row reads the same from both ends, so the factors also fit coefficients that start with
    // the highest power.
    const int* factors = lcm_bezier_01[degree == 10 ? 1 : 0];
    double x[kMaxDegree + 1];
    for (int i = 0; i <= degree; ++i)
        x[i] = coefficients[i] * factors[i];
    bool negative = false, positive = false;
    for (int j = 0; j <= degree; ++j)
    {
        // Round j finds the scaled Bernstein coefficient b_j in x[degree - j], built from
        // neighbour sums as in Pascal's triangle. For t^6 - 0.5 the scaled inputs are 60 and -30:
        // b_0 to b_5 are -30 and b_6 is 30, a sign change.
        const double b = x[degree - j];
        negative = negative || b < 0.0;
        positive = positive || b > 0.0;
        for (int i = 0; i <= degree - 1 - j; ++i)
            x[i] += x[i + 1];
    }
    // On [0, 1] the polynomial is a weighted mean of these coefficients, so unless it is zero
    // throughout, it has no root strictly between 0 and 1 without both signs.
    return negative && positive;
}

int SphereSweep::bezier_01(int degree, const double* coefficients, double* roots, bool sturm, double epsilon,
                           SceneThreadData* thread)
{
    // A sign change makes a root possible, not certain, and the solver is not told the interval,
    // so the callers still check that each root lies in [0, 1].
    if (!Bernstein_Sign_Change(degree, coefficients))
        return 0;
    return Solve_Polynomial(degree, coefficients, roots, sturm ? 1 : 0, epsilon,
                            thread->PolynomialCounters());
}

Vector3d SphereSweep::Center_At(const Sphere_Sweep_Segment_Struct& segment, double t)
{
    Vector3d c(0.0, 0.0, 0.0);
    for (int j = segment.coefficient_count - 1; j >= 0; --j)
        c = c * t + segment.center_coefficients[j];
    return c;
}

double SphereSweep::Radius_At(const Sphere_Sweep_Segment_Struct& segment, double t)
{
    return Evaluate(segment.radius_coefficients, segment.coefficient_count, t);
}

bool SphereSweep::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Sphere_Sweep_Tests];
    if (segments == nullptr || spheres == nullptr)
        return false;

    // The lists come from the thread: built for the scene's largest sweep,
    // grown once for a sweep this thread data was not made for.
    if (thread->Sphere_Sweep_Hit_Capacity < SceneThreadData::Sphere_Sweep_Hits_For(segment_count))
        thread->Reserve_Sphere_Sweep_Hits(segment_count);
    // Taken after the capacity check, since growing the lists can replace them.
    Sphere_Sweep_Intersection_Structure* hits = thread->Sphere_Sweep_Hits;
    Sphere_Sweep_Intersection_Structure* pair = thread->Sphere_Sweep_Sphere_Hits;
    Sphere_Sweep_Intersection_Structure* segmentHits = thread->Sphere_Sweep_Segment_Hits;
    const int cap = 2 * (segment_count + sphere_count) + 64;

    Vector3d P, D;
    ToObjectPoint(P, ray.origin, objectTransform);
    ToObjectDirection(D, ray.direction, objectTransform);
    // Depths along the unit D are len times those along the ray. For an object scaled by 2, a unit
    // ray direction becomes 0.5 long, and object depth 3 turns back into 3 / 0.5 = 6.
    const double len = D.length();
    // A ray without a usable direction meets nothing.
    if (!(len > 0.0) || !std::isfinite(len))
        return false;
    D /= len;

    int n = 0;
    for (int i = 0; i < sphere_count; ++i)
    {
        if (!Intersect_Sphere(P, D, spheres[i], pair) || n > cap - 2)
            continue;
        // Negative depths stay in for now: for a ray that starts inside the sweep, the level is
        // right only with the entries behind it.
        for (int j = 0; j < 2; ++j)
            if (pair[j].depth > -kMaxDistance && pair[j].depth < kMaxDistance)
                hits[n++] = pair[j];
    }
    for (int i = 0; i < segment_count; ++i)
    {
        const int k = Intersect_Segment(P, D, segments[i], segmentHits, kSegmentRecords, thread);
        if (n + k > cap)
            continue;
        std::copy(segmentHits, segmentHits + k, hits + n);
        n += k;
    }
    if (n == 0)
        return false;

    std::sort(hits, hits + n,
              [](const Sphere_Sweep_Intersection_Structure& a, const Sphere_Sweep_Intersection_Structure& b)
              { return Comp_Isects(a, b) < 0; });
    n = Find_Valid_Points(hits, n, D);

    bool found = false;
    for (int i = 0; i < n; ++i)
    {
        double depth = hits[i].depth / len;
        Vector3d point = hits[i].point, normal = hits[i].normal;
        if (objectTransform != nullptr)
        {
            MTransPoint(point, point, objectTransform);
            MTransNormal(normal, normal, objectTransform);
            normal = normal.normalized();
        }
        // Never a hit behind the ray, whatever the tolerance.
        if (!(depth > tolerance && depth > 0.0))
            continue;
        // Clipping waits until after the level count, which would go wrong if records were taken
        // out earlier.
        if (!clippedBy.empty() && !Point_In_Clip(point.data(), clippedBy, thread))
            continue;
        stack.push(Intersection(depth, point, normal, this));
        found = true;
    }
    if (found)
        ++stats[Sphere_Sweep_Tests_Succeeded];
    return found;
}

bool SphereSweep::Inside(const double point[3], SceneThreadData* thread) const
{
    Vector3d Q;
    ToObjectPoint(Q, Vector3d(point[0], point[1], point[2]), objectTransform);

    bool inside = false;
    if (interpolation == kLinear || interpolation == kCatmullRom || interpolation == kBSpline)
    {
        for (int i = 0; i < segment_count && !inside; ++i)
        {
            const SegmentPolynomials poly(segments[i], Q);
            if (poly.n != 2 && poly.n != 4)
                continue;
            // f(t) = |Q - C(t)|^2 - r(t)^2: the point is inside when f <= 0
            // somewhere on [0, 1]; at an end, or else between two roots.
            double f[7];
            poly.E(f);
            const int degree = 2 * poly.n - 2;
            // f[0] is f(0). With both ends positive, f reaches zero only at a root between them.
            // For a radius 1 sweep from the origin to (4, 0, 0) and the point (2, 0, 0), f is 3 -
            // 16 t + 16 t^2 with roots 0.25 and 0.75: inside.
            if (f[0] <= 0.0 || Evaluate(f, degree + 1, 1.0) <= 0.0)
            {
                inside = true;
                break;
            }
            double descending[7];
            for (int j = 0; j <= degree; ++j)
                descending[j] = f[degree - j];
            double roots[6];
            const int count = degree == 6 ? bezier_01(6, descending, roots, true, kZeroTolerance, thread)
                                          : Solve_Polynomial(2, descending, roots, 1, kZeroTolerance,
                                                             thread->PolynomialCounters());
            for (int j = 0; j < count; ++j)
                if (roots[j] >= 0.0 && roots[j] <= 1.0)
                    inside = true;
        }
    }
    return (Flags & FLAG_INVERTED) ? !inside : inside;
}

// Copied from the hit, because the point alone does not tell which sphere, disc or envelope it
// came from.
void SphereSweep::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    result[0] = hit->normal[0];
    result[1] = hit->normal[1];
    result[2] = hit->normal[2];
}

// Once a transform exists the step has to go into it: the modeling spheres lie in object space,
// and moving them would apply this step before the earlier ones.
void SphereSweep::Translate(const double vector[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    const Vector3d v(vector[0], vector[1], vector[2]);
    for (int i = 0; i < modeling_sphere_count; ++i)
        modeling_spheres[i].center += v;
    // In this order, because the box is taken from the segments too.
    Compute();
    Compute_BBox();
}

void SphereSweep::Rotate(const double[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr)
    {
        Transform(transform);
        return;
    }
    for (int i = 0; i < modeling_sphere_count; ++i)
        MTransPoint(modeling_spheres[i].center, modeling_spheres[i].center, transform);
    Compute();
    Compute_BBox();
}

// Unequal factors would turn the spheres into ellipsoids, which a centre and a radius cannot
// express.
void SphereSweep::Scale(const double factors[3], const Transform_Struct* transform)
{
    if (objectTransform != nullptr || factors[0] != factors[1] || factors[0] != factors[2])
    {
        Transform(transform);
        return;
    }
    const double s = factors[0];
    for (int i = 0; i < modeling_sphere_count; ++i)
    {
        modeling_spheres[i].center *= s;
        // A negative factor mirrors the centres; a radius stays a size.
        modeling_spheres[i].radius *= std::fabs(s);
    }
    Compute();
    Compute_BBox();
}

// Leaves spheres and segments alone; rays and points are taken into object space instead. After
// the first call Translate, Rotate and Scale end up here too.
void SphereSweep::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void SphereSweep::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void SphereSweep::Compute_BBox()
{
    double low[3] = {kBoxStart, kBoxStart, kBoxStart};
    double high[3] = {-kBoxStart, -kBoxStart, -kBoxStart};
    const double factor = interpolation == kCatmullRom ? 2.0 : 1.0;
    for (int i = 0; i < modeling_sphere_count; ++i)
    {
        const double r = factor * modeling_spheres[i].radius;
        for (int k = 0; k < 3; ++k)
        {
            low[k] = std::min(low[k], modeling_spheres[i].center[k] - r);
            high[k] = std::max(high[k], modeling_spheres[i].center[k] + r);
        }
    }
    // A Catmull-Rom curve may leave the hull of its spheres and a radius may
    // swing past them: the box also holds every segment's x(t) +- r(t).
    for (int i = 0; i < segment_count && segments != nullptr; ++i)
    {
        const Sphere_Sweep_Segment_Struct& s = segments[i];
        for (int k = 0; k < 3; ++k)
        {
            // The unused powers of a linear segment have to be zero, as WidenByCubic reads four
            // coefficients.
            double plus[4] = {0.0, 0.0, 0.0, 0.0}, minus[4] = {0.0, 0.0, 0.0, 0.0};
            for (int j = 0; j < s.coefficient_count; ++j)
            {
                plus[j] = s.center_coefficients[j][k] + s.radius_coefficients[j];
                minus[j] = s.center_coefficients[j][k] - s.radius_coefficients[j];
            }
            // Both curves widen both sides, so the box also holds where r(t) is negative and minus
            // lies above plus.
            WidenByCubic(plus, low[k], high[k]);
            WidenByCubic(minus, low[k], high[k]);
        }
    }
    Make_BBox(bbox, low[0], low[1], low[2], high[0] - low[0], high[1] - low[1], high[2] - low[2]);
    if (objectTransform != nullptr)
        Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
