/*
 * Pins down the flag word of a ray, its stack of interiors, what the intersection constructors
 * fill in, and the reuse of pooled intersection stacks. Flags are mostly compared as whole words,
 * so a stray bit fails a test as surely as a missing one. The hollow bit ties the flag and
 * interior tests together: it starts set, and changes to the interior stack update it, while
 * setting type and kinds leaves it alone. The pool tests depend on scope, because a borrowed stack
 * goes back when its holder is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backend/interior/interior.h"
#include "backend/render/ray.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace
{

using qel::Ray;

// Masks out the hollow and kind bits, so the inheritance test can compare ancestry alone.
constexpr std::uint16_t kTypeBits =
    qel::RAY_PRIMARY | qel::RAY_REFLECTION | qel::RAY_REFRACTION | qel::RAY_SUBSURFACE;

TEST(RayTest, PlainRayIsHollowOnlyWithTheDefaults)
{
    const Ray ray;
    EXPECT_EQ(ray.Flags(), qel::RAY_HOLLOW);
    EXPECT_EQ(ray.blinkValue, 0.5f);
    EXPECT_EQ(ray.GetSpectralBand().center, 555.0f);
    EXPECT_EQ(ray.GetSpectralBand().width, 350.0f);
    EXPECT_TRUE(ray.GetInteriors().empty());
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(ray.origin[k], 0.0);
        EXPECT_EQ(ray.direction[k], 0.0);
    }

    // The direction has length 2 on purpose: a constructor that normalised it would give 1 in the
    // last component.
    const double o[3] = {1, 2, 3}, d[3] = {0, 0, 2};
    const Ray given(o, d, Ray::PrimaryRay);
    EXPECT_EQ(given.direction[2], 2.0) << "the direction is not normalised";
    EXPECT_EQ(given.origin[1], 2.0);
    EXPECT_EQ(given.Flags(), qel::RAY_PRIMARY | qel::RAY_HOLLOW);
}

TEST(RayTest, ConstructorAndSetFlagsSetTypeAndKindBits)
{
    struct Case
    {
        int type;
        std::uint16_t typeBit;
    };
    // Only the literal values 1 to 4 set a type bit.
    const std::vector<Case> cases = {{0, 0},
                                     {1, qel::RAY_PRIMARY},
                                     {2, qel::RAY_REFLECTION},
                                     {3, qel::RAY_REFRACTION},
                                     {4, qel::RAY_SUBSURFACE},
                                     {5, 0},
                                     {-1, 0}};
    // One bit for each of the five boolean arguments, so passing true for all of them must give
    // exactly this set.
    const std::uint16_t kinds = qel::RAY_SHADOW_TEST | qel::RAY_PHOTON | qel::RAY_RADIOSITY |
                                qel::RAY_MONOCHROMATIC | qel::RAY_PRETRACE;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(Ray(c.type).Flags(), c.typeBit | qel::RAY_HOLLOW);
        EXPECT_EQ(Ray(c.type, true, true, true, true, true).Flags(), c.typeBit | kinds | qel::RAY_HOLLOW);

        // SetFlags rewrites type and kinds but leaves a cleared hollow bit.
        qel::Interior solid;
        // Starts with reflection, shadow test and radiosity, which the later call replaces. If
        // SetFlags only added bits, these would survive and break the comparison.
        Ray ray(Ray::ReflectionRay, true, false, true, false, false);
        // Clears the hollow bit, which is why the expected word below has no RAY_HOLLOW, unlike
        // the two freshly built rays above.
        ray.AppendInterior(&solid);
        ray.SetFlags(c.type, false, true, false, true, true);
        EXPECT_EQ(ray.Flags(), c.typeBit | qel::RAY_PHOTON | qel::RAY_MONOCHROMATIC | qel::RAY_PRETRACE);
    }
    // One boolean at a time lands on its own bit, in argument order.
    EXPECT_EQ(Ray(0, true).Flags(), qel::RAY_SHADOW_TEST | qel::RAY_HOLLOW);
    EXPECT_EQ(Ray(0, false, true).Flags(), qel::RAY_PHOTON | qel::RAY_HOLLOW);
    EXPECT_EQ(Ray(0, false, false, true).Flags(), qel::RAY_RADIOSITY | qel::RAY_HOLLOW);
    EXPECT_EQ(Ray(0, false, false, false, true).Flags(), qel::RAY_MONOCHROMATIC | qel::RAY_HOLLOW);
    EXPECT_EQ(Ray(0, false, false, false, false, true).Flags(), qel::RAY_PRETRACE | qel::RAY_HOLLOW);
}

// A child keeps its parent's reflection and refraction bits only when it is itself reflected or
// refracted. With a reflected parent, type 3 gives reflection plus refraction, while type 1 gives
// primary alone. A primary bit is not passed on in either case.
TEST(RayTest, SecondaryRaysInheritFromTheirParent)
{
    struct Case
    {
        const char* name;
        std::uint16_t parentTypeBits;
        int type;
        std::uint16_t expectedTypeBits;
    };
    const std::vector<Case> cases = {
        {"refraction of a reflection keeps both", qel::RAY_REFLECTION, 3,
         qel::RAY_REFLECTION | qel::RAY_REFRACTION},
        {"reflection of a camera ray", qel::RAY_PRIMARY, 2, qel::RAY_REFLECTION},
        {"reflection of a refraction keeps both", qel::RAY_REFRACTION, 2,
         qel::RAY_REFLECTION | qel::RAY_REFRACTION},
        {"refraction of a camera ray", qel::RAY_PRIMARY, 3, qel::RAY_REFRACTION},
        {"primary drops the ancestry", qel::RAY_REFLECTION | qel::RAY_REFRACTION, 1, qel::RAY_PRIMARY},
        {"subsurface", qel::RAY_REFRACTION, 4, qel::RAY_SUBSURFACE},
        {"type 0 clears every type bit", qel::RAY_REFLECTION | qel::RAY_REFRACTION, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The parent's shadow-test and photon bits travel; its hollow bit
        // does not.
        const Ray reflected(2, true, true);
        // The constructor sets a single type bit. A parent with both bits therefore falls through
        // to 3 here and gains its reflection bit by inheriting from the reflected ray below.
        Ray parent(c.parentTypeBits == qel::RAY_PRIMARY      ? 1
                   : c.parentTypeBits == qel::RAY_REFLECTION ? 2
                                                             : 3,
                   true, true);
        if (c.parentTypeBits == (qel::RAY_REFLECTION | qel::RAY_REFRACTION))
            parent.SetFlags(3, reflected);
        // Makes the parent non-hollow, so that the last check can tell the child's own bit from an
        // inherited one.
        qel::Interior solid;
        parent.AppendInterior(&solid);
        // Confirms the two-step setup; with a wrong parent, the expectations on the child would
        // mean nothing.
        ASSERT_EQ(parent.Flags() & kTypeBits, c.parentTypeBits);

        Ray child;
        child.SetFlags(c.type, parent);
        EXPECT_EQ(child.Flags() & kTypeBits, c.expectedTypeBits);
        EXPECT_TRUE(child.IsShadowTestRay());
        EXPECT_TRUE(child.IsPhotonRay());
        EXPECT_FALSE(child.IsRadiosityRay());
        EXPECT_TRUE(child.IsHollowRay()) << "the child's own hollow bit stays";
    }
}

TEST(RayTest, ImageRaysAreCameraRaysAndPureRefractions)
{
    EXPECT_TRUE(Ray(1).IsImageRay());
    EXPECT_TRUE(Ray(3).IsImageRay());
    EXPECT_FALSE(Ray(2).IsImageRay());
    EXPECT_FALSE(Ray(0).IsImageRay());
    // Type 3 alone passes above, so it is the inherited reflection bit that disqualifies the
    // combined ray.
    Ray reflected(2);
    Ray both;
    both.SetFlags(3, reflected);
    EXPECT_FALSE(both.IsImageRay()) << "refracted after a reflection";
}

// The monochromatic flag comes from setting the band, not from a constructor argument: the ray
// starts without it.
TEST(RayTest, SpectralBandMakesTheRayMonochromatic)
{
    Ray ray;
    ray.SetSpectralBand(qel::SpectralBand(600.0f, 10.0f));
    EXPECT_TRUE(ray.IsMonochromaticRay());
    EXPECT_EQ(ray.GetSpectralBand().center, 600.0f);
    EXPECT_EQ(ray.GetSpectralBand().width, 10.0f);
}

// Supplies interiors that are told apart by address. The rule under test is that a ray is hollow
// exactly while no solid interior is on its stack, so an empty stack counts as hollow.
class InteriorStackTest : public ::testing::Test
{
protected:
    // The third interior keeps its default, which the ray treats as solid.
    void SetUp() override
    {
        hollowA.hollow = 1;
        hollowB.hollow = 1;
    }
    // Copies the pointers from bottom to top, so a test can compare the order as well as the
    // contents.
    std::vector<const qel::Interior*> Stack(const Ray& ray) const
    {
        return std::vector<const qel::Interior*>(ray.GetInteriors().begin(), ray.GetInteriors().end());
    }

    qel::Interior hollowA, hollowB, solid;
};

TEST_F(InteriorStackTest, HollowBitFollowsAppendAndRemove)
{
    Ray ray;
    ray.AppendInterior(&hollowA);
    EXPECT_TRUE(ray.IsHollowRay()) << "a hollow interior keeps the bit";
    ray.AppendInterior(&solid);
    EXPECT_FALSE(ray.IsHollowRay()) << "a solid interior clears it";
    // A hollow interior on top of a solid one must not bring the bit back, since the solid one
    // still surrounds the ray.
    ray.AppendInterior(&hollowB);
    EXPECT_FALSE(ray.IsHollowRay());

    // Removing a hollow interior leaves the bit as it is.
    EXPECT_TRUE(ray.RemoveInterior(&hollowB));
    EXPECT_FALSE(ray.IsHollowRay());
    // Removing the solid one rescans what remains: all hollow.
    EXPECT_TRUE(ray.RemoveInterior(&solid));
    EXPECT_TRUE(ray.IsHollowRay());
    EXPECT_TRUE(ray.IsInterior(&hollowA));
    EXPECT_FALSE(ray.IsInterior(&solid));

    // With a second solid interior left the bit stays cleared.
    qel::Interior solid2;
    // The stack is now hollowA, solid, solid2. Removing solid triggers a rescan that finds solid2,
    // so the bit returns only after the second removal.
    ray.AppendInterior(&solid);
    ray.AppendInterior(&solid2);
    EXPECT_TRUE(ray.RemoveInterior(&solid));
    EXPECT_FALSE(ray.IsHollowRay());
    EXPECT_TRUE(ray.RemoveInterior(&solid2));
    EXPECT_TRUE(ray.IsHollowRay());

    // AppendInteriors appends in order, with the same bookkeeping.
    qel::RayInteriorVector list;
    list.push_back(&solid);
    list.push_back(&hollowB);
    Ray other;
    other.AppendInteriors(list);
    EXPECT_EQ(Stack(other), (std::vector<const qel::Interior*>{&solid, &hollowB}));
    EXPECT_FALSE(other.IsHollowRay());
}

// From solid, hollowA, solid the removal must leave hollowA, solid. Taking the top one would leave
// solid, hollowA with the same hollow bit, so only the comparison of the order tells the two
// apart.
TEST_F(InteriorStackTest, RemoveTakesTheLowestOccurrenceOnly)
{
    Ray ray;
    ray.AppendInterior(&solid);
    ray.AppendInterior(&hollowA);
    ray.AppendInterior(&solid);
    EXPECT_TRUE(ray.RemoveInterior(&solid));
    EXPECT_EQ(Stack(ray), (std::vector<const qel::Interior*>{&hollowA, &solid}));
    EXPECT_FALSE(ray.IsHollowRay()) << "the upper occurrence is still there";

    // Removing an interior that is not on the stack returns false and changes neither the stack
    // nor the bit.
    EXPECT_FALSE(ray.RemoveInterior(&hollowB)) << "absent";
    EXPECT_EQ(Stack(ray), (std::vector<const qel::Interior*>{&hollowA, &solid}));
    EXPECT_FALSE(ray.IsHollowRay());
}

TEST_F(InteriorStackTest, The513thInteriorIsRefusedAndTheStackKept)
{
    // The same pointer fills all 512 places, which also shows that duplicates are stored rather
    // than merged.
    Ray ray;
    for (int i = 0; i < 512; ++i)
        ray.AppendInterior(&hollowA);
    try
    {
        // The refused interior is solid, so it would clear the hollow bit if the flag were updated
        // although the push failed.
        ray.AppendInterior(&solid);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Internal limit exceeded in FixedSimpleVector");
        EXPECT_EQ(e.error_code(), -30);
        EXPECT_TRUE(e.error_code_set());
        EXPECT_STREQ(e.function_name(), "push_back");
    }
    EXPECT_EQ(ray.GetInteriors().size(), 512u);
    EXPECT_FALSE(ray.IsInterior(&solid));
    EXPECT_TRUE(ray.IsHollowRay()) << "the refused interior leaves the bit alone";
}

// Without an explicit UV, the constructors take it from the x and y of the point: (1.5, -2.5, 3.5)
// gives (1.5, -2.5). The values are exact in binary, so plain equality is enough.
TEST(IntersectionRecordTest, ConstructorsSetWhatTheyAreGiven)
{
    const qel::Intersection scratch;
    EXPECT_EQ(scratch.depth, 2e10);
    EXPECT_EQ(scratch.object, nullptr);
    EXPECT_EQ(scratch.csgParent, nullptr);

    const qel::Vector3d p(1.5, -2.5, 3.5);
    const qel::Intersection common(2.0, p, nullptr, 7, 8, 0.25);
    EXPECT_EQ(common.uv.x(), 1.5);
    EXPECT_EQ(common.uv.y(), -2.5);
    EXPECT_FALSE(common.hasNormal);
    EXPECT_FALSE(common.hasLocalPoint);
    EXPECT_EQ(common.auxInt1, 7);
    EXPECT_EQ(common.auxInt2, 8);
    EXPECT_EQ(common.auxReal, 0.25);
    EXPECT_EQ(common.csgParent, nullptr);

    const qel::Intersection withNormal(2.0, p, qel::Vector3d(0, 0, 1), nullptr);
    EXPECT_TRUE(withNormal.hasNormal);
    EXPECT_EQ(withNormal.normal[2], 1.0);
    EXPECT_EQ(withNormal.uv.x(), 1.5);

    // The UV given here replaces the one taken from the point, which would have been (1.5, -2.5).
    const qel::Intersection withUV(2.0, p, qel::Vector2d(0.125, 0.75), nullptr);
    EXPECT_FALSE(withUV.hasNormal);
    EXPECT_EQ(withUV.uv.x(), 0.125);
    EXPECT_EQ(withUV.uv.y(), 0.75);
}

class IntersectionStackTest : public ::testing::Test
{
protected:
    // Declared before the thread data, which is built from it; members are initialised in
    // declaration order.
    std::shared_ptr<qel::SceneData> scene = std::make_shared<qel::SceneData>();
    qel::SceneThreadData thread{scene};
};

TEST_F(IntersectionStackTest, HandedBackStackIsTheNextBorrowersAndEmpty)
{
    // Kept only to compare addresses after the stack has gone back to the pool.
    const qel::IStack* first = nullptr;
    {
        qel::IntersectionStack stack(&thread);
        first = stack.get();
        stack.push(qel::Intersection(1.0, qel::Vector3d(), nullptr));
        stack.push(qel::Intersection(2.0, qel::Vector3d(), nullptr));
        EXPECT_EQ(stack.size(), 2u);
        EXPECT_EQ(stack.top().depth, 2.0) << "last in, first out";
        stack.pop();
        EXPECT_EQ(stack.top().depth, 1.0);
        // Handed back with one entry left, as after an exception.
    }
    // Counted after the first stack's return, so it includes that stack, and the next borrower
    // lowers the count by one.
    const std::size_t pooled = thread.stackPool.available();
    {
        qel::IntersectionStack again(&thread);
        EXPECT_EQ(again.get(), first);
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(thread.stackPool.available(), pooled - 1);

        // A second borrower while the first holds its stack gets another.
        qel::IntersectionStack nested(&thread);
        EXPECT_NE(nested.get(), first);
    }
    // The nested holder is declared later and so destroyed first. That puts the first stack on top
    // of the pool, where this borrower finds it.
    qel::IntersectionStack last(&thread);
    EXPECT_EQ(last.get(), first) << "handed back last, so taken first";
}

} // namespace
