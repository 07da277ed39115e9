// fault_check: native_zeb must notice a broken tool and broken documents.
//
// Each case runs one test of one native_zeb program (built against fault_zeb
// with a chosen fault, against a tool that does not exist, or with other
// documents) and asserts that the test fails with the expected message, or
// that it still passes. Every run gets a private TMPDIR; after it, that
// directory must be empty and no process working below it may still run.
// The runs go in parallel before the first case reports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files.hpp"
#include "leak_check.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The cases
// ---------------------------------------------------------------------------

enum class Expect { pass, fail };

// One extra variable for a case's run; run_case applies these after its own removals and fault
// settings, so a value here wins over them.
struct EnvVar {
    std::string_view name;
    std::string_view value;
};

// One row of the table. `program` selects the executable through program_path. A non-empty
// `faults` turns ZEB_FAULT on and names the case in case_name. `test` is both the exact filter
// passed to the program and the name searched for in its report.
struct Case {
    std::string_view program;  // native_zeb or one of the variants built here
    std::string_view faults;   // ZEB_FAULT for fault_zeb
    std::string_view test;
    // Pass means exit 0 and an "ok" line. Fail means exit 101, a "FAILED" line and a failure block
    // holding every entry of `messages`.
    Expect expect;
    // Every one must be in the test's failure message.
    std::vector<std::string_view> messages = {};
    // A non-empty list adds "__with_env" to the case name, so a case keeps a distinct name from
    // one with the same program and test but no extra environment.
    std::vector<EnvVar> env = {};
};

// Every fault case runs this one variant; the fault list alone decides how its tool misbehaves.
constexpr std::string_view kFaulty = "native_zeb_faulty";
constexpr std::string_view kPlain = "native_zeb";
// Built against VANISHING_ZEB, a link to fault_zeb made before its run.
constexpr std::string_view kVanishing = "native_zeb_vanishing";
// run_case always removes ZEB_SESSION_ID first, so only cases that list this variable put a
// session back into the run.
constexpr EnvVar kSession{"ZEB_SESSION_ID", "fault-check-session"};

// A faulty-variant case that must fail with every message present; the faults string may name
// several faults joined by commas.
Case fails(std::string_view faults, std::string_view test, std::vector<std::string_view> messages) {
    return {kFaulty, faults, test, Expect::fail, std::move(messages)};
}
Case passes(std::string_view faults, std::string_view test) {
    return {kFaulty, faults, test, Expect::pass};
}
// Runs a named variant with no faults: run_case then removes ZEB_FAULT, and case_name uses the
// program name as the prefix.
Case program_fails(std::string_view program, std::string_view test,
                   std::vector<std::string_view> messages) {
    return {program, "", test, Expect::fail, std::move(messages)};
}
Case program_passes(std::string_view program, std::string_view test) {
    return {program, "", test, Expect::pass};
}
// The plain native_zeb run by a process that has a session of its own.
Case passes_in_a_session(std::string_view test) {
    return {kPlain, "", test, Expect::pass, {}, {kSession}};
}

// Test names used by several rows below, kept in one place so the rows and the skill and document
// variants agree.
constexpr std::string_view kAbsorption = "radira_md_contains_25_3_absorption_section";
constexpr std::string_view kWriteRule = "radira_md_forbids_projects_write_tool_calls";
constexpr std::string_view kSkills = "skill_files_have_no_project_context_name_attr";
constexpr std::string_view kDeferred = "deferred_send_does_not_wake_idle_poll";
constexpr std::string_view kNested = "nested_worker_layout";
constexpr std::string_view kSweep = "sweep_own_orphaned_workers_e2e";
constexpr std::string_view kResumeWorker = "native_session_resume_skip_worker";
constexpr std::string_view kCommuneWithout = "native_live_commune_without_self_id_resolution_error";
constexpr std::string_view kCommuneWith = "native_live_commune_with_explicit_id";
constexpr std::string_view kRadiraDownload =
    "native_live_radira_download_without_self_id_resolution_error";
constexpr std::string_view kSignoffTrue = "native_live_signoff_with_true_as_first_arg";

