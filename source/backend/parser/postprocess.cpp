// Finishing a parsed object before it joins the scene: what compound objects
// hand down to their children, default textures, interiors, the light lists,
// and the unbounded and opaque flags the render relies on.
#include <cfloat>
#include <cmath>
#include <memory>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/parser/parser.h"
#include "backend/scene/objectops.h"
#include "backend/shape/blob.h"
#include "backend/shape/csg.h"
#include "backend/shape/mesh.h"
#include "backend/shape/objectbase.h"
#include "backend/shape/quadric.h"
#include "backend/texture/texture.h"

namespace qel
{

namespace
{

// A box volume above this marks an object as unbounded.
constexpr double kUnboundedVolume = 2e10;
// Area-light axes of lengths closer than this count as equal.
constexpr double kAxisLengthTolerance = 1e-10;

constexpr unsigned int kReflectionBits = FLAG_PHOTON_REFLECTION_ON | FLAG_PHOTON_REFLECTION_OFF;
constexpr unsigned int kRefractionBits = FLAG_PHOTON_REFRACTION_ON | FLAG_PHOTON_REFRACTION_OFF;

// Flags a child takes over from its parent whenever the parent has them.
constexpr unsigned int kInheritedFlags =
    FLAG_NO_REFLECTION | FLAG_NO_RADIOSITY | FLAG_NO_IMAGE | FLAG_NO_SHADOW | FLAG_CUTAWAY_TEXTURES;

const char* const kPassThroughOff =
    "Cannot use pass_through with refraction & target.\nTurning off pass_through.";
const char* const kRefractionOff =
    "Cannot use pass_through with refraction & target.\nTurning off refraction.";

bool Has(const ObjectBase* object, unsigned int flag)
{
    return (object->Flags & flag) != 0;
}

// Photon targets cannot pass light through while they refract it: true when
// the object is a target with pass-through and refraction is not off.
bool PassThroughConflict(const ObjectBase* object)
{
    return Has(object, FLAG_PHOTON_TARGET) && Has(object, FLAG_PHOTON_PASS_THROUGH) &&
           !Has(object, FLAG_PHOTON_REFRACTION_OFF);
}

// A box volume above the limit marks an object as unbounded.
void MarkIfUnbounded(ObjectBase* object)
{
    const double volume =
        static_cast<double>(object->bbox.lengths[0]) * object->bbox.lengths[1] * object->bbox.lengths[2];
    if (volume > kUnboundedVolume)
        object->Flags |= FLAG_UNBOUNDED;
}

// Textures and the interior the child lacks come from the parent, and with
// an inherited texture its UV mapping.
void InheritTexturesAndInterior(ObjectBase* object, const ObjectBase* parent)
{
    if (object->texture == nullptr)
    {
        object->texture = Copy_Texture_Pointer(parent->texture);
        if (Has(parent, FLAG_UV_MAPPING))
            object->Flags |= FLAG_UV_MAPPING;
    }
    if (object->interiorTexture == nullptr)
    {
        object->interiorTexture = Copy_Texture_Pointer(parent->interiorTexture);
        if (Has(parent, FLAG_UV_MAPPING))
            object->Flags |= FLAG_UV_MAPPING;
    }
    if (object->interior == nullptr)
        object->interior = Copy_Interior_Pointer(parent->interior);
}

// A parent that is a photon target makes its children targets of the same
// density; pass-through and refraction that then conflict are resolved
// towards the one the child asks for.
void InheritPhotonTarget(Parser& parser, ObjectBase* object, const ObjectBase* parent)
{
    if (!Has(parent, FLAG_PHOTON_TARGET))
        return;
    object->Flags |= FLAG_PHOTON_TARGET;
    object->photonDensity = parent->photonDensity;
    if (!PassThroughConflict(object))
        return;
    if (Has(object, FLAG_PHOTON_REFRACTION_ON))
    {
        object->Flags &= ~FLAG_PHOTON_PASS_THROUGH;
        parser.Warning(0, "%s", kPassThroughOff);
    }
    else
    {
        object->Flags |= FLAG_PHOTON_REFRACTION_OFF;
        parser.Warning(0, "%s", kRefractionOff);
    }
}

// Pass-through, reflection and refraction switches of the parent override
// the child's; the parent's refraction wins over the child's pass-through.
void InheritPhotonSwitches(Parser& parser, ObjectBase* object, const ObjectBase* parent)
{
    if (Has(parent, FLAG_PHOTON_PASS_THROUGH))
    {
        object->Flags |= FLAG_PHOTON_PASS_THROUGH;
        if (PassThroughConflict(object))
        {
            object->Flags |= FLAG_PHOTON_REFRACTION_OFF;
            parser.Warning(0, "%s", kRefractionOff);
        }
    }

    if (Has(parent, FLAG_PHOTON_REFLECTION_ON))
        object->Flags = (object->Flags & ~kReflectionBits) | FLAG_PHOTON_REFLECTION_ON;
    else if (Has(parent, FLAG_PHOTON_REFLECTION_OFF))
        object->Flags = (object->Flags & ~kReflectionBits) | FLAG_PHOTON_REFLECTION_OFF;

    if (Has(parent, FLAG_PHOTON_REFRACTION_ON))
    {
        object->Flags = (object->Flags & ~kRefractionBits) | FLAG_PHOTON_REFRACTION_ON;
        if (PassThroughConflict(object))
        {
            object->Flags &= ~FLAG_PHOTON_PASS_THROUGH;
            parser.Warning(0, "%s", kPassThroughOff);
        }
    }
    else if (Has(parent, FLAG_PHOTON_REFRACTION_OFF))
        object->Flags = (object->Flags & ~kRefractionBits) | FLAG_PHOTON_REFRACTION_OFF;

    object->Flags |= parent->Flags & FLAG_PHOTON_NO_COLLECT;
}

// What a child of a compound object takes over from it.
void InheritFromParent(Parser& parser, ObjectBase* object, const ObjectBase* parent)
{
    InheritTexturesAndInterior(object, parent);
    object->Flags |= parent->Flags & kInheritedFlags;
    InheritPhotonTarget(parser, object, parent);

    if (!object->hasRadiosityImportance)
    {
        object->radiosityImportance = parent->hasRadiosityImportance
                                          ? parent->radiosityImportance
                                          : parser.GetSceneData()->radiositySettings.defaultImportance;
        object->hasRadiosityImportance = true;
    }

    InheritPhotonSwitches(parser, object, parent);

    if (object->blinkStart == -FLT_MAX)
        object->blinkStart = parent->blinkStart;
    if (object->blinkEnd == FLT_MAX)
        object->blinkEnd = parent->blinkEnd;
}

// Children of an intersection with cutaway textures show the textures of
// the objects they cut into, so they get none of their own; any other
// untextured shape gets the default texture. A plain shape outside light
// groups shares one finished copy of it (nothing below it post-processes
// that texture again); the others get a private copy as before. Returns
// whether the object took the finished shared copy.
bool GiveDefaultTexture(Parser& parser, ObjectBase* object, const ObjectBase* parent)
{
    if (object->texture != nullptr || (object->Type & (OBJ_TEXTURED | OBJ_LIGHT_SOURCE)) != 0)
        return false;
    const bool cutaway = parent != nullptr && dynamic_cast<const CSGIntersection*>(parent) != nullptr &&
                         Has(parent, FLAG_CUTAWAY_TEXTURES);
    if (cutaway)
        return false;
    if (!object->IsCompound() && (object->Type & (OBJ_LIGHT_GROUP | OBJ_LIGHT_IN_GROUP)) == 0)
    {
        object->texture = parser.Shared_Default_Texture();
        return object->texture != nullptr;
    }
    object->texture = Copy_Textures(parser.Default_Texture);
    return false;
}

// An area light's shape settings made consistent, with a warning for each
// change, a projected-through object stripped of interior and texture, and
// the light put into its list.
void FinishLight(Parser& parser, LightSource* light)
{
    if (light->orient)
    {
        if (!light->circular)
        {
            light->circular = true;
            parser.Warning(
                0, "Orient can only be used with circular area lights. This area light is now circular.");
        }
        if (std::fabs(light->axis1.length() - light->axis2.length()) > kAxisLengthTolerance)
            parser.Warning(0,
                           "When using orient, the two axes of the area light must be of equal length.\nOnly "
                           "the length of the first axis will be used.");
        if (light->area_size1 != light->area_size2)
            parser.Warning(0, "When using orient, the two sample sizes for the area light should be equal.");
    }

    if (light->circular && (light->area_size1 < 2 || light->area_size2 < 2))
    {
        light->circular = false;
        parser.Warning(0, "Circular area lights must have more than one sample along each axis.");
    }

    if (ObjectBase* through = light->projected_through)
    {
        if (through->interior != nullptr)
        {
            Destroy_Interior(through->interior);
            through->interior = nullptr;
            parser.Warning(0, "Projected through objects can not have interior, interior removed.");
        }
        if (through->texture != nullptr)
        {
            Destroy_Textures(through->texture);
            through->texture = nullptr;
            parser.Warning(0, "Projected through objects can not have texture, texture removed.");
        }
    }

    SceneData& sd = *parser.GetSceneData();
    if ((light->Type & OBJ_LIGHT_IN_GROUP) != 0)
        sd.lightGroupLightSources.push_back(light);
    else
        sd.lightSources.push_back(light);
}

// Every shape that is no light has an interior: hollowness, the legacy
// finish values of old scenes, the atmosphere's index of refraction where
// none was given, and subsurface data when the scene uses it.
void FinishInterior(Parser& parser, ObjectBase* object)
{
    if (object->interior == nullptr)
        object->interior = new Interior();
    Interior* interior = object->interior;

    interior->hollow = Has(object, FLAG_HOLLOW) ? 1 : 0;

    // Old scenes give the index of refraction, caustics and refraction in
    // the finish.
    const Texture_Struct* texture = object->texture;
    if (texture != nullptr && texture->pattern.type == PlainPattern && texture->finish != nullptr)
    {
        const Finish_Struct* finish = texture->finish;
        if (finish->legacy_ior >= 0.0f)
        {
            interior->ior = finish->legacy_ior;
            interior->dispersion = finish->legacy_dispersion;
        }
        if (finish->legacy_caustics >= 0.0f)
            interior->caustics = finish->legacy_caustics;
        interior->refraction = finish->legacy_refraction;
    }

    const SceneData& sd = *parser.GetSceneData();
    if (interior->ior == 0.0f)
    {
        interior->ior = static_cast<float>(sd.atmosphereIOR);
        interior->dispersion = static_cast<float>(sd.atmosphereDispersion);
    }

    if (sd.useSubsurface)
        interior->subsurface = std::make_shared<SubsurfaceInterior>(interior->ior);
}

// A blob, whose components carry textures of their own, is opaque only
// when those are too.
void MarkIfOpaque(ObjectBase* object)
{
    if (object->blinkStart <= 0.0f && object->blinkEnd >= 1.0f && Test_Opacity(object->texture) &&
        (object->interiorTexture == nullptr || Test_Opacity(object->interiorTexture)))
    {
        object->Flags |= FLAG_OPAQUE;
        if (auto* blob = dynamic_cast<Blob*>(object))
            blob->Test_Blob_Opacity();
        if (auto* mesh = dynamic_cast<Mesh*>(object))
            mesh->Test_Mesh_Opacity();
    }
}

} // namespace

void Parser::Post_Process(ObjectBase* object, ObjectBase* parent)
{
    if (object == nullptr)
        return;

    // Every compound object carries OBJ_COMPOUND: plain shapes skip the cast.
    auto* compound = object->IsCompound() ? dynamic_cast<CompoundObject*>(object) : nullptr;

    // A CSG object of lights only: the lights are finished, the shell is not.
    if ((object->Type & OBJ_LIGHTS_ONLY_UNION) != 0)
    {
        if (compound != nullptr)
        {
            for (ObjectBase* child : compound->children)
                Post_Process(child, object);
        }
        return;
    }

    if (parent != nullptr)
        InheritFromParent(*this, object, parent);

    if (object->interior != nullptr)
        object->interior->PostProcess();

    const bool finishedDefault = GiveDefaultTexture(*this, object, parent);

    if ((object->Type & (OBJ_LIGHT_GROUP | OBJ_LIGHT_IN_GROUP)) == 0)
    {
        if ((object->Flags & FLAG_SHARED_TEXTURE) != 0)
        {
            object->texture = Finished_Shared_Texture(object->texture);
            object->Flags &= ~FLAG_SHARED_TEXTURE;
        }
        else if (!finishedDefault)
            Post_Textures(object->texture);
        Post_Textures(object->interiorTexture);
    }

    auto* light = (object->Type & OBJ_LIGHT_SOURCE) != 0 ? dynamic_cast<LightSource*>(object) : nullptr;
    if (light != nullptr)
        FinishLight(*this, light);
    else if ((object->Type & OBJ_LIGHT_SOURCE) == 0)
        FinishInterior(*this, object);

    if (compound != nullptr && object->IsCompound())
    {
        for (ObjectBase* child : compound->children)
            Post_Process(child, object);
    }

    MarkIfUnbounded(object);
    MarkIfOpaque(object);
}

Texture_Struct* Parser::Finished_Shared_Texture(Texture_Struct* declared)
{
    if (const auto found = Finished_Shared_Textures.find(declared); found != Finished_Shared_Textures.end())
    {
        Destroy_Textures(declared);
        return Copy_Texture_Pointer(found->second);
    }
    // What a private copy of the list would become once finished.
    std::unique_ptr<Texture_Struct, void (*)(Texture_Struct*)> finished(Copy_Textures(declared),
                                                                        Destroy_Textures);
    Post_Textures(finished.get());
    Finished_Shared_Textures.emplace(declared, finished.get());
    return Copy_Texture_Pointer(finished.release());
}

Texture_Struct* Parser::Shared_Default_Texture()
{
    if (Default_Texture == nullptr)
        return nullptr;
    // A default replaced without #default (a new scene) is another texture.
    if (Finished_Default_Source != Default_Texture)
        Forget_Default_Texture();
    if (Finished_Default_Texture == nullptr)
    {
        // What a private copy of the default would become once finished.
        std::unique_ptr<Texture_Struct, void (*)(Texture_Struct*)> finished(Copy_Textures(Default_Texture),
                                                                            Destroy_Textures);
        Post_Textures(finished.get());
        Finished_Default_Source = Copy_Texture_Pointer(Default_Texture);
        Finished_Default_Texture = finished.release();
    }
    return Copy_Texture_Pointer(Finished_Default_Texture);
}

void Parser::Forget_Default_Texture()
{
    Destroy_Textures(Finished_Default_Texture);
    Finished_Default_Texture = nullptr;
    Destroy_Textures(Finished_Default_Source);
    Finished_Default_Source = nullptr;
}

void Parser::Recompute_BBox_Without_Bounds(ObjectBase* object)
{
    // The bounds narrowed the box when they were parsed. A quadric's box only
    // ever shrinks when computed, so it starts over from the unbounded one.
    if (auto* quadric = dynamic_cast<Quadric*>(object))
    {
        Make_Unbounded_BBox(quadric->bbox);
        quadric->Compute_BBox();
    }
    else
        object->Compute_BBox();
    Narrow_BBox(object, object->clippedBy);
    MarkIfUnbounded(object);
}

} // namespace qel
