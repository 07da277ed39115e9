// The fixtures that the end-to-end tests stand on, a library of their own that
// the self-checks use too: the isolated home, the tool command, the perch
// layout and records, the poll child and its reader, the hook run, and the
// documents. What one build of the program fixes (the tool, the project root,
// the Radira document) comes from that build's program_settings.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "expected.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace native_zeb {

// The tool's executable path, fixed when the program is built.
std::string tool_path();
// The tool path as the host settings fixture writes it: forward slashes only.
std::string settings_path(std::string_view tool);
// `.claude/settings.json`: one line, the settings path inserted twice.
std::string settings_text(std::string_view settings);
// `.claude/LIVE_AGENT_IDS.json`: an empty agent list.
inline constexpr std::string_view kAgentListText = R"({"ids":[],"last_used":""})";

// A new isolated home holding only the host settings fixture.
harness::TempDir fresh_home();
// A command for the tool aimed at `home` (HOME, USERPROFILE, VRK_HOME in that order).
harness::Command tool_command(const std::filesystem::path& home);

// The perch info record and its two key orders.
enum class KeyOrder { pid_first, started_first };
struct PerchRecord {
    std::string_view zeb_id;
    std::uint64_t pid = 0;
    std::string_view started;
    std::string_view session_id;
    std::string_view state;
};
std::string perch_record(const PerchRecord& record, KeyOrder order);
// The same with the pid written as given (the tool's own tests also write
// pids that no process can have, or that are no number at all).
std::string perch_record(const PerchRecord& record, KeyOrder order, std::string_view pid_text);
// Lays out one perch directory: its inbox (with every missing parent), the
// empty `ready` marker unless left out, and the perch info record.
void lay_out_perch(const std::filesystem::path& perch, const std::string& record,
                   bool with_ready = true);
// The id of the test process, which the fixtures record as a live listener.
std::uint64_t own_pid();
// A live listener perch whose record names the test process.
void make_listener_perch(const std::filesystem::path& home, std::string_view id);

// A poll child, owned by its test: when it goes while it may still run, it
// is killed and reaped first, so that it never works in a home that is being
// removed (the test's home goes after it).
class PollChild {
public:
    explicit PollChild(harness::Child child) : child_(std::move(child)) {}
    PollChild(PollChild&&) noexcept = default;
    PollChild& operator=(PollChild&&) = delete;
    PollChild(const PollChild&) = delete;
    PollChild& operator=(const PollChild&) = delete;
    ~PollChild();

    harness::Child& operator*() { return child_; }
    harness::Child* operator->() { return &child_; }

private:
    harness::Child child_;
};

// The poll child: started beside the test, stdin inherited, both outputs piped.
PollChild spawn_poll_child(const std::filesystem::path& home, std::string_view id,
                           std::initializer_list<std::string_view> options, std::string_view step);
// Waits at most kPollWaitLimit for the poll and its output to end; fails
// saying which of the two did not.
harness::ToolRunResult wait_for_poll(PollChild poll, std::string_view step);
// How long a test waits for a poll child that it waits for whole.
inline constexpr std::chrono::milliseconds kPollWaitLimit{10'000};

// The poll-output buffer shared by a test and its poll reader thread, and
// whether the reader has reached the end of the stream.
struct PollOutput {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
    std::string copy();
    // Marks the end of the stream (or of its reading).
    void finish();
    // Waits at most `limit` for finish(); true when it came.
    bool wait_for_end(std::chrono::milliseconds limit);
};
// The poll reader thread's body: whole lines, line ends stripped, each
// appended with one line feed, until the stream ends, a read fails or a line
// is not valid UTF-8. After such a line nothing more is collected, but the
// stream is still read to its end, so that the poll never writes into a
// closed pipe.
void collect_poll_stdout(const std::shared_ptr<PollOutput>& output, harness::PipeReader pipe);
// Owns a thread that reads one of the poll child's streams: joined on the
// success road once the stream has ended, released unjoined (left to end by
// itself) on every other.
class ReaderThread {
public:
    ReaderThread(std::shared_ptr<PollOutput> end, std::thread thread)
        : end_(std::move(end)), thread_(std::move(thread)) {}
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    ~ReaderThread();
    // Joins once the stream ended before `deadline`; false (thread left to
    // itself) when it did not: a descendant of the poll may hold it open.
    bool join_by(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<PollOutput> end_;
    std::thread thread_;
};
// Reads a stream to its end and throws its bytes away.
void drain_stream(harness::PipeReader pipe);
// drain_stream on a thread of its own that nothing waits for: it ends when
// the stream does, or with the program.
void drain_in_background(harness::PipeReader pipe);

// The SubagentStart hook event record and the hook run.
std::string hook_event_record(std::string_view session_id, std::string_view agent_id);
harness::ToolRunResult run_subagent_start_hook(const std::filesystem::path& home,
                                               std::string_view parent_id,
                                               std::string_view session_id,
                                               std::string_view agent_id);
bool is_worker_index_digit(unsigned char byte);
bool is_worker_name(std::string_view name, std::string_view prefix);

// The documents.
std::filesystem::path project_root();
std::string_view radira_document();
harness::Expected<std::string> read_utf8_document(const std::filesystem::path& path);

}  // namespace native_zeb