// Built once on first use as a function-local static; INSTANTIATE_TEST_SUITE_P calls it during
// static initialization. A row's index is its GoogleTest parameter and its slot in
// Runs::outcomes_, so the order must not change at run time. Each row's case_name must be unique,
// because Runs::SetUp maps selected tests back to rows by that name.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // Registration and delivery.
        fails("deliver_sent_on_stdout", "native_deliver",
              {"deliver stderr should contain 'SENT:recvr', got: "}),
        fails("deliver_exit_1", "native_deliver", {"deliver should exit 0", "actual exit code: 1"}),
        fails("deliver_sent_lower_case", "native_deliver",
              {"deliver stderr should contain 'SENT:recvr', got: ", "sent:recvr"}),
        fails("setup_no_ready", "native_setup", {"assertion failed: ", "ready"}),
        fails("no_perch_exit_0", "native_deliver_no_target",
              {"deliver to nonexistent should exit 1", "actual exit code: 0"}),
        fails("no_perch_token_dropped", "native_deliver_no_target",
              {"deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "}),
        passes("stderr_noise", "native_deliver"),
        passes("reply_no_messages_exit_1", "native_reply"),
        fails("replied_no_colon", "native_reply",
              {"reply stderr should contain REPLIED or NO_MESSAGES, got: ", "REPLIED "}),
        passes("setup_silent_exit_3", "native_deliver"),
        passes("stop_exit_5", "native_deliver"),
        program_fails("native_zeb_missing", "native_setup",
                      {"failed to run zeb setup testid: ", "No such file or directory"}),
        program_fails("native_zeb_missing", "native_reply",
                      {"called unwrap on an error: ", "No such file or directory"}),

        // Stop, list, identity.
        fails("list_hint_no_full_stop", "native_list_empty",
              {"list_empty stderr should contain the LIST-05 hint, got: "}),
        fails("list_stray_line_feed", "native_list_empty", {"list empty stdout should be empty"}),
        fails("list_terse_pending", "native_list_one_default_terse",
              {"default list must NOT contain 'pending='"}),
        fails("list_key_unquoted", "native_list_one_verbose_full",
              {R"(verbose list should contain info.json dump key '"zeb_id"', got: )"}),
        passes("list_terse_unquoted_key", "native_list_one_default_terse"),
        fails("list_pending_blank", "native_list_one_verbose_full",
              {"verbose list should contain 'pending=0', got: ", "pending= 0"}),
        fails("stop_all_exit_1", "native_stop_all", {"stop --all should exit 0"}),
        fails("stop_all_on_stdout", "native_stop_all",
              {"stop_all stderr should contain 'STOPPED:all', got: "}),
        fails("resolution_exit_2", "native_send_without_from_resolution_error",
              {"send without from should exit 1 when resolution fails", "actual exit code: 2"}),
        fails("resolution_exit_2", "native_reboot_without_id_resolution_error",
              {"reboot without id should exit 1 when resolution fails"}),
        passes("live_commune_usage_lower", "native_live_commune_with_explicit_id"),
        fails("live_commune_usage_lower", "native_live_commune_without_self_id_resolution_error",
              {"commune without self_id should not produce an argument-parser usage error, got: "}),
        fails("resolution_exit_2", kRadiraDownload,
              {"radira-download without self_id should exit 1 when resolution fails",
               "actual exit code: 2"}),
        fails("resolution_exit_2", kSignoffTrue,
              {"signoff true should exit 1 when resolution fails", "actual exit code: 2"}),
        fails("live_resolution_error_dropped", kRadiraDownload,
              {"radira-download without self_id should show resolution error, got: "}),
        fails("live_resolution_error_dropped", kSignoffTrue,
              {"signoff true should attempt resolution and show error, got: "}),
        fails("live_usage_error", kCommuneWithout,
              {"commune without self_id should not produce an argument-parser usage error, got: "}),
        fails(
            "live_usage_error", kCommuneWith,
            {"commune with explicit id should not produce usage error, got: ", "Usage: zeb live"}),
        fails("live_usage_error", kRadiraDownload,
              {"radira-download should not show an argument-parser usage error, got: "}),
        fails("live_usage_error", kSignoffTrue,
              {"signoff true should not show an argument-parser usage error, got: "}),
        program_fails("native_zeb_missing", kCommuneWithout,
                      {"commune without self_id failed: ", "No such file or directory"}),
        // Its setup must run: the tool disappears right after it.
        {kVanishing,
         "tool_vanishes_after_setup",
         kCommuneWith,
         Expect::fail,
         {"commune with explicit id failed: ", "No such file or directory"},
         {{"ZEB_FAULT_VANISH", VANISHING_ZEB}}},
        program_fails("native_zeb_missing", kRadiraDownload,
                      {"radira-download without self_id failed: ", "No such file or directory"}),
        program_fails("native_zeb_missing", kSignoffTrue,
                      {"signoff true failed: ", "No such file or directory"}),
        fails("signoff_true_as_id", "native_live_signoff_with_true_as_first_arg",
              {"signoff true should attempt resolution and show error, got: ", "NO_PERCH:true"}),
        // Under a session: the tests remove the variable from the tool's
        // environment, so they still pass; a tool that keeps the session
        // from an earlier run resolves it, and the test notices.
        passes_in_a_session("native_deliver_without_from_arg_resolution_error"),
        passes_in_a_session("native_reply_without_my_id_resolution_error"),
        passes_in_a_session("native_send_without_from_resolution_error"),
        passes_in_a_session("native_reboot_without_id_resolution_error"),
        passes_in_a_session(kCommuneWithout),
        passes_in_a_session(kRadiraDownload),
        passes_in_a_session(kSignoffTrue),
        passes_in_a_session(kCommuneWith),
        {kFaulty,
         "session_remembered",
         "native_deliver_without_from_arg_resolution_error",
         Expect::fail,
         {"deliver without from should exit 1 when resolution fails", "actual exit code: 0"},
         {kSession}},

        // Live polling.
        fails("deferred_sent_normal", kDeferred,
              {"poll child exited early after deferred send (status: "}),
        fails("deferred_sent_normal,poll_ignores_once", kDeferred,
              {"deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: "}),
        fails("normal_sent_deferred", kDeferred,
              {"normal send did not wake poll within 2 s; captured stdout: "}),
        fails("poll_exit_3", kDeferred, {"poll should exit successfully; got: ", "exit code: 3"}),
        fails("poll_drops_deferred", kDeferred,
              {"on wake, poll should drain all messages incl. deferred; got: "}),
        passes("poll_crlf", kDeferred),
        fails("poll_invalid_line_first", kDeferred,
              {"poll must deliver REAL_MESSAGE on normal send; got: "}),
        fails("poll_on_stderr", "native_spool_fallback",
              {"poll should have received the spooled message, got stdout: "}),
        fails("deliver_no_sent", "native_poll_and_deliver",
              {"deliver should confirm SENT:p2ptest, got: "}),

        // Worker perches.
        passes("worker_zero_padded", kNested),
        passes("worker_plain_file", kNested),
        fails("worker_index_suffixed_silent", kNested, {"expected a nested worker perch under "}),
        fails("worker_also_flat", kNested,
              {"no worker perch should ever land at the legacy flat layout"}),
        fails("hook_auto_setup_on_stdout", kNested, {"expected a nested worker perch under "}),
        fails("doctor_orphans_on_stdout", kSweep,
              {"expected D-21 'orphan worker perches detected' line in doctor output, got: "}),
        fails("doctor_removes_live_info", kSweep,
              {"alive nested worker must survive a read-only doctor call"}),
        passes("doctor_removes_orphans_exit_1", kSweep),
        fails("resume_names_workers", kResumeWorker,
              {"session-resume should NOT include worker perch 'testbird-w1', got: "}),
        fails("resume_on_stderr", kResumeWorker,
              {"session-resume should include normal perch 'testbird', got: "}),

        // The Radira document.
        program_passes("native_zeb_radira_decoded_only", kAbsorption),
        program_fails("native_zeb_radira_decoded_lower_case", kAbsorption,
                      {"radira.md must reference Plan 03 encoding contract (DECODED at "
                       "LLM-stdin)"}),
        program_fails("native_zeb_radira_named_context", kAbsorption,
                      {"Option A locked: no name= attr allowed in radira.md"}),
        program_fails("native_zeb_radira_write_rule_reworded", kWriteRule,
                      {"radira.md must forbid LLM Write to projects/... paths (D-E-06)"}),

        // The skill documents (trees in kSkillTrees).
        program_fails("native_zeb_skills_no_commune", kSkills,
                      {"commune.md must exist: ", "No such file or directory"}),
        program_fails("native_zeb_skills_commune_not_utf8", kSkills,
                      {"commune.md must exist: ", "stream did not contain valid UTF-8"}),
        program_fails("native_zeb_skills_both_named", kSkills,
                      {"Option A locked: no name= attr allowed in commune.md (cycle-3 MEDIUM)"}),
        program_fails("native_zeb_skills_commune_dir", kSkills,
                      {"commune.md must exist: ", "Is a directory"}),
        program_fails("native_zeb_skills_no_signoff", kSkills,
                      {"signoff/SKILL.md must exist: ", "No such file or directory"}),
        program_fails("native_zeb_skills_signoff_dir", kSkills,
                      {"signoff/SKILL.md must exist: ", "Is a directory"}),
        program_passes("native_zeb_skills_empty", kSkills),
    };
    // The reference stays valid for the whole program, which the worker threads and tests rely on.
    return table;
}

