#include "channels/sample_buffer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

#include "platform/memory.h"

namespace morv {

namespace {

// Below this too few whole huge pages lie inside a block to matter.
constexpr std::size_t kSmallestHugeBlock = 4 * kHugePageSize;

std::uintptr_t address(void* block) {
    return reinterpret_cast<std::uintptr_t>(block);
}

// Blocks are aligned for the widest vector loads at least.
constexpr std::size_t kBlockAlignment = 64;

bool worth_huge_pages(std::size_t bytes) {
    return platform::has_huge_page_advice() && bytes >= kSmallestHugeBlock;
}

// The whole huge pages inside `bytes` bytes from `block`, as offsets from it.
std::pair<std::size_t, std::size_t> whole_huge_pages(void* block, std::size_t bytes) {
    const std::uintptr_t start = address(block);
    const std::uintptr_t first = (start + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
    const std::uintptr_t last = (start + bytes) / kHugePageSize * kHugePageSize;
    if (last <= first) return {0, 0};
    return {first - start, last - start};
}

}  // namespace

SampleBuffer::SampleBuffer(std::size_t capacity, bool huge_pages) {
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
    // Never a null block, even for no samples: the array over it must not be
    // mistaken for one without data.
    const std::size_t bytes = std::max<std::size_t>(capacity, 1) * sizeof(double);
    data_ = static_cast<double*>(platform::allocate_aligned(bytes, kBlockAlignment));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = capacity;
    if (huge_pages && worth_huge_pages(bytes)) {
        std::tie(advised_begin_, advised_end_) = whole_huge_pages(data_, bytes);
        if (advised_end_ > advised_begin_) {
            platform::advise_huge_pages(reinterpret_cast<char*>(data_) + advised_begin_, advised_end_ - advised_begin_);
        }
    }
}

SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      advised_begin_(std::exchange(other.advised_begin_, 0)),
      advised_end_(std::exchange(other.advised_end_, 0)) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
        platform::free_aligned(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        advised_begin_ = std::exchange(other.advised_begin_, 0);
        advised_end_ = std::exchange(other.advised_end_, 0);
    }
    return *this;
}

SampleBuffer::~SampleBuffer() {
    platform::free_aligned(data_);
}

void SampleBuffer::use_small_pages_from(std::size_t first_value) {
    if (advised_end_ == advised_begin_) return;  // never advised
    const std::size_t offset = first_value * sizeof(double);
    // The advised pages lie on huge page boundaries from advised_begin_ on.
    const std::size_t from = offset <= advised_begin_ ? advised_begin_
                                                      : advised_begin_ + (offset - advised_begin_ + kHugePageSize - 1) /
                                                                             kHugePageSize * kHugePageSize;
    if (from < advised_end_) {
        platform::advise_small_pages(reinterpret_cast<char*>(data_) + from, advised_end_ - from);
        advised_end_ = from;
    }
}

double* SampleBuffer::release() {
    size_ = 0;
    capacity_ = 0;
    advised_begin_ = advised_end_ = 0;
    return std::exchange(data_, nullptr);
}

void SampleBuffer::free_block(void* block) {
    platform::free_aligned(block);
}

}  // namespace morv
