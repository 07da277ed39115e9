// Delivery: the size limit, failed sends, temporary files of dead writers.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

// Each of send, deliver and reply refuses a body one byte over the limit with exit 1 and leaves
// p's inbox empty. A body exactly at the limit is accepted.
TEST(Delivery, BodyAboveTheLimitIsRefusedAndNothingWritten) {
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    setup_perch(sandbox, "q");
    // p wrote to q, so q may reply to p.
    ASSERT_EQ(sandbox.run({"deliver", "q", "p"}, "hi\n").exit_code, 0);
    // 64u << 20 is 67,108,864 bytes, which is 64 MiB.
    const std::size_t limit = 64u << 20;
    for (const char* command : {"send", "deliver", "reply"}) {
        SCOPED_TRACE(command);
        auto result = sandbox.run({command, "p", "q"}, std::string(limit + 1, 'b'));
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "larger than 64 MiB")) << result.err;
        EXPECT_TRUE(inbox_files(sandbox, "p").empty());
    }
    auto at_limit = sandbox.run({"send", "p", "q"}, std::string(limit, 'b'));
    EXPECT_EQ(at_limit.exit_code, 0) << at_limit.err;
    auto help = sandbox.run({"--help"});
    // The limit must also be stated in the help text.
    EXPECT_TRUE(contains(help.out, "64 MiB")) << help.out;
}

// A command that exits non-zero delivered nothing and left no trace of its
// sender, so that a retry delivers once and nothing more.
TEST(Delivery, FailedSendDeliversNothingAndItsRetryDeliversOnce) {
    // lay_out builds a fault inside p's perch before the failed send. doctor_names_senders marks
    // the one case where doctor must mention the senders record.
    struct Case {
        const char* name;
        std::function<void(const fs::path& perch)> lay_out;  // the fault
        EnvList faults;                                      // of the failed run only
        bool doctor_names_senders;
    } cases[] = {
        // Before the sender is recorded.
        {"a directory where the sender's entry goes",
         [](const fs::path& perch) { fs::create_directories(perch / "senders/q"); },
         {},
         false},
#ifndef _WIN32
        {"a FIFO where the record of senders goes",
         [](const fs::path& perch) { ASSERT_EQ(::mkfifo((perch / "senders").c_str(), 0644), 0); },
         {},
         true},
        // After the sender is recorded: the inbox takes no new entry.
        {"an inbox that cannot be changed", [](const fs::path&) {},
         with_faults({{"ZEB_FAULT_READONLY", "inbox"}}), false},
#endif
    };
    // After each failure, a reply from p to q must still be refused because q's failed send left
    // no sender record. Once the fault is removed, a retry delivers exactly once and that reply
    // succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        setup_perch(sandbox, "q");
        const fs::path perch = sandbox.root() / "zebery/p";
        c.lay_out(perch);
        auto failed = sandbox.run({"send", "p", "q"}, "once\n", c.faults);
        EXPECT_EQ(failed.exit_code, 1) << failed.err;
        EXPECT_TRUE(contains(failed.err, "nothing delivered")) << failed.err;
        EXPECT_TRUE(pending_bodies(sandbox, "p").empty());
        if (c.doctor_names_senders) {
            EXPECT_TRUE(contains(sandbox.run({"doctor"}).err, "senders"))
                << "doctor does not name it";
        }
        auto no_trace = sandbox.run({"reply", "q", "p"}, "answer\n");
        EXPECT_EQ(no_trace.exit_code, 1) << "the failed send recorded its sender";

        std::error_code ec;
        // The error_code overload keeps a missing entry from throwing. This removes the FIFO or
        // the senders/q directory that was laid out, along with anything else under senders.
        fs::remove_all(perch / "senders", ec);  // the fault laid out, if any
        auto retry = send(sandbox, "p", "q", "once\n");
        EXPECT_EQ(retry.exit_code, 0) << retry.err;
        EXPECT_EQ(pending_bodies(sandbox, "p"), std::vector<std::string>{"once\n"});
        auto reply = sandbox.run({"reply", "q", "p"}, "answer\n");
        EXPECT_EQ(reply.exit_code, 0) << reply.err;
        EXPECT_EQ(pending_bodies(sandbox, "q"), std::vector<std::string>{"answer\n"});
    }
}

TEST(Delivery, TemporaryFilesOfDeadWritersAreReportedThenRemoved) {
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    auto inbox = inbox_of(sandbox, "p");
    write_file(inbox / ".tmp-old", std::string(1234, 'o'));
    write_file(inbox / ".tmp-fresh", "f");
    // Backdating .tmp-old by two hours makes it look abandoned, while .tmp-fresh still looks like
    // a write in progress.
    fs::last_write_time(inbox / ".tmp-old", fs::file_time_type::clock::now() - 2h);
    auto doctor = sandbox.run({"doctor"});
    // A stale temporary file alone makes doctor exit 1, and the report gives its size.
    EXPECT_EQ(doctor.exit_code, 1);
    EXPECT_TRUE(contains(doctor.err, ".tmp-old (1234 bytes)")) << doctor.err;
    EXPECT_FALSE(contains(doctor.err, ".tmp-fresh")) << doctor.err;
    ASSERT_EQ(send(sandbox, "p", "q", "m\n").exit_code, 0);
    // The poll returns because of the message sent above, and during that run .tmp-old is removed.
    auto poll = sandbox.run({"poll", "p", "--once"});
    EXPECT_EQ(poll.exit_code, 0) << poll.err;
    EXPECT_FALSE(fs::exists(inbox / ".tmp-old"));
    EXPECT_TRUE(fs::exists(inbox / ".tmp-fresh")) << "a write in progress was removed";
    EXPECT_TRUE(contains(sandbox.run({"--help"}).out, ".tmp-"));
}

}  // namespace
}  // namespace tool_test
