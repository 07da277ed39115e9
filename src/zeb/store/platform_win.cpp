// The tool's platform code on Windows: files opened with every sharing mode
// (so that a rename or removal never waits for a reader), MoveFileExW for
// write-then-rename, OpenProcess for liveness, a process snapshot for the
// parent, change notifications for the waiting poll and LockFileEx for locks.
// Text crosses to and from UTF-16 in os_text.cpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fs.hpp"
#include "os_text.hpp"
#include "platform.hpp"
#include "watch.hpp"

namespace zeb {

namespace platform {

namespace {

// The errno value nearest to a Win32 error.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        default:
            return EIO;
    }
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A CRT descriptor over a handle; the descriptor owns the handle.
int descriptor_of(HANDLE handle, int flags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        const int error = errno;
        ::CloseHandle(handle);
        errno = error;
    }
    return fd;
}

bool names_directory(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

fs::path confining_root;  // empty: nothing confined

// The paths from the first component below the confining root down to the
// path itself; empty when the path is not below the root.
std::vector<fs::path> levels_below_root(const fs::path& path) {
    std::vector<fs::path> levels;
    if (confining_root.empty()) return levels;
    const fs::path normal = path.lexically_normal();
    auto it = normal.begin();
    fs::path at;
    for (const auto& part : confining_root) {
        if (part.empty()) continue;
        if (it == normal.end() || *it != part) return {};
        at /= *it;
        ++it;
    }
    for (; it != normal.end(); ++it) {
        if (it->empty()) continue;
        at /= *it;
        levels.push_back(at);
    }
    return levels;
}

bool is_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// ELOOP when a directory on the way to the path, below the confining root,
// is a link (junction or symbolic link); else 0.
int link_on_the_way(const fs::path& path) {
    const std::vector<fs::path> levels = levels_below_root(path);
    for (std::size_t i = 0; i + 1 < levels.size(); ++i)
        if (is_link(::GetFileAttributesW(levels[i].c_str()))) return ELOOP;
    return 0;
}

// Like link_on_the_way, the path itself included.
int link_at_or_on_the_way(const fs::path& path) {
    if (const int error = link_on_the_way(path); error != 0) return error;
    if (!levels_below_root(path).empty() && is_link(::GetFileAttributesW(path.c_str())))
        return ELOOP;
    return 0;
}

// Whether the nearest ancestor of the path that exists is not a directory:
// Windows says only "path not found" where POSIX says "not a directory".
bool file_on_the_way(const fs::path& path) {
    for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
        const DWORD attributes = ::GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES)
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        if (at.parent_path() == at) break;
    }
    return false;
}

bool closed_at_start[3] = {false, false, false};

}  // namespace

void confine_below(const fs::path& root) {
    confining_root = root.lexically_normal();
}

int open_file(const fs::path& path, OpenMode mode) {
    DWORD access = GENERIC_WRITE;
    DWORD disposition = OPEN_ALWAYS;
    int flags = _O_WRONLY;
    switch (mode) {
        case OpenMode::read:
            access = GENERIC_READ;
            disposition = OPEN_EXISTING;
            flags = _O_RDONLY;
            break;
        case OpenMode::create_new:
            disposition = CREATE_NEW;
            break;
        case OpenMode::create:
            break;
        case OpenMode::append:
            access = FILE_APPEND_DATA | SYNCHRONIZE;
            flags |= _O_APPEND;
            break;
    }
    if (const int error = link_on_the_way(path); error != 0) {
        errno = error;
        return -1;
    }
    const HANDLE handle =
        ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && names_directory(path))
            errno = kNotRegularFile;
        else if (error == ERROR_PATH_NOT_FOUND && file_on_the_way(path))
            errno = ENOTDIR;
        else
            errno = errno_of(error);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
        ::CloseHandle(handle);
        errno = kNotRegularFile;
        return -1;
    }
    return descriptor_of(handle, flags);
}

int close_fd(int fd) {
    return ::_close(fd);
}

