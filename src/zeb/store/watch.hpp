// Waiting for a change in a few directories without spending CPU time
// (inotify on Linux; the one platform file of the waiting poll).
#pragma once

#include <filesystem>

namespace zeb {

class DirectoryWatch {
public:
    DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    // Watches entries created in, moved into or written in the directory.
    void add(const std::filesystem::path& dir);
    // Returns once something changed or after timeout_ms, whichever is first.
    void wait(int timeout_ms);

private:
    int fd_;
};

// A lock held while this process lives (flock); released on exit, even a
// killed one.
class ExclusiveLock {
public:
    // Tries to take the lock without waiting; held() tells the outcome.
    explicit ExclusiveLock(const std::filesystem::path& path);
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    ~ExclusiveLock();
    [[nodiscard]] bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

}  // namespace zeb
