// native_zeb: the end-to-end tests of `zeb`.
//
// Every tool test runs the tool's executable as a black box from a throw-away
// home of its own and checks exit codes, status lines and what the tool leaves
// on disk. The document checks at the end search the Radira prompt document
// (taken into the program when it is built) and the plugin's skill documents
// (read below the project root when they run). Fixtures stand just before the
// first test that uses them; the table of test cases and `main` come last.

#include "native_zeb.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "failure.hpp"
#include "files.hpp"
#include "os_text.hpp"
#include "process.hpp"
#include "radira_doc.hpp"
#include "runner.hpp"
#include "temp_dir.hpp"
#include "text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::assert_exit_code;
using harness::Child;
using harness::Command;
using harness::contains;
using harness::decode_lossy;
using harness::fail;
using harness::Stdio;
using harness::TempDir;
using harness::ToolRunResult;

// Every test of the program, in ascending name order: the one list from which
// the table of test cases comes. A test body whose name is missing here does
// not build, nor does a name here without its body.
#define ZEB_TESTS(X)                                                \
    X(deferred_send_does_not_wake_idle_poll)                        \
    X(native_cleanup_session_empty)                                 \
    X(native_deliver)                                               \
    X(native_deliver_no_target)                                     \
    X(native_deliver_with_both_args_backward_compat)                \
    X(native_deliver_without_from_arg_resolution_error)             \
    X(native_list_empty)                                            \
    X(native_list_one_default_terse)                                \
    X(native_list_one_verbose_full)                                 \
    X(native_live_commune_with_explicit_id)                         \
    X(native_live_commune_without_self_id_resolution_error)         \
    X(native_live_radira_download_without_self_id_resolution_error) \
    X(native_live_signoff_with_true_as_first_arg)                   \
    X(native_poll_and_deliver)                                      \
    X(native_reboot_without_id_resolution_error)                    \
    X(native_reply)                                                 \
    X(native_reply_without_my_id_resolution_error)                  \
    X(native_send_without_from_resolution_error)                    \
    X(native_session_resume_empty)                                  \
    X(native_session_resume_skip_worker)                            \
    X(native_setup)                                                 \
    X(native_spool_fallback)                                        \
    X(native_stop_all)                                              \
    X(native_stop_nonexistent)                                      \
    X(nested_worker_layout)                                         \
    X(radira_md_contains_25_3_absorption_section)                   \
    X(radira_md_forbids_projects_write_tool_calls)                  \
    X(skill_files_have_no_project_context_name_attr)                \
    X(sweep_own_orphaned_workers_e2e)

namespace {

// Turns each listed name into a string literal, so kTestNames holds every name in ZEB_TESTS order.
#define ZEB_TEST_NAME(name) #name,
constexpr std::string_view kTestNames[] = {ZEB_TESTS(ZEB_TEST_NAME)};
#undef ZEB_TEST_NAME

// Runs at compile time from ZEB_TEST's static_assert as a linear scan over kTestNames. A body
// whose name is not in ZEB_TESTS therefore stops the build.
consteval bool listed(std::string_view name) {
    for (const std::string_view listed_name : kTestNames)
        if (listed_name == name) return true;
    return false;
}

}  // namespace

// Declares a test body and records where its name stands in this file: the
// compiler gives the line and the column of the macro, and the name begins
// right after "ZEB_TEST(".
#define ZEB_TEST(name)                                                             \
    static_assert(listed(#name), "every test stands in ZEB_TESTS");                \
    constexpr std::source_location name##_where = std::source_location::current(); \
    void name()

namespace native_zeb {

// ---------------------------------------------------------------------------
// Isolated home and tool runs
// ---------------------------------------------------------------------------

std::string tool_path() {
    // Every run, one-shot or spawned, starts the executable named by ZEB_EXECUTABLE.
    return ZEB_EXECUTABLE;
}

// Rewrites each backslash as a forward slash, so the path can go into the JSON text below without
// escapes. For example, C:\bin\zeb.exe becomes C:/bin/zeb.exe.
std::string settings_path(std::string_view tool) {
    std::string path(tool);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// Builds the settings JSON by plain concatenation with no escaping, so settings must hold no
// double quote or backslash; settings_path removes the backslashes. For settings /b/zeb the result
// is {"env":{"ZEB":"/b/zeb","LIVE":"/b/zeb live"},"hooks":{}}.
std::string settings_text(std::string_view settings) {
    std::string text;
    text += R"({"env":{"ZEB":")";
    text += settings;
    text += R"(","LIVE":")";
    text += settings;
    text += R"( live"},"hooks":{}})";
    return text;
}

// Each test gets a home of its own holding .claude/settings.json, which points at the tool under
// test, and .claude/LIVE_AGENT_IDS.json, which holds kAgentListText. No .vrk directory is made
// here; tests that need perches lay them out themselves.
TempDir fresh_home() {
    TempDir home = harness::unwrap(TempDir::create("zeb-home-"));
    const fs::path claude = home.path() / ".claude";
    harness::unwrap(harness::create_directories(claude));
    harness::unwrap(
        harness::write_file(claude / "settings.json", settings_text(settings_path(tool_path()))));
    harness::unwrap(harness::write_file(claude / "LIVE_AGENT_IDS.json", kAgentListText));
    return home;
}

// The three home variables, in the order every start of the tool sets them.
static Command& aim_at_home(Command& command, const fs::path& home) {
    // HOME and USERPROFILE both name the temporary home, covering the POSIX and the Windows home
    // variable. VRK_HOME names its .vrk subdirectory, below which the tests place perches under
    // zebery.
    return command.env("HOME", zeb::text_of(home))
        .env("USERPROFILE", zeb::text_of(home))
        .env("VRK_HOME", zeb::text_of(home / ".vrk"));
}

// The starting point of every one-shot run: the tool's path plus the three home variables. Callers
// chain arguments, stdin text and environment removals onto the returned Command.
Command tool_command(const fs::path& home) {
    Command command(tool_path());
    aim_at_home(command, home);
    return command;
}

}  // namespace native_zeb

