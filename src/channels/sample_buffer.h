// The block of float64 samples that get_channel_data fills and hands to NumPy.
#pragma once

#include <cstddef>

namespace morv {

// Transparent huge pages on x86-64: the whole huge pages inside a block of
// samples are asked to be backed by them, and touching them the first time
// faults once per huge page instead of once per 4 KiB page.
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// An aligned block of doubles whose ownership can pass to another holder.
class SampleBuffer {
public:
    SampleBuffer() = default;
    // Reserves room for `capacity` values; throws std::bad_alloc when the block
    // cannot be had (including a size that overflows). The block is an
    // ordinary one, so that the allocator may give back memory a caller freed
    // before (already mapped, nothing to clear). With `huge_pages`, the whole
    // huge pages inside a block of a few MiB and more are asked to use huge
    // pages: it is written front to back right after it is allocated, and for
    // a channel of 100 MB in fresh memory the page faults are most of the
    // cost beyond inflating.
    explicit SampleBuffer(std::size_t capacity, bool huge_pages = true);
    SampleBuffer(SampleBuffer&& other) noexcept;
    SampleBuffer& operator=(SampleBuffer&& other) noexcept;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    ~SampleBuffer();

    double* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Takes the first `size` values, written through data(), as the contents.
    void set_size_unchecked(std::size_t size) { size_ = size; }

    // Withdraws the huge-page advice from the values from `first_value` on
    // (from the next huge page boundary), so that writing sparsely there only
    // touches the small pages written.
    void use_small_pages_from(std::size_t first_value);

    // Gives up the block; the caller frees it with `free_block`.
    double* release();
    static void free_block(void* block);

private:
    double* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // The advised huge pages, as byte offsets into the block: [begin, end).
    std::size_t advised_begin_ = 0;
    std::size_t advised_end_ = 0;
};

}  // namespace morv
