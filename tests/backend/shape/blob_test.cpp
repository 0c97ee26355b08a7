/*
 * Checks Blob by building small scenes whose surfaces have closed-form solutions and comparing ray
 * hits, normals, inside answers, texture weights and bounds with them. Component descriptions go
 * through Make, which fills a linked element list, creates the texture list and calls Make_Blob;
 * the fixture then passes the result to the shared shape helpers. Expected depths rest on the
 * field of one component, so kR holds only for unit strength, unit radius and threshold 0.5. The
 * later tests leave closed forms behind: the bounding tree is compared with a pass over the same
 * random elements, and a copy is checked for what it shares with its source.
 */
#include "backend/shape/blob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "backend/bounding/bsphere.h"
#include "backend/math/matrices.h"
#include "backend/support/statistics.h"
#include "backend/texture/texture.h"
#include "testsupport/shapecases.h"

namespace
{

using qel::Blob;
using qel::Vector3d;
using qel_test::ExpectedHit;
using qel_test::InsideCase;
using qel_test::RayCase;
using qel_test::ShapeTest;

typedef qel_test::ObjectPtr<Blob> BlobPtr;

// The distance from a sphere component's centre (strength s, radius R) at
// which its field s (1 - d / R)^2 alone equals the threshold t.
double SurfaceRadius(double s, double R, double t)
{
    // With u as the squared distance over R^2, s (1 - u)^2 = t gives u = 1 - sqrt(t / s), and the
    // distance is R sqrt(u). For s = 1, R = 1, t = 0.5 that is u = 0.2929 and a distance of
    // 0.5412. It needs 0 <= t / s <= 1; a threshold above the strength makes the outer root's
    // argument negative and the result NaN.
    return R * std::sqrt(1.0 - std::sqrt(t / s));
}

// Tied to the default threshold in BlobBuild: changing that default moves the surface and breaks
// each expectation written with kR.
const double kR = SurfaceRadius(1.0, 1.0, 0.5); // 0.5412

// One scene component: a sphere about a, or a cylinder from a to b.
struct Component
{
    // Selects how a and b are read; for a sphere b stays unused.
    bool cylinder;
    Vector3d a, b;
    double radius, strength;
    // Null means that the component has no texture of its own and is shaded with the blob's. The
    // two factories below leave it null, so a test that wants one sets it before building.
    qel::Texture_Struct* texture = nullptr;
};

Component Sphere(const Vector3d& centre, double radius, double strength)
{
    return Component{false, centre, Vector3d(), radius, strength};
}

Component Cylinder(const Vector3d& from, const Vector3d& to, double radius, double strength)
{
    return Component{true, from, to, radius, strength};
}

// A blob built as the parser builds one: components linked newest first,
// the element textures, then Make_Blob.
struct BlobBuild
{
    // The flags must be chosen before the build, since Make applies them to the blob ahead of
    // Make_Blob. Setting child matters for expected hits: such a blob reports its crossings in
    // full, while one standing alone stops after the first interval that has any.
    double threshold = 0.5;
    bool sturm = false, hierarchy = true, child = false;
};

// Turns component descriptions into a finished blob. The order is fixed: flags and type first,
// then the element list, then the textures, then Make_Blob, which receives the same list and count
// as the texture step.
BlobPtr Make(const std::vector<Component>& components, const BlobBuild& options, qel::SceneThreadData* thread)
{
    BlobPtr blob(new Blob());
    if (options.sturm)
        blob->Flags |= qel::FLAG_STURM;
    if (!options.hierarchy)
        blob->Flags &= ~qel::FLAG_HIERARCHY;
    if (options.child)
        blob->Type |= qel::OBJ_CHILD;
    qel::Blob_List_Struct* list = nullptr;
    for (const Component& c : components)
    {
        qel::Blob_List_Struct* entry = Blob::Create_Blob_List_Element();
        qel::Blob_Element& e = entry->elem;
        // Elements hold the squared radius, so a radius of 1.5 is stored as 2.25.
        e.Radius_Squared = c.radius * c.radius;
        // The plain strength goes into Coeffs[2] here; it has to be in place before Make_Blob
        // reads the list.
        e.Coeffs[2] = c.strength;
        e.Component_Texture = c.texture;
        if (c.cylinder)
        {
            // Length is taken from the unnormalised axis, and only then is the axis divided by it,
            // so the transform receives a unit direction. Swapping the two steps would store a
            // length of 1 for each cylinder. The two ends must differ, or the division is by zero.
            Vector3d axis = c.b - c.a;
            e.Kind = qel::BLOB_CYLINDER;
            e.Length = axis.length();
            axis /= e.Length;
            e.Local_Transform = qel::Create_Transform();
            qel::Compute_Coordinate_Transform(e.Local_Transform, c.a, axis, 1.0, 1.0);
        }
        else
        {
            e.Kind = qel::BLOB_SPHERE;
            e.Centre = c.a;
        }
        // Prepending reverses the order: of three spheres, the first one given ends up as the last
        // entry, index 2. The texture test relies on this.
        entry->next = list;
        list = entry;
    }
    // The count is that of components, not of the elements they turn into: a single cylinder is
    // passed as 1 although the finished blob holds three entries for it.
    blob->Create_Blob_Element_Texture_List(list, static_cast<int>(components.size()));
    blob->Make_Blob(options.threshold, list, static_cast<int>(components.size()), thread);
    return blob;
}

class BlobTest : public ShapeTest
{
protected:
    // Options are taken by value with the defaults of BlobBuild, so a plain Build gives a
    // threshold of 0.5, no Sturm sequences, a bounding hierarchy and a blob that stands alone.
    BlobPtr Build(const std::vector<Component>& components, BlobBuild options = {})
    {
        return Make(components, options, Thread());
    }

