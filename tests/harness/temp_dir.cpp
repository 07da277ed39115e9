// The temporary directory's ownership and the whole-file helpers; only the
// creation of a new directory is platform code (temp_dir_<platform>.cpp).
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <system_error>

#include "temp_dir.hpp"

namespace harness {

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
    try {
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad())
            return Error{std::error_code(errno ? errno : EIO, std::generic_category()).message()};
        return bytes;
    } catch (const std::ios_base::failure& e) {
        // The stream library reports a failed read (a directory opened as a
        // file, an I/O error) by throwing; its code names the cause.
        return Error{e.code().message()};
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace harness
