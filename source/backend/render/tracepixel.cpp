#include "backend/render/tracepixel.h"

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "backend/bounding/bbox.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/scene/viewdata.h"
#include "backend/texture/normal.h"
#include "base/errors.h"

namespace qel
{

namespace
{

constexpr double kPi = 3.14159265358979323846;

// Omnimax lens: the image aspect ratio above which the picture is fitted to
// the width, and the height of the fitted picture.
constexpr double kOmnimaxWideAspect = 1.283458;
constexpr double kOmnimaxWideScale = 0.7791450908405262;

// Direction of a lens projection from the polar angle phi around the image
// centre and the angle theta from the view direction.
Vector3d LensDirection(const Vector3d& right, const Vector3d& up, const Vector3d& direction, double phi,
                       double theta)
{
    const double sinTheta = std::sin(theta);
    return right * (std::cos(phi) * sinTheta) + up * (std::sin(phi) * sinTheta) + direction * std::cos(theta);
}

// Polar angle of the image point (x, y) at distance rad from the centre.
double PolarAngle(double x, double y, double rad)
{
    double phi = rad > 0.0 ? std::asin(y / rad) : 0.0;
    if (x < 0.0)
        phi = kPi - phi;
    return phi;
}

// Appends the object's interior when the object contains the point. The box
// check lets through objects whose inside reaches beyond their box.
void AddContainingInterior(RayInteriorVector& list, ObjectBase* object, const Vector3d& point,
                           SceneThreadData* thread)
{
    if (object != nullptr && object->interior != nullptr && Point_May_Be_Inside(object, point) &&
        Inside_Object(point.data(), object, thread))
        list.push_back(object->interior);
}

} // namespace

// Point query of the BSP tree: counts the objects that the pre-condition
// accepts, whose box holds the point, that contain it and that the
// post-condition accepts.
class BSPInsideCondFunctor : public BSPTree::Inside
{
public:
    BSPInsideCondFunctor(const std::vector<ObjectBase*>& objects, const Vector3d& point,
                         const PointObjectCondition& precondition, const PointObjectCondition& postcondition,
                         SceneThreadData* thread)
        : found(false), objects(objects), point(point), precondition(precondition),
          postcondition(postcondition), threadData(thread)
    {
    }

    bool operator()(std::uint32_t index) override
    {
        if (index >= objects.size())
            return found;
        ObjectBase* object = objects[index];
        if (precondition(point, object) && Point_In_BBox(object->bbox, point) &&
            Inside_Object(point.data(), object, threadData) && postcondition(point, object))
            found = true;
        return found;
    }

