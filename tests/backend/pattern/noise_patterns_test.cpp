// The noise-based pattern kinds: their values against the noise functions
// they are built from, the tail turbulence that marble, wood, agate and the
// spirals read, the wave sources of waves and ripples, and the ranges the
// kinds keep.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "testsupport/patternfixture.h"

namespace
{

using qel::Vector3d;

constexpr double kPi = 3.14159265358979323846;

class NoisePatternTest : public qel_test::PatternTest
{
protected:
    void SetUp() override
    {
        PatternTest::SetUp();
        pattern.frequency = 0.0f;
    }

    void SetGenerator(int g)
    {
        pattern.flags = static_cast<unsigned short>(g << qel::PATFLAG_NOISE_GENERATOR_SHIFT);
    }

    // A classic turbulence warp at the tail of the list.
    qel::Turb_Struct* AddTailTurbulence(const Vector3d& amount)
    {
        auto* turb = AddWarp<qel::Turb_Struct>(qel::ClassicTurbulenceWarp);
        turb->turbulence = amount;
        return turb;
    }

    static double Noise(const Vector3d& p, int g) { return qel::Noise(p.data(), g); }
    static double Rescaled(const Vector3d& p, int g)
    {
        const double n = Noise(p, g);
        return g == 1 ? n : std::fmin(std::fmax(2.0 * n - 0.5, 0.0), 1.0);
    }

