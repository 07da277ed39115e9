// The one reader of /proc/<pid>/stat.
#include "proc_stat.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "files.hpp"

namespace harness {

namespace {

// The next space-separated field of `rest`, taken off its front.
std::string_view next_field(std::string_view& rest) {
    // Leading spaces are skipped; when only spaces remain, rest is emptied and an empty field is
    // returned, which callers treat as missing. For " 12 S" the field is "12" and rest becomes "
    // S".
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    const std::size_t end = rest.find(' ');
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

template <class Number>
bool parse_number(std::string_view field, Number& out) {
    const char* end = field.data() + field.size();
    const auto [at, error] = std::from_chars(field.data(), end, out);
    // The whole field must be consumed, so "12x" stops at 'x' and is rejected, and an empty field
    // fails too.
    return error == std::errc() && at == end && !field.empty();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    const std::size_t open = text.find(" (");
    // rfind takes the last ')', so a name holding ')' stays whole; close < open + 2 would put that
    // ')' before the name starts.
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return std::nullopt;
    ProcStat stat;
    if (!parse_number(text.substr(0, open), stat.pid)) return std::nullopt;
    stat.comm = std::string(text.substr(open + 2, close - open - 2));

    // Fields 3 on, numbered as in proc(5): state, ppid, ..., utime (14), stime (15).
    std::string_view rest = text.substr(close + 1);
    // A space must follow the ')'; otherwise the fields after the name would be read shifted.
    if (!rest.starts_with(' ')) return std::nullopt;
    const std::string_view state = next_field(rest);
    if (state.size() != 1) return std::nullopt;
    stat.state = state.front();
    if (!parse_number(next_field(rest), stat.parent)) return std::nullopt;
    // Nine fields, numbers 5 to 13, are only skipped, but each must exist, so a truncated text
    // fails here.
    for (int field = 5; field < 14; ++field)
        if (next_field(rest).empty()) return std::nullopt;
    if (!parse_number(next_field(rest), stat.user_ticks) ||
        !parse_number(next_field(rest), stat.system_ticks))
        return std::nullopt;
    return stat;
}

// A failed read (the process reaped, no /proc) and a malformed text both give nullopt, so callers
// cannot tell them apart.
std::optional<ProcStat> read_proc_stat(long pid) {
    const Expected<std::string> text = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text.ok()) return std::nullopt;
    return parse_proc_stat(text.value());
}

}  // namespace harness
