// The internal functions of the register machine: single-value functions
// reached by trap (their table index is what a scene declares with
// internal(n)), and the multi-value engines of pigment, transform and
// spline functions reached by traps. Each reads its arguments from P (slot
// 0 of the calling frame) and may overwrite them.
#ifndef QEL_BACKEND_VM_FNINTERN_H
#define QEL_BACKEND_VM_FNINTERN_H

#include "backend/vm/fnpcode.h"

namespace qel
{

// Algebraic surfaces (fnalgebraic.cpp): x, y, z = P0, P1, P2, the scale S = P3.
double f_algbr_cyl1(FPUContext* ctx, double* ptr, unsigned int fn);
// One shared signature lets a single table hold pointers to all the single-value functions, so
// changing the parameters or return type of one means changing them for the whole set. A call with
// the arguments 1, 2, 3, 0.5 finds x = 1 in P0, y = 2 in P1, z = 3 in P2 and S = 0.5 in P3; any
// further parameter starts at P4.
double f_algbr_cyl2(FPUContext* ctx, double* ptr, unsigned int fn);
double f_algbr_cyl3(FPUContext* ctx, double* ptr, unsigned int fn);
double f_algbr_cyl4(FPUContext* ctx, double* ptr, unsigned int fn);
double f_bicorn(FPUContext* ctx, double* ptr, unsigned int fn);
double f_bifolia(FPUContext* ctx, double* ptr, unsigned int fn);
double f_boy_surface(FPUContext* ctx, double* ptr, unsigned int fn);
double f_crossed_trough(FPUContext* ctx, double* ptr, unsigned int fn);
double f_cubic_saddle(FPUContext* ctx, double* ptr, unsigned int fn);
double f_cushion(FPUContext* ctx, double* ptr, unsigned int fn);
double f_devils_curve(FPUContext* ctx, double* ptr, unsigned int fn);
// Takes the same slots as the forms without the suffix: z keeps P2 and the scale stays in P3, so
// the caller passes z here too and does not close up the list.
double f_devils_curve_2d(FPUContext* ctx, double* ptr, unsigned int fn);
double f_dupin_cyclid(FPUContext* ctx, double* ptr, unsigned int fn);
double f_enneper(FPUContext* ctx, double* ptr, unsigned int fn);
double f_folium_surface(FPUContext* ctx, double* ptr, unsigned int fn);
double f_folium_surface_2d(FPUContext* ctx, double* ptr, unsigned int fn);
double f_glob(FPUContext* ctx, double* ptr, unsigned int fn);
double f_heart(FPUContext* ctx, double* ptr, unsigned int fn);
double f_hunt_surface(FPUContext* ctx, double* ptr, unsigned int fn);
double f_hyperbolic_torus(FPUContext* ctx, double* ptr, unsigned int fn);
double f_kampyle_of_eudoxus(FPUContext* ctx, double* ptr, unsigned int fn);
double f_kampyle_of_eudoxus_2d(FPUContext* ctx, double* ptr, unsigned int fn);
double f_klein_bottle(FPUContext* ctx, double* ptr, unsigned int fn);
double f_kummer_surface_v1(FPUContext* ctx, double* ptr, unsigned int fn);
// A separate table entry from v1, not a mode of it. Scenes choose between the two by index alone,
// so swapping their entries would silently change existing scenes, while renaming the C++ function
// would not.
double f_kummer_surface_v2(FPUContext* ctx, double* ptr, unsigned int fn);
double f_lemniscate_of_gerono(FPUContext* ctx, double* ptr, unsigned int fn);
double f_lemniscate_of_gerono_2d(FPUContext* ctx, double* ptr, unsigned int fn);
double f_mitre(FPUContext* ctx, double* ptr, unsigned int fn);
double f_nodal_cubic(FPUContext* ctx, double* ptr, unsigned int fn);
double f_odd(FPUContext* ctx, double* ptr, unsigned int fn);
double f_ovals_of_cassini(FPUContext* ctx, double* ptr, unsigned int fn);
double f_paraboloid(FPUContext* ctx, double* ptr, unsigned int fn);
double f_parabolic_torus(FPUContext* ctx, double* ptr, unsigned int fn);
double f_pillow(FPUContext* ctx, double* ptr, unsigned int fn);
double f_piriform(FPUContext* ctx, double* ptr, unsigned int fn);
double f_piriform_2d(FPUContext* ctx, double* ptr, unsigned int fn);
double f_quartic_paraboloid(FPUContext* ctx, double* ptr, unsigned int fn);
double f_quartic_saddle(FPUContext* ctx, double* ptr, unsigned int fn);
double f_quartic_cylinder(FPUContext* ctx, double* ptr, unsigned int fn);
double f_steiners_roman(FPUContext* ctx, double* ptr, unsigned int fn);
double f_strophoid(FPUContext* ctx, double* ptr, unsigned int fn);
double f_strophoid_2d(FPUContext* ctx, double* ptr, unsigned int fn);
double f_torus2(FPUContext* ctx, double* ptr, unsigned int fn);
double f_torus_gumdrop(FPUContext* ctx, double* ptr, unsigned int fn);
double f_umbrella(FPUContext* ctx, double* ptr, unsigned int fn);
double f_witch_of_agnesi(FPUContext* ctx, double* ptr, unsigned int fn);
double f_witch_of_agnesi_2d(FPUContext* ctx, double* ptr, unsigned int fn);

// Shapes, blends, tilings, noise and patterns (fnshapes.cpp).
double f_blob(FPUContext* ctx, double* ptr, unsigned int fn);
// The P0 to P3 layout of the algebraic group is not a rule for this one; take the meaning of each
// slot from the function itself before building an argument list.
double f_blob2(FPUContext* ctx, double* ptr, unsigned int fn);
double f_comma(FPUContext* ctx, double* ptr, unsigned int fn);
double f_cross_ellipsoids(FPUContext* ctx, double* ptr, unsigned int fn);
double f_ellipsoid(FPUContext* ctx, double* ptr, unsigned int fn);
double f_flange_cover(FPUContext* ctx, double* ptr, unsigned int fn);
double f_helical_torus(FPUContext* ctx, double* ptr, unsigned int fn);
double f_helix1(FPUContext* ctx, double* ptr, unsigned int fn);
double f_helix2(FPUContext* ctx, double* ptr, unsigned int fn);
double f_hex_x(FPUContext* ctx, double* ptr, unsigned int fn);
// Returns one double, as f_hex_x does, so a caller that needs both values makes two calls. The
// first may have overwritten its arguments, so they must be stored again before the second.
double f_hex_y(FPUContext* ctx, double* ptr, unsigned int fn);
double f_hetero_mf(FPUContext* ctx, double* ptr, unsigned int fn);
double f_isect_ellipsoids(FPUContext* ctx, double* ptr, unsigned int fn);
double f_mesh1(FPUContext* ctx, double* ptr, unsigned int fn);
double f_ph(FPUContext* ctx, double* ptr, unsigned int fn);
double f_poly4(FPUContext* ctx, double* ptr, unsigned int fn);
double f_polytubes(FPUContext* ctx, double* ptr, unsigned int fn);
double f_quantum(FPUContext* ctx, double* ptr, unsigned int fn);
double f_r(FPUContext* ctx, double* ptr, unsigned int fn);
double f_ridge(FPUContext* ctx, double* ptr, unsigned int fn);
double f_ridged_mf(FPUContext* ctx, double* ptr, unsigned int fn);
double f_rounded_box(FPUContext* ctx, double* ptr, unsigned int fn);
double f_sphere(FPUContext* ctx, double* ptr, unsigned int fn);
double f_spikes(FPUContext* ctx, double* ptr, unsigned int fn);
double f_spikes_2d(FPUContext* ctx, double* ptr, unsigned int fn);
double f_spiral(FPUContext* ctx, double* ptr, unsigned int fn);
double f_superellipsoid(FPUContext* ctx, double* ptr, unsigned int fn);
double f_th(FPUContext* ctx, double* ptr, unsigned int fn);
double f_torus(FPUContext* ctx, double* ptr, unsigned int fn);
double f_noise3d(FPUContext* ctx, double* ptr, unsigned int fn);
// Delivers its one value as the return value, so it needs no frame_base, unlike the multi-value
// functions below.
double f_pattern(FPUContext* ctx, double* ptr, unsigned int fn);
double f_noise_generator(FPUContext* ctx, double* ptr, unsigned int fn);

// Multi-value functions (fnshapes.cpp): results stored with SetLocal from
// frame_base on; arguments after the results.
void f_pigment(FPUContext* ctx, double* ptr, unsigned int fn, unsigned int frame_base);
// Returns void because one double cannot carry several results. With three results, they go to
// frame_base, frame_base + 1 and frame_base + 2, and the arguments lie beyond them, so storing a
// result does not destroy an argument still to be read. The count is not a parameter: caller and
// function must already agree on it, or the caller reads slots that were not written.
void f_transform(FPUContext* ctx, double* ptr, unsigned int fn, unsigned int frame_base);
// The extra parameter makes this type incompatible with the single-value functions, so the
// multi-value ones cannot share their table. frame_base is an index, which keeps its meaning if
// the frame storage moves, whereas a raw pointer such as ptr would not.
void f_spline(FPUContext* ctx, double* ptr, unsigned int fn, unsigned int frame_base);

} // namespace qel

#endif
