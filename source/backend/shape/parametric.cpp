/*
 * Finds where a ray meets a surface given by three functions of u and v, by halving the (u, v)
 * rectangle until a piece is small enough. All_Intersections cuts the ray to the container, then
 * works through a stack of pieces, reading coordinate bounds from the tables where they exist and
 * from Evaluate_Function_Interval_UV otherwise. The (u, v) stored in the hit is what Normal and
 * UVCoord later read. The tables are a reference-counted block shared between copies; they hold
 * bounds for the functions, rectangle, accuracy and max_gradient at the time of building, so these
 * must be set first and left unchanged afterwards.
 */
#include "backend/shape/parametric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/shapehelpers.h"
#include "backend/shape/sphere.h"
#include "backend/support/statistics.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// A direction component below this makes its slab parallel to the ray.
constexpr double kParallel = 1e-10;
// Sector numbers stop growing here; deeper rectangles share the number,
// which lies past every precomputed table.
constexpr int kMaxSector = 10000000;
// Box values are kept within single precision.
constexpr double kFloatRange = 1e30;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

inline double ToFloatRange(double x)
{
    return std::clamp(x, -kFloatRange, kFloatRange);
}

// Slot 0 holds u and slot 1 holds v. Both are overwritten on each call, so a context must not be
// shared by threads that evaluate at the same time.
inline double Run(FPUContext* context, unsigned int fn, double u, double v)
{
    context->SetLocal(0, u);
    context->SetLocal(1, v);
    return QELFPU_RunDefault(context, fn);
}

// One rectangle of the split stack with its tree node number.
struct Piece
{
    double u0, u1, v0, v1;
    int sector;
};

} // namespace

Parametric::Parametric()
    : ObjectBase(OBJ_PATCH), function_vm(nullptr), functions{nullptr, nullptr, nullptr}, umin(0.0), umax(1.0),
      vmin(0.0), vmax(1.0), accuracy(0.001), max_gradient(1.0),
      container_kind(0), container{-1.0, -1.0, -1.0, 1.0, 1.0, 1.0}, precomputed(nullptr),
      precomp_leaf_start(0)
{
    // The last three values are sizes, not the upper corner: 1 - (-1) = 2 along each axis.
    Make_BBox(bbox, -1.0, -1.0, -1.0, 2.0, 2.0, 2.0);
    objectTransform = Create_Transform();
}

Parametric::~Parametric()
{
    Destroy_Transform(objectTransform);
    for (FunctionID*& handle : functions)
    {
        // The handles are released through function_vm, which this object does not own, so that
        // table must still be alive here.
        Destroy_FunctionID(function_vm, handle);
        handle = nullptr;
    }
    Destroy_PrecompParVal();
}

ObjectBase* Parametric::Copy()
{
    // The member-wise copy briefly shares the source's pointers. They are cleared before anything
    // can throw, or deleting a half-made copy would release what the source still owns.
    Parametric* copy = new Parametric(*this);
    // Nothing of the source's is owned by the copy until it is duplicated
    // below, so that a failure part-way destroys only what the copy holds.
    copy->objectTransform = nullptr;
    copy->precomputed = nullptr;
    for (FunctionID*& handle : copy->functions)
        handle = nullptr;
    try
    {
        copy->objectTransform = Copy_Transform(objectTransform);
        copy->precomputed = Copy_PrecompParVal();
        // Each handle holds a reference of its own on the function.
        for (int i = 0; i < 3; ++i)
            copy->functions[i] = Copy_FunctionID(function_vm, functions[i]);
    }
    catch (...)
    {
        delete copy;
        throw;
    }
    return copy;
}

void Parametric::Destroy_PrecompParVal()
{
    if (precomputed == nullptr)
        return;
    // Only the last holder frees the arrays. Other copies keep using the block after this object
    // lets go of its share.
    if (--precomputed->refcount == 0)
    {
        for (int c = 0; c < 3; ++c)
        {
            if (precomputed->low[c] != nullptr)
                QEL_FREE(precomputed->low[c]);
            if (precomputed->high[c] != nullptr)
                QEL_FREE(precomputed->high[c]);
        }
        QEL_FREE(precomputed);
    }
    // With the pointer cleared, a second call, such as the destructor's after an explicit one,
    // does nothing.
    precomputed = nullptr;
}

