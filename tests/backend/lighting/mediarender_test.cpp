// Participating media in whole renders of scenes built in memory: slabs that
// absorb and emit, a constant atmosphere, spotlight and cylinder beams in a
// scattering medium, shadows through an absorbing medium, and the sample
// counts of the sampling methods, each pixel against its closed form.
//
// The media fill transparent hollow boxes; an orthographic camera looking
// along +z sends parallel rays through them, so every ray crosses a known
// length of medium.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/media.h"
#include "backend/lighting/photons.h"
#include "backend/pattern/pattern.h"
#include "testsupport/scenerender.h"

namespace
{

using qel::Media;
using qel::RGBColour;
using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::RenderResult;
using qel_test::SceneRender;

const RGBFTColour kClear(1.0f, 1.0f, 1.0f, 0.0f, 1.0f);
const RGBFTColour kWhite(1.0f, 1.0f, 1.0f, 0.0f, 0.0f);

// An orthographic camera at (cx, cy, 0) looking along +z over a view of
// size x size: pixel (i, j) of an n x n image sends its ray from
// x = cx + size ((i + 0.5) / n - 0.5), y = cy + size (0.5 - (j + 0.5) / n).
qel::Camera Orthographic(double cx, double cy, double size)
{
    qel::Camera c;
    c.type = qel::ORTHOGRAPHIC_CAMERA;
    c.location = Vector3d(cx, cy, 0.0);
    c.direction = Vector3d(0.0, 0.0, 1.0);
    c.right = Vector3d(size, 0.0, 0.0);
    c.up = Vector3d(0.0, size, 0.0);
    c.angle = 90.0;
    return c;
}

double PixelX(double cx, double size, unsigned n, unsigned i)
{
    return cx + size * ((i + 0.5) / n - 0.5);
}

double PixelY(double cy, double size, unsigned n, unsigned j)
{
    return cy + size * (0.5 - (j + 0.5) / n);
}

// A medium as the parser leaves it: the sampling settings given, the rest
// of the defaults.
Media MakeMedium(int method, int intervals, int samples, const RGBColour& absorption,
                 const RGBColour& emission = RGBColour(), const RGBColour& scattering = RGBColour())
{
    Media m;
    m.sample_method = static_cast<unsigned short>(method);
    m.intervals = intervals;
    m.min_samples = samples;
    m.max_samples = samples;
    m.absorption = absorption;
    m.emission = emission;
    m.scattering = scattering;
    return m;
}

// A plain density of 1: the medium is no longer constant, so its segment is
// cut into its intervals.
void AddPlainDensity(Media& m)
{
    qel::Pigment_Struct* density = qel::Create_Pigment();
    density->pattern.type = qel::PlainPattern;
    density->colour = RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f);
    m.density = density;
}

// A transparent hollow box filled with the media, completed as the parser
// completes an interior.
qel::Box* AddMediaBox(SceneRender& r, const Vector3d& c1, const Vector3d& c2,
                      std::initializer_list<Media> media)
{
    qel::Box* box = r.AddBox(c1, c2, kClear);
    box->interior = new qel::Interior();
    box->interior->hollow = 1;
    box->interior->ior = 1.0f;
    for (const Media& m : media)
        box->interior->media.push_back(m);
    box->interior->PostProcess();
    return box;
}

::testing::AssertionResult NearRGB(const RGBFTColour& actual, double r, double g, double b, double tolerance)
{
    const double expected[3] = {r, g, b};
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance))
            return ::testing::AssertionFailure() << "(" << actual[0] << ", " << actual[1] << ", " << actual[2]
                                                 << ") instead of (" << r << ", " << g << ", " << b << ")";
    return ::testing::AssertionSuccess();
}

