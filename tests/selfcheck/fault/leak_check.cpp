// What a run left behind, from /proc and the directory itself.
#include "leak_check.hpp"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "files.hpp"
#include "proc_stat.hpp"

namespace fs = std::filesystem;

namespace leak_check {

namespace {

// A file below /proc/<pid>, whole; empty when it cannot be read (the process
// may have ended meanwhile, or belong to another user).
std::string proc_file(long pid, const char* name) {
    harness::Expected<std::string> bytes =
        harness::read_file(fs::path("/proc") / std::to_string(pid) / name);
    return bytes.ok() ? std::move(bytes).value() : std::string();
}

// The NUL-separated entries of an environ or cmdline file.
std::vector<std::string> entries_of(const std::string& bytes) {
    std::vector<std::string> entries;
    // Splits on each NUL: "a\0b\0" gives "a" and "b" and stops once begin reaches the size, so a
    // trailing NUL adds no empty entry, while "a\0\0b" gives "a", "" and "b"; empty bytes give no
    // entries.
    for (std::size_t begin = 0; begin < bytes.size();) {
        std::size_t end = bytes.find('\0', begin);
        if (end == std::string::npos) end = bytes.size();
        entries.push_back(bytes.substr(begin, end - begin));
        begin = end + 1;
    }
    return entries;
}

// Joins the arguments with single spaces, so an argument that itself holds spaces cannot be told
// apart in the text; gives an empty string when cmdline cannot be read.
std::string command_line_of(long pid) {
    std::string line;
    for (const std::string& arg : entries_of(proc_file(pid, "cmdline"))) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    return line;
}

// Every all-digit name directly below /proc is taken as a process id; the error_code form means an
// unreadable /proc gives an empty list rather than an exception.
std::vector<long> numbered_processes() {
    std::vector<long> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            pids.push_back(std::stol(name));
    }
    return pids;
}

// Processes still working below `dir`, and zombie children of
// `zombie_parent`; `pids` gets the ones still working.
std::vector<std::string> stray_processes(const fs::path& dir, long zombie_parent,
                                         std::vector<long>& pids) {
    // The trailing slash means only homes strictly below `dir` match: for dir /tmp/t,
    // "VRK_HOME=/tmp/t2/h" and "VRK_HOME=/tmp/t" are not reported.
    const std::string prefix = "VRK_HOME=" + dir.string() + "/";
    std::vector<std::string> found;
    // Cleared on each call because left_behind scans repeatedly, and only the last scan's
    // processes may be killed.
    pids.clear();
    for (const long pid : numbered_processes()) {
        const std::optional<harness::ProcStat> stat = harness::read_proc_stat(pid);
        // A process that ended between the listing and this read is skipped.
        if (!stat) continue;
        // Zombies are reported only for the given parent, and never go into `pids`, so they are
        // not killed.
        if (stat->state == 'Z') {
            if (stat->parent == zombie_parent)
                found.push_back("zombie child " + std::to_string(pid) + " (" + stat->comm + ")");
            continue;
        }
        for (const std::string& entry : entries_of(proc_file(pid, "environ"))) {
            if (entry.starts_with(prefix)) {
                found.push_back("process " + std::to_string(pid) + " (" + stat->comm +
                                ") still runs with " + entry + ": " + command_line_of(pid));
                pids.push_back(pid);
                // One line per process, even if several entries carry the prefix.
                break;
            }
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> left_behind(const fs::path& dir, long zombie_parent,
                                     std::chrono::milliseconds grace) {
    std::vector<long> pids;
    std::vector<std::string> leaks;
    // Rescans every 50 ms until a scan finds nothing or the grace has run out; there is always at
    // least one scan, even with a zero grace, and with the default 1 s grace there are about 20
    // more at most.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        leaks = stray_processes(dir, zombie_parent, pids);
        if (leaks.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only the survivors of the final scan are killed, and the result of kill is not checked; the
    // lines for them stay in the result.
    for (const long pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ec;
    // Only the top level of `dir` is listed, once, after the waiting; an unreadable or missing
    // `dir` adds nothing because the error lands in `ec`.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        leaks.push_back("left in TMPDIR: " + entry.path().filename().string());
    return leaks;
}

}  // namespace leak_check
