// Light sources and light groups.
//
// A light_source statement gives the light's position and colour, then its
// kind, cones, area grid, fading, media and photon switches, an optional
// visible shape (looks_like) and an optional shape it shines through
// (projected_through), and transformations; no other object modifier. A
// light_group is a union whose lights light only its own members unless
// global_lights is given.
#include <cmath>
#include <cstdint>

#include "backend/colour/blendmap.h"
#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "lightgroup.h"

namespace qel
{

namespace
{

// Spotlight defaults: cosines of the 30 degree hotspot and of the 45 degree
// outer cone.
constexpr double kSpotRadius = 0.8660254037844387;
constexpr double kSpotFalloff = 0.7071067811865476;
// Cylinder defaults: radius of the full-intensity core and outer radius.
constexpr double kCylinderRadius = 0.75;
constexpr double kCylinderFalloff = 1.0;
// Points-at offsets shorter than this give no direction.
constexpr double kMinDirectionLength = 1e-10;
// Most samples an area light's grid may hold (both sizes together), so
// that a scene cannot ask for a grid the render could not hold.
constexpr std::int64_t kMaxAreaSamples = std::int64_t(1) << 24;
// Set on an object whose light-group-only flag was given on its own, so that
// the group's setting does not override it.
constexpr unsigned int kLightGroupOnlyGiven = 0x40000;

constexpr const char* kStandardLight = "standard light source";

bool ConesApply(const LightSource& light)
{
    return light.light_type == SpotlightSource || light.light_type == CylinderSource;
}

// The value of a switch truncated to an int is not 0 (NaN counts as not 0).
bool TruncatedNonZero(double value)
{
    return std::trunc(value) != 0.0;
}

void SetPhotonBits(ObjectBase& object, unsigned int on, unsigned int off, bool value)
{
    object.Flags &= ~(on | off);
    object.Flags |= value ? on : off;
}

Vector3d ReadVector(Parser& parser)
{
    double vector[3];
    parser.Parse_Vector(vector);
    return Vector3d(vector);
}

// What a kind keyword sets: the type and, for kinds with cones, the cones'
// defaults; a cylinder light is parallel as well.
struct LightKind
{
    LightType type;
    bool cones;
    bool parallel;
    double radius;
    double falloff;
};

static constexpr TokenValue<LightKind> kLightKinds[] = {
    {SPOTLIGHT_TOKEN, {SpotlightSource, true, false, kSpotRadius, kSpotFalloff}},
    {CYLINDER_TOKEN, {CylinderSource, true, true, kCylinderRadius, kCylinderFalloff}},
    {SHADOWLESS_TOKEN, {ShadowlessSource, false, false, 0.0, 0.0}},
};

void SetLightKind(LightSource& light, const LightKind& kind)
{
    light.light_type = kind.type;
    if (kind.parallel)
        light.parallel = true;
    if (kind.cones)
    {
        light.radius = kind.radius;
        light.falloff = kind.falloff;
        light.tightness = 0.0;
    }
}

// radius or falloff: a spotlight's cone is given in degrees and kept as a
// cosine.
double ParseConeAngle(Parser& parser, const LightSource& light, const char* keyword)
{
    if (!ConesApply(light))
        parser.Not_With(keyword, kStandardLight);
    const double value = parser.Parse_Float();
    return light.light_type == SpotlightSource ? std::cos(value * M_PI / 180.0) : value;
}

double ParseTightness(Parser& parser, const LightSource& light)
{
    if (!ConesApply(light))
        parser.Not_With("tightness", kStandardLight);
    return parser.Parse_Float();
}

Vector3d ParsePointAt(Parser& parser, const LightSource& light)
{
    if (!ConesApply(light) && !light.parallel)
        parser.Not_With("point_at", kStandardLight);
    return ReadVector(parser);
}

// One size of the area grid.
int ParseAreaSize(Parser& parser)
{
    const double value = parser.Parse_Float();
    // Truncated, a size below 1 (NaN included) leaves no sample.
    if (!(value >= 1.0))
        parser.Error("Area size must be greater than zero.");
    return parser.Float_To_Int(value, 1, static_cast<int>(kMaxAreaSamples), "Area size is too large.");
}

void ParseAreaLight(Parser& parser, LightSource& light)
{
    light.area_light = true;
    light.axis1 = ReadVector(parser);
    parser.Parse_Comma();
    light.axis2 = ReadVector(parser);
    parser.Parse_Comma();
    const int size1 = ParseAreaSize(parser);
    parser.Parse_Comma();
    const int size2 = ParseAreaSize(parser);
    if (std::int64_t(size1) * size2 > kMaxAreaSamples)
        parser.Error("Area size is too large.");
    light.area_size1 = size1;
    light.area_size2 = size2;
}

// The value of a switch that only area lights use, after the warning given
// when the light is no area light (so far).
bool AreaOnlySwitch(Parser& parser, const LightSource& light, bool value, const char* warning)
{
    if (!light.area_light)
        parser.Warning(0, "%s", warning);
    return value;
}

// The light shines with the map's colours weighted by their values.
void ParseLightColourMap(Parser& parser, LightSource& light)
{
    Destroy_Blend_Map(light.colour_map);
    light.colour_map = nullptr;
    light.colour_map = parser.Parse_Colour_Map();
    float sum[3] = {0.0f, 0.0f, 0.0f};
    const Blend_Map_Struct* map = light.colour_map;
    for (int i = 0; i < map->entry_count; ++i)
    {
        const Blend_Map_Entry& entry = map->entries[i];
        for (int c = 0; c < 3; ++c)
            sum[c] += entry.value * entry.vals.colour[c];
    }
    light.colour = RGBColour(sum[0], sum[1], sum[2]);
}

// The block of looks_like or projected_through: one object with its
// modifiers. A looks_like shape is modelled around the origin and shown
// around the light.
ObjectBase* ParseLightShape(Parser& parser, LightSource& light, bool aroundLight)
{
    parser.Parse_Begin();
    ObjectBase* read = parser.Parse_Object();
    if (read == nullptr)
        parser.Found_Instead_Error("Expected", "object");
    Parser::Object_Guard shape(read);
    light.Type &= ~OBJ_PATCH;
    if (aroundLight)
    {
        TRANSFORM transform;
        Compute_Translation_Transform(&transform, light.center);
        Translate_Object(shape.get(), light.center.data(), &transform);
    }
    return parser.Parse_Object_Mods(shape.release());
}

void ParseLooksLike(Parser& parser, LightSource& light)
{
    if (!light.children.empty())
        parser.Error("Only one looks_like allowed per light_source.");
    ObjectBase* shape = ParseLightShape(parser, light, true);
    shape->Flags |= FLAG_NO_SHADOW;
    light.children.push_back(shape);
    light.Type |= shape->Type & (OBJ_PATCH | OBJ_TEXTURED);
    light.Flags |= FLAG_NO_SHADOW | FLAG_PHOTON_PASS_THROUGH;
}

void ParseProjectedThrough(Parser& parser, LightSource& light)
{
    if (light.projected_through != nullptr)
        parser.Error("Only one projected through allowed per light_source.");
    light.projected_through = ParseLightShape(parser, light, false);
    light.Flags |= FLAG_NO_SHADOW | FLAG_PHOTON_PASS_THROUGH;
}

// The photons block of a light.
void ParseLightPhotons(Parser& parser, LightSource& light)
{
    struct PhotonBits
    {
        unsigned int on;
        unsigned int off;
    };
    static constexpr TokenValue<PhotonBits> kPhotonSwitches[] = {
        {REFLECTION_TOKEN, {FLAG_PHOTON_REFLECTION_ON, FLAG_PHOTON_REFLECTION_OFF}},
        {REFRACTION_TOKEN, {FLAG_PHOTON_REFRACTION_ON, FLAG_PHOTON_REFRACTION_OFF}},
    };
    parser.Parse_Begin();
    parser.Parse_Keyword_Block(
        [&](int tokenId)
        {
            if (const PhotonBits* bits = FindTokenValue(kPhotonSwitches, tokenId))
                SetPhotonBits(light, bits->on, bits->off, TruncatedNonZero(parser.Parse_Float()));
            else if (tokenId == AREA_LIGHT_TOKEN)
                light.photon_area_light = true;
            else
                return false;
            return true;
        });
}

// A transformation item (the current token) applied to the object.
void TransformObject(Parser& parser, ObjectBase& object)
{
    ObjectBase* const targets[1] = {&object};
    parser.Parse_Object_Transform_Item(targets);
}

void ParseGlobalLights(Parser& parser, ObjectBase& group)
{
    if (parser.Allow_Float(1.0) > 0.5)
        group.Flags &= ~FLAG_LIGHT_GROUP_ONLY;
    else
        group.Flags |= FLAG_LIGHT_GROUP_ONLY;
}

// One item of a light_source statement after its colour; false for a token
// that is none.
bool ParseLightItem(Parser& parser, LightSource& light, int tokenId)
{
    if (const LightKind* kind = FindTokenValue(kLightKinds, tokenId))
    {
        SetLightKind(light, *kind);
        return true;
    }
    switch (tokenId)
    {
    case RADIUS_TOKEN:
        light.radius = ParseConeAngle(parser, light, "radius");
        break;
    case FALLOFF_TOKEN:
        light.falloff = ParseConeAngle(parser, light, "falloff");
        break;
    case TIGHTNESS_TOKEN:
        light.tightness = ParseTightness(parser, light);
        break;
    case POINT_AT_TOKEN:
        light.points_at = ParsePointAt(parser, light);
        break;
    case AREA_LIGHT_TOKEN:
        ParseAreaLight(parser, light);
        break;
    case ADAPTIVE_TOKEN:
        light.adaptive_level = parser.Float_To_Int(parser.Parse_Float(), "adaptive value is out of range.");
        break;
    case JITTER_TOKEN:
        light.jitter = true;
        break;
    case ORIENT_TOKEN:
        light.orient = AreaOnlySwitch(parser, light, true, "Orient only affects area_light");
        break;
    case CIRCULAR_TOKEN:
        light.circular = AreaOnlySwitch(parser, light, true, "Circular only affects area_light");
        break;
    case AREA_ILLUMINATION_TOKEN:
        light.area_illumination = AreaOnlySwitch(parser, light, parser.Allow_Float(1.0) > 0.0,
                                                 "Area_illumination only affects area_light");
        break;
    case PARALLEL_TOKEN:
        light.parallel = true;
        break;
    case FADE_DISTANCE_TOKEN:
        light.fade_distance = parser.Parse_Float();
        break;
    case FADE_POWER_TOKEN:
        light.fade_power = parser.Parse_Float();
        break;
    case MEDIA_ATTENUATION_TOKEN:
        light.media_attenuation = parser.Allow_Float(1.0) > 0.0;
        break;
    case MEDIA_INTERACTION_TOKEN:
        light.media_interaction = parser.Allow_Float(1.0) > 0.0;
        break;
    case COLOUR_MAP_TOKEN:
        ParseLightColourMap(parser, light);
        break;
    case LOOKS_LIKE_TOKEN:
        ParseLooksLike(parser, light);
        break;
    case PROJECTED_THROUGH_TOKEN:
        ParseProjectedThrough(parser, light);
        break;
    case PHOTONS_TOKEN:
        ParseLightPhotons(parser, light);
        break;
    case ROTATE_TOKEN:
    case SCALE_TOKEN:
    case TRANSLATE_TOKEN:
    case TRANSFORM_TOKEN:
    case MATRIX_TOKEN:
        TransformObject(parser, light);
        break;
    default:
        return false;
    }
    return true;
}

} // namespace

ObjectBase* Parser::Parse_Light_Source()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new LightSource());
    LightSource& light = static_cast<LightSource&>(*guard);

    light.center = ReadVector(*this);
    Check_Finite("light_source", light.center);
    Parse_Comma();
    Parse_Colour(light.colour);

    Parse_Keyword_Items([&](int tokenId) { return ParseLightItem(*this, light, tokenId); });
    Note_Nesting_Depth(&light);
    Parse_End();

    const Vector3d offset = light.points_at - light.center;
    const double length = offset.length();
    light.direction = length > kMinDirectionLength ? offset / length : offset;

    // A circular light with too few samples loses circular when the light is
    // finished, with a warning; it is not refused here.
    return guard.release();
}

