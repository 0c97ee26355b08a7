// Texture evaluation at a hit and the first-stage lighting of plain layers,
// through a tracer built directly over an in-memory scene: real shapes give
// the hits, test-local functors stand in for media, radiosity and the task.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/colour/blendmap.h"
#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/render/trace.h"
#include "backend/scene/objects.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"
#include "backend/shape/plane.h"
#include "backend/shape/sphere.h"
#include "backend/texture/normal.h"
#include "backend/texture/pigment.h"
#include "backend/texture/texture.h"
#include "base/errors.h"
#include "testsupport/imagerecords.h"
#include "testsupport/tracefixture.h"

namespace
{

using qel::RGBColour;
using qel::RGBFTColour;
using qel::Texture_Struct;
using qel::Vector3d;
using qel_test::kFullQuality;
using qel_test::ObjectPtr;
using qel_test::PlainTexture;

// Counts the interior-media calls and halves the colour and transmittance
// it is given, so that a test sees what the media acted on.
class HalvingMedia : public qel::Trace::MediaFunctor
{
public:
    // Only counted: colour and transmittance stay as they came, so a call that lands on this
    // overload instead of the interior one shows in the count and as a missing halving.
    void ComputeMedia(std::vector<qel::Media>&, const qel::Ray&, qel::Intersection&, RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
        ++otherCalls;
    }
    // The one overload that changes its arguments. White with transmit 1 comes out as 0.5 grey
    // with transmit 0.5, which is how a test tells that both were handed over.
    void ComputeMedia(const qel::RayInteriorVector&, const qel::Ray&, qel::Intersection&, RGBColour& colour,
                      float& transmit, qel::Trace::TraceTicket&) override
    {
        ++interiorCalls;
        colour *= 0.5f;
        transmit *= 0.5f;
    }
    void ComputeMedia(qel::MediaVector&, const qel::Ray&, qel::Intersection&, RGBColour&, float&,
                      qel::Trace::TraceTicket&) override
    {
        ++otherCalls;
    }
    // Counts add up for as long as the functor lives; a test that runs several cases sets them
    // back to 0 itself.
    int interiorCalls = 0;
    int otherCalls = 0;
};

// The tracer with a record of every plain layer list it was asked to light
// and the colour that arrived with it; in the photon pass nothing is lit.
class RecordingTrace : public qel::Trace
{
public:
    using Trace::Trace;

    // One record per call of ComputeLightedTexture, in the order of the calls, so tests can check
    // the order in which blended entries are lit.
    struct Lit
    {
        // Not owned, and compared by address only: two textures with equal settings still count as
        // different.
        const Texture_Struct* texture;
        // A copy of the in/out result as it stood on entry. In the photon pass this is the share
        // of the photon's colour meant for this texture.
        RGBFTColour incoming;
    };

    // -1 means that no texture evaluation is under way; the outermost evaluation works at index 0.
    int CacheIndex() const { return lightColorCacheIndex; }
    // Counts the levels held, not those in use, so it stays up after the evaluation has returned.
    std::size_t CacheLevels() const { return lightColorCache.size(); }
    // Warp lists lying idle in the pool. A list that was borrowed and not given back would be
    // missing from this count.
    std::size_t PooledWarpLists() const { return textureListPool.available(); }

    // Grows over all calls to the tracer, so a test with several cases clears it before each one.
    std::vector<Lit> lit;
    bool photonPass = false;
    // Lighting evaluates the hit's textures again this many times deeper,
    // as reflected and shadow rays do; each level found on the way down is
    // recorded with whether all its entries came untested and sized for
    // every light, and is then marked tested.
    int nest = 0;
    // Pairs of cache index and freshness, outermost level first. Like the layer record, it is only
    // emptied by the test.
    std::vector<std::pair<int, bool>> levels;

protected:
    // Sits at the point where a plain layer list is about to be lit, so blending, weighting and
    // material choice have already happened and can be judged from the arguments alone.
    void ComputeLightedTexture(RGBFTColour& result, const Texture_Struct* texture, qel::TextureVector& warps,
                               const Vector3d& ipoint, const Vector3d& rawnormal, const qel::Ray& ray,
                               float weight, qel::Intersection& isect, TraceTicket& ticket) override
    {
        // Recorded first, because the base class writes its outcome into the same result variable
        // and the incoming colour would be lost.
        lit.push_back({texture, result});
        if (nest > 0)
        {
            // With at(), an index of -1 turns into a huge number and throws instead of reading
            // outside the vector. The reference is finished with before the nested call below,
            // which may enlarge the cache and move its levels.
            std::vector<LightColorCache>& level = lightColorCache.at(std::size_t(lightColorCacheIndex));
            // The level needs exactly one entry per light of the thread; a wrong size already
            // counts as not fresh, whatever the entries say.
            bool fresh = level.size() == threadData->lightSources.size();
            for (LightColorCache& entry : level)
            {
                fresh = fresh && !entry.tested;
                // Leaves a trace on purpose: if the tracer did not reset a level on entering it,
                // the next evaluation at this depth would find the mark and be recorded as not
                // fresh.
                entry.tested = true;
            }
            levels.emplace_back(lightColorCacheIndex, fresh);
            // Counted down before the nested call, which comes back into this method; otherwise
            // the recursion would not end.
            --nest;
            // The nested evaluation writes normals and surface coordinates into its hit. Working
            // on a copy keeps the hit that is still to be lit below unchanged.
            qel::Intersection again = isect;
            RGBFTColour ignored;
            ComputeTextureColour(again, ignored, ray, weight, false, ticket);
        }
        // Without the base call the result keeps the incoming colour, so a photon test checks how
        // the colour was split and nothing else.
        if (!photonPass)
            Trace::ComputeLightedTexture(result, texture, warps, ipoint, rawnormal, ray, weight, isect,
                                         ticket);
    }
};

// An object whose textures come from a fixed weighted list, as for blobs
// and meshes.
class ComponentSphere : public qel::Sphere
{
public:
    // Ignores the hit and hands out the list as it stands, including tiny weights and null
    // textures, so that sorting those out is left to the tracer.
    void Determine_Textures(qel::Intersection*, bool, qel::WeightedTextureVector& textures,
                            qel::SceneThreadData*) override
    {
        ++asked;
        for (const qel::WeightedTexture& t : list)
            textures.push_back(t);
    }
    // The texture pointers are borrowed: the test keeps the textures alive through Own for as long
    // as the sphere is shaded.
    std::vector<qel::WeightedTexture> list;
    int asked = 0;
};

// Channels run red, green, blue, filter, transmit. Only as many are compared as the expected list
// has entries, so a shorter list leaves the last ones unchecked.
void ExpectColour(const RGBFTColour& c, std::vector<float> expected, float tolerance = 1e-6f)
{
    std::size_t i = 0;
    for (float e : expected)
    {
        EXPECT_NEAR(c[i], e, tolerance) << "channel " << i;
        ++i;
    }
}

class TraceTextureTest : public qel_test::TraceFixture<HalvingMedia>
{
protected:
    // No tracer is made here: a test first adds its lights or picks a quality, and the first call
    // of Tracer() then builds on that.
    void SetUp() override
    {
        InitializeShading();
        NewScene();
        StartThread();
    }
    // The tracer goes first, since it was built on the thread and may have worked with the
    // textures freed after it.
    void TearDown() override
    {
        trace.reset();
        for (Texture_Struct* t : owned)
            qel::Destroy_Textures(t);
    }

