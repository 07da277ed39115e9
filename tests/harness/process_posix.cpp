// The posix part of the child-process layer: pipes, posix_spawn (fork and
// exec for a child that must end with its parent), waitpid, signals, the
// drain of two pipes with poll(), and the reaper for released children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
#include "process_platform.hpp"

extern char** environ;

namespace harness {

void platform::close_pipe(int fd) {
    if (fd >= 0) ::close(fd);  // no retry on EINTR: the descriptor is gone on Linux
}

namespace {

Error errno_error(std::string_view operation, int code) {
    std::string text(operation);
    text += ": ";
    text += std::strerror(code);
    return Error{std::move(text)};
}

void close_fd(int fd) {
    platform::close_pipe(fd);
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
pid_t wait_pid(pid_t pid, int& status, int options) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, options);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Every child started and not yet reaped. A pid leaves the set in the same
// hold of the lock in which it is reaped, and a stopping run signals the pids
// of the set under that lock: so no signal ever reaches a pid that was reaped
// and may belong to another process by now.
class LiveChildren {
public:
    static LiveChildren& instance() {
        static LiveChildren live;
        return live;
    }

    // Records a new child; one started while the run stops is killed at once.
    void add(pid_t pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
        if (stopping_) ::kill(pid, SIGKILL);
    }

    [[nodiscard]] bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void stop_all() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    }

    // Reaps a child that has ended (waitid left it a zombie) and forgets it.
    pid_t reap(pid_t pid, int& status) {
        std::lock_guard lock(mutex_);
        std::erase(pids_, pid);
        return wait_pid(pid, status, 0);
    }

private:
    LiveChildren() = default;
    std::mutex mutex_;
    std::vector<pid_t> pids_;
    bool stopping_ = false;
};

// Waits for a child to end (or, with WNOHANG among the options, looks
// whether it has), leaving it unreaped, then reaps it through the set of
// live children. Returns the pid, 0 when WNOHANG found the child running,
// -1 with errno set on error.
pid_t reap_child(pid_t pid, int& status, int options) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options) == 0) break;
        if (errno != EINTR) return -1;
    }
    if (info.si_pid == 0) return 0;  // WNOHANG: still running
    return LiveChildren::instance().reap(pid, status);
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
            reap_child(pid, status, 0);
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
            reap_child(pid, status, 0);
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
                return reap_child(pid, status, WNOHANG) != 0;  // reaped, or not ours any more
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
    ReaperAtStart() {
        LiveChildren::instance();  // the reaper's shutdown still reaps through it
        Reaper::instance();
    }
} reaper_at_start;

// The child's end and the parent's end of one standard stream.
struct StreamSetup {
    UniqueFd child_end;
    UniqueFd parent_end;
    bool closed = false;  // the child gets no such descriptor
};

Status make_stream(const std::optional<StreamSetting>& setting, int target, StreamSetup& setup) {
    const bool child_reads = target == 0;
    const StreamSetting how = setting.value_or(StreamSetting{});
    switch (how.how) {
        case Stdio::inherit:
            return Done{};
        case Stdio::closed:
            setup.closed = true;
            return Done{};
        case Stdio::null:
        case Stdio::file: {
            const std::string path = how.how == Stdio::null ? "/dev/null" : how.file.string();
            const int flags = child_reads ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
            if (fd < 0) return errno_error("open " + path, errno);
            setup.child_end.reset(fd);
            return Done{};
        }
        case Stdio::piped: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe2", errno);
            UniqueFd read_end(fds[0]);
            UniqueFd write_end(fds[1]);
            setup.child_end.reset(child_reads ? read_end.release() : write_end.release());
            setup.parent_end.reset(child_reads ? write_end.release() : read_end.release());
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

Expected<pid_t> start_with_posix_spawn(const std::string& program,
                                       const std::array<StreamSetup, 3>& streams, char** argv,
                                       char** envp) {
    SpawnAttributes spawn;
    if (int rc = posix_spawn_file_actions_init(&spawn.actions); rc != 0)
        return errno_error("posix_spawn_file_actions_init", rc);
    spawn.actions_ok = true;
    for (int target = 0; target < 3; ++target) {
        const StreamSetup& stream = streams[static_cast<std::size_t>(target)];
        int rc = 0;
        if (stream.closed)
            rc = posix_spawn_file_actions_addclose(&spawn.actions, target);
        else if (stream.child_end.get() >= 0)
            // dup2 clears close-on-exec on the target, so only 0, 1 and 2 survive.
            rc = posix_spawn_file_actions_adddup2(&spawn.actions, stream.child_end.get(), target);
        if (rc != 0) return errno_error("posix_spawn_file_actions", rc);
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
    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission) through the
    // return value, so no child exists in that case.
    const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv, envp);
    if (rc != 0) return errno_error("posix_spawn " + program, rc);
    return pid;
}

// fork and exec, for a child that must be killed when the starting thread
// ends (PR_SET_PDEATHSIG, which posix_spawn cannot set). Between fork and
// exec the child calls only async-signal-safe functions; a failed exec is
// reported through a close-on-exec pipe, as posix_spawn reports it.
Expected<pid_t> start_with_fork(const std::string& program,
                                const std::array<StreamSetup, 3>& streams, char** argv,
                                char** envp) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno_error("pipe2", errno);
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return errno_error("fork", errno);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        for (int target = 0; target < 3; ++target) {
            const StreamSetup& stream = streams[static_cast<std::size_t>(target)];
            if (stream.closed) ::close(target);
            const int fd = stream.child_end.get();
            if (fd < 0) continue;
            if (fd == target)
                ::fcntl(fd, F_SETFD, 0);
            else
                ::dup2(fd, target);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), argv, envp);
        const int error = errno;
        (void)!::write(report_write.get(), &error, sizeof error);
        ::_exit(127);
    }
    report_write.reset(-1);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status;
        wait_pid(pid, status, 0);
        return errno_error("exec " + program, error);
    }
    return pid;
}

}  // namespace

