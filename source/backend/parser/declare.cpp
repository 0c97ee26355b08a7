// #declare and #local: binding names to values, the reader of a value of
// any kind, and the per-kind copy and redefinition rule.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/colour/colour.h"
#include "backend/interior/interior.h"
#include "backend/lighting/media.h"
#include "backend/math/matrices.h"
#include "backend/math/splines.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/objects.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/textstream.h"
#include "base/unicode.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Drops the reference of a spline that is not stored.
struct SplineRelease
{
    void operator()(SPLINE* spline) const
    {
        try
        {
            Release_Spline_Reference(spline);
        }
        catch (...)
        {
        }
    }
};

// The experimental-feature bit of declared splines.
constexpr std::uint32_t kExperimentalSpline = 0x08;

using PendingPigment = Pending<Pigment_Struct, Destroy_Pigment>;
using PendingNormal = Pending<Tnormal_Struct, Destroy_Tnormal>;
using PendingTextures = Pending<Texture_Struct, Destroy_Textures>;
using PendingFinish = Pending<Finish_Struct, Destroy_Finish>;
using PendingMaterial = Pending<Material_Struct, Destroy_Material>;
using PendingInterior = Pending<Interior, Destroy_Interior>;

} // namespace

qel_base::UCS2* Parser::Parse_Declared_String(bool required)
{
    // Literals take the scene's charset and escapes as every string does.
    return Parse_String(false, required);
}

namespace
{

// The slots a declaration assigns: the kind and value slots, the kind they
// held before, and the entry that is new (null when the name existed).
struct DeclareTarget
{
    int* numberPtr = nullptr;
    void** dataPtr = nullptr;
    int previous = IDENTIFIER_TOKEN;
    Sym_Table_Entry* entry = nullptr;
    bool created = false;
};

// The identifier token of a declaration made into the slots it assigns.
class DeclareTargetReader
{
public:
    DeclareTargetReader(Parser& parser, bool isLocal, int localIndex)
        : parser(parser), token(parser.CurrentToken()), isLocal(isLocal), localIndex(localIndex)
    {
    }

    DeclareTarget Read()
    {
        switch (token.Token_Id)
        {
        case IDENTIFIER_TOKEN:
            NewEntry();
            target.created = true;
            break;
        case FLOAT_FUNCT_TOKEN:
        case VECTOR_FUNCT_TOKEN:
            if (token.Function_Id != FLOAT_ID_TOKEN && token.Function_Id != VECTOR_ID_TOKEN)
                parser.Expectation_Error(Parser::Get_Token_String(IDENTIFIER_TOKEN));
            FoundEntry(token.Function_Id);
            break;
        case FUNCT_ID_TOKEN:
        case VECTFUNCT_ID_TOKEN:
            if (!token.is_array_elem || token.Data != nullptr)
                parser.Error("Redeclaring functions is not allowed - #undef the function first!");
            FoundEntry(token.Function_Id);
            break;
        case EMPTY_ARRAY_TOKEN:
            Slots(EMPTY_ARRAY_TOKEN);
            break;
        default:
            if (!IsDeclarableKind(token.Token_Id))
                parser.Expectation_Error(Parser::Get_Token_String(IDENTIFIER_TOKEN));
            FoundEntry(token.Token_Id);
            break;
        }
        if (target.numberPtr == nullptr || target.dataPtr == nullptr)
            parser.Expectation_Error(Parser::Get_Token_String(IDENTIFIER_TOKEN));
        return target;
    }

private:
    // A new name in the table of the declaration.
    void NewEntry()
    {
        target.entry = parser.Add_Symbol(localIndex, token.Token_String, IDENTIFIER_TOKEN);
        target.numberPtr = &target.entry->Token_Number;
        target.dataPtr = &target.entry->Data;
        target.previous = IDENTIFIER_TOKEN;
    }
    // The slots the token names, whose kind was kind.
    void Slots(int kind)
    {
        target.numberPtr = token.NumberPtr;
        target.dataPtr = token.DataPtr;
        target.previous = kind;
    }
    // The identifier of the token, or a new one that shadows it for a #local
    // of a name of an outer level. Array elements are always the element
    // itself.
    void FoundEntry(int kind)
    {
        if (isLocal && !token.is_array_elem && token.Table_Index != parser.Table_Index())
            NewEntry();
        else
            Slots(kind);
    }

