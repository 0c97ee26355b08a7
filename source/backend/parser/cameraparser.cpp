// The camera statement in its two syntaxes. Before language version 3.50
// every item acts on the camera at once, in the order written. From 3.50 the
// projection comes first, the modifiers only collect vectors and transforms,
// and the camera is built from them at the end, so that the order of
// look_at, angle and the transforms does not matter.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/objects.h"
#include "backend/shape/mesh.h"
#include "backend/texture/pigment.h"

namespace qel
{

namespace
{

// Below this a vector or length counts as zero.
constexpr double kCameraEpsilon = 1e-10;

// The experimental-feature bit of the mesh camera.
constexpr std::uint32_t kExperimentalMeshCamera = 0x40;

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

// A projection keyword: the camera type it names (the first of the
// cylinder types for cylinder), whether it takes no parameters, and what the
// modifiers of its cameras are called in errors.
struct Projection
{
    CameraType type;
    bool plain;
    const char* modifiers;
};

static constexpr TokenValue<Projection> kProjections[] = {
    {PERSPECTIVE_TOKEN, {PERSPECTIVE_CAMERA, true, "perspective camera modifier"}},
    {ORTHOGRAPHIC_TOKEN, {ORTHOGRAPHIC_CAMERA, true, "orthographic camera modifier"}},
    {FISHEYE_TOKEN, {FISHEYE_CAMERA, true, "fisheye camera modifier"}},
    {ULTRA_WIDE_ANGLE_TOKEN, {ULTRA_WIDE_ANGLE_CAMERA, true, "ultra_wide_angle camera modifier"}},
    {OMNIMAX_TOKEN, {OMNIMAX_CAMERA, true, "omnimax camera modifier"}},
    {PANORAMIC_TOKEN, {PANORAMIC_CAMERA, true, "panoramic camera modifier"}},
    {CYLINDER_TOKEN, {CYL_1_CAMERA, false, "cylinder camera modifier"}},
    {SPHERICAL_TOKEN, {SPHERICAL_CAMERA, false, "spherical camera modifier"}},
    {MESH_CAMERA_TOKEN, {MESH_CAMERA, false, "mesh camera modifier"}},
};

// The vectors the syntax before 3.50 reads and keeps as they are.
static constexpr TokenValue<Vector3d Camera::*> kOldSyntaxVectors[] = {
    {LOCATION_TOKEN, &Camera::location}, {DIRECTION_TOKEN, &Camera::direction},
    {RIGHT_TOKEN, &Camera::right},       {UP_TOKEN, &Camera::up},
    {SKY_TOKEN, &Camera::sky},
};

// What the modifiers of a camera of that type are called in errors; the
// cylinder types after the first have no row of their own.
const char* ModifierName(CameraType type)
{
    for (const TokenValue<Projection>& row : kProjections)
        if (row.value.type == type)
            return row.value.modifiers;
    return "cylinder camera modifier";
}

// Another projection among the modifiers is a mistake; perspective and
// orthographic cameras let mesh_camera simply end the modifiers.
bool IsMisplacedProjection(int tokenId, CameraType type)
{
    const Projection* projection = FindTokenValue(kProjections, tokenId);
    if (projection == nullptr)
        return false;
    const bool own = projection->type == CYL_1_CAMERA ? type >= CYL_1_CAMERA && type <= CYL_4_CAMERA
                                                      : type == projection->type;
    return !own &&
           !(tokenId == MESH_CAMERA_TOKEN && (type == PERSPECTIVE_CAMERA || type == ORTHOGRAPHIC_CAMERA));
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
    const Projection* projection = FindTokenValue(kProjections, tokenId);
    if (projection == nullptr || !projection->plain)
        return false;
    type = projection->type;
    return true;
}

// rotate, scale, translate, transform or matrix (the current token) into
// transform; false for any other token.
bool ReadCameraTransform(Parser& parser, Transform_Struct& transform)
{
    return parser.Parse_Transform_Item(transform) != Parser::TransformItem::None;
}

// Aims direction, up and right from location to look_at.
void AimAtLookAt(Parser& parser, Camera& camera, double& defaultFocal)
{
    const Vector3d oldDirection = camera.direction;
    const Vector3d oldUp = camera.up;
    const Vector3d oldRight = camera.right;

    const Vector3d toTarget = camera.look_at - camera.location;
    if (toTarget.lengthSqr() < kCameraEpsilon)
        parser.Error("Camera location and look_at point must be different.");
    const Vector3d direction = Unit(toTarget);

    Vector3d right = cross(camera.sky, direction);
    if (std::fabs(right[0]) < kCameraEpsilon && std::fabs(right[1]) < kCameraEpsilon &&
        std::fabs(right[2]) < kCameraEpsilon)
    {
        parser.Warning(0, "Camera location to look_at direction and sky direction should be different.\n"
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

    defaultFocal = oldDirection.length();
}

// Sets the length of direction from angle and right.
void SizeByAngle(Parser& parser, Camera& camera, double& defaultFocal)
{
    if (camera.angle >= 180.0)
        parser.Error("Viewing angle has to be smaller than 180 degrees.");
    if (camera.angle > 0.0)
    {
        const double length = 0.5 * camera.right.length() / std::tan(camera.angle * M_PI / 360.0);
        camera.direction = Unit(camera.direction) * length;
        defaultFocal = length;
    }
}

// Scales up and right by the distance to look_at over |direction|.
void SizeOrthographic(Camera& camera)
{
    const double distance = (camera.look_at - camera.location).length();
    const double length = camera.direction.length();
    if (distance > kCameraEpsilon && length > kCameraEpsilon)
    {
        camera.up *= distance / length;
        camera.right *= distance / length;
    }
}

void ParseCameraNormal(Parser& parser, Camera& camera)
{
    parser.Parse_Begin();
    parser.Parse_Tnormal(&camera.normal);
    parser.Parse_End();
}

// The items of the syntax before 3.50 act on the camera at once.
void ParseOldLookAt(Parser& parser, Camera& camera, double& defaultFocal)
{
    parser.Parse_Vector(camera.look_at.data());
    AimAtLookAt(parser, camera, defaultFocal);
}

void ParseOldAngle(Parser& parser, Camera& camera, double& defaultFocal)
{
    const double angle = parser.Parse_Float();
    if (angle < 0.0)
        parser.Error("Negative viewing angle.");
    camera.angle = angle;
    if (camera.type == PERSPECTIVE_CAMERA)
        SizeByAngle(parser, camera, defaultFocal);
}

void ParseOldFocalPoint(Parser& parser, Camera& camera)
{
    parser.Parse_Vector(camera.focal_point.data());
    camera.focal_distance = (camera.focal_point - camera.location).length();
}

void TransformCamera(Parser& parser, Camera& camera)
{
    Transform_Struct local;
    ReadCameraTransform(parser, local);
    camera.Transform(&local);
}

// An item (the current token) read as the general modifier of the 3.50
// syntax.
void ParseAsGeneralModifier(Parser& parser, Camera& camera)
{
    parser.Unget_Token();
    parser.Parse_Camera_Mods(camera);
}

// A projection keyword of the 3.50 syntax; false for any other token.
bool ParseProjection(Parser& parser, Camera& camera, int tokenId)
{
    if (ProjectionKeyword(tokenId, camera.type))
        return true;
    switch (tokenId)
    {
    case CYLINDER_TOKEN:
        if (!CylinderType(parser.Parse_Float(), camera.type))
            parser.Error("Invalid cylinder camera type, valid are types 1 to 4.");
        return true;
    case SPHERICAL_TOKEN:
        camera.type = SPHERICAL_CAMERA;
        return true;
    case MESH_CAMERA_TOKEN:
        parser.Parse_Mesh_Camera(camera);
        return true;
    default:
        return false;
    }
}

// The angle modifier of the 3.50 syntax: a spherical camera takes a
// horizontal and an optional vertical angle, an orthographic one an
// optional angle.
void ParseAngle(Parser& parser, Camera& camera)
{
    if (camera.type == SPHERICAL_CAMERA)
    {
        const double horizontal = parser.Parse_Float();
        if (horizontal < 0.0)
            parser.Error("Negative horizontal angle not allowed.");
        parser.Parse_Comma();
        const double vertical = parser.Allow_Float(horizontal * 0.5);
        if (vertical < 0.0)
            parser.Error("Negative vertical angle not allowed.");
        camera.h_angle = horizontal;
        camera.v_angle = vertical;
        return;
    }
    const double angle = camera.type == ORTHOGRAPHIC_CAMERA ? parser.Allow_Float(0.0) : parser.Parse_Float();
    if (angle < 0.0)
        parser.Error("Negative viewing angle.");
    camera.angle = angle;
}

// blur_samples with one count, or a minimum and a maximum.
void ParseBlurSamples(Parser& parser, Camera& camera)
{
    const int first =
        parser.Float_To_Int(parser.Parse_Float(), 1, INT_MAX, "Illegal number of focal blur samples.");
    parser.Parse_Comma();
    const double second = parser.Allow_Float(0.0);
    if (std::trunc(second) == 0.0)
    {
        camera.blur_samples_min = 0;
        camera.blur_samples_max = first;
        return;
    }
    if (std::trunc(second) < first)
        parser.Error("Focal blur samples minimum must not be larger than maximum.");
    camera.blur_samples_max =
        parser.Float_To_Int(second, first, INT_MAX, "Illegal number of focal blur samples.");
    camera.blur_samples_min = first;
}

void ParseVariance(Parser& parser, Camera& camera)
{
    const double variance = parser.Parse_Float();
    if (variance >= 0.0 && variance <= 1.0)
        camera.variance = variance;
    else
        parser.Warning(0, "Illegal variance value. Default is used.");
}

void ParseConfidence(Parser& parser, Camera& camera)
{
    const double confidence = parser.Parse_Float();
    if (confidence > 0.0 && confidence < 1.0)
        camera.confidence = confidence;
    else
        parser.Warning(0, "Illegal confidence value. Default is used.");
}

// The bokeh block: its last pigment becomes the camera's.
void ParseBokeh(Parser& parser, Camera& camera)
{
    parser.Parse_Begin();
    parser.Parse_Keyword_Block(
        [&](int tokenId)
        {
            if (tokenId != PIGMENT_TOKEN)
                return false;
            PigmentSlot pigment{parser.Default_Pigment_Copy()};
            parser.Parse_Begin();
            parser.Parse_Pigment(&pigment.pigment);
            parser.Parse_End();
            Destroy_Pigment(camera.bokeh);
            camera.bokeh = pigment.Release();
            return true;
        });
}

// A transform modifier (the current token) composed onto the camera's
// transform record; false, with the token pushed back, for any other token.
bool ParseCameraTransform(Parser& parser, Camera& camera)
{
    Transform_Struct local;
    if (!ReadCameraTransform(parser, local))
    {
        parser.Unget_Token();
        return false;
    }
    if (camera.transform == nullptr)
        camera.transform = Create_Transform();
    Compose_Transforms(camera.transform, &local);
    return true;
}

// The location must be finite. The picture is spanned by direction, right
// and up: a zero or non-finite one would give rays without a direction, and
// a black image without a word.
void CheckCameraVectors(Parser& parser, const Camera& camera)
{
    const struct
    {
        const Vector3d& vector;
        const char* name;
    } spanning[] = {{camera.direction, "direction"}, {camera.right, "right"}, {camera.up, "up"}};
    if (!std::isfinite(camera.location[0]) || !std::isfinite(camera.location[1]) ||
        !std::isfinite(camera.location[2]))
        parser.Error("Camera location must be finite.");
    for (const auto& item : spanning)
    {
        if (!std::isfinite(item.vector[0]) || !std::isfinite(item.vector[1]) ||
            !std::isfinite(item.vector[2]))
            parser.Error("Camera %s vector must be finite.", item.name);
        if (item.vector.length() < kCameraEpsilon)
            parser.Error("Camera %s vector must not be zero.", item.name);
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
        Parse_Keyword_Items(
            [&](int)
            {
                Transform_Struct local;
                if (!ReadCameraTransform(*this, local))
                    return false;
                Compose_Transforms(camera.transform, &local);
                return true;
            });
        camera.Transform(camera.transform);
    }

    CheckCameraVectors(*this, camera);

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
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (ProjectionKeyword(tokenId, camera.type))
            {
                if (camera.type == ORTHOGRAPHIC_CAMERA)
                    SizeOrthographic(camera);
                return true;
            }
            if (Vector3d Camera::*const* vector = FindTokenValue(kOldSyntaxVectors, tokenId))
            {
                Parse_Vector((camera.**vector).data());
                return true;
            }
            switch (tokenId)
            {
            case CYLINDER_TOKEN:
                // Other numbers leave the type as it is.
                CylinderType(Parse_Float(), camera.type);
                break;
            case MESH_CAMERA_TOKEN:
                Error("This camera type not supported for language version < 3.5");
            case LOOK_AT_TOKEN:
                ParseOldLookAt(*this, camera, default_focal);
                break;
            case ANGLE_TOKEN:
                ParseOldAngle(*this, camera, default_focal);
                break;
            case ROTATE_TOKEN:
            case SCALE_TOKEN:
            case TRANSLATE_TOKEN:
            case TRANSFORM_TOKEN:
            case MATRIX_TOKEN:
                TransformCamera(*this, camera);
                break;
            case NORMAL_TOKEN:
                ParseCameraNormal(*this, camera);
                break;
            case APERTURE_TOKEN:
                camera.aperture = Parse_Float();
                break;
            case BLUR_SAMPLES_TOKEN:
                camera.blur_samples_max =
                    Float_To_Int(Parse_Float(), 1, INT_MAX, "Illegal number of focal blur samples.");
                break;
            case FOCAL_POINT_TOKEN:
                ParseOldFocalPoint(*this, camera);
                break;
            case VARIANCE_TOKEN:
            case CONFIDENCE_TOKEN:
                ParseAsGeneralModifier(*this, camera);
                break;
            default:
                return false;
            }
            return true;
        });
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
    Parse_Keyword_Items([&](int tokenId) { return ParseProjection(*this, camera, tokenId); });

    // The modifiers: the projection's own, then the general ones.
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == ANGLE_TOKEN && camera.type != MESH_CAMERA)
        {
            ParseAngle(*this, camera);
            angleGiven = true;
            continue;
        }
        if (IsMisplacedProjection(Token.Token_Id, camera.type))
            Found_Instead_Error("Expected", ModifierName(camera.type));
        Unget_Token();
        if (!Parse_Camera_Mods(camera))
            break;
    }

