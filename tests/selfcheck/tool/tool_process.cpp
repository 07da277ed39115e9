#include "tool_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tool_test {

namespace {

RunResult decode_status(int status) {
    RunResult result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

int spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& in, const fs::path& out, const fs::path& err,
          const RunOptions& options = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    auto add_output = [&](int fd, const fs::path& file, RunOptions::Stream stream) {
        switch (stream) {
            case RunOptions::Stream::captured:
                posix_spawn_file_actions_addopen(&actions, fd, file.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
                break;
            case RunOptions::Stream::closed:
                posix_spawn_file_actions_addclose(&actions, fd);
                break;
            case RunOptions::Stream::full:
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0);
                break;
        }
    };
    add_output(1, out, options.out);
    add_output(2, err, options.err);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::string program = ZEB_TOOL_PATH;
    std::vector<std::string> arg_copy = args;
    if (options.memory_limit != 0) {
        arg_copy.insert(arg_copy.begin(),
                        {"--as=" + std::to_string(options.memory_limit), "--", program});
        program = "/usr/bin/prlimit";
    }
    argv.push_back(program.data());
    for (auto& arg : arg_copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& entry : env_copy) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::to_string(rc));
    return pid;
}

}  // namespace

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "zeb-tool-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directory(scratch());
    fs::create_directory(dir_ / "home");
}

Sandbox::~Sandbox() {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
}

fs::path Sandbox::scratch_file(const std::string& stem) {
    return scratch() / (stem + "-" + std::to_string(counter_++));
}

std::vector<std::string> Sandbox::environment(const EnvList& extra) const {
    EnvList vars = {{"PATH", "/usr/bin:/bin"},
                    {"HOME", (dir_ / "home").string()},
                    {"VRK_HOME", root().string()}};
    for (const auto& [name, value] : extra) {
        bool replaced = false;
        for (auto& var : vars) {
            if (var.first == name) {
                var.second = value;
                replaced = true;
            }
        }
        if (!replaced) vars.emplace_back(name, value);
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) {
        if (!value.empty()) env.push_back(name + "=" + value);
    }
    return env;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input,
                       const EnvList& extra) {
    return run(args, input, extra, RunOptions{});
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input,
                       const EnvList& extra, const RunOptions& options) {
    auto in = scratch_file("in");
    auto out = scratch_file("out");
    auto err = scratch_file("err");
    write_file(in, input);
    int pid = spawn(args, environment(extra), in, out, err, options);
    // A run that hangs is a fault of the tool; end it rather than the test run.
    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    int status = 0;
    bool timed_out = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto result = decode_status(status);
    if (timed_out) result.err = "(no exit within the time limit; killed)\n";
    result.out = read_file(out);
    result.err += read_file(err);
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
    fs::remove(err, ec);
    return result;
}

Background::Background(Sandbox& sandbox, const std::vector<std::string>& args,
                       const std::string& input, const EnvList& extra) {
    auto in = sandbox.scratch_file("bg-in");
    out_path_ = sandbox.scratch_file("bg-out");
    err_path_ = sandbox.scratch_file("bg-err");
    write_file(in, input);
    pid_ = spawn(args, sandbox.environment(extra), in, out_path_, err_path_);
}

Background::Background(Background&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      result_(std::move(other.result_)),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {}

Background::~Background() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::optional<RunResult> Background::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        int status = 0;
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            reaped_ = true;
            result_ = decode_status(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result_.out = read_file(out_path_);
    result_.err = read_file(err_path_);
    return result_;
}

bool Background::running() {
    return !wait_for(std::chrono::milliseconds(0));
}

std::string Background::out_so_far() const {
    return read_file(out_path_);
}
std::string Background::err_so_far() const {
    return read_file(err_path_);
}

}  // namespace tool_test
