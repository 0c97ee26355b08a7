// The tracer core: the trace level and ADC bailout rules, the search limits,
// the objects each kind of ray may not see, the radiosity importance query,
// the cooperate rhythm, and the nearest hit under every bounding method,
// blinking objects included.
#include "backend/render/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/bounding/boundingtask.h"
#include "backend/interior/interior.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/box.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::Intersection;
using qel::ObjectBase;
using qel::Ray;
using qel::RGBColour;
using qel::RGBFTColour;
using qel::SceneData;
using qel::SceneThreadData;
using qel::Trace;
using qel::Vector3d;
using qel_test::ScriptedObject;

// The depth the tests expect from TraceRay when the ray hits nothing or is not traced. As the
// depth limit of FindIntersection it rules out no finite hit.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Quality under which the tests expect the atmosphere's media to be asked for. The "media off"
// case uses 0x7f, which has the lower seven bits set but not this one.
constexpr unsigned int kMediaQuality = 0x80;

// Records the ray counter at each call.
class RecordingCooperate : public Trace::CooperateFunctor
{
public:
    void operator()() override
    {
        // The counter is read at the time of the call, so a recorded value is the number of the
        // ray being cast. Without thread data the entry is 0, but the call still leaves one.
        calls.push_back(thread != nullptr ? thread->Stats()[qel::Number_Of_Rays] : 0);
    }
    // Not owned. TraceTest::Start points it at the new thread data each time, as the old data is
    // destroyed there; BoundedScene leaves it null and does not read the calls.
    SceneThreadData* thread = nullptr;
    std::vector<std::uint64_t> calls;
};

// Records what the ticket held whenever the atmosphere's media are asked for.
class RecordingMedia : public Trace::MediaFunctor
{
public:
    void ComputeMedia(std::vector<qel::Media>&, const Ray&, Intersection&, RGBColour&, float&,
                      Trace::TraceTicket& ticket) override
    {
        // Recorded before the throw, so a failing call leaves its entry too; the exception test
        // reads the level from it.
        levels.push_back(ticket.traceLevel);
        queried.push_back(ticket.radiosityImportanceQueried);
        if (fail)
            throw std::runtime_error("media failed");
    }
    void ComputeMedia(const qel::RayInteriorVector&, const Ray&, Intersection&, RGBColour&, float&,
                      Trace::TraceTicket&) override
    {
        // The other two overloads only count, so a test can require that the atmosphere went
        // through the first one alone.
        ++others;
    }
    void ComputeMedia(qel::MediaVector&, const Ray&, Intersection&, RGBColour&, float&,
                      Trace::TraceTicket&) override
    {
        ++others;
    }
    // Both lists get one entry per call of the first overload, so their size tells how often the
    // atmosphere was asked. They outlive a call to Start and must be cleared between cases.
    std::vector<unsigned int> levels;
    std::vector<float> queried;
    int others = 0;
    bool fail = false;
};

// Refuses hits nearer than 2.5.
class SmallDepthRefused : public qel::RayObjectCondition
{
public:
    // The bound itself passes: of hits at 2, 3 and 1 only the one at 3 is left.
    bool operator()(const Ray&, const ObjectBase*, double depth) const override { return depth >= 2.5; }
};

// Five channels of the same value.
RGBFTColour Filled(float v)
{
    return RGBFTColour(v, v, v, v, v);
}

bool IsBlack(const RGBFTColour& c)
{
    // Compares exactly and over all channels, so a leftover filter or transmit value counts as not
    // black.
    for (std::size_t i = 0; i < RGBFTColour::CHANNELS; ++i)
        if (c[i] != 0.0f)
            return false;
    return true;
}

// One in-memory scene of scripted objects along the ray from the origin up
// the z axis, and a tracer over it.
class TraceTest : public ::testing::Test
{
protected:
    TraceTest()
    {
        scene->ambientLight = RGBColour(1.0f, 1.0f, 1.0f);
        // The background differs from the 0.2, 0.4, 0.6 of the scripted objects in each colour
        // channel, so a colour tells a hit from a miss.
        scene->backgroundColour = RGBFTColour(0.1f, 0.2f, 0.3f, 0.0f, 0.0f);
    }
    ~TraceTest() override
    {
        // The tracer was given a plain pointer to the thread data, so it has to go first.
        tracer.reset();
        thread.reset();
    }

    // A scripted object hit at the given depths along any ray.
    ScriptedObject* Add(std::vector<double> depths, unsigned int flags = 0)
    {
        auto* object = new ScriptedObject(nullptr, std::move(depths));
        // An unbounded box leaves the scripted depths alone to decide what is hit; a depth such as
        // 3e10 would lie outside a small box.
        qel::Make_Unbounded_BBox(object->bbox);
        object->Flags |= flags;
        object->texture = qel_test::PlainTexture(RGBFTColour(0.2f, 0.4f, 0.6f));
        // The scene's list takes the object over, and Destroy_Object on that list frees it. Until
        // then the returned pointer may be used to change depths or flags between rays.
        scene->objects.push_back(object);
        return object;
    }

