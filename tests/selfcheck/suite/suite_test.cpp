// The end-to-end program's own pieces: the table of test cases, the fixture
// bytes that the tool reads, and the Radira document held by the program.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "failure.hpp"
#include "files.hpp"
#include "fixtures.hpp"
#include "process.hpp"
#include "text.hpp"

namespace fs = std::filesystem;
using native_zeb::KeyOrder;
using native_zeb::PerchRecord;

namespace {

// unwrap turns a failed read into a test failure rather than an empty string.
std::string slurp(const fs::path& path) {
    return harness::unwrap(harness::read_file(path));
}

// Splits on line feeds; a final line without a feed is still returned, and a carriage return
// before a feed stays at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// The table of test cases
// ---------------------------------------------------------------------------

const std::array<std::string_view, 29> kExpectedNames = {
    "deferred_send_does_not_wake_idle_poll",
    "native_cleanup_session_empty",
    "native_deliver",
    "native_deliver_no_target",
    "native_deliver_with_both_args_backward_compat",
    "native_deliver_without_from_arg_resolution_error",
    "native_list_empty",
    "native_list_one_default_terse",
    "native_list_one_verbose_full",
    "native_live_commune_with_explicit_id",
    "native_live_commune_without_self_id_resolution_error",
    "native_live_radira_download_without_self_id_resolution_error",
    "native_live_signoff_with_true_as_first_arg",
    "native_poll_and_deliver",
    "native_reboot_without_id_resolution_error",
    "native_reply",
    "native_reply_without_my_id_resolution_error",
    "native_send_without_from_resolution_error",
    "native_session_resume_empty",
    "native_session_resume_skip_worker",
    "native_setup",
    "native_spool_fallback",
    "native_stop_all",
    "native_stop_nonexistent",
    "nested_worker_layout",
    "radira_md_contains_25_3_absorption_section",
    "radira_md_forbids_projects_write_tool_calls",
    "skill_files_have_no_project_context_name_attr",
    "sweep_own_orphaned_workers_e2e",
};

// One test as the program lists it with `--list --format junit`.
struct Listed {
    // Attribute values of one testcase element, kept as text with no unescaping.
    std::string name, file, kind;
    // Source positions counted from 1; zero when the attribute is absent.
    unsigned line = 0, column = 0, end_line = 0, end_column = 0;
    bool skipped = false, expects_failure = false;
};

// Returns the text between the quotes of key="..." in element, or an empty string when the key is
// absent.
std::string attribute(const std::string& element, const std::string& key) {
    // The leading space keeps a search for line from matching inside end_line="...", which would
    // otherwise be found instead.
    const std::string opening = " " + key + "=\"";
    const std::size_t at = element.find(opening);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + opening.size();
    // When no closing quote follows, the count wraps to a huge value and substr takes the rest of
    // the element.
    return element.substr(begin, element.find('"', begin) - begin);
}

// Absent or empty attributes read as 0; text std::stoul cannot parse throws and fails the test.
unsigned number(const std::string& element, const std::string& key) {
    const std::string text = attribute(element, key);
    return text.empty() ? 0 : static_cast<unsigned>(std::stoul(text));
}

// The program's own table, as its runner lists it.
std::vector<Listed> listed_tests() {
    // The table is taken from the program's own listing rather than from its source.
    harness::Command command(NATIVE_ZEB);
    command.args({"--list", "--format", "junit"});
    const harness::ToolRunResult listed = harness::unwrap(harness::run_one_shot(command));
    EXPECT_EQ(listed.exit_code(), 0) << listed.stderr_bytes;
    std::vector<Listed> tests;
    for (const std::string& line : lines_of(listed.stdout_bytes)) {
        // Only lines holding a testcase element count, so the parse needs each element, with any
        // <skipped/> child, on one line.
        if (line.find("<testcase ") == std::string::npos) continue;
        Listed test;
        test.name = attribute(line, "name");
        test.file = attribute(line, "file");
        test.kind = attribute(line, "kind");
        test.line = number(line, "line");
        test.column = number(line, "column");
        test.end_line = number(line, "end_line");
        test.end_column = number(line, "end_column");
        // A skipped test is marked by a child element, not by an attribute.
        test.skipped = line.find("<skipped/>") != std::string::npos;
        test.expects_failure = attribute(line, "expects_failure") == "true";
        tests.push_back(test);
    }
    return tests;
}

// Names come out in the listing's own order, which must match the sorted table, not the order in
// the source.
TEST(TestTable, HoldsTheTwentyNineTestsInNameOrder) {
    std::vector<std::string> names;
    for (const Listed& test : listed_tests()) names.push_back(test.name);
    EXPECT_EQ(names, std::vector<std::string>(kExpectedNames.begin(), kExpectedNames.end()));
}

// Each record's line and column must point at the test name right after a ZEB_TEST( that begins
// its source line, with the closing parenthesis directly after the name.
TEST(TestTable, EveryRecordPointsAtItsNameInTheSource) {
    const std::vector<Listed> tests = listed_tests();
    ASSERT_EQ(tests.size(), kExpectedNames.size());
    for (const Listed& test : tests) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.file, "tests/native_zeb.cpp");
        const std::vector<std::string> lines =
            lines_of(slurp(fs::path(SUITE_SOURCE_ROOT) / test.file));
        ASSERT_GE(test.line, 1u);
        ASSERT_LE(test.line, lines.size());
        const std::string& line = lines[test.line - 1];
        ASSERT_GE(test.column, 1u);
        // For native_deliver, the nine characters of ZEB_TEST( put the name at column 10, and the
        // 15 characters read from there are the name plus ")".
        EXPECT_EQ(line.substr(test.column - 1, test.name.size() + 1), test.name + ")");
        EXPECT_EQ(line.substr(0, test.column - 1), "ZEB_TEST(");
        EXPECT_EQ(test.end_line, test.line);
        // end_column is the column just past the name: for native_deliver 10 + 14 = 24, the column
        // of the closing parenthesis.
        EXPECT_EQ(test.end_column, test.column + test.name.size());
        EXPECT_FALSE(test.skipped);
        EXPECT_FALSE(test.expects_failure);
        EXPECT_EQ(test.kind, "integration");
    }
}

