// File helpers: whole-file reads, write-then-rename, unique names, UTC time.
// Every error is a Failure whose message names the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

namespace fs = std::filesystem;

// The most a state file (record, session map, counter) is read into memory.
inline constexpr std::size_t kMaxStateFile = 1 << 20;

// The whole file, or nullopt when it does not exist; any other error fails,
// and so does a file larger than `limit` bytes (it is not read).
[[nodiscard]] std::optional<std::string> read_file_if_exists(const fs::path& path,
                                                             std::size_t limit = kMaxStateFile);
// The whole file; a missing file fails too.
[[nodiscard]] std::string read_file(const fs::path& path, std::size_t limit = kMaxStateFile);
// Like read_file, but reads at most `limit` bytes plus one (to tell a larger file).
[[nodiscard]] std::string read_fd_capped(int fd, std::size_t limit);

// Temporary files of write_file_atomic start with this; readers pass them over.
inline constexpr const char* kTemporaryPrefix = ".tmp-";
// How old a temporary file must be before it counts as left by a writer that
// died: far longer than any write takes.
inline constexpr long long kStaleTemporaryAge = 3600;

// Removes the temporary files in `dir` older than the age; how many went.
std::size_t remove_stale_temporaries(const fs::path& dir, long long max_age_seconds);

// Writes the bytes to a temporary name in the same directory and renames it
// into place, so that a reader sees the old file or the new one, never a part.
void write_file_atomic(const fs::path& path, std::string_view bytes);
// Appends one line to a file (created when missing).
void append_line(const fs::path& path, std::string_view line);
// Creates an empty file when it does not exist.
void touch(const fs::path& path);
// mkdir -p; fails with a message naming the path.
void ensure_directory(const fs::path& path);
// Removes a file; a missing file is no error.
void remove_file(const fs::path& path);

// Entry names of a directory (without "." and ".."), sorted; a missing
// directory gives an empty list.
[[nodiscard]] std::vector<std::string> list_directory(const fs::path& dir);

// Neither follows a link below the state root: a link is neither.
[[nodiscard]] bool is_dir(const fs::path& path);
[[nodiscard]] bool is_regular_file(const fs::path& path);
[[nodiscard]] bool path_exists(const fs::path& path);

// A name that no other writer (process or thread) picks at the same time and
// that sorts by creation time: nanoseconds, pid, a counter and random bits.
[[nodiscard]] std::string unique_name();

// Current time as "2026-01-01T00:00:00Z".
[[nodiscard]] std::string utc_now();

// Writes every byte to a descriptor; false on error.
bool write_all(int fd, std::string_view bytes);

[[nodiscard]] std::string errno_text(int error);

}  // namespace zeb
