// The modifiers of a pattern, turbulence and warps.
#include <cmath>
#include <cstring>

#include "backend/colour/blendmap.h"
#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/pattern/densityfile.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"

namespace qel
{

namespace
{

// Record kinds (the blend-map types of the records' maps).
constexpr int kPigmentKind = 0;
constexpr int kNormalKind = 1;
constexpr int kTextureKind = 4;
constexpr int kDensityKind = 7;

// The list patterns (checker to hexagon), which take their items from a
// list and no map.
bool IsListPattern(int type)
{
    // The test is a plain range check, so it holds only while the list patterns stand together in
    // the enum, with checker first and hexagon last.
    return type >= CheckerPattern && type <= HexagonPattern;
}

bool IsJulia(int type)
{
    // ParseFractalExponent reaches the julia types by adding 0 to 3 to JuliaPattern, so they must
    // stay consecutive, with the one for exponents from 5 up in last place.
    return type >= JuliaPattern && type <= JuliaXPattern;
}

bool IsMandel(int type)
{
    // The mandel types need the same consecutive order as the julia ones, for the same reason.
    return type >= MandelPattern && type <= MandelXPattern;
}

bool IsFractal(int type)
{
    // Only the enum order decides here. A type inserted between these two ends would pass as a
    // fractal and have interior and exterior written into vals.fractal.
    return type >= JuliaPattern && type <= Magnet2JuliaPattern;
}

// A warp not yet in a list, freed unless released.
class WarpUnderConstruction
{
public:
    // The object owns the warp from its creation until Release, so an exception thrown while the
    // items are parsed still frees it.
    explicit WarpUnderConstruction(int type) : warp(Create_Warp(type)) {}
    // After Release the pointer is null, so the warp that now belongs to a list is not reached
    // from here and cannot be freed twice.
    ~WarpUnderConstruction() { Destroy_Warps(warp); }
    // A copy would be a second owner of the same pointer, and both destructors would free it.
    WarpUnderConstruction(const WarpUnderConstruction&) = delete;
    WarpUnderConstruction& operator=(const WarpUnderConstruction&) = delete;

