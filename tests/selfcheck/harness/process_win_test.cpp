// Tests of the Win32 child-process layer and temporary directory, run with
// the Windows probe program.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "process_win.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using harness::Child;
using harness::Command;
using harness::Stdio;
using harness::ToolRunResult;

// Path of the probe program that every test here starts; the probe's first argument picks its
// mode.
constexpr const char* kProbe = HARNESS_PROBE;

// Shorthand for a probe command whose first argument selects the mode, as in probe({"exit", "3"}).
Command probe(std::initializer_list<std::string_view> args) {
    return Command(kProbe).args(args);
}

// Runs a command to its end through run_one_shot and unwraps the result, so tests that use it
// expect the start to succeed.
ToolRunResult run(const Command& command) {
    return harness::run_one_shot(command).unwrap();
}

// Whether a process of this id is still running.
bool running(int pid) {
    // PROCESS_QUERY_LIMITED_INFORMATION is the access that GetExitCodeProcess needs.
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // A null handle means the id names no process the test can open, and that counts as not
    // running.
    if (process == nullptr) return false;
    DWORD code = 0;
    // GetExitCodeProcess reports STILL_ACTIVE while the process has not ended.
    const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return alive;
}

// Polls every 20 ms for up to 5 seconds and reports whether the process ended in that time; tests
// use it for processes they cannot wait on through a Child.
bool gone_soon(int pid) {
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
    // For {"ab", ""} this yields "2 ab\n0 \n"; the length prefix keeps an empty argument or one
    // holding a newline distinct.
    for (const std::string& arg : args) text += std::to_string(arg.size()) + ' ' + arg + '\n';
    return text;
}

// ---- the command line --------------------------------------------------------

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

// Every awkward argument is sent in both the argv and wargv modes: empty strings, quotes, runs of
// backslashes before a quote or at the end, trailing spaces, shell metacharacters and a newline.
// Each must come back exactly as printed() builds it, so the quoting and the child's parsing must
// round-trip.
TEST(CommandLine, AwkwardArgumentsReachTheChildUnchanged) {
    for (const char* mode : {"argv", "wargv"}) {
        Command command(kProbe);
        command.arg(mode);
        for (const std::string& arg : kAwkwardArguments) command.arg(arg);
        const ToolRunResult r = run(command);
        EXPECT_EQ(r.exit_code(), 0) << mode;
        EXPECT_EQ(r.stdout_bytes, printed(kAwkwardArguments)) << mode;
    }
}

TEST(CommandLine, NonAsciiArgumentsArriveAsUtf8) {
    // The literal is split so that the hex escape does not absorb the following e, which is itself
    // a hex digit.
    const std::vector<std::string> args = {
        "gr\xc3\xbc\xc3\x9f"
        "e",
        "\xe2\x82\xac 1", "\xf0\x9f\x90\xa6 bird\\"};
    Command command(kProbe);
    command.arg("wargv");
    for (const std::string& arg : args) command.arg(arg);
    EXPECT_EQ(run(command).stdout_bytes, printed(args));
}

// One expected result of quote_argument: a wide argument and the exact text it must become on the
// command line.
struct QuoteCase {
    std::wstring arg;
    std::wstring quoted;
};

TEST(CommandLine, QuotingFollowsTheRuntimesRules) {
    for (const QuoteCase& c :
         {QuoteCase{L"plain", L"plain"}, QuoteCase{L"", L"\"\""}, QuoteCase{L"a b", L"\"a b\""},
          QuoteCase{L"a\\b", L"a\\b"}, QuoteCase{L"a\"b", L"\"a\\\"b\""},
          QuoteCase{L"a b\\", L"\"a b\\\\\""}, QuoteCase{L"a\\\"b", L"\"a\\\\\\\"b\""}})
        EXPECT_EQ(harness::win::quote_argument(c.arg), c.quoted);
}

// ---- standard input -----------------------------------------------------------

struct InputCase {
    // Label shown with each failure.
    const char* what;
    // Text handed to stdin_text; nullopt means stdin_text is never called.
    std::optional<std::string> text;
    // Expected probe output: the byte count on its own line, then the bytes read.
    std::string seen;
};

class OneShotInput : public testing::TestWithParam<InputCase> {};

TEST_P(OneShotInput, ChildSeesTheTextThenEndOfInput) {
    Command command = probe({"echo-stdin"});
    if (GetParam().text) command.stdin_text(*GetParam().text);
    const ToolRunResult r = run(command);
    EXPECT_EQ(r.exit_code(), 0) << GetParam().what;
    EXPECT_EQ(r.stdout_bytes, GetParam().seen) << GetParam().what;
}

