// Colours, colour and blend maps, list-pattern items and splines.
#include <algorithm>
#include <cstddef>

#include "backend/colour/blendmap.h"
#include "backend/colour/colour.h"
#include "backend/math/splines.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/parser/reservedwords.h"
#include "backend/pattern/pattern.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/image/gamma.h"
#include "qelmem.h"

namespace qel
{

namespace
{

const char* const kFilterIgnored =
    "Expected pure RGB color expression, unexpected filter component will have no effect.";
const char* const kTransmitIgnored =
    "Expected pure RGB color expression, unexpected transmit component will have no effect.";
const char* const kFilterTransmitIgnored =
    "Expected pure RGB color expression, unexpected filter and transmit components will have no effect.";

// Switches off a bare function identifier for the length of a scope and
// puts the caller's permission back, also when a parse error unwinds.
class NoBareIdentifier
{
public:
    // The initialiser saved(flag) reads the parameter before the body clears it, so the caller's
    // value is kept. Guards nest: Parse_Blend_List clears the flag, the Parse_Colour it calls
    // saves false and restores false, and the outer guard then restores the first value.
    explicit NoBareIdentifier(bool& flag) : flag(flag), saved(flag) { flag = false; }
    ~NoBareIdentifier() { flag = saved; }
    NoBareIdentifier(const NoBareIdentifier&) = delete;
    NoBareIdentifier& operator=(const NoBareIdentifier&) = delete;

private:
    // A reference, so the guard must not outlive the parser flag it was built on.
    bool& flag;
    bool saved;
};

// A map being built: freed with whatever entries it holds unless released.
class MapUnderConstruction
{
public:
    MapUnderConstruction(int mapType, int capacity) : map(Create_Blend_Map())
    {
        // The destructor does not run for an object whose constructor throws, so a failed entry
        // allocation has to free the map here.
        try
        {
            map->entries = Create_BMap_Entries(capacity);
        }
        catch (...)
        {
            Destroy_Blend_Map(map);
            throw;
        }
        map->map_type = static_cast<unsigned char>(mapType);
        map->transparency_flag = 1;
    }
    ~MapUnderConstruction() { Destroy_Blend_Map(map); }
    MapUnderConstruction(const MapUnderConstruction&) = delete;
    MapUnderConstruction& operator=(const MapUnderConstruction&) = delete;

    // Arrow reaches the map's own fields and the index operator its entries. The index is not
    // checked, so callers compare it with the capacity first.
    Blend_Map_Struct* operator->() const { return map; }
    Blend_Map_Entry& operator[](int i) const { return map->entries[i]; }

    // The map with its entry array shrunk to the entries used.
    Blend_Map_Struct* Release()
    {
        // At least one entry is kept, so the reallocation is not asked for zero bytes when the
        // count is still 0.
        const std::size_t used = std::size_t(std::max<int>(map->entry_count, 1));
        map->entries = static_cast<Blend_Map_Entry*>(
            QEL_REALLOC(map->entries, used * sizeof(Blend_Map_Entry), "blend map entries"));
        // The guard gives up its pointer after the reallocation, so the destructor still owns the
        // map if that step throws. From here the caller must free the map.
        Blend_Map_Struct* done = map;
        map = nullptr;
        return done;
    }

private:
    Blend_Map_Struct* map;
};

// A spline being built: its reference is dropped unless released.
class SplineUnderConstruction
{
public:
    SplineUnderConstruction() = default;
    ~SplineUnderConstruction()
    {
        // A destructor is noexcept by default, so an exception leaving it would end the program,
        // and this one may already be running because a parse error is unwinding.
        try
        {
            Release_Spline_Reference(spline);
        }
        catch (...)
        {
        }
    }
    SplineUnderConstruction(const SplineUnderConstruction&) = delete;
    SplineUnderConstruction& operator=(const SplineUnderConstruction&) = delete;

    // Open to the parser, which sets it once the spline is copied or created; until then it is
    // null and there is nothing to hand out.
    SPLINE* spline = nullptr;

