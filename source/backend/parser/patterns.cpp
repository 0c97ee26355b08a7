// Pigment, normal and pattern statements: the pattern keywords with their
// parameters and blend lists, the normal's amount, the modifiers loop and the
// checks that close a pattern, and the reduced pattern syntax of function
// patterns.
#include <cmath>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/pattern/densityfile.h"
#include "backend/pattern/imagemap.h"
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
// Indexed by number_of_tiles - 1, so 4 squares give entry 3 and allow pavement numbers 1 to 5. The
// table lengths must match the tiles limit that Close_Pavement sets for each shape, 6 here and 5
// for hexagons.
const unsigned char kValidSquares[] = {1, 1, 2, 5, 12, 35};
const unsigned char kValidHexagons[] = {1, 1, 3, 7, 22};

// The experimental-feature bit of the slope pattern's altitude clauses.
constexpr std::uint32_t kExperimentalSlopeAltitude = 0x2;

// The normal whose header a normal-kind pattern is.
Tnormal_Struct* AsNormal(Pattern_Struct* pattern)
{
    // The cast holds only if the pattern header sits at the very start of Tnormal_Struct and the
    // record really is a normal. Callers therefore check for NormalBlendMap before they come here.
    return reinterpret_cast<Tnormal_Struct*>(pattern);
}

// The same layout rule as AsNormal. ParsePlainColour also uses it for density records, so those
// must have the colour in the same place as a pigment.
Pigment_Struct* AsPigment(Pattern_Struct* pattern)
{
    return reinterpret_cast<Pigment_Struct*>(pattern);
}

// Relies on the fractal type constants forming one unbroken run from JuliaPattern to
// Magnet2JuliaPattern. A new fractal type placed outside that run would escape the interior and
// exterior checks in Close_Pattern.
bool IsFractal(unsigned short type)
{
    return type >= JuliaPattern && type <= Magnet2JuliaPattern;
}

