/*
 * Builds the lookup tables that pattern evaluation reads, and manages the life of a pattern header
 * from initialisation through copying and transforming to destruction. The type field decides
 * which member of vals is live, so copy and destroy both switch on it, and type and vals have to
 * change together. The translate, rotate and scale functions build a matrix on the stack and hand
 * it to Transform_Tpattern, which folds it into the head of the warp list. The blend-map search
 * and the noise-generator choice only read their arguments. The tables must be filled before the
 * first pattern is evaluated.
 */
#include "backend/pattern/pattern.h"

#include "backend/colour/blendmap.h"
#include "backend/math/matrices.h"
#include "backend/pattern/densityfile.h"
#include "backend/pattern/imagemap.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/support/randomsequences.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnpcode.h"
#include "base/errors.h"

namespace qel
{

double PatternRandsTable[kPatternRandsSize];
// Rows are packed as a triangle: 34 rows take 34 * 35 / 2 = 595 entries.
int BinomialCoefficients[kFractalBinomialRows * (kFractalBinomialRows + 1) / 2];
int CrackleCubeTable[kCrackleCubeSize][3];

namespace
{

// A plain flag without a lock, so the first call has to finish before other threads start.
bool gPatternGeneratorsReady = false;

} // namespace

void InitializePatternGenerators()
{
    if (gPatternGeneratorsReady)
        return;
    const RandomDoubleSequence sequence(0.0, 1.0, kPatternRandsSize);
    for (int i = 0; i < kPatternRandsSize; ++i)
        PatternRandsTable[i] = sequence(static_cast<std::uint64_t>(i));

    // Pascal's triangle, then the signs of i^j folded in.
    BinomialCoefficients[0] = 1;
    // Each row is summed from the one above, so the rows must be built in ascending order. The
    // largest entry, C(33, 16) = 1166803110, still fits a 32-bit int; row 34 would not.
    for (int k = 1; k < kFractalBinomialRows; ++k)
    {
        int* row = BinomialCoefficients + k * (k + 1) / 2;
        const int* above = BinomialCoefficients + (k - 1) * k / 2;
        row[0] = 1;
        row[k] = 1;
        for (int j = 1; j < k; ++j)
            row[j] = above[j - 1] + above[j];
    }
    // The signs wait until the triangle is complete, because a negated entry would spoil the sums
    // of the next row. Row 2 turns from 1, 2, 1 into 1, 2, -1, matching (a + bi)^2 = a^2 - b^2 +
    // 2abi.
    for (int k = 1; k < kFractalBinomialRows; ++k)
        for (int j = 0; j <= k; ++j)
            if (j % 4 == 2 || j % 4 == 3)
                BinomialCoefficients[k * (k + 1) / 2 + j] = -BinomialCoefficients[k * (k + 1) / 2 + j];

    int n = 0;
    for (int x = -2; x <= 2; ++x)
        for (int y = -2; y <= 2; ++y)
        {
            // Counts how many of x and y have magnitude 2. Two of them rule the column out, and
            // one leaves z only -1 to 1. That gives 9 columns of 5 and 12 columns of 3, 45 + 36 =
            // 81 entries, exactly the table size.
            const int big = (x == -2 || x == 2) + (y == -2 || y == 2);
            if (big == 2)
                continue;
            const int reach = big == 0 ? 2 : 1;
            for (int z = -reach; z <= reach; ++z)
            {
                CrackleCubeTable[n][0] = x;
                CrackleCubeTable[n][1] = y;
                CrackleCubeTable[n][2] = z;
                ++n;
            }
        }
    gPatternGeneratorsReady = true;
}

// Overwrites the pointers without freeing what they held, so it is meant for a fresh record. As
// vals stays unset, an owning kind's member must be written before the record is destroyed.
void Init_TPat_Fields(Pattern_Struct* pattern)
{
    pattern->type = NoPattern;
    pattern->wave_type = RampWave;
    pattern->flags = 0;
    pattern->references = 1;
    pattern->frequency = 1.0f;
    pattern->phase = 0.0f;
    pattern->exponent = 1.0f;
    pattern->warps = nullptr;
    pattern->next = nullptr;
    pattern->blend_map = nullptr;
}

// Clones the owned parts into locals, assigns the whole struct, then replaces the pointers that
// still lead to the source's data. Whatever dst owned before is overwritten, not freed.
void Copy_TPat_Fields(Pattern_Struct* dst, const Pattern_Struct* src)
{
    // Everything that can fail comes first, so that a failure leaves dst alone.
    Warps_Struct* warps = Copy_Warps(src->warps);
    ObjectBase* object = nullptr;
    Pigment_Struct* pigment = nullptr;
    Density_file_Struct* densityFile = nullptr;
    FunctionID* function = nullptr;
    try
    {
        // At most one of these branches runs, so if it throws, the warps are the only finished
        // clone left to release.
        if (src->type == ObjectPattern && src->vals.object != nullptr)
            object = Copy_Object(src->vals.object);
        else if (src->type == PigmentPattern)
            pigment = Copy_Pigment(src->vals.pigment);
        else if (src->type == DensityFilePattern)
            densityFile = Copy_Density_File(src->vals.density_file);
        else if (src->type == FunctionPattern && src->vals.function.function_id != nullptr)
            function = Copy_FunctionID(src->vals.function.function_vm, src->vals.function.function_id);
    }
    catch (...)
    {
        Destroy_Warps(warps);
        throw;
    }

    *dst = *src;
    // These lines must follow the struct assignment, which has just made dst point at the source's
    // warps and next layer.
    dst->warps = warps;
    dst->next = nullptr;
    dst->blend_map = Copy_Blend_Map(src->blend_map);
    switch (src->type)
    {
    case ObjectPattern:
        dst->vals.object = object;
        break;
    case PigmentPattern:
        dst->vals.pigment = pigment;
        break;
    case BitmapPattern:
    case ImagePattern:
        dst->vals.image = Copy_Image(src->vals.image);
        break;
    case DensityFilePattern:
        dst->vals.density_file = densityFile;
        break;
    case FunctionPattern:
        // The struct assignment already brought over function_vm and context_slot, so the copy
        // runs in the same context slot as its source.
        dst->vals.function.function_id = function;
        break;
    default:
        break;
    }
}

// Relies on type still being the kind that vals was filled for; a changed type would release the
// wrong union member.
void Destroy_TPat_Data(Pattern_Struct* pattern)
{
    switch (pattern->type)
    {
    case ObjectPattern:
        Destroy_Object(pattern->vals.object);
        pattern->vals.object = nullptr;
        break;
    case PigmentPattern:
        Destroy_Pigment(pattern->vals.pigment);
        pattern->vals.pigment = nullptr;
        break;
    case BitmapPattern:
    case ImagePattern:
        Destroy_Image(pattern->vals.image);
        pattern->vals.image = nullptr;
        break;
    case DensityFilePattern:
        Destroy_Density_File(pattern->vals.density_file);
        pattern->vals.density_file = nullptr;
        break;
    case FunctionPattern:
        Destroy_FunctionID(pattern->vals.function.function_vm, pattern->vals.function.function_id);
        pattern->vals.function.function_id = nullptr;
        break;
    default:
        break;
    }
}

void Destroy_TPat_Fields(Pattern_Struct* pattern)
{
    Destroy_Warps(pattern->warps);
    pattern->warps = nullptr;
    Destroy_Blend_Map(pattern->blend_map);
    pattern->blend_map = nullptr;
    Destroy_TPat_Data(pattern);
}

void Translate_Tpattern(Pattern_Struct* pattern, const double vector[3])
{
    if (pattern == nullptr)
        return;
    // A stack transform is enough, as its matrix is composed into the warp's own and the pointer
    // is not kept.
    Transform_Struct transform;
    Compute_Translation_Transform(&transform, Vector3d(vector[0], vector[1], vector[2]));
    Transform_Tpattern(pattern, &transform);
}

void Rotate_Tpattern(Pattern_Struct* pattern, const double degrees[3])
{
    if (pattern == nullptr)
        return;
    Transform_Struct transform;
    Compute_Rotation_Transform(&transform, Vector3d(degrees[0], degrees[1], degrees[2]));
    Transform_Tpattern(pattern, &transform);
}

void Scale_Tpattern(Pattern_Struct* pattern, const double factors[3])
{
    if (pattern == nullptr)
        return;
    Transform_Struct transform;
    Compute_Scaling_Transform(&transform, Vector3d(factors[0], factors[1], factors[2]));
    Transform_Tpattern(pattern, &transform);
}

void Transform_Tpattern(Pattern_Struct* pattern, const Transform_Struct* transform)
{
    if (pattern == nullptr || transform == nullptr)
        return;
    // Only the head may absorb the transform, since merging past another warp would change the
    // order of the steps. Translate then scale leaves one warp; translate, turbulence, scale
    // leaves three, with the scale at the head.
    if (pattern->warps == nullptr || pattern->warps->type != TransformWarp)
    {
        Warps_Struct* warp = Create_Warp(TransformWarp);
        warp->next = pattern->warps;
        if (pattern->warps != nullptr)
            pattern->warps->prev = warp;
        pattern->warps = warp;
    }
    Compose_Transforms(&static_cast<Transform_Warp*>(pattern->warps)->transform, transform);
}

// A linear scan that expects entries in ascending order of value.
void Search_Blend_Map(double value, const Blend_Map_Struct* map, const Blend_Map_Entry** prev,
                      const Blend_Map_Entry** cur)
{
    if (map == nullptr || map->entries == nullptr || map->entry_count <= 0)
    {
        *prev = *cur = nullptr;
        return;
    }
    const Blend_Map_Entry* first = map->entries;
    const Blend_Map_Entry* last = first + (map->entry_count - 1);
    // Not-a-number, too, is not below the last value.
    if (!(value < static_cast<double>(last->value)))
    {
        *prev = *cur = last;
        return;
    }
    const Blend_Map_Entry* entry = first;
    // Needs no bounds test, because the last entry is already known to lie above value. With
    // entries 0, 0.5 and 1, a value of 0.75 stops at 1 and gives the pair 0.5 and 1, while 0.5
    // gives the middle entry twice.
    while (static_cast<double>(entry->value) < value)
        ++entry;
    *cur = entry;
    *prev = entry == first || static_cast<double>(entry->value) == value ? entry : entry - 1;
}

int GetNoiseGen(const Pattern_Struct* pattern, const SceneThreadData* thread)
{
    // Flags of 0x20 give generator 2; zero bits fall through to the scene's setting.
    const int own = (pattern->flags & PATFLAG_NOISE_GENERATOR) >> PATFLAG_NOISE_GENERATOR_SHIFT;
    if (own != 0)
        return own;
    if (thread == nullptr || thread->GetSceneData() == nullptr)
        return 2;
    return thread->GetSceneData()->noiseGenerator;
}

} // namespace qel
