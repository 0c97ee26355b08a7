// Lights and shadows through a tracer built directly over an in-memory
// scene: light rays, filtered and cached shadows, area-light sampling, the
// media of shadow rays and one light's diffuse term at a layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/render/trace.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/plane.h"
#include "backend/support/statistics.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "qelmem.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::RGBColour;
using qel::RGBFTColour;
using qel::Vector3d;
using qel_test::kFullQuality;

// Records each stretch the atmosphere's media act on (its length and the
// ray's direction) and halves the colour on it.
class RecordingMedia : public qel::Trace::MediaFunctor
{
public:
    // One stretch as the functor saw it at the time of the call. toLight is true when the
    // intersection carried no object, so the stretch ended at the light and not at a surface on
    // the way.
    struct Stretch
    {
        double depth;
        Vector3d direction;
        bool toLight;
    };
    // Halving the colour lets a test read the number of stretches in a row from the result: one
    // leaves 0.5, two leave 0.25. The opacity argument and the ticket stay untouched.
    void ComputeMedia(std::vector<qel::Media>&, const qel::Ray& ray, qel::Intersection& isect,
                      RGBColour& colour, float&, qel::Trace::TraceTicket&) override
    {
        stretches.push_back({isect.depth, ray.Direction(), isect.object == nullptr});
        colour *= 0.5f;
    }
    // The media of interiors are neither recorded nor dimmed, so what a test finds in the list
    // comes from the atmosphere alone.
    void ComputeMedia(const qel::RayInteriorVector&, const qel::Ray&, qel::Intersection&, RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
    }
    void ComputeMedia(qel::MediaVector&, const qel::Ray&, qel::Intersection&, RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
    }
    // Grows with each recorded call until a test clears it, in the order in which the tracer asked
    // for the media.
    std::vector<Stretch> stretches;
};

// The tracer with the light and shadow operations open to the tests.
class LightsTrace : public qel::Trace
{
public:
    using Trace::ComputeOneDiffuseLight;
    using Trace::ComputeOneWhiteLightRay;
    using Trace::Trace;
    using Trace::TraceShadowRay;

    // The caches hold one remembered blocker per light, at the light's index. They are handed out
    // by reference so that a test can plant a candidate as well as read what the tracer stored.
    std::vector<qel::ObjectBase*>& Level1Cache() { return level1ShadowCache; }
    std::vector<qel::ObjectBase*>& OtherCache() { return otherShadowCache; }
    // The open level of the light colour cache. A test that raises it by hand puts it back to -1.
    int& CacheIndex() { return lightColorCacheIndex; }
};

// Builds a scene by hand, with lights in the thread's list and planes in the scene's object list,
// and then runs the tracer's light operations on it. Results are read from the returned colour,
// the thread's counters, the shadow caches and the recorded media stretches. Tests with several
// cases call TearDown and SetUp between them, so the two must work as a pair at any point of a
// test.
class TraceLightsTest : public qel_test::TraceFixture<RecordingMedia>
{
protected:
    void SetUp() override
    {
        InitializeShading();
        NewScene();
        scene->boundingMethod = 0;
        StartThread();
        finish = qel::Create_Finish();
        // With a full diffuse share, the diffuse term of a white pigment is just the arriving
        // light times its cosine, which keeps the expected values simple.
        finish->diffuse = 1.0f;
    }
    void TearDown() override
    {
        // Dropping the tracer makes the next Tracer() call build one over the new scene and
        // thread. A kept tracer would still refer to the old ones and would carry its shadow
        // caches into the next case.
        trace.reset();
        QEL_FREE(finish);
    }

    // A light of the thread's light list, at index 0 and up.
    qel::LightSource* AddLight(const Vector3d& at, const RGBColour& colour = RGBColour(1.0f))
    {
        auto* light = new qel::LightSource();
        light->center = at;
        light->colour = colour;
        // Read before the push, so the index equals the light's position in the list: 0 for the
        // first light. The shadow caches are looked up by this index.
        light->index = thread->lightSources.size();
        thread->lightSources.push_back(light);
        return light;
    }

    // An area light over the grid along the two axes.
    qel::LightSource* AddAreaLight(const Vector3d& at, const Vector3d& axis1, const Vector3d& axis2,
                                   int size1, int size2, int adaptive)
    {
        // The axes give the full extent of the light, centred on the given point: an axis of
        // length 4 reaches from -2 to 2. The tests pass an adaptive level of 100 when every sample
        // of the grid is to be traced.
        qel::LightSource* light = AddLight(at);
        light->area_light = true;
        light->axis1 = axis1;
        light->axis2 = axis2;
        light->area_size1 = size1;
        light->area_size2 = size2;
        light->adaptive_level = adaptive;
        return light;
    }

    // A texture of one plain colour. Post_Textures comes last because it works on the finished
    // texture, with its pigment and finish in place.
    static qel::Texture_Struct* PigmentTexture(const RGBFTColour& colour)
    {
        qel::Texture_Struct* t = qel::Create_Texture();
        t->pigment = qel::Create_Pigment();
        t->pigment->pattern.type = qel::PlainPattern;
        t->pigment->colour = colour;
        t->finish = qel::Create_Finish();
        qel::Post_Textures(t);
        return t;
    }

