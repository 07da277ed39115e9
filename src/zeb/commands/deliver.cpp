// deliver and send: one message from standard input into a perch's inbox.
#include "../store/errors.hpp"
#include "../store/inbox.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

int deliver_from_stdin(const Args& args, std::string_view usage_line, std::string_view hint,
                       bool allow_deferred) {
    std::set<std::string> flags;
    if (allow_deferred) flags.insert("--deferred");
    auto parsed = parse_args(args, flags, 2, usage_line);
    if (parsed.positional.empty()) usage_error(usage_line, "missing <target>");
    const auto& target = require_id(parsed.positional[0], usage_line);
    std::optional<std::string> from_arg;
    if (parsed.positional.size() > 1) from_arg = parsed.positional[1];
    auto root = StateRoot::from_environment();
    auto from = resolve_self(root, from_arg, usage_line, hint);
    const Perch perch = require_perch(root, target);
    auto body = read_body();
    // The delivery is the commit point: exit 0 means delivered, any other
    // exit means not delivered.
    deliver_message(perch.inbox, &perch.dir, from, parsed.has("--deferred"), body);
    status("SENT:" + target);
    return 0;
}

}  // namespace

int deliver(const Args& args) {
    return deliver_from_stdin(args, usage::kDeliver,
                              "zeb deliver <target> <from>, or use zeb send <to> <from>.", false);
}

int send(const Args& args) {
    return deliver_from_stdin(args, usage::kSend, "zeb send <to> <from>.", true);
}

}  // namespace zeb::commands
