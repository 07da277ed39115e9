// Tests of the child-process layer, on every platform, with the probe program.
// What only one platform has stands in the marked blocks at the end.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif
// Platform headers first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "failure.hpp"
#include "files.hpp"
#include "proc_stat.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#ifdef _WIN32
#include "process_win.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using harness::Child;
using harness::Command;
using harness::Stdio;
using harness::ToolRunResult;
using harness::unwrap;

// HARNESS_PROBE is defined outside this file and must expand to a string naming the probe
// executable. Every test that starts the probe reaches it through this constant, directly or
// through probe().
constexpr const char* kProbe = HARNESS_PROBE;

// The first element is the probe's mode and the rest are its operands, so probe({"exit", "3"})
// starts the probe with the arguments exit and 3. The Command is returned by value so that callers
// can chain more setters, as most tests here do.
Command probe(std::initializer_list<std::string_view> args) {
    return Command(kProbe).args(args);
}

// Runs the command to its end and unwraps the outcome. Tests that expect a start or read failure
// call run_one_shot themselves, because they need the Expected rather than its value.
ToolRunResult run(const Command& command) {
    return unwrap(harness::run_one_shot(command));
}

#ifdef _WIN32
// Whether a process of this id still runs.
bool running(int pid) {
    // Limited query rights are enough for GetExitCodeProcess. When no process has this id, or it
    // cannot be opened, the call yields nullptr and the process counts as not running.
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    DWORD code = 0;
    // GetExitCodeProcess reports STILL_ACTIVE until the process has ended. After that it reports
    // the real exit code, which makes alive false.
    const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return alive;
}
// A null value removes the variable, because SetEnvironmentVariableA deletes a variable when it is
// given a null value.
void set_own_variable(const char* name, const char* value) {
    ::SetEnvironmentVariableA(name, value);
}
#else
// The state letter of /proc/<pid>/stat, or nullopt when no such process.
std::optional<char> process_state(int pid) {
    // read_proc_stat yields nullopt when the stat file cannot be read or parsed. This turns "no
    // such pid" into nullopt here.
    const std::optional<harness::ProcStat> stat = harness::read_proc_stat(pid);
    if (!stat) return std::nullopt;
    return stat->state;
}
// Gone means reaped too: a zombie still counts.
bool running(int pid) {
    // The /proc entry of a zombie stays until its parent reaps it. So false here means the process
    // has been reaped, not just that it has exited.
    return process_state(pid).has_value();
}
// Overwrite is passed as 1 so that a second set replaces the value. A null value removes the
// variable, which matches the Windows branch.
void set_own_variable(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}
#endif

// Waits up to five seconds for the process to be gone.
bool gone_soon(int pid) {
    // Polls every 20 ms, so at most about 250 checks are made before the 5 s deadline. It returns
    // true at the first check that finds the process gone.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
        if (!running(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// What the probe prints for each argument: its length, a space, the bytes.
std::string printed(const std::vector<std::string>& args) {
    std::string text;
    // Builds the same text as the probe's own output. For example, {"a b", ""} gives "3 a b\n0
    // \n": the decimal byte count, a space, the bytes and a line feed for each argument.
    for (const std::string& arg : args) text += std::to_string(arg.size()) + ' ' + arg + '\n';
    return text;
}

// ---- the command line ---------------------------------------------------------

const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "",
    "two words",
    "\ttab",
    "a\"quote",
    "\"",
    "\"\"",
    "ends with backslash\\",
    "back\\slash",
    "\\\\server\\share",
    "C:\\dir with space\\",
    "slashes before a quote\\\\\"",
    "\\\"",
    "trailing space ",
    "a\\\\b",
    "*",
    "?.txt",
    "%PATH%",
    "^&|<>",
    "new\nline",
};

// The list covers empty and space-holding arguments, quotes, runs of backslashes before quotes and
// at the end, wildcards, shell metacharacters and an embedded line feed. Each must reach the child
// byte for byte: nothing is expanded, split or re-escaped.
TEST(CommandLine, AwkwardArgumentsReachTheChildUnchanged) {
    // args appends after "argv", so the awkward arguments become the probe's argv[2] onward. Those
    // are exactly the ones the probe prints.
    const ToolRunResult r = run(probe({"argv"}).args(kAwkwardArguments));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_bytes, printed(kAwkwardArguments));
}

// ---- standard input -------------------------------------------------------------

struct InputCase {
    const char* what;
    // A nullopt text means stdin_text is never called on the command. "no text" and "empty text"
    // therefore set up input differently, yet both must reach end of input at once.
    std::optional<std::string> text;
    // The probe's whole expected stdout: the input's length in decimal, a line feed, then the
    // input bytes.
    std::string seen;
};

class OneShotInput : public testing::TestWithParam<InputCase> {};

TEST_P(OneShotInput, ChildSeesTheTextThenEndOfInput) {
    Command command = probe({"echo-stdin"});
    // Input is only set when the case has a text. This keeps the "no text" case on the command's
    // default input.
    if (GetParam().text) command.stdin_text(*GetParam().text);
    const ToolRunResult r = run(command);
    EXPECT_EQ(r.exit_code(), 0) << GetParam().what;
    EXPECT_EQ(r.stdout_bytes, GetParam().seen) << GetParam().what;
    EXPECT_EQ(r.stderr_bytes, "") << GetParam().what;
}

// "line ends kept" is six bytes (a, CR, LF, b, LF, 0x1A). They come back unchanged only if neither
// side translates line ends or treats 0x1A as the end of a text file. The 300000-byte case is more
// than a pipe buffer usually holds, so feeding input and reading output must overlap.
INSTANTIATE_TEST_SUITE_P(
    Table, OneShotInput,
    testing::Values(InputCase{"a line", "hello world\n", "12\nhello world\n"},
                    InputCase{"no text", std::nullopt, "0\n"}, InputCase{"empty text", "", "0\n"},
                    InputCase{"line ends kept", "a\r\nb\n\x1a", "6\na\r\nb\n\x1a"},
                    InputCase{"larger than a pipe", std::string(300000, 'x'),
                              "300000\n" + std::string(300000, 'x')}));

TEST(OneShot, ToolThatNeverReadsStillYieldsItsResult) {
    // 8 << 20 is 8388608 bytes of input for a child that exits without reading any of it. The run
    // must stop feeding when the child's end of the pipe goes away, rather than block, and still
    // return exit code 3.
    const ToolRunResult r = run(probe({"exit", "3"}).stdin_text(std::string(8 << 20, 'y')));
    EXPECT_EQ(r.exit_code(), 3);
}

// ---- output ---------------------------------------------------------------------

TEST(OneShot, DrainsBothStreamsAtOnce) {
    // mib is 1048576. The probe writes both streams interleaved in 4096-byte chunks, so reading
    // one stream to its end before the other would stall once the unread pipe fills.
    const std::size_t mib = 1 << 20;
    const ToolRunResult r = run(probe({"bytes", std::to_string(mib)}));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_bytes, std::string(mib, 'o'));
    EXPECT_EQ(r.stderr_bytes, std::string(mib, 'e'));
}

