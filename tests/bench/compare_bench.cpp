// Two zeb builds side by side on large states, in one run: `poll <id> --once`
// over an inbox of N messages and `list --all` over N perches, each the
// median of R runs taken in turns (old, new, old, new, ...), and the ratio
// new/old; with --strace, the system calls per printed message of each poll
// (strace -c -f over one poll of the N messages, total calls / N).
//
// The states are written as files in the layout both builds read (as the
// end-to-end fixtures do), so no build lays them out for the other: a perch
// is zebery/<id>/ with inbox/, an empty ready marker and a one-line info.json
// naming this process as its live listener; a message is
// inbox/<unique name>.n holding a JSON header line and the body. Each poll
// gets a fresh copy of its inbox. Every run must exit 0 and show all N.
//
// Usage: compare_bench OLD_ZEB NEW_ZEB [--count N] [--runs R] [--strace PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_exit.hpp"
#include "files.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::die;
using bench::or_die;

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// zebery/<id> below the state root, with its inbox, ready marker and record.
fs::path lay_out_perch(const fs::path& root, const std::string& id, const std::string& started) {
    fs::path dir = root / "zebery" / id;
    or_die(harness::create_directories(dir / "inbox"), "cannot create " + dir.string());
    or_die(harness::write_file(dir / "ready", ""), "cannot write the ready marker");
    or_die(harness::write_file(dir / "info.json",
                               "{\"zeb_id\":\"" + id + "\",\"pid\":" + std::to_string(::getpid()) +
                                   ",\"mode\":\"listen\",\"started\":\"" + started +
                                   "\",\"session_id\":\"\",\"state\":\"listener\"}\n"),
           "cannot write the record");
    return dir;
}

constexpr const char* kSender = "bencher";

// N messages from kSender, oldest first by name, as a delivery writes them.
void fill_inbox(const fs::path& inbox, std::size_t count, const std::string& time) {
    const std::string header = std::string("{\"deferred\":false,\"from\":\"") + kSender +
                               "\",\"time\":\"" + time + "\"}\n";
    const long long base_ns = 1'700'000'000'000'000'000LL;
    char name[96];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%020lld-%d-%06zu-%08zx.n",
                      base_ns + static_cast<long long>(i) * 1000, static_cast<int>(::getpid()), i,
                      i * 2654435761U & 0xffffffffU);
        or_die(harness::write_file(inbox / name, header + "message " + std::to_string(i) + "\n"),
               "cannot write a message");
    }
}

std::size_t lines_starting(const std::string& text, std::string_view prefix) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) ++count;
    return count;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

struct Build {
    const char* label;
    std::string zeb;
    std::vector<double> poll_seconds;
    std::vector<double> list_seconds;
    std::optional<double> calls_per_message;
};

class Bench {
public:
    Bench(const fs::path& base, std::size_t count) : base_(base), count_(count) {
        lay_out_list_state();
    }

    // One poll --once over a fresh inbox of N messages; its seconds.
    double poll(const Build& build) {
        const fs::path root = fresh_poll_state();
        const auto start = Clock::now();
        const harness::ToolRunResult result =
            run(command(build.zeb, root, {"poll", "target", "--once"}), build, "poll --once");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        expect_all_printed(build, result, root);
        return seconds;
    }

    // One list --all over the N perches; its seconds.
    double list(const Build& build) const {
        const auto start = Clock::now();
        const harness::ToolRunResult result =
            run(command(build.zeb, list_root(), {"list", "--all"}), build, "list --all");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::size_t shown = lines_starting(result.stderr_bytes, "ACTIVE:");
        if (shown != count_)
            die(std::string(build.label) + " list --all showed " + std::to_string(shown) +
                " active perches of " + std::to_string(count_));
        return seconds;
    }

    // System calls of one poll --once over N messages, all its threads and
    // children counted, divided by N.
    double calls_per_message(const Build& build, const std::string& strace) {
        const fs::path root = fresh_poll_state();
        const fs::path summary = base_ / "strace.txt";
        harness::Command traced(strace);
        traced
            .args({"-c", "-f", "-o", summary.string(), "--", build.zeb, "poll", "target", "--once"})
            .env("VRK_HOME", root.string())
            .env_remove("ZEB_SESSION_ID");
        const harness::ToolRunResult result = run(traced, build, "strace of poll --once");
        expect_all_printed(build, result, root);
        // The last line of the table: "100.00 SECONDS USECS/CALL CALLS [ERRORS] total".
        const std::string table = or_die(harness::read_file(summary), "cannot read strace's table");
        std::istringstream lines(table);
        std::optional<long long> calls;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;) words.push_back(word);
            if (words.size() >= 5 && words.back() == "total") calls = std::atoll(words[3].c_str());
        }
        if (!calls || *calls <= 0) die("no total in strace's table:\n" + table);
        return static_cast<double>(*calls) / static_cast<double>(count_);
    }

