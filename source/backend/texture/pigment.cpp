/*
 * Builds, copies, completes, evaluates and frees pigment chains. Post_Pigment prepares a parsed
 * chain: it fills in default maps and notes possible transparency in the header's flags.
 * Compute_Pigment then picks the evaluation by pattern type; averages, uv mappings and patterns go
 * through helpers that call it again when the map's entries are pigments. Averages and patterns
 * hand their warped point down, so an entry's own warps act on top of those of its parent. One
 * call answers for one layer, and Evaluate_Density_Pigment multiplies the layers of a chain.
 */
#include "backend/texture/pigment.h"

#include <cmath>
#include <new>

#include "backend/colour/blendmap.h"
#include "backend/pattern/imagemap.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

namespace
{

// Filter or transmit beyond this makes a pigment possibly transparent.
constexpr double kTransparencyEpsilon = 1e-10;

// Weights whose sum is this small against their magnitudes average equally.
constexpr double kAverageWeightEpsilon = 1e-6;

// The link points at a pattern header, not at a pigment. The cast holds only because pattern is
// the first member of Pigment_Struct, so that both share one address; a member placed before it
// would break the chain walks. A null link stays null and ends the walk.
Pigment_Struct* NextLayer(const Pigment_Struct* pigment)
{
    return reinterpret_cast<Pigment_Struct*>(pigment->pattern.next);
}

// Channel 3 is filter and channel 4 is transmit. The sign is dropped, so -0.5 counts as possibly
// transparent just as 0.5 does.
bool HasFilterTransmit(const float colour[5])
{
    return std::fabs(static_cast<double>(colour[3])) > kTransparencyEpsilon ||
           std::fabs(static_cast<double>(colour[4])) > kTransparencyEpsilon;
}

bool HasFilterTransmit(const RGBFTColour& colour)
{
    return std::fabs(static_cast<double>(colour.filter())) > kTransparencyEpsilon ||
           std::fabs(static_cast<double>(colour.transmit())) > kTransparencyEpsilon;
}

void SetColour(RGBFTColour& colour, const float channels[5])
{
    for (int i = 0; i < 5; ++i)
        colour[i] = channels[i];
}

// The map a patterned pigment of this kind uses when it has none of its own.
Blend_Map_Struct* DefaultMap(unsigned short type)
{
    // The result is the address of a shared global map, not a copy, so pigments of one kind
    // without a map of their own point at the same entries. A kind that has no case here gets
    // Gray_Default_Map.
    switch (type)
    {
    case CheckerPattern:
    case ObjectPattern:
        return &Check_Default_Map;
    case BrickPattern:
        return &Brick_Default_Map;
    case CubicPattern:
        return &Cubic_Default_Map;
    case SquarePattern:
        return &Square_Default_Map;
    case TriangularPattern:
        return &Triangular_Default_Map;
    case HexagonPattern:
        return &Hex_Default_Map;
    case BozoPattern:
        return &Bozo_Default_Map;
    case MarblePattern:
        return &Marble_Default_Map;
    case WoodPattern:
        return &Wood_Default_Map;
    case AgatePattern:
        return &Agate_Default_Map;
    case MandelPattern:
        return &Mandel_Default_Map;
    case RadialPattern:
        return &Radial_Default_Map;
    default:
        return &Gray_Default_Map;
    }
}

// Decides which member of an entry's vals may be read: vals.pigment for these two map types,
// vals.colour in the callers' other branch.
bool HoldsPigments(const Blend_Map_Struct* map)
{
    return map->map_type == PigmentBlendMap || map->map_type == DensityBlendMap;
}

// The colour of one entry of a map; false where an entry pigment found none.
bool EntryColour(RGBFTColour& colour, const Blend_Map_Struct* map, const Blend_Map_Entry* entry,
                 const double point[3], const Intersection* isect, const Ray* ray, SceneThreadData* thread)
{
    if (!HoldsPigments(map))
    {
        SetColour(colour, entry->vals.colour);
        return true;
    }
    colour.Clear();
    return Compute_Pigment(colour, entry->vals.pigment, point, isect, ray, thread);
}

// The weighted mean of the entry pigments, weighted by entry value. Without
// entry pigments, or with weights that cancel out (or are all 0), there is
// nothing to average: the result is black, never a division by zero.
void AverageColour(RGBFTColour& colour, const Pigment_Struct* pigment, const double point[3],
                   const Intersection* isect, const Ray* ray, SceneThreadData* thread)
{
    const Blend_Map_Struct* map = pigment->pattern.blend_map;
    // Set before the checks, so that the early return and weights that cancel out both leave black
    // behind.
    colour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    if (map == nullptr || map->entries == nullptr || map->entry_count <= 0 || !HoldsPigments(map))
        return;
    double warped[3];
    Warp_EPoint(warped, point, &pigment->pattern);

    double weighted[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    double weightSum = 0.0;
    double weightMagnitude = 0.0;
    for (int i = 0; i < map->entry_count; ++i)
    {
        const Blend_Map_Entry& entry = map->entries[i];
        RGBFTColour part;
        // The return value is ignored: an entry whose image map misses the point still adds its
        // weight to the sum.
        Compute_Pigment(part, entry.vals.pigment, warped, isect, ray, thread);
        const double weight = static_cast<double>(entry.value);
        for (int c = 0; c < 5; ++c)
            weighted[c] += weight * static_cast<double>(part[c]);
        weightSum += weight;
        weightMagnitude += std::fabs(weight);
    }
    // Weights 1 and 3 with reds 0 and 1 give 3 / 4 = 0.75. Weights 1 and -1 give a sum of 0
    // against a magnitude of 2, which is not above 2e-6, so the division is skipped. Measuring
    // against the magnitude keeps the test independent of the scale of the weights.
    if (std::fabs(weightSum) > kAverageWeightEpsilon * weightMagnitude && weightMagnitude > 0.0)
        for (int c = 0; c < 5; ++c)
            colour[c] = static_cast<float>(weighted[c] / weightSum);
}

bool UVMappedColour(RGBFTColour& colour, const Pigment_Struct* pigment, const Intersection* isect,
                    const Ray* ray, SceneThreadData* thread)
{
    // The uv coordinates come from the hit, so without one there is no point to evaluate at.
    if (isect == nullptr)
        throw qel_base::Exception("Compute_Pigment", __FILE__, __LINE__,
                                  "The 'uv_mapping' pattern cannot be used as part of a pigment function!");
    const Blend_Map_Struct* map = pigment->pattern.blend_map != nullptr ? pigment->pattern.blend_map
                                                                        : DefaultMap(pigment->pattern.type);
    if (map->entries == nullptr || map->entry_count <= 0)
    {
        colour.Clear();
        return true;
    }
    // No pattern value is computed for a uv mapping: only the first entry counts, and its value is
    // not read.
    if (!HoldsPigments(map))
    {
        SetColour(colour, map->entries[0].vals.colour);
        return true;
    }
    // The pair stored in the hit is the starting value. It stands as it is when the hit names no
    // object; otherwise UVCoord is given the pair to fill in.
    double uv[2] = {isect->uv[0], isect->uv[1]};
    if (isect->object != nullptr)
        isect->object->UVCoord(uv, isect, thread);
    const double point[3] = {uv[0], uv[1], 0.0};
    colour.Clear();
    Compute_Pigment(colour, map->entries[0].vals.pigment, point, isect, ray, thread);
    return true;
}

bool PatternedColour(RGBFTColour& colour, const Pigment_Struct* pigment, const double point[3],
                     const Intersection* isect, const Ray* ray, SceneThreadData* thread)
{
    // The same fallback as in Post_Pigment, so a pigment that has not been completed still finds a
    // map.
    const Blend_Map_Struct* map = pigment->pattern.blend_map != nullptr ? pigment->pattern.blend_map
                                                                        : DefaultMap(pigment->pattern.type);
    double warped[3];
    Warp_EPoint(warped, point, &pigment->pattern);
    const double value = Evaluate_TPat(&pigment->pattern, warped, isect, ray, thread);

    const Blend_Map_Entry* prev = nullptr;
    const Blend_Map_Entry* cur = nullptr;
    Search_Blend_Map(value, map, &prev, &cur);
    // No entry for this value counts as a found, cleared colour, not as a miss.
    if (cur == nullptr)
    {
        colour.Clear();
        return true;
    }
    bool found = EntryColour(colour, map, cur, warped, isect, ray, thread);
    // One entry alone covers the value. Returning here also keeps the division below from running
    // with a difference of 0. Until then colour holds the upper entry, which the blend reads.
    if (prev == cur)
        return found;

    RGBFTColour low;
    // The call stands left of the || on purpose: with the operands swapped, a found upper entry
    // would short-circuit it and low would never be filled.
    found = EntryColour(low, map, prev, warped, isect, ray, thread) || found;
    const double low_value = static_cast<double>(prev->value);
    // Linear position between the two entries. With entries at 0.2 and 0.6 and a value of 0.3, f
    // is 0.1 / 0.4 = 0.25, so reds 0 (low) and 1 (upper) blend to 0.25.
    const double f = (value - low_value) / (static_cast<double>(cur->value) - low_value);
    for (int c = 0; c < 5; ++c)
        colour[c] = static_cast<float>(static_cast<double>(low[c]) +
                                       (static_cast<double>(colour[c]) - static_cast<double>(low[c])) * f);
    // One found entry is enough for the blend to count as found.
    return HoldsPigments(map) ? found : true;
}

// Counterpart of the placement new in Create_Pigment: the destructor is run by hand and the memory
// goes back to the tracked allocator, which a plain delete would bypass.
void FreePigment(Pigment_Struct* pigment)
{
    pigment->~Pigment_Struct();
    QEL_FREE(pigment);
}

} // namespace

Heap_Colour* Create_Colour()
{
    // The memory comes from the tracked allocator and the object is constructed in place, so
    // Destroy_Colour has to undo the two steps separately and in reverse order.
    void* memory = QEL_MALLOC(sizeof(Heap_Colour), "color");
    return new (memory) Heap_Colour();
}

Heap_Colour* Copy_Colour(const Heap_Colour* colour)
{
    if (colour == nullptr)
        return nullptr;
    Heap_Colour* copy = Create_Colour();
    *copy = *colour;
    return copy;
}

void Destroy_Colour(Heap_Colour* colour)
{
    if (colour == nullptr)
        return;
    colour->~Heap_Colour();
    QEL_FREE(colour);
}

Pigment_Struct* Create_Pigment()
{
    // Zeroed so that the kind's data of a fresh pigment holds no pointers.
    void* memory = QEL_CALLOC(1, sizeof(Pigment_Struct), "pigment");
    Pigment_Struct* pigment = new (memory) Pigment_Struct();
    Init_TPat_Fields(&pigment->pattern);
    pigment->colour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    // The -1 channels mark the quick colour as unset; Compute_Pigment compares against exactly
    // this value.
    pigment->quick_colour = RGBFTColour(-1.0f, -1.0f, -1.0f, 0.0f, 0.0f);
    return pigment;
}

Pigment_Struct* Copy_Pigment(const Pigment_Struct* pigment)
{
    Pigment_Struct* head = nullptr;
    Pigment_Struct* tail = nullptr;
    // Layers are copied first to last and appended at the tail, so the copy keeps their order. A
    // null pigment skips the loop and returns null.
    for (const Pigment_Struct* layer = pigment; layer != nullptr; layer = NextLayer(layer))
    {
        Pigment_Struct* copy = Create_Pigment();
        try
        {
            Copy_TPat_Fields(&copy->pattern, &layer->pattern);
        }
        catch (...)
        {
            // The failed copy is not linked into the new chain yet, so it and the chain built so
            // far are freed separately before the error goes on.
            Destroy_Pigment(copy);
            Destroy_Pigment(head);
            throw;
        }
        if (layer->pattern.type == PlainPattern)
            copy->colour = layer->colour;
        copy->quick_colour = layer->quick_colour;
        if (tail == nullptr)
            head = copy;
        else
            tail->pattern.next = &copy->pattern;
        tail = copy;
    }
    return head;
}

void Destroy_Pigment(Pigment_Struct* pigment)
{
    // Iterative, so that a long chain cannot exhaust the stack.
    while (pigment != nullptr)
    {
        // The link is read before the layer is freed, then cleared so that the header is destroyed
        // without a connection to the rest of the chain.
        Pigment_Struct* next = NextLayer(pigment);
        pigment->pattern.next = nullptr;
        Destroy_TPat_Fields(&pigment->pattern);
        FreePigment(pigment);
        pigment = next;
    }
}

bool Post_Pigment(Pigment_Struct* pigment)
{
    if (pigment == nullptr)
        throw qel_base::Exception("Post_Pigment", __FILE__, __LINE__, "Missing pigment");
    // A pigment shared by several maps is completed on the first visit; later visits only read the
    // stored answer.
    if (pigment->pattern.flags & PATFLAG_FINISHED)
        return (pigment->pattern.flags & PATFLAG_FILTER_TRANSMIT) != 0;

    Pattern_Struct& header = pigment->pattern;
    if (header.type == NoPattern)
    {
        header.type = PlainPattern;
        pigment->colour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    }
    // Set before the entries and the next layer are visited, so that reaching this pigment again
    // through them ends at the check above.
    header.flags |= PATFLAG_FINISHED;

    switch (header.type)
    {
    case PlainPattern:
        // A plain colour ignores warps.
        Destroy_Warps(header.warps);
        // Cleared because Destroy_Pigment later passes this same header to Destroy_TPat_Fields.
        header.warps = nullptr;
        break;
    // These two may keep a null map: AverageColour answers black without one, and an image map
    // reads its image instead.
    case AveragePattern:
    case BitmapPattern:
        break;
    default:
        if (header.blend_map == nullptr)
            header.blend_map = DefaultMap(header.type);
        break;
    }

    bool transparent = HasFilterTransmit(pigment->colour);
    // Around an image used once the surface is clear; inside it, the image's
    // own pixels may be.
    if (header.type == BitmapPattern && header.vals.image != nullptr &&
        (header.vals.image->once || !is_image_opaque(header.vals.image)))
        transparent = true;
    if (const Blend_Map_Struct* map = header.blend_map)
    {
        switch (map->map_type)
        {
        case PigmentBlendMap:
        case DensityBlendMap:
            // Every entry is completed, not only up to the first clear one.
            for (int i = 0; i < map->entry_count; ++i)
                if (Post_Pigment(map->entries[i].vals.pigment))
                    transparent = true;
            break;
        case ColourBlendMap:
            for (int i = 0; i < map->entry_count; ++i)
                if (HasFilterTransmit(map->entries[i].vals.colour))
                    transparent = true;
            break;
        default:
            throw qel_base::Exception("Post_Pigment", __FILE__, __LINE__,
                                      "A pigment cannot use a normal, slope or texture map.");
        }
    }
    if (transparent)
        header.flags |= PATFLAG_FILTER_TRANSMIT;

    // The next layer keeps its own flag. Its result is dropped, since the return value speaks for
    // this layer only.
    if (Pigment_Struct* next = NextLayer(pigment))
        Post_Pigment(next);
    return transparent;
}

bool Compute_Pigment(RGBFTColour& colour, const Pigment_Struct* pigment, const double point[3],
                     const Intersection* isect, const Ray* ray, SceneThreadData* thread)
{
    // Tested before the type, so a set quick colour also skips the pattern, the image and the
    // uv_mapping error. Entry pigments pass through here too and use their own quick colours.
    // Comparing floats exactly is sound because -1 has an exact float representation.
    if (thread != nullptr && (thread->qualityFlags & kQualityQuickColour) != 0 &&
        pigment->quick_colour.red() != -1.0f && pigment->quick_colour.green() != -1.0f &&
        pigment->quick_colour.blue() != -1.0f)
    {
        colour = pigment->quick_colour;
        return true;
    }

    switch (pigment->pattern.type)
    {
    case NoPattern:
        colour.Clear();
        return true;
    case PlainPattern:
        colour = pigment->colour;
        return true;
    case AveragePattern:
        AverageColour(colour, pigment, point, isect, ray, thread);
        return true;
    case UVMappingPattern:
        return UVMappedColour(colour, pigment, isect, ray, thread);
    case BitmapPattern:
    {
        double warped[3];
        Warp_EPoint(warped, point, &pigment->pattern);
        // Cleared first, so that a point outside the image does not leave the caller's old colour
        // in place through this function.
        colour.Clear();
        return image_map(warped, pigment, colour);
    }
    default:
        return PatternedColour(colour, pigment, point, isect, ray, thread);
    }
}

void Evaluate_Density_Pigment(const Pigment_Struct* chain, const Vector3d& point, RGBColour& colour,
                              SceneThreadData* thread)
{
    // White is the neutral start of the product, and it is the result for a null chain. Two layers
    // with reds 0.5 and 0.4 give 0.2.
    colour = RGBColour(1.0f, 1.0f, 1.0f);
    const double where[3] = {point[0], point[1], point[2]};
    for (const Pigment_Struct* layer = chain; layer != nullptr; layer = NextLayer(layer))
    {
        RGBFTColour layerColour;
        // There is no hit to pass, so a uv-mapped layer without a quick colour in force raises the
        // error of UVMappedColour.
        Compute_Pigment(layerColour, layer, where, nullptr, nullptr, thread);
        colour.red() *= layerColour.red();
        colour.green() *= layerColour.green();
        colour.blue() *= layerColour.blue();
    }
}

} // namespace qel
