// Surface lighting of plain layer lists and the lighting terms of one light,
// through a tracer built directly over an in-memory scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/photons.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/render/trace.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/plane.h"
#include "backend/support/statistics.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::Finish_Struct;
using qel::RGBColour;
using qel::RGBFTColour;
using qel::Texture_Struct;
using qel::Vector3d;
using qel_test::kFullQuality;
using qel_test::PlainTexture;

// The tracer with its lighting terms in reach of the tests.
class TermsTrace : public qel::Trace
{
public:
    using Trace::ComputeDiffuseColour;
    using Trace::ComputeIridColour;
    using Trace::ComputeLightedTexture;
    using Trace::ComputePhongColour;
    using Trace::ComputeSpecularColour;
    using Trace::Trace;
};

void ExpectRgb(const RGBColour& c, std::vector<float> expected, float tolerance = 1e-5f)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(c[i], expected[std::size_t(i)], tolerance) << "channel " << i;
}

class SurfaceLightingTest : public qel_test::TraceFixture<>
{
protected:
    void SetUp() override
    {
        InitializeShading();
        NewScene();
        scene->ambientLight = RGBColour(1.0f);
        scene->backgroundColour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        StartThread();
        plane.reset(new qel::Plane());
    }
    void TearDown() override
    {
        trace.reset();
        for (Texture_Struct* t : owned)
            qel::Destroy_Textures(t);
        owned.clear();
        plane.reset();
    }

    TermsTrace& Tracer()
    {
        if (!trace)
            trace =
                std::make_unique<TermsTrace>(scene, thread.get(), kFullQuality, cooperate, media, radiosity);
        return *trace;
    }

    // A layer reflecting the given share in every channel at every angle.
    Texture_Struct* Mirror(RGBFTColour colour, float reflection)
    {
        Texture_Struct* t = PlainTexture(colour);
        for (int i = 0; i < 3; ++i)
            t->finish->reflection_max[i] = t->finish->reflection_min[i] = reflection;
        return t;
    }