    // The plane z = height, of a plain pigment, in the scene; its inside is
    // below it, or above it when flipped.
    qel::Plane* AddPlane(double height, const RGBFTColour& colour, bool opaque, bool flipped = false)
    {
        auto* plane = new qel::Plane();
        plane->normal = Vector3d(0.0, 0.0, flipped ? -1.0 : 1.0);
        // Points on the plane satisfy normal . p + distance = 0. For height 5 this is z - 5 = 0,
        // or -z + 5 = 0 when flipped: the same surface with its inside on the other side.
        plane->distance = flipped ? height : -height;
        plane->texture = PigmentTexture(colour);
        // The box follows from the normal and distance, so it has to be computed after both are
        // set, and again by a test that changes them.
        plane->Compute_BBox();
        // The flag is set by hand and does not follow from the colour. A pigment without filter or
        // transmit can therefore be in the scene with or without it.
        if (opaque)
            plane->Flags |= qel::FLAG_OPAQUE;
        scene->objects.push_back(plane);
        return plane;
    }

    // The tracer is built on first use, so that the lights a test has added by then are already in
    // the thread's list. The quality counts only on the call that builds it; later calls return
    // the same tracer whatever they pass.
    LightsTrace& Tracer(unsigned int quality = kFullQuality)
    {
        if (!trace)
            trace = std::make_unique<LightsTrace>(scene, thread.get(), quality, cooperate, media, radiosity);
        return *trace;
    }

    // Counts run on from SetUp, so a second shadow in the same test adds to the first.
    std::uint64_t Stat(qel::IntCounterIndex i) const { return thread->Stats()[i]; }

    // What arrives at the point from the light through the scene.
    RGBColour Shadowed(const qel::LightSource& light, const Vector3d& point, qel::Trace::TraceTicket& ticket)
    {
        // Runs the two steps in the order they depend on each other: the light ray gives the
        // direction and distance, and the shadow ray then scales the colour along it. As the
        // colour starts at white, the result is the share of the light that gets through in each
        // channel.
        qel::Ray ray;
        double depth = 0.0;
        Tracer().ComputeOneWhiteLightRay(light, depth, ray, point);
        RGBColour colour(1.0f);
        Tracer().TraceShadowRay(light, depth, ray, point, colour, ticket);
        return colour;
    }
    RGBColour Shadowed(const qel::LightSource& light, const Vector3d& point = Vector3d())
    {
        // Level 1 is the shading of a primary hit, and 5 is the deepest level allowed.
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        ticket.traceLevel = 1;
        return Shadowed(light, point, ticket);
    }

    // The diffuse light of the light at the origin of the floor z = 0 seen
    // from above, for a white pigment.
    RGBColour Diffuse(const qel::LightSource& light, qel::ObjectBase* object, int lightIndex = -1,
                      const Vector3d& normal = Vector3d(0.0, 0.0, 1.0))
    {
        // The eye looks straight down from z = 5, and the vector (0, 0, 1) passed to the tracer is
        // that direction reversed. A light index of -1 keeps the light colour cache out of it.
        // Turning the normal to -z puts a light above the floor behind the surface.
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        ticket.traceLevel = 1;
        const qel::Ray eye(Vector3d(0.0, 0.0, 5.0), Vector3d(0.0, 0.0, -1.0), qel::Ray::PrimaryRay);
        RGBColour colour;
        Tracer().ComputeOneDiffuseLight(light, Vector3d(0.0, 0.0, 1.0), finish, Vector3d(), eye, normal,
                                        RGBColour(1.0f), colour, 1.0, object, ticket, lightIndex);
        return colour;
    }

    static void ExpectRGB(const RGBColour& c, const RGBColour& e, const std::string& name)
    {
        // The case name goes into the failure text because some tests call this without a trace
        // scope.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(c[i], e[i], 1e-5f) << name << ", channel " << i;
    }

    std::unique_ptr<LightsTrace> trace;
    qel::Finish_Struct* finish = nullptr;
};

