// doctor: checks the state root and reports what is wrong. Read-only: it
// opens files for reading and nothing else.
#include <nlohmann/json.hpp>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "commands.hpp"
#include "common.hpp"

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
};

void check_nested(const fs::path& nested, Findings& findings) {
    for (const auto& name : list_directory(nested)) {
        auto dir = nested / name;
        if (!is_dir(dir)) continue;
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
    for (const auto& name : list_directory(root.zebery())) {
        auto dir = root.perch(name);
        if (name.front() == '.' || !is_dir(dir)) continue;
        if (auto worker = parse_worker_name(name); worker && is_dir(root.perch(worker->parent))) {
            findings.flat_workers.push_back(name);
            continue;
        }
        ++findings.perches;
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
    for (const auto& name : list_directory(root.sessions())) {
        if (name.front() == '.') continue;
        auto path = root.sessions() / name;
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
    if (!problem) status("doctor: no problems found");
    return problem ? 1 : 0;
}

}  // namespace zeb::commands