// The skill document trees of the skills variants: for each program, the
// documents below its project root (a missing entry is a missing file; a path
// ending in '/' is laid out as a directory in the document's place).
struct Document {
    // A path relative to the variant's tree root; a trailing '/' makes lay_out_skill_trees create
    // a directory there instead of a file.
    std::string_view path;
    // Written as-is, including bytes that are not valid UTF-8 and the empty string, which yields
    // an empty file.
    std::string_view bytes;
};
struct SkillTree {
    // Must equal a program name used in cases(); the tree is laid out under
    // SKILL_ROOTS_DIR/<program>.
    std::string_view program;
    std::vector<Document> documents;
};

constexpr std::string_view kCommune = "plugin/vrk/skills/commune/commune.md";
constexpr std::string_view kSignoff = "plugin/vrk/skills/signoff/SKILL.md";
// Trace: root/"plugin/vrk/skills/commune/commune.md/" has parent_path ".../commune/commune.md", so
// create_directories makes commune.md itself a directory and no file is written.
constexpr std::string_view kCommuneDir = "plugin/vrk/skills/commune/commune.md/";
constexpr std::string_view kSignoffDir = "plugin/vrk/skills/signoff/SKILL.md/";

// Function-local static like cases(). lay_out_skill_trees walks it in SetUp before any run starts.
const std::vector<SkillTree>& skill_trees() {
    static const std::vector<SkillTree> trees = {
        {"native_zeb_skills_no_commune", {{kSignoff, "# Sign-off\n"}}},
        {"native_zeb_skills_commune_not_utf8",
         {{kCommune, "# Commune \xff\xfe notes\n"}, {kSignoff, "# Sign-off\n"}}},
        {"native_zeb_skills_commune_dir", {{kCommuneDir, ""}, {kSignoff, "# Sign-off\n"}}},
        {"native_zeb_skills_signoff_dir", {{kCommune, "# Commune\n"}, {kSignoffDir, ""}}},
        {"native_zeb_skills_both_named",
         {{kCommune, "Wrap it: <project-context name=\"x\">\n"},
          {kSignoff, "Wrap it: <project-context name=\"x\">\n"}}},
        {"native_zeb_skills_no_signoff", {{kCommune, "Wrap it: <project-context name=\"x\">\n"}}},
        {"native_zeb_skills_empty", {{kCommune, ""}, {kSignoff, ""}}},
    };
    return trees;
}