// Source order differs from name order: native_list_empty must be the first test in the file and
// the skill check the last.
TEST(TestTable, SourceOrderRunsFromListEmptyToTheSkillCheck) {
    const std::vector<Listed> tests = listed_tests();
    ASSERT_FALSE(tests.empty());
    const auto by_line = [](const Listed& a, const Listed& b) { return a.line < b.line; };
    EXPECT_EQ(std::min_element(tests.begin(), tests.end(), by_line)->name, "native_list_empty");
    EXPECT_EQ(std::max_element(tests.begin(), tests.end(), by_line)->name,
              "skill_files_have_no_project_context_name_attr");
    std::set<unsigned> lines;
    for (const Listed& test : tests) lines.insert(test.line);
    // A set keeps one entry per line number, so a smaller set means two records share a line.
    EXPECT_EQ(lines.size(), tests.size()) << "two tests share a line";
}

// ---------------------------------------------------------------------------
// The Radira document held by the program
// ---------------------------------------------------------------------------

TEST(RadiraDocument, EmbeddedBytesEqualTheFile) {
    // SUITE_RADIRA_DOC names the document file on disk; the program must hold exactly its bytes,
    // and an empty read would make the comparison meaningless.
    const std::string file = slurp(SUITE_RADIRA_DOC);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(native_zeb::radira_document(), file);
}

TEST(RadiraDocument, EveryLineEndsInCarriageReturnLineFeed) {
    const std::string_view text = native_zeb::radira_document();
    ASSERT_TRUE(text.ends_with("\r\n"));
    // Each line feed found is checked against the byte before it; at > 0 keeps a feed at offset 0
    // from reading before the text and makes it a failure.
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "bare line feed at byte " << at;
    // The document must open with the identity element on its own line and close with
    // context_save, with nothing before or after them.
    EXPECT_TRUE(text.starts_with("<identity>\r\n"));
    EXPECT_TRUE(text.ends_with("</context_save>\r\n"));
}

// ---------------------------------------------------------------------------
// The host settings fixture
// ---------------------------------------------------------------------------

TEST(HostSettings, SettingsTextIsByteExact) {
    // No spaces anywhere, the path written twice, and the second value is the path followed by "
    // live".
    EXPECT_EQ(native_zeb::settings_text("/opt/zeb/bin/zeb"),
              R"({"env":{"ZEB":"/opt/zeb/bin/zeb","LIVE":"/opt/zeb/bin/zeb live"},"hooks":{}})");
}

