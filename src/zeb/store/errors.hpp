// Errors of the tool: a failure carries the exit code it ends the run with.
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
    Failure(int exit_code, const std::string& message)
        : std::runtime_error(message), exit_code_(exit_code) {}
    [[nodiscard]] int exit_code() const { return exit_code_; }

private:
    int exit_code_;
};

// A runtime failure (exit 1) with this message.
[[noreturn]] inline void fail(const std::string& message) {
    throw Failure(kExitFailure, message);
}

}  // namespace zeb
