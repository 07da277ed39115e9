#include "root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "errors.hpp"
#include "fs.hpp"

namespace zeb {

namespace {
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}
}  // namespace

StateRoot StateRoot::from_environment() {
    if (const char* vrk = non_empty_env("VRK_HOME")) return StateRoot(vrk);
    if (const char* home = non_empty_env("HOME")) return StateRoot(fs::path(home) / ".vrk");
    if (const char* profile = non_empty_env("USERPROFILE"))
        return StateRoot(fs::path(profile) / ".vrk");
    fail("cannot find the state root: none of VRK_HOME, HOME and USERPROFILE is set");
}

bool StateRoot::exists_for_reading() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        fail("cannot use the state root " + path_.string() + ": " + errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) fail("state root " + path_.string() + " is not a directory");
    return true;
}

void StateRoot::prepare_for_writing() const {
    if (exists_for_reading()) return;
    if (::mkdir(path_.c_str(), 0755) == 0 || errno == EEXIST) {
        if (exists_for_reading()) return;
    }
    if (errno == ENOENT)
        fail("cannot create the state root " + path_.string() +
             ": its parent directory does not exist");
    fail("cannot create the state root " + path_.string() + ": " + errno_text(errno));
}

fs::path StateRoot::perch(const std::string& id) const {
    return zebery() / id;
}

fs::path StateRoot::session_map(const std::string& session_id) const {
    return sessions() / (session_id + ".json");
}

fs::path StateRoot::agent(const std::string& id) const {
    return path_ / "agents" / id;
}

bool StateRoot::perch_exists(const std::string& id) const {
    return is_dir(perch(id) / perch_files::kInbox);
}

}  // namespace zeb
