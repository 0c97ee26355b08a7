// The tracer's atmosphere called directly on a tracer over an in-memory
// scene: fog layers, ground fog, rainbows and the sky.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/warp.h"
#include "backend/render/trace.h"
#include "backend/scene/atmosphere.h"
#include "backend/texture/pigment.h"
#include "qelmem.h"
#include "testsupport/patternfixture.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::Fog_Struct;
using qel::Intersection;
using qel::Rainbow_Struct;
using qel::Ray;
using qel::RGBColour;
using qel::RGBFTColour;
using qel::Trace;
using qel::Vector3d;

double Luminance(double r, double g, double b)
{
    return 0.297 * r + 0.589 * g + 0.114 * b;
}

// A pigment whose value is the coordinate on the axis (0 x, 1 y) through a
// two-entry colour map.
qel::Pigment_Struct* GradientPigment(int axis, const RGBFTColour& at0, const RGBFTColour& at1)
{
    qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
    map->entries = qel::Create_BMap_Entries(2);
    map->entry_count = 2;
    map->entries[0].value = 0.0f;
    map->entries[1].value = 1.0f;
    for (int c = 0; c < 5; ++c)
    {
        map->entries[0].vals.colour[c] = at0[c];
        map->entries[1].vals.colour[c] = at1[c];
    }
    qel::Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::GradientPattern;
    for (int i = 0; i < 3; ++i)
        p->pattern.vals.gradient[i] = i == axis ? 1.0 : 0.0;
    p->pattern.blend_map = map;
    qel::Post_Pigment(p);
    return p;
}

qel::Pigment_Struct* PlainPigment(const RGBFTColour& colour)
{
    qel::Pigment_Struct* p = qel::Create_Pigment();
    p->pattern.type = qel::PlainPattern;
    p->colour = colour;
    qel::Post_Pigment(p);
    return p;
}

