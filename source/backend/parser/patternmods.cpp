// The modifiers of a pattern, turbulence and warps.
#include <cmath>

#include "backend/colour/blendmap.h"
#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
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
    return type >= CheckerPattern && type <= HexagonPattern;
}

bool IsJulia(int type)
{
    return type >= JuliaPattern && type <= JuliaXPattern;
}

bool IsMandel(int type)
{
    return type >= MandelPattern && type <= MandelXPattern;
}

bool IsFractal(int type)
{
    return type >= JuliaPattern && type <= Magnet2JuliaPattern;
}

// A warp not yet in a list, freed unless released.
class WarpUnderConstruction
{
public:
    explicit WarpUnderConstruction(int type) : warp(Create_Warp(type)) {}
    ~WarpUnderConstruction() { Destroy_Warps(warp); }
    WarpUnderConstruction(const WarpUnderConstruction&) = delete;
    WarpUnderConstruction& operator=(const WarpUnderConstruction&) = delete;

    template <typename T> T* As() const { return static_cast<T*>(warp); }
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
    if (std::isnan(value))
        parser.Error("Value for octaves is not a number.");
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
    Destroy_Blend_Map(pattern->blend_map);
    pattern->blend_map = map;
}

// A warp orientation: the vector divided by its length.
Vector3d UnitOrientation(Parser& parser, const double v[3])
{
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(length > 0.0) || std::isinf(length))
        parser.Error("Zero length orientation vector in warp.");
    return Vector3d(v[0] / length, v[1] / length, v[2] / length);
}

// The exponent of a julia or mandel pattern, which also picks its type.
void ParseFractalExponent(Parser& parser, Pattern_Struct* pattern)
{
    const double t = std::trunc(parser.Parse_Float());
    const bool julia = IsJulia(pattern->type);
    if (t >= 2.0 && t <= 33.0)
    {
        const int exponent = static_cast<int>(t);
        pattern->vals.fractal.exponent = exponent;
        const int first = julia ? JuliaPattern : MandelPattern;
        pattern->type = static_cast<unsigned short>(first + (exponent < 5 ? exponent - 2 : 3));
        return;
    }
    // The value is kept where an int holds it; the pattern falls back to the
    // fixed exponent 2.
    pattern->vals.fractal.exponent =
        t >= static_cast<double>(INT_MIN) && t <= static_cast<double>(INT_MAX) ? static_cast<int>(t) : 2;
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
    const char* const name = interior ? "interior" : "exterior";
    if (function)
    {
        if (!IsFractal(pattern->type))
            parser.Only_In(name, "mandel, julia or magnet");
    }
    else if (!IsFractal(pattern->type) && pattern->type != PavementPattern)
        parser.Only_In(name, "mandel, julia, magnet or pavement");

    if (pattern->type == PavementPattern)
    {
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
    const double factor = parser.Parse_Float();
    if (interior)
    {
        pattern->vals.fractal.interior_type = static_cast<unsigned char>(type);
        pattern->vals.fractal.interior_factor = factor;
    }
    else
    {
        pattern->vals.fractal.exterior_type = static_cast<unsigned char>(type);
        pattern->vals.fractal.exterior_factor = factor;
    }
}

} // namespace