    SPLINE* Release()
    {
        SPLINE* done = spline;
        spline = nullptr;
        return done;
    }
};

// Exact comparison of the position and the five colour components. Two entries with the same
// colour at different values are therefore different, which keeps a flat stretch of a map intact.
bool SameColourEntry(const Blend_Map_Entry& a, const Blend_Map_Entry& b)
{
    if (a.value != b.value)
        return false;
    for (int i = 0; i < 5; ++i)
        if (a.vals.colour[i] != b.vals.colour[i])
            return false;
    return true;
}

// Copies at most five components and leaves the rest of the target as it was. Three terms into a
// zeroed colour thus leave filter and transmit at 0.
void CopyColour(float to[5], const EXPRESS from, int count)
{
    for (int i = 0; i < count && i < 5; ++i)
        to[i] = float(from[i]);
}

// The spline kinds and the types they select.
constexpr TokenValue<int> kSplineTypes[] = {
    {LINEAR_SPLINE_TOKEN, LINEAR_SPLINE},
    {QUADRATIC_SPLINE_TOKEN, QUADRATIC_SPLINE},
    {NATURAL_SPLINE_TOKEN, NATURAL_SPLINE},
    {CUBIC_SPLINE_TOKEN, CATMULL_ROM_SPLINE},
};

// The keyword that begins an item of a list of records, by map type.
struct ListItemWord
{
    int mapType;
    int tokenId;
};

constexpr ListItemWord kListItemWords[] = {
    {PigmentBlendMap, PIGMENT_TOKEN},
    {NormalBlendMap, NORMAL_TOKEN},
    {TextureBlendMap, TEXTURE_TOKEN},
    {DensityBlendMap, DENSITY_TOKEN},
};

// The result points into a static table, so it stays valid. Null means the map type has no item
// keyword, as with colour and slope maps.
const int* FindListItemWord(int mapType)
{
    for (const ListItemWord& row : kListItemWords)
        if (row.mapType == mapType)
            return &row.tokenId;
    return nullptr;
}

} // namespace

bool Parser::Starts_Colour_Expression() const
{
    return StartsNumericValue(Token.Token_Id);
}

// The result has five terms whatever was written, because the colour reader zeroes the channels
// that the input leaves out.
void Parser::Parse_Colour_Factor(EXPRESS Express, int* Terms)
{
    float colour[5];
    Parse_Colour(colour, true);
    for (int i = 0; i < 5; ++i)
        Express[i] = colour[i];
    *Terms = 5;
}

void Parser::Parse_Colour(qel_base::GenericColour<float>& colour)
{
    float c[5];
    Parse_Colour(c, true);
    colour = qel_base::GenericColour<float>(c[0], c[1], c[2], c[3], c[4]);
}

// Filter and transmit are still read into the scratch array but dropped here; passing false makes
// the reader warn when they are not zero.
void Parser::Parse_Colour(qel_base::GenericRGBColour<float>& colour)
{
    float c[5];
    Parse_Colour(c, false);
    colour = qel_base::GenericRGBColour<float>(c[0], c[1], c[2]);
}

namespace
{

// The colour keywords that set one channel.
constexpr TokenValue<int> kColourChannels[] = {
    {RED_TOKEN, 0}, {GREEN_TOKEN, 1}, {BLUE_TOKEN, 2}, {FILTER_TOKEN, 3}, {TRANSMIT_TOKEN, 4},
};

// A whole-colour form: how many components its expression gives and
// whether they are sRGB encoded.
struct ColourForm
{
    int components;
    bool srgb;
};

// The filter and the transmit forms both give four components, so the table cannot tell them
// apart; ParseColourForm does that by token.
constexpr TokenValue<ColourForm> kColourForms[] = {
    {RGB_TOKEN, {3, false}},  {SRGB_TOKEN, {3, true}},  {RGBF_TOKEN, {4, false}},  {RGBT_TOKEN, {4, false}},
    {SRGBF_TOKEN, {4, true}}, {SRGBT_TOKEN, {4, true}}, {RGBFT_TOKEN, {5, false}}, {SRGBFT_TOKEN, {5, true}},
};

// One channel's value; filter and transmit only warn where the colour is
// RGB.
void ParseColourChannel(Parser& parser, float colour[5], int channel, bool wantFT)
{
    colour[channel] = float(parser.Parse_Float());
    if (!wantFT && channel >= 3 && colour[channel] != 0.0f)
        parser.Warning(0, "%s", channel == 3 ? kFilterIgnored : kTransmitIgnored);
}

// The expression of a whole-colour form (its keyword read) into colour.
void ParseColourForm(Parser& parser, float colour[5], bool wantFT, int form, const ColourForm& shape)
{
    // The curve stays null until assumed_gamma is set. Linear forms don't need it, so the error is
    // limited to the sRGB ones.
    const qel_base::GammaCurvePtr& curve = parser.GetSceneData()->workingGammaToSRGB;
    if (shape.srgb && !curve)
        parser.Error("Cannot parse sRGB colors before assumed_gamma has been set.");

    EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
    // Goes in as the number of components wanted and comes back as the number found. A mismatch is
    // a warning, not an error, and the components found are still used.
    int Terms = shape.components;
    parser.Parse_Express(Express, &Terms);
    if (Terms != shape.components)
        parser.Warning(0, "Suspicious expression after %s.", Parser::Get_Token_String(form));
    CopyColour(colour, Express, Terms);

    const bool transmitForm = form == RGBT_TOKEN || form == SRGBT_TOKEN;
    const bool filterForm = form == RGBF_TOKEN || form == SRGBF_TOKEN;
    const bool bothForm = form == RGBFT_TOKEN || form == SRGBFT_TOKEN;
    // The fourth component was copied into the filter slot and has to move. For rgbt <0.1, 0.2,
    // 0.3, 0.4> slot 3 holds 0.4 after the copy; then slot 4 becomes 0.4 and slot 3 becomes 0.
    if (transmitForm)
    {
        colour[4] = colour[3];
        colour[3] = 0.0f;
    }
    // Red, green and blue are decoded to the working gamma; filter and transmit are fractions, not
    // light values, and stay as written.
    if (shape.srgb)
    {
        for (int i = 0; i < 3; ++i)
            colour[i] = curve->Decode(colour[i]);
    }
    // Must follow the move above, since a transmit form is tested by slot 4. Zero components pass
    // without a warning.
    if (!wantFT)
    {
        if (filterForm && colour[3] != 0.0f)
            parser.Warning(0, "%s", kFilterIgnored);
        else if (transmitForm && colour[4] != 0.0f)
            parser.Warning(0, "%s", kTransmitIgnored);
        else if (bothForm && (colour[3] != 0.0f || colour[4] != 0.0f))
            parser.Warning(0, "%s", kFilterTransmitIgnored);
    }
}

// A colour keyword (its word read as keyword); false when it is a whole
// form after a part of the colour, which begins the next item and is put
// back.
bool ParseColourKeyword(Parser& parser, float colour[5], bool wantFT, int keyword, bool startedBefore)
{
    // Single channels are tried first and may repeat or follow a whole form: in "rgb <1, 0, 0>
    // filter 0.5" the second word overwrites slot 3 and leaves the rest alone.
    if (const int* channel = FindTokenValue(kColourChannels, keyword))
    {
        ParseColourChannel(parser, colour, *channel, wantFT);
        return true;
    }
    switch (keyword)
    {
    // Still accepted after the warning, and stored in slot 3 exactly as filter would be.
    case ALPHA_TOKEN:
        parser.Warning(155, "Keyword ALPHA discontinued. Use FILTER instead.");
        ParseColourChannel(parser, colour, 3, wantFT);
        return true;
    case GRAY_TOKEN:
        // Counts as a start of the colour, reads nothing.
        return true;
    default:
        break;
    }
    const ColourForm* form = FindTokenValue(kColourForms, keyword);
    if (form == nullptr)
        parser.Expectation_Error("color");
    // Checked before the expression is read, so that one Unget_Token is enough to give the keyword
    // back to whoever reads next.
    if (startedBefore)
    {
        parser.Unget_Token();
        return false;
    }
    ParseColourForm(parser, colour, wantFT, keyword, *form);
    return true;
}

// A colour expression or identifier (its first token put back).
void ParseColourExpression(Parser& parser, float colour[5], bool wantFT, bool identifier)
{
    EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
    int Terms = wantFT ? 5 : 3;
    parser.Parse_Express(Express, &Terms);
    // An identifier token already says that its value is a colour, so the count of terms is
    // checked for written expressions alone.
    if (!identifier)
    {
        if (wantFT && Terms != 5)
            parser.Error("Color expression expected but float or vector expression found.");
        // Three to five terms are accepted where RGB is wanted; the fourth and fifth bring a
        // warning below if they are not zero.
        if (!wantFT && (Terms < 3 || Terms > 5))
            parser.Error("RGB color expression expected but float or vector expression found.");
    }
    CopyColour(colour, Express, Terms);
    if (!wantFT && (colour[3] != 0.0f || colour[4] != 0.0f))
        parser.Warning(0, "%s", kFilterTransmitIgnored);
}

} // namespace

// Shared reader behind the other Parse_Colour overloads, the colour maps and the colour lists. It
// fills five floats in the order red, green, blue, filter, transmit. For "red 1 green 0.5" the
// loop sets slot 0, then slot 1, then puts back the first token that is no colour part and
// returns.
void Parser::Parse_Colour(float colour[5], bool wantFT)
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    // Channels that the input does not name keep this zero. If no colour part follows at all, the
    // function returns five zeros without an error.
    for (int i = 0; i < 5; ++i)
        colour[i] = 0.0f;

