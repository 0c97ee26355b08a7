/*
 * Two constant tables that the interpreter uses to reach built-in functions by number. A trap word
 * carries a row number k, and the loop calls that row's function and keeps its result in r0; k =
 * 61, for instance, runs f_sphere. Compiled code holds the number alone, so moving or inserting a
 * row makes existing words run a different function, and a new function belongs after the last
 * used row. The arrays are one row longer than their size constants, and the interpreter refuses k
 * at or above the constant, so the closing empty row can't be called.
 */
#include "backend/vm/fnintern.h"
#include "backend/vm/fpu.h"

namespace qel
{

// Index order is what scenes declare with internal(n).
// Each table ends with an empty row, for tools that walk it.
const Trap_Entry QELFPU_TrapTable[QELFPU_TrapTableSize + 1] = {
    {f_algbr_cyl1, 8},              // 0
    {f_algbr_cyl2, 8},              // 1
    {f_algbr_cyl3, 8},              // 2
    {f_algbr_cyl4, 8},              // 3
    {f_bicorn, 5},                  // 4
    {f_bifolia, 5},                 // 5
    {f_blob, 8},                    // 6
    {f_blob2, 7},                   // 7
    {f_boy_surface, 5},             // 8
    {f_comma, 4},                   // 9
    {f_cross_ellipsoids, 7},        // 10
    {f_crossed_trough, 4},          // 11
    {f_cubic_saddle, 4},            // 12
    {f_cushion, 4},                 // 13
    {f_devils_curve, 4},            // 14
    {f_devils_curve_2d, 9},         // 15
    {f_dupin_cyclid, 9},            // 16
    {f_ellipsoid, 6},               // 17
    {f_enneper, 4},                 // 18
    {f_flange_cover, 7},            // 19
    {f_folium_surface, 6},          // 20
    {f_folium_surface_2d, 9},       // 21
    {f_glob, 4},                    // 22
    {f_heart, 4},                   // 23
    {f_helical_torus, 13},          // 24
    {f_helix1, 10},                 // 25
    {f_helix2, 10},                 // 26
    {f_hex_x, 4},                   // 27
    {f_hex_y, 4},                   // 28
    {f_hetero_mf, 9},               // 29
    {f_hunt_surface, 4},            // 30
    {f_hyperbolic_torus, 6},        // 31
    {f_isect_ellipsoids, 7},        // 32
    {f_kampyle_of_eudoxus, 6},      // 33
    {f_kampyle_of_eudoxus_2d, 9},   // 34
    {f_klein_bottle, 4},            // 35
    {f_kummer_surface_v1, 4},       // 36
    {f_kummer_surface_v2, 7},       // 37
    {f_lemniscate_of_gerono, 4},    // 38
    {f_lemniscate_of_gerono_2d, 9}, // 39
    {f_mesh1, 8},                   // 40
    {f_mitre, 4},                   // 41
    {f_nodal_cubic, 4},             // 42
    {f_odd, 4},                     // 43
    {f_ovals_of_cassini, 7},        // 44
    {f_paraboloid, 4},              // 45
    {f_parabolic_torus, 6},         // 46
    {f_ph, 3},                      // 47
    {f_pillow, 4},                  // 48
    {f_piriform, 4},                // 49
    {f_piriform_2d, 10},            // 50
    {f_poly4, 8},                   // 51
    {f_polytubes, 9},               // 52
    {f_quantum, 4},                 // 53
    {f_quartic_paraboloid, 4},      // 54
    {f_quartic_saddle, 4},          // 55
    {f_quartic_cylinder, 6},        // 56
    {f_r, 3},                       // 57
    {f_ridge, 9},                   // 58
    {f_ridged_mf, 9},               // 59
    {f_rounded_box, 7},             // 60
    {f_sphere, 4},                  // 61
    {f_spikes, 8},                  // 62
    {f_spikes_2d, 7},               // 63
    {f_spiral, 9},                  // 64
    {f_steiners_roman, 4},          // 65
    {f_strophoid, 7},               // 66
    {f_strophoid_2d, 10},           // 67
    {f_superellipsoid, 5},          // 68
    {f_th, 3},                      // 69
    {f_torus, 5},                   // 70
    {f_torus2, 6},                  // 71
    {f_torus_gumdrop, 4},           // 72
    {f_umbrella, 4},                // 73
    {f_witch_of_agnesi, 5},         // 74
    {f_witch_of_agnesi_2d, 9},      // 75
    {f_noise3d, 3},                 // 76
    {f_pattern, 3},                 // 77
    {f_noise_generator, 4},         // 78
    {nullptr, 0},
};

// Rows for the traps word, numbered separately from the table above: traps 0 runs f_pigment, 1
// f_transform and 2 f_spline. These functions have a different call form: the interpreter also
// hands them the frame base sp as a number, and takes no return value into r0. Rows left without
// an initializer would be null, which the interpreter tests for before it calls.
const TrapS_Entry QELFPU_TrapSTable[QELFPU_TrapSTableSize + 1] = {
    {f_pigment, 3},
    {f_transform, 3},
    {f_spline, 1},
    {nullptr, 0},
};

} // namespace qel
