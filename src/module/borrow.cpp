/*
 * Moves a shared atomic counter when a borrow is taken and back when it is destroyed; a refused
 * borrow sets a Python exception and leaves the counter as it was.
 */
#include "module/borrow.h"

#include "python_glue/python.h"

namespace morv::py {

std::optional<Borrow> Borrow::take(BorrowCounter& counter, BorrowKind kind) {
    if (kind == BorrowKind::Exclusive) {
        std::intptr_t expected = 0;
        if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return std::nullopt;
        }
        return Borrow(counter, kind);
    }
    // A failed exchange reloads `current`, so the -1 test runs again on the fresh value.
    std::intptr_t current = counter.load(std::memory_order_relaxed);
    do {
        if (current == -1) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return std::nullopt;
        }
    } while (
        !counter.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return Borrow(counter, kind);
}

Borrow::~Borrow() {
    // A moved-from borrow holds null; releasing here too would count it twice.
    if (counter_ == nullptr) return;
    if (kind_ == BorrowKind::Exclusive) {
        counter_->store(0, std::memory_order_release);
    } else {
        counter_->fetch_sub(1, std::memory_order_release);
    }
}

}  // namespace morv::py
