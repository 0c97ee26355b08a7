/*
 * Checks CSG unions, merges, intersections and differences against hand-worked ray depths,
 * containment, boxes, textures and ownership. Shapes are made on the heap by small factories, and
 * Build assembles them into a CSG object in a fixed order: mark, invert, attach, then compute the
 * box. The fixture then shoots rays at the result and compares each hit's depth, leaf and CSG
 * parent with a list. Scripted children with chosen hit depths stand in for real shapes where
 * filters, clipping or object lifetimes are the subject. Raw pointers to children serve only for
 * comparison, since the CSG object that holds them destroys them.
 */
#include "backend/shape/csg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/lighting/lightsource.h"
#include "backend/math/matrices.h"
#include "backend/scene/objects.h"
#include "backend/shape/box.h"
#include "backend/shape/plane.h"
#include "backend/shape/quadric.h"
#include "backend/shape/sphere.h"
#include "backend/texture/texture.h"
#include "testsupport/scriptedobject.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::CSG;
using qel::CSGIntersection;
using qel::CSGMerge;
using qel::CSGUnion;
using qel::Intersection;
using qel::ObjectBase;
using qel::Ray;
using qel::Vector3d;
using qel_test::ScriptedObject;
using qel_test::ShapeTest;

using Owned = qel_test::ObjectPtr<ObjectBase>;

// The fields are set directly, so the box has to be computed afterwards: Build derives the
// parent's box from the children's boxes. The caller receives an unowned pointer and must hand it
// to a CSG object or an Owned.
qel::Sphere* NewSphere(const Vector3d& center, double radius)
{
    qel::Sphere* s = new qel::Sphere();
    s->center = center;
    s->radius = radius;
    s->Compute_BBox();
    return s;
}

// A sphere with a texture of its own, for the cutaway textures.
qel::Sphere* NewTexturedSphere(const Vector3d& center, double radius)
{
    qel::Sphere* s = NewSphere(center, radius);
    s->texture = qel::Create_Texture();
    return s;
}

qel::Box* NewBox(const Vector3d& low, const Vector3d& high)
{
    qel::Box* b = new qel::Box();
    b->corner1 = low;
    b->corner2 = high;
    b->Compute_BBox();
    return b;
}

// A CSG object as the parser builds it: children marked as children, the
// later children of a difference inverted, then its box.
template <class T> T* Build(T* csg, std::initializer_list<ObjectBase*> children)
{
    // The first child of a difference is the body that is kept, so it stays as it is; only those
    // after it are inverted.
    bool first = true;
    for (ObjectBase* child : children)
    {
        child->Type |= qel::OBJ_CHILD;
        if (!first && (csg->Type & qel::OBJ_DIFFERENCE) != 0)
        {
            // Invert_CSG_Object returns a replacement and clears the pointer it is given, so its
            // result must be the one attached below. Invert_Object changes a leaf in place, and
            // its pointer stays good.
            if ((child->Type & qel::IS_CSG_OBJECT) != 0)
                child = qel::Invert_CSG_Object(child);
            else
                qel::Invert_Object(child);
        }
        csg->children.push_back(child);
        first = false;
    }
    // This has to come last: the box depends on which children are present and on which are
    // inverted, since an inverted child does not narrow an intersection.
    csg->Compute_BBox();
    return csg;
}

// A difference is an intersection marked twice: the constructor argument sets isDifference, while
// the Type bit is what Build reads to decide on inverting the later children. Without the bit,
// Build would make a plain intersection.
CSGIntersection* NewDifference()
{
    CSGIntersection* d = new CSGIntersection(true);
    d->Type |= qel::OBJ_DIFFERENCE;
    return d;
}

// One expected crossing: its depth and the leaf that reports it.
struct Crossing
{
    double depth;
    const ObjectBase* object;
};

// Adds CSG comparisons to the shared shape fixture, which supplies the hit lists, the counters and
// the thread data that the tests pass on.
class CsgTest : public ShapeTest
{
protected:
    // The hits of the ray, by depth: depths, leaves and the CSG parent.
    void ExpectCrossings(ObjectBase& csg, const Ray& ray, const std::vector<Crossing>& expected,
                         const ObjectBase* parent)
    {
        const std::vector<Intersection> hits = HitsOf(csg, ray);
        // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves only
        // this helper, so the calling test goes on with its next check.
        ASSERT_EQ(hits.size(), expected.size());
        for (std::size_t i = 0; i < hits.size(); ++i)
        {
            SCOPED_TRACE("hit " + std::to_string(i));
            EXPECT_NEAR(hits[i].depth, expected[i].depth, 1e-9);
            EXPECT_EQ(hits[i].object, expected[i].object);
            // A null parent is a real expectation here: it demands that no CSG object has tagged
            // the hit.
            EXPECT_EQ(hits[i].csgParent, parent);
        }
    }

    std::vector<double> DepthsOf(ObjectBase& shape, const Ray& ray)
    {
        std::vector<double> depths;
        for (const Intersection& hit : HitsOf(shape, ray))
            depths.push_back(hit.depth);
        return depths;
    }

