// Pigment, normal and pattern statements: the pattern keywords with their
// parameters and blend lists, the normal's amount, the modifiers loop and the
// checks that close a pattern, and the reduced pattern syntax of function
// patterns.
#include <cmath>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/objects.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"

namespace qel
{

namespace
{

// The largest pavement pattern number for 1, 2, ... tiles, by number of sides.
const unsigned char kValidTriangles[] = {1, 1, 1, 3, 4, 12};
const unsigned char kValidSquares[] = {1, 1, 2, 5, 12, 35};
const unsigned char kValidHexagons[] = {1, 1, 3, 7, 22};

// The experimental-feature bit of the slope pattern's altitude clauses.
constexpr std::uint32_t kExperimentalSlopeAltitude = 0x2;

// The normal whose header a normal-kind pattern is.
Tnormal_Struct* AsNormal(Pattern_Struct* pattern)
{
    return reinterpret_cast<Tnormal_Struct*>(pattern);
}

Pigment_Struct* AsPigment(Pattern_Struct* pattern)
{
    return reinterpret_cast<Pigment_Struct*>(pattern);
}

bool IsFractal(unsigned short type)
{
    return type >= JuliaPattern && type <= Magnet2JuliaPattern;
}

// The length of a vector, and the vector divided by it when it is not 0.
double Normalise(double v[3])
{
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length != 0.0)
        for (int i = 0; i < 3; ++i)
            v[i] /= length;
    return length;
}

// +(k + 1) for the first component k that is exactly 1, -(k + 1) for one
// that is exactly -1, 0 when none is.
short AxisCode(const double v[3])
{
    for (int i = 0; i < 3; ++i)
    {
        if (v[i] == 1.0)
            return static_cast<short>(i + 1);
        if (v[i] == -1.0)
            return static_cast<short>(-(i + 1));
    }
    return 0;
}

} // namespace

void Parser::Release_Pattern_Data(Pattern_Struct* pattern)
{
    switch (pattern->type)
    {
    case ObjectPattern:
        Destroy_Object(pattern->vals.object);
        pattern->vals.object = nullptr;
        break;
    case PigmentPattern:
        Destroy_Pigment(pattern->vals.pigment);
        pattern->vals.pigment = nullptr;
        break;
    default:
        // Images, density files and functions cannot be read yet, so no
        // record holds one.
        break;
    }
}

void Parser::Parse_Pigment(Pigment_Struct** pigment)
{
    Get_Token();
    if (Token.Token_Id == PIGMENT_ID_TOKEN)
    {
        const Pigment_Struct* named = Token_Value<Pigment_Struct>("Pigment");
        Pigment_Struct* copy = Copy_Pigment(named);
        Destroy_Pigment(*pigment);
        *pigment = copy;
    }
    else
    {
        Unget_Token();
        if (*pigment == nullptr)
            *pigment = Create_Pigment();
    }

    Parse_Pattern(&(*pigment)->pattern, PigmentBlendMap);

    if ((*pigment)->pattern.type == NoPattern && Not_In_Default)
        Warning(155, "Pigment type unspecified or not 1st item.");
}

void Parser::Parse_Tnormal(Tnormal_Struct** normal)
{
    Get_Token();
    if (Token.Token_Id == TNORMAL_ID_TOKEN)
    {
        const Tnormal_Struct* named = Token_Value<Tnormal_Struct>("Normal");
        Tnormal_Struct* copy = Copy_Tnormal(named);
        Destroy_Tnormal(*normal);
        *normal = copy;
    }
    else
    {
        Unget_Token();
        if (*normal == nullptr)
        {
            if (Default_Texture != nullptr && Default_Texture->tnormal != nullptr)
                *normal = Copy_Tnormal(Default_Texture->tnormal);
            else
                *normal = Create_Tnormal();
        }
    }

    Parse_Pattern(&(*normal)->pattern, NormalBlendMap);
}

void Parser::Parse_Pattern(Pattern_Struct* pattern, int kind)
{
    Parse_Pattern_Keyword(pattern, kind, false);

    if (kind == NormalBlendMap)
    {
        Parse_Comma();
        Tnormal_Struct* normal = AsNormal(pattern);
        normal->amount = static_cast<float>(Allow_Float(normal->amount));
    }

    while (Parse_Pattern_Modifier(pattern, kind))
    {
    }

    Close_Pattern(pattern, kind);
}

