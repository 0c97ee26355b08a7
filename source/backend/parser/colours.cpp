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
    explicit NoBareIdentifier(bool& flag) : flag(flag), saved(flag) { flag = false; }
    ~NoBareIdentifier() { flag = saved; }
    NoBareIdentifier(const NoBareIdentifier&) = delete;
    NoBareIdentifier& operator=(const NoBareIdentifier&) = delete;

private:
    bool& flag;
    bool saved;
};

// A map being built: freed with whatever entries it holds unless released.
class MapUnderConstruction
{
public:
    MapUnderConstruction(int mapType, int capacity) : map(Create_Blend_Map())
    {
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

    Blend_Map_Struct* operator->() const { return map; }
    Blend_Map_Entry& operator[](int i) const { return map->entries[i]; }

    // The map with its entry array shrunk to the entries used.
    Blend_Map_Struct* Release()
    {
        const std::size_t used = std::size_t(std::max<int>(map->entry_count, 1));
        map->entries = static_cast<Blend_Map_Entry*>(
            QEL_REALLOC(map->entries, used * sizeof(Blend_Map_Entry), "blend map entries"));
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

    SPLINE* spline = nullptr;

    SPLINE* Release()
    {
        SPLINE* done = spline;
        spline = nullptr;
        return done;
    }
};

bool SameColourEntry(const Blend_Map_Entry& a, const Blend_Map_Entry& b)
{
    if (a.value != b.value)
        return false;
    for (int i = 0; i < 5; ++i)
        if (a.vals.colour[i] != b.vals.colour[i])
            return false;
    return true;
}

void CopyColour(float to[5], const EXPRESS from, int count)
{
    for (int i = 0; i < count && i < 5; ++i)
        to[i] = float(from[i]);
}

} // namespace

bool Parser::Starts_Colour_Expression() const
{
    return StartsNumericValue(Token.Token_Id);
}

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

void Parser::Parse_Colour(qel_base::GenericRGBColour<float>& colour)
{
    float c[5];
    Parse_Colour(c, false);
    colour = qel_base::GenericRGBColour<float>(c[0], c[1], c[2]);
}

void Parser::Parse_Colour(float colour[5], bool wantFT)
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    for (int i = 0; i < 5; ++i)
        colour[i] = 0.0f;

    Get_Token();
    if (Token.Token_Id != COLOUR_TOKEN)
        Unget_Token();

    bool started = false;
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == COLOUR_KEY_TOKEN)
        {
            const bool startedBefore = started;
            started = true;
            int components = 0;
            bool srgb = false;
            switch (Token.Function_Id)
            {
            case RED_TOKEN:
                colour[0] = float(Parse_Float());
                continue;
            case GREEN_TOKEN:
                colour[1] = float(Parse_Float());
                continue;
            case BLUE_TOKEN:
                colour[2] = float(Parse_Float());
                continue;
            case ALPHA_TOKEN:
                Warning(155, "Keyword ALPHA discontinued. Use FILTER instead.");
                [[fallthrough]];
            case FILTER_TOKEN:
                colour[3] = float(Parse_Float());
                if (!wantFT && colour[3] != 0.0f)
                    Warning(0, "%s", kFilterIgnored);
                continue;
            case TRANSMIT_TOKEN:
                colour[4] = float(Parse_Float());
                if (!wantFT && colour[4] != 0.0f)
                    Warning(0, "%s", kTransmitIgnored);
                continue;
            case GRAY_TOKEN:
                // Counts as a start of the colour, reads nothing.
                continue;
            case SRGB_TOKEN:
                srgb = true;
                [[fallthrough]];
            case RGB_TOKEN:
                components = 3;
                break;
            case SRGBF_TOKEN:
            case SRGBT_TOKEN:
                srgb = true;
                [[fallthrough]];
            case RGBF_TOKEN:
            case RGBT_TOKEN:
                components = 4;
                break;
            case SRGBFT_TOKEN:
                srgb = true;
                [[fallthrough]];
            case RGBFT_TOKEN:
                components = 5;
                break;
            default:
                Expectation_Error("color");
            }

            // A whole form after a part of the colour begins the next item.
            if (startedBefore)
            {
                Unget_Token();
                return;
            }
            const int form = Token.Function_Id;
            const qel_base::GammaCurvePtr& curve = sceneData->workingGammaToSRGB;
            if (srgb && !curve)
                Error("Cannot parse sRGB colors before assumed_gamma has been set.");

            EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
            int Terms = components;
            Parse_Express(Express, &Terms);
            if (Terms != components)
                Warning(0, "Suspicious expression after %s.", Get_Token_String(form));
            CopyColour(colour, Express, Terms);

            const bool transmitForm = form == RGBT_TOKEN || form == SRGBT_TOKEN;
            const bool filterForm = form == RGBF_TOKEN || form == SRGBF_TOKEN;
            const bool bothForm = form == RGBFT_TOKEN || form == SRGBFT_TOKEN;
            if (transmitForm)
            {
                colour[4] = colour[3];
                colour[3] = 0.0f;
            }
            if (srgb)
            {
                for (int i = 0; i < 3; ++i)
                    colour[i] = curve->Decode(colour[i]);
            }
            if (!wantFT)
            {
                if (filterForm && colour[3] != 0.0f)
                    Warning(0, "%s", kFilterIgnored);
                else if (transmitForm && colour[4] != 0.0f)
                    Warning(0, "%s", kTransmitIgnored);
                else if (bothForm && (colour[3] != 0.0f || colour[4] != 0.0f))
                    Warning(0, "%s", kFilterTransmitIgnored);
            }
            continue;
        }

        const bool identifier = Token.Token_Id == COLOUR_ID_TOKEN;
        if (identifier || Starts_Colour_Expression())
        {
            Unget_Token();
            if (started)
                return;
            EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
            int Terms = wantFT ? 5 : 3;
            Parse_Express(Express, &Terms);
            if (!identifier)
            {
                if (wantFT && Terms != 5)
                    Error("Color expression expected but float or vector expression found.");
                if (!wantFT && (Terms < 3 || Terms > 5))
                    Error("RGB color expression expected but float or vector expression found.");
            }
            CopyColour(colour, Express, Terms);
            if (!wantFT && (colour[3] != 0.0f || colour[4] != 0.0f))
                Warning(0, "%s", kFilterTransmitIgnored);
            started = true;
            continue;
        }

        Unget_Token();
        return;
    }
}

