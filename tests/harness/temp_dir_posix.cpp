// Temporary directories and whole-file helpers (posix: mkdtemp).
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.hpp"

namespace harness {

Expected<TempDir> TempDir::create(std::string_view prefix) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::filesystem::path base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::error_code ec;
    base = std::filesystem::absolute(base, ec);
    if (ec) return Error{ec.message()};
    std::string pattern = (base / prefix).string() + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp creates the directory with mode 0700.
    if (::mkdtemp(name.data()) == nullptr)
        return Error{"mkdtemp " + pattern + ": " + std::strerror(errno)};
    return TempDir(std::filesystem::path(name.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return Error{std::error_code(errno, std::generic_category()).message()};
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
        return Error{std::error_code(errno ? errno : EIO, std::generic_category()).message()};
    return Done{};
}

Status create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error{ec.message()};
    return Done{};
}

Expected<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Error{std::error_code(errno, std::generic_category()).message()};
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return Error{std::error_code(errno ? errno : EIO, std::generic_category()).message()};
    return bytes;
}

}  // namespace harness