namespace {

using namespace native_zeb;

// Fails with `message` followed by the whole text unless `needle` is in it.
void require_contains(std::string_view text, std::string_view needle, std::string_view message) {
    // The whole searched text is appended to the message, so a failure shows what the tool
    // actually printed, e.g. a message ending in "got: " followed by the stderr.
    if (!contains(text, needle)) fail(std::string(message) + std::string(text));
}

// Fails with `message` followed by the whole text when `needle` is in it.
void require_absent(std::string_view text, std::string_view needle, std::string_view message) {
    if (contains(text, needle)) fail(std::string(message) + std::string(text));
}

// Wraps run_one_shot with expect, so a failure to start or collect the run is reported with step.
// The tool's own exit code is left to the caller to check, and some callers never check it.
ToolRunResult run(const Command& command, std::string_view step) {
    return harness::expect(harness::run_one_shot(command), step);
}

// A clean-up run: made only on the success road, its outcome ignored.
void clean_up(const fs::path& home, std::string_view id) {
    (void)harness::run_one_shot(tool_command(home).args({"stop", id}));
}

// ---------------------------------------------------------------------------
// Stop and empty state root; listing; registration and delivery
// ---------------------------------------------------------------------------

ZEB_TEST(native_list_empty) {
    const TempDir home = fresh_home();
    const ToolRunResult result =
        run(tool_command(home.path()).arg("list"), "failed to run zeb list");
    assert_exit_code(result.exit_code(), 0, "list empty should exit 0");
    // With no perches, list writes nothing to stdout; its hint line goes to stderr.
    if (!result.stdout_bytes.empty()) fail("list empty stdout should be empty");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "No online listeners. Pass --all to include offline.",
                     "list_empty stderr should contain the LIST-05 hint, got: ");
}

}  // namespace

namespace native_zeb {

// Formats record.pid as decimal and defers to the overload that takes the pid text.
std::string perch_record(const PerchRecord& record, KeyOrder order) {
    return perch_record(record, order, std::to_string(record.pid));
}

// Builds the perch's info.json text by concatenation with no escaping. The pid text goes in
// unquoted as a JSON number, so the caller's text is written as it is. Both key orders share the
// zeb_id head and the session_id/state tail, e.g. pid_first gives
// {"zeb_id":"a","pid":7,"mode":"listen","started":"...","session_id":"...","state":"..."}.
std::string perch_record(const PerchRecord& record, KeyOrder order, std::string_view pid_text) {
    const std::string id = std::string(R"({"zeb_id":")") + std::string(record.zeb_id) + '"';
    const std::string pid = R"("pid":)" + std::string(pid_text);
    const std::string mode = R"("mode":"listen")";
    const std::string started = std::string(R"("started":")") + std::string(record.started) + '"';
    const std::string tail = std::string(R"("session_id":")") + std::string(record.session_id) +
                             R"(","state":")" + std::string(record.state) + R"("})";
    // pid_first and started_first swap only the pid and started fields around mode; every other
    // field keeps its place.
    if (order == KeyOrder::pid_first)
        return id + ',' + pid + ',' + mode + ',' + started + ',' + tail;
    return id + ',' + started + ',' + mode + ',' + pid + ',' + tail;
}

// The test program's own process id. A perch carrying it names a process that stays alive for as
// long as the test runs.
std::uint64_t own_pid() {
    return harness::current_process_id();
}

// Writes the inbox directory, an empty ready marker when with_ready is set, and info.json last.
// Worker perches in the sweep test pass false to leave out the marker.
void lay_out_perch(const fs::path& perch, const std::string& record, bool with_ready) {
    harness::unwrap(harness::create_directories(perch / "inbox"));
    if (with_ready) harness::unwrap(harness::write_file(perch / "ready", ""));
    harness::unwrap(harness::write_file(perch / "info.json", record));
}

// A listener perch under .vrk/zebery/<id> whose pid is this test program, so a liveness check by
// pid finds a running process.
void make_listener_perch(const fs::path& home, std::string_view id) {
    const fs::path perch = home / ".vrk/zebery" / id;
    lay_out_perch(perch, perch_record({.zeb_id = id,
                                       .pid = own_pid(),
                                       .started = "2026-01-01T00:00:00Z",
                                       .session_id = "test-session",
                                       .state = "listener"},
                                      KeyOrder::pid_first));
}

}  // namespace native_zeb

namespace {

// The default listing is expected to show the listener as ACTIVE on stderr, but neither the
// pending count nor the raw info.json, whose "zeb_id" key would give it away.
ZEB_TEST(native_list_one_default_terse) {
    const TempDir home = fresh_home();
    make_listener_perch(home.path(), "listone");
    const ToolRunResult result =
        run(tool_command(home.path()).arg("list"), "failed to run zeb list");
    assert_exit_code(result.exit_code(), 0, "list should exit 0");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "ACTIVE:listone", "default list should contain 'ACTIVE:listone', got: ");
    require_absent(err, "pending=", "default list must NOT contain 'pending=', got: ");
    require_absent(err, R"("zeb_id")",
                   R"(default list must NOT contain info.json dump signature '"zeb_id"', got: )");
}

// Same perch as the terse test, but --verbose must add both the pending count (0 with an empty
// inbox) and the info.json dump.
ZEB_TEST(native_list_one_verbose_full) {
    const TempDir home = fresh_home();
    make_listener_perch(home.path(), "listvb");
    const ToolRunResult result = run(tool_command(home.path()).args({"list", "--verbose"}),
                                     "failed to run zeb list --verbose");
    assert_exit_code(result.exit_code(), 0, "list --verbose should exit 0");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "ACTIVE:listvb", "verbose list should contain 'ACTIVE:listvb', got: ");
    require_contains(err, "pending=0", "verbose list should contain 'pending=0', got: ");
    require_contains(err, R"("zeb_id")",
                     R"(verbose list should contain info.json dump key '"zeb_id"', got: )");
}

