/*
 * Wraps the system's aligned allocation and its paging advice, picking each implementation at
 * compile time. Blocks must go back through free_aligned because the matching release function
 * differs by system.
 */
#include "platform/memory.h"

#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#else
#include <sys/mman.h>
#endif

namespace morv::platform {

void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept {
    // posix_memalign may return a null pointer for zero bytes, which would look like a failure
    // here.
    if (bytes == 0) bytes = 1;
    // posix_memalign rejects alignments below the pointer size: with 8-byte pointers, a request
    // for 4 becomes 8.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
#if defined(_WIN32)
    // Windows' C library has no aligned block that free() takes.
    return _aligned_malloc(bytes, alignment);
#else
    void* block = nullptr;
    if (posix_memalign(&block, alignment, bytes) != 0) return nullptr;
    return block;
#endif
}

void free_aligned(void* block) noexcept {
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

// Tells whether the system headers define the advice; nothing is asked of the running kernel.
bool has_huge_page_advice() noexcept {
#if defined(MADV_HUGEPAGE)
    return true;
#else
    return false;
#endif
}

void advise_huge_pages([[maybe_unused]] void* start, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    madvise(start, bytes, MADV_HUGEPAGE);
#endif
}

void advise_small_pages([[maybe_unused]] void* start, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(MADV_NOHUGEPAGE)
    madvise(start, bytes, MADV_NOHUGEPAGE);
#endif
}

}  // namespace morv::platform
