// Test failures: the test-facing steps of the suite.
//
// A test fails by throwing TestFailure with the exact message it wants
// reported; the runner catches it on the test's thread. Operations below the
// tests (starting a process, waiting for it, reading a pipe, writing a file)
// return their errors as values (expected.hpp); the steps here decide which
// message a test fails with.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "expected.hpp"

namespace harness {

class TestFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

// The value, or a failure "<step>: <error>".
template <class T>
T expect(Expected<T>&& result, std::string_view step) {
    if (!result.ok()) fail_step(step, result.error());
    return std::move(result).value();
}

// The value, or the generic failure carrying the error.
template <class T>
T unwrap(Expected<T>&& result) {
    if (!result.ok()) fail_generic(result.error());
    return std::move(result).value();
}

// The value of a wait that collects a child's output, or a failure: the
// generic one when reading the output failed, "<step>: <error>" when the
// wait itself did.
template <class T>
T expect_collected(Expected<T>&& result, std::string_view step) {
    if (!result.ok() && result.error().kind == ErrorKind::read) fail_generic(result.error());
    return expect(std::move(result), step);
}

}  // namespace harness
