// Object statements: the dispatch to each object's parser, CSG, and the
// modifiers that end every object statement.
//
// Ownership: an object under construction is held by an Object_Guard until
// it is handed on (to a CSG's children, a bounding list, Parse_Object_Mods or
// the caller), so a statement that fails halfway frees what it built. A
// clipping list linked to the bounding list holds the same objects: the
// generic object operations (Copy_Object, Destroy_Object, the transforms)
// treat an entry of both lists as one object.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backend/colour/colour.h"
#include "backend/math/matrices.h"
#include "backend/math/vector.h"
#include "backend/parser/parser.h"
#include "backend/parser/parserutil.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/objectops.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/shape/quadric.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"

namespace qel
{

namespace
{

// The half-width of the box that bounds everything.
constexpr double kEverywhere = 2e10;

// CheckPassThru passes both messages as an argument to "%s", so their text is never read as a
// format string.
constexpr const char* kPassThroughOff =
    "Cannot use pass_through with refraction & target.\nTurning off pass_through.";
constexpr const char* kRefractionOff =
    "Cannot use pass_through with refraction & target.\nTurning off refraction.";

// Deleter for a unique_ptr that holds a texture while it is parsed or linked, so that an error on
// the way still frees it.
struct TextureRelease
{
    void operator()(Texture_Struct* texture) const { Destroy_Textures(texture); }
};

struct MaterialRelease
{
    void operator()(Material_Struct* material) const { Destroy_Material(material); }
};

struct TransformRelease
{
    void operator()(Transform_Struct* transform) const { Destroy_Transform(transform); }
};

// Owns the objects of a list being read until they are handed on.
struct ObjectListGuard
{
    // Whoever hands these objects on must empty the vector as well, or the destructor frees
    // objects that now have another owner. Parse_Bound_Clip clears it as its last step.
    std::vector<ObjectBase*> objects;
    ~ObjectListGuard() { Destroy_Object(objects); }
};

// Tests the class of the object instead of its IS_CSG_OBJECT bit. A null pointer gives false.
bool IsCSG(const ObjectBase* object)
{
    return dynamic_cast<const CSG*>(object) != nullptr;
}

// The flag argument may hold several bits. They are set or cleared together, and the other bits
// stay as they are.
void SetFlag(ObjectBase* object, unsigned int flag, bool on)
{
    if (on)
        object->Flags |= flag;
    else
        object->Flags &= ~flag;
}

// The value of a switch truncated to an int is not 0 (NaN counts as not 0,
// as no conversion takes place).
bool TruncatedNonZero(double value)
{
    // Values strictly between -1 and 1 truncate to zero: 0.9 and -0.9 give false, 1.0 and -1.5
    // give true.
    return std::trunc(value) != 0.0;
}

} // namespace

void Parser::Object_Destroyer::operator()(ObjectBase* object) const
{
    Destroy_Object(object);
}

// Reads one transform item and applies it to every target, so a whole list of bounds or clips
// moves together on a single reading. Returns false, with no target touched, when the current
// token starts no transform; an item loop takes that as its end.
bool Parser::Parse_Object_Transform_Item(std::span<ObjectBase* const> targets)
{
    double vector[3];
    TRANSFORM transform;
    const TransformItem item = Parse_Transform_Item(transform, vector);
    if (item == TransformItem::None)
        return false;
    for (ObjectBase* object : targets)
    {
        // Rotate, scale and translate hand on the vector as well as the transform. Every other
        // kind of item goes by the transform alone.
        switch (item)
        {
        case TransformItem::Rotate:
            Rotate_Object(object, vector, &transform);
            break;
        case TransformItem::Scale:
            Scale_Object(object, vector, &transform);
            break;
        case TransformItem::Translate:
            Translate_Object(object, vector, &transform);
            break;
        default:
            Transform_Object(object, &transform);
            break;
        }
    }
    return true;
}

// Reads one token and hands over to the parser of the object it names. Null means that no object
// starts here, with the token put back: Parse_CSG and Parse_Bound_Clip end their lists on it,
// while Parse_Object_Statement turns it into an error. The caller owns the object returned.
ObjectBase* Parser::Parse_Object()
{
    Get_Token();
    switch (Token.Token_Id)
    {
    case BOX_TOKEN:
        return Parse_Box();
    case CONE_TOKEN:
        return Parse_Cone();
    case CYLINDER_TOKEN:
        return Parse_Cylinder();
    case DISC_TOKEN:
        return Parse_Disc();
    case OVUS_TOKEN:
        return Parse_Ovus();
    case PLANE_TOKEN:
        return Parse_Plane();
    case POLYNOMIAL_TOKEN:
        return Parse_Polynom();
    case POLYGON_TOKEN:
        return Parse_Polygon();
    case QUADRIC_TOKEN:
        return Parse_Quadric();
    case SMOOTH_TRIANGLE_TOKEN:
        return Parse_Smooth_Triangle();
    case SPHERE_TOKEN:
        return Parse_Sphere();
    case SUPERELLIPSOID_TOKEN:
        return Parse_Superellipsoid();
    case TORUS_TOKEN:
        return Parse_Torus();
    case ISOSURFACE_TOKEN:
        return Parse_Isosurface();
    case LATHE_TOKEN:
        return Parse_Lathe();
    case SOR_TOKEN:
        return Parse_Sor();
    case PARAMETRIC_TOKEN:
        return Parse_Parametric();
    case PRISM_TOKEN:
        return Parse_Prism();
    case BLOB_TOKEN:
        return Parse_Blob();
    case SPHERE_SWEEP_TOKEN:
        return Parse_Sphere_Sweep();
    case TEXT_TOKEN:
        return Parse_TrueType();
    case MESH_TOKEN:
        return Parse_Mesh();
    case MESH2_TOKEN:
        return Parse_Mesh2();
    case HEIGHT_FIELD_TOKEN:
        return Parse_HField();
    case BICUBIC_PATCH_TOKEN:
        return Parse_Bicubic_Patch();
    case JULIA_FRACTAL_TOKEN:
        return Parse_Julia_Fractal();
    case TRIANGLE_TOKEN:
        return Parse_Triangle();
    case POLY_TOKEN:
        return Parse_Poly(0);
    // Cubic and quartic share the poly parser and pass their degree, 3 and 4, where poly passes 0.
    case CUBIC_TOKEN:
        return Parse_Poly(3);
    case QUARTIC_TOKEN:
        return Parse_Poly(4);

    case UNION_TOKEN:
        return Parse_CSG(CSG_UNION_TYPE);
    case COMPOSITE_TOKEN:
        Warning(150, "Use union instead of composite.");
        return Parse_CSG(CSG_UNION_TYPE);
    case INTERSECTION_TOKEN:
        return Parse_CSG(CSG_INTERSECTION_TYPE);
    case DIFFERENCE_TOKEN:
        // A difference is an intersection whose later children are inverted: A minus B minus C is
        // built as A and not-B and not-C. Having the intersection bit too, it gets the same patch
        // warning in Parse_CSG.
        return Parse_CSG(CSG_INTERSECTION_TYPE | CSG_DIFFERENCE_TYPE);
    case MERGE_TOKEN:
        return Parse_CSG(CSG_MERGE_TYPE);

    case OBJECT_ID_TOKEN:
        // An identifier that holds no object starts none; the caller
        // names it in its error.
        if (Token.Data == nullptr)
        {
            Unget_Token();
            return nullptr;
        }
        // Each use of a declared object gets a copy of its own, so modifiers read afterwards
        // change the copy and not the declaration.
        return Copy_Counted_Object(static_cast<ObjectBase*>(Token.Data));

    case OBJECT_TOKEN:
        return Parse_Object_Statement();

    case LIGHT_SOURCE_TOKEN:
        return Parse_Light_Source();
    case LIGHT_GROUP_TOKEN:
        return Parse_Light_Group();

    default:
        // The token may be a modifier or the closing brace, which the caller still has to read.
        Unget_Token();
        return nullptr;
    }
}

namespace
{

// The objects a copy of object makes: itself, its bounding and clipping
// objects and, for a compound object, its children.
std::uint64_t CountObjects(const ObjectBase* object)
{
    // A union of two spheres with one bounding box counts 4: the union, the box and the two
    // spheres.
    std::uint64_t n = 1;
    for (const ObjectBase* bound : object->boundedBy)
        n += CountObjects(bound);
    for (const ObjectBase* clip : object->clippedBy)
        n += CountObjects(clip);
    // The cast yields null for an object that is not compound, which then has no children to add.
    if (const auto* compound = dynamic_cast<const CompoundObject*>(object))
        for (const ObjectBase* child : compound->children)
            n += CountObjects(child);
    return n;
}

} // namespace

// The count walks the whole object tree, so it is made only when a token budget is set. The charge
// comes before the copy: if it fails, there is no copy yet to free.
ObjectBase* Parser::Copy_Counted_Object(ObjectBase* object)
{
    if (Token_Budget != 0)
        Charge_Work(CountObjects(object));
    return Copy_Object(object);
}

// Takes the opening brace only. The closing one is read by Parse_Object_Mods, once the modifiers
// are done.
ObjectBase* Parser::Parse_Object_Statement()
{
    Parse_Begin();
    ObjectBase* inner = Parse_Object();
    // Null also stands for an identifier that holds no object. The error must leave the method
    // here, because Parse_Object_Mods works on the object it gets without a test.
    if (inner == nullptr)
        Expectation_Error("object");
    return Parse_Object_Mods(inner);
}

// Handles a statement whose braces open with a declared object. The object returned is complete,
// with modifiers and closing brace already read, so the caller has to return it at once. On null
// the token has been put back and ordinary parsing can go on.
ObjectBase* Parser::Parse_Object_Id()
{
    Get_Token();
    if (Token.Token_Id == OBJECT_ID_TOKEN && Token.Data != nullptr)
    {
        Warn_State(OBJECT_ID_TOKEN, OBJECT_TOKEN);
        return Parse_Object_Mods(Copy_Counted_Object(static_cast<ObjectBase*>(Token.Data)));
    }
    Unget_Token();
    return nullptr;
}

// Collects children until Parse_Object finds none, then reads the modifiers. The bits of csg_type
// choose the class: union is tested first, then merge, and what remains is an intersection, told
// by its argument whether it is a difference.
ObjectBase* Parser::Parse_CSG(int csg_type)
{
    Parse_Begin();
    // With an identifier right after the brace, the result is a copy of that object and csg_type
    // plays no part. No further children can follow, since the closing brace has been consumed.
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    CSG* csg;
    if ((csg_type & CSG_UNION_TYPE) != 0)
        csg = new CSGUnion();
    else if ((csg_type & CSG_MERGE_TYPE) != 0)
        csg = new CSGMerge();
    else
        csg = new CSGIntersection((csg_type & CSG_DIFFERENCE_TYPE) != 0);
    // From here on an error in any child or modifier frees the CSG together with the children
    // already added.
    Object_Guard guard(csg);

    bool lightsOnly = true;
    bool first = true;
    for (;;)
    {
        ObjectBase* read = Parse_Object();
        if (read == nullptr)
            break;
        Object_Guard child(read);
        // This only warns; the patch still becomes a child.
        if ((csg_type & CSG_INTERSECTION_TYPE) != 0 && (child->Type & OBJ_PATCH) != 0)
            Warning(0, "Patch objects not allowed in intersection.");
        // In a difference every child after the first is subtracted.
        if ((csg_type & CSG_DIFFERENCE_TYPE) != 0 && !first)
        {
            if ((child->Type & IS_CSG_OBJECT) != 0)
            {
                // Invert_CSG_Object uses up its argument, so the guard has to let go of the old
                // pointer before it takes the twin. A reset alone would destroy the original a
                // second time.
                ObjectBase* original = child.get();
                ObjectBase* twin = Invert_CSG_Object(original);
                // The original is gone now; the twin holds everything.
                (void)child.release();
                child.reset(twin);
            }
            else
                Invert_Object(child.get());
        }
        first = false;
        // Patch and texture bits rise to the parent at each level, so Parse_Bound_Clip and
        // ParseInverse detect a deeply nested patch or texture by looking at the top object alone.
        csg->Type |= child->Type & (OBJ_PATCH | OBJ_TEXTURED);
        // A single child that is no light source settles the matter. With no children at all the
        // value stays true.
        if ((child->Type & OBJ_LIGHT_SOURCE) == 0)
            lightsOnly = false;
        child->Type |= OBJ_CHILD;
        // The guard lets go only after push_back has returned, so a failed allocation still frees
        // the child.
        csg->children.push_back(child.get());
        (void)child.release();
    }

    // The depth is tested before the box is computed over the children, and once more in
    // Parse_Object_Mods when the modifiers have been read.
    Note_Nesting_Depth(csg);
    if (lightsOnly)
        csg->Type |= OBJ_LIGHTS_ONLY_UNION;
    // One child, or none, is accepted with a warning.
    if (csg->children.size() < 2)
        Warning(150, "Should have at least 2 objects in csg.");

    // The box has to exist before the modifiers are read, because Narrow_BBox compares it with the
    // boxes of the bounds and clips.
    csg->Compute_BBox();
    // The object that comes back need not be csg: an inverse modifier replaces it with a twin and
    // the old one is gone. Use only result from here on, which is also why the difference mark is
    // set on result.
    ObjectBase* result = Parse_Object_Mods(guard.release());
    if ((csg_type & CSG_DIFFERENCE_TYPE) != 0)
        result->Type |= OBJ_DIFFERENCE;
    return result;
}

// Stores the depth in the object, then tests it. A depth of exactly kMaxBlockDepth passes, and one
// more is an error.
void Parser::Note_Nesting_Depth(ObjectBase* object)
{
    object->nestingDepth = Nesting_Depth(object);
    if (object->nestingDepth > kMaxBlockDepth)
        Error("Objects are nested too deeply.");
}

// Looks one token ahead and puts it back whatever the answer, so the caller can still read the
// number. Parse_Blink uses it to tell one value from two.
bool Parser::Float_Follows()
{
    Get_Token();
    const bool present = Starts_Numeric_Expression();
    Unget_Token();
    return present;
}

namespace
{

// The object switches that only set their flag (true without a value).
constexpr TokenValue<unsigned int> kSwitchFlags[] = {
    {NO_IMAGE_TOKEN, FLAG_NO_IMAGE},
    {NO_REFLECTION_TOKEN, FLAG_NO_REFLECTION},
    {NO_RADIOSITY_TOKEN, FLAG_NO_RADIOSITY},
};

// The old quick colour (its first token put back): kept by the plain
// pigment of scenes older than 1.5, ignored with a warning otherwise.
void ParseQuickColour(Parser& parser, ObjectBase* object)
{
    parser.Unget_Token();
    float colour[5];
    // The colour is read whatever the scene's version, as its tokens must be consumed even when it
    // is then ignored.
    parser.Parse_Colour(colour, true);
    // The texture may be shared with a declaration. Writing quick_colour without first taking an
    // own copy would change the declaration and every other object that shares it.
    Own_Object_Texture(object);
    Texture_Struct* texture = object->texture;
    if (parser.GetSceneData()->languageVersion < 150 && texture != nullptr &&
        texture->pattern.type == PlainPattern && texture->pigment != nullptr)
        texture->pigment->quick_colour = RGBFTColour(colour[0], colour[1], colour[2], colour[3], colour[4]);
    else
        parser.Warning(0, "Quick color belongs in texture. Color ignored.");
}

// texture or interior_texture: a braced texture layered on the object's.
void ParseObjectTexture(Parser& parser, ObjectBase* object, bool interior)
{
    object->Type |= OBJ_TEXTURED;
    parser.Parse_Begin();
    // A declared texture given alone as the object's only texture is shared
    // with the declaration instead of copied, until the object changes it.
    bool shared = false;
    // Sharing is offered only for a first exterior texture. An interior texture, or a layer over
    // an existing texture, is always the object's own.
    const bool mayShare = !interior && object->texture == nullptr;
    std::unique_ptr<Texture_Struct, TextureRelease> texture(
        parser.Parse_Texture(mayShare ? &shared : nullptr));
    parser.Parse_End();
    // The flag records that the texture belongs to a declaration too. The early return matters:
    // Link_Textures would write a layer link into the shared texture.
    if (shared)
    {
        object->texture = texture.release();
        object->Flags |= FLAG_SHARED_TEXTURE;
        return;
    }
    // The old texture becomes the lower part of the new chain, which the object owns, so it must
    // not still be shared with a declaration.
    if (!interior)
        Own_Object_Texture(object);
    // Link_Textures takes ownership at once, so the release is right even if the linking fails.
    parser.Link_Textures(interior ? &object->interiorTexture : &object->texture, texture.release());
}

// A CSG object is replaced by its inverted twin; any other is flagged.
void ParseInverse(Parser& parser, Parser::Object_Guard& object)
{
    // The warning does not stop the inversion, which goes ahead below.
    if ((object->Type & OBJ_PATCH) != 0)
        parser.Warning(0, "Cannot invert a patch object.");
    // The guard comes in by reference because the object itself may be exchanged. A raw pointer
    // taken from it before this call may be stale afterwards.
    if ((object->Type & IS_CSG_OBJECT) != 0)
    {
        ObjectBase* original = object.get();
        ObjectBase* twin = Invert_CSG_Object(original);
        (void)object.release();
        object.reset(twin);
    }
    else
        Invert_Object(object.get());
}

void ParseObjectTransform(Parser& parser, ObjectBase* object)
{
    ObjectBase* const targets[1] = {object};
    // The result can be dropped, since the caller gets here only on a transform keyword.
    parser.Parse_Object_Transform_Item(targets);
}

// sturm or hierarchy: a switch only objects of the capability take.
void ParseCapableSwitch(Parser& parser, ObjectBase* object, unsigned int capability, const char* keyword,
                        unsigned int flag)
{
    if ((object->Type & capability) == 0)
        parser.Not_With(keyword, "this object");
    // Without a number the value is 1.0, so a bare sturm switches the flag on, and sturm with 0
    // clears it.
    SetFlag(object, flag, parser.Allow_Float(1.0) > 0.0);
}

// hollow: also passed down to the children of a CSG that set none.
void ParseHollow(Parser& parser, ObjectBase* object)
{
    const bool hollow = parser.Allow_Float(1.0) > 0.0;
    SetFlag(object, FLAG_HOLLOW, hollow);
    // Set for "hollow off" as well: it records that the object made its own choice, which an
    // enclosing CSG must respect. In a hollow union of a plain sphere and a box marked not hollow,
    // the sphere becomes hollow and the box stays as it is.
    object->Flags |= FLAG_HOLLOW_GIVEN;
    if ((object->Type & IS_CSG_OBJECT) != 0)
        parser.Set_CSG_Children_Flag(object, hollow ? FLAG_HOLLOW : 0u, FLAG_HOLLOW, FLAG_HOLLOW_GIVEN);
}

// double_illuminate: also set on every object of a CSG tree.
void ParseDoubleIlluminate(Parser& parser, ObjectBase* object)
{
    const bool on = parser.Allow_Float(1.0) > 0.0;
    SetFlag(object, FLAG_DOUBLE_ILLUMINATE, on);
    // Unlike hollow, this overrides whatever the children set for themselves, and it marks nested
    // CSG objects too.
    if ((object->Type & IS_CSG_OBJECT) != 0)
        parser.Set_CSG_Tree_Flag(object, FLAG_DOUBLE_ILLUMINATE, on ? 1 : 0);
}

// The order in the scene matters: any exterior texture already present, even one made by a
// pigment, makes this an error.
void ParseUvMapping(Parser& parser, ObjectBase* object)
{
    if (object->texture != nullptr)
        parser.Error("uv_mapping must be specified before texture.");
    object->Flags |= FLAG_UV_MAPPING;
}

void ParseSplitUnion(Parser& parser, ObjectBase* object)
{
    CSGUnion* csgUnion = dynamic_cast<CSGUnion*>(object);
    if (csgUnion == nullptr)
        parser.Error("split_union found in non-union object.\n");
    // A plain cast of a double beyond the range of int is undefined, hence the checked conversion
    // with its own message.
    csgUnion->splitUnion = parser.Float_To_Int(parser.Parse_Float(), "split_union value is out of range.");
}

void ParseCutawayTextures(Parser& parser, ObjectBase* object)
{
    // This admits differences too, as Parse_CSG builds both kinds as a CSGIntersection.
    if (dynamic_cast<CSGIntersection*>(object) == nullptr)
        parser.Error("cutaway_textures can only be used with intersection and difference.");
    object->Flags |= FLAG_CUTAWAY_TEXTURES;
}

// The modifiers that set the object's flags and switches, and those that
// check what the object is; false for any other token.
bool ParseObjectSwitch(Parser& parser, ObjectBase* object, int tokenId)
{
    // The table holds the switches that need nothing beyond one flag and an optional value; the
    // rest have cases of their own below.
    if (const unsigned int* flag = FindTokenValue(kSwitchFlags, tokenId))
    {
        SetFlag(object, *flag, parser.Allow_Float(1.0) > 0.0);
        return true;
    }
    switch (tokenId)
    {
    // Takes no value, so it can be switched on but not off again.
    case NO_SHADOW_TOKEN:
        object->Flags |= FLAG_NO_SHADOW;
        return true;
    case STURM_TOKEN:
        ParseCapableSwitch(parser, object, OBJ_STURM_CAPABLE, "sturm", FLAG_STURM);
        return true;
    case HIERARCHY_TOKEN:
        ParseCapableSwitch(parser, object, OBJ_HIERARCHY_CAPABLE, "hierarchy", FLAG_HIERARCHY);
        return true;
    case HOLLOW_TOKEN:
        ParseHollow(parser, object);
        return true;
    case DOUBLE_ILLUMINATE_TOKEN:
        ParseDoubleIlluminate(parser, object);
        return true;
    case UV_MAPPING_TOKEN:
        ParseUvMapping(parser, object);
        return true;
    case SPLIT_UNION_TOKEN:
        ParseSplitUnion(parser, object);
        return true;
    case CUTAWAY_TEXTURES_TOKEN:
        ParseCutawayTextures(parser, object);
        return true;
    default:
        // False passes the token back to Parse_Object_Mods, which then tries its own cases.
        return false;
    }
}

} // namespace

// Takes ownership of the object, applies modifiers until a token is none of them, settles depth
// and box, and reads the closing brace. The object returned may differ from the one passed in, so
// callers must go on with the result.
ObjectBase* Parser::Parse_Object_Mods(ObjectBase* objectIn)
{
    Object_Guard object(objectIn);

    Parse_Keyword_Items(
        [&](int tokenId)
        {
            // The guard is asked for its object anew for each token, because an earlier inverse
            // may have replaced it.
            if (ParseObjectSwitch(*this, object.get(), tokenId))
                return true;
            switch (tokenId)
            {
            case COLOUR_TOKEN:
            case COLOUR_KEY_TOKEN:
            case COLOUR_ID_TOKEN:
                ParseQuickColour(*this, object.get());
                break;
            case BLINK_TOKEN:
                Parse_Blink(object.get());
                break;
            case BOUNDED_BY_TOKEN:
                Parse_Bounds_Or_Clips(object.get(), true);
                break;
            case CLIPPED_BY_TOKEN:
                Parse_Bounds_Or_Clips(object.get(), false);
                break;
            case PIGMENT_TOKEN:
            case NORMAL_TOKEN:
            case FINISH_TOKEN:
                Parse_Texture_Parts(object.get());
                break;
            case TEXTURE_TOKEN:
                ParseObjectTexture(*this, object.get(), false);
                break;
            case INTERIOR_TEXTURE_TOKEN:
                ParseObjectTexture(*this, object.get(), true);
                break;
            case MATERIAL_TOKEN:
                Parse_Object_Material(object.get());
                break;
            case INTERIOR_TOKEN:
                Parse_Interior(&object->interior);
                break;
            case INVERSE_TOKEN:
                ParseInverse(*this, object);
                break;
            case LIGHT_SOURCE_TOKEN:
                // Error does not return; otherwise control would run on into the transform cases.
                Error("Light source must be defined using new syntax.");
            case ROTATE_TOKEN:
            case SCALE_TOKEN:
            case TRANSLATE_TOKEN:
            case TRANSFORM_TOKEN:
            case MATRIX_TOKEN:
                ParseObjectTransform(*this, object.get());
                break;
            case RADIOSITY_TOKEN:
                Parse_Radiosity_Mods(object.get());
                break;
            case PHOTONS_TOKEN:
                Parse_Photons_Mods(object.get());
                break;
            case DTAG_TOKEN:
                // The string is read and dropped. Parse_String returns an array that the caller
                // has to delete.
                delete[] Parse_String();
                break;
            default:
                return false;
            }
            return true;
        });

    Note_Nesting_Depth(object.get());
    // Narrowing waits until all modifiers are read, so the boxes compared are those after every
    // transform. The second call starts from the box the first one left.
    Narrow_BBox(object.get(), object->boundedBy);
    Narrow_BBox(object.get(), object->clippedBy);

    // Tested only now, because the exterior texture may follow the interior one in the statement.
    if (object->interiorTexture != nullptr && object->texture == nullptr)
        Error("Interior texture requires an exterior texture.");

    // The guard still holds the object here, so a missing brace frees it.
    Parse_End();
    return object.release();
}

// Intersects the boxes of the list and gives the object the common box if its volume is smaller.
// The box is then replaced whole, not intersected with the old one: a common box of 2 by 2 by 2
// (volume 8) replaces one of 4 by 4 by 1 (volume 16). An empty list or an equal volume changes
// nothing.
void Parser::Narrow_BBox(ObjectBase* object, std::span<ObjectBase* const> list)
{
    if (list.empty())
        return;

    double lower[3] = {-kEverywhere, -kEverywhere, -kEverywhere};
    double upper[3] = {kEverywhere, kEverywhere, kEverywhere};
    for (const ObjectBase* entry : list)
    {
        // An inverted entry covers what lies outside its shape, so its box sets no limit.
        if ((entry->Flags & FLAG_INVERTED) != 0)
            continue;
        for (int axis = 0; axis < 3; ++axis)
        {
            // A box is stored as a corner and lengths, so the far side is their sum. Entries
            // spanning 0 to 4 and 2 to 8 on an axis leave 2 to 4, stored as corner 2 and length 2.
            const double low = entry->bbox.corner[axis];
            const double high = low + entry->bbox.lengths[axis];
            lower[axis] = std::max(lower[axis], low);
            upper[axis] = std::min(upper[axis], high);
        }
    }

    Bounding_Box_Struct common;
    Make_BBox(common, lower[0], lower[1], lower[2], upper[0] - lower[0], upper[1] - lower[1],
              upper[2] - lower[2]);
    const float commonVolume = common.lengths[0] * common.lengths[1] * common.lengths[2];
    const float ownVolume = object->bbox.lengths[0] * object->bbox.lengths[1] * object->bbox.lengths[2];
    if (commonVolume < ownVolume)
        object->bbox = common;
}

// Accepts a duration or an interval: blink 0.25 gives 0 to 0.25, and blink 0.25, 0.75 gives just
// that span.
void Parser::Parse_Blink(ObjectBase* object)
{
    const double start = Parse_Float();
    Parse_Comma();
    if (!Float_Follows())
    {
        // One value: how long the object shows from the frame's start.
        if (!(start >= 0.0 && start <= 1.0))
            Error("blink duration must be greater than 0.0 and at most 1.0.");
        object->blinkStart = 0.0f;
        // A single 0 stands for the whole span, 0 to 1.
        object->blinkEnd = start == 0.0 ? 1.0f : static_cast<float>(start);
        return;
    }

    const double end = Parse_Float();
    // The three tests together demand 0 <= start < end <= 1, so 0.5, 0.5 is refused. Each is
    // written as a negated comparison because a NaN fails every comparison and is thus refused
    // too.
    if (!(start < end))
        Error("blink interval start must be smaller than interval end.");
    if (!(start >= 0.0))
        Error("blink interval start must be at least 0.0.");
    if (!(end <= 1.0))
        Error("blink interval end must be at most 1.0.");
    object->blinkStart = static_cast<float>(start);
    object->blinkEnd = static_cast<float>(end);
}

// Reads either list: own is the one the statement names, other its counterpart. The braces hold
// new objects or just the keyword of the other list, which links the two.
void Parser::Parse_Bounds_Or_Clips(ObjectBase* object, bool bounds)
{
    ObjectList<ObjectBase*>& own = bounds ? object->boundedBy : object->clippedBy;
    ObjectList<ObjectBase*>& other = bounds ? object->clippedBy : object->boundedBy;

    // Once linked, both lists are one: nothing may join either.
    if (!own.empty() && SameObjectList(own, other))
        Error(bounds ? "Cannot add bounds after linking bounds and clips."
                     : "Cannot add clips after linking bounds and clips.");

    Parse_Begin();
    Get_Token();
    if (Token.Token_Id == (bounds ? CLIPPED_BY_TOKEN : BOUNDED_BY_TOKEN))
    {
        // Linking assigns the list as a whole, which would drop any objects already in it without
        // freeing them.
        if (!own.empty())
            Error(bounds ? "Cannot link clips with previous bounds."
                         : "Cannot link bounds with previous clips.");
        // The same objects in both lists; they are owned once (see the note
        // at the top of this file).
        own = other;
    }
    else
    {
        // Parse_Bound_Clip reads its objects from the first token after the brace, so that token
        // has to go back.
        Unget_Token();
        Parse_Bound_Clip(own, true);
    }
    Parse_End();

    if (!bounds)
    {
        // A quadric gets its box computed again after its clips have changed, starting from the
        // widest limits. Bounds do not lead to this.
        if (Quadric* quadric = dynamic_cast<Quadric*>(object))
        {
            double lower[3] = {-kEverywhere, -kEverywhere, -kEverywhere};
            double upper[3] = {kEverywhere, kEverywhere, kEverywhere};
            quadric->Compute_BBox(lower, upper);
        }
    }
}

// The blocks write into the texture in place, so the object must have its own copy before the slot
// is passed on.
void Parser::Parse_Texture_Parts(ObjectBase* object)
{
    object->Type |= OBJ_TEXTURED;
    Own_Object_Texture(object);
    Parse_Texture_Parts(object->texture);
}

void Parser::Parse_Texture_Parts(Texture_Struct*& slot)
{
    // An empty slot starts from a copy of the default texture, and a plain texture is filled in
    // place. A patterned one ends in the error of Link_Textures, as nothing can be layered over
    // it.
    if (slot == nullptr)
        slot = Default_Texture_Copy();
    else if (slot->pattern.type != PlainPattern)
        Link_Textures(&slot, Default_Texture_Copy());

    // The blocks fill the slot's plain texture: its pigment, normal and
    // finish.
    Texture_Struct* texture = slot;
    // The caller has consumed the first keyword, so it goes back for the loop to see. The loop
    // then takes every pigment, normal and finish block that follows directly, all into the same
    // texture.
    Unget_Token();
    Parse_Keyword_Items([&](int) { return Parse_Plain_Texture_Block(texture); });
}

void Parser::Parse_Object_Material(ObjectBase* object)
{
    // The material starts from the object's own texture, interior texture
    // and interior; while it is read it holds them, and they go back to the
    // object afterwards.
    std::unique_ptr<Material_Struct, MaterialRelease> material(Create_Material());
    // The material may change the texture while it is read, so a texture shared with a declaration
    // is copied first.
    Own_Object_Texture(object);
    material->texture = object->texture;
    material->interior_texture = object->interiorTexture;
    material->interior = object->interior;
    // Clearing the object's pointers leaves the material as the only owner. If Parse_Material
    // failed with both set, the object's guard and the material's deleter would each free them.
    object->texture = nullptr;
    object->interiorTexture = nullptr;
    object->interior = nullptr;

    Parse_Material(material.get());

    // Read back from the material because parsing may have replaced any of the three.
    object->texture = material->texture;
    object->interiorTexture = material->interior_texture;
    object->interior = material->interior;
    // Cleared so that the material's deleter does not free what the object has just taken back.
    material->texture = nullptr;
    material->interior_texture = nullptr;
    material->interior = nullptr;
    if (object->texture != nullptr)
        object->Type |= OBJ_TEXTURED;
}

void Parser::Parse_Radiosity_Mods(ObjectBase* object)
{
    Parse_Begin();
    // No Parse_End follows here, because this loop takes the closing brace itself, unlike
    // Parse_Keyword_Items.
    Parse_Keyword_Block(
        [&](int tokenId)
        {
            if (tokenId != IMPORTANCE_TOKEN)
                return false;
            const double importance = Parse_Float();
            // 1 is accepted and 0 is not. The negated form refuses NaN as well.
            if (!(importance > 0.0 && importance <= 1.0))
                Error("Radiosity importance must be greater than 0.0 and at most 1.0.");
            object->radiosityImportance = importance;
            // Tells an importance that was given from one left at its default.
            object->hasRadiosityImportance = true;
            return true;
        });
}

namespace
{

void ParsePhotonReflection(Parser& parser, ObjectBase* object)
{
    // Two bits make three states: on, off and not stated. Both are cleared first, so a repeated
    // keyword cannot leave on and off set together.
    object->Flags &= ~(FLAG_PHOTON_REFLECTION_ON | FLAG_PHOTON_REFLECTION_OFF);
    // The value is required and truncated: 0.5 means off here, while target and collect test for
    // greater than zero and take 0.5 as on.
    object->Flags |=
        TruncatedNonZero(parser.Parse_Float()) ? FLAG_PHOTON_REFLECTION_ON : FLAG_PHOTON_REFLECTION_OFF;
}

void ParsePhotonRefraction(Parser& parser, ObjectBase* object)
{
    object->Flags &= ~(FLAG_PHOTON_REFRACTION_ON | FLAG_PHOTON_REFRACTION_OFF);
    if (TruncatedNonZero(parser.Parse_Float()))
    {
        object->Flags |= FLAG_PHOTON_REFRACTION_ON;
        // The flag is set before the check, which reads the object's flags. Switching refraction
        // off needs no check, as it cannot cause the conflict.
        parser.CheckPassThru(object, FLAG_PHOTON_REFRACTION_ON);
    }
    else
        object->Flags |= FLAG_PHOTON_REFRACTION_OFF;
}

void ParsePhotonPassThrough(Parser& parser, ObjectBase* object)
{
    if (TruncatedNonZero(parser.Allow_Float(1.0)))
    {
        object->Flags |= FLAG_PHOTON_PASS_THROUGH;
        parser.CheckPassThru(object, FLAG_PHOTON_PASS_THROUGH);
    }
    else
        object->Flags &= ~FLAG_PHOTON_PASS_THROUGH;
}

void ParsePhotonTarget(Parser& parser, ObjectBase* object)
{
    const double target = parser.Allow_Float(1.0);
    // The density is stored even when it is 0 or less and the target flag is cleared. A bare
    // target stores 1.0.
    object->photonDensity = static_cast<float>(target);
    if (target > 0.0)
    {
        object->Flags |= FLAG_PHOTON_TARGET;
        parser.CheckPassThru(object, FLAG_PHOTON_TARGET);
    }
    else
        object->Flags &= ~FLAG_PHOTON_TARGET;
}

} // namespace

void Parser::Parse_Photons_Mods(ObjectBase* object)
{
    Parse_Begin();
    Parse_Keyword_Block(
        [&](int tokenId)
        {
            switch (tokenId)
            {
            case REFLECTION_TOKEN:
                ParsePhotonReflection(*this, object);
                return true;
            case REFRACTION_TOKEN:
                ParsePhotonRefraction(*this, object);
                return true;
            case PASS_THROUGH_TOKEN:
                ParsePhotonPassThrough(*this, object);
                return true;
            case COLLECT_TOKEN:
                // The flag has the opposite sense of the keyword: collect with 0 sets it, and
                // collect alone clears it.
                SetFlag(object, FLAG_PHOTON_NO_COLLECT, !(Allow_Float(1.0) > 0.0));
                return true;
            case TARGET_TOKEN:
                ParsePhotonTarget(*this, object);
                return true;
            default:
                return false;
            }
        });
}

// Called right after a flag is set, with that flag as given. A target cannot have both
// pass_through and refraction, and unstated refraction counts as a conflict too; only an explicit
// off avoids it. In general the keyword given last wins and the other is turned off with a
// warning.
void Parser::CheckPassThru(ObjectBase* object, int given)
{
    const unsigned int flags = object->Flags;
    if ((flags & FLAG_PHOTON_TARGET) == 0 || (flags & FLAG_PHOTON_PASS_THROUGH) == 0 ||
        (flags & FLAG_PHOTON_REFRACTION_OFF) != 0)
        return;

    const bool refractionOn = (flags & FLAG_PHOTON_REFRACTION_ON) != 0;
    const unsigned int step = static_cast<unsigned int>(given);
    // When target comes last, the refraction state decides: with refraction on, pass_through is
    // dropped; with refraction unstated, it is turned off explicitly. So "refraction on,
    // pass_through, target" loses pass_through, while "target, refraction on, pass_through" loses
    // refraction.
    if (step == FLAG_PHOTON_REFRACTION_ON || (step == FLAG_PHOTON_TARGET && refractionOn))
    {
        Warning(0, "%s", kPassThroughOff);
        object->Flags &= ~FLAG_PHOTON_PASS_THROUGH;
    }
    else if (step == FLAG_PHOTON_PASS_THROUGH || step == FLAG_PHOTON_TARGET)
    {
        Warning(0, "%s", kRefractionOff);
        object->Flags &= ~FLAG_PHOTON_REFRACTION_ON;
        object->Flags |= FLAG_PHOTON_REFRACTION_OFF;
    }
}

// Reads objects, then transforms that apply to all of them, and only then appends them to list. If
// anything fails before that, list is unchanged and the new objects are freed by the local guard.
void Parser::Parse_Bound_Clip(ObjectList<ObjectBase*>& list, bool plain_only)
{
    ObjectListGuard read;
    for (;;)
    {
        ObjectBase* object = Parse_Object();
        if (object == nullptr)
            break;
        // Holds the object while push_back may fail; after that the list guard owns it.
        Object_Guard guard(object);
        read.objects.push_back(object);
        (void)guard.release();
        // Parse_CSG passes these bits up from children, so a texture deep inside a CSG is refused
        // as well.
        if (plain_only && (object->Type & (OBJ_PATCH | OBJ_TEXTURED)) != 0)
            Error("Illegal texture or patch in clip, bound or object pattern.");
    }

    Parse_Keyword_Items([&](int) { return Parse_Object_Transform_Item(read.objects); });

    if (read.objects.empty())
        Expectation_Error("object");

    // Making room first leaves the insert nothing to allocate, so it cannot fail with the objects
    // held in both places.
    list.reserve(list.size() + read.objects.size());
    list.insert(list.end(), read.objects.begin(), read.objects.end());
    // The objects now belong to list; left here, they would be destroyed when this method returns.
    read.objects.clear();
}

// Puts a texture, which may itself be a chain of layers, on top of *list: B over C linked onto A
// gives B, C, A. It owns textureIn from the start, even when it ends in an error. Null changes
// nothing.
void Parser::Link_Textures(Texture_Struct** list, Texture_Struct* textureIn)
{
    if (textureIn == nullptr)
        return;
    std::unique_ptr<Texture_Struct, TextureRelease> texture(textureIn);

    if (*list != nullptr && (*list)->pattern.type != PlainPattern)
        Error("Cannot layer over a patterned texture.");

    Texture_Struct* last = texture.get();
    const bool convert = sceneData->languageVersion <= 310;
    // Walks to the lowest new layer. For scenes up to version 3.1 each layer above it is converted
    // on the way, since it lies over another one.
    for (; Next_Layer(last) != nullptr; last = Next_Layer(last))
        if (convert)
            Convert_Filter_To_Transmit(last->pigment);
    // The lowest new layer is converted only if an older texture will lie beneath it. With B over
    // C and an empty list, B is converted and C is not.
    if (convert && *list != nullptr)
        Convert_Filter_To_Transmit(last->pigment);

    // The old chain must be attached before *list is overwritten, or its only pointer would be
    // lost.
    Set_Next_Layer(last, *list);
    *list = texture.release();

    // A patterned texture may only stand alone. By now *list owns the whole chain, so the error
    // leaves nothing unowned.
    if ((*list)->pattern.type != PlainPattern && Next_Layer(*list) != nullptr)
        Error("Cannot layer a patterned texture over another.");
}

// Passes a setting down to the children. A child with the own bit made its own choice and is
// skipped, along with everything below it. Nested CSG objects are passed through without being
// changed themselves; only the other objects take the value.
void Parser::Set_CSG_Children_Flag(ObjectBase* csg, unsigned int value, unsigned int mask, unsigned int own)
{
    CSG* compound = dynamic_cast<CSG*>(csg);
    if (compound == nullptr)
        return;
    for (ObjectBase* child : compound->children)
    {
        if ((child->Flags & own) != 0)
            continue;
        // Bits outside mask keep their state, and bits of value outside mask are ignored.
        if (IsCSG(child))
            Set_CSG_Children_Flag(child, value, mask, own);
        else
            child->Flags = (child->Flags & ~mask) | (value & mask);
    }
}

// Sets or clears the bits on everything below csg, nested CSG objects included, whatever they
// chose for themselves. The top object is not touched, so the caller has to set its flag.
void Parser::Set_CSG_Tree_Flag(ObjectBase* csg, unsigned int mask, int set)
{
    CSG* compound = dynamic_cast<CSG*>(csg);
    if (compound == nullptr)
        return;
    for (ObjectBase* child : compound->children)
    {
        if (IsCSG(child))
            Set_CSG_Tree_Flag(child, mask, set);
        SetFlag(child, mask, set != 0);
    }
}

void Parser::Link(ObjectBase* object, std::vector<ObjectBase*>& list)
{
    // Adds at the end, so the list keeps the order in which objects are linked.
    list.push_back(object);
}

} // namespace qel
