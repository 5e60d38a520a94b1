// Replaces the C allocation functions of the test program with ones that count each call and then
// hand it to glibc's own allocator.
#include "support/allocation_counter.h"
#include "support/libc_allocator.h"

#include <atomic>

namespace {
std::atomic<std::size_t> allocations{0};
}

std::size_t allocation_counter::count() { return allocations.load(std::memory_order_relaxed); }

#if defined(QVX_SANITIZER_OWNS_ALLOCATOR)

bool allocation_counter::available() { return false; }

#else

#include <cerrno>
#include <cstdlib>

extern "C" {
void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}

bool allocation_counter::available() { return true; }

#endif
