/*
 * Converts between the UTF-8 text the tool uses and the system's own forms of paths, arguments and
 * environment values. On Windows text goes through UTF-16 with MultiByteToWideChar and
 * WideCharToMultiByte; elsewhere the bytes pass unchanged.
 */
#include "os_text.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first.
#include <shellapi.h>
#else
#include <cstdlib>
#endif

namespace zeb {

#ifdef _WIN32

std::wstring widen(std::string_view utf8) {
    // An empty input returns early. Each conversion calls twice: first with no buffer to learn the
    // length, then to fill it.
    if (utf8.empty()) return {};
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), bytes.data(),
                          size, nullptr, nullptr);
    return bytes;
}

std::filesystem::path path_of(std::string_view utf8) {
    return {widen(utf8)};
}

std::string text_of(const std::filesystem::path& path) {
    return narrow(path.native());
}

// The arguments are taken again from the UTF-16 command line, so text outside the ANSI code page
// arrives intact, and index 0, the program, is dropped. If that fails, argv without its first
// element is used.
std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {argv + (argc > 0 ? 1 : 0), argv + argc};
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
    ::LocalFree(static_cast<void*>(wide));
    return args;
}

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = widen(name);
    // Example: a value of 100 characters makes the first call return 101 (with the terminator).
    // The buffer grows to 101, and the second call returns 100, which fits.
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        // Zero means both a missing variable and an empty one, so the error was cleared before the
        // call. ERROR_ENVVAR_NOT_FOUND gives nullopt, and anything else gives an empty string.
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {  // the value without its terminator
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);  // the size needed, terminator included
    }
}

#else

std::filesystem::path path_of(std::string_view utf8) {
    return {std::string(utf8)};
}

std::string text_of(const std::filesystem::path& path) {
    return path.native();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // The program name is dropped; argc 0 gives an empty list.
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

#endif

}  // namespace zeb
