// Faults of the system around the tool: broken and non-blocking streams,
// files that cannot be read, changed or written for a while, a full disk, no
// inotify, signals, racing commands, a state root given through links. Most
// are brought about by a library preloaded into the tool (fault_shim.cpp),
// which Windows has no counterpart of: there these tests skip themselves.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tool_test.hpp"

namespace tool_test {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kNoShim =
    "the fault is brought about by a library preloaded into the tool (LD_PRELOAD), "
    "which Windows lacks";
#else

// A child whose standard streams the test sets itself; killed and reaped when
// the test ends early.
class Piped {
public:
    explicit Piped(const harness::Command& command) {
        harness::Expected<harness::Child> spawned = harness::Child::spawn(command);
        if (!spawned.ok())
            throw std::runtime_error("cannot start zeb: " + spawned.error().description);
        child_.emplace(std::move(spawned).value());
    }
    Piped(const Piped&) = delete;
    Piped& operator=(const Piped&) = delete;
    ~Piped() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
    }
    harness::Child& child() { return *child_; }
    harness::ExitStatus wait() {
        harness::Expected<harness::ExitStatus> status = child_->wait();
        if (!status.ok())
            throw std::runtime_error("cannot wait for zeb: " + status.error().description);
        return status.value();
    }

private:
    std::optional<harness::Child> child_;
};