// "hello world\n" is 12 bytes, hence "12\n" first. The CR LF pairs and the trailing byte of "line
// ends kept" must arrive unaltered, making 6 bytes. 300000 bytes are meant to exceed one pipe
// buffer, so writing must go on while the child reads.
INSTANTIATE_TEST_SUITE_P(
    Table, OneShotInput,
    testing::Values(InputCase{"a line", "hello world\n", "12\nhello world\n"},
                    InputCase{"no text", std::nullopt, "0\n"}, InputCase{"empty text", "", "0\n"},
                    InputCase{"line ends kept", "a\r\nb\n\x1a", "6\na\r\nb\n\x1a"},
                    InputCase{"larger than a pipe", std::string(300000, 'x'),
                              "300000\n" + std::string(300000, 'x')}));

TEST(OneShot, ToolThatNeverReadsStillYieldsItsResult) {
    // 8 << 20 is 8 MiB of input to a probe that exits without reading; the run must still end and
    // report code 3 instead of hanging on the write.
    const ToolRunResult r = run(probe({"exit", "3"}).stdin_text(std::string(8 << 20, 'y')));
    EXPECT_EQ(r.exit_code(), 3);
}

// ---- output -------------------------------------------------------------------

TEST(OneShot, DrainsBothStreamsAtOnce) {
    // The probe writes 1 MiB to each stream. Reading one stream to its end before the other could
    // leave the child blocked on the other, full pipe, so both must be drained together.
    const std::size_t mib = 1 << 20;
    const ToolRunResult r = run(probe({"bytes", std::to_string(mib)}));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_bytes, std::string(mib, 'o'));
    EXPECT_EQ(r.stderr_bytes, std::string(mib, 'e'));
}

TEST(WaitWithOutput, ReadsBothStreamsAndClosesInput) {
    // Stdin is piped but never written; the "0\n" result shows that wait_with_output closed it, so
    // the probe saw end of input at once.
    Child echo =
        Child::spawn(probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped)).unwrap();
    EXPECT_EQ(echo.wait_with_output().unwrap().stdout_bytes, "0\n");

    // 1048576 is 1 MiB, matching the 1u << 20 sizes checked below.
    Child both =
        Child::spawn(probe({"bytes", "1048576"}).std_out(Stdio::piped).std_err(Stdio::piped))
            .unwrap();
    const ToolRunResult r = both.wait_with_output().unwrap();
    EXPECT_EQ(r.stdout_bytes.size(), 1u << 20);
    EXPECT_EQ(r.stderr_bytes.size(), 1u << 20);
}

TEST(Spawn, NullStreamsReadNothingAndSwallowOutput) {
    // The null stdin must read as empty; only the exit code is checked because stdout goes
    // nowhere.
    Child child =
        Child::spawn(probe({"echo-stdin"}).std_in(Stdio::null).std_out(Stdio::null)).unwrap();
    EXPECT_EQ(child.wait().unwrap().exit_code(), 0);
}

// ---- start failures -------------------------------------------------------------

TEST(StartFailure, NamesTheProgramAndTheCause) {
    // The two programs fail for different causes: one path does not exist, and the other exists
    // but holds text rather than an executable image.
    const harness::TempDir dir = harness::TempDir::create("start-").unwrap();
    const std::string missing = (dir.path() / "missing.exe").string();
    const std::filesystem::path plain = dir.path() / "not-a-program.exe";
    harness::write_file(plain, "just text\n").unwrap();
    for (const std::string& program : {missing, plain.string()}) {
        const harness::Expected<ToolRunResult> once = harness::run_one_shot(Command(program));
        ASSERT_FALSE(once.ok()) << program << " gave exit code " << once.value().exit_code();
        // The error text must name the Win32 call and the program path, followed by a numeric
        // error code.
        EXPECT_NE(once.error().description.find("CreateProcessW " + program), std::string::npos)
            << once.error().description;
        EXPECT_NE(once.error().description.find("(error "), std::string::npos)
            << once.error().description;
        EXPECT_FALSE(Child::spawn(Command(program)).ok()) << program;
    }
    // Win32 error 2 is ERROR_FILE_NOT_FOUND, expected for the path that does not exist.
    const harness::Expected<Child> gone = Child::spawn(Command(missing));
    ASSERT_FALSE(gone.ok());
    EXPECT_NE(gone.error().description.find("(error 2)"), std::string::npos)
        << gone.error().description;
}

// ---- environment ----------------------------------------------------------------

struct EnvCase {
    const char* what;
    // Edits are applied in order; a nullopt value removes the variable, and any other value sets
    // it.
    std::vector<harness::EnvEdit> edits;
    std::string seen;  // what the child prints for ZEB_SESSION_ID
};

