/*
 * Exercises what scene objects inherit from their base classes: construction defaults, the box
 * test, the choice of textures for a hit, the default surface coordinates, and building an object
 * from another with or without transfer. A box check first turns a ray into a direction code,
 * float origin and inverse direction with BBoxTestInputs, then hands these to Intersect_BBox. A
 * texture check builds an Intersection by hand and lets Determine_Textures append to a weighted
 * list, asking the hit's csgParent where the leaf has no suitable texture. The morph checks fill a
 * source with pointers to fixture members and compare addresses afterwards.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/objectbase.h"
#include "backend/texture/texture.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel_test::ScriptedObject;
using qel_test::ShapeTest;

typedef qel_test::Plain<qel::ObjectBase> PlainObject;
typedef qel_test::Plain<qel::CompoundObject> PlainCompound;

// Runs the default box test for a ray against the box from -1 to 1.
bool BoxTest(const qel::Vector3d& origin, const qel::Vector3d& direction,
             float maxDistance = std::numeric_limits<float>::infinity())
{
    PlainObject object(0);
    // Make_BBox takes the low corner and the three lengths, not two corners, so -1 with length 2
    // ends at 1.
    qel::Make_BBox(object.bbox, -1, -1, -1, 2, 2, 2);
    qel::ObjectBase::BBoxDirection code;
    float o[3], inverse[3];
    // Fills code, o and inverse, which hold no values before this call; Intersect_BBox works from
    // these rather than from the ray.
    qel::BBoxTestInputs(qel::Ray(origin, direction), code, o, inverse);
    return object.Intersect_BBox(code, o, inverse, maxDistance);
}

TEST(ObjectBaseTest, ConstructionDefaults)
{
    const PlainObject object(0x42);
    EXPECT_EQ(object.Type, 0x42);
    EXPECT_EQ(object.texture, nullptr);
    EXPECT_EQ(object.interiorTexture, nullptr);
    EXPECT_EQ(object.interior, nullptr);
    EXPECT_TRUE(object.boundedBy.empty() && object.clippedBy.empty() && object.localLights.empty());
    EXPECT_TRUE(object.bbox.IsUnbounded());
    EXPECT_EQ(object.objectTransform, nullptr);
    EXPECT_EQ(object.uvTransform, nullptr);
    // The default blink range runs between the lowest and the highest finite float, not between
    // infinities.
    EXPECT_EQ(object.blinkStart, -3.4028235e38f);
    EXPECT_EQ(object.blinkEnd, 3.4028235e38f);
    EXPECT_EQ(object.photonDensity, 0.0f);
    EXPECT_FALSE(object.hasRadiosityImportance);
    EXPECT_EQ(object.radiosityImportance, 0.0);
    EXPECT_EQ(object.Flags, 0u);

    // The compound constructor adds bit 0x4 to the type it is given: 0x4000 comes back as 0x4004.
    EXPECT_EQ(PlainCompound(0x4000).Type, 0x4004) << "a compound object carries its bit";
}

TEST(ObjectBaseTest, DefaultBoxTest)
{
    // Negative zero equals zero in comparisons, but its inverse is minus infinity rather than plus
    // infinity. A ray parallel to a pair of faces therefore gets another direction code for -0
    // than for 0, and both have to lead to the same answer.
    const double n0 = -0.0;
    struct Case
    {
        const char* name;
        qel::Vector3d origin;
        qel::Vector3d direction;
        bool passes;
    };
    // Rays lying in a face plane count as touching the box. For "diagonal past" the x slab spans
    // distances 4 to 6 and the z slab 1 to 3; the entry at 4 comes after the exit at 3, so it is
    // refused. The two "box ends at" rows show a least exit distance: a box left behind after 5e-5
    // is refused, one left after 0.5 passes.
    const std::vector<Case> cases = {
        {"along z through the middle", {0, 0, -5}, {0, 0, 1}, true},
        {"-0 x component", {0, 0, -5}, {n0, 0, 1}, true},
        {"-0 y component", {0.5, -0.5, -5}, {0, n0, 1}, true},
        {"-0 x and y, going down z", {0.5, 0.5, 5}, {n0, n0, -1}, true},
        {"along x", {-5, 0.9, 0.9}, {1, 0, 0}, true},
        {"parallel, beside the x faces", {2, 0, -5}, {0, 0, 1}, false},
        {"parallel with -0, beside the x faces", {2, 0, -5}, {n0, 0, 1}, false},
        {"parallel, below the y faces", {0, -1.5, -5}, {0, n0, 1}, false},
        {"in the top face plane", {0, 1, -5}, {0, 0, 1}, true},
        {"in the bottom face plane", {0, -1, -5}, {0, 0, 1}, true},
        {"in the right face plane", {1, 0, -5}, {0, 0, 1}, true},
        {"in the left face plane", {-1, 0, -5}, {0, 0, 1}, true},
        {"in the near face plane, along x", {-5, 0, -1}, {1, 0, 0}, true},
        {"diagonal through", {-5, -5, -5}, {1, 1, 1}, true},
        {"diagonal past", {-5, 0, -2}, {1, 0, 1}, false},
        {"moving away", {0, 0, 5}, {0, 0, 1}, false},
        {"starting inside", {0, 0, 0}, {0, 0, 1}, true},
        {"box ends at 5e-5", {0, 0, 1 - 5e-5}, {0, 0, 1}, false},
        {"box ends at 0.5", {0, 0, 0.5}, {0, 0, 1}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BoxTest(c.origin, c.direction), c.passes) << c.name;

    // The entry distance is 4, less the test's small widening: a maximum
    // short of it rejects, a larger one passes.
    EXPECT_FALSE(BoxTest({0, 0, -5}, {0, 0, 1}, 3.99f));
    // The limit concerns where the box is entered, not where it is left: the exit at distance 6
    // lies beyond 4.5 and the ray still passes.
    EXPECT_TRUE(BoxTest({0, 0, -5}, {0, 0, 1}, 4.5f));

    // A code above 7 is refused whatever the ray.
    PlainObject object(0);
    // The object keeps its unbounded default box, so code 0 passes with exactly the inputs that
    // code 8 is refused with. The difference can come from the code alone.
    const float o[3] = {0, 0, 0}, inverse[3] = {1, 1, 1};
    EXPECT_TRUE(object.Intersect_BBox(0, o, inverse, 10.0f));
    EXPECT_FALSE(object.Intersect_BBox(8, o, inverse, 10.0f));
}

// An object's own box test takes every ray aimed at an edge or a corner of
// its box, from near and far origins, whatever the float arithmetic rounds,
// and never refuses it for a maximum depth beyond the point.
TEST(ObjectBaseTest, DefaultBoxTestKeepsRaysThroughAnEdgeOrCorner)
{
    // The constant seed repeats the sequence from run to run, so the ray number in a failure
    // message identifies the same ray again.
    std::mt19937 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    PlainObject object(0);
    for (int i = 0; i < 20000; ++i)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            object.bbox.corner[axis] = static_cast<float>(20.0 * unit(random) - 10.0);
            // Every seventh box is flat in z, so its two z faces coincide and entry and exit there
            // fall on the same distance.
            object.bbox.lengths[axis] =
                i % 7 == 0 && axis == 2 ? 0.0f : static_cast<float>(5.0 * unit(random));
        }
        qel::Vector3d target;
        // Chooses the axis along which the target may slide; -1 leaves none free and gives a
        // corner. For example i = 3 aims at a corner, i = 4 at an edge along y and i = 5 at an
        // edge along z.
        const int along = i % 3 == 0 ? -1 : i % 3;
        for (int axis = 0; axis < 3; ++axis)
        {
            const double low = object.bbox.corner[axis];
            // The far face is summed in double, so the target does not take on the extra rounding
            // of a float sum.
            const double high = low + static_cast<double>(object.bbox.lengths[axis]);
            target[axis] = axis == along        ? low + unit(random) * (high - low)
                           : unit(random) < 0.5 ? low
                                                : high;
        }
        // Far origins lose more when converted to float: neighbouring floats are about 2.4e-4
        // apart near 3000, but about 1.9e-6 apart near 30.
        const double reach = i % 2 == 0 ? 30.0 : 3000.0;
        qel::Vector3d origin(reach * (2.0 * unit(random) - 1.0) + 0.1, reach * (2.0 * unit(random) - 1.0),
                             reach * (2.0 * unit(random) - 1.0));
        // Gives every fifth ray a direction component of zero, whose inverse is infinite. At i =
        // 15 the target is a corner and the ray runs within the plane of an x face; at i = 5 the
        // target is on an edge along z and the ray crosses that edge at a right angle.
        if (i % 5 == 0)
            origin[i % 3] = target[i % 3];
        const qel::Vector3d offset = target - origin;
        const double distance = offset.length();
        // An origin equal to the target has no direction, and dividing by the zero distance would
        // put NaN into the ray.
        if (distance == 0.0)
            continue;
        qel::ObjectBase::BBoxDirection code;
        float o[3], inverse[3];
        qel::BBoxTestInputs(qel::Ray(origin, offset / distance), code, o, inverse);
        // The maximum lies one part in ten thousand beyond the target. A box that is first met at
        // the target itself is therefore within reach and must be accepted.
        ASSERT_TRUE(object.Intersect_BBox(code, o, inverse, static_cast<float>(distance) * 1.0001f))
            << "ray " << i;
    }
}

TEST(ObjectBaseTest, DirectionCodeCountsNegativeInverseComponents)
{
    struct Case
    {
        qel::Vector3d direction;
        unsigned int code;
    };
    const double n0 = -0.0;
    // The code is a sum of sign bits: 4 for x, 2 for y and 1 for z. The sign is that of the
    // inverse component, which is why three negative zeros give 4 + 2 + 1 = 7 while three plain
    // zeros give 0.
    const std::vector<Case> cases = {{{1, 1, 1}, 0},  {{-1, 1, 1}, 4},   {{1, -1, 1}, 2},
                                     {{1, 1, -1}, 1}, {{n0, n0, n0}, 7}, {{0, 0, 0}, 0}};
    for (const Case& c : cases)
    {
        qel::ObjectBase::BBoxDirection code;
        float o[3], inverse[3];
        qel::BBoxTestInputs(qel::Ray(qel::Vector3d(), c.direction), code, o, inverse);
        EXPECT_EQ(code, c.code) << c.direction[0] << " " << c.direction[1] << " " << c.direction[2];
    }
}

class DetermineTexturesTest : public ShapeTest
{
protected:
    // The textures belong to the fixture and are destroyed once here, although several objects
    // within a test point to the same one.
    ~DetermineTexturesTest() override
    {
        qel::Destroy_Textures(outside);
        qel::Destroy_Textures(inside);
        qel::Destroy_Textures(parentTexture);
    }
    // Asks the object about a hit at the origin and returns what it appended to an initially empty
    // list. csgParent may be null, which stands for a leaf with nobody to ask.
    qel::WeightedTextureVector TexturesOf(qel::ObjectBase& object, qel::ObjectBase* csgParent,
                                          bool fromInside)
    {
        qel::Intersection hit(1.0, qel::Vector3d(0, 0, 0), &object);
        hit.csgParent = csgParent;
        qel::WeightedTextureVector list;
        object.Determine_Textures(&hit, fromInside, list, Thread());
        return list;
    }

    qel::Texture_Struct* outside = qel::Create_Texture();
    qel::Texture_Struct* inside = qel::Create_Texture();
    qel::Texture_Struct* parentTexture = qel::Create_Texture();
};

TEST_F(DetermineTexturesTest, LeafPicksItsOwnTexturesOrAsksItsParent)
{
    ScriptedObject parent;
    parent.texture = parentTexture;
    ScriptedObject both;
    both.texture = outside;
    both.interiorTexture = inside;
    ScriptedObject onlyInside;
    onlyInside.interiorTexture = inside;
    ScriptedObject bare;

    struct Case
    {
        const char* name;
        qel::ObjectBase* object;
        qel::ObjectBase* csgParent;
        bool fromInside;
        qel::Texture_Struct* expected;
    };
    // An interior texture does not serve a view from outside: with that one alone the question
    // goes on to csgParent, and without a parent the list stays empty instead of holding a null
    // texture.
    const std::vector<Case> cases = {
        {"seen from inside", &both, &parent, true, inside},
        {"seen from outside", &both, &parent, false, outside},
        {"interior texture only, from outside, asks the parent", &onlyInside, &parent, false, parentTexture},
        {"interior texture only, from outside, no parent", &onlyInside, nullptr, false, nullptr},
        {"untextured leaf asks its parent", &bare, &parent, true, parentTexture},
        {"untextured leaf without a parent", &bare, nullptr, false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qel::WeightedTextureVector list = TexturesOf(*c.object, c.csgParent, c.fromInside);
        if (c.expected == nullptr)
        {
            EXPECT_TRUE(list.empty());
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].texture, c.expected);
        EXPECT_EQ(list[0].weight, 1.0f);
    }
}

// A CSG-like parent that asks its compound children and reads its leaves'
// textures itself, as CSG objects answer for an untextured leaf.
class AskingParent : public PlainCompound
{
public:
    AskingParent() : PlainCompound(qel::IS_CSG_OBJECT) {}
    void Determine_Textures(qel::Intersection* hit, bool fromInside, qel::WeightedTextureVector& list,
                            qel::SceneThreadData* thread) override
    {
        ++asked;
        // Bounds the recursion, so a child that keeps asking back ends in a wrong count in the
        // test rather than in a stack overflow.
        if (asked > 10)
            return; // asked back without end
        // The same hit is passed down, and its csgParent still names this parent. A compound child
        // that answered like an untextured leaf would call straight back into this method.
        for (qel::ObjectBase* child : children)
        {
            if (child->IsCompound())
                child->Determine_Textures(hit, fromInside, list, thread);
            else if (child->texture != nullptr)
                list.push_back(qel::WeightedTexture(1.0f, child->texture));
        }
    }
    int asked = 0;
};

// bareLeaf is the object hit and not one of the children. Having no texture, it asks the parent
// once; the parent gets nothing from the light and finds the texture on its other child.
TEST_F(DetermineTexturesTest, CompoundChildNeverHandsTheQuestionBackUp)
{
    AskingParent parent;
    qel::LightSource light;
    ScriptedObject textured;
    textured.texture = outside;
    parent.children = {&light, &textured};

    ScriptedObject bareLeaf;
    const qel::WeightedTextureVector list = TexturesOf(bareLeaf, &parent, false);
    EXPECT_EQ(parent.asked, 1) << "the light child does not ask the parent again";
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].texture, outside);
    // The children are locals of this test and not the parent's own, so they are taken out before
    // the parent is destroyed.
    parent.children.clear();
}

TEST_F(DetermineTexturesTest, FullListRaisesTheLimitError)
{
    ScriptedObject object;
    object.texture = outside;
    qel::Intersection hit(1.0, qel::Vector3d(), &object);
    qel::WeightedTextureVector list;
    // Fills the list to its capacity of 512, which makes the texture appended by
    // Determine_Textures the 513th entry.
    for (int i = 0; i < 512; ++i)
        list.push_back(qel::WeightedTexture(0.5f, inside));
    try
    {
        object.Determine_Textures(&hit, false, list, Thread());
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Internal limit exceeded in FixedSimpleVector");
        EXPECT_EQ(e.error_code(), -30);
    }
    // The refused append leaves the earlier entries in place.
    EXPECT_EQ(list.size(), 512u);
}

TEST_F(ShapeTest, DefaultSurfaceCoordinatesAreTheHitsXAndY)
{
    PlainObject object(0);
    // The depth 3 and the z value 9 differ from both expected coordinates, so picking the wrong
    // component would show.
    const qel::Intersection hit(3.0, qel::Vector3d(0.25, -4.5, 9.0), &object);
    double uv[2] = {0, 0};
    object.UVCoord(uv, &hit, Thread());
    EXPECT_EQ(uv[0], 0.25);
    EXPECT_EQ(uv[1], -4.5);
}

// Both morph tests compare addresses, which tells a handed-over pointer from a clone of what it
// points to.
class ObjectMorphTest : public ::testing::Test
{
protected:
    // A source with every field set; what it points to belongs to the test.
    void Fill(qel::ObjectBase& source)
    {
        source.texture = &texture;
        source.interiorTexture = &interiorTexture;
        source.interior = &interior;
        source.boundedBy = {&bound};
        source.clippedBy = {&clip};
        source.localLights = {&light};
        qel::Make_BBox(source.bbox, 1, 2, 3, 4, 5, 6);
        source.objectTransform = &objectTransform;
        source.uvTransform = &uvTransform;
        source.blinkStart = 0.25f;
        source.blinkEnd = 0.75f;
        source.photonDensity = 2.5f;
        source.hasRadiosityImportance = true;
        source.radiosityImportance = 0.5;
        source.Flags = qel::FLAG_HOLLOW | qel::FLAG_NO_IMAGE;
    }
    // Covers each field that Fill sets, the box by two of its six numbers. It is also run on the
    // source, to show that a construction without transfer left it whole.
    void ExpectTaken(const qel::ObjectBase& made)
    {
        EXPECT_EQ(made.texture, &texture);
        EXPECT_EQ(made.interiorTexture, &interiorTexture);
        EXPECT_EQ(made.interior, &interior);
        EXPECT_EQ(made.boundedBy, std::vector<qel::ObjectBase*>{&bound});
        EXPECT_EQ(made.clippedBy, std::vector<qel::ObjectBase*>{&clip});
        EXPECT_EQ(made.localLights, std::vector<qel::LightSource*>{&light});
        // Fill passed 1 to 6 with the corner first, so the third value is the corner's z and the
        // fourth is the length along x.
        EXPECT_EQ(made.bbox.corner[2], 3.0f);
        EXPECT_EQ(made.bbox.lengths[0], 4.0f);
        EXPECT_EQ(made.objectTransform, &objectTransform);
        EXPECT_EQ(made.uvTransform, &uvTransform);
        EXPECT_EQ(made.blinkStart, 0.25f);
        EXPECT_EQ(made.blinkEnd, 0.75f);
        EXPECT_EQ(made.photonDensity, 2.5f);
        EXPECT_TRUE(made.hasRadiosityImportance);
        EXPECT_EQ(made.radiosityImportance, 0.5);
        EXPECT_EQ(made.Flags, qel::FLAG_HOLLOW | qel::FLAG_NO_IMAGE);
    }

    qel::Texture_Struct texture, interiorTexture;
    qel::Interior interior;
    ScriptedObject bound, clip, child;
    qel::LightSource light;
    qel::Transform_Struct objectTransform{}, uvTransform{};
};

TEST_F(ObjectMorphTest, WithoutTransferBothShare)
{
    PlainCompound source(0);
    Fill(source);
    source.children = {&child};
    // 0x4015 already contains the compound bit 0x4, so the type comes back as given.
    const PlainCompound made(0x4015, source, false);
    EXPECT_EQ(made.Type, 0x4015);
    ExpectTaken(made);
    EXPECT_EQ(made.children, std::vector<qel::ObjectBase*>{&child});
    ExpectTaken(source);
    EXPECT_EQ(source.children, std::vector<qel::ObjectBase*>{&child});
}

TEST_F(ObjectMorphTest, WithTransferTheSourceGivesUpWhatItOwned)
{
    PlainCompound source(0);
    Fill(source);
    source.children = {&child};
    const PlainCompound made(0x4015, source, true);
    ExpectTaken(made);
    EXPECT_EQ(made.children, std::vector<qel::ObjectBase*>{&child});

    // The source lets go of its pointers and lists, which leaves a single object holding each of
    // them.
    EXPECT_EQ(source.texture, nullptr);
    EXPECT_EQ(source.interiorTexture, nullptr);
    EXPECT_EQ(source.interior, nullptr);
    EXPECT_EQ(source.objectTransform, nullptr);
    EXPECT_EQ(source.uvTransform, nullptr);
    EXPECT_TRUE(source.boundedBy.empty() && source.clippedBy.empty() && source.localLights.empty());
    EXPECT_TRUE(source.children.empty());
    // Plain values stay with the source as they were.
    EXPECT_EQ(source.blinkEnd, 0.75f);
    EXPECT_EQ(source.Flags, qel::FLAG_HOLLOW | qel::FLAG_NO_IMAGE);

    // Repeats the transfer for an object without a child list, whose type 7 is taken over
    // unchanged.
    PlainObject leafSource(0);
    Fill(leafSource);
    const PlainObject leaf(7, leafSource, true);
    EXPECT_EQ(leaf.Type, 7);
    ExpectTaken(leaf);
    EXPECT_EQ(leafSource.texture, nullptr);
    EXPECT_TRUE(leafSource.boundedBy.empty());
}

} // namespace
