// Directory listing and removal (Win32: the find functions on extended-length
// paths). The standard library's directory iterator here cannot open a
// directory whose path reaches MAX_PATH, and says nothing: it lists another
// directory or none, and remove_all built on it leaves the tree behind.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "files.hpp"
#include "os_text.hpp"
#include "process_win.hpp"

namespace harness {

namespace {

Error error_with_cause(std::string_view what, const std::filesystem::path& path, int cause) {
    return Error{std::string(what) + " " + zeb::text_of(path) + ": " +
                 std::error_code(cause, std::generic_category()).message()};
}

bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes one entry (a directory with all below it, unless it is a link),
// whose attributes are known: 0, or the first Win32 error met.
DWORD remove_entry(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // A read-only file refuses deletion until the attribute is cleared.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        return ::DeleteFileW(path.c_str()) ? 0 : ::GetLastError();
    }
    DWORD first = 0;
    if (!is_link(attributes)) {  // a link to a directory goes alone: never followed
        // Listed whole first, then removed: nothing changes under the find.
        std::vector<std::pair<std::wstring, DWORD>> entries;
        first = zeb::for_each_entry(path, [&](const wchar_t* name, DWORD kind) {
            entries.emplace_back(path + L'\\' + name, kind);
        });
        for (const auto& [entry, kind] : entries) {
            const DWORD removed = remove_entry(entry, kind);
            if (first == 0) first = removed;
        }
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!::RemoveDirectoryW(path.c_str()) && first == 0) first = ::GetLastError();
    return first;
}

}  // namespace

Expected<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
    const std::wstring extended = zeb::extended_path(dir);
    if (extended.empty())
        return win::last_error("cannot list " + zeb::text_of(dir), ::GetLastError());
    const DWORD attributes = ::GetFileAttributesW(extended.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return win::last_error("cannot list " + zeb::text_of(dir), ::GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return error_with_cause("cannot list", dir, ENOTDIR);
    std::vector<std::string> names;
    const DWORD error = zeb::for_each_entry(
        extended, [&](const wchar_t* name, DWORD) { names.push_back(zeb::narrow(name)); });
    if (error != 0) return win::last_error("cannot list " + zeb::text_of(dir), error);
    return names;
}

Status remove_tree(const std::filesystem::path& path) {
    const std::wstring extended = zeb::extended_path(path);
    if (extended.empty())
        return win::last_error("cannot remove " + zeb::text_of(path), ::GetLastError());
    const DWORD attributes = ::GetFileAttributesW(extended.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Done{};
        return win::last_error("cannot remove " + zeb::text_of(path), error);
    }
    if (const DWORD error = remove_entry(extended, attributes); error != 0)
        return win::last_error("cannot remove " + zeb::text_of(path), error);
    return Done{};
}

Status create_directories(const std::filesystem::path& path) {
    const std::wstring extended = zeb::extended_path(path);
    if (extended.empty())
        return win::last_error("cannot create " + zeb::text_of(path), ::GetLastError());
    // Each directory from the first below the root (\\?\C:\ or
    // \\?\UNC\server\share\) to the path itself, made when missing.
    std::size_t root = 7;  // \\?\C:\ .
    if (extended.starts_with(LR"(\\?\UNC\)")) {
        const std::size_t server_end = extended.find(L'\\', 8);
        const std::size_t share_end =
            server_end == std::wstring::npos ? server_end : extended.find(L'\\', server_end + 1);
        root = share_end == std::wstring::npos ? extended.size() : share_end + 1;
    }
    for (std::size_t end = root + 1; end <= extended.size(); ++end) {
        if (end < extended.size() && extended[end] != L'\\') continue;
        if (extended[end - 1] == L'\\') continue;  // a trailing separator
        const std::wstring dir = extended.substr(0, end);
        if (::CreateDirectoryW(dir.c_str(), nullptr)) continue;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return win::last_error("cannot create " + zeb::narrow(dir), error);
        const DWORD attributes = ::GetFileAttributesW(dir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return win::last_error("cannot create " + zeb::narrow(dir), ::GetLastError());
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return error_with_cause("cannot create", std::filesystem::path(dir), ENOTDIR);
    }
    return Done{};
}

std::filesystem::path system_path(const std::filesystem::path& path) {
    std::wstring extended = zeb::extended_path(path);
    if (extended.empty()) return path;  // the system says why when it is used
    return {std::move(extended)};
}

}  // namespace harness
