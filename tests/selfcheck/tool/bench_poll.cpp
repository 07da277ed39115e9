// Poll latency and idle cost of a zeb: the time from the end of a normal
// `send` to the exit of a waiting `poll --once`, over many repetitions, and
// the CPU time a poll uses while it waits with nothing to do.
//
// Usage: bench_poll <zeb> [repetitions] [idle seconds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// g_zeb is both the path of the binary that is spawned and argv[0]. g_env is the whole environment
// of every child. main sets both before the first start.
std::string g_zeb;
std::vector<std::string> g_env;

// Spawns zeb with the given arguments. Standard input comes from `in`, and standard output and
// standard error go to /dev/null, so child output costs no pipe handling. Any spawn failure ends
// the benchmark with exit 1.
pid_t start(const std::vector<std::string>& args, const char* in = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // owned holds the strings, so the data() pointers in argv stay valid until posix_spawn
    // returns.
    std::vector<std::string> owned = {g_zeb};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& var : g_env) envp.push_back(var.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, g_zeb.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Retries waitpid whenever it fails, for example on EINTR. Returns the exit status, or -1 when the
// child did not exit normally.
int finish(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the perch's record names the poll, then a little longer so that
// the poll sits in its wait.
void wait_until_waiting(const fs::path& info, pid_t poll) {
    // The trailing comma keeps pid 12 from matching a record that holds 123.
    std::string needle = "\"pid\":" + std::to_string(poll) + ",";
    while (slurp(info).find(needle) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The extra 20 ms lets the poll move from writing its record into its actual wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // rfind finds the last ')', so a command name with spaces or parentheses cannot shift the
    // fields. Adding 2 skips ") ", and the stream then starts at field 3, so the counter i starts
    // at 3.
    auto rest = stat.substr(stat.rfind(')') + 2);
    std::istringstream fields(rest);
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        // In /proc/[pid]/stat, field 14 is utime and field 15 is stime.
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_poll <zeb> [repetitions] [idle seconds]\n");
        return 2;
    }
    g_zeb = argv[1];
    int repetitions = argc > 2 ? std::atoi(argv[2]) : 200;
    int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory.
    char pattern[] = "/tmp/bench-poll-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    fs::path dir = pattern;
    // The children see only these variables. HOME and VRK_HOME point inside the temporary
    // directory, so no real state is touched.
    g_env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "VRK_HOME=" + (dir / "root").string()};
    fs::path info = dir / "root/zebery/bench/info.json";
    fs::path body = dir / "body";
    std::ofstream(body) << "ping\n";

    finish(start({"setup", "bench"}));
    std::vector<double> latencies_ms;
    for (int i = 0; i < repetitions; ++i) {
        pid_t poll = start({"poll", "bench", "--once"});
        wait_until_waiting(info, poll);
        // The send reads its body from the file holding "ping\n".
        if (finish(start({"send", "bench", "bencher"}, body.c_str())) != 0) return 1;
        // The clock is read after send has been reaped, so each sample runs from the end of the
        // send to the poll's exit as seen by waitpid.
        auto sent = Clock::now();
        if (finish(poll) != 0) return 1;
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // at(q) picks a nearest-rank sample. With 200 runs, at(0.9) reads index floor(0.9 × 199) = 179
    // and at(0.5) reads index 99.
    auto at = [&](double q) {
        return latencies_ms[static_cast<std::size_t>(q *
                                                     static_cast<double>(latencies_ms.size() - 1))];
    };
    std::printf("send end -> poll exit over %d runs: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                repetitions, at(0.5), at(0.9), latencies_ms.back());

    // Without --once the poll keeps waiting, so its CPU time can be sampled while it is idle.
    pid_t idle = start({"poll", "bench"});
    wait_until_waiting(info, idle);
    long before = cpu_ticks(idle);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    long after = cpu_ticks(idle);
    // Ticks are converted through _SC_CLK_TCK. For example, 3 ticks at 100 ticks/s print as 30.0
    // ms.
    std::printf(
        "idle poll over %d s: %ld clock ticks of CPU time (%.1f ms at %ld ticks/s)\n", idle_seconds,
        after - before,
        1000.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)),
        sysconf(_SC_CLK_TCK));
    // Stop is sent first so that the idle poll exits and can be reaped.
    finish(start({"stop", "bench"}));
    finish(idle);
    fs::remove_all(dir);
    return 0;
}