    // The tracer, made once the thread's lights are in place.
    RecordingTrace& Tracer(unsigned int quality = kFullQuality)
    {
        // The quality counts only for the call that builds the tracer; later calls return the
        // existing one whatever they ask for. To change it, reset the tracer and call
        // Tracer(quality) before any helper that calls it without an argument.
        if (!trace)
            trace =
                std::make_unique<RecordingTrace>(scene, thread.get(), quality, cooperate, media, radiosity);
        return *trace;
    }

    // A layer of the given kind over a texture map of (value, texture).
    static Texture_Struct* Mapped(unsigned short type, std::vector<std::pair<float, Texture_Struct*>> entries)
    {
        // Tests register only the outer texture with Own. The entry textures are handed over to
        // its map, so a texture is made afresh for each map instead of being shared between two.
        Texture_Struct* t = qel::Create_Texture();
        t->pattern.type = type;
        qel::Blend_Map_Struct* map = qel::Create_Blend_Map();
        map->map_type = qel::TextureBlendMap;
        map->entries = qel::Create_BMap_Entries(static_cast<int>(entries.size()));
        map->entry_count = static_cast<short>(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            // What the value means depends on the pattern type: a position along the pattern for a
            // gradient, a weight for an average.
            map->entries[i].value = entries[i].first;
            map->entries[i].vals.texture = entries[i].second;
        }
        t->pattern.blend_map = map;
        return t;
    }

    // A gradient texture along the direction over a texture map.
    static Texture_Struct* Gradient(const Vector3d& direction,
                                    std::vector<std::pair<float, Texture_Struct*>> entries)
    {
        // The pattern value is the point taken along the direction. With (1, 0, 0) the point
        // (0.25, 0, 0.3) reads 0.25; with (1, 0, 1) the point (0.25, 0, 0.5) reads 0.75. Entries
        // are listed by rising value.
        Texture_Struct* t = Mapped(qel::GradientPattern, std::move(entries));
        for (int k = 0; k < 3; ++k)
            t->pattern.vals.gradient[k] = direction[k];
        return t;
    }

    // Keeps a texture the test hands out itself until the test ends.
    Texture_Struct* Own(Texture_Struct* t)
    {
        // Returns its argument so that it can wrap a texture right where it is made. Each texture
        // belongs here once, since TearDown destroys every entry of the list.
        owned.push_back(t);
        return t;
    }

    // The plane y = 0 hit from above at (x, 0, z).
    qel::Intersection PlaneHit(qel::ObjectBase& plane, double x, double z, qel::Ray& ray)
    {
        // The ray is handed back too, because shading needs the same ray that produced the hit.
        // Starting 5 above the plane, it meets it at depth 5.
        ray = qel::Ray(Vector3d(x, 5.0, z), Vector3d(0.0, -1.0, 0.0), qel::Ray::PrimaryRay);
        qel::Intersection hit;
        // An EXPECT, not an ASSERT: the fatal form returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(qel::Find_Intersection(&hit, &plane, ray, thread.get()));
        return hit;
    }

    // The unit sphere at the origin hit along +z, from outside or from its
    // centre (the back side).
    qel::Intersection SphereHit(qel::ObjectBase& sphere, bool fromInside, qel::Ray& ray)
    {
        // From z = -5 the ray meets the sphere at z = -1, where the outward normal (0, 0, -1)
        // faces it. From the centre it meets z = 1, where the outward normal points along the ray,
        // which makes it the back side.
        ray = qel::Ray(Vector3d(0.0, 0.0, fromInside ? 0.0 : -5.0), Vector3d(0.0, 0.0, 1.0),
                       qel::Ray::PrimaryRay);
        qel::Intersection hit;
        EXPECT_TRUE(qel::Find_Intersection(&hit, &sphere, ray, thread.get()));
        return hit;
    }

    // The colour the tracer adds for the object's textures at the hit.
    RGBFTColour Shade(qel::Intersection& hit, const qel::Ray& ray, RGBFTColour start = RGBFTColour())
    {
        // The second argument is the ADC bailout the weight tests rely on: weighted textures below
        // 0.01 are skipped. Each call gets a fresh ticket, so nothing carries over from the last
        // one.
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        // The start colour is a copy that serves as the in/out argument. If nothing is evaluated
        // it comes back just as it was given.
        Tracer().ComputeTextureColour(hit, start, ray, 1.0f, false, ticket);
        EXPECT_EQ(Tracer().CacheIndex(), -1) << "the cache level is left on the way out";
        return start;
    }

