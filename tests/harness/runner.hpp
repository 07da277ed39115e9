// The test runner: a static table of test cases, selection by name, one
// thread per test (at most N at once), captured output, reports, exit status.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

enum class ShouldPanic { no, yes, with_message };
enum class TestType { unit_test, integration_test, doc_test, unknown };

struct TestCase {
    std::string_view name;
    bool ignored = false;
    std::string_view ignore_message = {};  // empty: none
    std::string_view source_file;
    unsigned start_line = 0;
    unsigned start_col = 0;
    unsigned end_line = 0;
    unsigned end_col = 0;
    ShouldPanic should_panic = ShouldPanic::no;
    std::string_view expected_message = {};
    bool compile_fail = false;
    bool no_run = false;
    TestType test_type = TestType::integration_test;
    void (*testfn)() = nullptr;
};

// True when the table is in strictly ascending byte order of names (so
// sorted and unique); usable in static_assert.
template <std::size_t N>
constexpr bool is_sorted_unique(const TestCase* const (&tests)[N]) {
    for (std::size_t i = 1; i < N; ++i)
        if (!(tests[i - 1]->name < tests[i]->name)) return false;
    return true;
}

// Name of the environment variable that sets the default thread count.
inline constexpr std::string_view kThreadsEnv = "ZEB_TEST_THREADS";

// Runs the runner over `tests` with the given arguments (without the program
// name), writing the report to `out` and errors to `err`. Returns 0 when every
// selected test passed (or nothing was selected, or --list/--help), else 101.
int run_tests(std::span<const TestCase* const> tests, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err);

// The program's test main: reads the process's command line, runs, returns
// when everything passed and ends the process with status 101 otherwise.
void test_main_static(std::span<const TestCase* const> tests, int argc, char** argv);

}  // namespace harness