Texture_Struct* Parser::Default_Texture_Copy() const
{
    if (Default_Texture != nullptr)
        return Copy_Textures(Default_Texture);
    Texture_Struct* texture = Create_Texture();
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
        entry.vals.pigment = nullptr;
        Parse_Media_Density_Pattern(&entry.vals.pigment);
        return;
    default:
        Error("Type not implemented yet.");
    }
}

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

int Parser::Texture_Nesting_Depth(const Pattern_Struct& pattern)
{
    int deepest = pattern.blend_map != nullptr ? pattern.blend_map->nestingDepth : 0;
    if (pattern.type == PigmentPattern && pattern.vals.pigment != nullptr)
        deepest = std::max(deepest, 1 + Texture_Nesting_Depth(pattern.vals.pigment->pattern));
    return deepest;
}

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

Blend_Map_Struct* Parser::Finish_Blend_Map(Blend_Map_Struct* map)
{
    if (map == nullptr)
        return nullptr;
    map->nestingDepth = Blend_Map_Nesting_Depth(map);
    if (map->nestingDepth > kMaxBlockDepth)
    {
        Destroy_Blend_Map(map);
        Error("Textures are nested too deeply.");
    }
    return map;
}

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

    MapUnderConstruction map(mapType, kMaxBlendMapEntries);
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id != LEFT_SQUARE_TOKEN)
        {
            Unget_Token();
            if (map->entry_count == 0)
                Error("Must have at least one entry in map.");
            break;
        }
        if (map->entry_count >= kMaxBlendMapEntries)
            Error("Too many entries in map. The maximum is %d entries per map.", kMaxBlendMapEntries);

        Blend_Map_Entry& entry = map[map->entry_count];
        if (patternType == AveragePattern)
            entry.value = float(Allow_Float(1.0));
        else
            entry.value = float(Parse_Float());
        Parse_Comma();

        switch (mapType)
        {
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
    }

    Parse_End();
    return Finish_Blend_Map(map.Release());
}