    Parser& parser;
    const Parser::TokenState& token;
    const bool isLocal;
    const int localIndex;
    DeclareTarget target;
};

// Marks a new identifier deprecated with the flags given; its message is the
// text given or the standard one.
void MarkDeprecated(Sym_Table_Entry* entry, std::uint16_t flags, const qel_base::UCS2* message)
{
    entry->Flags |= flags;
    std::string text;
    if (message != nullptr)
        text = qel_base::UCS2toUTF8(qel_base::UCS2String(message));
    else
    {
        char buffer[192];
        std::snprintf(buffer, sizeof(buffer), "Identifier '%.128s' was declared deprecated.",
                      entry->Token_Name);
        text = buffer;
    }
    entry->Deprecation_Message = CopyText(text.c_str());
}

} // namespace

void Parser::Parse_Declare(bool is_local, bool after_hash)
{
    Ok_To_Declare = 0;

    if (sceneData->languageVersion >= 350 && !after_hash)
        PossibleError("'declare' should be changed to '#declare'.\nFuture versions may not support "
                      "'declare' and may require '#declare'.");

    const int Local_Index = is_local ? Table_Index_Top : 1;

    // Names of array elements that are not set yet may stand on the left.
    Allow_Undefined_Elem = true;

    std::uint16_t deprecation = 0;
    std::unique_ptr<qel_base::UCS2[]> deprecationMessage;
    Get_Token();
    if (Token.Token_Id == DEPRECATED_TOKEN)
    {
        deprecation = SYM_ENTRY_FLAG_DEPRECATED;
        Get_Token();
        if (Token.Token_Id == ONCE_TOKEN)
            deprecation |= SYM_ENTRY_FLAG_DEPRECATED_ONCE;
        else
            Unget_Token();
        deprecationMessage.reset(Parse_Declared_String(false));
    }
    else
        Unget_Token();

    Get_Token();
    const bool allow_redefine = !Token.is_array_elem;
    const DeclareTarget target = DeclareTargetReader(*this, is_local, Local_Index).Read();

    // The entry that owns the target slots (the array of an element, the
    // parameter that names another identifier) is held until the value is
    // stored: a look-ahead past the end of an include file drops the file's
    // table, and the value must still land in live slots. It then goes with
    // the entry when the hold ends.
    std::optional<EntryReference> hold;
    if (target.entry != nullptr)
        hold.emplace(*this, Local_Index, target.entry);
    else if (Token.Token_String != nullptr)
        hold.emplace(*this, Token.Table_Index, Find_Symbol(Token.Table_Index, Token.Token_String));

    if (target.created && deprecation != 0)
        MarkDeprecated(target.entry, deprecation, deprecationMessage.get());

    Allow_Undefined_Elem = false;

    Get_Token();
    if (Token.Token_Id != EQUALS_TOKEN)
        Parse_Error(EQUALS_TOKEN);

    Ok_To_Declare = 1;
    if (!Parse_RValue(target.previous, target.numberPtr, target.dataPtr, target.entry, false, true, is_local,
                      allow_redefine, MAX_NUMBER_OF_TABLES))
        Expectation_Error("RValue to declare");

    if (after_hash)
    {
        Ok_To_Declare = 0;
        Get_Token();
        if (Token.Token_Id != SEMI_COLON_TOKEN)
            Unget_Token();
        Ok_To_Declare = 1;
    }
}

namespace
{

// Where a value read by Parse_RValue goes, and how it is read there.
struct RValueTarget
{
    Parser& parser;
    int previous;
    int* numberPtr;
    void** dataPtr;
    bool parFlag;
    bool semiFlag;
    bool allowRedefine;
    int oldTableIndex;

