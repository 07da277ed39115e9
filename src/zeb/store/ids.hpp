// The id rule: perch ids and session ids name files below the state root, so
// only letters, digits, '-' and '_' are accepted, 1..64 bytes, no leading '-',
// and no name that Windows keeps for a device (CON, NUL, COM1, ...), so that
// an id valid on one system is valid on all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeb {

inline constexpr std::size_t kMaxIdLength = 64;

// The rule as --help states it.
inline constexpr const char* kIdRule =
    "Ids (perch and session ids) are letters, digits, '-' and '_', at most 64\n"
    "bytes, not starting with '-'. Names that Windows keeps for devices (CON, PRN,\n"
    "AUX, NUL, COM0-COM9, LPT0-LPT9, in any case) are refused on every system, so\n"
    "that an id valid on one system is valid on all.\n";

[[nodiscard]] bool is_valid_id(std::string_view id);

// Whether Windows takes the name for a device wherever it stands in a path:
// CON, PRN, AUX, NUL, COM0-COM9 and LPT0-LPT9 (also COM and LPT with a
// superscript 1, 2 or 3), in any case, alone or before a dot (CON.txt).
[[nodiscard]] bool is_device_name(std::string_view name);

// The id in a printable form: non-printable and non-ASCII bytes as \xNN, cut
// after a few dozen bytes, so that any id can be shown on one line.
[[nodiscard]] std::string shown_safely(std::string_view id);

// "invalid perch id '<id>': ids are letters, ..." (without the "Usage:" lead).
[[nodiscard]] std::string invalid_id_reason(std::string_view what, std::string_view id);

// A worker perch id "<parent>-w<N>": its parent and index.
struct WorkerName {
    std::string parent;
    unsigned long long index = 0;
};
[[nodiscard]] std::optional<WorkerName> parse_worker_name(std::string_view id);

}  // namespace zeb