// A slab 2 deep (z from 1 to 3) in front of the background: absorption
// alone transmits exp(-2 a) of a white background per channel, emission
// alone adds 2 e over a black one, exactly for every method, since every
// sample of a constant medium sees the same values.
TEST(MediaRenderTest, SlabAbsorbsAndEmitsByItsDepth)
{
    for (int method : {1, 2, 3})
    {
        SCOPED_TRACE(testing::Message() << "method " << method);
        {
            SceneRender r;
            r.SetBackground(kWhite);
            r.Camera() = Orthographic(0.0, 0.0, 1.0);
            AddMediaBox(r, Vector3d(-2, -2, 1), Vector3d(2, 2, 3),
                        {MakeMedium(method, 10, 3, RGBColour(0.5f, 1.0f, 2.0f))});
            const RenderResult image = r.Render(4, 4);
            ASSERT_TRUE(image.done);
            for (unsigned j = 0; j < 4; ++j)
                for (unsigned i = 0; i < 4; ++i)
                    EXPECT_TRUE(NearRGB(image.At(i, j), std::exp(-1.0), std::exp(-2.0), std::exp(-4.0), 1e-5))
                        << i << "," << j;
        }
        {
            SceneRender r;
            r.Camera() = Orthographic(0.0, 0.0, 1.0);
            AddMediaBox(r, Vector3d(-2, -2, 1), Vector3d(2, 2, 3),
                        {MakeMedium(method, 10, 3, RGBColour(), RGBColour(0.1f, 0.2f, 0.3f))});
            const RenderResult image = r.Render(4, 4);
            ASSERT_TRUE(image.done);
            EXPECT_TRUE(NearRGB(image.At(1, 2), 0.2, 0.4, 0.6, 1e-5));
        }
    }
}

// A slab that absorbs a = 0.5 and emits e = 0.4 over a depth of 2 in front
// of a grey background b = 0.5 shows b exp(-a d) + e/a (1 - exp(-a d)).
// With a density the slab is cut into 10 intervals; each method estimates
// the emission within a percent or two: random positions (1), jittered
// strata (2) and adaptive subdivision (3). Two media in one interior add
// their absorptions and emissions.
TEST(MediaRenderTest, MethodsAgreeOnAnAbsorbingEmittingSlab)
{
    const double a = 0.5, e = 0.4, d = 2.0, b = 0.5;
    const double expected = b * std::exp(-a * d) + e / a * (1.0 - std::exp(-a * d));
    struct Case
    {
        int method;
        int samples;
        double jitter;
        double tolerance;
    };
    for (const Case& c : {Case{1, 4, 0.0, 0.02}, Case{2, 3, 0.5, 0.01}, Case{3, 3, 0.5, 0.01}})
    {
        SCOPED_TRACE(testing::Message() << "method " << c.method);
        SceneRender r;
        r.SetBackground(RGBFTColour(0.5f, 0.5f, 0.5f, 0.0f, 0.0f));
        r.Camera() = Orthographic(0.0, 0.0, 1.0);
        // Half of each value from either medium.
        Media m = MakeMedium(c.method, 10, c.samples, RGBColour(float(a / 2)), RGBColour(float(e / 2)));
        m.jitter = c.jitter;
        AddPlainDensity(m);
        AddMediaBox(r, Vector3d(-2, -2, 1), Vector3d(2, 2, 1 + d), {m, m});
        const RenderResult image = r.Render(4, 4);
        ASSERT_TRUE(image.done);
        for (unsigned j = 0; j < 4; ++j)
            for (unsigned i = 0; i < 4; ++i)
                EXPECT_TRUE(NearRGB(image.At(i, j), expected, expected, expected, c.tolerance))
                    << i << "," << j;
    }
}