// Before each case the fixture gives the test process its own ZEB_SESSION_ID and deletes it after,
// so every case starts from an inherited value.
class ChildEnvironment : public testing::TestWithParam<EnvCase> {
protected:
    // The test process has the variable, as under a live agent session.
    void SetUp() override {
        ::SetEnvironmentVariableW(L"ZEB_SESSION_ID", L"from-the-test-process");
    }
    // Passing a null value to SetEnvironmentVariableW deletes the variable.
    void TearDown() override { ::SetEnvironmentVariableW(L"ZEB_SESSION_ID", nullptr); }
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
    // The built environment may hold at most one entry for the name, so an edit spelled with
    // another case must replace or remove the inherited entry rather than add a second one.
    const std::vector<std::string> env = command.child_environment();
    const auto entries = std::count_if(env.begin(), env.end(), [](const std::string& e) {
        return harness::win::same_variable_name(e, "ZEB_SESSION_ID");
    });
    EXPECT_EQ(entries, GetParam().seen == "<unset>" ? 0 : 1) << GetParam().what;
    // The process's own value must survive, showing that Command edits touch only the child's
    // environment.
    wchar_t own[64];
    EXPECT_GT(::GetEnvironmentVariableW(L"ZEB_SESSION_ID", own, 64), 0u);
    EXPECT_EQ(std::wstring(own), L"from-the-test-process") << "own environment unchanged";
}

// Names that differ only in case address the same variable, and "<unset>" is what the probe prints
// for an absent one. Names that merely share a prefix are separate variables.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildEnvironment,
    testing::Values(
        EnvCase{"inherited", {}, "from-the-test-process"},
        EnvCase{"removed", {{"ZEB_SESSION_ID", std::nullopt}}, "<unset>"},
        EnvCase{"removed under another case", {{"zeb_session_id", std::nullopt}}, "<unset>"},
        EnvCase{"replaced", {{"ZEB_SESSION_ID", "new"}}, "new"},
        EnvCase{"replaced under another case", {{"Zeb_Session_Id", "mixed"}}, "mixed"},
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
        EnvCase{"non-ASCII value", {{"ZEB_SESSION_ID", "s\xc3\xa9"}}, "s\xc3\xa9"}));

TEST(ChildEnvironment, NewVariableIsAppended) {
    // The value "a=b" contains an equals sign. The second run, made without the edit, shows that
    // the variable did not leak into later commands.
    EXPECT_EQ(run(probe({"env", "ZEB_PROBE_NEW"}).env("ZEB_PROBE_NEW", "a=b")).stdout_bytes,
              "a=b\n");
    EXPECT_EQ(run(probe({"env", "ZEB_PROBE_NEW"})).stdout_bytes, "<unset>\n");
}

// ---- exit statuses, waiting and killing -------------------------------------------

struct StatusCase {
    // Probe arguments.
    std::vector<std::string_view> args;
    // Expected exit code.
    int exit_code;
    // Expected text of the status's debug().
    std::string debug;
};

class ExitStatuses : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatuses, CodeComesBack) {
    Command command(kProbe);
    for (std::string_view a : GetParam().args) command.arg(std::string(a));
    const ToolRunResult r = run(command);
    EXPECT_EQ(r.exit_code(), GetParam().exit_code);
    EXPECT_EQ(r.status.debug(), GetParam().debug);
    EXPECT_EQ(r.status.success(), GetParam().exit_code == 0);
}

// 300 checks that codes above 255 come back whole rather than cut to one byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatuses,
    testing::Values(StatusCase{{"exit", "0"}, 0, "ExitStatus(exit code: 0)"},
                    StatusCase{{"exit", "3"}, 3, "ExitStatus(exit code: 3)"},
                    StatusCase{{"exit", "9"}, 9, "ExitStatus(exit code: 9)"},
                    StatusCase{{"exit", "101"}, 101, "ExitStatus(exit code: 101)"},
                    StatusCase{{"exit", "300"}, 300, "ExitStatus(exit code: 300)"}));

TEST(Child, TryWaitSeesRunningThenTheSameStatusForever) {
    // Polls try_wait every 10 ms up to 500 times, about 5 seconds, for the sleeping probe to end.
    Child child = Child::spawn(probe({"sleep", "300"})).unwrap();
    EXPECT_FALSE(child.try_wait().unwrap().has_value());
    std::optional<harness::ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        std::this_thread::sleep_for(10ms);
        status = child.try_wait().unwrap();
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code(), 0);
    // Once the child is reaped, try_wait and wait keep reporting the same status, and kill reports
    // no error.
    EXPECT_EQ(child.try_wait().unwrap()->debug(), "ExitStatus(exit code: 0)");
    EXPECT_EQ(child.wait().unwrap().exit_code(), 0);
    EXPECT_TRUE(child.kill().ok()) << "killing a waited-for child is no error";
}

