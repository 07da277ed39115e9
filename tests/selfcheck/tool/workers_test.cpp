// Workers: the subagent hook and the perches it nests, session-resume.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// Twenty hook processes are started against one parent at once. Each must get its own nested
// worker numbered 1 to 20, and the shared counter must end at "20", so no number is lost or taken
// twice.
TEST(Hook, TwentyAtOnceGetTwentyDistinctNestedWorkers) {
    Sandbox sandbox;
    setup_perch(sandbox, "boss");
    // The counter starts at "0", so the first worker handed out is boss-w1.
    write_file(sandbox.root() / "zebery/boss/.working-counter", "0");
    // The event's session id is not mapped to any perch, so the parent comes only from
    // ZEB_PARENT_ID.
    const std::string event =
        R"({"session_id":"phase-s","cwd":".","hook_event_name":"SubagentStart","agent_id":"a"})";
    std::vector<Background> hooks;
    // Each Background starts its process as soon as it is built, so all twenty hooks run at the
    // same time.
    for (int i = 0; i < 20; ++i)
        hooks.emplace_back(sandbox, std::vector<std::string>{"hook-subagent-start"}, event,
                           EnvList{{"ZEB_PARENT_ID", "boss"}});
    std::set<std::string> reported;
    for (auto& hook : hooks) {
        auto result = hook.wait_for(10s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exit_code, 0) << result->err;
        // Each hook names its worker on standard error, so twenty distinct stderr texts mean no
        // two hooks reported the same worker.
        reported.insert(result->err);
    }
    EXPECT_EQ(reported.size(), 20u);
    std::set<std::string> workers;
    // The directory listing is the ground truth: each entry must be a complete worker perch with
    // an inbox, a ready marker and a "working" record.
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "zebery/boss/nested")) {
        auto id = entry.path().filename().string();
#ifdef _WIN32
        // Windows locks a file, not the directory itself.
        if (id == ".hook.lock") continue;
#endif
        workers.insert(id);
        EXPECT_TRUE(fs::is_directory(entry.path() / "inbox")) << id;
        EXPECT_TRUE(fs::exists(entry.path() / "ready")) << id;
        EXPECT_TRUE(contains(read_file(entry.path() / "info.json"), "\"state\":\"working\"")) << id;
    }
    std::set<std::string> expected;
    for (int n = 1; n <= 20; ++n) expected.insert("boss-w" + std::to_string(n));
    EXPECT_EQ(workers, expected);
    // The only top-level entry may be boss, so no worker landed beside its parent in the flat
    // layout.
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "zebery"))
        EXPECT_EQ(entry.path().filename(), "boss") << "flat layout entry";
    EXPECT_EQ(read_file(sandbox.root() / "zebery/boss/.working-counter"), "20");
}

// Each case is an event or environment the hook cannot use. It must still exit 0, name the reason
// on standard error, and leave the sandbox byte-identical.
TEST(Hook, EveryUnusableEventIsANoOp) {
    struct Case {
        const char* name;
        std::string event;
        EnvList env;
        const char* signal;
    } cases[] = {
        {"not JSON", "{not json", {}, "could not"},
        {"not an object", "[1,2]", {}, "could not"},
        {"session id of the wrong type", R"({"session_id":42})", {}, "could not"},
        {"NUL inside the session id", "{\"session_id\":\"ab\\u0000cd\"}", {}, "could not"},
        {"session id with a path", R"({"session_id":"../../etc"})", {}, "could not"},
        {"too large", "{\"session_id\":\"" + std::string(1100000, 'a') + "\"}", {}, "could not"},
        {"no parent", R"({"session_id":"unmapped"})", {}, "no_parent"},
        {"parent id invalid", R"({"session_id":"s"})", {{"ZEB_PARENT_ID", "../up"}}, "could not"},
        {"parent not registered",
         R"({"session_id":"s"})",
         {{"ZEB_PARENT_ID", "ghost"}},
         "AUTO-SETUP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh sandbox, so one case's writes cannot hide or cause a difference
        // in the next.
        Sandbox sandbox;
        // zebery exists before the first snapshot, so a tool that created or changed anything
        // inside it would show up in the comparison.
        fs::create_directories(sandbox.root() / "zebery");
        auto before = snapshot(sandbox.dir(), sandbox.scratch());
        auto result = sandbox.run({"hook-subagent-start"}, c.event, c.env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.err, c.signal)) << result.err;
        EXPECT_EQ(snapshot(sandbox.dir(), sandbox.scratch()), before);
    }
}

