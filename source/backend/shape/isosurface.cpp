/*
 * Intersects rays with an implicit surface cut to a box or sphere, and answers inside tests,
 * normals and bounds for it. All_Intersections limits the ray to the container, settles which side
 * of the threshold the search starts on, then calls Function_Find_Root once per root, which
 * bisects through Function_Find_Root_R. The three hand each other the sign, segment, evaluation
 * context and cache through the thread's ISO_ThreadData, so context and sign must be set before a
 * search. Copies share one reference-counted ISO_Max_Gradient, filled while rendering and reported
 * by DispatchShutdownMessages.
 */
#include "backend/shape/isosurface.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "backend/bounding/bbox.h"
#include "backend/control/messagefactory.h"
#include "backend/math/matrices.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/shapehelpers.h"
#include "backend/shape/sphere.h"
#include "backend/vm/fnpcode.h"
#include "backend/vm/fpu.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Depths are limited to this, so that an unbounded exit stays a number.
constexpr double kMaxDepth = 2e10;
// A hit this close to the sphere container's surface takes its normal.
constexpr double kContainerSurfaceTolerance = 1e-10;

// The block is born with a refcount of 1, which stands for the object that creates it.
ISO_Max_Gradient* NewGradientInfo()
{
    void* memory = QEL_MALLOC(sizeof(ISO_Max_Gradient), "isosurface max_gradient info");
    // QEL_MALLOC yields raw memory, so the atomics must be constructed in place;
    // ReleaseGradientInfo runs the destructor by hand for the same reason.
    return new (memory) ISO_Max_Gradient();
}

void ReleaseGradientInfo(ISO_Max_Gradient* info)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last holder, and only that
    // one frees the block. info is null for a copy that failed before it took its share.
    if (info == nullptr || info->refcount.fetch_sub(1) != 1)
        return;
    info->~ISO_Max_Gradient();
    QEL_FREE(info);
}

// The numbers of the end-of-render warnings are shown in single precision.
inline double AsShown(double value)
{
    return static_cast<double>(static_cast<float>(value));
}

} // namespace

IsoSurface::IsoSurface()
    : ObjectBase(0), function_vm(nullptr), function_id(nullptr), max_gradient(1.1), found_gradient(0.0),
      threshold(0.0), accuracy(0.001), eval_params{0.0, 0.0, 0.0}, max_trace(1), closed(true),
      evaluate(false), is_copy(false),
      container_kind(kContainerBox), container{-1.0, -1.0, -1.0, 1.0, 1.0, 1.0}, gradient_info(nullptr)
{
    // Make_BBox takes a corner and edge lengths: -1 with length 2 spans the default container's -1
    // to 1.
    Make_BBox(bbox, -1.0, -1.0, -1.0, 2.0, 2.0, 2.0);
    objectTransform = Create_Transform();
    gradient_info = NewGradientInfo();
}

// The owned pointers start out null, so that deleting a copy which Copy could not finish does not
// release what still belongs to the source.
IsoSurface::IsoSurface(const IsoSurface& source)
    : ObjectBase(source), function_vm(source.function_vm), function_id(nullptr),
      max_gradient(source.max_gradient.load(std::memory_order_relaxed)),
      found_gradient(source.found_gradient.load(std::memory_order_relaxed)), threshold(source.threshold),
      accuracy(source.accuracy), eval_params{source.eval_params[0], source.eval_params[1],
                                             source.eval_params[2]},
      max_trace(source.max_trace), closed(source.closed), evaluate(source.evaluate), is_copy(source.is_copy),
      container_kind(source.container_kind), gradient_info(nullptr)
{
    std::copy(source.container, source.container + 6, container);
    // The transform is the copy's own; Copy makes it so.
    objectTransform = nullptr;
}

IsoSurface::~IsoSurface()
{
    ReleaseGradientInfo(gradient_info);
    Destroy_FunctionID(function_vm, function_id);
    Destroy_Transform(objectTransform);
}

