// The fixtures of the end-to-end tests: the isolated home, the tool command,
// the perch layout and records, the poll child and its reader, the hook run
// and the documents' reading (fixtures.hpp tells what each one does).
#include "fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "failure.hpp"
#include "files.hpp"
#include "os_text.hpp"
#include "text.hpp"

namespace native_zeb {

namespace fs = std::filesystem;
using harness::Child;
using harness::Command;
using harness::decode_lossy;
using harness::fail;
using harness::Stdio;
using harness::TempDir;
using harness::ToolRunResult;

// ---------------------------------------------------------------------------
// Isolated home and tool runs
// ---------------------------------------------------------------------------

std::string settings_path(std::string_view tool) {
    // Copies the tool path and turns every backslash into a forward slash, so "C:\zeb\zeb.exe"
    // becomes "C:/zeb/zeb.exe"; settings_text inserts the path unescaped into a JSON string, where
    // a backslash would start an escape.
    std::string path(tool);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The settings path goes in raw, twice, so a quote in it would break the JSON; for "/t/zeb" the
// text is {"env":{"ZEB":"/t/zeb","LIVE":"/t/zeb live"},"hooks":{}}.
std::string settings_text(std::string_view settings) {
    std::string text;
    text += R"({"env":{"ZEB":")";
    text += settings;
    text += R"(","LIVE":")";
    text += settings;
    text += R"( live"},"hooks":{}})";
    return text;
}

// Each step is unwrapped, so a failed create or write stops the test here; the returned TempDir
// owns the home with its .claude settings and empty agent list.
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
    // VRK_HOME is home/.vrk, the root under which make_listener_perch puts its perches at
    // .vrk/zebery/<id>.
    return command.env("HOME", zeb::text_of(home))
        .env("USERPROFILE", zeb::text_of(home))
        .env("VRK_HOME", zeb::text_of(home / ".vrk"));
}

Command tool_command(const fs::path& home) {
    Command command(tool_path());
    aim_at_home(command, home);
    return command;
}

// Writes the pid as its plain decimal number; the other overload takes any text in its place.
std::string perch_record(const PerchRecord& record, KeyOrder order) {
    return perch_record(record, order, std::to_string(record.pid));
}

// Built by concatenation with no escaping, so the fields must hold no quote or backslash;
// pid_first gives
// {"zeb_id":"a","pid":42,"mode":"listen","started":"…","session_id":"s","state":"listener"},
// started_first swaps started and pid around mode.
std::string perch_record(const PerchRecord& record, KeyOrder order, std::string_view pid_text) {
    const std::string id = std::string(R"({"zeb_id":")") + std::string(record.zeb_id) + '"';
    const std::string pid = R"("pid":)" + std::string(pid_text);
    const std::string mode = R"("mode":"listen")";
    const std::string started = std::string(R"("started":")") + std::string(record.started) + '"';
    const std::string tail = std::string(R"("session_id":")") + std::string(record.session_id) +
                             R"(","state":")" + std::string(record.state) + R"("})";
    if (order == KeyOrder::pid_first)
        return id + ',' + pid + ',' + mode + ',' + started + ',' + tail;
    return id + ',' + started + ',' + mode + ',' + pid + ',' + tail;
}

std::uint64_t own_pid() {
    return harness::current_process_id();
}

// The inbox is created first, with every missing parent, so the perch directory exists before
// ready and info.json are written into it.
void lay_out_perch(const fs::path& perch, const std::string& record, bool with_ready) {
    harness::unwrap(harness::create_directories(perch / "inbox"));
    if (with_ready) harness::unwrap(harness::write_file(perch / "ready", ""));
    harness::unwrap(harness::write_file(perch / "info.json", record));
}

// The record names the test process, so the perch stays a live listener for as long as the test
// runs.
void make_listener_perch(const fs::path& home, std::string_view id) {
    const fs::path perch = home / ".vrk/zebery" / id;
    lay_out_perch(perch, perch_record({.zeb_id = id,
                                       .pid = own_pid(),
                                       .started = "2026-01-01T00:00:00Z",
                                       .session_id = "test-session",
                                       .state = "listener"},
                                      KeyOrder::pid_first));
}

// Killed before it is waited for, so the destructor never blocks on a poll that would otherwise
// keep running.
PollChild::~PollChild() {
    if (child_.id() <= 0) return;  // handed on, or never started
    (void)child_.kill();           // no signal once it was reaped
    (void)child_.wait();
}

// The options follow "poll <id>"; stdin is left unset and so inherited, and a failed spawn is
// reported under the step's name.
PollChild spawn_poll_child(const fs::path& home, std::string_view id,
                           std::initializer_list<std::string_view> options, std::string_view step) {
    Command command(tool_path());
    command.args({"poll", id});
    command.args(options);
    aim_at_home(command, home);
    command.std_out(Stdio::piped).std_err(Stdio::piped);
    return PollChild(harness::expect(Child::spawn(command), step));
}

