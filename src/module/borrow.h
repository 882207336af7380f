// The borrow counter of a data-file object: 0 free, n > 0 shared borrows,
// -1 one exclusive borrow. Changed only atomically, so it stays right
// whichever thread takes or releases a borrow.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace morv::py {

using BorrowCounter = std::atomic<std::intptr_t>;

enum class BorrowKind { Shared, Exclusive };

class Borrow {
public:
    // Takes the borrow, or raises RuntimeError ("Already mutably borrowed" for
    // a shared one during an exclusive one, "Already borrowed" for an
    // exclusive one while any is held) and gives nothing.
    static std::optional<Borrow> take(BorrowCounter& counter, BorrowKind kind);

    Borrow(Borrow&& other) noexcept : counter_(other.counter_), kind_(other.kind_) { other.counter_ = nullptr; }
    Borrow& operator=(Borrow&&) = delete;
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow();

private:
    Borrow(BorrowCounter& counter, BorrowKind kind) : counter_(&counter), kind_(kind) {}
    BorrowCounter* counter_;
    BorrowKind kind_;
};

}  // namespace morv::py
