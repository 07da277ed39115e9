// The tool's contact with the operating system: files by descriptor, renames,
// directories, processes and the standard streams. platform_posix.cpp and
// platform_win.cpp implement it (and the watch and lock of watch.hpp).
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

// Below this directory (the state root) no symbolic link is followed, by any
// call here, in any component of a path: a link there reads as a thing that
// is neither file nor directory (the root itself may be a link). Set once.
void confine_below(const fs::path& root);

// The errno value of an open that met something other than a regular file
// (a directory, FIFO, device, socket or link); errno_text words it.
inline constexpr int kNotRegularFile = 0x7a6562;

enum class OpenMode {
    read,        // an existing file
    create_new,  // write; fails with EEXIST when the name is taken
    create,      // write; made when missing, kept otherwise
    append,      // write at the end; made when missing
};

// A descriptor of the file that no child process inherits (and that never
// changes line ends); -1 with errno set on failure. Only a regular file is
// opened (else kNotRegularFile, or ELOOP for a link), and the open never
// blocks, whatever sits at the path.
int open_file(const fs::path& path, OpenMode mode);
int close_fd(int fd);
// A count of bytes, or -1 with errno set (EINTR included).
long long read_fd(int fd, char* buffer, std::size_t size);
long long write_fd(int fd, const char* bytes, std::size_t size);

// Whether the open file is a directory, and its size.
struct FdInfo {
    bool directory = false;
    long long size = 0;
};
bool describe_fd(int fd, FdInfo& info);

enum class FileKind { missing, directory, regular, other };
// 0 with the kind (a missing path is no error), or an errno value. Below the
// confining root a link is never followed; `follow_links` is for other paths.
int file_kind(const fs::path& path, bool follow_links, FileKind& kind);

// What a directory entry is, its size and last change (seconds since 1970).
struct FileStatus {
    FileKind kind = FileKind::missing;
    long long size = 0;
    long long modified = 0;
};
// 0 (a missing path is no error), or an errno value; never follows a link.
int file_status(const fs::path& path, FileStatus& status);

// The entry names of a directory (without "." and ".."), unsorted; 0 or an
// errno value (ENOENT: missing, ENOTDIR or ELOOP: not a directory).
int list_directory(const fs::path& dir, std::vector<std::string>& names);

// 0 or an errno value (EEXIST: something of that name exists).
int make_directory(const fs::path& path);
// 0 or an errno value (ENOENT: nothing to remove; EBUSY: another process
// has it open and keeps it from being removed until it closes it, which only
// Windows does).
int remove_file(const fs::path& path);
// Renames over an existing file in one step; 0 or an errno value.
int rename_replace(const fs::path& from, const fs::path& to);

long own_pid();
// The process that started this one (what records name as a perch's owner).
long parent_pid();
// Whether a process of this id runs now.
bool process_alive(int pid);

// Once, at start, before anything is opened: a standard stream that is
// closed is opened on the null device (so that no file the tool opens takes
// its number), and all three are binary (no line-end translation).
void prepare_standard_streams();
// Whether the standard stream was closed when the tool started.
bool standard_stream_was_closed(int fd);
// Standard input from then on reads nothing (the null device).
void detach_stdin();
// A write into a pipe without a reader fails instead of ending the process.
void ignore_broken_pipe();

// Nanoseconds since 1970 by the wall clock.
unsigned long long wall_clock_ns();
// When this process was started (by that clock), as early as it can be told:
// the system's record of the process's creation, which may read a few
// milliseconds early; the current time where there is no such record.
unsigned long long process_start_ns();
std::tm utc_time(std::time_t when);

}  // namespace zeb::platform
