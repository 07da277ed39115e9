// The portable part of the child-process layer: commands, exit statuses, the
// owners of pipe ends and children, the line reader, and every wait that
// collects output, built on the platform's drain (process_platform.hpp).
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "process.hpp"
#include "process_platform.hpp"

namespace harness {

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
    for (std::string_view value : values) args_.emplace_back(value);
    return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

// Edits are kept in order and applied in that order by child_environment, so a later env or
// env_remove of the same name wins.
Command& Command::env(std::string name, std::string value) {
    env_.push_back({std::move(name), std::move(value)});
    return *this;
}

Command& Command::env_remove(std::string name) {
    env_.push_back({std::move(name), std::nullopt});
    return *this;
}

// Drops the inherited environment and every earlier edit; edits made after this call still apply,
// to an empty base.
Command& Command::env_clear() {
    inherit_env_ = false;
    env_.clear();
    return *this;
}

Command& Command::stdin_text(std::string text) {
    stdin_text_ = std::move(text);
    return *this;
}

// streams_.at checks the index, so a target past its size throws std::out_of_range.
Command& Command::set_stream(int target, StreamSetting setting) {
    streams_.at(static_cast<std::size_t>(target)) = std::move(setting);
    return *this;
}

Command& Command::std_in(Stdio how) {
    return set_stream(0, {how, {}});
}
Command& Command::std_out(Stdio how) {
    return set_stream(1, {how, {}});
}
Command& Command::std_err(Stdio how) {
    return set_stream(2, {how, {}});
}
// A file sets the stream to Stdio::file with that path; the Stdio overloads store an empty path.
Command& Command::std_in(std::filesystem::path file) {
    return set_stream(0, {Stdio::file, std::move(file)});
}
Command& Command::std_out(std::filesystem::path file) {
    return set_stream(1, {Stdio::file, std::move(file)});
}
Command& Command::std_err(std::filesystem::path file) {
    return set_stream(2, {Stdio::file, std::move(file)});
}

Command& Command::end_with_parent() {
    end_with_parent_ = true;
    return *this;
}

// Starts from the parent's environment unless env_clear was called, then applies each edit in
// order, comparing names with platform::same_variable_name. Example: inherited A=1 and B=5, edits
// env(A,2), env_remove(B), env(C,3) give A=2 and C=3.
std::vector<std::string> Command::child_environment() const {
    std::vector<std::string> entries;
    if (inherit_env_) entries = platform::own_environment();
    for (const EnvEdit& edit : env_) {
        const auto same_name = [&](const std::string& entry) {
            return platform::same_variable_name(entry, edit.name);
        };
        if (!edit.value) {
            std::erase_if(entries, same_name);
            continue;
        }
        std::string entry = edit.name + "=" + *edit.value;
        bool replaced = false;
        // The first entry with the name is overwritten in place and kept; every later entry with
        // that name is erased.
        std::erase_if(entries, [&](std::string& existing) {
            if (!same_name(existing)) return false;
            if (replaced) return true;  // a name listed twice keeps only the new value
            existing = entry;
            replaced = true;
            return false;
        });
        // A name not yet present is appended at the end.
        if (!replaced) entries.push_back(std::move(entry));
    }
    return entries;
}

ExitStatus ExitStatus::exited(int code) {
    ExitStatus status;
    status.code_ = code;
    return status;
}

ExitStatus ExitStatus::signalled(int signal) {
    ExitStatus status;
    status.signal_ = signal;
    return status;
}

std::string ExitStatus::debug() const {
    // code_ is set only by exited, so a status made by signalled reports its signal.
    if (code_) return "ExitStatus(exit code: " + std::to_string(*code_) + ")";
    return "ExitStatus(signal: " + std::to_string(signal_) + ", no exit code)";
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        // The descriptor held before the assignment is closed first so it does not leak.
        if (fd_ >= 0) platform::close_pipe(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() {
    if (fd_ >= 0) platform::close_pipe(fd_);
}

// Reads 64 KiB chunks until a read returns 0, the end of the stream; a read error discards the
// bytes gathered so far and is returned.
Expected<std::string> PipeReader::read_all() {
    std::string bytes;
    std::array<char, 65536> chunk;
    for (;;) {
        Expected<std::size_t> got = read(chunk.data(), chunk.size());
        if (!got.ok()) return got.error();
        if (got.value() == 0) return bytes;
        bytes.append(chunk.data(), got.value());
    }
}

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) platform::close_pipe(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeWriter::~PipeWriter() {
    close();
}

void PipeWriter::close() {
    // Taking the descriptor out before closing makes a second call, including the destructor's, do
    // nothing.
    if (const int fd = std::exchange(fd_, -1); fd >= 0) platform::close_pipe(fd);
}

// A capacity of 0 becomes 1, so each refill asks for at least one byte and read_line can make
// progress.
LineReader::LineReader(PipeReader pipe, std::size_t capacity)
    : pipe_(std::move(pipe)), capacity_(capacity == 0 ? 1 : capacity) {
    buffer_.reserve(capacity_);
}

// Gives true with a line that ends in '\n', true with an unterminated tail at end of stream, or
// false once nothing is left; line is cleared first in every case. The search starts at begin_,
// and after a refill only at the new bytes, so no byte is searched twice.
Expected<bool> LineReader::read_line(std::string& line) {
    line.clear();
    std::size_t searched = begin_;
    for (;;) {
        const std::size_t end = buffer_.find('\n', searched);
        if (end != std::string::npos) {
            line.assign(buffer_, begin_, end + 1 - begin_);
            begin_ = end + 1;
            return true;
        }
        // At end of stream the rest is returned without a line feed; an empty rest means no more
        // lines.
        if (eof_) {
            line.assign(buffer_, begin_);
            buffer_.clear();
            begin_ = 0;
            return !line.empty();
        }
        // Drop what was handed out, then append a chunk; a line longer than
        // the capacity simply grows the buffer until its end arrives.
        buffer_.erase(0, begin_);
        // Example with capacity 4 and input "ab\ncd": the first refill holds "ab\nc" and "ab\n" is
        // returned; the next call keeps "c", reads "d", then reads 0 and returns "cd"; a third
        // call returns false.
        begin_ = 0;
        searched = buffer_.size();
        buffer_.resize(searched + capacity_);
        // The buffer is grown first so the read lands right after the kept bytes; on error it
        // shrinks back, and the bytes not yet returned stay for a later call.
        Expected<std::size_t> got = pipe_.read(buffer_.data() + searched, capacity_);
        if (!got.ok()) {
            buffer_.resize(searched);
            return got.error();
        }
        buffer_.resize(searched + got.value());
        // A read of 0 bytes leaves the buffer as it was and ends the stream for the next turn of
        // the loop.
        if (got.value() == 0) eof_ = true;
    }
}

// The source is left with pid_ and handle_ at -1 and no pipe ends, while the flags and status are
// copied.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, -1)),
      killed_(other.killed_),
      reaped_(other.reaped_),
      status_(std::move(other.status_)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child this object held is released before the other's is taken over.
        release();
        pid_ = std::exchange(other.pid_, -1);
        handle_ = std::exchange(other.handle_, -1);
        killed_ = other.killed_;
        reaped_ = other.reaped_;
        status_ = std::move(other.status_);
        stdin_ = std::exchange(other.stdin_, std::nullopt);
        stdout_ = std::exchange(other.stdout_, std::nullopt);
        stderr_ = std::exchange(other.stderr_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    release();
}

// Each pipe end can be taken once; later calls get nullopt.
std::optional<PipeWriter> Child::take_stdin() {
    return std::exchange(stdin_, std::nullopt);
}
std::optional<PipeReader> Child::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
    return std::exchange(stderr_, std::nullopt);
}

namespace {

// Collects both streams into byte buffers; an error (of kind other) when they
// cannot be kept, for instance when there is no memory for a huge output.
struct Collected {
    // bytes[0] holds stdout and bytes[1] stderr, by the index that drain passes to the callback.
    std::array<std::string, 2> bytes;
    platform::Drained drained;
};

Expected<Collected> collect(std::optional<PipeReader> out, std::optional<PipeReader> err,
                            std::optional<platform::Clock::time_point> deadline) {
    // The try turns what drain or the appends throw, such as std::bad_alloc for a huge output,
    // into an error of kind other.
    try {
        Collected collected;
        collected.drained = platform::drain(
            {std::move(out), std::move(err)},
            [&](std::size_t which, std::string_view chunk) { collected.bytes[which] += chunk; },
            deadline);
        return collected;
    } catch (const std::exception& e) {
        return Error{std::string("the child's output could not be kept: ") + e.what()};
    }
}

// Ends a child whose output is no longer read (it might wait on a full pipe
// forever otherwise) and gives the error that stopped the reading.
Error abandon(Child& child, Error error) {
    (void)child.kill();
    (void)child.wait();
    return error;
}

// The first read error of a drain, as an error of kind read.
std::optional<Error> read_failure(const platform::Drained& drained) {
    // Stdout's failure is checked before stderr's, so when both fail the stdout error is reported.
    for (const std::optional<Error>& error : drained.failed)
        if (error) return with_kind(*error, ErrorKind::read);
    return std::nullopt;
}

}  // namespace

Expected<ToolRunResult> Child::wait_with_output() {
    // Closing stdin first lets a child that reads to the end of its input finish, so its output
    // can end.
    stdin_.reset();
    Expected<Collected> kept = collect(take_stdout(), take_stderr(), std::nullopt);
    if (!kept.ok()) return abandon(*this, kept.error());
    Collected& collected = kept.value();
    // A read error comes back as kind read and a failed wait as kind wait, which expect_collected
    // answers with different failures.
    if (std::optional<Error> failed = read_failure(collected.drained)) return *failed;
    Expected<ExitStatus> status = wait();
    if (!status.ok()) return with_kind(status.error(), ErrorKind::wait);
    return ToolRunResult{status.value(), std::move(collected.bytes[0]),
                         std::move(collected.bytes[1])};
}

Expected<TimedOutput> Child::wait_with_output_for(std::chrono::milliseconds limit) {
    // One deadline covers the drain and the wait together.
    const platform::Clock::time_point deadline = platform::Clock::now() + limit;
    stdin_.reset();
    Expected<Collected> kept = collect(take_stdout(), take_stderr(), deadline);
    if (!kept.ok()) return abandon(*this, kept.error());
    Collected& collected = kept.value();
    if (std::optional<Error> failed = read_failure(collected.drained)) return *failed;
    TimedOutput waited;
    waited.result.stdout_bytes = std::move(collected.bytes[0]);
    waited.result.stderr_bytes = std::move(collected.bytes[1]);
    if (!collected.drained.timed_out) {
        // Both streams ended; the child may still be running until the limit.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Clock::now());
        // ceil rounds the time left up, and a negative rest is clamped to 0, so wait_for then only
        // polls.
        Expected<std::optional<ExitStatus>> status =
            wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!status.ok()) return with_kind(status.error(), ErrorKind::wait);
        // An empty optional means the child was still running at the limit, which is handled like
        // a drain timeout below.
        if (status.value()) {
            waited.child_ended = true;
            waited.result.status = *status.value();
            return waited;
        }
    }
    // Reached when the drain hit the deadline or the child outlived it.
    waited.timed_out = true;
    // The output may outlast the child: something it started still holds it.
    if (Expected<std::optional<ExitStatus>> now = try_wait(); now.ok() && now.value()) {
        waited.child_ended = true;
        waited.result.status = *now.value();
        return waited;
    }
    (void)kill();
    Expected<ExitStatus> status = wait();
    if (!status.ok()) return with_kind(status.error(), ErrorKind::wait);
    waited.result.status = status.value();
    return waited;
}

Expected<ExitStatus> Child::wait_streaming(
    const std::function<void(Output stream, std::string_view line)>& line) {
    stdin_.reset();
    std::array<std::string, 2> pending;  // the start of a line not yet ended
    const auto stream_of = [](std::size_t which) { return which == 0 ? Output::out : Output::err; };
    const platform::Drained drained = platform::drain(
        {take_stdout(), take_stderr()},
        [&](std::size_t which, std::string_view chunk) {
            // Only the new chunk is searched: what is pending holds no line feed.
            std::string& open = pending[which];
            // Each piece of the chunk up to a line feed is passed on, joined first with a pending
            // start. Example: pending "ab" and chunk "c\nd\n" give "abc\n", then "d\n", and
            // nothing stays pending.
            std::size_t begin = 0;
            for (std::size_t eol = chunk.find('\n'); eol != std::string_view::npos;
                 eol = chunk.find('\n', begin)) {
                const std::string_view rest = chunk.substr(begin, eol + 1 - begin);
                if (open.empty()) {
                    line(stream_of(which), rest);
                } else {
                    open += rest;
                    line(stream_of(which), open);
                    open.clear();
                }
                begin = eol + 1;
            }
            // What follows the last line feed waits for the next chunk of the same stream.
            open += chunk.substr(begin);
        },
        std::nullopt);
    // Each stream's unfinished last line is delivered without a line feed, stdout's first, even
    // when a read failed.
    for (std::size_t which = 0; which < pending.size(); ++which)
        if (!pending[which].empty()) line(stream_of(which), pending[which]);
    if (std::optional<Error> failed = read_failure(drained)) return *failed;
    Expected<ExitStatus> status = wait();
    if (!status.ok()) return with_kind(status.error(), ErrorKind::wait);
    return status;
}

Expected<ToolRunResult> run_one_shot(const Command& command) {
    // The command is copied, so the caller's settings stay untouched while all three streams are
    // forced to pipes.
    Command piped = command;
    piped.std_in(Stdio::piped).std_out(Stdio::piped).std_err(Stdio::piped);
    Expected<Child> spawned = Child::spawn(piped);
    if (!spawned.ok()) return spawned.error();
    Child child = std::move(spawned).value();

    std::optional<PipeWriter> input = child.take_stdin();
    std::thread writer;
    // The text is written on its own thread while this one drains output: writing it first could
    // block on a full input pipe while the child blocks on a full output pipe.
    if (command.input()) {
        try {
            // The text is captured by reference into command, which outlives the thread because
            // the thread is joined on every return below.
            writer = std::thread([pipe = std::move(*input), &text = *command.input()]() mutable {
                (void)pipe.write_all(text);  // a tool that stops reading early is no error here
                pipe.close();
            });
        } catch (const std::exception& e) {
            return abandon(child,
                           Error{std::string("the input writer did not start: ") + e.what()});
        }
    }
    // With a text the pipe was moved into the thread, and what remains here holds no descriptor.
    input.reset();  // without a text, the input ends at once

    Expected<Collected> kept = collect(child.take_stdout(), child.take_stderr(), std::nullopt);
    if (!kept.ok()) {
        // The child is ended first: the writer may be waiting for it to read.
        (void)child.kill();
        if (writer.joinable()) writer.join();
        return abandon(child, kept.error());
    }
    if (writer.joinable()) writer.join();
    Collected& collected = kept.value();
    // The child is reaped before read errors are looked at, so it is not left unwaited.
    return one_shot_outcome(child.wait(), std::move(collected.bytes), collected.drained.failed);
}

Expected<ToolRunResult> one_shot_outcome(Expected<ExitStatus> status,
                                         std::array<std::string, 2> bytes,
                                         const std::array<std::optional<Error>, 2>& failed) {
    // A failed wait is reported before any read error, the reverse of wait_with_output's order;
    // stdout's read error comes before stderr's.
    if (!status.ok()) return with_kind(status.error(), ErrorKind::wait);
    for (const std::optional<Error>& error : failed)
        if (error) return with_kind(*error, ErrorKind::read);
    return ToolRunResult{status.value(), std::move(bytes[0]), std::move(bytes[1])};
}

}  // namespace harness
