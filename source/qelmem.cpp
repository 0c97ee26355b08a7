// Tracked allocation: every block starts with a 64-bit word holding its total
// size (request + header); four process-wide statistics follow every change.
#include "qelmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/errors.h"

namespace qel
{

namespace
{

constexpr std::size_t kHeaderSize = sizeof(std::uint64_t);
constexpr std::uint64_t kSmallestStart = 65535;

// The statistics are shared by every allocating thread. They are advisory, so
// each word is kept consistent on its own; no lock is taken.
struct MemStats
{
    std::atomic<std::uint64_t> smallest{kSmallestStart};
    std::atomic<std::uint64_t> largest{0};
    std::atomic<std::uint64_t> current{0};
    std::atomic<std::uint64_t> largestUsage{0};
};

MemStats mem_stats;

void StoreMin(std::atomic<std::uint64_t>& word, std::uint64_t value)
{
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (value < seen && !word.compare_exchange_weak(seen, value, std::memory_order_relaxed))
    {
    }
}

void StoreMax(std::atomic<std::uint64_t>& word, std::uint64_t value)
{
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (value > seen && !word.compare_exchange_weak(seen, value, std::memory_order_relaxed))
    {
    }
}

// Records a new block of total size `total`, replacing one of `oldTotal` (0 for none).
void CountAllocation(std::uint64_t total, std::uint64_t oldTotal)
{
    StoreMin(mem_stats.smallest, total);
    StoreMax(mem_stats.largest, total);
    // Unsigned wrap-around makes this the exact difference in both directions.
    const std::uint64_t delta = total - oldTotal;
    const std::uint64_t now = mem_stats.current.fetch_add(delta, std::memory_order_relaxed) + delta;
    StoreMax(mem_stats.largestUsage, now);
}

void CountRelease(std::uint64_t total)
{
    mem_stats.current.fetch_sub(total, std::memory_order_relaxed);
}

// Total block size for a request, or throws when it does not fit.
std::size_t TotalSize(std::size_t size)
{
    if (size > std::numeric_limits<std::size_t>::max() - kHeaderSize)
        throw std::bad_alloc();
    return size + kHeaderSize;
}

void* Finish(void* block, std::size_t total)
{
    const std::uint64_t header = total;
    std::memcpy(block, &header, kHeaderSize);
    return static_cast<unsigned char*>(block) + kHeaderSize;
}

unsigned char* BlockOf(void* ptr)
{
    return static_cast<unsigned char*>(ptr) - kHeaderSize;
}

std::uint64_t HeaderOf(const unsigned char* block)
{
    std::uint64_t header;
    std::memcpy(&header, block, kHeaderSize);
    return header;
}

void ResetStats()
{
    mem_stats.smallest.store(kSmallestStart, std::memory_order_relaxed);
    mem_stats.largest.store(0, std::memory_order_relaxed);
    mem_stats.current.store(0, std::memory_order_relaxed);
    mem_stats.largestUsage.store(0, std::memory_order_relaxed);
}

} // namespace

void* qel_malloc(std::size_t size, const char*, int, const char*)
{
    const std::size_t total = TotalSize(size);
    void* block = std::malloc(total);
    if (block == nullptr)
        throw std::bad_alloc();
    CountAllocation(total, 0);
    return Finish(block, total);
}

void* qel_calloc(std::size_t nitems, std::size_t size, const char*, int, const char*)
{
    if (size != 0 && nitems > std::numeric_limits<std::size_t>::max() / size)
        throw std::bad_alloc();
    const std::size_t total = TotalSize(nitems * size);
    void* block = std::calloc(1, total);
    if (block == nullptr)
        throw std::bad_alloc();
    CountAllocation(total, 0);
    return Finish(block, total);
}

void* qel_realloc(void* ptr, std::size_t size, const char* file, int line, const char* msg)
{
    if (ptr == nullptr)
    {
        if (size == 0)
            return nullptr;
        return qel_malloc(size, file, line, msg);
    }

    unsigned char* block = BlockOf(ptr);
    const std::uint64_t oldTotal = HeaderOf(block);

    if (size == 0)
    {
        CountRelease(oldTotal);
        std::free(block);
        return nullptr;
    }

    const std::size_t total = TotalSize(size);
    void* grown = std::realloc(block, total);
    if (grown == nullptr)
        throw std::bad_alloc(); // the old block stays valid and counted
    CountAllocation(total, oldTotal);
    return Finish(grown, total);
}

void qel_free(void* ptr, const char* file, int line)
{
    if (ptr == nullptr)
        throw qel_base::Exception("", file, static_cast<unsigned int>(line), "Attempt to free NULL pointer.");

    unsigned char* block = BlockOf(ptr);
    CountRelease(HeaderOf(block));
    std::free(block);
}

char* qel_strdup(const char* s)
{
    if (s == nullptr)
        return nullptr;
    const std::size_t length = std::strlen(s) + 1;
    char* copy = static_cast<char*>(qel_malloc(length, __FILE__, __LINE__, "string"));
    std::memcpy(copy, s, length);
    return copy;
}

void* qel_memmove(void* dest, const void* src, std::size_t count)
{
    unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    // Addresses are compared as integers: the areas need not lie in one object.
    const std::uintptr_t da = reinterpret_cast<std::uintptr_t>(d);
    const std::uintptr_t sa = reinterpret_cast<std::uintptr_t>(s);

    if (count == 0 || da == sa)
        return dest;

    if (da > sa && da - sa < count)
    {
        // Destination above and overlapping: copy from the end in steps that
        // never reach bytes not yet copied.
        const std::size_t step = da - sa;
        std::size_t remaining = count;
        while (remaining > 0)
        {
            const std::size_t n = remaining < step ? remaining : step;
            remaining -= n;
            std::memcpy(d + remaining, s + remaining, n);
        }
    }
    else if (sa > da && sa - da < count)
    {
        // Destination below and overlapping: copy from the start.
        const std::size_t step = sa - da;
        std::size_t done = 0;
        while (done < count)
        {
            const std::size_t n = count - done < step ? count - done : step;
            std::memcpy(d + done, s + done, n);
            done += n;
        }
    }
    else
    {
        std::memcpy(d, s, count);
    }
    return dest;
}

void mem_init()
{
    ResetStats();
}

void mem_release_all()
{
    ResetStats();
}

std::int64_t mem_stats_smallest_alloc()
{
    return static_cast<std::int64_t>(mem_stats.smallest.load(std::memory_order_relaxed));
}

std::int64_t mem_stats_largest_alloc()
{
    return static_cast<std::int64_t>(mem_stats.largest.load(std::memory_order_relaxed));
}

std::int64_t mem_stats_current_mem_usage()
{
    return static_cast<std::int64_t>(mem_stats.current.load(std::memory_order_relaxed));
}

std::int64_t mem_stats_largest_mem_usage()
{
    return static_cast<std::int64_t>(mem_stats.largestUsage.load(std::memory_order_relaxed));
}

} // namespace qel