    // The introducing colour word is optional and is skipped once.
    Get_Token();
    if (Token.Token_Id != COLOUR_TOKEN)
        Unget_Token();

    // Parts of the colour follow each other until a token that is none; a
    // whole colour (a form or an expression) stands only first.
    bool started = false;
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == COLOUR_KEY_TOKEN)
        {
            // The old state is passed on, since the keyword itself counts as a start; with the new
            // one a leading rgb would be refused.
            const bool startedBefore = started;
            started = true;
            if (!ParseColourKeyword(*this, colour, wantFT, Token.Function_Id, startedBefore))
                return;
            continue;
        }

        const bool identifier = Token.Token_Id == COLOUR_ID_TOKEN;
        const bool expression = identifier || Starts_Colour_Expression();
        Unget_Token();
        // A numeric token after a started colour belongs to the caller, for example as the next
        // value in a list, so it is left unread.
        if (!expression || started)
            return;
        ParseColourExpression(*this, colour, wantFT, identifier);
        started = true;
    }
}

// Returns a new texture that the caller owns. Without a default texture one is put together from a
// new pigment and finish.
Texture_Struct* Parser::Default_Texture_Copy() const
{
    if (Default_Texture != nullptr)
        return Copy_Textures(Default_Texture);
    Texture_Struct* texture = Create_Texture();
    // The texture has no owner yet, so if the finish fails, the pigment already attached is freed
    // with it here.
    try
    {
        texture->pigment = Default_Pigment_Copy();
        texture->finish = Default_Finish_Copy();
    }
    catch (...)
    {
        Destroy_Textures(texture);
        throw;
    }
    return texture;
}

