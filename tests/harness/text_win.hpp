// Text crossing to and from UTF-16 at the Win32 boundary.
#pragma once

#include <string>
#include <string_view>

namespace harness::win {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace harness::win