ObjectBase* IsoSurface::Copy()
{
    IsoSurface* copy = new IsoSurface(*this);
    try
    {
        copy->function_id = Copy_FunctionID(function_vm, function_id);
        copy->objectTransform = Copy_Transform(objectTransform);
    }
    catch (...)
    {
        delete copy;
        throw;
    }
    // The share is taken after the calls that may throw. Until then the copy's gradient_info is
    // null, so deleting it in the handler leaves the count alone.
    gradient_info->refcount.fetch_add(1);
    copy->gradient_info = gradient_info;
    copy->is_copy = true;
    return copy;
}

// Returns plain f; the callers subtract the threshold where they need it. Each call overwrites
// locals 0 to 2, so a context must not be used by two threads at once. function_id is dereferenced
// unchecked and has to be set before.
double IsoSurface::Evaluate(FPUContext* context, const Vector3d& point) const
{
    context->SetLocal(0, point[0]);
    context->SetLocal(1, point[1]);
    context->SetLocal(2, point[2]);
    return QELFPU_RunDefault(context, function_id->fn);
}

bool IsoSurface::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Isosurface_Bound_Tests];

    // The searches work on a local bound, which evaluate lets them lower as well as raise. The
    // shared value is written back at the end and only ever grows.
    double bound = max_gradient.load(std::memory_order_relaxed);
    const bool shadowRay = ray.IsShadowTestRay();

    double depth1 = 0.0, depth2 = 0.0;
    int side1 = 0, side2 = 0;
    bool inContainer = false;
    if (container_kind == kContainerSphere)
    {
        const double radiusSquared = container[3] * container[3];
        if (objectTransform != nullptr)
        {
            Vector3d origin, direction;
            MInvTransPoint(origin, ray.origin, objectTransform);
            MInvTransDirection(direction, ray.direction, objectTransform);
            // The inverse transform changes the direction's length, while Sphere::Intersect gets a
            // unit direction. Its depths are object-space distances, and dividing them by length
            // turns them back into depths of the world ray: under a scaling by 2 the length is
            // 0.5, so a distance of 3 becomes depth 6.
            const double length = direction.length();
            if (length > 0.0)
            {
                direction /= length;
                const Ray local(origin, direction);
                inContainer = Sphere::Intersect(local, container, radiusSquared, &depth1, &depth2);
                depth1 /= length;
                depth2 /= length;
            }
        }
        else
            inContainer = Sphere::Intersect(ray, container, radiusSquared, &depth1, &depth2);
    }
    else
        inContainer =
            Box::Intersect(ray, objectTransform, container, container + 3, &depth1, &depth2, &side1, &side2);

    // A negative entry depth means that the ray starts inside the container; the part behind its
    // origin is dropped.
    if (depth1 < 0.0)
        depth1 = 0.0;
    if (!inContainer)
        return false;
    ++stats[Isosurface_Bound_Tests_Succeeded];

    // D is left unnormalised, so that one depth value names the same point on the world ray and on
    // P + t D. Hits can then be pushed with ray.Evaluate without any conversion.
    Vector3d P, D;
    ToObjectPoint(P, ray.origin, objectTransform);
    ToObjectDirection(D, ray.direction, objectTransform);

    ISO_ThreadData& iso = *thread->isosurfaceData;
    FPUContext* context = thread->functionContext;
    iso.sign = 1;
    int hitCount = 0;
    bool found = false;

    if (closed)
    {
        const double value = Evaluate(context, P + D * depth1) - threshold;
        if (depth1 > accuracy && value < 0.0)
        {
            // The ray enters the container where f is below the threshold:
            // the wall is the surface there.
            if (PushUnclipped(this, stack, thread, depth1, ray.Evaluate(depth1), side1))
            {
                found = true;
                hitCount = 1;
                iso.sign = -iso.sign;
            }
        }
        else if (depth1 <= accuracy)
        {
            // The ray starts inside the container.
            if (value < 4.0 * bound * accuracy)
            {
                // Near the surface or below the threshold, the search starts five accuracies on,
                // so that a ray leaving the surface does not meet it again at once. With a bound
                // of 1.1 and an accuracy of 0.001 this applies to values under 0.0044, and depth1
                // becomes 0.005. The sign then follows the side found there.
                depth1 = 5.0 * accuracy;
                if (Evaluate(context, P + D * depth1) - threshold < 0.0)
                    iso.sign = -1;
            }
            // f is below the threshold where the ray leaves, so the far wall is surface too. It is
            // pushed before any nearer root, hence the stack is not filled in depth order here.
            if (Evaluate(context, P + D * depth2) - threshold < 0.0 &&
                PushUnclipped(this, stack, thread, depth2, ray.Evaluate(depth2), side2))
                found = true;
        }
    }

    depth2 = std::min(depth2, kMaxDepth);
    // Limiting depth1 after depth2 keeps the interval from turning negative when the entry itself
    // lies beyond the limit.
    depth1 = std::min(depth1, depth2);
    if (depth2 - depth1 < accuracy)
    {
        // At most one of the two wall hits above was pushed, so a single pop restores the stack
        // before reporting a miss.
        if (found)
            stack.pop();
        return false;
    }

    ++stats[Isosurface_Tests];
    if (depth1 < accuracy && iso.sign == 1 &&
        std::fabs(Evaluate(context, P + D * depth1) - threshold) < 4.0 * bound * accuracy)
    {
        // Starting on the surface: step off it first.
        depth1 = 5.0 * accuracy;
        // The sign is taken from the new position, not the old one, where the value was too close
        // to zero to tell the sides apart.
        if (Evaluate(context, P + D * depth1) - threshold < 0.0)
            iso.sign = -1;
    }

    // Both search methods evaluate f through iso.context, so it has to be set before the first
    // call.
    iso.context = context;
    while (hitCount < max_trace)
    {
        // On success depth1 has moved to the root, and the next round goes on from there.
        if (!Function_Find_Root(thread, P, D, &depth1, depth2, bound, shadowRay))
            break;
        if (PushUnclipped(this, stack, thread, depth1, ray.Evaluate(depth1), 0))
            found = true;
        // Stepping past the root keeps the next search from finding it again. The sign is flipped
        // below because f is now on the other side of the threshold, and the search expects to
        // start from positive values. A root that was clipped away still counts towards max_trace.
        depth1 += 5.0 * accuracy;
        if (depth2 - depth1 < accuracy)
            break;
        iso.sign = -iso.sign;
        ++hitCount;
    }

    if (found)
        ++stats[Isosurface_Tests_Succeeded];
    if (evaluate)
        AtomicMax(max_gradient, bound);
    return found;
}

