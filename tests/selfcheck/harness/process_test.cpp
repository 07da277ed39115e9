#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using harness::Child;
using harness::Command;
using harness::Stdio;
using harness::ToolRunResult;

constexpr const char* kProbe = HARNESS_PROBE;

Command probe(std::initializer_list<std::string_view> args) {
    return Command(kProbe).args(args);
}

ToolRunResult run(const Command& command) {
    return harness::run_one_shot(command).unwrap();
}

// The state letter of /proc/<pid>/stat, or nullopt when no such process.
std::optional<char> process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
    return text[paren + 2];
}

// Waits up to five seconds for the process to be gone (reaped, not a zombie).
bool gone_soon(int pid) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
        if (!process_state(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ---- standard input ---------------------------------------------------------

struct InputCase {
    const char* what;
    std::optional<std::string> text;
    std::string seen;
};

class OneShotInput : public testing::TestWithParam<InputCase> {};

TEST_P(OneShotInput, ChildSeesTheTextThenEndOfInput) {
    Command command = probe({"echo-stdin"});
    if (GetParam().text) command.stdin_text(*GetParam().text);
    const ToolRunResult r = run(command);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_bytes, GetParam().seen);
    EXPECT_EQ(r.stderr_bytes, "");
}

INSTANTIATE_TEST_SUITE_P(Table, OneShotInput,
                         testing::Values(InputCase{"a line", "hello world\n", "12\nhello world\n"},
                                         InputCase{"no text", std::nullopt, "0\n"},
                                         InputCase{"empty text", "", "0\n"},
                                         InputCase{"larger than a pipe", std::string(300000, 'x'),
                                                   "300000\n" + std::string(300000, 'x')}));

TEST(OneShot, ToolThatNeverReadsStillYieldsItsResult) {
    const ToolRunResult r = run(probe({"exit", "3"}).stdin_text(std::string(8 << 20, 'y')));
    EXPECT_EQ(r.exit_code(), 3);
}

// ---- output -------------------------------------------------------------------

TEST(OneShot, DrainsBothStreamsAtOnce) {
    const std::size_t mib = 1 << 20;
    const ToolRunResult r = run(probe({"bytes", std::to_string(mib)}));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_bytes, std::string(mib, 'o'));
    EXPECT_EQ(r.stderr_bytes, std::string(mib, 'e'));
}

TEST(OneShot, InvalidUtf8ComesBackRaw) {
    EXPECT_EQ(run(probe({"invalid-utf8"})).stdout_bytes,
              "a\xff"
              "b\xc3\x28"
              "c\xed\xa0\x80");
}

// Output that could not be read fails the run, with the read's error; a
// failed wait wins over it. Only a run whose reads all ended is a result.
TEST(OneShot, FailedReadIsAFailedRunNotAnEmptyStream) {
    const harness::Error broken{"Input/output error"};
    struct Case {
        bool waited;
        std::optional<harness::Error> out_failed, err_failed;
        std::optional<std::string> error;  // nullopt: a result
    };
    for (const Case& c : {Case{true, std::nullopt, std::nullopt, std::nullopt},
                          Case{true, broken, std::nullopt, broken.description},
                          Case{true, std::nullopt, broken, broken.description},
                          Case{false, broken, std::nullopt, "No child processes"}}) {
        harness::Expected<harness::ExitStatus> status =
            c.waited ? harness::Expected<harness::ExitStatus>(harness::ExitStatus::exited(0))
                     : harness::Expected<harness::ExitStatus>(harness::Error{"No child processes"});
        const harness::Expected<harness::ToolRunResult> outcome = harness::one_shot_outcome(
            std::move(status), {"partial out", "partial err"}, {c.out_failed, c.err_failed});
        if (c.error) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().description, *c.error);
        } else {
            ASSERT_TRUE(outcome.ok()) << outcome.error().description;
            EXPECT_EQ(outcome.value().stdout_bytes, "partial out");
            EXPECT_EQ(outcome.value().stderr_bytes, "partial err");
        }
    }
}

TEST(WaitWithOutput, ReadsBothStreamsAndClosesInput) {
    Child child =
        Child::spawn(probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped)).unwrap();
    const ToolRunResult r = child.wait_with_output().unwrap();
    EXPECT_EQ(r.stdout_bytes, "0\n");

    Child big =
        Child::spawn(probe({"bytes", "1048576"}).std_out(Stdio::piped).std_err(Stdio::piped))
            .unwrap();
    const ToolRunResult both = big.wait_with_output().unwrap();
    EXPECT_EQ(both.stdout_bytes.size(), 1048576u);
    EXPECT_EQ(both.stderr_bytes.size(), 1048576u);
}

