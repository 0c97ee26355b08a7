// The camera statement in its two syntaxes. Before language version 3.50
// every item acts on the camera at once, in the order written. From 3.50 the
// projection comes first, the modifiers only collect vectors and transforms,
// and the camera is built from them at the end, so that the order of
// look_at, angle and the transforms does not matter.
#include <climits>
#include <cmath>
#include <memory>

#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/texture/pigment.h"

namespace qel
{

namespace
{

// Below this a vector or length counts as zero.
constexpr double kCameraEpsilon = 1e-10;

// Owns a pigment being parsed, which the pigment parser may replace.
struct PigmentSlot
{
    Pigment_Struct* pigment;
    ~PigmentSlot() { Destroy_Pigment(pigment); }
    Pigment_Struct* Release()
    {
        Pigment_Struct* released = pigment;
        pigment = nullptr;
        return released;
    }
};

// The vector scaled to unit length; a zero vector stays zero.
Vector3d Unit(const Vector3d& v)
{
    const double length = v.length();
    return length > 0.0 ? v / length : v;
}

bool IsProjectionKeyword(int tokenId)
{
    switch (tokenId)
    {
    case PERSPECTIVE_TOKEN:
    case ORTHOGRAPHIC_TOKEN:
    case FISHEYE_TOKEN:
    case ULTRA_WIDE_ANGLE_TOKEN:
    case OMNIMAX_TOKEN:
    case PANORAMIC_TOKEN:
    case CYLINDER_TOKEN:
    case SPHERICAL_TOKEN:
    case MESH_CAMERA_TOKEN:
        return true;
    default:
        return false;
    }
}

// Whether a projection keyword names the camera's own kind of projection.
bool IsOwnProjection(int tokenId, CameraType type)
{
    switch (tokenId)
    {
    case PERSPECTIVE_TOKEN:
        return type == PERSPECTIVE_CAMERA;
    case ORTHOGRAPHIC_TOKEN:
        return type == ORTHOGRAPHIC_CAMERA;
    case FISHEYE_TOKEN:
        return type == FISHEYE_CAMERA;
    case ULTRA_WIDE_ANGLE_TOKEN:
        return type == ULTRA_WIDE_ANGLE_CAMERA;
    case OMNIMAX_TOKEN:
        return type == OMNIMAX_CAMERA;
    case PANORAMIC_TOKEN:
        return type == PANORAMIC_CAMERA;
    case CYLINDER_TOKEN:
        return type >= CYL_1_CAMERA && type <= CYL_4_CAMERA;
    case SPHERICAL_TOKEN:
        return type == SPHERICAL_CAMERA;
    case MESH_CAMERA_TOKEN:
        return type == MESH_CAMERA;
    default:
        return false;
    }
}

// What the modifiers of a camera of that type are called in errors.
const char* ModifierName(CameraType type)
{
    switch (type)
    {
    case PERSPECTIVE_CAMERA:
        return "perspective camera modifier";
    case ORTHOGRAPHIC_CAMERA:
        return "orthographic camera modifier";
    case FISHEYE_CAMERA:
        return "fisheye camera modifier";
    case ULTRA_WIDE_ANGLE_CAMERA:
        return "ultra_wide_angle camera modifier";
    case OMNIMAX_CAMERA:
        return "omnimax camera modifier";
    case PANORAMIC_CAMERA:
        return "panoramic camera modifier";
    case SPHERICAL_CAMERA:
        return "spherical camera modifier";
    case MESH_CAMERA:
        return "mesh camera modifier";
    default:
        return "cylinder camera modifier";
    }
}

// The cylinder type of a cylinder number 1 to 4 (truncated), or false.
bool CylinderType(double value, CameraType& type)
{
    if (!(value >= 1.0 && value < 5.0))
        return false;
    type = static_cast<CameraType>(CYL_1_CAMERA - 1 + static_cast<int>(value));
    return true;
}

// The projection a keyword without parameters names, in both syntaxes.
bool ProjectionKeyword(int tokenId, CameraType& type)
{
    switch (tokenId)
    {
    case PERSPECTIVE_TOKEN:
        type = PERSPECTIVE_CAMERA;
        return true;
    case ORTHOGRAPHIC_TOKEN:
        type = ORTHOGRAPHIC_CAMERA;
        return true;
    case FISHEYE_TOKEN:
        type = FISHEYE_CAMERA;
        return true;
    case ULTRA_WIDE_ANGLE_TOKEN:
        type = ULTRA_WIDE_ANGLE_CAMERA;
        return true;
    case OMNIMAX_TOKEN:
        type = OMNIMAX_CAMERA;
        return true;
    case PANORAMIC_TOKEN:
        type = PANORAMIC_CAMERA;
        return true;
    default:
        return false;
    }
}

} // namespace

void Parser::Parse_Camera(Camera& camera)
{
    Parse_Begin();

    // The focal distance a camera gets when none was set: the length of
    // direction after look_at or the angle sized it, else 1.
    double defaultFocal = 1.0;

    Get_Token();
    const bool fromIdentifier = Token.Token_Id == CAMERA_ID_TOKEN;
    if (fromIdentifier)
    {
        const Camera* source = Token_Value<Camera>("Camera");
        camera = *source;
    }
    else
        Unget_Token();

    if (sceneData->languageVersion < 350)
        Parse_Camera_Old_Syntax(camera, defaultFocal);
    else if (!fromIdentifier)
    {
        // The camera's vectors carry the transforms it started with (those
        // of the default camera) already: the statement collects its own
        // transforms from identity, applies only those and adds them to the
        // record afterwards.
        std::unique_ptr<Transform_Struct, void (*)(Transform_Struct*)> inherited(camera.transform,
                                                                                 Destroy_Transform);
        camera.transform = Create_Transform();
        Parse_Camera_New_Syntax(camera, defaultFocal);
        if (inherited)
        {
            Compose_Transforms(inherited.get(), camera.transform);
            Destroy_Transform(camera.transform);
            camera.transform = inherited.release();
        }
    }
    else
    {
        // The copy's vectors are transformed already: only the transforms
        // that follow the identifier apply to them.
        Transform_Struct* fresh = Create_Transform();
        Destroy_Transform(camera.transform);
        camera.transform = fresh;
        for (;;)
        {
            Get_Token();
            Transform_Struct local;
            if (!Parse_Camera_Transform_Item(local))
            {
                Unget_Token();
                break;
            }
            Compose_Transforms(camera.transform, &local);
        }
        camera.Transform(camera.transform);
    }

    // The picture is spanned by these three: a zero or non-finite one would
    // give rays without a direction, and a black image without a word.
    const struct
    {
        const Vector3d& vector;
        const char* name;
    } spanning[] = {{camera.direction, "direction"}, {camera.right, "right"}, {camera.up, "up"}};
    if (!std::isfinite(camera.location[0]) || !std::isfinite(camera.location[1]) ||
        !std::isfinite(camera.location[2]))
        Error("Camera location must be finite.");
    for (const auto& item : spanning)
    {
        if (!std::isfinite(item.vector[0]) || !std::isfinite(item.vector[1]) ||
            !std::isfinite(item.vector[2]))
            Error("Camera %s vector must be finite.", item.name);
        if (item.vector.length() < kCameraEpsilon)
            Error("Camera %s vector must not be zero.", item.name);
    }

    Parse_End();

    if (camera.focal_distance < 0.0)
        camera.focal_distance = defaultFocal;
    if (camera.focal_distance == 0.0)
        camera.focal_distance = 1.0;

    if (std::fabs(dot(camera.right, camera.up)) > kCameraEpsilon ||
        std::fabs(dot(camera.right, camera.direction)) > kCameraEpsilon ||
        std::fabs(dot(camera.up, camera.direction)) > kCameraEpsilon)
        Warning(0, "Camera vectors are not perpendicular.\nMaking look_at the last statement may help.");
}

void Parser::Parse_Camera_Old_Syntax(Camera& camera, double& default_focal)
{
    for (;;)
    {
        Get_Token();
        if (ProjectionKeyword(Token.Token_Id, camera.type))
        {
            if (camera.type == ORTHOGRAPHIC_CAMERA)
                Camera_Orthographic_Sizing(camera);
            continue;
        }
        switch (Token.Token_Id)
        {
        case CYLINDER_TOKEN:
            // Other numbers leave the type as it is.
            CylinderType(Parse_Float(), camera.type);
            break;
        case MESH_CAMERA_TOKEN:
            Error("This camera type not supported for language version < 3.5");
        case LOCATION_TOKEN:
            Parse_Vector(camera.location.data());
            break;
        case DIRECTION_TOKEN:
            Parse_Vector(camera.direction.data());
            break;
        case RIGHT_TOKEN:
            Parse_Vector(camera.right.data());
            break;
        case UP_TOKEN:
            Parse_Vector(camera.up.data());
            break;
        case SKY_TOKEN:
            Parse_Vector(camera.sky.data());
            break;
        case LOOK_AT_TOKEN:
            Parse_Vector(camera.look_at.data());
            Camera_Look_At(camera, default_focal);
            break;
        case ANGLE_TOKEN:
        {
            const double angle = Parse_Float();
            if (angle < 0.0)
                Error("Negative viewing angle.");
            camera.angle = angle;
            if (camera.type == PERSPECTIVE_CAMERA)
                Camera_Angle_Sizing(camera, default_focal);
            break;
        }
        case ROTATE_TOKEN:
        case SCALE_TOKEN:
        case TRANSLATE_TOKEN:
        case TRANSFORM_TOKEN:
        case MATRIX_TOKEN:
        {
            Transform_Struct local;
            Parse_Camera_Transform_Item(local);
            camera.Transform(&local);
            break;
        }
        case NORMAL_TOKEN:
            Parse_Begin();
            Parse_Tnormal(&camera.normal);
            Parse_End();
            break;
        case APERTURE_TOKEN:
            camera.aperture = Parse_Float();
            break;
        case BLUR_SAMPLES_TOKEN:
            camera.blur_samples_max =
                Float_To_Int(Parse_Float(), 1, INT_MAX, "Illegal number of focal blur samples.");
            break;
        case FOCAL_POINT_TOKEN:
            Parse_Vector(camera.focal_point.data());
            camera.focal_distance = (camera.focal_point - camera.location).length();
            break;
        case VARIANCE_TOKEN:
        case CONFIDENCE_TOKEN:
            Unget_Token();
            Parse_Camera_Mods(camera);
            break;
        default:
            Unget_Token();
            return;
        }
    }
}

void Parser::Parse_Camera_New_Syntax(Camera& camera, double& default_focal)
{
    // The vectors that keep their values unless a modifier gives them. A
    // camera declared by a directive inside this statement has flags of its
    // own: the statement's are restored when it is done.
    struct GivenScope
    {
        Camera_Given& slot;
        const Camera_Given saved;
        ~GivenScope() { slot = saved; }
    } givenScope{Camera_Mods_Given, Camera_Mods_Given};
    Camera_Mods_Given = Camera_Given();
    bool angleGiven = false;

    // The projection: the last keyword counts.
    for (bool projection = true; projection;)
    {
        Get_Token();
        if (ProjectionKeyword(Token.Token_Id, camera.type))
            continue;
        switch (Token.Token_Id)
        {
        case CYLINDER_TOKEN:
            if (!CylinderType(Parse_Float(), camera.type))
                Error("Invalid cylinder camera type, valid are types 1 to 4.");
            break;
        case SPHERICAL_TOKEN:
            camera.type = SPHERICAL_CAMERA;
            break;
        case MESH_CAMERA_TOKEN:
            Parse_Mesh_Camera(camera);
            break;
        default:
            Unget_Token();
            projection = false;
            break;
        }
    }

    // The modifiers: the projection's own, then the general ones.
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == ANGLE_TOKEN && camera.type != MESH_CAMERA)
        {
            if (camera.type == SPHERICAL_CAMERA)
            {
                const double horizontal = Parse_Float();
                if (horizontal < 0.0)
                    Error("Negative horizontal angle not allowed.");
                Parse_Comma();
                const double vertical = Allow_Float(horizontal * 0.5);
                if (vertical < 0.0)
                    Error("Negative vertical angle not allowed.");
                camera.h_angle = horizontal;
                camera.v_angle = vertical;
            }
            else
            {
                const double angle = camera.type == ORTHOGRAPHIC_CAMERA ? Allow_Float(0.0) : Parse_Float();
                if (angle < 0.0)
                    Error("Negative viewing angle.");
                camera.angle = angle;
            }
            angleGiven = true;
            continue;
        }
        // Another projection here is a mistake; perspective and orthographic
        // cameras let mesh_camera simply end the modifiers.
        if (IsProjectionKeyword(Token.Token_Id) && !IsOwnProjection(Token.Token_Id, camera.type) &&
            !(Token.Token_Id == MESH_CAMERA_TOKEN &&
              (camera.type == PERSPECTIVE_CAMERA || camera.type == ORTHOGRAPHIC_CAMERA)))
            Found_Instead_Error("Expected", ModifierName(camera.type));
        Unget_Token();
        if (!Parse_Camera_Mods(camera))
            break;
    }

    const bool sizedByAngle = camera.type == PERSPECTIVE_CAMERA || camera.type == ORTHOGRAPHIC_CAMERA;
    if (angleGiven && sizedByAngle)
        Camera_Angle_Sizing(camera, default_focal);
    if (Camera_Mods_Given.look_at)
        Camera_Look_At(camera, default_focal);
    if (camera.type == ORTHOGRAPHIC_CAMERA &&
        ((!Camera_Mods_Given.up && !Camera_Mods_Given.right) || angleGiven))
        Camera_Orthographic_Sizing(camera);
    if (Camera_Mods_Given.focal_point)
        camera.focal_distance = (camera.focal_point - camera.location).length();

    camera.Transform(camera.transform);
}