    // The cases with the solver's Sturm sequences off and on.
    void ExpectBoth(const std::vector<Component>& components, BlobBuild options,
                    const std::vector<RayCase>& cases, double tolerance = 1e-7)
    {
        // The blob is rebuilt for each setting, because the flag is applied during the build. Both
        // solvers must meet the same cases within the same tolerance.
        for (const bool sturm : {false, true})
        {
            SCOPED_TRACE(sturm ? "sturm" : "no sturm");
            options.sturm = sturm;
            BlobPtr blob = Build(components, options);
            ExpectCases(*blob, cases, tolerance);
        }
    }
};

TEST_F(BlobTest, ASingleSphereComponentIsTheSphereItsStrengthRadiusAndThresholdGive)
{
    // The off-axis ray runs at x = 0.3, so it meets the sphere at y = -lateral and y = lateral,
    // where lateral = sqrt(0.2929 - 0.09) = 0.4504. Starting at y = -3, its depths are 2.5496 and
    // 3.4504. The miss at x = 0.6 lies outside kR but still inside the component's radius of 1, so
    // the field is entered without reaching the threshold.
    const double a = 0.3, lateral = std::sqrt(kR * kR - a * a);
    BlobBuild child;
    child.child = true;
    ExpectBoth({Sphere(Vector3d(0, 0, 0), 1, 1)}, child,
               {
                   {"along z",
                    Vector3d(0, 0, -5),
                    Vector3d(0, 0, 1),
                    {{5 - kR, Vector3d(0, 0, -1)}, {5 + kR, Vector3d(0, 0, 1)}}},
                   {"along -x",
                    Vector3d(4, 0, 0),
                    Vector3d(-1, 0, 0),
                    {{4 - kR, Vector3d(1, 0, 0)}, {4 + kR, Vector3d(-1, 0, 0)}}},
                   {"off axis",
                    Vector3d(a, -3, 0),
                    Vector3d(0, 1, 0),
                    {{3 - lateral, Vector3d(a, -lateral, 0)}, {3 + lateral, Vector3d(a, lateral, 0)}}},
                   {"from the centre", Vector3d(0, 0, 0), Vector3d(0, 1, 0), {{kR, Vector3d(0, 1, 0)}}},
                   {"misses outside the surface", Vector3d(0.6, -3, 0), Vector3d(0, 1, 0), {}},
                   {"starts past it", Vector3d(0, 0, 2), Vector3d(0, 0, 1), {}},
               });

    // Alone, the blob reports the crossings of the first interval that has
    // any: both of a single sphere's. Strength, radius and threshold set the
    // surface's radius.
    const double r = SurfaceRadius(2.0, 1.5, 0.5);
    // Here r = 1.5 sqrt(1 - sqrt(0.25)) = 1.0607. The ray starts 5 in front of the centre, which
    // gives depths of 3.9393 and 6.0607.
    BlobBuild alone;
    ExpectBoth({Sphere(Vector3d(1, 2, 3), 1.5, 2)}, alone,
               {{"alone",
                 Vector3d(1, 2, -2),
                 Vector3d(0, 0, 1),
                 {{5 - r, Vector3d(0, 0, -1)}, {5 + r, Vector3d(0, 0, 1)}}}});
}

TEST_F(BlobTest, OnlySubsurfaceRaysTakeHitsWithinTheDepthTolerance)
{
    // From 0.005 inside the surface: ordinary rays drop the exit as the
    // surface they start from, subsurface rays keep it.
    BlobPtr blob = Build({Sphere(Vector3d(0, 0, 0), 1, 1)});
    // Starting at z = 0.5362 and going outwards puts the only crossing ahead at a depth of 0.005.
    const Vector3d origin(0, 0, kR - 0.005), up(0, 0, 1);
    EXPECT_TRUE(HitsOf(*blob, qel::Ray(origin, up)).empty());
    // The same origin and direction, with only the ray type changed, so the type alone accounts
    // for the different result.
    const std::vector<qel::Intersection> hits = HitsOf(*blob, qel::Ray(origin, up, qel::Ray::SubsurfaceRay));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].depth, 0.005, 1e-9);
}