// Taken by value, so the child's destructor kills and reaps it when this function leaves by any
// road; the case where the child ended but its output did not is tested first, as the plain
// timeout check would otherwise catch it too.
ToolRunResult wait_for_poll(PollChild poll, std::string_view step) {
    harness::TimedOutput waited =
        harness::expect_collected(poll->wait_with_output_for(kPollWaitLimit), step);
    if (waited.timed_out && waited.child_ended)
        fail(
            "poll exited, but its output did not end within 10 s (a process it started still "
            "holds it open); got stdout so far: " +
            decode_lossy(waited.result.stdout_bytes));
    if (waited.timed_out)
        fail("poll did not end within 10 s; got stdout so far: " +
             decode_lossy(waited.result.stdout_bytes));
    return std::move(waited.result);
}

// After a line that is not valid UTF-8, collection stops but reading goes on to the end of the
// stream; "abc\r\n" is stored as "abc\n", and finish runs on every way out of the loop, read
// failure included, so waiters always wake.
void collect_poll_stdout(const std::shared_ptr<PollOutput>& output, harness::PipeReader pipe) {
    harness::LineReader reader(std::move(pipe), 8192);
    std::string line;
    bool collecting = true;
    for (;;) {
        harness::Expected<bool> got = reader.read_line(line);
        if (!got.ok() || !got.value()) break;
        if (!collecting) continue;
        if (!harness::is_valid_utf8(line)) {
            collecting = false;
            continue;
        }
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        // Held only while appending, so copy() always sees whole lines.
        const std::lock_guard<std::mutex> lock(output->mutex);
        output->text += line;
        output->text += '\n';
    }
    output->finish();
}

// Stops at end of stream (a read of 0) or at the first failed read.
void drain_stream(harness::PipeReader pipe) {
    char buffer[8192];
    for (;;) {
        harness::Expected<std::size_t> got = pipe.read(buffer, sizeof buffer);
        if (!got.ok() || got.value() == 0) break;
    }
}

// The pipe moves into the detached thread, which then owns it until the stream ends.
void drain_in_background(harness::PipeReader pipe) {
    std::thread(drain_stream, std::move(pipe)).detach();
}

std::string PollOutput::copy() {
    const std::lock_guard<std::mutex> lock(mutex);
    return text;
}

void PollOutput::finish() {
    const std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
}

// The predicate covers a finish() that came before the wait began and spurious wakeups; at the
// limit it returns whether ended was set.
bool PollOutput::wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [this] { return ended; });
}

// Detached rather than joined, because destroying a joinable std::thread terminates the program
// and the reader may still be blocked on a stream a descendant holds open.
ReaderThread::~ReaderThread() {
    if (thread_.joinable()) thread_.detach();
}

// The time left is rounded up, 1.2 ms giving 2 ms, and a passed deadline becomes 0, so the wait
// then only checks ended; the join comes only after finish, when the reader is at its end.
bool ReaderThread::join_by(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!end_->wait_for_end(std::max(left, std::chrono::milliseconds(0)))) return false;
    thread_.join();
    return true;
}

// Both ids are inserted unescaped into the JSON record.
std::string hook_event_record(std::string_view session_id, std::string_view agent_id) {
    std::string record = R"({"session_id":")";
    record += session_id;
    record += R"(","cwd":".","hook_event_name":"SubagentStart","agent_id":")";
    record += agent_id;
    record += R"("})";
    return record;
}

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
        std::optional<harness::PipeWriter> input = child.take_stdin();
        if (!input) fail("stdin");
        harness::unwrap(input->write_all(record));
    }
    return harness::expect_collected(child.wait_with_output(),
                                     "wait_with_output of _subagent_start");
}

// Only the ASCII digits 0 to 9 count.
bool is_worker_index_digit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
}

// The name is the prefix followed by one or more digits: with prefix "w", "w12" and "w007" match,
// "w" and "w1a" do not.
bool is_worker_name(std::string_view name, std::string_view prefix) {
    if (!harness::is_valid_utf8(name) || !name.starts_with(prefix)) return false;
    const std::string_view index = name.substr(prefix.size());
    if (index.empty()) return false;
    for (const char c : index)
        if (!is_worker_index_digit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A failed read is passed on unchanged; only bytes that were read are checked for UTF-8.
harness::Expected<std::string> read_utf8_document(const fs::path& path) {
    harness::Expected<std::string> bytes = harness::read_file(path);
    if (bytes.ok() && !harness::is_valid_utf8(bytes.value()))
        return harness::Error{"stream did not contain valid UTF-8"};
    return bytes;
}

}  // namespace native_zeb