TEST(OneShot, InvalidUtf8ComesBackRaw) {
    // The literal is split into pieces because a hex escape takes every hex digit after it:
    // "a\xffb" would be a single escape, not 0xff followed by 'b'. Each piece holds bytes that are
    // not valid UTF-8, and they must come back untouched.
    EXPECT_EQ(run(probe({"invalid-utf8"})).stdout_bytes,
              "a\xff"
              "b\xc3\x28"
              "c\xed\xa0\x80");
}

// Output that could not be read fails the run, with the read's error; a
// failed wait wins over it. Only a run whose reads all ended is a result.
TEST(OneShot, FailedReadIsAFailedRunNotAnEmptyStream) {
    // The one read error that is injected, used both as the failure and as the expected
    // description.
    const harness::Error broken{"Input/output error"};
    struct Case {
        bool waited;
        std::optional<harness::Error> out_failed, err_failed;
        // error is the description the outcome must carry, or nullopt when the outcome must be a
        // result.
        std::optional<std::string> error;  // nullopt: a result
    };
    // The four cases in order: a clean wait with clean reads gives a result; a failed stdout read
    // gives its error; a failed stderr read gives its error; a failed wait together with a failed
    // read gives the wait's error, "No child processes".
    for (const Case& c : {Case{true, std::nullopt, std::nullopt, std::nullopt},
                          Case{true, broken, std::nullopt, broken.description},
                          Case{true, std::nullopt, broken, broken.description},
                          Case{false, broken, std::nullopt, "No child processes"}}) {
        harness::Expected<harness::ExitStatus> status =
            c.waited ? harness::Expected<harness::ExitStatus>(harness::ExitStatus::exited(0))
                     : harness::Expected<harness::ExitStatus>(harness::Error{"No child processes"});
        // The partial outputs are passed along to show that they become the result's streams only
        // when nothing failed. The read errors follow the order stdout, then stderr.
        const harness::Expected<harness::ToolRunResult> outcome = harness::one_shot_outcome(
            std::move(status), {"partial out", "partial err"}, {c.out_failed, c.err_failed});
        if (c.error) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().description, *c.error);
        } else {
            // On an unexpected failure, the message shows the outcome's error description.
            ASSERT_TRUE(outcome.ok()) << outcome.error().description;
            EXPECT_EQ(outcome.value().stdout_bytes, "partial out");
            EXPECT_EQ(outcome.value().stderr_bytes, "partial err");
        }
    }
}

TEST(WaitWithOutput, ReadsBothStreamsAndClosesInput) {
    // echo-stdin with a piped input only ends when its input ends. The output "0\n" shows that
    // wait_with_output closed the child's stdin before waiting, instead of hanging on a reader
    // that never sees an end.
    Child child =
        unwrap(Child::spawn(probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped)));
    EXPECT_EQ(unwrap(child.wait_with_output()).stdout_bytes, "0\n");

    // 1048576 bytes on each piped stream. wait_with_output must drain both at once, for the reason
    // given above for run.
    Child big = unwrap(
        Child::spawn(probe({"bytes", "1048576"}).std_out(Stdio::piped).std_err(Stdio::piped)));
    const ToolRunResult both = unwrap(big.wait_with_output());
    EXPECT_EQ(both.stdout_bytes.size(), 1048576u);
    EXPECT_EQ(both.stderr_bytes.size(), 1048576u);
}

TEST(WaitStreaming, HandsOverWholeLinesOfEachStreamInOrder) {
    Child child =
        unwrap(Child::spawn(probe({"lines"}).std_out(Stdio::piped).std_err(Stdio::piped)));
    std::vector<std::string> out;
    std::vector<std::string> err;
    const harness::ExitStatus status =
        unwrap(child.wait_streaming([&](harness::Output stream, std::string_view line) {
            (stream == harness::Output::out ? out : err).emplace_back(line);
        }));
    EXPECT_EQ(status.exit_code(), 0);
    // Each line is handed over with its line feed. A last piece without a feed is still handed
    // over once the stream ends.
    EXPECT_EQ(out, (std::vector<std::string>{"out 1\n", "out 2\n", "out 3\n", "out tail"}));
    EXPECT_EQ(err, (std::vector<std::string>{"err 1\n", "err 2\n", "err 3\n", "err tail"}));
}

// Lines that arrive in pieces (each written on its own, 20 ms apart) come out
// whole, whatever the chunks were.
TEST(WaitStreaming, LinesSplitAcrossWritesComeOutWhole) {
    Child child = unwrap(Child::spawn(
        probe({"pieces", "ab", "c\nd", "\n\n", "e", "f", "g\nh", "i"}).std_out(Stdio::piped)));
    std::vector<std::string> lines;
    const harness::ExitStatus status =
        unwrap(child.wait_streaming([&](harness::Output stream, std::string_view line) {
            // Only stdout is piped, so every line must be tagged as coming from it.
            EXPECT_EQ(stream, harness::Output::out);
            lines.emplace_back(line);
        }));
    EXPECT_EQ(status.exit_code(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"abc\n", "d\n", "\n", "efg\n", "hi"}));
}

