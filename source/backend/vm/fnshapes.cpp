#include "backend/vm/fnintern.h"

#include "base/errors.h"

namespace qel
{

namespace
{

[[noreturn]] double Unbuilt(const char* name)
{
    throw qel_base::Exception(name, __FILE__, __LINE__, qel_base::CannotHandleRequest,
                              "Internal function not built yet.");
}

} // namespace

double f_blob(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_blob");
}

double f_blob2(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_blob2");
}

double f_comma(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_comma");
}

double f_cross_ellipsoids(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_cross_ellipsoids");
}

double f_ellipsoid(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_ellipsoid");
}

double f_flange_cover(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_flange_cover");
}

double f_helical_torus(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_helical_torus");
}

double f_helix1(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_helix1");
}

double f_helix2(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_helix2");
}

double f_hex_x(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_hex_x");
}

double f_hex_y(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_hex_y");
}

double f_hetero_mf(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_hetero_mf");
}

double f_isect_ellipsoids(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_isect_ellipsoids");
}

double f_mesh1(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_mesh1");
}

double f_ph(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_ph");
}

double f_poly4(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_poly4");
}

double f_polytubes(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_polytubes");
}

double f_quantum(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_quantum");
}

double f_r(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_r");
}

double f_ridge(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_ridge");
}

double f_ridged_mf(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_ridged_mf");
}

double f_rounded_box(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_rounded_box");
}

double f_sphere(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_sphere");
}

double f_spikes(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_spikes");
}

double f_spikes_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_spikes_2d");
}

double f_spiral(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_spiral");
}

double f_superellipsoid(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_superellipsoid");
}

double f_th(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_th");
}

double f_torus(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_torus");
}

double f_noise3d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_noise3d");
}

double f_pattern(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_pattern");
}

double f_noise_generator(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_noise_generator");
}

void f_pigment(FPUContext*, double*, unsigned int, unsigned int)
{
    Unbuilt("f_pigment");
}

void f_transform(FPUContext*, double*, unsigned int, unsigned int)
{
    Unbuilt("f_transform");
}

void f_spline(FPUContext*, double*, unsigned int, unsigned int)
{
    Unbuilt("f_spline");
}

} // namespace qel
