// A byte buffer reused from one entry to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace morv {

// `size` bytes left as they come: they are always written before they are
// read. Where the standard library cannot leave them so, they are zeroed.
inline std::unique_ptr<std::uint8_t[]> uninitialized_bytes(std::size_t size) {
#if defined(__cpp_lib_smart_ptr_for_overwrite)
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
#else
    return std::make_unique<std::uint8_t[]>(size);
#endif
}

// Grows to the largest size asked of it and never shrinks; what it holds is
// not kept when it grows. Memory that cannot be had is an answer, not an
// exception: the callers have a slower way that needs less.
class ScratchBuffer {
public:
    // Room for at least `bytes` bytes (a real block even for 0), or nullptr.
    std::uint8_t* room(std::size_t bytes) {
        if (bytes <= size_ && block_) return block_.get();
        try {
            block_ = uninitialized_bytes(std::max<std::size_t>(bytes, 1));
            size_ = bytes;
        } catch (const std::bad_alloc&) {
            block_.reset();
            size_ = 0;
        }
        return block_.get();
    }

    // What the last successful room() gave; nullptr before.
    std::uint8_t* data() { return block_.get(); }

private:
    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t size_ = 0;
};

}  // namespace morv
