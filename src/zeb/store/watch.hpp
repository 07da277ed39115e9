// Waiting for a change in a few directories without spending CPU time, and
// the locks of a perch (implemented in the platform files).
#pragma once

#include <string>
#include <vector>

#include "dir.hpp"

namespace zeb {

class DirectoryWatch {
public:
    // Without a way to watch (none left on the system, for instance) every
    // wait lasts its whole timeout: the caller's rescan does the work.
    DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    // Watches entries created in, moved into or written in the directory;
    // false (errno set) when it cannot be watched.
    bool add(const HeldDir& dir);
    // Returns once something changed or after timeout_ms, whichever is first.
    void wait(int timeout_ms);
    // Why there is no watch ("" when there is one).
    [[nodiscard]] const std::string& unavailable() const { return unavailable_; }

private:
#ifdef _WIN32
    std::vector<void*> handles_;  // change notifications
#else
    int fd_;  // inotify
#endif
    std::string unavailable_;
};

// A lock held while this process lives; released on exit, even a killed one.
// It belongs to a directory, so that removing or replacing files below it
// lets no second holder in: on POSIX the directory itself is locked; on
// Windows the file `name` in it, opened so that nobody can remove or replace
// it while the lock is held.
class ExclusiveLock {
public:
    // Takes the lock, waiting for it up to wait_ms (0: not at all); held()
    // tells the outcome.
    ExclusiveLock(const HeldDir& dir, const char* name, int wait_ms = 0);
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    ~ExclusiveLock();
    [[nodiscard]] bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace zeb