Pigment_Struct* Parser::Default_Pigment_Copy() const
{
    if (Default_Texture != nullptr && Default_Texture->pigment != nullptr)
        return Copy_Pigment(Default_Texture->pigment);
    return Create_Pigment();
}

// The result may be null: without a default texture there is no default normal, whereas pigment
// and finish fall back to new objects.
Tnormal_Struct* Parser::Default_Tnormal_Copy() const
{
    return Default_Texture != nullptr ? Copy_Tnormal(Default_Texture->tnormal) : nullptr;
}

Finish_Struct* Parser::Default_Finish_Copy() const
{
    if (Default_Texture != nullptr && Default_Texture->finish != nullptr)
        return Copy_Finish(Default_Texture->finish);
    return Create_Finish();
}

// Fills one entry with an object that the map then owns. Pigments and normals start from a copy of
// the default, so the item's text changes that copy and not the default itself.
void Parser::Parse_Map_Item(int mapType, Blend_Map_Entry& entry)
{
    // The entry is counted in its map before this runs: whatever it holds
    // when a parse error unwinds is freed with the map.
    switch (mapType)
    {
    case PigmentBlendMap:
        entry.vals.pigment = Default_Pigment_Copy();
        Parse_Pigment(&entry.vals.pigment);
        return;
    case NormalBlendMap:
        entry.vals.tnormal = Default_Tnormal_Copy();
        Parse_Tnormal(&entry.vals.tnormal);
        return;
    case TextureBlendMap:
        entry.vals.texture = Parse_Texture();
        return;
    case DensityBlendMap:
        // Set before the parser gets the address, so the slot holds a defined value if parsing
        // fails early.
        entry.vals.pigment = nullptr;
        Parse_Media_Density_Pattern(&entry.vals.pigment);
        return;
    default:
        Error("Type not implemented yet.");
    }
}

// Fills a list position the scene left out. Colour lists do not come here, because
// Parse_Blend_List takes their missing entries from its default map.
void Parser::Default_List_Item(int mapType, Blend_Map_Entry& entry)
{
    switch (mapType)
    {
    case DensityBlendMap:
        // No density: the entry stays empty.
        entry.vals.pigment = nullptr;
        return;
    case PigmentBlendMap:
        entry.vals.pigment = Default_Pigment_Copy();
        return;
    case NormalBlendMap:
        entry.vals.tnormal = Default_Tnormal_Copy();
        return;
    case TextureBlendMap:
        entry.vals.texture = Default_Texture_Copy();
        return;
    default:
        Error("Type not implemented yet.");
    }
}

