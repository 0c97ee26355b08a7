// Reflected and refracted rays: their directions, kinds, interior stacks and
// spectral bands, total internal reflection, dispersion, reflectivity and
// the relative index of refraction. A recording tracer answers every
// secondary ray with a fixed colour, so that each test sees exactly the
// rays the surface sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backend/colour/spectral.h"
#include "backend/interior/interior.h"
#include "backend/render/trace.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/support/statistics.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "qelmem.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::Interior;
using qel::Ray;
using qel::RGBColour;
using qel::RGBFTColour;
using qel::SpectralBand;
using qel::Vector3d;

// Records every ray traced through the virtual TraceRay and adds the answer
// colour to the colour it is given.
class RecordingTrace : public qel::Trace
{
public:
    using Trace::ComputeReflection;
    using Trace::ComputeReflectivity;
    using Trace::ComputeRefraction;
    using Trace::ComputeRelativeIOR;
    using Trace::Trace;
    using Trace::TraceRay;

    // A snapshot by value, taken at the moment of the call, because the ray and the ticket it is
    // read from go on changing after TraceRay returns. The interiors are raw pointers, in the
    // ray's own order from outermost to innermost, and are compared by address.
    struct Traced
    {
        Vector3d origin, direction;
        std::uint16_t flags;
        float bandCenter, bandWidth;
        std::vector<const Interior*> interiors;
        float weight;
        bool continued;
        bool transparentBackground;
    };

    // Stands in for the recursive step: it hits no scene and spawns no further ray, so the length
    // of the record is the number of secondary rays that one call to ComputeReflection or
    // ComputeRefraction sent. The return value is a fixed 1.0, and the last argument is not
    // recorded.
    double TraceRay(const Ray& ray, RGBFTColour& colour, float weight, TraceTicket& ticket, bool continued,
                    double) override
    {
        // The transparent-background flag has to be read here, inside the call: ComputeReflection
        // changes it for the traced ray and puts it back before it returns, so a test looking at
        // the ticket afterwards would miss the change.
        Traced t{ray.Origin(),
                 ray.Direction(),
                 ray.Flags(),
                 ray.GetSpectralBand().GetCenter(),
                 ray.GetSpectralBand().GetWidth(),
                 std::vector<const Interior*>(ray.GetInteriors().begin(), ray.GetInteriors().end()),
                 weight,
                 continued,
                 ticket.transparentBackground};
        traced.push_back(t);
        // Adding rather than assigning lets the tests tell a caller that hands over its running
        // colour from one that hands over a cleared colour: with red 0.5 beforehand the mirror
        // ends at 0.75, while the refraction ends at the answer alone.
        colour += answer;
        return 1.0;
    }

    // In the order of tracing, which the dispersion tests rely on to match entry i with band i.
    // Tests that run several cases on one tracer clear it between them.
    std::vector<Traced> traced;
    // Three different channel values, so that swapped channels would show; filter and transmit are
    // zero. A test may replace it before tracing, as the dispersion test does with white.
    RGBFTColour answer = RGBFTColour(0.25f, 0.5f, 0.75f, 0.0f, 0.0f);
};

// Compares by component with an absolute tolerance. The default suits pure double arithmetic;
// where an index of refraction passes through a float, the tests use about 1e-6 instead.
void ExpectVector(const Vector3d& v, const Vector3d& expected, double tolerance = 1e-12)
{
    EXPECT_NEAR(v.x(), expected.x(), tolerance);
    EXPECT_NEAR(v.y(), expected.y(), tolerance);
    EXPECT_NEAR(v.z(), expected.z(), tolerance);
}

void ExpectRGB(const RGBColour& c, const RGBColour& expected, float tolerance = 1e-6f)
{
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(c[i], expected[i], tolerance) << "channel " << i;
}

// Sets up a scene without objects: the tests call the surface functions directly with a hit point,
// normals and a ray made by hand. The atmosphere has index 1 and no dispersion, so a relative
// index comes from the interiors alone unless a test changes the scene.
class TraceReflectionTest : public qel_test::TraceFixture<>
{
protected:
    void SetUp() override
    {
        NewScene();
        scene->atmosphereIOR = 1.0;
        scene->atmosphereDispersion = 1.0;
        StartThread();
        trace = std::make_unique<RecordingTrace>(scene, thread.get(), qel_test::kFullQuality, cooperate,
                                                 media, radiosity);
        finish = qel::Create_Finish();
        glass = MakeInterior(1.5f);
        outer = MakeInterior(1.3f);
    }
    void TearDown() override
    {
        // The tracer was built on a raw pointer to the thread data, so it is released while that
        // thread data still exists.
        trace.reset();
        QEL_FREE(finish);
    }

    // A dispersion of 1 leaves the ray whole, so the tests that want bands raise it. The caller
    // owns the result; rays and case tables hold plain pointers to it, so it must outlive them.
    std::unique_ptr<Interior> MakeInterior(float ior, float dispersion = 1.0f, int samples = 7)
    {
        auto interior = std::make_unique<Interior>();
        interior->ior = ior;
        interior->dispersion = dispersion;
        interior->dispersion_samples = samples;
        return interior;
    }

