// list: the registered perches, one line each on standard error. A perch
// that cannot be read is named (UNREADABLE:) and passed over; the exit status
// is 1 when any was, or when the lines could not be written.
#include "../store/errors.hpp"
#include "../store/inbox.hpp"
#include "../store/perches.hpp"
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
    // The lines go out together, in one write for many perches.
    std::string out;
    std::size_t lines = 0;
    std::size_t passed_over = 0;
    auto line_out = [&](const std::string& line) {
        out += line;
        out += '\n';
        ++lines;
    };
    auto unreadable = [&](const std::string& name, const std::string& why) {
        line_out("UNREADABLE:" + name + ": " + why);
        ++passed_over;
    };
    if (root.exists_for_reading()) {
        for_each_perch(root, Workers::skip, [&](PerchEntry& entry) {
            const std::string& name = entry.name;
            if (!entry.dir) {
                unreadable(name, entry.problem);
                return;
            }
            auto read = read_record(*entry.dir);
            if (auto* error = std::get_if<RecordError>(&read)) {
                unreadable(name, error->message);
                return;
            }
            const auto& record = std::get<PerchRecord>(read);
            const bool alive = pid_alive(record.pid);
            if (!alive && !all) return;
            std::string line = (alive ? "ACTIVE:" : "OFFLINE:") + name;
            if (verbose) {
                std::size_t pending = 0;
                try {
                    if (auto inbox = entry.dir->open_dir_if_exists(perch_files::kInbox))
                        pending = scan_inbox(*inbox).size();
                } catch (const Failure& failure) {
                    unreadable(name, failure.what());
                    return;
                }
                line += " pending=" + std::to_string(pending);
                if (!record.pid_problem.empty()) line += " (" + record.pid_problem + ")";
                line += " info=" + record.raw;
            }
            line_out(line);
        });
    }
    if (lines == 0) line_out(text::kNoOnlineListeners);
    out.pop_back();
    status(out);
    return passed_over == 0 && status_written() ? 0 : 1;
}

}  // namespace zeb::commands
