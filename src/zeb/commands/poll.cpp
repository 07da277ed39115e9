// poll: waits on a perch's inbox and prints its messages on standard output.
//
// A message leaves the inbox only after it was written out whole, so a poll
// killed at any moment loses nothing (at worst the next poll repeats one).
#include <signal.h>
#include <unistd.h>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/inbox.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "../store/watch.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

constexpr int kRescanMs = 1000;

// Writes every undelivered message, oldest first, and removes each one after
// it went out. Returns the number printed.
std::size_t print_batch(const fs::path& inbox, const std::vector<InboxEntry>& entries) {
    std::size_t printed = 0;
    for (const auto& entry : entries) {
        auto file = inbox / entry.name;
        Message message;
        if (!read_message(file, message)) continue;
        std::string out = text::kReplyMarker + message.from + "\n";
        out += message.body;
        if (!message.body.empty() && message.body.back() != '\n') out += '\n';
        if (!write_all(STDOUT_FILENO, out))
            fail("cannot write to standard output: " + errno_text(errno));
        remove_file(file);
        ++printed;
    }
    return printed;
}

bool has_normal(const std::vector<InboxEntry>& entries) {
    for (const auto& entry : entries) {
        if (!entry.deferred) return true;
    }
    return false;
}

}  // namespace

int poll(const Args& args) {
    close_stdin();
    auto parsed = parse_args(args, {"--setup", "--once"}, 1, usage::kPoll);
    if (parsed.positional.empty()) usage_error(usage::kPoll, "missing <id>");
    const auto& id = require_id(parsed.positional[0], usage::kPoll);
    bool once = parsed.has("--once");
    auto root = StateRoot::from_environment();
    auto dir = root.perch(id);
    auto inbox = dir / perch_files::kInbox;
    std::string session = session_id_from_environment().value_or("");
    std::string state = kStateListener;
    if (parsed.has("--setup")) {
        ensure_directory(inbox);
        if (!session.empty()) write_session_map(root, session, id);
    } else {
        require_perch(root, id);
        auto old = read_record(dir / perch_files::kInfo);
        if (auto* record = std::get_if<PerchRecord>(&old)) {
            if (session.empty()) session = record->session_id;
            if (!record->state.empty()) state = record->state;
        }
    }

    ExclusiveLock lock(dir / perch_files::kPollLock);
    if (!lock.held()) fail("POLL_BUSY:" + id + ": another poll is already waiting on this perch");
    // A stop from before this poll started is not meant for it.
    auto stop_marker = dir / perch_files::kStopMarker;
    remove_file(stop_marker);
    register_perch(dir, id, static_cast<long>(::getpid()), session, state);
    ::signal(SIGPIPE, SIG_IGN);

    DirectoryWatch watch;
    watch.add(inbox);
    watch.add(dir);
    for (;;) {
        if (path_exists(stop_marker)) {
            status("STOPPED:" + id);
            return 0;
        }
        auto entries = scan_inbox(inbox);
        if (has_normal(entries)) {
            print_batch(inbox, entries);
            if (once) return 0;
            continue;
        }
        watch.wait(kRescanMs);
    }
}

}  // namespace zeb::commands