    // The ray starts at x = -5 with a unit direction, so a crossing at x has depth x + 5: the unit
    // sphere at the origin is met at 4 and 6.
    static Ray AlongX(double y = 0.0) { return Ray(Vector3d(-5, y, 0), Vector3d(1, 0, 0)); }

    // The textures the object gives for a hit at the point on the leaf, met
    // within the CSG parent.
    qel::WeightedTextureVector TexturesFor(ObjectBase& asked, ObjectBase* leaf, const Vector3d& point,
                                           ObjectBase* parent)
    {
        Intersection hit(1.0, point, leaf);
        // The leaf and its CSG parent are set by hand, so a test can put the question to any
        // object, even one that did not produce the hit.
        hit.csgParent = parent;
        qel::WeightedTextureVector list;
        asked.Determine_Textures(&hit, false, list, Thread());
        return list;
    }
};

// Two unit spheres centred at x = 0 and x = 1; a ray along x meets the first
// at depths 4 and 6 and the second at 5 and 7.
TEST_F(CsgTest, OverlappingSpheresGiveTheSurfacesOfEachOperation)
{
    struct Case
    {
        std::string name;
        CSG* csg;
        // Indices of the spheres (0, 1) and depths of the crossings.
        std::vector<std::pair<int, double>> crossings;
        bool taggedByParent;
        std::vector<bool> inside; // at x = -0.5, 0.5, 1.5, 3
    };
    std::vector<Case> cases;
    std::vector<Owned> owners;
    std::vector<std::vector<ObjectBase*>> spheres;
    // Each call gives a case two fresh spheres, because a CSG object owns its children. The cases
    // and spheres lists grow together, so one index fits both, and the raw pointers in them stay
    // valid as long as the owners list lives.
    auto add = [&](const std::string& name, CSG* csg, std::vector<std::pair<int, double>> crossings,
                   bool tagged, std::vector<bool> inside)
    {
        ObjectBase* a = NewSphere(Vector3d(0, 0, 0), 1);
        ObjectBase* b = NewSphere(Vector3d(1, 0, 0), 1);
        spheres.push_back({a, b});
        Build(csg, {a, b});
        owners.emplace_back(csg);
        cases.push_back({name, csg, std::move(crossings), tagged, std::move(inside)});
    };
    // The union keeps all four surfaces. The merge drops depth 5 (x = 0, inside the first sphere)
    // and depth 6 (x = 1, inside the second), while the intersection keeps exactly those two. The
    // difference keeps depth 4, outside the second sphere, and depth 5, where the second sphere's
    // surface cuts into the first.
    add("union", new CSGUnion(), {{0, 4}, {1, 5}, {0, 6}, {1, 7}}, false, {true, true, true, false});
    add("merge", new CSGMerge(), {{0, 4}, {1, 7}}, true, {true, true, true, false});
    add("intersection", new CSGIntersection(false), {{1, 5}, {0, 6}}, true, {false, true, false, false});
    add("difference", NewDifference(), {{0, 4}, {1, 5}}, true, {true, false, false, false});

    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        SCOPED_TRACE(cases[c].name);
        std::vector<Crossing> expected;
        for (const auto& [index, depth] : cases[c].crossings)
            expected.push_back({depth, spheres[c][index]});
        ExpectCrossings(*cases[c].csg, AlongX(), expected, cases[c].taggedByParent ? cases[c].csg : nullptr);
        // At y = 3 the ray passes both spheres. It is the second ray of each case, the one that
        // counts as a test but not as a success.
        ExpectCrossings(*cases[c].csg, AlongX(3.0), {}, nullptr);
        const double xs[4] = {-0.5, 0.5, 1.5, 3.0};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(cases[c].csg->Inside(Vector3d(xs[i], 0, 0).data(), Thread()), cases[c].inside[i])
                << "x = " << xs[i];
    }

    // Each operation counted a test per ray and a success for the ray that hit.
    EXPECT_EQ(Counter(qel::CSG_Union_Tests), 2u);
    EXPECT_EQ(Counter(qel::CSG_Union_Tests_Succeeded), 1u);
    EXPECT_EQ(Counter(qel::CSG_Merge_Tests), 2u);
    EXPECT_EQ(Counter(qel::CSG_Merge_Tests_Succeeded), 1u);
    // A difference shares the intersection's counters, so two cases with two rays each give four
    // tests, of which the two rays along y = 0 succeed.
    EXPECT_EQ(Counter(qel::CSG_Intersection_Tests), 4u);
    EXPECT_EQ(Counter(qel::CSG_Intersection_Tests_Succeeded), 2u);
}

