/*
 * Exercises the object layer that sits above the individual shapes: intersection queries, bounding
 * and clipping tests, transformation, inversion, copying and destruction. Scripted shapes with
 * prepared hits and counters stand in for real geometry, so the tests can see which calls reach a
 * shape and how often. Queries start from one fixture ray and draw their hit stacks from a
 * per-thread pool, whose state is checked too. The copy tests combine destruction counters,
 * reference counts and tracked memory to show that each owned part is freed once, including when a
 * part sits in both the bounding and the clipping list or a copy fails halfway.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "backend/texture/texture.h"
#include "qelmem.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel_test::ScriptedObject;
using Objects = std::vector<qel::ObjectBase*>;

// The vector of the test transformations (a translation by it).
constexpr double kVector[3] = {1, 2, 3};

// A patterned texture layer, which carries its own placement.
qel::Texture_Struct* PatternedLayer()
{
    qel::Texture_Struct* layer = qel::Create_Texture();
    // Placement finds a transform only in the warps of a pattern, so the layer needs a pattern
    // type that keeps its transform there.
    layer->pattern.type = qel::CheckerPattern;
    return layer;
}

// The placement of a patterned layer, or null while it has none.
const qel::Transform_Struct* Placement(const qel::Texture_Struct* layer)
{
    // Only the first warp is looked at, and a warp of another type counts as no placement.
    const qel::Warps_Struct* warp = layer->pattern.warps;
    if (warp == nullptr || warp->type != qel::TransformWarp)
        return nullptr;
    // The downcast is valid because the type was checked just above. The result points into the
    // layer and lives no longer than it does.
    return &static_cast<const qel::Transform_Warp*>(warp)->transform;
}

// Reports (depth, tag) hits in the order given; the tag lands in auxInt1.
class TaggedHits : public ScriptedObject
{
public:
    explicit TaggedHits(std::vector<std::pair<double, int>> h) : hits(std::move(h)) {}
    // Pushes without sorting, since the order of the pushes is what several tests vary. The return
    // value says whether anything was pushed.
    bool All_Intersections(const qel::Ray& ray, qel::IntersectionStack& stack, qel::SceneThreadData*) override
    {
        for (const auto& [depth, tag] : hits)
            stack.push(qel::Intersection(depth, ray.Evaluate(depth), this, tag));
        return !hits.empty();
    }
    std::vector<std::pair<double, int>> hits;
};

// Fails part-way through reporting its hits.
class FailingShape : public ScriptedObject
{
public:
    bool All_Intersections(const qel::Ray& ray, qel::IntersectionStack& stack, qel::SceneThreadData*) override
    {
        // One hit is already on the stack when the exception leaves, so the stack must be emptied
        // during unwinding.
        stack.push(qel::Intersection(1.0, ray.Evaluate(1.0), this));
        throw qel_base::Exception("All_Intersections", __FILE__, __LINE__, "shape failed");
    }
};

// Cannot be copied: memory runs out.
class UncopyableShape : public ScriptedObject
{
public:
    using ScriptedObject::ScriptedObject;
    // Throws before any counter changes, so only the object's destruction is ever recorded.
    qel::ObjectBase* Copy() override { throw std::bad_alloc(); }
};

// Two CSG classes, each the De Morgan twin of the other.
class TestCSG : public qel_test::Plain<qel::CSG>
{
public:
    using Plain::Plain;
    // Inverts the children only. Morph supplies the other half of De Morgan's rule: the complement
    // of a union is the intersection of the complements.
    void Invert() override
    {
        for (qel::ObjectBase* child : children)
            qel::Invert_Object(child);
    }
};

class TestIntersection : public TestCSG
{
public:
    // Passing true makes the new object take over the source's contents, children included,
    // instead of duplicating them.
    explicit TestIntersection(qel::CSG& source) : TestCSG(source.Type, source, true) {}
    qel::CSG* Morph() override;
};

class TestUnion : public TestCSG
{
public:
    TestUnion() : TestCSG(0) {}
    explicit TestUnion(qel::CSG& source) : TestCSG(source.Type, source, true) {}
    // Builds the twin first, because its constructor still reads from this object, and then
    // deletes this object. The caller must continue with the returned pointer only.
    qel::CSG* Morph() override
    {
        qel::CSG* twin = new TestIntersection(*this);
        delete this;
        return twin;
    }
};

// Defined outside its class because it creates a TestUnion, which has to be a complete type by
// then.
qel::CSG* TestIntersection::Morph()
{
    qel::CSG* twin = new TestUnion(*this);
    delete this;
    return twin;
}

// Records what it is asked and accepts depths above a limit.
class AcceptAbove : public qel::RayObjectCondition
{
public:
    explicit AcceptAbove(double l) : limit(l) {}
    // Records the question before answering, so rejected hits appear in the lists too. The
    // comparison is strict: a depth equal to the limit is refused.
    bool operator()(const qel::Ray&, const qel::ObjectBase* object, double depth) const override
    {
        objects.push_back(object);
        depths.push_back(depth);
        return depth > limit;
    }
    double limit;
    // Mutable because the condition is called through a const operator.
    mutable std::vector<const qel::ObjectBase*> objects;
    mutable std::vector<double> depths;
};

class ObjectsTest : public qel_test::ShapeTest
{
protected:
    // Starts at z = -5 and runs along +z with unit length, so depth d lies at z = d - 5 and depth
    // 5 is the origin.
    const qel::Ray ray{qel::Vector3d(0, 0, -5), qel::Vector3d(0, 0, 1)};
};

TEST_F(ObjectsTest, BlinkRangeIncludesItsEnds)
{
    TaggedHits object({{2.0, 1}});
    // The limits and the tested values are the same float literals, so 0.2f and 0.4f compare
    // exactly equal to the ends of the range.
    object.blinkStart = 0.2f;
    object.blinkEnd = 0.4f;
    const std::vector<std::pair<float, bool>> cases = {{0.5f, false}, {0.3f, true},   {0.4f, true},
                                                       {0.2f, true},  {0.41f, false}, {0.19f, false}};
    for (const auto& [blink, hit] : cases)
    {
        // The fixture's ray is const, so each case sets the blink value on a copy.
        qel::Ray r = ray;
        r.blinkValue = blink;
        qel::Intersection result;
        EXPECT_EQ(qel::Find_Intersection(&result, &object, r, Thread()), hit) << blink;
    }
}

TEST_F(ObjectsTest, NearestHitRules)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, int>> hits;
        bool subsurface;
        int expectedTag; // 0 for no hit
    };
    // Hits are listed in push order. With {2, tag 1}, {1, tag 3}, {2, tag 2} the tie at depth 2
    // does not matter, because tag 3 at depth 1 is nearer than both.
    const std::vector<Case> cases = {
        {"5e-5 is too near for an ordinary ray", {{5e-5, 1}}, false, 0},
        {"a subsurface ray takes 5e-5", {{5e-5, 1}}, true, 1},
        {"exactly 1e-4 is accepted", {{1e-4, 1}}, false, 1},
        {"a too near hit leaves the next one", {{3.0, 2}, {5e-5, 1}}, false, 2},
        {"a subsurface ray takes any depth", {{3.0, 2}, {-1.0, 1}}, true, 1},
        {"nearest of several", {{3.0, 3}, {1.0, 1}, {2.0, 2}}, false, 1},
        {"equal depths: the one pushed later", {{2.0, 1}, {2.0, 2}}, false, 2},
        {"equal depths behind a nearer hit", {{2.0, 1}, {1.0, 3}, {2.0, 2}}, false, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TaggedHits object(c.hits);
        // Only the ray type changes between the cases; it decides whether the lower depth limit of
        // 1e-4 applies.
        qel::Ray r(ray.origin, ray.direction, c.subsurface ? qel::Ray::SubsurfaceRay : qel::Ray::OtherRay);
        qel::Intersection result;
        const bool found = qel::Find_Intersection(&result, &object, r, Thread());
        EXPECT_EQ(found, c.expectedTag != 0);
        if (found)
        {
            EXPECT_EQ(result.auxInt1, c.expectedTag);
            EXPECT_EQ(result.object, &object);
            // The ray gives z = -5 + depth, so a point left over from another hit would not match
            // the returned depth.
            EXPECT_EQ(result.point[2], -5.0 + result.depth) << "the whole record is copied";
        }
        // A stack drawn from the pool after the query has to be empty, otherwise old hits would
        // leak into the next search.
        EXPECT_TRUE(qel::IntersectionStack(Thread()).empty()) << "the hits do not outlive the search";
    }
}

TEST_F(ObjectsTest, ConditionSeesTheTopLevelObjectAndSkipsRejectedHits)
{
    // The hits come from the light's looks_like child; the condition is
    // asked about the light.
    auto* light = new qel::LightSource();
    // Hits are taken from the last one pushed. Depth 2 is asked about and accepted, 3 is farther
    // and is not asked about, and 1 is nearer but fails the limit of 1.5, so the hit at 2 stands.
    auto* child = new TaggedHits({{1.0, 1}, {3.0, 3}, {2.0, 2}});
    // The light now owns the child, and destroying the light at the end frees both.
    light->children.push_back(child);

    const AcceptAbove condition(1.5);
    qel::Intersection result;
    EXPECT_TRUE(qel::Find_Intersection(&result, light, ray, condition, Thread()));
    EXPECT_EQ(result.auxInt1, 2) << "the nearest accepted hit, behind the rejected one at 1";
    EXPECT_EQ(result.object, child);
    EXPECT_EQ(condition.depths, (std::vector<double>{2.0, 1.0})) << "only candidates are asked";
    EXPECT_EQ(condition.objects, (std::vector<const qel::ObjectBase*>{light, light}));

    // No depth exceeds 10, so every candidate is refused and the query reports no hit although the
    // shape was struck.
    const AcceptAbove none(10.0);
    EXPECT_FALSE(qel::Find_Intersection(&result, light, ray, none, Thread()));
    qel::Destroy_Object(light);
}

TEST_F(ObjectsTest, PrecomputedFormsUseTheCallersBoxInputs)
{
    TaggedHits object({{2.0, 1}});
    qel::ObjectBase::BBoxDirection code;
    float origin[3], inverse[3];
    // These inputs depend on the ray alone, which is why one computation can serve several queries
    // with the same ray.
    qel::BBoxTestInputs(ray, code, origin, inverse);
    qel::Intersection result;
    EXPECT_TRUE(qel::Find_Intersection(&result, &object, ray, code, origin, inverse, Thread()));
    const AcceptAbove condition(0.0);
    EXPECT_TRUE(qel::Find_Intersection(&result, &object, ray, code, origin, inverse, condition, Thread()));
    EXPECT_EQ(result.auxInt1, 1);

    // A code the box test refuses ends the query before the shape.
    EXPECT_FALSE(qel::Find_Intersection(&result, &object, ray, 8, origin, inverse, Thread()));
    // Codes add up 4, 2 and 1 for negative axes and so stay between 0 and 7; 8 is the first value
    // outside that range.
    EXPECT_FALSE(qel::Find_Intersection(&result, &object, ray, 8, origin, inverse, condition, Thread()));

    // The basic forms compute them: a box beside the ray is missed.
    qel::Make_BBox(object.bbox, 5, 5, 5, 1, 1, 1);
    // The box now starts at 5 on each axis and has length 1, while the ray stays at x = 0 and y =
    // 0. The shape would still report its hit if it were asked.
    EXPECT_FALSE(qel::Find_Intersection(&result, &object, ray, Thread()));
    EXPECT_FALSE(qel::Find_Intersection(&result, &object, ray, condition, Thread()));
}

// The box test inputs are each axis's float origin and the float of the
// double inverse, bit for bit (signed zeros, infinities and not-a-number
// included), with the code of the negative inverses (x 4, y 2, z 1).
TEST(BBoxTestInputsTest, GiveEachAxisItsRoundedInverseAndTheSignCode)
{
    const double nan = std::nan("");
    // Chosen to leave float range after inversion: 1 / 1e300 rounds to a float zero that keeps its
    // sign, and 1 / 1e-40 becomes infinity.
    const double huge = 1e300, tiny = 1e-40;
    // Negative zero gives an inverse of minus infinity and sets its sign bit in the code. -1e300
    // gives an inverse of -0.0f, which is not below zero and sets none.
    const qel::Vector3d directions[] = {
        {1, 2, 3},        {-1, 2, -3},  {0.0, -0.0, 1}, {-0.0, 0.0, -0.0}, {tiny, -tiny, 1e-320},
        {huge, -huge, 3}, {nan, 1, -1}, {-1, nan, 0.0}, {0.1, -0.7, 1e-8}, {-5, -6, -7},
    };
    // 1e39 exceeds the float range and turns into infinity, and -1e-50 shrinks to negative zero.
    const qel::Vector3d origins[] = {{0.1, -2.5, 1e39}, {-1e-50, 3, nan}};
    for (const qel::Vector3d& d : directions)
        for (const qel::Vector3d& o : origins)
        {
            const qel::Ray ray(o, d);
            // An impossible start value, so a call that leaves the code unwritten or only adds
            // bits to it is noticed.
            qel::ObjectBase::BBoxDirection code = 99;
            float origin[3], inverse[3];
            qel::BBoxTestInputs(ray, code, origin, inverse);
            unsigned expectedCode = 0;
            for (int axis = 0; axis < 3; ++axis)
            {
                // The division is done in double and rounded to float once; dividing in float
                // could differ in the last bit.
                const float inv = static_cast<float>(1.0 / d[axis]);
                const float start = static_cast<float>(o[axis]);
                // Compared as bytes, because == would reject equal not-a-number values and would
                // not tell 0.0 from -0.0.
                EXPECT_EQ(std::memcmp(&inverse[axis], &inv, sizeof inv), 0) << d[axis];
                EXPECT_EQ(std::memcmp(&origin[axis], &start, sizeof start), 0) << o[axis];
                // Shifting 4 right by the axis gives 4, 2 and 1. The direction (-1, 2, -3)
                // therefore yields 4 + 1 = 5. Not-a-number fails the comparison and adds nothing.
                expectedCode |= inv < 0.0f ? 4u >> axis : 0u;
            }
            EXPECT_EQ(code, expectedCode);
        }
}

TEST_F(ObjectsTest, BoundingObjectsPassWhenHitOrHoldingTheOrigin)
{
    ScriptedObject::Counters shapeCounters;
    auto* shape = new ScriptedObject(&shapeCounters, {6.0});
    // Missed by the ray, but the ray starts inside it.
    auto* holdsOrigin = new ScriptedObject(nullptr, {});
    // Lowers the inside range to z = -6, which takes in the ray's origin at z = -5.
    holdsOrigin->insideLow[2] = -6.0;
    // Missed, and the ray starts outside.
    auto* missed = new ScriptedObject(nullptr, {});
    auto* hit = new ScriptedObject(nullptr, {4.0});

    qel::Intersection result;
    shape->boundedBy = {holdsOrigin, hit};
    EXPECT_TRUE(qel::Find_Intersection(&result, shape, ray, Thread()));
    EXPECT_EQ(result.object, shape);
    // Both bounds are tested and both pass, one by holding the origin and one by being hit.
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests), 2u);
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests_Succeeded), 2u);

    shape->boundedBy = {missed, hit};
    EXPECT_FALSE(qel::Find_Intersection(&result, shape, ray, Thread()));
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests), 3u) << "the first failure ends the query";
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests_Succeeded), 2u);
    // The single intersection comes from the first query.
    EXPECT_EQ(shapeCounters.intersections, 1) << "the shape is not tested behind a failed bound";

    // Ray_In_Bound counts the same way; an empty list passes uncounted.
    EXPECT_TRUE(qel::Ray_In_Bound(ray, {}, Thread()));
    EXPECT_TRUE(qel::Ray_In_Bound(ray, Objects{hit, holdsOrigin}, Thread()));
    EXPECT_FALSE(qel::Ray_In_Bound(ray, Objects{hit, missed, holdsOrigin}, Thread()));
    // The empty list adds nothing, the second call adds two tests and two successes, and the third
    // stops at missed after two tests and one success: 3 + 2 + 2 = 7 tests and 2 + 2 + 1 = 5
    // successes.
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests), 7u);
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests_Succeeded), 5u);

    // Cut the links first: destroying the shape would also destroy the bounds still listed in it,
    // and the loop destroys them itself.
    shape->boundedBy.clear();
    for (qel::ObjectBase* o : std::vector<qel::ObjectBase*>{shape, holdsOrigin, missed, hit})
        qel::Destroy_Object(o);
}

TEST_F(ObjectsTest, ClippingTestsRecurseAndCount)
{
    ScriptedObject object, clip, clipOfClip, small;
    // clipOfClip holds points from x = 0.5 upwards and small holds points up to x = 0, so x = 0.75
    // is inside the first and outside the second.
    clipOfClip.insideLow[0] = 0.5;
    small.insideHigh[0] = 0.0;
    clip.clippedBy = {&clipOfClip};
    object.clippedBy = {&clip};

    const double centre[3] = {0, 0, 0}, right[3] = {0.75, 0, 0}, outside[3] = {5, 0, 0};
    // The centre is inside object and inside clip, but x = 0 fails clipOfClip, so the test has to
    // follow clips of clips.
    EXPECT_FALSE(qel::Inside_Object(centre, &object, Thread())) << "outside the clip's own clip";
    EXPECT_TRUE(qel::Inside_Object(right, &object, Thread()));
    EXPECT_FALSE(qel::Inside_Object(outside, &object, Thread()));
    EXPECT_EQ(Counter(qel::Clipping_Region_Tests), 0u) << "Inside_Object counts nothing";

    struct Case
    {
        const char* name;
        std::vector<qel::ObjectBase*> clips;
        const double* point;
        bool inside;
        unsigned tests, successes;
    };
    // Counts cover the listed clips only, not the clips nested in them: clip has a clip of its
    // own, yet the second case counts two tests. Testing stops at the first failure, so the last
    // case counts one.
    const std::vector<Case> cases = {
        {"empty list", {}, outside, true, 0, 0},
        {"inside both", {&clip, &object}, right, true, 2, 2},
        {"inside the first only", {&clipOfClip, &small}, right, false, 2, 1},
        {"outside the first", {&small, &clipOfClip}, right, false, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The counters keep growing over the whole test, so each case compares differences.
        const std::uint64_t tests = Counter(qel::Clipping_Region_Tests);
        const std::uint64_t successes = Counter(qel::Clipping_Region_Tests_Succeeded);
        EXPECT_EQ(qel::Point_In_Clip(c.point, c.clips, Thread()), c.inside);
        EXPECT_EQ(Counter(qel::Clipping_Region_Tests) - tests, c.tests);
        EXPECT_EQ(Counter(qel::Clipping_Region_Tests_Succeeded) - successes, c.successes);
    }
}

TEST_F(ObjectsTest, ShapeExceptionPassesThroughAndTheStackGoesBackEmpty)
{
    // Remembers the address of the pooled stack. The pointer is only compared later, never
    // followed.
    const qel::IStack* warm = nullptr;
    {
        qel::IntersectionStack stack(Thread());
        warm = stack.get();
    }
    // The inner scope has returned its stack, so the pool holds exactly the one that the query
    // will pick up.
    ASSERT_EQ(thread->stackPool.available(), 1u);

    FailingShape shape;
    qel::Intersection result;
    // Written out as try and catch because the message is inspected, not only the exception type.
    try
    {
        qel::Find_Intersection(&result, &shape, ray, Thread());
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "shape failed");
    }
    // The stack came back although the query ended by an exception.
    EXPECT_EQ(thread->stackPool.available(), 1u);
    qel::IntersectionStack again(Thread());
    // The same stack is handed out again, and the hit pushed before the failure is no longer on
    // it.
    EXPECT_EQ(again.get(), warm);
    EXPECT_TRUE(again.empty());
}

class ObjectTransformTest : public ObjectsTest
{
protected:
    // One signature for all four operations, so the tests can loop over them; the plain transform
    // has no use for the vector.
    typedef std::function<void(qel::ObjectBase*, const qel::Transform_Struct*)> Operation;
    struct Named
    {
        const char* name;
        Operation apply;
    };
    std::vector<Named> Operations() const
    {
        // Rotate and scale receive the translation as their transform as well. What is composed
        // onto uvTransform and textures comes from that argument, so one expected matrix serves
        // all four operations.
        return {
            {"translate", [](qel::ObjectBase* o, const qel::Transform_Struct* t)
             { qel::Translate_Object(o, kVector, t); }},
            {"rotate",
             [](qel::ObjectBase* o, const qel::Transform_Struct* t) { qel::Rotate_Object(o, kVector, t); }},
            {"scale",
             [](qel::ObjectBase* o, const qel::Transform_Struct* t) { qel::Scale_Object(o, kVector, t); }},
            {"transform",
             [](qel::ObjectBase* o, const qel::Transform_Struct* t) { qel::Transform_Object(o, t); }},
        };
    }
    // Whether the transform holds exactly the test translation.
    static void ExpectMovedOnce(const qel::Transform_Struct* t, const char* what)
    {
        // Ends this helper early on null, since the loop reads through the pointer.
        ASSERT_NE(t, nullptr) << what;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(t->matrix[3][k], kVector[k]) << what << " component " << k;
    }
};

TEST_F(ObjectTransformTest, EverythingCarriedMovesOnce)
{
    const qel::Transform_Struct translation = Translation(1, 2, 3);
    for (const Named& op : Operations())
    {
        SCOPED_TRACE(op.name);
        ScriptedObject::Counters counters;
        auto* object = new ScriptedObject(&counters);
        auto* shared = new ScriptedObject(&counters);
        auto* boundOnly = new ScriptedObject(&counters);
        auto* clipOnly = new ScriptedObject(&counters);
        // shared sits in both lists, and walking them independently would move it twice.
        object->boundedBy = {boundOnly, shared};
        object->clippedBy = {shared, clipOnly};
        object->texture = PatternedLayer();
        // Adds a second layer behind the first, to show that the whole chain of layers is
        // transformed.
        qel::Set_Next_Layer(object->texture, PatternedLayer());
        object->interiorTexture = PatternedLayer();
        object->interior = new qel::Interior();

        op.apply(object, &translation);
        for (qel::ObjectBase* o : std::vector<qel::ObjectBase*>{object, shared, boundOnly, clipOnly})
            ExpectMovedOnce(o->uvTransform, "uvTransform");
        ExpectMovedOnce(Placement(object->texture), "texture");
        ExpectMovedOnce(Placement(qel::Next_Layer(object->texture)), "second layer");
        ExpectMovedOnce(Placement(object->interiorTexture), "interior texture");
        // Wrapped in std::string to compare the text; two character pointers would be compared by
        // address.
        if (op.name == std::string("translate"))
        {
            // Four shapes: the object, shared, boundOnly and clipOnly. Visiting shared twice would
            // make it five.
            EXPECT_EQ(counters.translations, 4) << "each shape's own step runs once";
        }
        else
        {
            ExpectMovedOnce(shared->objectTransform, "shape's own transform");
        }

        // Moving again composes.
        op.apply(object, &translation);
        // The translation is 3 along z and has been applied twice, so 3 + 3 = 6. Replacing the
        // transform instead of composing would leave 3.
        EXPECT_EQ(object->uvTransform->matrix[3][2], 6.0);
        EXPECT_EQ(shared->uvTransform->matrix[3][2], 6.0);
        qel::Destroy_Object(object);
        // Destroying the object takes its bounds and clips along, with shared freed once despite
        // its two entries.
        EXPECT_EQ(counters.destroyed, 4);

        // A null object is accepted by each operation and does nothing.
        op.apply(nullptr, &translation);
    }
}

TEST_F(ObjectTransformTest, UVMappingLeavesTexturesButComposesTheUVTransform)
{
    const qel::Transform_Struct translation = Translation(1, 2, 3);
    for (const Named& op : Operations())
    {
        SCOPED_TRACE(op.name);
        auto* object = new ScriptedObject();
        // With this flag the textures are placed through uv coordinates, so moving the object must
        // reach them through uvTransform and not through their own warps.
        object->Flags |= qel::FLAG_UV_MAPPING;
        object->texture = PatternedLayer();
        object->interiorTexture = PatternedLayer();
        op.apply(object, &translation);
        // Still without a transform warp, although the same call gave such a layer one in the
        // previous test.
        EXPECT_EQ(Placement(object->texture), nullptr);
        EXPECT_EQ(Placement(object->interiorTexture), nullptr);
        ExpectMovedOnce(object->uvTransform, "uvTransform");
        qel::Destroy_Object(object);
    }
}

TEST_F(ObjectsTest, InvertObjectTurnsALeafInsideOut)
{
    ScriptedObject leaf;
    qel::Invert_Object(&leaf);
    EXPECT_TRUE(leaf.Flags & qel::FLAG_INVERTED);
    const double centre[3] = {0, 0, 0};
    // The centre is normally inside, so the flag must reverse the answer of Inside and not merely
    // be stored.
    EXPECT_FALSE(leaf.Inside(centre, Thread()));
    qel::Invert_Object(&leaf);
    // A second inversion clears the flag again: it toggles and is not just set.
    EXPECT_FALSE(leaf.Flags & qel::FLAG_INVERTED);
    qel::Invert_Object(nullptr);
}

TEST_F(ObjectsTest, InvertCSGObjectReturnsTheTwin)
{
    ScriptedObject::Counters counters;
    auto* first = new ScriptedObject(&counters);
    auto* second = new ScriptedObject(&counters);
    auto* csg = new TestUnion();
    csg->children = {first, second};
    csg->texture = qel::Create_Texture();

    // A separate variable is needed because the function takes the pointer by reference and clears
    // it. After the call csg points to a deleted object and must not be used.
    qel::ObjectBase* object = csg;
    qel::ObjectBase* twin = qel::Invert_CSG_Object(object);
    EXPECT_EQ(object, nullptr) << "the caller's pointer is cleared";
    // The type changes from union to intersection, which is the step that a flag on a leaf cannot
    // express.
    ASSERT_NE(dynamic_cast<TestIntersection*>(twin), nullptr);
    // The very same child pointers in the same order: the children were handed over, not copied.
    EXPECT_EQ(static_cast<TestCSG*>(twin)->children, (std::vector<qel::ObjectBase*>{first, second}));
    EXPECT_TRUE(first->Flags & qel::FLAG_INVERTED);
    EXPECT_TRUE(second->Flags & qel::FLAG_INVERTED);
    EXPECT_NE(twin->texture, nullptr) << "everything moved into the twin";
    EXPECT_EQ(twin->Type & qel::IS_CSG_OBJECT, qel::IS_CSG_OBJECT);

    // A null pointer goes in as a variable too, since the reference cannot bind to a literal.
    qel::ObjectBase* none = nullptr;
    EXPECT_EQ(qel::Invert_CSG_Object(none), nullptr);

    // The twin owns the children now, so one call frees both.
    qel::Destroy_Object(twin);
    EXPECT_EQ(counters.destroyed, 2);
}

TEST_F(ObjectsTest, LightWithACSGLooksLikeIsInvertedThroughItsTwin)
{
    ScriptedObject::Counters counters;
    auto* leaf = new ScriptedObject(&counters);
    auto* csg = new TestUnion();
    csg->children = {leaf};
    auto* light = new qel::LightSource();
    light->children = {csg};

    qel::Invert_Object(light);
    ASSERT_EQ(light->children.size(), 1u);
    // The light's list must hold the twin; the old pointer refers to an object that Morph deleted.
    // Keeping it would leave a dangling child.
    EXPECT_NE(dynamic_cast<TestIntersection*>(light->children.front()), nullptr);
    // The inversion has travelled from the light through the CSG object down to its leaf.
    EXPECT_TRUE(leaf->Flags & qel::FLAG_INVERTED);
    EXPECT_EQ(light->Flags & qel::FLAG_INVERTED, 0u) << "the light itself has nothing to invert";

    qel::Destroy_Object(light);
    // One leaf, destroyed once, even though its parent was exchanged on the way.
    EXPECT_EQ(counters.destroyed, 1);
}

TEST(ObjectsDeathTest, InvertingTheWrongKindStopsWithTheInvariant)
{
    // This style runs the test binary afresh for each death check instead of continuing in a
    // forked child, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScriptedObject csgFlagged;
    csgFlagged.Type |= qel::IS_CSG_OBJECT;
    // The text is a regular expression, so the literal parentheses of the condition are escaped.
    EXPECT_DEATH(qel::Invert_Object(&csgFlagged), "\\(Object->Type & IS_CSG_OBJECT\\) == 0");
    ScriptedObject leaf;
    qel::ObjectBase* object = &leaf;
    // A plain leaf is not a CSG object, so its checked conversion yields null and trips the
    // invariant.
    EXPECT_DEATH(qel::Invert_CSG_Object(object), "csg_object != NULL");
}

class ObjectCopyTest : public ObjectsTest
{
protected:
    // Counts the memory known to the program's own statistics. The tests compare readings taken
    // before and after, since the absolute figure includes whatever else is allocated.
    static std::int64_t TrackedBytes() { return qel::mem_stats_current_mem_usage(); }
};

TEST_F(ObjectCopyTest, CopyOwnsItsTexturesInteriorAndTransforms)
{
    const qel::Transform_Struct translation = Translation(1, 2, 3);
    // Lives on the stack and is merely referred to by the object, which does not own its local
    // lights.
    qel::LightSource lamp;
    ScriptedObject::Counters counters;
    auto* source = new ScriptedObject(&counters, {2.0});
    source->Type = 0x200;
    source->texture = qel::Create_Texture();
    qel::Set_Next_Layer(source->texture, PatternedLayer());
    // Moves the second layer so that it has a transform warp, which the copy then has to duplicate
    // in depth.
    qel::Transform_Tpattern(&qel::Next_Layer(source->texture)->pattern, &translation);
    source->interiorTexture = qel::Create_Texture();
    source->interior = new qel::Interior();
    source->interior->hollow = 1;
    source->interior->ior = 1.5f;
    source->uvTransform = qel::Copy_Transform(&translation);
    source->objectTransform = qel::Copy_Transform(&translation);
    source->localLights = {&lamp};
    // The first three numbers are the lower corner and the last three are the lengths, so
    // lengths[1] is 5.
    qel::Make_BBox(source->bbox, -1, -2, -3, 4, 5, 6);
    source->blinkStart = 0.1f;
    source->blinkEnd = 0.9f;
    source->photonDensity = 3.0f;
    source->hasRadiosityImportance = true;
    source->radiosityImportance = 0.25;
    source->Flags = qel::FLAG_HOLLOW | qel::FLAG_UV_MAPPING;

    // Read after the source is complete, so the later difference comes from the copy alone.
    const std::int64_t before = TrackedBytes();
    qel::ObjectBase* copy = qel::Copy_Object(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(counters.copies, 1);

    ASSERT_NE(copy->texture, nullptr);
    EXPECT_NE(copy->texture, source->texture);
    ASSERT_NE(qel::Next_Layer(copy->texture), nullptr);
    EXPECT_NE(qel::Next_Layer(copy->texture), qel::Next_Layer(source->texture));
    ASSERT_NE(Placement(qel::Next_Layer(copy->texture)), nullptr);
    // Even the warp inside the second layer must be separate, otherwise moving the copy would move
    // the source's pattern.
    EXPECT_NE(Placement(qel::Next_Layer(copy->texture)), Placement(qel::Next_Layer(source->texture)));
    EXPECT_EQ(Placement(qel::Next_Layer(copy->texture))->matrix[3][1], 2.0);
    // A fresh texture with a single owner, as opposed to another reference to the source's.
    EXPECT_EQ(copy->texture->pattern.references, 1);
    EXPECT_NE(copy->interiorTexture, nullptr);
    EXPECT_NE(copy->interiorTexture, source->interiorTexture);

    ASSERT_NE(copy->interior, nullptr);
    EXPECT_NE(copy->interior, source->interior);
    EXPECT_EQ(copy->interior->references, 1);
    // Unchanged, which rules out a copy that only raised the count.
    EXPECT_EQ(source->interior->references, 1);
    EXPECT_EQ(copy->interior->hollow, 1);
    EXPECT_EQ(copy->interior->ior, 1.5f);

    ASSERT_NE(copy->uvTransform, nullptr);
    EXPECT_NE(copy->uvTransform, source->uvTransform);
    EXPECT_EQ(copy->uvTransform->matrix[3][2], 3.0);
    ASSERT_NE(copy->objectTransform, nullptr);
    EXPECT_NE(copy->objectTransform, source->objectTransform);

    // Local lights are the one list that does not carry over; the source still refers to lamp.
    EXPECT_TRUE(copy->localLights.empty());
    EXPECT_EQ(copy->Type, 0x200);
    EXPECT_EQ(copy->bbox.lengths[1], 5.0f);
    EXPECT_EQ(copy->blinkStart, 0.1f);
    EXPECT_EQ(copy->blinkEnd, 0.9f);
    EXPECT_EQ(copy->photonDensity, 3.0f);
    EXPECT_TRUE(copy->hasRadiosityImportance);
    EXPECT_EQ(copy->radiosityImportance, 0.25);
    EXPECT_EQ(copy->Flags, qel::FLAG_HOLLOW | qel::FLAG_UV_MAPPING);

    qel::Intersection result;
    EXPECT_TRUE(qel::Find_Intersection(&result, copy, ray, Thread()));
    // The hit must name the copy. A scripted shape that reported the source would mislead whoever
    // reads the result.
    EXPECT_EQ(result.object, copy);

    qel::Destroy_Object(copy);
    EXPECT_EQ(counters.destroyed, 1);
    EXPECT_EQ(TrackedBytes(), before) << "the copy's transforms are freed with it";
    EXPECT_EQ(source->interior->references, 1);
    qel::Destroy_Object(source);
}

TEST_F(ObjectCopyTest, SharedAndOverlappingListsAreCopiedMovedAndDestroyedOnce)
{
    struct Case
    {
        const char* name;
        // Indices into the three objects A, B, C.
        std::vector<int> bounds, clips;
    };
    // Overlap is tried as identical lists, at the front and in a later position, because finding a
    // shared part must not depend on equal indices.
    const std::vector<Case> cases = {
        {"clipping list is the bounding list", {0, 1}, {0, 1}},
        {"clipping list starts with a bound", {0, 1}, {0, 2}},
        {"clipping list holds a bound later", {0, 1}, {2, 0}},
        {"no overlap", {0}, {2}},
        {"only bounds", {0, 1, 2}, {}},
        {"only clips", {}, {2, 1, 0}},
    };
    const qel::Transform_Struct translation = Translation(1, 2, 3);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One set of counters per part, so a part handled twice cannot be hidden by another that
        // was missed.
        ScriptedObject::Counters counters[3];
        ScriptedObject* parts[3];
        for (int i = 0; i < 3; ++i)
            parts[i] = new ScriptedObject(&counters[i]);
        // Parts that a case does not use have no owner, so they are noted here and deleted
        // straight away.
        std::vector<bool> used(3, false);
        auto* source = new ScriptedObject();
        for (int i : c.bounds)
        {
            source->boundedBy.push_back(parts[i]);
            used[i] = true;
        }
        for (int i : c.clips)
        {
            source->clippedBy.push_back(parts[i]);
            used[i] = true;
        }
        for (int i = 0; i < 3; ++i)
            if (!used[i])
                delete parts[i];

        // Done before copying, so the move goes through the source's shared parts and the later
        // check of one translation covers it.
        qel::Translate_Object(source, kVector, &translation);
        qel::ObjectBase* copy = qel::Copy_Object(source);
        ASSERT_EQ(copy->boundedBy.size(), c.bounds.size());
        ASSERT_EQ(copy->clippedBy.size(), c.clips.size());
        // The copy shares where the source shares, and nothing with it.
        for (std::size_t b = 0; b < c.bounds.size(); ++b)
        {
            EXPECT_NE(copy->boundedBy[b], source->boundedBy[b]);
            // The copy's pointers must coincide exactly where the indices do. With bounds {A, B}
            // and clips {A, C}, the first bound equals the first clip and the other pairs differ.
            for (std::size_t k = 0; k < c.clips.size(); ++k)
                EXPECT_EQ(copy->boundedBy[b] == copy->clippedBy[k], c.bounds[b] == c.clips[k]);
        }
        for (std::size_t k = 0; k < c.clips.size(); ++k)
            EXPECT_NE(copy->clippedBy[k], source->clippedBy[k]);

        // Only the copy is destroyed so far, so the counts below belong to its parts.
        qel::Destroy_Object(copy);
        for (int i = 0; i < 3; ++i)
        {
            if (!used[i])
                continue;
            SCOPED_TRACE(i);
            EXPECT_EQ(counters[i].translations, 1);
            EXPECT_EQ(counters[i].copies, 1);
            EXPECT_EQ(counters[i].destroyed, 1) << "the copy's part is destroyed once";
        }
        qel::Destroy_Object(source);
        for (int i = 0; i < 3; ++i)
        {
            if (!used[i])
                continue;
            // One destruction from the copy plus one from the source; the copies report to the
            // same counters as their originals.
            EXPECT_EQ(counters[i].destroyed, 2) << "the source's part is destroyed once, index " << i;
        }
    }
}

TEST_F(ObjectCopyTest, DestroyDropsSharedReferencesOnly)
{
    auto* object = new ScriptedObject();
    object->interior = new qel::Interior();
    // Adds a reference and returns the same object, which stands for a second owner beside the
    // object.
    qel::Interior* interior = qel::Copy_Interior_Pointer(object->interior);
    object->texture = qel::Create_Texture();
    qel::Texture_Struct* texture = qel::Copy_Texture_Pointer(object->texture);
    ASSERT_EQ(interior->references, 2);
    ASSERT_EQ(texture->pattern.references, 2);

    qel::Destroy_Object(object);
    // Reading the count is valid because the second reference keeps the interior alive after its
    // object is gone.
    EXPECT_EQ(interior->references, 1);
    EXPECT_EQ(texture->pattern.references, 1);
    // Gives up the last reference, which frees the interior.
    qel::Destroy_Interior(interior);
    qel::Destroy_Textures(texture);
}

TEST_F(ObjectCopyTest, CopyObjectsKeepsOrderAndDestroyEmptiesTheList)
{
    ScriptedObject::Counters counters;
    auto* first = new ScriptedObject(&counters);
    first->tag = 1;
    auto* second = new ScriptedObject(&counters);
    second->tag = 2;
    // The null in the middle has to keep its place, so positions in the copied list still match
    // the source.
    std::vector<qel::ObjectBase*> list = {first, nullptr, second};

    std::vector<qel::ObjectBase*> copies = qel::Copy_Objects(list);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(static_cast<ScriptedObject*>(copies[0])->tag, 1);
    EXPECT_EQ(copies[1], nullptr);
    EXPECT_EQ(static_cast<ScriptedObject*>(copies[2])->tag, 2);
    EXPECT_NE(copies[0], first);
    // Two copies for three entries, since the null is passed through.
    EXPECT_EQ(counters.copies, 2);

    qel::Destroy_Object(copies);
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(counters.destroyed, 2);
    qel::Destroy_Object(list);
    EXPECT_TRUE(list.empty());
    // Two from the copied list and two from the original.
    EXPECT_EQ(counters.destroyed, 4);
}

TEST_F(ObjectCopyTest, CopyThatFailsPartWayLeavesNothingBehind)
{
    ScriptedObject::Counters sourceCounters, boundCounters, failingCounters;
    auto* source = new ScriptedObject(&sourceCounters);
    source->texture = qel::Create_Texture();
    source->uvTransform = qel::Create_Transform();
    source->interior = new qel::Interior();
    auto* bound = new ScriptedObject(&boundCounters);
    bound->uvTransform = qel::Create_Transform();
    // The order matters: the first bound is copied before the second one throws, so there is
    // something to undo.
    source->boundedBy = {bound, new UncopyableShape(&failingCounters)};
    // The same two parts serve as clips, so undoing the copy also has to cope with lists that
    // overlap.
    source->clippedBy = source->boundedBy;

    const std::int64_t before = TrackedBytes();
    EXPECT_THROW(qel::Copy_Object(source), std::bad_alloc);
    // The transforms of the half-made copy and of its bound were released again.
    EXPECT_EQ(TrackedBytes(), before);
    EXPECT_EQ(sourceCounters.copies, 1);
    EXPECT_EQ(sourceCounters.destroyed, 1) << "the half-made copy is destroyed";
    EXPECT_EQ(boundCounters.copies, 1);
    EXPECT_EQ(boundCounters.destroyed, 1) << "with the bound copied so far";
    EXPECT_EQ(source->interior->references, 1);

    // Both entries still belong to source; the list built here only borrows them.
    EXPECT_THROW(qel::Copy_Objects({bound, source->boundedBy[1]}), std::bad_alloc);
    EXPECT_EQ(boundCounters.destroyed, 2) << "Copy_Objects drops the copies it made";

    qel::Destroy_Object(source);
    // Two discarded copies and finally the original.
    EXPECT_EQ(boundCounters.destroyed, 3);
    // Only the original was ever destroyed, because its copy never came into being.
    EXPECT_EQ(failingCounters.destroyed, 1);
}

TEST_F(ObjectCopyTest, NullsAreIgnoredEverywhere)
{
    EXPECT_EQ(qel::Copy_Object(nullptr), nullptr);
    // The cast names the single-object form, as opposed to the one that takes a whole list.
    qel::Destroy_Object(static_cast<qel::ObjectBase*>(nullptr));
    std::vector<qel::ObjectBase*> nulls = {nullptr, nullptr};
    qel::Destroy_Object(nulls);
    EXPECT_TRUE(nulls.empty());
    qel::Destroy_Textures(nullptr);
    qel::Destroy_Interior(nullptr);
    qel::Destroy_Transform(nullptr);
    EXPECT_EQ(qel::Copy_Textures(nullptr), nullptr);
    EXPECT_EQ(qel::Copy_Texture_Pointer(nullptr), nullptr);
    EXPECT_EQ(qel::Copy_Interior_Pointer(nullptr), nullptr);
    qel::Intersection result;
    // A null object is simply a miss, so callers need no check of their own before the query.
    EXPECT_FALSE(qel::Find_Intersection(&result, nullptr, ray, Thread()));

    // An object that carries nothing copies and goes without trouble.
    auto* bare = new ScriptedObject();
    // The missing parts must stay null in the copy rather than be replaced by defaults.
    qel::ObjectBase* copy = qel::Copy_Object(bare);
    EXPECT_EQ(copy->texture, nullptr);
    EXPECT_EQ(copy->interior, nullptr);
    EXPECT_EQ(copy->uvTransform, nullptr);
    qel::Destroy_Object(copy);
    qel::Destroy_Object(bare);
}

} // namespace