    // Stores a value under kind through the redefinition rule; the old value
    // goes only once the new one exists. True: a value was stored.
    bool Store(int kind, void* value) const
    {
        *numberPtr = kind;
        try
        {
            parser.Test_Redefine(previous, numberPtr, *dataPtr, allowRedefine);
        }
        catch (...)
        {
            parser.Destroy_Ident_Data(value, kind);
            throw;
        }
        *dataPtr = value;
        return true;
    }
    // Makes the slots an alias of the identifier found at level, with one
    // reference held on its entry.
    bool StoreReference(int level, const char* name, int* refNumber, void** refData) const
    {
        Sym_Table_Entry* entry = parser.Find_Symbol(level, name);
        parser.Acquire_Entry_Reference(entry);
        auto* ref = new (std::nothrow) Param_Reference{refNumber, refData, level, entry};
        if (ref == nullptr)
        {
            parser.Release_Entry_Reference(level, entry);
            throw std::bad_alloc();
        }
        *numberPtr = PARAMETER_ID_TOKEN;
        *dataPtr = ref;
        return true;
    }
    // The ';' after a float, vector or colour value of a #declare.
    void Semicolon() const
    {
        if (!semiFlag)
            return;
        parser.Get_Token();
        if (parser.CurrentToken().Token_Id == SEMI_COLON_TOKEN)
            return;
        parser.Unget_Token();
        const int version = parser.GetSceneData()->languageVersion;
        if (version >= 350)
            parser.Error("All #declares of float, vector, and color require semi-colon ';' at end if the\n"
                         "language version is set to 3.5 or higher.\n"
                         "Either add the semi-colon or set the language version to 3.1 or lower.");
        if (version >= 310)
            parser.PossibleError("All #version and #declares of float, vector, and color require semi-colon "
                                 "';' at end.");
    }
};

// The maps declared by their keyword: the map type read and the kind stored.
struct MapDeclaration
{
    int mapType;
    int kind;
};

constexpr TokenValue<MapDeclaration> kMapDeclarations[] = {
    {PIGMENT_MAP_TOKEN, {PigmentBlendMap, PIGMENT_MAP_ID_TOKEN}},
    {NORMAL_MAP_TOKEN, {NormalBlendMap, NORMAL_MAP_ID_TOKEN}},
    {SLOPE_MAP_TOKEN, {SlopeBlendMap, SLOPE_MAP_ID_TOKEN}},
    {TEXTURE_MAP_TOKEN, {TextureBlendMap, TEXTURE_MAP_ID_TOKEN}},
    {DENSITY_MAP_TOKEN, {DensityBlendMap, DENSITY_MAP_ID_TOKEN}},
};

// The colour syntax of old scenes: the identifier's colour, changed by the
// component keywords that follow it. It takes no operators.
bool DeclareOldColour(const RValueTarget& t)
{
    Parser& parser = t.parser;
    if (parser.CurrentToken().Data == nullptr)
        parser.Error("Colour identifier has no value.");
    RGBFTColour colour = *static_cast<const RGBFTColour*>(parser.CurrentToken().Data);
    parser.Ok_To_Declare = 0;
    parser.Parse_Colour_Components(colour);
    t.Semicolon();
    return t.Store(COLOUR_ID_TOKEN, new RGBFTColour(colour));
}

[[noreturn]] void RejectUninitialised(const RValueTarget& t)
{
    if (t.parFlag)
        t.parser.Error(
            "Cannot pass uninitialized identifier as macro parameter.\nInitialize identifier first.");
    t.parser.Error("Cannot assign uninitialized identifier.");
}

bool DeclareString(const RValueTarget& t)
{
    t.parser.Unget_Token();
    qel_base::UCS2* s = t.parser.Parse_String(false, true);
    return t.Store(STRING_ID_TOKEN, s);
}

bool DeclarePigment(const RValueTarget& t)
{
    PendingPigment pigment(t.parser.Default_Pigment_Copy());
    t.parser.Parse_Begin();
    t.parser.Parse_Pigment(pigment.Slot());
    t.parser.Parse_End();
    return t.Store(PIGMENT_ID_TOKEN, pigment.Release());
}

bool DeclareNormal(const RValueTarget& t)
{
    PendingNormal normal(t.parser.Default_Tnormal_Copy());
    t.parser.Parse_Begin();
    t.parser.Parse_Tnormal(normal.Slot());
    t.parser.Parse_End();
    return t.Store(TNORMAL_ID_TOKEN, normal.Release());
}

// One or more texture blocks in a row: each one lies on top of those before
// it.
bool DeclareTextures(const RValueTarget& t)
{
    Parser& parser = t.parser;
    const short directivesOnEntry = parser.Ok_To_Declare;
    PendingTextures list(nullptr);
    for (;;)
    {
        parser.Parse_Begin();
        PendingTextures layer(parser.Parse_Texture());
        parser.Parse_End();
        parser.Link_Textures(list.Slot(), layer.Release());

        // The look-ahead for another layer runs no directive: one that
        // follows the declaration must not run before it is stored.
        parser.Ok_To_Declare = 0;
        parser.Get_Token();
        parser.Ok_To_Declare = directivesOnEntry;
        if (parser.CurrentToken().Token_Id != TEXTURE_TOKEN)
        {
            parser.Unget_Token();
            break;
        }
    }
    return t.Store(TEXTURE_ID_TOKEN, list.Release());
}

bool DeclareFinish(const RValueTarget& t)
{
    PendingFinish finish(t.parser.Default_Finish_Copy());
    t.parser.Parse_Finish(finish.Slot());
    return t.Store(FINISH_ID_TOKEN, finish.Release());
}

bool DeclareMaterial(const RValueTarget& t)
{
    PendingMaterial material(Create_Material());
    t.parser.Parse_Material(material.Get());
    return t.Store(MATERIAL_ID_TOKEN, material.Release());
}

// A camera declared starts from the default camera.
bool DeclareCamera(const RValueTarget& t, const Camera& defaultCamera)
{
    std::unique_ptr<Camera> camera(new Camera(defaultCamera));
    t.parser.Parse_Camera(*camera);
    return t.Store(CAMERA_ID_TOKEN, camera.release());
}

// The value is a copy of the medium the block makes.
bool DeclareMedia(const RValueTarget& t)
{
    std::vector<Media> media;
    t.parser.Parse_Media(media);
    if (media.empty())
        t.parser.Error("Media expected.");
    return t.Store(MEDIA_ID_TOKEN, new Media(media.front()));
}

bool DeclareDensity(const RValueTarget& t)
{
    PendingPigment density(nullptr);
    t.parser.Parse_Begin();
    t.parser.Parse_Media_Density_Pattern(density.Slot());
    t.parser.Parse_End();
    return t.Store(DENSITY_ID_TOKEN, density.Release());
}

bool DeclareInterior(const RValueTarget& t)
{
    PendingInterior interior(nullptr);
    t.parser.Parse_Interior(interior.Slot());
    return t.Store(INTERIOR_ID_TOKEN, interior.Release());
}

bool DeclareSpline(const RValueTarget& t)
{
    t.parser.experimentalFlags |= kExperimentalSpline;
    // The braces are the declaration's: the spline is freed if the closing
    // one is missing.
    t.parser.Parse_Begin();
    std::unique_ptr<SPLINE, SplineRelease> spline(t.parser.Parse_Spline());
    t.parser.Parse_End();
    return t.Store(SPLINE_ID_TOKEN, spline.release());
}

// A block identifier's value (a copy, or an alias for a macro parameter of
// an outer level), else an object; false when no object starts here.
bool DeclareIdentifierOrObject(const RValueTarget& t)
{
    Parser& parser = t.parser;
    const Parser::TokenState& token = parser.CurrentToken();
    if (IsBlockIdentifierKind(token.Token_Id))
    {
        if (t.parFlag && token.Table_Index <= t.oldTableIndex)
            return t.StoreReference(token.Table_Index, token.Token_String, token.NumberPtr, token.DataPtr);
        return t.Store(token.Token_Id, parser.Copy_Identifier(token.Data, token.Token_Id));
    }
    // Anything else is an object; when none starts here the slots keep what
    // they hold and the caller reports what it expected.
    parser.Unget_Token();
    if (ObjectBase* object = parser.Parse_Object())
        return t.Store(OBJECT_ID_TOKEN, object);
    return false;
}

// A function declaration. While its body is read the slots name a function
// without value, so that a call of it from a directive in the body is an
// error, and the previous value waits aside; a failure puts it back. A
// function may replace only an unbound name or a function of its own kind,
// whatever the caller allows.
bool DeclareFunction(const RValueTarget& t, const char* name, bool isLocal)
{
    Parser& parser = t.parser;
    int* const kindSlot = t.numberPtr;
    void** const valueSlot = t.dataPtr;
    const int savedKind = *kindSlot;
    void* const savedValue = *valueSlot;
    // A value that a declaration inside the body left in the slots.
    const auto dropStale = [&]()
    {
        void* stale = *valueSlot;
        *valueSlot = nullptr;
        parser.Destroy_Ident_Data(stale, *kindSlot);
    };
    const auto restore = [&]()
    {
        try
        {
            dropStale();
        }
        catch (...)
        {
        }
        *kindSlot = savedKind;
        *valueSlot = savedValue;
    };

    *valueSlot = nullptr;
    FunctionID* fn = nullptr;
    try
    {
        fn = parser.Parse_DeclareFunction(kindSlot, name, isLocal);
    }
    catch (...)
    {
        restore();
        throw;
    }
    const int kind = *kindSlot;
    try
    {
        dropStale();
        *kindSlot = kind;
        parser.Test_Redefine(t.previous, kindSlot, savedValue, false);
    }
    catch (...)
    {
        parser.Destroy_Function(fn);
        restore();
        throw;
    }
    *kindSlot = kind;
    *valueSlot = fn;
    return true;
}

// A value of one to five components by its count.
bool StoreTerms(const RValueTarget& t, const EXPRESS express, int terms)
{
    switch (terms)
    {
    case 1:
        return t.Store(FLOAT_ID_TOKEN, new double(express[0]));
    case 2:
        return t.Store(UV_ID_TOKEN, new Vector2d(express[0], express[1]));
    case 3:
        return t.Store(VECTOR_ID_TOKEN, new Vector3d(express[0], express[1], express[2]));
    case 4:
    {
        auto* v = new double[4];
        for (int i = 0; i < 4; ++i)
            v[i] = express[i];
        return t.Store(VECTOR_4D_ID_TOKEN, v);
    }
    case 5:
        return t.Store(COLOUR_ID_TOKEN,
                       new RGBFTColour(float(express[0]), float(express[1]), float(express[2]),
                                       float(express[3]), float(express[4])));
    default:
        return true;
    }
}

// A numeric expression, or a lone identifier of a function, spline or (for
// a macro parameter) numeric kind, which is copied or aliased.
bool DeclareExpression(const RValueTarget& t)
{
    Parser& parser = t.parser;
    const Parser::TokenState& token = parser.CurrentToken();
    const int kind = token.Function_Id;
    bool detect = kind == FUNCT_ID_TOKEN || kind == VECTFUNCT_ID_TOKEN || kind == SPLINE_ID_TOKEN;
    if (t.parFlag)
        detect = detect || (token.Token_Id == FLOAT_FUNCT_TOKEN && kind == FLOAT_ID_TOKEN) ||
                 (token.Token_Id == VECTOR_FUNCT_TOKEN && kind == VECTOR_ID_TOKEN) ||
                 token.Token_Id == COLOUR_ID_TOKEN || token.Token_Id == UV_ID_TOKEN ||
                 token.Token_Id == VECTOR_4D_ID_TOKEN;

    // What the first token names, for a lone identifier.
    const int firstLevel = token.Table_Index;
    int* const firstNumber = token.NumberPtr;
    void** const firstData = token.DataPtr;
    // Copied only where a lone identifier can follow (a declaration of a
    // plain number, the common case, needs no name).
    char firstName[Parser::MAX_STRING_INDEX];
    firstName[0] = 0;
    if (detect && token.Token_String != nullptr)
    {
        const std::size_t n = std::min(std::strlen(token.Token_String), sizeof(firstName) - 1);
        std::memcpy(firstName, token.Token_String, n);
        firstName[n] = 0;
    }

    // The named entry stays alive while its value is read and stored.
    std::optional<EntryReference> held;
    if (detect && token.Token_Id != FLOAT_FUNCT_TOKEN && token.Token_Id != VECTOR_FUNCT_TOKEN)
        held.emplace(parser, firstLevel, parser.Find_Symbol(firstLevel, firstName));

    const std::uint64_t countAtFirst = parser.TokenCount();
    parser.Unget_Token();
    parser.Ok_To_Declare = 0;

    EXPRESS Local_Express;
    bool callable = false;
    const int Terms = parser.Parse_Unknown_Vector(Local_Express, true, &callable);
    const bool lone = parser.TokenCount() == countAtFirst + 1;

    t.Semicolon();

    if (detect && !lone && callable)
        parser.Error("Identifier expected, incomplete function call or spline call found instead.");

    if (detect && lone && firstLevel <= t.oldTableIndex && firstNumber != nullptr && firstData != nullptr)
    {
        if (t.parFlag && kind != FUNCT_ID_TOKEN && kind != VECTFUNCT_ID_TOKEN)
            return t.StoreReference(firstLevel, firstName, firstNumber, firstData);
        const int ownKind = *firstNumber;
        return t.Store(ownKind, parser.Copy_Identifier(*firstData, ownKind));
    }
    return StoreTerms(t, Local_Express, Terms);
}

} // namespace