// The sphere is centred on the box face x = 1 and spans x = 0.5 to 1.5, so the ray along x enters
// the box at depth 4 and leaves the remaining solid at x = 0.5, depth 5.5. The reversed ray from x
// = 5 meets the same two surfaces at 4.5 and 6. At y = 0.8 the ray clears the radius of 0.5.
TEST_F(CsgTest, DifferenceOfBoxAndSphereOnAFaceKeepsTheOuterSurface)
{
    qel::Box* box = NewBox(Vector3d(-1, -1, -1), Vector3d(1, 1, 1));
    qel::Sphere* sphere = NewSphere(Vector3d(1, 0, 0), 0.5);
    Owned difference(Build(NewDifference(), {box, sphere}));
    ObjectBase* d = difference.get();

    // Box entry, then the sphere's surface inside the box; the box face
    // inside the sphere and the sphere outside the box are gone.
    ExpectCrossings(*d, AlongX(), {{4.0, box}, {5.5, sphere}}, d);
    ExpectCrossings(*d, Ray(Vector3d(5, 0, 0), Vector3d(-1, 0, 0)), {{4.5, sphere}, {6.0, box}}, d);
    // Past the sphere the box is whole.
    ExpectCrossings(*d, AlongX(0.8), {{4.0, box}, {6.0, box}}, d);

    ExpectInside(*d, {{"box only", Vector3d(0, 0, 0), true},
                      {"in the bite", Vector3d(0.8, 0, 0), false},
                      {"sphere outside the box", Vector3d(1.3, 0, 0), false},
                      {"outside both", Vector3d(3, 0, 0), false}});
}

// With no children, a union finds none that holds the point, and an intersection finds none that
// excludes it, so the latter contains everything. Neither has a surface, so both give no hits.
TEST_F(CsgTest, EmptyObjectsContainNothingOrEverything)
{
    CSGUnion emptyUnion;
    CSGMerge emptyMerge;
    CSGIntersection emptyIntersection(false);
    const double p[3] = {0.25, -3.0, 7.0};
    EXPECT_FALSE(emptyUnion.Inside(p, Thread()));
    EXPECT_FALSE(emptyMerge.Inside(p, Thread()));
    EXPECT_TRUE(emptyIntersection.Inside(p, Thread()));
    EXPECT_TRUE(HitsOf(emptyUnion, AlongX()).empty());
    EXPECT_TRUE(HitsOf(emptyIntersection, AlongX()).empty());

    EXPECT_EQ(emptyUnion.Type, qel::IS_CSG_OBJECT | qel::OBJ_COMPOUND);
    EXPECT_EQ(emptyIntersection.Type, 0x4004);
    EXPECT_EQ(emptyUnion.splitUnion, 1);
    EXPECT_EQ(emptyMerge.splitUnion, 1);
    EXPECT_EQ(emptyIntersection.splitUnion, 0);
}

