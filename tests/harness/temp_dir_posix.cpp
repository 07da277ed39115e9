// A new temporary directory (posix: mkdtemp).
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.hpp"

namespace harness {

// Builds a template of the base directory, the prefix and six X characters; mkdtemp replaces the
// Xs in place with a unique suffix.
Expected<TempDir> TempDir::create(std::string_view prefix) {
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::filesystem::path base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::error_code ec;
    // An absolute path keeps the later removal independent of the working directory.
    base = std::filesystem::absolute(base, ec);
    if (ec) return Error{ec.message()};
    std::string pattern = (base / prefix).string() + "XXXXXX";
    // mkdtemp rewrites its argument, so it gets a writable NUL-terminated copy, and the pattern
    // stays intact for the error message.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp creates the directory with mode 0700.
    if (::mkdtemp(name.data()) == nullptr)
        return Error{"mkdtemp " + pattern + ": " + std::strerror(errno)};
    return TempDir(std::filesystem::path(name.data()));
}

}  // namespace harness