TEST_F(BlobTest, InsideIsWhereTheFieldExceedsTheThreshold)
{
    BlobPtr blob = Build({Sphere(Vector3d(0, 0, 0), 1, 1)});
    // The probes stand 1e-4 to either side of kR = 0.5412, which pins the surface from both sides;
    // the last lies beyond the component's radius, where it contributes no field.
    ExpectInside(*blob, {{"centre", Vector3d(0, 0, 0), true},
                         {"just inside", Vector3d(0, kR - 1e-4, 0), true},
                         {"just outside", Vector3d(0, 0, kR + 1e-4), false},
                         {"beyond the radius", Vector3d(2, 0, 0), false}});
    // Inversion swaps the answers on the existing blob without a rebuild.
    blob->Invert();
    ExpectInside(*blob,
                 {{"inverted centre", Vector3d(0, 0, 0), false}, {"inverted far", Vector3d(2, 0, 0), true}});

    // A threshold above the field everywhere: no surface, nothing inside.
    BlobBuild high;
    // The field peaks at 1, the strength, in the centre, so a threshold of 1.5 is never reached.
    // SurfaceRadius has no real result for such values, hence the empty hit list written out by
    // hand.
    high.threshold = 1.5;
    high.child = true;
    BlobPtr none = Build({Sphere(Vector3d(0, 0, 0), 1, 1)}, high);
    ExpectCases(*none, {{"through the centre", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {}}});
    ExpectInside(*none, {{"centre", Vector3d(0, 0, 0), false}});
}