void Parser::Close_Pattern(Pattern_Struct* pattern, int kind)
{
    if (pattern->type == AveragePattern && pattern->blend_map == nullptr)
        Error("Average must have map.");

    if (kind == TextureBlendMap)
    {
        if (pattern->type == PlainPattern)
            return;
        if (pattern->blend_map == nullptr)
            Error("Patterned texture must have texture_map.");
    }

    if (IsFractal(pattern->type))
    {
        if (pattern->vals.fractal.interior_type > 6)
            Error("Invalid fractal pattern interior type. Valid types are 0 to 6.");
        if (pattern->vals.fractal.exterior_type > 8)
            Error("Invalid fractal pattern exterior type. Valid types are 0 to 8.");
    }

    if (pattern->type == PavementPattern)
        Close_Pavement(pattern);

    if (pattern->type == TilingPattern &&
        (pattern->vals.tiling.tiling_number < 1 || pattern->vals.tiling.tiling_number > 27))
        Error("Tiling number must be between 1 and 27.");
}

void Parser::Close_Pavement(Pattern_Struct* pattern)
{
    auto& pavement = pattern->vals.pavement;
    pavement.exterior = static_cast<unsigned char>(pavement.exterior % 3);
    pavement.interior = static_cast<unsigned char>(pavement.interior % 3);

    const unsigned char* valid = nullptr;
    int tiles = 0;
    const char* tilesMessage = nullptr;
    const char* patternMessage = nullptr;
    int formModulus = 3;
    switch (pavement.number_of_sides)
    {
    case 3:
        valid = kValidTriangles;
        tiles = 6;
        tilesMessage = "number_of_tiles of pavement must be between 1 and 6.";
        patternMessage = "pattern value for pavement is out of range. max per tile:(1,1,1,3,4,12)";
        break;
    case 4:
        valid = kValidSquares;
        tiles = 6;
        tilesMessage = "number_of_tiles of pavement must be between 1 and 6.";
        patternMessage = "pattern value for pavement is out of range. max per tile:(1,1,2,5,12,35)";
        formModulus = 4;
        break;
    case 6:
        valid = kValidHexagons;
        tiles = 5;
        tilesMessage = "number_of_tiles of pavement must be between 1 and 5.";
        patternMessage = "pattern value for pavement is out of range. max per tile:(1,1,3,7,22)";
        break;
    default:
        Error("number_of_sides of pavement must be 3, 4 or 6.");
    }

    if (pavement.number_of_tiles < 1 || pavement.number_of_tiles > tiles)
        Error("%s", tilesMessage);
    if (pavement.pavement_number < 1 || pavement.pavement_number > valid[pavement.number_of_tiles - 1])
        Error("%s", patternMessage);
    pavement.form = static_cast<unsigned char>(pavement.form % formModulus);
}

void Parser::Reject_Unbuilt_Pattern()
{
    switch (Token.Token_Id)
    {
    case CRACKLE_TOKEN:
    case JULIA_TOKEN:
    case MAGNET_TOKEN:
    case MANDEL_TOKEN:
    case PAVEMENT_TOKEN:
    case PIGMENT_PATTERN_TOKEN:
    case TILING_TOKEN:
        // Refused at the keyword, so the message carries its position; the
        // readers of their values below wait for the patterns to be built.
        Error("%s is not yet implemented.", Get_Token_String(Token.Token_Id));
    default:
        break;
    }
}

