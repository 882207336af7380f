#include "data_file/loading.h"

#include "data_file/header_text.h"
#include "header/parser.h"

namespace morv {

Result<LoadedDataFile> load_data_file(const NativePath& path) {
    MORV_ASSIGN_OR_RETURN(DataArchive archive, open_archive(path));
    MORV_ASSIGN_OR_RETURN(const std::string text, read_header_text(archive));
    MORV_ASSIGN_OR_RETURN(HeaderTree tree, parse_header(text));
    return LoadedDataFile{std::move(archive), std::move(tree)};
}

Result<HeaderTree> load_header(const DataArchive& archive, std::span<const EntryLocation> header_entries) {
    MORV_ASSIGN_OR_RETURN(const std::string text, header_text_of(archive, header_entries));
    return parse_header(text);
}

}  // namespace morv
