/*
 * Low-level helpers shared by the store. They give text for error numbers and split errors that
 * may pass from lasting ones. They read a descriptor up to a cap, write every byte through short
 * and would-block writes, and make unique temporary names and UTC timestamps. Reading and writing
 * both retry on EINTR and wait on the descriptor when it would block.
 */
#include "fs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "errors.hpp"
#include "platform.hpp"

namespace zeb {

std::string errno_text(int error) {
    // Codes from the platform are checked before falling back to strerror.
    if (error == platform::kNotRegularFile)
        return "not a regular file (a directory, FIFO, device or link)";
    if (error == ELOOP) return "a symbolic link, which the tool does not follow";
    if (platform::is_system_error(error)) return platform::system_error_text(error);
    return std::strerror(error);
}

bool is_passing_error(int error) {
    // What the system tells in its own numbering is not known to be lasting.
    if (platform::is_system_error(error)) return true;
    switch (error) {
        case EACCES:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EBUSY:
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
        case EAGAIN:
        case EINTR:
        case EIO:
        case EROFS:
        case ETXTBSY:
            return true;
        default:
            return false;
    }
}

std::string read_stream_capped(int fd, std::size_t limit, std::string_view what) {
    std::string out;
    char buf[65536];
    // Reading stops only after the result exceeds the limit, so it can hold up to limit + 65536
    // bytes. For example, with a limit of 10, one full read returns 65536 bytes. A result longer
    // than the limit tells the caller that the stream held more.
    while (out.size() <= limit) {
        const long long n = platform::read_fd(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const int error = platform::wait_for_stream(fd, false); error == 0) continue;
            }
            const int error = errno;
            fail("cannot read " + std::string(what) + ": " + errno_text(error), error);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const long long n = platform::write_fd(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const int error = platform::wait_for_stream(fd, true);
                if (error == 0) continue;
                // errno is set to the error from the wait, so the caller sees why the write
                // stopped.
                errno = error;
            }
            return false;
        }
        // Short writes advance the view, and the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string unique_name() {
    static std::atomic<unsigned> counter{0};
    // A random salt is drawn once per process.
    static const unsigned long long salt = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    const unsigned long long ns = platform::wall_clock_ns();
    const unsigned n = counter.fetch_add(1);
    char buf[96];
    // Fields are the zero-padded wall-clock nanoseconds, the process id, the per-process counter,
    // and eight hex digits mixed from the salt and the counter.
    std::snprintf(
        buf, sizeof buf, "%020llu-%d-%06u-%08llx", ns, static_cast<int>(platform::own_pid()), n,
        (salt ^ (static_cast<unsigned long long>(n) * 0x9e3779b97f4a7c15ULL)) & 0xffffffffULL);
    return buf;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm = platform::utc_time(now);
    char buf[32];
    // The result has the form 2000-01-01T00:00:00Z, 20 characters, which fits the 32-byte buffer.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace zeb
