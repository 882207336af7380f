// Large blocks that are written front to back right after they are allocated,
// such as the samples handed to NumPy.
#pragma once

#include <cstddef>

namespace morv {

// At least `bytes` bytes (a real block even for 0), released with std::free;
// nullptr when the memory cannot be had. With `huge_pages`, a block of a few
// MiB and more is aligned to 2 MiB and asked to use transparent huge pages, so
// that touching it the first time faults once per 2 MiB instead of once per
// 4 KiB: for a channel of 100 MB that is most of the cost beyond inflating.
void* allocate_fresh_block(std::size_t bytes, bool huge_pages);

// Withdraws the huge-page advice from the block's bytes from `offset` on
// (rounded up to a huge page), so that writing sparsely there only touches
// the small pages written.
void use_small_pages_from(void* block, std::size_t bytes, std::size_t offset);

}  // namespace morv
