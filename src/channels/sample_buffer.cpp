#include "channels/sample_buffer.h"

#include <sys/mman.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace morv {

namespace {

// Below this the spare alignment would cost more than the faults it saves.
constexpr std::size_t kSmallestHugeBlock = 4 * kHugePageSize;

std::uintptr_t address(void* block) {
    return reinterpret_cast<std::uintptr_t>(block);
}

// At least `bytes` bytes (a real block even for 0), released with std::free;
// nullptr when the memory cannot be had. Huge pages, when asked and worth it,
// come with an alignment to them.
void* allocate_fresh_block(std::size_t bytes, bool huge_pages) {
    if (!huge_pages || bytes < kSmallestHugeBlock) return std::malloc(bytes == 0 ? 1 : bytes);
    void* block = nullptr;
    if (posix_memalign(&block, kHugePageSize, bytes) != 0) return nullptr;
    // Only advice: without huge pages the block works the same, just slower.
    // A partly used last huge page would hold memory never written, so the
    // tail keeps small pages.
    madvise(block, bytes / kHugePageSize * kHugePageSize, MADV_HUGEPAGE);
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
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SampleBuffer::~SampleBuffer() {
    std::free(data_);
}

void SampleBuffer::use_small_pages_from(std::size_t first_value) {
    const std::size_t bytes = capacity_ * sizeof(double);
    if (bytes < kSmallestHugeBlock || address(data_) % kHugePageSize != 0) return;  // never advised
    const std::size_t offset = first_value * sizeof(double);
    const std::size_t from = (offset + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
    const std::size_t advised = bytes / kHugePageSize * kHugePageSize;
    if (from < advised) madvise(reinterpret_cast<char*>(data_) + from, advised - from, MADV_NOHUGEPAGE);
}

double* SampleBuffer::release() {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
}

void SampleBuffer::free_block(void* block) {
    std::free(block);
}

}  // namespace morv
