/*
 * Works out a surface from the summed density fields of many elements: the surface lies where the
 * sum equals a threshold. Make_Blob turns a list of components into an element array, a box and,
 * if flagged, a tree of bounding spheres; the edits of single components must come before it, and
 * so must the texture list, which copies from the components. A ray collects the sorted intervals
 * in which it runs through elements, keeps a running sum of quartics and solves it between
 * neighbouring records. Inside, Normal and Determine_Textures instead visit the elements near one
 * point. Copies share the element data by reference count, while transform and textures belong to
 * each object. The interval, coefficient and node buffers are scratch space of the calling thread.
 */
#include "backend/shape/blob.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>

#include "backend/bounding/bbox.h"
#include "backend/bounding/bsphere.h"
#include "backend/math/matrices.h"
#include "backend/math/polynomialsolver.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/complexscratch.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

static_assert(Blob_Tests == 12 && Blob_Tests_Succeeded == 13 && Blob_Element_Tests == 14 &&
                  Blob_Element_Tests_Succeeded == 15 && Blob_Bound_Tests == 16 &&
                  Blob_Bound_Tests_Succeeded == 17,
              "the blob's statistics rows count into 12 to 17");

namespace
{

// Depth tolerance of every ray but subsurface rays.
constexpr double kDepthTolerance = 0.01;
// Hits at or beyond this are dropped.
constexpr double kMaxDistance = 1e7;
// A first interval starting nearer than this starts at the ray's origin.
constexpr double kStartTolerance = 0.001;
// Discriminants, direction components and sub-intervals below this count
// as zero.
constexpr double kZero = 1e-10;
// The root solver's epsilon.
constexpr double kRootEpsilon = 1e-11;
// Inside tests accept points whose field falls this short of the threshold.
constexpr double kInsideTolerance = 1e-6;
// The interval records of an element that the ray never reaches.
constexpr double kNoInterval = 2e10;

const char* const kNeedComponents = "Need at least one component in a blob.";

// Elements of the list: one per component, three per cylinder.
int Element_Count_Of(const Blob_List_Struct* list, int count)
{
    // The sum runs in 64 bits so that the two extra elements per cylinder cannot overflow before
    // the check against INT_MAX. A list of three components, one of them a cylinder, gives 3 + 2 =
    // 5.
    long long n = count;
    for (const Blob_List_Struct* component = list; component != nullptr; component = component->next)
        if (component->elem.Kind == BLOB_CYLINDER)
            n += 2;
    if (n > INT_MAX)
        throw qel_base::Exception("Make_Blob", __FILE__, __LINE__, "Too many components in a blob.");
    return static_cast<int>(n);
}

// The point in an element's own space: apex hemispheres measure from their
// centre at z = Length.
Vector3d Element_Point(const Blob_Element& element, const Vector3d& point)
{
    // A plain sphere is measured straight from the blob-space point, so what the first step stored
    // is replaced. The ellipsoid subtracts its centre only after the transform, because Centre
    // stays in element space.
    Vector3d local;
    ToObjectPoint(local, point, element.Local_Transform);
    if (element.Kind == BLOB_ELLIPSOID)
        local -= element.Centre;
    else if (element.Kind == BLOB_SPHERE)
        local = point - element.Centre;
    else if (element.Kind == BLOB_APEX_HEMISPHERE)
        local[2] -= element.Length;
    return local;
}

// The squared distance that enters an element's field at an element-space
// point (as Element_Point gives it), and whether the point is within the
// element; a point exactly on the radius is within.
bool Within(const Blob_Element& element, const Vector3d& local, double* d)
{
    // Each case stores its distance before testing it. The cylinder measures from its axis alone
    // and bounds z separately; the hemispheres measure from their centre, which Element_Point has
    // already moved to the origin.
    switch (element.Kind)
    {
    case BLOB_SPHERE:
    case BLOB_ELLIPSOID:
        *d = local.lengthSqr();
        return *d <= element.Radius_Squared;
    case BLOB_CYLINDER:
        *d = local[0] * local[0] + local[1] * local[1];
        return local[2] >= 0.0 && local[2] <= element.Length && *d <= element.Radius_Squared;
    case BLOB_BASE_HEMISPHERE:
        *d = local.lengthSqr();
        return local[2] <= 0.0 && *d <= element.Radius_Squared;
    case BLOB_APEX_HEMISPHERE:
        *d = local.lengthSqr();
        return local[2] >= 0.0 && *d <= element.Radius_Squared;
    // This path leaves *d unset, so a caller may read it only after a true result.
    default:
        return false;
    }
}

// With the coefficients that Make_Blob derives, this equals s * (1 - d / R)^2 for strength s and
// squared radius R: s at the centre, falling to 0 at the radius.
double Field_Of(const Blob_Element& element, double d)
{
    return (element.Coeffs[0] * d + element.Coeffs[1]) * d + element.Coeffs[2];
}

// The elementary sphere interval of P + t D (D of unit length) about the
// origin: false for a miss or a touch.
bool Sphere_Roots(const Vector3d& P, const Vector3d& D, double radius2, double* t0, double* t1)
{
    // Solves t^2 + 2bt + |P|^2 - radius2 = 0, with q as a quarter of the discriminant. For P = (0,
    // 0, -5), D = (0, 0, 1) and radius2 = 4, b is -5 and q is 4, so the roots are 3 and 7. The
    // formula leaves out the factor D.D and so holds for a unit D only.
    const double b = dot(D, P);
    const double q = b * b - P.lengthSqr() + radius2;
    if (q < kZero)
        return false;
    const double root = std::sqrt(q);
    *t0 = -b - root;
    *t1 = root - b;
    return true;
}

// An element-space ray: the blob-space ray taken in, its direction
// normalised; false when the transform leaves no direction.
bool Element_Ray(const Blob_Element& element, const Vector3d& P, const Vector3d& D, Vector3d& p, Vector3d& d,
                 double* length)
{
    // Normalising stretches the depth scale: a depth measured along d is *length times the depth
    // along D, so callers divide by *length to get back. With an element scaled up by 2, the
    // direction shrinks to length 0.5 and an element depth of 3 becomes 6 in blob space.
    MInvTransPoint(p, P, element.Local_Transform);
    MInvTransDirection(d, D, element.Local_Transform);
    *length = d.length();
    // Written as a negated comparison so that a NaN length is refused along with zero.
    if (!(*length > 0.0))
        return false;
    d /= *length;
    return true;
}

// The interval between the depths a and b of a sphere's roots, a depth
// before mindist taken as 0; false when the two then agree.
bool Root_Interval(double a, double b, double mindist, double* t0, double* t1)
{
    // With mindist 0.01, roots -2 and 5 give the interval 0 to 5, for a ray that starts within the
    // sphere. Roots -5 and -2 both become 0 and are refused, which drops a sphere lying behind the
    // origin.
    if (a < mindist)
        a = 0.0;
    if (b < mindist)
        b = 0.0;
    if (a == b)
        return false;
    *t0 = std::min(a, b);
    *t1 = std::max(a, b);
    return true;
}

bool Intersect_Sphere(const Blob_Element& element, const Vector3d& P, const Vector3d& D, double mindist,
                      double* t0, double* t1)
{
    double a, b;
    return Sphere_Roots(P - element.Centre, D, element.Radius_Squared, &a, &b) &&
           Root_Interval(a, b, mindist, t0, t1);
}

bool Intersect_Ellipsoid(const Blob_Element& element, const Vector3d& P, const Vector3d& D, double mindist,
                         double* t0, double* t1)
{
    Vector3d p, d;
    double length;
    if (!Element_Ray(element, P, D, p, d, &length))
        return false;
    double a, b;
    // The roots are divided by the direction's length before the clamp, so that mindist is
    // compared with blob-space depths.
    return Sphere_Roots(p - element.Centre, d, element.Radius_Squared, &a, &b) &&
           Root_Interval(a / length, b / length, mindist, t0, t1);
}

bool Intersect_Cylinder(const Blob_Element& element, const Vector3d& P, const Vector3d& D, double mindist,
                        double* t0, double* t1)
{
    Vector3d p, d;
    double length;
    if (!Element_Ray(element, P, D, p, d, &length))
        return false;
    // The ray can meet the finite cylinder at the curved wall and at the two end discs. The solid
    // is convex, so the stretch within it runs from the smallest to the largest accepted depth,
    // whichever surfaces these lie on.
    double low = kNoInterval, high = -kNoInterval;
    auto accept = [&](double t)
    {
        low = std::min(low, t);
        high = std::max(high, t);
    };

    const double a = d[0] * d[0] + d[1] * d[1];
    // A ray parallel to the axis has no wall crossings and would divide by zero below; it can
    // enter through the end discs only.
    if (a > kZero)
    {
        const double b = p[0] * d[0] + p[1] * d[1];
        // This is a quarter of the discriminant of a t^2 + 2bt + c = 0, where c is the squared
        // distance of p from the axis less the squared radius.
        const double q = (element.Radius_Squared - (p[0] * p[0] + p[1] * p[1])) * a + b * b;
        if (q > kZero)
        {
            const double root = std::sqrt(q);
            for (const double t : {(root - b) / a, (-b - root) / a})
            {
                // The quadratic describes an endless cylinder, so a root counts only if its height
                // falls between the two ends.
                const double z = p[2] + t * d[2];
                if (z >= 0.0 && z <= element.Length)
                    accept(t);
            }
        }
    }
    // The planes z = 0 and z = Length are tried only when the ray has a slope towards them; a
    // crossing counts when it lies within the radius.
    if (std::fabs(d[2]) > kZero)
    {
        for (const double t : {-p[2] / d[2], (element.Length - p[2]) / d[2]})
        {
            const double x = p[0] + t * d[0], y = p[1] + t * d[1];
            if (x * x + y * y <= element.Radius_Squared)
                accept(t);
        }
    }

    low /= length;
    high /= length;
    if (low < mindist)
        low = 0.0;
    if (high < mindist)
        high = 0.0;
    // Also catches the case where nothing was accepted: low is still the large positive start
    // value or 0, and high has been clamped to 0. A single touching point gives low == high and is
    // refused too.
    if (!(low < high))
        return false;
    *t0 = low;
    *t1 = high;
    return true;
}

// The base hemisphere keeps z < 0 of its sphere about the origin, the apex
// hemisphere z > 0 of its sphere about (0, 0, Length).
bool Intersect_Hemisphere(const Blob_Element& element, const Vector3d& P, const Vector3d& D, double mindist,
                          double* t0, double* t1)
{
    Vector3d p, d;
    double length;
    if (!Element_Ray(element, P, D, p, d, &length))
        return false;
    const bool apex = element.Kind == BLOB_APEX_HEMISPHERE;
    // Moving the origin to the apex centre puts the flat side at z = 0 for both kinds, so one cut
    // formula serves them.
    if (apex)
        p[2] -= element.Length;
    double a, b;
    if (!Sphere_Roots(p, d, element.Radius_Squared, &a, &b))
        return false;
    if (a > b)
        std::swap(a, b);
    // The heights of the two ends tell which of them lie beyond the flat side. For a base
    // hemisphere with squared radius 4, p = (0, 0, -5) and d = (0, 0, 1), the roots 3 and 7 have
    // heights -2 and 2; the far end is cut at depth 5, leaving 3 to 5.
    const double z0 = p[2] + a * d[2], z1 = p[2] + b * d[2];
    // Where the ray crosses the hemisphere's flat side; only needed when
    // exactly one end lies beyond it, so d[2] is not 0 then.
    auto cut = [&]()
    {
        const double v = -p[2] / d[2];
        return v < mindist ? 0.0 : v;
    };
    if (apex)
    {
        // Both ends beyond the flat side means the whole chord runs in the missing half, which the
        // cylinder covers with its own interval.
        if (z0 <= 0.0 && z1 <= 0.0)
            return false;
        if (z0 > 0.0 && z1 <= 0.0)
            b = cut();
        else if (z0 <= 0.0)
            a = cut();
    }
    else
    {
        if (z0 >= 0.0 && z1 >= 0.0)
            return false;
        if (z0 >= 0.0)
            a = cut();
        else if (z1 >= 0.0)
            b = cut();
    }
    *t0 = a / length;
    *t1 = b / length;
    return true;
}

// The quartic of an element's field along P + t D (D of squared length
// a2 for a sphere), highest power first, into c[0..4].
void Element_Quartic(const Blob_Element& element, const Vector3d& P, const Vector3d& D, double a2, double* c)
{
    Vector3d O, E;
    double a;
    switch (element.Kind)
    {
    case BLOB_SPHERE:
        // A sphere needs no transform, so the squared length of D can be taken from the caller;
        // the other kinds must measure their transformed direction.
        O = P - element.Centre;
        E = D;
        a = a2;
        break;
    case BLOB_ELLIPSOID:
        MInvTransPoint(O, P, element.Local_Transform);
        MInvTransDirection(E, D, element.Local_Transform);
        O -= element.Centre;
        a = E.lengthSqr();
        break;
    case BLOB_CYLINDER:
        MInvTransPoint(O, P, element.Local_Transform);
        MInvTransDirection(E, D, element.Local_Transform);
        // Dropping z turns the squared length into the squared distance from the axis, which is
        // what the cylinder's field depends on.
        O[2] = 0.0;
        E[2] = 0.0;
        a = E.lengthSqr();
        break;
    case BLOB_BASE_HEMISPHERE:
    case BLOB_APEX_HEMISPHERE:
        MInvTransPoint(O, P, element.Local_Transform);
        MInvTransDirection(E, D, element.Local_Transform);
        if (element.Kind == BLOB_APEX_HEMISPHERE)
            O[2] -= element.Length;
        a = E.lengthSqr();
        break;
    default:
        throw qel_base::Exception("All_Intersections", __FILE__, __LINE__,
                                  "Unknown blob component in All_Blob_Intersections().");
    }
    // Substitutes the squared distance d(t) = a t^2 + 2bt + cc into c0 d^2 + c1 d + c2 and sorts
    // by powers of t. For strength 1, squared radius 1, O = (0, 0, -1) and E = (0, 0, 1), a is 1,
    // b is -1 and cc is 1, giving 1, -4, 4, 0, 0. That is t^2 (t - 2)^2: zero at both ends of the
    // chord and 1 at its middle.
    const double b = dot(O, E), cc = O.lengthSqr();
    const double c0 = element.Coeffs[0], c1 = element.Coeffs[1], c2 = element.Coeffs[2];
    c[0] = c0 * a * a;
    c[1] = 4.0 * c0 * a * b;
    c[2] = c0 * (2.0 * a * cc + 4.0 * b * b) + c1 * a;
    c[3] = 2.0 * b * (2.0 * c0 * cc + c1);
    c[4] = (c0 * cc + c1) * cc + c2;
}

// Whether the quartic may cross zero in [l, h]: false when its Bernstein
// coefficients over the interval are all non-negative or none is positive.
bool May_Cross(const double* c, double l, double h)
{
    // The e values are the quartic's coefficients after t = l + w s, with s running from 0 to 1.
    // The polynomial stays between the smallest and the largest Bernstein coefficient there, so
    // coefficients without a change of sign rule out a crossing. For t - 0.5 over 0 to 1 they are
    // -0.5, -0.25, 0, 0.25 and 0.5, so the solver must look. A true result does not promise a
    // root.
    const double w = h - l;
    const double e0 = (((c[0] * l + c[1]) * l + c[2]) * l + c[3]) * l + c[4];
    const double e1 = (((4.0 * c[0] * l + 3.0 * c[1]) * l + 2.0 * c[2]) * l + c[3]) * w;
    const double e2 = ((6.0 * c[0] * l + 3.0 * c[1]) * l + c[2]) * w * w;
    const double e3 = (4.0 * c[0] * l + c[1]) * w * w * w;
    const double e4 = c[0] * w * w * w * w;
    const double beta[5] = {e0, e0 + e1 / 4.0, e0 + e1 / 2.0 + e2 / 6.0,
                            e0 + 3.0 * e1 / 4.0 + e2 / 2.0 + e3 / 4.0, e0 + e1 + e2 + e3 + e4};
    bool allNonNegative = true, anyPositive = false;
    for (const double b : beta)
    {
        if (b < 0.0)
            allNonNegative = false;
        if (b > 0.0)
            anyPositive = true;
    }
    return !allNonNegative && anyPositive;
}

} // namespace

