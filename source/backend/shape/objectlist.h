// A list of object pointers that takes one pointer in its owner's record:
// the size and capacity live in front of the items in the heap block, and
// an empty list holds no block. Every scene object carries three of these
// (bounding, clipping and local-light lists) that nearly always stay empty,
// so the record is 48 bytes shorter than with three std::vector. The
// interface is the part of std::vector that those lists use.
#ifndef QEL_BACKEND_SHAPE_OBJECTLIST_H
#define QEL_BACKEND_SHAPE_OBJECTLIST_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel
{

template <typename T> class ObjectList
{
    static_assert(std::is_pointer_v<T>, "ObjectList holds pointers");

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    ObjectList() noexcept = default;
    ObjectList(std::initializer_list<T> items) { Assign(items.begin(), items.size()); }
    explicit ObjectList(const std::vector<T>& items) { Assign(items.data(), items.size()); }
    ObjectList(const ObjectList& other) { Assign(other.data(), other.size()); }
    ObjectList(ObjectList&& other) noexcept : block(std::exchange(other.block, nullptr)) {}
    ~ObjectList() { Release(); }

    ObjectList& operator=(const ObjectList& other)
    {
        if (this != &other)
            ObjectList(other).swap(*this);
        return *this;
    }
    ObjectList& operator=(ObjectList&& other) noexcept
    {
        ObjectList(std::move(other)).swap(*this);
        return *this;
    }
    ObjectList& operator=(std::initializer_list<T> items)
    {
        ObjectList(items).swap(*this);
        return *this;
    }
    ObjectList& operator=(const std::vector<T>& items)
    {
        ObjectList(items).swap(*this);
        return *this;
    }

    T* data() noexcept { return block != nullptr ? Items() : nullptr; }
    const T* data() const noexcept { return block != nullptr ? Items() : nullptr; }
    size_type size() const noexcept { return block != nullptr ? Head()->size : 0; }
    size_type capacity() const noexcept { return block != nullptr ? Head()->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }

    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }

    T& operator[](size_type i) { return Items()[i]; }
    const T& operator[](size_type i) const { return Items()[i]; }
    T& front() { return Items()[0]; }
    const T& front() const { return Items()[0]; }
    T& back() { return Items()[size() - 1]; }
    const T& back() const { return Items()[size() - 1]; }

    void reserve(size_type n)
    {
        if (n > capacity())
            Grow(n);
    }

    void push_back(T item)
    {
        if (size() == capacity())
            Grow(std::max<size_type>(4, 2 * capacity()));
        Items()[Head()->size++] = item;
    }

    // Inserts [first, last) before pos; returns where the first one went.
    template <typename InputIt> iterator insert(const_iterator pos, InputIt first, InputIt last)
    {
        const std::vector<T> items(first, last);
        const size_type at = static_cast<size_type>(pos - begin());
        const size_type n = items.size();
        if (n == 0)
            return begin() + at;
        if (size() + n > capacity())
            Grow(std::max(size() + n, 2 * capacity()));
        T* base = Items();
        std::memmove(base + at + n, base + at, (size() - at) * sizeof(T));
        std::copy(items.begin(), items.end(), base + at);
        Head()->size += n;
        return base + at;
    }

    iterator erase(const_iterator pos)
    {
        const size_type at = static_cast<size_type>(pos - begin());
        T* base = Items();
        std::memmove(base + at, base + at + 1, (size() - at - 1) * sizeof(T));
        --Head()->size;
        return base + at;
    }

    // Empties the list and gives its block back.
    void clear() noexcept { Release(); }

    void swap(ObjectList& other) noexcept { std::swap(block, other.block); }

    friend bool operator==(const ObjectList& a, const ObjectList& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const ObjectList& a, const std::vector<T>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    struct Header
    {
        size_type size;
        size_type capacity;
    };
    static_assert(sizeof(Header) % alignof(T) == 0, "the items follow the header");

    Header* Head() const noexcept { return static_cast<Header*>(block); }
    T* Items() const noexcept
    {
        return reinterpret_cast<T*>(static_cast<unsigned char*>(block) + sizeof(Header));
    }

    void Assign(const T* items, size_type n)
    {
        if (n == 0)
            return;
        Grow(n);
        std::copy(items, items + n, Items());
        Head()->size = n;
    }

    // A block for n items holding the current ones; the old block goes only
    // once the new one exists.
    void Grow(size_type n)
    {
        if (n > (static_cast<size_type>(-1) - sizeof(Header)) / sizeof(T))
            throw std::bad_alloc();
        void* grown = ::operator new(sizeof(Header) + n * sizeof(T));
        auto* head = static_cast<Header*>(grown);
        head->size = size();
        head->capacity = n;
        if (block != nullptr)
        {
            std::memcpy(static_cast<unsigned char*>(grown) + sizeof(Header), Items(), size() * sizeof(T));
            ::operator delete(block);
        }
        block = grown;
    }

    void Release() noexcept
    {
        ::operator delete(block);
        block = nullptr;
    }

    void* block = nullptr;
};

} // namespace qel

#endif
