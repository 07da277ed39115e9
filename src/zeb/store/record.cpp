/*
 * Reads, renders and registers a perch's info record. read_record turns the JSON file into a
 * PerchRecord, or into a RecordError that names the file's path. render_record writes a record as
 * one JSON line, and register_perch makes the inbox, touches the ready marker and writes that line
 * by write-then-rename. register_unless_polled first takes the setup lock, then tries the perch's
 * poll lock, and writes the record only while it holds both.
 */
#include "record.hpp"

#include <climits>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "fs.hpp"
#include "os_text.hpp"
#include "platform.hpp"
#include "root.hpp"
#include "watch.hpp"

namespace zeb {

namespace {

// A missing key and a non-string value both give "", the same as an empty string would.
std::string string_field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// How long a setup waits for another setup of the same perch.
constexpr int kSetupWaitMs = 10000;

}  // namespace

RecordRead read_record(const HeldDir& perch) {
    const std::string path = text_of(perch.path_of(perch_files::kInfo));
    std::optional<std::string> text;
    // A failed read comes back as a RecordError with the failure's own text rather than as an
    // exception.
    try {
        text = perch.read_file_if_exists(perch_files::kInfo, kMaxStateFile);
    } catch (const Failure& failure) {
        return RecordError{failure.what()};
    }
    if (!text) return RecordError{path + ": missing"};
    if (text->empty()) return RecordError{path + ": empty file"};
    // Parsing with exceptions off: bad JSON yields a discarded value, which the next line checks.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded()) return RecordError{path + ": not valid JSON"};
    if (!json.is_object()) return RecordError{path + ": not a JSON object"};
    auto id = json.find("zeb_id");
    if (id == json.end() || !id->is_string()) return RecordError{path + ": no zeb_id string"};

    PerchRecord record;
    record.raw = std::move(*text);
    // Trailing line ends are dropped, so "{...}\r\n" is kept as "{...}".
    while (!record.raw.empty() && (record.raw.back() == '\n' || record.raw.back() == '\r'))
        record.raw.pop_back();
    auto pid = json.find("pid");
    if (pid == json.end()) {
        record.pid_problem = "no pid";
    } else if (pid->is_number_unsigned()) {
        auto value = pid->get<unsigned long long>();
        if (value >= 1 && value <= static_cast<unsigned long long>(INT_MAX))
            record.pid = static_cast<int>(value);
        else
            record.pid_problem = "pid " + pid->dump() + " out of range";
    } else if (pid->is_number_integer()) {
        record.pid_problem = "pid " + pid->dump() + " out of range";
    } else {
        record.pid_problem = std::string("pid is not a number but ") + pid->type_name();
    }
    record.session_id = string_field(json, "session_id");
    record.state = string_field(json, "state");
    return record;
}

std::string render_record(const std::string& zeb_id, long pid, const std::string& session_id,
                          const std::string& state) {
    using nlohmann::json;
    // The pid goes in as a bare number, mode is always "listen", and started is the time of
    // rendering.
    return "{\"zeb_id\":" + json(zeb_id).dump() + ",\"pid\":" + std::to_string(pid) +
           ",\"mode\":\"listen\",\"started\":" + json(utc_now()).dump() +
           ",\"session_id\":" + json(session_id).dump() + ",\"state\":" + json(state).dump() + "}";
}

void register_perch(const HeldDir& perch, const std::string& zeb_id, long pid,
                    const std::string& session_id, const std::string& state) {
    (void)perch.make_dir(perch_files::kInbox);
    perch.touch(perch_files::kReady);
    perch.write_atomic(perch_files::kInfo, render_record(zeb_id, pid, session_id, state));
}

bool register_unless_polled(const HeldDir& perch, const std::string& zeb_id, long pid,
                            const std::string& session_id, const std::string& state) {
    const HeldDir inbox = perch.make_dir(perch_files::kInbox);
    // Setups take turns on a lock of their own, so that the only holder of
    // the perch's lock that a setup can meet is a poll. Where a lock is the
    // directory itself, that is the inbox's; where it is a named file, the
    // file stands beside the poll's, out of the inbox.
#ifdef _WIN32
    const ExclusiveLock turn(perch, perch_files::kSetupLock, kSetupWaitMs);
#else
    const ExclusiveLock turn(inbox, perch_files::kSetupLock, kSetupWaitMs);
#endif
    if (!turn.held())
        fail("cannot register " + zeb_id + ": another setup of it has held " +
                 text_of(inbox.path()) + " for " + std::to_string(kSetupWaitMs / 1000) + " s",
             EBUSY);
    const ExclusiveLock poll_lock(perch, perch_files::kPollLock);
    // A poll holding the perch's lock means no record is written: only the ready marker is
    // touched, and false returned.
    if (!poll_lock.held()) {
        perch.touch(perch_files::kReady);
        return false;
    }
    register_perch(perch, zeb_id, pid, session_id, state);
    return true;
}

bool pid_alive(const std::optional<int>& pid) {
    // An empty pid, or one below 1, counts as dead without asking the system.
    if (!pid || *pid < 1) return false;
    return platform::process_alive(*pid);
}

}  // namespace zeb
