/*
 * Watches directories with inotify and takes exclusive flock locks on files. wait blocks in poll,
 * then empties the event queue, so the next wait starts fresh.
 */
#include "watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "errors.hpp"
#include "fs.hpp"

namespace zeb {

DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) fail("cannot watch directories: " + errno_text(errno));
}

DirectoryWatch::~DirectoryWatch() {
    ::close(fd_);
}

void DirectoryWatch::add(const std::filesystem::path& dir) {
    if (::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        fail("cannot watch " + dir.string() + ": " + errno_text(errno));
}

void DirectoryWatch::wait(int timeout_ms) {
    struct pollfd pfd {
        fd_, POLLIN, 0
    };
    int n = ::poll(&pfd, 1, timeout_ms);
    if (n < 0 && errno != EINTR) fail("cannot wait for changes: " + errno_text(errno));
    // The descriptor is non-blocking, so this loop reads until no event is queued; the events
    // themselves are not examined.
    alignas(struct inotify_event) char buf[8192];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
}

ExclusiveLock::ExclusiveLock(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) fail("cannot open lock " + path.string() + ": " + errno_text(errno));
    // Non-blocking: held_ is false when another holder has the lock; closing fd_ in the destructor
    // releases it.
    held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

ExclusiveLock::~ExclusiveLock() {
    ::close(fd_);
}

}  // namespace zeb