bool Parser::Parse_Camera_Mods(Camera& camera)
{
    Get_Token();
    switch (Token.Token_Id)
    {
    case LOCATION_TOKEN:
        Parse_Vector(camera.location.data());
        return true;
    case DIRECTION_TOKEN:
        Parse_Vector(camera.direction.data());
        return true;
    case RIGHT_TOKEN:
        Parse_Vector(camera.right.data());
        Camera_Mods_Given.right = true;
        return true;
    case UP_TOKEN:
        Parse_Vector(camera.up.data());
        Camera_Mods_Given.up = true;
        return true;
    case SKY_TOKEN:
        Parse_Vector(camera.sky.data());
        return true;
    case LOOK_AT_TOKEN:
        Parse_Vector(camera.look_at.data());
        Camera_Mods_Given.look_at = true;
        return true;
    case FOCAL_POINT_TOKEN:
        Parse_Vector(camera.focal_point.data());
        Camera_Mods_Given.focal_point = true;
        return true;
    case NORMAL_TOKEN:
        Parse_Begin();
        Parse_Tnormal(&camera.normal);
        Parse_End();
        return true;
    case APERTURE_TOKEN:
        camera.aperture = Parse_Float();
        return true;
    case BLUR_SAMPLES_TOKEN:
    {
        const int first = Float_To_Int(Parse_Float(), 1, INT_MAX, "Illegal number of focal blur samples.");
        Parse_Comma();
        const double second = Allow_Float(0.0);
        if (std::trunc(second) == 0.0)
        {
            camera.blur_samples_min = 0;
            camera.blur_samples_max = first;
            return true;
        }
        if (std::trunc(second) < first)
            Error("Focal blur samples minimum must not be larger than maximum.");
        camera.blur_samples_max =
            Float_To_Int(second, first, INT_MAX, "Illegal number of focal blur samples.");
        camera.blur_samples_min = first;
        return true;
    }
    case VARIANCE_TOKEN:
    {
        const double variance = Parse_Float();
        if (variance >= 0.0 && variance <= 1.0)
            camera.variance = variance;
        else
            Warning(0, "Illegal variance value. Default is used.");
        return true;
    }
    case CONFIDENCE_TOKEN:
    {
        const double confidence = Parse_Float();
        if (confidence > 0.0 && confidence < 1.0)
            camera.confidence = confidence;
        else
            Warning(0, "Illegal confidence value. Default is used.");
        return true;
    }
    case BOKEH_TOKEN:
        Parse_Begin();
        for (;;)
        {
            Get_Token();
            if (Token.Token_Id != PIGMENT_TOKEN)
            {
                Unget_Token();
                break;
            }
            PigmentSlot pigment{Default_Pigment_Copy()};
            Parse_Begin();
            Parse_Pigment(&pigment.pigment);
            Parse_End();
            Destroy_Pigment(camera.bokeh);
            camera.bokeh = pigment.Release();
        }
        Parse_End();
        return true;
    default:
    {
        Transform_Struct local;
        if (!Parse_Camera_Transform_Item(local))
        {
            Unget_Token();
            return false;
        }
        if (camera.transform == nullptr)
            camera.transform = Create_Transform();
        Compose_Transforms(camera.transform, &local);
        return true;
    }
    }
}

