// setup: registers a perch for the calling session.
#include "../store/errors.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/session.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

int setup(const Args& args) {
    close_stdin();
    auto parsed = parse_args(args, {}, 1, usage::kSetup);
    if (parsed.positional.empty()) usage_error(usage::kSetup, "missing <id>");
    const auto& id = require_id(parsed.positional[0], usage::kSetup);
    auto root = StateRoot::from_environment();
    auto session = session_id_from_environment();
    root.prepare_for_writing();
    const HeldDir perch = root.zebery_for_writing().make_dir(id);
    const bool written = register_unless_polled(perch, id, platform::parent_pid(),
                                                session.value_or(""), kStateListener);
    if (session) write_session_map(root, *session, id);
    status("READY:" + id);
    if (!written) status("setup: a poll is waiting on " + id + "; its record stays");
    return 0;
}

}  // namespace zeb::commands
