// list: the registered perches, one line each on standard error.
#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/inbox.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

int list(const Args& args) {
    close_stdin();
    auto parsed = parse_args(args, {"--verbose", "--all"}, 0, usage::kList);
    bool verbose = parsed.has("--verbose");
    bool all = parsed.has("--all");
    auto root = StateRoot::from_environment();
    std::size_t lines = 0;
    if (root.exists_for_reading()) {
        for (const auto& name : list_directory(root.zebery())) {
            if (name.front() == '.') continue;
            auto dir = root.perch(name);
            if (!is_dir(dir)) continue;
            auto read = read_record(dir / perch_files::kInfo);
            if (auto* error = std::get_if<RecordError>(&read)) {
                status("UNREADABLE:" + name + ": " + error->message);
                ++lines;
                continue;
            }
            const auto& record = std::get<PerchRecord>(read);
            bool alive = pid_alive(record.pid);
            if (!alive && !all) continue;
            std::string line = (alive ? "ACTIVE:" : "OFFLINE:") + name;
            if (verbose) {
                line += " pending=" + std::to_string(scan_inbox(dir / perch_files::kInbox).size());
                if (!record.pid_problem.empty()) line += " (" + record.pid_problem + ")";
                line += " info=" + record.raw;
            }
            status(line);
            ++lines;
        }
    }
    if (lines == 0) status(text::kNoOnlineListeners);
    return 0;
}

}  // namespace zeb::commands
