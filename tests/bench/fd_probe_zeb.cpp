// A zeb that first writes down which descriptors it was started with, then
// becomes the real zeb (same pid, arguments, argv[0] included, and
// environment).
//
// When ZEB_FD_PROBE_DIR names a directory, one line is appended to fds.log
// there: "<pid> <command>: <fd> <fd> ...", the open descriptors in increasing
// order, the one used to list them left out. scripts/stress checks that every
// line lists exactly 0 1 2.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef REAL_ZEB
#error "REAL_ZEB must name the zeb to run"
#endif

extern char** environ;

namespace {

// The open descriptors as decimal numbers separated by spaces, or why they
// could not be listed.
std::string open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "unreadable:" + std::string(std::strerror(errno));
    const int own = ::dirfd(dir);
    std::vector<long> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const long fd = std::strtol(entry->d_name, nullptr, 10);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (const long fd : fds) {
        if (!text.empty()) text += ' ';
        text += std::to_string(fd);
    }
    return text;
}

void log_descriptors(const char* log_dir, const char* command) {
    // Listed before the log is opened, so that the log's own descriptor is
    // never among them.
    std::string line =
        std::to_string(::getpid()) + ' ' + command + ": " + open_descriptors() + '\n';
    const std::string path = std::string(log_dir) + "/fds.log";
    const int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return;
    // One write of a short line: appends from concurrent probes do not mix.
    (void)!::write(log, line.data(), line.size());
    ::close(log);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log_dir = std::getenv("ZEB_FD_PROBE_DIR"); log_dir != nullptr && *log_dir)
        log_descriptors(log_dir, argc > 1 ? argv[1] : "-");
    ::execve(REAL_ZEB, argv, environ);
    std::fprintf(stderr, "fd_probe_zeb: cannot run %s: %s\n", REAL_ZEB, std::strerror(errno));
    return 127;
}
