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
// Twice the constant above; used for the rainbow's angle and width, which are kept as full angles.
constexpr double kDegreesToRadians = 0.017453292519943295;
// Where an arc or falloff angle that was never given stands: a whole arc.
constexpr double kRainbowDefaultHalfAngle = 180.0 * kHalfDegreesToRadians;

// These deleters let a unique_ptr hold an object while its block is being read, so an exception
// part way through destroys it with the matching function. On success the parse method releases it
// to its caller.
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

// Reads into a plain array, the form Parse_Vector takes, and wraps the result.
Vector3d ParseVector3d(Parser& parser)
{
    double vector[3];
    parser.Parse_Vector(vector);
    return Vector3d(vector);
}

// A float that must pass valid, else the error message; written so that NaN
// fails.
double CheckedFloat(Parser& parser, bool (*valid)(double), const char* message)
{
    const double value = parser.Parse_Float();
    // The predicate must be true for good values, so the negation also rejects NaN, for which
    // comparisons are false. The message goes through "%s" so that a percent sign in it is not
    // read as a format.
    if (!valid(value))
        parser.Error("%s", message);
    return value;
}

// ---- interior items ----

void ParseDispersionSamples(Parser& parser, Interior* in)
{
    const double samples = parser.Parse_Float();
    // Too small a count gets its own message; the conversion below then covers values too large
    // for an int.
    if (samples < 2.0)
        parser.Error("Dispersion samples minimum is 2.");
    in->dispersion_samples =
        parser.Float_To_Int(samples, 2, INT_MAX, "Number of dispersion samples is out of integer range.");
}

// Takes over red, green and blue; the interior has no place for further channels here.
void ParseFadeColour(Parser& parser, Interior* in)
{
    qel_base::GenericRGBColour<float> colour;
    parser.Parse_Colour(colour);
    in->fade_colour[0] = colour.red();
    in->fade_colour[1] = colour.green();
    in->fade_colour[2] = colour.blue();
}

// The old keyword still stores its value, but the warning tells the user it is not needed to turn
// refraction on.
void ParseInteriorRefraction(Parser& parser, Interior* in)
{
    parser.Warn_Compat(
        0, "Refraction value unnecessary to turn on refraction.\nTo attenuate, the fade_power and "
           "fade_distance keywords should be specified in 'interior{...}' statement.");
    in->refraction = static_cast<float>(parser.Parse_Float());
}

// ---- media items ----

// The medium a media block starts from: a copy of the media identifier
// standing first, else the defaults of the language version.
void StartMedium(Parser& parser, Media& medium)
{
    // Reads one token ahead. If it is not a media identifier it is put back, so that the keyword
    // block sees it as its first item.
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id == MEDIA_ID_TOKEN)
    {
        // A named medium is taken over whole, and the return keeps the version defaults below from
        // overwriting its settings.
        const Media* named = parser.Token_Value<Media>("Media");
        medium = *named;
        return;
    }
    parser.Unget_Token();
    // From language version 350 on, the medium starts with one interval, ten samples and method 3.
    // For older scenes it keeps what Media's constructor set.
    if (parser.GetSceneData()->languageVersion >= 350)
    {
        medium.intervals = 1;
        medium.min_samples = 10;
        medium.max_samples = 10;
        medium.sample_method = 3;
    }
}

void ParseMediaIntervals(Parser& parser, Media& medium)
{
    // Fractions below one, such as 0.5, are refused before the conversion, where they could no
    // longer be told from zero.
    const double intervals = parser.Parse_Float();
    if (intervals < 1.0)
        parser.Error("At least one interval is needed in media.");
    medium.intervals =
        parser.Float_To_Int(intervals, 1, INT_MAX, "Number of media intervals is out of integer range.");
}

