// The id rule at the tool's command line: names that Windows keeps for
// devices are refused on every system, with the usage status and a reason,
// before anything is made below the state root; names that only resemble them
// are ids like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "files.hpp"
#include "os_text.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A state root of its own, and one-shot runs of the tool against it (their
// standard input closed unwritten: nothing is written that a refusing tool
// would leave unread).
class StateRoot {
public:
    StateRoot() : home_(harness::unwrap(harness::TempDir::create("zeb-ids-"))) {}

    [[nodiscard]] harness::ToolRunResult run(std::initializer_list<std::string_view> args,
                                             std::string_view session_id = {}) const {
        harness::Command command(ZEB_TOOL_PATH);
        command.args(args)
            .env("HOME", zeb::text_of(home_.path()))
            .env("USERPROFILE", zeb::text_of(home_.path()))
            .env("VRK_HOME", zeb::text_of(root()));
        if (session_id.empty()) {
            command.env_remove("ZEB_SESSION_ID");
        } else {
            command.env("ZEB_SESSION_ID", std::string(session_id));
        }
        return harness::unwrap(harness::run_one_shot(command));
    }

    [[nodiscard]] fs::path root() const { return home_.path() / ".vrk"; }

    // The names below zebery.
    [[nodiscard]] std::vector<std::string> perches() const {
        std::vector<std::string> names =
            harness::unwrap(harness::list_directory(root() / "zebery"));
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    harness::TempDir home_;
};

std::string shown(const harness::ToolRunResult& result) {
    return "exit " + std::to_string(result.exit_code()) + "; stdout: " + result.stdout_bytes +
           "; stderr: " + result.stderr_bytes;
}

constexpr std::string_view kDeviceNames[] = {"CON",  "con",  "Nul",  "PRN",  "aux",
                                             "COM1", "com9", "COM0", "LPT1", "lpt9"};

TEST(DeviceNameIds, AreRefusedWithTheUsageStatusAndAReasonBeforeAnythingIsMade) {
    const StateRoot state;
    ASSERT_EQ(state.run({"setup", "bob"}).exit_code(), 0);
    for (const std::string_view name : kDeviceNames) {
        struct Case {
            const char* what;
            harness::ToolRunResult result;
        };
        const Case cases[] = {
            {"setup", state.run({"setup", name})},
            {"send to it", state.run({"send", name, "bob"})},
            {"send from it", state.run({"send", "bob", name})},
            {"deliver to it", state.run({"deliver", name, "bob"})},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + std::string(name));
            EXPECT_EQ(c.result.exit_code(), 2) << shown(c.result);
            EXPECT_NE(c.result.stderr_bytes.find("'" + std::string(name) + "'"), std::string::npos)
                << shown(c.result);
            EXPECT_NE(c.result.stderr_bytes.find("device name"), std::string::npos)
                << shown(c.result);
        }
    }
    // Nothing delivered, nothing made: bob alone, with an empty inbox.
    EXPECT_EQ(state.perches(), std::vector<std::string>{"bob"});
    EXPECT_EQ(harness::unwrap(harness::list_directory(state.root() / "zebery" / "bob" / "inbox")),
              std::vector<std::string>{});
}

TEST(DeviceNameIds, AsASessionIdAreRefusedClearly) {
    const StateRoot state;
    const harness::ToolRunResult result = state.run({"cleanup-session"}, "NUL");
    EXPECT_EQ(result.exit_code(), 1) << shown(result);
    EXPECT_NE(result.stderr_bytes.find("session id 'NUL'"), std::string::npos) << shown(result);
    EXPECT_NE(result.stderr_bytes.find("device name"), std::string::npos) << shown(result);
}

TEST(DeviceNameIds, NamesThatOnlyResembleOneAreIds) {
    const StateRoot state;
    std::vector<std::string> made;
    for (const std::string_view name :
         {"CONX", "COM10", "LPT", "console", "aux_1", "NUL-w1", "COM1-2", "lpt_9"}) {
        const harness::ToolRunResult result = state.run({"setup", name});
        EXPECT_EQ(result.exit_code(), 0) << name << ": " << shown(result);
        EXPECT_NE(result.stderr_bytes.find("READY:" + std::string(name)), std::string::npos)
            << name << ": " << shown(result);
        made.emplace_back(name);
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(state.perches(), made);
}

}  // namespace
