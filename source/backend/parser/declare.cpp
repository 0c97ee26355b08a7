// #declare and #local: binding names to values, the reader of a value of
// any kind, and the per-kind copy and redefinition rule.
#include <cstring>
#include <memory>
#include <new>
#include <optional>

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

    int* NumberPtr = nullptr;
    void** DataPtr = nullptr;
    int Previous = IDENTIFIER_TOKEN;
    Sym_Table_Entry* Temp_Entry = nullptr;
    const bool allow_redefine = !Token.is_array_elem;

    // A new name in the table of the declaration.
    const auto newEntry = [&]()
    {
        Temp_Entry = Add_Symbol(Local_Index, Token.Token_String, IDENTIFIER_TOKEN);
        NumberPtr = &Temp_Entry->Token_Number;
        DataPtr = &Temp_Entry->Data;
        Previous = IDENTIFIER_TOKEN;
    };
    // The identifier of the token, whose kind was kind, or a new one that
    // shadows it for a #local of a name of an outer level. Array elements
    // are always the element itself.
    const auto foundEntry = [&](int kind)
    {
        if (is_local && !Token.is_array_elem && Token.Table_Index != Table_Index_Top)
            newEntry();
        else
        {
            NumberPtr = Token.NumberPtr;
            DataPtr = Token.DataPtr;
            Previous = kind;
        }
    };

    bool created = false;
    switch (Token.Token_Id)
    {
    case IDENTIFIER_TOKEN:
        newEntry();
        created = true;
        break;
    case FLOAT_FUNCT_TOKEN:
    case VECTOR_FUNCT_TOKEN:
        if (Token.Function_Id != FLOAT_ID_TOKEN && Token.Function_Id != VECTOR_ID_TOKEN)
            Expectation_Error(Get_Token_String(IDENTIFIER_TOKEN));
        foundEntry(Token.Function_Id);
        break;
    case FUNCT_ID_TOKEN:
    case VECTFUNCT_ID_TOKEN:
        if (!Token.is_array_elem || Token.Data != nullptr)
            Error("Redeclaring functions is not allowed - #undef the function first!");
        foundEntry(Token.Function_Id);
        break;
    case EMPTY_ARRAY_TOKEN:
        NumberPtr = Token.NumberPtr;
        DataPtr = Token.DataPtr;
        Previous = EMPTY_ARRAY_TOKEN;
        break;
    default:
        if (!IsDeclarableKind(Token.Token_Id))
            Expectation_Error(Get_Token_String(IDENTIFIER_TOKEN));
        foundEntry(Token.Token_Id);
        break;
    }
    if (NumberPtr == nullptr || DataPtr == nullptr)
        Expectation_Error(Get_Token_String(IDENTIFIER_TOKEN));

    // The entry that owns the target slots (the array of an element, the
    // parameter that names another identifier) is held until the value is
    // stored: a look-ahead past the end of an include file drops the file's
    // table, and the value must still land in live slots. It then goes with
    // the entry when the hold ends.
    std::optional<EntryReference> hold;
    if (Temp_Entry != nullptr)
        hold.emplace(*this, Local_Index, Temp_Entry);
    else if (Token.Token_String != nullptr)
        hold.emplace(*this, Token.Table_Index, Find_Symbol(Token.Table_Index, Token.Token_String));

    if (created && deprecation != 0)
    {
        Temp_Entry->Flags |= deprecation;
        std::string text;
        if (deprecationMessage)
            text = qel_base::UCS2toUTF8(qel_base::UCS2String(deprecationMessage.get()));
        else
        {
            char buffer[192];
            std::snprintf(buffer, sizeof(buffer), "Identifier '%.128s' was declared deprecated.",
                          Temp_Entry->Token_Name);
            text = buffer;
        }
        Temp_Entry->Deprecation_Message = CopyText(text.c_str());
    }

    Allow_Undefined_Elem = false;

    Get_Token();
    if (Token.Token_Id != EQUALS_TOKEN)
        Parse_Error(EQUALS_TOKEN);

    Ok_To_Declare = 1;
    if (!Parse_RValue(Previous, NumberPtr, DataPtr, Temp_Entry, false, true, is_local, allow_redefine,
                      MAX_NUMBER_OF_TABLES))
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