    // One texture evaluated at a plane hit at (x, 0, z).
    RGBFTColour One(const Texture_Struct* texture, double x, double z, bool shadow = false)
    {
        // The plane has no texture of its own and only supplies a hit. The texture goes straight
        // to the evaluation, passing by the choice of texture by side, the weighted lists and the
        // turning of the normal.
        ObjectPtr<qel::Plane> plane(new qel::Plane());
        qel::Ray ray;
        qel::Intersection hit = PlaneHit(*plane, x, z, ray);
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        qel::TextureVector warps;
        // A value no expectation contains, so a channel the evaluation fails to write, or adds to
        // instead of setting, shows up at once.
        RGBFTColour result(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
        Tracer().ComputeOneTextureColour(result, texture, warps, hit.point, Vector3d(0.0, 1.0, 0.0), ray,
                                         1.0f, hit, shadow, false, ticket);
        EXPECT_TRUE(warps.empty()) << "nested textures take their warps off the list again";
        return result;
    }

    // Null until Tracer() is first called, and reset whenever a test changes the quality or the
    // set of lights.
    std::unique_ptr<RecordingTrace> trace;
    // Textures the fixture must free. Those set directly on an object are left out, as they belong
    // to that object.
    std::vector<Texture_Struct*> owned;
};

// Compared for exact equality, not within a tolerance: without a texture no arithmetic at all may
// touch the colour.
TEST_F(TraceTextureTest, ObjectWithoutTexturesLeavesTheColour)
{
    ObjectPtr<qel::Sphere> sphere(new qel::Sphere());
    qel::Ray ray;
    qel::Intersection hit = SphereHit(*sphere, false, ray);
    const RGBFTColour before(0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    EXPECT_EQ(Shade(hit, ray, before), before);
    EXPECT_TRUE(Tracer().lit.empty());
}

// Whichever side is hit, both normals must end up against the ray, which runs along +z, hence -1
// in every case. From inside, the outward normal is +1 and has to be turned; without an interior
// texture the outer one serves both sides.
TEST_F(TraceTextureTest, BackSideUsesTheInteriorTextureAndFacesTheNormalToTheRay)
{
    struct Case
    {
        std::string name;
        bool fromInside;
        bool withInteriorTexture;
        float expectedRed, expectedBlue;
        double normalZ;
    };
    const std::vector<Case> cases = {
        {"front, interior texture unused", false, true, 1.0f, 0.0f, -1.0},
        {"back with interior texture", true, true, 0.0f, 1.0f, -1.0},
        {"back without interior texture", true, false, 1.0f, 0.0f, -1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ObjectPtr<qel::Sphere> sphere(new qel::Sphere());
        sphere->texture = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f, 0.0f, 0.0f));
        if (c.withInteriorTexture)
            sphere->interiorTexture = PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f, 0.0f, 0.0f));
        qel::Ray ray;
        qel::Intersection hit = SphereHit(*sphere, c.fromInside, ray);
        const RGBFTColour colour = Shade(hit, ray);
        ExpectColour(colour, {c.expectedRed, 0.0f, c.expectedBlue, 0.0f, 0.0f});
        EXPECT_NEAR(hit.normal.z(), c.normalZ, 1e-12);
        EXPECT_NEAR(hit.perturbedNormal.z(), c.normalZ, 1e-12);
    }
}

TEST_F(TraceTextureTest, InvertedObjectTurnsTheNormalBeforeFacingIt)
{
    // The turned normal still faces the ray: the hit counts as the back side.
    ObjectPtr<qel::Sphere> sphere(new qel::Sphere());
    // The outward normal at z = -1 is -1; inversion makes it +1, along the ray, so the hit takes
    // the interior texture. Facing the ray then turns it back to -1.
    sphere->Flags |= qel::FLAG_INVERTED;
    sphere->texture = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    sphere->interiorTexture = PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f, 0.0f, 0.0f));
    qel::Ray ray;
    qel::Intersection hit = SphereHit(*sphere, false, ray);
    ExpectColour(Shade(hit, ray), {0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
    EXPECT_NEAR(hit.normal.z(), -1.0, 1e-12);
}

// Green and blue come from the clear entry alone: 0.25 x 1. Transmit is 0.75 x 0 + 0.25 x 1 =
// 0.25. The red layer's filter would give 0.75 x 0.5 = 0.375 if it were summed, but the filter
// stays 0.
TEST_F(TraceTextureTest, WeightedTexturesSumColourAndTransmitButNotFilter)
{
    // Component textures, and cutaway textures of an untextured object;
    // a weight below the ADC bailout (0.01) is skipped, and so is a null
    // texture.
    Texture_Struct* red = Own(PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f, 0.5f, 0.0f)));
    // A texture without a pattern counts as white with transmit 1 and is never lit, so it adds to
    // the sum without appearing in the record.
    Texture_Struct* clear = Own(qel::Create_Texture());
    clear->pattern.type = qel::NoPattern;
    Texture_Struct* green = Own(PlainTexture(RGBFTColour(0.0f, 1.0f, 0.0f, 0.0f, 0.0f)));
    // Both flags lead to the same question to the object, so one list and one set of expected
    // numbers serve for the two.
    for (unsigned int flag : {qel::FLAG_COMPONENT_TEXTURES, qel::FLAG_CUTAWAY_TEXTURES})
    {
        SCOPED_TRACE(flag);
        ObjectPtr<ComponentSphere> sphere(new ComponentSphere());
        sphere->Flags |= flag;
        sphere->list = {qel::WeightedTexture(0.75f, red), qel::WeightedTexture(0.25f, clear),
                        qel::WeightedTexture(0.005f, green), qel::WeightedTexture(0.5f, nullptr)};
        qel::Ray ray;
        qel::Intersection hit = SphereHit(*sphere, false, ray);
        // The tracer outlives the loop's first turn and would still hold that turn's record.
        Tracer().lit.clear();
        // The red layer, filter 0.5, lights at half strength: 0.75 x 0.5 + 0.25.
        ExpectColour(Shade(hit, ray), {0.625f, 0.25f, 0.25f, 0.0f, 0.25f});
        // Asking twice would append the list twice and double the colour.
        EXPECT_EQ(sphere->asked, 1);
        ASSERT_EQ(Tracer().lit.size(), 1u) << "only the red layer is lit";
        EXPECT_EQ(Tracer().lit[0].texture, red);
    }
}

TEST_F(TraceTextureTest, PatternedTextureBlendsTheEntriesAroundTheValue)
{
    Texture_Struct* red = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    Texture_Struct* green = PlainTexture(RGBFTColour(0.0f, 1.0f, 0.0f, 0.0f, 0.0f));
    Texture_Struct* blue = PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f, 0.0f, 0.0f));
    Texture_Struct* t = Own(Gradient(Vector3d(1.0, 0.0, 0.0), {{0.0f, red}, {0.5f, green}, {1.0f, blue}}));

    struct Case
    {
        double x;
        std::vector<const Texture_Struct*> lit;
        std::vector<float> colour;
    };
    const std::vector<Case> cases = {
        {0.5, {green}, {0.0f, 1.0f, 0.0f, 0.0f, 0.0f}},
        {0.25, {green, red}, {0.5f, 0.5f, 0.0f, 0.0f, 0.0f}},
        {0.625, {blue, green}, {0.0f, 0.75f, 0.25f, 0.0f, 0.0f}},
        {0.0, {red}, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.x);
        Tracer().lit.clear();
        ExpectColour(One(t, c.x, 0.3), c.colour);
        ASSERT_EQ(Tracer().lit.size(), c.lit.size());
        // The order matters as well: the entry above the value is lit before the one below it.
        for (std::size_t i = 0; i < c.lit.size(); ++i)
            EXPECT_EQ(Tracer().lit[i].texture, c.lit[i]);
    }
}

TEST_F(TraceTextureTest, HalfwayBetweenRedAndBlueIsPurple)
{
    // With entries at 0 and 1 the blend weight is x itself, so x = 0.5 takes half of each.
    Texture_Struct* t =
        Own(Gradient(Vector3d(1.0, 0.0, 0.0), {{0.0f, PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f))},
                                               {1.0f, PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f))}}));
    ExpectColour(One(t, 0.5, 0.0), {0.5f, 0.0f, 0.5f, 0.0f, 0.0f});
}

