// What the black-box tests of the reference zeb share: perches set up through
// the tool, what its inboxes hold, what a poll printed, snapshots of a tree,
// records and messages laid out by hand, and the wait for a poll to start.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native_zeb.hpp"
#include "text.hpp"
#include "tool_process.hpp"

namespace tool_test {

inline constexpr const char* kMarker = "__REPLY_TO__:";

using harness::contains;
using native_zeb::KeyOrder;
using native_zeb::lay_out_perch;
using native_zeb::perch_record;

// A path below the state root as the tool names it: with the system's own
// separators.
std::string shown(const char* relative);

// Whether `predicate` held within `timeout`, looking every 2 ms.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// `setup <id>`, which must succeed.
void setup_perch(Sandbox& sandbox, const std::string& id);

RunResult send(Sandbox& sandbox, const std::string& to, const std::string& from,
               const std::string& body, bool deferred = false);

fs::path inbox_of(Sandbox& sandbox, const std::string& id);
std::vector<std::string> inbox_files(Sandbox& sandbox, const std::string& id);
// The body of every message file still in the inbox (after its header line).
std::vector<std::string> pending_bodies(Sandbox& sandbox, const std::string& id);

// The poll `poll` has started waiting on perch `id`: its pid stands in the
// perch's record. Fails, with what the poll said, when that is not seen
// within `timeout` (or the poll ended first).
::testing::AssertionResult poll_registered(
    Sandbox& sandbox, const std::string& id, Background& poll,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct Printed {
    std::string sender;
    std::string body;
};

// Splits what a poll printed at its markers; every body of these tests ends in
// a line feed and holds no marker.
std::vector<Printed> split_poll_output(const std::string& out);

// Every name below `dir` (but `skip`) with its type, mode and contents.
std::map<std::string, std::string> snapshot(const fs::path& dir, const fs::path& skip = {});

// Every file below the sandbox but the scratch directory holds this text nowhere.
bool written_nowhere(Sandbox& sandbox, const std::string& text);

// The record of a perch of session "s", its pid written as given.
std::string record_of(const std::string& id, const std::string& pid, std::string_view state,
                      KeyOrder order = KeyOrder::pid_first, std::string_view session = "s");
std::string worker_record(const std::string& id, const std::string& pid);
// A listener whose pid is the test process's own, so the tool sees it alive.
std::string listener_record(const std::string& id);

// How many times `printed` (a message as a poll prints it) stands in `out`.
std::size_t times_printed(const std::string& out, const std::string& printed);

#ifndef _WIN32
// The environment of a run with the fault library (fault_shim.cpp) preloaded
// and these faults.
EnvList with_faults(EnvList faults);
#endif

// The inbox file name of a message laid out by hand (names sort oldest first).
std::string message_name(int n);
// The text of a message file from `from` holding `body`.
std::string message_text(const std::string& from, const std::string& body);

}  // namespace tool_test