void ExpectRGB(const RGBColour& got, const RGBColour& want, double tolerance = 1e-5)
{
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

void ExpectColour(const RGBFTColour& got, const RGBFTColour& want, double tolerance = 1e-5)
{
    for (int c = 0; c < 5; ++c)
        EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

bool Finite(const RGBFTColour& c)
{
    for (int i = 0; i < 5; ++i)
        if (!std::isfinite(c[i]))
            return false;
    return true;
}

class TraceAtmosphereTest : public qel_test::PatternTest
{
protected:
    void SetUp() override
    {
        PatternTest::SetUp();
        trace = std::make_unique<Trace>(scene, thread.get(), 0x3ffu, cooperate, media, radiosity);
    }
    void TearDown() override
    {
        trace.reset();
        PatternTest::TearDown();
    }

    // A new fog at the head of the scene's list, as the parser links them.
    Fog_Struct* AddFog(int type, double distance, const RGBFTColour& colour)
    {
        Fog_Struct* fog = qel::Create_Fog();
        fog->fog_type = type;
        fog->distance = distance;
        fog->colour = colour;
        fog->next = scene->fog;
        scene->fog = fog;
        return fog;
    }

    Rainbow_Struct* AddRainbow()
    {
        Rainbow_Struct* bow = qel::Create_Rainbow();
        bow->next = scene->rainbow;
        scene->rainbow = bow;
        return bow;
    }

    // A sky sphere with the layers, bottom first; takes the pigments.
    qel::Skysphere_Struct* SetSky(std::initializer_list<qel::Pigment_Struct*> layers)
    {
        qel::Skysphere_Struct* sky = qel::Create_Skysphere();
        sky->count = static_cast<int>(layers.size());
        sky->pigments = static_cast<qel::Pigment_Struct**>(
            QEL_MALLOC(layers.size() * sizeof(qel::Pigment_Struct*), "skysphere pigment"));
        int i = 0;
        for (qel::Pigment_Struct* p : layers)
            sky->pigments[i++] = p;
        qel::Destroy_Skysphere(scene->skysphere);
        scene->skysphere = sky;
        return sky;
    }

    void SetVersion(bool set, int version)
    {
        scene->languageVersionSet = set;
        scene->languageVersion = version;
    }

    // The fog over a path of the given depth: colour and transmit.
    std::pair<RGBColour, float> Fog(const Ray& ray, double depth, const RGBColour& colour,
                                    float transmit = 1.0f)
    {
        Intersection isect;
        isect.depth = depth;
        RGBColour c = colour;
        float t = transmit;
        trace->ComputeFog(ray, isect, c, t);
        return {c, t};
    }

    RGBFTColour Rainbow(const Vector3d& direction, const RGBFTColour& colour, double depth = 2e10)
    {
        Ray ray(Vector3d(0.0, 0.0, 0.0), direction, Ray::PrimaryRay);
        Intersection isect;
        isect.depth = depth;
        RGBFTColour c = colour;
        trace->ComputeRainbow(ray, isect, c);
        return c;
    }

    RGBFTColour Sky(const Vector3d& direction, bool transparentBackground)
    {
        Ray ray(Vector3d(0.0, 0.0, 0.0), direction, Ray::PrimaryRay);
        Trace::TraceTicket ticket(5, 0.0, transparentBackground);
        RGBFTColour c(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
        trace->ComputeSky(ray, c, ticket);
        return c;
    }

    qel_test::NoCooperate cooperate;
    qel_test::NoMedia media;
    Trace::RadiosityFunctor radiosity;
    std::unique_ptr<Trace> trace;
};

const Ray kAlongX(Vector3d(0.0, 0.0, 0.0), Vector3d(1.0, 0.0, 0.0), Ray::PrimaryRay);

// ---- Fog ------------------------------------------------------------------

TEST_F(TraceAtmosphereTest, FoglessSceneLeavesTheColour)
{
    const auto [c, t] = Fog(kAlongX, 10.0, RGBColour(0.8f, 0.6f, 0.4f), 0.5f);
    ExpectRGB(c, RGBColour(0.8f, 0.6f, 0.4f));
    EXPECT_EQ(t, 0.5f);
}

TEST_F(TraceAtmosphereTest, TwoConstantFogsMultiplyTheirAttenuations)
{
    AddFog(qel::CONSTANT_FOG, 4.0, RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    AddFog(qel::CONSTANT_FOG, 4.0, RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    const auto [c, t] = Fog(kAlongX, 4.0, RGBColour(0.8f, 0.6f, 0.4f));
    const double e2 = std::exp(-2.0);
    ExpectRGB(c, RGBColour(float(0.8 * e2), float(0.6 * e2), float(0.4 * e2)));
    EXPECT_NEAR(t, e2, 1e-6);
}

TEST_F(TraceAtmosphereTest, FogTransmitBoundsWhatTheFogHides)
{
    const RGBFTColour fogColour(0.2f, 0.4f, 0.6f, 0.0f, 0.3f);
    AddFog(qel::CONSTANT_FOG, 1.0, fogColour);
    const RGBColour surface(1.0f, 0.5f, 0.0f);
    for (double depth : {0.5, 50.0, 2e10})
    {
        SCOPED_TRACE(depth);
        // At least 30 percent of the surface shows through, however deep.
        const double t = std::max(std::exp(-depth), 0.3);
        const auto [c, transmit] = Fog(kAlongX, depth, surface);
        ExpectRGB(c, RGBColour(float(0.2 * (1 - t) + t * 1.0), float(0.4 * (1 - t) + t * 0.5),
                               float(0.6 * (1 - t))));
        EXPECT_NEAR(transmit, t, 1e-6);
    }
}

TEST_F(TraceAtmosphereTest, ShadowRayIsAttenuatedWithoutFogColour)
{
    // Filter 0.5: each channel keeps (fog x 0.5 + 0.5) of the attenuated light.
    AddFog(qel::CONSTANT_FOG, 2.0, RGBFTColour(0.5f, 0.25f, 1.0f, 0.5f, 0.0f));
    const double t = std::exp(-1.0);
    const RGBColour a(float(0.75 * t), float(0.625 * t), float(1.0 * t));
    const RGBColour surface(0.4f, 0.8f, 1.0f);

    const Ray shadow(Vector3d(0.0, 0.0, 0.0), Vector3d(1.0, 0.0, 0.0), Ray::OtherRay, true);
    const auto [cs, ts] = Fog(shadow, 2.0, surface);
    ExpectRGB(cs, a * surface);
    EXPECT_NEAR(ts, Luminance(a.red(), a.green(), a.blue()), 1e-6);

    const auto [c, tr] = Fog(kAlongX, 2.0, surface);
    const RGBColour added(float(0.5 * (1 - t)), float(0.25 * (1 - t)), float(1.0 * (1 - t)));
    ExpectRGB(c, added + a * surface);
    EXPECT_NEAR(tr, ts, 1e-7);
}

TEST_F(TraceAtmosphereTest, DegenerateFogDistancesStayFinite)
{
    // A distance of (nearly) 0 is no fog.
    AddFog(qel::CONSTANT_FOG, 1e-11, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f));
    auto [c, t] = Fog(kAlongX, 2e10, RGBColour(0.25f, 0.5f, 0.75f));
    ExpectRGB(c, RGBColour(0.25f, 0.5f, 0.75f));
    EXPECT_EQ(t, 1.0f);

    // A negative distance would make a transmittance above 1 that overflows
    // on a long ray: the fog then lets everything through.
    Fog_Struct* fog = AddFog(qel::CONSTANT_FOG, -1.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f));
    EXPECT_EQ(trace->ComputeConstantFogDepth(kAlongX, 0.0, 2e10, fog), 1.0);
    std::tie(c, t) = Fog(kAlongX, 2e10, RGBColour(0.25f, 0.5f, 0.75f));
    ExpectRGB(c, RGBColour(0.25f, 0.5f, 0.75f));
    EXPECT_EQ(t, 1.0f);

    // With turbulence the path length itself becomes infinite, or NaN where
    // the noise is 0; the transmittance still stays within 0..1.
    fog->turbulence = static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::ClassicTurbulenceWarp));
    for (const Vector3d& scale : {Vector3d(0.0, 0.0, 0.0), Vector3d(1.0, 2.0, 3.0)})
    {
        fog->turbulence->turbulence = scale;
        const double depth = trace->ComputeConstantFogDepth(kAlongX, 0.0, 2e10, fog);
        EXPECT_TRUE(depth >= 0.0 && depth <= 1.0) << depth;
        std::tie(c, t) = Fog(kAlongX, 2e10, RGBColour(0.25f, 0.5f, 0.75f));
        EXPECT_TRUE(std::isfinite(c.red()) && std::isfinite(c.green()) && std::isfinite(c.blue()));
        EXPECT_TRUE(std::isfinite(t));
    }
}

TEST_F(TraceAtmosphereTest, TurbulenceScalesThePathAtItsMidpoint)
{
    Fog_Struct* fog = AddFog(qel::CONSTANT_FOG, 3.0, RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    fog->turbulence = static_cast<qel::Turb_Struct*>(qel::Create_Warp(qel::ClassicTurbulenceWarp));
    fog->turbulence->turbulence = Vector3d(0.5, 1.0, 2.0);
    fog->turbulence->octaves = 3;
    fog->turb_depth = 0.8f;

    const Ray ray(Vector3d(1.0, 2.0, 3.0), Vector3d(0.0, 0.6, 0.8), Ray::PrimaryRay);
    const double length = 5.0;
    // Midpoint (1, 3.5, 5) scaled by the turbulence vector.
    const double p[3] = {0.5, 3.5, 10.0};
    const double n = qel::Turbulence(p, fog->turbulence, scene->noiseGenerator);
    ASSERT_GT(n, 0.0);
    const double shortened = length * (1.0 - std::min(double(0.8f) * n, 1.0) * std::exp(-length / 3.0));
    EXPECT_NEAR(trace->ComputeConstantFogDepth(ray, 0.0, length, fog), std::exp(-shortened / 3.0), 1e-12);

    // Ground fog over a path below its offset takes the same turbulence.
    fog->fog_type = qel::GROUND_FOG;
    fog->fog_offset = 100.0;
    fog->fog_alt = 1.0;
    EXPECT_NEAR(trace->ComputeGroundFogDepth(ray, 0.0, length, fog), std::exp(-shortened / 3.0), 1e-12);
}

// The transmittance of ground fog by integrating its density along the path.
double IntegratedGroundFog(const Ray& ray, double length, const Fog_Struct& fog)
{
    auto density = [&](double s)
    {
        const double h = qel::dot(ray.Evaluate(s), fog.up) - fog.fog_offset;
        return h <= 0.0 ? 1.0 : 1.0 / (1.0 + (h / fog.fog_alt) * (h / fog.fog_alt));
    };
    const int steps = 200000;
    const double step = length / steps;
    double sum = 0.5 * (density(0.0) + density(length));
    for (int i = 1; i < steps; ++i)
        sum += density(i * step);
    return std::exp(-(sum * step) / fog.distance);
}

TEST_F(TraceAtmosphereTest, GroundFogFollowsItsDensityProfile)
{
    struct Case
    {
        const char* name;
        Vector3d origin, direction, up;
        double length;
    };
    const Case cases[] = {
        {"level below the offset", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 7.0},
        {"descending below", {0, 0.5, 0}, {0.6, -0.8, 0}, {0, 1, 0}, 5.0},
        {"rising through the offset", {0, -2, 0}, {0, 1, 0}, {0, 1, 0}, 6.0},
        {"falling through the offset", {0, 4, 0}, {0, -1, 0}, {0, 1, 0}, 6.0},
        {"rising above", {0, 3, 0}, {0.6, 0.8, 0}, {0, 1, 0}, 5.0},
        {"falling above", {0, 7, 0}, {0.6, -0.8, 0}, {0, 1, 0}, 5.0},
        {"level above", {0, 3, 0}, {1, 0, 0}, {0, 1, 0}, 5.0},
        {"along another up", {2, 3, -1}, {0, 0.6, 0.8}, {0, 0, 1}, 8.0},
    };
    Fog_Struct* fog = AddFog(qel::GROUND_FOG, 3.0, RGBFTColour());
    fog->fog_offset = 1.0;
    fog->fog_alt = 2.0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fog->up = c.up;
        const Ray ray(c.origin, c.direction, Ray::PrimaryRay);
        EXPECT_NEAR(trace->ComputeGroundFogDepth(ray, 0.0, c.length, fog),
                    IntegratedGroundFog(ray, c.length, *fog), 1e-7);
    }

    // Entirely below the offset it is constant fog.
    fog->up = Vector3d(0, 1, 0);
    EXPECT_NEAR(trace->ComputeGroundFogDepth(kAlongX, 0.0, 7.0, fog),
                trace->ComputeConstantFogDepth(kAlongX, 0.0, 7.0, fog), 1e-15);
    EXPECT_NEAR(trace->ComputeGroundFogDepth(kAlongX, 0.0, 7.0, fog), std::exp(-7.0 / 3.0), 1e-15);
}

TEST_F(TraceAtmosphereTest, GroundFogWithoutAltitudeIsAHardLayer)
{
    struct Case
    {
        const char* name;
        Vector3d origin, direction;
        double length;
        double alt;
        double expected;
    };
    // Offset 1, distance 2: only the part of the path at or below height 1
    // is fog of density 1.
    const Case cases[] = {
        {"below", {0, 0, 0}, {1, 0, 0}, 4.0, 0.0, std::exp(-2.0)},
        {"at the offset", {0, 1, 0}, {1, 0, 0}, 4.0, 0.0, std::exp(-2.0)},
        {"above", {0, 2, 0}, {1, 0, 0}, 4.0, 0.0, 1.0},
        {"rising through", {0, -1, 0}, {0, 1, 0}, 4.0, 0.0, std::exp(-1.0)},
        {"falling through", {0, 3, 0}, {0, -1, 0}, 4.0, 0.0, std::exp(-1.0)},
        // The heights divided by the altitude overflow.
        {"tiny altitude, long ray", {0, 0, 0}, {0, 1, 0}, 2e10, 1e-300, std::exp(-0.5)},
    };
    Fog_Struct* fog = AddFog(qel::GROUND_FOG, 2.0, RGBFTColour(0.5f, 0.5f, 0.5f, 0.0f, 0.0f));
    fog->fog_offset = 1.0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fog->fog_alt = c.alt;
        const Ray ray(c.origin, c.direction, Ray::PrimaryRay);
        EXPECT_NEAR(trace->ComputeGroundFogDepth(ray, 0.0, c.length, fog), c.expected, 1e-12);

        const auto [colour, transmit] = Fog(ray, c.length, RGBColour(1.0f, 0.0f, 0.0f));
        const double t = c.expected;
        ExpectRGB(colour, RGBColour(float(0.5 * (1 - t) + t), float(0.5 * (1 - t)), float(0.5 * (1 - t))));
        EXPECT_NEAR(transmit, t, 1e-6);
    }
}

