// Interiors, media, densities, fog, rainbows and sky spheres.
#include <cmath>
#include <memory>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/lighting/media.h"
#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/scene/atmosphere.h"
#include "backend/texture/pigment.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Degrees to half the angle in radians, the form in which the rainbow's arc
// and falloff angles are kept.
constexpr double kHalfDegreesToRadians = 0.008726646259971648;
constexpr double kDegreesToRadians = 0.017453292519943295;
// Where an arc or falloff angle that was never given stands: a whole arc.
constexpr double kRainbowDefaultHalfAngle = 180.0 * kHalfDegreesToRadians;

struct FogRelease
{
    void operator()(Fog_Struct* fog) const { Destroy_Fog(fog); }
};
struct RainbowRelease
{
    void operator()(Rainbow_Struct* rainbow) const { Destroy_Rainbow(rainbow); }
};
struct SkysphereRelease
{
    void operator()(Skysphere_Struct* sky) const { Destroy_Skysphere(sky); }
};
struct PigmentRelease
{
    void operator()(Pigment_Struct* pigment) const { Destroy_Pigment(pigment); }
};

} // namespace

void Parser::Parse_Interior(Interior** interior)
{
    Parse_Begin();

    Get_Token();
    if (Token.Token_Id == INTERIOR_ID_TOKEN)
    {
        const Interior* named = Token_Value<Interior>("Interior");
        Interior* copy = new Interior(*named);
        Destroy_Interior(*interior);
        *interior = copy;
    }
    else
    {
        Unget_Token();
        if (*interior == nullptr)
            *interior = new Interior();
        else if ((*interior)->references > 1)
        {
            // Shared with other objects: changes go to a copy of its own.
            Interior* copy = new Interior(**interior);
            Destroy_Interior(*interior);
            *interior = copy;
        }
    }
    Interior* in = *interior;

    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case IOR_TOKEN:
            in->ior = static_cast<float>(Parse_Float());
            break;
        case DISPERSION_TOKEN:
            in->dispersion = static_cast<float>(Parse_Float());
            break;
        case DISPERSION_SAMPLES_TOKEN:
        {
            const double samples = Parse_Float();
            if (samples < 2.0)
                Error("Dispersion samples minimum is 2.");
            in->dispersion_samples =
                Float_To_Int(samples, 2, INT_MAX, "Number of dispersion samples is out of integer range.");
            break;
        }
        case CAUSTICS_TOKEN:
            in->caustics = static_cast<float>(Parse_Float() * 45.0);
            break;
        case FADE_DISTANCE_TOKEN:
            in->fade_distance = static_cast<float>(Parse_Float());
            break;
        case FADE_POWER_TOKEN:
            in->fade_power = static_cast<float>(Parse_Float());
            break;
        case FADE_COLOUR_TOKEN:
        {
            qel_base::GenericRGBColour<float> colour;
            Parse_Colour(colour);
            in->fade_colour[0] = colour.red();
            in->fade_colour[1] = colour.green();
            in->fade_colour[2] = colour.blue();
            break;
        }
        case REFRACTION_TOKEN:
            Warn_Compat(
                0, "Refraction value unnecessary to turn on refraction.\nTo attenuate, the fade_power and "
                   "fade_distance keywords should be specified in 'interior{...}' statement.");
            in->refraction = static_cast<float>(Parse_Float());
            break;
        case MEDIA_TOKEN:
            Parse_Media(in->media);
            break;
        default:
            Unget_Token();
            more = false;
            break;
        }
    }

    Parse_End();
}