bool Parser::Parse_Camera_Transform_Item(Transform_Struct& transform)
{
    return Parse_Transform_Item(transform) != TransformItem::None;
}

void Parser::Camera_Look_At(Camera& camera, double& default_focal)
{
    const Vector3d oldDirection = camera.direction;
    const Vector3d oldUp = camera.up;
    const Vector3d oldRight = camera.right;

    const Vector3d toTarget = camera.look_at - camera.location;
    if (toTarget.lengthSqr() < kCameraEpsilon)
        Error("Camera location and look_at point must be different.");
    const Vector3d direction = Unit(toTarget);

    Vector3d right = cross(camera.sky, direction);
    if (std::fabs(right[0]) < kCameraEpsilon && std::fabs(right[1]) < kCameraEpsilon &&
        std::fabs(right[2]) < kCameraEpsilon)
    {
        Warning(0, "Camera location to look_at direction and sky direction should be different.\n"
                   "Using default/supplied right vector instead.");
        right = oldRight;
    }
    right = Unit(right);
    const Vector3d up = cross(direction, right);

    // The handedness of the old vectors stays.
    const double handedness = dot(cross(oldUp, oldDirection), oldRight);
    camera.direction = direction * oldDirection.length();
    camera.up = up * oldUp.length();
    camera.right = right * (handedness > 0.0 ? oldRight.length() : -oldRight.length());

    default_focal = oldDirection.length();
}

void Parser::Camera_Angle_Sizing(Camera& camera, double& default_focal)
{
    if (camera.angle >= 180.0)
        Error("Viewing angle has to be smaller than 180 degrees.");
    if (camera.angle > 0.0)
    {
        const double length = 0.5 * camera.right.length() / std::tan(camera.angle * M_PI / 360.0);
        camera.direction = Unit(camera.direction) * length;
        default_focal = length;
    }
}

void Parser::Camera_Orthographic_Sizing(Camera& camera)
{
    const double distance = (camera.look_at - camera.location).length();
    const double length = camera.direction.length();
    if (distance > kCameraEpsilon && length > kCameraEpsilon)
    {
        camera.up *= distance / length;
        camera.right *= distance / length;
    }
}

void Parser::Parse_Mesh_Camera(Camera&)
{
    // Its rays start on the triangles of meshes, which are not built yet.
    Error("Mesh cameras are not yet implemented.");
}

} // namespace qel
