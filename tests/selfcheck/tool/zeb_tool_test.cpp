// Black-box tests of the reference zeb: real processes, real state roots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMarker = "__REPLY_TO__:";

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void setup_perch(Sandbox& sandbox, const std::string& id) {
    auto result = sandbox.run({"setup", id});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(contains(result.err, "READY:" + id)) << result.err;
}

RunResult send(Sandbox& sandbox, const std::string& to, const std::string& from,
               const std::string& body, bool deferred = false) {
    std::vector<std::string> args = {"send", to, from};
    if (deferred) args.push_back("--deferred");
    return sandbox.run(args, body);
}

std::vector<std::string> inbox_files(Sandbox& sandbox, const std::string& id) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "zebery" / id / "inbox", ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The body of every message file still in the inbox (after its header line).
std::vector<std::string> pending_bodies(Sandbox& sandbox, const std::string& id) {
    std::vector<std::string> bodies;
    for (const auto& name : inbox_files(sandbox, id)) {
        if (name.front() == '.') continue;
        auto text = read_file(sandbox.root() / "zebery" / id / "inbox" / name);
        bodies.push_back(text.substr(text.find('\n') + 1));
    }
    return bodies;
}

struct Printed {
    std::string sender;
    std::string body;
};

// Splits what a poll printed at its markers; every body of these tests ends in
// a line feed and holds no marker.
std::vector<Printed> split_poll_output(const std::string& out) {
    std::vector<Printed> messages;
    std::size_t pos = 0;
    while (pos < out.size()) {
        EXPECT_EQ(out.compare(pos, std::char_traits<char>::length(kMarker), kMarker), 0)
            << "no marker at byte " << pos;
        auto eol = out.find('\n', pos);
        auto next = out.find(std::string("\n") + kMarker, eol);
        auto end = next == std::string::npos ? out.size() : next + 1;
        messages.push_back(
            {out.substr(pos + 13, eol - pos - 13), out.substr(eol + 1, end - eol - 1)});
        pos = end;
    }
    return messages;
}

// Every name below `dir` (but `skip`) with its type, mode and contents.
std::map<std::string, std::string> snapshot(const fs::path& dir, const fs::path& skip = {}) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return tree;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string entry = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) entry += read_file(it->path());
        tree[fs::relative(it->path(), dir).string()] = entry;
    }
    return tree;
}

std::string worker_record(const std::string& id, const std::string& pid) {
    return "{\"zeb_id\":\"" + id + "\",\"pid\":" + pid +
           ",\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:00Z\",\"session_id\":\"s\","
           "\"state\":\"working\"}";
}

// A perch laid out by hand, the way old state roots and fixtures hold one.
void lay_out_perch(const fs::path& dir, const std::string& info, bool ready = true) {
    fs::create_directories(dir / "inbox");
    if (ready) write_file(dir / "ready", "");
    write_file(dir / "info.json", info);
}

// ---------------------------------------------------------------------------
// Messages and the waiting poll

TEST(Poll, NormalSendWakesWaitingPollButDeferredAloneDoesNot) {
    Sandbox sandbox;
    setup_perch(sandbox, "sleeper");
    Background poll(sandbox, {"poll", "sleeper", "--once"});
    auto info = sandbox.root() / "zebery/sleeper/info.json";
    ASSERT_TRUE(eventually(
        [&] { return contains(read_file(info), "\"pid\":" + std::to_string(poll.pid()) + ","); },
        2s));
    EXPECT_TRUE(contains(sandbox.run({"list"}).err, "ACTIVE:sleeper"));

    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(send(sandbox, "sleeper", "early", "deferred body\n", true).exit_code, 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(poll.running()) << "a deferred message woke the poll";
    EXPECT_EQ(poll.out_so_far(), "");

    ASSERT_EQ(send(sandbox, "sleeper", "late", "normal body").exit_code, 0);
    // How fast the wake-up comes is measured by scripts/bench-poll, not here.
    auto result = poll.wait_for(2s);
    ASSERT_TRUE(result) << "a normal message did not wake the poll";
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "__REPLY_TO__:early\ndeferred body\n__REPLY_TO__:late\nnormal body\n");
    EXPECT_TRUE(pending_bodies(sandbox, "sleeper").empty());
}