TEST(WaitStreaming, ALineArrivesWhileTheChildStillRuns) {
    // The probe prints "ready" and then waits for the end of its input, which
    // only the handler of that line gives it; a watchdog ends the input
    // anyway after 10 s, so that a fault here fails instead of hanging.
    Child child = unwrap(
        Child::spawn(probe({"ready-then-input"}).std_in(Stdio::piped).std_out(Stdio::piped)));
    // take_stdin moves the writer out of the Child, so the test decides when input ends. Resetting
    // the optional closes the pipe.
    std::optional<harness::PipeWriter> input = child.take_stdin();
    ASSERT_TRUE(input);
    // Guards input between the handler, which runs inside wait_streaming, and the watchdog thread,
    // since either may reset it.
    std::mutex mutex;
    bool closed_by_handler = false;
    // Lets the watchdog stop early. Otherwise it gives up after 1000 sleeps of 10 ms, that is 10
    // s.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(10ms);
        // If the handler has already reset input, this reset does nothing.
        const std::lock_guard lock(mutex);
        input.reset();
    });
    std::vector<std::string> lines;
    // The status is kept as an Expected, not unwrapped, so that finished is set and the watchdog
    // joined before any assertion can return. Returning with a joinable std::thread still alive
    // would call std::terminate.
    const harness::Expected<harness::ExitStatus> status =
        child.wait_streaming([&](harness::Output, std::string_view line) {
            lines.emplace_back(line);
            if (line == "ready\n") {
                const std::lock_guard lock(mutex);
                // This is true only if the watchdog had not yet closed the input when the "ready"
                // line arrived.
                closed_by_handler = input.has_value();
                input.reset();
            }
        });
    finished = true;
    watchdog.join();
    ASSERT_TRUE(status.ok()) << status.error().description;
    EXPECT_EQ(status.value().exit_code(), 0);
    EXPECT_TRUE(closed_by_handler) << "the line came only after the watchdog ended the input";
    EXPECT_EQ(lines, (std::vector<std::string>{"ready\n", "done\n"}));
}

// ---- other connections of the standard streams ---------------------------------------

TEST(Spawn, NullAndClosedInputReadNothing) {
    // With a null or closed stdin, echo-stdin reads nothing at all and prints "0\n".
    for (const Stdio how : {Stdio::null, Stdio::closed}) {
        Child child = unwrap(Child::spawn(probe({"echo-stdin"}).std_in(how).std_out(Stdio::piped)));
        EXPECT_EQ(unwrap(child.wait_with_output()).stdout_bytes, "0\n");
    }
    // With all three streams sent to the null device, there is no pipe for the Child to hand out.
    // The 100000 bytes of output disappear, and the wait still sees exit code 0.
    Child swallowed = unwrap(Child::spawn(
        probe({"bytes", "100000"}).std_in(Stdio::null).std_out(Stdio::null).std_err(Stdio::null)));
    EXPECT_FALSE(swallowed.take_stdout().has_value());
    EXPECT_EQ(unwrap(swallowed.wait()).exit_code(), 0);
}

