// The posix part of the child-process layer: pipes, posix_spawn, waitpid,
// signals, and the reaper for released children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

extern char** environ;

namespace harness {

namespace {

Error errno_error(std::string_view operation, int code) {
    std::string text(operation);
    text += ": ";
    text += std::strerror(code);
    return Error{std::move(text)};
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);  // no retry on EINTR: the descriptor is gone on Linux
}

// Owns one descriptor until it is handed on.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close_fd(fd_); }
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) { close_fd(std::exchange(fd_, fd)); }

private:
    int fd_ = -1;
};

ExitStatus from_wait_status(int status) {
    if (WIFEXITED(status)) return ExitStatus::exited(WEXITSTATUS(status));
    return ExitStatus::signalled(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Blocking or non-blocking waitpid with EINTR retried. Returns the pid, 0 when
// WNOHANG found the child running, -1 with errno set on error.
pid_t wait_for(pid_t pid, int& status, int options) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, options);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Reaps released children: one lazily started thread polls its pids with
// WNOHANG. At program exit every released child still running is killed and
// reaped, so a failed run leaves no process behind.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    void adopt(pid_t pid) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            // Program exit is under way: do at once what the shutdown does.
            ::kill(pid, SIGKILL);
            int status;
            wait_for(pid, status, 0);
            return;
        }
        pids_.push_back(pid);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        wake_.notify_one();
    }

    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    ~Reaper() {
        std::vector<pid_t> left;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard lock(mutex_);
            left.swap(pids_);
        }
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
            int status;
            wait_for(pid, status, 0);
        }
    }

private:
    Reaper() = default;

    void loop() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (pids_.empty()) {
                wake_.wait(lock, [this] { return stopping_ || !pids_.empty(); });
                continue;
            }
            std::erase_if(pids_, [](pid_t pid) {
                int status;
                return wait_for(pid, status, WNOHANG) != 0;  // reaped, or not ours any more
            });
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pid_t> pids_;
    std::thread thread_;
    bool stopping_ = false;
};

// Makes sure the reaper exists before any child is started, so that it is
// destroyed after every static object that might still hold a Child.
struct ReaperAtStart {
    ReaperAtStart() { Reaper::instance(); }
} reaper_at_start;

// The three child ends and the parent ends of one spawn.
struct StreamSetup {
    UniqueFd child_end;
    UniqueFd parent_end;
};

Expected<Done> make_stream(std::optional<Stdio> how, bool child_reads, StreamSetup& setup) {
    switch (how.value_or(Stdio::inherit)) {
        case Stdio::inherit:
            return Done{};
        case Stdio::null: {
            const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return errno_error("open /dev/null", errno);
            setup.child_end.reset(fd);
            return Done{};
        }
        case Stdio::piped: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe2", errno);
            UniqueFd read_end(fds[0]);
            UniqueFd write_end(fds[1]);
            if (child_reads) {
                setup.child_end.reset(read_end.release());
                setup.parent_end.reset(write_end.release());
            } else {
                setup.child_end.reset(write_end.release());
                setup.parent_end.reset(read_end.release());
            }
            return Done{};
        }
    }
    return Done{};
}

// posix_spawn attribute and file-action objects with their destruction.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attr_ok = false;
    bool actions_ok = false;
    ~SpawnAttributes() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// Reads both streams to their ends at the same time, so that a child filling
// one pipe is never stalled while the other is read. A stream whose read fails
// stops being read and its error is kept in `failed`.
void drain(std::array<std::optional<PipeReader>*, 2> pipes, std::array<std::string, 2>& bytes,
           std::array<std::optional<Error>, 2>& failed) {
    std::array<char, 65536> chunk;
    for (;;) {
        std::array<pollfd, 2> fds{};
        std::array<std::size_t, 2> which{};
        nfds_t count = 0;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (!*pipes[i]) continue;
            fds[count] = pollfd{(*pipes[i])->native_handle(), POLLIN, 0};
            which[count] = i;
            ++count;
        }
        if (count == 0) return;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            const Error error = errno_error("poll", errno);
            for (nfds_t k = 0; k < count; ++k) {
                failed[which[k]] = error;
                pipes[which[k]]->reset();
            }
            return;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            const std::size_t i = which[k];
            Expected<std::size_t> got = (*pipes[i])->read(chunk.data(), chunk.size());
            if (!got.ok()) {
                failed[i] = got.error();
                pipes[i]->reset();
            } else if (got.value() == 0) {
                pipes[i]->reset();
            } else {
                bytes[i].append(chunk.data(), got.value());
            }
        }
    }
}

}  // namespace