TEST_F(BlobTest, ACylinderComponentIsATubeWithRoundedEnds)
{
    // From (0, 1, 0) to (2, 1, 0): the surface lies kR from the segment.
    const double a = 0.3, cap = std::sqrt(kR * kR - a * a);
    // Half the chord through a rounded end at 0.3 beyond the segment, 0.4504 as for a sphere. The
    // ray at x = 2.3 starts at y = 5 and meets the cap around y = 1 at depths 3.5496 and 4.4504.
    // Along the axis the ends add kR on both sides, so the ray from x = -3 enters at 3 - kR =
    // 2.4588 and leaves at 5 + kR = 5.5412.
    BlobBuild child;
    child.child = true;
    ExpectBoth({Cylinder(Vector3d(0, 1, 0), Vector3d(2, 1, 0), 1, 1)}, child,
               {
                   {"across the wall",
                    Vector3d(1, 1, -4),
                    Vector3d(0, 0, 1),
                    {{4 - kR, Vector3d(0, 0, -1)}, {4 + kR, Vector3d(0, 0, 1)}}},
                   {"along the axis",
                    Vector3d(-3, 1, 0),
                    Vector3d(1, 0, 0),
                    {{3 - kR, Vector3d(-1, 0, 0)}, {5 + kR, Vector3d(1, 0, 0)}}},
                   {"through the apex cap",
                    Vector3d(2 + a, 5, 0),
                    Vector3d(0, -1, 0),
                    {{4 - cap, Vector3d(a, cap, 0)}, {4 + cap, Vector3d(a, -cap, 0)}}},
                   {"through the base cap",
                    Vector3d(-a, 1, 3),
                    Vector3d(0, 0, -1),
                    {{3 - cap, Vector3d(-a, 0, cap)}, {3 + cap, Vector3d(-a, 0, -cap)}}},
                   {"past the end", Vector3d(2 + kR + 0.01, 5, 0), Vector3d(0, -1, 0), {}},
               });

    BlobPtr blob = Build({Cylinder(Vector3d(0, 1, 0), Vector3d(2, 1, 0), 1, 1)});
    // One cylinder component expands into a tube and two hemispheres, in this order. The count is
    // asserted so that the indexing below stays within the entries.
    ASSERT_EQ(blob->Data->Element_Count, 3);
    EXPECT_EQ(blob->Data->Entry[0].Kind, qel::BLOB_CYLINDER);
    EXPECT_EQ(blob->Data->Entry[1].Kind, qel::BLOB_BASE_HEMISPHERE);
    EXPECT_EQ(blob->Data->Entry[2].Kind, qel::BLOB_APEX_HEMISPHERE);
    ExpectInside(*blob, {{"on the axis", Vector3d(1.5, 1, 0), true},
                         {"in a cap", Vector3d(2 + kR - 1e-3, 1, 0), true},
                         {"past a cap", Vector3d(-kR - 1e-3, 1, 0), false}});
}

