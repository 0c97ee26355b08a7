// Pattern records and their evaluation: the header that begins every
// pigment, normal and texture layer, the pattern kinds and wave shapes, the
// header's initialisation, copy and destruction, pattern transforms, the
// blend-map search, the choice of noise generator and Evaluate_TPat, which
// turns a point into a pattern value for every kind. Also the per-thread
// crackle cache records that the per-thread data holds.
//
// Headers are built by the parse thread and only read while rendering;
// Evaluate_TPat takes all per-thread state from its thread argument, so any
// number of threads evaluate the same pattern at once without locks.
#ifndef QEL_BACKEND_PATTERN_PATTERN_H
#define QEL_BACKEND_PATTERN_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/warp.h"

namespace qel
{

class FunctionVM;
class ObjectBase;
class Ray;
class SceneThreadData;
struct Blend_Map_Entry;
struct Blend_Map_Struct;
struct Density_file_Struct;
struct FunctionID;
struct ImageData;
struct Intersection;
struct Pigment_Struct;
struct Transform_Struct;

// Builds the tables of the pattern generators (PatternRands, WarpRands,
// BinomialCoefficients, CrackleCubeTable); once at start-up, before any
// render thread. Calling it again does nothing.
void InitializePatternGenerators();

// The binomial coefficients C(k, j) of rows 0 to 33, row k starting at
// k (k + 1) / 2, negated where j mod 4 is 2 or 3: then the real part of
// (a + bi)^k is the sum over even j of entry(k, j) a^(k-j) b^j and the
// imaginary part the same sum over odd j.
constexpr int kFractalBinomialRows = 34;
extern int BinomialCoefficients[kFractalBinomialRows * (kFractalBinomialRows + 1) / 2];

// The 81 cell offsets around a cell that crackle searches: coordinates -2 to
// 2, at most one of magnitude 2, ordered by x, y, z ascending.
constexpr int kCrackleCubeSize = 81;
extern int CrackleCubeTable[kCrackleCubeSize][3];

// Entry k modulo 32768 of the pattern random table, the same table as
// WarpRands; k is not negative.
inline double PatternRands(int k)
{
    return PatternRandsTable[k & (kPatternRandsSize - 1)];
}

enum PatternType : unsigned short
{
    NoPattern = 0,
    PlainPattern = 1,
    AveragePattern = 2,
    UVMappingPattern = 3,
    BitmapPattern = 4,
    WavesPattern = 5,
    RipplesPattern = 6,
    WrinklesPattern = 7,
    BumpsPattern = 8,
    QuiltedPattern = 9,
    FacetsPattern = 10,
    DentsPattern = 11,
    CheckerPattern = 12,
    ObjectPattern = 13,
    BrickPattern = 14,
    CubicPattern = 15,
    SquarePattern = 16,
    TriangularPattern = 17,
    HexagonPattern = 18,
    BozoPattern = 19,
    CellsPattern = 20,
    MarblePattern = 21,
    WoodPattern = 22,
    SpottedPattern = 23,
    AgatePattern = 24,
    GranitePattern = 25,
    GradientPattern = 26,
    OnionPattern = 27,
    LeopardPattern = 28,
    JuliaPattern = 29,
    Julia3Pattern = 30,
    Julia4Pattern = 31,
    JuliaXPattern = 32,
    MandelPattern = 33,
    Mandel3Pattern = 34,
    Mandel4Pattern = 35,
    MandelXPattern = 36,
    Magnet1MandelPattern = 37,
    Magnet1JuliaPattern = 38,
    Magnet2MandelPattern = 39,
    Magnet2JuliaPattern = 40,
    RadialPattern = 41,
    CracklePattern = 42,
    Spiral1Pattern = 43,
    Spiral2Pattern = 44,
    PlanarPattern = 45,
    SphericalPattern = 46,
    BoxedPattern = 47,
    CylindricalPattern = 48,
    DensityFilePattern = 49,
    FunctionPattern = 50,
    SlopePattern = 51,
    AoiPattern = 52,
    PigmentPattern = 53,
    ImagePattern = 54,
    PavementPattern = 55,
    TilingPattern = 56
};

enum WaveType : unsigned short
{
    RampWave = 0,
    SineWave = 1,
    TriangleWave = 2,
    ScallopWave = 3,
    CubicWave = 4,
    // pow(v, exponent).
    PolyWave = 5
};

// Header flag bits.
// The layer can yield filter or transmit.
constexpr unsigned short PATFLAG_FILTER_TRANSMIT = 0x1;
// Post-processing has run on the record.
constexpr unsigned short PATFLAG_FINISHED = 0x4;
constexpr unsigned short PATFLAG_NO_BUMP_SCALE = 0x8;
// Bits 4-5: noise generator 1-3; 0 for the scene default.
constexpr unsigned short PATFLAG_NOISE_GENERATOR = 0x30;
constexpr int PATFLAG_NOISE_GENERATOR_SHIFT = 4;

struct Slope_Struct
{
    // The slope direction, or the target point with point_at.
    double slope_direction[3];
    double altitude_direction[3];
    // k + 1 for the unit vector along axis k, -(k + 1) for its negative, 0
    // for any other direction.
    short slope_axis;
    short altitude_axis;
    double slope_share;
    double altitude_share;
    double slope_low;
    double slope_range;
    double altitude_low;
    double altitude_range;
    unsigned char point_at;
};

// The header of every pigment, normal and texture layer.
struct Pattern_Struct
{
    // A PatternType.
    unsigned short type;
    // A WaveType.
    unsigned short wave_type;
    unsigned short flags;
    // Textures share whole layer lists by it; 1 when initialised.
    int references;
    // Multiplies the raw value in the common tail; 0 leaves it alone.
    float frequency;
    float phase;
    // Of the poly wave.
    float exponent;
    // Owned; applied head to tail.
    Warps_Struct* warps;
    // The next layer, owned by the layer list, never by this header.
    Pattern_Struct* next;
    // Shared by reference count, or null.
    Blend_Map_Struct* blend_map;
    // The parameters of the pattern kind; not touched by Init_TPat_Fields.
    union
    {
        double gradient[3];
        struct
        {
            float mortar;
            double brick_size[3];
        } brick;
        struct
        {
            float control0;
            float control1;
        } quilted;
        float agate_turb_scale;
        short arms;
        struct
        {
            double size;
            double coords;
            double metric;
        } facets;
        Slope_Struct slope;
        // Owned (bitmap and image_pattern).
        ImageData* image;
        // Owned.
        Density_file_Struct* density_file;
        // Owned, or null.
        ObjectBase* object;
        // Owned, or null.
        Pigment_Struct* pigment;
        struct
        {
            // Owned, or null.
            FunctionID* function_id;
            unsigned int context_slot;
            FunctionVM* function_vm;
        } function;
        struct
        {
            double form[3];
            double metric;
            double offset;
            short solid;
        } crackle;
        struct
        {
            double fractal_parameter[2];
            double exterior_factor;
            double interior_factor;
            int iterations;
            int exponent;
            unsigned char interior_type;
            unsigned char exterior_type;
        } fractal;
        struct
        {
            unsigned char number_of_sides;
            unsigned char number_of_tiles;
            unsigned char pavement_number;
            unsigned char exterior;
            unsigned char interior;
            unsigned char form;
        } pavement;
        struct
        {
            unsigned char tiling_number;
        } tiling;
    } vals;
};

typedef Pattern_Struct TPATTERN;

// Type, wave type and flags 0; references 1; frequency 1; phase 0; exponent
// 1; no warps, next layer or blend map. vals is left alone.
void Init_TPat_Fields(Pattern_Struct* pattern);
// Copies the header, reference count included, with its own deep copy of the
// warps and of the kind's owned data (the object of an object pattern, the
// pigment of a pigment pattern) and one more reference to the shared blend
// map. The next layer is not shared: dst->next is null, and the owner of the
// layer list copies the chain. On failure dst is left as it was.
void Copy_TPat_Fields(Pattern_Struct* dst, const Pattern_Struct* src);
// Frees the warps, drops the blend map and destroys the kind's owned data;
// the record itself and its next layer stay with the caller. The freed
// members are left null.
void Destroy_TPat_Fields(Pattern_Struct* pattern);
// Destroys only what the kind owns (object, pigment, image, density file,
// function) and leaves the member null.
void Destroy_TPat_Data(Pattern_Struct* pattern);

// Compose a transform into the pattern: consecutive transforms merge into
// the head transform warp; a transform given after another warp pushes a new
// one in front of it. A null pattern is ignored.
void Translate_Tpattern(Pattern_Struct* pattern, const double vector[3]);
void Rotate_Tpattern(Pattern_Struct* pattern, const double degrees[3]);
void Scale_Tpattern(Pattern_Struct* pattern, const double factors[3]);
void Transform_Tpattern(Pattern_Struct* pattern, const Transform_Struct* transform);

// The entries around value: *prev and *cur the same entry for a value at or
// beyond either end or exactly on an entry (the first of several equal
// ones). A map without entries gives null for both.
void Search_Blend_Map(double value, const Blend_Map_Struct* map, const Blend_Map_Entry** prev,
                      const Blend_Map_Entry** cur);

// The pattern's noise generator, 1-3: its own setting, else the scene
// default of the thread's scene (2 without a thread).
int GetNoiseGen(const Pattern_Struct* pattern, const SceneThreadData* thread);

// The pattern value of kinds 5-56 at an already warped point, shaped by
// frequency, phase and wave type. isect and ray may be null (slope and aoi
// then give 0). Raises "Problem in Evaluate_TPat." for kinds it does not
// evaluate and "Unknown Wave Type." for a wave type above 5.
double Evaluate_TPat(const Pattern_Struct* pattern, const double point[3], const Intersection* isect,
                     const Ray* ray, SceneThreadData* thread);

// A random point in the unit cell that holds the point, and the cell's hash.
int PickInCube(const double point[3], double result[3]);

// The cubic Bezier ease of the quilted kinds.
double quilt_cubic(double t, double p1, double p2);

// A cell of the crackle pattern's lattice.
struct Crackle_Cell_Coord
{
    int x = 0, y = 0, z = 0;
    bool operator==(const Crackle_Cell_Coord& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct Crackle_Cell_Hasher
{
    std::size_t operator()(const Crackle_Cell_Coord& c) const
    {
        std::uint64_t h = static_cast<std::uint32_t>(c.x);
        h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(c.y);
        h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(c.z);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The 81 cached points of the cells around one cell, stamped with the tile
// count of their last use.
struct Crackle_Cache_Entry
{
    std::size_t lastUsed = 0;
    Vector3d data[81];
};

} // namespace qel

#endif
