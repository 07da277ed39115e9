// The tool's contact with the operating system: files by descriptor, renames,
// directories, processes and the standard streams. platform_posix.cpp and
// platform_win.cpp implement it (and the watch and lock of watch.hpp).
//
// Calls that can fail return 0 or an errno value (or -1 with errno set, as
// the C library does), so that the portable code words every message itself.
#pragma once

#include <ctime>
#include <filesystem>
#include <string_view>

namespace zeb::platform {

namespace fs = std::filesystem;

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

enum class OpenMode {
    read,        // an existing file
    create_new,  // write; fails with EEXIST when the name is taken
    create,      // write; made when missing, kept otherwise
    append,      // write at the end; made when missing
};

// A descriptor of the file that no child process inherits (and that never
// changes line ends); -1 with errno set on failure.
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

enum class FileKind { missing, directory, other };
// 0 with the kind (a missing path is no error), or an errno value.
int file_kind(const fs::path& path, bool follow_links, FileKind& kind);

// 0 or an errno value (EEXIST: something of that name exists).
int make_directory(const fs::path& path);
// 0 or an errno value (ENOENT: nothing to remove).
int remove_file(const fs::path& path);
// Renames over an existing file in one step; 0 or an errno value.
int rename_replace(const fs::path& from, const fs::path& to);

long own_pid();
// The process that started this one (what records name as a perch's owner).
long parent_pid();
// Whether a process of this id runs now.
bool process_alive(int pid);

// Binary standard streams (no line-end translation); once, at start.
void prepare_standard_streams();
// Standard input from then on reads nothing (the null device).
void detach_stdin();
// A write into a pipe without a reader fails instead of ending the process.
void ignore_broken_pipe();

// Nanoseconds since 1970 by the wall clock.
unsigned long long wall_clock_ns();
std::tm utc_time(std::time_t when);

}  // namespace zeb::platform