// ---- Data ----

Blob_Data::Blob_Data(int count)
    : Element_Count(count), Threshold(0.0), Entry(static_cast<std::size_t>(count)), Bounding_Tree(nullptr),
      References(1)
{
}

Blob_Data::~Blob_Data()
{
    // ReleaseReference deletes the data with the count already at 0; a count of 1 is that of data
    // nobody else has acquired.
    assert(References <= 1);
}

void Blob_Data::ReleaseReference()
{
    // The caller must not use the data after giving up its reference, since the last release
    // destroys tree, transforms and the object itself.
    if (--References > 0)
        return;
    Destroy_Bounding_Sphere_Hierarchy(Bounding_Tree);
    Bounding_Tree = nullptr;
    for (Blob_Element& element : Entry)
    {
        // The hemispheres share their cylinder's transform.
        if (element.Kind == BLOB_SPHERE || element.Kind == BLOB_CYLINDER || element.Kind == BLOB_ELLIPSOID)
            Destroy_Transform(element.Local_Transform);
        element.Local_Transform = nullptr;
    }
    delete this;
}

// ---- Building ----

Blob::Blob() : ObjectBase(OBJ_STURM_CAPABLE | OBJ_HIERARCHY_CAPABLE), Data(nullptr), Element_Textures(nullptr)
{
    // The tree is built unless this flag is cleared before Make_Blob; without a tree, every search
    // runs through all the elements.
    Flags = FLAG_HIERARCHY;
    Make_Unbounded_BBox(bbox);
}

