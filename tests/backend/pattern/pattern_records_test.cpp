// Pattern headers: initialisation, copy and destruction with warp chains,
// pattern transforms, the blend-map search, the noise-generator choice and
// the common frame of Evaluate_TPat (kinds refused, the tail, wave shapes),
// and defined values for points beyond any cell.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/math/matrices.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/render/ray.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/sphere.h"
#include "base/errors.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Pattern_Struct;
using qel::Warps_Struct;

// Helpers on top of the shared fixture, which supplies the pattern, scene and thread data used
// below. GoogleTest makes a new fixture object for each test, so changes to the pattern do not
// carry over.
class PatternRecordsTest : public qel_test::PatternTest
{
protected:
    // A gradient along x passes its raw value x (up to 1) to the tail.
    double Tail(double raw, float frequency, float phase, unsigned short wave = qel::RampWave)
    {
        // Rewrites type, gradient, frequency, phase and wave on the shared pattern at each call.
        // The exponent and the flags are left as they are, so a test that needs them sets them
        // beforehand.
        pattern.type = qel::GradientPattern;
        pattern.vals.gradient[0] = 1.0;
        pattern.vals.gradient[1] = 0.0;
        pattern.vals.gradient[2] = 0.0;
        pattern.frequency = frequency;
        pattern.phase = phase;
        pattern.wave_type = wave;
        const double p[3] = {raw, 0.0, 0.0};
        return qel::Evaluate_TPat(&pattern, p, nullptr, nullptr, thread.get());
    }

    // Turns the outcome into text, "function: message" or "no error", so that a pattern wrongly
    // accepted fails as a readable string mismatch. An exception of another type passes through
    // and fails the test by itself.
    static std::string ErrorOf(const Pattern_Struct& pat, qel::SceneThreadData* t)
    {
        const double p[3] = {0.5, 0.5, 0.5};
        try
        {
            qel::Evaluate_TPat(&pat, p, nullptr, nullptr, t);
        }
        catch (const qel_base::Exception& e)
        {
            return std::string(e.function_name()) + ": " + e.what();
        }
        return "no error";
    }

    // Walks the next links alone, so a right count says nothing about prev; the tests compare the
    // back links separately.
    static int WarpCount(const Pattern_Struct& pat)
    {
        int n = 0;
        for (const Warps_Struct* w = pat.warps; w != nullptr; w = w->next)
            ++n;
        return n;
    }
};

TEST_F(PatternRecordsTest, InitSetsTheHeaderDefaultsAndLeavesTheParametersAlone)
{
    Pattern_Struct p;
    // Fills the header with a byte that is no valid default, so a field that the initialisation
    // forgets is seen as garbage rather than as a lucky zero.
    std::memset(&p, 0xAB, sizeof(p));
    // Written after the fill and before the initialisation: it has to survive, because callers may
    // set parameters first and initialise the header afterwards.
    p.vals.gradient[1] = 0.75;
    qel::Init_TPat_Fields(&p);
    EXPECT_EQ(p.type, qel::NoPattern);
    EXPECT_EQ(p.wave_type, qel::RampWave);
    EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(p.references, 1);
    EXPECT_EQ(p.frequency, 1.0f);
    EXPECT_EQ(p.phase, 0.0f);
    EXPECT_EQ(p.exponent, 1.0f);
    EXPECT_EQ(p.warps, nullptr);
    EXPECT_EQ(p.next, nullptr);
    EXPECT_EQ(p.blend_map, nullptr);
    EXPECT_EQ(p.vals.gradient[1], 0.75);
}

TEST_F(PatternRecordsTest, KindsItDoesNotEvaluateAreRefused)
{
    // Each of these type numbers has to end in the same exception instead of some default value.
    for (unsigned short type : {0, 1, 2, 3, 4, 10, 57, 300})
    {
        pattern.type = type;
        EXPECT_EQ(ErrorOf(pattern, thread.get()), "Evaluate_TPat: Problem in Evaluate_TPat.") << type;
    }
    // A kind that does evaluate is chosen here, so the refusal has to come from the wave type in
    // the common tail and not from the kind.
    pattern.type = qel::CheckerPattern;
    pattern.wave_type = 6;
    EXPECT_EQ(ErrorOf(pattern, thread.get()), "Evaluate_TPat: Unknown Wave Type.");
}