// What a message carries survives byte for byte: empty, invalid UTF-8, 16 MiB.
TEST(Poll, BodiesArriveByteExact) {
    std::string big(16u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    big.back() = '\n';
    struct Case {
        const char* name;
        std::string body;
        std::string printed;
    } cases[] = {
        {"empty", "", ""},
        {"invalid UTF-8", "\xff\xfe\xc0\x80 \xed\xa0\x80\n", "\xff\xfe\xc0\x80 \xed\xa0\x80\n"},
        {"no final line feed", "abc", "abc\n"},
        {"16 MiB", big, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "bytes");
        ASSERT_EQ(send(sandbox, "bytes", "src", c.body).exit_code, 0);
        auto result = sandbox.run({"poll", "bytes", "--once"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        ASSERT_TRUE(result.out == "__REPLY_TO__:src\n" + c.printed)
            << "printed " << result.out.size() << " bytes";
    }
}

TEST(Poll, TwentySendersDrainedOnceEachAndWhole) {
    Sandbox sandbox;
    setup_perch(sandbox, "sink");
    Background poll(sandbox, {"poll", "sink"});
    constexpr int kSenders = 20, kEach = 100;
    auto body_of = [](int s, int m) {
        return "sender " + std::to_string(s) + " message " + std::to_string(m) + " " +
               std::string(static_cast<std::size_t>((s * 37 + m * 11) % 900), 'x') + "\n";
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int m = 0; m < kEach; ++m) {
                if (send(sandbox, "sink", "s" + std::to_string(s), body_of(s, m)).exit_code != 0)
                    ++failures;
            }
        });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(eventually([&] { return pending_bodies(sandbox, "sink").empty(); }, 10s));
    ASSERT_EQ(sandbox.run({"stop", "sink"}).exit_code, 0);
    auto result = poll.wait_for(5s);
    ASSERT_TRUE(result) << "stop did not end the poll";
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(contains(result->err, "STOPPED:sink"));

    std::map<std::string, int> seen;
    for (const auto& printed : split_poll_output(result->out)) ++seen[printed.body];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
    for (int s = 0; s < kSenders; ++s) {
        for (int m = 0; m < kEach; ++m) {
            auto it = seen.find(body_of(s, m));
            ASSERT_TRUE(it != seen.end()) << "lost or torn: sender " << s << " message " << m;
            EXPECT_EQ(it->second, 1) << "sender " << s << " message " << m;
        }
    }
}

TEST(Poll, StopAllRacingSendersLosesNothing) {
    Sandbox sandbox;
    setup_perch(sandbox, "racer");
    Background poll(sandbox, {"poll", "racer"});
    ASSERT_TRUE(eventually(
        [&] {
            return contains(read_file(sandbox.root() / "zebery/racer/info.json"),
                            "\"pid\":" + std::to_string(poll.pid()) + ",");
        },
        2s));
    constexpr int kSenders = 16, kEach = 30;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int m = 0; m < kEach; ++m)
                send(sandbox, "racer", "r", std::to_string(s) + "/" + std::to_string(m) + "\n");
        });
    }
    std::this_thread::sleep_for(100ms);
    auto stopped = sandbox.run({"stop", "--all"});
    EXPECT_TRUE(contains(stopped.err, "STOPPED:all"));
    for (auto& t : senders) t.join();
    auto result = poll.wait_for(5s);
    ASSERT_TRUE(result) << "stop --all did not end the poll";
    EXPECT_EQ(result->exit_code, 0);

    std::multiset<std::string> all;
    for (const auto& printed : split_poll_output(result->out)) all.insert(printed.body);
    for (const auto& body : pending_bodies(sandbox, "racer")) all.insert(body);
    for (int s = 0; s < kSenders; ++s) {
        for (int m = 0; m < kEach; ++m)
            EXPECT_EQ(all.count(std::to_string(s) + "/" + std::to_string(m) + "\n"), 1u)
                << s << "/" << m;
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kSenders * kEach));
}

