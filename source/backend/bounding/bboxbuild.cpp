// The building of the bounding-box tree: the leaves of a scene's objects,
// grouping passes under a surface-area cost (large parts built on several
// threads), the layout of the finished tree in one block, and its
// destruction.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/bounding/bbox.h"
#include "backend/shape/csg.h"
#include "backend/shape/objectbase.h"
#include "qelmem.h"

namespace qel
{

namespace
{

const char* const kNodeTag = "bounding box node";
const char* const kArrayTag = "bounding boxes";

// The tracked arrays and nodes a tree build works in, and the nodes it
// makes. Group nodes and their child arrays come from an arena of large
// blocks that the build frees once the finished tree is copied into its own
// block, so that the build makes few tracked allocations.

// A leaf of its own from the tracked allocator, as callers of the builder
// make them.
BBox_Tree_Struct* NewNode()
{
    void* memory = QEL_MALLOC(sizeof(BBox_Tree_Struct), kNodeTag);
    return new (memory) BBox_Tree_Struct();
}

// Frees one node of its own and its child array, not the children.
void FreeNode(BBox_Tree_Struct* node)
{
    if (node->entry_count > 0 && node->link != nullptr)
        QEL_FREE(node->link);
    QEL_FREE(node);
}

// Blocks of the tracked allocator carved into nodes and child arrays, with
// one cursor per building thread; every block goes with the arena.
class NodeArena
{
public:
    explicit NodeArena(std::size_t threads) : cursors(threads) {}
    ~NodeArena()
    {
        for (void* block : blocks)
            QEL_FREE(block);
    }
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    // Room for `bytes`, aligned for nodes and pointers, taken by thread
    // `thread` (each thread keeps to its own cursor).
    void* Allocate(std::size_t bytes, std::size_t thread)
    {
        bytes = (bytes + kAlign - 1) / kAlign * kAlign;
        Cursor& cursor = cursors[thread];
        if (bytes > cursor.left)
        {
            if (bytes > kBlockBytes / 4)
                return NewBlock(bytes);
            cursor.next = static_cast<unsigned char*>(NewBlock(kBlockBytes));
            cursor.left = kBlockBytes;
        }
        void* result = cursor.next;
        cursor.next += bytes;
        cursor.left -= bytes;
        return result;
    }

private:
    static constexpr std::size_t kAlign = alignof(BBox_Tree_Struct);
    static constexpr std::size_t kBlockBytes = std::size_t(1) << 18;
    static_assert(sizeof(BBox_Tree_Struct) % kAlign == 0 && alignof(BBox_Tree_Struct*) <= kAlign,
                  "nodes and child arrays share the blocks");

    // Kept apart, so that the threads' cursors share no cache line.
    struct alignas(64) Cursor
    {
        unsigned char* next = nullptr;
        std::size_t left = 0;
    };

    void* NewBlock(std::size_t bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        blocks.reserve(blocks.size() + 1);
        void* block = QEL_MALLOC(bytes, kNodeTag);
        blocks.push_back(block);
        return block;
    }

    std::vector<Cursor> cursors;
    std::mutex mutex;
    std::vector<void*> blocks;
};

// The enclosing box of the boxes box(0) .. box(n - 1): least corner and
// greatest corner + lengths, each sum in double.
template <class BoxOf> Bounding_Box_Struct EnclosingBox(std::size_t n, const BoxOf& boxOf)
{
    double lower[3] = {2e10, 2e10, 2e10};
    double upper[3] = {-2e10, -2e10, -2e10};
    for (std::size_t i = 0; i < n; ++i)
    {
        const Bounding_Box_Struct& box = boxOf(i);
        for (int axis = 0; axis < 3; ++axis)
        {
            const double low = box.corner[axis];
            const double high = low + static_cast<double>(box.lengths[axis]);
            lower[axis] = std::min(lower[axis], low);
            upper[axis] = std::max(upper[axis], high);
        }
    }
    // Stored outwards, so that a group never cuts a box it holds.
    Bounding_Box_Struct result;
    Store_BBox_Outward(result, lower, upper, std::numeric_limits<float>::max());
    return result;
}

// A group node from the arena over the n nodes child(0) .. child(n - 1),
// which it does not own; box(i) is the box of child(i).
template <class ChildOf, class BoxOf>
BBox_Tree_Struct* CreateGroup(NodeArena& arena, std::size_t thread, std::size_t n, const ChildOf& childOf,
                              const BoxOf& boxOf)
{
    auto* node = new (arena.Allocate(sizeof(BBox_Tree_Struct), thread)) BBox_Tree_Struct();
    auto** children = static_cast<BBox_Tree_Struct**>(arena.Allocate(n * sizeof(BBox_Tree_Struct*), thread));
    for (std::size_t i = 0; i < n; ++i)
        children[i] = childOf(i);
    node->entry_count = static_cast<short>(n);
    node->link = children;
    node->box = EnclosingBox(n, boxOf);
    return node;
}

template <class ChildOf>
BBox_Tree_Struct* CreateGroup(NodeArena& arena, std::size_t thread, std::size_t n, const ChildOf& childOf)
{
    return CreateGroup(arena, thread, n, childOf,
                       [&childOf](std::size_t i) -> const Bounding_Box_Struct& { return childOf(i)->box; });
}

// Twice the box centre on the axis, as the float the sort compares. A box
// that is not a number sorts last, so that the order stays strict.
float SortKey(const Bounding_Box_Struct& box, int axis)
{
    const float key = static_cast<float>(2.0 * box.corner[axis] + static_cast<double>(box.lengths[axis]));
    return std::isnan(key) ? HUGE_VALF : key;
}

// A sort key as an unsigned number of the same order, in which keys that
// compare equal as floats (0 and -0) are equal.
std::uint32_t OrderedKey(float key)
{
    if (key == 0.0f)
        key = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &key, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The enclosing box of a growing group, as EnclosingBox computes it. The
// bounds are kept as six scalars so that they stay in registers.
class BoxAccumulator
{
public:
    void Add(const Bounding_Box_Struct& box)
    {
        const double x = box.corner[0], y = box.corner[1], z = box.corner[2];
        lowX = std::min(lowX, x);
        lowY = std::min(lowY, y);
        lowZ = std::min(lowZ, z);
        highX = std::max(highX, x + static_cast<double>(box.lengths[0]));
        highY = std::max(highY, y + static_cast<double>(box.lengths[1]));
        highZ = std::max(highZ, z + static_cast<double>(box.lengths[2]));
    }
    void Merge(const BoxAccumulator& other)
    {
        lowX = std::min(lowX, other.lowX);
        lowY = std::min(lowY, other.lowY);
        lowZ = std::min(lowZ, other.lowZ);
        highX = std::max(highX, other.highX);
        highY = std::max(highY, other.highY);
        highZ = std::max(highZ, other.highZ);
    }
    // BoxHalfArea of the box with these bounds, its lengths stored in float.
    double HalfArea() const
    {
        const double dx = static_cast<float>(highX - lowX);
        const double dy = static_cast<float>(highY - lowY);
        const double dz = static_cast<float>(highZ - lowZ);
        return dx * (dy + dz) + dy * dz;
    }

private:
    double lowX = 2e10, lowY = 2e10, lowZ = 2e10;
    double highX = -2e10, highY = -2e10, highZ = -2e10;
};

// Tracked scratch of n items of a trivial type, freed on every exit.
template <class T> class Scratch
{
public:
    explicit Scratch(std::size_t n)
        : data(static_cast<T*>(QEL_MALLOC(std::max<std::size_t>(n, 1) * sizeof(T), kArrayTag)))
    {
    }
    ~Scratch() { QEL_FREE(data); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }
    T* begin() { return data; }

private:
    T* data;
};

// The threads of one tree build: the calling thread and up to threads - 1
// helpers, which run queued jobs until the pool goes. Each job belongs to a
// group; Wait runs queued jobs on the calling thread too until every job of
// its group (and every job those queue in it) is done. A job that throws
// stops the jobs not yet started, and the top-level wait passes the first
// exception on.
class BuildPool
{
public:
    using Job = std::function<void(std::size_t thread)>;

    // Thrown by a job that cannot go on because another job failed.
    struct Abandoned
    {
    };

    // The jobs of one group not yet done, and the signal of its waiting
    // thread: a job queued in the group, or the last one done.
    struct Group
    {
        std::size_t pending = 0;
        std::condition_variable changed;
    };

    explicit BuildPool(unsigned threads)
    {
        try
        {
            for (unsigned i = 1; i < threads; ++i)
            {
                helpers.reserve(helpers.size() + 1);
                helpers.emplace_back([this, i]() { Serve(i); });
            }
        }
        catch (const std::system_error&)
        {
            // Fewer threads build the same tree.
        }
    }
    ~BuildPool()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        jobQueued.notify_all();
        for (std::thread& helper : helpers)
            helper.join();
    }
    BuildPool(const BuildPool&) = delete;
    BuildPool& operator=(const BuildPool&) = delete;

    // The number of threads, the calling one included: the bound of the
    // thread numbers handed to jobs.
    std::size_t Threads() const { return helpers.size() + 1; }
    bool Parallel() const { return !helpers.empty(); }
    bool Failed() const { return failed.load(std::memory_order_relaxed); }

    void Push(Group& group, Job job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back({std::move(job), &group});
            ++group.pending;
            group.changed.notify_all();
        }
        jobQueued.notify_one();
    }

