/*
 * Opens a data file from a path or a byte source and returns the archive together with the tree
 * parsed from its header text. The two overloads differ only in how they open the archive;
 * load_opened does the rest. A visit passed in shares the one directory walk that finds the header
 * entries.
 */
#include "data_file/loading.h"

#include <string>
#include <vector>

#include "data_file/header_text.h"
#include "header/parser.h"

namespace morv {

namespace {

// read_header_text's walk, doing what `visit` asks on the way.
Result<std::string> read_header_text_visiting(DataArchive& archive, DirectoryVisit& visit) {
    std::vector<EntryLocation> header_entries;
    // These flags carry the test's answers to the sink, so an accepted entry must reach the sink
    // before the next name is tested.
    bool header = false;
    bool visited = false;
    const NameTest test = [&](std::span<const std::uint8_t> raw_name) {
        header = is_header_entry(raw_name);
        // Asked before the || so that header names reach the visit too; short-circuiting would
        // leave `visited` stale from an earlier name.
        visited = visit.test(raw_name);
        return header || visited;
    };
    const EntrySink sink = [&](const EntryLocation& entry) {
        if (header) header_entries.push_back(entry);
        if (visited) visit.sink(entry);
    };
    if (visit.start) visit.start(archive.directory);
    MORV_TRY(find_entries(archive, test, sink, &visit.directory_crc32));
    return header_text_of(archive, header_entries);
}

// The header read and parsed, once the archive is open.
Result<LoadedDataFile> load_opened(DataArchive archive, DirectoryVisit* visit) {
    MORV_ASSIGN_OR_RETURN(const std::string text,
                          visit == nullptr ? read_header_text(archive) : read_header_text_visiting(archive, *visit));
    MORV_ASSIGN_OR_RETURN(HeaderTree tree, parse_header(text));
    return LoadedDataFile{std::move(archive), std::move(tree)};
}

}  // namespace

Result<LoadedDataFile> load_data_file(const NativePath& path, DirectoryVisit* visit) {
    MORV_ASSIGN_OR_RETURN(DataArchive archive, open_archive(path));
    return load_opened(std::move(archive), visit);
}

Result<LoadedDataFile> load_data_file(std::shared_ptr<const ByteSource> source, DirectoryVisit* visit) {
    MORV_ASSIGN_OR_RETURN(DataArchive archive, open_archive(std::move(source)));
    return load_opened(std::move(archive), visit);
}

}  // namespace morv