// Writes `bytes` to a child's standard input and closes it, from a thread
// that blocks SIGPIPE: a child that went away makes the write fail (EPIPE)
// instead of ending this program, and the signal left pending goes with the
// thread. Whether the write succeeded.
bool write_and_close(harness::PipeWriter& in, const std::string& bytes) {
    bool written = false;
    std::thread writer([&] {
        sigset_t broken_pipe;
        sigemptyset(&broken_pipe);
        sigaddset(&broken_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
        written = in.write_all(bytes).ok();
        in.close();
    });
    writer.join();
    return written;
}

// Whether what waits unread in the pipe stops growing (its writer has filled
// it, or stopped) within 20 s.
::testing::AssertionResult pipe_fills(harness::PipeReader& reader) {
    int unread = -1;
    for (auto waited = 0ms; waited < 20s; waited += 100ms) {
        int now = 0;
        if (::ioctl(reader.native_handle(), FIONREAD, &now) != 0)
            return ::testing::AssertionFailure() << "cannot see how much the pipe holds";
        if (now > 0 && now == unread) return ::testing::AssertionSuccess();
        unread = now;
        std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "the pipe never filled: " << unread << " bytes in it";
}

// Reads `reader` to its end; `first` bytes, then `then()`, then the rest.
template <class Then>
std::string read_all(harness::PipeReader& reader, std::size_t first, Then then) {
    std::string bytes;
    char buffer[65536];
    bool called = false;
    for (;;) {
        if (!called && bytes.size() >= first) {
            then();
            called = true;
        }
        harness::Expected<std::size_t> n = reader.read(buffer, sizeof buffer);
        if (!n.ok()) throw std::runtime_error("cannot read zeb's output: " + n.error().description);
        if (n.value() == 0) break;
        bytes.append(buffer, n.value());
    }
    if (!called) then();
    return bytes;
}
#endif

// A broken pipe on a status stream (its reader gone before the tool writes)
// is an output that cannot be written, not a death by SIGPIPE: a deliver
// that delivered still says 0, the hook still ends 0. (list, doctor,
// session-resume and psyche-download stand in the table of unwritable
// outputs.)
TEST(BrokenPipe, CommandsThatMadeAChangeStillExitZero) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    using Stream = RunOptions::Stream;
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    RunOptions broken_stderr;
    broken_stderr.err = Stream::broken;
    auto delivered = sandbox.run({"deliver", "p", "q"}, "kept once\n", {}, broken_stderr);
    EXPECT_EQ(delivered.term_signal, 0) << "deliver died by a signal after it delivered";
    EXPECT_EQ(delivered.exit_code, 0);
    EXPECT_EQ(pending_bodies(sandbox, "p"), std::vector<std::string>{"kept once\n"});

    auto hook = sandbox.run({"hook-subagent-start"}, R"({"session_id":"s"})",
                            {{"ZEB_PARENT_ID", "p"}}, broken_stderr);
    EXPECT_EQ(hook.term_signal, 0) << "the hook died by a signal";
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_TRUE(fs::exists(sandbox.root() / "zebery/p/nested/p-w1/ready"));
#endif
}

// An inbox that the poll's user cannot change: nothing can be claimed, so
// nothing is printed, the poll says why, and the message waits for a poll
// that can take it.
TEST(FaultPoll, InboxThatCannotBeChangedPrintsNothing) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    ASSERT_EQ(send(sandbox, "p", "q", "wait for me\n").exit_code, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("read-only poll " + std::to_string(round + 1));
        auto result = sandbox.run({"poll", "p", "--once"}, "",
                                  with_faults({{"ZEB_FAULT_READONLY", "inbox"}}));
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(result.out, "") << "printed a message it could not take from the inbox";
        EXPECT_NE(result.err, "") << "said nothing of why";
        ASSERT_EQ(pending_bodies(sandbox, "p"), std::vector<std::string>{"wait for me\n"});
    }
    auto result = sandbox.run({"poll", "p", "--once"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "__REPLY_TO__:q\nwait for me\n");
#endif
}

// A message that cannot be opened for a moment (permission, descriptors
// short) is a fault that may pass: it stays, is never set aside, and is
// printed once, by a later poll or by a waiting poll's rescan.
TEST(FaultPoll, MessageUnreadableForAMomentIsKeptAndPrintedOnce) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    const std::string printed = "__REPLY_TO__:q\nvalid\n";
    struct Case {
        const char* error;
        bool waiting;  // a waiting poll, else two --once polls
    } cases[] = {{"EACCES", false}, {"EMFILE", false}, {"EACCES", true}, {"EMFILE", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.error) + (c.waiting ? ", waiting poll" : ", --once polls"));
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        ASSERT_EQ(send(sandbox, "p", "q", "valid\n").exit_code, 0);
        const auto names = inbox_files(sandbox, "p");
        ASSERT_EQ(names.size(), 1u);
        const EnvList fault = with_faults({{"ZEB_FAULT_OPEN", names[0] + ":" + c.error + ":1"}});
        std::string out;
        if (c.waiting) {
            Background poll(sandbox, {"poll", "p"}, "", fault);
            EXPECT_TRUE(eventually([&] { return poll.out_so_far() == printed; }, 10s))
                << "not printed; the poll said: " << poll.err_so_far();
            ASSERT_EQ(sandbox.run({"stop", "p"}).exit_code, 0);
            auto result = poll.wait_for(10s);
            ASSERT_TRUE(result) << "stop did not end the poll";
            out = result->out;
        } else {
            // It prints the message, or leaves it and says why; either way it ends.
            Background poll(sandbox, {"poll", "p", "--once"}, "", fault);
            auto first = poll.wait_for(20s);
            ASSERT_TRUE(first) << "the poll neither printed its one message nor left it; it said: "
                               << poll.err_so_far();
            out = first->out;
            if (!pending_bodies(sandbox, "p").empty()) {
                EXPECT_NE(first->err, "") << "left the message and said nothing";
                out += sandbox.run({"poll", "p", "--once"}).out;
            }
        }
        EXPECT_EQ(times_printed(out, printed), 1u) << out;
        EXPECT_FALSE(fs::exists(inbox_of(sandbox, "p") / (".unreadable-" + names[0])))
            << "a valid message was set aside";
        EXPECT_TRUE(inbox_files(sandbox, "p").empty());
    }
#endif
}

// A poll reads and prints before it needs to write anything: on a full disk
// it still drains the inbox that fills it.
TEST(FaultPoll, FullDiskStillDrainsTheInbox) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    ASSERT_EQ(send(sandbox, "p", "q", "drain me\n").exit_code, 0);
    auto result =
        sandbox.run({"poll", "p", "--once"}, "", with_faults({{"ZEB_FAULT_DISK_FULL", "1"}}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "__REPLY_TO__:q\ndrain me\n");
    EXPECT_TRUE(pending_bodies(sandbox, "p").empty());
#endif
}

