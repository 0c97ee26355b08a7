// The camera record: the eye, the image axes and the projection, focal blur,
// the ray perturbation, and the meshes and face bins of the mesh camera.
//
// The parse thread builds and modifies cameras; the scene data and every view
// hold their own copies by value, and each pixel tracer copies the view's
// camera again, so a camera is only read while rendering. A copy owns copies
// of every owned part of its source.
#ifndef QEL_BACKEND_SCENE_CAMERA_H
#define QEL_BACKEND_SCENE_CAMERA_H

#include <cstdint>
#include <vector>

#include "backend/math/vector.h"

namespace qel
{

class ObjectBase;
struct Pigment_Struct;
struct Tnormal_Struct;
struct Transform_Struct;

// The projections (values of Camera::type).
enum CameraType : std::int32_t
{
    PERSPECTIVE_CAMERA = 1,
    ORTHOGRAPHIC_CAMERA = 2,
    FISHEYE_CAMERA = 3,
    ULTRA_WIDE_ANGLE_CAMERA = 4,
    OMNIMAX_CAMERA = 5,
    PANORAMIC_CAMERA = 6,
    CYL_1_CAMERA = 7,
    CYL_2_CAMERA = 8,
    CYL_3_CAMERA = 9,
    CYL_4_CAMERA = 10,
    SPHERICAL_CAMERA = 11,
    MESH_CAMERA = 12
};

// Number of u bins and of v bins of the mesh camera.
constexpr int kCameraMeshBins = 10;

// The bin of a u or v coordinate: int(10 t) kept within 0 .. 9, so that
// coordinates outside 0 .. 1 fall into the end bins; NaN gives bin 0.
unsigned int MeshCameraBin(double t);

class Camera
{
public:
    // A perspective camera at the origin looking along +z, up +y, right 1.33
    // along x, angle 90, no focal blur, an identity transform.
    Camera();
    // Starts from no owned parts and empty lists, then assigns.
    Camera(const Camera& source);
    // Copies every value and list and takes copies of the source's normal,
    // transform, bokeh and meshes, then releases its own. The copies are made
    // before anything is released, so self-assignment changes nothing and a
    // failed copy leaves the camera as it was.
    Camera& operator=(const Camera& source);
    ~Camera();

    // Adds the vector to location only.
    void Translate(const Vector3d& vector);
    // Rotation by three angles in degrees, applied through Transform.
    void Rotate(const Vector3d& angles);
    // Scaling, applied through Transform.
    void Scale(const Vector3d& factors);
    // Transforms location as a point and direction, up and right as
    // directions; sky, look_at, focal_point and the transform field stay as
    // they are (the parser composes the field itself).
    void Transform(const Transform_Struct* trans);

    Vector3d location;
    // Its length is the image-plane distance of the perspective camera.
    Vector3d direction;
    // Its length is the image height.
    Vector3d up;
    // Its length is the image width.
    Vector3d right;
    Vector3d sky;
    Vector3d look_at;
    Vector3d focal_point;
    double focal_distance;
    // 0 disables focal blur.
    double aperture;
    std::int32_t blur_samples_max;
    // 0 when only one count was given.
    std::int32_t blur_samples_min;
    double confidence;
    double variance;
    CameraType type;
    // Degrees.
    double angle;
    // Degrees, spherical camera.
    double h_angle;
    double v_angle;
    // Owned; may be null.
    Tnormal_Struct* normal;
    // Owned: the accumulated transformation given to the camera; the vectors
    // above are already transformed.
    Transform_Struct* transform;
    // Owned aperture shape; may be null.
    Pigment_Struct* bokeh;
    // Mesh camera: distribution method 0 to 3, rays per pixel, interpolated
    // normals (distribution 3 only).
    std::uint32_t mesh_distribution;
    std::uint32_t rays_per_pixel;
    bool smooth;
    // Owned.
    std::vector<ObjectBase*> meshes;
    // Running totals of the meshes' face counts, one per mesh.
    std::vector<std::uint32_t> mesh_face_counts;
    // Distribution 3: bin k has bit i mod 32 of word i / 32 set when face i of
    // the first mesh touches tenth k of u (or v).
    std::vector<std::uint32_t> u_bins[kCameraMeshBins];
    std::vector<std::uint32_t> v_bins[kCameraMeshBins];
    // Maximum depth of primary rays; 0 means unlimited.
    double max_ray_distance;
};

} // namespace qel

#endif
