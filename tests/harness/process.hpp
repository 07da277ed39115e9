// The child-process layer: commands, started children, one-shot runs.
//
// This header is the whole interface; process.cpp holds what is the same on
// every platform, process_posix.cpp and process_win.cpp what differs (make a
// pipe, start, read, write, wait, kill, describe an error). Every pipe is
// close-on-exec, every child gets an explicit environment (the test
// process's own, or none, plus the command's edits in order) and the default
// signal dispositions with an empty mask. Every error is returned as a value;
// nothing here ends a test.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"

namespace harness {

// How a standard stream of a child is connected: inherited from this
// process, a pipe to it, the null device, closed (the child has no such
// descriptor), or a file (read for standard input; created or emptied for an
// output).
enum class Stdio { inherit, piped, null, closed, file };

struct StreamSetting {
    Stdio how = Stdio::inherit;
    std::filesystem::path file;  // for Stdio::file
};

// One edit of the child's environment: set to a value, or removed.
struct EnvEdit {
    std::string name;
    std::optional<std::string> value;  // nullopt: removed
};

// What to start: the executable, its arguments, environment edits applied in
// order to the test process's environment (or to an empty one) at start time,
// the three standard streams (unset means inherited) and, for a one-shot run,
// a stdin text.
class Command {
public:
    explicit Command(std::string program);

    Command& arg(std::string value);
    Command& args(std::initializer_list<std::string_view> values);
    Command& args(const std::vector<std::string>& values);
    Command& env(std::string name, std::string value);
    Command& env_remove(std::string name);
    // Starts from an empty environment instead of the test process's own.
    Command& env_clear();
    Command& stdin_text(std::string text);
    Command& std_in(Stdio how);
    Command& std_out(Stdio how);
    Command& std_err(Stdio how);
    // Standard input read from this file; an output written to it.
    Command& std_in(std::filesystem::path file);
    Command& std_out(std::filesystem::path file);
    Command& std_err(std::filesystem::path file);
    // The child is killed when the thread that starts it ends (posix) or
    // when this program ends (Windows, where every child is), however that
    // happens: for a wrapper whose child must not outlive it.
    Command& end_with_parent();

    [[nodiscard]] const std::string& program() const { return program_; }
    [[nodiscard]] const std::vector<std::string>& arguments() const { return args_; }
    [[nodiscard]] const std::vector<EnvEdit>& env_edits() const { return env_; }
    [[nodiscard]] const std::optional<std::string>& input() const { return stdin_text_; }
    // The setting of standard stream 0, 1 or 2; unset means inherited.
    [[nodiscard]] const std::optional<StreamSetting>& stream(int target) const {
        return streams_.at(static_cast<std::size_t>(target));
    }
    [[nodiscard]] bool ends_with_parent() const { return end_with_parent_; }

    // The environment the child gets: the test process's own (unless
    // cleared) with the edits applied in order, as NAME=value entries.
    [[nodiscard]] std::vector<std::string> child_environment() const;

private:
    Command& set_stream(int target, StreamSetting setting);

    std::string program_;
    std::vector<std::string> args_;
    std::vector<EnvEdit> env_;
    bool inherit_env_ = true;
    bool end_with_parent_ = false;
    std::optional<std::string> stdin_text_;
    std::array<std::optional<StreamSetting>, 3> streams_;
};

// How a child ended. A child ended by a signal has no exit code.
class ExitStatus {
public:
    static ExitStatus exited(int code);
    static ExitStatus signalled(int signal);

    [[nodiscard]] std::optional<int> code() const { return code_; }
    // The exit code, or -1 when the status carries none.
    [[nodiscard]] int exit_code() const { return code_ ? *code_ : -1; }
    // The signal that ended the child, or 0.
    [[nodiscard]] int signal() const { return code_ ? 0 : signal_; }
    [[nodiscard]] bool success() const { return code_ && *code_ == 0; }
    // Debug rendering, e.g. "ExitStatus(exit code: 3)" or
    // "ExitStatus(signal: 9, no exit code)"; always shows the exit code in
    // decimal.
    [[nodiscard]] std::string debug() const;

private:
    std::optional<int> code_;
    int signal_ = 0;
};

// The outcome of one finished run: exit status and the raw bytes of both
// output streams.
struct ToolRunResult {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;