TEST(Spawn, StreamsToAndFromFiles) {
    const harness::TempDir dir = unwrap(harness::TempDir::create("streams-"));
    const std::filesystem::path in = dir.path() / "in";
    const std::filesystem::path out = dir.path() / "out";
    const std::filesystem::path err = dir.path() / "err";
    unwrap(harness::write_file(in, "from a file\n"));
    // The output file is filled first with a longer text. Getting exactly "12\nfrom a file\n" back
    // then shows that the file is truncated on opening, not overwritten in place.
    unwrap(harness::write_file(out, "an older and longer content to be replaced"));
    Child echo = unwrap(Child::spawn(probe({"echo-stdin"}).std_in(in).std_out(out).std_err(err)));
    EXPECT_EQ(unwrap(echo.wait()).exit_code(), 0);
    EXPECT_EQ(unwrap(harness::read_file(out)), "12\nfrom a file\n");
    // stderr goes to its own file, which must exist and stay empty.
    EXPECT_EQ(unwrap(harness::read_file(err)), "");

    // An input file that does not exist fails the spawn itself, and the error must name the path.
    const harness::Expected<Child> missing =
        Child::spawn(probe({"echo-stdin"}).std_in(dir.path() / "no-such-file"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().description.find("no-such-file"), std::string::npos)
        << missing.error().description;
}

// ---- the environment ------------------------------------------------------------------

struct EnvCase {
    const char* what;
    std::vector<harness::EnvEdit> edits;
    // "<unset>" is what the probe prints when the variable is absent.
    std::string seen;  // what the child prints for ZEB_SESSION_ID
};

class ChildEnvironment : public testing::TestWithParam<EnvCase> {
protected:
    // The test process has the variable, as under a live agent session.
    void SetUp() override { set_own_variable("ZEB_SESSION_ID", "from-the-test-process"); }
    // A null value removes the variable, so later tests start without it.
    void TearDown() override { set_own_variable("ZEB_SESSION_ID", nullptr); }
};

TEST_P(ChildEnvironment, EditsApplyInOrder) {
    Command command = probe({"env", "ZEB_SESSION_ID"});
    // A present value is a set and nullopt is a removal, applied to the Command in the order the
    // case lists them.
    for (const harness::EnvEdit& edit : GetParam().edits) {
        if (edit.value)
            command.env(edit.name, *edit.value);
        else
            command.env_remove(edit.name);
    }
    EXPECT_EQ(run(command).stdout_bytes, GetParam().seen + "\n") << GetParam().what;
    // The list of "NAME=value" entries that the child is started with. It is counted below to
    // check that there is no duplicate.
    const std::vector<std::string> env = command.child_environment();
    const auto entries = std::count_if(env.begin(), env.end(), [](const std::string& e) {
        // The search for '=' starts at index 1, so that an entry whose name begins with '=' keeps
        // its first character. Names are compared in upper case so that variants in another case
        // count as the same variable, as Windows treats them.
        std::string name = e.substr(0, e.find('=', 1));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return name == "ZEB_SESSION_ID";
    });
    // Exactly one matching entry when the child sees a value, and none when it is unset. Replacing
    // a variable in another case must not leave the old entry next to the new one.
    EXPECT_EQ(entries, GetParam().seen == "<unset>" ? 0 : 1) << GetParam().what;
    // A probe started afterwards without edits still sees the test process's value. This shows
    // that edits change only the child's environment.
    EXPECT_EQ(run(probe({"env", "ZEB_SESSION_ID"})).stdout_bytes, "from-the-test-process\n")
        << "own environment unchanged";
}

std::vector<EnvCase> environment_cases() {
    // The "longer name" case removes ZEB_SESSION_ID_X and ZEB_SESSION. Neither may touch
    // ZEB_SESSION_ID, so matching must be on whole names, not prefixes.
    std::vector<EnvCase> cases = {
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
        EnvCase{"non-ASCII value", {{"ZEB_SESSION_ID", "s\xc3\xa9"}}, "s\xc3\xa9"},
    };
#ifdef _WIN32
    // Windows: names compare without case.
    cases.push_back({"removed under another case", {{"zeb_session_id", std::nullopt}}, "<unset>"});
    // The count check in the test also requires that the entry under the original case is gone.
    cases.push_back({"replaced under another case", {{"Zeb_Session_Id", "mixed"}}, "mixed"});
#else
    // posix: an empty value is a value.
    cases.push_back({"empty value", {{"ZEB_SESSION_ID", ""}}, ""});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ChildEnvironment, testing::ValuesIn(environment_cases()));

TEST(ChildEnvironment, NewVariableIsAppended) {
    // The value "a=b" arrives whole, because only the first '=' of an entry separates the name
    // from the value. The second run shows that the edit stays with that one Command.
    EXPECT_EQ(run(probe({"env", "ZEB_PROBE_NEW"}).env("ZEB_PROBE_NEW", "a=b")).stdout_bytes,
              "a=b\n");
    EXPECT_EQ(run(probe({"env", "ZEB_PROBE_NEW"})).stdout_bytes, "<unset>\n");
}

TEST(ChildEnvironment, ClearedStartsFromNothing) {
    // The variable is set in the test process so that "<unset>" proves env_clear also drops what
    // would be inherited.
    set_own_variable("ZEB_SESSION_ID", "from-the-test-process");
    Command command = probe({"env", "ZEB_SESSION_ID"});
    // env_clear discards the earlier edit as well as the inherited variables, while edits made
    // after it still apply.
    command.env("ZEB_SESSION_ID", "dropped").env_clear().env("ZEB_PROBE_NEW", "kept");
    const std::vector<std::string> env = command.child_environment();
    const std::string seen = run(command).stdout_bytes;
    // The variable is removed before the checks, so the test process is restored whatever they
    // find.
    set_own_variable("ZEB_SESSION_ID", nullptr);
    // A single entry shows that nothing was inherited and that the edit made before env_clear did
    // not come back.
    EXPECT_EQ(env, std::vector<std::string>{"ZEB_PROBE_NEW=kept"});
    EXPECT_EQ(seen, "<unset>\n");
}

// ---- start failures ---------------------------------------------------------------------

TEST(StartFailure, NamesTheProgramAndTheCause) {
    const harness::TempDir dir = unwrap(harness::TempDir::create("start-"));
    // A plain text file with an .exe name, so that it looks like a program by name alone.
    const std::filesystem::path plain = dir.path() / "not-a-program.exe";
    unwrap(harness::write_file(plain, "just text\n"));
#ifdef _WIN32
    // On Windows only the missing file has a fixed code, 2, the file-not-found error. For the text
    // file, only the form of the cause is pinned.
    const char* const missing_cause = "(error 2)";
    const char* const not_a_program_cause = "(error ";
#else
    const char* const missing_cause = "No such file or directory";
    // exec of a file that lacks the execute permission fails with EACCES, whose text is
    // "Permission denied".
    const char* const not_a_program_cause = "Permission denied";
#endif
    struct Case {
        std::string program;
        const char* cause;
    };
    for (const Case& c : {Case{(dir.path() / "missing.exe").string(), missing_cause},
                          Case{plain.string(), not_a_program_cause}}) {
        const harness::Expected<ToolRunResult> once = harness::run_one_shot(Command(c.program));
        // The message is only built when the assertion fails, that is when the run yielded a
        // value. So calling value() there is valid.
        ASSERT_FALSE(once.ok()) << c.program << " gave exit code " << once.value().exit_code();
        EXPECT_NE(once.error().description.find(c.program), std::string::npos)
            << once.error().description;
        EXPECT_NE(once.error().description.find(c.cause), std::string::npos)
            << once.error().description;
        // The start failure must name the cause both with and without end_with_parent, since both
        // ways of starting are used by other tests.
        for (const bool with_parent : {false, true}) {
            Command command(c.program);
            if (with_parent) command.end_with_parent();
            const harness::Expected<Child> spawned = Child::spawn(command);
            ASSERT_FALSE(spawned.ok()) << c.program;
            EXPECT_NE(spawned.error().description.find(c.cause), std::string::npos)
                << spawned.error().description;
        }
    }
}

// ---- exit statuses, waiting and killing -------------------------------------------------

struct StatusCase {
    std::vector<std::string> args;
    int exit_code;
    std::string debug;
};

class ExitStatuses : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatuses, CodeOrSignal) {
    // Command(kProbe).args is used because the arguments come as a vector, which probe()'s
    // initializer list does not take.
    const ToolRunResult r = run(Command(kProbe).args(GetParam().args));
    EXPECT_EQ(r.exit_code(), GetParam().exit_code);
    EXPECT_EQ(r.status.debug(), GetParam().debug);
    // success is true only for exit code 0. A child ended by a signal reports exit_code -1 and is
    // never a success.
    EXPECT_EQ(r.status.success(), GetParam().exit_code == 0);
}