namespace platform {

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

bool same_variable_name(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

Drained drain(std::array<std::optional<PipeReader>, 2> pipes,
              const std::function<void(std::size_t, std::string_view)>& sink,
              std::optional<Clock::time_point> deadline) {
    Drained drained;
    std::array<char, 65536> chunk;
    for (;;) {
        std::array<pollfd, 2> fds{};
        std::array<std::size_t, 2> which{};
        nfds_t count = 0;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (!pipes[i]) continue;
            fds[count] = pollfd{pipes[i]->native_handle(), POLLIN, 0};
            which[count] = i;
            ++count;
        }
        if (count == 0) return drained;
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                drained.timed_out = true;
                return drained;
            }
            timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        const int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const Error error = errno_error("poll", errno);
            for (nfds_t k = 0; k < count; ++k) drained.failed[which[k]] = error;
            return drained;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            const std::size_t i = which[k];
            Expected<std::size_t> got = pipes[i]->read(chunk.data(), chunk.size());
            if (!got.ok()) {
                drained.failed[i] = got.error();
                pipes[i].reset();
            } else if (got.value() == 0) {
                pipes[i].reset();
            } else {
                sink(i, std::string_view(chunk.data(), got.value()));
            }
        }
    }
}

}  // namespace platform

Expected<std::size_t> PipeReader::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return errno_error("read", errno);
    }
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

Expected<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe2", errno);
    return Pipe{PipeReader(fds[0]), PipeWriter(fds[1])};
}

Expected<Child> Child::spawn(const Command& command) {
    std::array<StreamSetup, 3> streams;
    for (int target = 0; target < 3; ++target) {
        Status made =
            make_stream(command.stream(target), target, streams[static_cast<std::size_t>(target)]);
        if (!made.ok()) return made.error();
    }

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

    if (LiveChildren::instance().stopping()) return Error{"the run is being stopped"};
    Expected<pid_t> started =
        command.ends_with_parent()
            ? start_with_fork(command.program(), streams, argv.data(), envp.data())
            : start_with_posix_spawn(command.program(), streams, argv.data(), envp.data());
    if (!started.ok()) return started.error();

    LiveChildren::instance().add(started.value());
    Child child;
    child.pid_ = started.value();
    // Readable once the child ends, for wait_for; none on a kernel too old.
    child.handle_ = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
    if (streams[0].parent_end.get() >= 0) child.stdin_.emplace(streams[0].parent_end.release());
    if (streams[1].parent_end.get() >= 0) child.stdout_.emplace(streams[1].parent_end.release());
    if (streams[2].parent_end.get() >= 0) child.stderr_.emplace(streams[2].parent_end.release());
    return child;
}

void Child::release() noexcept {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    close_fd(static_cast<int>(std::exchange(handle_, -1)));
    if (pid_ > 0 && !reaped_) {
        try {
            Reaper::instance().adopt(pid_);
        } catch (...) {
            // Out of resources for the reaper: the child stays a zombie until exit.
        }
    }
    pid_ = -1;
}

Expected<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return std::optional<ExitStatus>(*status_);
    if (pid_ <= 0) return Error{"waitpid: no child to wait for"};  // never pid -1 or 0
    int status = 0;
    const pid_t got = reap_child(pid_, status, WNOHANG);
    if (got < 0) return errno_error("waitpid", errno);
    if (got == 0) return std::optional<ExitStatus>();
    reaped_ = true;
    status_ = from_wait_status(status);
    return std::optional<ExitStatus>(*status_);
}

Expected<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    const platform::Clock::time_point deadline = platform::Clock::now() + limit;
    Expected<std::optional<ExitStatus>> now = try_wait();
    if (!now.ok() || now.value() || limit.count() <= 0) return now;
    // The pidfd becomes readable when the child exits; without one (an old
    // kernel), look again every millisecond.
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Clock::now());
        if (left.count() <= 0) return try_wait();
        if (handle_ >= 0) {
            pollfd fd{static_cast<int>(handle_), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
                errno != EINTR)
                return errno_error("poll", errno);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Expected<std::optional<ExitStatus>> status = try_wait();
        if (!status.ok() || status.value()) return status;
    }
}

Status Child::kill() {
    if (reaped_ || pid_ <= 0) return Done{};  // never signal a pid that may be reused
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return errno_error("kill", errno);
    killed_ = true;
    return Done{};
}

Expected<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return Error{"waitpid: no child to wait for"};
    stdin_.reset();  // a child waiting for the end of its input must see it
    int status = 0;
    if (reap_child(pid_, status, 0) < 0) return errno_error("waitpid", errno);
    reaped_ = true;
    status_ = from_wait_status(status);
    return *status_;
}

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

void ignore_sigpipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

void stop_all_children() {
    LiveChildren::instance().stop_all();
}

}  // namespace harness