    // Builds the thread data and the tracer over the scene as it now is.
    Trace& Start(unsigned int quality = 0)
    {
        // Assigning the new thread data destroys the old, which the old tracer still points at, so
        // that tracer goes first. A reference returned by an earlier Start is dangling after this
        // call.
        tracer.reset();
        thread = std::make_unique<SceneThreadData>(scene);
        cooperate.thread = thread.get();
        tracer = std::make_unique<Trace>(scene, thread.get(), quality, cooperate, media, radiosity);
        return *tracer;
    }

    // Needs Start first, as there is no thread data before it. Each Start brings new thread data,
    // so only counts taken after the same Start can be compared.
    std::uint64_t Count(qel::IntCounterIndex index) const { return thread->Stats()[index]; }

    static Ray Along(int type = Ray::OtherRay, bool shadow = false, bool photon = false,
                     bool radiosityRay = false)
    {
        // From the origin with a unit direction, so a hit's depth equals its distance up the z
        // axis.
        return Ray(Vector3d(0, 0, 0), Vector3d(0, 0, 1), type, shadow, photon, radiosityRay);
    }
    // Trace level limit 5 and ADC bailout 1/255. The tests using it cast with weight 1, well above
    // the bailout, so only the trace level can stop their rays.
    static Trace::TraceTicket Ticket() { return Trace::TraceTicket(5, 1.0 / 255.0, false); }

    std::shared_ptr<SceneData> scene = std::make_shared<SceneData>();
    // The tracer works on these very functors, which is how the tests can read back what was
    // recorded. They are declared before the tracer and so are destroyed after it.
    RecordingCooperate cooperate;
    RecordingMedia media;
    Trace::RadiosityFunctor radiosity;
    std::unique_ptr<SceneThreadData> thread;
    std::unique_ptr<Trace> tracer;
};

// A ray is traced only if its level is strictly below the limit and its weight is at least the
// bailout. The last case fails both rules and still counts as an ADC save, so a low weight is
// counted whatever the level.
TEST_F(TraceTest, TracesOnlyBelowTheTraceLevelLimitAndFromTheBailoutUp)
{
    struct Case
    {
        const char* name;
        unsigned int level;
        float weight;
        bool traced;
        bool saved;
    };
    // A quarter is exact in binary, so the equal case is truly equal, and nextafter gives the
    // closest float below it.
    const float bailout = 0.25f;
    const Case cases[] = {
        {"below the limit", 4, 1.0f, true, false},
        {"at the limit", 5, 1.0f, false, false},
        {"weight equal to the bailout", 0, bailout, true, false},
        {"weight just below the bailout", 0, std::nextafter(bailout, 0.0f), false, true},
        {"at the limit and below the bailout", 5, 0.1f, false, true},
    };
    Add({2.0});
    Trace& trace = Start();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Trace::TraceTicket ticket(5, bailout, false);
        ticket.traceLevel = c.level;
        // One tracer serves all the cases and its counters keep growing, so each case compares
        // with the values just before its ray.
        const std::uint64_t rays = Count(qel::Number_Of_Rays);
        const std::uint64_t saves = Count(qel::ADC_Saves);
        // Starts out grey so that black afterwards shows the untraced ray had its colour written,
        // not merely left alone.
        RGBFTColour colour = Filled(0.5f);
        const double depth = trace.TraceRay(Along(), colour, c.weight, ticket, false);
        EXPECT_EQ(depth, c.traced ? 2.0 : kInf);
        // The ray is counted even when it is then turned away.
        EXPECT_EQ(Count(qel::Number_Of_Rays), rays + 1);
        EXPECT_EQ(Count(qel::ADC_Saves), saves + (c.saved ? 1 : 0));
        if (!c.traced)
        {
            EXPECT_TRUE(IsBlack(colour));
        }
        EXPECT_EQ(ticket.traceLevel, c.level);

        // The three-channel form follows the same rules.
        RGBColour rgb(0.5f, 0.5f, 0.5f);
        // Uses the same ticket again, which works because the first call left the trace level as
        // it was.
        EXPECT_EQ(trace.TraceRay(Along(), rgb, c.weight, ticket, false), c.traced ? 2.0 : kInf);
        if (!c.traced)
        {
            EXPECT_EQ(rgb, RGBColour(0.0f, 0.0f, 0.0f));
        }
    }
}

// TraceRay's optional last argument is an exclusive limit: a hit at 5 is dropped for a limit of 5
// and kept for 5.5. Zero, negative and tiny values such as 9e-11 switch the limit off, but hits as
// far as 3e10 are still ignored.
TEST_F(TraceTest, TheMaximumDepthLimitsTheSearch)
{
    struct Case
    {
        const char* name;
        std::vector<double> depths;
        double maxDepth;
        double expected;
    };
    const Case cases[] = {
        {"zero means no limit", {5.0}, 0.0, 5.0},
        {"below 1e-10 means no limit", {5.0}, 9e-11, 5.0},
        {"a negative value means no limit", {5.0}, -3.0, 5.0},
        {"a hit at the limit is ignored", {5.0}, 5.0, kInf},
        {"a hit beyond the limit is ignored", {5.0}, 4.5, kInf},
        {"a hit within the limit counts", {5.0}, 5.5, 5.0},
        {"the nearest hit within the limit", {7.0, 3.0, 5.0}, 6.0, 3.0},
        {"no limit still stops at 2e10", {3e10}, 0.0, kInf},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Empties the scene so the case's object is the only one. The tracer of the previous case
        // is not used again before Start replaces it.
        qel::Destroy_Object(scene->objects);
        Add(c.depths);
        Trace& trace = Start();
        Trace::TraceTicket ticket = Ticket();
        RGBFTColour colour;
        EXPECT_EQ(trace.TraceRay(Along(), colour, 1.0f, ticket, false, c.maxDepth), c.expected);
    }
}

