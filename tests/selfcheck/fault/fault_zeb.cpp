// fault_zeb: the real zeb with one thing broken, so that the fault check can
// show that native_zeb notices.
//
// ZEB_FAULT holds a comma-separated list of fault names. Each fault concerns
// one command (the leading words of the command line). When no named fault
// concerns the command line, this program simply becomes the real zeb. A fault
// either changes the real tool's run (its arguments or environment before it
// starts, its output lines while it runs, its exit code and the files it left
// after it ended) or does its own thing in place of the run. When
// ZEB_FAULT_LOG names a file, the name of every fault that concerned a
// command line is appended to it, one a line, so that a check can tell a fault
// that took effect from one that never met its command.
//
// While the real tool runs, it is this program's child, started through the
// harness's child-process layer: its standard input is inherited, its outputs
// come through pipes and go out line by line (a waiting poll is seen to wake
// as it happens), and it is killed when this program dies.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "proc_stat.hpp"
#include "process.hpp"
#include "store/root.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRealZeb = REAL_ZEB;
constexpr int kUnknownFault = 125;

enum class Stream { out, err };

// A piece of output on its way out: one whole line (or the unterminated last
// one) and the stream it goes to.
struct Piece {
    Stream stream;
    std::string text;
};
using Pieces = std::vector<Piece>;

// One run as the faults see it.
struct Run {
    std::vector<std::string> args;  // the command line after the program name
    int code = 0;                   // the exit code this program ends with
    std::string out_seen;           // what the real tool wrote, unchanged
    std::string err_seen;
};

// ---------------------------------------------------------------------------
// Helpers of the faults
// ---------------------------------------------------------------------------

using harness::contains;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The line without its line feed, and the line feed (if any).
std::pair<std::string, std::string> split_end(const std::string& line) {
    if (!line.empty() && line.back() == '\n') return {line.substr(0, line.size() - 1), "\n"};
    return {line, ""};
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The state root the real tool uses, found by the tool's own rule; none
// when no variable names one (the tool then fails, and so do the faults).
fs::path state_root() {
    try {
        return zeb::StateRoot::from_environment().path();
    } catch (const std::exception&) {
        return {};
    }
}

fs::path perch_dir(std::string_view id) {
    return state_root() / "zebery" / std::string(id);
}

// The id after `marker` in `text`, up to the end of its line or a blank.
std::string id_after(std::string_view text, std::string_view marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return "";
    std::string_view rest = text.substr(at + marker.size());
    return std::string(rest.substr(0, rest.find_first_of(" \n")));
}

// The worker the SubagentStart hook reported having made, below its parent.
std::optional<fs::path> made_worker(const Run& run) {
    const std::string id = id_after(run.err_seen, "WORKER:");
    const std::string parent = env_or_empty("ZEB_PARENT_ID");
    if (id.empty() || parent.empty()) return std::nullopt;
    return perch_dir(parent) / "nested" / id;
}

void rename_worker(const Run& run, std::string (*new_name)(const std::string&)) {
    const std::optional<fs::path> worker = made_worker(run);
    if (!worker) return;
    std::error_code ec;
    fs::rename(*worker, worker->parent_path() / new_name(worker->filename()), ec);
}

// Every worker directory below every perch.
std::vector<fs::path> nested_workers() {
    std::vector<fs::path> workers;
    std::error_code ec;
    for (const auto& perch : fs::directory_iterator(state_root() / "zebery", ec))
        for (const auto& worker : fs::directory_iterator(perch.path() / "nested", ec))
            if (worker.is_directory(ec)) workers.push_back(worker.path());
    return workers;
}

bool has_ready_marker(const fs::path& perch) {
    std::error_code ec;
    return fs::exists(perch / "ready", ec);
}

void remove_arg(Run& run, std::string_view arg) {
    std::erase(run.args, std::string(arg));
}

// Whether an inbox holds a message: any entry whose name does not start with
// '.' (temporary and set-aside files do).
bool holds_a_message(const fs::path& inbox) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(inbox, ec))
        if (!entry.path().filename().string().starts_with('.')) return true;
    return false;
}

