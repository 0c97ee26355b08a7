// Texture evaluation at a hit: the surface normal, the weighted textures
// that apply there, the recursion through patterned, averaged, uv-mapped and
// material-map textures down to plain layer lists, which are lit, or turned
// into the filter colour of a shadow ray. In the photon pass the colour
// argument carries a photon's colour into the textures and is split by the
// blend weights instead of summed.
#include <cmath>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/render/trace.h"
#include "backend/scene/quality.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"

namespace qel
{

namespace
{

// The warp list to the depth it had when a nested texture began, so that a
// texture's own warps reach only the layers it encloses, never its siblings.
class WarpDepth
{
public:
    // Only the length is noted and the list itself is held by reference, so the list must outlive
    // this guard, and code in between may add entries but must not remove those that were already
    // there.
    explicit WarpDepth(TextureVector& w) : warps(w), depth(w.size()) {}
    ~WarpDepth() { warps.resize(depth); }
    WarpDepth(const WarpDepth&) = delete;
    WarpDepth& operator=(const WarpDepth&) = delete;

private:
    TextureVector& warps;
    std::size_t depth;
};

} // namespace

// The fade of light along the distance travelled inside the interior, per
// channel: exponential from a fade power of 1000 on, rational below. The
// distance counts in units of the fade distance's size, so that a negative
// fade distance fades alike instead of giving powers of negative numbers
// (not a number) or growing light.
RGBColour InteriorFade(const Interior& interior, double distance)
{
    RGBColour fade;
    // Divides without a check, so a caller has to rule out a zero fade distance first;
    // ComputeShadowTexture does it with InteriorFades. A distance of zero gives 1 in both
    // formulas. With a fade colour of 0.5 and a distance equal to the fade distance, the ratio is
    // 1: the rational form gives 0.5 / 2 + 0.5 = 0.75 whatever the power, the exponential form
    // exp(-0.5), about 0.61.
    const double ratio = std::fabs(distance / interior.fade_distance);
    for (int i = 0; i < 3; ++i)
    {
        const double fadeColour = interior.fade_colour[i];
        if (interior.fade_power >= 1000.0f)
            fade[i] = float(std::exp((fadeColour - 1.0) * ratio));
        else
            fade[i] =
                float((1.0 - fadeColour) / (1.0 + std::pow(ratio, double(interior.fade_power))) + fadeColour);
    }
    return fade;
}

// Guards the division in InteriorFade: a size of 1e-10 or less would make the ratio there huge or
// infinite. The size is tested rather than the signed value, so a negative fade distance still
// counts as fading, while a fade power of zero or less turns it off.
bool InteriorFades(const Interior& interior)
{
    return interior.fade_power > 0.0f && std::fabs(interior.fade_distance) > 1e-10;
}

// Completes the intersection with its normals and chooses the point at which textures are
// evaluated; the return value tells whether the ray met the surface from behind. It has to run
// before the textures are chosen, since Determine_Textures takes both the intersection and that
// side.
bool Trace::PrepareHitSurface(Intersection& isect, const Vector3d& direction, Vector3d& rawNormal,
                              Vector3d& ipoint) const
{
    ObjectBase* object = isect.object;
    double n[3];
    object->Normal(n, &isect, threadData);
    rawNormal = Vector3d(n);
    // The flip for an inverted object must come before the side test, or front and back would be
    // exchanged for it.
    if ((object->Flags & FLAG_INVERTED) != 0)
        rawNormal = -rawNormal;
    // A ray along (0, 0, 1) meeting a normal of (0, 0, 1) gives a dot product of 1, so the back is
    // seen and the normal becomes (0, 0, -1). Afterwards the normal never points along the ray. A
    // product of exactly 0 counts as the front.
    const bool backSide = dot(direction, rawNormal) > 0.0;
    if (backSide)
        rawNormal = -rawNormal;
    isect.normal = rawNormal;
    isect.perturbedNormal = rawNormal;

    ipoint = isect.point;
    // Under uv mapping the textures see (u, v, 0) in place of the point in space. isect.point
    // keeps its value, and isect.uv is written only in this case, so code that needs uv without
    // the flag must ask the object itself.
    if ((object->Flags & FLAG_UV_MAPPING) != 0)
    {
        double uv[2];
        object->UVCoord(uv, &isect, threadData);
        isect.uv = Vector2d(uv[0], uv[1]);
        ipoint = Vector3d(uv[0], uv[1], 0.0);
    }
    return backSide;
}

// Adds its result to colour instead of storing it, so the caller's earlier contributions remain.
// In the photon pass colour is only read: each texture gets its own weighted copy, and the sum
// added at the end stays at zero.
void Trace::ComputeTextureColour(Intersection& isect, RGBFTColour& colour, const Ray& ray, float weight,
                                 bool photonPass, TraceTicket& ticket)
{
    // One light-colour cache level per nesting of texture evaluation, left
    // again on every way out.
    struct CacheLevel
    {
        // The destructor also runs on the early return for an untextured object and on an
        // exception, so the index cannot drift from one hit to the next.
        explicit CacheLevel(int& i) : index(i) { ++index; }
        ~CacheLevel() { --index; }
        CacheLevel(const CacheLevel&) = delete;
        CacheLevel& operator=(const CacheLevel&) = delete;
        int& index;
    } level(lightColorCacheIndex);

    // Grows to ten levels past the current index, so that deeper nesting does not resize at each
    // step: index 0 on an empty cache makes 10 levels, index 10 makes 20. New levels take the
    // light count of the first level, and only an empty cache asks the thread data. Growing may
    // move the levels, so no reference to one may be held across a nested evaluation.
    if (lightColorCacheIndex >= int(lightColorCache.size()))
    {
        const std::size_t lights =
            lightColorCache.empty() ? threadData->lightSources.size() : lightColorCache.front().size();
        lightColorCache.resize(std::size_t(lightColorCacheIndex) + 10, std::vector<LightColorCache>(lights));
    }
    // The level may still hold light colours from an earlier hit at the same nesting depth; those
    // belong to another point and must not be taken for this one.
    for (LightColorCache& entry : lightColorCache[lightColorCacheIndex])
        entry.tested = false;

    ObjectBase* object = isect.object;

    Vector3d rawNormal, ipoint;
    const bool backSide = PrepareHitSurface(isect, ray.Direction(), rawNormal, ipoint);

    WeightedTextureVector textures;
    // The order of the tests matters: component textures win over the object's own texture, and
    // the cutaway flag is looked at only when there is no own texture. The back of a surface shows
    // the interior texture if there is one, otherwise the outer one. With none of these the colour
    // is left as it was, and media is skipped too.
    if ((object->Flags & FLAG_COMPONENT_TEXTURES) != 0)
        object->Determine_Textures(&isect, backSide, textures, threadData);
    else if (object->texture != nullptr)
    {
        if (backSide && object->interiorTexture != nullptr)
            textures.push_back(WeightedTexture(1.0f, object->interiorTexture));
        else
            textures.push_back(WeightedTexture(1.0f, object->texture));
    }
    else if ((object->Flags & FLAG_CUTAWAY_TEXTURES) != 0)
        object->Determine_Textures(&isect, backSide, textures, threadData);
    else
        return;

    RGBFTColour sum;
    for (const WeightedTexture& wt : textures)
    {
        // The negated comparison also drops a weight that is not a number. With a bailout of 0.004
        // a texture of weight 0.003 is left out, and the remaining weights are not scaled up to
        // make good for it.
        if (!(wt.weight >= ticket.adcBailout) || wt.texture == nullptr)
            continue;

        // Each weighted texture needs an empty warp list, or its normals would be bent by the
        // warps of another. The WarpDepth guard in ComputeOneTextureColour cuts the list back to
        // length zero on return.
        Ref<TextureVector> warps(textureListPool);
        QEL_INTERNAL_ASSERT(warps->empty(), "warps->empty()");

        if (photonPass)
        {
            // A photon red of 0.8 at a texture weight of 0.25 goes in as 0.2. The copy keeps
            // colour intact for the next texture in the loop.
            RGBFTColour photon(colour.rgb() * wt.weight, 0.0f, 0.0f);
            ComputeOneTextureColour(photon, wt.texture, *warps, ipoint, rawNormal, ray, weight, isect, false,
                                    true, ticket);
        }
        else
        {
            RGBFTColour layer;
            ComputeOneTextureColour(layer, wt.texture, *warps, ipoint, rawNormal, ray, weight, isect, false,
                                    false, ticket);
            // Weights of 0.25 and 0.75 on reds of 1.0 and 0.2 sum to 0.4. The filter channel is
            // not summed and stays at its initial value.
            sum.red() += wt.weight * layer.red();
            sum.green() += wt.weight * layer.green();
            sum.blue() += wt.weight * layer.blue();
            sum.transmit() += wt.weight * layer.transmit();
        }
    }

    // Media is applied once to the finished sum, not per texture, and before the sum joins colour,
    // so that it leaves the caller's earlier contributions alone.
    if (!photonPass && (qualityFlags & kQualityMedia) != 0 && !ray.GetInteriors().empty() &&
        ray.IsHollowRay())
    {
        RGBColour rgb = sum.rgb();
        float transmit = sum.transmit();
        media.ComputeMedia(ray.GetInteriors(), ray, isect, rgb, transmit, ticket);
        sum.SetRGB(rgb);
        sum.transmit() = transmit;
    }

    colour += sum;
}

// Outside the photon pass resultColour is overwritten; in the photon pass it brings in the
// photon's share. The recursion ends at a plain or absent pattern, at a missing texture or at an
// empty map. On the way down ipoint is warped level by level while rawnormal stays as it is, which
// is why the warps are collected for LayerNormal.
void Trace::ComputeOneTextureColour(RGBFTColour& resultColour, const Texture_Struct* texture,
                                    TextureVector& warps, const Vector3d& ipoint, const Vector3d& rawnormal,
                                    const Ray& ray, float weight, Intersection& isect, bool shadowflag,
                                    bool photonPass, TraceTicket& ticket)
{
    // A texture-map entry without a texture shows black and takes no photon.
    if (texture == nullptr)
    {
        if (!photonPass)
            resultColour.Clear();
        return;
    }

    const WarpDepth restoreWarps(warps);
    // Relies on the numeric order of the pattern types: those up to PlainPattern add no warp. The
    // push must follow the guard above, which would otherwise record a depth that includes this
    // texture and leave it on the list.
    if (texture->pattern.type > PlainPattern)
        warps.push_back(texture);

    switch (texture->pattern.type)
    {
    case NoPattern:
        resultColour = RGBFTColour(1.0f, 1.0f, 1.0f, 1.0f, 1.0f);
        break;

    case PlainPattern:
        if (shadowflag)
            ComputeShadowTexture(resultColour, texture, warps, ipoint, rawnormal, ray, isect);
        else
            ComputeLightedTexture(resultColour, texture, warps, ipoint, rawnormal, ray, weight, isect,
                                  ticket);
        break;

    case AveragePattern:
    {
        Vector3d warped;
        Warp_EPoint(warped.data(), ipoint.data(), &texture->pattern);
        ComputeAverageTextureColours(resultColour, texture, warps, warped, rawnormal, ray, weight, isect,
                                     shadowflag, photonPass, ticket);
        break;
    }

    case UVMappingPattern:
    {
        const Blend_Map_Struct* map = texture->pattern.blend_map;
        if (map == nullptr || map->entries == nullptr || map->entry_count <= 0)
        {
            if (!photonPass)
                resultColour.Clear();
            break;
        }
        // The coordinates are asked from the object here because isect.uv is filled in only for
        // objects with the uv mapping flag. Only the first map entry is used, and it starts from
        // the fresh uv point instead of the point passed in.
        double uv[2];
        isect.object->UVCoord(uv, &isect, threadData);
        const Vector3d uvPoint(uv[0], uv[1], 0.0);
        ComputeOneTextureColour(resultColour, map->entries[0].vals.texture, warps, uvPoint, rawnormal, ray,
                                weight, isect, shadowflag, photonPass, ticket);
        break;
    }

    case BitmapPattern:
    {
        // The texture of a material map comes from the pixel of its image.
        Vector3d warped;
        Warp_EPoint(warped.data(), ipoint.data(), &texture->pattern);
        // The chosen texture is evaluated at the warped point, so it follows this pattern's warps.
        // A null result is caught by the test at the top of the recursive call.
        const Texture_Struct* material = material_map(warped.data(), texture);
        ComputeOneTextureColour(resultColour, material, warps, warped, rawnormal, ray, weight, isect,
                                shadowflag, photonPass, ticket);
        break;
    }

    default:
    {
        Vector3d warped;
        Warp_EPoint(warped.data(), ipoint.data(), &texture->pattern);
        const double value = Evaluate_TPat(&texture->pattern, warped.data(), &isect, &ray, threadData);

        const Blend_Map_Entry* prev = nullptr;
        const Blend_Map_Entry* cur = nullptr;
        // Finds the entries on either side of the pattern value. Equal pointers mean that a single
        // entry applies, and then the division by the difference of their values has to be
        // skipped.
        Search_Blend_Map(value, texture->pattern.blend_map, &prev, &cur);
        if (cur == nullptr)
        {
            if (!photonPass)
                resultColour.Clear();
            break;
        }

        if (!photonPass)
        {
            ComputeOneTextureColour(resultColour, cur->vals.texture, warps, warped, rawnormal, ray, weight,
                                    isect, shadowflag, false, ticket);
            if (prev != cur)
            {
                RGBFTColour below;
                ComputeOneTextureColour(below, prev->vals.texture, warps, warped, rawnormal, ray, weight,
                                        isect, shadowflag, false, ticket);
                // With entries at 0.2 and 0.6, a value of 0.3 gives f = 0.25: a quarter of the
                // upper texture and three quarters of the lower.
                const float f = float((value - prev->value) / double(cur->value - prev->value));
                resultColour = below * (1.0f - f) + resultColour * f;
            }
        }
        else if (prev == cur)
        {
            ComputeOneTextureColour(resultColour, cur->vals.texture, warps, warped, rawnormal, ray, weight,
                                    isect, shadowflag, true, ticket);
        }
        else
        {
            // The same fraction divides the photon: at f = 0.25 a red of 0.8 sends 0.2 to the
            // upper texture and 0.6 to the lower, so the shares add up to what came in. Each child
            // works on a copy because it may overwrite its argument, and resultColour is read
            // again for the second share.
            const double f = (value - prev->value) / double(cur->value - prev->value);
            RGBFTColour share(resultColour);
            share.SetRGB(resultColour.rgb() * float(f));
            ComputeOneTextureColour(share, cur->vals.texture, warps, warped, rawnormal, ray, weight, isect,
                                    shadowflag, true, ticket);
            share = resultColour;
            share.SetRGB(resultColour.rgb() * float(1.0 - f));
            ComputeOneTextureColour(share, prev->vals.texture, warps, warped, rawnormal, ray, weight, isect,
                                    shadowflag, true, ticket);
        }
        break;
    }
    }
}

// Here the entry values serve as weights, not as positions along a pattern, and they need not sum
// to 1. The point arrives already warped and is the same for all entries.
void Trace::ComputeAverageTextureColours(RGBFTColour& resultColour, const Texture_Struct* texture,
                                         TextureVector& warps, const Vector3d& ipoint,
                                         const Vector3d& rawnormal, const Ray& ray, float weight,
                                         Intersection& isect, bool shadowflag, bool photonPass,
                                         TraceTicket& ticket)
{
    const Blend_Map_Struct* map = texture->pattern.blend_map;
    const int count = (map != nullptr && map->entries != nullptr) ? map->entry_count : 0;

    if (photonPass)
    {
        // The total must be known before the first share is handed down, as a photon cannot be
        // rescaled afterwards. Values of 1 and 3 give shares of 0.25 and 0.75.
        float total = 0.0f;
        for (int i = 0; i < count; ++i)
            total += map->entries[i].value;
        // Entries that weigh nothing in sum take no share of the photon.
        if (total == 0.0f)
            return;
        for (int i = 0; i < count; ++i)
        {
            RGBFTColour share(resultColour);
            share.SetRGB(resultColour.rgb() * (map->entries[i].value / total));
            ComputeOneTextureColour(share, map->entries[i].vals.texture, warps, ipoint, rawnormal, ray,
                                    weight, isect, shadowflag, true, ticket);
        }
        return;
    }

    resultColour.Clear();
    float total = 0.0f;
    for (int i = 0; i < count; ++i)
    {
        RGBFTColour entry;
        ComputeOneTextureColour(entry, map->entries[i].vals.texture, warps, ipoint, rawnormal, ray, weight,
                                isect, shadowflag, false, ticket);
        // Weighted first and divided once after the loop: values of 1 and 3 on reds of 0.8 and 0.4
        // give (0.8 + 1.2) / 4 = 0.5.
        resultColour += entry * map->entries[i].value;
        total += map->entries[i].value;
    }
    // Entries whose values sum to nothing average to black.
    if (total != 0.0f)
        resultColour /= total;
    else
        resultColour.Clear();
}

// Perturbs the normal in the space of the enclosing patterns: the normal is carried through their
// warps, bent there, and brought back. The point is expected to be warped already, so only the
// normal is converted here.
Vector3d Trace::LayerNormal(const Texture_Struct* layer, const TextureVector& warps, const Vector3d& ipoint,
                            const Vector3d& rawnormal, const Ray& ray, Intersection& isect) const
{
    Vector3d normal = rawnormal;
    if ((qualityFlags & kQualityNormals) == 0 || layer->tnormal == nullptr)
        return normal;
    // Outermost pattern first, the order in which the point was warped; the loop after the
    // perturbation runs backwards, because nested warps have to be undone innermost first.
    for (const Texture_Struct* w : warps)
        Warp_Normal(normal.data(), normal.data(), &w->pattern,
                    (w->pattern.flags & PATFLAG_NO_BUMP_SCALE) != 0);
    Perturb_Normal(normal.data(), layer->tnormal, ipoint.data(), &isect, &ray, threadData);
    // A normal of length zero is left alone, since normalizing it would divide by zero.
    if ((layer->tnormal->pattern.flags & PATFLAG_NO_BUMP_SCALE) != 0 && normal.length() != 0.0)
        normal.normalize();
    for (auto w = warps.rbegin(); w != warps.rend(); ++w)
        UnWarp_Normal(normal.data(), normal.data(), &(*w)->pattern,
                      ((*w)->pattern.flags & PATFLAG_NO_BUMP_SCALE) != 0);
    return normal;
}

// The filter starts at white and each layer multiplies into it, so a single opaque layer makes the
// pigment part black.
void Trace::ComputeShadowTexture(RGBFTColour& filtercolour, const Texture_Struct* layers,
                                 TextureVector& warps, const Vector3d& ipoint, const Vector3d& rawnormal,
                                 const Ray& ray, Intersection& isect)
{
    RGBColour filter(1.0f);
    const Interior* interior = isect.object != nullptr ? isect.object->interior : nullptr;

    for (const Texture_Struct* layer = layers; layer != nullptr; layer = Next_Layer(layer))
    {
        RGBFTColour pigment;
        // A layer without a pigment, or one for which Compute_Pigment returns false, leaves the
        // filter as it is.
        if (layer->pigment != nullptr &&
            Compute_Pigment(pigment, layer->pigment, ipoint.data(), &isect, &ray, threadData))
        {
            // A red of 0.5 with filter 0.6 and transmit 0.2 lets through 0.5 * 0.6 + 0.2 = 0.5.
            filter *= pigment.rgb() * pigment.filter() + pigment.transmit();
        }

        if (interior != nullptr && interior->caustics != 0.0f)
        {
            const Vector3d normal = LayerNormal(layer, warps, ipoint, rawnormal, ray, isect);
            // For a positive caustics value the factor runs from 1 at a grazing ray to 2 for a ray
            // along a unit normal: a cosine of 0.5 with caustics 2 gives 1.25. The filter can
            // therefore rise above 1. It uses the perturbed normal, so bumps shape the pattern of
            // light.
            filter *=
                float(1.0 + std::pow(std::fabs(dot(normal, ray.Direction())), double(interior->caustics)));
        }
    }

    RGBColour attenuation(1.0f);
    // The depth of the hit is a way through this interior only if the ray is inside it. The fade
    // belongs to that way and not to the layers, so it is applied once, after the loop.
    if (interior != nullptr && ray.IsInterior(interior) && InteriorFades(*interior))
        attenuation = InteriorFade(*interior, isect.depth);

    // With filter 1 and transmit 0 the colour channels carry the whole result.
    filtercolour = RGBFTColour(filter * attenuation, 1.0f, 0.0f);
}

} // namespace qel
