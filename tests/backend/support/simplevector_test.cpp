/*
 * Exercises a vector of fixed capacity and a pool that lends out reusable containers. The vector
 * tests fill a four-slot list, then check that an append to a full list, or an erase at or past
 * the end, throws a coded exception and leaves the contents as they were. The pool tests borrow
 * through scoped references: the end of a reference's scope hands its container back, and the
 * clear policy is applied on the way.
 */
#include <gtest/gtest.h>

#include <vector>

#include "backend/support/refpool.h"
#include "backend/support/simplevector.h"
#include "base/errors.h"

namespace
{

typedef qel::FixedSimpleVector<int, 4> SmallVector;

std::vector<int> Elements(const SmallVector& v)
{
    return std::vector<int>(v.begin(), v.end());
}

// Appends one value at a time, so a list of more than four values would throw here, outside a
// test's own try block.
SmallVector Filled(std::initializer_list<int> values)
{
    SmallVector v;
    for (int i : values)
        v.push_back(i);
    return v;
}

TEST(FixedSimpleVectorTest, AppendEraseAndClear)
{
    SmallVector v;
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(SmallVector::capacity(), 4u);
    v = Filled({1, 2, 3, 4});
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.back(), 4);

    // Later elements move down by one.
    EXPECT_EQ(*v.erase(v.begin() + 1), 3);
    EXPECT_EQ(Elements(v), (std::vector<int>{1, 3, 4}));
    v.erase(v.end() - 1);
    EXPECT_EQ(Elements(v), (std::vector<int>{1, 3}));

    const SmallVector copy(v);
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(Elements(copy), (std::vector<int>{1, 3})) << "a copy is its own";
}

TEST(FixedSimpleVectorTest, FullListAndEraseAtTheEndAreRefused)
{
    SmallVector v = Filled({1, 2, 3, 4});
    try
    {
        v.push_back(5);
        FAIL() << "no exception";
    }
    catch (const qel_base::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Internal limit exceeded in FixedSimpleVector");
        EXPECT_EQ(e.error_code(), -30);
        EXPECT_STREQ(e.function_name(), "push_back");
        EXPECT_STREQ(e.file_name(), "source/backend/support/simplevector");
    }
    EXPECT_EQ(Elements(v), (std::vector<int>{1, 2, 3, 4})) << "unchanged";

    SmallVector partly = Filled({1, 2});
    // With two of four slots used, end() is index 2 and end() + 1 is index 3. Both lie within the
    // capacity, so the refusal has to come from the current size.
    for (SmallVector::iterator at : {partly.end(), partly.end() + 1})
    {
        try
        {
            partly.erase(at);
            FAIL() << "no exception";
        }
        catch (const qel_base::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Attempt to erase past end of vector");
            EXPECT_EQ(e.error_code(), -30);
            EXPECT_STREQ(e.function_name(), "erase");
        }
    }
    EXPECT_EQ(Elements(partly), (std::vector<int>{1, 2}));
}

struct Box
{
    std::vector<int> items;
    int clears = 0;
    void clear() noexcept
    {
        items.clear();
        ++clears;
    }
};

TEST(RefPoolTest, HandedBackContainerIsTakenNextAndEmptied)
{
    qel::RefPool<Box> pool;
    EXPECT_EQ(pool.available(), 0u);
    Box* first = nullptr;
    {
        qel::Ref<Box> ref(pool);
        first = ref.get();
        ref->items.push_back(1);
    }
    EXPECT_EQ(pool.available(), 1u);
    EXPECT_TRUE(first->items.empty()) << "emptied on the way back";
    EXPECT_EQ(first->clears, 1);

    // outer lives to the end of the test, so the pool is empty when inner asks and has to supply a
    // second container.
    qel::Ref<Box> outer(pool);
    EXPECT_EQ(outer.get(), first);
    EXPECT_EQ(pool.available(), 0u);
    Box* second = nullptr;
    {
        qel::Ref<Box> inner(pool);
        second = inner.get();
        EXPECT_NE(second, first) << "a container is lent to one borrower at a time";
        (*inner).items.push_back(2);
    }
    // Last handed back, first taken.
    qel::Ref<Box> again(pool);
    EXPECT_EQ(again.get(), second);
}

// Stands in for the default policy, which calls clear(), and does nothing, so the 7 is still there
// for the next borrower.
struct KeepPolicy
{
    void operator()(Box&) const noexcept {}
};

TEST(RefPoolTest, ClearPolicyDecidesWhatGoesBack)
{
    qel::RefPool<Box, KeepPolicy> pool;
    {
        qel::Ref<Box, KeepPolicy> ref(pool);
        ref->items.push_back(7);
    }
    qel::Ref<Box, KeepPolicy> ref(pool);
    EXPECT_EQ(ref->items, std::vector<int>{7});
}

} // namespace
