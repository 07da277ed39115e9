/*
 * Maps each session to a perch id through one small JSON file per session in sessions/, and reads
 * the session id from ZEB_SESSION_ID.
 */
#include "session.hpp"

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "fs.hpp"
#include "ids.hpp"
#include "os_text.hpp"

namespace zeb {

std::string session_map_name(const std::string& session_id) {
    // For example, session id abc gives the file name abc.json.
    return session_id + ".json";
}

std::optional<std::string> read_session_map(const StateRoot& root, const std::string& session_id) {
    const HeldDir* sessions = root.sessions();
    if (!sessions) return std::nullopt;
    const std::string name = session_map_name(session_id);
    const std::string path = text_of(sessions->path_of(name));
    auto text = sessions->read_file_if_exists(name, kMaxStateFile);
    if (!text) return std::nullopt;
    // Parsed without exceptions: malformed text yields a discarded value, which leads to a fail
    // naming the file instead of a thrown parse error.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        fail("session map file " + path + " is not a JSON object");
    auto id = json.find("zeb_id");
    if (id == json.end() || !id->is_string())
        fail("session map file " + path + " has no zeb_id string");
    auto zeb_id = id->get<std::string>();
    // The stored id is checked again on read, so a hand-edited map cannot name an invalid perch.
    if (!is_valid_id(zeb_id))
        fail("session map file " + path + " names an " + invalid_id_reason("perch id", zeb_id));
    return zeb_id;
}

void write_session_map(const StateRoot& root, const std::string& session_id,
                       const std::string& zeb_id) {
    // Written through write_atomic as compact JSON such as {"zeb_id":"p1"}; sessions/ and the root
    // are created when missing.
    root.sessions_for_writing().write_atomic(session_map_name(session_id),
                                             nlohmann::json{{"zeb_id", zeb_id}}.dump());
}

std::optional<std::string> session_id_from_environment() {
    std::optional<std::string> value = environment_variable("ZEB_SESSION_ID");
    // An empty or invalid value counts as unset.
    if (!value || value->empty() || !is_valid_id(*value)) return std::nullopt;
    return value;
}

}  // namespace zeb