// The light ray's direction and length for each way a light can shine. From the origin to (0, 3,
// 4) the distance is sqrt(9 + 16) = 5, along (0, 0.6, 0.8). The cylinder and parallel lights
// measure along their axis instead, which gives 4 and a ray straight up.
TEST_F(TraceLightsTest, LightRayPointsAtTheLight)
{
    struct Case
    {
        std::string name;
        qel::LightType type;
        bool parallel, area;
        Vector3d direction;
        double depth;
    };
    // The light's centre is (0, 3, 4), seen from the origin; it points at
    // (0, 3, 0), and a parallel light without area shines along -z.
    const std::vector<Case> cases = {
        {"point", qel::PointSource, false, false, Vector3d(0.0, 0.6, 0.8), 5.0},
        {"cylinder: distance along the axis", qel::CylinderSource, false, false, Vector3d(0.0, 0.0, 1.0),
         4.0},
        {"parallel", qel::PointSource, true, false, Vector3d(0.0, 0.0, 1.0), 4.0},
        {"parallel area", qel::PointSource, true, true, Vector3d(0.0, 0.0, 1.0), 4.0},
    };
    for (const Case& c : cases)
    {
        qel::LightSource light;
        light.center = Vector3d(0.0, 3.0, 4.0);
        // The line from the centre to points_at and the direction both run along -z. The parallel
        // light therefore has the same expected ray with and without area, though the two get it
        // from different fields.
        light.points_at = Vector3d(0.0, 3.0, 0.0);
        light.direction = Vector3d(0.0, 0.0, -1.0);
        light.light_type = c.type;
        light.parallel = c.parallel;
        light.area_light = c.area;
        qel::Ray ray;
        double depth = 0.0;
        Tracer().ComputeOneWhiteLightRay(light, depth, ray, Vector3d());
        EXPECT_NEAR(depth, c.depth, 1e-12) << c.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(ray.Direction()[i], c.direction[i], 1e-12) << c.name;
    }
}

TEST_F(TraceLightsTest, ObjectsFilterTheLight)
{
    const RGBFTColour red(1.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    const RGBFTColour green(0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    struct Case
    {
        std::string name;
        RGBFTColour pigment;
        bool opaque;
        RGBColour expected;
        // An interior texture of this colour; the plane's inside is above
        // it when flipped, and the shadow ray from below enters it.
        bool interior = false;
        RGBFTColour interiorPigment = RGBFTColour();
        bool flipped = false;
    };
    const std::vector<Case> cases = {
        {"opaque", RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), true, RGBColour(0.0f)},
        {"white, filter 0.5", RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.0f), false, RGBColour(0.5f)},
        {"red, filter 1", red, false, RGBColour(1.0f, 0.0f, 0.0f)},
        {"transmit 0.25", RGBFTColour(0.0f, 0.0f, 0.0f, 0.0f, 0.25f), false, RGBColour(0.25f)},
        {"leaving through the interior texture", red, false, RGBColour(0.0f, 1.0f, 0.0f), true, green},
        {"entering past the interior texture", red, false, RGBColour(1.0f, 0.0f, 0.0f), true, green, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a new scene, tracer and counters. Without this the planes of earlier
        // cases would go on filtering.
        TearDown();
        SetUp();
        qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
        qel::Plane* plane = AddPlane(5.0, c.pigment, c.opaque, c.flipped);
        if (c.interior)
            plane->interiorTexture = PigmentTexture(c.interiorPigment);
        ExpectRGB(Shadowed(*light), c.expected, c.name);
    }
}

// Both filters multiply into the same colour: 0.5 from the first, then (1, 1, 0) from the second,
// gives (0.5, 0.5, 0).
TEST_F(TraceLightsTest, TwoTransparentObjectsFilterInTurnAndAnOpaqueOneBeyondBlocks)
{
    qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
    AddPlane(3.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.0f), false);
    AddPlane(5.0, RGBFTColour(1.0f, 1.0f, 0.0f, 1.0f, 0.0f), false);
    ExpectRGB(Shadowed(*light), RGBColour(0.5f, 0.5f, 0.0f), "two filters");
    // Three searches for two filters: one finds the plane at 3, the next starts there and finds
    // the one at 5, and the last finds nothing up to the light. Only the first two count as
    // succeeded.
    EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), 3u);
    EXPECT_EQ(Stat(qel::Shadow_Rays_Succeeded), 2u);

    // Found after the ray was advanced, the blocker is not remembered.
    AddPlane(7.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), true);
    // The tracer of the first shadow is used again and must find the wall that was added after it
    // was built.
    ExpectRGB(Shadowed(*light), RGBColour(0.0f), "blocked beyond");
    EXPECT_EQ(Tracer().Level1Cache()[0], nullptr);
}

TEST_F(TraceLightsTest, BlockerSeenFromThePointIsAnsweredFromTheCacheNextTime)
{
    qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
    qel::Plane* wall = AddPlane(5.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), true);

    // Shading a primary hit (level 1) traces its shadows at level 2.
    ExpectRGB(Shadowed(*light), RGBColour(0.0f), "first");
    // The remembered blocker is stored under the light's index. It goes to one of the two caches
    // depending on the trace level, so the other one is still empty here.
    EXPECT_EQ(Tracer().Level1Cache()[0], wall);
    EXPECT_EQ(Tracer().OtherCache()[0], nullptr);
    EXPECT_EQ(Stat(qel::Shadow_Cache_Hits), 0u);

    ExpectRGB(Shadowed(*light, Vector3d(1.0, 0.0, 0.0)), RGBColour(0.0f), "second");
    // The counters include the first shadow. An answer from the cache still counts as a test and a
    // success, and adds one cache hit on top.
    EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), 2u);
    EXPECT_EQ(Stat(qel::Shadow_Rays_Succeeded), 2u);
    EXPECT_EQ(Stat(qel::Shadow_Cache_Hits), 1u);

    // Deeper shadows use the other cache.
    qel::Trace::TraceTicket deeper(5, 0.01, false);
    // Shading at level 3 traces its shadow at level 4, past the level that uses the first cache.
    deeper.traceLevel = 3;
    ExpectRGB(Shadowed(*light, Vector3d(), deeper), RGBColour(0.0f), "deeper");
    EXPECT_EQ(Tracer().OtherCache()[0], wall);
}

