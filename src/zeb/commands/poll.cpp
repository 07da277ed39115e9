// poll: waits on a perch's inbox and prints its messages on standard output.
//
// Messages are claimed before they are printed and removed after they went
// out whole: the poll holds the perch's lock (no other poll reads the inbox)
// and makes sure that the inbox takes a change at that moment, else it
// prints nothing. A request to end the process (SIGTERM, SIGINT, SIGHUP)
// waits from the claim to the removal. So a poll whose output cannot be
// written loses nothing, and only a kill that cannot be caught can repeat a
// message (those written since the claim, at most one chunk of output).
//
// Each message is printed as the line "__REPLY_TO__:<sender>" and its body,
// which ends in a line feed (one is added when it has none). A body line that
// would read as such a header line, that is one beginning with any number of
// '>' and then "__REPLY_TO__:", gets one more '>' in front; taking one '>'
// off every such line gives the body back.
#include <cerrno>
#include <charconv>
#include <new>
#include <optional>
#include <set>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/inbox.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "../store/watch.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "os_text.hpp"

namespace zeb::commands {

namespace {

constexpr int kRescanMs = 1000;
// How often a waiting poll looks for temporary files that dead writers left.
constexpr unsigned long long kSweepEveryNs = 600ULL * 1000000000ULL;
// How long a starting poll waits for a setup that holds the perch's lock.
constexpr int kLockWaitMs = 1000;
// The most output that is collected before it is written.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

bool reads_as_header(std::string_view line) {
    auto start = line.find_first_not_of('>');
    return start != std::string_view::npos && line.substr(start).starts_with(text::kReplyMarker);
}

// The message as printed: the header line, then the body with header-like
// lines escaped and a line feed at the end.
std::string printable(const Message& message) {
    std::string out = text::kReplyMarker + message.from + "\n";
    const std::string_view body = message.body;
    out.reserve(out.size() + body.size() + 1);
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto eol = body.find('\n', pos);
        auto end = eol == std::string_view::npos ? body.size() : eol + 1;
        auto line = body.substr(pos, end - pos);
        if (reads_as_header(line)) out += '>';
        out.append(line);
        pos = end;
    }
    if (!body.empty() && out.back() != '\n') out += '\n';
    return out;
}

// One perch's inbox as a poll drains it.
class Drain {
public:
    explicit Drain(const HeldDir& inbox) : inbox_(inbox) {}

    // Prints every message of the inbox, oldest first, once a normal one
    // that can be read waits (deferred ones wait for it). The number printed.
    std::size_t run() {
        left_ = 0;
        std::vector<InboxEntry> entries = unprinted(scan_inbox(inbox_));
        // The first normal message that reads: what wakes the batch. Those
        // that cannot be read on the way are set aside or left.
        std::optional<std::size_t> first;
        std::optional<Message> first_message;
        for (std::size_t i = 0; i < entries.size() && !first; ++i) {
            if (entries[i].deferred) continue;
            Message message;
            if (read(entries[i], message)) {
                first = i;
                first_message = std::move(message);
            }
        }
        if (!first) return 0;
        std::size_t printed = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Normal ones before the first were met above and not readable.
            const bool met = i < *first && !entries[i].deferred;
            Message message;
            if (i == *first)
                message = std::move(*first_message);
            else if (met || !read(entries[i], message))
                continue;
            if (print(entries[i], message)) ++printed;
        }
        flush();
        return printed;
    }

    // How many messages the last run left in the inbox for a reason that
    // may pass.
    [[nodiscard]] std::size_t left() const { return left_; }

private:
    // Reads a message. One that can never be read is set aside; one that
    // cannot be read for now is left where it is, and said so once.
    bool read(const InboxEntry& entry, Message& message) {
        try {
            return read_message(inbox_, entry, message);
        } catch (const Failure& failure) {
            if (is_passing_error(failure.error()))
                leave(entry, failure.what());
            else
                set_aside(entry, failure.what());
        } catch (const std::bad_alloc&) {
            leave(entry, "message file " + text_of(inbox_.path_of(entry.name)) +
                             " does not fit in memory now");
        }
        return false;
    }

