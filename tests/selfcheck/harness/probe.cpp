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
// posix only:
//   signal N            sends itself signal N
//   fds                 lists its open descriptors, space separated
//   sigstate            prints its ignored and blocked signal masks
// Windows only:
//   wargv ...           the arguments from CommandLineToArgvW, in UTF-8
// Each argument printed is its length in bytes, a space, the bytes and a line feed.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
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
#ifdef _WIN32
    if (mode == "wargv") return print_wide_argv();
#else
    if (mode == "signal") {
        ::raise(std::atoi(value));
        return 0;
    }
    if (mode == "fds") return list_fds();
    if (mode == "sigstate") return signal_state();
#endif
    return 64;
}
