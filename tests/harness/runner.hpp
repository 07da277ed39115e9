// The test runner: a static table of test cases, selection by name, one
// thread per test (at most N at once), captured output, reports, exit status.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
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

// A request to stop a run, made on another thread (the one that waits for a
// stop signal): no test starts after it; the tests that run go on to their
// end. Made once; later requests change nothing.
class StopRequest {
public:
    void request(int signal);
    // The signal of the request, or 0 while there is none.
    [[nodiscard]] int signal() const { return signal_.load(); }
    // For the runner: `wake` is called on the requesting thread when the
    // request comes; an empty function stops that.
    void on_request(std::function<void()> wake);

private:
    std::atomic<int> signal_{0};
    std::mutex mutex_;  // guards wake_, and holds off its clearing while it runs
    std::function<void()> wake_;
};

// What the program and the self-checks set beside the command line.
struct RunSettings {
    // How long a test runs before it is named once as running long.
    std::chrono::milliseconds notice_after{60'000};
    // A request that ends the run early, or none.
    StopRequest* stop = nullptr;
};

// Runs the runner over `tests` with the given arguments (without the program
// name), writing the report to `out` and errors to `err`. Returns 0 when every
// selected test passed (or nothing was selected, or --list/--help), 128 plus
// the signal when a stop was requested, else 101.
int run_tests(std::span<const TestCase* const> tests, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err, const RunSettings& settings = {});

// The program's test main: reads the process's command line, runs, returns
// when everything passed and ends the process with status 101 otherwise. On
// SIGINT or SIGTERM (posix) no further test starts, every child that the
// program started is killed and reaped, the tests still running end (their
// homes are removed as they do) and the process ends with 128 plus the
// signal; tests that have not ended 10 s after the signal have their homes
// removed for them.
void test_main_static(std::span<const TestCase* const> tests, int argc, char** argv);

}  // namespace harness