TEST_F(PatternRecordsTest, CommonTailAppliesFrequencyPhaseAndWrapsNegativeValues)
{
    // The steps are raw * frequency + phase, then fmod by 1.00001, then + 1 if the result is
    // negative. For the last case 0.9 - 1.5 = -0.6, which fmod leaves alone, and the wrap gives
    // 0.4. For 0.75 at frequency 3, 2.25 less twice 1.00001 gives 0.24998.
    struct Case
    {
        double raw;
        float frequency, phase;
        double expected;
    } cases[] = {
        {0.5, 2.0f, 0.25f, 1.25 - 1.00001}, // fmod(1.25, 1.00001)
        {1.0, 1.0f, 0.0f, 1.0},             // the 1.00001 modulus keeps 1 at 1
        {0.3, 0.0f, 0.7f, 0.3},             // no frequency: no phase
        {-0.25, 0.0f, 0.5f, 0.75},          // negative values wrap even so
        {-0.25, 1.0f, 0.0f, 0.75},
        {0.75, 3.0f, 0.0f, std::fmod(2.25, 1.00001)},
        {0.9, 1.0f, -1.5f, std::fmod(0.9 - 1.5, 1.00001) + 1.0},
    };
    // A modulus of exactly 1 would move the first case by 1e-5, a hundred times this tolerance, so
    // the odd modulus is really being tested.
    for (const Case& c : cases)
        EXPECT_NEAR(Tail(c.raw, c.frequency, c.phase), c.expected, 1e-7)
            << c.raw << " " << c.frequency << " " << c.phase;
}

TEST_F(PatternRecordsTest, WaveTypesShapeTheValue)
{
    // The expected values fit simple formulas: sine is (1 + sin(2 pi v)) / 2, scallop is |sin(pi
    // v)|, cubic is v * v * (3 - 2v) and poly is v to the exponent. Cubic at 0.25, for example, is
    // 0.0625 * 2.5 = 0.15625.
    struct Case
    {
        unsigned short wave;
        double raw, expected;
    } cases[] = {
        {qel::RampWave, 0.25, 0.25},   {qel::SineWave, 0.25, 1.0},
        {qel::SineWave, 0.75, 0.0},    {qel::TriangleWave, 0.25, 0.5},
        {qel::TriangleWave, 0.5, 1.0}, {qel::ScallopWave, 0.25, std::sqrt(0.5)},
        {qel::ScallopWave, 1.0, 0.0},  {qel::CubicWave, 0.25, 0.15625},
        {qel::CubicWave, 0.5, 0.5},    {qel::PolyWave, 0.25, 0.015625},
    };
    // Read by the poly wave, where 0.25 cubed is 0.015625. Tail does not touch it, so one setting
    // serves the whole loop, and the other waves have to ignore it.
    pattern.exponent = 3.0f;
    // Frequency 0 skips the scaling and the modulus, so the wave function receives the raw value
    // itself.
    for (const Case& c : cases)
        EXPECT_NEAR(Tail(c.raw, 0.0f, 0.0f, c.wave), c.expected, 1e-12) << c.wave << " " << c.raw;
}

TEST_F(PatternRecordsTest, SearchBlendMapFindsTheEntriesAroundAValue)
{
    qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->entries = qel::Create_BMap_Entries(4);
    map->entry_count = 4;
    // The repeated 0.5 makes an abrupt step in the map: values below it blend towards entry 1,
    // values above it start from entry 2.
    const float values[4] = {0.0f, 0.5f, 0.5f, 1.0f};
    for (int i = 0; i < 4; ++i)
        map->entries[i].value = values[i];

    struct Case
    {
        // An exact hit returns the same entry twice, and for the repeated 0.5 that is the first of
        // the pair. 0.75 lies between entries 2 and 3. Values below the first entry give entry 0
        // twice; values past the last, and NaN, give the last entry twice.
        double value;
        int prev, cur;
    } cases[] = {
        {0.25, 0, 1}, {0.5, 1, 1}, {0.75, 2, 3}, {0.0, 0, 0},
        {-1.0, 0, 0}, {1.0, 3, 3}, {2.0, 3, 3},  {std::numeric_limits<double>::quiet_NaN(), 3, 3},
    };
    for (const Case& c : cases)
    {
        const qel::Blend_Map_Entry* prev = nullptr;
        const qel::Blend_Map_Entry* cur = nullptr;
        qel::Search_Blend_Map(c.value, map, &prev, &cur);
        EXPECT_EQ(prev - map->entries, c.prev) << c.value;
        EXPECT_EQ(cur - map->entries, c.cur) << c.value;
    }

    // Both start at a valid entry, so finding them null afterwards proves that the search wrote
    // them for an empty map.
    const qel::Blend_Map_Entry* prev = map->entries;
    const qel::Blend_Map_Entry* cur = map->entries;
    // Just the count is cleared; the entry array stays allocated, so the search has to go by the
    // count and not by the array pointer.
    map->entry_count = 0;
    qel::Search_Blend_Map(0.5, map, &prev, &cur);
    EXPECT_EQ(prev, nullptr);
    EXPECT_EQ(cur, nullptr);
    qel::Destroy_Blend_Map(map);
}

