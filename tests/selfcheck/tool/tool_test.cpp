/*
 * Implements the helpers that the black-box tests of the tool share. Some helpers run the tool in
 * a Sandbox (setup, send). Some read back what it left under the sandbox's state root: inbox file
 * names, message bodies and perch records. Others build the text of records, message names and
 * message files by hand in the layout the tool writes. split_poll_output and times_printed parse
 * what a poll printed. snapshot turns a directory tree into a map that two runs can compare.
 * written_nowhere uses snapshot to search every state file for a text. poll_registered re-reads a
 * perch record until a background poll's pid shows in it.
 */
#include "tool_test.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace tool_test {

std::string shown(const char* relative) {
    // make_preferred swaps '/' for the platform's separator, so "sessions/s1.json" becomes
    // "sessions\s1.json" on Windows and stays as written on POSIX.
    return fs::path(relative).make_preferred().string();
}

void setup_perch(Sandbox& sandbox, const std::string& id) {
    // The tool reports "READY:<id>" on standard error, so that stream is what gets checked. An
    // ASSERT failure here returns only from this helper; the calling test goes on unless it checks
    // for a fatal failure.
    auto result = sandbox.run({"setup", id});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(contains(result.err, "READY:" + id)) << result.err;
}

RunResult send(Sandbox& sandbox, const std::string& to, const std::string& from,
               const std::string& body, bool deferred) {
    std::vector<std::string> args = {"send", to, from};
    // The flag goes after the positional arguments, so the command line reads "send <to> <from>
    // --deferred".
    if (deferred) args.push_back("--deferred");
    // The body is fed to the tool as its standard input.
    return sandbox.run(args, body);
}

std::vector<std::string> inbox_files(Sandbox& sandbox, const std::string& id) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing or unreadable inbox yield an empty list instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(sandbox.root() / "zebery" / id / "inbox", ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::vector<std::string> pending_bodies(Sandbox& sandbox, const std::string& id) {
    std::vector<std::string> bodies;
    for (const auto& name : inbox_files(sandbox, id)) {
        // Names that begin with '.' are skipped, because temporary files (".tmp-…") and set-aside
        // files (".unreadable-…") sit in the inbox beside real messages.
        if (name.front() == '.') continue;
        auto text = read_file(sandbox.root() / "zebery" / id / "inbox" / name);
        // Everything after the first line feed is the body. When there is no line feed, find
        // returns npos and npos + 1 wraps to 0, so the whole text is kept.
        bodies.push_back(text.substr(text.find('\n') + 1));
    }
    return bodies;
}

std::vector<Printed> split_poll_output(const std::string& out) {
    std::vector<Printed> messages;
    std::size_t pos = 0;
    while (pos < out.size()) {
        // This check is non-fatal, so parsing goes on after a missing marker and the test sees
        // every later message too.
        EXPECT_EQ(out.compare(pos, std::char_traits<char>::length(kMarker), kMarker), 0)
            << "no marker at byte " << pos;
        auto eol = out.find('\n', pos);
        // The search for "\n" + marker starts at the header's own line feed, so an empty body
        // works: in "__REPLY_TO__:a\n__REPLY_TO__:b\n…" the match is at eol itself, end is eol +
        // 1, and the body is "".
        auto next = out.find(std::string("\n") + kMarker, eol);
        auto end = next == std::string::npos ? out.size() : next + 1;
        messages.push_back(
            {out.substr(pos + 13, eol - pos - 13), out.substr(eol + 1, end - eol - 1)});
        pos = end;
    }
    return messages;
}

std::map<std::string, std::string> snapshot(const fs::path& dir, const fs::path& skip) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    // A directory that does not exist yields an empty map, so a before/after comparison still
    // holds when the tree never appears.
    if (!fs::exists(dir, ec)) return tree;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!skip.empty() && it->path() == skip) {
            // Turning recursion off before continue keeps the iterator from descending into skip,
            // so nothing below it is recorded either.
            it.disable_recursion_pending();
            continue;
        }
        // symlink_status records a link as a link, with its own type, and never reads through it
        // to its target.
        const fs::file_status st = fs::symlink_status(it->path(), ec);
        // Each value is "<type>/<permission bits>:" followed by the contents for regular files
        // only. A change of kind, of mode or of bytes therefore makes two snapshots differ.
        std::string entry = std::to_string(static_cast<int>(st.type())) + "/" +
                            std::to_string(static_cast<unsigned>(st.permissions())) + ":";
        if (st.type() == fs::file_type::regular) entry += read_file(it->path());
        tree[fs::relative(it->path(), dir).string()] = entry;
    }
    return tree;
}