// Returns once the message just sent to `run`'s target has been taken from its
// inbox (by a waiting poll), or after a few seconds.
void wait_until_taken(const Run& run) {
    if (run.code != 0 || run.args.size() < 2) return;
    const fs::path inbox = perch_dir(run.args[1]) / "inbox";
    for (int i = 0; i < 1000 && holds_a_message(inbox); ++i) ::usleep(10'000);
}

// ---------------------------------------------------------------------------
// The faults
// ---------------------------------------------------------------------------

struct Fault {
    std::string_view name;
    // The leading words of the command lines it concerns; empty: all of them.
    std::string_view command;
    // Changes the real tool's command line or environment before it starts.
    void (*before)(Run&) = nullptr;
    // Written on standard output / error as soon as the real tool started.
    std::string_view out_first{};
    std::string_view err_first{};
    // Turns one line of the real tool's output into what goes out instead.
    void (*line)(const Piece&, Pieces&) = nullptr;
    // Changes the exit code or the files on disk once the real tool ended.
    void (*after)(Run&) = nullptr;
    // Replaces the real run: what to print, and the exit code in `Run`.
    void (*instead)(Run&, Pieces&) = nullptr;
};

constexpr Fault kFaults[] = {
    // Registration and delivery.
    {.name = "setup_no_ready",
     .command = "setup",
     .after =
         [](Run& run) {
             std::error_code ec;
             if (run.args.size() > 1) fs::remove(perch_dir(run.args[1]) / "ready", ec);
         }},
    {.name = "setup_silent_exit_3",
     .command = "setup",
     .line = [](const Piece&, Pieces&) {},
     .after = [](Run& run) { run.code = 3; }},
    {.name = "deliver_sent_on_stdout",
     .command = "deliver",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({contains(p.text, "SENT:") ? Stream::out : p.stream, p.text});
         }},
    {.name = "deliver_no_sent",
     .command = "deliver",
     .line =
         [](const Piece& p, Pieces& out) {
             if (!(p.stream == Stream::err && contains(p.text, "SENT:"))) out.push_back(p);
         }},
    {.name = "deliver_sent_lower_case",
     .command = "deliver",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({p.stream, replace_all(p.text, "SENT:", "sent:")});
         }},
    {.name = "deliver_exit_1", .command = "deliver", .after = [](Run& run) { run.code = 1; }},
    {.name = "no_perch_exit_0",
     .command = "deliver",
     .after =
         [](Run& run) {
             if (contains(run.err_seen, "NO_PERCH:")) run.code = 0;
         }},
    {.name = "no_perch_token_dropped",
     .command = "deliver",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({p.stream, replace_all(p.text, "NO_PERCH:", "no perch named ")});
         }},
    {.name = "stderr_noise",
     .command = "",
     .err_first = "\xff\xfe\xc3",
     .line =
         [](const Piece& p, Pieces& out) {
             if (p.stream == Stream::out) return out.push_back(p);
             const auto [text, end] = split_end(p.text);
             out.push_back({p.stream, "zeb: " + text + " (see the log)" + end});
         }},
    {.name = "reply_no_messages_exit_1",
     .command = "reply",
     .instead =
         [](Run& run, Pieces& out) {
             out.push_back({Stream::err, "NO_MESSAGES: none\n"});
             run.code = 1;
         }},
    {.name = "replied_no_colon",
     .command = "reply",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({p.stream, replace_all(p.text, "REPLIED:", "REPLIED ")});
         }},
    {.name = "stop_exit_5", .command = "stop", .after = [](Run& run) { run.code = 5; }},
    {.name = "stop_all_exit_1", .command = "stop --all", .after = [](Run& run) { run.code = 1; }},
    {.name = "stop_all_on_stdout",
     .command = "stop --all",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({contains(p.text, "STOPPED:") ? Stream::out : p.stream, p.text});
         }},

    // Listing.
    {.name = "list_hint_no_full_stop",
     .command = "list",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({p.stream, replace_all(p.text, "include offline.", "include offline")});
         }},
    {.name = "list_stray_line_feed", .command = "list", .out_first = "\n"},
    {.name = "list_terse_pending",
     .command = "list",
     .line =
         [](const Piece& p, Pieces& out) {
             const auto [text, end] = split_end(p.text);
             const bool add = text.starts_with("ACTIVE:") && !contains(text, "pending=");
             out.push_back({p.stream, add ? text + " pending=0" + end : p.text});
         }},
    {.name = "list_terse_unquoted_key",
     .command = "list",
     .line =
         [](const Piece& p, Pieces& out) {
             const auto [text, end] = split_end(p.text);
             const bool add = text.starts_with("ACTIVE:") && !contains(text, "info=");
             out.push_back(
                 {p.stream, add ? text + " zeb_id:" + id_after(text, "ACTIVE:") + end : p.text});
         }},
    {.name = "list_key_unquoted",
     .command = "list",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({p.stream, replace_all(p.text, R"("zeb_id")", "zeb_id")});
         }},
    {.name = "list_pending_blank",
     .command = "list",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({p.stream, replace_all(p.text, "pending=", "pending= ")});
         }},

    // Identity.
    {.name = "resolution_exit_2",
     .command = "",
     .after =
         [](Run& run) {
             if (run.code == 1 && contains(run.err_seen, "Could not determine your perch"))
                 run.code = 2;
         }},
    // A tool that remembers the last session it was told about and uses it
    // when the caller names none.
    {.name = "session_remembered",
     .command = "",
     .before =
         [](Run&) {
             const fs::path memo = fs::path(env_or_empty("HOME")) / ".fault-last-session";
             if (const std::string session = env_or_empty("ZEB_SESSION_ID"); !session.empty()) {
                 if (std::FILE* file = std::fopen(memo.c_str(), "w")) {
                     std::fputs(session.c_str(), file);
                     std::fclose(file);
                 }
             } else if (std::FILE* file = std::fopen(memo.c_str(), "r")) {
                 char buffer[256] = {};
                 if (std::fgets(buffer, sizeof buffer, file)) ::setenv("ZEB_SESSION_ID", buffer, 1);
                 std::fclose(file);
             }
         }},
    // The tool is gone once a perch is set up: the next run cannot start.
    {.name = "tool_vanishes_after_setup",
     .command = "setup",
     .after =
         [](Run&) {
             const std::string link = env_or_empty("ZEB_FAULT_VANISH");
             std::error_code ec;
             if (!link.empty() && fs::is_symlink(fs::symlink_status(link, ec)))
                 fs::remove(link, ec);
         }},
    {.name = "live_commune_usage_lower",
     .command = "live commune",
     .err_first = "usage: zeb live commune [<self_id>]\n"},
    {.name = "live_resolution_error_dropped",
     .command = "live",
     .line =
         [](const Piece& p, Pieces& out) {
             if (!contains(p.text, "Could not determine your perch")) out.push_back(p);
         }},
    {.name = "live_usage_error",
     .command = "live",
     .err_first = "Usage: zeb live <commune|psyche-download|signoff> [<self_id>]\n"},
    {.name = "signoff_true_as_id",
     .command = "live signoff true",
     .instead =
         [](Run& run, Pieces& out) {
             out.push_back({Stream::err, "NO_PERCH:true\n"});
             run.code = 1;
         }},

    // Live polling.
    {.name = "deferred_sent_normal",
     .command = "send",
     .before = [](Run& run) { remove_arg(run, "--deferred"); }},
    {.name = "normal_sent_deferred",
     .command = "send",
     .before =
         [](Run& run) {
             remove_arg(run, "--deferred");
             run.args.push_back("--deferred");
         }},
    {.name = "poll_ignores_once",
     .command = "poll",
     .before = [](Run& run) { remove_arg(run, "--once"); }},
    {.name = "poll_exit_3",
     .command = "poll",
     .after =
         [](Run& run) {
             if (run.code == 0) run.code = 3;
         }},
    {.name = "poll_drops_deferred",
     .command = "poll",
     .line =
         [](const Piece& p, Pieces& out) {
             if (!contains(p.text, "DEFERRED_NOTICE")) out.push_back(p);
         }},
    {.name = "poll_crlf",
     .command = "poll",
     .line =
         [](const Piece& p, Pieces& out) {
             const auto [text, end] = split_end(p.text);
             out.push_back(
                 {p.stream, p.stream == Stream::out && !end.empty() ? text + "\r\n" : p.text});
         }},
    {.name = "poll_invalid_line_first", .command = "poll", .out_first = "\xff\xfe\xc3\x28 noise\n"},
    {.name = "poll_on_stderr",
     .command = "poll",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({Stream::err, p.text});
         }},

    // Worker perches: the SubagentStart hook, doctor, session-resume.
    {.name = "worker_zero_padded",
     .command = "hook-subagent-start",
     .after =
         [](Run& run) {
             rename_worker(run, [](const std::string& name) {
                 const std::size_t at = name.rfind("-w") + 2;
                 return name.substr(0, at) + "0" + name.substr(at);
             });
         }},
    {.name = "worker_index_suffixed_silent",
     .command = "hook-subagent-start",
     .line = [](const Piece&, Pieces&) {},
     .after =
         [](Run& run) { rename_worker(run, [](const std::string& name) { return name + "a"; }); }},
    {.name = "worker_also_flat",
     .command = "hook-subagent-start",
     .after =
         [](Run& run) {
             std::error_code ec;
             if (const std::optional<fs::path> worker = made_worker(run))
                 fs::create_directories(perch_dir(worker->filename().string()), ec);
         }},
    {.name = "worker_plain_file",
     .command = "hook-subagent-start",
     .instead =
         [](Run&, Pieces&) {
             const std::string parent = env_or_empty("ZEB_PARENT_ID");
             const fs::path nested = perch_dir(parent) / "nested";
             std::error_code ec;
             fs::create_directories(nested, ec);
             if (std::FILE* file = std::fopen((nested / (parent + "-w3")).c_str(), "w"))
                 std::fclose(file);
         }},
    {.name = "hook_auto_setup_on_stdout",
     .command = "hook-subagent-start",
     .instead =
         [](Run&, Pieces& out) {
             out.push_back({Stream::out, "AUTO-SETUP skipped: parent perch is not registered\n"});
         }},
    {.name = "doctor_orphans_on_stdout",
     .command = "doctor",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back(
                 {contains(p.text, "orphan worker perches detected") ? Stream::out : p.stream,
                  p.text});
         }},
    {.name = "doctor_removes_live_info",
     .command = "doctor",
     .after =
         [](Run&) {
             std::error_code ec;
             for (const fs::path& worker : nested_workers())
                 if (has_ready_marker(worker)) fs::remove(worker / "info.json", ec);
         }},
    {.name = "doctor_removes_orphans_exit_1",
     .command = "doctor",
     .after =
         [](Run& run) {
             std::error_code ec;
             for (const fs::path& worker : nested_workers())
                 if (!has_ready_marker(worker)) fs::remove_all(worker, ec);
             run.code = 1;
         }},
    {.name = "resume_names_workers",
     .command = "session-resume",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back(p);
             const std::string worker = id_after(p.text, "skipping worker perch ");
             if (!worker.empty()) out.push_back({Stream::out, "RESUME:" + worker + "\n"});
         }},
    {.name = "resume_on_stderr",
     .command = "session-resume",
     .line =
         [](const Piece& p, Pieces& out) {
             out.push_back({Stream::err, p.text});
         }},
};