// Uses the depth stored in the map instead of walking its entries, so the map must have been
// through Finish_Blend_Map. A pigment used as a pattern adds a level: if its own map has depth 2,
// the result is 1 + 2 = 3.
int Parser::Texture_Nesting_Depth(const Pattern_Struct& pattern)
{
    int deepest = pattern.blend_map != nullptr ? pattern.blend_map->nestingDepth : 0;
    if (pattern.type == PigmentPattern && pattern.vals.pigment != nullptr)
        deepest = std::max(deepest, 1 + Texture_Nesting_Depth(pattern.vals.pigment->pattern));
    return deepest;
}

// Takes the deepest of the layers, their pigments and normals, and their material lists, without
// adding a level itself. A null list or a texture without maps gives 0.
int Parser::Texture_Nesting_Depth(const Texture_Struct* list)
{
    int deepest = 0;
    for (const Texture_Struct* layer = list; layer != nullptr; layer = Next_Layer(layer))
    {
        deepest = std::max(deepest, Texture_Nesting_Depth(layer->pattern));
        if (layer->pigment != nullptr)
            deepest = std::max(deepest, Texture_Nesting_Depth(layer->pigment->pattern));
        if (layer->tnormal != nullptr)
            deepest = std::max(deepest, Texture_Nesting_Depth(layer->tnormal->pattern));
        for (const Texture_Struct* material = layer->materials; material != nullptr;
             material = material->next_material)
            deepest = std::max(deepest, Texture_Nesting_Depth(material));
    }
    return deepest;
}

// Adds one level for the map itself. A map of plain pigments has depth 0 + 1 = 1, and a map with
// an entry that uses that map has 1 + 1 = 2. Colour and slope maps hold no nested objects and give
// 1.
int Parser::Blend_Map_Nesting_Depth(const Blend_Map_Struct* map)
{
    int deepest = 0;
    for (int i = 0; i < map->entry_count; ++i)
    {
        const Blend_Map_Entry& entry = map->entries[i];
        switch (map->map_type)
        {
        case PigmentBlendMap:
        case DensityBlendMap:
            if (entry.vals.pigment != nullptr)
                deepest = std::max(deepest, Texture_Nesting_Depth(entry.vals.pigment->pattern));
            break;
        case NormalBlendMap:
            if (entry.vals.tnormal != nullptr)
                deepest = std::max(deepest, Texture_Nesting_Depth(entry.vals.tnormal->pattern));
            break;
        case TextureBlendMap:
            deepest = std::max(deepest, Texture_Nesting_Depth(entry.vals.texture));
            break;
        default:
            break;
        }
    }
    return deepest + 1;
}

// Call this once the entries are complete, since the stored depth is what enclosing maps build on.
// It takes ownership: the map is returned or, when too deep, destroyed.
Blend_Map_Struct* Parser::Finish_Blend_Map(Blend_Map_Struct* map)
{
    if (map == nullptr)
        return nullptr;
    map->nestingDepth = Blend_Map_Nesting_Depth(map);
    if (map->nestingDepth > kMaxBlockDepth)
    {
        // The guard has already released the map, so it must be freed before Error unwinds. A
        // depth equal to the limit is still accepted.
        Destroy_Blend_Map(map);
        Error("Textures are nested too deeply.");
    }
    return map;
}

