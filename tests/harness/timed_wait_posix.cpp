// Bounded waits on a child and the process's own id (POSIX).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "process.hpp"

namespace harness {

// The id comes from getpid, widened to 64 bits so that the same return type serves on every
// platform.
std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::getpid());
}

// Closes the child's stdin first, so a child that reads it sees end of input. It then polls stdout
// and stderr together until both end or the deadline passes. After both end, it checks try_wait
// every 10 ms until the deadline. On any timeout the child is killed and reaped, and whatever
// output was read is returned with timed_out set.
Expected<TimedOutput> Child::wait_with_output_for(std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + limit;
    if (std::optional<PipeWriter> input = take_stdin()) input->close();
    std::optional<PipeReader> streams[2] = {take_stdout(), take_stderr()};
    TimedOutput waited;
    std::string* sinks[2] = {&waited.result.stdout_bytes, &waited.result.stderr_bytes};

    for (;;) {
        pollfd fds[2];
        // The poll set is rebuilt each round from the streams still open, and which maps a slot
        // back to its stream. For example, with only stderr open, fds[0] is stderr and which[0] is
        // 1.
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!streams[i]) continue;
            fds[count] = {streams[i]->native_handle(), POLLIN, 0};
            which[count++] = i;
        }
        if (count == 0) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            waited.timed_out = true;
            break;
        }
        const int ready = ::poll(fds, count, static_cast<int>(left.count()));
        if (ready < 0) {
            // A signal that interrupts poll is not an error: the loop rebuilds the set and retries
            // with the time still left.
            if (errno == EINTR) continue;
            fail_generic(Error{std::string("poll: ") + std::strerror(errno)});
        }
        for (nfds_t k = 0; k < count; ++k) {
            // Any revents (data, hang-up or error) triggers one read. A zero-byte read drops that
            // stream from later rounds.
            if (fds[k].revents == 0) continue;
            char buffer[8192];
            Expected<std::size_t> got = streams[which[k]]->read(buffer, sizeof buffer);
            if (!got.ok()) fail_generic(got.error());
            if (got.value() == 0)
                streams[which[k]].reset();
            else
                sinks[which[k]]->append(buffer, got.value());
        }
    }

    if (!waited.timed_out) {
        // Both streams ended; the child may still be running until the limit.
        for (;;) {
            Expected<std::optional<ExitStatus>> status = try_wait();
            if (!status.ok()) return status.error();
            if (status.value()) {
                waited.result.status = *status.value();
                return waited;
            }
            if (clock::now() >= deadline) break;
            ::usleep(10'000);
        }
        waited.timed_out = true;
    }
    (void)kill();
    Expected<ExitStatus> status = wait();
    if (status.ok()) waited.result.status = status.value();
    return waited;
}

}  // namespace harness
