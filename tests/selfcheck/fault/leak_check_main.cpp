// leak_check: the check after a run, for scripts.
//
// Usage: leak_check DIR ZOMBIE_PARENT_PID
// Prints what the run left behind below DIR, one thing a line, and kills the
// processes still working there; exits 0 when nothing was left, 1 when
// something was, 2 for a wrong command line.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "leak_check.hpp"

int main(int argc, char** argv) {
    long parent = 0;
    const std::string_view pid = argc == 3 ? argv[2] : "";
    if (argc != 3 || *argv[1] == '\0' ||
        std::from_chars(pid.data(), pid.data() + pid.size(), parent).ptr !=
            pid.data() + pid.size() ||
        parent <= 0) {
        std::fprintf(stderr, "usage: leak_check DIR ZOMBIE_PARENT_PID\n");
        return 2;
    }
    const std::vector<std::string> leaks = leak_check::left_behind(argv[1], parent);
    for (const std::string& leak : leaks) std::printf("%s\n", leak.c_str());
    return leaks.empty() ? 0 : 1;
}
