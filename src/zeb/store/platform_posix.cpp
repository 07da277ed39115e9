// The tool's platform code on POSIX systems: descriptors with O_CLOEXEC,
// rename, kill(pid, 0), getppid, inotify and flock.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fs.hpp"
#include "platform.hpp"
#include "watch.hpp"

namespace zeb {

namespace platform {

namespace {

fs::path confining_root;  // empty: nothing confined

// The components of `path` below the confining root, or an empty list when
// the path is not below it (or is the root itself).
std::vector<fs::path> below_root(const fs::path& path) {
    std::vector<fs::path> rest;
    if (confining_root.empty()) return rest;
    const fs::path normal = path.lexically_normal();
    auto it = normal.begin();
    for (const auto& part : confining_root) {
        if (part.empty()) continue;  // a trailing separator
        if (it == normal.end() || *it != part) return {};
        ++it;
    }
    for (; it != normal.end(); ++it) {
        if (it->empty()) continue;
        if (*it == "." || *it == "..") return {};
        rest.push_back(*it);
    }
    return rest;
}

class DirFd {
public:
    explicit DirFd(int fd = -1) : fd_(fd) {}
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Opens the directory that holds the last component of `path` and names that
// component; below the confining root no component is followed as a link.
// The descriptor, or -1 with errno set.
int open_parent(const fs::path& path, std::string& leaf) {
    const std::vector<fs::path> rest = below_root(path);
    if (rest.empty()) {
        leaf = path.filename().string();
        const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
        if (leaf.empty()) {
            errno = EINVAL;
            return -1;
        }
        return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    DirFd dir(::open(confining_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        const int next = ::openat(dir.get(), rest[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next < 0) return -1;
        dir.reset(next);
    }
    leaf = rest.back().string();
    return dir.release();
}

}  // namespace

void confine_below(const fs::path& root) {
    confining_root = root.lexically_normal();
}

int open_file(const fs::path& path, OpenMode mode) {
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    switch (mode) {
        case OpenMode::read:
            flags |= O_RDONLY;
            break;
        case OpenMode::create_new:
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            break;
        case OpenMode::create:
            flags |= O_WRONLY | O_CREAT;
            break;
        case OpenMode::append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
    }
    std::string leaf;
    const DirFd dir(open_parent(path, leaf));
    if (dir.get() < 0) return -1;
    const int fd = ::openat(dir.get(), leaf.c_str(), flags, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = kNotRegularFile;
        return -1;
    }
    // A regular file never blocks; later reads and writes need no flag.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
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

namespace {

FileKind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISREG(mode)) return FileKind::regular;
    return FileKind::other;
}

// lstat (or stat) of the path; below the confining root, never through a link.
int stat_entry(const fs::path& path, bool follow_links, struct stat& st) {
    if (below_root(path).empty()) {
        const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        return rc == 0 ? 0 : errno;
    }
    std::string leaf;
    const DirFd dir(open_parent(path, leaf));
    if (dir.get() < 0) return errno;
    return ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

int file_kind(const fs::path& path, bool follow_links, FileKind& kind) {
    struct stat st {};
    kind = FileKind::missing;
    if (const int error = stat_entry(path, follow_links, st); error != 0)
        return error == ENOENT ? 0 : error;
    kind = kind_of(st.st_mode);
    return 0;
}

int file_status(const fs::path& path, FileStatus& status) {
    struct stat st {};
    status = FileStatus{};
    if (const int error = stat_entry(path, false, st); error != 0)
        return error == ENOENT ? 0 : error;
    status.kind = kind_of(st.st_mode);
    status.size = st.st_size;
    status.modified = st.st_mtim.tv_sec;
    return 0;
}

int list_directory(const fs::path& dir, std::vector<std::string>& names) {
    int fd = -1;
    if (below_root(dir).empty()) {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    } else {
        std::string leaf;
        const DirFd parent(open_parent(dir, leaf));
        if (parent.get() < 0) return errno;
        fd = ::openat(parent.get(), leaf.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return errno;
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    errno = 0;
    while (const struct dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(stream);
    return error;
}

int make_directory(const fs::path& path) {
    std::string leaf;
    const DirFd dir(open_parent(path, leaf));
    if (dir.get() < 0) return errno;
    return ::mkdirat(dir.get(), leaf.c_str(), 0755) == 0 ? 0 : errno;
}

int remove_file(const fs::path& path) {
    std::string leaf;
    const DirFd dir(open_parent(path, leaf));
    if (dir.get() < 0) return errno;
    return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0 ? 0 : errno;
}

int rename_replace(const fs::path& from, const fs::path& to) {
    std::string from_leaf, to_leaf;
    const DirFd from_dir(open_parent(from, from_leaf));
    if (from_dir.get() < 0) return errno;
    const DirFd to_dir(open_parent(to, to_leaf));
    if (to_dir.get() < 0) return errno;
    return ::renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) == 0
               ? 0
               : errno;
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

namespace {
bool closed_at_start[3] = {false, false, false};
}  // namespace

void prepare_standard_streams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed_at_start[fd] = true;
        // The lowest free number: this one, as the lower ones are open now.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

bool standard_stream_was_closed(int fd) {
    return fd >= 0 && fd < 3 && closed_at_start[fd];
}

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

unsigned long long process_start_ns() {
    // Field 22 of /proc/self/stat: the start in clock ticks since boot.
    char buf[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const long long got = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
    if (fd >= 0) ::close(fd);
    if (got <= 0) return wall_clock_ns();
    buf[got] = '\0';
    const char* at = std::strrchr(buf, ')');
    if (!at) return wall_clock_ns();
    unsigned long long ticks = 0;
    int field = 2;
    for (const char* p = at + 1; *p && field < 22; ++p) {
        if (*p == ' ') {
            ++field;
            if (field == 22) ticks = std::strtoull(p + 1, nullptr, 10);
        }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (field != 22 || hz <= 0) return wall_clock_ns();
    const unsigned long long start_ns =
        ticks * (1000000000ULL / static_cast<unsigned long long>(hz));
    // The wall clock and the boot clock read as close together as can be: a
    // process put aside between the two readings would date its start early.
    for (int attempt = 0;; ++attempt) {
        const unsigned long long before = wall_clock_ns();
        struct timespec boot {};
        if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return before;
        const unsigned long long after = wall_clock_ns();
        if (after - before > 100000ULL && attempt < 20) continue;
        const unsigned long long boot_ns =
            static_cast<unsigned long long>(boot.tv_sec) * 1000000000ULL +
            static_cast<unsigned long long>(boot.tv_nsec);
        if (start_ns > boot_ns || boot_ns - start_ns > before) return before;
        return before - (boot_ns - start_ns);
    }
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
    if (::inotify_add_watch(
            fd_, dir.c_str(),
            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0)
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

ExclusiveLock::ExclusiveLock(const std::filesystem::path& dir, const char* /*name*/, Wait wait)
    : fd_(-1) {
    {
        std::string leaf;
        const platform::DirFd parent(platform::open_parent(dir, leaf));
        if (parent.get() >= 0)
            fd_ = ::openat(parent.get(), leaf.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd_ < 0) fail("cannot open " + dir.string() + " to lock it: " + errno_text(errno));
    if (wait == Wait::no) {
        held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            fail("cannot lock " + dir.string() + ": " + errno_text(error));
        }
    }
    held_ = true;
}

ExclusiveLock::~ExclusiveLock() {
    ::close(fd_);
}

}  // namespace zeb