// The length of a vector, and the vector divided by it when it is not 0.
double Normalise(double v[3])
{
    // (3, 4, 0) gives length 5 and becomes (0.6, 0.8, 0). A zero vector stays as it is and returns
    // 0, which callers must test for. The value returned is the length before the division, and
    // Parse_Slope uses it as a weight.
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
    // The exact comparisons work because Normalise divides an axis-aligned vector by its own
    // length: (0, -3, 0) becomes (0, -1, 0), whose code is -2. The code is offset by one so that 0
    // can stand for a direction along no axis.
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

// Destroy_TPat_Data gets nothing but the record, so call this while type still describes the data
// held, and set the new type straight afterwards.
void Parser::Release_Pattern_Data(Pattern_Struct* pattern)
{
    Destroy_TPat_Data(pattern);
}

void Parser::Parse_Pigment(Pigment_Struct** pigment)
{
    Get_Token();
    if (Token.Token_Id == PIGMENT_ID_TOKEN)
    {
        const Pigment_Struct* named = Token_Value<Pigment_Struct>("Pigment");
        Pigment_Struct* copy = Copy_Pigment(named);
        // The copy is finished before the old pigment is destroyed, so *pigment never points to
        // freed memory if copying throws. What follows the identifier then changes this copy and
        // not the declared pigment.
        Destroy_Pigment(*pigment);
        *pigment = copy;
    }
    else
    {
        Unget_Token();
        // An existing pigment is kept and changed in place. The statement then overrides just the
        // parts it mentions.
        if (*pigment == nullptr)
            *pigment = Create_Pigment();
    }

    // Pigment patterns come back to Parse_Pigment through ParsePigmentPattern, so this call can
    // recurse.
    Parse_Pattern(&(*pigment)->pattern, PigmentBlendMap);

    // Tested after the modifiers, when the type is final. Inside a default declaration a missing
    // type passes without a warning.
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
            // A new normal starts from the default texture's normal when there is one, so its
            // amount and modifiers carry over. It is copied because the statement goes on to
            // change it.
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
    // The result is ignored on purpose of the grammar: without a keyword the token is pushed back,
    // the record keeps its type, and the body may start directly with modifiers.
    Parse_Pattern_Keyword(pattern, kind, false);

    if (kind == NormalBlendMap)
    {
        Parse_Comma();
        Tnormal_Struct* normal = AsNormal(pattern);
        // The present amount is passed as the fallback, so a normal copied from an identifier
        // keeps its amount when the statement gives no number.
        normal->amount = static_cast<float>(Allow_Float(normal->amount));
    }

    // Each call reads one modifier, and the loop stops at the first token that is none. The body
    // is empty because the call does all the work.
    while (Parse_Pattern_Modifier(pattern, kind))
    {
    }

    Close_Pattern(pattern, kind);
}

// These checks wait until the modifiers loop has ended, since they judge values in combination:
// the largest pavement number, for example, depends on both the sides and the tiles that the
// record finally has.
void Parser::Close_Pattern(Pattern_Struct* pattern, int kind)
{
    if (pattern->type == AveragePattern && pattern->blend_map == nullptr)
        Error("Average must have map.");

    if (kind == TextureBlendMap)
    {
        // A plain texture needs no map and leaves before the checks on pattern parameters. For
        // other types, including a record whose type was never set, a missing map is an error.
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

    // ParseTilingPattern already limits the number as it reads it. This test looks at what the
    // record holds once the modifiers are done.
    if (pattern->type == TilingPattern &&
        (pattern->vals.tiling.tiling_number < 1 || pattern->vals.tiling.tiling_number > 27))
        Error("Tiling number must be between 1 and 27.");
}

// Colouring options wrap round while shape numbers are rejected: an exterior of 5 becomes 5 % 3 =
// 2, but 7 tiles is an error.
void Parser::Close_Pavement(Pattern_Struct* pattern)
{
    auto& pavement = pattern->vals.pavement;
    pavement.exterior = static_cast<unsigned char>(pavement.exterior % 3);
    pavement.interior = static_cast<unsigned char>(pavement.interior % 3);

    // The switch fills these in for the shape, so that one pair of range checks below serves all
    // three. The messages quote the limits as text and have to be changed together with the
    // tables.
    const unsigned char* valid = nullptr;
    int tiles = 0;
    const char* tilesMessage = nullptr;
    const char* patternMessage = nullptr;
    // Triangles and hexagons have three forms and squares four, so a form of 7 ends as 7 % 3 = 1
    // or 7 % 4 = 3.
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
        // The code below depends on Error not returning, because valid is still null on this path.
        Error("number_of_sides of pavement must be 3, 4 or 6.");
    }

    // Has to come before the next check, which uses number_of_tiles - 1 as an index: 0 tiles would
    // read in front of the table.
    if (pavement.number_of_tiles < 1 || pavement.number_of_tiles > tiles)
        Error("%s", tilesMessage);
    if (pavement.pavement_number < 1 || pavement.pavement_number > valid[pavement.number_of_tiles - 1])
        Error("%s", patternMessage);
    pavement.form = static_cast<unsigned char>(pavement.form % formModulus);
}

namespace
{

// A keyword without parameters: the type it gives, and whether the pattern
// reads the scene's wave table.
struct PlainKeyword
{
    unsigned short type;
    bool usesWaveTable;
};

// A row added here is accepted in function patterns as well, because this table is searched before
// IsFunctionPatternKeyword. SetPlainPattern holds the exceptions.
constexpr TokenValue<PlainKeyword> kPlainPatterns[] = {
    {AOI_TOKEN, {AoiPattern, false}},
    {AVERAGE_TOKEN, {AveragePattern, false}},
    {BOZO_TOKEN, {BozoPattern, false}},
    {BOXED_TOKEN, {BoxedPattern, false}},
    {BUMPS_TOKEN, {BumpsPattern, false}},
    {CELLS_TOKEN, {CellsPattern, false}},
    {CYLINDRICAL_TOKEN, {CylindricalPattern, false}},
    {DENTS_TOKEN, {DentsPattern, false}},
    {GRANITE_TOKEN, {GranitePattern, false}},
    {LEOPARD_TOKEN, {LeopardPattern, false}},
    {ONION_TOKEN, {OnionPattern, false}},
    {PLANAR_TOKEN, {PlanarPattern, false}},
    {RADIAL_TOKEN, {RadialPattern, false}},
    {RIPPLES_TOKEN, {RipplesPattern, true}},
    {SPHERICAL_TOKEN, {SphericalPattern, false}},
    {SPOTTED_TOKEN, {SpottedPattern, false}},
    {WAVES_TOKEN, {WavesPattern, true}},
    {WRINKLES_TOKEN, {WrinklesPattern, false}},
};

// A list pattern: its type and the number and defaults of its list items.
struct ListKeyword
{
    unsigned short type;
    int count;
    const Blend_Map_Struct* defaults;
};

// Unlike the plain table, a row here does not open the keyword to function patterns; that also
// takes a case in IsFunctionPatternKeyword.
constexpr TokenValue<ListKeyword> kListPatterns[] = {
    {CHECKER_TOKEN, {CheckerPattern, 2, &Check_Default_Map}},
    {CUBIC_TOKEN, {CubicPattern, 6, &Cubic_Default_Map}},
    {HEXAGON_TOKEN, {HexagonPattern, 3, &Hex_Default_Map}},
    {SQUARE_TOKEN, {SquarePattern, 4, &Square_Default_Map}},
    {TRIANGULAR_TOKEN, {TriangularPattern, 6, &Triangular_Default_Map}},
};

// The keywords with parameters that a function pattern takes besides the
// plain ones.
bool IsFunctionPatternKeyword(int tokenId)
{
    // Acts as a filter in front of the handlers: a keyword not listed is pushed back and ends the
    // function pattern's keyword step without touching the record.
    switch (tokenId)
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
        return true;
    default:
        return false;
    }
}

// The record's old data released and the new type set.
void SetPatternType(Parser& parser, Pattern_Struct* pattern, unsigned short type)
{
    // The order matters: once type has changed, the old data could no longer be told from the new.
    parser.Release_Pattern_Data(pattern);
    pattern->type = type;
}

// A keyword without parameters; false, with the token pushed back, for
// average and aoi in a function pattern.
bool SetPlainPattern(Parser& parser, Pattern_Struct* pattern, const PlainKeyword& plain, bool functionPattern)
{
    if (plain.usesWaveTable)
        parser.Use_Wave_Table();
    // Function patterns know neither average nor aoi.
    if (functionPattern && (plain.type == AveragePattern || plain.type == AoiPattern))
    {
        // Pushed back before the record is touched, so false means both the token stream and the
        // pattern are as they were before.
        parser.Unget_Token();
        return false;
    }
    SetPatternType(parser, pattern, plain.type);
    return true;
}

// A list pattern: type, the optional list, frequency 0 and a normal's
// sampling distance reset.
void ParseListPattern(Parser& parser, Pattern_Struct* pattern, int kind, bool functionPattern,
                      const ListKeyword& list)
{
    SetPatternType(parser, pattern, list.type);
    // A function pattern yields a value and not colours, so no list is read and the record's
    // blend_map is left alone.
    if (!functionPattern)
    {
        Destroy_Blend_Map(pattern->blend_map);
        // Cleared before parsing because Parse_Blend_List may fail part way; cleaning up the
        // record would otherwise free the old map a second time.
        pattern->blend_map = nullptr;
        pattern->blend_map = parser.Parse_Blend_List(list.count, list.defaults, kind);
        if (kind == NormalBlendMap)
            AsNormal(pattern)->delta = 0.02f;
    }
    pattern->frequency = 0.0f;
}

// The interior and exterior of a fractal pattern, and its exponent outside
// function patterns.
void SetFractalDefaults(Pattern_Struct* pattern, bool functionPattern, int exponent)
{
    // Call this after the type has been set, as releasing old data afterwards would work on these
    // values. The types chosen lie within the 0 to 6 and 0 to 8 that Close_Pattern accepts.
    pattern->vals.fractal.interior_type = 0;
    pattern->vals.fractal.exterior_type = 1;
    pattern->vals.fractal.interior_factor = 1.0;
    pattern->vals.fractal.exterior_factor = 1.0;
    if (!functionPattern)
        pattern->vals.fractal.exponent = exponent;
}

int ParseIterationCount(Parser& parser)
{
    return parser.Float_To_Int(parser.Parse_Float(), "Fractal iteration count is out of integer range.");
}

// The patterns whose data come from images, density files or functions
// (the current token is the keyword): true when one was read.
bool ParseExternalDataPattern(Parser& parser, Pattern_Struct* pattern, int kind)
{
    switch (parser.CurrentToken().Token_Id)
    {
    case BUMP_MAP_TOKEN:
        // The kind is checked before anything is released and before AsNormal, whose cast would be
        // wrong for any other record.
        if (kind != NormalBlendMap)
            parser.Only_In("bump_map", "normal");
        SetPatternType(parser, pattern, BitmapPattern);
        pattern->vals.image = nullptr;
        pattern->frequency = 0.0f;
        parser.Parse_Bump_Map(AsNormal(pattern));
        return true;
    case DENSITY_FILE_TOKEN:
        parser.Parse_Density_File_Pattern(pattern);
        return true;
    case FUNCTION_TOKEN:
        parser.Parse_Function_Pattern(pattern);
        return true;
    case IMAGE_MAP_TOKEN:
        if (kind != PigmentBlendMap)
            parser.Only_In("image_map", "pigment");
        SetPatternType(parser, pattern, BitmapPattern);
        // With the type already BitmapPattern, cleaning up after a failed read would look at this
        // pointer, so it must be null until an image has been loaded.
        pattern->vals.image = nullptr;
        pattern->frequency = 0.0f;
        parser.Parse_Image_Map(AsPigment(pattern));
        return true;
    case IMAGE_PATTERN_TOKEN:
        SetPatternType(parser, pattern, ImagePattern);
        pattern->vals.image = nullptr;
        pattern->frequency = 0.0f;
        parser.Parse_Image_Pattern(pattern);
        return true;
    default:
        return false;
    }
}

// A colour standing as the pattern: a plain pigment or density.
void ParsePlainColour(Parser& parser, Pattern_Struct* pattern, int kind)
{
    // The kind has to be settled first, since the colour is written through AsPigment below.
    if (kind != PigmentBlendMap && kind != DensityBlendMap)
        parser.Only_In("color", "pigment or density");
    // The current token is itself part of the colour, so it goes back for Parse_Colour to read
    // from the beginning.
    parser.Unget_Token();
    SetPatternType(parser, pattern, PlainPattern);
    parser.Parse_Colour(AsPigment(pattern)->colour);
}

void ParseAgatePattern(Parser& parser, Pattern_Struct* pattern)
{
    SetPatternType(parser, pattern, AgatePattern);
    parser.Check_Turb(&pattern->warps);
    pattern->vals.agate_turb_scale = 1.0f;
}

// A list of 2; a record that is a brick already keeps its size and mortar.
void ParseBrickPattern(Parser& parser, Pattern_Struct* pattern, int kind, bool functionPattern)
{
    // Read now, because ParseListPattern overwrites the type. A pigment copied from a brick
    // identifier that names brick again thus keeps its own size, while one that was marble gets 8
    // x 3 x 4.5 with mortar 0.5.
    const bool wasBrick = pattern->type == BrickPattern;
    ParseListPattern(parser, pattern, kind, functionPattern, {BrickPattern, 2, &Brick_Default_Map});
    if (!wasBrick)
    {
        pattern->vals.brick.brick_size[0] = 8.0;
        pattern->vals.brick.brick_size[1] = 3.0;
        pattern->vals.brick.brick_size[2] = 4.5;
        pattern->vals.brick.mortar = 0.5f;
    }
}

void ParseCracklePattern(Parser& parser, Pattern_Struct* pattern)
{
    SetPatternType(parser, pattern, CracklePattern);
    pattern->vals.crackle.form[0] = -1.0;
    pattern->vals.crackle.form[1] = 1.0;
    pattern->vals.crackle.form[2] = 0.0;
    pattern->vals.crackle.metric = 2.0;
    pattern->vals.crackle.offset = 0.0;
    pattern->vals.crackle.solid = 0;
}

void ParseFacetsPattern(Parser& parser, Pattern_Struct* pattern, int kind)
{
    if (kind != NormalBlendMap)
        parser.Only_In("facets", "normal");
    SetPatternType(parser, pattern, FacetsPattern);
    pattern->vals.facets.size = 0.1;
    pattern->vals.facets.coords = 0.0;
    pattern->vals.facets.metric = 2.0;
}

// The direction vector, normalised.
void ParseGradientPattern(Parser& parser, Pattern_Struct* pattern)
{
    // Read into a local and checked before the record changes, so a bad vector leaves the old
    // pattern whole. (0, 0, 2) is stored as (0, 0, 1).
    double v[3];
    parser.Parse_Vector(v);
    // NaN fails the comparison too.
    if (!(Normalise(v) > 0.0))
        parser.Error("Zero length gradient vector.");
    SetPatternType(parser, pattern, GradientPattern);
    for (int i = 0; i < 3; ++i)
        pattern->vals.gradient[i] = v[i];
}

// The complex parameter and the iteration count.
void ParseJuliaPattern(Parser& parser, Pattern_Struct* pattern, bool functionPattern)
{
    // Both operands are read before SetPatternType, so an error in either leaves the record's
    // earlier data and type in place.
    double c[2];
    parser.Parse_UV_Vect(c);
    parser.Parse_Comma();
    const int iterations = ParseIterationCount(parser);
    SetPatternType(parser, pattern, JuliaPattern);
    pattern->vals.fractal.fractal_parameter[0] = c[0];
    pattern->vals.fractal.fractal_parameter[1] = c[1];
    pattern->vals.fractal.iterations = iterations;
    SetFractalDefaults(pattern, functionPattern, 2);
}

void ParseMagnetPattern(Parser& parser, Pattern_Struct* pattern, bool functionPattern)
{
    // Parse_Magnet sets the type, iterations and parameter. The defaults follow because it
    // releases the old data first.
    parser.Parse_Magnet(pattern);
    SetFractalDefaults(pattern, functionPattern, 0);
}

// The iteration count.
void ParseMandelPattern(Parser& parser, Pattern_Struct* pattern, bool functionPattern)
{
    const int iterations = ParseIterationCount(parser);
    SetPatternType(parser, pattern, MandelPattern);
    pattern->vals.fractal.iterations = iterations;
    SetFractalDefaults(pattern, functionPattern, 2);
}

// Marble and wood: the type with the triangle wave.
void SetTriangleWavePattern(Parser& parser, Pattern_Struct* pattern, unsigned short type)
{
    SetPatternType(parser, pattern, type);
    pattern->wave_type = TriangleWave;
}

void ParsePavementPattern(Parser& parser, Pattern_Struct* pattern)
{
    SetPatternType(parser, pattern, PavementPattern);
    pattern->vals.pavement.number_of_sides = 3;
    pattern->vals.pavement.number_of_tiles = 1;
    pattern->vals.pavement.pavement_number = 1;
    pattern->vals.pavement.exterior = 0;
    pattern->vals.pavement.interior = 0;
    pattern->vals.pavement.form = 0;
}

// { pigment body }, the pigment held by the record from the start, so that
// a failure frees it.
void ParsePigmentPattern(Parser& parser, Pattern_Struct* pattern)
{
    parser.Parse_Begin();
    parser.Release_Pattern_Data(pattern);
    // The pointer is null before the type changes, so that the record is fit to be destroyed at
    // each step, even if Create_Pigment throws.
    pattern->vals.pigment = nullptr;
    pattern->type = PigmentPattern;
    pattern->vals.pigment = Create_Pigment();
    // Takes the address of the record's own pointer, since an identifier in the body replaces the
    // pigment with a copy.
    parser.Parse_Pigment(&pattern->vals.pigment);
    // Can be measured only now that the nested pigment is complete. The limit bounds how deep
    // later recursive work on textures can go.
    if (Parser::Texture_Nesting_Depth(pattern->vals.pigment->pattern) >= Parser::kMaxBlockDepth)
        parser.Error("Textures are nested too deeply.");
    Post_Pigment(pattern->vals.pigment);
    parser.Parse_End();
}

void ParseQuiltedPattern(Parser& parser, Pattern_Struct* pattern)
{
    SetPatternType(parser, pattern, QuiltedPattern);
    pattern->vals.quilted.control0 = 1.0f;
    pattern->vals.quilted.control1 = 1.0f;
    pattern->frequency = 0.0f;
}

// The number of arms.
void ParseSpiralPattern(Parser& parser, Pattern_Struct* pattern, unsigned short type)
{
    // The limits are those of short, so the cast below loses nothing: 40000 arms is reported as an
    // error and does not wrap to a negative number.
    const int arms = parser.Float_To_Int(parser.Parse_Float(), SHRT_MIN, SHRT_MAX,
                                         "Number of spiral arms is out of range.");
    SetPatternType(parser, pattern, type);
    pattern->vals.arms = static_cast<short>(arms);
    pattern->wave_type = TriangleWave;
}

// The tiling number.
void ParseTilingPattern(Parser& parser, Pattern_Struct* pattern)
{
    const int number =
        parser.Float_To_Int(parser.Parse_Float(), 1, 27, "Tiling number must be between 1 and 27.");
    SetPatternType(parser, pattern, TilingPattern);
    // The 1 to 27 range checked above makes the narrowing to unsigned char lossless.
    pattern->vals.tiling.tiling_number = static_cast<unsigned char>(number);
}

// One item of the record's kind as the map.
void ParseUVMappingPattern(Parser& parser, Pattern_Struct* pattern, int kind)
{
    SetPatternType(parser, pattern, UVMappingPattern);
    Destroy_Blend_Map(pattern->blend_map);
    pattern->blend_map = nullptr;
    pattern->blend_map = parser.Parse_Item_Into_Blend_List(kind);
}

} // namespace

