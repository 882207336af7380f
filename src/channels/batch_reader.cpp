#include "channels/batch_reader.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace morv {

namespace {

// Requests are handed out in runs, so that entries that follow one another in
// the file are read together; runs of at most this many, and short enough
// that every thread takes about this many turns, so that the last runs taken
// leave no thread long alone at the end of a map of few, long curves.
constexpr std::size_t kLongestRun = 32;
constexpr std::size_t kTurnsPerThread = 32;

std::size_t run_length(std::size_t requests, unsigned threads) {
    if (threads <= 1) return kLongestRun;
    return std::clamp<std::size_t>(requests / (kTurnsPerThread * threads), 1, kLongestRun);
}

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

}  // namespace

Status read_curves(const DataArchive& archive, std::span<const EntryLocation> entries,
                   std::span<const std::size_t> curves, const ChannelConversion& conversion,
                   const CurveSlab& destination, unsigned threads, std::size_t* failed_curve) {
    CurveLoop loop(archive, entries, curves, conversion, destination, FillTime::AsRead,
                   run_length(curves.size(), threads));
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(loop.runs(), 1)) - 1;
    std::vector<LoopOutcome> outcomes(helpers + 1);
    {
        std::vector<JoiningThread> pool;
        pool.reserve(helpers);
        for (std::size_t t = 0; t < helpers; ++t) {
            try {
                pool.emplace_back([&loop, &outcome = outcomes[t + 1]] { loop.work(outcome); });
            } catch (const std::system_error&) {
                break;  // the threads there are do the work
            }
        }
        loop.work(outcomes[0]);
    }  // every thread is joined here
    return loop.finish(outcomes, failed_curve);
}

}  // namespace morv
