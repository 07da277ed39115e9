// setup: registers a perch for the calling session.
#include <algorithm>
#include <string>

#include "../store/dir.hpp"
#include "../store/errors.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/session.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_but_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// A perch is found only under its own name, so where the file system ignores
// case an id that differs from an existing perch's only in case would share
// its directory: refused, naming the one that exists.
void refuse_other_case(const HeldDir& perches, const std::string& id) {
    if (perches.open_dir_if_exists(id) || perches.status(id).kind == platform::FileKind::missing)
        return;
    for (const std::string& name : perches.list())
        if (name != id && same_but_case(name, id))
            fail("cannot set up " + id + ": the perch " + name +
                 " exists, and this file system does not tell names apart by case");
}

}  // namespace

int setup(const Args& args) {
    close_stdin();
    auto parsed = parse_args(args, {}, 1, usage::kSetup);
    if (parsed.positional.empty()) usage_error(usage::kSetup, "missing <id>");
    const auto& id = require_id(parsed.positional[0], usage::kSetup);
    auto root = StateRoot::from_environment();
    auto session = session_id_from_environment();
    root.prepare_for_writing();
    const HeldDir& perches = root.zebery_for_writing();
    refuse_other_case(perches, id);
    const HeldDir perch = perches.make_dir(id);
    const bool written = register_unless_polled(perch, id, platform::parent_pid(),
                                                session.value_or(""), kStateListener);
    if (session) write_session_map(root, *session, id);
    status("READY:" + id);
    if (!written) status("setup: a poll is waiting on " + id + "; its record stays");
    return 0;
}

}  // namespace zeb::commands