TEST(Poll, StaleStopMarkerDoesNotEndANewPoll) {
    Sandbox sandbox;
    setup_perch(sandbox, "restart");
    ASSERT_EQ(sandbox.run({"stop", "restart"}).exit_code, 0);
    Background poll(sandbox, {"poll", "restart", "--once"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(poll.running()) << poll.err_so_far();
    ASSERT_EQ(send(sandbox, "restart", "x", "wake\n").exit_code, 0);
    auto result = poll.wait_for(2s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "__REPLY_TO__:x\nwake\n");
}

TEST(Poll, SecondPollOnOnePerchIsRefused) {
    Sandbox sandbox;
    setup_perch(sandbox, "single");
    Background first(sandbox, {"poll", "single"});
    ASSERT_TRUE(eventually(
        [&] {
            return contains(read_file(sandbox.root() / "zebery/single/info.json"),
                            "\"pid\":" + std::to_string(first.pid()) + ",");
        },
        2s));
    auto second = sandbox.run({"poll", "single", "--once"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(contains(second.err, "another poll")) << second.err;
    EXPECT_TRUE(first.running());
}

// ---------------------------------------------------------------------------
// Identity, replies

TEST(Identity, OwnIdComesFromTheSessionMapBeforeTheTargetIsLookedAt) {
    Sandbox sandbox;
    EnvList session = {{"ZEB_SESSION_ID", "sess-1"}};
    struct Case {
        std::vector<std::string> args;
        std::string also;
    } unresolved[] = {
        {{"send", "sometarget"}, "zeb send"},
        {{"deliver", "sometarget"}, "zeb send"},
        {{"reply", "sometarget"}, ""},
        {{"reboot"}, ""},
        {{"live", "commune"}, ""},
        {{"live", "signoff", "false"}, ""},
    };
    for (const auto& c : unresolved) {
        SCOPED_TRACE(c.args[0]);
        auto result = sandbox.run(c.args, "text", session);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(contains(result.err, "Could not determine your perch")) << result.err;
        EXPECT_TRUE(contains(result.err, c.also)) << result.err;
        EXPECT_FALSE(contains(result.err + result.out, "sage:")) << result.err;
    }

    auto setup = sandbox.run({"setup", "me"}, "", session);
    ASSERT_EQ(setup.exit_code, 0);
    EXPECT_EQ(read_file(sandbox.root() / "sessions/sess-1.json"), R"({"zeb_id":"me"})");
    setup_perch(sandbox, "peer");
    auto sent = sandbox.run({"send", "peer"}, "hi\n", session);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    auto polled = sandbox.run({"poll", "peer", "--once"});
    EXPECT_EQ(polled.out, "__REPLY_TO__:me\nhi\n");

    auto cleaned = sandbox.run({"cleanup-session"}, "", session);
    EXPECT_EQ(cleaned.exit_code, 0);
    EXPECT_FALSE(fs::exists(sandbox.root() / "sessions/sess-1.json"));
}

TEST(Reply, OnlyToAPerchThatSentOneAMessage) {
    Sandbox sandbox;
    setup_perch(sandbox, "replier");
    setup_perch(sandbox, "target");
    auto before = sandbox.run({"reply", "target", "replier"}, "too early");
    EXPECT_EQ(before.exit_code, 1);
    EXPECT_TRUE(contains(before.err, "NO_MESSAGES:")) << before.err;
    EXPECT_TRUE(pending_bodies(sandbox, "target").empty());

    ASSERT_EQ(sandbox.run({"deliver", "replier", "target"}, "original message").exit_code, 0);
    auto replied = sandbox.run({"reply", "target", "replier"}, "reply body");
    EXPECT_EQ(replied.exit_code, 0) << replied.err;
    EXPECT_TRUE(contains(replied.err, "REPLIED:target"));
    EXPECT_EQ(pending_bodies(sandbox, "target"), std::vector<std::string>{"reply body"});
    EXPECT_EQ(sandbox.run({"reply", "nobody", "replier"}, "x").err, "NO_PERCH:nobody\n");
}

// ---------------------------------------------------------------------------
// Workers

TEST(Hook, TwentyAtOnceGetTwentyDistinctNestedWorkers) {
    Sandbox sandbox;
    setup_perch(sandbox, "boss");
    write_file(sandbox.root() / "zebery/boss/.working-counter", "0");
    const std::string event =
        R"({"session_id":"phase-s","cwd":".","hook_event_name":"SubagentStart","agent_id":"a"})";
    std::vector<Background> hooks;
    for (int i = 0; i < 20; ++i)
        hooks.emplace_back(sandbox, std::vector<std::string>{"hook-subagent-start"}, event,
                           EnvList{{"ZEB_PARENT_ID", "boss"}});
    std::set<std::string> reported;
    for (auto& hook : hooks) {
        auto result = hook.wait_for(10s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exit_code, 0) << result->err;
        reported.insert(result->err);
    }
    EXPECT_EQ(reported.size(), 20u);
    std::set<std::string> workers;
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "zebery/boss/nested")) {
        auto id = entry.path().filename().string();
        workers.insert(id);
        EXPECT_TRUE(fs::is_directory(entry.path() / "inbox")) << id;
        EXPECT_TRUE(fs::exists(entry.path() / "ready")) << id;
        EXPECT_TRUE(contains(read_file(entry.path() / "info.json"), "\"state\":\"working\"")) << id;
    }
    std::set<std::string> expected;
    for (int n = 1; n <= 20; ++n) expected.insert("boss-w" + std::to_string(n));
    EXPECT_EQ(workers, expected);
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "zebery"))
        EXPECT_EQ(entry.path().filename(), "boss") << "flat layout entry";
    EXPECT_EQ(read_file(sandbox.root() / "zebery/boss/.working-counter"), "20");
}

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
        Sandbox sandbox;
        fs::create_directories(sandbox.root() / "zebery");
        auto before = snapshot(sandbox.dir(), sandbox.scratch());
        auto result = sandbox.run({"hook-subagent-start"}, c.event, c.env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.err, c.signal)) << result.err;
        EXPECT_EQ(snapshot(sandbox.dir(), sandbox.scratch()), before);
    }
}