    // A ray towards the surface y = 0 at the origin, travelling inside the
    // interiors given (outermost first).
    static Ray RayInside(const Vector3d& direction, const std::vector<Interior*>& interiors,
                         int type = Ray::PrimaryRay)
    {
        // Starting two direction lengths back makes the ray arrive at the origin, the hit point
        // the tests pass along. Interiors are appended in the order given, so the last one becomes
        // the innermost.
        Ray ray(Vector3d(0.0, 0.0, 0.0) - direction * 2.0, direction, type);
        for (Interior* i : interiors)
            ray.AppendInterior(i);
        return ray;
    }

    // The counters run on for the whole life of the thread data, so a test that loops over cases
    // compares against a value read before the call.
    std::uint64_t Count(qel::IntCounterIndex index) const { return thread->Stats()[index]; }

    std::unique_ptr<RecordingTrace> trace;
    qel::Finish_Struct* finish = nullptr;
    std::unique_ptr<Interior> glass, outer;
    // Five trace levels, and a transparent background switched on, so that the mirror test can see
    // the flag off for the reflected ray and on again afterwards.
    qel::Trace::TraceTicket ticket{5, 0.01, true};
    const Vector3d up{0.0, 1.0, 0.0};
};

TEST_F(TraceReflectionTest, MirrorReflectionTracesOneOpaqueBackgroundReflectionRay)
{
    // The ray is given the refraction type, not the primary one, to check that the reflected ray
    // keeps this mark and gains its own.
    const Ray ray = RayInside(Vector3d(1.0, -1.0, 0.0).normalized(), {}, Ray::RefractionRay);
    // Red starts at 0.5 to show that a mirror adds to the colour: 0.5 + 0.25 gives the 0.75
    // expected below, while green and blue equal the answer.
    RGBFTColour colour(0.5f, 0.0f, 0.0f, 0.0f, 0.0f);
    trace->ComputeReflection(finish, Vector3d(0.0, 0.0, 0.0), ray, up, up, colour, 0.4f, ticket);

    ASSERT_EQ(trace->traced.size(), 1u);
    const RecordingTrace::Traced& r = trace->traced[0];
    ExpectVector(r.origin, Vector3d(0.0, 0.0, 0.0));
    ExpectVector(r.direction, Vector3d(1.0, 1.0, 0.0).normalized());
    // A reflection of a refracted ray is both.
    EXPECT_EQ(r.flags & (qel::RAY_REFLECTION | qel::RAY_REFRACTION | qel::RAY_PRIMARY),
              qel::RAY_REFLECTION | qel::RAY_REFRACTION);
    EXPECT_FALSE(r.continued);
    EXPECT_FLOAT_EQ(r.weight, 0.4f);
    EXPECT_FALSE(r.transparentBackground) << "a reflected ray sees the background, never through it";
    EXPECT_TRUE(ticket.transparentBackground) << "the ticket is put back";
    ExpectRGB(colour.rgb(), RGBColour(0.75f, 0.5f, 0.75f));
    EXPECT_EQ(Count(qel::Reflected_Rays_Traced), 1u);
}

TEST_F(TraceReflectionTest, ReflectionIntoTheSurfaceIsFoldedAboveIt)
{
    // A perturbed normal leaning far over mirrors a steep ray below the
    // surface: it comes back mirrored about the geometric normal.
    const Vector3d tilted = Vector3d(1.0, 0.3, 0.0).normalized();
    // Straight down, with tilted, up and the ray all in the plane z = 0. The mirror direction
    // therefore has no z component, which the blur check further down depends on.
    const Ray ray = RayInside(Vector3d(0.0, -1.0, 0.0), {});
    RGBFTColour colour;
    trace->ComputeReflection(finish, Vector3d(0.0, 0.0, 0.0), ray, tilted, up, colour, 1.0f, ticket);
    ASSERT_EQ(trace->traced.size(), 1u);
    // With n = (1, 0.3) / sqrt(1.09) and d = (0, -1), d - 2(d.n)n is (0.6 / 1.09, -1 + 0.18 /
    // 1.09), about (0.55, -0.83), which points into the surface. Folding about the geometric
    // normal changes the sign of y and gives about (0.55, 0.83).
    const double x = 0.6 / 1.09, y = 1.0 - 0.18 / 1.09;
    ExpectVector(trace->traced[0].direction, Vector3d(x, y, 0.0).normalized());

    // With blur every drawn direction is a unit vector above the surface,
    // also about a normal leaning this far; a large exponent keeps them near
    // the mirror direction.
    for (double exponent : {1.0, 10000.0})
    {
        SCOPED_TRACE(exponent);
        trace->traced.clear();
        // The directions are random, so the bounds are checked on 200 draws for each exponent; one
        // draw could meet them by luck.
        for (int i = 0; i < 200; ++i)
        {
            RGBFTColour sample;
            trace->ComputeReflection(finish, Vector3d(0.0, 0.0, 0.0), ray, tilted, up, sample, 1.0f, ticket,
                                     exponent);
        }
        ASSERT_EQ(trace->traced.size(), 200u);
        bool spread = false;
        for (const RecordingTrace::Traced& r : trace->traced)
        {
            EXPECT_NEAR(r.direction.length(), 1.0, 1e-9);
            // Zero is allowed: a direction lying exactly in the surface has not gone below it.
            EXPECT_GE(qel::dot(r.direction, up), 0.0);
            // A cosine above 0.99 means within about 8 degrees of the folded mirror direction.
            // With exponent 1 the lobe is wide, so no such bound can be asked of it.
            if (exponent > 100.0)
            {
                EXPECT_GT(qel::dot(r.direction, Vector3d(x, y, 0.0).normalized()), 0.99);
            }
            // One draw with a visible z is enough. Without blur all of them would have z = 0, and
            // the test would pass its other checks without having tested any spreading.
            spread = spread || std::fabs(r.direction.z()) > 1e-3;
        }
        EXPECT_TRUE(spread) << "blur draws directions out of the mirror plane";
    }
}

