/*
 * Finds the surface of an iterated fractal set by marching along a ray in object space and
 * bisecting wherever the inside state changes. SetUp_Fractal picks the iteration, distance, normal
 * and bounding functions for the chosen algebra and must run once the parameters are set and
 * before rays are traced. The iteration functions leave their orbit in the calling thread's stack,
 * from which the normal is then computed, so the order of these calls matters. Normals are stored
 * in the hit itself, and Normal only reads them back.
 */
#include "backend/shape/fractal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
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

// These are object-space lengths, compared before the depth is converted to world units; under a
// uniform scale by 10, 1e-7 here spans 1e-6 in the world.
constexpr double kMinDepth = 1e-7;
constexpr double kInsideShift = 2e-7;
constexpr double kBisectionLimit = 1e-7;

} // namespace

Fractal::Fractal() : ObjectBase(0)
{
    Make_BBox(bbox, -1e10, -1e10, -1e10, 2e10, 2e10, 2e10);
    objectTransform = nullptr;
}

Fractal::~Fractal()
{
    Destroy_Transform(objectTransform);
}

int Fractal::SetUp_Fractal()
{
    switch (algebra)
    {
    case QUATERNION_TYPE:
        switch (function_type)
        {
        case SQR_STYPE:
            iteration_method = Iteration_Julia;
            d_iteration_method = D_Iteration_Julia;
            normal_calc_method = Normal_Calc_Julia;
            break;
        case CUBE_STYPE:
            iteration_method = Iteration_z3;
            d_iteration_method = D_Iteration_z3;
            normal_calc_method = Normal_Calc_z3;
            break;
        default:
            throw qel_base::Exception("SetUp_Fractal", __FILE__, __LINE__,
                                      "Illegal function: quaternion only supports sqr and cube");
        }
        bound_method = F_Bound_Julia;
        break;
    case HYPERCOMPLEX_TYPE:
        // The range check guards the table lookup below: only function types from 0 to PWR_STYPE
        // index Complex_Function_List, and the other branches leave complex_function as it was.
        if (function_type >= 0 && function_type <= PWR_STYPE)
        {
            iteration_method = Iteration_HCompl_Func;
            d_iteration_method = D_Iteration_HCompl_Func;
            normal_calc_method = Normal_Calc_HCompl_Func;
            bound_method = F_Bound_HCompl_Func;
            complex_function = Complex_Function_List[function_type];
        }
        else if (function_type == CUBE_STYPE)
        {
            iteration_method = Iteration_HCompl_z3;
            d_iteration_method = D_Iteration_HCompl_z3;
            normal_calc_method = Normal_Calc_HCompl_z3;
            bound_method = F_Bound_HCompl_z3;
        }
        else if (function_type == RECIPROCAL_STYPE)
        {
            iteration_method = Iteration_HCompl_Reciprocal;
            d_iteration_method = D_Iteration_HCompl_Reciprocal;
            normal_calc_method = Normal_Calc_HCompl_Reciprocal;
            bound_method = F_Bound_HCompl_Reciprocal;
        }
        else
        {
            iteration_method = Iteration_HCompl;
            d_iteration_method = D_Iteration_HCompl;
            normal_calc_method = Normal_Calc_HCompl;
            bound_method = F_Bound_HCompl;
        }
        break;
    default:
        throw qel_base::Exception("SetUp_Fractal", __FILE__, __LINE__, "Algebra unknown in fractal.");
    }
    Compute_BBox();
    return max_iteration;
}

// Frees the old arrays first, so the four entries must be null or come from an earlier call. Each
// array holds n + 1 doubles, 21 for n = 20; with n <= 0 all four stay null, which
// All_Intersections treats as a miss.
void Fractal::Allocate_Iteration_Stack(double** stack, int n)
{
    Free_Iteration_Stack(stack);
    if (n <= 0)
        return;
    const std::size_t count = static_cast<std::size_t>(n) + 1;
    // Zeroed, so that no member is ever read unset.
    for (int i = 0; i < 4; ++i)
    {
        stack[i] = static_cast<double*>(QEL_MALLOC(count * sizeof(double), "fractal iteration stack"));
        std::fill(stack[i], stack[i] + count, 0.0);
    }
}

void Fractal::Free_Iteration_Stack(double** stack)
{
    for (int i = 0; i < 4; ++i)
    {
        if (stack[i] != nullptr)
            QEL_FREE(stack[i]);
        stack[i] = nullptr;
    }
}

ObjectBase* Fractal::Copy()
{
    Fractal* copy = new Fractal(*this);
    copy->objectTransform = Copy_Transform(objectTransform);
    return copy;
}