TEST(Hook, ParentFromSessionMapAndCounterHoldingText) {
    Sandbox sandbox;
    auto setup = sandbox.run({"setup", "lead"}, "", {{"ZEB_SESSION_ID", "lead-session"}});
    ASSERT_EQ(setup.exit_code, 0);
    lay_out_perch(sandbox.root() / "zebery/lead/nested/lead-w3", worker_record("lead-w3", "1"));
    write_file(sandbox.root() / "zebery/lead/.working-counter", "garbage");
    auto result = sandbox.run({"hook-subagent-start"}, R"({"session_id":"lead-session"})");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.err, "WORKER:lead-w4")) << result.err;
    EXPECT_TRUE(fs::exists(sandbox.root() / "zebery/lead/nested/lead-w4/ready"));
}

TEST(SessionResume, NamesNoWorkerNestedOrFlat) {
    Sandbox sandbox;
    setup_perch(sandbox, "main");
    lay_out_perch(sandbox.root() / "zebery/main-w1", worker_record("main-w1", "1"));
    lay_out_perch(sandbox.root() / "zebery/main/nested/main-w2", worker_record("main-w2", "1"));
    lay_out_perch(sandbox.root() / "zebery/odd", worker_record("odd", "1"));
    auto result = sandbox.run({"session-resume"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(contains(result.out, "RESUME:main")) << result.out;
    EXPECT_FALSE(contains(result.out, "-w")) << result.out;
    EXPECT_FALSE(contains(result.out, "odd")) << result.out;
}

// ---------------------------------------------------------------------------
// Reading state: list and doctor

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
        std::string pid = std::string(c.pid) == "self" ? std::to_string(::getpid()) : c.pid;
        // The second key order fixtures write.
        lay_out_perch(sandbox.root() / "zebery/p1",
                      "{\"zeb_id\":\"p1\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"listen\","
                      "\"pid\":" +
                          pid + ",\"session_id\":\"\",\"state\":\"listener\"}");
        auto terse = sandbox.run({"list"});
        EXPECT_EQ(terse.exit_code, 0);
        EXPECT_EQ(terse.out, "");
        EXPECT_EQ(contains(terse.err, "ACTIVE:p1"), c.active) << terse.err;
        if (!c.active) {
            EXPECT_EQ(terse.err, "No online listeners. Pass --all to include offline.\n");
            auto all = sandbox.run({"list", "--all"});
            EXPECT_TRUE(contains(all.err, "OFFLINE:p1")) << all.err;
        }
        EXPECT_FALSE(contains(terse.err, "pending=") || contains(terse.err, "\"zeb_id\""));
        auto verbose = sandbox.run({"list", "--verbose", "--all"});
        EXPECT_TRUE(contains(verbose.err, "pending=0")) << verbose.err;
        EXPECT_TRUE(contains(verbose.err, "\"zeb_id\":\"p1\"")) << verbose.err;
    }
}