TEST_F(TraceReflectionTest, RefractionByTheInteriorStack)
{
    auto sameIndex = MakeInterior(1.5f);
    // At 45 degrees the sine is 0.707. That may leave glass into the outer interior, as 0.707 x
    // 1.5 / 1.3 is 0.816, but not into the atmosphere, where 0.707 x 1.5 is 1.06.
    const Vector3d oblique = Vector3d(1.0, -1.0, 0.0).normalized();
    // Leaving glass at 45 degrees would reflect totally; leave it at 20.
    const Vector3d steep(std::sin(0.35), -std::cos(0.35), 0.0);
    // The stacks before and after are listed outermost first. The surface interior decides the
    // direction of passage: if it is already on the ray's stack the ray is leaving it, otherwise
    // it is entering.
    struct Case
    {
        std::string name;
        std::vector<Interior*> before;
        Interior* surface;
        std::vector<const Interior*> after;
        Vector3d direction;
        // 0: nothing bends and the ray passes straight on, continued.
        double relativeIndex;
    };
    // The relative index is that of the side the ray comes from over that of the side it goes to,
    // hence 1 / 1.5 on entering glass and 1.5 on leaving it. When the ray leaves glass while outer
    // is innermost, glass is taken from below outer, the surrounding index stays 1.3 and nothing
    // bends.
    const std::vector<Case> cases = {
        {"entering from the atmosphere", {}, glass.get(), {glass.get()}, oblique, 1.0 / 1.5},
        {"leaving into the atmosphere", {glass.get()}, glass.get(), {}, steep, 1.5},
        {"entering while inside another",
         {outer.get()},
         glass.get(),
         {outer.get(), glass.get()},
         oblique,
         1.3 / 1.5},
        {"leaving into the enclosing interior",
         {outer.get(), glass.get()},
         glass.get(),
         {outer.get()},
         oblique,
         1.5 / 1.3},
        {"leaving one the ray is not innermost in",
         {glass.get(), outer.get()},
         glass.get(),
         {outer.get()},
         oblique,
         0.0},
        {"entering another interior of the same index",
         {glass.get()},
         sameIndex.get(),
         {glass.get(), sameIndex.get()},
         oblique,
         0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        trace->traced.clear();
        // Both counters are read before the call, as the cases share one thread; afterwards one of
        // them must have grown by one and the other not at all.
        const std::uint64_t transmitted = Count(qel::Transmitted_Rays_Traced);
        const std::uint64_t refracted = Count(qel::Refracted_Rays_Traced);
        const Ray ray = RayInside(c.direction, c.before);
        // Nines in all five channels would survive, or add to the answer, if the refraction did
        // not overwrite the colour it is given.
        RGBFTColour colour(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
        // False means that the ray got through; true is kept for total internal reflection, where
        // the caller has received a mirror reflection instead.
        EXPECT_FALSE(trace->ComputeRefraction(finish, c.surface, Vector3d(0.0, 0.0, 0.0), ray, up, up, colour,
                                              0.6f, ticket));
        ASSERT_EQ(trace->traced.size(), 1u);
        const RecordingTrace::Traced& r = trace->traced[0];
        EXPECT_EQ(r.interiors, c.after);
        EXPECT_EQ(r.flags & (qel::RAY_REFLECTION | qel::RAY_REFRACTION | qel::RAY_PRIMARY),
                  qel::RAY_REFRACTION);
        EXPECT_FALSE(r.flags & qel::RAY_MONOCHROMATIC);
        EXPECT_FLOAT_EQ(r.weight, 0.6f);
        ExpectVector(r.origin, Vector3d(0.0, 0.0, 0.0));
        EXPECT_EQ(colour, trace->answer) << "the colour is set, not added to";
        EXPECT_NEAR(r.direction.length(), 1.0, 1e-12);
        // Exact comparison works because 0.0 is written literally in the table as a marker; the
        // real ratios are all well above zero.
        if (c.relativeIndex == 0.0)
        {
            EXPECT_TRUE(r.continued) << "the trace level does not change";
            ExpectVector(r.direction, c.direction);
            EXPECT_EQ(Count(qel::Transmitted_Rays_Traced), transmitted + 1);
            EXPECT_EQ(Count(qel::Refracted_Rays_Traced), refracted);
        }
        else
        {
            // Snell's law across the surface y = 0.
            EXPECT_FALSE(r.continued);
            // The indices are single precision.
            EXPECT_NEAR(r.direction.x(), c.relativeIndex * c.direction.x(), 1e-6);
            // Refraction stays in the plane of the ray and the normal, here z = 0, and y must
            // remain negative: the ray goes on through the surface and is not thrown back.
            EXPECT_NEAR(r.direction.z(), 0.0, 1e-12);
            EXPECT_LT(r.direction.y(), 0.0);
            EXPECT_EQ(Count(qel::Refracted_Rays_Traced), refracted + 1);
            EXPECT_EQ(Count(qel::Transmitted_Rays_Traced), transmitted);
        }
    }
}

TEST_F(TraceReflectionTest, RefractionBendsTheSameSeenFromEitherSideOfTheNormal)
{
    // A normal pointing away from the ray is turned round for the bend.
    const Vector3d oblique = Vector3d(1.0, -1.0, 0.0).normalized();
    // An empty stack means the ray comes from the atmosphere, so the call below enters glass. The
    // shading normal is passed as -up and the geometric one as up, so just the first is on the
    // wrong side.
    const Ray ray = RayInside(oblique, {});
    RGBFTColour colour;
    trace->ComputeRefraction(finish, glass.get(), Vector3d(0.0, 0.0, 0.0), ray, -up, up, colour, 1.0f,
                             ticket);
    ASSERT_EQ(trace->traced.size(), 1u);
    // 0.7071 / 1.5 is about 0.4714. The tight tolerance is possible because 1.5 is exact in single
    // precision and the atmosphere's index is 1.
    EXPECT_NEAR(trace->traced[0].direction.x(), oblique.x() / 1.5, 1e-12);
    EXPECT_LT(trace->traced[0].direction.y(), 0.0);
}

TEST_F(TraceReflectionTest, TotalInternalReflectionMirrorsAboutTheGivenNormal)
{
    // Inside glass going up at 45 degrees, beyond the critical angle; the
    // normal faces the ray.
    const Vector3d down(0.0, -1.0, 0.0);
    // Leaving glass into the atmosphere would need a sine of 0.7071 x 1.5 = 1.06, which does not
    // exist, so no refracted ray can be sent.
    const Ray ray = RayInside(Vector3d(1.0, 1.0, 0.0).normalized(), {glass.get()});
    // Starts at 0.1 rather than zero because this path differs from a plain refraction: the colour
    // held before is kept and the reflection is added, giving 0.35, 0.6 and 0.85.
    RGBFTColour colour(0.1f, 0.1f, 0.1f, 0.0f, 0.0f);
    EXPECT_TRUE(trace->ComputeRefraction(finish, glass.get(), Vector3d(0.0, 0.0, 0.0), ray, down, down,
                                         colour, 1.0f, ticket));
    ASSERT_EQ(trace->traced.size(), 1u);
    const RecordingTrace::Traced& r = trace->traced[0];
    ExpectVector(r.direction, Vector3d(1.0, -1.0, 0.0).normalized());
    EXPECT_TRUE(r.flags & qel::RAY_REFLECTION);
    EXPECT_EQ(r.interiors, std::vector<const Interior*>{glass.get()}) << "the reflected ray stays inside";
    // The one ray is counted twice, as an internal reflection and as a reflection, but not as a
    // refraction.
    EXPECT_EQ(Count(qel::Internal_Reflected_Rays_Traced), 1u);
    EXPECT_EQ(Count(qel::Reflected_Rays_Traced), 1u);
    EXPECT_EQ(Count(qel::Refracted_Rays_Traced), 0u);
    // The mirror reflection is added to what the colour held.
    ExpectRGB(colour.rgb(), trace->answer.rgb() + RGBColour(0.1f));
}

TEST_F(TraceReflectionTest, DispersionSplitsTheRayIntoBandsWeighedByTheirHues)
{
    glass->dispersion = 1.1f;
    const Vector3d d = Vector3d(1.0, -1.0, 0.0).normalized();
    const Ray ray = RayInside(d, {});
    // White makes the sum of the bands easy to predict, and the nonzero filter and transmit values
    // show that neither is carried into the result.
    trace->answer = RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.5f);
    RGBFTColour colour(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
    EXPECT_FALSE(trace->ComputeRefraction(finish, glass.get(), Vector3d(0.0, 0.0, 0.0), ray, up, up, colour,
                                          1.0f, ticket));

    ASSERT_EQ(trace->traced.size(), 7u);
    // The atmosphere's dispersion of 1 over the 1.1 of glass, in the same order as the relative
    // index: near side over far side.
    const double ratio = 1.0 / 1.1;
    for (std::size_t i = 0; i < 7; ++i)
    {
        SCOPED_TRACE(i);
        const RecordingTrace::Traced& r = trace->traced[i];
        // Seven bands of 50 nm cover 380 to 730 nm, so the first is centred 25 nm above the lower
        // end, at 405, and the last at 705.
        const double center = 405.0 + 50.0 * double(i);
        EXPECT_FLOAT_EQ(r.bandCenter, float(center));
        EXPECT_FLOAT_EQ(r.bandWidth, 50.0f);
        EXPECT_TRUE(r.flags & qel::RAY_MONOCHROMATIC);
        // At 555 nm the exponent is 0 and the index is the plain 1 / 1.5. At 405 nm it is 0.6667 x
        // 0.909^0.429, about 0.640, and at 705 nm about 0.694, so the short wavelengths bend more.
        const double index = (1.0 / 1.5) * std::pow(ratio, -(center - 555.0) / 350.0);
        EXPECT_NEAR(r.direction.x(), index * std::sqrt(0.5), 1e-6);
    }
    // White in every band sums to the hue integral over the bands.
    ExpectRGB(colour.rgb(), SpectralBand::GetHueIntegral(730.0) - SpectralBand::GetHueIntegral(380.0), 1e-5f);
    // Exactly zero, although every answer carried 0.5 in both: the bands contribute through their
    // RGB part alone.
    EXPECT_EQ(colour.filter(), 0.0f);
    EXPECT_EQ(colour.transmit(), 0.0f);
    // The counter goes up once for each band, not once for the surface.
    EXPECT_EQ(Count(qel::Refracted_Rays_Traced), 7u);
}

TEST_F(TraceReflectionTest, DispersionSampleCounts)
{
    // Leaving into an enclosing interior uses the larger of the two counts;
    // fewer than two samples are raised to two.
    struct Case
    {
        std::string name;
        int glassSamples, outerSamples;
        bool nested;
        std::size_t rays;
    };
    // The outer count is set in all cases, but where nested is false outer is not on the ray's
    // stack and must have no say: 5 and 3 give 5 there. In the nested cases the ray leaves glass
    // into outer, and the larger count wins whichever side holds it.
    const std::vector<Case> cases = {
        {"own count", 5, 3, false, 5},
        {"the enclosing interior's larger count", 3, 6, true, 6},
        {"the leaving interior's larger count", 5, 3, true, 5},
        {"at least two", 1, 1, false, 2},
        {"at least two, also when negative", -4, 1, false, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        glass->dispersion = 1.1f;
        glass->dispersion_samples = c.glassSamples;
        // Different from the 1.1 of glass, so that passing from one to the other still disperses:
        // the ratio is 1.1 / 1.05 and not 1.
        outer->dispersion = 1.05f;
        outer->dispersion_samples = c.outerSamples;
        trace->traced.clear();
        // A steep ray, with a sine of about 0.196, keeps every band far from total reflection, so
        // that the number of rays equals the number of bands.
        const Ray ray = c.nested
                            ? RayInside(Vector3d(0.2, -1.0, 0.0).normalized(), {outer.get(), glass.get()})
                            : RayInside(Vector3d(0.2, -1.0, 0.0).normalized(), {});
        RGBFTColour colour;
        trace->ComputeRefraction(finish, glass.get(), Vector3d(0.0, 0.0, 0.0), ray, up, up, colour, 1.0f,
                                 ticket);
        ASSERT_EQ(trace->traced.size(), c.rays);
        // The 350 nm range is shared out equally: five rays give bands of 70 nm, and the last is
        // centred half a band below 730, at 695.
        EXPECT_FLOAT_EQ(trace->traced.front().bandWidth, float(350.0 / double(c.rays)));
        EXPECT_FLOAT_EQ(trace->traced.back().bandCenter, float(730.0 - 175.0 / double(c.rays)));
    }
}

TEST_F(TraceReflectionTest, MonochromaticRayIsNotSplitAgain)
{
    glass->dispersion = 1.1f;
    Ray ray = RayInside(Vector3d(1.0, -1.0, 0.0).normalized(), {});
    // This stands for a ray that an earlier dispersing surface has already split; it is narrower
    // than the full spectrum and must keep its band.
    ray.SetSpectralBand(SpectralBand(605.0f, 50.0f));
    RGBFTColour colour;
    EXPECT_FALSE(trace->ComputeRefraction(finish, glass.get(), Vector3d(0.0, 0.0, 0.0), ray, up, up, colour,
                                          1.0f, ticket));
    ASSERT_EQ(trace->traced.size(), 1u);
    const RecordingTrace::Traced& r = trace->traced[0];
    EXPECT_EQ(r.bandCenter, 605.0f);
    EXPECT_EQ(r.bandWidth, 50.0f);
    // The ray bends by the index of its own wavelength: the exponent is -50 / 350, the factor
    // 1.1^0.143, about 1.014, and the index about 0.676 instead of 0.667.
    const double index = (1.0 / 1.5) * std::pow(1.0 / 1.1, -(605.0 - 555.0) / 350.0);
    EXPECT_NEAR(r.direction.x(), index * std::sqrt(0.5), 1e-6);
    // The answer comes back unweighted. The hue of the band is applied where the ray is split, and
    // applying it again here would tint the light twice.
    EXPECT_EQ(colour, trace->answer);
}

TEST_F(TraceReflectionTest, ReflectivityByTypeFalloffAndFresnel)
{
    const RGBColour maxColour(0.8f, 0.6f, 0.4f);
    const RGBColour minColour(0.1f, 0.2f, 0.0f);
    const Ray outside = RayInside(Vector3d(0.0, -1.0, 0.0), {});
    // Both rays point straight down in all cases; the angle of incidence comes from cosAngle, and
    // the rays differ in whether glass is on their stack.
    const Ray inside = RayInside(Vector3d(0.0, -1.0, 0.0), {glass.get()});
    // Blends from the minimum at f = 0 to the maximum at f = 1. Plain reflectivity uses f = (1 -
    // cosine)^falloff, so a cosine of 0.5 gives 0.5 with falloff 1 and 0.25 with falloff 2;
    // Fresnel uses the reflected fraction as f.
    const auto mix = [&](double f)
    {
        RGBColour c;
        for (std::size_t i = 0; i < 3; ++i)
            c[i] = float(minColour[i] * (1.0 - f) + maxColour[i] * f);
        return c;
    };
    struct Case
    {
        std::string name;
        int type;
        double falloff, cosAngle;
        const Ray* ray;
        RGBColour expected;
        // The weight factor.
        double weight;
    };
    // Plain reflection scales the weight by the largest maximum channel, 0.8, at any angle, while
    // Fresnel uses the largest channel of the result: 0.2 x 0.96 + 0.6 x 0.04 = 0.216 at normal
    // incidence. The cosine just past 1 makes 1 - cosine negative, and a negative base with
    // exponent 1.5 would yield NaN.
    const std::vector<Case> cases = {
        {"plain at normal incidence", 0, 1.0, 1.0, &outside, minColour, 0.8},
        {"plain at grazing incidence", 0, 1.0, 0.0, &outside, maxColour, 0.8},
        {"plain halfway", 0, 1.0, 0.5, &outside, mix(0.5), 0.8},
        {"plain with falloff 2", 0, 2.0, 0.5, &outside, mix(0.25), 0.8},
        {"plain, cosine rounded past 1, fractional falloff", 0, 1.5, 1.0 + 1e-15, &outside, minColour, 0.8},
        {"Fresnel entering glass at normal incidence", 1, 1.0, 1.0, &outside, mix(0.04), mix(0.04).Max()},
        {"Fresnel leaving glass beyond the critical angle", 1, 1.0, 0.5, &inside, maxColour, 0.8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The weight is both input and output. Starting at 0.5 shows that it is multiplied by the
        // factor and not replaced.
        double weight = 0.5;
        RGBColour reflectivity(9.0f);
        trace->ComputeReflectivity(weight, reflectivity, maxColour, minColour, c.type, c.falloff, c.cosAngle,
                                   *c.ray, glass.get());
        ExpectRGB(reflectivity, c.expected);
        EXPECT_NEAR(weight, 0.5 * c.weight, 1e-6);
    }

    double weight = 1.0;
    RGBColour reflectivity;
    // The exception is caught by hand because its message is checked too, not just its type. Type
    // 2 is neither plain (0) nor Fresnel (1).
    try
    {
        trace->ComputeReflectivity(weight, reflectivity, maxColour, minColour, 2, 1.0, 1.0, outside,
                                   glass.get());
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Illegal reflection_type.");
    }
}

TEST_F(TraceReflectionTest, RelativeIndexOfRefraction)
{
    // An atmosphere other than 1 shows in the ratios, so an answer that left it out would be wrong
    // by a factor of 1.2. The tracer was built in SetUp, so it has to read this value at the time
    // of the call.
    scene->atmosphereIOR = 1.2;
    struct Case
    {
        std::string name;
        std::vector<Interior*> stack;
        const Interior* interior;
        double expected;
    };
    // The ratio here is the far side over the near side, the inverse of the one used for bending
    // in the refraction test: entering glass gives 1.5 / 1.2, and standing in it gives 1.2 / 1.5.
    // Without an interior there is no boundary, and the result is 1.
    const std::vector<Case> cases = {
        {"no interior", {glass.get()}, nullptr, 1.0},
        {"from the atmosphere", {}, glass.get(), 1.5 / 1.2},
        {"inside it alone", {glass.get()}, glass.get(), 1.2 / 1.5},
        {"inside it within another", {outer.get(), glass.get()}, glass.get(), 1.3 / 1.5},
        {"from inside another", {outer.get()}, glass.get(), 1.5 / 1.3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starts at 0, which no case expects, so that a call leaving the result unwritten would
        // fail, the null interior included.
        double ior = 0.0;
        trace->ComputeRelativeIOR(RayInside(Vector3d(0.0, -1.0, 0.0), c.stack), c.interior, ior);
        EXPECT_NEAR(ior, c.expected, 1e-6);
    }
}

// Through the real tracer: surfaces marked as mirrors reflect, objects with
// an interior refract, every other surface shows its flat colour, so that
// the secondary rays meet real hits, trace levels and interior stacks.
class ShadingTrace : public qel::Trace
{
public:
    using Trace::Trace;
    // Matched by address and not owned. Tests fill it after Start, since the tracer is created
    // there.
    std::vector<const qel::ObjectBase*> mirrors;

protected:
    // Closes the loop of the recursion: TraceRay finds a hit and comes here, and the secondary ray
    // sent from here goes through TraceRay again. The mirror test comes first, so a mirror with an
    // interior would still reflect. The raw normal is passed for both normals, so nothing is
    // perturbed.
    void ComputeLightedTexture(RGBFTColour& result, const qel::Texture_Struct* texture,
                               qel::TextureVector& warps, const Vector3d& ipoint, const Vector3d& rawnormal,
                               const Ray& ray, float weight, qel::Intersection& isect,
                               TraceTicket& ticket) override
    {
        qel::ObjectBase* object = isect.object;
        // Needed for mirrors, because ComputeReflection adds to the colour it is given.
        result.Clear();
        if (std::find(mirrors.begin(), mirrors.end(), object) != mirrors.end())
            ComputeReflection(texture->finish, isect.point, ray, rawnormal, rawnormal, result, weight,
                              ticket);
        else if (object->interior != nullptr)
            ComputeRefraction(texture->finish, object->interior, isect.point, ray, rawnormal, rawnormal,
                              result, weight, ticket);
        else
            Trace::ComputeLightedTexture(result, texture, warps, ipoint, rawnormal, ray, weight, isect,
                                         ticket);
    }
};

// Scenes with real objects, in a fixed order: add the shapes, call Start, then trace. Full ambient
// light with no light sources makes an ordinary surface show its own colour, and the black
// background means that any light seen came from a surface.
class TraceReflectionSceneTest : public qel_test::TraceFixture<>
{
protected:
    TraceReflectionSceneTest()
    {
        scene->ambientLight = RGBColour(1.0f);
        scene->backgroundColour = RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        scene->atmosphereIOR = 1.0;
        scene->atmosphereDispersion = 1.0;
    }
    ~TraceReflectionSceneTest() override
    {
        // The tracer goes first, then the thread data it points to, and the objects last, as both
        // worked on them.
        trace.reset();
        thread.reset();
        qel::Destroy_Object(scene->objects);
    }

    // The shape's geometry must be complete before this call, since the bounding box is computed
    // here. The scene takes the object over and the destructor destroys it, so the returned
    // pointer is for identification, not for deleting. An index of 0 means no interior at all,
    // which differs from an interior of index 1.
    template <class Shape> Shape* Add(Shape* shape, const RGBColour& colour, float ior = 0.0f)
    {
        shape->texture = qel_test::PlainTexture(RGBFTColour(colour));
        if (ior > 0.0f)
        {
            shape->interior = new Interior();
            shape->interior->ior = ior;
        }
        shape->Compute_BBox();
        scene->objects.push_back(shape);
        return shape;
    }
    qel::Sphere* Sphere(const Vector3d& centre, double radius, const RGBColour& colour, float ior = 0.0f)
    {
        auto* s = new qel::Sphere();
        s->center = centre;
        s->radius = radius;
        return Add(s, colour, ior);
    }
    qel::Plane* Plane(const Vector3d& normal, double offset, const RGBColour& colour)
    {
        auto* p = new qel::Plane();
        p->normal = normal;
        // The stored distance has the opposite sign of the offset along the normal: an offset of 2
        // with normal +y puts the plane at y = 2.
        p->distance = -offset;
        return Add(p, colour);
    }

    // Call it after the shapes are added. It also begins new thread data, so the counters start
    // from zero for a test that calls it once per case.
    ShadingTrace& Start()
    {
        StartThread();
        trace = std::make_unique<ShadingTrace>(scene, thread.get(), qel_test::kFullQuality, cooperate, media,
                                               radiosity);
        return *trace;
    }
    std::uint64_t Count(qel::IntCounterIndex index) const { return thread->Stats()[index]; }

    std::unique_ptr<ShadingTrace> trace;
};

TEST_F(TraceReflectionSceneTest, MirrorShowsWhatLiesInTheReflectedDirection)
{
    // The floor is blue and the sphere red, so a floor shaded by its own colour could not be
    // mistaken for a reflection.
    const qel::Plane* floor = Plane(Vector3d(0.0, 1.0, 0.0), 0.0, RGBColour(0.0f, 0.0f, 1.0f));
    Sphere(Vector3d(2.0, 2.0, 0.0), 0.5, RGBColour(1.0f, 0.0f, 0.0f));
    ShadingTrace& t = Start();
    t.mirrors = {floor};
    qel::Trace::TraceTicket ticket(5, 0.01, false);
    RGBFTColour colour;
    // The ray meets the floor at the origin and leaves along (1, 1, 0), straight at the centre of
    // the sphere at (2, 2, 0).
    t.TraceRay(Ray(Vector3d(-1.0, 1.0, 0.0), Vector3d(1.0, -1.0, 0.0).normalized(), Ray::PrimaryRay), colour,
               1.0f, ticket, false);
    ExpectRGB(colour.rgb(), RGBColour(1.0f, 0.0f, 0.0f));
    EXPECT_EQ(Count(qel::Reflected_Rays_Traced), 1u);
    // The primary ray is level 1 and the reflected ray level 2.
    EXPECT_EQ(ticket.maxFoundTraceLevel, 2u);
}

TEST_F(TraceReflectionSceneTest, FacingMirrorsReflectUpToTheMaximumTraceLevel)
{
    const qel::Plane* floor = Plane(Vector3d(0.0, 1.0, 0.0), 0.0, RGBColour(1.0f));
    const qel::Plane* ceiling = Plane(Vector3d(0.0, 1.0, 0.0), 2.0, RGBColour(1.0f));
    ShadingTrace& t = Start();
    t.mirrors = {floor, ceiling};
    qel::Trace::TraceTicket ticket(5, 0.01, false);
    RGBFTColour colour;
    // Between parallel mirrors this ray would bounce without end; the trace level in the ticket is
    // what stops it. As no ordinary surface is ever reached, the result stays black.
    t.TraceRay(Ray(Vector3d(0.0, 1.0, 0.0), Vector3d(1.0, -1.0, 0.0).normalized(), Ray::PrimaryRay), colour,
               1.0f, ticket, false);
    ExpectRGB(colour.rgb(), RGBColour(0.0f));
    // Each of the five levels shades a mirror; the ray cast at level 5 is
    // not traced.
    EXPECT_EQ(Count(qel::Reflected_Rays_Traced), 5u);
    // The refused ray does not raise the maximum, which stays at 5 rather than 6, and the current
    // level is back at 0 once the recursion has unwound.
    EXPECT_EQ(ticket.maxFoundTraceLevel, 5u);
    EXPECT_EQ(ticket.traceLevel, 0u);
}

TEST_F(TraceReflectionSceneTest, RayPassesThroughASphereOfItsInterior)
{
    struct Case
    {
        std::string name;
        float ior;
        double offset;
        std::uint64_t refracted, transmitted;
        unsigned int deepest;
    };
    // Glass refracts once on entry and once on exit, which makes levels 1, 2 and 3. With the
    // atmosphere's index both passages are continued rays, which leave the level at 1. Off the
    // centre the sine is 0.5 outside and 0.333 inside, and the same angles return at the exit, so
    // there is no total reflection.
    const std::vector<Case> cases = {
        {"glass, through the centre", 1.5f, 0.0, 2, 0, 3},
        {"glass, off the centre", 1.5f, 0.5, 2, 0, 3},
        {"an index like the atmosphere's", 1.0f, 0.5, 0, 2, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Destroy_Object(scene->objects);
        Sphere(Vector3d(0.0, 0.0, 5.0), 1.0, RGBColour(1.0f, 0.0f, 0.0f), c.ior);
        // Green stands behind the red sphere as seen from the ray, so a pure green result means
        // that the ray passed both surfaces and the sphere added nothing of its own colour.
        Plane(Vector3d(0.0, 0.0, 1.0), 10.0, RGBColour(0.0f, 1.0f, 0.0f));
        ShadingTrace& t = Start();
        qel::Trace::TraceTicket ticket(10, 0.01, false);
        RGBFTColour colour;
        t.TraceRay(Ray(Vector3d(c.offset, 0.0, 0.0), Vector3d(0.0, 0.0, 1.0), Ray::PrimaryRay), colour, 1.0f,
                   ticket, false);
        ExpectRGB(colour.rgb(), RGBColour(0.0f, 1.0f, 0.0f));
        EXPECT_EQ(Count(qel::Refracted_Rays_Traced), c.refracted);
        EXPECT_EQ(Count(qel::Transmitted_Rays_Traced), c.transmitted);
        EXPECT_EQ(ticket.maxFoundTraceLevel, c.deepest);
    }
}

} // namespace