void ParseMediaSamples(Parser& parser, Media& medium)
{
    const double least = parser.Parse_Float();
    parser.Parse_Comma();
    // The first number is passed as the default for the second, so a single value serves as both
    // minimum and maximum: "samples 10" gives 10 and 10.
    const double most = parser.Allow_Float(least);
    if (least < 1.0)
        parser.Error("At least one sample per interval is needed in media.");
    const int minimum =
        parser.Float_To_Int(least, 1, INT_MAX, "Number of media samples is out of integer range.");
    const int maximum = parser.Float_To_Int(most, "Number of media samples is out of integer range.");
    // Compared as integers after conversion, the form in which they are stored. "samples 5, 3"
    // fails here. The medium is changed after both numbers have passed, so the pair is set
    // together.
    if (maximum < minimum)
        parser.Error("Maximum number of samples per interval smaller than minimum number.");
    medium.min_samples = minimum;
    medium.max_samples = maximum;
}

// Zero is allowed but one is not. NaN fails both comparisons and is rejected by CheckedFloat.
bool ConfidenceLevel(double value)
{
    return value >= 0.0 && value < 1.0;
}

// Zero, negative values and NaN fail.
bool Positive(double value)
{
    return value > 0.0;
}

void ParseMediaAaLevel(Parser& parser, Media& medium)
{
    const double level = parser.Parse_Float();
    if (level < 1.0)
        parser.Error("aa_level in media must be at least one.");
    medium.aa_level = parser.Float_To_Int(level, 1, INT_MAX, "aa_level in media is out of integer range.");
}

// The braced scattering block: type, colour and the type's options.
void ParseScattering(Parser& parser, Media& medium)
{
    parser.Parse_Begin();
    // The type must be known before the option block, because whether eccentricity is allowed
    // depends on it. Fractions are cut off, so 2.7 selects type 2, while 6, 0.5 and NaN take the
    // warning branch.
    const double type = parser.Parse_Float();
    // Unknown types scatter as the default type: the value never reaches
    // the tables of the known ones.
    if (type >= 1.0 && type < 6.0)
        medium.type = static_cast<int>(type);
    else
    {
        parser.Warning(0, "Unknown atmospheric scattering type.");
        medium.type = ISOTROPIC_SCATTERING;
    }
    parser.Parse_Comma();
    parser.Parse_Colour(medium.scattering);
    parser.Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case ECCENTRICITY_TOKEN:
                // Tests the type as stored, so an unknown type that was replaced by the isotropic
                // one refuses eccentricity too.
                if (medium.type != HENYEY_GREENSTEIN_SCATTERING)
                    parser.Error("Eccentricity cannot be used with this scattering type.");
                medium.eccentricity = parser.Parse_Float();
                return true;
            case EXTINCTION_TOKEN:
                medium.extinction_factor = parser.Parse_Float();
                return true;
            // The convention of the keyword handlers in these methods: true means the item was
            // used up, false that the token is not one of theirs and nothing after it was read.
            default:
                return false;
            }
        });
}

// Each density block adds to the front of the medium's list, through the pointer whose address is
// passed, so several blocks in one medium accumulate.
void ParseMediaDensity(Parser& parser, Media& medium)
{
    parser.Parse_Begin();
    parser.Parse_Media_Density_Pattern(&medium.density);
    parser.Parse_End();
}

// A transform item of the current token applied to the medium's densities;
// false, reading nothing, for any other token.
bool ParseMediaTransform(Parser& parser, Media& medium)
{
    Transform_Struct transform;
    if (parser.Parse_Transform_Item(transform) == Parser::TransformItem::None)
        return false;
    // Acts on the densities the medium holds at this point, including those from a copied
    // identifier. A density read later in the block is not affected, so the order of items
    // matters.
    Transform_Density(medium.density, &transform);
    return true;
}

// ---- fog items ----

// The fog a fog block starts from, owned by the caller: a copy of the fog
// identifier standing first (unlinked), else a new fog.
Fog_Struct* StartFog(Parser& parser)
{
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id == FOG_ID_TOKEN)
    {
        // The copy is edited, not the named fog, so later uses of the identifier see it unchanged.
        // Clearing next keeps the copy from pointing into whatever list the original stood in.
        const Fog_Struct* named = parser.Token_Value<Fog_Struct>("Fog");
        Fog_Struct* fog = Copy_Fog(named);
        fog->next = nullptr;
        return fog;
    }
    parser.Unget_Token();
    return Create_Fog();
}