TEST(Doctor, ReportsOrphansAndChangesNothing) {
    Sandbox sandbox;
    auto zebery = sandbox.root() / "zebery";
    std::string self = std::to_string(::getpid());
    lay_out_perch(zebery / "phase25sweep",
                  "{\"zeb_id\":\"phase25sweep\",\"pid\":" + self +
                      ",\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:00Z\","
                      "\"session_id\":\"s\",\"state\":\"listener\"}");
    lay_out_perch(zebery / "phase25sweep/nested/phase25sweep-w1",
                  worker_record("phase25sweep-w1", self));
    lay_out_perch(zebery / "phase25sweep/nested/phase25sweep-w2",
                  worker_record("phase25sweep-w2", "4294967295"), false);
    write_file(zebery / "phase25sweep/inbox/00000000000000000001-1-000000-00000000.n",
               "{\"from\":\"x\",\"time\":\"t\",\"deferred\":false}\nkept\n");
    auto before = snapshot(sandbox.dir(), sandbox.scratch());

    auto result = sandbox.run({"doctor"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, "orphan worker perches detected: phase25sweep-w2\n"))
        << result.err;
    EXPECT_EQ(snapshot(sandbox.dir(), sandbox.scratch()), before);

    fs::remove_all(zebery / "phase25sweep/nested/phase25sweep-w2");
    auto healthy = sandbox.run({"doctor"});
    EXPECT_EQ(healthy.exit_code, 0) << healthy.err;
}

// ---------------------------------------------------------------------------
// Bad input

// A command line with the id placed where the command expects one.
std::vector<std::vector<std::string>> commands_with_id(const std::string& id) {
    return {{"setup", id},
            {"send", id, "from"},
            {"send", "existing", id},
            {"deliver", id, "from"},
            {"reply", id, "existing"},
            {"reply", "existing", id},
            {"poll", id, "--once"},
            {"poll", id, "--setup", "--once"},
            {"stop", id},
            {"reboot", id},
            {"live", "commune", id},
            {"live", "psyche-download", id},
            {"live", "signoff", "true", id}};
}

