#include "common.hpp"

#include <cstdio>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/platform.hpp"
#include "../store/session.hpp"

namespace zeb::commands {

std::string general_usage() {
    std::string text = "Usage: zeb <command> [<args>]\n\nCommands:\n";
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
        if (!arg.empty() && arg.front() == '-') {
            if (!known_flags.count(arg))
                usage_error(usage_line, "unknown option '" + shown_safely(arg) + "'");
            parsed.flags.insert(arg);
        } else {
            parsed.positional.push_back(arg);
        }
    }
    if (parsed.positional.size() > max_positional)
        usage_error(usage_line, "unexpected argument '" +
                                    shown_safely(parsed.positional[max_positional]) + "'");
    return parsed;
}

const std::string& require_id(const std::string& id, std::string_view usage_line) {
    if (!is_valid_id(id))
        throw Failure(kExitUsage, "Usage: " + invalid_id_reason("perch id", id) + "\n  " +
                                      std::string(usage_line));
    return id;
}

std::string resolve_self(const StateRoot& root, const std::optional<std::string>& explicit_id,
                         std::string_view usage_line, std::string_view hint) {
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

void require_perch(const StateRoot& root, const std::string& id) {
    if (!root.exists_for_reading() || !root.perch_exists(id)) fail(text::kNoPerch + id);
}

void status(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(platform::kStderr, text);
}

void close_stdin() {
    platform::detach_stdin();
}

std::string read_stdin() {
    return read_fd_capped(platform::kStdin, static_cast<std::size_t>(-2));
}

}  // namespace zeb::commands