// With no inotify instance to be had, the poll's rescan still hears a message.
TEST(FaultPoll, WithoutInotifyTheRescanServes) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    Background poll(sandbox, {"poll", "p", "--once"}, "",
                    with_faults({{"ZEB_FAULT_NO_INOTIFY", "1"}}));
    ASSERT_TRUE(poll_registered(sandbox, "p", poll));
    ASSERT_EQ(send(sandbox, "p", "q", "heard\n").exit_code, 0);
    auto result = poll.wait_for(10s);
    ASSERT_TRUE(result) << "the message did not end the poll";
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "__REPLY_TO__:q\nheard\n");
#endif
}

// A SIGTERM, SIGINT or SIGHUP that comes while a message is being printed
// waits for its removal: the message is printed whole, once, and no later
// poll prints it again.
TEST(FaultPoll, TerminationSignalWaitsForTheRemoval) {
#ifdef _WIN32
    GTEST_SKIP() << "the signals are POSIX ones";
#else
    const std::string body = [] {
        std::string text;
        for (int line = 0; text.size() < (8u << 20); ++line)
            text += "line " + std::to_string(line) + " " + std::string(100, 'x') + "\n";
        return text;
    }();
    const std::string printed = "__REPLY_TO__:q\n" + body;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        ASSERT_EQ(send(sandbox, "p", "q", body).exit_code, 0);
        harness::Command command = sandbox.command({"poll", "p", "--once"}, {});
        command.std_in(harness::Stdio::null)
            .std_out(harness::Stdio::piped)
            .std_err(sandbox.scratch_file("err"));
        Piped poll(command);
        std::optional<harness::PipeReader> out = poll.child().take_stdout();
        ASSERT_TRUE(out);
        // The first bytes are out, the rest waits for this reader: the poll
        // is printing.
        const std::string got =
            read_all(*out, 4096, [&] { ASSERT_EQ(::kill(poll.child().id(), signal), 0); });
        (void)poll.wait();
        EXPECT_TRUE(got == printed)
            << "printed " << got.size() << " of " << printed.size() << " bytes";
        EXPECT_TRUE(pending_bodies(sandbox, "p").empty()) << "the printed message stayed";
        ASSERT_EQ(send(sandbox, "p", "q", "next\n").exit_code, 0);
        auto next = sandbox.run({"poll", "p", "--once"});
        EXPECT_TRUE(next.out == "__REPLY_TO__:q\nnext\n")
            << "printed again: the next poll printed " << next.out.size() << " bytes";
    }
#endif
}

