#include "text.hpp"

#include <cstdint>

namespace harness {

namespace {

// One step of UTF-8 decoding at `bytes[at]`: how many bytes it covers and,
// when they form a well-formed sequence, the code point. An ill-formed step
// covers the maximal subpart: the lead byte plus the continuation bytes that
// could still have begun a well-formed sequence (at least one byte).
struct Step {
    std::size_t length;
    bool valid;
    char32_t code_point;
};

Step decode_step(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {1, true, lead};

    std::size_t needed;        // continuation bytes after the lead
    unsigned char low = 0x80;  // allowed range of the first continuation byte
    unsigned char high = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {1, false, 0};  // continuation byte, C0, C1 or F5..FF as a lead
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        const std::size_t i = at + length;
        if (i >= bytes.size()) return {length, false, 0};
        const unsigned char next = byte(i);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (next < lo || next > hi) return {length, false, 0};
        value = (value << 6) | (next & 0x3F);
        ++length;
    }
    return {length, true, value};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// Characters written as \u{..} in the quoted form: C0 controls, DEL, C1
// controls and the two Unicode line and paragraph separators.
bool is_non_printable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = decode_step(bytes, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = decode_step(bytes, at);
        if (step.valid)
            out.append(bytes.substr(at, step.length));
        else
            append_utf8(out, kReplacement);
        at += step.length;
    }
    return out;
}

std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const Step step = decode_step(text, at);
        const char32_t cp = step.valid ? step.code_point : kReplacement;
        switch (cp) {
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            default:
                if (is_non_printable(cp)) {
                    std::string digits;
                    for (char32_t v = cp; v != 0; v >>= 4)
                        digits.insert(digits.begin(), kHex[v & 0xF]);
                    out += "\\u{" + digits + "}";
                } else if (step.valid) {
                    out.append(text.substr(at, step.length));
                } else {
                    append_utf8(out, kReplacement);
                }
        }
        at += step.length;
    }
    out += '"';
    return out;
}

}  // namespace harness
