// Pieces of the Win32 child-process layer shared by its files and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"
#include "os_text.hpp"

namespace harness::win {

// The exit code kill() gives a child; with the kill on record, such a child
// has no exit code, like one ended by a signal.
inline constexpr unsigned kKilledExitCode = 0x9;

// "operation: the system's text (error N)".
Error last_error(std::string_view operation, unsigned long code);

// One argument quoted so that the C runtime's (and CommandLineToArgvW's)
// parser gives it back unchanged.
std::wstring quote_argument(std::wstring_view arg);
// The whole command line: the program, then each argument, quoted.
std::wstring command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace harness::win