void Parser::Parse_Media(std::vector<Media>& media)
{
    Media medium;

    Parse_Begin();

    Get_Token();
    if (Token.Token_Id == MEDIA_ID_TOKEN)
    {
        const Media* named = Token_Value<Media>("Media");
        medium = *named;
    }
    else
    {
        Unget_Token();
        if (sceneData->languageVersion >= 350)
        {
            medium.intervals = 1;
            medium.min_samples = 10;
            medium.max_samples = 10;
            medium.sample_method = 3;
        }
    }

    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case METHOD_TOKEN:
            medium.sample_method = static_cast<unsigned short>(
                Float_To_Int(Parse_Float(), 1, 3, "Sample method choices are 1, 2, or 3."));
            break;
        case INTERVALS_TOKEN:
        {
            const double intervals = Parse_Float();
            if (intervals < 1.0)
                Error("At least one interval is needed in media.");
            medium.intervals =
                Float_To_Int(intervals, 1, INT_MAX, "Number of media intervals is out of integer range.");
            break;
        }
        case SAMPLES_TOKEN:
        {
            const double least = Parse_Float();
            Parse_Comma();
            const double most = Allow_Float(least);
            if (least < 1.0)
                Error("At least one sample per interval is needed in media.");
            const int minimum =
                Float_To_Int(least, 1, INT_MAX, "Number of media samples is out of integer range.");
            const int maximum = Float_To_Int(most, "Number of media samples is out of integer range.");
            if (maximum < minimum)
                Error("Maximum number of samples per interval smaller than minimum number.");
            medium.min_samples = minimum;
            medium.max_samples = maximum;
            break;
        }
        case CONFIDENCE_TOKEN:
        {
            const double confidence = Parse_Float();
            if (!(confidence >= 0.0 && confidence < 1.0))
                Error("Illegal confidence value in media.");
            medium.confidence = confidence;
            break;
        }
        case VARIANCE_TOKEN:
            medium.variance = Parse_Float();
            break;
        case RATIO_TOKEN:
            medium.ratio = Parse_Float();
            break;
        case JITTER_TOKEN:
            medium.jitter = Parse_Float();
            break;
        case AA_THRESHOLD_TOKEN:
        {
            const double threshold = Parse_Float();
            if (!(threshold > 0.0))
                Error("aa_threshold in media must be greater than zero.");
            medium.aa_threshold = threshold;
            break;
        }
        case AA_LEVEL_TOKEN:
        {
            const double level = Parse_Float();
            if (level < 1.0)
                Error("aa_level in media must be at least one.");
            medium.aa_level = Float_To_Int(level, 1, INT_MAX, "aa_level in media is out of integer range.");
            break;
        }
        case COLLECT_TOKEN:
            medium.ignore_photons = Allow_Float(1.0) > 0.0 ? 0 : 1;
            break;
        case ABSORPTION_TOKEN:
            Parse_Colour(medium.absorption);
            break;
        case EMISSION_TOKEN:
            Parse_Colour(medium.emission);
            break;
        case SCATTERING_TOKEN:
        {
            Parse_Begin();
            const double type = Parse_Float();
            // Unknown types scatter as the default type: the value never
            // reaches the tables of the known ones.
            if (type >= 1.0 && type < 6.0)
                medium.type = static_cast<int>(type);
            else
            {
                Warning(0, "Unknown atmospheric scattering type.");
                medium.type = ISOTROPIC_SCATTERING;
            }
            Parse_Comma();
            Parse_Colour(medium.scattering);
            for (bool options = true; options;)
            {
                Get_Token();
                switch (Token.Token_Id)
                {
                case ECCENTRICITY_TOKEN:
                    if (medium.type != HENYEY_GREENSTEIN_SCATTERING)
                        Error("Eccentricity cannot be used with this scattering type.");
                    medium.eccentricity = Parse_Float();
                    break;
                case EXTINCTION_TOKEN:
                    medium.extinction_factor = Parse_Float();
                    break;
                default:
                    Unget_Token();
                    options = false;
                    break;
                }
            }
            Parse_End();
            break;
        }
        case DENSITY_TOKEN:
            Parse_Begin();
            Parse_Media_Density_Pattern(&medium.density);
            Parse_End();
            break;
        default:
        {
            Transform_Struct transform;
            if (Parse_Transform_Item(transform) == TransformItem::None)
            {
                Unget_Token();
                more = false;
                break;
            }
            Transform_Density(medium.density, &transform);
            break;
        }
        }
    }

    Parse_End();
    media.push_back(medium);
}

void Parser::Parse_Media_Density_Pattern(Pigment_Struct** density)
{
    std::unique_ptr<Pigment_Struct, PigmentRelease> pigment;

    Get_Token();
    if (Token.Token_Id == DENSITY_ID_TOKEN)
    {
        const Pigment_Struct* named = Token_Value<Pigment_Struct>("Density");
        pigment.reset(Copy_Pigment(named));
    }
    else
    {
        Unget_Token();
        pigment.reset(Create_Pigment());
    }

    Parse_Pattern(&pigment->pattern, DensityBlendMap);

    // A copied identifier may be a chain: the old list goes after its tail.
    Pattern_Struct* tail = &pigment->pattern;
    while (tail->next != nullptr)
        tail = tail->next;
    tail->next = *density != nullptr ? &(*density)->pattern : nullptr;
    *density = pigment.release();
}

