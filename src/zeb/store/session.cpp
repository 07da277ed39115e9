#include "session.hpp"

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "fs.hpp"
#include "ids.hpp"
#include "os_text.hpp"

namespace zeb {

std::optional<std::string> read_session_map(const StateRoot& root, const std::string& session_id) {
    auto path = root.session_map(session_id);
    auto text = read_file_if_exists(path);
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        fail("session map file " + path.string() + " is not a JSON object");
    auto id = json.find("zeb_id");
    if (id == json.end() || !id->is_string())
        fail("session map file " + path.string() + " has no zeb_id string");
    auto zeb_id = id->get<std::string>();
    if (!is_valid_id(zeb_id))
        fail("session map file " + path.string() + " names an " +
             invalid_id_reason("perch id", zeb_id));
    return zeb_id;
}

void write_session_map(const StateRoot& root, const std::string& session_id,
                       const std::string& zeb_id) {
    ensure_directory(root.sessions());
    write_file_atomic(root.session_map(session_id), nlohmann::json{{"zeb_id", zeb_id}}.dump());
}

std::optional<std::string> session_id_from_environment() {
    std::optional<std::string> value = environment_variable("ZEB_SESSION_ID");
    if (!value || value->empty() || !is_valid_id(*value)) return std::nullopt;
    return value;
}

}  // namespace zeb