// Tries the cache, samples both ends and hands the interval to the bisection. The caller must have
// made sure that depth2 exceeds depth1, since the interval's length is a divisor. depth1 is
// changed only on success.
bool IsoSurface::Function_Find_Root(SceneThreadData* thread, const Vector3d& P, const Vector3d& D,
                                    double* depth1, double depth2, double& bound, bool shadowRay)
{
    ISO_ThreadData& iso = *thread->isosurfaceData;
    FPUContext* context = iso.context;
    SceneThreadData* owner = context->thread_data != nullptr ? context->thread_data : thread;
    ++owner->Stats()[Ray_IsoSurface_Find_Root];
    iso.direction_length = D.length();

    const Vector3d start = P + D * *depth1;
    const Vector3d end = P + D * depth2;
    if (iso.cache_valid && iso.cached_object == this)
    {
        RenderStatistics& stats = thread->Stats();
        ++stats[Isosurface_Cache];
        // The new start is compared with the cached start and the new end with the cached end; the
        // larger distance decides how far f may have dropped.
        const double b = (start - iso.segment_origin).length();
        const double e = (end - iso.segment_direction).length();
        // Within the bound's reach of a segment without a root, f cannot
        // have come down to the threshold.
        if (iso.least_value - std::max(b, e) * bound > 0.0)
        {
            ++stats[Isosurface_Cache_Succeeded];
            return false;
        }
    }

    iso.segment_origin = P;
    iso.segment_direction = D;
    // The cache keeps its end points in the two segment fields just overwritten, so it must be
    // invalid until this search has ended without a root.
    iso.cache_valid = false;

    ISO_Pair sample1{*depth1, (Evaluate(context, start) - threshold) * iso.sign};
    iso.least_value = sample1.value;
    if (!closed && sample1.value < 0.0)
    {
        // An open surface is searched from a positive value.
        iso.sign = -iso.sign;
        sample1.value = -sample1.value;
    }
    const ISO_Pair sample2{depth2, (Evaluate(context, end) - threshold) * iso.sign};
    iso.least_value = std::min(iso.least_value, sample2.value);

    const double oldBound = bound;
    // Each search first relaxes the bound, and the bisection raises it again when it meets a
    // steeper slope. With parameters 5, 1.2 and 0.95, a bound of 10 starts at 9.5; a slope of 8
    // gives 8 * 1.2 = 9.6, which is more, so the bound becomes 8 * 1.44 = 11.52 and the variation
    // recorded below is 1.52.
    if (evaluate && bound > eval_params[0])
        bound *= eval_params[2];

    const double t21 = depth2 - *depth1;
    const double length = iso.direction_length * t21;
    if (Function_Find_Root_R(thread, sample1, sample2, bound * length, t21, 1.0 / length, bound))
    {
        if (evaluate)
        {
            // Only searches that found a root enter these sums, so the average reported later is
            // one per root.
            AtomicMax(gradient_info->eval_max_variation, std::fabs(bound - oldBound));
            AtomicAdd(gradient_info->eval_root_count, 1.0);
            AtomicAdd(gradient_info->eval_gradient_sum, bound);
            AtomicMax(gradient_info->eval_max_found, bound);
        }
        *depth1 = iso.root_depth;
        return true;
    }

    if (!shadowRay)
    {
        // least_value now holds the smallest value sampled, and the segment fields change meaning
        // from origin and direction to end points. After a shadow ray the cache simply stays
        // invalid.
        iso.cache_valid = true;
        iso.segment_origin = start;
        iso.segment_direction = end;
        iso.cached_object = this;
    }
    return false;
}