    // The layer list lit at the plane y = 0, hit at the origin along the unit
    // direction (straight down unless given); what it reflects is the
    // background.
    RGBFTColour Lit(Texture_Struct* layers, qel::Trace::TraceTicket* given = nullptr,
                    const Vector3d& direction = Vector3d(0.0, -1.0, 0.0))
    {
        owned.push_back(layers);
        qel::Ray ray(direction * -5.0, direction, qel::Ray::PrimaryRay);
        qel::Intersection hit;
        EXPECT_TRUE(qel::Find_Intersection(&hit, plane.get(), ray, thread.get()));
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        qel::TextureVector warps;
        RGBFTColour result(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
        Tracer().ComputeLightedTexture(result, layers, warps, hit.point, Vector3d(0.0, 1.0, 0.0), ray, 1.0f,
                                       hit, given != nullptr ? *given : ticket);
        return result;
    }

    // A ray along the direction, as the light rays of the terms are.
    static qel::Ray Towards(const Vector3d& direction)
    {
        Vector3d d = direction;
        d.normalize();
        return qel::Ray(Vector3d(0.0, 0.0, 0.0), d);
    }

    static Finish_Struct NewFinish()
    {
        Finish_Struct* created = qel::Create_Finish();
        const Finish_Struct copy = *created;
        QEL_FREE(created);
        return copy;
    }

    qel_test::ObjectPtr<qel::Plane> plane;
    std::unique_ptr<TermsTrace> trace;
    std::vector<Texture_Struct*> owned;
};

TEST_F(SurfaceLightingTest, ReflectionExponentPowersTheReflectedColourAndClampsNegativeLight)
{
    // Negative light (as from a negative light source) seen in a mirror has
    // no power: it counts as 0 instead of giving NaN.
    scene->backgroundColour = RGBFTColour(-1.0f, 4.0f, 0.25f, 0.0f, 0.0f);
    struct Case
    {
        std::string name;
        float storedExponent;
        std::vector<float> colour;
    };
    const std::vector<Case> cases = {
        {"exponent 1", 1.0f, {-0.5f, 2.0f, 0.125f}},
        {"exponent 2 (stored 0.5)", 0.5f, {0.0f, 1.0f, 0.25f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Texture_Struct* layer = Mirror(RGBFTColour(0.0f), 0.5f);
        layer->finish->reflect_exponent = c.storedExponent;
        const RGBFTColour result = Lit(layer);
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(std::isnan(result[i])) << "channel " << i;
        ExpectRgb(result.rgb(), c.colour);
    }
}

TEST_F(SurfaceLightingTest, MetallicReflectionTakesOnThePigmentTowardsNormalIncidence)
{
    // A white sky in a mirror reflecting 0.5 of a pigment <1, 0.5, 0.25>:
    // each channel is 0.5 (1 + (pigment - 1) m), where m is the metallic
    // amount times 1 - max(0, 0.014567225 / (2 a / pi - 1.12)^2 - 0.011612903)
    // at the angle a between the ray and the normal.
    scene->backgroundColour = RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f);
    const double pi = 3.14159265358979323846;
    const auto expected = [&](double metallic, double angle)
    {
        const double x = 2.0 * angle / pi - 1.12;
        const double m = (1.0 - std::max(0.0, 0.014567225 / (x * x) - 0.011612903)) * metallic;
        const double pigment[3] = {1.0, 0.5, 0.25};
        std::vector<float> out;
        for (double c : pigment)
            out.push_back(float(0.5 * (1.0 + (c - 1.0) * m)));
        return out;
    };
    struct Case
    {
        const char* name;
        float metallic;
        double angle;
    };
    const Case cases[] = {
        {"not metallic: the sky stays white", 0.0f, pi / 4.0},
        {"metallic, straight down: nearly the pigment", 1.0f, 0.0},
        {"metallic at 45 degrees", 1.0f, pi / 4.0},
        {"half metallic at 45 degrees", 0.5f, pi / 4.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Texture_Struct* layer = Mirror(RGBFTColour(1.0f, 0.5f, 0.25f, 0.0f, 0.0f), 0.5f);
        for (float& a : layer->finish->ambient)
            a = 0.0f;
        layer->finish->reflect_metallic = c.metallic;
        const RGBFTColour result = Lit(layer, nullptr, Vector3d(std::sin(c.angle), -std::cos(c.angle), 0.0));
        ExpectRgb(result.rgb(), expected(c.metallic, c.angle));
    }
}

TEST_F(SurfaceLightingTest, ConservedEnergyPassesOnlyWhatIsNotReflected)
{
    scene->backgroundColour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    struct Case
    {
        std::string name;
        int conserve;
        float reflection;
        float below;
    };
    const std::vector<Case> cases = {
        {"not conserved", 0, 0.3f, 1.0f},
        {"reflecting 0.3", 1, 0.3f, 0.7f},
        // A negative reflectivity passes everything, but no more; one above
        // 1 passes nothing, never negative light.
        {"reflecting -0.5", 1, -0.5f, 1.0f},
        {"reflecting 1.5", 1, 1.5f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A clear top layer over a flat white one.
        Texture_Struct* top = Mirror(RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 1.0f), c.reflection);
        top->finish->conserve_energy = c.conserve;
        qel::Set_Next_Layer(top, PlainTexture(RGBFTColour(1.0f)));
        ExpectRgb(Lit(top).rgb(), {c.below, c.below, c.below});
    }
}

TEST_F(SurfaceLightingTest, RefractedLightFadesInsideTheInteriorOnlyForAPositiveFadePower)
{
    // A clear layer seen from inside an interior of index 1 at depth 5, fade
    // distance 2.5: the refracted ray passes straight on to the white
    // background and fades over a ratio of 2. As for a shadow through the
    // surface, a fade power of 0 or below does not fade at all.
    scene->backgroundColour = RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f);
    const float fadeColour[3] = {0.5f, 0.25f, 0.0f};
    struct Case
    {
        std::string name;
        float power;
        bool rayInside;
        std::vector<float> expected;
    };
    std::vector<Case> cases = {{"power 1000", 1000.0f, true, {}},
                               {"power 2", 2.0f, true, {}},
                               {"power 0", 0.0f, true, {1.0f, 1.0f, 1.0f}},
                               {"power -2", -2.0f, true, {1.0f, 1.0f, 1.0f}},
                               {"ray outside", 2.0f, false, {1.0f, 1.0f, 1.0f}}};
    for (int i = 0; i < 3; ++i)
    {
        const double fc = fadeColour[i];
        cases[0].expected.push_back(float(std::exp((fc - 1.0) * 2.0)));
        cases[1].expected.push_back(float((1.0 - fc) / (1.0 + 4.0) + fc));
    }
    plane->interior = new qel::Interior();
    plane->interior->ior = 1.0f;
    plane->interior->fade_distance = 2.5f;
    for (int i = 0; i < 3; ++i)
        plane->interior->fade_colour[i] = fadeColour[i];
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        plane->interior->fade_power = c.power;
        Texture_Struct* layer = PlainTexture(RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 1.0f));
        owned.push_back(layer);
        qel::Ray ray(Vector3d(0.0, 5.0, 0.0), Vector3d(0.0, -1.0, 0.0), qel::Ray::PrimaryRay);
        if (c.rayInside)
            ray.AppendInterior(plane->interior);
        qel::Intersection hit;
        ASSERT_TRUE(qel::Find_Intersection(&hit, plane.get(), ray, thread.get()));
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        qel::TextureVector warps;
        RGBFTColour result;
        Tracer().ComputeLightedTexture(result, layer, warps, hit.point, Vector3d(0.0, 1.0, 0.0), ray, 1.0f,
                                       hit, ticket);
        ExpectRgb(result.rgb(), c.expected);
    }
}

