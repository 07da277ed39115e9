/*
 * Checks and words the id rule. is_valid_id tests the length, the first byte, the device names and
 * then each byte. invalid_id_reason quotes the id through shown_safely and picks the device
 * wording whenever is_device_name holds. parse_worker_name splits a worker id at its last "-w".
 */
#include "ids.hpp"

#include <charconv>
#include <cstdio>

namespace zeb {

namespace {
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// ASCII only: bytes of other letters pass unchanged, so the superscript check below sees their
// UTF-8 bytes as written.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
}  // namespace

bool is_device_name(std::string_view name) {
    // Windows takes the part before the first dot (CON.txt is CON) in any case.
    name = name.substr(0, name.find('.'));
    std::string base;
    for (const char c : name) base += upper(c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    // COM or LPT needs at least one more byte, so "COM" alone is no device name here, and "com1"
    // becomes "COM1" with the digit "1".
    if (base.size() < 4 || (base.substr(0, 3) != "COM" && base.substr(0, 3) != "LPT")) return false;
    const std::string_view digit = std::string_view(base).substr(3);
    // One digit, or a superscript one, two or three (UTF-8 of U+00B9, U+00B2, U+00B3).
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xc2\xb9" ||
           digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

bool is_valid_id(std::string_view id) {
    // For an id the dot split in is_device_name never matters, as '.' already fails is_id_char
    // below.
    if (id.empty() || id.size() > kMaxIdLength || id.front() == '-' || is_device_name(id))
        return false;
    for (char c : id) {
        if (!is_id_char(c)) return false;
    }
    return true;
}

std::string shown_safely(std::string_view id) {
    constexpr std::size_t kShown = 48;
    std::string out;
    for (std::size_t i = 0; i < id.size() && i < kShown; ++i) {
        auto c = static_cast<unsigned char>(id[i]);
        // The backslash and the single quote are escaped too, as the id is shown between single
        // quotes and every escape starts with a backslash.
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    // Example: a 100-byte id shows its first 48 bytes (each possibly as four characters) followed
    // by "...(100 bytes)".
    if (id.size() > kShown) out += "...(" + std::to_string(id.size()) + " bytes)";
    return out;
}

std::string invalid_id_reason(std::string_view what, std::string_view id) {
    std::string reason = "invalid " + std::string(what) + " '" + shown_safely(id) + "': ";
    if (is_device_name(id)) {
        reason +=
            "a device name on Windows (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, in any "
            "case), refused on every system";
    } else {
        reason += "ids are letters, digits, '-' and '_', at most 64 bytes, not starting with '-'";
    }
    return reason;
}

std::optional<WorkerName> parse_worker_name(std::string_view id) {
    // The last "-w" splits: "a-w1-w2" gives parent "a-w1" and index 2, while "-w2" (empty parent)
    // and "a-w" (no digits) give nullopt.
    auto pos = id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0 || pos + 2 >= id.size()) return std::nullopt;
    std::string_view digits = id.substr(pos + 2);
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    WorkerName name{std::string(id.substr(0, pos)), 0};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), name.index);
    // An index too large for unsigned long long fails here with result_out_of_range.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return name;
}

}  // namespace zeb