    const bool sizedByAngle = camera.type == PERSPECTIVE_CAMERA || camera.type == ORTHOGRAPHIC_CAMERA;
    if (angleGiven && sizedByAngle)
        SizeByAngle(*this, camera, default_focal);
    if (Camera_Mods_Given.look_at)
        AimAtLookAt(*this, camera, default_focal);
    if (camera.type == ORTHOGRAPHIC_CAMERA &&
        ((!Camera_Mods_Given.up && !Camera_Mods_Given.right) || angleGiven))
        SizeOrthographic(camera);
    if (Camera_Mods_Given.focal_point)
        camera.focal_distance = (camera.focal_point - camera.location).length();

    camera.Transform(camera.transform);
}

bool Parser::Parse_Camera_Mods(Camera& camera)
{
    // The vectors the modifiers read, and which flag records that one was
    // given.
    struct VectorModifier
    {
        Vector3d Camera::*vector;
        bool Camera_Given::*given;
    };
    static constexpr TokenValue<VectorModifier> kVectors[] = {
        {LOCATION_TOKEN, {&Camera::location, nullptr}},
        {DIRECTION_TOKEN, {&Camera::direction, nullptr}},
        {RIGHT_TOKEN, {&Camera::right, &Camera_Given::right}},
        {UP_TOKEN, {&Camera::up, &Camera_Given::up}},
        {SKY_TOKEN, {&Camera::sky, nullptr}},
        {LOOK_AT_TOKEN, {&Camera::look_at, &Camera_Given::look_at}},
        {FOCAL_POINT_TOKEN, {&Camera::focal_point, &Camera_Given::focal_point}},
    };

    Get_Token();
    if (const VectorModifier* modifier = FindTokenValue(kVectors, Token.Token_Id))
    {
        Parse_Vector((camera.*modifier->vector).data());
        if (modifier->given != nullptr)
            Camera_Mods_Given.*modifier->given = true;
        return true;
    }
    switch (Token.Token_Id)
    {
    case NORMAL_TOKEN:
        ParseCameraNormal(*this, camera);
        return true;
    case APERTURE_TOKEN:
        camera.aperture = Parse_Float();
        return true;
    case BLUR_SAMPLES_TOKEN:
        ParseBlurSamples(*this, camera);
        return true;
    case VARIANCE_TOKEN:
        ParseVariance(*this, camera);
        return true;
    case CONFIDENCE_TOKEN:
        ParseConfidence(*this, camera);
        return true;
    case BOKEH_TOKEN:
        ParseBokeh(*this, camera);
        return true;
    default:
        return ParseCameraTransform(*this, camera);
    }
}

