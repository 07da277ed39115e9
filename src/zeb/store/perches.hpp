// The perches of a state root, and the workers nested below each, walked
// from the root once. Every entry is handed over: a perch or worker as its
// held directory, a stray or damaged entry (one that is no directory, a
// link, a directory that cannot be listed) with the reason, so that a
// command names it and goes on with the others.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dir.hpp"
#include "root.hpp"

namespace zeb {

struct PerchEntry {
    std::string name;                    // the entry's name: the perch id, when it is one
    std::filesystem::path path;          // for messages
    std::optional<HeldDir> dir;          // the perch directory; nullopt for a damaged entry
    std::string problem;                 // why it is damaged, naming its path
    const PerchEntry* parent = nullptr;  // a worker's perch; nullptr at the top level
};

enum class Workers { skip, include };

// Calls `visit` for each entry of zebery/ (dot names passed over), sorted,
// and with Workers::include, right after each perch, for each entry of its
// nested/. A directory that cannot be listed is one damaged entry.
void for_each_perch(const StateRoot& root, Workers workers,
                    const std::function<void(PerchEntry&)>& visit);

}  // namespace zeb