Fog_Struct* Parser::Parse_Fog()
{
    Parse_Begin();

    std::unique_ptr<Fog_Struct, FogRelease> fog;
    Get_Token();
    if (Token.Token_Id == FOG_ID_TOKEN)
    {
        const Fog_Struct* named = Token_Value<Fog_Struct>("Fog");
        fog.reset(Copy_Fog(named));
        fog->next = nullptr;
    }
    else
    {
        Unget_Token();
        fog.reset(Create_Fog());
    }

    auto turbulence = [this, &fog]() -> Turb_Struct*
    {
        if (fog->turbulence == nullptr)
            fog->turbulence = static_cast<Turb_Struct*>(Create_Warp(ClassicTurbulenceWarp));
        return fog->turbulence;
    };

    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case DISTANCE_TOKEN:
            fog->distance = Parse_Float();
            break;
        case FLOAT_FUNCT_TOKEN:
        case FUNCT_ID_TOKEN:
        case DASH_TOKEN:
        case EXCLAMATION_TOKEN:
        case LEFT_PAREN_TOKEN:
        case PLUS_TOKEN:
            Warning(150, "Should use distance keyword.");
            Unget_Token();
            fog->distance = Parse_Float();
            break;
        case COLOUR_KEY_TOKEN:
        case COLOUR_TOKEN:
        case COLOUR_ID_TOKEN:
            Unget_Token();
            Parse_Colour(fog->colour);
            break;
        case FOG_TYPE_TOKEN:
        {
            const double type = Parse_Float();
            // An unknown type is fogged as the default type.
            if (type >= 1.0 && type < 3.0)
                fog->fog_type = static_cast<std::int32_t>(type);
            else
            {
                Warning(0, "Unknown fog type.");
                fog->fog_type = CONSTANT_FOG;
            }
            break;
        }
        case FOG_ALT_TOKEN:
            fog->fog_alt = Parse_Float();
            break;
        case FOG_OFFSET_TOKEN:
            fog->fog_offset = Parse_Float();
            break;
        case TURB_DEPTH_TOKEN:
            fog->turb_depth = static_cast<float>(Parse_Float());
            break;
        case TURBULENCE_TOKEN:
        {
            double vector[3];
            Parse_Vector(vector);
            turbulence()->turbulence = Vector3d(vector);
            break;
        }
        case OCTAVES_TOKEN:
        {
            const double octaves = Parse_Float();
            turbulence()->octaves = !(octaves >= 1.0) ? 1 : octaves > 10.0 ? 10 : static_cast<int>(octaves);
            break;
        }
        case OMEGA_TOKEN:
            turbulence()->omega = static_cast<float>(Parse_Float());
            break;
        case LAMBDA_TOKEN:
            turbulence()->lambda = static_cast<float>(Parse_Float());
            break;
        case UP_TOKEN:
        {
            double vector[3];
            Parse_Vector(vector);
            fog->up = Vector3d(vector);
            break;
        }
        case TRANSLATE_TOKEN:
        {
            double vector[3];
            Parse_Vector(vector);
            Warning(0, "A fog's up vector can't be translated.");
            break;
        }
        default:
        {
            Transform_Struct transform;
            if (Parse_Transform_Item(transform) == TransformItem::None)
            {
                Unget_Token();
                more = false;
                break;
            }
            MTransDirection(fog->up, fog->up, &transform);
            break;
        }
        }
    }

    Parse_End();

    // Ground fog measures heights along up and scales them by fog_alt: both
    // must be usable.
    if (!(fog->up.lengthSqr() >= 1e-10))
        Error("Fog's up vector is zero.");
    fog->up.normalize();
    if (fog->fog_type == GROUND_FOG && !(fog->fog_alt > 0.0))
        Error("fog_alt in ground fog must be greater than zero.");

    return fog.release();
}

