// Reads every channel of every segment of the files named on the command line
// with the batch reader, on up to eight threads, several calls at once on one
// open archive, and checks each result against get_channel_data's serial
// read: the same bits, or the same message. Run under ThreadSanitizer, any
// data race between the threads ends the run. Exit status 0 when all agree.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channels/batch_reader.h"
#include "channels/channel_data.h"
#include "channels/channel_facts.h"
#include "channels/entry_index.h"
#include "data_file/loading.h"

namespace {

int failures = 0;

void fail(const std::string& what) {
    std::fprintf(stderr, "parallel_reads: %s\n", what.c_str());
    ++failures;
}

// One (segment, channel, unit) read every way, compared with the serial read.
void check(morv::LoadedDataFile& loaded, const morv::EntryIndex& index, const morv::EntryGroup& group,
           std::string_view unit, const std::string& where) {
    auto serial = morv::read_channel_data(loaded.archive, loaded.tree, group.channel, group.segment, unit);
    auto conversion = morv::resolve_conversion(loaded.tree, group.channel, unit);
    if (!conversion) return;
    const std::size_t curves = group.members.size();
    const std::size_t width = serial ? serial->curve_length : group.longest_entry / 4;
    const std::vector<std::size_t> all(group.members.begin(), group.members.end());

    // Several reads of the same archive at once, each on several threads.
    constexpr unsigned kCallers = 3;
    std::vector<std::vector<double>> rows(kCallers, std::vector<double>(curves * width));
    std::vector<std::string> messages(kCallers);
    {
        std::vector<std::jthread> callers;
        for (unsigned caller = 0; caller < kCallers; ++caller) {
            callers.emplace_back([&, caller] {
                const morv::CurveSlab slab{rows[caller].data(), width, width};
                const morv::Status read =
                    morv::read_curves(loaded.archive, index.entries(), all, *conversion, slab, 2 + 3 * caller);
                if (!read) messages[caller] = read.error().message();
            });
        }
    }
    for (unsigned caller = 0; caller < kCallers; ++caller) {
        const std::string label = where + " " + std::string(unit) + ", caller " + std::to_string(caller);
        if (!serial) {
            // Only the grid, checked after every entry is read, is not the
            // batch reader's to refuse.
            auto grid = morv::grid_size(loaded.tree);
            const bool grid_refused = !grid || grid->ilength * grid->jlength != curves;
            if (messages[caller] != serial.error().message() && !(messages[caller].empty() && grid_refused)) {
                fail(label + ": \"" + messages[caller] + "\", not \"" + serial.error().message() + "\"");
            }
            continue;
        }
        if (!messages[caller].empty()) {
            fail(label + ": " + messages[caller]);
        } else if (curves * width != 0 &&
                   std::memcmp(rows[caller].data(), serial->samples.data(), curves * width * sizeof(double)) != 0) {
            fail(label + ": other values than get_channel_data's");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int argument = 1; argument < argc; ++argument) {
        const std::string path = argv[argument];
        morv::DataEntryCandidates candidates;
        morv::DirectoryVisit visit = candidates.visit();
        auto loaded = morv::load_data_file(path, &visit);
        if (!loaded) {
            fail(path + ": " + loaded.error().message());
            continue;
        }
        const morv::EntryIndex index(loaded->archive, std::move(candidates), loaded->tree);
        auto channels = morv::describe_channels(loaded->tree);
        if (!channels) {
            fail(path + ": no catalogue");
            continue;
        }
        for (const morv::EntryGroup& group : index.groups()) {
            for (const morv::ChannelFacts& facts : *channels) {
                if (facts.name != group.channel) continue;
                std::vector<std::string_view> units = facts.units;
                if (facts.base_unit) units.push_back(*facts.base_unit);
                const std::string where = path + ", segment " + std::to_string(group.segment) + ", " + group.channel;
                for (std::string_view unit : units) check(*loaded, index, group, unit, where);
            }
        }
    }
    if (failures == 0) std::printf("parallel_reads: %d files, every read agrees\n", argc - 1);
    return failures == 0 ? 0 : 1;
}
