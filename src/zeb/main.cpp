// zeb: messaging between agent sessions. This file only dispatches.
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "os_text.hpp"
#include "store/errors.hpp"
#include "store/ids.hpp"
#include "store/platform.hpp"

namespace {

// One row per subcommand: the name matched against the first argument, the handler, and the usage
// text printed for "<name> --help".
struct CommandEntry {
    std::string_view name;
    int (*run)(const zeb::commands::Args&);
    const char* usage;
};

constexpr CommandEntry kCommands[] = {
    {"setup", zeb::commands::setup, zeb::commands::usage::kSetup},
    {"deliver", zeb::commands::deliver, zeb::commands::usage::kDeliver},
    {"send", zeb::commands::send, zeb::commands::usage::kSend},
    {"reply", zeb::commands::reply, zeb::commands::usage::kReply},
    {"stop", zeb::commands::stop, zeb::commands::usage::kStop},
    {"list", zeb::commands::list, zeb::commands::usage::kList},
    {"poll", zeb::commands::poll, zeb::commands::usage::kPoll},
    {"session-resume", zeb::commands::session_resume, zeb::commands::usage::kSessionResume},
    {"cleanup-session", zeb::commands::cleanup_session, zeb::commands::usage::kCleanupSession},
    {"reboot", zeb::commands::reboot, zeb::commands::usage::kReboot},
    {"live", zeb::commands::live, zeb::commands::usage::kLive},
    {"hook-subagent-start", zeb::commands::hook_subagent_start, zeb::commands::usage::kHook},
    {"doctor", zeb::commands::doctor, zeb::commands::usage::kDoctor},
};

}  // namespace

int main(int argc, char** argv) {
    using namespace zeb;
    // Noted before any other work. Stop markers are compared against this start time by a poll.
    commands::note_program_start();
    platform::prepare_standard_streams();
    const std::vector<std::string> args = program_arguments(argc, argv);
    // No arguments at all: usage goes to the status stream and the exit code is kExitUsage.
    if (args.empty()) {
        commands::status(commands::general_usage());
        return kExitUsage;
    }
    // Top-level help goes to standard output and exits 0, or exits 1 when that write fails.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        return commands::write_stdout(commands::general_usage()) ? kExitOk : kExitFailure;
    }
    try {
        for (const auto& command : kCommands) {
            if (command.name == args[0]) {
                // Per-command help is given only when --help or -h is the sole argument after the
                // name. Anything else, such as "send --help x", goes to the handler.
                if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
                    return commands::write_stdout(std::string("Usage: ") + command.usage + "\n")
                               ? kExitOk
                               : kExitFailure;
                }
                // The handler receives the arguments without the command name.
                return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
            }
        }
        // The unknown name is printed through shown_safely rather than as given.
        commands::status(commands::general_usage() + "\nunknown command '" + shown_safely(args[0]) +
                         "'");
        return kExitUsage;
    } catch (const Failure& failure) {
        commands::status(failure.what());
        return failure.exit_code();
    } catch (const std::exception& error) {
        commands::status(std::string("zeb: ") + error.what());
        return kExitFailure;
    }
}