// Which children a union and a merge leave out, by the ray's kind and the
// child's flags; an intersection leaves out none.
TEST_F(CsgTest, RayFiltersByRayKindAndChildFlags)
{
    // The flags go on the child; the type and the three booleans go to the ray in the order its
    // constructor takes them.
    struct Case
    {
        const char* name;
        unsigned int flags;
        int type;
        bool shadow, photon, radiosity;
        bool unionHits, mergeHits;
    };
    // The expected results of union and merge differ in three rows: a no_image child under a
    // primary ray is hit by the union only, and the shadow tests of refracted and reflected rays
    // meet no_image and no_reflection children in the merge only. The two filters therefore cannot
    // be replaced by a single one.
    const Case cases[] = {
        {"plain child, primary", 0, 1, false, false, false, true, true},
        {"plain child, photon", 0, 0, false, true, false, true, true},
        {"no_image, primary", qel::FLAG_NO_IMAGE, 1, false, false, false, true, false},
        {"no_image, refraction", qel::FLAG_NO_IMAGE, 3, false, false, false, false, false},
        {"no_image, reflection", qel::FLAG_NO_IMAGE, 2, false, false, false, true, true},
        {"no_image, shadow test", qel::FLAG_NO_IMAGE, 0, true, false, false, true, true},
        {"no_image, refracted shadow test", qel::FLAG_NO_IMAGE, 3, true, false, false, false, true},
        {"no_image no_shadow, refracted shadow test", qel::FLAG_NO_IMAGE | qel::FLAG_NO_SHADOW, 3, true,
         false, false, false, false},
        {"no_reflection, reflection", qel::FLAG_NO_REFLECTION, 2, false, false, false, false, false},
        {"no_reflection, reflected shadow test", qel::FLAG_NO_REFLECTION, 2, true, false, false, false, true},
        {"no_reflection, primary", qel::FLAG_NO_REFLECTION, 1, false, false, false, true, true},
        {"no_reflection, reflected photon", qel::FLAG_NO_REFLECTION, 2, false, true, false, true, true},
        {"no_radiosity, radiosity", qel::FLAG_NO_RADIOSITY, 0, false, false, true, false, false},
        {"no_radiosity, primary", qel::FLAG_NO_RADIOSITY, 1, false, false, false, true, true},
        {"no_shadow, photon", qel::FLAG_NO_SHADOW, 1, false, true, false, false, false},
        {"no_shadow, primary", qel::FLAG_NO_SHADOW, 1, false, false, false, true, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Ray ray(Vector3d(0, 0, 0), Vector3d(1, 0, 0), c.type, c.shadow, c.photon, c.radiosity);
        // Attaches the child directly instead of through Build, as only the filters matter here:
        // the child gets no child mark and no box is computed from it.
        auto make = [&](CSG* csg)
        {
            ScriptedObject* child = new ScriptedObject(nullptr, {2.0});
            child->Flags = c.flags;
            // Far from the hit, so that the merge's containment test keeps it.
            child->insideLow[0] = child->insideHigh[0] = 100.0;
            csg->children.push_back(child);
            return Owned(csg);
        };
        Owned u = make(new CSGUnion());
        Owned m = make(new CSGMerge());
        Owned i = make(new CSGIntersection(false));
        EXPECT_EQ(!HitsOf(*u, ray).empty(), c.unionHits) << "union";
        EXPECT_EQ(!HitsOf(*m, ray).empty(), c.mergeHits) << "merge";
        // One hit is expected in every row, whatever the flags, because leaving a child out of an
        // intersection would change its shape.
        EXPECT_EQ(HitsOf(*i, ray).size(), 1u) << "intersection";
    }
}

// A merge leaves a filtered child out of its containment test as well: the
// crossing of the other child inside it stays.
TEST_F(CsgTest, MergePassesOverFilteredChildrenInItsContainmentTest)
{
    // The first sphere's exit at depth 6 lies at x = 1, the centre of the hidden sphere. If the
    // filtered sphere still took part in the containment test, the reflected ray would lose that
    // crossing. The primary ray is not filtered, so there the exit is the hidden sphere's at depth
    // 7.
    qel::Sphere* a = NewSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* hidden = NewSphere(Vector3d(1, 0, 0), 1);
    hidden->Flags |= qel::FLAG_NO_REFLECTION;
    Owned merge(Build(new CSGMerge(), {a, hidden}));
    const Ray reflected(Vector3d(-5, 0, 0), Vector3d(1, 0, 0), Ray::ReflectionRay);
    ExpectCrossings(*merge, reflected, {{4.0, a}, {6.0, a}}, merge.get());
    const Ray primary(Vector3d(-5, 0, 0), Vector3d(1, 0, 0), Ray::PrimaryRay);
    ExpectCrossings(*merge, primary, {{4.0, a}, {7.0, hidden}}, merge.get());
}

TEST_F(CsgTest, ClippedUnionTagsItsHitsAndUnclippedUnionPassesThemThrough)
{
    ScriptedObject* near = new ScriptedObject(nullptr, {1.0, 3.0});
    ScriptedObject* far = new ScriptedObject(nullptr, {2.0, 4.0});
    // Bounded by an object that the ray misses and that does not hold its
    // origin: never asked for its hits.
    ScriptedObject::Counters boundedCounters;
    ScriptedObject* bounded = new ScriptedObject(&boundedCounters, {1.5});
    ScriptedObject* bound = new ScriptedObject(nullptr, {});
    bound->insideLow[0] = 50.0;
    bound->insideHigh[0] = 60.0;
    bounded->boundedBy.push_back(bound);

    Owned clipped(new CSGUnion());
    auto* u = static_cast<CSGUnion*>(clipped.get());
    // The scripted children are set directly on the union, which the Owned above destroys at the
    // end together with them.
    u->children = {near, far, bounded};
    ScriptedObject* clip = new ScriptedObject(nullptr, {});
    // The clipping region ends at x = 2.5. The ray starts at x = 0, so the hits at 1 and 2 are
    // kept and those at 3 and 4 fall away: four clipping tests, two of them successful.
    clip->insideLow[0] = -10.0;
    clip->insideHigh[0] = 2.5;
    u->clippedBy.push_back(clip);

    const Ray ray(Vector3d(0, 0, 0), Vector3d(1, 0, 0));
    ExpectCrossings(*u, ray, {{1.0, near}, {2.0, far}}, u);
    EXPECT_EQ(boundedCounters.intersections, 0);
    EXPECT_EQ(Counter(qel::Clipping_Region_Tests), 4u);
    EXPECT_EQ(Counter(qel::Clipping_Region_Tests_Succeeded), 2u);
    // Only the third child has a bounding object, so there is a single test; as it fails, the
    // child's own hit at 1.5 never shows up.
    EXPECT_EQ(Counter(qel::Bounding_Region_Tests), 1u);

    // Without clipping, a union hands on the hits as its children made them:
    // those of an inner intersection keep it as their parent.
    qel::Sphere* a = NewSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* b = NewSphere(Vector3d(1, 0, 0), 1);
    CSGIntersection* inner = Build(new CSGIntersection(false), {a, b});
    qel::Sphere* c = NewSphere(Vector3d(0, 3, 0), 1);
    Owned outer(Build(new CSGUnion(), {inner, c}));
    // The parent is the inner intersection, not the outer union. In the next check the sphere is a
    // direct child of the union, so its hits carry no parent at all.
    ExpectCrossings(*outer, AlongX(), {{5.0, b}, {6.0, a}}, inner);
    ExpectCrossings(*outer, AlongX(3.0), {{4.0, c}, {6.0, c}}, nullptr);
}

// A light source without children has no shape. Counted as an empty solid, it would leave an
// intersection with nothing; counted as a full one, it would swallow every surface of a merge. The
// spheres beside such lights must therefore keep both crossings, at 4 and 6.
TEST_F(CsgTest, ChildlessLightSourcesArePassedOver)
{
    auto newLight = [](ObjectBase* looksLike)
    {
        qel::LightSource* light = new qel::LightSource();
        if (looksLike != nullptr)
            light->children.push_back(looksLike);
        return light;
    };

    qel::Sphere* a = NewSphere(Vector3d(0, 0, 0), 1);
    Owned intersection(Build(new CSGIntersection(false), {a, newLight(nullptr)}));
    ExpectCrossings(*intersection, AlongX(), {{4.0, a}, {6.0, a}}, intersection.get());
    EXPECT_TRUE(intersection->Inside(Vector3d(0, 0, 0).data(), Thread()));

    qel::Sphere* m = NewSphere(Vector3d(0, 0, 0), 1);
    Owned merge(Build(new CSGMerge(), {newLight(nullptr), m}));
    ExpectCrossings(*merge, AlongX(), {{4.0, m}, {6.0, m}}, merge.get());

    // With its one child passed over, the union acts like an empty one and contains nothing.
    Owned lightsOnly(Build(new CSGUnion(), {newLight(nullptr)}));
    EXPECT_FALSE(lightsOnly->Inside(Vector3d(0, 0, 0).data(), Thread()));

    // A light with a looks_like object takes part like any other child.
    qel::Sphere* b = NewSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* shape = NewSphere(Vector3d(1, 0, 0), 1);
    Owned withShape(Build(new CSGIntersection(false), {b, newLight(shape)}));
    // The hit names the sphere within the light, not the light, and its parent is the
    // intersection. The overlap runs from x = 0 to x = 1, hence depths 5 and 6; x = -0.5 lies in
    // the first sphere alone.
    ExpectCrossings(*withShape, AlongX(), {{5.0, shape}, {6.0, b}}, withShape.get());
    EXPECT_FALSE(withShape->Inside(Vector3d(-0.5, 0, 0).data(), Thread()));
    EXPECT_TRUE(withShape->Inside(Vector3d(0.5, 0, 0).data(), Thread()));
}

TEST_F(CsgTest, InvertingTurnsEachKindIntoItsTwin)
{
    qel::Sphere* a = NewSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* b = NewSphere(Vector3d(1, 0, 0), 1);
    CSGUnion* u = Build(new CSGUnion(), {a, b});
    u->texture = qel::Create_Texture();
    // Saved before the inversion, because the call puts another object in the union's place and
    // the union must not be read afterwards.
    const qel::Bounding_Box_Struct box = u->bbox;

    ObjectBase* pointer = u;
    Owned twin(qel::Invert_CSG_Object(pointer));
    EXPECT_EQ(pointer, nullptr);
    auto* i = dynamic_cast<CSGIntersection*>(twin.get());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->Type, 0x4004);
    EXPECT_FALSE(i->isDifference);
    EXPECT_EQ(i->splitUnion, 0);
    ASSERT_EQ(i->children.size(), 2u);
    // The twin takes over the very same child objects, each inverted in place, so the pointers a
    // and b stay usable.
    EXPECT_EQ(i->children[0], a);
    EXPECT_EQ(i->children[1], b);
    EXPECT_NE(a->Flags & qel::FLAG_INVERTED, 0u);
    EXPECT_NE(b->Flags & qel::FLAG_INVERTED, 0u);
    EXPECT_NE(i->texture, nullptr);
    // Inverting carries the box over unchanged rather than computing it again from children that
    // are now inverted.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(i->bbox.corner[k], box.corner[k]);

    // Back again: an intersection (a difference too) becomes a merge.
    ObjectBase* again = twin.release();
    twin.reset(qel::Invert_CSG_Object(again));
    EXPECT_NE(dynamic_cast<CSGMerge*>(twin.get()), nullptr);
    // Inverting toggles the flag, so a second inversion brings the child back to its first state.
    EXPECT_EQ(a->Flags & qel::FLAG_INVERTED, 0u);

    ObjectBase* difference =
        Build(NewDifference(), {NewSphere(Vector3d(0, 0, 0), 1), NewSphere(Vector3d(1, 0, 0), 1)});
    Owned merged(qel::Invert_CSG_Object(difference));
    EXPECT_NE(dynamic_cast<CSGMerge*>(merged.get()), nullptr);
}