// The glass is put into the cache by hand. If it were filtered once as a candidate and again in
// the search, the case without a wall would give 0.25 instead of 0.5.
TEST_F(TraceLightsTest, CandidateThatLetsLightThroughDoesNotHideWhatLiesBeyond)
{
    // A remembered candidate that does not block (as a compound whose own
    // texture is opaque around a transparent part can be) counts once, and
    // the search goes on past it.
    struct Case
    {
        std::string name;
        bool blockerBeyond;
        RGBColour expected;
    };
    const std::vector<Case> cases = {
        {"alone: filtered once", false, RGBColour(0.5f)},
        {"opaque wall beyond", true, RGBColour(0.0f)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
        qel::Plane* glass = AddPlane(3.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.0f), false);
        if (c.blockerBeyond)
            AddPlane(6.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), true);
        // This has to follow AddLight, because the call builds the tracer and slot 0 belongs to
        // that light.
        Tracer().Level1Cache()[0] = glass;
        ExpectRGB(Shadowed(*light), c.expected, c.name);
        // A candidate that lets light through is not an answer, so it is not counted as a hit.
        EXPECT_EQ(Stat(qel::Shadow_Cache_Hits), 0u);
    }
}

// Counts shadow rays to show that no sample of the grid is traced twice, even where subdivided
// areas share corners. With full subdivision the count is size1 x size2, for example 4 x 2 = 8.
TEST_F(TraceLightsTest, AreaLightGridTracesEachSampleOnce)
{
    struct Case
    {
        std::string name;
        int size1, size2, adaptive;
        std::uint64_t tests;
    };
    const std::vector<Case> cases = {
        {"1 x 1", 1, 1, 100, 1},
        {"3 x 3", 3, 3, 100, 9},
        {"4 x 2", 4, 2, 100, 8},
        // Uniform light and adaptive 0: only the four corners.
        {"5 x 5, adaptive 0", 5, 5, 0, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        qel::LightSource* light = AddAreaLight(Vector3d(0.0, 0.0, 10.0), Vector3d(2.0, 0.0, 0.0),
                                               Vector3d(0.0, 2.0, 0.0), c.size1, c.size2, c.adaptive);
        // Nothing stands in the way, so the average must stay at 1 however many samples were
        // taken.
        ExpectRGB(Shadowed(*light), RGBColour(1.0f), c.name);
        EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), c.tests);
    }
}

// Where the shadow rays of an area light centred at (0, 0, 10) over the
// axes (w, 0, 0) and (0, h, 0) reach it, as offsets from its centre.
class AreaSampleTest : public TraceLightsTest
{
protected:
    qel::LightSource* Light(double w, double h, int size1, int size2, bool jitter, bool circular)
    {
        qel::LightSource* light = AddAreaLight(Vector3d(0.0, 0.0, 10.0), Vector3d(w, 0.0, 0.0),
                                               Vector3d(0.0, h, 0.0), size1, size2, 100);
        // Attenuation by media makes the tracer call the recording functor for the sample rays.
        // Without it Samples would return an empty list.
        light->media_attenuation = true;
        light->jitter = jitter;
        light->circular = circular;
        return light;
    }

    // Traces one shadow from the origin and turns the recorded stretches back into positions on
    // the light. As the ray starts at the origin, direction times depth is the sample itself. Its
    // x and y are already offsets, because the light's centre lies on the z axis.
    std::vector<std::pair<double, double>> Samples(const qel::LightSource& light)
    {
        // Drops the stretches of an earlier shot, which would otherwise be returned again.
        media.stretches.clear();
        Shadowed(light);
        std::vector<std::pair<double, double>> out;
        for (const RecordingMedia::Stretch& s : media.stretches)
        {
            EXPECT_TRUE(s.toLight);
            const Vector3d at = s.direction * s.depth;
            EXPECT_NEAR(at.z(), 10.0, 1e-9);
            out.emplace_back(at.x(), at.y());
        }
        return out;
    }
};

