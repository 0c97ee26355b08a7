// A list of at most N elements held inline, for the ray's interior stack and
// the texture lists of a hit: making one never allocates.
#ifndef QEL_BACKEND_SUPPORT_SIMPLEVECTOR_H
#define QEL_BACKEND_SUPPORT_SIMPLEVECTOR_H

#include <cstddef>
#include <memory>
#include <type_traits>

#include "base/errors.h"

namespace qel
{

// Error code of a full list and of an erase past its end.
constexpr int kFixedSimpleVectorLimit = -30;

// The elements live in a union, so making a list constructs none of them (a
// texture list of a hit is made for every shaded point); only trivially
// copyable elements are allowed, which need no destruction.
template <class T, std::size_t N> class FixedSimpleVector
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "FixedSimpleVector holds trivially copyable elements only");

public:
    typedef T value_type;
    typedef T* iterator;
    typedef const T* const_iterator;

    FixedSimpleVector() : count(0) {}
    // Copies only the elements in use.
    FixedSimpleVector(const FixedSimpleVector& other) : count(other.count)
    {
        for (std::size_t i = 0; i < count; ++i)
            std::construct_at(data + i, other.data[i]);
    }
    FixedSimpleVector& operator=(const FixedSimpleVector& other)
    {
        if (this != &other)
        {
            count = other.count;
            for (std::size_t i = 0; i < count; ++i)
                std::construct_at(data + i, other.data[i]);
        }
        return *this;
    }

    static constexpr std::size_t capacity() { return N; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    void clear() { count = 0; }

    iterator begin() { return data; }
    iterator end() { return data + count; }
    const_iterator begin() const { return data; }
    const_iterator end() const { return data + count; }

    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }
    T& back() { return data[count - 1]; }
    const T& back() const { return data[count - 1]; }

    // A full list is left unchanged.
    void push_back(const T& value)
    {
        if (count >= N)
            throw qel_base::Exception("push_back", "source/backend/support/simplevector", __LINE__,
                                      kFixedSimpleVectorLimit,
                                      "Internal limit exceeded in FixedSimpleVector");
        std::construct_at(data + count, value);
        ++count;
    }

    // Removes the element at the position; later elements move down by one.
    iterator erase(iterator position)
    {
        if (position < data || position >= data + count)
            throw qel_base::Exception("erase", "source/backend/support/simplevector", __LINE__,
                                      kFixedSimpleVectorLimit, "Attempt to erase past end of vector");
        for (iterator p = position; p + 1 < data + count; ++p)
            *p = *(p + 1);
        --count;
        return position;
    }

private:
    union
    {
        T data[N];
    };
    std::size_t count;
};

} // namespace qel

#endif
