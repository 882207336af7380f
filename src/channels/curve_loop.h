// The one loop that reads curves: the entries a request names read, checked,
// decoded and converted into the rows of a slab, NaN after each curve's end.
// get_channel_data runs it on the calling thread; the batch reader shares it
// between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>

#include "archive/data_archive.h"
#include "channels/conversion.h"
#include "errors/result.h"

namespace morv {

// In a request, a curve that no entry holds: its row is all NaN.
inline constexpr std::size_t kNoCurve = std::numeric_limits<std::size_t>::max();

// Where the curves go: the i-th curve asked for at base + i * stride, its
// samples one after another, then NaN up to `capacity` values (samples beyond
// `capacity` are left out).
struct CurveSlab {
    double* base = nullptr;
    std::size_t stride = 0;    // values from one curve's start to the next
    std::size_t capacity = 0;  // values of each curve
};

// When the NaN after each curve's end is written: as the curve is read, or
// only once every curve has been read, so that a call that fails has written
// nothing but the samples it read (the slab of a channel is laid out by the
// recorded sizes, and one damaged size can space the curves far apart).
enum class FillTime { AsRead, AfterAll };

// What one thread's share of a request found: the failure of the lowest
// entry it read, or an exception that escaped (memory exhausted).
struct LoopOutcome {
    std::size_t failed_entry = kNoCurve;
    std::optional<ReaderError> failure;
    std::exception_ptr exception;
};

// One request: read, checked and decoded entries `curves` names (indices into
// `entries`, the entries in archive order, or kNoCurve), each into its row of
// `destination`. Any number of threads may work on it at once, each with an
// outcome of its own; they share nothing mutable but which runs of requests
// are taken and the lowest failing entry seen. Requests are taken in runs of
// `run_length`, whose entries lying one after another in the file come with
// one read.
class CurveLoop {
public:
    CurveLoop(const DataArchive& archive, std::span<const EntryLocation> entries, std::span<const std::size_t> curves,
              const ChannelConversion& conversion, const CurveSlab& destination, FillTime fill, std::size_t run_length);

    // Takes runs until none are left.
    void work(LoopOutcome& outcome);

    // The request's verdict once every thread's work has returned: the error
    // of the first failing entry among those asked for, in archive order
    // (and with `failed_curve`, the first of `curves` naming it), an
    // exception rethrown, or success, the fill written where it waited.
    Status finish(std::span<LoopOutcome> outcomes, std::size_t* failed_curve);

    std::size_t runs() const { return (curves_.size() + run_length_ - 1) / run_length_; }

private:
    class FirstFailure {
    public:
        bool beyond(std::size_t entry) const { return entry > lowest_.load(std::memory_order_relaxed); }
        void lower_to(std::size_t entry);

    private:
        std::atomic<std::size_t> lowest_{kNoCurve};
    };

    void read_run(class EntryReader& reader, std::size_t first, std::size_t last, std::vector<EntryLocation>& run,
                  LoopOutcome& outcome);
    std::span<double> row(std::size_t request) const;

    const DataArchive& archive_;
    std::span<const EntryLocation> entries_;
    std::span<const std::size_t> curves_;
    const ChannelConversion& conversion_;
    CurveSlab destination_;
    FillTime fill_;
    std::size_t run_length_;
    std::atomic<std::size_t> next_{0};
    FirstFailure failure_;
};

// A request read on the calling thread alone, in one pass. Its verdict is as
// CurveLoop::finish gives it.
Status read_curves_here(const DataArchive& archive, std::span<const EntryLocation> entries,
                        std::span<const std::size_t> curves, const ChannelConversion& conversion,
                        const CurveSlab& destination, FillTime fill, std::size_t* failed_curve = nullptr);

}  // namespace morv
