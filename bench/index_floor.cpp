// The floor of opening a map's index: a minimal program that walks the
// central directory and groups the channel data entries by (segment,
// channel), with the position each name gives, and nothing more (no header,
// no checks beyond what the walk needs, the last "/channels/" of a name
// only). Beside it, the reading core's own index, in the same process.
//
//   index_floor PATH
//
// Each line read from standard input runs one round of both and prints
// {"probe": seconds, "index": seconds, "entries": n}.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/records.h"
#include "channels/entry_index.h"
#include "data_file/loading.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "index_floor: %s\n", what.c_str());
    std::exit(1);
}

struct ProbeEntry {
    std::uint64_t offset;
    std::uint64_t compressed;
    std::uint64_t uncompressed;
    std::uint32_t crc32;
    std::uint32_t position;
};

std::uint32_t probe_position(std::string_view stem) {
    // The last component made only of digits.
    std::size_t end = stem.size();
    while (end > 0) {
        const std::size_t slash = stem.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view part = stem.substr(start, end - start);
        if (!part.empty() && part.size() <= 9 && part.find_first_not_of("0123456789") == std::string_view::npos) {
            std::uint32_t value = 0;
            for (char c : part) value = value * 10 + static_cast<std::uint32_t>(c - '0');
            return value;
        }
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    return UINT32_MAX;
}

// Walks the directory in pieces of the reader's working-buffer size.
std::size_t probe(const morv::DataArchive& archive) {
    std::unordered_map<std::string, std::vector<ProbeEntry>> groups;
    std::vector<std::uint8_t> buffer(morv::kWorkingBufferSize);
    std::uint64_t next = archive.directory.start;
    std::size_t begin = 0;
    std::size_t filled = 0;
    auto available = [&](std::size_t count) {
        if (filled - begin >= count) return true;
        std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
        filled -= begin;
        begin = 0;
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, archive.directory.end - next));
        if (wanted > 0) {
            auto got = archive.file.read_at(next, std::span(buffer).subspan(filled, wanted));
            if (!got) fail("directory read");
            filled += *got;
            next += *got;
        }
        return filled - begin >= count;
    };
    std::string key;
    std::size_t entries = 0;
    while (available(morv::zip::kDirectoryRecordLength)) {
        const std::uint8_t* fixed = buffer.data() + begin;
        const std::size_t name_length = morv::zip::load_u16(fixed + 28);
        const std::size_t length = morv::zip::kDirectoryRecordLength + name_length + morv::zip::load_u16(fixed + 30) +
                                   morv::zip::load_u16(fixed + 32);
        if (!available(length)) fail("directory record cut short");
        fixed = buffer.data() + begin;
        const std::string_view name(reinterpret_cast<const char*>(fixed + morv::zip::kDirectoryRecordLength),
                                    name_length);
        begin += length;
        if (!name.ends_with(".dat")) continue;
        const std::size_t channels = name.rfind("/channels/");
        if (channels == std::string_view::npos || channels == 0) continue;
        const std::size_t slash = name.rfind('/', channels - 1);
        if (slash == std::string_view::npos) continue;
        const std::string_view segment = name.substr(slash + 1, channels - slash - 1);
        const std::string_view channel = name.substr(channels + 10, name.size() - 4 - channels - 10);
        key.assign(segment);
        key += '/';
        key += channel;
        groups[key].push_back(ProbeEntry{morv::zip::load_u32(fixed + 42), morv::zip::load_u32(fixed + 20),
                                         morv::zip::load_u32(fixed + 24), morv::zip::load_u32(fixed + 16),
                                         probe_position(name.substr(0, slash))});
        ++entries;
    }
    return entries;
}

std::size_t core_index(const char* path) {
    morv::DataEntryCandidates candidates;
    morv::DirectoryVisit visit = candidates.visit();
    auto loaded = morv::load_data_file(path, &visit);
    if (!loaded) fail(loaded.error().message());
    const morv::EntryIndex index(loaded->archive, std::move(candidates), loaded->tree);
    return index.entries().size();
}

double seconds_of(const auto& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: index_floor PATH");
    auto loaded = morv::load_data_file(argv[1]);
    if (!loaded) fail(loaded.error().message());
    std::string line;
    while (std::getline(std::cin, line)) {
        std::size_t probed = 0;
        std::size_t indexed = 0;
        const double probe_time = seconds_of([&] { probed = probe(loaded->archive); });
        const double index_time = seconds_of([&] { indexed = core_index(argv[1]); });
        std::printf("{\"probe\": %.6f, \"index\": %.6f, \"entries\": %zu, \"indexed\": %zu}\n", probe_time, index_time,
                    probed, indexed);
        std::fflush(stdout);
    }
    return 0;
}