// ---- Rainbow --------------------------------------------------------------

// A bow round +z with up +y: index = (theta - 0.5) / 0.2; the colour map
// gives grey index with filter 0.4 and transmit 0.5.
class RainbowTest : public TraceAtmosphereTest
{
protected:
    void SetUp() override
    {
        TraceAtmosphereTest::SetUp();
        bow = AddRainbow();
        Shape(bow, 0.5);
    }

    static Rainbow_Struct* Shape(Rainbow_Struct* r, double angle)
    {
        r->direction = Vector3d(0, 0, 1);
        r->up = Vector3d(0, 1, 0);
        r->right = Vector3d(1, 0, 0);
        r->angle = angle;
        r->width = 0.2;
        qel::Destroy_Pigment(r->pigment);
        r->pigment = GradientPigment(0, RGBFTColour(0, 0, 0, 0.4f, 0.5f), RGBFTColour(1, 1, 1, 0.4f, 0.5f));
        return r;
    }

    // theta from the bow's direction, phi round it from up.
    static Vector3d Direction(double theta, double phi)
    {
        return Vector3d(std::sin(theta) * std::sin(phi), std::sin(theta) * std::cos(phi), std::cos(theta));
    }

    // What one bow of index i and weight w makes of the colour: (sum part,
    // filter factor, transmit factor).
    static RGBFTColour Bowed(double i, double w, const RGBFTColour& in)
    {
        const double q = 1 - w;
        const double g = 0.4 * q;
        RGBFTColour out;
        for (int c = 0; c < 3; ++c)
            out[c] = float(i * q + (i * g + (1 - g)) * in[c] * w);
        out.filter() = float(in.filter() * 0.4 * w);
        out.transmit() = float(in.transmit() * w * 0.5);
        return out;
    }

