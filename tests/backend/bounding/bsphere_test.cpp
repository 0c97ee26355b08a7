#include "backend/bounding/bsphere.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qelmem.h"

namespace
{

using qel::BSphere_Tree_Struct;

struct Sphere
{
    double x, y, z, r;
};

// Leaves as the blob makes them, each standing for its index in payloads,
// in a tracked array with room for twice their number; the tree is built
// and the array freed. The root stays null for no spheres.
class BSphereTest : public ::testing::Test
{
protected:
    ~BSphereTest() override { qel::Destroy_Bounding_Sphere_Hierarchy(root); }

    void Build(const std::vector<Sphere>& spheres)
    {
        const int n = static_cast<int>(spheres.size());
        payloads.assign(spheres.size(), 0);
        auto** elements = static_cast<BSphere_Tree_Struct**>(
            QEL_MALLOC(2 * (spheres.size() + 1) * sizeof(BSphere_Tree_Struct*), qel::kBSphereTag));
        for (int i = 0; i < n; ++i)
        {
            auto* leaf =
                static_cast<BSphere_Tree_Struct*>(QEL_MALLOC(sizeof(BSphere_Tree_Struct), qel::kBSphereTag));
            leaf->entry_count = 0;
            leaf->centre[0] = spheres[i].x;
            leaf->centre[1] = spheres[i].y;
            leaf->centre[2] = spheres[i].z;
            leaf->radius2 = spheres[i].r * spheres[i].r;
            leaf->link = &payloads[i];
            elements[i] = leaf;
        }
        qel::Build_Bounding_Sphere_Hierarchy(&root, n, elements);
        QEL_FREE(elements);
    }

    // Every node's sphere holds its children's, no node has more children
    // than its count can say, and every leaf is reached exactly once.
    void ExpectSoundTree()
    {
        ASSERT_NE(root, nullptr);
        std::vector<int> reached(payloads.size(), 0);
        std::vector<const BSphere_Tree_Struct*> pending{root};
        while (!pending.empty())
        {
            const BSphere_Tree_Struct* node = pending.back();
            pending.pop_back();
            if (node->entry_count == 0)
            {
                ++reached[static_cast<int*>(node->link) - payloads.data()];
                continue;
            }
            ASSERT_GT(node->entry_count, 0);
            const double r = std::sqrt(node->radius2);
            for (int i = 0; i < node->entry_count; ++i)
            {
                const BSphere_Tree_Struct* child = node->Children()[i];
                const double dx = child->centre[0] - node->centre[0], dy = child->centre[1] - node->centre[1],
                             dz = child->centre[2] - node->centre[2];
                const double reach = std::sqrt(dx * dx + dy * dy + dz * dz) + std::sqrt(child->radius2);
                EXPECT_LE(reach, r * (1 + 1e-12) + 1e-12) << "a child's sphere sticks out of its parent's";
                pending.push_back(child);
            }
        }
        for (std::size_t i = 0; i < reached.size(); ++i)
            EXPECT_EQ(reached[i], 1) << "leaf " << i;
    }

