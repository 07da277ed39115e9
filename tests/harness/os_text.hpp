// Where text crosses between the test program and the operating system.
// Inside, every text (arguments, variables, paths, reports) is UTF-8; on
// Windows the system speaks UTF-16, and these functions convert at the
// crossing, never through the ANSI code page (which cannot hold most names).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The path that UTF-8 text names, and the UTF-8 text of a path. (A path built
// from a plain std::string takes it in the ANSI code page on Windows.)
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
namespace win {
[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);
}  // namespace win
#endif

}  // namespace harness
