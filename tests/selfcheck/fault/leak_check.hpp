// The check after a run of a test program: what it left behind below the
// private TMPDIR it was given. fault_check runs it after each case, and
// scripts/stress (through the leak_check program) after each run.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace leak_check {

// One line for each thing left behind, none when the run was clean:
//  - a process whose environment sets VRK_HOME below `dir` (a tool that a
//    test started and never ended); each one found is killed, so that it
//    disturbs no later run;
//  - a zombie whose parent is `zombie_parent` (a child that was never reaped);
//  - an entry left in `dir` itself (a home that was not removed).
// Processes get up to `grace` to vanish first: a child that was killed just
// now may take a moment.
[[nodiscard]] std::vector<std::string> left_behind(
    const std::filesystem::path& dir, long zombie_parent,
    std::chrono::milliseconds grace = std::chrono::seconds(1));

}  // namespace leak_check
