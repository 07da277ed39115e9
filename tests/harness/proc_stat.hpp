// What Linux's /proc/<pid>/stat tells of a process, for the checks and
// benchmarks that look at processes from outside (leaks, zombies, CPU time).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harness {

struct ProcStat {
    long pid = 0;
    // The program's name as the kernel keeps it (at most 15 bytes); it may
    // hold spaces and ')' of its own.
    std::string comm;
    char state = '?';  // R, S, D, Z, T, ...
    long parent = 0;
    // CPU time used so far, in clock ticks (sysconf(_SC_CLK_TCK) a second).
    long long user_ticks = 0;
    long long system_ticks = 0;
};

// Parses the text of a stat file: "pid (comm) state ppid ...". The name ends
// at the last ')', so a name that holds ") " cannot shift the fields after it.
// Nothing for a text that is not of that form (a truncated read included).
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The stat of a running (or zombie) process; nothing once it is reaped, or
// where there is no /proc.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(long pid);

}  // namespace harness