PrecompParVal* Parametric::Copy_PrecompParVal()
{
    if (precomputed != nullptr)
        ++precomputed->refcount;
    return precomputed;
}

void Parametric::Interval(double length, double a, double b, double m, double& low, double& high)
{
    // To leave the span of the end values and come back, the function has only the length not
    // needed to get from a to b, and half of that goes each way. With length 1, a = 0, b = 0.5 and
    // m = 1, e is 0.25 and the range is -0.25 to 0.75. End values further apart than m * length
    // give a negative amount, which is raised to 0.
    const double e = std::max(0.0, (length - std::fabs(a - b) / m) * m * 0.5);
    low = std::min(a, b) - e;
    high = std::max(a, b) + e;
}

void Parametric::Evaluate_Function_Interval_UV(FPUContext* context, unsigned int fn, double offset,
                                               const double lower[2], const double upper[2],
                                               double maxGradient, double& low, double& high)
{
    // The corners are paired by u: f1 and f2 lie on the edge at the lower u, f3 and f4 on the edge
    // at the upper u. Each edge is first bounded along v, then the two results are widened across
    // u.
    const double f1 = Run(context, fn, lower[0], lower[1]) - offset;
    const double f2 = Run(context, fn, lower[0], upper[1]) - offset;
    const double f3 = Run(context, fn, upper[0], lower[1]) - offset;
    const double f4 = Run(context, fn, upper[0], upper[1]) - offset;

    double lo12, hi12, lo34, hi34;
    const double dv = upper[1] - lower[1];
    Interval(dv, f1, f2, maxGradient, lo12, hi12);
    Interval(dv, f3, f4, maxGradient, lo34, hi34);

    const double du = upper[0] - lower[0];
    // This is the rule of Interval applied across u to the two edge maxima, and below to the two
    // minima. On a unit square with four zero corners and gradient 1, each edge gives -0.5 to 0.5
    // and the rectangle -1 to 1.
    high =
        std::max(hi12, hi34) + std::max(0.0, (du - std::fabs(hi12 - hi34) / maxGradient) * maxGradient * 0.5);
    low =
        std::min(lo12, lo34) - std::max(0.0, (du - std::fabs(lo12 - lo34) / maxGradient) * maxGradient * 0.5);
}

void Parametric::Precompute_Parametric_Values(std::uint8_t flags, int depth, FPUContext* context)
{
    if (depth < 1 || depth > kMaxPrecomputeDepth)
        throw qel_base::Exception("Precompute_Parametric_Values", __FILE__, __LINE__,
                                  "Precompute: invalid depth");

    // Drops only this object's share, so copies made earlier keep the old tables.
    Destroy_PrecompParVal();

    // At most 2^20 doubles per table: the size cannot overflow.
    const std::size_t nodes = std::size_t(1) << depth;
    auto* block = static_cast<PrecompParVal*>(QEL_MALLOC(sizeof(PrecompParVal), "precompute"));
    block->refcount = 1;
    block->tree_depth = depth;
    block->flags = static_cast<std::uint8_t>(flags & 0x7);
    // The pointers must be null before the first table is allocated, because the clean-up after an
    // exception frees whichever ones are set.
    for (int c = 0; c < 3; ++c)
        block->low[c] = block->high[c] = nullptr;
    // The block is attached before it is filled, so that Destroy_PrecompParVal can find it in the
    // handler below and Precomp_Par_Int can write to it.
    precomputed = block;

    try
    {
        for (int c = 0; c < 3; ++c)
        {
            if ((block->flags & (1 << c)) == 0)
                continue;
            block->low[c] = static_cast<double*>(QEL_MALLOC(nodes * sizeof(double), "precompute"));
            block->high[c] = static_cast<double*>(QEL_MALLOC(nodes * sizeof(double), "precompute"));
        }
        // Depth 3 gives 8 entries with leaves 4 to 7; depth 1 gives 2 entries, and node 1 is
        // itself the leaf.
        precomp_leaf_start = 1 << (depth - 1);
        Precomp_Par_Int(1, umin, vmin, umax, vmax, context);
    }
    catch (...)
    {
        Destroy_PrecompParVal();
        throw;
    }
}

