/*
 * Tests harness::run_tests and harness::test_main_static by building tables of TestCase pointers
 * around small test functions, running them against string streams, and checking the exit status,
 * the report text and side effects. The helpers lines_of, reported and is_summary_time_line read
 * the pretty report, while code_points and xml_can_carry check the JUnit output. Global atomics
 * carry state between the test functions and the gtest cases, which reset them before each run.
 * Cases that set ZEB_TEST_THREADS remove it right after the run, so it cannot reach later cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "failure.hpp"
#include "runner.hpp"

namespace {

using harness::TestCase;

// Sets or (with nullptr) removes a variable of this test process.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
    (void)::_putenv_s(name, value ? value : "");
#else
    // setenv with overwrite 1 replaces any existing value. The Windows branch passes an empty
    // value where this branch unsets.
    if (value)
        (void)::setenv(name, value, 1);
    else
        (void)::unsetenv(name);
#endif
}

// Splits on '\n'. A trailing newline adds no empty last element, so "a\nb\n" gives {"a","b"} and
// "" gives {}. The checks on lines.back() rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Names of the tests a pretty report says ended, in report order.
std::vector<std::string> reported(const std::string& report) {
    // Keeps only lines of the form "test NAME ... OUTCOME" whose outcome is exactly ok, FAILED or
    // ignored. Example: "test alpha ... ok" has dots = 10, so the name is substr(5, 5) = "alpha"
    // and the outcome is substr(15) = "ok". Other lines, such as the long-running notice, are
    // skipped.
    std::vector<std::string> names;
    for (const std::string& l : lines_of(report)) {
        const std::size_t dots = l.find(" ... ");
        if (!l.starts_with("test ") || dots == std::string::npos) continue;
        const std::string outcome = l.substr(dots + 5);
        if (outcome == "ok" || outcome == "FAILED" || outcome == "ignored")
            names.push_back(l.substr(5, dots - 5));
    }
    return names;
}

// "filtered out: N; finished in <seconds with two decimals>s"
bool is_summary_time_line(const std::string& line, std::size_t filtered) {
    // The seconds must be digits with a single dot and exactly two digits after it. Example with
    // filtered = 0: "filtered out: 0; finished in 1.25s" gives "1.25", dot = 1 and size 4 = dot +
    // 3, so it is accepted. "1.2s" and ".25s" are refused.
    const std::string head = "filtered out: " + std::to_string(filtered) + "; finished in ";
    if (!line.starts_with(head) || !line.ends_with("s")) return false;
    const std::string seconds = line.substr(head.size(), line.size() - head.size() - 1);
    const std::size_t dot = seconds.find('.');
    return dot != std::string::npos && dot > 0 && seconds.size() == dot + 3 &&
           std::all_of(seconds.begin(), seconds.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Exit status plus everything the runner wrote to its report and error streams in one call.
struct RunnerRun {
    int status;
    std::string out;
    std::string err;
};

// Each call gets fresh string streams, so no report or error text carries over between runs. The
// const TestCase* arrays convert to the span.
RunnerRun run(std::span<const TestCase* const> tests, const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = harness::run_tests(tests, args, out, err);
    return {status, out.str(), err.str()};
}

void passes() {}
void fails() {
    // This text is searched for in the failure section. Its "2 messages" part is also the expected
    // message of must_fail below.
    harness::fail("expected 2 messages, got 1");
}
void prints_and_passes() {
    std::cout << "chatter from a passing test\n";
}
// Writes to both std::cout and std::cerr, so the capture of both streams is checked.
void prints_and_fails() {
    std::cout << "chatter from a failing test\n";
    std::cerr << "its error stream\n";
    harness::fail("it broke");
}
void throws_standard() {
    throw std::runtime_error("out of range somewhere");
}
void throws_other() {
    // A thrown int has no what(), so the report must fall back to a fixed text.
    throw 42;
}

// Sets only name and testfn. Every other field keeps the TestCase default, which the JUnit listing
// case expects to show as an empty file, zero positions and kind "integration".
TestCase make(std::string_view name, void (*fn)()) {
    TestCase t;
    t.name = name;
    t.testfn = fn;
    return t;
}

// ---- selection ----------------------------------------------------------

const TestCase kAlpha = make("alpha", passes);
const TestCase kAlphaBeta = make("alpha_beta", passes);
const TestCase kBeta = make("beta", passes);
const TestCase kGamma = make("gamma", passes);
// "alpha" is a prefix of "alpha_beta" and "beta" is inside it, so substring and exact filtering
// select different sets.
const TestCase* const kNamed[] = {&kAlpha, &kAlphaBeta, &kBeta, &kGamma};

// selected is in table order, which here is also sorted order. The listing test compares it
// unsorted; the run test sorts the reported names first.
struct SelectionCase {
    std::vector<std::string> args;
    std::vector<std::string> selected;
};

class Selection : public testing::TestWithParam<SelectionCase> {};

// --list is appended after the case's own words, so option position must not matter. In {"alph",
// "--exact"}, for example, --exact follows the filter.
TEST_P(Selection, ListPrintsExactlyTheSelectedNames) {
    std::vector<std::string> args = GetParam().args;
    args.push_back("--list");
    const RunnerRun r = run(kNamed, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out), GetParam().selected);
    EXPECT_EQ(r.err, "");
}

// Example: {"alpha"} selects 2 of the 4 tests, so the report must contain "filtered out: 2;".
TEST_P(Selection, RunsExactlyTheSelectedTests) {
    const RunnerRun r = run(kNamed, GetParam().args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> ran = reported(r.out);  // in the order they ended
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, GetParam().selected);
    const std::size_t filtered = std::size(kNamed) - GetParam().selected.size();
    EXPECT_NE(r.out.find("filtered out: " + std::to_string(filtered) + ";"), std::string::npos)
        << r.out;
}

// Filters are substrings and any match selects a test: "beta" and "gam" together give alpha_beta,
// beta and gamma. --exact requires the whole name. --skip drops substring matches, can be
// repeated, and with --exact drops only exact names. A filter that matches nothing still gives
// status 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    testing::Values(SelectionCase{{}, {"alpha", "alpha_beta", "beta", "gamma"}},
                    SelectionCase{{"alpha"}, {"alpha", "alpha_beta"}},
                    SelectionCase{{"beta", "gam"}, {"alpha_beta", "beta", "gamma"}},
                    SelectionCase{{"--exact", "alpha"}, {"alpha"}},
                    SelectionCase{{"alph", "--exact"}, {}},
                    SelectionCase{{"--skip", "beta"}, {"alpha", "gamma"}},
                    SelectionCase{{"alpha", "--skip", "beta"}, {"alpha"}},
                    SelectionCase{{"--skip", "alpha", "--skip", "gamma"}, {"beta"}},
                    SelectionCase{{"--exact", "--skip", "alpha"}, {"alpha_beta", "beta", "gamma"}},
                    SelectionCase{{"nothing-like-this"}, {}}));

// ---- command lines it refuses ---------------------------------------------

std::atomic<int> g_calls{0};
// Any call means the runner started a test it should have refused to run.
void counts_calls() {
    ++g_calls;
}
const TestCase kCounted = make("counted", counts_calls);
const TestCase* const kCountedTable[] = {&kCounted};

class BadCommandLine : public testing::TestWithParam<std::vector<std::string>> {};

// g_calls is shared across parameters, so it is zeroed first. The first error line must be
// followed by usage text, and the line after it must not start with "error".
TEST_P(BadCommandLine, OneErrorLineThenUsageAndStatus101) {
    g_calls = 0;
    const RunnerRun r = run(kCountedTable, GetParam());
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(g_calls, 0) << "nothing may run";
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("error: ")) << lines[0];
    EXPECT_FALSE(lines[1].starts_with("error")) << "exactly one error line:\n" << r.err;
    EXPECT_NE(r.err.find("--test-threads"), std::string::npos) << "usage expected:\n" << r.err;
}

// Covers an unknown option; thread counts of zero, a word, a negative number or none; an unknown
// format; and --format and --skip without their operands.
INSTANTIATE_TEST_SUITE_P(Table, BadCommandLine,
                         testing::Values(std::vector<std::string>{"--bogus"},
                                         std::vector<std::string>{"--test-threads", "0"},
                                         std::vector<std::string>{"--test-threads", "many"},
                                         std::vector<std::string>{"--test-threads", "-2"},
                                         std::vector<std::string>{"--test-threads"},
                                         std::vector<std::string>{"--format", "xml"},
                                         std::vector<std::string>{"--format"},
                                         std::vector<std::string>{"--skip"}));

// Options begin with '-' on every platform (a Windows command-line library
// may accept "/name" too): a word with a slash is a filter like any other.
TEST(RunnerCommandLine, SlashWordsAreFiltersNotOptions) {
    // Every word here is taken as a filter that matches "counted" nowhere, so the run selects
    // nothing. {"/exact", "/x"} shows "/exact" is not read as --exact.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/foo"}, std::vector<std::string>{"/list"},
          std::vector<std::string>{"/help"}, std::vector<std::string>{"/?"},
          std::vector<std::string>{"/test-threads:2"}, std::vector<std::string>{"/exact", "/x"}}) {
        g_calls = 0;
        const RunnerRun r = run(kCountedTable, args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_TRUE(r.out.starts_with("running 0 tests\n")) << args[0] << "\n" << r.out;
        EXPECT_EQ(g_calls, 0) << args[0];
    }
}

// Help goes to the report stream with status 0, not to the error stream.
TEST(RunnerHelp, PrintsUsageAndRunsNothing) {
    g_calls = 0;
    const RunnerRun r = run(kCountedTable, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--nocapture"), std::string::npos) << r.out;
    EXPECT_EQ(g_calls, 0);
}

TEST(RunnerThreadsEnvironment, BadValueIsRefused) {
    g_calls = 0;
    // The variable is removed before any expectation, so a failure here cannot leave it set for
    // later cases.
    set_env("ZEB_TEST_THREADS", "zero");
    const RunnerRun r = run(kCountedTable, {});
    set_env("ZEB_TEST_THREADS", nullptr);
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(g_calls, 0);
}

// ---- outcomes and reports ---------------------------------------------------

const TestCase kA = make("a_passes", passes);
const TestCase kB = make("b_prints_and_fails", prints_and_fails);
const TestCase kC = make("c_prints_and_passes", prints_and_passes);
const TestCase kD = make("d_fails", fails);
const TestCase kE = make("e_passes", passes);
// Two failing and three passing tests. The letter prefixes make sorted order equal table order.
const TestCase* const kMixed[] = {&kA, &kB, &kC, &kD, &kE};

TEST(RunnerReport, FailingTestsDoNotStopTheOthers) {
    // With two threads, one failure must not keep the other tests from ending. Any failure makes
    // the status 101.
    const RunnerRun r = run(kMixed, {"--test-threads", "2"});
    EXPECT_EQ(r.status, 101);
    std::vector<std::string> names = reported(r.out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a_passes", "b_prints_and_fails",
                                               "c_prints_and_passes", "d_fails", "e_passes"}));
    EXPECT_NE(r.out.find("test b_prints_and_fails ... FAILED\n"), std::string::npos);
    EXPECT_NE(r.out.find("test e_passes ... ok\n"), std::string::npos);

    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "running 5 tests");
    EXPECT_EQ(lines.back(), "result: 3 passed, 2 failed");
    // The time line comes second to last with 0 filtered, just before the result line.
    EXPECT_TRUE(is_summary_time_line(lines[lines.size() - 2], 0)) << lines[lines.size() - 2];
}

TEST(RunnerReport, FailureShowsMessageAndOnlyThatTestsOutput) {
    const RunnerRun r = run(kMixed, {});
    // Everything from "\nfailures:\n" on is the failures section. The text before it holds the
    // progress lines.
    const std::size_t section = r.out.find("\nfailures:\n");
    ASSERT_NE(section, std::string::npos) << r.out;
    const std::string failures = r.out.substr(section);
    EXPECT_NE(failures.find("it broke"), std::string::npos) << failures;
    EXPECT_NE(failures.find("expected 2 messages, got 1"), std::string::npos) << failures;
    EXPECT_NE(failures.find("chatter from a failing test\n"), std::string::npos) << failures;
    EXPECT_NE(failures.find("its error stream\n"), std::string::npos) << failures;
    // A passing test's captured output is dropped, not printed anywhere.
    EXPECT_EQ(r.out.find("chatter from a passing test"), std::string::npos) << r.out;
    // The captured output stays out of the progress lines.
    EXPECT_EQ(r.out.substr(0, section).find("chatter"), std::string::npos) << r.out;
}

const TestCase kStd = make("throws_standard", throws_standard);
const TestCase kOther = make("throws_other", throws_other);
// kOther comes first, so a non-standard exception must not stop the next test from running.
const TestCase* const kThrowing[] = {&kOther, &kStd};

// A std::exception contributes its what() text, and both throwing tests count as failed.
TEST(RunnerReport, AnyExceptionFailsTheTestWithItsText) {
    const RunnerRun r = run(kThrowing, {});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.out.find("out of range somewhere"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test threw a non-standard exception"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "result: 0 passed, 2 failed");
}

TEST(RunnerReport, NothingSelectedStillEndsWithTheSummary) {
    // Nothing matches, yet the report keeps its header, its time line with all 5 filtered and the
    // result line, with status 0.
    const RunnerRun r = run(kMixed, {"no_such_test"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "running 0 tests");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("filtered out: 5; finished in "));
    EXPECT_EQ(lines.back(), "result: 0 passed, 0 failed");
}

TEST(RunnerReport, UnwritableReportGivesStatus101AndSaysWhy) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--list"}, {"--help"}}) {
        std::ostringstream out;
        std::ostringstream err;
        // With badbit set, every write to out fails from the start. Each mode (run, --list and
        // --help) must then give 101 and exactly this one error line.
        out.setstate(std::ios::badbit);
        EXPECT_EQ(harness::run_tests(kNamed, args, out, err), 101);
        EXPECT_EQ(err.str(),
                  "error: the report could not be written to standard output (it is closed or "
                  "full)\n");
    }
}

// A stream buffer that takes `room` bytes, then refuses every write.
class FillingBuffer : public std::streambuf {
public:
    // No put area is set, so every character reaches overflow.
    explicit FillingBuffer(std::size_t room) : room_(room) {}
    // The bytes accepted so far.
    std::string taken;

protected:
    // An eof argument carries no character, so it is answered with success. Once room characters
    // are kept, eof is returned, and the ostream turns that into badbit. Example: with room 20,
    // the first 20 characters are kept and the 21st is refused.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (taken.size() >= room_) return traits_type::eof();
        taken.push_back(traits_type::to_char_type(c));
        return c;
    }

private:
    std::size_t room_;
};

// An exception on the runner's own thread (here: a report stream that throws
// once it is full) is a failed run with its message, after every test that
// was running has ended.
TEST(RunnerReport, ExceptionOutsideTheTestsGivesStatus101AndItsMessage) {
    // Room 0 makes the very first write fail, and 20 and 60 make a later write fail. A failure at
    // each point must still end in 101 and a single error line.
    for (const std::size_t room : {std::size_t{0}, std::size_t{20}, std::size_t{60}}) {
        FillingBuffer buffer(room);
        std::ostream out(&buffer);
        // The exception mask turns the refused write into a thrown exception instead of a silently
        // set flag.
        out.exceptions(std::ios::badbit | std::ios::failbit);
        std::ostringstream err;
        EXPECT_EQ(harness::run_tests(kMixed, {}, out, err), 101) << room;
        const std::string said = err.str();
        EXPECT_TRUE(said.starts_with("error: ")) << room << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

TEST(RunnerMainDeathTest, ExceptionOutsideTheTestsEndsTheProcessWith101) {
    // The "threadsafe" style starts the child by running the test binary again, which suits a
    // runner that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char program[] = "native_zeb";
    // Only the program name, so the default run with no options.
    char* argv[] = {program, nullptr};
    // In the child, std::cout throws on its first write. test_main_static must end the process
    // with 101 and write "error: " to stderr. If it returns instead, std::exit(0) makes the
    // expectation fail.
    EXPECT_EXIT(
        {
            FillingBuffer buffer(0);
            std::cout.rdbuf(&buffer);
            std::cout.exceptions(std::ios::badbit);
            harness::test_main_static(kNamed, 1, argv);
            std::exit(0);
        },
        testing::ExitedWithCode(101), "error: ");
}

// ignored_one is never run, so its failing body is not seen. must_fail passes because its failure
// text contains "2 messages". wrong_text fails because its text lacks "3 messages". did_not_fail
// fails because ShouldPanic::yes requires a failure. Ignored tests count as neither passed nor
// failed, hence 1 and 2.
TEST(RunnerReport, IgnoredAndExpectedFailures) {
    TestCase ignored = make("ignored_one", fails);
    ignored.ignored = true;
    TestCase must_fail = make("must_fail", fails);
    must_fail.should_panic = harness::ShouldPanic::with_message;
    must_fail.expected_message = "2 messages";
    TestCase wrong_text = make("wrong_text", fails);
    wrong_text.should_panic = harness::ShouldPanic::with_message;
    wrong_text.expected_message = "3 messages";
    TestCase did_not_fail = make("did_not_fail", passes);
    did_not_fail.should_panic = harness::ShouldPanic::yes;
    const TestCase* const table[] = {&did_not_fail, &ignored, &must_fail, &wrong_text};
    const RunnerRun r = run(table, {});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.out.find("test ignored_one ... ignored\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test must_fail ... ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test wrong_text ... FAILED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test did_not_fail ... FAILED\n"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "result: 1 passed, 2 failed");
}

// ---- capture ------------------------------------------------------------

// Points std::cout at a string for its lifetime, as a terminal stand-in.
class CoutToString {
public:
    // text_ is declared before old_, so it is built before old_'s initializer calls its rdbuf().
    // The destructor puts back the buffer std::cout had before.
    CoutToString() : old_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CoutToString() { std::cout.rdbuf(old_); }
    std::string text() const { return text_.str(); }
    std::streambuf* buffer() { return text_.rdbuf(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

TEST(RunnerCapture, NocaptureLetsOutputThroughAndCaptureKeepsItBack) {
    const TestCase* const table[] = {&kB};
    // In both modes, std::cout must end up pointing at the buffer it had before the run. Only with
    // --nocapture does the chatter reach that buffer; otherwise it appears only in the report.
    for (const bool nocapture : {false, true}) {
        CoutToString terminal;
        std::vector<std::string> args;
        if (nocapture) args.push_back("--nocapture");
        const RunnerRun r = run(table, args);
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(std::cout.rdbuf(), terminal.buffer()) << "the original streambuf is back";
        const bool on_terminal =
            terminal.text().find("chatter from a failing test") != std::string::npos;
        const bool in_report = r.out.find("chatter from a failing test") != std::string::npos;
        EXPECT_EQ(on_terminal, nocapture) << terminal.text();
        EXPECT_EQ(in_report, !nocapture) << r.out;
    }
}

// Each test prints its own thread id 200 times and fails with that id, so the failure message says
// which lines its captured output should hold.
void prints_its_name_many_times() {
    std::ostringstream mine;
    mine << "thread " << std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) std::cout << mine.str() << '\n';
    harness::fail(mine.str());
}

TEST(RunnerCapture, ConcurrentTestsKeepTheirOwnOutput) {
    const TestCase t1 = make("t1", prints_its_name_many_times);
    const TestCase t2 = make("t2", prints_its_name_many_times);
    const TestCase t3 = make("t3", prints_its_name_many_times);
    const TestCase t4 = make("t4", prints_its_name_many_times);
    const TestCase* const table[] = {&t1, &t2, &t3, &t4};
    const RunnerRun r = run(table, {"--test-threads", "4"});
    // Each failure message names the thread; its captured output must be
    // that same thread's lines and nothing else.
    for (const char* name : {"t1", "t2", "t3", "t4"}) {
        // Finds the failure message, which starts with "thread ", right after the "---- t1 ----"
        // header.
        const std::string header = "\n---- " + std::string(name) + " ----\nthread ";
        const std::size_t at = r.out.find(header);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::size_t own_end = r.out.find('\n', at + header.size());
        // Steps back over "thread " so own holds the whole "thread <id>" message line.
        const std::size_t own_start = at + header.size() - std::string("thread ").size();
        const std::string own = r.out.substr(own_start, own_end - own_start);
        std::string block = "---- " + std::string(name) + " captured output ----\n";
        for (int i = 0; i < 200; ++i) block += own + "\n";
        // The captured block must be exactly 200 of this thread's own lines followed by a blank
        // line, so any line from another thread makes it differ.
        EXPECT_EQ(r.out.substr(own_end + 1, block.size() + 1), block + "\n") << name << ":\n"
                                                                             << r.out;
    }
}

// ---- parallelism ----------------------------------------------------------

std::atomic<int> g_now{0};
std::atomic<int> g_peak{0};
std::atomic<int> g_expected_peak{0};
// Waits (a few seconds at most, for slow sanitizer builds) until as many tests
// as expected run together, then stays a little longer so that a runner
// starting one too many would be seen.
void overlaps() {
    // Counts this test as running and raises g_peak to that count. On failure,
    // compare_exchange_weak reloads peak, so the loop ends once g_peak is at least mine.
    const int mine = ++g_now;
    int peak = g_peak.load();
    while (mine > peak && !g_peak.compare_exchange_weak(peak, mine)) {
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms for up to 5 s until the expected number run together. The extra 100 ms lets
    // a test started beyond the limit overlap and push g_peak too high.
    while (g_peak < g_expected_peak && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --g_now;
}

struct ThreadsCase {
    std::vector<std::string> args;
    const char* env;  // ZEB_TEST_THREADS, or nullptr
    // The largest number of tests expected to run at the same moment.
    int peak;
};

class Threads : public testing::TestWithParam<ThreadsCase> {};

TEST_P(Threads, AtMostNTestsRunAtOnce) {
    const TestCase t[] = {make("o1", overlaps), make("o2", overlaps), make("o3", overlaps),
                          make("o4", overlaps), make("o5", overlaps), make("o6", overlaps)};
    const TestCase* const table[] = {&t[0], &t[1], &t[2], &t[3], &t[4], &t[5]};
    // Both peaks are set before the run, because the test functions read them while it is in
    // progress.
    g_peak = 0;
    g_expected_peak = GetParam().peak;
    if (GetParam().env) set_env("ZEB_TEST_THREADS", GetParam().env);
    const RunnerRun r = run(table, GetParam().args);
    set_env("ZEB_TEST_THREADS", nullptr);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(g_peak, GetParam().peak);
}

// Covers the option alone, the variable alone, and both at once: --test-threads 6 with the
// variable at 1 must give 6.
INSTANTIATE_TEST_SUITE_P(Table, Threads,
                         testing::Values(ThreadsCase{{"--test-threads", "1"}, nullptr, 1},
                                         ThreadsCase{{"--test-threads", "3"}, nullptr, 3},
                                         ThreadsCase{{}, "2", 2},
                                         ThreadsCase{{"--test-threads", "6"}, "1", 6}));

// ---- JUnit ------------------------------------------------------------------

void fails_with_markup() {
    // The expected message attribute ends right after the escaped first line, with no "second
    // line" in it.
    harness::fail("expected <a> & \"b\", got 'c'\nsecond line");
}
void prints_markup() {
    // The expected text shows the closing tag and ampersand escaped. Each of the last two bytes
    // becomes the same three-byte sequence.
    std::cout << "</system-out> & \x01 \xff\n";
    harness::fail("x");
}

// The JUnit report must be only XML on standard output, with no progress or result lines, and must
// still give 101.
TEST(RunnerJunit, ReportIsEscapedXmlOnStandardOutput) {
    const TestCase ok = make("fine", passes);
    const TestCase markup = make("markup", fails_with_markup);
    const TestCase printing = make("printing", prints_markup);
    const TestCase* const table[] = {&ok, &markup, &printing};
    const RunnerRun r = run(table, {"--format", "junit"});
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.out.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("</testsuite>\n</testsuites>\n")) << r.out;
    EXPECT_NE(r.out.find("tests=\"3\" failures=\"2\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name=\"fine\""), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(
            "<failure message=\"expected &lt;a&gt; &amp; &quot;b&quot;, got &apos;c&apos;\">"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(
                  "<system-out>&lt;/system-out&gt; &amp; \xEF\xBF\xBD \xEF\xBF\xBD\n</system-out>"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("running"), std::string::npos) << "only XML on standard output";
    EXPECT_EQ(r.out.find("result:"), std::string::npos) << "only XML on standard output";
}

// The code points of well-formed UTF-8 text; nullopt when it is not.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    std::vector<char32_t> points;
    for (std::size_t at = 0; at < text.size();) {
        // The lead byte sets the length. Below 0x80 it is 1; 0x80 to 0xC1 is refused; then 2, 3 or
        // 4 up to 0xF4; anything higher is refused. A sequence that runs past the end also gives
        // nullopt.
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        if (length == 0 || at + length > text.size()) return std::nullopt;
        // 0x7F >> length keeps the lead byte's payload bits: 0x1F for 2, 0x0F for 3 and 0x07 for
        // 4. Example: 0xC3 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            // Every continuation byte must match 10xxxxxx and adds its low 6 bits.
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        points.push_back(code);
        at += length;
    }
    return points;
}

// XML 1.0's Char production.
bool xml_can_carry(char32_t c) {
    // Tab, line feed and carriage return are the only code points below 0x20 allowed. The ranges
    // leave out 0xD800 to 0xDFFF as well as 0xFFFE and 0xFFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void fails_with_non_characters() {
    // The expected text below shows which of these sequences and bytes come out replaced; the \x7F
    // byte is kept as it is.
    std::cout << "out \xEF\xBF\xBE|\xEF\xBF\xBF|\x1F|\x7F\n";
    harness::fail(
        "got \xEF\xBF\xBE and \xEF\xBF\xBF, \x01\x08\x0B\x0C\x1F, kept: \t \xEF\xB7\x90 "
        "\xEF\xBF\xBD \xF4\x8F\xBF\xBF \xED\x9F\xBF");
}

// A report that XML 1.0 can parse, whatever code points a tool printed:
// those it forbids are replaced, every other one is kept.
TEST(RunnerJunit, CodePointsThatXmlForbidsAreReplaced) {
    const TestCase odd = make("odd", fails_with_non_characters);
    const TestCase* const table[] = {&odd};
    const RunnerRun r = run(table, {"--format", "junit"});
    EXPECT_EQ(r.status, 101);
    // The whole report, not only the failure text, must be valid UTF-8 and must use only code
    // points XML allows.
    const std::optional<std::vector<char32_t>> points = code_points(r.out);
    ASSERT_TRUE(points) << "not UTF-8: " << r.out;
    for (const char32_t c : *points)
        EXPECT_TRUE(xml_can_carry(c)) << "U+" << std::hex << static_cast<unsigned>(c);
    const std::string replaced = "\xEF\xBF\xBD";
    // The two sequences after "got" and the five control bytes each become replaced. The tab and
    // the sequences after "kept:" stay unchanged, including one that already equals replaced.
    EXPECT_NE(r.out.find("got " + replaced + " and " + replaced + ", " + replaced + replaced +
                         replaced + replaced + replaced + ", kept: \t \xEF\xB7\x90 " + replaced +
                         " \xF4\x8F\xBF\xBF \xED\x9F\xBF</failure>"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("<system-out>out " + replaced + "|" + replaced + "|" + replaced +
                         "|\x7F\n</system-out>"),
              std::string::npos)
        << r.out;
}

// The JUnit listing runs nothing and tells where each selected test stands.
TEST(RunnerJunit, ListingGivesEachTestsPlaceAndRunsNothing) {
    TestCase placed = make("placed", fails);
    // The ampersand in the path must come out as &amp; in the file attribute.
    placed.source_file = "tests/a&b.cpp";
    placed.start_line = 7;
    placed.start_col = 10;
    placed.end_line = 7;
    placed.end_col = 16;
    TestCase skipped = make("skipped", fails);
    skipped.ignored = true;
    skipped.test_type = harness::TestType::unit_test;
    TestCase inverted = make("inverted", passes);
    inverted.should_panic = harness::ShouldPanic::yes;
    inverted.test_type = harness::TestType::doc_test;
    const TestCase* const table[] = {&inverted, &placed, &skipped};
    // --skip inverted leaves two tests, so tests="2". The ignored test gets a skipped child
    // element and kind "unit", and the test functions are never called.
    const RunnerRun r = run(table, {"--list", "--format", "junit", "--skip", "inverted"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
              "  <testsuite name=\"native_zeb\" tests=\"2\">\n"
              "    <testcase classname=\"native_zeb\" name=\"placed\" file=\"tests/a&amp;b.cpp\" "
              "line=\"7\" column=\"10\" end_line=\"7\" end_column=\"16\" kind=\"integration\"/>\n"
              "    <testcase classname=\"native_zeb\" name=\"skipped\" file=\"\" line=\"0\" "
              "column=\"0\" end_line=\"0\" end_column=\"0\" kind=\"unit\"><skipped/></testcase>\n"
              "  </testsuite>\n</testsuites>\n");
    // --exact inverted selects only inverted. Its doc_test kind and ShouldPanic::yes must show as
    // kind="doc" and expects_failure="true".
    const RunnerRun all = run(table, {"--list", "--format", "junit", "--exact", "inverted"});
    EXPECT_NE(all.out.find("name=\"inverted\" file=\"\" line=\"0\" column=\"0\" end_line=\"0\" "
                           "end_column=\"0\" kind=\"doc\" expects_failure=\"true\"/>\n"),
              std::string::npos)
        << all.out;
}

// ---- the long-running notice ------------------------------------------------

void sleeps_a_while() {
    // 700 ms is more than three times the 200 ms notice interval used below.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
}

// A test that runs past the notice interval is named once, and runs on to
// its end.
TEST(RunnerNotice, LongRunningTestIsNamedOnceAndGoesOn) {
    const TestCase slow = make("slow", sleeps_a_while);
    const TestCase* const table[] = {&slow};
    for (const bool junit : {false, true}) {
        std::ostringstream out;
        std::ostringstream err;
        std::vector<std::string> args;
        if (junit) args = {"--format", "junit"};
        // With notice_after at 200 ms, the notice goes to the report stream in the pretty format
        // and to the error stream with JUnit, so the XML stays unmixed. It must appear exactly
        // once either way.
        const int status = harness::run_tests(table, args, out, err,
                                              {.notice_after = std::chrono::milliseconds(200)});
        EXPECT_EQ(status, 0) << out.str() << err.str();
        const std::string notices = junit ? err.str() : out.str();
        const std::vector<std::string> lines = lines_of(notices);
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), "test slow has been running for over 200 ms"), 1)
            << notices;
        if (junit) {
            EXPECT_NE(out.str().find("<testcase classname=\"native_zeb\" name=\"slow\""),
                      std::string::npos)
                << out.str();
        } else {
            EXPECT_EQ(reported(out.str()), (std::vector<std::string>{"slow"})) << out.str();
            EXPECT_NE(out.str().find("\nresult: 1 passed, 0 failed\n"), std::string::npos);
        }
    }
}

// ---- a stop request ---------------------------------------------------------

std::atomic<int> g_started_after_stop{0};
// Lets requests_a_stop reach the StopRequest that the test body creates. It is reset to nullptr at
// the end.
harness::StopRequest* g_stop = nullptr;

void requests_a_stop() {
    // The sleep keeps this test running after the request, so the runner must let it finish rather
    // than start the next one.
    g_stop->request(15);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
void counts_its_start() {
    ++g_started_after_stop;
}

// After a stop request no test starts; the one that runs ends; the run ends
// with 128 plus the signal and says how many did not run.
TEST(RunnerStop, NoTestStartsAfterTheRequest) {
    harness::StopRequest stop;
    g_stop = &stop;
    g_started_after_stop = 0;
    const TestCase first = make("a_stops", requests_a_stop);
    const TestCase second = make("b_later", counts_its_start);
    const TestCase third = make("c_later", counts_its_start);
    const TestCase* const table[] = {&first, &second, &third};
    std::ostringstream out;
    std::ostringstream err;
    // With one thread, b_later and c_later could start only after a_stops. The run must instead
    // end with 128 + 15 = 143, report only a_stops, and put the stop line with "not run: 2" after
    // the result.
    EXPECT_EQ(harness::run_tests(table, {"--test-threads", "1"}, out, err, {.stop = &stop}),
              128 + 15);
    EXPECT_EQ(g_started_after_stop, 0);
    EXPECT_EQ(reported(out.str()), (std::vector<std::string>{"a_stops"})) << out.str();
    EXPECT_NE(out.str().find("\nresult: 1 passed, 0 failed\nstopped by signal 15; not run: 2\n"),
              std::string::npos)
        << out.str();
    g_stop = nullptr;
}

}  // namespace