std::vector<std::string> Command::child_environment() const {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    for (const EnvEdit& edit : env_) {
        const auto same_name = [&](const std::string& entry) {
            return entry.size() > edit.name.size() &&
                   entry.compare(0, edit.name.size(), edit.name) == 0 &&
                   entry[edit.name.size()] == '=';
        };
        if (!edit.value) {
            std::erase_if(entries, same_name);
            continue;
        }
        std::string entry = edit.name + "=" + *edit.value;
        bool replaced = false;
        for (std::string& existing : entries) {
            if (!same_name(existing)) continue;
            if (!replaced) {
                existing = entry;
                replaced = true;
            }
        }
        if (replaced) {
            // A name listed twice in the environment keeps only the new value.
            bool first = true;
            std::erase_if(entries, [&](const std::string& existing) {
                if (!same_name(existing)) return false;
                if (first) {
                    first = false;
                    return false;
                }
                return true;
            });
        } else {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() {
    close_fd(fd_);
}

Expected<std::size_t> PipeReader::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return errno_error("read", errno);
    }
}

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
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeWriter::~PipeWriter() {
    close_fd(fd_);
}

Status PipeWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno_error("write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return Done{};
}

void PipeWriter::close() {
    close_fd(std::exchange(fd_, -1));
}

Expected<Child> Child::spawn(const Command& command) {
    std::array<StreamSetup, 3> streams;
    const std::array<std::optional<Stdio>, 3> modes{command.stdin_mode(), command.stdout_mode(),
                                                    command.stderr_mode()};
    for (int target = 0; target < 3; ++target) {
        Status made = make_stream(modes[target], target == 0, streams[target]);
        if (!made.ok()) return made.error();
    }

    SpawnAttributes spawn;
    if (int rc = posix_spawn_file_actions_init(&spawn.actions); rc != 0)
        return errno_error("posix_spawn_file_actions_init", rc);
    spawn.actions_ok = true;
    for (int target = 0; target < 3; ++target) {
        const int fd = streams[target].child_end.get();
        if (fd < 0) continue;
        // dup2 clears close-on-exec on the target, so only 0, 1 and 2 survive.
        if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, fd, target); rc != 0)
            return errno_error("posix_spawn_file_actions_adddup2", rc);
    }
    // Every descriptor of ours is close-on-exec already; this also keeps from
    // the child whatever the test program itself inherited without that flag.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3); rc != 0)
        return errno_error("posix_spawn_file_actions_addclosefrom_np", rc);
    if (int rc = posix_spawnattr_init(&spawn.attr); rc != 0)
        return errno_error("posix_spawnattr_init", rc);
    spawn.attr_ok = true;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&spawn.attr, &all);
    posix_spawnattr_setsigmask(&spawn.attr, &none);
    if (int rc =
            posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        rc != 0)
        return errno_error("posix_spawnattr_setflags", rc);

    std::vector<std::string> argument_strings;
    argument_strings.reserve(command.arguments().size() + 1);
    argument_strings.push_back(command.program());
    for (const std::string& a : command.arguments()) argument_strings.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : argument_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = command.child_environment();
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission) through the
    // return value, so no child exists in that case.
    const int rc = ::posix_spawn(&pid, command.program().c_str(), &spawn.actions, &spawn.attr,
                                 argv.data(), envp.data());
    if (rc != 0) return errno_error("posix_spawn " + command.program(), rc);

    Child child;
    child.pid_ = pid;
    if (streams[0].parent_end.get() >= 0) child.stdin_.emplace(streams[0].parent_end.release());
    if (streams[1].parent_end.get() >= 0) child.stdout_.emplace(streams[1].parent_end.release());
    if (streams[2].parent_end.get() >= 0) child.stderr_.emplace(streams[2].parent_end.release());
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        status_ = std::move(other.status_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.stdin_.reset();
        other.stdout_.reset();
        other.stderr_.reset();
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() noexcept {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !reaped_) {
        try {
            Reaper::instance().adopt(pid_);
        } catch (...) {
            // Out of resources for the reaper: the child stays a zombie until exit.
        }
    }
    pid_ = -1;
}

std::optional<PipeWriter> Child::take_stdin() {
    return std::exchange(stdin_, std::nullopt);
}
std::optional<PipeReader> Child::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
    return std::exchange(stderr_, std::nullopt);
}

Expected<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return std::optional<ExitStatus>(*status_);
    int status = 0;
    const pid_t got = wait_for(pid_, status, WNOHANG);
    if (got < 0) return errno_error("waitpid", errno);
    if (got == 0) return std::optional<ExitStatus>();
    reaped_ = true;
    status_ = from_wait_status(status);
    return std::optional<ExitStatus>(*status_);
}

Status Child::kill() {
    if (reaped_ || pid_ <= 0) return Done{};  // never signal a pid that may be reused
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return errno_error("kill", errno);
    return Done{};
}

Expected<ExitStatus> Child::wait() {
    if (status_) return *status_;
    stdin_.reset();  // a child waiting for the end of its input must see it
    int status = 0;
    if (wait_for(pid_, status, 0) < 0) return errno_error("waitpid", errno);
    reaped_ = true;
    status_ = from_wait_status(status);
    return *status_;
}

Expected<ToolRunResult> Child::wait_with_output() {
    stdin_.reset();
    std::array<std::string, 2> bytes;
    std::array<std::optional<Error>, 2> failed;
    drain({&stdout_, &stderr_}, bytes, failed);
    for (const std::optional<Error>& error : failed)
        if (error) fail_generic(*error);
    Expected<ExitStatus> status = wait();
    if (!status.ok()) return status.error();
    return ToolRunResult{status.value(), std::move(bytes[0]), std::move(bytes[1])};
}

Expected<ToolRunResult> run_one_shot(const Command& command) {
    Command piped = command;
    piped.std_in(Stdio::piped).std_out(Stdio::piped).std_err(Stdio::piped);
    Expected<Child> spawned = Child::spawn(piped);
    if (!spawned.ok()) return spawned.error();
    Child child = std::move(spawned).value();

    std::optional<PipeWriter> input = child.take_stdin();
    std::thread writer;
    if (command.input()) {
        writer = std::thread([pipe = std::move(*input), &text = *command.input()]() mutable {
            (void)pipe.write_all(text);  // a tool that stops reading early is no error here
            pipe.close();
        });
    }
    input.reset();  // without a text, the input ends at once

    std::optional<PipeReader> out = child.take_stdout();
    std::optional<PipeReader> err = child.take_stderr();
    std::array<std::string, 2> bytes;
    std::array<std::optional<Error>, 2> failed;
    drain({&out, &err}, bytes, failed);
    if (writer.joinable()) writer.join();
    return one_shot_outcome(child.wait(), std::move(bytes), failed);
}

void ignore_sigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace harness