ZEB_TEST(native_setup) {
    const TempDir home = fresh_home();
    const ToolRunResult result =
        run(tool_command(home.path()).args({"setup", "testid"}), "failed to run zeb setup testid");
    assert_exit_code(result.exit_code(), 0, "setup should exit 0");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "READY:testid", "setup stderr should contain 'READY:testid', got: ");
    const fs::path ready = home.path() / ".vrk/zebery/testid/ready";
    // symlink_status with an error code neither throws nor follows a link, so a ready entry of any
    // kind, even a dangling link, counts as present.
    std::error_code ec;
    harness::assert_true(fs::exists(fs::symlink_status(ready, ec)), "ready.exists()");
}

// No exit code is checked here, only the STOPPED status line for an id that never had a perch.
ZEB_TEST(native_stop_nonexistent) {
    const TempDir home = fresh_home();
    const ToolRunResult result = run(tool_command(home.path()).args({"stop", "nosuchid"}),
                                     "failed to run zeb stop nosuchid");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "STOPPED:nosuchid",
                     "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: ");
}

// Stopping all with no perches at all must still exit 0 and report STOPPED:all.
ZEB_TEST(native_stop_all) {
    const TempDir home = fresh_home();
    const ToolRunResult result =
        run(tool_command(home.path()).args({"stop", "--all"}), "failed to run zeb stop --all");
    assert_exit_code(result.exit_code(), 0, "stop --all should exit 0");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "STOPPED:all", "stop_all stderr should contain 'STOPPED:all', got: ");
}

// Only the exit code is checked: cleanup-session on an empty home must succeed.
ZEB_TEST(native_cleanup_session_empty) {
    const TempDir home = fresh_home();
    const ToolRunResult result =
        run(tool_command(home.path()).arg("cleanup-session"), "failed to run zeb cleanup-session");
    assert_exit_code(result.exit_code(), 0, "cleanup-session empty should exit 0");
}

// As with cleanup-session, an empty home must give exit 0 and nothing more is checked.
ZEB_TEST(native_session_resume_empty) {
    const TempDir home = fresh_home();
    const ToolRunResult result =
        run(tool_command(home.path()).arg("session-resume"), "failed to run zeb session-resume");
    assert_exit_code(result.exit_code(), 0, "session-resume empty should exit 0");
}

ZEB_TEST(native_deliver) {
    const TempDir home = fresh_home();
    (void)run(tool_command(home.path()).args({"setup", "recvr"}), "setup recvr failed");
    // The setup run above only makes the recvr perch; its output is not inspected beyond run's own
    // check.
    const ToolRunResult result = run(tool_command(home.path())
                                         .args({"deliver", "recvr", "senderid"})
                                         .stdin_text("hello world\n"),
                                     "deliver failed");
    assert_exit_code(result.exit_code(), 0, "deliver should exit 0");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "SENT:recvr", "deliver stderr should contain 'SENT:recvr', got: ");
    clean_up(home.path(), "recvr");
}

// No setup runs first, so nosuchid has no perch and deliver must exit 1 with NO_PERCH.
ZEB_TEST(native_deliver_no_target) {
    const TempDir home = fresh_home();
    const ToolRunResult result =
        run(tool_command(home.path()).args({"deliver", "nosuchid", "fromid"}).stdin_text("msg\n"),
            "deliver_no_target failed");
    assert_exit_code(result.exit_code(), 1, "deliver to nonexistent should exit 1");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "NO_PERCH:nosuchid",
                     "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: ");
}

ZEB_TEST(native_reply) {
    const TempDir home = fresh_home();
    (void)harness::unwrap(
        harness::run_one_shot(tool_command(home.path()).args({"setup", "replier"})));
    (void)harness::unwrap(
        harness::run_one_shot(tool_command(home.path()).args({"setup", "target"})));
    (void)harness::unwrap(harness::run_one_shot(tool_command(home.path())
                                                    .args({"deliver", "replier", "target"})
                                                    .stdin_text("original message\n")));
    // Either REPLIED or NO_MESSAGES is accepted and the exit code is not checked, so this only
    // requires reply to reach one of those two outcomes. The three preparatory runs above use
    // unwrap directly, without a step message.
    const ToolRunResult result = run(
        tool_command(home.path()).args({"reply", "target", "replier"}).stdin_text("reply body\n"),
        "reply failed");
    const std::string err = decode_lossy(result.stderr_bytes);
    if (!contains(err, "REPLIED:") && !contains(err, "NO_MESSAGES:"))
        fail("reply stderr should contain REPLIED or NO_MESSAGES, got: " + err);
    clean_up(home.path(), "replier");
    clean_up(home.path(), "target");
}

// ---------------------------------------------------------------------------
// Session resume with a worker perch
// ---------------------------------------------------------------------------

ZEB_TEST(native_session_resume_skip_worker) {
    const TempDir home = fresh_home();
    const fs::path zebery = home.path() / ".vrk/zebery";
    harness::unwrap(harness::create_directories(zebery));
    // Both perches share the pid, start time and session, and differ only in id and state. The
    // worker is therefore told apart by its -w1 name or its working state alone.
    const PerchRecord bird{.zeb_id = "testbird",
                           .pid = 999999,
                           .started = "2026-01-01T00:00:00Z",
                           .session_id = "test-session",
                           .state = "listener"};
    lay_out_perch(zebery / "testbird", perch_record(bird, KeyOrder::pid_first));
    PerchRecord worker = bird;
    worker.zeb_id = "testbird-w1";
    worker.state = "working";
    lay_out_perch(zebery / "testbird-w1", perch_record(worker, KeyOrder::pid_first));

    // stdin_text("") gives session-resume an input that ends at once.
    const ToolRunResult result = run(tool_command(home.path()).arg("session-resume").stdin_text(""),
                                     "failed to run zeb session-resume");
    const std::string out = decode_lossy(result.stdout_bytes);
    require_contains(out, "testbird",
                     "session-resume should include normal perch 'testbird', got: ");
    // testbird is a substring of testbird-w1, so the presence check alone cannot tell them apart;
    // the absence check on the full worker id is what shows the worker was skipped.
    require_absent(out, "testbird-w1",
                   "session-resume should NOT include worker perch 'testbird-w1', got: ");
}

// ---------------------------------------------------------------------------
// Live polling
// ---------------------------------------------------------------------------

}  // namespace