TEST(Spawn, NullStreamsReadNothingAndSwallowOutput) {
    Child child =
        Child::spawn(probe({"echo-stdin"}).std_in(Stdio::null).std_out(Stdio::null)).unwrap();
    EXPECT_FALSE(child.take_stdout().has_value());
    EXPECT_EQ(child.wait().unwrap().exit_code(), 0);
}

TEST(Spawn, ParentEndsOfThePipesAreCloseOnExec) {
    Child child =
        Child::spawn(
            probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped).std_err(Stdio::piped))
            .unwrap();
    std::optional<harness::PipeWriter> in = child.take_stdin();
    std::optional<harness::PipeReader> out = child.take_stdout();
    std::optional<harness::PipeReader> err = child.take_stderr();
    ASSERT_TRUE(in && out && err);
    for (const int fd : {out->native_handle(), err->native_handle()})
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    in->close();
    EXPECT_EQ(out->read_all().unwrap(), "0\n");
    EXPECT_EQ(child.wait().unwrap().exit_code(), 0);
}

// ---- start failures -------------------------------------------------------

TEST(StartFailure, NamesTheCause) {
    const harness::TempDir dir = harness::TempDir::create("start-").unwrap();
    const std::filesystem::path plain = dir.path() / "not-executable";
    harness::write_file(plain, "#!/bin/sh\nexit 0\n").unwrap();
    struct Case {
        std::string program;
        const char* cause;
    };
    for (const Case& c : {Case{(dir.path() / "missing").string(), "No such file or directory"},
                          Case{plain.string(), "Permission denied"}}) {
        const harness::Expected<ToolRunResult> once = harness::run_one_shot(Command(c.program));
        ASSERT_FALSE(once.ok()) << c.program << " gave exit code " << once.value().exit_code();
        EXPECT_NE(once.error().description.find(c.cause), std::string::npos)
            << once.error().description;
        const harness::Expected<Child> spawned = Child::spawn(Command(c.program));
        ASSERT_FALSE(spawned.ok());
        EXPECT_NE(spawned.error().description.find(c.cause), std::string::npos)
            << spawned.error().description;
    }
}

// ---- environment ----------------------------------------------------------

struct EnvCase {
    const char* what;
    std::vector<harness::EnvEdit> edits;
    std::string seen;  // what the child prints for ZEB_SESSION_ID
};

class ChildEnvironment : public testing::TestWithParam<EnvCase> {
protected:
    // The test process has the variable, as under a live agent session.
    void SetUp() override { ::setenv("ZEB_SESSION_ID", "from-the-test-process", 1); }
    void TearDown() override { ::unsetenv("ZEB_SESSION_ID"); }
};

TEST_P(ChildEnvironment, EditsApplyInOrder) {
    Command command = probe({"env", "ZEB_SESSION_ID"});
    for (const harness::EnvEdit& edit : GetParam().edits) {
        if (edit.value)
            command.env(edit.name, *edit.value);
        else
            command.env_remove(edit.name);
    }
    EXPECT_EQ(run(command).stdout_bytes, GetParam().seen + "\n") << GetParam().what;
    const std::vector<std::string> env = command.child_environment();
    const auto entries = std::count_if(env.begin(), env.end(), [](const std::string& e) {
        return e.starts_with("ZEB_SESSION_ID=");
    });
    EXPECT_EQ(entries, GetParam().seen == "<unset>" ? 0 : 1) << GetParam().what;
    EXPECT_STREQ(std::getenv("ZEB_SESSION_ID"), "from-the-test-process")
        << "own environment unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildEnvironment,
    testing::Values(
        EnvCase{"inherited", {}, "from-the-test-process"},
        EnvCase{"removed", {{"ZEB_SESSION_ID", std::nullopt}}, "<unset>"},
        EnvCase{"replaced", {{"ZEB_SESSION_ID", "new"}}, "new"},
        EnvCase{"set twice, last wins", {{"ZEB_SESSION_ID", "1"}, {"ZEB_SESSION_ID", "2"}}, "2"},
        EnvCase{"set then removed",
                {{"ZEB_SESSION_ID", "1"}, {"ZEB_SESSION_ID", std::nullopt}},
                "<unset>"},
        EnvCase{"removed then set",
                {{"ZEB_SESSION_ID", std::nullopt}, {"ZEB_SESSION_ID", "back"}},
                "back"},
        EnvCase{"a longer name is another variable",
                {{"ZEB_SESSION_ID_X", std::nullopt}, {"ZEB_SESSION", std::nullopt}},
                "from-the-test-process"},
        EnvCase{"empty value", {{"ZEB_SESSION_ID", ""}}, ""}));