// For one object the search drops hits nearer than 1e-4, unless the ray is a subsurface ray, and
// hits at or beyond the limit, then takes the nearest left. With depths 2 and 7 and a limit of 2
// nothing remains, as 2 is not below 2.
TEST_F(TraceTest, ThePerObjectSearchKeepsTheNearestHitItMayTake)
{
    struct Case
    {
        const char* name;
        std::vector<double> depths;
        bool subsurface;
        double maxDepth;
        double expected; // 0: no hit
    };
    const Case cases[] = {
        {"a hit nearer than 1e-4 is ignored", {5e-5, 3.0}, false, kInf, 3.0},
        {"a hit at 1e-4 counts", {3.0, 1e-4}, false, kInf, 1e-4},
        {"a subsurface ray takes any depth", {3.0, 5e-5}, true, kInf, 5e-5},
        {"only hits below the limit", {2.0, 7.0}, false, 2.0, 0.0},
        {"the nearest of several", {9.0, 4.0, 6.0}, false, 8.0, 4.0},
    };
    SmallDepthRefused refuseBelow2_5;
    // One object serves all the cases. Its depths are replaced in place, so neither the scene nor
    // the tracer has to be rebuilt.
    ScriptedObject* object = Add({});
    Trace& trace = Start();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        object->hitDepths = c.depths;
        // The ray's type alone lifts the lower bound of 1e-4; the search is otherwise called the
        // same way.
        const Ray ray = Along(c.subsurface ? Ray::SubsurfaceRay : Ray::OtherRay);
        Intersection isect;
        const bool found = trace.FindIntersection(object, isect, ray, c.maxDepth);
        EXPECT_EQ(found, c.expected != 0.0);
        if (found)
        {
            EXPECT_EQ(isect.depth, c.expected);
            EXPECT_EQ(isect.object, object);
        }
    }

    // The post-condition chooses among the hits.
    object->hitDepths = {2.0, 3.0, 1.0};
    // The nearest hit, at 1, and the next, at 2, are both refused, so an answer of 3 shows the
    // search goes on to further hits instead of giving up after the first refusal.
    Intersection isect;
    ASSERT_TRUE(trace.FindIntersection(object, isect, Along(), refuseBelow2_5, kInf));
    EXPECT_EQ(isect.depth, 3.0);
    // A null object counts as a miss.
    EXPECT_FALSE(trace.FindIntersection(nullptr, isect, Along(), kInf));
    // Every borrowed stack went back.
    EXPECT_GE(thread->stackPool.available(), 1u);
}

// The range from 0.2 to 0.4 includes both ends. Four ways of searching must agree on it: one
// object with and without a condition, the whole scene, and TraceRay. No bounding task runs here,
// so methods 1 and 2 work without their structures.
TEST_F(TraceTest, TheSearchesHonourTheBlinkRange)
{
    ScriptedObject* object = Add({3.0});
    object->blinkStart = 0.2f;
    object->blinkEnd = 0.4f;
    // Lets hits through, so the overload taking a condition must answer as the one without does.
    const qel::TrueRayObjectCondition every;
    for (int method : {0, 1, 2})
    {
        scene->boundingMethod = method;
        Trace& trace = Start();
        // The end values are the same float literals as the object's range, so the comparisons at
        // both ends are exact.
        for (const auto& [blink, present] : std::vector<std::pair<float, bool>>{
                 {0.1f, false}, {0.2f, true}, {0.3f, true}, {0.4f, true}, {0.5f, false}})
        {
            SCOPED_TRACE(testing::Message() << "method " << method << ", blink " << blink);
            Ray ray = Along();
            ray.blinkValue = blink;
            Intersection isect;
            EXPECT_EQ(trace.FindIntersection(object, isect, ray, kInf), present);
            EXPECT_EQ(trace.FindIntersection(object, isect, ray, every, kInf), present);
            Intersection best;
            EXPECT_EQ(trace.FindIntersection(best, ray), present);
            Trace::TraceTicket ticket = Ticket();
            RGBFTColour colour;
            EXPECT_EQ(trace.TraceRay(ray, colour, 1.0f, ticket, false), present ? 3.0 : kInf);
        }
    }
}

