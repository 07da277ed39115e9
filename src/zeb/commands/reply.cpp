// reply: answers a perch that has sent the caller a message.
#include "../store/errors.hpp"
#include "../store/inbox.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

int reply(const Args& args) {
    auto parsed = parse_args(args, {}, 2, usage::kReply);
    if (parsed.positional.empty()) usage_error(usage::kReply, "missing <to>");
    const auto& to = require_id(parsed.positional[0], usage::kReply);
    std::optional<std::string> me_arg;
    if (parsed.positional.size() > 1) me_arg = parsed.positional[1];
    auto root = StateRoot::from_environment();
    auto me = resolve_self(root, me_arg, usage::kReply, "zeb reply <to> <my_id>.");
    const Perch target = require_perch(root, to);
    const auto mine = root.registered_perch(me);
    if (!mine || !has_sent(*mine, to)) {
        status("NO_MESSAGES: " + me + " has never received a message from " + to +
               "; use zeb send to start a conversation");
        return 1;
    }
    auto body = read_body();
    // As for send: the delivery is the commit point.
    deliver_message(target.inbox, &target.dir, me, false, body);
    status("REPLIED:" + to);
    return 0;
}

}  // namespace zeb::commands
