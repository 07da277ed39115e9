// The tool's platform code on Windows: a held directory is a handle on it
// and its full path, and entries are named by that path; files opened with
// every sharing mode (so that a rename or removal never waits for a reader),
// never through a reparse point (junction or symbolic link), MoveFileExW for
// write-then-rename, OpenProcess for liveness, a process snapshot for the
// parent, change notifications for the waiting poll and LockFileEx for locks.
// Text crosses to and from UTF-16 (the console included) in src/os_text.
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
#include <atomic>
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
            // Shown with its code and the system's words, never as a guess.
            return error < static_cast<DWORD>(kSystemErrorSpan)
                       ? kSystemError + static_cast<int>(error)
                       : EIO;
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

bool is_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A held directory's path is extended-length (\\?\...), so an entry's path
// joined to it works at any length the file system allows; the system takes
// the name as it is (no "." or "..", no trailing dot or space removed).
fs::path entry_path(const DirHandle& dir, const std::string& name) {
    return dir.path / path_of(name);
}

// The extended-length form of a path given by the user (made absolute, its
// "." and ".." resolved); the path itself when the system cannot make one.
fs::path long_form(const fs::path& path) {
    std::wstring extended = extended_path(path);
    return extended.empty() ? path : fs::path(std::move(extended));
}

// Whether the entry at `path` bears `name` exactly, byte for byte: a file
// system that ignores case finds "bob" when asked for "BOB", and the
// directory's listing tells the entry's own name.
bool named_exactly(const fs::path& path, const std::string& name) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return true;  // the open that follows tells
    ::FindClose(search);
    return narrow(found.cFileName) == name;
}

// A handle on the directory at `path`; reparse points are not followed.
int open_directory_handle(const fs::path& path, bool follow, DirHandle& out) {
    const HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (handle == INVALID_HANDLE_VALUE) return errno_of(::GetLastError());
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) {
        const int error = errno_of(::GetLastError());
        ::CloseHandle(handle);
        return error;
    }
    const DWORD attributes = information.dwFileAttributes;
    if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(handle);
        return ELOOP;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(handle);
        return ENOTDIR;
    }
    out.handle = handle;
    out.path = path;
    return 0;
}

bool closed_at_start[3] = {false, false, false};

// A request to end the process while termination is held: taken up at the
// release.
std::atomic<bool> termination_held{false};
std::atomic<bool> termination_pending{false};

BOOL WINAPI on_console_event(DWORD /*event*/) {
    if (!termination_held.load()) return FALSE;  // the default: end the process
    termination_pending.store(true);
    return TRUE;
}

}  // namespace

// The error of a path that cannot be had: Windows says only "path not found"
// where POSIX says "not a directory", so the nearest ancestor that exists
// tells the two apart.
int missing_or_not_a_directory(const fs::path& path, DWORD error) {
    if (error != ERROR_PATH_NOT_FOUND) return errno_of(error);
    for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
        const DWORD attributes = ::GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES)
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? ENOTDIR : ENOENT;
        if (at.parent_path() == at) break;
    }
    return ENOENT;
}

int open_root(const fs::path& path, DirHandle& out) {
    const fs::path full = long_form(path);
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return missing_or_not_a_directory(full, ::GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    return open_directory_handle(full, true, out);
}

int make_root(const fs::path& path) {
    const fs::path full = long_form(path);
    return ::CreateDirectoryW(full.c_str(), nullptr)
               ? 0
               : missing_or_not_a_directory(full, ::GetLastError());
}

int open_dir(const DirHandle& parent, const std::string& name, DirHandle& out) {
    const fs::path path = entry_path(parent, name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return errno_of(::GetLastError());
    if (is_link(attributes)) return ELOOP;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    // Another entry whose name differs only in case is not this one.
    if (!named_exactly(path, name)) return ENOENT;
    return open_directory_handle(path, false, out);
}

int reopen_dir(const DirHandle& dir, DirHandle& out) {
    return open_directory_handle(dir.path, false, out);
}

void close_dir(DirHandle& dir) {
    if (dir.handle != nullptr) ::CloseHandle(static_cast<HANDLE>(dir.handle));
    dir.handle = nullptr;
}

int open_file(const DirHandle& dir, const std::string& name, OpenMode mode, int& fd,
              long long& size) {
    DWORD access = GENERIC_WRITE;
    DWORD disposition = OPEN_ALWAYS;
    int flags = _O_WRONLY;
    switch (mode) {
        case OpenMode::read:
        case OpenMode::read_listed:
            access = GENERIC_READ;
            disposition = OPEN_EXISTING;
            flags = _O_RDONLY;
            break;
        case OpenMode::create_new:
            disposition = CREATE_NEW;
            break;
        case OpenMode::create:
            break;
    }
    fd = -1;
    const fs::path path = entry_path(dir, name);
    const HANDLE handle =
        ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return kNotRegularFile;
        return errno_of(error);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
        ::CloseHandle(handle);
        return kNotRegularFile;
    }
    size =
        static_cast<long long>((static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                               information.nFileSizeLow);
    fd = descriptor_of(handle, flags);
    return fd < 0 ? errno : 0;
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
            if (!write_console(handle, std::string_view(bytes, size))) {
                errno = errno_of(::GetLastError());
                return -1;
            }
            return static_cast<long long>(size);
        }
    }
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int put = ::_write(fd, bytes, chunk);
    // The C runtime words a pipe without a reader as a bad descriptor.
    if (put < 0) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) errno = EPIPE;
    }
    return put;
}