std::string record_of(const std::string& id, const std::string& pid, std::string_view state,
                      KeyOrder order, std::string_view session) {
    // The pid is passed as text, so a test can write values that are not valid pids. The start
    // time and the session are fixed, so records differ only in what the caller gives.
    return perch_record(
        {.zeb_id = id, .started = "2026-01-01T00:00:00Z", .session_id = session, .state = state},
        order, pid);
}

std::string worker_record(const std::string& id, const std::string& pid) {
    return record_of(id, pid, "working");
}
std::size_t times_printed(const std::string& out, const std::string& printed) {
    std::size_t count = 0;
    // Each search resumes one byte past the last hit, so overlapping occurrences count: "aa"
    // stands twice in "aaa".
    for (auto at = out.find(printed); at != std::string::npos; at = out.find(printed, at + 1))
        ++count;
    return count;
}

#ifndef _WIN32
EnvList with_faults(EnvList faults) {
    // The shim goes first, ahead of the caller's fault variables, and LD_PRELOAD makes the dynamic
    // loader map it into the child before its other libraries.
    faults.insert(faults.begin(), {"LD_PRELOAD", ZEB_FAULT_SHIM});
    return faults;
}
#endif

std::string message_name(int n) {
    char name[64];
    // %020d zero-pads n to 20 digits, so names sort as text in the same order as n: 5 gives
    // "00000000000000000005-1-000000-00000000.n", which sorts before the name for 12.
    std::snprintf(name, sizeof name, "%020d-1-000000-00000000.n", n);
    return name;
}

std::string message_text(const std::string& from, const std::string& body) {
    // from is pasted in unescaped, so a test can give a sender that makes the header carry
    // characters a valid id cannot hold.
    return "{\"from\":\"" + from + "\",\"time\":\"t\",\"deferred\":false}\n" + body;
}

fs::path inbox_of(Sandbox& sandbox, const std::string& id) {
    return sandbox.root() / "zebery" / id / "inbox";
}

std::string listener_record(const std::string& id) {
    // The record carries this test process's own pid, so the tool's liveness check passes for as
    // long as the test runs.
    return "{\"zeb_id\":\"" + id + "\",\"pid\":" + std::to_string(::getpid()) +
           ",\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:00Z\",\"session_id\":\"s\","
           "\"state\":\"listener\"}";
}

bool written_nowhere(Sandbox& sandbox, const std::string& text) {
    for (const auto& [name, entry] : snapshot(sandbox.dir(), sandbox.scratch()))
        if (contains(entry, text)) return false;
    return true;
}

::testing::AssertionResult poll_registered(Sandbox& sandbox, const std::string& id,
                                           Background& poll, std::chrono::milliseconds timeout) {
    const fs::path info = sandbox.root() / "zebery" / id / "info.json";
    const std::string pid = "\"pid\":" + std::to_string(poll.pid()) + ",";
    // The wait ends early when the poll exits. The second running() check tells that case apart
    // from the pid really showing up.
    if (eventually([&] { return contains(read_file(info), pid) || !poll.running(); }, timeout) &&
        poll.running())
        return ::testing::AssertionSuccess();
    if (!poll.running())
        return ::testing::AssertionFailure()
               << "the poll ended before it was seen waiting; it said: " << poll.err_so_far();
    return ::testing::AssertionFailure()
           << "the poll's pid " << poll.pid() << " did not appear in " << info.string()
           << " within " << timeout.count() << " ms; the record holds: " << read_file(info)
           << "; the poll said: " << poll.err_so_far();
}

}  // namespace tool_test
