// The test runner: selection, one thread per test (at most N at once),
// captured output, pretty and JUnit reports, exit status.
#include "runner.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "os_text.hpp"
#include "text.hpp"

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Every kind of failure ends the run with this one status: a bad command line or environment
// variable, a failed test, a report stream in a failed state, or an exception outside a test.
constexpr int kFailureStatus = 101;
// A test still running this long after it started is named once on the notices stream; the notice
// text in run_all spells out the same span, so the two must change together.
constexpr auto kLongRunning = std::chrono::seconds(60);

enum class Format { pretty, junit };

// Filled by describe through CLI11; threads is overwritten after parsing whenever --test-threads
// was not given, and format is set from the separate format string.
struct Options {
    std::vector<std::string> filters;
    std::vector<std::string> skips;
    bool exact = false;
    bool list = false;
    bool nocapture = false;
    unsigned threads = 1;
    Format format = Format::pretty;
};

// ---- captured output ----------------------------------------------------

// The capture buffer of the test running on this thread, if any.
thread_local std::string* t_capture = nullptr;

// Sits in place of the streambuf of std::cout or std::cerr: what a thread
// with a capture buffer writes lands in that buffer, everything else goes on
// to the original stream, one write at a time.
class CaptureBuf : public std::streambuf {
public:
    // Both buffers of one CaptureInstalled share the forward mutex, so a forwarded write to
    // std::cout and one to std::cerr from different threads never interleave inside one call.
    CaptureBuf(std::streambuf* original, std::mutex& forward)
        : original_(original), forward_(forward) {}

protected:
    // No put area is ever set, so every character reaches either overflow or xsputn; an eof
    // argument means only "flush", reported as success with nothing written.
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

    // The choice is made per write by the calling thread's t_capture: a test's own thread fills
    // its buffer without locking, while threads the test starts itself have no capture and print
    // to the original stream.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (std::string* capture = t_capture) {
            capture->append(s, static_cast<std::size_t>(n));
            return n;
        }
        std::lock_guard lock(forward_);
        return original_->sputn(s, n);
    }

    // Captured text has nowhere further to go, so a flush on a capturing thread succeeds without
    // touching the original stream.
    int sync() override {
        if (t_capture) return 0;
        std::lock_guard lock(forward_);
        return original_->pubsync();
    }

private:
    std::streambuf* original_;
    std::mutex& forward_;
};

// Installs the capture on std::cout and std::cerr for its lifetime.
class CaptureInstalled {
public:
    // The members are built in declaration order: forward_ exists before out_ and err_ bind to it,
    // and out_ and err_ take the current buffers before rdbuf swaps them in and hands back the old
    // ones.
    CaptureInstalled()
        : out_(std::cout.rdbuf(), forward_),
          err_(std::cerr.rdbuf(), forward_),
          old_out_(std::cout.rdbuf(&out_)),
          old_err_(std::cerr.rdbuf(&err_)) {}
    CaptureInstalled(const CaptureInstalled&) = delete;
    CaptureInstalled& operator=(const CaptureInstalled&) = delete;
    // The flush runs through the CaptureBuf sync, pushing the original streams' pending text out
    // before their buffers are put back; by then run_all has joined every test thread, so nothing
    // still writes through out_ or err_.
    ~CaptureInstalled() {
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
    }

private:
    std::mutex forward_;
    CaptureBuf out_;
    CaptureBuf err_;
    std::streambuf* old_out_;
    std::streambuf* old_err_;
};

// ---- command line ---------------------------------------------------------

std::optional<unsigned> positive_number(std::string_view text) {
    // from_chars rejects a sign, leading spaces and an out-of-range value, and ptr != end rejects
    // trailing text: "8" gives 8, while "0", "", "-1" and "8x" give nothing.
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
    return value;
}

// hardware_concurrency may report 0 when the count is unknown; one thread is then the fallback.
unsigned default_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

