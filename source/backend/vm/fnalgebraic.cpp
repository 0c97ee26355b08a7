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

double f_algbr_cyl1(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_algbr_cyl1");
}

double f_algbr_cyl2(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_algbr_cyl2");
}

double f_algbr_cyl3(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_algbr_cyl3");
}

double f_algbr_cyl4(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_algbr_cyl4");
}

double f_bicorn(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_bicorn");
}

double f_bifolia(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_bifolia");
}

double f_boy_surface(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_boy_surface");
}

double f_crossed_trough(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_crossed_trough");
}

double f_cubic_saddle(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_cubic_saddle");
}

double f_cushion(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_cushion");
}

double f_devils_curve(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_devils_curve");
}

double f_devils_curve_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_devils_curve_2d");
}

double f_dupin_cyclid(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_dupin_cyclid");
}

double f_enneper(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_enneper");
}

double f_folium_surface(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_folium_surface");
}

double f_folium_surface_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_folium_surface_2d");
}

double f_glob(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_glob");
}

double f_heart(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_heart");
}

double f_hunt_surface(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_hunt_surface");
}

double f_hyperbolic_torus(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_hyperbolic_torus");
}

double f_kampyle_of_eudoxus(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_kampyle_of_eudoxus");
}

double f_kampyle_of_eudoxus_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_kampyle_of_eudoxus_2d");
}

double f_klein_bottle(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_klein_bottle");
}

double f_kummer_surface_v1(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_kummer_surface_v1");
}

double f_kummer_surface_v2(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_kummer_surface_v2");
}

double f_lemniscate_of_gerono(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_lemniscate_of_gerono");
}

double f_lemniscate_of_gerono_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_lemniscate_of_gerono_2d");
}

double f_mitre(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_mitre");
}

double f_nodal_cubic(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_nodal_cubic");
}

double f_odd(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_odd");
}

double f_ovals_of_cassini(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_ovals_of_cassini");
}

double f_paraboloid(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_paraboloid");
}

double f_parabolic_torus(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_parabolic_torus");
}

double f_pillow(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_pillow");
}

double f_piriform(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_piriform");
}

double f_piriform_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_piriform_2d");
}

double f_quartic_paraboloid(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_quartic_paraboloid");
}

double f_quartic_saddle(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_quartic_saddle");
}

double f_quartic_cylinder(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_quartic_cylinder");
}

double f_steiners_roman(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_steiners_roman");
}

double f_strophoid(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_strophoid");
}

double f_strophoid_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_strophoid_2d");
}

double f_torus2(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_torus2");
}

double f_torus_gumdrop(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_torus_gumdrop");
}

double f_umbrella(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_umbrella");
}

double f_witch_of_agnesi(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_witch_of_agnesi");
}

double f_witch_of_agnesi_2d(FPUContext*, double*, unsigned int)
{
    Unbuilt("f_witch_of_agnesi_2d");
}

} // namespace qel