    // Waits for the group on thread `thread`, running queued jobs of the
    // group meanwhile (a job of another group might hold the wait long).
    void Wait(Group& group, std::size_t thread)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (group.pending > 0)
        {
            const auto own = std::find_if(jobs.begin(), jobs.end(),
                                          [&group](const Queued& queued) { return queued.group == &group; });
            if (own == jobs.end())
                group.changed.wait(lock);
            else
                RunOne(lock, thread, own);
        }
    }

    // Waits for the group on the calling thread and passes on the first
    // exception of any job.
    void WaitAndRethrow(Group& group)
    {
        Wait(group, 0);
        const std::lock_guard<std::mutex> lock(mutex);
        if (error)
        {
            std::exception_ptr e = error;
            error = nullptr;
            failed.store(false, std::memory_order_relaxed);
            std::rethrow_exception(e);
        }
    }

private:
    struct Queued
    {
        Job job;
        Group* group;
    };

    void Serve(std::size_t thread)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (true)
        {
            jobQueued.wait(lock, [this]() { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return;
            RunOne(lock, thread, jobs.begin());
        }
    }

    // Runs the queued job with the lock released.
    void RunOne(std::unique_lock<std::mutex>& lock, std::size_t thread, std::deque<Queued>::iterator which)
    {
        Queued queued = std::move(*which);
        jobs.erase(which);
        lock.unlock();
        std::exception_ptr thrown;
        try
        {
            if (!Failed())
                queued.job(thread);
        }
        catch (const Abandoned&)
        {
        }
        catch (...)
        {
            thrown = std::current_exception();
        }
        lock.lock();
        // The first failure is recorded before any job can see it and give
        // up, so that it is the one passed on.
        if (thrown && !error)
        {
            error = thrown;
            failed.store(true, std::memory_order_relaxed);
        }
        // Notified under the lock: the waiting thread may end the group as
        // soon as it sees it done.
        if (--queued.group->pending == 0)
            queued.group->changed.notify_all();
    }

    std::mutex mutex;
    // Signals the helpers that a job is queued or that the pool goes.
    std::condition_variable jobQueued;
    std::deque<Queued> jobs;
    bool stopping = false;
    std::exception_ptr error;
    std::atomic<bool> failed{false};
    std::vector<std::thread> helpers;
};

// The number of blocks ParallelBlocks cuts `count` items into.
std::size_t BlocksOf(const BuildPool& pool, std::size_t count)
{
    constexpr std::size_t kItemsPerBlock = 16384;
    return pool.Parallel() ? std::min(pool.Threads(), std::max<std::size_t>(count / kItemsPerBlock, 1)) : 1;
}

// Runs body(block, begin, end, thread) for each of `blocks` blocks of
// [0, count) on the pool's threads, the calling one (thread 0, outside any
// job) included.
template <class Body>
void ParallelBlocks(BuildPool& pool, std::size_t count, std::size_t blocks, const Body& body)
{
    BuildPool::Group group;
    for (std::size_t b = 1; b < blocks; ++b)
        pool.Push(group, [&body, b, count, blocks](std::size_t t)
                  { body(b, count * b / blocks, count * (b + 1) / blocks, t); });
    body(std::size_t(0), std::size_t(0), count / blocks, std::size_t(0));
    pool.WaitAndRethrow(group);
}

// Runs body(begin, end, thread) over blocks of [0, count) on the pool's
// threads, the calling one (thread 0, outside any job) included.
template <class Body> void ParallelFor(BuildPool& pool, std::size_t count, const Body& body)
{
    ParallelBlocks(pool, count, BlocksOf(pool, count),
                   [&body](std::size_t, std::size_t begin, std::size_t end, std::size_t thread)
                   { body(begin, end, thread); });
}

// std::sort's result, large parts sorted on the pool's threads. The steps
// are those of the standard library's introsort (median of three moved to
// the front, the unguarded partition, heap sort past the depth limit,
// insertion sort of the parts of at most 16 items), which fix where items
// of equal keys end up. Its closing insertion sort over the whole range
// moves no item across a partition, so each part of at most 16 items is
// sorted on its own as soon as it is reached.
template <class T, class Less> class ExactSort
{
public:
    ExactSort(BuildPool& pool, Less less) : pool(pool), less(less) {}

    void operator()(T* first, T* last, std::size_t thread)
    {
        const std::ptrdiff_t n = last - first;
        if (n <= 0)
            return;
        BuildPool::Group group;
        std::ptrdiff_t log2 = 0;
        while ((n >> (log2 + 1)) != 0)
            ++log2;
        Loop(group, first, last, 2 * log2, thread);
        pool.Wait(group, thread);
    }

private:
    static constexpr std::ptrdiff_t kThreshold = 16;
    // Parts of at least this many items are sorted as jobs of their own.
    static constexpr std::ptrdiff_t kJobItems = 32768;

    void MoveMedianToFirst(T* result, T* a, T* b, T* c)
    {
        if (less(*a, *b))
        {
            if (less(*b, *c))
                std::iter_swap(result, b);
            else if (less(*a, *c))
                std::iter_swap(result, c);
            else
                std::iter_swap(result, a);
        }
        else if (less(*a, *c))
            std::iter_swap(result, a);
        else if (less(*b, *c))
            std::iter_swap(result, c);
        else
            std::iter_swap(result, b);
    }

    // The unguarded partition around the median moved to the front. It
    // swaps the k-th item from the left that is not less than the pivot
    // with the k-th item from the right that the pivot is not less than,
    // for as long as the first lies left of the second, and returns where
    // its scans cross. While more than two blocks lie between the scans,
    // the pairs are found a block at a time without branching on the
    // comparisons; the scans then go on from the last pair swapped, over
    // items that are still as they were.
    T* PartitionPivot(T* first, T* last)
    {
        T* mid = first + (last - first) / 2;
        MoveMedianToFirst(first, first + 1, mid, last - 1);
        const T* pivot = first;
        T* low = first + 1;
        T* high = last;

        constexpr std::ptrdiff_t kBlock = 32;
        unsigned char lowOffsets[kBlock], highOffsets[kBlock];
        std::ptrdiff_t lowCount = 0, highCount = 0, lowStart = 0, highStart = 0;
        // The unscanned items lie in [lowBlock, highBlock), beside the
        // blocks whose offsets are still waiting for a partner.
        T* lowBlock = low;
        T* highBlock = high;
        while (highBlock - lowBlock > 2 * kBlock)
        {
            if (lowCount == 0)
            {
                lowStart = 0;
                for (std::ptrdiff_t i = 0; i < kBlock; ++i)
                {
                    lowOffsets[lowCount] = static_cast<unsigned char>(i);
                    lowCount += less(lowBlock[i], *pivot) ? 0 : 1;
                }
            }
            if (highCount == 0)
            {
                highStart = 0;
                for (std::ptrdiff_t i = 0; i < kBlock; ++i)
                {
                    highOffsets[highCount] = static_cast<unsigned char>(i);
                    highCount += less(*pivot, *(highBlock - 1 - i)) ? 0 : 1;
                }
            }
            const std::ptrdiff_t pairs = std::min(lowCount, highCount);
            for (std::ptrdiff_t k = 0; k < pairs; ++k)
                std::iter_swap(lowBlock + lowOffsets[lowStart + k],
                               highBlock - 1 - highOffsets[highStart + k]);
            if (pairs > 0)
            {
                low = lowBlock + lowOffsets[lowStart + pairs - 1] + 1;
                high = highBlock - 1 - highOffsets[highStart + pairs - 1];
            }
            lowCount -= pairs;
            highCount -= pairs;
            lowStart += pairs;
            highStart += pairs;
            if (lowCount == 0)
                lowBlock += kBlock;
            if (highCount == 0)
                highBlock -= kBlock;
        }

        while (true)
        {
            while (less(*low, *pivot))
                ++low;
            --high;
            while (less(*pivot, *high))
                --high;
            if (!(low < high))
                return low;
            std::iter_swap(low, high);
            ++low;
        }
    }

    void InsertionSort(T* first, T* last)
    {
        if (first == last)
            return;
        for (T* i = first + 1; i != last; ++i)
        {
            T value = *i;
            T* j = i;
            while (j != first && less(value, *(j - 1)))
            {
                *j = *(j - 1);
                --j;
            }
            *j = value;
        }
    }

    void Loop(BuildPool::Group& group, T* first, T* last, std::ptrdiff_t depth, std::size_t thread)
    {
        while (last - first > kThreshold)
        {
            if (depth == 0)
            {
                std::make_heap(first, last, less);
                std::sort_heap(first, last, less);
                return;
            }
            --depth;
            T* cut = PartitionPivot(first, last);
            if (pool.Parallel() && last - cut >= kJobItems)
                pool.Push(group, [this, &group, cut, last, depth](std::size_t t)
                          { Loop(group, cut, last, depth, t); });
            else
                Loop(group, cut, last, depth, thread);
            last = cut;
        }
        InsertionSort(first, last);
    }

    BuildPool& pool;
    Less less;
};

// An item of a grouping pass with its sort key.
struct KeyedItem
{
    float key;
    std::uint32_t item;
};

// A range of a grouping pass, by position; `listed` when the pass's sorted
// lists hold, at the range's positions, exactly its items, each list in key
// order.
struct Range
{
    std::size_t first, last;
    bool listed;
};

// Ranges of at most this many items are sorted directly, and their parts
// keep no sorted lists.
constexpr std::size_t kListedRange = 48;
// Parts of at least this many items are built as jobs of their own.
constexpr std::size_t kJobRange = 4096;

// An array of a trivial type carved out of a larger block.
template <class T> class Carved
{
public:
    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }
    T* begin() { return data; }

