// doctor: checks the state root and reports what is wrong. Read-only: it
// opens files for reading and nothing else.
#include <nlohmann/json.hpp>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "os_text.hpp"

namespace zeb::commands {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

struct Findings {
    std::size_t perches = 0;
    std::vector<std::string> stale;
    std::vector<std::string> orphans;
    std::vector<std::string> flat_workers;
    std::vector<std::string> unreadable;
    std::vector<std::string> damaged;      // entries that are not what they should be
    std::vector<std::string> temporaries;  // left by writers that died
    std::vector<std::string> set_aside;    // damaged messages a poll moved aside
};

// The names in a directory, or none with the reason noted as damage.
std::vector<std::string> entries_of(const fs::path& dir, Findings& findings) {
    try {
        return list_directory(dir);
    } catch (const Failure& failure) {
        findings.damaged.push_back(failure.what());
        return {};
    }
}

// Dot files of a directory: temporary files older than any write takes, and
// messages set aside.
void check_dot_files(const fs::path& dir, Findings& findings) {
    const long long now = static_cast<long long>(platform::wall_clock_ns() / 1000000000ULL);
    for (const auto& name : entries_of(dir, findings)) {
        auto path = dir / path_of(name);
        if (name.rfind(kTemporaryPrefix, 0) == 0) {
            platform::FileStatus status;
            if (platform::file_status(path, status) == 0 &&
                now - status.modified >= kStaleTemporaryAge)
                findings.temporaries.push_back(path.string() + " (" + std::to_string(status.size) +
                                               " bytes)");
        } else if (name.rfind(".unreadable-", 0) == 0) {
            findings.set_aside.push_back(path.string());
        }
    }
}

// The files of a perch directory that must be regular files when present,
// and its inbox, which must be a directory.
void check_perch_files(const fs::path& dir, Findings& findings) {
    for (const char* name : {perch_files::kReady, perch_files::kSenders,
                             perch_files::kWorkingCounter, perch_files::kStopMarker}) {
        platform::FileKind kind;
        auto path = dir / name;
        if (platform::file_kind(path, false, kind) == 0 && kind != platform::FileKind::missing &&
            kind != platform::FileKind::regular)
            findings.damaged.push_back(path.string() + ": not a regular file");
    }
    auto inbox = dir / perch_files::kInbox;
    platform::FileKind kind;
    if (platform::file_kind(inbox, false, kind) == 0 && kind != platform::FileKind::directory) {
        findings.damaged.push_back(inbox.string() + (kind == platform::FileKind::missing
                                                         ? ": missing"
                                                         : ": not a directory"));
        return;
    }
    check_dot_files(dir, findings);
    check_dot_files(inbox, findings);
}

void check_nested(const fs::path& nested, Findings& findings) {
    platform::FileKind kind;
    if (platform::file_kind(nested, false, kind) == 0 && kind == platform::FileKind::missing)
        return;
    for (const auto& name : entries_of(nested, findings)) {
        auto dir = nested / path_of(name);
        if (name.front() == '.') continue;
        if (!is_dir(dir)) {
            findings.damaged.push_back(dir.string() + ": not a perch directory");
            continue;
        }
        check_perch_files(dir, findings);
        auto read = read_record(dir / perch_files::kInfo);
        if (auto* error = std::get_if<RecordError>(&read)) {
            findings.unreadable.push_back(error->message);
            findings.orphans.push_back(name);
            continue;
        }
        const auto& record = std::get<PerchRecord>(read);
        if (!pid_alive(record.pid) || !path_exists(dir / perch_files::kReady))
            findings.orphans.push_back(name);
    }
}

}  // namespace

int doctor(const Args& args) {
    close_stdin();
    (void)parse_args(args, {}, 0, usage::kDoctor);
    auto root = StateRoot::from_environment();
    if (!root.exists_for_reading()) {
        status("doctor: no state root at " + root.path().string() + "; nothing to check");
        return 0;
    }
    Findings findings;
    for (const auto& name : entries_of(root.zebery(), findings)) {
        auto dir = root.perch(name);
        if (name.front() == '.') continue;
        if (!is_dir(dir)) {
            findings.damaged.push_back(dir.string() + ": not a perch directory");
            continue;
        }
        if (auto worker = parse_worker_name(name); worker && is_dir(root.perch(worker->parent))) {
            findings.flat_workers.push_back(name);
            continue;
        }
        ++findings.perches;
        check_perch_files(dir, findings);
        auto read = read_record(dir / perch_files::kInfo);
        if (auto* error = std::get_if<RecordError>(&read)) {
            findings.unreadable.push_back(error->message);
        } else {
            const auto& record = std::get<PerchRecord>(read);
            if (!pid_alive(record.pid)) {
                std::string why = record.pid_problem.empty()
                                      ? "pid " + std::to_string(*record.pid) + " not alive"
                                      : record.pid_problem;
                findings.stale.push_back(name + " (" + why + ")");
            }
        }
        check_nested(dir / perch_files::kNested, findings);
    }
    check_dot_files(root.sessions(), findings);
    for (const auto& name : entries_of(root.sessions(), findings)) {
        if (name.front() == '.') continue;
        auto path = root.sessions() / path_of(name);
        std::string_view stem = name;
        if (stem.size() <= 5 || stem.substr(stem.size() - 5) != ".json") {
            findings.unreadable.push_back(path.string() + ": not a session map file name");
            continue;
        }
        stem.remove_suffix(5);
        if (!is_valid_id(stem)) {
            findings.unreadable.push_back(path.string() + ": " +
                                          invalid_id_reason("session id", stem));
            continue;
        }
        try {
            (void)read_session_map(root, std::string(stem));
        } catch (const Failure& failure) {
            findings.unreadable.push_back(failure.what());
        }
    }

    status("doctor: " + std::to_string(findings.perches) + " perches in " + root.zebery().string());
    bool problem = false;
    if (!findings.stale.empty()) {
        status("doctor: stale perches (recorded pid not alive): " + joined(findings.stale));
        problem = true;
    }
    if (!findings.orphans.empty()) {
        status(std::string("doctor: ") + text::kOrphanWorkers + joined(findings.orphans));
        problem = true;
    }
    if (!findings.flat_workers.empty()) {
        status("doctor: worker perches in the legacy flat layout: " +
               joined(findings.flat_workers));
        problem = true;
    }
    for (const auto& message : findings.unreadable) {
        status("doctor: cannot parse " + message);
        problem = true;
    }
    for (const auto& message : findings.damaged) {
        status("doctor: damaged entry " + message);
        problem = true;
    }
    if (!findings.temporaries.empty()) {
        status(
            "doctor: temporary files left by writers that died (poll removes those in its "
            "perch): " +
            joined(findings.temporaries));
        problem = true;
    }
    if (!findings.set_aside.empty()) {
        status("doctor: damaged messages set aside: " + joined(findings.set_aside));
        problem = true;
    }
    if (!problem) status("doctor: no problems found");
    return problem || !status_written() ? 1 : 0;
}

}  // namespace zeb::commands
