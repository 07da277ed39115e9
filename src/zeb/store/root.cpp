/*
 * Finds the state root from the environment, opens it on first need and keeps that handle, then
 * opens its zebery and sessions children lazily. Readers use exists_for_reading or the child
 * getters, which report a missing root or child as false or nullptr. Writers use the _for_writing
 * forms, which create the root and child when missing. Other errors end in fail, naming the path
 * and the errno text.
 */
#include "root.hpp"

#include <cerrno>

#include "errors.hpp"
#include "fs.hpp"
#include "os_text.hpp"
#include "platform.hpp"

namespace zeb {

namespace {
std::optional<std::filesystem::path> path_from_env(const char* name) {
    std::optional<std::string> value = environment_variable(name);
    // An unset variable and one set to the empty string are treated alike, so VRK_HOME= with HOME
    // set falls through to HOME/.vrk.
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
    if (dir_) return true;
    platform::DirHandle handle;
    if (const int error = platform::open_root(path_, handle); error != 0) {
        // A missing root is not an error for readers: they see false and dir_ stays empty.
        if (error == ENOENT) return false;
        if (error == ENOTDIR) fail("state root " + text_of(path_) + " is not a directory", error);
        fail("cannot use the state root " + text_of(path_) + ": " + errno_text(error), error);
    }
    dir_.emplace(std::move(handle), path_);
    return true;
}

void StateRoot::prepare_for_writing() const {
    if (exists_for_reading()) return;
    int error = platform::make_root(path_);
    // EEXIST means the root appeared between the two calls, for instance made by another process;
    // either way it is opened again.
    if (error == 0 || error == EEXIST) {
        if (exists_for_reading()) return;
        // Reported through the same message as a missing parent.
        error = ENOENT;  // made, but gone again at once
    }
    if (error == ENOENT)
        fail("cannot create the state root " + text_of(path_) +
             ": its parent directory does not exist");
    fail("cannot create the state root " + text_of(path_) + ": " + errno_text(error), error);
}

const HeldDir* StateRoot::child(std::optional<HeldDir>& held, bool& looked,
                                const char* name) const {
    // looked records that the child was already searched for, so a miss is not probed again: a
    // second zebery() after a miss returns nullptr without touching the disk.
    if (!held && !looked) {
        if (!exists_for_reading()) return nullptr;
        held = dir_->open_dir_if_exists(name);
        looked = true;
    }
    return held ? &*held : nullptr;
}

const HeldDir* StateRoot::zebery() const {
    return child(zebery_, looked_for_zebery_, "zebery");
}

const HeldDir& StateRoot::zebery_for_writing() const {
    if (const HeldDir* held = zebery()) return *held;
    prepare_for_writing();
    zebery_ = dir_->make_dir("zebery");
    return *zebery_;
}

const HeldDir* StateRoot::sessions() const {
    return child(sessions_, looked_for_sessions_, "sessions");
}

const HeldDir& StateRoot::sessions_for_writing() const {
    if (const HeldDir* held = sessions()) return *held;
    prepare_for_writing();
    sessions_ = dir_->make_dir("sessions");
    return *sessions_;
}

std::optional<HeldDir> StateRoot::registered_perch(const std::string& id) const {
    const HeldDir* perches = zebery();
    if (!perches) return std::nullopt;
    auto dir = perches->open_dir_if_exists(id);
    // A directory without an inbox directory does not count as a registered perch.
    if (!dir || dir->status(perch_files::kInbox).kind != platform::FileKind::directory)
        return std::nullopt;
    return dir;
}

}  // namespace zeb