// The filter is 1 here too, because a single evaluation returns all five channels; only the sum
// over an object's weighted textures leaves the filter out.
TEST_F(TraceTextureTest, TypeZeroTextureIsWhiteAndFullyTransparent)
{
    Texture_Struct* t = Own(qel::Create_Texture());
    t->pattern.type = qel::NoPattern;
    ExpectColour(One(t, 0.0, 0.0), {1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
}

// Weights are the values divided by their sum: 1 and 3 give 1/4 red and 3/4 blue. The pair 1 and
// -1 shows that the sum has to be tested, not the single values, as neither of them is 0.
TEST_F(TraceTextureTest, AveragedTextureWeighsEntriesByTheirValues)
{
    struct Case
    {
        std::string name;
        float first, second;
        std::vector<float> colour;
    };
    // Values that sum to zero average to black rather than dividing by it.
    const std::vector<Case> cases = {
        {"1:3", 1.0f, 3.0f, {0.25f, 0.0f, 0.75f, 0.0f, 0.0f}},
        {"both 0", 0.0f, 0.0f, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"1 and -1", 1.0f, -1.0f, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Texture_Struct* t =
            Own(Mapped(qel::AveragePattern, {{c.first, PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f))},
                                             {c.second, PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f))}}));
        const RGBFTColour colour = One(t, 0.0, 0.0);
        ExpectColour(colour, c.colour);
    }
}

// The incoming red of 0.8 is shared out by weight. The average gives 0.8 x 1/4 = 0.2 and 0.8 x 3/4
// = 0.6; the gradient at 0.25 gives the upper entry 0.2 and the lower one 0.6. With a weight sum
// of 0 no texture is reached.
TEST_F(TraceTextureTest, PhotonPassSplitsTheIncomingColourByTheBlendWeights)
{
    Texture_Struct* a = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f));
    Texture_Struct* b = PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f));
    Texture_Struct* c = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f));
    Texture_Struct* d = PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f));
    Texture_Struct* e = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f));
    Texture_Struct* f = PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f));
    Texture_Struct* averaged = Own(Mapped(qel::AveragePattern, {{1.0f, a}, {3.0f, b}}));
    Texture_Struct* zeroSum = Own(Mapped(qel::AveragePattern, {{0.0f, c}, {0.0f, d}}));
    Texture_Struct* patterned = Own(Gradient(Vector3d(1.0, 0.0, 0.0), {{0.0f, e}, {1.0f, f}}));

    struct Case
    {
        std::string name;
        const Texture_Struct* texture;
        // Each lit texture with the red of the photon colour it received.
        std::vector<std::pair<const Texture_Struct*, float>> lit;
    };
    const std::vector<Case> cases = {
        {"averaged 1:3", averaged, {{a, 0.2f}, {b, 0.6f}}},
        {"averaged, values summing to 0", zeroSum, {}},
        {"patterned at 0.25", patterned, {{f, 0.2f}, {e, 0.6f}}},
    };
    Tracer().photonPass = true;
    for (const Case& cs : cases)
    {
        SCOPED_TRACE(cs.name);
        ObjectPtr<qel::Plane> plane(new qel::Plane());
        // The plane takes its own reference, since the texture is also on the fixture's list: the
        // plane gives up one when it is destroyed and TearDown the other.
        plane->texture = qel::Copy_Texture_Pointer(const_cast<Texture_Struct*>(cs.texture));
        qel::Ray ray;
        qel::Intersection hit = PlaneHit(*plane, 0.25, 0.0, ray);
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        RGBFTColour photon(0.8f, 0.4f, 0.2f, 0.0f, 0.0f);
        Tracer().lit.clear();
        Tracer().ComputeTextureColour(hit, photon, ray, 1.0f, true, ticket);
        // The caller's photon colour must survive: the shares are worked out in other variables,
        // not in the one passed in.
        ExpectColour(photon, {0.8f, 0.4f, 0.2f, 0.0f, 0.0f});
        ASSERT_EQ(Tracer().lit.size(), cs.lit.size());
        for (std::size_t i = 0; i < cs.lit.size(); ++i)
        {
            EXPECT_EQ(Tracer().lit[i].texture, cs.lit[i].first);
            EXPECT_NEAR(Tracer().lit[i].incoming.red(), cs.lit[i].second, 1e-6f);
        }
    }
}

TEST_F(TraceTextureTest, UvMappingEvaluatesTexturesAtTheSurfaceCoordinates)
{
    // The gradient x + z reads 0.75 at the hit (0.25, 0, 0.5) and 0.25 at
    // its surface coordinates (0.25, 0, 0).
    auto texture = [this]
    {
        // Every call builds a new texture, since each ends up with a different owner. Red at 0 and
        // blue at 1 let the blue channel show the pattern value directly.
        return Gradient(Vector3d(1.0, 0.0, 1.0), {{0.0f, PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f))},
                                                  {1.0f, PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f))}});
    };
    {
        ObjectPtr<qel::Plane> plane(new qel::Plane());
        plane->texture = texture();
        qel::Ray ray;
        qel::Intersection hit = PlaneHit(*plane, 0.25, 0.5, ray);
        ExpectColour(Shade(hit, ray), {0.25f, 0.0f, 0.75f, 0.0f, 0.0f});
    }
    {
        ObjectPtr<qel::Plane> plane(new qel::Plane());
        plane->Flags |= qel::FLAG_UV_MAPPING;
        plane->texture = texture();
        qel::Ray ray;
        qel::Intersection hit = PlaneHit(*plane, 0.25, 0.5, ray);
        // Values the plane would not give at this point, so the check below can tell that shading
        // worked out the coordinates and stored them.
        hit.uv = qel::Vector2d(-1.0, -1.0);
        ExpectColour(Shade(hit, ray), {0.75f, 0.0f, 0.25f, 0.0f, 0.0f});
        EXPECT_EQ(hit.uv.x(), 0.25) << "the surface coordinates are kept in the hit";
    }
    {
        // A uv_mapping texture evaluates its first entry at (u, v, 0).
        Texture_Struct* t = Own(Mapped(qel::UVMappingPattern, {{0.0f, texture()}}));
        ExpectColour(One(t, 0.25, 0.5), {0.75f, 0.0f, 0.25f, 0.0f, 0.0f});
    }
}