ObjectBase* Parser::Parse_Light_Group()
{
    Parse_Begin();

    Object_Guard guard(new CSGUnion());
    auto& group = static_cast<CSGUnion&>(*guard);
    group.Type |= OBJ_LIGHT_GROUP;
    group.Flags |= FLAG_LIGHT_GROUP_ONLY;

    for (;;)
    {
        ObjectBase* read = Parse_Object();
        if (read == nullptr)
            break;
        Object_Guard child(read);
        if ((child->Type & OBJ_LIGHT_SOURCE) != 0)
            child->Type |= OBJ_LIGHT_IN_GROUP;
        child->Type |= OBJ_CHILD;
        group.children.push_back(child.get());
        (void)child.release();
    }

    Note_Nesting_Depth(&group);
    Promote_Local_Lights(&group);
    group.Compute_BBox();

    Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case ROTATE_TOKEN:
            case SCALE_TOKEN:
            case TRANSLATE_TOKEN:
            case TRANSFORM_TOKEN:
            case MATRIX_TOKEN:
                TransformObject(*this, group);
                break;
            case PHOTONS_TOKEN:
                Parse_Photons_Mods(&group);
                break;
            case GLOBAL_LIGHTS_TOKEN:
                ParseGlobalLights(*this, group);
                break;
            default:
                return false;
            }
            return true;
        });

    Set_CSG_Children_Flag(&group, group.Flags & FLAG_LIGHT_GROUP_ONLY, FLAG_LIGHT_GROUP_ONLY,
                          kLightGroupOnlyGiven);
    Parse_End();
    return guard.release();
}

} // namespace qel