// The fog's turbulence, made when first needed.
Turb_Struct* FogTurbulence(Fog_Struct* fog)
{
    // Any of the turbulence, octaves, omega and lambda items may come first, so each goes through
    // here; the later ones find the same warp and add to it.
    if (fog->turbulence == nullptr)
        fog->turbulence = static_cast<Turb_Struct*>(Create_Warp(ClassicTurbulenceWarp));
    return fog->turbulence;
}

// A number standing where a keyword should: the distance.
void ParseBareFogDistance(Parser& parser, Fog_Struct* fog)
{
    parser.Warning(150, "Should use distance keyword.");
    // The token that led here is already part of the number, such as a minus sign or an opening
    // parenthesis. It is put back so that Parse_Float reads the whole expression.
    parser.Unget_Token();
    fog->distance = parser.Parse_Float();
}

void ParseFogColour(Parser& parser, Fog_Struct* fog)
{
    // The colour token just read belongs to the colour itself, so it goes back for Parse_Colour to
    // see.
    parser.Unget_Token();
    parser.Parse_Colour(fog->colour);
}

void ParseFogType(Parser& parser, Fog_Struct* fog)
{
    // Accepts 1 up to but not including 3 and cuts off the fraction, so 2.9 is type 2. NaN fails
    // the range test and gets the default, so the cast sees values that fit.
    const double type = parser.Parse_Float();
    // An unknown type is fogged as the default type.
    if (type >= 1.0 && type < 3.0)
        fog->fog_type = static_cast<std::int32_t>(type);
    else
    {
        parser.Warning(0, "Unknown fog type.");
        fog->fog_type = CONSTANT_FOG;
    }
}

void ParseFogOctaves(Parser& parser, Fog_Struct* fog)
{
    const double octaves = parser.Parse_Float();
    // Limits the count to 1 to 10 before the cast, which would be undefined for a huge value. The
    // negated test sends NaN to 1. So 0.5 gives 1, 3.7 gives 3 and 25 gives 10.
    FogTurbulence(fog)->octaves = !(octaves >= 1.0) ? 1 : octaves > 10.0 ? 10 : static_cast<int>(octaves);
}

void ParseFogTranslate(Parser& parser)
{
    // The vector is read and dropped. Without this its tokens would be left for the keyword block
    // to stumble over.
    ParseVector3d(parser);
    parser.Warning(0, "A fog's up vector can't be translated.");
}

// A transform item of the current token applied to the fog's up vector;
// false, reading nothing, for any other token.
bool ParseFogTransform(Parser& parser, Fog_Struct* fog)
{
    Transform_Struct transform;
    if (parser.Parse_Transform_Item(transform) == Parser::TransformItem::None)
        return false;
    // Source and target are the same vector. The result may have any length; FinishFog brings it
    // back to one after the block.
    MTransDirection(fog->up, fog->up, &transform);
    return true;
}

// Ground fog measures heights along up and scales them by fog_alt: both
// must be usable.
void FinishFog(Parser& parser, Fog_Struct* fog)
{
    // The limit is on the squared length, so it refuses vectors shorter than about 1e-5, and
    // through the negation also NaN. It has to come before normalize, which divides by the length.
    if (!(fog->up.lengthSqr() >= 1e-10))
        parser.Error("Fog's up vector is zero.");
    fog->up.normalize();
    // Checked after the whole block because fog_type and fog_alt may come in either order. Other
    // fog types accept any fog_alt.
    if (fog->fog_type == GROUND_FOG && !(fog->fog_alt > 0.0))
        parser.Error("fog_alt in ground fog must be greater than zero.");
}

// ---- rainbow items ----

