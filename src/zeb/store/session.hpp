// The session map: sessions/<session_id>.json = {"zeb_id":"<perch id>"}.
#pragma once

#include <optional>
#include <string>

#include "root.hpp"

namespace zeb {

// The perch id the session maps to, nullopt when there is no map file.
// A map file that is not JSON or names an invalid id fails, naming the file.
[[nodiscard]] std::optional<std::string> read_session_map(const StateRoot& root,
                                                          const std::string& session_id);

void write_session_map(const StateRoot& root, const std::string& session_id,
                       const std::string& zeb_id);

// The name of a session's map file in sessions/.
[[nodiscard]] std::string session_map_name(const std::string& session_id);

// ZEB_SESSION_ID when it is set and a valid id.
[[nodiscard]] std::optional<std::string> session_id_from_environment();

}  // namespace zeb