TEST_F(PatternRecordsTest, ConsecutiveTransformsMergeAndAWarpBetweenStartsANewOne)
{
    const double scale[3] = {2.0, 3.0, 4.0};
    const double rotate[3] = {0.0, 0.0, 90.0};
    const double translate[3] = {1.0, -2.0, 0.5};
    qel::Scale_Tpattern(&pattern, scale);
    qel::Rotate_Tpattern(&pattern, rotate);
    qel::Translate_Tpattern(&pattern, translate);
    // Three calls, one node: each transform is folded into the transform warp already at the head
    // of the chain.
    ASSERT_EQ(WarpCount(pattern), 1);
    EXPECT_EQ(pattern.warps->type, qel::TransformWarp);

    // The pattern point of a world point is the world point taken back
    // through translate, rotate and scale.
    qel::Transform_Struct s, r, t;
    qel::Compute_Scaling_Transform(&s, qel::Vector3d(scale[0], scale[1], scale[2]));
    qel::Compute_Rotation_Transform(&r, qel::Vector3d(rotate[0], rotate[1], rotate[2]));
    qel::Compute_Translation_Transform(&t, qel::Vector3d(translate[0], translate[1], translate[2]));
    // Carried forward in place through the same three transforms in the order they were given to
    // the pattern; the scaling, for instance, takes it to (0.5, -1.5, 6). Warp_EPoint has to undo
    // all three and arrive back at the start.
    double world[3] = {0.25, -0.5, 1.5};
    const double original[3] = {world[0], world[1], world[2]};
    qel::MTransPoint(world, world, &s);
    qel::MTransPoint(world, world, &r);
    qel::MTransPoint(world, world, &t);
    double back[3];
    qel::Warp_EPoint(back, world, &pattern);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back[i], original[i], 1e-12) << i;

    // scale, warp, rotate: two transforms around the warp, linked both ways.
    qel::Destroy_TPat_Fields(&pattern);
    // The destroyed header is used again directly: its chain is empty, so this scale begins a new
    // one.
    qel::Scale_Tpattern(&pattern, scale);
    Warps_Struct* repeat = qel::Create_Warp(qel::RepeatWarp);
    // Puts the warp at the head by hand. The new node's next link, the old head's prev link and
    // the head pointer all have to be set, since later transforms look at the head and the back
    // links are checked below.
    repeat->next = pattern.warps;
    pattern.warps->prev = repeat;
    pattern.warps = repeat;
    // The head is now the repeat warp, so the rotation cannot merge and goes in front as a node of
    // its own. Folding it into the scale behind the repeat would change the order of the
    // operations.
    qel::Rotate_Tpattern(&pattern, rotate);
    ASSERT_EQ(WarpCount(pattern), 3);
    EXPECT_EQ(pattern.warps->type, qel::TransformWarp);
    EXPECT_EQ(pattern.warps->prev, nullptr);
    EXPECT_EQ(pattern.warps->next, repeat);
    EXPECT_EQ(repeat->prev, pattern.warps);
    EXPECT_EQ(repeat->next->type, qel::TransformWarp);
    EXPECT_EQ(repeat->next->prev, repeat);

    // A null pattern is accepted and ignored, and the chain of the real one keeps its three nodes.
    qel::Transform_Tpattern(nullptr, &s);
    qel::Translate_Tpattern(nullptr, translate);
    EXPECT_EQ(WarpCount(pattern), 3);
}