TEST(ChildEnvironment, NewVariableIsAppended) {
    ASSERT_EQ(std::getenv("ZEB_PROBE_NEW"), nullptr);
    EXPECT_EQ(run(probe({"env", "ZEB_PROBE_NEW"}).env("ZEB_PROBE_NEW", "a=b")).stdout_bytes,
              "a=b\n");
}

// ---- signals ------------------------------------------------------------------

TEST(Spawn, ChildGetsDefaultDispositionsAndAnEmptyMask) {
    // Ignored here (SIGPIPE already, SIGUSR1 now) and blocked on this thread.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &old);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    const ToolRunResult r = run(probe({"sigstate"}));
    const ToolRunResult raised = run(probe({"signal", std::to_string(SIGUSR1)}));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);

    // The masks as hexadecimal bit sets, bit n-1 for signal n. The C library
    // keeps its own real-time signals (32 and up) out of reach; the standard
    // signals must all be at their defaults and unblocked.
    const std::string blocked = "SigBlk:\t";
    const std::string ignored = "\nSigIgn:\t";
    const std::size_t split = r.stdout_bytes.find(ignored);
    ASSERT_TRUE(r.stdout_bytes.starts_with(blocked) && split != std::string::npos)
        << r.stdout_bytes;
    const unsigned long long standard = (1ull << 31) - 1;
    EXPECT_EQ(std::stoull(r.stdout_bytes.substr(blocked.size()), nullptr, 16) & standard, 0u)
        << r.stdout_bytes;
    EXPECT_EQ(std::stoull(r.stdout_bytes.substr(split + ignored.size()), nullptr, 16) & standard,
              0u)
        << r.stdout_bytes;
    EXPECT_EQ(raised.status.debug(),
              "ExitStatus(signal: " + std::to_string(SIGUSR1) + ", no exit code)");
}

struct StatusCase {
    std::vector<std::string_view> args;
    int exit_code;
    std::string debug;
};

class ExitStatuses : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatuses, CodeOrSignal) {
    Command command(kProbe);
    for (std::string_view a : GetParam().args) command.arg(std::string(a));
    const ToolRunResult r = run(command);
    EXPECT_EQ(r.exit_code(), GetParam().exit_code);
    EXPECT_EQ(r.status.debug(), GetParam().debug);
    EXPECT_EQ(r.status.success(), GetParam().exit_code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatuses,
    testing::Values(StatusCase{{"exit", "0"}, 0, "ExitStatus(exit code: 0)"},
                    StatusCase{{"exit", "3"}, 3, "ExitStatus(exit code: 3)"},
                    StatusCase{{"exit", "101"}, 101, "ExitStatus(exit code: 101)"},
                    StatusCase{{"signal", "9"}, -1, "ExitStatus(signal: 9, no exit code)"},
                    StatusCase{{"signal", "15"}, -1, "ExitStatus(signal: 15, no exit code)"}));

// ---- waiting and killing ----------------------------------------------------

TEST(Child, TryWaitSeesRunningThenTheSameStatusForever) {
    Child child = Child::spawn(probe({"sleep", "300"})).unwrap();
    EXPECT_FALSE(child.try_wait().unwrap().has_value());
    std::optional<harness::ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        std::this_thread::sleep_for(10ms);
        status = child.try_wait().unwrap();
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code(), 0);
    EXPECT_EQ(child.try_wait().unwrap()->debug(), "ExitStatus(exit code: 0)");
    EXPECT_EQ(child.wait().unwrap().exit_code(), 0);
    EXPECT_TRUE(child.kill().ok()) << "killing a reaped child is no error and signals nobody";
}

TEST(Child, KillEndsARunningChild) {
    Child child = Child::spawn(probe({"sleep", "30000"})).unwrap();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.kill().ok());
    const harness::ExitStatus status = child.wait().unwrap();
    EXPECT_EQ(status.debug(), "ExitStatus(signal: 9, no exit code)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Child, KillAfterExitBeforeWaitIsNoError) {
    Child child = Child::spawn(probe({"exit", "4"})).unwrap();
    while (process_state(child.id()) != 'Z') std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(child.kill().ok());
    EXPECT_EQ(child.wait().unwrap().exit_code(), 4);
}

TEST(Child, TimedWaitKillsAChildThatOutlivesTheLimit) {
    Child slow = Child::spawn(probe({"sleep", "30000"}).std_out(Stdio::piped)).unwrap();
    const harness::TimedOutput late = slow.wait_with_output_for(200ms).unwrap();
    EXPECT_TRUE(late.timed_out);
    EXPECT_EQ(late.result.exit_code(), -1);

    Child quick =
        Child::spawn(probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped)).unwrap();
    const harness::TimedOutput done = quick.wait_with_output_for(10s).unwrap();
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.result.stdout_bytes, "0\n");
    EXPECT_EQ(done.result.exit_code(), 0);
}

