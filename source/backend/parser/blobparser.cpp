// The blob statement: '{', then in any order the threshold and the
// components (the old `component` form, `sphere` and `cylinder` blocks with
// their own textures and transforms), then the object modifiers with the
// closing '}'.
#include <algorithm>
#include <cmath>
#include <memory>

#include "backend/math/matrices.h"
#include "backend/parser/parser.h"
#include "backend/parser/reservedwords.h"
#include "backend/scene/objectops.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/blob.h"
#include "backend/texture/texture.h"

namespace qel
{

namespace
{

constexpr double kDefaultThreshold = 1.0;
// A cylinder shorter than this has no axis.
constexpr double kMinCylinderLength = 1e-10;
// The most elements a blob may have: the per-thread buffers are sized from
// the largest blob, and the thread data refuses larger maxima.
constexpr int kMaxBlobElements = 1 << 24;

// Frees a partly built component chain however Parse_Blob is left, until release() gives the chain
// away.
struct BlobListRelease
{
    void operator()(Blob_List_Struct* list) const { Blob::Destroy_Blob_List(list); }
};
typedef std::unique_ptr<Blob_List_Struct, BlobListRelease> BlobList;

struct TextureRelease
{
    void operator()(Texture_Struct* texture) const { Destroy_Textures(texture); }
};

} // namespace

// Components are gathered in a linked list, newest first, and become a blob only in Make_Blob,
// after the object modifiers. The threshold is used only there, so it may stand before, between or
// after the components.
ObjectBase* Parser::Parse_Blob()
{
    Parse_Begin();
    if (ObjectBase* copy = Parse_Object_Id())
        return copy;

    Object_Guard object(new Blob());
    Blob* blob = static_cast<Blob*>(object.get());
    double threshold = kDefaultThreshold;
    BlobList list;
    int count = 0;
    // Kept apart from count, because a cylinder weighs three against the limit: two spheres and a
    // cylinder give count 3 but elements 5.
    double elements = 0.0;

    // A new component at the front of the list: counted, through the range
    // check, before its record is made.
    auto add = [&](short kind) -> Blob_Element*
    {
        elements += kind == BLOB_CYLINDER ? 3.0 : 1.0;
        // Only the range check matters here; the converted value is dropped.
        Float_To_Int(elements, 1, kMaxBlobElements, "Too many components in blob.");
        Blob_List_Struct* component = Blob::Create_Blob_List_Element();
        component->elem.Kind = kind;
        // The old head is released, not freed, so that reset() finds nothing to destroy and the
        // earlier components stay linked behind the new one.
        component->next = list.release();
        list.reset(component);
        ++count;
        return &component->elem;
    };
    // The squared radius and the strength of a component; a radius whose
    // field coefficients overflow is refused.
    auto fieldOf = [&](Blob_Element* element, double radius, double strength)
    {
        Check_Finite("blob component", radius, strength);
        const double radius2 = radius * radius;
        // A tiny radius fails too: 1e-200 squares to 0. The sign is lost in squaring, so -2 is
        // taken as 2.
        if (!(radius2 > 0.0))
            Error("Blob component radius must be greater than zero.");
        // Dividing by the fourth power is the tightest limit: a radius of 1e-90 passes the test
        // above, but its fourth power underflows to 0 and the quotient is no longer finite. The
        // quotients are only tested, not stored.
        const double fourth = radius2 * radius2;
        if (!std::isfinite(fourth) || !std::isfinite(strength / fourth) ||
            !std::isfinite(2.0 * strength / radius2))
            Not_Finite("blob component");
        element->Radius_Squared = radius2;
        element->Coeffs[2] = strength;
    };
    // The keyword is optional: any other token is pushed back and read as the start of the number.
    auto strengthFollows = [&]()
    {
        Get_Token();
        if (Token.Token_Id != STRENGTH_TOKEN)
            Unget_Token();
        return Parse_Float();
    };

    Parse_Keyword_Items(
        [&](int token)
        {
            switch (token)
            {
            case THRESHOLD_TOKEN:
                threshold = Parse_Float();
                Check_Finite("blob threshold", threshold);
                return true;
            case COMPONENT_TOKEN:
            {
                // This form has strength before radius, the reverse of the sphere block, and takes
                // neither braces nor modifiers.
                const double strength = Parse_Float();
                Parse_Comma();
                const double radius = Parse_Float();
                Parse_Comma();
                Vector3d centre;
                Parse_Vector(centre.data());
                Check_Finite("blob component", centre);
                Blob_Element* element = add(BLOB_SPHERE);
                element->Centre = centre;
                fieldOf(element, radius, strength);
                return true;
            }
            case SPHERE_TOKEN:
            {
                Parse_Begin();
                Vector3d centre;
                Parse_Vector(centre.data());
                Parse_Comma();
                const double radius = Parse_Float();
                Parse_Comma();
                const double strength = strengthFollows();
                Check_Finite("blob component", centre);
                Blob_Element* element = add(BLOB_SPHERE);
                element->Centre = centre;
                // The field is set before the modifiers are read, since those change the element
                // in place.
                fieldOf(element, radius, strength);
                Parse_Blob_Element_Mods(element);
                return true;
            }
            case CYLINDER_TOKEN:
            {
                Parse_Begin();
                Vector3d base, apex;
                Parse_Vector(base.data());
                Parse_Comma();
                Parse_Vector(apex.data());
                Parse_Comma();
                const double radius = Parse_Float();
                Parse_Comma();
                const double strength = strengthFollows();
                Check_Finite("blob component", base, apex);
                Vector3d axis = apex - base;
                const double length = axis.length();
                // Tested before the division below, so coincident end points never divide by zero;
                // written negated so that NaN is refused as well.
                if (!(length >= kMinCylinderLength))
                    Error("Degenerate cylindrical component in blob.");
                axis /= length;
                Blob_Element* element = add(BLOB_CYLINDER);
                element->Length = length;
                fieldOf(element, radius, strength);
                // Position and direction of a cylinder live in this transform, its size in Length
                // and Radius_Squared. It must exist before the block's modifiers are applied to
                // the element.
                element->Local_Transform = Create_Transform();
                Compute_Coordinate_Transform(element->Local_Transform, base, axis, 1.0, 1.0);
                Parse_Blob_Element_Mods(element);
                return true;
            }
            default:
                return false;
            }
        });

    // Raised here, where the error can point at the token that ended the
    // components.
    if (count == 0)
        Error("Need at least one component in a blob.");
    // The list is only lent here; Make_Blob still needs it and takes it over below.
    blob->Create_Blob_Element_Texture_List(list.get(), count);
    // The guard adopts whatever object comes back, so the blob pointer is fetched again instead of
    // being reused.
    object.reset(Parse_Object_Mods(object.release()));
    blob = static_cast<Blob*>(object.get());
    Own_Object_Texture(blob);
    Post_Textures(blob->texture);
    const int n =
        blob->Make_Blob(threshold, list.release(), count, static_cast<SceneThreadData*>(GetDataPtr()));
    // Keeps the scene's largest value: after blobs giving 40 and then 12 it remains 40.
    sceneData->Max_Blob_Components = std::max(sceneData->Max_Blob_Components, n);
    return object.release();
}

// Reads up to and including the closing brace, which the callers leave to it. Texture items are
// tried first, then transforms, each applied to the element at once and so in the order written.
void Parser::Parse_Blob_Element_Mods(Blob_Element* element)
{
    Parse_Keyword_Items(
        [&](int token)
        {
            switch (token)
            {
            case PIGMENT_TOKEN:
            case NORMAL_TOKEN:
            case FINISH_TOKEN:
                Parse_Texture_Parts(element->Component_Texture);
                return true;
            case TEXTURE_TOKEN:
            {
                Parse_Begin();
                // Owned here until the closing brace has been read, then linked to the component's
                // textures.
                std::unique_ptr<Texture_Struct, TextureRelease> texture(Parse_Texture());
                Parse_End();
                Link_Textures(&element->Component_Texture, texture.release());
                return true;
            }
            default:
                break;
            }
            double vector[3];
            TRANSFORM transform;
            // Translate, rotate and scale deliver their values in vector, the general case in
            // transform. None means the token is no modifier and ends the block.
            switch (Parse_Transform_Item(transform, vector))
            {
            case TransformItem::None:
                return false;
            case TransformItem::Translate:
                Blob::Translate_Blob_Element(element, Vector3d(vector));
                break;
            case TransformItem::Rotate:
                Blob::Rotate_Blob_Element(element, Vector3d(vector));
                break;
            case TransformItem::Scale:
                Blob::Scale_Blob_Element(element, Vector3d(vector));
                break;
            case TransformItem::General:
                Blob::Transform_Blob_Element(element, &transform);
                break;
            }
            return true;
        });
    Parse_End();
    // Done once, after the last modifier, when the component's textures are complete.
    Post_Textures(element->Component_Texture);
}

} // namespace qel