// The rainbow a rainbow block starts from, owned by the caller: a copy of
// the rainbow identifier standing first (unlinked), else a new rainbow.
Rainbow_Struct* StartRainbow(Parser& parser)
{
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id == RAINBOW_ID_TOKEN)
    {
        // As with fog, the named rainbow stays untouched and the copy is cut loose from any list.
        // Its arc and falloff angles are already half angles in radians, so it returns before the
        // defaults are set.
        const Rainbow_Struct* named = parser.Token_Value<Rainbow_Struct>("Rainbow");
        Rainbow_Struct* rainbow = Copy_Rainbow(named);
        rainbow->next = nullptr;
        return rainbow;
    }
    parser.Unget_Token();
    Rainbow_Struct* rainbow = Create_Rainbow();
    // Unset angles are kept in the unit of set ones.
    rainbow->arc_angle = kRainbowDefaultHalfAngle;
    rainbow->falloff_angle = kRainbowDefaultHalfAngle;
    return rainbow;
}

// An arc or falloff angle in degrees, kept as half the angle in radians.
double ParseRainbowAngle(Parser& parser, const char* message, bool& given)
{
    const double angle = parser.Parse_Float();
    // Both limits are allowed and NaN is refused. A full angle of 90 degrees is returned as about
    // 0.785, which is 45 degrees in radians.
    if (!(angle >= 0.0 && angle <= 360.0))
        parser.Error("%s", message);
    // Lets FinishRainbow tell an angle written in this block from a default or copied one.
    given = true;
    return angle * kHalfDegreesToRadians;
}

// The colour map, along the rainbow's width.
void ParseRainbowColourMap(Parser& parser, Rainbow_Struct* bow)
{
    // Held by a unique_ptr while the colour map is read, so an error there frees the new pigment
    // and leaves the rainbow with its old one.
    std::unique_ptr<Pigment_Struct, PigmentRelease> pigment(Create_Pigment());
    pigment->pattern.type = GradientPattern;
    // A gradient along x, so the map is looked up by the first coordinate alone.
    pigment->pattern.vals.gradient[0] = 1.0;
    pigment->pattern.vals.gradient[1] = 0.0;
    pigment->pattern.vals.gradient[2] = 0.0;
    pigment->pattern.blend_map = parser.Parse_Colour_Map();
    // The old pigment, from a copied rainbow or an earlier colour map in the same block, goes once
    // the new one is complete. The last map given wins.
    Destroy_Pigment(bow->pigment);
    bow->pigment = pigment.release();
}

// The angles' falloff width and the rainbow's frame of direction, up and
// right, with the checks they need.
void FinishRainbow(Parser& parser, Rainbow_Struct* bow, bool arcGiven, bool falloffGiven)
{
    // With an arc alone, the falloff starts at the arc's end and has width 0. A falloff alone is
    // checked against the default or copied arc: 270 degrees against the default 360 - 180 = 180
    // fails. An arc of 120 and a falloff of 30 leave a width of 45 degrees in radians, about
    // 0.785.
    if (arcGiven && !falloffGiven)
        bow->falloff_angle = bow->arc_angle;
    else if (bow->arc_angle < bow->falloff_angle)
        parser.Error("Arc angle is smaller than falloff angle in rainbow.");
    bow->falloff_width = bow->arc_angle - bow->falloff_angle;

    if (!(bow->direction.lengthSqr() >= 1e-10))
        parser.Error("Rainbow's direction vector is zero.");
    if (!(bow->up.lengthSqr() >= 1e-10))
        parser.Error("Rainbow's up vector is zero.");
    // Both must have length one before the test below, where a dot product of 1 or -1 means they
    // are parallel or opposed. Such a pair spans no plane and its cross product would vanish.
    bow->direction.normalize();
    bow->up.normalize();
    if (std::fabs(1.0 - std::fabs(dot(bow->direction, bow->up))) < 1e-10)
        parser.Error("Rainbow's up and direction vector are co-linear.");

    // right is perpendicular to both inputs, then up is rebuilt perpendicular to direction and
    // right. direction keeps its place and up is tilted to fit: direction (0, 0, 1) with up along
    // (0, 1, 1) ends as right (1, 0, 0) and up (0, 1, 0).
    bow->right = cross(bow->up, bow->direction);
    bow->up = cross(bow->direction, bow->right);
    // The cross product of two unit vectors that are not at right angles is shorter than one, so
    // both results are scaled again.
    bow->right.normalize();
    bow->up.normalize();

    // Moves the angle from the middle of the bow to its inner edge. This must precede the next
    // line, since both operands have to be in degrees here: angle 42 and width 5 give 39.5
    // degrees, about 0.689 radians.
    bow->angle = (bow->angle - bow->width / 2.0) * kDegreesToRadians;
    bow->width = bow->width * kDegreesToRadians;
}

