// zeb: messaging between agent sessions. This file only dispatches.
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "store/errors.hpp"
#include "store/fs.hpp"
#include "store/ids.hpp"

namespace {

struct CommandEntry {
    std::string_view name;
    int (*run)(const zeb::commands::Args&);
};

constexpr CommandEntry kCommands[] = {
    {"setup", zeb::commands::setup},
    {"deliver", zeb::commands::deliver},
    {"send", zeb::commands::send},
    {"reply", zeb::commands::reply},
    {"stop", zeb::commands::stop},
    {"list", zeb::commands::list},
    {"poll", zeb::commands::poll},
    {"session-resume", zeb::commands::session_resume},
    {"cleanup-session", zeb::commands::cleanup_session},
    {"reboot", zeb::commands::reboot},
    {"live", zeb::commands::live},
    {"hook-subagent-start", zeb::commands::hook_subagent_start},
    {"doctor", zeb::commands::doctor},
};

}  // namespace

int main(int argc, char** argv) {
    using namespace zeb;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        commands::status(commands::general_usage());
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        write_all(STDOUT_FILENO, commands::general_usage());
        return kExitOk;
    }
    try {
        for (const auto& command : kCommands) {
            if (command.name == args[0]) {
                return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
            }
        }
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