// The flagged object stands at depth 2 with a plain one behind it at 4, so the returned depth
// tells whether the ray saw the first or passed through it.
TEST_F(TraceTest, EachKindOfRayPassesTheObjectsItMayNotSee)
{
    Ray refracted = Along(Ray::RefractionRay);
    Ray reflectedAfterRefraction = Along();
    // The new ray takes its flags from its type and its parent. As the cases show, it then counts
    // as a reflected ray: it sees a no_image object and passes a no_reflection one.
    reflectedAfterRefraction.SetFlags(Ray::ReflectionRay, refracted);
    struct Case
    {
        const char* name;
        unsigned int flag;
        Ray ray;
        bool seen;
    };
    // A no_shadow object is passed by a photon ray but still seen by a shadow ray given to
    // TraceRay. Leaving it out of shadows is the work of the separate condition checked at the end
    // of the test.
    const Case cases[] = {
        {"no_image, primary ray", qel::FLAG_NO_IMAGE, Along(Ray::PrimaryRay), false},
        {"no_image, reflected ray", qel::FLAG_NO_IMAGE, Along(Ray::ReflectionRay), true},
        {"no_image, ray refracted out of the camera ray", qel::FLAG_NO_IMAGE, refracted, false},
        {"no_image, reflection of a refracted ray", qel::FLAG_NO_IMAGE, reflectedAfterRefraction, true},
        {"no_image, radiosity ray", qel::FLAG_NO_IMAGE, Along(Ray::OtherRay, false, false, true), true},
        {"no_reflection, reflected ray", qel::FLAG_NO_REFLECTION, Along(Ray::ReflectionRay), false},
        {"no_reflection, reflection of a refracted ray", qel::FLAG_NO_REFLECTION, reflectedAfterRefraction,
         false},
        {"no_reflection, primary ray", qel::FLAG_NO_REFLECTION, Along(Ray::PrimaryRay), true},
        {"no_radiosity, radiosity ray", qel::FLAG_NO_RADIOSITY, Along(Ray::OtherRay, false, false, true),
         false},
        {"no_radiosity, primary ray", qel::FLAG_NO_RADIOSITY, Along(Ray::PrimaryRay), true},
        {"no_shadow, photon ray", qel::FLAG_NO_SHADOW, Along(Ray::OtherRay, false, true), false},
        {"no_shadow, primary ray", qel::FLAG_NO_SHADOW, Along(Ray::PrimaryRay), true},
        {"no_shadow, shadow ray", qel::FLAG_NO_SHADOW, Along(Ray::OtherRay, true), true},
    };
    ScriptedObject* flagged = Add({2.0});
    Add({4.0});
    Trace& trace = Start();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Assigned, not added, so the flag of the case before is gone.
        flagged->Flags = c.flag;
        Trace::TraceTicket ticket = Ticket();
        RGBFTColour colour;
        EXPECT_EQ(trace.TraceRay(c.ray, colour, 1.0f, ticket, false), c.seen ? 2.0 : 4.0);
    }

    // The two conditions the shadow and subsurface code use.
    const qel::NoShadowFlagRayObjectCondition castsShadow;
    // The bound is exclusive: a depth of 0.001 is refused and 0.0011 passes. The shadow condition
    // looks at no_shadow alone, so a no_image object still casts a shadow.
    const qel::SmallToleranceRayObjectCondition farEnough;
    flagged->Flags = qel::FLAG_NO_SHADOW;
    EXPECT_FALSE(castsShadow(Along(), flagged, 1.0));
    flagged->Flags = qel::FLAG_NO_IMAGE;
    EXPECT_TRUE(castsShadow(Along(), flagged, 1.0));
    EXPECT_FALSE(farEnough(Along(), flagged, 0.001));
    EXPECT_TRUE(farEnough(Along(), flagged, 0.0011));
}

// No bounding task runs, so methods 1 and 2 have no tree and must fall back on the object list.
// The nearest object is the second of three, so taking the first or the last would show. Method 7
// is unknown and finds nothing.
TEST_F(TraceTest, WithoutItsStructureAMethodSearchesEveryObject)
{
    Add({6.0});
    Add({3.0});
    Add({9.0});
    for (const auto& [method, expected] : std::vector<std::pair<int, double>>{{1, 3.0}, {2, 3.0}, {7, kInf}})
    {
        SCOPED_TRACE(testing::Message() << "method " << method);
        scene->boundingMethod = method;
        Trace& trace = Start();
        Trace::TraceTicket ticket = Ticket();
        RGBFTColour colour;
        EXPECT_EQ(trace.TraceRay(Along(), colour, 1.0f, ticket, false), expected);
    }
}

