// One entry point per command; each gets the arguments after the command word
// and returns the exit code (or throws a Failure carrying it).
#pragma once

#include <string>
#include <vector>

namespace zeb::commands {

using Args = std::vector<std::string>;

int setup(const Args& args);
int deliver(const Args& args);
int send(const Args& args);
int reply(const Args& args);
int stop(const Args& args);
int list(const Args& args);
int poll(const Args& args);
int session_resume(const Args& args);
int cleanup_session(const Args& args);
int reboot(const Args& args);
int live(const Args& args);
int hook_subagent_start(const Args& args);
int doctor(const Args& args);

}  // namespace zeb::commands