std::vector<StatusCase> status_cases() {
    std::vector<StatusCase> cases = {
        StatusCase{{"exit", "0"}, 0, "ExitStatus(exit code: 0)"},
        StatusCase{{"exit", "3"}, 3, "ExitStatus(exit code: 3)"},
        StatusCase{{"exit", "9"}, 9, "ExitStatus(exit code: 9)"},
        StatusCase{{"exit", "101"}, 101, "ExitStatus(exit code: 101)"},
    };
#ifdef _WIN32
    // Windows keeps the full exit code, so 300 comes back whole. A posix wait status keeps only
    // the low 8 bits of the code, which is why this case runs on Windows only.
    cases.push_back({{"exit", "300"}, 300, "ExitStatus(exit code: 300)"});
#else
    // SIGKILL and SIGTERM, both of which end the probe without an exit code.
    cases.push_back({{"signal", "9"}, -1, "ExitStatus(signal: 9, no exit code)"});
    cases.push_back({{"signal", "15"}, -1, "ExitStatus(signal: 15, no exit code)"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatuses, testing::ValuesIn(status_cases()));

TEST(Child, TryWaitSeesRunningThenTheSameStatusForever) {
    Child child = unwrap(Child::spawn(probe({"sleep", "300"})));
    // The first try_wait comes well inside the 300 ms sleep, so it must find the child still
    // running.
    EXPECT_FALSE(unwrap(child.try_wait()).has_value());
    std::optional<harness::ExitStatus> status;
    // Polls every 10 ms, for at most 500 rounds or about 5 s.
    for (int i = 0; i < 500 && !status; ++i) {
        std::this_thread::sleep_for(10ms);
        status = unwrap(child.try_wait());
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code(), 0);
    // After the child has been reaped, try_wait and wait keep returning the same stored status
    // instead of failing.
    EXPECT_EQ(unwrap(child.try_wait())->debug(), "ExitStatus(exit code: 0)");
    EXPECT_EQ(unwrap(child.wait()).exit_code(), 0);
    EXPECT_TRUE(child.kill().ok()) << "killing a reaped child is no error and signals nobody";
}

TEST(Child, BoundedWaitReturnsAtTheLimitOrAtTheExit) {
    Child slow = unwrap(Child::spawn(probe({"sleep", "30000"})));
    auto started = std::chrono::steady_clock::now();
    // The 200 ms limit passes while the child sleeps on. The elapsed time must be at least the
    // limit and well below 5 s.
    EXPECT_FALSE(unwrap(slow.wait_for(200ms)).has_value());
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    ASSERT_TRUE(slow.kill().ok());
    // After kill, the same bounded wait returns the status of the kill.
    const std::optional<harness::ExitStatus> killed = unwrap(slow.wait_for(10s));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->debug(), "ExitStatus(signal: 9, no exit code)");

    Child quick = unwrap(Child::spawn(probe({"sleep", "100"})));
    started = std::chrono::steady_clock::now();
    // A generous 30 s limit for a 100 ms sleep. Returning in under 10 s shows that the wait ends
    // at the exit, not at the limit.
    const std::optional<harness::ExitStatus> done = unwrap(quick.wait_for(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not woken by the exit";
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->exit_code(), 0);
}

TEST(Child, KillEndsARunningChild) {
    Child child = unwrap(Child::spawn(probe({"sleep", "30000"})));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.kill().ok());
    const harness::ExitStatus status = unwrap(child.wait());
    EXPECT_EQ(status.debug(), "ExitStatus(signal: 9, no exit code)");
    // signal() gives the number of the signal that ended the child.
    EXPECT_EQ(status.signal(), 9);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A Child that was moved from has no process: waiting for it is an error at
// once, never a wait for something else (on Windows, -1 names this process).
TEST(Child, MovedFromChildHasNothingToWaitFor) {
    Child first = unwrap(Child::spawn(probe({"exit", "3"})));
    // The move leaves first without a process. Its wait and try_wait fail, and its kill succeeds
    // while doing nothing.
    Child second = std::move(first);
    EXPECT_FALSE(first.wait().ok());      // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(first.try_wait().ok());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(first.kill().ok()) << "nothing to kill is no error";
    EXPECT_EQ(unwrap(second.wait()).exit_code(), 3);
}

TEST(Child, KillAfterExitBeforeWaitIsNoError) {
    Child child = unwrap(Child::spawn(probe({"exit", "4"})));
#ifdef _WIN32
    while (running(child.id())) std::this_thread::sleep_for(5ms);
#else
    while (process_state(child.id()) != 'Z') std::this_thread::sleep_for(5ms);
#endif
    // Killing a child that has exited but not been reaped must succeed and must not replace its
    // exit status.
    EXPECT_TRUE(child.kill().ok());
    EXPECT_EQ(unwrap(child.wait()).exit_code(), 4) << "the own exit code, not the kill's";
}

TEST(Child, TimedWaitKillsAChildThatOutlivesTheLimit) {
    Child slow = unwrap(Child::spawn(probe({"sleep", "30000"}).std_out(Stdio::piped)));
    const auto started = std::chrono::steady_clock::now();
    // At the limit the sleeper is still running, so the wait ends it. timed_out is true,
    // child_ended is false, and exit_code is -1 because the child did not exit with a code of its
    // own.
    const harness::TimedOutput late = unwrap(slow.wait_with_output_for(200ms));
    EXPECT_TRUE(late.timed_out);
    EXPECT_FALSE(late.child_ended);
    EXPECT_EQ(late.result.exit_code(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // The piped input must be closed by the timed wait too, or echo-stdin would never finish
    // within the 10 s.
    Child quick =
        unwrap(Child::spawn(probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped)));
    const harness::TimedOutput done = unwrap(quick.wait_with_output_for(10s));
    EXPECT_FALSE(done.timed_out);
    EXPECT_TRUE(done.child_ended);
    EXPECT_EQ(done.result.stdout_bytes, "0\n");
    EXPECT_EQ(done.result.exit_code(), 0);
}

// ---- released children ------------------------------------------------------------------

class ReleasedAtExit : public testing::TestWithParam<const char*> {};

TEST_P(ReleasedAtExit, IsEndedWhenTheProgramEnds) {
    // The probe releases a long sleeper of its own, then ends.
    const ToolRunResult r = run(probe({"release-sleeper", GetParam()}));
    EXPECT_EQ(r.exit_code(), std::string(GetParam()) == "exit" ? 101 : 0) << r.stderr_bytes;
    // stoi reads the pid from the leading digits and ignores the line feed after them.
    const int sleeper = std::stoi(r.stdout_bytes);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(gone_soon(sleeper)) << "sleeper " << sleeper << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Table, ReleasedAtExit, testing::Values("return", "exit"));

TEST(EndWithParent, AChildDiesWithAKilledParent) {
    // The parent's first stdout line is the pid of a sleeper that it started with end_with_parent.
    Child parent = unwrap(Child::spawn(probe({"parent-of-sleeper"}).std_out(Stdio::piped)));
    std::optional<harness::PipeReader> out = parent.take_stdout();
    ASSERT_TRUE(out);
    // Only one line is read, so the parent's stdout stays open until it is killed.
    harness::LineReader reader(std::move(*out));
    std::string line;
    ASSERT_TRUE(unwrap(reader.read_line(line)));
    const int sleeper = std::stoi(line);
    // The sleeper must be running before the parent is killed, or gone_soon below would prove
    // nothing.
    ASSERT_TRUE(running(sleeper));
    ASSERT_TRUE(parent.kill().ok());
    (void)unwrap(parent.wait());
    EXPECT_TRUE(gone_soon(sleeper)) << "sleeper " << sleeper << " outlived its parent";
}

// ---- the line reader ----------------------------------------------------------------------

struct LinesCase {
    const char* what;
    std::string bytes;
    // The reader's buffer size in bytes, so lines longer than the buffer and tiny buffers are both
    // exercised.
    std::size_t capacity;
    std::vector<std::string> lines;
};

class LineReader : public testing::TestWithParam<LinesCase> {};

TEST_P(LineReader, SplitsAfterEachLineFeed) {
    harness::Pipe pipe = unwrap(harness::make_pipe());
    // A separate thread feeds the pipe, so that inputs larger than a pipe buffer do not block the
    // test before reading starts. Closing the writer gives the reader its end. The writer is
    // captured by reference and the bytes by copy.
    std::thread feed([&writer = pipe.writer, bytes = GetParam().bytes] {
        (void)writer.write_all(bytes);
        writer.close();
    });
    harness::LineReader reader{std::move(pipe.reader), GetParam().capacity};
    std::vector<std::string> lines;
    std::string line;
    while (unwrap(reader.read_line(line))) lines.push_back(line);
    feed.join();
    // At the end the line is left empty, not holding the last line.
    EXPECT_EQ(line, "");
    EXPECT_FALSE(unwrap(reader.read_line(line))) << "the end stays the end";
    EXPECT_EQ(lines, GetParam().lines) << GetParam().what;
}

// 20000 bytes, more than two full 8192-byte buffers, so one line must span several refills.
const std::string kLong(20000, 'L');

// With the 4-byte buffer, "abcdefghij\n" alone needs three fills. The empty line and the final
// "lm" without a line feed must still come out as they are.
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

// ===========================================================================================
// posix only: descriptors, signals, reaping
// ===========================================================================================
#ifndef _WIN32

TEST(Spawn, ParentEndsOfThePipesAreCloseOnExec) {
    Child child = unwrap(Child::spawn(
        probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped).std_err(Stdio::piped)));
    std::optional<harness::PipeWriter> in = child.take_stdin();
    std::optional<harness::PipeReader> out = child.take_stdout();
    std::optional<harness::PipeReader> err = child.take_stderr();
    ASSERT_TRUE(in && out && err);
    // The parent's read ends carry FD_CLOEXEC, so a child started later does not inherit them and
    // hold the pipes open.
    for (const int fd : {out->native_handle(), err->native_handle()})
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    // Closing the writer gives echo-stdin its end of input, so it prints "0\n" and exits.
    in->close();
    EXPECT_EQ(unwrap(out->read_all()), "0\n");
    EXPECT_EQ(unwrap(child.wait()).exit_code(), 0);
}

TEST(Spawn, ConcurrentChildrenHoldOnlyTheirStandardStreams) {
    // Eight threads each run the probe twelve times, 96 runs in all. Each run feeds 70000 bytes of
    // input, so pipes stay open while the other threads start children.
    std::vector<std::string> seen[8];
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 12; ++i) {
                const harness::Expected<ToolRunResult> r =
                    harness::run_one_shot(probe({"fds"}).stdin_text(std::string(70000, 'z')));
                // A failure is recorded as text, so the single comparison below reports it
                // together with the descriptor lists.
                mine.push_back(r.ok() ? r.value().stdout_bytes : "error: " + r.error().description);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& mine : seen)
        for (const std::string& fds : mine) ASSERT_EQ(fds, "0 1 2\n");
}

TEST(Spawn, ClosedStreamIsNoDescriptorAndAFullDeviceTakesOutput) {
    for (const bool with_parent : {false, true}) {
        Command command = probe({"fds"});
        // A closed stdin means descriptor 0 is not open in the child, so the probe lists only "1
        // 2". This is checked with and without end_with_parent.
        command.std_in(Stdio::closed).std_out(Stdio::piped).std_err(Stdio::null);
        if (with_parent) command.end_with_parent();
        Child closed = unwrap(Child::spawn(command));
        EXPECT_EQ(unwrap(closed.wait_with_output()).stdout_bytes, "1 2\n") << with_parent;
    }
    // Every write to /dev/full fails with ENOSPC. The child must still run and end normally.
    Child full = unwrap(Child::spawn(probe({"bytes", "100000"})
                                         .std_out(std::filesystem::path("/dev/full"))
                                         .std_err(Stdio::null)));
    EXPECT_EQ(unwrap(full.wait()).exit_code(), 0) << "the probe ignores its failed writes";
}

TEST(Spawn, ChildGetsDefaultDispositionsAndAnEmptyMask) {
    // Ignored here (SIGPIPE already, SIGUSR1 now) and blocked on this thread.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &old);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    // SIGUSR2 is blocked on this thread only, through pthread_sigmask, so a child started from
    // this thread would inherit the mask unless spawning resets it.
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    std::vector<ToolRunResult> states;
    for (const bool with_parent : {false, true}) {
        Command command = probe({"sigstate"});
        if (with_parent) command.end_with_parent();
        states.push_back(run(command));
    }
    // If the ignored disposition of SIGUSR1 leaked into the child, raising it there would not end
    // the probe by that signal.
    const ToolRunResult raised = run(probe({"signal", std::to_string(SIGUSR1)}));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);

    // The masks as hexadecimal bit sets, bit n-1 for signal n. The C library
    // keeps its own real-time signals (32 and up) out of reach; the standard
    // signals must all be at their defaults and unblocked.
    for (const ToolRunResult& r : states) {
        const std::string blocked = "SigBlk:\t";
        const std::string ignored = "\nSigIgn:\t";
        // The probe prints its SigBlk line first and then its SigIgn line, as /proc/self/status
        // names them.
        const std::size_t split = r.stdout_bytes.find(ignored);
        ASSERT_TRUE(r.stdout_bytes.starts_with(blocked) && split != std::string::npos)
            << r.stdout_bytes;
        // (1 << 31) - 1 sets bits 0 to 30, that is signals 1 to 31, the standard ones.
        const unsigned long long standard = (1ull << 31) - 1;
        // stoull in base 16 stops at the first character that is not a hex digit, so each parse
        // reads only its own mask.
        EXPECT_EQ(std::stoull(r.stdout_bytes.substr(blocked.size()), nullptr, 16) & standard, 0u)
            << r.stdout_bytes;
        EXPECT_EQ(
            std::stoull(r.stdout_bytes.substr(split + ignored.size()), nullptr, 16) & standard, 0u)
            << r.stdout_bytes;
    }
    EXPECT_EQ(raised.status.debug(),
              "ExitStatus(signal: " + std::to_string(SIGUSR1) + ", no exit code)");
}

