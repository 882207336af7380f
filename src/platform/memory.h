// Aligned blocks of memory, and advice to the system on how to page them.
#pragma once

#include <cstddef>

namespace morv::platform {

// At least `bytes` bytes (a real block even for 0) aligned to `alignment`, a
// power of two; nullptr when the memory cannot be had. Released only with
// free_aligned, whatever the alignment.
[[nodiscard]] void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept;
void free_aligned(void* block) noexcept;

// Whether advise_huge_pages can do anything on this system.
bool has_huge_page_advice() noexcept;

// Asks for huge pages (or, with advise_small_pages, for none) over the whole
// pages in [start, start + bytes). Only advice: a no-op where the system has
// none, and the memory works the same either way.
void advise_huge_pages(void* start, std::size_t bytes) noexcept;
void advise_small_pages(void* start, std::size_t bytes) noexcept;

}  // namespace morv::platform