bool Parser::Parse_Pattern_Keyword(Pattern_Struct* pattern, int kind, bool functionPattern)
{
    Get_Token();

    // The type of a keyword without parameters, 0 for any other token.
    unsigned short plain = NoPattern;
    switch (Token.Token_Id)
    {
    case AOI_TOKEN:
        plain = AoiPattern;
        break;
    case AVERAGE_TOKEN:
        plain = AveragePattern;
        break;
    case BOZO_TOKEN:
        plain = BozoPattern;
        break;
    case BOXED_TOKEN:
        plain = BoxedPattern;
        break;
    case BUMPS_TOKEN:
        plain = BumpsPattern;
        break;
    case CELLS_TOKEN:
        plain = CellsPattern;
        break;
    case CYLINDRICAL_TOKEN:
        plain = CylindricalPattern;
        break;
    case DENTS_TOKEN:
        plain = DentsPattern;
        break;
    case GRANITE_TOKEN:
        plain = GranitePattern;
        break;
    case LEOPARD_TOKEN:
        plain = LeopardPattern;
        break;
    case ONION_TOKEN:
        plain = OnionPattern;
        break;
    case PLANAR_TOKEN:
        plain = PlanarPattern;
        break;
    case RADIAL_TOKEN:
        plain = RadialPattern;
        break;
    case RIPPLES_TOKEN:
        plain = RipplesPattern;
        Use_Wave_Table();
        break;
    case SPHERICAL_TOKEN:
        plain = SphericalPattern;
        break;
    case SPOTTED_TOKEN:
        plain = SpottedPattern;
        break;
    case WAVES_TOKEN:
        plain = WavesPattern;
        Use_Wave_Table();
        break;
    case WRINKLES_TOKEN:
        plain = WrinklesPattern;
        break;
    default:
        break;
    }
    if (plain != NoPattern)
    {
        // Function patterns know neither average nor aoi.
        if (functionPattern && (plain == AveragePattern || plain == AoiPattern))
        {
            Unget_Token();
            return false;
        }
        Release_Pattern_Data(pattern);
        pattern->type = plain;
        return true;
    }

    if (functionPattern)
    {
        switch (Token.Token_Id)
        {
        case AGATE_TOKEN:
        case BRICK_TOKEN:
        case CHECKER_TOKEN:
        case CRACKLE_TOKEN:
        case CUBIC_TOKEN:
        case DENSITY_FILE_TOKEN:
        case FUNCTION_TOKEN:
        case GRADIENT_TOKEN:
        case HEXAGON_TOKEN:
        case IMAGE_PATTERN_TOKEN:
        case JULIA_TOKEN:
        case MAGNET_TOKEN:
        case MANDEL_TOKEN:
        case MARBLE_TOKEN:
        case OBJECT_TOKEN:
        case PIGMENT_PATTERN_TOKEN:
        case QUILTED_TOKEN:
        case SPIRAL1_TOKEN:
        case SPIRAL2_TOKEN:
        case WOOD_TOKEN:
            break;
        default:
            Unget_Token();
            return false;
        }
    }

    Reject_Unbuilt_Pattern();

    // A list pattern: type, the optional list, frequency 0 and a normal's
    // sampling distance reset.
    auto listPattern = [&](unsigned short type, int count, const Blend_Map_Struct* defaults)
    {
        Release_Pattern_Data(pattern);
        pattern->type = type;
        if (!functionPattern)
        {
            Destroy_Blend_Map(pattern->blend_map);
            pattern->blend_map = nullptr;
            pattern->blend_map = Parse_Blend_List(count, defaults, kind);
            if (kind == NormalBlendMap)
                AsNormal(pattern)->delta = 0.02f;
        }
        pattern->frequency = 0.0f;
    };

    auto fractalDefaults = [&](int exponent)
    {
        pattern->vals.fractal.interior_type = 0;
        pattern->vals.fractal.exterior_type = 1;
        pattern->vals.fractal.interior_factor = 1.0;
        pattern->vals.fractal.exterior_factor = 1.0;
        if (!functionPattern)
            pattern->vals.fractal.exponent = exponent;
    };

    switch (Token.Token_Id)
    {
    case COLOUR_TOKEN:
    case COLOUR_KEY_TOKEN:
    case COLOUR_ID_TOKEN:
    {
        if (kind != PigmentBlendMap && kind != DensityBlendMap)
            Only_In("color", "pigment or density");
        Unget_Token();
        Release_Pattern_Data(pattern);
        pattern->type = PlainPattern;
        Parse_Colour(AsPigment(pattern)->colour);
        return true;
    }

    case AGATE_TOKEN:
        Release_Pattern_Data(pattern);
        pattern->type = AgatePattern;
        Check_Turb(&pattern->warps);
        pattern->vals.agate_turb_scale = 1.0f;
        return true;

    case BRICK_TOKEN:
    {
        const bool wasBrick = pattern->type == BrickPattern;
        listPattern(BrickPattern, 2, &Brick_Default_Map);
        if (!wasBrick)
        {
            pattern->vals.brick.brick_size[0] = 8.0;
            pattern->vals.brick.brick_size[1] = 3.0;
            pattern->vals.brick.brick_size[2] = 4.5;
            pattern->vals.brick.mortar = 0.5f;
        }
        return true;
    }

    case BUMP_MAP_TOKEN:
        if (kind != NormalBlendMap)
            Only_In("bump_map", "normal");
        Error("Bump maps are not yet implemented.");

    case CHECKER_TOKEN:
        listPattern(CheckerPattern, 2, &Check_Default_Map);
        return true;

    case CRACKLE_TOKEN:
        Release_Pattern_Data(pattern);
        pattern->type = CracklePattern;
        pattern->vals.crackle.form[0] = -1.0;
        pattern->vals.crackle.form[1] = 1.0;
        pattern->vals.crackle.form[2] = 0.0;
        pattern->vals.crackle.metric = 2.0;
        pattern->vals.crackle.offset = 0.0;
        pattern->vals.crackle.solid = 0;
        return true;

    case CUBIC_TOKEN:
        listPattern(CubicPattern, 6, &Cubic_Default_Map);
        return true;

    case DENSITY_FILE_TOKEN:
    {
        Get_Token();
        if (Token.Token_Id != DF3_TOKEN)
            Parse_Error(DF3_TOKEN);
        char* name = Parse_C_String(true);
        delete[] name;
        Error("Density files are not yet implemented.");
    }

    case FACETS_TOKEN:
        if (kind != NormalBlendMap)
            Only_In("facets", "normal");
        Release_Pattern_Data(pattern);
        pattern->type = FacetsPattern;
        pattern->vals.facets.size = 0.1;
        pattern->vals.facets.coords = 0.0;
        pattern->vals.facets.metric = 2.0;
        return true;

    case FUNCTION_TOKEN:
        Error("Function patterns are not yet implemented.");

    case GRADIENT_TOKEN:
    {
        double v[3];
        Parse_Vector(v);
        // NaN fails the comparison too.
        if (!(Normalise(v) > 0.0))
            Error("Zero length gradient vector.");
        Release_Pattern_Data(pattern);
        pattern->type = GradientPattern;
        for (int i = 0; i < 3; ++i)
            pattern->vals.gradient[i] = v[i];
        return true;
    }

    case HEXAGON_TOKEN:
        listPattern(HexagonPattern, 3, &Hex_Default_Map);
        return true;

    case IMAGE_MAP_TOKEN:
        if (kind != PigmentBlendMap)
            Only_In("image_map", "pigment");
        Error("Image maps are not yet implemented.");

    case IMAGE_PATTERN_TOKEN:
        Error("Image patterns are not yet implemented.");

    case JULIA_TOKEN:
    {
        double c[2];
        Parse_UV_Vect(c);
        Parse_Comma();
        const int iterations =
            Float_To_Int(Parse_Float(), "Fractal iteration count is out of integer range.");
        Release_Pattern_Data(pattern);
        pattern->type = JuliaPattern;
        pattern->vals.fractal.fractal_parameter[0] = c[0];
        pattern->vals.fractal.fractal_parameter[1] = c[1];
        pattern->vals.fractal.iterations = iterations;
        fractalDefaults(2);
        return true;
    }

    case MAGNET_TOKEN:
        Parse_Magnet(pattern);
        fractalDefaults(0);
        return true;

    case MANDEL_TOKEN:
    {
        const int iterations =
            Float_To_Int(Parse_Float(), "Fractal iteration count is out of integer range.");
        Release_Pattern_Data(pattern);
        pattern->type = MandelPattern;
        pattern->vals.fractal.iterations = iterations;
        fractalDefaults(2);
        return true;
    }

    case MARBLE_TOKEN:
        Release_Pattern_Data(pattern);
        pattern->type = MarblePattern;
        pattern->wave_type = TriangleWave;
        return true;

    case OBJECT_TOKEN:
        Parse_Object_Pattern(pattern, kind, functionPattern);
        return true;

    case PAVEMENT_TOKEN:
        Release_Pattern_Data(pattern);
        pattern->type = PavementPattern;
        pattern->vals.pavement.number_of_sides = 3;
        pattern->vals.pavement.number_of_tiles = 1;
        pattern->vals.pavement.pavement_number = 1;
        pattern->vals.pavement.exterior = 0;
        pattern->vals.pavement.interior = 0;
        pattern->vals.pavement.form = 0;
        return true;

    case PIGMENT_PATTERN_TOKEN:
        Parse_Begin();
        Release_Pattern_Data(pattern);
        // Held by the record from the start, so that a failure frees it.
        pattern->vals.pigment = nullptr;
        pattern->type = PigmentPattern;
        pattern->vals.pigment = Create_Pigment();
        Parse_Pigment(&pattern->vals.pigment);
        if (Texture_Nesting_Depth(pattern->vals.pigment->pattern) >= kMaxBlockDepth)
            Error("Textures are nested too deeply.");
        Post_Pigment(pattern->vals.pigment);
        Parse_End();
        return true;

    case QUILTED_TOKEN:
        Release_Pattern_Data(pattern);
        pattern->type = QuiltedPattern;
        pattern->vals.quilted.control0 = 1.0f;
        pattern->vals.quilted.control1 = 1.0f;
        pattern->frequency = 0.0f;
        return true;

    case SLOPE_TOKEN:
        Parse_Slope(pattern);
        return true;

    case SPIRAL1_TOKEN:
    case SPIRAL2_TOKEN:
    {
        const unsigned short type = Token.Token_Id == SPIRAL1_TOKEN ? Spiral1Pattern : Spiral2Pattern;
        const int arms =
            Float_To_Int(Parse_Float(), SHRT_MIN, SHRT_MAX, "Number of spiral arms is out of range.");
        Release_Pattern_Data(pattern);
        pattern->type = type;
        pattern->vals.arms = static_cast<short>(arms);
        pattern->wave_type = TriangleWave;
        return true;
    }

    case SQUARE_TOKEN:
        listPattern(SquarePattern, 4, &Square_Default_Map);
        return true;

    case TILING_TOKEN:
    {
        const int number = Float_To_Int(Parse_Float(), 1, 27, "Tiling number must be between 1 and 27.");
        Release_Pattern_Data(pattern);
        pattern->type = TilingPattern;
        pattern->vals.tiling.tiling_number = static_cast<unsigned char>(number);
        return true;
    }

    case TRIANGULAR_TOKEN:
        listPattern(TriangularPattern, 6, &Triangular_Default_Map);
        return true;

    case UV_MAPPING_TOKEN:
        Release_Pattern_Data(pattern);
        pattern->type = UVMappingPattern;
        Destroy_Blend_Map(pattern->blend_map);
        pattern->blend_map = nullptr;
        pattern->blend_map = Parse_Item_Into_Blend_List(kind);
        return true;

    case WOOD_TOKEN:
        Release_Pattern_Data(pattern);
        pattern->type = WoodPattern;
        pattern->wave_type = TriangleWave;
        return true;

    default:
        Unget_Token();
        return false;
    }
}