    // The cast is unchecked: T must be the struct that Create_Warp makes for the type given to the
    // constructor. The switch in Parse_Warp keeps the two in step.
    template <typename T> T* As() const { return static_cast<T*>(warp); }
    // Ownership goes to the caller, which has to link the warp into a list or destroy it. As must
    // not be dereferenced afterwards, since the pointer is null.
    Warps_Struct* Release()
    {
        Warps_Struct* done = warp;
        warp = nullptr;
        return done;
    }

private:
    Warps_Struct* warp;
};

// An octave count: truncated and held to 1..10 as a double, so that no value
// out of int range is ever converted.
int ClampedOctaves(Parser& parser, double value)
{
    // NaN compares false with everything, so it would slip past both limits below and reach the
    // integer conversion, which is undefined for it.
    if (std::isnan(value))
        parser.Error("Value for octaves is not a number.");
    // Truncation comes before the limits: 0.9 becomes 0 and is raised to 1, 3.7 becomes 3, 10.5
    // becomes 10, and 1e300 or infinity is cut to 10.
    const double t = std::trunc(value);
    if (t < 1.0)
        return 1;
    if (t > 10.0)
        return 10;
    return static_cast<int>(t);
}

// The map, parsed before the old one is released, so that a failed parse
// leaves the header as it was.
void ReplaceBlendMap(Pattern_Struct* pattern, Blend_Map_Struct* map)
{
    // The header owns its map, so the old one is destroyed here and the new one taken over.
    // Callers pass the parse call itself as the argument, which therefore finishes before this
    // line runs.
    Destroy_Blend_Map(pattern->blend_map);
    pattern->blend_map = map;
}

// A warp orientation: the vector divided by its length.
Vector3d UnitOrientation(Parser& parser, const double v[3])
{
    // For (0, 3, 4) the length is 5 and the result (0, 0.6, 0.8). The squares can leave the range
    // of a double: components near 1e200 give infinity, and components near 1e-200 give 0.
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The negated comparison also catches a NaN length, which a test for length <= 0 would let
    // through. An infinite length would divide finite components down to a zero vector, so it is
    // refused as well.
    if (!(length > 0.0) || std::isinf(length))
        parser.Error("Zero length orientation vector in warp.");
    return Vector3d(v[0] / length, v[1] / length, v[2] / length);
}

// The exponent of a julia or mandel pattern (refused for any other), which
// also picks its type.
void ParseFractalExponent(Parser& parser, Pattern_Struct* pattern)
{
    // The type is checked before the number is read. A repeated exponent passes too, because the
    // types assigned below stay within the julia or the mandel family.
    if (!IsJulia(pattern->type) && !IsMandel(pattern->type))
        parser.Only_In("exponent", "mandel or julia");
    const int exponent =
        parser.Float_To_Int(parser.Parse_Float(), "Fractal exponent is out of integer range.");
    // The family is noted before pattern->type is overwritten, since both the new type and the
    // choice of warning depend on it.
    const bool julia = IsJulia(pattern->type);
    if (exponent >= 2 && exponent <= 33)
    {
        pattern->vals.fractal.exponent = exponent;
        const int first = julia ? JuliaPattern : MandelPattern;
        // Exponents 2, 3 and 4 give offsets 0, 1 and 2 and so have types of their own; 5 to 33
        // share offset 3 and are told apart by the stored exponent. Exponent 4 on a julia gives
        // JuliaPattern + 2, exponent 20 gives JuliaPattern + 3.
        pattern->type = static_cast<unsigned short>(first + (exponent < 5 ? exponent - 2 : 3));
        return;
    }
    // The value is kept; the pattern falls back to the fixed exponent 2.
    pattern->vals.fractal.exponent = exponent;
    // An earlier exponent may have moved the pattern to another type of its family, so the first
    // type is set again explicitly.
    pattern->type = julia ? JuliaPattern : MandelPattern;
    if (julia)
        parser.Warning(0, "Invalid julia pattern exponent found. Supported exponents are 2 to 33.\n"
                          "Using default exponent 2.");
    else
        parser.Warning(0, "Invalid mandel pattern exponent found. Supported exponents are 2 to 33.\n"
                          "Using default exponent 2.");
}

// interior or exterior of a fractal or a pavement; function for the reduced
// set of a function pattern.
void ParseFractalSide(Parser& parser, Pattern_Struct* pattern, bool interior, bool function)
{
    // The name serves only the error texts; the flag itself picks the fields that are written.
    const char* const name = interior ? "interior" : "exterior";
    if (function)
    {
        // In a function pattern a pavement is refused here as well, in line with IsRecordModifier,
        // which hands the pavement keywords back to the caller.
        if (!IsFractal(pattern->type))
            parser.Only_In(name, "mandel, julia or magnet");
    }
    else if (!IsFractal(pattern->type) && pattern->type != PavementPattern)
        parser.Only_In(name, "mandel, julia, magnet or pavement");

    if (pattern->type == PavementPattern)
    {
        // A pavement takes a single number and returns, with no comma or factor after it. The
        // limits match the 8-bit field, so the cast loses nothing.
        const unsigned char value = static_cast<unsigned char>(
            parser.Float_To_Int(parser.Parse_Float(), 0, 255,
                                interior ? "Value for interior of pavement must be between 0 and 255."
                                         : "Value for exterior of pavement must be between 0 and 255."));
        if (interior)
            pattern->vals.pavement.interior = value;
        else
            pattern->vals.pavement.exterior = value;
        return;
    }

    // Checked before the 8-bit store, so that no value wraps into range.
    const int type =
        interior   ? parser.Float_To_Int(parser.Parse_Float(), 0, 6,
                                         "Invalid fractal pattern interior type. Valid types are 0 to 6.")
        : function ? parser.Float_To_Int(parser.Parse_Float(), 0, 6,
                                         "Invalid fractal pattern exterior type. Valid types are 0 to 6.")
                   : parser.Float_To_Int(parser.Parse_Float(), 0, 8,
                                         "Invalid fractal pattern exterior type. Valid types are 0 to 8.");
    parser.Parse_Comma();
    // The factor is read for all fractal types, and nothing is stored until type and factor have
    // both been read. A failure in between leaves the earlier pair intact.
    const double factor = parser.Parse_Float();
    if (interior)
    {
        // The interior types end at 6, so the factor needs none of the checks made for exterior
        // types 7 and 8.
        pattern->vals.fractal.interior_type = static_cast<unsigned char>(type);
        pattern->vals.fractal.interior_factor = factor;
    }
    else
    {
        // The cyclic types take the step index modulo the whole part of the
        // factor (type 7) or of the factor plus 1 (type 8): a whole part
        // below 1 has no remainder.
        if (type == 7 && !(std::trunc(factor) >= 1.0))
            parser.Error("Fractal exterior factor must be at least 1 for exterior type 7.");
        // Factor 0 gives a whole part of 1 and passes, while -0.5 gives trunc(0.5) = 0 and is
        // refused. The negated comparison also refuses NaN. Function patterns stop at type 6 and
        // never get this far with a 7 or 8.
        if (type == 8 && !(std::trunc(factor + 1.0) >= 1.0))
            parser.Error("Fractal exterior factor must be at least 0 for exterior type 8.");
        pattern->vals.fractal.exterior_type = static_cast<unsigned char>(type);
        pattern->vals.fractal.exterior_factor = factor;
    }
}

// Waves that are a bare keyword. The poly wave is left out because it may be followed by an
// exponent, which ParsePolyWave reads.
constexpr TokenValue<unsigned short> kWaveTypes[] = {
    {RAMP_WAVE_TOKEN, RampWave},       {SINE_WAVE_TOKEN, SineWave},   {TRIANGLE_WAVE_TOKEN, TriangleWave},
    {SCALLOP_WAVE_TOKEN, ScallopWave}, {CUBIC_WAVE_TOKEN, CubicWave},
};

// A map modifier read by Parse_Blend_Map: the record kind it belongs to, a
// pattern type it refuses besides plain, bitmap and the list patterns (-1
// for none), the texts of its errors and the map type it reads.
struct MapModifier
{
    // Compared with the kind given to Parse_Pattern_Modifier; a mismatch is an error that names
    // keyword and kindName.
    int kind;
    // Pattern types are stored as unsigned short, so -1 can never equal one and the comparison
    // needs no special case.
    int refusedType;
    const char* keyword;
    const char* kindName;
    const char* refusedName;
    // Handed to Parse_Blend_Map together with the pattern type.
    int mapType;
};

// The colour map has no entry because it is valid for two kinds of record and has a parse function
// of its own. Both normal maps are limited to normals but differ in the type they refuse: facets
// for normal_map, average for slope_map.
constexpr TokenValue<MapModifier> kMapModifiers[] = {
    {PIGMENT_MAP_TOKEN, {kPigmentKind, -1, "pigment_map", "pigment", "this pigment type", PigmentBlendMap}},
    {NORMAL_MAP_TOKEN,
     {kNormalKind, FacetsPattern, "normal_map", "normal", "this normal type", NormalBlendMap}},
    {SLOPE_MAP_TOKEN,
     {kNormalKind, AveragePattern, "slope_map", "normal", "this normal type", SlopeBlendMap}},
    {TEXTURE_MAP_TOKEN, {kTextureKind, -1, "texture_map", "texture", "this pattern type", TextureBlendMap}},
    {DENSITY_MAP_TOKEN, {kDensityKind, -1, "density_map", "density", "this density type", DensityBlendMap}},
};

// The modifiers of a record (maps and record fields) and of pavements, which
// a function pattern does not take.
bool IsRecordModifier(int tokenId)
{
    // Each of these tokens has a handler further down. Listing it here makes
    // Parse_Pattern_Modifier hand it back before that handler can run, so a new record keyword has
    // to be added in both places.
    switch (tokenId)
    {
    case COLOUR_MAP_TOKEN:
    case PIGMENT_MAP_TOKEN:
    case NORMAL_MAP_TOKEN:
    case SLOPE_MAP_TOKEN:
    case TEXTURE_MAP_TOKEN:
    case DENSITY_MAP_TOKEN:
    case QUICK_COLOUR_TOKEN:
    case BUMP_SIZE_TOKEN:
    case ACCURACY_TOKEN:
    case PATTERN_TOKEN:
    case NUMBER_OF_SIDES_TOKEN:
    case NUMBER_OF_TILES_TOKEN:
        return true;
    default:
        return false;
    }
}

// Classic turbulence, at the tail of the warp list: each value is read
// before the warp is looked for.
void ParseTurbulence(Parser& parser, Pattern_Struct* pattern)
{
    double v[3];
    parser.Parse_Vector(v);
    // Check_Turb may append a warp, so a vector that fails to parse must fail first, or the list
    // would gain a warp nobody filled. Later octaves, omega and lambda find this same warp as long
    // as it stays last.
    parser.Check_Turb(&pattern->warps)->turbulence = Vector3d(v[0], v[1], v[2]);
}

void ParseOctaves(Parser& parser, Pattern_Struct* pattern)
{
    // ClampedOctaves can itself raise an error for NaN, so it too runs before Check_Turb touches
    // the list.
    const int octaves = ClampedOctaves(parser, parser.Parse_Float());
    parser.Check_Turb(&pattern->warps)->octaves = octaves;
}

void ParseOmega(Parser& parser, Pattern_Struct* pattern)
{
    const float omega = static_cast<float>(parser.Parse_Float());
    parser.Check_Turb(&pattern->warps)->omega = omega;
}

void ParseLambda(Parser& parser, Pattern_Struct* pattern)
{
    const float lambda = static_cast<float>(parser.Parse_Float());
    parser.Check_Turb(&pattern->warps)->lambda = lambda;
}

// The poly wave with its optional exponent.
void ParsePolyWave(Parser& parser, Pattern_Struct* pattern)
{
    pattern->wave_type = PolyWave;
    // The present exponent is passed as the fallback, so poly_wave without a number keeps the
    // value set before.
    pattern->exponent = static_cast<float>(parser.Allow_Float(pattern->exponent));
}

void ParseNoiseGenerator(Parser& parser, Pattern_Struct* pattern)
{
    const int generator =
        parser.Float_To_Int(parser.Parse_Float(), 0, 3, "Value for noise_generator must be 0, 1, 2, or 3.");
    // The old bits are cleared before the new ones are set: going from generator 1 to 2 by OR
    // alone would leave 3. The limit of 0 to 3 keeps the value within two bits, so it cannot spill
    // into other flags.
    pattern->flags = static_cast<unsigned short>((pattern->flags & ~PATFLAG_NOISE_GENERATOR) |
                                                 (generator << PATFLAG_NOISE_GENERATOR_SHIFT));
}

// A transformation, composed into the head transform warp.
void ParseTransformModifier(Parser& parser, Pattern_Struct* pattern)
{
    // The item is read into a local transform first, so the pattern's warps change only after a
    // complete parse.
    Transform_Struct transform;
    parser.Parse_Transform_Item(transform);
    Transform_Tpattern(pattern, &transform);
}

void ParseColourMapModifier(Parser& parser, Pattern_Struct* pattern, int kind)
{
    // Pigments and densities both take a colour map; the other kinds stop here before the map is
    // read.
    if (kind != kPigmentKind && kind != kDensityKind)
        parser.Only_In("color_map", "pigment");
    // The check sees the type read so far, so the pattern type has to come before the map. Average
    // is refused for a colour map, whereas the map table refuses it for slope_map only.
    if (pattern->type == PlainPattern || pattern->type == AveragePattern || pattern->type == BitmapPattern ||
        IsListPattern(pattern->type))
        parser.Error("Cannot use color_map with this pattern type.");
    ReplaceBlendMap(pattern, parser.Parse_Colour_Map());
}

void ParseMapModifier(Parser& parser, Pattern_Struct* pattern, int kind, const MapModifier& map)
{
    if (kind != map.kind)
        parser.Only_In(map.keyword, map.kindName);
    // The first two tests and the list patterns apply to all map modifiers; refusedType adds the
    // one exception from the table entry.
    if (pattern->type == PlainPattern || pattern->type == BitmapPattern || pattern->type == map.refusedType ||
        IsListPattern(pattern->type))
        parser.Not_With(map.keyword, map.refusedName);
    ReplaceBlendMap(pattern, parser.Parse_Blend_Map(map.mapType, pattern->type));
}

// Fields of the pigment or normal record that holds the header.
void ParseQuickColour(Parser& parser, Pattern_Struct* pattern, int kind)
{
    if (kind != kPigmentKind)
        parser.Only_In("quick_color", "pigment");
    // The cast is meaningful only if the header sits in a Pigment_Struct. The kind check above is
    // what establishes that, so it must stay ahead of this line.
    parser.Parse_Colour(reinterpret_cast<Pigment_Struct*>(pattern)->quick_colour);
}

void ParseBumpSize(Parser& parser, Pattern_Struct* pattern, int kind)
{
    if (kind != kNormalKind)
        parser.Only_In("bump_size", "normal");
    // As with the pigment, the kind check is what allows the header to be treated as part of a
    // Tnormal_Struct.
    reinterpret_cast<Tnormal_Struct*>(pattern)->amount = static_cast<float>(parser.Parse_Float());
}

void ParseAccuracy(Parser& parser, Pattern_Struct* pattern, int kind)
{
    if (kind != kNormalKind)
        parser.Error("accuracy can only be used with normal patterns.");
    reinterpret_cast<Tnormal_Struct*>(pattern)->delta = static_cast<float>(parser.Parse_Float());
}

// Parameters of particular patterns, each checking the type first.
void ParseAgateTurb(Parser& parser, Pattern_Struct* pattern)
{
    // In these handlers pattern->type decides which part of vals may be written, so the check has
    // to come before any store.
    if (pattern->type != AgatePattern)
        parser.Not_With("agate_turb", "non-agate");
    pattern->vals.agate_turb_scale = static_cast<float>(parser.Parse_Float());
    // Called for its effect, with the result unused: it makes sure that a classic turbulence warp
    // stands at the end of the list. One that is already there keeps its values.
    parser.Check_Turb(&pattern->warps);
}

void ParseBrickSize(Parser& parser, Pattern_Struct* pattern)
{
    if (pattern->type != BrickPattern)
        parser.Not_With("brick_size", "non-brick");
    parser.Parse_Vector(pattern->vals.brick.brick_size);
}

void ParseMortar(Parser& parser, Pattern_Struct* pattern)
{
    if (pattern->type != BrickPattern)
        parser.Not_With("mortar", "non-brick");
    // The subtraction is done in double, before the narrowing. Mortar 0 becomes about -2e-10,
    // while 0.5 stays exactly 0.5 because neighbouring floats there lie about 3e-8 or more apart.
    pattern->vals.brick.mortar = static_cast<float>(parser.Parse_Float() - 2e-10);
}

// control0 or control1 of quilted into its field.
void ParseQuiltedControl(Parser& parser, Pattern_Struct* pattern, const char* keyword, float& control)
{
    // The caller binds control to a quilted field before the type is known. That is only a
    // reference; the write happens after this check has passed.
    if (pattern->type != QuiltedPattern)
        parser.Not_With(keyword, "this pattern");
    control = static_cast<float>(parser.Parse_Float());
}

void ParseCrackleOffset(Parser& parser, Pattern_Struct* pattern)
{
    if (pattern->type != CracklePattern)
        parser.Only_In("offset", "crackle");
    pattern->vals.crackle.offset = parser.Parse_Float();
}

void SetCrackleSolid(Parser& parser, Pattern_Struct* pattern)
{
    if (pattern->type != CracklePattern)
        parser.Only_In("solid", "crackle");
    // The keyword is a switch without a value, and no modifier here turns it off again.
    pattern->vals.crackle.solid = 1;
}

// The metric of crackle or facets: the first component of a vector.
void ParseMetric(Parser& parser, Pattern_Struct* pattern)
{
    if (pattern->type != CracklePattern && pattern->type != FacetsPattern)
        parser.Only_In("metric", "facets or crackle");
    double v[3];
    parser.Parse_Vector(v);
    // The whole vector has been consumed by now; its second and third components are dropped.
    if (pattern->type == CracklePattern)
        pattern->vals.crackle.metric = v[0];
    else
        pattern->vals.facets.metric = v[0];
}

// The form of crackle (a vector) or pavement (a number); function patterns
// take crackle's only.
void ParseForm(Parser& parser, Pattern_Struct* pattern, bool function)
{
    if (function)
    {
        if (pattern->type != CracklePattern)
            parser.Only_In("form", "crackle");
    }
    else if (pattern->type != CracklePattern && pattern->type != PavementPattern)
        parser.Only_In("form", "crackle or pavement");
    // The checks above let only crackle and pavement through, so the else branch needs no test of
    // its own.
    if (pattern->type == CracklePattern)
        parser.Parse_Vector(pattern->vals.crackle.form);
    else
        pattern->vals.pavement.form = static_cast<unsigned char>(parser.Float_To_Int(
            parser.Parse_Float(), 0, 255, "Value for form of pavement must be between 0 and 255."));
}

// coords or size of facets into its field.
void ParseFacetsValue(Parser& parser, Pattern_Struct* pattern, const char* keyword, double& value)
{
    if (pattern->type != FacetsPattern)
        parser.Only_In(keyword, "facets");
    // As with the quilted controls, the reference is bound early but written only once the type is
    // known to be facets.
    value = parser.Parse_Float();
}

// The density file's interpolation, truncated.
void ParseInterpolate(Parser& parser, Pattern_Struct* pattern)
{
    if (pattern->type != DensityFilePattern)
        parser.Not_With("interpolate", "non-density_file");
    const int interpolation =
        parser.Float_To_Int(parser.Parse_Float(), "Density file interpolation is out of range.");
    // Without a density file the number has still been read, which keeps the token stream in step,
    // but it is dropped. A later file does not pick it up.
    if (pattern->vals.density_file != nullptr)
        pattern->vals.density_file->interpolation = interpolation;
}

// The closing checks' text for a pavement value outside 8 bits: the same as
// Close_Pavement gives for that field with the sides read so far.
const char* PavementRangeText(const Pattern_Struct* pattern, const char* keyword)
{
    // The text depends on the sides already stored, so the same bad value can give different
    // messages according to the order of the keywords. For number_of_tiles 300, six sides give the
    // limit 5, three or four sides the limit 6.
    const int sides = pattern->vals.pavement.number_of_sides;
    // While the sides are not 3, 4 or 6 there is no limit to quote for tiles or pattern, so the
    // sides are reported instead. The keywords are compared as text and must match those passed by
    // ParsePatternParameter.
    if (std::strcmp(keyword, "number_of_sides") == 0 || (sides != 3 && sides != 4 && sides != 6))
        return "number_of_sides of pavement must be 3, 4 or 6.";
    if (std::strcmp(keyword, "number_of_tiles") == 0)
        return sides == 6 ? "number_of_tiles of pavement must be between 1 and 5."
                          : "number_of_tiles of pavement must be between 1 and 6.";
    if (sides == 3)
        return "pattern value for pavement is out of range. max per tile:(1,1,1,3,4,12)";
    if (sides == 4)
        return "pattern value for pavement is out of range. max per tile:(1,1,2,5,12,35)";
    // Only six sides are left at this point, since the first test has returned for anything but 3,
    // 4 and 6.
    return "pattern value for pavement is out of range. max per tile:(1,1,3,7,22)";
}

// pattern, number_of_sides or number_of_tiles of a pavement into its field,
// through the range-checked conversion: a value outside 8 bits is refused at
// once with the text of that field's closing check (a byte would wrap it into
// range); the closing checks refuse the values that fit but name no pavement.
void ParsePavementValue(Parser& parser, Pattern_Struct* pattern, const char* keyword, unsigned char& field)
{
    if (pattern->type != PavementPattern)
        parser.Only_In(keyword, "pavement");
    // Without the range check number_of_sides 260 would be stored as 4 and look valid. The error
    // text is built from the pattern as it stood before this store, and the order in which the
    // arguments are evaluated makes no difference to it.
    field = static_cast<unsigned char>(
        parser.Float_To_Int(parser.Parse_Float(), 0, 255, PavementRangeText(pattern, keyword)));
}

// A parameter of a particular pattern standing next (the current token):
// true when one was read, else false with the token pushed back.
bool ParsePatternParameter(Parser& parser, Pattern_Struct* pattern, bool function)
{
    // Parse_Pattern_Modifier has already fetched the token, so it is looked at here and not read
    // again.
    const int tokenId = parser.CurrentToken().Token_Id;
    switch (tokenId)
    {
    case AGATE_TURB_TOKEN:
        ParseAgateTurb(parser, pattern);
        return true;
    case BRICK_SIZE_TOKEN:
        ParseBrickSize(parser, pattern);
        return true;
    case MORTAR_TOKEN:
        ParseMortar(parser, pattern);
        return true;
    case CONTROL0_TOKEN:
        ParseQuiltedControl(parser, pattern, "control0", pattern->vals.quilted.control0);
        return true;
    case CONTROL1_TOKEN:
        ParseQuiltedControl(parser, pattern, "control1", pattern->vals.quilted.control1);
        return true;
    case OFFSET_TOKEN:
        ParseCrackleOffset(parser, pattern);
        return true;
    case SOLID_TOKEN:
        SetCrackleSolid(parser, pattern);
        return true;
    case METRIC_TOKEN:
        ParseMetric(parser, pattern);
        return true;
    case FORM_TOKEN:
        ParseForm(parser, pattern, function);
        return true;
    case COORDS_TOKEN:
        ParseFacetsValue(parser, pattern, "coords", pattern->vals.facets.coords);
        return true;
    case SIZE_TOKEN:
        ParseFacetsValue(parser, pattern, "size", pattern->vals.facets.size);
        return true;
    case EXPONENT_TOKEN:
        ParseFractalExponent(parser, pattern);
        return true;
    case INTERIOR_TOKEN:
    case EXTERIOR_TOKEN:
        // Both keywords share one handler; the comparison tells it which pair of fields to fill.
        ParseFractalSide(parser, pattern, tokenId == INTERIOR_TOKEN, function);
        return true;
    case INTERPOLATE_TOKEN:
        ParseInterpolate(parser, pattern);
        return true;
    case PATTERN_TOKEN:
        // The three pavement keywords arrive here only for records, because function patterns have
        // handed them back earlier.
        ParsePavementValue(parser, pattern, "pattern", pattern->vals.pavement.pavement_number);
        return true;
    case NUMBER_OF_SIDES_TOKEN:
        ParsePavementValue(parser, pattern, "number_of_sides", pattern->vals.pavement.number_of_sides);
        return true;
    case NUMBER_OF_TILES_TOKEN:
        ParsePavementValue(parser, pattern, "number_of_tiles", pattern->vals.pavement.number_of_tiles);
        return true;
    default:
        // The single path that reads nothing: the token goes back so that the caller can try it as
        // something else.
        parser.Unget_Token();
        return false;
    }
}

} // namespace

// Reads at most one modifier, so a caller can repeat the call until it gives false. The token is
// tried as a wave, a map, a general modifier and at last a pattern parameter; a false result
// leaves it pushed back. The kind is a record kind or kPatternFunctionModifiers, and errors arise
// for a known keyword used in the wrong place.
bool Parser::Parse_Pattern_Modifier(Pattern_Struct* pattern, int kind)
{
    const bool function = kind == kPatternFunctionModifiers;

    Get_Token();
    // This has to come before the table lookups, since the map keywords would otherwise be caught
    // there and treated as misplaced instead of being returned.
    if (function && IsRecordModifier(Token.Token_Id))
    {
        Unget_Token();
        return false;
    }
    if (const unsigned short* wave = FindTokenValue(kWaveTypes, Token.Token_Id))
    {
        pattern->wave_type = *wave;
        return true;
    }
    // The pointer leads into the constant table, so it stays valid while the map, which may
    // contain patterns of its own, is being parsed.
    if (const MapModifier* map = FindTokenValue(kMapModifiers, Token.Token_Id))
    {
        ParseMapModifier(*this, pattern, kind, *map);
        return true;
    }

    switch (Token.Token_Id)
    {
    case TURBULENCE_TOKEN:
        // The bare keyword sets the classic warp at the tail of the list. The same token inside
        // warp makes a separate TurbulenceWarp, linked at the head.
        ParseTurbulence(*this, pattern);
        return true;
    case OCTAVES_TOKEN:
        ParseOctaves(*this, pattern);
        return true;
    case OMEGA_TOKEN:
        ParseOmega(*this, pattern);
        return true;
    case LAMBDA_TOKEN:
        ParseLambda(*this, pattern);
        return true;
    case FREQUENCY_TOKEN:
        pattern->frequency = static_cast<float>(Parse_Float());
        return true;
    case PHASE_TOKEN:
        pattern->phase = static_cast<float>(Parse_Float());
        return true;
    case POLY_WAVE_TOKEN:
        ParsePolyWave(*this, pattern);
        return true;
    case NOISE_GENERATOR_TOKEN:
        ParseNoiseGenerator(*this, pattern);
        return true;
    case NO_BUMP_SCALE_TOKEN:
        // The bit is added with OR, so the noise generator kept in the same word is preserved.
        pattern->flags |= PATFLAG_NO_BUMP_SCALE;
        return true;
    case WARP_TOKEN:
        Parse_Warp(&pattern->warps);
        return true;
    case TRANSLATE_TOKEN:
    case ROTATE_TOKEN:
    case SCALE_TOKEN:
    case MATRIX_TOKEN:
    case TRANSFORM_TOKEN:
        ParseTransformModifier(*this, pattern);
        return true;
    case COLOUR_MAP_TOKEN:
        ParseColourMapModifier(*this, pattern, kind);
        return true;
    case QUICK_COLOUR_TOKEN:
        ParseQuickColour(*this, pattern, kind);
        return true;
    case BUMP_SIZE_TOKEN:
        ParseBumpSize(*this, pattern, kind);
        return true;
    case ACCURACY_TOKEN:
        ParseAccuracy(*this, pattern, kind);
        return true;
    default:
        return ParsePatternParameter(*this, pattern, function);
    }
}

// Gives the classic turbulence at the end of the list, appending one if the last warp is of
// another type. The list keeps ownership of the result. Parse_Warp links at the head, so later
// explicit warps do not push the classic one from its place.
Turb_Struct* Parser::Check_Turb(Warps_Struct** warps)
{
    Warps_Struct* last = *warps;
    // The walk stops on the last warp itself, not past it, because that warp is needed for
    // linking. An empty list leaves last null.
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    // Only the last warp counts. With a classic one followed by another warp, a new classic one is
    // appended and the earlier one is left alone.
    if (last != nullptr && last->type == ClassicTurbulenceWarp)
        return static_cast<Turb_Struct*>(last);

    // Only prev is set below, so the list ends correctly only if Create_Warp delivers a null next.
    Warps_Struct* turb = Create_Warp(ClassicTurbulenceWarp);
    if (last == nullptr)
        *warps = turb;
    else
    {
        last->next = turb;
        turb->prev = last;
    }
    return static_cast<Turb_Struct*>(turb);
}

namespace
{

// The values choose both the struct made by Create_Warp and the item parser in Parse_Warp. A new
// type needs an entry here and, if it takes parameters, a case there.
constexpr TokenValue<int> kWarpTypes[] = {
    {REPEAT_TOKEN, RepeatWarp},         {BLACK_HOLE_TOKEN, BlackHoleWarp},
    {TURBULENCE_TOKEN, TurbulenceWarp}, {CYLINDRICAL_TOKEN, CylindricalWarp},
    {SPHERICAL_TOKEN, SphericalWarp},   {TOROIDAL_TOKEN, ToroidalWarp},
    {PLANAR_TOKEN, PlanarWarp},         {CUBIC_TOKEN, CubicWarp},
};

// The width vector, which names exactly one axis, then flip and offset.
void ParseRepeatWarp(Parser& parser, Repeat_Warp& repeat)
{
    double v[3];
    parser.Parse_Vector(v);
    for (int i = 0; i < 3; ++i)
    {
        if (v[i] == 0.0)
            continue;
        // The axis doubles as a "found" mark and must be negative when the warp is created. A
        // vector (0, 2, 0) gives axis 1 and width 2; (1, 2, 0) fails at the second component, and
        // (0, 0, 0) at the check after the loop.
        if (repeat.axis >= 0)
            parser.Error("Can only repeat along 1 axis.");
        repeat.axis = i;
        repeat.width = static_cast<float>(v[i]);
    }
    if (repeat.axis < 0)
        parser.Error("No axis specified in repeat.");
    parser.Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case FLIP_TOKEN:
                // The width vector is no longer needed, since its axis and width have been copied,
                // so v can be reused for the items.
                parser.Parse_Vector(v);
                // Each component becomes a factor: zero keeps the axis at 1, anything else mirrors
                // it with -1. So (0, 5, 0) gives (1, -1, 1).
                repeat.flip =
                    Vector3d(v[0] != 0.0 ? -1.0 : 1.0, v[1] != 0.0 ? -1.0 : 1.0, v[2] != 0.0 ? -1.0 : 1.0);
                return true;
            case OFFSET_TOKEN:
                parser.Parse_Vector(v);
                repeat.offset = Vector3d(v[0], v[1], v[2]);
                return true;
            default:
                return false;
            }
        });
}

