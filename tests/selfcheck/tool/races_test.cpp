// Races around a waiting poll: stops while it starts, setups, changed files.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// The marker of a stop holds its time: a poll obeys any stop from after its
// own start, whether the poll is starting up or waiting, and no older one.
TEST(Races, StopIsNeverLostWhileAPollStarts) {
    auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    struct Case {
        const char* name;
        long long offset_ns;  // of the marker's time from the poll's start
        bool stops;
        bool holds_time;  // else the file's own time counts
    } cases[] = {{"marker dated after the start", 5'000'000'000, true, true},
                 {"marker dated before the start", -5'000'000'000, false, true},
                 {"unreadable marker written after the start", 5'000'000'000, true, false},
                 {"unreadable marker written before the start", -5'000'000'000, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        const fs::path marker = sandbox.root() / "zebery/p/stop-requested";
        if (c.holds_time) {
            write_file(marker, std::to_string(now_ns() + c.offset_ns));
        } else {
            write_file(marker, "no time here");
            fs::last_write_time(
                marker, fs::file_time_type::clock::now() + std::chrono::nanoseconds(c.offset_ns));
        }
        Background poll(sandbox, {"poll", "p", "--once"});
        auto result = poll.wait_for(c.stops ? 10s : 500ms);
        EXPECT_EQ(result.has_value(), c.stops);
        if (result) {
            EXPECT_TRUE(contains(result->err, "STOPPED:p")) << result->err;
        }
    }
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Background poll(sandbox, {"poll", "p"});
        auto stopped = sandbox.run({"stop", "p"});
        ASSERT_TRUE(contains(stopped.err, "STOPPED:p"));
        auto result = poll.wait_for(20s);
        ASSERT_TRUE(result) << "a stop given while the poll started was lost: "
                            << poll.err_so_far();
        EXPECT_TRUE(contains(result->err, "STOPPED:p")) << result->err;
    }
}

TEST(Races, SecondSetupKeepsAWaitingPollVisible) {
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    Background poll(sandbox, {"poll", "p", "--once"});
    ASSERT_TRUE(poll_registered(sandbox, "p", poll));
    auto info = sandbox.root() / "zebery/p/info.json";
    const std::string poll_pid = "\"pid\":" + std::to_string(poll.pid()) + ",";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"setup", "p"}, {"reboot", "p"}}) {
        SCOPED_TRACE(args[0]);
        auto again = sandbox.run(args);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_TRUE(contains(read_file(info), poll_pid)) << read_file(info);
        EXPECT_TRUE(contains(sandbox.run({"list"}).err, "ACTIVE:p"));
        EXPECT_FALSE(contains(sandbox.run({"doctor"}).err, "stale")) << "the poll called stale";
    }
    ASSERT_EQ(send(sandbox, "p", "q", "still heard\n").exit_code, 0);
    auto result = poll.wait_for(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "__REPLY_TO__:q\nstill heard\n");
}

// Removes the lock file of a waiting poll, where there is one: Windows locks
// such a file and keeps it from being removed while it is held; POSIX locks
// the perch directory itself.
void remove_held_lock(const fs::path& lock) {
    std::error_code ec;
    const bool removed = fs::remove(lock, ec);
#ifdef _WIN32
    EXPECT_FALSE(removed) << "a held lock file was removed";
    EXPECT_TRUE(ec) << "a held lock file was removed";
#else
    EXPECT_FALSE(removed) << "a lock file below the perch";
#endif
}

// One reader per perch, whatever happens to the files below the perch while
// it waits: each message is printed exactly once.
TEST(Races, OneReaderPerPerchWhenFilesBelowItChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> change;
    } cases[] = {
        {"lock file removed", [](const fs::path& dir) { remove_held_lock(dir / ".poll.lock"); }},
        {"lock file replaced",
         [](const fs::path& dir) {
             remove_held_lock(dir / ".poll.lock");
#ifndef _WIN32
             write_file(dir / ".poll.lock", "");
#endif
         }},
        {"info.json and ready removed",
         [](const fs::path& dir) {
             fs::remove(dir / "info.json");
             fs::remove(dir / "ready");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        auto dir = sandbox.root() / "zebery/p";
        Background first(sandbox, {"poll", "p"});
        ASSERT_TRUE(poll_registered(sandbox, "p", first));
        c.change(dir);
        Background second(sandbox, {"poll", "p"});
        auto refused = second.wait_for(20s);
        ASSERT_TRUE(refused) << "a second reader is waiting on the perch";
        EXPECT_EQ(refused->exit_code, 1);
        EXPECT_TRUE(contains(refused->err, "another poll")) << refused->err;
        for (int m = 0; m < 20; ++m)
            ASSERT_EQ(send(sandbox, "p", "q", "m" + std::to_string(m) + "\n").exit_code, 0);
        ASSERT_TRUE(eventually([&] { return pending_bodies(sandbox, "p").empty(); }, 20s))
            << "the waiting poll did not take them; it said: " << first.err_so_far();
        ASSERT_EQ(sandbox.run({"stop", "p"}).exit_code, 0);
        auto result = first.wait_for(20s);
        ASSERT_TRUE(result);
        std::multiset<std::string> bodies;
        for (const auto& printed : split_poll_output(result->out)) bodies.insert(printed.body);
        EXPECT_EQ(bodies.size(), 20u);
        for (int m = 0; m < 20; ++m) EXPECT_EQ(bodies.count("m" + std::to_string(m) + "\n"), 1u);
    }
}

}  // namespace
}  // namespace tool_test
