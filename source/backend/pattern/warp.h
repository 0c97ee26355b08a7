// Warps: deformations of the space in which a pattern is evaluated. Every
// pattern header owns a doubly linked list of them; Warp_EPoint carries a
// point through the list from head to tail before the pattern is evaluated,
// and Warp_Normal and UnWarp_Normal carry normals through its transforms.
//
// Lists are built by the parse thread and only read while rendering, so any
// number of threads apply the same list at once without locks.
#ifndef QEL_BACKEND_PATTERN_WARP_H
#define QEL_BACKEND_PATTERN_WARP_H

#include "backend/math/matrices.h"
#include "backend/math/vector.h"

namespace qel
{

struct Pattern_Struct;

enum WarpType : unsigned short
{
    NoWarp = 0,
    // Turbulence written directly in a pattern; sits at the tail of the list.
    ClassicTurbulenceWarp = 1,
    RepeatWarp = 2,
    BlackHoleWarp = 3,
    // Turbulence written inside a warp block.
    TurbulenceWarp = 4,
    TransformWarp = 5,
    CylindricalWarp = 6,
    SphericalWarp = 7,
    ToroidalWarp = 8,
    PlanarWarp = 9,
    CubicWarp = 10
};

// The header every warp record starts with. The head's prev is null.
struct Warps_Struct
{
    unsigned short type = NoWarp;
    Warps_Struct* prev = nullptr;
    Warps_Struct* next = nullptr;
};

// Types 1 and 4; also the turbulence record of fogs.
struct Turb_Struct : Warps_Struct
{
    // Displacement amplitude per axis.
    Vector3d turbulence = Vector3d(0.0, 0.0, 0.0);
    int octaves = 6;
    // Frequency factor between octaves.
    float lambda = 2.0f;
    // Amplitude factor between octaves.
    float omega = 0.5f;
};

// Type 2.
struct Repeat_Warp : Warps_Struct
{
    // 0, 1 or 2; -1 until the parser sets it.
    int axis = -1;
    // The repeat vector's non-zero component; may be negative.
    float width = 0.0f;
    // -1 on every flipped axis, 1 on the others.
    Vector3d flip = Vector3d(1.0, 1.0, 1.0);
    Vector3d offset = Vector3d(0.0, 0.0, 0.0);
};

// Type 3.
struct Black_Hole_Warp : Warps_Struct
{
    Vector3d center = Vector3d(0.0, 0.0, 0.0);
    Vector3d repeat_vector = Vector3d(0.0, 0.0, 0.0);
    // Random offset of the centre per repeated cell.
    Vector3d uncertainty = Vector3d(0.0, 0.0, 0.0);
    double strength = 1.0;
    double radius = 1.0;
    // Exponent of the pull.
    double falloff = 2.0;
    unsigned short inverse = 0;
    // Any value but 0 leaves every point alone.
    unsigned short bh_type = 0;
    unsigned short repeat = 0;
    unsigned short uncertain = 0;
};

// Type 5: translate, rotate, scale, matrix and transform of a pattern.
struct Transform_Warp : Warps_Struct
{
    // Both matrices identity when created.
    Transform_Struct transform;
};

// Types 6, 7 and 9.
struct Mapping_Warp : Warps_Struct
{
    Vector3d orientation = Vector3d(0.0, 0.0, 1.0);
    // The distance exponent; for the planar warp the third output coordinate.
    double dist_exp = 0.0;
};

// Type 8.
struct Toroidal_Warp : Warps_Struct
{
    Vector3d orientation = Vector3d(0.0, 0.0, 1.0);
    double dist_exp = 0.0;
    double major_radius = 1.0;
};

// A new record of the type (1-10) with its defaults and null links; any other
// type raises "Unknown Warp type.".
Warps_Struct* Create_Warp(int type);
// A deep copy of the list from the given record to the tail, linked both ways
// in the same order; null gives null. Nothing is left allocated on failure.
Warps_Struct* Copy_Warps(const Warps_Struct* list);
// Frees the list from the given record to the tail; null is ignored.
void Destroy_Warps(Warps_Struct* list);

// The point carried through the pattern's warps, head to tail, each
// coordinate clamped to [-1e17, 1e17] at the end. result may be point.
void Warp_EPoint(double result[3], const double point[3], const Pattern_Struct* pattern);
// A normal carried into pattern space through the transform warps, head to
// tail. result may be normal.
void Warp_Normal(double result[3], const double normal[3], const Pattern_Struct* pattern,
                 bool dont_normalize);
// A normal carried back out of pattern space through the transform warps,
// tail to head. result may be normal.
void UnWarp_Normal(double result[3], const double normal[3], const Pattern_Struct* pattern,
                   bool dont_normalize);

// 32768 doubles uniform in [0, 1) (the Mersenne Twister table of
// RandomDoubleSequence(0, 1, 32768)), filled once by
// InitializePatternGenerators and read by every thread without locks.
constexpr int kPatternRandsSize = 32768;
extern double PatternRandsTable[kPatternRandsSize];

// The black hole's random cell offsets: entry k modulo 32768 of the table,
// which holds the same numbers as PatternRands. k is not negative.
inline double WarpRands(int k)
{
    return PatternRandsTable[k & (kPatternRandsSize - 1)];
}

} // namespace qel

#endif