TEST(Child, KillEndsARunningChild) {
    // Kill must not wait for the sleep to run out: kill plus wait must take under 10 seconds, and
    // the status reads as signal 9 with no exit code.
    Child child = Child::spawn(probe({"sleep", "30000"})).unwrap();
    const int pid = child.id();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.kill().ok());
    const harness::ExitStatus status = child.wait().unwrap();
    EXPECT_EQ(status.debug(), "ExitStatus(signal: 9, no exit code)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(running(pid));
}

TEST(Child, KillAfterExitBeforeWaitIsNoError) {
    Child child = Child::spawn(probe({"exit", "4"})).unwrap();
    while (running(child.id())) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(child.kill().ok());
    EXPECT_EQ(child.wait().unwrap().exit_code(), 4) << "the own exit code, not the kill's";
}

TEST(Child, TimedWaitKillsAChildThatOutlivesTheLimit) {
    // A timed wait that runs out kills the child and reports timed_out with exit code -1, well
    // within 5 seconds.
    Child slow = Child::spawn(probe({"sleep", "30000"}).std_out(Stdio::piped)).unwrap();
    const auto started = std::chrono::steady_clock::now();
    const harness::TimedOutput late = slow.wait_with_output_for(200ms).unwrap();
    EXPECT_TRUE(late.timed_out);
    EXPECT_EQ(late.result.exit_code(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    Child quick =
        Child::spawn(probe({"echo-stdin"}).std_in(Stdio::piped).std_out(Stdio::piped)).unwrap();
    const harness::TimedOutput done = quick.wait_with_output_for(10s).unwrap();
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.result.stdout_bytes, "0\n");
    EXPECT_EQ(done.result.exit_code(), 0);
}

// ---- released children and handles -------------------------------------------------

class ReleasedAtExit : public testing::TestWithParam<const char*> {};

TEST_P(ReleasedAtExit, IsEndedWhenTheProgramEnds) {
    // The probe releases a long sleeper of its own, then ends.
    const ToolRunResult r = run(probe({"release-sleeper", GetParam()}));
    // The "exit" mode ends with code 101 and "return" with 0. Stdout carries the sleeper's process
    // id, and that process must then end within 5 seconds.
    EXPECT_EQ(r.exit_code(), std::string(GetParam()) == "exit" ? 101 : 0) << r.stderr_bytes;
    const int sleeper = std::stoi(r.stdout_bytes);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(gone_soon(sleeper)) << "sleeper " << sleeper << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Table, ReleasedAtExit, testing::Values("return", "exit"));

TEST(Spawn, ChildInheritsNoOtherHandleOfTheTestProcess) {
    // An inheritable pipe end of the test process, as another test's start
    // holds for a moment: a child started now must not get it, or the pipe
    // would stay open for as long as that child lives.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // TRUE as bInheritHandle makes both pipe ends inheritable.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    Child sleeper = Child::spawn(probe({"sleep", "5000"}).std_out(Stdio::piped)).unwrap();
    ::CloseHandle(write_end);
    const auto started = std::chrono::steady_clock::now();
    char byte;
    DWORD got = 0;
    // With no writer left, ReadFile fails at once; if the sleeper held the write end, the read
    // would block until the sleeper ended.
    EXPECT_FALSE(::ReadFile(read_end, &byte, 1, &got, nullptr)) << "the end of the pipe";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the sleeper holds the pipe";
    ::CloseHandle(read_end);
    (void)sleeper.kill();
    (void)sleeper.wait();
}

// ---- temporary directories ---------------------------------------------------------

TEST(TempDir, EachIsNewUnderTheTempPathAndRemovedWithItsTree) {
    std::filesystem::path kept;
    {
        // Two directories made with the same prefix must get distinct paths.
        const harness::TempDir a = harness::TempDir::create("zeb-test-").unwrap();
        const harness::TempDir b = harness::TempDir::create("zeb-test-").unwrap();
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(std::filesystem::is_directory(a.path()));
        EXPECT_TRUE(a.path().filename().string().starts_with("zeb-test-"));
        wchar_t temp[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, temp);
        // GetTempPathW returns a path ending in a backslash, so appending an empty element gives
        // the parent the same trailing separator for the comparison.
        EXPECT_EQ(a.path().parent_path() / "", std::filesystem::path(temp)) << a.path().string();
        harness::create_directories(a.path() / "x" / "y").unwrap();
        // The CR LF pair checks that write_file and read_file keep the bytes as written.
        harness::write_file(a.path() / "x" / "y" / "f", "bytes\r\n").unwrap();
        EXPECT_EQ(harness::read_file(a.path() / "x" / "y" / "f").unwrap(), "bytes\r\n");
        kept = a.path();
    }
    // Leaving the scope destroys a, which must remove the directory and the nested x/y/f beneath
    // it.
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
