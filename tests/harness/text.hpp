// Text helpers: lossy UTF-8 decoding, the quoted form, substring search.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD
// (one replacement per maximal invalid subpart); valid sequences survive.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// The quoted form: the text between double quotes, with \n \r \t \0, \" and
// \\ escaped and every other non-printable character written as \u{XX}, so
// that the whole text stands on one line.
[[nodiscard]] std::string quoted(std::string_view text);

// Case-sensitive substring search.
[[nodiscard]] inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace harness