// No ZEB_PARENT_ID is given here, so the parent comes from the session map that setup wrote for
// lead-session. The counter holds text, and lead-w3 already exists, so the expected next worker is
// lead-w4: numbering goes one past the highest worker present.
TEST(Hook, ParentFromSessionMapAndCounterHoldingText) {
    Sandbox sandbox;
    auto setup = sandbox.run({"setup", "lead"}, "", {{"ZEB_SESSION_ID", "lead-session"}});
    ASSERT_EQ(setup.exit_code, 0);
    // The record is laid out by hand with pid "1"; only its presence under nested matters here.
    lay_out_perch(sandbox.root() / "zebery/lead/nested/lead-w3", worker_record("lead-w3", "1"));
    write_file(sandbox.root() / "zebery/lead/.working-counter", "garbage");
    auto result = sandbox.run({"hook-subagent-start"}, R"({"session_id":"lead-session"})");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.err, "WORKER:lead-w4")) << result.err;
    EXPECT_TRUE(fs::exists(sandbox.root() / "zebery/lead/nested/lead-w4/ready"));
}

// The three hand-made perches all carry "working" records: main-w1 flat, main-w2 nested, and odd
// with no "-w" in its name. session-resume must offer only the listener main.
TEST(SessionResume, NamesNoWorkerNestedOrFlat) {
    Sandbox sandbox;
    setup_perch(sandbox, "main");
    lay_out_perch(sandbox.root() / "zebery/main-w1", worker_record("main-w1", "1"));
    lay_out_perch(sandbox.root() / "zebery/main/nested/main-w2", worker_record("main-w2", "1"));
    lay_out_perch(sandbox.root() / "zebery/odd", worker_record("odd", "1"));
    auto result = sandbox.run({"session-resume"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.out, "RESUME:main")) << result.out;
    // Any "-w" in the output would mean some worker id was offered for resume.
    EXPECT_FALSE(contains(result.out, "-w")) << result.out;
    EXPECT_FALSE(contains(result.out, "odd")) << result.out;
}

// The first three counters are 2^64−1, 2^64−2 and 2^64, which are at or just past the top of an
// unsigned 64-bit range. With no worker present, each must restart at p-w1, never wrap to p-w0.
// With p-w7 present, numbering continues from it. An ordinary "41" simply steps to p-w42.
TEST(Hook, CounterThatWouldOverflowIsDamagedNotWrapped) {
    struct Case {
        const char* counter;
        const char* present;  // a worker already nested, or ""
        const char* next;
    } cases[] = {
        {"18446744073709551615", "", "p-w1"},
        {"18446744073709551614", "", "p-w1"},
        {"18446744073709551616", "", "p-w1"},
        {"18446744073709551615", "p-w7", "p-w8"},
        {"41", "", "p-w42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        write_file(sandbox.root() / "zebery/p/.working-counter", c.counter);
        if (*c.present)
            lay_out_perch(sandbox.root() / "zebery/p/nested" / c.present,
                          worker_record(c.present, "1"));
        auto result =
            sandbox.run({"hook-subagent-start"}, R"({"session_id":"s"})", {{"ZEB_PARENT_ID", "p"}});
        EXPECT_EQ(result.exit_code, 0);
        // The trailing line feed keeps "p-w1" from also matching a report of "p-w10" or "p-w18…".
        EXPECT_TRUE(contains(result.err, std::string("WORKER:") + c.next + "\n")) << result.err;
        // A counter that wrapped past its maximum would yield 0, so p-w0 must never appear.
        EXPECT_FALSE(fs::exists(sandbox.root() / "zebery/p/nested/p-w0"));
    }
}

}  // namespace
}  // namespace tool_test