    // Keeps a damaged message aside, where readers do not look (dot names),
    // so that it blocks no later message; says so on standard error.
    void set_aside(const InboxEntry& entry, const std::string& why) {
        const std::string aside = kSetAsidePrefix + entry.name;
        if (const int error = inbox_.try_rename(entry.name, inbox_, aside);
            error != 0 && error != ENOENT) {
            leave(entry, why + "; cannot move it aside: " + errno_text(error));
            return;
        }
        status("UNREADABLE: " + why + "; kept as " + text_of(inbox_.path_of(aside)));
    }

    void leave(const InboxEntry& entry, const std::string& why) {
        ++left_;
        if (reported_.insert(entry.name).second)
            status("poll: " + why + "; left in the inbox, tried again later");
    }

    // Adds a message to the chunk; false when it stays. The chunk goes out
    // whole once it is large (and at the end of the batch): one write for
    // many small messages.
    bool print(const InboxEntry& entry, const Message& message) {
        if (names_.empty() && !claim(entry)) return false;
        const std::size_t mark = chunk_.size();
        try {
            chunk_ += printable(message);
            names_.push_back(entry.name);
        } catch (const std::bad_alloc&) {
            chunk_.resize(mark);
            leave(entry, "message file " + text_of(inbox_.path_of(entry.name)) +
                             " does not fit in memory now");
            if (names_.empty()) platform::release_termination();
            return false;
        }
        if (chunk_.size() >= kChunkBytes) flush();
        return true;
    }

    // Claims the inbox for a chunk: only this poll reads it (it holds the
    // perch's lock), and the inbox must take a change now, or nothing is
    // printed (what is printed is removed after). From the claim to the last
    // removal a request to end the process waits.
    bool claim(const InboxEntry& entry) {
        const std::string probe = kClaimedPrefix + std::to_string(platform::own_pid());
        int error = 0;
        try {
            inbox_.touch(probe);
            error = inbox_.try_remove(probe);
        } catch (const Failure& failure) {
            error = failure.error() != 0 ? failure.error() : EACCES;
        }
        if (error != 0 && error != ENOENT) {
            leave(entry, "cannot claim messages in " + text_of(inbox_.path()) + ": " +
                             errno_text(error) + "; nothing printed");
            return false;
        }
        platform::hold_termination();
        return true;
    }

    // Writes the chunk and removes its messages.
    void flush() {
        if (names_.empty()) return;
        if (!write_stdout(chunk_)) {
            // The messages stay in the inbox, for the next poll.
            const int error = errno;
            names_.clear();
            chunk_.clear();
            platform::release_termination();
            fail("cannot write to standard output: " + errno_text(error), error);
        }
        std::vector<std::string> unremoved;
        for (const auto& name : names_) {
            printed_.insert(name);
            const int error = inbox_.try_remove(name);
            if (error != 0 && error != ENOENT && error != EBUSY)
                unremoved.push_back(text_of(inbox_.path_of(name)) + ": " + errno_text(error));
        }
        names_.clear();
        chunk_.clear();
        platform::release_termination();
        for (const auto& why : unremoved)
            status("poll: cannot remove " + why + "; it is not printed again by this poll");
    }

    // The entries not printed yet. On Windows a printed message can outlive
    // its removal for a while: a file removed while another process has it
    // open stays listed (and readable) until that process closes it, and one
    // opened without delete sharing cannot be removed until then. Such a
    // message is never printed again by this poll; its removal is tried
    // again at each scan. Names no longer listed are forgotten.
    std::vector<InboxEntry> unprinted(std::vector<InboxEntry> entries) {
        std::set<std::string> still_listed;
        std::erase_if(entries, [&](const InboxEntry& entry) {
            if (!printed_.contains(entry.name)) return false;
            still_listed.insert(entry.name);
            (void)inbox_.try_remove(entry.name);
            return true;
        });
        printed_ = std::move(still_listed);
        return entries;
    }

    const HeldDir& inbox_;
    std::set<std::string> printed_;
    std::set<std::string> reported_;  // left messages already said
    std::string chunk_;               // claimed messages as printed, not written yet
    std::vector<std::string> names_;  // their names
    std::size_t left_ = 0;
};

// Whether a stop came for this poll: the marker holds the time of the stop,
// and only a stop given after the poll's program started ends it (an older
// one was meant for a poll that is gone). A marker whose time cannot be read
// counts by its file's time.
bool stop_requested(const HeldDir& perch, unsigned long long started_ns) {
    platform::FileStatus file;
    if (perch.try_status(perch_files::kStopMarker, file) != 0 ||
        file.kind != platform::FileKind::regular)
        return false;
    std::optional<std::string> text;
    try {
        text = perch.read_file_if_exists(perch_files::kStopMarker, 64);
        if (!text) return false;
    } catch (const Failure&) {
        text.reset();
    }
    unsigned long long stamp = 0;
    if (text) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), stamp);
        if (ec == std::errc() && end == text->data() + text->size()) return stamp >= started_ns;
    }
    return file.modified >= static_cast<long long>(started_ns / 1000000000ULL);
}