private:
    [[nodiscard]] fs::path list_root() const { return base_ / "list"; }

    void lay_out_list_state() const {
        const std::string started = utc_now();
        for (std::size_t i = 0; i < count_; ++i)
            (void)lay_out_perch(list_root(), "p" + std::to_string(i), started);
    }

    fs::path fresh_poll_state() {
        fs::path root = base_ / ("poll-" + std::to_string(polls_++));
        const std::string now = utc_now();
        fill_inbox(lay_out_perch(root, "target", now) / "inbox", count_, now);
        return root;
    }

    void expect_all_printed(const Build& build, const harness::ToolRunResult& result,
                            const fs::path& root) const {
        const std::size_t printed =
            lines_starting(result.stdout_bytes, std::string("__REPLY_TO__:") + kSender);
        if (printed != count_)
            die(std::string(build.label) + " poll --once printed " + std::to_string(printed) +
                " messages of " + std::to_string(count_));
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "zebery/target/inbox", ec))
            if (!entry.path().filename().string().starts_with("."))
                die(std::string(build.label) + " poll --once left " + entry.path().string());
        fs::remove_all(root, ec);
    }

    static harness::Command command(const std::string& zeb, const fs::path& root,
                                    std::initializer_list<std::string_view> args) {
        harness::Command command(zeb);
        command.args(args).env("VRK_HOME", root.string()).env_remove("ZEB_SESSION_ID");
        return command;
    }

    static harness::ToolRunResult run(const harness::Command& command, const Build& build,
                                      const std::string& what) {
        harness::ToolRunResult result =
            or_die(harness::run_one_shot(command), std::string(build.label) + " " + what);
        if (result.exit_code() != 0)
            die(std::string(build.label) + " " + what + " exited " +
                std::to_string(result.exit_code()) + ": " + result.stderr_bytes.substr(0, 2000));
        return result;
    }

    fs::path base_;
    std::size_t count_;
    int polls_ = 0;
};

std::size_t positive(const char* text, const char* what) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value == 0) die(std::string("bad ") + what + ": " + text);
    return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        die("usage: compare_bench OLD_ZEB NEW_ZEB [--count N] [--runs R] [--strace PATH]");
    Build old_build{"old", argv[1], {}, {}, {}};
    Build new_build{"new", argv[2], {}, {}, {}};
    std::size_t count = 10'000;
    std::size_t runs = 5;
    std::string strace;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) die("missing value after " + option);
        const char* value = argv[++i];
        if (option == "--count")
            count = positive(value, "count");
        else if (option == "--runs")
            runs = positive(value, "runs");
        else if (option == "--strace")
            strace = value;
        else
            die("unknown option " + option);
    }

    const harness::TempDir base =
        or_die(harness::TempDir::create("zeb-compare-bench-"), "temporary directory");
    std::cerr << "laying out " << count << " perches\n";
    Bench bench(base.path(), count);
    // One untimed run of each first: the executables and the state in the
    // page cache for both.
    for (const Build* build : {&old_build, &new_build}) {
        (void)bench.poll(*build);
        (void)bench.list(*build);
    }
    for (std::size_t r = 0; r < runs; ++r) {
        for (Build* build : {&old_build, &new_build}) {
            build->poll_seconds.push_back(bench.poll(*build));
            build->list_seconds.push_back(bench.list(*build));
        }
    }
    if (!strace.empty())
        for (Build* build : {&old_build, &new_build})
            build->calls_per_message = bench.calls_per_message(*build, strace);

    std::printf("median of %zu runs each, taken in turns; N = %zu\n", runs, count);
    std::printf("%-36s %10s %10s %12s\n", "", "old, ms", "new, ms", "new/old");
    const auto row = [](const char* name, const std::vector<double>& old_s,
                        const std::vector<double>& new_s) {
        const double o = median(old_s);
        const double n = median(new_s);
        std::printf("%-36s %10.1f %10.1f %11.2fx\n", name, o * 1000, n * 1000, n / o);
    };
    std::string poll_name = "poll <id> --once, inbox of " + std::to_string(count);
    std::string list_name = "list --all, " + std::to_string(count) + " perches";
    row(poll_name.c_str(), old_build.poll_seconds, new_build.poll_seconds);
    row(list_name.c_str(), old_build.list_seconds, new_build.list_seconds);
    if (old_build.calls_per_message && new_build.calls_per_message)
        std::printf("%-36s %10.1f %10.1f %11.2fx\n", "system calls per printed message",
                    *old_build.calls_per_message, *new_build.calls_per_message,
                    *new_build.calls_per_message / *old_build.calls_per_message);
    return 0;
}