bool IsoSurface::Function_Find_Root_R(SceneThreadData* thread, const ISO_Pair& sample1,
                                      const ISO_Pair& sample2, double dt, double t21, double inverseDistance,
                                      double& bound, int level)
{
    ISO_ThreadData& iso = *thread->isosurfaceData;

    // The slope between the samples is a lower limit for the true steepest gradient, so it can
    // prove a bound too low but never high enough.
    const double gradient = std::fabs((sample2.value - sample1.value) * inverseDistance);
    if (gradient > found_gradient.load(std::memory_order_relaxed))
    {
        AtomicMax(found_gradient, gradient);
        // Copies share the block: whichever reports sees every copy's
        // steepest gradient.
        AtomicMax(gradient_info->found_gradient, gradient);
    }

    if (evaluate && gradient * eval_params[1] > bound)
    {
        bound = gradient * eval_params[1] * eval_params[1];
        dt = bound * iso.direction_length * t21;
    }

    // The depth limit keeps a huge container or a tiny accuracy off the
    // stack's end: the interval is then taken as short enough.
    if (t21 < accuracy || level >= kMaxRootDepth)
    {
        // The far end is reported as the root, so the hit lies at or just past the crossing, on
        // the negative side. A short interval whose far end is not negative counts as having no
        // root.
        if (sample2.value < 0.0)
        {
            iso.root_depth = sample2.depth;
            return true;
        }
        return false;
    }

    // No root can lie between the samples unless their values are small
    // enough for the bound; a NaN sum rules nothing in.
    if (!(sample1.value + sample2.value - dt < 0.0))
        return false;

    // Halving the interval halves dt and doubles inverseDistance, which keeps both in step without
    // computing a length again.
    const double half = t21 * 0.5;
    const ISO_Pair middle{
        sample1.depth + half,
        (Evaluate(iso.context, iso.segment_origin + iso.segment_direction * (sample1.depth + half)) -
         threshold) *
            iso.sign};
    iso.least_value = std::min(iso.least_value, middle.value);

    // The nearer half first, so that the nearest root wins.
    if (Function_Find_Root_R(thread, sample1, middle, dt * 0.5, half, inverseDistance * 2.0, bound,
                             level + 1))
        return true;
    return Function_Find_Root_R(thread, middle, sample2, dt * 0.5, half, inverseDistance * 2.0, bound,
                                level + 1);
}