    Rainbow_Struct* bow = nullptr;
    const RGBFTColour sky = RGBFTColour(0.2f, 0.4f, 0.6f, 0.1f, 0.8f);
};

TEST_F(RainbowTest, ColourAcrossTheBow)
{
    bow->arc_angle = 0.6;
    bow->falloff_angle = 0.2;
    bow->falloff_width = 0.4;
    struct Case
    {
        const char* name;
        double theta, phi, depth;
        bool shown;
        double weight;
    };
    const Case cases[] = {
        {"middle of the band", 0.6, 0.0, 2e10, true, 0.5},
        {"near the inner edge", 0.52, 0.1, 2e10, true, 0.5},
        {"inside the bow", 0.45, 0.0, 2e10, false, 0},
        {"outside the bow", 0.75, 0.0, 2e10, false, 0},
        // Half way through the falloff: smoothstep 0.5, w = 0.5 x 0.5 + 0.5.
        {"in the falloff", 0.6, 0.4, 2e10, true, 0.75},
        {"beyond the arc", 0.6, 0.7, 2e10, false, 0},
        {"mirrored beyond the arc", 0.6, -0.7, 2e10, false, 0},
        // exp(-depth / distance) = 0.8 beats the pigment's transmit.
        {"faded by a near hit", 0.6, 0.0, -1e7 * std::log(0.8), true, 0.8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RGBFTColour got = Rainbow(Direction(c.theta, c.phi), sky, c.depth);
        ExpectColour(got, c.shown ? Bowed((c.theta - 0.5) / 0.2, c.weight, sky) : sky);
    }

    // A ray away from the bow's direction sees nothing of it.
    ExpectColour(Rainbow(Vector3d(0, std::sin(0.6), -std::cos(0.6)), sky), sky);
}

TEST_F(RainbowTest, IndexOneIsPastTheBand)
{
    const Vector3d d = Direction(0.6, 0.0);
    const double theta = std::acos(qel::dot(d, bow->direction));
    bow->angle = 0.0;
    bow->width = theta;
    ExpectColour(Rainbow(d, sky), sky);
    bow->width = theta * 1.0000001;
    ExpectColour(Rainbow(d, sky), Bowed(1.0 / 1.0000001, 0.5, sky));
}

TEST_F(RainbowTest, IncompleteBowsAreSkippedAndTheOthersAveraged)
{
    // A second complete bow whose band starts at 0.4: at theta 0.55 it shows
    // index 0.75 and the first bow index 0.25.
    Rainbow_Struct* second = AddRainbow();
    Shape(second, 0.4);
    Rainbow_Struct* noPigment = AddRainbow();
    Shape(noPigment, 0.4);
    qel::Destroy_Pigment(noPigment->pigment);
    noPigment->pigment = nullptr;
    Shape(AddRainbow(), 0.4)->width = 0.0;
    Rainbow_Struct* noDistance = AddRainbow();
    Shape(noDistance, 0.4);
    noDistance->distance = 0.0;

    const double theta = 0.55;
    const RGBFTColour a = Bowed((theta - 0.5) / 0.2, 0.5, sky);
    const RGBFTColour b = Bowed((theta - 0.4) / 0.2, 0.5, sky);
    RGBFTColour want = (a + b) * 0.5f;
    want.filter() = float(sky.filter() * (0.4 * 0.5) * (0.4 * 0.5));
    want.transmit() = float(sky.transmit() * (0.5 * 0.5) * (0.5 * 0.5));
    ExpectColour(Rainbow(Direction(theta, 0.0), sky), want);
}

TEST_F(RainbowTest, JitterSpreadsTheIndex)
{
    bow->jitter = 0.05;
    std::set<float> reds;
    for (int i = 0; i < 20; ++i)
    {
        const RGBFTColour got = Rainbow(Direction(0.6, 0.0), sky);
        ASSERT_TRUE(Finite(got));
        // index 0.5 +- 0.05
        EXPECT_GE(got.red(), Bowed(0.45, 0.5, sky).red() - 1e-6);
        EXPECT_LE(got.red(), Bowed(0.55, 0.5, sky).red() + 1e-6);
        reds.insert(got.red());
    }
    EXPECT_GT(reds.size(), 1u);
}

TEST_F(RainbowTest, DegenerateRecordsStayFinite)
{
    const Vector3d rays[] = {Direction(0.6, 0.0), Direction(1.5707963267948966, 0.3), Vector3d(0, 0, 1),
                             Vector3d(0, 0, -1), Vector3d(0, 3, 4)};
    const std::function<void(Rainbow_Struct*)> damage[] = {
        [](Rainbow_Struct* r) { r->direction = Vector3d(0, 0, 0); },
        [](Rainbow_Struct* r) { r->up = r->right = Vector3d(0, 0, 0); },
        [](Rainbow_Struct* r) { r->direction = Vector3d(0, 0, 5); },
        [](Rainbow_Struct* r) { r->up = Vector3d(0, 7, 0); },
        [](Rainbow_Struct* r) { r->distance = -1.0; },
    };
    bow->angle = 1.5;
    for (const auto& hurt : damage)
    {
        hurt(bow);
        for (const Vector3d& d : rays)
            EXPECT_TRUE(Finite(Rainbow(d, sky)));
    }

    // A negative fade distance leaves the bow fully faded: the colour shows
    // through, the filter and transmit still take the bow's.
    Shape(bow, 0.5)->distance = -1.0;
    RGBFTColour faded = sky;
    faded.filter() *= 0.4f;
    faded.transmit() *= 0.5f;
    ExpectColour(Rainbow(Direction(0.6, 0.0), sky), faded);
}

// ---- Sky ------------------------------------------------------------------

const RGBFTColour kBackground(0.2f, 0.4f, 0.6f, 0.1f, 0.3f);

TEST_F(TraceAtmosphereTest, BackgroundWithoutSkySphere)
{
    scene->backgroundColour = kBackground;
    const Vector3d d(0, 0, 1);

    // Without a version set, the old form even though the scene is new.
    SetVersion(false, 370);
    ExpectColour(Sky(d, false), kBackground);
    ExpectColour(Sky(d, true), RGBFTColour(0, 0, 0, 0, 1));
    SetVersion(true, 360);
    ExpectColour(Sky(d, true), RGBFTColour(0, 0, 0, 0, 1));

    SetVersion(true, 370);
    ExpectColour(Sky(d, false), RGBFTColour(0.2f, 0.4f, 0.6f, 0.0f, 0.0f));
    // Background times its opacity 0.6; transmit the luminance of
    // filter x background + transmit.
    const double transmit = Luminance(0.32, 0.34, 0.36);
    ExpectColour(Sky(d, true), RGBFTColour(0.12f, 0.24f, 0.36f, 0.0f, float(transmit)));

    // The transmit is at most 1.
    scene->backgroundColour = RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.9f);
    EXPECT_EQ(Sky(d, true).transmit(), 1.0f);
}