// The importance found is the object's own if set, otherwise the scene's default, which also
// serves for a miss. The ray is shaded if that is at least the value asked for: 0.3 fails against
// 0.5 and passes against 0.25. A query of -1 asks nothing, so the result stays -1 and even an
// importance of 0.1 is shaded.
TEST_F(TraceTest, ARadiosityQueryShadesOnlySurfacesOfEnoughImportance)
{
    struct Case
    {
        const char* name;
        bool hit;
        bool importanceSet;
        double importance;
        float queried;
        bool shaded;
        float found;
    };
    const Case cases[] = {
        {"less important than asked", true, true, 0.25, 0.5f, false, 0.25f},
        {"as important as asked", true, true, 0.5, 0.5f, true, 0.5f},
        {"the scene's default, too low", true, false, 0.0, 0.5f, false, 0.3f},
        {"the scene's default for a miss", false, false, 0.0, 0.25f, true, 0.3f},
        {"no query", true, true, 0.1, -1.0f, true, -1.0f},
    };
    scene->radiositySettings.defaultImportance = 0.3f;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Destroy_Object(scene->objects);
        if (c.hit)
        {
            ScriptedObject* object = Add({2.0});
            object->hasRadiosityImportance = c.importanceSet;
            object->radiosityImportance = c.importance;
        }
        // With media on, a shaded ray asks for the atmosphere, so the media functor's record shows
        // whether shading took place.
        Trace& trace = Start(kMediaQuality);
        media.queried.clear();
        Trace::TraceTicket ticket = Ticket();
        ticket.radiosityImportanceQueried = c.queried;
        RGBFTColour colour = Filled(0.7f);
        // The depth is returned even when the surface is not shaded.
        EXPECT_EQ(trace.TraceRay(Along(), colour, 1.0f, ticket, false), c.hit ? 2.0 : kInf);
        EXPECT_EQ(ticket.radiosityImportanceFound, c.found);
        // The value asked for is back in the ticket afterwards, although it reads -1 while the ray
        // is being shaded.
        EXPECT_EQ(ticket.radiosityImportanceQueried, c.queried);
        EXPECT_EQ(ticket.traceLevel, 0u);
        // The level rises from 0 to 1 only for shading, so a refused ray leaves no trace of a
        // deeper level.
        EXPECT_EQ(ticket.maxFoundTraceLevel, c.shaded ? 1u : 0u);
        if (c.shaded)
        {
            // The query ends with this ray: what it shades asks for nothing.
            ASSERT_EQ(media.queried.size(), 1u);
            EXPECT_EQ(media.queried[0], -1.0f);
        }
        else
        {
            EXPECT_TRUE(media.queried.empty());
            // Unlike a ray stopped by the level limit or the bailout, which turns its colour
            // black, a refused query leaves the caller's colour untouched.
            EXPECT_EQ(colour, Filled(0.7f));
            EXPECT_EQ(trace.GetHighestTraceLevel(), 0u);
        }
    }
}

TEST_F(TraceTest, CooperatesOnEveryPrimaryRayAndEverySixteenthOther)
{
    Trace& trace = Start();
    // Rays at the trace level limit: counted, not traced.
    Trace::TraceTicket ticket = Ticket();
    // Rays at the limit are turned away at once and start no others, so the counter moves by
    // exactly one per call.
    ticket.traceLevel = ticket.maxAllowedTraceLevel;
    const auto cast = [&](int count, int type)
    {
        for (int i = 0; i < count; ++i)
        {
            RGBFTColour colour;
            trace.TraceRay(Along(type), colour, 1.0f, ticket, false);
        }
    };
    cast(40, Ray::OtherRay);
    cast(3, Ray::PrimaryRay);
    cast(6, Ray::ReflectionRay);
    // The rhythm follows the count of all rays: 1, 17, 33 and 49 are each one more than a multiple
    // of 16. The primary rays 41 to 43 add calls of their own but do not restart it, otherwise the
    // next call would come after 49.
    EXPECT_EQ(cooperate.calls, (std::vector<std::uint64_t>{1, 17, 33, 41, 42, 43, 49}));
    EXPECT_EQ(Count(qel::Number_Of_Rays), 49u);
}

// A ray that arrives at level 2 is shaded at level 3, or at 2 if it is continued. Either way the
// ticket is back at 2 afterwards.
TEST_F(TraceTest, ShadingRaisesTheTraceLevelUnlessTheRayIsContinued)
{
    Add({2.0});
    Trace& trace = Start(kMediaQuality);
    for (bool continued : {false, true})
    {
        SCOPED_TRACE(continued ? "continued" : "not continued");
        media.levels.clear();
        Trace::TraceTicket ticket = Ticket();
        ticket.traceLevel = 2;
        RGBFTColour colour;
        EXPECT_EQ(trace.TraceRay(Along(), colour, 1.0f, ticket, continued), 2.0);
        EXPECT_EQ(media.levels, std::vector<unsigned int>{continued ? 2u : 3u});
        EXPECT_EQ(ticket.traceLevel, 2u);
        // A continued ray does not raise the ticket's maximum; each pass has a fresh ticket, so
        // this stays 0.
        EXPECT_EQ(ticket.maxFoundTraceLevel, continued ? 0u : 3u);
        // The tracer's own maximum is kept across rays, so the second pass still reads the 3
        // reached in the first.
        EXPECT_EQ(trace.GetHighestTraceLevel(), 3u);
    }
}

// The media functor throws in the middle of shading, when the level has been raised from 1 to 2.
// Both the level and the importance query must be put back as the exception leaves TraceRay.
TEST_F(TraceTest, AnExceptionPassesThroughAndLeavesTheTicketAsItCame)
{
    Add({2.0});
    Trace& trace = Start(kMediaQuality);
    media.fail = true;
    Trace::TraceTicket ticket = Ticket();
    ticket.traceLevel = 1;
    // Zero is a real query, unlike -1, so there is a value that shading replaces and that has to
    // be restored.
    ticket.radiosityImportanceQueried = 0.0f;
    RGBFTColour colour;
    EXPECT_THROW(trace.TraceRay(Along(), colour, 1.0f, ticket, false), std::runtime_error);
    EXPECT_EQ(media.levels, std::vector<unsigned int>{2u});
    EXPECT_EQ(ticket.traceLevel, 1u);
    EXPECT_EQ(ticket.radiosityImportanceQueried, 0.0f);

    // The tracer goes on as before.
    media.fail = false;
    // The same tracer and ticket are used again, so anything left over from the failed ray would
    // show here.
    EXPECT_EQ(trace.TraceRay(Along(), colour, 1.0f, ticket, false), 2.0);
    EXPECT_EQ(ticket.traceLevel, 1u);
}

