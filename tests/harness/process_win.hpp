// Pieces of the Win32 child-process layer shared by its files and its tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "os_text.hpp"
#include "process.hpp"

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

// Whether a NAME=value entry is for `name`; names compare without case.
bool same_variable_name(std::string_view entry, std::string_view name);

// Reads both streams to their ends at the same time (one on a second
// thread); a stream whose read fails keeps its error in `failed`.
void drain_both(std::optional<PipeReader>& out, std::optional<PipeReader>& err,
                std::array<std::string, 2>& bytes, std::array<std::optional<Error>, 2>& failed);

}  // namespace harness::win
