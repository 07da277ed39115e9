// Where text crosses between a program of this project and the operating
// system. Inside, every text (arguments, variables, file names, messages) is
// UTF-8; on Windows the system speaks UTF-16, and these functions convert at
// the crossing, never through the ANSI code page (which cannot hold most
// names). The tool and the test programs both build on this one library.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// The path that UTF-8 text names, and the UTF-8 text of a path. (A path built
// from a plain std::string, or joined with one, takes it in the ANSI code
// page on Windows: a name that may hold more than ASCII goes through here.)
[[nodiscard]] std::filesystem::path path_of(std::string_view utf8);
[[nodiscard]] std::string text_of(const std::filesystem::path& path);

// The program's arguments after its own name, in UTF-8 (on Windows read from
// the UTF-16 command line; argv there is in the ANSI code page).
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// An environment variable's value in UTF-8; nullopt when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// Where the standard output or error is a console (Windows), what the
// program writes to std::cout and std::cerr reaches it as UTF-16, so that any
// character shows; a pipe or a file gets the UTF-8 bytes as they are. Once,
// before the first thread starts; elsewhere it does nothing.
void write_consoles_in_utf16();

#ifdef _WIN32
[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// The extended-length form (\\?\C:\..., \\?\UNC\server\...) of a path, made
// absolute and with its separators and dot components resolved first, as
// the system would: a Win32 call given it works at any length the file
// system allows, past the 260 characters of MAX_PATH. Empty for an empty
// path or one the system cannot make absolute.
[[nodiscard]] std::wstring extended_path(const std::filesystem::path& path);

// Calls `each` with the name and attributes of every entry of a directory
// (its extended-length path), "." and ".." left out, through the Win32 find
// functions: at any length, unlike the standard library's iterator, which
// lists another directory or none past MAX_PATH. 0, or the Win32 error that
// ended the listing (one of a directory that cannot be opened included).
[[nodiscard]] unsigned long for_each_entry(
    const std::wstring& extended_dir,
    const std::function<void(const wchar_t* name, unsigned long attributes)>& each);

// Writes UTF-8 text to a console (a HANDLE) as UTF-16, whole. False with
// GetLastError() set when the console refuses it.
[[nodiscard]] bool write_console(void* console, std::string_view utf8);
#endif

}  // namespace zeb