// The atmosphere is asked for once per ray if media are on and the ray is not inside a solid
// interior, whether it hits something or not. Photon and shadow rays follow the same rule.
TEST_F(TraceTest, TheAtmosphereJoinsHollowRaysWhenMediaAreOn)
{
    // The rays below keep a pointer to this interior, so it must outlive them and the cases copied
    // from them.
    qel::Interior solid;
    Ray inside = Along();
    inside.AppendInterior(&solid);
    Ray photonInside = Along(Ray::OtherRay, false, true);
    photonInside.AppendInterior(&solid);
    struct Case
    {
        const char* name;
        unsigned int quality;
        Ray ray;
        bool hit;
        std::size_t calls;
    };
    const Case cases[] = {
        {"a hollow ray", kMediaQuality, Along(), true, 1},
        {"a hollow ray that misses", kMediaQuality, Along(), false, 1},
        {"media off", 0x7f, Along(), true, 0},
        {"a ray inside a solid interior", kMediaQuality, inside, true, 0},
        {"a hollow photon ray", kMediaQuality, Along(Ray::OtherRay, false, true), true, 1},
        {"a photon ray inside a solid interior", kMediaQuality, photonInside, true, 0},
        {"a hollow shadow ray", kMediaQuality, Along(Ray::OtherRay, true), true, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::Destroy_Object(scene->objects);
        if (c.hit)
            Add({2.0});
        Trace& trace = Start(c.quality);
        media.levels.clear();
        Trace::TraceTicket ticket = Ticket();
        RGBFTColour colour;
        trace.TraceRay(c.ray, colour, 1.0f, ticket, false);
        EXPECT_EQ(media.levels.size(), c.calls);
        // Objects here have no interior of their own, and the atmosphere must not come through the
        // other two overloads.
        EXPECT_EQ(media.others, 0);
    }
}

TEST_F(TraceTest, AHitShowsItsSurfaceAndAMissTheBackground)
{
    Add({2.0});
    Trace& trace = Start();
    Trace::TraceTicket ticket = Ticket();
    RGBFTColour colour;
    EXPECT_EQ(trace.TraceRay(Along(Ray::PrimaryRay), colour, 1.0f, ticket, false), 2.0);
    EXPECT_NEAR(colour.red(), 0.2f, 1e-6);
    EXPECT_NEAR(colour.green(), 0.4f, 1e-6);
    EXPECT_NEAR(colour.blue(), 0.6f, 1e-6);

    RGBColour rgb;
    const Ray away(Vector3d(0, 0, 0), Vector3d(0, 0, 1), Ray::PrimaryRay);
    qel::Destroy_Object(scene->objects);
    // Start is called after the scene was emptied, so the new tracer is built over no objects at
    // all. The earlier reference is no longer valid from here on.
    EXPECT_EQ(Start().TraceRay(away, rgb, 1.0f, ticket, false), kInf);
    EXPECT_NEAR(rgb.red(), 0.1f, 1e-6);
    EXPECT_NEAR(rgb.green(), 0.2f, 1e-6);
    EXPECT_NEAR(rgb.blue(), 0.3f, 1e-6);
}

// ---------------------------------------------------------------------------
// Every bounding method finds the same nearest hit.

// Marks an object unbounded as the parser does: a box of volume above 2e10.
void MarkUnbounded(ObjectBase* object)
{
    const qel::Bounding_Box_Struct& b = object->bbox;
    // The cast makes the whole product a double. A box 3000 on a side has volume 2.7e10 and is
    // marked; the largest sphere of the scene below has a box about 8 on a side, volume 512, and
    // is not.
    if (double(b.lengths[0]) * b.lengths[1] * b.lengths[2] > 2e10)
        object->Flags |= qel::FLAG_UNBOUNDED;
}

// One scene of spheres, boxes and planes, some of them blinking or marked
// no_shadow or no_image, bounded by the given method, with a tracer over it.
class BoundedScene
{
public:
    explicit BoundedScene(int method) : scene(std::make_shared<SceneData>())
    {
        // The fixed seed gives each BoundedScene the same objects in the same order, whatever its
        // method. The comparison between scenes rests on this, so no random draw may depend on the
        // method.
        std::mt19937 random(17);
        const auto uniform = [&](double low, double high)
        { return std::uniform_real_distribution<double>(low, high)(random); };
        const auto place = [&]() { return Vector3d(uniform(-40, 40), uniform(-40, 40), uniform(-40, 40)); };

        // The floor blinks out for most rays: searched one by one with the
        // BSP tree, and in the root group of the slabs.
        Add(NewPlane(Vector3d(0, 1, 0), -60), 0.0f, 0.2f, 0);
        // Rays here have blink values from 0 to 1, so this plane is present for about half of
        // them. The range from -1 to 2 given to other objects covers them all, which means no
        // blinking.
        Add(NewPlane(Vector3d(1, 0, 0), 70), 0.5f, 1.0f, qel::FLAG_NO_SHADOW);
        Add(NewPlane(Vector3d(0, 0, 1), 80), -1.0f, 2.0f, qel::FLAG_NO_IMAGE);
        for (int i = 0; i < 400; ++i)
        {
            ObjectBase* object = nullptr;
            if (uniform(0, 1) < 0.6)
            {
                auto* sphere = new qel::Sphere();
                sphere->center = place();
                sphere->radius = uniform(0.5, 4);
                object = sphere;
            }
            else
            {
                auto* box = new qel::Box();
                const Vector3d c = place();
                const Vector3d half(uniform(0.3, 3), uniform(0.3, 3), uniform(0.3, 3));
                // The half sizes are positive, so corner1 is the lower corner on each axis.
                box->corner1 = c - half;
                box->corner2 = c + half;
                object = box;
            }
            // Needs the shape's fields set, and must come before Add, which decides from the box
            // whether the object is unbounded.
            object->Compute_BBox();
            const bool blinks = i % 5 == 0;
            unsigned int flags = 0;
            // The first rule wins: number 77 divides by both 7 and 11 and is marked no_shadow.
            // Blinking is chosen independently, so number 35 both blinks and is marked.
            if (i % 7 == 0)
                flags = qel::FLAG_NO_SHADOW;
            else if (i % 11 == 0)
                flags = qel::FLAG_NO_IMAGE;
            Add(object, blinks ? 0.3f : -1.0f, blinks ? 0.6f : 2.0f, flags);
        }

        scene->boundingMethod = method;
        if (method != 0)
        {
            std::unique_ptr<qel::BoundingTask> task(new qel::BoundingTask(scene, 1));
            // The task reports its end through the callback, which fulfils the promise; the wait
            // is limited so a task that does not finish fails the test instead of hanging it. The
            // checks are EXPECT because a fatal assertion cannot be used in a constructor.
            std::promise<void> done;
            std::future<void> ended = done.get_future();
            task->Start([&done] { done.set_value(); });
            EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(task->FailureCode(), 0);
            // The pointer is fetched while the task exists and deleted only after the task is
            // gone, so the task does not outlive its data.
            qel::Task::TaskData* data = task->GetDataPtr();
            task.reset();
            delete data;
        }
        // Makes sure bounding left the method as requested; otherwise two scenes could end up
        // testing the same search.
        EXPECT_EQ(scene->boundingMethod, method);
        // Built only now, so that the thread data and the tracer start from the scene with its
        // bounding structures in place.
        thread = std::make_unique<SceneThreadData>(scene);
        tracer = std::make_unique<Trace>(scene, thread.get(), 0, cooperate, media, radiosity);
    }
    ~BoundedScene()
    {
        tracer.reset();
        thread.reset();
    }

    // A hit as (depth, name of the object), or (0, -1) for none.
    typedef std::pair<double, int> Hit;

    Hit Nearest(const Ray& ray)
    {
        Intersection best;
        // The name is a number and not a pointer, because the scenes compared hold separate copies
        // of the objects.
        return tracer->FindIntersection(best, ray) ? Named(best) : Hit(0.0, -1);
    }
    Hit NearestCasting(const Ray& ray)
    {
        Intersection best;
        // The first condition judges the object, the second the depth of each hit.
        return tracer->FindIntersection(best, ray, castsShadow, farEnough) ? Named(best) : Hit(0.0, -1);
    }
    double Traced(const Ray& ray)
    {
        Trace::TraceTicket ticket(5, 1.0 / 255.0, false);
        RGBFTColour colour;
        return tracer->TraceRay(ray, colour, 1.0f, ticket, false);
    }

    // The same questions asked of every object in turn, by the rule every
    // object search follows.
    Hit Reference(const Ray& ray, bool casting)
    {
        // The fresh intersection starts the minimum, so its initial depth has to be larger than a
        // real hit's. The strict comparison below keeps the earlier object when two depths are
        // equal.
        Intersection best;
        bool found = false;
        for (ObjectBase* object : scene->objects)
        {
            // Asked before the object is searched, when no depth is known yet, hence the 0.
            if (casting && !castsShadow(ray, object, 0.0))
                continue;
            Intersection local;
            // Calls the per-object search directly, not the tracer, so the reference does not
            // depend on the bounding methods being compared.
            const bool hit = casting ? qel::Find_Intersection(&local, object, ray, farEnough, thread.get())
                                     : qel::Find_Intersection(&local, object, ray, thread.get());
            if (hit && local.depth < best.depth)
            {
                best = local;
                found = true;
            }
        }
        return found ? Named(best) : Hit(0.0, -1);
    }
    double ReferenceTraced(const Ray& ray)
    {
        Intersection best;
        bool found = false;
        // The visibility rule TraceRay is compared against, which depends on the kind of ray; a
        // primary ray, for one, passes no_image objects.
        const qel::NoSomethingFlagRayObjectCondition visible;
        for (ObjectBase* object : scene->objects)
        {
            Intersection local;
            if (visible(ray, object, 0.0) && qel::Find_Intersection(&local, object, ray, thread.get()) &&
                local.depth < best.depth)
            {
                best = local;
                found = true;
            }
        }
        // A miss is infinity here, not 0 as in Hit, to match what TraceRay returns.
        return found ? best.depth : kInf;
    }

    std::shared_ptr<SceneData> scene;

private:
    ObjectBase* NewPlane(const Vector3d& normal, double distance)
    {
        auto* plane = new qel::Plane();
        plane->normal = normal.normalized();
        plane->distance = distance;
        plane->Compute_BBox();
        return plane;
    }
    void Add(ObjectBase* object, float blinkStart, float blinkEnd, unsigned int flags)
    {
        object->blinkStart = blinkStart;
        object->blinkEnd = blinkEnd;
        object->Flags |= flags;
        object->texture = qel_test::PlainTexture(RGBFTColour(0.5f, 0.5f, 0.5f));
        // Relies on the bounding box being computed already, and must run before the bounding task
        // separates finite from infinite objects.
        MarkUnbounded(object);
        // The right side is evaluated first, so the number is the size before insertion: the three
        // planes get 0 to 2, the other objects 3 to 402. None can clash with the -1 that stands
        // for a miss.
        names[object] = int(names.size());
        scene->objects.push_back(object);
    }
    // Throws if the hit names an object that was not added through Add, so a stray pointer cannot
    // pass as a result.
    Hit Named(const Intersection& isect) const { return Hit(isect.depth, names.at(isect.object)); }

    std::map<const ObjectBase*, int> names;
    const qel::NoShadowFlagRayObjectCondition castsShadow;
    const qel::SmallToleranceRayObjectCondition farEnough;
    RecordingCooperate cooperate;
    RecordingMedia media;
    Trace::RadiosityFunctor radiosity;
    std::unique_ptr<SceneThreadData> thread;
    std::unique_ptr<Trace> tracer;
};

// Casts 600 random rays at three identical scenes and compares each method with a plain loop over
// the objects, for three questions: the nearest hit, the nearest hit of a shadow caster, and the
// depth from TraceRay. Depths are compared exactly, as the same per-object intersection should
// give the same number by each route.
TEST(TraceBoundingMethodsTest, FindTheSameNearestHitBlinkingObjectsIncluded)
{
    BoundedScene none(0);
    BoundedScene slabs(1);
    BoundedScene bsp(2);
    // Together these two checks show that the BSP scene has objects both inside the tree and
    // outside it, so both parts of that search are exercised.
    ASSERT_GT(bsp.scene->numberOfFiniteObjects, 0);
    ASSERT_LT(std::size_t(bsp.scene->numberOfFiniteObjects), bsp.scene->objects.size());

    std::mt19937 random(5);
    std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
    std::uniform_real_distribution<float> blink(0.0f, 1.0f);
    std::normal_distribution<double> normal;
    int hits = 0, blinkMatters = 0;
    for (int i = 0; i < 600; ++i)
    {
        // Three independent normal values, once normalized, give directions spread evenly over the
        // sphere.
        Vector3d direction(normal(random), normal(random), normal(random));
        if (i % 8 == 0)
        {
            direction = Vector3d(0, 0, 0);
            // Every eighth ray runs along an axis, with the other two components exactly zero. Ray
            // 0 goes along +x, ray 8 along -z, ray 16 along +y.
            direction[i % 3] = (i % 16 == 0) ? 1 : -1;
        }
        // Origins range over a cube somewhat larger than the one holding the object centres, so
        // rays start both among the objects and outside them. Every third ray is primary, which
        // brings the no_image rule into play.
        Ray ray(Vector3d(coordinate(random), coordinate(random), coordinate(random)), direction.normalized(),
                i % 3 == 0 ? Ray::PrimaryRay : Ray::OtherRay);
        ray.blinkValue = blink(random);
        SCOPED_TRACE(testing::Message() << "ray " << i << ", blink " << ray.blinkValue);

        // One reference, taken from the unbounded scene, serves all three, since equal numbers
        // name equal objects in each.
        const BoundedScene::Hit expected = none.Reference(ray, false);
        ASSERT_EQ(none.Nearest(ray), expected);
        ASSERT_EQ(slabs.Nearest(ray), expected);
        ASSERT_EQ(bsp.Nearest(ray), expected);

        const BoundedScene::Hit casting = none.Reference(ray, true);
        ASSERT_EQ(none.NearestCasting(ray), casting);
        ASSERT_EQ(slabs.NearestCasting(ray), casting);
        ASSERT_EQ(bsp.NearestCasting(ray), casting);

        const double traced = none.ReferenceTraced(ray);
        ASSERT_EQ(none.Traced(ray), traced);
        ASSERT_EQ(slabs.Traced(ray), traced);
        ASSERT_EQ(bsp.Traced(ray), traced);

        hits += expected.second >= 0;
        // Rays whose answer depends on their blink value.
        Ray early = ray, late = ray;
        // At 0.1 the floor is present and the objects blinking from 0.3 to 0.6 are not; at 0.45 it
        // is the other way round. The ray counts if its nearest hit differs between the two.
        early.blinkValue = 0.1f;
        late.blinkValue = 0.45f;
        blinkMatters += none.Reference(early, false) != none.Reference(late, false);
    }
    // Guards against a test that passes on misses alone, and, with the next check, against one
    // where blinking makes no difference.
    EXPECT_GT(hits, 100);
    EXPECT_GT(blinkMatters, 50);
}

} // namespace
