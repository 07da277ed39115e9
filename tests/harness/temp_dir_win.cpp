// A new temporary directory (Win32: a random name under GetTempPathW, which
// honours TMP and TEMP).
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
#include "os_text.hpp"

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

}  // namespace harness