// A non-blocking standard stream is waited on, not taken for an error: a
// slow reader of a poll's output, a body written late to a deliver.
TEST(NonBlockingStreams, AreWaitedOn) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    {
        SCOPED_TRACE("poll writing to a slow reader");
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        const std::string body(200000, 'b');
        ASSERT_EQ(send(sandbox, "p", "q", body + "\n").exit_code, 0);
        harness::Command command =
            sandbox.command({"poll", "p", "--once"}, with_faults({{"ZEB_FAULT_NONBLOCK", "1"}}));
        const fs::path err = sandbox.scratch_file("err");
        command.std_in(harness::Stdio::null).std_out(harness::Stdio::piped).std_err(err);
        Piped poll(command);
        std::optional<harness::PipeReader> out = poll.child().take_stdout();
        ASSERT_TRUE(out);
        // Nothing is read until the pipe is full: the poll's next write
        // finds no room. It waits for room (or, failing, ends).
        ASSERT_TRUE(pipe_fills(*out));
        (void)poll.child().wait_for(1s);
        const std::string got = read_all(*out, 0, [] {});
        const harness::ExitStatus status = poll.wait();
        EXPECT_EQ(status.exit_code(), 0) << read_file(err);
        EXPECT_TRUE(got == "__REPLY_TO__:q\n" + body + "\n")
            << "printed " << got.size() << " bytes";
        EXPECT_TRUE(pending_bodies(sandbox, "p").empty()) << "the message stayed in the inbox";
    }
    {
        SCOPED_TRACE("deliver reading a body written late");
        Sandbox sandbox;
        setup_perch(sandbox, "p");
        harness::Command command =
            sandbox.command({"deliver", "p", "q"}, with_faults({{"ZEB_FAULT_NONBLOCK", "0"}}));
        const fs::path err = sandbox.scratch_file("err");
        command.std_in(harness::Stdio::piped).std_out(harness::Stdio::null).std_err(err);
        Piped deliver(command);
        std::optional<harness::PipeWriter> in = deliver.child().take_stdin();
        ASSERT_TRUE(in);
        // Long after the deliver began to read its input, which is empty.
        (void)deliver.child().wait_for(2s);
        const bool written = write_and_close(*in, "late body\n");
        const harness::ExitStatus status = deliver.wait();
        EXPECT_TRUE(written) << "deliver did not wait for its body";
        EXPECT_EQ(status.exit_code(), 0) << read_file(err);
        EXPECT_EQ(pending_bodies(sandbox, "p"), std::vector<std::string>{"late body\n"});
    }
#endif
}

// A stray directory where `ready` should be never makes a perch unstoppable.
TEST(FaultStop, StrayReadyDirectoryDoesNotKeepThePollWaiting) {
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    Background poll(sandbox, {"poll", "p"});
    ASSERT_TRUE(poll_registered(sandbox, "p", poll));
    const fs::path ready = sandbox.root() / "zebery/p/ready";
    fs::remove(ready);
    fs::create_directory(ready);
    auto stopped = sandbox.run({"stop", "p"});
    auto result = poll.wait_for(10s);
    ASSERT_TRUE(result) << "stop did not end the poll; stop said: " << stopped.err;
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_TRUE(contains(result->err, "STOPPED:p")) << result->err;
}

// A stop on a full disk stops the perch whole or leaves it as it was: never
// ready gone without the marker that ends a waiting poll.
TEST(FaultStop, FullDiskLeavesThePerchAsItWas) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    auto result = sandbox.run({"stop", "p"}, "", with_faults({{"ZEB_FAULT_DISK_FULL", "1"}}));
    const bool marked = fs::exists(sandbox.root() / "zebery/p/stop-requested");
    const bool ready = fs::exists(sandbox.root() / "zebery/p/ready");
    EXPECT_NE(marked, ready) << (ready ? "marked and still ready" : "half stopped: ready is gone");
    EXPECT_EQ(result.exit_code, marked ? 0 : 1) << result.err;
    if (!marked) {
        EXPECT_NE(result.err, "") << "failed and said nothing";
    }
#endif
}

// A stop given before a poll's program started never ends that poll, even
// when the shell that runs the poll was forked before the stop.
TEST(Races, StopBeforeThePollProgramStartedDoesNotEndIt) {
#ifdef _WIN32
    GTEST_SKIP() << "the poll is started through a POSIX shell";
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    Background poll(sandbox, sandbox.shell("sleep 2; exec \"$0\" \"$@\"", {"poll", "p", "--once"}));
    ASSERT_EQ(sandbox.run({"stop", "p"}).exit_code, 0);
    ASSERT_TRUE(poll_registered(sandbox, "p", poll, 20s));
    ASSERT_EQ(send(sandbox, "p", "q", "for the new poll\n").exit_code, 0);
    auto result = poll.wait_for(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_FALSE(contains(result->err, "STOPPED:")) << result->err;
    EXPECT_EQ(result->out, "__REPLY_TO__:q\nfor the new poll\n");
#endif
}

// Setups that race each other, with no poll anywhere, never say that a poll
// is waiting.
TEST(Races, RacingSetupsWithoutAPollNeverSpeakOfOne) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        Sandbox sandbox;
        std::vector<Background> setups;
        for (int i = 0; i < 20; ++i)
            setups.emplace_back(sandbox, std::vector<std::string>{"setup", "bob"});
        int spoke = 0;
        std::string said;
        for (auto& setup : setups) {
            auto result = setup.wait_for(20s);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->exit_code, 0) << result->err;
            if (contains(result->err, "a poll is waiting on")) {
                ++spoke;
                said = result->err;
            }
        }
        EXPECT_EQ(spoke, 0) << "setups that spoke of a poll: " << spoke << " of 20, e.g. " << said;
    }
}

