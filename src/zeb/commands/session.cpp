// session-resume and cleanup-session: what a new session of the agent host
// can take over, and the end of a session.
#include "../store/session.hpp"
#include <cerrno>
#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/perches.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "os_text.hpp"

namespace zeb::commands {

// The perches a new session can take over, one "RESUME:" line each on
// standard output; a perch that cannot be read is named and passed over (exit
// 1), and output that cannot be written is exit 1.
int session_resume(const Args& args) {
    close_stdin();
    (void)parse_args(args, {}, 0, usage::kSessionResume);
    require_stdout("session-resume");
    auto root = StateRoot::from_environment();
    std::size_t resumable = 0;
    std::size_t passed_over = 0;
    // With no readable state root nothing is listed, and the run ends with "no perch to resume"
    // and exit 0.
    if (root.exists_for_reading()) {
        for_each_perch(root, Workers::skip, [&](PerchEntry& entry) {
            const std::string& name = entry.name;
            // An entry without an open directory counts as passed over, so the run still lists the
            // rest but ends with exit 1.
            if (!entry.dir) {
                status("session-resume: skipping " + name + ": " + entry.problem);
                ++passed_over;
                return;
            }
            // A worker-named perch is skipped without counting as passed over when its parent
            // perch exists as a directory beside it. It does not affect the exit code.
            if (auto worker = parse_worker_name(name)) {
                platform::FileStatus parent;
                if (root.zebery()->try_status(worker->parent, parent) == 0 &&
                    parent.kind == platform::FileKind::directory) {
                    status("session-resume: skipping worker perch " + name +
                           " (legacy flat layout beside " + worker->parent + ")");
                    return;
                }
            }
            auto read = read_record(*entry.dir);
            if (auto* error = std::get_if<RecordError>(&read)) {
                status("session-resume: skipping " + name + ": " + error->message);
                ++passed_over;
                return;
            }
            const auto& record = std::get<PerchRecord>(read);
            // Perches in the working state are left out the same way, without affecting the exit
            // code.
            if (record.state == kStateWorking) {
                status("session-resume: skipping worker perch " + name);
                return;
            }
            std::string line = "RESUME:" + name + " session=" + record.session_id + "\n";
            // A failed write ends the whole walk at once, because fail throws and carries the
            // errno.
            if (!write_stdout(line)) {
                const int error = errno;
                fail("session-resume: cannot write to standard output: " + errno_text(error),
                     error);
            }
            ++resumable;
        });
    }
    if (resumable == 0) status("session-resume: no perch to resume");
    // Only unreadable entries set exit 1; skipped worker perches do not.
    return passed_over == 0 ? 0 : 1;
}

int cleanup_session(const Args& args) {
    close_stdin();
    (void)parse_args(args, {}, 0, usage::kCleanupSession);
    auto root = StateRoot::from_environment();
    // The raw variable is read apart from the parsed session id. Unset or empty means exit 0 with
    // nothing to do, while a value that is set but invalid is exit 1.
    const std::optional<std::string> raw = environment_variable("ZEB_SESSION_ID");
    if (!raw || raw->empty()) {
        status("cleanup-session: ZEB_SESSION_ID is not set; nothing to clean up");
        return 0;
    }
    auto session = session_id_from_environment();
    if (!session) {
        status("cleanup-session: " + invalid_id_reason("session id", *raw) + "; nothing removed");
        return 1;
    }
    const HeldDir* sessions = root.sessions();
    const std::string name = session_map_name(*session);
    // A missing sessions directory is handled as ENOENT, so it takes the "nothing to clean up"
    // path. The dereference on the failure path is therefore reached only when sessions is
    // non-null.
    const int error = sessions ? sessions->try_remove(name) : ENOENT;
    if (error == ENOENT) {
        status("cleanup-session: no session map file for " + *session + "; nothing to clean up");
        return 0;
    }
    if (error != 0) fail_io("remove", sessions->path_of(name), error);
    // Only the session map file goes; perch directories and their messages stay.
    status("CLEANED:" + *session + ": removed " + text_of(sessions->path_of(name)) +
           "; messages left in place");
    return 0;
}

}  // namespace zeb::commands