bool Parser::Parse_RValue(int Previous, int* NumberPtr, void** DataPtr, Sym_Table_Entry* sym, bool ParFlag,
                          bool SemiFlag, bool is_local, bool allow_redefine, int old_table_index)
{
    Restore<short> directives(Ok_To_Declare);
    const RValueTarget target{*this,   Previous, NumberPtr,      DataPtr,
                              ParFlag, SemiFlag, allow_redefine, old_table_index};

    Get_Token();

    if (const MapDeclaration* map = FindTokenValue(kMapDeclarations, Token.Token_Id))
        return target.Store(map->kind, Parse_Blend_Map(map->mapType, NoPattern));

    const int id = Token.Token_Id;
    if (StartsNumericValue(id) || id == PLUS_TOKEN || id == COLOUR_KEY_TOKEN || id == COLOUR_TOKEN)
        return DeclareExpression(target);

    switch (id)
    {
    case COLOUR_ID_TOKEN:
        return sceneData->languageVersion >= 350 ? DeclareExpression(target) : DeclareOldColour(target);
    case IDENTIFIER_TOKEN:
        RejectUninitialised(target);
    case STRING_LITERAL_TOKEN:
    case DATETIME_TOKEN:
    case STR_TOKEN:
    case VSTR_TOKEN:
    case CONCAT_TOKEN:
    case CHR_TOKEN:
    case SUBSTR_TOKEN:
    case STRUPR_TOKEN:
    case STRLWR_TOKEN:
        return DeclareString(target);
    case ARRAY_TOKEN:
        return target.Store(ARRAY_ID_TOKEN, Parse_Array_Declare());
    case COLOUR_MAP_TOKEN:
        return target.Store(COLOUR_MAP_ID_TOKEN, Parse_Colour_Map());
    case TRANSFORM_TOKEN:
        return target.Store(TRANSFORM_ID_TOKEN, Parse_Transform());
    case PIGMENT_TOKEN:
        return DeclarePigment(target);
    case NORMAL_TOKEN:
        return DeclareNormal(target);
    case TEXTURE_TOKEN:
        return DeclareTextures(target);
    case FINISH_TOKEN:
        return DeclareFinish(target);
    case MATERIAL_TOKEN:
        return DeclareMaterial(target);
    case CAMERA_TOKEN:
        return DeclareCamera(target, Default_Camera);
    case FOG_TOKEN:
        return target.Store(FOG_ID_TOKEN, Parse_Fog());
    case RAINBOW_TOKEN:
        return target.Store(RAINBOW_ID_TOKEN, Parse_Rainbow());
    case SKY_SPHERE_TOKEN:
        return target.Store(SKYSPHERE_ID_TOKEN, Parse_Skysphere());
    case MEDIA_TOKEN:
        return DeclareMedia(target);
    case DENSITY_TOKEN:
        return DeclareDensity(target);
    case INTERIOR_TOKEN:
        return DeclareInterior(target);
    case SPLINE_TOKEN:
        return DeclareSpline(target);
    case FUNCTION_TOKEN:
        return DeclareFunction(target, sym != nullptr ? sym->Token_Name : nullptr, is_local);
    default:
        return DeclareIdentifierOrObject(target);
    }
}

