// Failures and errors of the end-to-end suite.
//
// A test fails by throwing TestFailure with the exact message it wants
// reported; the runner catches it on the test's thread. Operations that can
// go wrong (starting a process, waiting for it, reading a pipe) return their
// error as a value, an Error carrying the platform's description, and the
// test decides which message it fails with.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace harness {

class TestFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error as a value: the platform's description of what went wrong, for
// instance "No such file or directory".
struct Error {
    std::string description;
};

// Fails the current test with exactly this message.
[[noreturn]] void fail(const std::string& message);

// Fails with "<step>: <description of the error>".
[[noreturn]] void fail_step(std::string_view step, const Error& error);

// Fails with the generic text of a failed result, which carries the error.
[[noreturn]] void fail_generic(const Error& error);

// Exit-code assertion: on mismatch fails with a message that carries the
// step's message, the actual and the expected code.
void assert_exit_code(int actual, int expected, std::string_view message);

// Equality assertion without a message of its own (generic text with both values).
void assert_equal(int actual, int expected);

// Assertion without a message of its own (generic text naming the expression).
void assert_true(bool condition, std::string_view expression);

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

    // The value, or a failure "<step>: <error>".
    T expect(std::string_view step) && {
        if (!ok()) fail_step(step, error());
        return std::get<0>(std::move(state_));
    }
    // The value, or the generic failure carrying the error.
    T unwrap() && {
        if (!ok()) fail_generic(error());
        return std::get<0>(std::move(state_));
    }

private:
    std::variant<T, Error> state_;
};

struct Done {};
using Status = Expected<Done>;

}  // namespace harness