long long read_fd(int fd, char* buffer, std::size_t size) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int got = ::_read(fd, buffer, chunk);
    // The writer of a pipe went away: the end of the input.
    if (got < 0 && ::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return got;
}

long long write_fd(int fd, const char* bytes, std::size_t size) {
    if (fd == kStdout || fd == kStderr) {
        // A console shows UTF-16 (its own code page is seldom UTF-8); a pipe
        // or a file gets the bytes as they are.
        const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
        DWORD mode = 0;
        if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
            const std::wstring wide = widen(std::string_view(bytes, size));
            for (std::size_t done = 0; done < wide.size();) {
                DWORD put = 0;
                const DWORD count =
                    static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 1u << 20));
                if (!::WriteConsoleW(handle, wide.data() + done, count, &put, nullptr) ||
                    put == 0) {
                    errno = errno_of(::GetLastError());
                    return -1;
                }
                done += put;
            }
            return static_cast<long long>(size);
        }
    }
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    return ::_write(fd, bytes, chunk);
}

bool describe_fd(int fd, FdInfo& info) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return false;
    info.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    info.size = st.st_size;
    return true;
}

int file_kind(const fs::path& path, bool /*follow_links*/, FileKind& kind) {
    FileStatus status;
    const int error = file_status(path, status);
    kind = status.kind;
    return error;
}

int file_status(const fs::path& path, FileStatus& status) {
    status = FileStatus{};
    if (const int error = link_on_the_way(path); error != 0) return error;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_PATH_NOT_FOUND && file_on_the_way(path)) return ENOTDIR;
        const int error = errno_of(code);
        return error == ENOENT ? 0 : error;
    }
    const DWORD attributes = data.dwFileAttributes;
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        status.kind = FileKind::other;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        status.kind = FileKind::directory;
    else
        status.kind = FileKind::regular;
    status.size = static_cast<long long>(
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns ticks
    status.modified =
        ticks > kUnixEpoch ? static_cast<long long>((ticks - kUnixEpoch) / 10000000ULL) : 0;
    return 0;
}

int list_directory(const fs::path& dir, std::vector<std::string>& names) {
    if (const int error = link_at_or_on_the_way(dir); error != 0) return error;
    FileStatus status;
    if (const int error = file_status(dir, status); error != 0) return error;
    if (status.kind == FileKind::missing) return ENOENT;
    if (status.kind != FileKind::directory) return ENOTDIR;
    // The find functions, at any path length (the library's iterator lists
    // another directory or none past MAX_PATH).
    const unsigned long error =
        for_each_entry(extended_path(dir),
                       [&](const wchar_t* name, unsigned long) { names.push_back(narrow(name)); });
    if (error == 0) return 0;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EIO;
}

int make_directory(const fs::path& path) {
    if (const int error = link_on_the_way(path); error != 0) return error;
    return ::CreateDirectoryW(path.c_str(), nullptr) ? 0 : errno_of(::GetLastError());
}

int remove_file(const fs::path& path) {
    if (const int error = link_on_the_way(path); error != 0) return error;
    if (::DeleteFileW(path.c_str())) return 0;
    const DWORD error = ::GetLastError();
    return error == ERROR_SHARING_VIOLATION ? EBUSY : errno_of(error);
}

int rename_replace(const fs::path& from, const fs::path& to) {
    if (const int error = link_on_the_way(from); error != 0) return error;
    if (const int error = link_on_the_way(to); error != 0) return error;
    // A program that opened the target without sharing its deletion (not
    // this one) holds the rename off for a moment: try again for a while.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 50)
            return errno_of(error);
        ::Sleep(2);
    }
}

long own_pid() {
    return static_cast<long>(::GetCurrentProcessId());
}

long parent_pid() {
    const DWORD self = ::GetCurrentProcessId();
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    long parent = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = static_cast<long>(entry.th32ParentProcessID);
            break;
        }
    }
    ::CloseHandle(snapshot);
    return parent;
}