// Reads a braced map, either a named one, which is copied, or a run of bracketed entries. Colour
// maps with bracketed entries go through Parse_Colour_Map instead; here a colour type ends in the
// error of the inner switch.
Blend_Map_Struct* Parser::Parse_Blend_Map(int mapType, int patternType)
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    Parse_Begin();

    Get_Token();
    switch (Token.Token_Id)
    {
    case PIGMENT_MAP_ID_TOKEN:
    case NORMAL_MAP_ID_TOKEN:
    case SLOPE_MAP_ID_TOKEN:
    case TEXTURE_MAP_ID_TOKEN:
    case DENSITY_MAP_ID_TOKEN:
    case COLOUR_MAP_ID_TOKEN:
    {
        // Any of these identifier tokens is let in, and the type stored in the map decides whether
        // it fits. The copy leaves the declared map unchanged for later uses.
        Blend_Map_Struct* named = static_cast<Blend_Map_Struct*>(Token.Data);
        if (named == nullptr)
            Error("Map identifier has no value.");
        if (named->map_type != mapType)
            Error("Wrong identifier type");
        Parse_End();
        return Copy_Blend_Map(named);
    }
    default:
        Unget_Token();
        break;
    }

    // Allocated for the largest map, because the number of entries is not known yet; Release
    // shrinks it.
    MapUnderConstruction map(mapType, kMaxBlendMapEntries);
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId != LEFT_SQUARE_TOKEN)
                return false;
            // Tested before indexing, as the entry at the maximum would lie past the end of the
            // array.
            if (map->entry_count >= kMaxBlendMapEntries)
                Error("Too many entries in map. The maximum is %d entries per map.", kMaxBlendMapEntries);

            Blend_Map_Entry& entry = map[map->entry_count];
            // For an average pattern the number may be left out and then counts as 1.0; other
            // patterns require it.
            if (patternType == AveragePattern)
                entry.value = float(Allow_Float(1.0));
            else
                entry.value = float(Parse_Float());
            Parse_Comma();

            switch (mapType)
            {
            // A slope entry is plain numbers and owns nothing, so it can be counted after it has
            // been read.
            case SlopeBlendMap:
                Parse_UV_Vect(entry.vals.point_slope);
                ++map->entry_count;
                break;
            case PigmentBlendMap:
            case NormalBlendMap:
            case TextureBlendMap:
            case DensityBlendMap:
                // Counted first, so that a failure frees what the item holds.
                ++map->entry_count;
                Parse_Map_Item(mapType, entry);
                break;
            default:
                Error("Type not implemented yet.");
            }

            Get_Token();
            if (Token.Token_Id != RIGHT_SQUARE_TOKEN)
                Parse_Error(RIGHT_SQUARE_TOKEN);
            return true;
        });
    if (map->entry_count == 0)
        Error("Must have at least one entry in map.");

    Parse_End();
    return Finish_Blend_Map(map.Release());
}

// Reads up to count items and fills the remaining positions with defaults, so a returned list has
// exactly count entries. With count 2 and one colour written, entry 0 is that colour and entry 1
// comes from the default map. Entry values are the positions 0.0, 1.0 and so on.
Blend_Map_Struct* Parser::Parse_Blend_List(int count, const Blend_Map_Struct* defaultMap, int mapType)
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    if (count < 1 || count > kMaxBlendMapEntries)
        Error("Too many entries in map. The maximum is %d entries per map.", kMaxBlendMapEntries);

    int type = mapType;
    // A pigment list that does not open with the pigment keyword is read as a list of colours. The
    // first token settles this for the whole list, so the two kinds cannot be mixed.
    if (mapType == PigmentBlendMap)
    {
        Get_Token();
        if (Token.Token_Id != PIGMENT_TOKEN)
            type = ColourBlendMap;
        Unget_Token();
    }

    MapUnderConstruction map(type, count);
    int i = 0;
    for (; i < count; ++i)
    {
        Get_Token();
        bool item = false;
        if (type == ColourBlendMap)
            // Any colour starter, '+' included, begins an item (the colour
            // reader itself does not take a leading '+').
            item = Token.Token_Id == COLOUR_TOKEN || Token.Token_Id == COLOUR_KEY_TOKEN ||
                   Token.Token_Id == COLOUR_ID_TOKEN || Token.Token_Id == PLUS_TOKEN ||
                   Starts_Colour_Expression();
        else if (const int* word = FindListItemWord(type))
            item = Token.Token_Id == *word;
        else
            Error("Type not implemented yet.");
        if (!item)
        {
            Unget_Token();
            break;
        }

        Blend_Map_Entry& entry = map[i];
        entry.value = float(i);
        // Counted before the item is read, so that a parse error frees a partly built item along
        // with the map.
        map->entry_count = static_cast<short>(i + 1);
        if (type == ColourBlendMap)
        {
            Unget_Token();
            Parse_Colour(entry.vals.colour, true);
        }
        else
        {
            Parse_Begin();
            Parse_Map_Item(type, entry);
            Parse_End();
        }
        Parse_Comma();
    }

    // A normal list without items is reported as null instead of being filled with defaults; the
    // guard frees the unused map. Callers must expect this null.
    if (type == NormalBlendMap && i == 0)
        return nullptr;

    for (; i < count; ++i)
    {
        Blend_Map_Entry& entry = map[i];
        entry.value = float(i);
        map->entry_count = static_cast<short>(i + 1);
        if (type == ColourBlendMap)
        {
            // The type is checked because other map types keep something else in vals, and the
            // length because the default map may be shorter than the list.
            if (defaultMap != nullptr && defaultMap->map_type == ColourBlendMap &&
                i < defaultMap->entry_count)
                std::copy(defaultMap->entries[i].vals.colour, defaultMap->entries[i].vals.colour + 5,
                          entry.vals.colour);
        }
        else
            Default_List_Item(type, entry);
    }
    return Finish_Blend_Map(map.Release());
}