    // Takes room for n items at `offset` of the block (or counts it when
    // the block is null), advancing the offset.
    void Carve(unsigned char* block, std::size_t& offset, std::size_t n)
    {
        static_assert(alignof(T) <= alignof(std::uint64_t), "the block is aligned for 8 bytes");
        offset = (offset + alignof(T) - 1) / alignof(T) * alignof(T);
        data = block != nullptr ? reinterpret_cast<T*>(block + offset) : nullptr;
        offset += std::max<std::size_t>(n, 1) * sizeof(T);
    }

private:
    T* data = nullptr;
};

// The working arrays of the grouping passes, made once for the first
// (largest) pass and used by each pass in turn. They lie in one tracked
// block, large enough that the allocator hands it back to the system as
// soon as it goes, so that the tree's own block does not come on top.
struct PassArrays
{
    explicit PassArrays(std::size_t n) : memory(Carve(nullptr, n)) { Carve(memory.begin(), n); }
    PassArrays(const PassArrays&) = delete;
    PassArrays& operator=(const PassArrays&) = delete;

    // The work area at `position` as an array of T: the sort's keyed items,
    // the cost walk's areas, the lists' spare room and the pass's nodes as
    // they were given. Each use is over the positions of the one range it
    // works on, from its start to its end, so the uses share the room.
    template <class T> T* Work(std::size_t position)
    {
        static_assert(sizeof(T) == sizeof(std::uint64_t) && alignof(T) <= alignof(std::uint64_t),
                      "items of the work area");
        return reinterpret_cast<T*>(work.begin()) + position;
    }

    // By item: its box.
    Carved<Bounding_Box_Struct> boxes;
    // By position: the items in the order of the sorts so far, and their
    // boxes.
    Carved<Bounding_Box_Struct> placed;
    Carved<std::uint32_t> order;
    Carved<std::uint64_t> work;
    // By item: 1 when it goes to the lower part of the split being made.
    Carved<unsigned char> lowSide;
    // By position: the group over the range that starts there.
    Carved<BBox_Tree_Struct*> groups;
    // Per axis: the ordered key and the item, in key order.
    Carved<std::uint64_t> sorted[3];

private:
    // Places the arrays of n items in the block; returns its size.
    std::size_t Carve(unsigned char* block, std::size_t n)
    {
        std::size_t offset = 0;
        for (Carved<std::uint64_t>& list : sorted)
            list.Carve(block, offset, n);
        work.Carve(block, offset, n);
        groups.Carve(block, offset, n);
        boxes.Carve(block, offset, n);
        placed.Carve(block, offset, n);
        order.Carve(block, offset, n);
        lowSide.Carve(block, offset, n);
        return offset;
    }

    Scratch<unsigned char> memory;
};

// One grouping pass over the items nodes[0] .. nodes[n - 1]: sorts and
// splits the whole range by the cost rule, making one group node per part.
//
// Each range is sorted on its split axis by the key of SortKey, and the cost
// rule reads the order, so it must come out as std::sort of the range in the
// order the sort of the range it was split from left it, equal keys
// included. A range whose keys on its axis all differ has only one sorted
// order, though, and from there on the items are kept sorted on every axis
// (the sorted lists): each part of a split keeps its items' share of every
// list, in list order, so a part whose keys on its axis all differ takes its
// order from its list in linear time. A range with equal keys on its axis,
// and every small range, is sorted from its order as std::sort sorts it.
class GroupingPass
{
public:
    // The arrays must have room for n items.
    GroupingPass(BBox_Tree_Struct** nodes, std::size_t n, NodeArena& arena, BuildPool& pool,
                 PassArrays& arrays)
        : nodes(nodes), n(n), arena(arena), pool(pool), boxes(arrays.boxes), placed(arrays.placed),
          order(arrays.order), arrays(arrays), lowSide(arrays.lowSide),
          groups(arrays.groups), sorted{&arrays.sorted[0], &arrays.sorted[1], &arrays.sorted[2]}
    {
    }