TEST_F(TraceAtmosphereTest, SkySphereGradientAtChosenDirections)
{
    SetVersion(true, 370);
    qel::Skysphere_Struct* sky =
        SetSky({GradientPigment(1, RGBFTColour(1, 0, 0, 0, 0), RGBFTColour(0, 0, 1, 0, 0))});
    sky->emission = RGBColour(0.5f, 1.0f, 2.0f);
    auto at = [](double y) { return Vector3d(0.0, y, std::sqrt(1.0 - y * y)); };

    // Gradient value y: colour (1 - y, 0, y), times the emission; the opaque
    // sky hides the background.
    ExpectColour(Sky(at(0.25), false), RGBFTColour(0.375f, 0.0f, 0.5f, 0.0f, 0.0f));
    ExpectColour(Sky(at(0.5), false), RGBFTColour(0.25f, 0.0f, 1.0f, 0.0f, 0.0f));

    // The direction goes through the inverse transform as a point, so a
    // translation moves the gradient: y 0.75 - 0.5 gives the value 0.25.
    qel::Translate_Skysphere(sky, Vector3d(0.0, 0.5, 0.0));
    ExpectColour(Sky(at(0.75), false), RGBFTColour(0.375f, 0.0f, 0.5f, 0.0f, 0.0f));
    qel::Translate_Skysphere(sky, Vector3d(0.0, -0.5, 0.0));
    qel::Scale_Skysphere(sky, Vector3d(2.0, 2.0, 2.0));
    ExpectColour(Sky(at(0.5), false), RGBFTColour(0.375f, 0.0f, 0.5f, 0.0f, 0.0f));
}

