// Bad input: ids, corrupt files, state roots that cannot be used, command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// A command line with the id placed where the command expects one.
std::vector<std::vector<std::string>> commands_with_id(const std::string& id) {
    // Each row puts the id in a different argument slot, so one bad id is tried as a target, as a
    // sender and as the last argument of a live command. The other slots hold "existing", "from"
    // or a fixed word, which leaves the id as the only thing to reject.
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

// Every id is tried with every command shape: 10 ids times 13 shapes gives 130 runs. Each run must
// exit 2, start standard error with a usage message and print nothing on standard output.
TEST(BadInput, InvalidIdsAreRejectedAndWriteNothing) {
    // The ids are an empty id, dot entries, path separators, a leading dash, non-ASCII bytes, a
    // space and two long ids of 300 and 65 bytes.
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
    // A real perch with one pending message gives a command that wrongly accepted an id something
    // to damage. It is made before the snapshot, so the snapshot records it.
    setup_perch(sandbox, "existing");
    ASSERT_EQ(send(sandbox, "existing", "early", "kept\n").exit_code, 0);
    auto before = snapshot(sandbox.dir(), sandbox.scratch());
    for (const auto& id : ids) {
        for (const auto& args : commands_with_id(id)) {
            // The trace gives the id by its length, because some ids are unprintable or hundreds
            // of bytes long.
            SCOPED_TRACE(args[0] + " " + args[1] + " with id of " + std::to_string(id.size()) +
                         " bytes");
            auto result = sandbox.run(args, "body\n");
            EXPECT_EQ(result.term_signal, 0);
            EXPECT_EQ(result.exit_code, 2) << result.err;
            // rfind with start position 0 can only match at the beginning, so this checks that
            // standard error opens with "Usage:".
            EXPECT_EQ(result.err.rfind("Usage:", 0), 0u) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    // A single comparison after all runs shows that no rejected command left a file behind.
    EXPECT_EQ(snapshot(sandbox.dir(), sandbox.scratch()), before);
}

// Each case damages one file under a fresh perch and runs one command. The run must exit with the
// expected status, name the damage, and still leave the earlier message pending exactly once.
TEST(BadInput, CorruptFilesGetAClearMessageAndKeepMessages) {
    struct Case {
        const char* name;
        const char* path;  // below the state root
        std::string bytes;
        std::vector<std::string> args;
        int exit_code;
        // A substring that standard error must contain.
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
         shown("sessions/s1.json")},
        {"session map names a path",
         "sessions/s1.json",
         R"({"zeb_id":"../../x"})",
         {"send", "existing"},
         1,
         shown("sessions/s1.json")},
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
        // The message is sent before the damage is laid out. The last check then shows the damaged
        // file neither lost nor doubled a queued message.
        ASSERT_EQ(send(sandbox, "existing", "early", "kept\n", true).exit_code, 0);
        // The sessions directory does not exist yet in a fresh sandbox, so it is created here.
        fs::create_directories((sandbox.root() / c.path).parent_path());
        write_file(sandbox.root() / c.path, c.bytes);
        // With ZEB_SESSION_ID set to s1, commands that look up the session read the damaged
        // sessions/s1.json.
        auto result = sandbox.run(c.args, "body\n", {{"ZEB_SESSION_ID", "s1"}});
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
        // Only plain list is terse, and there the raw JSON of the record must not be echoed.
        if (c.args == std::vector<std::string>{"list"}) {
            EXPECT_FALSE(contains(result.err, "\"zeb_id\"")) << "a terse line shows the record";
        }
        auto bodies = pending_bodies(sandbox, "existing");
        // std::count, not a plain contains, so a duplicated message also fails the check.
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "kept\n"), 1);
    }
}

