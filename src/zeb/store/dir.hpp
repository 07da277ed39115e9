// A directory held open, and the entries in it.
//
// The store opens the state root once and every directory below it relative
// to one it already holds, never through a link: what a command reaches is
// below the root by the way it was opened, whatever the paths read like, and
// a command walks from the root once. Every name given here is one entry of
// the directory (no separator, never "." or ".."). Errors are Failures that
// name the entry's path and carry the system's error number.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace zeb {

class HeldDir {
public:
    HeldDir() = default;
    // Takes over an open handle; `shown` is the path that messages name.
    HeldDir(platform::DirHandle handle, std::filesystem::path shown);
    HeldDir(HeldDir&& other) noexcept;
    HeldDir& operator=(HeldDir&& other) noexcept;
    HeldDir(const HeldDir&) = delete;
    HeldDir& operator=(const HeldDir&) = delete;
    ~HeldDir();

    [[nodiscard]] const platform::DirHandle& handle() const { return handle_; }
    // The directory's path as messages show it.
    [[nodiscard]] const std::filesystem::path& path() const { return shown_; }
    // The path of an entry, for messages.
    [[nodiscard]] std::filesystem::path path_of(std::string_view name) const;

    // The subdirectory; 0 or an errno value (ENOENT, ENOTDIR, ELOOP...).
    int try_open_dir(const std::string& name, HeldDir& out) const;
    // The subdirectory, nullopt when missing; anything else there fails.
    [[nodiscard]] std::optional<HeldDir> open_dir_if_exists(const std::string& name) const;
    // The subdirectory; a missing one fails too.
    [[nodiscard]] HeldDir open_dir(const std::string& name) const;
    // The subdirectory, made when missing.
    [[nodiscard]] HeldDir make_dir(const std::string& name) const;

    // The entry; a missing one is FileKind::missing, other errors fail.
    [[nodiscard]] platform::FileStatus status(const std::string& name) const;
    int try_status(const std::string& name, platform::FileStatus& status) const;

    // The whole file, or nullopt when it does not exist; any other error
    // fails, and so does a file larger than `limit` bytes (it is not read).
    // `listed_regular`: a listing just showed it as a regular file.
    [[nodiscard]] std::optional<std::string> read_file_if_exists(const std::string& name,
                                                                 std::size_t limit = std::size_t{1}
                                                                                     << 20,
                                                                 bool listed_regular = false) const;
    // Writes the bytes to a temporary name in this directory and renames it
    // into place, so that a reader sees the old file or the new one, never a
    // part.
    void write_atomic(const std::string& name, std::string_view bytes) const;
    // Creates an empty file when it does not exist.
    void touch(const std::string& name) const;
    // Removes a file; a missing one is no error.
    void remove(const std::string& name) const;
    int try_remove(const std::string& name) const;
    // Renames an entry into `to_dir` (this one or another held directory).
    int try_rename(const std::string& from, const HeldDir& to_dir, const std::string& to) const;

    // Entry names (without "." and ".."), sorted.
    [[nodiscard]] std::vector<std::string> list() const;
    struct Entry {
        std::string name;
        platform::FileKind kind;  // as the listing tells it (missing: not told)
    };
    [[nodiscard]] std::vector<Entry> list_entries() const;

    // Removes the temporary files older than the age; how many went.
    std::size_t remove_stale_temporaries(long long max_age_seconds) const;

private:
    platform::DirHandle handle_;
    std::filesystem::path shown_;
};

// Fails with "cannot <what> <path>: <why>", carrying the error.
[[noreturn]] void fail_io(std::string_view what, const std::filesystem::path& path, int error);

}  // namespace zeb
