// A library preloaded into zeb (LD_PRELOAD, Linux only) that brings about
// one fault of the system around it, chosen by environment variables of the
// run. Each variable stands for a fault the tool must live through:
//
//   ZEB_FAULT_START_AFTER=PATH    the program waits (at most 20 s) until PATH
//                                 exists before main runs
//   ZEB_FAULT_NONBLOCK=0,1        these descriptors are set O_NONBLOCK at start
//   ZEB_FAULT_NO_INOTIFY=1        inotify_init and inotify_init1 fail, EMFILE
//   ZEB_FAULT_OPEN=TEXT:ERR:N     an open of a file whose name holds TEXT
//                                 fails with ERR (EACCES, EMFILE, ENFILE or
//                                 ENOMEM) the first N times (0: every time)
//   ZEB_FAULT_READONLY=NAME       a directory named NAME cannot be changed:
//                                 creating, renaming, linking or removing an
//                                 entry in it, or opening one for writing,
//                                 fails with EACCES
//   ZEB_FAULT_DISK_FULL=1         every write to a regular file (standard
//                                 streams aside) fails with ENOSPC
//   ZEB_FAULT_SHORT_WRITE=TEXT    the first write to a file whose name holds
//                                 TEXT writes half its bytes; each later one
//                                 fails with ENOSPC
//
// A call that no fault touches goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

struct Faults {
    bool no_inotify = false;
    bool disk_full = false;
    std::string open_text;
    int open_errno = 0;
    long open_times = 0;  // 0: every time
    std::string readonly_dir;
    std::string short_write_text;
};

std::atomic<long> opens_failed{0};
std::atomic<bool> short_write_done{false};

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

