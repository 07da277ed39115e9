// The portable part of the child-process layer: building commands, exit
// statuses and the line reader over a pipe.
#include <string>

#include "process.hpp"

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

Command& Command::env(std::string name, std::string value) {
    env_.push_back({std::move(name), std::move(value)});
    return *this;
}

Command& Command::env_remove(std::string name) {
    env_.push_back({std::move(name), std::nullopt});
    return *this;
}

Command& Command::stdin_text(std::string text) {
    stdin_text_ = std::move(text);
    return *this;
}

Command& Command::std_in(Stdio how) {
    stdin_ = how;
    return *this;
}

Command& Command::std_out(Stdio how) {
    stdout_ = how;
    return *this;
}

Command& Command::std_err(Stdio how) {
    stderr_ = how;
    return *this;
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
    if (code_) return "ExitStatus(exit code: " + std::to_string(*code_) + ")";
    return "ExitStatus(signal: " + std::to_string(signal_) + ", no exit code)";
}

LineReader::LineReader(PipeReader pipe, std::size_t capacity)
    : pipe_(std::move(pipe)), capacity_(capacity == 0 ? 1 : capacity) {
    buffer_.reserve(capacity_);
}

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
        if (eof_) {
            line.assign(buffer_, begin_);
            buffer_.clear();
            begin_ = 0;
            return !line.empty();
        }
        // Drop what was handed out, then append a chunk; a line longer than
        // the capacity simply grows the buffer until its end arrives.
        buffer_.erase(0, begin_);
        begin_ = 0;
        searched = buffer_.size();
        buffer_.resize(searched + capacity_);
        Expected<std::size_t> got = pipe_.read(buffer_.data() + searched, capacity_);
        if (!got.ok()) {
            buffer_.resize(searched);
            return got.error();
        }
        buffer_.resize(searched + got.value());
        if (got.value() == 0) eof_ = true;
    }
}

Expected<ToolRunResult> one_shot_outcome(Expected<ExitStatus> status,
                                         std::array<std::string, 2> bytes,
                                         const std::array<std::optional<Error>, 2>& failed) {
    if (!status.ok()) return status.error();
    for (const std::optional<Error>& error : failed)
        if (error) return *error;
    return ToolRunResult{status.value(), std::move(bytes[0]), std::move(bytes[1])};
}

}  // namespace harness