// The Child is destroyed without any wait. Its process must still be reaped within five seconds.
// The message shows the state letter, or '?' once the process is gone.
TEST(ReleasedChild, IsReapedOnceItEnds) {
    int pid;
    {
        Child child = unwrap(Child::spawn(probe({"exit", "0"}).std_out(Stdio::piped)));
        pid = child.id();
    }
    EXPECT_TRUE(gone_soon(pid)) << "state " << process_state(pid).value_or('?');
}

TEST(ReleasedChild, ClosingItsPipesLetsABlockedWriterEnd) {
    int pid;
    {
        // Fills its stdout pipe and blocks; the pipe's end goes with the Child.
        Child child = unwrap(
            Child::spawn(probe({"bytes", "10485760"}).std_out(Stdio::piped).std_err(Stdio::null)));
        pid = child.id();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone_soon(pid));
}

// A child that exits while a process it started holds its output open: the
// limit passes, and the wait says that the child itself had ended.
TEST(Child, TimedWaitTellsAnEndedChildFromItsHeldOutput) {
    // The shell starts a background sleep that inherits the stdout pipe. The pipe therefore stays
    // open for about five seconds after the shell itself exits.
    Child shell = unwrap(Child::spawn(Command("/bin/sh")
                                          .args({"-c", "sleep 5 & echo started"})
                                          .std_out(Stdio::piped)
                                          .std_err(Stdio::null)));
    // timed_out is true because the output never ended within the limit. child_ended is true and
    // exit_code is 0 because the shell had already exited by itself.
    const harness::TimedOutput waited = unwrap(shell.wait_with_output_for(500ms));
    EXPECT_TRUE(waited.timed_out);
    EXPECT_TRUE(waited.child_ended);
    EXPECT_EQ(waited.result.exit_code(), 0);
    EXPECT_EQ(waited.result.stdout_bytes, "started\n");
}

