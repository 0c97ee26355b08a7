/*
 * Checks the numeric functions callable from the VM against independently worked out results. The
 * fixture builds a scene, its thread data, a context and a record without private data; Call then
 * picks a function by number from QELFPU_TrapTable and returns its single value. Functions with
 * several results are run directly on a context's stack and read back through GetLocal. Expected
 * values come from a generated table, from the fractal noises written out here, or from small
 * cases done by hand. Pigments, transforms and splines reach their functions as private data of a
 * record made by WithData.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "backend/math/matrices.h"
#include "backend/math/splines.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/texture/pigment.h"
#include "backend/vm/fnintern.h"
#include "backend/vm/fnpcode.h"
#include "backend/vm/fpu.h"

namespace
{

using namespace qel;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the generated table: an index into QELFPU_TrapTable, the arguments and the expected
// value. A row needs at least three arguments, because the trace message prints the first three.
struct ShapeValue
{
    unsigned int index;
    std::vector<double> args;
    double value;
};

// Values computed by data/make_shape_values.py from the formulas.
const std::vector<ShapeValue> kShapeValues = {
#include "data/shape_values.inc"
};

class FnShapesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Initialize_Noise();
        InitializePatternGenerators();
        // The order matters from here on: the thread data is built from the scene, and the context
        // from the thread data.
        scene = std::make_shared<SceneData>();
        thread = std::make_unique<SceneThreadData>(scene);
        ctx = vm.NewContext(thread.get());
        FunctionCode code;
        code.name = "bare";
        bare = vm.AddFunction(&code);
    }

    // A function record holding data with its destroy operation.
    FUNCTION WithData(void* data, void (*destroy)(void*), unsigned int results)
    {
        // The record takes charge of data: the tests do not destroy the object themselves, so
        // destroy must fit its real type. The count in results is that of the values stored on the
        // stack, 0 for a function that returns its value.
        FunctionCode code;
        code.name = "owner";
        code.destroy_private = destroy;
        code.private_data = data;
        code.result_count = static_cast<std::uint8_t>(results);
        return vm.AddFunction(&code);
    }

    // Single-value function n of the table on a copy of args.
    double Call(unsigned int n, std::vector<double> args, FUNCTION fn)
    {
        // The index is not checked here, and args must hold as many values as the function reads,
        // since only a bare pointer is passed on.
        return QELFPU_TrapTable[n].function(ctx, args.data(), fn);
    }
    double Call(unsigned int n, std::vector<double> args) { return Call(n, std::move(args), bare); }

    static double Noise3(double x, double y, double z, int g)
    {
        const double p[3] = {x, y, z};
        return Noise(p, g);
    }

    FunctionVM vm;
    std::shared_ptr<SceneData> scene;
    std::unique_ptr<SceneThreadData> thread;
    // Owned by vm, so the fixture does not delete it.
    FPUContext* ctx = nullptr;
    // A function without private data, for calls that need no object or that test its absence.
    FUNCTION bare = 0;
};

TEST_F(FnShapesTest, ShapeFunctionsMatchTheirFormulas)
{
    for (const ShapeValue& c : kShapeValues)
    {
        SCOPED_TRACE(testing::Message() << "internal(" << c.index << ") at " << c.args[0] << ", " << c.args[1]
                                        << ", " << c.args[2]);
        // A fatal check, because the next lines index the table with this number.
        ASSERT_LT(c.index, QELFPU_TrapTableSize);
        EXPECT_EQ(QELFPU_TrapTable[c.index].parameter_count, c.args.size());
        const double v = Call(c.index, c.args);
        // The tolerance is relative above 1 and absolute below: an expected 500 allows 5e-10, an
        // expected 0.001 still allows 1e-12.
        EXPECT_NEAR(v, c.value, 1e-12 * std::max(1.0, std::fabs(c.value)));
    }
}

TEST_F(FnShapesTest, ShapeEdgeCases)
{
    // The point (3, 4, 0) is 5 from the origin, and subtracting the radius 5 leaves 0 on the
    // surface.
    EXPECT_DOUBLE_EQ(Call(61, {3, 4, 0, 5}), 0.0);                    // f_sphere
    EXPECT_DOUBLE_EQ(Call(57, {3, 4, 0}), 5.0);                       // f_r
    EXPECT_DOUBLE_EQ(Call(69, {1, 0, 0}), M_PI / 2);                  // f_th
    // The point is 2 from the axis, right on the ring's major radius, and 0.5 above it, which
    // equals the minor radius: again a surface point.
    EXPECT_DOUBLE_EQ(Call(70, {2, 0.5, 0, 2, 0.5}), 0.0);             // f_torus
    EXPECT_NEAR(Call(60, {0, 0, 0, 0.1, 1, 1, 1}), -0.100001, 1e-15); // f_rounded_box
    // f_polytubes: no tubes, a NaN count and a huge one (limited to 10000
    // tubes, all but at angle 0 for so large a divisor).
    EXPECT_EQ(Call(52, {1, 2, 3, 0, 1, 0, 0, 0, 0}), 10000.0);
    // The count is truncated, so 0.99 means no tubes, just as 0 does.
    EXPECT_EQ(Call(52, {1, 2, 3, 0.99, 1, 0, 0, 0, 0}), 10000.0);
    EXPECT_EQ(Call(52, {1, 2, 3, kNaN, 1, 0, 0, 0, 0}), 10000.0);
    EXPECT_EQ(Call(52, {1, 2, 3, -1e300, 1, 0, 0, 0, 0}), 10000.0);
    // With all tubes near x = 0, z = 1, the point is 0.5 away in x and 3 - 1 = 2 in z, hence the
    // root of 4 + 0.25.
    EXPECT_NEAR(Call(52, {0.5, 0, 3, 1e300, 1, 0, 0, 0, 0}), std::sqrt(4.0 + 0.25), 1e-12);
}

TEST_F(FnShapesTest, NoiseFunctionsUseTheirGenerator)
{
    // The scene's generator through the thread's data; 2 without a thread.
    for (int g : {1, 2, 3})
    {
        // Changed after the context was made, so the function must read the generator at each call
        // and not keep an earlier one.
        scene->noiseGenerator = g;
        EXPECT_EQ(Call(76, {0.3, 1.7, -2.2}), Noise3(0.3, 1.7, -2.2, g)) << g;
    }
    FPUContext* bareContext = vm.NewContext(nullptr);
    std::vector<double> p = {0.3, 1.7, -2.2};
    // Called directly because Call passes the fixture's context, which has a thread.
    EXPECT_EQ(f_noise3d(bareContext, p.data(), bare), Noise3(0.3, 1.7, -2.2, 2));

    // f_noise_generator: P3 truncated, and 3; NaN and values beyond the int
    // range are truncated to 0 and to the nearest int.
    const struct
    {
        double p3;
        int generator;
    } gens[] = {{1, 1}, {2.9, 2}, {3, 3}, {5.5, 1}, {-1, 3}, {kNaN, 0}, {1e300, 3}, {-1e300, 0}};
    // The truncated value is reduced to its low two bits: 5.5 gives 5 and 5 & 3 = 1, -1 has both
    // bits set and gives 3. The largest int ends in two one bits and gives 3, the smallest in two
    // zero bits and gives 0.
    for (const auto& g : gens)
        EXPECT_EQ(Call(78, {0.3, 1.7, -2.2, g.p3}), Noise3(0.3, 1.7, -2.2, g.generator)) << g.p3;
}

// The fractal noises written out from their definitions, with the octave
// count as given (the functions limit it to [0, 100], NaN giving 0).
double HeteroMf(double x, double y, double z, double H, double lac, double oct, double off, double power,
                int g)
{
    const auto N = [g](double a, double b, double c)
    {
        const double p[3] = {a, b, c};
        return Noise(p, g);
    };
    // The first octave is added whatever the count, so an octave count of 0 still gives this
    // value.
    double v = 2 * N(x, y, z) - 1 + off;
    x *= lac, y *= lac, z *= lac;
    const double w = std::pow(lac, -H);
    double weight = w;
    // A fractional count rounds up here: 2.5 runs i = 1 and 2, as 3 does, and the remainder term
    // below comes on top of that.
    for (int i = 1; i < oct; ++i)
    {
        double inc = (2 * N(x, y, z) - 1 + off) * weight;
        // The power is truncated to an int, and at 0 or below the increment is not scaled by the
        // running value.
        if (static_cast<int>(power) > 0)
            inc *= std::pow(v, static_cast<int>(power));
        x *= lac, y *= lac, z *= lac;
        weight *= w;
        v += inc;
    }
    // The fraction adds one more octave at the already advanced point, scaled by the fraction, the
    // weight and v itself. The power plays no part in this term.
    const double frac = oct - std::trunc(oct);
    return frac != 0 ? v + frac * (2 * N(x, y, z) - 1 + off) * weight * v : v;
}

double Ridge(double x, double y, double z, double factor, double oct, double wf, double off, double ridge,
             int g)
{
    const auto N = [g](double a, double b, double c)
    {
        const double p[3] = {a, b, c};
        return Noise(p, g);
    };
    // Scales the distance from the ridge so that noise between 0 and 1 gives at most 1. For ridge
    // 0.4 the factor is 1 / 0.6, and noise 1 gives 0.6 / 0.6 = 1.
    const double s = 1 / std::max(1 - ridge, ridge);
    double v = std::fabs(N(x, y, z) - ridge) * s - off;
    double total = 1, f = factor, w = wf;
    // Unlike HeteroMf this truncates the count: 2.5 runs one pass after the first octave, then
    // adds half an octave. For 0 the bound is -1 and no pass runs.
    for (int i = 0; i < static_cast<int>(oct) - 1; ++i)
    {
        v += (std::fabs(N(f * x, f * y, f * z) - ridge) * s - off) * w;
        total += w;
        f *= factor;
        w *= wf;
    }
    const double frac = oct - std::trunc(oct);
    if (frac != 0)
    {
        v += (std::fabs(N(f * x, f * y, f * z) - ridge) * s - off) * w * frac;
        total += frac * w;
    }
    // Dividing by the summed weights gives a weighted mean. With 2.5 octaves and wf 0.6 the total
    // is 1 + 0.6 + 0.5 * 0.36 = 1.78.
    return (v / total) / std::max(1 - off, off);
}

double RidgedMf(double x, double y, double z, double H, double lac, double oct, double off, double gain,
                int g)
{
    const auto N = [g](double a, double b, double c)
    {
        const double p[3] = {a, b, c};
        return Noise(p, g);
    };
    // The per-octave weights as a table from this call's own parameters.
    std::vector<double> table;
    double f = 1;
    // Entry i is lac to the power -H * i. Running to i <= oct covers each index the octave loop
    // reads, as that one stops at i < oct: for 2.5 both end at 2.
    for (int i = 0; i <= oct; ++i)
    {
        table.push_back(std::pow(f, -H));
        f *= lac;
    }
    double n = 2 * N(x, y, z) - 1;
    double signal = (off - std::fabs(n)) * (off - std::fabs(n));
    double result = signal;
    for (int i = 1; i < oct; ++i)
    {
        x *= lac, y *= lac, z *= lac;
        // The previous octave's signal, limited to 0 to 1, damps the next one, so a weak octave
        // also weakens the detail that follows. The signal carries over and the loop order cannot
        // change.
        const double weight = std::min(1.0, std::max(0.0, signal * gain));
        n = 2 * N(x, y, z) - 1;
        signal = weight * (off - std::fabs(n)) * (off - std::fabs(n));
        result += table[i] * signal;
    }
    // There is no remainder term: 2.5 octaves give the same sum as 3, which differs from the other
    // two noises.
    return result;
}

TEST_F(FnShapesTest, FractalNoisesFollowTheirDefinitions)
{
    const double x = 0.37, y = -1.21, z = 2.05;
    // {octaves as passed, octaves the definition is evaluated with}
    const struct
    {
        double given;
        double used;
    } octaves[] = {{1, 1}, {3, 3}, {2.5, 2.5}, {6.75, 6.75}, {100, 100}, {1e300, 100}, {kNaN, 0}, {-3.5, 0}};
    // The function under test gets the raw count and the definition the limited one. A wrong limit
    // would show as a different sum, or for 1e300 as a loop that does not end in practice.
    for (const auto& o : octaves)
    {
        SCOPED_TRACE(o.given);
        EXPECT_NEAR(Call(29, {x, y, z, 0.8, 2.1, o.given, 0.3, 2, 1}),
                    HeteroMf(x, y, z, 0.8, 2.1, o.used, 0.3, 2, 1), 1e-12);
        EXPECT_NEAR(Call(58, {x, y, z, 1.9, o.given, 0.6, 0.2, 0.4, 3}),
                    Ridge(x, y, z, 1.9, o.used, 0.6, 0.2, 0.4, 3), 1e-12);
        EXPECT_NEAR(Call(59, {x, y, z, 0.9, 2.2, o.given, 1.0, 2.0, 2}),
                    RidgedMf(x, y, z, 0.9, 2.2, o.used, 1.0, 2.0, 2), 1e-12);
    }
    // Generators: NaN truncates to 0, values beyond the int range to the
    // nearest int, before the and.
    EXPECT_NEAR(Call(59, {x, y, z, 0.9, 2.2, 4, 1.0, 2.0, kNaN}), RidgedMf(x, y, z, 0.9, 2.2, 4, 1.0, 2.0, 0),
                1e-12);
    EXPECT_NEAR(Call(29, {x, y, z, 0.8, 2.1, 3, 0.3, 2, 1e300}), HeteroMf(x, y, z, 0.8, 2.1, 3, 0.3, 2, 3),
                1e-12);
    EXPECT_NEAR(Call(58, {x, y, z, 1.9, 3, 0.6, 0.2, 0.4, -1e300}), Ridge(x, y, z, 1.9, 3, 0.6, 0.2, 0.4, 0),
                1e-12);
}

TEST_F(FnShapesTest, RidgedMfKeepsNoStateBetweenCalls)
{
    // One function called with a small octave count, then with a larger one
    // and other weights: each call follows its own parameters, and nothing
    // is stored in the function.
    const double x = 1.5, y = 0.25, z = -0.75;
    // Two octaves first, then nine: weights kept from this call would be too few for the next one
    // and belong to another H and lacunarity.
    EXPECT_NEAR(Call(59, {x, y, z, 0.9, 2.2, 2, 1.0, 2.0, 2}), RidgedMf(x, y, z, 0.9, 2.2, 2, 1.0, 2.0, 2),
                1e-12);
    EXPECT_NEAR(Call(59, {x, y, z, 0.5, 1.7, 9, 1.0, 2.0, 2}), RidgedMf(x, y, z, 0.5, 1.7, 9, 1.0, 2.0, 2),
                1e-12);
    EXPECT_EQ(vm.GetFunction(bare)->private_data, nullptr);
}

TEST_F(FnShapesTest, PatternFunctionEvaluatesItsPattern)
{
    Pigment_Struct* pigment = Create_Pigment();
    // With the gradient along x the pattern value for x between 0 and 1 is x itself, so the odd y
    // and z values below must have no influence.
    pigment->pattern.type = GradientPattern;
    pigment->pattern.vals.gradient[0] = 1;
    pigment->pattern.vals.gradient[1] = 0;
    pigment->pattern.vals.gradient[2] = 0;
    // Called once the fields are set, before the pigment is handed to the function record.
    Post_Pigment(pigment);
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // WithData expects.
    const FUNCTION fn = WithData(
        pigment, [](void* p) { Destroy_Pigment(static_cast<Pigment_Struct*>(p)); }, 0);
    EXPECT_DOUBLE_EQ(Call(77, {0.25, 7, 7}, fn), 0.25);
    EXPECT_DOUBLE_EQ(Call(77, {0.625, -3, 1}, fn), 0.625);
}

TEST_F(FnShapesTest, FunctionsWithoutTheirObjectGiveZeros)
{
    EXPECT_EQ(Call(77, {0.25, 1, 1}), 0.0);
    // Nonzero filler, so that a zero read back shows the function stored it and did not leave the
    // slot alone.
    for (unsigned int i = 0; i < 8; ++i)
        ctx->SetLocal(i, 9.0);
    f_pigment(ctx, ctx->value_stack, bare, 0);
    for (unsigned int i = 0; i < 5; ++i)
        EXPECT_EQ(ctx->GetLocal(i), 0.0) << i;
    for (unsigned int i = 0; i < 8; ++i)
        ctx->SetLocal(i, 9.0);
    f_transform(ctx, ctx->value_stack, bare, 0);
    f_spline(ctx, ctx->value_stack, bare, 0);
    for (unsigned int i = 0; i < 3; ++i)
        EXPECT_EQ(ctx->GetLocal(i), 0.0) << i;
}

TEST_F(FnShapesTest, MultiValueFunctionsStoreTheirResults)
{
    Pigment_Struct* pigment = Create_Pigment();
    pigment->pattern.type = PlainPattern;
    pigment->colour = RGBFTColour(0.25f, 0.5f, 1.0f, 0.125f, 0.75f);
    Post_Pigment(pigment);
    const FUNCTION pf = WithData(
        pigment, [](void* p) { Destroy_Pigment(static_cast<Pigment_Struct*>(p)); }, 5);
    // A frame for f_pigment: five result slots, then x, y, z. It is placed at slot 10, so a
    // function that ignored its base would write to the wrong place.
    double args[8] = {0, 0, 0, 0, 0, 1, 2, 3};
    for (unsigned int i = 0; i < 8; ++i)
        ctx->SetLocal(10 + i, args[i]);
    // The frame is given twice, as a pointer for reading arguments and as an index for storing
    // results. The pointer is taken after the SetLocal calls, since growth can move the stack.
    f_pigment(ctx, ctx->value_stack + 10, pf, 10);
    // All five channels are exact in binary, so passing through float loses nothing and an exact
    // comparison holds.
    const double channels[5] = {0.25, 0.5, 1.0, 0.125, 0.75};
    for (unsigned int i = 0; i < 5; ++i)
        EXPECT_EQ(ctx->GetLocal(10 + i), channels[i]) << i;

    TRANSFORM* t = Create_Transform();
    Compute_Translation_Transform(t, Vector3d(1, 2, 3));
    const FUNCTION tf = WithData(
        t, [](void* p) { Destroy_Transform(static_cast<TRANSFORM*>(p)); }, 3);
    const double point[6] = {0, 0, 0, 4, 5, 6};
    for (unsigned int i = 0; i < 6; ++i)
        ctx->SetLocal(i, point[i]);
    // Moving (4, 5, 6) by (1, 2, 3) gives (5, 7, 9), stored in the three slots before the point.
    f_transform(ctx, ctx->value_stack, tf, 0);
    EXPECT_EQ(ctx->GetLocal(0), 5.0);
    EXPECT_EQ(ctx->GetLocal(1), 7.0);
    EXPECT_EQ(ctx->GetLocal(2), 9.0);

    // A spline of two terms fills two results and leaves the third slot.
    SPLINE* s = Create_Spline(LINEAR_SPLINE);
    const double a[5] = {0, 10, 0, 0, 0}, b[5] = {2, 30, 0, 0, 0};
    Insert_Spline_Entry(s, 0, a);
    Insert_Spline_Entry(s, 1, b);
    const FUNCTION sf = WithData(
        s, [](void* p) { Destroy_Spline(static_cast<SPLINE*>(p)); }, 2);
    // With two results the parameter sits in slot 2. A quarter of the way from 0 to 2 is 0.5, and
    // from 10 to 30 is 15. The 42 in slot 3 must survive.
    ctx->SetLocal(2, 0.25);
    ctx->SetLocal(3, 42);
    f_spline(ctx, ctx->value_stack, sf, 0);
    EXPECT_DOUBLE_EQ(ctx->GetLocal(0), 0.5);
    EXPECT_DOUBLE_EQ(ctx->GetLocal(1), 15.0);
    EXPECT_EQ(ctx->GetLocal(3), 42.0);
}

TEST_F(FnShapesTest, ResultsThatGrowTheStackDoNotReadMovedArguments)
{
    // The arguments sit at the start of the stack and the results go to its
    // end, so that storing them moves the stack under P: every argument must
    // have been read before. The sanitizer build reports a late read.
    Pigment_Struct* pigment = Create_Pigment();
    pigment->pattern.type = GradientPattern;
    pigment->pattern.vals.gradient[0] = 1;
    Post_Pigment(pigment);
    const FUNCTION pf = WithData(
        pigment, [](void* p) { Destroy_Pigment(static_cast<Pigment_Struct*>(p)); }, 5);
    TRANSFORM* t = Create_Transform();
    Compute_Translation_Transform(t, Vector3d(1, 2, 3));
    const FUNCTION tf = WithData(
        t, [](void* p) { Destroy_Transform(static_cast<TRANSFORM*>(p)); }, 3);
    SPLINE* s = Create_Spline(LINEAR_SPLINE);
    const double a[5] = {0, 10, 20, 0, 0}, b[5] = {2, 30, 40, 0, 0};
    Insert_Spline_Entry(s, 0, a);
    Insert_Spline_Entry(s, 1, b);
    // Matches the three results declared for the record below, and the parameter accordingly moves
    // to slot 3 of the frame.
    s->Terms = 3;
    const FUNCTION sf = WithData(
        s, [](void* p) { Destroy_Spline(static_cast<SPLINE*>(p)); }, 3);

    const struct
    {
        FUNCTION fn;
        // The shared signature of the three functions: context, frame pointer, function number and
        // the stack index of the first result.
        void (*run)(FPUContext*, double*, unsigned int, unsigned int);
        std::vector<double> args; // the frame: results, then arguments
        // Values expected from base on. The pigment gives its pattern value 0.375 in three
        // channels and 0 in the last two; the spline at 0.5 lies midway, for example (10 + 30) / 2
        // = 20.
        std::vector<double> results;
    } cases[] = {
        {pf, f_pigment, {0, 0, 0, 0, 0, 0.375, 0, 0}, {0.375, 0.375, 0.375, 0, 0}},
        {tf, f_transform, {0, 0, 0, 4, 5, 6}, {5, 7, 9}},
        {sf, f_spline, {0, 0, 0, 0.5}, {1, 20, 30}},
    };
    for (const auto& c : cases)
    {
        // Each case needs a new context, because the stack of the previous one has already grown.
        FPUContext* fresh = vm.NewContext(thread.get());
        const unsigned int size = fresh->value_stack_size;
        for (unsigned int i = 0; i < c.args.size(); ++i)
            fresh->SetLocal(i, c.args[i]);
        // If the arguments themselves had grown the stack, size would no longer be its end and the
        // first result might fit without a move.
        ASSERT_EQ(fresh->value_stack_size, size);
        // The first result already grows the stack.
        const unsigned int base = size;
        // The pointer is evaluated before the call, so inside it P keeps the old address while
        // value_stack changes.
        c.run(fresh, fresh->value_stack, c.fn, base);
        // Confirms that the call did grow the stack; without growth the case would prove nothing
        // about moved arguments.
        EXPECT_GT(fresh->value_stack_size, size);
        for (unsigned int i = 0; i < c.results.size(); ++i)
            EXPECT_NEAR(fresh->GetLocal(base + i), c.results[i], 1e-6) << i;
        vm.DeleteContext(fresh);
    }
}

} // namespace