// The pixel's palette index selects the material by its place in the linked list: index 0 is the
// first, red, and index 1 the second, blue. The left half of the image therefore shows blue and
// the right half red.
TEST_F(TraceTextureTest, MaterialMapShadesTheMaterialOfItsPixelAtTheWarpedPoint)
{
    // Two columns: palette index 1 on the left, 0 on the right.
    Texture_Struct* red = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f));
    Texture_Struct* blue = PlainTexture(RGBFTColour(0.0f, 0.0f, 1.0f));
    Texture_Struct* map = Own(qel::Create_Texture());
    map->pattern.type = qel::BitmapPattern;
    map->pattern.vals.image =
        qel_test::ImageRecord(qel_test::PaletteImage(2, 1, {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}, {1, 0}));
    // The materials form one chain starting at the map, and the count has to match its length.
    // Only the map is registered with Own, as the chain belongs to it.
    map->materials = red;
    red->next_material = blue;
    map->material_count = 2;

    struct Case
    {
        double x;
        const Texture_Struct* lit;
        std::vector<float> colour;
    };
    const Case cases[] = {
        {0.25, blue, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}},
        {0.75, red, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.x);
        Tracer().lit.clear();
        ExpectColour(One(map, c.x, 0.3), c.colour);
        ASSERT_EQ(Tracer().lit.size(), 1u);
        EXPECT_EQ(Tracer().lit[0].texture, c.lit);
    }

    // Moved half a unit along x, the left of the image lies under x = 0.75.
    const double half[3] = {0.5, 0.0, 0.0};
    // The shift moves the image by +0.5, so x = 0.75 looks up 0.75 - 0.5 = 0.25, the left pixel
    // with index 1.
    qel::Translate_Tpattern(&map->pattern, half);
    Tracer().lit.clear();
    ExpectColour(One(map, 0.75, 0.3), {0.0f, 0.0f, 1.0f, 0.0f, 0.0f});

    // The photon pass reaches the chosen material with the photon's colour.
    ObjectPtr<qel::Plane> plane(new qel::Plane());
    plane->texture = qel::Copy_Texture_Pointer(map);
    qel::Ray ray;
    // The map is still shifted here: x = 0.25 looks up -0.25, which the repeating image wraps to
    // 0.75, the right pixel with index 0. That is why red is expected and not blue.
    qel::Intersection hit = PlaneHit(*plane, 0.25, 0.0, ray);
    qel::Trace::TraceTicket ticket(5, 0.01, false);
    RGBFTColour photon(0.8f, 0.4f, 0.2f, 0.0f, 0.0f);
    Tracer().photonPass = true;
    Tracer().lit.clear();
    Tracer().ComputeTextureColour(hit, photon, ray, 1.0f, true, ticket);
    ASSERT_EQ(Tracer().lit.size(), 1u);
    EXPECT_EQ(Tracer().lit[0].texture, red);
    EXPECT_NEAR(Tracer().lit[0].incoming.red(), 0.8f, 1e-6f);
    EXPECT_EQ(Tracer().CacheIndex(), -1);
    // The earlier evaluations in this test passed in a warp list of their own; only this last call
    // goes through the object's textures and borrows one, hence exactly 1.
    EXPECT_EQ(Tracer().PooledWarpLists(), 1u) << "the borrowed warp list went back to its pool";
}

TEST_F(TraceTextureTest, EachTextureLevelHasItsOwnUntestedLightColourCache)
{
    // Nested 30 deep, past the levels a tracer starts with; shaded twice,
    // so that the second time finds the levels the first marked tested.
    thread->lightSources.push_back(new qel::LightSource());
    // Two lights, so each level must hold two entries. They have to be in place before Tracer() is
    // first called, because the caches are sized by the thread's lights.
    thread->lightSources.push_back(new qel::LightSource());
    ObjectPtr<qel::Sphere> sphere(new qel::Sphere());
    sphere->texture = PlainTexture(RGBFTColour(1.0f, 0.0f, 0.0f));
    qel::Ray ray;
    qel::Intersection hit = SphereHit(*sphere, false, ray);
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass);
        // Set anew in each pass, as the first one counts it down to 0. The tracer itself is kept,
        // and with it the marks the first pass left in the levels.
        Tracer().nest = 30;
        Tracer().levels.clear();
        Shade(hit, ray);
        ASSERT_EQ(Tracer().levels.size(), 30u);
        for (int i = 0; i < 30; ++i)
        {
            // The index must rise by exactly one per nesting; a level used twice would mix the
            // light colours of two different points.
            EXPECT_EQ(Tracer().levels[std::size_t(i)].first, i);
            EXPECT_TRUE(Tracer().levels[std::size_t(i)].second) << "level " << i;
        }
        // 30 levels are recorded with nest above 0, and the innermost evaluation, with nest at 0,
        // needs one more: indices 0 to 30 make 31.
        EXPECT_GT(Tracer().CacheLevels(), 30u);
    }
}