namespace native_zeb {

// Starts poll in the background with stdout and stderr piped and stdin left at the Command
// default. The options go after the id, e.g. poll p2ptest --setup --once.
Child spawn_poll_child(const fs::path& home, std::string_view id,
                       std::initializer_list<std::string_view> options, std::string_view step) {
    Command command(tool_path());
    command.args({"poll", id});
    command.args(options);
    aim_at_home(command, home);
    command.std_out(Stdio::piped).std_err(Stdio::piped);
    return harness::expect(Child::spawn(command), step);
}

// Takes the child by value, so waiting consumes it. A poll still running after kPollWaitLimit is
// killed inside wait_with_output_for, and the test then fails with the stdout read so far.
ToolRunResult wait_for_poll(Child child, std::string_view step) {
    harness::TimedOutput waited =
        harness::expect_collected(child.wait_with_output_for(kPollWaitLimit), step);
    if (waited.timed_out)
        fail("poll did not end within 10 s; got stdout so far: " +
             decode_lossy(waited.result.stdout_bytes));
    return std::move(waited.result);
}

}  // namespace native_zeb

namespace {

ZEB_TEST(native_poll_and_deliver) {
    const TempDir home = fresh_home();
    Child poll =
        spawn_poll_child(home.path(), "p2ptest", {"--setup", "--once"}, "failed to spawn poll");
    // A fixed pause, not a readiness check, so that the poll can set up its perch before deliver
    // looks for it.
    std::this_thread::sleep_for(500ms);
    const ToolRunResult delivered = run(tool_command(home.path())
                                            .args({"deliver", "p2ptest", "sender"})
                                            .stdin_text("hello via tcp\n"),
                                        "deliver failed");
    // Delivery is checked first, so that a failed send is reported as such instead of as a poll
    // that never received anything.
    require_contains(decode_lossy(delivered.stderr_bytes), "SENT:p2ptest",
                     "deliver should confirm SENT:p2ptest, got: ");
    const ToolRunResult polled = wait_for_poll(std::move(poll), "failed to wait for poll");
    require_contains(decode_lossy(polled.stdout_bytes), "hello via tcp",
                     "poll should have received the message, got stdout: ");
}

}  // namespace

namespace native_zeb {

// Reads stdout line by line into output->text, with each ending of \n or \r\n written as a single
// \n, e.g. "a\r\n" becomes "a\n". At the first line that is not valid UTF-8 it stops collecting
// but keeps reading to the end, so the child never blocks on a full pipe. Afterwards it marks the
// output ended.
void collect_poll_stdout(const std::shared_ptr<PollOutput>& output, harness::PipeReader pipe) {
    harness::LineReader reader(std::move(pipe), 8192);
    std::string line;
    bool collecting = true;
    for (;;) {
        harness::Expected<bool> got = reader.read_line(line);
        // A read error ends the loop just as end of stream does, and finish below runs either way,
        // so waiters are never left without the ended flag.
        if (!got.ok() || !got.value()) break;
        if (!collecting) continue;
        if (!harness::is_valid_utf8(line)) {
            collecting = false;
            continue;
        }
        // Only a \r directly before the \n is dropped, so a \r elsewhere in a line stays. A last
        // line without a newline is kept whole and still gets a \n appended.
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        // The lock covers only the append, so copy() on the test thread always sees whole lines.
        const std::lock_guard<std::mutex> lock(output->mutex);
        output->text += line;
        output->text += '\n';
    }
    output->finish();
}

// Reads and throws away the stream until its end or an error, then signals the end. Here the
// PollOutput serves only for its ended flag and condition variable.
void drain_stream(const std::shared_ptr<PollOutput>& end, harness::PipeReader pipe) {
    char buffer[8192];
    for (;;) {
        harness::Expected<std::size_t> got = pipe.read(buffer, sizeof buffer);
        if (!got.ok() || got.value() == 0) break;
    }
    end->finish();
}

// Returns a copy taken under the lock, so the caller can search it while the reader thread keeps
// appending.
std::string PollOutput::copy() {
    const std::lock_guard<std::mutex> lock(mutex);
    return text;
}

// ended is set under the mutex before the notify, so a waiter testing the flag cannot miss the
// change.
void PollOutput::finish() {
    const std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
}

// The predicate form rechecks ended after every wake, so a spurious wakeup does not end the wait
// early. It returns true when ended was set within the limit and false otherwise.
bool PollOutput::wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [this] { return ended; });
}

}  // namespace native_zeb

