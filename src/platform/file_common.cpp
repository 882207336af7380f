// What every system's File shares: moving the handle.
#include <utility>

#include "platform/file.h"

namespace morv {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close_handle();
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

File::~File() {
    close_handle();
}

}  // namespace morv
