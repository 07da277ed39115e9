// The perch info record (info.json): one line of JSON with the keys zeb_id,
// pid, mode, started, session_id and state. Read in any key order.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "dir.hpp"

namespace zeb {

struct PerchRecord {
    // The recorded pid when it is a whole number in 1..INT_MAX.
    std::optional<int> pid;
    // How the pid field reads when it is not such a number ("" otherwise).
    std::string pid_problem;
    std::string session_id;
    std::string state;
    std::string raw;  // the file as stored
};

struct RecordError {
    std::string message;  // "<path>: <why>"
};

using RecordRead = std::variant<PerchRecord, RecordError>;

// Reads and checks the record of a perch directory; a missing or unparsable
// file is a RecordError.
[[nodiscard]] RecordRead read_record(const HeldDir& perch);

inline constexpr const char* kStateListener = "listener";
inline constexpr const char* kStateWorking = "working";

// The one-line record, keys in the order zeb_id, pid, mode, started,
// session_id, state.
[[nodiscard]] std::string render_record(const std::string& zeb_id, long pid,
                                        const std::string& session_id, const std::string& state);

// Lays out (or refreshes) a perch directory: inbox/, ready and the record
// written by write-then-rename. Messages already in the inbox are kept.
void register_perch(const HeldDir& perch, const std::string& zeb_id, long pid,
                    const std::string& session_id, const std::string& state);

// Like register_perch, but when a poll waits on the perch (holds its lock)
// its record (which names that poll) stays as it is, and only the inbox and
// the ready marker are made sure of. Setups of one perch take turns; a poll
// that starts meanwhile waits for this to finish. False when a poll waits.
bool register_unless_polled(const HeldDir& perch, const std::string& zeb_id, long pid,
                            const std::string& session_id, const std::string& state);

// Alive only for a pid in 1..INT_MAX that kill(pid, 0) accepts (or refuses
// with EPERM). No other signal is ever sent to a recorded pid.
[[nodiscard]] bool pid_alive(const std::optional<int>& pid);

}  // namespace zeb