TEST_F(BlobTest, ANegativeComponentCutsAHollowIntoItsNeighbour)
{
    // Fields (1 - r^2 / 4)^2 and -(1 - r^2)^2 about the origin, threshold
    // 0.25: the outer surface at r^2 = 2; inside the negative element
    // 1.5 u - 15/16 u^2 = 0.25 (u = r^2), whose root below 1 is the hollow.
    const double outer = std::sqrt(2.0);
    // The smaller root of 15/16 u^2 - 1.5 u + 0.25 = 0 is u = (1.5 - 1.1456) / 1.875 = 0.1890, so
    // the hollow has a radius of 0.4347. The larger root, 1.411, lies beyond the negative
    // element's radius of 1, where this sum no longer applies.
    const double inner = std::sqrt((1.5 - std::sqrt(2.25 - 0.9375)) / 1.875);
    const std::vector<Component> parts = {Sphere(Vector3d(0, 0, 0), 2, 1), Sphere(Vector3d(0, 0, 0), 1, -1)};
    BlobBuild child;
    child.threshold = 0.25;
    child.child = true;
    // The depths are 3.5858, 4.5653, 5.4347 and 6.4142. Normals point towards the weaker field, so
    // on the hollow's wall they face its centre, opposite to the outer surface on the same side.
    ExpectBoth(parts, child,
               {{"through the hollow",
                 Vector3d(0, 0, -5),
                 Vector3d(0, 0, 1),
                 {{5 - outer, Vector3d(0, 0, -1)},
                  {5 - inner, Vector3d(0, 0, 1)},
                  {5 + inner, Vector3d(0, 0, -1)},
                  {5 + outer, Vector3d(0, 0, 1)}}}});

    BlobBuild alone;
    alone.threshold = 0.25;
    BlobPtr blob = Build(parts, alone);
    // Alone it stops after the first interval with a crossing: the outer
    // one, where only the positive element is active.
    ExpectCases(*blob,
                {{"alone", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {{5 - outer}}},
                 {"from the hollow", Vector3d(0, 0, 0), Vector3d(1, 0, 0), {{inner}}}},
                1e-7);
    // At r = 0.9 the positive field is (1 - 0.2025)^2 = 0.6360 and the negative one takes away
    // 0.19^2 = 0.0361. The sum of 0.5999 is above 0.25, so the shell is inside, while at the
    // centre the two cancel to 0.
    ExpectInside(*blob, {{"hollow", Vector3d(0, 0, 0), false}, {"shell", Vector3d(0, 0.9, 0), true}});
    // The negative element stays out of the box.
    EXPECT_FLOAT_EQ(blob->bbox.corner[0], -2.0f);
    // The box runs from -2 to 2, the radius of the positive element, and not just to the surface
    // at 1.4142.
    EXPECT_FLOAT_EQ(blob->bbox.lengths[0], 4.0f);
}

TEST_F(BlobTest, OverlappingComponentsMerge)
{
    // Centres at x = -0.5 and 0.5: on the plane x = 0 the summed field is
    // 2 (1 - 0.25 - y^2)^2, 0.5 at y = 0.5; one sphere alone reaches only
    // sqrt(kR^2 - 0.25) there.
    BlobBuild child;
    // Set so that a ray through two separate intervals still reports its far crossing. Through
    // both spheres the ray enters at x = -0.5 - kR = -1.0412, which is 1.5412 from the other
    // centre and so outside that sphere's field.
    child.child = true;
    ExpectBoth({Sphere(Vector3d(-0.5, 0, 0), 1, 1), Sphere(Vector3d(0.5, 0, 0), 1, 1)}, child,
               {{"through the neck",
                 Vector3d(0, -3, 0),
                 Vector3d(0, 1, 0),
                 {{2.5, Vector3d(0, -1, 0)}, {3.5, Vector3d(0, 1, 0)}}},
                {"through both",
                 Vector3d(-4, 0, 0),
                 Vector3d(1, 0, 0),
                 // Each outer side is where (1 - u)^2 + (1 - v)^2 = 0.5 with the other's
                 // field zero, so the single-sphere radius from the near centre.
                 {{3.5 - kR, Vector3d(-1, 0, 0)}, {4.5 + kR, Vector3d(1, 0, 0)}}}});

    // Two equal components: their intervals share both ends, and the sum
    // 2 (1 - d)^2 is 0.5 at d = 0.5.
    const double r = std::sqrt(0.5);
    // The squared distance of 0.5 gives r = 0.7071 and depths of 2.2929 and 3.7071. A solver that
    // handled only one of two coinciding interval ends would find the smaller kR instead.
    ExpectBoth({Sphere(Vector3d(0, 0, 0), 1, 1), Sphere(Vector3d(0, 0, 0), 1, 1)}, child,
               {{"equal twins",
                 Vector3d(0, 0, -3),
                 Vector3d(0, 0, 1),
                 {{3 - r, Vector3d(0, 0, -1)}, {3 + r, Vector3d(0, 0, 1)}}}});
}

