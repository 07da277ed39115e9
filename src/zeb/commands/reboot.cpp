// reboot: re-registers an existing perch (fresh record and ready marker).
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

// A readable old record fills in what the environment and the default leave open. Its session is
// used only when the environment gave none, and its state is used whenever it is non-empty. An
// unreadable record leaves both values as they were.
int reboot(const Args& args) {
    close_stdin();
    auto parsed = parse_args(args, {}, 1, usage::kReboot);
    std::optional<std::string> id_arg;
    if (!parsed.positional.empty()) id_arg = parsed.positional[0];
    auto root = StateRoot::from_environment();
    auto id = resolve_self(root, id_arg, usage::kReboot, "zeb reboot <id>.");
    const Perch perch = require_perch(root, id);
    std::string session = session_id_from_environment().value_or("");
    std::string state = kStateListener;
    auto old_read = read_record(perch.dir);
    if (auto* old = std::get_if<PerchRecord>(&old_read)) {
        if (session.empty()) session = old->session_id;
        if (!old->state.empty()) state = old->state;
    }
    const bool written =
        register_unless_polled(perch.dir, id, platform::parent_pid(), session, state);
    // REBOOTED is printed and the exit is 0 even when a waiting poll kept the old record in place.
    status("REBOOTED:" + id);
    if (!written) status("reboot: a poll is waiting on " + id + "; its record stays");
    return 0;
}

}  // namespace zeb::commands
