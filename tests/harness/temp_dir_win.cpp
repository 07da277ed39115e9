// A new temporary directory (Win32: a random name under the directory that
// GetTempPathW would give, taken from TMP, TEMP or USERPROFILE the way it
// does, but at any length: GetTempPathW stops at MAX_PATH).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "os_text.hpp"
#include "process_win.hpp"
#include "temp_dir.hpp"

namespace harness {

namespace {

// The system's temporary directory: the first of TMP, TEMP and USERPROFILE
// that is set, made absolute, else the Windows directory.
Expected<std::filesystem::path> temp_base() {
    for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
        const std::optional<std::string> value = zeb::environment_variable(name);
        if (!value || value->empty()) continue;
        std::filesystem::path base = zeb::path_of(*value);
        if (!base.is_absolute()) {
            std::error_code ec;
            base = std::filesystem::absolute(base, ec);
            if (ec) return Error{"temporary directory " + *value + ": " + ec.message()};
        }
        return base;
    }
    std::wstring windows(MAX_PATH, L'\0');
    const UINT length = ::GetWindowsDirectoryW(windows.data(), MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return win::last_error("GetWindowsDirectoryW", ::GetLastError());
    windows.resize(length);
    return std::filesystem::path(windows);
}

}  // namespace

Expected<TempDir> TempDir::create(std::string_view prefix) {
    Expected<std::filesystem::path> found = temp_base();
    if (!found.ok()) return found.error();
    const std::filesystem::path& base = found.value();
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                           ::GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 10; ++i) name += kDigits[random() % (sizeof kDigits - 1)];
        // The directory is named to its owner as usual; the system is given
        // the extended-length form, so that any depth works.
        const std::filesystem::path path = base / zeb::path_of(name);
        const std::wstring extended = zeb::extended_path(path);
        if (extended.empty())
            return win::last_error("GetFullPathNameW " + zeb::text_of(path), ::GetLastError());
        // Only a directory this call made is handed out: an existing name is
        // taken by someone else.
        if (::CreateDirectoryW(extended.c_str(), nullptr)) return TempDir(path);
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return win::last_error("CreateDirectoryW " + zeb::text_of(path), error);
    }
    return Error{"CreateDirectoryW: no free name under " + zeb::text_of(base)};
}

}  // namespace harness