// Points outside the container are outside the solid; within it the solid is where f is at most
// the threshold, so the surface itself counts as inside. The inverted flag swaps each of these
// answers.
bool IsoSurface::Inside(const double point[3], SceneThreadData* thread) const
{
    Vector3d p(point[0], point[1], point[2]);
    ToObjectPoint(p, p, objectTransform);

    const bool inverted = (Flags & FLAG_INVERTED) != 0;
    if (container_kind == kContainerSphere)
    {
        const Vector3d centre(container[0], container[1], container[2]);
        if ((p - centre).lengthSqr() > container[3] * container[3])
            return inverted;
    }
    else
    {
        for (int axis = 0; axis < 3; ++axis)
            if (p[axis] < container[axis] || p[axis] > container[axis + 3])
                return inverted;
    }

    const bool inside = Evaluate(thread->functionContext, p) - threshold <= 0.0;
    return inverted ? !inside : inside;
}

// auxInt1 holds the box side that All_Intersections stored with a wall hit. Roots of f carry 0,
// and so do sphere wall hits, whose sides are never set, so the distance from the centre has to
// tell those two apart.
void IsoSurface::Normal(double result[3], Intersection* hit, SceneThreadData* thread) const
{
    Vector3d normal;
    switch (hit->auxInt1)
    {
    case Box::kSideX1:
        normal = Vector3d(-1.0, 0.0, 0.0);
        break;
    case Box::kSideX2:
        normal = Vector3d(1.0, 0.0, 0.0);
        break;
    case Box::kSideY1:
        normal = Vector3d(0.0, -1.0, 0.0);
        break;
    case Box::kSideY2:
        normal = Vector3d(0.0, 1.0, 0.0);
        break;
    case Box::kSideZ1:
        normal = Vector3d(0.0, 0.0, -1.0);
        break;
    case Box::kSideZ2:
        normal = Vector3d(0.0, 0.0, 1.0);
        break;
    default:
    {
        Vector3d p;
        ToObjectPoint(p, hit->point, objectTransform);
        const Vector3d centre(container[0], container[1], container[2]);
        if (container_kind == kContainerSphere &&
            std::fabs((p - centre).length() - container[3]) < kContainerSurfaceTolerance)
        {
            normal = (p - centre) / container[3];
            break;
        }
        FPUContext* context = thread->functionContext;
        const double a = accuracy;
        const double f0 = Evaluate(context, p);
        // Forward differences with a step of accuracy approximate the gradient, which points to
        // where f grows and thus out of the solid. The division by the step is left out, as the
        // vector is normalised anyway, and the threshold would cancel.
        normal = Vector3d(Evaluate(context, p + Vector3d(a, 0.0, 0.0)) - f0,
                          Evaluate(context, p + Vector3d(0.0, a, 0.0)) - f0,
                          Evaluate(context, p + Vector3d(0.0, 0.0, a)) - f0);
        // A flat f gives a zero vector, which cannot be normalised, so an arbitrary axis stands in
        // for it.
        if (normal[0] == 0.0 && normal[1] == 0.0 && normal[2] == 0.0)
            normal = Vector3d(1.0, 0.0, 0.0);
        normal.normalize();
        break;
    }
    }

    if (objectTransform != nullptr)
    {
        MTransNormal(normal, normal, objectTransform);
        normal.normalize();
    }
    result[0] = normal[0];
    result[1] = normal[1];
    result[2] = normal[2];
}