    // Runs the pass; returns whether it split the range. The groups are
    // then those of Group(position) in position order.
    bool Run()
    {
        BuildPool::Group group;
        bool split = false;
        pool.Push(group,
                  [this, &split, &group](std::size_t thread)
                  {
                      Prepare(thread);
                      split = Process(group, {0, n, false}, thread);
                  });
        pool.WaitAndRethrow(group);
        // The array in the order the sorts left it.
        BBox_Tree_Struct** const given = arrays.Work<BBox_Tree_Struct*>(0);
        ParallelFor(pool, n,
                    [this, given](std::size_t begin, std::size_t end, std::size_t)
                    { std::copy(nodes + begin, nodes + end, given + begin); });
        ParallelFor(pool, n,
                    [this, given](std::size_t begin, std::size_t end, std::size_t)
                    {
                        for (std::size_t i = begin; i < end; ++i)
                            nodes[i] = given[order[i]];
                    });
        return split;
    }

    BBox_Tree_Struct* Group(std::size_t position) const { return groups[position]; }

private:
    // Ranges of at least this many items spread each step over the threads.
    static constexpr std::size_t kWideRange = 65536;

    // The most blocks a step is cut into.
    static constexpr std::size_t kMostBlocks = 64;

    // The number of blocks a step over `count` items is cut into.
    std::size_t BlocksFor(std::size_t count) const
    {
        if (!pool.Parallel() || count < kWideRange)
            return 1;
        return std::min({pool.Threads(), count / (kWideRange / 4), kMostBlocks});
    }

    // Runs body(block, begin, end, thread) for each of `blocks` blocks of
    // [0, count), all but the first as jobs of the pool. Unwinds when a job
    // failed, so that no step goes on from results that were not made.
    template <class Body>
    void ForBlocks(std::size_t count, std::size_t blocks, std::size_t thread, const Body& body)
    {
        if (blocks <= 1)
        {
            body(std::size_t(0), std::size_t(0), count, thread);
            return;
        }
        BuildPool::Group group;
        for (std::size_t b = 1; b < blocks; ++b)
            pool.Push(group, [&body, b, count, blocks](std::size_t t)
                      { body(b, count * b / blocks, count * (b + 1) / blocks, t); });
        body(std::size_t(0), std::size_t(0), count / blocks, thread);
        pool.Wait(group, thread);
        if (pool.Failed())
            throw BuildPool::Abandoned();
    }

    // The boxes, keys and sorted lists of the pass's items.
    void Prepare(std::size_t thread)
    {
        ForBlocks(n, BlocksFor(n), thread,
                  [this](std::size_t, std::size_t begin, std::size_t end, std::size_t)
                  {
                      for (std::size_t i = begin; i < end; ++i)
                      {
                          boxes[i] = nodes[i]->box;
                          placed[i] = boxes[i];
                          order[i] = static_cast<std::uint32_t>(i);
                          groups[i] = nullptr;
                      }
                  });
    }