void Parser::Parse_Magnet(Pattern_Struct* pattern)
{
    // Compared as a double: no value is narrowed before it is known to be 1
    // or 2.
    const double t = std::trunc(Parse_Float());
    unsigned short type = NoPattern;
    double c[2] = {0.0, 0.0};
    bool julia = false;
    Get_Token();
    switch (Token.Token_Id)
    {
    case JULIA_TOKEN:
        if (t == 1.0)
            type = Magnet1JuliaPattern;
        else if (t == 2.0)
            type = Magnet2JuliaPattern;
        else
            Error("Invalid magnet-julia pattern type found. Valid types are 1 and 2.");
        Parse_UV_Vect(c);
        Parse_Comma();
        julia = true;
        break;
    case MANDEL_TOKEN:
        if (t == 1.0)
            type = Magnet1MandelPattern;
        else if (t == 2.0)
            type = Magnet2MandelPattern;
        else
            Error("Invalid magnet-mandel pattern type found. Valid types are 1 and 2.");
        break;
    default:
        Error("Invalid magnet pattern found. Valid types are 'mandel' and 'julia'.");
    }
    const int iterations = Float_To_Int(Parse_Float(), "Fractal iteration count is out of integer range.");

    Release_Pattern_Data(pattern);
    pattern->type = type;
    if (julia)
    {
        pattern->vals.fractal.fractal_parameter[0] = c[0];
        pattern->vals.fractal.fractal_parameter[1] = c[1];
    }
    pattern->vals.fractal.iterations = iterations;
}