// The centre and radius, then the hole's keywords; repeat and turbulence
// recheck the repeat vector.
void ParseBlackHoleWarp(Parser& parser, Black_Hole_Warp& hole)
{
    double v[3];
    parser.Parse_Vector(v);
    hole.center = Vector3d(v[0], v[1], v[2]);
    parser.Parse_Comma();
    hole.radius = parser.Parse_Float();
    parser.Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case STRENGTH_TOKEN:
                hole.strength = parser.Parse_Float();
                return true;
            case FALLOFF_TOKEN:
                hole.falloff = parser.Parse_Float();
                return true;
            case INVERSE_TOKEN:
                hole.inverse = 1;
                return true;
            case TYPE_TOKEN:
                // The range is that of the unsigned short field; without it 65536 would be stored
                // as 0.
                hole.bh_type = static_cast<unsigned short>(
                    parser.Float_To_Int(parser.Parse_Float(), 0, 65535,
                                        "Value for black_hole type must be between 0 and 65535."));
                return true;
            case REPEAT_TOKEN:
                parser.Parse_Vector(v);
                hole.repeat_vector = Vector3d(v[0], v[1], v[2]);
                // The flag must be set before the check, because Check_BH_Parameters returns at
                // once while repeat is 0.
                hole.repeat = 1;
                parser.Check_BH_Parameters(&hole);
                return true;
            case TURBULENCE_TOKEN:
                parser.Parse_Vector(v);
                hole.uncertainty = Vector3d(v[0], v[1], v[2]);
                hole.uncertain = 1;
                // If turbulence comes before repeat, this call does nothing and the check after
                // repeat takes the uncertainty into account. If it comes after, the repeat vector
                // is measured again here with the new value.
                parser.Check_BH_Parameters(&hole);
                return true;
            default:
                return false;
            }
        });
}