    bool operator()() const override { return found; }

private:
    bool found;
    const std::vector<ObjectBase*>& objects;
    const Vector3d& point;
    const PointObjectCondition& precondition;
    const PointObjectCondition& postcondition;
    SceneThreadData* threadData;
};

bool HasInteriorPointObjectCondition::operator()(const Vector3d&, const ObjectBase* object) const
{
    return object->interior != nullptr;
}

bool ContainingInteriorsPointObjectCondition::operator()(const Vector3d&, const ObjectBase* object) const
{
    containingInteriors.push_back(object->interior);
    return true;
}

// The aperture pattern comes with focal blur; nothing is kept until then.
struct TracePixel::FocalBlurData
{
};

TracePixel::TracePixel(ViewData* vd, SceneThreadData* td, unsigned int mtl, double adc, unsigned int qf,
                       CooperateFunctor& cf, MediaFunctor& mf, RadiosityFunctor& rf, bool pt)
    : Trace(vd->GetSceneData(), td, qf, cf, mf, rf), useFocalBlur(false), precomputeContainingInteriors(true),
      cameraLengthRight(0.0), cameraLengthUp(0.0), aspectRatio(0.0), maxTraceLevel(mtl), adcBailout(adc),
      pretrace(pt)
{
    SetupCamera(vd->GetCamera());
}

TracePixel::~TracePixel() = default;

void TracePixel::SetupCamera(const Camera& c)
{
    camera = c;
    useFocalBlur = false;
    precomputeContainingInteriors = true;

    cameraDirection = camera.direction;
    cameraRight = camera.right;
    cameraUp = camera.up;
    cameraLocation = camera.location;
    cameraLengthRight = cameraRight.length();
    cameraLengthUp = cameraUp.length();

    bool normalise = true;
    switch (camera.type)
    {
    case FISHEYE_CAMERA:
    case OMNIMAX_CAMERA:
        aspectRatio = cameraLengthRight / cameraLengthUp;
        break;
    case ULTRA_WIDE_ANGLE_CAMERA:
        aspectRatio = cameraLengthUp / cameraLengthRight;
        break;
    case CYL_1_CAMERA:
    case CYL_3_CAMERA:
        aspectRatio = cameraLengthUp;
        break;
    case CYL_2_CAMERA:
    case CYL_4_CAMERA:
        aspectRatio = cameraLengthRight;
        break;
    default:
        aspectRatio = cameraLengthRight / cameraLengthUp;
        normalise = false;
        break;
    }
    if (normalise)
    {
        for (Vector3d* v : {&cameraRight, &cameraUp, &cameraDirection})
        {
            const double length = v->length();
            if (length != 0.0)
                *v /= length;
        }
    }

    focalBlurData.reset();
    // A NaN aperture counts as none.
    if (camera.aperture != 0.0 && !std::isnan(camera.aperture) && camera.blur_samples_max >= 1)
    {
        useFocalBlur = true;
        focalBlurData = std::make_unique<FocalBlurData>();
    }
}

void TracePixel::operator()(double x, double y, double width, double height, RGBFTColour& colour,
                            unsigned int stochasticCount)
{
    if (useFocalBlur)
        throw qel_base::Exception("TracePixel", __FILE__, __LINE__, "Focal blur is not yet implemented.");

    // Summed in double precision, so that many rays per pixel lose nothing.
    double sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    unsigned int rays = 0;

    for (unsigned int i = 0; i < camera.rays_per_pixel; ++i)
    {
        Ray ray(Ray::PrimaryRay, false, false, false, false, pretrace);
        if (!CreateCameraRay(ray, x, y, width, height, i))
            continue;

        TraceTicket ticket(maxTraceLevel, adcBailout, sceneData->outputAlpha);
        if (stochasticCount != 0)
        {
            ticket.stochasticDepth = 1;
            ticket.stochasticCount = stochasticCount;
        }
        ticket.blinkValue = static_cast<float>((*threadData->randomNumberGenerator)());
        ray.blinkValue = ticket.blinkValue;

        RGBFTColour c;
        TraceRay(ray, c, 1.0f, ticket, false, camera.max_ray_distance);
        sum[0] += c.red();
        sum[1] += c.green();
        sum[2] += c.blue();
        sum[3] += c.filter();
        sum[4] += c.transmit();
        ++rays;
    }

    if (rays == 0)
    {
        colour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
        return;
    }
    colour = RGBFTColour(static_cast<float>(sum[0] / rays), static_cast<float>(sum[1] / rays),
                         static_cast<float>(sum[2] / rays), static_cast<float>(sum[3] / rays),
                         static_cast<float>(sum[4] / rays));
}

bool TracePixel::CreateCameraRay(Ray& ray, double x, double y, double width, double height,
                                 unsigned int rayIndex)
{
    ray.SetFlags(Ray::PrimaryRay, false, false, false, false, pretrace);
    ray.Origin() = cameraLocation;

    // Positions are shifted by half a pixel, then mapped to -0.5 .. 0.5
    // (x0, y0) and to -1 .. 1 (xs, ys) across the image, y upwards.
    x += 0.5;
    y -= 0.5;
    const double x0 = x / width - 0.5;
    const double y0 = (height - 1.0 - y) / height - 0.5;
    const double xs = 2.0 * x / width - 1.0;
    const double ys = 2.0 * (height - 1.0 - y) / height - 1.0;

    const Vector3d& D = cameraDirection;
    const Vector3d& R = cameraRight;
    const Vector3d& U = cameraUp;
    Vector3d& direction = ray.Direction();
    // The point the camera's normal perturbs the direction at.
    double px = 0.0;
    double py = 0.0;
    bool recompute = false;

    switch (camera.type)
    {
    case PERSPECTIVE_CAMERA:
        direction = D + R * x0 + U * y0;
        px = x0;
        py = y0;
        recompute = useFocalBlur;
        break;

    case ORTHOGRAPHIC_CAMERA:
        direction = D;
        ray.Origin() = cameraLocation + R * x0 + U * y0;
        px = x0;
        py = y0;
        recompute = true;
        break;

    case FISHEYE_CAMERA:
    {
        const double X = xs * cameraLengthRight;
        const double Y = ys * cameraLengthUp;
        const double rad = std::sqrt(X * X + Y * Y);
        if (rad > 1.0)
            return false;
        const double phi = PolarAngle(X, Y, rad);
        const double theta = rad * camera.angle * kPi / 360.0;
        direction = LensDirection(R, U, D, phi, theta);
        px = phi;
        py = theta;
        break;
    }

    case ULTRA_WIDE_ANGLE_CAMERA:
    {
        const double a = x0 * camera.angle * kPi / 180.0;
        const double b = y0 * aspectRatio * camera.angle * kPi / 180.0;
        direction = D * (std::cos(a) * std::cos(b)) + R * std::sin(a) + U * std::sin(b);
        px = a;
        py = b;
        break;
    }

    case OMNIMAX_CAMERA:
    {
        double X = xs;
        double Y;
        if (aspectRatio <= 1.0)
            Y = ys / aspectRatio;
        else if (aspectRatio > kOmnimaxWideAspect)
        {
            X = xs * aspectRatio * kOmnimaxWideScale;
            Y = (ys - 1.0) * kOmnimaxWideScale + 1.0;
        }
        else
            Y = (ys - 1.0) / aspectRatio + 1.0;
        const double rad = std::sqrt(X * X + Y * Y);
        if (rad > 1.0)
            return false;
        const double phi = PolarAngle(X, Y, rad);
        const double rad2 = rad * rad;
        const double theta = rad * (1.411269 - 0.09439 * rad2 + 0.25674 * rad2 * rad2);
        // Directions bent back behind the lens plane are cut off.
        if (std::sin(phi) * std::sin(theta) < -(1.0 + DBL_EPSILON) * std::cos(theta))
            return false;
        direction = LensDirection(R, U, D, phi, theta);
        px = phi;
        py = theta;
        break;
    }

    case PANORAMIC_CAMERA:
    {
        const double a = (1.0 - x / width) * kPi;
        const double b = ys * kPi / 2.0;
        // Straight up or down the tangent has no finite value.
        double slope;
        if (std::fabs(kPi / 2.0 - std::fabs(b)) < 1e-10)
            slope = b > 0.0 ? 2e10 : -2e10;
        else
            slope = std::tan(b);
        direction = R * std::cos(a) + U * slope + D * std::sin(a);
        px = a;
        py = b;
        break;
    }

    case CYL_1_CAMERA:
    {
        const double a = x0 * camera.angle * kPi / 180.0;
        const double v = y0 * aspectRatio;
        direction = R * std::sin(a) + U * v + D * std::cos(a);
        px = a;
        py = v;
        break;
    }

    case CYL_2_CAMERA:
    {
        const double u = x0 * aspectRatio;
        const double b = y0 * camera.angle * kPi / 180.0;
        direction = R * u + U * std::sin(b) + D * std::cos(b);
        px = u;
        py = b;
        break;
    }

    case CYL_3_CAMERA:
    {
        const double a = x0 * camera.angle * kPi / 180.0;
        const double v = y0 * aspectRatio;
        direction = R * std::sin(a) + D * std::cos(a);
        ray.Origin() = cameraLocation + U * v;
        px = a;
        py = v;
        recompute = true;
        break;
    }

    case CYL_4_CAMERA:
    {
        const double u = x0 * aspectRatio;
        const double b = y0 * camera.angle * kPi / 180.0;
        direction = U * std::sin(b) + D * std::cos(b);
        ray.Origin() = cameraLocation + R * u;
        px = u;
        py = b;
        recompute = true;
        break;
    }

    case SPHERICAL_CAMERA:
    {
        const double a = x0 * camera.h_angle * kPi / 180.0;
        const double b = y0 * camera.v_angle * kPi / 180.0;
        // Tilted about the right axis, then turned about the up axis.
        Transform_Struct rotation;
        Compute_Axis_Rotation_Transform(&rotation, R, -b);
        MTransPoint(direction.data(), D.data(), &rotation);
        Compute_Axis_Rotation_Transform(&rotation, U, a);
        MTransPoint(direction.data(), direction.data(), &rotation);
        px = a;
        py = b;
        break;
    }

    case MESH_CAMERA:
        throw qel_base::Exception("CreateCameraRay", __FILE__, __LINE__,
                                  "Mesh cameras are not yet implemented.");

    default:
        throw qel_base::Exception("CreateCameraRay", __FILE__, __LINE__,
                                  "Unknown camera type in CreateCameraRay().");
    }

    // The lens offset of focal blur comes with focal blur; until then no ray
    // leaves here without it.
    if (useFocalBlur)
        throw qel_base::Exception("CreateCameraRay", __FILE__, __LINE__,
                                  "Focal blur is not yet implemented.");
    // The ray index picks the lens sample of focal blur and the mesh of the
    // mesh camera.
    static_cast<void>(rayIndex);

    InitRayContainerState(ray, recompute);

    if (camera.normal != nullptr)
    {
        direction.normalize();
        const double point[3] = {px, py, 0.0};
        Perturb_Normal(direction.data(), camera.normal, point, nullptr, nullptr, threadData);
    }
    direction.normalize();
    return true;
}

void TracePixel::InitRayContainerState(Ray& ray, bool recompute)
{
    if (!recompute && !precomputeContainingInteriors)
    {
        ray.AppendInteriors(containingInteriors);
        return;
    }

    // The flag is cleared only once the list is complete, so that a list cut
    // short by its limit is never reused.
    containingInteriors.clear();

    const SceneData& scene = *sceneData;
    const std::vector<ObjectBase*>& objects = scene.objects;
    const Vector3d& origin = ray.Origin();

    if (scene.boundingMethod == 2 && scene.tree != nullptr)
    {
        // The tree holds the finite objects; the others follow them in the
        // list and are tested one by one.
        const HasInteriorPointObjectCondition precondition;
        const ContainingInteriorsPointObjectCondition postcondition(containingInteriors);
        BSPInsideCondFunctor inside(objects, origin, precondition, postcondition, threadData);
        mailbox.clear();
        (*scene.tree)(origin, inside, mailbox, false);

        std::size_t first = 0;
        if (scene.numberOfFiniteObjects > 0)
            first = static_cast<std::size_t>(scene.numberOfFiniteObjects);
        for (std::size_t i = first; i < objects.size(); ++i)
            AddContainingInterior(containingInteriors, objects[i], origin, threadData);
    }
    else if (scene.boundingMethod != 0 && scene.boundingSlabs != nullptr)
        InitRayContainerStateTree(ray, scene.boundingSlabs);
    else
    {
        for (ObjectBase* object : objects)
            AddContainingInterior(containingInteriors, object, origin, threadData);
    }
    precomputeContainingInteriors = false;

    ray.AppendInteriors(containingInteriors);
}

void TracePixel::InitRayContainerStateTree(Ray& ray, const BBox_Tree_Struct* node)
{
    const Vector3d& origin = ray.Origin();
    if (!Point_In_BBox(node->box, origin))
        return;

    if (node->entry_count != 0)
    {
        BBox_Tree_Struct* const* children = node->Children();
        for (short i = 0; i < node->entry_count; ++i)
            InitRayContainerStateTree(ray, children[i]);
        return;
    }

    ObjectBase* object = node->Object();
    if (object != nullptr && object->interior != nullptr && Inside_Object(origin.data(), object, threadData))
        containingInteriors.push_back(object->interior);
}

} // namespace qel
