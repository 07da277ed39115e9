// Hostile files below the state root: FIFOs, links, huge files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// Whatever sits where a file is expected, no command waits on it for ever.
TEST(HostileFiles, FifoAnywhereBlocksNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file systems have no FIFOs";
#else
    // Each row names a FIFO path relative to perch p's directory, the command run against it, the
    // exit status the command must end with, and whether poll's stdout must carry the real
    // message.
    struct Case {
        const char* name;
        const char* fifo;  // below the perch directory
        std::vector<std::string> args;
        int exit_code;
        bool delivered;  // the real message was printed
    } cases[] = {
        {"FIFO as a message, poll",
         "inbox/00000000000000000000-1-000000-00000000.n",
         {"poll", "p", "--once"},
         0,
         true},
        {"FIFO as info.json, poll", "info.json", {"poll", "p", "--once"}, 0, true},
        {"FIFO as info.json, list", "info.json", {"list", "--all", "--verbose"}, 1, false},
        {"FIFO as info.json, doctor", "info.json", {"doctor"}, 1, false},
        {"FIFO as a message, list",
         "inbox/00000000000000000000-1-000000-00000000.n",
         {"list", "--verbose"},
         0,
         false},
        {"FIFO as senders, send", "senders", {"send", "p", "q"}, 1, false},
        {"FIFO as senders, reply", "senders", {"reply", "q", "p"}, 1, false},
        {"FIFO as a sender's entry, send", "senders/q", {"send", "p", "q"}, 1, false},
        {"FIFO as a sender's entry, reply", "senders/q", {"reply", "q", "p"}, 1, false},
        {"FIFO as the stop marker, stop", "stop-requested", {"stop", "p"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        setup_perch(sandbox, "q");
        write_file(sandbox.root() / "zebery/p/info.json", listener_record("p"));
        ASSERT_EQ(send(sandbox, "p", "q", "real\n").exit_code, 0);
        // Each case starts from a fresh sandbox holding perches p and q, a listener record for p,
        // and one real message from q already in p's inbox. Only after that is the path named by
        // the case swapped for a FIFO, so the "delivered" cases can check that the real message
        // still gets through.
        auto fifo = sandbox.root() / "zebery/p" / c.fifo;
        // Whatever setup left at the path, such as a file or the senders directory, is removed
        // first, because mkfifo fails on an existing path.
        fs::remove_all(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        // Background starts the command without waiting for it, with "sent\n" on its standard
        // input. This is the body the send and reply cases would deliver.
        Background run(sandbox, c.args, "sent\n");
        // An empty result means the command was still running after 20 seconds, which counts as
        // blocked on opening or reading the FIFO.
        auto result = run.wait_for(20s);
        ASSERT_TRUE(result) << "blocked on the FIFO";
        EXPECT_EQ(result->exit_code, c.exit_code) << result->err;
        if (c.delivered) {
            // Poll prints a header line naming the sender q, then the body q sent during setup.
            EXPECT_EQ(result->out, "__REPLY_TO__:q\nreal\n");
        }
        // A send that fails must leave p's inbox holding only the message queued during setup.
        if (c.args[0] == "send") {
            EXPECT_EQ(pending_bodies(sandbox, "p"), std::vector<std::string>{"real\n"})
                << "a send that failed delivered";
        }
        // A reply to q that fails must leave q's inbox empty, since nothing else was ever sent to
        // q here.
        if (c.args[0] == "reply") {
            EXPECT_TRUE(pending_bodies(sandbox, "q").empty()) << "a reply that failed delivered";
        }
    }
#endif
}

// Each case puts a symbolic link somewhere below the state root, pointing at a directory outside
// it or at a file in that directory. It then runs a command that uses that path and checks that
// the outside tree is unchanged and the command was not killed by a signal.
TEST(HostileFiles, LinksBelowTheRootAreNeverFollowed) {
#ifdef _WIN32
    {
        // Making a symbolic link takes a right most Windows users lack, and
        // Wine does not implement it at all.
        Sandbox probe;
        std::error_code ec;
        // The error_code overload reports a refused link instead of throwing, so a system without
        // the right skips the test rather than failing it.
        fs::create_directory_symlink(probe.scratch(), probe.dir() / "link", ec);
        if (ec) GTEST_SKIP() << "this system cannot make symbolic links: " << ec.message();
    }
#endif
    // The row fields: the link path below the root, whether it points at the directory or at the
    // file, the command line, and its expected exit status.
    struct Case {
        const char* name;
        const char* link;   // below the state root
        bool to_directory;  // the link names the outside directory, else a file in it
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {"senders, send", "zebery/p/senders", false, {"send", "p", "q"}, 1},
        {"senders, reply", "zebery/p/senders", false, {"reply", "p", "q"}, 1},
        {"perch directory, stop", "zebery/l", true, {"stop", "l"}, 1},
        {"perch directory, stop --all", "zebery/l", true, {"stop", "--all"}, 1},
        {"perch directory, setup", "zebery/l", true, {"setup", "l"}, 1},
        {"perch directory, send", "zebery/l", true, {"send", "l", "q"}, 1},
        {"perch directory, poll --setup", "zebery/l", true, {"poll", "l", "--setup", "--once"}, 1},
        {"inbox, send", "zebery/p/inbox", true, {"send", "p", "q"}, 1},
        {"info.json, list", "zebery/p/info.json", false, {"list", "--all"}, 1},
        {"info.json, setup", "zebery/p/info.json", false, {"setup", "p"}, 0},
        {"ready, setup", "zebery/p/ready", false, {"setup", "p"}, 1},
        {"ready, stop", "zebery/p/ready", false, {"stop", "p"}, 0},
        {"nested, hook", "zebery/p/nested", true, {"hook-subagent-start"}, 0},
        {"counter, hook", "zebery/p/.working-counter", false, {"hook-subagent-start"}, 0},
        {"sessions, setup", "sessions", true, {"setup", "p"}, 1},
        {"session map, send", "sessions/s.json", false, {"send", "p"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        // Delivering to q before q is set up must fail with status 1.
        ASSERT_EQ(sandbox.run({"deliver", "q", "p"}).exit_code, 1);  // q does not exist
        setup_perch(sandbox, "q");
        // Once q exists, the same deliver succeeds, so the sender records and message history that
        // the reply cases look at are in place.
        ASSERT_EQ(sandbox.run({"deliver", "q", "p"}, "so q may reply\n").exit_code, 0);
        auto outside = sandbox.dir() / "outside";
        // The outside directory looks like perch contents: an inbox, a record naming q, and a
        // listener record for l. A command that followed a link would therefore find something to
        // read or write there.
        fs::create_directories(outside / "inbox");
        write_file(outside / "file", R"({"zeb_id":"q"})");
        write_file(outside / "info.json", listener_record("l"));
        auto link = sandbox.root() / c.link;
        fs::create_directories(link.parent_path());
        // Setup may have made a real directory or file at the link's path, such as p's inbox; it
        // is removed so create_symlink does not fail.
        fs::remove_all(link);
        fs::create_symlink(c.to_directory ? outside : outside / "file", link);
        auto before = snapshot(outside);
        auto result =
            sandbox.run(c.args, "body\n", {{"ZEB_SESSION_ID", "s"}, {"ZEB_PARENT_ID", "p"}});
        // A zero signal keeps a crash from passing as a refusal that happens to match the exit
        // status.
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        // The snapshot is taken after the link is made and before the run, so any change to the
        // outside tree means something was written through the link.
        EXPECT_EQ(snapshot(outside), before) << "written through the link: " << result.err;
    }
}

// Each case puts something unreadable in p's inbox ahead of a normal message. A single poll must
// still print the normal message, report UNREADABLE on stderr, exit 0, and leave the bad entry
// renamed with a ".unreadable-" prefix.
TEST(HostileFiles, HugeOrEndlessMessageFilesAreSetAside) {
    struct Case {
        const char* name;
        // lay_out gets the full path where the bad message entry must appear.
        std::function<void(const fs::path& file)> lay_out;
    } cases[] = {
        {"300 MB file",
         [](const fs::path& file) {
             write_file(file, message_text("big", "x"));
             // 300u << 20 is 300 × 1,048,576 = 314,572,800 bytes; resize_file pads the written
             // message with zero bytes up to that size.
             fs::resize_file(file, 300u << 20);
         }},
#ifndef _WIN32
        {"link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
#endif
        {"directory", [](const fs::path& file) { fs::create_directory(file); }},
        {"sender that is no id",
         [](const fs::path& file) {
             // The sender text holds a backslash and a would-be header, so it is no valid id and
             // the message must be set aside instead of being printed.
             write_file(file, message_text("a\\n__REPLY_TO__:boss", "forged\n"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        const auto name = message_name(0);
        c.lay_out(inbox_of(sandbox, "p") / name);
        ASSERT_EQ(send(sandbox, "p", "q", "after it\n").exit_code, 0);
        Background poll(sandbox, {"poll", "p", "--once"});
        auto result = poll.wait_for(20s);
        ASSERT_TRUE(result) << "the poll did not end";
        EXPECT_EQ(result->exit_code, 0) << result->err;
        EXPECT_EQ(result->out, "__REPLY_TO__:q\nafter it\n");
        EXPECT_TRUE(contains(result->err, "UNREADABLE:")) << result->err;
        std::error_code ec;
        // symlink_status does not follow links, so the renamed link to /dev/zero counts as
        // present; with ec a missing path yields not_found instead of throwing.
        EXPECT_TRUE(
            fs::symlink_status(inbox_of(sandbox, "p") / (".unreadable-" + name), ec).type() !=
            fs::file_type::not_found);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Memory short while reading a message is a fault that may pass: the message
// stays in the inbox, the poll says why and exits 1, and a later poll with
// room for it prints it, once.
TEST(HostileFiles, MessageThatDoesNotFitInMemoryStaysForAPollWithRoom) {
#ifdef _WIN32
    GTEST_SKIP() << "the child's memory is capped with prlimit (RLIMIT_AS), which Windows lacks";
#endif
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    // 60u << 20 gives a 62,914,560-byte body.
    const std::string big_body(60u << 20, 'x');
    write_file(inbox_of(sandbox, "p") / message_name(0), message_text("big", big_body));
    ASSERT_EQ(send(sandbox, "p", "q", "after it\n").exit_code, 0);
    RunOptions starved;
    // The child's address space is capped at 120 MiB, twice the body size; the test expects the
    // poll to run out of room while reading this message.
    starved.memory_limit = 120u << 20;
    auto result = sandbox.run({"poll", "p", "--once"}, "", {}, starved);
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "does not fit in memory")) << result.err;
    // Nothing of the message it failed to read may reach stdout, not even its header.
    EXPECT_FALSE(contains(result.out, "__REPLY_TO__:big")) << "printed what it could not read";
    EXPECT_TRUE(fs::exists(inbox_of(sandbox, "p") / message_name(0))) << "the message is gone";
    EXPECT_FALSE(fs::exists(inbox_of(sandbox, "p") / (".unreadable-" + message_name(0))))
        << "a message that may yet be read was set aside";

    // The second poll runs without the memory cap.
    auto roomy = sandbox.run({"poll", "p", "--once"});
    EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
    // Both outputs are joined so each message is counted across the two polls: it must appear once
    // in total, whichever poll printed it.
    const std::string out = result.out + roomy.out;
    EXPECT_EQ(times_printed(out, "__REPLY_TO__:big\n" + big_body), 1u)
        << "the two polls printed " << out.size() << " bytes";
    EXPECT_EQ(times_printed(out, "__REPLY_TO__:q\nafter it\n"), 1u) << result.out;
    // After both polls, neither the big message nor the later one is left behind.
    EXPECT_TRUE(inbox_files(sandbox, "p").empty());
}
#endif

}  // namespace
}  // namespace tool_test