void Parametric::Precomp_Par_Int(int k, double u0, double v0, double u1, double v1, FPUContext* context)
{
    PrecompParVal& p = *precomputed;
    // The choice of side, with ties going to u, and the numbering, with the lower half at 2k, must
    // match the splitting in All_Intersections. Otherwise a piece there would read the bounds of a
    // different rectangle.
    if (k < precomp_leaf_start)
    {
        // The recursion is as deep as the tree: at most kMaxPrecomputeDepth.
        if (u1 - u0 >= v1 - v0)
        {
            const double mid = (u0 + u1) * 0.5;
            Precomp_Par_Int(2 * k, u0, v0, mid, v1, context);
            Precomp_Par_Int(2 * k + 1, mid, v0, u1, v1, context);
        }
        else
        {
            const double mid = (v0 + v1) * 0.5;
            Precomp_Par_Int(2 * k, u0, v0, u1, mid, context);
            Precomp_Par_Int(2 * k + 1, u0, mid, u1, v1, context);
        }
        for (int c = 0; c < 3; ++c)
        {
            if ((p.flags & (1 << c)) == 0)
                continue;
            // Both children are complete by now. An inner node takes the union of their bounds, so
            // the functions are run only for leaves.
            p.low[c][k] = std::min(p.low[c][2 * k], p.low[c][2 * k + 1]);
            p.high[c][k] = std::max(p.high[c][2 * k], p.high[c][2 * k + 1]);
        }
        return;
    }

    const double lower[2] = {u0, v0};
    const double upper[2] = {u1, v1};
    for (int c = 0; c < 3; ++c)
    {
        if ((p.flags & (1 << c)) == 0)
            continue;
        Evaluate_Function_Interval_UV(context, functions[c]->fn, accuracy, lower, upper, max_gradient,
                                      p.low[c][k], p.high[c][k]);
    }
}

