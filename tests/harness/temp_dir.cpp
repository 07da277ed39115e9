// The temporary directory's ownership; only the creation of a new directory
// is platform code (temp_dir_<platform>.cpp), and the removal of a tree
// (files_<platform>.cpp).
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "temp_dir.hpp"

#include "files.hpp"

namespace harness {

namespace {

// The trees of every TempDir that exists, for remove_all_now().
struct Owned {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;

    static Owned& instance() {
        static Owned owned;
        return owned;
    }
    void add(const std::filesystem::path& path) {
        const std::lock_guard lock(mutex);
        paths.push_back(path);
    }
    void forget(const std::filesystem::path& path) {
        const std::lock_guard lock(mutex);
        if (const auto at = std::find(paths.begin(), paths.end(), path); at != paths.end())
            paths.erase(at);
    }
};

// Forgets the tree, then removes it; a failure to remove it is ignored.
void remove_owned(const std::filesystem::path& path) {
    if (path.empty()) return;
    try {
        Owned::instance().forget(path);
    } catch (...) {  // the lock failed: the tree goes all the same
    }
    (void)remove_tree(path);
}

}  // namespace

TempDir::TempDir(std::filesystem::path path) : path_(std::move(path)) {
    Owned::instance().add(path_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove_owned(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    remove_owned(path_);
}

void TempDir::remove_all_now() {
    Owned& owned = Owned::instance();
    const std::lock_guard lock(owned.mutex);
    for (const std::filesystem::path& path : owned.paths) {
        (void)remove_tree(path);
    }
}

}  // namespace harness