TEST_F(BlobTest, ElementTransformsAndTheBlobTransform)
{
    // A sphere component scaled non-uniformly becomes an ellipsoid.
    BlobPtr blob(new Blob());
    // This blob is put together by hand, because the element has to be scaled and moved before
    // Make_Blob takes the list.
    blob->Type |= qel::OBJ_CHILD;
    qel::Blob_List_Struct* list = Blob::Create_Blob_List_Element();
    list->elem.Kind = qel::BLOB_SPHERE;
    list->elem.Radius_Squared = 1.0;
    list->elem.Coeffs[2] = 1.0;
    // Unequal factors cannot be kept in a centre and a radius, so the element changes its kind.
    // The surface then reaches 2 kR = 1.0824 along x but still kR along y, and the move that
    // follows puts the centre at z = 1.
    Blob::Scale_Blob_Element(&list->elem, Vector3d(2, 1, 1));
    EXPECT_EQ(list->elem.Kind, qel::BLOB_ELLIPSOID);
    Blob::Translate_Blob_Element(&list->elem, Vector3d(0, 0, 1));
    blob->Create_Blob_Element_Texture_List(list, 1);
    blob->Make_Blob(0.5, list, 1, Thread());
    ExpectCases(*blob,
                {{"long axis",
                  Vector3d(-5, 0, 1),
                  Vector3d(1, 0, 0),
                  {{5 - 2 * kR, Vector3d(-1, 0, 0)}, {5 + 2 * kR, Vector3d(1, 0, 0)}}},
                 {"short axis",
                  Vector3d(0, -5, 1),
                  Vector3d(0, 1, 0),
                  {{5 - kR, Vector3d(0, -1, 0)}, {5 + kR, Vector3d(0, 1, 0)}}}},
                1e-7);

    // Uniform scaling keeps a sphere, its centre and radius scaled.
    qel::Blob_Element element;
    element.Kind = qel::BLOB_SPHERE;
    element.Centre = Vector3d(1, 0, 0);
    element.Radius_Squared = 1.0;
    // A common factor of 3 goes straight into the fields: the centre moves from x = 1 to x = 3,
    // the squared radius grows by 3^2 to 9, and no transform is created.
    Blob::Scale_Blob_Element(&element, Vector3d(3, 3, 3));
    EXPECT_EQ(element.Kind, qel::BLOB_SPHERE);
    EXPECT_EQ(element.Local_Transform, nullptr);
    EXPECT_EQ(element.Centre, Vector3d(3, 0, 0));
    EXPECT_EQ(element.Radius_Squared, 9.0);

    // The whole blob scaled and moved: depths are world depths.
    BlobBuild child;
    child.child = true;
    BlobPtr moved = Build({Sphere(Vector3d(0, 0, 0), 1, 1)}, child);
    // Scaling comes first, so the later move by 10 is not doubled. The surface radius becomes
    // 1.0824 and the depths from the origin 8.9176 and 11.0824.
    ScaleBy(moved.get(), 2, 2, 2);
    TranslateBy(moved.get(), 0, 0, 10);
    ExpectCases(*moved,
                {{"scaled",
                  Vector3d(0, 0, 0),
                  Vector3d(0, 0, 1),
                  {{10 - 2 * kR, Vector3d(0, 0, -1)}, {10 + 2 * kR, Vector3d(0, 0, 1)}}}},
                1e-7);
    // The box follows the component's radius, now 2, about z = 10. It therefore starts at z = 8,
    // which holds 8.01 but not 7.9, well outside the surface at 8.9176.
    EXPECT_TRUE(qel_test::InBox(moved->bbox, Vector3d(0, 0, 8.01)));
    EXPECT_TRUE(qel_test::InBox(moved->bbox, Vector3d(1.99, 0, 10)));
    EXPECT_FALSE(qel_test::InBox(moved->bbox, Vector3d(0, 0, 7.9)));
}

TEST_F(BlobTest, TheNormalWhereTheGradientVanishesIsTheXAxis)
{
    BlobPtr blob = Build({Sphere(Vector3d(0, 0, 0), 1, 1)});
    // The hit is made by hand at the centre, a point off the surface. By symmetry the gradient is
    // zero there, which leaves no direction to normalise, so a fixed axis must come back.
    qel::Intersection hit(1.0, Vector3d(0, 0, 0), blob.get());
    double n[3];
    blob->Normal(n, &hit, Thread());
    EXPECT_EQ(Vector3d(n[0], n[1], n[2]), Vector3d(1, 0, 0));
}