TEST_F(TraceAtmosphereTest, SkySphereLayersInBothForms)
{
    scene->backgroundColour = kBackground;
    // Bottom: the gradient, (0.75, 0, 0.25) at y 0.25. Top: partly see-through.
    qel::Skysphere_Struct* sky =
        SetSky({GradientPigment(1, RGBFTColour(1, 0, 0, 0, 0), RGBFTColour(0, 0, 1, 0, 0)),
                PlainPigment(RGBFTColour(0.2f, 0.4f, 0.6f, 0.5f, 0.25f))});
    sky->emission = RGBColour(0.5f, 1.0f, 2.0f);
    const Vector3d d(0.0, 0.25, std::sqrt(1.0 - 0.0625));

    // New form: top adds colour x 0.25 x emission and attenuates by
    // colour x 0.5 + 0.25 = (0.35, 0.45, 0.55); the opaque bottom adds its
    // colour through that.
    SetVersion(true, 370);
    ExpectColour(Sky(d, false), RGBFTColour(0.15625f, 0.1f, 0.575f, 0.0f, 0.0f));
    // Old form: the top's see-through share 0.75 scales the bottom, whose
    // filter and transmit 0 then hide the background.
    SetVersion(false, 370);
    ExpectColour(Sky(d, false), RGBFTColour(0.30625f, 0.1f, 0.675f, 0.0f, 0.0f));
    SetVersion(true, 369);
    ExpectColour(Sky(d, false), RGBFTColour(0.30625f, 0.1f, 0.675f, 0.0f, 0.0f));

    // The top layer alone lets the background through.
    qel::Destroy_Pigment(sky->pigments[0]);
    sky->pigments[0] = sky->pigments[1];
    sky->count = 1;
    SetVersion(true, 370);
    ExpectColour(Sky(d, false), RGBFTColour(0.095f, 0.28f, 0.63f, 0.0f, 0.0f));
    // Transparent: the background's opacity 0.6 and, as transmit, the
    // luminance of (0.1 x background + 0.3) x (0.35, 0.45, 0.55).
    ExpectColour(Sky(d, true), RGBFTColour(0.067f, 0.208f, 0.498f, 0.0f,
                                           float(Luminance(0.32 * 0.35, 0.34 * 0.45, 0.36 * 0.55))));
    // Old form: (colour x filter + transmit) x background + colour x 0.25 x
    // emission, filter and transmit those of the background scaled.
    SetVersion(false, 370);
    ExpectColour(Sky(d, false), RGBFTColour(0.095f, 0.28f, 0.63f, 0.05f, 0.075f));
    ExpectColour(Sky(d, true), RGBFTColour(0, 0, 0, 0, 1));
}

TEST_F(TraceAtmosphereTest, SkySphereWithoutLayersShowsTheBackground)
{
    scene->backgroundColour = kBackground;
    qel::Skysphere_Struct* sky = qel::Create_Skysphere();
    scene->skysphere = sky;
    SetVersion(false, 370);
    ExpectColour(Sky(Vector3d(0, 0, 1), false), kBackground);
    SetVersion(true, 370);
    ExpectColour(Sky(Vector3d(0, 0, 1), false), RGBFTColour(0.2f, 0.4f, 0.6f, 0.0f, 0.0f));
}

} // namespace