// The inverse of union { A, intersection { B, C } } is the intersection of
// inverted A with the merge of inverted B and C: the same crossings as that
// complement built by hand, and as the outer surface of the original; inside
// exactly where the original is not.
TEST_F(CsgTest, InvertedObjectEqualsItsDeMorganTwinOnRandomRays)
{
    // These make new leaves on each call, because every tree below owns its children and must not
    // share them with another.
    auto a = [] { return NewSphere(Vector3d(0, 0, 0), 1); };
    auto b = [] { return NewBox(Vector3d(0, -0.5, -0.5), Vector3d(1.5, 0.5, 0.5)); };
    auto c = [] { return NewSphere(Vector3d(0.8, 0.3, 0), 0.6); };
    auto inverted = [](ObjectBase* o)
    {
        qel::Invert_Object(o);
        return o;
    };

    Owned original(Build(new CSGUnion(), {a(), Build(new CSGIntersection(false), {b(), c()})}));
    Owned outer(Build(new CSGMerge(), {a(), Build(new CSGIntersection(false), {b(), c()})}));
    Owned byHand(Build(new CSGIntersection(false),
                       {inverted(a()), Build(new CSGMerge(), {inverted(b()), inverted(c())})}));
    // Inversion consumes its argument, and the original is still needed for the containment check
    // in the loop, so a copy is inverted.
    ObjectBase* copy = qel::Copy_Object(original.get());
    Owned twin(qel::Invert_CSG_Object(copy));
    ASSERT_NE(dynamic_cast<CSGIntersection*>(twin.get()), nullptr);
    // The inversion reaches nested CSG children too: the inner intersection has become a merge and
    // still stands in second place.
    ASSERT_NE(dynamic_cast<CSGMerge*>(static_cast<CSG*>(twin.get())->children[1]), nullptr);

    // The fixed seed lets a failing ray number be reproduced when the same build runs again.
    std::mt19937 random(20240611u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int hitRays = 0;
    for (int n = 0; n < 400; ++n)
    {
        const Vector3d origin(4 * unit(random), 4 * unit(random), 4 * unit(random));
        // Targets span x from -0.8 to 1.6 and y and z from -1 to 1, close around the shapes, so
        // that many rays hit. The origins may lie inside the shapes as well.
        const Vector3d target(1.2 * unit(random) + 0.4, unit(random), unit(random));
        const Ray ray(origin, (target - origin).normalized());
        // Only depths are compared, as each tree has leaves of its own and the object pointers
        // could never match.
        const std::vector<double> expected = DepthsOf(*byHand, ray);
        const std::vector<double> got = DepthsOf(*twin, ray);
        const std::vector<double> surface = DepthsOf(*outer, ray);
        ASSERT_EQ(got.size(), expected.size()) << "ray " << n;
        // Inverting swaps inside and outside but moves no surface, so the merge of the uninverted
        // shapes must give the same number of crossings.
        ASSERT_EQ(got.size(), surface.size()) << "ray " << n;
        for (std::size_t k = 0; k < got.size(); ++k)
        {
            EXPECT_NEAR(got[k], expected[k], 1e-9);
            EXPECT_NEAR(got[k], surface[k], 1e-9);
        }
        hitRays += got.empty() ? 0 : 1;

        const Vector3d p(2 * unit(random), 2 * unit(random), 2 * unit(random));
        const bool in = twin->Inside(p.data(), Thread());
        EXPECT_EQ(in, byHand->Inside(p.data(), Thread()));
        EXPECT_EQ(in, !original->Inside(p.data(), Thread()));
    }
    // Without this check the test could pass by comparing nothing but empty lists. The limit is a
    // quarter of the 400 rays.
    EXPECT_GT(hitRays, 100) << "most rays should meet the object";
}

TEST_F(CsgTest, BoundingBoxRules)
{
    // A box stores its low corner and its lengths, so the upper limit is the sum of the two.
    auto expectBox = [](const ObjectBase& o, const Vector3d& low, const Vector3d& high)
    {
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_NEAR(o.bbox.corner[k], low[k], 1e-6) << "axis " << k;
            EXPECT_NEAR(o.bbox.corner[k] + o.bbox.lengths[k], high[k], 1e-6) << "axis " << k;
        }
    };

    {
        SCOPED_TRACE("intersection with a large box shrinks to the sphere");
        Owned i(Build(new CSGIntersection(false), {NewSphere(Vector3d(1, 0, 0), 1),
                                                   NewBox(Vector3d(-10, -10, -10), Vector3d(10, 10, 10))}));
        expectBox(*i, Vector3d(0, -1, -1), Vector3d(2, 1, 1));
    }
    {
        SCOPED_TRACE("an inverted child constrains nothing");
        // The sphere's own box runs from -1 to 1. If it counted although the child is inverted,
        // the result would shrink to that and cut off most of the solid.
        Owned d(Build(NewDifference(),
                      {NewBox(Vector3d(-2, -2, -2), Vector3d(2, 2, 2)), NewSphere(Vector3d(0, 0, 0), 1)}));
        expectBox(*d, Vector3d(-2, -2, -2), Vector3d(2, 2, 2));
    }
    {
        SCOPED_TRACE("a plane bounds its half-space");
        qel::Plane* below = new qel::Plane(); // y < 0.5
        below->distance = -0.5;
        Owned i(Build(new CSGIntersection(false), {below, NewBox(Vector3d(-1, -1, -1), Vector3d(1, 1, 1))}));
        expectBox(*i, Vector3d(-1, -1, -1), Vector3d(1, 0.5, 1));
    }
    {
        SCOPED_TRACE("a quadric is confined to what the others leave");
        qel::Quadric* unit = new qel::Quadric(); // x^2 + y^2 + z^2 - 1
        unit->constant = -1.0;
        double low[3] = {-2e10, -2e10, -2e10}, high[3] = {2e10, 2e10, 2e10};
        unit->Compute_BBox(low, high);
        Owned i(Build(new CSGIntersection(false), {unit, NewBox(Vector3d(0, 0, 0), Vector3d(5, 5, 5))}));
        // The lower limits come from the box, the upper ones from the quadric's unit sphere: -1 to
        // 1 cut with 0 to 5 leaves 0 to 1.
        expectBox(*i, Vector3d(0, 0, 0), Vector3d(1, 1, 1));
    }
    {
        SCOPED_TRACE("a union holds its children's boxes");
        Owned u(Build(new CSGUnion(),
                      {NewSphere(Vector3d(0, 0, 0), 1), NewBox(Vector3d(2, 0, 0), Vector3d(3, 4, 0.5))}));
        // Each limit comes from whichever child reaches further: in z the sphere's 1 exceeds the
        // box's 0.5, while in y the box's 4 exceeds the sphere's 1.
        expectBox(*u, Vector3d(-1, -1, -1), Vector3d(3, 4, 1));

        // The box only shrinks: a larger child leaves it as it was.
        static_cast<CSG*>(u.get())->children.push_back(NewSphere(Vector3d(0, 0, 0), 5));
        // The children now span -5 to 5, yet the tighter box stays. All children must therefore be
        // attached before the box is first computed; a later call does not widen it.
        u->Compute_BBox();
        expectBox(*u, Vector3d(-1, -1, -1), Vector3d(3, 4, 1));
    }
    {
        SCOPED_TRACE("a union with a plane, or a huge child, is unbounded");
        Owned withPlane(Build(new CSGUnion(), {NewSphere(Vector3d(0, 0, 0), 1), new qel::Plane()}));
        EXPECT_TRUE(withPlane->bbox.IsUnbounded());
        Owned huge(Build(new CSGMerge(), {NewSphere(Vector3d(0, 0, 0), 2e6)}));
        EXPECT_TRUE(huge->bbox.IsUnbounded());
    }
    {
        SCOPED_TRACE("empty union and disjoint intersection keep their box");
        CSGUnion empty;
        empty.Compute_BBox();
        EXPECT_TRUE(empty.bbox.IsUnbounded());
        // The spheres cover x from -1 to 1 and from 4 to 6, so the common range is empty and there
        // is no valid box to store.
        Owned disjoint(Build(new CSGIntersection(false),
                             {NewSphere(Vector3d(0, 0, 0), 1), NewSphere(Vector3d(5, 0, 0), 1)}));
        EXPECT_TRUE(disjoint->bbox.IsUnbounded());
    }
}