// The name is the fault list, or the program when there are no faults, then "__" and the test.
// Commas become underscores so the name stays a valid GoogleTest parameter name. Example:
// "deferred_sent_normal,poll_ignores_once" with kDeferred gives
// "deferred_sent_normal_poll_ignores_once__deferred_send_does_not_wake_idle_poll".
std::string case_name(const Case& c) {
    std::string name = c.faults.empty() ? std::string(c.program) : std::string(c.faults);
    std::replace(name.begin(), name.end(), ',', '_');
    name += "__";
    name += c.test;
    if (!c.env.empty()) name += "__with_env";
    return name;
}

// ---------------------------------------------------------------------------
// One run and what it left behind
// ---------------------------------------------------------------------------

fs::path program_path(std::string_view program) {
    // Only the plain program comes from NATIVE_ZEB. Every other name, the faulty, vanishing,
    // radira and skills variants and native_zeb_missing alike, is looked up in VARIANT_DIR.
    if (program == kPlain) return NATIVE_ZEB;
    return fs::path(VARIANT_DIR) / std::string(program);
}

// Filled by run_case on a worker thread and read by the test after Runs::outcome has seen it
// stored.
struct Outcome {
    harness::ToolRunResult result;
    std::string fault_log;           // the faults that met their command, one a line
    // When non-empty, the test stops before checking the report. A timeout sets it but still keeps
    // the partial result.
    std::string run_error;           // the program could not be run
    std::vector<std::string> leaks;  // what the run left behind
};

