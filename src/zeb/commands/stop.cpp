// stop: takes a perch offline. Its ready marker goes, and a stop marker ends
// a poll waiting on it; undelivered messages stay.
#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

void stop_perch_dir(const fs::path& dir) {
    if (!is_dir(dir)) return;
    remove_file(dir / perch_files::kReady);
    write_file_atomic(dir / perch_files::kStopMarker, utc_now());
}

}  // namespace

int stop(const Args& args) {
    close_stdin();
    auto parsed = parse_args(args, {"--all"}, 1, usage::kStop);
    bool all = parsed.has("--all");
    if (all == !parsed.positional.empty())
        usage_error(usage::kStop, all ? "give either <id> or --all" : "missing <id> or --all");
    std::string id;
    if (!all) id = require_id(parsed.positional[0], usage::kStop);
    auto root = StateRoot::from_environment();
    if (root.exists_for_reading()) {
        if (all) {
            for (const auto& name : list_directory(root.zebery())) {
                if (name.front() == '.') continue;
                auto dir = root.perch(name);
                stop_perch_dir(dir);
                for (const auto& worker : list_directory(dir / perch_files::kNested))
                    stop_perch_dir(dir / perch_files::kNested / worker);
            }
        } else {
            stop_perch_dir(root.perch(id));
        }
    }
    status(all ? std::string("STOPPED:all") : "STOPPED:" + id);
    return 0;
}

}  // namespace zeb::commands