// ---- sky sphere items ----

void ParseSkyPigment(Parser& parser, Skysphere_Struct* sky)
{
    // The array grows by one pointer for each pigment item. The count on the sky sphere is left
    // alone until the new slot holds a pigment, so the destroy function never meets an unset
    // pointer.
    const std::size_t count = static_cast<std::size_t>(sky->count) + 1;
    sky->pigments = static_cast<Pigment_Struct**>(
        QEL_REALLOC(sky->pigments, count * sizeof(Pigment_Struct*), "sky-sphere pigment"));
    // Counted in at once, so that a failure below frees it with the sky
    // sphere.
    sky->pigments[count - 1] = Create_Pigment();
    sky->count = static_cast<std::int32_t>(count);
    parser.Parse_Begin();
    // Passes the address of the slot, so that a pigment put in place of the new one lands in the
    // sky sphere's array.
    parser.Parse_Pigment(&sky->pigments[count - 1]);
    parser.Parse_End();
}

// A transform item of the current token applied to the sky sphere; false,
// reading nothing, for any other token.
bool ParseSkyTransform(Parser& parser, Skysphere_Struct* sky)
{
    Transform_Struct transform;
    if (parser.Parse_Transform_Item(transform) == Parser::TransformItem::None)
        return false;
    // Applied as soon as it is read, to the sky sphere as it stands then; items that follow come
    // too late for it.
    Transform_Skysphere(sky, &transform);
    return true;
}

} // namespace

// Works on the caller's pointer: a null one receives a new interior, an existing one is extended
// or replaced. On return *interior points to an interior that this block could change without
// touching another object's.
void Parser::Parse_Interior(Interior** interior)
{
    Parse_Begin();

    Get_Token();
    if (Token.Token_Id == INTERIOR_ID_TOKEN)
    {
        const Interior* named = Token_Value<Interior>("Interior");
        // The copy is made before the old interior is given up, so the old one remains in place if
        // copying throws, and the name may even refer to it.
        Interior* copy = new Interior(*named);
        Destroy_Interior(*interior);
        *interior = copy;
    }
    else
    {
        Unget_Token();
        // Three cases: none yet, so a new one is made; one shared by several owners, so it is
        // copied; or one with a single owner, which is edited in place and keeps its earlier
        // settings.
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
    // Taken after the pointer has its final value, because the handler below writes through it. A
    // repeated item overwrites the earlier value, except media, which adds up.
    Interior* in = *interior;

    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case IOR_TOKEN:
                in->ior = static_cast<float>(Parse_Float());
                break;
            case DISPERSION_TOKEN:
                in->dispersion = static_cast<float>(Parse_Float());
                break;
            case DISPERSION_SAMPLES_TOKEN:
                ParseDispersionSamples(*this, in);
                break;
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
                ParseFadeColour(*this, in);
                break;
            case REFRACTION_TOKEN:
                ParseInteriorRefraction(*this, in);
                break;
            case MEDIA_TOKEN:
                // Appends to the interior's list, so each media block in the interior adds one
                // more medium.
                Parse_Media(in->media);
                break;
            default:
                return false;
            }
            return true;
        });
}