    // The axis of greatest extent over the range; ties go to the lower axis.
    // The extent reaches to the greatest corner + lengths summed in float.
    int SplitAxis(const Range& range, std::size_t thread)
    {
        const Bounding_Box_Struct* items = placed.begin() + range.first;
        const std::size_t count = range.last - range.first;
        const std::size_t blocks = BlocksFor(count);
        struct Extent
        {
            double lowX = 2e10, lowY = 2e10, lowZ = 2e10;
            double highX = -2e10, highY = -2e10, highZ = -2e10;
        };
        const auto extentOf = [items](std::size_t begin, std::size_t end)
        {
            Extent e;
            for (std::size_t i = begin; i < end; ++i)
            {
                const Bounding_Box_Struct& box = items[i];
                e.lowX = std::min(e.lowX, static_cast<double>(box.corner[0]));
                e.lowY = std::min(e.lowY, static_cast<double>(box.corner[1]));
                e.lowZ = std::min(e.lowZ, static_cast<double>(box.corner[2]));
                e.highX = std::max(e.highX, static_cast<double>(box.corner[0] + box.lengths[0]));
                e.highY = std::max(e.highY, static_cast<double>(box.corner[1] + box.lengths[1]));
                e.highZ = std::max(e.highZ, static_cast<double>(box.corner[2] + box.lengths[2]));
            }
            return e;
        };
        Extent all;
        if (blocks <= 1)
            all = extentOf(0, count);
        else
        {
            std::vector<Extent> extents(blocks);
            ForBlocks(count, blocks, thread,
                      [&extents, &extentOf](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                      { extents[b] = extentOf(begin, end); });
            for (const Extent& e : extents)
            {
                all.lowX = std::min(all.lowX, e.lowX);
                all.lowY = std::min(all.lowY, e.lowY);
                all.lowZ = std::min(all.lowZ, e.lowZ);
                all.highX = std::max(all.highX, e.highX);
                all.highY = std::max(all.highY, e.highY);
                all.highZ = std::max(all.highZ, e.highZ);
            }
        }
        const double ex = all.highX - all.lowX;
        const double ey = all.highY - all.lowY;
        const double ez = all.highZ - all.lowZ;
        if (ez > std::max(ex, ey))
            return 2;
        if (ey > ex)
            return 1;
        return 0;
    }

    // Sorts the range's items on the axis and places their boxes; returns
    // whether its share of the axis's list gave the order (which is then
    // already in step with it), and tells whether the keys all differ.
    bool SortRange(const Range& range, int axis, std::size_t thread, bool* keysDistinct)
    {
        if (keysDistinct != nullptr)
            *keysDistinct = true;
        std::uint32_t* items = order.begin() + range.first;
        const std::size_t count = range.last - range.first;
        const std::size_t blocks = BlocksFor(count);
        // The boxes of the range's items, in step with them.
        Bounding_Box_Struct* itemBoxes = placed.begin() + range.first;
        bool fromList = false;
        if (range.listed)
        {
            const std::uint64_t* list = sorted[axis]->begin() + range.first;
            std::array<unsigned char, kMostBlocks> distinct;
            distinct.fill(1);
            ForBlocks(count, blocks, thread,
                      [list, &distinct](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                      {
                          for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i)
                              if ((list[i - 1] >> 32) == (list[i] >> 32))
                              {
                                  distinct[b] = 0;
                                  return;
                              }
                      });
            fromList = std::find(distinct.begin(), distinct.begin() + blocks, 0) == distinct.begin() + blocks;
            if (fromList)
                ForBlocks(count, blocks, thread,
                          [this, list, items, itemBoxes](std::size_t, std::size_t begin, std::size_t end,
                                                         std::size_t)
                          {
                              for (std::size_t i = begin; i < end; ++i)
                              {
                                  items[i] = static_cast<std::uint32_t>(list[i]);
                                  itemBoxes[i] = boxes[items[i]];
                              }
                          });
        }
        if (!fromList)
        {
            // The sort takes the same steps on copies of the keys beside the
            // items as on the items with their keys looked up, so the order
            // is the same, equal keys included; the copies keep it to one
            // stream.
            KeyedItem* keyed = arrays.Work<KeyedItem>(range.first);
            ForBlocks(
                count, blocks, thread,
                [itemBoxes, keyed, items, axis](std::size_t, std::size_t begin, std::size_t end, std::size_t)
                {
                    for (std::size_t i = begin; i < end; ++i)
                        keyed[i] = {SortKey(itemBoxes[i], axis), items[i]};
                });
            const auto less = [](const KeyedItem& a, const KeyedItem& b) { return a.key < b.key; };
            ExactSort<KeyedItem, decltype(less)>(pool, less)(keyed, keyed + count, thread);
            if (pool.Failed())
                throw BuildPool::Abandoned();
            std::array<unsigned char, kMostBlocks> distinct;
            distinct.fill(1);
            ForBlocks(count, blocks, thread,
                      [this, keyed, items, itemBoxes, &distinct](std::size_t b, std::size_t begin,
                                                                 std::size_t end, std::size_t)
                      {
                          for (std::size_t i = begin; i < end; ++i)
                          {
                              items[i] = keyed[i].item;
                              itemBoxes[i] = boxes[items[i]];
                              if (i > 0 && keyed[i - 1].key == keyed[i].key)
                                  distinct[b] = 0;
                          }
                      });
            if (keysDistinct != nullptr)
                *keysDistinct =
                    std::find(distinct.begin(), distinct.begin() + blocks, 0) == distinct.begin() + blocks;
        }
        return fromList;
    }

    // The position in the range after which the cost rule splits it, or
    // its size when it stays whole. The areas of the growing groups from
    // either end are exact whatever the blocks: a block starts from the box
    // of all the blocks before it (or after it), and boxes merge exactly.
    // The lowest cost is the first least one, so a block walked from its end
    // keeps the last position of a cost that ties.
    std::size_t BestSplit(const Range& range, std::size_t thread)
    {
        const Bounding_Box_Struct* itemBoxes = placed.begin() + range.first;
        const std::size_t count = range.last - range.first;
        double* low = arrays.Work<double>(range.first);
        std::size_t best = count;
        if (count >= 5)
        {
            struct Least
            {
                double cost = HUGE_VAL;
                std::size_t at = 0;
                bool found = false;
                // The area of the block's items and those after them.
                double area = 0.0;
            };
            // The areas from the start, then from the end (with the costs
            // of the split positions met on the way).
            const auto walk = [itemBoxes, low, count](std::size_t begin, std::size_t end,
                                                      BoxAccumulator prefix, BoxAccumulator suffix, Least& l)
            {
                for (std::size_t i = begin; i < end; ++i)
                {
                    prefix.Add(itemBoxes[i]);
                    low[i] = prefix.HalfArea();
                }
                // The item counts either side of the split after item i, as
                // doubles (exact: counts stay far below 2^53); a cost that
                // is not a number never compares.
                std::size_t i = end;
                if (end == count)
                {
                    --i;
                    suffix.Add(itemBoxes[i]);
                }
                double next = suffix.HalfArea();
                double lower = static_cast<double>(static_cast<std::int64_t>(i));
                double upper = static_cast<double>(static_cast<std::int64_t>(count - i));
                double leastCost = l.cost;
                std::size_t leastAt = l.at;
                bool found = l.found;
                while (i-- > begin)
                {
                    const double cost = lower * low[i] + upper * next;
                    if (cost <= leastCost)
                    {
                        leastCost = cost;
                        leastAt = i;
                        found = true;
                    }
                    lower -= 1.0;
                    upper += 1.0;
                    suffix.Add(itemBoxes[i]);
                    next = suffix.HalfArea();
                }
                l.cost = leastCost;
                l.at = leastAt;
                l.found = found;
                l.area = next;
            };
            const std::size_t blocks = BlocksFor(count);
            double whole;
            Least first;
            if (blocks <= 1)
            {
                walk(0, count, BoxAccumulator(), BoxAccumulator(), first);
                whole = first.area;
            }
            else
            {
                // Each block's own box, then the boxes before and after it.
                std::vector<BoxAccumulator> fromStart(blocks + 1), fromEnd(blocks + 1);
                ForBlocks(
                    count, blocks, thread,
                    [itemBoxes, &fromStart](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                    {
                        for (std::size_t i = begin; i < end; ++i)
                            fromStart[b + 1].Add(itemBoxes[i]);
                    });
                for (std::size_t b = 0; b < blocks; ++b)
                    fromEnd[b] = fromStart[b + 1];
                for (std::size_t b = 1; b <= blocks; ++b)
                    fromStart[b].Merge(fromStart[b - 1]);
                fromEnd[blocks] = BoxAccumulator();
                for (std::size_t b = blocks; b-- > 0;)
                    fromEnd[b].Merge(fromEnd[b + 1]);
                std::vector<Least> least(blocks);
                ForBlocks(count, blocks, thread,
                          [&](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                          { walk(begin, end, fromStart[b], fromEnd[b + 1], least[b]); });
                whole = least[0].area;
                // The first block's least cost unless a later one is lower.
                for (const Least& l : least)
                    if (l.found && (!first.found || l.cost < first.cost))
                        first = l;
            }
            if (first.found && first.cost < whole * (static_cast<double>(count) - 3.0))
                best = first.at;
        }
        // A group too large for its count is halved.
        if (best == count && count > kMaxBBoxEntries)
            best = count / 2 - 1;
        return best;
    }

    // The range's sorted lists, from its items sorted on the axis with keys
    // that all differ: that order is the axis's list, and the items sorted
    // by their keys on the other axes (in any order where keys are equal)
    // are the others.
    void BuildLists(const Range& range, int axis, std::size_t thread)
    {
        const std::uint32_t* items = order.begin() + range.first;
        const Bounding_Box_Struct* itemBoxes = placed.begin() + range.first;
        const std::size_t count = range.last - range.first;
        const std::size_t blocks = BlocksFor(count);
        for (int a = 0; a < 3; ++a)
        {
            std::uint64_t* list = sorted[a]->begin() + range.first;
            ForBlocks(
                count, blocks, thread,
                [list, itemBoxes, items, a](std::size_t, std::size_t begin, std::size_t end, std::size_t)
                {
                    for (std::size_t i = begin; i < end; ++i)
                        list[i] =
                            static_cast<std::uint64_t>(OrderedKey(SortKey(itemBoxes[i], a))) << 32 | items[i];
                });
            if (a == axis)
                continue;
            const auto less = [](std::uint64_t x, std::uint64_t y) { return x < y; };
            ExactSort<std::uint64_t, decltype(less)>(pool, less)(list, list + count, thread);
            if (pool.Failed())
                throw BuildPool::Abandoned();
        }
    }

    // Keeps, in every list but that of the axis the range was sorted by
    // from its list, the items of the lower part of `lowCount` first, each
    // part in list order.
    void PartitionLists(const Range& range, std::size_t lowCount, int axis, bool sortedFromList,
                        std::size_t thread)
    {
        const std::uint32_t* items = order.begin() + range.first;
        const std::size_t count = range.last - range.first;
        const std::size_t blocks = BlocksFor(count);
        ForBlocks(count, blocks, thread,
                  [this, items, lowCount](std::size_t, std::size_t begin, std::size_t end, std::size_t)
                  {
                      for (std::size_t i = begin; i < end; ++i)
                          lowSide[items[i]] = i < lowCount ? 1 : 0;
                  });
        const auto isLow = [this](std::uint32_t item) { return lowSide[item] != 0; };
        std::vector<std::size_t> lows(blocks + 1);
        for (int other = 0; other < 3; ++other)
        {
            if (other == axis && sortedFromList)
                continue;
            std::uint64_t* list = sorted[other]->begin() + range.first;
            std::uint64_t* spare = arrays.Work<std::uint64_t>(range.first);
            if (blocks > 1)
            {
                ForBlocks(
                    count, blocks, thread,
                    [list, &lows, &isLow](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                    {
                        std::size_t c = 0;
                        for (std::size_t i = begin; i < end; ++i)
                            c += isLow(static_cast<std::uint32_t>(list[i])) ? 1 : 0;
                        lows[b + 1] = c;
                    });
                for (std::size_t b = 1; b <= blocks; ++b)
                    lows[b] += lows[b - 1];
                if (lows[blocks] != lowCount)
                    throw std::logic_error("bounding box tree: lists out of step");
            }
            ForBlocks(count, blocks, thread,
                      [list, spare, &lows, &isLow, lowCount, count, blocks](std::size_t b, std::size_t begin,
                                                                            std::size_t end, std::size_t)
                      {
                          std::size_t low = lows[b];
                          std::size_t high = lowCount + (count * b / blocks) - lows[b];
                          (void)begin;
                          for (std::size_t i = begin; i < end; ++i)
                          {
                              const std::uint64_t entry = list[i];
                              if (isLow(static_cast<std::uint32_t>(entry)))
                                  spare[low++] = entry;
                              else
                                  spare[high++] = entry;
                          }
                      });
            ForBlocks(count, blocks, thread,
                      [list, spare](std::size_t, std::size_t begin, std::size_t end, std::size_t)
                      { std::copy(spare + begin, spare + end, list + begin); });
        }
    }

    // Groups the range and its parts; parts of kJobRange items or more go
    // to the pool. Returns whether the range was split.
    bool Process(BuildPool::Group& group, Range top, std::size_t thread)
    {
        std::vector<Range> pending{top};
        bool split = false;
        while (!pending.empty() && !pool.Failed())
        {
            const Range range = pending.back();
            pending.pop_back();
            const std::size_t count = range.last - range.first;
            const std::uint32_t* items = order.begin() + range.first;
            const int axis = SplitAxis(range, thread);
            bool distinct = false;
            bool fromList = SortRange(range, axis, thread, &distinct);
            const std::size_t best = BestSplit(range, thread);
            if (best == count)
            {
                const Bounding_Box_Struct* itemBoxes = placed.begin() + range.first;
                groups[range.first] = CreateGroup(
                    arena, thread, count, [this, items](std::size_t i) { return nodes[items[i]]; },
                    [itemBoxes](std::size_t i) -> const Bounding_Box_Struct& { return itemBoxes[i]; });
                continue;
            }
            if (range.first == top.first && range.last == top.last)
                split = true;

            const std::size_t lowCount = best + 1;
            const std::size_t middle = range.first + lowCount;
            // Lists are worth making once a range's keys on its axis all
            // differ: its parts are then likely to keep to their lists too.
            bool listed = range.listed;
            if (!listed && distinct && (lowCount > kListedRange || count - lowCount > kListedRange))
            {
                BuildLists(range, axis, thread);
                listed = true;
                fromList = true;
            }
            const bool lowListed = listed && lowCount > kListedRange;
            const bool highListed = listed && count - lowCount > kListedRange;
            if (lowListed || highListed)
                PartitionLists(range, lowCount, axis, fromList, thread);
            const Range low{range.first, middle, lowListed};
            const Range high{middle, range.last, highListed};
            if (pool.Parallel() && count - lowCount >= kJobRange)
                pool.Push(group, [this, &group, high](std::size_t t) { Process(group, high, t); });
            else
                pending.push_back(high);
            pending.push_back(low);
        }
        return split;
    }

    BBox_Tree_Struct** nodes;
    std::size_t n;
    NodeArena& arena;
    BuildPool& pool;
    // The arrays of PassArrays.
    Carved<Bounding_Box_Struct>& boxes;
    Carved<Bounding_Box_Struct>& placed;
    Carved<std::uint32_t>& order;
    PassArrays& arrays;
    Carved<unsigned char>& lowSide;
    Carved<BBox_Tree_Struct*>& groups;
    Carved<std::uint64_t>* const sorted[3];
};

// The working state of one tree build: the array of finite leaves and
// group nodes, its entry count and room.
struct FiniteArray
{
    BBox_Tree_Struct**& nodes;
    std::uint64_t count;
    std::uint64_t& room;

    void Append(BBox_Tree_Struct* node)
    {
        if (count >= room)
        {
            std::uint64_t grown = static_cast<std::uint64_t>(1.5 * static_cast<double>(room));
            grown = std::max(grown, count + 1);
            nodes = static_cast<BBox_Tree_Struct**>(
                QEL_REALLOC(nodes, grown * sizeof(BBox_Tree_Struct*), kArrayTag));
            room = grown;
        }
        nodes[count++] = node;
    }
};

// Appends the groups of a pass's positions 0 .. n - 1 that start a group,
// in position order, and returns the last; the blocks of positions are
// placed on the pool's threads where the array has room for them all.
BBox_Tree_Struct* AppendGroups(FiniteArray& array, BBox_Tree_Struct* const* groups, std::size_t n,
                               BuildPool& pool)
{
    const std::size_t blocks = BlocksOf(pool, n);
    std::vector<std::uint64_t> before(blocks + 1, 0);
    ParallelBlocks(pool, n, blocks,
                   [groups, &before](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                   {
                       std::uint64_t c = 0;
                       for (std::size_t i = begin; i < end; ++i)
                           c += groups[i] != nullptr ? 1 : 0;
                       before[b + 1] = c;
                   });
    for (std::size_t b = 1; b <= blocks; ++b)
        before[b] += before[b - 1];
    BBox_Tree_Struct* last = nullptr;
    for (std::size_t i = n; i-- > 0 && last == nullptr;)
        last = groups[i];
    if (array.count + before[blocks] > array.room)
    {
        for (std::size_t i = 0; i < n; ++i)
            if (groups[i] != nullptr)
                array.Append(groups[i]);
        return last;
    }
    BBox_Tree_Struct** to = array.nodes + array.count;
    ParallelBlocks(pool, n, blocks,
                   [groups, &before, to](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                   {
                       BBox_Tree_Struct** at = to + before[b];
                       for (std::size_t i = begin; i < end; ++i)
                           if (groups[i] != nullptr)
                               *at++ = groups[i];
                   });
    array.count += before[blocks];
    return last;
}

} // namespace

BBox_Tree_Struct* Create_BBox_Leaf(const Bounding_Box_Struct& box, void* payload, bool infinite)
{
    BBox_Tree_Struct* leaf = NewNode();
    leaf->infinite = infinite ? 1 : 0;
    leaf->box = box;
    leaf->link = payload;
    return leaf;
}

namespace
{

// The link of the chain Destroy_BBox_Tree threads through the box storage
// of the nodes it has still to free.
static_assert(sizeof(Bounding_Box_Struct::corner) >= sizeof(BBox_Tree_Struct*), "room for the chain");

void SetNextToFree(BBox_Tree_Struct* node, BBox_Tree_Struct* next)
{
    std::memcpy(static_cast<void*>(node->box.corner), &next, sizeof next);
}

BBox_Tree_Struct* NextToFree(const BBox_Tree_Struct* node)
{
    BBox_Tree_Struct* next;
    std::memcpy(&next, static_cast<const void*>(node->box.corner), sizeof next);
    return next;
}

} // namespace

void Destroy_BBox_Tree(BBox_Tree_Struct* node)
{
    // No recursion and no allocation, whatever the tree's depth: the boxes
    // are no longer needed, so they carry the chain of nodes to free.
    if (node == nullptr || node->block == kBBoxBlockMember)
        return;
    if (node->block == kBBoxBlockRoot)
    {
        QEL_FREE(node);
        return;
    }
    SetNextToFree(node, nullptr);
    BBox_Tree_Struct* pending = node;
    while (pending != nullptr)
    {
        BBox_Tree_Struct* current = pending;
        pending = NextToFree(current);
        if (current->entry_count > 0)
        {
            BBox_Tree_Struct* const* children = current->Children();
            for (short i = 0; i < current->entry_count; ++i)
            {
                BBox_Tree_Struct* child = children[i];
                if (child == nullptr || child->block == kBBoxBlockMember)
                    continue;
                if (child->block == kBBoxBlockRoot)
                {
                    QEL_FREE(child);
                    continue;
                }
                SetNextToFree(child, pending);
                pending = child;
            }
        }
        FreeNode(current);
    }
}

namespace
{

// The child slots of the nodes of a level, the nodes cut into blocks on the
// pool's threads: the slots of each block's nodes are counted, ready(count)
// is told the level's number of slots, and unless it is 0 place(node, slot,
// n) is called for each node with its n children, `slot` the number of
// slots before its first. Returns the number of slots.
template <class Node, class Ready, class Place>
std::size_t ForEachChildSlot(BuildPool& pool, const std::vector<Node*>& level, const Ready& ready,
                             const Place& place)
{
    const std::size_t blocks = BlocksOf(pool, level.size());
    std::vector<std::size_t> before(blocks + 1, 0);
    ParallelBlocks(pool, level.size(), blocks,
                   [&level, &before](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                   {
                       std::size_t c = 0;
                       for (std::size_t j = begin; j < end; ++j)
                           c += static_cast<std::size_t>(std::max<short>(level[j]->entry_count, 0));
                       before[b + 1] = c;
                   });
    for (std::size_t b = 1; b <= blocks; ++b)
        before[b] += before[b - 1];
    ready(before[blocks]);
    if (before[blocks] == 0)
        return 0;
    ParallelBlocks(pool, level.size(), blocks,
                   [&level, &before, &place](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                   {
                       std::size_t slot = before[b];
                       for (std::size_t j = begin; j < end; ++j)
                       {
                           Node* node = level[j];
                           const std::size_t n =
                               static_cast<std::size_t>(std::max<short>(node->entry_count, 0));
                           place(node, slot, n);
                           slot += n;
                       }
                   });
    return before[blocks];
}

// Copies a built tree into one block, root first, then for each inner node
// in breadth-first order its child array followed by its children. The
// nodes it was built from stay as they are. Level by level, the nodes of a
// level and their copies are placed on the pool's threads; only two levels
// are held at a time, first to count the slots, then to place the copies.
BBox_Tree_Struct* LayOutInOneBlock(const BBox_Tree_Struct* root, BuildPool& pool)
{
    static_assert(sizeof(BBox_Tree_Struct) % alignof(BBox_Tree_Struct*) == 0 &&
                      alignof(BBox_Tree_Struct) == alignof(BBox_Tree_Struct*),
                  "child arrays and nodes alternate in the block");
    constexpr std::size_t kGroupBytes = sizeof(BBox_Tree_Struct*) + sizeof(BBox_Tree_Struct);

    // The number of child slots: one per node below the root.
    std::size_t slots = 0;
    {
        std::vector<const BBox_Tree_Struct*> level{root};
        while (true)
        {
            std::vector<const BBox_Tree_Struct*> next;
            const std::size_t count = ForEachChildSlot(
                pool, level, [&next](std::size_t n) { next.resize(n); },
                [&next](const BBox_Tree_Struct* node, std::size_t slot, std::size_t n) {
                    std::copy(node->Children(), node->Children() + n,
                              next.begin() + static_cast<std::ptrdiff_t>(slot));
                });
            if (count == 0)
                break;
            slots += count;
            level.clear();
            level.shrink_to_fit();
            level.swap(next);
        }
    }

    unsigned char* memory =
        static_cast<unsigned char*>(QEL_MALLOC(sizeof(BBox_Tree_Struct) + slots * kGroupBytes, kNodeTag));
    BBox_Tree_Struct* block = new (memory) BBox_Tree_Struct(*root);
    block->block = kBBoxBlockRoot;
    unsigned char* groups = memory + sizeof(BBox_Tree_Struct);

    // The copies of the level being placed; a copy's link still holds the
    // children of the node it copies until its group is placed. Each node's
    // children form the group of its first slot: the child array, then the
    // children.
    std::vector<BBox_Tree_Struct*> copies{block};
    std::size_t base = 0;
    while (base < slots)
    {
        std::vector<BBox_Tree_Struct*> next;
        const auto ready = [&next, slots, base](std::size_t n)
        {
            if (n == 0 || n > slots - base)
                throw std::logic_error("bounding box tree: its levels changed while laid out");
            next.resize(n);
        };
        const std::size_t count =
            ForEachChildSlot(pool, copies, ready,
                             [groups, base, &next](BBox_Tree_Struct* copy, std::size_t slot, std::size_t n)
                             {
                                 if (n == 0)
                                     return;
                                 BBox_Tree_Struct* const* originals = copy->Children();
                                 unsigned char* group = groups + (base + slot) * kGroupBytes;
                                 auto** children = reinterpret_cast<BBox_Tree_Struct**>(group);
                                 unsigned char* cursor = group + n * sizeof(BBox_Tree_Struct*);
                                 for (std::size_t c = 0; c < n; ++c)
                                 {
                                     BBox_Tree_Struct* child = new (cursor) BBox_Tree_Struct(*originals[c]);
                                     child->block = kBBoxBlockMember;
                                     cursor += sizeof(BBox_Tree_Struct);
                                     children[c] = child;
                                     next[slot + c] = child;
                                 }
                                 copy->link = children;
                             });
        base += count;
        copies.clear();
        copies.shrink_to_fit();
        copies.swap(next);
    }
    return block;
}

// The threads a build over `items` items runs on: small trees are not
// worth more than one.
unsigned BuildThreads(std::uint64_t items, unsigned threads)
{
    return items >= 2 * kJobRange ? std::max(threads, 1u) : 1u;
}

// Builds the tree over the leaves as Build_BBox_Tree describes on the
// pool's threads; the leaves are freed one by one afterwards when
// `freeLeaves` is set (else the caller owns them).
void BuildTree(BBox_Tree_Struct** root, std::uint64_t numOfFiniteObjects, BBox_Tree_Struct**& finite,
               std::uint64_t numOfInfiniteObjects, BBox_Tree_Struct** infinite, std::uint64_t& maxFiniteCount,
               BuildPool& pool, bool freeLeaves)
{
    maxFiniteCount = 2 * numOfFiniteObjects;
    if (numOfFiniteObjects == 0 && numOfInfiniteObjects == 0)
        return;

    BBox_Tree_Struct* block = nullptr;
    try
    {
        // Items of a pass are numbered in 32 bits.
        if (numOfFiniteObjects > std::numeric_limits<std::uint32_t>::max())
            throw std::bad_alloc();
        NodeArena arena(pool.Threads());
        FiniteArray array{finite, numOfFiniteObjects, maxFiniteCount};
        BBox_Tree_Struct* top = nullptr;

        if (numOfFiniteObjects > 0)
        {
            // Every pass has fewer items than the one before.
            PassArrays arrays(static_cast<std::size_t>(numOfFiniteObjects));
            std::uint64_t first = 0;
            std::uint64_t last = numOfFiniteObjects;
            while (true)
            {
                const std::size_t n = static_cast<std::size_t>(last - first);
                GroupingPass pass(array.nodes + first, n, arena, pool, arrays);
                const bool split = pass.Run();
                top = AppendGroups(array, arrays.groups.begin(), n, pool);
                if (!split)
                    break;
                first = last;
                last = array.count;
            }
        }

        if (numOfInfiniteObjects > 0)
        {
            // One group of the unbounded leaves in their order, nested when
            // there are more than a node holds.
            std::vector<BBox_Tree_Struct*> level(infinite, infinite + numOfInfiniteObjects);
            do
            {
                std::vector<BBox_Tree_Struct*> next;
                for (std::size_t i = 0; i < level.size(); i += kMaxBBoxEntries)
                {
                    const std::size_t end = std::min<std::size_t>(level.size(), i + kMaxBBoxEntries);
                    BBox_Tree_Struct* group =
                        CreateGroup(arena, 0, end - i, [&level, i](std::size_t j) { return level[i + j]; });
                    group->infinite = 1;
                    next.push_back(group);
                }
                level.swap(next);
            } while (level.size() > 1);
            BBox_Tree_Struct* group = level.front();

            if (top != nullptr)
            {
                // The group goes first among the root's children.
                const std::size_t n = static_cast<std::size_t>(top->entry_count);
                BBox_Tree_Struct* const* old = top->Children();
                auto** children =
                    static_cast<BBox_Tree_Struct**>(arena.Allocate((n + 1) * sizeof(BBox_Tree_Struct*), 0));
                children[0] = group;
                std::copy(old, old + n, children + 1);
                top->link = children;
                top->entry_count = static_cast<short>(n + 1);
                top->box = EnclosingBox(n + 1,
                                        [children](std::size_t i) -> const Bounding_Box_Struct&
                                        { return children[i]->box; });
                top->infinite = 1;
            }
            else
                top = group;
        }

        // The caller's array of leaves has served its turn: it goes before
        // the tree's block is made.
        if (!freeLeaves && finite != nullptr)
        {
            QEL_FREE(finite);
            finite = nullptr;
        }
        block = LayOutInOneBlock(top, pool);
    }
    catch (...)
    {
        if (freeLeaves)
        {
            for (std::uint64_t i = 0; i < numOfFiniteObjects; ++i)
                FreeNode(finite[i]);
            for (std::uint64_t i = 0; i < numOfInfiniteObjects; ++i)
                FreeNode(infinite[i]);
        }
        throw;
    }

    if (freeLeaves)
    {
        // The passes keep the first numOfFiniteObjects entries a
        // permutation of the leaves.
        for (std::uint64_t i = 0; i < numOfFiniteObjects; ++i)
            FreeNode(finite[i]);
        for (std::uint64_t i = 0; i < numOfInfiniteObjects; ++i)
            FreeNode(infinite[i]);
    }
    *root = block;
}

} // namespace

void Build_BBox_Tree(BBox_Tree_Struct** root, std::uint64_t numOfFiniteObjects, BBox_Tree_Struct**& finite,
                     std::uint64_t numOfInfiniteObjects, BBox_Tree_Struct** infinite,
                     std::uint64_t& maxFiniteCount, unsigned threads)
{
    std::unique_ptr<BuildPool> pool;
    try
    {
        pool = std::make_unique<BuildPool>(BuildThreads(numOfFiniteObjects, threads));
    }
    catch (...)
    {
        for (std::uint64_t i = 0; i < numOfFiniteObjects; ++i)
            FreeNode(finite[i]);
        for (std::uint64_t i = 0; i < numOfInfiniteObjects; ++i)
            FreeNode(infinite[i]);
        throw;
    }
    BuildTree(root, numOfFiniteObjects, finite, numOfInfiniteObjects, infinite, maxFiniteCount, *pool, true);
}

namespace
{

// The object that represents a scene object in the tree: a light source
// stands in by its first child, or by nothing when it has none.
ObjectBase* StandIn(ObjectBase* object, bool& isLight)
{
    isLight = false;
    if (object == nullptr)
        return nullptr;
    if ((object->Type & OBJ_LIGHT_SOURCE) == 0)
        return object;
    const CompoundObject* light = dynamic_cast<const CompoundObject*>(object);
    if (light == nullptr || light->children.empty())
        return nullptr;
    isLight = true;
    return light->children.front();
}

// Holds the leaves and arrays of a slab build: the leaves lie in one
// tracked block, which goes once the tree is copied into its own.
struct SlabArrays
{
    BBox_Tree_Struct* leaves = nullptr;
    BBox_Tree_Struct** finite = nullptr;
    BBox_Tree_Struct** infinite = nullptr;

    ~SlabArrays()
    {
        if (leaves != nullptr)
            QEL_FREE(leaves);
        if (finite != nullptr)
            QEL_FREE(finite);
        if (infinite != nullptr)
            QEL_FREE(infinite);
    }
};

} // namespace

void Build_Bounding_Slabs(BBox_Tree_Struct** root, const std::vector<ObjectBase*>& objects,
                          std::uint32_t& numberOfFiniteObjects, std::uint32_t& numberOfInfiniteObjects,
                          std::uint32_t& numberOfLightSources, unsigned threads)
{
    numberOfFiniteObjects = 0;
    numberOfInfiniteObjects = 0;
    numberOfLightSources = 0;
    if (objects.empty())
        return;

    BuildPool pool(BuildThreads(objects.size(), threads));
    const std::size_t blocks = BlocksOf(pool, objects.size());

    // One leaf slot per object, filled in one walk over the objects, so that
    // each object is read once; the arrays of leaves follow from the counts.
    SlabArrays arrays;
    arrays.leaves =
        static_cast<BBox_Tree_Struct*>(QEL_MALLOC(objects.size() * sizeof(BBox_Tree_Struct), kNodeTag));

    // Per object: 0 left out, 1 bounded, 2 unbounded; per block the bounded
    // and unbounded leaves and the light sources.
    struct Counts
    {
        std::uint64_t finite = 0, infinite = 0, lights = 0;
    };
    std::vector<unsigned char> kind(objects.size(), 0);
    std::vector<Counts> counts(blocks + 1);
    ParallelBlocks(
        pool, objects.size(), blocks,
        [&objects, &kind, &counts, &arrays](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
        {
            Bounding_Box_Struct unbounded;
            Make_Unbounded_BBox(unbounded);
            Counts& c = counts[b + 1];
            for (std::size_t i = begin; i < end; ++i)
            {
                bool isLight;
                ObjectBase* object = StandIn(objects[i], isLight);
                if (object == nullptr)
                    continue;
                if (isLight)
                    ++c.lights;
                BBox_Tree_Struct* leaf = new (arrays.leaves + i) BBox_Tree_Struct();
                leaf->link = object;
                // An object whose inside reaches beyond its box is
                // an unbounded leaf with the unbounded box.
                if (Inside_Beyond_BBox(object))
                {
                    kind[i] = 2;
                    leaf->infinite = 1;
                    leaf->box = unbounded;
                    ++c.infinite;
                }
                else if ((object->Flags & FLAG_UNBOUNDED) != 0)
                {
                    kind[i] = 2;
                    leaf->infinite = 1;
                    leaf->box = object->bbox;
                    ++c.infinite;
                }
                else
                {
                    kind[i] = 1;
                    leaf->box = Widened_BBox(object->bbox);
                    ++c.finite;
                }
            }
        });
    // From here on, the counts before each block.
    for (std::size_t b = 1; b <= blocks; ++b)
    {
        counts[b].finite += counts[b - 1].finite;
        counts[b].infinite += counts[b - 1].infinite;
        counts[b].lights += counts[b - 1].lights;
    }
    const std::uint64_t finiteCount = counts[blocks].finite;
    const std::uint64_t infiniteCount = counts[blocks].infinite;
    numberOfLightSources = static_cast<std::uint32_t>(counts[blocks].lights);
    numberOfFiniteObjects = static_cast<std::uint32_t>(std::min<std::uint64_t>(finiteCount, UINT32_MAX));
    numberOfInfiniteObjects = static_cast<std::uint32_t>(std::min<std::uint64_t>(infiniteCount, UINT32_MAX));
    if (finiteCount == 0 && infiniteCount == 0)
        return;

    if (finiteCount > 0)
        arrays.finite = static_cast<BBox_Tree_Struct**>(
            QEL_MALLOC(2 * finiteCount * sizeof(BBox_Tree_Struct*), kArrayTag));
    if (infiniteCount > 0)
        arrays.infinite =
            static_cast<BBox_Tree_Struct**>(QEL_MALLOC(infiniteCount * sizeof(BBox_Tree_Struct*), kArrayTag));

    // The leaves in the order of the objects, each block from the leaves of
    // the blocks before it on.
    ParallelBlocks(pool, objects.size(), blocks,
                   [&kind, &counts, &arrays](std::size_t b, std::size_t begin, std::size_t end, std::size_t)
                   {
                       std::uint64_t finiteLeaves = counts[b].finite;
                       std::uint64_t infiniteLeaves = counts[b].infinite;
                       for (std::size_t i = begin; i < end; ++i)
                           if (kind[i] == 1)
                               arrays.finite[finiteLeaves++] = arrays.leaves + i;
                           else if (kind[i] == 2)
                               arrays.infinite[infiniteLeaves++] = arrays.leaves + i;
                   });
    kind.clear();
    kind.shrink_to_fit();

    std::uint64_t maxFiniteCount = 0;
    BuildTree(root, finiteCount, arrays.finite, infiniteCount, arrays.infinite, maxFiniteCount, pool, false);
}

} // namespace qel