    [[nodiscard]] int exit_code() const { return status.exit_code(); }
};

// What a bounded wait collected: whether the limit passed before the child
// and both its outputs ended, whether the child itself had ended by then (a
// process it started may hold its output open; a child still running at the
// limit was killed and reaped), and the outcome, or what was read before the
// limit.
struct TimedOutput {
    bool timed_out = false;
    bool child_ended = false;
    ToolRunResult result;
};

// The read end of a pipe; closed when it goes away.
class PipeReader {
public:
    explicit PipeReader(int fd) : fd_(fd) {}
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    // Reads up to size bytes; 0 means end of stream.
    Expected<std::size_t> read(char* buffer, std::size_t size);
    // Reads to the end of the stream.
    Expected<std::string> read_all();
    [[nodiscard]] int native_handle() const { return fd_; }

private:
    int fd_ = -1;
};

// The write end of a pipe; closed when it goes away.
class PipeWriter {
public:
    explicit PipeWriter(int fd) : fd_(fd) {}
    PipeWriter(PipeWriter&& other) noexcept;
    PipeWriter& operator=(PipeWriter&& other) noexcept;
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter();

    // Writes every byte or returns the error (a reader that went away included).
    Status write_all(std::string_view bytes);
    void close();

private:
    int fd_ = -1;
};

// A new pipe, both ends close-on-exec (for tests of the pipe ends themselves).
struct Pipe {
    PipeReader reader;
    PipeWriter writer;
};
Expected<Pipe> make_pipe();

// Buffered line reader over a pipe.
class LineReader {
public:
    explicit LineReader(PipeReader pipe, std::size_t capacity = 8192);
    // Reads the next line into `line`: the bytes up to and including the next
    // line feed, or up to the end of the stream. Returns false (and an empty
    // line) at the end of the stream.
    Expected<bool> read_line(std::string& line);

private:
    PipeReader pipe_;
    std::string buffer_;
    std::size_t begin_ = 0;
    std::size_t capacity_;
    bool eof_ = false;
};

// The output stream a streamed line came from.
enum class Output { out, err };

// A started child process. Dropping a Child without waiting releases it: its
// pipes are closed, the process is neither stopped nor waited for here, but it
// is reaped once it ends (no zombie) and killed when the test program exits.
class Child {
public:
    static Expected<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] int id() const { return pid_; }

    std::optional<PipeWriter> take_stdin();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // Non-blocking exit test: nullopt while the child still runs.
    Expected<std::optional<ExitStatus>> try_wait();
    // Waits at most `limit` for the child to exit: nullopt while it still runs.
    Expected<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // Sends SIGKILL (or the platform's equivalent). Killing a child that has
    // already exited but not been waited for is no error.
    Status kill();
    // Blocks until the child exits.
    Expected<ExitStatus> wait();
    // Closes stdin if still held, reads stdout and stderr to their ends at the
    // same time, then waits. A failed read is an error of kind read, a failed
    // wait one of kind wait; an output that cannot be kept (no memory for it)
    // ends the child and is an error of kind other.
    Expected<ToolRunResult> wait_with_output();
    // wait_with_output with a limit: when the child or its output has not
    // ended within `limit`, a child still running is killed and reaped, and
    // the result holds what was read so far.
    Expected<TimedOutput> wait_with_output_for(std::chrono::milliseconds limit);
    // Closes stdin if still held and hands every line of stdout and stderr to
    // `line` as it arrives (with its line feed; the last one of a stream may
    // have none), never two at once, until both streams end; then waits.
    Expected<ExitStatus> wait_streaming(
        const std::function<void(Output stream, std::string_view line)>& line);

private:
    Child() = default;
    void release() noexcept;

    int pid_ = -1;
    // The platform's own handle of the process beside its id (a pidfd, a
    // process HANDLE), or -1; whether kill() was sent.
    std::intptr_t handle_ = -1;
    bool killed_ = false;
    bool reaped_ = false;
    std::optional<ExitStatus> status_;  // set once reaped
    std::optional<PipeWriter> stdin_;
    std::optional<PipeReader> stdout_;
    std::optional<PipeReader> stderr_;
};

// The id of the test process itself.
[[nodiscard]] std::uint64_t current_process_id();

// One-shot run: starts the command with all three streams piped, feeds its
// stdin text whole and closes stdin (or closes it unwritten when the wait
// begins), drains both outputs while the child runs, then waits without a
// time limit. A failed write is ignored (a tool may stop reading early). An
// error means the child could not be started, read or waited for, or that its
// output could not be kept (the child is then ended, the writer joined).
Expected<ToolRunResult> run_one_shot(const Command& command);

// How a one-shot run ends once its wait and both reads are done: the wait's
// error, else the first failed read's (output that was not read is never an
// empty stream, on which an absence check would pass unseen), else the result.
Expected<ToolRunResult> one_shot_outcome(Expected<ExitStatus> status,
                                         std::array<std::string, 2> bytes,
                                         const std::array<std::optional<Error>, 2>& failed);

// Ignores SIGPIPE for the test process; call once before any thread starts.
void ignore_sigpipe();

// For a run that is being stopped: kills every child that this program
// started and has not reaped (released ones included), and from then on
// refuses to start any (Child::spawn gives an error). Safe on any thread.
void stop_all_children();

}  // namespace harness
