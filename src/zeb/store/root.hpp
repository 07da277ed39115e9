// The state root and the paths below it.
//
//   zebery/<id>/                      a perch: inbox/, ready, info.json
//   zebery/<id>/nested/<id>-w<N>/     a worker perch of <id>
//   zebery/<id>/.working-counter      the last worker index handed out
//   sessions/<session_id>.json        the session map: {"zeb_id":"<id>"}
//   agents/<id>/                      what the perch's Radira keeps
#pragma once

#include <filesystem>
#include <string>

namespace zeb {

// Where the state root is, as the help text says it.
inline constexpr const char* kStateRootRule = "$VRK_HOME, else $HOME/.vrk, else $USERPROFILE/.vrk";

class StateRoot {
public:
    // Found by kStateRootRule; fails when none of the variables is set.
    static StateRoot from_environment();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // True when the root exists (a root that is not a directory fails).
    [[nodiscard]] bool exists_for_reading() const;
    // Makes sure the root exists before a command writes below it. A missing
    // root is created, but never its parent: a home that is gone stays gone.
    void prepare_for_writing() const;

    [[nodiscard]] std::filesystem::path zebery() const { return path_ / "zebery"; }
    [[nodiscard]] std::filesystem::path perch(const std::string& id) const;
    [[nodiscard]] std::filesystem::path sessions() const { return path_ / "sessions"; }
    [[nodiscard]] std::filesystem::path session_map(const std::string& session_id) const;
    [[nodiscard]] std::filesystem::path agent(const std::string& id) const;

    // A perch is registered when its directory holds an inbox directory.
    [[nodiscard]] bool perch_exists(const std::string& id) const;

private:
    // Confines every file operation below the root (no link followed there).
    explicit StateRoot(std::filesystem::path path);
    std::filesystem::path path_;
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
inline constexpr const char* kHookLock = ".hook.lock";
inline constexpr const char* kSenders = "senders";
}  // namespace perch_files

}  // namespace zeb