// Far above what any single test takes; a run that hangs is killed.
constexpr std::chrono::seconds kRunLimit{60};

// Each run gets its own TMPDIR and a separate log directory. The fault log therefore lies outside
// the directory the leak check inspects. The leak check and log read happen on every path past
// directory creation, including a failed spawn or a timeout.
Outcome run_case(const Case& c) {
    Outcome outcome;
    harness::Expected<harness::TempDir> made = harness::TempDir::create("fault-check-");
    if (!made.ok()) {
        outcome.run_error = "cannot create a private TMPDIR: " + made.error().description;
        return outcome;
    }
    // `tmp` lives until the function returns, so the directory still exists when left_behind
    // inspects it.
    const harness::TempDir tmp = std::move(made).value();
    harness::Expected<harness::TempDir> log_dir = harness::TempDir::create("fault-log-");
    if (!log_dir.ok()) {
        outcome.run_error = "cannot create a log directory: " + log_dir.error().description;
        return outcome;
    }
    // ZEB_FAULT_LOG points here only when the case has faults. Otherwise nothing is told to write
    // it, and the read at the end normally finds no file, so fault_log stays empty.
    const fs::path log = log_dir.value().path() / "faults.log";
    harness::Command command(program_path(c.program).string());
    // Runs exactly the one test on one thread. ZEB_SESSION_ID from the checker's own environment
    // is removed so it cannot leak into any run.
    command.args({"--exact", c.test, "--test-threads", "1"})
        .env("TMPDIR", tmp.path().string())
        .env_remove("ZEB_SESSION_ID");
    // An inherited ZEB_FAULT is removed so plain and variant runs do not pick up faults they did
    // not ask for.
    if (c.faults.empty())
        command.env_remove("ZEB_FAULT");
    else
        command.env("ZEB_FAULT", std::string(c.faults)).env("ZEB_FAULT_LOG", log.string());
    // Applied after the removals above, so a case such as session_remembered can set
    // ZEB_SESSION_ID again.
    for (const EnvVar& var : c.env) command.env(std::string(var.name), std::string(var.value));
    // Stdin is null so a test waiting on input does not block on the checker's terminal. Both
    // outputs are captured for the report checks.
    command.std_in(harness::Stdio::null)
        .std_out(harness::Stdio::piped)
        .std_err(harness::Stdio::piped);
    harness::Expected<harness::Child> started = harness::Child::spawn(command);
    if (!started.ok()) {
        outcome.run_error = started.error().description;
    } else if (harness::Expected<harness::TimedOutput> ran =
                   started.value().wait_with_output_for(kRunLimit);
               !ran.ok()) {
        outcome.run_error = ran.error().description;
    } else {
        // The captured output is kept even after a timeout, so the failure shows what the run
        // printed before it was stopped.
        if (ran.value().timed_out)
            outcome.run_error = "did not end within " + std::to_string(kRunLimit.count()) + " s";
        outcome.result = std::move(ran.value().result);
    }
    // The checker's own pid goes along with the private TMPDIR. The leak list is reported even
    // when run_error is set.
    outcome.leaks = leak_check::left_behind(tmp.path(), ::getpid());
    // A missing or unreadable log leaves fault_log empty. Each listed fault then fails the "never
    // concerned a command line" check.
    if (harness::Expected<std::string> logged = harness::read_file(log); logged.ok())
        outcome.fault_log = std::move(logged).value();
    return outcome;
}

