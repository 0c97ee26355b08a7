// Tracked allocation for the back end's plain records: every block carries a
// size header, and four usage statistics are kept.
#ifndef QEL_QELMEM_H
#define QEL_QELMEM_H

#include <cstddef>
#include <cstdint>

namespace qel
{

void* qel_malloc(std::size_t size, const char* file, int line, const char* msg);
void* qel_calloc(std::size_t nitems, std::size_t size, const char* file, int line, const char* msg);
void* qel_realloc(void* ptr, std::size_t size, const char* file, int line, const char* msg);
void qel_free(void* ptr, const char* file, int line);
char* qel_strdup(const char* s);
void* qel_memmove(void* dest, const void* src, std::size_t count);

void mem_init();
void mem_release_all();

std::int64_t mem_stats_smallest_alloc();
std::int64_t mem_stats_largest_alloc();
std::int64_t mem_stats_current_mem_usage();
std::int64_t mem_stats_largest_mem_usage();

} // namespace qel

#define QEL_MALLOC(size, msg) qel::qel_malloc((size), __FILE__, __LINE__, (msg))
#define QEL_CALLOC(nitems, size, msg) qel::qel_calloc((nitems), (size), __FILE__, __LINE__, (msg))
#define QEL_REALLOC(ptr, size, msg) qel::qel_realloc((ptr), (size), __FILE__, __LINE__, (msg))
#define QEL_FREE(ptr) qel::qel_free((ptr), __FILE__, __LINE__)

#endif