// The path goes in twice as it is, whatever it holds: 44 bytes of frame
// around it, no escaping, nothing dropped.
TEST(HostSettings, PathStandsTwiceVerbatimInTheFrame) {
    // An empty path, non-ASCII UTF-8, a quote with a backslash, and a single character.
    for (const std::string_view path : {std::string_view(""), std::string_view("C:/Zoë Ω/zeb.exe"),
                                        std::string_view(R"(a"b\c)"), std::string_view("x")}) {
        const std::string text = native_zeb::settings_text(path);
        // The frame is 15 bytes before the first path, 10 between the two and 19 after, so "x"
        // gives 46 bytes and the empty path 44; any escaping would show as extra bytes.
        EXPECT_EQ(text.size(), 44 + 2 * path.size()) << path;
        EXPECT_TRUE(text.starts_with(std::string(R"({"env":{"ZEB":")") + std::string(path) +
                                     R"(","LIVE":")" + std::string(path) + " live\""))
            << text;
        EXPECT_TRUE(text.ends_with(R"( live"},"hooks":{}})")) << text;
    }
}

TEST(HostSettings, SettingsPathTurnsBackslashesIntoSlashes) {
    struct Case {
        std::string_view tool, settings;
    };
    // Each backslash becomes one slash, so a UNC path's two leading backslashes become two
    // slashes, and a path without backslashes comes back unchanged.
    for (const Case& c : {Case{R"(C:\build\zeb.exe)", "C:/build/zeb.exe"},
                          Case{"/usr/local/bin/zeb", "/usr/local/bin/zeb"},
                          Case{R"(\\server\share\zeb)", "//server/share/zeb"}}) {
        EXPECT_EQ(native_zeb::settings_path(c.tool), c.settings);
    }
}