// ---- an output that cannot be kept ----------------------------------------------------------

// A run whose output outgrows the memory at hand (a tool that writes without
// end, the address space capped) is a failure returned as a value, with or
// without an input text, also one that the tool never reads: the input
// writer is joined, the tool ended.
TEST(OneShot, OutputThatCannotBeKeptIsAnErrorValue) {
    // The three inputs are no input text, a short one and an 8388608-byte one, each passed to the
    // probe as its operand.
    for (const std::string_view input : {"none", "5", "8388608"}) {
        const ToolRunResult r = run(probe({"capped-one-shot", input}));
        // The probe reports "skipped:" when it could not set up the run, and the test is then
        // skipped rather than failed.
        if (r.stdout_bytes.starts_with("skipped:")) GTEST_SKIP() << r.stdout_bytes;
        EXPECT_EQ(r.exit_code(), 0) << "input " << input << ": " << r.status.debug() << "\n"
                                    << r.stderr_bytes;
        EXPECT_EQ(r.stdout_bytes, "the child's output could not be kept: std::bad_alloc\n")
            << "input " << input;
    }
}

// ---- the runner's test main -------------------------------------------------------------------

// The lines of a file, none while it does not exist.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    // When the file does not exist, the stream fails to open and the loop reads nothing, so the
    // result is empty.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct StopCase {
    int signal;
    // When stuck is false, the running test holds a sleeper child of its own.
    bool stuck;  // the running test holds no child and does not end by itself
};

class StopSignal : public testing::TestWithParam<StopCase> {};

