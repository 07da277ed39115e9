// The id rule: perch ids and session ids name files below the state root, so
// only letters, digits, '-' and '_' are accepted, 1..64 bytes, no leading '-'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeb {

inline constexpr std::size_t kMaxIdLength = 64;

[[nodiscard]] bool is_valid_id(std::string_view id);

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