// The atmosphere between the camera and a flat wall at depth 4: the wall's
// colour times exp(-a 4) plus e/a (1 - exp(-a 4)); the midpoints of 40
// strata leave an error of about (a/40)^2/24 of the emission.
TEST(MediaRenderTest, ConstantAtmosphereMatchesItsClosedForm)
{
    SceneRender r;
    r.Camera() = Orthographic(0.0, 0.0, 1.0);
    r.AddPlane(Vector3d(0, 0, -1), -4.0, RGBFTColour(0.8f, 0.4f, 0.2f, 0.0f, 0.0f));
    Media m = MakeMedium(2, 1, 40, RGBColour(0.25f), RGBColour(0.1f, 0.2f, 0.3f));
    m.PostProcess();
    r.Scene().atmosphere.push_back(m);
    const RenderResult image = r.Render(2, 2);
    ASSERT_TRUE(image.done);
    const double t = std::exp(-1.0);
    const double k = (1.0 - t) / 0.25;
    EXPECT_TRUE(NearRGB(image.At(0, 1), 0.8 * t + 0.1 * k, 0.4 * t + 0.2 * k, 0.2 * t + 0.3 * k, 1e-4));
}

// A scattering slab 2 deep (scattering s, no extinction) and a point light
// on the ray's line, beyond the slab (light travelling on towards the
// camera: forward, cos = 1) or behind the camera (sent back: cos = -1): the
// ray shows s x phase x 2, with the phase values 10 and 1 times 0.576655375
// (Mie hazy), 51 and 1 times 0.495714547 (Mie murky), 2 x 0.799372013 both
// ways (Rayleigh), and for Henyey-Greenstein with g = 0.5 forward 6 and
// backward 2/9, g = -0.5 the other way round.
TEST(MediaRenderTest, ScatteringTypesFavourTheDirectionsOfTheirPhase)
{
    const double s = 0.1;
    struct Case
    {
        const char* name;
        int type;
        double g;
        double forward, backward;
    };
    const Case cases[] = {
        {"isotropic", qel::ISOTROPIC_SCATTERING, 0.0, 1.0, 1.0},
        {"Mie hazy", qel::MIE_HAZY_SCATTERING, 0.0, 10 * 0.576655375, 0.576655375},
        {"Mie murky", qel::MIE_MURKY_SCATTERING, 0.0, 51 * 0.495714547, 0.495714547},
        {"Rayleigh", qel::RAYLEIGH_SCATTERING, 0.0, 2 * 0.799372013, 2 * 0.799372013},
        {"Henyey-Greenstein forward", qel::HENYEY_GREENSTEIN_SCATTERING, 0.5, 6.0, 2.0 / 9.0},
        {"Henyey-Greenstein backward", qel::HENYEY_GREENSTEIN_SCATTERING, -0.5, 2.0 / 9.0, 6.0},
    };
    for (const Case& c : cases)
        for (bool forward : {true, false})
        {
            SCOPED_TRACE(testing::Message() << c.name << (forward ? ", light ahead" : ", light behind"));
            SceneRender r;
            r.Camera() = Orthographic(0.0, 0.0, 0.01);
            Media m = MakeMedium(2, 2, 1, RGBColour(), RGBColour(), RGBColour(float(s)));
            m.extinction_factor = 0.0;
            m.type = c.type;
            m.eccentricity = c.g;
            AddMediaBox(r, Vector3d(-2, -2, 1), Vector3d(2, 2, 3), {m});
            r.AddPointLight(Vector3d(0, 0, forward ? 10.0 : -10.0), RGBColour(0.1f));
            const RenderResult image = r.Render(1, 1);
            ASSERT_TRUE(image.done);
            const double expected = s * 0.1 * 2.0 * (forward ? c.forward : c.backward);
            EXPECT_TRUE(NearRGB(image.At(0, 0), expected, expected, expected, 1e-5));
        }
}