// ---------------------------------------------------------------------------
// Choosing the faults
// ---------------------------------------------------------------------------

bool concerns(const Fault& fault, const std::vector<std::string>& args) {
    std::size_t index = 0;
    std::string_view rest = fault.command;
    while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        if (index >= args.size() || args[index] != word) return false;
        ++index;
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    return true;
}

// The named faults that concern this command line, in the order named; an
// unknown name is an error (a misspelt fault would test nothing).
std::optional<std::vector<const Fault*>> chosen_faults(std::string_view names,
                                                       const std::vector<std::string>& args) {
    std::vector<const Fault*> chosen;
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        if (name.empty()) continue;
        const Fault* found = nullptr;
        for (const Fault& fault : kFaults)
            if (fault.name == name) found = &fault;
        if (!found) {
            std::fprintf(stderr, "fault_zeb: unknown fault '%.*s'\n", static_cast<int>(name.size()),
                         name.data());
            return std::nullopt;
        }
        if (concerns(*found, args)) chosen.push_back(found);
    }
    return chosen;
}

// ---------------------------------------------------------------------------
// Running the real tool
// ---------------------------------------------------------------------------

void log_faults(const std::vector<const Fault*>& faults) {
    const std::string path = env_or_empty("ZEB_FAULT_LOG");
    if (path.empty()) return;
    std::string lines;
    for (const Fault* fault : faults) {
        lines += fault->name;
        lines += '\n';
    }
    // One write with O_APPEND: runs that overlap never mix their lines.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, lines.data(), lines.size());
    ::close(fd);
}

