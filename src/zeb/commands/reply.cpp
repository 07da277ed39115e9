// reply: answers a perch that has sent the caller a message.
#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/inbox.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

bool has_sent_to(const StateRoot& root, const std::string& sender, const std::string& receiver) {
    auto senders = read_file_if_exists(root.perch(receiver) / perch_files::kSenders);
    if (!senders) return false;
    std::string_view rest = *senders;
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        if (rest.substr(0, eol) == sender) return true;
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return false;
}

}  // namespace

int reply(const Args& args) {
    auto parsed = parse_args(args, {}, 2, usage::kReply);
    if (parsed.positional.empty()) usage_error(usage::kReply, "missing <to>");
    const auto& to = require_id(parsed.positional[0], usage::kReply);
    std::optional<std::string> me_arg;
    if (parsed.positional.size() > 1) me_arg = parsed.positional[1];
    auto root = StateRoot::from_environment();
    auto me = resolve_self(root, me_arg, usage::kReply, "zeb reply <to> <my_id>.");
    require_perch(root, to);
    if (!has_sent_to(root, to, me)) {
        status("NO_MESSAGES: " + me + " has never received a message from " + to +
               "; use zeb send to start a conversation");
        return 1;
    }
    auto body = read_stdin();
    auto dir = root.perch(to);
    deliver_message(dir / perch_files::kInbox, me, false, body);
    append_line(dir / perch_files::kSenders, me);
    status("REPLIED:" + to);
    return 0;
}

}  // namespace zeb::commands