void Parser::Parse_Mesh_Camera(Camera& camera)
{
    camera.type = MESH_CAMERA;
    Parse_Begin();
    experimentalFlags |= kExperimentalMeshCamera;

    // Each block gives the whole set of meshes: those of an earlier block
    // or of the camera it started from are dropped.
    Destroy_Object(camera.meshes);
    camera.mesh_face_counts.clear();
    for (int k = 0; k < kCameraMeshBins; ++k)
    {
        camera.u_bins[k].clear();
        camera.v_bins[k].clear();
    }
    camera.smooth = false;

    const double rays = std::trunc(Parse_Float());
    if (rays == 0.0)
        Error("Rays per pixel may not be 0");
    camera.rays_per_pixel = static_cast<std::uint32_t>(
        Float_To_Int(rays, 1, INT_MAX, "Rays per pixel must be at least 1 and at most 2147483647"));
    camera.mesh_distribution =
        static_cast<std::uint32_t>(Float_To_Int(Parse_Float(), 0, 3, "Unrecognized distribution method"));
    if (camera.mesh_distribution >= 2 && camera.rays_per_pixel != 1)
        Error("Rays per pixel must be 1 for distribution method #2 or #3");

    camera.max_ray_distance = Allow_Float(0.0);
    Check_Finite("mesh_camera", camera.max_ray_distance);

    for (;;)
    {
        Get_Token();
        ObjectBase* object;
        if (Token.Token_Id == MESH_TOKEN)
            object = Parse_Mesh();
        else if (Token.Token_Id == MESH2_TOKEN)
            object = Parse_Mesh2();
        else
        {
            Unget_Token();
            break;
        }
        Object_Guard guard(object);
        // A mesh statement may copy an object identifier of any shape.
        if (dynamic_cast<Mesh*>(object) == nullptr)
            Error("Mesh camera object identifier must name a mesh.");
        camera.meshes.push_back(object);
        guard.release();
    }

    Get_Token();
    if (Token.Token_Id == SMOOTH_TOKEN)
    {
        if (camera.mesh_distribution != 3)
            Error("Smooth can only be used with distribution method #3");
        camera.smooth = true;
    }
    else
        Unget_Token();

    Parse_End();
    // Named at the closing brace.
    if (camera.meshes.empty())
        Found_Instead_Error("Expected", "mesh or mesh2");
    if (camera.mesh_distribution == 0 && camera.rays_per_pixel > camera.meshes.size())
        Error("Rays per pixel must be <= number of meshes for distribution method #0");

    // The running totals must fit the tracer's face numbers; copies of a
    // mesh identifier share their faces, so a scene may name many.
    std::uint64_t total = 0;
    for (ObjectBase* object : camera.meshes)
    {
        total += static_cast<std::uint64_t>(static_cast<const Mesh*>(object)->data->triangle_count);
        if (total > UINT32_MAX)
            Error("Too many faces in the meshes of the mesh camera.");
        camera.mesh_face_counts.push_back(static_cast<std::uint32_t>(total));
    }

    if (camera.mesh_distribution != 3)
        return;
    if (camera.meshes.size() > 1)
        Warning(0, "Additional meshes after the first are ignored for distribution method #3");

    // Face t of the first mesh goes into every bin its uv coordinates span.
    // MeshCameraBin keeps the bins within 0 .. 9: coordinates below 0 fall
    // into bin 0, those at or above 0.9 into bin 9.
    const Mesh_Data& data = *static_cast<const Mesh*>(camera.meshes.front())->data;
    const std::size_t words = static_cast<std::size_t>((data.triangle_count + 31) / 32);
    for (int k = 0; k < kCameraMeshBins; ++k)
    {
        camera.u_bins[k].assign(words, 0u);
        camera.v_bins[k].assign(words, 0u);
    }
    for (std::int64_t t = 0; t < data.triangle_count; ++t)
    {
        const Mesh_Triangle_Struct& face = data.triangles[t];
        const std::size_t word = static_cast<std::size_t>(t / 32);
        const std::uint32_t bit = 1u << (t % 32);
        for (int axis = 0; axis < 2; ++axis)
        {
            unsigned int low = kCameraMeshBins - 1;
            unsigned int high = 0;
            for (int k = 0; k < 3; ++k)
            {
                const unsigned int bin = MeshCameraBin(data.uvs[face.uv[k]][axis]);
                low = std::min(low, bin);
                high = std::max(high, bin);
            }
            std::vector<std::uint32_t>* bins = axis == 0 ? camera.u_bins : camera.v_bins;
            for (unsigned int b = low; b <= high; ++b)
                bins[b][word] |= bit;
        }
    }
}

} // namespace qel