[[noreturn]] void become_real_zeb(char** argv) {
    argv[0] = const_cast<char*>(kRealZeb);
    ::execv(kRealZeb, argv);
    std::fprintf(stderr, "fault_zeb: cannot run %s: %s\n", kRealZeb, std::strerror(errno));
    std::exit(127);
}

// Our own standard output and error; a stream whose reader went away is
// given up, the run goes on.
class Outputs {
public:
    void write(const Piece& piece) {
        const int index = piece.stream == Stream::out ? 0 : 1;
        if (broken_[index]) return;
        std::string_view rest = piece.text;
        while (!rest.empty()) {
            const ssize_t n =
                ::write(index == 0 ? STDOUT_FILENO : STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken_[index] = true;
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    bool broken_[2] = {false, false};
};

// Sends each line through the line changes of the faults, in order.
void pass_line(const std::vector<const Fault*>& faults, Piece line, Outputs& outputs) {
    Pieces pieces{std::move(line)};
    for (const Fault* fault : faults) {
        if (!fault->line) continue;
        Pieces next;
        for (const Piece& piece : pieces) fault->line(piece, next);
        pieces = std::move(next);
    }
    for (const Piece& piece : pieces) outputs.write(piece);
}

int exit_code_of(const harness::ExitStatus& status) {
    if (status.code()) return *status.code();
    return 128 + status.signal();
}

// Runs the real zeb as a child with piped outputs and sends its output
// through the faults' line changes as it comes; returns its exit code.
int run_real_zeb(Run& run, const std::vector<const Fault*>& faults, Outputs& outputs) {
    harness::Command command(kRealZeb);
    // The real tool must not outlive a killed wrapper.
    command.args(run.args)
        .std_out(harness::Stdio::piped)
        .std_err(harness::Stdio::piped)
        .end_with_parent();
    harness::Expected<harness::Child> started = harness::Child::spawn(command);
    if (!started.ok()) {
        std::fprintf(stderr, "fault_zeb: %s\n", started.error().description.c_str());
        return 127;
    }
    for (const Fault* fault : faults) {
        if (!fault->out_first.empty()) outputs.write({Stream::out, std::string(fault->out_first)});
        if (!fault->err_first.empty()) outputs.write({Stream::err, std::string(fault->err_first)});
    }
    const harness::Expected<harness::ExitStatus> status =
        started.value().wait_streaming([&](harness::Output stream, std::string_view line) {
            const bool out = stream == harness::Output::out;
            (out ? run.out_seen : run.err_seen) += line;
            pass_line(faults, {out ? Stream::out : Stream::err, std::string(line)}, outputs);
        });
    if (!status.ok()) {
        std::fprintf(stderr, "fault_zeb: %s\n", status.error().description.c_str());
        return 127;
    }
    return exit_code_of(status.value());
}

}  // namespace

// Whether the real command reads its standard input (a message body, the
// hook's event record). A fault that replaces such a command reads it to its
// end too: a writer must not meet a closed pipe that the real tool would not
// have closed, or the run would fail for a reason other than the fault.
bool reads_input(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const std::string& command = args[0];
    return command == "deliver" || command == "send" || command == "reply" ||
           command == "hook-subagent-start" ||
           (command == "live" && args.size() > 1 && args[1] == "commune");
}

void drain_input() {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

// A test starts `poll <id> --setup` and sends to <id> a fixed time later;
// then it gives the woken poll a fixed time to end. This wrapper adds process
// starts to the poll's and the send's own, which a loaded machine can stretch
// past those times, and the row would then fail for a reason no fault names.
// So, in a fault run, a send or delivery to a perch not registered yet waits
// a few seconds for it to appear (a poll may still be setting it up), and a
// normal one to a perch whose poll set it up returns once the message has
// been taken from the inbox.
bool is_send(const std::vector<std::string>& args) {
    return args.size() >= 2 && (args[0] == "send" || args[0] == "deliver");
}

fs::path setup_mark(std::string_view id) {
    return fs::path(env_or_empty("HOME")) / (".fault-poll-setup-" + std::string(id));
}

void before_any_run(const std::vector<std::string>& args) {
    std::error_code ec;
    if (args.size() >= 2 && args[0] == "poll" &&
        std::find(args.begin(), args.end(), "--setup") != args.end()) {
        if (std::FILE* mark = std::fopen(setup_mark(args[1]).c_str(), "w")) std::fclose(mark);
        return;
    }
    if (!is_send(args)) return;
    const fs::path record = perch_dir(args[1]) / "info.json";
    for (int i = 0; i < 500 && !fs::exists(record, ec); ++i) ::usleep(10'000);
}

// The pid that a perch's record names, if it is a plausible one.
std::optional<long> recorded_pid(std::string_view id) {
    std::FILE* file = std::fopen((perch_dir(id) / "info.json").c_str(), "r");
    if (!file) return std::nullopt;
    char buffer[4096] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    const std::string_view record(buffer, n);
    const std::size_t at = record.find("\"pid\":");
    if (at == std::string_view::npos) return std::nullopt;
    const long pid = std::strtol(buffer + at + 6, nullptr, 10);
    if (pid <= 0 || pid > 4'194'304) return std::nullopt;
    return pid;
}

// Whether a process has ended: gone, or a zombie its parent can reap.
bool has_ended(long pid) {
    const std::optional<harness::ProcStat> stat = harness::read_proc_stat(pid);
    return !stat || stat->state == 'Z';
}

// After a normal send to a perch whose `poll --once` waits: returns once the
// poll took the message and ended, and so did the wrapper around it if there
// is one (a few seconds at most each), so that the test's own time limits
// measure the tool, not this wrapper under load.
void wait_for_the_poll(const Run& run) {
    const std::optional<long> pid = recorded_pid(run.args[1]);
    std::optional<long> wrapper;
    if (pid)
        if (const std::optional<harness::ProcStat> stat = harness::read_proc_stat(*pid))
            if (const std::optional<harness::ProcStat> parent =
                    harness::read_proc_stat(stat->parent);
                parent && parent->comm == "fault_zeb")
                wrapper = stat->parent;
    wait_until_taken(run);
    const auto ended_soon = [](const std::optional<long>& process) {
        for (int i = 0; process && i < 300; ++i) {
            if (has_ended(*process)) return true;
            ::usleep(10'000);
        }
        return false;
    };
    if (ended_soon(pid)) (void)ended_soon(wrapper);
}

bool waits_until_taken(const std::vector<std::string>& args) {
    std::error_code ec;
    return is_send(args) && std::find(args.begin(), args.end(), "--deferred") == args.end() &&
           fs::exists(setup_mark(args[1]), ec);
}

int main(int argc, char** argv) {
    Run run;
    run.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool fault_run = !env_or_empty("ZEB_FAULT").empty();
    if (fault_run) before_any_run(run.args);
    const std::optional<std::vector<const Fault*>> faults =
        chosen_faults(env_or_empty("ZEB_FAULT"), run.args);
    if (!faults) return kUnknownFault;
    if (faults->empty() && !(fault_run && waits_until_taken(run.args))) become_real_zeb(argv);
    log_faults(*faults);

    ::signal(SIGPIPE, SIG_IGN);
    Outputs outputs;
    bool replaced = false;
    const bool replaced_run = std::any_of(faults->begin(), faults->end(),
                                          [](const Fault* fault) { return fault->instead; });
    if (replaced_run && reads_input(run.args)) drain_input();
    for (const Fault* fault : *faults) {
        if (!fault->instead) continue;
        Pieces pieces;
        fault->instead(run, pieces);
        for (const Piece& piece : pieces) outputs.write(piece);
        replaced = true;
    }
    if (replaced) return run.code;

    for (const Fault* fault : *faults)
        if (fault->before) fault->before(run);
    const bool wait_after = fault_run && waits_until_taken(run.args);
    run.code = run_real_zeb(run, *faults, outputs);
    for (const Fault* fault : *faults)
        if (fault->after) fault->after(run);
    if (wait_after) wait_for_the_poll(run);
    return run.code;
}
