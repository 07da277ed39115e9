// A helper program for the child-process tests. The first argument names what
// it does:
//   echo-stdin          reads its input to the end, prints its length and the bytes
//   bytes N             writes N bytes to stdout and N to stderr, interleaved
//   lines               writes lines to stdout and stderr in turn, the last
//                       one of each without a line feed
//   ready-then-input    prints "ready", reads its input to the end, prints "done"
//   exit N              exits with code N without reading anything
//   sleep MS            sleeps, then exits 0
//   env NAME            prints the variable's value, or <unset>
//   invalid-utf8        writes bytes that are not UTF-8
//   argv ...            prints each argument as the C runtime parsed it
//   release-sleeper HOW starts "probe sleep 30000", prints its pid, lets the
//                       Child go, then ends by returning (HOW=return) or
//                       through std::exit(101) (HOW=exit)
//   parent-of-sleeper   starts "probe sleep 30000" to end with its parent,
//                       prints its pid, then sleeps 30 s itself
//   pieces TEXT...      writes each text to stdout on its own, 20 ms apart
//   runner ARGS...      the runner's test main over two tests: a_holds_a_child
//                       makes a temporary directory, starts "probe sleep
//                       30000", appends "<pid> <directory>" to the file named
//                       by PROBE_RUNNER_LOG and waits for the sleeper (with
//                       PROBE_RUNNER_STUCK set: sleeps 60 s instead, holding
//                       no child); b_after appends "b_after started" there
// posix only:
//   capped-one-shot IN  with its address space capped at 256 MiB, a one-shot
//                       run of `yes` (which never ends by itself) with an input
//                       text of IN bytes (none: no text); prints the run's
//                       error, or "ok"
//   signal N            sends itself signal N
//   fds                 lists its open descriptors, space separated
//   sigstate            prints its ignored and blocked signal masks
// Windows only:
//   wargv ...           the arguments from CommandLineToArgvW, in UTF-8
// Each argument printed is its length in bytes, a space, the bytes and a line feed.
#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "failure.hpp"
#include "process.hpp"
#include "runner.hpp"
#include "temp_dir.hpp"
#ifdef _WIN32
#include "os_text.hpp"
#endif

namespace {

#ifdef _WIN32
int read_input(char* buffer, unsigned size) {
    return ::_read(0, buffer, size);
}
#else
long read_input(char* buffer, unsigned size) {
    return ::read(0, buffer, size);
}
#endif

std::string all_input() {
    std::string bytes;
    char chunk[4096];
    for (auto got = read_input(chunk, sizeof chunk); got > 0; got = read_input(chunk, sizeof chunk))
        bytes.append(chunk, static_cast<std::size_t>(got));
    return bytes;
}

int echo_stdin() {
    const std::string bytes = all_input();
    std::cout << bytes.size() << '\n' << bytes << std::flush;
    return 0;
}

int both_streams(std::size_t total) {
    const std::string out_chunk(4096, 'o');
    const std::string err_chunk(4096, 'e');
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(out_chunk.size(), total - done);
        std::fwrite(out_chunk.data(), 1, n, stdout);
        std::fwrite(err_chunk.data(), 1, n, stderr);
        done += n;
    }
    std::fflush(stdout);
    return 0;
}

int lines() {
    for (int i = 1; i <= 3; ++i) {
        std::fprintf(stdout, "out %d\n", i);
        std::fflush(stdout);
        std::fprintf(stderr, "err %d\n", i);
        std::fflush(stderr);
    }
    std::fputs("out tail", stdout);
    std::fputs("err tail", stderr);
    return 0;
}

int ready_then_input() {
    std::cout << "ready" << std::endl;
    (void)all_input();
    std::cout << "done" << std::endl;
    return 0;
}

void print_argument(const std::string& arg) {
    std::cout << arg.size() << ' ' << arg << '\n';
}

// Starts "probe sleep 30000" and prints its pid.
std::optional<harness::Child> start_sleeper(const char* self, bool end_with_parent) {
    harness::Command command(self);
    command.args({"sleep", "30000"});
    if (end_with_parent) command.end_with_parent();
    harness::Expected<harness::Child> sleeper = harness::Child::spawn(command);
    if (!sleeper.ok()) {
        std::cerr << "probe: " << sleeper.error().description << '\n';
        return std::nullopt;
    }
    std::cout << sleeper.value().id() << std::endl;
    return std::move(sleeper).value();
}

int release_sleeper(const char* self, std::string_view how) {
    if (!start_sleeper(self, false)) return 2;  // released at once
    if (how == "exit") std::exit(101);
    return 0;
}

int parent_of_sleeper(const char* self) {
    const std::optional<harness::Child> sleeper = start_sleeper(self, true);
    if (!sleeper) return 2;
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}

