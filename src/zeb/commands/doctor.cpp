// doctor: checks the state root and reports what is wrong. Read-only: it
// opens files for reading and nothing else.
#include <cerrno>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/inbox.hpp"
#include "../store/perches.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "os_text.hpp"

namespace zeb::commands {

namespace {

// Puts ", " between items; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// Collects every problem from one run, grouped by kind, so the report prints each group once after
// all perches and sessions have been walked. perches counts only top-level perches checked in
// place, not workers or flat-layout entries.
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

// Dot files of a directory: temporary files older than any write takes, and
// messages set aside.
void check_dot_files(const HeldDir& dir, Findings& findings) {
    std::vector<std::string> names;
    // A directory that cannot be listed is recorded as damaged, and its dot files go unexamined.
    try {
        names = dir.list();
    } catch (const Failure& failure) {
        findings.damaged.push_back(failure.what());
        return;
    }
    // Seconds since the epoch, compared with status.modified: a temporary is reported only once it
    // is at least kStaleTemporaryAge old, so one that a live writer is still using is passed over.
    const auto now = static_cast<long long>(platform::wall_clock_ns() / 1000000000ULL);
    for (const auto& name : names) {
        const std::string path = text_of(dir.path_of(name));
        // rfind from position 0 is a prefix test. A temporary whose status cannot be read is
        // skipped without a finding.
        if (name.rfind(kTemporaryPrefix, 0) == 0) {
            platform::FileStatus status;
            if (dir.try_status(name, status) == 0 && now - status.modified >= kStaleTemporaryAge)
                findings.temporaries.push_back(path + " (" + std::to_string(status.size) +
                                               " bytes)");
        } else if (name.rfind(kSetAsidePrefix, 0) == 0) {
            findings.set_aside.push_back(path);
        }
    }
}

// The record of senders: a directory of one file per sender (or a file of
// the older form, which must be readable).
void check_senders(const HeldDir& perch, Findings& findings) {
    const std::string path = text_of(perch.path_of(perch_files::kSenders));
    try {
        const platform::FileStatus status = perch.status(perch_files::kSenders);
        // An absent senders entry is fine. A regular file (the older form) is read through only to
        // prove it is readable, and its contents are discarded; a directory is opened and listed
        // for the same reason. Any Failure from these steps is reported as damage with the path.
        if (status.kind == platform::FileKind::missing) return;
        if (status.kind == platform::FileKind::regular) {
            (void)perch.read_file_if_exists(perch_files::kSenders, kMaxBody);
            return;
        }
        if (status.kind != platform::FileKind::directory) {
            findings.damaged.push_back(path + ": not a directory of senders");
            return;
        }
        auto senders = perch.open_dir_if_exists(perch_files::kSenders);
        if (senders) (void)senders->list();
    } catch (const Failure& failure) {
        findings.damaged.push_back(path + ": cannot be used: " + failure.what());
    }
}

// The files of a perch directory that must be regular files when present,
// its senders, and its inbox, which must be a directory.
void check_perch_files(const HeldDir& dir, Findings& findings) {
    for (const char* name :
         {perch_files::kReady, perch_files::kWorkingCounter, perch_files::kStopMarker}) {
        platform::FileStatus status;
        // A try_status error skips the name; only an entry that is present and of another kind is
        // damaged.
        if (dir.try_status(name, status) == 0 && status.kind != platform::FileKind::missing &&
            status.kind != platform::FileKind::regular)
            findings.damaged.push_back(text_of(dir.path_of(name)) + ": not a regular file");
    }
    check_senders(dir, findings);
    const std::string inbox_path = text_of(dir.path_of(perch_files::kInbox));
    HeldDir inbox;
    // ENOTDIR and ELOOP are both reported as not a directory, ELOOP covering a symbolic link where
    // the inbox should be, since links are not followed; other codes are named by their errno
    // text.
    if (const int error = dir.try_open_dir(perch_files::kInbox, inbox); error != 0) {
        findings.damaged.push_back(inbox_path + (error == ENOENT ? ": missing"
                                                 : error == ENOTDIR || error == ELOOP
                                                     ? ": not a directory"
                                                     : ": " + errno_text(error)));
        // With no usable inbox, the dot-file checks of both the perch and its inbox are skipped.
        return;
    }
    check_dot_files(dir, findings);
    check_dot_files(inbox, findings);
}

void check_worker(const PerchEntry& entry, Findings& findings) {
    check_perch_files(*entry.dir, findings);
    auto read = read_record(*entry.dir);
    // A worker whose record cannot be read is reported both as unreadable and as an orphan.
    if (auto* error = std::get_if<RecordError>(&read)) {
        findings.unreadable.push_back(error->message);
        findings.orphans.push_back(entry.name);
        return;
    }
    const auto& record = std::get<PerchRecord>(read);
    platform::FileStatus ready;
    // A worker is an orphan when its recorded pid is not alive, or when its ready marker's status
    // cannot be read or shows the marker missing.
    if (!pid_alive(record.pid) || entry.dir->try_status(perch_files::kReady, ready) != 0 ||
        ready.kind == platform::FileKind::missing)
        findings.orphans.push_back(entry.name);
}

void check_perch(const StateRoot& root, const PerchEntry& entry, Findings& findings) {
    const std::string& name = entry.name;
    // A top-level entry named like a worker whose parent perch exists as a directory is in the
    // legacy flat layout. It is reported as such, is not counted, and gets no other checks.
    if (auto worker = parse_worker_name(name)) {
        platform::FileStatus parent;
        if (root.zebery()->try_status(worker->parent, parent) == 0 &&
            parent.kind == platform::FileKind::directory) {
            findings.flat_workers.push_back(name);
            return;
        }
    }
    ++findings.perches;
    check_perch_files(*entry.dir, findings);
    auto read = read_record(*entry.dir);
    if (auto* error = std::get_if<RecordError>(&read)) {
        findings.unreadable.push_back(error->message);
        return;
    }
    const auto& record = std::get<PerchRecord>(read);
    if (!pid_alive(record.pid)) {
        // The record's own pid_problem, when set, explains why the pid cannot be used; otherwise
        // the message names the pid.
        std::string why = record.pid_problem.empty()
                              ? "pid " + std::to_string(*record.pid) + " not alive"
                              : record.pid_problem;
        findings.stale.push_back(name + " (" + why + ")");
    }
}

void check_sessions(const StateRoot& root, Findings& findings) {
    const HeldDir* sessions = nullptr;
    std::vector<std::string> names;
    try {
        sessions = root.sessions();
        // A null sessions directory means there is none, which is not a problem.
        if (!sessions) return;
        names = sessions->list();
    } catch (const Failure& failure) {
        findings.damaged.push_back(failure.what());
        return;
    }
    check_dot_files(*sessions, findings);
    for (const auto& name : names) {
        // Dot files are skipped here because check_dot_files has already reported the temporaries
        // and set-aside files among them.
        if (name.front() == '.') continue;
        const std::string path = text_of(sessions->path_of(name));
        std::string_view stem = name;
        // The name must be <stem>.json with a non-empty stem: abc.json gives the stem abc, which
        // must then be a valid id.
        if (stem.size() <= 5 || stem.substr(stem.size() - 5) != ".json") {
            findings.unreadable.push_back(path + ": not a session map file name");
            continue;
        }
        stem.remove_suffix(5);
        if (!is_valid_id(stem)) {
            findings.unreadable.push_back(path + ": " + invalid_id_reason("session id", stem));
            continue;
        }
        try {
            (void)read_session_map(root, std::string(stem));
        } catch (const Failure& failure) {
            findings.unreadable.push_back(failure.what());
        }
    }
}

}  // namespace

int doctor(const Args& args) {
    // doctor reads no input and accepts no flags or positionals.
    close_stdin();
    (void)parse_args(args, {}, 0, usage::kDoctor);
    auto root = StateRoot::from_environment();
    // An absent root is not a problem: the run exits 0.
    if (!root.exists_for_reading()) {
        status("doctor: no state root at " + text_of(root.path()) + "; nothing to check");
        return 0;
    }
    Findings findings;
    // Workers::include makes the walk visit worker perches too. An entry without a held directory
    // carries its reason in problem, one with a parent is a worker, and the rest are top-level
    // perches.
    for_each_perch(root, Workers::include, [&](PerchEntry& entry) {
        if (!entry.dir)
            findings.damaged.push_back(entry.problem);
        else if (entry.parent)
            check_worker(entry, findings);
        else
            check_perch(root, entry, findings);
    });
    check_sessions(root, findings);

    status("doctor: " + std::to_string(findings.perches) + " perches in " +
           text_of(root.zebery_path()));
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
    // Any finding, or any status line that failed to reach standard error, makes the exit status
    // 1.
    return problem || !status_written() ? 1 : 0;
}

}  // namespace zeb::commands