namespace {

// Owns a thread that reads one of the poll child's streams: joined on the
// success road once the stream has ended, released unjoined (left to end by
// itself) on every other.
class ReaderThread {
public:
    ReaderThread(std::shared_ptr<PollOutput> end, std::thread thread)
        : end_(std::move(end)), thread_(std::move(thread)) {}
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    // Reached still joinable on every failure path and whenever join_by gave up. Detaching is
    // required here, because destroying a joinable std::thread calls std::terminate.
    ~ReaderThread() {
        if (thread_.joinable()) thread_.detach();
    }
    // Joins once the stream ended before `deadline`; false (thread left to
    // itself) when it did not: a descendant of the poll may hold it open.
    bool join_by(std::chrono::steady_clock::time_point deadline) {
        // ceil rounds the remainder up, so a deadline 0.4 ms away still waits 1 ms, not 0. A
        // deadline already past clamps to zero, which tests the flag once without waiting.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!end_->wait_for_end(std::max(left, std::chrono::milliseconds(0)))) return false;
        // The stream has ended, so the thread is past its read loop and the join returns promptly.
        thread_.join();
        return true;
    }

private:
    std::shared_ptr<PollOutput> end_;
    std::thread thread_;
};

// Non-blocking exit test of the poll child; its own failure ends the test.
std::optional<harness::ExitStatus> poll_exited(Child& child) {
    // A failed try_wait ends the test through fail_step with its error, so callers see only "still
    // running" or an exit status.
    harness::Expected<std::optional<harness::ExitStatus>> tested = child.try_wait();
    if (!tested.ok()) harness::fail_step("try_wait on the poll child failed", tested.error());
    return tested.value();
}

// The steps are: start poll; send with --deferred; check that poll neither exits nor prints the
// notice for 1.5 s; send normally; expect a successful exit within 2 s; then expect both messages
// on stdout.
ZEB_TEST(deferred_send_does_not_wake_idle_poll) {
    const TempDir home = fresh_home();
    Child poll = spawn_poll_child(home.path(), "parent", {"--setup", "--once"},
                                  "failed to spawn poll parent");
    // stdout is taken over here instead of using wait_for_poll, so its lines can be read while the
    // poll is still running and checked partway through the test.
    std::optional<harness::PipeReader> stdout_pipe = poll.take_stdout();
    if (!stdout_pipe) fail("poll stdout missing");
    auto output = std::make_shared<PollOutput>();
    ReaderThread reader(output, std::thread(collect_poll_stdout, output, std::move(*stdout_pipe)));
    // The standard error is read too, only so that a poll that writes much
    // there never blocks on a full pipe; its bytes are not looked at.
    std::optional<harness::PipeReader> stderr_pipe = poll.take_stderr();
    if (!stderr_pipe) fail("poll stderr missing");
    auto errors = std::make_shared<PollOutput>();
    ReaderThread drainer(errors, std::thread(drain_stream, errors, std::move(*stderr_pipe)));

    // The same fixed settling pause as in native_poll_and_deliver, before any send reaches the
    // parent perch.
    std::this_thread::sleep_for(500ms);
    const ToolRunResult deferred = run(tool_command(home.path())
                                           .args({"send", "parent", "notifier", "--deferred"})
                                           .stdin_text("DEFERRED_NOTICE\n"),
                                       "zeb send --deferred failed");
    assert_exit_code(
        deferred.exit_code(), 0,
        "zeb send --deferred should exit 0; stderr: " + decode_lossy(deferred.stderr_bytes));

    // 1.5 s gives a poll that was wrongly woken time to exit or print before the two checks below.
    std::this_thread::sleep_for(1500ms);
    if (const std::optional<harness::ExitStatus> early = poll_exited(poll))
        fail("poll child exited early after deferred send (status: " + early->debug() +
             "); stdout captured: " + harness::quoted(output->copy()));
    // A snapshot taken while the poll is known to be running; the notice must not be in it yet.
    const std::string idle = output->copy();
    if (contains(idle, "DEFERRED_NOTICE"))
        fail("deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: " +
             harness::quoted(idle));

    const ToolRunResult normal = run(
        tool_command(home.path()).args({"send", "parent", "notifier"}).stdin_text("REAL_MESSAGE\n"),
        "zeb send failed");
    assert_exit_code(
        normal.exit_code(), 0,
        "zeb send (normal) should exit 0; stderr: " + decode_lossy(normal.stderr_bytes));

    // Tests the exit every 100 ms for up to 2 s, and an exit status is checked for success as soon
    // as it is seen.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<harness::ExitStatus> status = poll_exited(poll)) {
            if (!status->success()) fail("poll should exit successfully; got: " + status->debug());
            exited = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // The child is killed and reaped before the failure, so it does not outlive the test; both
    // results are ignored.
    if (!exited) {
        (void)poll.kill();
        (void)poll.wait();
        fail("normal send did not wake poll within 2 s; captured stdout: " +
             harness::quoted(output->copy()));
    }

    // One deadline serves both joins, so the two streams together get kPollWaitLimit after the
    // exit, not each of them.
    const auto output_deadline = std::chrono::steady_clock::now() + kPollWaitLimit;
    // The joins short-circuit: if the reader misses the deadline, the drainer is never joined and
    // its destructor detaches it.
    if (!reader.join_by(output_deadline) || !drainer.join_by(output_deadline))
        fail("poll's output did not end within 10 s after it exited; got stdout so far: " +
             harness::quoted(output->copy()));
    // After the join the reader has finished, so this copy holds every collected line the poll
    // wrote before its stdout ended.
    const std::string collected = output->copy();
    if (!contains(collected, "REAL_MESSAGE"))
        fail("poll must deliver REAL_MESSAGE on normal send; got: " + harness::quoted(collected));
    if (!contains(collected, "DEFERRED_NOTICE"))
        fail("on wake, poll should drain all messages incl. deferred; got: " +
             harness::quoted(collected));
}

// Here the message is delivered before any poll runs, so it waits at the perch, and the poll
// started afterwards with --once must pick it up.
ZEB_TEST(native_spool_fallback) {
    const TempDir home = fresh_home();
    (void)run(tool_command(home.path()).args({"setup", "spooltest"}), "setup spooltest failed");
    const ToolRunResult delivered = run(tool_command(home.path())
                                            .args({"deliver", "spooltest", "sender2"})
                                            .stdin_text("spooled message\n"),
                                        "deliver to spooltest failed");
    // Delivery must succeed with exit 0 before the poll starts, or there is nothing spooled to
    // receive.
    harness::assert_equal(delivered.exit_code(), 0);
    Child poll = spawn_poll_child(home.path(), "spooltest", {"--once"},
                                  "failed to spawn poll for spool test");
    const ToolRunResult polled = wait_for_poll(std::move(poll), "failed to wait for poll spool");
    const std::string out = decode_lossy(polled.stdout_bytes);
    // Either the body text or the __REPLY_TO__:sender2 line on stdout is enough to pass.
    if (!contains(out, "spooled message") && !contains(out, "__REPLY_TO__:sender2"))
        fail("poll should have received the spooled message, got stdout: " + out);
}

// ---------------------------------------------------------------------------
// Identity resolution when no session is known
// ---------------------------------------------------------------------------

constexpr std::string_view kResolutionError = "Could not determine your perch";

// ZEB_SESSION_ID is removed only for the run under test; setup runs with the environment
// unchanged. Given only a target, deliver must then fail to resolve the sender.
ZEB_TEST(native_deliver_without_from_arg_resolution_error) {
    const TempDir home = fresh_home();
    (void)run(tool_command(home.path()).args({"setup", "targetid"}), "setup failed");
    const ToolRunResult result = run(tool_command(home.path())
                                         .args({"deliver", "targetid"})
                                         .env_remove("ZEB_SESSION_ID")
                                         .stdin_text("test message\n"),
                                     "deliver without from failed");
    assert_exit_code(result.exit_code(), 1,
                     "deliver without from should exit 1 when resolution fails");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, kResolutionError,
                     "deliver without from stderr should contain resolution error, got: ");
    // Besides the error, the message must name zeb send as a command hint.
    require_contains(err, "zeb send", "error should contain command hint, got: ");
    clean_up(home.path(), "targetid");
}