int pieces(int count, char** texts) {
    for (int i = 0; i < count; ++i) {
        std::fputs(texts[i], stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// ---- the runner over two tests ----

const char* g_self = nullptr;

void append_to_log(const std::string& line) {
    const char* log = std::getenv("PROBE_RUNNER_LOG");
    if (log == nullptr) return;
    std::ofstream(log, std::ios::app) << line << std::endl;
}

void holds_a_child() {
    const harness::TempDir home = harness::unwrap(harness::TempDir::create("probe-home-"));
    if (std::getenv("PROBE_RUNNER_STUCK") != nullptr) {
        append_to_log("0 " + home.path().string());
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return;
    }
    harness::Command command(g_self);
    command.args({"sleep", "30000"});
    harness::Child sleeper = harness::unwrap(harness::Child::spawn(command));
    append_to_log(std::to_string(sleeper.id()) + " " + home.path().string());
    (void)sleeper.wait();
}

void after() {
    append_to_log("b_after started");
}

int runner(int argc, char** argv) {
    g_self = argv[0];
    static const harness::TestCase holds = [] {
        harness::TestCase test;
        test.name = "a_holds_a_child";
        test.testfn = holds_a_child;
        return test;
    }();
    static const harness::TestCase later = [] {
        harness::TestCase test;
        test.name = "b_after";
        test.testfn = after;
        return test;
    }();
    static const harness::TestCase* const tests[] = {&holds, &later};
    // The runner reads its arguments after the program name: drop the mode.
    std::vector<char*> args(argv, argv + argc);
    args.erase(args.begin() + 1);
    harness::test_main_static(tests, static_cast<int>(args.size()), args.data());
    return 0;
}

#ifdef _WIN32
int print_wide_argv() {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr) return 2;
    for (int i = 2; i < count; ++i) print_argument(zeb::narrow(args[i]));
    ::LocalFree(args);
    std::cout << std::flush;
    return 0;
}
#else
int list_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 2;
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int fd = std::stoi(name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (std::size_t i = 0; i < fds.size(); ++i) text += (i ? " " : "") + std::to_string(fds[i]);
    text += '\n';
    std::cout << text << std::flush;
    return 0;
}

int capped_one_shot(std::string_view input) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)input;
    std::cout << "skipped: a sanitizer needs more address space than the cap\n";
    return 0;
#else
    const rlim_t cap = rlim_t{256} << 20;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    harness::ignore_sigpipe();  // as the programs of the project do: the input meets an ended tool
    harness::Command command("/usr/bin/yes");
    if (input != "none") command.stdin_text(std::string(std::stoul(std::string(input)), 'x'));
    const harness::Expected<harness::ToolRunResult> ran = harness::run_one_shot(command);
    std::cout << (ran.ok() ? "ok" : ran.error().description) << '\n';
    return 0;
#endif
}

int signal_state() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) std::cout << line << '\n';
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes pass as they are, without line-end translation.
    for (int fd : {0, 1, 2}) (void)::_setmode(fd, _O_BINARY);
#endif
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    const char* value = argc > 2 ? argv[2] : "";
    if (mode == "echo-stdin") return echo_stdin();
    if (mode == "bytes") return both_streams(std::stoul(value));
    if (mode == "lines") return lines();
    if (mode == "ready-then-input") return ready_then_input();
    if (mode == "exit") return std::atoi(value);
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value)));
        return 0;
    }
    if (mode == "env") {
#ifdef _WIN32
        // Through the wide environment, so that any value arrives whole.
        const wchar_t* found = ::_wgetenv(zeb::widen(value).c_str());
        std::cout << (found ? zeb::narrow(found) : "<unset>") << '\n';
#else
        const char* found = std::getenv(value);
        std::cout << (found ? found : "<unset>") << '\n';
#endif
        return 0;
    }
    if (mode == "invalid-utf8") {
        std::cout << "a\xff"
                     "b\xc3\x28"
                     "c\xed\xa0\x80"
                  << std::flush;
        return 0;
    }
    if (mode == "argv") {
        for (int i = 2; i < argc; ++i) print_argument(argv[i]);
        std::cout << std::flush;
        return 0;
    }
    if (mode == "release-sleeper") return release_sleeper(argv[0], value);
    if (mode == "parent-of-sleeper") return parent_of_sleeper(argv[0]);
    if (mode == "pieces") return pieces(argc - 2, argv + 2);
    if (mode == "runner") return runner(argc, argv);
#ifdef _WIN32
    if (mode == "wargv") return print_wide_argv();
#else
    if (mode == "signal") {
        ::raise(std::atoi(value));
        return 0;
    }
    if (mode == "fds") return list_fds();
    if (mode == "sigstate") return signal_state();
    if (mode == "capped-one-shot") return capped_one_shot(value);
#endif
    return 64;
}