void describe(CLI::App& app, Options& options, std::string& format) {
    app.add_option("filters", options.filters,
                   "Run only the tests whose name contains one of these texts");
    app.add_flag("--exact", options.exact, "Filters and skip patterns must equal the test name");
    // Each --skip takes exactly one value and repeated --skip options accumulate, so "--skip a
    // --skip b" leaves out both.
    app.add_option("--skip", options.skips, "Leave out the tests whose name contains this text")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--list", options.list, "List the selected tests and run nothing");
    // CLI11 rejects 0 here; the environment variable gets its own check, since it is read only
    // when this option is absent.
    app.add_option("--test-threads", options.threads,
                   "Run at most this many tests at once (default: $" + std::string(kThreadsEnv) +
                       ", else the number of processors)")
        ->check(CLI::Range(1u, std::numeric_limits<unsigned>::max()));
    // The text is only checked against the two names here and becomes a Format after parsing.
    app.add_option("--format", format, "Report format")->check(CLI::IsMember({"pretty", "junit"}));
    app.add_flag("--nocapture", options.nocapture, "Let tests print straight to the terminal");
}

// ---- running --------------------------------------------------------------

struct Outcome {
    // The kind starts as passed and run_one changes it only when the test's result contradicts its
    // should_panic setting.
    enum class Kind { passed, failed, ignored } kind = Kind::passed;
    std::string message;
    std::string output;
    double seconds = 0;
};

// t_capture points into the local outcome and is cleared before the outcome is returned and moved,
// so no later write on this thread lands in a buffer gone.
Outcome run_one(const TestCase& test, bool capture) {
    Outcome outcome;
    const auto started = Clock::now();
    if (capture) t_capture = &outcome.output;
    std::optional<std::string> thrown;
    // A missing function is treated as a throw with this message and is then judged by
    // should_panic like any other throw.
    if (test.testfn == nullptr) {
        thrown = "test has no function to run";
    } else {
        try {
            test.testfn();
        } catch (const std::exception& e) {
            thrown = e.what();
        } catch (...) {
            thrown = "test threw a non-standard exception";
        }
    }
    t_capture = nullptr;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();

    switch (test.should_panic) {
        case ShouldPanic::no:
            if (thrown) {
                outcome.kind = Outcome::Kind::failed;
                outcome.message = std::move(*thrown);
            }
            break;
        case ShouldPanic::yes:
            if (!thrown) {
                outcome.kind = Outcome::Kind::failed;
                outcome.message = "test did not fail as expected";
            }
            break;
        // For example an expected text "overflow" and a thrown "integer overflow at 3" pass, while
        // a thrown "bad" fails with both texts quoted in the message.
        case ShouldPanic::with_message:
            if (!thrown) {
                outcome.kind = Outcome::Kind::failed;
                outcome.message = "test did not fail as expected";
            } else if (!contains(*thrown, test.expected_message)) {
                outcome.kind = Outcome::Kind::failed;
                outcome.message = "failure message did not contain the expected text\n  message: " +
                                  harness::quoted(*thrown) + "\n  expected substring: " +
                                  harness::quoted(test.expected_message);
            }
            break;
    }
    return outcome;
}

// running is set when a thread is started and cleared when its end is collected; done and outcome
// are the only fields the test thread writes, and it does so under run_all's mutex.
struct Slot {
    const TestCase* test = nullptr;
    Clock::time_point started;
    bool running = false;
    bool warned = false;
    bool done = false;
    bool reported = false;
    Outcome outcome;
    std::thread thread;
};

// Writes one line and flushes it, so that progress shows while tests run.
void print_line(std::ostream* stream, const std::string& text) {
    // A null stream drops the line; the JUnit format passes null for progress so the standard
    // output carries only the report.
    if (stream == nullptr) return;
    *stream << text << '\n';
    stream->flush();
}

// Joins every test thread still running when run_all is left by an exception,
// so that none outlives the state it shares.
class JoinOnExit {
public:
    explicit JoinOnExit(std::vector<Slot>& slots) : slots_(slots) {}
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        for (Slot& slot : slots_)
            if (slot.thread.joinable()) slot.thread.join();
    }

private:
    std::vector<Slot>& slots_;
};

