// A uniquely named temporary directory, removed with all below it when its
// owner goes away.
#pragma once

#include <filesystem>
#include <string_view>

#include "expected.hpp"

namespace harness {

class TempDir {
public:
    // Creates a new, empty directory (mode 0700) under the system's temporary
    // directory (TMPDIR honoured), named after `prefix` plus a unique suffix.
    static Expected<TempDir> create(std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();  // removes the tree; a failure to remove it is ignored

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // For a run that is being stopped and cannot wait for its tests to end:
    // removes the tree of every TempDir that still exists.
    static void remove_all_now();

private:
    explicit TempDir(std::filesystem::path path);
    std::filesystem::path path_;
};

}  // namespace harness