Blob::~Blob()
{
    Destroy_Transform(objectTransform);
    objectTransform = nullptr;
    if (Data != nullptr)
    {
        // The textures must go first: their number is read from Data, which may be gone once the
        // reference is released.
        if (Element_Textures != nullptr)
        {
            for (int i = 0; i < Data->Element_Count; ++i)
                Destroy_Textures(Element_Textures[i]);
            QEL_FREE(Element_Textures);
        }
        Data->ReleaseReference();
    }
}

Blob_List_Struct* Blob::Create_Blob_List_Element()
{
    return new Blob_List_Struct();
}

void Blob::Destroy_Blob_List(Blob_List_Struct* list)
{
    // The components still own their textures and transforms here. Make_Blob relies on this for
    // whatever part of a list it has not yet taken over.
    while (list != nullptr)
    {
        Blob_List_Struct* next = list->next;
        Destroy_Textures(list->elem.Component_Texture);
        Destroy_Transform(list->elem.Local_Transform);
        delete list;
        list = next;
    }
}

void Blob::Create_Blob_Element_Texture_List(Blob_List_Struct* list, int count)
{
    // On this error the list stays with the caller, whereas Make_Blob destroys the list it was
    // given before throwing.
    if (count <= 0)
        throw qel_base::Exception("Create_Blob_Element_Texture_List", __FILE__, __LINE__, kNeedComponents);
    const int n = Element_Count_Of(list, count);
    // Make_Blob finds this data already present and fills it instead of creating its own.
    Data = new Blob_Data(n);
    Element_Textures = static_cast<Texture_Struct**>(
        QEL_CALLOC(static_cast<std::size_t>(n), sizeof(Texture_Struct*), "blob texture list"));
    int i = 0;
    for (const Blob_List_Struct* component = list; component != nullptr && i < n; component = component->next)
    {
        // A cylinder's texture is copied three times, in the order in which Make_Blob lays out its
        // elements, so that an element's Index also selects its texture.
        const int copies = component->elem.Kind == BLOB_CYLINDER ? 3 : 1;
        for (int k = 0; k < copies && i < n; ++k)
            Element_Textures[i++] = Copy_Textures(component->elem.Component_Texture);
    }
}