// The turbulence vector, then octaves, omega and lambda.
void ParseTurbulenceWarp(Parser& parser, Turb_Struct& turb)
{
    double v[3];
    parser.Parse_Vector(v);
    turb.turbulence = Vector3d(v[0], v[1], v[2]);
    parser.Parse_Keyword_Items(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case OCTAVES_TOKEN:
                // Uses the same limits as the classic octaves. The values go straight into the
                // warp, which is not yet in a list, so a failed item leaves the pattern's warps
                // untouched.
                turb.octaves = ClampedOctaves(parser, parser.Parse_Float());
                return true;
            case OMEGA_TOKEN:
                turb.omega = static_cast<float>(parser.Parse_Float());
                return true;
            case LAMBDA_TOKEN:
                turb.lambda = static_cast<float>(parser.Parse_Float());
                return true;
            default:
                return false;
            }
        });
}

// orientation and dist_exp of a cylindrical, spherical or toroidal warp;
// major_radius for the torus only (a null majorRadius ends the items there).
void ParseMappingWarpItems(Parser& parser, Vector3d& orientation, double& distExp, double* majorRadius)
{
    parser.Parse_Keyword_Items(
        [&](int tokenId)
        {
            double v[3];
            switch (tokenId)
            {
            case ORIENTATION_TOKEN:
                parser.Parse_Vector(v);
                // The vector is reduced to unit length before it is stored, so a refused
                // orientation never reaches the warp.
                orientation = UnitOrientation(parser, v);
                return true;
            case DIST_EXP_TOKEN:
                distExp = parser.Parse_Float();
                return true;
            case MAJOR_RADIUS_TOKEN:
                if (majorRadius == nullptr)
                    return false;
                *majorRadius = parser.Parse_Float();
                return true;
            default:
                return false;
            }
        });
}