TEST_F(PatternRecordsTest, CopySharesTheBlendMapDuplicatesTheWarpsAndLeavesTheNextLayerToTheOwner)
{
    pattern.type = qel::BozoPattern;
    pattern.flags = qel::PATFLAG_NO_BUMP_SCALE;
    pattern.frequency = 3.0f;
    // An arbitrary number, to show that the copy takes the field over as it stands instead of
    // restarting at 1.
    pattern.references = 4;
    const double scale[3] = {2.0, 2.0, 2.0};
    qel::Scale_Tpattern(&pattern, scale);
    // Create_Warp returns the base type, and the cast is valid because the requested kind matches
    // the struct. The radius belongs to the derived part, so finding it in the copy shows that
    // whole warps are duplicated, not just their links.
    auto* bh = static_cast<qel::Black_Hole_Warp*>(qel::Create_Warp(qel::BlackHoleWarp));
    bh->radius = 5.0;
    bh->next = pattern.warps;
    pattern.warps->prev = bh;
    pattern.warps = bh;
    auto* turb = static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::ClassicTurbulenceWarp));
    turb->turbulence = qel::Vector3d(0.5, 0.5, 0.5);
    // Appends the turbulence behind the transform, giving black hole, transform, turbulence. Three
    // different kinds make the copy handle each struct by its type.
    turb->prev = bh->next;
    bh->next->next = turb;
    pattern.blend_map = qel::Create_Blend_Map();
    Pattern_Struct layer;
    qel::Init_TPat_Fields(&layer);
    pattern.next = &layer;

    Pattern_Struct copy;
    std::memset(&copy, 0, sizeof(copy));
    qel::Copy_TPat_Fields(&copy, &pattern);
    EXPECT_EQ(copy.type, qel::BozoPattern);
    EXPECT_EQ(copy.flags, qel::PATFLAG_NO_BUMP_SCALE);
    EXPECT_EQ(copy.frequency, 3.0f);
    EXPECT_EQ(copy.references, 4);
    EXPECT_EQ(copy.next, nullptr);
    EXPECT_EQ(copy.blend_map, pattern.blend_map);
    // Sharing is counted: the copy raises the map's count to 2, and destroying the copy has to
    // bring it back to 1 without freeing the map.
    EXPECT_EQ(pattern.blend_map->references, 2);
    ASSERT_EQ(WarpCount(copy), 3);
    EXPECT_NE(copy.warps, pattern.warps);
    EXPECT_EQ(static_cast<qel::Black_Hole_Warp*>(copy.warps)->radius, 5.0);
    // The back link has to point at the copy's own second node. A plain member copy would leave it
    // pointing into the original chain.
    EXPECT_EQ(copy.warps->next->next->prev, copy.warps->next);

    const double p[3] = {0.3, 1.7, -2.2};
    double a[3], b[3];
    // Warped once before the copy is destroyed and once after. Equal results show that the
    // original's warps were not freed along with it.
    qel::Warp_EPoint(a, p, &pattern);
    qel::Destroy_TPat_Fields(&copy);
    EXPECT_EQ(copy.warps, nullptr);
    EXPECT_EQ(copy.blend_map, nullptr);
    EXPECT_EQ(pattern.blend_map->references, 1);
    qel::Warp_EPoint(b, p, &pattern);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a[i], b[i]);
    // The layer is a local of this test, so it is unhooked before it goes out of scope and the
    // pattern outlives it.
    pattern.next = nullptr;
}

TEST_F(PatternRecordsTest, CopyOfAnObjectPatternOwnsItsOwnObject)
{
    auto* sphere = new qel::Sphere();
    sphere->radius = 2.0;
    pattern.type = qel::ObjectPattern;
    // With frequency 0 the tail passes the inside value on without scaling or phase.
    pattern.frequency = 0.0f;
    pattern.vals.object = sphere;
    Pattern_Struct copy;
    // The destination has had no Init_TPat_Fields call, so the copy has to treat it as raw storage
    // and must not release anything it seems to hold.
    qel::Copy_TPat_Fields(&copy, &pattern);
    ASSERT_NE(copy.vals.object, nullptr);
    EXPECT_NE(copy.vals.object, pattern.vals.object);
    // Frees the original's object before the copy is used, so an object shared between the two
    // would show up in the evaluation below.
    qel::Destroy_TPat_Fields(&pattern);
    EXPECT_EQ(pattern.vals.object, nullptr);
    // At 1.5 from the origin the point lies within the radius of 2 set above, and inside counts as
    // 1.
    const double inside[3] = {1.5, 0.0, 0.0};
    EXPECT_EQ(qel::Evaluate_TPat(&copy, inside, nullptr, nullptr, thread.get()), 1.0);
    qel::Destroy_TPat_Fields(&copy);
}

