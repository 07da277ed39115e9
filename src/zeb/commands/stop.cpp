// stop: takes a perch offline. Its ready marker goes, and a stop marker ends
// a poll waiting on it; undelivered messages stay.
//
// The stop marker holds the time of the stop (nanoseconds since 1970 by the
// wall clock); a poll obeys a marker from after its own process was started,
// so a stop is never lost to a poll that is starting, and an old one ends no
// later poll.
#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

void stop_perch_dir(const fs::path& dir) {
    remove_file(dir / perch_files::kReady);
    write_file_atomic(dir / perch_files::kStopMarker, std::to_string(platform::wall_clock_ns()));
}

// Stops every perch and worker perch; a stray or damaged entry is named and
// passed over. The number passed over.
std::size_t stop_all(const StateRoot& root) {
    std::size_t passed_over = 0;
    auto pass_over = [&](const fs::path& path, const std::string& why) {
        status("stop: passing over " + path.string() + ": " + why);
        ++passed_over;
    };
    std::vector<std::string> names;
    try {
        names = list_directory(root.zebery());
    } catch (const Failure& failure) {
        pass_over(root.zebery(), failure.what());
    }
    for (const auto& name : names) {
        if (name.front() == '.') continue;
        auto dir = root.perch(name);
        if (!is_dir(dir)) {
            pass_over(dir, "not a perch directory");
            continue;
        }
        try {
            stop_perch_dir(dir);
        } catch (const Failure& failure) {
            pass_over(dir, failure.what());
        }
        auto nested = dir / perch_files::kNested;
        std::vector<std::string> workers;
        try {
            workers = list_directory(nested);
        } catch (const Failure& failure) {
            pass_over(nested, failure.what());
        }
        for (const auto& worker : workers) {
            if (worker.front() == '.') continue;
            auto worker_dir = nested / worker;
            if (!is_dir(worker_dir)) {
                pass_over(worker_dir, "not a perch directory");
                continue;
            }
            try {
                stop_perch_dir(worker_dir);
            } catch (const Failure& failure) {
                pass_over(worker_dir, failure.what());
            }
        }
    }
    return passed_over;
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
    std::size_t passed_over = 0;
    if (root.exists_for_reading()) {
        if (all) {
            passed_over = stop_all(root);
        } else {
            auto dir = root.perch(id);
            platform::FileKind kind;
            if (int error = platform::file_kind(dir, false, kind); error != 0)
                fail("cannot stop " + id + ": " + dir.string() + ": " + errno_text(error));
            if (kind == platform::FileKind::directory) {
                stop_perch_dir(dir);
            } else if (kind != platform::FileKind::missing) {
                fail("cannot stop " + id + ": " + dir.string() + " is not a perch directory");
            }
        }
    }
    status(all ? std::string("STOPPED:all") : "STOPPED:" + id);
    if (passed_over > 0) {
        status("stop: " + std::to_string(passed_over) + " entries passed over");
        return 1;
    }
    return 0;
}

}  // namespace zeb::commands