// Unjittered samples include both ends of an axis. Four over a length of 6 are 6 / 3 = 2 apart:
// -3, -1, 1 and 3. A size of 1 has no spacing to divide, and its single sample lies at the centre.
TEST_F(AreaSampleTest, RectangularGridSpansTheAxesEvenly)
{
    struct Case
    {
        std::string name;
        double w, h;
        int size1, size2;
        std::vector<double> xs, ys;
    };
    // n samples over an axis of length L: -L/2, -L/2 + L/(n-1), ..., L/2.
    const std::vector<Case> cases = {
        {"3 x 3 over 4 x 4", 4.0, 4.0, 3, 3, {-2.0, 0.0, 2.0}, {-2.0, 0.0, 2.0}},
        {"2 x 4 over 4 x 6", 4.0, 6.0, 2, 4, {-2.0, 2.0}, {-3.0, -1.0, 1.0, 3.0}},
        {"4 x 1 over 3 x 8", 3.0, 8.0, 4, 1, {-1.5, -0.5, 0.5, 1.5}, {0.0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<std::pair<double, double>> expected;
        for (double x : c.xs)
            for (double y : c.ys)
                expected.emplace_back(x, y);
        std::vector<std::pair<double, double>> got =
            Samples(*Light(c.w, c.h, c.size1, c.size2, false, false));
        ASSERT_EQ(got.size(), expected.size());
        // The expected list is built in ascending x and then y. Sorting the samples the same way
        // keeps the tracer's own visiting order out of the comparison.
        std::sort(got.begin(), got.end());
        for (std::size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_NEAR(got[i].first, expected[i].first, 1e-9) << "sample " << i;
            EXPECT_NEAR(got[i].second, expected[i].second, 1e-9) << "sample " << i;
        }
    }
}

TEST_F(AreaSampleTest, JitterStaysInsideEachCellAndIsCentredOnIt)
{
    // 3 x 3 over axes of length 4: cells 2 wide around -2, 0 and 2, from -3
    // to 3. Each shot puts exactly three samples into each column and each
    // row of cells.
    qel::LightSource* light = Light(4.0, 4.0, 3, 3, true, false);
    // 300 shots of 9 samples give 2700 offsets. The standard error of the mean per axis is about
    // sqrt((1/3) / 2700) = 0.011, so a tolerance of 0.04 leaves room for chance but would show a
    // shifted jitter.
    const int shots = 300;
    double sumX = 0.0, sumY = 0.0, spread = 0.0;
    int n = 0;
    for (int shot = 0; shot < shots; ++shot)
    {
        int columns[3] = {0, 0, 0}, rows[3] = {0, 0, 0};
        for (const auto& [x, y] : Samples(*light))
        {
            ASSERT_LE(std::fabs(x), 3.0);
            ASSERT_LE(std::fabs(y), 3.0);
            // Maps -3..3 onto the columns 0 to 2: x = -0.4 gives 2.6 / 2 = 1.3 and so column 1.
            // The upper edge x = 3 would give 3 and is held at the last column.
            const int column = std::min(2, int(std::floor((x + 3.0) / 2.0)));
            const int row = std::min(2, int(std::floor((y + 3.0) / 2.0)));
            ++columns[column];
            ++rows[row];
            // Offset from the cell's centre.
            const double dx = x - (column - 1) * 2.0, dy = y - (row - 1) * 2.0;
            sumX += dx;
            sumY += dy;
            spread += dx * dx + dy * dy;
            ++n;
        }
        // Jitter moves a sample within its own cell, so the counts per column and row must be
        // exact in every shot and not just on average.
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(columns[i], 3) << "shot " << shot;
            EXPECT_EQ(rows[i], 3) << "shot " << shot;
        }
    }
    ASSERT_EQ(n, shots * 9);
    // Uniform over a cell of width 2: mean 0, variance 1/3 per axis.
    EXPECT_NEAR(sumX / n, 0.0, 0.04);
    EXPECT_NEAR(sumY / n, 0.0, 0.04);
    // The two variances of 1/3 add up. A jitter narrower than the cell would pass the range and
    // centre checks but fail here.
    EXPECT_NEAR(spread / n, 2.0 / 3.0, 0.05);
}

// Checks how the square grid is bent into a disc: each sample must lie near a ring, each ring must
// hold the count of its square, and the whole must stay centred.
TEST_F(AreaSampleTest, CircularGridLiesOnRingsAroundTheCentre)
{
    struct Case
    {
        std::string name;
        int size;
        // The rings' radii for axes of length 4: the grid's outer square
        // maps onto the circle of radius 2, the inner squares onto their
        // own; the positions sit 0.001 of an axis off the exact grid.
        std::vector<double> radii;
    };
    const std::vector<Case> cases = {
        {"3 x 3", 3, {0.0, 2.0}},
        {"5 x 5", 5, {0.0, 1.0, 2.0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::vector<std::pair<double, double>> got =
            Samples(*Light(4.0, 4.0, c.size, c.size, false, true));
        ASSERT_EQ(got.size(), std::size_t(c.size * c.size));
        double sumX = 0.0, sumY = 0.0;
        std::vector<int> onRing(c.radii.size(), 0);
        for (const auto& [x, y] : got)
        {
            sumX += x;
            sumY += y;
            const double r = std::hypot(x, y);
            // Picks the ring with the nearest radius, starting from the centre. The distance to it
            // is checked afterwards, so a sample between two rings still fails.
            std::size_t ring = 0;
            for (std::size_t i = 1; i < c.radii.size(); ++i)
                if (std::fabs(r - c.radii[i]) < std::fabs(r - c.radii[ring]))
                    ring = i;
            // The shift of 0.001 of an axis is 0.004 at length 4, well within the tolerance.
            EXPECT_NEAR(r, c.radii[ring], 0.02) << "at " << x << ", " << y;
            ++onRing[ring];
        }
        // Ring k of the square grid holds 8k samples.
        for (std::size_t i = 0; i < c.radii.size(); ++i)
            EXPECT_EQ(onRing[i], i == 0 ? 1 : int(8 * i)) << "ring " << i;
        EXPECT_NEAR(sumX / double(got.size()), 0.0, 0.01);
        EXPECT_NEAR(sumY / double(got.size()), 0.0, 0.01);
    }
}

TEST_F(TraceLightsTest, AreaLightGridAveragesBlockedSamples)
{
    // Two samples along x at -1 and +1; a wall over x > 0 blocks one.
    qel::LightSource* light =
        AddAreaLight(Vector3d(0.0, 0.0, 10.0), Vector3d(2.0, 0.0, 0.0), Vector3d(0.0, 2.0, 0.0), 2, 1, 100);
    auto* wall = AddPlane(5.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), true);
    // Turns the plane AddPlane made into x - 0.5 = 0. The ray to (1, 0, 10) crosses it halfway,
    // while the one to (-1, 0, 10) leads away from it, so the average is (0 + 1) / 2.
    wall->normal = Vector3d(1.0, 0.0, 0.0);
    wall->distance = -0.5;
    // AddPlane computed the box for the plane z = 5, so it has to be redone for the new position.
    wall->Compute_BBox();
    // The wall x = 0.5 cuts the ray to (1, 0, 10) only.
    ExpectRGB(Shadowed(*light), RGBColour(0.5f), "half");
}

// A stochastic count above 0 in the ticket replaces the 4 x 4 grid with a number of rays set by
// the adaptive level. Four enclosing samples share the work, so each takes 256 / 4 = 64. Level 0
// means 4^0 = 1 ray, while level 15 would mean 4^15 = 2^30 and stops at the bound of 4096, as does
// a negative level.
TEST_F(TraceLightsTest, StochasticAreaLightSampleCountIsBounded)
{
    struct Case
    {
        std::string name;
        int adaptive;
        unsigned int count;
        std::uint64_t tests;
    };
    const std::vector<Case> cases = {
        {"default level", 100, 1, 256},
        {"four enclosing samples", 100, 4, 64},
        {"level 0", 0, 1, 1},
        {"level 15 asks for 2^30 rays", 15, 1, 4096},
        {"negative level", -1, 1, 4096},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        qel::LightSource* light = AddAreaLight(Vector3d(0.0, 0.0, 10.0), Vector3d(2.0, 0.0, 0.0),
                                               Vector3d(0.0, 2.0, 0.0), 4, 4, c.adaptive);
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        ticket.traceLevel = 1;
        ticket.stochasticCount = c.count;
        ExpectRGB(Shadowed(*light, Vector3d(), ticket), RGBColour(1.0f), c.name);
        EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), c.tests);
    }
}