// The same two-argument form as native_deliver, kept as its own case; it must exit 0 with SENT.
ZEB_TEST(native_deliver_with_both_args_backward_compat) {
    const TempDir home = fresh_home();
    (void)run(tool_command(home.path()).args({"setup", "recvbc"}), "setup failed");
    const ToolRunResult result = run(
        tool_command(home.path()).args({"deliver", "recvbc", "frombc"}).stdin_text("compat test\n"),
        "deliver with both args failed");
    assert_exit_code(result.exit_code(), 0, "deliver with both args should exit 0");
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, "SENT:recvbc", "deliver with both args should succeed, got: ");
    clean_up(home.path(), "recvbc");
}

// One identity test without a preparatory run: the run under test, with
// ZEB_SESSION_ID removed, must fail to resolve the caller's perch.
void expect_resolution_error(std::initializer_list<std::string_view> args,
                             std::optional<std::string> input, std::string_view run_failed,
                             std::string_view exit_message, std::string_view missing_message) {
    // Each call gets a fresh home with no perch at all, and stdin text is set only when input is
    // given; reboot passes none.
    const TempDir home = fresh_home();
    Command command = tool_command(home.path());
    command.args(args).env_remove("ZEB_SESSION_ID");
    if (input) command.stdin_text(*input);
    const ToolRunResult result = run(command, run_failed);
    assert_exit_code(result.exit_code(), 1, exit_message);
    require_contains(decode_lossy(result.stderr_bytes), kResolutionError, missing_message);
}

// Only the target is given, so reply has to resolve its own id and must fail.
ZEB_TEST(native_reply_without_my_id_resolution_error) {
    expect_resolution_error({"reply", "sometarget"}, "reply body\n", "reply without my_id failed",
                            "reply without my_id should exit 1 when resolution fails",
                            "reply without my_id should show resolution error, got: ");
}

// Only the target is given, so the sender must come from resolution, which fails.
ZEB_TEST(native_send_without_from_resolution_error) {
    expect_resolution_error({"send", "sometarget"}, "send body\n", "send without from failed",
                            "send without from should exit 1 when resolution fails",
                            "send without from should show resolution error, got: ");
}

// reboot gets no arguments and no stdin text at all.
ZEB_TEST(native_reboot_without_id_resolution_error) {
    expect_resolution_error({"reboot"}, std::nullopt, "reboot without id failed",
                            "reboot without id should exit 1 when resolution fails",
                            "reboot without id should show resolution error, got: ");
}

// Only the absence of a usage message is checked, in both capitalisations; the exit code is not
// checked.
ZEB_TEST(native_live_commune_without_self_id_resolution_error) {
    const TempDir home = fresh_home();
    const ToolRunResult result = run(tool_command(home.path())
                                         .args({"live", "commune", "hello"})
                                         .env_remove("ZEB_SESSION_ID")
                                         .stdin_text("world"),
                                     "commune without self_id failed");
    const std::string err = decode_lossy(result.stderr_bytes);
    constexpr std::string_view message =
        "commune without self_id should not produce an argument-parser usage error, got: ";
    require_absent(err, "Usage:", message);
    require_absent(err, "usage:", message);
}

// An explicit id with a perch made by setup; again only the usage message is ruled out, and the
// perch is stopped afterwards.
ZEB_TEST(native_live_commune_with_explicit_id) {
    const TempDir home = fresh_home();
    (void)run(tool_command(home.path()).args({"setup", "communer"}), "setup failed");
    const ToolRunResult result = run(tool_command(home.path())
                                         .args({"live", "commune", "communer"})
                                         .env_remove("ZEB_SESSION_ID")
                                         .stdin_text("my commune message"),
                                     "commune with explicit id failed");
    require_absent(decode_lossy(result.stderr_bytes),
                   "Usage:", "commune with explicit id should not produce usage error, got: ");
    clean_up(home.path(), "communer");
}

// A live subcommand without an id: the resolution error, and no usage error.
void expect_live_resolution_error(std::initializer_list<std::string_view> args,
                                  std::string_view run_failed, std::string_view exit_message,
                                  std::string_view missing_message,
                                  std::string_view usage_message) {
    // Unlike expect_resolution_error, no stdin text is set, and the usage check is made only for
    // the capitalised "Usage:".
    const TempDir home = fresh_home();
    const ToolRunResult result =
        run(tool_command(home.path()).args(args).env_remove("ZEB_SESSION_ID"), run_failed);
    assert_exit_code(result.exit_code(), 1, exit_message);
    const std::string err = decode_lossy(result.stderr_bytes);
    require_contains(err, kResolutionError, missing_message);
    require_absent(err, "Usage:", usage_message);
}

// No id follows the subcommand, so the caller's perch can come only from resolution, which fails
// in a fresh home with ZEB_SESSION_ID removed.
ZEB_TEST(native_live_radira_download_without_self_id_resolution_error) {
    expect_live_resolution_error(
        {"live", "psyche-download"}, "radira-download without self_id failed",
        "radira-download without self_id should exit 1 when resolution fails",
        "radira-download without self_id should show resolution error, got: ",
        "radira-download should not show an argument-parser usage error, got: ");
}

// true stands where an id could go, and the run must still end in the resolution error, exit 1,
// with no usage message.
ZEB_TEST(native_live_signoff_with_true_as_first_arg) {
    expect_live_resolution_error(
        {"live", "signoff", "true"}, "signoff true failed",
        "signoff true should exit 1 when resolution fails",
        "signoff true should attempt resolution and show error, got: ",
        "signoff true should not show an argument-parser usage error, got: ");
}

// ---------------------------------------------------------------------------
// Worker perches: the SubagentStart hook and doctor
// ---------------------------------------------------------------------------

}  // namespace

