// The tool's platform code on POSIX systems: openat and its kin with
// O_NOFOLLOW and O_CLOEXEC, kill(pid, 0), getppid, signal handlers, inotify
// and flock.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fs.hpp"
#include "platform.hpp"
#include "watch.hpp"

namespace zeb {

namespace platform {

namespace {

// O_NOFOLLOW refuses a link as the last name, O_NONBLOCK keeps the open from waiting, and
// O_CLOEXEC keeps child processes from inheriting the descriptor.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

FileKind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISREG(mode)) return FileKind::regular;
    return FileKind::other;
}

// What is there when an open refused it: a link (ELOOP) or something that
// is no directory (ENOTDIR).
int not_a_directory(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return ENOTDIR;
}

}  // namespace

int open_root(const fs::path& path, DirHandle& out) {
    // No O_NOFOLLOW here, so links anywhere in the root's path are followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    out.fd = fd;
    return 0;
}

int make_root(const fs::path& path) {
    return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno;
}

int open_dir(const DirHandle& parent, const std::string& name, DirHandle& out) {
    const int fd = ::openat(parent.fd, name.c_str(), kDirFlags);
    if (fd < 0) {
        const int error = errno;
        return error == ENOTDIR || error == ELOOP ? not_a_directory(parent.fd, name) : error;
    }
    out.fd = fd;
    return 0;
}

int reopen_dir(const DirHandle& dir, DirHandle& out) {
    // Opening "." makes a new open file description, which a flock needs in order to be
    // independent of the held one.
    const int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.fd = fd;
    return 0;
}

void close_dir(DirHandle& dir) {
    if (dir.fd >= 0) ::close(dir.fd);
    dir.fd = -1;
}

int open_file(const DirHandle& dir, const std::string& name, OpenMode mode, int& fd,
              long long& size) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO or device from blocking
    // the open. The mode 0644 applies only when a file is created.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    switch (mode) {
        case OpenMode::read:
        case OpenMode::read_listed:
            flags |= O_RDONLY;
            break;
        case OpenMode::create_new:
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            break;
        case OpenMode::create:
            flags |= O_WRONLY | O_CREAT;
            break;
    }
    fd = ::openat(dir.fd, name.c_str(), flags, 0644);
    if (fd < 0) return errno;
    // read_listed trusts the listing: there is no fstat, the size is -1, and the caller bounds
    // what it reads.
    if (mode == OpenMode::read_listed) {
        size = -1;
        return 0;
    }
    struct stat st {};
    // A failed fstat and anything that is not a regular file both close the descriptor and report
    // kNotRegularFile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return kNotRegularFile;
    }
    size = st.st_size;
    // A regular file never blocks; a write to it needs no flag. (A read
    // ignores it.)
    if (mode != OpenMode::read) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 0;
}

int close_fd(int fd) {
    return ::close(fd);
}

long long read_fd(int fd, char* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}

long long write_fd(int fd, const char* bytes, std::size_t size) {
    return ::write(fd, bytes, size);
}

