// The temporary directory's ownership; only the creation of a new directory
// is platform code (temp_dir_<platform>.cpp), and the removal of a tree
// (files_<platform>.cpp).
#include "temp_dir.hpp"

#include "files.hpp"

namespace harness {

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) (void)remove_tree(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    (void)remove_tree(path_);
}

}  // namespace harness
