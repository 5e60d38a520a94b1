// Every allocation of building a handle or a stream, made to fail in turn: the call must report
// QVX_ERROR_OUT_OF_MEMORY, leave nothing behind (no handle, the stream table and the id pool as they
// were) and leak nothing. This program replaces the global operator new and delete, and sets the vector
// layer's allocation gate, so that the Nth allocation of either kind fails. Leaks are looked for after
// every failed call: by LeakSanitizer in the AddressSanitizer build, and otherwise by counting the C
// heap's live blocks (this program also replaces malloc and free, which everything allocates through).
#include "engine/engine_test_support.h"

#include "core/dsp.h"
#include "support/libc_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace {

std::atomic<long> allocations{0};  // allocations counted since the last reset
std::atomic<long> failing{-1};     // the allocation to fail, counted from 1; -1 for none
#if !defined(QVX_SANITIZER_OWNS_ALLOCATOR)
std::atomic<long> live_blocks{0};  // blocks of the C heap not yet freed
#endif

// Counts one allocation; false for the one that is to fail.
bool allocation_allowed() { return allocations.fetch_add(1, std::memory_order_relaxed) + 1 != failing.load(); }

void* allocate(std::size_t size, std::size_t alignment) {
    if (!allocation_allowed()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* p = allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

#if !defined(QVX_SANITIZER_OWNS_ALLOCATOR)
// The replaced C allocation functions count live blocks.
extern "C" {
static void* counted(void* p) {
    if (p != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
void* memalign(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void* realloc(void* p, std::size_t size) {
    if (p == nullptr) return malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    return __libc_realloc(p, size);
}
void free(void* p) {
    if (p != nullptr) live_blocks.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
#endif

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Runs call with allocation `fail` failing (none for -1); returns the number of allocations it made.
template <class Call>
long with_failing_allocation(long fail, Call call) {
    allocations = 0;
    failing = fail;
    call();
    failing = -1;
    return allocations.load();
}

// Blocks the C heap holds for the program; 0 under the sanitizers, whose allocators are watched by
// their own leak checker instead.
long heap_blocks_in_use() {
#if defined(QVX_SANITIZER_OWNS_ALLOCATOR)
    return 0;
#else
    return live_blocks.load();
#endif
}

bool leak_found() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
#else
    return false;
#endif
}

// A stream with both resamplers, so that every kind of block is built.
qvx_ts_config sweep_config(bool multistream) {
    qvx_ts_config config = qvx_ts_get_default_config();
    config.input_sample_rate = 16000;
    config.output_sample_rate = 44100;
    config.multistream_mode_enabled = multistream ? 1 : 0;
    return config;
}

// Counts the library's log lines without keeping them (keeping them would allocate).
class quiet_handler : public qvx_logger_handler {
public:
    void handle(qvx_log_level, const char*) override { ++lines; }
    std::atomic<int> lines{0};
};

class AllocationFailureSweep : public ::testing::Test {
protected:
    void SetUp() override {
        qvx_logger::get_logger()->initialize(&handler);
        dsp_set_allocation_gate(&allocation_allowed);
    }
    void TearDown() override {
        dsp_set_allocation_gate(nullptr);
        qvx_logger::get_logger()->initialize(nullptr);
    }
    quiet_handler handler;
};

TEST_F(AllocationFailureSweep, EveryAllocationOfInitFailsWithOutOfMemoryAndLeaksNothing) {
    const qvx_ts_config config = sweep_config(false);
    // Twice in full first: the library's one-time state (the logger, the kernels' dispatch, the
    // transforms' twiddle tables) is built by the first init, and the second gives the count of a
    // whole init.
    qvx_ts_handle handle = nullptr;
    int error = 0;
    long count = 0;
    for (int pass = 0; pass < 2; ++pass) {
        count = with_failing_allocation(-1, [&] { handle = qvx_ts_init_from_memory(nullptr, 0, config, &error); });
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(error, QVX_ERROR_NONE);
        qvx_ts_destroy(handle);
    }
    ASSERT_GT(count, 0);

    for (long n = 1; n <= count; ++n) {
        const long before = heap_blocks_in_use();
        handle = reinterpret_cast<qvx_ts_handle>(1);
        error = 0;
        with_failing_allocation(n, [&] { handle = qvx_ts_init_from_memory(nullptr, 0, config, &error); });
        EXPECT_EQ(handle, nullptr) << "allocation " << n << " of " << count;
        EXPECT_EQ(error, QVX_ERROR_OUT_OF_MEMORY) << "allocation " << n << " of " << count;
        if (handle != nullptr) qvx_ts_destroy(handle);
        EXPECT_EQ(heap_blocks_in_use(), before) << "leak after failing allocation " << n << " of " << count;
        ASSERT_FALSE(leak_found()) << "leak after failing allocation " << n << " of " << count;
    }
    std::printf("init: each of its %ld allocations failed in turn\n", count);
}

TEST_F(AllocationFailureSweep, EveryAllocationOfAddStreamFailsWithOutOfMemoryAndLeavesTheTableAsItWas) {
    handle_owner handle(sweep_config(true));
    ASSERT_NE(handle.get(), nullptr);
    qvx_ts_handle h = handle.get();
    // One stream that stays, and a whole add of the next one counted and removed again.
    int kept = 0;
    ASSERT_EQ(qvx_ts_add_stream(h, &kept), QVX_ERROR_NONE);
    int id = 0;
    int code = 0;
    const long count = with_failing_allocation(-1, [&] { code = qvx_ts_add_stream(h, &id); });
    ASSERT_EQ(code, QVX_ERROR_NONE);
    ASSERT_EQ(id, 1998);
    ASSERT_EQ(qvx_ts_destroy_stream(h, id), QVX_ERROR_NONE);
    ASSERT_GT(count, 0);

    const std::vector<float> input(160, 0.1f);
    std::vector<float> output(441);
    qvx_ts_process_result result{};
    for (long n = 1; n <= count; ++n) {
        const long before = heap_blocks_in_use();
        id = 0;
        with_failing_allocation(n, [&] { code = qvx_ts_add_stream(h, &id); });
        EXPECT_EQ(code, QVX_ERROR_OUT_OF_MEMORY) << "allocation " << n << " of " << count;
        EXPECT_EQ(id, 1998) << "the id tried, allocation " << n;
        EXPECT_EQ(heap_blocks_in_use(), before) << "leak after failing allocation " << n << " of " << count;
        ASSERT_FALSE(leak_found()) << "leak after failing allocation " << n << " of " << count;
        ASSERT_EQ(qvx_ts_process_stream(h, 1998, input.data(), output.data(), &result), QVX_ERROR_INVALID_STREAM_ID)
            << "allocation " << n;
        if (code == QVX_ERROR_NONE) qvx_ts_destroy_stream(h, id);
    }
    // The table and the pool are as they were: the kept stream works, and the next add gets 1998.
    EXPECT_EQ(qvx_ts_process_stream(h, kept, input.data(), output.data(), &result), QVX_ERROR_NONE);
    ASSERT_EQ(qvx_ts_add_stream(h, &id), QVX_ERROR_NONE);
    EXPECT_EQ(id, 1998);
    std::printf("add_stream: each of its %ld allocations failed in turn\n", count);
}

}  // namespace