bool Parser::Parse_RValue(int Previous, int* NumberPtr, void** DataPtr, Sym_Table_Entry*, bool ParFlag,
                          bool SemiFlag, bool, bool allow_redefine, int old_table_index)
{
    Restore<short> directives(Ok_To_Declare);

    // Stores a value made by make() under kind New through the
    // redefinition rule; the old value goes only once the new one exists.
    const auto store = [&](int New, void* value)
    {
        *NumberPtr = New;
        try
        {
            Test_Redefine(Previous, NumberPtr, *DataPtr, allow_redefine);
        }
        catch (...)
        {
            Destroy_Ident_Data(value, New);
            throw;
        }
        *DataPtr = value;
    };
    // Makes the slots an alias of the identifier found at level, with one
    // reference held on its entry.
    const auto storeReference = [&](int level, const char* name, int* refNumber, void** refData)
    {
        Sym_Table_Entry* entry = Find_Symbol(level, name);
        Acquire_Entry_Reference(entry);
        auto* ref = new (std::nothrow) Param_Reference{refNumber, refData, level, entry};
        if (ref == nullptr)
        {
            Release_Entry_Reference(level, entry);
            throw std::bad_alloc();
        }
        *NumberPtr = PARAMETER_ID_TOKEN;
        *DataPtr = ref;
    };
    const auto semicolon = [&]()
    {
        if (!SemiFlag)
            return;
        Get_Token();
        if (Token.Token_Id == SEMI_COLON_TOKEN)
            return;
        Unget_Token();
        if (sceneData->languageVersion >= 350)
            Error("All #declares of float, vector, and color require semi-colon ';' at end if the\n"
                  "language version is set to 3.5 or higher.\n"
                  "Either add the semi-colon or set the language version to 3.1 or lower.");
        if (sceneData->languageVersion >= 310)
            PossibleError("All #version and #declares of float, vector, and color require semi-colon ';' at "
                          "end.");
    };

    Get_Token();

    switch (Token.Token_Id)
    {
    case FLOAT_FUNCT_TOKEN:
    case VECTOR_FUNCT_TOKEN:
    case UV_ID_TOKEN:
    case VECTOR_4D_ID_TOKEN:
    case FUNCT_ID_TOKEN:
    case VECTFUNCT_ID_TOKEN:
    case SPLINE_ID_TOKEN:
    case DASH_TOKEN:
    case PLUS_TOKEN:
    case EXCLAMATION_TOKEN:
    case LEFT_ANGLE_TOKEN:
    case LEFT_PAREN_TOKEN:
    case U_TOKEN:
    case V_TOKEN:
    case COLOUR_KEY_TOKEN:
    case COLOUR_TOKEN:
        break;
    case COLOUR_ID_TOKEN:
        if (sceneData->languageVersion >= 350)
            break;
        {
            // The colour syntax of old scenes: the identifier's colour,
            // changed by the component keywords that follow it. It takes
            // no operators.
            if (Token.Data == nullptr)
                Error("Colour identifier has no value.");
            RGBFTColour colour = *static_cast<const RGBFTColour*>(Token.Data);
            Ok_To_Declare = 0;
            Parse_Colour_Components(colour);
            semicolon();
            store(COLOUR_ID_TOKEN, new RGBFTColour(colour));
        }
        return true;
    case IDENTIFIER_TOKEN:
        if (ParFlag)
            Error("Cannot pass uninitialized identifier as macro parameter.\nInitialize identifier first.");
        Error("Cannot assign uninitialized identifier.");
    case STRING_LITERAL_TOKEN:
    case DATETIME_TOKEN:
    case STR_TOKEN:
    case VSTR_TOKEN:
    case CONCAT_TOKEN:
    case CHR_TOKEN:
    case SUBSTR_TOKEN:
    case STRUPR_TOKEN:
    case STRLWR_TOKEN:
    {
        Unget_Token();
        qel_base::UCS2* s = Parse_String_Operand(true);
        store(STRING_ID_TOKEN, s);
        return true;
    }
    case ARRAY_TOKEN:
        store(ARRAY_ID_TOKEN, Parse_Array_Declare());
        return true;
    case COLOUR_MAP_TOKEN:
        store(COLOUR_MAP_ID_TOKEN, Parse_Colour_Map());
        return true;
    case PIGMENT_MAP_TOKEN:
        store(PIGMENT_MAP_ID_TOKEN, Parse_Blend_Map(PigmentBlendMap, NoPattern));
        return true;
    case NORMAL_MAP_TOKEN:
        store(NORMAL_MAP_ID_TOKEN, Parse_Blend_Map(NormalBlendMap, NoPattern));
        return true;
    case SLOPE_MAP_TOKEN:
        store(SLOPE_MAP_ID_TOKEN, Parse_Blend_Map(SlopeBlendMap, NoPattern));
        return true;
    case TEXTURE_MAP_TOKEN:
        store(TEXTURE_MAP_ID_TOKEN, Parse_Blend_Map(TextureBlendMap, NoPattern));
        return true;
    case DENSITY_MAP_TOKEN:
        store(DENSITY_MAP_ID_TOKEN, Parse_Blend_Map(DensityBlendMap, NoPattern));
        return true;
    case TRANSFORM_TOKEN:
        store(TRANSFORM_ID_TOKEN, Parse_Transform());
        return true;
    case PIGMENT_TOKEN:
    {
        PendingPigment pigment(Default_Pigment_Copy());
        Parse_Begin();
        Parse_Pigment(pigment.Slot());
        Parse_End();
        store(PIGMENT_ID_TOKEN, pigment.Release());
        return true;
    }
    case NORMAL_TOKEN:
    {
        PendingNormal normal(Default_Tnormal_Copy());
        Parse_Begin();
        Parse_Tnormal(normal.Slot());
        Parse_End();
        store(TNORMAL_ID_TOKEN, normal.Release());
        return true;
    }
    case TEXTURE_TOKEN:
    {
        // One or more texture blocks in a row: each one lies on top of
        // those before it.
        const short directivesOnEntry = Ok_To_Declare;
        PendingTextures list(nullptr);
        for (;;)
        {
            Parse_Begin();
            PendingTextures layer(Parse_Texture());
            Parse_End();
            Link_Textures(list.Slot(), layer.Release());

            // The look-ahead for another layer runs no directive: one that
            // follows the declaration must not run before it is stored.
            Ok_To_Declare = 0;
            Get_Token();
            Ok_To_Declare = directivesOnEntry;
            if (Token.Token_Id != TEXTURE_TOKEN)
            {
                Unget_Token();
                break;
            }
        }
        store(TEXTURE_ID_TOKEN, list.Release());
        return true;
    }
    case FINISH_TOKEN:
    {
        PendingFinish finish(Default_Finish_Copy());
        Parse_Finish(finish.Slot());
        store(FINISH_ID_TOKEN, finish.Release());
        return true;
    }
    case MATERIAL_TOKEN:
    {
        PendingMaterial material(Create_Material());
        Parse_Material(material.Get());
        store(MATERIAL_ID_TOKEN, material.Release());
        return true;
    }
    case CAMERA_TOKEN:
    {
        // A camera declared starts from the default camera.
        std::unique_ptr<Camera> camera(new Camera(Default_Camera));
        Parse_Camera(*camera);
        store(CAMERA_ID_TOKEN, camera.release());
        return true;
    }
    case FOG_TOKEN:
        store(FOG_ID_TOKEN, Parse_Fog());
        return true;
    case RAINBOW_TOKEN:
        store(RAINBOW_ID_TOKEN, Parse_Rainbow());
        return true;
    case SKY_SPHERE_TOKEN:
        store(SKYSPHERE_ID_TOKEN, Parse_Skysphere());
        return true;
    case MEDIA_TOKEN:
    {
        // The value is a copy of the medium the block makes.
        std::vector<Media> media;
        Parse_Media(media);
        if (media.empty())
            Error("Media expected.");
        store(MEDIA_ID_TOKEN, new Media(media.front()));
        return true;
    }
    case DENSITY_TOKEN:
    {
        PendingPigment density(nullptr);
        Parse_Begin();
        Parse_Media_Density_Pattern(density.Slot());
        Parse_End();
        store(DENSITY_ID_TOKEN, density.Release());
        return true;
    }
    case INTERIOR_TOKEN:
    {
        PendingInterior interior(nullptr);
        Parse_Interior(interior.Slot());
        store(INTERIOR_ID_TOKEN, interior.Release());
        return true;
    }
    case SPLINE_TOKEN:
    {
        experimentalFlags |= kExperimentalSpline;
        // The braces are the declaration's: the spline is freed if the
        // closing one is missing.
        Parse_Begin();
        std::unique_ptr<SPLINE, SplineRelease> spline(Parse_Spline());
        Parse_End();
        store(SPLINE_ID_TOKEN, spline.release());
        return true;
    }
    default:
        if (IsBlockIdentifierKind(Token.Token_Id))
        {
            if (ParFlag && Token.Table_Index <= old_table_index)
                storeReference(Token.Table_Index, Token.Token_String, Token.NumberPtr, Token.DataPtr);
            else
                store(Token.Token_Id, Copy_Identifier(Token.Data, Token.Token_Id));
            return true;
        }
        // Values that no parser builds yet (function values, complex
        // shapes): an error at their keyword.
        Reject_Unbuilt_Statement();
        // Anything else is an object; when none starts here the slots keep
        // what they hold and the caller reports what it expected.
        Unget_Token();
        if (ObjectBase* object = Parse_Object())
        {
            store(OBJECT_ID_TOKEN, object);
            return true;
        }
        return false;
    }

    // The expression path.
    const int kind = Token.Function_Id;
    bool detect = kind == FUNCT_ID_TOKEN || kind == VECTFUNCT_ID_TOKEN || kind == SPLINE_ID_TOKEN;
    if (ParFlag)
        detect = detect || (Token.Token_Id == FLOAT_FUNCT_TOKEN && kind == FLOAT_ID_TOKEN) ||
                 (Token.Token_Id == VECTOR_FUNCT_TOKEN && kind == VECTOR_ID_TOKEN) ||
                 Token.Token_Id == COLOUR_ID_TOKEN || Token.Token_Id == UV_ID_TOKEN ||
                 Token.Token_Id == VECTOR_4D_ID_TOKEN;

    // What the first token names, for a lone identifier.
    const int firstLevel = Token.Table_Index;
    int* const firstNumber = Token.NumberPtr;
    void** const firstData = Token.DataPtr;
    // Copied only where a lone identifier can follow (a declaration of a
    // plain number, the common case, needs no name).
    char firstName[MAX_STRING_INDEX] = "";
    if (detect && Token.Token_String != nullptr)
        std::snprintf(firstName, sizeof(firstName), "%s", Token.Token_String);

    // The named entry stays alive while its value is read and stored.
    Sym_Table_Entry* held = nullptr;
    if (detect && Token.Token_Id != FLOAT_FUNCT_TOKEN && Token.Token_Id != VECTOR_FUNCT_TOKEN)
    {
        held = Find_Symbol(firstLevel, firstName);
        Acquire_Entry_Reference(held);
    }
    struct Holder
    {
        Parser& parser;
        int level;
        Sym_Table_Entry* entry;
        ~Holder()
        {
            if (entry == nullptr)
                return;
            try
            {
                parser.Release_Entry_Reference(level, entry);
            }
            catch (...)
            {
            }
        }
    } holder{*this, firstLevel, held};

    const std::uint64_t countAtFirst = Token_Count;
    Unget_Token();
    Ok_To_Declare = 0;

    EXPRESS Local_Express;
    bool callable = false;
    const int Terms = Parse_Unknown_Vector(Local_Express, true, &callable);
    const bool lone = Token_Count == countAtFirst + 1;

    semicolon();

    if (detect && !lone && callable)
        Error("Identifier expected, incomplete function call or spline call found instead.");

    if (detect && lone && firstLevel <= old_table_index && firstNumber != nullptr && firstData != nullptr)
    {
        if (!ParFlag || kind == FUNCT_ID_TOKEN || kind == VECTFUNCT_ID_TOKEN)
        {
            const int ownKind = *firstNumber;
            store(ownKind, Copy_Identifier(*firstData, ownKind));
        }
        else
            storeReference(firstLevel, firstName, firstNumber, firstData);
        return true;
    }

    switch (Terms)
    {
    case 1:
        store(FLOAT_ID_TOKEN, new double(Local_Express[0]));
        break;
    case 2:
        store(UV_ID_TOKEN, new Vector2d(Local_Express[0], Local_Express[1]));
        break;
    case 3:
        store(VECTOR_ID_TOKEN, new Vector3d(Local_Express[0], Local_Express[1], Local_Express[2]));
        break;
    case 4:
    {
        auto* v = new double[4];
        for (int i = 0; i < 4; ++i)
            v[i] = Local_Express[i];
        store(VECTOR_4D_ID_TOKEN, v);
        break;
    }
    case 5:
        store(COLOUR_ID_TOKEN,
              new RGBFTColour(float(Local_Express[0]), float(Local_Express[1]), float(Local_Express[2]),
                              float(Local_Express[3]), float(Local_Express[4])));
        break;
    default:
        break;
    }
    return true;
}

