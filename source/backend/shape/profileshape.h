// What the lathe and the surface of revolution share as shapes of a profile
// turned about the object's y axis: the segment records a shape and its
// copies hold together with their bounding cylinders, the scratch lists of a
// build, the object-space ray with its prefilter against the profile's
// bounds, and the finish of a normal, the angle about the axis and the
// bounding box. Inline, for the per-ray path.
#ifndef QEL_BACKEND_SHAPE_PROFILESHAPE_H
#define QEL_BACKEND_SHAPE_PROFILESHAPE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "backend/bounding/bbox.h"
#include "backend/math/vector.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/bcyl.h"
#include "backend/shape/shapehelpers.h"
#include "backend/support/statistics.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

// Shared by a shape and its copies.
template <class Segment> struct Profile_Segment_Data
{
    int references;
    Segment* segments;
    BCyl_Struct* bounding_cylinders;
};

// Drops one holder's reference; the last one frees the records.
template <class Segment> void Release_Profile_Data(Profile_Segment_Data<Segment>* data)
{
    if (data != nullptr && --data->references == 0)
    {
        Destroy_BCyl(data->bounding_cylinders);
        QEL_FREE(data->segments);
        QEL_FREE(data);
    }
}

// The record of a finished build, holding its segments and cylinders, with
// one reference.
template <class Segment>
Profile_Segment_Data<Segment>* New_Profile_Data(Segment* segments, BCyl_Struct* bounding_cylinders,
                                                const char* what)
{
    auto* data =
        static_cast<Profile_Segment_Data<Segment>*>(QEL_MALLOC(sizeof(Profile_Segment_Data<Segment>), what));
    data->references = 1;
    data->segments = segments;
    data->bounding_cylinders = bounding_cylinders;
    return data;
}

// One more holder of the records, for a copy.
template <class Segment> void Share_Profile_Data(Profile_Segment_Data<Segment>* data)
{
    if (data != nullptr)
        ++data->references;
}

// Tracked storage for count records, refused past what a size can hold;
// where names the build in the error.
template <class T> T* Allocate_Profile_List(std::size_t count, const char* where, const char* what)
{
    if (count == 0)
        count = 1;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        throw qel_base::Exception(where, __FILE__, __LINE__, qel_base::OutOfMemory);
    return static_cast<T*>(QEL_MALLOC(count * sizeof(T), what));
}

// The per-segment lists a build gives Create_BCyl: inner and outer radius,
// lower and upper height. Freed when the build ends, however it ends.
struct Profile_Build_Lists
{
    double* lists[4] = {nullptr, nullptr, nullptr, nullptr};

    Profile_Build_Lists() = default;
    Profile_Build_Lists(const Profile_Build_Lists&) = delete;
    Profile_Build_Lists& operator=(const Profile_Build_Lists&) = delete;
    ~Profile_Build_Lists()
    {
        for (double* list : lists)
            if (list != nullptr)
                QEL_FREE(list);
    }

    void Allocate(std::size_t count, const char* where)
    {
        for (double*& list : lists)
            list = Allocate_Profile_List<double>(count, where, "temp lathe data");
    }

    double* inner() const { return lists[0]; }
    double* outer() const { return lists[1]; }
    double* bottom() const { return lists[2]; }
    double* top() const { return lists[3]; }
};

// The shape's ray test, counted as a test and, when it hits, as a success.
template <class Shape>
bool Counted_Intersect(Shape& shape, const Ray& ray, IntersectionStack& stack, SceneThreadData* thread,
                       IntCounterIndex tests, IntCounterIndex succeeded)
{
    RenderStatistics& stats = thread->Stats();
    ++stats[tests];
    if (!shape.Intersect(ray, stack, thread))
        return false;
    ++stats[succeeded];
    return true;
}

// The ray in object space, P + sigma D with D of unit length; len is the
// length of the object-space direction, so a world depth is sigma / len.
// False for a direction of no or no finite length.
inline bool Profile_Object_Ray(const Ray& ray, const Transform_Struct* transform, Vector3d& P, Vector3d& D,
                               double& len)
{
    ToObjectPoint(P, ray.origin, transform);
    ToObjectDirection(D, ray.direction, transform);
    len = D.length();
    if (!(len > 0.0) || !std::isfinite(len))
        return false;
    D /= len;
    return true;
}

// Whether the object-space ray may meet the profile: it does not start above
// the top going up or below the bottom going down, nor beyond the largest
// radius in x going away, and its line passes within that radius of the axis.
// a is set to D.x^2 + D.z^2, which the hit tests use too.
inline bool Profile_Bounds_Reached(const Vector3d& P, const Vector3d& D, double height_min, double height_max,
                                   double radius_max, double& a)
{
    if ((D[1] >= 0.0 && P[1] > height_max) || (D[1] <= 0.0 && P[1] < height_min))
        return false;
    if ((D[0] >= 0.0 && P[0] > radius_max) || (D[0] <= 0.0 && P[0] < -radius_max))
        return false;
    a = D[0] * D[0] + D[2] * D[2];
    double distance = std::fabs(P[0] * D[2] - P[2] * D[0]);
    if (a > 0.0)
        distance /= std::sqrt(a);
    return !(distance > radius_max);
}

// The object-space normal n taken to the world and made unit; straight up
// where it has no or no finite length.
inline void Profile_World_Normal(double result[3], Vector3d n, const Transform_Struct* transform)
{
    ToWorldNormal(n, n, transform);
    const double length = n.length();
    if (!(length > 0.0) || !std::isfinite(length))
    {
        result[0] = 0.0;
        result[1] = 1.0;
        result[2] = 0.0;
        return;
    }
    result[0] = n[0] / length;
    result[1] = n[1] / length;
    result[2] = n[2] / length;
}

// The angle of the object-space point about the y axis, from +x towards +z,
// over 2 pi: 0 up to 1, and 0 on the axis (q = x^2 + z^2 up to epsilon).
inline double Profile_Angle_U(const Vector3d& Q, double q, double epsilon)
{
    if (!(q > epsilon))
        return 0.0;
    double angle;
    if (Q[2] == 0.0)
        angle = Q[0] > 0.0 ? 0.0 : std::numbers::pi;
    else
    {
        angle = std::acos(std::clamp(Q[0] / std::sqrt(q), -1.0, 1.0));
        if (Q[2] < 0.0)
            angle = 2.0 * std::numbers::pi - angle;
    }
    return angle / (2.0 * std::numbers::pi);
}

// The box of the cylinder about the y axis that holds the profile, taken to
// the world.
inline void Profile_BBox(Bounding_Box_Struct& bbox, double radius_max, double height_min, double height_max,
                         const Transform_Struct* transform)
{
    Make_BBox(bbox, -radius_max, height_min, -radius_max, 2.0 * radius_max, height_max - height_min,
              2.0 * radius_max);
    Recompute_BBox(&bbox, transform);
}

} // namespace qel

#endif
