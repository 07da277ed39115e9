// Standard streams that are closed or full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// Each case sets up a perch with one pending message, "precious\n", then runs one command with a
// stream closed, full or broken. The run must end with an exit code and never a signal, and a
// message that was not printed must stay pending.
TEST(Streams, OutputThatCannotBeWrittenIsAFailureAndLosesNothing) {
    using Stream = RunOptions::Stream;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        RunOptions options;
        // The expected exit code: 1 for every case but the poll whose closed stream is stderr,
        // which still prints its message.
        int exit_code;
        const char* says;  // on standard error, when it is captured
    } cases[] = {
        {"poll, stdout closed", {"poll", "p", "--once"}, {Stream::closed}, 1, "standard output"},
        {"poll, stdout full", {"poll", "p", "--once"}, {Stream::full}, 1, "standard output"},
        {"poll, stderr closed", {"poll", "p", "--once"}, {Stream::captured, Stream::closed}, 0, ""},
        {"session-resume, stdout full", {"session-resume"}, {Stream::full}, 1, "standard output"},
        {"session-resume, stdout closed", {"session-resume"}, {Stream::closed}, 1, "closed"},
        {"list, stderr full", {"list"}, {Stream::captured, Stream::full}, 1, ""},
        {"list, stderr closed", {"list"}, {Stream::captured, Stream::closed}, 1, ""},
        {"doctor, stderr closed", {"doctor"}, {Stream::captured, Stream::closed}, 1, ""},
        {"help, stdout full", {"--help"}, {Stream::full}, 1, ""},
        {"psyche-download, stdout closed",
         {"live", "psyche-download", "p"},
         {Stream::closed},
         1,
         "closed"},
#ifndef _WIN32
        // A reader that went away: an unwritable output, never a death by SIGPIPE.
        {"list, stderr a broken pipe", {"list"}, {Stream::captured, Stream::broken}, 1, ""},
        {"doctor, stderr a broken pipe", {"doctor"}, {Stream::captured, Stream::broken}, 1, ""},
        {"session-resume, stdout a broken pipe", {"session-resume"}, {Stream::broken}, 1, ""},
        {"psyche-download, stdout a broken pipe",
         {"live", "psyche-download", "p"},
         {Stream::broken},
         1,
         ""},
        {"poll, stdout a broken pipe", {"poll", "p", "--once"}, {Stream::broken}, 1, ""},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        // State for the commands other than poll: a record in info.json and a live context under
        // agents/p.
        write_file(sandbox.root() / "zebery/p/info.json", listener_record("p"));
        fs::create_directories(sandbox.root() / "agents/p");
        write_file(sandbox.root() / "agents/p/live_context.md", "context\n");
        ASSERT_EQ(send(sandbox, "p", "q", "precious\n").exit_code, 0);
        auto result = sandbox.run(c.args, "", {}, c.options);
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
        // Only a poll that exits 0 has printed. "poll, stderr closed" expects 0, so the inbox must
        // be empty and stdout must hold the message; "poll, stdout full" expects 1, so
        // "precious\n" must still be pending.
        bool printed = c.exit_code == 0 && c.args[0] == "poll";
        EXPECT_EQ(pending_bodies(sandbox, "p"),
                  printed ? std::vector<std::string>{} : std::vector<std::string>{"precious\n"});
        if (printed) {
            EXPECT_EQ(result.out, "__REPLY_TO__:q\nprecious\n");
        }
        // Nothing meant for a closed stream landed in a file the tool opened.
        EXPECT_TRUE(written_nowhere(sandbox, "__REPLY_TO__")) << "message text in a state file";
        EXPECT_TRUE(written_nowhere(sandbox, "pending=") && written_nowhere(sandbox, "doctor:"))
            << "status line in a state file";
    }
}

// Every command runs with stderr closed: setup, send and a poll that meets a damaged message while
// printing.
TEST(Streams, StatusLinesOfAClosedStderrGoNowhere) {
    const RunOptions no_stderr{RunOptions::Stream::captured, RunOptions::Stream::closed};
    Sandbox sandbox;
    EXPECT_EQ(sandbox.run({"setup", "p"}, "", {}, no_stderr).exit_code, 0);
    EXPECT_EQ(sandbox.run({"send", "p", "q"}, "body\n", {}, no_stderr).exit_code, 0);
    // A damaged message makes the poll report while it holds files open.
    write_file(inbox_of(sandbox, "p") / message_name(0), "junk");
    auto poll = sandbox.run({"poll", "p", "--once"}, "", {}, no_stderr);
    // The damaged file does not stop the poll from printing the sent body and exiting 0.
    EXPECT_EQ(poll.exit_code, 0);
    EXPECT_EQ(poll.out, "__REPLY_TO__:q\nbody\n");
    // With descriptor 2 closed, a file the tool opens can get that number, so a status line
    // written to stderr would land in that file.
    for (const char* line : {"READY:", "SENT:", "UNREADABLE"})
        EXPECT_TRUE(written_nowhere(sandbox, line)) << line << " in a state file";
    // info.json must still hold the perch's record after all these runs.
    EXPECT_TRUE(contains(read_file(sandbox.root() / "zebery/p/info.json"), "\"zeb_id\":\"p\""));
}

}  // namespace
}  // namespace tool_test