void Parser::Parse_Colour_Components(RGBFTColour& colour)
{
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id != COLOUR_KEY_TOKEN)
            break;
        int channel;
        switch (Token.Function_Id)
        {
        case RED_TOKEN:
            channel = 0;
            break;
        case GREEN_TOKEN:
            channel = 1;
            break;
        case BLUE_TOKEN:
            channel = 2;
            break;
        case ALPHA_TOKEN:
            Warning(155, "Keyword ALPHA discontinued. Use FILTER instead.");
            [[fallthrough]];
        case FILTER_TOKEN:
            channel = 3;
            break;
        case TRANSMIT_TOKEN:
            channel = 4;
            break;
        case GRAY_TOKEN:
            continue;
        default:
            // A whole colour form begins the next item.
            Unget_Token();
            return;
        }
        colour[channel] = float(Parse_Float());
    }
    Unget_Token();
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

void* Parser::Copy_Identifier(void* Data, int Type)
{
    if (Data == nullptr)
        return nullptr;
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
        return Copy_Object(static_cast<ObjectBase*>(Data));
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
    case ARRAY_ID_TOKEN:
    {
        Depth_Guard depth(*this, Array_Copy_Depth, kMaxBlockDepth, "Arrays are nested too deeply.");

        const auto* a = static_cast<const QEL_ARRAY*>(Data);
        auto* copy = new QEL_ARRAY(*a);
        copy->DataPtrs = nullptr;
        // Until every element is copied the copy holds no element: a failure
        // frees only what was copied.
        const int total = a->Total;
        copy->Total = 0;
        try
        {
            if (a->DataPtrs != nullptr && total > 0)
            {
                copy->DataPtrs = new void*[static_cast<std::size_t>(total)]();
                for (int i = 0; i < total; ++i)
                {
                    copy->DataPtrs[i] = Copy_Identifier(a->DataPtrs[i], a->Type);
                    copy->Total = i + 1;
                }
            }
        }
        catch (...)
        {
            Destroy_Ident_Data(copy, ARRAY_ID_TOKEN);
            throw;
        }
        copy->Total = total;
        return copy;
    }
    default:
        Error("Cannot copy identifier");
    }
}

} // namespace qel
