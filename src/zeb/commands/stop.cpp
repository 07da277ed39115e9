// stop: takes a perch offline. A stop marker ends a poll waiting on it, then
// its ready marker goes; undelivered messages stay.
//
// The stop marker holds the time of the stop (nanoseconds since 1970 by the
// wall clock); a poll obeys a marker from after its own program started, so
// a stop is never lost to a poll that is starting, and an old one ends no
// later poll. The marker comes first: a stop that fails (a full disk) leaves
// the perch as it was.
#include <cerrno>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "os_text.hpp"
#include "../store/perches.hpp"
#include "../store/platform.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

// Stops one perch directory; a stray entry in place of its ready marker is
// named (the perch is stopped all the same). The number of such entries.
std::size_t stop_perch_dir(const HeldDir& dir) {
    dir.write_atomic(perch_files::kStopMarker, std::to_string(platform::wall_clock_ns()));
    const int error = dir.try_remove(perch_files::kReady);
    if (error == 0 || error == ENOENT) return 0;
    if (error == EISDIR || error == EPERM || error == EACCES) {
        platform::FileStatus status;
        if (dir.try_status(perch_files::kReady, status) == 0 &&
            status.kind == platform::FileKind::directory) {
            commands::status("stop: " + text_of(dir.path_of(perch_files::kReady)) +
                             " is a directory, not a ready marker; left as it is");
            return 1;
        }
    }
    fail_io("remove", dir.path_of(perch_files::kReady), error);
}

// Stops every perch and worker perch; a stray or damaged entry is named and
// passed over. The number passed over.
std::size_t stop_all(const StateRoot& root) {
    std::size_t passed_over = 0;
    for_each_perch(root, Workers::include, [&](PerchEntry& entry) {
        try {
            if (!entry.dir) fail(entry.problem);
            passed_over += stop_perch_dir(*entry.dir);
        } catch (const Failure& failure) {
            status("stop: passing over " + text_of(entry.path) + ": " + failure.what());
            ++passed_over;
        }
    });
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
        } else if (const HeldDir* perches = root.zebery()) {
            HeldDir dir;
            if (const int error = perches->try_open_dir(id, dir); error == 0) {
                (void)stop_perch_dir(dir);
            } else if (error == ENOTDIR || error == ELOOP) {
                fail("cannot stop " + id + ": " + text_of(perches->path_of(id)) +
                     " is not a perch directory");
            } else if (error != ENOENT) {
                fail("cannot stop " + id + ": " + text_of(perches->path_of(id)) + ": " +
                         errno_text(error),
                     error);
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