// ---------------------------------------------------------------------------
// Running the selected cases in parallel
// ---------------------------------------------------------------------------

class Runs : public testing::Environment {
public:
    // The one instance that main registers and every test queries through outcome().
    static Runs& get() {
        static Runs* runs = new Runs;  // owned by GoogleTest once registered
        return *runs;
    }

    // Runs once before any test, after InitGoogleTest has parsed the filter. Every selected run is
    // started here, so all of them work in parallel while the tests wait in outcome().
    void SetUp() override {
        lay_out_skill_trees();
        std::error_code ec;
        // Any earlier link is removed first, because create_symlink reports an error when the path
        // exists. The remove's own error is overwritten by the next call and so ignored.
        fs::remove(VANISHING_ZEB, ec);
        fs::create_symlink(FAULT_ZEB, VANISHING_ZEB, ec);
        ASSERT_FALSE(ec) << VANISHING_ZEB << ": " << ec.message();
        std::vector<std::string> selected;
        // Parameterized tests are named "Run/<case_name>", so the part after '/' is the case name.
        // Only tests that should_run, under the filter and sharding, get their cases queued.
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const testing::TestInfo& info = *suite.GetTestInfo(j);
                if (!info.should_run()) continue;
                const std::string_view name = info.name();
                if (const std::size_t slash = name.find('/'); slash != std::string_view::npos)
                    selected.emplace_back(name.substr(slash + 1));
            }
        }
        // Sized to every case so a row index addresses its slot directly. Slots of unselected
        // cases stay empty and are never waited on.
        outcomes_.resize(cases().size());
        for (std::size_t i = 0; i < cases().size(); ++i)
            if (std::find(selected.begin(), selected.end(), case_name(cases()[i])) !=
                selected.end())
                queue_.push_back(i);
        // hardware_concurrency may return 0, so at least two workers run.
        const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }

    // Joins only after every test has been reported, then removes the laid-out trees and the link.
    void TearDown() override {
        for (std::thread& thread : threads_) thread.join();
        std::error_code ec;
        fs::remove_all(SKILL_ROOTS_DIR, ec);
        fs::remove(VANISHING_ZEB, ec);
    }

    // Blocks until the worker storing this index notifies. The reference stays valid because
    // outcomes_ is never resized after SetUp.
    const Outcome& outcome(std::size_t index) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return outcomes_[index].has_value(); });
        return *outcomes_[index];
    }

private:
    // fetch_add gives each queue slot to exactly one thread. queue_ is only read here and was
    // filled before the threads started. run_case runs outside the lock so runs overlap; only
    // storing the result and waking the waiting test are locked.
    void work() {
        for (;;) {
            const std::size_t next = next_.fetch_add(1);
            if (next >= queue_.size()) return;
            Outcome outcome = run_case(cases()[queue_[next]]);
            const std::lock_guard lock(mutex_);
            outcomes_[queue_[next]] = std::move(outcome);
            done_.notify_all();
        }
    }

    // Each root is removed first so files from an earlier layout, such as a commune.md where a
    // directory belongs, cannot survive into this run.
    static void lay_out_skill_trees() {
        for (const SkillTree& tree : skill_trees()) {
            const fs::path root = fs::path(SKILL_ROOTS_DIR) / std::string(tree.program);
            std::error_code ec;
            fs::remove_all(root, ec);
            const harness::Status made = harness::create_directories(root);
            ASSERT_TRUE(made.ok()) << root << ": " << made.error().description;
            for (const Document& document : tree.documents) {
                const fs::path path = root / std::string(document.path);
                // The parent directories are created for both kinds of entry. For a path ending in
                // '/', this step alone makes the directory in the document's place.
                harness::Status written = harness::create_directories(path.parent_path());
                // Only plain paths are written; on a failed directory creation the write is
                // skipped and that error is reported.
                if (written.ok() && !document.path.ends_with('/'))
                    written = harness::write_file(path, document.bytes);
                ASSERT_TRUE(written.ok()) << path << ": " << written.error().description;
            }
        }
    }

    // Indices into cases() of the selected rows, fixed after SetUp.
    std::vector<std::size_t> queue_;
    // The next unclaimed position in queue_; values past its size mean the worker is done.
    std::atomic<std::size_t> next_{0};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable done_;
    // Set under mutex_; an engaged slot never changes again.
    std::vector<std::optional<Outcome>> outcomes_;
};

