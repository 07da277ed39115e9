// poll: waits on a perch's inbox and prints its messages on standard output.
//
// A message leaves the inbox only after it was written out whole, so a poll
// killed at any moment loses nothing (at worst the next poll repeats one).
#include <cerrno>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/inbox.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "../store/watch.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

constexpr int kRescanMs = 1000;

// Keeps a damaged message aside, where readers do not look (dot names), so
// that it blocks no later message; says so on standard error.
void set_aside(const fs::path& inbox, const std::string& name, const char* why) {
    auto file = inbox / name;
    auto aside = inbox / (".unreadable-" + name);
    if (int error = platform::rename_replace(file, aside); error != 0 && error != ENOENT)
        fail(std::string(why) + "; cannot move it aside: " + errno_text(error));
    status(std::string("UNREADABLE: ") + why + "; kept as " + aside.string());
}

// Whether a readable normal message waits: damaged ones met on the way are set aside.
bool normal_message_waits(const fs::path& inbox, const std::vector<InboxEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.deferred) continue;
        Message message;
        try {
            if (read_message(inbox / entry.name, message)) return true;
        } catch (const Failure& unreadable) {
            set_aside(inbox, entry.name, unreadable.what());
        }
    }
    return false;
}

// Writes every undelivered message, oldest first, and removes each one after
// it went out. Returns the number printed.
std::size_t print_batch(const fs::path& inbox, const std::vector<InboxEntry>& entries) {
    std::size_t printed = 0;
    for (const auto& entry : entries) {
        auto file = inbox / entry.name;
        Message message;
        try {
            if (!read_message(file, message)) continue;
        } catch (const Failure& unreadable) {
            set_aside(inbox, entry.name, unreadable.what());
            continue;
        }
        std::string out = text::kReplyMarker + message.from + "\n";
        out += message.body;
        if (!message.body.empty() && message.body.back() != '\n') out += '\n';
        if (!write_all(platform::kStdout, out))
            fail("cannot write to standard output: " + errno_text(errno));
        remove_file(file);
        ++printed;
    }
    return printed;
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
        root.prepare_for_writing();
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
    register_perch(dir, id, platform::own_pid(), session, state);
    platform::ignore_broken_pipe();

    DirectoryWatch watch;
    watch.add(inbox);
    watch.add(dir);
    for (;;) {
        if (path_exists(stop_marker)) {
            status("STOPPED:" + id);
            return 0;
        }
        auto entries = scan_inbox(inbox);
        if (normal_message_waits(inbox, entries)) {
            if (print_batch(inbox, entries) > 0 && once) return 0;
            continue;
        }
        watch.wait(kRescanMs);
    }
}

}  // namespace zeb::commands
