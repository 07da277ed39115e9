/*
 * Runs the zeb executable for the tests through the harness's child-process layer. Sandbox owns a
 * temporary directory, builds each command on a cleared environment and hands out numbered scratch
 * file names. run_command puts stdin in a scratch file, sets up each output stream as RunOptions
 * asks, waits up to kRunTimeout and kills a hung run, then reads the captured streams back and
 * removes its files. Background starts a child with the same file redirection, reads its files on
 * wait_for or on demand, and kills and reaps it when destroyed. Errors of the harness become
 * runtime_errors; only read_file turns a failed read into an empty string.
 */
#include "tool_process.hpp"

#include <stdexcept>
#include <utility>

#include "files.hpp"

namespace tool_test {

namespace {

// An error of the layer ends the test program's current test.
template <class T>
T or_throw(harness::Expected<T>&& result, const std::string& what) {
    // On failure the message is `what` followed by the layer's description; on success the value
    // is moved out of the Expected.
    if (!result.ok()) throw std::runtime_error(what + ": " + result.error().description);
    return std::move(result).value();
}

// Only the exit code and signal are filled here; callers add out and err from the scratch files.
RunResult result_of(const harness::ExitStatus& status) {
    RunResult result;
    result.exit_code = status.exit_code();
    result.term_signal = status.signal();
    return result;
}

// `base` started through `program` and its leading arguments, which end in
// the tool's path and arguments; the same environment.
harness::Command wrapped(const harness::Command& base, const std::string& program,
                         const std::vector<std::string>& leading) {
    // For prlimit the result is "/usr/bin/prlimit --as=N -- <tool path> <tool arguments>", so the
    // wrapper runs the tool with the same argument list.
    harness::Command command(program);
    command.args(leading).arg(base.program());
    for (const std::string& arg : base.arguments()) command.arg(arg);
    // The environment is cleared, then base's edits are replayed in order, a nullopt value
    // removing the variable, so the wrapped child sees what base would have set.
    command.env_clear();
    for (const harness::EnvEdit& edit : base.env_edits()) {
        if (edit.value)
            command.env(edit.name, *edit.value);
        else
            command.env_remove(edit.name);
    }
    return command;
}

harness::Child start(const harness::Command& command, const fs::path& in, const fs::path& out,
                     const fs::path& err) {
    // A copy is redirected, so the caller's command keeps its own stream settings.
    harness::Command redirected = command;
    redirected.std_in(in).std_out(out).std_err(err);
    return or_throw(harness::Child::spawn(redirected), "cannot start zeb");
}

// What a run wrote to a stream's scratch file. A file that cannot be read
// ends the test with the read's error: an output never read is not an empty
// one, on which a check of emptiness would pass unseen.
std::string output_of(const fs::path& file, const char* stream) {
    return or_throw(harness::read_file(file),
                    std::string("cannot read zeb's ") + stream + " from " + file.string());
}

}  // namespace

std::string read_file(const fs::path& path) {
    harness::Expected<std::string> bytes = harness::read_file(path);
    // A failed read is returned as empty on purpose here, unlike output_of, which throws.
    return bytes.ok() ? std::move(bytes).value() : std::string();
}

void write_file(const fs::path& path, const std::string& bytes) {
    or_throw(harness::write_file(path, bytes), "cannot write " + path.string());
}

// Scratch and home are created now; root is left for the tool to create.
Sandbox::Sandbox() : dir_(or_throw(harness::TempDir::create("zeb-tool-"), "temporary directory")) {
    or_throw(harness::create_directories(scratch()), "scratch directory");
    or_throw(harness::create_directories(dir() / "home"), "home directory");
}

Sandbox::~Sandbox() {
    // A test may have taken the owner's rights away from the directory.
    std::error_code ec;
    // Errors are ignored, since a destructor must not throw; this runs before dir_ itself is
    // destroyed.
    fs::permissions(dir(), fs::perms::owner_all, fs::perm_options::add, ec);
}

fs::path Sandbox::scratch_file(const std::string& stem) {
    // The counter is atomic, so a helper thread and the test thread never get the same name: stem
    // "out" gives out-0, then out-1, and so on, across every stem.
    return scratch() / (stem + "-" + std::to_string(counter_++));
}

harness::Command Sandbox::command(const std::vector<std::string>& args,
                                  const EnvList& extra) const {
    harness::Command command(ZEB_TOOL_PATH);
    // Nothing of the test program's environment reaches the tool; the `extra` edits come last, so
    // they can override or remove PATH, HOME or VRK_HOME.
    command.args(args).env_clear();
    command.env("PATH", "/usr/bin:/bin")
        .env("HOME", (dir() / "home").string())
        .env("VRK_HOME", root().string());
    for (const harness::EnvEdit& edit : extra) {
        if (edit.value)
            command.env(edit.name, *edit.value);
        else
            command.env_remove(edit.name);
    }
    return command;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input,
                       const EnvList& extra) {
    // Default options: both streams captured, no memory limit.
    return run(args, input, extra, RunOptions{});
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input,
                       const EnvList& extra, const RunOptions& options) {
    return run_command(command(args, extra), input, options);
}

harness::Command Sandbox::shell(const std::string& script, const std::vector<std::string>& args,
                                const EnvList& extra) const {
    // With sh -c, the first operand after the script becomes $0 and the rest "$@", which is why
    // the tool's path lands in $0.
    return wrapped(command(args, extra), "/bin/sh", {"-c", script});
}

RunResult Sandbox::run_command(const harness::Command& command, const std::string& input,
                               const RunOptions& options) {
    const fs::path in = scratch_file("in");
    const fs::path out = scratch_file("out");
    const fs::path err = scratch_file("err");
    // Stdin always comes from a file, an empty one when there is no input.
    write_file(in, input);
    // prlimit sets the limit, then replaces itself with the tool.
    const harness::Command base =
        options.memory_limit == 0 ? command
                                  : wrapped(command, "/usr/bin/prlimit",
                                            {"--as=" + std::to_string(options.memory_limit), "--"});
    harness::Command redirected = base;
    redirected.std_in(in);
    const auto stream = [](harness::Command& command, bool is_out, const fs::path& file,
                           RunOptions::Stream how) {
        switch (how) {
            case RunOptions::Stream::captured:
                is_out ? command.std_out(file) : command.std_err(file);
                break;
            case RunOptions::Stream::closed:
                is_out ? command.std_out(harness::Stdio::closed)
                       : command.std_err(harness::Stdio::closed);
                break;
            // The pipe's read end is held by the parent only until it is dropped below.
            case RunOptions::Stream::broken:
                is_out ? command.std_out(harness::Stdio::piped)
                       : command.std_err(harness::Stdio::piped);
                break;
            case RunOptions::Stream::full:
                // Windows has no such device; under Wine "\dev\full" on the
                // current drive (Z:, the Unix root) is the Linux one.
                is_out ? command.std_out(fs::path("/dev/full"))
                       : command.std_err(fs::path("/dev/full"));
                break;
        }
    };
    stream(redirected, true, out, options.out);
    stream(redirected, false, err, options.err);
    const bool broken =
        options.out == RunOptions::Stream::broken || options.err == RunOptions::Stream::broken;
    // The name is taken even when unused; removing a file that does not exist only sets ec.
    const fs::path go = scratch_file("go");
    if (broken) {
#ifdef ZEB_FAULT_SHIM
        // As RunOptions describes, the child is held at its start until the go file exists.
        redirected.env("LD_PRELOAD", ZEB_FAULT_SHIM).env("ZEB_FAULT_START_AFTER", go.string());
#else
        // This throws before anything is spawned, so no child is left behind.
        throw std::runtime_error("a broken pipe needs the fault library, which this system lacks");
#endif
    }
    harness::Child child = or_throw(harness::Child::spawn(redirected), "cannot start zeb");
    if (broken) {
        // The reader goes, then the tool may start.
        if (options.out == RunOptions::Stream::broken) (void)child.take_stdout();
        if (options.err == RunOptions::Stream::broken) (void)child.take_stderr();
        write_file(go, "");
    }
    // A run that hangs is a fault of the tool; end it rather than the test run.
    std::optional<harness::ExitStatus> status =
        or_throw(child.wait_for(kRunTimeout), "cannot wait for zeb");
    // After a kill, wait reaps the child, so no zombie outlives the run.
    const bool timed_out = !status;
    if (timed_out) {
        (void)child.kill();
        status = or_throw(child.wait(), "cannot wait for the killed zeb");
    }
    RunResult result = result_of(*status);
    // The note comes first and captured stderr is appended after it with +=.
    if (timed_out) result.err = "(no exit within the time limit; killed)\n";
    // A stream that was not captured has no file; it reads as empty.
    if (options.out == RunOptions::Stream::captured) result.out = output_of(out, "standard output");
    if (options.err == RunOptions::Stream::captured) result.err += output_of(err, "standard error");
    // Cleanup errors are ignored; a leftover file stays in the sandbox.
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
    fs::remove(err, ec);
    fs::remove(go, ec);
    return result;
}

Background::Background(Sandbox& sandbox, const std::vector<std::string>& args,
                       const std::string& input, const EnvList& extra)
    : Background(sandbox, sandbox.command(args, extra), input) {}

// child_ is declared before the paths, so it is started in the body, once out_path_ and err_path_
// hold their names.
Background::Background(Sandbox& sandbox, const harness::Command& command, const std::string& input)
    : out_path_(sandbox.scratch_file("bg-out")), err_path_(sandbox.scratch_file("bg-err")) {
    const fs::path in = sandbox.scratch_file("bg-in");
    write_file(in, input);
    child_.emplace(start(command, in, out_path_, err_path_));
}

// The moved-from object is left with no child, so its destructor neither kills nor waits.
Background::Background(Background&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {}

Background::~Background() {
    // A child that already exited and was waited for is still reaped again here; the kill's result
    // is ignored.
    if (!child_) return;
    (void)child_->kill();  // no signal once it has been waited for
    (void)child_->wait();
}

// The files are read only once the child has ended; an unreadable file throws rather than reading
// as empty.
std::optional<RunResult> Background::wait_for(std::chrono::milliseconds timeout) {
    const std::optional<harness::ExitStatus> status =
        or_throw(child_->wait_for(timeout), "cannot wait for zeb");
    if (!status) return std::nullopt;
    RunResult result = result_of(*status);
    result.out = output_of(out_path_, "standard output");
    result.err = output_of(err_path_, "standard error");
    return result;
}

bool Background::running() {
    // A zero timeout polls once; as with wait_for, an ended child's output files are read, so this
    // can throw.
    return !wait_for(std::chrono::milliseconds(0));
}

// The child may still be writing, so this can return a prefix of its final output.
std::string Background::out_so_far() const {
    return output_of(out_path_, "standard output");
}
std::string Background::err_so_far() const {
    return output_of(err_path_, "standard error");
}

}  // namespace tool_test
