// The algebraic-surface internal functions against reference values worked
// out independently (data/make_algebraic_values.py), and hand-computed cases
// of the clamp, the sign, the curve prelude and the cylinder limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "backend/vm/fnintern.h"
#include "backend/vm/fnpcode.h"
#include "backend/vm/fpu.h"

namespace
{

using namespace qel;

struct ReferenceRow
{
    const char* name;
    Trap function;
    unsigned int count;
    double args[10];
    double expected;
};

const ReferenceRow kReference[] = {
#include "backend/vm/data/algebraic_values.inc"
};

// The table evaluates the same polynomials with its own grouping and
// powers, so agreement is to rounding: 1e-12 relative, absolute below 1.
bool Agrees(double got, double want)
{
    if (got == want)
        return true;
    return std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want));
}

double Call(Trap f, std::initializer_list<double> args)
{
    double P[16] = {};
    std::copy(args.begin(), args.end(), P);
    return f(nullptr, P, 0);
}

unsigned int TableCount(Trap f)
{
    for (unsigned int i = 0; i < QELFPU_TrapTableSize; ++i)
        if (QELFPU_TrapTable[i].function == f)
            return QELFPU_TrapTable[i].parameter_count;
    return 0;
}

TEST(FnAlgebraicTest, MatchesReferenceValues)
{
    for (const ReferenceRow& row : kReference)
    {
        double P[16] = {};
        std::copy(row.args, row.args + row.count, P);
        const double got = row.function(nullptr, P, 0);
        std::string where = std::string(row.name) + "(";
        for (unsigned int i = 0; i < row.count; ++i)
            where += (i ? ", " : "") + std::to_string(row.args[i]);
        where += ")";
        EXPECT_EQ(row.count, TableCount(row.function)) << where;
        EXPECT_PRED2(Agrees, got, row.expected) << where << " gave " << got << ", expected " << row.expected;
    }
    // Every function of the family appears in the table.
    for (const ReferenceRow& row : kReference)
        EXPECT_NE(0u, TableCount(row.function)) << row.name;
}

struct HandCase
{
    const char* what;
    Trap function;
    std::initializer_list<double> args;
    double expected;
};

TEST(FnAlgebraicTest, HandComputedCases)
{
    const HandCase cases[] = {
        // Far from the surface the clamp gives exactly -10 after the sign.
        {"paraboloid far below", f_paraboloid, {0, -100, 0, 1}, -10.0},
        {"paraboloid far out", f_paraboloid, {4, 0, 0, 1}, -10.0},
        {"paraboloid near", f_paraboloid, {3, 0, 0, 1}, -9.0},
        {"paraboloid inside", f_paraboloid, {0.5, 1, 0, 1}, 0.75},
        {"bicorn at origin", f_bicorn, {0, 0, 0, 1, 1}, -1.0},
        // + results: 81 - 27 and 16 - 4 are clamped to +10.
        {"piriform far", f_piriform, {3, 0, 0, 1}, 10.0},
        {"pillow far", f_pillow, {2, 0, 0, 1}, 10.0},
        {"pillow near", f_pillow, {1, 0.5, 0, 1}, 0.0625 - 0.25},
        // X = 2, Y = 0: cylinder 1 has 8 - 4, cylinder 2 has 32, both over L.
        {"algbr_cyl1 limit", f_algbr_cyl1, {2, 0, 0, 1, 0.5, 0, 0, 0}, 0.5},
        {"algbr_cyl2 limit", f_algbr_cyl2, {2, 0, 0, 1, 0.5, 0, 0, 0}, -0.5},
        {"algbr_cyl1 |X|", f_algbr_cyl1, {-2, 0, 0, 1, 0.5, 0, 0, 0}, 0.5},
        {"algbr_cyl1 under limit", f_algbr_cyl1, {0.5, 0.5, 0, 1, 10, 0, 0, 0}, 0.125},
        {"algbr_cyl3 negative limit", f_algbr_cyl3, {-1, 2, 0, 1, 0.5, 0, 0, 0}, -0.5},
        // (2, 0, 0) revolved with offset 1 is X = 1, Y = 0: b²X⁴ - a²b²X² = 1 - 4.
        {"lemniscate_2d revolved", f_lemniscate_of_gerono_2d, {2, 0, 0, 1, 2, 1, 1, 1, 0}, 3.0},
        {"lemniscate_2d revolved from z", f_lemniscate_of_gerono_2d, {0, 0, -2, 1, 2, 1, 1, 1, 0}, 3.0},
        {"lemniscate_2d plain", f_lemniscate_of_gerono_2d, {1, 0, 0, 1, 2, 1, 0, 1, 0}, 3.0},
        // Switch off: the offset is ignored; x = 2 gives 16 - 16 = 0.
        {"lemniscate_2d switch off", f_lemniscate_of_gerono_2d, {2, 0, 0, 1, 2, 1, 0, 1, 0}, -0.0},
        // z = 0: e = 0.2, b = 0.33, f = b / 0.8, g = b / 0.4.
        {"enneper z = 0", f_enneper, {0.4, 0.7, 0, 1}, -(0.825 * 0.825 * 0.825 - 6 * 0.4125 * 0.4125)},
        {"torus2 on the tube", f_torus2, {1.25, 0, 0, 1, 1, 0.25}, 0.0},
        {"torus2 centre of the tube", f_torus2, {1, 0, 0, 1, 1, 0.25}, 0.0625 * (4 - 0.0625)},
    };
    for (const HandCase& c : cases)
        EXPECT_PRED2(Agrees, Call(c.function, c.args), c.expected) << c.what;
}

