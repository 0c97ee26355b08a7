// The geometric and bookkeeping steps of media sampling on their own: where
// a spotlight's cone and a cylinder light's beam meet a ray, how the lit
// stretches are shared out into sampling intervals, the phase functions,
// and the limits of the working lists.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backend/lighting/lightsource.h"
#include "backend/lighting/media.h"
#include "backend/lighting/mediafunction.h"
#include "backend/render/ray.h"
#include "base/errors.h"

namespace
{

using qel::LightSource;
using qel::LitInterval;
using qel::Media;
using qel::MediaFunction;
using qel::MediaIntervalVector;
using qel::Ray;
using qel::Vector3d;

Ray RayAlong(const Vector3d& origin, const Vector3d& direction)
{
    return Ray(origin, direction.normalized());
}

// A light at centre whose axis points at pointsAt; falloff is a cosine for
// a spotlight and the beam radius for a cylinder.
void AxisLight(LightSource& light, qel::LightType type, const Vector3d& centre, const Vector3d& pointsAt,
               double falloff)
{
    light.light_type = type;
    light.center = centre;
    light.points_at = pointsAt;
    light.direction = (pointsAt - centre).normalized();
    light.falloff = falloff;
    light.radius = falloff;
}

struct IntervalCase
{
    const char* name;
    Vector3d origin;
    Vector3d direction;
    bool hits;
    double t0, t1;
};

// A cone of half-angle 30 degrees from the origin along +x. A ray along +z
// at x = 2 meets it where z^2 + y^2 = (2 tan 30)^2; a ray from the apex's
// inside along the axis is lit from 0 outwards without end; a ray behind
// the apex going away misses.
TEST(MediaFunctionTest, SpotlightConeBoundsTheLitStretch)
{
    const double r = 2.0 * std::tan(M_PI / 6.0);
    LightSource spot;
    AxisLight(spot, qel::SpotlightSource, Vector3d(0, 0, 0), Vector3d(1, 0, 0), std::cos(M_PI / 6.0));
    const IntervalCase cases[] = {
        {"across the cone", Vector3d(2, 0, -5), Vector3d(0, 0, 1), true, 5.0 - r, 5.0 + r},
        {"across off centre", Vector3d(2, 0.5, -5), Vector3d(0, 0, 1), true, 5.0 - std::sqrt(r * r - 0.25),
         5.0 + std::sqrt(r * r - 0.25)},
        {"beside the cone", Vector3d(2, 1.5, -5), Vector3d(0, 0, 1), false, 0, 0},
        {"behind the apex going away", Vector3d(-1, 0, 0), Vector3d(-1, 0, 0), false, 0, 0},
        // From inside the cone both mantle crossings count, the one behind
        // the origin included (the caller clips the stretch at 0).
        {"from inside outwards", Vector3d(2, 0, 0), Vector3d(0, 0, 1), true, -r, r},
    };
    for (const IntervalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        double t0 = -1.0, t1 = -1.0;
        const bool hit =
            MediaFunction::ComputeSpotLightInterval(RayAlong(c.origin, c.direction), &spot, t0, t1);
        ASSERT_EQ(hit, c.hits);
        if (hit)
        {
            EXPECT_NEAR(t0, c.t0, 1e-9);
            EXPECT_NEAR(t1, c.t1, 1e-9);
        }
    }
}

// A beam of radius 1 from the origin along (1, 0, -1)/sqrt 2. A point at
// (x, y, z) lies in the beam when (x + z)^2 / 2 + y^2 <= 1 and in front of
// the base plane when z < x. A ray along +z at x = 0 enters the beam at
// z = -sqrt 2 in front of the plane and would leave it at z = +sqrt 2 behind
// it: its lit stretch ends where it crosses the plane, at z = 0.
TEST(MediaFunctionTest, CylinderBeamEndsWhereTheRayCrossesTheBasePlane)
{
    LightSource beam;
    AxisLight(beam, qel::CylinderSource, Vector3d(0, 0, 0), Vector3d(1, 0, -1), 1.0);
    const double s2 = std::sqrt(2.0);
    const IntervalCase cases[] = {
        {"crossing the base plane", Vector3d(0, 0, -5), Vector3d(0, 0, 1), true, 5.0 - s2, 5.0},
        // At x = 0.5 the beam spans z in [-0.5 - sqrt 2, -0.5 + sqrt 2], the
        // plane stands at z = 0.5.
        {"crossing off centre", Vector3d(0.5, 0, -5), Vector3d(0, 0, 1), true, 4.5 - s2, 5.5},
        // At x = 3 the whole chord [-3 - sqrt 2, -3 + sqrt 2] lies in front.
        {"wholly in front", Vector3d(3, 0, -8), Vector3d(0, 0, 1), true, 5.0 - s2, 5.0 + s2},
        {"beside the beam", Vector3d(0, 1.5, -5), Vector3d(0, 0, 1), false, 0, 0},
        {"along the axis", Vector3d(0.1, 0, -0.1), Vector3d(1, 0, -1), false, 0, 0},
    };
    for (const IntervalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        double t0 = -1.0, t1 = -1.0;
        const bool hit =
            MediaFunction::ComputeCylinderLightInterval(RayAlong(c.origin, c.direction), &beam, t0, t1);
        ASSERT_EQ(hit, c.hits);
        if (hit)
        {
            EXPECT_NEAR(t0, c.t0, 1e-9);
            EXPECT_NEAR(t1, c.t1, 1e-9);
        }
    }
}

LitInterval Lit(bool lit, double start, double end)
{
    return LitInterval{lit, start, end, end - start, 0, 0};
}

struct SplitCase
{
    const char* name;
    std::vector<LitInterval> lit;
    int intervals;
    bool constant;
    // Sampling intervals each lit interval receives.
    std::vector<int> counts;
};

TEST(MediaFunctionTest, LitStretchesAreSharedOutByTheRatio)
{
    const SplitCase cases[] = {
        {"unlit, lit, unlit", {Lit(false, 0, 1), Lit(true, 1, 3), Lit(false, 3, 4)}, 10, true, {1, 8, 1}},
        // Each later stretch keeps at least one.
        {"more stretches than intervals",
         {Lit(true, 0, 1), Lit(false, 1, 2), Lit(true, 2, 3), Lit(false, 3, 4)},
         2,
         true,
         {1, 1, 1, 1}},
        {"one unlit constant stretch", {Lit(false, 0, 4)}, 10, true, {1}},
        {"one unlit stretch with a density", {Lit(false, 0, 4)}, 10, false, {10}},
        {"one lit stretch", {Lit(true, 0, 4)}, 5, true, {5}},
    };
    MediaFunction function(nullptr, nullptr, nullptr);
    for (const SplitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Media medium;
        medium.intervals = c.intervals;
        medium.ratio = 0.9;
        medium.is_constant = c.constant ? 1 : 0;
        qel::LitIntervalVector lit;
        for (const LitInterval& l : c.lit)
            lit.push_back(l);
        MediaIntervalVector out;
        function.ComputeMediaSampleInterval(lit, out, &medium);

        // Walk the parts: equal cuts of each stretch, in order, end to end.
        std::size_t k = 0;
        for (std::size_t i = 0; i < c.lit.size(); ++i)
        {
            const LitInterval& l = c.lit[i];
            for (int p = 0; p < c.counts[i]; ++p, ++k)
            {
                ASSERT_LT(k, out.size());
                const double step = l.length / c.counts[i];
                EXPECT_EQ(out[k].lit, l.lit);
                EXPECT_NEAR(out[k].start, l.start + p * step, 1e-12);
                EXPECT_NEAR(out[k].end, l.start + (p + 1) * step, 1e-12);
                EXPECT_NEAR(out[k].length, step, 1e-12);
                EXPECT_EQ(out[k].samples, 0);
            }
        }
        EXPECT_EQ(out.size(), k);
    }
}

// The working lists hold 256 sampling intervals and 1024 light entries;
// one more raises the internal-limit error.
TEST(MediaFunctionTest, WorkingListsRaiseTheLimitErrorWhenFull)
{
    MediaFunction function(nullptr, nullptr, nullptr);
    const auto expectLimit = [](auto&& action)
    {
        try
        {
            action();
            ADD_FAILURE() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_EQ(e.error_code(), -30);
            EXPECT_STREQ(e.what(), "Internal limit exceeded in FixedSimpleVector");
        }
    };

    Media medium;
    medium.is_constant = 0;
    qel::LitIntervalVector lit;
    lit.push_back(Lit(false, 0, 1));
    for (int n : {256, 257})
    {
        SCOPED_TRACE(n);
        medium.intervals = n;
        MediaIntervalVector out;
        if (n == 256)
        {
            function.ComputeMediaSampleInterval(lit, out, &medium);
            EXPECT_EQ(out.size(), 256u);
        }
        else
            expectLimit([&] { function.ComputeMediaSampleInterval(lit, out, &medium); });
    }

    // A point light reaches the whole segment: one entry per light.
    LightSource point;
    point.light_type = qel::PointSource;
    qel::Intersection isect;
    isect.depth = 3.0;
    const Ray ray(Vector3d(0, 0, 0), Vector3d(0, 0, 1));
    qel::LightSourceEntryVector entries;
    for (int i = 0; i < 1024; ++i)
        function.ComputeOneMediaLightInterval(&point, entries, ray, isect);
    EXPECT_EQ(entries.size(), 1024u);
    EXPECT_EQ(entries[0].start, 0.0);
    EXPECT_EQ(entries[0].end, 3.0);
    expectLimit([&] { function.ComputeOneMediaLightInterval(&point, entries, ray, isect); });
}

// Phase values against their formulas at chosen angles: cos = 1 is light
// travelling on towards the viewer (forward), cos = -1 light sent back.
TEST(MediaFunctionTest, PhaseFunctionsOrderForwardSideAndBackward)
{
    const auto phase = [](int type, double cosine, double g = 0.0)
    {
        Media m;
        m.type = type;
        m.eccentricity = g;
        return MediaFunction::PhaseValue(m, cosine);
    };
    // Isotropic: 1 everywhere. Rayleigh: 0.799372013 (1 + cos^2), equal
    // forward and backward, least from the side.
    for (double c : {-1.0, 0.0, 1.0})
        EXPECT_EQ(phase(qel::ISOTROPIC_SCATTERING, c), 1.0);
    EXPECT_NEAR(phase(qel::RAYLEIGH_SCATTERING, 0.0), 0.799372013, 1e-12);
    EXPECT_NEAR(phase(qel::RAYLEIGH_SCATTERING, 1.0), 2 * 0.799372013, 1e-12);
    EXPECT_NEAR(phase(qel::RAYLEIGH_SCATTERING, -1.0), 2 * 0.799372013, 1e-12);
    // Mie: 10 and 51 times the base forward, the base alone backward; murky
    // is the more forward of the two.
    EXPECT_NEAR(phase(qel::MIE_HAZY_SCATTERING, 1.0), 10 * 0.576655375, 1e-9);
    EXPECT_NEAR(phase(qel::MIE_HAZY_SCATTERING, -1.0), 0.576655375, 1e-12);
    EXPECT_NEAR(phase(qel::MIE_MURKY_SCATTERING, 1.0), 51 * 0.495714547, 1e-9);
    EXPECT_NEAR(phase(qel::MIE_MURKY_SCATTERING, -1.0), 0.495714547, 1e-12);
    EXPECT_GT(phase(qel::MIE_HAZY_SCATTERING, 0.5), phase(qel::MIE_HAZY_SCATTERING, 0.0));
    EXPECT_GT(phase(qel::MIE_MURKY_SCATTERING, 1.0) / phase(qel::MIE_MURKY_SCATTERING, 0.0),
              phase(qel::MIE_HAZY_SCATTERING, 1.0) / phase(qel::MIE_HAZY_SCATTERING, 0.0));
    // Henyey-Greenstein: g = 0 is isotropic; g = 0.5 gives 0.75 / 0.5^3 = 6
    // forward and 0.75 / 1.5^3 = 2/9 backward; g = -0.5 the other way round.
    for (double c : {-1.0, -0.3, 0.0, 0.7, 1.0})
        EXPECT_NEAR(phase(qel::HENYEY_GREENSTEIN_SCATTERING, c, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(phase(qel::HENYEY_GREENSTEIN_SCATTERING, 1.0, 0.5), 6.0, 1e-12);
    EXPECT_NEAR(phase(qel::HENYEY_GREENSTEIN_SCATTERING, -1.0, 0.5), 2.0 / 9.0, 1e-12);
    EXPECT_NEAR(phase(qel::HENYEY_GREENSTEIN_SCATTERING, 1.0, -0.5), 2.0 / 9.0, 1e-12);
    EXPECT_NEAR(phase(qel::HENYEY_GREENSTEIN_SCATTERING, -1.0, -0.5), 6.0, 1e-12);
}

} // namespace