bool Parametric::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Parametric_Bound_Tests];

    double depth1 = 0.0, depth2 = 0.0;
    if (container_kind == 1)
    {
        if (objectTransform != nullptr)
        {
            Vector3d p, d;
            MInvTransPoint(p, ray.origin, objectTransform);
            MInvTransDirection(d, ray.direction, objectTransform);
            // The sphere test is given a unit direction, so its depths are object-space lengths
            // and are divided by len to return to the ray's own parameter. Under a scaling by 2, a
            // unit ray direction has len 0.5, and an object-space depth of 1 becomes 2.
            const double len = d.length();
            // Written as a negation so that a length that is not a number is refused along with
            // zero.
            if (!(len > 0.0))
                return false;
            d /= len;
            const Ray local(p, d);
            if (!Sphere::Intersect(local, container, container[3] * container[3], &depth1, &depth2))
                return false;
            depth1 /= len;
            depth2 /= len;
        }
        else if (!Sphere::Intersect(ray, container, container[3] * container[3], &depth1, &depth2))
            return false;
    }
    else
    {
        int side1, side2;
        if (!Box::Intersect(ray, objectTransform, container, container + 3, &depth1, &depth2, &side1, &side2))
            return false;
    }

    ++stats[Parametric_Bound_Tests_Succeeded];
    ++stats[Parametric_Tests];

    // D has to keep the length the transform gives it: slab depths are compared with the container
    // depths and finally multiplied by ray.direction, so all must use the same parameter.
    Vector3d P, D;
    ToObjectPoint(P, ray.origin, objectTransform);
    ToObjectDirection(D, ray.direction, objectTransform);

    // A ray that starts inside the container searches from its origin, never
    // behind it.
    if (depth1 == depth2 || depth1 < 0.0)
        depth1 = 0.0;
    // Moves the start of the search forward, by 0.004 at the default accuracy, so a ray leaving
    // the surface does not at once meet the spot it started from.
    depth1 += 4.0 * accuracy;
    if (!(depth1 <= depth2))
        return false;

    FPUContext* context = thread->functionContext;
    const PrecompParVal* pre = precomputed;
    // One past the last node with a table entry for each coordinate. It is 0 without a table, and
    // since node numbers start at 1 the functions are then evaluated directly.
    int limit[3];
    for (int c = 0; c < 3; ++c)
        limit[c] = (pre != nullptr && (pre->flags & (1 << c)) != 0) ? (1 << pre->tree_depth) : 0;
    const bool parallel[3] = {std::fabs(D[0]) < kParallel, std::fabs(D[1]) < kParallel,
                              std::fabs(D[2]) < kParallel};

    Piece pieces[kMaxStack];
    int count = 1;
    pieces[0] = Piece{umin, umax, vmin, vmax, 1};
    double best = kInfinity;
    double hitU = 0.0, hitV = 0.0;

    // Each turn either drops the top piece, replaces it by its two halves, or takes it as a leaf
    // and removes it, so the stack shrinks to empty.
    while (count > 0)
    {
        Piece& top = pieces[count - 1];
        const double du = top.u1 - top.u0;
        const double dv = top.v1 - top.v0;
        const double len = std::max(du, dv);
        const bool splitV = dv > du;
        const double lower[2] = {top.u0, top.v0};
        const double upper[2] = {top.u1, top.v1};

        // With every slab parallel no depth is found: the piece cannot hit.
        double candidate = kInfinity;
        double span = 0.0;
        double t0[3] = {0.0, 0.0, 0.0}, t1[3] = {0.0, 0.0, 0.0};
        bool keep = true;
        for (int c = 0; c < 3 && keep; ++c)
        {
            double low, high;
            if (top.sector < limit[c])
            {
                low = pre->low[c][top.sector];
                high = pre->high[c][top.sector];
            }
            else
                Evaluate_Function_Interval_UV(context, functions[c]->fn, accuracy, lower, upper, max_gradient,
                                              low, high);
            // Bounds that are not finite numbers bound nothing: the piece
            // is dropped rather than split without end.
            if (!(std::isfinite(low) && std::isfinite(high)))
            {
                keep = false;
                break;
            }
            if (parallel[c])
            {
                // Dividing by such a small component would give useless depths, so the ray's fixed
                // coordinate must simply lie within the bounds.
                keep = P[c] >= low && P[c] <= high;
                continue;
            }
            // Depths at which the ray crosses the two bounds; the sign of D decides which comes
            // first. With P = 0, D = 2 and bounds 2 to 4, a is 2 and b is 1, so the ray enters at
            // 1 and leaves at 2.
            const double a = (high - P[c]) / D[c];
            const double b = (low - P[c]) / D[c];
            t0[c] = std::min(a, b);
            t1[c] = std::max(a, b);
            // The slab must meet the container's depth range and start no later than the best hit
            // so far, which prunes pieces behind it. A depth that is not a number fails too.
            if (!(t0[c] <= depth2 && t1[c] >= depth1 && t0[c] <= best))
            {
                keep = false;
                break;
            }
            // The slab must overlap each earlier slab that is not parallel.
            for (int e = 0; e < c; ++e)
                if (!parallel[e] && (t0[c] > t1[e] || t1[c] < t0[e]))
                    keep = false;
            candidate = t0[c];
            span = std::max(span, t1[c] - t0[c]);
        }
        if (!keep)
        {
            --count;
            continue;
        }

        // A piece that would need a slot past the stack is taken as a leaf.
        if (std::min(span, len) >= accuracy && count < kMaxStack)
        {
            int sector = 2 * top.sector;
            // Keeps repeated doubling from overflowing int. After 23 halvings the lowest piece has
            // number 8388608; the next doubling, 16777216, is cut to 10000000.
            if (sector > kMaxSector)
                sector = kMaxSector;
            // A copy is needed because top refers to the very slot that upperHalf is about to
            // overwrite.
            const Piece whole = top;
            Piece& upperHalf = pieces[count - 1];
            Piece& lowerHalf = pieces[count];
            upperHalf = whole;
            lowerHalf = whole;
            if (splitV)
            {
                const double mid = (whole.v0 + whole.v1) * 0.5;
                upperHalf.v0 = mid;
                lowerHalf.v1 = mid;
            }
            else
            {
                const double mid = (whole.u0 + whole.u1) * 0.5;
                upperHalf.u0 = mid;
                lowerHalf.u1 = mid;
            }
            // The doubled or capped number is even, so setting the lowest bit gives the sibling 2k
            // + 1. The lower half lies on top of the stack and is examined first.
            upperHalf.sector = sector | 1;
            lowerHalf.sector = sector;
            ++count;
            continue;
        }

        // A leaf already entered at or before the start depth is not a hit. On equal depths the
        // leaf found first stays.
        if (candidate > depth1 && candidate < best)
        {
            best = candidate;
            // The hit takes the piece's lower corner as its (u, v), not its middle.
            hitU = top.u0;
            hitV = top.v0;
        }
        --count;
    }

    // Also covers the case of no hit, where best is still infinite.
    if (!(best < depth2))
        return false;

    ++stats[Parametric_Tests_Succeeded];
    const Vector3d point = ray.origin + ray.direction * best;
    if (!clippedBy.empty() && !Point_In_Clip(point.data(), clippedBy, thread))
        return false;
    stack.push(Intersection(best, point, Vector2d(hitU, hitV), this));
    return true;
}