// A scattering slab (scattering s, no extinction) lit by a spotlight whose
// apex stands at (0, 0, 5) and whose axis points along +x, cone half-angle
// 20 degrees with a hard edge. A ray along +z at (x, y) crosses the cone
// for a chord of 2 sqrt(R^2 - y^2), R = x tan 20, and scatters s C per unit
// of lit length towards the camera (isotropic phase 1); rays that miss the
// cone stay black. With media_interaction off the medium shows nothing.
TEST(MediaRenderTest, SpotlightLightsItsConeInAScatteringMedium)
{
    const double s = 0.2, size = 4.0, cx = 2.0, tanA = std::tan(20.0 * M_PI / 180.0);
    const unsigned n = 16;
    for (bool interaction : {true, false})
    {
        SCOPED_TRACE(interaction ? "interaction on" : "interaction off");
        SceneRender r;
        r.Camera() = Orthographic(cx, 0.0, size);
        Media m = MakeMedium(2, 10, 2, RGBColour(), RGBColour(), RGBColour(float(s)));
        m.extinction_factor = 0.0;
        AddMediaBox(r, Vector3d(-1, -3, 1), Vector3d(5, 3, 9), {m});
        qel::LightSource* spot = r.AddPointLight(Vector3d(0, 0, 5), RGBColour(1.0f));
        spot->light_type = qel::SpotlightSource;
        spot->points_at = Vector3d(10, 0, 5);
        spot->direction = Vector3d(1, 0, 0);
        spot->falloff = std::cos(20.0 * M_PI / 180.0);
        spot->radius = spot->falloff;
        spot->media_interaction = interaction;
        const RenderResult image = r.Render(n, n);
        ASSERT_TRUE(image.done);
        int lit = 0;
        for (unsigned j = 0; j < n; ++j)
            for (unsigned i = 0; i < n; ++i)
            {
                const double x = PixelX(cx, size, n, i), y = PixelY(0.0, size, n, j);
                const double radius = x > 0.0 ? x * tanA : 0.0;
                const double chord = std::fabs(y) < radius ? 2.0 * std::sqrt(radius * radius - y * y) : 0.0;
                const double expected = interaction ? s * chord : 0.0;
                lit += expected > 0.0;
                EXPECT_TRUE(NearRGB(image.At(i, j), expected, expected, expected, 1e-4)) << i << "," << j;
            }
        if (interaction)
        {
            EXPECT_GT(lit, 20);
        }
    }
}

// A cylinder light of radius 1 from the origin along (1, 0, -1)/sqrt 2 in a
// scattering slab. A ray along +z at (x, y) is in the beam for
// |x + z| <= w, w = sqrt(2 (1 - y^2)), and in front of the base plane for
// z < x: lit from z = -x - w to min(-x + w, x). Rays near x = 0 cross the
// base plane inside the beam and end their lit stretch there.
TEST(MediaRenderTest, CylinderBeamEndsAtItsBasePlane)
{
    const double s = 0.25, size = 3.0;
    const unsigned n = 12;
    SceneRender r;
    r.Camera() = Orthographic(0.0, 0.0, size);
    Media m = MakeMedium(1, 10, 2, RGBColour(), RGBColour(), RGBColour(float(s)));
    m.extinction_factor = 0.0;
    AddMediaBox(r, Vector3d(-4, -3, -6), Vector3d(4, 3, 6), {m});
    r.Camera().location = Vector3d(0, 0, -8);
    qel::LightSource* beam = r.AddPointLight(Vector3d(0, 0, 0), RGBColour(1.0f));
    beam->light_type = qel::CylinderSource;
    beam->points_at = Vector3d(1, 0, -1);
    beam->direction = Vector3d(1, 0, -1).normalized();
    beam->falloff = 1.0;
    beam->radius = 0.0;
    const RenderResult image = r.Render(n, n);
    ASSERT_TRUE(image.done);
    int crossing = 0;
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i)
        {
            const double x = PixelX(0.0, size, n, i), y = PixelY(0.0, size, n, j);
            double length = 0.0;
            if (std::fabs(y) < 1.0)
            {
                const double w = std::sqrt(2.0 * (1.0 - y * y));
                length = std::max(0.0, std::min(-x + w, x) - (-x - w));
                crossing += x < -x + w && x > -x - w;
            }
            EXPECT_TRUE(NearRGB(image.At(i, j), s * length, s * length, s * length, 1e-4)) << i << "," << j;
        }
    EXPECT_GT(crossing, 4);
}

