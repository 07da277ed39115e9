/*
 * Runs a table of cases that all go through the same check of the harness failure helpers. Each
 * case runs an action. When its message is empty, the action must return normally. Otherwise it
 * must throw harness::TestFailure whose what() equals the message exactly, line feeds and
 * indentation included. Together the cases fix the text formats that the helpers produce.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "failure.hpp"

namespace {

using harness::Error;
using harness::Expected;

// One row of the table; `what` labels the row in every failure message, since all rows share a
// single test body.
struct FailureCase {
    const char* what;
    std::function<void()> action;
    std::string message;  // empty: must not throw
};

class FailureMessage : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureMessage, CarriesTheExactText) {
    const FailureCase& c = GetParam();
    if (c.message.empty()) {
        EXPECT_NO_THROW(c.action()) << c.what;
        return;
    }
    // If the action returns, the row fails but the run goes on; any exception other than
    // TestFailure escapes and is reported by gtest as an uncaught exception.
    try {
        c.action();
        ADD_FAILURE() << c.what << ": did not throw";
    } catch (const harness::TestFailure& failure) {
        // what() gives a const char*, and it is compared with std::string's operator==, so the
        // text is compared, not the pointer.
        EXPECT_EQ(failure.what(), c.message) << c.what;
    }
}

// The rows fix these formats. A step failure is the step, ": " and the description. The generic
// failure is "called unwrap on an error: " and the description. An exit code mismatch adds two
// indented lines, actual then expected. An equality mismatch puts "left:" and "right:" on separate
// lines, aligned. For expect_collected, a read error gives the generic text while a wait error
// gives the step text. The value rows also check the returned value with an EXPECT_EQ inside the
// action.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureMessage,
    testing::Values(
        FailureCase{"fail", [] { harness::fail("exactly this"); }, "exactly this"},
        FailureCase{
            "fail_step",
            [] { harness::fail_step("failed to run zeb", Error{"No such file or directory"}); },
            "failed to run zeb: No such file or directory"},
        FailureCase{"fail_generic", [] { harness::fail_generic(Error{"Broken pipe"}); },
                    "called unwrap on an error: Broken pipe"},
        FailureCase{"exit code mismatch", [] { harness::assert_exit_code(1, 0, "setup failed"); },
                    "setup failed\n  actual exit code: 1\n  expected exit code: 0"},
        FailureCase{"exit code mismatch with -1", [] { harness::assert_exit_code(-1, 2, "poll"); },
                    "poll\n  actual exit code: -1\n  expected exit code: 2"},
        FailureCase{"exit code match", [] { harness::assert_exit_code(3, 3, "unused"); }, ""},
        FailureCase{"equality mismatch", [] { harness::assert_equal(1, 0); },
                    "assertion `left == right` failed\n  left: 1\n right: 0"},
        FailureCase{"equality match", [] { harness::assert_equal(7, 7); }, ""},
        FailureCase{"assertion false", [] { harness::assert_true(false, "ready.exists()"); },
                    "assertion failed: ready.exists()"},
        FailureCase{"assertion true", [] { harness::assert_true(true, "x"); }, ""},
        FailureCase{"expect on an error",
                    [] {
                        (void)harness::expect(Expected<int>(Error{"Permission denied"}),
                                              "write failed");
                    },
                    "write failed: Permission denied"},
        FailureCase{"unwrap on an error",
                    [] { (void)harness::unwrap(Expected<int>(Error{"gone"})); },
                    "called unwrap on an error: gone"},
        FailureCase{"unwrap on a value", [] { EXPECT_EQ(harness::unwrap(Expected<int>(5)), 5); },
                    ""},
        // A wait that collects output: a failed read ends the test with the
        // generic failure, a failed wait with the step's message.
        FailureCase{"collected, read failed",
                    [] {
                        (void)harness::expect_collected(
                            Expected<int>(Error{"Broken pipe", harness::ErrorKind::read}),
                            "failed to wait for poll");
                    },
                    "called unwrap on an error: Broken pipe"},
        FailureCase{"collected, wait failed",
                    [] {
                        (void)harness::expect_collected(
                            Expected<int>(Error{"No child processes", harness::ErrorKind::wait}),
                            "failed to wait for poll");
                    },
                    "failed to wait for poll: No child processes"},
        FailureCase{"collected, a value",
                    [] { EXPECT_EQ(harness::expect_collected(Expected<int>(7), "unused"), 7); },
                    ""}));

}  // namespace