// Wraps a single item as a one-entry map at value 0. It reads no braces or brackets, so the caller
// handles those.
Blend_Map_Struct* Parser::Parse_Item_Into_Blend_List(int mapType)
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    MapUnderConstruction map(mapType, 1);
    Blend_Map_Entry& entry = map[0];
    entry.value = 0.0f;
    switch (mapType)
    {
    case ColourBlendMap:
        Parse_Colour(entry.vals.colour, true);
        map->entry_count = 1;
        break;
    case SlopeBlendMap:
        Parse_UV_Vect(entry.vals.point_slope);
        map->entry_count = 1;
        break;
    case PigmentBlendMap:
    case NormalBlendMap:
    case TextureBlendMap:
    case DensityBlendMap:
        // Set before the item is read, because the entry will own an object; the colour and slope
        // cases own nothing and count afterwards.
        map->entry_count = 1;
        Parse_Map_Item(mapType, entry);
        break;
    default:
        Error("Type not implemented yet.");
    }
    return Finish_Blend_Map(map.Release());
}

namespace
{

// [value1, value2 colour C1 colour C2]: two entries, the second value read
// already. Returns how many entries the map then holds.
int ParseColourMapPair(Parser& parser, MapUnderConstruction& map, int count, double second)
{
    // Two slots are needed, at count and count + 1, so the last free slot alone is not enough.
    if (count + 1 >= Parser::kMaxBlendMapEntries)
        parser.Error("Blend_Map too long.");
    Blend_Map_Entry& next = map[count + 1];
    next.value = float(second);
    // In [0.2, 0.5 color C1 color C2] with an empty map, entry 0 becomes C1 at 0.2, entry 1
    // becomes C2 at 0.5, and 2 is returned. The first read stops at the second colour word, which
    // is then required.
    parser.Parse_Colour(map[count].vals.colour, true);
    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != COLOUR_TOKEN)
        parser.Parse_Error(COLOUR_TOKEN);
    parser.Parse_Colour(next.vals.colour, true);
    return count + 2;
}

// An expression after the entry's value: a second value that makes a pair
// of entries, or a whole colour. Returns how many entries the map then
// holds.
int ParseColourMapExpression(Parser& parser, MapUnderConstruction& map, int count)
{
    EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
    // One term is asked for, and the number that comes back decides: 1 is the second value of a
    // pair, 5 is a whole colour, anything else is an error.
    int Terms = 1;
    parser.Parse_Express(Express, &Terms);
    if (Terms == 1)
        return ParseColourMapPair(parser, map, count, Express[0]);
    if (Terms != 5)
        parser.Error("Illegal expression syntax in color_map.");
    CopyColour(map[count].vals.colour, Express, 5);
    return count + 1;
}

// Runs of equal entries become one.
void MergeEqualColourEntries(MapUnderConstruction& map, int count)
{
    // Index of the last entry kept; later entries move down over the duplicates. For A, A, B the
    // second A is skipped, B moves to index 1 and the count becomes 2. The count passed in must be
    // at least 1, since the result is never less.
    int kept = 0;
    for (int j = 1; j < count; ++j)
    {
        if (!SameColourEntry(map[kept], map[j]))
            map[++kept] = map[j];
    }
    map->entry_count = static_cast<short>(kept + 1);
}

