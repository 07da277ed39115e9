/*
 * Walks zebery/ and, when asked, each perch's nested/, handing every entry to one callback. Errors
 * from listing or opening become entries with a problem text instead of exceptions, so one bad
 * entry never ends the walk.
 */
#include "perches.hpp"

#include <cerrno>

#include "errors.hpp"
#include "fs.hpp"
#include "os_text.hpp"

namespace zeb {

namespace {

std::string why_not_a_perch(const std::filesystem::path& path, int error) {
    // A file or a link where a perch should be is named as such; any other error carries the
    // system's wording.
    if (error == ENOTDIR || error == ELOOP) return text_of(path) + " is not a perch directory";
    return "cannot open " + text_of(path) + ": " + errno_text(error);
}

// The entries of one directory of perches.
void visit_entries(const HeldDir& dir, const PerchEntry* parent, Workers workers,
                   const std::function<void(PerchEntry&)>& visit) {
    std::vector<std::string> names;
    try {
        names = dir.list();
    } catch (const Failure& failure) {
        // A directory that cannot be listed becomes one damaged entry named after the directory
        // itself.
        PerchEntry damaged{text_of(dir.path().filename()), dir.path(), std::nullopt, failure.what(),
                           parent};
        visit(damaged);
        return;
    }
    for (const auto& name : names) {
        if (name.front() == '.') continue;
        PerchEntry entry{name, dir.path_of(name), std::nullopt, "", parent};
        HeldDir held;
        if (const int error = dir.try_open_dir(name, held); error == 0)
            entry.dir = std::move(held);
        else
            entry.problem = why_not_a_perch(entry.path, error);
        visit(entry);
        // Only top-level perches are descended into, so a worker's own nested/ is never walked.
        if (!entry.dir || parent || workers == Workers::skip) continue;
        std::optional<HeldDir> nested;
        try {
            nested = entry.dir->open_dir_if_exists(perch_files::kNested);
        } catch (const Failure& failure) {
            // Its parent is &entry, a local of this loop, so a visit must not keep the parent
            // pointer past its own call.
            PerchEntry damaged{perch_files::kNested, entry.dir->path_of(perch_files::kNested),
                               std::nullopt, failure.what(), &entry};
            visit(damaged);
            continue;
        }
        if (nested) visit_entries(*nested, &entry, workers, visit);
    }
}

}  // namespace

void for_each_perch(const StateRoot& root, Workers workers,
                    const std::function<void(PerchEntry&)>& visit) {
    const HeldDir* zebery = nullptr;
    try {
        zebery = root.zebery();
    } catch (const Failure& failure) {
        PerchEntry damaged{"zebery", root.zebery_path(), std::nullopt, failure.what(), nullptr};
        visit(damaged);
        return;
    }
    // A null zebery visits nothing.
    if (zebery) visit_entries(*zebery, nullptr, workers, visit);
}

}  // namespace zeb
