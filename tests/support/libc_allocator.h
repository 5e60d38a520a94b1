// glibc's own allocator entry points, for test programs that replace the C allocation functions and
// hand each call on to them. A sanitizer brings its own allocator, which such replacements would
// bypass: where one is built in, QVX_SANITIZER_OWNS_ALLOCATOR is defined and nothing may be replaced.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVX_SANITIZER_OWNS_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QVX_SANITIZER_OWNS_ALLOCATOR 1
#endif
#endif

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}