// One entry after its '[': the value, the colour or colours, and the ']'.
// Returns how many entries the map then holds.
int ParseColourMapEntry(Parser& parser, MapUnderConstruction& map, int count)
{
    if (count >= Parser::kMaxBlendMapEntries)
        parser.Error("Blend_Map too long.");

    map[count].value = float(parser.Parse_Float());
    parser.Parse_Comma();

    parser.Get_Token();
    // A colour word or identifier leads to one entry. A token that starts a number is ambiguous
    // between a second value and a colour vector, so it goes to the expression reader.
    switch (parser.CurrentToken().Token_Id)
    {
    case COLOUR_TOKEN:
    case COLOUR_KEY_TOKEN:
    case COLOUR_ID_TOKEN:
        parser.Unget_Token();
        parser.Parse_Colour(map[count].vals.colour, true);
        ++count;
        break;
    case FLOAT_FUNCT_TOKEN:
    case DASH_TOKEN:
    case EXCLAMATION_TOKEN:
    case LEFT_PAREN_TOKEN:
    case PLUS_TOKEN:
    case FUNCT_ID_TOKEN:
        parser.Unget_Token();
        count = ParseColourMapExpression(parser, map, count);
        break;
    default:
        parser.Expectation_Error("color");
    }

    parser.Get_Token();
    if (parser.CurrentToken().Token_Id != RIGHT_SQUARE_TOKEN)
        parser.Parse_Error(RIGHT_SQUARE_TOKEN);
    return count;
}

} // namespace

// Unlike the other maps, entries are counted in a local variable and entry_count is written when
// equal neighbours are merged. Colour entries own nothing, so an error in between has no items to
// free.
Blend_Map_Struct* Parser::Parse_Colour_Map()
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    Parse_Begin();

    Get_Token();
    if (Token.Token_Id == COLOUR_MAP_ID_TOKEN)
    {
        Blend_Map_Struct* named = static_cast<Blend_Map_Struct*>(Token.Data);
        if (named == nullptr)
            Error("Map identifier has no value.");
        Parse_End();
        return Copy_Blend_Map(named);
    }
    Unget_Token();

    MapUnderConstruction map(ColourBlendMap, kMaxBlendMapEntries);
    int count = 0;
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId != LEFT_SQUARE_TOKEN)
                return false;
            count = ParseColourMapEntry(*this, map, count);
            return true;
        });

    // Must come before the merge, which would turn a count of 0 into one entry.
    if (count == 0)
        Error("Must have at least one color in color map.");
    MergeEqualColourEntries(map, count);

    Parse_End();
    return map.Release();
}

// Reads an optional spline identifier, then type keywords, then value and vector pairs until a
// token that starts no number. It reads no braces itself, and the caller owns the result.
SPLINE* Parser::Parse_Spline()
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    SplineUnderConstruction result;

    int type = LINEAR_SPLINE;
    int terms = 2;
    Get_Token();
    if (Token.Token_Id == SPLINE_ID_TOKEN)
    {
        const SPLINE* named = Token_Value<SPLINE>("Spline");
        // Works on a copy, so new entries extend the named spline's points without changing the
        // declared one. Its type and term count are the starting values.
        result.spline = Copy_Spline(named);
        type = result.spline->Type;
        terms = result.spline->Terms;
    }
    else
        Unget_Token();

    Parse_Keyword_Items(
        [&](int tokenId)
        {
            const int* kind = FindTokenValue(kSplineTypes, tokenId);
            if (kind != nullptr)
                type = *kind;
            return kind != nullptr;
        });
    // The spline is created once the keywords are read, because its type is needed then. For a
    // copy, a keyword replaces the inherited type.
    if (result.spline == nullptr)
        result.spline = Create_Spline(type);
    else
        result.spline->Type = type;

    for (;;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case FLOAT_FUNCT_TOKEN:
        case DASH_TOKEN:
        case EXCLAMATION_TOKEN:
        case LEFT_PAREN_TOKEN:
        case PLUS_TOKEN:
        case FUNCT_ID_TOKEN:
            break;
        default:
            Unget_Token();
            // The entries in the spline are counted, not those read here, so a copied spline may
            // stand without new ones.
            if (result.spline->Number_Of_Entries == 0)
                Error("Spline must have at least one entry.");
            result.spline->Terms = terms;
            return result.Release();
        }
        Unget_Token();
        const double par = Parse_Float();
        Parse_Comma();
        EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
        int Terms = 2;
        Parse_Express(Express, &Terms);
        if (Terms > 5)
            Error("%s", "Too many components in vector!\n");
        // The widest vector sets the term count, and it never falls. After <1, 2, 3> the count is
        // 3, and a later <1, 2> leaves it there.
        terms = std::max(terms, Terms);
        Parse_Comma();
        Insert_Spline_Entry(result.spline, par, Express);
    }
}

} // namespace qel
