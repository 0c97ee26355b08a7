#include "backend/shape/poly.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objectops.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/plane.h"
#include "backend/shape/quadric.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Object-space roots at or below this are the surface the ray starts from.
constexpr double kDepthTolerance = 1e-4;
// Points where P is below this are inside.
constexpr double kInsideTolerance = 1e-4;
// The solver may leave out a root this close to zero (relative to the
// linear coefficient).
constexpr double kRootEpsilon = 1e-4;
// A linear denominator, or closed-form coefficients, below these vanish.
constexpr double kLinearParallel = 1e-10;
constexpr double kQuadraticZero = 1e-20;

// Powers 0 .. the highest order: power tables and polynomials in t.
constexpr int kMaxPowers = MAX_POLYNOMIAL_ORDER + 1;

// table[0..n] = 1, x, x^2, ..., x^n.
inline void Powers(double* table, double x, int n)
{
    table[0] = 1.0;
    for (int m = 1; m <= n; ++m)
        table[m] = table[m - 1] * x;
}

// The gradient of P, every term visited; zero coefficients are skipped.
// N is the order; with a constant N the loops unroll.
template <int N> inline void GradientOfOrder(double result[3], const double* coeffs, const double point[3])
{
    double px[N + 1], py[N + 1], pz[N + 1];
    Powers(px, point[0], N);
    Powers(py, point[1], N);
    Powers(pz, point[2], N);

    double gx = 0.0, gy = 0.0, gz = 0.0;
    int index = 0;
    for (int i = N; i >= 0; --i)
        for (int j = N - i; j >= 0; --j)
            for (int k = N - i - j; k >= 0; --k, ++index)
            {
                const double c = coeffs[index];
                if (i > 0)
                    gx += i * c * px[i - 1] * py[j] * pz[k];
                if (j > 0)
                    gy += j * c * px[i] * py[j - 1] * pz[k];
                if (k > 0)
                    gz += k * c * px[i] * py[j] * pz[k - 1];
            }
    result[0] = gx;
    result[1] = gy;
    result[2] = gz;
}

// out[p] = C(m, p) o^(m - p) d^p, the coefficients of (o + t d)^m in t,
// from the power tables of o and d.
inline void ExpandPower(double* out, int m, const double* originPowers, const double* directionPowers)
{
    const auto& row = binomials[m];
    for (int p = 0; p <= m; ++p)
        out[p] = static_cast<double>(row[p]) * originPowers[m - p] * directionPowers[p];
}

} // namespace

Poly::Poly(int order) : ObjectBase(OBJ_STURM_CAPABLE), order(order), coeffs(nullptr)
{
    if (order < kMinOrder || order > kMaxOrder)
        throw qel_base::Exception(__func__, __FILE__, __LINE__, "Order of poly is out of range.");

    const std::size_t count = static_cast<std::size_t>(Term_Count(order));
    coeffs = static_cast<double*>(QEL_MALLOC(count * sizeof(double), "coefficients for POLY"));
    std::fill(coeffs, coeffs + count, 0.0);
    try
    {
        objectTransform = Create_Transform();
    }
    catch (...)
    {
        QEL_FREE(coeffs);
        throw;
    }
    Flags = 0;
    Make_Unbounded_BBox(bbox);
}

Poly::Poly(const Poly& other) : ObjectBase(other), order(other.order), coeffs(nullptr)
{
    // Nothing of the original's is owned until both copies are made.
    objectTransform = nullptr;
    const std::size_t count = static_cast<std::size_t>(Term_Count(order));
    coeffs = static_cast<double*>(QEL_MALLOC(count * sizeof(double), "coefficients for POLY"));
    std::memcpy(coeffs, other.coeffs, count * sizeof(double));
    try
    {
        objectTransform = Copy_Transform(other.objectTransform);
    }
    catch (...)
    {
        QEL_FREE(coeffs);
        throw;
    }
}

Poly::~Poly()
{
    Destroy_Transform(objectTransform);
    if (coeffs != nullptr)
        QEL_FREE(coeffs);
}

int Poly::Coeff_Index(int order, unsigned i, unsigned j, unsigned k)
{
    const unsigned a = static_cast<unsigned>(order) - i;
    const unsigned b = a - j;
    const unsigned c = b - k;
    return static_cast<int>(binomials[a + 2][3] + binomials[b + 1][2] + c);
}