int wait_for_stream(int fd, bool for_writing) {
    struct pollfd pfd {
        fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0
    };
    for (;;) {
        // Any readiness, hang-up and error included, returns 0, and the read or write that follows
        // reports what went wrong. EINTR restarts the wait.
        if (::poll(&pfd, 1, -1) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int entry_status(const DirHandle& dir, const std::string& name, FileStatus& status) {
    struct stat st {};
    // The status is reset first, so a missing entry returns 0 with kind missing and size and time
    // zero.
    status = FileStatus{};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    status.kind = kind_of(st.st_mode);
    status.size = st.st_size;
    status.modified = st.st_mtim.tv_sec;
    return 0;
}

int list_dir(const DirHandle& dir, std::vector<std::string>& names, std::vector<FileKind>* kinds) {
    // A descriptor of its own: the stream takes it over and reads from its
    // start.
    const int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // errno is zeroed before each readdir, since a null result means both the end and an error and
    // only errno tells them apart.
    errno = 0;
    while (const struct dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
            if (kinds) {
                // DT_UNKNOWN, which some file systems give for every entry, becomes missing;
                // links, FIFOs and the rest become other. names and kinds are appended to, not
                // cleared.
                kinds->push_back(entry->d_type == DT_REG       ? FileKind::regular
                                 : entry->d_type == DT_DIR     ? FileKind::directory
                                 : entry->d_type == DT_UNKNOWN ? FileKind::missing
                                                               : FileKind::other);
            }
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(stream);
    return error;
}

int make_dir(const DirHandle& parent, const std::string& name) {
    return ::mkdirat(parent.fd, name.c_str(), 0755) == 0 ? 0 : errno;
}

int remove_file(const DirHandle& dir, const std::string& name) {
    return ::unlinkat(dir.fd, name.c_str(), 0) == 0 ? 0 : errno;
}

int rename_entry(const DirHandle& from_dir, const std::string& from, const DirHandle& to_dir,
                 const std::string& to) {
    return ::renameat(from_dir.fd, from.c_str(), to_dir.fd, to.c_str()) == 0 ? 0 : errno;
}

// Subtracting kSystemError turns an error of that range back into its own code.
std::string system_error_text(int error) {
    // Every error here is an errno value; none is made in this range.
    return "system error " + std::to_string(error - kSystemError);
}

long own_pid() {
    return static_cast<long>(::getpid());
}

long parent_pid() {
    return static_cast<long>(::getppid());
}

bool process_alive(int pid) {
    // Signal 0 sends nothing and only checks. EPERM means the process exists but may not be
    // signalled by this one.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {
bool closed_at_start[3] = {false, false, false};
}  // namespace

// After the loop SIGPIPE is ignored, so a write into a pipe without a reader fails with EPIPE.
void prepare_standard_streams() {
    for (int fd = 0; fd < 3; ++fd) {
        // A descriptor counts as closed only when F_GETFD fails with EBADF; open ones are left as
        // they are.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed_at_start[fd] = true;
        // The lowest free number: this one, as the lower ones are open now.
        const int null = ::open("/dev/null", O_RDWR);
        // If the null device cannot be opened, the stream stays closed but is still marked as
        // closed at start.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
}

bool standard_stream_was_closed(int fd) {
    return fd >= 0 && fd < 3 && closed_at_start[fd];
}

void detach_stdin() {
    // When the null device cannot be opened, descriptor 0 is closed instead.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    } else {
        ::close(STDIN_FILENO);
    }
}

namespace {

// A request to end the process that came while termination was held: the
// handler keeps it for the release, and otherwise takes the default action
// at once. (A flag costs no system call per message, as a signal mask would.)
volatile sig_atomic_t termination_held = 0;
// Holds the number of the signal that came while held, or 0 for none. It is never cleared, as a
// release with it set ends the process.
volatile sig_atomic_t termination_pending = 0;
bool handlers_installed = false;
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The default action is restored before the raise, so the raise ends the process instead of
// re-entering the handler.
void end_by(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_termination(int sig) {
    if (termination_held == 0) {
        end_by(sig);  // delivered once this handler returns
        return;
    }
    termination_pending = sig;
}

}  // namespace

void hold_termination() {
    if (!handlers_installed) {
        handlers_installed = true;
        for (int sig : kTerminationSignals) {
            struct sigaction now {};
            // A signal that the starter ignores (nohup) stays ignored.
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = on_termination;
            // SA_RESTART resumes a system call that a held signal interrupted, so the work in
            // progress carries on.
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            // All three signals are masked during the handler, so a second request cannot
            // interleave with the first.
            for (int other : kTerminationSignals) sigaddset(&action.sa_mask, other);
            ::sigaction(sig, &action, nullptr);
        }
    }
    termination_held = 1;
    // A compiler-only fence: the store of the flag is not moved past the work that the hold
    // protects.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void release_termination() {
    // The flag is cleared before pending is read. A signal before the clear is recorded and read
    // below, and one after it ends the process at once, so no request is lost.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    termination_held = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (const int sig = termination_pending; sig != 0) end_by(sig);
}

unsigned long long wall_clock_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec);
}

unsigned long long program_start_ns(unsigned long long now_ns) {
    // Nanoseconds on a processor and waiting for one, since the fork.
    char buf[128];
    const int fd = ::open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC);
    const long long got = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
    if (fd >= 0) ::close(fd);
    // Without /proc/self/schedstat the start is taken as now.
    if (got <= 0) return now_ns;
    buf[got] = '\0';
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(buf, "%llu %llu", &running, &waiting) != 2) return now_ns;
    // Example: now 10000000000, running 2000000 and waiting 1000000 give 9997000000; a runnable
    // time at or past now gives 0.
    const unsigned long long runnable = running + waiting;
    return runnable < now_ns ? now_ns - runnable : 0;
}

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    return tm;
}

