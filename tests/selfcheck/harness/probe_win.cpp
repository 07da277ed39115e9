// A helper program for the Windows child-process tests. The first argument
// names what it does:
//   echo-stdin          reads its input to the end, prints its length and the bytes
//   bytes N             writes N bytes to stdout and N to stderr, interleaved
//   exit N              exits with code N without reading anything
//   sleep MS            sleeps, then exits 0
//   env NAME            prints the variable's value, or <unset>
//   argv ...            prints each argument as the C runtime parsed it
//   wargv ...           the same from CommandLineToArgvW, in UTF-8
//   release-sleeper HOW starts "probe sleep 30000", prints its pid, lets the
//                       Child go, then ends by returning (HOW=return) or
//                       through std::exit(101) (HOW=exit)
// Each argument printed is its length in bytes, a space, the bytes and a line feed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "process.hpp"
#include "process_win.hpp"

namespace {

int echo_stdin() {
    std::string bytes;
    char chunk[4096];
    int got;
    while ((got = ::_read(0, chunk, sizeof chunk)) > 0)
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

void print_argument(const std::string& arg) {
    std::cout << arg.size() << ' ' << arg << '\n';
}

int print_wide_argv() {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr) return 2;
    for (int i = 2; i < count; ++i) print_argument(harness::win::narrow(args[i]));
    ::LocalFree(args);
    std::cout << std::flush;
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
    // Bytes pass as they are, without line-end translation.
    for (int fd : {0, 1, 2}) (void)::_setmode(fd, _O_BINARY);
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
    if (mode == "env") {
        // Through the wide environment, so that any value arrives whole.
        const wchar_t* found = ::_wgetenv(harness::win::widen(value).c_str());
        std::cout << (found ? harness::win::narrow(found) : "<unset>") << '\n';
        return 0;
    }
    if (mode == "argv") {
        for (int i = 2; i < argc; ++i) print_argument(argv[i]);
        std::cout << std::flush;
        return 0;
    }
    if (mode == "wargv") return print_wide_argv();
    if (mode == "release-sleeper") return release_sleeper(argv[0], value);
    return 64;
}
