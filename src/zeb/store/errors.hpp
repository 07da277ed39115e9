// Errors of the tool: a failure carries the exit code it ends the run with,
// and the system's error number when a system call failed.
#pragma once

#include <stdexcept>
#include <string>

namespace zeb {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Failure : public std::runtime_error {
public:
    Failure(int exit_code, const std::string& message, int error = 0)
        : std::runtime_error(message), exit_code_(exit_code), error_(error) {}
    [[nodiscard]] int exit_code() const { return exit_code_; }
    // The errno value behind it, 0 when no system call failed.
    [[nodiscard]] int error() const { return error_; }

private:
    int exit_code_;
    int error_;
};

// A runtime failure (exit 1) with this message.
[[noreturn]] inline void fail(const std::string& message, int error = 0) {
    throw Failure(kExitFailure, message, error);
}

// Whether an error may pass by itself (permission for a moment, descriptors,
// memory or disk space short, a busy file): the entry it met is left where
// it is and tried again later. Any other error means the entry can never be
// used as it is.
[[nodiscard]] bool is_passing_error(int error);

}  // namespace zeb