// Builds the medium in a local and appends it at the end, so a block that fails leaves the
// caller's list as it was.
void Parser::Parse_Media(std::vector<Media>& media)
{
    Media medium;
    Parse_Begin();
    StartMedium(*this, medium);

    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case METHOD_TOKEN:
                // The bounds 1 and 3 go into the conversion, so a value that passes fits the
                // narrow type.
                medium.sample_method = static_cast<unsigned short>(
                    Float_To_Int(Parse_Float(), 1, 3, "Sample method choices are 1, 2, or 3."));
                break;
            case INTERVALS_TOKEN:
                ParseMediaIntervals(*this, medium);
                break;
            case SAMPLES_TOKEN:
                ParseMediaSamples(*this, medium);
                break;
            case CONFIDENCE_TOKEN:
                medium.confidence =
                    CheckedFloat(*this, ConfidenceLevel, "Illegal confidence value in media.");
                break;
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
                medium.aa_threshold =
                    CheckedFloat(*this, Positive, "aa_threshold in media must be greater than zero.");
                break;
            case AA_LEVEL_TOKEN:
                ParseMediaAaLevel(*this, medium);
                break;
            case COLLECT_TOKEN:
                // The keyword states the opposite of the stored flag: "collect on", or collect
                // alone, gives ignore_photons 0, and "collect off" gives 1.
                medium.ignore_photons = Allow_Float(1.0) > 0.0 ? 0 : 1;
                break;
            case ABSORPTION_TOKEN:
                Parse_Colour(medium.absorption);
                break;
            case EMISSION_TOKEN:
                Parse_Colour(medium.emission);
                break;
            case SCATTERING_TOKEN:
                ParseScattering(*this, medium);
                break;
            case DENSITY_TOKEN:
                ParseMediaDensity(*this, medium);
                break;
            default:
                // Tokens unknown to the switch may still be transforms. The helper's answer is
                // passed on: true when it applied one, false to end the block.
                return ParseMediaTransform(*this, medium);
            }
            return true;
        });

    media.push_back(medium);
}

// Puts one density, or a named chain of them, at the front of the list that density points to. The
// new part is owned locally while it is read, so an error leaves the list unchanged.
void Parser::Parse_Media_Density_Pattern(Pigment_Struct** density)
{
    std::unique_ptr<Pigment_Struct, PigmentRelease> pigment;

    Get_Token();
    if (Token.Token_Id == DENSITY_ID_TOKEN)
    {
        const Pigment_Struct* named = Token_Value<Pigment_Struct>("Density");
        // Copied because the pattern items that follow, and the link set below, would otherwise
        // alter the named density.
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
    // The links join patterns, not pigments, hence the address of the old head's pattern; an empty
    // list ends the chain with null. A chain C, D read onto a list A, B gives C, D, A, B.
    tail->next = *density != nullptr ? &(*density)->pattern : nullptr;
    *density = pigment.release();
}

// Returns a new fog that the caller owns. The items may come in any order, and what depends on
// several of them is left to FinishFog.
Fog_Struct* Parser::Parse_Fog()
{
    Parse_Begin();

    // The smart pointer owns the fog until the end, while f is the plain pointer used by the
    // handler.
    std::unique_ptr<Fog_Struct, FogRelease> fog(StartFog(*this));
    Fog_Struct* f = fog.get();

    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case DISTANCE_TOKEN:
                f->distance = Parse_Float();
                break;
            // These are the tokens that can open a numeric expression: a function, a sign, a
            // negation or a parenthesis. None is a fog keyword, so the number is taken as the
            // distance.
            case FLOAT_FUNCT_TOKEN:
            case FUNCT_ID_TOKEN:
            case DASH_TOKEN:
            case EXCLAMATION_TOKEN:
            case LEFT_PAREN_TOKEN:
            case PLUS_TOKEN:
                ParseBareFogDistance(*this, f);
                break;
            case COLOUR_KEY_TOKEN:
            case COLOUR_TOKEN:
            case COLOUR_ID_TOKEN:
                ParseFogColour(*this, f);
                break;
            case FOG_TYPE_TOKEN:
                ParseFogType(*this, f);
                break;
            case FOG_ALT_TOKEN:
                f->fog_alt = Parse_Float();
                break;
            case FOG_OFFSET_TOKEN:
                f->fog_offset = Parse_Float();
                break;
            case TURB_DEPTH_TOKEN:
                f->turb_depth = static_cast<float>(Parse_Float());
                break;
            case TURBULENCE_TOKEN:
                FogTurbulence(f)->turbulence = ParseVector3d(*this);
                break;
            case OCTAVES_TOKEN:
                ParseFogOctaves(*this, f);
                break;
            case OMEGA_TOKEN:
                FogTurbulence(f)->omega = static_cast<float>(Parse_Float());
                break;
            case LAMBDA_TOKEN:
                FogTurbulence(f)->lambda = static_cast<float>(Parse_Float());
                break;
            case UP_TOKEN:
                f->up = ParseVector3d(*this);
                break;
            case TRANSLATE_TOKEN:
                ParseFogTranslate(*this);
                break;
            default:
                return ParseFogTransform(*this, f);
            }
            return true;
        });

    // Still under the smart pointer's ownership, so an error in the final checks frees the fog.
    FinishFog(*this, f);
    return fog.release();
}

