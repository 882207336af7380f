// Prints, for each data file named on the command line, one line that sums up
// everything the reading core makes of it: every channel of every segment in
// every unit its conversion set defines, as a hash of the float64 values'
// bits, or the message of the first failure. The same files read on another
// processor, operating system or C++ runtime must give the same lines.
//
//   channel_checksums FILE...
//
// A line is "fnv1a64=<16 hex digits> values=<count>" or "error: <message>".
// The header's maps iterate in an order of the runtime's choosing, so
// channels and units are visited sorted by their bytes, and segments
// ascending: the lines depend on the file alone.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_data.h"
#include "channels/channel_facts.h"
#include "channels/entry_index.h"
#include "data_file/loading.h"
#include "platform/file.h"

namespace {

// FNV-1a over 64-bit words, each taken as its eight bytes from the least
// significant up, so that big- and little-endian machines agree.
class Fnv1a64 {
public:
    void add(std::uint64_t word) {
        for (int byte = 0; byte < 8; ++byte) {
            state_ ^= (word >> (8 * byte)) & 0xFF;
            state_ *= 0x100000001B3;
        }
    }
    void add(double value) { add(std::bit_cast<std::uint64_t>(value)); }
    void add(std::string_view text) {
        add(static_cast<std::uint64_t>(text.size()));
        for (unsigned char c : text) add(static_cast<std::uint64_t>(c));
    }
    std::uint64_t value() const { return state_; }

private:
    std::uint64_t state_ = 0xCBF29CE484222325;
};

struct Checksum {
    std::uint64_t hash = 0;
    std::uint64_t values = 0;
};

// The names and units are hashed too, and each channel's shape, so that a
// value read under the wrong unit or laid out differently counts as different.
morv::Result<Checksum> checksum_of(const morv::NativePath& path) {
    morv::DataEntryCandidates candidates;
    morv::DirectoryVisit visit = candidates.visit();
    MORV_ASSIGN_OR_RETURN(morv::LoadedDataFile loaded, morv::load_data_file(path, &visit));
    // Each channel in its base unit and in every unit of its conversion set.
    MORV_ASSIGN_OR_RETURN(const std::vector<morv::ChannelFacts> facts, morv::describe_channels(loaded.tree));
    std::map<std::string_view, std::set<std::string_view>> units_of;
    for (const morv::ChannelFacts& channel : facts) {
        std::set<std::string_view>& units = units_of[channel.name];
        units.insert(channel.units.begin(), channel.units.end());
        if (channel.base_unit) units.insert(*channel.base_unit);
    }
    const morv::EntryIndex index(loaded.archive, std::move(candidates), loaded.tree);
    std::set<std::uint8_t> segments;
    for (const morv::EntryGroup& group : index.groups()) segments.insert(group.segment);

    Fnv1a64 hash;
    Checksum sum;
    for (const std::uint8_t segment : segments) {
        for (const auto& [name, units] : units_of) {
            for (const std::string_view unit : units) {
                MORV_ASSIGN_OR_RETURN(morv::ChannelData data,
                                      morv::read_channel_data(loaded.archive, loaded.tree, name, segment, unit));
                hash.add(std::uint64_t{segment});
                hash.add(name);
                hash.add(unit);
                hash.add(std::uint64_t{data.grid.ilength});
                hash.add(std::uint64_t{data.grid.jlength});
                hash.add(static_cast<std::uint64_t>(data.curve_length));
                const double* values = data.samples.data();
                for (std::size_t k = 0; k < data.samples.size(); ++k) hash.add(values[k]);
                sum.values += data.samples.size();
            }
        }
    }
    sum.hash = hash.value();
    return sum;
}

int print_checksums(std::span<const morv::NativePath> paths) {
    if (paths.empty()) {
        std::fputs("usage: channel_checksums FILE...\n", stderr);
        return 2;
    }
    for (const morv::NativePath& path : paths) {
        const morv::Result<Checksum> sum = checksum_of(path);
        if (sum) {
            std::printf("fnv1a64=%016llx values=%llu\n", static_cast<unsigned long long>(sum->hash),
                        static_cast<unsigned long long>(sum->values));
        } else {
            std::printf("error: %s\n", sum.error().message().c_str());
        }
    }
    return 0;
}

// Exhausted memory is the one failure that the core throws.
template <typename Char>
int checksums_of_arguments(int argc, Char** argv) {
    try {
        const std::vector<morv::NativePath> paths(argv + 1, argv + argc);
        return print_checksums(paths);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "channel_checksums: %s\n", failure.what());
        return 3;
    }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return checksums_of_arguments(argc, argv);
}
#else
int main(int argc, char** argv) {
    return checksums_of_arguments(argc, argv);
}
#endif