TEST_F(TraceLightsTest, EachAreaSampleTakesTheMediaOfItsOwnStretch)
{
    // Samples at (-10, 0, 10) and (10, 0, 10) seen from (3, 0, 0).
    qel::LightSource* light =
        AddAreaLight(Vector3d(0.0, 0.0, 10.0), Vector3d(20.0, 0.0, 0.0), Vector3d(0.0, 1.0, 0.0), 2, 1, 100);
    light->media_attenuation = true;
    const Vector3d point(3.0, 0.0, 0.0);
    // The colour alone would be 0.5 too if the media acted once on the averaged light. The lengths
    // and directions checked below tell the two apart.
    ExpectRGB(Shadowed(*light, point), RGBColour(0.5f), "each sample halved");

    const std::vector<Vector3d> samples = {Vector3d(-10.0, 0.0, 10.0), Vector3d(10.0, 0.0, 10.0)};
    // Must hold before the stretches are read by index. The comparison also relies on the sample
    // at the negative end of the first axis being traced first.
    ASSERT_EQ(media.stretches.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        // The samples lie (-13, 0, 10) and (7, 0, 10) from the point, so the lengths are sqrt(269)
        // and sqrt(149). A stretch measured to the light's centre would have sqrt(109) for both.
        const Vector3d towards = samples[i] - point;
        EXPECT_TRUE(media.stretches[i].toLight);
        EXPECT_NEAR(media.stretches[i].depth, towards.length(), 1e-9) << "sample " << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(media.stretches[i].direction[k], (towards / towards.length())[k], 1e-9)
                << "sample " << i;
    }

    // A point light's stretch runs from the far side of a filter to the light.
    media.stretches.clear();
    qel::LightSource* point1 = AddLight(Vector3d(0.0, 0.0, 10.0));
    point1->media_attenuation = true;
    // The old tracer was built while the list held one light. The next call builds one with both
    // lights in place.
    trace.reset();
    qel::Plane* filter = AddPlane(4.0, RGBFTColour(1.0f, 1.0f, 1.0f, 1.0f, 0.0f), false);
    // Beyond a hollow object the ray is in the open atmosphere again.
    filter->interior = new qel::Interior();
    filter->interior->hollow = 1;
    // The filter itself passes all of the light, so the loss comes from the two stretches: 0.5 x
    // 0.5. Their lengths 4 and 6 add up to the distance of the light.
    ExpectRGB(Shadowed(*point1), RGBColour(0.25f), "up to the filter and beyond");
    ASSERT_EQ(media.stretches.size(), 2u);
    EXPECT_NEAR(media.stretches[0].depth, 4.0, 1e-9);
    EXPECT_FALSE(media.stretches[0].toLight);
    EXPECT_NEAR(media.stretches[1].depth, 6.0, 1e-9);
    EXPECT_TRUE(media.stretches[1].toLight);
}