void sleep_ms(int ms) {
    // Example: 1500 ms is 1 s and 500000000 ns. nanosleep writes the time left back into ts, so
    // after EINTR only the rest is slept.
    struct timespec ts {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace platform

// The inotify descriptor is non-blocking so that the drain loop in wait stops when no event is
// left. When it cannot be made, the reason is kept and wait only sleeps.
DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) unavailable_ = "cannot watch directories: " + errno_text(errno);
}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::add(const HeldDir& dir) {
    if (fd_ < 0) return false;
    // The held directory itself, whatever its path names by now.
    const std::string held = "/proc/self/fd/" + std::to_string(dir.handle().fd);
    // Create, moved-to and close-after-write events cover a direct write and the rename of a
    // write-then-rename, and IN_ONLYDIR refuses anything but a directory.
    if (::inotify_add_watch(fd_, held.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) >= 0)
        return true;
    unavailable_ = "cannot watch " + dir.path().string() + ": " + errno_text(errno);
    return false;
}

// Returns after a change or the timeout, whichever comes first, without telling which, so the
// caller looks again either way.
void DirectoryWatch::wait(int timeout_ms) {
    if (fd_ < 0) {
        platform::sleep_ms(timeout_ms);
        return;
    }
    struct pollfd pfd {
        fd_, POLLIN, 0
    };
    if (::poll(&pfd, 1, timeout_ms) < 0 && errno != EINTR) {
        platform::sleep_ms(timeout_ms);
        return;
    }
    alignas(struct inotify_event) char buf[8192];
    // Events are drained unparsed so that the next wait blocks until a new change, and the read
    // ends when the non-blocking queue is empty.
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
}

// Tries flock without blocking every 10 ms until wait_ms has passed. On timeout it returns without
// setting held_, so wait_ms 0 makes one try and 250 makes about 25.
ExclusiveLock::ExclusiveLock(const HeldDir& dir, const char* /*name*/, int wait_ms) {
    // A descriptor of its own: a lock belongs to an open file description.
    platform::DirHandle own;
    if (const int error = platform::reopen_dir(dir.handle(), own); error != 0)
        fail("cannot open " + dir.path().string() + " to lock it: " + errno_text(error), error);
    fd_ = own.fd;
    const unsigned long long deadline =
        platform::wall_clock_ns() + static_cast<unsigned long long>(wait_ms) * 1000000ULL;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        // EWOULDBLOCK means another holder and EINTR is retried; any other error closes the
        // descriptor and fails.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            fail("cannot lock " + dir.path().string() + ": " + errno_text(error), error);
        }
        if (platform::wall_clock_ns() >= deadline) return;
        platform::sleep_ms(10);
    }
}

ExclusiveLock::~ExclusiveLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zeb