int Blob::Make_Blob(double threshold, Blob_List_Struct* list, int count, SceneThreadData* thread)
{
    // Make_Blob takes over the list in every case: it is consumed on success and destroyed before
    // each exception that is thrown while components remain.
    if (count <= 0)
    {
        Destroy_Blob_List(list);
        throw qel_base::Exception("Make_Blob", __FILE__, __LINE__, kNeedComponents);
    }
    int n;
    try
    {
        n = Element_Count_Of(list, count);
        if (Data == nullptr)
            Data = new Blob_Data(n);
        Data->Threshold = threshold;
        Data->Element_Count = n;
        Data->Entry.assign(static_cast<std::size_t>(n), Blob_Element());
    }
    catch (...)
    {
        Destroy_Blob_List(list);
        throw;
    }

    // From here the elements take over the components' transforms.
    auto it = Data->Entry.begin();
    while (list != nullptr)
    {
        Blob_List_Struct* component = list;
        list = component->next;
        Blob_Element element = component->elem;
        if (element.Component_Texture != nullptr)
            Flags |= FLAG_COMPONENT_TEXTURES;
        // On entry Coeffs[2] holds the component's strength alone; the other two follow from it
        // and the squared radius. With s = 2 and R = 4 they become 0.125, -1 and 2, and the field
        // at d = 4 is 2 - 4 + 2 = 0. Changing strength or radius after this point would leave the
        // three out of step.
        const double s = element.Coeffs[2], R = element.Radius_Squared;
        element.Coeffs[0] = s / (R * R);
        element.Coeffs[1] = -2.0 * s / R;
        element.Coeffs[2] = s;
        // The element gives up its texture pointer because the component's texture is destroyed
        // below; rendering uses the copies in Element_Textures.
        element.Component_Texture = nullptr;
        const bool cylinder = element.Kind == BLOB_CYLINDER;
        const short kinds[3] = {element.Kind, BLOB_BASE_HEMISPHERE, BLOB_APEX_HEMISPHERE};
        for (int k = 0; k < (cylinder ? 3 : 1); ++k)
        {
            // Reached when the list holds more components than count announced.
            if (it == Data->Entry.end())
            {
                // At k = 0 no entry holds the transform yet, so the component must still free it.
                // At a later k the cylinder's entry already owns it, and the pointer is cleared to
                // keep it from being freed twice.
                component->elem.Local_Transform = k == 0 ? component->elem.Local_Transform : nullptr;
                Destroy_Blob_List(component);
                throw qel_base::Exception("Make_Blob", __FILE__, __LINE__, "it != Data->Entry.end()");
            }
            *it = element;
            it->Kind = kinds[k];
            ++it;
        }
        Destroy_Textures(component->elem.Component_Texture);
        delete component;
    }
    // Index ties an element to its texture and to its five coefficient slots in the thread's
    // buffer, whatever order the tree visits it in.
    for (int i = 0; i < n; ++i)
        Data->Entry[static_cast<std::size_t>(i)].Index = i;

    // The tree's leaves keep pointers into Entry, so the array must be complete by now and must
    // not be resized afterwards.
    Compute_BBox();
    if ((Flags & FLAG_HIERARCHY) != 0)
        build_bounding_hierarchy();

    if (thread != nullptr)
    {
        // An intersection needs five coefficients and two interval records per element; the
        // buffers get some room beyond that. Four elements need 20 and 8 and get 28 and 10.
        const long long coefficients = 7LL * n, intervals = 5LL * n / 2;
        if (5LL * n >= thread->Blob_Coefficient_Count)
        {
            double* grown = static_cast<double*>(
                QEL_MALLOC(static_cast<std::size_t>(coefficients) * sizeof(double), "Blob Coefficients"));
            // The new buffer is allocated before the old one is freed, so an exception from the
            // allocation leaves the thread with its old buffer and matching count. The contents
            // need no copying, as each intersection writes them afresh.
            QEL_FREE(thread->Blob_Coefficients);
            thread->Blob_Coefficients = grown;
            thread->Blob_Coefficient_Count = static_cast<int>(coefficients);
        }
        if (2LL * n >= thread->Blob_Interval_Count)
        {
            auto* grown = static_cast<Blob_Interval_Struct*>(QEL_MALLOC(
                static_cast<std::size_t>(intervals) * sizeof(Blob_Interval_Struct), "Blob Intervals"));
            QEL_FREE(thread->Blob_Intervals);
            thread->Blob_Intervals = grown;
            thread->Blob_Interval_Count = static_cast<int>(intervals);
        }
    }
    return n;
}

void Blob::get_element_bounding_sphere(const Blob_Element& element, Vector3d& centre, double* radius2)
{
    double r2 = 0.0;
    centre = Vector3d(0.0, 0.0, 0.0);
    switch (element.Kind)
    {
    case BLOB_SPHERE:
    case BLOB_ELLIPSOID:
        centre = element.Centre;
        r2 = element.Radius_Squared;
        break;
    case BLOB_CYLINDER:
        // The sphere about the middle of the axis passes through the rims of both ends: half the
        // length squared plus the squared radius. Length 6 and squared radius 4 give 9 + 4 = 13.
        centre = Vector3d(0.0, 0.0, element.Length / 2.0);
        r2 = element.Length * element.Length / 4.0 + element.Radius_Squared;
        break;
    case BLOB_BASE_HEMISPHERE:
        // A hemisphere is bounded by its whole sphere, here about the origin.
        r2 = element.Radius_Squared;
        break;
    case BLOB_APEX_HEMISPHERE:
        centre = Vector3d(0.0, 0.0, element.Length);
        r2 = element.Radius_Squared;
        break;
    default:
        break;
    }
    if (element.Local_Transform != nullptr)
    {
        Vector3d moved;
        MTransPoint(moved, centre, element.Local_Transform);
        centre = moved;
        // The extents of the transformed box from the origin to (r, r, r),
        // in double precision: the largest is the radius.
        const double r = std::sqrt(r2);
        const auto& m = element.Local_Transform->matrix;
        double side = 0.0;
        // A scaling by (2, 1, 1) with r = 3 gives extents of 6, 3 and 3, so the radius becomes 6
        // and the squared radius 36 plus the small margin.
        for (int axis = 0; axis < 3; ++axis)
            side =
                std::max(side, r * (std::fabs(m[0][axis]) + std::fabs(m[1][axis]) + std::fabs(m[2][axis])));
        r2 = side * side + kZero;
    }
    *radius2 = r2;
}