bool Fractal::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Fractal_Tests];

    double** istack = thread->Fractal_IStack;
    if (istack[0] == nullptr || d_iteration_method == nullptr)
        return false;

    Vector3d P, D;
    double depthScale = 1.0;
    if (objectTransform != nullptr)
    {
        MInvTransDirection(D, ray.direction, objectTransform);
        const double len2 = D.lengthSqr();
        // Written as a negation so that a NaN length is rejected along with zero.
        if (!(len2 > 0.0) || !std::isfinite(len2))
            return false;
        if (len2 != 1.0)
        {
            const double len = std::sqrt(len2);
            D /= len;
            // The march measures distance along a unit direction, and this factor turns it back
            // into ray depth: with len = 0.5, a march of 3 is reported as depth 6.
            depthScale = 1.0 / len;
        }
        MInvTransPoint(P, ray.origin, objectTransform);
    }
    else
    {
        P = ray.origin;
        D = ray.direction;
    }

    double d1, d2;
    if (!bound_method(P, D, this, &d1, &d2) || d2 < kMinDepth)
        return false;
    double depth = d1 < kMinDepth ? kMinDepth : d1;

    Vector3d point = P + D * depth;
    double step = 0.0;
    int state = d_iteration_method(point, this, D, &step, istack);
    if (state != 0)
    {
        // A start that tests as inside is moved slightly forward and tested again, so a point that
        // is inside by less than the shift begins the march as outside.
        point += D * kInsideShift;
        depth += kInsideShift;
        if (depth > d2)
            return false;
        state = d_iteration_method(point, this, D, &step, istack);
    }
    if (depth >= d2)
        return false;

    int lastState = 0;
    bool found = false;
    // A child of a compound object reports each accepted crossing up to the far bound, since its
    // parent may need the exits as well as the entries; otherwise the first accepted hit ends the
    // march.
    const bool every = (Type & OBJ_CHILD) != 0;
    for (;;)
    {
        if (step < precision)
            step = precision;
        // Far from the origin a step can be lost to rounding: the march
        // would then never advance.
        const double before = depth;
        depth += step;
        if (depth > d2 || depth == before)
            break;

        Vector3d previous = point;
        point += D * step;
        double next = 0.0;
        const int newState = d_iteration_method(point, this, D, &next, istack);
        if (newState == state)
        {
            step = next;
            continue;
        }

        // The state changed between previous and point: bisect.
        depth -= step;
        // Throughout the bisection, previous keeps the old state and the crossing lies within step
        // ahead of it. With step = 0.4 the midpoint is at 0.2: if it still has the old state,
        // previous advances by 0.2, otherwise it stays, and either way 0.2 remains to search.
        bool beyond = false;
        while (step > kBisectionLimit)
        {
            step *= 0.5;
            lastState = iteration_method(previous + D * step, this, istack);
            if (lastState == state)
            {
                previous += D * step;
                depth += step;
                if (depth > d2)
                {
                    beyond = true;
                    break;
                }
            }
        }
        if (beyond)
            break;

        // Leave the orbit of the hit point in the stack for the normal.
        if (state == 0)
        {
            // On entry previous is still outside, so the hit moves to the inner end of the
            // interval. On exit previous is already inside, and the iteration is repeated only
            // when the last midpoint tested was on the other side and left its own orbit in the
            // stack.
            previous += D * step;
            depth += step;
            iteration_method(previous, this, istack);
        }
        else if (lastState != state)
            iteration_method(previous, this, istack);

        Vector3d hitPoint, normal;
        ToWorldPoint(hitPoint, previous, objectTransform);
        // The normal has to be computed before the clip test and the next march step, because a
        // clipping fractal's Inside and each further iteration overwrite the same stack.
        normal_calc_method(normal, max_iteration, this, istack);
        ToWorldNormal(normal, normal, objectTransform);

        if (clippedBy.empty() || Point_In_Clip(hitPoint.data(), clippedBy, thread))
        {
            const double length = normal.length();
            if (length > 0.0 && std::isfinite(length))
                normal /= length;
            else
                normal = Vector3d(-D[0], -D[1], -D[2]);
            stack.push(Intersection(depth * depthScale, hitPoint, normal, this));
            found = true;
            if (!every)
                break;
        }

        state = newState;
        step = next;
        if (!(depth < d2))
            break;
    }

    if (found)
        ++stats[Fractal_Tests_Succeeded];
    return found;
}

bool Fractal::Inside(const double point[3], SceneThreadData* thread) const
{
    // With no stack to iterate on, the set is treated as empty: the answer is false, or true when
    // inverted.
    if (thread == nullptr || thread->Fractal_IStack[0] == nullptr || iteration_method == nullptr)
        return inverted != 0;
    Vector3d Q;
    ToObjectPoint(Q, Vector3d(point[0], point[1], point[2]), objectTransform);
    const bool in = iteration_method(Q, this, thread->Fractal_IStack) != 0;
    return in != (inverted != 0);
}

void Fractal::Normal(double result[3], Intersection* hit, SceneThreadData*) const
{
    result[0] = hit->normal[0];
    result[1] = hit->normal[1];
    result[2] = hit->normal[2];
}

// The vector is ignored here and in Rotate and Scale, because the matrix already carries the whole
// change.
void Fractal::Translate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void Fractal::Rotate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void Fractal::Scale(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void Fractal::Transform(const Transform_Struct* transform)
{
    // The transform is created on first use; until then a null pointer stands for identity and
    // rays are marched without conversion.
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    Compose_Transforms(objectTransform, transform);
    Compute_BBox();
}

void Fractal::Invert()
{
    // Only Inside reads this flag. The surface and its box are the same for either side, so
    // neither needs recomputing.
    inverted ^= 1;
}

void Fractal::Compute_BBox()
{
    double R;
    if (algebra == QUATERNION_TYPE)
    {
        const double* c = julia_parameter;
        const double length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3]);
        // The radius is capped at 2: a parameter of length 0.5 gives R = 1.5000001, while length 1
        // or more gives 2. The iteration limits are derived here together with the box, so a
        // changed algebra or julia_parameter needs this call again.
        R = std::min(length + 1.0000001, 2.0);
        exit_value = R * R + 1e-7;
    }
    else
    {
        R = 4.0;
        exit_value = 16.0;
    }
    radius_squared = R * R;
    // The inversion is kept: a transform changes where the set lies, not
    // which side of it is inside.
    Make_BBox(bbox, -R, -R, -R, 2.0 * R, 2.0 * R, 2.0 * R);
    Recompute_BBox(&bbox, objectTransform);
}

} // namespace qel
