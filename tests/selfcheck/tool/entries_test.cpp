// Reading state (list, doctor) and commands over many perches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// Only the test's own live pid makes p1 ACTIVE. Zero, negative, oversized and string-typed pids
// all count as offline.
TEST(List, RecordedPidDecidesActiveOrOffline) {
    struct Case {
        const char* pid;
        bool active;
    } cases[] = {
        {"4294967295", false},          {"0", false},       {"-1", false},
        {"9223372036854775808", false}, {"\"123\"", false}, {"self", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        Sandbox sandbox;
        // getpid gives a process that is surely alive while list runs.
        std::string pid = std::string(c.pid) == "self" ? std::to_string(::getpid()) : c.pid;
        // The second key order fixtures write.
        lay_out_perch(sandbox.root() / "zebery/p1",
                      record_of("p1", pid, "listener", KeyOrder::started_first, ""));
        auto terse = sandbox.run({"list"});
        EXPECT_EQ(terse.exit_code, 0);
        EXPECT_EQ(terse.out, "");
        EXPECT_EQ(contains(terse.err, "ACTIVE:p1"), c.active) << terse.err;
        if (!c.active) {
            // With no active listener, the terse form prints only this hint.
            EXPECT_EQ(terse.err, "No online listeners. Pass --all to include offline.\n");
            auto all = sandbox.run({"list", "--all"});
            EXPECT_TRUE(contains(all.err, "OFFLINE:p1")) << all.err;
        }
        // The terse form shows neither pending counts nor the raw record, whatever the pid.
        EXPECT_FALSE(contains(terse.err, "pending=") || contains(terse.err, "\"zeb_id\""));
        // With --verbose and --all, both the pending count and the raw record appear for every
        // case.
        auto verbose = sandbox.run({"list", "--verbose", "--all"});
        EXPECT_TRUE(contains(verbose.err, "pending=0")) << verbose.err;
        EXPECT_TRUE(contains(verbose.err, "\"zeb_id\":\"p1\"")) << verbose.err;
    }
}

// One worker records the live test pid and another records a pid that is not running. Doctor must
// name only the second as an orphan, exit 1 and change nothing. Once that worker is removed,
// doctor exits 0.
TEST(Doctor, ReportsOrphansAndChangesNothing) {
    Sandbox sandbox;
    auto zebery = sandbox.root() / "zebery";
    std::string self = std::to_string(::getpid());
    lay_out_perch(zebery / "phase25sweep", record_of("phase25sweep", self, "listener"));
    lay_out_perch(zebery / "phase25sweep/nested/phase25sweep-w1",
                  worker_record("phase25sweep-w1", self));
    lay_out_perch(zebery / "phase25sweep/nested/phase25sweep-w2",
                  worker_record("phase25sweep-w2", "4294967295"), false);
    // A valid pending message in the listener's inbox checks that doctor reads it without
    // consuming it.
    write_file(zebery / "phase25sweep/inbox/00000000000000000001-1-000000-00000000.n",
               "{\"from\":\"x\",\"time\":\"t\",\"deferred\":false}\nkept\n");
    auto before = snapshot(sandbox.dir(), sandbox.scratch());

    auto result = sandbox.run({"doctor"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, "orphan worker perches detected: phase25sweep-w2\n"))
        << result.err;
    // The snapshot covers every file, so even a removed message or an added marker would fail the
    // test.
    EXPECT_EQ(snapshot(sandbox.dir(), sandbox.scratch()), before);

    fs::remove_all(zebery / "phase25sweep/nested/phase25sweep-w2");
    auto healthy = sandbox.run({"doctor"});
    EXPECT_EQ(healthy.exit_code, 0) << healthy.err;
}

// A stray or damaged entry is named and passed over; every other perch is
// handled, and the exit status says that something was passed over.
TEST(ManyEntries, OneBadEntryIsPassedOverAndTheRestHandled) {
    // Each case damages the zebery tree, runs one command, and requires exit 1 and the damaged
    // name on standard error. check then confirms the healthy perches were still handled.
    struct Case {
        const char* name;
        std::function<void(const fs::path& zebery)> damage;
        std::vector<std::string> args;
        std::string names;  // what standard error names
        std::function<void(Sandbox&, const RunResult&)> check;
    } cases[] = {
        {"stray file, stop --all",
         [](const fs::path& z) { write_file(z / "m-stray", "x"); },
         {"stop", "--all"},
         "m-stray",
         [](Sandbox& sandbox, const RunResult&) {
             // stop --all leaves a stop-requested marker in each healthy perch and no ready file.
             for (const char* id : {"a", "z"}) {
                 EXPECT_TRUE(fs::exists(sandbox.root() / "zebery" / id / "stop-requested")) << id;
                 EXPECT_FALSE(fs::exists(sandbox.root() / "zebery" / id / "ready")) << id;
             }
         }},
        {"nested is a file, stop --all",
         [](const fs::path& z) { write_file(z / "a/nested", "x"); },
         {"stop", "--all"},
         "nested",
         [](Sandbox& sandbox, const RunResult&) {
             EXPECT_TRUE(fs::exists(sandbox.root() / "zebery/z/stop-requested"));
         }},
        {"stray file among nested workers, stop --all",
         [](const fs::path& z) {
             lay_out_perch(z / "a/nested/a-w1", worker_record("a-w1", std::to_string(::getpid())));
             write_file(z / "a/nested/a-stray", "x");
         },
         {"stop", "--all"},
         "a-stray",
         [](Sandbox& sandbox, const RunResult&) {
             for (const char* dir : {"a", "a/nested/a-w1", "z"}) {
                 EXPECT_TRUE(fs::exists(sandbox.root() / "zebery" / dir / "stop-requested")) << dir;
                 EXPECT_FALSE(fs::exists(sandbox.root() / "zebery" / dir / "ready")) << dir;
             }
         }},
        {"ready is a directory, stop --all",
         [](const fs::path& z) {
             // ready is replaced by a directory of the same name.
             fs::remove(z / "a/ready");
             fs::create_directory(z / "a/ready");
         },
         {"stop", "--all"},
         "ready",
         [](Sandbox& sandbox, const RunResult&) {
             // A stray entry never makes a perch unstoppable.
             for (const char* id : {"a", "z"})
                 EXPECT_TRUE(fs::exists(sandbox.root() / "zebery" / id / "stop-requested")) << id;
         }},
        {"session map not JSON, doctor",
         [](const fs::path& z) {
             fs::create_directories(z.parent_path() / "sessions");
             write_file(z.parent_path() / "sessions/s1.json", "{{");
         },
         {"doctor"},
         shown("sessions/s1.json"),
         [](Sandbox&, const RunResult& result) {
             // doctor still counts both perches despite the damaged session map.
             EXPECT_TRUE(contains(result.err, "doctor: 2 perches")) << result.err;
         }},
        {"session map of no session's name, doctor",
         [](const fs::path& z) {
             fs::create_directories(z.parent_path() / "sessions");
             // A valid map under a name that is not a .json session file must still be named on
             // standard error.
             write_file(z.parent_path() / "sessions/notes.txt", R"({"zeb_id":"a"})");
         },
         {"doctor"},
         "notes.txt",
         [](Sandbox&, const RunResult& result) {
             EXPECT_TRUE(contains(result.err, "doctor: 2 perches")) << result.err;
         }},
        {"message set aside, doctor",
         [](const fs::path& z) { write_file(z / "a/inbox/.unreadable-m.n", "junk"); },
         {"doctor"},
         shown("a/inbox/.unreadable-m.n"),
         [](Sandbox& sandbox, const RunResult&) {
             // doctor reports the set-aside file but leaves it in place.
             EXPECT_TRUE(fs::exists(sandbox.root() / "zebery/a/inbox/.unreadable-m.n"))
                 << "doctor changed what it reports";
         }},
        {"nested is a file, doctor",
         [](const fs::path& z) { write_file(z / "a/nested", "x"); },
         {"doctor"},
         shown("a/nested"),
         [](Sandbox&, const RunResult& result) {
             EXPECT_TRUE(contains(result.err, "doctor: 2 perches")) << result.err;
         }},
        {"inbox is a file, list --verbose",
         [](const fs::path& z) {
             // inbox becomes a regular file, so perch a cannot be read. z must still be listed
             // with its pending count.
             fs::remove_all(z / "a/inbox");
             write_file(z / "a/inbox", "x");
         },
         {"list", "--verbose"},
         "UNREADABLE:a",
         [](Sandbox&, const RunResult& result) {
             EXPECT_TRUE(contains(result.err, "ACTIVE:z pending=0")) << result.err;
         }},
        {"stray file, list",
         [](const fs::path& z) { write_file(z / "m-stray", "x"); },
         {"list"},
         "UNREADABLE:m-stray",
         [](Sandbox&, const RunResult& result) {
             EXPECT_TRUE(contains(result.err, "ACTIVE:a")) << result.err;
             EXPECT_TRUE(contains(result.err, "ACTIVE:z")) << result.err;
         }},
        {"stray file, session-resume",
         [](const fs::path& z) { write_file(z / "m-stray", "x"); },
         {"session-resume"},
         "m-stray",
         [](Sandbox&, const RunResult& result) {
             // session-resume writes its RESUME lines to standard output, not standard error.
             EXPECT_TRUE(contains(result.out, "RESUME:a")) << result.out;
             EXPECT_TRUE(contains(result.out, "RESUME:z")) << result.out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        auto zebery = sandbox.root() / "zebery";
        // Both perches get a listener record before any damage is laid out.
        for (const char* id : {"a", "z"}) lay_out_perch(zebery / id, listener_record(id));
        c.damage(zebery);
        auto result = sandbox.run(c.args);
        // Every case exits 1, even though the healthy perches were handled.
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_TRUE(contains(result.err, c.names)) << result.err;
        c.check(sandbox, result);
    }
}

}  // namespace
}  // namespace tool_test
