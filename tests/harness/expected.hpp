// Errors as values: what an operation that can go wrong gives back.
//
// The harness's lower layers (child processes, files, temporary directories)
// return an Error in place of a value and never end a test themselves; the
// test-facing steps of failure.hpp turn an error into a test failure with the
// message that the step needs.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace harness {

// What failed, for callers that answer some failures differently (a test ends
// with the generic failure when the output of a child it waits for cannot be
// read, with its step's message when the wait itself fails).
enum class ErrorKind { other, read, wait };

// An error as a value: the platform's description of what went wrong, for
// instance "No such file or directory".
struct Error {
    std::string description;
    ErrorKind kind = ErrorKind::other;
};

// The value of an operation that can fail, or its error.
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    [[nodiscard]] T& value() & { return std::get<0>(state_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
    [[nodiscard]] const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

struct Done {};
using Status = Expected<Done>;

// The same error, marked as of this kind.
[[nodiscard]] inline Error with_kind(Error error, ErrorKind kind) {
    error.kind = kind;
    return error;
}

}  // namespace harness