void Parser::Parse_Colour_Components(RGBFTColour& colour)
{
    // The channel each component keyword sets.
    static constexpr TokenValue<int> kChannels[] = {
        {RED_TOKEN, 0}, {GREEN_TOKEN, 1}, {BLUE_TOKEN, 2}, {FILTER_TOKEN, 3}, {TRANSMIT_TOKEN, 4}};
    Parse_Keyword_Items(
        [&](int tokenId)
        {
            if (tokenId != COLOUR_KEY_TOKEN)
                return false;
            if (Token.Function_Id == GRAY_TOKEN)
                return true;
            if (Token.Function_Id == ALPHA_TOKEN)
                Warning(155, "Keyword ALPHA discontinued. Use FILTER instead.");
            const int* channel = FindTokenValue(
                kChannels, Token.Function_Id == ALPHA_TOKEN ? FILTER_TOKEN : Token.Function_Id);
            // A whole colour form begins the next item.
            if (channel == nullptr)
                return false;
            colour[*channel] = float(Parse_Float());
            return true;
        });
}

bool Parser::Array_Is_Referenced(const QEL_ARRAY* a) const
{
    if (a == nullptr || a->DataPtrs == nullptr)
        return false;
    void* const* first = a->DataPtrs;
    void* const* end = a->DataPtrs + a->Total;
    for (int level = 1; level <= Table_Index_Top; ++level)
    {
        if (Tables[level] == nullptr)
            continue;
        for (int slot = 0; slot < SYMBOL_TABLE_SIZE; ++slot)
        {
            for (const Sym_Table_Entry* e = Tables[level][slot]; e != nullptr; e = e->next)
            {
                if (e->Token_Number != PARAMETER_ID_TOKEN || e->Data == nullptr)
                    continue;
                const void* const* target = static_cast<const Param_Reference*>(e->Data)->DataPtr;
                if (target >= first && target < end)
                    return true;
            }
        }
    }
    return false;
}

