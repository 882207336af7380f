/*
 * Reads the requested curves into the rows of a slab, on one thread or several. Each thread runs
 * work, which claims runs through the shared counter and passes them to read_run; a failure goes
 * into the thread's own outcome, and the lowest failing entry is shared so that the others can
 * skip what lies past it. finish must wait until every work has returned, since it reads all
 * outcomes, picks the verdict and writes any fill that was held back.
 */
#include "channels/curve_loop.h"

#include <algorithm>
#include <vector>

#include "archive/entry_reader.h"
#include "channels/decoding.h"

namespace morv {

namespace {

// On the calling thread the request is one run but for the memory of the
// run's list of entries, which is kept to this many.
constexpr std::size_t kLongestHereRun = 1024;

}  // namespace

// A failed exchange reloads the value seen, so the loop ends once this entry is stored or one at
// least as low is there. With 7 held, 5 replaces it and 9 changes nothing.
void CurveLoop::FirstFailure::lower_to(std::size_t entry) {
    std::size_t seen = lowest_.load(std::memory_order_relaxed);
    while (entry < seen && !lowest_.compare_exchange_weak(seen, entry, std::memory_order_relaxed)) {}
}

// A run length of 0 is raised to 1: otherwise the counter in work would never advance and runs()
// would divide by zero.
CurveLoop::CurveLoop(const DataArchive& archive, std::span<const EntryLocation> entries,
                     std::span<const std::size_t> curves, const ChannelConversion& conversion,
                     const CurveSlab& destination, FillTime fill, std::size_t run_length)
    : archive_(archive),
      entries_(entries),
      curves_(curves),
      conversion_(conversion),
      destination_(destination),
      fill_(fill),
      run_length_(std::max<std::size_t>(run_length, 1)) {}

std::span<double> CurveLoop::row(std::size_t request) const {
    return {destination_.base + request * destination_.stride, destination_.capacity};
}

void CurveLoop::work(LoopOutcome& outcome) {
    try {
        EntryReader reader(archive_);
        std::vector<EntryLocation> run;
        for (;;) {
            const std::size_t first = next_.fetch_add(run_length_, std::memory_order_relaxed);
            if (first >= curves_.size()) return;
            read_run(reader, first, std::min(first + run_length_, curves_.size()), run, outcome);
        }
    } catch (...) {
        outcome.exception = std::current_exception();
        // Nothing more is worth reading once the call will fail anyway.
        next_.store(curves_.size(), std::memory_order_relaxed);
    }
}

void CurveLoop::read_run(EntryReader& reader, std::size_t first, std::size_t last, std::vector<EntryLocation>& run,
                         LoopOutcome& outcome) {
    // The run's entries in the order they are read, so that those lying one
    // after another in the file come with one read.
    run.clear();
    for (std::size_t i = first; i < last; ++i) {
        if (curves_[i] != kNoCurve) run.push_back(entries_[curves_[i]]);
    }
    std::size_t next_in_run = 0;
    for (std::size_t i = first; i < last; ++i) {
        const std::size_t entry = curves_[i];
        if (entry == kNoCurve) {
            if (fill_ == FillTime::AsRead) decode_curve({}, conversion_, row(i));
            continue;
        }
        // Counted before the skip below, so that the subspan still starts right after the current
        // entry. For curves {4, kNoCurve, 5} the run holds entries 4 and 5: reading 4 passes on
        // {5}, reading 5 an empty span.
        ++next_in_run;
        // An entry past the lowest failure cannot change the verdict, so its row is left
        // unwritten.
        if (failure_.beyond(entry)) continue;
        auto content = reader.read(entries_[entry], std::span(run).subspan(next_in_run));
        if (!content) {
            failure_.lower_to(entry);
            if (entry < outcome.failed_entry) {
                outcome.failed_entry = entry;
                outcome.failure = std::move(content).error();
            }
            continue;
        }
        std::span<double> into = row(i);
        // Cutting the row to the samples read leaves decode_curve no tail to fill, so the NaN
        // waits for finish.
        if (fill_ == FillTime::AfterAll) into = into.first(std::min(into.size(), sample_count(content->size())));
        decode_curve(*content, conversion_, into);
    }
}

Status CurveLoop::finish(std::span<LoopOutcome> outcomes, std::size_t* failed_curve) {
    LoopOutcome* first = nullptr;
    for (LoopOutcome& outcome : outcomes) {
        // An exception in any outcome wins over reader failures, even one met earlier in this
        // loop.
        if (outcome.exception) std::rethrow_exception(outcome.exception);
        if (outcome.failure && (first == nullptr || outcome.failed_entry < first->failed_entry)) first = &outcome;
    }
    if (first != nullptr) {
        if (failed_curve != nullptr) {
            *failed_curve = static_cast<std::size_t>(std::find(curves_.begin(), curves_.end(), first->failed_entry) -
                                                     curves_.begin());
        }
        return std::move(*first->failure);
    }
    if (fill_ == FillTime::AfterAll) {
        // Every entry has been read, so every recorded size is its true size.
        for (std::size_t i = 0; i < curves_.size(); ++i) {
            const std::size_t entry = curves_[i];
            const std::size_t samples =
                entry == kNoCurve ? 0 : sample_count(static_cast<std::size_t>(entries_[entry].uncompressed_size));
            // Decoding empty content writes nothing but NaN, here from the curve's end on: with 7
            // samples and a capacity of 10, the last 3 values. The min keeps the subspan in range
            // when the entry is longer than the row.
            const std::span<double> into = row(i);
            decode_curve({}, conversion_, into.subspan(std::min(samples, into.size())));
        }
    }
    return {};
}

Status read_curves_here(const DataArchive& archive, std::span<const EntryLocation> entries,
                        std::span<const std::size_t> curves, const ChannelConversion& conversion,
                        const CurveSlab& destination, FillTime fill, std::size_t* failed_curve) {
    CurveLoop loop(archive, entries, curves, conversion, destination, fill, kLongestHereRun);
    LoopOutcome outcome;
    loop.work(outcome);
    return loop.finish(std::span(&outcome, 1), failed_curve);
}

}  // namespace morv