// A point light at (-6, 6, 0) over a white diffuse floor y = 0 seen from
// straight above; a hollow box of absorption a between x = -4 and x = -3
// stands in the light's way. The shadow ray from P = (px, 0, pz) crosses it
// over |L - P| / (6 + px), so the floor shows cos(theta) exp(-a d), with
// cos(theta) = 6 / |L - P|.
TEST(MediaRenderTest, ShadowsThroughAnAbsorbingMediumDarkenByItsTransmittance)
{
    const double a = 0.7, size = 2.0;
    const unsigned n = 8;
    for (bool withMedium : {false, true})
    {
        SCOPED_TRACE(withMedium ? "with the medium" : "without");
        SceneRender r;
        qel::Camera c;
        c.type = qel::ORTHOGRAPHIC_CAMERA;
        c.location = Vector3d(0, 5, 0);
        c.direction = Vector3d(0, -1, 0);
        c.right = Vector3d(size, 0, 0);
        c.up = Vector3d(0, 0, size);
        c.angle = 90.0;
        r.Camera() = c;
        r.SetAmbientLight(RGBColour(0.0f));
        qel_test::SurfaceFinish lambert;
        lambert.ambient = 0.0f;
        lambert.diffuse = 1.0f;
        r.AddPlane(Vector3d(0, 1, 0), 0.0, kWhite, lambert);
        r.AddPointLight(Vector3d(-6, 6, 0), RGBColour(1.0f));
        if (withMedium)
            AddMediaBox(r, Vector3d(-4, 0.5, -2), Vector3d(-3, 5.5, 2),
                        {MakeMedium(1, 1, 1, RGBColour(float(a)))});
        const RenderResult image = r.Render(n, n);
        ASSERT_TRUE(image.done);
        for (unsigned j = 0; j < n; j += 3)
            for (unsigned i = 0; i < n; i += 3)
            {
                const double px = PixelX(0.0, size, n, i), pz = PixelY(0.0, size, n, j);
                const double dist = std::sqrt((px + 6) * (px + 6) + 36 + pz * pz);
                const double through = withMedium ? std::exp(-a * dist / (6 + px)) : 1.0;
                const double expected = 6.0 / dist * through;
                EXPECT_TRUE(NearRGB(image.At(i, j), expected, expected, expected, 1e-4)) << i << "," << j;
            }
    }
}

// One ray through a slab: without lights, a constant medium is sampled as
// one interval whatever its intervals say, a medium with a density as its
// intervals; methods 1 and 2 take exactly min_samples samples each when
// max_samples equals it. With a larger max_samples, equal samples stop
// after the first test, and samples that never settle stop at max_samples.
TEST(MediaRenderTest, IntervalsAndSampleCountsOfOneRay)
{
    struct Case
    {
        const char* name;
        int method;
        bool density;
        int minSamples, maxSamples;
        // A variance so small that no spread of samples settles.
        bool unsettled;
        // Without absorption every sample of an interval is equal.
        float absorption;
        std::int64_t intervals, samples;
    };
    const Case cases[] = {
        {"constant, method 1", 1, false, 3, 3, false, 0.5f, 1, 3},
        {"constant, method 2", 2, false, 4, 4, false, 0.5f, 1, 4},
        {"density, method 2", 2, true, 4, 4, false, 0.5f, 5, 20},
        {"equal samples settle at once", 2, true, 2, 9, false, 0.0f, 5, 10},
        {"unsettled samples stop at max_samples", 1, true, 2, 6, true, 0.5f, 5, 30},
        // Method 3 counts an interval once and samples the ends and middles
        // of (min_samples + 1) / 2 steps: 1 + 2 x 2 at aa_level 1.
        {"adaptive", 3, true, 3, 3, false, 0.5f, 5, 25},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SceneRender r;
        r.Camera() = Orthographic(0.0, 0.0, 1.0);
        Media m = MakeMedium(c.method, 5, c.minSamples, RGBColour(c.absorption), RGBColour(0.5f));
        m.max_samples = c.maxSamples;
        m.aa_level = 1;
        if (c.unsettled)
            m.variance = 1e-30;
        if (c.density)
            AddPlainDensity(m);
        AddMediaBox(r, Vector3d(-2, -2, 1), Vector3d(2, 2, 3), {m});
        const RenderResult image = r.Render(1, 1);
        ASSERT_TRUE(image.done);
        EXPECT_EQ(image.mediaIntervals, c.intervals);
        EXPECT_EQ(image.mediaSamples, c.samples);
    }
}

