// The tool's platform code on POSIX systems: descriptors with O_CLOEXEC,
// rename, kill(pid, 0), getppid, inotify and flock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors.hpp"
#include "fs.hpp"
#include "platform.hpp"
#include "watch.hpp"

namespace zeb {

namespace platform {

int open_file(const fs::path& path, OpenMode mode) {
    switch (mode) {
        case OpenMode::read:
            return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        case OpenMode::create_new:
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        case OpenMode::create:
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        case OpenMode::append:
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    errno = EINVAL;
    return -1;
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

bool describe_fd(int fd, FdInfo& info) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    info.directory = S_ISDIR(st.st_mode);
    info.size = st.st_size;
    return true;
}

int file_kind(const fs::path& path, bool follow_links, FileKind& kind) {
    struct stat st {};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        kind = FileKind::missing;
        return errno == ENOENT ? 0 : errno;
    }
    kind = S_ISDIR(st.st_mode) ? FileKind::directory : FileKind::other;
    return 0;
}

int make_directory(const fs::path& path) {
    return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno;
}

int remove_file(const fs::path& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int rename_replace(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

long own_pid() {
    return static_cast<long>(::getpid());
}

long parent_pid() {
    return static_cast<long>(::getppid());
}

bool process_alive(int pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

void prepare_standard_streams() {}

void detach_stdin() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    } else {
        ::close(STDIN_FILENO);
    }
}

void ignore_broken_pipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

unsigned long long wall_clock_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec);
}

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    return tm;
}

}  // namespace platform

DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) fail("cannot watch directories: " + errno_text(errno));
}

DirectoryWatch::~DirectoryWatch() {
    ::close(fd_);
}

void DirectoryWatch::add(const std::filesystem::path& dir) {
    if (::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        fail("cannot watch " + dir.string() + ": " + errno_text(errno));
}

void DirectoryWatch::wait(int timeout_ms) {
    struct pollfd pfd {
        fd_, POLLIN, 0
    };
    int n = ::poll(&pfd, 1, timeout_ms);
    if (n < 0 && errno != EINTR) fail("cannot wait for changes: " + errno_text(errno));
    alignas(struct inotify_event) char buf[8192];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
}

ExclusiveLock::ExclusiveLock(const std::filesystem::path& path, Wait wait)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) fail("cannot open lock " + path.string() + ": " + errno_text(errno));
    if (wait == Wait::no) {
        held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            fail("cannot lock " + path.string() + ": " + errno_text(error));
        }
    }
    held_ = true;
}

ExclusiveLock::~ExclusiveLock() {
    ::close(fd_);
}

}  // namespace zeb