bool Parser::Parse_Pattern_Modifier(Pattern_Struct* pattern, int kind)
{
    const bool function = kind == kPatternFunctionModifiers;
    double v[3];

    Get_Token();
    switch (Token.Token_Id)
    {
    // Classic turbulence, at the tail of the warp list.
    case TURBULENCE_TOKEN:
    {
        Parse_Vector(v);
        Check_Turb(&pattern->warps)->turbulence = Vector3d(v[0], v[1], v[2]);
        return true;
    }
    case OCTAVES_TOKEN:
    {
        const int octaves = ClampedOctaves(*this, Parse_Float());
        Check_Turb(&pattern->warps)->octaves = octaves;
        return true;
    }
    case OMEGA_TOKEN:
    {
        const float omega = static_cast<float>(Parse_Float());
        Check_Turb(&pattern->warps)->omega = omega;
        return true;
    }
    case LAMBDA_TOKEN:
    {
        const float lambda = static_cast<float>(Parse_Float());
        Check_Turb(&pattern->warps)->lambda = lambda;
        return true;
    }

    // The wave shape.
    case FREQUENCY_TOKEN:
        pattern->frequency = static_cast<float>(Parse_Float());
        return true;
    case PHASE_TOKEN:
        pattern->phase = static_cast<float>(Parse_Float());
        return true;
    case RAMP_WAVE_TOKEN:
        pattern->wave_type = RampWave;
        return true;
    case SINE_WAVE_TOKEN:
        pattern->wave_type = SineWave;
        return true;
    case TRIANGLE_WAVE_TOKEN:
        pattern->wave_type = TriangleWave;
        return true;
    case SCALLOP_WAVE_TOKEN:
        pattern->wave_type = ScallopWave;
        return true;
    case CUBIC_WAVE_TOKEN:
        pattern->wave_type = CubicWave;
        return true;
    case POLY_WAVE_TOKEN:
        pattern->wave_type = PolyWave;
        pattern->exponent = static_cast<float>(Allow_Float(pattern->exponent));
        return true;

    case NOISE_GENERATOR_TOKEN:
    {
        const int generator =
            Float_To_Int(Parse_Float(), 0, 3, "Value for noise_generator must be 0, 1, 2, or 3.");
        pattern->flags = static_cast<unsigned short>((pattern->flags & ~PATFLAG_NOISE_GENERATOR) |
                                                     (generator << PATFLAG_NOISE_GENERATOR_SHIFT));
        return true;
    }
    case NO_BUMP_SCALE_TOKEN:
        pattern->flags |= PATFLAG_NO_BUMP_SCALE;
        return true;
    case WARP_TOKEN:
        Parse_Warp(&pattern->warps);
        return true;

    // Transformations, composed into the head transform warp.
    case TRANSLATE_TOKEN:
    case ROTATE_TOKEN:
    case SCALE_TOKEN:
    case MATRIX_TOKEN:
    case TRANSFORM_TOKEN:
    {
        Transform_Struct transform;
        Parse_Transform_Item(transform);
        Transform_Tpattern(pattern, &transform);
        return true;
    }

    // Maps, each for its record kind.
    case COLOUR_MAP_TOKEN:
        if (function)
            break;
        if (kind != kPigmentKind && kind != kDensityKind)
            Only_In("color_map", "pigment");
        if (pattern->type == PlainPattern || pattern->type == AveragePattern ||
            pattern->type == BitmapPattern || IsListPattern(pattern->type))
            Error("Cannot use color_map with this pattern type.");
        ReplaceBlendMap(pattern, Parse_Colour_Map());
        return true;
    case PIGMENT_MAP_TOKEN:
        if (function)
            break;
        if (kind != kPigmentKind)
            Only_In("pigment_map", "pigment");
        if (pattern->type == PlainPattern || pattern->type == BitmapPattern || IsListPattern(pattern->type))
            Not_With("pigment_map", "this pigment type");
        ReplaceBlendMap(pattern, Parse_Blend_Map(PigmentBlendMap, pattern->type));
        return true;
    case NORMAL_MAP_TOKEN:
        if (function)
            break;
        if (kind != kNormalKind)
            Only_In("normal_map", "normal");
        if (pattern->type == PlainPattern || pattern->type == BitmapPattern ||
            pattern->type == FacetsPattern || IsListPattern(pattern->type))
            Not_With("normal_map", "this normal type");
        ReplaceBlendMap(pattern, Parse_Blend_Map(NormalBlendMap, pattern->type));
        return true;
    case SLOPE_MAP_TOKEN:
        if (function)
            break;
        if (kind != kNormalKind)
            Only_In("slope_map", "normal");
        if (pattern->type == PlainPattern || pattern->type == AveragePattern ||
            pattern->type == BitmapPattern || IsListPattern(pattern->type))
            Not_With("slope_map", "this normal type");
        ReplaceBlendMap(pattern, Parse_Blend_Map(SlopeBlendMap, pattern->type));
        return true;
    case TEXTURE_MAP_TOKEN:
        if (function)
            break;
        if (kind != kTextureKind)
            Only_In("texture_map", "texture");
        if (pattern->type == PlainPattern || pattern->type == BitmapPattern || IsListPattern(pattern->type))
            Not_With("texture_map", "this pattern type");
        ReplaceBlendMap(pattern, Parse_Blend_Map(TextureBlendMap, pattern->type));
        return true;
    case DENSITY_MAP_TOKEN:
        if (function)
            break;
        if (kind != kDensityKind)
            Only_In("density_map", "density");
        if (pattern->type == PlainPattern || pattern->type == BitmapPattern || IsListPattern(pattern->type))
            Not_With("density_map", "this density type");
        ReplaceBlendMap(pattern, Parse_Blend_Map(DensityBlendMap, pattern->type));
        return true;

    // Fields of the pigment or normal record that holds the header.
    case QUICK_COLOUR_TOKEN:
        if (function)
            break;
        if (kind != kPigmentKind)
            Only_In("quick_color", "pigment");
        Parse_Colour(reinterpret_cast<Pigment_Struct*>(pattern)->quick_colour);
        return true;
    case BUMP_SIZE_TOKEN:
        if (function)
            break;
        if (kind != kNormalKind)
            Only_In("bump_size", "normal");
        reinterpret_cast<Tnormal_Struct*>(pattern)->amount = static_cast<float>(Parse_Float());
        return true;
    case ACCURACY_TOKEN:
        if (function)
            break;
        if (kind != kNormalKind)
            Error("accuracy can only be used with normal patterns.");
        reinterpret_cast<Tnormal_Struct*>(pattern)->delta = static_cast<float>(Parse_Float());
        return true;

    // Parameters of particular patterns.
    case AGATE_TURB_TOKEN:
        if (pattern->type != AgatePattern)
            Not_With("agate_turb", "non-agate");
        pattern->vals.agate_turb_scale = static_cast<float>(Parse_Float());
        Check_Turb(&pattern->warps);
        return true;
    case BRICK_SIZE_TOKEN:
        if (pattern->type != BrickPattern)
            Not_With("brick_size", "non-brick");
        Parse_Vector(pattern->vals.brick.brick_size);
        return true;
    case MORTAR_TOKEN:
        if (pattern->type != BrickPattern)
            Not_With("mortar", "non-brick");
        pattern->vals.brick.mortar = static_cast<float>(Parse_Float() - 2e-10);
        return true;
    case CONTROL0_TOKEN:
        if (pattern->type != QuiltedPattern)
            Not_With("control0", "this pattern");
        pattern->vals.quilted.control0 = static_cast<float>(Parse_Float());
        return true;
    case CONTROL1_TOKEN:
        if (pattern->type != QuiltedPattern)
            Not_With("control1", "this pattern");
        pattern->vals.quilted.control1 = static_cast<float>(Parse_Float());
        return true;
    case OFFSET_TOKEN:
        if (pattern->type != CracklePattern)
            Only_In("offset", "crackle");
        pattern->vals.crackle.offset = Parse_Float();
        return true;
    case SOLID_TOKEN:
        if (pattern->type != CracklePattern)
            Only_In("solid", "crackle");
        pattern->vals.crackle.solid = 1;
        return true;
    case METRIC_TOKEN:
        if (pattern->type != CracklePattern && pattern->type != FacetsPattern)
            Only_In("metric", "facets or crackle");
        Parse_Vector(v);
        if (pattern->type == CracklePattern)
            pattern->vals.crackle.metric = v[0];
        else
            pattern->vals.facets.metric = v[0];
        return true;
    case FORM_TOKEN:
        if (function)
        {
            if (pattern->type != CracklePattern)
                Only_In("form", "crackle");
        }
        else if (pattern->type != CracklePattern && pattern->type != PavementPattern)
            Only_In("form", "crackle or pavement");
        if (pattern->type == CracklePattern)
            Parse_Vector(pattern->vals.crackle.form);
        else
            pattern->vals.pavement.form = static_cast<unsigned char>(
                Float_To_Int(Parse_Float(), 0, 255, "Value for form of pavement must be between 0 and 255."));
        return true;
    case COORDS_TOKEN:
        if (pattern->type != FacetsPattern)
            Only_In("coords", "facets");
        pattern->vals.facets.coords = Parse_Float();
        return true;
    case SIZE_TOKEN:
        if (pattern->type != FacetsPattern)
            Only_In("size", "facets");
        pattern->vals.facets.size = Parse_Float();
        return true;
    case EXPONENT_TOKEN:
        if (!IsJulia(pattern->type) && !IsMandel(pattern->type))
            Only_In("exponent", "mandel or julia");
        ParseFractalExponent(*this, pattern);
        return true;
    case INTERIOR_TOKEN:
    case EXTERIOR_TOKEN:
        ParseFractalSide(*this, pattern, Token.Token_Id == INTERIOR_TOKEN, function);
        return true;
    case INTERPOLATE_TOKEN:
        if (pattern->type != DensityFilePattern)
            Not_With("interpolate", "non-density_file");
        Parse_Float();
        Error("Density files are not yet implemented.");

    // Pavement. A value outside 8 bits is stored as 0, which the pattern's
    // closing checks refuse with their own text; a later value overrides it.
    case PATTERN_TOKEN:
    case NUMBER_OF_SIDES_TOKEN:
    case NUMBER_OF_TILES_TOKEN:
    {
        if (function)
            break;
        const int word = Token.Token_Id;
        const char* const name = word == PATTERN_TOKEN           ? "pattern"
                                 : word == NUMBER_OF_SIDES_TOKEN ? "number_of_sides"
                                                                 : "number_of_tiles";
        if (pattern->type != PavementPattern)
            Only_In(name, "pavement");
        const double t = std::trunc(Parse_Float());
        const unsigned char value = t >= 0.0 && t <= 255.0 ? static_cast<unsigned char>(t) : 0;
        if (word == PATTERN_TOKEN)
            pattern->vals.pavement.pavement_number = value;
        else if (word == NUMBER_OF_SIDES_TOKEN)
            pattern->vals.pavement.number_of_sides = value;
        else
            pattern->vals.pavement.number_of_tiles = value;
        return true;
    }
    default:
        break;
    }
    Unget_Token();
    return false;
}

