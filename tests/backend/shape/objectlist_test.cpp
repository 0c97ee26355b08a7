/*
 * Checks a pointer list by applying the same edits to a std::vector and comparing the two after
 * each stage. The elements are addresses into one static array, so equality means the same
 * pointers in the same order. Further checks cover the empty state, copies that must not share
 * storage, and moves that leave the source empty.
 */
#include "backend/shape/objectlist.h"

#include <vector>

#include <gtest/gtest.h>

namespace
{

using List = qel::ObjectList<int*>;

int items[8];

std::vector<int*> Items(std::initializer_list<int> indices)
{
    std::vector<int*> out;
    for (int i : indices)
        out.push_back(&items[i]);
    return out;
}

TEST(ObjectListTest, EmptyListHoldsNoBlock)
{
    List list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.data(), nullptr);
    EXPECT_EQ(list.begin(), list.end());
    // The list object is as large as one pointer, so its size cannot be a separate member beside
    // that pointer.
    static_assert(sizeof(List) == sizeof(void*));
}

// Growth past the first block, inserts at the front, middle and end, and
// erases keep the order of a std::vector doing the same.
TEST(ObjectListTest, EditsMatchAVector)
{
    List list;
    std::vector<int*> expected;
    for (int i = 0; i < 6; ++i)
    {
        list.push_back(&items[i]);
        expected.push_back(&items[i]);
    }
    EXPECT_EQ(list, expected);

    const std::vector<int*> more = Items({6, 7});
    // The positions follow the growth by two per round: 6, 8, 10 and 12 elements, so 10 and 12 are
    // the end at their turn.
    for (const std::size_t at : {0u, 3u, 10u, 12u})
    {
        list.insert(list.begin() + at, more.begin(), more.end());
        expected.insert(expected.begin() + static_cast<long>(at), more.begin(), more.end());
        EXPECT_EQ(list, expected) << "insert at " << at;
    }
    // An empty range at the end must change nothing.
    list.insert(list.end(), more.begin(), more.begin());
    EXPECT_EQ(list, expected) << "inserting nothing";

    list.erase(list.begin());
    expected.erase(expected.begin());
    list.erase(list.begin() + 4);
    expected.erase(expected.begin() + 4);
    list.erase(list.end() - 1);
    expected.erase(expected.end() - 1);
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list.front(), expected.front());
    EXPECT_EQ(list.back(), expected.back());

    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.data(), nullptr);
}

TEST(ObjectListTest, CopiesAreIndependent)
{
    List a = {&items[0], &items[1]};
    List b = a;
    b.push_back(&items[2]);
    b[0] = &items[3];
    EXPECT_EQ(a, Items({0, 1}));
    EXPECT_EQ(b, Items({3, 1, 2}));

    a = b;
    EXPECT_EQ(a, b);
    // Equal contents at different addresses show that assignment copied the block.
    EXPECT_NE(a.data(), b.data());

    List moved = std::move(a);
    EXPECT_EQ(moved, Items({3, 1, 2}));
    EXPECT_TRUE(a.empty());

    moved = Items({4});
    EXPECT_EQ(moved, Items({4}));
    moved = List();
    EXPECT_TRUE(moved.empty());
}

} // namespace