// SIGINT or SIGTERM to the runner: no further test starts, the child that a
// running test holds is killed and reaped, the test's temporary directory is
// removed, and the program ends with 128 plus the signal. A test that does
// not end by itself is left after a grace period, its directory removed.
TEST_P(StopSignal, EndsTheRunWithItsChildrenAndHomes) {
    const harness::TempDir scratch = unwrap(harness::TempDir::create("runner-stop-"));
    const std::filesystem::path log = scratch.path() / "log";
    Command command = probe({"runner", "--test-threads", "1"});
    // PROBE_RUNNER_LOG names the file where the runner writes a line for each test that starts:
    // the pid of its sleeper, a space, and the test's home directory.
    command.env("PROBE_RUNNER_LOG", log.string()).std_out(Stdio::piped).std_err(Stdio::piped);
    if (GetParam().stuck) command.env("PROBE_RUNNER_STUCK", "1");
    Child runner = unwrap(Child::spawn(command));
    std::vector<std::string> lines;
    // Polls every 10 ms for up to 10 s, until the first test has logged its line.
    for (int i = 0; i < 1000 && lines.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        lines = file_lines(log);
    }
    ASSERT_EQ(lines.size(), 1u) << "the first test did not start";
    const std::size_t space = lines[0].find(' ');
    ASSERT_NE(space, std::string::npos) << lines[0];
    // A stuck test holds no child, so its pid may not be positive. The check of the sleeper below
    // is made only for a positive pid.
    const int sleeper = std::stoi(lines[0].substr(0, space));
    const std::filesystem::path home = lines[0].substr(space + 1);
    ASSERT_TRUE(std::filesystem::is_directory(home)) << home;

    // The signal goes straight to the runner's pid.
    ASSERT_EQ(::kill(runner.id(), GetParam().signal), 0);
    const harness::TimedOutput ended = unwrap(runner.wait_with_output_for(30s));
    ASSERT_FALSE(ended.timed_out) << ended.result.stdout_bytes << ended.result.stderr_bytes;
    // For example, SIGINT (2) must give 130 and SIGTERM (15) must give 143.
    EXPECT_EQ(ended.result.exit_code(), 128 + GetParam().signal)
        << ended.result.status.debug() << "\n"
        << ended.result.stdout_bytes << ended.result.stderr_bytes;
    EXPECT_FALSE(std::filesystem::exists(home));
    if (sleeper > 0) {
        EXPECT_FALSE(running(sleeper)) << "the sleeper outlived the run";
    }
    // The log still holds a single line, so no test started once the signal had arrived.
    EXPECT_EQ(file_lines(log).size(), 1u) << "a test started after the signal";
    if (!GetParam().stuck) {
        // The summary line is checked only when the test ended in time. It counts one test that
        // was never run.
        EXPECT_NE(
            ended.result.stdout_bytes.find("\nstopped by signal " +
                                           std::to_string(GetParam().signal) + "; not run: 1\n"),
            std::string::npos)
            << ended.result.stdout_bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignal,
                         testing::Values(StopCase{SIGINT, false}, StopCase{SIGTERM, false},
                                         StopCase{SIGTERM, true}));

// A report that cannot be written (standard output full, or closed) ends the
// program with 101 and says why on standard error.
TEST(TestMain, UnwritableReportEndsWith101AndSaysWhy) {
    // Each report is tried against a closed stdout and against /dev/full, once for the listing and
    // once for a run of a single test.
    for (const bool closed : {false, true}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--list"}, {"--exact", "b_after"}}) {
            Command command = probe({"runner"});
            command.args(args).std_err(Stdio::piped);
            if (closed)
                command.std_out(Stdio::closed);
            else
                command.std_out(std::filesystem::path("/dev/full"));
            Child child = unwrap(Child::spawn(command));
            // Only stderr is piped, so wait_with_output collects the error text there.
            const ToolRunResult r = unwrap(child.wait_with_output());
            EXPECT_EQ(r.exit_code(), 101) << args.front() << (closed ? " closed" : " full");
            EXPECT_NE(r.stderr_bytes.find("error: the report could not be written to standard "
                                          "output (it is closed or full)\n"),
                      std::string::npos)
                << r.stderr_bytes;
        }
    }
}

#endif

// ===========================================================================================
// Windows only: the command line's quoting, handle inheritance
// ===========================================================================================
#ifdef _WIN32

TEST(CommandLine, WideArgumentsArriveAsUtf8) {
    std::vector<std::string> args = kAwkwardArguments;
    // The literal is split before "e" because the preceding hex escape would otherwise take "e" as
    // one more hex digit. The added arguments carry multi-byte UTF-8 sequences, one of them ending
    // in a backslash.
    args.insert(args.end(), {"gr\xc3\xbc\xc3\x9f"
                             "e",
                             "\xe2\x82\xac 1", "\xf0\x9f\x90\xa6 bird\\"});
    // wargv prints the arguments as CommandLineToArgvW parses the wide command line, converted to
    // UTF-8. So a full round trip through UTF-16 must keep every byte.
    EXPECT_EQ(run(probe({"wargv"}).args(args)).stdout_bytes, printed(args));
}

struct QuoteCase {
    std::wstring arg;
    std::wstring quoted;
};

TEST(CommandLine, QuotingFollowsTheRuntimesRules) {
    // Backslashes stay literal unless they come before a quote. A quote is escaped with a
    // backslash. An argument that is empty or holds a space or a quote is wrapped in quotes.
    // Trailing backslashes are doubled before the closing quote, so `a b\` becomes `"a b\\"`.
    for (const QuoteCase& c :
         {QuoteCase{L"plain", L"plain"}, QuoteCase{L"", L"\"\""}, QuoteCase{L"a b", L"\"a b\""},
          QuoteCase{L"a\\b", L"a\\b"}, QuoteCase{L"a\"b", L"\"a\\\"b\""},
          QuoteCase{L"a b\\", L"\"a b\\\\\""}, QuoteCase{L"a\\\"b", L"\"a\\\\\\\"b\""}})
        EXPECT_EQ(harness::win::quote_argument(c.arg), c.quoted);
}

TEST(Spawn, ChildInheritsNoOtherHandleOfTheTestProcess) {
    // An inheritable pipe end of the test process, as another test's start
    // holds for a moment: a child started now must not get it, or the pipe
    // would stay open for as long as that child lives.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // bInheritHandle is TRUE, so both ends of the pipe could be passed on to any child that
    // inherits handles.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    // The spawn happens while the inheritable pipe is open. Its own piped stdout must be the only
    // handle it passes on.
    Child sleeper = unwrap(Child::spawn(probe({"sleep", "5000"}).std_out(Stdio::piped)));
    ::CloseHandle(write_end);
    const auto started = std::chrono::steady_clock::now();
    char byte;
    DWORD got = 0;
    // With the last write end closed, ReadFile fails at once. If the sleeper had inherited the
    // write end, the read would block for as long as the 5 s sleep.
    EXPECT_FALSE(::ReadFile(read_end, &byte, 1, &got, nullptr)) << "the end of the pipe";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the sleeper holds the pipe";
    ::CloseHandle(read_end);
    (void)sleeper.kill();
    (void)sleeper.wait();
}

#endif

}  // namespace