void sweep_temporaries(const Perch& perch) {
    for (const HeldDir* place : {&perch.dir, &perch.inbox}) {
        if (auto removed = place->remove_stale_temporaries(kStaleTemporaryAge); removed > 0)
            status("poll: removed " + std::to_string(removed) +
                   " temporary files left by writers that died in " + text_of(place->path()));
    }
}

// The poll's own record, written once it can be. The poll serves its inbox
// without it: a failure is said once, and one that may pass (a full disk) is
// tried again at each rescan.
class Registration {
public:
    Registration(std::string id, std::string session, std::string state)
        : id_(std::move(id)), session_(std::move(session)), state_(std::move(state)) {}
    void attempt(const HeldDir& perch) {
        if (done_) return;
        try {
            register_perch(perch, id_, platform::own_pid(), session_, state_);
            done_ = true;
        } catch (const Failure& failure) {
            const bool passing = is_passing_error(failure.error());
            if (!reported_)
                status("poll: cannot register " + id_ + ": " + failure.what() +
                       (passing ? "; tried again later" : ""));
            reported_ = true;
            done_ = !passing;
        }
    }

private:
    std::string id_, session_, state_;
    bool done_ = false;
    bool reported_ = false;
};

}  // namespace

int poll(const Args& args) {
    // A stop given after this program started is meant for it.
    const unsigned long long started_ns = program_start_ns();
    close_stdin();
    auto parsed = parse_args(args, {"--setup", "--once"}, 1, usage::kPoll);
    if (parsed.positional.empty()) usage_error(usage::kPoll, "missing <id>");
    const auto& id = require_id(parsed.positional[0], usage::kPoll);
    const bool once = parsed.has("--once");
    require_stdout("poll " + id);
    auto root = StateRoot::from_environment();
    std::string session = session_id_from_environment().value_or("");
    std::string state = kStateListener;
    if (parsed.has("--setup")) {
        root.prepare_for_writing();
        (void)root.zebery_for_writing().make_dir(id).make_dir(perch_files::kInbox);
        if (!session.empty()) write_session_map(root, session, id);
    }
    const Perch perch = require_perch(root, id);
    if (!parsed.has("--setup")) {
        auto old = read_record(perch.dir);
        if (auto* record = std::get_if<PerchRecord>(&old)) {
            if (session.empty()) session = record->session_id;
            if (!record->state.empty()) state = record->state;
        }
    }

    // A setup holds the lock for a moment while it writes the record.
    const ExclusiveLock lock(perch.dir, perch_files::kPollLock, kLockWaitMs);
    if (!lock.held()) fail("POLL_BUSY:" + id + ": another poll is already waiting on this perch");

    // Reading and printing come first: on a full disk the poll still drains
    // the inbox that fills it.
    Drain drain(perch.inbox);
    Registration registration(id, session, state);
    DirectoryWatch watch;
    bool watched = watch.add(perch.inbox);
    watched = watch.add(perch.dir) && watched;
    bool first = true;
    // Removing what dead writers left only frees space.
    sweep_temporaries(perch);
    unsigned long long swept_ns = platform::wall_clock_ns();
    for (;;) {
        if (stop_requested(perch.dir, started_ns)) {
            status("STOPPED:" + id);
            return 0;
        }
        const std::size_t printed = drain.run();
        if (printed > 0 && once) {
            registration.attempt(perch.dir);
            return drain.left() == 0 ? 0 : 1;
        }
        if (once && drain.left() > 0) return 1;
        registration.attempt(perch.dir);
        if (first) {
            first = false;
            if (!watched)
                status("poll: " + watch.unavailable() + "; looking for messages once a second");
        }
        if (platform::wall_clock_ns() - swept_ns >= kSweepEveryNs) {
            sweep_temporaries(perch);
            swept_ns = platform::wall_clock_ns();
        }
        if (printed > 0) continue;
        watch.wait(kRescanMs);
    }
}

}  // namespace zeb::commands