void Blob::build_bounding_hierarchy()
{
    const int n = Data->Element_Count;
    auto** elements = static_cast<BSphere_Tree_Struct**>(
        QEL_MALLOC(2 * static_cast<std::size_t>(n) * sizeof(BSphere_Tree_Struct*), kBSphereTag));
    int made = 0;
    try
    {
        for (; made < n; ++made)
        {
            auto* leaf =
                static_cast<BSphere_Tree_Struct*>(QEL_MALLOC(sizeof(BSphere_Tree_Struct), kBSphereTag));
            Blob_Element& element = Data->Entry[static_cast<std::size_t>(made)];
            Vector3d centre;
            double radius2;
            get_element_bounding_sphere(element, centre, &radius2);
            // An entry count of 0 marks a leaf for the tree walks, which then read link as the
            // element.
            leaf->entry_count = 0;
            leaf->centre[0] = centre[0];
            leaf->centre[1] = centre[1];
            leaf->centre[2] = centre[2];
            leaf->radius2 = radius2;
            leaf->link = &element;
            // The leaf is stored before made is advanced, so the cleanup below frees exactly the
            // slots that were filled.
            elements[made] = leaf;
        }
        Build_Bounding_Sphere_Hierarchy(&Data->Bounding_Tree, n, elements);
    }
    catch (...)
    {
        // Every node made so far is in the array once: free each on its own.
        for (int i = 0; i < made; ++i)
            QEL_FREE(elements[i]);
        QEL_FREE(elements);
        // The nodes are gone, so the pointer must not survive for ReleaseReference to walk.
        Data->Bounding_Tree = nullptr;
        throw;
    }
    // On success only the array is freed; the nodes now belong to the tree and go with the last
    // reference to the data.
    QEL_FREE(elements);
}

void Blob::Compute_BBox()
{
    // The limits start crossed, so that the first counted element replaces them on each axis; if
    // they are still crossed at the end, no element was counted.
    double low[3] = {2e10, 2e10, 2e10}, high[3] = {-2e10, -2e10, -2e10};
    if (Data != nullptr)
    {
        for (const Blob_Element& element : Data->Entry)
        {
            // Elements of no or negative strength only lower the field.
            if (!(element.Coeffs[2] > 0.0))
                continue;
            Vector3d centre;
            double radius2;
            get_element_bounding_sphere(element, centre, &radius2);
            const double r = std::sqrt(radius2);
            for (int axis = 0; axis < 3; ++axis)
            {
                low[axis] = std::min(low[axis], centre[axis] - r);
                high[axis] = std::max(high[axis], centre[axis] + r);
            }
        }
    }
    if (low[0] > high[0])
        // No positive element: the empty box.
        Make_BBox(bbox, 2e10, 2e10, 2e10, -4e10, -4e10, -4e10);
    else
        Store_BBox_Outward(bbox, low, high, kBoxLimit);
    // The element spheres are in blob space, so the object's transform is applied to the finished
    // box.
    if (objectTransform != nullptr)
        Recompute_BBox(&bbox, objectTransform);
}

void Blob::Test_Blob_Opacity()
{
    if (texture == nullptr || Test_Opacity(texture))
        Flags |= FLAG_OPAQUE;
    if ((Flags & FLAG_COMPONENT_TEXTURES) != 0 && Data != nullptr && Element_Textures != nullptr)
    {
        for (int i = 0; i < Data->Element_Count; ++i)
        {
            // One component texture that is not opaque is enough to withdraw the flag. An element
            // without a texture is passed over because it shows the blob's own, which was tested
            // above.
            if (Element_Textures[i] != nullptr && !Test_Opacity(Element_Textures[i]))
            {
                Flags &= ~FLAG_OPAQUE;
                break;
            }
        }
    }
}

// ---- Element transforms ----

void Blob::Translate_Blob_Element(Blob_Element* element, const Vector3d& vector)
{
    // The transform is built even if only the centre moves, since the component's texture has to
    // follow as well.
    Transform_Struct t;
    Compute_Translation_Transform(&t, vector);
    if (element->Local_Transform != nullptr)
        Compose_Transforms(element->Local_Transform, &t);
    else
        element->Centre += vector;
    Transform_Textures(element->Component_Texture, &t);
}

void Blob::Rotate_Blob_Element(Blob_Element* element, const Vector3d& angles)
{
    Transform_Struct t;
    Compute_Rotation_Transform(&t, angles);
    if (element->Local_Transform != nullptr)
        Compose_Transforms(element->Local_Transform, &t);
    else
    {
        // A sphere looks the same after a turn about its own centre, so moving the centre is all
        // the rotation does to it.
        Vector3d moved;
        MTransPoint(moved, element->Centre, &t);
        element->Centre = moved;
    }
    Transform_Textures(element->Component_Texture, &t);
}

void Blob::Scale_Blob_Element(Blob_Element* element, const Vector3d& factors)
{
    Transform_Struct t;
    Compute_Scaling_Transform(&t, factors);
    // Unequal factors cannot be held in a single radius. The sphere becomes an ellipsoid whose
    // centre and radius keep their values in element space, while the new transform carries the
    // stretch.
    if ((factors[0] != factors[1] || factors[0] != factors[2]) && element->Local_Transform == nullptr)
    {
        element->Kind = BLOB_ELLIPSOID;
        element->Local_Transform = Create_Transform();
    }
    if (element->Local_Transform != nullptr)
        Compose_Transforms(element->Local_Transform, &t);
    else
    {
        // The radius is kept squared, so it takes the factor twice: a scaling by 3 turns a squared
        // radius of 4 into 36.
        element->Centre *= factors[0];
        element->Radius_Squared *= factors[0] * factors[0];
    }
    Transform_Textures(element->Component_Texture, &t);
}

