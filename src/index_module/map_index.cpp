/*
 * Implements the Python type MapIndex, a map that is opened once and then described and read from
 * one shared state. A curve request names positions within a (segment, channel) group, which are
 * translated into positions in the index's whole entry table before any planning or reading. An
 * index can also be made of bytes the caller fetched: of_fetched and read_fetched then return the
 * ranges still lacking, and the caller repeats the call with more pieces until it gets a result or
 * an exception. planned_ranges gives the ranges to start such a read with.
 */
#include "index_module/map_index.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "channels/batch_reader.h"
#include "channels/catalogue.h"
#include "channels/channel_facts.h"
#include "channels/conversion.h"
#include "channels/entry_index.h"
#include "channels/placement.h"
#include "data_file/loading.h"
#include "index_module/curve_request.h"
#include "index_module/fetched_pieces.h"
#include "index_module/index_module.h"
#include "python_glue/arguments.h"
#include "python_glue/header_dict.h"
#include "python_glue/native_object.h"
#include "python_glue/native_path.h"
#include "python_glue/py_ref.h"
#include "python_glue/python_errors.h"
#include "python_glue/text.h"

namespace morv::py {

namespace {

// What tells the file an index was made of from another one put at its path
// since: its length, where its directory lies, and the CRC-32 of the
// directory's bytes.
struct Fingerprint {
    // 0 where the source could not tell its length. Ranges handed to the caller are cut off at
    // this length, and read_fetched gives it to its byte source.
    std::uint64_t file_length = 0;
    std::uint64_t directory_start = 0;
    std::uint64_t directory_end = 0;
    // Taken over from the directory walk done while loading, so the directory is not read a second
    // time for it.
    std::uint32_t directory_crc32 = 0;
};

// Nothing of it changes after it is made, so any number of threads may read
// through one index at once.
struct MapIndexState {
    // Kept whole after opening: its tree answers for the header, the grid, the channels and the
    // unit conversions, and its archive serves the reads that bring no bytes of their own.
    LoadedDataFile loaded;
    // Has one table of entries for all groups; a group's members are positions in that table.
    EntryIndex index;
    Fingerprint fingerprint;
    // Whether the bytes are those the caller fetched (MapIndex.of_fetched),
    // not a file's: reads then go through bytes it fetched for them.
    bool fetched = false;
};

// The file as MorvDataFIle(location) loads it, with the same failures in the
// same order; the walk that finds the header entries also gathers the data
// entries, which are indexed once the header names the channels. `source`
// is a path or the bytes to read.
template <typename Source>
Result<MapIndexState> load_map_index(Source&& source) {
    // Filled during the load through `visit`, so both must stay in place until load_data_file has
    // returned.
    DataEntryCandidates candidates;
    DirectoryVisit visit = candidates.visit();
    MORV_ASSIGN_OR_RETURN(LoadedDataFile loaded, load_data_file(std::forward<Source>(source), &visit));
    // Reading the entries reports a file whose length cannot be had.
    const Result<std::uint64_t> length = loaded.archive.source->length();
    // A length that cannot be had does not fail the opening here; it is recorded as 0.
    const Fingerprint fingerprint{length ? *length : 0, loaded.archive.directory.start, loaded.archive.directory.end,
                                  visit.directory_crc32};
    // Built while `loaded` is still intact, since the next line moves it into the state.
    EntryIndex index(loaded.archive, std::move(candidates), loaded.tree);
    return MapIndexState{std::move(loaded), std::move(index), fingerprint, false};
}

MapIndexState& state_of(PyObject* self) {
    return native_state<MapIndexState>(self);
}

// guard_native, with this module's internal-failure type.
template <typename Body>
PyObject* guarded(PyTypeObject* type, Body&& body) {
    // Works from the type and not from an object, because the two ways of making a MapIndex need
    // the guard before there is an object.
    return guard_native([type] { return internal_failure_of(type); }, std::forward<Body>(body));
}

// A text that is absent becomes None, which keeps it distinct from an empty one.
PyObject* optional_text(const std::optional<std::string_view>& text) {
    if (!text) Py_RETURN_NONE;
    return new_text(*text);
}

PyObject* text_list(const std::vector<std::string_view>& texts) {
    // Starts empty and grows by appending, so a failure midway leaves no unfilled slots.
    // PyList_Append takes a reference of its own, which is why the item stays in a PyRef that
    // drops ours.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (std::string_view text : texts) {
        PyRef item = PyRef::steal(new_text(text));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

// Drops the reason why there is no grid: for the callers here a header without a usable one is an
// ordinary case, not an error.
std::optional<GridSize> grid_of(const HeaderTree& tree) {
    auto grid = grid_size(tree);
    if (!grid) return std::nullopt;
    return *grid;
}

// ---- construction ----------------------------------------------------------

constexpr const char* kLocationParameter[] = {"location"};
constexpr Signature kConstructorSignature{"MapIndex()", kLocationParameter, 1};

PyObject* map_index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Parsed outside the guard: an empty result means that the Python exception is already set,
    // and it is passed on unchanged.
    std::optional<NativePath> path = location_argument(kConstructorSignature, args, kwargs);
    if (!path) return nullptr;
    return guarded(type, [&]() -> PyObject* {
        Result<MapIndexState> state = load_map_index(*path);
        if (!state) return raise(state.error());
        return new_native_object<MapIndexState>(type, std::move(state).value());
    });
}

// The bytes of an object of `length` bytes that the caller fetched: a
// MapIndex, or where its bytes do not suffice to tell, the ranges to fetch
// besides (a list of (start, end)) for the caller to call again with them
// too. Pieces are copied: the index keeps what opening read.
PyObject* of_fetched(PyObject* type_object, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static constexpr const char* parameters[] = {"length", "fetched"};
    // The number is the count of names in `parameters` and of slots in `bound`; the three must
    // change together.
    static constexpr Signature signature{"MapIndex.of_fetched()", parameters, 2};
    PyObject* bound[2] = {};
    if (!bind_fastcall_arguments(signature, args, nargsf, kwnames, bound)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(type_object);
    const unsigned long long length = PyLong_AsUnsignedLongLong(bound[0]);
    // 2^64 - 1 can be a real argument as well as the error result, so the pending exception is
    // asked too.
    if (length == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        reraise_as_argument_error("length");
        return nullptr;
    }
    HeldPieces held;
    if (!held.take(bound[1])) return nullptr;
    return guarded(type, [&]() -> PyObject* {
        // Kept in a local as well as handed to the load, so that it can be asked afterwards what
        // the load found missing.
        auto source = std::make_shared<FetchedBytes>(length);
        for (const HeldPieces::Piece& piece : held.pieces()) {
            source->keep(piece.offset, std::vector<std::uint8_t>(piece.bytes.begin(), piece.bytes.end()));
        }
        Result<MapIndexState> state = load_map_index(std::shared_ptr<const ByteSource>(source));
        // A verdict reached after bytes were missing may be one of bytes not
        // yet had (the index verifies entries too): it waits for them.
        if (const std::vector<ByteRange> missing = source->missing(); !missing.empty()) return range_list(missing);
        // Reached with nothing missing, so this error is final. A load that succeeded is dropped
        // by the test above in the same way as a failed one while ranges are still lacking.
        if (!state) return raise(state.error());
        // Set before the object exists, so the state is complete by the time Python code can reach
        // it. read_fetched refuses an index without this mark.
        state->fetched = true;
        return new_native_object<MapIndexState>(type, std::move(state).value());
    });
}

// ---- what describing the file needs ----------------------------------------

PyObject* get_header(PyObject* self, void*) {
    // Converted anew at each access; the state keeps no Python objects.
    return guarded(Py_TYPE(self), [&] { return header_to_python(state_of(self).loaded.tree.root()); });
}

PyObject* get_fingerprint(PyObject* self, void*) {
    const Fingerprint& fingerprint = state_of(self).fingerprint;
    // Variadic arguments are not converted to what the format asks for, so the casts must match
    // it: "K" reads an unsigned long long and "k" an unsigned long.
    return Py_BuildValue("(KKKk)", static_cast<unsigned long long>(fingerprint.file_length),
                         static_cast<unsigned long long>(fingerprint.directory_start),
                         static_cast<unsigned long long>(fingerprint.directory_end),
                         static_cast<unsigned long>(fingerprint.directory_crc32));
}

PyObject* get_grid(PyObject* self, void*) {
    const std::optional<GridSize> grid = grid_of(state_of(self).loaded.tree);
    if (!grid) Py_RETURN_NONE;
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(grid->ilength),
                         static_cast<unsigned long long>(grid->jlength));
}

// None where the curves keep the archive's order: the names give no
// placement, or one that agrees with it.
PyObject* placement_object(const EntryGroup& group, std::uint64_t curves) {
    // `curves` is the number of grid positions, 0 where the header gives no usable grid.
    const std::optional<std::vector<std::uint32_t>> placement = placement_by_names(group.name_positions, curves);
    if (!placement || keeps_archive_order(*placement)) Py_RETURN_NONE;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(placement->size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < placement->size(); ++k) {
        PyObject* position = PyLong_FromUnsignedLong((*placement)[k]);
        if (position == nullptr) return nullptr;
        // Hands the reference over to the list, unlike PyList_Append. The list was made at its
        // full length with empty slots, and it is returned once all of them are filled.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), position);
    }
    return list.release();
}

PyObject* group_tuple(const EntryGroup& group, std::uint64_t curves) {
    PyRef channel = PyRef::steal(new_text(group.channel));
    if (!channel) return nullptr;
    // None is a valid placement and comes back as an object; a null pointer here means that an
    // exception is set.
    PyRef placement = PyRef::steal(placement_object(group, curves));
    if (!placement) return nullptr;
    // "O" adds references of its own, so the two PyRefs still release theirs on return.
    return Py_BuildValue("(BOKKO)", group.segment, channel.get(), static_cast<unsigned long long>(group.members.size()),
                         static_cast<unsigned long long>(group.longest_entry), placement.get());
}

PyObject* groups(PyObject* self, PyObject*) {
    return guarded(Py_TYPE(self), [&]() -> PyObject* {
        const MapIndexState& state = state_of(self);
        const std::optional<GridSize> grid = grid_of(state.loaded.tree);
        // A grid too large to hold a curve per position places nothing.
        std::uint64_t curves = 0;
        // The division tests the product before it is formed. With jlength 4 and ilength 2^62 the
        // limit is 2^62 - 1, so the product, which would wrap to 0, is not computed. A jlength of
        // 0 is let through first, since it cannot be divided by, and gives 0 curves.
        if (grid && (grid->jlength == 0 || grid->ilength <= UINT64_MAX / grid->jlength)) {
            curves = grid->ilength * grid->jlength;
        }
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const EntryGroup& group : state.index.groups()) {
            PyRef item = PyRef::steal(group_tuple(group, curves));
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
        return list.release();
    });
}

PyObject* symbols_dict(const ChannelFacts& facts) {
    PyRef symbols = PyRef::steal(PyDict_New());
    if (!symbols) return nullptr;
    for (const auto& [unit, symbol] : facts.symbols) {
        PyRef key = PyRef::steal(new_text(unit));
        PyRef value = PyRef::steal(new_text(symbol));
        // PyDict_SetItem takes references of its own to key and value, so both PyRefs release
        // theirs at the end of each round.
        if (!key || !value || PyDict_SetItem(symbols.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return symbols.release();
}

PyObject* channel_tuple(const ChannelFacts& facts) {
    PyRef name = PyRef::steal(new_text(facts.name));
    PyRef data_type = PyRef::steal(optional_text(facts.data_type));
    PyRef base_unit = PyRef::steal(optional_text(facts.base_unit));
    PyRef units = PyRef::steal(text_list(facts.units));
    // None stands for a channel without an encoder. It is borrowed because PyRef releases what it
    // holds, and this function owns no reference to None that it could give away.
    PyRef encoder = facts.encoder
                        ? PyRef::steal(Py_BuildValue("(dd)", facts.encoder->offset, facts.encoder->multiplier))
                        : PyRef::borrow(Py_None);
    PyRef symbols = PyRef::steal(symbols_dict(facts));
    if (!name || !data_type || !base_unit || !units || !encoder || !symbols) return nullptr;
    // The order is part of the interface: the caller gets a plain tuple and tells the fields apart
    // by position, as the documentation of channels() lists them.
    return PyTuple_Pack(6, name.get(), data_type.get(), base_unit.get(), units.get(), encoder.get(), symbols.get());
}

PyObject* channels(PyObject* self, PyObject*) {
    return guarded(Py_TYPE(self), [&]() -> PyObject* {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        // Worked out from the header tree at each call; the index keeps no list of channels.
        Result<std::vector<ChannelFacts>> described = describe_channels(state_of(self).loaded.tree);
        // One malformed catalogue entry makes every channel unreadable.
        if (!described) return list.release();
        for (const ChannelFacts& facts : *described) {
            PyRef item = PyRef::steal(channel_tuple(facts));
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
        return list.release();
    });
}

// ---- reading curves --------------------------------------------------------

// The entries of (segment, channel) that `curves` names (as read_into takes
// them), as the batch reader takes them; nullopt with an error raised.
std::optional<std::vector<std::size_t>> requested_entries(const MapIndexState& state, std::uint8_t segment,
                                                          std::string_view channel, PyObject* curves_object) {
    const EntryGroup* group = state.index.find(segment, channel);
    // A group that does not exist counts as one with no entries: a request made up of -1 alone
    // still succeeds and gives rows of NaN, while any index from 0 up raises ValueError.
    const std::span<const std::uint32_t> members = group == nullptr ? std::span<const std::uint32_t>() : group->members;
    std::optional<std::vector<std::size_t>> curves = curve_indices(curves_object, members.size());
    if (!curves) return std::nullopt;
    // Rewrites the request in place, from positions in the group to positions in the index's entry
    // table. With members 4, 9 and 12, the request 2, -1, 0 becomes 12, kNoCurve, 4. The order and
    // the length stay, so element k still belongs to row k of the output.
    for (std::size_t& curve : *curves) {
        if (curve != kNoCurve) curve = members[curve];
    }
    return curves;
}

constexpr const char* kReadParameters[] = {"channel", "segment", "unit", "curves", "out", "threads"};
// The count must match the names above and the size of `bound` in read_into.
constexpr Signature kReadSignature{"MapIndex.read_into()", kReadParameters, 6};

// Both limits are inclusive. A value that does not convert to a long is reported under the
// parameter's name, and so is one out of range; the empty result means that an exception is set.
std::optional<long> bounded_int(const char* parameter, PyObject* object, long lowest, long highest) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) {
        reraise_as_argument_error(parameter);
        return std::nullopt;
    }
    if (value < lowest || value > highest) {
        PyErr_Format(PyExc_ValueError, "%s must be %ld to %ld, not %ld", parameter, lowest, highest, value);
        return std::nullopt;
    }
    return value;
}

// Reads with the interpreter lock released; whatever escapes the core is
// raised once the lock is back.
Status read_without_the_lock(const DataArchive& archive, std::span<const EntryLocation> entries,
                             std::span<const std::size_t> curves, const ChannelConversion& conversion,
                             const CurveSlab& slab, unsigned threads, std::size_t& failed_curve) {
    // Declared outside the lock macros, which open and close a block of their own: what is
    // declared between them is gone after the second one.
    std::optional<Status> status;
    std::exception_ptr escaped;
    Py_BEGIN_ALLOW_THREADS try {
        status = read_curves(archive, entries, curves, conversion, slab, threads, &failed_curve);
    } catch (...) {
        // An exception must not leave the block directly, because it would skip the macro that
        // takes the lock back and return to Python without it. It is stored here and thrown again
        // once the lock is held. No Python function may be called in between.
        escaped = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (escaped) std::rethrow_exception(escaped);
    // Has a value here: the one way to leave it empty is an exception, and that was thrown again
    // above.
    return std::move(*status);
}

// Raises `error` as raise() does, the exception carrying as its attribute
// "curve" the index into the request of the curve whose entry failed.
PyObject* raise_for_curve(const ReaderError& error, std::size_t curve) {
    raise(error);
    // Takes the exception out of the interpreter, so that making the index and setting the
    // attribute run with no error pending. This function owns the reference from here on.
    PyObject* raised = PyErr_GetRaisedException();
    PyRef index = PyRef::steal(PyLong_FromSize_t(curve));
    if (!index || PyObject_SetAttrString(raised, "curve", index.get()) != 0) {
        // The attribute could not be set, so the original exception is dropped and the newer error
        // is the one that stays raised.
        Py_DECREF(raised);
        return nullptr;
    }
    // Takes over the reference to `raised`, so it is not released here.
    PyErr_SetRaisedException(raised);
    return nullptr;
}

// The arguments that read_into and read_fetched share, bound in `bound`
// (channel, segment, unit, curves, out, threads), and the read through
// `source` (null: the index's own), which passes what the read ends in to
// `finish`: the read's status and the source it read.
template <typename Finish>
PyObject* read_curves_of(PyObject* self, PyObject* const* bound, std::shared_ptr<const ByteSource> source,
                         Finish&& finish) {
    // Arguments are checked in a fixed order, which decides the error a call with several bad ones
    // gets: channel, segment, unit, threads, then curves, out and the conversion.
    std::string_view channel;
    std::string_view unit;
    if (!str_argument("channel", bound[0], channel)) return nullptr;
    const std::optional<long> segment = bounded_int("segment", bound[1], 0, 255);
    if (!segment) return nullptr;
    if (!str_argument("unit", bound[2], unit)) return nullptr;
    const std::optional<long> threads = bounded_int("threads", bound[5], 1, 1024);
    if (!threads) return nullptr;

    return guarded(Py_TYPE(self), [&]() -> PyObject* {
        const MapIndexState& state = state_of(self);
        // Before `out` is looked at, since the number of curves is the number of rows it must
        // have.
        std::optional<std::vector<std::size_t>> curves =
            requested_entries(state, static_cast<std::uint8_t>(*segment), channel, bound[3]);
        if (!curves) return nullptr;
        // Lives until `finish` has returned, which keeps the caller's buffer exported while the
        // reading threads write into it without the lock.
        OutputArray out;
        if (!out.take(bound[4], curves->size())) return nullptr;
        // As get_channel_data does: the conversion before any entry is read.
        Result<ChannelConversion> conversion = resolve_conversion(state.loaded.tree, channel, unit);
        // Raised without the "curve" attribute, since no entry has been read yet and none is at
        // fault.
        if (!conversion) return raise(conversion.error());
        const DataArchive& own = state.loaded.archive;
        // Pairs the bytes of this one read with the directory found at opening, so the directory
        // need not be among the fetched pieces. Built with a null source too, but not used then.
        const DataArchive fetched{source, {}, own.directory};
        std::size_t failed_curve = 0;
        // The whole entry table goes in, because `curves` now holds positions in that table and no
        // longer in the group.
        const Status read = read_without_the_lock(source ? fetched : own, state.index.entries(), *curves, *conversion,
                                                  out.slab(), static_cast<unsigned>(*threads), failed_curve);
        // The status is left to `finish` because the callers differ: read_into raises every
        // failure, while read_fetched may answer one with ranges to fetch.
        return finish(state, *curves, read, failed_curve);
    });
}

PyObject* read_into(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[6] = {};
    if (!bind_fastcall_arguments(kReadSignature, args, nargsf, kwnames, bound)) return nullptr;
    // The null source selects the index's own archive.
    return read_curves_of(self, bound, nullptr,
                          [](const MapIndexState&, std::span<const std::size_t>, const Status& read,
                             std::size_t failed_curve) -> PyObject* {
                              if (!read) return raise_for_curve(read.error(), failed_curve);
                              Py_RETURN_NONE;
                          });
}

// The segment and channel of a group of entries, from their arguments;
// nullopt with the argument's error raised.
struct GroupKey {
    std::uint8_t segment = 0;
    // A view and not a copy: the text behind it must outlive the key.
    std::string_view channel;
};

std::optional<GroupKey> group_key(PyObject* segment_object, PyObject* channel_object) {
    const std::optional<long> segment = bounded_int("segment", segment_object, 0, 255);
    if (!segment) return std::nullopt;
    GroupKey key{static_cast<std::uint8_t>(*segment), {}};
    if (!str_argument("channel", channel_object, key.channel)) return std::nullopt;
    return key;
}

constexpr const char* kPlanParameters[] = {"segment", "channel", "curves"};
constexpr Signature kPlanSignature{"MapIndex.planned_ranges()", kPlanParameters, 3};

PyObject* planned_ranges(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[3] = {};
    if (!bind_fastcall_arguments(kPlanSignature, args, nargsf, kwnames, bound)) return nullptr;
    const std::optional<GroupKey> key = group_key(bound[0], bound[1]);
    if (!key) return nullptr;
    return guarded(Py_TYPE(self), [&]() -> PyObject* {
        const MapIndexState& state = state_of(self);
        // Same translation and same errors as for a read, so a request that is accepted here has
        // valid indices for read_fetched too.
        std::optional<std::vector<std::size_t>> curves = requested_entries(state, key->segment, key->channel, bound[2]);
        if (!curves) return nullptr;
        std::vector<ByteRange> ranges;
        ranges.reserve(curves->size());
        for (const std::size_t curve : *curves) {
            // A curve that is not recorded has no entry and so no bytes to fetch.
            if (curve == kNoCurve) continue;
            // Worked out from what the index knows of the entry, without reading any bytes of the
            // map.
            ByteRange range = planned_extent(state.index.entries()[curve]);
            // The margin can reach past the end for an entry close to it: in a file of 1000 bytes,
            // the range 940 to 1010 becomes 940 to 1000.
            range.end = std::min(range.end, state.fingerprint.file_length);
            ranges.push_back(range);
        }
        // An entry that is asked for twice has put its range in twice; merging leaves it there
        // once.
        return range_list(merged_ranges(std::move(ranges)));
    });
}

// The first six must stay in the order of kReadParameters, because read_curves_of takes them from
// `bound` by position; "fetched" therefore comes last.
constexpr const char* kReadFetchedParameters[] = {"channel", "segment", "unit", "curves", "out", "threads", "fetched"};
constexpr Signature kReadFetchedSignature{"MapIndex.read_fetched()", kReadFetchedParameters, 7};

// read_into, from the bytes `fetched` holds (for an index of_fetched made):
// None, or where they do not hold all that the read needs, the ranges to
// fetch besides, with `out` left undefined.
PyObject* read_fetched(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[7] = {};
    if (!bind_fastcall_arguments(kReadFetchedSignature, args, nargsf, kwnames, bound)) return nullptr;
    // Tested before the pieces are taken, so an index of a file is refused whatever `fetched`
    // holds.
    if (!state_of(self).fetched) {
        PyErr_SetString(PyExc_ValueError, "read_fetched reads an index of fetched bytes; this one reads a file");
        return nullptr;
    }
    // Declared before `source`, and so destroyed after it: the source is given spans into these
    // buffers, which must stay exported until the read and the search for missing ranges are over.
    HeldPieces held;
    if (!held.take(bound[6])) return nullptr;
    // Made for this call alone, so that what it reports as missing belongs to this read and calls
    // on other threads do not mix theirs in.
    auto source = std::make_shared<FetchedBytes>(state_of(self).fingerprint.file_length);
    for (const HeldPieces::Piece& piece : held.pieces()) source->add(piece.offset, piece.bytes);
    return read_curves_of(self, bound, source,
                          [&source](const MapIndexState& state, std::span<const std::size_t> curves, const Status& read,
                                    std::size_t failed_curve) -> PyObject* {
                              // A read that succeeded had all it needed, so the source is not
                              // asked for missing ranges.
                              if (read) Py_RETURN_NONE;
                              std::vector<ByteRange> missing = source->missing();
                              // With nothing missing the failure lies in the bytes themselves and
                              // is raised. Otherwise the error is dropped, since the lack of bytes
                              // may have caused it, and the caller gets ranges instead.
                              if (missing.empty()) return raise_for_curve(read.error(), failed_curve);
                              // What the local headers now at hand ask for
                              // besides, so that one more fetch serves every
                              // entry of the read.
                              for (const std::size_t curve : curves) {
                                  if (curve == kNoCurve) continue;
                                  const ByteRange needed = needed_extent(*source, state.index.entries()[curve]);
                                  // An entry whose bytes are all at hand adds nothing. For the
                                  // entries 7, kNoCurve and 9, with 7 held completely and 9 in
                                  // part, the extent of 9 alone is added.
                                  if (source->lacks(needed)) missing.push_back(needed);
                              }
                              // Done for the ranges the source reported as well as for those added
                              // above, so that the caller is not sent past the end of the object.
                              for (ByteRange& range : missing) {
                                  range.end = std::min(range.end, state.fingerprint.file_length);
                              }
                              // The ranges added can overlap those the source had already
                              // reported, so they are joined before they are returned.
                              return range_list(merged_ranges(std::move(missing)));
                          });
}

constexpr const char* kEntryNameParameters[] = {"segment", "channel", "entry"};
constexpr Signature kEntryNameSignature{"MapIndex.entry_name()", kEntryNameParameters, 3};

// Finds the name through the archive, by the entry's position in the file, since the lookup starts
// from an EntryLocation and not from a stored name.
PyObject* entry_name(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[3] = {};
    if (!bind_fastcall_arguments(kEntryNameSignature, args, nargsf, kwnames, bound)) return nullptr;
    const std::optional<GroupKey> key = group_key(bound[0], bound[1]);
    if (!key) return nullptr;
    return guarded(Py_TYPE(self), [&]() -> PyObject* {
        const MapIndexState& state = state_of(self);
        const EntryGroup* group = state.index.find(key->segment, key->channel);
        // Unlike in a read request, a group that does not exist is an error here: there is no
        // entry that could be named.
        if (group == nullptr) {
            // "%U" needs a str object, which group_key has made sure of for this argument.
            PyErr_Format(PyExc_ValueError, "segment %d has no data entries of channel '%U'", int{key->segment},
                         bound[1]);
            return nullptr;
        }
        const std::optional<long> entry =
            bounded_int("entry", bound[2], 0, static_cast<long>(group->members.size()) - 1);
        if (!entry) return nullptr;
        // Two steps: the position in the group gives the position in the entry table, and the
        // record there gives the offset that identifies the entry in the directory.
        const EntryLocation& location = state.index.entries()[group->members[static_cast<std::size_t>(*entry)]];
        const std::optional<std::string> name = entry_name_at(state.loaded.archive, location.local_header_offset);
        if (!name) Py_RETURN_NONE;
        // A byte that is not valid UTF-8, such as a lone 0xE9, becomes the surrogate U+DCE9, so
        // encoding with the same error handler gives back the original bytes.
        return PyUnicode_DecodeUTF8(name->data(), static_cast<Py_ssize_t>(name->size()), "surrogateescape");
    });
}

// ---- the type --------------------------------------------------------------

PyGetSetDef getters[] = {
    {"header", get_header, nullptr, "The whole header as nested dicts of str.", nullptr},
    {"grid", get_grid, nullptr, "(ilength, jlength), or None where the header gives no usable grid.", nullptr},
    {"fingerprint", get_fingerprint, nullptr,
     "(file length, directory start, directory end, CRC-32 of the directory's bytes) when the file was opened:\n"
     "another file put at the same path since has another.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text before "--" in each description is what Python shows as the signature, so it must be
// kept in step with the parameter arrays above by hand. METH_CLASS makes of_fetched receive the
// type in place of an instance.
PyMethodDef methods[] = {
    {"groups", groups, METH_NOARGS,
     "groups($self, /)\n--\n\n"
     "The data entries by (segment, channel), ascending: a list of (segment,\n"
     "channel, entries, longest entry, placement). longest entry is the\n"
     "largest uncompressed size recorded for one of them that was shown to be\n"
     "true (the entry read and checked, largest first), 0 where none was.\n"
     "placement is the grid position of each curve in archive order where the\n"
     "entry names place the curves in another order than the archive's, else\n"
     "None."},
    {"channels", channels, METH_NOARGS,
     "channels($self, /)\n--\n\n"
     "Each channel name once, in the catalogue's order: a list of (name,\n"
     "data_type, base_unit, units, encoder, symbols), encoder being (offset,\n"
     "multiplier) or None and symbols a dict of unit to symbol. Empty where\n"
     "the catalogue cannot be read."},
    {"read_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_into)), METH_FASTCALL | METH_KEYWORDS,
     "read_into($self, channel, segment, unit, curves, out, threads)\n--\n\n"
     "Reads the entries `curves` names (archive-order indices of the entries of\n"
     "(segment, channel), -1 for a curve not recorded) into the rows of `out`,\n"
     "a float64 array of shape (len(curves), samples), converted into `unit`,\n"
     "NaN after each curve's end, on up to `threads` threads and without the\n"
     "interpreter lock. The same values and errors as get_channel_data; an\n"
     "entry's error carries as `curve` the index into `curves` of the first\n"
     "curve that names it."},
    {"of_fetched", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(of_fetched)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "of_fetched(length, fetched)\n--\n\n"
     "The map whose bytes the caller fetched: `length` is the object's length,\n"
     "`fetched` (offset, bytes-like) pairs of its bytes. A MapIndex, with the\n"
     "verdicts of MapIndex(path) on the same bytes, or a list of the (start,\n"
     "end) ranges to fetch besides where those given do not suffice to tell;\n"
     "call it again with them too."},
    {"planned_ranges", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(planned_ranges)),
     METH_FASTCALL | METH_KEYWORDS,
     "planned_ranges($self, segment, channel, curves)\n--\n\n"
     "The (start, end) byte ranges that reading `curves` (as read_into takes\n"
     "them) of (segment, channel) takes, ascending, those that touch joined:\n"
     "each entry's local header, data and descriptor, with a margin for a\n"
     "local extra field longer than the directory's."},
    {"read_fetched", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_fetched)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_fetched($self, channel, segment, unit, curves, out, threads, fetched)\n--\n\n"
     "read_into, of an index that of_fetched made, from the bytes `fetched`\n"
     "((offset, bytes-like) pairs) holds. None; or, where they lack bytes the\n"
     "read needs, the (start, end) ranges to fetch besides, `out` then being\n"
     "undefined: call it again with those too. The same values and errors\n"
     "as read_into of the same bytes."},
    {"entry_name", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_name)),
     METH_FASTCALL | METH_KEYWORDS,
     "entry_name($self, segment, channel, entry)\n--\n\n"
     "The name in the directory of the entry-th data entry of (segment,\n"
     "channel) (archive order), bytes that are not UTF-8 as lone surrogates;\n"
     "None where the directory cannot be walked again. Walks the directory."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no init slot, so calling __init__ again on an object does not reload or replace its
// state, which other threads may be reading.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("MapIndex(location)\n--\n\nOne map file, opened once: its header and every data entry.")},
    {Py_tp_new, reinterpret_cast<void*>(map_index_new)},
    // Closes the file.
    {Py_tp_dealloc, reinterpret_cast<void*>(native_object_dealloc<MapIndexState>)},
    {Py_tp_getset, getters},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The size, the dealloc slot and state_of must all name the same state type. Without the base-type
// flag Python code cannot derive from MapIndex, and the immutable flag keeps it from replacing the
// type's attributes.
PyType_Spec map_index_spec = {
    "morv_tools._index.MapIndex",
    sizeof(NativeObject<MapIndexState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

int add_map_index_type(PyObject* module) {
    // Ties the type to the module, which is what lets internal_failure_of get from the type to the
    // module's state and its exception type.
    PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &map_index_spec, nullptr));
    if (!type) return -1;
    // Adds a reference for the module, so `type` still releases its own on return.
    return PyModule_AddObjectRef(module, "MapIndex", type.get());
}

}  // namespace morv::py
