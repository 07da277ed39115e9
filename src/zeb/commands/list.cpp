// list: the registered perches, one line each on standard error. A perch
// that cannot be read is named (UNREADABLE:) and passed over; the exit status
// is 1 when any was, or when the lines could not be written.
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
    std::size_t passed_over = 0;
    auto unreadable = [&](const std::string& name, const std::string& why) {
        status("UNREADABLE:" + name + ": " + why);
        ++lines;
        ++passed_over;
    };
    if (root.exists_for_reading()) {
        for (const auto& name : list_directory(root.zebery())) {
            if (name.front() == '.') continue;
            auto dir = root.perch(name);
            if (!is_dir(dir)) {
                unreadable(name, dir.string() + " is not a perch directory");
                continue;
            }
            auto read = read_record(dir / perch_files::kInfo);
            if (auto* error = std::get_if<RecordError>(&read)) {
                unreadable(name, error->message);
                continue;
            }
            const auto& record = std::get<PerchRecord>(read);
            bool alive = pid_alive(record.pid);
            if (!alive && !all) continue;
            std::string line = (alive ? "ACTIVE:" : "OFFLINE:") + name;
            if (verbose) {
                std::size_t pending = 0;
                try {
                    pending = scan_inbox(dir / perch_files::kInbox).size();
                } catch (const Failure& failure) {
                    unreadable(name, failure.what());
                    continue;
                }
                line += " pending=" + std::to_string(pending);
                if (!record.pid_problem.empty()) line += " (" + record.pid_problem + ")";
                line += " info=" + record.raw;
            }
            status(line);
            ++lines;
        }
    }
    if (lines == 0) status(text::kNoOnlineListeners);
    return passed_over == 0 && status_written() ? 0 : 1;
}

}  // namespace zeb::commands