TEST_F(BlobTest, TexturesAreWeightedByEachComponentsField)
{
    qel::Texture_Struct* own = qel::Create_Texture();
    // Only the first sphere gets its own texture; the others fall back to the blob's. The third,
    // centred at x = 5 with radius 1, reaches none of the sample points and must add no entry.
    std::vector<Component> parts = {Sphere(Vector3d(-0.5, 0, 0), 1, 1), Sphere(Vector3d(0.5, 0, 0), 1, 1),
                                    Sphere(Vector3d(5, 0, 0), 1, 1)};
    parts[0].texture = qel::Create_Texture();
    BlobPtr blob = Build(parts);
    blob->texture = own;
    EXPECT_NE(blob->Flags & qel::FLAG_COMPONENT_TEXTURES, 0u);
    // The list holds the components newest first.
    const qel::Blob_Element& left = blob->Data->Entry[2];
    ASSERT_EQ(left.Centre, Vector3d(-0.5, 0, 0));
    // Comparisons use the pointer held by the blob, looked up through the element's Index, rather
    // than the one placed in parts.
    qel::Texture_Struct* leftTexture = blob->Element_Textures[left.Index];
    ASSERT_NE(leftTexture, nullptr);

    struct Case
    {
        std::string name;
        Vector3d point;
        double leftField, rightField;
    };
    // (1 - d)^2 of each centre's squared distance d.
    const std::vector<Case> cases = {
        {"between, nearer the right", Vector3d(0.2, 0.1, 0), 0.25, 0.81},
        {"midway", Vector3d(0, 0.5, 0), 0.25, 0.25},
        {"left only", Vector3d(-1.2, 0, 0), 0.2601, 0.0},
    };
    // For the point (0.2, 0.1, 0) the squared distances are 0.5 and 0.1, the fields 0.25 and 0.81,
    // and the weights 0.25 / 1.06 = 0.2358 and 0.7642.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qel::WeightedTextureVector list;
        // An entry already there is left alone.
        list.push_back(qel::WeightedTexture(7.0f, nullptr));
        qel::Intersection hit(1.0, c.point, blob.get());
        blob->Determine_Textures(&hit, false, list, Thread());
        const double sum = c.leftField + c.rightField;
        // One entry was put in beforehand, and each component with a non-zero field adds one. The
        // loop below starts at 1 to keep the first entry's weight of 7 out of the total.
        ASSERT_EQ(list.size(), c.rightField > 0 ? 3u : 2u);
        EXPECT_EQ(list[0].weight, 7.0f);
        double total = 0;
        for (std::size_t i = 1; i < list.size(); ++i)
        {
            const bool isLeft = list[i].texture == leftTexture;
            EXPECT_TRUE(isLeft || list[i].texture == own) << "the others take the blob's texture";
            EXPECT_NEAR(list[i].weight, (isLeft ? c.leftField : c.rightField) / sum, 1e-6);
            total += list[i].weight;
        }
        EXPECT_NEAR(total, 1.0, 1e-6);
    }
}