void Blob::Transform_Blob_Element(Blob_Element* element, const Transform_Struct* transform)
{
    // A general transform may stretch or shear, so an element without a transform is given one
    // rather than having its centre and radius adjusted.
    if (element->Local_Transform == nullptr)
    {
        element->Kind = BLOB_ELLIPSOID;
        element->Local_Transform = Create_Transform();
    }
    Compose_Transforms(element->Local_Transform, transform);
    Transform_Textures(element->Component_Texture, transform);
}

void Blob::Invert_Blob_Element(Blob_Element* element)
{
    // Changes the strength only. Make_Blob later derives the other coefficients from it, so this
    // must run before the blob is made; the element then lowers the sum instead of raising it.
    element->Coeffs[2] = -element->Coeffs[2];
}

// ---- Object operations ----

ObjectBase* Blob::Copy()
{
    Blob* copy = new Blob(*this);
    // The copy constructor may have left pointers to this object's own data. They are cleared
    // before anything can throw, because deleting a half-made copy would otherwise release what
    // the original still uses.
    copy->objectTransform = nullptr;
    copy->Data = nullptr;
    copy->Element_Textures = nullptr;
    try
    {
        copy->objectTransform = Copy_Transform(objectTransform);
        if (Data != nullptr)
        {
            const int n = Data->Element_Count;
            copy->Element_Textures = static_cast<Texture_Struct**>(
                QEL_CALLOC(static_cast<std::size_t>(n), sizeof(Texture_Struct*), "blob texture list"));
            // The copy takes part in the same elements and tree instead of duplicating them; only
            // the textures and the object's transform are its own.
            copy->Data = Data->AcquireReference();
            for (int i = 0; i < n; ++i)
                copy->Element_Textures[i] = Copy_Textures(Element_Textures[i]);
        }
    }
    catch (...)
    {
        delete copy;
        throw;
    }
    return copy;
}

void Blob::Translate(const double[3], const Transform_Struct* transform)
{
    // The transform already carries the whole movement, so the vector is not needed; Rotate and
    // Scale do the same.
    Transform(transform);
}

