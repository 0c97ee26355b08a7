// include/functions.inc declares each internal function under its name with
// the index that the table of internal functions gives it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "backend/vm/fnintern.h"
#include "backend/vm/fpu.h"

namespace
{

using namespace qel;

// The key and the function come from the same token, so they cannot drift apart, and a name that
// is not declared fails to compile.
#define QEL_FN(name)                                                                                         \
    {                                                                                                        \
#name, name                                                                                          \
    }
// Links the text of a name to its function, giving the test a source for names that is independent
// of the table's row order. A new internal function needs an entry here before its declaration can
// pass.
const std::map<std::string, Trap> kByName = {
    QEL_FN(f_algbr_cyl1),
    QEL_FN(f_algbr_cyl2),
    QEL_FN(f_algbr_cyl3),
    QEL_FN(f_algbr_cyl4),
    QEL_FN(f_bicorn),
    QEL_FN(f_bifolia),
    QEL_FN(f_blob),
    QEL_FN(f_blob2),
    QEL_FN(f_boy_surface),
    QEL_FN(f_comma),
    QEL_FN(f_cross_ellipsoids),
    QEL_FN(f_crossed_trough),
    QEL_FN(f_cubic_saddle),
    QEL_FN(f_cushion),
    QEL_FN(f_devils_curve),
    QEL_FN(f_devils_curve_2d),
    QEL_FN(f_dupin_cyclid),
    QEL_FN(f_ellipsoid),
    QEL_FN(f_enneper),
    QEL_FN(f_flange_cover),
    QEL_FN(f_folium_surface),
    QEL_FN(f_folium_surface_2d),
    QEL_FN(f_glob),
    QEL_FN(f_heart),
    QEL_FN(f_helical_torus),
    QEL_FN(f_helix1),
    QEL_FN(f_helix2),
    QEL_FN(f_hex_x),
    QEL_FN(f_hex_y),
    QEL_FN(f_hetero_mf),
    QEL_FN(f_hunt_surface),
    QEL_FN(f_hyperbolic_torus),
    QEL_FN(f_isect_ellipsoids),
    QEL_FN(f_kampyle_of_eudoxus),
    QEL_FN(f_kampyle_of_eudoxus_2d),
    QEL_FN(f_klein_bottle),
    QEL_FN(f_kummer_surface_v1),
    QEL_FN(f_kummer_surface_v2),
    QEL_FN(f_lemniscate_of_gerono),
    QEL_FN(f_lemniscate_of_gerono_2d),
    QEL_FN(f_mesh1),
    QEL_FN(f_mitre),
    QEL_FN(f_nodal_cubic),
    QEL_FN(f_odd),
    QEL_FN(f_ovals_of_cassini),
    QEL_FN(f_paraboloid),
    QEL_FN(f_parabolic_torus),
    QEL_FN(f_ph),
    QEL_FN(f_pillow),
    QEL_FN(f_piriform),
    QEL_FN(f_piriform_2d),
    QEL_FN(f_poly4),
    QEL_FN(f_polytubes),
    QEL_FN(f_quantum),
    QEL_FN(f_quartic_paraboloid),
    QEL_FN(f_quartic_saddle),
    QEL_FN(f_quartic_cylinder),
    QEL_FN(f_r),
    QEL_FN(f_ridge),
    QEL_FN(f_ridged_mf),
    QEL_FN(f_rounded_box),
    QEL_FN(f_sphere),
    QEL_FN(f_spikes),
    QEL_FN(f_spikes_2d),
    QEL_FN(f_spiral),
    QEL_FN(f_steiners_roman),
    QEL_FN(f_strophoid),
    QEL_FN(f_strophoid_2d),
    QEL_FN(f_superellipsoid),
    QEL_FN(f_th),
    QEL_FN(f_torus),
    QEL_FN(f_torus2),
    QEL_FN(f_torus_gumdrop),
    QEL_FN(f_umbrella),
    QEL_FN(f_witch_of_agnesi),
    QEL_FN(f_witch_of_agnesi_2d),
    QEL_FN(f_noise3d),
    QEL_FN(f_pattern),
    QEL_FN(f_noise_generator),
};
#undef QEL_FN

TEST(FunctionsIncTest, DeclaresEveryInternalFunctionUnderItsIndex)
{
    // The path is joined at compile time from adjacent string literals.
    std::ifstream in(QEL_TEST_SOURCE_DIR "/../include/functions.inc");
    ASSERT_TRUE(in) << "include/functions.inc not found";
    // The whole line must fit, with single spaces, as in "#declare f_name = function { internal(7)
    // }", which yields f_name and 7.
    const std::regex declare(R"(#declare (\w+) = function \{ internal\((\d+)\) \})");
    std::set<unsigned int> seen;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line))
    {
        ++lineNo;
        // The search from position 0 only accepts a comment at the very start of a line; an
        // indented one goes on to the pattern and fails.
        if (line.empty() || line.rfind("//", 0) == 0)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, declare)) << "line " << lineNo << ": " << line;
        const std::string name = m[1];
        // The pattern guarantees digits, so only a number too large for the conversion could
        // throw.
        const unsigned int index = std::stoul(m[2]);
        // Must stop the test here, since the index is used below to read the table.
        ASSERT_LT(index, QELFPU_TrapTableSize) << name;
        // The second member is false when the index was already present.
        EXPECT_TRUE(seen.insert(index).second) << name << " repeats index " << index;
        auto it = kByName.find(name);
        // Stops before the iterator is dereferenced for an unknown name.
        ASSERT_NE(it, kByName.end()) << "no internal function " << name;
        // Compares function addresses, so two names with swapped indexes fail even though both are
        // known and in range.
        EXPECT_EQ(it->second, QELFPU_TrapTable[index].function) << name << " is not row " << index;
    }
    // The indexes are distinct and below the table size, so an equal count means that no row is
    // left undeclared.
    EXPECT_EQ(QELFPU_TrapTableSize, seen.size());
}

} // namespace