// Runs every slot's test on a thread of its own, at most `threads` at once.
// Each end is reported to `progress` (when given) as it happens; a test still
// running after a minute is named once on `notices`.
void run_all(std::vector<Slot>& slots, unsigned threads, bool capture, std::ostream* progress,
             std::ostream& notices) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t running = 0;
    // Being declared first, this guard is destroyed after the lock is released; joining with the
    // mutex held would block a test thread waiting to record its end.
    const JoinOnExit join_on_exit(slots);  // declared before the lock: joins after it is released
    std::unique_lock lock(mutex);
    for (;;) {
        std::vector<std::string> lines;
        std::vector<std::string> warnings;
        // Ignored tests take no thread and no place in the running count; they are reported at
        // once as the queue reaches them.
        while (next < slots.size() && running < threads) {
            Slot& slot = slots[next++];
            if (slot.test->ignored) {
                slot.outcome.kind = Outcome::Kind::ignored;
                slot.done = slot.reported = true;
                lines.push_back("test " + std::string(slot.test->name) + " ... ignored");
                continue;
            }
            slot.started = Clock::now();
            slot.running = true;
            ++running;
            try {
                // The thread holds a reference to its slot, which stays valid because the vector
                // is never resized while run_all runs.
                slot.thread = std::thread([&slot, &mutex, &changed, capture] {
                    Outcome outcome = run_one(*slot.test, capture);
                    std::lock_guard done_lock(mutex);
                    slot.outcome = std::move(outcome);
                    slot.done = true;
                    changed.notify_all();
                });
            } catch (const std::system_error& e) {
                slot.outcome.kind = Outcome::Kind::failed;
                slot.outcome.message =
                    std::string("could not start the test's thread: ") + e.what();
                slot.done = true;
            }
        }

        // Collect what ended, and name once every test running for too long.
        const auto now = Clock::now();
        std::optional<Clock::time_point> next_warning;
        for (Slot& slot : slots) {
            if (!slot.running) continue;
            if (slot.done) {
                slot.running = false;
                slot.reported = true;
                --running;
                // The mutex is let go during the join so that other test threads can record their
                // ends meanwhile.
                lock.unlock();
                if (slot.thread.joinable()) slot.thread.join();
                lock.lock();
                const bool ok = slot.outcome.kind == Outcome::Kind::passed;
                lines.push_back("test " + std::string(slot.test->name) + " ... " +
                                (ok ? "ok" : "FAILED"));
            } else if (!slot.warned) {
                // next_warning ends up as the earliest due time among running, unwarned tests: a
                // test started at 10 s is due at 70 s, and at 30 s the loop waits until 70 s
                // unless a test ends first.
                const auto due = slot.started + kLongRunning;
                if (now >= due) {
                    slot.warned = true;
                    warnings.push_back("test " + std::string(slot.test->name) +
                                       " has been running for over 60 seconds");
                } else if (!next_warning || due < *next_warning) {
                    next_warning = due;
                }
            }
        }

        // Output is written outside the lock so that a slow terminal never delays a test thread
        // recording its end; notices come before the end lines of the same pass.
        if (!lines.empty() || !warnings.empty()) {
            lock.unlock();
            for (const std::string& l : warnings) print_line(&notices, l);
            for (const std::string& l : lines) print_line(progress, l);
            lock.lock();
        }

        if (next >= slots.size() && running == 0) break;
        // A test ended while the report was written: start the next one first.
        if (next < slots.size() && running < threads) continue;
        const auto ended = [&] {
            return std::any_of(slots.begin(), slots.end(),
                               [](const Slot& s) { return s.running && s.done; });
        };
        // A timeout at next_warning wakes the loop even though no test ended, and the next pass
        // then issues the notice.
        if (next_warning)
            changed.wait_until(lock, *next_warning, ended);
        else
            changed.wait(lock, ended);
    }
}

// ---- reports --------------------------------------------------------------

// Seconds with a fixed number of decimals, leaving the report stream's own
// formatting flags alone.
std::string fixed(double seconds, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << seconds;
    return text.str();
}

std::string seconds_text(double seconds) {
    return fixed(seconds, 2) + 's';
}

// Text content for XML: decoded, escaped, and stripped of the characters XML
// cannot carry.
std::string xml_escaped(std::string_view raw) {
    // Control bytes other than newline, carriage return and tab cannot appear in XML 1.0, so each
    // becomes U+FFFD: an escape byte starting a colour sequence turns into the replacement
    // character followed by "[31m". Quotes are escaped too, since this text also fills attribute
    // values.
    const std::string text = decode_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t')
                    out += "\xEF\xBF\xBD";  // U+FFFD
                else
                    out += c;
        }
    }
    return out;
}