// Moving or scaling the CSG object has to reach each child and the parent's box together, or the
// box would no longer fit the shapes. Shifting by 2 in y takes the low corner from -1 to 1 and
// keeps the length at 2.
TEST_F(CsgTest, TransformationsMoveChildrenAndBox)
{
    qel::Sphere* a = NewSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* b = NewSphere(Vector3d(1, 0, 0), 1);
    Owned u(Build(new CSGUnion(), {a, b}));
    const double v[3] = {0, 2, 0};
    qel::Transform_Struct t = Translation(0, 2, 0);
    qel::Translate_Object(u.get(), v, &t);
    EXPECT_DOUBLE_EQ(a->center.y(), 2.0);
    EXPECT_DOUBLE_EQ(b->center.y(), 2.0);
    EXPECT_NEAR(u->bbox.corner[1], 1.0, 1e-6);
    EXPECT_NEAR(u->bbox.lengths[1], 2.0, 1e-6);
    ExpectCrossings(*u, AlongX(2.0), {{4, a}, {5, b}, {6, a}, {7, b}}, nullptr);

    const double f[3] = {2, 2, 2};
    qel::Transform_Struct s = Scaling(2, 2, 2);
    qel::Scale_Object(u.get(), f, &s);
    EXPECT_DOUBLE_EQ(b->center.x(), 2.0);
    EXPECT_DOUBLE_EQ(b->radius, 2.0);
    // Before scaling, the union runs from x = -1 to 2; doubled, it runs from -2 to 4, hence the
    // corner -2 and the length 6.
    EXPECT_NEAR(u->bbox.corner[0], -2.0, 1e-5);
    EXPECT_NEAR(u->bbox.lengths[0], 6.0, 1e-5);
}

