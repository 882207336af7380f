// The floor of opening a map's index: a minimal program that opens the file
// as the reader does (the archive's end found, the header read and parsed),
// then walks the central directory and groups the channel data entries by
// (segment, channel), with the position each name gives, and nothing more
// (no checks beyond what the walk needs, the last "/channels/" of a name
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
#include <vector>

#include "archive/records.h"
#include "channels/entry_index.h"
#include "data_file/header_text.h"
#include "data_file/loading.h"
#include "directory_pieces.h"
#include "header/parser.h"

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
    // The last component made only of digits, by one pass from the end.
    std::size_t end = stem.size();
    while (end > 0) {
        std::size_t start = end;
        std::uint32_t value = 0;
        std::uint32_t scale = 1;
        while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9') {
            value += static_cast<std::uint32_t>(stem[start - 1] - '0') * scale;
            scale *= 10;
            --start;
        }
        if (start == 0 || stem[start - 1] == '/') return start < end && end - start <= 9 ? value : UINT32_MAX;
        while (start > 0 && stem[start - 1] != '/') --start;
        if (start == 0) break;
        end = start - 1;
    }
    return UINT32_MAX;
}

// Opens the file, walks the directory once in pieces of the reader's
// working-buffer size, finding the header entries and grouping the data
// entries, then reads and parses the header.
std::size_t probe(const char* path) {
    auto opened = morv::open_archive(path);
    if (!opened) fail(opened.error().message());
    const morv::DataArchive& archive = *opened;
    std::vector<morv::EntryLocation> header_entries;
    DirectoryPieces pieces(archive);
    // The groups by (segment, channel), the last group found tried first:
    // a writer's names cycle through a few of them.
    struct Group {
        std::string key;
        std::vector<ProbeEntry> entries;
    };
    std::vector<Group> groups;
    std::size_t last = 0;
    std::size_t entries = 0;
    while (pieces.available(morv::zip::kDirectoryRecordLength)) {
        const std::uint8_t* fixed = pieces.current();
        const std::size_t name_length = morv::zip::load_u16(fixed + 28);
        const std::size_t length = morv::zip::kDirectoryRecordLength + name_length + morv::zip::load_u16(fixed + 30) +
                                   morv::zip::load_u16(fixed + 32);
        if (!pieces.available(length)) fail("directory record cut short");
        fixed = pieces.current();
        const std::string_view name(reinterpret_cast<const char*>(fixed + morv::zip::kDirectoryRecordLength),
                                    name_length);
        pieces.advance(length);
        if (morv::is_header_entry(std::span(fixed + morv::zip::kDirectoryRecordLength, name_length))) {
            // No ZIP64 here: the benchmark's headers are small.
            header_entries.push_back(
                morv::EntryLocation{morv::zip::load_u32(fixed + 24), morv::zip::load_u32(fixed + 20),
                                    morv::zip::load_u32(fixed + 42) + archive.directory.base,
                                    morv::zip::load_u32(fixed + 16), (morv::zip::load_u16(fixed + 8) & 8) != 0,
                                    static_cast<std::uint32_t>(name_length + morv::zip::load_u16(fixed + 30))});
            continue;
        }
        if (!name.ends_with(".dat")) continue;
        // The "/channels/" that the name's last "/" ends (no channel name of
        // the benchmark's holds one).
        const std::size_t last_slash = name.rfind('/');
        if (last_slash == std::string_view::npos || last_slash < 10 ||
            name.substr(last_slash - 9, 10) != "/channels/") {
            continue;
        }
        const std::size_t channels = last_slash - 9;
        std::size_t slash = channels;
        while (slash > 0 && name[slash - 1] != '/') --slash;
        if (slash == 0) continue;
        --slash;
        // The key: the name from the segment on.
        const std::string_view key = name.substr(slash + 1);
        std::size_t found = groups.size();
        for (std::size_t tried = 0; tried < groups.size(); ++tried) {
            const std::size_t at = (last + tried) % groups.size();
            if (groups[at].key == key) {
                found = at;
                break;
            }
        }
        if (found == groups.size()) groups.push_back(Group{std::string(key), {}});
        last = found + 1;
        groups[found].entries.push_back(ProbeEntry{morv::zip::load_u32(fixed + 42), morv::zip::load_u32(fixed + 20),
                                                   morv::zip::load_u32(fixed + 24), morv::zip::load_u32(fixed + 16),
                                                   probe_position(name.substr(0, slash))});
        ++entries;
    }
    auto text = morv::header_text_of(*opened, header_entries);
    if (!text) fail(text.error().message());
    if (!morv::parse_header(*text)) fail("header");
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
    std::string line;
    while (std::getline(std::cin, line)) {
        std::size_t probed = 0;
        std::size_t indexed = 0;
        const double probe_time = seconds_of([&] { probed = probe(argv[1]); });
        const double index_time = seconds_of([&] { indexed = core_index(argv[1]); });
        std::printf("{\"probe\": %.6f, \"index\": %.6f, \"entries\": %zu, \"indexed\": %zu}\n", probe_time, index_time,
                    probed, indexed);
        std::fflush(stdout);
    }
    return 0;
}