bool Poly::Set_Coeff(unsigned i, unsigned j, unsigned k, double value)
{
    // Summed in 64 bits, so that huge exponents cannot wrap into range.
    const std::uint64_t degree = std::uint64_t(i) + j + k;
    if (degree > static_cast<std::uint64_t>(order))
        return false;
    coeffs[Coeff_Index(order, i, j, k)] = value;
    return true;
}

ObjectBase* Poly::Copy()
{
    return new Poly(*this);
}

int Poly::intersect_linear(const Vector3d& origin, const Vector3d& direction, const double* coeffs,
                           double* depths)
{
    const double den = coeffs[0] * direction[0] + coeffs[1] * direction[1] + coeffs[2] * direction[2];
    if (std::fabs(den) < kLinearParallel)
        return 0;
    depths[0] = -(coeffs[0] * origin[0] + coeffs[1] * origin[1] + coeffs[2] * origin[2] + coeffs[3]) / den;
    return 1;
}

int Poly::intersect_quadratic(const Vector3d& origin, const Vector3d& direction, const double* coeffs,
                              double* depths)
{
    const double ox = origin[0], oy = origin[1], oz = origin[2];
    const double dx = direction[0], dy = direction[1], dz = direction[2];
    const double* c = coeffs;

    // P(o + t d) = a t^2 + b t + p.
    const double a =
        c[0] * dx * dx + c[1] * dx * dy + c[2] * dx * dz + c[4] * dy * dy + c[5] * dy * dz + c[7] * dz * dz;
    const double b = 2.0 * c[0] * ox * dx + c[1] * (ox * dy + oy * dx) + c[2] * (ox * dz + oz * dx) +
                     c[3] * dx + 2.0 * c[4] * oy * dy + c[5] * (oy * dz + oz * dy) + c[6] * dy +
                     2.0 * c[7] * oz * dz + c[8] * dz;
    const double p = c[0] * ox * ox + c[1] * ox * oy + c[2] * ox * oz + c[3] * ox + c[4] * oy * oy +
                     c[5] * oy * oz + c[6] * oy + c[7] * oz * oz + c[8] * oz + c[9];

    if (std::fabs(a) >= kQuadraticZero)
    {
        const double disc = b * b - 4.0 * a * p;
        if (!(disc >= 0.0))
            return 0;
        const double root = std::sqrt(disc);
        depths[0] = (-b + root) / (2.0 * a);
        depths[1] = (-b - root) / (2.0 * a);
        return 2;
    }
    if (std::fabs(b) >= kQuadraticZero)
    {
        depths[0] = -p / b;
        return 1;
    }
    return 0;
}

int Poly::intersect(const Vector3d& origin, const Vector3d& direction, int order, const double* coeffs,
                    bool sturm, double* depths, SceneThreadData* thread)
{
    const int n = order;
    if (n < kMinOrder || n > kMaxOrder)
        return 0;

    double originPowers[3][kMaxPowers], directionPowers[3][kMaxPowers];
    for (int axis = 0; axis < 3; ++axis)
    {
        Powers(originPowers[axis], origin[axis], n);
        Powers(directionPowers[axis], direction[axis], n);
    }

    // P(o + t d), lowest power of t first. Each term is the product of the
    // expansions of (ox + t dx)^i, (oy + t dy)^j and (oz + t dz)^k; the
    // product of the first two is shared by all terms with the same i and j
    // and made only when one of them has a coefficient.
    double expanded[kMaxPowers] = {};
    double xs[kMaxPowers], ys[kMaxPowers], zs[kMaxPowers], xy[kMaxPowers];
    int index = 0;
    for (int i = n; i >= 0; --i)
    {
        bool xReady = false;
        for (int j = n - i; j >= 0; --j)
        {
            bool xyReady = false;
            for (int k = n - i - j; k >= 0; --k, ++index)
            {
                const double c = coeffs[index];
                if (c == 0.0)
                    continue;
                if (!xyReady)
                {
                    if (!xReady)
                    {
                        ExpandPower(xs, i, originPowers[0], directionPowers[0]);
                        xReady = true;
                    }
                    ExpandPower(ys, j, originPowers[1], directionPowers[1]);
                    std::fill(xy, xy + i + j + 1, 0.0);
                    for (int p = 0; p <= i; ++p)
                        for (int q = 0; q <= j; ++q)
                            xy[p + q] += xs[p] * ys[q];
                    xyReady = true;
                }
                ExpandPower(zs, k, originPowers[2], directionPowers[2]);
                for (int s = 0; s <= i + j; ++s)
                {
                    const double v = c * xy[s];
                    for (int r = 0; r <= k; ++r)
                        expanded[s + r] += v * zs[r];
                }
            }
        }
    }

    // Powers of t whose coefficients vanish exactly lower the degree; a
    // polynomial constant along the ray never crosses zero.
    int degree = n;
    while (degree > 0 && expanded[degree] == 0.0)
        --degree;
    if (degree < 1)
        return 0;

    // The solver wants the highest power first.
    double solverCoeffs[kMaxPowers];
    for (int m = 0; m <= degree; ++m)
        solverCoeffs[m] = expanded[degree - m];

    const PolynomialStatistics counters =
        thread != nullptr ? thread->PolynomialCounters() : PolynomialStatistics();
    return Solve_Polynomial(degree, solverCoeffs, depths, sturm ? 1 : 0, kRootEpsilon, counters);
}