void Parser::Test_Redefine(int Previous, int* NumberPtr, void* Data, bool allow_redefine)
{
    if (Previous == IDENTIFIER_TOKEN || Previous == EMPTY_ARRAY_TOKEN)
        return;
    if (allow_redefine || Previous == *NumberPtr)
    {
        // A parameter that names an element would be left pointing into
        // freed memory.
        if (Previous == ARRAY_ID_TOKEN && Array_Is_Referenced(static_cast<const QEL_ARRAY*>(Data)))
        {
            *NumberPtr = Previous;
            Error("Cannot redefine an array while a macro parameter refers to one of its elements.");
        }
        Destroy_Ident_Data(Data, Previous);
        return;
    }
    const int New = *NumberPtr;
    *NumberPtr = Previous;
    Error("Attempted to redefine %s as %s.", Get_Token_String(Previous), Get_Token_String(New));
}

namespace
{

// A copy of an array with a copy of each element. Until every element is
// copied the copy holds no element: a failure frees only what was copied.
Parser::QEL_ARRAY* CopyArray(Parser& parser, const Parser::QEL_ARRAY* a)
{
    auto* copy = new Parser::QEL_ARRAY(*a);
    copy->DataPtrs = nullptr;
    const int total = a->Total;
    copy->Total = 0;
    try
    {
        if (a->DataPtrs != nullptr && total > 0)
        {
            copy->DataPtrs = new void*[static_cast<std::size_t>(total)]();
            for (int i = 0; i < total; ++i)
            {
                copy->DataPtrs[i] = parser.Copy_Identifier(a->DataPtrs[i], a->Type);
                copy->Total = i + 1;
            }
        }
    }
    catch (...)
    {
        parser.Destroy_Ident_Data(copy, ARRAY_ID_TOKEN);
        throw;
    }
    copy->Total = total;
    return copy;
}

} // namespace

