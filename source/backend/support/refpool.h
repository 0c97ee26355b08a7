// Pools of reusable containers and the handles that borrow from them: a
// borrowed container goes back to its pool when the handle ends, so a warm
// pool serves every later borrower without allocating.
#ifndef QEL_BACKEND_SUPPORT_REFPOOL_H
#define QEL_BACKEND_SUPPORT_REFPOOL_H

#include <cstddef>
#include <vector>

namespace qel
{

// Empties a container as it goes back to its pool.
template <class Container> struct RefClearDefault
{
    void operator()(Container& c) const noexcept { c.clear(); }
};

template <class Container, class ClearPolicy = RefClearDefault<Container>> class RefPool
{
public:
    RefPool() = default;
    ~RefPool()
    {
        for (Container* c : pool)
            delete c;
    }
    RefPool(const RefPool&) = delete;
    RefPool& operator=(const RefPool&) = delete;

    // The last container handed back, or a new empty one. The warm pool's
    // case stays small enough to inline into every borrower.
    Container* alloc()
    {
        if (!pool.empty()) [[likely]]
        {
            Container* c = pool.back();
            pool.pop_back();
            return c;
        }
        return make();
    }

    // Takes a container back, emptied by the policy.
    void release(Container* c) noexcept
    {
        ClearPolicy()(*c);
        pool.push_back(c);
    }

    // Containers waiting in the pool.
    std::size_t available() const { return pool.size(); }

private:
    // Room for every container ever made, so that handing one back never
    // allocates (and never throws).
    [[gnu::noinline]] Container* make()
    {
        pool.reserve(made + 1);
        Container* c = new Container();
        ++made;
        return c;
    }

    std::vector<Container*> pool;
    std::size_t made = 0;
};

// Borrows one container for its lifetime.
template <class Container, class ClearPolicy = RefClearDefault<Container>> class Ref
{
public:
    typedef RefPool<Container, ClearPolicy> Pool;

    explicit Ref(Pool& p) : pool(p), container(p.alloc()) {}
    ~Ref() { pool.release(container); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    Container& operator*() const { return *container; }
    Container* operator->() const { return container; }
    Container* get() const { return container; }

private:
    Pool& pool;
    Container* container;
};

} // namespace qel

#endif
