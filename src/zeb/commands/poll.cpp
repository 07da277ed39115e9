// poll: waits on a perch's inbox and prints its messages on standard output.
//
// A message leaves the inbox only after it was written out whole, so a poll
// killed at any moment, or one whose output cannot be written, loses nothing
// (at worst the next poll repeats one).
//
// Each message is printed as the line "__REPLY_TO__:<sender>" and its body,
// which ends in a line feed (one is added when it has none). A body line that
// would read as such a header line, that is one beginning with any number of
// '>' and then "__REPLY_TO__:", gets one more '>' in front; taking one '>'
// off every such line gives the body back.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <new>
#include <set>
#include <thread>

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
constexpr int kLockAttempts = 100;
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// Keeps a damaged message aside, where readers do not look (dot names), so
// that it blocks no later message; says so on standard error.
void set_aside(const fs::path& inbox, const std::string& name, const std::string& why) {
    auto file = inbox / path_of(name);
    auto aside = inbox / path_of(".unreadable-" + name);
    if (int error = platform::rename_replace(file, aside); error != 0 && error != ENOENT)
        fail(why + "; cannot move it aside: " + errno_text(error));
    status("UNREADABLE: " + why + "; kept as " + aside.string());
}

// Reads one message; a damaged one (or one naming a sender that is no id) is
// set aside. False when there is none to print.
bool read_or_set_aside(const fs::path& inbox, const InboxEntry& entry, Message& message) {
    try {
        if (!read_message(inbox / path_of(entry.name), message)) return false;
        if (!is_valid_id(message.from))
            fail("message file " + (inbox / path_of(entry.name)).string() + " names the sender " +
                 invalid_id_reason("perch id", message.from));
        return true;
    } catch (const Failure& unreadable) {
        set_aside(inbox, entry.name, unreadable.what());
    } catch (const std::bad_alloc&) {
        set_aside(
            inbox, entry.name,
            "message file " + (inbox / path_of(entry.name)).string() + " does not fit in memory");
    }
    return false;
}

// Whether a readable normal message waits: damaged ones met on the way are set aside.
bool normal_message_waits(const fs::path& inbox, const std::vector<InboxEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.deferred) continue;
        Message message;
        if (read_or_set_aside(inbox, entry, message)) return true;
    }
    return false;
}

bool reads_as_header(std::string_view line) {
    auto start = line.find_first_not_of('>');
    return start != std::string_view::npos && line.substr(start).starts_with(text::kReplyMarker);
}

// The body as printed: header-like lines escaped, a line feed at the end.
std::string printable_body(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 1);
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto eol = body.find('\n', pos);
        auto end = eol == std::string_view::npos ? body.size() : eol + 1;
        auto line = body.substr(pos, end - pos);
        if (reads_as_header(line)) out += '>';
        out.append(line);
        pos = end;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

// The messages this poll printed whose names the inbox still showed at its
// last scan. On Windows a printed message can outlive its removal for a
// while: a file removed while another process has it open stays listed (and
// readable) until that process closes it, and one opened without delete
// sharing cannot be removed until then. Such a message is never printed
// again; its removal is tried again at each scan.
class PrintedNames {
public:
    // The entries not printed yet; forgets the names no longer listed.
    std::vector<InboxEntry> unprinted(const fs::path& inbox, std::vector<InboxEntry> entries) {
        std::set<std::string> still_listed;
        std::erase_if(entries, [&](const InboxEntry& entry) {
            if (!names_.contains(entry.name)) return false;
            still_listed.insert(entry.name);
            (void)platform::remove_file(inbox / path_of(entry.name));
            return true;
        });
        names_ = std::move(still_listed);
        return entries;
    }
    void add(const std::string& name) { names_.insert(name); }

private:
    std::set<std::string> names_;
};