bool process_alive(int pid) {
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours
    DWORD code = 0;
    const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return alive;
}

void prepare_standard_streams() {
    for (int fd : {kStdin, kStdout, kStderr}) {
        if (::_get_osfhandle(fd) < 0) {
            closed_at_start[fd] = true;
            const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, 0, nullptr);
            const int opened = nul == INVALID_HANDLE_VALUE ? -1 : descriptor_of(nul, _O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::_dup2(opened, fd);
                ::_close(opened);
            }
        }
        (void)::_setmode(fd, _O_BINARY);
    }
}

bool standard_stream_was_closed(int fd) {
    return fd >= 0 && fd < 3 && closed_at_start[fd];
}

void detach_stdin() {
    const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    const int fd = nul == INVALID_HANDLE_VALUE ? -1 : descriptor_of(nul, _O_RDONLY);
    if (fd >= 0) {
        ::_dup2(fd, kStdin);
        ::_close(fd);
    } else {
        ::_close(kStdin);
    }
}

void ignore_broken_pipe() {
    // No signal on Windows: a write into a pipe without a reader fails.
}

unsigned long long wall_clock_ns() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns ticks
    return (ticks - kUnixEpoch) * 100ULL;
}

unsigned long long process_start_ns() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user))
        return wall_clock_ns();
    const unsigned long long ticks =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns ticks
    return (ticks - kUnixEpoch) * 100ULL;
}

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    ::gmtime_s(&tm, &when);
    return tm;
}

}  // namespace platform

namespace {

// The longest wait on the change notifications before a rescan: where they
// are missed (or missing), a waiting poll still sees a new message quickly.
constexpr DWORD kRescanCapMs = 25;

}  // namespace

DirectoryWatch::DirectoryWatch() = default;

DirectoryWatch::~DirectoryWatch() {
    for (void* handle : handles_) ::FindCloseChangeNotification(static_cast<HANDLE>(handle));
}

void DirectoryWatch::add(const std::filesystem::path& dir) {
    const HANDLE handle = ::FindFirstChangeNotificationW(
        dir.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            fail("cannot watch " + dir.string() + ": " + errno_text(ENOENT));
        return;  // no notifications here: the short rescan does the work
    }
    handles_.push_back(handle);
}

void DirectoryWatch::wait(int timeout_ms) {
    const DWORD limit =
        static_cast<DWORD>(std::clamp(timeout_ms, 0, static_cast<int>(kRescanCapMs)));
    if (handles_.empty()) {
        ::Sleep(limit);
        return;
    }
    std::vector<HANDLE> handles;
    for (void* handle : handles_) handles.push_back(static_cast<HANDLE>(handle));
    ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, limit);
    // Re-arm every notification that fired, so the next wait sees only news.
    for (HANDLE handle : handles)
        if (::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) ::FindNextChangeNotification(handle);
}

ExclusiveLock::ExclusiveLock(const std::filesystem::path& dir, const char* name, Wait wait)
    : fd_(-1) {
    if (platform::link_at_or_on_the_way(dir) != 0)
        fail("cannot open " + dir.string() + " to lock it: " + errno_text(ELOOP));
    const std::filesystem::path path = dir / name;
    // No deletion shared: the lock file cannot be removed or replaced while
    // it is held, so no second holder can lock a new file of that name.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("cannot open lock " + path.string() + ": " +
             errno_text(platform::errno_of(::GetLastError())));
    OVERLAPPED whole{};
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK;
    if (wait == Wait::no) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    held_ = ::LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &whole) != 0;
    if (!held_ && wait == Wait::yes) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        fail("cannot lock " + path.string() + ": " + errno_text(platform::errno_of(error)));
    }
    // The system releases the lock when the handle closes, at the latest
    // when the process ends.
    fd_ = platform::descriptor_of(handle, _O_RDWR);
}

ExclusiveLock::~ExclusiveLock() {
    if (fd_ >= 0) ::_close(fd_);
}

}  // namespace zeb
