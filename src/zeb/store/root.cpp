#include "root.hpp"

#include <cerrno>
#include <cstdlib>

#include "errors.hpp"
#include "fs.hpp"
#include "platform.hpp"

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
    platform::FileKind kind;
    if (int error = platform::file_kind(path_, true, kind); error != 0)
        fail("cannot use the state root " + path_.string() + ": " + errno_text(error));
    if (kind == platform::FileKind::missing) return false;
    if (kind != platform::FileKind::directory)
        fail("state root " + path_.string() + " is not a directory");
    return true;
}

void StateRoot::prepare_for_writing() const {
    if (exists_for_reading()) return;
    int error = platform::make_directory(path_);
    if (error == 0 || error == EEXIST) {
        if (exists_for_reading()) return;
        error = ENOENT;  // made, but gone again at once
    }
    if (error == ENOENT)
        fail("cannot create the state root " + path_.string() +
             ": its parent directory does not exist");
    fail("cannot create the state root " + path_.string() + ": " + errno_text(error));
}

StateRoot::StateRoot(fs::path path) : path_(std::move(path)) {
    platform::confine_below(path_);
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