// Returns a new rainbow that the caller owns. Angles are gathered as written, and FinishRainbow
// derives the falloff width and the frame after the last item.
Rainbow_Struct* Parser::Parse_Rainbow()
{
    Parse_Begin();

    std::unique_ptr<Rainbow_Struct, RainbowRelease> rainbow(StartRainbow(*this));
    Rainbow_Struct* bow = rainbow.get();

    // Set by ParseRainbowAngle through references, and read after the block. They stay false for
    // angles that come from a copied rainbow, so a copy given just a new arc takes that arc as its
    // falloff too.
    bool arcGiven = false;
    bool falloffGiven = false;
    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case DIRECTION_TOKEN:
                bow->direction = ParseVector3d(*this);
                break;
            case UP_TOKEN:
                bow->up = ParseVector3d(*this);
                break;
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
                bow->arc_angle = ParseRainbowAngle(
                    *this, "Illegal arc angle in rainbow (Use value from 0 to 360 degrees).", arcGiven);
                break;
            case FALLOFF_ANGLE_TOKEN:
                bow->falloff_angle = ParseRainbowAngle(
                    *this, "Illegal falloff angle in rainbow (Use value from 0 to 360 degrees).",
                    falloffGiven);
                break;
            case COLOUR_MAP_TOKEN:
                ParseRainbowColourMap(*this, bow);
                break;
            default:
                return false;
            }
            return true;
        });

    FinishRainbow(*this, bow, arcGiven, falloffGiven);
    return rainbow.release();
}

// Returns a new sky sphere that the caller owns, with at least one pigment.
Skysphere_Struct* Parser::Parse_Skysphere()
{
    Parse_Begin();

    std::unique_ptr<Skysphere_Struct, SkysphereRelease> sky;
    Get_Token();
    if (Token.Token_Id == SKYSPHERE_ID_TOKEN)
    {
        const Skysphere_Struct* named = Token_Value<Skysphere_Struct>("Sky sphere");
        // The copy brings its pigments along; pigment items in this block are added behind them.
        sky.reset(Copy_Skysphere(named));
    }
    else
    {
        Unget_Token();
        sky.reset(Create_Skysphere());
    }

    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case PIGMENT_TOKEN:
                ParseSkyPigment(*this, sky.get());
                break;
            case EMISSION_TOKEN:
                Parse_Colour(sky->emission);
                break;
            default:
                return ParseSkyTransform(*this, sky.get());
            }
            return true;
        });

    // Counts copied pigments as well, so a block with nothing but an identifier passes if the
    // named sky sphere has a pigment.
    if (sky->count == 0)
        Error("Empty sky_sphere statement.");

    return sky.release();
}

} // namespace qel
