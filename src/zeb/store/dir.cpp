/*
 * HeldDir owns one open directory handle plus the path that messages show for it, and it does
 * every operation relative to that handle through the platform layer. Subdirectories are opened
 * from an already held directory, so callers walk down from the state root. Each lookup has a try_
 * form that returns an errno value and a form that turns errors into Failures through fail_io.
 * Reads are capped and grown in steps. Writes go to a uniquely named temporary that is then
 * renamed into place, and remove_stale_temporaries later clears old temporaries.
 */
#include "dir.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "errors.hpp"
#include "fs.hpp"
#include "os_text.hpp"

namespace zeb {

void fail_io(std::string_view what, const std::filesystem::path& path, int error) {
    fail("cannot " + std::string(what) + " " + text_of(path) + ": " + errno_text(error), error);
}

namespace {

// Closes the descriptor when it leaves scope. release hands ownership back so that the caller can
// close it and check the result.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) platform::close_fd(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

HeldDir::HeldDir(platform::DirHandle handle, std::filesystem::path shown)
    : handle_(std::move(handle)), shown_(std::move(shown)) {}

// Leaves the source holding a default handle, so only one object owns the open directory.
HeldDir::HeldDir(HeldDir&& other) noexcept
    : handle_(std::exchange(other.handle_, platform::DirHandle{})),
      shown_(std::move(other.shown_)) {}

HeldDir& HeldDir::operator=(HeldDir&& other) noexcept {
    if (this != &other) {
        // The handle already held is closed first; overwriting it would leave it open.
        platform::close_dir(handle_);
        handle_ = std::exchange(other.handle_, platform::DirHandle{});
        shown_ = std::move(other.shown_);
    }
    return *this;
}

HeldDir::~HeldDir() {
    platform::close_dir(handle_);
}

std::filesystem::path HeldDir::path_of(std::string_view name) const {
    return shown_ / zeb::path_of(name);
}

int HeldDir::try_open_dir(const std::string& name, HeldDir& out) const {
    platform::DirHandle handle;
    if (const int error = platform::open_dir(handle_, name, handle); error != 0) return error;
    // The shown path grows from the parent's shown path, so messages name the full path under the
    // root.
    out = HeldDir(std::move(handle), path_of(name));
    return 0;
}

std::optional<HeldDir> HeldDir::open_dir_if_exists(const std::string& name) const {
    HeldDir out;
    if (const int error = try_open_dir(name, out); error != 0) {
        if (error == ENOENT) return std::nullopt;
        // ENOTDIR gets its own message; every other error except ENOENT is reported as a failed
        // open.
        if (error == ENOTDIR) fail(text_of(path_of(name)) + " is not a directory", error);
        fail_io("open", path_of(name), error);
    }
    return out;
}

HeldDir HeldDir::open_dir(const std::string& name) const {
    auto dir = open_dir_if_exists(name);
    // open_dir_if_exists returns nullopt only for ENOENT, so here a missing directory becomes a
    // failure carrying ENOENT.
    if (!dir) fail_io("open", path_of(name), ENOENT);
    return std::move(*dir);
}

HeldDir HeldDir::make_dir(const std::string& name) const {
    // Each round tries to open the directory, then creates it. EEXIST is accepted because another
    // process may have made it. A successful create is picked up by the open in the next round.
    // The attempt == 3 check comes after the fourth create, so a directory that keeps vanishing
    // fails with ENOENT after four rounds.
    for (int attempt = 0;; ++attempt) {
        if (auto dir = open_dir_if_exists(name)) return std::move(*dir);
        const int error = platform::make_dir(handle_, name);
        // Made by another at the same moment, or gone again at once.
        if (error != 0 && error != EEXIST) fail_io("create directory", path_of(name), error);
        if (attempt == 3) fail_io("create directory", path_of(name), ENOENT);
    }
}

platform::FileStatus HeldDir::status(const std::string& name) const {
    platform::FileStatus status;
    if (const int error = try_status(name, status); error != 0)
        fail_io("look at", path_of(name), error);
    return status;
}

int HeldDir::try_status(const std::string& name, platform::FileStatus& status) const {
    return platform::entry_status(handle_, name, status);
}

std::optional<std::string> HeldDir::read_file_if_exists(const std::string& name, std::size_t limit,
                                                        bool listed_regular) const {
    int raw = -1;
    long long size = 0;
    const auto mode = listed_regular ? platform::OpenMode::read_listed : platform::OpenMode::read;
    if (const int error = platform::open_file(handle_, name, mode, raw, size); error != 0) {
        if (error == ENOENT) return std::nullopt;
        fail_io("read", path_of(name), error);
    }
    const Fd fd(raw);
    // A known size over the limit fails before any read. An unknown size, which is negative here,
    // is checked by the read loop instead.
    if (size > 0 && static_cast<unsigned long long>(size) > limit)
        fail("cannot read " + text_of(path_of(name)) + ": larger than " + std::to_string(limit) +
                 " bytes",
             EFBIG);
    std::string out;
    try {
        // One more byte than the file holds (a guess when its size is not
        // known): a short read of a regular file is its end.
        constexpr std::size_t kGuess = 16384;
        // For example, a 100-byte file under the default 1 MiB limit gets 101 bytes. Its read
        // returns 100, which is less than 101, so the loop stops. An unknown size starts at 16384.
        // The cap of limit + 1 lets a file with exactly one byte too many fill the buffer and be
        // caught.
        out.resize(std::min(size < 0 ? kGuess : static_cast<std::size_t>(size) + 1, limit + 1));
        std::size_t got = 0;
        for (;;) {
            // A full buffer of limit + 1 bytes means the file is too large. Otherwise the buffer
            // doubles, capped at limit + 1. For example, with a limit of 20000 and an unknown
            // size, a full 16384-byte buffer grows to 20001, and filling that as well fails.
            if (got == out.size()) {
                if (got > limit)
                    fail("cannot read " + text_of(path_of(name)) + ": larger than " +
                             std::to_string(limit) + " bytes",
                         EFBIG);
                out.resize(std::min(out.size() * 2, limit + 1));
            }
            const std::size_t wanted = out.size() - got;
            const long long n = platform::read_fd(fd.get(), out.data() + got, wanted);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_io("read", path_of(name), errno);
            }
            got += static_cast<std::size_t>(n);
            if (n == 0 || static_cast<std::size_t>(n) < wanted) break;
        }
        out.resize(got);
    } catch (const std::bad_alloc&) {
        fail(text_of(path_of(name)) + " does not fit in memory", ENOMEM);
    }
    return out;
}

void HeldDir::write_atomic(const std::string& name, std::string_view bytes) const {
    // The prefix lets remove_stale_temporaries find leftovers, and unique_name keeps concurrent
    // writers from sharing a temporary.
    const std::string temp = kTemporaryPrefix + unique_name();
    {
        int raw = -1;
        long long size = 0;
        if (const int error =
                platform::open_file(handle_, temp, platform::OpenMode::create_new, raw, size);
            error != 0)
            fail_io("create", path_of(temp), error);
        Fd fd(raw);
        if (!write_all(fd.get(), bytes)) {
            // errno is saved before remove_file can change it, so the Failure reports the write
            // error.
            const int error = errno;
            (void)platform::remove_file(handle_, temp);
            fail_io("write", path_of(temp), error);
        }
        // The descriptor is released and closed here so that an error from close is caught. The Fd
        // then has nothing left to close.
        if (platform::close_fd(fd.release()) != 0) {
            const int error = errno;
            (void)platform::remove_file(handle_, temp);
            fail_io("write", path_of(temp), error);
        }
    }
    // Rename replaces the target in one step. If it fails, the temporary is removed so it does not
    // linger.
    if (const int error = platform::rename_entry(handle_, temp, handle_, name); error != 0) {
        (void)platform::remove_file(handle_, temp);
        fail_io("rename into place", path_of(name), error);
    }
}

void HeldDir::touch(const std::string& name) const {
    int raw = -1;
    long long size = 0;
    if (const int error = platform::open_file(handle_, name, platform::OpenMode::create, raw, size);
        error != 0)
        fail_io("create", path_of(name), error);
    // The result of close is ignored; only the open can fail a touch.
    platform::close_fd(raw);
}

void HeldDir::remove(const std::string& name) const {
    if (const int error = try_remove(name); error != 0 && error != ENOENT)
        fail_io("remove", path_of(name), error);
}

int HeldDir::try_remove(const std::string& name) const {
    return platform::remove_file(handle_, name);
}

int HeldDir::try_rename(const std::string& from, const HeldDir& to_dir,
                        const std::string& to) const {
    return platform::rename_entry(handle_, from, to_dir.handle_, to);
}

std::vector<std::string> HeldDir::list() const {
    std::vector<std::string> names;
    if (const int error = platform::list_dir(handle_, names); error != 0)
        fail_io("list", shown_, error);
    // Names are sorted so callers walk entries in a stable order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<HeldDir::Entry> HeldDir::list_entries() const {
    std::vector<std::string> names;
    std::vector<platform::FileKind> kinds;
    if (const int error = platform::list_dir(handle_, names, &kinds); error != 0)
        fail_io("list", shown_, error);
    std::vector<Entry> entries;
    entries.reserve(names.size());
    // platform::list_dir fills kinds in step with names, so index i pairs each name with its kind.
    for (std::size_t i = 0; i < names.size(); ++i)
        entries.push_back({std::move(names[i]), kinds[i]});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

std::size_t HeldDir::remove_stale_temporaries(long long max_age_seconds) const {
    std::size_t removed = 0;
    std::vector<std::string> names;
    // A listing that fails removes nothing and reports 0 instead of failing.
    if (platform::list_dir(handle_, names) != 0) return 0;
    // The current time is taken in whole seconds for the age test. For example, with a max age of
    // 3600, a temporary last modified 100 seconds ago is kept.
    const auto now = static_cast<long long>(platform::wall_clock_ns() / 1000000000ULL);
    for (const auto& name : names) {
        if (name.rfind(kTemporaryPrefix, 0) != 0) continue;
        platform::FileStatus status;
        if (try_status(name, status) != 0) continue;
        // Only regular files are removed; a directory or other entry with the prefix stays.
        if (status.kind != platform::FileKind::regular || now - status.modified < max_age_seconds)
            continue;
        if (try_remove(name) == 0) ++removed;
    }
    return removed;
}

}  // namespace zeb
