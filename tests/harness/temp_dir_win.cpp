// Temporary directories and whole-file helpers (Win32: a new directory with a
// random name under GetTempPathW, which honours TMP and TEMP).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "process_win.hpp"
#include "temp_dir.hpp"

namespace harness {

Expected<TempDir> TempDir::create(std::string_view prefix) {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return win::last_error("GetTempPathW", ::GetLastError());
    const std::filesystem::path base(std::wstring(buffer, length));
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                           ::GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 10; ++i) name += kDigits[random() % (sizeof kDigits - 1)];
        const std::filesystem::path path = base / win::widen(name);
        // Only a directory this call made is handed out: an existing name is
        // taken by someone else.
        if (::CreateDirectoryW(path.c_str(), nullptr)) return TempDir(path);
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return win::last_error("CreateDirectoryW " + path.string(), error);
    }
    return Error{"CreateDirectoryW: no free name under " + base.string()};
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