TEST_F(CsgTest, CutawayTexturesBlendTheChildrenHoldingThePoint)
{
    qel::Sphere* a = NewTexturedSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* b = NewTexturedSphere(Vector3d(1, 0, 0), 1);
    qel::Sphere* far = NewTexturedSphere(Vector3d(9, 0, 0), 1);
    Owned i(Build(new CSGIntersection(false), {a, b, far}));

    // The point x = 0.5 lies in the first two spheres but not in the one at x = 9, so two textures
    // share the weight equally.
    qel::WeightedTextureVector list = TexturesFor(*i, a, Vector3d(0.5, 0, 0), i.get());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].texture, a->texture);
    EXPECT_EQ(list[1].texture, b->texture);
    EXPECT_FLOAT_EQ(list[0].weight, 0.5f);
    EXPECT_FLOAT_EQ(list[1].weight, 0.5f);

    // A difference answers with its first child only.
    qel::Sphere* first = NewTexturedSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* second = NewTexturedSphere(Vector3d(3, 0, 0), 1);
    Owned d(Build(NewDifference(), {first, second}));
    // The second sphere is inverted by Build, so it holds the point as well. A blend over all
    // children holding the point would give two entries; the single one shows that only the first
    // child is asked. The leaf and parent of the hit come from the other object and do not affect
    // the answer.
    list = TexturesFor(*d, a, Vector3d(0.5, 0, 0), i.get());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].texture, first->texture);
    EXPECT_FLOAT_EQ(list[0].weight, 1.0f);
}