// Failures are listed twice: first each with its message and captured output, then their names
// alone as a summary at the end.
void report_pretty(std::ostream& out, const std::vector<Slot>& slots, std::size_t filtered_out,
                   double seconds) {
    std::size_t passed = 0, failed = 0, ignored = 0;
    for (const Slot& slot : slots) {
        switch (slot.outcome.kind) {
            case Outcome::Kind::passed:
                ++passed;
                break;
            case Outcome::Kind::failed:
                ++failed;
                break;
            case Outcome::Kind::ignored:
                ++ignored;
                break;
        }
    }
    if (failed > 0) {
        out << "\nfailures:\n";
        for (const Slot& slot : slots) {
            if (slot.outcome.kind != Outcome::Kind::failed) continue;
            out << "\n---- " << slot.test->name << " ----\n" << slot.outcome.message << '\n';
            if (!slot.outcome.output.empty()) {
                out << "---- " << slot.test->name << " captured output ----\n"
                    << slot.outcome.output;
                // A newline is added when the captured output lacks one, so the next header starts
                // on a line of its own.
                if (slot.outcome.output.back() != '\n') out << '\n';
            }
        }
        out << "\nfailures:\n";
        for (const Slot& slot : slots)
            if (slot.outcome.kind == Outcome::Kind::failed)
                out << "    " << slot.test->name << '\n';
    }
    out << '\n';
    if (ignored > 0) out << "ignored: " << ignored << "; ";
    out << "filtered out: " << filtered_out << "; finished in " << seconds_text(seconds) << '\n';
    out << "result: " << passed << " passed, " << failed << " failed\n";
}

// Passed tests are written as self-closing elements; errors is always 0, since every failure
// counts under failures.
void report_junit(std::ostream& out, const std::vector<Slot>& slots, double seconds) {
    std::size_t failed = 0, ignored = 0;
    for (const Slot& slot : slots) {
        if (slot.outcome.kind == Outcome::Kind::failed) ++failed;
        if (slot.outcome.kind == Outcome::Kind::ignored) ++ignored;
    }
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    out << "  <testsuite name=\"native_zeb\" tests=\"" << slots.size() << "\" failures=\"" << failed
        << "\" errors=\"0\" skipped=\"" << ignored << "\" time=\"" << fixed(seconds, 3) << "\">\n";
    for (const Slot& slot : slots) {
        const Outcome& o = slot.outcome;
        out << "    <testcase classname=\"native_zeb\" name=\"" << xml_escaped(slot.test->name)
            << "\" time=\"" << fixed(o.seconds, 3) << '"';
        if (o.kind == Outcome::Kind::passed) {
            out << "/>\n";
            continue;
        }
        out << ">\n";
        if (o.kind == Outcome::Kind::ignored) {
            out << "      <skipped/>\n";
        } else {
            // When the message has no newline, find gives npos and the whole message is kept; for
            // a message spanning several lines, only its first line goes into the attribute.
            const std::string first_line = o.message.substr(0, o.message.find('\n'));
            out << "      <failure message=\"" << xml_escaped(first_line) << "\">"
                << xml_escaped(o.message) << "</failure>\n";
            if (!o.output.empty())
                out << "      <system-out>" << xml_escaped(o.output) << "</system-out>\n";
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
}

// An empty pattern list matches nothing, which is why the caller treats no filters as "choose all"
// while no skip patterns leave nothing out.
bool matches(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return exact ? name == p : contains(name, p); });
}

