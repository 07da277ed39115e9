/*
 * Builds the exact messages of the test-facing steps and throws each as TestFailure through fail,
 * the only exit from a test here; the assertions return quietly on success.
 */
#include "failure.hpp"

#include <string>

namespace harness {

void fail(const std::string& message) {
    throw TestFailure(message);
}

void fail_step(std::string_view step, const Error& error) {
    std::string message(step);
    message += ": ";
    message += error.description;
    fail(message);
}

void fail_generic(const Error& error) {
    fail("called unwrap on an error: " + error.description);
}

void assert_exit_code(int actual, int expected, std::string_view message) {
    if (actual == expected) return;
    std::string text(message);
    // For actual 3 and expected 0 the text gains "\n  actual exit code: 3\n  expected exit code:
    // 0" below the step's message.
    text += "\n  actual exit code: " + std::to_string(actual);
    text += "\n  expected exit code: " + std::to_string(expected);
    fail(text);
}

void assert_equal(int actual, int expected) {
    if (actual == expected) return;
    fail("assertion `left == right` failed\n  left: " + std::to_string(actual) +
         "\n right: " + std::to_string(expected));
}

void assert_true(bool condition, std::string_view expression) {
    if (condition) return;
    fail("assertion failed: " + std::string(expression));
}

}  // namespace harness