// ---------------------------------------------------------------------------
// The assertions
// ---------------------------------------------------------------------------

// The failure block the pretty report prints for `test`.
std::optional<std::string> failure_block(const std::string& report, std::string_view test) {
    // The leading newline anchors the header at a line start. The block runs to the next "---- "
    // header or the "failures:" list, whichever comes first, and to the end of the report if
    // neither is found. Example: "\n---- t ----\nmsg\n\nfailures:\n" gives "msg\n".
    const std::string header = "\n---- " + std::string(test) + " ----\n";
    const std::size_t begin = report.find(header);
    if (begin == std::string::npos) return std::nullopt;
    const std::size_t body = begin + header.size();
    const std::size_t end = report.find("\n---- ", body);
    const std::size_t list = report.find("\nfailures:\n", body);
    return report.substr(body, std::min(end, list) - body);
}

// The parameter is a row index into cases() and into Runs' outcome slots.
class FaultCase : public testing::TestWithParam<std::size_t> {};

// Leaks are added as non-fatal failures before the run_error assertion, so they are reported even
// when the run itself failed.
TEST_P(FaultCase, Run) {
    const Case& c = cases()[GetParam()];
    const Outcome& outcome = Runs::get().outcome(GetParam());
    for (const std::string& leak : outcome.leaks) ADD_FAILURE() << leak;
    ASSERT_EQ(outcome.run_error, "") << "running " << c.program << "\nstdout:\n"
                                     << outcome.result.stdout_bytes;
    const std::string& report = outcome.result.stdout_bytes;
    const std::string shown = "\nstdout:\n" + report + "\nstderr:\n" + outcome.result.stderr_bytes;
    // The line the report prints for the test's result, followed by "ok" or "FAILED".
    const std::string line = "test " + std::string(c.test) + " ... ";
    if (c.expect == Expect::pass) {
        EXPECT_EQ(outcome.result.exit_code(), 0) << shown;
        EXPECT_NE(report.find(line + "ok\n"), std::string::npos) << shown;
    } else {
        // Both the exit status and the report line are required, so a program that fails for some
        // other test or exits otherwise is caught.
        EXPECT_EQ(outcome.result.exit_code(), 101) << shown;
        EXPECT_NE(report.find(line + "FAILED\n"), std::string::npos) << shown;
        const std::optional<std::string> block = failure_block(report, c.test);
        // Without a block the message checks would be meaningless, so the test stops here.
        ASSERT_TRUE(block) << "no failure message for " << c.test << shown;
        for (const std::string_view message : c.messages)
            EXPECT_NE(block->find(message), std::string::npos)
                << "expected in the failure message: " << message << shown;
    }
    // A fault that never met its command would let a passing case prove nothing.
    for (std::string_view rest = c.faults; !rest.empty();) {
        // Splits the comma list. For "deferred_sent_normal,poll_ignores_once" the first pass
        // checks "deferred_sent_normal" and leaves "poll_ignores_once". An empty list skips the
        // loop.
        const std::string_view fault = rest.substr(0, rest.find(','));
        // min keeps the last element, which has no trailing comma, from removing past the end.
        rest.remove_prefix(std::min(rest.size(), fault.size() + 1));
        // The leading newline lets the first log line match, and the trailing one demands a whole
        // line, so one fault name cannot match inside a longer one.
        EXPECT_NE(("\n" + outcome.fault_log).find("\n" + std::string(fault) + "\n"),
                  std::string::npos)
            << "fault " << fault << " never concerned a command line of the run";
    }
}

// Calls cases() during static initialization, which builds the table. Test names come from
// case_name, the same names Runs::SetUp matches against.
INSTANTIATE_TEST_SUITE_P(Faults, FaultCase, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return case_name(cases()[info.param]);
                         });

}  // namespace

// SIGPIPE is ignored before anything else runs. The environment is registered after
// InitGoogleTest, so its SetUp sees the parsed filter when choosing cases.
int main(int argc, char** argv) {
    harness::ignore_sigpipe();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(&Runs::get());
    return RUN_ALL_TESTS();
}
