/*
 * Shared machinery for the commands: the full usage text, splitting flags from positionals, id
 * checks, resolving the caller's own perch, and output to the standard streams. Errors leave by
 * throwing Failure: usage_error with kExitUsage (2), and fail for the others. Two file-level
 * values carry state across calls. started_ns must be set by note_program_start before
 * program_start_ns is asked. status_failed records that a status line was lost and stays set for
 * the rest of the run.
 */
#include "common.hpp"

#include <cstdio>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/inbox.hpp"
#include "../store/platform.hpp"
#include "../store/session.hpp"

namespace zeb::commands {

std::string general_usage() {
    std::string text = "Usage: zeb <command> [<args>]\n\nCommands:\n";
    // Every command's usage line, indented two spaces, one per line, in this fixed order; kLive
    // itself spans three lines joined at compile time.
    for (const char* line :
         {usage::kSetup, usage::kDeliver, usage::kSend, usage::kReply, usage::kStop, usage::kList,
          usage::kPoll, usage::kSessionResume, usage::kCleanupSession, usage::kReboot, usage::kLive,
          usage::kHook, usage::kDoctor}) {
        text += "  ";
        text += line;
        text += '\n';
    }
    text += "\nState root: ";
    text += kStateRootRule;
    text += ".\nYour own id defaults to the perch that ZEB_SESSION_ID maps to.\n";
    text += kIdRule;
    // kMaxBodyText is a plain C string, so it is wrapped in std::string to be joined to the
    // literals with +.
    text +=
        "\n"
        "Exit status: 0 when the command did what it says, 1 when it failed, 2 for a\n"
        "command line it does not accept. deliver, send and reply exit 0 only when the\n"
        "message was delivered, and never deliver when they exit otherwise. poll,\n"
        "list, session-resume, doctor and live psyche-download exit 1 when their\n"
        "output cannot be written (a poll then leaves the message in the inbox). A\n"
        "status line that cannot be written after a change was made does not change\n"
        "the exit status. list, stop --all, session-resume and doctor handle every\n"
        "perch on its own: a stray or damaged entry is named on standard error and\n"
        "passed over, the others are handled, and the exit status is then 1.\n"
        "\n"
        "Message bodies: at most " +
        std::string(kMaxBodyText) +
        "; a larger one is refused\n"
        "and nothing is delivered. poll prints each message as the line\n"
        "__REPLY_TO__:<sender> and the body, ending in a line feed. A body line that\n"
        "begins with any number of '>' and then __REPLY_TO__: is printed with one more\n"
        "'>' in front; removing one '>' from such lines gives the body back. poll\n"
        "claims messages before it prints them (an inbox it cannot change prints\n"
        "nothing) and removes them after; SIGTERM, SIGINT and SIGHUP wait from the\n"
        "claim to the removal. A message file that is damaged, larger than the limit\n"
        "or not a regular file is moved aside as .unreadable-<name>; one that cannot\n"
        "be read for the moment (permission, descriptors or memory short) stays in\n"
        "the inbox and is named: poll --once then exits 1, a waiting poll tries again\n"
        "at its next rescan (once a second).\n"
        "\n"
        "Below the state root zeb opens only regular files and directories and follows\n"
        "no symbolic link; anything else there is a damaged entry. The root itself is\n"
        "found as the system resolves its path (links, . and .. included). Temporary\n"
        "files (.tmp-*) left by a writer that died are removed by poll from its perch\n"
        "once they are an hour old; doctor reports any it finds, with their size.\n"
        "\n"
        "A stop is obeyed by a poll whose program started before it, and by no later\n"
        "one; stop writes its marker before it removes the ready marker.\n";
    return text;
}

void usage_error(std::string_view usage_line, const std::string& reason) {
    throw Failure(kExitUsage, "Usage: " + std::string(usage_line) + "\n" + reason);
}

ParsedArgs parse_args(const std::vector<std::string>& args,
                      const std::set<std::string>& known_flags, std::size_t max_positional,
                      std::string_view usage_line) {
    ParsedArgs parsed;
    for (const auto& arg : args) {
        // Any argument starting with '-', a lone '-' included, is treated as an option and must be
        // in known_flags; an empty argument counts as positional. Repeated flags collapse into the
        // set, and flags may come before, between or after positionals.
        if (!arg.empty() && arg.front() == '-') {
            if (!known_flags.count(arg))
                usage_error(usage_line, "unknown option '" + shown_safely(arg) + "'");
            parsed.flags.insert(arg);
        } else {
            parsed.positional.push_back(arg);
        }
    }
    // The first surplus positional is named: with max_positional 2 and the arguments a b c, the
    // error quotes c.
    if (parsed.positional.size() > max_positional)
        usage_error(usage_line, "unexpected argument '" +
                                    shown_safely(parsed.positional[max_positional]) + "'");
    return parsed;
}

const std::string& require_id(const std::string& id, std::string_view usage_line) {
    // Unlike usage_error, this puts the reason first and the usage line after it on its own
    // indented line.
    if (!is_valid_id(id))
        throw Failure(kExitUsage, "Usage: " + invalid_id_reason("perch id", id) + "\n  " +
                                      std::string(usage_line));
    return id;
}

std::string resolve_self(const StateRoot& root, const std::optional<std::string>& explicit_id,
                         std::string_view usage_line, std::string_view hint) {
    // An explicit id wins and is only validated. Otherwise ZEB_SESSION_ID is looked up in the
    // session map only when the root is readable, so an absent root ends in the same failure as an
    // unmapped session.
    if (explicit_id) return require_id(*explicit_id, usage_line);
    if (auto session = session_id_from_environment()) {
        if (root.exists_for_reading()) {
            if (auto id = read_session_map(root, *session)) return *id;
        }
    }
    fail(std::string(text::kCouldNotDetermine) +
         ": no id given and ZEB_SESSION_ID names no registered perch. Pass your id: " +
         std::string(hint));
}

Perch require_perch(const StateRoot& root, const std::string& id) {
    // A missing root and an unregistered id give the same NO_PERCH text, which other programs
    // search for.
    if (!root.exists_for_reading()) fail(text::kNoPerch + id);
    auto dir = root.registered_perch(id);
    if (!dir) fail(text::kNoPerch + id);
    HeldDir inbox = dir->make_dir(perch_files::kInbox);
    return Perch{std::move(*dir), std::move(inbox)};
}

namespace {
unsigned long long started_ns = 0;
}  // namespace

void note_program_start() {
    // Called from main first thing; until then started_ns is 0, and that is the value
    // platform::program_start_ns receives.
    started_ns = platform::wall_clock_ns();
}

unsigned long long program_start_ns() {
    return platform::program_start_ns(started_ns);
}

namespace {
bool status_failed = false;
}  // namespace

void status(std::string_view line) {
    std::string text(line);
    text += '\n';
    // A stream closed at start counts as a failed write without one being attempted. status_failed
    // is never reset, so a single lost line makes status_written false for the whole run.
    if (platform::standard_stream_was_closed(platform::kStderr) ||
        !write_all(platform::kStderr, text))
        status_failed = true;
}

bool status_written() {
    return !status_failed;
}

bool write_stdout(std::string_view bytes) {
    // Unlike status, this leaves no lasting flag: each caller decides what a false return means.
    if (platform::standard_stream_was_closed(platform::kStdout)) return false;
    return write_all(platform::kStdout, bytes);
}

void require_stdout(std::string_view command) {
    if (platform::standard_stream_was_closed(platform::kStdout))
        fail(std::string(command) + ": standard output is closed; nothing done");
}

void close_stdin() {
    platform::detach_stdin();
}

std::string read_body() {
    // A result longer than kMaxBody means the input went past the limit. The check comes before
    // anything is delivered, so an oversized body leaves every inbox untouched.
    auto body = read_stream_capped(platform::kStdin, kMaxBody, "standard input");
    if (body.size() > kMaxBody)
        fail(std::string("message body larger than ") + kMaxBodyText + "; nothing delivered");
    return body;
}

}  // namespace zeb::commands