// The hook's wait for the lock on `nested` has a bound: held elsewhere, the
// hook still ends, 0, and says it did nothing.
TEST(Hook, NestedLockHeldElsewhereIsWaitedOnForABoundedTime) {
#ifdef _WIN32
    GTEST_SKIP() << "the lock is held here with flock, a POSIX call";
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    const fs::path nested = sandbox.root() / "zebery/p/nested";
    fs::create_directories(nested);
    const int fd = ::open(nested.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Background hook(sandbox, {"hook-subagent-start"}, R"({"session_id":"s"})",
                    {{"ZEB_PARENT_ID", "p"}});
    auto result = hook.wait_for(30s);
    ::close(fd);
    ASSERT_TRUE(result) << "the hook waited for the lock without a bound";
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_NE(result->err, "");
#endif
}

// A state root given relatively (".", "./", "sub/..") keeps the rule that no
// link below it is followed.
TEST(StateRoot, GivenRelativelyStillFollowsNoLink) {
#ifdef _WIN32
    GTEST_SKIP() << "the tool is started through a POSIX shell";
#else
    for (const char* spelling : {".", "./", "sub/.."}) {
        for (const auto& args :
             std::vector<std::vector<std::string> >{{"setup", "bob"}, {"deliver", "bob", "q"}}) {
            SCOPED_TRACE(std::string(spelling) + ": " + args[0]);
            Sandbox sandbox;
            const fs::path outside = sandbox.dir() / "outside";
            lay_out_perch(outside / "bob", listener_record("bob"));
            fs::create_directories(sandbox.root() / "sub");
            fs::create_directory_symlink(outside, sandbox.root() / "zebery");
            const auto before = snapshot(outside);
            const std::string script = "cd '" + sandbox.root().string() + "' && exec \"$0\" \"$@\"";
            auto result = sandbox.run_command(sandbox.shell(script, args, {{"VRK_HOME", spelling}}),
                                              "body\n");
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_EQ(snapshot(outside), before) << "written through the link: " << result.err;
        }
    }
#endif
}

// A state root whose path runs through a link and then "..": the tool uses
// the directory the system resolves, not the lexical one.
TEST(StateRoot, ThroughALinkAndDotDotIsTheOneTheSystemResolves) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine cannot make symbolic links";
#else
    Sandbox sandbox;
    const fs::path x = sandbox.dir() / "x";
    const fs::path far = sandbox.dir() / "far";
    fs::create_directories(x);
    fs::create_directories(far / "deep");
    fs::create_directory_symlink(far / "deep", x / "link");
    const EnvList root = {{"VRK_HOME", (x / "link/../state").string()}};
    auto setup = sandbox.run({"setup", "bob"}, "", root);
    EXPECT_EQ(setup.exit_code, 0) << setup.err;
    EXPECT_TRUE(fs::exists(far / "state/zebery/bob/ready")) << "not where the system resolves";
    EXPECT_FALSE(fs::exists(x / "state")) << "the lexical path was written";
    ASSERT_EQ(sandbox.run({"send", "bob", "q"}, "there\n", root).exit_code, 0);
    auto polled = sandbox.run({"poll", "bob", "--once"}, "", root);
    EXPECT_EQ(polled.out, "__REPLY_TO__:q\nthere\n");
#endif
}