TEST_F(PatternRecordsTest, NoiseGeneratorIsThePatternsOwnOrTheSceneDefault)
{
    EXPECT_EQ(qel::GetNoiseGen(&pattern, thread.get()), 2);
    scene->noiseGenerator = 3;
    EXPECT_EQ(qel::GetNoiseGen(&pattern, thread.get()), 3);
    for (int g = 1; g <= 3; ++g)
    {
        // The pattern's own choice sits in the flag bits from 4 up: 1, 2 and 3 become 16, 32 and
        // 48. Zero there means the scene decides. The bump flag is set as well to show that other
        // bits do not disturb the choice.
        pattern.flags = static_cast<unsigned short>(qel::PATFLAG_NO_BUMP_SCALE | (g << 4));
        EXPECT_EQ(qel::GetNoiseGen(&pattern, thread.get()), g);
    }
    pattern.flags = 0;
    // Without thread data there is no scene to ask, so the answer is the fixed 2, even though the
    // scene now says 3.
    EXPECT_EQ(qel::GetNoiseGen(&pattern, nullptr), 2);
}

TEST_F(PatternRecordsTest, PickInCubeGivesAPointOfTheCellAndItsHash)
{
    // Both a and b lie in the cell with its lower corner at (2, -1, 7); the negative y tells floor
    // from truncation, which would give 0.
    const double a[3] = {2.25, -0.5, 7.75};
    const double b[3] = {2.75, -0.125, 7.5}; // the same cell
    const double c[3] = {3.25, -0.5, 7.75};  // the next cell along x
    double ra[3], rb[3], rc[3];
    const int ka = qel::PickInCube(a, ra);
    EXPECT_EQ(qel::PickInCube(b, rb), ka);
    const int kc = qel::PickInCube(c, rc);
    EXPECT_GE(ka, 0);
    EXPECT_LT(ka, 4096);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ra[i], rb[i]);
        EXPECT_GE(ra[i], std::floor(a[i]));
        EXPECT_LT(ra[i], std::floor(a[i]) + 1.0);
        // The offset on axis i is the random value at hash + i, so it depends on the cell alone.
        // That is why a and b pick the same point.
        EXPECT_EQ(ra[i] - std::floor(a[i]), qel::PatternRands(ka + i));
    }
    // Holds for these two cells. With 4096 possible hashes, distant cells may well share one, so
    // it is no general rule.
    EXPECT_NE(kc, ka);
    EXPECT_GE(rc[0], 3.0);
    // An integer coordinate belongs to the cell below it.
    const double corner[3] = {1.0, 1.0, 1.0};
    // For the corner (1, 1, 1) the cell is the one from 0 to 1, so each picked coordinate stays
    // below 1.
    double rcorner[3];
    qel::PickInCube(corner, rcorner);
    for (double v : rcorner)
        EXPECT_LT(v, 1.0);
}

TEST_F(PatternRecordsTest, QuiltCubicIsTheScaledBezierEase)
{
    // The curve is 3(1-t)^2 t p1 + 3(1-t) t^2 p2 + t^3, times 1.154700538. At t = 0.5 the weights
    // are 0.375, 0.375 and 0.125, so control values of 1 give 0.875 and zeros give 0.125. At t = 1
    // the control values drop out.
    EXPECT_EQ(qel::quilt_cubic(0.0, 1.0, 1.0), 0.0);
    EXPECT_NEAR(qel::quilt_cubic(1.0, 0.3, 0.7), 1.154700538, 1e-12);
    EXPECT_NEAR(qel::quilt_cubic(0.5, 1.0, 1.0), 1.154700538 * 0.875, 1e-12);
    EXPECT_NEAR(qel::quilt_cubic(0.5, 0.0, 0.0), 1.154700538 * 0.125, 1e-12);
}