bool Parametric::Inside(const double*, SceneThreadData*) const
{
    return false;
}

Vector3d Parametric::Evaluate(FPUContext* context, double u, double v) const
{
    return Vector3d(Run(context, functions[0]->fn, u, v), Run(context, functions[1]->fn, u, v),
                    Run(context, functions[2]->fn, u, v));
}

void Parametric::Normal(double result[3], Intersection* hit, SceneThreadData* thread) const
{
    FPUContext* context = thread->functionContext;
    const double u = hit->uv[0];
    const double v = hit->uv[1];
    const Vector3d p = Evaluate(context, u, v);
    // The differences are not divided by the step, since only the direction of the cross product
    // matters. For X = u, Y = v, Z = 0 and a step of 0.001 it is (0, 0, 1e-6), which becomes (0,
    // 0, 1). The step may reach slightly past umax or vmax, so the functions may be evaluated
    // there.
    const Vector3d pu = Evaluate(context, u + accuracy, v);
    const Vector3d pv = Evaluate(context, u, v + accuracy);
    Vector3d n = cross(pu - p, pv - p);
    // Parallel or vanishing tangents (a pole, a degenerate edge) have no
    // plane of their own: a fixed direction stands in for the normal.
    if (!(n.lengthSqr() > 0.0) || !std::isfinite(n.lengthSqr()))
        n = Vector3d(1.0, 0.0, 0.0);
    if (objectTransform != nullptr)
        MTransNormal(n, n, objectTransform);
    // The transform can change the length of the normal, so it is scaled to 1 only now, with the
    // same fixed direction if that is impossible.
    const double length = n.length();
    if (length > 0.0 && std::isfinite(length))
        n /= length;
    else
        n = Vector3d(1.0, 0.0, 0.0);
    result[0] = n[0];
    result[1] = n[1];
    result[2] = n[2];
}

void Parametric::UVCoord(double result[2], const Intersection* hit, SceneThreadData*) const
{
    result[0] = hit->uv[0];
    result[1] = hit->uv[1];
}

// The vector is ignored because the transform already carries the whole movement; Rotate and Scale
// work the same way.
void Parametric::Translate(const double*, const Transform_Struct* transform)
{
    Transform(transform);
}

void Parametric::Rotate(const double*, const Transform_Struct* transform)
{
    Transform(transform);
}

void Parametric::Scale(const double*, const Transform_Struct* transform)
{
    Transform(transform);
}

void Parametric::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    // Only the transform changes. Container, functions and tables stay in object space, so the
    // tables remain valid.
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Parametric::Invert()
{
    // Without an inside there is nothing to reverse.
}

// Works from the container, not from the surface. The box is rebuilt in object space each time and
// transformed last; starting from the previous box would apply earlier transforms twice.
void Parametric::Compute_BBox()
{
    if (container_kind == 1)
    {
        // A sphere at (1, 0, 0) with radius 2 gives the corner (-1, -2, -2) and sizes of 4.
        const double r = container[3];
        Make_BBox(bbox, ToFloatRange(container[0] - r), ToFloatRange(container[1] - r),
                  ToFloatRange(container[2] - r), ToFloatRange(2.0 * r), ToFloatRange(2.0 * r),
                  ToFloatRange(2.0 * r));
    }
    else
        Make_BBox(bbox, ToFloatRange(container[0]), ToFloatRange(container[1]), ToFloatRange(container[2]),
                  ToFloatRange(container[3] - container[0]), ToFloatRange(container[4] - container[1]),
                  ToFloatRange(container[5] - container[2]));
    if (objectTransform != nullptr)
        Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
