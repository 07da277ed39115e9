// What the store's files share: the standard streams, unique names, UTC
// time and the wording of system errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zeb {

// The most a state file (record, session map, counter) is read into memory.
inline constexpr std::size_t kMaxStateFile = 1 << 20;

// Temporary files of a write-then-rename start with this; readers pass them
// over.
inline constexpr const char* kTemporaryPrefix = ".tmp-";
// How old a temporary file must be before it counts as left by a writer that
// died: far longer than any write takes.
inline constexpr long long kStaleTemporaryAge = 3600;

// Reads a standard stream to its end, or `limit` bytes plus one (to tell a
// larger input); fails naming `what`. A non-blocking stream is waited on.
[[nodiscard]] std::string read_stream_capped(int fd, std::size_t limit, std::string_view what);

// Writes every byte to a descriptor, waiting on a non-blocking stream; false
// with errno set on error.
bool write_all(int fd, std::string_view bytes);

// A name that no other writer (process or thread) picks at the same time and
// that sorts by creation time: nanoseconds, pid, a counter and random bits.
[[nodiscard]] std::string unique_name();

// Current time as "2026-01-01T00:00:00Z".
[[nodiscard]] std::string utc_now();

[[nodiscard]] std::string errno_text(int error);

}  // namespace zeb