void ParseMappingWarp(Parser& parser, Mapping_Warp& mapping)
{
    ParseMappingWarpItems(parser, mapping.orientation, mapping.dist_exp, nullptr);
}

void ParseToroidalWarp(Parser& parser, Toroidal_Warp& torus)
{
    ParseMappingWarpItems(parser, torus.orientation, torus.dist_exp, &torus.major_radius);
}

// An optional orientation vector and, after it, the distance exponent.
void ParsePlanarWarp(Parser& parser, Mapping_Warp& planar)
{
    double v[3];
    // Without a vector both fields keep the values the warp was created with. An exponent cannot
    // be given alone, since it is read only after an orientation.
    if (parser.Allow_Vector(v))
    {
        planar.orientation = UnitOrientation(parser, v);
        parser.Parse_Comma();
        planar.dist_exp = parser.Parse_Float();
    }
}

// The warp linked at the head of the list.
void LinkWarp(Warps_Struct** warps, Warps_Struct* warp)
{
    warp->prev = nullptr;
    // The old head has to be saved in next before *warps is overwritten. Linking C into the list
    // A, B gives C, A, B, so the warp written last comes first.
    warp->next = *warps;
    if (*warps != nullptr)
        (*warps)->prev = warp;
    *warps = warp;
}

} // namespace