TEST(FnAlgebraicTest, RotationTurnsThePlanePoint)
{
    // 90 degrees takes (0, 1) to (-1, 0) and (1, 0) to (0, 1): with a = 2,
    // b = 1 the lemniscate is 1 - 4 at the first and 1 at the second.
    EXPECT_NEAR(3.0, Call(f_lemniscate_of_gerono_2d, {0, 1, 0, 1, 2, 1, 0, 0, 90}), 1e-12);
    EXPECT_NEAR(-1.0, Call(f_lemniscate_of_gerono_2d, {1, 0, 0, 1, 2, 1, 0, 0, 90}), 1e-12);
    // Revolve first, then rotate: (0, 0, 3) with offset 2 is (1, 0), turned by -90 to (0, -1).
    EXPECT_NEAR(-1.0, Call(f_lemniscate_of_gerono_2d, {0, 0, 3, 1, 2, 1, 1, 2, -90}), 1e-12);
}

TEST(FnAlgebraicTest, OddIsCushion)
{
    for (double x : {-1.2, 0.0, 0.3, 0.9})
        for (double y : {-0.7, 0.4})
            for (double z : {-0.5, 0.0, 0.8})
                EXPECT_EQ(Call(f_cushion, {x, y, z, 1}), Call(f_odd, {x, y, z, 1}));
}

TEST(FnAlgebraicTest, NonFiniteValuesPassTheClampAsComparisonsDictate)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(-10.0, Call(f_paraboloid, {0, -inf, 0, 1}));
    EXPECT_EQ(10.0, Call(f_paraboloid, {0, inf, 0, 1}));
    EXPECT_TRUE(std::isnan(Call(f_paraboloid, {nan, 0, 0, 1})));
    EXPECT_TRUE(std::isnan(Call(f_torus2, {0, 0, 0, nan, 1, 0.5})));
    EXPECT_EQ(0.5, Call(f_algbr_cyl1, {0, inf, 0, 1, 0.5, 0, 0, 0}));
    EXPECT_TRUE(std::isnan(Call(f_algbr_cyl1, {inf, 0, 0, 1, 0.5, 0, 0, 0}))); // inf - inf
    EXPECT_TRUE(std::isnan(Call(f_algbr_cyl1, {nan, 0, 0, 1, 0.5, 0, 0, 0})));
    // A NaN limit fails both comparisons and leaves the value as it is.
    EXPECT_EQ(-32.0, Call(f_algbr_cyl2, {2, 0, 0, 1, nan, 0, 0, 0}));
}

TEST(FnAlgebraicTest, TrapInstructionCallsThemOnTheCallersFrame)
{
    struct Case
    {
        unsigned int index;
        std::initializer_list<double> args;
        double expected;
    };
    const Case cases[] = {
        {45, {0, -100, 0, 1}, -10.0},                 // f_paraboloid
        {71, {1, 0, 0, 1, 1, 0.25}, 0.0625 * 3.9375}, // f_torus2 inside the tube
        {39, {2, 0, 0, 1, 2, 1, 1, 1, 0}, 3.0},       // f_lemniscate_of_gerono_2d revolved
        {0, {2, 0, 0, 1, 0.5, 0, 0, 0}, 0.5},         // f_algbr_cyl1 at its limit
    };
    for (const Case& c : cases)
    {
        FunctionVM vm;
        FPUContext* ctx = vm.NewContext(nullptr);
        unsigned int slot = 0;
        for (double a : c.args)
            ctx->SetLocal(slot++, a);
        FunctionCode f;
        f.name = "f";
        f.code = {MakeInstruction(OPCODE_GROW, 10), MakeInstruction(OPCODE_TRAP, c.index),
                  MakeInstruction(OPCODE_RTS, 0)};
        f.param_count = slot;
        EXPECT_DOUBLE_EQ(c.expected, QELFPU_RunDefault(ctx, vm.AddFunction(&f)))
            << "internal(" << c.index << ")";
    }
}

} // namespace
