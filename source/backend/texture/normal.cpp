/*
 * Perturbs a surface normal according to a pattern, and creates, copies, finishes and frees the
 * structs that describe such a pattern. Perturb_Normal is the entry point: it works on a copy of
 * the normal, takes point and normal through the pattern's warps, lets one helper per pattern type
 * bend the normal, then undoes the warp. A normal map, averaged or blended, calls Perturb_Normal
 * again for its entries, so maps can nest. Per-thread data supplies the wave sources and caches
 * the last facets neighbourhood. Post_Tnormal walks the same nesting to finish each struct once
 * and to hand a flag down to the entries.
 */
#include "backend/texture/normal.h"

#include <cmath>
#include <cstring>

#include "backend/colour/blendmap.h"
#include "backend/pattern/imagemap.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/warp.h"
#include "backend/render/ray.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/objectbase.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"

namespace qel
{

// Unit vectors to the corners of a regular tetrahedron. They sum to zero, so a pattern that has
// the same value at all four samples adds nothing to the normal.
const double Pyramid_Vect[4][3] = {{0.942809041, -0.333333333, 0.0},
                                   {-0.471404521, -0.333333333, 0.816496581},
                                   {-0.471404521, -0.333333333, -0.816496581},
                                   {0.0, 1.0, 0.0}};

namespace
{

// The offsets of the facets neighbourhood: every cell within two steps on
// each axis with at most one coordinate of magnitude 2, x outermost.
struct FacetOffsets
{
    // The loops fill exactly 81 slots: 27 cells with no coordinate of magnitude 2, and 3 axes x 2
    // signs x 9 = 54 with one. Widening the neighbourhood means enlarging this array and each
    // cube[81] with it.
    int count = 0;
    double offset[81][3];
    FacetOffsets()
    {
        for (int x = -2; x <= 2; ++x)
            for (int y = -2; y <= 2; ++y)
                for (int z = -2; z <= 2; ++z)
                {
                    const int twos = (x == -2 || x == 2) + (y == -2 || y == 2) + (z == -2 || z == 2);
                    if (twos > 1)
                        continue;
                    offset[count][0] = x;
                    offset[count][1] = y;
                    offset[count][2] = z;
                    ++count;
                }
    }
};

// Built once during static initialisation and only read afterwards, so render threads share it
// without a lock.
const FacetOffsets kFacetOffsets;

inline void Assign(double dst[3], const double src[3])
{
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}

inline double Dot(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Scales v to unit length; a zero or non-finite length leaves it alone.
inline void NormalizeInPlace(double v[3])
{
    const double length = std::sqrt(Dot(v, v));
    if (length == 0.0 || !std::isfinite(length))
        return;
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
}

inline bool IsFinite(const double v[3])
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The map type must be checked before vals.tnormal is read from an entry, because the same entries
// hold slopes, pigments or textures in other maps.
inline bool HasNormalMap(const Pattern_Struct& pattern)
{
    return pattern.blend_map != nullptr && pattern.blend_map->map_type == NormalBlendMap;
}

// Null maps, null entry arrays and negative counts all give 0, so callers can loop or test for
// emptiness without further checks.
inline int EntryCount(const Blend_Map_Struct* map)
{
    return map != nullptr && map->entries != nullptr && map->entry_count > 0 ? map->entry_count : 0;
}

// The pattern value at p reshaped by a slope map: the height of the cubic
// Hermite curve through the entries around the value, each with its slope.
double SlopeMapHeight(double value, const Blend_Map_Struct* map)
{
    if (EntryCount(map) == 0)
        return value;
    const Blend_Map_Entry* prev = nullptr;
    const Blend_Map_Entry* cur = nullptr;
    Search_Blend_Map(value, map, &prev, &cur);
    // One entry on both sides leaves no interval to interpolate, and the division below would be
    // by zero.
    if (prev == cur)
        return cur->vals.point_slope[0];
    const double t = (value - prev->value) / (static_cast<double>(cur->value) - prev->value);
    const double h0 = prev->vals.point_slope[0];
    const double s0 = prev->vals.point_slope[1];
    const double h1 = cur->vals.point_slope[0];
    const double s1 = cur->vals.point_slope[1];
    const double dh = h0 - h1;
    // The slopes are per unit of t, not per unit of pattern value. At t = 0 this gives h0 and at t
    // = 1 it gives h1. With heights 0 and 1 and both slopes 0, t = 0.25 gives 0.0625 * 3 -
    // 0.015625 * 2 = 0.15625, a smooth start rather than 0.25.
    return h0 + t * s0 + t * t * (-3.0 * dh - (2.0 * s0 + s1)) + t * t * t * (2.0 * dh + s0 + s1);
}

// The numeric gradient of the pattern value, sampled at the four corners of
// a tetrahedron around the point.
void GradientNormal(double N[3], const Tnormal_Struct* tnormal, const double T[3], const Intersection* hit,
                    const Ray* ray, SceneThreadData* thread)
{
    const double delta = tnormal->delta;
    // With no sampling distance the four samples coincide and the gradient is
    // zero; one that is not finite samples no points at all.
    if (delta == 0.0 || !std::isfinite(delta))
        return;
    // Dividing by delta cancels the growth of the height differences with the sampling distance,
    // so a linear pattern bends the normal equally for any delta. At delta 0.02 and amount 0.5 the
    // scale is -2.5. The minus sign tilts the normal away from rising values.
    const double scale = -5.0 * tnormal->amount * 0.02 / delta;
    const Blend_Map_Struct* slopeMap =
        tnormal->pattern.blend_map != nullptr && tnormal->pattern.blend_map->map_type == SlopeBlendMap
            ? tnormal->pattern.blend_map
            : nullptr;
    for (const double* d : Pyramid_Vect)
    {
        const double sample[3] = {T[0] + delta * d[0], T[1] + delta * d[1], T[2] + delta * d[2]};
        // The samples are taken in the already warped space of T, so delta is a distance in
        // pattern space, not in the scene.
        double h = Evaluate_TPat(&tnormal->pattern, sample, hit, ray, thread);
        if (slopeMap != nullptr)
            h = SlopeMapHeight(h, slopeMap);
        const double k = h * scale;
        N[0] += k * d[0];
        N[1] += k * d[1];
        N[2] += k * d[2];
    }
}

// Averages the perturbations of the normal map's entries, weighted by their
// values. Returns false, leaving N alone, when there is nothing to average
// (no normal map, no entries, or weights that sum to zero).
bool AverageNormal(double N[3], const Tnormal_Struct* tnormal, const double T[3], Intersection* hit,
                   const Ray* ray, SceneThreadData* thread)
{
    if (!HasNormalMap(tnormal->pattern))
        return false;
    const Blend_Map_Struct* map = tnormal->pattern.blend_map;
    const int count = EntryCount(map);
    double sum[3] = {0.0, 0.0, 0.0};
    double weights = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const Blend_Map_Entry& entry = map->entries[i];
        const double weight = entry.value;
        double n[3];
        // Each entry starts from the same incoming normal, so the entries' order does not affect
        // how they bend it. An entry with a null tnormal contributes that normal unchanged.
        Assign(n, N);
        Perturb_Normal(n, entry.vals.tnormal, T, hit, ray, thread);
        sum[0] += weight * n[0];
        sum[1] += weight * n[1];
        sum[2] += weight * n[2];
        weights += weight;
    }
    if (weights == 0.0)
        return false;
    // With weights 1 and 3 the second entry counts for 0.75. The mean is not brought back to unit
    // length here.
    N[0] = sum[0] / weights;
    N[1] = sum[1] / weights;
    N[2] = sum[2] / weights;
    return true;
}

// Adds one push per wave source, directed from the source to the point. Ripples use the same code
// with every frequency taken as 1. Without thread data there are no sources and the normal stays
// as it is.
void WavesNormal(double N[3], const Tnormal_Struct* tnormal, const double T[3], const SceneThreadData* thread,
                 bool useSourceFrequency)
{
    if (thread == nullptr || thread->waves == nullptr)
        return;
    const WaveTable& table = *thread->waves;
    const std::size_t count = table.size();
    const double sources = static_cast<double>(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        const Vector3d& source = table.sources[i];
        const double D[3] = {T[0] - source[0], T[1] - source[1], T[2] - source[2]};
        // A point exactly on a source has a zero D and gets no push; the substitute length only
        // keeps the division defined.
        double L = std::sqrt(Dot(D, D));
        if (L == 0.0)
            L = 1.0;
        const double f = useSourceFrequency ? table.frequencies[i] : 1.0;
        const double c =
            cycloidal(static_cast<double>(tnormal->pattern.phase) + tnormal->pattern.frequency * L * f);
        // Dividing by L makes D a unit direction, and dividing by the number of sources keeps the
        // total from growing with it. Dividing by f weakens fast waves: a source with frequency 2
        // pushes half as far as one with 1. A zero frequency would divide by zero, so that source
        // is skipped.
        const double denominator = sources * L * f;
        if (denominator == 0.0)
            continue;
        const double k = tnormal->amount * c / denominator;
        N[0] += k * D[0];
        N[1] += k * D[1];
        N[2] += k * D[2];
    }
}

// Sums ten octaves of noise, at scales 1 to 512, each weighted by the inverse of its scale. The
// absolute values keep octaves from cancelling, so a positive amount can only raise the normal's
// components.
void WrinklesNormal(double N[3], const Tnormal_Struct* tnormal, const double T[3])
{
    double sum[3] = {0.0, 0.0, 0.0};
    double scale = 1.0;
    for (int octave = 0; octave < 10; ++octave, scale *= 2.0)
    {
        const double p[3] = {T[0] * scale, T[1] * scale, T[2] * scale};
        double g[3];
        DNoise(g, p);
        sum[0] += std::fabs(g[0] / scale);
        sum[1] += std::fabs(g[1] / scale);
        sum[2] += std::fabs(g[2] / scale);
    }
    N[0] += tnormal->amount * sum[0];
    N[1] += tnormal->amount * sum[1];
    N[2] += tnormal->amount * sum[2];
}

// Pushes the normal along the offset from the centre of the unit cell around the point, by a
// strength that a cubic derives from the length of that offset and the two control values.
void QuiltedNormal(double N[3], const Tnormal_Struct* tnormal, const double T[3])
{
    double F[3];
    for (int i = 0; i < 3; ++i)
    {
        const double c = T[i];
        // A negative whole number counts as the top of the cell below it.
        const double whole = c >= 0.0 ? std::floor(c) : -1.0 - std::floor(-c);
        // The offset lies between -0.5 and 0.5 on each axis: 2.75 gives 0.25, and -0.3 gives -0.3
        // + 1 - 0.5 = 0.2.
        F[i] = c - whole - 0.5;
    }
    const double q = quilt_cubic(std::sqrt(Dot(F, F)), tnormal->pattern.vals.quilted.control0,
                                 tnormal->pattern.vals.quilted.control1);
    const double k = tnormal->amount * q;
    N[0] += k * F[0];
    N[1] += k * F[1];
    N[2] += k * F[2];
}

// The jittered points of the cells around the position's cell.
void FillFacetsCube(Vector3d cube[81], const double position[3])
{
    for (int i = 0; i < kFacetOffsets.count; ++i)
    {
        const double* o = kFacetOffsets.offset[i];
        const double p[3] = {position[0] + o[0], position[1] + o[1], position[2] + o[2]};
        double r[3];
        // The returned seed is not needed here; only the cell's jittered point is kept.
        PickInCube(p, r);
        cube[i] = Vector3d(r[0], r[1], r[2]);
    }
}

// The cube's point nearest to the position for the metric; the earlier of
// equally near points.
void NearestFacet(double result[3], const Vector3d cube[81], const double position[3], double metric)
{
    int nearest = 0;
    double best = 0.0;
    for (int i = 0; i < kFacetOffsets.count; ++i)
    {
        const double d[3] = {cube[i][0] - position[0], cube[i][1] - position[1], cube[i][2] - position[2]};
        // No root is taken, as only the order of the distances matters. For a difference of (3, 4,
        // 0), metric 2 compares 25 and metric 1 compares 7.
        const double distance = metric == 2.0
                                    ? Dot(d, d)
                                    : std::pow(std::fabs(d[0]), metric) + std::pow(std::fabs(d[1]), metric) +
                                          std::pow(std::fabs(d[2]), metric);
        if (i == 0 || distance < best)
        {
            nearest = i;
            best = distance;
        }
    }
    result[0] = cube[nearest][0];
    result[1] = cube[nearest][1];
    result[2] = cube[nearest][2];
}

// Flattens the normal into facets by using one jittered point for all positions nearest to it. The
// strength comes from coords; the amount of the tnormal is not read here.
void FacetsNormal(double N[3], const Tnormal_Struct* tnormal, const double T[3], SceneThreadData* thread)
{
    const double size = tnormal->pattern.vals.facets.size;
    const double coords = tnormal->pattern.vals.facets.coords;
    const double metric = tnormal->pattern.vals.facets.metric;

    NormalizeInPlace(N);
    // Sizes under 1e-6, zero and negative ones included, are treated as 1e-6 to keep the division
    // finite. A size of 0.1 multiplies the position by 10, giving smaller facets.
    const double inverseSize = size < 1e-6 ? 1e6 : 1.0 / size;
    double position[3];
    // With coords the cells divide space; without it they divide the directions of the unit
    // normal, so the facets follow the shape's curvature. This is why N must be normalised first.
    Assign(position, coords != 0.0 ? T : N);
    position[0] *= inverseSize;
    position[1] *= inverseSize;
    position[2] *= inverseSize;

    double jittered[3];
    const int seed = PickInCube(position, jittered);
    double point[3];
    if (thread == nullptr)
    {
        // Without thread data the neighbourhood is built afresh on the stack.
        Vector3d cube[81];
        FillFacetsCube(cube, position);
        NearestFacet(point, cube, position, metric);
    }
    else
    {
        // The seed alone is the key of the cached cube, which every facets pattern on the thread
        // shares. Nothing that depends on a particular tnormal may go into the cube, and cube and
        // seed must change together.
        if (seed != thread->facetsLastSeed)
        {
            FillFacetsCube(thread->facetsCube, position);
            thread->facetsLastSeed = seed;
        }
        NearestFacet(point, thread->facetsCube, position, metric);
    }

    if (coords != 0.0)
    {
        double g[3];
        DNoise(g, point);
        // Removing the part of the noise along N leaves only a sideways tilt. The projection is
        // computed before N changes, and it relies on N having unit length.
        const double along = Dot(g, N);
        N[0] += coords * (g[0] - along * N[0]);
        N[1] += coords * (g[1] - along * N[1]);
        N[2] += coords * (g[2] - along * N[2]);
    }
    else
        Assign(N, point);
}

void DentsNormal(double N[3], const Tnormal_Struct* tnormal, const double T[3], const SceneThreadData* thread)
{
    const double n = Noise(T, GetNoiseGen(&tnormal->pattern, thread));
    double g[3];
    DNoise(g, T);
    // The cube keeps weak noise almost flat and lets strong noise stand out: 0.5 scales the
    // gradient by 0.125, and 0.9 by 0.729.
    const double k = tnormal->amount * n * n * n;
    N[0] += k * g[0];
    N[1] += k * g[1];
    N[2] += k * g[2];
}

[[noreturn]] void NotImplemented(const char* text)
{
    throw qel_base::Exception("Perturb_Normal", __FILE__, __LINE__, text);
}

// Blends the perturbations of the normal map's entries around the pattern
// value, or of the first entry at the hit's surface coordinates for a
// uv-mapped map. Returns false, leaving N alone, when there is nothing to
// evaluate.
bool NormalMapNormal(double N[3], const Tnormal_Struct* tnormal, const double point[3], Intersection* hit,
                     const Ray* ray, SceneThreadData* thread)
{
    const Pattern_Struct& pattern = tnormal->pattern;
    const Blend_Map_Struct* map = pattern.blend_map;
    if (EntryCount(map) == 0)
        return false;

    // This path uses neither the pattern's warps nor a pattern value, and reads only the first
    // entry.
    if (pattern.type == UVMappingPattern)
    {
        // Surface coordinates need a surface: without a hit there are none.
        if (hit == nullptr || hit->object == nullptr)
            return false;
        double uv[2];
        hit->object->UVCoord(uv, hit, thread);
        const double p[3] = {uv[0], uv[1], 0.0};
        Perturb_Normal(N, map->entries[0].vals.tnormal, p, hit, ray, thread);
        return true;
    }

    const bool noBumpScale = (pattern.flags & PATFLAG_NO_BUMP_SCALE) != 0;
    double T[3];
    Warp_EPoint(T, point, &pattern);
    const double value = Evaluate_TPat(&pattern, T, hit, ray, thread);
    const Blend_Map_Entry* prev = nullptr;
    const Blend_Map_Entry* cur = nullptr;
    Search_Blend_Map(value, map, &prev, &cur);

    // The normal must be in the same warped space as T before the entries bend it.
    Warp_Normal(N, N, &pattern, noBumpScale);
    double N2[3];
    // Copied before the first perturbation, so both entries start from the same normal.
    Assign(N2, N);
    Perturb_Normal(N, cur->vals.tnormal, T, hit, ray, thread);
    if (prev != cur)
    {
        Perturb_Normal(N2, prev->vals.tnormal, T, hit, ray, thread);
        // The weight of cur: a value of 0.25 between entries at 0 and 1 mixes a quarter of cur
        // with three quarters of prev.
        const double t = (value - prev->value) / (static_cast<double>(cur->value) - prev->value);
        N[0] = t * N[0] + (1.0 - t) * N2[0];
        N[1] = t * N[1] + (1.0 - t) * N2[1];
        N[2] = t * N[2] + (1.0 - t) * N2[2];
    }
    UnWarp_Normal(N, N, &pattern, noBumpScale);
    return true;
}

} // namespace

// Returns a struct with defaults that the caller owns and releases with Destroy_Tnormal.
Tnormal_Struct* Create_Tnormal()
{
    Tnormal_Struct* normal = static_cast<Tnormal_Struct*>(QEL_MALLOC(sizeof(Tnormal_Struct), "normal"));
    // No constructor runs on this memory, so zeroing gives the fields their first values. It must
    // come before Init_TPat_Fields, whose settings it would wipe out.
    std::memset(static_cast<void*>(normal), 0, sizeof(Tnormal_Struct));
    Init_TPat_Fields(&normal->pattern);
    normal->amount = 0.5f;
    normal->delta = 0.02f;
    return normal;
}

// A null source gives a null copy. If copying the pattern fails, the half-made copy is destroyed
// before the exception goes on.
Tnormal_Struct* Copy_Tnormal(const Tnormal_Struct* normal)
{
    if (normal == nullptr)
        return nullptr;
    Tnormal_Struct* copy = Create_Tnormal();
    try
    {
        Copy_TPat_Fields(&copy->pattern, &normal->pattern);
    }
    catch (...)
    {
        Destroy_Tnormal(copy);
        throw;
    }
    copy->amount = normal->amount;
    copy->delta = normal->delta;
    return copy;
}

// The pattern's own fields go first, since they can be reached only through the struct.
void Destroy_Tnormal(Tnormal_Struct* normal)
{
    if (normal == nullptr)
        return;
    Destroy_TPat_Fields(&normal->pattern);
    QEL_FREE(normal);
}

void Post_Tnormal(Tnormal_Struct* normal)
{
    if (normal == nullptr || (normal->pattern.flags & PATFLAG_FINISHED) != 0)
        return;
    if (normal->pattern.type == NoPattern)
        throw qel_base::Exception("Post_Tnormal", __FILE__, __LINE__, "No normal type given.");
    // Set before the entries are visited, so a struct reached again, through a shared entry or a
    // repeated call, returns at once.
    normal->pattern.flags |= PATFLAG_FINISHED;

    Blend_Map_Struct* map = normal->pattern.blend_map;
    if (map == nullptr)
        return;
    const int count = EntryCount(map);
    switch (map->map_type)
    {
    case PigmentBlendMap:
        for (int i = 0; i < count; ++i)
            Post_Pigment(map->entries[i].vals.pigment);
        break;
    case NormalBlendMap:
        for (int i = 0; i < count; ++i)
        {
            Tnormal_Struct* entry = map->entries[i].vals.tnormal;
            if (entry == nullptr)
                continue;
            // Passed down before the recursive call, so that the entry hands it on to its own
            // entries in turn. The OR only adds the flag; an entry that has it already keeps it.
            entry->pattern.flags |= normal->pattern.flags & PATFLAG_NO_BUMP_SCALE;
            Post_Tnormal(entry);
        }
        break;
    case TextureBlendMap:
        for (int i = 0; i < count; ++i)
            Post_Textures(map->entries[i].vals.texture);
        break;
    case 2:
    case ColourBlendMap:
    case SlopeBlendMap:
        break;
    // A new kind of blend map needs a case above, or finishing a normal that uses it throws.
    default:
        throw qel_base::Exception("Post_Tnormal", __FILE__, __LINE__,
                                  "Unknown pattern type in Post_Tnormal.");
    }
}

// Replaces the normal with its perturbed form at the point. Entries of a normal map come back
// through here with a point and normal already warped by the outer pattern, so warps accumulate
// with nesting.
void Perturb_Normal(double normal[3], const Tnormal_Struct* tnormal, const double point[3], Intersection* hit,
                    const Ray* ray, SceneThreadData* thread)
{
    if (tnormal == nullptr)
        return;

    // Work on a copy, so that an error or a result that is not finite leaves
    // the caller's normal as it was.
    double N[3];
    Assign(N, normal);
    const Pattern_Struct& pattern = tnormal->pattern;
    const bool noBumpScale = (pattern.flags & PATFLAG_NO_BUMP_SCALE) != 0;
    bool changed = true;

    // An average has no pattern value to search the map with, so it goes to the other branch,
    // where all entries are evaluated.
    if (HasNormalMap(pattern) && pattern.type != AveragePattern)
    {
        changed = NormalMapNormal(N, tnormal, point, hit, ray, thread);
        if (changed)
            NormalizeInPlace(N);
    }
    else
    {
        switch (pattern.type)
        {
        // Rejected before any warping. Plain and uv-mapped patterns get here only without a normal
        // map, as the branch above takes them otherwise.
        case NoPattern:
        case PlainPattern:
        case UVMappingPattern:
            NotImplemented("Normal pattern not yet implemented.");
        default:
            break;
        }

        double T[3];
        Warp_EPoint(T, point, &pattern);
        // Kept apart from N, which must still hold the incoming normal if the average finds
        // nothing to do.
        double warped[3];
        Warp_Normal(warped, N, &pattern, noBumpScale);

        switch (pattern.type)
        {
        case AveragePattern:
            changed = AverageNormal(warped, tnormal, T, hit, ray, thread);
            break;
        case BitmapPattern:
            bump_map(T, tnormal, warped);
            break;
        case WavesPattern:
            WavesNormal(warped, tnormal, T, thread, true);
            break;
        case RipplesPattern:
            WavesNormal(warped, tnormal, T, thread, false);
            break;
        case WrinklesPattern:
            WrinklesNormal(warped, tnormal, T);
            break;
        case BumpsPattern:
        {
            double g[3];
            DNoise(g, T);
            warped[0] += tnormal->amount * g[0];
            warped[1] += tnormal->amount * g[1];
            warped[2] += tnormal->amount * g[2];
            break;
        }
        case QuiltedPattern:
            QuiltedNormal(warped, tnormal, T);
            break;
        case FacetsPattern:
            FacetsNormal(warped, tnormal, T, thread);
            break;
        case DentsPattern:
            DentsNormal(warped, tnormal, T, thread);
            break;
        // Every pattern without a case of its own is treated as a height field, using the slope of
        // its value.
        default:
            GradientNormal(warped, tnormal, T, hit, ray, thread);
            break;
        }
        if (changed)
            UnWarp_Normal(N, warped, &pattern, noBumpScale);
    }

    if (changed && IsFinite(N))
        Assign(normal, N);
    // Stored even when the normal did not change. Nested calls write here too, with normals in
    // warped space, and the outermost call overwrites them last.
    if (hit != nullptr)
        hit->perturbedNormal = Vector3d(normal[0], normal[1], normal[2]);
}

} // namespace qel