// Works in a fixed order: the type keyword, a new warp of that type, its items, then linking and
// the closing token. Until it is linked the warp belongs to the local guard.
void Parser::Parse_Warp(Warps_Struct** warps)
{
    Parse_Begin();
    Get_Token();
    const int* type = FindTokenValue(kWarpTypes, Token.Token_Id);
    // The error must not return, because the pointer is dereferenced on the next step. Nothing has
    // been created yet, so there is nothing to free.
    if (type == nullptr)
        Expectation_Error("warp type");

    WarpUnderConstruction warp(*type);
    // Each case names the struct that belongs to its type, since As does not check it.
    switch (*type)
    {
    case RepeatWarp:
        ParseRepeatWarp(*this, *warp.As<Repeat_Warp>());
        break;
    case BlackHoleWarp:
        ParseBlackHoleWarp(*this, *warp.As<Black_Hole_Warp>());
        break;
    case TurbulenceWarp:
        ParseTurbulenceWarp(*this, *warp.As<Turb_Struct>());
        break;
    case CylindricalWarp:
    case SphericalWarp:
        ParseMappingWarp(*this, *warp.As<Mapping_Warp>());
        break;
    case ToroidalWarp:
        ParseToroidalWarp(*this, *warp.As<Toroidal_Warp>());
        break;
    case PlanarWarp:
        ParsePlanarWarp(*this, *warp.As<Mapping_Warp>());
        break;
    default:
        // The cubic warp ends up here: it has no items and is linked as created.
        break;
    }

    // Ownership passes to the list before the closing token is read. If that token is missing, the
    // warp is already linked and is freed along with the list.
    LinkWarp(warps, warp.Release());
    Parse_End();
}

