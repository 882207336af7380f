#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace morv::fuzz {

namespace {

// A harness cannot report failure to libFuzzer; setting up its input must
// simply work, or the run is pointless.
[[noreturn]] void give_up(const char* what) {
    std::perror(what);
    std::abort();
}

}  // namespace

MemoryFile::MemoryFile() {
    descriptor_ = ::memfd_create("morv-fuzz-input", MFD_CLOEXEC);
    if (descriptor_ < 0) give_up("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
}

MemoryFile::~MemoryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void MemoryFile::assign(std::span<const std::uint8_t> bytes) {
    if (::ftruncate(descriptor_, 0) != 0) give_up("ftruncate");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t got =
            ::pwrite(descriptor_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) give_up("pwrite");
        written += static_cast<std::size_t>(got);
    }
}

}  // namespace morv::fuzz
