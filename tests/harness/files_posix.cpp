// Directory listing and removal (posix: the standard library's).
#include <system_error>

#include "files.hpp"

namespace harness {

Expected<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return Error{"cannot list " + dir.string() + ": " + ec.message()};
    std::vector<std::string> names;
    // increment(ec) reports a failed step in ec instead of throwing; the loop then stops at once,
    // and the check after it turns a half-read listing into an error instead of returning a
    // partial list.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    if (ec) return Error{"cannot list " + dir.string() + ": " + ec.message()};
    return names;
}

Status create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error{ec.message()};
    return Done{};
}

// Outside Windows there is no other form, so the path goes to the system unchanged.
std::filesystem::path system_path(const std::filesystem::path& path) {
    return path;
}

Status remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    // remove_all with an error code treats a path that does not exist as nothing to remove, so
    // that case gives Done.
    std::filesystem::remove_all(path, ec);
    if (ec) return Error{"cannot remove " + path.string() + ": " + ec.message()};
    return Done{};
}

}  // namespace harness