// Adjusts a repeating black hole so that each cell is large enough for it. It changes the warp in
// place and can be run again after a further keyword.
void Parser::Check_BH_Parameters(Black_Hole_Warp* warp)
{
    if (warp->repeat == 0)
        return;
    static const char kAxes[3] = {'X', 'Y', 'Z'};
    for (int i = 0; i < 3; ++i)
    {
        // Taken by reference, so the corrections below are written into the warp.
        double& r = warp->repeat_vector[i];
        // Axes with a zero or negative repeat are left as they are, and so is NaN, which fails the
        // comparison.
        if (!(r > 0.0))
            continue;
        // The centre is moved up to at least one radius, without a warning, so that the hole does
        // not reach below 0 on this axis.
        if (warp->center[i] < warp->radius)
            warp->center[i] = warp->radius;
        // Uses the centre just corrected. With centre 0.2, radius 0.5, uncertainty 0.1 and repeat
        // 1, the centre becomes 0.5 and the least repeat 0.5 + 0.5 + 0.1 = 1.1, so the repeat is
        // raised from 1 to 1.1 with a warning.
        const double least = warp->center[i] + warp->radius + warp->uncertainty[i];
        if (r < least)
        {
            r = least;
            Warning(0, "Black Hole repeat vector %c too small ; increased to %g", kAxes[i], r);
        }
        // The repeat is at least the computed minimum here, so this is reached only if centre,
        // radius and uncertainty together are tiny as well.
        if (r < 1e-10)
        {
            Warning(0, "Black Hole repeat vector %c is less than %f ; ignored", kAxes[i],
                    static_cast<double>(1e-10f));
            // Zero switches the repeat off for this axis, and a later call skips it through the
            // test at the top of the loop.
            r = 0.0;
        }
    }
}

} // namespace qel
