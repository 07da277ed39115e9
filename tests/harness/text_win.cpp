// UTF-8 to UTF-16 and back, through the system's converters.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "text_win.hpp"

namespace harness::win {

// MultiByteToWideChar treats a zero length as an error, so empty input returns before either call.
// The text is then converted in two passes: a sizing call, then a call that fills the string.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    // First pass: with a null buffer and zero size, the call returns the number of UTF-16 units
    // the text needs, and that count sizes the string below.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // The same two passes in reverse: first size the UTF-8 bytes, then fill a string of exactly
    // that length.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          size, nullptr, nullptr);
    return bytes;
}

}  // namespace harness::win
