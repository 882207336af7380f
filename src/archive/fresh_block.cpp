#include "archive/fresh_block.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace morv {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this the spare alignment would cost more than the faults it saves.
constexpr std::size_t kSmallestHugeBlock = 4 * kHugePage;

std::uintptr_t address(void* block) {
    return reinterpret_cast<std::uintptr_t>(block);
}

}  // namespace

void* allocate_fresh_block(std::size_t bytes, bool huge_pages) {
    if (!huge_pages || bytes < kSmallestHugeBlock) return std::malloc(bytes == 0 ? 1 : bytes);
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0) return nullptr;
    // Only advice: without huge pages the block works the same, just slower.
    // A partly used last huge page would hold memory never written, so the
    // tail keeps small pages.
    madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    return block;
}

void use_small_pages_from(void* block, std::size_t bytes, std::size_t offset) {
    if (bytes < kSmallestHugeBlock || address(block) % kHugePage != 0) return;  // never advised
    const std::size_t from = (offset + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t advised = bytes / kHugePage * kHugePage;
    if (from < advised) madvise(static_cast<char*>(block) + from, advised - from, MADV_NOHUGEPAGE);
}

}  // namespace morv