    std::vector<Vector3d> SamplePoints() const
    {
        std::vector<Vector3d> points;
        for (int i = 0; i < 400; ++i)
            points.emplace_back(0.37 * i - 50.0, std::sin(0.1 * i) * 7.0, 0.013 * i * i - 3.0);
        return points;
    }
};

TEST_F(NoisePatternTest, PlainNoiseKindsFollowTheChosenGenerator)
{
    // The noise of the three generators at the point, from an independent
    // model of them built from the same tables (the noise tests' reference).
    const Vector3d p(-0.75, 10.5, -3.25);
    const double reference[4] = {0.0, 0.5901289831542968, 0.5596842690332142, 0.4702072494150595};
    for (int g = 1; g <= 3; ++g)
    {
        SetGenerator(g);
        const double n = reference[g];
        EXPECT_DOUBLE_EQ(Raw(qel::BozoPattern, p), n) << g;
        EXPECT_DOUBLE_EQ(Raw(qel::BumpsPattern, p), n) << g;
        EXPECT_DOUBLE_EQ(Raw(qel::SpottedPattern, p), n) << g;
        EXPECT_NEAR(Raw(qel::DentsPattern, p), n * n * n, 1e-15) << g;
    }
    // No generator of its own: the scene's.
    SetGenerator(0);
    scene->noiseGenerator = 1;
    EXPECT_DOUBLE_EQ(Raw(qel::BozoPattern, p), reference[1]);
    scene->noiseGenerator = 3;
    EXPECT_DOUBLE_EQ(Raw(qel::BozoPattern, p), reference[3]);
}

TEST_F(NoisePatternTest, WrinklesAndGraniteSumOctavesOfNoise)
{
    const Vector3d p(0.71, 1.9, -3.3);
    for (int g = 1; g <= 3; ++g)
    {
        SetGenerator(g);
        double wrinkles = 0.0, scale = 1.0, weight = 1.0;
        for (int i = 0; i < 10; ++i, scale *= 2.0, weight *= 0.5)
            wrinkles += weight * Rescaled(p * scale, g);
        EXPECT_NEAR(Raw(qel::WrinklesPattern, p), 0.5 * wrinkles, 1e-12) << g;

        double granite = 0.0;
        scale = 4.0;
        weight = 1.0;
        for (int k = 0; k < 6; ++k, scale *= 2.0, weight *= 0.5)
        {
            const double n = Noise(p * scale, g);
            granite += weight * (g == 1 ? std::fabs(0.5 - n) : std::fmin(std::fabs(1.0 - 2.0 * n), 0.5));
        }
        EXPECT_NEAR(Raw(qel::GranitePattern, p), granite, 1e-12) << g;

        for (const Vector3d& q : SamplePoints())
        {
            const double v = Raw(qel::GranitePattern, q);
            ASSERT_GE(v, 0.0);
            ASSERT_LE(v, 0.984375);
        }
    }
}

TEST_F(NoisePatternTest, WavesAndRipplesSumOverTheScenesWaveSources)
{
    // Without a table (no such pattern was parsed) both are flat.
    EXPECT_EQ(Raw(qel::RipplesPattern, Vector3d(0.3, 0.2, 0.1)), 0.5);
    EXPECT_EQ(Raw(qel::WavesPattern, Vector3d(0.3, 0.2, 0.1)), 0.5);

    thread->waves = qel::Make_Wave_Table(10);
    const qel::WaveTable& table = *thread->waves;
    ASSERT_EQ(table.size(), 10u);
    pattern.frequency = 1.5f;
    pattern.phase = 0.25f;
    // On the first source: its distance counts as 1.
    const Vector3d p = table.sources[0];
    double waves = 0.0, ripples = 0.0;
    for (std::size_t i = 0; i < 10; ++i)
    {
        const double d = i == 0 ? 1.0 : (p - table.sources[i]).length();
        const double f = table.frequencies[i];
        waves += qel::cycloidal(1.5 * d * f + 0.25) / f;
        ripples += qel::cycloidal(1.5 * d + 0.25);
    }
    // The same frequency and phase act once more in the tail.
    auto tail = [](double v)
    {
        v = std::fmod(v * 1.5 + 0.25, 1.00001);
        return v < 0.0 ? v - std::floor(v) : v;
    };
    EXPECT_NEAR(Raw(qel::WavesPattern, p), tail(0.2 * (2.5 + waves / 10.0)), 1e-12);
    EXPECT_NEAR(Raw(qel::RipplesPattern, p), tail(0.5 * (1.0 + ripples / 10.0)), 1e-12);
}

TEST_F(NoisePatternTest, MarbleAndWoodWithoutTurbulenceAreDistances)
{
    EXPECT_EQ(Raw(qel::MarblePattern, Vector3d(0.3, 5.0, -2.0)), 0.3);
    EXPECT_EQ(Raw(qel::WoodPattern, Vector3d(3.0, 4.0, 9.0)), 5.0);
    // With the default triangle wave and frequency 1, marble rises and falls
    // once per unit along x.
    pattern.frequency = 1.0f;
    pattern.wave_type = qel::TriangleWave;
    const double xs[] = {0.0, 0.25, 0.5, 0.75, 1.25, 1.5, -0.25};
    const double expected[] = {0.0, 0.5, 1.0, 0.5, 0.5, 1.0, 0.5};
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(Raw(qel::MarblePattern, Vector3d(xs[i], 1.0, 2.0)), expected[i], 1e-4) << xs[i];
}

TEST_F(NoisePatternTest, MarbleWoodAgateAndSpiralsReadTheTailTurbulence)
{
    // A turbulence that is not at the tail is not theirs.
    auto* block = static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::TurbulenceWarp));
    block->turbulence = Vector3d(1.0, 1.0, 1.0);
    pattern.warps = block;
    const Vector3d p(0.4, -1.2, 2.6);
    EXPECT_EQ(Raw(qel::MarblePattern, p), 0.4);

    qel::Turb_Struct* turb = AddTailTurbulence(Vector3d(0.5, 0.75, 0.0));
    turb->octaves = 4;
    SetGenerator(2);
    const double t = qel::Turbulence(p.data(), turb, 2);
    EXPECT_NEAR(Raw(qel::MarblePattern, p), 0.4 + 0.5 * t, 1e-12);

    double d[3];
    qel::DTurbulence(d, p.data(), turb);
    const double x = p[0] + qel::cycloidal((p[0] + d[0]) * 0.5);
    const double y = p[1] + qel::cycloidal((p[1] + d[1]) * 0.75);
    EXPECT_NEAR(Raw(qel::WoodPattern, p), std::sqrt(x * x + y * y), 1e-12);

    pattern.vals.arms = 3;
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    const double a = std::asin(p[1] / r) + kPi / 2.0; // x >= 0
    const double base = p[2] + r + 3.0 * a / (2.0 * kPi);
    EXPECT_NEAR(Raw(qel::Spiral1Pattern, p), 0.5 * t + base, 1e-12);
    EXPECT_NEAR(Raw(qel::Spiral2Pattern, p), qel::Triangle_Wave(0.5 * t + base) + qel::Triangle_Wave(r),
                1e-12);

    pattern.vals.agate_turb_scale = 0.6f;
    const double at = qel::Turbulence(p.data(), turb, 2) * static_cast<double>(0.6f);
    const double c = (qel::cycloidal(1.1 * p[2] + 1.3 * at) + 1.0) * 0.5;
    EXPECT_NEAR(Raw(qel::AgatePattern, p), std::pow(c, 0.77), 1e-12);
}