// Only CSG children answer for their children; a light source with a
// looks_like object is a leaf that gives its own texture, and an untextured
// one gives nothing, so the question never comes back to the parent.
TEST_F(CsgTest, CutawayTexturesTreatLightSourcesAsLeaves)
{
    qel::Sphere* inner1 = NewTexturedSphere(Vector3d(0, 0, 0), 1);
    qel::Sphere* inner2 = NewTexturedSphere(Vector3d(0, 0, 0), 2);
    CSGUnion* nested = Build(new CSGUnion(), {inner1, inner2});

    qel::LightSource* textured = new qel::LightSource();
    // The shape inside the light has a texture of its own, which must not appear in the list: the
    // light answers with the one set on itself.
    textured->children.push_back(NewTexturedSphere(Vector3d(0, 0, 0), 1));
    textured->texture = qel::Create_Texture();
    qel::LightSource* plain = new qel::LightSource();
    plain->children.push_back(NewSphere(Vector3d(0, 0, 0), 1));

    Owned u(Build(new CSGUnion(), {nested, textured, plain}));
    // An untextured leaf hands the question to its parent, as the tracer
    // meets it.
    ObjectBase* leaf = plain->children.front();
    // The question starts at the untextured leaf and reaches the union through the hit's parent.
    // Were the union to ask that leaf again, the two would call each other without end.
    const qel::WeightedTextureVector list = TexturesFor(*leaf, leaf, Vector3d(0.2, 0, 0), u.get());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].texture, inner1->texture);
    EXPECT_EQ(list[1].texture, inner2->texture);
    EXPECT_EQ(list[2].texture, textured->texture);
    // The weight is split over the textures found, not over the direct children: the nested union
    // supplies two of the three, and each gets a third.
    for (const qel::WeightedTexture& entry : list)
        EXPECT_FLOAT_EQ(entry.weight, 1.0f / 3.0f);
}

TEST_F(CsgTest, CopyAndDestroyOwnEverythingOnce)
{
    // All three scripted leaves share these counters, so copies and destructions are summed over
    // the whole tree, nested children included.
    ScriptedObject::Counters counters;
    ScriptedObject* x = new ScriptedObject(&counters, {1.0});
    ScriptedObject* y = new ScriptedObject(&counters, {2.0});
    CSGIntersection* inner = Build(NewDifference(), {y, new ScriptedObject(&counters, {3.0})});
    // An intersection starts with 0 here, so a copy that fell back to the constructor's value
    // would be noticed.
    inner->splitUnion = 7;
    Owned original(Build(new CSGUnion(), {x, inner}));
    original->texture = qel::Create_Texture();

    Owned copy(qel::Copy_Object(original.get()));
    EXPECT_EQ(counters.copies, 3);
    auto* u = dynamic_cast<CSGUnion*>(copy.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Type, original->Type);
    EXPECT_NE(u->texture, original->texture);
    ASSERT_EQ(u->children.size(), 2u);
    EXPECT_NE(u->children[0], x);
    auto* innerCopy = dynamic_cast<CSGIntersection*>(u->children[1]);
    ASSERT_NE(innerCopy, nullptr);
    EXPECT_NE(innerCopy, inner);
    EXPECT_TRUE(innerCopy->isDifference);
    EXPECT_EQ(innerCopy->splitUnion, 7);
    EXPECT_NE(innerCopy->Type & qel::OBJ_DIFFERENCE, 0);
    ASSERT_EQ(innerCopy->children.size(), 2u);
    // The copy must keep the inverted flag of the second child; without it the copied difference
    // would behave as a plain intersection.
    EXPECT_NE(innerCopy->children[1]->Flags & qel::FLAG_INVERTED, 0u);

    // The copy goes first, while the original still lives. Three destructions show that its leaves
    // are its own, and three more after the original goes show that no leaf is freed twice or left
    // over.
    copy.reset();
    EXPECT_EQ(counters.destroyed, 3);
    original.reset();
    EXPECT_EQ(counters.destroyed, 6);
}

} // namespace