void Parser::Parse_Object_Pattern(Pattern_Struct* pattern, int kind, bool functionPattern)
{
    Parse_Begin();
    Release_Pattern_Data(pattern);
    pattern->vals.object = nullptr;
    pattern->type = ObjectPattern;
    pattern->frequency = 0.0f;

    std::vector<ObjectBase*> objects;
    try
    {
        Parse_Bound_Clip(objects, false);
    }
    catch (...)
    {
        // What was read before the failure is not owned by anyone else.
        Destroy_Object(objects);
        throw;
    }
    if (objects.size() != 1)
    {
        Destroy_Object(objects);
        Error("object or object identifier expected.");
    }
    pattern->vals.object = objects[0];

    if (!functionPattern)
    {
        Destroy_Blend_Map(pattern->blend_map);
        pattern->blend_map = nullptr;
        pattern->blend_map = Parse_Blend_List(2, &Check_Default_Map, kind);
    }
    Parse_End();
}

void Parser::Parse_Slope(Pattern_Struct* pattern)
{
    Release_Pattern_Data(pattern);
    pattern->type = SlopePattern;
    Slope_Struct& slope = pattern->vals.slope;
    slope = Slope_Struct{};

    // Reads an optional low and high value after a comma each; a range of
    // zero width is ignored with the warning.
    auto lowAndRange = [&](double& low, double& range, const char* warning)
    {
        Parse_Comma();
        low = Allow_Float(0.0);
        Parse_Comma();
        double high = Allow_Float(0.0);
        if (high != 0.0 && high == low)
        {
            Warning(0, "%s", warning);
            low = 0.0;
            high = 0.0;
        }
        else
            high -= low;
        range = high;
    };

    Get_Token();
    if (StartsNumericValue(Token.Token_Id) || Token.Token_Id == PLUS_TOKEN ||
        Token.Token_Id == COLOUR_TOKEN || Token.Token_Id == COLOUR_KEY_TOKEN ||
        Token.Token_Id == COLOUR_ID_TOKEN)
    {
        Unget_Token();
        Parse_Vector(slope.slope_direction);
    }
    else if (Token.Token_Id == LEFT_CURLY_TOKEN)
    {
        Unget_Token();
        Parse_Begin();
        Get_Token();
        if (Token.Token_Id == POINT_AT_TOKEN)
            slope.point_at = 1;
        else
            Unget_Token();
        Parse_Vector(slope.slope_direction);
        lowAndRange(slope.slope_low, slope.slope_range, "Zero slope range, ignoring.");
        for (;;)
        {
            Get_Token();
            if (Token.Token_Id != ALTITUDE_TOKEN)
            {
                Unget_Token();
                break;
            }
            if (slope.point_at)
                Error("Keyword 'altitude' cannot be used with 'point_at' in slope pattern.");
            experimentalFlags |= kExperimentalSlopeAltitude;
            Parse_Vector(slope.altitude_direction);
            lowAndRange(slope.altitude_low, slope.altitude_range, "Zero gradient range, ignoring.");
        }
        Parse_End();
    }
    else
        Unget_Token();

    if (slope.point_at)
    {
        slope.slope_share = 1.0;
        slope.altitude_share = 0.0;
        slope.slope_axis = 0;
        slope.altitude_axis = 0;
        return;
    }

    const double slopeLength = Normalise(slope.slope_direction);
    const double altitudeLength = Normalise(slope.altitude_direction);
    const float total = static_cast<float>(slopeLength + altitudeLength);
    if (total == 0.0f)
        Error("Zero length for both slope and gradient.");
    slope.slope_share = slopeLength / total;
    slope.altitude_share = 1.0 - slope.slope_share;
    slope.slope_axis = AxisCode(slope.slope_direction);
    slope.altitude_axis = AxisCode(slope.altitude_direction);
}

void Parser::Parse_PatternFunction(Pattern_Struct* pattern)
{
    Parse_Pattern_Keyword(pattern, PigmentBlendMap, true);
    while (Parse_Pattern_Modifier(pattern, kPatternFunctionModifiers))
    {
    }
}

} // namespace qel
