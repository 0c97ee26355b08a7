/*
 * Manages the camera's owned parts, its placement in space and the bin lookup for mesh cameras.
 * Each camera owns its normal, transform, bokeh pigment and meshes, so copies are deep and the
 * destructor frees them. The copy constructor sets up an empty camera and leaves the work to the
 * assignment, which makes new parts before it frees the old ones. Rotate and Scale build a matrix
 * and hand it to Transform.
 */
#include "backend/scene/camera.h"

#include <utility>

#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/objectbase.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"

namespace qel
{

// Maps a coordinate from 0 to 1 to a bin index that is always in range. With 20 bins, for example,
// 0.37 gives 7.4 and so bin 7, while 1.0 gives 20 and is held to bin 19.
unsigned int MeshCameraBin(double t)
{
    // Compared before converting: a negative, huge or NaN value must never
    // reach the conversion to an integer.
    const double scaled = t * kCameraMeshBins;
    // The negated test sends NaN to bin 0 along with the negative values.
    if (!(scaled >= 0.0))
        return 0;
    if (scaled >= kCameraMeshBins - 1)
        return static_cast<unsigned int>(kCameraMeshBins - 1);
    return static_cast<unsigned int>(scaled);
}

Camera::Camera()
    : location(0.0, 0.0, 0.0), direction(0.0, 0.0, 1.0), up(0.0, 1.0, 0.0), right(1.33, 0.0, 0.0),
      sky(0.0, 1.0, 0.0), look_at(0.0, 0.0, 1.0), focal_point(0.0, 0.0, 1.0), focal_distance(-1.0),
      aperture(0.0), blur_samples_max(0), blur_samples_min(0), confidence(0.9), variance(0.0001),
      type(PERSPECTIVE_CAMERA), angle(90.0), h_angle(360.0), v_angle(180.0), normal(nullptr),
      transform(Create_Transform()), bokeh(nullptr), mesh_distribution(0), rays_per_pixel(1), smooth(false),
      max_ray_distance(0.0)
{
}

// The owning pointers must be null before the assignment, which frees whatever they hold. If it
// throws, the destructor does not run, and nothing is lost because they are still null.
Camera::Camera(const Camera& source)
    : focal_distance(-1.0), aperture(0.0), blur_samples_max(0), blur_samples_min(0), confidence(0.9),
      variance(0.0001), type(PERSPECTIVE_CAMERA), angle(90.0), h_angle(360.0), v_angle(180.0),
      normal(nullptr), transform(nullptr), bokeh(nullptr), mesh_distribution(0), rays_per_pixel(1),
      smooth(false), max_ray_distance(0.0)
{
    *this = source;
}

Camera& Camera::operator=(const Camera& source)
{
    // Spares a self-assignment the needless deep copies.
    if (this == &source)
        return *this;

    // Everything that may fail is built first, so that a failure leaves this
    // camera untouched and nothing is released that the source still needs.
    std::vector<std::uint32_t> faceCounts = source.mesh_face_counts;
    std::vector<std::uint32_t> uBins[kCameraMeshBins];
    std::vector<std::uint32_t> vBins[kCameraMeshBins];
    for (int k = 0; k < kCameraMeshBins; ++k)
    {
        uBins[k] = source.u_bins[k];
        vBins[k] = source.v_bins[k];
    }
    std::vector<ObjectBase*> newMeshes;
    newMeshes.reserve(source.meshes.size());

    Tnormal_Struct* newNormal = nullptr;
    Transform_Struct* newTransform = nullptr;
    Pigment_Struct* newBokeh = nullptr;
    try
    {
        newNormal = Copy_Tnormal(source.normal);
        newTransform = Copy_Transform(source.transform);
        newBokeh = Copy_Pigment(source.bokeh);
        // The room is reserved: push_back cannot fail after a copy is made.
        for (ObjectBase* mesh : source.meshes)
            newMeshes.push_back(Copy_Object(mesh));
    }
    catch (...)
    {
        // Parts not reached yet are still null or an empty list, so one handler serves a failure
        // at any of the copies.
        Destroy_Object(newMeshes);
        Destroy_Pigment(newBokeh);
        Destroy_Transform(newTransform);
        Destroy_Tnormal(newNormal);
        throw;
    }

    // From here on the old state is overwritten, so a step that can fail belongs above this line.
    location = source.location;
    direction = source.direction;
    up = source.up;
    right = source.right;
    sky = source.sky;
    look_at = source.look_at;
    focal_point = source.focal_point;
    focal_distance = source.focal_distance;
    aperture = source.aperture;
    blur_samples_max = source.blur_samples_max;
    blur_samples_min = source.blur_samples_min;
    confidence = source.confidence;
    variance = source.variance;
    type = source.type;
    angle = source.angle;
    h_angle = source.h_angle;
    v_angle = source.v_angle;
    mesh_distribution = source.mesh_distribution;
    rays_per_pixel = source.rays_per_pixel;
    smooth = source.smooth;
    max_ray_distance = source.max_ray_distance;

    Destroy_Tnormal(normal);
    normal = newNormal;
    Destroy_Transform(transform);
    transform = newTransform;
    Destroy_Pigment(bokeh);
    bokeh = newBokeh;
    // The old meshes must be freed before the move replaces the list, as the list holds plain
    // pointers and would drop them.
    Destroy_Object(meshes);
    meshes = std::move(newMeshes);

    mesh_face_counts = std::move(faceCounts);
    for (int k = 0; k < kCameraMeshBins; ++k)
    {
        u_bins[k] = std::move(uBins[k]);
        v_bins[k] = std::move(vBins[k]);
    }
    return *this;
}

Camera::~Camera()
{
    Destroy_Tnormal(normal);
    Destroy_Transform(transform);
    Destroy_Pigment(bokeh);
    Destroy_Object(meshes);
}

// Only the location moves; the directions do not depend on position.
void Camera::Translate(const Vector3d& vector)
{
    location += vector;
}

void Camera::Rotate(const Vector3d& angles)
{
    Transform_Struct trans;
    Compute_Rotation_Transform(&trans, angles);
    Transform(&trans);
}

void Camera::Scale(const Vector3d& factors)
{
    Transform_Struct trans;
    Compute_Scaling_Transform(&trans, factors);
    Transform(&trans);
}

// Takes the location as a point and the three axes as directions, so a translation in the matrix
// shifts only the location. The stored transform, sky, look_at and focal_point are not changed.
void Camera::Transform(const Transform_Struct* trans)
{
    MTransPoint(location, location, trans);
    MTransDirection(direction, direction, trans);
    MTransDirection(up, up, trans);
    MTransDirection(right, right, trans);
}

} // namespace qel