TEST(BadInput, InvalidIdsAreRejectedAndWriteNothing) {
    const std::string ids[] = {"",
                               ".",
                               "..",
                               "../x",
                               "a/b",
                               "-x",
                               std::string(300, 'a'),
                               "caf\xc3\xa9",
                               "sp ace",
                               std::string(65, 'b')};
    Sandbox sandbox;
    setup_perch(sandbox, "existing");
    ASSERT_EQ(send(sandbox, "existing", "early", "kept\n").exit_code, 0);
    auto before = snapshot(sandbox.dir(), sandbox.scratch());
    for (const auto& id : ids) {
        for (const auto& args : commands_with_id(id)) {
            SCOPED_TRACE(args[0] + " " + args[1] + " with id of " + std::to_string(id.size()) +
                         " bytes");
            auto result = sandbox.run(args, "body\n");
            EXPECT_EQ(result.term_signal, 0);
            EXPECT_EQ(result.exit_code, 2) << result.err;
            EXPECT_EQ(result.err.rfind("Usage:", 0), 0u) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_EQ(snapshot(sandbox.dir(), sandbox.scratch()), before);
}

TEST(BadInput, CorruptFilesGetAClearMessageAndKeepMessages) {
    struct Case {
        const char* name;
        const char* path;  // below the state root
        std::string bytes;
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    } cases[] = {
        {"empty record", "zebery/existing/info.json", "", {"doctor"}, 1, "info.json: empty"},
        {"truncated record",
         "zebery/existing/info.json",
         "{\"zeb_id\":\"exi",
         {"list", "--all"},
         1,
         "UNREADABLE:existing"},
        {"record without an id",
         "zebery/existing/info.json",
         R"({"pid":1})",
         {"list"},
         1,
         "UNREADABLE:existing"},
        {"record not JSON", "zebery/existing/info.json", "pid=3", {"doctor"}, 1, "not valid JSON"},
        {"string pid",
         "zebery/existing/info.json",
         R"({"zeb_id":"existing","pid":"12"})",
         {"doctor"},
         1,
         "is not a number"},
        {"negative pid",
         "zebery/existing/info.json",
         R"({"zeb_id":"existing","pid":-5})",
         {"doctor"},
         1,
         "out of range"},
        {"session map not JSON",
         "sessions/s1.json",
         "{{",
         {"send", "existing"},
         1,
         "sessions/s1.json"},
        {"session map names a path",
         "sessions/s1.json",
         R"({"zeb_id":"../../x"})",
         {"send", "existing"},
         1,
         "sessions/s1.json"},
        {"session map with NUL in the id",
         "sessions/s1.json",
         "{\"zeb_id\":\"a\\u0000b\"}",
         {"reply", "existing"},
         1,
         "invalid perch id 'a\\x00b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "existing");
        ASSERT_EQ(send(sandbox, "existing", "early", "kept\n", true).exit_code, 0);
        fs::create_directories((sandbox.root() / c.path).parent_path());
        write_file(sandbox.root() / c.path, c.bytes);
        auto result = sandbox.run(c.args, "body\n", {{"ZEB_SESSION_ID", "s1"}});
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
        if (c.args == std::vector<std::string>{"list"}) {
            EXPECT_FALSE(contains(result.err, "\"zeb_id\"")) << "a terse line shows the record";
        }
        auto bodies = pending_bodies(sandbox, "existing");
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "kept\n"), 1);
    }
}

// A damaged message file is set aside, named on standard error, and blocks
// neither the messages around it nor the wake-up of a later one.
TEST(BadInput, DamagedMessageIsSetAsideAndBlocksNothing) {
    Sandbox sandbox;
    setup_perch(sandbox, "existing");
    ASSERT_EQ(send(sandbox, "existing", "early", "kept\n", true).exit_code, 0);
    const std::string damaged = "00000000000000000000-1-0-0.n";
    write_file(sandbox.root() / "zebery/existing/inbox" / damaged, "junk");
    Background poll(sandbox, {"poll", "existing", "--once"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(poll.running()) << "a damaged message alone woke the poll";
    ASSERT_EQ(send(sandbox, "existing", "late", "fresh\n").exit_code, 0);
    auto result = poll.wait_for(5s);
    ASSERT_TRUE(result) << "a normal message did not wake the poll";
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "__REPLY_TO__:early\nkept\n__REPLY_TO__:late\nfresh\n");
    EXPECT_TRUE(contains(result->err, "has no header line")) << result->err;
    EXPECT_EQ(read_file(sandbox.root() / "zebery/existing/inbox" / (".unreadable-" + damaged)),
              "junk");
}

TEST(BadInput, StateRootThatCannotBeUsed) {
    Sandbox sandbox;
    auto file = sandbox.dir() / "plain-file";
    write_file(file, "not a directory");
    struct Root {
        const char* name;
        EnvList env;
    } roots[] = {
        {"a file", {{"VRK_HOME", file.string()}}},
        {"below a file", {{"VRK_HOME", (file / "sub").string()}}},
    };
    std::vector<std::vector<std::string>> commands = {
        {"setup", "p"}, {"send", "p", "q"}, {"list"}, {"poll", "p", "--setup", "--once"},
        {"doctor"},     {"session-resume"}};
    for (const auto& root : roots) {
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(root.name) + ": " + args[0]);
            auto result = sandbox.run(args, "m", root.env);
            EXPECT_EQ(result.term_signal, 0);
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_TRUE(contains(result.err, file.string())) << result.err;
        }
    }
    EXPECT_EQ(read_file(file), "not a directory");

    // A home that is gone is not brought back by a command that writes.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"setup", "p"}, {"poll", "p", "--setup", "--once"}}) {
        SCOPED_TRACE("gone home: " + args[0]);
        auto gone = sandbox.dir() / "gone";
        auto result = sandbox.run(args, "", {{"VRK_HOME", (gone / ".vrk").string()}});
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "parent directory does not exist")) << result.err;
        EXPECT_FALSE(fs::exists(gone));
    }

    auto unset = sandbox.run({"list"}, "", {{"VRK_HOME", ""}, {"HOME", ""}});
    EXPECT_EQ(unset.exit_code, 1);
    EXPECT_TRUE(contains(unset.err, "VRK_HOME")) << unset.err;
}