int run_tests_or_throw(std::span<const TestCase* const> tests, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) {
    Options options;
    std::string format = "pretty";
    CLI::App app("Runs the end-to-end tests.", "native_zeb");
    // Options begin with '-' or "--" on every platform: "/name" is a filter.
    app.allow_windows_style_options(false);
    describe(app, options, format);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        out.flush();
        // Asking for help succeeds unless the help text itself could not be written.
        return out ? 0 : kFailureStatus;
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        // The parse error is flattened onto one line so that the "error:" line stays whole above
        // the help text.
        std::replace(message.begin(), message.end(), '\n', ' ');
        err << "error: " << message << '\n' << app.help();
        err.flush();
        return kFailureStatus;
    }
    // An explicit option beats the environment variable, which beats the processor count: with the
    // variable set to "4" on eight processors four tests run at once, and "--test-threads 2" gives
    // two whatever the variable says.
    if (app.count("--test-threads") == 0) {
        options.threads = default_threads();
        if (const std::optional<std::string> value = zeb::environment_variable(kThreadsEnv)) {
            const std::optional<unsigned> n = positive_number(*value);
            if (!n) {
                err << "error: " << kThreadsEnv << " must be a positive number, not "
                    << harness::quoted(*value) << '\n'
                    << app.help();
                err.flush();
                return kFailureStatus;
            }
            options.threads = *n;
        }
    }
    options.format = format == "junit" ? Format::junit : Format::pretty;

    std::vector<Slot> slots;
    for (const TestCase* test : tests) {
        const bool chosen =
            options.filters.empty() || matches(test->name, options.filters, options.exact);
        if (chosen && !matches(test->name, options.skips, options.exact)) {
            slots.emplace_back();
            slots.back().test = test;
        }
    }
    // Counts tests left out by the filters and by the skip patterns together.
    const std::size_t filtered_out = tests.size() - slots.size();

    // Listing prints the selection after filters and skips, and neither runs a test nor writes a
    // report.
    if (options.list) {
        for (const Slot& slot : slots) out << slot.test->name << '\n';
        out.flush();
        return out ? 0 : kFailureStatus;
    }

    const bool pretty = options.format == Format::pretty;
    const auto started = Clock::now();
    if (pretty) {
        out << "running " << slots.size() << (slots.size() == 1 ? " test" : " tests") << '\n';
        out.flush();
    }
    {
        // Capture is installed only while tests run; its scope ends after run_all has joined every
        // thread and before the report, so the report goes to the real streams.
        std::optional<CaptureInstalled> capture;
        if (!options.nocapture) capture.emplace();
        // In the JUnit format the standard output carries the report alone, so
        // the long-running notices go to the error stream.
        run_all(slots, options.threads, !options.nocapture, pretty ? &out : nullptr,
                pretty ? out : err);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    if (pretty)
        report_pretty(out, slots, filtered_out, seconds);
    else
        report_junit(out, slots, seconds);
    out.flush();
    // A stream that failed while the report was written makes the run fail even when every test
    // passed.
    if (!out) return kFailureStatus;
    const bool all_passed = std::none_of(slots.begin(), slots.end(), [](const Slot& s) {
        return s.outcome.kind == Outcome::Kind::failed;
    });
    return all_passed ? 0 : kFailureStatus;
}

}  // namespace

// Any exception escaping the runner itself, not just a test, is turned into an "error:" line and
// the failure status instead of ending the program.
int run_tests(std::span<const TestCase* const> tests, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err) {
    // Whatever goes wrong outside a test (a report stream that throws, no
    // memory, no thread) ends the run as a failure with its message.
    const auto report = [&err](std::string_view message) {
        try {
            err.tie(nullptr);  // a broken report stream must not keep the message back
            err << "error: " << message << '\n';
            err.flush();
        } catch (...) {  // nowhere left to say it: the status still tells
        }
        return kFailureStatus;
    };
    try {
        return run_tests_or_throw(tests, args, out, err);
    } catch (const std::exception& e) {
        return report(e.what());
    } catch (...) {
        return report("the runner stopped on an exception of unknown type");
    }
}

// Returns normally only when every selected test passed (or on help or a listing); any other
// status ends the process with kFailureStatus, and an exception while the arguments are read is
// reported straight to stderr.
void test_main_static(std::span<const TestCase* const> tests, int argc, char** argv) {
    zeb::write_consoles_in_utf16();
    int status = kFailureStatus;
    try {
        const std::vector<std::string> args = zeb::program_arguments(argc, argv);
        status = run_tests(tests, args, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    }
    if (status != 0) std::exit(kFailureStatus);
}

}  // namespace harness