TEST_F(SurfaceLightingTest, FresnelReflectionWithoutInteriorFails)
{
    Texture_Struct* layer = Mirror(RGBFTColour(0.5f), 1.0f);
    layer->finish->reflection_type = 1;
    ASSERT_EQ(plane->interior, nullptr);
    try
    {
        Lit(layer);
        FAIL() << "no error";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_NE(std::string(e.what()).find("Reflection_Type 1 used with no interior."), std::string::npos)
            << e.what();
    }
}

TEST_F(SurfaceLightingTest, BlurredReflectionSharesTheSamplesOfTheEnclosingTree)
{
    struct Case
    {
        std::string name;
        unsigned int stochasticCount;
        long long samples;
    };
    const std::vector<Case> cases = {
        {"top of the tree", 0, 20},
        {"inside 4 samples", 4, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Texture_Struct* layer = Mirror(RGBFTColour(0.0f), 1.0f);
        layer->finish->reflect_blur = 0.5f;
        layer->finish->reflect_blur_count = 20;
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        ticket.stochasticCount = c.stochasticCount;
        const long long before = thread->Stats()[qel::Reflected_Rays_Traced];
        Lit(layer, &ticket);
        EXPECT_EQ(thread->Stats()[qel::Reflected_Rays_Traced] - before, c.samples);
        EXPECT_EQ(ticket.stochasticCount, c.stochasticCount) << "restored";
        EXPECT_EQ(ticket.stochasticDepth, 0) << "restored";
    }
}

TEST_F(SurfaceLightingTest, PhongHighlight)
{
    // Eye looking down onto the normal +y; the mirrored eye is straight up.
    const Vector3d down(0.0, -1.0, 0.0);
    const Vector3d normal(0.0, 1.0, 0.0);
    const RGBColour light(1.0f, 0.5f, 0.25f);
    const RGBColour layer(0.2f, 0.4f, 0.8f);
    struct Case
    {
        std::string name;
        Vector3d eye;
        Vector3d lightDirection;
        float size;
        float metallic;
        std::vector<float> colour;
    };
    const double tiny = 0.0005; // a cosine up to 0.0008
    // The light at a from the normal, seen in the mirror direction: the
    // highlight is at its full 0.5.
    const double a60 = M_PI / 3.0, a80 = 80.0 * M_PI / 180.0;
    const std::vector<Case> cases = {
        {"full highlight", down, Vector3d(0, 1, 0), 10.0f, 0.0f, {0.5f, 0.25f, 0.125f}},
        {"light below the surface", down, Vector3d(0, -1, 0), 10.0f, 0.0f, {0.0f, 0.0f, 0.0f}},
        {"small cosine, size 59",
         down,
         Vector3d(1, tiny, 0),
         59.0f,
         0.0f,
         {float(0.5 * std::pow(tiny, 59.0)), 0.0f, 0.0f}},
        {"small cosine, size 60", down, Vector3d(1, tiny, 0), 60.0f, 0.0f, {0.0f, 0.0f, 0.0f}},
        // Metallic: the share m of the layer's colour the highlight takes,
        // with x = angle * 2/pi - 1.12 and F = 0.014567225 / x^2 - 0.011612903
        // (m = 1 - F). Straight on x = -1.12, F = 0: all of the layer's
        // colour, channel = layer * light * 0.5.
        {"metallic, light along the normal", down, Vector3d(0, 1, 0), 10.0f, 1.0f, {0.1f, 0.1f, 0.1f}},
        // 60 degrees: x = -0.453333, F = 0.059270, m = 0.940730; channel =
        // ((layer - 1) m + 1) * light * 0.5.
        {"metallic, light at 60 degrees",
         Vector3d(std::sin(a60), -std::cos(a60), 0),
         Vector3d(std::sin(a60), std::cos(a60), 0),
         10.0f,
         1.0f,
         {0.123708f, 0.108891f, 0.101482f}},
        // 80 degrees: x = -0.231111, F = 0.261119, m = 0.738881.
        {"metallic, light at 80 degrees",
         Vector3d(std::sin(a80), -std::cos(a80), 0),
         Vector3d(std::sin(a80), std::cos(a80), 0),
         10.0f,
         1.0f,
         {0.204447f, 0.139168f, 0.106528f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Finish_Struct finish = NewFinish();
        finish.phong = 0.5f;
        finish.phong_size = c.size;
        finish.metallic = c.metallic;
        RGBColour colour;
        Tracer().ComputePhongColour(&finish, Towards(c.lightDirection), c.eye, normal, colour, light, layer);
        ExpectRgb(colour, c.colour, 2e-6f);
    }
}

TEST_F(SurfaceLightingTest, SpecularHighlightAroundTheHalfwayDirection)
{
    const Vector3d normal(0.0, 1.0, 0.0);
    Finish_Struct finish = NewFinish();
    finish.specular = 0.5f;
    finish.inverse_roughness = 4.0f;
    const RGBColour light(1.0f);
    const RGBColour layer(1.0f);

    // Reversed eye and light both at 45 degrees: halfway is the normal.
    RGBColour colour;
    Tracer().ComputeSpecularColour(&finish, Towards(Vector3d(1, 1, 0)), Vector3d(-M_SQRT1_2, M_SQRT1_2, 0.0),
                                   normal, colour, light, layer);
    ExpectRgb(colour, {0.5f, 0.5f, 0.5f});

    // Eye and light opposite: no halfway direction, no light.
    RGBColour none;
    Tracer().ComputeSpecularColour(&finish, Towards(Vector3d(1, 0, 0)), Vector3d(-1.0, 0.0, 0.0), normal,
                                   none, light, layer);
    ExpectRgb(none, {0.0f, 0.0f, 0.0f});

    // Halfway at 22.5 degrees from the normal.
    RGBColour tilted;
    Tracer().ComputeSpecularColour(&finish, Towards(Vector3d(1, 1, 0)), Vector3d(0.0, 1.0, 0.0), normal,
                                   tilted, light, layer);
    const float expected = float(0.5 * std::pow(std::cos(M_PI / 8.0), 4.0));
    ExpectRgb(tilted, {expected, expected, expected});
}

TEST_F(SurfaceLightingTest, DiffuseColourUsesBrillianceAndTheBackSide)
{
    const Vector3d normal(0.0, 1.0, 0.0);
    const qel::Ray light = Towards(Vector3d(1.0, std::sqrt(3.0), 0.0)); // cosine 0.866
    const double cosine = std::sqrt(3.0) / 2.0;
    struct Case
    {
        std::string name;
        float brilliance;
        bool backside;
        float expected;
    };
    const std::vector<Case> cases = {
        {"front", 1.0f, false, float(0.8 * 0.5 * cosine)},
        {"brilliance 3", 3.0f, false, float(0.8 * 0.5 * std::pow(cosine, 3.0))},
        {"back side", 1.0f, true, float(0.2 * 0.5 * cosine)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Finish_Struct finish = NewFinish();
        finish.diffuse = 0.8f;
        finish.diffuse_back = 0.2f;
        finish.brilliance = c.brilliance;
        RGBColour colour(0.1f);
        Tracer().ComputeDiffuseColour(&finish, light, normal, colour, RGBColour(1.0f),
                                      RGBColour(1.0f, 0.5f, 0.0f), 0.5, c.backside);
        ExpectRgb(colour, {0.1f + c.expected, 0.1f + c.expected * 0.5f, 0.1f});
    }
}

TEST_F(SurfaceLightingTest, CrandDarkensTheDiffuseLightByAUniformShare)
{
    // Light along the normal, diffuse 0.8, white: 0.8 - crand * u per
    // point, u uniform in [0, 1): mean 0.8 - 0.3 / 2, spread 0.3 / sqrt(12).
    Finish_Struct finish = NewFinish();
    finish.diffuse = 0.8f;
    finish.crand = 0.3f;
    Tracer().StartBlock(7);
    const int n = 20000;
    double sum = 0.0, squares = 0.0, lowest = 1.0, highest = 0.0;
    for (int i = 0; i < n; ++i)
    {
        RGBColour colour;
        Tracer().ComputeDiffuseColour(&finish, Towards(Vector3d(0, 1, 0)), Vector3d(0, 1, 0), colour,
                                      RGBColour(1.0f), RGBColour(1.0f), 1.0, false);
        const double v = colour[0];
        sum += v;
        squares += v * v;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    const double mean = sum / n;
    EXPECT_NEAR(mean, 0.65, 0.005);
    EXPECT_NEAR(std::sqrt(squares / n - mean * mean), 0.3 / std::sqrt(12.0), 0.003);
    EXPECT_GE(lowest, 0.5 - 1e-6);
    EXPECT_LT(lowest, 0.51);
    EXPECT_LE(highest, 0.8 + 1e-6);
    EXPECT_GT(highest, 0.79);
}

TEST_F(SurfaceLightingTest, IridescenceTintsByThePhaseOverEachWavelength)
{
    scene->iridWavelengths = RGBColour(0.25f, 0.18f, 0.14f);
    Finish_Struct finish = NewFinish();
    finish.irid = 0.5f;
    finish.irid_thickness = 0.3f;
    finish.irid_turbulence = 0.0f;
    const Vector3d normal(0.0, 1.0, 0.0);
    RGBColour colour(1.0f, 0.5f, 2.0f);
    Tracer().ComputeIridColour(&finish, Vector3d(0.0, 1.0, 0.0), Vector3d(0.0, -1.0, 0.0), normal,
                               Vector3d(0.0, 0.0, 0.0), colour);
    const double phase = 2.0 * M_PI * 0.3 * 2.0;
    ExpectRgb(colour, {float(1.0 * (1.0 + 0.5 * std::cos(phase / 0.25))),
                       float(0.5 * (1.0 + 0.5 * std::cos(phase / 0.18))),
                       float(2.0 * (1.0 + 0.5 * std::cos(phase / 0.14)))});
}

TEST_F(SurfaceLightingTest, IridescenceTurbulenceVariesTheThickness)
{
    // The film's thickness t varies as t (1 + k (2 T - 1)), T the turbulence
    // of the point with 5 octaves, lambda 2 and omega 0.5 (the noise
    // module's own function, tested with the patterns).
    scene->iridWavelengths = RGBColour(0.25f, 0.18f, 0.14f);
    qel::Turb_Struct turb;
    turb.turbulence = Vector3d(1.0, 1.0, 1.0);
    turb.octaves = 5;
    turb.lambda = 2.0f;
    turb.omega = 0.5f;
    const Vector3d normal(0.0, 1.0, 0.0);
    for (const Vector3d& point : {Vector3d(0.3, 0.7, 1.9), Vector3d(-2.45, 0.15, 3.6)})
    {
        SCOPED_TRACE(point.x());
        Finish_Struct finish = NewFinish();
        finish.irid = 0.5f;
        finish.irid_thickness = 0.3f;
        finish.irid_turbulence = 0.4f;
        RGBColour colour(1.0f, 1.0f, 1.0f);
        Tracer().ComputeIridColour(&finish, Vector3d(0.0, 1.0, 0.0), Vector3d(0.0, -1.0, 0.0), normal, point,
                                   colour);
        const double t =
            0.3 * (1.0 + 0.4 * (2.0 * qel::Turbulence(point.data(), &turb, scene->noiseGenerator) - 1.0));
        const double phase = 2.0 * M_PI * t * 2.0;
        ExpectRgb(colour,
                  {float(1.0 + 0.5 * std::cos(phase / 0.25)), float(1.0 + 0.5 * std::cos(phase / 0.18)),
                   float(1.0 + 0.5 * std::cos(phase / 0.14))});
        // The turbulence moves the thickness off its plain value here.
        EXPECT_GT(std::fabs(t - 0.3), 0.005);
    }
}

TEST_F(SurfaceLightingTest, PhotonsFromBehindNeedTheBackSideOrDoubleIllumination)
{
    struct Case
    {
        std::string name;
        double fromY;
        float diffuseBack;
        bool doubleIlluminate;
        float expected;
    };
    // Four white photons within the gather radius 1 at the origin, each 0.5:
    // 4 x 0.5 / pi in front; from behind the light arrives at cosine -1
    // with the photon colour scaled by 1 / 0.1.
    const float front = float(4.0 * 0.5 / M_PI);
    const std::vector<Case> cases = {
        {"front", 1.0, 0.0f, false, front},
        {"behind", -1.0, 0.0f, false, 0.0f},
        {"behind, diffuse_back 1", -1.0, 1.0f, false, 10.0f * front},
        {"behind, double_illuminate", -1.0, 0.0f, true, 10.0f * front},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        scene->photonSettings.photonsEnabled = true;
        qel::PhotonMap& map = scene->surfacePhotonMap;
        for (double x : {-0.1, 0.1})
            for (double z : {-0.1, 0.1})
            {
                qel::Photon* photon = map.AllocatePhoton();
                photon->position[0] = float(x);
                photon->position[1] = 0.0f;
                photon->position[2] = float(z);
                qel::colour2photonRgbe(photon->colour, RGBColour(0.5f));
                qel::EncodePhotonDirection(Vector3d(0.0, c.fromY, 0.0), photon->theta, photon->phi);
                photon->pad = 0;
            }
        map.buildTree();
        map.gather_radius = 1.0;
        map.radius_multiplier = 1.0;
        map.radius_step = 0.0;
        map.gather_steps = 1;
        if (c.doubleIlluminate)
            plane->Flags |= qel::FLAG_DOUBLE_ILLUMINATE;

        Texture_Struct* layer = PlainTexture(RGBFTColour(1.0f));
        layer->finish->ambient[0] = layer->finish->ambient[1] = layer->finish->ambient[2] = 0.0f;
        layer->finish->diffuse = layer->finish->raw_diffuse = 1.0f;
        layer->finish->diffuse_back = layer->finish->raw_diffuse_back = c.diffuseBack;
        const RGBFTColour result = Lit(layer);
        ExpectRgb(result.rgb(), {c.expected, c.expected, c.expected}, 1e-3f);
        EXPECT_EQ(thread->Stats()[qel::Gather_Performed_Count], 1);
    }
}

} // namespace