namespace native_zeb {

// Builds the SubagentStart hook event JSON by concatenation without escaping. For example, session
// s1 and agent a give
// {"session_id":"s1","cwd":".","hook_event_name":"SubagentStart","agent_id":"a"}.
std::string hook_event_record(std::string_view session_id, std::string_view agent_id) {
    std::string record = R"({"session_id":")";
    record += session_id;
    record += R"(","cwd":".","hook_event_name":"SubagentStart","agent_id":")";
    record += agent_id;
    record += R"("})";
    return record;
}

// Unlike tool_command runs, this one spawns the hook with piped stdin, writes the event record to
// it, and sets ZEB_PARENT_ID to the parent's id.
ToolRunResult run_subagent_start_hook(const fs::path& home, std::string_view parent_id,
                                      std::string_view session_id, std::string_view agent_id) {
    const std::string record = hook_event_record(session_id, agent_id);
    Child child = [&] {
        Command command(tool_path());
        command.arg("hook-subagent-start");
        aim_at_home(command, home).env("ZEB_PARENT_ID", std::string(parent_id));
        command.std_in(Stdio::piped).std_out(Stdio::piped).std_err(Stdio::piped);
        return harness::expect(Child::spawn(command), "spawn _subagent_start");
    }();
    {
        // The writer is scoped to this block, so it is gone before the wait below starts.
        std::optional<harness::PipeWriter> input = child.take_stdin();
        if (!input) fail("stdin");
        harness::unwrap(input->write_all(record));
    }
    // Waits with no time limit, unlike the poll waits.
    return harness::expect_collected(child.wait_with_output(),
                                     "wait_with_output of _subagent_start");
}

// Only ASCII 0 to 9 pass; the byte is unsigned so that non-ASCII bytes compare above '9'.
bool is_worker_index_digit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
}