// Random sample positions restart with every block: a block shows the same
// whether its thread traced other blocks before it or not (here a continued
// render that skips the first block).
TEST(MediaRenderTest, RandomSamplingRestartsWithEveryBlock)
{
    RenderResult images[2];
    for (int k = 0; k < 2; ++k)
    {
        SceneRender r;
        r.SetBackground(RGBFTColour(0.5f, 0.5f, 0.5f, 0.0f, 0.0f));
        r.Camera() = Orthographic(0.0, 0.0, 1.0);
        Media m = MakeMedium(1, 10, 2, RGBColour(0.5f), RGBColour(0.2f));
        AddPlainDensity(m);
        AddMediaBox(r, Vector3d(-2, -2, 1), Vector3d(2, 2, 3), {m});
        qel_test::RenderSettings settings;
        if (k == 1)
            settings.skippedBlocks = {0};
        images[k] = r.Render(16, 16, settings);
        ASSERT_TRUE(images[k].done);
    }
    int compared = 0;
    for (std::size_t p = 0; p < images[1].delivered.size(); ++p)
        if (images[1].delivered[p] == 1)
        {
            ++compared;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(images[1].pixels[p * 5 + c], images[0].pixels[p * 5 + c]) << "pixel " << p;
        }
    EXPECT_EQ(compared, 16 * 16 - 8 * 8);
}

// One media photon of colour C at (0, 0, 2), gathered within radius 0.5,
// in a scattering slab from z = 1 to 3 without extinction or lights. The
// ray of a 1 x 1 image runs along the z axis through it; of the ten strata
// midpoints z = 1.1, 1.3, ... 2.9 the four at 1.7 to 2.3 lie within the
// gather radius, and each adds s C (isotropic phase 1) over the sphere's
// volume, 0.75 / (pi 0.5^3), times the slab's length 2.
TEST(MediaRenderTest, MediaPhotonsNearTheRayAddTheirScatteredLight)
{
    const double s = 0.1, radius = 0.5;
    SceneRender r;
    r.Camera() = Orthographic(0.0, 0.0, 0.1);
    Media m = MakeMedium(2, 1, 10, RGBColour(), RGBColour(), RGBColour(float(s)));
    m.extinction_factor = 0.0;
    AddMediaBox(r, Vector3d(-2, -2, 1), Vector3d(2, 2, 3), {m});

    qel::PhotonMap& map = r.Scene().mediaPhotonMap;
    qel::Photon* photon = map.AllocatePhoton();
    photon->position[0] = 0.0f;
    photon->position[1] = 0.0f;
    photon->position[2] = 2.0f;
    qel::colour2photonRgbe(photon->colour, RGBColour(0.5f, 0.25f, 0.125f));
    qel::EncodePhotonDirection(Vector3d(0, 1, 0), photon->theta, photon->phi);
    photon->pad = 0;
    map.buildTree();
    map.gather_radius = radius;
    map.gather_steps = 1;
    RGBColour colour;
    qel::photonRgbe2colour(colour, photon->colour);

    const RenderResult image = r.Render(1, 1);
    ASSERT_TRUE(image.done);
    const double k = 0.4 * 2.0 * s * 0.75 / (M_PI * radius * radius * radius);
    EXPECT_TRUE(NearRGB(image.At(0, 0), k * colour[0], k * colour[1], k * colour[2], 1e-5));
}

} // namespace