// Points beyond every cell (huge, infinite, not a number) give finite values
// and never an out-of-range conversion, whether given directly or through the
// warps' clamp.
TEST_F(PatternRecordsTest, HugeAndNaNPointsGiveDefinedValues)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> points = {
        {nan, 0.5, 0.5},     {0.5, nan, 0.5},      {0.5, 0.5, nan},
        {inf, -inf, 1.0},    {-inf, inf, -inf},    {1e300, -1e300, 1e300},
        {1e17, -1e17, 1e17}, {-3e9, 5e9, -2.2e10}, {4294967296.5, 2147483648.5, -2147483649.5},
    };
    // Kind numbers that Evaluate_TPat refuses, such as 10, are left out, since they would throw
    // instead of returning a value.
    const unsigned short kinds[] = {5,  6,  7,  8,  9,  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                    22, 23, 24, 25, 26, 27, 28, 41, 43, 44, 45, 46, 47, 48, 51, 52};
    // One sphere serves both as the object that was hit and as the object of the object pattern.
    // The test keeps ownership and frees it once at the end.
    auto* sphere = new qel::Sphere();
    // Hit and ray are passed to each kind alike, so kinds that read them have real data and the
    // others have to ignore them.
    qel::Intersection hit(1.0, qel::Vector3d(0.0, 0.0, 0.0), qel::Vector3d(0.0, 1.0, 0.0), sphere);
    hit.perturbedNormal = qel::Vector3d(0.0, 1.0, 0.0);
    qel::Ray ray(qel::Vector3d(0.0, 2.0, 0.0), qel::Vector3d(0.0, -1.0, 0.0));
    for (unsigned short kind : kinds)
    {
        Pattern_Struct pat;
        // Clears the parameters too, which Init_TPat_Fields leaves alone; without this they would
        // hold whatever was on the stack.
        std::memset(&pat, 0, sizeof(pat));
        qel::Init_TPat_Fields(&pat);
        pat.type = kind;
        // Written for each kind before the special cases below, so that those have the last word
        // on the parameters.
        pat.vals.brick.mortar = 0.5f;
        pat.vals.brick.brick_size[0] = 8.0;
        pat.vals.brick.brick_size[1] = 3.0;
        pat.vals.brick.brick_size[2] = 4.5;
        if (kind == qel::GradientPattern)
            pat.vals.gradient[0] = 1.0;
        if (kind == qel::ObjectPattern)
            pat.vals.object = sphere;
        if (kind == qel::SlopePattern)
        {
            pat.vals.slope.slope_axis = 2;
            pat.vals.slope.altitude_axis = 2;
            pat.vals.slope.slope_share = 0.5;
            pat.vals.slope.altitude_share = 0.5;
        }
        // Linked as the sole warp and released by Destroy_TPat_Fields at the end of the loop body,
        // so it needs no cleanup of its own.
        auto* turb = static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::ClassicTurbulenceWarp));
        turb->turbulence = qel::Vector3d(0.5, 0.5, 0.5);
        pat.warps = turb;
        for (int generator = 1; generator <= 3; ++generator)
        {
            pat.flags = static_cast<unsigned short>(generator << 4);
            for (const auto& p : points)
            {
                double warped[3];
                qel::Warp_EPoint(warped, p.data(), &pat);
                // Evaluates the raw point as well as the warped one: the raw one reaches the
                // pattern without the clamp that the warps apply, so the pattern's own handling is
                // tested too.
                for (const double* q : {p.data(), static_cast<const double*>(warped)})
                {
                    const double v = qel::Evaluate_TPat(&pat, q, &hit, &ray, thread.get());
                    EXPECT_TRUE(std::isfinite(v)) << kind << " at " << q[0] << ", " << q[1] << ", " << q[2];
                }
            }
        }
        // Takes the shared sphere out of the pattern first, because destroying an object pattern
        // frees its object and the sphere is still needed by the hit.
        if (kind == qel::ObjectPattern)
            pat.vals.object = nullptr;
        qel::Destroy_TPat_Fields(&pat);
    }
    qel::Destroy_Object(sphere);
}

} // namespace