// Returns true when a keyword was consumed and the record set up. On false the token has been
// pushed back and the record is unchanged. The order counts: plain keywords first, then the
// function pattern filter, so the handlers after it see just the keywords allowed there.
bool Parser::Parse_Pattern_Keyword(Pattern_Struct* pattern, int kind, bool functionPattern)
{
    Get_Token();
    if (const PlainKeyword* plain = FindTokenValue(kPlainPatterns, Token.Token_Id))
        return SetPlainPattern(*this, pattern, *plain, functionPattern);
    if (functionPattern && !IsFunctionPatternKeyword(Token.Token_Id))
    {
        Unget_Token();
        return false;
    }
    // The external data handlers look at the parser's current token themselves, so nothing may be
    // read between Get_Token and this call.
    if (ParseExternalDataPattern(*this, pattern, kind))
        return true;
    if (const ListKeyword* list = FindTokenValue(kListPatterns, Token.Token_Id))
    {
        ParseListPattern(*this, pattern, kind, functionPattern, *list);
        return true;
    }

    switch (Token.Token_Id)
    {
    case COLOUR_TOKEN:
    case COLOUR_KEY_TOKEN:
    case COLOUR_ID_TOKEN:
        ParsePlainColour(*this, pattern, kind);
        return true;
    case AGATE_TOKEN:
        ParseAgatePattern(*this, pattern);
        return true;
    case BRICK_TOKEN:
        ParseBrickPattern(*this, pattern, kind, functionPattern);
        return true;
    case CRACKLE_TOKEN:
        ParseCracklePattern(*this, pattern);
        return true;
    case FACETS_TOKEN:
        ParseFacetsPattern(*this, pattern, kind);
        return true;
    case GRADIENT_TOKEN:
        ParseGradientPattern(*this, pattern);
        return true;
    case JULIA_TOKEN:
        ParseJuliaPattern(*this, pattern, functionPattern);
        return true;
    case MAGNET_TOKEN:
        ParseMagnetPattern(*this, pattern, functionPattern);
        return true;
    case MANDEL_TOKEN:
        ParseMandelPattern(*this, pattern, functionPattern);
        return true;
    case MARBLE_TOKEN:
        SetTriangleWavePattern(*this, pattern, MarblePattern);
        return true;
    case OBJECT_TOKEN:
        Parse_Object_Pattern(pattern, kind, functionPattern);
        return true;
    case PAVEMENT_TOKEN:
        ParsePavementPattern(*this, pattern);
        return true;
    case PIGMENT_PATTERN_TOKEN:
        ParsePigmentPattern(*this, pattern);
        return true;
    case QUILTED_TOKEN:
        ParseQuiltedPattern(*this, pattern);
        return true;
    case SLOPE_TOKEN:
        Parse_Slope(pattern);
        return true;
    case SPIRAL1_TOKEN:
        ParseSpiralPattern(*this, pattern, Spiral1Pattern);
        return true;
    case SPIRAL2_TOKEN:
        ParseSpiralPattern(*this, pattern, Spiral2Pattern);
        return true;
    case TILING_TOKEN:
        ParseTilingPattern(*this, pattern);
        return true;
    case UV_MAPPING_TOKEN:
        ParseUVMappingPattern(*this, pattern, kind);
        return true;
    case WOOD_TOKEN:
        SetTriangleWavePattern(*this, pattern, WoodPattern);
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
    // Type, parameter and iterations are gathered in locals and stored at the end, so a syntax
    // error leaves the old pattern intact. A type number of 2.7 is truncated and counts as 2.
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
        // The parameter belongs to the julia form alone; mandel goes straight on to the iteration
        // count.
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

    // From here on nothing is parsed, so the record goes from old to new without a failure in
    // between.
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
    // Null before the type is set, so a record abandoned during the parsing below holds no stale
    // object pointer.
    pattern->vals.object = nullptr;
    pattern->type = ObjectPattern;
    pattern->frequency = 0.0f;

    ObjectList<ObjectBase*> objects;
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
    // Zero objects and several are both refused. The list does not free what it points to, so the
    // objects are destroyed before Error leaves the function.
    if (objects.size() != 1)
    {
        Destroy_Object(objects);
        Error("object or object identifier expected.");
    }
    // The record owns the object from here, so a failure in the blend list below needs no cleanup
    // of its own.
    pattern->vals.object = objects[0];

    if (!functionPattern)
    {
        Destroy_Blend_Map(pattern->blend_map);
        pattern->blend_map = nullptr;
        pattern->blend_map = Parse_Blend_List(2, &Check_Default_Map, kind);
    }
    // The closing brace comes after the blend list, which is therefore written inside the braces
    // along with the object.
    Parse_End();
}

namespace
{

// An optional low and high value after a comma each, as low and range; a
// range of zero width is ignored with the warning.
void ParseSlopeLimits(Parser& parser, double& low, double& range, const char* warning)
{
    parser.Parse_Comma();
    low = parser.Allow_Float(0.0);
    parser.Parse_Comma();
    double high = parser.Allow_Float(0.0);
    // Limits 0.2 and 0.7 are stored as low 0.2 and range 0.5. Limits 0.5 and 0.5 would give a
    // range of zero, so both are reset to 0 with the warning; two omitted limits end at 0 without
    // one.
    if (high != 0.0 && high == low)
    {
        parser.Warning(0, "%s", warning);
        low = 0.0;
        high = 0.0;
    }
    else
        high -= low;
    range = high;
}

// The braced form: point_at or not, the direction with its limits, and
// altitudes with theirs.
void ParseSlopeBlock(Parser& parser, Slope_Struct& slope)
{
    parser.Parse_Begin();
    parser.Get_Token();
    // Accepted just in front of the vector. This lets the altitude handler below rely on point_at
    // being final.
    if (parser.CurrentToken().Token_Id == POINT_AT_TOKEN)
        slope.point_at = 1;
    else
        parser.Unget_Token();
    parser.Parse_Vector(slope.slope_direction);
    ParseSlopeLimits(parser, slope.slope_low, slope.slope_range, "Zero slope range, ignoring.");
    parser.Parse_Keyword_Block(
        [&](int tokenId)
        {
            // False tells the block parser that the token is not one of this block's keywords.
            if (tokenId != ALTITUDE_TOKEN)
                return false;
            if (slope.point_at)
                parser.Error("Keyword 'altitude' cannot be used with 'point_at' in slope pattern.");
            // Set when the clause is actually used, so a slope without altitude does not count as
            // experimental.
            parser.experimentalFlags |= kExperimentalSlopeAltitude;
            parser.Parse_Vector(slope.altitude_direction);
            ParseSlopeLimits(parser, slope.altitude_low, slope.altitude_range,
                             "Zero gradient range, ignoring.");
            return true;
        });
}

} // namespace

void Parser::Parse_Slope(Pattern_Struct* pattern)
{
    Release_Pattern_Data(pattern);
    pattern->type = SlopePattern;
    Slope_Struct& slope = pattern->vals.slope;
    // Starts from a fresh struct, since the vals may still hold numbers of another pattern and the
    // short form fills in the direction alone.
    slope = Slope_Struct{};

    Get_Token();
    // These are the tokens that can begin a bare vector, the colour ones because a colour
    // expression can stand for a vector.
    if (StartsNumericValue(Token.Token_Id) || Token.Token_Id == PLUS_TOKEN ||
        Token.Token_Id == COLOUR_TOKEN || Token.Token_Id == COLOUR_KEY_TOKEN ||
        Token.Token_Id == COLOUR_ID_TOKEN)
    {
        Unget_Token();
        Parse_Vector(slope.slope_direction);
    }
    else if (Token.Token_Id == LEFT_CURLY_TOKEN)
    {
        // The brace goes back because ParseSlopeBlock reads it again through Parse_Begin.
        Unget_Token();
        ParseSlopeBlock(*this, slope);
    }
    else
        Unget_Token();

    // Here slope_direction is a point in space and not a direction, so it must leave before
    // Normalise would scale its coordinates. The whole weight goes to the slope.
    if (slope.point_at)
    {
        slope.slope_share = 1.0;
        slope.altitude_share = 0.0;
        slope.slope_axis = 0;
        slope.altitude_axis = 0;
        return;
    }

    // The lengths given in the scene act as weights: a slope vector of length 1 and an altitude
    // vector of length 3 give shares of 0.25 and 0.75. Both vectors are unit length afterwards.
    const double slopeLength = Normalise(slope.slope_direction);
    const double altitudeLength = Normalise(slope.altitude_direction);
    const float total = static_cast<float>(slopeLength + altitudeLength);
    // Tested before the division. Either vector may be zero by itself, which gives it a share of
    // 0.
    if (total == 0.0f)
        Error("Zero length for both slope and gradient.");
    slope.slope_share = slopeLength / total;
    slope.altitude_share = 1.0 - slope.slope_share;
    // Needs the normalised vectors, as AxisCode looks for components of exactly 1 or -1.
    slope.slope_axis = AxisCode(slope.slope_direction);
    slope.altitude_axis = AxisCode(slope.altitude_direction);
}

// The true flag keeps the keyword step from reading blend lists, and kPatternFunctionModifiers
// takes the place of the kind in the modifiers loop. No braces are read here, so the caller has to
// deal with those around the pattern.
void Parser::Parse_PatternFunction(Pattern_Struct* pattern)
{
    Parse_Pattern_Keyword(pattern, PigmentBlendMap, true);
    while (Parse_Pattern_Modifier(pattern, kPatternFunctionModifiers))
    {
    }
}

} // namespace qel
