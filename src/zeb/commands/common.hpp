// What the commands share: argument splitting, id checks, the caller's own
// id, status lines and the texts other programs look for.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../store/root.hpp"

namespace zeb::commands {

// Usage lines, one per command.
namespace usage {
inline constexpr const char* kSetup = "zeb setup <id>";
inline constexpr const char* kDeliver = "zeb deliver <target> [<from>]   (message on stdin)";
inline constexpr const char* kSend = "zeb send <to> [<from>] [--deferred]   (message on stdin)";
inline constexpr const char* kReply = "zeb reply <to> [<my_id>]   (reply text on stdin)";
inline constexpr const char* kStop = "zeb stop <id> | zeb stop --all";
inline constexpr const char* kList = "zeb list [--verbose] [--all]";
inline constexpr const char* kPoll = "zeb poll <id> [--setup] [--once]";
inline constexpr const char* kSessionResume = "zeb session-resume";
inline constexpr const char* kCleanupSession = "zeb cleanup-session";
inline constexpr const char* kReboot = "zeb reboot [<id>]";
inline constexpr const char* kLiveCommune = "zeb live commune [<self_id>]";
inline constexpr const char* kLivePsyche = "zeb live psyche-download [<self_id>]";
inline constexpr const char* kLiveSignoff = "zeb live signoff [true|false] [<self_id>]";
namespace detail {
struct LiveText {
    char text[160] = {};
};
// The three live lines as one usage text, the first with its note.
consteval LiveText live_usage() {
    LiveText joined;
    std::size_t end = 0;
    for (const char* part :
         {kLiveCommune, "   (note on stdin)\n       ", kLivePsyche, "\n       ", kLiveSignoff})
        for (const char* c = part; *c != '\0'; ++c) joined.text[end++] = *c;
    return joined;
}
inline constexpr LiveText kLiveText = live_usage();
}  // namespace detail
inline constexpr const char* kLive = detail::kLiveText.text;
inline constexpr const char* kHook = "zeb hook-subagent-start   (hook event on stdin)";
inline constexpr const char* kDoctor = "zeb doctor";
}  // namespace usage

// The whole usage text of the tool.
[[nodiscard]] std::string general_usage();

// A rejected command line: "Usage: <usage>" and the reason; exit 2.
[[noreturn]] void usage_error(std::string_view usage_line, const std::string& reason);

struct ParsedArgs {
    std::vector<std::string> positional;
    std::set<std::string> flags;
    [[nodiscard]] bool has(const std::string& flag) const { return flags.count(flag) != 0; }
};

// Splits arguments into the known flags (anywhere) and positionals; an unknown
// option, or more positionals than allowed, is a usage error.
[[nodiscard]] ParsedArgs parse_args(const std::vector<std::string>& args,
                                    const std::set<std::string>& known_flags,
                                    std::size_t max_positional, std::string_view usage_line);

// The id when valid, else a usage error naming it.
const std::string& require_id(const std::string& id, std::string_view usage_line);

// The caller's own perch: the explicit id, else the perch ZEB_SESSION_ID maps
// to; else the resolution error (exit 1) ending with `hint`.
[[nodiscard]] std::string resolve_self(const StateRoot& root,
                                       const std::optional<std::string>& explicit_id,
                                       std::string_view usage_line, std::string_view hint);

// A registered perch, held: its directory and its inbox.
struct Perch {
    HeldDir dir;
    HeldDir inbox;
};
// The perch must be registered, else "NO_PERCH:<id>" (exit 1).
[[nodiscard]] Perch require_perch(const StateRoot& root, const std::string& id);

// When this program started (the program, not a shell process that became
// it): main notes the time first thing, and the system tells how much
// earlier the program may have started.
void note_program_start();
[[nodiscard]] unsigned long long program_start_ns();

// One status line on standard error.
void status(std::string_view line);
// Whether every status line so far reached standard error (false when it
// was closed at start or a write failed): what list and doctor exit with.
[[nodiscard]] bool status_written();

// Writes to standard output (waiting on a non-blocking one); false when it
// was closed at start or the write failed. Commands whose output is their
// job fail on false.
[[nodiscard]] bool write_stdout(std::string_view bytes);
// Fails (exit 1) when standard output was closed at start: what the command
// would print could not go anywhere.
void require_stdout(std::string_view command);

// Replaces standard input by /dev/null for commands that take no input.
void close_stdin();
// A message body from standard input; a larger one than the body limit
// fails before anything is written.
[[nodiscard]] std::string read_body();

// Texts other programs search for.
namespace text {
inline constexpr const char* kNoPerch = "NO_PERCH:";
inline constexpr const char* kCouldNotDetermine = "Could not determine your perch";
inline constexpr const char* kNoOnlineListeners =
    "No online listeners. Pass --all to include offline.";
inline constexpr const char* kReplyMarker = "__REPLY_TO__:";
inline constexpr const char* kOrphanWorkers = "orphan worker perches detected: ";
}  // namespace text

}  // namespace zeb::commands
