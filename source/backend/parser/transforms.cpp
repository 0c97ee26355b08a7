// The frame of a scene and the small parse helpers every statement parser
// uses: transforms, matrices, keyword-misuse errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "backend/colour/blendmap.h"
#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/atmosphere.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/shape/poly.h"
#include "backend/shape/quadric.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "backend/vm/fnpcode.h"

namespace qel
{

namespace
{

// A child whose box is larger than this makes its union infinite.
constexpr double kInfiniteVolume = 2e10;

// Owns a transform until it is handed on.
struct TransformRelease
{
    void operator()(Transform_Struct* t) const { Destroy_Transform(t); }
};
typedef std::unique_ptr<Transform_Struct, TransformRelease> TransformPtr;

// The object and every descendant through compound children.
void Collect_Compound_Tree(const ObjectBase* object, std::unordered_set<const ObjectBase*>& out)
{
    if (object == nullptr || !out.insert(object).second)
        return;
    if (const auto* compound = dynamic_cast<const CompoundObject*>(object))
        for (const ObjectBase* child : compound->children)
            Collect_Compound_Tree(child, out);
}

double BoxVolume(const ObjectBase* object)
{
    return static_cast<double>(object->bbox.lengths[0]) * static_cast<double>(object->bbox.lengths[1]) *
           static_cast<double>(object->bbox.lengths[2]);
}

void MoveFilterToTransmit(float& filter, float& transmit)
{
    transmit += filter;
    filter = 0.0f;
}

// Frees the scene's fogs, rainbows and sky sphere and clears their lists.
void Destroy_Atmosphere(SceneData& scene)
{
    while (scene.fog != nullptr)
    {
        Fog_Struct* next = scene.fog->next;
        Destroy_Fog(scene.fog);
        scene.fog = next;
    }
    while (scene.rainbow != nullptr)
    {
        Rainbow_Struct* next = scene.rainbow->next;
        Destroy_Rainbow(scene.rainbow);
        scene.rainbow = next;
    }
    Destroy_Skysphere(scene.skysphere);
    scene.skysphere = nullptr;
}

} // namespace

void Parser::Frame_Init()
{
    Frame_Destroyed = false;
    Had_Camera = false;

    sceneData->parsedCamera = Default_Camera;
    sceneData->lightSources.clear();
    sceneData->atmosphereIOR = 1.0;
    sceneData->atmosphereDispersion = 1.0;

    // A scene data record that already held an atmosphere keeps no part of it.
    Destroy_Atmosphere(*sceneData);
}

void Parser::Destroy_Frame()
{
    if (Frame_Destroyed)
        return;
    Frame_Destroyed = true;

    Destroy_Atmosphere(*sceneData);

    // The light sources are objects of the list: they go with it. So do the
    // lights of the light groups among them (children of their group, or
    // objects of the list once the group was split); a light-group light
    // held by no object of the list goes on its own. Should the search for
    // the held ones run out of memory, no such light is destroyed here: a
    // leak rather than a second destruction.
    std::unordered_set<const ObjectBase*> held;
    bool known = true;
    if (!sceneData->lightGroupLightSources.empty())
    {
        try
        {
            for (const ObjectBase* object : sceneData->objects)
                Collect_Compound_Tree(object, held);
        }
        catch (const std::bad_alloc&)
        {
            known = false;
        }
    }
    Destroy_Object(sceneData->objects);
    sceneData->lightSources.clear();

    for (LightSource* light : sceneData->lightGroupLightSources)
        if (known && held.count(light) == 0)
            Destroy_Object(light);
    sceneData->lightGroupLightSources.clear();
}

void Parser::Link_To_Frame(ObjectBase* object)
{
    if (object == nullptr)
        return;
    // Owned here until it is in the list or split.
    Object_Guard owned(object);

    // Every CSG object carries IS_CSG_OBJECT: the casts are skipped for the
    // plain shapes that most scenes are made of.
    const bool isCSG = (object->Type & IS_CSG_OBJECT) != 0;
    auto* csg = isCSG ? dynamic_cast<CSG*>(object) : nullptr;
    auto* unionObject = isCSG ? dynamic_cast<CSGUnion*>(object) : nullptr;
    const bool isMerge = isCSG && dynamic_cast<CSGMerge*>(object) != nullptr;

    // Bounds that the bounding hierarchy makes useless. A quadric keeps them
    // unless its box was computed from its clipping; CSG and a poly keep
    // them (and so must the text object when it is built).
    if (sceneData->removeBounds && !object->boundedBy.empty() && csg == nullptr &&
        dynamic_cast<Poly*>(object) == nullptr)
    {
        const auto* quadric = dynamic_cast<Quadric*>(object);
        if (quadric == nullptr || quadric->analytic_box)
        {
            if (SameObjectList(object->boundedBy, object->clippedBy))
                object->boundedBy.clear();
            else
                Destroy_Object(object->boundedBy);
            Recompute_BBox_Without_Bounds(object);
            Warning(0, "Unnecessary bounding object removed.");
        }
    }

    // A union whose every child casts no shadow casts none itself.
    if (unionObject != nullptr && !isMerge)
    {
        bool noShadow = true;
        for (const ObjectBase* child : unionObject->children)
        {
            if ((child->Type & OBJ_LIGHT_SOURCE) == 0 && (child->Flags & FLAG_NO_SHADOW) == 0)
            {
                noShadow = false;
                break;
            }
        }
        if (noShadow)
            unionObject->Flags |= FLAG_NO_SHADOW;
    }

    if (!object->clippedBy.empty() || unionObject == nullptr || isMerge || unionObject->splitUnion == 0)
    {
        Append_To_Frame(owned.release());
        return;
    }

    if (!unionObject->boundedBy.empty())
    {
        bool infinite = false;
        for (const ObjectBase* child : unionObject->children)
        {
            if (BoxVolume(child) > kInfiniteVolume)
            {
                infinite = true;
                break;
            }
        }
        const bool lightGroup = (unionObject->Type & OBJ_LIGHT_GROUP) != 0;
        const bool split = (!infinite && sceneData->splitUnions) || lightGroup;
        if (!split)
        {
            if (!infinite)
                Warning(0, "CSG union unnecessarily bounded.");
            Append_To_Frame(owned.release());
            return;
        }
        Warning(0, "Bounded CSG union split.");
    }

    // The children join the frame on their own; the empty shell goes. Each
    // child belongs to the frame once it is handed on; on a failure the
    // ones not handed on yet go with the shell.
    std::vector<ObjectBase*>& children = unionObject->children;
    try
    {
        for (ObjectBase*& slot : children)
        {
            ObjectBase* child = slot;
            slot = nullptr;
            child->Type &= ~OBJ_CHILD;
            Link_To_Frame(child);
        }
    }
    catch (...)
    {
        children.erase(std::remove(children.begin(), children.end(), nullptr), children.end());
        throw;
    }
    children.clear();
}

void Parser::Append_To_Frame(ObjectBase* object)
{
    try
    {
        sceneData->objects.push_back(object);
    }
    catch (...)
    {
        Destroy_Object(object);
        throw;
    }
}

Transform_Struct* Parser::Parse_Transform(Transform_Struct* transform)
{
    Get_Token();
    if (Token.Token_Id == TRANSFORM_ID_TOKEN)
    {
        const auto* source = static_cast<const Transform_Struct*>(Token.Data);
        if (transform == nullptr)
            transform = Create_Transform();
        std::memcpy(transform, source, sizeof(Transform_Struct));
        return transform;
    }
    Unget_Token();
    return Parse_Transform_Block(transform);
}

Transform_Struct* Parser::Parse_Transform_Block(Transform_Struct* transform)
{
    Depth_Guard depth(*this, Transform_Depth, kMaxTransformDepth, "Transform blocks are nested too deeply.");

    // A transform of the caller's stays the caller's; a new one is owned
    // here until it is returned.
    TransformPtr created;
    if (transform == nullptr)
    {
        created.reset(Create_Transform());
        transform = created.get();
    }
    else
    {
        MIdentity(transform->matrix);
        MIdentity(transform->inverse);
    }

    // The braces of Parse_Begin and Parse_End, named after the keyword: the
    // current token here may be the '{' pushed back by Parse_Transform.
    if (Brace_Index++ >= MAX_BRACES - 1)
    {
        Warning(0, "Too many nested '{' braces.");
        Brace_Index--;
    }
    Brace_Stack[Brace_Index] = TRANSFORM_TOKEN;
    Get_Token();
    if (Token.Token_Id != LEFT_CURLY_TOKEN)
        Found_Instead_Error("Missing { after", Get_Token_String(TRANSFORM_TOKEN));

    bool inverted = false;
    Transform_Struct local;
    for (;;)
    {
        Get_Token();
        if (Token.Token_Id == INVERSE_TOKEN)
        {
            inverted = true;
            continue;
        }
        if (Token.Token_Id == TRANSFORM_ID_TOKEN)
            std::memcpy(&local, Token.Data, sizeof(Transform_Struct));
        else if (Parse_Transform_Item(local) == TransformItem::None)
        {
            if (Token.Token_Id != RIGHT_CURLY_TOKEN)
                Found_Instead_Error("No matching } in", Get_Token_String(TRANSFORM_TOKEN));
            if (Brace_Index-- == 0)
            {
                Warning(0, "Possible '}' brace missmatch.");
                Brace_Index = 0;
            }
            if (inverted)
            {
                // Each matrix becomes its own inverse, which swaps the two.
                MATRIX forward;
                MInvers(forward, transform->matrix);
                MInvers(transform->inverse, transform->inverse);
                std::memcpy(transform->matrix, forward, sizeof(MATRIX));
            }
            // Items that are finite each may still overflow together.
            Check_Finite("transform", *transform);
            created.release();
            return transform;
        }
        Compose_Transforms(transform, &local);
    }
}

Parser::TransformItem Parser::Parse_Transform_Item(Transform_Struct& transform, double* vector)
{
    const int keyword = Token.Token_Id;
    TransformItem item = TransformItem::General;
    double v[3] = {0.0, 0.0, 0.0};
    switch (keyword)
    {
    case ROTATE_TOKEN:
        Parse_Vector(v);
        Compute_Rotation_Transform(&transform, Vector3d(v));
        item = TransformItem::Rotate;
        break;
    case SCALE_TOKEN:
        Parse_Scale_Vector(v);
        Compute_Scaling_Transform(&transform, Vector3d(v));
        item = TransformItem::Scale;
        break;
    case TRANSLATE_TOKEN:
        Parse_Vector(v);
        Compute_Translation_Transform(&transform, Vector3d(v));
        item = TransformItem::Translate;
        break;
    case MATRIX_TOKEN:
    {
        MATRIX matrix;
        Parse_Matrix(matrix);
        // A singular matrix raises its own text, which the parse reports
        // at this token.
        Compute_Matrix_Transform(&transform, matrix);
        break;
    }
    case TRANSFORM_TOKEN:
        Parse_Transform(&transform);
        break;
    default:
        return TransformItem::None;
    }
    // An infinite angle, offset or factor leaves no finite matrix, and the
    // inverse of a factor too close to zero overflows.
    Check_Finite(Get_Token_String(keyword), transform);
    if (vector != nullptr)
        std::copy(v, v + 3, vector);
    return item;
}

bool Parser::Is_Finite(const Transform_Struct& transform)
{
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            if (!std::isfinite(transform.matrix[row][column]) ||
                !std::isfinite(transform.inverse[row][column]))
                return false;
    return true;
}

void Parser::Not_Finite(const char* what)
{
    Error("Illegal value in %s: not a finite number.", what);
}

void Parser::Parse_Matrix(double matrix[4][4])
{
    Get_Token();
    if (Token.Token_Id != LEFT_ANGLE_TOKEN)
        Found_Instead_Error("Expected", "<");

    for (int row = 0; row < 4; ++row)
    {
        for (int column = 0; column < 3; ++column)
        {
            if (row != 0 || column != 0)
                Parse_Comma();
            matrix[row][column] = Parse_Float();
        }
        matrix[row][3] = row == 3 ? 1.0 : 0.0;
    }

    Get_Token();
    if (Token.Token_Id != RIGHT_ANGLE_TOKEN)
        Found_Instead_Error("Expected", ">");
    for (int row = 0; row < 4; ++row)
        Check_Finite("matrix", matrix[row][0], matrix[row][1], matrix[row][2]);

    // A column of zeros would make the matrix singular.
    for (int column = 0; column < 3; ++column)
    {
        if (std::fabs(matrix[0][column]) < 1e-10 && std::fabs(matrix[1][column]) < 1e-10 &&
            std::fabs(matrix[2][column]) < 1e-10)
        {
            Warning(0, "Illegal matrix column: Scale by 0.0. Changed to 1.0.");
            matrix[column][column] = 1.0;
        }
    }
}

void Parser::Not_With(const char* keyword, const char* what)
{
    Error("Keyword '%s' cannot be used with %s.", keyword, what);
}

void Parser::Only_In(const char* keyword, const char* what)
{
    Error("Keyword '%s' can only be used in a %s statement.", keyword, what);
}

void Parser::Warn_State(int found, int expected)
{
    if (sceneData->languageVersion >= 150)
        return;
    Warning(0, "Found '%s' that should be in '%s' statement.", Get_Token_String(found),
            Get_Token_String(expected));
}

void Parser::Convert_Filter_To_Transmit(Pigment_Struct* pigment)
{
    if (pigment == nullptr)
        return;

    if (pigment->pattern.type == PlainPattern)
    {
        MoveFilterToTransmit(pigment->colour.filter(), pigment->colour.transmit());
        return;
    }

    Blend_Map_Struct* map = pigment->pattern.blend_map;
    // The built-in maps are shared by every scene and never change.
    if (map == nullptr || map->references < 0)
        return;
    switch (map->map_type)
    {
    case PigmentBlendMap:
    case DensityBlendMap:
        for (int i = 0; i < map->entry_count; ++i)
            Convert_Filter_To_Transmit(map->entries[i].vals.pigment);
        break;
    case ColourBlendMap:
        for (int i = 0; i < map->entry_count; ++i)
            MoveFilterToTransmit(map->entries[i].vals.colour[3], map->entries[i].vals.colour[4]);
        break;
    default:
        break;
    }
}

void Parser::MAError(const char*, long)
{
    throw std::bad_alloc();
}

void Parser::Cleanup()
{
    if (fnVMContext != nullptr && sceneData->functionVM != nullptr)
        sceneData->functionVM->DeleteContext(fnVMContext);
    fnVMContext = nullptr;
    Release_Run_Resources();
}

void Parser::Release_Run_Resources()
{
    try
    {
        Terminate_Tokenizer();
    }
    catch (...)
    {
        // What could not be released stays; the run ends anyway.
    }
    Destroy_Textures(Default_Texture);
    Default_Texture = nullptr;
    Brace_Index = 0;
    Destroy_Random_Generators();
}

} // namespace qel
