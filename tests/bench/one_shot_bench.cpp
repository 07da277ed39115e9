// What one harness::run_one_shot costs beside a bare posix_spawn + waitpid of
// the same do-nothing tool: the price of the harness's explicit environment,
// its three pipes, the drain of both outputs and the wait.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <string>

#include "process.hpp"

extern char** environ;

namespace {

const char* const kTool = "/bin/true";

void bare_posix_spawn(benchmark::State& state) {
    std::string program = kTool;
    char* argv[] = {program.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, kTool, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the tool did not exit 0");
            break;
        }
    }
}
BENCHMARK(bare_posix_spawn)->UseRealTime();

void harness_run_one_shot(benchmark::State& state) {
    const harness::Command command(kTool);
    for (auto _ : state) {
        harness::Expected<harness::ToolRunResult> result = harness::run_one_shot(command);
        if (!result.ok() || result.value().exit_code() != 0) {
            state.SkipWithError("run_one_shot did not see the tool exit 0");
            break;
        }
        benchmark::DoNotOptimize(result.value().stdout_bytes.data());
    }
}
BENCHMARK(harness_run_one_shot)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