// fresh_home must build a new absolute home holding only the settings directory and its two files,
// written from the tool path, and remove all of it when the returned TempDir goes.
TEST(FreshHome, HoldsOnlyTheSettingsFixtureAndIsRemovedAfterwards) {
    fs::path where;
    {
        const harness::TempDir home = native_zeb::fresh_home();
        where = home.path();
        ASSERT_TRUE(where.is_absolute());
        std::set<std::string> entries;
        // Entries are taken relative to the home in generic form, so the set compares the same
        // whatever the separator.
        for (const auto& entry : fs::recursive_directory_iterator(where))
            entries.insert(fs::relative(entry.path(), where).generic_string());
        EXPECT_EQ(entries, (std::set<std::string>{".claude", ".claude/settings.json",
                                                  ".claude/LIVE_AGENT_IDS.json"}));
        const std::string tool = native_zeb::tool_path();
        // Without backslashes settings_path leaves the tool path as it is, so the expected
        // settings text can be built from tool_path directly.
        ASSERT_EQ(tool.find('\\'), std::string::npos) << "a posix build's tool path";
        EXPECT_EQ(slurp(where / ".claude/settings.json"),
                  R"({"env":{"ZEB":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
        // The agent id file starts with no ids and an empty last-used value.
        EXPECT_EQ(slurp(where / ".claude/LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
        // Content added after fresh_home returned must go too, showing removal covers the whole
        // tree and not just the fixture files.
        fs::create_directories(where / ".vrk/zebery/x/inbox");
    }
    // home left scope at the brace above, taking the directory and everything under it.
    EXPECT_FALSE(fs::exists(where));
}

TEST(ToolCommand, SetsTheThreeHomeVariablesInOrder) {
    const harness::Command command = native_zeb::tool_command("/tmp/some-home");
    EXPECT_EQ(command.program(), native_zeb::tool_path());
    EXPECT_TRUE(command.arguments().empty());
    // The command carries no arguments, only three environment edits in a fixed order, each
    // setting a value rather than removing one.
    ASSERT_EQ(command.env_edits().size(), 3u);
    // Both home variables get the path itself; VRK_HOME is the path with "/.vrk" appended.
    const std::array<std::pair<std::string_view, std::string_view>, 3> expected = {
        std::pair{"HOME", "/tmp/some-home"}, std::pair{"USERPROFILE", "/tmp/some-home"},
        std::pair{"VRK_HOME", "/tmp/some-home/.vrk"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(command.env_edits()[i].name, expected[i].first);
        EXPECT_EQ(command.env_edits()[i].value, std::optional<std::string>(expected[i].second));
    }
}

// ---------------------------------------------------------------------------
// Perch records and fixtures
// ---------------------------------------------------------------------------

TEST(PerchRecord, BothKeyOrdersAreByteExact) {
    // 4294967295 is the largest 32-bit unsigned value, so the record must print it in full as an
    // unsigned number.
    const PerchRecord record{.zeb_id = "phase25sweep-w2",
                             .pid = 4294967295u,
                             .started = "2026-05-21T00:00:00Z",
                             .session_id = "phase25-sweep",
                             .state = "working"};
    // The two orders differ only in where pid and started stand around the fixed mode "listen";
    // zeb_id leads and session_id and state close both.
    EXPECT_EQ(
        native_zeb::perch_record(record, KeyOrder::pid_first),
        R"({"zeb_id":"phase25sweep-w2","pid":4294967295,"mode":"listen","started":"2026-05-21T00:00:00Z","session_id":"phase25-sweep","state":"working"})");
    EXPECT_EQ(
        native_zeb::perch_record(record, KeyOrder::started_first),
        R"({"zeb_id":"phase25sweep-w2","started":"2026-05-21T00:00:00Z","mode":"listen","pid":4294967295,"session_id":"phase25-sweep","state":"working"})");
}

// bird is changed in place between the two checks.
TEST(PerchRecord, FixedRecordsHaveTheirLengths) {
    PerchRecord bird{.zeb_id = "testbird",
                     .pid = 999999,
                     .started = "2026-01-01T00:00:00Z",
                     .session_id = "test-session",
                     .state = "listener"};
    EXPECT_EQ(native_zeb::perch_record(bird, KeyOrder::pid_first).size(), 130u);
    // "testbird-w1" is three bytes longer than "testbird" and "working" one byte shorter than
    // "listener", so the record grows from 130 to 132.
    bird.zeb_id = "testbird-w1";
    bird.state = "working";
    EXPECT_EQ(native_zeb::perch_record(bird, KeyOrder::pid_first).size(), 132u);
}

TEST(ListenerPerch, LaysOutSixEntriesWithTheTestProcessAsListener) {
    const harness::TempDir home = native_zeb::fresh_home();
    // The second call finds everything already there; it must neither fail nor add entries.
    for (int call = 0; call < 2; ++call) native_zeb::make_listener_perch(home.path(), "listone");
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(home.path() / ".vrk"))
        entries.insert(fs::relative(entry.path(), home.path()).generic_string());
    EXPECT_EQ(entries, (std::set<std::string>{
                           ".vrk/zebery", ".vrk/zebery/listone", ".vrk/zebery/listone/inbox",
                           ".vrk/zebery/listone/ready", ".vrk/zebery/listone/info.json"}));
    // ready is an empty marker file; only its presence counts.
    EXPECT_EQ(fs::file_size(home.path() / ".vrk/zebery/listone/ready"), 0u);
    // The info record carries this test process's pid, so the listener it describes is a live
    // process while the test runs.
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(
        slurp(home.path() / ".vrk/zebery/listone/info.json"),
        R"({"zeb_id":"listone","pid":)" + pid +
            R"(,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"test-session","state":"listener"})");
}

// ---------------------------------------------------------------------------
// The hook event record and the worker name test
// ---------------------------------------------------------------------------

TEST(HookEvent, RecordIsByteExactWithoutLineFeed) {
    // One JSON object with cwd "." and event name SubagentStart fixed; it ends at the closing
    // brace with no line feed.
    EXPECT_EQ(
        native_zeb::hook_event_record("phase25-test-session", "claude-agent"),
        R"({"session_id":"phase25-test-session","cwd":".","hook_event_name":"SubagentStart","agent_id":"claude-agent"})");
    // An empty agent id is written as an empty string, not left out.
    EXPECT_EQ(native_zeb::hook_event_record("s", ""),
              R"({"session_id":"s","cwd":".","hook_event_name":"SubagentStart","agent_id":""})");
}

// A worker name is the prefix followed by one or more ASCII digits and nothing else; leading zeros
// and a thirteen-digit index are accepted.
TEST(WorkerName, IndexIsOneOrMoreAsciiDigits) {
    struct Case {
        std::string_view name;
        bool worker;
    };
    // Non-ASCII bytes in place of the index, or any byte after the digits, make the name fail.
    for (const Case& c : {Case{"phase25nw-w1", true}, Case{"phase25nw-w01", true},
                          Case{"phase25nw-w1234567890123", true}, Case{"phase25nw-w", false},
                          Case{"phase25nw-w1a", false}, Case{"phase25nw-w-1", false},
                          Case{"other-w1", false}, Case{"phase25nw", false},
                          Case{"phase25nw-w\xd9\xa3", false}, Case{"phase25nw-w1\xff", false}}) {
        EXPECT_EQ(native_zeb::is_worker_name(c.name, "phase25nw-w"), c.worker) << c.name;
    }
    std::string digits;
    // Every byte value is tried, so the result shows the digit test accepts exactly 0 to 9 and no
    // byte at or above 0x80.
    for (int byte = 0; byte < 256; ++byte)
        if (native_zeb::is_worker_index_digit(static_cast<unsigned char>(byte)))
            digits += static_cast<char>(byte);
    EXPECT_EQ(digits, "0123456789");
}

// ---------------------------------------------------------------------------
// The poll reader thread's body
// ---------------------------------------------------------------------------

std::string collect_from_printf(std::string_view format) {
    // printf interprets backslash escapes in its format, so a case can write \377 to put the byte
    // 0xFF into the stream.
    harness::Command command("/usr/bin/printf");
    command.arg(std::string(format)).std_out(harness::Stdio::piped);
    harness::Child child = harness::unwrap(harness::Child::spawn(command));
    std::optional<harness::PipeReader> pipe = child.take_stdout();
    // Shared because collect_poll_stdout is a reader thread's body; here it is called directly on
    // the test's thread before the child is waited for.
    auto output = std::make_shared<native_zeb::PollOutput>();
    native_zeb::collect_poll_stdout(output, std::move(*pipe));
    (void)child.wait();
    return output->copy();
}

// Each stored line ends in exactly one line feed: CRLF becomes LF, a final line gets a feed, a
// carriage return inside a line stays, and collection stops at the first line that is not UTF-8
// while earlier lines are kept.
TEST(PollReader, StoresWholeLinesEachWithOneLineFeed) {
    struct Case {
        std::string_view printed, collected;
    };
    for (const Case& c : {
             Case{"a\nb\n", "a\nb\n"},
             Case{"crlf\r\nnext\r\n", "crlf\nnext\n"},
             Case{"last line without feed", "last line without feed\n"},
             Case{"lone\rcr\n", "lone\rcr\n"},
             Case{"kept\n\\377bad\nlost\n", "kept\n"},
             Case{"", ""},
         }) {
        // quoted keeps the escapes of the printed format readable in the failure message.
        EXPECT_EQ(collect_from_printf(c.printed), c.collected) << harness::quoted(c.printed);
    }
}

// After a line that is not UTF-8 nothing more is collected, but the stream is
// read to its end: the writer finishes (no broken pipe) and the end is marked.
TEST(PollReader, DrainsToTheEndAfterAnInvalidLine) {
    // A valid line, an invalid one, a line that must be dropped, then 400000 zero bytes, more than
    // a pipe buffer usually holds, so a reader that stopped at the invalid line would leave the
    // writer blocked or killed by a broken pipe.
    harness::Command command("/bin/sh");
    command.args({"-c", "printf 'ok\\n\\377bad\\nlost\\n'; head -c 400000 /dev/zero"})
        .std_out(harness::Stdio::piped);
    harness::Child child = harness::unwrap(harness::Child::spawn(command));
    std::optional<harness::PipeReader> pipe = child.take_stdout();
    auto output = std::make_shared<native_zeb::PollOutput>();
    native_zeb::collect_poll_stdout(output, std::move(*pipe));
    const harness::ExitStatus status = harness::unwrap(child.wait());
    // A writer stopped by a broken pipe exits unsuccessfully, so success shows the reader took
    // every byte.
    EXPECT_TRUE(status.success()) << "the writer met a closed pipe: " << status.debug();
    // A zero wait succeeds only if the end was already marked when collect_poll_stdout returned.
    EXPECT_TRUE(output->wait_for_end(std::chrono::milliseconds(0)));
    EXPECT_EQ(output->copy(), "ok\n");
}

// drain_stream must read all of standard error; 400000 bytes left unread would block head on a
// full pipe and the wait would not report success.
TEST(PollReader, StandardErrorIsDrainedToItsEnd) {
    harness::Command command("/bin/sh");
    command.args({"-c", "head -c 400000 /dev/zero >&2"}).std_err(harness::Stdio::piped);
    harness::Child child = harness::unwrap(harness::Child::spawn(command));
    std::optional<harness::PipeReader> pipe = child.take_stderr();
    native_zeb::drain_stream(std::move(*pipe));
    EXPECT_TRUE(harness::unwrap(child.wait()).success());
}

// ---------------------------------------------------------------------------
// The poll child
// ---------------------------------------------------------------------------

// A poll child that goes before it was waited for is killed and reaped then,
// while its home still exists: it never works in a home being removed.
TEST(PollChild, IsKilledAndReapedWhenItGoesBeforeItsHome) {
    // Declared outside the inner block so the home's removal can be checked after its TempDir is
    // gone.
    fs::path where;
    {
        const harness::TempDir home = native_zeb::fresh_home();
        where = home.path();
        // The child registers by creating the ready file in the perch named released.
        native_zeb::PollChild poll =
            native_zeb::spawn_poll_child(home.path(), "released", {"--setup"}, "spawn");
        const int pid = poll->id();
        const fs::path ready = home.path() / ".vrk/zebery/released/ready";
        // Up to 1000 checks 10 ms apart, about ten seconds, for the poll to register before the
        // release is tested.
        for (int i = 0; i < 1000 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(ready)) << "the poll did not register";
        { const native_zeb::PollChild released = std::move(poll); }
        errno = 0;
        // kill with signal 0 only checks for the process and still succeeds for an exited child
        // not yet reaped, so failing with ESRCH shows the child was both ended and reaped.
        EXPECT_NE(::kill(pid, 0), 0) << "the released poll still runs (or waits to be reaped)";
        EXPECT_EQ(errno, ESRCH);
        // Releasing the poll must not touch the home; it goes only when its own TempDir leaves
        // scope.
        EXPECT_TRUE(fs::exists(where));
    }
    EXPECT_FALSE(fs::exists(where));
}

// ---------------------------------------------------------------------------
// A poll that leaves behind a process holding one of its outputs open
// ---------------------------------------------------------------------------

// Runs a build of the program on the named tests; its report.
std::string report_of(const char* program, std::initializer_list<std::string_view> tests) {
    // --exact limits the run to the named tests.
    harness::Command command(program);
    command.arg("--exact").args(tests);
    const harness::ToolRunResult ran = harness::unwrap(harness::run_one_shot(command));
    // The exit code follows the report on its own line, so the tests can check it with ends_with.
    return ran.stdout_bytes + "\nexit " + std::to_string(ran.exit_code());
}

// The standard error of the deferred test's poll is drained, never waited
// for: a sleeper that holds it open after the poll exited changes nothing.
TEST(HeldOutput, DeferredTestPassesWhileItsPollsStandardErrorIsHeldOpen) {
    // The build named by NATIVE_ZEB_STDERR_HELD keeps the poll's standard error open past its
    // exit; the test must still report ok and the run exit with 0.
    const std::string report =
        report_of(NATIVE_ZEB_STDERR_HELD, {"deferred_send_does_not_wake_idle_poll"});
    EXPECT_TRUE(harness::contains(report, "test deferred_send_does_not_wake_idle_poll ... ok\n"))
        << report;
    EXPECT_TRUE(report.ends_with("\nexit 0")) << report;
}

// A poll that exited while its standard output is held open: the failure
// says that the output, not the poll, did not end.
TEST(HeldOutput, HeldStandardOutputIsReportedAsTheOutputThatDidNotEnd) {
    // The first two tests must blame a process the poll started and show the stdout gathered so
    // far; the deferred test reports the output not ending within 10 s after exit.
    const std::string report =
        report_of(NATIVE_ZEB_STDOUT_HELD, {"native_spool_fallback", "native_poll_and_deliver",
                                           "deferred_send_does_not_wake_idle_poll"});
    struct Case {
        std::string_view test, message;
    };
    // Each message must directly follow its test's "---- name ----" header, so it belongs to that
    // test and not another.
    for (const Case& c : {
             Case{"native_spool_fallback",
                  "poll exited, but its output did not end within 10 s (a process it started "
                  "still holds it open); got stdout so far: __REPLY_TO__:sender2\n"},
             Case{"native_poll_and_deliver",
                  "poll exited, but its output did not end within 10 s (a process it started "
                  "still holds it open); got stdout so far: __REPLY_TO__:sender\n"},
             Case{"deferred_send_does_not_wake_idle_poll",
                  "poll's output did not end within 10 s after it exited; got stdout so far: "
                  "\""},
         }) {
        EXPECT_TRUE(harness::contains(
            report, "---- " + std::string(c.test) + " ----\n" + std::string(c.message)))
            << c.test << "\n"
            << report;
    }
    // These tests fail, so the run must end with exit status 101.
    EXPECT_TRUE(report.ends_with("\nexit 101")) << report;
}

}  // namespace