TEST(BadInput, ReadOnlyCommandsCreateNoMissingStateRoot) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    } cases[] = {
        {{"list"}, 0, "No online listeners. Pass --all to include offline.\n"},
        {{"list", "--all", "--verbose"}, 0, "No online listeners"},
        {{"doctor"}, 0, "nothing to check"},
        {{"session-resume"}, 0, "no perch"},
        {{"cleanup-session"}, 0, "nothing"},
        {{"stop", "--all"}, 0, "STOPPED:all"},
        {{"stop", "nobody"}, 0, "STOPPED:nobody"},
        {{"send", "nobody", "me"}, 1, "NO_PERCH:nobody"},
        {{"poll", "nobody", "--once"}, 1, "NO_PERCH:nobody"},
        {{"reboot", "nobody"}, 1, "NO_PERCH:nobody"},
        {{"live", "psyche-download", "nobody"}, 1, "NO_PERCH:nobody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sandbox sandbox;
        auto result = sandbox.run(c.args, "", {{"ZEB_SESSION_ID", "s9"}});
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(sandbox.root()));
    }
}

TEST(CommandLine, RejectionsAndHelp) {
    Sandbox sandbox;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{}, 2},
        {{"--help"}, 0},
        {{"bogus"}, 2},
        {{"setup"}, 2},
        {{"list", "--loud"}, 2},
        {{"stop"}, 2},
        {{"stop", "a", "--all"}, 2},
        {{"live", "dance"}, 2},
        {{"send", "a", "b", "c"}, 2},
        {{"poll", "a", "--forever"}, 2},
        {{"setup", "--help"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        auto result = sandbox.run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        const auto& text = c.exit_code == 0 ? result.out : result.err;
        EXPECT_EQ(text.rfind("Usage:", 0), 0u) << text;
    }
    EXPECT_FALSE(fs::exists(sandbox.root()));
}

}  // namespace
}  // namespace tool_test