// However many senders have written to a perch, deliveries to it and replies
// from it go on. The record laid out here is of the older form (one id a
// line) and larger than any state file the tool reads whole: about 17,000
// ids of the largest size, the old sender that is replied to standing last.
TEST(Senders, ManyDistinctSendersNeverWedgeAPerch) {
#ifdef _WIN32
    GTEST_SKIP() << "the delivery that makes 17,000 entries of senders outlasts a run's time "
                    "limit under Wine";
#endif
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    setup_perch(sandbox, "first");
    setup_perch(sandbox, "late");
    std::string record;
    for (int n = 0; n < 17000; ++n) {
        std::string id = "s" + std::to_string(n) + "-";
        record += id + std::string(64 - id.size(), 'x') + "\n";
    }
    ASSERT_GT(record.size(), std::size_t{1} << 20);
    record += "first\n";
    write_file(sandbox.root() / "zebery/p/senders", record);

    auto reply = [&](const std::string& to, const std::string& body) {
        SCOPED_TRACE("reply to " + to);
        auto result = sandbox.run({"reply", to, "p"}, body);
        EXPECT_EQ(result.exit_code, 0) << result.err;
    };
    auto doctor_finds_nothing = [&] {
        auto doctor = sandbox.run({"doctor"});
        EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
        EXPECT_FALSE(contains(doctor.err, "senders")) << doctor.err;
    };
    {
        SCOPED_TRACE("the record as it was laid out");
        doctor_finds_nothing();
        reply("first", "before\n");
    }
    {
        SCOPED_TRACE("after a new sender delivered");
        auto late = sandbox.run({"deliver", "p", "late"}, "from a new sender\n");
        EXPECT_EQ(late.exit_code, 0) << late.err;
        EXPECT_EQ(pending_bodies(sandbox, "p"), std::vector<std::string>{"from a new sender\n"});
        reply("first", "after\n");
        reply("late", "to the new one\n");
        doctor_finds_nothing();
    }
    auto to_first = pending_bodies(sandbox, "first");
    std::sort(to_first.begin(), to_first.end());
    EXPECT_EQ(to_first, (std::vector<std::string>{"after\n", "before\n"}));
    EXPECT_EQ(pending_bodies(sandbox, "late"), std::vector<std::string>{"to the new one\n"});
    setup_perch(sandbox, "stranger");
    auto stranger = sandbox.run({"reply", "stranger", "p"}, "never wrote to p\n");
    EXPECT_EQ(stranger.exit_code, 1) << "p replied to a perch that never wrote to it";
    EXPECT_TRUE(pending_bodies(sandbox, "stranger").empty());
}

// A record of senders that cannot be read is a state file doctor names.
TEST(Senders, RecordThatCannotBeReadIsReported) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    ASSERT_EQ(send(sandbox, "p", "q", "m\n").exit_code, 0);
    auto doctor =
        sandbox.run({"doctor"}, "", with_faults({{"ZEB_FAULT_OPEN", "senders:EACCES:0"}}));
    EXPECT_EQ(doctor.exit_code, 1) << doctor.err;
    EXPECT_TRUE(contains(doctor.err, "senders")) << doctor.err;
#endif
}

// A write to the record of senders cut short by a full disk corrupts no
// other sender's entry: the next sender may still be replied to.
TEST(Senders, ShortWriteCorruptsNoOtherSender) {
#ifdef _WIN32
    GTEST_SKIP() << kNoShim;
#else
    Sandbox sandbox;
    setup_perch(sandbox, "p");
    setup_perch(sandbox, "second");
    (void)sandbox.run({"deliver", "p", "first-sender"}, "cut short\n",
                      with_faults({{"ZEB_FAULT_SHORT_WRITE", "senders"}}));
    ASSERT_EQ(sandbox.run({"deliver", "p", "second"}, "whole\n").exit_code, 0);
    auto reply = sandbox.run({"reply", "second", "p"}, "answer\n");
    EXPECT_EQ(reply.exit_code, 0) << reply.err;
    EXPECT_EQ(pending_bodies(sandbox, "second"), std::vector<std::string>{"answer\n"});
#endif
}

}  // namespace
}  // namespace tool_test