int wait_for_stream(int /*fd*/, bool /*for_writing*/) {
    // The C runtime's streams block; a moment's wait is all there is to do.
    ::Sleep(1);
    return 0;
}

int entry_status(const DirHandle& dir, const std::string& name, FileStatus& status) {
    status = FileStatus{};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(entry_path(dir, name).c_str(), GetFileExInfoStandard, &data)) {
        const int error = errno_of(::GetLastError());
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

int list_dir(const DirHandle& dir, std::vector<std::string>& names, std::vector<FileKind>* kinds) {
    WIN32_FIND_DATAW found{};
    const fs::path pattern = dir.path / L"*";
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : errno_of(error);
    }
    int result = 0;
    for (;;) {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(narrow(name));
            // Reparse points and the rest are looked at when opened.
            if (kinds) kinds->push_back(FileKind::missing);
        }
        if (!::FindNextFileW(search, &found)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_NO_MORE_FILES) result = errno_of(error);
            break;
        }
    }
    ::FindClose(search);
    return result;
}

int make_dir(const DirHandle& parent, const std::string& name) {
    return ::CreateDirectoryW(entry_path(parent, name).c_str(), nullptr)
               ? 0
               : errno_of(::GetLastError());
}

int remove_file(const DirHandle& dir, const std::string& name) {
    if (::DeleteFileW(entry_path(dir, name).c_str())) return 0;
    const DWORD error = ::GetLastError();
    return error == ERROR_SHARING_VIOLATION ? EBUSY : errno_of(error);
}

int rename_entry(const DirHandle& from_dir, const std::string& from, const DirHandle& to_dir,
                 const std::string& to) {
    const fs::path source = entry_path(from_dir, from);
    const fs::path target = entry_path(to_dir, to);
    // A program that opened the target without sharing its deletion (not
    // this one) holds the rename off for a moment: try again for a while.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 50)
            return errno_of(error);
        ::Sleep(2);
    }
}

std::string system_error_text(int error) {
    const DWORD code = static_cast<DWORD>(error - kSystemError);
    wchar_t* words = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::string text = length > 0 ? narrow(std::wstring_view(words, length)) : std::string();
    if (words != nullptr) ::LocalFree(words);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return "Windows error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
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
    // No SIGPIPE here: a write into a pipe without a reader fails.
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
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

void hold_termination() {
    termination_held.store(true);
}

void release_termination() {
    termination_held.store(false);
    if (termination_pending.load()) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

unsigned long long wall_clock_ns() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns ticks
    return (ticks - kUnixEpoch) * 100ULL;
}

unsigned long long program_start_ns(unsigned long long now_ns) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return now_ns;
    const unsigned long long ticks =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns ticks
    const unsigned long long start = (ticks - kUnixEpoch) * 100ULL;
    return start < now_ns ? start : now_ns;
}

std::tm utc_time(std::time_t when) {
    std::tm tm{};
    ::gmtime_s(&tm, &when);
    return tm;
}

void sleep_ms(int ms) {
    ::Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms));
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

bool DirectoryWatch::add(const HeldDir& dir) {
    const HANDLE handle = ::FindFirstChangeNotificationW(
        dir.handle().path.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    // Without notifications the short rescan does the work.
    if (handle == INVALID_HANDLE_VALUE) return false;
    handles_.push_back(handle);
    return true;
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

ExclusiveLock::ExclusiveLock(const HeldDir& dir, const char* name, int wait_ms) {
    const std::filesystem::path path = dir.handle().path / name;
    // No deletion shared: the lock file cannot be removed or replaced while
    // it is held, so no second holder can lock a new file of that name.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const int error = platform::errno_of(::GetLastError());
        fail("cannot open lock " + text_of(path) + ": " + errno_text(error), error);
    }
    const unsigned long long deadline =
        platform::wall_clock_ns() + static_cast<unsigned long long>(wait_ms) * 1000000ULL;
    for (;;) {
        OVERLAPPED whole{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole)) {
            held_ = true;
            break;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            ::CloseHandle(handle);
            const int code = platform::errno_of(error);
            fail("cannot lock " + text_of(path) + ": " + errno_text(code), code);
        }
        if (platform::wall_clock_ns() >= deadline) break;
        ::Sleep(10);
    }
    // The system releases the lock when the handle closes, at the latest
    // when the process ends.
    fd_ = platform::descriptor_of(handle, _O_RDWR);
}

ExclusiveLock::~ExclusiveLock() {
    if (fd_ >= 0) ::_close(fd_);
}

}  // namespace zeb
