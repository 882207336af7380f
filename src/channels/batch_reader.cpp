#include "channels/batch_reader.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive/entry_reader.h"
#include "channels/decoding.h"

namespace morv {

namespace {

// Requests are handed out in runs of this many, so that threads take turns
// on a map of a few curves and read entries that follow one another together.
constexpr std::size_t kRunLength = 32;

// A thread joined when it goes out of scope, as std::jthread is; not every
// standard library this builds with has that yet.
class JoiningThread {
public:
    template <typename Work>
    explicit JoiningThread(Work&& work) : thread_(std::forward<Work>(work)) {}
    JoiningThread(JoiningThread&&) noexcept = default;
    JoiningThread& operator=(JoiningThread&&) = delete;
    ~JoiningThread() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The failure of the entry with the lowest archive index seen so far, shared
// by the threads: an entry further on than a known failure need not be read.
class FirstFailure {
public:
    bool beyond(std::size_t entry) const { return entry > lowest_.load(std::memory_order_relaxed); }

    void lower_to(std::size_t entry) {
        std::size_t seen = lowest_.load(std::memory_order_relaxed);
        while (entry < seen && !lowest_.compare_exchange_weak(seen, entry, std::memory_order_relaxed)) {}
    }

private:
    std::atomic<std::size_t> lowest_{kNoCurve};
};

// What one thread found: the failure of the lowest entry it read, or an
// exception that escaped (memory exhausted).
struct ThreadOutcome {
    std::size_t failed_entry = kNoCurve;
    std::optional<ReaderError> failure;
    std::exception_ptr exception;
};

class Batch {
public:
    Batch(const DataArchive& archive, std::span<const EntryLocation> entries, std::span<const std::size_t> curves,
          const ChannelConversion& conversion, const CurveSlab& destination)
        : archive_(archive), entries_(entries), curves_(curves), conversion_(conversion), destination_(destination) {}

    // Takes runs of requests until none are left.
    void work(ThreadOutcome& outcome) {
        try {
            EntryReader reader(archive_);
            std::vector<EntryLocation> run;
            for (;;) {
                const std::size_t first = next_.fetch_add(kRunLength, std::memory_order_relaxed);
                if (first >= curves_.size()) return;
                read_run(reader, first, std::min(first + kRunLength, curves_.size()), run, outcome);
            }
        } catch (...) {
            outcome.exception = std::current_exception();
            // Nothing more is worth reading once the call will fail anyway.
            next_.store(curves_.size(), std::memory_order_relaxed);
        }
    }

private:
    void read_run(EntryReader& reader, std::size_t first, std::size_t last, std::vector<EntryLocation>& run,
                  ThreadOutcome& outcome) {
        // The run's entries in the order they are read, so that those lying
        // one after another in the file come with one read.
        run.clear();
        for (std::size_t i = first; i < last; ++i) {
            if (curves_[i] != kNoCurve) run.push_back(entries_[curves_[i]]);
        }
        std::size_t next_in_run = 0;
        for (std::size_t i = first; i < last; ++i) {
            const std::span<double> row(destination_.base + i * destination_.stride, destination_.capacity);
            const std::size_t entry = curves_[i];
            if (entry == kNoCurve) {
                decode_curve({}, conversion_, row);
                continue;
            }
            ++next_in_run;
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
            decode_curve(*content, conversion_, row);
        }
    }

    const DataArchive& archive_;
    std::span<const EntryLocation> entries_;
    std::span<const std::size_t> curves_;
    const ChannelConversion& conversion_;
    CurveSlab destination_;
    std::atomic<std::size_t> next_{0};
    FirstFailure failure_;
};

}  // namespace

Status read_curves(const DataArchive& archive, std::span<const EntryLocation> entries,
                   std::span<const std::size_t> curves, const ChannelConversion& conversion,
                   const CurveSlab& destination, unsigned threads, std::size_t* failed_curve) {
    Batch batch(archive, entries, curves, conversion, destination);
    const std::size_t runs = (curves.size() + kRunLength - 1) / kRunLength;
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(runs, 1)) - 1;
    std::vector<ThreadOutcome> outcomes(helpers + 1);
    {
        std::vector<JoiningThread> pool;
        pool.reserve(helpers);
        for (std::size_t t = 0; t < helpers; ++t) {
            try {
                pool.emplace_back([&batch, &outcome = outcomes[t + 1]] { batch.work(outcome); });
            } catch (const std::system_error&) {
                break;  // the threads there are do the work
            }
        }
        batch.work(outcomes[0]);
    }  // every thread is joined here

    ThreadOutcome* first = nullptr;
    for (ThreadOutcome& outcome : outcomes) {
        if (outcome.exception) std::rethrow_exception(outcome.exception);
        if (outcome.failure && (first == nullptr || outcome.failed_entry < first->failed_entry)) first = &outcome;
    }
    if (first == nullptr) return {};
    if (failed_curve != nullptr) {
        *failed_curve =
            static_cast<std::size_t>(std::find(curves.begin(), curves.end(), first->failed_entry) - curves.begin());
    }
    return std::move(*first->failure);
}

}  // namespace morv
