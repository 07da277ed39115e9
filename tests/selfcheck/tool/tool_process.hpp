// Running the zeb executable from the tests: one-shot runs and background
// children, each with an explicit environment and its standard streams
// redirected to files of a scratch directory (so that no size of input or
// output can dead-lock a pipe).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tool_test {

namespace fs = std::filesystem;

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kRunTimeout{60};

struct RunResult {
    int exit_code = -1;   // -1 when ended by a signal
    int term_signal = 0;  // the signal that ended it, else 0
    std::string out;
    std::string err;
};

// How a one-shot run sets up the child's standard output and error, and a
// cap on its memory: what the tests of closed, full and starved streams use.
struct RunOptions {
    enum class Stream {
        captured,  // into a scratch file, returned in RunResult
        closed,    // not open at all in the child
        full,      // /dev/full: every write fails with ENOSPC
    };
    Stream out = Stream::captured;
    Stream err = Stream::captured;
    // When not 0: the child's address-space limit in bytes (RLIMIT_AS), set
    // by starting it through util-linux's prlimit.
    unsigned long long memory_limit = 0;
};

// A temporary directory holding `root` (the state root, not created) and
// `scratch` (files of the children's streams); removed with its owner.
class Sandbox {
public:
    Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    [[nodiscard]] const fs::path& dir() const { return dir_; }
    [[nodiscard]] fs::path root() const { return dir_ / "root"; }
    [[nodiscard]] fs::path scratch() const { return dir_ / "scratch"; }
    // A fresh file name in the scratch directory.
    [[nodiscard]] fs::path scratch_file(const std::string& stem);

    // The environment of a child: PATH, HOME inside the sandbox, VRK_HOME =
    // root() unless `extra` names it, then `extra` (an empty value removes).
    [[nodiscard]] std::vector<std::string> environment(const EnvList& extra) const;

    // Runs zeb with the arguments and this stdin; waits for it (a run still
    // going after kRunTimeout is killed).
    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  const EnvList& extra = {});
    // The same with the streams and memory limit of `options`.
    RunResult run(const std::vector<std::string>& args, const std::string& input,
                  const EnvList& extra, const RunOptions& options);

private:
    fs::path dir_;
    std::atomic<unsigned> counter_{0};
};

// A zeb started in the background, stdout and stderr into scratch files.
class Background {
public:
    Background(Sandbox& sandbox, const std::vector<std::string>& args,
               const std::string& input = "", const EnvList& extra = {});
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    Background(Background&& other) noexcept;
    ~Background();  // kills and reaps a child still running

    [[nodiscard]] int pid() const { return pid_; }
    // The exit status once it ended within the timeout, else nullopt.
    std::optional<RunResult> wait_for(std::chrono::milliseconds timeout);
    [[nodiscard]] bool running();
    [[nodiscard]] std::string out_so_far() const;
    [[nodiscard]] std::string err_so_far() const;

private:
    int pid_ = -1;
    bool reaped_ = false;
    RunResult result_;
    fs::path out_path_, err_path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

}  // namespace tool_test
