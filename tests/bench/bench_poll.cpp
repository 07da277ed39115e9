// Poll latency and idle cost of a zeb: the time from the end of a normal
// `send` to the exit of a waiting `poll --once`, over many repetitions, and
// the CPU time a poll uses while it waits with nothing to do.
//
// Usage: bench_poll <zeb> [repetitions] [idle seconds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_exit.hpp"
#include "files.hpp"
#include "proc_stat.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::die;
using bench::or_die;

class Bench {
public:
    Bench(std::string zeb, const fs::path& dir) : zeb_(std::move(zeb)), dir_(dir) {}

    // Starts zeb with its outputs on the null device and stdin from `in`
    // (the null device when empty).
    [[nodiscard]] harness::Child start(std::initializer_list<std::string_view> args,
                                       const fs::path& in = {}) const {
        harness::Command command(zeb_);
        command.args(args)
            .env_clear()
            .env("PATH", "/usr/bin:/bin")
            .env("HOME", dir_.string())
            .env("VRK_HOME", (dir_ / "root").string())
            .std_out(harness::Stdio::null)
            .std_err(harness::Stdio::null);
        if (in.empty())
            command.std_in(harness::Stdio::null);
        else
            command.std_in(in);
        return or_die(harness::Child::spawn(command), "cannot start zeb");
    }

    // The exit code of a finished run.
    static int finish(harness::Child& child) {
        return or_die(child.wait(), "cannot wait for zeb").exit_code();
    }

    int run(std::initializer_list<std::string_view> args, const fs::path& in = {}) const {
        harness::Child child = start(args, in);
        return finish(child);
    }

private:
    std::string zeb_;
    fs::path dir_;
};

std::string text_of(const fs::path& path) {
    harness::Expected<std::string> bytes = harness::read_file(path);
    return bytes.ok() ? std::move(bytes).value() : std::string();
}

// Waits until the perch's record names the poll, then a little longer so that
// the poll sits in its wait.
void wait_until_waiting(const fs::path& info, const harness::Child& poll) {
    const std::string needle = "\"pid\":" + std::to_string(poll.id()) + ",";
    while (text_of(info).find(needle) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// utime + stime of a process, in clock ticks.
long long cpu_ticks(int pid) {
    const std::optional<harness::ProcStat> stat = harness::read_proc_stat(pid);
    if (!stat) die("cannot read the stat of process " + std::to_string(pid));
    return stat->user_ticks + stat->system_ticks;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_poll <zeb> [repetitions] [idle seconds]\n");
        return 2;
    }
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 200;
    const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const harness::TempDir dir =
        or_die(harness::TempDir::create("bench-poll-"), "temporary directory");
    const Bench bench(argv[1], dir.path());
    const fs::path info = dir.path() / "root/zebery/bench/info.json";
    const fs::path body = dir.path() / "body";
    or_die(harness::write_file(body, "ping\n"), "cannot write the message");

    (void)bench.run({"setup", "bench"});
    std::vector<double> latencies_ms;
    for (int i = 0; i < repetitions; ++i) {
        harness::Child poll = bench.start({"poll", "bench", "--once"});
        wait_until_waiting(info, poll);
        if (bench.run({"send", "bench", "bencher"}, body) != 0) die("send failed");
        const auto sent = Clock::now();
        if (Bench::finish(poll) != 0) die("poll failed");
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) {
        return latencies_ms[static_cast<std::size_t>(q *
                                                     static_cast<double>(latencies_ms.size() - 1))];
    };
    std::printf("send end -> poll exit over %d runs: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                repetitions, at(0.5), at(0.9), latencies_ms.back());

    harness::Child idle = bench.start({"poll", "bench"});
    wait_until_waiting(info, idle);
    const long long before = cpu_ticks(idle.id());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long long after = cpu_ticks(idle.id());
    std::printf(
        "idle poll over %d s: %lld clock ticks of CPU time (%.1f ms at %ld ticks/s)\n",
        idle_seconds, after - before,
        1000.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)),
        sysconf(_SC_CLK_TCK));
    (void)bench.run({"stop", "bench"});
    (void)Bench::finish(idle);
    return 0;
}
