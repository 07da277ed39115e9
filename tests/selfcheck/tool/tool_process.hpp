// Running the zeb executable from the tests: one-shot runs and background
// children, each with an explicit environment and its standard streams
// redirected to files of a scratch directory (so that no size of input or
// output can dead-lock a pipe). Every start goes through the harness's
// child-process layer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace tool_test {

namespace fs = std::filesystem;

// Environment edits of a run: a variable set, or removed (nullopt).
using EnvList = std::vector<harness::EnvEdit>;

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
        broken,    // a pipe whose reader is gone before the tool writes (Linux:
                   // the tool is held at its start until the reader is closed)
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

    [[nodiscard]] const fs::path& dir() const { return dir_.path(); }
    [[nodiscard]] fs::path root() const { return dir() / "root"; }
    [[nodiscard]] fs::path scratch() const { return dir() / "scratch"; }
    // A fresh file name in the scratch directory.
    [[nodiscard]] fs::path scratch_file(const std::string& stem);

    // A command for zeb with these arguments and an environment of its own:
    // PATH, HOME inside the sandbox, VRK_HOME = root(), then `extra` in order.
    [[nodiscard]] harness::Command command(const std::vector<std::string>& args,
                                           const EnvList& extra) const;

    // Runs zeb with the arguments and this stdin; waits for it (a run still
    // going after kRunTimeout is killed). Throws when it cannot be started or
    // waited for, or its output cannot be read.
    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  const EnvList& extra = {});
    // The same with the streams and memory limit of `options`.
    RunResult run(const std::vector<std::string>& args, const std::string& input,
                  const EnvList& extra, const RunOptions& options);
    // The same for a command made here (by command() or shell()).
    RunResult run_command(const harness::Command& command, const std::string& input,
                          const RunOptions& options = {});

    // A command that runs the POSIX shell's `script` with the environment
    // of command(args, extra); the script finds zeb in $0 and the arguments
    // in "$@" (so `exec "$0" "$@"` runs zeb as command() would).
    [[nodiscard]] harness::Command shell(const std::string& script,
                                         const std::vector<std::string>& args,
                                         const EnvList& extra = {}) const;

private:
    harness::TempDir dir_;
    std::atomic<unsigned> counter_{0};
};

// A zeb started in the background, stdout and stderr into scratch files.
class Background {
public:
    Background(Sandbox& sandbox, const std::vector<std::string>& args,
               const std::string& input = "", const EnvList& extra = {});
    // A command made by the sandbox (command() or shell()).
    Background(Sandbox& sandbox, const harness::Command& command, const std::string& input = "");
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    Background(Background&& other) noexcept;
    ~Background();  // kills and reaps a child still running

    [[nodiscard]] int pid() const { return child_ ? child_->id() : -1; }
    // The exit status once it ended within the timeout, else nullopt.
    std::optional<RunResult> wait_for(std::chrono::milliseconds timeout);
    [[nodiscard]] bool running();
    // What it wrote so far; throws when that cannot be read.
    [[nodiscard]] std::string out_so_far() const;
    [[nodiscard]] std::string err_so_far() const;

private:
    std::optional<harness::Child> child_;
    fs::path out_path_, err_path_;
};

// The whole file, or empty when it cannot be read: for state files, which a
// test may look at before the tool made them. The output of a run is read
// otherwise: a read that fails ends the test with its error.
std::string read_file(const fs::path& path);
// Writes the file whole; throws when it cannot.
void write_file(const fs::path& path, const std::string& bytes);

}  // namespace tool_test
