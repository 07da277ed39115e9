// session-resume and cleanup-session: what a new session of the agent host
// can take over, and the end of a session.
#include "../store/session.hpp"
#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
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
    if (root.exists_for_reading()) {
        for (const auto& name : list_directory(root.zebery())) {
            if (name.front() == '.') continue;
            if (!is_dir(root.perch(name))) {
                status("session-resume: skipping " + name + ": not a perch directory");
                ++passed_over;
                continue;
            }
            if (auto worker = parse_worker_name(name);
                worker && is_dir(root.perch(worker->parent))) {
                status("session-resume: skipping worker perch " + name +
                       " (legacy flat layout beside " + worker->parent + ")");
                continue;
            }
            auto read = read_record(root.perch(name) / perch_files::kInfo);
            if (auto* error = std::get_if<RecordError>(&read)) {
                status("session-resume: skipping " + name + ": " + error->message);
                ++passed_over;
                continue;
            }
            const auto& record = std::get<PerchRecord>(read);
            if (record.state == kStateWorking) {
                status("session-resume: skipping worker perch " + name);
                continue;
            }
            std::string line = "RESUME:" + name + " session=" + record.session_id + "\n";
            if (!write_stdout(line))
                fail("session-resume: cannot write to standard output: " + errno_text(errno));
            ++resumable;
        }
    }
    if (resumable == 0) status("session-resume: no perch to resume");
    return passed_over == 0 ? 0 : 1;
}

int cleanup_session(const Args& args) {
    close_stdin();
    (void)parse_args(args, {}, 0, usage::kCleanupSession);
    auto root = StateRoot::from_environment();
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
    auto path = root.session_map(*session);
    if (!root.exists_for_reading() || !path_exists(path)) {
        status("cleanup-session: no session map file for " + *session + "; nothing to clean up");
        return 0;
    }
    remove_file(path);
    status("CLEANED:" + *session + ": removed " + path.string() + "; messages left in place");
    return 0;
}

}  // namespace zeb::commands
