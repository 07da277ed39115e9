// The tool's contact with the operating system: directories held open and the
// entries in them, descriptors, processes, signals and the standard streams.
// platform_posix.cpp and platform_win.cpp implement it (and the watch and
// lock of watch.hpp); they hold system calls and nothing else. Which
// directories are opened, and how a path below the state root is walked, is
// portable code (dir.hpp, root.hpp).
//
// Calls that can fail return 0 or an errno value (or -1 with errno set, as
// the C library does), so that the portable code words every message itself.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zeb::platform {

namespace fs = std::filesystem;

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// The errno value of an open that met something other than a regular file
// (a directory, FIFO, device, socket or link); errno_text words it.
inline constexpr int kNotRegularFile = 0x7a6562;

// An error of the system's own numbering that has no errno value (on
// Windows, a Win32 error code added to this); errno_text words it by
// system_error_text, with its code.
inline constexpr int kSystemError = 0x7a660000;
inline constexpr int kSystemErrorSpan = 0x10000;
[[nodiscard]] inline bool is_system_error(int error) {
    return error >= kSystemError && error < kSystemError + kSystemErrorSpan;
}
// The system's text of such an error, with its code.
[[nodiscard]] std::string system_error_text(int error);

// A directory held open: on POSIX its descriptor; on Windows its handle
// (which keeps it from being removed) and its full path, which the calls
// there name entries by.
struct DirHandle {
#ifdef _WIN32
    void* handle = nullptr;
    fs::path path;
#else
    int fd = -1;
#endif
};

// The directory at `path`, resolved as the system resolves any path (links,
// "." and ".." included): how the state root itself is opened. 0 or an errno
// value (ENOENT: missing; ENOTDIR: not a directory).
int open_root(const fs::path& path, DirHandle& out);
// Creates the directory at `path` (its parent must exist); 0 or an errno value.
int make_root(const fs::path& path);

// The directory `name` in `parent`, never through a link: 0 or an errno
// value (ENOENT: missing; ENOTDIR: something else of that name; ELOOP: a
// link). The open never blocks.
int open_dir(const DirHandle& parent, const std::string& name, DirHandle& out);
// A second, independent handle on the same directory (a lock takes one).
int reopen_dir(const DirHandle& dir, DirHandle& out);
void close_dir(DirHandle& dir);

enum class OpenMode {
    read,        // an existing file
    create_new,  // write; fails with EEXIST when the name is taken
    create,      // write; made when missing, kept otherwise
    // An existing file that a listing just showed as a regular file: not
    // looked at again (size -1). What may have been put in its place since is
    // opened without blocking, and the caller bounds what it reads.
    read_listed,
};

// A descriptor of the file `name` in `dir` that no child process inherits
// (and that never changes line ends), with its size; 0 or an errno value.
// Only a regular file is opened (else kNotRegularFile, or ELOOP for a link),
// and the open never blocks, whatever sits there.
int open_file(const DirHandle& dir, const std::string& name, OpenMode mode, int& fd,
              long long& size);
int close_fd(int fd);
// A count of bytes, or -1 with errno set (EINTR and EAGAIN included).
long long read_fd(int fd, char* buffer, std::size_t size);
long long write_fd(int fd, const char* bytes, std::size_t size);
// Waits until a standard stream opened non-blocking can be read (or
// written): what a read or write does on EAGAIN. 0 or an errno value.
int wait_for_stream(int fd, bool for_writing);

enum class FileKind { missing, directory, regular, other };
// What a directory entry is, its size and last change (seconds since 1970).
struct FileStatus {
    FileKind kind = FileKind::missing;
    long long size = 0;
    long long modified = 0;
};
// The entry `name` in `dir`, never through a link (a link is `other`); 0
// (a missing entry is no error) or an errno value.
int entry_status(const DirHandle& dir, const std::string& name, FileStatus& status);

// The entry names of a directory (without "." and ".."), unsorted, and, when
// `kinds` is given, what the listing tells of each (FileKind::missing where
// it tells nothing); 0 or an errno value.
int list_dir(const DirHandle& dir, std::vector<std::string>& names,
             std::vector<FileKind>* kinds = nullptr);

// 0 or an errno value (EEXIST: something of that name exists).
int make_dir(const DirHandle& parent, const std::string& name);
// Removes a file; 0 or an errno value (ENOENT: nothing to remove; EBUSY:
// another process has it open and keeps it from being removed until it
// closes it, which only Windows does; EISDIR or EPERM: a directory).
int remove_file(const DirHandle& dir, const std::string& name);
// Renames an entry, over an existing file in one step; 0 or an errno value.
int rename_entry(const DirHandle& from_dir, const std::string& from, const DirHandle& to_dir,
                 const std::string& to);

long own_pid();
// The process that started this one (what records name as a perch's owner).
long parent_pid();
// Whether a process of this id runs now.
bool process_alive(int pid);

// Once, at start, before anything is opened: a standard stream that is
// closed is opened on the null device (so that no file the tool opens takes
// its number), all three are binary (no line-end translation), and a write
// into a pipe without a reader fails instead of ending the process.
void prepare_standard_streams();
// Whether the standard stream was closed when the tool started.
bool standard_stream_was_closed(int fd);
// Standard input from then on reads nothing (the null device).
void detach_stdin();

// From hold_termination() to release_termination() a request to end the
// process (SIGTERM, SIGINT, SIGHUP; Ctrl-C on Windows) waits, and takes
// effect at the release.
void hold_termination();
void release_termination();

// Nanoseconds since 1970 by the wall clock.
unsigned long long wall_clock_ns();
// When this program started (by that clock), given the time now, taken as
// early as the program can: never later than the start, and as close to it
// as the system tells. On Linux a process that a shell forked earlier and
// that then became this program dates from the fork in the system's own
// record; the time that it was runnable since (on a processor or waiting
// for one) bounds how long ago the program itself started. On Windows the
// process's creation is the program's start.
unsigned long long program_start_ns(unsigned long long now_ns);
std::tm utc_time(std::time_t when);
// Sleeps for about this long.
void sleep_ms(int ms);

}  // namespace zeb::platform