// True for the prefix followed by one or more ASCII digits and nothing else, and false for any
// name that is not valid UTF-8. With prefix p-w, p-w12 passes while p-w and p-w1x fail.
bool is_worker_name(std::string_view name, std::string_view prefix) {
    if (!harness::is_valid_utf8(name) || !name.starts_with(prefix)) return false;
    const std::string_view index = name.substr(prefix.size());
    if (index.empty()) return false;
    for (const char c : index)
        if (!is_worker_index_digit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Whether `dir` holds an entry that passes the worker name test; a directory
// that cannot be listed holds none.
static bool holds_worker_entry(const fs::path& dir, std::string_view prefix) {
    const harness::Expected<std::vector<std::string>> names = harness::list_directory(dir);
    if (!names.ok()) return false;
    for (const std::string& name : names.value())
        if (is_worker_name(name, prefix)) return true;
    return false;
}

}  // namespace native_zeb

namespace {

// Passes when the hook made a worker entry under parent/nested or reported one of its no-op
// signals on stderr. Fails whenever a worker entry appears directly under zebery, whatever else
// happened.
ZEB_TEST(nested_worker_layout) {
    const TempDir home = fresh_home();
    const fs::path parent = home.path() / ".vrk" / "zebery" / "phase25nw";
    lay_out_perch(parent, perch_record({.zeb_id = "phase25nw",
                                        .pid = own_pid(),
                                        .started = "2026-05-21T00:00:00Z",
                                        .session_id = "phase25-test-session",
                                        .state = "listener"},
                                       KeyOrder::started_first));
    harness::unwrap(harness::write_file(parent / ".working-counter", "0"));
    const fs::path sessions = home.path() / ".vrk" / "sessions";
    harness::unwrap(harness::create_directories(sessions));
    (void)harness::write_file(sessions / "phase25-test-session.json", R"({"zeb_id":"phase25nw"})");

    const ToolRunResult result =
        run_subagent_start_hook(home.path(), "phase25nw", "phase25-test-session", "claude-agent");
    const std::string err = decode_lossy(result.stderr_bytes);
    constexpr std::string_view prefix = "phase25nw-w";
    const fs::path nested = parent / "nested";
    // Both places are checked after the hook. A directory that does not exist or cannot be listed
    // counts as holding no worker.
    const bool nested_found = holds_worker_entry(nested, prefix);
    const bool flat_found = holds_worker_entry(home.path() / ".vrk" / "zebery", prefix);
    // Any of the three stderr phrases counts as the hook choosing to do nothing.
    const bool no_op =
        contains(err, "no_parent") || contains(err, "could not") || contains(err, "AUTO-SETUP");
    if (!nested_found && !no_op)
        fail("expected a nested worker perch under " + harness::quoted(zeb::text_of(nested)) +
             " OR the hook to surface a no-op stderr signal; stderr=" + err);
    if (flat_found)
        fail(
            "no worker perch should ever land at the legacy flat layout under "
            "zebery/<parent>-w{N}; stderr=" +
            err);
}

// The parent and worker w1 carry this program's pid; w2 carries 4294967295 and has no ready file.
// doctor must report orphan workers and must leave w1's info.json in place.
ZEB_TEST(sweep_own_orphaned_workers_e2e) {
    const TempDir home = fresh_home();
    const fs::path parent = home.path() / ".vrk" / "zebery" / "phase25sweep";
    const auto record = [](std::string_view id, std::uint64_t pid, std::string_view state) {
        return perch_record({.zeb_id = id,
                             .pid = pid,
                             .started = "2026-05-21T00:00:00Z",
                             .session_id = "phase25-sweep",
                             .state = state},
                            KeyOrder::started_first);
    };
    lay_out_perch(parent, record("phase25sweep", own_pid(), "listener"));
    const fs::path live = parent / "nested" / "phase25sweep-w1";
    lay_out_perch(live, record("phase25sweep-w1", own_pid(), "working"));
    lay_out_perch(parent / "nested" / "phase25sweep-w2",
                  record("phase25sweep-w2", 4294967295u, "working"), /*with_ready=*/false);

    const ToolRunResult result =
        run(tool_command(home.path()).arg("doctor"), "failed to run zeb doctor");
    require_contains(decode_lossy(result.stderr_bytes), "orphan worker perches detected",
                     "expected D-21 'orphan worker perches detected' line in doctor output, got: ");
    // As in native_setup, symlink_status with an error code checks the entry without following
    // links or throwing.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(live / "info.json", ec)))
        fail("alive nested worker must survive a read-only doctor call");
}

// ---------------------------------------------------------------------------
// Document checks
// ---------------------------------------------------------------------------

ZEB_TEST(radira_md_contains_25_3_absorption_section) {
    const std::string_view text = radira_document();
    // Each required phrase is checked in turn, and the first one missing ends the test with its
    // own message.
    if (!contains(text, "<absorption>"))
        fail("radira.md must have <absorption> section (25.3-02 Plan 02)");
    if (!contains(text, "Absorbing inbound two-slice envelopes"))
        fail("radira.md <absorption> section title missing");
    if (!contains(text, "VRK routes"))
        fail("radira.md must teach 'VRK routes' phrasing (codex HIGH)");
    // The name= attribute is banned here, as it is in the skill files checked below.
    if (contains(text, "<project-context name="))
        fail("Option A locked: no name= attr allowed in radira.md");
    // Passes as soon as any one of the three references is found; only when none appears does the
    // loop fall through to the failure.
    for (const std::string_view reference : {"25.3-03", "DECODED", "encoding contract"})
        if (contains(text, reference)) return;
    fail("radira.md must reference Plan 03 encoding contract (DECODED at LLM-stdin)");
}

ZEB_TEST(radira_md_forbids_projects_write_tool_calls) {
    // One exact phrase, backtick included, must appear in the built-in document.
    if (!contains(radira_document(), "Do NOT issue Write tool calls to `projects/"))
        fail("radira.md must forbid LLM Write to projects/... paths (D-E-06)");
}

}  // namespace

namespace native_zeb {

// ZEB_PROJECT_ROOT is turned into a path through zeb::path_of, and the skill documents are read
// below it.
fs::path project_root() {
    return zeb::path_of(ZEB_PROJECT_ROOT);
}

// Views the bytes taken in at build time as text without copying. kRadiraDocSize gives the length,
// so no terminator is needed.
std::string_view radira_document() {
    return {reinterpret_cast<const char*>(kRadiraDocBytes), kRadiraDocSize};
}

// A read failure passes through unchanged; only a successful read whose bytes are not valid UTF-8
// becomes an error.
harness::Expected<std::string> read_utf8_document(const fs::path& path) {
    harness::Expected<std::string> bytes = harness::read_file(path);
    if (bytes.ok() && !harness::is_valid_utf8(bytes.value()))
        return harness::Error{"stream did not contain valid UTF-8"};
    return bytes;
}

}  // namespace native_zeb

namespace {

// Both files must exist and be valid UTF-8 before either is searched; the first missing one ends
// the test.
ZEB_TEST(skill_files_have_no_project_context_name_attr) {
    const std::string commune =
        harness::expect(read_utf8_document(project_root() / "plugin/vrk/skills/commune/commune.md"),
                        "commune.md must exist");
    const std::string signoff =
        harness::expect(read_utf8_document(project_root() / "plugin/vrk/skills/signoff/SKILL.md"),
                        "signoff/SKILL.md must exist");
    if (contains(commune, "<project-context name="))
        fail("Option A locked: no name= attr allowed in commune.md (cycle-3 MEDIUM)");
    if (contains(signoff, "<project-context name="))
        fail("Option A locked: no name= attr allowed in signoff/SKILL.md (cycle-3 MEDIUM)");
}

// ---------------------------------------------------------------------------
// The table of test cases
// ---------------------------------------------------------------------------

constexpr std::string_view kMacroOpening = "ZEB_TEST(";

// One record per test, pointing at the test's name in this file.
consteval harness::TestCase test_case(std::string_view name, const std::source_location& where,
                                      void (*body)()) {
    // The column points at the Z of ZEB_TEST, so adding the length of "ZEB_TEST(" gives the name's
    // first column. A macro at column 1 puts the name at column 10, and end_col is that plus the
    // name's length.
    const unsigned start = where.column() + static_cast<unsigned>(kMacroOpening.size());
    // A compiler cache may hand the compiler this file's path relative to the
    // build tree ("../tests/..."); the record names it from the project root.
    std::string_view file = where.file_name();
    while (file.starts_with("../")) file.remove_prefix(3);
    // start_line and end_line are the same, since the name sits on the macro's own line.
    return harness::TestCase{.name = name,
                             .source_file = file,
                             .start_line = where.line(),
                             .start_col = start,
                             .end_line = where.line(),
                             .end_col = start + static_cast<unsigned>(name.size()),
                             .test_type = harness::TestType::integration_test,
                             .testfn = body};
}

// Expanded after every body, because each record needs the name_where constant and the function
// that ZEB_TEST declares.
#define ZEB_CASE(name) \
    constexpr harness::TestCase name##_case = test_case(#name, name##_where, name);
ZEB_TESTS(ZEB_CASE)
#undef ZEB_CASE

#define ZEB_CASE_ENTRY(name) &name##_case,
constexpr const harness::TestCase* kTests[] = {ZEB_TESTS(ZEB_CASE_ENTRY)};
#undef ZEB_CASE_ENTRY
// is_sorted_unique runs at compile time over the table, which is built in ZEB_TESTS order, so a
// name out of order or listed twice stops the build.
static_assert(harness::is_sorted_unique(kTests), "the test table must be in ascending name order");

}  // namespace

namespace native_zeb {

// The span views the static table directly, so it stays valid for the whole program.
std::span<const harness::TestCase* const> test_cases() {
    return kTests;
}

// Hands the static table and the command line to the harness, which decides which cases run.
void run_test_cases(int argc, char** argv) {
    harness::test_main_static(kTests, argc, argv);
}

}  // namespace native_zeb

#ifndef NATIVE_ZEB_NO_MAIN
// Left out when NATIVE_ZEB_NO_MAIN is defined, so the same cases can be reached through test_cases
// or run_test_cases from another main.
int main(int argc, char** argv) {
    harness::ignore_sigpipe();
    native_zeb::run_test_cases(argc, argv);
    return 0;
}
#endif
