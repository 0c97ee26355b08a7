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

} // namespace

ObjectBase* Parser::Parse_Light_Source()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard guard(new LightSource());
    LightSource& light = static_cast<LightSource&>(*guard);

    double vector[3];
    Parse_Vector(vector);
    light.center = Vector3d(vector);
    Check_Finite("light_source", light.center);
    Parse_Comma();
    Parse_Colour(light.colour);

    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case SPOTLIGHT_TOKEN:
            light.light_type = SpotlightSource;
            light.radius = kSpotRadius;
            light.falloff = kSpotFalloff;
            light.tightness = 0.0;
            break;

        case CYLINDER_TOKEN:
            light.light_type = CylinderSource;
            light.parallel = true;
            light.radius = kCylinderRadius;
            light.falloff = kCylinderFalloff;
            light.tightness = 0.0;
            break;

        case SHADOWLESS_TOKEN:
            light.light_type = ShadowlessSource;
            break;

        case RADIUS_TOKEN:
        case FALLOFF_TOKEN:
        {
            const bool isRadius = Token.Token_Id == RADIUS_TOKEN;
            if (!ConesApply(light))
                Not_With(isRadius ? "radius" : "falloff", kStandardLight);
            double value = Parse_Float();
            // A spotlight's cone is given in degrees and kept as a cosine.
            if (light.light_type == SpotlightSource)
                value = std::cos(value * M_PI / 180.0);
            (isRadius ? light.radius : light.falloff) = value;
            break;
        }

        case TIGHTNESS_TOKEN:
            if (!ConesApply(light))
                Not_With("tightness", kStandardLight);
            light.tightness = Parse_Float();
            break;

        case POINT_AT_TOKEN:
            if (!ConesApply(light) && !light.parallel)
                Not_With("point_at", kStandardLight);
            Parse_Vector(vector);
            light.points_at = Vector3d(vector);
            break;

        case AREA_LIGHT_TOKEN:
        {
            light.area_light = true;
            Parse_Vector(vector);
            light.axis1 = Vector3d(vector);
            Parse_Comma();
            Parse_Vector(vector);
            light.axis2 = Vector3d(vector);
            Parse_Comma();
            int sizes[2];
            for (int i = 0; i < 2; ++i)
            {
                if (i == 1)
                    Parse_Comma();
                const double value = Parse_Float();
                // Truncated, a size below 1 (NaN included) leaves no sample.
                if (!(value >= 1.0))
                    Error("Area size must be greater than zero.");
                sizes[i] =
                    Float_To_Int(value, 1, static_cast<int>(kMaxAreaSamples), "Area size is too large.");
            }
            if (std::int64_t(sizes[0]) * sizes[1] > kMaxAreaSamples)
                Error("Area size is too large.");
            light.area_size1 = sizes[0];
            light.area_size2 = sizes[1];
            break;
        }

        case ADAPTIVE_TOKEN:
            light.adaptive_level = Float_To_Int(Parse_Float(), "adaptive value is out of range.");
            break;

        case JITTER_TOKEN:
            light.jitter = true;
            break;

        case ORIENT_TOKEN:
            light.orient = true;
            if (!light.area_light)
                Warning(0, "Orient only affects area_light");
            break;

        case CIRCULAR_TOKEN:
            light.circular = true;
            if (!light.area_light)
                Warning(0, "Circular only affects area_light");
            break;

        case AREA_ILLUMINATION_TOKEN:
            light.area_illumination = Allow_Float(1.0) > 0.0;
            if (!light.area_light)
                Warning(0, "Area_illumination only affects area_light");
            break;

        case PARALLEL_TOKEN:
            light.parallel = true;
            break;

        case FADE_DISTANCE_TOKEN:
            light.fade_distance = Parse_Float();
            break;

        case FADE_POWER_TOKEN:
            light.fade_power = Parse_Float();
            break;

        case MEDIA_ATTENUATION_TOKEN:
            light.media_attenuation = Allow_Float(1.0) > 0.0;
            break;

        case MEDIA_INTERACTION_TOKEN:
            light.media_interaction = Allow_Float(1.0) > 0.0;
            break;

        case COLOUR_MAP_TOKEN:
        {
            Destroy_Blend_Map(light.colour_map);
            light.colour_map = nullptr;
            light.colour_map = Parse_Colour_Map();
            // The light shines with the map's colours weighted by their
            // values.
            float sum[3] = {0.0f, 0.0f, 0.0f};
            const Blend_Map_Struct* map = light.colour_map;
            for (int i = 0; i < map->entry_count; ++i)
            {
                const Blend_Map_Entry& entry = map->entries[i];
                for (int c = 0; c < 3; ++c)
                    sum[c] += entry.value * entry.vals.colour[c];
            }
            light.colour = RGBColour(sum[0], sum[1], sum[2]);
            break;
        }

        case LOOKS_LIKE_TOKEN:
        case PROJECTED_THROUGH_TOKEN:
        {
            const bool looksLike = Token.Token_Id == LOOKS_LIKE_TOKEN;
            if (looksLike ? !light.children.empty() : light.projected_through != nullptr)
                Error(looksLike ? "Only one looks_like allowed per light_source."
                                : "Only one projected through allowed per light_source.");
            Parse_Begin();
            ObjectBase* read = Parse_Object();
            if (read == nullptr)
                Found_Instead_Error("Expected", "object");
            Object_Guard shape(read);
            light.Type &= ~OBJ_PATCH;
            if (looksLike)
            {
                // The shape is modelled around the origin and shown around
                // the light.
                TRANSFORM transform;
                Compute_Translation_Transform(&transform, light.center);
                Translate_Object(shape.get(), light.center.data(), &transform);
            }
            ObjectBase* finished = Parse_Object_Mods(shape.release());
            if (looksLike)
            {
                finished->Flags |= FLAG_NO_SHADOW;
                light.children.push_back(finished);
                light.Type |= finished->Type & (OBJ_PATCH | OBJ_TEXTURED);
            }
            else
                light.projected_through = finished;
            light.Flags |= FLAG_NO_SHADOW | FLAG_PHOTON_PASS_THROUGH;
            break;
        }

        case PHOTONS_TOKEN:
            Parse_Begin();
            for (bool inside = true; inside;)
            {
                Get_Token();
                switch (Token.Token_Id)
                {
                case AREA_LIGHT_TOKEN:
                    light.photon_area_light = true;
                    break;
                case REFLECTION_TOKEN:
                    SetPhotonBits(light, FLAG_PHOTON_REFLECTION_ON, FLAG_PHOTON_REFLECTION_OFF,
                                  TruncatedNonZero(Parse_Float()));
                    break;
                case REFRACTION_TOKEN:
                    SetPhotonBits(light, FLAG_PHOTON_REFRACTION_ON, FLAG_PHOTON_REFRACTION_OFF,
                                  TruncatedNonZero(Parse_Float()));
                    break;
                default:
                    inside = false;
                    break;
                }
            }
            Unget_Token();
            Parse_End();
            break;

        case ROTATE_TOKEN:
        case SCALE_TOKEN:
        case TRANSLATE_TOKEN:
        case TRANSFORM_TOKEN:
        case MATRIX_TOKEN:
        {
            ObjectBase* const targets[1] = {&light};
            Parse_Object_Transform_Item(targets);
            break;
        }

        default:
            more = false;
            break;
        }
    }
    Unget_Token();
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

    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case ROTATE_TOKEN:
        case SCALE_TOKEN:
        case TRANSLATE_TOKEN:
        case TRANSFORM_TOKEN:
        case MATRIX_TOKEN:
        {
            ObjectBase* const targets[1] = {&group};
            Parse_Object_Transform_Item(targets);
            break;
        }
        case PHOTONS_TOKEN:
            Parse_Photons_Mods(&group);
            break;
        case GLOBAL_LIGHTS_TOKEN:
            if (Allow_Float(1.0) > 0.5)
                group.Flags &= ~FLAG_LIGHT_GROUP_ONLY;
            else
                group.Flags |= FLAG_LIGHT_GROUP_ONLY;
            break;
        default:
            more = false;
            break;
        }
    }
    Unget_Token();

    Set_CSG_Children_Flag(&group, group.Flags & FLAG_LIGHT_GROUP_ONLY, FLAG_LIGHT_GROUP_ONLY,
                          kLightGroupOnlyGiven);
    Parse_End();
    return guard.release();
}

} // namespace qel