int errno_named(std::string_view name) {
    if (name == "EACCES") return EACCES;
    if (name == "EMFILE") return EMFILE;
    if (name == "ENFILE") return ENFILE;
    if (name == "ENOMEM") return ENOMEM;
    return EIO;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The faults of this run, read once from the environment.
const Faults& faults() {
    static const Faults chosen = [] {
        Faults read;
        read.no_inotify = env("ZEB_FAULT_NO_INOTIFY") != nullptr;
        read.disk_full = env("ZEB_FAULT_DISK_FULL") != nullptr;
        if (const char* spec = env("ZEB_FAULT_OPEN")) {
            const std::string text = spec;
            const auto first = text.find(':');
            const auto second = first == std::string::npos ? first : text.find(':', first + 1);
            if (second != std::string::npos) {
                read.open_text = text.substr(0, first);
                read.open_errno = errno_named(text.substr(first + 1, second - first - 1));
                read.open_times = std::strtol(text.c_str() + second + 1, nullptr, 10);
            }
        }
        if (const char* name = env("ZEB_FAULT_READONLY")) read.readonly_dir = name;
        if (const char* text = env("ZEB_FAULT_SHORT_WRITE")) read.short_write_text = text;
        return read;
    }();
    return chosen;
}

// What must happen before main: no global of this file is used here, as
// their initialisation may come later.
__attribute__((constructor)) void before_main() {
    if (const char* list = env("ZEB_FAULT_NONBLOCK")) {
        for (const char* at = list; *at != '\0'; ++at) {
            if (*at < '0' || *at > '9') continue;
            const int fd = *at - '0';
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    if (const char* path = env("ZEB_FAULT_START_AFTER")) {
        struct stat st {};
        for (int waited = 0; waited < 20000 && ::stat(path, &st) != 0; ++waited) sleep_ms(1);
    }
}

// The path a descriptor (a directory, or AT_FDCWD) and a name stand for.
std::string full_path(int dirfd, const char* name) {
    if (name == nullptr) return {};
    if (name[0] == '/') return name;
    char dir[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (::getcwd(dir, sizeof dir) == nullptr) return name;
        return std::string(dir) + "/" + name;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(link.c_str(), dir, sizeof dir - 1);
    if (n <= 0) return name;
    return std::string(dir, static_cast<std::size_t>(n)) + "/" + name;
}

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether an entry `name` (relative to dirfd) lies in the read-only directory.
bool in_readonly_dir(int dirfd, const char* name) {
    if (faults().readonly_dir.empty()) return false;
    const std::string path = full_path(dirfd, name);
    return last_component(parent_of(path)) == faults().readonly_dir;
}

// The error an open must fail with, or 0.
int open_fault(int dirfd, const char* name, int flags) {
    if (!faults().open_text.empty() && name != nullptr &&
        last_component(name).find(faults().open_text) != std::string_view::npos) {
        if (faults().open_times == 0 || opens_failed.fetch_add(1) < faults().open_times)
            return faults().open_errno;
    }
    const bool writes = (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_ACCMODE) != O_RDONLY;
    if (writes && in_readonly_dir(dirfd, name)) return EACCES;
    return 0;
}

std::string fd_path(int fd) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool is_regular_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// How many of `size` bytes a write to fd may write (-1: it fails with ENOSPC),
// or `size` when no fault touches it.
ssize_t write_allowance(int fd, std::size_t size) {
    if (fd <= 2 || size == 0) return static_cast<ssize_t>(size);
    if (faults().disk_full && is_regular_file(fd)) return -1;
    if (!faults().short_write_text.empty() &&
        last_component(fd_path(fd)).find(faults().short_write_text) != std::string_view::npos) {
        if (short_write_done.exchange(true)) return -1;
        return static_cast<ssize_t>(size / 2);
    }
    return static_cast<ssize_t>(size);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int checked_open(int dirfd, const char* name, int flags, mode_t mode) {
    if (const int error = open_fault(dirfd, name, flags); error != 0) {
        errno = error;
        return -1;
    }
    using OpenAt = int (*)(int, const char*, int, ...);
    static const auto real = next<OpenAt>("openat");
    return real(dirfd, name, flags, mode);
}

bool refuse_change(int dirfd, const char* name) {
    if (!in_readonly_dir(dirfd, name)) return false;
    errno = EACCES;
    return true;
}

}  // namespace

extern "C" {

int open(const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return checked_open(AT_FDCWD, name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return checked_open(AT_FDCWD, name, flags, mode);
}

int openat(int dirfd, const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return checked_open(dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return checked_open(dirfd, name, flags, mode);
}

int creat(const char* name, mode_t mode) {
    return checked_open(AT_FDCWD, name, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

FILE* fopen(const char* name, const char* how) {
    const bool writes = how != nullptr && std::strpbrk(how, "wa+") != nullptr;
    if (const int error = open_fault(AT_FDCWD, name, writes ? O_WRONLY : O_RDONLY); error != 0) {
        errno = error;
        return nullptr;
    }
    using FOpen = FILE* (*)(const char*, const char*);
    static const auto real = next<FOpen>("fopen");
    return real(name, how);
}

int rename(const char* from, const char* to) {
    if (refuse_change(AT_FDCWD, from) || refuse_change(AT_FDCWD, to)) return -1;
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (refuse_change(from_dir, from) || refuse_change(to_dir, to)) return -1;
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (refuse_change(from_dir, from) || refuse_change(to_dir, to)) return -1;
    static const auto real =
        next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    if (refuse_change(AT_FDCWD, to)) return -1;
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (refuse_change(to_dir, to)) return -1;
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* name) {
    if (refuse_change(AT_FDCWD, name)) return -1;
    static const auto real = next<int (*)(const char*)>("unlink");
    return real(name);
}

int unlinkat(int dirfd, const char* name, int flags) {
    if (refuse_change(dirfd, name)) return -1;
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return real(dirfd, name, flags);
}

int remove(const char* name) {
    if (refuse_change(AT_FDCWD, name)) return -1;
    static const auto real = next<int (*)(const char*)>("remove");
    return real(name);
}

int rmdir(const char* name) {
    if (refuse_change(AT_FDCWD, name)) return -1;
    static const auto real = next<int (*)(const char*)>("rmdir");
    return real(name);
}

int mkdir(const char* name, mode_t mode) {
    if (refuse_change(AT_FDCWD, name)) return -1;
    static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
    return real(name, mode);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
    if (refuse_change(dirfd, name)) return -1;
    static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
    return real(dirfd, name, mode);
}

ssize_t write(int fd, const void* data, std::size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
    const ssize_t allowed = write_allowance(fd, size);
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, data, static_cast<std::size_t>(allowed));
}

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, std::size_t, off_t)>("pwrite");
    const ssize_t allowed = write_allowance(fd, size);
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, data, static_cast<std::size_t>(allowed), offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) size += parts[i].iov_len;
    const ssize_t allowed = write_allowance(fd, size);
    if (allowed < 0) {
        errno = ENOSPC;
        return -1;
    }
    if (static_cast<std::size_t>(allowed) == size) return real(fd, parts, count);
    // A short write: the first part, cut to the allowance.
    static const auto real_write = next<ssize_t (*)(int, const void*, std::size_t)>("write");
    return count > 0 ? real_write(fd, parts[0].iov_base,
                                  std::min(parts[0].iov_len, static_cast<std::size_t>(allowed)))
                     : 0;
}

int inotify_init() {
    if (faults().no_inotify) {
        errno = EMFILE;
        return -1;
    }
    static const auto real = next<int (*)()>("inotify_init");
    return real();
}

int inotify_init1(int flags) {
    if (faults().no_inotify) {
        errno = EMFILE;
        return -1;
    }
    static const auto real = next<int (*)(int)>("inotify_init1");
    return real(flags);
}

}  // extern "C"
