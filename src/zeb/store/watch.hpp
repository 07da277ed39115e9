// Waiting for a change in a few directories without spending CPU time, and
// the locks of a perch (implemented in the platform files).
#pragma once

#include <filesystem>
#include <vector>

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
#ifdef _WIN32
    std::vector<void*> handles_;  // change notifications
#else
    int fd_;  // inotify
#endif
};

// A lock held while this process lives; released on exit, even a killed one.
// It belongs to a directory, so that removing or replacing files below it
// lets no second holder in: on POSIX the directory itself is locked; on
// Windows the file `name` in it, opened so that nobody can remove or replace
// it while the lock is held.
class ExclusiveLock {
public:
    enum class Wait { no, yes };
    // Takes the lock, waiting for it or not; held() tells the outcome.
    ExclusiveLock(const std::filesystem::path& dir, const char* name, Wait wait = Wait::no);
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    ~ExclusiveLock();
    [[nodiscard]] bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

}  // namespace zeb