// Writes every undelivered message, oldest first, and removes each one after
// it went out. Returns the number printed.
std::size_t print_batch(const fs::path& inbox, const std::vector<InboxEntry>& entries,
                        PrintedNames& printed_names) {
    std::size_t printed = 0;
    for (const auto& entry : entries) {
        Message message;
        if (!read_or_set_aside(inbox, entry, message)) continue;
        std::string out;
        try {
            out = text::kReplyMarker + message.from + "\n" + printable_body(message.body);
        } catch (const std::bad_alloc&) {
            set_aside(inbox, entry.name,
                      "message file " + (inbox / path_of(entry.name)).string() +
                          " does not fit in memory");
            continue;
        }
        if (!write_stdout(out)) fail("cannot write to standard output: " + errno_text(errno));
        printed_names.add(entry.name);
        const fs::path file = inbox / path_of(entry.name);
        if (int error = platform::remove_file(file);
            error != 0 && error != ENOENT && error != EBUSY)
            fail("cannot remove " + file.string() + ": " + errno_text(error));
        ++printed;
    }
    return printed;
}

// Whether a stop came for this poll: the marker holds the time of the stop,
// and only a stop given after the poll started ends it (an older one was
// meant for a poll that is gone). A marker whose time cannot be read counts
// by its file's time.
bool stop_requested(const fs::path& marker, unsigned long long started_ns) {
    platform::FileStatus file;
    if (platform::file_status(marker, file) != 0 || file.kind != platform::FileKind::regular)
        return false;
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(marker, 64);
    } catch (const Failure&) {
        text.reset();
    }
    if (!text) return false;
    unsigned long long stamp = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), stamp);
    if (ec == std::errc() && end == text->data() + text->size()) return stamp >= started_ns;
    return file.modified >= static_cast<long long>(started_ns / 1000000000ULL);
}

void sweep_temporaries(const fs::path& dir, const fs::path& inbox) {
    for (const auto& place : {dir, inbox}) {
        if (auto removed = remove_stale_temporaries(place, kStaleTemporaryAge); removed > 0)
            status("poll: removed " + std::to_string(removed) +
                   " temporary files left by writers that died in " + place.string());
    }
}

}  // namespace

int poll(const Args& args) {
    // A stop given after this process was started is meant for it.
    const unsigned long long started_ns = platform::process_start_ns();
    close_stdin();
    auto parsed = parse_args(args, {"--setup", "--once"}, 1, usage::kPoll);
    if (parsed.positional.empty()) usage_error(usage::kPoll, "missing <id>");
    const auto& id = require_id(parsed.positional[0], usage::kPoll);
    bool once = parsed.has("--once");
    require_stdout("poll " + id);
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

    // A setup holds the lock for a moment while it writes the record.
    std::optional<ExclusiveLock> lock;
    for (int attempt = 0;; ++attempt) {
        lock.emplace(dir, perch_files::kPollLock);
        if (lock->held() || attempt == kLockAttempts) break;
        lock.reset();
        std::this_thread::sleep_for(kLockRetry);
    }
    if (!lock->held()) fail("POLL_BUSY:" + id + ": another poll is already waiting on this perch");
    auto stop_marker = dir / perch_files::kStopMarker;
    register_perch(dir, id, platform::own_pid(), session, state);
    platform::ignore_broken_pipe();
    sweep_temporaries(dir, inbox);
    unsigned long long swept_ns = platform::wall_clock_ns();

    PrintedNames printed;
    DirectoryWatch watch;
    watch.add(inbox);
    watch.add(dir);
    for (;;) {
        if (stop_requested(stop_marker, started_ns)) {
            status("STOPPED:" + id);
            return 0;
        }
        auto entries = printed.unprinted(inbox, scan_inbox(inbox));
        if (normal_message_waits(inbox, entries)) {
            if (print_batch(inbox, entries, printed) > 0 && once) return 0;
            continue;
        }
        watch.wait(kRescanMs);
        if (platform::wall_clock_ns() - swept_ns >= kSweepEveryNs) {
            sweep_temporaries(dir, inbox);
            swept_ns = platform::wall_clock_ns();
        }
    }
}

}  // namespace zeb::commands
