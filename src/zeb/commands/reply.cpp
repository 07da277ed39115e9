// reply: answers a perch that has sent the caller a message.
#include "../store/errors.hpp"
#include "../store/fs.hpp"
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
    require_perch(root, to);
    if (!has_sent(root.perch(me) / perch_files::kSenders, to)) {
        status("NO_MESSAGES: " + me + " has never received a message from " + to +
               "; use zeb send to start a conversation");
        return 1;
    }
    auto body = read_body();
    auto dir = root.perch(to);
    // As for send: the delivery is the last step that can fail.
    try {
        record_sender(dir / perch_files::kSenders, me);
    } catch (const Failure& failure) {
        fail(std::string(failure.what()) + "; nothing delivered");
    }
    deliver_message(dir / perch_files::kInbox, me, false, body);
    status("REPLIED:" + to);
    return 0;
}

}  // namespace zeb::commands
