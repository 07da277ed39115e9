#include "fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "errors.hpp"
#include "os_text.hpp"
#include "platform.hpp"

namespace zeb {

std::string errno_text(int error) {
    if (error == platform::kNotRegularFile)
        return "not a regular file (a directory, FIFO, device or link)";
    if (error == ELOOP) return "a symbolic link, which the tool does not follow";
    return std::strerror(error);
}

namespace {

[[noreturn]] void fail_io(std::string_view what, const fs::path& path, int error) {
    fail("cannot " + std::string(what) + " " + path.string() + ": " + errno_text(error));
}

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
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string read_whole(int fd, const fs::path& path, std::size_t limit) {
    std::string out;
    platform::FdInfo info;
    if (platform::describe_fd(fd, info) && info.directory) fail_io("read", path, EISDIR);
    auto too_large = [&] {
        fail("cannot read " + path.string() + ": larger than " + std::to_string(limit) + " bytes");
    };
    if (info.size > 0 && static_cast<unsigned long long>(info.size) > limit) too_large();
    if (info.size > 0) out.reserve(static_cast<std::size_t>(info.size));
    char buf[65536];
    for (;;) {
        if (out.size() > limit) too_large();
        long long n = platform::read_fd(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_io("read", path, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::optional<std::string> read_file_if_exists(const fs::path& path, std::size_t limit) {
    Fd fd(platform::open_file(path, platform::OpenMode::read));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail_io("read", path, errno);
    }
    return read_whole(fd.get(), path, limit);
}

std::string read_file(const fs::path& path, std::size_t limit) {
    auto text = read_file_if_exists(path, limit);
    if (!text) fail_io("read", path, ENOENT);
    return *text;
}

std::string read_fd_capped(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() <= limit) {
        long long n = platform::read_fd(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read standard input: " + errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        long long n = platform::write_fd(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    fs::path temp = path.parent_path() / (kTemporaryPrefix + unique_name());
    {
        Fd fd(platform::open_file(temp, platform::OpenMode::create_new));
        if (fd.get() < 0) fail_io("create", temp, errno);
        if (!write_all(fd.get(), bytes)) {
            int error = errno;
            (void)platform::remove_file(temp);
            fail_io("write", temp, error);
        }
        if (platform::close_fd(fd.release()) != 0) {
            int error = errno;
            (void)platform::remove_file(temp);
            fail_io("write", temp, error);
        }
    }
    if (int error = platform::rename_replace(temp, path); error != 0) {
        (void)platform::remove_file(temp);
        fail_io("rename into place", path, error);
    }
}

void append_line(const fs::path& path, std::string_view line) {
    Fd fd(platform::open_file(path, platform::OpenMode::append));
    if (fd.get() < 0) fail_io("open", path, errno);
    std::string text(line);
    text += '\n';
    if (!write_all(fd.get(), text)) fail_io("append to", path, errno);
}

void touch(const fs::path& path) {
    Fd fd(platform::open_file(path, platform::OpenMode::create));
    if (fd.get() < 0) fail_io("create", path, errno);
}

void ensure_directory(const fs::path& path) {
    // The nearest ancestor that exists, then each missing level below it.
    std::vector<fs::path> missing;
    fs::path at = path;
    while (!at.empty()) {
        platform::FileKind kind;
        if (int error = platform::file_kind(at, true, kind); error != 0)
            fail_io("create directory", at, error);
        if (kind == platform::FileKind::directory) break;
        if (kind != platform::FileKind::missing)
            fail("cannot create directory " + path.string() + ": " + at.string() +
                 " is not a directory");
        missing.push_back(at);
        if (at.parent_path() == at) break;
        at = at.parent_path();
    }
    // Outermost first.
    std::reverse(missing.begin(), missing.end());
    for (const auto& level : missing) {
        if (int error = platform::make_directory(level); error != 0 && error != EEXIST)
            fail_io("create directory", level, error);
    }
    if (!is_dir(path)) fail_io("create directory", path, ENOTDIR);
}

void remove_file(const fs::path& path) {
    if (int error = platform::remove_file(path); error != 0 && error != ENOENT)
        fail_io("remove", path, error);
}

std::vector<std::string> list_directory(const fs::path& dir) {
    std::vector<std::string> names;
    if (int error = platform::list_directory(dir, names); error != 0) {
        if (error == ENOENT) return {};
        if (error == ENOTDIR) fail("cannot list " + dir.string() + ": not a directory");
        fail_io("list", dir, error);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t remove_stale_temporaries(const fs::path& dir, long long max_age_seconds) {
    std::size_t removed = 0;
    std::vector<std::string> names;
    if (platform::list_directory(dir, names) != 0) return 0;
    const long long now = static_cast<long long>(platform::wall_clock_ns() / 1000000000ULL);
    for (const auto& name : names) {
        if (name.rfind(kTemporaryPrefix, 0) != 0) continue;
        platform::FileStatus status;
        if (platform::file_status(dir / path_of(name), status) != 0) continue;
        if (status.kind != platform::FileKind::regular || now - status.modified < max_age_seconds)
            continue;
        if (platform::remove_file(dir / path_of(name)) == 0) ++removed;
    }
    return removed;
}

bool is_dir(const fs::path& path) {
    platform::FileKind kind;
    return platform::file_kind(path, true, kind) == 0 && kind == platform::FileKind::directory;
}

bool is_regular_file(const fs::path& path) {
    platform::FileKind kind;
    return platform::file_kind(path, false, kind) == 0 && kind == platform::FileKind::regular;
}

bool path_exists(const fs::path& path) {
    platform::FileKind kind;
    return platform::file_kind(path, false, kind) == 0 && kind != platform::FileKind::missing;
}

std::string unique_name() {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    unsigned long long ns = platform::wall_clock_ns();
    unsigned n = counter.fetch_add(1);
    char buf[96];
    std::snprintf(
        buf, sizeof buf, "%020llu-%d-%06u-%08llx", ns, static_cast<int>(platform::own_pid()), n,
        (salt ^ (static_cast<unsigned long long>(n) * 0x9e3779b97f4a7c15ULL)) & 0xffffffffULL);
    return buf;
}

std::string utc_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm = platform::utc_time(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace zeb