Blend_Map_Struct* Parser::Parse_Blend_List(int count, const Blend_Map_Struct* defaultMap, int mapType)
{
    NoBareIdentifier call(Allow_Identifier_In_Call);
    if (count < 1 || count > kMaxBlendMapEntries)
        Error("Too many entries in map. The maximum is %d entries per map.", kMaxBlendMapEntries);

    int type = mapType;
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
        switch (type)
        {
        case PigmentBlendMap:
            item = Token.Token_Id == PIGMENT_TOKEN;
            break;
        case NormalBlendMap:
            item = Token.Token_Id == NORMAL_TOKEN;
            break;
        case TextureBlendMap:
            item = Token.Token_Id == TEXTURE_TOKEN;
            break;
        case DensityBlendMap:
            item = Token.Token_Id == DENSITY_TOKEN;
            break;
        case ColourBlendMap:
            // Any colour starter, '+' included, begins an item (the colour
            // reader itself does not take a leading '+').
            item = Token.Token_Id == COLOUR_TOKEN || Token.Token_Id == COLOUR_KEY_TOKEN ||
                   Token.Token_Id == COLOUR_ID_TOKEN || Token.Token_Id == PLUS_TOKEN ||
                   Starts_Colour_Expression();
            break;
        default:
            Error("Type not implemented yet.");
        }
        if (!item)
        {
            Unget_Token();
            break;
        }

        Blend_Map_Entry& entry = map[i];
        entry.value = float(i);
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

    if (type == NormalBlendMap && i == 0)
        return nullptr;

    for (; i < count; ++i)
    {
        Blend_Map_Entry& entry = map[i];
        entry.value = float(i);
        map->entry_count = static_cast<short>(i + 1);
        if (type == ColourBlendMap)
        {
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
        map->entry_count = 1;
        Parse_Map_Item(mapType, entry);
        break;
    default:
        Error("Type not implemented yet.");
    }
    return Finish_Blend_Map(map.Release());
}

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
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id != LEFT_SQUARE_TOKEN)
        {
            Unget_Token();
            break;
        }
        if (count >= kMaxBlendMapEntries)
            Error("Blend_Map too long.");

        Blend_Map_Entry& entry = map[count];
        entry.value = float(Parse_Float());
        Parse_Comma();

        Get_Token();
        switch (Token.Token_Id)
        {
        case COLOUR_TOKEN:
        case COLOUR_KEY_TOKEN:
        case COLOUR_ID_TOKEN:
            Unget_Token();
            Parse_Colour(entry.vals.colour, true);
            ++count;
            break;
        case FLOAT_FUNCT_TOKEN:
        case DASH_TOKEN:
        case EXCLAMATION_TOKEN:
        case LEFT_PAREN_TOKEN:
        case PLUS_TOKEN:
        case FUNCT_ID_TOKEN:
        {
            Unget_Token();
            EXPRESS Express = {0.0, 0.0, 0.0, 0.0, 0.0};
            int Terms = 1;
            Parse_Express(Express, &Terms);
            if (Terms == 1)
            {
                // [value1, value2 colour C1 colour C2]: two entries.
                if (count + 1 >= kMaxBlendMapEntries)
                    Error("Blend_Map too long.");
                Blend_Map_Entry& next = map[count + 1];
                next.value = float(Express[0]);
                Parse_Colour(entry.vals.colour, true);
                Get_Token();
                if (Token.Token_Id != COLOUR_TOKEN)
                    Parse_Error(COLOUR_TOKEN);
                Parse_Colour(next.vals.colour, true);
                count += 2;
            }
            else if (Terms == 5)
            {
                CopyColour(entry.vals.colour, Express, 5);
                ++count;
            }
            else
                Error("Illegal expression syntax in color_map.");
            break;
        }
        default:
            Expectation_Error("color");
        }

        Get_Token();
        if (Token.Token_Id != RIGHT_SQUARE_TOKEN)
            Parse_Error(RIGHT_SQUARE_TOKEN);
    }

    if (count == 0)
        Error("Must have at least one color in color map.");

    // Runs of equal entries become one.
    int kept = 0;
    for (int j = 1; j < count; ++j)
    {
        if (!SameColourEntry(map[kept], map[j]))
            map[++kept] = map[j];
    }
    map->entry_count = static_cast<short>(kept + 1);

    Parse_End();
    return map.Release();
}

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
        result.spline = Copy_Spline(named);
        type = result.spline->Type;
        terms = result.spline->Terms;
    }
    else
        Unget_Token();

    for (bool kinds = true; kinds;)
    {
        Get_Token();
        switch (Token.Token_Id)
        {
        case LINEAR_SPLINE_TOKEN:
            type = LINEAR_SPLINE;
            break;
        case QUADRATIC_SPLINE_TOKEN:
            type = QUADRATIC_SPLINE;
            break;
        case NATURAL_SPLINE_TOKEN:
            type = NATURAL_SPLINE;
            break;
        case CUBIC_SPLINE_TOKEN:
            type = CATMULL_ROM_SPLINE;
            break;
        default:
            Unget_Token();
            kinds = false;
            break;
        }
    }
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
        terms = std::max(terms, Terms);
        Parse_Comma();
        Insert_Spline_Entry(result.spline, par, Express);
    }
}

} // namespace qel