TEST_F(BlobTest, TheBoundingTreeChangesNoHitNormalOrInsideAnswer)
{
    // Random components, positive and negative, spheres and cylinders: the
    // tree's answers must equal those of the pass over every element.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-3.0, 3.0), size(0.4, 1.5), unit(-1.0, 1.0);
    std::vector<Component> parts;
    for (int i = 0; i < 60; ++i)
    {
        const Vector3d a(coordinate(random), coordinate(random), coordinate(random));
        // Every fifth component is negative and every fourth a cylinder, so i = 0, 20 and 40 give
        // negative cylinders too.
        const double strength = i % 5 == 0 ? -0.5 : 1.0;
        if (i % 4 == 0)
            parts.push_back(Cylinder(a, a + Vector3d(unit(random), unit(random), unit(random)) * 2.0,
                                     size(random), strength));
        else
            parts.push_back(Sphere(a, size(random), strength));
    }
    BlobBuild tree, flat;
    // Both blobs report full crossing lists; otherwise only the first interval of each ray would
    // be compared. They differ in nothing but the hierarchy flag.
    tree.child = flat.child = true;
    tree.threshold = flat.threshold = 0.3;
    flat.hierarchy = false;
    BlobPtr withTree = Build(parts, tree);
    BlobPtr without = Build(parts, flat);
    // Without these two checks the comparison could pass while both blobs took the same route.
    ASSERT_NE(withTree->Data->Bounding_Tree, nullptr);
    ASSERT_EQ(without->Data->Bounding_Tree, nullptr);

    int hits = 0;
    for (int i = 0; i < 300; ++i)
    {
        SCOPED_TRACE(i);
        const Vector3d origin(coordinate(random) * 3, coordinate(random) * 3, coordinate(random) * 3);
        const Vector3d target(coordinate(random), coordinate(random), coordinate(random));
        const Vector3d direction = (target - origin).normalized();
        const qel::Ray ray(origin, direction);
        const std::vector<qel::Intersection> expected = HitsOf(*without, ray);
        std::vector<qel::Intersection> actual = HitsOf(*withTree, ray);
        // Asserted because the loop below indexes both lists with k.
        ASSERT_EQ(actual.size(), expected.size());
        hits += static_cast<int>(actual.size());
        for (std::size_t k = 0; k < actual.size(); ++k)
        {
            EXPECT_NEAR(actual[k].depth, expected[k].depth, 1e-9);
            // A mutable copy, since the list is const and Normal takes a pointer to a non-const
            // hit.
            qel::Intersection other = expected[k];
            double n1[3], n2[3];
            withTree->Normal(n1, &actual[k], Thread());
            without->Normal(n2, &other, Thread());
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(n1[c], n2[c], 1e-9);
        }
        const Vector3d point(coordinate(random), coordinate(random), coordinate(random));
        EXPECT_EQ(withTree->Inside(point.data(), Thread()), without->Inside(point.data(), Thread()));
    }
    // Two empty lists also agree, so the comparison means something only if many rays hit. The
    // counter below shows in the same way that bounds were really tested.
    EXPECT_GT(hits, 100) << "the rays must meet the blob often";
    EXPECT_GT(Counter(qel::Blob_Bound_Tests), 0u);
}

TEST_F(BlobTest, CopiesShareTheElementsAndOwnTheirTextures)
{
    std::vector<Component> parts = {Sphere(Vector3d(0, 0, 0), 1, 1)};
    parts[0].texture = qel::Create_Texture();
    BlobPtr blob = Build(parts);
    BlobPtr copy(static_cast<Blob*>(qel::Copy_Object(blob.get())));
    // Element data is shared by pointer and counted, while each object holds its own textures.
    EXPECT_EQ(copy->Data, blob->Data);
    EXPECT_EQ(blob->Data->References, 2);
    EXPECT_NE(copy->Element_Textures[0], blob->Element_Textures[0]);
    // Moving the copy must leave the shared elements untouched. The copy seen from the origin and
    // the original seen from z = -5 therefore both give 5 - kR and 5 + kR.
    TranslateBy(copy.get(), 0, 0, 5);
    ExpectCases(*copy, {{"moved copy", Vector3d(0, 0, 0), Vector3d(0, 0, 1), {{5 - kR}, {5 + kR}}}}, 1e-7);
    ExpectCases(*blob, {{"original", Vector3d(0, 0, -5), Vector3d(0, 0, 1), {{5 - kR}, {5 + kR}}}}, 1e-7);
    // Destroying the copy gives back one reference and leaves the data alive for the original.
    copy.reset();
    EXPECT_EQ(blob->Data->References, 1);
}

} // namespace
