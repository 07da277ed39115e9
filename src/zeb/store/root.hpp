// The state root and what lies below it.
//
//   zebery/<id>/                      a perch: inbox/, ready, info.json
//   zebery/<id>/senders/<sender>      one empty file per perch that ever sent it a message
//   zebery/<id>/nested/<id>-w<N>/     a worker perch of <id>
//   zebery/<id>/.working-counter      the last worker index handed out
//   sessions/<session_id>.json        the session map: {"zeb_id":"<id>"}
//   agents/<id>/                      what the perch's Radira keeps
//
// The root is opened once, as the system resolves its path (it may be a link
// or hold "." and ".."); everything below it is opened relative to it, no
// link followed, and each directory once per command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dir.hpp"

namespace zeb {

// Where the state root is, as the help text says it.
inline constexpr const char* kStateRootRule = "$VRK_HOME, else $HOME/.vrk, else $USERPROFILE/.vrk";

class StateRoot {
public:
    // Found by kStateRootRule; fails when none of the variables is set.
    static StateRoot from_environment();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // True when the root exists, and then it is open (a root that is not a
    // directory fails).
    [[nodiscard]] bool exists_for_reading() const;
    // Makes sure the root exists and is open before a command writes below
    // it. A missing root is created, but never its parent: a home that is
    // gone stays gone.
    void prepare_for_writing() const;

    // The held root; exists_for_reading() or prepare_for_writing() first.
    [[nodiscard]] const HeldDir& dir() const { return *dir_; }
    // zebery/ and sessions/: nullptr when missing (or no root); the
    // _for_writing forms make them.
    [[nodiscard]] const HeldDir* zebery() const;
    [[nodiscard]] const HeldDir& zebery_for_writing() const;
    [[nodiscard]] const HeldDir* sessions() const;
    [[nodiscard]] const HeldDir& sessions_for_writing() const;
    // Paths for messages.
    [[nodiscard]] std::filesystem::path zebery_path() const { return path_ / "zebery"; }

    // The perch directory of a registered perch (one that holds an inbox
    // directory), nullopt when there is none; a perch entry that is not a
    // directory fails.
    [[nodiscard]] std::optional<HeldDir> registered_perch(const std::string& id) const;

private:
    explicit StateRoot(std::filesystem::path path) : path_(std::move(path)) {}
    const HeldDir* child(std::optional<HeldDir>& held, bool& looked, const char* name) const;

    std::filesystem::path path_;
    mutable std::optional<HeldDir> dir_;
    mutable std::optional<HeldDir> zebery_;
    mutable bool looked_for_zebery_ = false;
    mutable std::optional<HeldDir> sessions_;
    mutable bool looked_for_sessions_ = false;
};

// Entries of a perch directory (a top-level perch or a nested worker).
namespace perch_files {
inline constexpr const char* kInbox = "inbox";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kInfo = "info.json";
inline constexpr const char* kNested = "nested";
inline constexpr const char* kWorkingCounter = ".working-counter";
inline constexpr const char* kStopMarker = "stop-requested";
inline constexpr const char* kPollLock = ".poll.lock";
inline constexpr const char* kSetupLock = ".setup.lock";
inline constexpr const char* kHookLock = ".hook.lock";
inline constexpr const char* kSenders = "senders";
}  // namespace perch_files

}  // namespace zeb