// The level is already past the ticket's maximum of 5, so the shadow comes back black without a
// ray being counted, and the ticket's level is left as it was.
TEST_F(TraceLightsTest, ShadowBeyondTheMaximumTraceLevelIsBlack)
{
    qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
    qel::Trace::TraceTicket ticket(5, 0.01, false);
    ticket.traceLevel = 6;
    ExpectRGB(Shadowed(*light, Vector3d(), ticket), RGBColour(0.0f), "too deep");
    EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), 0u);
    EXPECT_EQ(ticket.traceLevel, 6u);
}

// Light refracted by a photon target reaches surfaces through the photon map. Counting it along
// the shadow ray as well would add it twice, so the glass blocks fully once the map holds surface
// photons. With an empty map it filters as usual and gives 0.5.
TEST_F(TraceLightsTest, RefractingPhotonTargetCastsFullShadowOnlyWithSurfacePhotons)
{
    for (const bool withPhotons : {false, true})
    {
        SCOPED_TRACE(withPhotons ? "photons in the map" : "empty map");
        TearDown();
        SetUp();
        scene->photonSettings.photonsEnabled = true;
        // The photon's contents are left alone: here it matters only that the map is not empty.
        if (withPhotons)
            scene->surfacePhotonMap.AllocatePhoton();
        qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
        qel::Plane* glass = AddPlane(5.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.0f), false);
        glass->Flags |= qel::FLAG_PHOTON_TARGET | qel::FLAG_PHOTON_REFRACTION_ON;
        // Shadowed calls the shadow ray directly, with no lit object involved, so the test sets
        // this state itself.
        thread->litObjectIgnoresPhotons = false;
        ExpectRGB(Shadowed(*light), RGBColour(withPhotons ? 0.0f : 0.5f), "glass");
    }
}

// Besides the light that arrives, the number of shadow rays shows when the tracer can skip them:
// for a shadowless light, for a point outside the cone, and for a light behind a surface with no
// backside diffuse.
TEST_F(TraceLightsTest, OneLightsDiffuseTerm)
{
    struct Case
    {
        std::string name;
        qel::LightType type;
        bool blocker;
        bool behind;
        float diffuseBack;
        float expected;
        std::uint64_t tests;
    };
    // The light 10 above the point; a wall at z = 5 when blocked.
    const std::vector<Case> cases = {
        {"lit", qel::PointSource, false, false, 0.0f, 1.0f, 1},
        {"blocked", qel::PointSource, true, false, 0.0f, 0.0f, 1},
        {"shadowless through a wall", qel::ShadowlessSource, true, false, 0.0f, 1.0f, 0},
        {"behind, no backside diffuse", qel::PointSource, false, true, 0.0f, 0.0f, 0},
        {"behind, backside diffuse 0.5", qel::PointSource, false, true, 0.5f, 0.5f, 1},
        // The spotlight points away: its cone leaves the point out.
        {"outside a spotlight's cone", qel::SpotlightSource, false, false, 0.0f, 0.0f, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        finish->diffuse_back = c.diffuseBack;
        qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
        light->light_type = c.type;
        // Set for every case, but it matters only to the spotlight. The light hangs above the
        // point and is aimed further up, so the point lies directly opposite its direction.
        light->direction = Vector3d(0.0, 0.0, 1.0);
        light->radius = 0.9;
        light->falloff = 0.8;
        // The floor is the object being shaded, and the shadow ray starts on it. The lit case
        // expects the full 1, so the floor must not shadow its own point.
        qel::Plane* floor = AddPlane(0.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), false);
        if (c.blocker)
            AddPlane(5.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), true);
        const Vector3d normal(0.0, 0.0, c.behind ? -1.0 : 1.0);
        ExpectRGB(Diffuse(*light, floor, -1, normal), RGBColour(c.expected), c.name);
        EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), c.tests);
    }
}

TEST_F(TraceLightsTest, ShadowlessLightShinesOnlyThroughItsProjectedThroughObject)
{
    for (const bool seen : {true, false})
    {
        SCOPED_TRACE(seen ? "through the object" : "past the object");
        TearDown();
        SetUp();
        qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
        light->light_type = qel::ShadowlessSource;
        auto* through = new qel::Plane();
        // Straight down from the light, a ray crosses the plane z = 5 but runs parallel to x = 3
        // and misses it.
        through->normal = seen ? Vector3d(0.0, 0.0, 1.0) : Vector3d(1.0, 0.0, 0.0);
        through->distance = seen ? -5.0 : -3.0;
        through->Compute_BBox();
        // The object is attached to the light and not added to the scene's objects, so it decides
        // whether the light shines without being able to cast a shadow.
        light->projected_through = through;
        qel::Plane* floor = AddPlane(0.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), false);
        ExpectRGB(Diffuse(*light, floor), RGBColour(seen ? 1.0f : 0.0f), "floor");
        EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), 0u);
    }
}