// ---- released children ------------------------------------------------------

TEST(ReleasedChild, IsReapedOnceItEnds) {
    int pid;
    {
        Child child = Child::spawn(probe({"exit", "0"}).std_out(Stdio::piped)).unwrap();
        pid = child.id();
    }
    EXPECT_TRUE(gone_soon(pid)) << "state " << process_state(pid).value_or('?');
}

TEST(ReleasedChild, ClosingItsPipesLetsABlockedWriterEnd) {
    int pid;
    {
        // Fills its stdout pipe and blocks; the pipe's end goes with the Child.
        Child child =
            Child::spawn(probe({"bytes", "10485760"}).std_out(Stdio::piped).std_err(Stdio::null))
                .unwrap();
        pid = child.id();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone_soon(pid));
}

class ReleasedAtExit : public testing::TestWithParam<const char*> {};

TEST_P(ReleasedAtExit, IsKilledWhenTheProgramEnds) {
    // The probe releases a long sleeper of its own, then ends.
    const ToolRunResult r = run(probe({"release-sleeper", GetParam()}));
    EXPECT_EQ(r.exit_code(), std::string(GetParam()) == "exit" ? 101 : 0) << r.stderr_bytes;
    const int sleeper = std::stoi(r.stdout_bytes);
    ASSERT_GT(sleeper, 0);
    const bool gone = gone_soon(sleeper);
    if (!gone) ::kill(sleeper, SIGKILL);  // don't leave it behind when the check fails
    EXPECT_TRUE(gone) << "sleeper " << sleeper << " still in state "
                      << process_state(sleeper).value_or('?');
}

INSTANTIATE_TEST_SUITE_P(Table, ReleasedAtExit, testing::Values("return", "exit"));

// ---- descriptors ----------------------------------------------------------------

TEST(Spawn, ConcurrentChildrenHoldOnlyTheirStandardStreams) {
    std::vector<std::string> seen[8];
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 12; ++i) {
                const harness::Expected<ToolRunResult> r =
                    harness::run_one_shot(probe({"fds"}).stdin_text(std::string(70000, 'z')));
                mine.push_back(r.ok() ? r.value().stdout_bytes : "error: " + r.error().description);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& mine : seen)
        for (const std::string& fds : mine) ASSERT_EQ(fds, "0 1 2\n");
}

// ---- line reader --------------------------------------------------------------

struct LinesCase {
    const char* what;
    std::string bytes;
    std::size_t capacity;
    std::vector<std::string> lines;
};

class LineReader : public testing::TestWithParam<LinesCase> {};

TEST_P(LineReader, SplitsAfterEachLineFeed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    harness::PipeWriter writer(fds[1]);
    std::thread feed([&writer, bytes = GetParam().bytes] {
        (void)writer.write_all(bytes);
        writer.close();
    });
    harness::LineReader reader{harness::PipeReader{fds[0]}, GetParam().capacity};
    std::vector<std::string> lines;
    std::string line;
    while (reader.read_line(line).unwrap()) lines.push_back(line);
    feed.join();
    EXPECT_EQ(line, "");
    EXPECT_FALSE(reader.read_line(line).unwrap()) << "the end stays the end";
    EXPECT_EQ(lines, GetParam().lines) << GetParam().what;
}

const std::string kLong(20000, 'L');

INSTANTIATE_TEST_SUITE_P(
    Table, LineReader,
    testing::Values(
        LinesCase{"empty", "", 8192, {}},
        LinesCase{"crlf kept", "one\r\ntwo\r\n", 8192, {"one\r\n", "two\r\n"}},
        LinesCase{"no final line feed", "a\nlast", 8192, {"a\n", "last"}},
        LinesCase{"empty lines", "\n\nx\n", 8192, {"\n", "\n", "x\n"}},
        LinesCase{
            "line longer than the buffer", kLong + "\nnext\n", 8192, {kLong + "\n", "next\n"}},
        LinesCase{"long final line without feed", "x\n" + kLong, 8192, {"x\n", kLong}},
        LinesCase{"tiny buffer", "abcdefghij\nk\n\nlm", 4, {"abcdefghij\n", "k\n", "\n", "lm"}},
        LinesCase{"invalid bytes pass", "\xff\xfe\n", 8192, {"\xff\xfe\n"}}));

}  // namespace