TEST_F(NoisePatternTest, AgateStaysWithinZeroAndOne)
{
    AddTailTurbulence(Vector3d(0.0, 0.0, 0.0));
    pattern.vals.agate_turb_scale = 1.0f;
    for (int g = 1; g <= 3; ++g)
    {
        SetGenerator(g);
        for (const Vector3d& q : SamplePoints())
        {
            const double v = Raw(qel::AgatePattern, q);
            ASSERT_GE(v, 0.0);
            ASSERT_LE(v, 1.0);
        }
    }
    // Without turbulence it follows the cosine term alone: 0 at its bottom,
    // 1 at its top.
    pattern.vals.agate_turb_scale = 0.0f;
    EXPECT_NEAR(Raw(qel::AgatePattern, Vector3d(5.0, 5.0, 0.75 / 1.1)), 0.0, 1e-9);
    EXPECT_NEAR(Raw(qel::AgatePattern, Vector3d(5.0, 5.0, 0.25 / 1.1)), 1.0, 1e-12);
    // A list without its tail warp gets the default turbulence.
    qel::Destroy_TPat_Fields(&pattern);
    pattern.vals.agate_turb_scale = 1.0f;
    const Vector3d p(0.2, 0.3, 0.4);
    const double without = Raw(qel::AgatePattern, p);
    AddTailTurbulence(Vector3d(0.0, 0.0, 0.0));
    EXPECT_EQ(Raw(qel::AgatePattern, p), without);
}

TEST_F(NoisePatternTest, SpiralsAroundTheZAxis)
{
    pattern.vals.arms = 3;
    EXPECT_NEAR(Raw(qel::Spiral1Pattern, Vector3d(0.0, 0.0, 0.3)), 0.3, 1e-15); // on the axis: z
    EXPECT_NEAR(Raw(qel::Spiral1Pattern, Vector3d(0.0, 1.0, 0.0)), 2.5, 1e-12);
    EXPECT_NEAR(Raw(qel::Spiral1Pattern, Vector3d(1.0, 0.0, 0.0)), 1.0 + 3.0 * 0.25, 1e-12);
    EXPECT_NEAR(Raw(qel::Spiral1Pattern, Vector3d(-1.0, 0.0, 0.0)), 1.0 + 3.0 * 0.75, 1e-12);
    EXPECT_NEAR(Raw(qel::Spiral1Pattern, Vector3d(0.0, -2.0, 1.0)), 3.0, 1e-12);
    EXPECT_NEAR(Raw(qel::Spiral1Pattern, Vector3d(-1.0, -1.0, 0.0)), std::sqrt(2.0) + 3.0 * 0.875, 1e-12);
    EXPECT_NEAR(Raw(qel::Spiral2Pattern, Vector3d(0.0, 1.0, 0.0)), 1.0, 1e-12);
    EXPECT_NEAR(Raw(qel::Spiral2Pattern, Vector3d(0.0, 0.0, 0.25)), 0.5, 1e-12);
}

} // namespace