bool Poly::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    Vector3d origin, direction;
    MInvTransPoint(origin, ray.origin, objectTransform);
    MInvTransDirection(direction, ray.direction, objectTransform);
    const double length = direction.length();

    RenderStatistics& stats = thread->Stats();
    ++stats[Poly_Tests];

    // A ray without a (finite) direction meets nothing.
    if (!(length > 0.0) || !std::isfinite(length))
        return false;
    direction /= length;

    double depths[MAX_POLYNOMIAL_ORDER];
    int count;
    switch (order)
    {
    case 1:
        count = intersect_linear(origin, direction, coeffs, depths);
        break;
    case 2:
        count = intersect_quadratic(origin, direction, coeffs, depths);
        break;
    default:
        count = intersect(origin, direction, order, coeffs, (Flags & FLAG_STURM) != 0, depths, thread);
        break;
    }
    if (count <= 0)
        return false;

    ++stats[Poly_Tests_Succeeded];

    bool found = false;
    for (int m = 0; m < count; ++m)
    {
        const double root = depths[m];
        // No upper limit, but a depth must be a number.
        if (!(root > kDepthTolerance) || !std::isfinite(root))
            continue;
        // A double root is one hit.
        bool repeated = false;
        for (int e = 0; e < m && !repeated; ++e)
            repeated = depths[e] == root;
        if (repeated)
            continue;

        Vector3d point;
        MTransPoint(point, origin + direction * root, objectTransform);
        if (PushUnclipped(this, stack, thread, root / length, point))
            found = true;
    }
    return found;
}

double Poly::inside(const double point[3], int order, const double* coeffs)
{
    const int n = order;
    double px[kMaxPowers], py[kMaxPowers], pz[kMaxPowers];
    Powers(px, point[0], n);
    Powers(py, point[1], n);
    Powers(pz, point[2], n);

    double value = 0.0;
    int index = 0;
    for (int i = n; i >= 0; --i)
        for (int j = n - i; j >= 0; --j)
            for (int k = n - i - j; k >= 0; --k, ++index)
            {
                const double c = coeffs[index];
                if (c != 0.0)
                    value += c * px[i] * py[j] * pz[k];
            }
    return value;
}

bool Poly::Inside(const double point[3], SceneThreadData*) const
{
    double local[3];
    MInvTransPoint(local, point, objectTransform);
    const bool in = inside(local, order, coeffs) < kInsideTolerance;
    return (Flags & FLAG_INVERTED) != 0 ? !in : in;
}