Rainbow_Struct* Parser::Parse_Rainbow()
{
    Parse_Begin();

    std::unique_ptr<Rainbow_Struct, RainbowRelease> rainbow;
    Get_Token();
    if (Token.Token_Id == RAINBOW_ID_TOKEN)
    {
        const Rainbow_Struct* named = Token_Value<Rainbow_Struct>("Rainbow");
        rainbow.reset(Copy_Rainbow(named));
        rainbow->next = nullptr;
    }
    else
    {
        Unget_Token();
        rainbow.reset(Create_Rainbow());
        // Unset angles are kept in the unit of set ones.
        rainbow->arc_angle = kRainbowDefaultHalfAngle;
        rainbow->falloff_angle = kRainbowDefaultHalfAngle;
    }
    Rainbow_Struct* bow = rainbow.get();

    bool arcGiven = false;
    bool falloffGiven = false;
    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case DIRECTION_TOKEN:
        {
            double vector[3];
            Parse_Vector(vector);
            bow->direction = Vector3d(vector);
            break;
        }
        case UP_TOKEN:
        {
            double vector[3];
            Parse_Vector(vector);
            bow->up = Vector3d(vector);
            break;
        }
        case DISTANCE_TOKEN:
            bow->distance = Parse_Float();
            break;
        case JITTER_TOKEN:
            bow->jitter = Parse_Float();
            break;
        case ANGLE_TOKEN:
            bow->angle = Parse_Float();
            break;
        case WIDTH_TOKEN:
            bow->width = Parse_Float();
            break;
        case ARC_ANGLE_TOKEN:
        {
            const double angle = Parse_Float();
            if (!(angle >= 0.0 && angle <= 360.0))
                Error("Illegal arc angle in rainbow (Use value from 0 to 360 degrees).");
            bow->arc_angle = angle * kHalfDegreesToRadians;
            arcGiven = true;
            break;
        }
        case FALLOFF_ANGLE_TOKEN:
        {
            const double angle = Parse_Float();
            if (!(angle >= 0.0 && angle <= 360.0))
                Error("Illegal falloff angle in rainbow (Use value from 0 to 360 degrees).");
            bow->falloff_angle = angle * kHalfDegreesToRadians;
            falloffGiven = true;
            break;
        }
        case COLOUR_MAP_TOKEN:
        {
            std::unique_ptr<Pigment_Struct, PigmentRelease> pigment(Create_Pigment());
            pigment->pattern.type = GradientPattern;
            pigment->pattern.vals.gradient[0] = 1.0;
            pigment->pattern.vals.gradient[1] = 0.0;
            pigment->pattern.vals.gradient[2] = 0.0;
            pigment->pattern.blend_map = Parse_Colour_Map();
            Destroy_Pigment(bow->pigment);
            bow->pigment = pigment.release();
            break;
        }
        default:
            Unget_Token();
            more = false;
            break;
        }
    }

    Parse_End();

    if (arcGiven && !falloffGiven)
        bow->falloff_angle = bow->arc_angle;
    else if (bow->arc_angle < bow->falloff_angle)
        Error("Arc angle is smaller than falloff angle in rainbow.");
    bow->falloff_width = bow->arc_angle - bow->falloff_angle;

    if (!(bow->direction.lengthSqr() >= 1e-10))
        Error("Rainbow's direction vector is zero.");
    if (!(bow->up.lengthSqr() >= 1e-10))
        Error("Rainbow's up vector is zero.");
    bow->direction.normalize();
    bow->up.normalize();
    if (std::fabs(1.0 - std::fabs(dot(bow->direction, bow->up))) < 1e-10)
        Error("Rainbow's up and direction vector are co-linear.");

    bow->right = cross(bow->up, bow->direction);
    bow->up = cross(bow->direction, bow->right);
    bow->right.normalize();
    bow->up.normalize();

    bow->angle = (bow->angle - bow->width / 2.0) * kDegreesToRadians;
    bow->width = bow->width * kDegreesToRadians;

    return rainbow.release();
}

Skysphere_Struct* Parser::Parse_Skysphere()
{
    Parse_Begin();

    std::unique_ptr<Skysphere_Struct, SkysphereRelease> sky;
    Get_Token();
    if (Token.Token_Id == SKYSPHERE_ID_TOKEN)
    {
        const Skysphere_Struct* named = Token_Value<Skysphere_Struct>("Sky sphere");
        sky.reset(Copy_Skysphere(named));
    }
    else
    {
        Unget_Token();
        sky.reset(Create_Skysphere());
    }

    for (bool more = true; more;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case PIGMENT_TOKEN:
        {
            const std::size_t count = static_cast<std::size_t>(sky->count) + 1;
            sky->pigments = static_cast<Pigment_Struct**>(
                QEL_REALLOC(sky->pigments, count * sizeof(Pigment_Struct*), "sky-sphere pigment"));
            // Counted in at once, so that a failure below frees it with the
            // sky sphere.
            sky->pigments[count - 1] = Create_Pigment();
            sky->count = static_cast<std::int32_t>(count);
            Parse_Begin();
            Parse_Pigment(&sky->pigments[count - 1]);
            Parse_End();
            break;
        }
        case EMISSION_TOKEN:
            Parse_Colour(sky->emission);
            break;
        default:
        {
            Transform_Struct transform;
            if (Parse_Transform_Item(transform) == TransformItem::None)
            {
                Unget_Token();
                more = false;
                break;
            }
            Transform_Skysphere(sky.get(), &transform);
            break;
        }
        }
    }

    Parse_End();

    if (sky->count == 0)
        Error("Empty sky_sphere statement.");

    return sky.release();
}

} // namespace qel