// The first case meets all three conditions and each later case takes one of them away: the
// quality bit 0x80, the interior on the ray, the hollow interior.
TEST_F(TraceTextureTest, InteriorMediaActOnHollowRaysOnlyWithMediaQuality)
{
    struct Case
    {
        std::string name;
        unsigned int quality;
        bool inInterior, hollow;
        int calls;
    };
    const std::vector<Case> cases = {
        {"hollow ray in an interior", kFullQuality, true, true, 1},
        {"media quality off", kFullQuality & ~0x80u, true, true, 0},
        {"no interior", kFullQuality, false, true, 0},
        {"interior not hollow", kFullQuality, true, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The quality is fixed when the tracer is built, so each case needs a new one.
        trace.reset();
        media.interiorCalls = 0;
        ObjectPtr<qel::Sphere> sphere(new qel::Sphere());
        // A texture without a pattern needs no light and gives a known colour, white with transmit
        // 1, for the media to act on.
        sphere->texture = qel::Create_Texture();
        sphere->texture->pattern.type = qel::NoPattern;
        qel::Ray ray;
        qel::Intersection hit = SphereHit(*sphere, true, ray);
        qel::Interior interior;
        interior.hollow = c.hollow ? 1 : 0;
        if (c.inInterior)
            ray.AppendInterior(&interior);
        // Builds the tracer with the case's quality; the default argument would ask for full
        // quality.
        Tracer(c.quality);
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        RGBFTColour colour;
        trace->ComputeTextureColour(hit, colour, ray, 1.0f, false, ticket);
        EXPECT_EQ(media.interiorCalls, c.calls);
        const float expected = c.calls == 1 ? 0.5f : 1.0f;
        // The filter is 0 although the texture alone has filter 1: the sum over an object's
        // textures does not carry it.
        ExpectColour(colour, {expected, expected, expected, 0.0f, expected});
    }
    // Checked once after the loop, as this count is not reset between cases: none of them may use
    // the other overloads.
    EXPECT_EQ(media.otherCalls, 0);
}

// The result is the light let through: pigment x filter plus transmit in each colour, with filter
// 1 and transmit 0 as fixed marks. Transmit 0.5 gives an even 0.5 whatever the pigment, and an
// opaque layer gives black.
TEST_F(TraceTextureTest, ShadowRayKeepsThePigmentFilterColour)
{
    struct Case
    {
        std::string name;
        RGBFTColour pigment;
        float caustics;
        std::vector<float> filter;
    };
    // The ray meets the plane head on: |n . d| = 1, so caustics double it.
    const std::vector<Case> cases = {
        {"filter 1", RGBFTColour(1.0f, 0.5f, 0.0f, 1.0f, 0.0f), 0.0f, {1.0f, 0.5f, 0.0f, 1.0f, 0.0f}},
        {"transmit 0.5", RGBFTColour(1.0f, 0.5f, 0.0f, 0.0f, 0.5f), 0.0f, {0.5f, 0.5f, 0.5f, 1.0f, 0.0f}},
        {"opaque", RGBFTColour(1.0f, 0.5f, 0.0f, 0.0f, 0.0f), 0.0f, {0.0f, 0.0f, 0.0f, 1.0f, 0.0f}},
        {"caustics", RGBFTColour(1.0f, 0.5f, 0.0f, 1.0f, 0.0f), 3.0f, {2.0f, 1.0f, 0.0f, 1.0f, 0.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ObjectPtr<qel::Plane> plane(new qel::Plane());
        plane->interior = new qel::Interior();
        plane->interior->caustics = c.caustics;
        qel::Ray ray;
        qel::Intersection hit = PlaneHit(*plane, 0.0, 0.0, ray);
        Texture_Struct* layer = Own(PlainTexture(c.pigment));
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        qel::TextureVector warps;
        RGBFTColour result;
        // The same entry point as for visible rays; the first flag after the hit marks the shadow
        // ray and switches from lighting to the filter colour.
        Tracer().ComputeOneTextureColour(result, layer, warps, hit.point, Vector3d(0.0, 1.0, 0.0), ray, 0.0f,
                                         hit, true, false, ticket);
        ExpectColour(result, c.filter);
    }
    EXPECT_TRUE(Tracer().lit.empty()) << "a shadow ray lights nothing";
}

TEST_F(TraceTextureTest, InteriorFadeIsExponentialFromPower1000AndRationalBelow)
{
    // Depth 4 inside the interior, fade distance 2.
    const float fadeColour[3] = {0.5f, 0.25f, 0.0f};
    struct Case
    {
        std::string name;
        float power;
        bool rayInside;
        RGBColour expected;
        // Last in the struct with a default, so that only the cases with a negative distance have
        // to name it.
        float fadeDistance = 2.0f;
    };
    // Depth over distance is 4 / 2 = 2, so the exponent is (colour - 1) x 2: e^-1 = 0.368 for red,
    // e^-1.5 = 0.223 for green and e^-2 = 0.135 for blue.
    auto exponential = [&](int i) { return float(std::exp((fadeColour[i] - 1.0) * 2.0)); };
    // The share lost is divided by 1 + 2^3 = 9 and the fade colour is the floor: red 0.5 / 9 + 0.5
    // = 0.556, green 0.75 / 9 + 0.25 = 0.333, blue 1 / 9 = 0.111.
    auto rational = [&](int i)
    { return float((1.0 - fadeColour[i]) / (1.0 + std::pow(2.0, 3.0)) + fadeColour[i]); };
    // A power of 0 or below switches fading off. So does a ray that does not list the interior: it
    // is not enough that the object hit has one.
    const std::vector<Case> cases = {
        {"power 1000", 1000.0f, true, RGBColour(exponential(0), exponential(1), exponential(2))},
        {"power 3", 3.0f, true, RGBColour(rational(0), rational(1), rational(2))},
        {"power 0", 0.0f, true, RGBColour(1.0f)},
        {"power -3", -3.0f, true, RGBColour(1.0f)},
        {"ray outside the interior", 1000.0f, false, RGBColour(1.0f)},
        // A negative fade distance fades by its size, never giving the
        // power of a negative number.
        {"negative distance, power 3", 3.0f, true, RGBColour(rational(0), rational(1), rational(2)), -2.0f},
        {"negative distance, power 1.5", 1.5f, true,
         RGBColour(float((1.0 - 0.5) / (1.0 + std::pow(2.0, 1.5)) + 0.5),
                   float((1.0 - 0.25) / (1.0 + std::pow(2.0, 1.5)) + 0.25),
                   float(1.0 / (1.0 + std::pow(2.0, 1.5)))),
         -2.0f},
        {"negative distance, power 1000", 1000.0f, true,
         RGBColour(exponential(0), exponential(1), exponential(2)), -2.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ObjectPtr<qel::Sphere> sphere(new qel::Sphere());
        sphere->interior = new qel::Interior();
        sphere->interior->fade_distance = c.fadeDistance;
        sphere->interior->fade_power = c.power;
        for (int i = 0; i < 3; ++i)
            sphere->interior->fade_colour[i] = fadeColour[i];
        // The ray starts at z = 1 inside the sphere and leaves it at z = 5, which gives the depth
        // of 4 that the expected values are built on.
        sphere->radius = 5.0;
        qel::Ray ray(Vector3d(0.0, 0.0, 1.0), Vector3d(0.0, 0.0, 1.0));
        if (c.rayInside)
            ray.AppendInterior(sphere->interior);
        qel::Intersection hit;
        ASSERT_TRUE(qel::Find_Intersection(&hit, sphere.get(), ray, thread.get()));
        ASSERT_NEAR(hit.depth, 4.0, 1e-12);
        // White with filter 1 lets everything through, so the result is the fade factor alone.
        Texture_Struct* layer = Own(PlainTexture(RGBFTColour(1.0f, 1.0f, 1.0f, 1.0f, 0.0f)));
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        qel::TextureVector warps;
        RGBFTColour result;
        Tracer().ComputeShadowTexture(result, layer, warps, hit.point, Vector3d(0.0, 0.0, -1.0), ray, hit);
        ExpectColour(result, {c.expected.red(), c.expected.green(), c.expected.blue(), 1.0f, 0.0f});
    }
}

// The first-stage lighting of plain layers.
class TraceLightingTest : public TraceTextureTest
{
protected:
    // A point light at the position, in the thread's light list.
    qel::LightSource* AddLight(const Vector3d& at, const RGBColour& colour)
    {
        // The light joins the thread's list, where ClearLights later destroys it. Add lights
        // before the tracer exists, since its caches are sized by their number; the pointer
        // returned is for further settings such as the light type.
        qel::LightSource* light = new qel::LightSource();
        light->center = at;
        light->colour = colour;
        thread->lightSources.push_back(light);
        return light;
    }

    // Drops the thread's lights and the tracer sized for them.
    void ClearLights()
    {
        // The tracer goes first, as it is sized for the lights about to be destroyed. The list is
        // emptied last so that no dead pointer stays in it.
        trace.reset();
        for (qel::LightSource* light : thread->lightSources)
            qel::Destroy_Object(light);
        thread->lightSources.clear();
    }

    // The plain layer list lit at the plane's hit at the origin, seen from
    // above.
    RGBFTColour Lit(Texture_Struct* layers, qel::ObjectBase* object = nullptr)
    {
        // The plane always supplies the hit geometry. A given object only replaces it as the owner
        // of the hit, which is where the local lights and the light group flag are read.
        ObjectPtr<qel::Plane> plane(new qel::Plane());
        qel::ObjectBase* hitObject = object != nullptr ? object : plane.get();
        qel::Ray ray;
        qel::Intersection hit = PlaneHit(*plane, 0.0, 0.0, ray);
        hit.object = hitObject;
        qel::Trace::TraceTicket ticket(5, 0.01, false);
        qel::TextureVector warps;
        RGBFTColour result(9.0f, 9.0f, 9.0f, 9.0f, 9.0f);
        // Own takes the layers here, so a test passes a new list to each call and does not
        // register it itself. They are on the list before the evaluation starts, so they are freed
        // even if it throws.
        Tracer().ComputeOneTextureColour(result, Own(layers), warps, hit.point, Vector3d(0.0, 1.0, 0.0), ray,
                                         1.0f, hit, false, false, ticket);
        return result;
    }
};

// Channel by channel, 0.2 x 0.5 = 0.1, 0.4 x 1 = 0.4 and 0.8 x 0.25 = 0.2. The light straight
// above must add nothing, as the layer's finish has no diffuse part by default.
TEST_F(TraceLightingTest, FlatFinishGivesPigmentTimesAmbientLight)
{
    scene->ambientLight = RGBColour(0.5f, 1.0f, 0.25f);
    AddLight(Vector3d(0.0, 10.0, 0.0), RGBColour(1.0f));
    ExpectColour(Lit(PlainTexture(RGBFTColour(0.2f, 0.4f, 0.8f))), {0.1f, 0.4f, 0.2f, 0.0f, 0.0f});
}

TEST_F(TraceLightingTest, PointLightGivesDiffuseByTheCosine)
{
    struct Case
    {
        std::string name;
        Vector3d light;
        float diffuse, diffuseBack, brilliance;
        float factor;
    };
    // The light at (3, 4, 0) is 5 away, at a cosine of 0.8.
    const std::vector<Case> cases = {
        {"overhead", Vector3d(0.0, 2.0, 0.0), 1.0f, 0.0f, 1.0f, 1.0f},
        {"slanted", Vector3d(3.0, 4.0, 0.0), 1.0f, 0.0f, 1.0f, 0.8f},
        {"brilliance 2", Vector3d(3.0, 4.0, 0.0), 1.0f, 0.0f, 2.0f, 0.64f},
        {"half diffuse", Vector3d(3.0, 4.0, 0.0), 0.5f, 0.0f, 1.0f, 0.4f},
        {"behind", Vector3d(3.0, -4.0, 0.0), 1.0f, 0.0f, 1.0f, 0.0f},
        {"behind, diffuse_back", Vector3d(3.0, -4.0, 0.0), 1.0f, 0.5f, 1.0f, 0.4f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Takes the tracer away along with the last case's light, so the next one is built for the
        // light added below.
        ClearLights();
        AddLight(c.light, RGBColour(1.0f, 0.5f, 1.0f));
        Texture_Struct* layer = PlainTexture(RGBFTColour(0.5f, 1.0f, 0.25f), 0.0f, c.diffuse);
        layer->finish->diffuse_back = c.diffuseBack;
        layer->finish->brilliance = c.brilliance;
        const RGBFTColour lit = Lit(layer);
        // Pigment times light colour gives 0.5 x 1, 1 x 0.5 and 0.25 x 1, each scaled by the
        // case's factor.
        ExpectColour(lit, {0.5f * c.factor, 0.5f * c.factor, 0.25f * c.factor, 0.0f, 0.0f});
    }
}

TEST_F(TraceLightingTest, LightsWithoutADirectionFromThePointBringNothing)
{
    // A point light at the lit point itself, and a cylinder light whose
    // axis has no length: no direction, so no light (and no NaN).
    AddLight(Vector3d(0.0, 0.0, 0.0), RGBColour(1.0f));
    qel::LightSource* cylinder = AddLight(Vector3d(0.0, 2.0, 0.0), RGBColour(1.0f));
    cylinder->light_type = qel::CylinderSource;
    // Aiming the cylinder at its own centre leaves its axis with length 0, though the light itself
    // hangs properly above the point.
    cylinder->points_at = cylinder->center;
    // An ordinary light after the two without direction: its green must still arrive, so those two
    // are passed over and do not end the loop over the lights.
    AddLight(Vector3d(0.0, 2.0, 0.0), RGBColour(0.0f, 0.5f, 0.0f));
    ExpectColour(Lit(PlainTexture(RGBFTColour(1.0f), 0.0f, 1.0f)), {0.0f, 0.5f, 0.0f, 0.0f, 0.0f});
}

TEST_F(TraceLightingTest, LightGroupMembersSeeOnlyTheirOwnLights)
{
    AddLight(Vector3d(0.0, 2.0, 0.0), RGBColour(1.0f, 0.0f, 0.0f));
    // The test keeps this light and the member only points to it. Declared first, it is destroyed
    // after the member.
    ObjectPtr<qel::LightSource> local(new qel::LightSource());
    local->center = Vector3d(0.0, 3.0, 0.0);
    local->colour = RGBColour(0.0f, 0.0f, 1.0f);

    ObjectPtr<qel::Plane> member(new qel::Plane());
    member->localLights.push_back(local.get());
    // Without the flag the member sees both the scene's red light and its own blue one.
    ExpectColour(Lit(PlainTexture(RGBFTColour(1.0f, 1.0f, 1.0f), 0.0f, 1.0f), member.get()),
                 {1.0f, 0.0f, 1.0f, 0.0f, 0.0f});
    // The flag shuts out the thread's lights, so only the blue local light is left.
    member->Flags |= qel::FLAG_LIGHT_GROUP_ONLY;
    ExpectColour(Lit(PlainTexture(RGBFTColour(1.0f, 1.0f, 1.0f), 0.0f, 1.0f), member.get()),
                 {0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
}

// The axis points along +x while the lit point lies straight below the light, so the cosine
// between them is 0, under the falloff of 0.8, and nothing arrives.
TEST_F(TraceLightingTest, SpotlightConeExcludesThePoint)
{
    qel::LightSource* spot = AddLight(Vector3d(0.0, 2.0, 0.0), RGBColour(1.0f));
    spot->light_type = qel::SpotlightSource;
    spot->direction = Vector3d(1.0, 0.0, 0.0);
    spot->radius = 0.9;
    spot->falloff = 0.8;
    ExpectColour(Lit(PlainTexture(RGBFTColour(1.0f), 0.0f, 1.0f)), {0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
}

// A layer with transmit 1 shows nothing of its own and passes the lower green whole. With red
// filter 1, only the red part of the white below gets through. An opaque top hides the lower layer
// completely.
TEST_F(TraceLightingTest, LowerLayersShineThroughTheUpperOnes)
{
    struct Case
    {
        std::string name;
        RGBFTColour top, bottom;
        std::vector<float> colour;
    };
    const std::vector<Case> cases = {
        {"top transmit 1",
         RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, 1.0f),
         RGBFTColour(0.0f, 1.0f, 0.0f),
         {0.0f, 1.0f, 0.0f, 0.0f, 0.0f}},
        {"top red filter 1",
         RGBFTColour(1.0f, 0.0f, 0.0f, 1.0f, 0.0f),
         RGBFTColour(1.0f, 1.0f, 1.0f),
         {1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"top opaque",
         RGBFTColour(0.2f, 0.2f, 0.2f),
         RGBFTColour(1.0f, 1.0f, 1.0f),
         {0.2f, 0.2f, 0.2f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Texture_Struct* top = PlainTexture(c.top);
        qel::Set_Next_Layer(top, PlainTexture(c.bottom));
        ExpectColour(Lit(top), c.colour);
    }
}

TEST_F(TraceLightingTest, LayersBelowAnOpaqueLayerAreNotEvaluated)
{
    // The lower pigment fails if it is evaluated at all.
    auto layers = [this](float topTransmit)
    {
        Texture_Struct* top = PlainTexture(RGBFTColour(1.0f, 1.0f, 1.0f, 0.0f, topTransmit));
        Texture_Struct* bottom = PlainTexture(RGBFTColour(1.0f));
        // A pattern type the evaluation does not know and answers with an exception, which turns
        // any look at this layer into a visible failure.
        bottom->pigment->pattern.type = qel::PlainPattern + 200;
        qel::Set_Next_Layer(top, bottom);
        return top;
    };
    EXPECT_NO_THROW(Lit(layers(0.0f)));
    // The counter-check: with a clear top the lower layer is reached and does throw, so the
    // silence of the call before means that it was skipped.
    EXPECT_THROW(Lit(layers(1.0f)), qel_base::Exception);
}

// Pigment 0.5 times the layer's own share gives the value: 0.5 x 0.5 = 0.25 by the newer rule and
// 0.5 x (1 - 0.5 x 0.5) = 0.375 by the older. A version of 370 that was not set explicitly still
// follows the older one.
TEST_F(TraceLightingTest, AttenuationFollowsTheLanguageVersion)
{
    struct Case
    {
        std::string name;
        bool versionSet;
        int version;
        float value;
    };
    // Pigment 0.5 grey with filter 0.5: 1 - f - t = 0.5 from 3.70 on when
    // the version was set, 1 - (max x f + t) = 0.75 otherwise.
    const std::vector<Case> cases = {
        {"3.70 set", true, 370, 0.25f},
        {"3.70 not set", false, 370, 0.375f},
        {"3.60 set", true, 360, 0.375f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        scene->languageVersionSet = c.versionSet;
        scene->languageVersion = c.version;
        ExpectColour(Lit(PlainTexture(RGBFTColour(0.5f, 0.5f, 0.5f, 0.5f, 0.0f))),
                     {c.value, c.value, c.value, 0.0f, 0.0f});
    }
}

TEST_F(TraceLightingTest, NormalPerturbationNeedsItsQualityBit)
{
    // Light straight above: the plain normal gives the full diffuse, a
    // bumped one less.
    AddLight(Vector3d(0.0, 2.0, 0.0), RGBColour(1.0f));
    auto bumpy = []
    {
        Texture_Struct* layer = PlainTexture(RGBFTColour(1.0f), 0.0f, 1.0f);
        layer->tnormal = qel::Create_Tnormal();
        layer->tnormal->pattern.type = qel::BumpsPattern;
        layer->tnormal->amount = 1.0f;
        // Called once the pattern type and amount are in place, as it prepares the finished normal
        // for use.
        qel::Post_Tnormal(layer->tnormal);
        return layer;
    };
    // Built before Lit is called, which would otherwise make a tracer of full quality, bit 0x40
    // included.
    Tracer(kFullQuality & ~0x40u);
    ExpectColour(Lit(bumpy()), {1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
    trace.reset();
    Tracer(kFullQuality);
    // Only an upper bound: how far the bumps tilt the normal at this point is left open, but any
    // tilt lowers the cosine to the light straight above.
    EXPECT_LT(Lit(bumpy()).red(), 0.999f);
}

// Ambient gives 0.5 x 1 = 0.5 unless both conditions hold. When they do, it drops out and the
// fixture's radiosity adds nothing in its place, which leaves black.
TEST_F(TraceLightingTest, RadiosityReplacesAmbientOnlyWhenVersion370IsSet)
{
    struct Case
    {
        std::string name;
        bool radiosity, versionSet;
        float value;
    };
    const std::vector<Case> cases = {
        {"radiosity, 3.70 set", true, true, 0.0f},
        {"radiosity, version not set", true, false, 0.5f},
        {"no radiosity, 3.70 set", false, true, 0.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        scene->radiositySettingsEnabled = c.radiosity;
        scene->languageVersionSet = c.versionSet;
        ExpectColour(Lit(PlainTexture(RGBFTColour(0.5f, 0.5f, 0.5f))),
                     {c.value, c.value, c.value, 0.0f, 0.0f});
    }
}

// There is no light and no ambient, so all colour comes from pigment x emission: 0.5 x 1 and 1 x
// 0.5.
TEST_F(TraceLightingTest, EmissionAddsAndPigmentOnlyQualitySkipsLighting)
{
    Texture_Struct* glowing = PlainTexture(RGBFTColour(0.5f, 1.0f, 0.0f), 0.0f, 0.0f);
    glowing->finish->emission[0] = 1.0f;
    glowing->finish->emission[1] = 0.5f;
    ExpectColour(Lit(glowing), {0.5f, 0.5f, 0.0f, 0.0f, 0.0f});

    trace.reset();
    // Bit 0x1 returns the bare pigment. With ambient and diffuse at 0 any lighting would give
    // black, so the full colour shows that it was skipped. Filter and transmit come back as 0 and
    // do not weaken the colour.
    Tracer(kFullQuality | 0x1);
    ExpectColour(Lit(PlainTexture(RGBFTColour(0.5f, 1.0f, 0.0f, 0.5f, 0.5f), 0.0f, 0.0f)),
                 {0.5f, 1.0f, 0.0f, 0.0f, 0.0f});
}

} // namespace