// A damaged message file is set aside, named on standard error, and blocks
// neither the messages around it nor the wake-up of a later one.
TEST(BadInput, DamagedMessageIsSetAsideAndBlocksNothing) {
    Sandbox sandbox;
    setup_perch(sandbox, "existing");
    ASSERT_EQ(send(sandbox, "existing", "early", "kept\n", true).exit_code, 0);
    // The name has the form of an inbox entry, so the poll takes the file as a message. Its
    // content "junk" has no header line.
    const std::string damaged = "00000000000000000000-1-0-0.n";
    write_file(sandbox.root() / "zebery/existing/inbox" / damaged, "junk");
    // Background lets the poll run while the test watches its files and sends a later message.
    Background poll(sandbox, {"poll", "existing", "--once"});
    // The poll has set the damaged file aside and waits.
    const fs::path set_aside = inbox_of(sandbox, "existing") / (".unreadable-" + damaged);
    // Seeing the file set aside, within 10 s, proves the poll has already handled the damaged
    // entry before anything else is sent.
    ASSERT_TRUE(eventually([&] { return fs::exists(set_aside); }, 10s)) << poll.err_so_far();
    ASSERT_TRUE(poll_registered(sandbox, "existing", poll));
    // A poll that is registered and still running shows that the damaged file did not count as a
    // delivery.
    ASSERT_TRUE(poll.running()) << "a damaged message alone woke the poll";
    ASSERT_EQ(send(sandbox, "existing", "late", "fresh\n").exit_code, 0);
    auto result = poll.wait_for(5s);
    ASSERT_TRUE(result) << "a normal message did not wake the poll";
    EXPECT_EQ(result->exit_code, 0) << result->err;
    // Both valid messages arrive in order, early then late, and the damaged one is not among them.
    EXPECT_EQ(result->out, "__REPLY_TO__:early\nkept\n__REPLY_TO__:late\nfresh\n");
    EXPECT_TRUE(contains(result->err, "has no header line")) << result->err;
    // The set-aside file keeps its bytes unchanged.
    EXPECT_EQ(read_file(sandbox.root() / "zebery/existing/inbox" / (".unreadable-" + damaged)),
              "junk");
}

// There are two unusable roots: a regular file, and a path below that file. Every command must
// exit 1 and name the plain file, even in the case where the root given is file/sub.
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
    // None of the commands overwrote or truncated the plain file.
    EXPECT_EQ(read_file(file), "not a directory");

    // A home that is gone is not brought back by a command that writes.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"setup", "p"}, {"poll", "p", "--setup", "--once"}}) {
        SCOPED_TRACE("gone home: " + args[0]);
        auto gone = sandbox.dir() / "gone";
        // VRK_HOME is gone/.vrk and gone does not exist. Commands that write must refuse rather
        // than create both levels.
        auto result = sandbox.run(args, "", {{"VRK_HOME", (gone / ".vrk").string()}});
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "parent directory does not exist")) << result.err;
        EXPECT_FALSE(fs::exists(gone));
    }

    // Both variables are passed as nullopt, so list has no home to use. It must fail with exit 1
    // and name VRK_HOME.
    auto unset = sandbox.run({"list"}, "", {{"VRK_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(unset.exit_code, 1);
    EXPECT_TRUE(contains(unset.err, "VRK_HOME")) << unset.err;
}

// Each case runs in a fresh sandbox whose state root was never made. Whatever the exit status,
// standard output stays empty and the root must still not exist afterwards.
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
        // This holds for the failing cases as well. Reporting NO_PERCH does not create the root.
        EXPECT_FALSE(fs::exists(sandbox.root()));
    }
}

// The usage text goes to standard output when help was asked for (exit 0) and to standard error
// for a rejection (exit 2). Either way it starts with "Usage:".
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
        // An empty argument list has no args[0], so the trace falls back to a placeholder.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        auto result = sandbox.run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        const auto& text = c.exit_code == 0 ? result.out : result.err;
        EXPECT_EQ(text.rfind("Usage:", 0), 0u) << text;
    }
    // All cases share one sandbox, and none of them may create its root.
    EXPECT_FALSE(fs::exists(sandbox.root()));
}

}  // namespace
}  // namespace tool_test

namespace tool_test {
namespace {

TEST(SystemErrors, ThatHaveNoErrnoValueShowTheirCodeAndTheSystemsText) {
#ifndef _WIN32
    GTEST_SKIP() << "every error here is an errno value";
#else
    // A named pipe's path is no directory the system can open as one: it
    // answers with a Win32 error (a bad device type) that no errno value names.
    Sandbox sandbox;
    // VRK_HOME is a named-pipe path, which the system cannot open as a directory.
    auto result = sandbox.run({"setup", "p"}, "", {{"VRK_HOME", R"(\\.\pipe\zeb-no-root)"}});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "Windows error ")) << result.err;
    // The message must not fall back to the text of a generic I/O errno.
    EXPECT_FALSE(contains(result.err, "Input/output error")) << result.err;
#endif
}

}  // namespace
}  // namespace tool_test