void Blob::Rotate(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void Blob::Scale(const double[3], const Transform_Struct* transform)
{
    Transform(transform);
}

void Blob::Transform(const Transform_Struct* transform)
{
    if (objectTransform == nullptr)
        objectTransform = Create_Transform();
    // The elements stay as they are, since copies may share them. The movement is gathered in the
    // object's transform, and rays and points are taken back through it.
    Recompute_BBox(&bbox, transform);
    Compose_Transforms(objectTransform, transform);
    if (Data != nullptr && Element_Textures != nullptr)
        for (int i = 0; i < Data->Element_Count; ++i)
            Transform_Textures(Element_Textures[i], transform);
}

void Blob::Invert()
{
    // Toggling means that a second inversion restores the first state. Within these methods only
    // Inside looks at the flag.
    Flags ^= FLAG_INVERTED;
}

void Blob::insert_node(BSphere_Tree_Struct* node, int* size, SceneThreadData* thread)
{
    if (*size >= thread->Max_Blob_Queue_Size)
    {
        // Grows by about half, and by at least one slot: a full queue of 10 becomes 16, an empty
        // one 1. The reallocation may move the queue, so callers read it through the thread each
        // time instead of keeping a pointer.
        const int grown = std::max(*size + 1, (3 * *size + 3) / 2);
        thread->Blob_Queue = static_cast<BSphere_Tree_Struct**>(
            QEL_REALLOC(thread->Blob_Queue, static_cast<std::size_t>(grown) * sizeof(BSphere_Tree_Struct*),
                        "blob queue"));
        thread->Max_Blob_Queue_Size = grown;
    }
    // Entries are added and taken at the same end, so the queue works as a stack.
    thread->Blob_Queue[(*size)++] = node;
}

bool Blob::intersect_element(const Vector3d& P, const Vector3d& D, const Blob_Element& element,
                             double mindist, double* t0, double* t1, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[Blob_Element_Tests];
    *t0 = kNoInterval;
    *t1 = -kNoInterval;
    bool hit;
    switch (element.Kind)
    {
    case BLOB_SPHERE:
        hit = Intersect_Sphere(element, P, D, mindist, t0, t1);
        break;
    case BLOB_ELLIPSOID:
        hit = Intersect_Ellipsoid(element, P, D, mindist, t0, t1);
        break;
    case BLOB_CYLINDER:
        hit = Intersect_Cylinder(element, P, D, mindist, t0, t1);
        break;
    case BLOB_BASE_HEMISPHERE:
    case BLOB_APEX_HEMISPHERE:
        hit = Intersect_Hemisphere(element, P, D, mindist, t0, t1);
        break;
    default:
        // Caught when its interval is entered.
        hit = true;
        break;
    }
    if (hit)
        ++stats[Blob_Element_Tests_Succeeded];
    return hit;
}

void Blob::insert_hit(const Blob_Element* element, double t0, double t1, Blob_Interval_Struct* list,
                      int* count)
{
    // Keeps the list sorted by distance, with room needed for two more records. Adding 2 to 6 to a
    // list holding 1 and 4 gives 1, 2, 4, 6: enter, enter, leave, leave.
    int n = *count;
    int i = 0;
    while (i < n && list[i].Distance < t0)
        ++i;
    // The entry goes before records of equal distance.
    for (int k = n; k > i; --k)
        list[k] = list[k - 1];
    list[i] = Blob_Interval_Struct{element->Kind, t0, element};
    ++n;
    // The search for the exit starts behind the new entry, so an element is always entered before
    // it is left, even when both distances are equal.
    int j = i + 1;
    while (j < n && list[j].Distance < t1)
        ++j;
    for (int k = n; k > j; --k)
        list[k] = list[k - 1];
    // The lowest bit marks an exit, and All_Intersections tests just that bit, so the element
    // kinds themselves must leave it clear.
    list[j] = Blob_Interval_Struct{element->Kind | 1, t1, element};
    *count = n + 1;
}

int Blob::determine_influences(const Vector3d& P, const Vector3d& D, double mindist,
                               Blob_Interval_Struct* list, SceneThreadData* thread) const
{
    int count = 0;
    double t0, t1;
    if (Data->Bounding_Tree == nullptr)
    {
        for (const Blob_Element& element : Data->Entry)
            if (intersect_element(P, D, element, mindist, &t0, &t1, thread))
                insert_hit(&element, t0, t1, list, &count);
        return count;
    }

    RenderStatistics& stats = thread->Stats();
    int size = 0;
    // The root goes in untested; only children are checked against their spheres. The order of the
    // walk does not affect the result, as insert_hit sorts.
    insert_node(Data->Bounding_Tree, &size, thread);
    while (size > 0)
    {
        const BSphere_Tree_Struct* node = thread->Blob_Queue[--size];
        if (node->entry_count <= 0)
        {
            const Blob_Element& element = *static_cast<const Blob_Element*>(node->link);
            if (intersect_element(P, D, element, mindist, &t0, &t1, thread))
                insert_hit(&element, t0, t1, list, &count);
            continue;
        }
        BSphere_Tree_Struct** children = node->Children();
        for (int i = 0; i < node->entry_count; ++i)
        {
            BSphere_Tree_Struct* child = children[i];
            ++stats[Blob_Bound_Tests];
            const Vector3d W = Vector3d(child->centre[0], child->centre[1], child->centre[2]) - P;
            // By Pythagoras, |W|^2 - b^2 is the squared distance of the sphere's centre from the
            // ray's line, given a unit D. For W = (3, 0, 4) and D = (0, 0, 1) it is 25 - 16 = 9.
            // The whole line is tested, so spheres behind the origin pass and are left to the
            // element tests.
            const double b = dot(D, W);
            if (W.lengthSqr() - b * b > child->radius2)
                continue;
            ++stats[Blob_Bound_Tests_Succeeded];
            insert_node(child, &size, thread);
        }
    }
    return count;
}

bool Blob::All_Intersections(const Ray& ray, IntersectionStack& stack, SceneThreadData* thread)
{
    RenderStatistics& stats = thread->Stats();
    const double tolerance = ray.IsSubsurfaceRay() ? 0.0 : kDepthTolerance;
    ++stats[Blob_Tests];
    if (Data == nullptr)
        return false;

    Vector3d P, D;
    double length = 1.0;
    if (objectTransform != nullptr)
    {
        MInvTransPoint(P, ray.Origin(), objectTransform);
        MInvTransDirection(D, ray.Direction(), objectTransform);
        // The interval tests expect a unit direction, so the length is taken out here and divided
        // back into each depth at the end. In a blob scaled up by 2 it is 0.5, and a blob-space
        // depth of 3 is a depth of 6 on the original ray.
        length = D.length();
        if (!(length > 0.0))
            return false;
        D /= length;
    }
    else
    {
        P = ray.Origin();
        D = ray.Direction();
    }

    // The thread's buffers are sized for the scene's largest blob; one that
    // holds less would be overrun.
    const long long n = Data->Element_Count;
    if (2 * n > thread->Blob_Interval_Count || 5 * n > thread->Blob_Coefficient_Count)
        throw qel_base::Exception("All_Intersections", __FILE__, __LINE__,
                                  "Blob has more components than the thread's buffers hold.");

    Blob_Interval_Struct* intervals = thread->Blob_Intervals;
    const int count = determine_influences(P, D, tolerance, intervals, thread);
    if (count == 0)
        return false;

    // The records are sorted, so the first is the nearest; one before the origin is treated as
    // starting at 0 too.
    double start = intervals[0].Distance;
    if (start < kStartTolerance)
        start = 0.0;
    // Distances are shifted and scaled so that the last record lies at 1, and P and D are changed
    // to match. Records at 3, 5 and 7 become 0, 0.5 and 1 with start 3 and k 4; a root at 0.25
    // then maps back to 0.25 * 4 + 3 = 4.
    double farthest = 0.0;
    for (int i = 0; i < count; ++i)
    {
        intervals[i].Distance -= start;
        farthest = std::max(farthest, intervals[i].Distance);
    }
    P += D * start;
    double k = 1.0;
    if (farthest != 0.0)
    {
        D *= farthest;
        for (int i = 0; i < count; ++i)
            intervals[i].Distance /= farthest;
        k = farthest;
    }
    // D now has length k, so this is the squared length that a sphere's quartic needs.
    const double a2 = k * k;

    // Q is the sum of the active elements' quartics less the threshold; the surface lies at its
    // zeros.
    double Q[5] = {0.0, 0.0, 0.0, 0.0, -Data->Threshold};
    double* coefficients = thread->Blob_Coefficients;
    int active = 0;
    bool found = false;
    const bool every = (Type & OBJ_CHILD) != 0;
    const bool clipped = !clippedBy.empty();

    for (int i = 0; i < count; ++i)
    {
        const Blob_Interval_Struct& record = intervals[i];
        const Blob_Element& element = *record.Element;
        double* stored = coefficients + 5 * static_cast<std::size_t>(element.Index);
        if ((record.Code & 1) != 0)
        {
            // Leaving takes away the very numbers that were added on entry, which is why each
            // element keeps its quartic in its own slot. Computing it again would only cost time.
            for (int c = 0; c < 5; ++c)
                Q[c] -= stored[c];
            if (--active == 0)
            {
                // Nothing is active: start again from the threshold alone,
                // free of the sums' rounding.
                Q[0] = Q[1] = Q[2] = Q[3] = 0.0;
                Q[4] = -Data->Threshold;
                // Between elements the field is 0, so there is no surface to look for before the
                // next entry.
                continue;
            }
        }
        else
        {
            ++active;
            Element_Quartic(element, P, D, a2, stored);
            for (int c = 0; c < 5; ++c)
                Q[c] += stored[c];
        }

        if (i + 1 >= count)
            break;
        // Q holds unchanged from this record to the next one, so it is solved for this stretch
        // only.
        const double l = record.Distance, h = intervals[i + 1].Distance;
        if (h - l < kZero || !May_Cross(Q, l, h))
            continue;

        double roots[4];
        const int n = Solve_Polynomial(4, Q, roots, (Flags & FLAG_STURM) != 0 ? 1 : 0, kRootEpsilon,
                                       thread->PolynomialCounters());
        for (int r = 0; r < n; ++r)
        {
            // The quartic extends beyond the stretch where its elements are active, so roots
            // outside it are no surface points. The negated test also drops NaN.
            if (!(roots[r] >= l && roots[r] <= h))
                continue;
            const double depth = (roots[r] * k + start) / length;
            if (!InDepthRange(depth, tolerance, kMaxDistance))
                continue;
            // The point is evaluated on the original ray, not the rescaled one, and so is in the
            // space the depth and the clipping test refer to.
            const Vector3d point = ray.Evaluate(depth);
            if (clipped && !Point_In_Clip(point.data(), clippedBy, thread))
                continue;
            stack.push(Intersection(depth, point, this));
            found = true;
        }
        // Later sub-intervals lie farther along the ray.
        if (found && !every)
            break;
    }
    if (found)
        ++stats[Blob_Tests_Succeeded];
    return found;
}

double Blob::calculate_element_field(const Blob_Element& element, const Vector3d& point)
{
    double d;
    const Vector3d local = Element_Point(element, point);
    // Within sets d only when the point belongs to the element, so the field must not be computed
    // otherwise.
    if (!Within(element, local, &d))
        return 0.0;
    // A sphere's field stops short of its radius, where it is 0.
    if ((element.Kind == BLOB_SPHERE || element.Kind == BLOB_ELLIPSOID) && d >= element.Radius_Squared)
        return 0.0;
    return Field_Of(element, d);
}

template <class Visit>
void Blob::for_each_candidate(const Vector3d& point, SceneThreadData* thread, Visit visit) const
{
    // Visits a superset of the elements at the point: all of them without a tree, else those whose
    // bounding spheres hold it. The visitor must therefore check the element's real shape itself.
    // It must not start another walk on the same thread either, because that would overwrite the
    // nodes still waiting in the queue.
    if (Data->Bounding_Tree == nullptr)
    {
        for (const Blob_Element& element : Data->Entry)
            visit(element);
        return;
    }
    int size = 0;
    insert_node(Data->Bounding_Tree, &size, thread);
    while (size > 0)
    {
        const BSphere_Tree_Struct* node = thread->Blob_Queue[--size];
        if (node->entry_count <= 0)
        {
            visit(*static_cast<const Blob_Element*>(node->link));
            continue;
        }
        BSphere_Tree_Struct** children = node->Children();
        for (int i = 0; i < node->entry_count; ++i)
        {
            BSphere_Tree_Struct* child = children[i];
            const Vector3d W = Vector3d(child->centre[0], child->centre[1], child->centre[2]) - point;
            if (W.lengthSqr() <= child->radius2)
                insert_node(child, &size, thread);
        }
    }
}

double Blob::calculate_field_value(const Vector3d& point, SceneThreadData* thread) const
{
    double sum = 0.0;
    for_each_candidate(point, thread,
                       [&](const Blob_Element& element) { sum += calculate_element_field(element, point); });
    return sum;
}

bool Blob::Inside(const double point[3], SceneThreadData* thread) const
{
    if (Data == nullptr)
        return (Flags & FLAG_INVERTED) != 0;
    Vector3d local;
    ToObjectPoint(local, Vector3d(point[0], point[1], point[2]), objectTransform);
    // With a threshold of 0.6, a field of 0.5999995 still counts as inside, so points computed on
    // the surface are not lost to rounding.
    const bool inside = calculate_field_value(local, thread) > Data->Threshold - kInsideTolerance;
    return (Flags & FLAG_INVERTED) != 0 ? !inside : inside;
}

const Vector3d& Blob::getLocalIPoint(Intersection* hit) const
{
    // The blob-space point is worked out once and kept in the hit, so that Normal and
    // Determine_Textures need only one transformation between them.
    if (!hit->hasLocalPoint)
    {
        ToObjectPoint(hit->localPoint, hit->point, objectTransform);
        hit->hasLocalPoint = true;
    }
    return hit->localPoint;
}

void Blob::element_normal(Vector3d& result, const Vector3d& point, const Blob_Element& element)
{
    double d;
    const Vector3d local = Element_Point(element, point);
    // An element that does not hold the point adds nothing, leaving the sum as it was.
    if (!Within(element, local, &d))
        return;
    // The field's gradient is 2 (2 c0 d + c1) times the offset; g is the negated bracket, so a
    // positive element's normal points outwards. The factor 2 is common to all elements and
    // disappears when Normal normalises. With c0 = 1, c1 = -2 and d = 0.25, g is 1.5.
    const double g = -2.0 * element.Coeffs[0] * d - element.Coeffs[1];
    Vector3d V = local;
    // The cylinder's field does not change along its axis, so its gradient has no z part.
    if (element.Kind == BLOB_CYLINDER)
        V[2] = 0.0;
    if (element.Local_Transform != nullptr)
    {
        Vector3d world;
        MTransNormal(world, V, element.Local_Transform);
        V = world;
    }
    // The vector is added without normalising: its length is the element's share in the direction
    // of the blended normal.
    result += V * g;
}

void Blob::Normal(double result[3], Intersection* hit, SceneThreadData* thread) const
{
    Vector3d N(0.0, 0.0, 0.0);
    if (Data != nullptr)
    {
        const Vector3d& point = getLocalIPoint(hit);
        for_each_candidate(point, thread,
                           [&](const Blob_Element& element) { element_normal(N, point, element); });
    }
    // Opposing elements can cancel exactly, and a blob without data has no sum at all; a fixed
    // axis stands in, since a zero vector cannot be normalised.
    if (N.lengthSqr() != 0.0)
        N.normalize();
    else
        N = Vector3d(1.0, 0.0, 0.0);
    if (objectTransform != nullptr)
    {
        Vector3d world;
        MTransNormal(world, N, objectTransform);
        // Scaling in the object's transform changes the length, so the normal is normalised once
        // more after leaving blob space.
        N = world.normalized();
    }
    result[0] = N[0];
    result[1] = N[1];
    result[2] = N[2];
}

void Blob::Determine_Textures(Intersection* hit, bool, WeightedTextureVector& textures,
                              SceneThreadData* thread)
{
    if (Data == nullptr)
        return;
    // The vector may already hold entries of the caller; only those added from here on are
    // weighted and scaled.
    const std::size_t first = textures.size();
    const Vector3d& point = getLocalIPoint(hit);
    for_each_candidate(point, thread,
                       [&](const Blob_Element& element)
                       {
                           const double f = calculate_element_field(element, point);
                           // Candidates that do not reach the point are skipped, so they take up
                           // no entry.
                           if (f == 0.0)
                               return;
                           Texture_Struct* chosen =
                               Element_Textures != nullptr ? Element_Textures[element.Index] : nullptr;
                           // The absolute value lets a negative element colour the surface too.
                           // Fields of 0.3 and -0.1 end up as weights 0.75 and 0.25 after the
                           // division below.
                           textures.push_back(WeightedTexture(static_cast<float>(std::fabs(f)),
                                                              chosen != nullptr ? chosen : texture));
                       });
    float sum = 0.0f;
    for (std::size_t i = first; i < textures.size(); ++i)
        sum += textures[i].weight;
    // Without new entries, or when the weights sum to zero in single precision, there is nothing
    // to divide by.
    if (textures.size() == first || sum == 0.0f)
        return;
    for (std::size_t i = first; i < textures.size(); ++i)
        textures[i].weight /= sum;
}

} // namespace qel
