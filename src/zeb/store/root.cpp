#include "root.hpp"

#include <cerrno>
#include <optional>

#include "errors.hpp"
#include "fs.hpp"
#include "os_text.hpp"
#include "platform.hpp"

namespace zeb {

namespace {
std::optional<fs::path> path_from_env(const char* name) {
    std::optional<std::string> value = environment_variable(name);
    if (!value || value->empty()) return std::nullopt;
    return path_of(*value);
}
}  // namespace

StateRoot StateRoot::from_environment() {
    if (auto vrk = path_from_env("VRK_HOME")) return StateRoot(*vrk);
    if (auto home = path_from_env("HOME")) return StateRoot(*home / ".vrk");
    if (auto profile = path_from_env("USERPROFILE")) return StateRoot(*profile / ".vrk");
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
    return zebery() / path_of(id);
}

fs::path StateRoot::session_map(const std::string& session_id) const {
    return sessions() / path_of(session_id + ".json");
}

fs::path StateRoot::agent(const std::string& id) const {
    return path_ / "agents" / path_of(id);
}

bool StateRoot::perch_exists(const std::string& id) const {
    return is_dir(perch(id) / perch_files::kInbox);
}

}  // namespace zeb