Turb_Struct* Parser::Check_Turb(Warps_Struct** warps)
{
    Warps_Struct* last = *warps;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    if (last != nullptr && last->type == ClassicTurbulenceWarp)
        return static_cast<Turb_Struct*>(last);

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

void Parser::Parse_Warp(Warps_Struct** warps)
{
    Parse_Begin();
    Get_Token();
    int type = NoWarp;
    switch (Token.Token_Id)
    {
    case REPEAT_TOKEN:
        type = RepeatWarp;
        break;
    case BLACK_HOLE_TOKEN:
        type = BlackHoleWarp;
        break;
    case TURBULENCE_TOKEN:
        type = TurbulenceWarp;
        break;
    case CYLINDRICAL_TOKEN:
        type = CylindricalWarp;
        break;
    case SPHERICAL_TOKEN:
        type = SphericalWarp;
        break;
    case TOROIDAL_TOKEN:
        type = ToroidalWarp;
        break;
    case PLANAR_TOKEN:
        type = PlanarWarp;
        break;
    case CUBIC_TOKEN:
        type = CubicWarp;
        break;
    default:
        Expectation_Error("warp type");
    }

    WarpUnderConstruction warp(type);
    double v[3];
    bool more = true;
    switch (type)
    {
    case RepeatWarp:
    {
        Repeat_Warp* repeat = warp.As<Repeat_Warp>();
        Parse_Vector(v);
        for (int i = 0; i < 3; ++i)
        {
            if (v[i] == 0.0)
                continue;
            if (repeat->axis >= 0)
                Error("Can only repeat along 1 axis.");
            repeat->axis = i;
            repeat->width = static_cast<float>(v[i]);
        }
        if (repeat->axis < 0)
            Error("No axis specified in repeat.");
        while (more)
        {
            Get_Token();
            switch (Token.Token_Id)
            {
            case FLIP_TOKEN:
                Parse_Vector(v);
                repeat->flip =
                    Vector3d(v[0] != 0.0 ? -1.0 : 1.0, v[1] != 0.0 ? -1.0 : 1.0, v[2] != 0.0 ? -1.0 : 1.0);
                break;
            case OFFSET_TOKEN:
                Parse_Vector(v);
                repeat->offset = Vector3d(v[0], v[1], v[2]);
                break;
            default:
                Unget_Token();
                more = false;
            }
        }
        break;
    }
    case BlackHoleWarp:
    {
        Black_Hole_Warp* hole = warp.As<Black_Hole_Warp>();
        Parse_Vector(v);
        hole->center = Vector3d(v[0], v[1], v[2]);
        Parse_Comma();
        hole->radius = Parse_Float();
        while (more)
        {
            Get_Token();
            switch (Token.Token_Id)
            {
            case STRENGTH_TOKEN:
                hole->strength = Parse_Float();
                break;
            case FALLOFF_TOKEN:
                hole->falloff = Parse_Float();
                break;
            case INVERSE_TOKEN:
                hole->inverse = 1;
                break;
            case TYPE_TOKEN:
                hole->bh_type = static_cast<unsigned short>(Float_To_Int(
                    Parse_Float(), 0, 65535, "Value for black_hole type must be between 0 and 65535."));
                break;
            case REPEAT_TOKEN:
                Parse_Vector(v);
                hole->repeat_vector = Vector3d(v[0], v[1], v[2]);
                hole->repeat = 1;
                Check_BH_Parameters(hole);
                break;
            case TURBULENCE_TOKEN:
                Parse_Vector(v);
                hole->uncertainty = Vector3d(v[0], v[1], v[2]);
                hole->uncertain = 1;
                Check_BH_Parameters(hole);
                break;
            default:
                Unget_Token();
                more = false;
            }
        }
        break;
    }
    case TurbulenceWarp:
    {
        Turb_Struct* turb = warp.As<Turb_Struct>();
        Parse_Vector(v);
        turb->turbulence = Vector3d(v[0], v[1], v[2]);
        while (more)
        {
            Get_Token();
            switch (Token.Token_Id)
            {
            case OCTAVES_TOKEN:
                turb->octaves = ClampedOctaves(*this, Parse_Float());
                break;
            case OMEGA_TOKEN:
                turb->omega = static_cast<float>(Parse_Float());
                break;
            case LAMBDA_TOKEN:
                turb->lambda = static_cast<float>(Parse_Float());
                break;
            default:
                Unget_Token();
                more = false;
            }
        }
        break;
    }
    case CylindricalWarp:
    case SphericalWarp:
    case ToroidalWarp:
    {
        Mapping_Warp* mapping = type == ToroidalWarp ? nullptr : warp.As<Mapping_Warp>();
        Toroidal_Warp* torus = type == ToroidalWarp ? warp.As<Toroidal_Warp>() : nullptr;
        while (more)
        {
            Get_Token();
            switch (Token.Token_Id)
            {
            case ORIENTATION_TOKEN:
                Parse_Vector(v);
                (torus != nullptr ? torus->orientation : mapping->orientation) = UnitOrientation(*this, v);
                break;
            case DIST_EXP_TOKEN:
                (torus != nullptr ? torus->dist_exp : mapping->dist_exp) = Parse_Float();
                break;
            case MAJOR_RADIUS_TOKEN:
                if (torus == nullptr)
                {
                    Unget_Token();
                    more = false;
                    break;
                }
                torus->major_radius = Parse_Float();
                break;
            default:
                Unget_Token();
                more = false;
            }
        }
        break;
    }
    case PlanarWarp:
    {
        Mapping_Warp* planar = warp.As<Mapping_Warp>();
        if (Allow_Vector(v))
        {
            planar->orientation = UnitOrientation(*this, v);
            Parse_Comma();
            planar->dist_exp = Parse_Float();
        }
        break;
    }
    default:
        break;
    }

    Warps_Struct* linked = warp.Release();
    linked->prev = nullptr;
    linked->next = *warps;
    if (*warps != nullptr)
        (*warps)->prev = linked;
    *warps = linked;
    Parse_End();
}

void Parser::Check_BH_Parameters(Black_Hole_Warp* warp)
{
    if (warp->repeat == 0)
        return;
    static const char kAxes[3] = {'X', 'Y', 'Z'};
    for (int i = 0; i < 3; ++i)
    {
        double& r = warp->repeat_vector[i];
        if (!(r > 0.0))
            continue;
        if (warp->center[i] < warp->radius)
            warp->center[i] = warp->radius;
        const double least = warp->center[i] + warp->radius + warp->uncertainty[i];
        if (r < least)
        {
            r = least;
            Warning(0, "Black Hole repeat vector %c too small ; increased to %g", kAxes[i], r);
        }
        if (r < 1e-10)
        {
            Warning(0, "Black Hole repeat vector %c is less than %f ; ignored", kAxes[i],
                    static_cast<double>(1e-10f));
            r = 0.0;
        }
    }
}

} // namespace qel