void Poly::normal0(double result[3], int order, const double* coeffs, const double point[3])
{
    const int n = order;
    double px[kMaxPowers], py[kMaxPowers], pz[kMaxPowers];
    Powers(px, point[0], n);
    Powers(py, point[1], n);
    Powers(pz, point[2], n);

    double gx = 0.0, gy = 0.0, gz = 0.0;
    int index = 0;
    for (int i = n; i >= 0; --i)
        for (int j = n - i; j >= 0; --j)
            for (int k = n - i - j; k >= 0; --k, ++index)
            {
                const double c = coeffs[index];
                if (c == 0.0)
                    continue;
                if (i > 0)
                    gx += i * c * px[i - 1] * py[j] * pz[k];
                if (j > 0)
                    gy += j * c * px[i] * py[j - 1] * pz[k];
                if (k > 0)
                    gz += k * c * px[i] * py[j] * pz[k - 1];
            }
    result[0] = gx;
    result[1] = gy;
    result[2] = gz;
}

void Poly::normal1(double result[3], int order, const double* coeffs, const double point[3])
{
    switch (order)
    {
    case 1:
        GradientOfOrder<1>(result, coeffs, point);
        break;
    case 2:
        GradientOfOrder<2>(result, coeffs, point);
        break;
    case 3:
        GradientOfOrder<3>(result, coeffs, point);
        break;
    case 4:
        GradientOfOrder<4>(result, coeffs, point);
        break;
    default:
        normal0(result, order, coeffs, point);
        break;
    }
}

void Poly::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    double local[3];
    MInvTransPoint(local, hit->point.data(), objectTransform);

    double gradient[3];
    if (order <= 4)
        normal1(gradient, order, coeffs, local);
    else
        normal0(gradient, order, coeffs, local);

    double world[3];
    MTransNormal(world, gradient, objectTransform);

    // Scaled by its largest component first, so that a gradient too large
    // (or too small) to square still has a direction.
    const double largest = std::max({std::fabs(world[0]), std::fabs(world[1]), std::fabs(world[2])});
    if (largest > 0.0 && std::isfinite(largest))
    {
        const double x = world[0] / largest, y = world[1] / largest, z = world[2] / largest;
        const double length = std::sqrt(x * x + y * y + z * z);
        result[0] = x / length;
        result[1] = y / length;
        result[2] = z / length;
        return;
    }
    result[0] = 1.0;
    result[1] = 0.0;
    result[2] = 0.0;
}

void Poly::Transform(const Transform_Struct* transform)
{
    if (transform != nullptr)
        Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Poly::Invert()
{
    Flags ^= FLAG_INVERTED;
}

void Poly::Compute_BBox()
{
    Make_Unbounded_BBox(bbox);

    // Every visible point passes all clipping objects, so it lies in the box
    // of each one whose box holds its inside, and in their overlap. An
    // inverted object is inside outside its box, a disc in the half-space
    // behind it: such boxes bound nothing. A plane bounds the axis it is
    // perpendicular to.
    double low[3] = {-kBoxLimit, -kBoxLimit, -kBoxLimit};
    double high[3] = {kBoxLimit, kBoxLimit, kBoxLimit};
    int bounding = 0;
    const ObjectBase* onlyBox = nullptr;
    for (const ObjectBase* clip : clippedBy)
    {
        if ((clip->Flags & FLAG_INVERTED) != 0)
            continue;
        double clipLow[3], clipHigh[3];
        if (const Plane* plane = dynamic_cast<const Plane*>(clip))
        {
            Quadric::Compute_Plane_Min_Max(plane, clipLow, clipHigh);
            onlyBox = nullptr;
        }
        else
        {
            if (clip->bbox.IsUnbounded() || Inside_Beyond_BBox(clip))
                continue;
            for (int axis = 0; axis < 3; ++axis)
            {
                clipLow[axis] = clip->bbox.corner[axis];
                clipHigh[axis] = clipLow[axis] + static_cast<double>(clip->bbox.lengths[axis]);
            }
            onlyBox = bounding == 0 ? clip : nullptr;
        }
        ++bounding;
        for (int axis = 0; axis < 3; ++axis)
        {
            low[axis] = std::max(low[axis], clipLow[axis]);
            high[axis] = std::min(high[axis], clipHigh[axis]);
        }
    }

    if (bounding == 0)
        return;
    if (bounding == 1 && onlyBox != nullptr)
    {
        // The clipping object's own box, exactly.
        bbox = onlyBox->bbox;
        return;
    }
    // Boxes that do not overlap leave an empty box at the overlap's lower
    // corner: nothing of the surface can be seen.
    Store_BBox_Outward(bbox, low, high, kBoxLimit);
}

} // namespace qel
