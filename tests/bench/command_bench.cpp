// The cost of single zeb commands as the state grows: setup and list against
// 100 / 1,000 / 10,000 perches, deliver and poll --once against inboxes of as
// many messages. The state roots are laid out by running the tool itself, so
// any zeb can be measured; a poll drains its inbox, so each poll runs on a
// fresh copy of the laid-out root and only the poll is timed.
//
// Usage: command_bench ZEB [REPETITIONS] [SIZES...]
// Prints the median wall time of each command per size and the ratios from
// one size to the next: about 1 means independent of the size, at most the
// ratio of the sizes means linear at most.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_exit.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::die;

class Bench {
public:
    explicit Bench(std::string tool) : tool_(std::move(tool)) {}

    [[nodiscard]] harness::Command command(const fs::path& root,
                                           std::initializer_list<std::string_view> args) const {
        harness::Command command(tool_);
        command.args(args).env("VRK_HOME", root.string()).env_remove("ZEB_SESSION_ID");
        return command;
    }

    // Runs the command and requires exit code 0.
    static harness::ToolRunResult run(const harness::Command& command, const std::string& what) {
        harness::Expected<harness::ToolRunResult> result = harness::run_one_shot(command);
        if (!result.ok()) die(what + ": " + result.error().description);
        if (result.value().exit_code() != 0)
            die(what + " exited " + std::to_string(result.value().exit_code()) + ": " +
                result.value().stderr_bytes);
        return std::move(result).value();
    }

    // Seconds of one run of the command.
    static double timed(const harness::Command& command, const std::string& what) {
        const auto start = Clock::now();
        (void)run(command, what);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    std::string tool_;
};

// prefix followed by n in decimal.
std::string numbered(std::string_view prefix, std::size_t n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// Runs job(i) for i in [from, to) on every processor.
void in_parallel(std::size_t from, std::size_t to, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{from};
    std::vector<std::thread> threads;
    const unsigned count = std::max(2U, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < count; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < to; i = next++) job(i);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (std::string_view(text).substr(at, end - at).starts_with(prefix)) ++count;
        at = end + 1;
    }
    return count;
}

struct Row {
    std::string name;
    std::vector<double> seconds;  // one median per size
    bool flat = false;            // expected not to grow with the size
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: command_bench ZEB [REPETITIONS] [SIZES...]");
    const Bench bench(argv[1]);
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
    std::vector<std::size_t> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {100, 1000, 10000};
    std::sort(sizes.begin(), sizes.end());

    harness::Expected<harness::TempDir> made = harness::TempDir::create("zeb-command-bench-");
    if (!made.ok()) die("temporary directory: " + made.error().description);
    const harness::TempDir base = std::move(made).value();
    const fs::path perches = base.path() / "perches";
    const fs::path inbox = base.path() / "inbox";
    const fs::path copy = base.path() / "poll-copy";

    Row help{"zeb --help (start-up)", {}, true};
    Row setup{"setup (N perches)", {}, true};
    Row list{"list (N perches)", {}, false};
    Row deliver{"deliver (inbox of N)", {}, true};
    Row poll{"poll --once (inbox of N)", {}, false};

    (void)Bench::run(bench.command(inbox, {"setup", "target"}), "setup target");
    std::size_t laid = 0;
    std::size_t extra_setups = 0;
    std::size_t extra_messages = 0;
    for (const std::size_t size : sizes) {
        std::cerr << "laying out " << size << " perches and messages\n";
        in_parallel(laid, size, [&](std::size_t i) {
            const std::string id = numbered("p", i);
            (void)Bench::run(bench.command(perches, {"setup", id}), "setup " + id);
            (void)Bench::run(bench.command(inbox, {"deliver", "target", "sender"})
                                 .stdin_text(numbered("message ", i) + "\n"),
                             numbered("deliver ", i));
        });
        laid = size;

        std::vector<double> samples;
        for (int r = 0; r < reps; ++r)
            samples.push_back(Bench::timed(bench.command(perches, {"--help"}), "zeb --help"));
        help.seconds.push_back(median(samples));

        samples.clear();
        for (int r = 0; r < reps; ++r) {
            const std::string id = numbered("s", extra_setups++);
            samples.push_back(Bench::timed(bench.command(perches, {"setup", id}), "setup " + id));
        }
        setup.seconds.push_back(median(samples));

        samples.clear();
        for (int r = 0; r < reps; ++r) {
            const auto start = Clock::now();
            const harness::ToolRunResult listed =
                Bench::run(bench.command(perches, {"list"}), "list");
            samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            const std::size_t shown = count_lines_starting(listed.stderr_bytes, "ACTIVE:");
            if (shown != size + extra_setups)
                die("list showed " + std::to_string(shown) + " active perches, expected " +
                    std::to_string(size + extra_setups));
        }
        list.seconds.push_back(median(samples));

        samples.clear();
        for (int r = 0; r < reps; ++r) {
            samples.push_back(Bench::timed(
                bench.command(inbox, {"deliver", "target", "sender"}).stdin_text("message extra\n"),
                "deliver"));
            ++extra_messages;
        }
        deliver.seconds.push_back(median(samples));

        samples.clear();
        for (int r = 0; r < std::max(3, reps / 2); ++r) {
            fs::remove_all(copy);
            fs::copy(inbox, copy, fs::copy_options::recursive);
            const auto start = Clock::now();
            const harness::ToolRunResult polled =
                Bench::run(bench.command(copy, {"poll", "target", "--once"}), "poll --once");
            samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            const std::size_t got = count_lines_starting(polled.stdout_bytes, "message ");
            if (got != size + extra_messages)
                die("poll --once printed " + std::to_string(got) + " messages, expected " +
                    std::to_string(size + extra_messages));
        }
        poll.seconds.push_back(median(samples));
    }

    std::printf("median wall time of one command, ms (%d runs each; %u processors)\n", reps,
                std::thread::hardware_concurrency());
    std::printf("%-26s", "command");
    char label[48];
    for (const std::size_t size : sizes) {
        std::snprintf(label, sizeof label, "N=%zu", size);
        std::printf(" %9s", label);
    }
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        std::snprintf(label, sizeof label, "%zu/%zu", sizes[i], sizes[i - 1]);
        std::printf(" %11s", label);
    }
    std::printf("  verdict\n");
    bool all_met = true;
    for (const Row* row : {&help, &setup, &deliver, &list, &poll}) {
        std::printf("%-26s", row->name.c_str());
        for (const double s : row->seconds) std::printf(" %9.2f", s * 1000);
        bool met = true;
        for (std::size_t i = 1; i < sizes.size(); ++i) {
            const double ratio = row->seconds[i] / row->seconds[i - 1];
            const double size_ratio =
                static_cast<double>(sizes[i]) / static_cast<double>(sizes[i - 1]);
            std::printf(" %10.2fx", ratio);
            // Flat: within 1.5x over a tenfold growth; linear at most: no
            // faster growth than the sizes themselves (plus 20% noise).
            met = met && ratio <= (row->flat ? 1.5 : size_ratio * 1.2);
        }
        all_met = all_met && met;
        std::printf("  %s\n", row->flat ? (met ? "flat" : "GROWS")
                                        : (met ? "linear at most" : "FASTER THAN LINEAR"));
    }
    return all_met ? 0 : 1;
}
