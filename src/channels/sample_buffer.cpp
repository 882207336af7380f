#include "channels/sample_buffer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "platform/memory.h"

namespace morv {

namespace {

// Below this the spare alignment would cost more than the faults it saves.
constexpr std::size_t kSmallestHugeBlock = 4 * kHugePageSize;

std::uintptr_t address(void* block) {
    return reinterpret_cast<std::uintptr_t>(block);
}

// Blocks are aligned for the widest vector loads at least.
constexpr std::size_t kBlockAlignment = 64;

bool worth_huge_pages(std::size_t bytes) {
    return platform::has_huge_page_advice() && bytes >= kSmallestHugeBlock;
}

// At least `bytes` bytes (a real block even for 0), released with
// platform::free_aligned; nullptr when the memory cannot be had. Huge pages,
// when asked and worth it, come with an alignment to them.
void* allocate_fresh_block(std::size_t bytes, bool huge_pages) {
    if (!huge_pages || !worth_huge_pages(bytes)) return platform::allocate_aligned(bytes, kBlockAlignment);
    void* block = platform::allocate_aligned(bytes, kHugePageSize);
    // A partly used last huge page would hold memory never written, so the
    // tail keeps small pages.
    if (block != nullptr) platform::advise_huge_pages(block, bytes / kHugePageSize * kHugePageSize);
    return block;
}

}  // namespace

SampleBuffer::SampleBuffer(std::size_t capacity, bool huge_pages) {
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
    // Never a null block, even for no samples: the array over it must not be
    // mistaken for one without data.
    const std::size_t bytes = std::max<std::size_t>(capacity, 1) * sizeof(double);
    data_ = static_cast<double*>(allocate_fresh_block(bytes, huge_pages));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = capacity;
}

SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
        platform::free_aligned(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SampleBuffer::~SampleBuffer() {
    platform::free_aligned(data_);
}

void SampleBuffer::use_small_pages_from(std::size_t first_value) {
    const std::size_t bytes = capacity_ * sizeof(double);
    if (!worth_huge_pages(bytes) || address(data_) % kHugePageSize != 0) return;  // never advised
    const std::size_t offset = first_value * sizeof(double);
    const std::size_t from = (offset + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
    const std::size_t advised = bytes / kHugePageSize * kHugePageSize;
    if (from < advised) platform::advise_small_pages(reinterpret_cast<char*>(data_) + from, advised - from);
}

double* SampleBuffer::release() {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
}

void SampleBuffer::free_block(void* block) {
    platform::free_aligned(block);
}

}  // namespace morv