    BSphere_Tree_Struct* root = nullptr;
    std::vector<int> payloads;
};

TEST(BSphereMerge, KeepsAContainingSphereAndOtherwiseEnclosesBoth)
{
    struct Case
    {
        std::string name;
        Sphere first, second, expected;
    };
    const std::vector<Case> cases = {
        {"second holds first", {1, 0, 0, 0.5}, {0, 0, 0, 3}, {0, 0, 0, 3}},
        {"first holds second", {0, 0, 0, 3}, {1, 0, 0, 0.5}, {0, 0, 0, 3}},
        {"equal spheres", {1, 2, 3, 2}, {1, 2, 3, 2}, {1, 2, 3, 2}},
        {"apart", {-2, 0, 0, 1}, {2, 0, 0, 1}, {0, 0, 0, 3}},
        // Ends at x = -1 and 5: centre 2, radius 3.
        {"unequal", {0, 0, 0, 1}, {0, 0, 3, 2}, {0, 0, 2, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        double centre[3] = {c.first.x, c.first.y, c.first.z};
        double radius2 = c.first.r * c.first.r;
        const double other[3] = {c.second.x, c.second.y, c.second.z};
        qel::Merge_Spheres(centre, &radius2, other, c.second.r * c.second.r);
        EXPECT_NEAR(centre[0], c.expected.x, 1e-12);
        EXPECT_NEAR(centre[1], c.expected.y, 1e-12);
        EXPECT_NEAR(centre[2], c.expected.z, 1e-12);
        EXPECT_NEAR(radius2, c.expected.r * c.expected.r, 1e-12);
    }
}

TEST_F(BSphereTest, SmallSetsMakeOneGroupUnderTheRoot)
{
    Build({});
    EXPECT_EQ(root, nullptr) << "no elements leave the root alone";

    Build({{1, 2, 3, 0.5}});
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->entry_count, 1);
    EXPECT_EQ(root->Children()[0]->link, &payloads[0]);
    EXPECT_EQ(root->radius2, 0.25);
    EXPECT_EQ(root->centre[2], 3.0);
    qel::Destroy_Bounding_Sphere_Hierarchy(root);

    Build({{0, 0, 0, 1}, {10, 0, 0, 1}, {20, 0, 0, 1}, {30, 0, 0, 1}});
    ASSERT_EQ(root->entry_count, 4) << "four far-apart elements are still one group";
    ExpectSoundTree();
    // Sorted along x, the axis of widest spread.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(root->Children()[i]->centre[0], 10.0 * i);
    qel::Destroy_Bounding_Sphere_Hierarchy(root);

    // Five: two far clusters are split, since 2 + 3 small radii cost less
    // than (5 - 3) x the whole group's squared radius.
    Build({{0, 0, 0, 1}, {0.1, 0, 0, 1}, {100, 0, 0, 1}, {100.1, 0, 0, 1}, {100.2, 0, 0, 1}});
    ASSERT_EQ(root->entry_count, 2);
    ExpectSoundTree();
    qel::Destroy_Bounding_Sphere_Hierarchy(root);

    // Five of one size at one place: no split is cheaper.
    Build({{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}});
    EXPECT_EQ(root->entry_count, 5);
    ExpectSoundTree();
}

TEST_F(BSphereTest, RandomElementsLieInsideEveryAncestorsSphere)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<double> coordinate(-50, 50), radius(0.1, 4);
    std::vector<Sphere> spheres;
    for (int i = 0; i < 2000; ++i)
        spheres.push_back({coordinate(random), coordinate(random), coordinate(random), radius(random)});
    Build(spheres);
    ExpectSoundTree();
    EXPECT_LT(root->entry_count, 2000);
}

TEST_F(BSphereTest, CentresAreOrderedPlainlyEvenWithinTheOldTolerance)
{
    // Centres less than 1e-10 apart are still ordered: the sort compares
    // plainly (a strict weak ordering), never within a tolerance, which is
    // no ordering std::sort may use.
    Build({{1.5e-10, 0, 0, 1e-12}, {0, 0, 0, 1e-12}, {1e-10, 0, 0, 1e-12}, {0.5e-10, 0, 0, 1e-12}});
    ASSERT_EQ(root->entry_count, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(root->Children()[i]->centre[0], i * 0.5e-10) << i;
    qel::Destroy_Bounding_Sphere_Hierarchy(root);

    std::vector<Sphere> spheres;
    for (int i = 0; i < 3000; ++i)
        spheres.push_back({(i * 7919 % 3000) * 0.6e-10, 0, 0, 1e-3});
    Build(spheres);
    ExpectSoundTree();
}

TEST_F(BSphereTest, AGroupNeverHoldsMoreChildrenThanItsCountCanSay)
{
    // Identical elements never gain from a split; a group of all of them
    // would overflow the 16-bit child count.
    const std::vector<Sphere> spheres(SHRT_MAX + 10, Sphere{1, 1, 1, 1});
    Build(spheres);
    ExpectSoundTree();
}

} // namespace
