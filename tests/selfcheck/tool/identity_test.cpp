// Identity from the session map, and replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// A session id with no map entry must make every command that needs the caller's own id fail with
// exit 1, naming that problem. Then setup writes the map, later commands take the caller's id from
// it, and cleanup-session removes it.
TEST(Identity, OwnIdComesFromTheSessionMapBeforeTheTargetIsLookedAt) {
    Sandbox sandbox;
    EnvList session = {{"ZEB_SESSION_ID", "sess-1"}};
    struct Case {
        std::vector<std::string> args;
        // also is more text stderr must hold; an empty string is contained in any output, so ""
        // adds no check.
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
    // setup with a session id records the mapping from session to perch id as a small JSON file
    // under sessions.
    EXPECT_EQ(read_file(sandbox.root() / "sessions/sess-1.json"), R"({"zeb_id":"me"})");
    setup_perch(sandbox, "peer");
    // The send names only its target; the sender comes from the session map, as the poll header
    // "me" shows.
    auto sent = sandbox.run({"send", "peer"}, "hi\n", session);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    auto polled = sandbox.run({"poll", "peer", "--once"});
    EXPECT_EQ(polled.out, "__REPLY_TO__:me\nhi\n");

    // The live commands of a resolved perch: what each stores or prints.
    struct Resolved {
        std::vector<std::string> args;
        std::string out;
        std::string says;
        // An empty string here means there is no file to check afterwards; the test dereferences
        // it to find that out.
        const char* file;  // below agents/me, or ""
        std::string holds;
    } resolved[] = {
        {{"live", "psyche-download"}, "", "PSYCHE:me", "", ""},
        {{"live", "signoff", "true"}, "", "SIGNED_OFF:me", "signoff.json", "\"signoff\":true"},
        {{"live", "signoff", "false"}, "", "SIGNED_OFF:me", "signoff.json", "\"signoff\":false"},
        {{"live", "psyche-download"}, "saved context\n", "", "live_context.md", "saved context\n"},
    };
    for (const auto& c : resolved) {
        SCOPED_TRACE(c.args[1] + (c.out.empty() ? "" : ", context saved"));
        // When a stdout is expected, the file is seeded first with the same text, so
        // psyche-download must print the saved context back. Without the file it prints nothing on
        // stdout.
        if (!c.out.empty()) write_file(sandbox.root() / "agents/me" / c.file, c.holds);
        auto result = sandbox.run(c.args, "", session);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
        if (*c.file) {
            EXPECT_TRUE(contains(read_file(sandbox.root() / "agents/me" / c.file), c.holds));
        }
    }

    // cleanup-session deletes the map entry that setup wrote.
    auto cleaned = sandbox.run({"cleanup-session"}, "", session);
    EXPECT_EQ(cleaned.exit_code, 0);
    EXPECT_FALSE(fs::exists(sandbox.root() / "sessions/sess-1.json"));
}

// A reply with no earlier message from its target fails with NO_MESSAGES and delivers nothing.
// After target delivers one to replier, the reply reaches target, and a reply to an unknown perch
// reports exactly NO_PERCH.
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

}  // namespace
}  // namespace tool_test
