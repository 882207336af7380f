// Result<T>: a value or a ReaderError. Status: success or a ReaderError.
// Testing either (`if (result)`, MORV_TRY) asks whether it succeeded, never
// what value it holds.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/reader_error.h"

namespace morv {

template <typename T>
class [[nodiscard]] Result {
    // `if (result)` would test success, not the value: say what the two
    // answers mean with an enum of their own.
    static_assert(!std::is_same_v<std::remove_cv_t<T>, bool>, "no Result<bool>: use a named enum");

public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
    Result(ReaderError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
    template <typename E>
        requires std::is_constructible_v<ReaderError::Variant, E> && (!std::is_convertible_v<E, T>)
    Result(E error) : state_(std::in_place_index<1>, ReaderError(std::move(error))) {}  // NOLINT

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    ReaderError& error() & {
        assert(!ok());
        return std::get<1>(state_);
    }
    const ReaderError& error() const& {
        assert(!ok());
        return std::get<1>(state_);
    }
    ReaderError&& error() && {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

private:
    std::variant<T, ReaderError> state_;
};

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(ReaderError error) : error_(std::move(error)) {}  // NOLINT
    template <typename E>
        requires std::is_constructible_v<ReaderError::Variant, E>
    Status(E error) : error_(ReaderError(std::move(error))) {}  // NOLINT

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    ReaderError& error() & {
        assert(!ok());
        return *error_;
    }
    const ReaderError& error() const& {
        assert(!ok());
        return *error_;
    }
    ReaderError&& error() && {
        assert(!ok());
        return std::move(*error_);
    }

private:
    std::optional<ReaderError> error_;
};

}  // namespace morv

// Evaluates a Result or Status expression; on failure returns its error from
// the enclosing function.
#define MORV_TRY(expr)                                                     \
    do {                                                                   \
        auto morv_try_result_ = (expr);                                    \
        if (!morv_try_result_) return std::move(morv_try_result_).error(); \
    } while (0)

#define MORV_CONCAT_INNER(a, b) a##b
#define MORV_CONCAT(a, b) MORV_CONCAT_INNER(a, b)

// Binds the value of a Result expression to `decl`, or returns its error.
#define MORV_ASSIGN_OR_RETURN(decl, expr) MORV_ASSIGN_OR_RETURN_IMPL(MORV_CONCAT(morv_result_, __LINE__), decl, expr)
#define MORV_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
    auto tmp = (expr);                              \
    if (!tmp) return std::move(tmp).error();        \
    decl = std::move(tmp).value()