void* Parser::Copy_Identifier(void* Data, int Type)
{
    if (Data == nullptr)
        return nullptr;
    // Copies of arrays and of long strings are work that reads no token.
    if (Token_Budget != 0 && Type != OBJECT_ID_TOKEN)
        Charge_Work(Type == STRING_ID_TOKEN
                        ? 1 + UCS2_strlen(static_cast<const qel_base::UCS2*>(Data)) / kCharactersPerWork
                        : 1);
    switch (Type)
    {
    case FLOAT_ID_TOKEN:
        return new double(*static_cast<const double*>(Data));
    case VECTOR_ID_TOKEN:
        return new Vector3d(*static_cast<const Vector3d*>(Data));
    case COLOUR_ID_TOKEN:
        return new RGBFTColour(*static_cast<const RGBFTColour*>(Data));
    case UV_ID_TOKEN:
        return new Vector2d(*static_cast<const Vector2d*>(Data));
    case VECTOR_4D_ID_TOKEN:
    {
        auto* v = new double[4];
        std::memcpy(v, Data, 4 * sizeof(double));
        return v;
    }
    case STRING_ID_TOKEN:
        return CopyUCS2(static_cast<const qel_base::UCS2*>(Data));
    case COLOUR_MAP_ID_TOKEN:
    case PIGMENT_MAP_ID_TOKEN:
    case NORMAL_MAP_ID_TOKEN:
    case SLOPE_MAP_ID_TOKEN:
    case TEXTURE_MAP_ID_TOKEN:
    case DENSITY_MAP_ID_TOKEN:
        // Maps are shared: the copy is one more reference.
        return Copy_Blend_Map(static_cast<Blend_Map_Struct*>(Data));
    case SPLINE_ID_TOKEN:
        return Copy_Spline(static_cast<const SPLINE*>(Data));
    case OBJECT_ID_TOKEN:
        return Copy_Counted_Object(static_cast<ObjectBase*>(Data));
    case TRANSFORM_ID_TOKEN:
        return Copy_Transform(static_cast<const Transform_Struct*>(Data));
    case PIGMENT_ID_TOKEN:
    case DENSITY_ID_TOKEN:
        return Copy_Pigment(static_cast<const Pigment_Struct*>(Data));
    case TNORMAL_ID_TOKEN:
        return Copy_Tnormal(static_cast<const Tnormal_Struct*>(Data));
    case TEXTURE_ID_TOKEN:
        return Copy_Textures(static_cast<const Texture_Struct*>(Data));
    case FINISH_ID_TOKEN:
        return Copy_Finish(static_cast<const Finish_Struct*>(Data));
    case MATERIAL_ID_TOKEN:
        return Copy_Material(static_cast<const Material_Struct*>(Data));
    case CAMERA_ID_TOKEN:
        return new Camera(*static_cast<const Camera*>(Data));
    case FOG_ID_TOKEN:
        return Copy_Fog(static_cast<const Fog_Struct*>(Data));
    case RAINBOW_ID_TOKEN:
        return Copy_Rainbow(static_cast<const Rainbow_Struct*>(Data));
    case SKYSPHERE_ID_TOKEN:
        return Copy_Skysphere(static_cast<const Skysphere_Struct*>(Data));
    case MEDIA_ID_TOKEN:
        return new Media(*static_cast<const Media*>(Data));
    case INTERIOR_ID_TOKEN:
        return new Interior(*static_cast<const Interior*>(Data));
    case FUNCT_ID_TOKEN:
    case VECTFUNCT_ID_TOKEN:
        // Shares the compiled function: one more reference.
        return Copy_Function(static_cast<FunctionID*>(Data));
    case ARRAY_ID_TOKEN:
    {
        Depth_Guard depth(*this, Array_Copy_Depth, kMaxBlockDepth, "Arrays are nested too deeply.");
        return CopyArray(*this, static_cast<const QEL_ARRAY*>(Data));
    }
    default:
        Error("Cannot copy identifier");
    }
}

} // namespace qel