// The vector goes unused here, as do the angles and factors below: the transform passed along is
// what gets applied.
void IsoSurface::Translate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void IsoSurface::Rotate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void IsoSurface::Scale(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void IsoSurface::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void IsoSurface::Invert()
{
    Flags ^= FLAG_INVERTED;
}

// The box is built in object space from the container alone, so f has no influence on it, and is
// then carried through the transform. A sphere at 1 with radius 2 gives corner -1 and length 4 on
// that axis.
void IsoSurface::Compute_BBox()
{
    if (container_kind == kContainerSphere)
    {
        const double r = container[3];
        Make_BBox(bbox, container[0] - r, container[1] - r, container[2] - r, 2.0 * r, 2.0 * r, 2.0 * r);
    }
    else
        Make_BBox(bbox, container[0], container[1], container[2], container[3] - container[0],
                  container[4] - container[1], container[5] - container[2]);
    if (objectTransform != nullptr)
        Recompute_BBox(&bbox, objectTransform);
}

void IsoSurface::DispatchShutdownMessages(MessageFactory& factory)
{
    ISO_Max_Gradient& info = *gradient_info;
    AtomicMax(info.found_gradient, found_gradient.load(std::memory_order_relaxed));
    // Both merges come before the reported check, so that even the object that reports uses its
    // own values as well as the shared ones.
    AtomicMax(info.max_gradient, max_gradient.load(std::memory_order_relaxed));

    // Whichever holder of the block comes first reports for all of them: a
    // declared isosurface is in the scene only as copies.
    if (info.reported.exchange(true))
        return;
    if (function_vm == nullptr || function_id == nullptr)
        return;

    const FunctionCode* code = function_vm->GetFunction(function_id->fn);
    const qel_base::UCS2* file = code->source_file.c_str();
    const std::int64_t line = code->source_pos.lineno;
    const std::int64_t offset = static_cast<std::int64_t>(code->source_pos.offset);

    if (!evaluate)
    {
        // Values near zero mean that no slope was recorded or no bound was set; they are left out,
        // which also keeps F from dividing by zero.
        const double F = info.found_gradient.load();
        const double M = info.max_gradient.load();
        if (F > 1e-10 && M > 1e-10)
        {
            // A set value of 1.1 against 1.5 found gives a ratio of 0.73 and warns of holes; 2.0
            // against 1.1 gives 1.82 and a difference of 0.9, and suggests a lower value. 1.4
            // against 1.1 differs by only 0.3 and stays silent.
            const double diff = M - F;
            const double ratio = std::fabs(M / F);
            if ((ratio <= 0.9 && diff <= -0.5) || ((ratio <= 0.95 || diff <= -0.1) && M < 10.0))
                factory.WarningAt(0, file, line, 0, offset,
                                  "The maximum gradient found was %0.3f, but max_gradient of the\n"
                                  "isosurface was set to %0.3f. The isosurface may contain holes!\n"
                                  "Adjust max_gradient to get a proper rendering of the isosurface.",
                                  AsShown(F), AsShown(M));
            else if (diff >= 10.0 || (ratio >= 1.1 && diff >= 0.5))
                factory.WarningAt(0, file, line, 0, offset,
                                  "The maximum gradient found was %0.3f, but max_gradient of\n"
                                  "the isosurface was set to %0.3f. Adjust max_gradient to\n"
                                  "get a faster rendering of the isosurface.",
                                  AsShown(F), AsShown(M));
        }
        return;
    }

    // Reports when the largest bound stayed under the floor or the variation was small beside it.
    // With a growth factor of 1.2, E = 12 and V = 1 give 12 / 11 = 1.09 and a message; V = 3 gives
    // 1.33 and none.
    const double E = info.eval_max_found.load();
    const double V = info.eval_max_variation.load();
    if (eval_params[0] > E || E / std::max(E - V, 1e-10) < eval_params[1])
    {
        // Without any root the count is 0; raising it to 1 makes the average 0 instead of a
        // division by zero.
        const double count = std::max(info.eval_root_count.load(), 1.0);
        info.eval_root_count.store(count);
        factory.WarningAt(0, file, line, 0, offset,
                          "Evaluate found a maximum gradient of %0.3f and an average\n"
                          "gradient of %0.3f. The maximum gradient variation was %0.3f.\n",
                          AsShown(E), AsShown(info.eval_gradient_sum.load() / count), AsShown(V));
    }
}

} // namespace qel
