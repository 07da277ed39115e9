// A helper program for the child-process tests. The first argument names what
// it does:
//   echo-stdin          reads its input to the end, prints its length and the bytes
//   bytes N             writes N bytes to stdout and N to stderr, interleaved
//   exit N              exits with code N without reading anything
//   sleep MS            sleeps, then exits 0
//   signal N            sends itself signal N
//   env NAME            prints the variable's value, or <unset>
//   invalid-utf8        writes bytes that are not UTF-8
//   fds                 lists its open descriptors, space separated
//   sigstate            prints its ignored and blocked signal masks
//   release-sleeper HOW starts "probe sleep 30000", prints its pid, lets the
//                       Child go, then ends by returning (HOW=return) or
//                       through std::exit(101) (HOW=exit)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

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

namespace {

int echo_stdin() {
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(0, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(got));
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
    for (std::size_t i = 0; i < fds.size(); ++i) std::cout << (i ? " " : "") << fds[i];
    std::cout << '\n';
    return 0;
}

int signal_state() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) std::cout << line << '\n';
    return 0;
}

int release_sleeper(const char* self, std::string_view how) {
    {
        harness::Child sleeper =
            harness::Child::spawn(harness::Command(self).args({"sleep", "30000"})).unwrap();
        std::cout << sleeper.id() << std::endl;
    }
    if (how == "exit") std::exit(101);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    const char* value = argc > 2 ? argv[2] : "";
    if (mode == "echo-stdin") return echo_stdin();
    if (mode == "bytes") return both_streams(std::stoul(value));
    if (mode == "exit") return std::atoi(value);
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value)));
        return 0;
    }
    if (mode == "signal") {
        ::raise(std::atoi(value));
        return 0;
    }
    if (mode == "env") {
        const char* found = std::getenv(value);
        std::cout << (found ? found : "<unset>") << '\n';
        return 0;
    }
    if (mode == "invalid-utf8") {
        std::cout << "a\xff"
                     "b\xc3\x28"
                     "c\xed\xa0\x80"
                  << std::flush;
        return 0;
    }
    if (mode == "fds") return list_fds();
    if (mode == "sigstate") return signal_state();
    if (mode == "release-sleeper") return release_sleeper(argv[0], value);
    return 64;
}