// Layers of one surface share the shadow of a light: the second call must return the colour stored
// by the first. The glass at z = 5 adds one success per traced shadow, which makes the reuse
// visible in the counter.
TEST_F(TraceLightsTest, LightColourCacheTracesOneShadowPerLevel)
{
    qel::LightSource* light = AddLight(Vector3d(0.0, 0.0, 10.0));
    qel::Plane* floor = AddPlane(0.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), false);
    AddPlane(5.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.5f, 0.0f), false);
    // Opens level 0 of the cache by hand, because the test calls the diffuse term directly. The
    // cache is used when a level is open and a light index is given.
    Tracer().CacheIndex() = 0;
    ExpectRGB(Diffuse(*light, floor, 0), RGBColour(0.5f), "first layer");
    ExpectRGB(Diffuse(*light, floor, 0), RGBColour(0.5f), "second layer");
    EXPECT_EQ(Stat(qel::Shadow_Rays_Succeeded), 1u);
    // Without a light index every layer traces its own.
    ExpectRGB(Diffuse(*light, floor), RGBColour(0.5f), "local light");
    EXPECT_EQ(Stat(qel::Shadow_Rays_Succeeded), 2u);
    Tracer().CacheIndex() = -1;
}

TEST_F(TraceLightsTest, AreaIlluminationShadesEverySampleFromItsOwnDirection)
{
    // A 2 x 2 light: samples at (+-1, +-1, 10) seen from (3, 0, 0), two at
    // each of the distances sqrt(117) and sqrt(105), faded by distance.
    qel::LightSource* light =
        AddAreaLight(Vector3d(0.0, 0.0, 10.0), Vector3d(2.0, 0.0, 0.0), Vector3d(0.0, 2.0, 0.0), 2, 2, 100);
    light->area_illumination = true;
    light->fade_distance = 10.0;
    light->fade_power = 2.0;
    qel::Plane* floor = AddPlane(0.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), false);

    qel::Trace::TraceTicket ticket(5, 0.01, false);
    ticket.traceLevel = 1;
    const Vector3d point(3.0, 0.0, 0.0);
    // The test calls the tracer itself because Diffuse is fixed to the origin. An off-centre point
    // is needed to give the samples different distances.
    const qel::Ray eye(Vector3d(3.0, 0.0, 5.0), Vector3d(0.0, 0.0, -1.0), qel::Ray::PrimaryRay);
    RGBColour colour;
    Tracer().ComputeOneDiffuseLight(*light, Vector3d(0.0, 0.0, 1.0), finish, point, eye,
                                    Vector3d(0.0, 0.0, 1.0), RGBColour(1.0f), colour, 1.0, floor, ticket, -1);

    // Each sample counts a quarter, times its own cosine 10 / d and its own fading 2 / (1 + (d /
    // 10)^2). That is about 0.852 at d^2 = 117 and 0.952 at 105, together 0.902.
    double expected = 0.0;
    for (const double d2 : {117.0, 105.0})
        expected += 2.0 * 0.25 * (10.0 / std::sqrt(d2)) * (2.0 / (1.0 + d2 / 100.0));
    ExpectRGB(colour, RGBColour(float(expected)), "four samples");
    EXPECT_EQ(Stat(qel::Shadow_Ray_Tests), 4u);

    // Without area-light quality it shines from its centre, faded there.
    TearDown();
    SetUp();
    light =
        AddAreaLight(Vector3d(0.0, 0.0, 10.0), Vector3d(2.0, 0.0, 0.0), Vector3d(0.0, 2.0, 0.0), 2, 2, 100);
    light->area_illumination = true;
    light->fade_distance = 10.0;
    light->fade_power = 2.0;
    floor = AddPlane(0.0, RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 0.0f), false);
    // Has to be the first Tracer call after SetUp, since it fixes the quality. The plain Tracer()
    // below then returns this same tracer.
    Tracer(kFullQuality & ~0x8u);
    // The diffuse term is added to the colour passed in, so the sum of the first part has to be
    // cleared.
    colour = RGBColour();
    Tracer().ComputeOneDiffuseLight(*light, Vector3d(0.0, 0.0, 1.0), finish, point, eye,
                                    Vector3d(0.0, 0.0, 1.0), RGBColour(1.0f), colour, 1.0, floor, ticket, -1);
    // From (3, 0, 0) to the centre (0, 0, 10) it is 9 + 100. The result is about 0.917, clearly
    // apart from the 0.902 of the four samples.
    const double d2 = 109.0;
    ExpectRGB(colour, RGBColour(float((10.0 / std::sqrt(d2)) * (2.0 / (1.0 + d2 / 100.0)))), "centre");
}

} // namespace
